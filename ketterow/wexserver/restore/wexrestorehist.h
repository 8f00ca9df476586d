/*
 * wexrestorehist.h - the restart files of a restore: the history of the
 * restored tree (type-6 records, then the master) at the index path the
 * listener gave, and beside it ("-inodemap") one 32-byte inode-map record
 * per history record but link paths, pairing each number given in the
 * history with the inode the filer named.  A later backup of the restored
 * tree resynchronises with the filer through both.
 *
 * Numbers given (restart inodes): the root 2 with stream inode 3, every
 * other object and stream the next of a counter starting at 4; every
 * generation 1.  A history record and its inode-map record are written
 * together, so a file dropped after it was made leaves neither.  Any
 * failure clears the success flag; the files are then deleted at the end,
 * and also whenever the restore itself did not succeed.
 */
#ifndef KT_WEXSERVER_RESTORE_WEXRESTOREHIST_H
#define KT_WEXSERVER_RESTORE_WEXRESTOREHIST_H

#include <cstdint>
#include <string>

#include "recs.h"
#include "wexhistory.h"
#include "wexresyncmap.h"

#define WEX_RESTORE_INODE_MAP_SUFFIX "-inodemap"

/*
 * An inode-map record on disk: the resync's record (wexresyncmap.h) with
 * the restart inode as primary (for a stream its stream inode), generation
 * 1, a directory's restart stream inode (0 otherwise), and the inode and
 * generation of the filer's header as secondary.
 */
WexRecoverInodeS WexRestoreInodeMapRecord(uint32_t ulPrimary, uint32_t ulStreamsDir, uint32_t ulFilerInode,
                                          uint32_t ulFilerGeneration, bool bHasAcl);

class WexRestoreRestart {
public:
    WexRestoreRestart() = default;
    ~WexRestoreRestart();
    WexRestoreRestart(const WexRestoreRestart &) = delete;
    WexRestoreRestart &operator=(const WexRestoreRestart &) = delete;

    /* Creates both files; FALSE with the log text in *pstrError (the flag is then clear). */
    bool Open(const std::string &strIndexPath, std::string *pstrError);
    bool Ok() const { return m_bOk; }
    /* The next restart inode. */
    uint32_t Next() { return m_ulNext++; }
    /* Writes a history record with its inode-map record and counts it. */
    void Add(const WexHistoryInodeRecordV4S &tRecord, const WexRecoverInodeS &tMap);
    /* Writes the history record of a further link path (no inode-map record). */
    void AddLink(const WexHistoryInodeRecordV4S &tRecord);
    /*
     * The end: with the flag set and bSucceeded, sorts the history by file
     * index, stream type and stream inode and appends the master; closes
     * both files, deleting them unless all of it worked.  TRUE when the
     * restart files are kept.  *pstrError: why not, when they were built
     * but failed (empty otherwise).
     */
    bool Finish(bool bSucceeded, std::string *pstrError);
    uint32_t HistoryEntries() const { return m_ulEntries; }

private:
    void Fail(const std::string &strText);

    RecsO m_oHistory = nullptr;
    RecsO m_oInodeMap = nullptr;
    bool m_bOk = false;
    uint32_t m_ulNext = WEX_FIRST_NEW_INODE;
    uint32_t m_ulEntries = 0;
    std::string m_strFailure;
};

#endif
