/*
 * log.cpp - the event log: building log records from a format and its
 * arguments, delivering them (local file, own queue, delivery routine or the
 * log daemon's address), reading records back with texts from the log
 * catalog of a language, log queries, and the warning level names.
 *
 * Owns the sLog sub-record of the process context: the destination, the log
 * class (kept by pointer), the catalog directory (a copy owned here) and the
 * cache of catalog texts (a MAP of LocaleEntryT sorted by id).
 *
 * Every reader goes through ParseRecord, which walks the items of a record
 * inside the bytes its size field counts (or fewer, when the caller knows
 * fewer are there) and refuses a record whose items do not fit; nothing is
 * read from a record before it has been parsed.
 *
 * The local file is changed only under an exclusive lock on it: the record
 * goes to the end of the data that the header accounts for, then the header
 * is rewritten.  Bytes behind that end (an append that died half-way) are
 * overwritten by the next append, so the file stays a chain of whole
 * records.
 */
#include "log.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <string>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

#include "cfg.h"
#include "coding.h"
#include "context.h"
#include "file.h"
#include "holders.h"
#include "ktlocale.h"
#include "map.h"
#include "mem.h"
#include "msgapi.h"
#include "objcopy.h"
#include "objserial.h"
#include "objwrap.h"
#include "path.h"
#include "strbase.h"
#include "sysbase.h"
#include "sysinternal.h"
#include "trace.h"
#include "unique.h"

// Turns a format and its arguments into a record of counted items, hands the record to one
// destination, and expands records back into text, fields and objects. The writers meet in
// LogMessageVaBuildObject, where BuildImage lays out the bytes and WrapImage puts them into a
// message object that Deliver routes by the flags, callback and address in the context. Both sides
// share one convention: TakeArguments stores one item per conversion and LogGetLogString consumes
// one per conversion, so a change to either needs the same change in the other. The destination
// setters adjust several flags together because Deliver tests them in a fixed order.
KT_TRACE_MODULE("LOG     ")

using ktsys::CopyToPool;
using ktsys::Printable;
using ktsys::RetryEintr;

/*
 * Client, class and format are each at most 255 bytes with their count,
 * and a format of 254 characters holds at most 127 conversions of at most
 * 255 bytes each: without its context object a record always fits the
 * 16-bit size field.
 */
static_assert(LOG_RECORD_FIXED_SIZE + LOG_SESSION_ITEM_SIZE + 3 * (LOG_ITEM_MAX_TEXT + 1) +
                      (LOG_ITEM_MAX_TEXT / 2) * (LOG_ITEM_MAX_TEXT + 1) + 1 <=
                  LOG_MAX_RECORD_SIZE,
              "a record without its context object fits 16 bits");

