/*
 * wexstatus_test.cpp - what a backup tells the listener: the first-error
 * rule on the statistics record; the status messages of a compressed
 * transfer as the test, registered as the listener (process 50), receives
 * them from wexserver's test build; and the disk-space report of the
 * temporary, database and trace directories, on separate tmpfs mounts in a
 * private mount namespace, written into the product log.
 */
#include <sys/mount.h>
#include <sys/statvfs.h>

#include "coding.h"

#include "wexbackup.h"
#include "wexharness.h"

namespace {

using namespace wexharness;
using wexpeer::Bytes;
using wexpeer::Script;

/* ---- The first-error rule ---------------------------------------------------------------------------------- */

void Record(KtHulmTransferStatsExtO o, long lCode, const char *pstrFormat, ...) __attribute__((format(printf, 3, 4)));
// A variadic call cannot be forwarded as it stands, so the arguments travel as a va_list. The
// separate declaration above carries the format attribute, which GCC does not accept in this place
// on a definition.
void Record(KtHulmTransferStatsExtO o, long lCode, const char *pstrFormat, ...)
{
    va_list tArgs;
    va_start(tArgs, pstrFormat);
    WexSetErrorInfo(o, lCode, pstrFormat, tArgs);
    va_end(tArgs);
}

// The detail text names the code it was recorded with, so comparing errorCode and pstrErrorStr
// together shows that number and text come from the same call.
TEST(WexErrorRecordTest, TheFirstErrorStaysAndWarningsGiveWayToLaterCodes)
{
    StartWithTestHome();
    ASSERT_TRUE(KtRecInitialize());
    struct CaseS {
        const char *pstrName;
        std::vector<long> vCodes;
        long lCode;
        const char *pstrText;
    };
    // A code outside the catalogue leaves the record untouched. In the last case 2011 is such a
    // code, so the record still has errorCode 0 and no text when 3016 arrives and becomes its
    // first error.
    const CaseS atCases[] = {
        {"2005, 3009, 3016: the first error", {2005, 3009, 3016}, 3009,
         "An internal processing error has occurred. detail 3009"},
        {"3009, 2005: the error stays", {3009, 2005}, 3009, "An internal processing error has occurred. detail 3009"},
        {"1001, 2005: information gives way", {1001, 2005}, 2005, "Unable to retrieve file information. detail 2005"},
        {"2005, 2001: a later warning replaces it", {2005, 2001}, 2001,
         "Unable to open file for reading/writing. detail 2001"},
        {"a code outside the catalogue", {9999}, 0, nullptr},
        {"2005, then codes outside the catalogue", {2005, 2011, 3999, 4001}, 2005,
         "Unable to retrieve file information. detail 2005"},
        {"the compression failure's 2011 and then 3016", {2011, 3016}, 3016,
         "A network error has occurred. detail 3016"},
    };
    for (const CaseS &c : atCases) {
        SCOPED_TRACE(c.pstrName);
        // Each case gets its own record; a reused one would carry the previous case's error into
        // the next.
        auto *o = static_cast<KtHulmTransferStatsExtO>(KtRecNew(KT_HULM_TRANSFER_STATS_EXT_MAGIC));
        for (long lCode : c.vCodes) {
            Record(o, lCode, "detail %ld", lCode);
        }
        EXPECT_EQ(o->errorCode, c.lCode);
        if (c.pstrText == nullptr) {
            EXPECT_EQ(o->pstrErrorStr, nullptr);
        } else {
            EXPECT_STREQ(o->pstrErrorStr, c.pstrText);
        }
        ObjRelease(o);
    }
    /* No record: nothing happens. */
    Record(nullptr, 3009, "x");

    auto *o = static_cast<KtHulmTransferStatsExtO>(KtRecNew(KT_HULM_TRANSFER_STATS_EXT_MAGIC));
    WexSetCurFile(o, "/export/home/a");
    char *pstrFirst = o->pstrCurFile;
    WexSetCurFile(o, "/export/home/a");
    // EXPECT_EQ on two char pointers compares addresses, not text, so this checks that the stored
    // string was not swapped for another copy of the same name.
    EXPECT_EQ(o->pstrCurFile, pstrFirst) << "the same name leaves the record as it is";
    WexSetCurFile(o, "/export/home/b");
    EXPECT_STREQ(o->pstrCurFile, "/export/home/b");
    ObjRelease(o);
}

/* ---- Transfers of the test build ----------------------------------------------------------------------------- */

/* Exactly n bytes from the socket, within 30 seconds; fewer at the end or on a time-out. */
Bytes ReadExactly(int iFd, size_t n)
{
    // The buffer starts at the full size and is cut to what arrived, so callers detect a short
    // read by comparing size() with n.
    Bytes ab(n);
    size_t nDone = 0;
    while (nDone < n) {
        pollfd t{iFd, POLLIN, 0};
        // The 30 seconds start anew with every wait. A throttled stream that arrives in small
        // pieces is therefore not cut off as long as something keeps coming.
        if (poll(&t, 1, 30000) <= 0) {
            break;
        }
        ssize_t r = read(iFd, ab.data() + nDone, n - nDone);
        if (r <= 0) {
            break;
        }
        nDone += static_cast<size_t>(r);
    }
    ab.resize(nDone);
    return ab;
}

/* What the filer received: each chunk's header, its uncompressed and its sent block counts. */
struct Received {
    // Header types in order of arrival, the start and end headers included.
    std::vector<uint32_t> vTypes;
    uint32_t ulBlocks = 0;     /* uncompressed blocks before the end header */
    uint32_t ulSentBlocks = 0; /* blocks on the wire before the end header */
    // Set only once an end header has been decoded. The tests assert it first, because the counts
    // are incomplete when the reading stopped early.
    bool bEnded = false;
};

// Plays the filer for one whole transfer, then turns what the listener and the product log
// received into values to compare. Transfer() counts blocks on its own side of the socket, and the
// tests hold the server's reported byte counts against those counts.
class WexStatusTest : public WexHarness {
public:
    /* A transfer from the filer's side: the stream read to its end header and acknowledged. */
    Received Transfer(uint32_t ulOptions, uint32_t ulThrottle = 0)
    {
        Received t;
        wexpeer::Request tRequest;
        tRequest.ulOptions = ulOptions;
        tRequest.ulThrottle = ulThrottle;
        // The script covers only the exchange of known length. The stream is read by hand after
        // it, since the size of each frame or chunk is known only from its header.
        EXPECT_EQ(Run(Script().Open(0x0004000B, 11, 21).Send(wexpeer::RequestBlock(tRequest)).Send(wexpeer::EndOfRound())),
                  "");
        int iFd = Peer().Fd();
        Bytes abStart = ReadExactly(iFd, WEX_STREAM_BLOCK);
        EXPECT_EQ(abStart.size(), WEX_STREAM_BLOCK);
        WexStartReplyT tReply;
        // The size test comes first and short-circuits, so the decoder is not handed a pointer
        // into a buffer that came up short.
        if (abStart.size() != WEX_STREAM_BLOCK ||
            WexStartReplyDecode(&tReply, abStart.data() + WEX_HEADER_AT_DATA_AREA, WEX_HEADER_DATA_AREA_SIZE) !=
                eWexStreamOk) {
            // The ASSERT macros return without a value and do not compile in a function that
            // returns one, hence ADD_FAILURE followed by an explicit return or break.
            ADD_FAILURE() << "no start header";
            return t;
        }
        // The server's reply decides how the stream is read, not the option that was requested:
        // with EnableCompression=FALSE the server answers a request for compression with a plain
        // stream.
        bool bCompressed = (tReply.ulFlags & WEX_REPLY_FLAG_COMPRESSED) != 0;
        t.vTypes.push_back(eWexHeaderStart);
        // The start header is one block and is never framed, so it counts the same in both totals.
        t.ulBlocks = t.ulSentBlocks = 1;
        // The server holds the data back until this ICS word arrives; without it the session would
        // end on the negotiation timeout.
        EXPECT_EQ(Run(Script().SendWord(0x1C5)), "");
        while (!t.bEnded) {
            Bytes abChunk;
            size_t nSent = 0;
            if (bCompressed) {
                Bytes abFrame = ReadExactly(iFd, WEX_FRAME_HEADER_SIZE);
                size_t nFrame = 0;
                if (WexFrameHeaderDecode(abFrame.data(), abFrame.size(), nullptr, &nFrame) != eWexStreamOk) {
                    ADD_FAILURE() << "not a frame";
                    break;
                }
                // nFrame is the length of the whole frame, so the header bytes already read are
                // taken off before the rest is fetched and appended.
                Bytes abRest = ReadExactly(iFd, nFrame - WEX_FRAME_HEADER_SIZE);
                abFrame.insert(abFrame.end(), abRest.begin(), abRest.end());
                if (WexFrameInflate(abFrame.data(), abFrame.size(), &abChunk) != eWexStreamOk) {
                    ADD_FAILURE() << "a frame that does not inflate";
                    break;
                }
                // The frame's full length counts, its header included, because the listener is
                // told the bytes that crossed the wire.
                nSent = nFrame / WEX_STREAM_BLOCK;
            } else {
                abChunk = ReadExactly(iFd, WEX_STREAM_BLOCK);
                if (abChunk.size() != WEX_STREAM_BLOCK) {
                    ADD_FAILURE() << "the stream ended before its end header";
                    break;
                }
                // The header block says how many data blocks follow it. A file of 300,000 bytes
                // needs 74 blocks of 4096, so its chunk is 75 blocks long; a count of 0 reads
                // nothing more.
                Bytes abData = ReadExactly(iFd, WEX_STREAM_BLOCK * kt::GetLe32(abChunk.data() + WEX_HEADER_AT_DATA_BLOCKS));
                abChunk.insert(abChunk.end(), abData.begin(), abData.end());
                nSent = abChunk.size() / WEX_STREAM_BLOCK;
            }
            WexHeaderO o = nullptr;
            // Both branches end with the same uncompressed chunk, header block first, so one
            // decoder checks them alike.
            if (WexChunkDecode(&o, abChunk.data(), abChunk.size(), nullptr) != eWexStreamOk) {
                ADD_FAILURE() << "a chunk the decoder refuses";
                break;
            }
            t.vTypes.push_back(static_cast<uint32_t>(o->eType));
            t.bEnded = o->eType == eWexHeaderEnd;
            // The end header stays out of both totals, since the last status, which the tests
            // compare with them, is sent before that header.
            if (!t.bEnded) {
                // The 1 is the header block itself. On a plain stream this equals nSent, so the
                // two totals differ only through compression.
                t.ulBlocks += 1 + o->ulBlocksUntilNextHeader;
                t.ulSentBlocks += static_cast<uint32_t>(nSent);
            }
            ObjRelease(o);
        }
        // The empty second softlock round has to precede the acknowledgement. The tests look at
        // statuses and log lines after this point, when the process has already exited.
        EXPECT_EQ(Run(Script().Send(wexpeer::EndOfRound()).SendWord(1).ExpectWord(1).Close().ExpectEnd()), "");
        EXPECT_EQ(ExitStatus(), 0);
        return t;
    }

