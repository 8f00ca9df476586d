/*
 * cfgpage_test.cpp - configuration pages from fixture configuration files
 * in a private home (known names only, pages shared by several files,
 * names compared exactly, the page remote configurators are not shown),
 * the release name from RELEASEDEF, the machine name, the host's details
 * and the operating system's identity with its catalog texts.
 */
#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <string>
#include <sys/stat.h>
#include <sys/utsname.h>
#include <vector>

#include "cfgpage.h"
#include "homefixture.h"
#include "ktlocale.h"
#include "list.h"
#include "mem.h"
#include "objwrap.h"
#include "sysbase.h"

namespace {

// Gives each test a config directory inside the private home and fails the test if the object
// count has changed by its end, so whatever a test receives from the library must be released in
// its body.
class CfgPageTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        StartWithTestHome();
        strConfig = TestHome() + "/config";
        mkdir(strConfig.c_str(), 0755);
        // Counted last, so that objects the home setup leaves alive are not charged to the test.
        lObjects = ObjCount();
    }
    void TearDown() override
    {
        EXPECT_EQ(ObjCount(), lObjects) << "objects left behind";
        TraceSetCallback(nullptr);
    }
    // ASSERT_TRUE leaves just this helper: after a failed write the path is not recorded, but the
    // calling test runs on. Writing a name twice replaces the file and records its path twice.
    void WriteConfig(const std::string &strName, const std::string &strText)
    {
        ASSERT_TRUE(WriteWholeFile(strConfig + "/" + strName, strText));
        vWritten.push_back(strConfig + "/" + strName);
    }
    void RemoveWritten()
    {
        // The second unlink of a path recorded twice fails, and the result is ignored.
        for (const std::string &strPath : vWritten) {
            unlink(strPath.c_str());
        }
    }
    std::string strConfig;
    std::vector<std::string> vWritten;
    long lObjects = 0;
};

// A copy of one page that holds no library objects, so the list can be released before the pages
// are compared.
struct PageS {
    std::string strName;
    long lId;
    bool bScrollbars;
    std::vector<std::string> vFiles;
    // The vectors are compared element by element, so the order of the files counts.
    bool operator==(const PageS &o) const
    {
        return strName == o.strName && lId == o.lId && bScrollbars == o.bScrollbars && vFiles == o.vFiles;
    }
};

// Lets gtest print a page when a comparison fails, for example
// General/12/1/configure.cfg,procmgr.cfg,
std::ostream &operator<<(std::ostream &os, const PageS &p)
{
    os << p.strName << "/" << p.lId << "/" << p.bScrollbars << "/";
    for (auto &f : p.vFiles) {
        os << f << ",";
    }
    return os;
}

/* The pages of a list (which is released). */
std::vector<PageS> Pages(ListO oPages)
{
    std::vector<PageS> vPages;
    for (ListNodeO oNode = oPages->oFirst; oNode != nullptr; oNode = oNode->oNext) {
        // A list node carries untyped data, so the magic is checked before the cast.
        EXPECT_TRUE(ObjCheckType(oNode->oData, CFG_PAGE_MAGIC));
        auto oPage = static_cast<CfgPageO>(oNode->oData);
        PageS tPage{oPage->pstrPageName, oPage->lPageNameId, oPage->bScrollbars != FALSE, {}};
        for (ListNodeO oFile = oPage->oFileNames->oFirst; oFile != nullptr; oFile = oFile->oNext) {
            // The text is copied into a std::string and so outlives the list released below.
            tPage.vFiles.push_back(ObjGetString(oFile->oData));
        }
        vPages.push_back(tPage);
    }
    // Uses up the caller's reference. The tests may use their oPages again only as the target of
    // another call.
    ObjRelease(oPages);
    return vPages;
}

