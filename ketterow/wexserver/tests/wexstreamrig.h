/*
 * wexstreamrig.h - a backup in the test's own process: a session context
 * on one end of a socket pair, served by the real socket engine, a backup
 * context made by the test, and a reader thread on the other end that
 * keeps every byte.  The thread only reads; everything the base library
 * builds or decodes is done on the test's thread.
 *
 * Capture(fn) runs fn (which flushes chunks) on a fresh connection and
 * returns the bytes that crossed it.  Walk() splits such bytes into chunks
 * (inflating frames) with the stream decoders.  PythonInflates() checks a
 * frame with python3's zlib and the hand-written layout of
 * testsupport/py/wexlayout.py, independently of the decoders.
 */
#ifndef KT_WEXSERVER_TESTS_WEXSTREAMRIG_H
#define KT_WEXSERVER_TESTS_WEXSTREAMRIG_H

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>
#include <vector>

#include "homefixture.h"
#include "msgapi.h"
#include "sysfixture.h"
#include "wexbackup.h"
#include "wexstreamfill.h"

namespace wexrig {

using Bytes = std::vector<uint8_t>;

inline int giEnds = 0;

inline void NoteEnd()
{
    ++giEnds;
}

/* One chunk as it came off the wire: the frame (empty when uncompressed) and the chunk. */
struct Chunk {
    Bytes abFrame;
    Bytes abChunk;
};

/*
 * Splits a stream into chunks: with bFrames every chunk after the first
 * nPlain ones is a frame.  Adds a failure and stops at the first block
 * the decoders refuse.
 */
inline std::vector<Chunk> Walk(const Bytes &ab, bool bFrames, size_t nPlain = 0)
{
    std::vector<Chunk> v;
    size_t nAt = 0;
    while (nAt < ab.size()) {
        Chunk t;
        if (bFrames && v.size() >= nPlain) {
            size_t nFrame = 0;
            WexStreamResultE e = WexFrameHeaderDecode(ab.data() + nAt, ab.size() - nAt, nullptr, &nFrame);
            if (e != eWexStreamOk || nFrame > ab.size() - nAt) {
                ADD_FAILURE() << "frame at " << nAt << ": " << WexStreamResultText(e);
                break;
            }
            t.abFrame.assign(ab.begin() + static_cast<long>(nAt), ab.begin() + static_cast<long>(nAt + nFrame));
            e = WexFrameInflate(t.abFrame.data(), t.abFrame.size(), &t.abChunk);
            if (e != eWexStreamOk) {
                ADD_FAILURE() << "frame at " << nAt << " does not inflate: " << WexStreamResultText(e);
                break;
            }
            nAt += nFrame;
        } else {
            if (ab.size() - nAt < WEX_STREAM_BLOCK) {
                ADD_FAILURE() << "a partial header block at " << nAt;
                break;
            }
            size_t nChunk = WEX_STREAM_BLOCK * (1 + static_cast<size_t>(kt::GetLe32(ab.data() + nAt + 24)));
            if (nChunk > ab.size() - nAt) {
                ADD_FAILURE() << "chunk at " << nAt << " runs past the stream";
                break;
            }
            t.abChunk.assign(ab.begin() + static_cast<long>(nAt), ab.begin() + static_cast<long>(nAt + nChunk));
            nAt += nChunk;
        }
        uint32_t ulDetail = 0;
        WexHeaderO o = nullptr;
        WexStreamResultE e = WexChunkDecode(&o, t.abChunk.data(), t.abChunk.size(), &ulDetail);
        if (e != eWexStreamOk) {
            ADD_FAILURE() << "chunk " << v.size() << " refused: " << WexStreamResultText(e) << " (" << ulDetail << ")";
            break;
        }
        ObjRelease(o);
        v.push_back(std::move(t));
    }
    return v;
}

/* python3 reads the frame's header, inflates it with zlib and compares with the chunk: "" or what differed. */
inline std::string PythonInflates(const Bytes &abFrame, const Bytes &abChunk)
{
    TempDir tDir;
    std::string strFrame = tDir.Path() + "/frame";
    std::string strChunk = tDir.Path() + "/chunk";
    WriteWholeFile(strFrame, std::string(abFrame.begin(), abFrame.end()));
    WriteWholeFile(strChunk, std::string(abChunk.begin(), abChunk.end()));
    const char *pstrScript =
        "import sys, zlib\n"
        "sys.path.insert(0, sys.argv[3])\n"
        "import wexlayout\n"
        "f = open(sys.argv[1], 'rb').read(); c = open(sys.argv[2], 'rb').read()\n"
        "magic, version, n, reserved, payload, padding = wexlayout.frame_parts(f)\n"
        "assert magic == wexlayout.FRAME_MAGIC and version == 1, 'frame header'\n"
        "assert reserved == bytes(20), 'reserved bytes'\n"
        "assert len(f) == (32 + n + 4095) // 4096 * 4096, 'frame length %d for C %d' % (len(f), n)\n"
        "assert padding == bytes(len(f) - 32 - n), 'padding'\n"
        "assert zlib.decompress(payload) == c, 'inflated bytes'\n";
    std::string strScript = tDir.Path() + "/inflate.py";
    WriteWholeFile(strScript, pstrScript);
    std::string strOut = CommandOutput("python3 '" + strScript + "' '" + strFrame + "' '" + strChunk + "' '" +
                                       KT_SOURCE_DIR + "/testsupport/py' 2>&1 && echo OK");
    return strOut == "OK\n" ? "" : strOut;
}

class StreamRig : public ::testing::Test {
public:
    void SetUp() override
    {
        StartWithTestHome();
        ASSERT_TRUE(KtRecInitialize());
        mkdir((TestHome() + "/config").c_str(), 0700);
        unlink((TestHome() + "/config/ketterow.cfg").c_str());
        giEnds = 0;
        WexServerSetExit(NoteEnd);
        m_oWex = WexServerNewContext();
        ASSERT_NE(m_oWex, nullptr);
        m_o = WexBackupContextNew();
        ASSERT_NE(m_o, nullptr);
        ObjIncRefCount(m_oWex);
        m_o->oWexContext = m_oWex;
        m_o->tOutput.oWexHeader = WexHeaderNew();
        m_o->tReport.oXferStatsExt = static_cast<KtHulmTransferStatsExtO>(KtRecNew(KT_HULM_TRANSFER_STATS_EXT_MAGIC));
        m_o->tReport.lNextStatus = 0x7FFFFFFF;
        goWexBackupContext = m_o;
    }
    void TearDown() override
    {
        goWexBackupContext = nullptr;
        WexServerCleanup(m_oWex, 0);
        ObjRelease(m_o);
        ObjRelease(m_oWex);
        WexServerSetExit(nullptr);
        WexBackupSetCompressor(nullptr);
    }

