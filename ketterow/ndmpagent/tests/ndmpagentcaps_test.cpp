/*
 * The listener's caps on NDMP agents: idle stations of one address beyond
 * its cap, and of all addresses beyond the total, are closed at once and
 * counted in the product log; the agent keeps serving the administrator.
 */
#include "ndmpagentfixture.h"

namespace {

// Runs the installed agent with small limits in its configuration and checks from the station's
// side who is greeted and who is cut off. Each test rewrites the [NDMP] section before StartAgent.
// Stations connect from different loopback addresses, so one machine can play several.
class NdmpAgentCaps : public NdmpAgentFixture {};

TEST_F(NdmpAgentCaps, IdleStationsBeyondTheCapsAreClosed)
{
    std::string strCfg = ReadWholeFile(m_strHome + "/config/ketterow.cfg");
    Config("ketterow.cfg", std::regex_replace(strCfg, std::regex("\\[NDMP\\]\n"),
                                              "[NDMP]\nMaximum NDMP Agents=4\nMaximum NDMP Agents Per Address=2\n"));
    ASSERT_TRUE(StartAgent());
    // Holding the stations here keeps their connections open; a destroyed Station closes its
    // socket and would no longer count.
    std::vector<std::unique_ptr<Station>> vIdle;
    auto Idle = [&](const char *pstrFrom) {
        vIdle.push_back(std::make_unique<Station>("127.0.0.1", pstrFrom));
        return vIdle.back()->Greeted();
    };
    auto Refused = [&](const char *pstrFrom, const std::string &strLine) {
        Station tOver("127.0.0.1", pstrFrom);
        EXPECT_FALSE(tOver.Greeted()) << pstrFrom;
        EXPECT_TRUE(WaitFor([&] { return LogHas(strLine); }, 10)) << strLine << "\n" << ProductLog();
    };
    ASSERT_TRUE(Idle("127.0.0.2"));
    ASSERT_TRUE(Idle("127.0.0.2"));
    Refused("127.0.0.2", "NDMP connection from 127.0.0.2 (inet) closed at once: 2 NDMP agents of that address running");
    ASSERT_TRUE(Idle("127.0.0.3"));
    ASSERT_TRUE(Idle("127.0.0.3"));
    Refused("127.0.0.4", "NDMP connection from 127.0.0.4 (inet) closed at once: 4 NDMP agents running");
    RunOptions tOptions;
    tOptions.vEnv = {"KTHOME=" + m_strHome};
    RunResult tStatus = RunProgram({m_strHome + "/bin/ketterow", "status"}, tOptions);
    EXPECT_EQ(tStatus.iStatus, 0) << tStatus.strOutput;
    /* An agent that ended frees its place. */
    vIdle.front().reset();
    // Retried for up to 20 seconds, because the agent of the closed connection needs time to end.
    EXPECT_TRUE(WaitFor(
        [] {
            Station tAgain("127.0.0.1", "127.0.0.2");
            return tAgain.Greeted();
        },
        20));
}

TEST_F(NdmpAgentCaps, AStationThatDoesNotLogInIsClosed)
{
    std::string strCfg = ReadWholeFile(m_strHome + "/config/ketterow.cfg");
    Config("ketterow.cfg", std::regex_replace(strCfg, std::regex("\\[NDMP\\]\n"), "[NDMP]\nLogin Timeout=2\n"));
    ASSERT_TRUE(StartAgent());
    Station tIdle;
    ASSERT_TRUE(tIdle.Greeted());
    EXPECT_TRUE(tIdle.ClosedWithoutReply());
    Station tWorking;
    ASSERT_TRUE(tWorking.Greeted());
    ASSERT_EQ(tWorking.LoginMd5("ndmp", kPassword), 0);
    // Waits longer than the login timeout of 2 seconds, so a limit still applied after login would
    // show.
    sleep(3);
    EXPECT_EQ(tWorking.Request(kFsInfo), 0) << "a station that logged in stays";
}

} // namespace
