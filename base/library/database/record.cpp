/*
 * record.cpp - the records of the index database's tables: adding, reading
 * (whole and partial), modifying and deleting records, record ids, field
 * selections, and the per-record files of a table.
 *
 * A table's records file is an append-only sequence of blobs in database
 * form (dbformat.h); a record is reached only through the keys of the
 * table's indexes, which hold its offset.  Offsets are signed 32-bit in the
 * index, so the file never grows past 2^31 - 1 bytes: an add or a modify
 * that would pass that fails instead.
 *
 * Every changing operation keeps the anchors of the table's indexes, makes
 * its key changes in the block cache, writes the record, and only then
 * writes the indexes (IndxUpdateTable).  On any failure the cached changes
 * and the anchors are put back, so the indexes stay as they were and the
 * records they point to are untouched.  A modification never writes over
 * the record the indexes name: the new record goes to the end of the file
 * and the indexes are switched to it; then, when it fits the old place and
 * that commit is on disk, it is written there and the indexes are switched
 * back, and the copy at the end is cut off.  Wherever the process stops, the indexes name a whole
 * record, old or new.  Bytes of a failed write are cut off again.
 *
 * Nothing read from a records file is trusted: a record's length word must
 * end inside the file (inside the bytes already read, or else checked
 * against the file's size), and every variable member of a partial read
 * inside the record, before anything is allocated or read.  Reads keep
 * pages of the file within the block cache's budget (below); every write
 * drops the pages it touches.
 */
#include "indxdb.h"

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <memory>
#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "dirscan.h"
#include "blck_internal.h"
#include "blck_journal.h"
#include "indx.h"
#include "indx_btree.h"
#include "dense_table.h"
#include "indxdbinternal.h"
#include "mem.h"
#include "objwrap.h"
#include "procapi.h"
#include "strbase.h"
#include "trace.h"

KT_TRACE_MODULE("INDXREC ")

