/*
 * strdynam.cpp - dynamic strings (OBJ_DSTRING).
 *
 * Owns the growth rule of the text buffer and the last-character heuristic
 * (the lead-byte table of the string module decides whether the last two
 * bytes form one character).  An argument that is not a dynamic string is
 * left alone rather than written through.
 */
#include "strdynam.h"

#include <algorithm>
#include <cinttypes>
#include <cstdio>
#include <cstring>

#include "strbase.h"
#include "trace.h"

// Keeps text in a pool buffer with spare room and tracks two sizes for it: tBuffer.lSize is the
// capacity, lStrSize the bytes in use including the terminator. An empty string therefore has
// lStrSize 1, and the next character goes to index lStrSize - 1. The public functions check the
// object's magic first, then write in place or move to a buffer of twice the needed size. A
// pointer to the text stays good only until a call that replaces the buffer. The integer functions
// format locally and hand over to DStringAppendSized.
KT_TRACE_MODULE("STRDYNAM")

namespace {

ObjTemplateT gtDStringTemplate = nullptr;

bool IsDString(ObjDStringO oDString)
{
    // The header is read before the type is known, so a non-null argument must at least point to
    // an object with a header.
    return oDString != nullptr && OBJ_HEADER(oDString)->lMagic == OBJ_DSTRING_MAGIC;
}

char *Text(ObjDStringO oDString)
{
    return static_cast<char *>(oDString->tBuffer.pData);
}

char *NewBuffer(long lBytes)
{
    return static_cast<char *>(MemAllocateFromPool(lBytes, MemGetDefaultPoolId()));
}

/* Puts a new buffer of lBytes in place, keeping the first lKeep bytes. */
bool Regrow(ObjDStringO oDString, long lBytes, long lKeep)
{
    char *pcNew = NewBuffer(lBytes);
    if (pcNew == nullptr) {
        return false;
    }
    if (lKeep > 0) {
        memcpy(pcNew, Text(oDString), static_cast<size_t>(lKeep));
    }
    MemFreeInternal(&oDString->tBuffer.pData);
    oDString->tBuffer.pData = pcNew;
    oDString->tBuffer.lSize = lBytes;
    return true;
}

ObjDStringO NewDString(const char *pstrString, long lMinBytes)
{
    // The template is made on the first call and shared by later ones.
    if (gtDStringTemplate == nullptr) {
        ObjTemplateCreateInternal(&gtDStringTemplate, sizeof(ObjDStringS), OBJ_DSTRING_MAGIC, OBJ_DSTRING_DESCRIPTOR,
                                  nullptr);
    }
    auto oNew = static_cast<ObjDStringO>(ObjTemplateNewInstanceFromPool(gtDStringTemplate, MemGetDefaultPoolId()));
    if (oNew == nullptr) {
        return nullptr;
    }
    if (pstrString == nullptr) {
        pstrString = "";
    }
    long lSize = static_cast<long>(strlen(pstrString)) + 1;
    // Doubling leaves room for later appends, and lMinBytes can only raise the result: "abc" has
    // lSize 4 and gets 8 bytes, or 100 when lMinBytes is 100.
    long lCapacity = std::max(2 * lSize, lMinBytes);
    oNew->tBuffer.pData = NewBuffer(lCapacity);
    if (oNew->tBuffer.pData == nullptr) {
        // Without a buffer the half-built object is given back, so callers get a complete string
        // or null.
        ObjRelease(oNew);
        return nullptr;
    }
    oNew->tBuffer.lSize = lCapacity;
    memcpy(Text(oNew), pstrString, static_cast<size_t>(lSize));
    oNew->lStrSize = static_cast<int32_t>(lSize);
    return oNew;
}

/* Whether the last two bytes of the text form one character. */
bool LastIsDouble(ObjDStringO oDString)
{
    // Decides by the second last text byte alone, without a walk from the start. The terminator is
    // at lStrSize - 1, so that byte is at lStrSize - 3, and it exists only when lStrSize is above
    // 2.
    return oDString->lStrSize > 2 &&
           StrIsDBCSLeadByte(static_cast<unsigned char>(Text(oDString)[oDString->lStrSize - 3]));
}

} // namespace

ObjDStringO ObjDStringNew(const char *pstrString)
{
    TraceMessageInline(1, 0, eTraceLevelLibVerbose, "Creating new dstring '%s'",
                       pstrString != nullptr ? pstrString : "");
    return NewDString(pstrString, 0);
}

ObjDStringO ObjDStringNewSized(const char *pstrString, long lMinBytes)
{
    return NewDString(pstrString, lMinBytes);
}

