/*
 * stnztext.cpp - the text format of stanza files: recognising and splitting
 * lines, turning a key line's argument into values and values back into
 * text, reading a line under the double-byte rule, and the text a stanza
 * is written as.  The open file, rewrites, whole files and directory scans
 * are stnzfile.cpp's; what the two share is stnzfileinternal.h.
 *
 * A writer refuses any name or line that would not read back as it was
 * written (no escapes are added to a keyword).  Lines are read from the
 * stream's stdio input one byte at a time under the double-byte rule, at
 * most STNZ_LINE_MAX bytes kept.
 */
#include "stnzfile.h"

#include <climits>
#include <cstdio>
#include <cstring>
#include <string>

#include "mem.h"
#include "objwrap.h"
#include "stnzfileinternal.h"
#include "strbase.h"
#include "trace.h"

KT_TRACE_MODULE("STANZA  ")

using namespace ktstnz;

namespace {

constexpr size_t kLineMax = static_cast<size_t>(STNZ_LINE_MAX);

/* ---- Small helpers ------------------------------------------------------ */

bool IsBlank(int iChar)
{
    return iChar == ' ' || iChar == '\t';
}

void AppendChar(std::string &str, int iChar)
{
    if (iChar > 255) {
        str += static_cast<char>((iChar >> 8) & 0xFF);
    }
    str += static_cast<char>(iChar & 0xFF);
}

/* ---- Lines -------------------------------------------------------------- */

const char *SkipBlanks(const char *p)
{
    while (*p == ' ' || *p == '\t') {
        ++p;
    }
    return p;
}

/* The characters from pBegin to pEnd without the blanks at either end. */
std::string Trimmed(const char *pBegin, const char *pEnd)
{
    const char *p = pBegin;
    while (p < pEnd && IsBlank(*p)) {
        ++p;
    }
    const char *pStart = p;
    const char *pStop = p;
    while (p < pEnd) {
        if (!IsBlank(StrGetChar(&p))) {
            pStop = p;
        }
    }
    return std::string(pStart, pStop);
}

bool ParseTitle(const char *pstrLine, TitleT &tTitle)
{
    const char *p = SkipBlanks(pstrLine);
    if (*p != '[') {
        return false;
    }
    p = SkipBlanks(p + 1);
    const char *pName = p;
    int iChar = StrGetChar(&p);
    if (iChar == 0 || iChar == ':') {
        return false;
    }
    const char *pColon = nullptr;
    const char *pEnd = nullptr;
    while (pEnd == nullptr) {
        const char *pAt = p;
        iChar = StrGetChar(&p);
        if (iChar == 0) {
            return false;
        }
        if (iChar == ']') {
            pEnd = pAt;
        } else if (iChar == ':' && pColon == nullptr) {
            pColon = pAt;
        }
    }
    tTitle.bHasCategory = pColon != nullptr;
    if (pColon != nullptr) {
        tTitle.strCategory = Trimmed(pName, pColon);
        tTitle.strTitle = Trimmed(pColon + 1, pEnd);
    } else {
        tTitle.strCategory.clear();
        tTitle.strTitle = Trimmed(pName, pEnd);
    }
    return !tTitle.strTitle.empty();
}

bool ParseKey(const char *pstrLine, KeyLineT &tKey)
{
    const char *p = SkipBlanks(pstrLine);
    if (*p == '\0' || *p == '=' || *p == '[') {
        return false;
    }
    const char *pStart = p;
    const char *pStop = p;
    for (;;) {
        int iChar = StrGetChar(&p);
        if (iChar == 0) {
            return false;
        }
        if (iChar == '=') {
            tKey.strKeyword.assign(pStart, pStop);
            tKey.strArgument = p;
            return true;
        }
        if (!IsBlank(iChar)) {
            pStop = p;
        }
    }
}

/* A title line is tried first. */
bool ParseLine(const char *pstrLine, LineT &tLine)
{
    if (ParseTitle(pstrLine, tLine.tTitle)) {
        tLine.bTitle = true;
        return true;
    }
    if (ParseKey(pstrLine, tLine.tKey)) {
        tLine.bTitle = false;
        return true;
    }
    return false;
}

/*
 * Reads one line: carriage returns dropped, a lead byte taken together with
 * the byte after it, at most kLineMax bytes kept (a two-byte character only
 * whole), the rest of the line read and thrown away.  False when the input
 * ended (or failed) before any character.
 */
bool ReadRawLine(FILE *pfInput, std::string &strLine)
{
    strLine.clear();
    bool bAny = false;
    bool bFull = false;
    for (;;) {
        int iByte = getc(pfInput);
        if (iByte == EOF) {
            break;
        }
        if (iByte == '\r') {
            continue;
        }
        bAny = true;
        if (iByte == '\n') {
            break;
        }
        int iTrail = -1;
        if (StrIsDBCSLeadByte(iByte)) {
            iTrail = getc(pfInput);
            if (iTrail == EOF) {
                break;
            }
        }
        size_t lBytes = iTrail >= 0 ? 2 : 1;
        if (!bFull && strLine.size() + lBytes <= kLineMax) {
            strLine += static_cast<char>(iByte);
            if (iTrail >= 0) {
                strLine += static_cast<char>(iTrail);
            }
        } else {
            bFull = true;
        }
    }
    return bAny;
}

/* ---- Writing text ------------------------------------------------------- */

/* A text ending in a lead byte without its second byte would swallow what follows it in the file. */
bool EndsInLoneLeadByte(const char *pstr)
{
    const char *p = pstr;
    int iLast = 0;
    while (*p != '\0') {
        iLast = StrGetChar(&p);
    }
    return iLast != 0 && iLast <= 255 && StrIsDBCSLeadByte(iLast);
}

bool HasLineBreak(const char *pstr)
{
    return strchr(pstr, '\n') != nullptr || strchr(pstr, '\r') != nullptr;
}

/* The title line of a stanza, when it reads back as the same category and title. */
bool TitleWritable(const StnzT *pStanza, std::string &strLine)
{
    bool bHasCategory = Named(pStanza->pstrCatagory);
    std::string strCategory = bHasCategory ? pStanza->pstrCatagory : "";
    strLine = TitleLineText(bHasCategory, strCategory, pStanza->pstrTitle);
    TitleT tBack;
    bool bOk = !HasLineBreak(pStanza->pstrTitle) && !EndsInLoneLeadByte(pStanza->pstrTitle) &&
               (!bHasCategory || (!HasLineBreak(pStanza->pstrCatagory) && !EndsInLoneLeadByte(pStanza->pstrCatagory))) &&
               strLine.size() <= kLineMax && ParseTitle(strLine.c_str(), tBack) && tBack.bHasCategory == bHasCategory &&
               tBack.strCategory == strCategory && tBack.strTitle == pStanza->pstrTitle;
    if (!bOk) {
        TraceMessageInline(101, 0, eTraceLevelAlways,
                           "Stanza [%s%s%s] not written: its name would not read back the same",
                           bHasCategory ? Shown(pStanza->pstrCatagory).c_str() : "", bHasCategory ? ":" : "",
                           Shown(pStanza->pstrTitle).c_str());
    }
    return bOk;
}

/*
 * A keyword is written as it stands and read back as it stands, so it must
 * hold no "=" (the line would split there), no "," and no line break, no
 * "!" without a character after it, no blanks at either end, and must not
 * begin with "[".
 */
bool KeywordWritable(const char *pstrKeyword)
{
    if (!Named(pstrKeyword) || HasLineBreak(pstrKeyword) || EndsInLoneLeadByte(pstrKeyword)) {
        return false;
    }
    const char *p = pstrKeyword;
    for (;;) {
        int iChar = StrGetChar(&p);
        if (iChar == 0) {
            break;
        }
        if (iChar == ',') {
            return false;
        }
        if (iChar == '!' && StrGetChar(&p) == 0) {
            return false;
        }
    }
    KeyLineT tBack;
    std::string strLine = std::string(pstrKeyword) + "=";
    TitleT tTitle;
    return !ParseTitle(strLine.c_str(), tTitle) && ParseKey(strLine.c_str(), tBack) &&
           tBack.strKeyword == pstrKeyword;
}

/*
 * Appends a value in its written form: "!" before "!", "," and the blanks
 * before the first or after the last other character, "!n" for a line feed.
 * Carriage returns are left out (readers drop them).
 */
void AppendEscaped(std::string &strOut, const char *pstrValue)
{
    if (pstrValue == nullptr) {
        return;
    }
    const char *pFirst = nullptr;
    const char *pStop = nullptr;
    for (const char *p = pstrValue; *p != '\0';) {
        const char *pAt = p;
        if (!IsBlank(StrGetChar(&p))) {
            if (pFirst == nullptr) {
                pFirst = pAt;
            }
            pStop = p;
        }
    }
    for (const char *p = pstrValue; *p != '\0';) {
        const char *pAt = p;
        int iChar = StrGetChar(&p);
        if (iChar == '!' || iChar == ',') {
            strOut += '!';
            strOut += static_cast<char>(iChar);
        } else if (iChar == '\n') {
            strOut += "!n";
        } else if (iChar == '\r') {
            continue;
        } else if (IsBlank(iChar) && (pFirst == nullptr || pAt < pFirst || pAt >= pStop)) {
            strOut += '!';
            strOut += static_cast<char>(iChar);
        } else {
            AppendChar(strOut, iChar);
        }
    }
}

/* The key line of a key, when its keyword and length allow it to read back the same. */
bool KeyWritable(const StnzKeyT *pKey, std::string &strLine)
{
    if (!KeywordWritable(pKey->pstrKeyword)) {
        TraceMessageInline(102, 0, eTraceLevelAlways,
                           "Keyword '%s' refused: a keyword holding '=', ',', a line break or a trailing '!', "
                           "or with blanks at either end, does not read back the same",
                           Shown(pKey->pstrKeyword).c_str());
        return false;
    }
    strLine = pKey->pstrKeyword;
    strLine += '=';
    for (long i = 0; i < pKey->lValueCount; ++i) {
        if (i > 0) {
            strLine += ',';
        }
        const char *pstrValue = pKey->apstrValues[i];
        if (pstrValue != nullptr && EndsInLoneLeadByte(pstrValue)) {
            TraceMessageInline(103, 0, eTraceLevelAlways, "Value %ld of key '%s' ends in half a character", i + 1,
                               Shown(pKey->pstrKeyword).c_str());
            return false;
        }
        AppendEscaped(strLine, pstrValue);
    }
    if (strLine.size() > kLineMax) {
        TraceMessageInline(104, 0, eTraceLevelAlways,
                           "Key '%s' refused: its line of %zu bytes is longer than the %ld bytes a reader keeps",
                           Shown(pKey->pstrKeyword).c_str(), strLine.size(), STNZ_LINE_MAX);
        return false;
    }
    return true;
}

} // namespace

