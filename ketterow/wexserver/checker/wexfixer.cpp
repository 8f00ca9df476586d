/*
 * wexfixer.cpp - the fixer's mismatch records and the rewrite of the
 * base history with its checksum side files (see wexfixer.h).
 *
 * The rewrite reads a sorted copy of the base history (the base itself is
 * never sorted in place) and the notices sorted by inode, stream inode
 * and first block; it writes the new history in that inode order, which
 * every reader sorts for itself.
 */
#include "wexfixer.h"

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

#include "cfg.h"
#include "coding.h"
#include "msgapi.h"
#include "msgwait.h"
#include "recs.h"
#include "recsfile.h"
#include "trace.h"
#include "wexbackup.h"
#include "wexbackupsteps.h"
#include "wexchecker.h"
#include "wexchecksum.h"
#include "wexhistory.h"
#include "wexsidefiles.h"
#include "wexsortorders.h"

// Keeps the filer's mismatch notices as records and, when the end notice comes, marks them in the
// base history. Notices are either polled for between chunks or waited for at the end, and both
// ways go through TakeNoticeMessage into the mismatch record file. The rewrite walks the sorted
// history and the sorted notices side by side and builds new files beside the old ones. A marker
// file decides the outcome: until it is durable the new files are thrown away, and after that the
// switch is carried through, here or by a later WexFixerFinishSwitch.
KT_TRACE_MODULE("WEXFIXER")

namespace {

WexFixerSeamFnT gfnSeam = nullptr;

// Tells the hook, if one is set, how far a rewrite has come: 1 before the marker is made, 2 once
// it is durable, 3 to 5 after each of the three files, 6 after the marker's removal was due.
void Seam(int iStep)
{
    if (gfnSeam != nullptr) {
        gfnSeam(iStep);
    }
}

uint32_t U32(const void *p, size_t nAt) { return kt::GetLe32(static_cast<const uint8_t *>(p) + nAt); }

// lstat does not follow links, so a symbolic link counts as there even when its target is missing.
// Any error counts as not there.
bool Exists(const std::string &s)
{
    struct stat t;
    return lstat(s.c_str(), &t) == 0;
}

bool SyncDirectoryOf(const std::string &strPath)
{
    return kt::recs::SyncParentDirectory(strPath);
}

/* The files that take part in a switch: the history, its RAID entries and, when there, its digests. */
std::vector<std::string> SwitchFiles(const std::string &strHistory)
{
    return {strHistory, strHistory + WEX_SUFFIX_RAID_CHECKSUMS, strHistory + WEX_SUFFIX_CHECKSUMS};
}

/* One file's switch: its content kept as "-old", the new one renamed over it. */
bool SwitchOne(const std::string &strFile)
{
    std::string strNew = strFile + WEX_FIXER_NEW_SUFFIX;
    if (!Exists(strNew)) {
        return true; /* switched already, or a digest file this history never had */
    }
    std::string strOld = strFile + WEX_FIXER_OLD_SUFFIX;
    if (Exists(strFile)) {
        // link does not replace an existing name, so an older copy goes first. A hard link rather
        // than a rename keeps the file's own name in place throughout; the rename below then
        // replaces it in one step. If the process stops before that, the new file is still there
        // and the whole switch can be repeated.
        unlink(strOld.c_str());
        if (link(strFile.c_str(), strOld.c_str()) != 0) {
            TraceMessageInline(1, errno, eTraceLevelAlways, "Failed to keep %s as old", strFile.c_str());
        }
    }
    return rename(strNew.c_str(), strFile.c_str()) == 0;
}

void DiscardNew(const std::string &strHistory)
{
    for (const std::string &s : SwitchFiles(strHistory)) {
        unlink((s + WEX_FIXER_NEW_SUFFIX).c_str());
    }
}

// Puts the inode map after the other records and the master record last. A type that is neither
// ranks with the inode records.
int Rank(const void *p)
{
    long lType = WexHistoryRecordType(p);
    return lType == WEX_HISTORY_TYPE_MASTER ? 2 : lType == WEX_HISTORY_TYPE_INODE_MAP ? 1 : 0;
}

/* One notice read back from the record file. */
struct Notice {
    uint32_t ulInode = 0;
    uint32_t ulStreamInode = 0;
    std::vector<uint32_t> vBlocks;
};

/* The next notice: 0 read, 1 the end, -1 a read error or a damaged record. */
int NextNotice(RecsO oRecs, Notice *pt)
{
    const uint8_t *p = nullptr;
    uint32_t ulLength = 0;
    long lResult = RecsReadSized(&p, &ulLength, oRecs);
    if (lResult != RECS_RESULT_OK) {
        return lResult == RECS_RESULT_END ? 1 : -1;
    }
    kt::KtReader r(p, ulLength);
    // The four words are the record's length, the inode, the stream inode and the number of
    // blocks. The stored length is not used, since the read reports the length itself.
    uint32_t au[4] = {};
    for (uint32_t &u : au) {
        const uint8_t *pb = r.Take(4);
        if (pb == nullptr) {
            return -1;
        }
        u = kt::GetLe32(pb);
    }
    // The limit is tested first, so the multiplication cannot overflow and the number is fit to
    // size the vector. The length must then match exactly: two blocks need four head words, two
    // block words and a closing word, 28 bytes. After this test the block reads below cannot run
    // short.
    if (au[3] > WEX_MISMATCH_MAX_BLOCKS || ulLength != WEX_MISMATCH_RECORD_HEAD + 4 * au[3] + 4) {
        return -1;
    }
    pt->ulInode = au[1];
    pt->ulStreamInode = au[2];
    pt->vBlocks.resize(au[3]);
    for (uint32_t &u : pt->vBlocks) {
        u = kt::GetLe32(r.Take(4));
    }
    return 0;
}

/* The open handles of one rewrite; everything not committed is closed and removed by the destructor. */
struct Rewrite {
    WexBackupContextO o;
    std::string strHistory;
    RecsO oSorted = nullptr;
    RecsO oNew = nullptr;
    WexChecksumO oOldRaid = nullptr, oOldDigest = nullptr, oNewRaid = nullptr, oNewDigest = nullptr;
    bool bCommitted = false;