namespace {

/* Records files stay addressable by the index's signed 32-bit offsets. */
constexpr int64_t kMaxRecordsFileSize = INT32_MAX;

bool IsVariableField(IndxFieldO oField)
{
    switch (oField->eType) {
    case INDX_FIELD_TYPE_STRING:
    case INDX_FIELD_TYPE_STRING_CASE:
    case INDX_FIELD_TYPE_OBJECT:
    case INDX_FIELD_TYPE_DATA:
        return true;
    default:
        return false;
    }
}

IndxRecordWriteSeamFnT gfnWriteSeam = nullptr;

bool WriteAll(int iFd, const void *pBuffer, size_t lLength, int64_t llOffset)
{
    const auto *pb = static_cast<const ByteT *>(pBuffer);
    while (lLength > 0) {
        size_t lPass = lLength;
        if (gfnWriteSeam != nullptr) {
            lPass = std::min(std::max(gfnWriteSeam(llOffset, lLength), static_cast<size_t>(1)), lLength);
        }
        ssize_t lWritten = pwrite(iFd, pb, lPass, static_cast<off_t>(llOffset));
        if (lWritten < 0 && errno == EINTR) {
            continue;
        }
        if (lWritten <= 0) {
            return false;
        }
        pb += lWritten;
        lLength -= static_cast<size_t>(lWritten);
        llOffset += lWritten;
    }
    return true;
}

bool FileSizeOf(int iFd, int64_t *pllSize)
{
    struct stat tStat;
    if (fstat(iFd, &tStat) != 0) {
        return false;
    }
    *pllSize = tStat.st_size;
    return true;
}

/*
 * The records file's pages: 4 KB stretches of a table's records file, kept
 * between reads so that a record read again (a look-up, a walk) needs no
 * call to the file.  They share the budget of the table's block cache
 * ("Cache Blocks", blck.h) with the index blocks, four pages to a block, in
 * one least-recently-used order: at the start of a read, when pages and
 * block copies together pass the budget, the least recently used of both
 * go until a sixteenth of it is free (the block copies at the cache's next
 * trim, see blck_internal.h).  A read that goes on where the last page
 * read from the file ended reads kReadAheadPages at once, so a walk in the
 * order records were written needs few calls.  A page shorter than 4 KB
 * ends at the end of the file.  Only this process writes the file (its
 * database is locked) and every write goes through WriteRecordBytes or
 * CutRecordsFile, which drop the pages they touch; closing the table drops
 * them all.  Nothing in a page is trusted: every read checks a record's
 * length and members as before.
 */
constexpr int64_t kPageSize = 4096;
constexpr size_t kPagesPerBlock = static_cast<size_t>(BLCK_BLOCK_SIZE / kPageSize);
constexpr size_t kReadAheadPages = 16;
/* A trim frees this share of the budget (one sixteenth). */
constexpr size_t kTrimShare = 16;
static_assert(BLCK_BLOCK_SIZE % kPageSize == 0, "pages divide a block");

struct PageS {
    ByteT *pbData = nullptr; /* one of the table's page buffers */
    size_t lValid = 0; /* bytes of the file in the page; fewer than kPageSize: the end of the file */
    uint64_t llUsed = 0;
};

struct PagesS {
    int iFd = -1;
    DenseTable<PageS> tPages; /* by page number (offset / kPageSize) */
    int64_t llLastRead = -2;                   /* the last page read from the file */
    /*
     * The pages' buffers, carved from chunks of kChunkPages and used again
     * when their pages go: the heap's allocation of a 4 KB buffer cost a
     * tenth of a look-up.  The chunks go with the table; there are never
     * more buffers than the most pages the table held at once (the budget)
     * and one chunk.
     */
    std::vector<std::unique_ptr<ByteT[]>> vChunks;
    std::vector<ByteT *> vSpare;
};

constexpr size_t kChunkPages = 64;

/* Drops the pages for which fn(page number, page) is true; their buffers are kept for other pages. */
template <typename F> void DropPagesIf(PagesS &tPages, F fn)
{
    tPages.tPages.EraseIf(fn, [&tPages](ByteT *pb) { tPages.vSpare.push_back(pb); });
}

/* A buffer for a page; nullptr when out of memory. */
ByteT *PageBuffer(PagesS &tPages)
{
    if (tPages.vSpare.empty()) {
        std::unique_ptr<ByteT[]> pbChunk(new (std::nothrow) ByteT[kChunkPages * kPageSize]);
        if (pbChunk == nullptr) {
            return nullptr;
        }
        for (size_t i = kChunkPages; i-- > 0;) {
            tPages.vSpare.push_back(pbChunk.get() + i * kPageSize);
        }
        tPages.vChunks.push_back(std::move(pbChunk));
    }
    ByteT *pb = tPages.vSpare.back();
    tPages.vSpare.pop_back();
    return pb;
}

std::unordered_map<const void *, PagesS> &RecordPages()
{
    static auto *pmPages = new std::unordered_map<const void *, PagesS>();
    return *pmPages;
}

/* Keeps pages and block copies within the budget; no pointer into a page may be held. */
void TrimPages(IndxTableO oTable, PagesS &tPages)
{
    size_t lHeldPages = tPages.tPages.Size();
    size_t lBudget = BlckCacheBound(oTable->oBlck) * kPagesPerBlock;
    size_t lCopies = BlckCacheCopies(oTable->oBlck) * kPagesPerBlock;
    if (lHeldPages + lCopies <= lBudget) {
        return;
    }
    /* (last use, pages' worth): everything used before the cut goes. */
    std::vector<uint64_t> vCopies;
    BlckCacheAges(oTable->oBlck, &vCopies);
    std::vector<std::pair<uint64_t, size_t>> vAges;
    vAges.reserve(lHeldPages + vCopies.size());
    tPages.tPages.ForEach([&vAges](int64_t, const PageS &tPage) { vAges.emplace_back(tPage.llUsed, 1); });
    for (uint64_t llUsed : vCopies) {
        vAges.emplace_back(llUsed, kPagesPerBlock);
    }
    /*
     * The cut: the oldest uses, by a histogram of the ticks (one pass, no
     * sort), until what stays fits in kKeepShare of the budget.
     */
    size_t lHeld = lHeldPages + vCopies.size() * kPagesPerBlock;
    size_t lKeep = lBudget - lBudget / kTrimShare;
    uint64_t llOldest = UINT64_MAX;
    uint64_t llNewest = 0;
    for (const auto &tAge : vAges) {
        llOldest = std::min(llOldest, tAge.first);
        llNewest = std::max(llNewest, tAge.first);
    }
    constexpr uint64_t kBuckets = 1024;
    uint64_t llSpan = llNewest - llOldest + 1;
    std::vector<size_t> vWeights(kBuckets, 0);
    for (const auto &tAge : vAges) {
        vWeights[(tAge.first - llOldest) * kBuckets / llSpan] += tAge.second;
    }
    uint64_t llCut = llOldest;
    for (uint64_t b = 0; b < kBuckets && lHeld > lKeep; ++b) {
        lHeld -= vWeights[b];
        /* The first tick of the next bucket: every tick of bucket b is below it. */
        llCut = llOldest + ((b + 1) * llSpan + kBuckets - 1) / kBuckets;
    }
    DropPagesIf(tPages, [llCut](int64_t, const PageS &tPage) { return tPage.llUsed < llCut; });
    BlckDropCopiesUsedBefore(oTable->oBlck, llCut);
}

/* Drops the pages that hold any of the bytes from llOffset on (lLength 0: to the end of the file). */
void DropPages(IndxTableO oTable, int64_t llOffset, size_t lLength)
{
    auto &mAll = RecordPages();
    auto it = mAll.find(oTable);
    if (it == mAll.end()) {
        return;
    }
    PagesS &tPages = it->second;
    int64_t llFirst = llOffset / kPageSize;
    if (lLength == 0 || lLength / static_cast<size_t>(kPageSize) + 2 > tPages.tPages.Size()) {
        int64_t llLast = lLength == 0 ? INT64_MAX : (llOffset + static_cast<int64_t>(lLength) - 1) / kPageSize;
        DropPagesIf(tPages, [&](int64_t llPage, const PageS &) { return llPage >= llFirst && llPage <= llLast; });
        return;
    }
    for (int64_t llPage = llFirst; llPage * kPageSize < llOffset + static_cast<int64_t>(lLength); ++llPage) {
        if (ByteT *pb = tPages.tPages.Erase(llPage); pb != nullptr) {
            tPages.vSpare.push_back(pb);
        }
    }
}

class RecordReader {
public:
    RecordReader(IndxTableO oTable, int64_t llOffset)
        : m_oBlck(oTable->oBlck), m_tPages(RecordPages()[oTable]), m_iFd(oTable->tFile), m_llOffset(llOffset)
    {
        if (m_tPages.iFd != m_iFd) {
            DropPagesIf(m_tPages, [](int64_t, const PageS &) { return true; });
            m_tPages.iFd = m_iFd;
        }
        TrimPages(oTable, m_tPages);
    }
    /* Finds or reads the page at the record's offset; false on an error. */
    bool Start()
    {
        const PageS *ptPage = Page(m_llOffset / kPageSize);
        if (ptPage == nullptr) {
            return false;
        }
        size_t lIn = static_cast<size_t>(m_llOffset % kPageSize);
        m_pbFirst = ptPage->pbData + lIn;
        m_lGot = ptPage->lValid > lIn ? ptPage->lValid - lIn : 0;
        m_bFileEnds = ptPage->lValid < static_cast<size_t>(kPageSize);
        return true;
    }
    /* Whether the record's lLength bytes end inside the file. */
    bool Inside(uint64_t lLength) const
    {
        if (lLength <= m_lGot) {
            return true;
        }
        if (m_bFileEnds) {
            return false;
        }
        int64_t llSize = 0;
        return FileSizeOf(m_iFd, &llSize) && m_llOffset + static_cast<int64_t>(lLength) <= llSize;
    }
    /* The record's first lLength bytes where they lie in one page; nullptr when they do not. */
    const ByteT *InOnePage(uint64_t lLength) const
    {
        return lLength <= m_lGot ? m_pbFirst : nullptr;
    }
    /* Exactly lLength bytes at lAt from the record's start; false on an error or a short file. */
    bool Read(void *pBuffer, size_t lLength, uint64_t lAt)
    {
        auto *pb = static_cast<ByteT *>(pBuffer);
        if (lAt < m_lGot) {
            size_t lHere = std::min(lLength, m_lGot - static_cast<size_t>(lAt));
            memcpy(pb, m_pbFirst + lAt, lHere);
            pb += lHere;
            lLength -= lHere;
            lAt += lHere;
        }
        while (lLength > 0) {
            int64_t llAt = m_llOffset + static_cast<int64_t>(lAt);
            const PageS *ptPage = Page(llAt / kPageSize);
            size_t lIn = static_cast<size_t>(llAt % kPageSize);
            if (ptPage == nullptr || ptPage->lValid <= lIn) {
                return false;
            }
            size_t lHere = std::min(lLength, ptPage->lValid - lIn);
            memcpy(pb, ptPage->pbData + lIn, lHere);
            pb += lHere;
            lLength -= lHere;
            lAt += lHere;
        }
        return true;
    }

private:
    /* The page, read from the file when it is not kept; nullptr on an error. */
    const PageS *Page(int64_t llPage)
    {
        if (PageS *ptPage = m_tPages.tPages.Find(llPage); ptPage != nullptr) {
            ptPage->llUsed = BlckCacheTick(m_oBlck);
            return ptPage;
        }
        size_t lPages = llPage == m_tPages.llLastRead + 1 ? kReadAheadPages : 1;
        static auto *pvBuffer = new std::vector<ByteT>(kReadAheadPages * kPageSize);
        size_t lGot = 0;
        if (!BlckReadAt(m_iFd, llPage * kPageSize, pvBuffer->data(), lPages * static_cast<size_t>(kPageSize),
                        &lGot)) {
            return nullptr;
        }
        for (size_t i = 0; i < lPages && (i == 0 || i * static_cast<size_t>(kPageSize) < lGot); ++i) {
            size_t lAt = i * static_cast<size_t>(kPageSize);
            PageS *ptPage = m_tPages.tPages.Find(llPage + static_cast<int64_t>(i));
            if (ptPage == nullptr) {
                ptPage = m_tPages.tPages.Make(llPage + static_cast<int64_t>(i), PageBuffer(m_tPages));
                if (ptPage == nullptr) {
                    break;
                }
                ptPage->lValid = lGot > lAt ? std::min(lGot - lAt, static_cast<size_t>(kPageSize)) : 0;
                memcpy(ptPage->pbData, pvBuffer->data() + lAt, ptPage->lValid);
            }
            ptPage->llUsed = BlckCacheTick(m_oBlck);
            m_tPages.llLastRead = llPage + static_cast<int64_t>(i);
        }
        /* Found again: a page made after it may have moved the table's slots. */
        return m_tPages.tPages.Find(llPage);
    }