namespace {

// Shared by the whole process, unlike the settings in the context. LogInitialize creates it up
// front, and WrapImage creates it on first use when it is still missing.
ObjTemplateT gtMessageTemplate = nullptr;

// Asks ContextGet on each call instead of keeping a pointer, so the settings used are those of the
// context current at that moment.
QuillboxContextLogS &State()
{
    return ContextGet()->sLog;
}

/* ---- Reading a record ------------------------------------------------------------ */

/* The bytes of a counted item behind its count byte. */
struct ItemT {
    // Points into the record itself: no copy is made and no NUL ends the bytes, so the item is
    // usable only as long as the record is.
    const ByteT *p = nullptr;
    size_t n = 0;
    /* The item's text up to its first NUL. */
    std::string Text() const
    {
        // The text is bounded by n, not by a NUL, hence memchr and not strlen. An item of 'a',
        // 'b', NUL, 'c' with n = 4 gives "ab"; without a NUL all n bytes are taken.
        const void *pNul = memchr(p, 0, n);
        return std::string(reinterpret_cast<const char *>(p),
                           pNul != nullptr ? static_cast<size_t>(static_cast<const ByteT *>(pNul) - p) : n);
    }
};

// The parts ParseRecord finds. Its pointers refer to the parsed bytes, so a view must not outlive
// its record; after a failed parse it may be filled in part and must not be used.
struct RecordViewT {
    size_t nSize = 0;
    const ByteT *pSession = nullptr; /* the 32 bytes, NULL without a session */
    ItemT tClient;
    ItemT tClass;
    ItemT tFormat;
    std::vector<ItemT> vArguments;
    const ByteT *pObject = nullptr; /* the serialized object, NULL without one */
    size_t nObject = 0;
};

/*
 * Walks a record inside its size field and nAvailable bytes; false when
 * the size field or any item does not fit.
 */
bool ParseRecord(const ByteT *pb, size_t nAvailable, RecordViewT &tView)
{
    // The size field takes two bytes, so fewer than that cannot even be asked for their size.
    if (pb == nullptr || nAvailable < 2) {
        return false;
    }
    size_t nSize = kt::GetLe16(pb);
    // The size must cover the smallest possible record and stay within what the caller has. From
    // here on the reader is bounded by nSize, so bytes behind the record in a larger buffer play
    // no part.
    if (nSize < static_cast<size_t>(LOG_MIN_RECORD_SIZE) || nSize > nAvailable) {
        return false;
    }
    tView.nSize = nSize;
    kt::KtReader tRecord(pb, nSize);
    uint8_t bSession = 0;
    if (!tRecord.Seek(LOG_AT_SESSION) || !tRecord.U8(&bSession)) {
        return false;
    }
    // The count byte doubles as the presence flag: the full item size announces an id, the "none"
    // value announces nothing, and another count makes the record malformed. A Take that runs
    // short here is noticed by the Ok() test below, not at once.
    if (bSession == LOG_SESSION_ITEM_SIZE) {
        tView.pSession = tRecord.Take(LOG_SESSION_ITEM_SIZE - 1);
    } else if (bSession != LOG_SESSION_ITEM_NONE) {
        return false;
    }
    /* An item: its count byte (counting itself, never 0), then the bytes. */
    auto fnItem = [&](ItemT &tItem) {
        uint8_t bCount = 0;
        if (!tRecord.U8(&bCount) || bCount == 0) {
            return false;
        }
        // The count includes its own byte: 6 means five bytes of text, 1 means an empty text.
        // Empty client and class names are written with count 1, so a zero-length Take has to give
        // a non-null pointer too.
        tItem.n = static_cast<size_t>(bCount) - 1;
        tItem.p = tRecord.Take(tItem.n);
        return tItem.p != nullptr;
    };
    uint8_t bArguments = 0;
    // The calls must stay in the order in which BuildImage writes the items; && stops at the first
    // one that does not fit.
    if (!tRecord.Ok() || !fnItem(tView.tClient) || !fnItem(tView.tClass) || !fnItem(tView.tFormat) ||
        !tRecord.U8(&bArguments)) {
        return false;
    }
    // A count byte allows at most 255 items, so even a nonsensical count costs little memory
    // before the loop meets the end of the record.
    tView.vArguments.resize(bArguments);
    for (ItemT &tArgument : tView.vArguments) {
        if (!fnItem(tArgument)) {
            return false;
        }
    }
    uint8_t bObject = 0;
    if (!tRecord.U8(&bObject)) {
        return false;
    }
    // Without an object this marker has to be the last byte. Leftover bytes mean that the size
    // field and the items disagree, and the record is refused.
    if (bObject == LOG_OBJECT_NONE) {
        return tRecord.AtEnd();
    }
    if (bObject != LOG_OBJECT_PRESENT || tRecord.Left() == 0) {
        return false;
    }
    // The object carries no length in the record: it is whatever remains up to the record's end.
    // It therefore has to stay the last item, and a marker with nothing behind it was refused
    // above.
    tView.nObject = tRecord.Left();
    tView.pObject = tRecord.Take(tView.nObject);
    return true;
}

/* A record given by its first byte only: bounded by its own size field. */
bool ParseOwnSize(const ByteT *pb, RecordViewT &tView)
{
    // The size field is read before anything is known about the bytes, so the caller must
    // guarantee that the whole record is readable. Where the number of bytes present is known,
    // LogCheckRecord is the function that takes it into account.
    return pb != nullptr && ParseRecord(pb, kt::GetLe16(pb), tView);
}

/* ---- Texts ----------------------------------------------------------------------- */

/* The longest prefix of a text of at most nMax bytes that does not split a two-byte character. */
size_t WholeCharsPrefix(const char *pstrText, size_t nMax)
{
    // Steps one character at a time and stops before the one that would pass nMax, or at the end
    // of the text. For "abc" followed by a two-byte character and nMax = 4, the next step would
    // end at 5, so the result is 3.
    const char *p = pstrText;
    for (;;) {
        const char *pNext = p;
        if (StrGetChar(&pNext) == 0 || static_cast<size_t>(pNext - pstrText) > nMax) {
            return static_cast<size_t>(p - pstrText);
        }
        p = pNext;
    }
}

/* ---- Building a record ----------------------------------------------------------- */

/* The argument items that the format's conversions take from the arguments. */
std::vector<std::string> TakeArguments(const char *pstrFormat, va_list tArgs)
{
    // Yields one item for each conversion, in format order. "Job %d: %s" with 7 and "ok" gives "7"
    // and "ok". The loop also ends at LOG_MAX_ARGUMENTS items, since the record counts them in a
    // single byte.
    std::vector<std::string> vItems;
    const char *p = pstrFormat;
    while (*p != '\0' && vItems.size() < static_cast<size_t>(LOG_MAX_ARGUMENTS)) {
        if (*p != '%') {
            // Plain text is skipped by whole characters, so the second byte of a two-byte
            // character is not taken for a '%'.
            StrGetChar(&p);
            continue;
        }
        char cConversion = p[1];
        // A '%' at the very end of the format has no conversion character, so only one byte is
        // skipped; two would step over the terminating NUL.
        p += cConversion != '\0' ? 2 : 1;
        char acNumber[32];
        switch (cConversion) {
        case 'd':
            snprintf(acNumber, sizeof acNumber, "%d", va_arg(tArgs, int));
            vItems.emplace_back(acNumber);
            break;
        // Matching 'l' alone is enough for "%ld": the 'd' left behind is skipped as plain text on
        // the next turn. LogGetLogString drops that 'd' explicitly, since there plain text is
        // copied to the output.
        case 'l':
            snprintf(acNumber, sizeof acNumber, "%ld", va_arg(tArgs, long));
            vItems.emplace_back(acNumber);
            break;
        case 's': {
            const char *pstrText = va_arg(tArgs, const char *);
            if (pstrText == nullptr) {
                pstrText = "(null)";
            }
            // Cut here so that the length plus the count byte still fits one byte in PutItem, and
            // without leaving half a character at the end.
            vItems.emplace_back(pstrText, WholeCharsPrefix(pstrText, LOG_ITEM_MAX_TEXT));
            break;
        }
        case '%':
            // "%%" takes nothing from the caller's arguments but still yields an item, because the
            // reader replaces each '%' pair with the next item. "100%% of %d" with 5 stores "%"
            // and "5".
            vItems.emplace_back("%");
            break;
        default:
            TraceMessageInline(1, 0, eTraceLevelNormal, "Whoops. Found unsupported formatter (%c)!",
                               cConversion != '\0' ? cConversion : ' ');
            // The argument's type is unknown, so nothing is taken from tArgs. The placeholder item
            // keeps the later items lined up with their conversions when the text is expanded.
            vItems.emplace_back(LOG_UNSUPPORTED_ARGUMENT);
            break;
        }
    }
    return vItems;
}

// Writes the count byte, which counts itself, and then the text. The caller must keep n at 254 or
// less: with 255 the count would wrap to 0, which ParseRecord refuses.
void PutItem(std::vector<ByteT> &vb, const char *pText, size_t n)
{
    vb.push_back(static_cast<ByteT>(n + 1));
    vb.insert(vb.end(), reinterpret_cast<const ByteT *>(pText), reinterpret_cast<const ByteT *>(pText) + n);
}

/* The record bytes; false (traced) when the texts break the limits. */
bool BuildImage(std::vector<ByteT> &vb, long lLogId, long lWarningLevel, const UniqueT *ptSessionId, void *oContext,
                const char *pstrFormat, va_list tArgs)
{
    const char *pstrClient = SysLocalMachineName();
    // An unknown machine name or an unset class becomes an empty item, not a missing one, because
    // the items are told apart by position alone.
    if (pstrClient == nullptr) {
        pstrClient = "";
    }
    const char *pstrClass = State().pstrLogClass != nullptr ? State().pstrLogClass : "";
    size_t nClient = strlen(pstrClient);
    size_t nClass = strlen(pstrClass);
    size_t nFormat = pstrFormat != nullptr ? strlen(pstrFormat) : 0;
    // Over-long names or formats reject the whole record, while over-long arguments are merely
    // cut. A NULL format counts as length 0 and is refused here, before TakeArguments would read
    // it.
    if (nClient > static_cast<size_t>(LOG_ITEM_MAX_TEXT) || nClass > static_cast<size_t>(LOG_ITEM_MAX_TEXT) ||
        nFormat == 0 || nFormat > static_cast<size_t>(LOG_ITEM_MAX_TEXT)) {
        TraceMessageInline(2, 0, eTraceLevelAlways,
                           "Log record %ld not built: client %zu, class %zu, format %zu characters", lLogId, nClient,
                           nClass, nFormat);
        return false;
    }

    std::vector<std::string> vArguments = TakeArguments(pstrFormat, tArgs);

    // Adds up the exact size first, since the size field comes at the start of the record. Each
    // text costs its length plus one: a 5-character client, a 3-character class, the format "Job
    // %d" and the argument "42" take 6 + 4 + 7 + 3 = 20 bytes besides the fixed part, the session
    // and the object marker.
    size_t nSession = ptSessionId != nullptr ? LOG_SESSION_ITEM_SIZE : 1;
    size_t nTotal = LOG_RECORD_FIXED_SIZE + nSession + (nClient + 1) + (nClass + 1) + (nFormat + 1);
    for (const std::string &strArgument : vArguments) {
        nTotal += strArgument.size() + 1;
    }

    long lObjectSize = 0;
    if (oContext != nullptr) {
        TraceMessageInline(3, 0, eTraceLevelLibVerbose, "Found context object!");
        lObjectSize = ObjSerializedSize(oContext);
        if (lObjectSize <= 0) {
            TraceMessageInline(4, 0, eTraceLevelAlways, "Context object %p cannot be serialized, left out", oContext);
            lObjectSize = 0;
        }
    }
    // The object is the part that can be given up: when it would push the record past the limit,
    // the message itself is still logged without it. The extra 1 is the marker byte, which is
    // written in either case.
    if (lObjectSize > 0 && nTotal + 1 + static_cast<size_t>(lObjectSize) > static_cast<size_t>(LOG_MAX_RECORD_SIZE)) {
        TraceMessageInline(5, 0, eTraceLevelAlways, "Message too large (%u), removing %u byte Context Object",
                           static_cast<unsigned>(nTotal + 1 + static_cast<size_t>(lObjectSize)),
                           static_cast<unsigned>(lObjectSize));
        lObjectSize = 0;
    }
    nTotal += 1 + static_cast<size_t>(lObjectSize);
    if (nTotal > static_cast<size_t>(LOG_MAX_RECORD_SIZE)) {
        return false; /* not reachable: see the static_assert above */
    }

    // From here the bytes are appended in record order. The number appended has to match nTotal,
    // which is already in the size field; adding an item means changing the sum above as well.
    vb.clear();
    vb.reserve(nTotal);
    vb.resize(LOG_AT_SESSION);
    // ParseRecord reads the size from the first two bytes of a record, so LOG_AT_SIZE has to be
    // the record's start.
    kt::PutLe16(&vb[LOG_AT_SIZE], static_cast<uint16_t>(nTotal));
    kt::PutLe32(&vb[LOG_AT_TIME], static_cast<uint32_t>(time(nullptr)));
    // The id is kept in 32 bits: -1 is stored as 0xFFFFFFFF, and LogGetLogId extends the sign
    // again when reading.
    kt::PutLe32(&vb[LOG_AT_LOG_ID], static_cast<uint32_t>(lLogId));
    // One byte holds the level together with the operator flag; LogGetWarnLevel and
    // LogIsOperatorMsg pick it apart with their masks.
    vb[LOG_AT_LEVEL] = static_cast<ByteT>(lWarningLevel & 0xFF);
    if (ptSessionId != nullptr) {
        // PutItem writes UNIQUE_SIZE + 1 as the count, and this has to equal
        // LOG_SESSION_ITEM_SIZE, the value by which ParseRecord recognizes a session.
        PutItem(vb, reinterpret_cast<const char *>(ptSessionId->tUnique), UNIQUE_SIZE);
    } else {
        vb.push_back(LOG_SESSION_ITEM_NONE);
    }
    PutItem(vb, pstrClient, nClient);
    PutItem(vb, pstrClass, nClass);
    PutItem(vb, pstrFormat, nFormat);
    vb.push_back(static_cast<ByteT>(vArguments.size()));
    for (const std::string &strArgument : vArguments) {
        PutItem(vb, strArgument.data(), strArgument.size());
    }
    if (lObjectSize > 0) {
        vb.push_back(LOG_OBJECT_PRESENT);
        size_t nAt = vb.size();
        vb.resize(nAt + static_cast<size_t>(lObjectSize));
        long lWritten = 0;
        if (!ObjSerializeToMemory(oContext, &vb[nAt], &lWritten) || lWritten != lObjectSize) {
            /* The size was measured just before; a changed object is left out rather than cut. */
            TraceMessageInline(6, 0, eTraceLevelAlways, "Context object %p changed size, left out", oContext);
            vb.resize(nAt);
            // After the resize the last byte is the marker written just before the object. It is
            // turned into "no object" and the size field corrected, as ParseRecord would otherwise
            // refuse the shortened record.
            vb.back() = LOG_OBJECT_NONE;
            kt::PutLe16(&vb[LOG_AT_SIZE], static_cast<uint16_t>(vb.size()));
        }
    } else {
        vb.push_back(LOG_OBJECT_NONE);
    }
    return true;
}

// Copies the record into a new message object, both from the default pool. Returns NULL when the
// template, the object or the data cannot be made; otherwise the caller holds the reference and
// has to release it.
logdMessageO WrapImage(const std::vector<ByteT> &vb)
{
    if (gtMessageTemplate == nullptr) {
        ObjTemplateCreate(&gtMessageTemplate, LogdMessageS, LOGD_MESSAGE_MAGIC, LOGD_MESSAGE_DESCRIPTOR, nullptr);
    }
    if (gtMessageTemplate == nullptr) {
        return nullptr;
    }
    auto *oMessage =
        static_cast<logdMessageO>(ObjTemplateNewInstanceFromPool(gtMessageTemplate, MemGetDefaultPoolId()));
    if (oMessage == nullptr) {
        return nullptr;
    }
    // The bytes need a pool block of their own, because the message goes on after the caller's
    // vector is gone.
    void *pData = MemAllocateFromPool(static_cast<long>(vb.size()), MemGetDefaultPoolId());
    if (pData == nullptr) {
        ObjRelease(oMessage);
        return nullptr;
    }
    memcpy(pData, vb.data(), vb.size());
    oMessage->tLogImage.pData = pData;
    oMessage->tLogImage.lSize = static_cast<long>(vb.size());
    return oMessage;
}

/* ---- The local log file ---------------------------------------------------------- */

/* The logs directory, made (0700) when missing; whatever else holds its name is removed first. */
int OpenLogDirectory(const char *pstrDir)
{
    struct stat tInfo;
    // lstat looks at the name itself, so a symbolic link counts as "not a directory" even if it
    // leads to one, and is removed.
    if (lstat(pstrDir, &tInfo) == 0 && !S_ISDIR(tInfo.st_mode)) {
        TraceMessageInline(7, 0, eTraceLevelAlways, "File '%s' exists, don't do it again...", pstrDir);
        if (unlink(pstrDir) != 0) {
            TraceMessageInline(8, errno, eTraceLevelAlways, "Cannot remove '%s': %s", pstrDir, strerror(errno));
            return -1;
        }
    }
    // EEXIST is the normal case of a directory that is already there. The open below checks once
    // more that the name is a directory and not a link.
    if (mkdir(pstrDir, 0700) != 0 && errno != EEXIST) {
        TraceMessageInline(9, errno, eTraceLevelAlways, "Cannot create '%s': %s", pstrDir, strerror(errno));
        return -1;
    }
    return RetryEintr([&] { return open(pstrDir, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC); });
}

bool AppendDirect(const ByteT *pb, size_t nSize)
{
    char *pstrDir = PathHomeBuild(LOG_DIRECT_DIRECTORY, static_cast<const char *>(nullptr));
    if (pstrDir == nullptr) {
        TraceMessageInline(10, 0, eTraceLevelAlways, "No home for the log file");
        return false;
    }
    kt::UniqueFd tDir(OpenLogDirectory(pstrDir));
    if (tDir.Get() < 0) {
        TraceMessageInline(11, errno, eTraceLevelAlways, "Cannot open log directory '%s': %s", pstrDir,
                           strerror(errno));
        MemFree(pstrDir);
        return false;
    }
    MemFree(pstrDir);

    /* Never through a link, never blocking on something that is not a plain file. */
    kt::UniqueFd tFile(RetryEintr([&] {
        // Opened relative to the directory descriptor obtained above, so the file is looked up in
        // that very directory even if the path is renamed in the meantime.
        return openat(tDir.Get(), LOG_DIRECT_FILE, O_RDWR | O_CREAT | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC, 0600);
    }));
    struct stat tInfo;
    if (tFile.Get() < 0 || fstat(tFile.Get(), &tInfo) != 0 || !S_ISREG(tInfo.st_mode)) {
        TraceMessageInline(12, errno, eTraceLevelAlways, "Cannot open the log file: %s", strerror(errno));
        return false;
    }
    // Waits until no other writer holds the lock, then asks for the size again: the value from the
    // first fstat may be out of date by the time the lock is granted. The lock belongs to the open
    // file and lasts until it is closed.
    if (RetryEintr([&] { return flock(tFile.Get(), LOCK_EX); }) != 0 || fstat(tFile.Get(), &tInfo) != 0) {
        TraceMessageInline(13, errno, eTraceLevelAlways, "Cannot lock the log file: %s", strerror(errno));
        return false;
    }

    uint64_t uFileSize = static_cast<uint64_t>(tInfo.st_size);
    // The physical end is the fallback position, used when the header cannot be read, lacks the
    // magic or names an impossible end. The header written below then makes that position
    // official.
    uint64_t uEnd = uFileSize;
    ByteT abHeader[LOG_DIRECT_HEADER_SIZE] = {};
    if (uFileSize < static_cast<uint64_t>(LOG_DIRECT_HEADER_SIZE)) {
        /* A new file (or one cut inside its header): the header bytes start as zero. */
        if (!FileWriteAt(tFile.Get(), abHeader, sizeof abHeader, 0)) {
            TraceMessageInline(14, errno, eTraceLevelAlways, "Cannot write the log file header: %s",
                               strerror(errno));
            return false;
        }
        uEnd = LOG_DIRECT_HEADER_SIZE;
    } else if (RetryEintr([&] { return pread(tFile.Get(), abHeader, sizeof abHeader, 0); }) ==
                   static_cast<ssize_t>(sizeof abHeader) &&
               memcmp(abHeader, LOG_DIRECT_MAGIC, 4) == 0) {
        uint64_t uHeaderEnd = kt::GetLe32(abHeader + LOG_DIRECT_AT_END);
        // An end inside the header or beyond the file cannot be right and is ignored. With a file
        // of 5000 bytes and a header end of 4800, the record goes to 4800 and replaces the 200
        // bytes behind it.
        if (uHeaderEnd >= static_cast<uint64_t>(LOG_DIRECT_HEADER_SIZE) && uHeaderEnd <= uFileSize) {
            uEnd = uHeaderEnd;
        }
    }
    uint64_t uNewEnd = uEnd + nSize;
    // The header stores the end in 32 bits, so a record that would move it past UINT32_MAX is
    // refused before anything is written.
    if (uNewEnd > UINT32_MAX) {
        TraceMessageInline(15, 0, eTraceLevelAlways, "The log file is full (%llu bytes)",
                           static_cast<unsigned long long>(uEnd));
        return false;
    }
    if (!FileWriteAt(tFile.Get(), pb, nSize, uEnd)) {
        TraceMessageInline(16, errno, eTraceLevelAlways, "Cannot append to the log file: %s", strerror(errno));
        return false;
    }
    // A new record shorter than the leftover bytes would leave a tail behind it. With 200 leftover
    // bytes and a record of 120, the last 80 are cut off.
    if (uNewEnd < uFileSize && ftruncate(tFile.Get(), static_cast<off_t>(uNewEnd)) != 0) {
        TraceMessageInline(17, errno, eTraceLevelAlways, "Cannot trim the log file: %s", strerror(errno));
        return false;
    }
    // The header comes last on purpose: until it is written, the old end still stands, so a
    // failure in the steps above leaves the earlier records valid and the new one uncounted.
    memcpy(abHeader, LOG_DIRECT_MAGIC, 4);
    kt::PutLe32(abHeader + LOG_DIRECT_AT_END, static_cast<uint32_t>(uNewEnd));
    kt::PutLe32(abHeader + LOG_DIRECT_AT_FIRST, LOG_DIRECT_HEADER_SIZE);
    memset(abHeader + 12, 0, 8);
    if (!FileWriteAt(tFile.Get(), abHeader, sizeof abHeader, 0)) {
        TraceMessageInline(18, errno, eTraceLevelAlways, "Cannot write the log file header: %s", strerror(errno));
        return false;
    }
    return true;
}

/* ---- Delivery -------------------------------------------------------------------- */

void Deliver(logdMessageO oMessage)
{
    // Picks one destination, first match wins: file, own queue, callback, address. The order
    // matters because a setter may leave lower-ranked settings in place; LogUnsetAddress, for
    // instance, sets bLogDirect without clearing bLogToSelf or the callback. The message stays the
    // caller's, and LogMessageVa releases it afterwards.
    QuillboxContextLogS &tState = State();
    if (tState.bLogDirect) {
        AppendDirect(static_cast<const ByteT *>(oMessage->tLogImage.pData),
                     static_cast<size_t>(oMessage->tLogImage.lSize));
    } else if (tState.bLogToSelf) {
        TraceMessageInline(19, 0, eTraceLevelLibVerbose, "logging to self");
        MsgSendObjectToSelf(LOGD_LOG_MSG, oMessage);
    } else if (tState.fnSendCallback != nullptr) {
        TraceMessageInline(20, 0, eTraceLevelLibVerbose, "logging to address %p using supplied callback",
                           static_cast<void *>(tState.oLogAddress));
        tState.fnSendCallback(tState.oLogAddress, LOGD_LOG_MSG, oMessage);
    } else {
        TraceMessageInline(21, 0, eTraceLevelLibVerbose, "logging to address %p",
                           static_cast<void *>(tState.oLogAddress));
        // The last resort has no fallback: without an address, or when sending fails, the record
        // is dropped with just a trace line. The id in that line is read straight from the record
        // bytes.
        if (tState.oLogAddress == nullptr || !MsgSendObject(tState.oLogAddress, LOGD_LOG_MSG, oMessage)) {
            TraceMessageInline(22, 0, eTraceLevelLibVerbose, "Log record %ld lost: no destination",
                               static_cast<long>(kt::GetLe32(static_cast<const ByteT *>(oMessage->tLogImage.pData) +
                                                       LOG_AT_LOG_ID)));
        }
    }
}

// Takes over the caller's reference to the new address and gives up the one held before. The flags
// are left alone, so each caller sets them to match.
void SetAddress(MsgAddressO oAddress)
{
    QuillboxContextLogS &tState = State();
    ObjRelease(tState.oLogAddress);
    tState.oLogAddress = oAddress;
}

/* ---- The catalog ------------------------------------------------------------------- */

void ForgetCatalog()
{
    // Empties the cache but keeps the map for the next catalog. Texts must go together with the
    // directory, because CatalogText asks the cache first and would go on answering in the
    // previous language.
    QuillboxContextLogS &tState = State();
    if (tState.oLocale != nullptr) {
        MapReleaseEntries(tState.oLocale);
    }
    if (tState.pstrCatalog != nullptr) {
        char *pstrCatalog = const_cast<char *>(tState.pstrCatalog);
        MemFree(pstrCatalog);
        tState.pstrCatalog = nullptr;
    }
}

// The text returned belongs to the cache entry and is gone after ForgetCatalog; LogGetLogString
// copies it at once.
const char *CachedText(long lLogId)
{
    void *pEntry = nullptr;
    if (State().oLocale == nullptr || !MapFindEntry(&pEntry, State().oLocale, &lLogId)) {
        return nullptr;
    }
    return static_cast<LocaleEntryT *>(pEntry)->pstrText;
}

/* Reads every entry of a catalog file into the cache; false when it cannot be opened. */
bool ReadCatalog(const std::string &strPath)
{
    FILE *pFile = nullptr;
    if (!FileSysFOpen(&pFile, strPath.c_str(), FILE_MODE_TEXT | 1)) {
        TraceMessageInline(23, 0, eTraceLevelNormal, "Catalog '%s' cannot be opened!", strPath.c_str());
        return false;
    }
    std::string strLine;
    for (;;) {
        // A character read here decides whether there is another line at all. A last line without
        // a newline is still processed: the inner loop stops at EOF, the line is used, and the
        // next read ends the outer loop.
        int iChar = getc(pFile);
        if (iChar == EOF) {
            break;
        }
        strLine.clear();
        while (iChar != EOF && iChar != '\n') {
            // An over-long line is cut at LOCALE_LINE_MAX, but the rest is still read up to the
            // newline, so it is not mistaken for a line of its own.
            if (strLine.size() < static_cast<size_t>(LOCALE_LINE_MAX)) {
                strLine.push_back(static_cast<char>(iChar));
            }
            iChar = getc(pFile);
        }
        LocaleEntryT tEntry;
        // The entry's text changes hands when the insert succeeds; when it does not, it is still
        // owned here and has to be freed.
        if (LocaleLineIsEntry(&tEntry, strLine.c_str()) && !MapInsertEntry(State().oLocale, &tEntry)) {
            MemFree(tEntry.pstrText); /* an id already cached keeps its first text */
        }
    }
    FileSysFClose(&pFile);
    return true;
}

/* The catalog's text for a log id, NULL when the built-in format applies. */
const char *CatalogText(long lLogId)
{
    QuillboxContextLogS &tState = State();
    // Id -1 stands for a message without a catalog entry, so its built-in format is used directly.
    if (lLogId == -1 || tState.pstrCatalog == nullptr) {
        return nullptr;
    }
    // Created on demand for a context whose cache map has not been set up by LogInitializeThread.
    if (tState.oLocale == nullptr &&
        !MapCreate(&tState.oLocale, static_cast<long>(sizeof(LocaleEntryT)), LOCALE_CATALOG_GROW_SIZE,
                   LocaleLocateCachedEntry, LocaleFindCachedEntry, LocaleReleaseCachedEntry)) {
        return nullptr;
    }
    const char *pstrText = CachedText(lLogId);
    if (pstrText != nullptr) {
        return pstrText;
    }
    std::string strPath = std::string(tState.pstrCatalog) + "/";
    // The quotient of the id selects the file: from LOG_PLUGIN_BASE on, the number becomes part of
    // the name, so a quotient of 1234 in that range leads to "logs1234.ctl". Smaller ids, negative
    // ones included, use the common catalog.
    long lPlugin = lLogId / LOG_PLUGIN_DIVISOR;
    if (lPlugin >= LOG_PLUGIN_BASE) {
        char acLeaf[48];
        snprintf(acLeaf, sizeof acLeaf, "logs%ld.ctl", lPlugin);
        strPath += acLeaf;
    } else {
        strPath += LOG_CATALOG_FILE;
    }
    // Loads the whole file, so later ids from it are found in the cache. A miss is not remembered:
    // an id that the file lacks leads to another read at its next lookup.
    if (!ReadCatalog(strPath)) {
        return nullptr;
    }
    pstrText = CachedText(lLogId);
    if (pstrText != nullptr) {
        TraceMessageInline(24, 0, eTraceLevelLibVerbose, "Found catalog entry for log ID of '%ld'", lLogId);
    }
    return pstrText;
}

/* A locale name names one directory under <home>/locale. */
bool IsPlainName(const char *pstrName)
{
    // The name becomes one path component, so the empty name, ".", ".." and names with a slash are
    // turned down; they would lead to a directory other than the locale's own.
    return pstrName[0] != '\0' && strchr(pstrName, '/') == nullptr && strcmp(pstrName, ".") != 0 &&
           strcmp(pstrName, "..") != 0;
}

/* ---- Level names ------------------------------------------------------------------- */

struct LevelNameS {
    // The highest level that still bears this name, itself included.
    long lUpTo;
    const char *pstrName;
    long lCatalogId;
};

// Has to stay sorted by rising lUpTo, since LogGetWarningLevelString takes the first row that
// reaches the level. LogListWarningLevels returns the rows in this order as well.
constexpr LevelNameS gatLevelNames[] = {
    {eLogWarningLevelBackground, "Background", 3201},   {eLogWarningLevelInformation, "Information", 3202},
    {eLogWarningLevelJobMessage, "Job Message", 3203},  {eLogWarningLevelStartup, "Startup", 3204},
    {eLogWarningLevelWarning, "Warning", 3205},         {eLogWarningLevelError, "Error", 3206},
    {eLogWarningLevelSevereError, "Severe Error", 3207},
};
// Kept out of the table because it is no upper bound: it applies when no row reaches the level.
constexpr LevelNameS gtUnknownLevel = {eLogWarningLevelUnknown, "Unknown", 3208};

/* ---- The object statistics report --------------------------------------------------- */

BooleanT MonitorLog(long lLogId, long lWarningLevel, void *oContext, const char *pstrMessage)
{
    // The message is passed as an argument and not as the format, so a '%' in it stays plain text.
    // It also falls under the argument rule and is cut when too long, whereas an over-long format
    // would lose the record.
    LogMessageWithContext(lLogId, lWarningLevel, nullptr, oContext, "%s", pstrMessage);
    return TRUE;
}

} // namespace

