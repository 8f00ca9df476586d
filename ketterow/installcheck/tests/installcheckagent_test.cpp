/*
 * installcheckagent_test.cpp - ktinstallcheck on a home laid out by
 * scripts/layout-home.sh, against the installed agent started in a private
 * network namespace: the real listener and transfer server, a scripted
 * NDMP server (ndmppeer.py) where the NDMP agent is not the subject, a
 * stand-in transfer server behind the real listener for answers the real
 * one never gives, a stopped listener and a framework that is down.
 */
#include <gtest/gtest.h>

#include <csignal>
#include <fstream>
#include <sstream>
#include <string>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

#include "agentfixture.h"

namespace {

const std::string kPeerScript = std::string(KT_INSTALLCHECK_TESTS) + "/ndmppeer.py";
const std::string kPassword = "Quiet-Harbour-42";

/* The lines of a text. */
std::vector<std::string> Lines(const std::string &strText)
{
    std::vector<std::string> v;
    std::istringstream tIn(strText);
    for (std::string s; std::getline(tIn, s);) {
        v.push_back(s);
    }
    return v;
}

/* TRUE when every expected line occurs in the text, in this order. */
::testing::AssertionResult HasLinesInOrder(const std::string &strText, const std::vector<std::string> &vExpected)
{
    std::vector<std::string> vLines = Lines(strText);
    size_t nAt = 0;
    for (const std::string &strWant : vExpected) {
        while (nAt < vLines.size() && vLines[nAt] != strWant) {
            ++nAt;
        }
        if (nAt == vLines.size()) {
            return ::testing::AssertionFailure() << "no line '" << strWant << "' (in order) in:\n" << strText;
        }
        ++nAt;
    }
    return ::testing::AssertionSuccess();
}

bool HasLine(const std::string &strText, const std::string &strLine)
{
    for (const std::string &s : Lines(strText)) {
        if (s == strLine) {
            return true;
        }
    }
    return false;
}

/* The scripted NDMP server as a child of the test, in the test's network. */
class NdmpPeer {
public:
    NdmpPeer(long lPort, const std::string &strMode, const std::string &strRecord) : m_strRecord(strRecord)
    {
        unlink(strRecord.c_str());
        unlink((strRecord + ".ready").c_str());
        m_tPid = fork();
        if (m_tPid == 0) {
            ExecProgram({"/usr/bin/python3", kPeerScript, std::to_string(lPort), strMode, strRecord, kPassword});
        }
    }
    ~NdmpPeer()
    {
        if (m_tPid > 0) {
            kill(m_tPid, SIGKILL);
            waitpid(m_tPid, nullptr, 0);
        }
    }
    bool Ready() const
    {
        return WaitFor([this] { return access((m_strRecord + ".ready").c_str(), F_OK) == 0; }, 30);
    }
    std::string Record() const { return ReadWholeFile(m_strRecord); }

private:
    std::string m_strRecord;
    pid_t m_tPid = -1;
};

class InstallCheckAgentTest : public AgentFixture {
protected:
    void SetUp() override
    {
        AgentFixture::SetUp();
        if (IsSkipped() || HasFatalFailure()) {
            return;
        }
        m_strFailureTrace = "ktinstallcheck";
        /* Probes give up after 3 seconds, so the silent peers cost little. */
        Set("Install Check", "Timeout", "3");
    }

    /* One key of ketterow.cfg, set with the installed qbsetstanza. */
    void Set(const std::string &strStanza, const std::string &strKey, const std::string &strValue)
    {
        RunResult t = RunProgram({m_strHome + "/bin/qbsetstanza", "config", "ketterow.cfg", "null", strStanza, strKey,
                                  strValue, "FALSE"});
        ASSERT_EQ(t.iStatus, 0) << t.strOutput;
    }
    void SetPassword(const std::string &strPassword)
    {
        RunOptions tOptions;
        tOptions.optStdin = strPassword + "\n";
        RunResult t = RunProgram({m_strHome + "/bin/ktpassword"}, tOptions);
        ASSERT_EQ(t.iStatus, 0) << t.strOutput;
    }
    /* The listener leaves the NDMP port to the test's peer on a port of its own. */
    long NdmpPortForPeer()
    {
        long lPort = pmgrpeer::FreePort();
        Set("NDMP", "Enable", "FALSE");
        Set("NDMP", "Listen Port", std::to_string(lPort));
        return lPort;
    }
    RunResult Check(std::vector<std::string> vArgs = {})
    {
        vArgs.insert(vArgs.begin(), m_strHome + "/bin/ktinstallcheck");
        RunOptions tOptions;
        tOptions.bSeparate = true;
        return RunProgram(vArgs, tOptions);
    }

