/*
 * ktclireport_test.cpp - the relationship reports from reply objects, with
 * no daemon: the listener's golden status reply and replies built here,
 * against texts laid out by hand from the column and label rules.  The
 * pluginstatus records are decoded by python3's urllib.parse.parse_qsl.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <string>
#include <vector>

#include "context.h"
#include "homefixture.h"
#include "ktclireport.h"
#include "relfixtures.h"

namespace {

/* The one time every lag of a report is measured against: an hour after the golden reply's last transfer. */
constexpr time_t kNow = 1700003600;
// The cast comes before the shift because a 40-bit shift of a plain int would be undefined. The
// tests use these units at the edges where a size changes its unit: 10 * kMiB prints as "10 MB",
// one byte less as "10239 KB".
constexpr int64 kMiB = int64(1) << 20;
constexpr int64 kGiB = int64(1) << 30;
constexpr int64 kTiB = int64(1) << 40;

// One history row in short form. The defaults describe a mirrored, idle row that has no times and
// no statistics, so a test names only the fields it cares about. Designated initialisers must
// follow the declaration order, so moving a field here can stop the tests from compiling.
struct RowT {
    int64 llBytes = 0;
    int32_t lState = eKtStateMirrored;
    int32_t lStatus = eKtStatusIdle;
    // A point in time, not a duration: the reports print its distance from kNow. So kNow - 60
    // gives "00:01:00", kNow + 300 gives "-00:05:00", and 0 gives "-".
    int32_t lLag = 0;
    int32_t lTransferTime = 0;
    bool bSoftlock = false;
    // Matters for softlock rows, where the destinations report appends it after "->". Left null,
    // it is expected there as "(null)".
    const char *pstrDestination = nullptr;
    // Seconds since the epoch; 1000 is expected as "Thu Jan  1 00:16:40 1970" and 0 as "-".
    int32_t lMirrorTime = 0;
    // Bytes, shown by the long form for a transferring row: 2048 reads "2 KB" and 0 reads
    // "Unthrottled".
    int32_t lThrottle = 0;
    // Decides whether the row gets a transfer statistics item at all. Without it pstrCurFile,
    // lErrorCode and pstrError have no effect.
    bool bExt = false;
    const char *pstrCurFile = nullptr;
    int32_t lErrorCode = 0;
    const char *pstrError = nullptr;
    // Decides whether the row gets a compression item; llUncomp and llComp count only then. The
    // default pair, 1000 and 250, reads as a ratio of 4.0:1 on a running row and as a saving of 75
    // % on an idle one.
    bool bComp = false;
    int64 llUncomp = 1000;
    int64 llComp = 250;
};

// Turns a RowT into the record the reports read. The two statistics items are attached only on
// request, so tests can check both the lines they add and the absence of those lines. Reply() puts
// the result into a relationship's history list.
KtHulmHistoryDataO Row(const RowT &t)
{
    auto *o = static_cast<KtHulmHistoryDataO>(KtRecNew(KT_HULM_HISTORY_DATA_MAGIC));
    o->ullBytesTransferred = t.llBytes;
    o->lState = t.lState;
    o->lStatus = t.lStatus;
    o->lLag = t.lLag;
    o->lTransferTime = t.lTransferTime;
    o->bSoftlock = t.bSoftlock ? TRUE : FALSE;
    o->pstrDestination = t.pstrDestination != nullptr ? FixtureText(t.pstrDestination) : nullptr;
    o->lMirrorTime = t.lMirrorTime;
    o->lCurrentThrottle = t.lThrottle;
    if (t.bExt) {
        auto *oExt = static_cast<KtHulmTransferStatsExtO>(KtRecNew(KT_HULM_TRANSFER_STATS_EXT_MAGIC));
        // Four different fixed figures, so an expected text shows at once if two fields were
        // swapped: 10 files in all, 4 of them sent, and 100 of the current file's 300 bytes.
        oExt->ullTotalXferFiles = 10;
        oExt->ullFilesXferSoFar = 4;
        oExt->ullCurFileSize = 300;
        oExt->ullCurFileXferBytes = 100;
        oExt->pstrCurFile = t.pstrCurFile != nullptr ? FixtureText(t.pstrCurFile) : nullptr;
        oExt->errorCode = t.lErrorCode;
        // A null text stays null, which lets a test give an error code alone; code 3001 is then
        // expected to bring the message "Failed to open the file."
        oExt->pstrErrorStr = t.pstrError != nullptr ? FixtureText(t.pstrError) : nullptr;
        o->oXferStatsExt = oExt;
    }
    if (t.bComp) {
        auto *oComp = static_cast<KtHulmCompTransferStatsO>(KtRecNew(KT_HULM_COMP_TRANSFER_STATS_MAGIC));
        oComp->llUncompBytesXferred = t.llUncomp;
        oComp->llCompBytesXferred = t.llComp;
        oComp->bCompressionON = TRUE;
        o->oCompXferStats = oComp;
    }
    return o;
}