/* ---- Writing ---------------------------------------------------------------------- */

BooleanT LogMessageVaBuildObject(logdMessageO *poLogMessage, long lLogId, long lWarningLevel,
                                 const UniqueT *ptSessionId, void *oContext, const char *pstrMessageFormat,
                                 va_list tArgs)
{
    if (poLogMessage == nullptr) {
        return FALSE;
    }
    *poLogMessage = nullptr;
    std::vector<ByteT> vb;
    va_list tCopy;
    // Works on a copy because reading the arguments uses up the va_list; the caller's tArgs is
    // left as it was passed in.
    va_copy(tCopy, tArgs);
    bool bBuilt = BuildImage(vb, lLogId, lWarningLevel, ptSessionId, oContext, pstrMessageFormat, tCopy);
    va_end(tCopy);
    if (!bBuilt) {
        return FALSE;
    }
    *poLogMessage = WrapImage(vb);
    return *poLogMessage != nullptr ? TRUE : FALSE;
}

BooleanT LogMessageWithContextObject(logdMessageO *poLogMessage, long lLogId, long lWarningLevel,
                                     const UniqueT *ptSessionId, void *oContext, const char *pstrMessageFormat, ...)
{
    va_list tArgs;
    va_start(tArgs, pstrMessageFormat);
    BooleanT bResult =
        LogMessageVaBuildObject(poLogMessage, lLogId, lWarningLevel, ptSessionId, oContext, pstrMessageFormat, tArgs);
    va_end(tArgs);
    return bResult;
}

