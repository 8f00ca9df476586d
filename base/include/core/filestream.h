/*
 * filestream.h - file streams: an input and an output stdio stream on one
 * path, guarded by a lock on the companion file "<path>.lck".
 *
 * Locks: an update stream (mode low bits 4) holds the companion lock
 * exclusively, every other stream shares it, so readers wait while an
 * update stream is open.  Write and append streams (low bits 2 and 3) also
 * lock the data file itself exclusively; a write stream empties the file
 * only once it holds that lock.  The companion file is created beside every
 * file opened this way and never deleted.
 *
 * Rewrites of an update stream go to "<path>.new" while the old file stays
 * readable.  The rewrite is committed (the new file flushed, synced, given
 * the old file's permissions and renamed over the path) only when every
 * write reached it; otherwise the new file is removed, the old one is left
 * byte for byte as it was and the commit reports FALSE.  Closing a stream
 * commits a pending rewrite the same way.
 */
#ifndef KT_CORE_FILESTREAM_H
#define KT_CORE_FILESTREAM_H

#include <stddef.h>
#include <stdio.h>

#include "file.h"
#include "objbase.h"

#define FILE_STREAM_MAGIC 0xC922FE33L
#define FILE_STREAM_DESCRIPTOR "s;p;p;i;p;s;"

typedef struct FileStreamS {
    char *pstrPath;
    FILE *pfInput;      /* opened with the open mode */
    FILE *pfOutput;     /* write and append modes; update mode only during an append or a rewrite */
    int32_t lOpenMode;  /* the FileModeT of the open */
    union {
        FileHandleT fdLock; /* the companion lock file, -1 when not locked */
        void *pLockSlot;    /* the field is pointer-wide */
    };
    char *pstrNewPath;  /* "<path>.new" while a rewrite is pending, else NULL */
} FileStreamS;
typedef FileStreamS *FileStreamO;
static_assert(sizeof(FileStreamS) == 48 && offsetof(FileStreamS, pstrNewPath) == 40, "FILE_STREAM layout");

/* The open arguments, set through object tags: 0 the path, 1 the mode, 2 the lock flag (TRUE unless set). */
#define FILE_STREAM_OPEN_ARGS_MAGIC 0xC85311C4L
#define FILE_STREAM_OPEN_ARGS_DESCRIPTOR "s;i;b;"

typedef struct FileStreamOpenArgsS {
    char *pstrPath;
    int32_t lMode;
    BooleanT bLock;
} FileStreamOpenArgsS;
typedef FileStreamOpenArgsS *FileStreamOpenArgsO;

#define FILE_STREAM_TAG_PATH 0L
#define FILE_STREAM_TAG_MODE 1L
#define FILE_STREAM_TAG_LOCK 2L

BooleanT FileStreamOpen(FileStreamO *poHandle, const char *pstrPathName, FileModeT tOpenMode);
/*
 * Opens from a tag list: OBJ_TAG_LIST_START, then (tag, value) pairs, then
 * OBJ_TAG_END; the path as a (const char *), the mode and the lock flag as
 * OBJ_TAG.
 */
BooleanT FileStreamOpenTags(FileStreamO *poHandle, ...);
/*
 * A read stream ("rb") over bytes in memory that stand for the file at the
 * path (the path is only kept for messages): no lock, no descriptor.  The
 * bytes must stay unchanged until the stream is closed; FALSE for none.
 */
BooleanT FileStreamOpenText(FileStreamO *poHandle, const char *pstrPathName, const char *pbText, size_t lLength);
BooleanT FileStreamClose(FileStreamO *poHandle);
/* The stream's own path (not a copy). */
BooleanT FileStreamGetPath(const char **ppstrPath, FileStreamO oHandle);

BooleanT FileStreamStartRewrite(FileStreamO oHandle);
BooleanT FileStreamStartAppend(FileStreamO oHandle);
BooleanT FileStreamCloseOutput(FileStreamO oHandle);
BooleanT FileStreamCancelRewrite(FileStreamO oHandle);

BooleanT FileStreamReadByte(FileStreamO oHandle, ByteT *pValue);
BooleanT FileStreamWriteByte(FileStreamO oHandle, unsigned int value);
BooleanT FileStreamWrite(FileStreamO oHandle, const ByteT *ptBytes, long lCount);
BooleanT FileStreamPrintF(FileStreamO oHandle, const char *pstrFormat, ...) __attribute__((format(printf, 2, 3)));
/* Reads up to lReadLength bytes and stores the count (0 at the end); FALSE on a read error. */
BooleanT FileStreamRead(FileStreamO oHandle, void *pBuffer, long lReadLength, size_t *plBytesRead);

BooleanT FileStreamGetOffset(fpos_t *ptOffset, FileStreamO oHandle);
BooleanT FileStreamSeek(FileStreamO handle, fpos_t offset);
BooleanT FileStreamGetOffsetLong(long *plOffset, FileStreamO oHandle);
BooleanT FileStreamSeekFromLong(FileStreamO handle, long lOffset);
BooleanT FileStreamSeekRelative(FileStreamO oHandle, long lOffset);
BooleanT FileStreamSeekStart(FileStreamO oHandle);
BooleanT FileStreamSeekEnd(FileStreamO handle);

#endif