// One relationship in short form. The primary system is no field because Reply() uses "host1" for
// all of them, which is why the expected sources begin with "host1:".
struct RelationT {
    const char *pstrPrimary;
    const char *pstrSecondarySystem;
    const char *pstrSecondaryPath;
    std::vector<RowT> vRows;
    // Set apart from vRows because the record has its own flag for it. With false and no rows, a
    // relationship appears in the destinations report but not in the status report.
    bool bHasHistory = true;
};

// Builds a successful status reply with the relationships and their rows in the order given, which
// is also the order the expected texts rely on. The tests keep one reply for several reports and
// release it after the last.
KtHulmStatusReplyO Reply(const std::vector<RelationT> &vRelations)
{
    auto *oReply = static_cast<KtHulmStatusReplyO>(KtRecNew(KT_HULM_STATUS_REPLY_MAGIC));
    oReply->bSuccess = TRUE;
    oReply->oStatusList = ListNewFromPool(0, MemGetDefaultPoolId());
    for (const RelationT &t : vRelations) {
        auto *o = static_cast<KtHulmHistoryStatusO>(KtRecNew(KT_HULM_HISTORY_STATUS_MAGIC));
        o->lType = 1;
        o->pstrPrimarySystem = FixtureText("host1");
        o->pstrPrimaryPath = FixtureText(t.pstrPrimary);
        o->pstrSecondarySystem = FixtureText(t.pstrSecondarySystem);
        o->pstrSecondaryPath = FixtureText(t.pstrSecondaryPath);
        o->bHasHistory = t.bHasHistory ? TRUE : FALSE;
        // Made even when vRows is empty, so a relationship without history carries an empty list
        // instead of a null one.
        o->oHistoryData = ListNewFromPool(0, MemGetDefaultPoolId());
        for (const RowT &tRow : t.vRows) {
            // The push takes the address of a void pointer, so the typed record goes through a
            // local of that type first.
            void *oRow = Row(tRow);
            ListPushLastItem(o->oHistoryData, &oRow);
        }
        void *oItem = o;
        ListPushLastItem(oReply->oStatusList, &oItem);
    }
    return oReply;
}

// Rebuilds the reply from the stored bytes of the fixture and checks its type before the cast. The
// checks are EXPECT because the ASSERT macros return without a value and cannot be used in a
// function that returns one; the calling test therefore asserts that the result is not null.
KtHulmStatusReplyO GoldenReply()
{
    std::vector<ByteT> v;
    EXPECT_TRUE(FixtureRead(FixturePath("KtHulmStatusReplyGolden"), &v));
    void *o = nullptr;
    EXPECT_TRUE(ObjReconstructObjectFromMemory(&o, v.data(), static_cast<long>(v.size()), KT_HULM_STATUS_REPLY_MAGIC));
    EXPECT_TRUE(KtRecCheck(o, KT_HULM_STATUS_REPLY_MAGIC));
    return static_cast<KtHulmStatusReplyO>(o);
}

// Table and Long run the same status function and differ only in the flag passed to it.
enum class ReportE { Table, Long, Destinations, Plugin };