    void Config(const std::string &strText)
    {
        WriteWholeFile(TestHome() + "/config/ketterow.cfg", strText, 0600);
    }

    /* A request with the options given, as the negotiation would have left it. */
    void Request(uint32_t ulOptions, uint32_t ulExtended = 0)
    {
        if (m_oWex->oRequest == nullptr) {
            m_oWex->oRequest = static_cast<WexRequestO>(KtRecNew(WEX_REQUEST_MAGIC));
        }
        m_oWex->oRequest->lOptions = static_cast<int32_t>(ulOptions);
        m_oWex->oRequest->lExtendedOptions = static_cast<int32_t>(ulExtended);
    }

    /* Runs fn on a fresh connection and returns every byte it sent. */
    Bytes Capture(const std::function<void()> &fn)
    {
        int ai[2];
        EXPECT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, ai), 0);
        m_oWex->tSocket = ai[0];
        m_oWex->lState = eWexStatePutChunk;
        EXPECT_TRUE(NetSetNonBlocking(ai[0]));
        EXPECT_TRUE(MsgHandlerAdd(WexServerHandler, m_oWex));
        Bytes ab;
        std::thread tReader([&ab, iFd = ai[1]] {
            uint8_t abBuffer[65536];
            ssize_t n;
            while ((n = read(iFd, abBuffer, sizeof abBuffer)) > 0) {
                ab.insert(ab.end(), abBuffer, abBuffer + n);
            }
        });
        fn();
        WexServerCleanup(m_oWex, 0);
        tReader.join();
        close(ai[1]);
        return ab;
    }

    WexContextO m_oWex = nullptr;
    WexBackupContextO m_o = nullptr;
};

} // namespace wexrig

#endif
