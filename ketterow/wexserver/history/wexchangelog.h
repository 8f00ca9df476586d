/*
 * wexchangelog.h - the transfer change log: an optional journal an update
 * keeps of what it believes it sends (which inodes and streams it creates,
 * deletes, moves or modifies, under which parent and name), checked
 * against every directory that goes out, and kept afterwards for support
 * analysis.  Off unless ketterow.cfg [Wex] "EnableChangeLog" is TRUE.
 *
 * Files, in "<logs>/<Hulm id>/" (logs: configure.cfg [Directories]
 * "Logs", default <home>/logs; directories 0700, files 0600), named
 * "<kind>-<snapshot id>-<YYYYMMDD>" (the local date the log was created):
 *   changelog   header, checkpoint records and entries (memory-mapped)
 *   index       one u32 per inode number: the offset of its first entry
 *   vornheader  copies of the chunks sent (ordinary appends)
 * A completed transfer hands the three to crushbox, which leaves
 * "<name>.bin" containers.
 *
 * Every word is a little-endian u32; offsets count from the start of the
 * entry file, 0 means none.  Entry file:
 *
 *   header (20 bytes at 0)
 *     0 magic 0xBADABADA | 4 version 1 | 8 curCLentry (next free position)
 *     12 curCPentry (current checkpoint record) | 16 curYrnOffset
 *   checkpoint record (28 bytes; the first at 20, later ones among entries)
 *     0 cp_num | 4 restart | 8 bStripped | 12 start | 16 end |
 *     20 yrn_offset | 24 next_cp
 *   entry (64-byte head, the name; 68 + len rounded up to 4 bytes)
 *     0 ulInode | 4 ulGeneration | 8 ulEaInode | 12 ulEaGeneration |
 *     16 action (0 DELETE, 1 CREATE, 8 MODIFY) | 20 lStreamType |
 *     24 lAttributes (mode) | 28 ulParentInode | 32 ulParentGeneration |
 *     36 hl_or_child | 40 sibling | 44 stream | 48 nextaction |
 *     52 last_child | 56 flag (0x2 matched, 0x4 moved) | 60 len (name +
 *     NUL, 1..1025) | 64 filename
 *
 * A new log holds {0xBADABADA, 1, 48, 20, 0} and the first checkpoint
 * record {100, 0, 0, 48, 0, 0, 0}.  Files are reserved with
 * posix_fallocate before they are mapped, so a full disk disables the log
 * instead of faulting the process.  Whatever the files hold is checked
 * before it is used: a log read back for a restart is walked whole, every
 * offset inside the written part, 4-aligned and at least 48, every name
 * at most 1025 bytes, every chain bounded; anything else disables the
 * log (state 2).
 *
 * The change log is process-wide state; the process is single-threaded.
 */
#ifndef KT_WEXSERVER_WEXCHANGELOG_H
#define KT_WEXSERVER_WEXCHANGELOG_H

#include <cstddef>
#include <cstdint>
#include <string>
#include <sys/types.h>
#include <vector>

#include "qbtypes.h"
#include "wexbackupctx.h"
#include "wexhistory.h"
#include "wexscanrecs.h"

/* ---- the files ---- */

#define WEX_CL_MAGIC 0xBADABADAU
#define WEX_CL_VERSION 1U
#define WEX_CL_HEADER_SIZE 20U
#define WEX_CL_HDR_MAGIC 0U
#define WEX_CL_HDR_VERSION 4U
#define WEX_CL_HDR_CUR_ENTRY 8U
#define WEX_CL_HDR_CUR_CP 12U
#define WEX_CL_HDR_YRN_OFFSET 16U

#define WEX_CL_CP_SIZE 28U
#define WEX_CL_CP_NUM 0U
#define WEX_CL_CP_RESTART 4U
#define WEX_CL_CP_STRIPPED 8U
#define WEX_CL_CP_START 12U
#define WEX_CL_CP_END 16U
#define WEX_CL_CP_YRN_OFFSET 20U
#define WEX_CL_CP_NEXT 24U
#define WEX_CL_FIRST_CP WEX_CL_HEADER_SIZE
#define WEX_CL_FIRST_CP_NUM 100U
#define WEX_CL_FIRST_ENTRY (WEX_CL_FIRST_CP + WEX_CL_CP_SIZE)

#define WEX_CL_E_INODE 0U
#define WEX_CL_E_GENERATION 4U
#define WEX_CL_E_EA_INODE 8U
#define WEX_CL_E_EA_GENERATION 12U
#define WEX_CL_E_ACTION 16U
#define WEX_CL_E_STREAM_TYPE 20U
#define WEX_CL_E_ATTRIBUTES 24U
#define WEX_CL_E_PARENT_INODE 28U
#define WEX_CL_E_PARENT_GENERATION 32U
#define WEX_CL_E_HL_OR_CHILD 36U
#define WEX_CL_E_SIBLING 40U
#define WEX_CL_E_STREAM 44U
#define WEX_CL_E_NEXTACTION 48U
#define WEX_CL_E_LAST_CHILD 52U
#define WEX_CL_E_FLAG 56U
#define WEX_CL_E_LEN 60U
#define WEX_CL_E_NAME 64U
#define WEX_CL_MAX_NAME 1025U /* len, the NUL included */
/* Room kept free after the next position: a head with the longest name and its padding. */
#define WEX_CL_ROOM 1096U