// Runs one report into a memory stream and returns what it wrote. The reports that need the
// current time get kNow, so the lags in the expected texts do not depend on when the test runs. A
// null filter selects all relationships.
std::string Report(KtHulmStatusReplyO oReply, ReportE e, const char *pstrFilter = nullptr)
{
    char *pBuffer = nullptr;
    size_t lSize = 0;
    // The stream allocates and grows the buffer itself and stores its address and length through
    // these two pointers.
    FILE *pOut = open_memstream(&pBuffer, &lSize);
    switch (e) {
    case ReportE::Table:
        KetterowReportStatus(pOut, oReply, pstrFilter, FALSE, kNow);
        break;
    case ReportE::Long:
        KetterowReportStatus(pOut, oReply, pstrFilter, TRUE, kNow);
        break;
    case ReportE::Destinations:
        KetterowReportDestinations(pOut, oReply, pstrFilter);
        break;
    // The records take neither a filter nor a time, so pstrFilter has no effect here.
    case ReportE::Plugin:
        KetterowReportPlugin(pOut, oReply);
        break;
    }
    // Closing flushes the stream and makes pBuffer and lSize final, so it must come before they
    // are read. The buffer outlives the stream and has to be freed here.
    fclose(pOut);
    // Built with the length, so a zero byte written by a report would stay in the string and show
    // up in the comparison.
    std::string str(pBuffer, lSize);
    free(pBuffer);
    return str;
}

class ReportTest : public ::testing::Test {
protected:
    // Runs once, before the first test of the suite. The time zone is fixed because the long form
    // prints the mirror time as a calendar date, which would otherwise change with the machine's
    // zone. The record types are initialised here before a test builds or decodes a record.
    static void SetUpTestSuite()
    {
        setenv("TZ", "UTC", 1);
        tzset();
        StartWithTestHome();
        ASSERT_TRUE(KtRecInitialize());
    }
};

// Prints one decoded reply in all four forms. Its counters do not fit in 32 bits, for example
// 8589934593 files (2^33 + 1) and 4294967298 files (2^32 + 2), so a cut to a narrower type
// anywhere between decoding and printing changes the expected text.
TEST_F(ReportTest, TheGoldenReplyAsTableLongFormDestinationsAndRecords)
{
    KtHulmStatusReplyO oReply = GoldenReply();
    ASSERT_NE(oReply, nullptr);
    // The lags are 3600 and 4600 seconds before kNow, hence 01:00:00 and 01:16:40. Each column is
    // as wide as its longest cell, header included, plus two blanks.
    EXPECT_EQ(Report(oReply, ReportE::Table),
              "Source              Destination               State   Lag       Status\n"
              "host1:/export/home  filer1:/vol/vol1/replica  Source  01:00:00  Idle\n"
              "host1:/export/proj  filer2:/vol/vol2/proj     Source  01:16:40  Idle\n");
    /* The first relationship carries both statistics items; its compression saved 60 %. */
    EXPECT_EQ(Report(oReply, ReportE::Long, "/export/home"),
              "\n"
              "Source:                       host1:/export/home\n"
              "Destination:                  filer1:/vol/vol1/replica\n"
              "Status:                       Idle\n"
              "State:                        Source\n"
              "Lag:                          01:00:00\n"
              "Mirror Timestamp:             -\n"
              "Base Snapshot:                -\n"
              "Current Transfer Type:        -\n"
              "Contents:                     -\n"
              "Last Transfer Type:           -\n"
              "Last Transfer From:           -\n"
              "Last Transfer Size:           1024 GB (Compression=60%)\n"
              "Last Transfer Duration:       00:05:00\n"
              "Total files to transfer:      8589934593\n"
              "Total files transferred:      4294967298\n"
              "Current File Size:            -\n"
              "Current File Progress:        -\n"
              "Current File Name:            -\n"
              "Transfer Error ID:            3016\n"
              "Transfer Error Message:       TCP send failed\n");
    /* The softlock row shows only here and in the records. */
    EXPECT_EQ(Report(oReply, ReportE::Destinations),
              "Path          Destination\n"
              "/export/home  filer1:/vol/vol1/replica\n"
              "/export/proj  filer2:/vol/vol2/proj\n"
              "/export/proj  filer2:/vol/vol2/proj->dest-filer:/vol/mirror\n");
    // Each record starts with a line break and the last has none after it. The count is that of
    // relationships, not records: 2, though three records follow. The raw statistics appear here,
    // such as the file size -3 and the file name, where the long form above shows "-".
    EXPECT_EQ(Report(oReply, ReportE::Plugin),
              "\ncount=2"
              "\nprimary=host1&primary-path=/export/home&secondary=filer1&secondary-path=/vol/vol1/replica"
              "&status=Idle&time-elapsed=300&bytes-sent-so-far=1099511627781&total-files-to-be-sent=8589934593"
              "&files-sent-so-far=4294967298&total-bytes-to-be-sent-for-file=-3&bytes-sent-per-file=4"
              "&last-file=/export/home/big.iso&error-code=3016&error-message=TCP send failed"
              "\nprimary=host1&primary-path=/export/proj&secondary=filer2&secondary-path=/vol/vol2/proj"
              "&status=Idle&time-elapsed=40&bytes-sent-so-far=8192"
              "\nprimary=host1&primary-path=/export/proj&secondary=filer2&secondary-path=/vol/vol2/proj"
              "&status=Idle&time-elapsed=20&bytes-sent-so-far=4096");
    ObjRelease(oReply);
}

