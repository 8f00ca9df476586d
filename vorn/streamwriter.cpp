/*
 * streamwriter.cpp - vorn_writer's end of the protocol (streamproto.h):
 * listening for a destination, answering its version, command and request
 * with the dump's recorded start block (or the refusal reply), sending the
 * recorded blocks back out, the inflate mode and the closing
 * acknowledgement.  The dump is read through dumpfile.h.
 */
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <netinet/in.h>
#include <sys/select.h>
#include <sys/socket.h>
#include <unistd.h>

#include "coding.h"
#include "apprestore.h"
#include "checkpoint.h"
#include "dumpfile.h"
#include "objbase.h"
#include "streamcheck.h"
#include "streamproto.h"

namespace {

/* How long each listening socket is watched in turn. */
constexpr int kSelectSeconds = 5;

struct Family {
    int iDomain;
    const char *pstrName;
    int rpl_Session::*pFd;
};

const Family katFamilies[] = {
    {AF_INET6, "inet6", &rpl_Session::listen_fd_inet6},
    {AF_INET, "inet", &rpl_Session::listen_fd_inet},
};

void CloseFd(int *piFd)
{
    if (*piFd >= 0) {
        close(*piFd);
        *piFd = -1;
    }
}

void CloseListeners(rpl_Session *session)
{
    CloseFd(&session->listen_fd_inet6);
    CloseFd(&session->listen_fd_inet);
}

/* A socket of the family bound to any address, port 10566, listening; -1 after the failing step's message. */
int Listener(const Family &f)
{
    int iFd = socket(f.iDomain, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (iFd < 0) {
        fprintf(stderr, "Error in socket (%s): %s\n", f.pstrName, strerror(errno));
        return -1;
    }
    int iOn = 1;
    setsockopt(iFd, SOL_SOCKET, SO_REUSEADDR, &iOn, sizeof iOn);
    sockaddr_storage tAddress{};
    socklen_t nLength;
    if (f.iDomain == AF_INET6) {
        auto *pt = reinterpret_cast<sockaddr_in6 *>(&tAddress);
        pt->sin6_family = AF_INET6;
        pt->sin6_addr = in6addr_any;
        pt->sin6_port = htons(RPL_PORT);
        nLength = sizeof(sockaddr_in6);
    } else {
        auto *pt = reinterpret_cast<sockaddr_in *>(&tAddress);
        pt->sin_family = AF_INET;
        pt->sin_addr.s_addr = htonl(INADDR_ANY);
        pt->sin_port = htons(RPL_PORT);
        nLength = sizeof(sockaddr_in);
    }
    if (bind(iFd, reinterpret_cast<sockaddr *>(&tAddress), nLength) != 0) {
        fprintf(stderr, "Error in bind (%s): %s\n", f.pstrName, strerror(errno));
        close(iFd);
        return -1;
    }
    if (listen(iFd, 1) != 0) {
        fprintf(stderr, "Error in listen (%s): %s\n", f.pstrName, strerror(errno));
        close(iFd);
        return -1;
    }
    return iFd;
}

/* Whether a connection waits on the socket (select for at most the given seconds). */
bool Ready(int iFd, int iSeconds)
{
    fd_set tSet;
    FD_ZERO(&tSet);
    FD_SET(iFd, &tSet);
    timeval tWait{iSeconds, 0};
    return select(iFd + 1, &tSet, nullptr, nullptr, &tWait) == 1;
}

bool SendBlock(int iFd, const unsigned char *pb, const char *pstrWhat)
{
    return vn_moved(vn_write_full(iFd, pb, VN_BLOCK_SIZE), pstrWhat);
}

/* A block of the stream after the start block: sent with its neighbours (vn_queue_block). */
bool QueueBlock(rpl_Session *session, const unsigned char *pb)
{
    return vn_queue_block(session, pb, "write to destination");
}

/* A checkpoint is taken only once every block before its place is on its way. */
bool Checkpoint(rpl_Session *session, bool bAfter, uint32_t ulSync)
{
    return vn_flush_blocks(session, "write to destination") &&
           create_vorn_writer_checkpoint_file(session, bAfter, ulSync);
}

/* The header fields of a block, through the stream's header reader. */
WexHeaderFieldsT Fields(const unsigned char *pb)
{
    WexHeaderFieldsT f;
    WexHeaderReadFields(pb, VN_BLOCK_SIZE, &f);
    return f;
}

bool IsHeader(const unsigned char *pb)
{
    return Fields(pb).ulMagic == WEX_HEADER_MAGIC_WORD;
}

void KeepHeader(rpl_Session *session)
{
    session->cur_hdr = static_cast<int32_t>(Fields(session->in_buf).ulType);
    session->cur_hdr_blk = session->blk_num > 0 ? session->blk_num - 1 : 0;
    memcpy(session->cur_hdr_block, session->in_buf, VN_BLOCK_SIZE);
}

bool Versions(rpl_Session *session)
{
    uint32_t ulWord = 0;
    if (!vn_read_word(session->client_fd, &ulWord, "version")) {
        return false;
    }
    if (ulWord == 0) {
        fprintf(stderr, "Negotiation Canceled by destination\n");
        return false;
    }
    const uint32_t ulMin = ulWord >> 16;
    const uint32_t ulMax = ulWord & 0xFFFF;
    const bool bFits = ulMin <= session->current_version && session->current_version <= ulMax;
    if (!vn_write_word(session->client_fd, bFits ? session->current_version : 0, "version")) {
        return false;
    }
    if (!bFits) {
        fprintf(stderr, "Destination supports versions %u to %u, not %u\n", ulMin, ulMax, session->current_version);
    }
    return bFits;
}

bool Command(rpl_Session *session)
{
    uint32_t ulWord = 0;
    if (!vn_read_word(session->client_fd, &ulWord, "command")) {
        return false;
    }
    if (ulWord != static_cast<uint32_t>(session->cmd)) {
        fprintf(stderr, "Unknown/Unsupported command received %d\n", static_cast<int32_t>(ulWord));
        return false;
    }
    return vn_write_word(session->client_fd, ulWord, "command");
}

/* The request block: the source path and the restart fields. */
bool Request(rpl_Session *session)
{
    unsigned char abBlock[WEX_REQUEST_BLOCK_SIZE];
    if (!vn_moved(vn_read_full(session->client_fd, abBlock, sizeof abBlock), "request read")) {
        return false;
    }
    WexRequestO oRequest = nullptr;
    if (!WexRequestDecode(&oRequest, abBlock, sizeof abBlock, static_cast<long>(session->current_version),
                          static_cast<long>(session->cmd), nullptr)) {
        fprintf(stderr, "error in allocating memory\n");
        return false;
    }
    session->hulm = oRequest->pstrSource != nullptr ? oRequest->pstrSource : "";
    session->restart_sync_point = static_cast<uint32_t>(oRequest->lRestartSyncPoint);
    session->restart_snap_id = static_cast<uint32_t>(oRequest->lRestartSnapId);
    session->restart_snap_cp_cnt = static_cast<uint32_t>(oRequest->lRestartSnapCopyCount);
    session->restart_snap_sec = static_cast<uint32_t>(oRequest->lRestartSnapSecond);
    session->restart_snap_usec = static_cast<uint32_t>(oRequest->lRestartSnapMicrosecond);
    ObjRelease(oRequest);
    return true;
}

/* In the application-restore child mode the request names the dump: P/<leaf> under each prefix. */
bool AppDump(rpl_Session *session)
{
    return !session->app_child || (vorn_app_dump_files_path(session) && open_input_dump(session));
}

/* A restart: refused with the version refusal but for command 21 with GRAK support. */
bool Restart(rpl_Session *session)
{
    const bool bRestart = session->restart_sync_point != 0 || session->restart_snap_id != 0 ||
                          session->restart_snap_cp_cnt != 0 || session->restart_snap_sec != 0 ||
                          session->restart_snap_usec != 0;
    if (!bRestart) {
        return true;
    }
    if (session->cmd != RPLCMD_KTHULM || !session->grak) {
        fprintf(stderr, "Cannot handle checkpoint restarts yet.\n");
        unsigned char abReply[VN_NEG_REPLY_SIZE] = {};
        kt::PutLe32(abReply + VN_NEG_AT_ERRCODE, RPL_NEG_FAIL_VERSION);
        vn_moved(vn_write_full(session->client_fd, abReply, sizeof abReply), "reply write");
        return false;
    }
    return ReadVornWriterCheckpointFile(session) != FALSE;
}

/* A path from the destination or the dump, fit for one line: control bytes escaped, at most 1024 bytes shown. */
std::string Printable(const std::string &str)
{
    std::string strOut;
    for (size_t n = 0; n < str.size() && n < WEX_REPLY_SOURCE_WIDTH - 1; ++n) {
        const auto uc = static_cast<unsigned char>(str[n]);
        if (uc < 0x20 || uc == 0x7F || uc == '\\') {
            char ac[8];
            snprintf(ac, sizeof ac, "\\x%02x", uc);
            strOut += ac;
        } else {
            strOut += static_cast<char>(uc);
        }
    }
    return strOut;
}

/* The transfer server's refusal of a source it does not have: a start block with error 9 ("no path"). */
void RefuseSource(rpl_Session *session)
{
    unsigned char abRefusal[VN_BLOCK_SIZE] = {};
    kt::PutLe32(abRefusal + WEX_HEADER_AT_MAGIC, WEX_HEADER_MAGIC_WORD);
    kt::PutLe32(abRefusal + WEX_HEADER_AT_TYPE, eWexHeaderStart);
    kt::PutLe32(abRefusal + WEX_HEADER_AT_DATA_AREA + VN_NEG_AT_ERRCODE, RPL_NEG_FAIL_NO_HULM);
    SendBlock(session->client_fd, abRefusal, "reply write");
}

std::string Peer(const rpl_Session *session)
{
    return session->client_address.empty() ? "the destination" : session->client_address;
}

/*
 * The recording is served only to a destination that asks for the source
 * path it was recorded from: the path of the recorded start reply.  Any
 * other request gets the transfer server's refusal of a source it does not
 * have (an error reply with "no path") and the run ends.
 */
bool SourceMatches(rpl_Session *session)
{
    vn_neg_data_reply tRecorded;
    const bool bKnown = vn_get_neg_reply(session->in_buf, VN_BLOCK_SIZE, &tRecorded) && !tRecorded.ndr_src_path.empty();
    if (bKnown && tRecorded.ndr_src_path == session->hulm) {
        return true;
    }
    const std::string strPeer = Peer(session);
    if (bKnown) {
        fprintf(stderr, "Refused %s: it asked for source path '%s', the recording is of '%s'\n", strPeer.c_str(),
                Printable(session->hulm).c_str(), Printable(tRecorded.ndr_src_path).c_str());
    } else {
        fprintf(stderr, "Refused %s: the recording names no source path to serve\n", strPeer.c_str());
    }
    RefuseSource(session);
    return false;
}

/*
 * A restore names the filer path its requester chose, which the recording
 * does not hold: the writer serves the one path it was given (-q, by
 * default the reader's default destination path), as a filer serves only
 * the replica it keeps there.  Any other request gets the same refusal.
 */
bool RestorePathMatches(rpl_Session *session)
{
    if (session->hulm == session->dst_path) {
        return true;
    }
    fprintf(stderr, "Refused %s: it asked to restore from '%s', this writer serves '%s' (-q)\n", Peer(session).c_str(),
            Printable(session->hulm).c_str(), Printable(session->dst_path).c_str());
    RefuseSource(session);
    return false;
}

/* The dump's first block, which must be a header, sent with the blocks done as its reply. */
bool StartReply(rpl_Session *session)
{
    int iError = 0;
    if (!read_dump_block(session, &iError)) {
        if (iError == 0) {
            fprintf(stderr, "The dump holds no start block\n");
        }
        return false;
    }
    if (!IsHeader(session->in_buf)) {
        fprintf(stderr, "The dump's first block is not a stream header\n");
        return false;
    }
    /*
     * A reader asks for the source path it records; a restore (-p
     * ketterow_restore) for the filer path the writer serves.  The child
     * mode's request comes from its parent on the standard input and names
     * the dump by its leaf.
     */
    if (!session->app_child && session->cmd == RPLCMD_KTHULM && !SourceMatches(session)) {
        return false;
    }
    if (!session->app_child && session->cmd == RPLCMD_KTRESTORE && !RestorePathMatches(session)) {
        return false;
    }
    const checkpoint &c = session->resume;
    kt::PutLe64(session->in_buf + VN_START_AT_BLKS_DONE, session->restarting ? c.blk_num : session->blk_num);
    KeepHeader(session);
    ++session->blk_num;
    if (!SendBlock(session->client_fd, session->in_buf, "reply write")) {
        return false;
    }
    if (!session->restarting) {
        return true;
    }
    /* The replay goes on at the checkpoint's place: a header boundary, in the file phase. */
    if (!vn_resume_input(session, static_cast<int>(c.batch_index), static_cast<int>(c.file_num), c.offset)) {
        return false;
    }
    session->blk_num = c.blk_num;
    session->data_blks_til_header = 0;
    session->data_stage = 1;
    session->restart_checkpoint = c.restart_sync_point;
    return true;
}

/* A sync number that differs from the last one: its checkpoint (command 21 with GRAK support). */
bool NewSyncNumber(rpl_Session *session, uint32_t *pulSync)
{
    *pulSync = Fields(session->in_buf).ulRestart;
    return session->cmd == RPLCMD_KTHULM && session->grak && *pulSync != session->restart_checkpoint;
}

/*
 * With -i: a header passes the reader's checks; from stage 1 on its data
 * blocks are sent as zeros, and the block count counts them, so that it
 * stays the count of blocks sent.  A new sync number (command 21 with GRAK
 * support, as the checks tell) writes its checkpoint at the header's place
 * in the dump, as a replay does: a restart resumes the dump there.
 */
bool Inflate(rpl_Session *session)
{
    if (session->data_blks_til_header > 0) {
        --session->data_blks_til_header;
        return QueueBlock(session, session->in_buf);
    }
    bool bTrigger = false;
    if (!IsHeader(session->in_buf) || !vn_check_header(session, session->in_buf, &bTrigger)) {
        fprintf(stderr, "Failed to properly inflate stream\n");
        return false;
    }
    KeepHeader(session);
    const uint32_t ulSync = Fields(session->in_buf).ulRestart;
    const bool bAfter = session->cur_hdr == VN_HDR_MID_STREAM;
    if (bTrigger && !bAfter && !Checkpoint(session, false, ulSync)) {
        return false;
    }
    if (!QueueBlock(session, session->in_buf)) {
        return false;
    }
    const uint32_t ulBlocks = Fields(session->in_buf).ulDataBlocks;
    if (session->data_stage == 0) {
        session->data_blks_til_header = ulBlocks;
    } else {
        static const unsigned char kabZero[VN_BLOCK_SIZE] = {};
        for (uint32_t i = 0; i < ulBlocks; ++i) {
            if (!QueueBlock(session, kabZero)) {
                return false;
            }
        }
        session->blk_num += ulBlocks;
    }
    return !(bTrigger && bAfter) || Checkpoint(session, true, ulSync);
}

/*
 * Without -i: the block is sent as it is.  Where the last header's blocks
 * end a header must stand, checked before it goes out; a new sync number's
 * checkpoint is written at its place (before the header, after the middle
 * header).
 */
bool Replay(rpl_Session *session)
{
    if (session->data_blks_til_header > 0) {
        --session->data_blks_til_header;
        return QueueBlock(session, session->in_buf);
    }
    if (!IsHeader(session->in_buf)) {
        fprintf(stderr, "Fatal Error. Header not found where expected. (Input data corrupt?)\n");
        return false;
    }
    session->data_blks_til_header = Fields(session->in_buf).ulDataBlocks;
    KeepHeader(session);
    uint32_t ulSync = 0;
    const bool bCheckpoint = NewSyncNumber(session, &ulSync);
    const bool bAfter = session->cur_hdr == VN_HDR_MID_STREAM;
    if (bCheckpoint) {
        session->restart_checkpoint = ulSync;
    }
    if (bCheckpoint && !bAfter && !Checkpoint(session, false, ulSync)) {
        return false;
    }
    if (!QueueBlock(session, session->in_buf)) {
        return false;
    }
    return !(bCheckpoint && bAfter) || Checkpoint(session, true, ulSync);
}

} // namespace

BooleanT listen_for_connect(rpl_Session *session)
{
    CloseListeners(session);
    for (const Family &f : katFamilies) {
        session->*f.pFd = Listener(f);
        if (session->*f.pFd >= 0) {
            break;
        }
    }
    if (session->listen_fd_inet6 < 0 && session->listen_fd_inet < 0) {
        return FALSE;
    }
    printf(session->listen_fd_inet6 >= 0 ? "Waiting for connection (inet6, inet)\n" : "Waiting for connection (inet)\n");
    fflush(stdout);
    if (session->cmd == RPLCMD_KTHULM) {
        fprintf(stderr, "Use ketterow start command on secondary to create a relationship\n");
    }
    for (;;) {
        for (const Family &f : katFamilies) {
            const int iListen = session->*f.pFd;
            if (iListen < 0 || !Ready(iListen, kSelectSeconds)) {
                continue;
            }
            sockaddr_storage tPeer{};
            socklen_t nPeer = sizeof tPeer;
            int iFd = accept4(iListen, reinterpret_cast<sockaddr *>(&tPeer), &nPeer, SOCK_CLOEXEC);
            if (iFd < 0 && errno == EINTR) {
                continue;
            }
            CloseListeners(session);
            if (iFd < 0) {
                fprintf(stderr, "Error in accept (%s): %s\n", f.pstrName, strerror(errno));
                return FALSE;
            }
            session->client_address = address_to_string(reinterpret_cast<sockaddr *>(&tPeer), nPeer, true);
            printf("Connection accepted from %s\n", session->client_address.c_str());
            fflush(stdout);
            session->client_fd = iFd;
            return TRUE;
        }
    }
}

BooleanT negotiate_dst(rpl_Session *session)
{
    return Versions(session) && Command(session) && Request(session) && AppDump(session) && Restart(session) &&
                   StartReply(session)
               ? TRUE
               : FALSE;
}

BooleanT send_rpl_stream(rpl_Session *session)
{
    for (;;) {
        int iError = 0;
        if (!read_dump_block(session, &iError)) {
            const bool bSent = vn_flush_blocks(session, "write to destination");
            return iError == 0 && bSent ? TRUE : FALSE;
        }
        ++session->blk_num;
        if (!(session->inflate ? Inflate(session) : Replay(session))) {
            /* The blocks before the failing one still go out, as each would have alone. */
            vn_flush_blocks(session, "write to destination");
            return FALSE;
        }
    }
}

BooleanT rpl_get_ack(rpl_Session *session)
{
    uint32_t ulWord = 0;
    if (!vn_read_word(session->client_fd, &ulWord, "ack")) {
        return FALSE;
    }
    if (ulWord != 1) {
        fprintf(stderr, "Bad ack received %d\n", static_cast<int32_t>(ulWord));
        return FALSE;
    }
    return vn_write_word(session->client_fd, ulWord, "ack") ? TRUE : FALSE;
}

void close_input_dump_and_src(rpl_Session *session)
{
    CloseListeners(session);
    CloseFd(&session->client_fd);
    if (session->in.fd >= 0) {
        close_input_file(session);
    }
}
