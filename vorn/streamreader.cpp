/*
 * streamreader.cpp - vorn_reader's end of the protocol (streamproto.h):
 * connecting to the source, the version and command words, the request
 * block, the start block, the stream up to its end header and the closing
 * acknowledgement.  What happens to each block is streamcheck.cpp's.
 */
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <netdb.h>
#include <netinet/in.h>
#include <random>
#include <sys/socket.h>
#include <unistd.h>

#include "coding.h"
#include "streamcheck.h"
#include "streamproto.h"

namespace {

// A pointer to member names the session string, so one loop can check all rows against any
// session. nMax leaves a place for the NUL in the host and path fields; the id may fill its whole
// width.
struct RequestText {
    const char *pstrWhat;
    const std::string rpl_Session::*pField;
    size_t nMax;
};

/* The strings of the request with the most characters their fields hold. */
const RequestText katRequestTexts[] = {
    {"destination host name", &rpl_Session::dst_filer, WEX_REQUEST_FILER_WIDTH - 1},
    {"destination path", &rpl_Session::dst_path, WEX_REQUEST_PATH_WIDTH - 1},
    {"destination id", &rpl_Session::dst_nvramid, WEX_REQUEST_NVRAM_ID_SIZE},
    {"source path", &rpl_Session::hulm, WEX_REQUEST_SOURCE_WIDTH - 1},
};

/* One 4096-byte block from the source (read in bulk): "read failed" on an error, "socket broken." when it closes early. */
bool ReadBlock(rpl_Session *session)
{
    // The bulk read may also fetch bytes that follow this block. From the first call on,
    // everything from the source has to be read through vn_read_buffered.
    int iResult = vn_read_buffered(session, session->in_buf, VN_BLOCK_SIZE);
    if (iResult < 0) {
        fprintf(stderr, "vorn_reader: read failed: %s\n", strerror(errno));
        return false;
    }
    if (iResult == 0) {
        fprintf(stderr, "vorn_reader: socket broken.\n");
        return false;
    }
    return true;
}

// Offers a range in one word, the lowest accepted version in the upper half and the current one in
// the lower; with 4 for both that is 0x00040004, and only the answer 4 passes.
bool Versions(rpl_Session *session)
{
    uint32_t ulReply = 0;
    if (!vn_write_word(session->src_fd, (session->accept_version << 16) | session->current_version, "version") ||
        !vn_read_word(session->src_fd, &ulReply, "version")) {
        return false;
    }
    if (ulReply < session->accept_version || ulReply > session->current_version) {
        fprintf(stderr, "Version %d is lower than acceptable\n", static_cast<int32_t>(ulReply));
        return false;
    }
    return true;
}

bool Command(rpl_Session *session)
{
    uint32_t ulReply = 0;
    if (!vn_write_word(session->src_fd, static_cast<uint32_t>(session->cmd), "command") ||
        !vn_read_word(session->src_fd, &ulReply, "command")) {
        return false;
    }
    if (ulReply != static_cast<uint32_t>(session->cmd)) {
        // The mask removes the marker in the upper bits of a refusal: 0xBAD00001 leaves 1, which
        // selects the generic failure text.
        fprintf(stderr, "Bad command received 0x%x (%s)\n", ulReply, rpl_neg_strerror(ulReply & 0xFFFFF));
        return false;
    }
    return true;
}

} // namespace

BooleanT rpl_check_request_texts(const rpl_Session *session)
{
    // The check stops at the first string that is too long, so only that one is reported. Empty
    // strings pass.
    for (const RequestText &t : katRequestTexts) {
        if ((session->*t.pField).size() > t.nMax) {
            fprintf(stderr, "The %s may have at most %zu characters\n", t.pstrWhat, t.nMax);
            return FALSE;
        }
    }
    return TRUE;
}

BooleanT rpl_make_request(rpl_Session *session, unsigned char *pbBlock)
{
    // This has to come before the id is copied below, because the copy takes its length from the
    // string and relies on the limit checked here.
    if (!rpl_check_request_texts(session)) {
        return FALSE;
    }
    // Being static, the generator is seeded once per process, and further requests continue the
    // same sequence.
    static std::mt19937 tRandom(static_cast<uint32_t>(time(nullptr)));
    // Zero initialisation matters: the restart fields keep 0 when there is no restart, and an id
    // shorter than its field is followed by zeros.
    WexRequestS t{};
    // The pointers borrow the session's strings and nothing is allocated, so the strings must stay
    // unchanged until the request is encoded.
    t.pstrFiler = const_cast<char *>(session->dst_filer.c_str());
    t.pstrPath = const_cast<char *>(session->dst_path.c_str());
    memcpy(t.acNvramId, session->dst_nvramid.data(), session->dst_nvramid.size());
    t.pstrSource = const_cast<char *>(session->hulm.c_str());
    // The restart fields go out together or not at all, and a sync point of 0 means a transfer
    // from the beginning.
    if (session->restart_sync_point != 0) {
        t.lRestartSyncPoint = static_cast<int32_t>(session->restart_sync_point);
        t.lHulmId = static_cast<int32_t>(session->hulm_id);
        t.lHulmRootInum = static_cast<int32_t>(session->hulm_root_inum);
        t.lHulmRootGenNum = static_cast<int32_t>(session->hulm_root_gen_num);
        t.lHulmRootFsid = static_cast<int32_t>(session->hulm_root_fsid);
        t.lRestartSnapId = static_cast<int32_t>(session->restart_snap_id);
        t.lRestartSnapCopyCount = static_cast<int32_t>(session->restart_snap_cp_cnt);
        t.lRestartSnapSecond = static_cast<int32_t>(session->restart_snap_sec);
        t.lRestartSnapMicrosecond = static_cast<int32_t>(session->restart_snap_usec);
    }
    t.lMajorVersion = static_cast<int32_t>(session->wex_maj_version);
    t.lMinorVersion = static_cast<int32_t>(session->wex_min_version);
    t.lAcceptedMajorVersion = static_cast<int32_t>(session->wex_accepted_maj_version);
    t.lAcceptedMinorVersion = static_cast<int32_t>(session->wex_accepted_min_version);
    // The flags are independent and are added to the base: 0x20002 becomes 0x2000E with GRAK
    // support, and 0x2020E when worm is set too.
    uint32_t ulOptions = RPL_REQ_OPTIONS_BASE;
    ulOptions |= session->grak ? RPL_REQ_OPTIONS_GRAK : 0;
    ulOptions |= session->whole_volume ? RPL_REQ_OPTION_WHOLE_VOLUME : 0;
    ulOptions |= session->worm ? RPL_REQ_OPTION_WORM : 0;
    t.lOptions = static_cast<int32_t>(ulOptions);
    // The remainder keeps this number between 0 and 254; the three after it use the full 32 bits.
    t.lDestinationRootTid = static_cast<int32_t>(tRandom() % 255);
    t.lDestinationRootInum = static_cast<int32_t>(tRandom());
    t.lDestinationRootGenNum = static_cast<int32_t>(tRandom());
    t.lDestinationRootFsid = static_cast<int32_t>(tRandom());
    if (!WexRequestEncode(&t, pbBlock, WEX_REQUEST_BLOCK_SIZE)) {
        fprintf(stderr, "The request block could not be made\n");
        return FALSE;
    }
    return TRUE;
}

