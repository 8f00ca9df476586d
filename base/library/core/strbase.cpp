/*
 * strbase.cpp - byte strings and the double-byte rule.
 *
 * Owns the lead-byte table (chosen from the process codeset at start-up), the
 * character primitives StrGetChar/StrPutChar that every other function walks
 * text with, sizes, comparisons, searches, copies, new strings, number and
 * wide-form conversions and formatting into caller buffers.  The tokenizer,
 * hour and day ranges and the glob-to-regular-expression builder are
 * strparse.cpp's.
 *
 * It does not own lists of strings or file streams: those conversions live
 * with the modules that own the objects.
 */
#include "strbase.h"

#include <cerrno>
#include <clocale>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <langinfo.h>
#include <string>
#include <string_view>
#include <vector>

#include "context.h"
#include "procapi.h"
#include "trace.h"

// Walks text one character at a time, a character being either one byte or a lead byte and its
// trail byte packed into one int. StrSelectLeadByteTable fills the shared gabLeadByte table that
// StrGetChar consults, so StrBaseInitialize has to run before double-byte text is handled; until
// then each byte counts as a character. Variants with and without case sensitivity share one
// worker that takes a fold function. The search functions return positions inside the source, and
// the duplicating functions turn such positions into byte counts for new pool strings. Some length
// arguments count bytes and others characters, so check which before calling.
KT_TRACE_MODULE("STRING  ")

