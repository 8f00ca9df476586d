/*
 * unique.cpp - unique identifiers and session ids.
 *
 * Owns the host's address text (fixed at start-up), the per-process
 * sequence counter and the seeding of the C library generator before the
 * first unique draws its random number.  The text form is written into the
 * process context's unique buffer.  All 32 bytes are read and written one
 * byte at a time in little-endian order, so the layout does not depend on
 * the host.
 */
#include "unique.h"

#include <arpa/inet.h>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <memory>
#include <mutex>
#include <netdb.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include "coding.h"
#include "context.h"
#include "modhooks.h"
#include "strbase.h"
#include "trace.h"

// Builds, edits, compares and prints 32-byte identifiers: a 20-byte base (address key, time,
// random number, process id, sequence) followed by job, instance, phase and sub-phase.
// UniqueInitialize has to store the host address first, because FillBase folds that text into each
// new base; until then the address word is zero. UniqueCreateSessionId adds the session fields to
// a fresh base, and the setters change them later. The equality and compare functions work on
// prefixes of the same bytes, so the field order decides what each can tell apart. An all-zero
// value counts as invalid, as NULL does, and the setters refuse both.
KT_TRACE_MODULE("UNIQUE  ")

namespace {

/* Offsets of the fields in the 32 bytes. */
constexpr int kAddressAt = 0;
constexpr int kTimeAt = 4;
constexpr int kRandomAt = 8;
constexpr int kProcessAt = 12;
constexpr int kSequenceAt = 16;
constexpr int kJobAt = 20;
constexpr int kInstanceAt = 24;
// Phase and sub-phase take 16 bits each, the other fields 32, so the last field ends exactly at
// byte 32.
constexpr int kPhaseAt = 28;
constexpr int kSubPhaseAt = 30;
static_assert(sizeof(UniqueT) == UNIQUE_SIZE, "a unique is 32 bytes");
static_assert(kJobAt == UNIQUE_BASE_SIZE, "the job part follows the base");

/* Bytes of the address text that make the address key. */
constexpr size_t kAddressKeyBytes = 16;

/* The host's address text, with its NUL. */
char gstrHostAddress[64];
// Shared by all threads; after 4294967295 it wraps to 0.
std::atomic<uint32_t> gtSequence{0};
std::once_flag gtSeedOnce;

/* Positions of the spaces in the 68-character text form. */
constexpr size_t kJobTextAt = 41;
// Eight job digits from 41 end at 48, the space is at 49, so the instance starts at 50. These
// positions must match the format string in UniqueToString.
constexpr size_t kInstanceTextAt = 50;
constexpr size_t kPhaseTextAt = 59;
constexpr size_t kSubPhaseTextAt = 64;
constexpr size_t kSpaceAt[] = {40, 49, 58, 63};

/* Words of the unique id's layout at a byte offset (little-endian). */
void Put32(UniqueT *pt, int iAt, uint32_t lValue)
{
    kt::PutLe32(pt->tUnique + iAt, lValue);
}

void Put16(UniqueT *pt, int iAt, uint32_t lValue)
{
    // Keeps the low 16 bits: 65537 is stored as 1, and -1 as 0xFFFF, which GetSigned16 reads back
    // as -1.
    kt::PutLe16(pt->tUnique + iAt, static_cast<uint16_t>(lValue));
}

uint32_t Get32(const UniqueT *pt, int iAt)
{
    return kt::GetLe32(pt->tUnique + iAt);
}

long GetSigned32(const UniqueT *pt, int iAt)
{
    // The cast through int32_t restores the sign where long is wider than 32 bits: 0xFFFFFFFF
    // becomes -1, not 4294967295.
    return static_cast<int32_t>(Get32(pt, iAt));
}

uint16_t Get16(const UniqueT *pt, int iAt)
{
    return kt::GetLe16(pt->tUnique + iAt);
}

long GetSigned16(const UniqueT *pt, int iAt)
{
    return static_cast<int16_t>(Get16(pt, iAt));
}

bool IsInvalid(const UniqueT *pt)
{
    for (ByteT b : pt->tUnique) {
        if (b != 0) {
            return false;
        }
    }
    return true;
}

/* The first 16 bytes of the address text, zero-filled, as four words xor-ed. */
uint32_t AddressKey()
{
    ByteT abKey[kAddressKeyBytes] = {};
    size_t lLength = strnlen(gstrHostAddress, sizeof gstrHostAddress);
    memcpy(abKey, gstrHostAddress, lLength < kAddressKeyBytes ? lLength : kAddressKeyBytes);
    return kt::GetLe32(abKey) ^ kt::GetLe32(abKey + 4) ^ kt::GetLe32(abKey + 8) ^ kt::GetLe32(abKey + 12);
}

// eNoHost means the name could not be read or resolved; eNoText means the first entry gave no
// printable IPv4 or IPv6 address. UniqueInitialize picks its message by this.
enum class HostAddressE { eFound, eNoHost, eNoText };

/*
 * The text form of the local host's first address: the host name resolved
 * for any address family, the first entry taken as it comes.
 */
HostAddressE FirstHostAddress(char *pstrText, size_t lSize)
{
    char acHost[256];
    if (gethostname(acHost, sizeof acHost) != 0) {
        return HostAddressE::eNoHost;
    }
    // gethostname need not terminate a name it had to cut short, so the last byte is set here
    // before getaddrinfo reads the string.
    acHost[sizeof acHost - 1] = '\0';

    addrinfo tHints{};
    tHints.ai_family = AF_UNSPEC;
    tHints.ai_socktype = SOCK_STREAM;
    addrinfo *ptFirst = nullptr;
    if (getaddrinfo(acHost, nullptr, &tHints, &ptFirst) != 0) {
        return HostAddressE::eNoHost;
    }
    // Takes ownership only after getaddrinfo succeeded, so that each return below releases the
    // list.
    std::unique_ptr<addrinfo, decltype(&freeaddrinfo)> tList(ptFirst, freeaddrinfo);

    if (ptFirst == nullptr || ptFirst->ai_addr == nullptr) {
        return HostAddressE::eNoText;
    }
    // inet_ntop wants the bare address inside the socket address, and that sits at a different
    // place for each family.
    const void *pAddress = nullptr;
    if (ptFirst->ai_family == AF_INET) {
        pAddress = &reinterpret_cast<const sockaddr_in *>(ptFirst->ai_addr)->sin_addr;
    } else if (ptFirst->ai_family == AF_INET6) {
        pAddress = &reinterpret_cast<const sockaddr_in6 *>(ptFirst->ai_addr)->sin6_addr;
    } else {
        return HostAddressE::eNoText;
    }
    if (inet_ntop(ptFirst->ai_family, pAddress, pstrText, static_cast<socklen_t>(lSize)) == nullptr) {
        return HostAddressE::eNoText;
    }
    return HostAddressE::eFound;
}

/* NULL sorts before any unique: sets *piResult when either side is NULL. */
bool NullOrder(const void *p1, const void *p2, int *piResult)
{
    if (p1 != nullptr && p2 != nullptr) {
        return false;
    }
    *piResult = p1 == p2 ? 0 : (p1 == nullptr ? -1 : 1);
    return true;
}

int CompareBytes(const UniqueT *pt1, const UniqueT *pt2, size_t lCount)
{
    int iResult = memcmp(pt1->tUnique, pt2->tUnique, lCount);
    // Reduces memcmp's result to -1, 0 or 1. The order is that of the stored bytes, not of the
    // numbers: 256 is stored as 00 01 00 00 and sorts before 1, stored as 01 00 00 00.
    return iResult < 0 ? -1 : (iResult > 0 ? 1 : 0);
}

int CompareSigned(long l1, long l2)
{
    // Compares instead of subtracting, since a difference of two longs could overflow or be cut
    // when returned as int.
    return l1 < l2 ? -1 : (l1 > l2 ? 1 : 0);
}

/* The base, then (for lFields 1 or 2) the job id and the instance as signed numbers. */
int CompareBaseAndFields(const UniqueT *pt1, const UniqueT *pt2, int iFields)
{
    int iResult = 0;
    if (NullOrder(pt1, pt2, &iResult)) {
        return iResult;
    }
    iResult = CompareBytes(pt1, pt2, UNIQUE_BASE_SIZE);
    const int aiAt[] = {kJobAt, kInstanceAt};
    // Stops at the first difference, so the instance counts only when base and job agree. With
    // iFields 0 the base alone decides. Signed reading puts job -1 before job 1, which a byte
    // comparison would not.
    for (int i = 0; iResult == 0 && i < iFields; ++i) {
        iResult = CompareSigned(GetSigned32(pt1, aiAt[i]), GetSigned32(pt2, aiAt[i]));
    }
    return iResult;
}

/* TRUE when both are given and their first lCount bytes agree. */
BooleanT SameLeadingBytes(const UniqueT *pt1, const UniqueT *pt2, size_t lCount)
{
    // Two NULLs are not equal here, although NullOrder gives 0 for them in the compare functions.
    return pt1 != nullptr && pt2 != nullptr && memcmp(pt1->tUnique, pt2->tUnique, lCount) == 0 ? TRUE : FALSE;
}

uint32_t HexNumber(const char *pstrDigits, size_t lCount)
{
    uint32_t lValue = 0;
    for (size_t i = 0; i < lCount; ++i) {
        // Each digit shifts the earlier ones up by four bits: "1f" gives 1, then 16 + 15 = 31. The
        // digits must have passed IsTextForm, as a negative digit value would set the high bits;
        // more than eight digits would push the first ones out.
        lValue = lValue << 4 | static_cast<uint32_t>(StrHexDigitValue(pstrDigits[i]));
    }
    return lValue;
}

/* Exactly 40 hex digits, or 68 characters with the four spaces in place. */
bool IsTextForm(const char *pstrText, size_t lLength)
{
    if (lLength != UNIQUE_TEXT_SIZE && lLength != UNIQUE_SESSION_TEXT_SIZE) {
        return false;
    }
    for (size_t i = 0; i < lLength; ++i) {
        bool bSpace = false;
        // In the 40-character form the index ends at 39, so none of the space positions is reached
        // and each character has to be a hex digit.
        for (size_t lAt : kSpaceAt) {
            bSpace = bSpace || i == lAt;
        }
        if (bSpace ? pstrText[i] != ' ' : StrHexDigitValue(pstrText[i]) < 0) {
            return false;
        }
    }
    return true;
}

/* The base of a new unique; bytes 20-31 are zero. */
void FillBase(UniqueT *pt)
{
    // Runs once per process even when several threads create their first unique together. Seeding
    // on each call would restart the generator, and calls within the same second would draw the
    // same number.
    std::call_once(gtSeedOnce, [] { srand(static_cast<unsigned>(time(nullptr))); });
    memset(pt->tUnique, 0, sizeof pt->tUnique);
    Put32(pt, kAddressAt, AddressKey());
    Put32(pt, kTimeAt, static_cast<uint32_t>(time(nullptr)));
    Put32(pt, kRandomAt, static_cast<uint32_t>(rand()));
    Put32(pt, kProcessAt, static_cast<uint32_t>(getpid()));
    // fetch_add returns the value before the increment, so the first unique gets 0 and concurrent
    // callers get different numbers. This is what separates uniques made by one process in the
    // same second, whatever rand() returns.
    Put32(pt, kSequenceAt, gtSequence.fetch_add(1));
}

} // namespace

