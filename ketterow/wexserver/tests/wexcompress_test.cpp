/*
 * wexcompress_test.cpp - compressed chunks as a backup sends them through
 * the socket engine: when compression is in force, the level from the
 * settings, frames of incompressible chunks and at the block boundary,
 * the database-backup file stored, the priority lowered only around the
 * call, and a failed compression that sends nothing and leaves the
 * network error in the transfer's record.  Every frame is also inflated
 * by python3's zlib and compared with the chunk it carries.
 */
#include "wexstreamrig.h"

#include <climits>
#include <map>
#include <random>
#include <sys/resource.h>
#include <zlib.h>

#include "relfixtures.h"

namespace {

using namespace wexrig;
using wexfill::Pattern;

const std::string kFixtures = std::string(KT_WEXSERVER_FIXTURES) + "/stream/";

/* What the compressor was asked, call by call. */
struct CallS {
    int iLevel;
    // Sampled inside the call, so it shows the priority in force while the chunk is compressed,
    // which a check after the flush could not see.
    int iPriority;
    unsigned long ulSource;
};
// The replacement compressor is a plain function with no owner to keep its state, so the record
// and the two switches below live here. SetUp resets all three before each test.
std::vector<CallS> gvCalls;
// Anything but Z_OK is returned at once, with the destination buffer and its length left
// untouched.
int giFailWith = Z_OK;
// When not 0, the real compression still runs and only the length it reports is replaced, so a
// frame size that real data would not give can be tried.
unsigned long gulClaim = 0;

int Recording(unsigned char *pbDest, unsigned long *pulDest, const unsigned char *pbSource, unsigned long ulSource,
              int iLevel)
{
    // Recorded before the forced failure is decided, so a failing call is counted too.
    gvCalls.push_back({iLevel, getpriority(PRIO_PROCESS, 0), ulSource});
    if (giFailWith != Z_OK) {
        return giFailWith;
    }
    int iResult = compress2(pbDest, pulDest, pbSource, ulSource, iLevel);
    if (gulClaim != 0) {
        *pulDest = gulClaim;
    }
    return iResult;
}

// Takes the low byte of each mt19937 output. The C++ standard fixes that generator's sequence, so
// a seed gives the same bytes on each platform, and random bytes are what zlib cannot shrink.
Bytes Random(size_t n, uint32_t ulSeed)
{
    std::mt19937 tGen(ulSeed);
    Bytes ab(n);
    for (uint8_t &b : ab) {
        b = static_cast<uint8_t>(tGen());
    }
    return ab;
}

class WexCompressTest : public StreamRig {
public:
    void SetUp() override
    {
        // The rig comes first because Compressing() works on the rig's transfer. The switches are
        // cleared before Recording is installed, so nothing from an earlier test reaches the first
        // call.
        StreamRig::SetUp();
        gvCalls.clear();
        giFailWith = Z_OK;
        gulClaim = 0;
        WexBackupSetCompressor(Recording);
        Compressing();
    }
    /* Compression turned on as a transfer's start does, which reads the settings. */
    void Compressing()
    {
        // The request has to be in place before the check, which decides from its options and the
        // settings. Tests that change the settings call this again to make them take effect. A
        // failed ASSERT leaves only this helper, not the test that called it.
        Request(0x20000000);
        ASSERT_TRUE(WexBackupCheckCompression(m_oWex, &m_o->tCompress, m_o->bRestart));
        ASSERT_TRUE(m_oWex->bUseCompression);
    }
    /* The chunks of a compressed capture, each frame also checked by python3. */
    std::vector<Chunk> Frames(const Bytes &ab)
    {
        std::vector<Chunk> v = Walk(ab, true);
        // EXPECT rather than ASSERT, so one bad frame does not hide the result of those after it.
        // An empty string from the reader means that the frame inflated to exactly its chunk.
        for (const Chunk &t : v) {
            EXPECT_EQ(PythonInflates(t.abFrame, t.abChunk), "");
        }
        return v;
    }
};

TEST_F(WexCompressTest, FramesCarryExactlyTheChunksOfThePlainStream)
{
    // Both captures run this same lambda, restart value included, so that compression is the only
    // difference between the two streams when their chunks are compared byte for byte.
    auto fnStream = [&] {
        m_o->tCheckpoint.ulRestart = 101;
        ASSERT_TRUE(wexfill::File(m_o, 20, 7, Pattern(5000)));
        ASSERT_TRUE(wexfill::File(m_o, 23, 13, Pattern(600 * WEX_STREAM_BLOCK + 7, 9)));
    };
    m_oWex->bUseCompression = FALSE;
    m_o->tOutput.ulStreamBlock = 10;
    Bytes abPlain = Capture(fnStream);
    m_oWex->bUseCompression = TRUE;
    // The plain capture has moved the stream block on, so it goes back to 10 for the second one.
    // The compressed count starts at 0 to cover this capture alone.
    m_o->tOutput.ulStreamBlock = 10;
    m_o->tCompress.ulCompStreamBlock = 0;
    Bytes abCompressed = Capture(fnStream);

    std::vector<Chunk> vPlain = Walk(abPlain, false);
    std::vector<Chunk> vFrames = Frames(abCompressed);
    // The 5000-byte file makes one chunk. The second file has 601 data blocks, one more chunk than
    // a single header with 512 data blocks can hold, so it makes two.
    ASSERT_EQ(vFrames.size(), 3u);
    ASSERT_EQ(vPlain.size(), 3u);
    uint32_t ulFrameBlocks = 0;
    for (size_t i = 0; i < 3; ++i) {
        EXPECT_EQ(vFrames[i].abChunk, vPlain[i].abChunk) << "chunk " << i;
        // The division leaves no remainder, as a frame is padded to whole blocks.
        ulFrameBlocks += static_cast<uint32_t>(vFrames[i].abFrame.size() / WEX_STREAM_BLOCK);
    }
    // Each chunk counts its header block: 5000 bytes need 1 + 2 = 3 blocks. The 601 data blocks of
    // the other file split into 1 + 512 = 513 and 1 + 89 = 90.
    EXPECT_EQ(m_o->tOutput.ulStreamBlock, 10u + 3 + 513 + 90) << "the stream block counts uncompressed blocks";
    EXPECT_EQ(m_o->tCompress.ulCompStreamBlock, ulFrameBlocks) << "the compressed count, the blocks actually sent";
    EXPECT_EQ(vFrames[0].abChunk, [] {
        Bytes v;
        FixtureRead(kFixtures + "file-5000-baseline.bin", &v);
        return v;
    }());
    /* The golden frame: zlib's own bytes, so it is kept for python3's reader, not compared. */
    if (getenv("KT_WRITE_STREAM_FIXTURES") != nullptr) {
        ASSERT_TRUE(WriteWholeFile(kFixtures + "frame-5000.bin",
                                   std::string(vFrames[0].abFrame.begin(), vFrames[0].abFrame.end())));
    }
    // 6 is also what the next test expects when the settings name no level.
    EXPECT_TRUE(std::all_of(gvCalls.begin(), gvCalls.end(), [](const CallS &c) { return c.iLevel == 6; }));
}

TEST_F(WexCompressTest, TheLevelIsReadFromTheSettingsOnceAtTheTransfersStart)
{
    struct CaseS {
        const char *pstrConfig;
        int iLevel;
        bool bUnexpected;
    };
    // The mixed spellings show that case does not matter. An unknown word falls back to 6, the
    // same number as MEDIUM, so only the trace tells these two apart.
    const CaseS atCases[] = {
        {"", 6, false},
        {"CompressionLevel=high\n", 9, false},
        {"CompressionLevel=Low\n", 3, false},
        {"CompressionLevel=MEDIUM\n", 6, false},
        {"CompressionLevel=fast\n", 6, true},
    };
    for (const CaseS &c : atCases) {
        SCOPED_TRACE(c.pstrConfig);
        Config(std::string("[Wex]\n") + c.pstrConfig);
        // Installed before the transfer's start, because the complaint about the level is traced
        // while the settings are read.
        TraceCapture::Install();
        Compressing();
        // Compared with the flag instead of only looked for, so a valid level that causes the
        // complaint fails as well.
        EXPECT_EQ(TraceCapture::Contains("Got unexpected compression level string, setting level to MEDIUM"),
                  c.bUnexpected);
        /* Settings changed in the middle of a transfer wait for the next one. */
        Config(std::string("[Wex]\nCompressionLevel=") + (c.iLevel == 9 ? "LOW" : "HIGH") + "\n");
        gvCalls.clear();
        Bytes ab = Capture([&] {
            ASSERT_TRUE(wexfill::File(m_o, 20, 7, Pattern(100)));
            ASSERT_TRUE(wexfill::File(m_o, 21, 8, Pattern(200, 3)));
        });
        // Each small file is flushed as its own chunk, so two files give two calls, and the second
        // shows that the level holds beyond the first.
        ASSERT_EQ(gvCalls.size(), 2u);
        EXPECT_EQ(gvCalls[0].iLevel, c.iLevel);
        EXPECT_EQ(gvCalls[1].iLevel, c.iLevel);
        EXPECT_EQ(m_o->tCompress.lCompressionLevel, c.iLevel);
        Frames(ab);
    }
}

TEST_F(WexCompressTest, CompressionIsInForceWhenAskedForAndAllowedOrOnARestart)
{
    struct CaseS {
        const char *pstrName;
        uint32_t ulOptions;
        const char *pstrConfig;
        bool bRestart;
        bool bCompress;
    };
    // The last two rows separate the conditions: a restart overrides a setting that forbids
    // compression, but it does not replace the request, so without one the result stays off even
    // when the setting allows it.
    const CaseS atCases[] = {
        {"asked, allowed by default", 0x20000000, "", false, true},
        {"asked, not allowed", 0x20000000, "EnableCompression=FALSE\n", false, false},
        {"asked, not allowed, restart of a checkpointed transfer", 0x20000000, "EnableCompression=FALSE\n", true, true},
        {"not asked", 0x10, "EnableCompression=TRUE\n", true, false},
    };
    for (const CaseS &c : atCases) {
        SCOPED_TRACE(c.pstrName);
        Config(std::string("[Wex]\n") + c.pstrConfig);
        Request(c.ulOptions);
        m_o->bRestart = c.bRestart;
        // Starts as the opposite of the expected answer, so the check has to write the flag in
        // both directions and cannot pass by leaving it alone.
        m_oWex->bUseCompression = !c.bCompress;
        // The return value is TRUE even where compression ends up off; the decision itself is
        // found only in bUseCompression.
        EXPECT_TRUE(WexBackupCheckCompression(m_oWex, &m_o->tCompress, m_o->bRestart));
        EXPECT_EQ(m_oWex->bUseCompression != FALSE, c.bCompress);
    }
}

TEST_F(WexCompressTest, FramesEndAtTheBlockThatHoldsTheirLastCompressedByte)
{
    /* 513 blocks of random bytes do not compress: their frame is 514 blocks, and it is sent. */
    Bytes abRandom = Random(513 * WEX_STREAM_BLOCK, 1);
    memcpy(m_oWex->atBuffer, abRandom.data(), abRandom.size());
    // Holds the index of the chunk's last block, not a count, so 512 stands for 513 blocks, the
    // header block included.
    m_o->tOutput.ulChunkBlock = 512;
    ASSERT_TRUE(WexBackupDoCompression(m_oWex, &m_o->tCompress, &m_o->tOutput, &m_o->tSupportFiles));
    // zlib adds a few bytes to data it cannot shrink, and the frame header adds 32. The 513 * 4096
    // = 2101248 bytes therefore spill into one more block, 2105344 in all.
    EXPECT_EQ(m_oWex->ulLeft, 514u * WEX_STREAM_BLOCK);
    Bytes ab = Capture([&] { ASSERT_TRUE(WexOutputData(m_oWex, 514)); });
    ASSERT_EQ(ab.size(), 514u * WEX_STREAM_BLOCK);
    EXPECT_EQ(PythonInflates(ab, abRandom), "");
    // The buffer was filled by hand, so the chunk is emptied by hand before the files below start
    // new ones.
    m_o->tOutput.ulChunkBlock = 0;

    /* A compressed length of 4064 fills one block with the frame header; 4065 needs a second. */
    std::map<uint32_t, Bytes> mFrames;
    // No seed is fixed for the two lengths, since they depend on zlib's output. The random part
    // hardly shrinks and the zero tail nearly vanishes, so one more random byte moves the
    // compressed length by about one. Another seed is tried only if a length was stepped over.
    for (uint32_t ulSeed = 1; ulSeed < 10 && mFrames.size() < 2; ++ulSeed) {
        for (size_t nRandom = 3800; nRandom <= WEX_STREAM_BLOCK && mFrames.size() < 2; ++nRandom) {
            Bytes abData = Random(nRandom, ulSeed);
            abData.resize(WEX_STREAM_BLOCK, 0);
            Bytes abOne = Capture([&] { ASSERT_TRUE(wexfill::File(m_o, 20, 7, abData)); });
            ASSERT_GE(abOne.size(), 32u);
            uint32_t ulCompressed = kt::GetLe32(abOne.data() + WEX_FRAME_AT_LENGTH);
            if (ulCompressed == 4064 || ulCompressed == 4065) {
                mFrames[ulCompressed] = abOne;
            }
        }
    }
    ASSERT_EQ(mFrames.size(), 2u) << "no data compressed to 4064 and 4065 bytes";
    // With the 32-byte frame header, 4064 makes exactly 4096 bytes and 4065 makes 4097, which is
    // rounded up to two blocks.
    EXPECT_EQ(mFrames[4064].size(), 4096u);
    EXPECT_EQ(mFrames[4065].size(), 8192u);
    for (auto &[ul, abFrame] : mFrames) {
        ASSERT_EQ(Frames(abFrame).size(), 1u) << ul;
    }
}

TEST_F(WexCompressTest, TheDatabaseBackupFilesInodeHeaderIsStoredAtLevelZero)
{
    const uint32_t ulDbInode = 77;
    m_o->tSupportFiles.lDbBackupLevel = 1;
    m_o->tSupportFiles.tDBBackupInode.pData = MemAllocateFromPool(160, MemGetDefaultPoolId());
    m_o->tSupportFiles.tDBBackupInode.lSize = 160;
    memset(m_o->tSupportFiles.tDBBackupInode.pData, 0, 160);
    // The file is recognised by the inode number, little-endian at offset 24 of the saved inode;
    // the rest of the 160 bytes can stay zero here.
    kt::PutLe32(static_cast<ByteT *>(m_o->tSupportFiles.tDBBackupInode.pData) + 24, ulDbInode);
    TraceCapture::Install();
    Bytes ab = Capture([&] {
        wexfill::StartStream(m_o, ulDbInode, eWexEaSolarisAcl, WEX_STREAM_FLAGS_ACL, 24);
        ASSERT_TRUE(wexfill::Entry(m_o, 0, Pattern(24).data(), 24));
        // Flushed by itself so that the ACL stream gets its own compressor call. It carries the
        // same inode number as the file, yet must keep the normal level.
        ASSERT_TRUE(WexBackupFlushChunk(m_o, TRUE));
        ASSERT_TRUE(wexfill::File(m_o, ulDbInode, 5, Pattern(10000)));
        ASSERT_TRUE(wexfill::File(m_o, ulDbInode + 1, 6, Pattern(10000)));
    });
    ASSERT_EQ(gvCalls.size(), 3u);
    EXPECT_EQ(gvCalls[0].iLevel, 6) << "its ACL stream";
    EXPECT_EQ(gvCalls[1].iLevel, 0) << "its inode header";
    EXPECT_EQ(gvCalls[2].iLevel, 6) << "the next file";
    EXPECT_TRUE(TraceCapture::Contains("Not compressing the GRAK Database file"));
    std::vector<Chunk> v = Frames(ab);
    ASSERT_EQ(v.size(), 3u);
    // Both files hold the same 10000 bytes, 4 blocks with the header, so only the level can make
    // the sizes differ. Stored data plus the frame header no longer fits in 4 blocks.
    EXPECT_GT(v[1].abFrame.size(), v[2].abFrame.size()) << "stored, not compressed";
}

TEST_F(WexCompressTest, ALowPriorityHoldsOnlyDuringTheCompressionCall)
{
    // A process without privileges may lower its own priority but normally not raise it again, so
    // the restored value could not be checked.
    if (geteuid() != 0) {
        GTEST_SKIP() << "raising the priority back needs root";
    }
    int iOriginal = getpriority(PRIO_PROCESS, 0);
    Config("[Wex]\nCompressionLowPriority=TRUE\n");
    Compressing();
    struct CaseS {
        int iStart;
        int iDuring;
    };
    /* Near the lowest priority the raise is cut at 19; the old priority still comes back. */
    const CaseS atCases[] = {{0, 5}, {17, 19}};
    for (const CaseS &c : atCases) {
        SCOPED_TRACE(c.iStart);
        ASSERT_EQ(setpriority(PRIO_PROCESS, 0, c.iStart), 0);
        gvCalls.clear();
        Capture([&] { ASSERT_TRUE(wexfill::File(m_o, 20, 7, Pattern(100))); });
        ASSERT_EQ(gvCalls.size(), 1u);
        EXPECT_EQ(gvCalls[0].iPriority, c.iDuring);
        EXPECT_EQ(getpriority(PRIO_PROCESS, 0), c.iStart);
    }
    /* Without the setting the priority is left alone. */
    Config("[Wex]\n");
    Compressing();
    gvCalls.clear();
    Capture([&] { ASSERT_TRUE(wexfill::File(m_o, 20, 7, Pattern(100))); });
    ASSERT_EQ(gvCalls.size(), 1u);
    // 17 is where the last row of the loop left the process. The original priority is then put
    // back, as later tests share this process.
    EXPECT_EQ(gvCalls[0].iPriority, 17);
    setpriority(PRIO_PROCESS, 0, iOriginal);
}

TEST_F(WexCompressTest, AFailedCompressionSendsNothingAndTheRecordEndsWithTheNetworkError)
{
    struct CaseS {
        const char *pstrName;
        int iFail;
        unsigned long ulClaim;
        const char *pstrTrace;
    };
    // The claimed length plus the 32-byte header is 2166785, one byte more than 529 blocks, so the
    // frame would take 530 blocks, which is 2170880 bytes. The 12288 in both traces is the chunk's
    // 3 blocks.
    const CaseS atCases[] = {
        {"zlib fails", Z_BUF_ERROR, 0, "compress2 of 12288 bytes failed"},
        {"the frame would reach 2,170,880 bytes", Z_OK, 2166753, "12288 bytes compressed to 2166753"},
    };
    for (const CaseS &c : atCases) {
        SCOPED_TRACE(c.pstrName);
        KtHulmTransferStatsExtO oStats = m_o->tReport.oXferStatsExt;
        // Cleared for each row, so that the 3016 expected below must come from this row's failure.
        oStats->errorCode = 0;
        m_o->bInternalError = FALSE;
        m_o->tOutput.ulStreamBlock = 3;
        giFailWith = c.iFail;
        gulClaim = c.ulClaim;
        TraceCapture::Install();
        // Starts TRUE, so the FALSE expected below has to come from the flush itself.
        BooleanT bFlushed = TRUE;
        Bytes ab = Capture([&] {
            wexfill::Inode t;
            t.ullSize = 5000;
            wexfill::StartInode(m_o, 20, 1, 7, t);
            // Filling the chunk must succeed; only the flush after it reaches the compressor and
            // may fail.
            ASSERT_TRUE(wexfill::Data(m_o, Pattern(5000), true, false));
            bFlushed = WexBackupFlushChunk(m_o, TRUE);
        });
        EXPECT_FALSE(bFlushed);
        EXPECT_TRUE(ab.empty()) << "the chunk is not sent";
        EXPECT_TRUE(m_o->bInternalError);
        EXPECT_EQ(m_o->tOutput.ulStreamBlock, 3u);
        EXPECT_EQ(wexfill::Header(m_o)->eType, eWexHeaderInode) << "the header stays in place";
        // Still the header block and two data blocks, as before the flush, since nothing was sent.
        EXPECT_EQ(m_o->tOutput.ulChunkBlock, 2u);
        /* 2011 has no catalogue row: traced only; 3016 is the record's. */
        EXPECT_TRUE(TraceCapture::Contains("Received error code 2011 and error string Encountered error in compressing"));
        EXPECT_EQ(oStats->errorCode, 3016);
        EXPECT_STREQ(oStats->pstrErrorStr,
                     "A network error has occurred. Encountered network error in transmitting the data");
        EXPECT_TRUE(TraceCapture::Contains(c.pstrTrace));
        // The failed flush keeps the header and the blocks, so the next row gets a fresh header
        // and an empty chunk.
        ObjRelease(m_o->tOutput.oWexHeader);
        m_o->tOutput.oWexHeader = WexHeaderNew();
        m_o->tOutput.ulChunkBlock = 0;
    }
}

} // namespace