static_assert(WEX_CL_FIRST_ENTRY == 48U, "entries start after the first checkpoint record");
static_assert(WEX_CL_CP_NEXT + 4 == WEX_CL_CP_SIZE, "checkpoint record is 28 bytes");
static_assert(WEX_CL_E_NAME == WEX_CL_E_LEN + 4, "the name follows the 64-byte head");

inline uint32_t WexChangeLogEntrySize(uint32_t ulLen) { return (68U + ulLen + 3U) & ~3U; }

#define WEX_CL_DEFAULT_INDEX_SIZE 400000U
#define WEX_CL_DEFAULT_LOG_SIZE 10000000U
#define WEX_CL_INDEX_LIMIT 0x1000000U /* an index this large or larger is not allowed */
#define WEX_CL_BIG_HISTORY 100000U    /* above this next inode the sizes are 4x and 100x it */

/* Actions and flags of an entry. */
#define WEX_CL_DELETE 0L
#define WEX_CL_CREATE 1L
#define WEX_CL_MOVE 4L
#define WEX_CL_MOVED_CREATE 5L
#define WEX_CL_MODIFY 8L
#define WEX_CL_FLAG_MATCHED 0x2U
#define WEX_CL_FLAG_MOVED 0x4U

/* Entry kinds (the type argument). */
#define WEX_CL_KIND_FILE 0L
#define WEX_CL_KIND_STREAM 2L
#define WEX_CL_KIND_NAME 3L
#define WEX_CL_KIND_FROM_RECORD (-1L)

/* ---- states (glChangeLogState) ---- */

#define WEX_CL_STATE_NEW 0L
#define WEX_CL_STATE_OFF 1L
#define WEX_CL_STATE_DISABLED 2L
#define WEX_CL_STATE_FAIL 3L
#define WEX_CL_STATE_BASELINE 4L
#define WEX_CL_STATE_ACTIVE 5L
#define WEX_CL_STATE_SAVED 6L

/* ---- operations of ADD_CHANGELOG ---- */

#define WEX_CL_OPER_ADD 1L          /* any odd value: add an entry */
#define WEX_CL_OPER_VALIDATE 2L
#define WEX_CL_OPER_SAVE_HEADER 4L
#define WEX_CL_OPER_DB_FILE 8L
#define WEX_CL_OPER_CHECKPOINT 16L
#define WEX_CL_OPER_INIT 32L
#define WEX_CL_OPER_LINK 64L
#define WEX_CL_OPER_CLOSE_RANGE 128L
#define WEX_CL_OPER_SAVE 256L
#define WEX_CL_OPER_MODIFIED_DIRS 512L
#define WEX_CL_FLAG_SKIP_LINKED 0x1000L
#define WEX_CL_FLAG_ONLY_LINKED 0x2000L
#define WEX_CL_FLAG_KIND_FROM_HISTORY 0x4000L
#define WEX_CL_OPER_MOVE 0x8000L

/* The chunk handed to opers 2 and 4 (ptHist): its bytes as they go out, uncompressed. */
typedef struct WexChangeLogChunkS {
    const uint8_t *pbChunk;
    size_t nLength;
} WexChangeLogChunkT;

/* The exit status and product-log line of the fail-mode stop. */
#define WEX_CL_FAIL_EXIT_CODE 2L
#define WEX_CL_FAIL_LOG_TEXT "Aborting due to inconsistencies in vorn stream, Check wexserver logs"

/*
 * What the log reads of the transfer it journals, made from the backup
 * context when the log is set up (WexChangeLogTransfer):
 *   lType, eSystemSettings  whether a log is kept at all, and its start state
 *   lHulmId, lSnapId        the folder and the names of its files
 *   bRestart, bHaveSyncPoint, ulRestartSyncPoint
 *                           a restart reopens the log at the checkpoint
 *                           record of that number (the request's restart
 *                           sync point; bHaveSyncPoint FALSE: no request)
 *   ptScan                  the hard-link map (is a file index hard-linked)
 *                           and the next inode number (sizes a new log)
 *   ptRecords               the scan's inode records, walked for the
 *                           modified directories (their position is kept)
 *   ptSupportFiles          whether the database-backup file goes out
 *   ptCheckpoint            the number a checkpoint record takes
 *   pptChangeSink           where the log installs its change sink
 * The records are the context's own, read when they are needed, so they
 * must outlive the log's use of them (the transfer).
 */
