/*
 * wexstream_test.cpp - the chunk stream as a backup sends it: chunks built
 * in a backup context, flushed through the real socket engine onto a
 * socket pair and read back by the stream decoders, against the golden
 * chunks of fixtures/stream (whose layout streamcheck.py checks on its
 * own); the start and error replies; and the decoders' refusals of blocks
 * and frames that do not hold together.
 *
 * KT_WRITE_STREAM_FIXTURES=1 writes the fixtures instead of comparing.
 */
#include "wexstreamrig.h"

#include <cstdlib>
#include <sched.h>
#include <zlib.h>

#include "relfixtures.h"
#include "wexacls.h"

namespace {

using namespace wexrig;
using wexfill::Pattern;

// Builds chunks in a backup context, lets Capture collect the bytes sent, and has Walk split them
// into chunks for comparison and decoding. The build helpers share one context, so its output
// header, block counter and checkpoint counter carry over from chunk to chunk until a test sets
// them again. Further tests feed the decoders blocks, directory records and compressed frames put
// together byte by byte, and check the result code and often the place of the fault. The last two
// cover a stream name that is too long and the field tables of the objects.
const std::string kFixtures = std::string(KT_WEXSERVER_FIXTURES) + "/stream/";

// Looks at the first character alone: unset, empty or "0" means compare, and a value that starts
// with 1 means write.
bool WriteMode()
{
    const char *pstr = getenv("KT_WRITE_STREAM_FIXTURES");
    return pstr != nullptr && pstr[0] == '1';
}

Bytes Fixture(const std::string &strName)
{
    Bytes v;
    // EXPECT and not ASSERT, because ASSERT cannot be used in a function that returns a value. A
    // fixture that cannot be read is reported by name and the caller goes on.
    EXPECT_TRUE(FixtureRead(kFixtures + strName, &v)) << strName;
    return v;
}

/* A directory with the names given, as the directory output lists them. */
struct Name {
    std::string str;
    uint32_t ulInode;
    uint32_t ulAction = WEX_DIRENT_ACTION_ADD;
};

// Makes iEight names of eight characters, then iNine of nine, with one running number and
// consecutive inodes: Names(81, 3, 100) gives n0000000 to n0000080, then n00000081 to n00000083,
// on inodes 100 to 183. The lengths matter because an eight-character name takes a record of 48
// bytes and a nine-character one 56, which lets a test choose how much of a block is left.
std::vector<Name> Names(int iEight, int iNine, uint32_t ulFirst)
{
    std::vector<Name> v;
    char ac[16];
    for (int i = 0; i < iEight + iNine; ++i) {
        snprintf(ac, sizeof ac, i < iEight ? "n%07d" : "n%08d", i);
        v.push_back({ac, ulFirst + static_cast<uint32_t>(i)});
    }
    return v;
}

// The helpers are public because the rows of the golden test call them through a pointer from
// lambdas. Each works on m_o and flushes what it built; an ASSERT that fails inside one returns
// from the helper, not from the test.
class WexStreamTest : public StreamRig {
public:
    void Directory(uint32_t ulInode, const std::vector<Name> &vNames)
    {
        wexfill::Inode t;
        t.ulFileType = WEX_FILE_TYPE_DIRECTORY;
        t.ulLinks = 2;
        t.ulMode = 040755;
        wexfill::StartInode(m_o, ulInode, 1, 3, t);
        for (const Name &n : vNames) {
            ASSERT_TRUE(WexBackupAppendDirectoryRecord(m_o, n.ulInode, 1, n.ulAction, n.str.data(), n.str.size()));
        }
        // Sends what is still held. A directory of more than 512 blocks has already sent its first
        // chunk from within the loop.
        ASSERT_TRUE(WexBackupFlushChunk(m_o, TRUE));
    }
    // Turns the current header into one of the given type and sends it with no data blocks added
    // here. Content that belongs in the header itself, such as deleted pairs, has to be put there
    // before the call.
    void Typed(int32_t eType)
    {
        wexfill::Header(m_o)->eType = eType;
        ASSERT_TRUE(WexBackupFlushChunk(m_o, TRUE));
    }
    /* The start header of a request with these options, in a namespace whose host is "wexagent". */
    void Start(uint32_t ulOptions, uint32_t ulExtended)
    {
        Request(ulOptions, ulExtended);
        WexRequestO r = m_oWex->oRequest;
        // Request may have set a source already; it is freed before the pointer is replaced, or it
        // would leak.
        if (r->pstrSource != nullptr) {
            MemFree(r->pstrSource);
        }
        r->pstrSource = StrDuplicateIntoPool("/export/home", MemGetDefaultPoolId());
        r->lBaseSnapCopyCount = 3;
        r->lBaseSnapId = 11;
        r->lBaseSnapSecond = 1690000000;
        r->lBaseSnapMicrosecond = 125;
        r->ulRequestedThrottle = 300;
        m_o->lHulmId = 7;
        m_o->tScan.lHulmRootInode = 2;
        m_o->tScan.lHulmRootGeneration = 1;
        m_o->lSnapId = 12;
        m_o->lHulmSecond = 1700000100;
        m_o->lHulmUsecond = 250000;
        m_o->tOutput.lMaximumInode = 5000;
        m_o->tOutput.lMinor = 2;
        /* Version 6: the start header is not followed by an ICS word. */
        m_oWex->lVersion = 6;
        ASSERT_TRUE(WexBackupOutputStart(m_o));
        // Building the start reply already moves the session to its next state, before the flush
        // sends the block.
        EXPECT_EQ(m_oWex->lState, eWexStatePutNegReply);
        ASSERT_TRUE(WexBackupFlushChunk(m_o, TRUE));
    }
    // Sends the ACL of inode 80 in a chunk of its own, then the inode with its data, then an end
    // header. The order is what the fixture pins: the stream comes first and the completing flag
    // goes on the later inode header.
    void AclThenInode()
    {
        ByteT abAcl[72] = {};
        // Three entries of 24 bytes fill the 72: a 64-bit word 1, 2 or 4 at byte 0, a 64-bit word
        // 1000 to 1002 at byte 8 and a 32-bit 6 at byte 16. The last four bytes of an entry stay
        // 0.
        for (int i = 0; i < 3; ++i) {
            kt::PutLe64(abAcl + 24 * i, 1U << i);
            kt::PutLe64(abAcl + 24 * i + 8, 1000 + i);
            kt::PutLe32(abAcl + 24 * i + 16, 6);
        }
        wexfill::StartStream(m_o, 80, eWexEaSolarisAcl, WEX_STREAM_FLAGS_ACL, sizeof abAcl);
        ASSERT_TRUE(wexfill::Entry(m_o, 0, abAcl, sizeof abAcl));
        ASSERT_TRUE(WexBackupFlushChunk(m_o, TRUE));
        wexfill::Inode t;
        t.ullSize = 100;
        wexfill::StartInode(m_o, 80, 1, 9, t);
        ASSERT_TRUE(wexfill::Data(m_o, Pattern(100, 3), true, false));
        /* The entity went out with its ACL: its last header completes it. */
        wexfill::Header(m_o)->lFlags |= WEX_HEADER_FLAG_COMPLETE;
        ASSERT_TRUE(WexBackupFlushChunk(m_o, TRUE));
        Typed(eWexHeaderEnd);
    }
    // Sends a file whose content is checksums and not file data. The file's 8192 bytes are two
    // blocks of 4096, and two 4-byte sums go out for it.
    void CheckerFile()
    {
        wexfill::Inode t;
        t.ullSize = 8192;
        wexfill::StartInode(m_o, 90, 2, 11, t);
        WexHeaderO h = wexfill::Header(m_o);
        h->lFlags |= WEX_HEADER_FLAG_CHECKSUMS | WEX_HEADER_FLAG_COMPLETE;
        ByteT abSums[8];
        kt::PutLe32(abSums, 0x11223344);
        kt::PutLe32(abSums + 4, 0x55667788);
        // The count is set by hand next to the 8 bytes of sums, since with the checksum flag the
        // header's entries count sums, not blocks. The flush has to clear it, or the next file
        // would start with 2.
        m_o->tOutput.ulValidChecksumEntries = 2;
        ASSERT_TRUE(wexfill::Entry(m_o, 0, abSums, sizeof abSums));
        ASSERT_TRUE(WexBackupFlushChunk(m_o, TRUE));
        EXPECT_EQ(m_o->tOutput.ulValidChecksumEntries, 0u) << "the checksum count is reset by the flush";
    }
    // Sends one chunk per file type on inodes 70 to 75. The device number is set for the two
    // device types, and the symbolic link alone carries data, namely its target.
    void InodeTypes()
    {
        struct TypeS {
            uint32_t ulType;
            uint32_t ulMode;
            uint32_t ulDevice;
        };
        const TypeS at[] = {{WEX_FILE_TYPE_REGULAR, 0100600, 0},     {WEX_FILE_TYPE_DIRECTORY, 040700, 0},
                            {WEX_FILE_TYPE_BLOCK_DEVICE, 060660, 0x0801}, {WEX_FILE_TYPE_CHARACTER_DEVICE, 020666, 0x0103},
                            {WEX_FILE_TYPE_SYMBOLIC_LINK, 0120777, 0}, {WEX_FILE_TYPE_FIFO, 010644, 0}};
        uint32_t ulInode = 70;
        for (const TypeS &x : at) {
            wexfill::Inode t;
            t.ulFileType = x.ulType;
            t.ulMode = x.ulMode;
            t.ulDevice = x.ulDevice;
            std::string strTarget = "target/file";
            if (x.ulType == WEX_FILE_TYPE_SYMBOLIC_LINK) {
                // The size has to match the data that follows: the target has 11 characters.
                t.ullSize = strTarget.size();
            }
            wexfill::StartInode(m_o, ulInode, 1, ulInode - 60, t);
            if (x.ulType == WEX_FILE_TYPE_SYMBOLIC_LINK) {
                ASSERT_TRUE(wexfill::Entry(m_o, 0, reinterpret_cast<const ByteT *>(strTarget.data()), strTarget.size()));
            }
            ASSERT_TRUE(WexBackupFlushChunk(m_o, TRUE));
            ++ulInode;
        }
    }
};

// One golden chunk: the fixture's name, the two counters to start from and the function that
// builds and sends it.
struct CaseS {
    const char *pstrName;
    uint32_t ulStreamBlock;
    uint32_t ulRestart; /* the checkpoint counter in force */
    std::function<void(WexStreamTest *)> fnBuild;
    /* The fixture holds only the header blocks (the data blocks are checked apart). */
    bool bHeadersOnly = false;
};

/* The header blocks of a stream, data blocks left out. */
Bytes HeadersOnly(const std::vector<Chunk> &v)
{
    // Takes the first 4096 bytes of each chunk, which are its header block.
    Bytes ab;
    for (const Chunk &t : v) {
        ab.insert(ab.end(), t.abChunk.begin(), t.abChunk.begin() + WEX_STREAM_BLOCK);
    }
    return ab;
}

/* Every chunk decodes and encodes again to the same header block. */
void ExpectRoundTrip(const std::vector<Chunk> &v, const std::string &strName)
{
    for (size_t i = 0; i < v.size(); ++i) {
        WexHeaderO o = nullptr;
        ASSERT_EQ(WexChunkDecode(&o, v[i].abChunk.data(), v[i].abChunk.size(), nullptr), eWexStreamOk);
        // The encoder takes these three words separately from the header object, so the decoded
        // values are handed back to it here.
        WexChunkWordsT tWords{o->ulBlock, o->ulBlocksUntilNextHeader, o->ulValidDataEntries};
        Bytes ab(WEX_STREAM_BLOCK);
        EXPECT_EQ(WexHeaderEncode(o, &tWords, ab.data(), ab.size()), eWexStreamOk);
        // Compares the header block alone: ab is one block long, while the chunk may go on with
        // data.
        EXPECT_TRUE(std::equal(ab.begin(), ab.end(), v[i].abChunk.begin()))
            << strName << " chunk " << i << " does not encode back to its bytes";
        ObjRelease(o);
    }
}

TEST_F(WexStreamTest, EveryHeaderTypeGoesOutAsItsGoldenChunkAndDecodesBack)
{
    // The start reply contains the host name, so the golden bytes need a fixed one. The name is
    // set in a private UTS namespace, which leaves the machine's own name alone; that takes
    // privileges, and without them the test is skipped.
    if (unshare(CLONE_NEWUTS) != 0 || sethostname("wexagent", 8) != 0) {
        GTEST_SKIP() << "a private host name is not permitted here";
    }
    // Names of 5, 8 and 9 characters lie around the 8-byte step of the record length. The Korb
    // file must be left out of the listing, and the deleted name must keep its action.
    const std::vector<Name> vNames = {{"abcde", 31}, {"abcdefgh", 32}, {"abcdefghi", 33},
                                      {"korb", WEX_KORB_INODE}, {"gone", 34, WEX_DIRENT_ACTION_DELETE}};
    // 81 records of 48 bytes and 3 of 56 take 3888 + 168 = 4056 bytes, which leaves 40. The last
    // name needs 48 and has to open a second block.
    std::vector<Name> vForty = Names(81, 3, 100);
    vForty.push_back({"last0000", 400});
    // 79 * 48 + 5 * 56 = 4072 leaves 24 bytes, too few even for a terminator, so this block ends
    // without one.
    std::vector<Name> vTwentyFour = Names(79, 5, 200);
    vTwentyFour.push_back({"last0000", 500});
    // Three blocks with the middle one all zero, so the same data can be sent as an update and as
    // a baseline with a hole in it.
    Bytes abSparse = Pattern(3 * WEX_STREAM_BLOCK, 1);
    std::fill(abSparse.begin() + WEX_STREAM_BLOCK, abSparse.begin() + 2 * WEX_STREAM_BLOCK, 0);

    // The counters in a row are starting values, and a row sets them even when they are 0. The
    // file of 2097153 bytes keeps its headers alone, because its fixture would otherwise hold more
    // than 2 MB of pattern data.
    const CaseS atCases[] = {
        {"file-5000-baseline.bin", 10, 101,
         [](WexStreamTest *p) { ASSERT_TRUE(wexfill::File(p->m_o, 20, 7, Pattern(5000))); }},
        {"sparse-update.bin", 0, 101,
         [&](WexStreamTest *p) { ASSERT_TRUE(wexfill::File(p->m_o, 21, 8, abSparse, false, true)); }},
        {"sparse-baseline.bin", 0, 101,
         [&](WexStreamTest *p) { ASSERT_TRUE(wexfill::File(p->m_o, 21, 8, abSparse, true, true)); }},
        {"file-2097153-headers.bin", 100, 102,
         [](WexStreamTest *p) { ASSERT_TRUE(wexfill::File(p->m_o, 22, 12, Pattern(2097153, 2))); }, true},
        {"dirents-5-8-9.bin", 0, 0, [&](WexStreamTest *p) { p->Directory(30, vNames); }},
        {"dirblock-40-left.bin", 0, 0, [&](WexStreamTest *p) { p->Directory(40, vForty); }},
        {"dirblock-24-left.bin", 0, 0, [&](WexStreamTest *p) { p->Directory(41, vTwentyFour); }},
        {"start-options.bin", 0, 0,
         [](WexStreamTest *p) {
             p->Config("[Wex]\nEnableKORB=TRUE\n");
             p->Start(0x10 | 0x40 | 0x8000 | 0x800000 | 0x1000000 | 0x20000000, 0x400 | 0x2000);
         }},
        {"start-korb-unsupported.bin", 0, 0,
         [](WexStreamTest *p) {
             // The setting is on but the request brings no option bits; the case after it is the
             // reverse, with bits set and no EnableKORB line.
             p->Config("[Wex]\nEnableKORB=TRUE\n");
             p->Start(0, 0);
         }},
        {"start-korb-absent.bin", 0, 0,
         [](WexStreamTest *p) {
             p->Config("[Wex]\nEnableCompression=FALSE\n");
             p->Start(0x20000000, 0x2000);
         }},
        /* As the file phase begins: the first checkpoint raised the counter to 101. */
        {"middle.bin", 40, 101, [](WexStreamTest *p) { p->Typed(eWexHeaderMiddle); }},
        {"end.bin", 41, 105, [](WexStreamTest *p) { p->Typed(eWexHeaderEnd); }},
        {"deleted.bin", 0, 0,
         [](WexStreamTest *p) {
             ASSERT_TRUE(WexDeletedPairsPut(wexfill::Header(p->m_o), {{50, 1}, {51, 2}, {52, 3}}));
             p->Typed(eWexHeaderDeleted);
         }},
        {"discard.bin", 0, 103,
         [](WexStreamTest *p) {
             ASSERT_TRUE(WexBackupDiscardInode(p->m_o, 60, 4));
             ASSERT_TRUE(WexBackupFlushChunk(p->m_o, TRUE));
         }},
        {"end-of-checksums.bin", 0, 101, [](WexStreamTest *p) { p->Typed(eWexHeaderEndOfChecksums); }},
        {"inode-types.bin", 0, 101, [](WexStreamTest *p) { p->InodeTypes(); }},
        {"acl-then-inode.bin", 0, 101, [](WexStreamTest *p) { p->AclThenInode(); }},
        {"checker-file.bin", 0, 101, [](WexStreamTest *p) { p->CheckerFile(); }},
        {"error-access-denied.bin", 0, 0,
         [](WexStreamTest *p) {
             // Set beforehand so that the check below shows the error reply clearing it.
             p->m_oWex->bGetSoftlocks = TRUE;
             WexBackupOutputError(p->m_oWex, eWexErrorAllow);
             // The reply goes out in the background, so the loop polls until sending is over. The
             // test on giEnds stops it as well if the session ends early.
             while (p->m_oWex->bSending && giEnds == 0) {
                 MsgWaitPoll();
             }
             EXPECT_EQ(p->m_oWex->lState, eWexStateDone) << "the session waits for the filer to close";
             EXPECT_FALSE(p->m_oWex->bGetSoftlocks);
         }},
    };
    for (const CaseS &c : atCases) {
        SCOPED_TRACE(c.pstrName);
        // A new header for each row keeps flags, inode and data of the row before out of its
        // bytes.
        ObjRelease(m_o->tOutput.oWexHeader);
        m_o->tOutput.oWexHeader = WexHeaderNew();
        m_o->tOutput.ulStreamBlock = c.ulStreamBlock;
        m_o->tCheckpoint.ulRestart = c.ulRestart;
        // The new header was made without knowing the checkpoint counter, so it gets the value
        // here as well as the context.
        wexfill::Header(m_o)->eRestart = c.ulRestart;
        Bytes ab = Capture([&] { c.fnBuild(this); });
        // A failed ASSERT in the build function leaves that function alone. Without this check the
        // test would go on to compare, or write, a half-built chunk.
        ASSERT_FALSE(HasFatalFailure());
        EXPECT_FALSE(m_o->bInternalError);
        std::vector<Chunk> v = Walk(ab, false);
        Bytes abGolden = c.bHeadersOnly ? HeadersOnly(v) : ab;
        // In write mode the comparison below still runs and reads back the file just written.
        if (WriteMode()) {
            ASSERT_TRUE(WriteWholeFile(kFixtures + c.pstrName, std::string(abGolden.begin(), abGolden.end())));
        }
        EXPECT_EQ(abGolden, Fixture(c.pstrName));
        ExpectRoundTrip(v, c.pstrName);
    }
}

TEST_F(WexStreamTest, ALargeFileGoesOnInAContinuationHeaderWithEveryBlockInOrder)
{
    // 2097153 = 512 * 4096 + 1, one byte more than a header can announce, so a second header
    // follows for a single block. Starting at 100 shows that the counter goes on from where it
    // stood.
    m_o->tOutput.ulStreamBlock = 100;
    Bytes abFile = Pattern(2097153, 2);
    Bytes ab = Capture([&] { ASSERT_TRUE(wexfill::File(m_o, 22, 12, abFile)); });
    std::vector<Chunk> v = Walk(ab, false);
    ASSERT_EQ(v.size(), 2u);
    Bytes abData;
    for (const Chunk &t : v) {
        abData.insert(abData.end(), t.abChunk.begin() + WEX_STREAM_BLOCK, t.abChunk.end());
    }
    // 513 whole blocks: the last byte of the file is followed by 4095 zeros.
    abFile.resize(513 * WEX_STREAM_BLOCK, 0);
    EXPECT_EQ(abData, abFile) << "512 blocks, then the last byte zero-padded";
    // The counter moves for headers as well as data: 100 + 513 data blocks + 2 headers = 615.
    EXPECT_EQ(m_o->tOutput.ulStreamBlock, 100u + 513 + 2);
    EXPECT_EQ(m_o->tOutput.ulChunkBlock, 0u);
}

TEST_F(WexStreamTest, TheDirectoryBlocksNameTheEntriesTheirRecordsHold)
{
    Bytes ab = Capture([&] {
        Directory(30, {{"abcde", 31}, {"abcdefgh", 32}, {"abcdefghi", 33}, {"korb", WEX_KORB_INODE},
                       {"gone", 34, WEX_DIRENT_ACTION_DELETE}});
        // 1200 names at 85 to a block fill 14 blocks with 1190, and the last 10 go into the
        // fifteenth.
        std::vector<Name> vMany = Names(1200, 0, 1000);
        Directory(35, vMany);
    });
    std::vector<Chunk> v = Walk(ab, false);
    ASSERT_EQ(v.size(), 2u);
    std::vector<WexDirectoryEntryT> vEntries;
    // The directory block starts right behind the header block.
    ASSERT_EQ(WexDirectoryBlockDecode(v[0].abChunk.data() + WEX_STREAM_BLOCK, WEX_STREAM_BLOCK, &vEntries, nullptr),
              eWexStreamOk);
    ASSERT_EQ(vEntries.size(), 4u) << "the Korb file is never listed";
    const char *apstr[] = {"abcde", "abcdefgh", "abcdefghi", "gone"};
    for (size_t i = 0; i < 4; ++i) {
        EXPECT_EQ(vEntries[i].strName, apstr[i]);
    }
    EXPECT_EQ(vEntries[3].ulAction, WEX_DIRENT_ACTION_DELETE);
    EXPECT_EQ(vEntries[3].ulInode, 34u);
    /* 85 records of 48 bytes fill a block; 1200 names take 15 blocks, all listed in order. */
    size_t nSeen = 0;
    for (uint32_t ulBlock = 0; ulBlock < 15; ++ulBlock) {
        std::vector<WexDirectoryEntryT> vBlock;
        ASSERT_EQ(WexDirectoryBlockDecode(v[1].abChunk.data() + WEX_STREAM_BLOCK * (1 + ulBlock), WEX_STREAM_BLOCK,
                                          &vBlock, nullptr),
                  eWexStreamOk);
        for (const WexDirectoryEntryT &t : vBlock) {
            // Inodes were given out in name order from 1000, so the running count checks order,
            // gaps and repeats across the block borders at once.
            EXPECT_EQ(t.ulInode, 1000 + nSeen);
            ++nSeen;
        }
    }
    EXPECT_EQ(nSeen, 1200u);
    // The header counts directory blocks here, not names.
    EXPECT_EQ(kt::GetLe32(v[1].abChunk.data() + WEX_HEADER_AT_VALID_ENTRIES), 15u);

    /* 512 full blocks of 85 names send the header; the 43,521st name opens a continuation. */
    ab = Capture([&] { Directory(36, Names(512 * 85 + 1, 0, 100000)); });
    v = Walk(ab, false);
    ASSERT_EQ(v.size(), 2u);
    // The first chunk has the first flag without the last one, and the continuation the reverse. A
    // directory that fits into one chunk would need both.
    const uint32_t aulFlags[] = {WEX_HEADER_FLAG_FIRST, WEX_HEADER_FLAG_LAST};
    const uint32_t aulBlocks[] = {512, 1};
    for (size_t i = 0; i < 2; ++i) {
        WexHeaderO o = nullptr;
        ASSERT_EQ(WexChunkDecode(&o, v[i].abChunk.data(), v[i].abChunk.size(), nullptr), eWexStreamOk);
        EXPECT_EQ(o->ulInode, 36u);
        EXPECT_EQ(o->lFlags, aulFlags[i]);
        EXPECT_EQ(o->ulBlocksUntilNextHeader, aulBlocks[i]);
        EXPECT_EQ(o->ulValidDataEntries, aulBlocks[i]);
        ObjRelease(o);
    }
    std::vector<WexDirectoryEntryT> vLast;
    ASSERT_EQ(WexDirectoryBlockDecode(v[1].abChunk.data() + WEX_STREAM_BLOCK, WEX_STREAM_BLOCK, &vLast, nullptr),
              eWexStreamOk);
    ASSERT_EQ(vLast.size(), 1u);
    // The last name has index 43520, so its inode is 143520.
    EXPECT_EQ(vLast[0].ulInode, 100000u + 512 * 85);
}

TEST_F(WexStreamTest, TheStartReplyCarriesTheRelationshipAndARestartsPosition)
{
    Request(0);
    // The source is a directory that exists, because the reply's ACL flag depends on what the file
    // system there supports.
    m_oWex->oRequest->pstrSource = StrDuplicateIntoPool(TestHome().c_str(), MemGetDefaultPoolId());
    m_oWex->lVersion = 6;
    m_o->lHulmId = 9;
    struct CaseS {
        const char *pstrName;
        bool bRestart;
        uint32_t ulBase;
        uint64_t ullPosition;
        bool bRepair;
        uint32_t ulFlags;
    };
    // The position sent is the base block less one: 500 gives 499, and 0 wraps round to
    // UINT64_MAX. Without a restart the base is ignored, which is why the first row has 500 and
    // still expects 0.
    const CaseS atCases[] = {
        {"not a restart", false, 500, 0, false, 0},
        {"restart after block 500", true, 500, 499, false, 0},
        {"restart from block 0: all bits", true, 0, UINT64_MAX, false, 0},
        {"a repair of the block-level incremental", false, 0, 0, true, WEX_REPLY_FLAG_BLI_REPAIR},
    };
    for (const CaseS &c : atCases) {
        SCOPED_TRACE(c.pstrName);
        m_o->bRestart = c.bRestart;
        m_o->tOutput.ulBaseStreamBlock = c.ulBase;
        m_o->tUpdate.bDoRepairFix = c.bRepair;
        Bytes ab = Capture([&] {
            ASSERT_TRUE(WexBackupOutputStart(m_o));
            ASSERT_TRUE(WexBackupFlushChunk(m_o, TRUE));
        });
        // With version 6 nothing follows the header, so the capture is exactly one block. The
        // reply itself lies in the header's data area.
        ASSERT_EQ(ab.size(), WEX_STREAM_BLOCK);
        WexStartReplyT t;
        ASSERT_EQ(WexStartReplyDecode(&t, ab.data() + WEX_HEADER_AT_DATA_AREA, WEX_HEADER_DATA_AREA_SIZE), eWexStreamOk);
        EXPECT_EQ(t.ullRestartPosition, c.ullPosition);
        EXPECT_EQ(t.ulHulmId, 9u);
        EXPECT_EQ(t.strSource, TestHome());
        // Zeroed and larger than a host name can be, so the string is terminated whatever
        // gethostname writes.
        char acHost[300] = {};
        gethostname(acHost, sizeof acHost);
        EXPECT_EQ(t.strHost, acHost);
        /* The source exists: the ACL adapter decides flag 0x4. */
        uint32_t ulAcls = WexAclsAvailable(TestHome().c_str()) ? WEX_REPLY_FLAG_ACLS : 0;
        EXPECT_EQ(t.ulFlags, WEX_REPLY_FLAG_ALWAYS | ulAcls | c.ulFlags);
    }
}

/* ---- The decoders' refusals ---------------------------------------------------------------------------------- */

/* A plain header block laid out by hand. */
Bytes Block(uint32_t ulType, uint32_t ulFlags, uint32_t ulBlocks, uint32_t ulEntries, uint32_t ulHoles = 0)
{
    Bytes ab(WEX_STREAM_BLOCK, 0);
    // The magic is at byte 0, the type at 8, the flags at 12, the data block count at 24, the
    // entry count at 28 and the hole count at 168. The other bytes stay 0, so a row changes just
    // the part it is about.
    kt::PutLe32(ab.data(), 79101);
    kt::PutLe32(ab.data() + 8, ulType);
    kt::PutLe32(ab.data() + 12, ulFlags);
    kt::PutLe32(ab.data() + 24, ulBlocks);
    kt::PutLe32(ab.data() + 28, ulEntries);
    kt::PutLe32(ab.data() + 168, ulHoles);
    return ab;
}

TEST_F(WexStreamTest, TheHeaderDecoderRefusesWhatTheBlockCannotHold)
{
    struct CaseS {
        const char *pstrName;
        Bytes ab;
        WexStreamResultE eResult;
    };
    // The hole map starts at byte 172 with one byte per entry, 1 for a hole. The block is taken by
    // value, so a row can patch a fresh copy in place.
    auto fnHoles = [](Bytes ab, std::vector<std::pair<size_t, uint8_t>> v) {
        for (auto &[n, b] : v) {
            ab[172 + n] = b;
        }
        return ab;
    };
    auto fnWord = [](Bytes ab, size_t nAt, uint32_t ul) {
        kt::PutLe32(ab.data() + nAt, ul);
        return ab;
    };
    // The name length is a 16-bit word at byte 708, so 65535 is the largest it can hold. The name
    // bytes stay 0, since the length is what these rows test.
    auto fnName = [](uint16_t uLength) {
        Bytes ab = Block(1025, 5, 0, 0);
        kt::PutLe16(ab.data() + 708, uLength);
        return ab;
    };
    // Entries have to equal data blocks plus holes: 3 = 2 + 1 in the first row. With flag 0x40
    // entries are 4-byte checksums instead, and a block holds 4096 / 4 = 1024, so 700 pass and
    // 1025 do not. In the row with two holes and one map byte the sum 1 + 2 = 3 is right, so the
    // fault left to find is the map.
    const CaseS atCases[] = {
        {"a well-formed file header with a hole", fnHoles(Block(1024, 1, 2, 3, 1), {{1, 1}}), eWexStreamOk},
        {"short block", Bytes(4095, 0), eWexStreamShort},
        {"wrong magic", fnWord(Block(3, 0, 0, 0), 0, 79100), eWexStreamBadMagic},
        {"unknown type 5", Block(5, 0, 0, 0), eWexStreamBadType},
        {"unknown type 0", Block(0, 0, 0, 0), eWexStreamBadType},
        {"513 data blocks", Block(1024, 1, 513, 513), eWexStreamTooManyBlocks},
        {"data blocks behind an end header", Block(3, 0, 1, 1), eWexStreamUnexpectedBlocks},
        {"data blocks behind a deleted-files header", Block(4, 0, 2, 2), eWexStreamUnexpectedBlocks},
        {"entries without blocks", Block(1024, 1, 1, 2), eWexStreamBadEntries},
        {"entries on a middle header", Block(2, 0, 0, 1), eWexStreamBadEntries},
        {"checksum entries are not blocks", Block(1024, 0x41, 1, 700), eWexStreamOk},
        {"more checksums than a block holds", Block(1024, 0x41, 1, 1025), eWexStreamBadEntries},
        {"hole byte 2", fnHoles(Block(1024, 1, 1, 2, 1), {{1, 2}}), eWexStreamBadHoleByte},
        {"hole byte past the entries", fnHoles(Block(1024, 1, 1, 2, 1), {{5, 1}}), eWexStreamBadHoleByte},
        {"hole count above its map", fnHoles(Block(1024, 1, 1, 3, 2), {{1, 1}}), eWexStreamBadHoleCount},
        {"hole count beyond 512", Block(1024, 1, 0, 600, 600), eWexStreamBadHoleCount},
        {"256 deleted pairs", Block(4, 0, 0, 256), eWexStreamOk},
        {"257 deleted pairs", Block(4, 0, 0, 257), eWexStreamTooManyPairs},
        {"a stream name of 1024 bytes", fnName(1024), eWexStreamOk},
        {"a stream name of 1025 bytes", fnName(1025), eWexStreamNameTooLong},
        {"a stream name of 65535 bytes", fnName(65535), eWexStreamNameTooLong},
    };
    for (const CaseS &c : atCases) {
        SCOPED_TRACE(c.pstrName);
        WexHeaderO o = nullptr;
        EXPECT_EQ(WexHeaderDecode(&o, c.ab.data(), c.ab.size(), nullptr), c.eResult);
        // A header object comes back exactly when the result is ok; a refused block leaves the
        // pointer null and nothing to release.
        EXPECT_EQ(o == nullptr, c.eResult != eWexStreamOk);
        if (o != nullptr) {
            ObjRelease(o);
        }
    }
    /* A header and the bytes behind it must agree. */
    Bytes ab = Block(1024, 1, 2, 2);
    // The header announces two data blocks, so the chunk must be three blocks long. Two are
    // refused and three are accepted, and a caller that wants just the check may pass no place for
    // the header.
    ab.resize(2 * WEX_STREAM_BLOCK);
    uint32_t ulDetail = 0;
    EXPECT_EQ(WexChunkDecode(nullptr, ab.data(), ab.size(), &ulDetail), eWexStreamBadChunkSize);
    ab.resize(3 * WEX_STREAM_BLOCK);
    EXPECT_EQ(WexChunkDecode(nullptr, ab.data(), ab.size(), nullptr), eWexStreamOk);
}

TEST_F(WexStreamTest, TheDirectoryDecoderRefusesRecordsThatDoNotFit)
{
    // Writes one record into a block: magic, type 1 and action 1, the record length at byte 6 and
    // the name length at byte 36. The length values are stored as given, right or wrong. The block
    // is the last argument, so calls can be nested to put several records into one.
    auto fnRecord = [](size_t nAt, uint16_t uLength, uint16_t uName, Bytes ab = Bytes(WEX_STREAM_BLOCK, 0)) {
        kt::PutLe32(ab.data() + nAt, 0x74257691);
        ab[nAt + 4] = 1;
        ab[nAt + 5] = 1;
        kt::PutLe16(ab.data() + nAt + 6, uLength);
        kt::PutLe16(ab.data() + nAt + 36, uName);
        return ab;
    };
    struct CaseS {
        const char *pstrName;
        Bytes ab;
        WexStreamResultE eResult;
        size_t nOffset;
    };
    Bytes abTwo = fnRecord(48, 48, 8, fnRecord(0, 48, 8));
    Bytes abBadType = fnRecord(0, 48, 8);
    abBadType[4] = 2;
    // A record is 32 fixed bytes, an 8-byte name head and the name, in steps of 8. So 32 has no
    // room for the head, 44 is not a multiple of 8, and 48 leaves 8 bytes, one too few for a name
    // of 9. Two good records end at 96, where zeros stand in place of a magic.
    const CaseS atCases[] = {
        {"a block with neither record nor terminator", Bytes(WEX_STREAM_BLOCK, 0), eWexStreamBadMagic, 0},
        {"two records and no terminator with 4000 bytes left", abTwo, eWexStreamBadMagic, 96},
        {"a record of 32 bytes", fnRecord(0, 32, 0), eWexStreamBadRecord, 0},
        {"a record of 44 bytes", fnRecord(0, 44, 0), eWexStreamBadRecord, 0},
        {"a name longer than its record", fnRecord(0, 48, 9), eWexStreamBadName, 0},
        {"an entry type of 2", abBadType, eWexStreamBadEntryType, 0},
    };
    for (const CaseS &c : atCases) {
        SCOPED_TRACE(c.pstrName);
        std::vector<WexDirectoryEntryT> v;
        // Starts at 99 so that an expected offset of 0 shows the decoder has set it.
        size_t nOffset = 99;
        EXPECT_EQ(WexDirectoryBlockDecode(c.ab.data(), c.ab.size(), &v, &nOffset), c.eResult);
        EXPECT_EQ(nOffset, c.nOffset);
    }
    /* A block that ends at 4056 with a record that runs 8 bytes past it. */
    Bytes abPast(WEX_STREAM_BLOCK, 0);
    size_t nAt = 0;
    // 84 records of 48 bytes end at 4032 and leave 64 bytes.
    for (int i = 0; i < 84; ++i) {
        ASSERT_TRUE(WexDirectoryBlockAppend(abPast.data(), &nAt, 1, 1, 1, "12345678", 8));
    }
    ASSERT_EQ(nAt, 4032u);
    // A length of 72 at 4032 ends at 4104, while the block ends at 4096.
    Bytes abCut = fnRecord(4032, 72, 8, abPast);
    std::vector<WexDirectoryEntryT> v;
    size_t nOffset = 0;
    EXPECT_EQ(WexDirectoryBlockDecode(abCut.data(), abCut.size(), &v, &nOffset), eWexStreamRecordPastBlock);
    EXPECT_EQ(nOffset, 4032u);
    EXPECT_EQ(v.size(), 84u) << "the records before it were read";
    /* 24 bytes left hold no terminator and end the block. */
    Bytes abFull = abPast;
    nAt = 4032;
    // A record with an empty name takes 40 bytes, from 4032 to 4072.
    ASSERT_TRUE(WexDirectoryBlockAppend(abFull.data(), &nAt, 1, 1, 1, "", 0));
    // A name of one character needs 48 bytes and 24 are left. The append must refuse without
    // moving the position, so that the caller can close this block and start another.
    ASSERT_FALSE(WexDirectoryBlockAppend(abFull.data(), &nAt, 1, 1, 1, "y", 1));
    EXPECT_EQ(nAt, 4072u);
    // Closing with 24 bytes left writes nothing, as the check for zeros at the end shows, and the
    // decoder takes the block as complete.
    WexDirectoryBlockClose(abFull.data(), nAt);
    v.clear();
    EXPECT_EQ(WexDirectoryBlockDecode(abFull.data(), abFull.size(), &v, nullptr), eWexStreamOk);
    EXPECT_EQ(v.size(), 85u);
    EXPECT_TRUE(std::all_of(abFull.begin() + 4072, abFull.end(), [](uint8_t b) { return b == 0; }));
}

/*
 * One record laid out by hand: the fixed part, then name records of
 * (type, size, name).  The record length is 32 plus the sizes unless given.
 */
struct HandName {
    uint8_t uType;
    // Stored as the size of the name record, whatever the name's real length, so a test can make
    // the two disagree.
    uint16_t uSize;
    std::string strName;
};
// Two arguments have a value that means "work it out": a uLength of 0 gives the sum of the sizes,
// and a uCount of 0xFF the number of names. A record can therefore claim 0 names, but not a length
// of 0.
void PutRecord(Bytes *pab, size_t nAt, uint8_t uEntryType, uint8_t uAction, uint32_t ulMask,
               const std::vector<HandName> &vNames, uint16_t uLength = 0, uint8_t uCount = 0xFF)
{
    uint16_t uSum = 32;
    for (const HandName &t : vNames) {
        uSum = static_cast<uint16_t>(uSum + t.uSize);
    }
    kt::PutLe32(pab->data() + nAt, 0x74257691);
    (*pab)[nAt + 4] = uEntryType;
    (*pab)[nAt + 5] = uAction;
    kt::PutLe16(pab->data() + nAt + 6, uLength != 0 ? uLength : uSum);
    // The inode is derived from the position, so it tells which record came back: the one at 48
    // has inode 548.
    kt::PutLe32(pab->data() + nAt + 8, 500 + static_cast<uint32_t>(nAt));
    kt::PutLe32(pab->data() + nAt + 12, 7);
    kt::PutLe32(pab->data() + nAt + 16, ulMask);
    (*pab)[nAt + 20] = uCount != 0xFF ? uCount : static_cast<uint8_t>(vNames.size());
    (*pab)[nAt + 21] = 0;
    // A name record has its type at byte 0, its size at 2, the name's length at 4 and the name
    // from 8. The next record is placed by the stated size, while the whole name is copied even
    // where it is longer than that.
    size_t nName = nAt + 32;
    for (const HandName &t : vNames) {
        (*pab)[nName] = t.uType;
        kt::PutLe16(pab->data() + nName + 2, t.uSize);
        kt::PutLe16(pab->data() + nName + 4, static_cast<uint16_t>(t.strName.size()));
        std::copy(t.strName.begin(), t.strName.end(), pab->begin() + static_cast<long>(nName + 8));
        nName += t.uSize;
    }
}

TEST_F(WexStreamTest, TheDirectoryDecoderReturnsWholeRecordsAndSaysWhatIsWrongWithTheirNames)
{
    /* Two records, the second with an NFS name and a unicode name, then a terminator. */
    Bytes ab(WEX_STREAM_BLOCK, 0);
    PutRecord(&ab, 0, 1, 1, 0x1, {{0, 16, "alpha"}});
    // The mask 0x5 has bits 0 and 2 set, one for each of the two name types. The record takes 32 +
    // 16 + 16 = 64 bytes, so the terminator belongs at 48 + 64 = 112. The length 8 is given
    // because the name contains zero bytes, at which a plain C string would end.
    PutRecord(&ab, 48, 1, 0, 0x5, {{0, 16, "beta"}, {2, 16, std::string("b\0e\0t\0a\0", 8)}});
    kt::PutLe32(ab.data() + 112, 0x74257691);
    std::vector<WexDirectoryEntryT> v;
    size_t nOffset = 0;
    ASSERT_EQ(WexDirectoryBlockDecode(ab.data(), ab.size(), &v, &nOffset), eWexStreamOk);
    // On success the offset is that of the terminator.
    EXPECT_EQ(nOffset, 112u);
    ASSERT_EQ(v.size(), 2u);
    EXPECT_EQ(v[0].strName, "alpha");
    EXPECT_EQ(v[0].ulInode, 500u);
    EXPECT_EQ(v[0].ulGeneration, 7u);
    EXPECT_EQ(v[0].ulAction, 1u);
    EXPECT_EQ(v[1].nOffset, 48u);
    EXPECT_EQ(v[1].ulInode, 548u);
    EXPECT_EQ(v[1].ulAction, 0u);
    EXPECT_EQ(v[1].ulNameMask, 0x5u);
    EXPECT_EQ(v[1].ulNameCount, 2u);
    ASSERT_EQ(v[1].vNames.size(), 2u);
    EXPECT_EQ(v[1].vNames[0].ulType, 0u);
    EXPECT_EQ(v[1].vNames[0].strName, "beta");
    EXPECT_EQ(v[1].vNames[1].ulType, 2u);
    EXPECT_EQ(v[1].vNames[1].strName, std::string("b\0e\0t\0a\0", 8));
    for (const WexDirectoryEntryT &t : v) {
        EXPECT_EQ(t.eNameFault, eWexDirentNamesOk);
    }

    /* Name records that do not hold together: the record still comes back, with what is wrong and where. */
    struct NameCase {
        const char *pstrName;
        uint32_t ulMask;
        std::vector<HandName> vNames;
        uint16_t uLength;
        uint8_t uCount;
        WexDirectoryNameFaultE eFault;
        uint32_t ulFaultSize;
        size_t nNamesEnd;
    };
    // The mask 0x1 allows type 0 alone, so type 2 is known but outside it. A name record that is
    // refused leaves the end at 32, where it started; one good record of 16 bytes in an entry of
    // 56 moves it to 48. Lengths are given where the sum of sizes would itself make the entry
    // invalid or hide the fault.
    const NameCase atNames[] = {
        {"name type 5", 0x1, {{5, 16, "x"}}, 0, 0xFF, eWexDirentNameBadType, 16, 32},
        {"a type outside the mask", 0x1, {{2, 16, "x"}}, 0, 0xFF, eWexDirentNameOutsideMask, 16, 32},
        {"a misaligned record", 0x1, {{0, 12, "x"}}, 48, 0xFF, eWexDirentNameMisaligned, 12, 32},
        {"a record of 0 bytes", 0x1, {{0, 0, ""}}, 48, 0xFF, eWexDirentNameBadSize, 0, 32},
        {"a record past its entry", 0x1, {{0, 24, "x"}}, 48, 0xFF, eWexDirentNameBadSize, 24, 32},
        {"a name longer than its record", 0x1, {{0, 16, "123456789"}}, 48, 0xFF, eWexDirentNameTooLong, 16, 32},
        {"records short of the entry", 0x1, {{0, 16, "x"}}, 56, 0xFF, eWexDirentNamesShort, 0, 48},
        {"a count beyond the records", 0x1, {{0, 16, "x"}}, 0, 2, eWexDirentNamesShort, 0, 49},
        {"no name records at all", 0x0, {}, 40, 0, eWexDirentNamesShort, 0, 32},
    };
    for (const NameCase &c : atNames) {
        SCOPED_TRACE(c.pstrName);
        Bytes abCase(WEX_STREAM_BLOCK, 0);
        PutRecord(&abCase, 0, 1, 1, c.ulMask, c.vNames, c.uLength, c.uCount);
        WexDirectoryDecodeT tDecode;
        std::vector<WexDirectoryEntryT> vCase;
        WexStreamResultE e = WexDirectoryBlockDecode(abCase.data(), abCase.size(), &vCase, nullptr, &tDecode);
        // A record that is refused outright never reaches the vector, and its details are then in
        // tRefused.
        const WexDirectoryEntryT &t = vCase.empty() ? tDecode.tRefused : vCase[0];
        // The block has no terminator behind its record, so even when the record is taken the
        // decoder can go on to report a bad magic.
        EXPECT_TRUE(e == eWexStreamOk || e == eWexStreamBadName || e == eWexStreamBadMagic) << WexStreamResultText(e);
        EXPECT_EQ(t.eNameFault, c.eFault);
        EXPECT_EQ(t.ulFaultSize, c.ulFaultSize);
        EXPECT_EQ(t.nNamesEnd, c.nNamesEnd);
    }

    /* An entry of another type: refused unless the caller keeps it to pass it over. */
    Bytes abOther(WEX_STREAM_BLOCK, 0);
    PutRecord(&abOther, 0, 2, 1, 0x1, {{0, 16, "odd"}});
    PutRecord(&abOther, 48, 1, 1, 0x1, {{0, 16, "even"}});
    // Two records of 48 bytes put the terminator at 96.
    kt::PutLe32(abOther.data() + 96, 0x74257691);
    std::vector<WexDirectoryEntryT> vOther;
    // By default the odd type at the front ends the decoding, and the good record behind it is not
    // returned either.
    EXPECT_EQ(WexDirectoryBlockDecode(abOther.data(), abOther.size(), &vOther, nullptr), eWexStreamBadEntryType);
    EXPECT_TRUE(vOther.empty());
    WexDirectoryDecodeT tKeep;
    // With this set both records come back, and the caller can pass over the first by its type.
    tKeep.bKeepOtherTypes = true;
    ASSERT_EQ(WexDirectoryBlockDecode(abOther.data(), abOther.size(), &vOther, nullptr, &tKeep), eWexStreamOk);
    ASSERT_EQ(vOther.size(), 2u);
    EXPECT_EQ(vOther[0].ulType, 2u);
    EXPECT_EQ(vOther[1].strName, "even");

    /* A bad magic where a terminator could stand (32 to 39 bytes left) is refused, with the magic it found. */
    Bytes abTail(WEX_STREAM_BLOCK, 0);
    size_t nAt = 0;
    for (int i = 0; i < 83; ++i) {
        ASSERT_TRUE(WexDirectoryBlockAppend(abTail.data(), &nAt, 1, 1, 1, "12345678", 8));
    }
    // 83 * 48 = 3984, and two records with empty names add 40 each: 4064, which leaves exactly 32
    // bytes.
    ASSERT_TRUE(WexDirectoryBlockAppend(abTail.data(), &nAt, 1, 1, 1, "", 0));
    ASSERT_TRUE(WexDirectoryBlockAppend(abTail.data(), &nAt, 1, 1, 1, "", 0));
    ASSERT_EQ(WEX_STREAM_BLOCK - nAt, 32u);
    // Written into the space where the terminator would go. The 85 records before it must still be
    // returned, and the offset must name this place.
    kt::PutLe32(abTail.data() + nAt, 0x11223344);
    WexDirectoryDecodeT tTail;
    std::vector<WexDirectoryEntryT> vTail;
    size_t nTail = 0;
    EXPECT_EQ(WexDirectoryBlockDecode(abTail.data(), abTail.size(), &vTail, &nTail, &tTail), eWexStreamBadMagic);
    EXPECT_EQ(nTail, nAt);
    EXPECT_EQ(tTail.tRefused.ulMagic, 0x11223344u);
    EXPECT_EQ(vTail.size(), 85u);
    /* The same block closed by its terminator is whole. */
    WexDirectoryBlockClose(abTail.data(), nAt);
    vTail.clear();
    EXPECT_EQ(WexDirectoryBlockDecode(abTail.data(), abTail.size(), &vTail, nullptr), eWexStreamOk);
    EXPECT_EQ(vTail.size(), 85u);
}

/* A frame around deflated bytes, laid out by hand. */
Bytes Frame(const Bytes &abChunk, uint32_t ulMagic = 0x010B0D33, uint32_t ulVersion = 1, long lLengthDelta = 0)
{
    // compressBound gives the worst case for the buffer, and compress2 then sets n to the size
    // really used.
    uLongf n = compressBound(abChunk.size());
    Bytes abZ(n);
    EXPECT_EQ(compress2(abZ.data(), &n, abChunk.data(), abChunk.size(), 6), Z_OK);
    // Header and data are padded to whole blocks of 4096: for 100 deflated bytes, 132 is rounded
    // up to 4096.
    Bytes ab((32 + n + 4095) / 4096 * 4096, 0);
    kt::PutLe32(ab.data(), ulMagic);
    kt::PutLe32(ab.data() + 4, ulVersion);
    // The length at byte 8 counts the deflated bytes without header or padding. lLengthDelta
    // falsifies it while the data itself stays intact.
    kt::PutLe32(ab.data() + 8, static_cast<uint32_t>(static_cast<long>(n) + lLengthDelta));
    memcpy(ab.data() + 32, abZ.data(), n);
    return ab;
}

TEST_F(WexStreamTest, TheFrameDecoderRefusesBadFramesAndStopsInflatingAtTheLargestChunk)
{
    // A header that announces one block, with one block behind it: the frame built from it has to
    // inflate to exactly these bytes.
    Bytes abChunk = Block(1024, 3, 1, 1);
    abChunk.resize(2 * WEX_STREAM_BLOCK, 0x5A);
    // The same size, but the header announces two blocks. The zlib stream is sound, so the fault
    // can be found only after inflating.
    Bytes abWrongSize = Block(1024, 3, 2, 2);
    abWrongSize.resize(2 * WEX_STREAM_BLOCK, 0x5A);
    /* 3 MB of zeros deflate to a few kilobytes. */
    Bytes abBomb = Block(1024, 3, 512, 512);
    // The largest chunk is a header and 512 blocks, 513 * 4096 = 2101248 bytes. This one inflates
    // to 3145728, though its header is valid.
    abBomb.resize(3 * 1024 * 1024, 0);
    Bytes abLong = Frame(abChunk);
    kt::PutLe32(abLong.data() + 8, 2166753);
    struct CaseS {
        const char *pstrName;
        Bytes ab;
        WexStreamResultE eResult;
    };
    // A length 4 bytes short cuts off the checksum that ends a zlib stream, and 5000 bytes more
    // than the data reach past the padded frame.
    const CaseS atCases[] = {
        {"a good frame", Frame(abChunk), eWexStreamOk},
        {"wrong magic", Frame(abChunk, 0x010B0D34), eWexStreamBadMagic},
        {"version 2", Frame(abChunk, 0x010B0D33, 2), eWexStreamBadVersion},
        {"C of 0", Frame(abChunk, 0x010B0D33, 1, -static_cast<long>(Frame(abChunk).size())), eWexStreamBadLength},
        {"C above 2,166,752", abLong, eWexStreamBadLength},
        {"C beyond the bytes given", Frame(abChunk, 0x010B0D33, 1, 5000), eWexStreamBadLength},
        {"C cuts the zlib stream", Frame(abChunk, 0x010B0D33, 1, -4), eWexStreamBadZlib},
        {"inflates to one block less than its header says", Frame(abWrongSize), eWexStreamBadChunkSize},
        {"inflates beyond the largest chunk", Frame(abBomb), eWexStreamBadChunkSize},
        {"a frame header alone", Bytes(31, 0), eWexStreamShort},
    };
    for (const CaseS &c : atCases) {
        SCOPED_TRACE(c.pstrName);
        Bytes abOut;
        EXPECT_EQ(WexFrameInflate(c.ab.data(), c.ab.size(), &abOut), c.eResult);
        if (c.eResult == eWexStreamOk) {
            EXPECT_EQ(abOut, abChunk);
        } else {
            // A refused frame must leave no partly inflated bytes for the caller.
            EXPECT_TRUE(abOut.empty());
        }
    }
}

TEST_F(WexStreamTest, AStreamNameTheHeaderCannotCarryIsLeftOutAndTheTransferGoesOn)
{
    m_o->tOutput.ulStreamBlock = 5;
    Bytes ab = Capture([&] {
        wexfill::StartStream(m_o, 80, eWexEaNtAlternateData, 0, 10);
        WexExtendedAttributeO oStream = wexfill::Header(m_o)->oExtendedAttributes;
        // One byte over the limit of 1024. The buffer comes from the pool because the header's
        // stream object owns its name and frees it with itself.
        oStream->ulNameLength = 1025;
        oStream->tName.pData = MemAllocateFromPool(1025, MemGetDefaultPoolId());
        oStream->tName.lSize = 1025;
        memset(oStream->tName.pData, 'n', 1025);
        // Gives the stream some content, so that leaving it out also means dropping data that was
        // waiting.
        ASSERT_TRUE(wexfill::Entry(m_o, 0, reinterpret_cast<const ByteT *>("0123456789"), 10));
        // The flush reports success although it sends nothing: one unusable name must not end the
        // transfer.
        EXPECT_TRUE(WexBackupFlushChunk(m_o, TRUE));
        EXPECT_EQ(m_o->tOutput.ulStreamBlock, 5u) << "nothing was sent";
        /* A name of 1024 bytes still fits. */
        wexfill::StartStream(m_o, 81, eWexEaNtAlternateData, 0, 10);
        // Fetched again, since the pointer from before belongs to the stream that was left out.
        oStream = wexfill::Header(m_o)->oExtendedAttributes;
        oStream->ulNameLength = 1024;
        oStream->tName.pData = MemAllocateFromPool(1024, MemGetDefaultPoolId());
        oStream->tName.lSize = 1024;
        memset(oStream->tName.pData, 'm', 1024);
        EXPECT_TRUE(WexBackupFlushChunk(m_o, TRUE));
    });
    EXPECT_FALSE(m_o->bInternalError);
    EXPECT_TRUE(TraceCapture::Contains("Attribute stream of inode 80 left out: name of 1025 bytes"));
    // Just the second stream's header was captured, with no part of the first.
    ASSERT_EQ(ab.size(), WEX_STREAM_BLOCK);
    WexHeaderO o = nullptr;
    ASSERT_EQ(WexHeaderDecode(&o, ab.data(), ab.size(), nullptr), eWexStreamOk);
    EXPECT_EQ(o->ulInode, 81u);
    // Block number 5 was not used up by the stream left out, so the numbering has no gap.
    EXPECT_EQ(o->ulBlock, 5u);
    EXPECT_EQ(o->oExtendedAttributes->ulNameLength, 1024u);
    // The name has no terminating zero, so its length is passed along.
    EXPECT_EQ(std::string(static_cast<char *>(o->oExtendedAttributes->tName.pData), 1024), std::string(1024, 'm'));
    ObjRelease(o);
}

TEST_F(WexStreamTest, TheObjectsLayOutTheirFieldsAsTheirDescriptorsSay)
{
    // Pairs an object with the field count its descriptor must have and with the offsets of chosen
    // fields. A member moved or added in a structure without the same change in its descriptor
    // shows up here.
    struct ClassS {
        void *o;
        long lFields;
        std::vector<std::pair<long, size_t>> vOffsets; /* field index, offset */
    };
    WexHeaderO h = WexHeaderNew();
    WexInodeO i = WexInodeNew();
    WexExtendedAttributeO e = WexExtendedAttributeNew();
    const ClassS at[] = {
        {h, 15,
         {{7, offsetof(WexHeaderS, ulHoleEntries)}, {8, offsetof(WexHeaderS, atHoles)},
          {9, offsetof(WexHeaderS, oInode)}, {10, offsetof(WexHeaderS, oExtendedAttributes)},
          {11, offsetof(WexHeaderS, atData)}, {12, offsetof(WexHeaderS, ulBlock)},
          {14, offsetof(WexHeaderS, ulAttributeTypes)}}},
        {i, 19,
         {{6, offsetof(WexInodeS, ullSize)}, {7, offsetof(WexInodeS, lAccessTime)},
          {18, offsetof(WexInodeS, ulWindowsAttributes)}}},
        {e, 7,
         {{2, offsetof(WexExtendedAttributeS, ullLength)}, {3, offsetof(WexExtendedAttributeS, ulFlags)},
          {6, offsetof(WexExtendedAttributeS, tName)}}},
    };
    for (const ClassS &c : at) {
        const ObjDbDataT *pt = ObjGetDbData(c.o);
        ASSERT_NE(pt, nullptr);
        // Checked with ASSERT before the loop, because the loop indexes the field table by
        // position.
        ASSERT_EQ(pt->lFieldCount, c.lFields);
        for (auto [lIndex, nOffset] : c.vOffsets) {
            EXPECT_EQ(pt->atFields[lIndex].lObjOffset, static_cast<long>(nOffset)) << "field " << lIndex;
        }
    }
    /* A header owns its inode and stream (the sanitizer build would report a leak). */
    h->oInode = i;
    // From here on the header is the one to release; i and e must not be released separately.
    h->oExtendedAttributes = e;
    e->tName.pData = MemAllocateFromPool(5, MemGetDefaultPoolId());
    e->tName.lSize = 5;
    EXPECT_TRUE(ObjRelease(h));
}

} // namespace
