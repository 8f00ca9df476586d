/*
 * vorn_testsource.cpp - the source side of a transfer for the stream
 * tools' tests and benchmark: listens on port 10566, plays the transfer
 * server's negotiation (version rule, command echo or the refusal word
 * 0xBAD00001, the request block), sends a stream, and answers the
 * destination's acknowledgement as the transfer server does (1 for 1).
 * Never installed.  Hostile variants come from the options.
 *
 *   vorn_testsource [options]
 *     --stream FILE        the blocks to send, the start block first
 *     --synthetic MIB      instead: a stream of MIB MiB of file blocks behind
 *                          a start and a middle header (fixed seed, each block
 *                          half random, half text), then the end header
 *     --raw                send the stream's bytes alone, without negotiation
 *     --inet               listen on IPv4 only (default IPv6, IPv4 beside it)
 *     --version-reply W    answer the version word with W
 *     --command-reply W    answer the command with W
 *     --close-after N      close after N bytes of the stream
 *     --ack-reply W        answer an acknowledgement of 1 with W
 *     --request-out FILE   write the request block there
 *     --pause-at S         stop at the place of sync number S (just after
 *                          the first header carrying it, or after the
 *                          middle header carrying it) and wait until the
 *                          destination closes
 *     --refuse-restart E   answer a restart request with error E
 *
 * A request naming a restart sync number S is answered as the transfer
 * server answers it: a start header, no middle header, then the stream
 * again from the place of S - just before the first header carrying S, or
 * just after the middle header when it carries S - or error 8 when the
 * stream has no such place.
 *     --report FILE        write what happened there, a line per event:
 *                          "peer <address>", "version <word>", "command
 *                          <word>", "sent <bytes>", "ack <word>" or "ack none"
 *
 * "ready" on the standard output says that it listens.
 */
#include <algorithm>
#include <arpa/inet.h>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <netinet/in.h>
#include <string>
#include <sys/socket.h>
#include <unistd.h>
#include <vector>

#include "coding.h"
#include "streamproto.h"

namespace {

struct Options {
    std::string strStream;
    size_t nSyntheticMiB = 0;
    bool bRaw = false;
    bool bInet = false;
    long long llVersionReply = -1;
    long long llCommandReply = -1;
    long long llCloseAfter = -1;
    uint32_t ulAckReply = 1;
    long long llPauseAt = -1;
    long long llRefuseRestart = -1;
    std::string strRequestOut;
    std::string strReport;
};

std::string gstrReport;

void Note(const std::string &strLine)
{
    gstrReport += strLine + "\n";
}

void WriteReport(const Options &o)
{
    if (o.strReport.empty()) {
        return;
    }
    FILE *p = fopen(o.strReport.c_str(), "w");
    if (p != nullptr) {
        fputs(gstrReport.c_str(), p);
        fclose(p);
    }
}

[[noreturn]] void Finish(const Options &o, int iStatus)
{
    WriteReport(o);
    exit(iStatus);
}

/* ---- the streams ---- */

/* Produces the stream piece by piece; Next() gives the next bytes, empty at the end. */
class Stream {
public:
    virtual ~Stream() = default;
    virtual const std::vector<uint8_t> *Next() = 0;
};

class FileStream : public Stream {
public:
    explicit FileStream(std::vector<uint8_t> v) : m_v(std::move(v)) {}
    const std::vector<uint8_t> *Next() override
    {
        if (m_bDone) {
            return nullptr;
        }
        m_bDone = true;
        return &m_v;
    }

private:
    std::vector<uint8_t> m_v;
    bool m_bDone = false;
};

/* Start header, middle header, files of 512 blocks (the last one shorter), end header. */
class SyntheticStream : public Stream {
public:
    explicit SyntheticStream(size_t nMiB) : m_nBlocksLeft(nMiB * 256)
    {
        m_vPattern.resize(64u << 20);
        uint64_t x = 0x2545F4914F6CDD1DULL;
        static const char acText[] = "recorded stream blocks of a baseline transfer, ";
        for (size_t i = 0; i < m_vPattern.size(); ++i) {
            if ((i % WEX_STREAM_BLOCK) < WEX_STREAM_BLOCK / 2) {
                x ^= x << 13;
                x ^= x >> 7;
                x ^= x << 17;
                m_vPattern[i] = static_cast<uint8_t>(x);
            } else {
                m_vPattern[i] = static_cast<uint8_t>(acText[i % (sizeof acText - 1)]);
            }
        }
    }

