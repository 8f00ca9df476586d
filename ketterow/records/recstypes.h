/*
 * recstypes.h - the handle, open modes, results, limits and comparator of
 * the record files (recs.h): what the record-file interface and the state
 * of an open file inside the module (recsfile.h) both name.
 */
#ifndef KT_RECORDS_RECSTYPES_H
#define KT_RECORDS_RECSTYPES_H

#define RECS_MAGIC 0xCA5EC0D5L
#define RECS_DESCRIPTOR "p;"

typedef struct RecsS {
    void *pFile; /* the open file's state; owned */
} RecsS;
typedef RecsS *RecsO;

/* Open modes. */
#define RECS_MODE_OPEN 1L        /* an existing file: read, overwrite in place, append */
#define RECS_MODE_NEW_HISTORY 2L /* a new history file: created, or emptied when present */
#define RECS_MODE_CREATE 3L      /* a new scan or temporary file: created, or emptied when present */
#define RECS_MODE_REOPEN 4L      /* an existing file, written again from a position set by RecsSeek */

/* Results of the calls that return a long. */
#define RECS_RESULT_OK 0L
#define RECS_RESULT_END 1L     /* RecsRead: no record left */
#define RECS_RESULT_IO 2L      /* the system refused a call (open, read, write, sync, rename, space) */
#define RECS_RESULT_DAMAGED 3L /* a stored length is impossible: the file is damaged or torn */
#define RECS_RESULT_INVALID 4L /* a bad handle or argument, or a write the file cannot take */

/* Limits of one record, its length field included. */
#define RECS_MIN_RECORD_LENGTH 4L
#define RECS_MAX_RECORD_LENGTH 0x100000L

/* Size arguments: defaults and bounds. */
#define RECS_DEFAULT_BUFFER_SIZE 0x10000L
#define RECS_MIN_BUFFER_SIZE 0x1000L
#define RECS_MAX_BUFFER_SIZE 0x1000000L
#define RECS_DEFAULT_SORT_MEMORY 0x800000L
#define RECS_MIN_SORT_MEMORY 0x10000L
#define RECS_MAX_SORT_MEMORY 0x40000000L

/* Sort order: <0, 0 or >0 (the callers' comparators return -1, 0 or 1). */
typedef int (*RecsCompareFnT)(void *pCookie, const void *pRecord1, const void *pRecord2);

#endif