    /* The status messages the listener received, decoded as its own records. */
    std::vector<KtHulmStatusO> Statuses()
    {
        // The records are handed over to the caller, which releases each one after its last use.
        std::vector<KtHulmStatusO> v;
        for (void *o : ListenerObjects(KT_HULM_STATUS_MSG)) {
            EXPECT_TRUE(ObjCheckType(o, KT_HULM_STATUS_MAGIC));
            v.push_back(static_cast<KtHulmStatusO>(o));
        }
        return v;
    }

    /* The product-log lines of one level, without the relationship's title. */
    std::vector<std::string> Lines(long lLevel)
    {
        // The title is built from the default request's path and filer, and lines without it are
        // left out. It ends in a space, so the remainder begins directly with the message.
        const std::string strTitle = "/export/home filer1:/vol/vol1/replica ";
        std::vector<std::string> v;
        for (const LogLine &t : LogLines()) {
            if (t.lLevel == lLevel && t.strText.rfind(strTitle, 0) == 0) {
                v.push_back(t.strText.substr(strTitle.size()));
            }
        }
        return v;
    }
};

TEST_F(WexStatusTest, TheListenerSeesCompressedBytesBothSizesAndTheFirstErrorAtOnce)
{
    Config("wex.cfg", "[Test Backup]\nStream=TRUE\nFiles=3\nFile Size=300000\nRecord Error=3009\n");
    Start();
    Received t = Transfer(WEX_OPTION_COMPRESSION, 1000);
    ASSERT_TRUE(t.bEnded);
    /* start, root directory, middle, three files of 74 blocks (one chunk each), end */
    EXPECT_EQ(t.vTypes, (std::vector<uint32_t>{1, 1024, 2, 1024, 1024, 1024, 3}));
    std::vector<KtHulmStatusO> v = Statuses();
    ASSERT_GE(v.size(), 3u);

    KtHulmStatusO ptFirst = v.front();
    EXPECT_EQ(ptFirst->lStatus, eKtStatusTransferring);
    EXPECT_EQ(ptFirst->llBytesTransferred, 0);
    EXPECT_EQ(ptFirst->oCompXferStats, nullptr) << "nothing is compressed before the start header";

    /* The error went out at once, with the status in force. */
    auto itError = std::find_if(v.begin(), v.end(), [](KtHulmStatusO p) {
        return p->oXferStatsExt != nullptr && static_cast<KtHulmTransferStatsExtO>(p->oXferStatsExt)->errorCode != 0;
    });
    ASSERT_NE(itError, v.end());
    // Still transferring, not quiescing: the error was reported during the transfer instead of
    // being held for the final status.
    EXPECT_EQ((*itError)->lStatus, eKtStatusTransferring);
    auto *ptErrorStats = static_cast<KtHulmTransferStatsExtO>((*itError)->oXferStatsExt);
    EXPECT_EQ(ptErrorStats->errorCode, 3009);
    EXPECT_STREQ(ptErrorStats->pstrErrorStr, "An internal processing error has occurred. Recorded by the test");

    KtHulmStatusO ptLast = v.back();
    EXPECT_EQ(ptLast->lStatus, eKtStatusQuiescing);
    // The cast comes before the multiplication so that the product is formed in 64 bits.
    EXPECT_EQ(ptLast->llBytesTransferred, static_cast<int64>(t.ulSentBlocks) * 4096)
        << "the blocks that crossed the wire before the end header";
    EXPECT_LT(t.ulSentBlocks, t.ulBlocks) << "the pattern compresses";
    auto *ptComp = static_cast<KtHulmCompTransferStatsO>(ptLast->oCompXferStats);
    ASSERT_NE(ptComp, nullptr);
    EXPECT_EQ(ptComp->llUncompBytesXferred, static_cast<int64>(t.ulBlocks) * 4096);
    EXPECT_EQ(ptComp->llCompBytesXferred, ptLast->llBytesTransferred);
    EXPECT_TRUE(ptComp->bCompressionON);
    // The request gives the throttle in KB/s and the status gives it in bytes: 1000 becomes
    // 1,024,000.
    EXPECT_EQ(ptLast->lCurrentThrottle, 1000 * 1024);
    auto *ptStats = static_cast<KtHulmTransferStatsExtO>(ptLast->oXferStatsExt);
    ASSERT_NE(ptStats, nullptr);
    // The stream holds four chunks of type 1024, but the root directory is not counted as a file.
    // The names count from 0, which makes file2 the third.
    EXPECT_EQ(ptStats->ullTotalXferFiles, 3);
    EXPECT_EQ(ptStats->ullFilesXferSoFar, 3);
    EXPECT_STREQ(ptStats->pstrCurFile, "file2");
    EXPECT_EQ(ptStats->errorCode, 3009);
    for (KtHulmStatusO p : v) {
        ObjRelease(p);
    }
}

TEST_F(WexStatusTest, WithoutCompressionTheBytesAreTheStreamBlocks)
{
    Config("wex.cfg", "[Test Backup]\nStream=TRUE\nFiles=1\nFile Size=5000\n");
    // Compression is switched off on the server while the request below still asks for it, so the
    // server's setting must win.
    Config("ketterow.cfg", "[Wex]\nEnableCompression=FALSE\n");
    Start();
    Received t = Transfer(WEX_OPTION_COMPRESSION);
    ASSERT_TRUE(t.bEnded);
    EXPECT_EQ(t.ulSentBlocks, t.ulBlocks);
    std::vector<KtHulmStatusO> v = Statuses();
    ASSERT_FALSE(v.empty());
    EXPECT_EQ(v.back()->llBytesTransferred, static_cast<int64>(t.ulBlocks) * 4096);
    EXPECT_EQ(v.back()->oCompXferStats, nullptr);
    EXPECT_EQ(v.back()->lCurrentThrottle, 0);
    for (KtHulmStatusO p : v) {
        ObjRelease(p);
    }
}

/* ---- The disk-space report ------------------------------------------------------------------------------------------- */

/*
 * tmpfs sizes (4096-byte pages) whose percent and megabytes stay put while
 * 4 to 255 pages are used: B mod 100 is 3 and B mod 256 is 255, so the
 * measurement reads 99 % and B / 256 MB however far the trace file has
 * grown within its first megabyte.
 */
constexpr long kPagesA = 66303;  /* 258 MB */
// Worked through: with 4 pages used, 130299 are free, and 130299 / 1303 gives 99 while 130299 /
// 256 gives 508. With 255 used, 130048 / 256 is still 508; one page more would make it 507.
constexpr long kPagesB = 130303; /* 508 MB */
constexpr long kPagesC = 258303; /* 1008 MB */
// The least use that reads 99 %: with only 3 pages used on the first size, 66300 / 663 would give
// 100.
constexpr long kPrefill = 4;

// Gives each directory a file system of known size. The namespace is made in SetUp(), before
// Start(), so the server sees the mounts as well.
class WexDiskSpaceTest : public WexStatusTest {
public:
    void SetUp() override
    {
        WexStatusTest::SetUp();
        // A skip or fatal failure in the base SetUp() returns only from that function, so it has
        // to be checked again here.
        if (IsSkipped() || HasFatalFailure()) {
            return;
        }
        // A new namespace can still share mount events with the old one, so the whole tree is made
        // private, or the tmpfs mounts could appear on the host. If unshare fails, the || keeps
        // the second call from altering the host's own root.
        if (unshare(CLONE_NEWNS) != 0 || mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) {
            GTEST_SKIP() << "private mount namespaces are not permitted here";
        }
    }

