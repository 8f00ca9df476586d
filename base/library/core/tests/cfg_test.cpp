/*
 * Tests the settings functions on real stanza files below a test home: most tests write a file,
 * call getters or setters and compare the values or the exact file text. A setting such as
 * "Title", "N" can lie in a displayable stanza [Title:N] under the key "value" or as the key N of
 * a plain stanza [Title], and many cases turn on which form is used. Child processes serve to
 * check concurrent writers, changes made from outside, and modules that keep a setting once they
 * have read it.
 */
#include <algorithm>
#include <chrono>
#include <climits>
#include <csignal>
#include <cstring>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <string>
#include <thread>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

#include "cfg.h"
#include "filetmp.h"
#include "homefixture.h"
#include "objwrap.h"
#include "procapi.h"
#include "stnzfile.h"
#include "stnzfileinternal.h"
#include "sysbase.h"
#include "timeconv.h"

namespace {

// Gives each test the name and full path of a settings file that does not exist at its start.
class CfgTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        StartWithTestHome();
        m_strConfig = TestHome() + "/config";
        // The result is not checked, as the directory may already be there.
        mkdir(m_strConfig.c_str(), 0755);
        m_strFile = "test.cfg";
        m_strPath = m_strConfig + "/" + m_strFile;
        unlink(m_strPath.c_str());
    }
    void TearDown() override { TraceSetCallback(nullptr); }
    std::string m_strConfig;
    std::string m_strFile;
    std::string m_strPath;
};

// Joins the texts of a list with "|" and shows a NULL text as "~", so one comparison covers order,
// count and missing texts. A NULL list gives an empty string.
std::string Texts(ListO oList)
{
    std::string s;
    for (ListNodeO oNode = oList != nullptr ? oList->oFirst : nullptr; oNode != nullptr; oNode = oNode->oNext) {
        const char *pstr = ObjGetString(oNode->oData);
        s += (s.empty() ? "" : "|") + std::string(pstr != nullptr ? pstr : "~");
    }
    return s;
}

// Builds a list of string objects which the caller releases; a NULL entry becomes a string object
// without a text.
ListO StringList(const std::vector<const char *> &vTexts)
{
    ListO oList = ListNewFromPool(0, MemGetDefaultPoolId());
    for (const char *pstr : vTexts) {
        ObjStringO o = ObjStringNew(pstr);
        EXPECT_TRUE(ListPushLastItem(oList, &o));
    }
    return oList;
}