void LogMessageVa(long lLogId, long lWarningLevel, const UniqueT *ptSessionId, void *oContext,
                  const char *pstrMessageFormat, va_list tArgs)
{
    // Building, delivering and releasing in one go. The function returns nothing, so a record that
    // cannot be built shows up in the trace and nowhere else.
    logdMessageO oMessage = nullptr;
    if (!LogMessageVaBuildObject(&oMessage, lLogId, lWarningLevel, ptSessionId, oContext, pstrMessageFormat,
                                 tArgs)) {
        TraceMessageInline(25, 0, eTraceLevelAlways, "Failed to create log message!");
        return;
    }
    Deliver(oMessage);
    ObjRelease(oMessage);
}

void LogMessage(long lLogId, long lWarningLevel, const UniqueT *ptSessionId, const char *pstrMessageFormat, ...)
{
    va_list tArgs;
    va_start(tArgs, pstrMessageFormat);
    LogMessageVa(lLogId, lWarningLevel, ptSessionId, nullptr, pstrMessageFormat, tArgs);
    va_end(tArgs);
}

void LogMessageWithContext(long lLogId, long lWarningLevel, const UniqueT *ptSessionId, void *oContext,
                           const char *pstrMessageFormat, ...)
{
    va_list tArgs;
    va_start(tArgs, pstrMessageFormat);
    LogMessageVa(lLogId, lWarningLevel, ptSessionId, oContext, pstrMessageFormat, tArgs);
    va_end(tArgs);
}

