/*
 * Tab controls on a display of their own, clicked with xdotool: plain tabs
 * stay in one row, stacking rows are stretched to the width with the
 * selected tab's row next to the pages, a click selects (and calls back)
 * only when press and release are on the same enabled tab, hiding and
 * adding tabs, and the selected tab drawn open towards its page.
 */
#include <map>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "xdisplay.h"

namespace {

struct TabArea {
    long lLeft, lRight, lTop, lBottom;
};

struct TabsState {
    std::map<std::string, std::string> mFields; /* sel, form, shown, sensitive, rows */
    std::map<long, TabArea> mTabs;
};

TabsState Parse(const std::string &strAnswer)
{
    TabsState t;
    std::istringstream tIn(strAnswer);
    for (std::string strWord; tIn >> strWord;) {
        const size_t nEq = strWord.find('=');
        if (nEq != std::string::npos) {
            t.mFields[strWord.substr(0, nEq)] = strWord.substr(nEq + 1);
            continue;
        }
        long lTab = 0;
        TabArea a{};
        if (sscanf(strWord.c_str(), "%ld:%ld-%ld/%ld-%ld", &lTab, &a.lLeft, &a.lRight, &a.lTop, &a.lBottom) == 5) {
            t.mTabs[lTab] = a;
        }
    }
    return t;
}

std::string Titles(const char *pstrStem, int iCount)
{
    std::string str;
    for (int i = 1; i <= iCount; i++) {
        str += (i > 1 ? "," : "") + std::string(pstrStem) + std::to_string(i);
    }
    return str;
}

class TabsDisplay : public ::testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_FALSE(m_tServer.Display().empty()) << "Xvfb did not start";
        m_ptHarness = std::make_unique<Harness>(std::vector<std::string>{KT_TABS_HARNESS}, m_tServer.Display());
        ASSERT_EQ(m_ptHarness->Line(), "ready");
    }

    std::string Ask(const std::string &str) { return m_ptHarness->Ask(str); }
    TabsState State(const std::string &strRequest = "tabs") { return Parse(Ask(strRequest)); }
    void Xdo(const std::vector<std::string> &v) { ASSERT_TRUE(XdoTool(m_tServer.Display(), v)); }
    /* Moves the pointer to the middle of a tab. */
    void MoveToTab(long lTab)
    {
        const TabsState t = State();
        ASSERT_EQ(t.mTabs.count(lTab), 1u) << lTab;
        std::istringstream tOrigin(Ask("origin"));
        long x = 0, y = 0;
        tOrigin >> x >> y;
        const TabArea &a = t.mTabs.at(lTab);
        Xdo({"mousemove", std::to_string(x + (a.lLeft + a.lRight) / 2), std::to_string(y + (a.lTop + a.lBottom) / 2)});
    }
    void ClickTab(long lTab)
    {
        MoveToTab(lTab);
        Xdo({"click", "1"});
    }

    XvfbServer m_tServer;
    std::unique_ptr<Harness> m_ptHarness;
};

TEST_F(TabsDisplay, PlainTabsStayInOneRow)
{
    for (int iCount : {2, 12, 40}) {
        const TabsState t = State("make plain 300 " + Titles("Tab", iCount));
        ASSERT_EQ(t.mTabs.size(), static_cast<size_t>(iCount));
        EXPECT_EQ(t.mFields.at("rows"), "1");
        long lNextLeft = 10;
        for (const auto &[lTab, a] : t.mTabs) {
            EXPECT_EQ(a.lTop, 5) << lTab;
            EXPECT_EQ(a.lBottom, 30) << lTab;
            EXPECT_EQ(a.lLeft, lNextLeft) << lTab; /* side by side, unstretched */
            EXPECT_GT(a.lRight - a.lLeft, 20) << lTab;
            lNextLeft = a.lRight;
        }
    }
    EXPECT_EQ(m_ptHarness->Finish(), 0);
}

