/*
 * strwrap.cpp - value lists (LISTs of OBJ_STRING or OBJ_INTEGER items) made
 * from and joined into text, and the character reader and writer of file
 * streams.  Traces under "STRWRAP" for the lists and "STRING" for streams.
 */
#include "strwrap.h"

#include <cstring>
#include <string>

#include "net.h"
#include "objwrap.h"
#include "strbase.h"
#include "trace.h"

// Converts between lists of objects and delimited text, and moves characters of one or two bytes
// through file streams. The list builders fill a fresh list and hand it over only when complete,
// releasing it on failure. The joining functions check their arguments and run Join with a
// converter for the item type; the text they return is a pool copy the caller must free. The
// stream readers are layered: StrFileReadLine takes characters from StrFileReadChar, which drops
// carriage returns and pairs up lead and trail bytes.
KT_TRACE_MODULE("STRWRAP ")

namespace {

// Declared apart from its definition to carry the format attribute, which lets the compiler check
// the arguments from the fifth on against the format in the fourth.
TracePositionT TraceString(long lId, long lStatus, TraceLevelE eLevel, const char *pstrFormat, ...)
    __attribute__((format(printf, 4, 5)));
TracePositionT TraceString(long lId, long lStatus, TraceLevelE eLevel, const char *pstrFormat, ...)
{
    va_list tArgs;
    va_start(tArgs, pstrFormat);
    // Names its module directly, because the stream functions trace under another name than the
    // one set for this file.
    TracePositionT t = TraceMessageVa("STRING  ", lId, lStatus, eLevel, pstrFormat, tArgs);
    va_end(tArgs);
    return t;
}

/* Appends a new OBJ_STRING holding a copy of the text (NULL stays NULL). */
bool AppendString(ListO oList, const char *pstrText)
{
    ObjStringO oString = ObjStringNew(pstrText);
    return oString != nullptr && ListPushLastItem(oList, &oString);
}

/* Joins the texts fnText gives for the list's items; false when none. */
template <typename TextFn> bool Join(char **ppstrResult, ListO oList, const char *pstrDelim, TextFn fnText)
{
    std::string strJoined;
    bool bAny = false;
    for (ListNodeO oNode = oList->oFirst; oNode != nullptr; oNode = oNode->oNext) {
        std::string strItem;
        if (!fnText(oNode->oData, &strItem)) {
            continue;
        }
        // A flag, not a test for empty text, because an empty string is still an item: "" and "a"
        // join to ", a".
        if (bAny) {
            strJoined += pstrDelim;
        }
        strJoined += strItem;
        bAny = true;
    }
    if (!bAny) {
        return false;
    }
    *ppstrResult = StrDuplicateIntoPool(strJoined.c_str(), MemGetDefaultPoolId());
    return *ppstrResult != nullptr;
}

bool StringText(void *oItem, std::string *pstr)
{
    // Strings holding NULL, as StrValueListFromString stores for empty items, are skipped: a list
    // made from "a,,c" joins to "a, c".
    if (!ObjCheckTypeInternal(oItem, OBJ_STRING_MAGIC) || ObjGetString(oItem) == nullptr) {
        return false;
    }
    *pstr = ObjGetString(oItem);
    return true;
}

bool IntegerText(void *oItem, std::string *pstr)
{
    if (!ObjCheckTypeInternal(oItem, OBJ_INTEGER_MAGIC)) {
        return false;
    }
    *pstr = std::to_string(ObjGetInteger(oItem));
    return true;
}

bool IpText(void *oItem, std::string *pstr)
{
    if (!ObjCheckTypeInternal(oItem, OBJ_INTEGER_MAGIC)) {
        return false;
    }
    char *pstrIp = nullptr;
    // StrFromIpAddr hands back an allocated text, which is copied into pstr and then freed here.
    if (!StrFromIpAddr(&pstrIp, static_cast<unsigned long>(ObjGetInteger(oItem)))) {
        return false;
    }
    *pstr = pstrIp;
    MemFreeInternal(reinterpret_cast<void **>(&pstrIp));
    return true;
}

bool AddressText(void *oItem, std::string *pstr)
{
    if (!ObjCheckTypeInternal(oItem, NET_ADDRESS_MAGIC)) {
        return false;
    }
    char acText[64] = {};
    if (NetGetIpAddress(static_cast<NetAddressO>(oItem), acText, sizeof acText) == nullptr) {
        return false;
    }
    *pstr = acText;
    return true;
}

bool IsBlank(char c)
{
    return c == ' ' || c == '\t';
}

} // namespace