    // The handles are closed before the new files are removed, and closing oSorted deletes the
    // sorted copy. Once bCommitted is set the new files stay, because the switch still needs them.
    ~Rewrite()
    {
        if (oSorted != nullptr) {
            RecsClose(&oSorted);
        }
        if (oNew != nullptr) {
            RecsClose(&oNew);
        }
        for (WexChecksumO c : {oOldRaid, oOldDigest, oNewRaid, oNewDigest}) {
            if (c != nullptr) {
                ObjRelease(c);
            }
        }
        if (!bCommitted) {
            DiscardNew(strHistory);
        }
    }

    bool Fail(const char *pstrText)
    {
        WexServerLog(goParent, 0, eKtLogLevelError, "%s", pstrText);
        WexBackupSetErrorInfo(WexBackupFailureOf(o), WEX_FIXER_ERROR, "%s", pstrText);
        return false;
    }

    /* A side file of the base (bMust: it has to be there) and its new one; both NULL when the base has none. */
    bool OpenPair(const char *pstrSuffix, WexChecksumTypeE e, bool bMust, WexChecksumO *poOld, WexChecksumO *poNew)
    {
        // When the base has no such file both handles stay null, which is a success only for an
        // optional one. CopyEntries and the final sync test for null to leave the digests out.
        if (!Exists(strHistory + pstrSuffix)) {
            return !bMust;
        }
        *poOld = WexChecksumNew(strHistory.c_str(), pstrSuffix);
        std::string strNewSuffix = std::string(pstrSuffix) + WEX_FIXER_NEW_SUFFIX;
        // A new file left by an earlier run is removed, so that this one starts from nothing.
        unlink((strHistory + strNewSuffix).c_str());
        *poNew = WexChecksumNew(strHistory.c_str(), strNewSuffix.c_str());
        const WexSideFilesTransferT tTransfer = WexBackupSideFilesTransfer(o);
        return *poOld != nullptr && *poNew != nullptr &&
               WexBackupChecksumInitializeInstance(&tTransfer, *poOld, e, TRUE, TRUE) &&
               WexBackupChecksumInitializeInstance(&tTransfer, *poNew, e, FALSE, TRUE);
    }

