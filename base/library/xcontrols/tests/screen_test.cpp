/*
 * A plug-in screen of every item type on a display of its own (the
 * harness program builds it), clicked and typed into with xdotool: the
 * widgets each item gets, where they are placed, what input writes into
 * the items, the actions items run, updates of single items and of the
 * whole screen, destroying, and one screenshot against a golden picture.
 */
#include <cstdlib>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "mem.h"
#include "security.h"
#include "xdisplay.h"

namespace {

class ScreenDisplay : public ::testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_FALSE(m_tServer.Display().empty()) << "Xvfb did not start";
        char acHome[] = "/tmp/ktscreen.XXXXXX";
        ASSERT_NE(mkdtemp(acHome), nullptr);
        m_strHome = acHome;
        ASSERT_EQ(RunProgram({"/bin/mkdir", "-p", m_strHome + "/gui/bmps"}).iStatus, 0);
        for (const char *pstr : {"up", "down", "combo"}) {
            ASSERT_EQ(RunProgram({"/bin/cp", std::string(KT_SHIPPED_BMPS) + "/" + pstr + ".bmp",
                                  m_strHome + "/gui/bmps/"})
                          .iStatus,
                      0);
        }
        setenv("KTHOME", m_strHome.c_str(), 1);
        setenv("TZ", "UTC", 1);
        m_ptHarness = std::make_unique<Harness>(std::vector<std::string>{KT_SCREEN_HARNESS}, m_tServer.Display());
        ASSERT_EQ(m_ptHarness->Line(), "ready");
    }
    void TearDown() override
    {
        m_ptHarness.reset();
        RunProgram({"/bin/rm", "-rf", m_strHome});
    }

    std::string Ask(const std::string &str) { return m_ptHarness->Ask(str); }
    void Xdo(const std::vector<std::string> &v) { ASSERT_TRUE(XdoTool(m_tServer.Display(), v)); }
    void Click(const std::string &strWhat, const std::vector<std::string> &vModifiers = {})
    {
        std::istringstream tAt(Ask("geometry " + strWhat));
        std::string strX, strY;
        tAt >> strX >> strY;
        ASSERT_FALSE(strY.empty()) << strWhat;
        ASSERT_NE(strX, "not") << strWhat;
        Xdo({"mousemove", strX, strY});
        for (const std::string &str : vModifiers) {
            Xdo({"keydown", str});
        }
        Xdo({"click", "1"});
        for (const std::string &str : vModifiers) {
            Xdo({"keyup", str});
        }
    }
    void Type(const std::string &strText) { Xdo({"type", "--delay", "20", strText}); }
    /* The pieces of the traces since the last ask that contain the text. */
    static int Count(const std::string &strTraces, const std::string &strText)
    {
        int i = 0;
        for (size_t n = strTraces.find(strText); n != std::string::npos; n = strTraces.find(strText, n + 1)) {
            i++;
        }
        return i;
    }

    XvfbServer m_tServer;
    std::string m_strHome;
    std::unique_ptr<Harness> m_ptHarness;
};