// Status cleans up the filter's slashes and compares it with the primary path, or compares it with
// the secondary name in brackets or not. Destinations compares the text as it stands, and also
// accepts the primary path with its host in front.
TEST_F(ReportTest, FiltersSelectByNormalisedPrimaryPathOrSecondaryNameInStatusAndExactlyInDestinations)
{
    KtHulmStatusReplyO oReply = Reply({
        {"/data/dir", "filer", "/vol/v/h", {{.lLag = kNow - 60}}},
        {"/data/other", "fe80::2", "/vol/x", {{.lLag = kNow - 60}}},
        {"/data/none", "filer", "/vol/none", {}, false},
    });
    // Each expected row has its own header because the widths come from the selected rows only:
    // "host1:/data/dir" is 15 characters, so the next column starts after 17, although the longer
    // "/data/other" is in the same reply.
    const char *pstrDir = "host1:/data/dir  filer:/vol/v/h  Mirrored  00:01:00  Idle\n";
    const char *pstrDirHeader = "Source           Destination     State     Lag       Status\n";
    // An IPv6 address is printed in brackets, which keeps its colons apart from the one before the
    // path. The filter needs the brackets too: "fe80::2:/vol/x" selects nothing.
    const char *pstrOther = "host1:/data/other  [fe80::2]:/vol/x  Mirrored  00:01:00  Idle\n";
    const char *pstrOtherHeader = "Source             Destination       State     Lag       Status\n";
    // An empty expected text means no output at all, not even the header. "//data//dir/" shows the
    // difference between the reports: status finds /data/dir, destinations finds nothing.
    // "FILER:/vol/v/h" finds nothing in either, since case counts.
    struct {
        const char *pstrFilter;
        std::string strTable;
        std::string strDestinations;
    } atCases[] = {
        {"//data//dir/", std::string(pstrDirHeader) + pstrDir, ""},
        {"/data/dir", std::string(pstrDirHeader) + pstrDir,
         "Path       Destination\n/data/dir  filer:/vol/v/h\n"},
        {"host1:/data/dir", "", "Path       Destination\n/data/dir  filer:/vol/v/h\n"},
        {"filer:/vol/v/h", std::string(pstrDirHeader) + pstrDir, ""},
        {"[filer]:/vol/v/h", std::string(pstrDirHeader) + pstrDir, ""},
        {"FILER:/vol/v/h", "", ""},
        {"[fe80::2]:/vol/x", std::string(pstrOtherHeader) + pstrOther, ""},
        {"fe80::2:/vol/x", "", ""},
        /* Known to the listener without history: listed by destinations, never by status. */
        {"/data/none", "", "Path        Destination\n/data/none  filer:/vol/none\n"},
    };
    for (const auto &t : atCases) {
        SCOPED_TRACE(t.pstrFilter);
        EXPECT_EQ(Report(oReply, ReportE::Table, t.pstrFilter), t.strTable);
        EXPECT_EQ(Report(oReply, ReportE::Destinations, t.pstrFilter), t.strDestinations);
    }
    ObjRelease(oReply);
}