/* ---- Destinations -------------------------------------------------------------------- */

BooleanT LogSetAddress(MsgAddressO oProcAddr)
{
    QuillboxContextLogS &tState = State();
    MsgAddressO oLogAddress = nullptr;
    // Just the machine name is taken from the given address; the new address points to the log
    // daemon's process on that machine. An object of another type counts as having no machine and
    // ends in the fallback below.
    const char *pstrMachine = ObjCheckType(oProcAddr, MSG_ADDRESS_MAGIC) ? MsgGetMachineName(oProcAddr) : nullptr;
    BooleanT bMade = pstrMachine != nullptr && MsgCreateAddress(&oLogAddress, pstrMachine, MSG_PROC_ID_LOG_DAEMON);
    if (bMade) {
        SetAddress(oLogAddress);
        tState.bLogDirect = FALSE;
        tState.bLogToSelf = FALSE;
    } else {
        // On failure the previous address is dropped too, and records go to the local file until
        // another destination is set.
        LogUnsetAddress();
    }
    TraceMessageInline(26, 0, eTraceLevelLibNormal, "Changed current logdaemon address to : %p",
                       static_cast<void *>(tState.oLogAddress));
    TraceMessageInline(27, 0, eTraceLevelLibNormal, "Address change successful = '%s'", bMade ? "TRUE" : "FALSE");
    return bMade;
}