TEST_F(ScreenDisplay, EveryItemGetsItsWidgetsInOrderAndUnknownItemsNone)
{
    EXPECT_EQ(Ask("items"),
              "1:1:frame,form,label 2:4:frame,form,listSW,combo 3:5: 4:5: 5:5: 6:13:text 7:14:frame,form,num "
              "10:2:form,tabs 11:3:form 13:19:label 12:3:form 14:9:toggle 20:6:listSW,list 21:7: 22:7: 23:7: "
              "25:26:listSW,list 26:7: 27:7: 31:19:label 32:9:toggle 30:9:toggle 33:10:radiobox "
              "34:11:radiobutton 35:11:radiobutton 36:12:pushb 37:12:pushb 40:21:form,date 41:22:form,time "
              "42:23:form,input,input 43:24:text 44:24:text 50:20:rowcol 51:19:label 52:19:label 53:19:label 54:19:label "
              "55:19:label 56:19:label 57:19:label 60:25:form,tabs 61:3:form 62:19:label 45:19:label "
              "46:19:label 70:0:- 71:8:- 72:15:- 73:16:- 74:17:- 75:18:- 76:27:- 80:13:");
    const std::string strTraces = Ask("traces");
    EXPECT_EQ(Count(strTraces, "unknown screen item"), 7);
    for (const char *pstr : {"Create a GroupBox", "Create a ComboBox", "Create a EditBox", "Create a NumInput",
                             "Create a TabManager", "Found 2 tabs", "Found 1 tabs", "Create a ListBox",
                             "Create an extended ListBox", "Create a selectionItem", "Create a RadioManager",
                             "Created RadioManager", "Create a PushButton", "Create a Date Input",
                             "Create date widgets", "Create a Time Input", "Create a Change password control",
                             "Create a GetPasswordBox", "Create a Label", "Label is Centred label",
                             "Create a Row Col Manager", "Create a Stacked TabManager"}) {
        EXPECT_GE(Count(strTraces, pstr), 1) << pstr;
    }
    /* The edit box with a label's details was not built. */
    EXPECT_EQ(Ask("shown 80"), "no widget");
    /* The combo box started at its lSelected entry; hidden and no-input flags took effect. */
    EXPECT_EQ(Ask("details 2"), "selected=2 text=beta hidden=0 noinput=0");
    EXPECT_EQ(Ask("shown 46"), "mapped=0 sensitive=1");
    EXPECT_EQ(m_ptHarness->Finish(), 0);
}

TEST_F(ScreenDisplay, AttachmentsOfTheThreeKinds)
{
    const std::pair<const char *, const char *> aCases[] = {
        /* at a position */
        {"attach 1", "left=position,0,5 right=none,0,0 top=position,0,5 bottom=none,0,0"},
        /* next to another item (a form puts a child without a left side at its left edge) */
        {"attach 6", "left=form,0,0 right=none,0,0 top=widget,2,4 bottom=none,0,0"},
        {"attach 37", "left=widget,36,10 right=none,0,0 top=widget,33,6 bottom=none,0,0"},
        /* a missing target and a centred right or bottom side add nothing */
        {"attach 46", "left=widget,45,0 right=none,0,0 top=form,0,0 bottom=none,0,0"},
    };
    for (const auto &tCase : aCases) {
        EXPECT_EQ(Ask(tCase.first), tCase.second) << tCase.first;
    }
    /* Centred: position 50, less half the width. */
    std::istringstream tSize(Ask("size 45"));
    int iWidth = 0;
    tSize >> iWidth;
    ASSERT_GT(iWidth, 10);
    EXPECT_EQ(Ask("attach 45"), "left=position,50," + std::to_string(-(iWidth / 2)) +
                                    " right=none,0,0 top=position,92,0 bottom=none,0,0");
    EXPECT_EQ(m_ptHarness->Finish(), 0);
}

TEST_F(ScreenDisplay, ThreeColumnsOfSevenChildrenMakeThreeRows)
{
    std::vector<int> vWidth, vHeight;
    for (int iTag = 51; iTag <= 57; iTag++) {
        std::istringstream tSize(Ask("size " + std::to_string(iTag)));
        int w = 0, h = 0;
        tSize >> w >> h;
        vWidth.push_back(w + 5);
        vHeight.push_back(h + 5);
    }
    int aiColumn[3] = {0, 0, 0}, aiRow[3] = {0, 0, 0};
    for (int i = 0; i < 7; i++) {
        aiColumn[i % 3] = std::max(aiColumn[i % 3], vWidth[static_cast<size_t>(i)]);
        aiRow[i / 3] = std::max(aiRow[i / 3], vHeight[static_cast<size_t>(i)]);
    }
    const std::string strTraces = Ask("traces");
    for (int i = 0; i < 7; i++) {
        const int iRow = i / 3, iColumn = i % 3;
        int x = 0, y = 0;
        for (int c = 0; c < iColumn; c++) {
            x += aiColumn[c] + 20;
        }
        for (int r = 0; r < iRow; r++) {
            y += aiRow[r];
        }
        const std::string strAt = std::to_string(x) + " " + std::to_string(y);
        EXPECT_EQ(Ask("offset " + std::to_string(51 + i)), strAt) << i;
        EXPECT_EQ(Count(strTraces, "For row " + std::to_string(iRow) + " col " + std::to_string(iColumn) +
                                       " place at " + strAt),
                  1)
            << i;
        EXPECT_EQ(Count(strTraces, "For row " + std::to_string(iRow) + " col " + std::to_string(iColumn) +
                                       " item is " + std::to_string(vWidth[static_cast<size_t>(i)]) + " wide by " +
                                       std::to_string(vHeight[static_cast<size_t>(i)]) + " high"),
                  1)
            << i;
    }
    /* The third row holds one child. */
    EXPECT_EQ(Count(strTraces, "For row 2 col 1"), 0);
    EXPECT_EQ(m_ptHarness->Finish(), 0);
}

