/*
 * ktcliagent_test.cpp - ketterow against the real agent started as the
 * README runs it (agentfixture.h): relationships made through the
 * listener's own requests by the stand-in transfer server, the reports,
 * release and abort of them, the listener dying or stuck, the service
 * actions against the home's own process manager, and restores given to
 * the test "Wex Server" task program.
 */
#include "cliagentfixture.h"

#include <algorithm>

namespace {

// The tests share one pattern: the base fixture supplies the home and the running of programs,
// MakeRelationships fills the listener with known transfers, and Restore or StartRestore steer the
// task program through small files. The program reads its plan from one file and leaves its
// record, requester and pid in others.
class CliAgentTest : public CliAgentFixture {
protected:
    /*
     * Two relationships: /export/data with a baseline, an update that
     * softlocked the baseline for "mirror:/vol/m" and an interrupted update
     * (checkpointed, softlocking the first update for "MIRROR:/vol/m") that
     * left a restart point; and /export/run, whose baseline is running
     * with 5000000 bytes sent over the connection m_pRun.
     */
    void MakeRelationships()
    {
        // An ASSERT that fails in here returns from this helper alone, not from the test, so
        // callers must check HasFatalFailure() before they go on.
        ASSERT_TRUE(StartAgent());
        std::string strHulm;
        {
            StandIn t;
            // The answer is split into eight words. The second is "1" for an accepted transfer,
            // and the fourth is the string by which the later backup, softlock and done requests
            // name this relationship, so it is kept beyond this block.
            std::vector<std::string> v = t.Say("backup 0 0 0 0 0 0 filer1 /vol/v1/q1 /export/data");
            ASSERT_EQ(v.size(), 8u);
            ASSERT_EQ(v[1], "1");
            strHulm = v[3];
            // The 1 after the name is the number the baseline leaves behind. The next backup
            // request passes it as its starting point and finishes as 2, and the third starts from
            // 2.
            ASSERT_EQ(t.Say("done " + strHulm + " 1 1700000000"), (std::vector<std::string>{"D", "1", "0"}));
            ASSERT_TRUE(t.Finish());
        }
        {
            StandIn t;
            ASSERT_EQ(t.Say("backup " + strHulm + " 1 0 0 0 0 filer1 /vol/v1/q1 /export/data").at(1), "1");
            // The last argument is the number of the transfer being locked: 1, the baseline, here,
            // and 2, the first update, in the next block. The holder is spelled in another letter
            // case there on purpose.
            ASSERT_EQ(t.Say("softlock " + strHulm + " 2 1 mirror:/vol/m 1"), (std::vector<std::string>{"L", "1", "0"}));
            ASSERT_EQ(t.Say("done " + strHulm + " 2 1700000100"), (std::vector<std::string>{"D", "1", "0"}));
            ASSERT_TRUE(t.Finish());
        }
        {
            StandIn t;
            ASSERT_EQ(t.Say("backup " + strHulm + " 2 0 0 0 0 filer1 /vol/v1/q1 /export/data").at(1), "1");
            ASSERT_EQ(t.Say("softlock " + strHulm + " 3 0 MIRROR:/vol/m 2"), (std::vector<std::string>{"L", "1", "0"}));
            // The 3000 bytes come back in two forms: as 3000 in pluginstatus and as 2 KB in the
            // long status, since 3000 / 1024 is cut down to 2.
            ASSERT_EQ(t.Say("status 3000"), std::vector<std::string>{"S"});
            ASSERT_EQ(t.Say("checkpoint"), (std::vector<std::string>{"C", "1"}));
            // The connection ends after a checkpoint but without a "done" request, which is what
            // makes this update an interrupted one with a restart point.
            ASSERT_TRUE(t.Finish());
        }
        // The reports expect /export/data to be idle, so the end of the last connection must have
        // been taken in before the tests ask for them.
        ASSERT_TRUE(WaitForIdle("/export/data"));
        m_pRun = std::make_unique<StandIn>();
        ASSERT_EQ(m_pRun->Say("backup 0 0 0 0 0 0 filer2 /vol/v2/run /export/run").at(1), "1");
        // Shown as 4882 KB in the status reports: 5000000 / 1024 = 4882.8, with the fraction
        // dropped.
        ASSERT_EQ(m_pRun->Say("status 5000000"), std::vector<std::string>{"S"});
    }