/* ================================================================ creation */

BooleanT UniqueCreate(UniqueT *ptNew)
{
    if (ptNew == nullptr) {
        return FALSE;
    }
    FillBase(ptNew);
    // Prints the words as numbers, while UniqueToString prints the bytes in stored order. A
    // process id of 0x1234 shows as 00001234 here and as 34120000 there, so the two texts do not
    // match when searching a trace.
    TraceMessageInline(1, 0, eTraceLevelLibVerbose, "Created Unique %08x%08x%08x%08x%08x", Get32(ptNew, kAddressAt),
                       Get32(ptNew, kTimeAt), Get32(ptNew, kRandomAt), Get32(ptNew, kProcessAt),
                       Get32(ptNew, kSequenceAt));
    return TRUE;
}

BooleanT UniqueCreateSessionId(UniqueT *ptNewUnique, long lJobId, long lInstance, long lPhase)
{
    // UniqueCreate also does the NULL check. It zeroes the session bytes, so it must come before
    // the fields are written, and the sub-phase stays 0.
    if (!UniqueCreate(ptNewUnique)) {
        return FALSE;
    }
    Put32(ptNewUnique, kJobAt, static_cast<uint32_t>(lJobId));
    Put32(ptNewUnique, kInstanceAt, static_cast<uint32_t>(lInstance));
    Put16(ptNewUnique, kPhaseAt, static_cast<uint32_t>(lPhase));
    return TRUE;
}