TEST_F(CfgPageTest, PagesOfTheKnownFiles)
{
    // Shares the page General with procmgr.cfg. The expected page has id 12 and scrollbars from
    // here, not 99 and false from there: a later file adds its name to the page and changes
    // nothing else.
    WriteConfig("configure.cfg", "[Machine]\nName = m\n[Configurator]\nPage Name = General\nPage Name Id = 12\n"
                                 "Add Scrollbars = true\n");
    WriteConfig("procmgr.cfg", "[Configurator]\nPage Name = General\nPage Name Id = 99\nAdd Scrollbars = false\n");
    // Differs from General in one letter's case, so it forms its own page, with id 0 and no
    // scrollbars because neither is given.
    WriteConfig("estimator.cfg", "[Configurator]\nPage Name = general\n");
    WriteConfig("timeserver.cfg", "[Configurator]\nPage Name = Encryption\nPage Name Id = 7\n");
    // An id without a Page Name makes no page.
    WriteConfig("version.cfg", "[Configurator]\nPage Name Id = 3\n");
    // A Configurator stanza with a category in front is not taken for the plain one.
    WriteConfig("programs.cfg", "[Other:Configurator]\nPage Name = Category only\n");
    // This file and the next two have names that are not known: wrong case, an unknown name, and a
    // known-looking name with a suffix.
    WriteConfig("Ketterow.cfg", "[Configurator]\nPage Name = Wrong case file\n");
    WriteConfig("other.cfg", "[Configurator]\nPage Name = Unknown file\n");
    WriteConfig("ketterow.cfg.bak", "[Configurator]\nPage Name = Backup file\n");

    const std::vector<PageS> vAll = {
        {"General", 12, true, {"configure.cfg", "procmgr.cfg"}},
        {"general", 0, false, {"estimator.cfg"}},
        {"Encryption", 7, false, {"timeserver.cfg"}},
    };
    ListO oPages = nullptr;
    ASSERT_TRUE(CfgGetPages(&oPages));
    EXPECT_EQ(Pages(oPages), vAll);
    EXPECT_TRUE(TraceCapture::Contains("Adding 'procmgr.cfg' as config file"));
    EXPECT_TRUE(TraceCapture::Contains("Adding to existing page: 'General'"));
    EXPECT_FALSE(TraceCapture::Contains("Adding 'Ketterow.cfg' as config file"));

    // The remote list is the full one without its last entry, Encryption.
    ASSERT_TRUE(CfgGetSafeRemotePages(&oPages));
    EXPECT_EQ(Pages(oPages), std::vector<PageS>(vAll.begin(), vAll.begin() + 2));
    // Here case does not matter, unlike in the merging of pages: ENCRYPTION is withheld too,
    // leaving two pages. An exact comparison would let it through and give three.
    WriteConfig("timeserver.cfg", "[Configurator]\nPage Name = ENCRYPTION\n");
    ASSERT_TRUE(CfgGetSafeRemotePages(&oPages));
    EXPECT_EQ(Pages(oPages).size(), 2u);
    RemoveWritten();
}

TEST_F(CfgPageTest, NoConfigurationDirectory)
{
    std::filesystem::remove_all(strConfig);
    ListO oPages = nullptr;
    EXPECT_FALSE(CfgGetPages(&oPages));
    EXPECT_FALSE(CfgGetSafeRemotePages(&oPages));
    // A failed call leaves the caller's list pointer as it was.
    EXPECT_EQ(oPages, nullptr);
    mkdir(strConfig.c_str(), 0755);
    // An existing but empty directory is a success with an empty list, not a null one, which Pages
    // could not walk.
    ASSERT_TRUE(CfgGetPages(&oPages));
    EXPECT_TRUE(Pages(oPages).empty());
}

TEST_F(CfgPageTest, ReleaseNameIsTheFirstLine)
{
    const std::string strFile = TestHome() + "/RELEASEDEF";
    // The name ends at the first newline or at the end of the file. An empty first line is a valid
    // empty name, an empty file is a failure, and a line of 2000 characters is cut to 1023.
    struct CaseS {
        std::string strText;
        bool bResult;
        std::string strName;
    } atCases[] = {
        {"Ketterow 5.2\nbuilt yesterday\n", true, "Ketterow 5.2"},
        {"Ketterow 5.2", true, "Ketterow 5.2"},
        {"\nsecond\n", true, ""},
        {std::string(2000, 'r') + "\n", true, std::string(1023, 'r')},
        {"", false, ""},
    };
    for (const CaseS &tCase : atCases) {
        ASSERT_TRUE(WriteWholeFile(strFile, tCase.strText));
        char *pstrName = nullptr;
        EXPECT_EQ(CfgGetQuillboxVersion(&pstrName) != FALSE, tCase.bResult) << tCase.strText;
        if (tCase.bResult) {
            // The name is taken only where success is expected; the empty file yields none.
            EXPECT_EQ(Take(pstrName), tCase.strName);
        }
    }
    unlink(strFile.c_str());
    char *pstrName = nullptr;
    EXPECT_FALSE(CfgGetQuillboxVersion(&pstrName));
    EXPECT_FALSE(CfgGetQuillboxVersion(nullptr));
}