namespace {

/* ---- Lead-byte table -------------------------------------------------- */

BooleanT gabLeadByte[256] = {};

/* Codeset names (upper case, without '-' and '_') that use two-byte characters. */
const char *const gapstrDoubleByteCodesets[] = {
    "SHIFTJIS", "SJIS",   "CP932", "WINDOWS31J", "MSKANJI", "EUCJP",  "EUCKR", "EUCTW", "EUCCN",
    "GB2312",   "GBK",    "CP936", "GB18030",    "BIG5",    "BIG5HKSCS", "CP950", "CP949", "UHC",
};

// Brings a codeset name into the spelling used by the table above, so that "euc-jp" and "EUC_JP"
// both become "EUCJP". Only ASCII letters are raised, independent of the locale. The argument must
// not be null.
std::string NormalizedCodeset(const char *pstrCodeset)
{
    std::string tName;
    for (const char *p = pstrCodeset; *p != '\0'; ++p) {
        char c = *p;
        if (c == '-' || c == '_') {
            continue;
        }
        if (c >= 'a' && c <= 'z') {
            c = static_cast<char>(c - 'a' + 'A');
        }
        tName.push_back(c);
    }
    return tName;
}

/* ---- Helpers ---------------------------------------------------------- */

int FoldNone(int iChar)
{
    return iChar;
}

// Changes only the codes of 'a' to 'z'. A two-byte character has a code above 255 and passes
// through whole, so a trail byte that happens to equal a lower-case letter is not altered.
int FoldUpper(int iChar)
{
    return (iChar >= 'a' && iChar <= 'z') ? iChar - 'a' + 'A' : iChar;
}

int FoldLower(int iChar)
{
    return (iChar >= 'A' && iChar <= 'Z') ? iChar - 'A' + 'a' : iChar;
}

using FoldFnT = int (*)(int);

// Lets the workers treat a null string as an empty one. The result may be a literal, so it must
// only be read.
const char *OrEmpty(const char *pstrString)
{
    return pstrString != nullptr ? pstrString : "";
}

char *NewBytes(long lSize, MemPoolIdT tPool)
{
    return static_cast<char *>(MemAllocateFromPool(lSize, tPool));
}

/* A new terminated string from the default pool holding lBytes bytes of pstrSource. */
char *DuplicateBytes(const char *pstrSource, long lBytes)
{
    char *pstrNew = NewBytes(lBytes + 1, MemGetDefaultPoolId());
    if (pstrNew != nullptr) {
        memcpy(pstrNew, pstrSource, static_cast<size_t>(lBytes));
        pstrNew[lBytes] = '\0';
    }
    return pstrNew;
}

/* Bytes the character at pstrPosition occupies (0 at the terminator). */
long CharBytesAt(const char *pstrPosition)
{
    const char *p = pstrPosition;
    StrGetChar(&p);
    return p - pstrPosition;
}

// Compares character codes after folding, and a null string equals an empty one. Folding can
// change the order as well as equality: "a" against "_" gives 1 unfolded (97 and 95) but -1 with
// FoldUpper (65 and 95).
long CompareChars(const char *pstrString1, const char *pstrString2, FoldFnT fnFold)
{
    const char *p1 = OrEmpty(pstrString1);
    const char *p2 = OrEmpty(pstrString2);
    for (;;) {
        int c1 = fnFold(StrGetChar(&p1));
        int c2 = fnFold(StrGetChar(&p2));
        if (c1 != c2) {
            return c1 < c2 ? -1 : 1;
        }
        // Both codes are equal here, so testing one of them for the terminator covers both
        // strings.
        if (c1 == 0) {
            return 0;
        }
    }
}

// Compares at most lLength bytes, measured along the first string. A two-byte character that
// starts in the last byte of the range is still compared whole. "abcd" and "abxy" with length 2
// give 0, as does any length of zero or less.
long CompareRange(const char *pstrString1, const char *pstrString2, long lLength, FoldFnT fnFold)
{
    if (lLength <= 0) {
        return 0;
    }
    const char *pstrStart = OrEmpty(pstrString1);
    const char *p1 = pstrStart;
    const char *p2 = OrEmpty(pstrString2);
    for (;;) {
        int c1 = fnFold(StrGetChar(&p1));
        int c2 = fnFold(StrGetChar(&p2));
        if (c1 != c2) {
            return c1 < c2 ? -1 : 1;
        }
        if (c1 == 0 || p1 - pstrStart >= lLength) {
            return 0;
        }
    }
}

// Here lLength counts characters, not bytes, and a mismatch returns the difference of the two
// codes rather than -1 or 1.
long CompareRangeExact(const char *pstrStringA, const char *pstrStringB, long lLength, FoldFnT fnFold)
{
    if (lLength <= 0) {
        return 0;
    }
    const char *pA = OrEmpty(pstrStringA);
    const char *pB = OrEmpty(pstrStringB);
    for (long i = 0; i < lLength; ++i) {
        int cA = fnFold(StrGetChar(&pA));
        int cB = fnFold(StrGetChar(&pB));
        if (cA != cB) {
            return static_cast<long>(cA) - cB;
        }
        if (cA == 0) {
            return 0;
        }
    }
    // All lLength characters matched, so the answer now depends on whether the first string goes
    // on. With length 2, "abc" against "ab" gives 1, while "ab" against "abc" gives 0, because the
    // rest of the second string is not looked at.
    return StrGetChar(&pA) != 0 ? 1 : 0;
}

// Returns the position of the first match at a character boundary, so a trail byte equal to iMatch
// is not taken for the character itself. A match code of 0 gives null; this cannot be used to find
// the terminator.
char *NextCharMatch(const char *pstrString, int iMatch, FoldFnT fnFold)
{
    if (pstrString == nullptr || iMatch == 0) {
        return nullptr;
    }
    int iWanted = fnFold(iMatch);
    const char *p = pstrString;
    for (;;) {
        const char *pstrPosition = p;
        int c = StrGetChar(&p);
        if (c == 0) {
            return nullptr;
        }
        if (fnFold(c) == iWanted) {
            return const_cast<char *>(pstrPosition);
        }
    }
}

// Jumps between places where the first character matches and compares the rest there. An empty
// search string is never found and gives null, not the start of the source.
char *FindSubString(const char *pstrSource, const char *pstrSubString, FoldFnT fnFold)
{
    if (pstrSource == nullptr || pstrSubString == nullptr || *pstrSubString == '\0') {
        return nullptr;
    }
    long lSubSize = StrSizeNoTerm(pstrSubString);
    int iFirst = StrGetCharAtPointer(pstrSubString);
    for (const char *p = NextCharMatch(pstrSource, iFirst, fnFold); p != nullptr;) {
        if (CompareRange(p, pstrSubString, lSubSize, fnFold) == 0) {
            return const_cast<char *>(p);
        }
        // Moves on by one character, not by the length of the search string, so that overlapping
        // candidates are tried: "aab" in "aaab" fails at offset 0 and is found at offset 1.
        StrGetChar(&p);
        p = NextCharMatch(p, iFirst, fnFold);
    }
    return nullptr;
}

// Copies the text in front of the first match. A substring that does not occur gives null, unlike
// StrDuplicateToChar, which then copies the whole string. A null argument is traced under the name
// of the public function in pstrName.
char *DuplicateToSubString(const char *pstrSource, const char *pstrSub, FoldFnT fnFold, const char *pstrName)
{
    if (pstrSource == nullptr || pstrSub == nullptr) {
        TraceMessageInline(2, 0, eTraceLevelAlways, "%s(%p, %p) - bad args", pstrName,
                           static_cast<const void *>(pstrSource), static_cast<const void *>(pstrSub));
        ProcCrash(FALSE);
        return nullptr;
    }
    const char *pstrFound = FindSubString(pstrSource, pstrSub, fnFold);
    if (pstrFound == nullptr) {
        return nullptr;
    }
    return DuplicateBytes(pstrSource, pstrFound - pstrSource);
}

// Hands the new string back both as the result and through ppstrNewString, which may be null. A
// null source stores and returns null.
char *ConvertCase(char **ppstrNewString, const char *pstrOldString, FoldFnT fnFold)
{
    char *pstrNew = nullptr;
    if (pstrOldString != nullptr) {
        // The source's own size is enough because folding never changes how many bytes a character
        // takes. If the allocation fails, pOut starts as null and StrPutChar ignores the writes,
        // so the loop needs no check of its own.
        pstrNew = NewBytes(StrSize(pstrOldString), MemGetDefaultPoolId());
        const char *pIn = pstrOldString;
        char *pOut = pstrNew;
        int c;
        while ((c = StrGetChar(&pIn)) != 0) {
            StrPutChar(&pOut, fnFold(c));
        }
        StrPutChar(&pOut, 0);
    }
    if (ppstrNewString != nullptr) {
        *ppstrNewString = pstrNew;
    }
    return pstrNew;
}

/* A new string from the default pool, formatted into room of lRoom bytes. */
BooleanT NewFormatted(char **ppstrResult, long lRoom, const char *pstrFormat, ...)
    __attribute__((format(printf, 3, 4)));
BooleanT NewFormatted(char **ppstrResult, long lRoom, const char *pstrFormat, ...)
{
    if (ppstrResult == nullptr) {
        return FALSE;
    }
    char *pstrNew = NewBytes(lRoom, MemGetDefaultPoolId());
    if (pstrNew == nullptr) {
        return FALSE;
    }
    va_list tArgs;
    va_start(tArgs, pstrFormat);
    // The result is not checked for truncation, so each caller must pass a room large enough for
    // its longest output.
    vsnprintf(pstrNew, static_cast<size_t>(lRoom), pstrFormat, tArgs);
    va_end(tArgs);
    *ppstrResult = pstrNew;
    return TRUE;
}

// Shared by StrFormat and StrFormatVa, with pstrCaller naming the one to show in the trace. TRUE
// means that the complete text and its terminator fitted. A size below 2 is refused.
BooleanT FormatInto(const char *pstrCaller, char *pstrBuffer, long lSize, const char *pstrFormat, va_list tArgs)
{
    if (pstrBuffer == nullptr || pstrFormat == nullptr || lSize < 2) {
        TraceMessageInline(4, 0, eTraceLevelAlways, "Invalid arguments to %s", pstrCaller);
        return FALSE;
    }
    int iWritten = vsnprintf(pstrBuffer, static_cast<size_t>(lSize), pstrFormat, tArgs);
    if (iWritten < 0) {
        pstrBuffer[lSize - 1] = '\0';
        TraceMessageInline(5, 0, eTraceLevelAlways, "Failed to format string into memory buffer");
        ProcCrash(FALSE);
        return FALSE;
    }
    // vsnprintf returns the length the full text would have had, without the terminator. Eight
    // characters into a size of 8 return 8 and count as an overrun; the buffer then holds the
    // first seven and a terminator, but the caller gets FALSE.
    if (iWritten >= lSize) {
        TraceMessageInline(6, 0, eTraceLevelAlways, "Buffer overrun formatting string into memory buffer");
        ProcCrash(FALSE);
        return FALSE;
    }
    return TRUE;
}


} // namespace