    /* One type-6 record's entries into the new side files, its bad blocks marked; the record's offset moved. */
    bool CopyEntries(std::vector<uint8_t> &v, const std::vector<uint32_t> &vBad)
    {
        uint64_t ullOffset = 0;
        uint32_t ulCount = 0;
        WexBackupHistoryRecordChecksumGet(&ullOffset, &ulCount, v.data());
        // Taken before the copy, as this is where the record's first entry will lie. It goes into
        // the record only after the copies have succeeded.
        uint64_t ullNew = WexChecksumPosition(oNewRaid);
        // Digest entries are copied as they are; only the RAID entries below take the mismatch
        // marks.
        if (oNewDigest != nullptr &&
            (!WexBackupChecksumCopyEntries(nullptr, o, oNewDigest, oOldDigest, ullOffset, ulCount) ||
             !WexBackupChecksumFlush(o, oNewDigest))) {
            return false;
        }
        std::vector<ByteT> vMap;
        for (uint32_t ul : vBad) {
            // A block number at or past the record's entry count is dropped. With 4 entries and
            // bad blocks 2 and 5 the map becomes 0, 0, 1: the 5 is left out, and the map ends at
            // the highest marked block, shorter than the entry count.
            if (ul < ulCount) {
                vMap.resize(std::max<size_t>(vMap.size(), ul + 1), 0);
                vMap[ul] = 1;
                TraceMessageInline(2, 0, eTraceLevelVerbose, "Marking bad block %ld", static_cast<long>(ul));
            }
        }
        if (!WexBackupChecksumCopyEntriesWithMismatch(nullptr, o, oNewRaid, oOldRaid, ullOffset, ulCount,
                                                      vMap.empty() ? nullptr : vMap.data(), vMap.size()) ||
            !WexBackupChecksumFlush(o, oNewRaid)) {
            return false;
        }
        WexBackupHistoryRecordChecksumSet(v.data(), ullNew, ulCount);
        return true;
    }
};

bool SyncChecksumFile(WexChecksumO c)
{
    // No file counts as synced, since a history may have no digests.
    return c == nullptr || (c->tCheckHandle >= 0 && fsync(static_cast<int>(c->tCheckHandle)) == 0);
}

/*
 * A rewrite that cannot start: the warning with its catalogue code, and
 * then the error, since the filer takes the notices as applied.
 */
bool Warn(WexBackupContextO o, const char *pstrText, long lCode)
{
    WexServerLog(goParent, 0, eKtLogLevelWarning, "%s", pstrText);
    WexBackupSetErrorInfo(WexBackupFailureOf(o), lCode, "%s", pstrText);
    WexServerLog(goParent, 0, eKtLogLevelError, "Failed to mark history file mismatches");
    WexBackupSetErrorInfo(WexBackupFailureOf(o), WEX_FIXER_ERROR, "Failed to mark history file mismatches");
    return false;
}

} // namespace

void WexFixerSetSeam(WexFixerSeamFnT fn) { gfnSeam = fn; }

// Compares the stored bytes: the inode at offset 4, the stream inode at 8, then the first block at
// 16 if the count at 12 is not zero. A notice without blocks sorts as block 0. Blocks are compared
// as signed numbers.
int WexCompareMismatchByInodeStreamInodeAndBlock(void *, const void *p1, const void *p2)
{
    for (size_t nAt : {4u, 8u}) {
        uint32_t ul1 = U32(p1, nAt), ul2 = U32(p2, nAt);
        if (ul1 != ul2) {
            return ul1 < ul2 ? -1 : 1;
        }
    }
    int32_t l1 = U32(p1, 12) > 0 ? static_cast<int32_t>(U32(p1, 16)) : 0;
    int32_t l2 = U32(p2, 12) > 0 ? static_cast<int32_t>(U32(p2, 16)) : 0;
    return l1 < l2 ? -1 : l1 > l2 ? 1 : 0;
}

// Rank decides first, then the inode order that the merge in WexBackupMarkMismatchFiles depends
// on. Two inode maps or two master records compare as equal.
int WexCompareHistoryByInodeAndType(void *pCookie, const void *p1, const void *p2)
{
    int i1 = Rank(p1), i2 = Rank(p2);
    if (i1 != i2) {
        return i1 < i2 ? -1 : 1;
    }
    return i1 == 0 ? WexCompareHistoryByInodeStreamTypeAndStreamInode(pCookie, p1, p2) : 0;
}

