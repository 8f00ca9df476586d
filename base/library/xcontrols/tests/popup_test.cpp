/*
 * Popup menus and tooltips on a display of their own, driven by xdotool:
 * a chosen entry reaches the entry callback, the pop-down callback runs
 * once at the teardown after the menu pops down, a tooltip shows only
 * after the pointer rests and then 10 pixels right of and below it (read
 * with xwininfo), and destroying the widgets while a tip timer and a menu
 * teardown are pending leaves nothing behind.
 */
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "xdisplay.h"

namespace {

class PopupDisplay : public ::testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_FALSE(m_tServer.Display().empty()) << "Xvfb did not start";
        m_ptHarness = std::make_unique<Harness>(std::vector<std::string>{KT_POPUP_HARNESS}, m_tServer.Display());
        ASSERT_EQ(m_ptHarness->Line(), "ready");
    }
    std::string Ask(const std::string &str) { return m_ptHarness->Ask(str); }
    void Xdo(const std::vector<std::string> &v) { ASSERT_TRUE(XdoTool(m_tServer.Display(), v)); }
    void MoveTo(const std::string &strWhat, long *plX = nullptr, long *plY = nullptr)
    {
        std::istringstream tAt(Ask("geometry " + strWhat));
        long x = -1, y = -1;
        tAt >> x >> y;
        ASSERT_GE(y, 0) << strWhat;
        Xdo({"mousemove", std::to_string(x), std::to_string(y)});
        if (plX != nullptr) {
            *plX = x;
            *plY = y;
        }
    }

    XvfbServer m_tServer;
    std::unique_ptr<Harness> m_ptHarness;
};

TEST_F(PopupDisplay, ChosenEntryAndPopDownCallbackOnce)
{
    EXPECT_EQ(Ask("popdowncb"), "set");
    EXPECT_EQ(Ask("popup 3 Title"), "posted");
    MoveTo("item 2");
    Xdo({"click", "1"});
    EXPECT_EQ(Ask("entries"), "chosen e2");
    Ask("wait 600");
    EXPECT_EQ(Ask("popdowns"), "1");
    /* The callback is forgotten after its call. */
    EXPECT_EQ(Ask("popup 2 -"), "posted");
    Xdo({"key", "Escape"});
    Ask("wait 600");
    EXPECT_EQ(Ask("popdowns"), "1");
    EXPECT_EQ(Ask("entries"), "chosen");
    /* A menu popped down by a click elsewhere is torn down too, and the next one works. */
    EXPECT_EQ(Ask("popup 2 -"), "posted");
    MoveTo("other");
    Xdo({"click", "1"});
    Ask("wait 600");
    EXPECT_EQ(Ask("popup 1 -"), "posted");
    MoveTo("item 1");
    Xdo({"click", "1"});
    EXPECT_EQ(Ask("entries"), "chosen e1");
    EXPECT_EQ(m_ptHarness->Finish(), 0);
}

TEST_F(PopupDisplay, TooltipShowsOnlyAfterThePointerRests)
{
    /* In and out again at once: nothing. */
    MoveTo("tipped");
    MoveTo("other");
    Ask("wait 800");
    EXPECT_EQ(Ask("tip"), "none");
    /* At rest: the tip, 10 pixels right of and below the pointer. */
    long x = 0, y = 0;
    MoveTo("tipped", &x, &y);
    Ask("wait 900");
    std::istringstream tTip(Ask("tip"));
    std::string strWord, strWindow, strText;
    tTip >> strWord >> strWindow;
    std::getline(tTip >> std::ws, strText);
    ASSERT_EQ(strWord, "tip");
    EXPECT_EQ(strText, "Helpful text");
    setenv("DISPLAY", m_tServer.Display().c_str(), 1);
    const RunResult tInfo = RunProgram({"/usr/bin/xwininfo", "-id", strWindow});
    ASSERT_EQ(tInfo.iStatus, 0) << tInfo.strOutput;
    EXPECT_NE(tInfo.strOutput.find("Absolute upper-left X:  " + std::to_string(x + 10) + "\n"), std::string::npos)
        << tInfo.strOutput;
    EXPECT_NE(tInfo.strOutput.find("Absolute upper-left Y:  " + std::to_string(y + 10) + "\n"), std::string::npos)
        << tInfo.strOutput;
    /* Leaving takes it away; so does a press after it shows again. */
    MoveTo("other");
    EXPECT_EQ(Ask("tip"), "none");
    MoveTo("tipped");
    Ask("wait 900");
    EXPECT_NE(Ask("tip"), "none");
    Xdo({"click", "1"});
    EXPECT_EQ(Ask("tip"), "none");
    EXPECT_EQ(m_ptHarness->Finish(), 0);
}

/*
 * Serials run 1..1000 and start again at 1: menu 1001 has the serial of
 * menu 1, the last one that popped down, so its pop-down is taken for the
 * repeated pop-down of that menu and tears nothing down.
 */
TEST_F(PopupDisplay, TheThousandAndFirstMenuTakesSerialOne)
{
    EXPECT_EQ(Ask("popdowncb"), "set");
    EXPECT_EQ(Ask("popup 1 -"), "posted"); /* serial 1 */
    EXPECT_EQ(Ask("popdown"), "popped down");
    Ask("wait 600");
    EXPECT_EQ(Ask("popdowns"), "1"); /* torn down */
    EXPECT_EQ(Ask("burn 999"), "burnt"); /* serials 2 to 1000 */
    Ask("traces");
    EXPECT_EQ(Ask("popdowncb"), "set");
    EXPECT_EQ(Ask("popup 1 -"), "posted"); /* serial 1 again */
    EXPECT_EQ(Ask("popdown"), "popped down");
    Ask("wait 600");
    EXPECT_NE(Ask("traces").find("Avoiding LessTif's double-popdown bug"), std::string::npos);
    EXPECT_EQ(Ask("popdowns"), "1");
    EXPECT_EQ(m_ptHarness->Finish(), 0);
}

TEST_F(PopupDisplay, MenuTipsShowInTheStatusLabel)
{
    EXPECT_EQ(Ask("status"), "status=[status] tipwindow=hidden");
    MoveTo("armed");
    Xdo({"click", "1"});
    EXPECT_EQ(Ask("status"), "status=[Does a thing] tipwindow=hidden");
    EXPECT_EQ(Ask("tipmenu post"), "done");
    EXPECT_EQ(Ask("status"), "status=[ ] tipwindow=shown");
    EXPECT_EQ(Ask("tipmenu unpost"), "done");
    EXPECT_EQ(Ask("status"), "status=[ ] tipwindow=hidden");
    EXPECT_EQ(m_ptHarness->Finish(), 0);
}

/* The tip timer and the menu's teardown timer are both pending when their widgets go. */
TEST_F(PopupDisplay, DestroyedWidgetsLeaveNoTimersBehind)
{
    EXPECT_EQ(Ask("popdowncb"), "set");
    MoveTo("tipped");
    EXPECT_EQ(Ask("popup 2 Title"), "posted");
    EXPECT_EQ(Ask("destroy popdown"), "destroyed");
    EXPECT_EQ(Ask("wait 900"), "waited");
    EXPECT_EQ(Ask("alive"), "alive");
    EXPECT_EQ(Ask("tip"), "none");
    EXPECT_EQ(Ask("popdowns"), "0");
    EXPECT_EQ(m_ptHarness->Finish(), 0);
}

} // namespace
