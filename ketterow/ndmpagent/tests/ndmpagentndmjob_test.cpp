/*
 * The agent as a new user meets it, with Debian's ndmjob as the
 * independent station: the password set by ktpassword from a pipe, then
 * "ndmjob -q" on versions 4 and 3 logs in with MD5 and shows the host, the
 * server and the file systems; a wrong password and a locked account are
 * refused; no agent stays once its station left.
 */
#include "ndmpagentfixture.h"

#include <sys/utsname.h>

namespace {

constexpr const char *kNdmjob = "/usr/lib/amanda/ndmjob";

class NdmpAgentNdmjob : public NdmpAgentFixture {
protected:
    RunResult Query(const std::string &strVersion, const std::string &strPassword)
    {
        return RunProgram({"/usr/bin/timeout", "60", kNdmjob, "-q", "-D",
                           "127.0.0.1:10000/" + strVersion + ",ndmp," + strPassword});
    }
};

TEST_F(NdmpAgentNdmjob, QueriesAfterThePasswordIsSet)
{
    if (access(kNdmjob, X_OK) != 0) {
        GTEST_SKIP() << kNdmjob << " is not installed";
    }
    ASSERT_TRUE(StartAgent());
    utsname tName{};
    ASSERT_EQ(uname(&tName), 0);
    for (const char *pstrVersion : {"4m", "3m"}) {
        RunResult t = Query(pstrVersion, kPassword);
        EXPECT_EQ(t.iStatus, 0) << t.strOutput;
        std::string strVersion = std::string("NDMPv") + pstrVersion[0];
        for (const std::string &strLine :
             {"Data Agent 127.0.0.1 " + strVersion, std::string("hostname   ") + tName.nodename,
              std::string("os_type    ") + tName.sysname, std::string("os_vers    ") + tName.release,
              std::string("vendor     Dromley"), std::string("product    Ketterow"),
              std::string("revision   Ketterow 1.0"), std::string("File system /proc"),
              std::string("set        KETTEROW_SUPPORTED=")}) {
            EXPECT_TRUE(t.strOutput.find(strLine) != std::string::npos)
                << pstrVersion << ": " << strLine << "\n" << t.strOutput;
        }
        EXPECT_TRUE(t.strOutput.find("connect-auth") == std::string::npos) << t.strOutput;
    }
    /* A wrong password, then any password while the account is locked. */
    RunResult tWrong = Query("4m", "Tr0ub4dor&4");
    EXPECT_TRUE(tWrong.strOutput.find("connect-auth-md5-failed") != std::string::npos) << tWrong.strOutput;
    EXPECT_TRUE(tWrong.strOutput.find("vendor     Dromley") == std::string::npos) << tWrong.strOutput;
    ASSERT_EQ(SetPassword("LOCKED").iStatus, 0);
    EXPECT_TRUE(ReadWholeFile(m_strHome + "/config/ketterow.cfg").find("[NDMP:Password]\nValue=LOCKED\n") !=
                std::string::npos);
    for (const char *pstrPassword : {kPassword, "LOCKED", "locked"}) {
        RunResult t = Query("4m", pstrPassword);
        EXPECT_TRUE(t.strOutput.find("connect-auth-md5-failed") != std::string::npos) << pstrPassword << t.strOutput;
    }
    EXPECT_TRUE(NoAgentLeft());
}

} // namespace