void UniqueInvalidate(UniqueT *ptValue)
{
    if (ptValue != nullptr) {
        memset(ptValue->tUnique, 0, sizeof ptValue->tUnique);
    }
}

BooleanT UniqueIsInvalid(const UniqueT *ptValue)
{
    // The NULL test comes first because IsInvalid dereferences its argument. The setters depend on
    // this for their own NULL check.
    return ptValue == nullptr || IsInvalid(ptValue) ? TRUE : FALSE;
}

/* ================================================================= setters */

BooleanT UniqueSetJobId(UniqueT *ptUnique, long lJobId)
{
    // Refusing an all-zero value keeps a job id from turning an invalid unique into one that looks
    // valid but has no base.
    if (UniqueIsInvalid(ptUnique)) {
        return FALSE;
    }
    Put32(ptUnique, kJobAt, static_cast<uint32_t>(lJobId));
    return TRUE;
}

BooleanT UniqueSetSessionInstance(UniqueT *ptUnique, long lInstance)
{
    if (UniqueIsInvalid(ptUnique)) {
        return FALSE;
    }
    Put32(ptUnique, kInstanceAt, static_cast<uint32_t>(lInstance));
    return TRUE;
}

BooleanT UniqueSetSessionPhase(UniqueT *ptUnique, long lPhase)
{
    if (UniqueIsInvalid(ptUnique)) {
        return FALSE;
    }
    Put16(ptUnique, kPhaseAt, static_cast<uint32_t>(lPhase));
    // A new phase starts its sub-phases again at 0; setting the same phase once more resets the
    // count too.
    Put16(ptUnique, kSubPhaseAt, 0);
    return TRUE;
}