/* ---- The lead-byte table ---------------------------------------------- */

void StrSelectLeadByteTable(const char *pstrCodeset)
{
    bool bDoubleByte = false;
    if (pstrCodeset != nullptr) {
        std::string tName = NormalizedCodeset(pstrCodeset);
        for (const char *pstrKnown : gapstrDoubleByteCodesets) {
            if (tName == pstrKnown) {
                bDoubleByte = true;
                break;
            }
        }
    }
    // Writes all 256 entries, so a null or unlisted codeset also clears the marks left by an
    // earlier call.
    for (int i = 0; i < 256; ++i) {
        gabLeadByte[i] = (bDoubleByte && ((i >= 0x80 && i <= 0x9F) || i >= 0xE0)) ? TRUE : FALSE;
    }
}

/* ---- Character primitives --------------------------------------------- */

BooleanT StrIsDBCSLeadByte(const int iChar)
{
    // The mask turns a negative value from a signed char into a valid index: -125 becomes 0x83.
    return gabLeadByte[iChar & 0xFF];
}

BooleanT StrCharIsAscii(const int iChar)
{
    // The cast makes negative values very large, so one comparison rejects them together with
    // everything from 128 up.
    return static_cast<unsigned int>(iChar) < 128 ? TRUE : FALSE;
}

// Returns the next character and moves the pointer past it. At the terminator it returns 0 and
// leaves the pointer there, so callers may call again at the end without running past the string.
// A null pointer also reads as 0.
int StrGetChar(const char **ppstrString)
{
    if (ppstrString == nullptr || *ppstrString == nullptr) {
        return 0;
    }
    const auto *p = reinterpret_cast<const unsigned char *>(*ppstrString);
    if (p[0] == 0) {
        return 0;
    }
    // A lead byte directly before the terminator is returned as a single byte; taking two would
    // step over the end. Otherwise the lead byte is the high half: 0x83 followed by 0x41 gives
    // 0x8341.
    if (gabLeadByte[p[0]] && p[1] != 0) {
        *ppstrString += 2;
        return p[0] * 256 + p[1];
    }
    *ppstrString += 1;
    return p[0];
}

// Counterpart of StrGetChar: writes a code above 255 as two bytes, high byte first, and returns
// the number of bytes the pointer moved, or -1 for a null pointer. The caller must make sure there
// is room.
int StrPutChar(char **ppstrString, int iChar)
{
    if (ppstrString == nullptr || *ppstrString == nullptr) {
        return -1;
    }
    char *p = *ppstrString;
    if (iChar > 255) {
        p[0] = static_cast<char>((iChar >> 8) & 0xFF);
        p[1] = static_cast<char>(iChar & 0xFF);
        *ppstrString += 2;
        return 2;
    }
    // Writes the terminator without moving on, so the copy functions can return a pointer to it,
    // ready for the next append.
    if (iChar == 0) {
        p[0] = '\0';
        return 0;
    }
    p[0] = static_cast<char>(iChar);
    *ppstrString += 1;
    return 1;
}

int StrGetCharAtPointer(const char *pstrString)
{
    return StrGetChar(&pstrString);
}