TEST_F(CfgTest, ReadsTheDisplayableFormFirstThenThePlainOne)
{
    struct CaseS {
        const char *pstrName;
        const char *pstrText; /* nullptr: no file */
        long lExpected;
        BooleanT bResult;
    };
    // FALSE covers two outcomes. A setting that is not found stores the default 7, while "12abc"
    // is found but does not convert and leaves the variable at -1. A key without values counts as
    // found and gives 0.
    const std::vector<CaseS> atCases = {
        {"both forms", "[Title]\nN=1\n[Title:N]\nvalue=3\n", 3, TRUE},
        {"names in any case", "[TITLE:n]\nVALUE= 4 \n", 4, TRUE},
        {"plain only", "[Title]\nM=9\nN=1\n", 1, TRUE},
        {"displayable stanza without value", "[Title:N]\nother=5\n[title]\nn=2\n", 2, TRUE},
        {"neither", "[Title]\nM=9\n[Other:N]\nvalue=8\n", 7, FALSE},
        {"missing file", nullptr, 7, FALSE},
        {"key without values", "[Title]\nN=\n", 0, TRUE},
        {"not a number", "[Title]\nN=12abc\n", -1, FALSE},
    };
    for (const CaseS &tCase : atCases) {
        unlink(m_strPath.c_str());
        if (tCase.pstrText != nullptr) {
            ASSERT_TRUE(WriteWholeFile(m_strPath, tCase.pstrText));
        }
        // Differs from the default and from every value in the files, so a variable left alone can
        // be told from one that was set.
        long lValue = -1;
        EXPECT_EQ(CfgGetInteger(&lValue, m_strFile.c_str(), "Title", "N", 7), tCase.bResult) << tCase.pstrName;
        EXPECT_EQ(lValue, tCase.lExpected) << tCase.pstrName;
    }
    unlink(m_strPath.c_str());
    // A lock file left by the cases above would hide whether the read below creates one.
    unlink((m_strPath + ".lck").c_str());
    long lMissing = 0;
    EXPECT_FALSE(CfgGetInteger(&lMissing, m_strFile.c_str(), "Title", "N", 7));
    EXPECT_FALSE(PathExists(m_strPath + ".lck")) << "reading a missing file leaves nothing behind";

    /* The other getters follow the same rule. */
    ASSERT_TRUE(WriteWholeFile(m_strPath, "[T]\nb=maybe\nB2=True\ns=\nbig=123456789012\n"));
    // Neither TRUE nor FALSE, so any store by the getter would show.
    BooleanT b = 2;
    EXPECT_FALSE(CfgGetBoolean(&b, m_strFile.c_str(), "T", "b", TRUE));
    EXPECT_EQ(b, 2) << "a text that does not convert leaves the variable alone";
    EXPECT_TRUE(CfgGetBoolean(&b, m_strFile.c_str(), "T", "b2", FALSE));
    EXPECT_EQ(b, TRUE);
    EXPECT_FALSE(CfgGetBoolean(&b, m_strFile.c_str(), "T", "missing", FALSE));
    EXPECT_EQ(b, FALSE);
    char *pstr = nullptr;
    // The key exists without a value, which is a hit with a NULL text; the default is used only
    // for a missing key, as in the next call.
    EXPECT_TRUE(CfgGetString(&pstr, m_strFile.c_str(), "T", "s", "default"));
    EXPECT_EQ(pstr, nullptr);
    EXPECT_FALSE(CfgGetString(&pstr, m_strFile.c_str(), "T", "none", "default"));
    EXPECT_STREQ(pstr, "default");
    MemFree(pstr);
    EXPECT_FALSE(CfgGetString(&pstr, m_strFile.c_str(), "T", "none", nullptr));
    EXPECT_EQ(pstr, nullptr);
    int64 llValue = 0;
    EXPECT_TRUE(CfgGetInt64(&llValue, m_strFile.c_str(), "T", "big", 0));
    EXPECT_EQ(llValue, 123456789012LL);
    ListO oList = nullptr;
    EXPECT_FALSE(CfgGetValueList(&oList, m_strFile.c_str(), "T", "none"));
    EXPECT_EQ(oList, nullptr);
    long lValue = 5;
    // Even without a file name the default is stored, so callers can use the variable without
    // looking at the result.
    EXPECT_FALSE(CfgGetInteger(&lValue, nullptr, "T", "big", 6));
    EXPECT_EQ(lValue, 6);
}

TEST_F(CfgTest, SettersUpdateTheFormTheFileUses)
{
    struct CaseS {
        const char *pstrName;
        const char *pstrBefore; /* nullptr: no file */
        const char *pstrAfter;
    };
    // In the plain case both N and n go, because key names ignore case, and the single new key is
    // put behind M. The expected texts also fix the blank line written after each stanza.
    const std::vector<CaseS> atCases = {
        {"both forms: the displayable one changes", "[Title:N]\nvalue=3\n[Title]\nN=1\n",
         "[Title:N]\nvalue=5\n\n[Title]\nN=1\n"},
        {"plain form: the key is replaced and goes last", "[Title]\nN=1\nM=2\nn=0\n", "[Title]\nM=2\nN=5\n\n"},
        {"neither: a plain stanza is appended", "[Other]\nx=1\n", "[Other]\nx=1\n\n[Title]\nN=5\n\n"},
        {"no file: created", nullptr, "[Title]\nN=5\n\n"},
    };
    for (const CaseS &tCase : atCases) {
        unlink(m_strPath.c_str());
        if (tCase.pstrBefore != nullptr) {
            ASSERT_TRUE(WriteWholeFile(m_strPath, tCase.pstrBefore));
        }
        EXPECT_TRUE(CfgSetInteger(m_strFile.c_str(), "Title", "N", 5)) << tCase.pstrName;
        EXPECT_EQ(ReadWholeFile(m_strPath), tCase.pstrAfter) << tCase.pstrName;
        // The new text is prepared in a ".new" file, which must be gone once the update is done.
        EXPECT_FALSE(PathExists(m_strPath + ".new"));
    }
    EXPECT_FALSE(CfgSetInteger(m_strFile.c_str(), nullptr, "N", 1));
    EXPECT_FALSE(CfgSetString(nullptr, "Title", "N", "x"));
    EXPECT_FALSE(CfgSetValueList(m_strFile.c_str(), "Title", "N", nullptr));
    EXPECT_FALSE(CfgSetString(m_strFile.c_str(), "Title", "bad=keyword", "x")) << "a keyword that cannot read back";
}

