/*
 * streamproto.cpp - what both ends of the stream tools share: the
 * negotiation reply read from a start block, the enumeration texts, the
 * escaping of text from the other end, addresses as text, and whole-size
 * reads and writes of words and blocks.
 */
#include "streamproto.h"

#include <algorithm>
#include <arpa/inet.h>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <netinet/in.h>
#include <unistd.h>

#include "coding.h"

namespace {

// The index is the result number itself, so the order is fixed and a new text goes at the end; 1
// and 2 share one wording on purpose of that numbering. rpl_neg_strerror takes its upper limit
// from the size of this array.
const char *const kapstrNegResults[] = {
    "operation was successful",
    "the source could not execute the update",
    "the source could not execute the update",
    "source volume is offline, is restricted, or does not exist",
    "source is not a valid volume name or hulm path ",
    "update aborted because of network error",
    "incompatible drovecast versions on systems",
    "request denied by source filer; check access permissions on source",
    "restart checkpoint not found on the source",
    "source hulm does not exist",
    "the hulm is not the source for the drovecast destination",
    "a drovecasted hulm cannot be a drovecast source",
    "transfer attempted from busy source",
    "source contains no new data; suspending transfer to destination",
    "base snapshot for transfer no longer exists on the source",
    "destination requested snapshot that does not exist on the source",
    "source hulm does not exist in incremental snapshot",
    "too many active transfers at once on the source",
    "service not enabled on the source",
    "destination requested snapshot that is not the restartable snapshot",
};

// One pair of a number and its text. The tables below are searched from the front by NameOf, so
// their numbers may have gaps and need no order.
struct NameRow {
    uint32_t ulValue;
    const char *pstrName;
};

const NameRow katSystemTypes[] = {
    {0, "NDR_SYSTEM_TYPE_DROMLEY"}, {1, "NDR_SYSTEM_TYPE_SOLARIS"}, {2, "NDR_SYSTEM_TYPE_HPUX"},
    {3, "NDR_SYSTEM_TYPE_AIX"},     {4, "NDR_SYSTEM_TYPE_LINUX"},   {5, "NDR_SYSTEM_TYPE_WIN2K"},
    {6, "NDR_SYSTEM_TYPE_WINNT"},   {7, "NDR_SYSTEM_TYPE_WINXP"},
};

const NameRow katHeaderTypes[] = {
    {1, "VN_HDR_START_STREAM"},         {2, "VN_HDR_MID_STREAM"},   {3, "VN_HDR_END_OF_STREAM"},
    {4, "VN_HDR_DELETED_FILE"},         {5, "VN_HDR_STRMDIR_RELATIONSHIP"}, {6, "VN_HDR_DISCARD_DATA"},
    {1024, "VN_HDR_FILE"},              {1025, "VN_HDR_EXT_ATTR"},
};

const NameRow katFileTypes[] = {
    {1, "FILE_TYPE_REGULAR"},  {2, "FILE_TYPE_DIRECTORY"},    {3, "FILE_TYPE_BLOCK_DEV"},
    {4, "FILE_TYPE_CHAR_DEV"}, {5, "FILE_TYPE_SYMLINK"},      {6, "FILE_TYPE_SOCKET"},
    {7, "FILE_TYPE_FIFO"},     {8, "FILE_TYPE_RSVD1"},        {9, "FILE_TYPE_RSVD2"},
    {10, "FILE_TYPE_RSVD3"},   {11, "FILE_TYPE_NTACL"},       {12, "FILE_TYPE_NTSTREAM_DIR"},
    {13, "FILE_TYPE_NTSTREAM"}, {14, "FILE_TYPE_RSVD4"},      {15, "FILE_TYPE_VDISK"},
};

// There is no row for 13, so that value comes out as "EATYPE_BOGUS(13)" although it lies between
// known numbers.
const NameRow katExtAttrTypes[] = {
    {1, "EXT_ATTR_TYPE_NT_ACL"},           {2, "EXT_ATTR_TYPE_SOLARIS_ACL"},
    {3, "EXT_ATTR_TYPE_HPUX_ACL"},         {4, "EXT_ATTR_TYPE_AIX_ACL"},
    {5, "EXT_ATTR_TYPE_NT_EA_DATA"},       {6, "EXT_ATTR_TYPE_NT_ALTERNATE_DATA"},
    {7, "EXT_ATTR_TYPE_NT_LINK"},          {8, "EXT_ATTR_TYPE_NT_PROPERTY_DATA"},
    {9, "EXT_ATTR_TYPE_NT_OBJECT_ID"},     {10, "EXT_ATTR_TYPE_NT_REPARSE_DATA"},
    {11, "EXT_ATTR_TYPE_NT_SPARSE_BLOCK"}, {12, "EXT_ATTR_TYPE_NT_ENCRYPTED_DATA"},
    {14, "EXT_ATTR_TYPE_IRIX_ACL"},        {15, "EXT_ATTR_TYPE_HPUX_VXFS_ACL"},
    {16, "EXT_ATTR_TYPE_SNAP_APPL_ACL"},   {17, "EXT_ATTR_TYPE_COMPRESS_NT_ALTERNATE_DATA"},
};

// The array is taken by reference, so its length N is deduced and no table needs an end mark. A
// value without a row is printed as a signed number: 0xFFFFFFFF with "VN_HDR_BOGUS" gives
// "VN_HDR_BOGUS(-1)".
template <size_t N> std::string NameOf(const NameRow (&atRows)[N], uint32_t ulValue, const char *pstrBogus)
{
    for (const NameRow &t : atRows) {
        if (t.ulValue == ulValue) {
            return t.pstrName;
        }
    }
    return std::string(pstrBogus) + "(" + std::to_string(static_cast<int32_t>(ulValue)) + ")";
}

/* A text field of the reply: up to its NUL, which must lie inside the field. */
bool ReplyText(const unsigned char *pbBlock, size_t nAt, size_t nWidth, std::string *pstr)
{
    // The reader is given the whole block size, so the caller must hold VN_BLOCK_SIZE bytes here.
    // Offsets in the reply count from the data area: the source path at 333 starts at byte 1024 +
    // 333 = 1357 of the block.
    kt::KtReader tBlock(pbBlock, VN_BLOCK_SIZE);
    return tBlock.Seek(WEX_HEADER_AT_DATA_AREA + nAt) && tBlock.FixedString(pstr, nWidth);
}

/* Runs a read or write step until nSize bytes moved: 1, 0 when the peer closed first, -1 on an error. */
template <typename F> int Move(size_t nSize, F fnStep)
{
    // The step gets the count of bytes already moved and continues from there: a block of 4096
    // bytes that arrives as 1448 and then 2648 calls it with 0 and with 1448. A size of 0 returns
    // 1 without any call.
    size_t nDone = 0;
    while (nDone < nSize) {
        ssize_t n = fnStep(nDone);
        // A signal that arrived before any byte moved is no failure; the same step is run again
        // from the same offset.
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n < 0) {
            return -1;
        }
        // This also ends a move that is partly done. The bytes moved so far are not given back, so
        // the caller cannot resume and has to treat the exchange as failed.
        if (n == 0) {
            return 0;
        }
        nDone += static_cast<size_t>(n);
    }
    return 1;
}

} // namespace

