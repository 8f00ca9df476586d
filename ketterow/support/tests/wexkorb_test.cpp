/*
 * Tests of the Korb support document: the storage count over a table of
 * mount points, the type look-up in mount-table text, the document's
 * lines against a hand-written copy, escaping (xmllint must accept any
 * path), and the file itself: 0600, none without the release file, none
 * left behind when a write fails.
 */
#include <gtest/gtest.h>

#include <fstream>
#include <map>
#include <signal.h>
#include <sstream>
#include <string>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include "homefixture.h"
#include "path.h"
#include "supportfixture.h"
#include "wexkorb.h"

namespace {

// Checks the support document at two levels. The storage sum, mount look-up and escaping are
// called directly with tables of cases, while the printer and the file writer are judged by the
// text and the file they leave. Storage cases run on fake probes that read two global maps, so a
// test fills the maps before it calls the sum. The release file exists only after a test calls
// Release(), and TearDown removes it, so each test starts from a home without one.
class WexKorbTest : public ::testing::Test {
protected:
    void SetUp() override { StartWithTestHome(); }
    void TearDown() override { unlink((TestHome() + "/RELEASEDEF").c_str()); }
    // The second line is there to show that only the first one ends up in the document's version.
    // A failed assertion here returns from this helper alone, not from the calling test.
    static void Release() { ASSERT_TRUE(Shell("printf 'Ketterow 4.2 build 7\\nsecond\\n' >'" + TestHome() + "/RELEASEDEF'")); }
};

/* Fake probes: devices and capacities by mount path; a path missing from a map fails that call. */
std::map<std::string, long> gmDevice;
std::map<std::string, uint64_t> gmCapacity;
BooleanT FakeDevice(const char *p, long *pl)
{
    auto it = gmDevice.find(p);
    // The output is written only on a hit; a miss returns FALSE and leaves the caller's variable
    // as it was.
    return it != gmDevice.end() ? (*pl = it->second, TRUE) : FALSE;
}
BooleanT FakeCapacity(const char *p, uint64_t *pull)
{
    auto it = gmCapacity.find(p);
    return it != gmCapacity.end() ? (*pull = it->second, TRUE) : FALSE;
}

TEST_F(WexKorbTest, StorageCountsEachLocalDeviceOnce)
{
    // Both maps are replaced as a whole. "/nostat" has a device but no capacity, and "/missing" is
    // in neither map, so the two probes can fail separately.
    gmDevice = {{"/", 2049}, {"/bind", 2049}, {"/home", 2050}, {"/tmp", 40}, {"/net", 41},
                {"/zero", 0}, {"/zero2", 0}, {"/nostat", 99}, {"/again", 99}};
    gmCapacity = {{"/", 1000}, {"/bind", 1000}, {"/home", 20}, {"/tmp", 7777}, {"/net", 8888},
                  {"/zero", 3}, {"/zero2", 3}, {"/again", 5}};
    const struct {
        std::vector<WexKorbMountT> vMounts;
        uint64_t ullTotal;
        const char *pstrWhy;
    } atCases[] = {
        {{{"/", PATH_MOUNT_SUPPORTED}, {"/bind", PATH_MOUNT_SUPPORTED}, {"/home", PATH_MOUNT_SUPPORTED}}, 1020,
         "a loopback mount of a counted device adds nothing"},
        {{{"/tmp", PATH_MOUNT_SPECIAL}, {"/net", PATH_MOUNT_NFS}, {"/", PATH_MOUNT_SUPPORTED}}, 1000,
         "tmpfs and NFS add nothing"},
        {{{"/zero", PATH_MOUNT_SUPPORTED}, {"/zero2", PATH_MOUNT_SUPPORTED}}, 6,
         "device number 0 never matches, so it is counted again"},
        {{{"/nostat", PATH_MOUNT_SUPPORTED}, {"/again", PATH_MOUNT_SUPPORTED}}, 5,
         "a failed capacity leaves its device unrecorded"},
        {{{"/missing", PATH_MOUNT_SUPPORTED}, {"/home", PATH_MOUNT_UNDER_UNSUPPORTED}}, 0,
         "no status, or not a supported type"},
    };
    for (const auto &t : atCases) {
        // In the first case "/" gives 1000, "/bind" repeats device 2049 and gives nothing, and
        // "/home" gives 20, hence 1020. In the fourth, "/nostat" fails before device 99 is
        // recorded, so "/again" still adds its 5.
        EXPECT_EQ(WexKorbSumStorage(t.vMounts, {FakeDevice, FakeCapacity}), t.ullTotal) << t.pstrWhy;
    }
}

TEST_F(WexKorbTest, MountTypeOfThePathsMount)
{
    // The rows carry one, none and two optional fields before the lone hyphen, so the type can't
    // be read from a fixed column. \040 is the table's octal form of a space, and the row without
    // a separator must not disturb the others.
    const std::string strTable = "22 1 8:1 / / rw,relatime shared:1 - ext4 /dev/sda1 rw\n"
                                 "30 22 8:2 / /srv rw,relatime - xfs /dev/sdb rw\n"
                                 "31 30 8:2 /a /srv/my\\040data rw master:3 shared:4 - btrfs /dev/sdb rw\n"
                                 "32 22 0:40 / /tmp rw - tmpfs tmpfs rw\n"
                                 "33 22 8:1 garbage line without separator\n"
                                 "34 22 0:41 / /net rw - nfs4 srv:/x rw\n";
    // Device and path must both fit. "/srv/my datax" gives xfs because a mount point matches only
    // up to a path separator, and "/srv/x" on 8:1 gives ext4 because the "/srv" row belongs to
    // 8:2.
    const struct {
        unsigned uMajor, uMinor;
        const char *pstrPath;
        const char *pstrType; /* nullptr: none */
    } atCases[] = {
        {8, 1, "/etc/passwd", "ext4"},   {8, 2, "/srv/x", "xfs"},       {8, 2, "/srv/my data/f", "btrfs"},
        {8, 2, "/srv/my datax", "xfs"},  {0, 40, "/tmp/a", "tmpfs"},    {0, 41, "/net", "nfs4"},
        {9, 9, "/srv/x", nullptr},       {8, 1, "/srv/x", "ext4"},
    };
    for (const auto &t : atCases) {
        // A fresh string for each case keeps an earlier answer from passing as this one.
        std::string strType;
        BooleanT b = WexKorbMountType(strTable.data(), strTable.size(), t.uMajor, t.uMinor, t.pstrPath, &strType);
        if (t.pstrType == nullptr) {
            EXPECT_FALSE(b) << t.pstrPath;
        } else {
            EXPECT_TRUE(b) << t.pstrPath;
            EXPECT_EQ(strType, t.pstrType) << t.pstrPath;
        }
    }
}

TEST_F(WexKorbTest, EscapesWhatWouldBreakTheDocument)
{
    // Markup characters become entities; control bytes and 0x7F become a visible \x with two
    // upper-case hex digits, as XML 1.0 bars most control characters even as references. Valid
    // UTF-8 passes unchanged. Invalid bytes are escaped singly: 0xC3 lacks its continuation byte,
    // so it is escaped and the "(" after it stays, and ED A0 80 would encode a surrogate.
    const struct {
        const char *pstrIn;
        const char *pstrOut;
    } atCases[] = {
        {"/vol/plain_path-1", "/vol/plain_path-1"},
        {"/vol/a<b>&c", "/vol/a&lt;b&gt;&amp;c"},
        {"q\"'", "q&quot;&apos;"},
        {"tab\tnl\n\x01\x7f", "tab\\x09nl\\x0A\\x01\\x7F"},
        {"caf\xC3\xA9 \xE2\x82\xAC", "caf\xC3\xA9 \xE2\x82\xAC"},
        {"bad\xC3(\xFF\xED\xA0\x80", "bad\\xC3(\\xFF\\xED\\xA0\\x80"},
    };
    for (const auto &t : atCases) {
        EXPECT_EQ(WexKorbEscape(t.pstrIn), t.pstrOut) << t.pstrIn;
    }
}

std::string Printed(GRAK_KORB_INFO *pt)
{
    char *p = nullptr;
    size_t n = 0;
    FILE *pFile = open_memstream(&p, &n);
    // EXPECT rather than ASSERT, because a fatal assertion can't be used in a function that
    // returns a value.
    EXPECT_TRUE(PrintKORBData(pt, pFile));
    // The stream sets the pointer and size reliably only on a flush or close, so it is closed
    // before they are read. The buffer then belongs to the caller, who frees it.
    fclose(pFile);
    std::string str(p, n);
    free(p);
    return str;
}

TEST_F(WexKorbTest, DocumentLinesAndStorageInWholeGibibytes)
{
    char acHost[] = "host1", acType[] = "Linux", acRelease[] = "6.1.0", acVersion[] = "Ketterow 4.2";
    char acPath[] = "/vol/v1/q<&", acFs[] = "Filesystem", acName[] = "ext4", acUnknown[] = "unknown";
    // Sizes are rounded down: one byte under 2^30 prints 0, and 5 x 2^30 + 12345 prints 5.
    const struct {
        uint64_t ullStorage;
        const char *pstrGb;
    } atCases[] = {{(1ULL << 30) - 1, "0"}, {1ULL << 30, "1"}, {(5ULL << 30) + 12345, "5"}};
    for (const auto &t : atCases) {
        GRAK_KORB_INFO tInfo{};
        tInfo.sCLIENTInfo = {acHost, {acType, acRelease}, {acVersion}, t.ullStorage};
        tInfo.sBACKUPInfo = {acPath, acFs, acName, acUnknown};
        std::string strApp;
        for (const char *pstr : {"MSSQL\tinstance", "MSEXCHANGE\tstoragegroup", "MSSHAREPOINT\tstoragegroup",
                                 "ORACLE\tinstance", "HYPERV\tvm", "VMWARE\tvm"}) {
            // Each literal holds the tag and its counter name, split at the tab; the tab itself
            // goes into neither.
            std::string strTag(pstr, strchr(pstr, '\t')), strCounter(strchr(pstr, '\t') + 1);
            strApp += "\t\t<" + strTag + ">\n\t\t\t<storage>0 GB</storage>\n\t\t\t<" + strCounter + ">0</" +
                      strCounter + ">\n";
            // The two virtual machine sections count only machines and have no database line.
            if (strCounter != "vm") {
                strApp += "\t\t\t<db>0</db>\n";
            }
            strApp += "\t\t</" + strTag + ">\n";
        }
        std::string strExpected = std::string("<LR>\n\t<client>\n\t\t<hostname>host1</hostname>\n\t\t<os>\n") +
                                  "\t\t\t<type>Linux</type>\n\t\t\t<version>6.1.0</version>\n\t\t</os>\n" +
                                  "\t\t<grak>\n\t\t\t<version>Ketterow 4.2</version>\n\t\t</grak>\n" +
                                  "\t\t<storage>" + t.pstrGb + " GB</storage>\n\t</client>\n\t<backup>\n" +
                                  "\t\t<Secondary_path>/vol/v1/q&lt;&amp;</Secondary_path>\n" +
                                  "\t\t<type>Filesystem</type>\n\t\t<name>ext4</name>\n" +
                                  "\t\t<version>unknown</version>\n\t</backup>\n\t<app>\n" + strApp + "\t</app>\n</LR>\n";
        EXPECT_EQ(Printed(&tInfo), strExpected) << t.ullStorage;
    }
    // With every pointer null the printer must still succeed and show "(null)" in place of the
    // text.
    GRAK_KORB_INFO tEmpty{};
    EXPECT_NE(Printed(&tEmpty).find("<hostname>(null)</hostname>"), std::string::npos);
}

TEST_F(WexKorbTest, FileIsPrivateWellFormedAndNamesTheFileSystemType)
{
    Release();
    ScratchDir tDir;
    std::string strFile = tDir / "korb";
    std::string strSecondary = std::string("/vol/v<1>/a&b \"q\" \x01\x1f end");
    // The file exists beforehand because a mode given to open() counts only on creation; the
    // writer must reach 0600 and drop the old content here too.
    ASSERT_TRUE(Shell("echo stale-and-longer-than-nothing >'" + strFile + "'"));
    ASSERT_TRUE(PopulateFileWithKORBData(strFile.c_str(), tDir.Path().c_str(), strSecondary.c_str()));
    struct stat t {};
    ASSERT_EQ(stat(strFile.c_str(), &t), 0);
    // The mask includes the set-id and sticky bits, so the mode must be exactly 0600.
    EXPECT_EQ(t.st_mode & 07777, 0600u);
    EXPECT_TRUE(Shell("xmllint --noout '" + strFile + "'"));
    std::ifstream tIn(strFile);
    std::stringstream ss;
    ss << tIn.rdbuf();
    std::string strDoc = ss.str();
    EXPECT_EQ(strDoc.rfind("<LR>\n", 0), 0u);
    EXPECT_EQ(strDoc.find("stale"), std::string::npos);
    // findmnt gives an independent answer for the same directory; its trailing newline and padding
    // are trimmed to compare the whole element.
    std::string strType = CommandOutput("findmnt -n -o FSTYPE -T '" + tDir.Path() + "'");
    while (!strType.empty() && (strType.back() == '\n' || strType.back() == ' ')) {
        strType.pop_back();
    }
    EXPECT_NE(strDoc.find("\t\t<name>" + strType + "</name>\n"), std::string::npos) << strDoc;
    EXPECT_NE(strDoc.find("<version>Ketterow 4.2 build 7</version>"), std::string::npos);
    EXPECT_NE(strDoc.find("<Secondary_path>/vol/v&lt;1&gt;/a&amp;b &quot;q&quot; \\x01\\x1F end</Secondary_path>"),
              std::string::npos);
    EXPECT_NE(strDoc.find("\t\t\t<db>0</db>\n"), std::string::npos);
}

TEST_F(WexKorbTest, NoDocumentWithoutReleaseFileOrWhenAWriteFails)
{
    ScratchDir tDir;
    std::string strFile = tDir / "korb";
    /* No release file: the output is not even opened, so a file that is there stays as it is. */
    ASSERT_TRUE(Shell("echo old >'" + strFile + "'"));
    EXPECT_FALSE(PopulateFileWithKORBData(strFile.c_str(), tDir.Path().c_str(), "/vol/x"));
    EXPECT_EQ(CommandOutput("cat '" + strFile + "'"), "old\n");
    EXPECT_TRUE(TraceCapture::Contains("Failed to get GRAK Version"));
    EXPECT_FALSE(PopulateFileWithKORBData(strFile.c_str(), (tDir / "missing").c_str(), "/vol/x"));

    // From here the release file exists, so the refusals below have to come from the link and the
    // failed write.
    Release();
    /* A link is never followed. */
    std::string strLink = tDir / "link";
    ASSERT_EQ(symlink(strFile.c_str(), strLink.c_str()), 0);
    EXPECT_FALSE(PopulateFileWithKORBData(strLink.c_str(), tDir.Path().c_str(), "/vol/x"));
    EXPECT_EQ(CommandOutput("cat '" + strFile + "'"), "old\n");

    /* A write that fails (the file-size limit) leaves no file. */
    unlink(strFile.c_str());
    // The size limit is set in a child so that it can't affect the test process. The old file is
    // already gone, so one found at the end would be the child's.
    pid_t tChild = fork();
    ASSERT_GE(tChild, 0);
    if (tChild == 0) {
        // By default SIGXFSZ ends the process; ignored, it lets the write fail with an error the
        // writer can handle.
        signal(SIGXFSZ, SIG_IGN);
        // 64 bytes is less than the document's fixed text alone, so the write can't succeed.
        struct rlimit tLimit {64, 64};
        setrlimit(RLIMIT_FSIZE, &tLimit);
        // Status 0 means the writer refused, as it should. _exit skips the exit handlers and stdio
        // buffers inherited from the parent.
        _exit(PopulateFileWithKORBData(strFile.c_str(), tDir.Path().c_str(), "/vol/x") ? 1 : 0);
    }
    int iStatus = 0;
    ASSERT_EQ(waitpid(tChild, &iStatus, 0), tChild);
    // A child killed by a signal fails here too, so a crash doesn't count as a refusal.
    EXPECT_TRUE(WIFEXITED(iStatus) && WEXITSTATUS(iStatus) == 0);
    EXPECT_NE(access(strFile.c_str(), F_OK), 0);
}

} // namespace