typedef struct WexChangeLogTransferS {
    long lType;
    long eSystemSettings;
    long lHulmId;
    long lSnapId;
    BooleanT bRestart;
    BooleanT bHaveSyncPoint;
    uint32_t ulRestartSyncPoint;
    const WexBackupScanS *ptScan;
    const WexBackupRecordsS *ptRecords;
    const WexBackupSupportFilesS *ptSupportFiles;
    const WexBackupCheckpointStateS *ptCheckpoint;
    const WexChangeSinkT **pptChangeSink;
} WexChangeLogTransferT;
WexChangeLogTransferT WexChangeLogTransfer(WexBackupContextO oContext);

/*
 * The one entry point of the backup.  ptHist: a history record image
 * (types 3 to 6) for the adding opers, the backup context for oper 32
 * (the log takes its WexChangeLogTransfer view, nothing else of it), the
 * database-backup file's path for oper 8, a WexChangeLogChunkT for opers 2
 * and 4; ptInode: a scan inode record image.  Always TRUE.
 */
BooleanT ADD_CHANGELOG(long oper, const void *ptHist, const void *ptInode, long type, long action);

/*
 * The same for records the caller holds decoded: the adding opers (odd
 * values, with their flags), 64 (a hard-linked file's index) and 0x8000
 * (a move).  Either record may be NULL where ADD_CHANGELOG allows it.
 * Always TRUE.
 */
BooleanT WexChangeLogAddRecords(long oper, const WexHistoryInodeRecordV4S *ptHist, const WexInodeRecordS *ptInode,
                                long type, long action);

/*
 * For phase two of an update, after the stream inodes are computed and
 * before the directories go out: adds a MODIFY entry for every changed
 * directory the journal does not name yet and links the entries to their
 * parents (oper 512).  It walks the inode records of the transfer the log
 * was set up with.
 */
void WexBackupChangeLogModifiedDirs();

/*
 * Sets the log up for a transfer (NULL: none, the log stays off) and
 * installs its change sink in the transfer; bReload is not used.
 */
BooleanT InitializeChangeLog(const WexChangeLogTransferT *ptTransfer, BooleanT bReload);
BooleanT SaveChangeLog(BooleanT bComp);
void SetNextCPEntry();
BooleanT FlushChangeLog();
long GetChangeLogState();

/*
 * Collects the compress tools this process started that have ended (never
 * blocks); the transfer server's loop calls it.  Returns how many are
 * still running.
 */
long WexChangeLogReapChildren();
/* The same, waiting for each; for the end of the process and for tests. */
void WexChangeLogWaitChildren();
/* Drops every bit of process state (mappings, descriptors, state 0); for tests and a new process. */
void WexChangeLogReset();
/* Paths of the three files of the current log ("" when none). */
std::string WexChangeLogPath(int iKind); /* 0 changelog, 1 index, 2 vornheader */

/* ---- readers of outside bytes (the log's files on a restart, and the chunks sent) ---- */

/* One entry as read from an entry file. */
typedef struct WexChangeLogEntryS {
    uint32_t ulOffset;
    uint32_t aulHead[16]; /* the 64-byte head, word by word */
    std::string strName;  /* without its NUL */
} WexChangeLogEntryT;

/*
 * Reads the entry at ulOffset of an entry file whose written part ends at
 * ulLimit: FALSE unless it lies inside it, 4-aligned, at 48 or beyond,
 * with a len of 1..1025 whose bytes fit and end in a NUL.
 */
bool WexChangeLogReadEntry(const uint8_t *pbLog, size_t nLog, uint32_t ulOffset, uint32_t ulLimit,
                           WexChangeLogEntryT *pt);

/*
 * Checks a whole log as read back for a restart: the header (magic,
 * version, positions inside the file), the checkpoint chain, every entry
 * from 48 to the next free position and every offset they and the index
 * hold.  FALSE with the reason in *pstrWhy.
 */
bool WexChangeLogCheckImage(const uint8_t *pbLog, size_t nLog, const uint8_t *pbIndex, size_t nIndex,
                            std::string *pstrWhy);

/* A directory entry record of a chunk's directory blocks. */
typedef struct WexChangeLogDirRecordS {
    uint32_t ulInode;
    uint32_t ulGeneration;
    uint32_t ulAction;
    std::string strName;
} WexChangeLogDirRecordT;

/*
 * The directory entry records of a chunk (header block and data blocks,
 * nLength bytes): read from each data block in turn; a non-record ends its
 * block, or in the last block ends the walk, where a word that is neither
 * a record's magic nor 0 (a terminator or padding) is a wrong magic:
 * FALSE with *pulBadMagic set.
 */
bool WexChangeLogDirectoryRecords(const uint8_t *pbChunk, size_t nLength, std::vector<WexChangeLogDirRecordT> *pv,
                                  uint32_t *pulBadMagic);

#endif