    const std::vector<uint8_t> *Next() override
    {
        m_vPiece.clear();
        if (m_iPhase == 0) {
            Header(eWexHeaderStart, 0, 0);
            WexStartReplyT tReply{};
            tReply.ulFlags = WEX_REPLY_FLAG_ALWAYS;
            tReply.strHost = "benchsource";
            tReply.strSource = "/bench";
            WexStartReplyEncode(&tReply, m_vPiece.data() + WEX_HEADER_AT_DATA_AREA, WEX_HEADER_DATA_AREA_SIZE);
            Header(eWexHeaderMiddle, 101, 0);
            m_iPhase = 1;
        } else if (m_iPhase == 1 && m_nBlocksLeft > 0) {
            uint32_t ulBlocks = static_cast<uint32_t>(std::min<size_t>(m_nBlocksLeft, WEX_STREAM_MAX_DATA_BLOCKS));
            Header(eWexHeaderInode, 101, ulBlocks);
            for (uint32_t i = 0; i < ulBlocks; ++i, ++m_nPatternBlock) {
                size_t nAt = (m_nPatternBlock * WEX_STREAM_BLOCK) % m_vPattern.size();
                m_vPiece.insert(m_vPiece.end(), m_vPattern.begin() + nAt, m_vPattern.begin() + nAt + WEX_STREAM_BLOCK);
            }
            m_nBlocksLeft -= ulBlocks;
        } else if (m_iPhase == 1) {
            Header(eWexHeaderEnd, 101, 0);
            m_iPhase = 2;
        } else {
            return nullptr;
        }
        return &m_vPiece;
    }

private:
    void Header(WexHeaderTypeE eType, uint32_t ulRestart, uint32_t ulBlocks)
    {
        WexHeaderS tHeader{};
        WexInodeS tInode{};
        tHeader.eType = eType;
        tHeader.eRestart = ulRestart;
        if (eType == eWexHeaderInode) {
            tInode.ulFileType = WEX_FILE_TYPE_REGULAR;
            tInode.ulLinkCount = 1;
            tInode.ullSize = static_cast<uint64_t>(ulBlocks) * WEX_STREAM_BLOCK;
            tHeader.oInode = &tInode;
            tHeader.lFlags = WEX_HEADER_FLAG_FIRST | WEX_HEADER_FLAG_LAST;
            tHeader.ulInode = ++m_ulInode;
            tHeader.ulGeneration = 1;
            for (uint32_t i = 0; i < ulBlocks; ++i) {
                kt::PutLe32(tHeader.atData + 4 * i, i);
            }
        }
        WexChunkWordsT tWords{m_ulStreamBlock, ulBlocks, ulBlocks};
        size_t nAt = m_vPiece.size();
        m_vPiece.resize(nAt + WEX_STREAM_BLOCK);
        if (WexHeaderEncode(&tHeader, &tWords, m_vPiece.data() + nAt, WEX_STREAM_BLOCK) != eWexStreamOk) {
            fprintf(stderr, "vorn_testsource: a header could not be made\n");
            exit(2);
        }
        m_ulStreamBlock += 1 + ulBlocks;
    }

