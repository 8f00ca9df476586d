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
 * Record (1812 bytes, little-endian):
 *
 *     0  restart_snap_id      4  restart_snap_cp_cnt   8  restart_snap_sec
 *    12  restart_snap_usec   16  restart_sync_point   20  prev_checkpoint
 *    24  hulm_id   28 hulm_root_inum   32 hulm_root_gen_num   36 hulm_root_fsid
 *    40  batch_index   44 data_stage   48 blk_num (64 bits)   56 file_num
 *    60  offset   64 file_del   68 chunk_index   72 chunk_header_count
 *    76  chunk_len
 *    80  zcx (648): the cipher position in the platform layout of the cipher
 *        context - the counter block at 0, encr_pos at 636, pwd_len at 640,
 *        mode at 644; the key-stream block, key schedule and HMAC state
 *        areas stay zero
 *   728  rng (528) zero
 *  1256  compressed   1260 encrypted
 *  1264  the encryption header (464)   1728 the compression header (80)
 *  1808  magic 594678
 *
 * Reader file "<output prefix 0>-checkpoint-reader": the record, then 64
 * slots of 8232 bytes for the chunk tables of the current dump file (the
 * first chunk_header_count hold its tables with `last` cleared).  The
 * three words only the writer uses carry, in a reader's record, what the
 * stream told of its configuration file GRAK_CONFIG_, which a restart
 * does not send again (its directories lie before the checkpoint):
 * chunk_index its inode number (0: none seen), chunk_len its size,
 * file_del the bytes of it extracted so far (child mode).  Writer
 * files "<input prefix 0>-checkpoint-writer.<s>": the record alone.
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

#include "dumpformat.h"
#include "qbtypes.h"

struct rpl_Session;

#define VN_CHECKPOINT_SIZE 1812
#define VN_CHECKPOINT_MAGIC 594678U
#define VN_CHECKPOINT_AT_ZCX 80
#define VN_CHECKPOINT_ZCX_SIZE 648
#define VN_ZCX_AT_ENCR_POS 636
#define VN_ZCX_AT_PWD_LEN 640
#define VN_ZCX_AT_MODE 644
#define VN_CHECKPOINT_AT_RNG 728
#define VN_CHECKPOINT_RNG_SIZE 528
#define VN_CHECKPOINT_AT_COMPRESSED 1256
#define VN_CHECKPOINT_AT_ENCRYPTED 1260
#define VN_CHECKPOINT_AT_ENCR_HEADER 1264
#define VN_CHECKPOINT_AT_COMP_HEADER 1728
#define VN_CHECKPOINT_AT_MAGIC 1808
/* Chunk-table slots behind a reader checkpoint's record. */
#define VN_CHECKPOINT_TABLE_SLOTS 64
#define VN_READER_CHECKPOINT_SIZE (VN_CHECKPOINT_SIZE + VN_CHECKPOINT_TABLE_SLOTS * VN_CHUNK_TABLE_SIZE)
/* Writer checkpoints kept at most. */
#define VN_WRITER_CHECKPOINTS_KEPT 10

static_assert(VN_CHECKPOINT_AT_ZCX + VN_CHECKPOINT_ZCX_SIZE == VN_CHECKPOINT_AT_RNG, "zcx area");
static_assert(VN_CHECKPOINT_AT_RNG + VN_CHECKPOINT_RNG_SIZE == VN_CHECKPOINT_AT_COMPRESSED, "rng area");
static_assert(VN_CHECKPOINT_AT_ENCR_HEADER + VN_ENCR_HEADER_SIZE == VN_CHECKPOINT_AT_COMP_HEADER, "headers");
static_assert(VN_CHECKPOINT_AT_MAGIC + 4 == VN_CHECKPOINT_SIZE, "the magic ends the record");
static_assert(VN_ZCX_AT_MODE + 4 == VN_CHECKPOINT_ZCX_SIZE, "mode ends the cipher context");
static_assert(VN_READER_CHECKPOINT_SIZE - VN_CHECKPOINT_SIZE == 526848, "table area");

struct checkpoint {
    uint32_t restart_snap_id = 0;
    uint32_t restart_snap_cp_cnt = 0;
    uint32_t restart_snap_sec = 0;
    uint32_t restart_snap_usec = 0;
    uint32_t restart_sync_point = 0;
    uint32_t prev_checkpoint = 0;
    uint32_t hulm_id = 0;
    uint32_t hulm_root_inum = 0;
    uint32_t hulm_root_gen_num = 0;
    uint32_t hulm_root_fsid = 0;
    uint32_t batch_index = 0;
    uint32_t data_stage = 0;
    uint64_t blk_num = 0;
    uint32_t file_num = 0;
    uint32_t offset = 0;
    uint32_t file_del = 0;
    uint32_t chunk_index = 0;
    uint32_t chunk_header_count = 0;
    uint32_t chunk_len = 0;
    /* zcx: the cipher position only */
    uint8_t nonce[16] = {};
    uint32_t encr_pos = 16;
    uint32_t pwd_len = 0;
    uint32_t mode = 0;
    uint32_t compressed = 0;
    uint32_t encrypted = 0;
    encr_header_type encr_header;
    comp_header_type comp_header;
};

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