TEST_F(CfgPageTest, MachineHostAndSystem)
{
    const char *pstrName = nullptr;
    ASSERT_TRUE(CfgGetQuillboxName(&pstrName));
    // EXPECT_EQ on C strings compares addresses, so the call must hand out the very pointer of
    // SysLocalMachineName. It is no copy, and the test does not free it.
    EXPECT_EQ(pstrName, SysLocalMachineName());

    struct utsname tName;
    ASSERT_EQ(uname(&tName), 0);
    char *pstrSystem = nullptr;
    char *pstrRelease = nullptr;
    char *pstrHardware = nullptr;
    ASSERT_TRUE(CfgGetSystemVersionInfo(&pstrSystem, &pstrRelease, &pstrHardware));
    EXPECT_EQ(Take(pstrSystem), tName.sysname);
    EXPECT_EQ(Take(pstrRelease), tName.release);
    EXPECT_EQ(Take(pstrHardware), tName.machine);
    // Either of the other results may be left out by passing null.
    EXPECT_TRUE(CfgGetSystemVersionInfo(nullptr, &pstrRelease, nullptr));
    EXPECT_EQ(Take(pstrRelease), tName.release);

    // Without a catalog the words are built in, giving a text such as "Linux Release 5.10 Version
    // #1 on a x86_64".
    const std::string strBuiltIn = std::string(tName.sysname) + " Release " + tName.release + " Version " +
                                   tName.version + " on a " + tName.machine;
    ASSERT_TRUE(CfgGetSystemVersion(&pstrSystem));
    EXPECT_EQ(Take(pstrSystem), strBuiltIn);
    /* The three words come from the catalog. */
    mkdir((TestHome() + "/locale").c_str(), 0755);
    mkdir((TestHome() + "/locale/Deutsch").c_str(), 0755);
    // Text 443 takes the place of "Release", 444 of "Version" and 445 of "on a"; the values from
    // uname stay as they are.
    ASSERT_TRUE(WriteWholeFile(TestHome() + "/locale/Deutsch/locale.ctl",
                               "443 \"Ausgabe\"\n444 \"Fassung\"\n445 \"auf einem\"\n"));
    ASSERT_TRUE(LocaleSetLocale("Deutsch"));
    ASSERT_TRUE(CfgGetSystemVersion(&pstrSystem));
    EXPECT_EQ(Take(pstrSystem), std::string(tName.sysname) + " Ausgabe " + tName.release + " Fassung " +
                                    tName.version + " auf einem " + tName.machine);
    // Ends the use of the Deutsch catalog, so that later calls do not get its words.
    LocaleSetLocale(nullptr);

    HostDetailsO oDetails = nullptr;
    ASSERT_TRUE(CfgGetHostDetails(&oDetails));
    EXPECT_TRUE(ObjCheckType(oDetails, HOST_DETAILS_MAGIC));
    long lNames = 0;
    long lAddresses = 0;
    EXPECT_TRUE(ListGetItemCount(oDetails->oHostNames, &lNames));
    EXPECT_TRUE(ListGetItemCount(oDetails->oIpAddrs, &lAddresses));
    // Names and addresses depend on the machine running the test, so just a lower bound can be
    // checked.
    EXPECT_GE(lNames, 1);
    EXPECT_GE(lAddresses, 1);
    // The two lists go with the details object; the count in TearDown would show them if they
    // stayed behind.
    ObjRelease(oDetails);
    EXPECT_FALSE(CfgGetHostDetails(nullptr));
}

} // namespace
