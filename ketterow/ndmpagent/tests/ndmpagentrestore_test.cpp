/*
 * The station's restores and aborts through the agent: restores given to
 * the command-line tests' task program as "Wex Server" (what the task
 * holds, the results passed on as they are, a death without a result, the
 * refusals), results and log lines forged by another local process, an
 * abort of the agent's own restore that comes before the task return, an
 * abort of another transfer (the listener tests' stand-in transfer server)
 * while a restore runs, and a real restore fed by vorn_writer from a second
 * network namespace.
 */
#include "ndmpagentfixture.h"
#include "peernet.h"
#include "treecompare.h"

#include <signal.h>
#include <sys/stat.h>

#include <sstream>

namespace {

constexpr uint32_t kKtpAbortTransfer = 0x20500406, kKtpRecoverBackup = 0x20500407;
constexpr uint32_t kNotifyAbort = 0x20500481, kNotifyRecover = 0x20500482;
constexpr long kFailed = 0x20500106;

/* What the station saw besides replies: LOG_MESSAGE texts and the extension's notifications in order. */
struct SeenS {
    std::vector<std::string> vLogs;
    std::vector<std::pair<uint32_t, NdmpKtNotifyPostS>> vNotes;
    std::string Logs() const
    {
        std::string str;
        for (const std::string &s : vLogs) {
            str += s + "\n";
        }
        return str;
    }
};

/* One request record as laid out on the wire (the sequence given). */
Bytes Record(uint32_t uSequence, uint32_t uMessage, const Bytes &vBody)
{
    Bytes v;
    Put32(&v, 0x80000000U | static_cast<uint32_t>(24 + vBody.size()));
    for (uint32_t u : {uSequence, 1700000000U, 0U, uMessage, 0U, 0U}) {
        Put32(&v, u);
    }
    v.insert(v.end(), vBody.begin(), vBody.end());
    return v;
}

/* The body of a recover request in the form of the extension version. */
struct RecoverS {
    std::string strSystem = "localhost", strSource = "/vol/src", strTarget = "/data/target", strSnapshot;
    uint32_t uThrottle = 0;
    bool bUtf8 = false;
    uint32_t uMode = 1;
};
Bytes RecoverBody(long lVersion, const RecoverS &t)
{
    Bytes v;
    for (const std::string *p : {&t.strSystem, &t.strSource, &t.strTarget, &t.strSnapshot}) {
        PutString(&v, *p);
    }
    for (uint32_t u : {7U, 3U, t.uThrottle}) { /* method and granularity are not used */
        Put32(&v, u);
    }
    if (lVersion == 2 || lVersion == 9) {
        Put32(&v, 0); /* no secondary addresses */
    }
    if (lVersion == 9 || lVersion == 11) {
        Put32(&v, 1); /* do not abort on disconnect */
        Put32(&v, t.bUtf8 ? 1 : 0);
    }
    if (lVersion == 11) {
        Put32(&v, t.uMode);
    }
    return v;
}
Bytes AbortBody(const std::string &strSystem, const std::string &strPath, bool bHard)
{
    Bytes v;
    PutString(&v, strSystem);
    PutString(&v, strPath);
    Put32(&v, bHard ? 1 : 0);
    return v;
}

class NdmpAgentRestore : public NdmpAgentFixture {
protected:
    void SetUp() override
    {
        NdmpAgentFixture::SetUp();
        if (IsSkipped() || HasFatalFailure()) {
            return;
        }
        for (const char *pstrProgram : {KT_WEX_TASK, KT_XFER_STANDIN}) {
            InstallProgram(pstrProgram, std::string(pstrProgram).substr(std::string(pstrProgram).rfind('/') + 1));
            if (HasFatalFailure()) {
                return;
            }
        }
        mkdir((m_strHome + "/task").c_str(), 0700);
        NameMachine("host1");
        std::string strPrograms = ReadWholeFile(m_strHome + "/config/programs.cfg");
        Config("programs.cfg", std::regex_replace(strPrograms, std::regex("unix=bin/wexserver"), "unix=bin/ktcli_wextask"));
    }
    std::string TaskFile(const std::string &strLeaf) const { return m_strHome + "/task/" + strLeaf; }
    void Plan(const std::string &strPlan)
    {
        for (const char *pstr : {"record", "requester", "pid", "exit", "forged", "abort"}) {
            unlink(TaskFile(pstr).c_str());
        }
        ASSERT_TRUE(WriteWholeFile(TaskFile("plan"), strPlan + "\n", 0600));
    }
    /* A station logged in with the extension version selected (2 by the first extension request). */
    std::unique_ptr<Station> Login(long lVersion)
    {
        auto p = std::make_unique<Station>();
        EXPECT_TRUE(p->Greeted());
        EXPECT_EQ(p->LoginMd5("ndmp", kPassword), 0);
        if (lVersion != 2) {
            EXPECT_EQ(p->Request(kGetExtList), 0);
            Bytes v = Words({1, 0x2050, static_cast<uint32_t>(lVersion)});
            EXPECT_EQ(p->Request(kSetExtList, v), 0);
        }
        return p;
    }

