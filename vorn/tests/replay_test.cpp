/*
 * replay_test.cpp - the stream tools end to end in the test's own network
 * namespace: vorn_reader records from the test source, vorn_writer replays
 * the dump to a second vorn_reader; runs of either are killed with SIGKILL
 * at a sync number's checkpoint and run again, and must end with the dump
 * an uninterrupted run makes.  The checkpoint record is checked against
 * bytes laid out by python3.
 */
#include <algorithm>
#include <arpa/inet.h>
#include <dirent.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>

#include "streamfixture.h"
#include "streamproto.h"
#include "syncstream.h"

#ifndef VN_WRITER_PROGRAM
#error "VN_WRITER_PROGRAM must name vorn_writer"
#endif

namespace {

/* A password the reader's rules accept: 11 characters, 3 punctuation, 4 digits. */
const std::string kPassword = "ab#$12cd34!";

struct Mode {
    const char *pstrName;
    std::vector<std::string> vOptions;
    bool bEncrypted;
};

const Mode katModes[] = {
    {"raw", {}, false},
    {"c", {"-c"}, false},
    {"x128", {"-x"}, true},
    {"e192", {"-e", "-k", "192"}, true},
    {"e256", {"-e", "-k", "256"}, true},
};

std::string ReaderInput(const Mode &m)
{
    return m.bEncrypted ? kPassword + "\n" + kPassword + "\n" : "";
}

std::vector<std::string> ReaderArgs(const Mode &m, const std::string &strPrefix)
{
    std::vector<std::string> v = {"-o", strPrefix + "@0"};
    v.insert(v.end(), m.vOptions.begin(), m.vOptions.end());
    v.push_back("127.0.0.1:/data/tree");
    return v;
}

/* The dump files of a prefix, in order. */
std::vector<std::string> DumpFiles(const std::string &strPrefix)
{
    std::vector<std::string> v;
    for (int n = 0; access((strPrefix + "." + std::to_string(n)).c_str(), F_OK) == 0; ++n) {
        v.push_back(strPrefix + "." + std::to_string(n));
    }
    return v;
}

std::string Concatenated(const std::vector<std::string> &vFiles)
{
    std::string str;
    for (const std::string &f : vFiles) {
        str += ReadWholeFile(f);
    }
    return str;
}

/* What two dumps hold: their bytes (raw, -c) or their decoded blocks (-x, -e, whose salts differ). */
void ExpectSameDump(const TempDir &tDir, const Mode &m, const std::string &strA, const std::string &strB)
{
    const std::vector<std::string> vA = DumpFiles(strA), vB = DumpFiles(strB);
    ASSERT_FALSE(vA.empty());
    ASSERT_EQ(vA.size(), vB.size());
    if (!m.bEncrypted) {
        EXPECT_TRUE(Concatenated(vA) == Concatenated(vB)) << m.pstrName;
        return;
    }
    DecodeResult a = Decode(tDir, vA, kPassword), b = Decode(tDir, vB, kPassword);
    EXPECT_EQ(a.iStatus, 0) << a.strInfo;
    EXPECT_EQ(b.iStatus, 0) << b.strInfo;
    EXPECT_TRUE(a.strData == b.strData) << m.pstrName;
    EXPECT_FALSE(a.strData.empty());
}

/* A complete recording of the stream by vorn_reader. */
void Record(const TempDir &tDir, const std::string &strStream, const Mode &m, const std::string &strPrefix)
{
    TestSource tSource(tDir);
    ASSERT_TRUE(tSource.Start(tDir, strStream));
    Captured r = RunReader(ReaderArgs(m, strPrefix), ReaderInput(m));
    ASSERT_EQ(r.iStatus, 0) << r.strOut << r.strErr << tSource.Wait();
    EXPECT_NE(tSource.Wait().find("ack 1"), std::string::npos);
}

uint32_t CheckpointSync(const std::string &strFile)
{
    std::string str = ReadWholeFile(strFile);
    return str.size() >= 20 ? kt::GetLe32(str.data() + 16) : 0;
}

/* vorn_reader killed once its checkpoint for ulSync is on disk, the source paused there. */
void RecordKilledAt(const TempDir &tDir, const std::string &strStream, const Mode &m, const std::string &strPrefix,
                    uint32_t ulSync)
{
    TestSource tSource(tDir);
    ASSERT_TRUE(tSource.Start(tDir, strStream, {"--pause-at", std::to_string(ulSync)}));
    Spawned tReader(tDir, "killed");
    std::vector<std::string> vArgs = ReaderArgs(m, strPrefix);
    vArgs.insert(vArgs.begin(), VN_READER_PROGRAM);
    ASSERT_TRUE(tReader.Start(vArgs, ReaderInput(m)));
    const std::string strCheckpoint = strPrefix + "-checkpoint-reader";
    ASSERT_TRUE(tReader.WaitUntil([&] { return CheckpointSync(strCheckpoint) == ulSync; })) << tReader.Err();
    tReader.Kill();
    EXPECT_NE(tSource.Wait().find("paused at " + std::to_string(ulSync)), std::string::npos);
}

/* vorn_writer started on the prefixes, listening once it returns true. */
bool StartWriter(Spawned *pWriter, std::vector<std::string> vArgs, const std::string &strInput = "")
{
    vArgs.insert(vArgs.begin(), VN_WRITER_PROGRAM);
    return pWriter->Start(vArgs, strInput) && pWriter->WaitForOutput("Waiting for connection");
}

std::vector<uint32_t> WriterCheckpoints(const TempDir &tDir, const std::string &strBase)
{
    std::vector<uint32_t> v;
    DIR *p = opendir(tDir.Path().c_str());
    const std::string strStem = strBase + "-checkpoint-writer.";
    while (struct dirent *e = readdir(p)) {
        std::string strName = e->d_name;
        if (strName.compare(0, strStem.size(), strStem) == 0) {
            v.push_back(static_cast<uint32_t>(std::stoul(strName.substr(strStem.size()))));
        }
    }
    closedir(p);
    std::sort(v.begin(), v.end());
    return v;
}

} // namespace