// The header is checked before the reply is touched, so a block that is no start header leaves
// *ptReply as it was. When only a text field fails, the numbers have already been overwritten;
// callers may use the reply only after TRUE.
bool vn_get_neg_reply(const unsigned char *pbBlock, size_t nSize, vn_neg_data_reply *ptReply)
{
    WexHeaderFieldsT f;
    if (!WexHeaderReadFields(pbBlock, nSize, &f) || f.ulMagic != WEX_HEADER_MAGIC_WORD ||
        f.ulType != eWexHeaderStart) {
        return false;
    }
    const unsigned char *pbReply = pbBlock + WEX_HEADER_AT_DATA_AREA;
    vn_neg_data_reply &r = *ptReply;
    // Each row ties an offset in the reply to the member that receives it, so one loop decodes all
    // the 32-bit words. A new word needs only a row here.
    struct WordRow {
        size_t nAt;
        uint32_t *pulField;
    } const atWords[] = {
        {VN_NEG_AT_ERRCODE, &r.ndr_errcode},
        {VN_NEG_AT_FLAGS, &r.ndr_flags},
        {WEX_REPLY_AT_HULM_ID, &r.ndr_hulm_id},
        {WEX_REPLY_AT_ROOT_INODE, &r.ndr_hulm_root_inum},
        {WEX_REPLY_AT_ROOT_GENERATION, &r.ndr_hulm_root_gen_num},
        {VN_NEG_AT_HULM_ROOT_FSID, &r.ndr_hulm_root_fsid},
        {VN_NEG_AT_NEW_SNAP_CP_COUNT, &r.ndr_new_snap_cp_count},
        {WEX_REPLY_AT_SNAP_ID, &r.ndr_new_snap_id},
        {WEX_REPLY_AT_SNAP_SECOND, &r.ndr_new_snap_sec},
        {WEX_REPLY_AT_SNAP_MICROSECOND, &r.ndr_new_snap_usec},
        {WEX_REPLY_AT_BASE_COPY_COUNT, &r.ndr_base_snap_cp_count},
        {WEX_REPLY_AT_BASE_SNAP_ID, &r.ndr_base_snap_id},
        {WEX_REPLY_AT_BASE_SECOND, &r.ndr_base_snap_sec},
        {WEX_REPLY_AT_BASE_MICROSECOND, &r.ndr_base_snap_usec},
        {WEX_REPLY_AT_MAJOR, &r.ndr_lr_maj_version},
        {WEX_REPLY_AT_MINOR, &r.ndr_lr_min_version},
        {VN_NEG_AT_SYSTEM_TYPE, &r.ndr_system_type},
    };
    for (const WordRow &t : atWords) {
        *t.pulField = kt::GetLe32(pbReply + t.nAt);
    }
    // The blocks done take 64 bits and therefore stay outside the table of 32-bit words.
    r.ndr_blks_done = kt::GetLe64(pbReply + VN_NEG_AT_BLKS_DONE);
    return ReplyText(pbBlock, WEX_REPLY_AT_HOST, WEX_REPLY_HOST_WIDTH, &r.ndr_src_machine) &&
           ReplyText(pbBlock, WEX_REPLY_AT_SOURCE, WEX_REPLY_SOURCE_WIDTH, &r.ndr_src_path);
}