    /* A restore with the plan for the task program; the program's record of the task, "" when it wrote none. */
    CliResult Restore(const std::string &strPlan, std::vector<std::string> vArgs, std::string *pstrRecord = nullptr)
    {
        // Clearing first means that whatever is read back afterwards was written by this run and
        // not by an earlier restore of the same test.
        ClearTask(strPlan);
        vArgs.insert(vArgs.begin(), "restore");
        CliResult r = Ketterow(vArgs);
        // Callers that care just about the output and status pass no record pointer, and the file
        // is then left unread.
        if (pstrRecord != nullptr) {
            *pstrRecord = ReadWholeFile(TaskFile("record"));
        }
        return r;
    }
    void ClearTask(const std::string &strPlan)
    {
        // Some of these files may not exist yet, so the results of unlink are ignored. A stale
        // "requester" would end the wait in StartRestore at once, and a stale "forged" would be
        // there before the forged messages were posted.
        for (const char *pstr : {"record", "requester", "pid", "exit", "forged"}) {
            unlink(TaskFile(pstr).c_str());
        }
        ASSERT_TRUE(WriteWholeFile(TaskFile("plan"), strPlan + "\n", 0600));
    }
    /* A restore started in the background, once the task program holds its task. */
    std::unique_ptr<CliChild> StartRestore(const std::string &strPlan)
    {
        ClearTask(strPlan);
        std::unique_ptr<CliChild> p = StartKetterow({"restore", "-S", "localhost:/vol/src", "/data/target"});
        // EXPECT rather than ASSERT, because a fatal assertion cannot be used in a function that
        // returns a value. The child is returned even when the wait fails, so the caller can still
        // collect its output.
        EXPECT_TRUE(WaitFor([&] { return PathExists(TaskFile("requester")); }, 60));
        return p;
    }