BooleanT WexBackupOpenMismatchRecords(WexBackupContextO o, const char *pstrBase)
{
    if (o == nullptr || pstrBase == nullptr) {
        return FALSE;
    }
    std::string strPath = std::string(pstrBase) + "-mismatches-" + std::to_string(getpid());
    RecsO oRecs = nullptr;
    if (RecsOpen(&oRecs, strPath.c_str(), RECS_MODE_CREATE, 0, 0) != RECS_RESULT_OK) {
        return FALSE;
    }
    // Marked at once, so the file goes away with its handle whichever way the transfer ends in
    // this process.
    RecsDeleteOnRelease(oRecs, TRUE);
    o->tChecker.oMismatchRecs = oRecs;
    return TRUE;
}

// Lays the notice out as NextNotice and the sort's comparison read it. RecsWrite is given no
// length, so the first word must hold the record's size. The closing word stays zero but is
// counted in that size.
BooleanT WexBackupStoreMismatch(WexBackupContextO o, uint32_t ulInode, uint32_t ulStreamInode,
                                const uint32_t *paulBlocks, uint32_t ulBlocks)
{
    if (o == nullptr || o->tChecker.oMismatchRecs == nullptr || ulBlocks > WEX_MISMATCH_MAX_BLOCKS) {
        return FALSE;
    }
    std::vector<uint8_t> v(WEX_MISMATCH_RECORD_HEAD + 4 * static_cast<size_t>(ulBlocks) + 4, 0);
    kt::PutLe32(v.data(), static_cast<uint32_t>(v.size()));
    kt::PutLe32(v.data() + 4, ulInode);
    kt::PutLe32(v.data() + 8, ulStreamInode);
    kt::PutLe32(v.data() + 12, ulBlocks);
    for (uint32_t i = 0; i < ulBlocks; ++i) {
        kt::PutLe32(v.data() + WEX_MISMATCH_RECORD_HEAD + 4 * i, paulBlocks[i]);
    }
    if (RecsWrite(o->tChecker.oMismatchRecs, v.data()) != RECS_RESULT_OK) {
        TraceMessageInline(3, 0, eTraceLevelAlways, "Failed to store mismatch record");
        return FALSE;
    }
    return TRUE;
}

// Decodes from the start of the session's buffer, so it has to run before another receive is
// queued into it. The decoder answers with a reason for refusal; an empty one means the notice was
// good.
BooleanT WexHandleMismatchBlock(WexBackupContextO o)
{
    if (o == nullptr || o->oWexContext == nullptr) {
        return FALSE;
    }
    auto *oWex = o->oWexContext;
    WexMismatchNoticeT t;
    std::string strWhy = WexCheckerDecodeMismatch(oWex->atBuffer, WEX_BLOCK_SIZE, &t);
    if (!strWhy.empty()) {
        WexServerLog(goParent, 0, eKtLogLevelWarning, "Mismatch notice refused: %s", strWhy.c_str());
        return FALSE;
    }
    WexServerLog(goParent, 0, eKtLogLevelInformation,
                 "Received mismatch notification. Number of blocks %lu, inode %lu, stream inode %lu",
                 static_cast<unsigned long>(t.vBadBlocks.size()), static_cast<unsigned long>(t.ulInodeNumber),
                 static_cast<unsigned long>(t.ulStreamInodeNumber));
    return WexBackupStoreMismatch(o, t.ulInodeNumber, t.ulStreamInodeNumber, t.vBadBlocks.data(),
                                  static_cast<uint32_t>(t.vBadBlocks.size()));
}

// Brings a history to a settled state before it is used. With the marker there, the new files are
// known to be complete and those left are renamed into place. Without it they may be half written
// and are removed. On FALSE the marker stays, so the next call tries again.
BooleanT WexFixerFinishSwitch(const char *pstrHistoryPath)
{
    if (pstrHistoryPath == nullptr || pstrHistoryPath[0] == '\0') {
        return TRUE;
    }
    std::string strHistory = pstrHistoryPath;
    std::string strMarker = strHistory + WEX_FIXER_SWITCH_SUFFIX;
    /* The sorted copy of a rewrite that was killed. */
    unlink((strHistory + WEX_FIXER_SORT_SUFFIX).c_str());
    if (!Exists(strMarker)) {
        DiscardNew(strHistory);
        return TRUE;
    }
    TraceMessageInline(4, 0, eTraceLevelAlways, "Completing the switch of %s", strHistory.c_str());
    bool bOk = true;
    for (const std::string &s : SwitchFiles(strHistory)) {
        // SwitchOne stands on the left so that it still runs for the other files after one has
        // failed.
        bOk = SwitchOne(s) && bOk;
    }
    if (!bOk || !SyncDirectoryOf(strHistory)) {
        return FALSE;
    }
    // Removed only after the renames are durable. If the marker went first and a rename were lost,
    // the next call would discard that new file and leave old and new files mixed.
    unlink(strMarker.c_str());
    return TRUE;
}