TEST_F(TabsDisplay, StackingRowsFillTheWidthAndTheSelectedRowMovesNextToThePages)
{
    TabsState t = State("make stack 300 " + Titles("Section", 9));
    const long lRows = atol(t.mFields.at("rows").c_str());
    ASSERT_GE(lRows, 2);
    std::map<long, std::vector<TabArea>> mRows; /* by top */
    for (const auto &[lTab, a] : t.mTabs) {
        mRows[a.lTop].push_back(a);
    }
    ASSERT_EQ(static_cast<long>(mRows.size()), lRows);
    const long lWidth = mRows.begin()->second.back().lRight;
    EXPECT_TRUE(lWidth == 285 || lWidth == 280) << lWidth; /* the drawing area's width less 15 (20 before sizing) */
    long lTop = 5;
    for (const auto &[lRowTop, vRow] : mRows) {
        EXPECT_EQ(lRowTop, lTop);
        EXPECT_EQ(vRow.front().lLeft, 10) << lRowTop;
        EXPECT_EQ(vRow.back().lRight, lWidth) << lRowTop;
        for (size_t i = 1; i < vRow.size(); i++) {
            EXPECT_EQ(vRow[i].lLeft, vRow[i - 1].lRight + 4) << lRowTop;
        }
        lTop += 23;
    }
    /* Tab 1 is selected: its row is the lowest, next to the pages. */
    const long lLowest = mRows.rbegin()->first;
    EXPECT_EQ(t.mTabs.at(1).lTop, lLowest);
    /* A click on a tab of the top row moves that row down. */
    long lUpper = 0;
    for (const auto &[lTab, a] : t.mTabs) {
        if (a.lTop == 5 && lUpper == 0) {
            lUpper = lTab;
        }
    }
    ASSERT_NE(lUpper, 0);
    Ask("callbacks");
    ClickTab(lUpper);
    t = State();
    EXPECT_EQ(t.mFields.at("sel"), std::to_string(lUpper));
    EXPECT_EQ(t.mTabs.at(lUpper).lTop, lLowest);
    EXPECT_LT(t.mTabs.at(1).lTop, lLowest);
    EXPECT_EQ(Ask("callbacks"), "cb " + std::to_string(lUpper));
    EXPECT_EQ(t.mFields.at("shown"), std::to_string(lUpper));
    EXPECT_EQ(t.mFields.at("sensitive"), std::to_string(lUpper));
    EXPECT_EQ(m_ptHarness->Finish(), 0);
}

TEST_F(TabsDisplay, OnlyAPressAndReleaseOnTheSameEnabledTabSelectsIt)
{
    Ask("make plain 400 One,Two,Three,Four");
    Ask("callbacks");
    /* Press on Two, release on Three: nothing. */
    MoveToTab(2);
    Xdo({"mousedown", "1"});
    MoveToTab(3);
    Xdo({"mouseup", "1"});
    EXPECT_EQ(State().mFields.at("sel"), "1");
    EXPECT_EQ(Ask("callbacks"), "cb");
    ClickTab(3);
    TabsState t = State();
    EXPECT_EQ(t.mFields.at("sel"), "3");
    EXPECT_EQ(t.mFields.at("shown"), "3");
    EXPECT_EQ(t.mFields.at("sensitive"), "3");
    EXPECT_EQ(Ask("callbacks"), "cb 3");
    /* Clicking the selected tab again, or a disabled one, does nothing. */
    ClickTab(3);
    Ask("disable 4");
    ClickTab(4);
    EXPECT_EQ(State().mFields.at("sel"), "3");
    EXPECT_EQ(Ask("callbacks"), "cb");
    Ask("enable 4");
    ClickTab(4);
    EXPECT_EQ(State().mFields.at("sel"), "4");
    EXPECT_EQ(Ask("callbacks"), "cb 4");
    /* GuiSelectTab selects without the callback; numbers outside are refused. */
    t = State("select 2");
    EXPECT_EQ(t.mFields.at("sel"), "2");
    EXPECT_EQ(t.mFields.at("shown"), "2");
    EXPECT_EQ(State("select 5").mFields.at("sel"), "2");
    EXPECT_EQ(State("select 0").mFields.at("sel"), "2");
    EXPECT_EQ(Ask("callbacks"), "cb");
    EXPECT_EQ(m_ptHarness->Finish(), 0);
}

