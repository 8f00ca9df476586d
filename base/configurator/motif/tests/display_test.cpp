/*
 * ktconfigurator on an Xvfb display of its own, driven through xdotool,
 * against a home laid out by layout-home.sh with a communications port of
 * its own, inside a private network namespace: the pages and their tabs,
 * keyboard edits written by Apply, OK and Cancel with their exit
 * statuses, a file changed behind the program's back, a page with scroll
 * bars, and the Service page against the home's real ktpmgr.  Every test
 * fails on an X error that the program traced.
 */
#include <fcntl.h>
#include <gtest/gtest.h>
#include <memory>
#include <sys/stat.h>
#include <unistd.h>

#include "agentfixture.h"
#include "cfgpage.h"
#include "mem.h"
#include "net.h"
#include "objbase.h"
#include "strwrap.h"
#include "xdisplay.h"
#include "xwindows.h"

namespace {

/* ketterow.cfg as the tests plant it: comment lines, which a rewrite by the stanza writer drops. */
const char kKetterowCfg[] = "# planted comment\n"
                            "[Configurator]\n"
                            "Page Name=Transfers\n"
                            "\n"
                            "[Wex:EnableChangeLog]\n"
                            "Type=CheckBox\n"
                            "Caption=Keep a change log of every transfer\n"
                            "Value=FALSE\n"
                            "\n"
                            "# another\n"
                            "[CLI:Listener Timeout]\n"
                            "Type=Range\n"
                            "Caption=Seconds ketterow waits for the listener\n"
                            "Minimum=1\n"
                            "Maximum=3600\n"
                            "Value=60\n"
                            "\n"
                            "[NDMP:Password]\n"
                            "Value=locked\n";

/* As the stanza writer writes it back: a title, its keys, an empty line; truth values as "true" and "false". */
std::string KetterowNormal(const char *pstrChangeLog, const char *pstrTimeout)
{
    return std::string("[Configurator]\nPage Name=Transfers\n\n") +
           "[Wex:EnableChangeLog]\nType=CheckBox\nCaption=Keep a change log of every transfer\nValue=" +
           pstrChangeLog + "\n\n" +
           "[CLI:Listener Timeout]\nType=Range\nCaption=Seconds ketterow waits for the listener\nMinimum=1\n"
           "Maximum=3600\nValue=" +
           pstrTimeout + "\n\n" + "[NDMP:Password]\nValue=locked\n\n";
}

/* A page with a new password to be typed twice. */
const char kTimeserverCfg[] = "# planted comment\n[Configurator]\nPage Name=Accounts\n\n"
                              "[Account:Secret]\nType=NewPassword\nCaption=Secret\n\n";

/* A second page that scrolls: more options than the tab page is high. */
std::string EstimatorCfg()
{
    std::string str = "# planted comment\n[Configurator]\nPage Name=Estimates\nAdd Scrollbars=TRUE\n\n";
    for (int i = 1; i <= 24; i++) {
        str += "[Estimate:Option " + std::to_string(i) + "]\nType=String\nValue=v" + std::to_string(i) + "\n\n";
    }
    return str;
}

class ConfiguratorDisplay : public AgentFixture {
protected:
    void SetUp() override
    {
        AgentFixture::SetUp();
        if (IsSkipped() || HasFatalFailure()) {
            return;
        }
        std::string strConfigure = ReadWholeFile(m_strHome + "/config/configure.cfg");
        const size_t nAt = strConfigure.find("Trace To File=");
        ASSERT_NE(nAt, std::string::npos);
        strConfigure.replace(nAt, strConfigure.find('\n', nAt) - nAt, "Trace To File=TRUE");
        Config("configure.cfg", strConfigure);
        PlantFiles();
        ASSERT_FALSE(m_tServer.Display().empty()) << "Xvfb did not start";
    }
    void TearDown() override
    {
        m_ptProgram.reset();
        if (!m_strHome.empty() && !m_bXErrorsExpected) {
            const std::string strTrace = Trace();
            EXPECT_EQ(strTrace.find("X error"), std::string::npos) << strTrace;
        }
        AgentFixture::TearDown();
    }
    void PlantFiles()
    {
        Config("ketterow.cfg", kKetterowCfg);
        Config("estimator.cfg", EstimatorCfg());
        Config("timeserver.cfg", kTimeserverCfg);
    }
    std::string Trace() const { return ReadWholeFile(m_strHome + "/trace/ktconfigurator.log"); }
    size_t TraceCount(const std::string &strText) const
    {
        const std::string str = Trace();
        size_t n = 0;
        for (size_t nAt = str.find(strText); nAt != std::string::npos; nAt = str.find(strText, nAt + 1)) {
            n++;
        }
        return n;
    }
    bool WaitForTrace(const std::string &strText, size_t nCount = 1)
    {
        return WaitFor([&] { return TraceCount(strText) >= nCount; }, 30);
    }
    std::string File(const std::string &strName) const { return ReadWholeFile(m_strHome + "/config/" + strName); }