/* A grid built before its window exists is laid out by the sizes its children have once shown. */
TEST_F(ScreenDisplay, GridBuiltBeforeTheWindowExistsUsesTheShownSizes)
{
    m_ptHarness = std::make_unique<Harness>(std::vector<std::string>{KT_SCREEN_HARNESS, "early"}, m_tServer.Display());
    ASSERT_EQ(m_ptHarness->Line(), "ready");
    int aiWidth[4], aiHeight[4];
    for (int i = 0; i < 4; i++) {
        std::istringstream tSize(Ask("size " + std::to_string(11 + i)));
        tSize >> aiWidth[i] >> aiHeight[i];
        ASSERT_GT(aiWidth[i], 5) << i;
    }
    const int iColumn0 = std::max(aiWidth[0], aiWidth[2]) + 5;
    const int iRow0 = std::max(aiHeight[0], aiHeight[1]) + 5;
    const std::pair<std::string, std::string> aCases[] = {
        {"offset 11", "0 0"},
        {"offset 12", std::to_string(iColumn0 + 20) + " 0"},
        {"offset 13", "0 " + std::to_string(iRow0)},
        {"offset 14", std::to_string(iColumn0 + 20) + " " + std::to_string(iRow0)},
    };
    for (const auto &tCase : aCases) {
        EXPECT_EQ(Ask(tCase.first), tCase.second) << tCase.first;
    }
    EXPECT_EQ(m_ptHarness->Finish(), 0);
}

/* The option controls of a stanza file, built as the configurator builds a page, and read back after input. */
TEST_F(ScreenDisplay, StanzaOptionsAreLaidOutAndReadBackAfterInput)
{
    const std::string strFile = m_strHome + "/options.cfg";
    FILE *ptFile = fopen(strFile.c_str(), "w");
    ASSERT_NE(ptFile, nullptr);
    fputs("[Configurator]\nPage Name=Test\n\n"
          "[Transfers:Name]\nType=String\nCaption=Name\nValue=alpha\nColumns=12\n\n"
          "[Transfers:Count]\nType=Range\nCaption=Count\nMinimum=1\nMaximum=10\nValue=3\n\n"
          "[Transfers:Mode]\nType=Combo\nCaption=Mode\nChoices=fast,safe,slow\nValue=safe\n\n"
          "[Transfers:Log]\nType=CheckBox\nCaption=Keep a log\nValue=false\n",
          ptFile);
    fclose(ptFile);
    m_ptHarness = std::make_unique<Harness>(std::vector<std::string>{KT_SCREEN_HARNESS, "stanza", strFile},
                                            m_tServer.Display());
    ASSERT_EQ(m_ptHarness->Line(), "ready");
    /* Each control sits in the second column, on its label's row (the combo entries take helper tags too). */
    const int aiLabel[] = {20001, 20002, 20003, 20007};
    for (int iOption = 1; iOption <= 4; iOption++) {
        std::istringstream tLabel(Ask("offset " + std::to_string(aiLabel[iOption - 1])));
        std::istringstream tControl(Ask("offset " + std::to_string(iOption)));
        int iLabelX = -1, iLabelY = -1, iControlX = -1, iControlY = -1;
        tLabel >> iLabelX >> iLabelY;
        tControl >> iControlX >> iControlY;
        EXPECT_EQ(iLabelX, 0) << iOption;
        EXPECT_GT(iControlX, 20) << iOption;
        EXPECT_EQ(iControlY, iLabelY) << iOption;
        EXPECT_TRUE(iOption == 1 ? iLabelY == 0 : iLabelY > 0) << iOption;
    }
    /* The check box shows no label of its own: its caption is the row's label. */
    EXPECT_EQ(Ask("label 4"), "");
    const std::pair<const char *, const char *> aStart[] = {
        {"value 1", "1 alpha"}, {"value 2", "1 3"}, {"value 3", "1 safe"}, {"value 4", "1 FALSE"}};
    for (const auto &tCase : aStart) {
        EXPECT_EQ(Ask(tCase.first), tCase.second) << tCase.first;
    }
    Click("1");
    Xdo({"key", "End"});
    Type("Z");
    Click("2 arrow 1");
    Click("3 arrow");
    Click("3 item 3");
    Click("4");
    const std::pair<const char *, const char *> aAfter[] = {
        {"value 1", "1 alphaZ"}, {"value 2", "1 4"}, {"value 3", "1 slow"}, {"value 4", "1 TRUE"}};
    for (const auto &tCase : aAfter) {
        EXPECT_EQ(Ask(tCase.first), tCase.second) << tCase.first;
    }
    EXPECT_EQ(m_ptHarness->Finish(), 0);
}

