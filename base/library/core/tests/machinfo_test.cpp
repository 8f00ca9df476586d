/*
 * Checks the machine-information calls against settings files written into a test home directory.
 * The fixture sets the local machine name once for the suite. Before each test it rewrites
 * etc/machines.dat from one constant and deletes the two cfg files, so a test begins without local
 * settings and writes those it needs. Questions about localbox are answered from the cfg files,
 * and questions about other names from the stanzas of machines.dat. Results come back through
 * out-parameters, which the tests preset to telltale values, and some are confirmed by trace lines
 * kept in a shared list.
 */
#include <cstring>
#include <gtest/gtest.h>
#include <string>
#include <sys/stat.h>
#include <unistd.h>

#include "homefixture.h"
#include "machinfo.h"
#include "mem.h"
#include "sysbase.h"

namespace {

// Each stanza serves one case. hostb has a value for each key the tests query; HostC is in mixed
// case and has none of them; hostd has a type that is not recognised; hoste has values that do not
// parse; and hostf stands under a category, so it must not be found as a machine.
const char *kMachines = "[hostb]\n"
                        "QBVersion = 7001\n"
                        "QBBuildLevel = 12\n"
                        "Server = true\n"
                        "Type = WinNT\n"
                        "Description = Second box\n"
                        "Preferred Address = 10.1.1.2\n"
                        "Contact Address = hostb.example\n"
                        "[HostC]\n"
                        "Id = 4\n"
                        "[hostd]\n"
                        "Type = beos\n"
                        "[hoste]\n"
                        "QBVersion = seven\n"
                        "Server = maybe\n"
                        "[Group:hostf]\n"
                        "QBVersion = 9000\n";

class MachInfoTest : public ::testing::Test {
protected:
    static void SetUpTestSuite()
    {
        // The test home comes first because both directories, and later the settings files, are
        // created below it.
        StartWithTestHome();
        mkdir((TestHome() + "/etc").c_str(), 0755);
        mkdir((TestHome() + "/config").c_str(), 0755);
        ASSERT_TRUE(SysSetLocalMachineName("localbox"));
    }
    void SetUp() override
    {
        // The trace list outlives a test, so without this a Contains check could be met by a line
        // from an earlier one.
        TraceCapture::Lines().clear();
        ASSERT_TRUE(WriteWholeFile(TestHome() + "/etc/machines.dat", kMachines));
        // The results are ignored because the files are often absent. A file left by the previous
        // test would replace the defaults that the next one expects.
        unlink(Config("version.cfg").c_str());
        unlink(Config("configure.cfg").c_str());
    }
    static std::string Config(const char *pstrFile) { return TestHome() + "/config/" + pstrFile; }
};

std::string TakeString(char *pstr)
{
    return Take(pstr);
}

TEST_F(MachInfoTest, LocalMachineWithoutSettingsHasTheDefaults)
{
    // Preset to a value that is no version, so a call that succeeds without storing anything is
    // noticed.
    long l = -1;
    ASSERT_TRUE(MachInfoGetQBVersion(&l, "localbox"));
    // A version is major * 1000 + minor: 6003 splits into 6 and 3, and the text pads the minor
    // part to two digits, giving 6.03. With the build level it becomes 6003 * 1000 + 0 = 6003000.
    EXPECT_EQ(l, 6003);
    EXPECT_STREQ(MachInfoQBVersionString("localbox"), "6.03");
    EXPECT_EQ(MachInfoQBVersionMajor("localbox"), 6);
    EXPECT_EQ(MachInfoQBVersionMinor("localbox"), 3);
    ASSERT_TRUE(MachInfoGetQBVersionAndBuild(&l, "localbox"));
    EXPECT_EQ(l, 6003000);
    ASSERT_TRUE(MachInfoGetQBPatchLevel(&l, "localbox"));
    EXPECT_EQ(l, 0);
    BooleanT b = TRUE;
    ASSERT_TRUE(MachInfoIsQBServer(&b, "localbox"));
    EXPECT_FALSE(b);

    /* The description must be configured; the addresses fall back to the name but report the gap. */
    char *pstr = reinterpret_cast<char *>(0x1);
    // The pointer holds a non-null marker that is never dereferenced; finding it unchanged shows
    // that the failing call did not touch its out-parameter.
    EXPECT_FALSE(MachInfoGetDescription(&pstr, "localbox"));
    EXPECT_EQ(pstr, reinterpret_cast<char *>(0x1));
    EXPECT_TRUE(TraceCapture::Contains("Machine info for localbox has no description key"));
    pstr = nullptr;
    EXPECT_FALSE(MachInfoGetPreferredAddr(&pstr, "localbox"));
    EXPECT_EQ(TakeString(pstr), "localbox");
    pstr = nullptr;
    EXPECT_FALSE(MachInfoGetContactAddr(&pstr, "localbox"));
    EXPECT_EQ(TakeString(pstr), "localbox");

    /* This system runs on Unix hosts: the local type is always set. */
    l = 99;
    EXPECT_TRUE(MachInfoGetSystemType(&l, "localbox"));
    EXPECT_EQ(l, 0);
    EXPECT_TRUE(MachInfoFind("localbox"));
    EXPECT_TRUE(TraceCapture::Contains("Always have details for local machine"));
}

TEST_F(MachInfoTest, LocalMachineReadsItsSettingsIgnoringTheCaseOfItsName)
{
    // Both files carry a QBBuildLevel, 7 here and 3 in configure.cfg, so the results show which
    // file was read: 6012 * 1000 + 7 = 6012007 for version and build, but 3 for the patch level.
    ASSERT_TRUE(WriteWholeFile(Config("version.cfg"), "[Details]\nQBVersion = 6012\nQBBuildLevel = 7\n"));
    ASSERT_TRUE(WriteWholeFile(Config("configure.cfg"), "[Details]\nServer = true\nQBBuildLevel = 3\n"
                                                        "Description = Main box\nPreferred Address = 10.0.0.1\n"
                                                        "Contact Address = box.example\n"));
    // If the name were compared with regard to case, LocalBox would be looked up in machines.dat,
    // which has no such stanza, and the first call would fail.
    for (const char *pstrName : {"localbox", "LocalBox"}) {
        long l = 0;
        ASSERT_TRUE(MachInfoGetQBVersion(&l, pstrName));
        EXPECT_EQ(l, 6012);
        EXPECT_STREQ(MachInfoQBVersionString(pstrName), "6.12");
        ASSERT_TRUE(MachInfoGetQBVersionAndBuild(&l, pstrName));
        EXPECT_EQ(l, 6012007);
        /* The patch level is configure.cfg's, not version.cfg's build level. */
        ASSERT_TRUE(MachInfoGetQBPatchLevel(&l, pstrName));
        EXPECT_EQ(l, 3);
        BooleanT b = FALSE;
        ASSERT_TRUE(MachInfoIsQBServer(&b, pstrName));
        EXPECT_TRUE(b);
        char *pstr = nullptr;
        ASSERT_TRUE(MachInfoGetDescription(&pstr, pstrName));
        EXPECT_EQ(TakeString(pstr), "Main box");
        ASSERT_TRUE(MachInfoGetPreferredAddr(&pstr, pstrName));
        EXPECT_EQ(TakeString(pstr), "10.0.0.1");
        ASSERT_TRUE(MachInfoGetContactAddr(&pstr, pstrName));
        EXPECT_EQ(TakeString(pstr), "box.example");
        EXPECT_TRUE(MachInfoFind(pstrName));
    }
}

TEST_F(MachInfoTest, OtherMachinesComeFromTheirStanza)
{
    long l = 0;
    ASSERT_TRUE(MachInfoGetQBVersion(&l, "hostb"));
    EXPECT_EQ(l, 7001);
    EXPECT_STREQ(MachInfoQBVersionString("hostb"), "7.01");
    ASSERT_TRUE(MachInfoGetQBVersionAndBuild(&l, "hostb"));
    EXPECT_EQ(l, 7001L * 1000 + 12);
    // The stanza is [hostb], so this passes only if names match regardless of case. The hostc
    // calls below test the reverse, with the capitals in the file.
    ASSERT_TRUE(MachInfoGetQBPatchLevel(&l, "HOSTB"));
    EXPECT_EQ(l, 12);
    EXPECT_TRUE(TraceCapture::Contains("QBBuildlevel = '12'"));
    BooleanT b = FALSE;
    ASSERT_TRUE(MachInfoIsQBServer(&b, "hostb"));
    EXPECT_TRUE(b);
    ASSERT_TRUE(MachInfoGetSystemType(&l, "hostb"));
    EXPECT_EQ(l, 1);
    char *pstr = nullptr;
    ASSERT_TRUE(MachInfoGetDescription(&pstr, "hostb"));
    EXPECT_EQ(TakeString(pstr), "Second box");
    ASSERT_TRUE(MachInfoGetPreferredAddr(&pstr, "hostb"));
    EXPECT_EQ(TakeString(pstr), "10.1.1.2");
    ASSERT_TRUE(MachInfoGetContactAddr(&pstr, "hostb"));
    EXPECT_EQ(TakeString(pstr), "hostb.example");

    /* A stanza without the keys gives the defaults, and success. */
    ASSERT_TRUE(MachInfoGetQBVersion(&l, "hostc"));
    EXPECT_EQ(l, 6003);
    ASSERT_TRUE(MachInfoGetQBVersionAndBuild(&l, "hostc"));
    EXPECT_EQ(l, 6003000);
    b = TRUE;
    ASSERT_TRUE(MachInfoIsQBServer(&b, "hostc"));
    EXPECT_FALSE(b);
    l = 9;
    ASSERT_TRUE(MachInfoGetSystemType(&l, "hostc"));
    EXPECT_EQ(l, 0);
    // A missing description counts as success here, while the same call fails for the local
    // machine.
    ASSERT_TRUE(MachInfoGetDescription(&pstr, "hostc"));
    EXPECT_EQ(TakeString(pstr), "");
    ASSERT_TRUE(MachInfoGetPreferredAddr(&pstr, "hostc"));
    // The fallback is hostc as the caller spelled it, not HostC as the stanza does.
    EXPECT_EQ(TakeString(pstr), "hostc");
    ASSERT_TRUE(MachInfoGetContactAddr(&pstr, "hostc"));
    EXPECT_EQ(TakeString(pstr), "hostc");

    /* Values that do not parse give the defaults; an unknown type fails. */
    ASSERT_TRUE(MachInfoGetQBVersion(&l, "hoste"));
    EXPECT_EQ(l, 6003);
    b = TRUE;
    ASSERT_TRUE(MachInfoIsQBServer(&b, "hoste"));
    EXPECT_FALSE(b);
    l = 9;
    EXPECT_FALSE(MachInfoGetSystemType(&l, "hostd"));
    // An unrecognised type differs from a missing one: hostc gave type 0 and success, whereas
    // hostd fails and leaves the 9 in place.
    EXPECT_EQ(l, 9);
    EXPECT_TRUE(TraceCapture::Contains("Machine is of unknown type!"));
}

TEST_F(MachInfoTest, MachineWithoutStanzaFailsAndLeavesResultsAlone)
{
    /* A stanza with a category is not a machine's. */
    for (const char *pstrName : {"nohost", "hostf"}) {
        // nohost has no stanza at all. hostf appears only as Group:hostf, whose version 9000 would
        // replace the 77 below if the category were overlooked.
        TraceCapture::Lines().clear();
        long l = 77;
        EXPECT_FALSE(MachInfoGetQBVersion(&l, pstrName));
        EXPECT_FALSE(MachInfoGetQBVersionAndBuild(&l, pstrName));
        EXPECT_FALSE(MachInfoGetQBPatchLevel(&l, pstrName));
        EXPECT_FALSE(MachInfoGetSystemType(&l, pstrName));
        EXPECT_EQ(l, 77);
        // 5 is neither TRUE nor FALSE, so storing either of them would show.
        BooleanT b = 5;
        EXPECT_FALSE(MachInfoIsQBServer(&b, pstrName));
        EXPECT_EQ(b, 5);
        char *pstr = nullptr;
        EXPECT_FALSE(MachInfoGetDescription(&pstr, pstrName));
        EXPECT_FALSE(MachInfoGetPreferredAddr(&pstr, pstrName));
        EXPECT_FALSE(MachInfoGetContactAddr(&pstr, pstrName));
        EXPECT_EQ(pstr, nullptr);
        // These two return the number itself and have no way to report failure, so 0 also stands
        // for an unknown machine.
        EXPECT_EQ(MachInfoQBVersionMajor(pstrName), 0);
        EXPECT_EQ(MachInfoQBVersionMinor(pstrName), 0);
        EXPECT_TRUE(TraceCapture::Contains(std::string("Have no info for machine '") + pstrName + "'"));
    }
    long l = 1;
    EXPECT_FALSE(MachInfoGetQBVersion(&l, nullptr));
    EXPECT_FALSE(MachInfoFind(nullptr));
    /* No machines.dat at all. */
    unlink((TestHome() + "/etc/machines.dat").c_str());
    // The missing file is treated like a missing stanza, and l still has the 1 it was given before
    // the null-name call.
    EXPECT_FALSE(MachInfoGetQBVersion(&l, "hostb"));
    EXPECT_EQ(l, 1);
}

// Files are rewritten between calls with no reset in between, so a value remembered from an
// earlier read would fail the test.
TEST_F(MachInfoTest, NothingIsCached)
{
    long l = 0;
    ASSERT_TRUE(MachInfoGetQBVersion(&l, "hostb"));
    EXPECT_EQ(l, 7001);
    ASSERT_TRUE(WriteWholeFile(TestHome() + "/etc/machines.dat", "[hostb]\nQBVersion = 7105\n"));
    ASSERT_TRUE(MachInfoGetQBVersion(&l, "hostb"));
    EXPECT_EQ(l, 7105);
    ASSERT_TRUE(WriteWholeFile(Config("version.cfg"), "[Details]\nQBVersion = 6050\n"));
    ASSERT_TRUE(MachInfoGetQBVersion(&l, "localbox"));
    EXPECT_EQ(l, 6050);
}

TEST_F(MachInfoTest, VersionTexts)
{
    // The minor part is padded to at least two digits but never cut, which keeps 6010 (6.10) and
    // 6100 (6.100) apart.
    struct {
        long lVersion;
        const char *pstrText;
        long lMajor;
        long lMinor;
    } atCases[] = {{6003, "6.03", 6, 3}, {6012, "6.12", 6, 12}, {6100, "6.100", 6, 100}, {7000, "7.00", 7, 0},
                   {6009, "6.09", 6, 9},  {6010, "6.10", 6, 10}, {0, "0.00", 0, 0}};
    for (const auto &t : atCases) {
        EXPECT_STREQ(MachInfoQBVersionStringFromQBVersion(t.lVersion), t.pstrText);
        EXPECT_EQ(MachInfoQBVersionMajorFromQBVersion(t.lVersion), t.lMajor);
        EXPECT_EQ(MachInfoQBVersionMinorFromQBVersion(t.lVersion), t.lMinor);
    }
    /* One buffer: the next call overwrites the text. */
    const char *pstrFirst = MachInfoQBVersionStringFromQBVersion(6003);
    MachInfoQBVersionStringFromQBVersion(7001);
    EXPECT_STREQ(pstrFirst, "7.01");
    /* Numbers far out of range still fit the buffer. */
    EXPECT_LT(strlen(MachInfoQBVersionStringFromQBVersion(-9223372036854775807L)), 32u);
}

// hostb has a stanza, and the getters above answer for it, yet MachInfoFind also needs a reply
// from the network manager. Only the local machine is found without one.
TEST_F(MachInfoTest, AnotherMachineCannotBeFoundWithoutTheCommunicationsManager)
{
    EXPECT_FALSE(MachInfoFind("hostb"));
    EXPECT_TRUE(TraceCapture::Contains("Failed to send request to network manager"));
}

} // namespace