BooleanT connect_src(rpl_Session *session)
{
    addrinfo tHints{};
    tHints.ai_socktype = SOCK_STREAM;
    // Any mode other than the two named ones leaves the family open, so the list may hold both
    // IPv4 and IPv6 addresses.
    tHints.ai_family = session->connection_mode == RPL_CONNECTION_MODE_INET    ? AF_INET
                       : session->connection_mode == RPL_CONNECTION_MODE_INET6 ? AF_INET6
                                                                                : AF_UNSPEC;
    addrinfo *ptList = nullptr;
    if (getaddrinfo(session->host.c_str(), RPL_PORT_TEXT, &tHints, &ptList) != 0) {
        fprintf(stderr, "vorn_reader: Could not resolve %s\n", vn_escape(session->host).c_str());
        return FALSE;
    }
    // src_fd is both the result and the stop condition. It must be negative on entry; a session
    // that already has a descriptor would skip every address and return TRUE.
    for (addrinfo *pt = ptList; pt != nullptr && session->src_fd < 0; pt = pt->ai_next) {
        printf("Trying to connect to %s\n", address_to_string(pt->ai_addr, pt->ai_addrlen, true).c_str());
        fflush(stdout);
        int iFd = socket(pt->ai_family, pt->ai_socktype | SOCK_CLOEXEC, pt->ai_protocol);
        // A failure for one address, for example a family this host does not support, only moves
        // on to the next; the run fails when the list is used up.
        if (iFd < 0) {
            continue;
        }
        int iResult;
        do {
            iResult = connect(iFd, pt->ai_addr, pt->ai_addrlen);
        } while (iResult != 0 && errno == EINTR);
        if (iResult != 0) {
            close(iFd);
            continue;
        }
        int iOn = 1;
        // Keepalive lets the system notice a vanished source while the reader only waits for data.
        // The result is ignored because the connection works without it.
        setsockopt(iFd, SOL_SOCKET, SO_KEEPALIVE, &iOn, sizeof iOn);
        session->src_fd = iFd;
    }
    freeaddrinfo(ptList);
    if (session->src_fd < 0) {
        fprintf(stderr, "vorn_reader: Could not connect to host %s\n", vn_escape(session->host).c_str());
        return FALSE;
    }
    return TRUE;
}

// The order is the protocol's. The two words are read unbuffered and take exactly four bytes each,
// so nothing is lost when ReadBlock then switches to the session's buffer.
BooleanT negotiate_src(rpl_Session *session)
{
    if (!Versions(session) || !Command(session)) {
        return FALSE;
    }
    unsigned char abRequest[WEX_REQUEST_BLOCK_SIZE];
    if (!rpl_make_request(session, abRequest)) {
        return FALSE;
    }
    if (!vn_moved(vn_write_full(session->src_fd, abRequest, sizeof abRequest), "request write")) {
        return FALSE;
    }
    // ReadBlock fills in_buf, and rpl_take_start_block works on that same buffer, so the second
    // call depends on the success of the first.
    return ReadBlock(session) && rpl_take_start_block(session, session->restarting) ? TRUE : FALSE;
}

BooleanT get_rpl_stream(rpl_Session *session)
{
    // rpl_take_block moves the stage to 2 when it accepts the end header, which is what ends the
    // loop. Each pass overwrites in_buf, so a block must be fully handled before the next read.
    while (session->data_stage != 2) {
        if (!ReadBlock(session) || !rpl_take_block(session)) {
            return FALSE;
        }
    }
    return TRUE;
}

// Sending comes first, since the source answers this word. The caller must have finished and
// synced the dump before, as the word tells the source that the data is kept.
BooleanT rpl_end_transfer(rpl_Session *session)
{
    unsigned char abReply[4];
    if (!vn_write_word(session->src_fd, 1, "ack") ||
        !vn_moved(vn_read_buffered(session, abReply, sizeof abReply), "ack read")) {
        return FALSE;
    }
    const uint32_t ulReply = kt::GetLe32(abReply);
    if (ulReply != 1) {
        fprintf(stderr, "Bad ack received %d\n", static_cast<int32_t>(ulReply));
        return FALSE;
    }
    return TRUE;
}