// Without notices it returns after the count and touches nothing. Otherwise it sorts, merges into
// new files, syncs them, sets the marker and switches. A failure before the marker leaves the base
// as it was; a failure after it returns FALSE, but the new history is still to be put in place.
BooleanT WexBackupMarkMismatchFiles(WexBackupContextO o)
{
    if (o == nullptr) {
        return FALSE;
    }
    RecsO oMismatches = o->tChecker.oMismatchRecs;
    if (oMismatches == nullptr) {
        return Warn(o, "Failed to mark history with mismatches", WEX_FIXER_WARNING);
    }
    int64 llNotices = RecsEntryCount(oMismatches);
    if (llNotices < 0) {
        return Warn(o, "Error counting mismatch entries", WEX_FIXER_WARNING);
    }
    if (llNotices == 0) {
        TraceMessageInline(5, 0, eTraceLevelNormal, "No mismatches reported");
        return TRUE;
    }
    // An earlier switch must be finished first, or its marker and new files would be mixed up with
    // those of this rewrite.
    if (o->pstrHistoryPath == nullptr || !WexFixerFinishSwitch(o->pstrHistoryPath)) {
        return Warn(o, "Failed to open history file", WEX_FIXER_WARNING_OPEN);
    }
    Rewrite t{o, o->pstrHistoryPath};
    /* A sorted copy of the base history: the base stays as it is until the switch. */
    RecsO oBase = nullptr;
    if (RecsOpen(&oBase, t.strHistory.c_str(), RECS_MODE_OPEN, 0, 0) != RECS_RESULT_OK) {
        return Warn(o, "Failed to open history file", WEX_FIXER_WARNING_OPEN);
    }
    std::string strSorted = t.strHistory + WEX_FIXER_SORT_SUFFIX;
    bool bCopied = RecsOpen(&t.oSorted, strSorted.c_str(), RECS_MODE_CREATE, 0, 0) == RECS_RESULT_OK;
    if (bCopied) {
        RecsDeleteOnRelease(t.oSorted, TRUE);
    }
    void *p = nullptr;
    long lResult = RECS_RESULT_OK;
    // Only a read that stopped at the end of the file, with every write done, makes a whole copy;
    // the test below tells this from a read error.
    while (bCopied && (lResult = RecsRead(&p, oBase)) == RECS_RESULT_OK) {
        bCopied = RecsWrite(t.oSorted, p) == RECS_RESULT_OK;
    }
    RecsClose(&oBase);
    if (!bCopied || lResult != RECS_RESULT_END || RecsSort(t.oSorted, WexCompareHistoryByInodeAndType, nullptr) != RECS_RESULT_OK) {
        return Warn(o, "Failed to sort history file by inode and record type", WEX_FIXER_WARNING);
    }
    if (RecsRewind(oMismatches) != RECS_RESULT_OK) {
        return Warn(o, "Failed to rewind mismatch records", WEX_FIXER_WARNING_REWIND);
    }
    // Both sides must be in rising inode order, as the merge below only moves forward.
    if (RecsSort(oMismatches, WexCompareMismatchByInodeStreamInodeAndBlock, nullptr) != RECS_RESULT_OK) {
        return Warn(o, "Failed to sort mismatch records", WEX_FIXER_WARNING);
    }

    if (!t.OpenPair(WEX_SUFFIX_RAID_CHECKSUMS, eWexChecksumTypeRaid, true, &t.oOldRaid, &t.oNewRaid)) {
        return t.Fail("Failed to create temporary raid checksum file");
    }
    if (!t.OpenPair(WEX_SUFFIX_CHECKSUMS, eWexChecksumTypeStd, false, &t.oOldDigest, &t.oNewDigest)) {
        return t.Fail("Failed to create temporary checksum file");
    }
    std::string strNewHistory = t.strHistory + WEX_FIXER_NEW_SUFFIX;
    if (RecsOpen(&t.oNew, strNewHistory.c_str(), RECS_MODE_NEW_HISTORY, 0, 0) != RECS_RESULT_OK) {
        return t.Fail("Failed to create temporary history file");
    }

    Notice tNotice;
    // The count above was not zero, so reaching the end here is as much an error as a failed read.
    int iNotice = NextNotice(oMismatches, &tNotice);
    if (iNotice != 0) {
        return t.Fail("Error getting first mismatch record");
    }
    bool bHaveNotice = true;
    bool bHaveApplied = false;
    uint32_t ulLastApplied = 0;
    // Each inode record uses up the notices up to its own number. With records for 5 and 9 and
    // notices for 5, 7 and 9, the first is applied at record 5; at record 9 the 7 is traced as not
    // in the history and dropped, and then the 9 is applied.
    while ((lResult = RecsRead(&p, t.oSorted)) == RECS_RESULT_OK) {
        uint32_t ulLength = WexHistoryRecordLength(p);
        // The flags and the checksum offset are changed below, so the work is done on a copy of
        // the record.
        std::vector<uint8_t> v(static_cast<const uint8_t *>(p), static_cast<const uint8_t *>(p) + ulLength);
        long lType = WexHistoryRecordType(v.data());
        bool bInode = lType == WEX_HISTORY_TYPE_INODE_V1 || lType == WEX_HISTORY_TYPE_INODE_CHECKSUM ||
                      lType == WEX_HISTORY_TYPE_INODE_V3 || lType == WEX_HISTORY_TYPE_INODE_V4;
        // One older inode record gives up the whole rewrite, and the destructor then removes the
        // new files.
        if (bInode && lType != WEX_HISTORY_TYPE_INODE_V4) {
            return t.Fail("GRAK history file record version predates checker/fixer operation. Unable to process "
                          "mismatch records.");
        }
        // An ACL record goes through unchanged: its offset does not point into the checksum files,
        // so there are no entries to copy for it.
        if (bInode && v.size() >= WEX_HISTORY_SIZE_OFFSET &&
            WexHistoryStreamType(v.data()) != WEX_STREAM_TYPE_ACL) {
            uint32_t ulInode = WexHistoryInodeNumber(v.data());
            uint32_t ulStreamInode = WexHistoryStreamInode(v.data());
            std::vector<uint32_t> vBad;
            while (bHaveNotice && tNotice.ulInode <= ulInode) {
                if (tNotice.ulInode == ulInode) {
                    bHaveApplied = true;
                    ulLastApplied = ulInode;
                    /* A notice for another stream of the file only marks the file (one data stream here). */
                    if (tNotice.ulStreamInode == ulStreamInode) {
                        TraceMessageInline(6, 0, eTraceLevelVerbose, "Mark mismatch - WEX_HISTORY_INODE_V4");
                        vBad.insert(vBad.end(), tNotice.vBlocks.begin(), tNotice.vBlocks.end());
                    }
                } else {
                    TraceMessageInline(7, static_cast<long>(tNotice.ulInode), eTraceLevelNormal,
                                       "Mismatch notice for inode %lu not in the history",
                                       static_cast<unsigned long>(tNotice.ulInode));
                }
                iNotice = NextNotice(oMismatches, &tNotice);
                if (iNotice < 0) {
                    return t.Fail("Error reading mismatch records");
                }
                if (iNotice == 1) {
                    TraceMessageInline(8, 0, eTraceLevelNormal, "All mismatchs processed");
                    bHaveNotice = false;
                }
            }
            // An inode can have several records, and its notices are used up at the first one. The
            // remembered number lets the later records get the flag too.
            if (bHaveApplied && ulLastApplied == ulInode) {
                WexHistorySetInodeFlags(v.data(), WexHistoryInodeFlags(v.data()) | WEX_HISTORY_FLAG_MISMATCH);
            }
            if (!t.CopyEntries(v, vBad)) {
                return t.Fail("Failed to copy checksum entries");
            }
        }
        if (RecsWrite(t.oNew, v.data()) != RECS_RESULT_OK) {
            return t.Fail("Failed to write to new record file");
        }
    }
    if (lResult != RECS_RESULT_END) {
        return t.Fail("Failed to read history file");
    }
    /* Every new file whole and durable before anything is renamed. */
    if (!SyncChecksumFile(t.oNewRaid) || !SyncChecksumFile(t.oNewDigest) || !RecsClose(&t.oNew)) {
        return t.Fail("Failed to write the rewritten history files");
    }
    Seam(1);
    std::string strMarker = t.strHistory + WEX_FIXER_SWITCH_SUFFIX;
    // The marker has no content: that it exists, synced along with its directory, is the whole
    // message.
    int iFd = open(strMarker.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0600);
    bool bMarked = iFd >= 0 && fsync(iFd) == 0;
    if (iFd >= 0) {
        close(iFd);
    }
    // Without a durable marker nothing may be renamed. The marker is taken away again and the
    // destructor removes the new files, so the base history stays in force.
    if (!bMarked || !SyncDirectoryOf(strMarker)) {
        unlink(strMarker.c_str());
        return t.Fail("Failed to copy history file to old");
    }
    // Must come before the first rename: from here on the destructor has to spare the new files,
    // or a switch that stopped halfway could not be completed.
    t.bCommitted = true;
    Seam(2);
    int iStep = 3;
    for (const std::string &s : SwitchFiles(t.strHistory)) {
        if (!SwitchOne(s)) {
            /* Committed: the next WexFixerFinishSwitch completes it. */
            return t.Fail("Failed to copy rewritten history file");
        }
        Seam(iStep++);
    }
    // If the sync fails the marker stays, and the next WexFixerFinishSwitch goes over the files
    // again. The result is TRUE either way, as the renames are done.
    if (SyncDirectoryOf(t.strHistory)) {
        unlink(strMarker.c_str());
    }
    Seam(6);
    WexServerLog(goParent, 0, eKtLogLevelInformation, "History marked with %ld mismatch notices",
                 static_cast<long>(llNotices));
    return TRUE;
}