TEST_F(ScreenDisplay, ComboBoxStartingSelection)
{
    const std::pair<const char *, const char *> aCases[] = {
        {"combo 2 0", "selected=2 text=beta field=beta"},
        {"combo 3 1", "selected=3 text=gamma field=gamma"},
        /* beyond the entries: entry 1, or empty when the text may be typed */
        {"combo 4 0", "selected=1 text=alpha field=alpha"},
        {"combo 4 1", "selected=4 text= field="},
        {"combo 0 0", "selected=1 text=alpha field=alpha"},
        {"combo 0 1", "selected=0 text= field="},
    };
    for (const auto &tCase : aCases) {
        EXPECT_EQ(Ask(tCase.first), tCase.second) << tCase.first;
    }
    EXPECT_EQ(m_ptHarness->Finish(), 0);
}

TEST_F(ScreenDisplay, SelectionItemRunsItsActionsNormalWhenSetAndInvertedWhenNot)
{
    /* Built unset: SHOW hid its target, SET cleared the other check box (whose details stay set). */
    EXPECT_EQ(Ask("shown 31"), "mapped=0 sensitive=1");
    EXPECT_EQ(Ask("shown 32"), "mapped=1 sensitive=1 set=0");
    EXPECT_EQ(Ask("details 32"), "set=1 hidden=0 noinput=0");
    EXPECT_EQ(Ask("details 31"), "text=Shown when checked hidden=1 noinput=0");
    EXPECT_EQ(Ask("details 45"), "text=Centred label hidden=0 noinput=1");

    Click("30");
    EXPECT_EQ(Ask("details 30"), "set=1 hidden=0 noinput=0");
    EXPECT_EQ(Ask("shown 31"), "mapped=1 sensitive=1");
    EXPECT_EQ(Ask("shown 32"), "mapped=1 sensitive=1 set=1");
    EXPECT_EQ(Ask("shown 45"), "mapped=1 sensitive=1");
    EXPECT_EQ(Ask("details 45"), "text=Centred label hidden=0 noinput=0");

    Click("30");
    EXPECT_EQ(Ask("details 30"), "set=0 hidden=0 noinput=0");
    EXPECT_EQ(Ask("shown 31"), "mapped=0 sensitive=1");
    EXPECT_EQ(Ask("shown 32"), "mapped=1 sensitive=1 set=0");
    EXPECT_EQ(Ask("shown 45"), "mapped=1 sensitive=0");
    const std::string strTraces = Ask("traces");
    EXPECT_GE(Count(strTraces, "selection now set 1"), 1);
    EXPECT_GE(Count(strTraces, "selection now set 0"), 1);
    EXPECT_EQ(m_ptHarness->Finish(), 0);
}

