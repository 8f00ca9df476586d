/*
 * session.h - rpl_Session, the state of one run of a stream tool: the run's
 * dump-file settings and the state of the dump file being written
 * (vorn_reader) or read (vorn_writer), and beside them the stream
 * protocol's state (streamproto.h): what the reader claims to be, the
 * sockets, the stage of the stream and the counts its checks keep.
 *
 * The password stays in the session for the whole run (every new dump file
 * derives its own keys from it and a fresh salt) and is wiped when the
 * session ends.  Nothing in vn_output_dump or vn_input_dump but the cipher
 * contexts holds a secret.
 */
#ifndef KT_VORN_SESSION_H
#define KT_VORN_SESSION_H

#include <cstdint>
#include <cstdio>
#include <memory>
#include <string>
#include <vector>

#include "checkpointformat.h"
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

/* The workers that compress a dump file's chunks (dumpfile.cpp). */
struct vn_chunk_pool;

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
    /* Chunks being compressed on worker threads, stored in order (none when compressing inline). */
    std::shared_ptr<vn_chunk_pool> pool;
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

/* The command word after the version (its text is what -p takes). */
enum rpl_Command {
    RPLCMD_DVHULM = 4,     /* "drovecast_init" */
    RPLCMD_KTHULM = 21,    /* "ketterow_start" */
    RPLCMD_KTRESTORE = 22  /* "ketterow_restore" */
};

/* The address family the reader connects with (-m). */
enum {
    RPL_CONNECTION_MODE_UNSPEC = 0,
    RPL_CONNECTION_MODE_INET = 1,
    RPL_CONNECTION_MODE_INET6 = 2
};

/* What the reader claims to be in its request, unless -f, -q, -n say otherwise. */
#define RPL_DEFAULT_DST_FILER "vorn_reader"
#define RPL_DEFAULT_DST_PATH "/vol/vorn_reader/vorn_reader"
#define RPL_DEFAULT_DST_NVRAMID "vorn_reader"

struct rpl_Session {
    BooleanT reader = FALSE;

    /* ---- the stream protocol (streamproto.h) ---- */
    rpl_Command cmd = RPLCMD_KTHULM;
    uint32_t accept_version = 4;   /* reader 4 and 4, writer 0 and 4 */
    uint32_t current_version = 4;
    uint32_t wex_maj_version = 0;  /* -Q */
    uint32_t wex_min_version = 2;
    uint32_t wex_accepted_maj_version = 0; /* -B */
    uint32_t wex_accepted_min_version = 0;
    std::string host;              /* reader: the host of <Host>:<path> */
    std::string hulm;              /* reader: its path; writer: the requested source path */
    std::string dst_filer = RPL_DEFAULT_DST_FILER;
    std::string dst_path = RPL_DEFAULT_DST_PATH; /* reader: sent; writer: the only path a restore may ask for */
    std::string dst_nvramid = RPL_DEFAULT_DST_NVRAMID;
    int connection_mode = RPL_CONNECTION_MODE_UNSPEC;
    int src_fd = -1;               /* reader: the socket to the source */
    int client_fd = -1;            /* writer: the destination's connection */
    std::string client_address;    /* writer: the destination's address as printed */
    int listen_fd_inet = -1;
    int listen_fd_inet6 = -1;
    BooleanT grak = TRUE;          /* -O clears it: no GRAK checks, no checkpoints */
    BooleanT whole_volume = FALSE; /* -W */
    BooleanT worm = FALSE;         /* -L */
    BooleanT inflate = FALSE;      /* writer -i */
    FILE *logfile = nullptr;       /* the header log (-l), nullptr without it */

    int data_stage = 0;            /* 0 before the middle header, 1 after it, 2 after the end */
    uint32_t data_blks_til_header = 0;
    uint64_t blk_num = 0;          /* blocks handled */
    int32_t cur_hdr = 0;           /* type of the last header */
    uint64_t cur_hdr_blk = 0;      /* its block number */
    uint32_t cur_file_type = 0;    /* its file type (type 1024) */
    unsigned char cur_hdr_block[VN_BLOCK_SIZE] = {}; /* the last header, for a failure report */
    uint32_t dir_headers = 0;      /* directory headers seen (the header log's dir_num) */

    /* Checkpoints: the last sync number seen and how many places were taken. */
    uint32_t restart_checkpoint = 0;
    uint64_t checkpoints_taken = 0;
    /* A reader run resuming from its checkpoint, or a writer replay resuming from the one asked for. */
    bool restarting = false;
    checkpoint resume;
    std::vector<chunk_header_type> resume_tables; /* reader: the tables kept with the checkpoint */
    uint32_t prev_checkpoint = 0;  /* the sync number of the checkpoint before */
    /* Writer: the sync numbers whose checkpoint files are kept, oldest first. */
    std::vector<uint32_t> writer_checkpoints;
    /* Chunk tables a reader's dump file may have (its checkpoint has room for 64); tests lower it. */
    size_t max_chunk_tables = VN_CHECKPOINT_TABLE_SLOTS;
    /* Threads compressing chunks: 0 for min(4, the processors this process may use), 1 inline. */
    unsigned int compress_threads = 0;
    /* The restart fields of a request (reader: from its checkpoint; writer: from the request). */
    uint32_t restart_sync_point = 0;
    uint32_t restart_snap_id = 0, restart_snap_cp_cnt = 0, restart_snap_sec = 0, restart_snap_usec = 0;
    uint32_t hulm_id = 0, hulm_root_inum = 0, hulm_root_gen_num = 0, hulm_root_fsid = 0;

    /* The configuration file of an application transfer, recognised in the directory walk. */
    uint32_t grak_conf_inum = 0;
    uint32_t grak_conf_file_size = 0;
    /* The application-restore child mode (-h): its extracted configuration file and bytes written. */
    BooleanT app_child = FALSE;
    int grak_conf_fd = -1;
    uint32_t grak_conf_written = 0;

    /* ---- dump files (dumpfile.h) ---- */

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
    /*
     * Set when the run must end with a status of its own (0 after q at a
     * pause prompt, 1 for a damaged directory block); -1 otherwise.
     */
    int quit_status = -1;

    unsigned char in_buf[VN_BLOCK_SIZE] = {};
    /*
     * The socket's bytes in bulk: the reader's received bytes not yet taken
     * (net_at up to net_end), the writer's blocks not yet sent (up to
     * net_end).  Both move many blocks per system call.
     */
    std::vector<unsigned char> net_buf;
    size_t net_at = 0;
    size_t net_end = 0;
    vn_output_dump out;
    vn_input_dump in;

    rpl_Session() = default;
    rpl_Session(const rpl_Session &) = delete;
    rpl_Session &operator=(const rpl_Session &) = delete;
    ~rpl_Session();
};

/* Keeps the password for the run (at most 64 bytes). -> FALSE when it is longer. */
BooleanT rpl_set_password(rpl_Session *session, const char *pstrPassword, size_t nLength);
/* A -p value: one beginning with "drovecast_init", "ketterow_start" or "ketterow_restore". */
bool rpl_parse_protocol(const char *pstrValue, rpl_Command *peCommand);
/* A -Q or -B value "<maj>.<min>". */
bool rpl_parse_version(const char *pstrValue, uint32_t *pulMajor, uint32_t *pulMinor);
/* Wipes the password. */
void rpl_wipe_password(rpl_Session *session);

#endif