    /* Starts the program and finds its window, buttons and tab pages. */
    void Start()
    {
        m_ptProgram = std::make_unique<Harness>(std::vector<std::string>{KT_CONFIGURATOR}, m_tServer.Display());
        m_ptX = std::make_unique<XWindows>(m_tServer.Display());
        ASSERT_TRUE(m_ptX->Open());
        ASSERT_TRUE(WaitFor([&] { return m_ptX->TopLevel("qbconfigurator") != 0; }, 30)) << "no window";
        m_tShell = m_ptX->TopLevel("qbconfigurator");
        /* Configuration pages are built after the window shows: wait until every tab page holds its screen. */
        ASSERT_TRUE(WaitFor(
            [&] {
                Find();
                if (m_vPages.size() != 5) {
                    return false;
                }
                for (const XWin &t : m_vPages) {
                    if (t.vKids.empty()) {
                        return false;
                    }
                }
                return true;
            },
            30));
        ASSERT_EQ(m_vButtons.size(), 3u);
    }
    /* Reads the window tree: the button row (three push buttons), the tab area and the tab pages. */
    void Find()
    {
        const XWin tShell = m_ptX->Tree(m_tShell);
        m_vButtons.clear();
        m_vPages.clear();
        if (tShell.vKids.size() != 1) {
            return;
        }
        for (const XWin &t : tShell.vKids[0].vKids) {
            if (t.vKids.size() == 3) {
                m_vButtons = t.vKids;
                std::sort(m_vButtons.begin(), m_vButtons.end(), [](const XWin &a, const XWin &b) { return a.x < b.x; });
            } else if (t.vKids.size() == 2) {
                for (const XWin &tKid : t.vKids) {
                    if (tKid.vKids.empty()) {
                        m_tTabArea = tKid;
                    } else {
                        m_vPagesUnordered = tKid.vKids;
                    }
                }
            }
        }
        /* Tab order: learnt once by clicking the tabs; until then the order of the server. */
        m_vPages = m_vPagesUnordered;
        if (!m_vTabOrder.empty()) {
            m_vPages.clear();
            for (Window tId : m_vTabOrder) {
                for (const XWin &t : m_vPagesUnordered) {
                    if (t.tId == tId) {
                        m_vPages.push_back(t);
                    }
                }
            }
        }
    }
    void Click(int x, int y)
    {
        ASSERT_TRUE(XdoTool(m_tServer.Display(), {"mousemove", std::to_string(x), std::to_string(y)}));
        ASSERT_TRUE(XdoTool(m_tServer.Display(), {"click", "1"}));
    }
    void Click(const XWin &t) { Click(t.x + t.w / 2, t.y + t.h / 2); }
    void Keys(const std::vector<std::string> &v)
    {
        std::vector<std::string> vArgs = {"key", "--delay", "20"};
        vArgs.insert(vArgs.end(), v.begin(), v.end());
        ASSERT_TRUE(XdoTool(m_tServer.Display(), vArgs));
    }
    void Type(const std::string &str)
    {
        ASSERT_TRUE(XdoTool(m_tServer.Display(), {"type", "--delay", "20", str}));
    }
    /* The tab page shown now; -1 for none. */
    Window Shown()
    {
        Find();
        for (const XWin &t : m_vPagesUnordered) {
            if (t.bViewable) {
                return t.tId;
            }
        }
        return 0;
    }
    /*
     * Learns where the tabs are: the tabs lie side by side from the left of
     * the tab area, so stepping right along it meets them in tab order.
     */
    void LearnTabs()
    {
        /*
         * The tabs sit side by side from 10 pixels into the tab area, each its
         * title's width in the window's font plus 20: click each in turn.
         */
        const char *const apstrTitles[] = {"Machine", "Service", "Estimates", "Transfers", "Accounts"};
        m_vTabOrder = {Shown()};
        m_vTabX = {};
        int iLeft = m_tTabArea.x + 10;
        for (const char *pstrTitle : apstrTitles) {
            const int iWidth = m_ptX->TextWidth("*helv*med*r*normal*12*", pstrTitle);
            if (iWidth < 0) {
                break;
            }
            m_vTabX.push_back(iLeft + (iWidth + 20) / 2);
            iLeft += iWidth + 20;
        }
        for (size_t i = 1; i < m_vTabX.size(); i++) {
            Click(m_vTabX[i], m_tTabArea.y + 17);
            const Window tBefore = m_vTabOrder.back();
            if (!WaitFor([&] { return Shown() != tBefore; }, 10)) {
                break;
            }
            m_vTabOrder.push_back(Shown());
        }
        if (m_vTabOrder.size() == 5) {
            Find();
            return;
        }
        /* Without the font: step right along the tab area, which meets the tabs in tab order. */
        m_vTabOrder = {Shown()};
        m_vTabX = {m_tTabArea.x + 14};
        for (int x = m_tTabArea.x + 14; x < m_tTabArea.x + m_tTabArea.w && m_vTabOrder.size() < 5; x += 20) {
            Click(x, m_tTabArea.y + 17);
            const Window tBefore = m_vTabOrder.back();
            WaitFor([&] { return Shown() != tBefore; }, 1);
            const Window tNow = Shown();
            if (std::find(m_vTabOrder.begin(), m_vTabOrder.end(), tNow) == m_vTabOrder.end()) {
                m_vTabOrder.push_back(tNow);
                m_vTabX.push_back(x);
            }
        }
        ASSERT_EQ(m_vTabOrder.size(), 5u) << "Machine, Service, Estimates, Transfers, Accounts";
        Find();
    }
    /* Shows tab i (0 Machine, 1 Service, 2 Estimates, 3 Transfers, 4 Accounts: pages in the order of the known files). */
    void ShowTab(size_t i)
    {
        if (m_vTabOrder.empty()) {
            LearnTabs();
        }
        Click(m_vTabX[i], m_tTabArea.y + 17);
        ASSERT_TRUE(WaitFor([&] { return Shown() == m_vTabOrder[i]; }, 10)) << "tab " << i;
        Find();
    }
    /* Every window without children under t, top to bottom, left to right. */
    static void Leaves(const XWin &t, std::vector<XWin> *pv)
    {
        if (t.vKids.empty()) {
            if (t.bViewable) {
                pv->push_back(t);
            }
            return;
        }
        for (const XWin &tKid : t.vKids) {
            Leaves(tKid, pv);
        }
    }
    /* The control of option row i of a tab page: the leftmost window right of the row's caption. */
    XWin Control(size_t nTab, size_t nRow)
    {
        std::vector<XWin> v;
        Leaves(m_vPages[nTab], &v);
        int iLeft = 1 << 30;
        for (const XWin &t : v) {
            iLeft = std::min(iLeft, t.x);
        }
        std::vector<XWin> vCaptions;
        for (const XWin &t : v) {
            if (t.x == iLeft) {
                vCaptions.push_back(t);
            }
        }
        std::sort(vCaptions.begin(), vCaptions.end(), [](const XWin &a, const XWin &b) { return a.y < b.y; });
        XWin tFound;
        if (nRow >= vCaptions.size()) {
            return tFound;
        }
        const XWin &c = vCaptions[nRow];
        for (const XWin &t : v) {
            const bool bBand = t.y < c.y + c.h && t.y + t.h > c.y;
            if (bBand && t.x >= c.x + c.w && (tFound.tId == 0 || t.x < tFound.x)) {
                tFound = t;
            }
        }
        return tFound;
    }
    /* Clicks a button of the row: 0 OK, 1 Cancel, 2 Apply. */
    void Button(size_t i) { Click(m_vButtons.at(i)); }
    /* TRUE once a mapped error box is up. */
    bool ErrorBoxShown() { return m_ptX->TopLevel("qbconfigurator", "Error") != 0; }