    /* A new tmpfs of lPages pages with lPrefill pages used; its mount point. */
    std::string Mount(long lPages, long lPrefill = kPrefill)
    {
        // The counter runs on through all cases of a test, so no mount point is used twice.
        std::string strPath = TestHome() + "/mnt" + std::to_string(++m_iMounts);
        mkdir(strPath.c_str(), 0700);
        std::string strOptions = "size=" + std::to_string(lPages * 4096);
        EXPECT_EQ(mount("tmpfs", strPath.c_str(), "tmpfs", 0, strOptions.c_str()), 0) << strerror(errno);
        EXPECT_TRUE(WriteWholeFile(strPath + "/prefill", std::string(static_cast<size_t>(lPrefill) * 4096, 'p')));
        m_vMounts.push_back(strPath);
        return strPath;
    }

    /* The three directories (each made inside its mount) in configure.cfg. */
    void Directories(const std::string &strTemp, const std::string &strDatabase, const std::string &strTrace)
    {
        for (const std::string &str : {strTemp, strDatabase, strTrace}) {
            mkdir(str.c_str(), 0700);
        }
        // The port and the trace stanza are written again together with the directories, as all
        // three sections share this file. Call it before Start(), so that the server finds the
        // directories in place.
        WriteConfig("configure.cfg", "[Machine]\nComms TcpPort=" + std::to_string(m_lPort) + "\n" + kTraceStanza +
                                         "[Directories]\ntmp=" + strTemp + "\ndatabase=" + strDatabase +
                                         "\nTrace=" + strTrace + "\n");
    }