// Covers the choice of unit, the alignment of signed lags and the fallback for an unknown state,
// then checks the time text directly.
TEST_F(ReportTest, LagsSizesAndColumnsOfTheTable)
{
    /* A lag in the future puts a blank before every other lag; a never-run row shows "-". */
    KtHulmStatusReplyO oReply = Reply({
        {"/a", "filer", "/vol/a",
         {{.llBytes = 10485759, .lStatus = eKtStatusTransferring, .lLag = kNow + 300},
          {.llBytes = 10 * kMiB, .lStatus = eKtStatusTransferring, .lLag = kNow - 360000}}},
        {"/b", "filer", "/vol/b",
         {{.llBytes = 10 * kGiB, .lState = eKtStateBrokenOff, .lStatus = eKtStatusTransferring, .lLag = kNow - 3600},
          {.llBytes = 10 * kTiB, .lState = 9, .lStatus = eKtStatusTransferring, .lLag = 0},
          {.lState = eKtStateUninitialized, .lStatus = 42, .lLag = kNow - 1, .bSoftlock = true}}},
    });
    // A size moves to the next unit once it reaches 10 of it, and fractions are cut: 10485759
    // bytes are 10239.99 KB and print as 10239 KB. A lag of 360000 seconds is 100 hours, so the
    // hours take three digits. State 9 has no name and reads "Unknown". The softlock row has no
    // line, so its status 42 is not seen.
    EXPECT_EQ(Report(oReply, ReportE::Table),
              "Source    Destination   State       Lag         Status\n"
              "host1:/a  filer:/vol/a  Mirrored    -00:05:00   Transferring  (10239 KB done)\n"
              "host1:/a  filer:/vol/a  Mirrored     100:00:00  Transferring  (10 MB done)\n"
              "host1:/b  filer:/vol/b  Broken-off   01:00:00   Transferring  (10 GB done)\n"
              "host1:/b  filer:/vol/b  Unknown     -           Transferring  (10 TB done)\n");
    ObjRelease(oReply);

    // bNegative only asks for the blank that lines a positive time up with negative ones; a time
    // below zero gets its minus sign either way. Zero gives "00:00:00" here, so the "-" of a row
    // that has not run is decided by the report, not by this function.
    struct {
        long lLag;
        BooleanT bNegative;
        const char *pstrText;
    } atTimes[] = {{0, FALSE, "00:00:00"},     {59, TRUE, " 00:00:59"},      {-300, FALSE, "-00:05:00"},
                   {360000, FALSE, "100:00:00"}, {86399, FALSE, "23:59:59"}, {-360000, TRUE, "-100:00:00"}};
    for (const auto &t : atTimes) {
        EXPECT_STREQ(KetterowTimeString(t.lLag, t.bNegative), t.pstrText) << t.lLag;
    }
}

