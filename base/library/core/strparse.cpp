/*
 * strparse.cpp - texts taken apart and patterns built: the tokenizer (its
 * state lives in the process context, gtQbContext.sString) and splitting
 * into a token vector, hour and day ranges ("8-17", "mon-fri"), and the
 * glob-to-regular-expression builder.  Every walk goes by StrGetChar, so
 * nothing is ever split inside a two-byte character.  The character
 * primitives and the rest of the string functions are strbase.cpp's.
 */
#include "strbase.h"

#include <cstring>
#include <string>
#include <string_view>
#include <vector>

#include "context.h"
#include "mem.h"
#include "trace.h"

// Walks text one character at a time to cut it into tokens, read ranges and translate glob
// patterns. StrToken cuts in place and remembers its position and the overwritten delimiter in the
// process context, so one walk must end before another starts. StrSplitString runs such a walk
// over a private copy and returns duplicates, which StrFreeTokens releases. The range parsers
// split at '-' and convert the parts, and the pattern functions share one builder that returns a
// new pool buffer.
KT_TRACE_MODULE("STRING  ")

namespace {

/* Parts of a text split at every iSeparator character (a character walk, so never inside a two-byte one). */
std::vector<std::string_view> SplitParts(const char *pstrText, int iSeparator)
{
    std::vector<std::string_view> atParts;
    const char *pstrPartStart = pstrText;
    const char *p = pstrText;
    for (;;) {
        const char *pstrPosition = p;
        int c = StrGetChar(&p);
        if (c == 0 || c == iSeparator) {
            atParts.emplace_back(pstrPartStart, static_cast<size_t>(pstrPosition - pstrPartStart));
            if (c == 0) {
                return atParts;
            }
            pstrPartStart = p;
        }
    }
}

/* An hour in decimal: optional blanks, digits only, optional blanks; 0 to 23. */
bool ReadHour(std::string_view tPart, int *piHour)
{
    size_t i = 0;
    while (i < tPart.size() && (tPart[i] == ' ' || tPart[i] == '\t')) {
        ++i;
    }
    size_t iDigits = 0;
    int iValue = 0;
    while (i < tPart.size() && tPart[i] >= '0' && tPart[i] <= '9') {
        // Once the value passes 23 it is already refused, so further digits are counted but not
        // added. It can't go beyond 239, and a long digit string can't overflow.
        if (iValue <= 23) {
            iValue = iValue * 10 + (tPart[i] - '0');
        }
        ++i;
        ++iDigits;
    }
    while (i < tPart.size() && (tPart[i] == ' ' || tPart[i] == '\t')) {
        ++i;
    }
    // Refuses blanks without digits and anything left after the trailing blanks, such as "1 2".
    if (iDigits == 0 || i != tPart.size() || iValue > 23) {
        return false;
    }
    *piHour = iValue;
    return true;
}

// Gives 0 for "sun" up to 6 for "sat". Blanks are not trimmed here, unlike in ReadHour.
bool ReadDay(std::string_view tPart, int *piDay)
{
    static const char *const apstrDays[] = {"sun", "mon", "tue", "wed", "thu", "fri", "sat"};
    // A view has no terminator of its own: in "mon-fri" the first part is followed by '-', so the
    // comparison needs a copy.
    std::string tName(tPart);
    for (int i = 0; i < 7; ++i) {
        if (StrCompareNoCase(tName.c_str(), apstrDays[i]) == 0) {
            *piDay = i;
            return true;
        }
    }
    return false;
}

bool IsOneOf(int iChar, const char *pstrSet)
{
    // Both bounds matter. strchr would find the set's terminator for 0, and it narrows its
    // argument to a char, so 0x815C would pass for a backslash (0x5C).
    return iChar > 0 && iChar < 256 && strchr(pstrSet, iChar) != nullptr;
}

} // namespace

