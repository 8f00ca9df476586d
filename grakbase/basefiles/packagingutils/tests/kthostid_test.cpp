/*
 * kthostid_test.cpp - kthostid run as a program on a laid-out home: two
 * runs give two identifiers of 32 upper-case hexadecimal digits and status
 * 0; an identifier stored with qbsetstanza is read back by the host id
 * reader as its 16 bytes; a failure says "Invalid Host ID" on the standard
 * error, nothing on the standard output, status 1.
 */
#include <cstdlib>
#include <gtest/gtest.h>
#include <string>

#include "context.h"
#include "ketterowutils.h"
#include "toolrun.h"

namespace {

const std::string kHostId = KT_KTHOSTID;

bool IsHostId(const std::string &str)
{
    return str.size() == 32 && str.find_first_not_of("0123456789ABCDEF") == std::string::npos;
}

int HexValue(char c)
{
    return c <= '9' ? c - '0' : c - 'A' + 10;
}

TEST(KtHostIdTest, TwoRunsGiveTwoIdsThatTheHostIdReaderTakes)
{
    LaidOutHome tHome(KT_SOURCE_DIR, KT_BUILD_DIR);
    ASSERT_TRUE(tHome.Ok()) << tHome.LayoutOutput();
    ToolRunS tFirst = RunTool(tHome.Path(), {kHostId});
    ToolRunS tSecond = RunTool(tHome.Path(), {kHostId});
    for (const ToolRunS *pRun : {&tFirst, &tSecond}) {
        EXPECT_EQ(pRun->iStatus, 0);
        EXPECT_TRUE(IsHostId(pRun->strOut)) << "'" << pRun->strOut << "'";
        EXPECT_EQ(pRun->strErr, "");
    }
    EXPECT_NE(tFirst.strOut, tSecond.strOut);

    /* Stored as the installation scripts store it, and read back as 16 bytes. */
    ToolRunS tSet = RunTool(tHome.Path(), {tHome / "bin/qbsetstanza", "config", "ketterow.cfg", "NDMP", "Host Id",
                                           "Value", tFirst.strOut, "FALSE"});
    ASSERT_EQ(tSet.iStatus, 0) << tSet.strErr;
    EXPECT_NE(ReadBytes(tHome.Config("ketterow.cfg")).find("[NDMP:Host Id]\nValue=" + tFirst.strOut + "\n"),
              std::string::npos);
    setenv("KTHOME", tHome.Path().c_str(), 1);
    ASSERT_TRUE(ContextInitialize());
    ByteT abId[KETTEROW_NVRAM_ID_SIZE];
    ASSERT_TRUE(KetterowGetNVRamID(abId));
    for (size_t i = 0; i < KETTEROW_NVRAM_ID_SIZE; ++i) {
        EXPECT_EQ(abId[i], HexValue(tFirst.strOut[2 * i]) * 16 + HexValue(tFirst.strOut[2 * i + 1])) << "byte " << i;
    }
}

TEST(KtHostIdTest, AFailedWriteIsReportedNotTakenForAnId)
{
    LaidOutHome tHome(KT_SOURCE_DIR, KT_BUILD_DIR);
    ASSERT_TRUE(tHome.Ok()) << tHome.LayoutOutput();
    ToolRunS tRun = RunTool(tHome.Path(), {"/bin/sh", "-c", "exec \"$0\" >/dev/full", kHostId});
    EXPECT_EQ(tRun.iStatus, 1);
    EXPECT_EQ(tRun.strErr, "Invalid Host ID\n");
}

} // namespace
