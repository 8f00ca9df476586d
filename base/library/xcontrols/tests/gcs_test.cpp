/*
 * The one-time set-up of GCs, font list and arrow pixmaps on a display of
 * its own: the shipped arrow pictures show exactly their files' pixels,
 * the GCs carry the helvetica font, and a missing or damaged picture is
 * traced while the rest of the set-up still happens.
 */
#include <cctype>
#include <cstdlib>
#include <map>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "xdisplay.h"

namespace {

const char *const kArrows[] = {"up", "down", "combo"};

struct SetUpResult {
    std::vector<std::string> vTraces;
    std::map<std::string, std::string> mLines; /* first word -> the rest */
};

class GcsDisplay : public ::testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_FALSE(m_tServer.Display().empty()) << "Xvfb did not start";
        char acDir[] = "/tmp/gcsdisplayXXXXXX";
        ASSERT_NE(mkdtemp(acDir), nullptr);
        m_strHome = acDir;
        ASSERT_EQ(RunProgram({"/bin/mkdir", "-p", Bmps()}).iStatus, 0);
        for (const char *pstrArrow : kArrows) {
            ASSERT_EQ(RunProgram({"/bin/cp", Shipped(pstrArrow), Bmps()}).iStatus, 0);
        }
    }
    void TearDown() override { RunProgram({"/bin/rm", "-rf", m_strHome}); }

    std::string Bmps() const { return m_strHome + "/gui/bmps"; }
    static std::string Shipped(const std::string &strArrow) { return std::string(KT_SHIPPED_BMPS) + "/" + strArrow + ".bmp"; }

    /* Runs the set-up in a harness until it printed "done"; the harness stays up for screenshots. */
    SetUpResult RunSetUp(Harness **pptHarness)
    {
        setenv("KTHOME", m_strHome.c_str(), 1);
        *pptHarness = new Harness({KT_GCS_HARNESS}, m_tServer.Display());
        SetUpResult tResult;
        for (std::string strLine = (*pptHarness)->Line(); !strLine.empty() && strLine != "done";
             strLine = (*pptHarness)->Line()) {
            const size_t nSpace = strLine.find(' ');
            const std::string strWord = strLine.substr(0, nSpace);
            const std::string strRest = nSpace == std::string::npos ? "" : strLine.substr(nSpace + 1);
            if (strWord == "trace") {
                tResult.vTraces.push_back(strRest);
            } else {
                tResult.mLines[strWord] = strRest;
            }
        }
        return tResult;
    }

    /* Number of pixels of the window that differ from the picture file ("" when the comparison failed). */
    std::string DifferingPixels(const std::string &strWindowLine, const std::string &strFile)
    {
        std::istringstream tLine(strWindowLine);
        std::string strWord, strWindow;
        tLine >> strWord >> strWindow;
        EXPECT_EQ(strWord, "window");
        setenv("DISPLAY", m_tServer.Display().c_str(), 1);
        const std::string strShot = m_strHome + "/shot.png";
        const RunResult tImport = RunProgram({"/usr/bin/import", "-window", strWindow, strShot});
        EXPECT_EQ(tImport.iStatus, 0) << tImport.strOutput;
        const RunResult tCompare = RunProgram({"/usr/bin/compare", "-metric", "AE", strFile, strShot, "null:"});
        return tCompare.strOutput;
    }

    XvfbServer m_tServer;
    std::string m_strHome;
};

bool Traced(const SetUpResult &t, const std::string &strText)
{
    for (const std::string &str : t.vTraces) {
        if (str.find(strText) != std::string::npos) {
            return true;
        }
    }
    return false;
}

TEST_F(GcsDisplay, ShippedArrowsShowTheirPicturesAndTheGcsCarryTheFont)
{
    Harness *ptHarness = nullptr;
    const SetUpResult t = RunSetUp(&ptHarness);
    std::unique_ptr<Harness> tOwner(ptHarness);
    EXPECT_TRUE(Traced(t, "GuiCreateGcsAndFonts()"));
    EXPECT_FALSE(Traced(t, "Failed to load"));
    EXPECT_EQ(t.mLines.at("gcs"), "6");
    std::string strFont = t.mLines.at("font");
    for (char &c : strFont) {
        c = static_cast<char>(tolower(static_cast<unsigned char>(c)));
    }
    EXPECT_NE(strFont.find("-helvetica-medium-r-normal-"), std::string::npos) << strFont;
    EXPECT_EQ(t.mLines.at("colours"), "black=1 white=1");
    EXPECT_EQ(t.mLines.at("fontlist"), "set");
    const std::map<std::string, std::string> mSizes = {{"up", "9 5"}, {"down", "9 5"}, {"combo", "7 9"}};
    for (const char *pstrArrow : kArrows) {
        const std::string &strLine = t.mLines.at(pstrArrow);
        EXPECT_NE(strLine.find(" " + mSizes.at(pstrArrow)), std::string::npos) << pstrArrow << ": " << strLine;
        EXPECT_EQ(DifferingPixels(strLine, Shipped(pstrArrow)), "0") << pstrArrow;
    }
    EXPECT_EQ(tOwner->Finish(), 0);
}

TEST_F(GcsDisplay, AnArrowThatCannotBeLoadedIsTracedAndTheRestIsSetUp)
{
    struct Case {
        const char *pstrArrow;
        const char *pstrDamage; /* shell command run in the pictures' folder */
    };
    const Case aCases[] = {
        {"combo", "rm combo.bmp"},
        {"down", "head -c 1100 down.bmp >d && mv d down.bmp"}, /* shorter than its rows */
        {"up", "printf 'BM' | dd of=up.bmp bs=1 seek=28 conv=notrunc 2>/dev/null"}, /* not 8 bits a pixel */
    };
    for (const Case &c : aCases) {
        SCOPED_TRACE(c.pstrArrow);
        TearDown(); /* a fresh home with the shipped pictures for each case */
        SetUp();
        ASSERT_EQ(RunProgram({"/bin/sh", "-c", "cd " + Bmps() + " && " + c.pstrDamage}).iStatus, 0);
        Harness *ptHarness = nullptr;
        const SetUpResult t = RunSetUp(&ptHarness);
        std::unique_ptr<Harness> tOwner(ptHarness);
        EXPECT_TRUE(Traced(t, "Failed to load " + Bmps() + "/" + c.pstrArrow + ".bmp"));
        EXPECT_EQ(t.mLines.at("gcs"), "6");
        EXPECT_EQ(t.mLines.at("fontlist"), "set");
        for (const char *pstrArrow : kArrows) {
            const bool bDamaged = std::string(pstrArrow) == c.pstrArrow;
            EXPECT_EQ(t.mLines.at(pstrArrow) == "unset", bDamaged) << pstrArrow;
            if (!bDamaged) {
                EXPECT_FALSE(Traced(t, std::string("Failed to load ") + Bmps() + "/" + pstrArrow)) << pstrArrow;
            }
        }
        EXPECT_EQ(tOwner->Finish(), 0);
    }
}

} // namespace