TEST(ReplayTest, TheWriterReplaysARecordingToASecondReaderThatRecordsTheSameDump)
{
    VN_NEED_PRIVATE_NETWORK();
    const std::string strStream = CheckpointStream();
    for (const Mode &m : katModes) {
        TempDir tDir;
        Record(tDir, strStream, m, tDir / "first");
        if (!m.bEncrypted && m.vOptions.empty()) {
            EXPECT_TRUE(ReadWholeFile(tDir / "first.0") == strStream);
        }
        Spawned tWriter(tDir, "writer");
        ASSERT_TRUE(StartWriter(&tWriter, {tDir / "first"}, m.bEncrypted ? kPassword + "\n" : "")) << tWriter.Err();
        Captured r = RunReader(ReaderArgs(m, tDir / "second"), ReaderInput(m));
        EXPECT_EQ(r.iStatus, 0) << m.pstrName << r.strErr;
        EXPECT_EQ(tWriter.Wait(), 0) << tWriter.Err();
        EXPECT_NE(tWriter.Out().find("vorn_writer: Will read 1 files from prefix " + tDir / "first"),
                  std::string::npos);
        EXPECT_NE(tWriter.Out().find("Transfer done.\nVerify by using 'ketterow status' on destination.\n"),
                  std::string::npos);
        ExpectSameDump(tDir, m, tDir / "first", tDir / "second");
        /* Neither tool leaves a checkpoint behind a complete transfer. */
        EXPECT_NE(access((tDir / "second-checkpoint-reader").c_str(), F_OK), 0);
        EXPECT_TRUE(WriterCheckpoints(tDir, "first").empty());
    }
}