// Splits at commas, trims blanks around each item and keeps those inside. "a, b ,,c" gives "a",
// "b", NULL and "c". A null or blank text gives an empty list and TRUE. On failure the caller's
// pointer is not written.
BooleanT StrValueListFromString(ListO *poValueList, const char *pstrValues)
{
    if (poValueList == nullptr) {
        return FALSE;
    }
    ListO oList = ListNewFromPool(0, MemGetDefaultPoolId());
    if (oList == nullptr) {
        return FALSE;
    }
    const char *pstrPos = pstrValues;
    while (pstrPos != nullptr) {
        /* One item: skip leading blanks, end after its last non-blank character. */
        while (IsBlank(*pstrPos)) {
            ++pstrPos;
        }
        const char *pstrStart = pstrPos;
        const char *pstrEnd = pstrPos;
        int iChar;
        const char *pstrWalk = pstrPos;
        for (;;) {
            iChar = StrGetChar(&pstrWalk);
            if (iChar == 0 || iChar == ',') {
                // After a comma there is another item to read, even if nothing follows; a null
                // position ends the outer loop. So "a," gives "a" and NULL.
                pstrPos = iChar == ',' ? pstrWalk : nullptr;
                break;
            }
            // pstrEnd moves only past non-blank characters, which leaves trailing blanks out. The
            // test for 256 comes before the cast, or a two-byte character with low byte 0x20 would
            // count as a blank.
            if (!(iChar < 256 && IsBlank(static_cast<char>(iChar)))) {
                pstrEnd = pstrWalk;
            }
        }
        bool bEmpty = pstrEnd == pstrStart;
        // Only a text with nothing in it at all stops here without an item. Once an item is
        // stored, an empty last one is stored too.
        if (iChar == 0 && bEmpty && oList->lItemCount == 0) {
            break;
        }
        char *pstrItem = bEmpty ? nullptr
                                : StrDuplicateRangeIntoPool(pstrStart, MemGetDefaultPoolId(), pstrEnd - pstrStart);
        bool bOk = AppendString(oList, pstrItem);
        // The string object holds its own copy, so the cut-out text is freed whether or not the
        // append worked.
        MemFreeInternal(reinterpret_cast<void **>(&pstrItem));
        if (!bOk) {
            ObjRelease(oList);
            return FALSE;
        }
    }
    *poValueList = oList;
    return TRUE;
}

BooleanT StrValueListFromArray(ListO *poList, char **ppstrStrings)
{
    if (poList == nullptr) {
        return FALSE;
    }
    *poList = nullptr;
    if (ppstrStrings == nullptr || ppstrStrings[0] == nullptr) {
        return FALSE;
    }
    ListO oList = ListNewFromPool(OBJ_STRING_MAGIC, MemGetDefaultPoolId());
    if (oList == nullptr) {
        return FALSE;
    }
    for (char **pp = ppstrStrings; *pp != nullptr; ++pp) {
        TraceMessageInline(1, 0, eTraceLevelLibVerbose, "StrValueListFromArray adding string %s", *pp);
        if (!AppendString(oList, *pp)) {
            ObjRelease(oList);
            return FALSE;
        }
    }
    *poList = oList;
    return TRUE;
}

// Keeps a list in ascending order without regard to case, provided it was in order before.
// Duplicates are accepted.
BooleanT StrInsertInList(ListO oList, const char *pstrString)
{
    if (pstrString == nullptr || !ObjCheckTypeInternal(oList, LIST_MAGIC)) {
        TraceMessageInline(2, 0, eTraceLevelAlways, "StrInsertInList(%p,'%s') - bad params",
                           static_cast<void *>(oList), pstrString != nullptr ? pstrString : "(null)");
        return FALSE;
    }
    // Created before the search, so running out of memory here leaves the list unchanged.
    ObjStringO oString = ObjStringNew(pstrString);
    if (oString == nullptr) {
        return FALSE;
    }
    for (ListNodeO oNode = oList->oFirst; oNode != nullptr; oNode = oNode->oNext) {
        const char *pstrItem =
            ObjCheckTypeInternal(oNode->oData, OBJ_STRING_MAGIC) ? ObjGetString(oNode->oData) : nullptr;
        // Strictly greater, so a new string goes behind its equals: "beta" lands between "alpha"
        // and "Delta", and a second "beta" after the first.
        if (StrCompareNoCase(pstrItem, pstrString) > 0) {
            BooleanT bOk = ListInsertBefore(oNode, oString);
            // This reference is given up whether or not the insertion worked. After
            // ListPushLastItem below, it is released only on failure.
            ObjRelease(oString);
            return bOk;
        }
    }
    return ListPushLastItem(oList, &oString) ? TRUE : (ObjRelease(oString), FALSE);
}

BooleanT StrFromStrList(const char **ppstrResult, ListO oStrList)
{
    if (ppstrResult == nullptr || !ListVerify(oStrList)) {
        TraceMessageInline(3, 0, eTraceLevelAlways, "Invalid argument to StrFromStrList");
        return FALSE;
    }
    // Join writes a plain char pointer, so a local one takes the result, and the caller's variable
    // changes only on success.
    char *pstrResult = nullptr;
    if (!Join(&pstrResult, oStrList, ", ", StringText)) {
        return FALSE;
    }
    *ppstrResult = pstrResult;
    return TRUE;
}

