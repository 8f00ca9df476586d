/*
 * wexsortorders.h - the orders in which a backup sorts its record files:
 * one comparator per order, each described by a row of gatWexSortOrders
 * (its name, its sort label, the file it sorts and its keys in order).  The
 * comparators are built from those rows, so the table is what they do.
 *
 * A comparator is called as (cookie, record 1, record 2) with two record
 * images as RecsRead hands them out and returns -1, 0 or 1 at the first key
 * that differs.  Keys are unsigned except the signed kind (lDirectoryNumber
 * and lStreamType); names compare byte by byte as unsigned values up to
 * their NUL.  A key that lies beyond a record's lLength reads as 0 (a name
 * as empty), so a short or damaged record never makes a comparator read
 * outside it.  Records equal in every key keep no defined order.
 *
 * The history comparators read the type-6 layout (wexhistory.h); the hybrid
 * one takes the name from wherever the record's type keeps it.
 */
#ifndef KT_RECORDS_WEXSORTORDERS_H
#define KT_RECORDS_WEXSORTORDERS_H

#include "recs.h"

typedef enum WexSortKeyE {
    eWexSortKeyUnsigned32 = 1,
    eWexSortKeySigned32 = 2,
    eWexSortKeyUnsigned64 = 3,
    eWexSortKeyName = 4,       /* NUL-terminated bytes at the offset */
    eWexSortKeyHistoryName = 5 /* the name of a history inode record of any type (offset unused) */
} WexSortKeyE;

typedef struct WexSortKeyS {
    WexSortKeyE eKind;
    long lOffset;
    const char *pstrField;
} WexSortKeyT;

#define WEX_SORT_MAX_KEYS 4

typedef struct WexSortOrderS {
    const char *pstrComparator; /* the comparator's name */
    const char *pstrLabel;      /* the sort label traced by the sorts */
    const char *pstrAlias;      /* another label of the same order, or NULL */
    const char *pstrFile;       /* the record file it sorts */
    RecsCompareFnT fnCompare;
    long lKeys;
    const WexSortKeyT *ptKeys; /* lKeys keys, compared in order */
} WexSortOrderT;

#define WEX_SORT_ORDER_COUNT 19
extern const WexSortOrderT gatWexSortOrders[WEX_SORT_ORDER_COUNT];

/* The row with that label or alias; NULL when none. */
const WexSortOrderT *WexSortOrderByLabel(const char *pstrLabel);

/* inode records ("-inodes") */
int WexCompareInodesByIndex(void *pCookie, const void *pRecord1, const void *pRecord2);
int WexCompareInodesByParentIndex(void *pCookie, const void *pRecord1, const void *pRecord2);
int WexCompareInodesByParentIndexAndIndex(void *pCookie, const void *pRecord1, const void *pRecord2);
int WexCompareInodesByInode(void *pCookie, const void *pRecord1, const void *pRecord2);
int WexCompareInodesByParentInodeAndInode(void *pCookie, const void *pRecord1, const void *pRecord2);
int WexCompareInodesByParentInodeAndName(void *pCookie, const void *pRecord1, const void *pRecord2);
/* directory records ("-directories") */
int WexCompareDirectoriesByInode(void *pCookie, const void *pRecord1, const void *pRecord2);
int WexCompareDirectoriesByParentInodeAndInode(void *pCookie, const void *pRecord1, const void *pRecord2);
/* directory path records ("-directorypaths") */
int WexCompareDirectoryPathsByIndex(void *pCookie, const void *pRecord1, const void *pRecord2);
int WexCompareDirectoryPathsByNumber(void *pCookie, const void *pRecord1, const void *pRecord2);
/* directory map records */
int WexCompareDirectoryMapByIndex(void *pCookie, const void *pRecord1, const void *pRecord2);
/* stream records ("-attribs") */
int WexCompareAttribsByParentInodeAndInode(void *pCookie, const void *pRecord1, const void *pRecord2);
/* history records of type 6 */
int WexCompareHistoryByParentInode(void *pCookie, const void *pRecord1, const void *pRecord2);
int WexCompareHistoryInodesByParentInodeAndInode(void *pCookie, const void *pRecord1, const void *pRecord2);
int WexCompareHistoryByFileIndexStreamTypeAndStreamInode(void *pCookie, const void *pRecord1, const void *pRecord2);
int WexCompareHistoryByInodeStreamTypeAndStreamInode(void *pCookie, const void *pRecord1, const void *pRecord2);
int WexCompareHistoryByParentInodeNodeStreamTypeAndStreamInode(void *pCookie, const void *pRecord1,
                                                               const void *pRecord2);
int WexCompareHistoryByInode(void *pCookie, const void *pRecord1, const void *pRecord2);
int WexCompareHybridHistoryByParentInodeNameAndStreamType(void *pCookie, const void *pRecord1, const void *pRecord2);

#endif