TEST_F(TabsDisplay, HidingAndAddingTabs)
{
    Ask("make plain 400 One,Two,Three");
    Ask("select 2");
    TabsState t = State("hide 1 1");
    EXPECT_EQ(t.mFields.at("sel"), "1");
    EXPECT_EQ(t.mTabs.count(2), 0u);
    EXPECT_EQ(t.mTabs.at(3).lLeft, t.mTabs.at(1).lRight); /* a hidden tab takes no place */
    t = State("hide 0 1");
    EXPECT_EQ(t.mFields.at("sel"), "3");
    EXPECT_EQ(t.mFields.at("form"), "1");
    t = State("hide 2 1");
    EXPECT_EQ(t.mFields.at("form"), "0");
    EXPECT_TRUE(t.mTabs.empty());
    t = State("hide 1 0");
    EXPECT_EQ(t.mFields.at("form"), "1");
    EXPECT_EQ(t.mTabs.size(), 1u);
    Ask("hide 0 0");
    Ask("hide 2 0");

    t = Parse(Ask("add Four,Five"));
    EXPECT_EQ(t.mFields.at("first"), "3");
    ASSERT_EQ(t.mTabs.size(), 5u);
    EXPECT_EQ(t.mTabs.at(5).lLeft, t.mTabs.at(4).lRight);
    EXPECT_EQ(t.mFields.at("sensitive"), t.mFields.at("sel"));
    Ask("callbacks");
    ClickTab(5);
    t = State();
    EXPECT_EQ(t.mFields.at("sel"), "5");
    EXPECT_EQ(t.mFields.at("shown"), "5");
    EXPECT_EQ(Ask("callbacks"), "cb 5");
    EXPECT_EQ(Ask("destroy"), "destroyed");
    EXPECT_EQ(m_ptHarness->Finish(), 0);
}

TEST_F(TabsDisplay, SizingToTitlesDeletingAndDisabledTitles)
{
    TabsState t = State("make grow 100 One,Second,Third");
    long lWidths = 0;
    for (const auto &[lTab, a] : t.mTabs) {
        lWidths += a.lRight - a.lLeft; /* title + 20 */
    }
    EXPECT_EQ(Ask("size"), "width=" + std::to_string(lWidths + 3 * 5));

    Ask("make plain 400 One,Second,Third");
    EXPECT_EQ(Ask("inks 2"), "black=some bottom=none");
    Ask("disable 2");
    EXPECT_EQ(Ask("inks 2"), "black=none bottom=some");

    Ask("make plain 400 A,B,C,D,E");
    Ask("select 4");
    t = Parse(Ask("delete 1,2 0")); /* B and C */
    EXPECT_EQ(t.mFields.at("count"), "3");
    EXPECT_EQ(t.mFields.at("sel"), "2"); /* D moved down to 2 */
    EXPECT_EQ(Ask("titles"), "titles A,D,E");
    EXPECT_EQ(t.mTabs.size(), 3u);
    t = Parse(Ask("delete 7 1"));
    EXPECT_EQ(t.mFields.at("count"), "3");
    EXPECT_EQ(t.mFields.at("sel"), "1");
    EXPECT_EQ(t.mFields.at("shown"), "1");
    EXPECT_EQ(m_ptHarness->Finish(), 0);
}

TEST_F(TabsDisplay, TheSelectedTabIsDrawnOpenTowardsItsPage)
{
    for (const char *pstrMake : {"make plain 400 One,Two,Three", "make stack 200 Alpha,Beta,Gamma,Delta,Epsilon"}) {
        SCOPED_TRACE(pstrMake);
        Ask(pstrMake);
        const TabsState t = State("select 2");
        const long lOutline = atol(t.mFields.at("rows").c_str()) * 23 + 5;
        for (const auto &[lTab, a] : t.mTabs) {
            if (a.lBottom < lOutline) {
                continue; /* an upper row */
            }
            const std::string strMiddle = std::to_string((a.lLeft + a.lRight) / 2);
            EXPECT_EQ(Ask("pixel " + strMiddle + " " + std::to_string(lOutline)), lTab == 2 ? "background" : "top")
                << lTab;
            EXPECT_EQ(Ask("pixel " + std::to_string(a.lLeft) + " " + std::to_string(a.lTop + 10)), "top") << lTab;
            bool bFollowed = false; /* a following tab's left edge is drawn over this one's right */
            for (const auto &[lOther, b] : t.mTabs) {
                bFollowed = bFollowed || (b.lTop == a.lTop && b.lLeft == a.lRight);
            }
            if (!bFollowed) {
                EXPECT_EQ(Ask("pixel " + std::to_string(a.lRight) + " " + std::to_string(a.lTop + 10)), "bottom")
                    << lTab;
            }
        }
        /* The page outline: top-shadow left edge, bottom-shadow bottom edge. */
        EXPECT_EQ(Ask("pixel 8 " + std::to_string(lOutline + 30)), "top");
        EXPECT_EQ(Ask("pixel 100 192"), "bottom"); /* 200 high, 8 up from the bottom */
    }
    EXPECT_EQ(m_ptHarness->Finish(), 0);
}

} // namespace