// Counts characters and stops at the terminator if the string is shorter. A count of zero or less
// returns the start, and null stays null.
char *StrForwardNChars(const char *pstrString, long lCharCount)
{
    const char *p = pstrString;
    for (long i = 0; i < lCharCount && StrGetChar(&p) != 0; ++i) {
    }
    return const_cast<char *>(p);
}

int StrGetCharAfterPointer(const char *pstrString, int iCharsAfter)
{
    return StrGetCharAtPointer(StrForwardNChars(pstrString, iCharsAfter));
}

int StrPrevChar(const char **ppstrString)
{
    if (ppstrString == nullptr || *ppstrString == nullptr || **ppstrString == '\0') {
        return 0;
    }
    const auto *p = reinterpret_cast<const unsigned char *>(*ppstrString);
    if (gabLeadByte[p[-1]]) {
        *ppstrString -= 2;
        return p[-1] * 256 + p[0];
    }
    *ppstrString -= 1;
    return p[0];
}

/* ---- Sizes and queries ------------------------------------------------ */

long StrSize(const char *pstrString)
{
    return pstrString != nullptr ? static_cast<long>(strlen(pstrString)) + 1 : 0;
}

long StrSizeNoTerm(const char *pstrString)
{
    return pstrString != nullptr ? static_cast<long>(strlen(pstrString)) : 0;
}

// Gives the bytes for lNumChars characters plus a place for what follows them. The loop therefore
// runs once more than lNumChars: for 2 characters, "ab" meets its terminator and gives 3, and
// "abc" steps over the 'c' and also gives 3. A two-byte character in that extra place adds 2.
long StrSizeRange(const char *pstrString, long lNumChars)
{
    if (pstrString == nullptr) {
        return 0;
    }
    const char *p = pstrString;
    for (long i = 0; i <= lNumChars; ++i) {
        if (*p == '\0') {
            return p - pstrString + 1;
        }
        StrGetChar(&p);
    }
    return p - pstrString;
}

// Converts a character count into a byte count, limited to the string's length. With a two-byte
// character in front, 2 characters of "?b"-like text take 3 bytes, where the first stands for the
// wide one.
long StrSizeRangeNoTerm(const char *pstrString, long lNumChars)
{
    if (pstrString == nullptr) {
        return 0;
    }
    return StrForwardNChars(pstrString, lNumChars) - pstrString;
}

// Counts characters, so the result is smaller than StrSizeNoTerm when two-byte characters are
// present. Null counts as 0.
long StrCharCount(const char *pstrString)
{
    long lCount = 0;
    while (StrGetChar(&pstrString) != 0) {
        ++lCount;
    }
    return lCount;
}

char *StrTerminatorPosition(const char *pstrSource)
{
    return pstrSource != nullptr ? const_cast<char *>(pstrSource) + strlen(pstrSource) : nullptr;
}

// Looks at single bytes without pairing them, which is enough because the table marks no byte
// below 0x80 as a lead byte. Null and empty strings give TRUE.
BooleanT StrIsAscii(const char *pstrString)
{
    for (const char *p = OrEmpty(pstrString); *p != '\0'; ++p) {
        if (static_cast<unsigned char>(*p) & 0x80) {
            return FALSE;
        }
    }
    return TRUE;
}

/* ---- Comparison ------------------------------------------------------- */

long StrCompare(const char *pstrString1, const char *pstrString2)
{
    return CompareChars(pstrString1, pstrString2, FoldNone);
}

long StrCompareNoCase(const char *pstrString1, const char *pstrString2)
{
    return CompareChars(pstrString1, pstrString2, FoldUpper);
}

long StrCompareRange(const char *pstrString1, const char *pstrString2, long lLength)
{
    return CompareRange(pstrString1, pstrString2, lLength, FoldNone);
}

long StrCompareRangeNoCase(const char *pstrString1, const char *pstrString2, long lLength)
{
    return CompareRange(pstrString1, pstrString2, lLength, FoldUpper);
}

long StrCompareRangeExact(const char *pstrStringA, const char *pstrStringB, long lLength)
{
    return CompareRangeExact(pstrStringA, pstrStringB, lLength, FoldNone);
}

long StrCompareRangeExactNoCase(const char *pstrStringA, const char *pstrStringB, long lLength)
{
    return CompareRangeExact(pstrStringA, pstrStringB, lLength, FoldUpper);
}

/* ---- Search ----------------------------------------------------------- */

char *StrNextCharMatch(const char *pstrString, int iMatch)
{
    return NextCharMatch(pstrString, iMatch, FoldNone);
}

char *StrNextCharMatchNoCase(const char *pstrString, int iMatch)
{
    return NextCharMatch(pstrString, iMatch, FoldUpper);
}

// lRange counts bytes, and the matching character must end inside it. A two-byte character that
// starts in the last byte of the range is not found, whereas StrCopyRange would copy it whole.
char *StrNextCharMatchRange(const char *pstrString, int iMatch, long lRange)
{
    if (pstrString == nullptr || iMatch == 0) {
        return nullptr;
    }
    const char *p = pstrString;
    for (;;) {
        const char *pstrPosition = p;
        int c = StrGetChar(&p);
        if (c == 0 || p - pstrString > lRange) {
            return nullptr;
        }
        if (c == iMatch) {
            return const_cast<char *>(pstrPosition);
        }
    }
}

