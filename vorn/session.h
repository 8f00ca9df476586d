/*
 * session.h - rpl_Session, the state of one run of a stream tool.  This
 * header holds the run's dump-file settings and the state of the dump file
 * being written (vorn_reader) or read (vorn_writer); the stream protocol
 * keeps its own fields beside them.
 *
 * The password stays in the session for the whole run (every new dump file
 * derives its own keys from it and a fresh salt) and is wiped when the
 * session ends.  Nothing in vn_output_dump or vn_input_dump but the cipher
 * contexts holds a secret.
 */
#ifndef KT_VORN_SESSION_H
#define KT_VORN_SESSION_H

#include <cstdint>
#include <string>
#include <vector>

#include "dumpformat.h"
#include "fcrypt.h"
#include "qbtypes.h"

/* Prefixes a run knows, in order. */
#define RPL_MAX_PREFIXES 20
/* Longest dump file name ("%s.%d"). */
#define RPL_MAX_DUMP_NAME 1023
/* Where -N records. */
#define RPL_NULL_OUTPUT "/dev/null"
/* The largest dump file: a file never reaches 2 GiB. */
#define RPL_LARGEST_DUMP_FILE 0x7fffdfffLL

/* The dump file being written. */
struct vn_output_dump {
    int fd = -1;
    std::string name;
    int batch_index = 0;           /* prefix index */
    int file_num = 0;              /* file index within the prefix */
    bool to_null = false;          /* recording into /dev/null */
    bool started = false;          /* headers and the first table made (init_vorn_comp_encr) */
    uint64_t dst_file_size = 0;    /* stored chunk bytes written to the file */
    comp_header_type comp;
    encr_header_type encr;
    std::vector<chunk_header_type> tables; /* the file's tables; the last one is being filled */
    fcrypt_ctx cx;
    unsigned int blocks_buffered = 0;
    std::vector<uint8_t> buffer;   /* VN_CHUNK_BLOCKS blocks */
    std::vector<uint8_t> packed;   /* a compressed chunk */
};

/* The dump file being read. */
struct vn_input_dump {
    int fd = -1;
    std::string name;
    int batch_index = 0;
    int file_num = 0;
    bool compressed = false;
    bool encrypted = false;
    bool started = false;          /* kind found and tables checked */
    bool at_end = false;           /* every chunk or block of the file delivered */
    uint64_t file_size = 0;
    uint32_t headers_size = 0;     /* 0, 80, 464 or 544: where the chunks begin */
    uint64_t tables_offset = 0;
    uint64_t table_count = 0;
    comp_header_type comp;
    encr_header_type encr;
    chunk_header_type table;       /* the table in use */
    uint64_t table_index = 0;
    uint32_t chunk_index = 0;      /* next chunk within the table */
    uint64_t chunk_offset = 0;     /* file offset of the next chunk (raw: of the next read) */
    uint32_t chunk_len = 0;        /* stored size of the chunk last read */
    uint64_t delivered = 0;        /* stream bytes handed out from this file */
    fcrypt_ctx cx;
    std::vector<uint8_t> stored;   /* a stored chunk, or 64 KiB of a raw file */
    std::vector<uint8_t> plain;    /* its blocks */
    uint32_t plain_len = 0;
    uint32_t plain_pos = 0;
};

struct rpl_Session {
    BooleanT reader = FALSE;

    /* Dump prefixes with their file limits (0: unlimited for the reader, counted by the writer). */
    std::string output_file[RPL_MAX_PREFIXES];
    uint32_t output_file_max[RPL_MAX_PREFIXES] = {};
    int output_file_count = 0;
    std::string input_file[RPL_MAX_PREFIXES];
    uint32_t input_file_max[RPL_MAX_PREFIXES] = {};
    int input_file_count = 0;

    BooleanT compress = FALSE;     /* -c, -e */
    BooleanT encrypt = FALSE;      /* -e, -x */
    int key_size = 128;            /* -k: 128, 192 or 256 */
    unsigned char password[FCRYPT_MAX_PASSWORD] = {};
    unsigned int password_len = 0;

    BooleanT pause = FALSE;        /* -P: ask before each new dump file */
    BooleanT announce = FALSE;     /* -a: progress lines */
    BooleanT null_output = FALSE;  /* -N */
    /* Largest dump file; tests lower it to reach rollover with little data. */
    int64_t largest_file = RPL_LARGEST_DUMP_FILE;
    /* Where the answers to the pause prompts are read (standard input). */
    int prompt_fd = 0;
    /* Set when a prompt ends the run: the program exits with this status. */
    int quit_status = -1;

    unsigned char in_buf[VN_BLOCK_SIZE] = {};
    vn_output_dump out;
    vn_input_dump in;

    rpl_Session() = default;
    rpl_Session(const rpl_Session &) = delete;
    rpl_Session &operator=(const rpl_Session &) = delete;
    ~rpl_Session();
};

/* Keeps the password for the run (at most 64 bytes). -> FALSE when it is longer. */
BooleanT rpl_set_password(rpl_Session *session, const char *pstrPassword, size_t nLength);
/* Wipes the password. */
void rpl_wipe_password(rpl_Session *session);

#endif
