/*
 * streamcheck.h - what vorn_reader does with each block of the stream it
 * receives: the header checks in their order, the walk of directory
 * blocks, the checkpoint triggers, the header log, and the recording.  The
 * writer's inflate mode runs the same header checks.
 *
 * A block is a header when it carries the header magic and no data block
 * of the previous header is still expected; any other block is a data
 * block of the last header.  Every block is recorded into the dump, in
 * arrival order.  Nothing read from a block is trusted: every count and
 * length is checked against the block before it steers a loop, and text
 * from a block reaches the terminal and the log escaped.
 *
 * Header checks, in order, each failure printed and fatal:
 *   type (1 to 6, 1024, 1025) - stage (0: type 6 refused, type 3 refused,
 *   type 2 moves to stage 1; 1: types 2, 4, 5 refused, type 3 moves to
 *   stage 2) - sync number (0 in stage 0, at least 101 later; with command
 *   21 and GRAK support never below the last one, and a new one takes a
 *   checkpoint at its place: before this header, or after it for the
 *   middle header) - following blocks (at most 512 for types 1024 and
 *   1025, none for the others) - valid entries (GRAK support: at most 256
 *   for types 4 and 5; for 1024 and 1025 at most 512, the following blocks
 *   plus the holes) - hole map (bytes 0 and 1, counted by the hole count) -
 *   file type (1 to 15; stage 0 refuses 1, 13 and 15, later stages 2 and
 *   12) - attribute type (1 to 17) and the stream name's length (at most
 *   1024).
 *
 * Directory blocks (the data blocks of a directory header in stage 0, with
 * GRAK support) are walked entry by entry: a bad entry magic or action ends
 * the run with status 1; a malformed entry or name record stops the walk
 * of that block only.  An entry is at least 40 bytes and lies inside its
 * block, a name record at least 8 bytes inside its entry, a name inside its
 * record.
 *
 * Header log (-l): see the formats in streamcheck.cpp.  "dir_num" in the
 * line of a directory header counts the directory headers seen so far.
 */
#ifndef KT_VORN_STREAMCHECK_H
#define KT_VORN_STREAMCHECK_H

#include <cstddef>
#include <cstdint>

#include "session.h"
#include "streamproto.h"

/* Stream header types as the tools name them (5 and the enumerations beyond the transfer server's). */
enum vn_hdr_type {
    VN_HDR_START_STREAM = 1,
    VN_HDR_MID_STREAM = 2,
    VN_HDR_END_OF_STREAM = 3,
    VN_HDR_DELETED_FILE = 4,
    VN_HDR_STRMDIR_RELATIONSHIP = 5,
    VN_HDR_DISCARD_DATA = 6,
    VN_HDR_FILE = 1024,
    VN_HDR_EXT_ATTR = 1025
};

#define VN_MAX_FOLLOWING_BLOCKS 512U
#define VN_MAX_STANDALONE_ENTRIES 256U
/* The first sync number of the file phase. */
#define VN_FIRST_SYNC_NUMBER 101U
/* The file types and attribute types a header may carry. */
#define VN_MAX_FILE_TYPE 15U
#define VN_MAX_EXT_ATTR_TYPE 17U

/*
 * The header checks of one header block, in order.  FALSE (message printed)
 * when the header is refused.  Moves the stage; with command 21 and GRAK
 * support keeps the sync number and sets *pbTrigger when it is a new one.
 */
bool vn_check_header(rpl_Session *session, const unsigned char *pbBlock, bool *pbTrigger);

/* The log lines of the start block's reply (nothing without a log). */
void vn_log_start(rpl_Session *session, const vn_neg_data_reply &tReply);

/*
 * One block the reader received, in session->in_buf: checked, logged,
 * walked, recorded.  FALSE (message printed) ends the run; quit_status 1
 * marks a damaged directory block.
 */
BooleanT rpl_take_block(rpl_Session *session);

/*
 * The start block, in session->in_buf: its reply read, logged and checked
 * (a refusal ends the run with "Transfer rejected: ..."), the restart
 * fields kept, the block recorded unless the run restarts.
 */
BooleanT rpl_take_start_block(rpl_Session *session, bool bRestarting);

#endif