// Searches forward and remembers the latest hit. Going backward from the end, a trail byte could
// not be told reliably from a single character.
char *StrLastCharMatch(const char *pstrString, int iMatch)
{
    const char *pstrLast = nullptr;
    for (const char *p = StrNextCharMatch(pstrString, iMatch); p != nullptr;) {
        pstrLast = p;
        StrGetChar(&p);
        p = StrNextCharMatch(p, iMatch);
    }
    return const_cast<char *>(pstrLast);
}

char *StrFindSubString(const char *pstrSource, const char *pstrSubString)
{
    return FindSubString(pstrSource, pstrSubString, FoldNone);
}

char *StrFindSubStringNoCase(const char *pstrSource, const char *pstrSubString)
{
    return FindSubString(pstrSource, pstrSubString, FoldUpper);
}

// Returns the first character that equals any code in the list, or null if there is none.
char *StrFindVariableDelimiter(const char *pstrString, int *aiDelimiters, long lNumDelimiters)
{
    if (pstrString == nullptr) {
        return nullptr;
    }
    const char *p = pstrString;
    for (;;) {
        const char *pstrPosition = p;
        int c = StrGetChar(&p);
        // The list is checked before the end of the string, so a 0 among the delimiters matches
        // the terminator and its position is returned instead of null.
        for (long i = 0; aiDelimiters != nullptr && i < lNumDelimiters; ++i) {
            if (aiDelimiters[i] == c) {
                return const_cast<char *>(pstrPosition);
            }
        }
        if (c == 0) {
            return nullptr;
        }
    }
}

/* ---- Copies into caller buffers --------------------------------------- */

char *StrCopy(char *pstrDestination, const char *pstrSource)
{
    if (pstrDestination == nullptr) {
        return nullptr;
    }
    const char *pIn = OrEmpty(pstrSource);
    char *pOut = pstrDestination;
    int c;
    while ((c = StrGetChar(&pIn)) != 0) {
        StrPutChar(&pOut, c);
    }
    StrPutChar(&pOut, 0);
    return pOut;
}

// lCount is in bytes. A terminator is written only if the source ends before the count is used up;
// otherwise the caller has to terminate the text. A two-byte character that starts in the last
// byte is copied whole, so up to lCount + 1 bytes may be written.
char *StrCopyRange(char *pstrDestination, const char *pstrSource, long lCount)
{
    if (pstrDestination == nullptr) {
        return nullptr;
    }
    char *pOut = pstrDestination;
    if (lCount <= 0) {
        return pOut;
    }
    const char *pstrStart = OrEmpty(pstrSource);
    const char *pIn = pstrStart;
    while (pIn - pstrStart < lCount) {
        int c = StrGetChar(&pIn);
        StrPutChar(&pOut, c);
        if (c == 0) {
            break;
        }
    }
    return pOut;
}

char *StrAppend(char *pstrDestination, const char *pstrSource)
{
    return StrCopy(StrTerminatorPosition(pstrDestination), pstrSource);
}

// Begins by overwriting the old terminator. As with StrCopyRange, a new one is written only if the
// source ends within lCount bytes.
char *StrAppendRange(char *pstrDestination, const char *pstrSource, long lCount)
{
    return StrCopyRange(StrTerminatorPosition(pstrDestination), pstrSource, lCount);
}

// Replacing a one-byte character with a two-byte one makes the text longer, so the target may need
// up to twice the source's length. With iNewChar 0, StrPutChar does not move on and the next
// character overwrites the zero, which removes each iOldChar.
char *StrConvertChar(char *pstrNewString, const char *pstrOldString, int iNewChar, int iOldChar)
{
    if (pstrNewString == nullptr) {
        return nullptr;
    }
    const char *pIn = OrEmpty(pstrOldString);
    char *pOut = pstrNewString;
    int c;
    while ((c = StrGetChar(&pIn)) != 0) {
        StrPutChar(&pOut, c == iOldChar ? iNewChar : c);
    }
    StrPutChar(&pOut, 0);
    return pOut;
}

// Fills exactly lLength bytes and adds no terminator of its own. Returns the first position behind
// the filled area, or pstrBase unchanged if lLength is not positive.
char *StrPad(char *pstrBase, long lLength, int iPadChar)
{
    if (pstrBase == nullptr || lLength <= 0) {
        return pstrBase;
    }
    char *pstrEnd = pstrBase + lLength;
    if (iPadChar == 0) {
        memset(pstrBase, 0, static_cast<size_t>(lLength));
        return pstrEnd;
    }
    long lCharBytes = iPadChar > 255 ? 2 : 1;
    char *pOut = pstrBase;
    while (pstrEnd - pOut >= lCharBytes) {
        StrPutChar(&pOut, iPadChar);
    }
    /* Half a two-byte pad character does not fit: the last byte is a blank. */
    if (pOut < pstrEnd) {
        *pOut++ = ' ';
    }
    return pOut;
}

// Cuts trailing characters that occur in pstrStripList, changing the string in place. The list is
// a set of characters, not a suffix.
char *StrTerminate(char *pstrString, char *pstrStripList)
{
    if (pstrString == nullptr || pstrStripList == nullptr || *pstrString == '\0' || *pstrStripList == '\0') {
        return pstrString;
    }
    const char *p = pstrString;
    const char *pstrKeepEnd = pstrString;
    int c;
    while ((c = StrGetChar(&p)) != 0) {
        if (StrNextCharMatch(pstrStripList, c) == nullptr) {
            // Moves the cut to just behind the latest character worth keeping. With a blank in the
            // list, "a b  " is cut after the 'b', and the inner blank stays. If every character is
            // in the list, the result is empty.
            pstrKeepEnd = p;
        }
    }
    *const_cast<char *>(pstrKeepEnd) = '\0';
    return pstrString;
}

