/*
 * wexrecwrite.h - the operations with which a backup writes and reads its
 * history and scan record files: the directory path, directory, directory
 * map and stream records of the scan, the type-6 history record of an entry
 * or stream, the pool pages and the master that finish a new history, the
 * reads that keep restart positions, the swap of a rewritten file for its
 * original, and the trace dumps of records and files.
 *
 * They take what they need of the backup's state as parameters: the record
 * files, the values to store, and a sink through which a failure reaches
 * the transfer server's product log (with the disk-space report), its
 * catalogue error and its internal-error flag.  The transfer server's
 * context-taking operations are thin calls of these.
 */
#ifndef KT_RECORDS_WEXRECWRITE_H
#define KT_RECORDS_WEXRECWRITE_H

#include <cstddef>
#include <cstdint>
#include <vector>

#include "list.h"
#include "qbtypes.h"
#include "recs.h"
#include "wexhistory.h"
#include "wexscanrecs.h"

/* Transfer types of the backup (lType of the listener's reply). */
#define WEX_TRANSFER_BASELINE 2L
#define WEX_TRANSFER_UPDATE 3L
#define WEX_TRANSFER_COMPARE 4L
#define WEX_TRANSFER_CHECKER 6L

/* Catalogue code of every failed write of a record. */
#define WEX_RECORDS_WRITE_ERROR 3007L

/* ---- failures ---- */

typedef struct WexRecordsFailureS {
    const char *pstrLogText;   /* the product-log error line (reported with the disk-space report) */
    long lErrorCode;           /* the catalogue error to record; 0 when none is recorded */
    const char *pstrErrorText; /* its text */
    const char *pstrPath;      /* the record file that failed (its disk is reported); may be NULL */
} WexRecordsFailureT;

typedef void (*WexRecordsFailFnT)(void *pCookie, const WexRecordsFailureT *ptFailure);

/* Where failures go; every member may be NULL (a NULL sink reports nothing). */
typedef struct WexRecordsSinkS {
    WexRecordsFailFnT fnFail;
    void *pCookie;
    BooleanT *pbInternalError; /* set TRUE by every failure */
} WexRecordsSinkT;

/* ---- scan records ---- */

/*
 * A directory path record for the directory whose relative path is the
 * first lPathOffset bytes of ptDirectory (empty when lPathOffset is 0).
 * Failure: "Failed to write directory path record", 3007.
 */
BooleanT WexRecordsWriteDirectoryPath(RecsO oDirectoryPaths, const char *ptDirectory, long lPathOffset,
                                      uint64_t ullFileIndex, long lDirectoryNumber, const WexRecordsSinkT *ptSink);

/*
 * A directory just scanned (tInode is its inode record; lOffset is where
 * its name starts in the current path, as extending the path returned it):
 * its directory path record, and in a baseline (lType 2) also its directory
 * record in oDirectories, stored with lOffset + 1 (0 when lOffset is 0) and
 * the current relative path.  Failure of the directory record: "Failed to
 * write directories record", 3007 "Failed to write directories record for
 * directory <path>".
 */
BooleanT WexRecordsWriteSubDirectory(RecsO oDirectoryPaths, RecsO oDirectories, long lType, long lDirectoryNumber,
                                     const WexInodeRecordS &tInode, long lOffset, const char *ptDirectory,
                                     long lPathOffset, const WexRecordsSinkT *ptSink);

/* For a directory: its directory map record {20, file index, inode, generation}; other entries write nothing. */
BooleanT WexRecordsWriteDirectoryMap(RecsO oDirectoryMap, const WexInodeRecordS &tInode, const WexRecordsSinkT *ptSink);

/*
 * Appends a stream record (36 + lStrmNameLength bytes, type 1, stream inode
 * 0, the first lStrmNameLength bytes of ptStrmName as its name) to the list
 * as a data-field object.  FALSE for a NULL list or a name holding a NUL.
 */
BooleanT WexBackupStreamRecordCreate(ListO oFileStreamRecords, long lStreamType, uint32_t ulParentInode,
                                     uint32_t ulBaseInode, uint32_t ulBaseGeneration, long lStrmNameLength,
                                     const char *ptStrmName);

/* Appends one stream record image to "-attribs". Failure: "Failed to write stream record", 3007 "Failed to write Streams record". */
BooleanT WexRecordsWriteStreamRecord(RecsO oFileAttribs, const void *ptStrmRecord, const WexRecordsSinkT *ptSink);
/* The record that ends the stream records of a transfer: 36 bytes, type 1, the rest 0. */
BooleanT WexRecordsWriteStreamTerminator(RecsO oFileAttribs, const WexRecordsSinkT *ptSink);

/* ---- history records ---- */

