/*
 * The configurator's file registry on real files: a file is loaded once
 * per path, written back only while it is the file that was loaded or
 * last written (inode, size, modification time to the nanosecond), and a
 * write keeps the file's mode.
 */
#include <fcntl.h>
#include <functional>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include "cfgfiles.h"
#include "homefixture.h"
#include "stnz.h"
#include "sysfixture.h"

namespace {

const char kText[] = "[Wex:EnableChangeLog]\nType=CheckBox\nValue=FALSE\n\n[Wex:Drop]\nType=String\nValue=x\n";

class CfgFilesTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        StartWithTestHome();
        ASSERT_FALSE(m_tDir.Path().empty());
        m_strPath = m_tDir / "ketterow.cfg";
        ASSERT_TRUE(WriteWholeFile(m_strPath, kText, 0640));
    }
    TempDir m_tDir;
    std::string m_strPath;
};

/* Sets the modification time to the given seconds and nanoseconds. */
void SetMtime(const std::string &strPath, time_t tSeconds, long lNanoseconds)
{
    struct timespec at[2] = {{0, UTIME_OMIT}, {tSeconds, lNanoseconds}};
    ASSERT_EQ(utimensat(AT_FDCWD, strPath.c_str(), at, 0), 0);
}

TEST_F(CfgFilesTest, OneListPerFileWrittenOnce)
{
    ConfigFileRegistry tFiles;
    StnzDynamicListO oFirst = tFiles.Load(m_strPath);
    ASSERT_NE(oFirst, nullptr);
    EXPECT_EQ(tFiles.Load(m_strPath), oFirst) << "a second page naming the file shares its list";
    EXPECT_EQ(tFiles.Count(), 1u);
    EXPECT_EQ(tFiles.Load(m_tDir / "missing.cfg"), nullptr);
    EXPECT_EQ(tFiles.Count(), 1u);
}

TEST_F(CfgFilesTest, EveryApplyWritesAndKeepsTheMode)
{
    ConfigFileRegistry tFiles;
    StnzDynamicListO oList = tFiles.Load(m_strPath);
    ASSERT_NE(oList, nullptr);
    /* Three writes in a row, each within the same second as the one before, each with a change. */
    for (const char *pstrTitle : {"Drop", "EnableChangeLog"}) {
        ASSERT_TRUE(StnzListRemoveStanza(oList->oStnzList, "Wex", pstrTitle));
        const ConfigFileRegistry::WriteResult t = tFiles.WriteAll();
        EXPECT_TRUE(t.Ok()) << pstrTitle;
        EXPECT_EQ(ReadWholeFile(m_strPath).find(std::string("[Wex:") + pstrTitle + "]"), std::string::npos)
            << pstrTitle << " still on disk";
    }
    struct stat tStat;
    ASSERT_EQ(stat(m_strPath.c_str(), &tStat), 0);
    EXPECT_EQ(tStat.st_mode & 07777, 0640u);
    EXPECT_NE(access((m_strPath + ".new").c_str(), F_OK), 0);
}

/* Changes that another program makes behind the configurator's back; each must survive an Apply. */
TEST_F(CfgFilesTest, FileChangedSinceLoadIsLeftAlone)
{
    struct Case {
        const char *pstrName;
        std::function<void(const std::string &)> fnChange;
        const char *pstrExpected; /* the file afterwards; nullptr: absent */
    };
    const std::string strOther = std::string(kText).replace(std::string(kText).find("Value=x"), 7, "Value=y");
    const Case atCases[] = {
        {"same size, same second",
         [&](const std::string &strPath) {
             struct stat t;
             ASSERT_EQ(stat(strPath.c_str(), &t), 0);
             ASSERT_TRUE(WriteWholeFile(strPath, strOther));
             SetMtime(strPath, t.st_mtim.tv_sec, (t.st_mtim.tv_nsec + 1) % 1000000000);
         },
         strOther.c_str()},
        {"replaced by rename, size and time copied",
         [&](const std::string &strPath) {
             struct stat t;
             ASSERT_EQ(stat(strPath.c_str(), &t), 0);
             ASSERT_TRUE(WriteWholeFile(strPath + ".other", strOther));
             SetMtime(strPath + ".other", t.st_mtim.tv_sec, t.st_mtim.tv_nsec);
             ASSERT_EQ(rename((strPath + ".other").c_str(), strPath.c_str()), 0);
         },
         strOther.c_str()},
        {"removed: status unreadable", [](const std::string &strPath) { ASSERT_EQ(unlink(strPath.c_str()), 0); },
         nullptr},
    };
    for (const Case &c : atCases) {
        SCOPED_TRACE(c.pstrName);
        ASSERT_TRUE(WriteWholeFile(m_strPath, kText, 0640));
        ConfigFileRegistry tFiles;
        StnzDynamicListO oList = tFiles.Load(m_strPath);
        ASSERT_NE(oList, nullptr);
        ASSERT_TRUE(StnzListRemoveStanza(oList->oStnzList, "Wex", "Drop"));
        c.fnChange(m_strPath);
        const ConfigFileRegistry::WriteResult t = tFiles.WriteAll();
        ASSERT_EQ(t.vChanged.size(), 1u);
        EXPECT_EQ(t.vChanged[0], m_strPath);
        if (c.pstrExpected != nullptr) {
            EXPECT_EQ(ReadWholeFile(m_strPath), c.pstrExpected);
        } else {
            EXPECT_NE(access(m_strPath.c_str(), F_OK), 0) << "a removed file must not come back";
        }
        /* It stays refused: the configurator never learnt the new file. */
        EXPECT_FALSE(tFiles.WriteAll().Ok());
    }
}

} // namespace