/* ---- the parts the open file uses ---- */

std::string ktstnz::Shown(const char *pstr)
{
    if (pstr == nullptr) {
        return "(null)";
    }
    std::string strOut;
    for (const unsigned char *p = reinterpret_cast<const unsigned char *>(pstr); *p != 0; ++p) {
        if (*p < 0x20 || *p == 0x7F) {
            char acHex[8];
            snprintf(acHex, sizeof acHex, "\\x%02x", *p);
            strOut += acHex;
        } else {
            strOut += static_cast<char>(*p);
        }
    }
    return strOut;
}

bool ktstnz::ReadLine(FILE *pfInput, LineT &tLine)
{
    std::string strRaw;
    while (ReadRawLine(pfInput, strRaw)) {
        if (!strRaw.empty() && ParseLine(strRaw.c_str(), tLine)) {
            return true;
        }
    }
    return false;
}

std::string ktstnz::TitleLineText(bool bHasCategory, const std::string &strCategory, const std::string &strTitle)
{
    std::string str = "[";
    if (bHasCategory) {
        str += strCategory;
        str += ':';
    }
    str += strTitle;
    str += ']';
    return str;
}

bool ktstnz::StanzaText(const StnzT *pStanza, std::string &strText)
{
    if (pStanza == nullptr || !Named(pStanza->pstrTitle)) {
        return false;
    }
    std::string strLine;
    if (!TitleWritable(pStanza, strLine)) {
        return false;
    }
    strText = strLine + "\n";
    for (long i = 0; i < pStanza->lKeyCount; ++i) {
        const StnzKeyT *pKey = pStanza->apKeys[i];
        if (pKey == nullptr) {
            continue;
        }
        if (!KeyWritable(pKey, strLine)) {
            return false;
        }
        strText += strLine;
        strText += '\n';
    }
    strText += '\n';
    return true;
}