/* ---- New strings ------------------------------------------------------ */

char *StrDuplicateIntoPool(const char *pstrSource, MemPoolIdT Pool)
{
    if (pstrSource == nullptr) {
        return nullptr;
    }
    long lSize = StrSize(pstrSource);
    char *pstrNew = NewBytes(lSize, Pool);
    if (pstrNew != nullptr) {
        memcpy(pstrNew, pstrSource, static_cast<size_t>(lSize));
    }
    return pstrNew;
}

char *StrDuplicateIntoPoolNullIfEmpty(const char *pstrSource, MemPoolIdT Pool)
{
    if (pstrSource == nullptr || *pstrSource == '\0') {
        return nullptr;
    }
    return StrDuplicateIntoPool(pstrSource, Pool);
}

char *StrDuplicateRangeIntoPool(const char *pstrSource, MemPoolIdT tPool, long lCount)
{
    if (pstrSource == nullptr || lCount < 0) {
        return nullptr;
    }
    /*
     * A two-byte character that starts in the last byte of the range is
     * copied whole (lCount + 1 bytes), so one more zeroed byte keeps the
     * copy terminated.
     */
    char *pstrNew = NewBytes(lCount + 2, tPool);
    if (pstrNew != nullptr) {
        StrCopyRange(pstrNew, pstrSource, lCount);
    }
    return pstrNew;
}

// Copies the text in front of the first iTermChar, or the whole string if it does not occur.
// "a/b/c" with '/' gives "a".
char *StrDuplicateToChar(const char *pstrString, int iTermChar)
{
    if (pstrString == nullptr) {
        return nullptr;
    }
    const char *pstrFound = StrNextCharMatch(pstrString, iTermChar);
    return DuplicateBytes(pstrString, pstrFound != nullptr ? pstrFound - pstrString : StrSizeNoTerm(pstrString));
}

char *StrDuplicateToCharWithTerm(const char *pstrString, int iTermChar)
{
    if (pstrString == nullptr) {
        return nullptr;
    }
    const char *pstrFound = StrNextCharMatch(pstrString, iTermChar);
    // CharBytesAt adds one or two bytes, so a two-byte delimiter is included whole.
    return DuplicateBytes(pstrString, pstrFound != nullptr ? pstrFound - pstrString + CharBytesAt(pstrFound)
                                                           : StrSizeNoTerm(pstrString));
}

// If the character does not occur, the result is a new empty string, where StrDuplicateToChar
// would copy everything. "a/b/c" with '/' gives "a/b".
char *StrDuplicateToLastChar(const char *pstrString, int iTermChar)
{
    if (pstrString == nullptr) {
        return nullptr;
    }
    const char *pstrFound = StrLastCharMatch(pstrString, iTermChar);
    return DuplicateBytes(pstrString, pstrFound != nullptr ? pstrFound - pstrString : 0);
}

char *StrDuplicateToLastCharWithTerm(const char *pstrString, int iTermChar)
{
    if (pstrString == nullptr) {
        return nullptr;
    }
    const char *pstrFound = StrLastCharMatch(pstrString, iTermChar);
    return DuplicateBytes(pstrString, pstrFound != nullptr ? pstrFound - pstrString + CharBytesAt(pstrFound) : 0);
}

char *StrDuplicateToVariableDelimChar(const char *pstrString, int *aiDelimiters, long lNumDelimChars)
{
    // The search accepts a null string and returns null for it, so this one check covers both a
    // null source and a missing delimiter.
    const char *pstrFound = StrFindVariableDelimiter(pstrString, aiDelimiters, lNumDelimChars);
    if (pstrFound == nullptr) {
        return nullptr;
    }
    return DuplicateBytes(pstrString, pstrFound - pstrString);
}

char *StrDuplicateToSubString(const char *pstrSource, const char *pstrSub)
{
    return DuplicateToSubString(pstrSource, pstrSub, FoldNone, "StrDuplicateToSubString");
}

char *StrDuplicateToSubStringNoCase(const char *pstrSource, const char *pstrSub)
{
    return DuplicateToSubString(pstrSource, pstrSub, FoldUpper, "StrDuplicateToSubStringNoCase");
}

// The argument list must end with a null char pointer, since that is what stops both loops. A null
// first component gives a new empty string.
char *StrCat(const char *pstrFirstComponent, ...)
{
    long lBytes = 0;
    va_list tArgs;
    va_start(tArgs, pstrFirstComponent);
    for (const char *p = pstrFirstComponent; p != nullptr; p = va_arg(tArgs, const char *)) {
        lBytes += StrSizeNoTerm(p);
    }
    va_end(tArgs);

    char *pstrNew = NewBytes(lBytes + 1, MemGetDefaultPoolId());
    if (pstrNew == nullptr) {
        return nullptr;
    }
    char *pOut = pstrNew;
    // The first pass used up the argument list while adding the sizes, so it is started again for
    // the copying pass.
    va_start(tArgs, pstrFirstComponent);
    for (const char *p = pstrFirstComponent; p != nullptr; p = va_arg(tArgs, const char *)) {
        long lSize = StrSizeNoTerm(p);
        memcpy(pOut, p, static_cast<size_t>(lSize));
        pOut += lSize;
    }
    va_end(tArgs);
    *pOut = '\0';
    return pstrNew;
}