    std::vector<uint8_t> m_vPattern;
    std::vector<uint8_t> m_vPiece;
    size_t m_nBlocksLeft;
    size_t m_nPatternBlock = 0;
    int m_iPhase = 0;
    uint32_t m_ulInode = 100;
    uint32_t m_ulStreamBlock = 0;
};

/* ---- the connection ---- */

int ListenAndAccept(const Options &o)
{
    const int iDomain = o.bInet ? AF_INET : AF_INET6;
    int iListen = socket(iDomain, SOCK_STREAM | SOCK_CLOEXEC, 0);
    int iOn = 1;
    setsockopt(iListen, SOL_SOCKET, SO_REUSEADDR, &iOn, sizeof iOn);
    sockaddr_storage tAddress{};
    socklen_t nLength;
    if (o.bInet) {
        auto *pt = reinterpret_cast<sockaddr_in *>(&tAddress);
        pt->sin_family = AF_INET;
        pt->sin_port = htons(RPL_PORT);
        nLength = sizeof *pt;
    } else {
        auto *pt = reinterpret_cast<sockaddr_in6 *>(&tAddress);
        pt->sin6_family = AF_INET6;
        pt->sin6_port = htons(RPL_PORT);
        nLength = sizeof *pt;
    }
    if (iListen < 0 || bind(iListen, reinterpret_cast<sockaddr *>(&tAddress), nLength) != 0 ||
        listen(iListen, 1) != 0) {
        fprintf(stderr, "vorn_testsource: cannot listen: %s\n", strerror(errno));
        exit(2);
    }
    printf("ready\n");
    fflush(stdout);
    sockaddr_storage tPeer{};
    socklen_t nPeer = sizeof tPeer;
    int iFd = accept4(iListen, reinterpret_cast<sockaddr *>(&tPeer), &nPeer, SOCK_CLOEXEC);
    close(iListen);
    if (iFd < 0) {
        exit(2);
    }
    Note("peer " + address_to_string(reinterpret_cast<sockaddr *>(&tPeer), nPeer, false));
    return iFd;
}

bool ReadWord(int iFd, uint32_t *pul)
{
    unsigned char ab[4];
    if (vn_read_full(iFd, ab, 4) <= 0) {
        return false;
    }
    *pul = kt::GetLe32(ab);
    return true;
}

void WriteWord(int iFd, uint32_t ul)
{
    unsigned char ab[4];
    kt::PutLe32(ab, ul);
    vn_write_full(iFd, ab, 4);
}

/* The transfer server's choice for a version word: 4, 6 or 11, or 0 when the lowest acceptable is below 4. */
uint32_t AgentVersion(uint32_t ulWord)
{
    const uint32_t ulMin = ulWord >> 16, ulMax = ulWord & 0xFFFF;
    if (ulMin <= 3) {
        return 0;
    }
    return ulMax > 10 ? 11 : ulMax >= 6 ? 6 : 4;
}

/* The peer's side until it closes. */
void DrainUntilClosed(int iFd)
{
    char ac[4096];
    while (read(iFd, ac, sizeof ac) > 0) {
    }
}

std::vector<uint8_t> Negotiate(int iFd, const Options &o)
{
    uint32_t ulWord = 0;
    if (!ReadWord(iFd, &ulWord)) {
        Finish(o, 3);
    }
    Note("version " + std::to_string(ulWord));
    uint32_t ulVersion = o.llVersionReply >= 0 ? static_cast<uint32_t>(o.llVersionReply) : AgentVersion(ulWord);
    WriteWord(iFd, ulVersion);
    if (ulVersion == 0) {
        DrainUntilClosed(iFd);
        Finish(o, 0);
    }
    if (!ReadWord(iFd, &ulWord)) {
        Finish(o, 3);
    }
    Note("command " + std::to_string(ulWord));
    const bool bServed = ulWord == RPLCMD_KTHULM || ulWord == RPLCMD_KTRESTORE;
    uint32_t ulReply = o.llCommandReply >= 0 ? static_cast<uint32_t>(o.llCommandReply)
                       : bServed              ? ulWord
                                              : RPL_BAD_COMMAND_WORD;
    WriteWord(iFd, ulReply);
    if (ulReply != ulWord) {
        DrainUntilClosed(iFd);
        Finish(o, 0);
    }
    std::vector<uint8_t> vRequest(WEX_REQUEST_BLOCK_SIZE);
    if (vn_read_full(iFd, vRequest.data(), vRequest.size()) <= 0) {
        Finish(o, 3);
    }
    if (!o.strRequestOut.empty()) {
        FILE *p = fopen(o.strRequestOut.c_str(), "w");
        if (p != nullptr) {
            fwrite(vRequest.data(), 1, vRequest.size(), p);
            fclose(p);
        }
    }
    return vRequest;
}

/*
 * The place of sync number S in a stream, in blocks: the index of the
 * first header carrying S, or the index after the middle header when it
 * carries S.  *pbAfter tells which.  -1 when no header carries S.
 */
long long PlaceOf(const std::vector<uint8_t> &v, uint32_t ulSync, bool *pbAfter)
{
    const size_t nBlocks = v.size() / WEX_STREAM_BLOCK;
    uint32_t ulPending = 0;
    for (size_t i = 1; i < nBlocks; ++i) {
        const uint8_t *pb = v.data() + i * WEX_STREAM_BLOCK;
        if (ulPending > 0) {
            --ulPending;
            continue;
        }
        ulPending = kt::GetLe32(pb + WEX_HEADER_AT_DATA_BLOCKS);
        if (kt::GetLe32(pb + WEX_HEADER_AT_RESTART) != ulSync) {
            continue;
        }
        *pbAfter = kt::GetLe32(pb + WEX_HEADER_AT_TYPE) == eWexHeaderMiddle;
        return static_cast<long long>(*pbAfter ? i + 1 : i);
    }
    return -1;
}

/* A start block that refuses with the error: the magic, type 1 and the error at 1024. */
std::vector<uint8_t> Refusal(uint32_t ulError)
{
    std::vector<uint8_t> v(WEX_STREAM_BLOCK, 0);
    kt::PutLe32(v.data(), WEX_HEADER_MAGIC_WORD);
    kt::PutLe32(v.data() + WEX_HEADER_AT_TYPE, eWexHeaderStart);
    kt::PutLe32(v.data() + WEX_HEADER_AT_DATA_AREA, ulError);
    return v;
}

/* Sends the stream (up to --close-after bytes). FALSE when it stopped early. */
bool SendStream(int iFd, Stream *pStream, const Options &o)
{
    unsigned long long llSent = 0;
    bool bWhole = true;
    while (const std::vector<uint8_t> *pv = pStream->Next()) {
        size_t n = pv->size();
        if (o.llCloseAfter >= 0 && llSent + n > static_cast<unsigned long long>(o.llCloseAfter)) {
            n = static_cast<size_t>(static_cast<unsigned long long>(o.llCloseAfter) - llSent);
            bWhole = false;
        }
        if (vn_write_full(iFd, pv->data(), n) <= 0) {
            bWhole = false;
            break;
        }
        llSent += n;
        if (!bWhole) {
            break;
        }
    }
    Note("sent " + std::to_string(llSent));
    return bWhole;
}

Options ParseOptions(int argc, char **argv)
{
    Options o;
    for (int i = 1; i < argc; ++i) {
        std::string strOption = argv[i];
        const char *pstrValue = i + 1 < argc ? argv[i + 1] : "";
        auto Number = [&] { ++i; return strtoll(pstrValue, nullptr, 0); };
        if (strOption == "--stream") {
            o.strStream = pstrValue;
            ++i;
        } else if (strOption == "--synthetic") {
            o.nSyntheticMiB = static_cast<size_t>(Number());
        } else if (strOption == "--raw") {
            o.bRaw = true;
        } else if (strOption == "--inet") {
            o.bInet = true;
        } else if (strOption == "--version-reply") {
            o.llVersionReply = Number();
        } else if (strOption == "--command-reply") {
            o.llCommandReply = Number();
        } else if (strOption == "--close-after") {
            o.llCloseAfter = Number();
        } else if (strOption == "--pause-at") {
            o.llPauseAt = Number();
        } else if (strOption == "--refuse-restart") {
            o.llRefuseRestart = Number();
        } else if (strOption == "--ack-reply") {
            o.ulAckReply = static_cast<uint32_t>(Number());
        } else if (strOption == "--request-out") {
            o.strRequestOut = pstrValue;
            ++i;
        } else if (strOption == "--report") {
            o.strReport = pstrValue;
            ++i;
        } else {
            fprintf(stderr, "vorn_testsource: unknown option %s\n", argv[i]);
            exit(2);
        }
    }
    return o;
}

std::vector<uint8_t> ReadFile(const std::string &strPath)
{
    std::vector<uint8_t> v;
    FILE *p = fopen(strPath.c_str(), "rb");
    if (p == nullptr) {
        fprintf(stderr, "vorn_testsource: cannot read %s\n", strPath.c_str());
        exit(2);
    }
    unsigned char ab[65536];
    size_t n;
    while ((n = fread(ab, 1, sizeof ab, p)) > 0) {
        v.insert(v.end(), ab, ab + n);
    }
    fclose(p);
    return v;
}

} // namespace

