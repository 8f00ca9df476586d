/*
 * shm.h - System V shared memory and the IPC keys of an installation.
 *
 * Keys: every installation derives its keys from one key file, the process
 * manager's program (programs.cfg [Process Manager] "unix", relative to the
 * installation home).  The key of an id 0..255 is built like ftok():
 *
 *     (id << 24) | ((st_dev & 0xFF) << 16) | (st_ino & 0xFFFF)
 *
 * so all processes of one installation agree on the keys and two
 * installations on one host differ.
 *
 * Segments: the process manager creates its segments here (mode 0600, one
 * key per allocation attempt) and removes them when its context is
 * released; other processes only attach and detach.  A detached address is
 * the value (void *)-1.
 */
#ifndef KT_CORE_SHM_H
#define KT_CORE_SHM_H

#include <sys/types.h>

#include "qbtypes.h"

/* One key of the installation: 0 to IPC_MAX_ID. */
typedef long IpcIdT;
typedef key_t IpcKeyT;
/* A segment id; SHM_NO_ID when there is none. */
typedef int32_t ShmIdT;

#define IPC_MAX_ID 255L
#define SHM_NO_ID (-1)
#define SHM_NOT_ATTACHED ((void *)-1L)

/* Segments and semaphores are private to the installation's user. */
#define SHM_CREATE_MODE 0600

/*
 * A removal that the system refuses for lack of permission is retried once
 * a second, this many attempts in all, before it is reported as failed.
 */
#define SHM_REMOVE_ATTEMPTS 5

/* A segment that this process created (the per-process list of them). */
#define SHM_MEM_MAGIC 0xC8E71C5AL
#define SHM_MEM_DESCRIPTOR "i;"

typedef struct ShmMemS {
    int32_t tId;
} ShmMemS;
typedef ShmMemS *ShmMemO;

/* ---- Keys ------------------------------------------------------------- */

BooleanT IpcGetKey(IpcKeyT *pIpcKey, IpcIdT tIpcId);

/* ---- Segments --------------------------------------------------------- */

/* Creates a segment of lSize bytes under the key of the next id. */
BooleanT ShmAllocate(ShmIdT *pShmId, long lSize);
/* Removes the segment; the id becomes SHM_NO_ID.  FALSE when it could not be removed. */
BooleanT ShmFree(ShmIdT *pShmId);
BooleanT ShmAttach(void **ppShmAddress, ShmIdT tShmId);
BooleanT ShmAttachReadOnly(void **ppShmAddress, ShmIdT tShmId);
/* Detaches; the pointer becomes SHM_NOT_ATTACHED.  FALSE when it already is. */
BooleanT ShmDetach(void **ppShmAddress);
/* The size of a segment in bytes, to check offsets given for it. */
BooleanT ShmGetSize(ShmIdT tShmId, long *plSize);
void ShmSetId(ShmIdT *ptShmId, ShmIdT tShmId);

/*
 * Copies lCount bytes; a bad address met during the copy makes the result
 * FALSE instead of ending the process.  Not to be nested (one process-wide
 * jump context): a nested call fails at once.
 */
BooleanT ShmCopy(void *pTo, void *pFrom, long lCount);

/* ---- Module hooks ------------------------------------------------------- */

struct QuillboxContextS;
/* In the process manager (own id 1): removes unused segments of the installation's keys. */
BooleanT ShmInitialize();
BooleanT ShmInitializeThread(struct QuillboxContextS *ptQbContext);
/* Removes every segment this process created. */
void ShmReleaseThread(struct QuillboxContextS *ptQbContext);

#endif