// Replaces the string at ppstrString with a longer one. A null pstrAppend ends the list for StrCat
// early and leaves a plain copy of the old text.
char *StrJoin(char **ppstrString, char *pstrAppend)
{
    if (ppstrString == nullptr) {
        return nullptr;
    }
    /* Joining onto no string at all gives the appended text, not "". */
    char *pstrNew = StrCat(OrEmpty(*ppstrString), pstrAppend, static_cast<const char *>(nullptr));
    // The old string is released only after the new one is built, because StrCat reads from it and
    // pstrAppend may point into it.
    if (*ppstrString != nullptr) {
        MemFreeInternal(reinterpret_cast<void **>(ppstrString));
    }
    *ppstrString = pstrNew;
    return pstrNew;
}

char *StrReplaceChar(const char *pstrOldString, long lOldChar, long lNewChar)
{
    if (pstrOldString == nullptr) {
        return nullptr;
    }
    // Room for the worst case, in which each one-byte character is replaced by a two-byte one.
    char *pstrNew = NewBytes(2 * StrSize(pstrOldString), MemGetDefaultPoolId());
    if (pstrNew != nullptr) {
        StrConvertChar(pstrNew, pstrOldString, static_cast<int>(lNewChar), static_cast<int>(lOldChar));
    }
    return pstrNew;
}

char *StrConvertToLower(char **ppstrNewString, const char *pstrOldString)
{
    return ConvertCase(ppstrNewString, pstrOldString, FoldLower);
}

char *StrConvertToUpper(char **ppstrNewString, const char *pstrOldString)
{
    return ConvertCase(ppstrNewString, pstrOldString, FoldUpper);
}

/* ---- Conversions ------------------------------------------------------ */

BooleanT StrToBoolean(const char *pstrSource, BooleanT *pbValue)
{
    if (pstrSource == nullptr || pbValue == nullptr) {
        return FALSE;
    }
    if (StrCompareNoCase(pstrSource, "TRUE") == 0) {
        *pbValue = TRUE;
        return TRUE;
    }
    if (StrCompareNoCase(pstrSource, "FALSE") == 0) {
        *pbValue = FALSE;
        return TRUE;
    }
    return FALSE;
}

/*
 * One decimal number with optional leading white space, an optional sign and
 * nothing behind it.  A number outside the type's range is refused rather
 * than clamped.
 */
BooleanT StrToInteger(const char *pstrSource, long *plValue)
{
    if (plValue == nullptr) {
        return FALSE;
    }
    if (pstrSource == nullptr) {
        *plValue = 0;
        return TRUE;
    }
    char *pstrEnd = nullptr;
    // strtol does not clear errno on success, so a leftover ERANGE would make a good number look
    // out of range.
    errno = 0;
    long lValue = strtol(pstrSource, &pstrEnd, 10);
    // An unmoved end pointer means there were no digits, which also refuses the empty string. A
    // null source, by contrast, counts as 0 above. On refusal *plValue keeps its old value.
    if (pstrEnd == pstrSource || *pstrEnd != '\0' || errno == ERANGE) {
        return FALSE;
    }
    *plValue = lValue;
    return TRUE;
}

BooleanT StrToInt64(const char *pstrSource, int64 *ptValue)
{
    if (ptValue == nullptr) {
        return FALSE;
    }
    if (pstrSource == nullptr) {
        *ptValue = 0;
        return TRUE;
    }
    char *pstrEnd = nullptr;
    errno = 0;
    long long llValue = strtoll(pstrSource, &pstrEnd, 10);
    if (pstrEnd == pstrSource || *pstrEnd != '\0' || errno == ERANGE) {
        return FALSE;
    }
    *ptValue = static_cast<int64>(llValue);
    return TRUE;
}

BooleanT StrFromBoolean(char **ppstrResult, BooleanT bValue)
{
    if (ppstrResult == nullptr) {
        return FALSE;
    }
    char *pstrNew = StrDuplicateIntoPool(bValue ? "TRUE" : "FALSE", MemGetDefaultPoolId());
    if (pstrNew == nullptr) {
        return FALSE;
    }
    *ppstrResult = pstrNew;
    return TRUE;
}

/* Rooms below hold any 64-bit value with sign or prefix and the terminator. */
BooleanT StrFromInteger(char **pstrResult, long lValue)
{
    return NewFormatted(pstrResult, 24, "%ld", lValue);
}

BooleanT StrFromInt64(char **ppstrResult, int64 tValue)
{
    return NewFormatted(ppstrResult, 24, "%lld", static_cast<long long>(tValue));
}

// Returns -1 for a character that is not a hexadecimal digit, since 0 is a valid digit value.
int StrHexDigitValue(char c)
{
    if (c >= '0' && c <= '9') {
        return c - '0';
    }
    if (c >= 'a' && c <= 'f') {
        return c - 'a' + 10;
    }
    if (c >= 'A' && c <= 'F') {
        return c - 'A' + 10;
    }
    return -1;
}