// The source must be writable. Empty tokens are kept, so "a,,b" gives "a", "" and "b". A token is
// terminated only until the next call, which restores its delimiter: after the second call on
// "a,b" the first pointer reads "a,b", so copy what must last.
char *StrToken(char *pstrSource, const char *pstrDelimiters)
{
    QuillboxContextTimeStringS &tState = gtQbContext.sString;
    if (pstrSource != nullptr) {
        tState.pstrToken = pstrSource;
        tState.iTokenChar = 0;
    } else {
        if (tState.pstrToken == nullptr) {
            return nullptr;
        }
        /* Put back the delimiter the previous token's end overwrote, and step past it. */
        char *pOut = tState.pstrToken;
        StrPutChar(&pOut, tState.iTokenChar);
        tState.pstrToken = pOut;
    }

    char *pstrStart = tState.pstrToken;
    const char *p = pstrStart;
    for (;;) {
        char *pstrPosition = const_cast<char *>(p);
        int c = StrGetChar(&p);
        tState.iTokenChar = c;
        if (c == 0) {
            // The last token needs no cut. The null position makes the next call report the end.
            tState.pstrToken = nullptr;
            return pstrStart;
        }
        if (StrNextCharMatch(pstrDelimiters, c) != nullptr) {
            *pstrPosition = '\0';
            tState.pstrToken = pstrPosition;
            return pstrStart;
        }
    }
}

// Uses the shared tokenizer state, so a StrToken walk the caller has under way is lost. A null
// string gives the array with no tokens stored.
char **StrSplitString(const char *string, const char *delim)
{
    MemPoolIdT tPool = MemGetDefaultPoolId();
    auto **ppstrTokens = static_cast<char **>(MemAllocateFromPool(STR_MAX_TOKENS * sizeof(char *), tPool));
    if (ppstrTokens == nullptr || string == nullptr) {
        return ppstrTokens;
    }
    char *pstrCopy = StrDuplicateIntoPool(string, tPool);
    if (pstrCopy == nullptr) {
        return ppstrTokens;
    }
    long lCount = 0;
    for (char *pstrToken = StrToken(pstrCopy, delim); pstrToken != nullptr; pstrToken = StrToken(nullptr, delim)) {
        ppstrTokens[lCount++] = StrDuplicateIntoPool(pstrToken, tPool);
        // Stops with the last slot unwritten, since StrFreeTokens goes on until a null entry.
        // Tokens beyond STR_MAX_TOKENS - 1 are dropped, and the tokenizer may then still be in the
        // middle of the copy.
        if (lCount == STR_MAX_TOKENS - 1) {
            break;
        }
    }
    /* The working copy goes away: the tokenizer must not keep pointing into it. */
    gtQbContext.sString.pstrToken = nullptr;
    gtQbContext.sString.iTokenChar = 0;
    MemFree(pstrCopy);
    return ppstrTokens;
}

void StrFreeTokens(char **tokens)
{
    if (tokens == nullptr) {
        return;
    }
    for (char **pp = tokens; *pp != nullptr; ++pp) {
        MemFreeInternal(reinterpret_cast<void **>(pp));
    }
    // The array goes last because the loop reads the entries from it. Only the local parameter is
    // passed, so the caller's pointer keeps its old value.
    MemFreeInternal(reinterpret_cast<void **>(&tokens));
}

BooleanT StrParseHourRange(char *szInput, int *phr1, int *phr2)
{
    if (szInput == nullptr || phr1 == nullptr || phr2 == nullptr) {
        return FALSE;
    }
    std::vector<std::string_view> atParts = SplitParts(szInput, '-');
    if (atParts.size() > 2) {
        return FALSE;
    }
    int iFirst = 0;
    bool bFirst = ReadHour(atParts[0], &iFirst);
    // A single hour is a range of one: "8" sets both outputs to 8.
    if (atParts.size() == 1) {
        if (!bFirst) {
            return FALSE;
        }
        *phr1 = iFirst;
        *phr2 = iFirst;
        return TRUE;
    }
    int iSecond = 0;
    bool bSecond = ReadHour(atParts[1], &iSecond);
    // A valid half is stored even when the other one fails: "8-x" sets phr1 to 8 and returns
    // FALSE. The order is not checked, so "22-6" is accepted.
    if (bFirst) {
        *phr1 = iFirst;
    }
    if (bSecond) {
        *phr2 = iSecond;
    }
    return (bFirst && bSecond) ? TRUE : FALSE;
}