    std::string HomeLine() const { return "Ketterow home directory: '" + m_strHome + "'"; }
};

const std::vector<std::string> kWexPassed = {"Ketterow WEX interface on port 10566:",
                                             "   IPV6       : Wex Server is responding correctly",
                                             "   IPV4       : Wex Server is responding correctly"};

/*
 * The agent with a scripted NDMP server: the lines of a run that passes,
 * the MD5 login the server saw, and each way the NDMP check fails, which
 * alone gives the warning verdict.
 */
TEST_F(InstallCheckAgentTest, NdmpLinesAgainstAScriptedServer)
{
    long lPort = NdmpPortForPeer();
    SetPassword(kPassword);
    ASSERT_TRUE(StartAgent());
    std::string strPort = "Ketterow NDMP interface on port " + std::to_string(lPort) + ":";

    struct RowS {
        const char *pstrMode;
        bool bLocked;
        const char *pstrResult; /* the text of both families */
        int iStatus;
    };
    const RowS atRows[] = {
        {"answer", false, "Ndmp Server is responding correctly", 0},
        {"refuse", false, "Failed to set Ketterow extension", 2},
        {"silent", false, "Failed to get host server information", 2},
        {"answer", true, "Ndmp account is locked", 2},
    };
    for (const RowS &tRow : atRows) {
        SCOPED_TRACE(std::string(tRow.pstrMode) + (tRow.bLocked ? " locked" : ""));
        if (tRow.bLocked) {
            SetPassword("LOCKED");
        }
        NdmpPeer tPeer(lPort, tRow.pstrMode, m_strHome + "/tmp/ndmppeer.record");
        ASSERT_TRUE(tPeer.Ready());
        RunResult t = Check();
        EXPECT_EQ(t.iStatus, tRow.iStatus) << t.strOut;
        EXPECT_EQ(t.strErr, "");
        std::vector<std::string> vExpected = {HomeLine(), "Ketterow service is running", "Ketterow listener is running",
                                              strPort};
        if (tRow.iStatus == 0) {
            for (const char *pstr : {"   Vendor     : Peer Vendor", "   Product    : Peer Product",
                                     "   Version    : 9.8.7", "   Host       : peerhost", "   Host Id    : 00AB\\x1B[2J",
                                     "   OS Type    : PeerOS", "   OS Version : 4.2\\x0A"}) {
                vExpected.push_back(pstr);
            }
        }
        vExpected.push_back(std::string("   IPV6       : ") + tRow.pstrResult);
        vExpected.push_back(std::string("   IPV4       : ") + tRow.pstrResult);
        vExpected.insert(vExpected.end(), kWexPassed.begin(), kWexPassed.end());
        vExpected.push_back("Validating filesystems:");
        vExpected.push_back(tRow.iStatus == 0 ? "Check Succeeded" : "Check had Warnings");
        EXPECT_TRUE(HasLinesInOrder(t.strOut, vExpected));
        /* Details are shown once, by the family that passed first. */
        EXPECT_EQ(t.strOut.find("   Vendor") == t.strOut.rfind("   Vendor"), true) << t.strOut;

        std::string strRecord = tPeer.Record();
        if (std::string(tRow.pstrMode) == "answer" && !tRow.bLocked) {
            /* One MD5 login per family, with the digest of the server's challenge; no clear password. */
            size_t nLogins = 0;
            for (const std::string &strLine : Lines(strRecord)) {
                if (strLine.find("\"message\": 2305") == std::string::npos) {
                    continue;
                }
                ++nLogins;
                EXPECT_NE(strLine.find("\"auth_type\": 2,"), std::string::npos) << strLine;
                EXPECT_NE(strLine.find("\"user\": \"ndmp\""), std::string::npos) << strLine;
                EXPECT_NE(strLine.find("\"clear_password\": false"), std::string::npos) << strLine;
                size_t nDigest = strLine.find("\"digest\": \"");
                size_t nExpected = strLine.find("\"expected\": \"");
                ASSERT_NE(nDigest, std::string::npos);
                ASSERT_NE(nExpected, std::string::npos);
                EXPECT_EQ(strLine.substr(nDigest + 11, 32), strLine.substr(nExpected + 13, 32)) << strLine;
            }
            EXPECT_EQ(nLogins, 2U) << strRecord;
            /* CONFIG_SET_EXT_LIST (0x109) selects class 0x2050 version 2, after CONFIG_GET_EXT_LIST (0x10A). */
            EXPECT_NE(strRecord.find("{\"message\": 266, \"body\": \"\"}\n{\"message\": 265, \"body\": "
                                     "\"000000010000205000000002\"}"),
                      std::string::npos)
                << strRecord;
        }
        std::string strPasswordHex;
        for (unsigned char c : kPassword) {
            const char *pstrDigits = "0123456789abcdef";
            strPasswordHex += pstrDigits[c >> 4];
            strPasswordHex += pstrDigits[c & 15];
        }
        EXPECT_EQ(strRecord.find(strPasswordHex), std::string::npos) << "the clear password never travels";
        if (tRow.bLocked) {
            EXPECT_EQ(strRecord.find("\"message\": 2305"), std::string::npos) << "no login on a locked account";
        }
    }
}

/*
 * A stand-in transfer server behind the real listener answers the version
 * word by family: another version fails that family only; silence fails
 * with the receive line within the time limit and the run still reaches
 * its verdict.
 */
TEST_F(InstallCheckAgentTest, WexLinesForOtherAnswers)
{
    InstallProgram(KT_WEX_STANDIN, "wexserver");
    NdmpPortForPeer(); /* nothing listens there: the NDMP lines fail, a warning */
    ASSERT_TRUE(StartAgent());
    struct RowS {
        const char *pstrMode;
        const char *pstrV6;
        const char *pstrV4;
        int iStatus;
    };
    const RowS atRows[] = {
        {"5 4", "   IPV6       : Bad version (5) received", "   IPV4       : Wex Server is responding correctly", 2},
        {"4 5", "   IPV6       : Wex Server is responding correctly", "   IPV4       : Bad version (5) received", 2},
        {"silent silent", "   IPV6       : Failed to receive WEX version data",
         "   IPV4       : Failed to receive WEX version data", 1},
        {"65540 silent", "   IPV6       : Bad version (65540) received",
         "   IPV4       : Failed to receive WEX version data", 1},
    };
    for (const RowS &tRow : atRows) {
        SCOPED_TRACE(tRow.pstrMode);
        ASSERT_TRUE(WriteWholeFile(m_strHome + "/etc/wexstandin.mode", std::string(tRow.pstrMode) + "\n"));
        RunResult t = Check();
        EXPECT_EQ(t.iStatus, tRow.iStatus) << t.strOut;
        EXPECT_TRUE(HasLinesInOrder(t.strOut, {"Ketterow listener is running", "   IPV6       : Failed to connect to NDMP Server",
                                               "   IPV4       : Failed to connect to NDMP Server",
                                               "Ketterow WEX interface on port 10566:", tRow.pstrV6, tRow.pstrV4,
                                               "Validating filesystems:",
                                               tRow.iStatus == 1 ? "Check Failed" : "Check had Warnings"}));
    }
}

/* A listener that does not answer (stopped) is reported, the probes are not run, and the run ends. */
TEST_F(InstallCheckAgentTest, StoppedListener)
{
    NdmpPortForPeer();
    ASSERT_TRUE(StartAgent());
    m_tStopped = ProgramPid("ktlistener");
    ASSERT_GT(m_tStopped, 0);
    ASSERT_EQ(kill(m_tStopped, SIGSTOP), 0);
    RunResult t = Check();
    EXPECT_EQ(t.iStatus, 1) << t.strOut;
    EXPECT_TRUE(HasLinesInOrder(t.strOut, {"Ketterow service is running", "Ketterow listener is not running",
                                           "Ketterow Wex Server not tested", "Ketterow NDMP Server not tested",
                                           "Validating filesystems:", "Check Failed"}));
    kill(m_tStopped, SIGCONT);
    m_tStopped = 0;
}

/*
 * Without the framework, and with rejected arguments: the lines each gives
 * and the failed verdict.
 */
TEST_F(InstallCheckAgentTest, FrameworkDownAndArguments)
{
    /* A tool that finds no framework gives up after 2 seconds. */
    RunResult tSet = RunProgram({m_strHome + "/bin/qbsetstanza", "config", "configure.cfg", "null", "Timeouts",
                                 "Adopted Processes Connection", "2", "FALSE"});
    ASSERT_EQ(tSet.iStatus, 0) << tSet.strOutput;
    struct RowS {
        std::vector<std::string> vArgs;
        std::vector<std::string> vLines;
        bool bChecked; /* the checks ran */
    };
    const std::vector<RowS> vRows = {
        {{}, {HomeLine(), "Ketterow service is not running", "Ketterow Wex Server not tested",
              "Ketterow NDMP Server not tested", "Validating filesystems:", "Check Failed"}, true},
        {{"-f"}, {HomeLine(), "Ketterow service is not running", "Check Failed"}, true},
        {{"extra"}, {"Too many arguments", "ktinstallcheck [-f]", "", "Check Failed"}, false},
        {{"-x"}, {"Invalid option 'x'", "ktinstallcheck [-f]", "", "Check Failed"}, false},
        {{"-f", "-q", "extra"}, {"Invalid option 'q'", "ktinstallcheck [-f]", "", "Check Failed"}, false},
    };
    for (const RowS &tRow : vRows) {
        SCOPED_TRACE(tRow.vArgs.empty() ? std::string("(none)") : tRow.vArgs[0]);
        RunResult t = Check(tRow.vArgs);
        EXPECT_EQ(t.iStatus, 1) << t.strOut;
        EXPECT_TRUE(HasLinesInOrder(t.strOut, tRow.vLines));
        EXPECT_EQ(t.strOut.find("Ketterow home directory") != std::string::npos, tRow.bChecked) << t.strOut;
    }

    /* A home that is missing or not a directory ends the checks at once. */
    std::string strFile = m_strHome + "/etc/not-a-home";
    ASSERT_TRUE(WriteWholeFile(strFile, "x"));
    for (auto [strHome, strLine] : {std::pair{m_strHome + "/missing", std::string("does not exist")},
                                    std::pair{strFile, std::string("is not a directory")}}) {
        RunOptions tOptions;
        tOptions.bSeparate = true;
        tOptions.vEnv = {"KTHOME=" + strHome};
        RunResult t = RunProgram({m_strHome + "/bin/ktinstallcheck"}, tOptions);
        EXPECT_EQ(t.iStatus, 1) << t.strOut;
        EXPECT_EQ(t.strOut, "Ketterow home directory: '" + strHome + "'\nKetterow home directory " + strLine +
                                "\n\nCheck Failed\n\n");
    }
}

/*
 * The libraries of <home>/lib against /usr/lib with the agent running, so
 * the library check alone decides between the failed and the warning
 * verdict (NDMP is not there).
 */
TEST_F(InstallCheckAgentTest, LibraryDirectory)
{
    NdmpPortForPeer();
    ASSERT_TRUE(StartAgent());
    std::string strLib = m_strHome + "/lib";

    /* No lib/: this layout links through its run path. */
    RunResult t = Check();
    EXPECT_EQ(t.iStatus, 2) << t.strOut;
    EXPECT_TRUE(HasLine(t.strOut, "Ketterow library directory '" + strLib +
                                      "' is not present, the programs use their run path"))
        << t.strOut;

    /* A same-size copy of a file of /usr/lib passes; a subdirectory is not checked. */
    ASSERT_EQ(mkdir(strLib.c_str(), 0755), 0);
    ASSERT_EQ(mkdir((strLib + "/sub").c_str(), 0755), 0);
    ASSERT_TRUE(WriteWholeFile(strLib + "/sub/not-in-usr-lib.so", "x"));
    ASSERT_EQ(mkdir((strLib + "/libdir-only.so").c_str(), 0755), 0);
    std::string strCopyName = "os-release"; /* /usr/lib/os-release: a plain file of /usr/lib */
    ASSERT_TRUE(WriteWholeFile(strLib + "/" + strCopyName, ReadWholeFile("/usr/lib/" + strCopyName)));
    t = Check();
    EXPECT_EQ(t.iStatus, 2) << t.strOut;
    EXPECT_EQ(t.strOut.find("Library '"), std::string::npos) << t.strOut;

    /* One absent from /usr/lib and one of another size are listed, the scan goes on, and the check fails. */
    ASSERT_TRUE(WriteWholeFile(strLib + "/libketterow-only.so", "not a library"));
    ASSERT_TRUE(WriteWholeFile(strLib + "/" + strCopyName, ReadWholeFile("/usr/lib/" + strCopyName) + "#"));
    t = Check();
    EXPECT_EQ(t.iStatus, 1) << t.strOut;
    EXPECT_TRUE(HasLine(t.strOut, "   Library 'libketterow-only.so' is not in '/usr/lib'")) << t.strOut;
    EXPECT_TRUE(HasLine(t.strOut, "   Library '" + strCopyName + "' in '/usr/lib' is a different size to the one in '" +
                                      strLib + "'"))
        << t.strOut;
    EXPECT_EQ(t.strOut.find("not-in-usr-lib.so"), std::string::npos) << t.strOut;
    EXPECT_EQ(t.strOut.find("libdir-only.so"), std::string::npos) << t.strOut;
    EXPECT_TRUE(HasLinesInOrder(t.strOut, {"Ketterow listener is running", "Check Failed"}));
}

/*
 * The whole check against the installed agent with its NDMP agent: every
 * line and "Check Succeeded".  It needs the home's bin/ndmpagent.
 */
TEST_F(InstallCheckAgentTest, WholeAgentWithNdmp)
{
    if (access((m_strHome + "/bin/ndmpagent").c_str(), X_OK) != 0) {
        GTEST_SKIP() << "the home has no bin/ndmpagent: the NDMP agent is not built in this tree";
    }
    SetPassword(kPassword);
    ASSERT_TRUE(StartAgent());
    RunResult t = Check();
    EXPECT_EQ(t.iStatus, 0) << t.strOut;
    std::vector<std::string> vExpected = {HomeLine(),
                                          "Ketterow database directory: '" + m_strHome + "/db'",
                                          "Ketterow temporary directory: '" + m_strHome + "/tmp'",
                                          "Ketterow service is running",
                                          "Ketterow listener is running",
                                          "Ketterow NDMP interface on port 10000:"};
    std::vector<std::string> vDetails = Lines(t.strOut);
    for (const char *pstr : {"   Vendor     : ", "   Product    : ", "   Version    : ", "   Host       : ",
                             "   Host Id    : ", "   OS Type    : ", "   OS Version : "}) {
        bool bFound = false;
        for (const std::string &s : vDetails) {
            bFound = bFound || s.rfind(pstr, 0) == 0;
        }
        EXPECT_TRUE(bFound) << pstr << " in:\n" << t.strOut;
    }
    vExpected.push_back("   IPV6       : Ndmp Server is responding correctly");
    vExpected.push_back("   IPV4       : Ndmp Server is responding correctly");
    vExpected.insert(vExpected.end(), kWexPassed.begin(), kWexPassed.end());
    vExpected.push_back("Validating filesystems:");
    vExpected.push_back("Check Succeeded");
    EXPECT_TRUE(HasLinesInOrder(t.strOut, vExpected));
}

} // namespace
