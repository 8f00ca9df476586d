/*
 * streamproto.h - the Wex transfer protocol as the stream tools speak it
 * on TCP port 10566: vorn_reader plays the destination (it connects,
 * negotiates, receives the whole stream, checks every header and records
 * every block into dump files), vorn_writer plays the source (it listens,
 * answers the negotiation with the recorded start block and sends the
 * recorded blocks back out).
 *
 * The request block and the stream blocks are the transfer server's
 * (wexrequest.h, wexstream.h): their codec is used here, not written again.
 * What the tools add stands in this header: the command and version words,
 * the 1380-byte negotiation reply (vn_neg_data_reply) that a source places
 * at byte 1024 of the start block and that the writer sends alone to refuse
 * a restart, the enumerations and their texts, and the functions of both
 * ends.  The header checks, the directory walk and the header log are in
 * streamcheck.h.
 *
 * Negotiation, every word little-endian and moved whole (a short transfer
 * is a failure):
 *
 *   reader -> source   version word (accept << 16) | current = 0x00040004
 *   source -> reader   the version chosen (accept <= v <= current)
 *   reader -> source   command (21, 22 or 4)
 *   source -> reader   the command echoed (0xBAD00001 from a transfer
 *                      server that refuses it)
 *   reader -> source   the 4096-byte request block
 *   source -> reader   the start block: a type-1 header whose data area
 *                      begins with the negotiation reply
 *   source -> reader   the stream, block by block, up to the end header
 *   reader -> source   the word 1, once the dump is finished and synced
 *   source -> reader   the word 1
 *
 * Negotiation reply (1380 bytes, offsets from its start = start block
 * offset - 1024):
 *
 *     0    errcode (neg_result_t)    4  zero       8  flags
 *     12   Hulm id   16 root inode   20 root generation   24 root fsid
 *     28   new snapshot copy count, 32 id, 36 seconds, 40 microseconds
 *     44   base snapshot copy count, 48 id, 52 seconds, 56 microseconds
 *     60   highest inode    64 confirmed throttle    68 security style
 *     72   oplocks
 *     76   source machine (257)    333 source path (1025)
 *     1358 alignment flags (16 bits)    1360 blocks done (64 bits)
 *     1368 history major    1372 history minor    1376 system type
 *
 * Messages go to the standard error, progress to the standard output;
 * text that came from the other end is escaped before it is shown.
 */
#ifndef KT_VORN_STREAMPROTO_H
#define KT_VORN_STREAMPROTO_H

#include <cstddef>
#include <cstdint>
#include <string>
#include <sys/socket.h>

#include "session.h"
#include "wexrequest.h"
#include "wexstream.h"

/* The transfer port. */
#define RPL_PORT 10566
#define RPL_PORT_TEXT "10566"

/* The refusal word of a transfer server for a command it does not serve. */
#define RPL_BAD_COMMAND_WORD 0xBAD00001U

/* Request options the reader sets. */
#define RPL_REQ_OPTIONS_BASE (0x2U | 0x20000U)
#define RPL_REQ_OPTIONS_GRAK (0x4U | 0x8U)
#define RPL_REQ_OPTION_WHOLE_VOLUME 0x40U
#define RPL_REQ_OPTION_WORM 0x200U

/* ---- the negotiation reply ---- */

#define VN_NEG_REPLY_SIZE 1380
#define VN_NEG_AT_ERRCODE WEX_REPLY_AT_ERROR
#define VN_NEG_AT_FLAGS WEX_REPLY_AT_FLAGS
#define VN_NEG_AT_HULM_ROOT_FSID WEX_REPLY_AT_ONE_A
#define VN_NEG_AT_NEW_SNAP_CP_COUNT WEX_REPLY_AT_ONE_B
#define VN_NEG_AT_BLKS_DONE WEX_REPLY_AT_RESTART_POSITION
#define VN_NEG_AT_SYSTEM_TYPE WEX_REPLY_AT_ONE_C
/* Where the writer sets the blocks done in the start block it sends. */
#define VN_START_AT_BLKS_DONE (WEX_HEADER_AT_DATA_AREA + VN_NEG_AT_BLKS_DONE)
static_assert(VN_NEG_AT_SYSTEM_TYPE + 4 == VN_NEG_REPLY_SIZE, "the system type ends the reply");
static_assert(VN_START_AT_BLKS_DONE == 2384, "blocks done at byte 2384 of the start block");