const char *rpl_neg_strerror(uint32_t ulResult)
{
    constexpr uint32_t ulCount = sizeof kapstrNegResults / sizeof kapstrNegResults[0];
    // The comparison is unsigned, so large values cannot index outside the table: 19 gives its own
    // text, while 20 and 0xFFFFFFFF both give the text of RPL_NEG_FAIL_GENERIC.
    return kapstrNegResults[ulResult < ulCount ? ulResult : static_cast<uint32_t>(RPL_NEG_FAIL_GENERIC)];
}

std::string vn_system_type_text(uint32_t ulType)
{
    return NameOf(katSystemTypes, ulType, "NDR_SYSTEM_TYPE_BOGUS");
}

std::string vn_hdr_type_text(uint32_t ulType)
{
    return NameOf(katHeaderTypes, ulType, "VN_HDR_BOGUS");
}

std::string vn_file_type_text(uint32_t ulType)
{
    return NameOf(katFileTypes, ulType, "FILETYPE_BOGUS");
}

std::string vn_ext_attr_type_text(uint32_t ulType)
{
    return NameOf(katExtAttrTypes, ulType, "EATYPE_BOGUS");
}

std::string vn_escape(const void *pData, size_t nSize)
{
    static const char acHex[] = "0123456789abcdef";
    // Bytes are read as unsigned: as signed characters, those from 0x80 up would be negative, pass
    // the test below 0x20 and give a negative index into acHex.
    const auto *pb = static_cast<const unsigned char *>(pData);
    std::string strOut;
    strOut.reserve(nSize);
    for (size_t i = 0; i < nSize; ++i) {
        const unsigned char c = pb[i];
        // A control byte becomes four characters, for example 0x1B becomes \x1b. A backslash in
        // the input is kept as it is, so the result is for display and cannot be turned back into
        // the original bytes.
        if (c < 0x20 || c == 0x7F) {
            strOut += "\\x";
            strOut += acHex[c >> 4];
            strOut += acHex[c & 0xF];
        } else {
            strOut += static_cast<char>(c);
        }
    }
    return strOut;
}

std::string address_to_string(const struct sockaddr *ptAddress, socklen_t nLength, bool bMapped)
{
    // The IPv6 size is the larger one and serves both families.
    char acText[INET6_ADDRSTRLEN] = {};
    // The length is compared before the cast, so a truncated address falls through to "invalid
    // address" instead of being read past its end.
    if (ptAddress != nullptr && ptAddress->sa_family == AF_INET && nLength >= sizeof(sockaddr_in)) {
        const auto *pt = reinterpret_cast<const sockaddr_in *>(ptAddress);
        if (inet_ntop(AF_INET, &pt->sin_addr, acText, sizeof acText) != nullptr) {
            return acText;
        }
    } else if (ptAddress != nullptr && ptAddress->sa_family == AF_INET6 && nLength >= sizeof(sockaddr_in6)) {
        const auto *pt = reinterpret_cast<const sockaddr_in6 *>(ptAddress);
        if (bMapped && IN6_IS_ADDR_V4MAPPED(&pt->sin6_addr)) {
            // In an IPv4-mapped address the last four of the sixteen bytes are the IPv4 address,
            // hence index 12. Without bMapped such an address is shown in brackets like any other
            // IPv6 one.
            if (inet_ntop(AF_INET, &pt->sin6_addr.s6_addr[12], acText, sizeof acText) != nullptr) {
                return acText;
            }
        } else if (inet_ntop(AF_INET6, &pt->sin6_addr, acText, sizeof acText) != nullptr) {
            return std::string("[") + acText + "]";
        }
    }
    return "invalid address";
}