    /* The next record: posts are noted in the seen list; FALSE when none came. */
    static bool Read(Station &s, NdmpHeaderS *ptHeader, SeenS *ptSeen)
    {
        if (!s.Next(ptHeader)) {
            return false;
        }
        if (ptHeader->lMessageType != 0) {
            return true;
        }
        uint32_t uMessage = static_cast<uint32_t>(ptHeader->lMessage);
        if (uMessage == kLogMessage) {
            NdmpLogMessagePostO oPost = nullptr;
            if (s.Body(&oPost, NDMP_LOG_MESSAGE_POST_MAGIC)) {
                ptSeen->vLogs.push_back(std::to_string(oPost->lLogType) + " " +
                                        (oPost->pstrEntry != nullptr ? oPost->pstrEntry : ""));
                ObjRelease(oPost);
            }
        } else if ((uMessage >> 16) == 0x2050) {
            NdmpKtNotifyPostO oPost = nullptr;
            if (s.Body(&oPost, NDMP_KT_NOTIFY_POST_MAGIC)) {
                ptSeen->vNotes.push_back({uMessage, *oPost});
                ObjRelease(oPost);
            }
        }
        return true;
    }
    /* Reads up to the reply of the sequence: its {error, sequence} body's error, -1 when none came. */
    static long KtReply(Station &s, uint32_t uSequence, SeenS *ptSeen)
    {
        NdmpHeaderS tHeader{};
        while (Read(s, &tHeader, ptSeen)) {
            if (tHeader.lMessageType == 0) {
                continue;
            }
            if (static_cast<uint32_t>(tHeader.ulReplySequence) != uSequence || tHeader.lError != 0) {
                return -2;
            }
            NdmpKtGenericReplyO oReply = nullptr;
            if (!s.Body(&oReply, NDMP_KT_GENERIC_REPLY_MAGIC)) {
                return -3;
            }
            long lError = oReply->lError;
            bool bSequence = static_cast<uint32_t>(oReply->lSequence) == uSequence;
            ObjRelease(oReply);
            return bSequence ? lError : -4;
        }
        return -1;
    }
    static long KtRequest(Station &s, uint32_t uMessage, const Bytes &vBody, SeenS *ptSeen)
    {
        if (!s.Send(uMessage, vBody)) {
            return -1;
        }
        return KtReply(s, s.m_uSequence, ptSeen);
    }
    /* Reads until the notification has come; FALSE when the connection gave nothing more. */
    static bool Until(Station &s, uint32_t uMessage, SeenS *ptSeen)
    {
        NdmpHeaderS tHeader{};
        for (;;) {
            for (const auto &t : ptSeen->vNotes) {
                if (t.first == uMessage) {
                    return true;
                }
            }
            if (!Read(s, &tHeader, ptSeen)) {
                return false;
            }
        }
    }
    /* The notifications as "<message> <error> <sequence>" lines. */
    static std::string Notes(const SeenS &t)
    {
        std::ostringstream ss;
        for (const auto &[uMessage, tPost] : t.vNotes) {
            ss << std::hex << uMessage << " " << static_cast<uint32_t>(tPost.lError) << std::dec << " "
               << tPost.ulSequence << "\n";
        }
        return ss.str();
    }
    static std::string Note(uint32_t uMessage, long lError, uint32_t uSequence)
    {
        std::ostringstream ss;
        ss << std::hex << uMessage << " " << static_cast<uint32_t>(lError) << std::dec << " " << uSequence << "\n";
        return ss.str();
    }
    /* The framework id of the agent, as the task program saw its requester. */
    std::string RequesterId()
    {
        EXPECT_TRUE(WaitFor([&] { return PathExists(TaskFile("requester")); }, 30));
        std::string str = ReadWholeFile(TaskFile("requester"));
        return str.substr(0, str.find('\n'));
    }
};

const std::string kAccepted = "0 NDMP connection (restore request) accepted from 127.0.0.1 (inet)\n";
const std::string kTaskLines = "0 normal line\n2 error line\n3 warning line\n";

/*
 * Each extension version's form of the request: the task holds every
 * resolved address with port 10566, the host id, options 28 (1052 with a
 * UTF-8 destination), the NDMP flag and the request's fields; the result
 * reaches the station as it is (7 included); a task process that dies
 * without a result gives 0x20500106.
 */
TEST_F(NdmpAgentRestore, RestoresGivenToTheTaskProgram)
{
    ASSERT_TRUE(StartAgent());
    const struct {
        long lVersion;
        const char *pstrPlan;
        RecoverS tRequest;
        long lResult;
        const char *pstrOptions;
    } atCases[] = {
        {2, "result 0x20500014", {}, 0x20500014, "0x1C"},
        {9, "result 7", {"localhost", "/vol/v9", "/data/nine", "nightly.0", 4000, true}, 7, "0x41C"},
        {11, "result 0", {"localhost", "/vol/v11", "/data/eleven", "", 0xFFFFFFFFU, false, 1}, 0, "0x1C"},
        {11, "result 0x20500303", {"localhost", "/vol/v11", "/data/utf", "", 0, true, 0}, 0x20500303, "0x41C"},
        {11, "hang", {}, kFailed, "0x1C"},
    };
    for (const auto &c : atCases) {
        SCOPED_TRACE(c.pstrPlan);
        Plan(c.pstrPlan);
        std::unique_ptr<Station> s = Login(c.lVersion);
        SeenS tSeen;
        ASSERT_EQ(KtRequest(*s, kKtpRecoverBackup, RecoverBody(c.lVersion, c.tRequest), &tSeen), 0) << tSeen.Logs();
        uint32_t uRecover = s->m_uSequence;
        if (std::string(c.pstrPlan) == "hang") {
            ASSERT_TRUE(WaitFor([&] { return PathExists(TaskFile("pid")) && PathExists(TaskFile("record")); }, 30));
            pid_t tTask = static_cast<pid_t>(atol(ReadWholeFile(TaskFile("pid")).c_str()));
            ASSERT_GT(tTask, 0);
            ASSERT_EQ(kill(tTask, SIGKILL), 0);
        }
        ASSERT_TRUE(Until(*s, kNotifyRecover, &tSeen)) << tSeen.Logs();
        EXPECT_EQ(Notes(tSeen), Note(kNotifyRecover, c.lResult, uRecover));
        if (std::string(c.pstrPlan) != "hang") {
            EXPECT_EQ(tSeen.Logs(), kAccepted + kTaskLines);
            EXPECT_TRUE(WaitFor([&] { return ReadWholeFile(TaskFile("exit")) == "exit\n"; }, 20));
        }
        std::string strSnapshot = c.tRequest.strSnapshot.empty() ? "\\(null\\)" : c.tRequest.strSnapshot;
        std::string strRecord = ReadWholeFile(TaskFile("record"));
        EXPECT_TRUE(std::regex_match(strRecord, std::regex("interface=3\n"
                                                           "secondary=localhost\n"
                                                           "ndmp=1\n"
                                                           "(address=2 127\\.0\\.0\\.1 10566\n)+"
                                                           "filer=host1\n"
                                                           "path=" + c.tRequest.strTarget + "\n"
                                                           "source=" + c.tRequest.strSource + "\n"
                                                           "snapshot=" + strSnapshot + "\n"
                                                           "throttle=" + std::to_string(c.tRequest.uThrottle) + "\n"
                                                           "nvram=686f7374310000000000000000000000\n"
                                                           "versions=0\\.0/0\\.0\n"
                                                           "options=" + c.pstrOptions + "\n"
                                                           "others=0\n")))
            << strRecord;
    }

    /* No "Wex Server" to take the task: the process manager refuses it, and the station hears 0x20500106. */
    std::string strPrograms = ReadWholeFile(m_strHome + "/config/programs.cfg");
    Config("programs.cfg", std::regex_replace(strPrograms, std::regex("\\[Wex Server\\]\nunix=bin/ktcli_wextask\n"), ""));
    ASSERT_EQ(ReadWholeFile(m_strHome + "/config/programs.cfg").find("Wex Server"), std::string::npos);
    Plan("result 0");
    std::unique_ptr<Station> s = Login(11);
    SeenS tSeen;
    ASSERT_EQ(KtRequest(*s, kKtpRecoverBackup, RecoverBody(11, {}), &tSeen), 0) << tSeen.Logs();
    uint32_t uRecover = s->m_uSequence;
    ASSERT_TRUE(Until(*s, kNotifyRecover, &tSeen)) << tSeen.Logs();
    EXPECT_EQ(Notes(tSeen), Note(kNotifyRecover, kFailed, uRecover));
    EXPECT_EQ(tSeen.Logs(), kAccepted);
    EXPECT_FALSE(PathExists(TaskFile("record")));
}

/* Refused requests start nothing; a second request while one runs gets 9 and leaves the first alone. */
TEST_F(NdmpAgentRestore, RefusedRecoverRequests)
{
    ASSERT_TRUE(StartAgent());
    std::unique_ptr<Station> s = Login(11);
    const struct {
        RecoverS tRequest;
        const char *pstrLine;
    } atCases[] = {
        {{"localhost", "/vol/src", "/data/t", "", 0, false, 3}, "Invalid connection mode"},
        {{"no-such-filer.invalid", "/vol/src", "/data/t", "", 0, false, 1},
         "Unable to resolve secondary name 'no-such-filer.invalid'"},
        {{"localhost", "", "/data/t", "", 0, false, 1}, "Invalid secondary path ''"},
        {{"localhost", "/vol/src", "", "", 0, false, 1}, "Invalid primary path ''"},
    };
    Plan("result 0 forge");
    for (const auto &c : atCases) {
        SeenS tSeen;
        EXPECT_EQ(KtRequest(*s, kKtpRecoverBackup, RecoverBody(11, c.tRequest), &tSeen), 9) << c.pstrLine;
        EXPECT_EQ(tSeen.Logs(), kAccepted + "2 " + c.pstrLine + "\n");
    }
    SeenS tSeen;
    ASSERT_EQ(KtRequest(*s, kKtpRecoverBackup, RecoverBody(11, {}), &tSeen), 0);
    uint32_t uRecover = s->m_uSequence;
    ASSERT_FALSE(RequesterId().empty());
    EXPECT_EQ(KtRequest(*s, kKtpRecoverBackup, RecoverBody(11, {}), &tSeen), 9);
    ASSERT_TRUE(WriteWholeFile(TaskFile("forged"), "", 0600));
    ASSERT_TRUE(Until(*s, kNotifyRecover, &tSeen));
    EXPECT_EQ(Notes(tSeen), Note(kNotifyRecover, 0, uRecover));
    EXPECT_EQ(tSeen.Logs(), kAccepted + kAccepted + "2 Restore in progress\n" + kTaskLines);
    EXPECT_EQ(PathExists(TaskFile("abort")), false);
}

/*
 * Another local process posts a result 0 and a log line to the agent:
 * neither counts.  An aborted notice with no abort pending tells the
 * station nothing.
 */
TEST_F(NdmpAgentRestore, ResultsAndLinesOfOtherProcessesAreIgnored)
{
    ASSERT_TRUE(StartAgent());
    Plan("result 0x20500014 forge");
    std::unique_ptr<Station> s = Login(11);
    SeenS tSeen;
    ASSERT_EQ(KtRequest(*s, kKtpRecoverBackup, RecoverBody(11, {}), &tSeen), 0);
    uint32_t uRecover = s->m_uSequence;
    RunResult tForge = RunProgram({m_strHome + "/bin/ktcli_wextask", "forge", RequesterId()});
    EXPECT_EQ(tForge.strOutput, "FORGED\n");
    tForge = RunProgram({m_strHome + "/bin/ktcli_wextask", "aborted", RequesterId()});
    EXPECT_EQ(tForge.strOutput, "ABORTED\n");
    ASSERT_TRUE(WriteWholeFile(TaskFile("forged"), "", 0600));
    ASSERT_TRUE(Until(*s, kNotifyRecover, &tSeen));
    EXPECT_EQ(Notes(tSeen), Note(kNotifyRecover, 0x20500014, uRecover));
    EXPECT_EQ(tSeen.Logs(), kAccepted + kTaskLines);
}

/*
 * The station aborts its restore in the same breath as it asks for it, so
 * the abort comes before the task return: it reaches the task's process,
 * without object, once the return names it; the station hears of the
 * abort, then of the restore with the restore's own result.
 */
TEST_F(NdmpAgentRestore, AnAbortBeforeTheTaskReturnReachesTheTask)
{
    ASSERT_TRUE(StartAgent());
    Plan("abort");
    std::unique_ptr<Station> s = Login(11);
    RecoverS tRequest;
    tRequest.strTarget = "/data/aborted";
    uint32_t uRecover = s->m_uSequence + 1, uAbort = s->m_uSequence + 2;
    Bytes v = Record(uRecover, kKtpRecoverBackup, RecoverBody(11, tRequest));
    Bytes vAbort = Record(uAbort, kKtpAbortTransfer, AbortBody("host1", "/data/aborted", false));
    v.insert(v.end(), vAbort.begin(), vAbort.end());
    s->m_uSequence = uAbort;
    ASSERT_TRUE(s->SendRaw(v));
    SeenS tSeen;
    EXPECT_EQ(KtReply(*s, uRecover, &tSeen), 0);
    EXPECT_EQ(KtReply(*s, uAbort, &tSeen), 0);
    ASSERT_TRUE(Until(*s, kNotifyRecover, &tSeen)) << tSeen.Logs();
    EXPECT_EQ(Notes(tSeen), Note(kNotifyAbort, 0, uAbort) + Note(kNotifyRecover, 0x20500303, uRecover));
    EXPECT_EQ(ReadWholeFile(TaskFile("abort")), "abort 0\n");
    EXPECT_TRUE(WaitFor([&] { return ReadWholeFile(TaskFile("exit")) == "exit\n"; }, 20));
}

/* The listener's connection to a stand-in transfer server. */
class StandIn {
public:
    StandIn() : m_iFd(Connect(AF_INET, 10566)) {}
    ~StandIn()
    {
        if (m_iFd >= 0) {
            close(m_iFd);
        }
    }
    std::string Say(const std::string &strCommand)
    {
        std::string strLine = strCommand + "\n", strBack;
        if (m_iFd < 0 || write(m_iFd, strLine.data(), strLine.size()) != static_cast<ssize_t>(strLine.size())) {
            return "";
        }
        while (strBack.find('\n') == std::string::npos) {
            pollfd tPoll{m_iFd, POLLIN, 0};
            char ac[512];
            ssize_t n = 0;
            if (poll(&tPoll, 1, 30000) != 1 || (n = read(m_iFd, ac, sizeof ac)) <= 0) {
                return strBack;
            }
            strBack.append(ac, static_cast<size_t>(n));
        }
        return strBack;
    }

private:
    int m_iFd;
};

/*
 * Aborts relayed to the listener while the agent's own restore runs: one
 * that matches no transfer is refused with a log line; the stand-in's
 * transfer is aborted, the restore ends with its own result meanwhile,
 * and the abort's notification comes when the aborted server says so.  A
 * stopped listener gets 0x20500001 in time.
 */
TEST_F(NdmpAgentRestore, AbortsOfOtherTransfersLeaveTheRestoreAlone)
{
    std::string strCfg = ReadWholeFile(m_strHome + "/config/ketterow.cfg");
    Config("ketterow.cfg", std::regex_replace(strCfg, std::regex("\\[NDMP\\]\n"), "[NDMP]\nListener Timeout=2\n"));
    ASSERT_TRUE(StartAgent());
    StandIn tRun;
    ASSERT_EQ(tRun.Say("backup 0 0 0 0 0 0 filer2 /vol/v2/run /export/run").substr(0, 4), "R 1 ");
    ASSERT_EQ(tRun.Say("status 5000000"), "S\n");

    Plan("result 0x20500014 forge");
    std::unique_ptr<Station> s = Login(11);
    SeenS tSeen;
    ASSERT_EQ(KtRequest(*s, kKtpRecoverBackup, RecoverBody(11, {}), &tSeen), 0);
    uint32_t uRecover = s->m_uSequence;
    ASSERT_FALSE(RequesterId().empty());

    EXPECT_EQ(KtRequest(*s, kKtpAbortTransfer, AbortBody("filer9", "/vol/v2/run", false), &tSeen), 0x20500001);
    /* The aborted server is held stopped, so the restore ends before it answers. */
    pid_t tStandIn = ProgramPid("ktl_xferstandin");
    ASSERT_GT(tStandIn, 0);
    ASSERT_EQ(kill(tStandIn, SIGSTOP), 0);
    long lAbort = KtRequest(*s, kKtpAbortTransfer, AbortBody("filer2", "/vol/v2/run", true), &tSeen);
    uint32_t uAbort = s->m_uSequence;
    ASSERT_TRUE(WriteWholeFile(TaskFile("forged"), "", 0600));
    bool bRecovered = Until(*s, kNotifyRecover, &tSeen);
    kill(tStandIn, SIGCONT);
    ASSERT_EQ(lAbort, 0);
    ASSERT_TRUE(bRecovered);
    EXPECT_EQ(Notes(tSeen), Note(kNotifyRecover, 0x20500014, uRecover));
    ASSERT_TRUE(Until(*s, kNotifyAbort, &tSeen));
    EXPECT_EQ(Notes(tSeen), Note(kNotifyRecover, 0x20500014, uRecover) + Note(kNotifyAbort, 0, uAbort));
    EXPECT_EQ(tSeen.Logs(), kAccepted + "2 Abort destination filer9:/vol/v2/run not found\n" + kTaskLines);

    pid_t tListener = ProgramPid("ktlistener");
    ASSERT_GT(tListener, 0);
    ASSERT_EQ(kill(tListener, SIGSTOP), 0);
    m_tStopped = tListener;
    SeenS tStuck;
    EXPECT_EQ(KtRequest(*s, kKtpAbortTransfer, AbortBody("filer2", "/vol/v2/other", false), &tStuck), 0x20500001);
    EXPECT_EQ(tStuck.Logs(), "2 Abort transfer had a problem comunicating with KtListner\n");
    EXPECT_EQ(Notes(tStuck), "");
}

} // namespace