TEST_F(CfgTest, TypedSettersAndGettersRoundTrip)
{
    const char *f = m_strFile.c_str();
    BooleanT b = FALSE;
    ASSERT_TRUE(CfgSetBoolean(f, "T", "bool", TRUE));
    EXPECT_TRUE(CfgGetBoolean(&b, f, "T", "bool", FALSE));
    EXPECT_EQ(b, TRUE);
    ASSERT_TRUE(CfgSetBoolean(f, "T", "bool", FALSE));
    EXPECT_TRUE(CfgGetBoolean(&b, f, "T", "bool", TRUE));
    EXPECT_EQ(b, FALSE);

    long l = 0;
    // The two limits of long catch a conversion that loses the sign or the last digits.
    for (long lValue : {-42L, LONG_MAX, LONG_MIN}) {
        ASSERT_TRUE(CfgSetInteger(f, "T", "int", lValue));
        EXPECT_TRUE(CfgGetInteger(&l, f, "T", "int", 0));
        EXPECT_EQ(l, lValue);
    }
    int64 ll = 0;
    // 1099511627776 + 5 does not fit in 32 bits, so a value cut on the way would come back as 5.
    const int64 llBig = (1LL << 40) + 5;
    ASSERT_TRUE(CfgSetInt64(f, "T", "int64", llBig));
    EXPECT_TRUE(CfgGetInt64(&ll, f, "T", "int64", 0));
    EXPECT_EQ(ll, llBig);
    EXPECT_NE(ReadWholeFile(m_strPath).find("int64=1099511627781\n"), std::string::npos);

    char *pstr = nullptr;
    // A comma separates values and a line break ends a setting, so these texts survive only if the
    // writer escapes them and the reader undoes it. The outer blanks must not be trimmed either.
    for (const char *pstrValue : {" a, b!c\nd ", "a!b", "", "plain"}) {
        ASSERT_TRUE(CfgSetString(f, "T", "str", pstrValue));
        EXPECT_TRUE(CfgGetString(&pstr, f, "T", "str", "default"));
        /* An empty text is written as no value and reads back as NULL. */
        EXPECT_STREQ(pstr != nullptr ? pstr : "", pstrValue);
        if (pstr != nullptr) {
            MemFree(pstr);
        }
    }
    // NULL is stored as a key without a value: the getter reports a hit and does not fall back to
    // "default".
    ASSERT_TRUE(CfgSetString(f, "T", "str", nullptr));
    EXPECT_TRUE(CfgGetString(&pstr, f, "T", "str", "default"));
    EXPECT_EQ(pstr, nullptr);

    // The five items must come back as five: "z,w" is not split at its comma, and the NULL entry
    // keeps its place instead of being dropped.
    ListO oIn = StringList({"x", " y", "z,w", nullptr, "v!"});
    ASSERT_TRUE(CfgSetValueList(f, "T", "list", oIn));
    ObjRelease(oIn);
    ListO oOut = nullptr;
    ASSERT_TRUE(CfgGetValueList(&oOut, f, "T", "list"));
    EXPECT_EQ(oOut->lItemMagic, 0U);
    EXPECT_EQ(Texts(oOut), "x| y|z,w|~|v!");
    ObjRelease(oOut);

    /* The displayable form keeps taking the writes once it exists. */
    ASSERT_TRUE(WriteWholeFile(m_strPath, "[T:int]\nvalue=1\n"));
    ASSERT_TRUE(CfgSetInteger(f, "T", "int", 8));
    EXPECT_EQ(ReadWholeFile(m_strPath), "[T:int]\nvalue=8\n\n");
}

