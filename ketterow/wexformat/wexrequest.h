/*
 * wexrequest.h - the two records a filer sends before a transfer: the
 * 4096-byte request block that names the relationship and carries the
 * option bits, and the softlock records that announce the snapshots the
 * filer keeps.  This header is their one definition on the wire; the
 * transfer server decodes both, the restore and the stream tools write the
 * request block, the stream tools replay softlocks.  The objects they
 * decode into (WexRequestS, KtWexSoftlockS, KtHulmSoftlockInfoS) are the
 * listener's records (ktrelrec.h) and travel to it unchanged.
 *
 * Request block, little-endian words, strings NUL-terminated and
 * zero-padded inside their field:
 *
 *     0     257   filer name (at most 256 characters)
 *     257   1025  path of the replica on the filer (at most 1024)
 *     1282  16    NVRAM id, raw
 *     1298  1025  source path on this host (at most 1024); byte 2323 is
 *                 never part of it
 *     2324  4 x 14 base snapshot (id, copy count, seconds, microseconds),
 *                 restart snapshot (the same four), restart sync point,
 *                 Hulm id, Hulm root inode, generation, file-system id,
 *                 requested throttle (KB/s)
 *     2380  256   named snapshot (at most 255)
 *     2636  1     rollback (any non-zero byte)
 *     2640  4 x 11 destination root inode, generation, file-system id,
 *                 tree id, major, minor, accepted major, accepted minor
 *                 version, options, compression level, extended options
 *     2684  1412  not read
 *
 * A checker request (command 34) carries only the three strings, the NVRAM
 * id and the extended options, the latter at 2324; the rest belongs to the
 * checker's first stage.  The compression level is read only when the
 * negotiated version is above 10.
 *
 * A string field without a NUL inside its width decodes as the empty
 * string: reading on would take bytes of the next field, and cutting it
 * could turn a path into one of its parents.  The encoders refuse a string
 * that does not fit its field for the same reason.
 *
 * Softlock record of L bytes (L at least 128):
 *
 *     0   4   magic 49086        4   4   major     8   4   minor
 *     20  4   info entry count   24  4 x 4  snapshot id, copy count,
 *                                           seconds, microseconds
 *     40  16  snapshot UUID      56  4 x 4  data set file-system id, root
 *                                           inode, root generation, Hulm id
 *     72  16  data set UUID      128 ...    info entries
 *
 * Info entry: byte 0 its type, bytes 2-3 the entry length, bytes 4-5 the
 * string length, the string (no NUL) from byte 8; the next entry starts
 * one entry length further on.  An entry must be at least 8 bytes longer
 * than its string and end inside the record, and the count can be at most
 * (L - 128) / 8; a record that breaks any of these is refused whole.
 */
#ifndef KT_WEXSERVER_WEXREQUEST_H
#define KT_WEXSERVER_WEXREQUEST_H

#include <cstddef>
#include <cstdint>
#include <vector>

#include "ktrelrec.h"
#include "qbtypes.h"

/* ---- Request block ---------------------------------------------------------------------- */

#define WEX_REQUEST_BLOCK_SIZE 4096