/* The name of an application transfer's configuration file in a directory. */
#define VN_GRAK_CONFIG_NAME "GRAK_CONFIG_"

/* Results of a negotiation (ndr_errcode); the transfer server's WexErrorE numbers. */
enum neg_result_t {
    RPL_NEG_SUCCESS = 0,
    RPL_NEG_FAIL_GENERIC = 1,
    RPL_NEG_FAIL_GENERIC_ASSERT = 2,
    RPL_NEG_FAIL_VOL_STATE = 3,
    RPL_NEG_FAIL_PATHNAME = 4,
    RPL_NEG_FAIL_NETWORK = 5,
    RPL_NEG_FAIL_VERSION = 6,
    RPL_NEG_FAIL_ALLOW = 7,
    RPL_NEG_FAIL_CHECKPOINT = 8,
    RPL_NEG_FAIL_NO_HULM = 9,
    RPL_NEG_FAIL_HULM_MISMATCH = 10,
    RPL_NEG_FAIL_SOURCE_DROVECASTED = 11,
    RPL_NEG_FAIL_SOURCE_BUSY = 12,
    RPL_NEG_FAIL_NO_CASCADE_DATA = 13,
    RPL_NEG_FAIL_NO_BASE_SNAP = 14,
    RPL_NEG_FAIL_SOURCE_NO_NEW_SNAP = 15,
    RPL_NEG_FAIL_NO_HULM_IN_SNAP = 16,
    RPL_NEG_FAIL_TOO_MANY_XFERS = 17,
    RPL_NEG_FAIL_NOT_ENABLED = 18,
    RPL_NEG_FAIL_RESTART_SNAP_NOT_NAMED_SNAP = 19
};
static_assert(RPL_NEG_FAIL_ALLOW == static_cast<int>(eWexErrorAllow) &&
                  RPL_NEG_FAIL_RESTART_SNAP_NOT_NAMED_SNAP == static_cast<int>(eWexErrorRestartNotNamed),
              "the refusal numbers are the transfer server's");

/* The reply as read from a start block (strings escaped-free: raw, up to their NUL). */
struct vn_neg_data_reply {
    uint32_t ndr_errcode = 0;
    uint32_t ndr_flags = 0;
    uint32_t ndr_hulm_id = 0;
    uint32_t ndr_hulm_root_inum = 0;
    uint32_t ndr_hulm_root_gen_num = 0;
    uint32_t ndr_hulm_root_fsid = 0;
    uint32_t ndr_new_snap_cp_count = 0;
    uint32_t ndr_new_snap_id = 0;
    uint32_t ndr_new_snap_sec = 0;
    uint32_t ndr_new_snap_usec = 0;
    uint32_t ndr_base_snap_cp_count = 0;
    uint32_t ndr_base_snap_id = 0;
    uint32_t ndr_base_snap_sec = 0;
    uint32_t ndr_base_snap_usec = 0;
    std::string ndr_src_machine;
    std::string ndr_src_path;
    uint64_t ndr_blks_done = 0;
    uint32_t ndr_lr_maj_version = 0;
    uint32_t ndr_lr_min_version = 0;
    uint32_t ndr_system_type = 0;
};

/*
 * Reads the reply in a start block (4096 bytes).  FALSE when the block is
 * not a start header (magic, type 1) or its machine or path has no NUL
 * inside its field.
 */
bool vn_get_neg_reply(const unsigned char *pbBlock, size_t nSize, vn_neg_data_reply *ptReply);

/* ---- texts ---- */