namespace {

// eEndFailed is kept apart from eEnd because the end notice did come, but the history could not be
// marked. eNothing stands for a wait that brought no message.
enum class Taken { eNothing, eNotice, eEnd, eEndFailed };

/*
 * Waits up to lTimeout seconds for the next notice message of this process
 * and acts on it: a notice is stored, the end marks the history.  Messages
 * of that type from elsewhere are refused with a warning and waited past,
 * within the same time: whoever sends them cannot make the wait longer.
 */
Taken TakeNoticeMessage(WexBackupContextO o, long lTimeout)
{
    const MsgTypeT atTypes[] = {KT_BLOCK_MISMATCH_MSG, KT_BLOCK_MISMATCH_END_MSG, MSG_WAIT_END_OF_TYPES};
    // Releases the timeout on every way out of the loop below.
    struct Deadline {
        TimeTimeoutO o = nullptr;
        ~Deadline()
        {
            if (o != nullptr) {
                ObjRelease(o);
            }
        }
    } tDeadline;
    TimeCreateAndSetTimeout(&tDeadline.o, lTimeout > 0 ? lTimeout : 1, 0);
    for (;;) {
        MsgMessageO oMessage = nullptr;
        BooleanT bGot = MsgWaitMultipleMessagesWithTimeout(&oMessage, nullptr, atTypes, tDeadline.o);
        if (!bGot || oMessage == nullptr) {
            return Taken::eNothing;
        }
        // Type and sender are read before the release, since the message must not be used after
        // it.
        MsgTypeT tType = MsgType(oMessage);
        bool bOwn = MsgIsFrom(oMessage, MsgLocalAddress()) != FALSE;
        ObjRelease(oMessage);
        if (!bOwn) {
            WexServerLog(goParent, 0, eKtLogLevelWarning, "Mismatch message %ld from another process ignored",
                         static_cast<long>(tType));
            continue;
        }
        // The wait asks for two types only, so what is not the end is a notice.
        if (tType != KT_BLOCK_MISMATCH_END_MSG) {
            WexHandleMismatchBlock(o);
            return Taken::eNotice;
        }
        o->tChecker.bGotAllMismatches = TRUE;
        if (!WexBackupMarkMismatchFiles(o)) {
            TraceMessageInline(10, 0, eTraceLevelAlways, "Failed to mark history file mismatches");
            return Taken::eEndFailed;
        }
        return Taken::eEnd;
    }
}

/*
 * Between chunks: only notices that wait whole in the socket are read, so
 * the receive never stops in the middle of one when the next chunk goes
 * out; the session is then left between chunks as the send left it, and
 * not watched for reading unless it was before.
 */
BooleanT TakeWaitingNotices(WexBackupContextO o, WexContextO oWex, long lTimeout)
{
    const bool bWatched = WexServerReadsWatched(oWex) != FALSE;
    const long lState = oWex->lState;
    bool bTook = false;
    Taken eTaken = Taken::eNotice;
    // eTaken starts as eNotice only to let the first turn in. The loop stops when no whole notice
    // waits, the end notice has come, the socket is gone or a wait brings nothing.
    while (eTaken == Taken::eNotice && !o->tChecker.bGotAllMismatches && oWex->tSocket >= 0 &&
           WexServerNoticeWaiting(oWex)) {
        if (!bWatched) {
            WexServerWatchReads(oWex, TRUE);
        }
        WexServerQueueReceive(oWex, eWexStateGetMismatches, WEX_BLOCK_SIZE);
        bTook = true;
        eTaken = TakeNoticeMessage(o, lTimeout);
    }
    if (bTook && oWex->tSocket >= 0) {
        // Queued with length 0, this puts back the state found on entry and asks for no more
        // notice bytes. If nothing was taken the session was not touched and needs no restoring.
        WexServerQueueReceive(oWex, lState, 0);
        if (!bWatched) {
            WexServerWatchReads(oWex, FALSE);
        }
    }
    return eTaken == Taken::eEndFailed ? FALSE : TRUE;
}

} // namespace