#define WEX_REQUEST_AT_FILER 0
#define WEX_REQUEST_FILER_WIDTH 257
#define WEX_REQUEST_AT_PATH 257
#define WEX_REQUEST_PATH_WIDTH 1025
#define WEX_REQUEST_AT_NVRAM_ID 1282
#define WEX_REQUEST_NVRAM_ID_SIZE 16
#define WEX_REQUEST_AT_SOURCE 1298
#define WEX_REQUEST_SOURCE_WIDTH 1025
#define WEX_REQUEST_AT_BASE_SNAP_ID 2324
#define WEX_REQUEST_AT_BASE_SNAP_COPY_COUNT 2328
#define WEX_REQUEST_AT_BASE_SNAP_SECOND 2332
#define WEX_REQUEST_AT_BASE_SNAP_MICROSECOND 2336
#define WEX_REQUEST_AT_RESTART_SNAP_ID 2340
#define WEX_REQUEST_AT_RESTART_SNAP_COPY_COUNT 2344
#define WEX_REQUEST_AT_RESTART_SNAP_SECOND 2348
#define WEX_REQUEST_AT_RESTART_SNAP_MICROSECOND 2352
#define WEX_REQUEST_AT_RESTART_SYNC_POINT 2356
#define WEX_REQUEST_AT_HULM_ID 2360
#define WEX_REQUEST_AT_HULM_ROOT_INUM 2364
#define WEX_REQUEST_AT_HULM_ROOT_GEN_NUM 2368
#define WEX_REQUEST_AT_HULM_ROOT_FSID 2372
#define WEX_REQUEST_AT_REQUESTED_THROTTLE 2376
#define WEX_REQUEST_AT_NAMED_SNAPSHOT 2380
#define WEX_REQUEST_NAMED_SNAPSHOT_WIDTH 256
#define WEX_REQUEST_AT_ROLLBACK 2636
#define WEX_REQUEST_AT_DESTINATION_ROOT_INUM 2640
#define WEX_REQUEST_AT_DESTINATION_ROOT_GEN_NUM 2644
#define WEX_REQUEST_AT_DESTINATION_ROOT_FSID 2648
#define WEX_REQUEST_AT_DESTINATION_ROOT_TID 2652
#define WEX_REQUEST_AT_MAJOR_VERSION 2656
#define WEX_REQUEST_AT_MINOR_VERSION 2660
#define WEX_REQUEST_AT_ACCEPTED_MAJOR_VERSION 2664
#define WEX_REQUEST_AT_ACCEPTED_MINOR_VERSION 2668
#define WEX_REQUEST_AT_OPTIONS 2672
#define WEX_REQUEST_AT_COMP_LEVEL 2676
#define WEX_REQUEST_AT_EXTENDED_OPTIONS 2680
#define WEX_REQUEST_USED_SIZE 2684
/* The checker's extended options share the place of the base snapshot id. */
#define WEX_REQUEST_AT_CHECKER_EXTENDED_OPTIONS 2324

static_assert(WEX_REQUEST_AT_PATH == WEX_REQUEST_AT_FILER + WEX_REQUEST_FILER_WIDTH, "path follows the filer");
static_assert(WEX_REQUEST_AT_NVRAM_ID == WEX_REQUEST_AT_PATH + WEX_REQUEST_PATH_WIDTH, "NVRAM id follows the path");
static_assert(WEX_REQUEST_AT_SOURCE == WEX_REQUEST_AT_NVRAM_ID + WEX_REQUEST_NVRAM_ID_SIZE, "source follows");
static_assert(WEX_REQUEST_AT_SOURCE + WEX_REQUEST_SOURCE_WIDTH + 1 == WEX_REQUEST_AT_BASE_SNAP_ID,
              "one byte that belongs to no field lies between the source and the snapshot words");
static_assert(WEX_REQUEST_AT_NAMED_SNAPSHOT + WEX_REQUEST_NAMED_SNAPSHOT_WIDTH == WEX_REQUEST_AT_ROLLBACK,
              "rollback follows the named snapshot");
static_assert(WEX_REQUEST_USED_SIZE <= WEX_REQUEST_BLOCK_SIZE, "the fields fit the block");

/* Commands whose request block has its own layout. */
#define WEX_COMMAND_CHECKER 34L
/* Versions above this one carry the compression level. */
#define WEX_REQUEST_COMP_LEVEL_MIN_VERSION 11L

/* The version words of a request that this host writes itself (a restore). */
#define WEX_REQUEST_RESTORE_MAJOR_VERSION 0
#define WEX_REQUEST_RESTORE_MINOR_VERSION 2

/* Which string fields of a decoded block had no NUL inside their width (bits). */
enum {
    eWexRequestBadFiler = 0x1,
    eWexRequestBadPath = 0x2,
    eWexRequestBadSource = 0x4,
    eWexRequestBadNamedSnapshot = 0x8
};

/*
 * Decodes a request block (nSize at least 4096) into a new WexRequestS
 * (strings are owned copies, the empty string for an empty or unterminated
 * field).  lVersion is the negotiated version, lCommand the command word.
 * *plBadFields (optional) gets the eWexRequestBad... bits.  FALSE only for
 * a short block or a failed allocation; the content is judged later.
 */
BooleanT WexRequestDecode(WexRequestO *poRequest, const ByteT *pbBlock, size_t nSize, long lVersion, long lCommand,
                          long *plBadFields);