namespace {

/* The installation's own "Wex Server", the local host let in as a filer for the recordings. */
class NdmpAgentRealRestore : public NdmpAgentRestore {
protected:
    void SetUp() override
    {
        NdmpAgentRestore::SetUp();
        if (IsSkipped() || HasFatalFailure()) {
            return;
        }
        Config("programs.cfg", ReadWholeFile(std::string(KT_SOURCE_DIR) + "/install/home/config/programs.cfg"));
        std::string strCfg = ReadWholeFile(m_strHome + "/config/ketterow.cfg");
        Config("ketterow.cfg", std::regex_replace(strCfg, std::regex("\\[Wex\\]\n"), "[Wex]\nAccess List=127.0.0.1\n"));
        ASSERT_TRUE(StartAgent());
    }
    /* A small tree: directories, files of a few sizes, a link; recorded as a baseline by vorn_reader. */
    void RecordTree(const std::string &s, const std::string &strPrefix)
    {
        ASSERT_EQ(mkdir(s.c_str(), 0755), 0);
        ASSERT_EQ(mkdir((s + "/d").c_str(), 0750), 0);
        ASSERT_TRUE(WriteWholeFile(s + "/small", "six b\n", 0644));
        ASSERT_TRUE(WriteWholeFile(s + "/d/large", std::string(300000, 'x'), 0600));
        ASSERT_TRUE(WriteWholeFile(s + "/d/empty", "", 0640));
        ASSERT_EQ(symlink("../small", (s + "/d/link").c_str()), 0);
        sleep(2); /* a file changed in the second the scan reads it would be skipped */
        RunResult r = RunProgram({m_strHome + "/bin/vorn_reader", "-o", strPrefix + "@0", "127.0.0.1:" + s});
        ASSERT_EQ(r.iStatus, 0) << r.strOutput;
    }
};

/*
 * A baseline recorded by vorn_reader, served by vorn_writer in a second
 * network namespace: the station asks for it with version 11, mode 1, and
 * hears the restore's log lines and NOTIFY_RECOVER_BACKUP 0; the restored
 * tree equals the recorded one.  A writer that stops answering leaves a
 * restore that the station aborts: NOTIFY_ABORT, then the restore's own
 * failure.
 */
TEST_F(NdmpAgentRealRestore, ARestoreFedByVornWriter)
{
    TempDir tWork;
    const std::string s = tWork / "src";
    RecordTree(s, tWork / "base");
    ASSERT_FALSE(HasFatalFailure());
    PeerNetwork tFiler;
    ASSERT_TRUE(tFiler.Up());
    const struct {
        const char *pstrTarget;
        bool bAbort;
    } atRounds[] = {{"plain", false}, {"aborted", true}};
    for (const auto &c : atRounds) {
        SCOPED_TRACE(c.pstrTarget);
        const std::string t = tWork / c.pstrTarget, strWriterLog = t + ".log";
        pid_t tWriter = tFiler.Start({m_strHome + "/bin/vorn_writer", "-p", "ketterow_restore", "-q", "/vol/restore",
                                      tWork / "base"},
                                     tWork.Path(), strWriterLog);
        ASSERT_GT(tWriter, 0);
        ASSERT_TRUE(WaitFor(
            [&] { return ReadWholeFile(strWriterLog).find("Waiting for connection") != std::string::npos; }, 30))
            << ReadWholeFile(strWriterLog);
        if (c.bAbort) {
            ASSERT_EQ(kill(tWriter, SIGSTOP), 0);
        }
        std::unique_ptr<Station> p = Login(11);
        SeenS tSeen;
        RecoverS tRequest{PeerNetwork::kPeerAddress, "/vol/restore", t, "", 0, false, 1};
        ASSERT_EQ(KtRequest(*p, kKtpRecoverBackup, RecoverBody(11, tRequest), &tSeen), 0);
        uint32_t uRecover = p->m_uSequence;
        if (!c.bAbort) {
            ASSERT_TRUE(Until(*p, kNotifyRecover, &tSeen)) << tSeen.Logs();
            EXPECT_EQ(Notes(tSeen), Note(kNotifyRecover, 0, uRecover)) << tSeen.Logs();
            EXPECT_GT(tSeen.vLogs.size(), 1U) << "the restore's own lines";
            EXPECT_EQ(ChildExitStatus(&tWriter, 60), 0) << ReadWholeFile(strWriterLog);
            EXPECT_EQ(treecompare::Compare(s, t, true), "");
            continue;
        }
        /* The restore has connected and waits for the stopped writer. */
        ASSERT_TRUE(WaitFor([&] { return ProgramPid("wexserver") != 0; }, 30));
        sleep(1);
        ASSERT_EQ(KtRequest(*p, kKtpAbortTransfer, AbortBody("host1", t, false), &tSeen), 0);
        uint32_t uAbort = p->m_uSequence;
        ASSERT_TRUE(Until(*p, kNotifyRecover, &tSeen)) << tSeen.Logs();
        EXPECT_EQ(Notes(tSeen), Note(kNotifyAbort, 0, uAbort) + Note(kNotifyRecover, 0x20500303, uRecover))
            << tSeen.Logs();
        kill(tWriter, SIGKILL);
        kill(tWriter, SIGCONT);
        ChildExitStatus(&tWriter, 10);
    }
}

} // namespace