/* ======================================================================= lines */

BooleanT StnzLineIsTitle(const char *pstrLine)
{
    if (pstrLine == nullptr) {
        return FALSE;
    }
    const char *p = SkipBlanks(pstrLine);
    if (*p != '[') {
        return FALSE;
    }
    ++p;
    for (int iChar = StrGetChar(&p); iChar != 0; iChar = StrGetChar(&p)) {
        if (iChar == ']') {
            return TRUE;
        }
    }
    return FALSE;
}

BooleanT StnzLineIsKey(const char *pstrLine)
{
    if (pstrLine == nullptr) {
        return FALSE;
    }
    const char *p = SkipBlanks(pstrLine);
    int iChar = StrGetChar(&p);
    if (iChar == 0 || iChar == '=' || iChar == '[') {
        return FALSE;
    }
    for (iChar = StrGetChar(&p); iChar != 0; iChar = StrGetChar(&p)) {
        if (iChar == '=') {
            return TRUE;
        }
    }
    return FALSE;
}

BooleanT StnzLineToTitle(char **ppstrCatagory, char **ppstrTitle, const char *pstrLine)
{
    TitleT tTitle;
    if (ppstrCatagory == nullptr || ppstrTitle == nullptr || pstrLine == nullptr || !ParseTitle(pstrLine, tTitle)) {
        return FALSE;
    }
    char *pstrCategory = tTitle.bHasCategory ? PoolCopy(tTitle.strCategory) : nullptr;
    char *pstrTitle = PoolCopy(tTitle.strTitle);
    if (pstrTitle == nullptr || (tTitle.bHasCategory && pstrCategory == nullptr)) {
        FreeText(&pstrCategory);
        FreeText(&pstrTitle);
        return FALSE;
    }
    *ppstrCatagory = pstrCategory;
    *ppstrTitle = pstrTitle;
    return TRUE;
}