    /* Every mount of the case still within the pages the chosen sizes allow. */
    void ExpectUsageInWindow()
    {
        for (const std::string &str : m_vMounts) {
            struct statvfs t {};
            ASSERT_EQ(statvfs(str.c_str(), &t), 0);
            uint64_t ullUsed = t.f_blocks - t.f_bfree;
            // This checks the premise of the expected lines: outside 4 to 255 used pages the
            // percent or megabyte figure changes, and a mismatch would say nothing about the
            // grouping.
            EXPECT_TRUE(ullUsed >= kPrefill && ullUsed <= 255) << str << " has " << ullUsed << " pages in use";
        }
        // The next case then checks only its own mounts.
        m_vMounts.clear();
    }

    int m_iMounts = 0;
    std::vector<std::string> m_vMounts;
};

TEST_F(WexDiskSpaceTest, EachGroupingOfTheThreeDirectoriesHasItsLines)
{
    struct CaseS {
        const char *pstrName;
        int iTemp; /* mount of each directory: 0 A, 1 B, 2 C */
        int iDatabase;
        int iTrace;
        std::vector<std::string> vLines;
    };
    const std::string strFailed = "Failed to write history record";
    // Take "temporary with trace": both sit on mount A and share the 258 MB line, while the
    // database is alone on B with 508 MB. The texts are compared exactly, including the two spaces
    // before the percentage when all three directories share one file system.
    const CaseS atCases[] = {
        {"all three on one file system", 0, 0, 0,
         {strFailed + " Database, Temporary and Trace directories have  99% space left (258Mb)"}},
        {"database with temporary", 0, 0, 1,
         {strFailed + " Database and Temporary directories have 99% space left (258Mb)",
          strFailed + " Trace directory has 99% space left (508Mb)"}},
        {"temporary with trace", 0, 1, 0,
         {strFailed + " Temporary and Trace directories have 99% space left (258Mb)",
          strFailed + " Database directory has 99% space left (508Mb)"}},
        {"database with trace", 1, 0, 0,
         {strFailed + " Temporary directory has 99% space left (508Mb)",
          strFailed + " Database and Trace directories have 99% space left (258Mb)"}},
        {"all apart", 0, 1, 2,
         {strFailed + " Temporary directory has 99% space left (258Mb)",
          strFailed + " Database directory has 99% space left (508Mb)",
          strFailed + " Trace directory has 99% space left (1008Mb)"}},
    };
    Config("wex.cfg", "[Test Backup]\nStream=TRUE\nFiles=1\nFile Size=100\nFailed Write=" + strFailed + "\n");
    for (const CaseS &c : atCases) {
        SCOPED_TRACE(c.pstrName);
        std::string astrMounts[3];
        const long alPages[3] = {kPagesA, kPagesB, kPagesC};
        // An index occurs twice when directories share a mount; the empty() test mounts it only
        // once, so they really land on the same file system.
        for (int i : {c.iTemp, c.iDatabase, c.iTrace}) {
            if (astrMounts[i].empty()) {
                astrMounts[i] = Mount(alPages[i]);
            }
        }
        Directories(astrMounts[c.iTemp] + "/tmp", astrMounts[c.iDatabase] + "/db", astrMounts[c.iTrace] + "/trace");
        Start();
        ASSERT_TRUE(Transfer(0).bEnded);
        // Log lines arrive independently of the transfer, so the closing line is awaited before
        // the others are collected.
        ASSERT_TRUE(WaitForLog("Backup Operation End"));
        EXPECT_EQ(Lines(eKtLogLevelError), c.vLines);
        EXPECT_TRUE(Lines(eKtLogLevelBackground).empty()) << "the thresholds are far: no Start: and End: lines";
        ExpectUsageInWindow();
    }
}

// The temporary directory has 1024 of 2560 pages free, below 50 on both counts. The database is
// reported for its megabytes alone, which shows that a value equal to the threshold counts. The
// usage window is not checked here, because the prefill of 1536 pages lies outside it on purpose.
TEST_F(WexDiskSpaceTest, AThresholdOf50CountsForPercentAndMegabytes)
{
    /* Temporary: 40 % and 4 MB free; database: 100 % and exactly 50 MB; trace: 99 % and 1008 MB. */
    std::string strTemp = Mount(2560, 1536);
    // 13055 pages are free after the prefill: 13055 / 130 gives 100 % and 13055 / 256 gives 50 MB,
    // with 255 pages to spare before it drops to 49.
    std::string strDatabase = Mount(13059);
    std::string strTrace = Mount(kPagesC);
    Directories(strTemp + "/tmp", strDatabase + "/db", strTrace + "/trace");
    Config("wex.cfg", "[Test Backup]\nStream=TRUE\nFiles=1\nFile Size=100\n");
    Config("ketterow.cfg", "[Disk Space]\nWarning theshold=50\n");
    Start();
    ASSERT_TRUE(Transfer(0).bEnded);
    ASSERT_TRUE(WaitForLog("Backup Operation End"));
    // Comparing whole vectors also fixes the order and shows that the trace directory, far above
    // the threshold, adds no line.
    EXPECT_EQ(Lines(eKtLogLevelBackground),
              (std::vector<std::string>{"Start: Temporary directory has 40% space left (4Mb)",
                                        "Start: Database directory has 100% space left (50Mb)",
                                        "End: Temporary directory has 40% space left (4Mb)",
                                        "End: Database directory has 100% space left (50Mb)"}));
    EXPECT_TRUE(Lines(eKtLogLevelError).empty());
}

TEST_F(WexDiskSpaceTest, With80PercentAnd10GbFreeOnlyAFailedWriteIsReported)
{
    // The seam supplies the percent and megabytes that the report then shows, so this case needs
    // no mounts of its own and does not depend on the machine's real disk.
    Config("wex.cfg",
           "[Test Backup]\nStream=TRUE\nFiles=1\nFile Size=100\nDisk Space Seam=80 10240\n"
           "Failed Write=Failed to write history record\n");
    Start();
    ASSERT_TRUE(Transfer(0).bEnded);
    ASSERT_TRUE(WaitForLog("Backup Operation End"));
    EXPECT_TRUE(Lines(eKtLogLevelBackground).empty()) << "Start: and End: write nothing";
    EXPECT_EQ(Lines(eKtLogLevelError),
              (std::vector<std::string>{
                  "Failed to write history record Database, Temporary and Trace directories have  80% space left "
                  "(10240Mb)"}));
}

} // namespace
