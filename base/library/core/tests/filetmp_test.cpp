/*
 * Exercises temporary files kept in one directory, the home's "tmp" unless a configuration reader
 * names another. Outputs are opened by name, written and closed, then read back; the descriptor
 * reports the name really used, since a taken one is replaced by another. Further cases cover
 * generated unique names and the deletion of files that bear them. The directory, the reader and
 * the context's tId outlive a single test, so they have to be put back.
 */
#include <algorithm>
#include <cstring>
#include <dirent.h>
#include <gtest/gtest.h>
#include <string>
#include <sys/stat.h>
#include <vector>

#include "filetmp.h"
#include "homefixture.h"

namespace {

class FileTmpTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        StartWithTestHome();
        // Clears a reader left by a test that stopped early at a failed assertion.
        FileTmpSetConfigStringReader(nullptr);
        m_strTmp = TestHome() + "/tmp";
        EmptyTmp();
    }
    void TearDown() override
    {
        EmptyTmp();
        TraceSetCallback(nullptr);
    }
    // The asterisks stand outside the quotes so that the shell expands them. The first pattern
    // passes over names with a leading dot; the second takes those whose next character is not a
    // dot, which spares "." and "..". The "!" is there because GCC warns about an unused result
    // even under a void cast.
    void EmptyTmp() { (void)!system(("rm -rf '" + m_strTmp + "'/* '" + m_strTmp + "'/.[!.]*").c_str()); }
    // A directory that cannot be opened gives an empty list. The names are sorted because readdir
    // promises no order.
    std::vector<std::string> TmpNames() const
    {
        std::vector<std::string> v;
        DIR *pDir = opendir(m_strTmp.c_str());
        while (struct dirent *e = pDir != nullptr ? readdir(pDir) : nullptr) {
            if (strcmp(e->d_name, ".") != 0 && strcmp(e->d_name, "..") != 0) {
                v.emplace_back(e->d_name);
            }
        }
        if (pDir != nullptr) {
            closedir(pDir);
        }
        std::sort(v.begin(), v.end());
        return v;
    }
    std::string m_strTmp;
};

TEST_F(FileTmpTest, DirectoryComesFromTheHomeOrTheConfiguration)
{
    EXPECT_EQ(Take(FileGetTmpDir()), m_strTmp);
    // Static because the lambda below has no captures: it can name a static variable but not an
    // ordinary local one.
    static std::string strOther;
    strOther = TestHome() + "/elsewhere";
    FileTmpSetConfigStringReader([](char **pp, const char *pstrFile, const char *pstrTitle, const char *pstrKeyword,
                                    const char *) -> BooleanT {
        if (strcmp(pstrFile, "configure.cfg") != 0 || strcmp(pstrTitle, "directories") != 0 ||
            strcmp(pstrKeyword, "tmp") != 0) {
            return FALSE;
        }
        *pp = static_cast<char *>(MemAllocateFromPool(static_cast<long>(strOther.size()) + 1, MemGetDefaultPoolId()));
        strcpy(*pp, strOther.c_str());
        return TRUE;
    });
    EXPECT_EQ(Take(FileGetTmpDir()), strOther);
    char *pstrPath = nullptr;
    ASSERT_TRUE(FileTmpCreateUniquePath(&pstrPath, 3));
    // rfind at position 0 tests for a prefix: the name lies in the configured directory and begins
    // with owner 3 written as five digits.
    EXPECT_EQ(Take(pstrPath).rfind(strOther + "/00003", 0), 0u);
    FileTmpSetConfigStringReader(nullptr);
    EXPECT_EQ(Take(FileGetTmpDir()), m_strTmp);
}

