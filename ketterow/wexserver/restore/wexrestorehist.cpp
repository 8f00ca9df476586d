/*
 * wexrestorehist.cpp - the restart files of a restore (see wexrestorehist.h).
 */
#include "wexrestorehist.h"

#include <cstdio>
#include <vector>

#include "coding.h"
#include "trace.h"
#include "wexsortorders.h"

// Collects, while a restore runs, the history and inode-map records of the objects made, and
// decides at the end whether the two files stay. Open creates both, Add and AddLink append to
// them, and Finish sorts the history, appends the master and closes. All steps share m_bOk, which
// the first failure clears: later Add calls then do nothing, and Finish deletes what is still
// open. Next hands out the numbers the records carry, and the master takes the following one.
KT_TRACE_MODULE("WEXRESTORE")

WexRecoverInodeS WexRestoreInodeMapRecord(uint32_t ulPrimary, uint32_t ulStreamsDir, uint32_t ulFilerInode,
                                          uint32_t ulFilerGeneration, bool bHasAcl)
{
    return WexRecoverInodeS{static_cast<int32_t>(WEX_RECOVER_INODE_LENGTH),
                            static_cast<int32_t>(WEX_RECOVER_INODE_TYPE),
                            ulPrimary,
                            WEX_FIRST_GENERATION,
                            ulStreamsDir,
                            ulFilerInode,
                            ulFilerGeneration,
                            bHasAcl ? 1 : 0};
}

WexRestoreRestart::~WexRestoreRestart()
{
    // Acts on files still open, as when Finish was not reached: each is marked for deletion before
    // its close, so an abandoned restore leaves no half-written history.
    for (RecsO *po : {&m_oHistory, &m_oInodeMap}) {
        if (*po != nullptr) {
            RecsDeleteOnRelease(*po, TRUE);
            RecsClose(po);
        }
    }
}

bool WexRestoreRestart::Open(const std::string &strIndexPath, std::string *pstrError)
{
    m_bOk = false;
    if (strIndexPath.empty() || RecsOpen(&m_oHistory, strIndexPath.c_str(), RECS_MODE_NEW_HISTORY,
                                         RECS_DEFAULT_BUFFER_SIZE, 0x100000L) != RECS_RESULT_OK) {
        *pstrError = "Failed to open file for restart history records";
        return false;
    }
    std::string strMap = strIndexPath + WEX_RESTORE_INODE_MAP_SUFFIX;
    if (RecsOpen(&m_oInodeMap, strMap.c_str(), RECS_MODE_NEW_HISTORY, RECS_DEFAULT_BUFFER_SIZE, 0x100000L) !=
        RECS_RESULT_OK) {
        RecsDeleteOnRelease(m_oHistory, TRUE);
        RecsClose(&m_oHistory);
        *pstrError = "Failed to open file for restart inode map";
        return false;
    }
    TraceMessageInline(40, 0, eTraceLevelNormal, "Restart/Resync index file is %s, inode map file is %s",
                       strIndexPath.c_str(), strMap.c_str());
    m_bOk = true;
    return true;
}

void WexRestoreRestart::Fail(const std::string &strText)
{
    TraceMessageInline(41, 0, eTraceLevelNormal, "%s", strText.c_str());
    // The text is kept while the flag is still set, so Finish reports the first failure and not
    // those that follow from it.
    if (m_bOk) {
        m_strFailure = strText;
    }
    m_bOk = false;
}

void WexRestoreRestart::Add(const WexHistoryInodeRecordV4S &tRecord, const WexRecoverInodeS &tMap)
{
    if (!m_bOk) {
        return;
    }
    // The map record goes first. If it fails, no history record is written or counted; if the
    // history write fails after it, the flag is cleared and Finish deletes both files, so an
    // unpaired map record does not outlast the run.
    uint8_t abMap[WEX_RECOVER_INODE_LENGTH];
    WexRecoverInodeEncode(tMap, abMap);
    if (RecsWrite(m_oInodeMap, abMap) != RECS_RESULT_OK) {
        char acText[160];
        snprintf(acText, sizeof acText,
                 "Failed to write restart inode map record for primary inode number %lu, secondary inode number %lu.",
                 static_cast<unsigned long>(tMap.ulPrimaryInode), static_cast<unsigned long>(tMap.ulSecondaryInode));
        Fail(acText);
        return;
    }
    AddLink(tRecord);
}