// A negative value is printed as its unsigned bit pattern, so -1 appears as a row of f digits
// behind the prefix.
BooleanT StrHexFromInteger(char **pstrResult, long lValue)
{
    return NewFormatted(pstrResult, 24, "0x%lx", static_cast<unsigned long>(lValue));
}

// Writes bare digits without a prefix: 255 gives "ff", where StrHexFromInteger gives "0xff".
BooleanT StrHexFromInt64(char **pstrResult, int64 tValue)
{
    return NewFormatted(pstrResult, 26, "%llx", static_cast<unsigned long long>(tValue));
}

// Prints the highest of the four low-order bytes first; bits above the lowest 32 are masked away.
BooleanT StrFromIpAddr(char **pstrResult, unsigned long lValue)
{
    return NewFormatted(pstrResult, 32, "%ld.%ld.%ld.%ld", static_cast<long>((lValue >> 24) & 0xFF),
                        static_cast<long>((lValue >> 16) & 0xFF), static_cast<long>((lValue >> 8) & 0xFF),
                        static_cast<long>(lValue & 0xFF));
}

// Takes a duration in milliseconds and drops the fraction of a second: 3723004 gives 1 hour, 62 %
// 60 = 2 minutes and 3723 % 60 = 3 seconds, so "01:02:03". Hours are not wrapped at 24. Returns
// null if no memory was available.
char *StrFromInt64Time(int64 tTime)
{
    char *pstrResult = nullptr;
    NewFormatted(&pstrResult, 64, "%2.2ld:%2.2ld:%2.2ld", static_cast<long>(tTime / 3600000),
                 static_cast<long>((tTime / 60000) % 60), static_cast<long>((tTime / 1000) % 60));
    return pstrResult;
}

// Splits each character code into two bytes, low byte first, with no mapping between character
// sets: 'A' becomes 0x41 0x00. It returns the bytes written and adds no terminator, so the target
// needs two bytes for each of lConvertChars characters.
long StrToUnicode(char *pstrDest, const char *pstrSrc, long lConvertChars)
{
    if (pstrDest == nullptr || pstrSrc == nullptr) {
        return 0;
    }
    long lWritten = 0;
    for (long i = 0; i < lConvertChars; ++i) {
        int c = StrGetChar(&pstrSrc);
        if (c == 0) {
            break;
        }
        pstrDest[lWritten++] = static_cast<char>(c & 0xFF);
        pstrDest[lWritten++] = static_cast<char>((c >> 8) & 0xFF);
    }
    return lWritten;
}

// Reverses StrToUnicode and returns the number of bytes written, or -1 on bad arguments or when
// allocation fails. lSrcLength is in bytes, and an odd last byte is ignored.
long StrFromUnicode(char **ppstrDest, char *pstrSrc, long lSrcLength)
{
    if (ppstrDest == nullptr || pstrSrc == nullptr || lSrcLength < 0) {
        return -1;
    }
    char *pstrNew = NewBytes(lSrcLength + 2, MemGetDefaultPoolId());
    if (pstrNew == nullptr) {
        return -1;
    }
    const auto *pIn = reinterpret_cast<const unsigned char *>(pstrSrc);
    long lWritten = 0;
    for (long i = 0; i + 1 < lSrcLength; i += 2) {
        unsigned char cLow = pIn[i];
        unsigned char cHigh = pIn[i + 1];
        // A zero high byte marks a one-byte character and is left out. Otherwise the high byte
        // goes first, the order StrGetChar expects, so each pair yields at most two bytes and fits
        // the buffer.
        if (cHigh != 0) {
            pstrNew[lWritten++] = static_cast<char>(cHigh);
        }
        pstrNew[lWritten++] = static_cast<char>(cLow);
    }
    pstrNew[lWritten] = '\0';
    *ppstrDest = pstrNew;
    return lWritten;
}

/* ---- Formatting into a caller buffer ---------------------------------- */

BooleanT StrFormat(char *pstrBuffer, long lSize, const char *pstrFormat, ...)
{
    va_list tArgs;
    va_start(tArgs, pstrFormat);
    BooleanT bResult = FormatInto("StrFormat", pstrBuffer, lSize, pstrFormat, tArgs);
    va_end(tArgs);
    return bResult;
}

BooleanT StrFormatVa(char *pstrBuffer, long lSize, const char *pstrFormat, va_list tArgs)
{
    return FormatInto("StrFormatVa", pstrBuffer, lSize, pstrFormat, tArgs);
}

/* ---- Module hooks ----------------------------------------------------- */

BooleanT StrBaseInitialize()
{
    /* The lead-byte table follows the codeset of the process's locale. */
    setlocale(LC_CTYPE, "");
    // Must come after setlocale, because nl_langinfo reports the codeset of the locale currently
    // in force.
    StrSelectLeadByteTable(nl_langinfo(CODESET));
    TraceMessageInline(1, 0, eTraceLevelLibVerbose, "TRUE == StrBaseInitialize()");
    return TRUE;
}

// Nothing to set up per thread: the lead-byte table is shared by the whole process.
BooleanT StrBaseInitializeThread(QuillboxContextT *)
{
    return TRUE;
}

void StrBaseReleaseThread(QuillboxContextT *) {}