    XvfbServer m_tServer;
    bool m_bXErrorsExpected = false;
    std::unique_ptr<Harness> m_ptProgram;
    std::unique_ptr<XWindows> m_ptX;
    Window m_tShell = 0;
    std::vector<XWin> m_vButtons;
    XWin m_tTabArea;
    std::vector<XWin> m_vPagesUnordered;
    std::vector<XWin> m_vPages;
    std::vector<Window> m_vTabOrder;
    std::vector<int> m_vTabX;
};

TEST(ConfiguratorNoDisplay, SaysSoAndEnds255)
{
    RunOptions tOptions;
    tOptions.vEnv = {"DISPLAY=:65000"};
    const RunResult t = RunProgram({KT_CONFIGURATOR}, tOptions);
    EXPECT_EQ(t.iStatus, 255);
    EXPECT_EQ(t.strOutput, std::string(KT_CONFIGURATOR) + ": can't open display, exiting...\n");
}

/* The Machine page shows what the library answers; the tabs carry the catalogue's default titles. */
TEST_F(ConfiguratorDisplay, MachinePageAndTabs)
{
    Start();
    ASSERT_FALSE(HasFatalFailure());
    const char *pstrName = nullptr;
    ASSERT_TRUE(CfgGetQuillboxName(&pstrName));
    char *pstrVersion = nullptr;
    ASSERT_TRUE(CfgGetQuillboxVersion(&pstrVersion));
    char *pstrSystem = nullptr;
    ASSERT_TRUE(CfgGetSystemVersion(&pstrSystem));
    HostDetailsO oHost = nullptr;
    ASSERT_TRUE(CfgGetHostDetails(&oHost));
    const char *pstrNames = nullptr;
    ASSERT_TRUE(StrFromStrList(&pstrNames, oHost->oHostNames));
    char *pstrAddresses = nullptr;
    ASSERT_TRUE(StrFromAddressList(&pstrAddresses, oHost->oIpAddrs));
    const std::pair<const char *, std::string> atLabels[] = {
        {"machineName", pstrName}, {"networkName", pstrNames}, {"ipAddress", pstrAddresses},
        {"qbVersion", pstrVersion}, {"osVersion", pstrSystem}};
    for (const auto &[pstrLabel, strValue] : atLabels) {
        EXPECT_EQ(TraceCount(std::string("Label ") + pstrLabel + ": '" + strValue + "'"), 1u) << pstrLabel;
    }
    EXPECT_EQ(std::string(pstrVersion), ReadWholeFile(m_strHome + "/RELEASEDEF").substr(0, strlen(pstrVersion)));
    MemFree(pstrVersion);
    MemFree(pstrSystem);
    char *pstrOwned = const_cast<char *>(pstrNames);
    MemFree(pstrOwned);
    MemFree(pstrAddresses);
    ObjRelease(oHost);

    /* Five tabs, in page order; each click shows its own page. */
    LearnTabs();
    ASSERT_FALSE(HasFatalFailure());
    for (size_t i : {3u, 1u, 4u, 0u, 2u}) {
        ShowTab(i);
    }
}

/* Keyboard edits and Apply give the stanza file laid out by hand; a second Apply writes again. */
TEST_F(ConfiguratorDisplay, EditsApplyAndApplyAgain)
{
    Start();
    ASSERT_FALSE(HasFatalFailure());
    ShowTab(3);
    ASSERT_FALSE(HasFatalFailure());
    const XWin tToggle = Control(3, 0);
    const XWin tTimeout = Control(3, 1);
    ASSERT_NE(tToggle.tId, 0u);
    ASSERT_NE(tTimeout.tId, 0u);
    Click(tToggle);
    Click(tTimeout);
    Keys({"End", "BackSpace", "BackSpace", "BackSpace", "BackSpace"});
    Type("120");
    Button(2);
    ASSERT_TRUE(WaitFor([&] { return File("ketterow.cfg") == KetterowNormal("true", "120"); }, 30))
        << File("ketterow.cfg");
    EXPECT_EQ(File("estimator.cfg").find("# planted"), std::string::npos) << "every file of every page is written";

    /* The second Apply in a row, within the same second, still writes. */
    Click(tTimeout);
    Keys({"End", "BackSpace", "BackSpace", "BackSpace", "BackSpace"});
    Type("300");
    Button(2);
    ASSERT_TRUE(WaitFor([&] { return File("ketterow.cfg") == KetterowNormal("true", "300"); }, 30))
        << File("ketterow.cfg");
    EXPECT_FALSE(ErrorBoxShown());
    EXPECT_EQ(TraceCount("has changed"), 0u);
}

/* ketterow.cfg rewritten by another program while the configurator runs survives an Apply. */
TEST_F(ConfiguratorDisplay, FileChangedBehindItsBackSurvives)
{
    Start();
    ASSERT_FALSE(HasFatalFailure());
    const std::string strOther = std::string(kKetterowCfg) + "[NDMP:Host Id]\nValue=0123456789abcdef\n";
    Config("ketterow.cfg", strOther);
    Button(2);
    ASSERT_TRUE(WaitFor([&] { return ErrorBoxShown(); }, 30)) << "an error box names the file";
    EXPECT_TRUE(WaitForTrace("ketterow.cfg has changed - will not write out"));
    EXPECT_EQ(File("ketterow.cfg"), strOther);
    EXPECT_TRUE(WaitFor([&] { return File("estimator.cfg").find("# planted") == std::string::npos; }, 30))
        << "the unchanged file is written";
    /* OK cannot save everything: the program stays. */
    Button(0);
    EXPECT_TRUE(WaitFor([&] { return TraceCount("ketterow.cfg has changed") >= 2; }, 30));
    EXPECT_EQ(File("ketterow.cfg"), strOther);
    EXPECT_NE(m_ptX->TopLevel("qbconfigurator"), 0u);
    Button(1);
    EXPECT_EQ(m_ptProgram->Finish(), 1);
}

/* A new password typed differently the second time: an error box, and no file is written. */
TEST_F(ConfiguratorDisplay, MismatchedNewPasswordWritesNothing)
{
    Start();
    ASSERT_FALSE(HasFatalFailure());
    ShowTab(4);
    ASSERT_FALSE(HasFatalFailure());
    /* The two entry fields lie right of their labels: the rightmost windows of the page. */
    std::vector<XWin> v;
    Leaves(m_vPages[4], &v);
    std::sort(v.begin(), v.end(), [](const XWin &a, const XWin &b) { return a.x > b.x; });
    ASSERT_GE(v.size(), 2u);
    std::vector<XWin> vFields = {v[0], v[1]};
    ASSERT_EQ(vFields[0].x, vFields[1].x);
    std::sort(vFields.begin(), vFields.end(), [](const XWin &a, const XWin &b) { return a.y < b.y; });
    Click(vFields[0]);
    Type("abc");
    Click(vFields[1]);
    Type("abd");
    Button(2);
    ASSERT_TRUE(WaitFor([&] { return ErrorBoxShown(); }, 30));
    EXPECT_EQ(File("ketterow.cfg"), kKetterowCfg);
    EXPECT_EQ(File("estimator.cfg"), EstimatorCfg());
    EXPECT_EQ(File("timeserver.cfg"), kTimeserverCfg);
    EXPECT_EQ(TraceCount("Write config file"), 0u);
}

/* An X error is traced with its request, code and resource, and the program goes on. */
TEST_F(ConfiguratorDisplay, XErrorsAreTraced)
{
    m_bXErrorsExpected = true;
    Start();
    ASSERT_FALSE(HasFatalFailure());
    LearnTabs();
    ASSERT_FALSE(HasFatalFailure());
    ShowTab(0);
    ASSERT_FALSE(HasFatalFailure());
    /* The Estimates page's window goes behind the program's back; showing it maps a window that is gone. */
    const Window tGone = m_vPages[2].tId;
    ASSERT_TRUE(m_ptX->Destroy(tGone));
    Click(m_vTabX[2], m_tTabArea.y + 17);
    char acResource[32];
    snprintf(acResource, sizeof acResource, "resource 0x%lx", static_cast<unsigned long>(tGone));
    EXPECT_TRUE(WaitFor([&] { return TraceCount(std::string("error code 3 (BadWindow") ) >= 1 &&
                                     TraceCount(acResource) >= 1; }, 30))
        << Trace();
    EXPECT_GE(TraceCount("X error: request 8.0"), 1u) << "MapWindow";
    Button(1);
    EXPECT_EQ(m_ptProgram->Finish(), 1) << "the program lived on until Cancel";
}

/* OK writes every file and ends with 0; Cancel writes nothing and ends with 1. */
TEST_F(ConfiguratorDisplay, OkAndCancel)
{
    struct Case {
        size_t nButton;
        int iStatus;
        bool bWritten;
    } const atCases[] = {{1, 1, false}, {0, 0, true}};
    for (const Case &c : atCases) {
        SCOPED_TRACE(c.nButton == 0 ? "OK" : "Cancel");
        PlantFiles();
        Start();
        ASSERT_FALSE(HasFatalFailure());
        Button(c.nButton);
        EXPECT_EQ(m_ptProgram->Finish(), c.iStatus);
        EXPECT_EQ(File("ketterow.cfg"), c.bWritten ? KetterowNormal("false", "60") : std::string(kKetterowCfg));
        EXPECT_EQ(File("estimator.cfg").find("# planted") == std::string::npos, c.bWritten);
    }
}

/* A page that asks for scroll bars scrolls when its screen is larger than the tab page. */
TEST_F(ConfiguratorDisplay, PageWithScrollBarsScrolls)
{
    Start();
    ASSERT_FALSE(HasFatalFailure());
    ShowTab(2);
    ASSERT_FALSE(HasFatalFailure());
    /* The vertical scroll bar: a tall, narrow window at the right of the page. */
    std::vector<XWin> v;
    Leaves(m_vPages[2], &v);
    const XWin &tPage = m_vPages[2];
    XWin tBar;
    for (const XWin &t : v) {
        if (t.w < 40 && t.h > tPage.h / 2 && t.x + t.w > tPage.x + tPage.w - 40) {
            tBar = t;
        }
    }
    ASSERT_NE(tBar.tId, 0u) << "no vertical scroll bar";
    const XWin tFirstBefore = Control(2, 0);
    /* A click in the trough below the slider pages down: the first option moves up. */
    Click(tBar.x + tBar.w / 2, tBar.y + tBar.h - 25);
    EXPECT_TRUE(WaitFor(
        [&] {
            Find();
            std::vector<XWin> vNow;
            Leaves(m_vPages[2], &vNow);
            for (const XWin &t : vNow) {
                if (t.tId == tFirstBefore.tId) {
                    return t.y < tFirstBefore.y;
                }
            }
            return true;
        },
        10))
        << "the first option is still where it was";
}

/* The Service page against the home's ktpmgr, in a home whose path holds a blank and a ";". */
class ServiceDisplay : public ConfiguratorDisplay {
protected:
    void SetUp() override
    {
        ConfiguratorDisplay::SetUp();
        /* The sanitizers split their options at blanks: the report path is quoted. */
        const std::string strSanitizer = "log_path='" + m_strHome + "/trace/sanitizer'";
        setenv("ASAN_OPTIONS", strSanitizer.c_str(), 1);
        setenv("UBSAN_OPTIONS", strSanitizer.c_str(), 1);
    }
    std::string PrepareHome() override
    {
        static TempDir tParent;
        const std::string strHome = tParent / "home dir;x";
        mkdir(strHome.c_str(), 0755);
        mkdir((strHome + "/tmp").c_str(), 0700);
        setenv("KTHOME", strHome.c_str(), 1);
        if (!ContextInitialize()) {
            return "";
        }
        PathInitialize();
        return strHome;
    }
};

TEST_F(ServiceDisplay, StartAndStopFollowTheManager)
{
    /* The start script notes how it was run, then waits at a gate the test opens. */
    const std::string strScript = m_strHome + "/etc/startup.sh";
    std::string strText = ReadWholeFile(strScript);
    const size_t nAt = strText.find("if [");
    ASSERT_NE(nAt, std::string::npos);
    strText.insert(nAt, "echo \"$0|$*\" >\"$KTHOME/ran\"\nread gate <\"$KTHOME/gate\"\n");
    ASSERT_TRUE(WriteWholeFile(strScript, strText, 0755));
    ASSERT_EQ(mkfifo((m_strHome + "/gate").c_str(), 0600), 0);
    /* The framework alone: the manager and its communications manager, no start-of-day program. */
    Config("procmgr.cfg", "[process table]\nshared memory size=512000\ntrace buffer size=7168\n");

    Start();
    ASSERT_FALSE(HasFatalFailure());
    ASSERT_TRUE(WaitForTrace("Label QbStatus: 'Stopped'"));
    ShowTab(1);
    ASSERT_FALSE(HasFatalFailure());
    std::vector<XWin> v;
    Leaves(m_vPages[1], &v);
    std::vector<XWin> vButtons;
    for (const XWin &t : v) {
        if (t.h >= 25) {
            vButtons.push_back(t); /* the push buttons are taller than the labels */
        }
    }
    ASSERT_EQ(vButtons.size(), 2u);
    std::sort(vButtons.begin(), vButtons.end(), [](const XWin &a, const XWin &b) { return a.y < b.y; });
    Click(vButtons[1]); /* Start Service */
    ASSERT_TRUE(WaitFor([&] { return ReadWholeFile(m_strHome + "/ran") != "<missing>"; }, 30));
    EXPECT_EQ(ReadWholeFile(m_strHome + "/ran"), strScript + "|restart\n");

    /* The script waits at its gate; the window still answers. */
    Button(2);
    EXPECT_TRUE(WaitForTrace("Write config file"));
    EXPECT_EQ(TraceCount("Start script"), 0u) << "the script has not ended yet";
    const int iGate = open((m_strHome + "/gate").c_str(), O_WRONLY);
    ASSERT_GE(iGate, 0);
    ASSERT_EQ(write(iGate, "go\n", 3), 3);
    close(iGate);
    EXPECT_TRUE(WaitForTrace("Label QbStatus: 'Running'"));
    EXPECT_TRUE(WaitForTrace("Start script"));
    EXPECT_EQ(Pmgr({"status"}).iStatus, 0);

    /* Start Service while the manager runs: the script shuts it down and starts it anew. */
    const pid_t tFirst = ProgramPid("ktpmgr");
    ASSERT_NE(tFirst, 0);
    Click(vButtons[1]);
    const int iGate2 = open((m_strHome + "/gate").c_str(), O_WRONLY);
    ASSERT_GE(iGate2, 0);
    ASSERT_EQ(write(iGate2, "go\n", 3), 3);
    close(iGate2);
    EXPECT_TRUE(WaitForTrace("Start script", 2));
    EXPECT_EQ(Pmgr({"status"}).iStatus, 0);
    const pid_t tSecond = ProgramPid("ktpmgr");
    EXPECT_NE(tSecond, 0);
    EXPECT_NE(tSecond, tFirst) << "a new process manager";

    Click(vButtons[0]); /* Stop Service */
    EXPECT_TRUE(WaitForTrace("Label QbStatus: 'Stopped'", 2));
    EXPECT_TRUE(WaitFor([&] { return Pmgr({"status"}).iStatus == 1; }, 60));
}

} // namespace
