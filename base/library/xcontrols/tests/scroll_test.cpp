/*
 * The scrolled drawing area on a display of its own: a scroll copies the
 * pixels that stay and asks the owner only for the uncovered rows (the
 * window then shows exactly the content at the new offset), a scroll by
 * more than the window's height is a full repaint, and the scroll bars
 * follow the window and content sizes.
 */
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "xdisplay.h"

namespace {

class ScrollDisplay : public ::testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_FALSE(m_tServer.Display().empty()) << "Xvfb did not start";
        m_ptHarness = std::make_unique<Harness>(std::vector<std::string>{KT_SCROLL_HARNESS}, m_tServer.Display());
        ASSERT_EQ(m_ptHarness->Line(), "ready");
    }
    std::string Ask(const std::string &str) { return m_ptHarness->Ask(str); }

    XvfbServer m_tServer;
    std::unique_ptr<Harness> m_ptHarness;
};

/* The window is 100 rows high; the content 1000. */
TEST_F(ScrollDisplay, ScrollsCopyAndAskOnlyForTheUncoveredRows)
{
    EXPECT_EQ(Ask("bars"), "v 0 1000 0 100 100 h 0 200 0 200 200 offsets 0 0 redraws");
    EXPECT_EQ(Ask("check"), "mismatch 0");
    const std::pair<const char *, const char *> aCases[] = {
        {"scroll 10", "redraws 1:90-100"},   {"scroll 35", "redraws 1:75-100"},
        {"scroll 20", "redraws 1:0-15"},     {"scroll 20", "redraws"},
        {"scroll 119", "redraws 1:1-100"},   /* 99 rows: one row kept */
        {"scroll 319", "redraws 0:0-0"},     /* twice the height: everything */
        {"scroll 219", "redraws 0:0-0"},     /* exactly the height */
        {"scroll 120", "redraws 1:0-99"},    {"scroll 121", "redraws 1:99-100"},
        {"scroll 0", "redraws 0:0-0"},
    };
    for (const auto &c : aCases) {
        EXPECT_EQ(Ask(c.first), c.second) << c.first;
        EXPECT_EQ(Ask("check"), "mismatch 0") << c.first;
    }
    EXPECT_EQ(m_ptHarness->Finish(), 0);
}

TEST_F(ScrollDisplay, BarsFollowTheWindowAndContentSizes)
{
    Ask("scroll 30");
    const std::pair<const char *, const char *> aCases[] = {
        /* content taller than the window: slider the window's height, value kept */
        {"content 400 1000", "v 0 1000 0 100 100 h 0 400 0 200 200 offsets 30 0 redraws"},
        /* content smaller: slider the content, the view jumps back to the top with a full repaint */
        {"content 150 60", "v 0 60 0 60 100 h 0 150 0 150 200 offsets 0 0 redraws 0:0-0"},
        /* empty content: the one-unit range */
        {"content 0 0", "v 0 1 0 1 1 h 0 1 0 1 1 offsets 0 0 redraws"},
        {"content 200 500", "v 0 500 0 100 100 h 0 200 0 200 200 offsets 0 0 redraws"},
    };
    for (const auto &c : aCases) {
        EXPECT_EQ(Ask(c.first), c.second) << c.first;
    }
    /* A value past the end is limited to content less slider. */
    Ask("setvalue 400");
    EXPECT_EQ(Ask("content 200 300"), "v 0 300 200 100 100 h 0 200 0 200 200 offsets 0 0 redraws");
    EXPECT_EQ(m_ptHarness->Finish(), 0);
}

TEST_F(ScrollDisplay, PagingTheBarRepaintsEverythingAtTheNewOffset)
{
    std::istringstream tAt(Ask("geometry vtrough"));
    std::string strX, strY;
    tAt >> strX >> strY;
    ASSERT_TRUE(XdoTool(m_tServer.Display(), {"mousemove", strX, strY}));
    ASSERT_TRUE(XdoTool(m_tServer.Display(), {"click", "1"}));
    EXPECT_EQ(Ask("bars"), "v 0 1000 100 100 100 h 0 200 0 200 200 offsets 100 0 redraws 0:0-0");
    EXPECT_EQ(Ask("check"), "mismatch 0");
    EXPECT_EQ(m_ptHarness->Finish(), 0);
}

} // namespace