TEST_F(FileTmpTest, WriteThenReadBack)
{
    FileTmpDescriptorT hOut = nullptr;
    ASSERT_TRUE(FileTmpOpenOutput(&hOut, "data.1"));
    EXPECT_STREQ(hOut->pstrFileName, "data.1");
    EXPECT_TRUE(FileTmpWriteString(hOut, "line one\n"));
    EXPECT_TRUE(FileTmpWriteString(hOut, "line two\n"));
    EXPECT_FALSE(FileTmpWriteString(hOut, nullptr));
    ASSERT_TRUE(FileTmpClose(&hOut));
    EXPECT_EQ(hOut, nullptr);
    struct stat tInfo;
    ASSERT_EQ(lstat((m_strTmp + "/data.1").c_str(), &tInfo), 0);
    EXPECT_EQ(tInfo.st_mode & 0777, 0600u);

    FileTmpDescriptorT hIn = nullptr;
    ASSERT_TRUE(FileTmpOpenInput(&hIn, "data.1"));
    char acBuffer[32];
    // The size counts the terminator both going in and coming out: 6 lets through the five
    // characters "line " and the NUL.
    long lSize = 6;
    ASSERT_TRUE(FileTmpReadString(hIn, acBuffer, &lSize));
    EXPECT_STREQ(acBuffer, "line ");
    EXPECT_EQ(lSize, 6);
    // The read goes on where the last one stopped and does not end at a newline: 13 characters are
    // left, 14 with the terminator.
    lSize = sizeof acBuffer;
    ASSERT_TRUE(FileTmpReadString(hIn, acBuffer, &lSize));
    EXPECT_STREQ(acBuffer, "one\nline two\n");
    EXPECT_EQ(lSize, 14);
    lSize = 0;
    EXPECT_FALSE(FileTmpReadString(hIn, acBuffer, &lSize));
    ASSERT_TRUE(FileTmpClose(&hIn));
    EXPECT_FALSE(FileTmpClose(&hIn));

    EXPECT_TRUE(FileTmpDelete("data.1"));
    EXPECT_FALSE(FileTmpOpenInput(&hIn, "data.1"));
    EXPECT_FALSE(FileTmpOpenUnique(&hIn));
}

/* Only leaf names of letters, digits and '.' reach the directory. */
TEST_F(FileTmpTest, NamesOutsideTheDirectoryAreRefused)
{
    ASSERT_TRUE(WriteWholeFile(TestHome() + "/victim", "precious"));
    // The cast gives the null entry the type of the other entries; with a bare nullptr the element
    // type of the list could not be deduced.
    for (const char *pstrName : {"../victim", "a/b", "", ".", "..", "a b", "x\n", "-x", static_cast<const char *>(nullptr)}) {
        SCOPED_TRACE(pstrName != nullptr ? pstrName : "(null)");
        FileTmpDescriptorT h = nullptr;
        EXPECT_FALSE(FileTmpOpenOutput(&h, pstrName));
        EXPECT_FALSE(FileTmpOpenInput(&h, pstrName));
        EXPECT_FALSE(FileTmpDelete(pstrName));
        EXPECT_EQ(h, nullptr);
    }
    EXPECT_EQ(ReadWholeFile(TestHome() + "/victim"), "precious");
    EXPECT_TRUE(TraceCapture::Contains("Refused temporary file name '../victim'"));
}

/* A name that is taken (a planted link, a file of someone else) is left alone: the output gets a new name. */
TEST_F(FileTmpTest, OutputNeverFollowsAPlantedLinkNorReplacesAFile)
{
    std::string strVictim = TestHome() + "/victim";
    ASSERT_TRUE(WriteWholeFile(strVictim, "precious"));
    ASSERT_TRUE(MakeSymlink(strVictim, m_strTmp + "/planted"));
    ASSERT_TRUE(WriteWholeFile(m_strTmp + "/old", "old content that is longer"));
    ASSERT_TRUE(WriteWholeFile(m_strTmp + "/old.1", "taken too"));

    // The name given is the wanted one with the first free number added: "old" goes past the taken
    // "old.1" to "old.2".
    struct Case {
        const char *pstrName;
        const char *pstrGiven;
    } atCases[] = {{"planted", "planted.1"}, {"old", "old.2"}};
    for (const Case &c : atCases) {
        SCOPED_TRACE(c.pstrName);
        FileTmpDescriptorT h = nullptr;
        ASSERT_TRUE(FileTmpOpenOutput(&h, c.pstrName));
        EXPECT_STREQ(h->pstrFileName, c.pstrGiven);
        FileTmpWriteString(h, "new");
        ASSERT_TRUE(FileTmpClose(&h));
        struct stat tInfo;
        // lstat looks at the entry itself, so a link here would fail the check for a regular file.
        ASSERT_EQ(lstat((m_strTmp + "/" + c.pstrGiven).c_str(), &tInfo), 0);
        EXPECT_TRUE(S_ISREG(tInfo.st_mode));
        EXPECT_EQ(tInfo.st_mode & 0777, 0600u);
        EXPECT_EQ(ReadWholeFile(m_strTmp + "/" + c.pstrGiven), "new");
    }
    EXPECT_EQ(ReadWholeFile(strVictim), "precious");
    EXPECT_EQ(ReadWholeFile(m_strTmp + "/old"), "old content that is longer");
    EXPECT_EQ(ReadWholeFile(m_strTmp + "/old.1"), "taken too");

    ASSERT_TRUE(MakeSymlink(strVictim, m_strTmp + "/planted2"));
    FileTmpDescriptorT h = nullptr;
    EXPECT_FALSE(FileTmpOpenInput(&h, "planted2"));
}

