/*
 * The password entry on a display of its own, typed into with xdotool:
 * whatever the edit (typing with the cursor inside, replacing a selection,
 * pasting, deleting inside), the stored text equals what the field holds
 * with the characters as typed, and the field shows one star per character.
 */
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "xdisplay.h"

namespace {

struct Box {
    int x = 0, y = 0, w = 0, h = 0;
};

class PasswordEntry : public ::testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_FALSE(m_tServer.Display().empty()) << "Xvfb did not start";
        m_pHarness = std::make_unique<Harness>(std::vector<std::string>{KT_PASSWORD_HARNESS}, m_tServer.Display());
        ASSERT_EQ(m_pHarness->Line(), "ready");
        std::istringstream tIn(m_pHarness->Ask("geometry"));
        std::string strPwd, strSource;
        tIn >> strPwd >> m_tPwd.x >> m_tPwd.y >> m_tPwd.w >> m_tPwd.h >> strSource >> m_tSource.x >> m_tSource.y >>
            m_tSource.w >> m_tSource.h;
        ASSERT_EQ(strPwd, "pwd");
        ASSERT_EQ(strSource, "source");
        ASSERT_GT(m_tPwd.w, 20);
    }
    void TearDown() override
    {
        if (m_pHarness) {
            /* Destroying the field wipes and frees its text without an X error. */
            EXPECT_EQ(m_pHarness->Ask("destroy"), "destroyed");
            EXPECT_EQ(m_pHarness->Finish(), 0);
        }
    }

    bool Xdo(const std::vector<std::string> &v) { return XdoTool(m_tServer.Display(), v); }
    bool ClickAt(const Box &t, int iDx, const char *pstrButton)
    {
        return Xdo({"mousemove", std::to_string(t.x + iDx), std::to_string(t.y + t.h / 2), "click", pstrButton});
    }

    /* One step: "type:<text>", "key:<keys>", "click:end", "paste:start". */
    bool Step(const std::string &strStep)
    {
        const size_t nColon = strStep.find(':');
        const std::string strKind = strStep.substr(0, nColon);
        const std::string strArg = strStep.substr(nColon + 1);
        if (strKind == "type") {
            return Xdo({"type", "--delay", "20", strArg});
        }
        if (strKind == "key") {
            std::vector<std::string> v = {"key"};
            std::istringstream tKeys(strArg);
            for (std::string strKey; tKeys >> strKey;) {
                v.push_back(strKey);
            }
            return Xdo(v);
        }
        if (strKind == "click" && strArg == "end") {
            return ClickAt(m_tPwd, m_tPwd.w - 6, "1");
        }
        if (strKind == "paste" && strArg == "start") {
            /* A double click selects the other field's "XYZ"; the middle button pastes it where it points. */
            return Xdo({"mousemove", std::to_string(m_tSource.x + 12), std::to_string(m_tSource.y + m_tSource.h / 2),
                        "click", "--repeat", "2", "--delay", "80", "1"}) &&
                   ClickAt(m_tPwd, 3, "2");
        }
        return false;
    }

    XvfbServer m_tServer;
    std::unique_ptr<Harness> m_pHarness;
    Box m_tPwd;
    Box m_tSource;
};

TEST_F(PasswordEntry, StoredTextFollowsEveryEdit)
{
    struct Case {
        const char *pstrName;
        std::vector<std::string> vSteps;
        const char *pstrStored;
    };
    const Case aCases[] = {
        {"insert at the start", {"type:ab", "key:Home", "type:c"}, "cab"},
        {"insert inside", {"type:abcd", "key:Left Left", "type:XY"}, "abXYcd"},
        {"select all and retype", {"type:secret", "key:ctrl+slash", "type:new"}, "new"},
        {"replace a selection inside", {"type:abcdef", "key:Home", "key:shift+Right shift+Right", "type:Z"}, "Zcdef"},
        {"paste at the start", {"type:abc", "paste:start"}, "XYZabc"},
        {"delete the second of five", {"type:abcde", "key:Home", "key:Right", "key:Delete"}, "acde"},
        {"backspace inside", {"type:abcde", "key:Left Left", "key:BackSpace"}, "abde"},
        {"delete everything", {"type:abc", "key:ctrl+slash", "key:BackSpace"}, ""},
    };
    for (const Case &c : aCases) {
        /* Each case starts from an empty field with the cursor at its start. */
        ASSERT_EQ(m_pHarness->Ask("set"), "stored= shown=") << c.pstrName;
        ASSERT_TRUE(ClickAt(m_tPwd, 3, "1")) << c.pstrName;
        for (const std::string &strStep : c.vSteps) {
            ASSERT_TRUE(Step(strStep)) << c.pstrName << ": " << strStep;
        }
        const std::string strStored = c.pstrStored;
        EXPECT_EQ(m_pHarness->Ask("state"), "stored=" + strStored + " shown=" + std::string(strStored.size(), '*'))
            << c.pstrName;
    }
}

TEST_F(PasswordEntry, SetPasswordShowsStarsAndReadsBackUnchanged)
{
    EXPECT_EQ(m_pHarness->Ask("state"), "stored=(null) shown=");
    EXPECT_EQ(m_pHarness->Ask("set w0rd"), "stored=w0rd shown=****");
    /* The shown stars did not count as typing; typing at the end continues the password. */
    ASSERT_TRUE(Step("click:end"));
    ASSERT_TRUE(Step("type:x"));
    EXPECT_EQ(m_pHarness->Ask("state"), "stored=w0rdx shown=*****");
    EXPECT_EQ(m_pHarness->Ask("set abcdefgh"), "stored=abcdefgh shown=********");
    EXPECT_EQ(m_pHarness->Ask("set"), "stored= shown=");
}

/* The same field in a UTF-8 locale: positions and stars count characters, not bytes. */
class PasswordEntryUtf8 : public PasswordEntry {
protected:
    void SetUp() override
    {
        setenv("LC_ALL", "C.UTF-8", 1);
        PasswordEntry::SetUp();
    }
    void TearDown() override
    {
        PasswordEntry::TearDown();
        unsetenv("LC_ALL");
    }
};

TEST_F(PasswordEntryUtf8, EditsCountCharacters)
{
    struct Case {
        const char *pstrName;
        std::vector<std::string> vSteps;
        const char *pstrStored;
        size_t nChars;
    };
    const Case aCases[] = {
        {"delete a two-byte character inside", {"type:a\xc3\xa9" "b", "key:Left", "key:BackSpace"}, "ab", 2},
        {"insert before a two-byte character", {"type:\xc3\xb1", "key:Home", "type:x"}, "x\xc3\xb1", 2},
        {"insert after a two-byte character", {"type:\xc3\xbcr", "key:Left", "type:Z"}, "\xc3\xbcZr", 3},
    };
    for (const Case &c : aCases) {
        ASSERT_EQ(m_pHarness->Ask("set"), "stored= shown=") << c.pstrName;
        ASSERT_TRUE(ClickAt(m_tPwd, 3, "1")) << c.pstrName;
        for (const std::string &strStep : c.vSteps) {
            ASSERT_TRUE(Step(strStep)) << c.pstrName << ": " << strStep;
        }
        EXPECT_EQ(m_pHarness->Ask("state"), std::string("stored=") + c.pstrStored + " shown=" + std::string(c.nChars, '*'))
            << c.pstrName;
    }
    EXPECT_EQ(m_pHarness->Ask("set \xc3\xbc" "ber"), "stored=\xc3\xbc" "ber shown=****");
}

} // namespace