BooleanT StrParseDayRange(char *szInput, int *dow1, int *dow2)
{
    if (szInput == nullptr || dow1 == nullptr || dow2 == nullptr) {
        return FALSE;
    }
    std::vector<std::string_view> atParts = SplitParts(szInput, '-');
    if (atParts.size() > 2) {
        return FALSE;
    }
    int iFirst = 0;
    int iSecond = 0;
    // Both names are read before either output is written, so a failure leaves the caller's values
    // alone. "fri-mon" is accepted as 5 and 1.
    if (!ReadDay(atParts[0], &iFirst)) {
        return FALSE;
    }
    if (atParts.size() == 1) {
        iSecond = iFirst;
    } else if (!ReadDay(atParts[1], &iSecond)) {
        return FALSE;
    }
    *dow1 = iFirst;
    *dow2 = iSecond;
    return TRUE;
}

// On success the caller owns the new text; on failure the output is not written. With
// bTieToLineEnds, "a*.c" becomes "^a.*\.c$", and a null or empty pattern becomes "^$".
BooleanT StrBuildRegExpLiteralWithQuoting(char **ppstrRegExp, const char *pstrSearchPattern,
                                          BooleanT bTieToLineEnds, char cQuoteChar)
{
    if (ppstrRegExp == nullptr) {
        return FALSE;
    }
    // '*' and '?' are absent here because the walk translates them first. After a quote character
    // they are literal, so the second set has them.
    static const char *const pstrGlobSpecials = "$()+.[\\]^{|}";
    static const char *const pstrQuotedSpecials = "$()*+.?[\\]^{|}";
    const char *pIn = pstrSearchPattern != nullptr ? pstrSearchPattern : "";
    /* Every pattern byte gives at most two, plus '^', '$' and the terminator. */
    auto *pstrNew = static_cast<char *>(MemAllocateFromPool(2 * StrSize(pIn) + 3, MemGetDefaultPoolId()));
    if (pstrNew == nullptr) {
        return FALSE;
    }
    // Where char is signed, a quote character above 127 would turn negative without the cast and
    // never equal a character value.
    int iQuote = static_cast<unsigned char>(cQuoteChar);
    char *pOut = pstrNew;
    if (bTieToLineEnds) {
        *pOut++ = '^';
    }
    int c;
    while ((c = StrGetChar(&pIn)) != 0) {
        if (iQuote != 0 && c == iQuote) {
            int q = StrGetChar(&pIn);
            if (q == 0) {
                break; /* a quote character at the very end is dropped */
            }
            // A quoted special stays literal by getting a backslash. The letters b, f, n, r and t
            // become the control byte itself, and before other characters the quote is just
            // dropped.
            if (IsOneOf(q, pstrQuotedSpecials)) {
                *pOut++ = '\\';
                *pOut++ = static_cast<char>(q);
            } else if (q == 'b') {
                *pOut++ = '\b';
            } else if (q == 'f') {
                *pOut++ = '\f';
            } else if (q == 'n') {
                *pOut++ = '\n';
            } else if (q == 'r') {
                *pOut++ = '\r';
            } else if (q == 't') {
                *pOut++ = '\t';
            } else {
                StrPutChar(&pOut, q);
            }
            continue;
        }
        if (c == '*') {
            *pOut++ = '.';
            *pOut++ = '*';
        } else if (c == '?') {
            *pOut++ = '.';
        } else if (IsOneOf(c, pstrGlobSpecials)) {
            *pOut++ = '\\';
            *pOut++ = static_cast<char>(c);
        } else {
            StrPutChar(&pOut, c);
        }
    }
    if (bTieToLineEnds) {
        *pOut++ = '$';
    }
    *pOut = '\0';
    *ppstrRegExp = pstrNew;
    return TRUE;
}

BooleanT StrBuildRegExpLiteral(char **ppstrRegExp, const char *pstrSearchPattern, BooleanT bTieToLineEnds)
{
    // A zero quote character turns quoting off, so a backslash in the pattern is an ordinary
    // character and is escaped.
    return StrBuildRegExpLiteralWithQuoting(ppstrRegExp, pstrSearchPattern, bTieToLineEnds, '\0');
}

BooleanT StrBuildRegExp(char **ppstrRegExp, const char *pstrSearchPattern)
{
    return StrBuildRegExpLiteralWithQuoting(ppstrRegExp, pstrSearchPattern, FALSE, '\0');
}