// Switches to the local file. Setting bLogDirect is enough, as Deliver tests it before the other
// destinations.
void LogUnsetAddress()
{
    SetAddress(nullptr);
    State().bLogDirect = TRUE;
}

BooleanT LogGetAddress(MsgAddressO *poAddress)
{
    if (poAddress == nullptr) {
        return FALSE;
    }
    *poAddress = nullptr;
    MsgAddressO oAddress = State().oLogAddress;
    // The caller receives a reference of its own and has to release it; the address then stays
    // valid even if the destination changes meanwhile.
    if (oAddress == nullptr || !ObjIncRefCount(oAddress)) {
        return FALSE;
    }
    *poAddress = oAddress;
    return TRUE;
}

BooleanT LogLocally()
{
    TraceMessageInline(28, 0, eTraceLevelLibNormal, "LogLocally: Entered");
    BooleanT bServer = FALSE;
    // A machine not configured as a server, or without the setting, writes to its local file, and
    // that counts as success. A server addresses its own log daemon; if this address cannot be
    // made, the file is used as well but the result is FALSE.
    CfgGetBoolean(&bServer, "configure.cfg", "details", "server", FALSE);
    if (!bServer) {
        LogUnsetAddress();
        return TRUE;
    }
    const char *pstrMachine = SysLocalMachineName();
    TraceMessageInline(29, 0, eTraceLevelLibNormal, "Machine name: '%s'", Printable(pstrMachine));
    MsgAddressO oAddress = nullptr;
    if (pstrMachine == nullptr || !MsgCreateAddress(&oAddress, pstrMachine, MSG_PROC_ID_LOG_DAEMON)) {
        LogUnsetAddress();
        return FALSE;
    }
    SetAddress(oAddress);
    // Both flags have to be cleared, or Deliver would never get as far as the address.
    State().bLogDirect = FALSE;
    State().bLogToSelf = FALSE;
    TraceMessageInline(30, 0, eTraceLevelLibNormal, "Logging to server '%p'", static_cast<void *>(oAddress));
    return TRUE;
}

// Turning this on clears bLogDirect, which would otherwise win in Deliver. Turning it off does not
// bring the file back: records then go to the callback or the address unless bLogDirect is set
// again.
void LogSetToSelf(BooleanT bToSelf)
{
    State().bLogToSelf = bToSelf ? TRUE : FALSE;
    if (bToSelf) {
        State().bLogDirect = FALSE;
    }
}

void LogSetSendCallback(LogSendCallbackFnT fnCallback)
{
    QuillboxContextLogS &tState = State();
    // The callback receives the current log address along with each message, and that address may
    // be NULL. Passing NULL here removes the callback and leaves the flags as they are.
    tState.fnSendCallback = fnCallback;
    if (fnCallback != nullptr) {
        tState.bLogDirect = FALSE;
        tState.bLogToSelf = FALSE;
    }
}

// The string is not copied: it has to stay valid until another class is set, because BuildImage
// reads it for each record. The previous pointer is returned so that a caller can put it back.
const char *LogSetClass(const char *pstrClass)
{
    const char *pstrPrevious = State().pstrLogClass;
    State().pstrLogClass = pstrClass;
    return pstrPrevious;
}

BooleanT LogSetLocale(const char *pstrLocale)
{
    // The old catalog goes first in each case, so after a failure the built-in formats apply and
    // not the texts of the former language.
    ForgetCatalog();
    if (pstrLocale == nullptr || StrCompareNoCase(pstrLocale, LOG_BUILTIN_LANGUAGE) == 0) {
        return TRUE;
    }
    char *pstrDir = IsPlainName(pstrLocale)
                        ? PathHomeBuild("locale", pstrLocale, "logs", static_cast<const char *>(nullptr))
                        : nullptr;
    // Only the common catalog has to exist for the locale to be accepted; a plugin's file is
    // looked for when one of its ids is needed.
    std::string strControl = pstrDir != nullptr ? std::string(pstrDir) + "/" + LOG_CATALOG_FILE : "";
    if (pstrDir == nullptr || !FileExists(strControl.c_str())) {
        TraceMessageInline(31, 0, eTraceLevelNormal, "Failed to find catalog '%s'",
                           pstrDir != nullptr ? strControl.c_str() : pstrLocale);
        if (pstrDir != nullptr) {
            MemFree(pstrDir);
        }
        return FALSE;
    }
    // The directory string moves into the context here, and ForgetCatalog or LogReleaseThread
    // frees it later.
    State().pstrCatalog = pstrDir;
    return TRUE;
}

/* ---- Reading ----------------------------------------------------------------------- */

BooleanT LogCheckRecord(const ByteT *ptLogImage, long lAvailable)
{
    RecordViewT tView;
    // The count is tested as a signed number first; a negative one turned into size_t would look
    // like an enormous buffer.
    return lAvailable > 0 && ParseRecord(ptLogImage, static_cast<size_t>(lAvailable), tView) ? TRUE : FALSE;
}