TEST_F(CfgTest, ValueListEntries)
{
    const char *f = m_strFile.c_str();
    ListO oList = nullptr;
    // The last two arguments ask for a unique entry and for ignoring case. With no file yet, the
    // entry goes into the displayable form, whereas CfgSetInteger starts a plain stanza.
    ASSERT_TRUE(CfgAddEntryToValueList(&oList, f, "T", "K", "a", TRUE, FALSE));
    EXPECT_EQ(Texts(oList), "a");
    ObjRelease(oList);
    EXPECT_EQ(ReadWholeFile(m_strPath), "[T:K]\nvalue=a\n\n");
    /* A unique entry that differs only in case: added when case counts, refused when it does not. */
    ASSERT_TRUE(CfgAddEntryToValueList(nullptr, f, "T", "K", "A", TRUE, FALSE));
    const std::string strBefore = ReadWholeFile(m_strPath);
    // The list now holds "a" and "A", so the entry is refused, and a refused add must not rewrite
    // the file.
    EXPECT_FALSE(CfgAddEntryToValueList(&oList, f, "T", "K", "a", TRUE, TRUE));
    EXPECT_EQ(ReadWholeFile(m_strPath), strBefore);
    // Without the demand for uniqueness the same text is added once more.
    ASSERT_TRUE(CfgAddEntryToValueList(&oList, f, "T", "K", "a", FALSE, FALSE));
    EXPECT_EQ(Texts(oList), "a|A|a");
    ObjRelease(oList);

    ASSERT_TRUE(WriteWholeFile(m_strPath, "[T:K]\nother=1\nvalue=a,b,c\n"));
    // Only the entry goes; the other key of the stanza and the order of the remaining values stay.
    ASSERT_TRUE(CfgRemoveEntryFromValueList(&oList, f, "T", "K", "b", FALSE));
    EXPECT_EQ(Texts(oList), "a|c");
    ObjRelease(oList);
    EXPECT_EQ(ReadWholeFile(m_strPath), "[T:K]\nother=1\nvalue=a,c\n\n");
    // The stored value is "c": with case counting "C" does not match, and ignoring case it does.
    EXPECT_FALSE(CfgRemoveEntryFromValueList(nullptr, f, "T", "K", "C", FALSE));
    ASSERT_TRUE(CfgRemoveEntryFromValueList(nullptr, f, "T", "K", "C", TRUE));
    EXPECT_FALSE(CfgRemoveEntryFromValueList(nullptr, f, "T", "Missing", "a", TRUE));
    EXPECT_EQ(ReadWholeFile(m_strPath), "[T:K]\nother=1\nvalue=a\n\n");
}

TEST_F(CfgTest, PlainKeyValuesAndKeyRemoval)
{
    const char *f = m_strFile.c_str();
    EXPECT_FALSE(CfgAddValueToKey(f, "S", "k", "v")) << "the stanza must exist";
    ASSERT_TRUE(WriteWholeFile(m_strPath, "[S]\nk=a\nj=1\n"));
    // "K" finds the key k, whose spelling in the file is kept, but the changed key moves to the
    // end of the stanza. That is why j comes first in the text below.
    ASSERT_TRUE(CfgAddValueToKey(f, "S", "K", "b"));
    ASSERT_TRUE(CfgAddValueToKey(f, "S", "new", "x"));
    EXPECT_EQ(ReadWholeFile(m_strPath), "[S]\nj=1\nk=a,b\nnew=x\n\n");
    // Adds a second "a", giving a,b,a, since this call does not look for duplicates. The removal
    // that follows must take out both, leaving only b.
    ASSERT_TRUE(CfgAddValueToKey(f, "S", "k", "a"));
    ASSERT_TRUE(CfgRemoveValueFromKey(f, "S", "k", "a"));
    EXPECT_FALSE(CfgRemoveValueFromKey(f, "S", "k", "A")) << "values compare exactly";
    EXPECT_FALSE(CfgRemoveValueFromKey(f, "S", "none", "a"));
    EXPECT_EQ(ReadWholeFile(m_strPath), "[S]\nj=1\nnew=x\nk=b\n\n");
    // Stanza and key are found without regard to case, and the rewritten header takes the caller's
    // spelling, hence [s] in the expected text.
    ASSERT_TRUE(CfgRemoveKey(f, "s", "NEW"));
    EXPECT_FALSE(CfgRemoveKey(f, "S", "new"));
    EXPECT_FALSE(CfgRemoveKey(f, "Missing", "j"));
    EXPECT_EQ(ReadWholeFile(m_strPath), "[s]\nj=1\nk=b\n\n");
}