// Appends exactly lAppendStrBytes bytes without looking for a terminator in them. When memory runs
// out the old text is returned unchanged, so only DStringBytesUsed shows whether the append took
// place.
const char *DStringAppendSized(ObjDStringO oDString, const char *pstrToAppend, long lAppendStrBytes)
{
    if (!IsDString(oDString)) {
        return nullptr;
    }
    if (lAppendStrBytes <= 0 || pstrToAppend == nullptr) {
        return Text(oDString);
    }
    long lUsed = oDString->lStrSize;
    // lUsed already counts one terminator, so the sum needs no extra byte: "abc" plus 2 bytes is 4
    // + 2 = 6.
    long lNeed = lUsed + lAppendStrBytes;
    if (oDString->tBuffer.lSize < lNeed) {
        /* The appended bytes may lie in the old buffer: copy them before it goes. */
        char *pcNew = NewBuffer(2 * lNeed);
        if (pcNew == nullptr) {
            return Text(oDString);
        }
        memcpy(pcNew, Text(oDString), static_cast<size_t>(lUsed - 1));
        memcpy(pcNew + lUsed - 1, pstrToAppend, static_cast<size_t>(lAppendStrBytes));
        MemFreeInternal(&oDString->tBuffer.pData);
        oDString->tBuffer.pData = pcNew;
        oDString->tBuffer.lSize = 2 * lNeed;
    } else {
        // memmove because the source may be part of this same string. The copy starts on the old
        // terminator, and a new one is written after it.
        memmove(Text(oDString) + lUsed - 1, pstrToAppend, static_cast<size_t>(lAppendStrBytes));
    }
    Text(oDString)[lNeed - 1] = '\0';
    oDString->lStrSize = static_cast<int32_t>(lNeed);
    return Text(oDString);
}

void DStringSetSized(ObjDStringO oDString, const char *pstrString, long lSetStrBytes)
{
    if (!IsDString(oDString)) {
        return;
    }
    if (pstrString == nullptr || lSetStrBytes <= 0) {
        Text(oDString)[0] = '\0';
        oDString->lStrSize = 1;
        return;
    }
    // Equality also means too small, since the terminator needs a byte of its own: a capacity of 8
    // takes 7 bytes in place, while 8 bytes get a new buffer of 18.
    if (lSetStrBytes >= oDString->tBuffer.lSize) {
        char *pcNew = NewBuffer(2 * lSetStrBytes + 2);
        if (pcNew == nullptr) {
            return;
        }
        memcpy(pcNew, pstrString, static_cast<size_t>(lSetStrBytes));
        MemFreeInternal(&oDString->tBuffer.pData);
        oDString->tBuffer.pData = pcNew;
        oDString->tBuffer.lSize = 2 * lSetStrBytes + 2;
    } else {
        // The new text may be a piece of the current one, so the regions can overlap.
        memmove(Text(oDString), pstrString, static_cast<size_t>(lSetStrBytes));
    }
    Text(oDString)[lSetStrBytes] = '\0';
    oDString->lStrSize = static_cast<int32_t>(lSetStrBytes + 1);
}

void DStringAppendCharNTimes(ObjDStringO oDString, int iChar, long lNumTimes)
{
    if (!IsDString(oDString) || lNumTimes <= 0) {
        return;
    }
    // A value above 255 is a two-byte character, stored high byte first: 0x8140 three times adds 6
    // bytes.
    long lCharBytes = iChar > 255 ? 2 : 1;
    long lAdd = lCharBytes * lNumTimes;
    long lUsed = oDString->lStrSize;
    // lUsed as the kept length carries the old terminator along, and the first new character then
    // overwrites it.
    if (oDString->tBuffer.lSize - lUsed < lAdd && !Regrow(oDString, 2 * (lUsed + lAdd), lUsed)) {
        return;
    }
    char *pc = Text(oDString) + lUsed - 1;
    for (long i = 0; i < lNumTimes; ++i) {
        if (lCharBytes == 2) {
            *pc++ = static_cast<char>((iChar >> 8) & 0xFF);
        }
        *pc++ = static_cast<char>(iChar & 0xFF);
    }
    *pc = '\0';
    oDString->lStrSize = static_cast<int32_t>(lUsed + lAdd);
}

void DStringAppendInteger(ObjDStringO oDString, long lValue)
{
    char strNumber[32];
    int iLen = snprintf(strNumber, sizeof(strNumber), "%ld", lValue);
    DStringAppendSized(oDString, strNumber, iLen);
}

void DStringAppendInt64(ObjDStringO oDString, int64 llValue)
{
    char strNumber[32];
    int iLen = snprintf(strNumber, sizeof(strNumber), "%lld", static_cast<long long>(llValue));
    DStringAppendSized(oDString, strNumber, iLen);
}

long DStringBytesUsed(ObjDStringO oDString)
{
    return IsDString(oDString) ? oDString->lStrSize : 0;
}

int DStringLastChar(ObjDStringO oDString)
{
    if (!IsDString(oDString) || oDString->lStrSize < 2) {
        return 0;
    }
    const auto *pucText = reinterpret_cast<const unsigned char *>(Text(oDString));
    long lUsed = oDString->lStrSize;
    if (LastIsDouble(oDString)) {
        return (pucText[lUsed - 3] << 8) | pucText[lUsed - 2];
    }
    return pucText[lUsed - 2];
}

BooleanT DStringDeleteLastChar(ObjDStringO oDString)
{
    if (!IsDString(oDString) || oDString->lStrSize < 2) {
        return FALSE;
    }
    // The lead byte must go together with its trail byte. One single-byte and one double-byte
    // character give lStrSize 4; removing the double leaves 2, with the terminator at index 1.
    long lNewSize = oDString->lStrSize - (LastIsDouble(oDString) ? 2 : 1);
    Text(oDString)[lNewSize - 1] = '\0';
    oDString->lStrSize = static_cast<int32_t>(lNewSize);
    return FALSE;
}