long WexBackupMismatchWaitSeconds()
{
    long lSeconds = WEX_MISMATCH_WAIT_DEFAULT;
    // A failed lookup and a value of zero or less both give the default.
    if (!CfgGetInteger(&lSeconds, "ketterow.cfg", "Wex", "Mismatch Wait Seconds", WEX_MISMATCH_WAIT_DEFAULT) ||
        lSeconds <= 0) {
        lSeconds = WEX_MISMATCH_WAIT_DEFAULT;
    }
    return lSeconds;
}

// With bLast FALSE it takes what is already waiting and returns. With bLast TRUE it stays until
// the end notice has been acted on or a wait brings nothing.
BooleanT WexBackupCheckForMismatchs(WexBackupContextO o, long lTimeout, BooleanT bLast)
{
    if (o == nullptr || o->oWexContext == nullptr) {
        return FALSE;
    }
    if (o->tChecker.bGotAllMismatches) {
        return TRUE;
    }
    auto *oWex = o->oWexContext;
    if (oWex->bSending) {
        return TRUE; /* taken after the send */
    }
    if (!bLast) {
        return TakeWaitingNotices(o, oWex, lTimeout);
    }
    // A receive for notices that still has bytes to come is left alone, so that it is not started
    // afresh in the middle of a notice.
    if (oWex->lState != eWexStateGetMismatches || oWex->ulLeft == 0) {
        WexServerQueueReceive(oWex, eWexStateGetMismatches, WEX_BLOCK_SIZE);
    }
    for (;;) {
        // Each call sets a new limit, so the time runs from the last notice and not from the
        // start: with 60 seconds and notices at 50 and 100, the wait goes on until 160.
        switch (TakeNoticeMessage(o, lTimeout)) {
        case Taken::eNothing:
            TraceMessageInline(9, 0, eTraceLevelAlways, "Did not get end of mismatch message");
            WexServerLog(goParent, 0, eKtLogLevelError, "Did not get end of mismatch message");
            WexBackupSetErrorInfo(WexBackupFailureOf(o), WEX_FIXER_ERROR, "Did not get end of mismatch message");
            return FALSE;
        case Taken::eEndFailed:
            return FALSE;
        case Taken::eEnd:
            return TRUE;
        case Taken::eNotice:
            // One receive covers one notice block, so the next notice needs a receive of its own.
            WexServerQueueReceive(oWex, eWexStateGetMismatches, WEX_BLOCK_SIZE);
            break;
        }
    }
}