BooleanT StrFromStrListWithDelimiter(char **ppstrResult, ListO oStrList, const char *pstrDelim)
{
    if (ppstrResult == nullptr || pstrDelim == nullptr || !ListVerify(oStrList)) {
        TraceMessageInline(4, 0, eTraceLevelAlways, "Invalid argument to StrFromStrListWithDelimiter");
        return FALSE;
    }
    // Join writes straight to the caller's variable, so a failed final copy leaves null there.
    return Join(ppstrResult, oStrList, pstrDelim, StringText) ? TRUE : FALSE;
}

BooleanT StrFromValueList(const char **ppstrResult, ListO oValueList)
{
    if (ppstrResult == nullptr || !ListVerify(oValueList)) {
        TraceMessageInline(5, 0, eTraceLevelAlways, "Invalid argument to StrFromValueList");
        return FALSE;
    }
    char *pstrResult = nullptr;
    if (!Join(&pstrResult, oValueList, ", ", IntegerText)) {
        return FALSE;
    }
    *ppstrResult = pstrResult;
    return TRUE;
}

BooleanT StrFromIpList(char **ppstrResult, ListO oIpList)
{
    if (ppstrResult == nullptr || !ListVerify(oIpList)) {
        return FALSE;
    }
    return Join(ppstrResult, oIpList, ", ", IpText) ? TRUE : FALSE;
}

BooleanT StrFromAddressList(char **ppstrResult, ListO oAddressList)
{
    if (ppstrResult == nullptr || !ListVerify(oAddressList)) {
        return FALSE;
    }
    // The line break in the delimiter puts each address on a line of its own.
    return Join(ppstrResult, oAddressList, ",\n", AddressText) ? TRUE : FALSE;
}

/* ------------------------------------------------------ file stream chars */

BooleanT StrFileReadChar(FileStreamO FD, int *piChar)
{
    if (piChar == nullptr) {
        return FALSE;
    }
    ByteT bLead;
    do {
        if (!FileStreamReadByte(FD, &bLead)) {
            // End of stream and a failed read look the same to the caller, and piChar is not
            // written.
            return FALSE;
        }
    } while (bLead == 13);
    if (!StrIsDBCSLeadByte(bLead)) {
        *piChar = bLead;
        return TRUE;
    }
    ByteT bTrail;
    if (!FileStreamReadByte(FD, &bTrail)) {
        TraceString(20, 0, eTraceLevelLibVerbose, "Failed to read byte from stream");
        return FALSE;
    }
    *piChar = bLead * 256 + bTrail;
    return TRUE;
}

// Returns the bytes stored, without line feed and terminator: 0 for an empty line, -1 when nothing
// could be read. A last line without a line feed still counts. Of a line too long for the buffer
// the rest is read and dropped, so the next call starts on a new line.
long StrFileReadLine(FileStreamO FD, char *pstrBuffer, long lLength)
{
    if (pstrBuffer == nullptr || lLength < 1) {
        return -1;
    }
    long lStored = 0;
    bool bFull = false;
    bool bAnyRead = false;
    int iChar;
    while (StrFileReadChar(FD, &iChar)) {
        bAnyRead = true;
        if (iChar == 10) {
            break;
        }
        long lBytes = iChar > 255 ? 2 : 1;
        // One byte is kept for the terminator, and a two-byte character is stored whole or not at
        // all. bFull then stays set: with lLength 4, "ab", a double and "c" store just "ab",
        // although "c" alone would fit.
        if (!bFull && lStored + lBytes <= lLength - 1) {
            char *pstrAt = pstrBuffer + lStored;
            StrPutChar(&pstrAt, iChar);
            lStored += lBytes;
        } else {
            bFull = true;
        }
    }
    pstrBuffer[lStored] = '\0';
    return bAnyRead ? lStored : -1;
}

BooleanT StrFileWriteChar(FileStreamO FD, int iChar)
{
    // The high byte goes first, the order in which StrFileReadChar expects it.
    if (iChar > 255 && !FileStreamWriteByte(FD, static_cast<unsigned int>((iChar >> 8) & 0xFF))) {
        return FALSE;
    }
    return FileStreamWriteByte(FD, static_cast<unsigned int>(iChar & 0xFF));
}

BooleanT StrFileWriteString(FileStreamO FD, const char *pstrBuffer)
{
    if (pstrBuffer == nullptr) {
        return FALSE;
    }
    // Copies bytes, not characters, which leaves two-byte characters intact. The terminator is not
    // written and no line feed is added; after a failure the earlier bytes stay written.
    for (const char *p = pstrBuffer; *p != '\0'; ++p) {
        if (!FileStreamWriteByte(FD, static_cast<ByteT>(*p))) {
            return FALSE;
        }
    }
    return TRUE;
}
