/*
 * The combo box on a display of its own, clicked and typed into with
 * xdotool: the arrow opens and closes the list, a click on an entry takes
 * it, the selection scrolls into view, replacing the list keeps or drops
 * the text, cursor keys in the field step the selection, and the arrow
 * picture is the one drawn here by hand.
 */
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "xdisplay.h"

namespace {

// Drives a combo box inside a harness program that is started anew, with its own X server, for
// each test. Real mouse and key events reach it through Xdo and Click, while commands and queries
// go through Ask, whose one-line answers the tests compare. A state line gives the text, the
// selected entry, whether the list is popped up, the first entry shown and the entry count, with
// entries numbered from 1. Asking for the callbacks also restarts their count, so a test reads it
// once before the steps it measures. Finish comes last and must return 0.
class ComboDisplay : public ::testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_FALSE(m_tServer.Display().empty()) << "Xvfb did not start";
        m_ptHarness = std::make_unique<Harness>(std::vector<std::string>{KT_COMBO_HARNESS}, m_tServer.Display());
        // The ready line is taken here so that the first Ask gets its own answer and not this
        // greeting.
        ASSERT_EQ(m_ptHarness->Line(), "ready");
    }

    std::string Ask(const std::string &str) { return m_ptHarness->Ask(str); }
    void Xdo(const std::vector<std::string> &v) { ASSERT_TRUE(XdoTool(m_tServer.Display(), v)); }
    // Looks the position up afresh for each click, then moves and presses button 1. A failed
    // ASSERT leaves only this helper, so the calling test goes on to its next line.
    void Click(const std::string &strWhat)
    {
        std::istringstream tAt(Ask("geometry " + strWhat));
        std::string strX, strY;
        tAt >> strX >> strY;
        ASSERT_FALSE(strY.empty()) << strWhat;
        Xdo({"mousemove", strX, strY});
        Xdo({"click", "1"});
    }

    // Members are destroyed in reverse order, so the harness goes before the server whose display
    // it uses; keep this order.
    XvfbServer m_tServer;
    std::unique_ptr<Harness> m_ptHarness;
};

TEST_F(ComboDisplay, ArrowOpensAndClosesTheListAndAClickTakesAnEntry)
{
    EXPECT_EQ(Ask("state"), "text=one selected=1 popped=0 top=1 count=10");
    Click("arrow");
    EXPECT_EQ(Ask("state"), "text=one selected=1 popped=1 top=1 count=10");
    Click("arrow");
    EXPECT_EQ(Ask("state"), "text=one selected=1 popped=0 top=1 count=10");
    Click("arrow");
    EXPECT_EQ(Ask("state"), "text=one selected=1 popped=1 top=1 count=10");
    Ask("callbacks");
    Click("item 3");
    EXPECT_EQ(Ask("state"), "text=three selected=3 popped=0 top=1 count=10");
    EXPECT_EQ(Ask("callbacks"), "cb 1");
    /* The list popped down when it lost the focus: the next click opens it again. */
    Click("arrow");
    EXPECT_EQ(Ask("state"), "text=three selected=3 popped=1 top=1 count=10");
    Click("text");
    EXPECT_EQ(Ask("state"), "text=three selected=3 popped=0 top=1 count=10");
    Click("arrow");
    EXPECT_EQ(Ask("state"), "text=three selected=3 popped=1 top=1 count=10");
    // With the list open, Down moves from entry 3 to 4 and Return takes it, which sets the text
    // and closes the list.
    Xdo({"key", "Down"});
    Xdo({"key", "Return"});
    EXPECT_EQ(Ask("state"), "text=four selected=4 popped=0 top=1 count=10");
    EXPECT_EQ(m_ptHarness->Finish(), 0);
}

// The expected top is the selection minus 1, held between 1 and count - 3, so a neighbour shows on
// each side where there is one. For 5 that gives 4 (entries 4 to 7); for 9 it would be 8, but 7 is
// the last top that fills four rows.
TEST_F(ComboDisplay, SelectionScrollsIntoViewWithANeighbour)
{
    /* 10 entries, 4 shown. */
    const std::pair<const char *, const char *> aCases[] = {
        {"change 9 0", "text=one selected=9 popped=0 top=7 count=10"},
        {"change 10 0", "text=one selected=10 popped=0 top=7 count=10"},
        {"change 2 0", "text=one selected=2 popped=0 top=1 count=10"},
        {"change 5 0", "text=one selected=5 popped=0 top=4 count=10"},
        {"change 8 0", "text=one selected=8 popped=0 top=7 count=10"},
        {"change 1 0", "text=one selected=1 popped=0 top=1 count=10"},
        {"change 6 1", "text=six selected=6 popped=0 top=5 count=10"},
    };
    Ask("callbacks");
    for (const auto &c : aCases) {
        EXPECT_EQ(Ask(c.first), c.second) << c.first;
    }
    // Only the last case passes 1 as its second argument, and only that one changed the text and
    // notified.
    EXPECT_EQ(Ask("callbacks"), "cb 1");
    EXPECT_EQ(Ask("selectitem 0 nine"), "ok text=nine selected=9 popped=0 top=7 count=10");
    EXPECT_EQ(Ask("selectitem 0 eleven"), "missing text=nine selected=9 popped=0 top=7 count=10");
    EXPECT_EQ(Ask("callbacks"), "cb 0");
    EXPECT_EQ(m_ptHarness->Finish(), 0);
}