/* The text of a negotiation result; 20 and above give the text of 1. */
const char *rpl_neg_strerror(uint32_t ulResult);
/* Enumeration texts of the header log; an unknown value gives "..._BOGUS(<n>)". */
std::string vn_system_type_text(uint32_t ulType);
std::string vn_hdr_type_text(uint32_t ulType);
std::string vn_file_type_text(uint32_t ulType);
std::string vn_ext_attr_type_text(uint32_t ulType);
/* Bytes from the other end, fit for a terminal or a log: control characters as \xNN. */
std::string vn_escape(const void *pData, size_t nSize);
inline std::string vn_escape(const std::string &str)
{
    return vn_escape(str.data(), str.size());
}
/* An address as text: IPv4 dotted (also when IPv4-mapped and bMapped), IPv6 in brackets, else "invalid address". */
std::string address_to_string(const struct sockaddr *ptAddress, socklen_t nLength, bool bMapped);

/* ---- words and blocks on a socket ---- */

/*
 * Moves exactly nSize bytes: 1 when all moved, 0 when the peer closed
 * first (short), -1 on an error (errno kept).
 */
int vn_read_full(int iFd, void *pData, size_t nSize);
int vn_write_full(int iFd, const void *pData, size_t nSize);
/*
 * Whether a move of vn_read_full or vn_write_full moved everything; when
 * not, says why: "Bad <what>: <error>" or "Short <what>".
 */
bool vn_moved(int iResult, const char *pstrWhat);
/*
 * One word of an exchange named by strWhat ("version", "command", "ack"):
 * "Bad <what> read: <error>" or "Short <what> read" on failure.
 */
bool vn_read_word(int iFd, uint32_t *pulWord, const char *pstrWhat);
bool vn_write_word(int iFd, uint32_t ulWord, const char *pstrWhat);

/* The bytes the bulk buffer of a session holds: 256 blocks. */
#define VN_NET_BUFFER_SIZE (256 * VN_BLOCK_SIZE)
/*
 * Reader: exactly nSize bytes from the source, taken from the session's
 * buffer, which each read refills with as much as the socket holds (up to
 * VN_NET_BUFFER_SIZE); 1, 0 when the source closed first, -1 on an error.
 */
int vn_read_buffered(rpl_Session *session, void *pData, size_t nSize);
/*
 * Writer: one block to the destination, kept in the session's buffer and
 * sent with the blocks beside it once the buffer is full.  FALSE after
 * vn_moved's message when a send failed.
 */
bool vn_queue_block(rpl_Session *session, const unsigned char *pbBlock, const char *pstrWhat);
/* Writer: sends what the buffer holds; FALSE after vn_moved's message when the send failed. */
bool vn_flush_blocks(rpl_Session *session, const char *pstrWhat);

/* ---- reader side (vorn_reader) ---- */

/* Resolves the host for port 10566 in the session's family and connects to the first address that answers. */
BooleanT connect_src(rpl_Session *session);
/*
 * Version, command and request; reads the start block, logs it, checks its
 * reply and records it as the dump's first block (unless restarting).
 */
BooleanT negotiate_src(rpl_Session *session);
/*
 * Receives, checks and records every block until the end header.  FALSE on
 * any failure; a damaged directory block leaves quit_status 1.
 */
BooleanT get_rpl_stream(rpl_Session *session);
/* Sends the word 1 and reads the source's answer, which must be 1. */
BooleanT rpl_end_transfer(rpl_Session *session);
/*
 * FALSE, with a message, when a string of the request is longer than its
 * field holds (filer 256, paths 1024, id 16 characters): it is refused,
 * never cut.
 */
BooleanT rpl_check_request_texts(const rpl_Session *session);
/*
 * The request block the reader sends (4096 bytes).  FALSE, with a message,
 * when a string does not fit its field.
 */
BooleanT rpl_make_request(rpl_Session *session, unsigned char *pbBlock);

/* ---- writer side (vorn_writer) ---- */

/* Listens on port 10566 (IPv6 with IPv4 beside it, else IPv4 alone) and accepts one destination. */
BooleanT listen_for_connect(rpl_Session *session);
/* Version, command, request; sends the dump's first block as the start reply (or the refusal reply). */
BooleanT negotiate_dst(rpl_Session *session);
/* Sends the recorded blocks after the start block; TRUE at the end of the dump. */
BooleanT send_rpl_stream(rpl_Session *session);
/* Reads the destination's word, which must be 1, and echoes it. */
BooleanT rpl_get_ack(rpl_Session *session);
/* Closes the listening sockets, the connection and the input dump. */
void close_input_dump_and_src(rpl_Session *session);

#endif