TEST(ReplayTest, AReplayReadsItsPrefixesInOrderAndInflatesAHeadersOnlyDump)
{
    VN_NEED_PRIVATE_NETWORK();
    TempDir tDir;
    const std::string strStream = CheckpointStream();
    /* A raw dump split across two prefixes at a header. */
    const size_t nSplit = 8 * kBlock;
    WriteWholeFile(tDir / "a.0", strStream.substr(0, nSplit), 0600);
    WriteWholeFile(tDir / "b.0", strStream.substr(nSplit), 0600);
    Spawned tWriter(tDir, "writer");
    ASSERT_TRUE(StartWriter(&tWriter, {tDir / "a", tDir / "b"}));
    Captured r = RunReader(ReaderArgs(katModes[0], tDir / "second"));
    EXPECT_EQ(r.iStatus, 0) << r.strErr;
    EXPECT_EQ(tWriter.Wait(), 0) << tWriter.Err();
    EXPECT_TRUE(ReadWholeFile(tDir / "second.0") == strStream);

    /* A compressed and encrypted (256-bit) dump rolled over from prefix c (one file) to prefix e. */
    DumpOptions o;
    o.bCompress = o.bEncrypt = true;
    o.iKeySize = 256;
    o.llLargest = 65616 + 464 + 8232 + 20000;
    ASSERT_TRUE(RecordDump({{tDir / "c", 1}, {tDir / "e", 0}}, strStream, o).bOk);
    ASSERT_EQ(DumpFiles(tDir / "c").size(), 1u);
    const size_t nLater = DumpFiles(tDir / "e").size();
    ASSERT_GE(nLater, 2u);
    Spawned tRolled(tDir, "rolled");
    ASSERT_TRUE(StartWriter(&tRolled, {tDir / "c", tDir / "e"}, std::string(kTestPassword) + "\n"));
    r = RunReader(ReaderArgs(katModes[4], tDir / "fourth"), ReaderInput(katModes[4]));
    EXPECT_EQ(r.iStatus, 0) << r.strErr;
    EXPECT_EQ(tRolled.Wait(), 0) << tRolled.Err();
    EXPECT_NE(tRolled.Out().find("Will read " + std::to_string(nLater) + " files from prefix " + tDir / "e"),
              std::string::npos);
    DecodeResult d = Decode(tDir, DumpFiles(tDir / "fourth"), kPassword);
    EXPECT_EQ(d.iStatus, 0) << d.strInfo;
    EXPECT_TRUE(d.strData == strStream);

    /* -i: the headers alone, the data blocks of the file phase sent as zeros. */
    std::string strHeaders, strInflated;
    uint32_t ulPending = 0;
    for (size_t i = 0; i < strStream.size() / kBlock; ++i) {
        std::string strBlock = strStream.substr(i * kBlock, kBlock);
        if (ulPending > 0) {
            --ulPending;
            strInflated += std::string(kBlock, '\0');
            continue;
        }
        ulPending = kt::GetLe32(strBlock.data() + 24);
        strHeaders += strBlock;
        strInflated += strBlock;
    }
    WriteWholeFile(tDir / "h.0", strHeaders, 0600);
    Spawned tInflate(tDir, "inflate");
    ASSERT_TRUE(StartWriter(&tInflate, {"-i", tDir / "h"}));
    r = RunReader(ReaderArgs(katModes[0], tDir / "third"));
    EXPECT_EQ(r.iStatus, 0) << r.strErr;
    EXPECT_EQ(tInflate.Wait(), 0) << tInflate.Err();
    EXPECT_TRUE(ReadWholeFile(tDir / "third.0") == strInflated);
}

TEST(CheckpointTest, AReaderKilledAtASyncNumberResumesToTheDumpOfAnUninterruptedRun)
{
    VN_NEED_PRIVATE_NETWORK();
    const std::string strStream = CheckpointStream();
    /* 101: after the middle header; 102: between files; 103: inside a file (start block 24). */
    const struct {
        uint32_t ulSync;
        size_t nPlace;
    } atPlaces[] = {{101, 2}, {102, 8}, {103, 33}};
    for (const Mode &m : {katModes[0], katModes[1], katModes[2], katModes[3]}) {
        TempDir tDir;
        Record(tDir, strStream, m, tDir / "whole");
        for (const auto &p : atPlaces) {
            SCOPED_TRACE(std::string(m.pstrName) + " at " + std::to_string(p.ulSync));
            const std::string strPrefix = tDir / ("cut" + std::to_string(p.ulSync));
            RecordKilledAt(tDir, strStream, m, strPrefix, p.ulSync);
            TestSource tSource(tDir);
            ASSERT_TRUE(tSource.Start(tDir, strStream));
            Captured r = RunReader(ReaderArgs(m, strPrefix), ReaderInput(m));
            EXPECT_EQ(r.iStatus, 0) << r.strErr;
            EXPECT_NE(r.strOut.find("Restarting from checkpoint " + std::to_string(p.ulSync)), std::string::npos);
            EXPECT_NE(tSource.Wait().find("restart " + std::to_string(p.ulSync) + " at block " +
                                          std::to_string(p.nPlace)),
                      std::string::npos);
            ExpectSameDump(tDir, m, tDir / "whole", strPrefix);
            EXPECT_NE(access((strPrefix + "-checkpoint-reader").c_str(), F_OK), 0);
        }
    }
}