TEST_F(ComboDisplay, ReplacingTheListKeepsOrDropsTheText)
{
    struct Case {
        const char *pstrBefore;
        const char *pstrReplace;
        const char *pstrState;
        const char *pstrCallbacks;
    };
    // Each row starts from the list the row before left behind, so their order matters. A text
    // found in the new list stays and its entry is selected; otherwise the text is emptied with 0
    // or becomes the first entry with 1.
    const Case aCases[] = {
        {"selectitem 0 five", "replace 0 three,five,seven", "text=five selected=2 popped=0 top=1 count=3", "cb 0"},
        {"selectitem 0 five", "replace 1 three,five,seven", "text=five selected=2 popped=0 top=1 count=3", "cb 1"},
        {"selectitem 0 seven", "replace 0 a,b", "text= selected=1 popped=0 top=1 count=2", "cb 0"},
        {"selectitem 0 b", "replace 1 x,y,z", "text=x selected=1 popped=0 top=1 count=3", "cb 1"},
        {"settext z", "replace 0 p,q,r,s,t,u,v,z", "text=z selected=8 popped=0 top=5 count=8", "cb 0"},
    };
    for (const Case &c : aCases) {
        Ask(c.pstrBefore);
        Ask("callbacks");
        EXPECT_EQ(Ask(c.pstrReplace), c.pstrState) << c.pstrReplace;
        EXPECT_EQ(Ask("callbacks"), c.pstrCallbacks) << c.pstrReplace;
    }
    /* Adding, removing, the default selection with and without notification. */
    EXPECT_EQ(Ask("add w"), "text=z selected=8 popped=0 top=5 count=9");
    // The removed entry stood before the selected one, so the selection's number drops from 8 to 7
    // while its text stays z.
    EXPECT_EQ(Ask("remove q"), "text=z selected=7 popped=0 top=5 count=8");
    EXPECT_EQ(Ask("remove nothing"), "text=z selected=7 popped=0 top=5 count=8");
    Ask("callbacks");
    EXPECT_EQ(Ask("default 0"), "text=p selected=1 popped=0 top=1 count=8");
    EXPECT_EQ(Ask("callbacks"), "cb 0");
    EXPECT_EQ(Ask("default 1"), "text=p selected=1 popped=0 top=1 count=8");
    EXPECT_EQ(Ask("callbacks"), "cb 1");
    EXPECT_EQ(Ask("empty"), "text= selected=1 popped=0 top=1 count=8");
    EXPECT_EQ(m_ptHarness->Finish(), 0);
}

TEST_F(ComboDisplay, CursorKeysInTheFieldStepTheSelection)
{
    Click("text");
    Ask("callbacks");
    const std::pair<const char *, const char *> aCases[] = {
        {"Down", "text=two selected=2 popped=0 top=1 count=10"},
        {"Down", "text=three selected=3 popped=0 top=2 count=10"},
        {"Up", "text=two selected=2 popped=0 top=1 count=10"},
        {"Up", "text=one selected=1 popped=0 top=1 count=10"},
        {"Up", "text=one selected=1 popped=0 top=1 count=10"}, /* not below the first */
    };
    for (const auto &c : aCases) {
        Xdo({"key", c.first});
        EXPECT_EQ(Ask("state"), c.second) << c.first;
    }
    // Five keys but four callbacks: the last Up found entry 1 already selected and changed
    // nothing.
    EXPECT_EQ(Ask("callbacks"), "cb 4");
    // This selects entry 10 but leaves the text at one, so the state after Down also shows that no
    // entry was taken into the field.
    Ask("change 10 0");
    Xdo({"key", "Down"});
    EXPECT_EQ(Ask("state"), "text=one selected=10 popped=0 top=7 count=10"); /* not past the last */
    EXPECT_EQ(m_ptHarness->Finish(), 0);
}

TEST_F(ComboDisplay, ArrowPictureIsADownArrowOverABar)
{
    /* 14 x 14 of the button's grey with the 7 x 9 arrow in its middle. */
    const char *const apstrRows[] = {
        "--------------", "--------------", "-----...------", "-----...------", "-----...------",
        "---.......----", "----.....-----", "-----...------", "------.-------", "--------------",
        "----.....-----", "--------------", "--------------", "--------------",
    };
    std::string strExpected;
    for (const char *pstrRow : apstrRows) {
        // Rows are joined with a bar between them and none in front, giving 14 * 14 + 13 = 209
        // characters.
        strExpected += (strExpected.empty() ? "" : "|") + std::string(pstrRow);
    }
    EXPECT_EQ(Ask("arrow"), strExpected);
    EXPECT_EQ(Ask("shown"), "found");
    EXPECT_EQ(Ask("destroy"), "destroyed");
    EXPECT_EQ(m_ptHarness->Finish(), 0);
}

} // namespace
