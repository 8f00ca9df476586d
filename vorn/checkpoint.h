/*
 * checkpoint.h - restart points of the stream tools (command 21 with GRAK
 * support only).  vorn_reader keeps one reader checkpoint and resumes its
 * dump there when run again with the same prefix; vorn_writer keeps one
 * writer checkpoint per sync number and resumes its replay at the one a
 * destination asks for.
 *
 * The place of sync number s in a stream is the same for both tools and for
 * every dump form: just before the first header carrying s, except for the
 * sync number of the middle header, whose place is just after it.  The
 * reader ends its chunk there, so in a compressed or encrypted dump the
 * place is always a chunk boundary.
 *
 * The record and the files that hold it: checkpointformat.h.
 *
 * Every checkpoint is written whole to "<file>.new" (owner-only, created
 * exclusively, never through a link), synced and renamed over the old one,
 * after the dump it describes was synced up to its offset: a kill at any
 * moment leaves a usable checkpoint.  No checkpoint holds the password, a
 * key, a key-stream block or an authentication state.
 */
#ifndef KT_VORN_CHECKPOINT_H
#define KT_VORN_CHECKPOINT_H

#include <cstddef>
#include <cstdint>
#include <string>

#include "checkpointformat.h"
#include "dumpformat.h"
#include "qbtypes.h"

struct rpl_Session;

/* The record's 1812 bytes. */
void vn_put_checkpoint(const checkpoint *ptRecord, uint8_t abOut[VN_CHECKPOINT_SIZE]);
/* FALSE when fewer than 1812 bytes are given or the magic differs. */
bool vn_get_checkpoint(const uint8_t *pIn, size_t nSize, checkpoint *ptRecord);
/* The counter block and encr_pos of a key stream nBytes into a file. */
void vn_cipher_position(uint64_t ullBytes, uint8_t abNonce[16], uint32_t *pulEncrPos);

/* File names. */
std::string vn_reader_checkpoint_name(const rpl_Session *session);
std::string vn_writer_checkpoint_name(const rpl_Session *session, uint32_t ulSync);

/* ---- reader ---- */

/*
 * Takes a reader checkpoint at the place of sync number s =
 * restart_checkpoint, stage iStage: the buffered blocks are written out and
 * the dump synced, then the checkpoint replaced.
 */
BooleanT create_vorn_reader_checkpoint_file(rpl_Session *session, int iStage);
/*
 * Called at each step of taking a reader checkpoint: 1 the dump synced,
 * 2 the checkpoint written whole to "<file>.new" and synced, 3 renamed over
 * the file.  NULL in the programs; a test build of the reader ends itself
 * there to show what a crash at that step leaves.
 */
extern void (*vn_reader_checkpoint_step)(int iStep);
/*
 * Before anything is opened: TRUE with no checkpoint (a fresh run) or with
 * one taken over (session->restarting; the dump is not touched yet).  FALSE
 * when it is damaged, the options differ or the password is wrong.
 */
BooleanT ReadVornReaderCheckpointFile(rpl_Session *session);
/*
 * After the source accepted the restart (error 0): the start reply must
 * name the checkpoint's Hulm; then the dump file is cut at the offset, the
 * later files of the interrupted run removed and the dump's state rebuilt.
 * Nothing is changed when it fails.
 */
BooleanT vn_reader_resume(rpl_Session *session, uint32_t ulHulmId, uint32_t ulRootInum, uint32_t ulRootGen,
                          uint32_t ulRootFsid);

/* ---- writer ---- */

/*
 * A writer checkpoint for sync number ulSync, whose place lies before the
 * header just read (bAfter false) or just after it (bAfter true).
 */
BooleanT create_vorn_writer_checkpoint_file(rpl_Session *session, bool bAfter, uint32_t ulSync);
/*
 * The restart a destination asked for (restart_sync_point): no checkpoint
 * needed below 100; from 100 on the file must exist and is taken over into
 * session->resume.  FALSE, with a message, otherwise.
 */
BooleanT ReadVornWriterCheckpointFile(rpl_Session *session);

/* After a successful transfer: the tool's checkpoint files, by exact name. */
BooleanT delete_checkpoint_file(rpl_Session *session);

#endif