BooleanT UniqueIncrementSessionSubPhase(UniqueT *ptUnique)
{
    if (UniqueIsInvalid(ptUnique)) {
        return FALSE;
    }
    // Put16 cuts the sum to 16 bits, so 65535 goes to 0 without touching the phase. Read back as
    // signed, the value after 32767 is -32768.
    Put16(ptUnique, kSubPhaseAt, Get16(ptUnique, kSubPhaseAt) + 1U);
    return TRUE;
}

/* ================================================================= getters */

long UniqueGetSessionJobId(const UniqueT *ptSessionId)
{
    // A result of 0 can mean NULL or a stored zero; UniqueGetJobId reports the difference from a
    // usable job id in its return value.
    return ptSessionId != nullptr ? GetSigned32(ptSessionId, kJobAt) : 0;
}

long UniqueGetSessionInstance(const UniqueT *ptSessionId)
{
    return ptSessionId != nullptr ? GetSigned32(ptSessionId, kInstanceAt) : 0;
}

long UniqueGetSessionPhase(const UniqueT *ptSessionId)
{
    return ptSessionId != nullptr ? GetSigned16(ptSessionId, kPhaseAt) : 0;
}

BooleanT UniqueGetSessionSubPhase(long *plSubPhase, const UniqueT *ptUnique)
{
    // On failure *plSubPhase keeps its old value.
    if (plSubPhase == nullptr || UniqueIsInvalid(ptUnique)) {
        return FALSE;
    }
    *plSubPhase = GetSigned16(ptUnique, kSubPhaseAt);
    return TRUE;
}