    // Holds the connection of the running /export/run transfer. It is null in tests that do not
    // call MakeRelationships.
    std::unique_ptr<StandIn> m_pRun;
};

TEST_F(CliAgentTest, ReportsOfRelationshipsMadeThroughTheListener)
{
    MakeRelationships();
    ASSERT_FALSE(HasFatalFailure());

    CliResult r = Ketterow({"status"});
    EXPECT_EQ(r.iStatus, 0) << r.strErr;
    EXPECT_EQ(r.strErr, "");
    // The whole text is compared, padding included. Each column is two characters wider than its
    // widest cell, so a longer path in MakeRelationships would shift the columns after it.
    EXPECT_EQ(r.strOut, "Ketterow primary is ON\n"
                        "Source              Destination         State   Lag  Status\n"
                        "host1:/export/data  filer1:/vol/v1/q1   Source  -    Idle with restart checkpoint\n"
                        "host1:/export/run   filer2:/vol/v2/run  Source  -    Transferring  (4882 KB done)\n");

    // Lines that are the same for the idle and the running relationship, shared by both halves of
    // the long report below.
    const std::string strBlank = "Mirror Timestamp:             -\n"
                                 "Base Snapshot:                -\n"
                                 "Current Transfer Type:        -\n"
                                 "Contents:                     -\n"
                                 "Last Transfer Type:           -\n"
                                 "Last Transfer From:           -\n";
    const std::string strNoFile = "Total files to transfer:      0\n"
                                  "Total files transferred:      0\n"
                                  "Current File Size:            0\n"
                                  "Current File Progress:        0\n"
                                  "Current File Name:            \n"
                                  "Transfer Error ID:            -\n"
                                  "Transfer Error Message:       -\n";
    r = Ketterow({"status", "-l"});
    EXPECT_EQ(r.iStatus, 0) << r.strErr;
    // Masked() hides the durations, which depend on how fast the test runs. The idle entry gives a
    // last size and duration where the running one gives bytes so far, elapsed time and throttle.
    EXPECT_EQ(Masked(r.strOut), "Ketterow primary is ON\n"
                                "\n"
                                "Source:                       host1:/export/data\n"
                                "Destination:                  filer1:/vol/v1/q1\n"
                                "Status:                       Idle with restart checkpoint\n"
                                "State:                        Source\n"
                                "Lag:                          -\n" +
                                    strBlank +
                                    "Last Transfer Size:           2 KB\n"
                                    "Last Transfer Duration:       hh:mm:ss\n" +
                                    strNoFile +
                                    "\n"
                                    "Source:                       host1:/export/run\n"
                                    "Destination:                  filer2:/vol/v2/run\n"
                                    "Status:                       Transferring\n"
                                    "State:                        Source\n"
                                    "Lag:                          -\n" +
                                    strBlank +
                                    "Bytes transferred so far:     4882 KB\n"
                                    "Transfer Time Elapsed:        hh:mm:ss\n"
                                    "Current Transfer Throttle:    Unthrottled\n" +
                                    strNoFile);

    /* The two softlocks name one holder in two letter cases: listed once. */
    r = Ketterow({"destinations"});
    EXPECT_EQ(r.iStatus, 0) << r.strErr;
    // The holder appears in the spelling of the first softlock, "mirror", and not in that of the
    // later "MIRROR".
    EXPECT_EQ(r.strOut, "Path          Destination\n"
                        "/export/data  filer1:/vol/v1/q1\n"
                        "/export/data  filer1:/vol/v1/q1->mirror:/vol/m\n"
                        "/export/run   filer2:/vol/v2/run\n");

    const std::string strZeroFiles = "&total-files-to-be-sent=0&files-sent-so-far=0&total-bytes-to-be-sent-for-file=0"
                                     "&bytes-sent-per-file=0&last-file=&error-code=0&error-message=";
    const std::string strData = "\nprimary=host1&primary-path=/export/data&secondary=filer1&secondary-path=/vol/v1/q1";
    r = Ketterow({"pluginstatus"});
    EXPECT_EQ(r.iStatus, 0) << r.strErr;
    // The count is that of relationships, 2, although four entries follow: three for /export/data,
    // which has had three transfers, and one for /export/run. Of the three, one carries the 3000
    // bytes; the other two transfers sent no status request, so they show 0.
    EXPECT_EQ(Masked(r.strOut),
              "\ncount=2" + strData + "&status=Idle with restart checkpoint&time-elapsed=<s>&bytes-sent-so-far=3000" +
                  strZeroFiles + strData + "&status=Transferring&time-elapsed=<s>&bytes-sent-so-far=0" + strZeroFiles +
                  strData + "&status=Transferring&time-elapsed=<s>&bytes-sent-so-far=0" + strZeroFiles +
                  "\nprimary=host1&primary-path=/export/run&secondary=filer2&secondary-path=/vol/v2/run"
                  "&status=Transferring&time-elapsed=<s>&bytes-sent-so-far=5000000" +
                  strZeroFiles);

    /* A filter that selects nothing: the first line only. */
    r = Ketterow({"status", "/export/none"});
    EXPECT_EQ(r.iStatus, 0);
    EXPECT_EQ(r.strOut, "Ketterow primary is ON\n");
}

TEST_F(CliAgentTest, ReleaseAndAbortOfRunningAndIdleRelationships)
{
    MakeRelationships();
    ASSERT_FALSE(HasFatalFailure());
    // The cases run in this order against one agent and build on each other. The release must be
    // refused before the abort ends that transfer, and the last case finds nothing because the one
    // before it released the relationship. The accepted abort differs in letter case and the
    // accepted release has a trailing slash, so both must be matched to the stored names.
    struct {
        std::vector<std::string> vArgs;
        std::string strErr;
        int iStatus;
    } atCases[] = {
        {{"release", "/export/run", "filer2:/vol/v2/run"},
         "The specified relationship is currently involved in a transfer. Release must be done on an idle or "
         "broken-off relationship.\n",
         1},
        {{"abort", "filer9:/vol/v2/run"}, "Could not find destination: filer9:/vol/v2/run\n", 1},
        {{"abort", "-h", "FILER2:/vol/v2/run"}, "", 0},
        {{"release", "/export/data/", "filer1:/vol/v1/q1"}, "", 0},
        {{"release", "/export/data", "filer1:/vol/v1/q1"}, "Relationship not found\n", 1},
    };
    for (const auto &t : atCases) {
        SCOPED_TRACE(t.vArgs[0] + " " + t.vArgs[1]);
        CliResult r = Ketterow(t.vArgs);
        EXPECT_CLI(r, "", t.strErr, t.iStatus);
        if (t.vArgs[0] == "abort" && t.iStatus == 0) {
            /* The transfer server was told and has ended its connection. */
            EXPECT_TRUE(m_pRun->Closed());
        }
    }
    // Polled because the listener may need a moment after the abort command has returned before
    // its report shows no running transfer. The released /export/data must be gone from it as
    // well.
    EXPECT_TRUE(WaitFor(
        [&] {
            CliResult r = Ketterow({"status"});
            return r.strOut.find("/export/data") == std::string::npos &&
                   r.strOut.find("Transferring") == std::string::npos;
        },
        30));
}

TEST_F(CliAgentTest, AStuckListenerTimesOutAndADeadOneEndsTheWait)
{
    // Three commands below each run into this timeout, so a short one keeps the test quick.
    Config("ketterow.cfg", "[CLI]\nListener Timeout=2\n");
    ASSERT_TRUE(StartAgent());
    m_tStopped = ProgramPid("ktlistener");
    ASSERT_GT(m_tStopped, 0);
    // A stopped process still exists but answers nothing, which is the stuck case. The dead case
    // further down uses SIGKILL and must give a different message.
    ASSERT_EQ(kill(m_tStopped, SIGSTOP), 0);
    CliResult r = Ketterow({"status"});
    EXPECT_FALSE(r.bKilled);
    // The first line still appears, since whether the agent is on is reported without the
    // listener's answer.
    EXPECT_CLI(r, "Ketterow primary is ON\n", "Error requesting status from ktlistener\n", 1);
    r = Ketterow({"release", "/a", "filer:/b"});
    EXPECT_EQ(r.strErr, "Failed to comunicate wih ktlistener\n");
    EXPECT_EQ(r.iStatus, 1);
    r = Ketterow({"abort", "filer:/b"});
    EXPECT_EQ(r.strErr, "Error requesting abort from ktlistener\n");
    EXPECT_EQ(r.iStatus, 1);
    // The listener must run again before the restore starts, as StartRestore waits until the task
    // has reached the task program.
    ASSERT_EQ(kill(m_tStopped, SIGCONT), 0);

    /* The listener dies while a restore waits for its result. */
    std::unique_ptr<CliChild> pRestore = StartRestore("hang");
    // Sent once the task program holds its task, so the tool is already waiting. The "hang" plan
    // makes sure no result can arrive first.
    ASSERT_EQ(kill(m_tStopped, SIGKILL), 0);
    // The process is gone and its pid may be given to another one, so it must not be signalled
    // again.
    m_tStopped = 0;
    r = pRestore->Wait();
    EXPECT_CLI(r, "", "ktlistener has exited\n", 1);
}

TEST_F(CliAgentTest, ServiceActionsAgainstTheHomesOwnManager)
{
    /* A tool that cannot reach the framework gives up after 3 seconds instead of 30. */
    std::string strConfigure = ReadWholeFile(m_strHome + "/config/configure.cfg");
    // Just the number is replaced, so the rest of the home's configuration stays as the fixture
    // wrote it.
    Config("configure.cfg", std::regex_replace(strConfigure, std::regex("Adopted Processes Connection=\\d+"),
                                                    "Adopted Processes Connection=3"));
    // The actions run in order and each starts from the state the one before left; bRunning is the
    // state expected afterwards. Repeated start and stop succeed without change. Shortened words
    // are accepted when they fit one action: "stat" and "star" tell status from start, where "sta"
    // would fit both.
    struct {
        const char *pstrAction;
        std::string strOut;
        int iStatus;
        bool bRunning;
    } atCases[] = {
        {"status", "\n\tGRAK Service: Stopped\n", 0, false},
        {"start", "\n\tGRAK Service: Running\n", 0, true},
        {"start", "\n\tGRAK Service: Running\n", 0, true},
        {"stat", "\n\tGRAK Service: Running\n", 0, true},
        {"r", "\n\tGRAK Service: Stopped\n\n\tGRAK Service: Running\n", 0, true},
        {"stop", "\n\tGRAK Service: Stopped\n", 0, false},
        {"sto", "\n\tGRAK Service: Stopped\n", 0, false},
        {"star", "\n\tGRAK Service: Running\n", 0, true},
        {"k", "\n\tGRAK Service: Killed\n", 0, false},
    };
    for (const auto &t : atCases) {
        SCOPED_TRACE(t.pstrAction);
        CliResult r = Ketterow({"service", t.pstrAction});
        EXPECT_CLI(r, t.strOut, "", t.iStatus);
        // Asks the process manager through its own tool, so the text printed by the service action
        // is not taken at its word. Its status is 0 when running and 1 when stopped.
        EXPECT_EQ(Pmgr({"status"}).iStatus, t.bRunning ? 0 : 1);
        if (std::string(t.pstrAction) == "sto") {
            /* With the framework down the commands that register cannot. */
            r = Ketterow({"status"});
            // Status 3 sets a failed connection apart from a failed request, which gives 1. No
            // line about the home follows here, because this home exists.
            EXPECT_CLI(r, "", "Unable to connect to Ketterow\n", 3);
        }
    }
}

/*
 * The agent on the default communications port, as the README's home has
 * it; programs whose home (KTHOME) is another, missing directory agree that
 * no agent runs there: ketterow does not reach the agent of the other home
 * through the default port, and both say which home they looked in.
 */
TEST_F(CliAgentTest, ProgramsOfAMissingHomeDoNotReachTheAgentOfAnother)
{
    std::string strConfigure = ReadWholeFile(m_strHome + "/config/configure.cfg");
    // A missing home has no configuration to name a port, so programs started for it fall back to
    // the default. The agent has to listen on that very port, or the test would pass without
    // proving anything.
    Config("configure.cfg",
                std::regex_replace(strConfigure, std::regex("Comms TcpPort=\\d+"), "Comms TcpPort=20033"));
    ASSERT_TRUE(StartAgent());
    const std::string strMissing = m_strHome + "/missing";
    const std::string strNoHome = "There is no installation home '" + strMissing + "': set KTHOME to the home of the agent\n";
    // The programs are taken from the existing home and KTHOME is changed for the one child, so
    // the home they look in is the sole difference.
    auto Elsewhere = [&](const std::string &strProgram, const std::string &strCommand) {
        return RunCli({"/usr/bin/env", "KTHOME=" + strMissing, m_strHome + "/bin/" + strProgram, strCommand});
    };
    CliResult r = Elsewhere("ketterow", "status");
    EXPECT_CLI(r, "", "Unable to connect to Ketterow\n" + strNoHome, 3);
    r = Elsewhere("ktpmgr", "status");
    EXPECT_EQ(r.iStatus, 1);
    EXPECT_EQ(r.strOut, "Process manager is STOPPED\n" + strNoHome);
    // The command that would do harm if it reached the other home's agent; the checks at the end
    // show that this agent is still up.
    r = Elsewhere("ktpmgr", "shutdown");
    EXPECT_EQ(r.iStatus, 1);
    EXPECT_EQ(r.strErr, "Failed to initialize!\n" + strNoHome);
    /* The agent's own home finds it with every program. */
    r = Ketterow({"status"});
    EXPECT_EQ(r.iStatus, 0) << r.strErr;
    EXPECT_EQ(Pmgr({"status"}).iStatus, 0);
}

TEST_F(CliAgentTest, RestoresGivenToTheWexServer)
{
    ASSERT_TRUE(StartAgent());
    // The log lines the task program sends along with a result. The tool prints them to standard
    // output whether the restore succeeded or not.
    const std::string strLogLines = "error line\nwarning line\n";
    std::string strRecord;

    /* Every address of the appliance with the transfer port, the request block's fields, and nothing else set. */
    CliResult r = Restore("result 0", {"-S", "localhost:/vol/src", "/data/target"}, &strRecord);
    EXPECT_CLI(r, strLogLines, "", 0);
    // "localhost" may resolve to an IPv4 address, an IPv6 one or both, so one or more address
    // lines are accepted. The rest must match line by line, which also catches fields that should
    // have stayed unset.
    EXPECT_TRUE(std::regex_match(strRecord, std::regex("interface=3\n"
                                                       "secondary=localhost\n"
                                                       "ndmp=0\n"
                                                       "(address=(2 127\\.0\\.0\\.1|26 \\[::1\\]) 10566\n)+"
                                                       "filer=host1\n"
                                                       "path=/data/target\n"
                                                       "source=/vol/src\n"
                                                       "snapshot=\\(null\\)\n"
                                                       "throttle=0\n"
                                                       "nvram=686f7374310000000000000000000000\n"
                                                       "versions=0\\.2/0\\.2\n"
                                                       "options=0x1C\n"
                                                       "others=0\n")))
        << strRecord;
    EXPECT_EQ(ReadWholeFile(TaskFile("exit")), "exit\n");

    // 4294967295 is the largest unsigned 32-bit number, so a throttle that passed through a signed
    // type would show up in the record.
    r = Restore("result 0x20500014", {"-c", "-s", "nightly.0", "-k", "4294967295", "-m", "inet", "-S",
                                      "localhost:/vol/src", "/data/t"},
                &strRecord);
    EXPECT_CLI(r, strLogLines, "One or more files have not been restored. Check ketterow log\n", 1);
    // Each search text begins with a newline so that it matches from the start of a line. Together
    // with the check for "address=26" below it shows that "-m inet" kept IPv6 addresses out.
    EXPECT_NE(strRecord.find("\naddress=2 127.0.0.1 10566\nfiler=host1\npath=/data/t\nsource=/vol/src\n"
                             "snapshot=nightly.0\nthrottle=4294967295\n"),
              std::string::npos)
        << strRecord;
    EXPECT_NE(strRecord.find("\noptions=0x2000001C\n"), std::string::npos) << strRecord;
    EXPECT_EQ(strRecord.find("address=26"), std::string::npos) << strRecord;

    /* 7, the restore's stream error: the general failure text, its log lines, 1. */
    r = Restore("result 7", {"-S", "[fe80::1]:/vol/data/h1", "-m", "inet6", "/data"}, &strRecord);
    EXPECT_CLI(r, strLogLines, "Error performing restore. Check ketterow log\n", 1);
    EXPECT_NE(strRecord.find("secondary=fe80::1\nndmp=0\naddress=26 [fe80::1] 10566\nfiler=host1\npath=/data\n"
                             "source=/vol/data/h1\n"),
              std::string::npos)
        << strRecord;

    /* Another local process posts a result and a log line to the waiting tool: neither counts. */
    std::unique_ptr<CliChild> pRestore = StartRestore("result 7 forge");
    std::string strRequester = ReadWholeFile(TaskFile("requester"));
    // Cuts the trailing newlines, as the string is passed on as a program argument: "abc\n" has
    // its last other character at 2 and is erased from 3. If there were nothing but newlines, npos
    // + 1 is 0 and the string becomes empty.
    strRequester.erase(strRequester.find_last_not_of('\n') + 1);
    CliResult tForge = RunCli({m_strHome + "/bin/ktcli_wextask", "forge", strRequester});
    EXPECT_EQ(tForge.strOut, "FORGED\n");
    // Created after the forged messages have been posted, so that they reach the tool while it is
    // still waiting for the real result.
    ASSERT_TRUE(WriteWholeFile(TaskFile("forged"), "", 0600));
    r = pRestore->Wait();
    EXPECT_CLI(r, strLogLines, "Error performing restore. Check ketterow log\n", 1);

    /* The task's process ends without a result. */
    pRestore = StartRestore("hang");
    pid_t tTask = static_cast<pid_t>(atol(ReadWholeFile(TaskFile("pid")).c_str()));
    // A missing or unreadable pid file gives 0 here, and kill() with 0 would signal the test's own
    // process group.
    ASSERT_GT(tTask, 0);
    ASSERT_EQ(kill(tTask, SIGKILL), 0);
    r = pRestore->Wait();
    // A task that dies has its own message, different from that for a reported failure, and no log
    // lines, since the "hang" plan sent none.
    EXPECT_CLI(r, "", "Error performing restore, execution stopped prematurely. Check ketterow log\n", 1);

    /* No "Wex Server" to give the task to. */
    Config("programs.cfg", "[Process Manager]\nunix=bin/ktpmgr\n\n[Communication Manager]\nunix=bin/ktcmgr\n\n"
                                "[Ketterow Listener]\nunix=bin/ktlistener\n");
    r = Restore("result 0", {"-S", "localhost:/vol/src", "/data/target"}, &strRecord);
    // The specific reason comes first, followed by the same general line that a failed result
    // gives.
    EXPECT_CLI(r, "", "Error performing restore, failed to run WEX restore process\n"
                        "Error performing restore. Check ketterow log\n", 1);
    // ClearTask removed the old record and nothing wrote a new one, so the task program was not
    // run at all; "<missing>" is what reading an absent file yields.
    EXPECT_EQ(strRecord, "<missing>");
}

} // namespace