ByteT *LogGetRawImage(logdMessageO oLogMessage)
{
    // Returns a pointer into the message object, not a copy, so it must not be freed and is valid
    // no longer than the object keeps its data.
    if (!ObjCheckType(oLogMessage, LOGD_MESSAGE_MAGIC) || oLogMessage->tLogImage.pData == nullptr) {
        return nullptr;
    }
    auto *pb = static_cast<ByteT *>(oLogMessage->tLogImage.pData);
    long lSize = oLogMessage->tLogImage.lSize;
    /* The record must fill its object exactly. */
    if (lSize < LOG_MIN_RECORD_SIZE || static_cast<long>(kt::GetLe16(pb)) != lSize || !LogCheckRecord(pb, lSize)) {
        return nullptr;
    }
    return pb;
}

long LogGetRecordSize(const ByteT *ptLogImage)
{
    // Reads the bare size field without parsing the record, so a result here does not mean that
    // the record is well formed.
    return ptLogImage != nullptr ? static_cast<long>(kt::GetLe16(ptLogImage)) : 0;
}

TimeT LogGetTimeStamp(const ByteT *ptLogImage)
{
    RecordViewT tView;
    // The stored 32 bits are read as unsigned. A result of 0 also stands for a record that does
    // not parse.
    return ParseOwnSize(ptLogImage, tView) ? static_cast<TimeT>(kt::GetLe32(ptLogImage + LOG_AT_TIME)) : 0;
}

BooleanT LogSetTimeStamp(ByteT *ptLogImage, TimeT tTime)
{
    RecordViewT tView;
    // The record is parsed before the write, so the four time bytes are known to lie inside it.
    // The size and the items stay unchanged.
    if (!ParseOwnSize(ptLogImage, tView)) {
        return FALSE;
    }
    kt::PutLe32(ptLogImage + LOG_AT_TIME, static_cast<uint32_t>(tTime));
    return TRUE;
}

long LogGetLogId(const ByteT *ptLogImage)
{
    RecordViewT tView;
    // The step through int32_t restores the sign where long has 64 bits: 0xFFFFFFFF gives -1 and
    // not 4294967295, and -1 is the value CatalogText looks for. A malformed record gives 0.
    return ParseOwnSize(ptLogImage, tView) ? static_cast<long>(static_cast<int32_t>(kt::GetLe32(ptLogImage + LOG_AT_LOG_ID)))
                                           : 0;
}

long LogGetWarnLevel(const ByteT *ptLogImage)
{
    RecordViewT tView;
    // Masks off the operator flag, which shares the byte, so that the result can be compared with
    // the level constants.
    return ParseOwnSize(ptLogImage, tView) ? ptLogImage[LOG_AT_LEVEL] & LOG_WARNING_LEVEL_MASK : 0;
}

BooleanT LogIsOperatorMsg(const ByteT *ptLogImage)
{
    RecordViewT tView;
    return ParseOwnSize(ptLogImage, tView) && (ptLogImage[LOG_AT_LEVEL] & LOG_OPERATOR_MSG) != 0 ? TRUE : FALSE;
}

BooleanT LogHasSessionId(const ByteT *ptLogImage)
{
    RecordViewT tView;
    return ParseOwnSize(ptLogImage, tView) && tView.pSession != nullptr ? TRUE : FALSE;
}

BooleanT LogGetSessionId(const ByteT *ptLogImage, UniqueT *ptSessionId)
{
    RecordViewT tView;
    // On FALSE the caller's id is left untouched, whether the record is malformed or just has no
    // session.
    if (ptSessionId == nullptr || !ParseOwnSize(ptLogImage, tView) || tView.pSession == nullptr) {
        return FALSE;
    }
    memcpy(ptSessionId->tUnique, tView.pSession, UNIQUE_SIZE);
    return TRUE;
}

long LogGetJobId(const ByteT *ptLogImage)
{
    UniqueT tSession;
    // The job id is not stored in the record; it is derived from the session id, so a record
    // without a session gives 0.
    return LogGetSessionId(ptLogImage, &tSession) ? UniqueGetSessionJobId(&tSession) : 0;
}

char *LogGetClientString(const ByteT *ptLogImage)
{
    RecordViewT tView;
    // The copy comes from the pool and belongs to the caller. NULL means a malformed record, or
    // that the copy could not be made; an empty name gives an empty string.
    return ParseOwnSize(ptLogImage, tView) ? CopyToPool(tView.tClient.Text()) : nullptr;
}

char *LogGetClassString(const ByteT *ptLogImage)
{
    RecordViewT tView;
    return ParseOwnSize(ptLogImage, tView) ? CopyToPool(tView.tClass.Text()) : nullptr;
}

char *LogGetLogString(const ByteT *ptLogImage, const char *pstrMatch)
{
    RecordViewT tView;
    if (!ParseOwnSize(ptLogImage, tView)) {
        return nullptr;
    }
    // The catalog's text replaces the format but not the arguments, which are still used in stored
    // order. A translation therefore has to keep the conversions in the same sequence as the
    // original format.
    const char *pstrCatalog = CatalogText(static_cast<int32_t>(kt::GetLe32(ptLogImage + LOG_AT_LOG_ID)));
    std::string strFormat = pstrCatalog != nullptr ? std::string(pstrCatalog) : tView.tFormat.Text();

    std::string strText;
    size_t nArgument = 0;
    const char *p = strFormat.c_str();
    while (*p != '\0') {
        if (*p == '%') {
            char cConversion = p[1];
            p += cConversion != '\0' ? 2 : 1;
            // Drops the 'd' of "%ld", which would otherwise appear in the text: "Job %ld done"
            // with the item "7" becomes "Job 7 done" and not "Job 7d done".
            if (cConversion == 'l' && *p == 'd') {
                ++p;
            }
            // The conversion character itself does not matter, as the items are text already. A
            // conversion without an item left, as in a catalog text with more of them than the
            // record has, is replaced by nothing.
            if (nArgument < tView.vArguments.size()) {
                strText += tView.vArguments[nArgument++].Text();
            }
            continue;
        }
        const char *pStart = p;
        // Copies whole characters, so that a '%' is looked for only at the start of a character.
        StrGetChar(&p);
        strText.append(pStart, static_cast<size_t>(p - pStart));
    }
    strText.resize(WholeCharsPrefix(strText.c_str(), LOG_TEXT_MAX));
    // The search runs over the expanded and shortened text, so words from the arguments match too,
    // while anything beyond LOG_TEXT_MAX does not. NULL thus means either "no match" or "no
    // readable record".
    if (pstrMatch != nullptr && StrFindSubStringNoCase(strText.c_str(), pstrMatch) == nullptr) {
        return nullptr;
    }
    return CopyToPool(strText);
}

BooleanT LogHasObject(const ByteT *ptLogImage)
{
    RecordViewT tView;
    return ParseOwnSize(ptLogImage, tView) && tView.pObject != nullptr ? TRUE : FALSE;
}

BooleanT LogGetObject(const ByteT *ptLogImage, void **poObject)
{
    RecordViewT tView;
    if (poObject == nullptr) {
        return FALSE;
    }
    *poObject = nullptr;
    // The output is already NULL at this point, so a caller sees no stale pointer when the record
    // is malformed or carries no object. On success a newly rebuilt object is handed out.
    if (!ParseOwnSize(ptLogImage, tView) || tView.pObject == nullptr) {
        return FALSE;
    }
    return ObjReconstructFromMemory(poObject, tView.pObject, static_cast<long>(tView.nObject));
}