BooleanT UniqueGetJobId(const UniqueT *ptUnique, long *plJobId)
{
    if (ptUnique == nullptr || plJobId == nullptr) {
        return FALSE;
    }
    *plJobId = GetSigned32(ptUnique, kJobAt);
    // The job id has already been written at this point, so FALSE with *plJobId set to 0 means
    // that the unique carries no job.
    return *plJobId != 0 ? TRUE : FALSE;
}

BooleanT UniqueDecode(const UniqueT *ptValue, UniqueDecodeT *ptDecode)
{
    if (ptValue == nullptr || ptDecode == nullptr) {
        return FALSE;
    }
    // An all-zero unique returns TRUE with *ptDecode untouched, so a caller that may pass one has
    // to set the fields beforehand.
    if (IsInvalid(ptValue)) {
        return TRUE;
    }
    // The 32-bit words come out signed, so an address key or random number with the top bit set is
    // negative.
    ptDecode->lIpAddress = GetSigned32(ptValue, kAddressAt);
    ptDecode->lTime = GetSigned32(ptValue, kTimeAt);
    ptDecode->lRandom = GetSigned32(ptValue, kRandomAt);
    ptDecode->lId = GetSigned32(ptValue, kProcessAt);
    ptDecode->lSequence = GetSigned32(ptValue, kSequenceAt);
    ptDecode->lJobId = GetSigned32(ptValue, kJobAt);
    ptDecode->lInstance = GetSigned32(ptValue, kInstanceAt);
    ptDecode->lPhase = GetSigned16(ptValue, kPhaseAt);
    ptDecode->lSubPhase = GetSigned16(ptValue, kSubPhaseAt);
    return TRUE;
}

/* ============================================================= comparisons */

BooleanT UniqueEqual(const UniqueT *ptValue1, const UniqueT *ptValue2)
{
    return SameLeadingBytes(ptValue1, ptValue2, UNIQUE_SIZE);
}

int UniqueCompare(const UniqueT *ptValue1, const UniqueT *ptValue2)
{
    int iResult = 0;
    return NullOrder(ptValue1, ptValue2, &iResult) ? iResult : CompareBytes(ptValue1, ptValue2, UNIQUE_SIZE);
}

BooleanT UniqueBaseEqual(const UniqueT *ptValue1, const UniqueT *ptValue2)
{
    return SameLeadingBytes(ptValue1, ptValue2, UNIQUE_BASE_SIZE);
}

int UniqueBaseCompare(const UniqueT *ptValue1, const UniqueT *ptValue2)
{
    return CompareBaseAndFields(ptValue1, ptValue2, 0);
}

BooleanT UniqueJobEqual(const UniqueT *ptValue1, const UniqueT *ptValue2)
{
    // The offset of the instance serves as a byte count: the first 24 bytes are the base and the
    // job id.
    return SameLeadingBytes(ptValue1, ptValue2, kInstanceAt);
}

int UniqueJobCompare(const UniqueT *ptValue1, const UniqueT *ptValue2)
{
    return CompareBaseAndFields(ptValue1, ptValue2, 1);
}

BooleanT UniqueInstanceEqual(const UniqueT *ptValue1, const UniqueT *ptValue2)
{
    // The first 28 bytes run up to the phase, so phase and sub-phase may differ.
    return SameLeadingBytes(ptValue1, ptValue2, kPhaseAt);
}

int UniqueInstanceCompare(const UniqueT *ptValue1, const UniqueT *ptValue2)
{
    return CompareBaseAndFields(ptValue1, ptValue2, 2);
}

BooleanT UniqueSameSessionInstance(const UniqueT *ptSession1, const UniqueT *ptSession2)
{
    return SameLeadingBytes(ptSession1, ptSession2, kPhaseAt);
}

BooleanT UniqueSameSessionPhase(const UniqueT *ptSession1, const UniqueT *ptSession2)
{
    // Compares 30 bytes, leaving out just the sub-phase.
    return SameLeadingBytes(ptSession1, ptSession2, kSubPhaseAt);
}

/* =============================================================== text form */