// Reads straight from the descriptor and takes no byte beyond nSize. Once vn_read_buffered has
// been used on a connection, later bytes may already sit in the session's buffer, and this
// function would miss them.
int vn_read_full(int iFd, void *pData, size_t nSize)
{
    auto *pb = static_cast<unsigned char *>(pData);
    return Move(nSize, [&](size_t nDone) { return read(iFd, pb + nDone, nSize - nDone); });
}

int vn_write_full(int iFd, const void *pData, size_t nSize)
{
    const auto *pb = static_cast<const unsigned char *>(pData);
    // MSG_NOSIGNAL makes a send to a closed connection return an error that vn_moved can report;
    // without it SIGPIPE would end the process by default. Since send is used, iFd must be a
    // socket.
    return Move(nSize, [&](size_t nDone) { return send(iFd, pb + nDone, nSize - nDone, MSG_NOSIGNAL); });
}

bool vn_moved(int iResult, const char *pstrWhat)
{
    // The error text comes from errno, so no other call that may change errno should come between
    // the failed move and this one.
    if (iResult < 0) {
        fprintf(stderr, "Bad %s: %s\n", pstrWhat, strerror(errno));
    } else if (iResult == 0) {
        fprintf(stderr, "Short %s\n", pstrWhat);
    }
    return iResult > 0;
}

bool vn_read_word(int iFd, uint32_t *pulWord, const char *pstrWhat)
{
    unsigned char ab[4];
    // The direction is added to the name, so "version" is reported as "Short version read". On
    // failure *pulWord keeps its old value.
    if (!vn_moved(vn_read_full(iFd, ab, sizeof ab), (std::string(pstrWhat) + " read").c_str())) {
        return false;
    }
    *pulWord = kt::GetLe32(ab);
    return true;
}

bool vn_write_word(int iFd, uint32_t ulWord, const char *pstrWhat)
{
    unsigned char ab[4];
    kt::PutLe32(ab, ulWord);
    return vn_moved(vn_write_full(iFd, ab, sizeof ab), (std::string(pstrWhat) + " write").c_str());
}

// The unread bytes are those from net_at up to net_end. If one read brings 6000 bytes, the first
// block takes 4096, and the next takes the remaining 1904 and then 2192 after a refill.
int vn_read_buffered(rpl_Session *session, void *pData, size_t nSize)
{
    auto *pb = static_cast<unsigned char *>(pData);
    std::vector<unsigned char> &buf = session->net_buf;
    // The buffer is sized on first use and kept for the following calls.
    if (buf.size() < VN_NET_BUFFER_SIZE) {
        buf.resize(VN_NET_BUFFER_SIZE);
    }
    while (nSize > 0) {
        // A refill happens only when nothing is left, so it can start at the front of the buffer
        // without overwriting unread bytes.
        if (session->net_at == session->net_end) {
            session->net_at = session->net_end = 0;
            ssize_t n;
            do {
                n = read(session->src_fd, buf.data(), buf.size());
            } while (n < 0 && errno == EINTR);
            // Bytes copied before this point are already consumed, so a block cut short by the end
            // of the stream is lost to the caller.
            if (n <= 0) {
                return n < 0 ? -1 : 0;
            }
            session->net_end = static_cast<size_t>(n);
        }
        const size_t nTake = std::min(nSize, session->net_end - session->net_at);
        memcpy(pb, buf.data() + session->net_at, nTake);
        session->net_at += nTake;
        pb += nTake;
        nSize -= nTake;
    }
    return 1;
}

// Uses the same net_buf and net_end as vn_read_buffered, but for bytes waiting to be sent, so one
// session can serve only one of the two directions. After the last block the caller must call
// vn_flush_blocks, or a partly filled buffer stays unsent.
bool vn_queue_block(rpl_Session *session, const unsigned char *pbBlock, const char *pstrWhat)
{
    std::vector<unsigned char> &buf = session->net_buf;
    if (buf.size() < VN_NET_BUFFER_SIZE) {
        buf.resize(VN_NET_BUFFER_SIZE);
    }
    memcpy(buf.data() + session->net_end, pbBlock, VN_BLOCK_SIZE);
    session->net_end += VN_BLOCK_SIZE;
    // The buffer is sent as soon as another block would not fit, which keeps room for the copy at
    // the next call. With 256 blocks of space, the 256th block triggers the send.
    return session->net_end + VN_BLOCK_SIZE <= buf.size() || vn_flush_blocks(session, pstrWhat);
}

bool vn_flush_blocks(rpl_Session *session, const char *pstrWhat)
{
    const size_t nSize = session->net_end;
    // The count is cleared before the send, so after a failure the queued bytes are dropped and
    // not sent twice. An empty buffer counts as success and sends nothing.
    session->net_end = 0;
    return nSize == 0 || vn_moved(vn_write_full(session->client_fd, session->net_buf.data(), nSize), pstrWhat);
}
