/*
 * wexestimate_test.cpp - the estimate of a baseline inside wexserver,
 * driven through a real session against the test build that runs a
 * transfer up to its scan (wexserver_estimate_seam): the database and
 * temporary directories on a loop-mounted ext4 image smaller than the
 * estimate, in a private mount namespace; the estimator's lines in the
 * product log at their levels; "Estimator can fail backup" failing the
 * transfer with error 3013 or letting it go on; transfers the estimate
 * leaves alone; an abort from the listener in the middle of the walk.
 */
#include <sched.h>
#include <sys/mount.h>

/* The harness starts the estimate's own test build. */
#undef KT_WEXSERVER_SEAM
#define KT_WEXSERVER_SEAM KT_WEXESTIMATE_SEAM
#include "wexharness.h"

namespace {

using namespace wexharness;

constexpr const char *kInsufficient = "Estimator reports insufficient disk space to complete operation";

class WexEstimateTest : public WexHarness {
protected:
    void SetUp() override
    {
        WexHarness::SetUp();
        if (IsSkipped() || HasFatalFailure()) {
            return;
        }
        if (unshare(CLONE_NEWNS) != 0 || mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) {
            GTEST_SKIP() << "private mount namespaces are not permitted here";
        }
        /* The product's database and temporary directories on 16 MB; the root needs about 25 MB. */
        m_strVolume = TestHome() + "/volume";
        std::string strImage = TestHome() + "/volume.img";
        mkdir(m_strVolume.c_str(), 0700);
        ASSERT_EQ(RunProgram({"/bin/sh", "-c",
                              "truncate -s 16M '" + strImage + "' && mkfs.ext4 -q -F -b 4096 '" + strImage +
                                  "' && mount -o loop '" + strImage + "' '" + m_strVolume + "' && mkdir '" +
                                  m_strVolume + "/db' '" + m_strVolume + "/tmp'"})
                      .iStatus,
                  0);
        std::string strConfigure = ReadWholeFile(TestHome() + "/config/configure.cfg");
        Config("configure.cfg", strConfigure + "\n[Directories]\ndatabase=" + m_strVolume + "/db\ntmp=" + m_strVolume +
                                    "/tmp\n");
        m_strRoot = TestHome() + "/root";
        mkdir(m_strRoot.c_str(), 0755);
        mkdir((m_strRoot + "/sub").c_str(), 0755);
        ASSERT_EQ(RunProgram({"/usr/bin/truncate", "-s", "2G", m_strRoot + "/sub/big"}).iStatus, 0);
    }
    void TearDown() override
    {
        WexHarness::TearDown();
        if (!m_strVolume.empty()) {
            umount2(m_strVolume.c_str(), MNT_DETACH);
        }
    }
    /* A baseline of the root: negotiation, then the agent ends the session after its estimate. */
    void Baseline(const std::string &strWex = "")
    {
        Config("wex.cfg", "[Test Backup]\n" + strWex);
        Start();
        wexpeer::Request tRequest;
        tRequest.strSource = m_strRoot;
        m_tScript = wexpeer::Script();
        m_tScript.Open(0x0004000B, 11, 21)
            .Send(wexpeer::RequestBlock(tRequest), "request")
            .Send(wexpeer::EndOfRound(), "end of the first round");
    }
    void Finish()
    {
        m_tScript.ExpectEnd();
        EXPECT_EQ(Run(m_tScript), "");
        EXPECT_EQ(ExitStatus(), 0);
    }

    std::string m_strVolume;
    std::string m_strRoot;
    wexpeer::Script m_tScript;
};

TEST_F(WexEstimateTest, TooLittleSpaceFailsTheBaselineOnlyWhenTheEstimatorMayFailIt)
{
    for (bool bCanFail : {true, false}) {
        SCOPED_TRACE(bCanFail ? "may fail" : "may not fail");
        Config("ketterow.cfg", std::string("[Configuration]\nEstimator can fail backup=") +
                                   (bCanFail ? "TRUE" : "FALSE") + "\n");
        Baseline();
        Finish();
        /* The last line of each outcome, then the estimator's own lines at the levels of its messages. */
        EXPECT_TRUE(bCanFail ? WaitForLog(std::string("Recorded error 3013: ") + kInsufficient, eKtLogLevelBackground)
                             : WaitForLog("Scan of '" + m_strRoot + "' starts", eKtLogLevelInformation));
        EXPECT_TRUE(HasLog("Scanning system volumes...", eKtLogLevelInformation));
        EXPECT_TRUE(HasLog("Examining '" + m_strRoot + "'...", eKtLogLevelInformation));
        EXPECT_TRUE(HasLog("Database: 8.39 MB", eKtLogLevelInformation));
        EXPECT_TRUE(HasLog("Based on your GRAK settings and data to be backed up, GRAK requires", eKtLogLevelWarning));
        EXPECT_TRUE(HasLog("MB of disk space on the Database volume.", eKtLogLevelWarning));
        EXPECT_TRUE(HasLog("One or more errors occured during estimation.\\nPlease examine the relevant log files.",
                           eKtLogLevelError));
        EXPECT_EQ(HasLog(kInsufficient, eKtLogLevelError), bCanFail);
        EXPECT_EQ(HasLog(std::string("Recorded error 3013: ") + kInsufficient, eKtLogLevelBackground), bCanFail);
        EXPECT_EQ(HasLog("Scan of '" + m_strRoot + "' starts", eKtLogLevelInformation), !bCanFail);
    }
}

TEST_F(WexEstimateTest, OnlyABaselineThatIsNotARestartIsEstimated)
{
    Config("ketterow.cfg", "[Configuration]\nEstimator can fail backup=TRUE\n");
    for (const char *pstrWex : {"Type=3\n", "Restart=TRUE\n"}) {
        SCOPED_TRACE(pstrWex);
        Baseline(pstrWex);
        Finish();
        EXPECT_TRUE(WaitForLog("Scan of '" + m_strRoot + "' starts", eKtLogLevelInformation));
        EXPECT_FALSE(HasLog("Scanning system volumes..."));
    }
    Config("ketterow.cfg", "[Configuration]\nEstimator can fail backup=TRUE\nRun Estimator=FALSE\n");
    Baseline();
    Finish();
    EXPECT_TRUE(WaitForLog("Scan of '" + m_strRoot + "' starts", eKtLogLevelInformation));
    EXPECT_FALSE(HasLog("Scanning system volumes..."));
}

TEST_F(WexEstimateTest, AnAbortFromTheListenerEndsTheWalk)
{
    ASSERT_TRUE(WriteWholeFile(m_strRoot + "/pause-here", "x"));
    Baseline();
    ASSERT_EQ(Run(m_tScript), "");
    ASSERT_TRUE(WaitForLog("Estimate walk paused", eKtLogLevelBackground));
    ASSERT_TRUE(SendFrom(kListenerId, KT_HULM_ABORT_REQUEST_MSG, nullptr));
    EXPECT_EQ(Run(wexpeer::Script().ExpectEnd()), "");
    EXPECT_EQ(ExitStatus(), 0);
    EXPECT_TRUE(WaitForLog("Abort request received", eKtLogLevelError));
    /* The walk ended before the subdirectory: no figures, no verdict, no scan. */
    EXPECT_FALSE(HasLog("Estimated space requirements so far:"));
    EXPECT_FALSE(HasLog("Analyzing space requirements..."));
    EXPECT_FALSE(HasLog("Scan of"));
}

} // namespace