const char *UniqueToString(const UniqueT *ptValue)
{
    // The result points into the context's buffer, so the next call with the same context
    // overwrites it. Copy the text before converting a second unique, for example for two
    // arguments of one print call.
    char *pstrText = gtQbContext.sUnique.strString;
    const size_t lSize = sizeof gtQbContext.sUnique.strString;
    if (ptValue == nullptr) {
        snprintf(pstrText, lSize, "(null)");
    } else if (IsInvalid(ptValue)) {
        snprintf(pstrText, lSize, "(invalid)");
    } else {
        for (int i = 0; i < UNIQUE_BASE_SIZE; ++i) {
            // Each call ends its two digits with a NUL that the next one overwrites; the last NUL
            // lands at position 40 and closes the short form.
            snprintf(pstrText + 2 * i, lSize - 2 * i, "%02x", ptValue->tUnique[i]);
        }
        // Without a job id the text stops at 40 characters, and an instance or phase set on such a
        // unique does not appear in it.
        if (Get32(ptValue, kJobAt) != 0) {
            /* Phase and sub-phase print their 16 bits so the text reads back. */
            snprintf(pstrText + UNIQUE_TEXT_SIZE, lSize - UNIQUE_TEXT_SIZE, " %08lx %08lx %04lx %04lx",
                     static_cast<unsigned long>(Get32(ptValue, kJobAt)),
                     static_cast<unsigned long>(Get32(ptValue, kInstanceAt)),
                     static_cast<unsigned long>(Get16(ptValue, kPhaseAt)),
                     static_cast<unsigned long>(Get16(ptValue, kSubPhaseAt)));
        }
    }
    return pstrText;
}

BooleanT UniqueFromString(UniqueT *ptOut, const char *pstrString)
{
    if (ptOut == nullptr || pstrString == nullptr) {
        return FALSE;
    }
    // Looking one character past the longest form makes an overlong string count as 69, which
    // IsTextForm rejects, without reading the rest.
    size_t lLength = strnlen(pstrString, UNIQUE_SESSION_TEXT_SIZE + 1);
    if (!IsTextForm(pstrString, lLength)) {
        return FALSE;
    }
    // Starts from zero so that the 40-character form leaves job, instance, phase and sub-phase at
    // 0.
    UniqueT tValue{};
    for (int i = 0; i < UNIQUE_BASE_SIZE; ++i) {
        tValue.tUnique[i] = static_cast<ByteT>(HexNumber(pstrString + 2 * i, 2));
    }
    if (lLength == UNIQUE_SESSION_TEXT_SIZE) {
        // The session fields are printed as numbers, not byte by byte like the base, so they are
        // parsed whole and Put32 restores the byte order: "00000102" is stored as 02 01 00 00.
        Put32(&tValue, kJobAt, HexNumber(pstrString + kJobTextAt, 8));
        Put32(&tValue, kInstanceAt, HexNumber(pstrString + kInstanceTextAt, 8));
        Put16(&tValue, kPhaseAt, HexNumber(pstrString + kPhaseTextAt, 4));
        Put16(&tValue, kSubPhaseAt, HexNumber(pstrString + kSubPhaseTextAt, 4));
    }
    *ptOut = tValue;
    return TRUE;
}

/* ============================================================ module hooks */

BooleanT UniqueInitialize()
{
    // The lookup fills a local buffer, so a failure leaves the stored address as it was.
    char acAddress[sizeof gstrHostAddress] = {};
    switch (FirstHostAddress(acAddress, sizeof acAddress)) {
    case HostAddressE::eNoHost:
        fprintf(stderr, "Unique seeding failed - can't get hostname\n");
        return FALSE;
    case HostAddressE::eNoText:
        fprintf(stderr, "Unique seeding failed, invalid IP address\n");
        return FALSE;
    case HostAddressE::eFound:
        break;
    }
    // Copies without a lock while AddressKey reads the same buffer, so this must finish before
    // other threads create uniques.
    memcpy(gstrHostAddress, acAddress, sizeof gstrHostAddress);
    return TRUE;
}

BooleanT UniqueInitializeThread(QuillboxContextT *)
{
    // Nothing needs setting up per thread: the sequence and the seeding are shared by the process.
    return TRUE;
}

void UniqueReleaseThread(QuillboxContextT *) {}