    BlckControlO m_oBlck;
    PagesS &m_tPages;
    int m_iFd;
    int64_t m_llOffset;
    const ByteT *m_pbFirst = nullptr;
    size_t m_lGot = 0;
    bool m_bFileEnds = false;
};

/* The tables whose records files were written since their last sync. */
std::unordered_set<const void *> &UnsyncedTables()
{
    static auto *psTables = new std::unordered_set<const void *>();
    return *psTables;
}

/* Writes record bytes; the kept pages they touch are dropped first. */
bool WriteRecordBytes(IndxTableO oTable, const ByteT *pb, size_t lLength, int64_t llOffset)
{
    DropPages(oTable, llOffset, lLength);
    UnsyncedTables().insert(oTable);
    return WriteAll(oTable->tFile, pb, lLength, llOffset);
}

const char *NameOf(IndxTableO oTable)
{
    return oTable != nullptr && oTable->pstrName != nullptr ? oTable->pstrName : "(null)";
}

/* The open table of a cursor; nullptr for anything else. */
IndxTableO TableOfCursor(IndxCursorO oCursor)
{
    if (!ObjCheckType(oCursor, INDX_CURSOR_MAGIC) || !ObjCheckType(oCursor->oField, INDX_FIELD_MAGIC)) {
        return nullptr;
    }
    IndxTableO oTable = oCursor->oField->oTable;
    return IndxTableIsOpen(oTable) ? oTable : nullptr;
}

/* The cursor stands on a key (status 3). */
bool OnKey(IndxCursorO oCursor)
{
    return TableOfCursor(oCursor) != nullptr && oCursor->eStatus == eIndxCursorStatusOnKey &&
           oCursor->oKey != nullptr;
}

long RecordIdOf(IndxTableO oTable, const ObjDataFieldT &tBlob)
{
    return static_cast<int32_t>(DbGetU32(static_cast<const ByteT *>(tBlob.pData) + oTable->lIdOffset));
}

bool BlobFits(IndxTableO oTable, const ObjDataFieldT &tBlob)
{
    return tBlob.pData != nullptr && tBlob.lSize >= oTable->lFixedSize && tBlob.lSize >= DB_RECORD_HEADER_SIZE &&
           tBlob.lSize <= kMaxRecordsFileSize;
}

/* Inserts (or deletes) the record's key in every indexed field, each through a cursor of its own. */
bool ChangeKeys(IndxTableO oTable, const ObjDataFieldT &tRecord, long lOffset, bool bInsert)
{
    for (IndxFieldO oField : IndxTableFields(oTable)) {
        if (!oField->bIndexed) {
            continue;
        }
        IndxCursorO oCursor = nullptr;
        if (!IndxGetCursor(&oCursor, oField)) {
            return false;
        }
        BooleanT bDone = bInsert ? IndxInsertKey(oCursor, lOffset, &tRecord) : IndxDeleteKey(oCursor, &tRecord);
        IndxReleaseCursor(&oCursor);
        if (!bDone) {
            TraceMessageInline(1, 0, eTraceLevelAlways, "%s key of field '%s' failed",
                               bInsert ? "Inserting the" : "Deleting the", oField->pstrName);
            return false;
        }
    }
    return true;
}

/* The bytes of a variable member of a blob, or nullptr when they do not lie inside it. */
const ByteT *MemberBytes(const ObjDataFieldT &tBlob, long lFieldOffset, uint32_t *plLength)
{
    const auto *pb = static_cast<const ByteT *>(tBlob.pData);
    *plLength = DbGetU32(pb + lFieldOffset);
    uint32_t lOffset = DbGetU32(pb + lFieldOffset + 4);
    if (static_cast<uint64_t>(lOffset) + *plLength > static_cast<uint64_t>(tBlob.lSize)) {
        return nullptr;
    }
    return pb + lOffset;
}

/*
 * The field's key holds the same bytes in both records (both have the same
 * id), so a record written elsewhere keeps its entry with the new offset.
 */
bool SameKey(IndxFieldO oField, const ObjDataFieldT &tOld, const ObjDataFieldT &tNew)
{
    const auto *pbOld = static_cast<const ByteT *>(tOld.pData) + oField->lOffset;
    const auto *pbNew = static_cast<const ByteT *>(tNew.pData) + oField->lOffset;
    switch (oField->eKeyType) {
    case INDX_KEY_TYPE_ID:
        return true;
    case INDX_KEY_TYPE_INTEGER:
        return memcmp(pbOld, pbNew, 4) == 0;
    case INDX_KEY_TYPE_INT64:
        return memcmp(pbOld, pbNew, 8) == 0;
    case INDX_KEY_TYPE_UNIQUE:
        return memcmp(pbOld, pbNew, 32) == 0;
    case INDX_KEY_TYPE_STRING:
    case INDX_KEY_TYPE_STRING_CASE: {
        uint32_t lOld = 0;
        uint32_t lNew = 0;
        const ByteT *pbOldText = MemberBytes(tOld, oField->lOffset, &lOld);
        const ByteT *pbNewText = MemberBytes(tNew, oField->lOffset, &lNew);
        return pbOldText != nullptr && pbNewText != nullptr && lOld == lNew && memcmp(pbOldText, pbNewText, lOld) == 0;
    }
    default:
        return false;
    }
}

/*
 * Moves the record's keys from the old record at lOldOffset to the new one
 * at lNewOffset: a field whose key is the same in both only changes the
 * offset of its entry, the others delete the old key and insert the new.
 */
bool MoveKeys(IndxTableO oTable, const ObjDataFieldT &tOld, long lOldOffset, const ObjDataFieldT &tNew,
              long lNewOffset)
{
    for (IndxFieldO oField : IndxTableFields(oTable)) {
        if (!oField->bIndexed) {
            continue;
        }
        IndxCursorO oCursor = nullptr;
        if (!IndxGetCursor(&oCursor, oField)) {
            return false;
        }
        bool bDone;
        const char *pstrWhat = "Error failed to delete old key";
        if (SameKey(oField, tOld, tNew)) {
            pstrWhat = "Error failed to move key";
            bDone = IndxRelinkKey(oCursor, &tNew, lOldOffset, lNewOffset);
        } else {
            bDone = IndxDeleteKey(oCursor, &tOld);
            if (bDone) {
                pstrWhat = "Error failed to insert new key";
                bDone = IndxInsertKey(oCursor, lNewOffset, &tNew);
            }
        }
        IndxReleaseCursor(&oCursor);
        if (!bDone) {
            TraceMessageInline(73, 0, eTraceLevelAlways, "%s (field '%s')", pstrWhat, oField->pstrName);
            return false;
        }
    }
    return true;
}

/* Cuts bytes that no key names from the end of the records file. */
void CutRecordsFile(IndxTableO oTable, int64_t llEnd)
{
    DropPages(oTable, llEnd, 0);
    if (ftruncate(oTable->tFile, static_cast<off_t>(llEnd)) != 0) {
        TraceMessageInline(55, 0, eTraceLevelAlways, "Failed to cut the records file of '%s' at %ld: %s",
                           NameOf(oTable), static_cast<long>(llEnd), strerror(errno));
    }
}

/* A failed key change: a damaged or unreadable index keeps its own code, anything else is a failed write. */
void SetKeyChangeError()
{
    if (IndxError() == INDX_ERROR_NONE) {
        IndxSetError(INDX_ERROR_WRITE);
    }
}

/* Ends a changing operation: the indexes are written, or every change is put back. */
BooleanT Finish(IndxTableO oTable, const std::vector<IndxAnchorsS> &vAnchors, bool bOk)
{
    if (bOk && IndxUpdateTable(oTable)) {
        return TRUE;
    }
    IndxBackoutWithAnchors(oTable, vAnchors);
    return FALSE;
}

/*
 * The whole record at an offset into a new block.  The length word must
 * cover at least the fixed part and end inside the file.  With pbBorrowed,
 * a record that lies in one kept page is not copied: ptBlob then points
 * into the page (*pbBorrowed true), valid until the table's next read or
 * write, and must not be freed.
 */
bool ReadRecord(ObjDataFieldT *ptBlob, IndxTableO oTable, long lOffset, bool *pbBorrowed = nullptr)
{
    if (lOffset < 0 || lOffset > kMaxRecordsFileSize) {
        TraceMessageInline(10, 0, eTraceLevelAlways, "Failed to seek to record at %ld in table '%s'", lOffset,
                           NameOf(oTable));
        IndxLog(1305, 80, "Failed to seek to record at %ld in table '%s'", lOffset, NameOf(oTable));
        IndxSetError(INDX_ERROR_SEEK);
        return false;
    }
    ByteT abHeader[DB_RECORD_HEADER_SIZE];
    uint32_t lLength = 0;
    RecordReader tReader(oTable, lOffset);
    bool bHeader = tReader.Start() && tReader.Read(abHeader, sizeof(abHeader), 0);
    if (bHeader) {
        lLength = DbGetU32(abHeader);
        bHeader = lLength >= static_cast<uint32_t>(DB_RECORD_HEADER_SIZE) &&
                  lLength >= static_cast<uint32_t>(oTable->lFixedSize);
    }
    if (!bHeader) {
        TraceMessageInline(11, 0, eTraceLevelAlways, "Failed to retrive record header at %ld from table '%s'",
                           lOffset, NameOf(oTable));
        IndxLog(1304, 80, "Failed to retrive record header at %ld from table '%s'", lOffset, NameOf(oTable));
        IndxSetError(INDX_ERROR_READ);
        return false;
    }
    if (!tReader.Inside(lLength)) {
        TraceMessageInline(12, 0, eTraceLevelAlways, "Record length %lu at %ld passes the end of table '%s'",
                           static_cast<unsigned long>(lLength), lOffset, NameOf(oTable));
        IndxLog(1303, 80, "Failed to retrive %ld byte record at %ld from table '%s'", static_cast<long>(lLength),
                lOffset, NameOf(oTable));
        IndxSetError(INDX_ERROR_READ);
        return false;
    }
    if (pbBorrowed != nullptr) {
        const ByteT *pbInPage = tReader.InOnePage(lLength);
        *pbBorrowed = pbInPage != nullptr;
        if (pbInPage != nullptr) {
            ptBlob->pData = const_cast<ByteT *>(pbInPage);
            ptBlob->lSize = static_cast<long>(lLength);
            return true;
        }
    }
    auto *pbRecord = static_cast<ByteT *>(MemAllocateFromPool(static_cast<long>(lLength), MemGetDefaultPoolId()));
    if (pbRecord == nullptr) {
        IndxSetError(INDX_ERROR_READ);
        return false;
    }
    if (!tReader.Read(pbRecord, lLength, 0)) {
        TraceMessageInline(13, 0, eTraceLevelAlways, "Failed to retrive %lu byte record at %ld from table '%s'",
                           static_cast<unsigned long>(lLength), lOffset, NameOf(oTable));
        IndxLog(1303, 80, "Failed to retrive %ld byte record at %ld from table '%s'", static_cast<long>(lLength),
                lOffset, NameOf(oTable));
        MemFree(pbRecord);
        IndxSetError(INDX_ERROR_READ);
        return false;
    }
    ptBlob->pData = pbRecord;
    ptBlob->lSize = static_cast<long>(lLength);
    return true;
}

/*
 * The fixed part of the record at an offset and the selected variable
 * members (none without a selection).  The result's length word keeps the
 * stored length; a member that is not selected has length 0; a selected
 * member's offset is rewritten to its place in the result.
 */
bool ReadPartialRecord(ObjDataFieldT *ptBlob, IndxTableO oTable, long lOffset, const int32_t *alSelection)
{
    if (lOffset < 0 || lOffset > kMaxRecordsFileSize) {
        TraceMessageInline(20, 0, eTraceLevelAlways, "Failed to seek to record");
        IndxSetError(INDX_ERROR_SEEK);
        return false;
    }
    long lFixed = oTable->lFixedSize;
    std::vector<ByteT> vRecord(static_cast<size_t>(lFixed));
    RecordReader tReader(oTable, lOffset);
    bool bOk = tReader.Start() && tReader.Read(vRecord.data(), vRecord.size(), 0);
    uint32_t lStored = bOk ? DbGetU32(vRecord.data()) : 0;
    if (bOk && (lStored < static_cast<uint32_t>(lFixed) || !tReader.Inside(lStored))) {
        TraceMessageInline(21, 0, eTraceLevelAlways, "Record length %lu at %ld does not fit table '%s'",
                           static_cast<unsigned long>(lStored), lOffset, NameOf(oTable));
        bOk = false;
    }
    if (!bOk) {
        TraceMessageInline(22, 0, eTraceLevelAlways, "Failed to read fixed part of record");
        IndxLog(1307, 96, "Faiedl to read record from table '%s'", NameOf(oTable));
        IndxSetError(INDX_ERROR_READ);
        return false;
    }

    std::vector<IndxFieldO> vFields = IndxTableFields(oTable);
    struct PieceS {
        ByteT *pbMember;
        uint32_t lLength;
        uint32_t lOffset;
    };
    std::vector<PieceS> vPieces;
    uint64_t llVariable = 0;
    for (size_t i = 0; i < vFields.size(); ++i) {
        if (!IsVariableField(vFields[i])) {
            continue;
        }
        ByteT *pbMember = vRecord.data() + vFields[i]->lOffset;
        uint32_t lLength = DbGetU32(pbMember);
        uint32_t lMemberOffset = DbGetU32(pbMember + 4);
        bool bSelected = alSelection != nullptr && alSelection[i] == 1 && lLength != 0;
        if (!bSelected) {
            DbPutU32(pbMember, 0);
            continue;
        }
        if (lMemberOffset < static_cast<uint32_t>(lFixed) ||
            static_cast<uint64_t>(lMemberOffset) + lLength > lStored) {
            TraceMessageInline(23, 0, eTraceLevelAlways, "Field '%s' (%lu bytes at %lu) lies outside its record",
                               vFields[i]->pstrName, static_cast<unsigned long>(lLength),
                               static_cast<unsigned long>(lMemberOffset));
            IndxLog(1306, 96, "Failed to retrive record field from table '%s'", NameOf(oTable));
            IndxSetError(INDX_ERROR_READ);
            return false;
        }
        vPieces.push_back({pbMember, lLength, lMemberOffset});
        llVariable += lLength;
    }
    if (alSelection != nullptr) {
        TraceMessageInline(24, 0, eTraceLevelLibVerbose, "There are %lu bytes of variable data",
                           static_cast<unsigned long>(llVariable));
    }
    /* Offsets into the members of vRecord stay valid: it is resized only below, once. */
    std::vector<size_t> vMemberAt;
    for (const PieceS &tPiece : vPieces) {
        vMemberAt.push_back(static_cast<size_t>(tPiece.pbMember - vRecord.data()));
    }
    vRecord.resize(static_cast<size_t>(lFixed) + static_cast<size_t>(llVariable));
    size_t lPlace = static_cast<size_t>(lFixed);
    for (size_t i = 0; i < vPieces.size(); ++i) {
        const PieceS &tPiece = vPieces[i];
        if (!tReader.Read(vRecord.data() + lPlace, tPiece.lLength, tPiece.lOffset)) {
            IndxLog(1306, 96, "Failed to retrive record field from table '%s'", NameOf(oTable));
            TraceMessageInline(25, 0, eTraceLevelAlways, "Failed to read %lu bytes",
                               static_cast<unsigned long>(tPiece.lLength));
            IndxSetError(INDX_ERROR_READ);
            return false;
        }
        TraceMessageInline(26, 0, eTraceLevelLibVerbose, "Read %lu byte field",
                           static_cast<unsigned long>(tPiece.lLength));
        DbPutU32(vRecord.data() + vMemberAt[i] + 4, static_cast<uint32_t>(lPlace));
        lPlace += tPiece.lLength;
    }
    auto *pbResult =
        static_cast<ByteT *>(MemAllocateFromPool(static_cast<long>(vRecord.size()), MemGetDefaultPoolId()));
    if (pbResult == nullptr) {
        IndxSetError(INDX_ERROR_READ);
        return false;
    }
    memcpy(pbResult, vRecord.data(), vRecord.size());
    ptBlob->pData = pbResult;
    ptBlob->lSize = static_cast<long>(vRecord.size());
    return true;
}

/* Wraps a blob read from the table in a record object of the table's class. */
bool WrapRecord(DbRecordO *poRecord, IndxTableO oTable, ObjDataFieldT *ptBlob)
{
    if (!DbRecordCreate(poRecord, static_cast<long>(oTable->lObjectMagic), oTable->pstrFormat, ptBlob->pData,
                        ptBlob->lSize)) {
        MemFree(ptBlob->pData);
        return false;
    }
    ptBlob->pData = nullptr;
    return true;
}

/* The record's Id member must name the key's record, or the index and the records file disagree. */
bool IdMatchesKey(IndxTableO oTable, const ObjDataFieldT &tBlob, IndxCursorO oCursor)
{
    long lId = RecordIdOf(oTable, tBlob);
    if (lId != oCursor->oKey->lRecordId) {
        TraceMessageInline(30, 0, eTraceLevelAlways,
                           "Table %s: Cursor Key id %ld does not match record at %ld with id %ld", NameOf(oTable),
                           static_cast<long>(oCursor->oKey->lRecordId), static_cast<long>(oCursor->oKey->lFileOffset),
                           lId);
        IndxSetError(INDX_ERROR_INDEX_DAMAGED);
        return false;
    }
    return true;
}

bool CreateRecordFile(IndxTableO oTable, long lRecordId)
{
    char *pstrPath = nullptr;
    if (!IndxGetFilePath(&pstrPath, oTable, lRecordId)) {
        TraceMessageInline(40, 0, eTraceLevelAlways, "Failed to create file name");
        return false;
    }
    int iFd = open(pstrPath, O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (iFd < 0) {
        TraceMessageInline(41, 0, eTraceLevelAlways, "Failed to create file %s: %s", pstrPath, strerror(errno));
        MemFree(pstrPath);
        return false;
    }
    close(iFd);
    MemFree(pstrPath);
    return true;
}

BooleanT AddRecordStep(long lRecordId, IndxTableO oTable, ObjDataFieldT *ptBlob, bool bWithFile)
{
    IndxClearError();
    if (!IndxTableIsOpen(oTable) || ptBlob == nullptr || !BlobFits(oTable, *ptBlob) || lRecordId < 1 ||
        lRecordId > INT32_MAX) {
        IndxSetError(INDX_ERROR_INVALID_ARGUMENT);
        return FALSE;
    }
    auto *pbBlob = static_cast<ByteT *>(ptBlob->pData);
    DbPutU32(pbBlob, static_cast<uint32_t>(ptBlob->lSize));
    DbPutU32(pbBlob + oTable->lIdOffset, static_cast<uint32_t>(lRecordId));
    int64_t llEnd = 0;
    if (!FileSizeOf(oTable->tFile, &llEnd)) {
        TraceMessageInline(50, 0, eTraceLevelAlways, "Failed to seek to record");
        IndxSetError(INDX_ERROR_SEEK);
        return FALSE;
    }
    if (llEnd + ptBlob->lSize > kMaxRecordsFileSize) {
        TraceMessageInline(51, 0, eTraceLevelAlways, "Records file of table '%s' would pass %ld bytes",
                           NameOf(oTable), static_cast<long>(kMaxRecordsFileSize));
        IndxSetError(INDX_ERROR_WRITE);
        return FALSE;
    }
    if (!ChangeKeys(oTable, *ptBlob, static_cast<long>(llEnd), true)) {
        TraceMessageInline(52, 0, eTraceLevelAlways, "Failed to insert key");
        TraceMessageInline(53, 0, eTraceLevelAlways, "Failed to update indices");
        SetKeyChangeError();
        return FALSE;
    }
    if (!WriteRecordBytes(oTable, pbBlob, static_cast<size_t>(ptBlob->lSize), llEnd)) {
        TraceMessageInline(54, 0, eTraceLevelAlways, "Failed to write record");
        IndxLog(1302, 96, "Failed to write record in table '%s'", NameOf(oTable));
        /* Nothing refers to the bytes after the old end. */
        CutRecordsFile(oTable, llEnd);
        IndxSetError(INDX_ERROR_WRITE);
        return FALSE;
    }
    if (bWithFile && oTable->bHasFiles && !CreateRecordFile(oTable, lRecordId)) {
        return FALSE;
    }
    TraceMessageInline(56, 0, eTraceLevelLibVerbose, "Record %ld of %ld bytes at %ld", lRecordId, ptBlob->lSize,
                       static_cast<long>(llEnd));
    return TRUE;
}

bool MagicMatches(IndxTableO oTable, DbRecordO oRecord, const char *pstrFormat)
{
    if (oRecord->lMagic != oTable->lObjectMagic) {
        TraceMessageInline(60, 0, eTraceLevelAlways, pstrFormat, static_cast<unsigned long>(oRecord->lMagic),
                           static_cast<unsigned long>(oTable->lObjectMagic));
        IndxSetError(INDX_ERROR_WRONG_MAGIC);
        return false;
    }
    return true;
}

} // namespace

void IndxDropReadAhead(IndxTableO oTable)
{
    RecordPages().erase(oTable);
}

namespace {

struct ObserverS {
    IndxChangeFnT fn;
    void *pCookie;
};

std::unordered_map<const void *, ObserverS> &Observers()
{
    static auto *pmObservers = new std::unordered_map<const void *, ObserverS>();
    return *pmObservers;
}

/* Tells the table's observer of a finished change (ptRecord NULL: deleted). */
void Tell(IndxTableO oTable, long lRecordId, const ObjDataFieldT *ptRecord)
{
    auto it = Observers().find(oTable);
    if (it != Observers().end()) {
        ObserverS tObserver = it->second;
        tObserver.fn(oTable, lRecordId, ptRecord, tObserver.pCookie);
    }
}

} // namespace

void IndxSetChangeObserver(IndxTableO oTable, IndxChangeFnT fnObserver, void *pCookie)
{
    if (fnObserver == nullptr) {
        Observers().erase(oTable);
    } else if (ObjCheckType(oTable, INDX_TABLE_MAGIC)) {
        Observers()[oTable] = {fnObserver, pCookie};
    }
}

void IndxDropObserver(IndxTableO oTable)
{
    Observers().erase(oTable);
}

bool IndxSyncRecords(IndxTableO oTable)
{
    if (UnsyncedTables().count(oTable) == 0) {
        return true;
    }
    if (oTable->tFile < 0 || !BlckJournalSync(oTable->tFile)) {
        return false;
    }
    UnsyncedTables().erase(oTable);
    return true;
}

void IndxSetRecordWriteSeam(IndxRecordWriteSeamFnT fnSeam)
{
    gfnWriteSeam = fnSeam;
}

/* ---- Adding ------------------------------------------------------------------------------- */

BooleanT IndxAddRecord(long lRecordId, IndxTableO oTable, ObjDataFieldT *ptBlob)
{
    return AddRecordStep(lRecordId, oTable, ptBlob, true);
}

BooleanT IndxAddRecordOnly(long lRecordId, IndxTableO oTable, ObjDataFieldT *ptBlob)
{
    return AddRecordStep(lRecordId, oTable, ptBlob, false);
}

BooleanT IndxAddRecordToTable(long *plNewId, IndxTableO oTable, DbRecordO oRecord)
{
    IndxClearError();
    if (plNewId == nullptr || !IndxTableIsOpen(oTable) || !ObjCheckType(oRecord, DB_RECORD_MAGIC)) {
        IndxSetError(INDX_ERROR_INVALID_ARGUMENT);
        return FALSE;
    }
    if (!MagicMatches(oTable, oRecord, "Magic %lx does not match %lx")) {
        return FALSE;
    }
    if (oTable->lLastRecordId >= INT32_MAX) {
        TraceMessageInline(61, 0, eTraceLevelAlways, "Table '%s' has no record id left", NameOf(oTable));
        IndxSetError(INDX_ERROR_INVALID_ARGUMENT);
        return FALSE;
    }
    long lId = static_cast<long>(oTable->lLastRecordId) + 1;
    oTable->lLastRecordId = static_cast<int32_t>(lId);
    oTable->bTableModified = TRUE;
    TraceMessageInline(62, 0, eTraceLevelLibVerbose, "New record id is %ld", lId);
    std::vector<IndxAnchorsS> vAnchors = IndxSaveAnchors(oTable);
    if (!Finish(oTable, vAnchors, IndxAddRecord(lId, oTable, &oRecord->tBlob))) {
        return FALSE;
    }
    *plNewId = lId;
    Tell(oTable, lId, &oRecord->tBlob);
    return TRUE;
}

BooleanT IndxSetRecordInTable(long lRecordId, IndxTableO oTable, DbRecordO oRecord)
{
    IndxClearError();
    if (!IndxTableIsOpen(oTable) || !ObjCheckType(oRecord, DB_RECORD_MAGIC) || lRecordId < 1 ||
        lRecordId > INT32_MAX) {
        IndxSetError(INDX_ERROR_INVALID_ARGUMENT);
        return FALSE;
    }
    if (!MagicMatches(oTable, oRecord, "Magic %lx for record to set does not match %lx")) {
        return FALSE;
    }
    oTable->bTableModified = TRUE;
    std::vector<IndxAnchorsS> vAnchors = IndxSaveAnchors(oTable);
    int32_t lOldLast = oTable->lLastRecordId;
    bool bOk = IndxAddRecord(lRecordId, oTable, &oRecord->tBlob);
    if (bOk && lRecordId > oTable->lLastRecordId) {
        oTable->lLastRecordId = static_cast<int32_t>(lRecordId);
    }
    if (!Finish(oTable, vAnchors, bOk)) {
        oTable->lLastRecordId = lOldLast;
        return FALSE;
    }
    Tell(oTable, lRecordId, &oRecord->tBlob);
    return TRUE;
}

BooleanT IndxAddObjectToTable(long *plNewId, IndxTableO oTable, void *oObject)
{
    IndxClearError();
    if (plNewId == nullptr || !IndxTableIsOpen(oTable)) {
        IndxSetError(INDX_ERROR_INVALID_ARGUMENT);
        return FALSE;
    }
    long lMagic = 0;
    if (!ObjGetMagic(oObject, &lMagic) || static_cast<uint32_t>(lMagic) != oTable->lObjectMagic) {
        TraceMessageInline(63, 0, eTraceLevelAlways, "Incorrect object type (%s)",
                           oObject != nullptr ? ObjNameFromObject(oObject) : "(null)");
        TraceMessageInline(64, 0, eTraceLevelAlways, "Table holds type (%s)",
                           ObjNameFromMagic(static_cast<long>(oTable->lObjectMagic)));
        ProcCrash(FALSE);
        IndxSetError(INDX_ERROR_WRONG_MAGIC);
        return FALSE;
    }
    DbRecordO oRecord = nullptr;
    if (!DbConvertObjectToDbFormat(&oRecord, oObject)) {
        TraceMessageInline(65, 0, eTraceLevelAlways, "Failed to convert object to db format");
        return FALSE;
    }
    BooleanT bResult = IndxAddRecordToTable(plNewId, oTable, oRecord);
    ObjRelease(oRecord);
    return bResult;
}

/* ---- Reading --------------------------------------------------------------------------------- */

BooleanT IndxRetriveRecord(ObjDataFieldT *ptBlob, IndxTableO oTable, long lOffset)
{
    IndxClearError();
    if (ptBlob == nullptr || !IndxTableIsOpen(oTable)) {
        IndxSetError(INDX_ERROR_INVALID_ARGUMENT);
        return FALSE;
    }
    return ReadRecord(ptBlob, oTable, lOffset) ? TRUE : FALSE;
}

BooleanT IndxGetRecord(DbRecordO *poRecord, IndxTableO oTable, long lOffset)
{
    IndxClearError();
    if (poRecord == nullptr || !IndxTableIsOpen(oTable)) {
        IndxSetError(INDX_ERROR_INVALID_ARGUMENT);
        return FALSE;
    }
    ObjDataFieldT tBlob = {0, nullptr};
    return ReadRecord(&tBlob, oTable, lOffset) && WrapRecord(poRecord, oTable, &tBlob) ? TRUE : FALSE;
}

BooleanT IndxGetRecordAtCursor(DbRecordO *poRecord, IndxCursorO oCursor)
{
    IndxClearError();
    if (poRecord == nullptr || !OnKey(oCursor)) {
        return FALSE;
    }
    IndxTableO oTable = TableOfCursor(oCursor);
    ObjDataFieldT tBlob = {0, nullptr};
    if (!ReadRecord(&tBlob, oTable, oCursor->oKey->lFileOffset)) {
        return FALSE;
    }
    if (!IdMatchesKey(oTable, tBlob, oCursor)) {
        ProcCrash(FALSE);
        MemFree(tBlob.pData);
        return FALSE;
    }
    return WrapRecord(poRecord, oTable, &tBlob) ? TRUE : FALSE;
}

BooleanT IndxGetObjectAtCursor(void **poObject, IndxCursorO oCursor)
{
    IndxClearError();
    if (poObject == nullptr || !OnKey(oCursor)) {
        return FALSE;
    }
    /* The object is built straight from the record's bytes: no record object, and no copy of a kept page. */
    IndxTableO oTable = TableOfCursor(oCursor);
    ObjDataFieldT tBlob = {0, nullptr};
    bool bBorrowed = false;
    if (!ReadRecord(&tBlob, oTable, oCursor->oKey->lFileOffset, &bBorrowed)) {
        return FALSE;
    }
    BooleanT bResult = FALSE;
    if (!IdMatchesKey(oTable, tBlob, oCursor)) {
        ProcCrash(FALSE);
    } else {
        bResult = DbConvertBlobToObject(poObject, static_cast<long>(oTable->lObjectMagic), oTable->pstrFormat,
                                        static_cast<const ByteT *>(tBlob.pData), tBlob.lSize);
    }
    if (!bBorrowed) {
        MemFree(tBlob.pData);
    }
    return bResult;
}

BooleanT IndxGetPartialRecord(DbRecordO *poRecord, IndxTableO oTable, long lOffset, const int32_t *alSelection)
{
    IndxClearError();
    if (poRecord == nullptr || !IndxTableIsOpen(oTable)) {
        IndxSetError(INDX_ERROR_INVALID_ARGUMENT);
        return FALSE;
    }
    ObjDataFieldT tBlob = {0, nullptr};
    return ReadPartialRecord(&tBlob, oTable, lOffset, alSelection) && WrapRecord(poRecord, oTable, &tBlob) ? TRUE
                                                                                                          : FALSE;
}

BooleanT IndxGetPartialRecordAtCursor(DbRecordO *poRecord, IndxCursorO oCursor, const int32_t *alSelection)
{
    IndxClearError();
    if (poRecord == nullptr || TableOfCursor(oCursor) == nullptr) {
        IndxSetError(INDX_ERROR_INVALID_ARGUMENT);
        return FALSE;
    }
    if (!OnKey(oCursor)) {
        return FALSE;
    }
    IndxTableO oTable = TableOfCursor(oCursor);
    ObjDataFieldT tBlob = {0, nullptr};
    if (!ReadPartialRecord(&tBlob, oTable, oCursor->oKey->lFileOffset, alSelection)) {
        return FALSE;
    }
    if (!IdMatchesKey(oTable, tBlob, oCursor)) {
        ProcCrash(FALSE);
        MemFree(tBlob.pData);
        return FALSE;
    }
    return WrapRecord(poRecord, oTable, &tBlob) ? TRUE : FALSE;
}

BooleanT IndxGetPartialObjectAtCursor(void **poObject, IndxCursorO oCursor, const int32_t *alSelection)
{
    IndxClearError();
    if (poObject == nullptr) {
        IndxSetError(INDX_ERROR_INVALID_ARGUMENT);
        return FALSE;
    }
    DbRecordO oRecord = nullptr;
    if (!IndxGetPartialRecordAtCursor(&oRecord, oCursor, alSelection)) {
        return FALSE;
    }
    BooleanT bResult = DbConvertObjectFromDbFormat(poObject, oRecord);
    ObjRelease(oRecord);
    return bResult;
}

/* ---- Fields and selections ------------------------------------------------------------------- */

BooleanT IndxGetFieldNumber(long *plFieldNumber, IndxTableO oTable, const char *pstrFieldName)
{
    IndxClearError();
    if (plFieldNumber == nullptr || !ObjCheckType(oTable, INDX_TABLE_MAGIC) || pstrFieldName == nullptr ||
        *pstrFieldName == '\0') {
        return FALSE;
    }
    std::vector<IndxFieldO> vFields = IndxTableFields(oTable);
    for (size_t i = 0; i < vFields.size(); ++i) {
        if (vFields[i]->pstrName != nullptr && StrCompareNoCase(vFields[i]->pstrName, pstrFieldName) == 0) {
            *plFieldNumber = static_cast<long>(i) + 1;
            return TRUE;
        }
    }
    return FALSE;
}

BooleanT IndxGetFieldTypeByNumber(long *plFieldType, IndxTableO oTable, long lFieldNumber)
{
    IndxClearError();
    if (plFieldType == nullptr || !ObjCheckType(oTable, INDX_TABLE_MAGIC)) {
        return FALSE;
    }
    std::vector<IndxFieldO> vFields = IndxTableFields(oTable);
    if (lFieldNumber < 1 || lFieldNumber > static_cast<long>(vFields.size())) {
        return FALSE;
    }
    *plFieldType = vFields[static_cast<size_t>(lFieldNumber - 1)]->eType;
    return TRUE;
}

BooleanT IndxGetSelected(int32_t **palSelection, IndxTableO oTable, ListO oFieldNames)
{
    IndxClearError();
    if (palSelection == nullptr || !ObjCheckType(oTable, INDX_TABLE_MAGIC) || !ObjCheckType(oFieldNames, LIST_MAGIC) ||
        oFieldNames->oFirst == nullptr) {
        return FALSE;
    }
    std::vector<IndxFieldO> vFields = IndxTableFields(oTable);
    if (vFields.empty()) {
        return FALSE;
    }
    auto *alSelection = static_cast<int32_t *>(
        MemAllocateFromPool(static_cast<long>(sizeof(int32_t) * vFields.size()), MemGetDefaultPoolId()));
    if (alSelection == nullptr) {
        return FALSE;
    }
    for (size_t i = 0; i < vFields.size(); ++i) {
        alSelection[i] = 0;
        for (ListNodeO oNode = oFieldNames->oFirst; oNode != nullptr; oNode = oNode->oNext) {
            const char *pstrName = ObjCheckType(oNode->oData, OBJ_STRING_MAGIC) ? ObjGetString(oNode->oData) : nullptr;
            if (pstrName != nullptr && vFields[i]->pstrName != nullptr &&
                StrCompareNoCase(pstrName, vFields[i]->pstrName) == 0) {
                alSelection[i] = 1;
            }
        }
    }
    *palSelection = alSelection;
    return TRUE;
}

BooleanT IndxGetSelectedByName(int32_t **palSelection, IndxDatabaseO oDatabase, const char *pstrTableName,
                               ListO oFieldNames)
{
    IndxClearError();
    if (!ObjCheckType(oDatabase, INDX_DATABASE_MAGIC) || pstrTableName == nullptr || oDatabase->oTables == nullptr) {
        return FALSE;
    }
    for (ListNodeO oNode = oDatabase->oTables->oFirst; oNode != nullptr; oNode = oNode->oNext) {
        auto oTable = static_cast<IndxTableO>(oNode->oData);
        if (oTable->pstrName != nullptr && StrCompareNoCase(oTable->pstrName, pstrTableName) == 0) {
            return IndxGetSelected(palSelection, oTable, oFieldNames);
        }
    }
    return FALSE;
}

/* ---- Changing ------------------------------------------------------------------------------------- */

BooleanT IndxModifyRecordInTable(IndxTableO oTable, long lOffset, DbRecordO oRecord)
{
    IndxClearError();
    if (!IndxTableIsOpen(oTable) || !ObjCheckType(oRecord, DB_RECORD_MAGIC) || !BlobFits(oTable, oRecord->tBlob)) {
        IndxSetError(INDX_ERROR_INVALID_ARGUMENT);
        return FALSE;
    }
    if (!MagicMatches(oTable, oRecord, "Magic %lx of the new record does not match %lx")) {
        return FALSE;
    }
    const int32_t *alSelection =
        oTable->bVariableIndexes ? static_cast<const int32_t *>(oTable->tIndexes.pData) : nullptr;
    ObjDataFieldT tCurrent = {0, nullptr};
    if (!ReadPartialRecord(&tCurrent, oTable, lOffset, alSelection)) {
        return FALSE;
    }
    long lCurrentId = RecordIdOf(oTable, tCurrent);
    uint32_t lCurrentLength = DbGetU32(tCurrent.pData);
    ObjDataFieldT &tNew = oRecord->tBlob;
    auto *pbNew = static_cast<ByteT *>(tNew.pData);
    long lNewId = RecordIdOf(oTable, tNew);
    if (lNewId != 0 && lNewId != lCurrentId) {
        TraceMessageInline(70, 0, eTraceLevelAlways, "Old Id %ld does not match new Id %ld", lCurrentId, lNewId);
        MemFree(tCurrent.pData);
        IndxSetError(INDX_ERROR_ID_MISMATCH);
        return FALSE;
    }
    DbPutU32(pbNew + oTable->lIdOffset, static_cast<uint32_t>(lCurrentId));
    DbPutU32(pbNew, static_cast<uint32_t>(tNew.lSize));

    /*
     * The old record stays untouched until the indexes name the new one:
     * the new record goes after the end of the file, where nothing lives.
     */
    int64_t llEnd = 0;
    if (!FileSizeOf(oTable->tFile, &llEnd)) {
        TraceMessageInline(71, 0, eTraceLevelAlways, "Error failed to seek to end of file");
        MemFree(tCurrent.pData);
        IndxSetError(INDX_ERROR_SEEK);
        return FALSE;
    }
    if (llEnd + tNew.lSize > kMaxRecordsFileSize) {
        TraceMessageInline(72, 0, eTraceLevelAlways, "Records file of table '%s' would pass %ld bytes",
                           NameOf(oTable), static_cast<long>(kMaxRecordsFileSize));
        MemFree(tCurrent.pData);
        IndxSetError(INDX_ERROR_WRITE);
        return FALSE;
    }
    std::vector<IndxAnchorsS> vAnchors = IndxSaveAnchors(oTable);
    bool bOk = MoveKeys(oTable, tCurrent, lOffset, tNew, static_cast<long>(llEnd));
    MemFree(tCurrent.pData);
    if (!bOk) {
        SetKeyChangeError();
        IndxBackoutWithAnchors(oTable, vAnchors);
        return FALSE;
    }
    if (!WriteRecordBytes(oTable, pbNew, static_cast<size_t>(tNew.lSize), llEnd)) {
        IndxLog(1308, 96, "Failed to write modified record in table '%s'", NameOf(oTable));
        TraceMessageInline(75, 0, eTraceLevelAlways, "Error writing out modified record");
        CutRecordsFile(oTable, llEnd);
        IndxSetError(INDX_ERROR_WRITE);
        IndxBackoutWithAnchors(oTable, vAnchors);
        return FALSE;
    }
    if (!Finish(oTable, vAnchors, true)) {
        /* The indexes still name the old record: the new one at the end is no one's. */
        CutRecordsFile(oTable, llEnd);
        IndxSetError(INDX_ERROR_WRITE);
        return FALSE;
    }
    Tell(oTable, lCurrentId, &tNew);

    /*
     * The old place is free now.  A record that fits there (or the only
     * record of the table, when it does not reach the copy) goes back to
     * it, so that the file does not grow; until the indexes name it
     * there, they name the complete copy at the end.
     */
    bool bBack = static_cast<uint64_t>(tNew.lSize) <= lCurrentLength ||
                 (oTable->lLastRecordId == 1 && lOffset + tNew.lSize <= llEnd);
    /*
     * Until the invalidated journal of that commit is on disk, a crash of the
     * machine could roll the indexes back to the old place: it must be there
     * before the old place is written over.
     */
    if (bBack && !BlckSyncCommit(oTable->oBlck)) {
        TraceMessageInline(79, errno, eTraceLevelAlways, "Record %ld stays at %ld: the commit could not be synced",
                           lCurrentId, static_cast<long>(llEnd));
        bBack = false;
    }
    if (bBack) {
        vAnchors = IndxSaveAnchors(oTable);
        bBack = WriteRecordBytes(oTable, pbNew, static_cast<size_t>(tNew.lSize), lOffset) &&
                MoveKeys(oTable, tNew, static_cast<long>(llEnd), tNew, lOffset);
        if (!bBack) {
            TraceMessageInline(77, 0, eTraceLevelAlways, "Record %ld stays at %ld", lCurrentId,
                               static_cast<long>(llEnd));
            IndxBackoutWithAnchors(oTable, vAnchors);
        } else if (!IndxUpdateTable(oTable)) {
            /* Both copies are whole and alike: whichever an index names is right, and both stay. */
            TraceMessageInline(78, 0, eTraceLevelAlways, "Failed to move record %ld back to %ld", lCurrentId,
                               lOffset);
            IndxBackoutWithAnchors(oTable, vAnchors);
            bBack = false;
        } else if (BlckSyncCommit(oTable->oBlck)) {
            /* No open can go back to the indexes that named the copy: it goes. */
            CutRecordsFile(oTable, llEnd);
        }
    }
    TraceMessageInline(76, 0, eTraceLevelLibVerbose, "Record %ld of %ld bytes %s at %ld", lCurrentId, tNew.lSize,
                       bBack ? "rewritten" : "moved", bBack ? lOffset : static_cast<long>(llEnd));
    IndxClearError();
    return TRUE;
}

BooleanT IndxModifyObjectAtCursor(IndxCursorO oCursor, void *oObject)
{
    IndxClearError();
    if (!OnKey(oCursor)) {
        return FALSE;
    }
    DbRecordO oRecord = nullptr;
    if (!DbConvertObjectToDbFormat(&oRecord, oObject)) {
        return FALSE;
    }
    BooleanT bResult = IndxModifyRecordInTable(TableOfCursor(oCursor), oCursor->oKey->lFileOffset, oRecord);
    ObjRelease(oRecord);
    return bResult;
}

BooleanT IndxDeleteRecord(IndxCursorO oCursor)
{
    IndxClearError();
    IndxTableO oTable = TableOfCursor(oCursor);
    if (oTable == nullptr || oCursor->oKey == nullptr ||
        (oCursor->eStatus != eIndxCursorStatusOnKey && oCursor->eStatus != eIndxCursorStatusUntrusted)) {
        TraceMessageInline(80, 0, eTraceLevelAlways, "NULL cursor - no record to delete");
        return FALSE;
    }
    const int32_t *alSelection =
        oTable->bVariableIndexes ? static_cast<const int32_t *>(oTable->tIndexes.pData) : nullptr;
    ObjDataFieldT tCurrent = {0, nullptr};
    if (!ReadPartialRecord(&tCurrent, oTable, oCursor->oKey->lFileOffset, alSelection)) {
        TraceMessageInline(81, 0, eTraceLevelAlways, "Lost record");
        return FALSE;
    }
    if (!IdMatchesKey(oTable, tCurrent, oCursor)) {
        MemFree(tCurrent.pData);
        return FALSE;
    }
    long lRecordId = oCursor->oKey->lRecordId;
    std::vector<IndxAnchorsS> vAnchors = IndxSaveAnchors(oTable);
    bool bOk = ChangeKeys(oTable, tCurrent, oCursor->oKey->lFileOffset, false);
    MemFree(tCurrent.pData);
    if (!bOk) {
        TraceMessageInline(82, 0, eTraceLevelAlways, "Failed to delete key");
        TraceMessageInline(83, 0, eTraceLevelAlways, "Could not delete keys for record");
        SetKeyChangeError();
    }
    if (!Finish(oTable, vAnchors, bOk)) {
        return FALSE;
    }
    Tell(oTable, lRecordId, nullptr);
    return TRUE;
}

/* ---- Ids and per-record files ----------------------------------------------------------------- */

long IndxNextId(IndxTableO oTable)
{
    if (!ObjCheckType(oTable, INDX_TABLE_MAGIC)) {
        return 0;
    }
    return static_cast<long>(oTable->lLastRecordId) + 1;
}

BooleanT IndxGetFilePath(char **ppstrPath, IndxTableO oTable, long lRecordId)
{
    IndxClearError();
    if (ppstrPath == nullptr || !ObjCheckType(oTable, INDX_TABLE_MAGIC) || lRecordId < 1 || lRecordId > INT32_MAX) {
        TraceMessageInline(90, 0, eTraceLevelAlways, "Invalid argument (id is %ld)", lRecordId);
        IndxSetError(INDX_ERROR_INVALID_ARGUMENT);
        return FALSE;
    }
    if (!ObjCheckType(oTable->oDatabase, INDX_DATABASE_MAGIC) || !IndxIsLeafName(oTable->pstrName)) {
        TraceMessageInline(91, 0, eTraceLevelAlways, "Table '%s' has no file directory", NameOf(oTable));
        IndxSetError(INDX_ERROR_INVALID_ARGUMENT);
        return FALSE;
    }
    char acHigh[16];
    char acMiddle[8];
    char acLow[8];
    snprintf(acHigh, sizeof(acHigh), "%04lx", lRecordId / 65536);
    snprintf(acMiddle, sizeof(acMiddle), "%02lx", (lRecordId / 256) % 256);
    snprintf(acLow, sizeof(acLow), "%02lx", lRecordId % 256);
    std::string strDir = std::string(oTable->oDatabase->pstrFilesDirectory) + "/" + oTable->pstrName;
    for (const char *pstrLevel : {static_cast<const char *>(nullptr), static_cast<const char *>(acHigh),
                                  static_cast<const char *>(acMiddle)}) {
        if (pstrLevel != nullptr) {
            strDir += std::string("/") + pstrLevel;
        }
        if (mkdir(strDir.c_str(), 0700) != 0 && errno != EEXIST) {
            TraceMessageInline(92, 0, eTraceLevelAlways, "Failed to create directory '%s': %s", strDir.c_str(),
                               strerror(errno));
        }
        struct stat tStat;
        if (lstat(strDir.c_str(), &tStat) != 0 || !S_ISDIR(tStat.st_mode)) {
            TraceMessageInline(93, 0, eTraceLevelAlways, "'%s' is not a directory", strDir.c_str());
            return FALSE;
        }
    }
    *ppstrPath = IndxCopyText((strDir + "/" + acLow).c_str());
    return *ppstrPath != nullptr ? TRUE : FALSE;
}

namespace {

bool IsHexName(const char *pstrName, size_t lLength)
{
    if (strlen(pstrName) != lLength) {
        return false;
    }
    for (size_t i = 0; i < lLength; ++i) {
        if (!isxdigit(static_cast<unsigned char>(pstrName[i]))) {
            return false;
        }
    }
    return true;
}

struct LevelS {
    std::vector<std::string> vNames;
    int iLevel;
};

BooleanT CollectLevel(const char *, const char *pstrName, void *pCookie)
{
    auto *ptLevel = static_cast<LevelS *>(pCookie);
    bool bTake = ptLevel->iLevel == 1 ? IsHexName(pstrName, 4) || IsHexName(pstrName, 2) : IsHexName(pstrName, 2);
    if (bTake) {
        ptLevel->vNames.emplace_back(pstrName);
    }
    return TRUE;
}

std::vector<std::string> NamesAt(const std::string &strDir, int iLevel)
{
    LevelS tLevel{{}, iLevel};
    struct stat tStat;
    if (lstat(strDir.c_str(), &tStat) == 0 && S_ISDIR(tStat.st_mode)) {
        DirScan(strDir.c_str(), CollectLevel, &tLevel);
    }
    return tLevel.vNames;
}

} // namespace

BooleanT IndxGetFileList(ListO *poList, IndxTableO oTable)
{
    IndxClearError();
    if (poList == nullptr || !ObjCheckType(oTable, INDX_TABLE_MAGIC) ||
        !ObjCheckType(oTable->oDatabase, INDX_DATABASE_MAGIC) || !IndxIsLeafName(oTable->pstrName)) {
        TraceMessageInline(95, 0, eTraceLevelAlways, "Not a valid table");
        return FALSE;
    }
    ListO oList = ListNewFromPool(OBJ_INTEGER_MAGIC, MemGetDefaultPoolId());
    if (oList == nullptr) {
        return FALSE;
    }
    std::string strRoot = std::string(oTable->oDatabase->pstrFilesDirectory) + "/" + oTable->pstrName;
    for (const std::string &strHigh : NamesAt(strRoot, 1)) {
        std::string strHighDir = strRoot + "/" + strHigh;
        for (const std::string &strMiddle : NamesAt(strHighDir, 2)) {
            std::string strMiddleDir = strHighDir + "/" + strMiddle;
            for (const std::string &strLow : NamesAt(strMiddleDir, 3)) {
                long lId = strtol(strHigh.c_str(), nullptr, 16) * 65536 + strtol(strMiddle.c_str(), nullptr, 16) * 256 +
                           strtol(strLow.c_str(), nullptr, 16);
                ObjIntegerO oId = ObjIntegerNew(lId);
                if (oId == nullptr || !ListPushLastItem(oList, &oId)) {
                    ObjRelease(oId);
                    ObjRelease(oList);
                    return FALSE;
                }
            }
        }
    }
    *poList = oList;
    return TRUE;
}