TEST_F(FileTmpTest, UniqueNamesCountUpAndSkipTakenNames)
{
    // Fixes the middle of the name: owner 51 and tId 120 give "00051" and "00120", and a ten-digit
    // count makes it 20 characters.
    ContextGet()->sProcess.tId = 120;
    char *pstrFirst = nullptr;
    ASSERT_TRUE(FileTmpCreateUniqueName(&pstrFirst, 51));
    std::string strFirst = Take(pstrFirst);
    ASSERT_EQ(strFirst.size(), 20u);
    EXPECT_EQ(strFirst.substr(0, 10), "0005100120");
    // The count may have been raised by earlier names, so it is read from the first name and the
    // others are checked relative to it.
    unsigned long lCount = std::stoul(strFirst.substr(10));

    char *pstrSecond = nullptr;
    ASSERT_TRUE(FileTmpCreateUniqueName(&pstrSecond, 51));
    char acWant[32];
    snprintf(acWant, sizeof acWant, "0005100120%010lu", lCount + 1);
    EXPECT_EQ(Take(pstrSecond), acWant);
    EXPECT_FALSE(PathExists(m_strTmp + "/" + acWant)); /* a name only: no file is made */

    /* Taken names (a file, a dangling link) are skipped. */
    snprintf(acWant, sizeof acWant, "0005100120%010lu", lCount + 2);
    ASSERT_TRUE(WriteWholeFile(m_strTmp + "/" + acWant, ""));
    snprintf(acWant, sizeof acWant, "0005100120%010lu", lCount + 3);
    // A check that follows links would take this name for free. It must count as taken, so the
    // next path gets lCount + 4.
    ASSERT_TRUE(MakeSymlink("nowhere", m_strTmp + "/" + acWant));
    char *pstrPath = nullptr;
    ASSERT_TRUE(FileTmpCreateUniquePath(&pstrPath, 51));
    snprintf(acWant, sizeof acWant, "0005100120%010lu", lCount + 4);
    EXPECT_EQ(Take(pstrPath), m_strTmp + "/" + acWant);
    EXPECT_FALSE(FileTmpCreateUniqueName(nullptr, 51));
    ContextGet()->sProcess.tId = 0;
}

/* Deleting touches unique names only: of every owner, or of one owner. */
TEST_F(FileTmpTest, DeleteOnlyUniqueNames)
{
    // A unique name is exactly 20 digits, the first five being the owner. The near misses in
    // vOthers have 21 digits, 20 digits and a letter, and 19 digits; they must survive although
    // they begin with 00051.
    const std::vector<std::string> vOwner51 = {"00051001200000000001", "00051000070000000099"};
    const std::vector<std::string> vOwner52 = {"00052001200000000001"};
    const std::vector<std::string> vOthers = {"keep.txt", "000510012000000000012", "00051001200000000001a",
                                              "0005100120000000001", "config.cfg"};
    for (const auto *pv : {&vOwner51, &vOwner52, &vOthers}) {
        for (const std::string &s : *pv) {
            ASSERT_TRUE(WriteWholeFile(m_strTmp + "/" + s, "x"));
        }
    }
    ASSERT_EQ(mkdir((m_strTmp + "/subdir").c_str(), 0700), 0);

    // A refused owner number removes nothing: two, one and five files and the directory still make
    // 9.
    EXPECT_FALSE(FileTmpDeleteOwnedFiles(0));
    EXPECT_FALSE(FileTmpDeleteOwnedFiles(10000));
    EXPECT_EQ(TmpNames().size(), 9u);

    EXPECT_TRUE(FileTmpDeleteOwnedFiles(51));
    std::vector<std::string> vLeft = TmpNames();
    for (const std::string &s : vOwner51) {
        EXPECT_EQ(std::count(vLeft.begin(), vLeft.end(), s), 0) << s;
    }
    EXPECT_EQ(vLeft.size(), 7u);
    EXPECT_TRUE(TraceCapture::Contains("Delete file \"" + m_strTmp + "/00051001200000000001\""));

    EXPECT_TRUE(FileTmpDeleteAll());
    std::vector<std::string> vWant = vOthers;
    vWant.push_back("subdir");
    std::sort(vWant.begin(), vWant.end());
    EXPECT_EQ(TmpNames(), vWant);
}

} // namespace