void WexRestoreRestart::AddLink(const WexHistoryInodeRecordV4S &tRecord)
{
    if (!m_bOk) {
        return;
    }
    std::vector<uint8_t> vImage;
    if (!WexHistoryInodeEncode(tRecord, &vImage) || RecsWrite(m_oHistory, vImage.data()) != RECS_RESULT_OK) {
        Fail("Failed to write history record for restart");
        return;
    }
    // Counts link paths and streams too, since Add passes through here; the total goes into the
    // master, which is itself not counted.
    ++m_ulEntries;
}

bool WexRestoreRestart::Finish(bool bSucceeded, std::string *pstrError)
{
    pstrError->clear();
    if (m_oHistory == nullptr) {
        return false;
    }
    if (m_bOk) {
        // Taken before the sort, while the position is still behind the last record written. After
        // the reopening the file is sought to this offset, and the read there must give the end:
        // otherwise the master would land among the records or behind a gap.
        int64 llEnd = RecsPosition(m_oHistory);
        if (RecsSort(m_oHistory, WexCompareHistoryByFileIndexStreamTypeAndStreamInode, nullptr) != RECS_RESULT_OK) {
            Fail("Failed to sort restore history records");
        } else if (llEnd < 0) {
            Fail("Error getting history record position");
        } else if (llEnd > 0) {
            // Copied now, because the handle it is read from is closed before the reopening.
            std::string strPath = RecsPath(m_oHistory);
            void *p = nullptr;
            if (RecsFlush(m_oHistory) != RECS_RESULT_OK) {
                Fail("Failed to flush history records file");
            } else if (!RecsClose(&m_oHistory)) {
                Fail("Failed to close history records file");
            } else if (RecsOpen(&m_oHistory, strPath.c_str(), RECS_MODE_OPEN, RECS_DEFAULT_BUFFER_SIZE, 0x100000L) !=
                       RECS_RESULT_OK) {
                Fail("Failed to reopen history records in update mode");
            } else if (RecsSeek(m_oHistory, llEnd) != RECS_RESULT_OK) {
                Fail("Failed to reposition history records");
            } else if (RecsRead(&p, m_oHistory) != RECS_RESULT_END) {
                Fail("Failed to position reopened history records");
            } else {
                TraceMessageInline(42, 0, eTraceLevelVerbose, "Successfully reopened history records");
            }
        }
    }
    if (bSucceeded && m_bOk) {
        WexHistoryMasterRecordS tMaster{};
        tMaster.lVersion = WEX_HISTORY_VERSION;
        // One number past the last one given. With the root at 2 and 3 and one file that took 4
        // and 5, this writes 6.
        tMaster.ulNextInode = Next();
        tMaster.ulGeneration = WEX_FIRST_GENERATION;
        tMaster.lInodeMapEntries = 0;
        tMaster.ulHistoryEntries = m_ulEntries;
        tMaster.bHasShortNames = TRUE;
        tMaster.bHistCompareDataPresent = FALSE;
        TraceMessageInline(43, 0, eTraceLevelNormal, "Master record has %ld history records",
                           static_cast<long>(m_ulEntries));
        std::vector<uint8_t> vMaster;
        WexHistoryMasterEncode(tMaster, &vMaster);
        if (m_oHistory == nullptr || RecsWrite(m_oHistory, vMaster.data()) != RECS_RESULT_OK) {
            Fail("Failed to write resync/restart master history record");
        }
    } else if (bSucceeded) {
        TraceMessageInline(44, 0, eTraceLevelNormal, "Error in restart/resync. Did not try to create master record");
    }
    bool bKeep = bSucceeded && m_bOk;
    // Both files are flushed before either is closed, so that a failed flush of one still lets the
    // loop below delete both.
    for (RecsO *po : {&m_oHistory, &m_oInodeMap}) {
        if (*po == nullptr) {
            continue;
        }
        if (bKeep && RecsFlush(*po) != RECS_RESULT_OK) {
            Fail("Failed to flush restart files");
            bKeep = false;
        }
    }
    if (!bKeep) {
        TraceMessageInline(45, 0, eTraceLevelNormal, "Resync file building failed. Cleaning up");
    } else {
        TraceMessageInline(46, 0, eTraceLevelNormal, "Restart/Resync file creation succeeded");
    }
    for (RecsO *po : {&m_oHistory, &m_oInodeMap}) {
        if (*po == nullptr) {
            continue;
        }
        RecsDeleteOnRelease(*po, bKeep ? FALSE : TRUE);
        if (!RecsClose(po) && bKeep) {
            bKeep = false;
        }
    }
    *pstrError = m_strFailure;
    return bKeep;
}