TEST_F(CfgTest, ConcurrentValueAddsAreNeverLost)
{
    /*
     * Every add is a synced rewrite; on a memory file system (reached
     * through an alternative path) the two thousand of them take moments.
     */
    const char *pstrAlt = "config";
    TempDir tShm("/dev/shm", "kt-cfg");
    std::string strShmLink = TestHome() + "/shm-config";
    // If the memory directory or the link cannot be made, the test runs in the ordinary config
    // directory, only slower.
    if (!tShm.Path().empty() && symlink(tShm.Path().c_str(), strShmLink.c_str()) == 0) {
        pstrAlt = "shm-config";
    }
    std::string strPath = TestHome() + "/" + pstrAlt + "/" + m_strFile;
    ASSERT_TRUE(WriteWholeFile(strPath, "[S]\nother=1\n"));
    const long kAdds = 1000;
    std::vector<pid_t> vChildren;
    // Two processes append to the same key. If one read the file between the other's read and
    // write, it would write back a list without the other's value, and the total would fall short.
    for (const char *pstrValue : {"a", "b"}) {
        pid_t tPid = fork();
        if (tPid == 0) {
            for (long i = 0; i < kAdds; ++i) {
                if (!CfgLocalAddValueToKey(m_strFile.c_str(), "S", "k", pstrValue, pstrAlt)) {
                    // _exit ends the child at once, so it does not go on to run the parent's
                    // remaining tests or flush its copied output buffers.
                    _exit(1);
                }
            }
            _exit(0);
        }
        vChildren.push_back(tPid);
    }
    for (pid_t tPid : vChildren) {
        int iStatus = 0;
        ASSERT_EQ(waitpid(tPid, &iStatus, 0), tPid);
        EXPECT_TRUE(WIFEXITED(iStatus) && WEXITSTATUS(iStatus) == 0);
    }
    ListO oValues = nullptr;
    ASSERT_TRUE(CfgLocalGetValueList(&oValues, m_strFile.c_str(), "S", "k", pstrAlt));
    long lCount = 0;
    ListGetItemCount(oValues, &lCount);
    // Two children with 1000 adds each must leave 2000 values. The count of "a" below then leaves
    // exactly 1000 for "b", so neither writer lost any.
    EXPECT_EQ(lCount, 2 * kAdds);
    std::string strTexts = Texts(oValues);
    EXPECT_EQ(std::count(strTexts.begin(), strTexts.end(), 'a'), kAdds);
    ObjRelease(oValues);
    EXPECT_FALSE(PathExists(strPath + ".new"));
    // The link lies in the test home and not in the temporary directory, so it is removed
    // separately.
    if (strcmp(pstrAlt, "config") != 0) {
        unlink(strShmLink.c_str());
    }
}

/*
 * Settings files are read from disk once while they stay unchanged, and
 * every kind of change is seen by the next read: an in-place write that
 * keeps the size and puts the old modification time back, a rewrite by
 * another process, a removal.  A file changed moments ago is read again
 * each time, since its times could still hide a change made within the
 * same clock tick.
 */
