/*
 * blck.cpp - block files and their block cache.
 *
 * Owns the file layout of a block file (the control block at offset 0 and
 * the 16 KB blocks behind it), the free chain, and the cache of one open
 * block file: blocks fetched during an operation stay cached, are changed
 * in place, and are all written by BlckReleaseAll or all dropped by
 * BlckBackoutAll.  It knows nothing of what the blocks hold (the B-tree)
 * or of the user area's content (the table description).
 *
 * Every write is a commit through the rollback journal (blck_journal.h):
 * the original images first, synced, then the blocks and the control
 * block, synced, then the journal is invalidated.  The first write that fails stops
 * the commit and puts the file back from the journal at once, and the
 * in-memory control block back to what the file holds; when even that
 * fails the journal stays for the next open, and this open refuses every
 * further operation.
 *
 * The control block is read and written word by word in little-endian
 * order; the in-memory descriptor and cache words never reach the file
 * (zero is written there).  A data pointer handed to a caller is checked
 * against the set of live cached blocks before anything is read through
 * it, so a stray pointer is refused without touching its memory.
 */
#include "blck.h"
#include "blck_internal.h"
#include "blck_journal.h"
#include "dense_table.h"

#include <cerrno>
#include <cstddef>
#include <cstring>
#include <fcntl.h>
#include <unistd.h>
#include <algorithm>
#include <memory>
#include <string>
#include <sys/stat.h>
#include <unordered_map>
#include <vector>

#include "cfg.h"
#include "coding.h"
#include "file.h"
#include "log.h"
#include "map.h"
#include "mem.h"
#include "objserial.h"
#include "trace.h"

KT_TRACE_MODULE("BLCK    ")