/* ---- Queries and level names ------------------------------------------------------------ */

LogdRequestEntriesO LogBuildRequest(BooleanT bNewFirst, const char *pstrSource, long lMaxEntries, long lTimeStart,
                                    long lTimeStop, const UniqueT *ptSessionId, long lJobId, long lWarnLevels,
                                    ListO oClasses, ListO oClients, BooleanT bOperatorOnly, const char *pstrGrep,
                                    BooleanT bThisSessionOnly)
{
    MemPoolIdT tPool = MemGetDefaultPoolId();
    LogFilterO oFilter = ObjNew(LogFilterS, LOGFILTER_MAGIC, LOGFILTER_DESCRIPTOR, nullptr, tPool);
    LogdRequestEntriesO oRequest =
        ObjNew(LogdRequestEntriesS, LOGD_REQUEST_ENTRIES_MAGIC, LOGD_REQUEST_ENTRIES_DESCRIPTOR, nullptr, tPool);
    // Either of the two may have been made when the other failed, so both are released.
    if (oFilter == nullptr || oRequest == nullptr) {
        ObjRelease(oFilter);
        ObjRelease(oRequest);
        return nullptr;
    }
    if (ptSessionId != nullptr) {
        oFilter->bMatchSession = TRUE;
        oFilter->tSessionId = *ptSessionId;
    }
    oFilter->lJobId = static_cast<int32_t>(lJobId);
    oFilter->lWarnLevels = static_cast<int32_t>(lWarnLevels);
    // The lists are shared with the caller by reference count, not copied; the caller keeps its
    // own reference. If the count cannot be raised, the field is left unset.
    if (oClasses != nullptr && ObjIncRefCount(oClasses)) {
        oFilter->oClasses = oClasses;
    }
    if (oClients != nullptr && ObjIncRefCount(oClients)) {
        oFilter->oClients = oClients;
    }
    oFilter->lTimeStart = static_cast<int32_t>(lTimeStart);
    oFilter->lTimeEnd = static_cast<int32_t>(lTimeStop);
    oFilter->bOperatorOnly = bOperatorOnly ? TRUE : FALSE;
    oFilter->bThisSessionOnly = bThisSessionOnly ? TRUE : FALSE;
    oRequest->bNewFirst = bNewFirst ? TRUE : FALSE;
    oRequest->lMaxEntries = static_cast<int32_t>(lMaxEntries);
    // From here the filter belongs to the request, so the error path below releases the request
    // alone.
    oRequest->oFilter = oFilter;
    bool bOk = true;
    if (pstrGrep != nullptr) {
        oFilter->pstrGrep = StrDuplicateIntoPool(pstrGrep, tPool);
        bOk = oFilter->pstrGrep != nullptr;
    }
    if (pstrSource != nullptr) {
        oRequest->pstrSource = StrDuplicateIntoPool(pstrSource, tPool);
        bOk = bOk && oRequest->pstrSource != nullptr;
    }
    // Checked after both strings, since a failed copy must not pass for "no grep" or "no source":
    // the query would then return more than was asked for.
    if (!bOk) {
        ObjRelease(oRequest);
        return nullptr;
    }
    return oRequest;
}

const char *LogGetWarningLevelString(long lWarningLevel)
{
    // The bounds are inclusive and a level between two of them gets the name of the higher one. A
    // level above the last row keeps the preset "Unknown". The name comes back in the current
    // language through its catalog id.
    const LevelNameS *ptRow = &gtUnknownLevel;
    for (const LevelNameS &tRow : gatLevelNames) {
        if (lWarningLevel <= tRow.lUpTo) {
            ptRow = &tRow;
            break;
        }
    }
    return LocaleGetStaticString(ptRow->pstrName, ptRow->lCatalogId);
}

BooleanT LogListWarningLevels(ListO *poList)
{
    if (poList == nullptr) {
        return FALSE;
    }
    *poList = nullptr;
    // Collected in a local list and handed out when complete, so the caller gets the full set of
    // levels or NULL.
    ListO oList = nullptr;
    if (!ListCreateFromPool(&oList, OBJ_INTEGER_MAGIC, MemGetDefaultPoolId())) {
        return FALSE;
    }
    for (const LevelNameS &tRow : gatLevelNames) {
        ObjIntegerO oLevel = ObjIntegerNew(tRow.lUpTo);
        // A level that was not taken into the list is still owned here, so it is released along
        // with the list.
        if (oLevel == nullptr || !ListPushLastItem(oList, &oLevel)) {
            ObjRelease(oLevel);
            ObjRelease(oList);
            return FALSE;
        }
    }
    // Appended separately because the unknown level is not a row of the table; it ends up last.
    ObjIntegerO oUnknown = ObjIntegerNew(gtUnknownLevel.lUpTo);
    if (oUnknown == nullptr || !ListPushLastItem(oList, &oUnknown)) {
        ObjRelease(oUnknown);
        ObjRelease(oList);
        return FALSE;
    }
    *poList = oList;
    return TRUE;
}

/* ---- Module hooks ------------------------------------------------------------------------ */

BooleanT LogInitialize()
{
    // The NULL test lets the hook run again, or after WrapImage has already made the template,
    // without creating a second one.
    if (gtMessageTemplate == nullptr &&
        !ObjTemplateCreate(&gtMessageTemplate, LogdMessageS, LOGD_MESSAGE_MAGIC, LOGD_MESSAGE_DESCRIPTOR, nullptr)) {
        return FALSE;
    }
    // Lets the object library's statistics report write through MonitorLog, and so to whatever log
    // destination is in force.
    ObjSetMonitorLogHook(MonitorLog);
    return TRUE;
}

BooleanT LogInitializeThread(QuillboxContextT *ptQbContext)
{
    // A NULL context means the current one. An existing cache map is kept, so repeated calls are
    // harmless.
    QuillboxContextLogS &tState = ptQbContext != nullptr ? ptQbContext->sLog : State();
    if (tState.oLocale == nullptr &&
        !MapCreate(&tState.oLocale, static_cast<long>(sizeof(LocaleEntryT)), LOCALE_CATALOG_GROW_SIZE,
                   LocaleLocateCachedEntry, LocaleFindCachedEntry, LocaleReleaseCachedEntry)) {
        return FALSE;
    }
    return TRUE;
}

void LogReleaseThread(QuillboxContextT *ptQbContext)
{
    QuillboxContextLogS &tState = ptQbContext != nullptr ? ptQbContext->sLog : State();
    // Gives up what the context owns: the cache, the catalog directory and the address. The log
    // class is not freed, as it is merely borrowed from whoever set it.
    ObjRelease(tState.oLocale);
    if (tState.pstrCatalog != nullptr) {
        char *pstrCatalog = const_cast<char *>(tState.pstrCatalog);
        MemFree(pstrCatalog);
        tState.pstrCatalog = nullptr;
    }
    ObjRelease(tState.oLogAddress);
    // With the flags and the callback cleared and the address given up, no destination is left
    // selected; one has to be set again before records from this context can arrive anywhere.
    tState.bLogDirect = FALSE;
    tState.bLogToSelf = FALSE;
    tState.fnSendCallback = nullptr;
}