TEST_F(CfgTest, UnchangedFilesAreReadOnceAndEveryChangeIsSeen)
{
    const std::vector<std::string> vFiles = {"inplace.cfg", "rewritten.cfg", "removed.cfg"};
    for (const std::string &strFile : vFiles) {
        ASSERT_TRUE(WriteWholeFile(m_strConfig + "/" + strFile, "[S]\nk=1\nj=abc\n"));
    }
    // Gives 99 for a missing setting and -1 if the variable was not touched, so both differ from
    // the values the files hold.
    auto Read = [](const std::string &strFile) {
        long l = -1;
        CfgGetInteger(&l, strFile.c_str(), "S", "k", 99);
        return l;
    };
    // The counter keeps running, so only differences between two readings are compared.
    uint64_t llBefore = ktstnz::CachedFileReads();
    EXPECT_EQ(Read("inplace.cfg"), 1);
    EXPECT_EQ(Read("inplace.cfg"), 1);
    EXPECT_EQ(ktstnz::CachedFileReads() - llBefore, 2u) << "a file just written is read every time";

    /* Until the files' times lie well in the past. */
    struct stat tStat;
    // This file was written last, so once its times are old enough the other two are as well.
    ASSERT_EQ(stat((m_strConfig + "/removed.cfg").c_str(), &tStat), 0);
    // Waits until the clock is more than two seconds past the change time: for a change in second
    // 100 the loop ends in second 103. Sixty rounds of 100 milliseconds bound the wait to about
    // six seconds.
    for (int i = 0; i < 60 && time(nullptr) <= tStat.st_ctim.tv_sec + 2; ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    llBefore = ktstnz::CachedFileReads();
    // Each round makes five reads, 100 in all, yet the counter may grow only by three, one for
    // each file.
    for (int i = 0; i < 20; ++i) {
        for (const std::string &strFile : vFiles) {
            ASSERT_EQ(Read(strFile), 1);
        }
        char *pstr = nullptr;
        ASSERT_TRUE(CfgGetString(&pstr, "inplace.cfg", "S", "j", ""));
        EXPECT_STREQ(pstr, "abc");
        MemFree(pstr);
        /* Whole-stanza loads read the kept bytes too. */
        StnzT *pLoaded = nullptr;
        ASSERT_TRUE(StnzLoadStanzaFromFile(&pLoaded, (m_strConfig + "/rewritten.cfg").c_str(), nullptr, "S"));
        char *pstrJ = nullptr;
        EXPECT_TRUE(StnzGetString(pLoaded, "j", "", &pstrJ));
        EXPECT_STREQ(pstrJ, "abc");
        MemFree(pstrJ);
        StnzRelease(&pLoaded);
    }
    EXPECT_EQ(ktstnz::CachedFileReads() - llBefore, vFiles.size()) << "one read per unchanged file";

    /* The same size, and the old modification time put back. */
    std::string strInPlace = m_strConfig + "/inplace.cfg";
    // The times are taken before the write so that they can be put back after it.
    ASSERT_EQ(stat(strInPlace.c_str(), &tStat), 0);
    ASSERT_TRUE(WriteWholeFile(strInPlace, "[S]\nk=2\nj=abc\n"));
    struct timespec atTimes[2] = {tStat.st_atim, tStat.st_mtim};
    // Size and modification time now match the kept state. Setting the times itself moves the
    // change time, which a program cannot put back this way, so the change can still be noticed.
    ASSERT_EQ(utimensat(AT_FDCWD, strInPlace.c_str(), atTimes, 0), 0);
    EXPECT_EQ(Read("inplace.cfg"), 2);

    // The child's memory is separate from the parent's, so the parent can learn of this rewrite
    // only from the file.
    pid_t tPid = fork();
    if (tPid == 0) {
        _exit(CfgSetInteger("rewritten.cfg", "S", "k", 3) ? 0 : 1);
    }
    int iStatus = 0;
    ASSERT_EQ(waitpid(tPid, &iStatus, 0), tPid);
    ASSERT_TRUE(WIFEXITED(iStatus) && WEXITSTATUS(iStatus) == 0);
    EXPECT_EQ(Read("rewritten.cfg"), 3);

    ASSERT_EQ(unlink((m_strConfig + "/removed.cfg").c_str()), 0);
    long l = 0;
    // A removed file must not be answered from the kept bytes: the default comes back, and loading
    // the stanza fails too.
    EXPECT_FALSE(CfgGetInteger(&l, "removed.cfg", "S", "k", 99));
    EXPECT_EQ(l, 99);
    StnzT *pStanza = nullptr;
    EXPECT_FALSE(StnzLoadStanzaFromFile(&pStanza, (m_strConfig + "/removed.cfg").c_str(), nullptr, "S"));
}

TEST_F(CfgTest, StanzasListsAndPaths)
{
    const char *f = m_strFile.c_str();
    StnzT *pStanza = nullptr;
    ASSERT_TRUE(StnzCreate(&pStanza, nullptr, "S", 1));
    ASSERT_TRUE(StnzSetKeywordFromInteger(&pStanza, "n", 1, TRUE));
    ASSERT_TRUE(CfgAddStanza(pStanza, f));
    // A stanza of this name is there now, so adding fails; CfgReplaceStanza is the call that
    // overwrites it.
    EXPECT_FALSE(CfgAddStanza(pStanza, f));
    ASSERT_TRUE(StnzSetKeywordFromInteger(&pStanza, "n", 2, TRUE));
    ASSERT_TRUE(CfgReplaceStanza(pStanza, f));
    StnzRelease(&pStanza);
    ASSERT_TRUE(CfgGetStanza(&pStanza, f, "s"));
    long l = 0;
    ASSERT_TRUE(StnzGetInteger(pStanza, "n", 0, &l));
    EXPECT_EQ(l, 2);
    StnzRelease(&pStanza);
    EXPECT_FALSE(CfgGetStanza(&pStanza, f, "Missing"));
    EXPECT_TRUE(TraceCapture::Contains("CfgGetStanza returned FALSE"));

    ListO oList = nullptr;
    ASSERT_TRUE(CfgGetStanzaList(&oList, f));
    // Builds both forms of one setting: [T:k] with value=3, then the plain [T] with k=1. The
    // differing numbers show below which form was read.
    ASSERT_TRUE(StnzListSetKeywordFromInteger(oList, "T", "k", "value", 3, TRUE));
    ASSERT_TRUE(StnzListSetKeywordFromInteger(oList, nullptr, "T", "k", 1, TRUE));
    ASSERT_TRUE(CfgReplaceStanzaList(f, oList));
    /* Settings read from a list in memory follow the file rule. */
    StnzKeyT *pKey = nullptr;
    // The key found is called "value" and not "k", which shows that the displayable stanza won.
    ASSERT_TRUE(CfgGetKeyFromList(oList, "T", "k", &pKey));
    EXPECT_STREQ(pKey->pstrKeyword, "value");
    EXPECT_TRUE(CfgGetIntegerFromList(&l, oList, "T", "k", 0));
    EXPECT_EQ(l, 3);
    int64 ll = 0;
    EXPECT_FALSE(CfgGetInt64FromList(&ll, oList, "T", "none", 9));
    EXPECT_EQ(ll, 9);
    BooleanT b = TRUE;
    EXPECT_FALSE(CfgGetBooleanFromList(&b, oList, "S", "n", TRUE)) << "2 is not a boolean";
    ListO oValues = nullptr;
    ASSERT_TRUE(CfgGetValueListFromList(&oValues, oList, "S", "n"));
    EXPECT_EQ(Texts(oValues), "2");
    ObjRelease(oValues);
    ObjRelease(oList);
    EXPECT_TRUE(CfgGetInteger(&l, f, "T", "k", 0));
    EXPECT_EQ(l, 3);
    // Removes only [T:k], so the next read falls back to the plain form and gives 1.
    ASSERT_TRUE(CfgRemoveStanza("T", "k", f));
    EXPECT_TRUE(CfgGetInteger(&l, f, "T", "k", 0));
    EXPECT_EQ(l, 1);
    EXPECT_FALSE(CfgReplaceStanzaList(f, nullptr));
    EXPECT_FALSE(CfgGetStanzaList(&oList, ""));

    ListO oText = StringList({" a , b,,c d ", "ignored"});
    // Only the first item is parsed. Blanks around each part are trimmed, the empty part between
    // the two commas is dropped, and the blank inside "c d" stays.
    ASSERT_TRUE(CfgParseValueList(&oList, oText));
    EXPECT_EQ(Texts(oList), "a|b|c d");
    ObjRelease(oList);
    ObjRelease(oText);

    /* Paths: <home>/config, or <home>/<alternative path>; the map file alone never makes a call remote. */
    EXPECT_EQ(Take(CfgBuildPath("x.cfg")), TestHome() + "/config/x.cfg");
    EXPECT_EQ(Take(CfgUtilBuildPath("x.cfg", "etc")), TestHome() + "/etc/x.cfg");
    EXPECT_EQ(CfgUtilBuildPath(nullptr, "etc"), nullptr);
    mkdir((TestHome() + "/etc").c_str(), 0755);
    ASSERT_TRUE(WriteWholeFile(TestHome() + "/etc/alt.cfg", "[A]\nn=4\n"));
    EXPECT_TRUE(CfgLocalGetInteger(&l, "alt.cfg", "A", "n", "etc", 0));
    EXPECT_EQ(l, 4);
    mkdir((m_strConfig + "/map").c_str(), 0755);
    ASSERT_TRUE(WriteWholeFile(m_strConfig + "/map/" + m_strFile + ".map", ""));
    EXPECT_TRUE(CfgUtilMapFileExists(f, nullptr));
    char *pstrClient = nullptr;
    char *pstrServer = nullptr;
    // The map file exists, but the call is still answered locally, and the read below finds the
    // value in the local file.
    EXPECT_FALSE(CfgUtilDoRemote(&pstrClient, &pstrServer, f, nullptr));
    EXPECT_TRUE(CfgGetInteger(&l, f, "T", "k", 0));
    EXPECT_EQ(l, 1);
}

/* ---- Settings read by modules that start before this one -------------------------- */

TEST_F(CfgTest, SettingsReachTheModulesThatAskForThem)
{
    const std::string strConfigure = m_strConfig + "/configure.cfg";
    struct CrashCaseS {
        const char *pstrText;
        bool bCrash;
    };
    // Both forms of the setting switch the crash on, and TRUE counts in any case. "yes" is not a
    // boolean and acts like a missing setting.
    for (const CrashCaseS &tCase : std::vector<CrashCaseS>{{"[Trace]\nDo Crash=TRUE\n", true},
                                                           {"[Trace:Do Crash]\nvalue=true\n", true},
                                                           {"[Trace]\nDo Crash=yes\n", false},
                                                           {"[Trace]\n", false}}) {
        ASSERT_TRUE(WriteWholeFile(strConfigure, tCase.pstrText));
        // Each case needs its own process, as a working setting ends it with SIGSEGV. When
        // ProcCrash returns instead, the child ends with 0.
        ChildResult r = RunInChild([] {
            ProcSetCrash();
            ProcCrash(FALSE);
            return 0;
        });
        EXPECT_EQ(r.Signaled(SIGSEGV), tCase.bCrash) << tCase.pstrText;
        EXPECT_EQ(r.Exited(0), !tCase.bCrash) << tCase.pstrText;
    }

    ASSERT_TRUE(WriteWholeFile(strConfigure, "[Machine]\nName=cfg-host\n[directories]\ntmp=" + TestHome() +
                                                 "/othertmp\n"));
    ASSERT_TRUE(WriteWholeFile(m_strConfig + "/language.cfg", "[Display]\nReverse Date Display Order=true\n"));
    /* The machine name is kept once read, so a fresh program reads it. */
    ChildResult r = RunInChild([] {
        // The variable passes through execl and tells PrintSettings that it was started on
        // purpose.
        setenv("KT_CFG_SETTINGS_CHILD", "1", 1);
        // Starts this same program again with a single test selected. The 127 below is reached
        // only if execl fails.
        execl("/proc/self/exe", "cfg_test", "--gtest_filter=CfgSettingsChild.PrintSettings", nullptr);
        return 127;
    });
    std::string strExpected = "settings: cfg-host|" + TestHome() + "/othertmp|2012 Jan 05\n";
    // Searches for the line instead of comparing the whole output, because the test framework
    // prints its own lines around it.
    EXPECT_NE(r.strOutput.find(strExpected), std::string::npos) << r.strOutput;
    // Later tests read the same directory and must not find these settings.
    unlink(strConfigure.c_str());
    unlink((m_strConfig + "/language.cfg").c_str());
}

/* Run by the test above in a program of its own; does nothing otherwise. */
TEST(CfgSettingsChild, PrintSettings)
{
    // In a normal run of all tests the expected files are not set up, so the test skips itself.
    if (getenv("KT_CFG_SETTINGS_CHILD") == nullptr) {
        GTEST_SKIP() << "runs only as a child of SettingsReachTheModulesThatAskForThem";
    }
    ASSERT_TRUE(ContextInitialize());
    char *pstrTmp = FileGetTmpDir();
    char acDate[64];
    TimeT tNoon = 1325764800; /* 5 January 2012, around noon in any zone */
    BooleanT bDate = TimeToLongDateStringInternal(acDate, sizeof acDate, tNoon, TRUE, FALSE);
    // One line carries the machine name, the temporary directory and the date, each shaped by one
    // of the settings the parent wrote. A date that cannot be formatted prints as "-", so the
    // parent's comparison fails visibly.
    printf("settings: %s|%s|%s\n", SysLocalMachineName(), pstrTmp, bDate ? acDate : "-");
    MemFree(pstrTmp);
}

} // namespace