// Each row of the one relationship prints as a full block of its own. The four rows combine
// running or not with statistics, without them, or with compression alone, since these decide
// which lines a block has.
TEST_F(ReportTest, LongFormOfIdleRunningAndCheckpointRowsWithAndWithoutStatistics)
{
    KtHulmStatusReplyO oReply = Reply({
        {"/run",
         "filer",
         "/vol/run",
         {{.llBytes = 10 * kMiB, .lStatus = eKtStatusTransferring, .lTransferTime = 65, .lMirrorTime = 1000,
           .lThrottle = 2048, .bExt = true, .pstrCurFile = "/run/f", .bComp = true},
          {.llBytes = 5000, .lStatus = eKtStatusTransferring, .lLag = kNow - 30, .lTransferTime = 3},
          {.llBytes = 3000, .lState = eKtStateBrokenOff, .lStatus = eKtStatusIdleWithCheckpoint, .lTransferTime = 7,
           .bExt = true, .lErrorCode = 3001, .bComp = true, .llUncomp = 1000, .llComp = 0},
          {.llBytes = 1000, .lLag = kNow - 10, .lTransferTime = 9, .bComp = true}}},
    });
    // Opens each of the four blocks; the leading line break is the blank line that separates them.
    const std::string strHead = "\n"
                                "Source:                       host1:/run\n"
                                "Destination:                  filer:/vol/run\n";
    // Five lines expected as "-" in all four blocks, placed between the mirror time and the
    // transfer figures.
    const std::string strBlank = "Base Snapshot:                -\n"
                                 "Current Transfer Type:        -\n"
                                 "Contents:                     -\n"
                                 "Last Transfer Type:           -\n"
                                 "Last Transfer From:           -\n";
    // A transferring row reports bytes so far, time elapsed and throttle; the other two report the
    // last transfer's size and duration. Sizes are cut, not rounded: 5000 bytes give 4 KB, 3000
    // give 2 KB and 1000 give 0 KB. The third row has a compressed size of 0, and no compression
    // figure is expected for it. The blank after "4.0:1" belongs to the expected text.
    EXPECT_EQ(Report(oReply, ReportE::Long),
              strHead +
                  "Status:                       Transferring\n"
                  "State:                        Mirrored\n"
                  "Lag:                          -\n"
                  "Mirror Timestamp:             Thu Jan  1 00:16:40 1970\n" +
                  strBlank +
                  "Bytes transferred so far:     10 MB\n"
                  "Transfer Time Elapsed:        00:01:05\n"
                  "Current Transfer Throttle:    2 KB\n"
                  "Total files to transfer:      10\n"
                  "Total files transferred:      4\n"
                  "Current File Size:            300\n"
                  "Current File Progress:        100\n"
                  "Current File Name:            /run/f\n"
                  "Transfer Error ID:            -\n"
                  "Transfer Error Message:       -\n"
                  "Compression Ratio:            4.0:1 \n" +
                  strHead +
                  "Status:                       Transferring\n"
                  "State:                        Mirrored\n"
                  "Lag:                          00:00:30\n"
                  "Mirror Timestamp:             -\n" +
                  strBlank +
                  "Bytes transferred so far:     4 KB\n"
                  "Transfer Time Elapsed:        00:00:03\n"
                  "Current Transfer Throttle:    Unthrottled\n" +
                  strHead +
                  "Status:                       Idle with restart checkpoint\n"
                  "State:                        Broken-off\n"
                  "Lag:                          -\n"
                  "Mirror Timestamp:             -\n" +
                  strBlank +
                  "Last Transfer Size:           2 KB\n"
                  "Last Transfer Duration:       00:00:07\n"
                  "Total files to transfer:      10\n"
                  "Total files transferred:      4\n"
                  "Current File Size:            300\n"
                  "Current File Progress:        100\n"
                  "Current File Name:            \n"
                  "Transfer Error ID:            3001\n"
                  "Transfer Error Message:       Failed to open the file.\n" +
                  strHead +
                  "Status:                       Idle\n"
                  "State:                        Mirrored\n"
                  "Lag:                          00:00:10\n"
                  "Mirror Timestamp:             -\n" +
                  strBlank +
                  "Last Transfer Size:           0 KB (Compression=75%)\n"
                  "Last Transfer Duration:       00:00:09\n");
    ObjRelease(oReply);
}

