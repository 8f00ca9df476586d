/*
 * wexhistutil.h - the history check and repair utility: finds what in a
 * history file (ketterow/records/wexhistory.h) would corrupt later
 * transfers, writes a repaired copy, and puts that copy in place of the
 * live history while keeping the old one.
 *
 * Faults looked for:
 *   - one relationship inode number used by two entities (two file
 *     indexes), or once as an entity and once as a stream;
 *   - one file index carrying two inode numbers;
 *   - pages of the free-number pool that the history decoder refuses;
 *   - free bits set for numbers that are in use.
 * A record the history decoder refuses other than a page (an inode record
 * without its fixed part or its NUL, an unknown type, a torn length) is a
 * failure: the file cannot be repaired from its own records.
 *
 * The repair gives every record of a bad number a new file index from a
 * counter that starts at the largest 64-bit value and counts down, so the
 * next update finds no entity under that index: it sends the entity anew
 * and reports the old numbers deleted.  Pages are rebuilt from the good
 * pages alone (the free numbers of a refused page are given up, never
 * reused), in-use numbers are taken out of the pool, and a new master
 * counts what was written.
 *
 * The module traces under "HISTUTIL" and writes no product log.  Nothing
 * here ends the process; every operation reports failure by its result.
 */
#ifndef KT_WEXSERVER_WEXHISTUTIL_H
#define KT_WEXSERVER_WEXHISTUTIL_H

#include <cstdint>
#include <cstdio>
#include <map>
#include <string>
#include <vector>

#include "qbtypes.h"
#include "recs.h"
#include "wexhistory.h"

/*
 * File indexes given by a repair count down from the largest 64-bit value,
 * one per amended record, and a history holds fewer than 2^32 records, so
 * every one lies above this floor.  An update never keeps the number of
 * such a record by matching its name (hybrid inodes): the entity is sent
 * anew under a new number, as the repair intends.
 */
#define WEX_HISTUTIL_REPAIRED_FILE_INDEX_FLOOR (UINT64_MAX - 0xFFFFFFFFULL)
inline bool KtHistUtilRepairedFileIndex(uint64_t ullFileIndex)
{
    return ullFileIndex > WEX_HISTUTIL_REPAIRED_FILE_INDEX_FLOOR;
}

/*
 * A record of the temporary duplicate file, 48 bytes little-endian:
 *   0 lLength i32 (48) | 4 lType i32 (1) | 8 ulInode u32 |
 *   12 ulGeneration u32 | 16 bStreamInode i32 | 20 ulOtherInode u32 |
 *   24 ulOtherGeneration u32 | 28 lPadding i32 (0) |
 *   32 llRecsPosition i64 | 40 ullFileIndex u64
 * Every inode record of the history gives two: one for its ulInode (the
 * stream inode as the other number) and one for its ulStreamInode (stream
 * flag TRUE, the inode as the other number).
 */
#define WEX_DUP_INODE_RECORD_SIZE 48L
#define WEX_DUP_INODE_RECORD_TYPE 1L

typedef struct WexDupInodeRecordS {
    int32_t lLength;
    int32_t lType;
    uint32_t ulInode;
    uint32_t ulGeneration;
    BooleanT bStreamInode;
    uint32_t ulOtherInode;
    uint32_t ulOtherGeneration;
    int32_t lPadding;
    int64_t llRecsPosition;
    uint64_t ullFileIndex;
} WexDupInodeRecordT;

/* An entry of the bad-number list: the number, the highest generation seen with it, stream or entity. */
typedef struct WexDupInodeGenRecS {
    uint32_t ulInode;
    uint32_t ulGeneration;
    BooleanT bStreamInode;
} WexDupInodeGenRecT;

typedef std::vector<WexDupInodeGenRecT> KtHistUtilBadListT;
/* The pool pages by lBase. */
typedef std::map<long, WexHistoryInodeMapRecordS> KtHistUtilInodeMapT;

/* Encodes a duplicate record (always 48 bytes, lLength and lType set). */
void WexDupInodeRecordEncode(const WexDupInodeRecordT &t, uint8_t abOut[WEX_DUP_INODE_RECORD_SIZE]);
/* Decodes one; FALSE unless the bytes are a 48-byte record of type 1. */
bool WexDupInodeRecordDecode(const void *p, size_t n, WexDupInodeRecordT *pt);

/* What a check found; filled by KtHistUtilCheckHistoryFile. */
typedef struct KtHistUtilReportS {
    long lInodeRecords;       /* inode records read */
    long lGoodPages;          /* pages that decode */
    long lCorruptPages;       /* pages the decoder refuses */
    long lBadNumbers;         /* entries of the bad-number list */
    long lRenumbered;         /* records given a new file index by the repair */
    long lPoolBitsCleared;    /* free bits of in-use numbers (found by the check, cleared by the repair) */
    std::string strFailure;   /* why the check or repair failed, when it did */
} KtHistUtilReportT;