/*
 * The reader ended by a crash at each step of taking its third checkpoint
 * (sync 103, inside a file): once the dump is synced, once the checkpoint is
 * written whole beside its name, and once it is renamed.  The next run
 * restarts from the checkpoint the file names (102 before the rename, 103
 * after it) and ends with the dump of an uninterrupted run, no checkpoint or
 * ".new" left.
 */
TEST(CheckpointTest, AReaderKilledAtEachStepOfACheckpointResumesToTheDumpOfAnUninterruptedRun)
{
    VN_NEED_PRIVATE_NETWORK();
    const std::string strStream = CheckpointStream();
    const struct {
        int iStep;
        uint32_t ulResume;
    } atSteps[] = {{1, 102}, {2, 102}, {3, 103}};
    for (const Mode &m : {katModes[0], katModes[1], katModes[3]}) {
        TempDir tDir;
        Record(tDir, strStream, m, tDir / "whole");
        for (const auto &t : atSteps) {
            SCOPED_TRACE(std::string(m.pstrName) + " step " + std::to_string(t.iStep));
            const std::string strPrefix = tDir / ("step" + std::to_string(t.iStep));
            const std::string strCheckpoint = strPrefix + "-checkpoint-reader";
            {
                TestSource tSource(tDir);
                ASSERT_TRUE(tSource.Start(tDir, strStream));
                Spawned tReader(tDir, "killed");
                std::vector<std::string> vArgs = ReaderArgs(m, strPrefix);
                vArgs.insert(vArgs.begin(), VN_READER_KILLSEAM);
                setenv("VN_KILL_AT", (std::to_string(t.iStep) + " 3").c_str(), 1);
                bool bStarted = tReader.Start(vArgs, ReaderInput(m));
                unsetenv("VN_KILL_AT");
                ASSERT_TRUE(bStarted);
                ASSERT_EQ(tReader.Wait(), 128 + SIGKILL) << tReader.Out() << tReader.Err();
                EXPECT_NE(tReader.Err().find("killed at step " + std::to_string(t.iStep) + " of checkpoint 3"),
                          std::string::npos);
                tSource.Wait();
            }
            EXPECT_EQ(CheckpointSync(strCheckpoint), t.ulResume);
            EXPECT_EQ(access((strCheckpoint + ".new").c_str(), F_OK) == 0, t.iStep == 2) << "the checkpoint beside its name";
            TestSource tSource(tDir);
            ASSERT_TRUE(tSource.Start(tDir, strStream));
            Captured r = RunReader(ReaderArgs(m, strPrefix), ReaderInput(m));
            EXPECT_EQ(r.iStatus, 0) << r.strErr;
            EXPECT_NE(r.strOut.find("Restarting from checkpoint " + std::to_string(t.ulResume)), std::string::npos)
                << r.strOut;
            tSource.Wait();
            ExpectSameDump(tDir, m, tDir / "whole", strPrefix);
            EXPECT_NE(access(strCheckpoint.c_str(), F_OK), 0);
            EXPECT_NE(access((strCheckpoint + ".new").c_str(), F_OK), 0);
        }
    }
}