TEST_F(ScreenDisplay, InputIsWrittenIntoTheItems)
{
    /* Combo box: the arrow opens the list, a click takes an entry and runs its actions. */
    Click("2 arrow");
    Click("2 item 3");
    EXPECT_EQ(Ask("details 2"), "selected=3 text=gamma hidden=0 noinput=0");
    EXPECT_EQ(Ask("shown 45"), "mapped=0 sensitive=0");
    EXPECT_GE(Count(Ask("traces"), "Combo item selected now 3"), 1);

    /* Extended list: a click selects one entry, a control-click adds one. */
    Click("20 item 1");
    EXPECT_EQ(Ask("details 21"), "set=1 hidden=0 noinput=0");
    EXPECT_EQ(Ask("details 22"), "set=0 hidden=0 noinput=0");
    Click("20 item 3", {"ctrl"});
    EXPECT_EQ(Ask("details 21"), "set=1 hidden=0 noinput=0");
    EXPECT_EQ(Ask("details 23"), "set=1 hidden=0 noinput=0");
    /* Deselected and selected again: its actions run again. */
    Ask("traces");
    Click("20 item 3");
    Click("20 item 1");
    std::string strTraces = Ask("traces");
    EXPECT_EQ(Count(strTraces, "item 1 not selected"), 1);
    EXPECT_EQ(Count(strTraces, "do actions for 1"), 1);
    EXPECT_EQ(Ask("details 23"), "set=0 hidden=0 noinput=0");

    /* Browse list. */
    Click("25 item 2");
    EXPECT_EQ(Ask("details 27"), "set=1 hidden=0 noinput=0");
    EXPECT_EQ(Ask("details 26"), "set=0 hidden=0 noinput=0");

    /* Radio buttons: the newly set one runs its actions (it hides the label 31 shown first). */
    Click("30");
    EXPECT_EQ(Ask("shown 31"), "mapped=1 sensitive=1");
    Click("33 radiobutton 2");
    EXPECT_EQ(Ask("details 35"), "set=1 hidden=0 noinput=0");
    EXPECT_EQ(Ask("details 34"), "set=0 hidden=0 noinput=0");
    EXPECT_EQ(Ask("shown 31"), "mapped=0 sensitive=1");

    /* Edit box and numeric input. */
    Click("6");
    Xdo({"key", "End"});
    Type("X");
    EXPECT_EQ(Ask("details 6"), "value=editX hidden=0 noinput=0");
    Click("7 arrow 1");
    EXPECT_EQ(Ask("details 7"), "value=6 hidden=0 noinput=0");
    Click("7 arrow 2");
    Click("7 arrow 2");
    EXPECT_EQ(Ask("details 7"), "value=4 hidden=0 noinput=0");

    /* Date and time inputs store the new value. */
    Ask("traces");
    Click("40 up");
    EXPECT_NE(Ask("details 40"), "date=1700000000 hidden=0 noinput=0");
    Click("41 up");
    strTraces = Ask("traces");
    EXPECT_GE(Count(strTraces, "Change date in plg screen"), 1);
    const std::string strTime = Ask("details 41");
    EXPECT_NE(strTime, "seconds=47100 hidden=0 noinput=0");
    EXPECT_GE(Count(strTraces, "Change time in plg screen to " + strTime.substr(8, strTime.find(' ') - 8)), 1);

    /* Change-password fields keep the typed texts. */
    Click("42 input 1");
    Type("abc");
    Click("42 input 2");
    Type("abd");
    EXPECT_EQ(Ask("details 42"), "new=abc confirm=abd hidden=0 noinput=0");

    /* The get-password box keeps only the scrambled text. */
    Click("43");
    Type("secret");
    char *pstrExpected = nullptr;
    ASSERT_TRUE(SecurityEncryptPassword(&pstrExpected, "secret", "screenkey"));
    const std::string strScrambled = pstrExpected;
    MemFree(pstrExpected);
    EXPECT_EQ(Ask("details 43"), "scrambled=" + strScrambled + " hidden=0 noinput=0");
    EXPECT_EQ(strScrambled.find("secret"), std::string::npos);
    EXPECT_EQ(Count(Ask("traces"), "secret"), 0);
    /* Without a key nothing is kept. */
    Click("44");
    Type("plain");
    EXPECT_EQ(Ask("details 44"), "scrambled=(null) hidden=0 noinput=0");
    EXPECT_GE(Count(Ask("traces"), "got new password value"), 5);
    EXPECT_EQ(m_ptHarness->Finish(), 0);
}

