/*
 * wexchecker.h - the checker's negotiation of command 34 and the fixer's
 * mismatch notices.
 *
 * Negotiation (all words little-endian):
 *   stage 1, agent -> filer, 4096 bytes: 0 status (0 success, 1 the
 *     listener did not answer, 10 it refused), and on success 4 Hulm id,
 *     8 = 2, 12 = 1, 16 = 1, 20 = 6; every other byte 0
 *   stage 2, 68 bytes each way: 4 Hulm id, 8 root inode, 12 root
 *     generation, 16 base snapshot id, 20 copy count, 24 second, 28
 *     microsecond, 32-67 echoed; the answer has 0 = 1 and the listener's
 *     Hulm id, snapshot id, second and microsecond
 *   stage 3, 4096 bytes each way: destination snapshot name (256 at 0),
 *     path (1025 at 256), id, copy count, second, microsecond (1284 ..
 *     1296), owner (16 at 1300), source id, copy count, second,
 *     microsecond (1316 .. 1328), owner (16 at 1332), volume (256 at
 *     1348); sent back with the path replaced by the request's source
 *
 * Mismatch notice: a 4096-byte header block whose word 8 is 8 (notice)
 * or 9 (end); a notice has the count n at 28, the file's inode at 32, the
 * stream's inode at 112 and n block numbers from 1024.  A notice is taken
 * only with n <= 768 (what fits the block) and strictly ascending block
 * numbers.
 */
#ifndef KT_WEXSERVER_WEXCHECKER_H
#define KT_WEXSERVER_WEXCHECKER_H

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "wexnotice.h"
#include "wexserver.h"

#define WEX_CHECKER_STAGE2_SIZE 68U
#define WEX_CHECKER_STATUS_OK 0U
#define WEX_CHECKER_STATUS_NO_LISTENER 1U
#define WEX_CHECKER_STATUS_REFUSED 10U
/* The path field of stage 3 and the longest source path it takes. */
#define WEX_CHECKER_PATH_AT 256U
#define WEX_CHECKER_PATH_SIZE 1025U


/* The filer's stage-3 block, decoded for the trace. */
typedef struct WexCheckerStage3S {
    std::string strDestSnapName;
    std::string strDestPath;
    int32_t alDest[4];  /* id, copy count, second, microsecond */
    std::string strDestOwner;
    int32_t alSource[4];
    std::string strSourceOwner;
    std::string strVolume;
} WexCheckerStage3T;
/* FALSE unless pb holds a whole 4096-byte block. */
bool WexCheckerDecodeStage3(const void *pb, size_t n, WexCheckerStage3T *pt);

/* A notice block (kind 8) decoded and checked by WexMismatchNoticeDecode; "" or why it is refused. */
std::string WexCheckerDecodeMismatch(const void *pb, size_t n, WexMismatchNoticeT *pt);

/* The negotiation's stages, run by the session's states (request of command 34, states 20 and 22). */
BooleanT WexBackupHandleCheckerNegStage1(WexContextO oWexContext);
BooleanT WexBackupHandleCheckerNegStage2(WexContextO oWexContext);
BooleanT WexBackupHandleCheckerNegStage3(WexContextO oWexContext);

/* Adds the checker's hooks to a set of state hooks. */
void WexCheckerAddHooks(WexStateHooksT *ptHooks);

#endif