TEST(CheckpointTest, ARefusedOrForeignRestartLeavesDumpAndCheckpointAsTheyWere)
{
    VN_NEED_PRIVATE_NETWORK();
    TempDir tDir;
    const std::string strStream = CheckpointStream();
    const std::string strPrefix = tDir / "cut";
    RecordKilledAt(tDir, strStream, katModes[1], strPrefix, 103);
    /* What a killed run may leave too: a later file and a half-written checkpoint. */
    WriteWholeFile(strPrefix + ".1", "later bytes", 0600);
    WriteWholeFile(strPrefix + "-checkpoint-reader.new", "half", 0600);
    const std::string strDump = ReadWholeFile(strPrefix + ".0");
    const std::string strCheckpoint = ReadWholeFile(strPrefix + "-checkpoint-reader");

    std::string strForeign = strStream;
    kt::PutLe32(strForeign.data() + 1024 + 12, kSyncHulmId + 1);
    const struct {
        const char *pstrName;
        std::string strStream;
        std::vector<std::string> vOptions;
        const char *pstrErr;
    } atCases[] = {
        {"error 8", strStream, {"--refuse-restart", "8"}, "Transfer rejected: restart checkpoint not found on the source.\n"},
        {"another Hulm", strForeign, {}, "names another Hulm than checkpoint"},
    };
    for (const auto &c : atCases) {
        TestSource tSource(tDir);
        ASSERT_TRUE(tSource.Start(tDir, c.strStream, c.vOptions));
        Captured r = RunReader(ReaderArgs(katModes[1], strPrefix));
        EXPECT_EQ(r.iStatus, 255) << c.pstrName;
        EXPECT_NE(r.strErr.find(c.pstrErr), std::string::npos) << r.strErr;
        EXPECT_NE(r.strErr.find(strPrefix + "-checkpoint-reader"), std::string::npos) << r.strErr;
        EXPECT_TRUE(ReadWholeFile(strPrefix + ".0") == strDump) << c.pstrName;
        EXPECT_EQ(ReadWholeFile(strPrefix + ".1"), "later bytes");
        EXPECT_TRUE(ReadWholeFile(strPrefix + "-checkpoint-reader") == strCheckpoint) << c.pstrName;
    }

    /* -c on the rerun of a run without it, and a wrong password, are refused before anything moves. */
    Captured r = RunReader(ReaderArgs(katModes[0], strPrefix));
    EXPECT_EQ(r.iStatus, 255);
    EXPECT_EQ(r.strErr, "compression or encryption option before and after checkpoint restart does not match \n");
    const std::string strEncrypted = tDir / "enc";
    RecordKilledAt(tDir, strStream, katModes[2], strEncrypted, 102);
    const std::string strOther = "zz#$98yy76!";
    r = RunReader(ReaderArgs(katModes[2], strEncrypted), strOther + "\n" + strOther + "\n");
    EXPECT_EQ(r.iStatus, 255);
    EXPECT_NE(r.strErr.find("The password is incorrect after checkpoint restart\n"), std::string::npos) << r.strErr;

    /*
     * A kill before the next checkpoint's rename leaves the dump synced past
     * this checkpoint's offset and a .new beside it: an accepted restart
     * cuts the dump back, drops the later file and the stale .new, and ends
     * as a whole run does.
     */
    WriteWholeFile(strPrefix + ".0", strDump + std::string(3 * kBlock, 'x'), 0600);
    TestSource tSource(tDir);
    ASSERT_TRUE(tSource.Start(tDir, strStream));
    r = RunReader(ReaderArgs(katModes[1], strPrefix));
    EXPECT_EQ(r.iStatus, 0) << r.strErr;
    EXPECT_NE(access((strPrefix + ".1").c_str(), F_OK), 0);
    EXPECT_NE(access((strPrefix + "-checkpoint-reader.new").c_str(), F_OK), 0);
    Record(tDir, strStream, katModes[1], tDir / "whole");
    ExpectSameDump(tDir, katModes[1], tDir / "whole", strPrefix);
}