TEST_F(ScreenDisplay, PushButtonActionsAndClose)
{
    /* Go: SET on a radio button sets it and clears its neighbour without touching the details;
       CLOSE on a check box only traces and the walk goes on to SHOW. */
    Click("37");
    EXPECT_EQ(Ask("shown 35"), "mapped=1 sensitive=1 set=1");
    EXPECT_EQ(Ask("shown 34"), "mapped=1 sensitive=1 set=0");
    EXPECT_EQ(Ask("details 35"), "set=0 hidden=0 noinput=0");
    EXPECT_EQ(Ask("shown 31"), "mapped=1 sensitive=1");
    EXPECT_EQ(Ask("closed"), "closed");
    std::string strTraces = Ask("traces");
    EXPECT_EQ(Count(strTraces, "Process CLOSE action"), 1);
    EXPECT_EQ(Count(strTraces, "close plugin screen"), 0);

    /* Close: HIDE runs, CLOSE calls the close callback with the job id and ends the walk. */
    Click("36");
    EXPECT_EQ(Ask("closed"), "closed 42:TRUE");
    EXPECT_EQ(Ask("shown 31"), "mapped=0 sensitive=1");
    EXPECT_EQ(Ask("shown 45"), "mapped=1 sensitive=0");
    strTraces = Ask("traces");
    EXPECT_EQ(Count(strTraces, "close plugin screen for job 42"), 1);
    EXPECT_EQ(m_ptHarness->Finish(), 0);
}

TEST_F(ScreenDisplay, UpdatesOfSingleItems)
{
    /* A failed item is not hidden by a later good one. */
    EXPECT_EQ(Ask("update badfirst"), "result FALSE");
    EXPECT_GE(Count(Ask("traces"), "unknown screen item"), 1);
    EXPECT_EQ(Ask("details 13"), "text=Relabelled hidden=0 noinput=0");
    EXPECT_EQ(Ask("update good"), "result TRUE");
    EXPECT_EQ(Ask("details 13"), "text=Again hidden=0 noinput=0");
    /* The update's cookie became the screen's. */
    EXPECT_EQ(Ask("cookie"), "second cookie");

    /* Only root items are applied; a tag nobody has fails the update. */
    EXPECT_EQ(Ask("update roots"), "result FALSE");
    EXPECT_EQ(Ask("details 1"), "text=Renamed hidden=0 noinput=0");
    EXPECT_EQ(Ask("details 6"), "value=edit hidden=0 noinput=0");
    EXPECT_GE(Count(Ask("traces"), "No such item to update"), 1);

    /* Flags and value of an edit box. */
    EXPECT_EQ(Ask("update hide"), "result TRUE");
    EXPECT_EQ(Ask("details 6"), "value=updated hidden=1 noinput=1");
    EXPECT_EQ(Ask("shown 6"), "mapped=0 sensitive=0");

    /* A combo box takes the update's entries; selecting one later runs that entry's actions. */
    Click("30");
    EXPECT_EQ(Ask("shown 31"), "mapped=1 sensitive=1");
    EXPECT_EQ(Ask("update combo"), "result TRUE");
    EXPECT_EQ(Ask("details 2"), "selected=1 text=one hidden=0 noinput=0");
    Click("2 arrow");
    Click("2 item 2");
    EXPECT_EQ(Ask("details 2"), "selected=2 text=two hidden=0 noinput=0");
    EXPECT_EQ(Ask("shown 31"), "mapped=0 sensitive=1");
    const std::string strItems = Ask("items");
    EXPECT_NE(strItems.find("2:4:frame,form,listSW,combo 90:5:- 91:5:- 6:13:"), std::string::npos) << strItems;
    EXPECT_EQ(m_ptHarness->Finish(), 0);
}