/*
 * Writes the block of a request as held (every field, the compression level
 * included) into pbBlock (4096 bytes, cleared first).  FALSE when a string
 * does not fit its field; the block is then all zero.
 */
BooleanT WexRequestEncode(const WexRequestS *ptRequest, ByteT *pbBlock, size_t nSize);
/*
 * The block this host sends when it asks a filer for a restore: the
 * request's fields, the version words 0, 2, 0, 2, compression level 0.
 */
BooleanT WexRequestEncodeRestore(const WexRequestS *ptRequest, ByteT *pbBlock, size_t nSize);

/* ---- Softlock records ------------------------------------------------------------------------- */

#define WEX_SOFTLOCK_MAGIC_WORD 49086L
#define WEX_SOFTLOCK_MIN_LENGTH 128
#define WEX_SOFTLOCK_AT_MAGIC 0
#define WEX_SOFTLOCK_AT_MAJOR_VERSION 4
#define WEX_SOFTLOCK_AT_MINOR_VERSION 8
#define WEX_SOFTLOCK_AT_ENTRY_COUNT 20
#define WEX_SOFTLOCK_AT_SNAP_ID 24
#define WEX_SOFTLOCK_AT_SNAP_COPY_COUNT 28
#define WEX_SOFTLOCK_AT_SNAP_SECOND 32
#define WEX_SOFTLOCK_AT_SNAP_MICROSECOND 36
#define WEX_SOFTLOCK_AT_SNAP_UUID 40
#define WEX_SOFTLOCK_UUID_SIZE 16
#define WEX_SOFTLOCK_AT_DATASET_FSID 56
#define WEX_SOFTLOCK_AT_DATASET_ROOT_INUM 60
#define WEX_SOFTLOCK_AT_DATASET_ROOT_GEN 64
#define WEX_SOFTLOCK_AT_DATASET_HULM_ID 68
#define WEX_SOFTLOCK_AT_DATASET_UUID 72
#define WEX_SOFTLOCK_AT_INFO 128

#define WEX_SOFTLOCK_INFO_AT_TYPE 0
#define WEX_SOFTLOCK_INFO_AT_ENTRY_LENGTH 2
#define WEX_SOFTLOCK_INFO_AT_STRING_LENGTH 4
#define WEX_SOFTLOCK_INFO_AT_STRING 8
#define WEX_SOFTLOCK_INFO_HEAD 8

static_assert(WEX_SOFTLOCK_AT_DATASET_UUID + WEX_SOFTLOCK_UUID_SIZE <= WEX_SOFTLOCK_AT_INFO,
              "the fixed fields end before the info entries");
static_assert(WEX_SOFTLOCK_AT_INFO == WEX_SOFTLOCK_MIN_LENGTH, "the shortest record holds no entry");

typedef enum WexSoftlockResultE {
    eWexSoftlockOk = 0,
    eWexSoftlockShort = 1,    /* fewer than 128 bytes */
    eWexSoftlockBadMagic = 2, /* word 0 is not 49086 */
    eWexSoftlockBadCount = 3, /* more entries than the record can hold */
    eWexSoftlockBadEntry = 4, /* an entry shorter than its string or ending past the record */
    eWexSoftlockNoMemory = 5
} WexSoftlockResultE;

/*
 * Decodes one record of nLength bytes into a new KtWexSoftlockS whose info
 * list holds one KtHulmSoftlockInfoS per entry (the string up to its first
 * NUL).  Anything but eWexSoftlockOk leaves *poSoftlock NULL;
 * *plDetail (optional) then holds the offending value (the length, the
 * magic, the count or the entry's offset).
 */
WexSoftlockResultE WexSoftlockDecode(KtWexSoftlockO *poSoftlock, const ByteT *pbRecord, size_t nLength,
                                     long *plDetail);

/*
 * Appends the record of a softlock to pvRecord: the fixed fields, then one
 * entry per info item whose entry length is its string length plus 8
 * rounded up to a multiple of 8.  FALSE (nothing appended) when a string
 * is longer than 65520 bytes or a type does not fit its byte.
 */
BooleanT WexSoftlockEncode(const KtWexSoftlockS *ptSoftlock, std::vector<uint8_t> *pvRecord);

#endif