TEST(CheckpointTest, TheReaderCheckpointIsTheGoldenRecordAndHoldsNoSecret)
{
    VN_NEED_PRIVATE_NETWORK();
    TempDir tDir;
    const mode_t tMask = umask(0);
    RecordKilledAt(tDir, CheckpointStream(), katModes[2], tDir / "enc", 102);
    umask(tMask);
    const std::string strCheckpoint = tDir / "enc-checkpoint-reader";
    struct stat tInfo;
    ASSERT_EQ(stat(strCheckpoint.c_str(), &tInfo), 0);
    EXPECT_EQ(tInfo.st_mode & 0777, 0600u);
    EXPECT_EQ(tInfo.st_size, 1812 + 526848);
    /*
     * The record laid out by python3 from the layout: sync 102 after two
     * flushed chunks (2 and 6 blocks: the middle header's place, then
     * 102's), the Hulm of the start reply, the encryption header of the
     * dump with its sizes at that moment, the counter position after 32768
     * bytes, and one table; then the password and the PBKDF2 output are
     * searched for.
     */
    WriteWholeFile(tDir / "pw", kPassword, 0600);
    const std::string strScript = R"PY(
import hashlib, struct, sys
ck, dump, pw = open(sys.argv[1],'rb').read(), open(sys.argv[2],'rb').read(), open(sys.argv[3],'rb').read()
eh = bytearray(dump[0:464])
struct.pack_into('<QQ', eh, 40, 8 * 4096, 8 * 4096)
rec = bytearray(1812)
struct.pack_into('<12I', rec, 0, 11, 1, 0, 0, 102, 101, 7, 64, 3, 1, 0, 1)
struct.pack_into('<Q6I', rec, 48, 8, 0, 464 + 8 * 4096, 0, 0, 1, 0)
struct.pack_into('<Q', rec, 80, 8 * 4096 // 16)
struct.pack_into('<3I', rec, 80 + 636, 16, len(pw), 1)
struct.pack_into('<2I', rec, 1256, 0, 1)
rec[1264:1264 + 464] = eh
struct.pack_into('<I', rec, 1808, 594678)
table = bytearray(8232)
struct.pack_into('<3I', table, 0, 1, 2, 0x10000)
struct.pack_into('<2I', table, 12, 8192, 24576)
want = bytes(rec) + bytes(table) + bytes(8232 * 63)
salt = dump[57:57 + dump[56]]
derived = hashlib.pbkdf2_hmac('sha512', pw, salt, 1000, 2 * 16 + 2)
bad = [name for name, s in (('password', pw), ('aes key', derived[:16]), ('hmac key', derived[16:32]))
       if s in ck]
if ck != want:
    diff = [i for i in range(min(len(ck), len(want))) if ck[i] != want[i]]
    print('differs at', diff[:8], len(ck), len(want))
print('secret', bad) if bad else None
sys.exit(0 if ck == want and not bad else 1)
)PY";
    WriteWholeFile(tDir / "golden.py", strScript, 0600);
    const std::string strCommand = "python3 '" + tDir / "golden.py" + "' '" + strCheckpoint + "' '" + tDir / "enc.0" +
                                   "' '" + tDir / "pw" + "' 2>&1";
    FILE *p = popen(strCommand.c_str(), "r");
    char ac[4096];
    std::string strOut;
    size_t n;
    while (p != nullptr && (n = fread(ac, 1, sizeof ac, p)) > 0) {
        strOut.append(ac, n);
    }
    EXPECT_EQ(p != nullptr ? pclose(p) : -1, 0) << strOut;
}