/* What a type-6 record is built from: the entry's scan record and the positions of its data. */
typedef struct WexHistorySourceS {
    BooleanT bDirectory;                      /* the source is ptDirectory, else ptInode */
    const WexDirectoryRecordS *ptDirectory;
    const WexInodeRecordS *ptInode;
    uint64_t ullACLOffset;                    /* ACL stream: the blob in "-ACLs" */
    uint32_t ulACLLength;
    uint64_t ullStreamLength;
    uint64_t ullFileDataCheckOffset;          /* the entry's data in the checksum files */
    uint32_t ulFileDataCheckCount;
    uint64_t ullFileStreamCheckOffset;        /* a named stream's data in the checksum files */
    uint32_t ulFileStreamCheckCount;
    uint64_t ullSpecialFileDataOffset;        /* a link target in the new "-Specials" */
    uint32_t ulSpecialFileDataLength;
} WexHistorySourceT;

/*
 * Builds the type-6 record of an entry (stream type 0: its own name) or of
 * one of its streams (ptAltName, lAltNameLength bytes, or no name) into
 * *pvRecord.  FALSE when the source is missing or the name cannot be stored.
 */
bool WexHistoryRecordBuild(const WexHistorySourceT &tSource, BooleanT bComputeChecksums, long lStreamType,
                           uint32_t ulStreamInode, uint32_t ulStreamGeneration, long lAltNameLength,
                           const char *ptAltName, std::vector<uint8_t> *pvRecord);

/*
 * Appends one inode record to the new history and counts it in
 * *pulHistoryEntries; a tree compare or checker (lType 4, 6) and a record
 * that is not an inode record write nothing.  Failure: "Failed to write
 * history record", 3007.
 */
BooleanT WexRecordsWriteHistoryRecord(RecsO oNewHistory, long lType, const void *ptHistory,
                                      uint32_t *pulHistoryEntries, const WexRecordsSinkT *ptSink);

/* The counters the master of a new history records. */
typedef struct WexHistoryCountersS {
    uint32_t ulNextInode;
    uint32_t ulGeneration;
    uint32_t ulHistoryEntries;
    BooleanT bHistCompareDataPresent;
} WexHistoryCountersT;

/*
 * Finishes a new history: every page whose lMaxBit is not 0, in ascending
 * lBase, then the master (version 4, short names TRUE); *plInodeMapEntries
 * counts the pages written; then closes the file (*poNewHistory cleared).
 * Failures: "Failed to write inode map", "Failed to write history master
 * record", "Failed to close history file", each 3007.
 */
BooleanT WexRecordsFinishHistory(RecsO *poNewHistory, const std::vector<const WexHistoryInodeMapRecordS *> &atPages,
                                 const WexHistoryCountersT &tCounters, long *plInodeMapEntries,
                                 const WexRecordsSinkT *ptSink);

/* ---- reading ---- */

/*
 * Reads the next record, storing the position before the read in
 * *pllBefore (when not NULL: the checkpoint's field) and the one after it
 * in *pllAfter (when not NULL); the result is RecsRead's.
 */
long WexRecordsReadKeepingPositions(RecsO oRecs, void **ppRecord, int64 *pllBefore, int64 *pllAfter);

/*
 * Puts a rewritten file in the place of the file it was derived from: both
 * are closed, the new file is renamed over the old path and reopened (mode
 * 1) under *poOld with the old handle's buffer sizes and delete-on-release
 * mark; *poNew is left closed.  TRUE when the reopen succeeds.  When the new
 * file cannot be closed complete, the old one stays open and in place.
 */
BooleanT WexBackupReopenFile(RecsO *poNew, RecsO *poOld);

/* ---- trace dumps (only when the trace level is at least 1) ---- */

typedef enum WexRecordsKindE {
    eWexRecordsInodes = 1,
    eWexRecordsHybridInodes = 2,
    eWexRecordsDirectories = 3,
    eWexRecordsDirectoryPaths = 4,
    eWexRecordsHistory = 5,
    eWexRecordsHybridHistory = 6
} WexRecordsKindE;

/* One inode record image; label "Inode" or "HybridInode". */
void WexBackupDisplayInode(const void *ptInode, const char *pstrLabel);
void WexBackupDisplayDirectory(const void *ptDirectory);
/* A title line, then every record of the file; the file is rewound afterwards. */
void WexRecordsDisplayFile(RecsO oRecs, WexRecordsKindE eKind, const char *pstrTitle);

/* ---- checking a finished history ---- */

/*
 * The end-of-transfer check of a history file: inode records of type 6 and
 * pages up to the master only, the master last, its next inode above every
 * number used, its generation not below any, its page count and record
 * count equal to what the file holds, at least one inode record.  NULL when
 * the file passes; else the failure's text, with *plCode its catalogue code
 * (3008 when the file cannot be opened, else 3006).
 */
const char *WexRecordsCheckHistory(const char *pstrPath, long *plCode);

#endif