BooleanT StnzLineToKeywordAndArgument(char **ppstrKeyword, char **ppstrArgument, const char *pstrLine)
{
    KeyLineT tKey;
    if (ppstrKeyword == nullptr || ppstrArgument == nullptr || pstrLine == nullptr || !ParseKey(pstrLine, tKey)) {
        return FALSE;
    }
    char *pstrKeyword = PoolCopy(tKey.strKeyword);
    char *pstrArgument = PoolCopy(tKey.strArgument);
    if (pstrKeyword == nullptr || pstrArgument == nullptr) {
        FreeText(&pstrKeyword);
        FreeText(&pstrArgument);
        return FALSE;
    }
    *ppstrKeyword = pstrKeyword;
    *ppstrArgument = pstrArgument;
    return TRUE;
}

BooleanT StnzAddValues(StnzKeyT **ppKey, const char *pstrKeyword, const char *pstrArgument)
{
    if (ppKey == nullptr || pstrKeyword == nullptr || pstrArgument == nullptr) {
        return FALSE;
    }
    long lCommas = 0;
    for (const char *p = pstrArgument; *p != '\0';) {
        int iChar = StrGetChar(&p);
        if (iChar == '!') {
            StrGetChar(&p);
        } else if (iChar == ',') {
            ++lCommas;
        }
    }
    StnzKeyT *pKey = nullptr;
    if (!StnzCreateKey(&pKey, pstrKeyword, lCommas + 1)) {
        return FALSE;
    }
    /*
     * One item at a time: strItem holds the decoded item from its first
     * character that is not an unescaped blank; lKeep is its length up to
     * the end of the last such character.
     */
    std::string strItem;
    size_t lKeep = 0;
    bool bStarted = false;
    const char *p = pstrArgument;
    for (;;) {
        int iChar = StrGetChar(&p);
        if (iChar == ',' || iChar == 0) {
            bool bAppend = iChar == ',' || bStarted || pKey->lValueCount > 0;
            if (bAppend) {
                std::string strValue = strItem.substr(0, lKeep);
                if (!StnzAddValueToKey(&pKey, bStarted ? strValue.c_str() : nullptr)) {
                    StnzReleaseKey(&pKey);
                    return FALSE;
                }
            }
            if (iChar == 0) {
                break;
            }
            strItem.clear();
            lKeep = 0;
            bStarted = false;
            continue;
        }
        if (IsBlank(iChar)) {
            if (bStarted) {
                strItem += static_cast<char>(iChar);
            }
            continue;
        }
        if (iChar == '!') {
            int iNext = StrGetChar(&p);
            if (iNext == 'n') {
                strItem += '\n';
            } else if (iNext != 0) {
                AppendChar(strItem, iNext);
            }
            /* A "!" at the very end stands for nothing, but the item still ends with it. */
        } else {
            AppendChar(strItem, iChar);
        }
        bStarted = true;
        lKeep = strItem.size();
    }
    *ppKey = pKey;
    return TRUE;
}

BooleanT StnzLineToKey(StnzKeyT **ppKey, const char *pstrLine)
{
    KeyLineT tKey;
    if (ppKey == nullptr || pstrLine == nullptr) {
        return FALSE;
    }
    if (!ParseKey(pstrLine, tKey)) {
        TraceMessageInline(114, 0, eTraceLevelAlways, "Failed to split key line %s", Shown(pstrLine).c_str());
        return FALSE;
    }
    return StnzAddValues(ppKey, tKey.strKeyword.c_str(), tKey.strArgument.c_str());
}