TEST(CheckpointTest, AWriterKilledAtASyncNumberResumesWhereTheDestinationAsks)
{
    VN_NEED_PRIVATE_NETWORK();
    const std::string strStream = CheckpointStream();
    for (const Mode &m : {katModes[0], katModes[1], katModes[2]}) {
        TempDir tDir;
        Record(tDir, strStream, m, tDir / "whole");
        for (uint32_t ulSync : {101u, 102u, 103u}) {
            SCOPED_TRACE(std::string(m.pstrName) + " at " + std::to_string(ulSync));
            /* The destination's half: a reader killed at the sync number. */
            const std::string strPrefix = tDir / ("dest" + std::to_string(ulSync));
            RecordKilledAt(tDir, strStream, m, strPrefix, ulSync);
            /* The writer's half: killed once its checkpoint for the number is on disk. */
            {
                Spawned tWriter(tDir, "killed-writer");
                ASSERT_TRUE(StartWriter(&tWriter, {tDir / "whole"}, m.bEncrypted ? kPassword + "\n" : ""));
                SilentDestination tSilent;
                ASSERT_TRUE(tSilent.Connect());
                ASSERT_TRUE(tWriter.WaitUntil([&] {
                    return access((tDir / ("whole-checkpoint-writer." + std::to_string(ulSync))).c_str(), F_OK) == 0;
                }));
                tWriter.Kill();
            }
            /* The writer's record: no password, the key-stream, key and HMAC areas and the generator area zero. */
            const std::string strRecord = ReadWholeFile(tDir / ("whole-checkpoint-writer." + std::to_string(ulSync)));
            ASSERT_EQ(strRecord.size(), 1812u);
            EXPECT_EQ(strRecord.find(kPassword), std::string::npos);
            EXPECT_EQ(strRecord.substr(80 + 16, 636 - 16), std::string(620, '\0'));
            EXPECT_EQ(strRecord.substr(728, 528), std::string(528, '\0'));
            Spawned tWriter(tDir, "writer");
            ASSERT_TRUE(StartWriter(&tWriter, {tDir / "whole"}, m.bEncrypted ? kPassword + "\n" : ""));
            Captured r = RunReader(ReaderArgs(m, strPrefix), ReaderInput(m));
            EXPECT_EQ(r.iStatus, 0) << r.strErr;
            EXPECT_NE(r.strOut.find("Restarting from checkpoint " + std::to_string(ulSync)), std::string::npos);
            EXPECT_EQ(tWriter.Wait(), 0) << tWriter.Err();
            ExpectSameDump(tDir, m, tDir / "whole", strPrefix);
            EXPECT_TRUE(WriterCheckpoints(tDir, "whole").empty());
        }
    }
}

TEST(CheckpointTest, AnInflatingWriterKilledAtASyncNumberResumesWhereTheDestinationAsks)
{
    VN_NEED_PRIVATE_NETWORK();
    const std::string strStream = CheckpointStream();
    /* The headers alone, and the stream -i makes of them: the file phase's data blocks as zeros. */
    std::string strHeaders, strInflated;
    uint32_t ulPending = 0;
    for (size_t i = 0; i < strStream.size() / kBlock; ++i) {
        std::string strBlock = strStream.substr(i * kBlock, kBlock);
        if (ulPending > 0) {
            --ulPending;
            strInflated += std::string(kBlock, '\0');
            continue;
        }
        ulPending = kt::GetLe32(strBlock.data() + 24);
        strHeaders += strBlock;
        strInflated += strBlock;
    }
    /* 101: after the middle header; 102: between files; 103: inside a file. */
    for (uint32_t ulSync : {101u, 102u, 103u}) {
        SCOPED_TRACE(ulSync);
        TempDir tDir;
        WriteWholeFile(tDir / "h.0", strHeaders, 0600);
        const std::string strPrefix = tDir / "dest";
        RecordKilledAt(tDir, strInflated, katModes[0], strPrefix, ulSync);
        const std::string strCheckpoint = tDir / ("h-checkpoint-writer." + std::to_string(ulSync));
        {
            Spawned tWriter(tDir, "killed-writer");
            ASSERT_TRUE(StartWriter(&tWriter, {"-i", tDir / "h"}));
            SilentDestination tSilent;
            ASSERT_TRUE(tSilent.Connect());
            ASSERT_TRUE(tWriter.WaitUntil([&] { return access(strCheckpoint.c_str(), F_OK) == 0; })) << tWriter.Err();
            tWriter.Kill();
        }
        /* The place is the header's in the headers-only dump; the block count, the blocks sent before it. */
        const std::string strRecord = ReadWholeFile(strCheckpoint);
        ASSERT_EQ(strRecord.size(), 1812u);
        const size_t nAt = strInflated.find(strHeaders.substr(kt::GetLe32(strRecord.data() + 60), kBlock));
        ASSERT_NE(nAt, std::string::npos);
        EXPECT_EQ(kt::GetLe64(strRecord.data() + 48) * kBlock, nAt);
        Spawned tWriter(tDir, "writer");
        ASSERT_TRUE(StartWriter(&tWriter, {"-i", tDir / "h"}));
        Captured r = RunReader(ReaderArgs(katModes[0], strPrefix));
        EXPECT_EQ(r.iStatus, 0) << r.strErr;
        EXPECT_NE(r.strOut.find("Restarting from checkpoint " + std::to_string(ulSync)), std::string::npos);
        EXPECT_EQ(tWriter.Wait(), 0) << tWriter.Err();
        EXPECT_TRUE(ReadWholeFile(strPrefix + ".0") == strInflated);
        EXPECT_TRUE(WriterCheckpoints(tDir, "h").empty());
    }
}