namespace {

/* Log ids of the release-path write failures. */
constexpr long kLogControlBlockFlush = 1298;
constexpr long kLogBlockFlush = 1299;
constexpr long kLogBlockWrite = 1300;
constexpr long kLogLevelError = 96;

/* A cached block.  Callers see only the address of aData. */
struct BlckBlockS {
    BlckControlO oControl; /* not a reference: the control's cache holds the block */
    BlckIdT tId;
    BooleanT bModified;
    BooleanT bDiscard;
    ByteT aData[BLCK_BLOCK_SIZE];
};
static_assert(offsetof(BlckBlockS, aData) == 20 && sizeof(BlckBlockS) == 16408, "BLCK block layout");

/* The data areas of every live cached block, each with the "checked" mark of its user (or NULL). */
std::unordered_map<const void *, const void *> &LiveBlocks()
{
    static auto *pmBlocks = new std::unordered_map<const void *, const void *>();
    return *pmBlocks;
}

/*
 * Copies of blocks as the file holds them, kept between operations so that
 * reads need not go to the file again.  Only this process writes an open
 * block file (its database is locked), so a copy stays true until the
 * block is written: a successful write refreshes it, a failed one drops
 * it.  A copy carries the mark of whoever checked its content.  The
 * least recently used copies go when a file has more than its bound (the
 * "Cache Blocks" setting), at the end of an operation, when no one holds a
 * pointer into them.
 */

struct ImageS {
    std::unique_ptr<ByteT[]> pbData; /* nullptr: no copy of that block */
    const void *pChecker = nullptr;
    uint64_t llUsed = 0;
};

struct ImagesS {
    DenseTable<ImageS> tImages;
    uint64_t llClock = 0;
    size_t lMax = BLCK_DEFAULT_CACHE_BLOCKS;
    uint64_t llDropBefore = 0; /* copies last used before this go at the next trim (0: none) */
    size_t lDropping = 0;      /* how many copies that is */
};

std::unordered_map<const void *, ImagesS> &AllImages()
{
    static auto *pmImages = new std::unordered_map<const void *, ImagesS>();
    return *pmImages;
}

/* The last file looked up: reads go to one file at a time.  Cleared when a file's copies go. */
const void *gpLastFile = nullptr;
ImagesS *gptLastImages = nullptr;

/* The copies of a file, or nullptr while it has none. */
ImagesS *ImagesOf(BlckControlO oBlck)
{
    if (oBlck == gpLastFile) {
        return gptLastImages;
    }
    auto &mAll = AllImages();
    auto itFile = mAll.find(oBlck);
    if (itFile == mAll.end()) {
        return nullptr;
    }
    /* Elements of the map keep their place when others come and go. */
    gpLastFile = oBlck;
    gptLastImages = &itFile->second;
    return gptLastImages;
}

ImagesS &ImagesFor(BlckControlO oBlck)
{
    ImagesS *ptFile = ImagesOf(oBlck);
    return ptFile != nullptr ? *ptFile : AllImages()[oBlck];
}

void ForgetImages(BlckControlO oBlck)
{
    if (gpLastFile == oBlck) {
        gpLastFile = nullptr;
        gptLastImages = nullptr;
    }
    AllImages().erase(oBlck);
}

ImageS *FindImage(BlckControlO oBlck, BlckIdT tId)
{
    ImagesS *ptFile = ImagesOf(oBlck);
    ImageS *ptImage = ptFile != nullptr ? ptFile->tImages.Find(tId) : nullptr;
    if (ptImage != nullptr) {
        ptImage->llUsed = ++ptFile->llClock;
    }
    return ptImage;
}

/* The copy of a block, made when absent (its content still to be filled); nullptr when out of memory. */
ImageS *MakeImage(BlckControlO oBlck, BlckIdT tId)
{
    ImagesS &tFile = ImagesFor(oBlck);
    ImageS *ptImage = tFile.tImages.Find(tId);
    if (ptImage == nullptr) {
        ptImage = tFile.tImages.Make(tId, std::unique_ptr<ByteT[]>(new (std::nothrow) ByteT[BLCK_BLOCK_SIZE]));
    }
    if (ptImage != nullptr) {
        ptImage->llUsed = ++tFile.llClock;
    }
    return ptImage;
}

void StoreImage(BlckControlO oBlck, BlckIdT tId, const ByteT *pbData, const void *pChecker)
{
    ImageS *ptImage = MakeImage(oBlck, tId);
    if (ptImage != nullptr) {
        memcpy(ptImage->pbData.get(), pbData, BLCK_BLOCK_SIZE);
        ptImage->pChecker = pChecker;
    }
}

void DropImage(BlckControlO oBlck, BlckIdT tId)
{
    if (ImagesS *ptFile = ImagesOf(oBlck); ptFile != nullptr) {
        ptFile->tImages.Erase(tId);
    }
}

/* Keeps the most recently used copies of a file; no pointer into a copy may be held. */
void TrimImages(BlckControlO oBlck)
{
    ImagesS *ptFile = ImagesOf(oBlck);
    if (ptFile == nullptr) {
        return;
    }
    DenseTable<ImageS> &tImages = ptFile->tImages;
    if (ptFile->llDropBefore != 0) {
        uint64_t llBefore = ptFile->llDropBefore;
        tImages.EraseIf([llBefore](int64_t, const ImageS &tImage) { return tImage.llUsed < llBefore; },
                        [](std::unique_ptr<ByteT[]>) {});
        ptFile->llDropBefore = 0;
        ptFile->lDropping = 0;
    }
    if (tImages.Size() <= ptFile->lMax) {
        return;
    }
    size_t lMax = ptFile->lMax;
    std::vector<std::pair<uint64_t, BlckIdT>> vAges;
    vAges.reserve(tImages.Size());
    tImages.ForEach([&vAges](int64_t llId, const ImageS &tImage) {
        vAges.emplace_back(tImage.llUsed, static_cast<BlckIdT>(llId));
    });
    size_t lDrop = tImages.Size() - lMax * 3 / 4;
    std::nth_element(vAges.begin(), vAges.begin() + static_cast<long>(lDrop), vAges.end());
    for (size_t i = 0; i < lDrop; ++i) {
        tImages.Erase(vAges[i].second);
    }
}

/*
 * A record for the framework log; with bAttachTrace the text of the trace
 * buffer goes with it as its context object.
 */
void BlckLog(long lLogId, long lLevel, const char *pstrText, bool bAttachTrace = false)
{
    ObjStringO oTrace = nullptr;
    if (bAttachTrace) {
        TraceDumpToString(&oTrace, nullptr);
    }
    LogMessageWithContext(lLogId, lLevel, nullptr, oTrace, "%s", pstrText);
    ObjRelease(oTrace);
}

bool IsControl(BlckControlO oBlck)
{
    return oBlck != nullptr && ObjCheckType(oBlck, BLCK_CONTROL_MAGIC);
}

bool CheckControl(BlckControlO oBlck)
{
    if (!IsControl(oBlck)) {
        TraceMessageInline(2, 0, eTraceLevelAlways, "Invalid oBlck at %p", static_cast<void *>(oBlck));
        return false;
    }
    return true;
}

/* The block object behind a data pointer, or NULL (traced) for anything else. */
BlckBlockS *BlockOf(const void *pData, BlckControlO oBlck)
{
    if (pData == nullptr) {
        TraceMessageInline(3, 0, eTraceLevelAlways, "Invalid pData at %p", pData);
        return nullptr;
    }
    if (LiveBlocks().count(pData) == 0) {
        TraceMessageInline(4, 0, eTraceLevelAlways, "Invalid oBlock at %p", pData);
        return nullptr;
    }
    auto *ptBlock = reinterpret_cast<BlckBlockS *>(const_cast<ByteT *>(static_cast<const ByteT *>(pData)) -
                                                   offsetof(BlckBlockS, aData));
    if (!ObjCheckType(ptBlock, BLCK_BLOCK_MAGIC) || (oBlck != nullptr && ptBlock->oControl != oBlck)) {
        TraceMessageInline(4, 0, eTraceLevelAlways, "Invalid oBlock at %p", pData);
        return nullptr;
    }
    return ptBlock;
}

int64 BlockOffset(BlckIdT tId)
{
    return (static_cast<int64>(tId) + 1) * BLCK_BLOCK_SIZE;
}

/* Reads up to lLength bytes at the offset; the count read in *plRead (short only at the end of the file). */
bool ReadAt(int tFile, int64 tOffset, void *pBuffer, long lLength, long *plRead)
{
    size_t lRead = 0;
    bool bOk = BlckReadAt(tFile, tOffset, pBuffer, static_cast<size_t>(lLength), &lRead);
    *plRead = static_cast<long>(lRead);
    return bOk;
}

/* A discarded block joins the free chain (in block-id order, each pushing itself) and is to be written. */
void JoinFreeChain(BlckBlockS *ptBlock)
{
    BlckControlO oBlck = ptBlock->oControl;
    if (ptBlock->bDiscard) {
        TraceMessageInline(5, 0, eTraceLevelLibVerbose, "Add Block %ld to free chain", static_cast<long>(ptBlock->tId));
        ptBlock->bModified = TRUE;
        kt::PutLe32(ptBlock->aData, static_cast<uint32_t>(oBlck->tFreeChain));
        oBlck->tFreeChain = ptBlock->tId;
        oBlck->bModified = TRUE;
        ptBlock->bDiscard = FALSE;
    }
}

/* Runs when the cache drops its reference: every write went through a commit before. */
void BlkBlockDestructor(void *oObject)
{
    auto *ptBlock = static_cast<BlckBlockS *>(oObject);
    LiveBlocks().erase(ptBlock->aData);
}

/* ---- Commits ------------------------------------------------------------------------ */

/* What the open file holds, as the open or the last finished commit left it. */
struct FileStateS {
    std::string strJournal;
    int64 llSize = 0;
    std::vector<ByteT> vControl; /* the file's control block; empty while it has none */
    bool bBroken = false;        /* a failed commit could not be undone: only a new open puts the file right */
    int iJournal = -1;           /* the journal, kept empty between commits (-1: none open) */
};

std::unordered_map<const void *, FileStateS> &FileStates()
{
    static auto *pmStates = new std::unordered_map<const void *, FileStateS>();
    return *pmStates;
}

FileStateS *StateOf(BlckControlO oBlck)
{
    auto it = FileStates().find(oBlck);
    return it != FileStates().end() ? &it->second : nullptr;
}

/* A file whose failed write could not be undone is not read or changed again before a new open. */
bool IsBroken(BlckControlO oBlck)
{
    FileStateS *ptState = StateOf(oBlck);
    if (ptState != nullptr && ptState->bBroken) {
        TraceMessageInline(36, 0, eTraceLevelAlways, "Block file must be opened again: a failed write was not undone");
        return true;
    }
    return false;
}

void EncodeControlBlock(BlckControlO oBlck, ByteT *pcImage)
{
    kt::PutLe32(pcImage + BLCK_FILE_MAGIC_OFFSET, static_cast<uint32_t>(oBlck->lMagic));
    kt::PutLe32(pcImage + BLCK_FILE_BLOCK_SIZE_OFFSET, static_cast<uint32_t>(oBlck->lBlockSize));
    kt::PutLe32(pcImage + BLCK_FILE_BLOCK_COUNT_OFFSET, static_cast<uint32_t>(oBlck->lBlockCount));
    kt::PutLe32(pcImage + BLCK_FILE_FREE_CHAIN_OFFSET, static_cast<uint32_t>(oBlck->tFreeChain));
    kt::PutLe32(pcImage + BLCK_FILE_MODIFIED_OFFSET, 1);
    kt::PutLe32(pcImage + BLCK_FILE_HANDLE_OFFSET, 0);
    kt::PutLe32(pcImage + BLCK_FILE_CACHE_OFFSET, 0);
    memcpy(pcImage + BLCK_FILE_USER_DATA_OFFSET, oBlck->aUserData, BLCK_USER_DATA_LENGTH);
}

bool DecodeControlBlock(BlckControlO oBlck, const ByteT *pcImage);

/* The in-memory control block as the file holds it (a file without one: a new, empty block file). */
void ControlFromFile(BlckControlO oBlck, const FileStateS &tState)
{
    if (tState.vControl.empty() || !DecodeControlBlock(oBlck, tState.vControl.data())) {
        oBlck->lMagic = static_cast<int32_t>(BLCK_CONTROL_FILE_MAGIC);
        oBlck->lBlockSize = BLCK_BLOCK_SIZE;
        oBlck->lBlockCount = 0;
        oBlck->tFreeChain = BLCK_NO_BLOCK;
        oBlck->bModified = TRUE;
    }
}

/* The bytes of a block as the file holds them: its kept copy, else read (zeros past the end). */
bool FileImageOf(BlckControlO oBlck, BlckIdT tId, ByteT *pbImage)
{
    ImageS *ptImage = FindImage(oBlck, tId);
    if (ptImage != nullptr) {
        memcpy(pbImage, ptImage->pbData.get(), BLCK_BLOCK_SIZE);
        return true;
    }
    long lRead = 0;
    if (!ReadAt(oBlck->tFile, BlockOffset(tId), pbImage, BLCK_BLOCK_SIZE, &lRead)) {
        return false;
    }
    memset(pbImage + lRead, 0, static_cast<size_t>(BLCK_BLOCK_SIZE - lRead));
    return true;
}

/* Which write of a commit failed, for the framework log. */
struct CommitLogS {
    long lLogId;
    const char *pstrText;
    bool bAttachTrace;
};
const CommitLogS kBlockWriteLog = {kLogBlockWrite, "Failed to discard database block", false};
const CommitLogS kControlWriteLog = {kLogControlBlockFlush, "Failed to flush a database control block", true};
const CommitLogS kFlushLog = {kLogBlockFlush, "Failed to flush database block", false};

/*
 * Writes the blocks (in the order given) and, with bControl, the control
 * block, through the journal.  On failure the file is as it was before
 * (or, when the roll-back failed too, the journal stays and the file is
 * marked broken), the kept copies of its blocks are dropped and, when the
 * control block was part of it, the in-memory control block is the
 * file's again.
 */
bool Commit(BlckControlO oBlck, const std::vector<BlckBlockS *> &vBlocks, bool bControl, const CommitLogS &tLog)
{
    if (vBlocks.empty() && !bControl) {
        return true;
    }
    FileStateS *ptState = StateOf(oBlck);
    if (ptState == nullptr || oBlck->tFile < 0) {
        TraceMessageInline(28, 0, eTraceLevelAlways, "Modified control block has no handle");
        BlckLog(tLog.lLogId, kLogLevelError, tLog.pstrText, tLog.bAttachTrace);
        return false;
    }
    if (IsBroken(oBlck)) {
        BlckLog(tLog.lLogId, kLogLevelError, tLog.pstrText, tLog.bAttachTrace);
        return false;
    }
    /*
     * The buffers of a commit are used again by the next one (the library is
     * single-threaded): no allocation, zero-fill and release of tens of KB
     * per commit, which the heap would hand back to the system each time.
     */
    static auto *pvJournal = new std::vector<ByteT>();
    static auto *pvNextControl = new std::vector<ByteT>();
    BlckJournalT tJournal;
    tJournal.llFileSize = static_cast<uint64_t>(ptState->llSize);
    for (BlckBlockS *ptBlock : vBlocks) {
        if (BlockOffset(ptBlock->tId) < ptState->llSize) {
            /* The original image is read (from its kept copy or the file) straight into the journal. */
            tJournal.vEntries.push_back({ptBlock->tId, nullptr, static_cast<size_t>(BLCK_BLOCK_SIZE)});
        }
    }
    if (bControl && !ptState->vControl.empty()) {
        tJournal.vEntries.push_back({BLCK_JOURNAL_CONTROL_ID, ptState->vControl.data(), ptState->vControl.size()});
    }
    struct FillS {
        BlckControlO oBlck;
        const BlckJournalT *ptJournal;
    } tFill = {oBlck, &tJournal};
    bool bOk = BlckJournalEncodeInto(
        tJournal, pvJournal,
        [](size_t lEntry, ByteT *pbInto, void *pCookie) {
            auto *ptFill = static_cast<FillS *>(pCookie);
            return FileImageOf(ptFill->oBlck, ptFill->ptJournal->vEntries[lEntry].tId, pbInto);
        },
        &tFill);
    if (bOk) {
        /* A roll-back writes the originals from the journal's bytes. */
        for (size_t i = 0; i < tJournal.vEntries.size(); ++i) {
            if (tJournal.vEntries[i].pbData == nullptr) {
                tJournal.vEntries[i].pbData = pvJournal->data() + BlckJournalEntryOffset(tJournal, i);
            }
        }
    }
    bool bWritten = false;
    if (!bOk) {
        TraceMessageInline(30, errno, eTraceLevelAlways, "Failed to read the original blocks: %s", strerror(errno));
    } else if (!BlckJournalWrite(&ptState->iJournal, ptState->strJournal, *pvJournal)) {
        bOk = false;
    } else {
        bWritten = true;
        for (BlckBlockS *ptBlock : vBlocks) {
            int64 tOffset = BlockOffset(ptBlock->tId);
            TraceMessageInline(6, 0, eTraceLevelLibVerbose, "Write out block %ld, %ld bytes at offset %ld",
                               static_cast<long>(ptBlock->tId), BLCK_BLOCK_SIZE, static_cast<long>(tOffset));
            if (!BlckJournalWriteAt(oBlck->tFile, tOffset, ptBlock->aData, BLCK_BLOCK_SIZE)) {
                TraceMessageInline(7, errno, eTraceLevelAlways, "Failed to write block %ld: %s",
                                   static_cast<long>(ptBlock->tId), strerror(errno));
                bOk = false;
                break;
            }
        }
    }
    std::vector<ByteT> &vControl = *pvNextControl;
    const CommitLogS *ptLog = &tLog;
    if (bOk && bControl) {
        vControl.resize(BLCK_CONTROL_BLOCK_SIZE);
        EncodeControlBlock(oBlck, vControl.data());
        if (!BlckJournalWriteAt(oBlck->tFile, 0, vControl.data(), vControl.size())) {
            TraceMessageInline(31, errno, eTraceLevelAlways, "Failed to write control block to file: %s",
                               strerror(errno));
            ptLog = &kControlWriteLog;
            bOk = false;
        }
    }
    if (bOk && !BlckJournalSync(oBlck->tFile)) {
        TraceMessageInline(32, errno, eTraceLevelAlways, "Failed to sync the block file: %s", strerror(errno));
        bOk = false;
    }
    /* Until the journal is invalidated the next open would undo this commit: it is part of the commit. */
    bOk = bOk && BlckJournalClear(ptState->iJournal);
    if (!bOk) {
        if (bWritten) {
            bool bBack = BlckJournalRollBack(oBlck->tFile, tJournal);
            if (ptState->iJournal >= 0) {
                close(ptState->iJournal);
                ptState->iJournal = -1;
            }
            if (bBack && BlckJournalRemove(ptState->strJournal)) {
                TraceMessageInline(33, 0, eTraceLevelAlways, "Write failed: the block file was put back as it was");
            } else {
                ptState->bBroken = true;
                TraceMessageInline(34, errno, eTraceLevelAlways,
                                   "Write failed and could not be undone: the next open rolls the file back");
            }
        }
        ImagesFor(oBlck).tImages.Clear();
        if (bControl) {
            ControlFromFile(oBlck, *ptState);
        }
        BlckLog(ptLog->lLogId, kLogLevelError, ptLog->pstrText, ptLog->bAttachTrace);
        return false;
    }
    for (BlckBlockS *ptBlock : vBlocks) {
        auto it = LiveBlocks().find(ptBlock->aData);
        StoreImage(oBlck, ptBlock->tId, ptBlock->aData, it != LiveBlocks().end() ? it->second : nullptr);
        ptState->llSize = std::max(ptState->llSize, BlockOffset(ptBlock->tId) + BLCK_BLOCK_SIZE);
    }
    if (bControl) {
        /* The file's old control block becomes the buffer of the next commit. */
        ptState->vControl.swap(vControl);
        ptState->llSize = std::max(ptState->llSize, static_cast<int64>(BLCK_CONTROL_BLOCK_SIZE));
        oBlck->bModified = FALSE;
    }
    return true;
}

long LocateBlock(const void *oObject, const void *oEntry)
{
    BlckIdT tA = static_cast<const BlckBlockS *>(oObject)->tId;
    BlckIdT tB = static_cast<const BlckBlockS *>(oEntry)->tId;
    return tA < tB ? -1 : (tA > tB ? 1 : 0);
}

long FindBlock(const void *pKey, const void *oEntry)
{
    BlckIdT tA = *static_cast<const BlckIdT *>(pKey);
    BlckIdT tB = static_cast<const BlckBlockS *>(oEntry)->tId;
    return tA < tB ? -1 : (tA > tB ? 1 : 0);
}

BooleanT JoinFreeChainCallback(void *oEntry, void *)
{
    JoinFreeChain(static_cast<BlckBlockS *>(oEntry));
    return TRUE;
}

BooleanT CollectModifiedCallback(void *oEntry, void *pArgument)
{
    auto *ptBlock = static_cast<BlckBlockS *>(oEntry);
    if (ptBlock->bModified) {
        static_cast<std::vector<BlckBlockS *> *>(pArgument)->push_back(ptBlock);
    }
    return TRUE;
}

BooleanT ClearFlagsCallback(void *oEntry, void *)
{
    auto *ptBlock = static_cast<BlckBlockS *>(oEntry);
    ptBlock->bModified = FALSE;
    ptBlock->bDiscard = FALSE;
    return TRUE;
}

/* Leftover blocks of an unfinished operation are dropped, the control block written, the file closed. */
void BlckControlDestructor(void *oObject)
{
    auto oBlck = static_cast<BlckControlO>(oObject);
    if (oBlck->oCache != nullptr) {
        ObjMapWalk(oBlck->oCache, ClearFlagsCallback, nullptr);
        ObjMapReleaseEntries(oBlck->oCache);
    }
    BlckWriteControlBlock(oBlck);
    ForgetImages(oBlck);
    if (FileStateS *ptState = StateOf(oBlck); ptState != nullptr) {
        BlckJournalClose(&ptState->iJournal, ptState->strJournal);
    }
    FileStates().erase(oBlck);
    if (oBlck->tFile >= 0) {
        FileHandleT tFile = oBlck->tFile;
        FileSysClose(&tFile);
        oBlck->tFile = -1;
    }
}

/* The cached block of that id, or NULL. */
BlckBlockS *CachedBlock(BlckControlO oBlck, BlckIdT tId)
{
    void *oFound = nullptr;
    if (!ObjMapFind(&oFound, oBlck->oCache, &tId)) {
        return nullptr;
    }
    auto *ptBlock = static_cast<BlckBlockS *>(oFound);
    ObjRelease(oFound); /* the cache keeps its own reference */
    return ptBlock;
}

/* Opens the file: created 0600 when absent, never through a symbolic link, close-on-exec. */
bool OpenBlockFile(FileHandleT *ptFile, const char *pstrPath)
{
    int iFd;
    do {
        iFd = open(pstrPath, O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
    } while (iFd < 0 && errno == EINTR);
    if (iFd < 0) {
        TraceMessageInline(8, errno, eTraceLevelAlways, "Failed to open %s error %s", pstrPath, strerror(errno));
        return false;
    }
    *ptFile = iFd;
    return true;
}

/* Takes the control block's words from the file image; false (traced) for a foreign or damaged one. */
bool DecodeControlBlock(BlckControlO oBlck, const ByteT *pcImage)
{
    long lMagic = kt::GetLe32Signed(pcImage + BLCK_FILE_MAGIC_OFFSET);
    if (static_cast<uint32_t>(lMagic) != static_cast<uint32_t>(BLCK_CONTROL_FILE_MAGIC)) {
        TraceMessageInline(9, 0, eTraceLevelAlways, "Invalid control block (%ld)", lMagic);
        return false;
    }
    long lBlockSize = kt::GetLe32Signed(pcImage + BLCK_FILE_BLOCK_SIZE_OFFSET);
    long lCount = kt::GetLe32Signed(pcImage + BLCK_FILE_BLOCK_COUNT_OFFSET);
    long lFree = kt::GetLe32Signed(pcImage + BLCK_FILE_FREE_CHAIN_OFFSET);
    if (lBlockSize != BLCK_BLOCK_SIZE || lCount < 0 || lFree < BLCK_NO_BLOCK || lFree >= lCount) {
        TraceMessageInline(10, 0, eTraceLevelAlways,
                           "Invalid control block values: block size %ld, block count %ld, free chain %ld", lBlockSize,
                           lCount, lFree);
        return false;
    }
    oBlck->lMagic = static_cast<int32_t>(lMagic);
    oBlck->lBlockSize = static_cast<int32_t>(lBlockSize);
    oBlck->lBlockCount = static_cast<int32_t>(lCount);
    oBlck->tFreeChain = static_cast<BlckIdT>(lFree);
    oBlck->bModified = kt::GetLe32Signed(pcImage + BLCK_FILE_MODIFIED_OFFSET) != 0 ? TRUE : FALSE;
    memcpy(oBlck->aUserData, pcImage + BLCK_FILE_USER_DATA_OFFSET, BLCK_USER_DATA_LENGTH);
    return true;
}

} // namespace

BooleanT BlckFileOpen(BlckControlO *poBlck, const char *pstrPath)
{
    if (poBlck == nullptr || pstrPath == nullptr || pstrPath[0] == '\0') {
        TraceMessageInline(11, 0, eTraceLevelAlways, "FALSE = BlckFileOpen(%p, %s)", static_cast<void *>(poBlck),
                           pstrPath != nullptr ? pstrPath : "(null)");
        return FALSE;
    }
    /* A release that a stop cut short is undone first, so the file is whole again before it is read. */
    if (BlckJournalRecover(pstrPath) == eBlckRecoverFailed) {
        TraceMessageInline(11, 0, eTraceLevelAlways, "FALSE = BlckFileOpen(%p, %s)", static_cast<void *>(poBlck),
                           pstrPath);
        return FALSE;
    }
    FileHandleT tFile = FILE_HANDLE_NONE;
    if (!OpenBlockFile(&tFile, pstrPath)) {
        TraceMessageInline(11, 0, eTraceLevelAlways, "FALSE = BlckFileOpen(%p, %s)", static_cast<void *>(poBlck),
                           pstrPath);
        return FALSE;
    }
    BlckControlO oBlck =
        ObjNew(BlckControlS, BLCK_CONTROL_MAGIC, BLCK_CONTROL_DESCRIPTOR, BlckControlDestructor, MemGetDefaultPoolId());
    bool bOk = oBlck != nullptr;
    ByteT acImage[BLCK_CONTROL_BLOCK_SIZE];
    long lRead = 0;
    struct stat tStat = {};
    if (bOk) {
        /* Until the open succeeds the object owns no file: a failed open writes nothing. */
        oBlck->tFile = -1;
        oBlck->bModified = FALSE;
        bOk = fstat(tFile, &tStat) == 0 && ReadAt(tFile, 0, acImage, BLCK_CONTROL_BLOCK_SIZE, &lRead);
        TraceMessageInline(12, 0, eTraceLevelLibVerbose, "Read '%ld' of '%ld' byte header", lRead,
                           BLCK_CONTROL_BLOCK_SIZE);
        if (bOk && lRead == 0) {
            TraceMessageInline(13, 0, eTraceLevelLibVerbose, "Set free chain empty");
            oBlck->lMagic = static_cast<int32_t>(BLCK_CONTROL_FILE_MAGIC);
            oBlck->lBlockSize = BLCK_BLOCK_SIZE;
            oBlck->lBlockCount = 0;
            oBlck->tFreeChain = BLCK_NO_BLOCK;
            oBlck->bModified = TRUE;
        } else if (bOk && lRead == BLCK_CONTROL_BLOCK_SIZE) {
            bOk = DecodeControlBlock(oBlck, acImage);
        } else if (bOk) {
            TraceMessageInline(9, 0, eTraceLevelAlways, "Invalid control block (%ld)",
                               lRead >= 4 ? kt::GetLe32Signed(acImage) : 0L);
            bOk = false;
        }
    }
    if (bOk) {
        bOk = ObjMapCreate(&oBlck->oCache, BLCK_BLOCK_MAGIC, MAP_DEFAULT_GROW_SIZE, LocateBlock, FindBlock, nullptr);
    }
    if (!bOk) {
        if (oBlck != nullptr) {
            oBlck->bModified = FALSE;
            ObjRelease(oBlck);
        }
        FileSysClose(&tFile);
        TraceMessageInline(11, 0, eTraceLevelAlways, "FALSE = BlckFileOpen(%p, %s)", static_cast<void *>(poBlck),
                           pstrPath);
        return FALSE;
    }
    oBlck->tFile = tFile;
    FileStateS &tState = FileStates()[oBlck];
    tState = FileStateS{};
    tState.strJournal = std::string(pstrPath) + BLCK_JOURNAL_SUFFIX;
    tState.llSize = tStat.st_size;
    if (lRead == BLCK_CONTROL_BLOCK_SIZE) {
        tState.vControl.assign(acImage, acImage + BLCK_CONTROL_BLOCK_SIZE);
    }
    long lCacheBlocks = BLCK_DEFAULT_CACHE_BLOCKS;
    CfgGetInteger(&lCacheBlocks, "configure.cfg", "Database", BLCK_CACHE_BLOCKS_KEY, BLCK_DEFAULT_CACHE_BLOCKS);
    ImagesFor(oBlck).lMax = static_cast<size_t>(std::max(lCacheBlocks, BLCK_MINIMUM_CACHE_BLOCKS));
    *poBlck = oBlck;
    TraceMessageInline(11, 0, eTraceLevelLibVerbose, "TRUE = BlckFileOpen(%p, %s)", static_cast<void *>(poBlck),
                       pstrPath);
    return TRUE;
}

BooleanT BlckGetBlock(void **ppData, BlckControlO oBlck, BlckIdT tId)
{
    if (ppData == nullptr) {
        TraceMessageInline(14, 0, eTraceLevelAlways, "Invalid ppData at %p", static_cast<void *>(ppData));
        return FALSE;
    }
    if (!CheckControl(oBlck)) {
        return FALSE;
    }
    if (tId < 0) {
        TraceMessageInline(15, 0, eTraceLevelAlways, "Invalid tId %ld", static_cast<long>(tId));
        return FALSE;
    }
    if (tId >= oBlck->lBlockCount) {
        TraceMessageInline(16, 0, eTraceLevelAlways, "Unallocated tId %ld", static_cast<long>(tId));
        return FALSE;
    }
    if (IsBroken(oBlck)) {
        return FALSE;
    }
    BlckBlockS *ptBlock = CachedBlock(oBlck, tId);
    if (ptBlock != nullptr) {
        TraceMessageInline(17, 0, eTraceLevelLibVerbose, "Block already in memory");
        *ppData = ptBlock->aData;
        return TRUE;
    }
    ptBlock = ObjNew(BlckBlockS, BLCK_BLOCK_MAGIC, BLCK_BLOCK_DESCRIPTOR, BlkBlockDestructor, MemGetDefaultPoolId());
    if (ptBlock == nullptr) {
        return FALSE;
    }
    ptBlock->oControl = oBlck;
    ptBlock->tId = tId;
    ptBlock->bModified = FALSE;
    ptBlock->bDiscard = FALSE;
    LiveBlocks()[ptBlock->aData] = nullptr;
    long lRead = 0;
    /*
     * The file's bytes, kept from an earlier operation with the mark of
     * whoever checked them, or read.  A block past the end of the file
     * (allocated, not yet written) reads as zeros.
     */
    ImageS *ptImage = FindImage(oBlck, tId);
    if (ptImage != nullptr) {
        memcpy(ptBlock->aData, ptImage->pbData.get(), BLCK_BLOCK_SIZE);
        LiveBlocks()[ptBlock->aData] = ptImage->pChecker;
    } else if (!ReadAt(oBlck->tFile, BlockOffset(tId), ptBlock->aData, BLCK_BLOCK_SIZE, &lRead)) {
        TraceMessageInline(18, errno, eTraceLevelAlways, "Failed to read block %ld: %s", static_cast<long>(tId),
                           strerror(errno));
        ObjRelease(ptBlock);
        return FALSE;
    }
    TraceMessageInline(19, 0, eTraceLevelLibVerbose, "Insert into map");
    if (!ObjMapInsert(oBlck->oCache, ptBlock)) {
        ObjRelease(ptBlock);
        return FALSE;
    }
    *ppData = ptBlock->aData;
    ObjRelease(ptBlock); /* the cache holds the only reference */
    return TRUE;
}

BlckIdT BlckNewBlock(void **ppData, BlckControlO oBlck)
{
    if (ppData == nullptr) {
        TraceMessageInline(14, 0, eTraceLevelAlways, "Invalid ppData at %p", static_cast<void *>(ppData));
        return BLCK_NO_BLOCK;
    }
    if (!CheckControl(oBlck) || IsBroken(oBlck)) {
        return BLCK_NO_BLOCK;
    }
    BlckIdT tId;
    bool bFromChain = oBlck->tFreeChain != BLCK_NO_BLOCK;
    if (!bFromChain) {
        if (oBlck->lBlockCount >= INT32_MAX - 1) {
            TraceMessageInline(20, 0, eTraceLevelAlways, "Block file is full (%ld blocks)",
                               static_cast<long>(oBlck->lBlockCount));
            return BLCK_NO_BLOCK;
        }
        tId = oBlck->lBlockCount++;
        oBlck->bModified = TRUE;
        TraceMessageInline(21, 0, eTraceLevelLibVerbose, "Allocate new block %ld", static_cast<long>(tId));
    } else {
        tId = oBlck->tFreeChain;
        /* The link is read from the file: a block on the chain has been written there. */
        ByteT acLink[4];
        long lRead = 0;
        if (tId < 0 || tId >= oBlck->lBlockCount || CachedBlock(oBlck, tId) != nullptr ||
            !ReadAt(oBlck->tFile, BlockOffset(tId), acLink, 4, &lRead) || lRead != 4) {
            TraceMessageInline(22, 0, eTraceLevelAlways, "Failed to read free chain link of block %ld",
                               static_cast<long>(tId));
            return BLCK_NO_BLOCK;
        }
        long lNext = kt::GetLe32Signed(acLink);
        if (lNext < BLCK_NO_BLOCK || lNext >= oBlck->lBlockCount || lNext == tId) {
            TraceMessageInline(23, 0, eTraceLevelAlways, "Invalid free chain link %ld in block %ld", lNext,
                               static_cast<long>(tId));
            return BLCK_NO_BLOCK;
        }
        oBlck->tFreeChain = static_cast<BlckIdT>(lNext);
        oBlck->bModified = TRUE;
    }
    void *pData = nullptr;
    if (!BlckGetBlock(&pData, oBlck, tId)) {
        /* Nothing was handed out: the allocation is undone. */
        if (bFromChain) {
            oBlck->tFreeChain = tId;
        } else {
            oBlck->lBlockCount--;
        }
        return BLCK_NO_BLOCK;
    }
    memset(pData, 0, BLCK_BLOCK_SIZE);
    TraceMessageInline(24, 0, eTraceLevelLibVerbose, "tFreeChain %ld", static_cast<long>(oBlck->tFreeChain));
    *ppData = pData;
    return tId;
}

BooleanT BlckModifiedBlock(void *pData, BlckControlO oBlck)
{
    if (!CheckControl(oBlck)) {
        return FALSE;
    }
    BlckBlockS *ptBlock = BlockOf(pData, oBlck);
    if (ptBlock == nullptr) {
        return FALSE;
    }
    ptBlock->bModified = TRUE;
    return TRUE;
}

BooleanT BlckDiscardBlock(void *pData, BlckControlO oBlck)
{
    if (!CheckControl(oBlck)) {
        return FALSE;
    }
    BlckBlockS *ptBlock = BlockOf(pData, oBlck);
    if (ptBlock == nullptr) {
        return FALSE;
    }
    ptBlock->bDiscard = TRUE;
    return TRUE;
}

BooleanT BlckFlushBlock(BlckControlO oBlck, void *pData)
{
    if (!CheckControl(oBlck)) {
        return FALSE;
    }
    BlckBlockS *ptBlock = BlockOf(pData, oBlck);
    if (ptBlock == nullptr) {
        return FALSE;
    }
    if (!Commit(oBlck, {ptBlock}, false, kFlushLog)) {
        TraceMessageInline(25, errno, eTraceLevelAlways, "Failed to flush block %ld", static_cast<long>(ptBlock->tId));
        return FALSE;
    }
    ptBlock->bModified = FALSE;
    return TRUE;
}

BlckIdT BlckId(const void *pData)
{
    if (pData == nullptr || LiveBlocks().count(pData) == 0) {
        TraceMessageInline(26, 0, eTraceLevelAlways, "Invalid BlckBlock at %p", pData);
        return BLCK_NO_BLOCK;
    }
    BlckBlockS *ptBlock = BlockOf(pData, nullptr);
    return ptBlock != nullptr ? ptBlock->tId : BLCK_NO_BLOCK;
}

long BlckSize(BlckControlO)
{
    return BLCK_BLOCK_SIZE;
}

void *BlckUserData(BlckControlO oBlck)
{
    return CheckControl(oBlck) ? oBlck->aUserData : nullptr;
}

long BlckUserDataLength(BlckControlO oBlck)
{
    return CheckControl(oBlck) ? BLCK_USER_DATA_LENGTH : 0;
}

BooleanT BlckUserDataModified(BlckControlO oBlck)
{
    if (!CheckControl(oBlck)) {
        return FALSE;
    }
    TraceMessageInline(27, 0, eTraceLevelLibVerbose, "Mark user data modified");
    oBlck->bModified = TRUE;
    return TRUE;
}

BooleanT BlckWriteControlBlock(BlckControlO oBlck)
{
    if (!CheckControl(oBlck)) {
        return FALSE;
    }
    if (!oBlck->bModified) {
        return TRUE;
    }
    return Commit(oBlck, {}, true, kControlWriteLog) ? TRUE : FALSE;
}

BooleanT BlckReleaseAll(BlckControlO oBlck)
{
    if (!CheckControl(oBlck)) {
        return FALSE;
    }
    /* In block-id order: each discarded block pushes itself onto the free chain. */
    ObjMapWalk(oBlck->oCache, JoinFreeChainCallback, nullptr);
    std::vector<BlckBlockS *> vBlocks;
    ObjMapWalk(oBlck->oCache, CollectModifiedCallback, &vBlocks);
    bool bOk = Commit(oBlck, vBlocks, oBlck->bModified != FALSE, vBlocks.empty() ? kControlWriteLog : kBlockWriteLog);
    ObjMapWalk(oBlck->oCache, ClearFlagsCallback, nullptr);
    ObjMapReleaseEntries(oBlck->oCache);
    TrimImages(oBlck);
    if (!bOk) {
        TraceMessageInline(35, 0, eTraceLevelAlways, "FALSE = BlckReleaseAll(%p)", static_cast<void *>(oBlck));
    }
    return bOk ? TRUE : FALSE;
}

BooleanT BlckBackoutAll(BlckControlO oBlck)
{
    if (!CheckControl(oBlck)) {
        return FALSE;
    }
    ObjMapWalk(oBlck->oCache, ClearFlagsCallback, nullptr);
    ObjMapReleaseEntries(oBlck->oCache);
    TrimImages(oBlck);
    return TRUE;
}

bool BlckIsChecked(const void *pData, const void *pChecker)
{
    auto it = LiveBlocks().find(pData);
    return it != LiveBlocks().end() && pChecker != nullptr && it->second == pChecker;
}

void BlckSetChecked(const void *pData, const void *pChecker)
{
    auto it = LiveBlocks().find(pData);
    if (it != LiveBlocks().end()) {
        it->second = pChecker;
    }
}

bool BlckPeekBlock(const ByteT **ppData, const void **ppChecker, BlckControlO oBlck, BlckIdT tId)
{
    if (!CheckControl(oBlck)) {
        return false;
    }
    if (tId < 0) {
        TraceMessageInline(15, 0, eTraceLevelAlways, "Invalid tId %ld", static_cast<long>(tId));
        return false;
    }
    if (tId >= oBlck->lBlockCount) {
        TraceMessageInline(16, 0, eTraceLevelAlways, "Unallocated tId %ld", static_cast<long>(tId));
        return false;
    }
    if (IsBroken(oBlck)) {
        return false;
    }
    ImageS *ptImage = FindImage(oBlck, tId);
    if (ptImage == nullptr) {
        ptImage = MakeImage(oBlck, tId);
        long lRead = 0;
        if (ptImage == nullptr ||
            !ReadAt(oBlck->tFile, BlockOffset(tId), ptImage->pbData.get(), BLCK_BLOCK_SIZE, &lRead)) {
            TraceMessageInline(18, errno, eTraceLevelAlways, "Failed to read block %ld: %s", static_cast<long>(tId),
                               strerror(errno));
            DropImage(oBlck, tId);
            return false;
        }
        /* As a fetch: what lies past the end of the file reads as zeros. */
        memset(ptImage->pbData.get() + lRead, 0, static_cast<size_t>(BLCK_BLOCK_SIZE - lRead));
        ptImage->pChecker = nullptr;
    }
    *ppData = ptImage->pbData.get();
    *ppChecker = ptImage->pChecker;
    return true;
}

void BlckPeekSetChecked(BlckControlO oBlck, BlckIdT tId, const void *pChecker)
{
    ImageS *ptImage = FindImage(oBlck, tId);
    if (ptImage != nullptr) {
        ptImage->pChecker = pChecker;
    }
}

void BlckEndRead(BlckControlO oBlck)
{
    if (IsControl(oBlck)) {
        TrimImages(oBlck);
    }
}

size_t BlckCacheCopies(BlckControlO oBlck)
{
    ImagesS *ptFile = ImagesOf(oBlck);
    return ptFile == nullptr ? 0 : ptFile->tImages.Size() - ptFile->lDropping;
}

uint64_t BlckCacheTick(BlckControlO oBlck)
{
    return ++ImagesFor(oBlck).llClock;
}

void BlckCacheAges(BlckControlO oBlck, std::vector<uint64_t> *pvAges)
{
    ImagesS *ptFile = ImagesOf(oBlck);
    if (ptFile == nullptr) {
        return;
    }
    uint64_t llDropBefore = ptFile->llDropBefore;
    ptFile->tImages.ForEach([&](int64_t, const ImageS &tImage) {
        if (tImage.llUsed >= llDropBefore) {
            pvAges->push_back(tImage.llUsed);
        }
    });
}

void BlckDropCopiesUsedBefore(BlckControlO oBlck, uint64_t llTick)
{
    ImagesS *ptFile = ImagesOf(oBlck);
    if (ptFile == nullptr || llTick <= ptFile->llDropBefore) {
        return;
    }
    ptFile->llDropBefore = llTick;
    size_t lDropping = 0;
    ptFile->tImages.ForEach([&](int64_t, const ImageS &tImage) { lDropping += tImage.llUsed < llTick ? 1 : 0; });
    ptFile->lDropping = lDropping;
}

size_t BlckCacheBound(BlckControlO oBlck)
{
    ImagesS *ptFile = ImagesOf(oBlck);
    return ptFile == nullptr ? static_cast<size_t>(BLCK_DEFAULT_CACHE_BLOCKS) : ptFile->lMax;
}

bool BlckSyncCommit(BlckControlO oBlck)
{
    FileStateS *ptState = IsControl(oBlck) ? StateOf(oBlck) : nullptr;
    if (ptState == nullptr) {
        return false;
    }
    /*
     * The kept journal's invalidation reaches the disk; its directory entry
     * was synced when it was made.  Without a kept journal, its removal.
     */
    return ptState->iJournal >= 0 ? BlckJournalSync(ptState->iJournal)
                                  : BlckJournalSyncDirectory(ptState->strJournal);
}
