/*
 * checkpointformat.h - the checkpoint record of the stream tools and the
 * reader and writer checkpoint files that hold it, in memory and on disk.
 * The operations that take and read checkpoints are checkpoint.h's.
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
 */
#ifndef KT_VORN_CHECKPOINTFORMAT_H
#define KT_VORN_CHECKPOINTFORMAT_H

#include <cstdint>

#include "dumpformat.h"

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

#endif