TEST(CheckpointTest, AChildReaderRestartedAfterTheDirectoriesStillExtractsTheConfigurationFile)
{
    VN_NEED_PRIVATE_NETWORK();
    const Mode tChild{"child", {"-h"}, false};
    /* 101: before the configuration file; 102: inside it, its first block already extracted. */
    for (uint32_t ulSync : {101u, 102u}) {
        SCOPED_TRACE(ulSync);
        TempDir tDir;
        std::string strConfig;
        const std::string strStream = ConfigStream(&strConfig, ulSync == 102);
        const std::string strPrefix = tDir / "app";
        const std::string strExtracted = tDir / VN_GRAK_CONFIG_NAME;
        RecordKilledAt(tDir, strStream, tChild, strPrefix, ulSync);
        EXPECT_EQ(ReadWholeFile(strExtracted), ulSync == 101 ? std::string("<missing>") : strConfig.substr(0, kBlock));
        TestSource tSource(tDir);
        ASSERT_TRUE(tSource.Start(tDir, strStream));
        Captured r = RunReader(ReaderArgs(tChild, strPrefix));
        EXPECT_EQ(r.iStatus, 0) << r.strErr;
        EXPECT_NE(r.strOut.find("Restarting from checkpoint " + std::to_string(ulSync)), std::string::npos);
        EXPECT_TRUE(ReadWholeFile(strExtracted) == strConfig) << ReadWholeFile(strExtracted).size() << " bytes";
        EXPECT_TRUE(ReadWholeFile(strPrefix + ".0") == strStream);
    }
}

TEST(CheckpointTest, TheWriterKeepsTheTenNewestCheckpointsAndNoneAfterSuccess)
{
    VN_NEED_PRIVATE_NETWORK();
    const struct {
        std::vector<uint32_t> vSyncs;
        std::vector<uint32_t> vKept;
    } atCases[] = {
        {{101, 102, 103, 104, 105, 106, 107, 108, 109, 110, 111, 112},
         {103, 104, 105, 106, 107, 108, 109, 110, 111, 112}},
        {{101, 105, 130, 131, 132, 133, 134, 135, 136, 137, 138, 139},
         {130, 131, 132, 133, 134, 135, 136, 137, 138, 139}},
    };
    for (const auto &c : atCases) {
        TempDir tDir;
        std::vector<SyncPiece> vPieces;
        for (uint32_t ul : c.vSyncs) {
            vPieces.push_back({ul, 300 + ul, 0, 2});
        }
        const std::string strStream = SyncStream(vPieces, c.vSyncs.back());
        WriteWholeFile(tDir / "d.0", strStream, 0600);
        const mode_t tMask = umask(0);
        Spawned tWriter(tDir, "writer");
        ASSERT_TRUE(StartWriter(&tWriter, {tDir / "d"}));
        umask(tMask);
        SilentDestination tSilent;
        ASSERT_TRUE(tSilent.Connect());
        /* One listing per look: two could straddle a rotation and stop the writer before its removal. */
        ASSERT_TRUE(tWriter.WaitUntil([&] { return WriterCheckpoints(tDir, "d") == c.vKept; }));
        tWriter.Kill();
        EXPECT_EQ(WriterCheckpoints(tDir, "d"), c.vKept);
        struct stat tInfo;
        ASSERT_EQ(stat((tDir / ("d-checkpoint-writer." + std::to_string(c.vSyncs.back()))).c_str(), &tInfo), 0);
        EXPECT_EQ(tInfo.st_mode & 0777, 0600u);
        EXPECT_EQ(tInfo.st_size, 1812);

        Spawned tAgain(tDir, "again");
        ASSERT_TRUE(StartWriter(&tAgain, {tDir / "d"}));
        Captured r = RunReader(ReaderArgs(katModes[0], tDir / "out"));
        EXPECT_EQ(r.iStatus, 0) << r.strErr;
        EXPECT_EQ(tAgain.Wait(), 0);
        EXPECT_TRUE(WriterCheckpoints(tDir, "d").empty());
    }
}