TEST_F(ScreenDisplay, UpdatesByItemType)
{
    EXPECT_EQ(Ask("update list"), "result TRUE");
    const std::string strItems = Ask("items");
    EXPECT_NE(strItems.find("20:6:listSW,list 92:7:- 93:7:- 25:26:"), std::string::npos) << strItems;
    EXPECT_EQ(Ask("geometry 20 item 3"), "not shown");
    /* The update's selected entry is selected; a click on the other deselects it. */
    Click("20 item 2");
    EXPECT_EQ(Ask("details 92"), "set=0 hidden=0 noinput=0");
    EXPECT_EQ(Ask("details 93"), "set=1 hidden=0 noinput=0");

    EXPECT_EQ(Ask("update others"), "result TRUE");
    const std::pair<const char *, const char *> aCases[] = {
        {"label 32", "Renamed check"},
        {"shown 32", "mapped=1 sensitive=1 set=0"},
        {"details 32", "set=0 hidden=0 noinput=0"},
        {"label 33 1", "East"},
        {"label 33 2", "West"},
        {"shown 34", "mapped=1 sensitive=1 set=0"},
        {"shown 35", "mapped=1 sensitive=1 set=1"},
        {"details 34", "set=0 hidden=0 noinput=0"},
        {"details 35", "set=1 hidden=0 noinput=0"},
        {"label 37", "Went"},
        {"details 7", "value=9 hidden=0 noinput=0"},
    };
    for (const auto &tCase : aCases) {
        EXPECT_EQ(Ask(tCase.first), tCase.second) << tCase.first;
    }
    EXPECT_EQ(m_ptHarness->Finish(), 0);
}

TEST_F(ScreenDisplay, WholeScreenUpdateAndDestroyLeaveNoOldWidget)
{
    EXPECT_EQ(Ask("update whole"), "result TRUE");
    /* An update without a cookie keeps the screen's. */
    EXPECT_EQ(Ask("cookie"), "first cookie");
    EXPECT_EQ(Ask("items"), "1:19:label 2:9:toggle");
    EXPECT_EQ(Ask("shown 2"), "mapped=1 sensitive=1 set=1");
    /* Only the harness's own font label stays in the form. */
    EXPECT_EQ(Ask("destroy"), "children=1 tree=null");
    EXPECT_EQ(m_ptHarness->Finish(), 0);
}

TEST_F(ScreenDisplay, DestroyRemovesEveryWidget)
{
    Click("2 arrow");
    EXPECT_EQ(Ask("destroy"), "children=1 tree=null");
    EXPECT_GE(Count(Ask("traces"), "Destroy the widgets making up the screen"), 1);
    EXPECT_EQ(m_ptHarness->Finish(), 0);
}

TEST_F(ScreenDisplay, LooksLikeTheGoldenPicture)
{
    setenv("DISPLAY", m_tServer.Display().c_str(), 1);
    const std::string strShot = m_strHome + "/shot.png";
    const RunResult tImport = RunProgram({"/usr/bin/import", "-window", Ask("window"), strShot});
    ASSERT_EQ(tImport.iStatus, 0) << tImport.strOutput;
    /* A small fuzz for colour rounding; the count of differing pixels stays small. */
    const RunResult tCompare =
        RunProgram({"/usr/bin/compare", "-metric", "AE", "-fuzz", "5%", KT_SCREEN_GOLDEN, strShot, "null:"});
    EXPECT_LE(atol(tCompare.strOutput.c_str()), 40) << tCompare.strOutput;
    EXPECT_NE(tCompare.iStatus, 2) << tCompare.strOutput;
    EXPECT_EQ(m_ptHarness->Finish(), 0);
}

} // namespace