int main(int argc, char **argv)
{
    Options o = ParseOptions(argc, argv);
    std::unique_ptr<Stream> pStream;
    if (o.nSyntheticMiB > 0) {
        pStream = std::make_unique<SyntheticStream>(o.nSyntheticMiB);
    } else {
        pStream = std::make_unique<FileStream>(ReadFile(o.strStream));
    }
    int iFd = ListenAndAccept(o);
    if (o.bRaw) {
        SendStream(iFd, pStream.get(), o);
        close(iFd);
        Finish(o, 0);
    }
    const std::vector<uint8_t> vRequest = Negotiate(iFd, o);
    const uint32_t ulRestart = kt::GetLe32(vRequest.data() + WEX_REQUEST_AT_RESTART_SYNC_POINT);
    if (ulRestart != 0 || o.llPauseAt >= 0) {
        /* Restarts and pauses work on a stream from a file. */
        std::vector<uint8_t> vAll = ReadFile(o.strStream);
        bool bAfter = false;
        bool bRefused = false;
        if (ulRestart != 0) {
            long long llPlace = PlaceOf(vAll, ulRestart, &bAfter);
            if (o.llRefuseRestart >= 0 || llPlace < 0) {
                pStream = std::make_unique<FileStream>(
                    Refusal(o.llRefuseRestart >= 0 ? static_cast<uint32_t>(o.llRefuseRestart) : 8));
                Note("restart " + std::to_string(ulRestart) + " refused");
                bRefused = true;
            } else {
                std::vector<uint8_t> v(vAll.begin(), vAll.begin() + WEX_STREAM_BLOCK);
                v.insert(v.end(), vAll.begin() + llPlace * WEX_STREAM_BLOCK, vAll.end());
                Note("restart " + std::to_string(ulRestart) + " at block " + std::to_string(llPlace));
                vAll = std::move(v);
            }
        }
        if (o.llPauseAt >= 0 && !bRefused) {
            long long llPlace = PlaceOf(vAll, static_cast<uint32_t>(o.llPauseAt), &bAfter);
            if (llPlace >= 0) {
                vAll.resize(static_cast<size_t>(bAfter ? llPlace : llPlace + 1) * WEX_STREAM_BLOCK);
                vn_write_full(iFd, vAll.data(), vAll.size());
                Note("paused at " + std::to_string(o.llPauseAt));
                DrainUntilClosed(iFd);
                Finish(o, 0);
            }
        }
        if (ulRestart != 0 && !bRefused) {
            pStream = std::make_unique<FileStream>(std::move(vAll));
        }
    }
    if (!SendStream(iFd, pStream.get(), o)) {
        close(iFd);
        Finish(o, 0);
    }
    uint32_t ulAck = 0;
    if (!ReadWord(iFd, &ulAck)) {
        Note("ack none");
        Finish(o, 0);
    }
    Note("ack " + std::to_string(ulAck));
    if (ulAck == 1) {
        WriteWord(iFd, o.ulAckReply);
    }
    DrainUntilClosed(iFd);
    Finish(o, 0);
}
