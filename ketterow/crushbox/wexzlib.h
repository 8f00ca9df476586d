/*
 * wexzlib.h - the compressed file container: one or more files packed into
 * a single file, each compressed with zlib in chunks of at most 64 KiB of
 * input, and unpacked again into a directory.
 *
 * Layout (little-endian, no padding, no further framing):
 *
 *   offset  size  content
 *   0       4     N: u32, bytes of the serialized header list (N > 0)
 *   4       N     a LIST of WexZlibFileHeaderS objects, serialized
 *   4 + N   rest  for each header in list order, for each of its chunks in
 *                 order, one complete zlib stream (zlib compress, default
 *                 level), exactly as long as the chunk length listed
 *
 * Every chunk holds at most WEX_ZLIB_CHUNK_SIZE input bytes; an empty file
 * still has one chunk (the stream of no input).  The reader checks every
 * length against the bytes the file really holds and against the limits
 * below before it reads or allocates anything.
 *
 * The writer collects the chunks in a temporary file (the header list that
 * stands in front is only known at the end) and writes the container when
 * it is finalized; the container is synced to disk before the finalize
 * call reports success.
 */
#ifndef KT_KETTEROW_WEXZLIB_H
#define KT_KETTEROW_WEXZLIB_H

#include <sys/types.h>

#include "list.h"
#include "objbase.h"
#include "qbtypes.h"

/* One stored file. */
#define WEX_ZLIB_FILE_HEADER_MAGIC 0xCA06D747L
#define WEX_ZLIB_FILE_HEADER_DESCRIPTOR "s;s;i;i;i;o;o;o;"

typedef struct WexZlibFileHeaderS {
    char *pstrFileName;          /* extracted under this name (a leaf name) */
    char *pstrRelativePath;      /* always NULL */
    int32_t lCompressedLength;   /* sum of the chunk lengths */
    int32_t lUncompressedLength; /* sum of the chunks' input lengths */
    int32_t lChunkCount;
    ListO oChunkLengths;         /* LIST of OBJ_INTEGER: compressed length of each chunk */
    void *oFileInfo;             /* always NULL */
    void *oExt;                  /* always NULL */
} WexZlibFileHeaderS;
typedef WexZlibFileHeaderS *WexZlibFileHeaderO;

/* Input bytes of one chunk at most. */
#define WEX_ZLIB_CHUNK_SIZE 65536L
/* Size of the leading header-list size field. */
#define WEX_ZLIB_SIZE_FIELD 4L
/* Largest stored chunk the reader accepts (its read buffer). */
#define WEX_ZLIB_MAX_STORED_CHUNK 131072L
/* Largest header list the reader accepts (about 7 million chunk lengths). */
#define WEX_ZLIB_MAX_HEADER_LIST (64L * 1024 * 1024)
/* Pieces in which the chunk data is copied into the container. */
#define WEX_ZLIB_COPY_PIECE 131072L

/* The writer's state; opaque to callers. */
typedef struct WexZlibContextS *WexZlibContextT;

/* ---- Writer, in calling order ---------------------------------------------- */

/* Creates the output (which must not exist yet, permissions 0644) and the temporary data file. */
BooleanT WexZlibInitialize(WexZlibContextT *ptContext, const char *pstrOutputFile);
/* The same with the output's permissions given (a container of private files is no wider than they are). */
BooleanT WexZlibInitializeMode(WexZlibContextT *ptContext, const char *pstrOutputFile, mode_t tMode);
/* Packs one file under the last component of pstrName, or of the path when pstrName is NULL. */
BooleanT WexCrushboxFile(WexZlibContextT tContext, const char *pstrPath, const char *pstrName);
/* Packs an object's serialized form as a file of that name. */
BooleanT WexCrushboxObject(WexZlibContextT tContext, void *oObject, const char *pstrName);
/* Packs each file of a non-empty LIST of OBJ_STRING paths under its leaf name; stops at the first failure. */
BooleanT WexCrushboxFileList(WexZlibContextT tContext, ListO oFileList);
/* Feeds one piece of the current file; bLastChunk ends the file. */
BooleanT WexCrushboxInChunks(WexZlibContextT tContext, const char *pstrName, const void *pPiece, long lLength,
                             BooleanT bLastChunk);
/* Writes and syncs the container; always cleans the context up (*ptContext becomes NULL). */
BooleanT WexZlibFinalize(WexZlibContextT *ptContext);
/* Closes and deletes the temporary data file, closes the output and releases the context. */
BooleanT WexZlibCleanupContext(WexZlibContextT *ptContext);

/* ---- Reader ---------------------------------------------------------------- */

/* Extracts every stored file into the directory (created, one level, when missing). */
BooleanT WexZlibUncompress(const char *pstrCompressedFile, const char *pstrTargetDirectory);

#endif