/*
 * Checks the history file and, unless bCheckOnly, writes a repaired copy
 * at pstrDestHistFile (never the source itself).  *pbRewriteRequired is
 * TRUE when faults were found.  TRUE only when a repaired file was written;
 * FALSE for a clean file, for a check alone, and for a failure (then
 * *pbRewriteRequired says nothing and no destination is left behind).
 */
BooleanT KtHistUtilValidateHistoryFile(BooleanT *pbRewriteRequired, const char *pstrSourceHistFile,
                                       const char *pstrDestHistFile, BooleanT bDisableGenChanges,
                                       BooleanT bCheckOnly);
/* The same with what was found; *pbFailed tells a failure from a clean file. */
BooleanT KtHistUtilCheckHistoryFile(BooleanT *pbRewriteRequired, BooleanT *pbFailed, const char *pstrSourceHistFile,
                                    const char *pstrDestHistFile, BooleanT bDisableGenChanges, BooleanT bCheckOnly,
                                    KtHistUtilReportT *ptReport);

/*
 * Keeps a copy of the live history in <home>/etc/oldhistory (0700) as
 * "<leaf>-COPY" (or "-COPY1", "-COPY2", ... when taken), then puts the new
 * file in its place through "<original>.new", synced and renamed, so a
 * crash leaves either the old or the new history whole.  TRUE when both
 * steps succeeded.
 */
BooleanT KtHistUtilSwitchHistoryFiles(const char *pstrOriginalHistFile, const char *pstrNewHistFile);

/*
 * Splits an open history file into its page map, a temporary record file
 * of its inode records (deleted when closed) and a copy of its master
 * (its own bytes, at most 36, the rest zero).  Refused pages are left out.
 */
BooleanT KtHistUtilParseHistoryFile(KtHistUtilInodeMapT *poInodeMap, RecsO *poHistoryEntryRecs,
                                    WexHistoryMasterRecordS *ptMasterRecord, RecsO oExistingRecs);

/*
 * First pass of the check: good pages into the map, refused pages counted
 * (and their bases noted in *pvCorruptBases when not NULL), two duplicate
 * records per inode record into oDupInodeRecs (may be NULL: no duplicate
 * check).  FALSE for a record that is neither.
 */
BooleanT KtHistUtilParseExistingHistory(long *plNumCorrupted, RecsO oDupInodeRecs, KtHistUtilInodeMapT *poInodeMap,
                                        RecsO oExistingRecs, std::vector<long> *pvCorruptBases);

/* The duplicate searches: by number, by file index; both add to the bad-number list. */
BooleanT KtHistUtilProcessDupInodes(KtHistUtilBadListT *poBadInodeList, RecsO oExistingRecs, RecsO oDupInodeRecs,
                                    BooleanT bDisableGenChanges);
BooleanT KtHistUtilProcessDupFileIndex(KtHistUtilBadListT *poBadInodeList, RecsO oExistingRecs, RecsO oDupInodeRecs,
                                       BooleanT bDisableGenChanges);

/* Sets the number's free bit, creating its page when missing and raising lMaxBit; non-zero. */
long KtHistUtilReturnInodeNumberToPool(KtHistUtilInodeMapT *poInodeMap, uint32_t ulInode);

/* Writes a page with lMaxBit not 0 as a type-2 record to the record file; TRUE unless the write failed. */
BooleanT KtHistUtilWriteInodeMap(const WexHistoryInodeMapRecordS *ptEntry, RecsO oRecs);
BooleanT KtHistUtilRewriteInodeMap(const WexHistoryInodeMapRecordS *ptEntry, RecsO *poRecs);

/*
 * Opens for appending "<home>/etc/<name>_<seconds>.log" (0600; a symbolic
 * link at the path is refused); TRUE when opened.
 */
BooleanT KtHistUtilSetupLogFile(FILE **ppLogFile, const char *pstrLogFileName);

/* Traces one inode record (types 3 to 6); another type traces an error. */
void KtHistUtilDisplayHistoryInode(const void *ptHistRec);
void KtHistUtilDisplayDuplicates(const KtHistUtilBadListT &oBadInodeList);

/* Comparators (-1, 0, 1; all unsigned), as the record-file sort takes them. */
int KtHistUtilCompareInodesByParentInodeAndName(void *pCookie, const void *pRecord1, const void *pRecord2);
int KtHistUtilCompareInodes(void *pCookie, const void *pRecord1, const void *pRecord2);
int KtHistUtilCompareFileIndex(void *pCookie, const void *pRecord1, const void *pRecord2);

#endif
