/*
 * The bitmap reader on a display of its own, with pictures written by
 * ImageMagick: an 8-bit picture whose width is not a multiple of 4 shows
 * exactly the picture's pixels (compared by ImageMagick with the window's
 * contents); its 24-bit and RLE forms are refused with their codes.
 */
#include <cstdlib>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "sysfixture.h"
#include "xdisplay.h"

namespace {

class BmpDisplay : public ::testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_FALSE(m_tServer.Display().empty()) << "Xvfb did not start";
        ASSERT_NE(m_tDir.Path(), "");
        m_strDir = m_tDir.Path();
    }

    /* A 7 x 5 picture of 35 colours (so ImageMagick writes 8 bits a pixel) in the given BMP3 form. */
    std::string Picture(const std::string &strName, const std::vector<std::string> &vForm)
    {
        std::vector<std::string> v = {"/usr/bin/convert", "-size", "7x5", "xc:", "-channel", "R", "-fx", "i/6",
                                      "-channel", "G", "-fx", "j/4", "-channel", "B", "-fx", "(i*j)/24", "+channel"};
        v.insert(v.end(), vForm.begin(), vForm.end());
        const std::string strPath = m_strDir + "/" + strName;
        v.push_back("BMP3:" + strPath);
        const RunResult t = RunProgram(v);
        EXPECT_EQ(t.iStatus, 0) << t.strOutput;
        return strPath;
    }

    XvfbServer m_tServer;
    TempDir m_tDir{"/tmp", "bmpdisplay"};
    std::string m_strDir;
};

TEST_F(BmpDisplay, OddWidthPictureShowsItsExactPixels)
{
    const std::string strBmp = Picture("odd.bmp", {"-type", "Palette", "-compress", "none"});
    /* The file really is an uncompressed 8-bit picture 7 pixels wide (bytes 18, 28 and 30 of its header). */
    const RunResult tHeader = RunProgram({"/usr/bin/od", "-An", "-tu2", "-j18", "-N14", strBmp});
    ASSERT_EQ(tHeader.iStatus, 0);
    std::istringstream tWords(tHeader.strOutput);
    std::vector<unsigned> vWords;
    for (unsigned u; tWords >> u;) {
        vWords.push_back(u);
    }
    ASSERT_EQ(vWords.size(), 7u);
    EXPECT_EQ(vWords[0], 7u);
    EXPECT_EQ(vWords[2], 5u);
    EXPECT_EQ(vWords[5], 8u);
    EXPECT_EQ(vWords[6], 0u);

    Harness tHarness({KT_BMP_HARNESS, strBmp}, m_tServer.Display());
    std::istringstream tLine(tHarness.Line());
    std::string strWord, strWindow;
    unsigned uWidth = 0, uHeight = 0;
    tLine >> strWord >> strWindow >> uWidth >> uHeight;
    ASSERT_EQ(strWord, "window");
    EXPECT_EQ(uWidth, 7u);
    EXPECT_EQ(uHeight, 5u);
    setenv("DISPLAY", m_tServer.Display().c_str(), 1);
    const std::string strShot = m_strDir + "/shot.png";
    const RunResult tImport = RunProgram({"/usr/bin/import", "-window", strWindow, strShot});
    ASSERT_EQ(tImport.iStatus, 0) << tImport.strOutput;
    /* Every pixel equal: compare counts the differing ones (it exits 1 when there are any). */
    const RunResult tCompare = RunProgram({"/usr/bin/compare", "-metric", "AE", strBmp, strShot, "null:"});
    EXPECT_EQ(tCompare.iStatus, 0) << tCompare.strOutput;
    EXPECT_EQ(tCompare.strOutput, "0");
    EXPECT_EQ(tHarness.Finish(), 0);
}

TEST_F(BmpDisplay, OtherFormsAreRefusedWithTheirCodes)
{
    struct Case {
        const char *pstrName;
        std::vector<std::string> vForm;
        const char *pstrAnswer;
    };
    const Case aCases[] = {
        {"24-bit", {"-type", "TrueColor"}, "error 0x80005"},
        {"RLE", {"-type", "Palette", "-compress", "RLE"}, "error 0x80006"},
    };
    for (const Case &c : aCases) {
        const std::string strBmp = Picture(std::string(c.pstrName) + ".bmp", c.vForm);
        Harness tHarness({KT_BMP_HARNESS, strBmp}, m_tServer.Display());
        EXPECT_EQ(tHarness.Line(), c.pstrAnswer) << c.pstrName;
        EXPECT_EQ(tHarness.Finish(), 0) << c.pstrName;
    }
    Harness tMissing({KT_BMP_HARNESS, m_strDir + "/missing.bmp"}, m_tServer.Display());
    EXPECT_EQ(tMissing.Line(), "error 0x80001");
    EXPECT_EQ(tMissing.Finish(), 0);
}

} // namespace