TEST_F(ReportTest, OutsideTextCannotBreakTheReports)
{
    // Holds the characters that separate fields and records ("&", "=", "%" and a line break). The
    // same raw text serves as the table's filter below, so matching works on the original path and
    // not on its printed form.
    const char *pstrOdd = "/data/a&b=c%d\nx";
    KtHulmStatusReplyO oReply = Reply({
        {pstrOdd,
         "filer&1",
         "/vol/=%\x7f",
         {{.lStatus = eKtStatusTransferring, .lLag = kNow - 5, .bExt = true, .pstrCurFile = "a&b=c%d\nfile\t1",
           .pstrError = "bad\r&"},
          {.bSoftlock = true, .pstrDestination = "dst\x1b[2J"}}},
    });
    /* The records decode, one by one, to the original values. */
    std::string strRecords = Report(oReply, ReportE::Plugin);
    // The text begins with a line break, so the search starts at 1. The next break must be the one
    // before the first record, which shows that nothing came between it and the count.
    ASSERT_EQ(strRecords.find('\n', 1), strRecords.find("\nprimary="));
    TempDir tDir;
    // The records reach python through a file, so their odd characters need no quoting for the
    // shell.
    ASSERT_TRUE(WriteWholeFile(tDir / "records", strRecords));
    // The [1:] drops the empty piece before the leading line break. Strict parsing raises an error
    // on a malformed field. Reading in text mode also turns a bare carriage return into a line
    // break, so one left unescaped in the error message would split its record.
    std::string strDecoded = CommandOutput(
        "python3 -c 'import sys, urllib.parse\n"
        "recs = open(sys.argv[1]).read().split(\"\\n\")[1:]\n"
        "for r in recs:\n"
        "    print(repr(urllib.parse.parse_qsl(r, keep_blank_values=True, strict_parsing=True)))\n' " +
        (tDir / "records"));
    // The script prints with repr, so a decoded line break appears as a backslash and an "n",
    // written with a doubled backslash here. The second record is the softlock row: it has no
    // statistics fields and does not name its destination.
    EXPECT_EQ(strDecoded,
              "[('count', '1')]\n"
              "[('primary', 'host1'), ('primary-path', '/data/a&b=c%d\\nx'), ('secondary', 'filer&1'), "
              "('secondary-path', '/vol/=%\\x7f'), ('status', 'Transferring'), ('time-elapsed', '0'), "
              "('bytes-sent-so-far', '0'), ('total-files-to-be-sent', '10'), ('files-sent-so-far', '4'), "
              "('total-bytes-to-be-sent-for-file', '300'), ('bytes-sent-per-file', '100'), "
              "('last-file', 'a&b=c%d\\nfile\\t1'), ('error-code', '0'), ('error-message', 'bad\\r&')]\n"
              "[('primary', 'host1'), ('primary-path', '/data/a&b=c%d\\nx'), ('secondary', 'filer&1'), "
              "('secondary-path', '/vol/=%\\x7f'), ('status', 'Idle'), ('time-elapsed', '0'), "
              "('bytes-sent-so-far', '0')]\n");

    /* The human reports keep one line per row. */
    EXPECT_EQ(Report(oReply, ReportE::Table, pstrOdd),
              "Source                  Destination          State     Lag       Status\n"
              "host1:/data/a&b=c%d\\nx  filer&1:/vol/=%\\x7f  Mirrored  00:00:05  Transferring  (0 KB done)\n");
    // Control characters are printed as visible escapes, so the escape byte in the softlock
    // destination does not reach a terminal, while "&", "=" and "%" stay as they are.
    EXPECT_EQ(Report(oReply, ReportE::Destinations),
              "Path              Destination\n"
              "/data/a&b=c%d\\nx  filer&1:/vol/=%\\x7f\n"
              "/data/a&b=c%d\\nx  filer&1:/vol/=%\\x7f->dst\\x1b[2J\n");
    ObjRelease(oReply);
}

// Five rows give three lines: the relationship itself, one holder and the softlock without a
// destination. The three spellings of the mirror differ only in case, in the host or in the path,
// and count as one, printed as first met.
TEST_F(ReportTest, DestinationsListEachHolderOnceIgnoringCase)
{
    KtHulmStatusReplyO oReply = Reply({
        {"/d", "filer", "/vol/d",
         {{.lLag = kNow - 1},
          {.bSoftlock = true, .pstrDestination = "Mirror:/vol/m"},
          {.bSoftlock = true, .pstrDestination = "MIRROR:/vol/m"},
          {.bSoftlock = true},
          {.bSoftlock = true, .pstrDestination = "mirror:/vol/M"}}},
    });
    EXPECT_EQ(Report(oReply, ReportE::Destinations),
              "Path  Destination\n"
              "/d    filer:/vol/d\n"
              "/d    filer:/vol/d->Mirror:/vol/m\n"
              "/d    filer:/vol/d->(null)\n");
    /* Each softlock row stays a record of its own. */
    std::string strRecords = Report(oReply, ReportE::Plugin);
    // One line break for the count and one for each of the five rows.
    EXPECT_EQ(std::count(strRecords.begin(), strRecords.end(), '\n'), 6);
    // A reply without relationships prints nothing, not a count of 0.
    EXPECT_EQ(Report(KtHulmStatusReplyO(Reply({})), ReportE::Plugin), "");
    ObjRelease(oReply);
}

} // namespace
