/*
 * The agent's login: the account and password of ketterow.cfg as
 * ktpassword stores them, TEXT and MD5, the one-use MD5 challenge, the
 * refusals of a locked or missing account, the failed-login log line, its
 * delay and the close after four failures, and TEXT only from loopback.
 */
#include "ndmpagentfixture.h"

namespace {

// Tries logins against a running agent and checks the NDMP error each one gets: 0 for success, 4
// for not authorized, 9 for an authentication type that is not accepted. Each Station is a
// connection of its own, and the login, the outstanding challenge and the count of failures belong
// to that connection, so the tests open a new one wherever earlier attempts would disturb the
// result. Settings are also rewritten while the agent runs, and connections opened afterwards must
// follow them.
class NdmpAgentLogin : public NdmpAgentFixture {};

TEST_F(NdmpAgentLogin, AttemptsAgainstTheStoredPassword)
{
    ASSERT_TRUE(StartAgent());
    struct Case {
        const char *pstrWhat;
        std::function<long(Station &)> fnAttempt;
        long lExpected;
    };
    // The rows differ from a valid login in one respect each, so a wrong result points at a single
    // check. User and password are both compared with regard to case.
    const Case atCases[] = {
        {"TEXT, right password", [](Station &s) { return s.LoginText("ndmp", kPassword); }, 0},
        {"TEXT, password in another case", [](Station &s) { return s.LoginText("ndmp", "tR0UB4DOR&3"); }, 4},
        {"TEXT, another user", [](Station &s) { return s.LoginText("root", kPassword); }, 4},
        {"MD5, right password", [](Station &s) { return s.LoginMd5("ndmp", kPassword); }, 0},
        {"MD5, wrong password", [](Station &s) { return s.LoginMd5("ndmp", "Tr0ub4dor&4"); }, 4},
        {"MD5, user in another case", [](Station &s) { return s.LoginMd5("NDMP", kPassword); }, 4},
        {"MD5 without a challenge",
         [](Station &s) {
             // The digest uses the right user and password but a challenge the agent never issued.
             ByteT abNone[64] = {};
             return s.SendMd5("ndmp", kPassword, abNone);
         },
         4},
        {"type NONE", [](Station &s) { return s.Request(kClientAuth, Words({0})); }, 9},
        {"type 63", [](Station &s) {
             // The body carries a valid user and password after the type, so the type alone is
             // what earns the 9.
             Bytes v = Words({63});
             PutString(&v, "ndmp");
             PutString(&v, kPassword);
             return s.Request(kClientAuth, v);
         }, 9},
    };
    for (const Case &t : atCases) {
        // Five rows expect a 4; on one shared connection the fourth of them would close it before
        // the table ended.
        Station tStation;
        ASSERT_TRUE(tStation.Greeted()) << t.pstrWhat;
        EXPECT_EQ(t.fnAttempt(tStation), t.lExpected) << t.pstrWhat;
        /* Only a login opens the rows that need it. */
        EXPECT_EQ(tStation.Request(kFsInfo), t.lExpected == 0 ? 0 : 4) << t.pstrWhat;
    }
    EXPECT_TRUE(LogHas("NDMP login failed from 127.0.0.1 for user 'root' (TEXT)")) << ProductLog();
    // The stations of the loop are destroyed by now, so no connection is left to keep an agent
    // process busy.
    EXPECT_TRUE(NoAgentLeft());
}

TEST_F(NdmpAgentLogin, AChallengeServesOneAttempt)
{
    ASSERT_TRUE(StartAgent());
    Station tStation;
    ASSERT_TRUE(tStation.Greeted());
    ByteT abFirst[64] = {};
    ASSERT_TRUE(tStation.Challenge(abFirst));
    // The challenge is 64 bytes without a terminator, so the length is given. regex_match must
    // cover the whole string, which also rules out a stray byte at the end.
    std::string strChallenge(reinterpret_cast<char *>(abFirst), 64);
    EXPECT_TRUE(std::regex_match(strChallenge, std::regex("[A-Za-z0-9]{64}"))) << strChallenge;
    /* A failed attempt uses the challenge up: the right digest of it fails afterwards. */
    EXPECT_EQ(tStation.SendMd5("someone", kPassword, abFirst), 4);
    // User, password and digest are right this time; the 4 comes only from the challenge having
    // been spent on "someone".
    EXPECT_EQ(tStation.SendMd5("ndmp", kPassword, abFirst), 4);
    ByteT abSecond[64] = {};
    ASSERT_TRUE(tStation.Challenge(abSecond));
    EXPECT_NE(memcmp(abFirst, abSecond, 64), 0) << "a new challenge for every request";
    // This connection sees two failures before the success and one after it, three in all, which
    // stays below the limit of four.
    EXPECT_EQ(tStation.SendMd5("ndmp", kPassword, abSecond), 0);
    /* So does a successful one: the digest replayed fails. */
    EXPECT_EQ(tStation.SendMd5("ndmp", kPassword, abSecond), 4);

    /* The fourth failure is answered and then the connection closes. */
    Station tGuesser;
    ASSERT_TRUE(tGuesser.Greeted());
    // guess0 to guess3 are four failures, and the last still gets its 4 before the connection
    // closes.
    for (int i = 0; i < 4; ++i) {
        EXPECT_EQ(tGuesser.LoginText("ndmp", "guess" + std::to_string(i)), 4) << i;
    }
    EXPECT_TRUE(tGuesser.ClosedWithoutReply());
    EXPECT_TRUE(AgentTraces().find("4 failed logins: connection closed") != std::string::npos);
}

TEST_F(NdmpAgentLogin, FailedLoginsAreLoggedWithTheUserEscaped)
{
    ASSERT_TRUE(StartAgent());
    Station tStation;
    ASSERT_TRUE(tStation.Greeted());
    // The name contains a real line break, which written as it is would start a second log line
    // looking like a genuine warning.
    EXPECT_EQ(tStation.LoginText("evil\nWARNING     : forged", "x"), 4);
    EXPECT_TRUE(WaitFor([&] { return LogHas("for user 'evil\\nWARNING     : forged' (TEXT)"); }, 10)) << ProductLog();
    // Checked after the escaped line has been found, since its absence would prove nothing while
    // the entry was still unwritten.
    EXPECT_FALSE(LogHas("\nWARNING     : forged"));
}

TEST_F(NdmpAgentLogin, LockedOrMissingAccountRefusesEveryLogin)
{
    ASSERT_TRUE(StartAgent());
    // strKeys holds the account lines for the settings and strStored the password value as it
    // stands in the file, already scrambled or a special word.
    struct Case {
        const char *pstrWhat;
        std::string strKeys;
        std::string strStored;
        const char *pstrUser; /* the account as the station names it */
    };
    ASSERT_EQ(SetPassword(kPassword).iStatus, 0);
    std::string strCfg = ReadWholeFile(m_strHome + "/config/ketterow.cfg");
    std::smatch tMatch;
    // Takes the stored form from the file, so the account rows can pair a valid password with an
    // unusable account.
    ASSERT_TRUE(std::regex_search(strCfg, tMatch, std::regex("\\[NDMP:Password\\]\nValue=([^\n]*)")));
    std::string strScrambled = tMatch[1];
    ASSERT_NE(strScrambled, kPassword);
    // The last two rows log in with an empty user, which equals the configured account; a plain
    // comparison would let them in.
    const Case atCases[] = {
        {"locked in capitals", "Account=ndmp\n", "LOCKED", "ndmp"},
        {"locked as the default", "Account=ndmp\n", "locked", "ndmp"},
        {"empty password", "Account=ndmp\n", "", "ndmp"},
        {"empty account", "Account=\n", strScrambled, ""},
        {"no account", "", strScrambled, ""},
    };
    for (const Case &t : atCases) {
        SetNdmp(t.strKeys, t.strStored);
        Station tText;
        ASSERT_TRUE(tText.Greeted()) << t.pstrWhat;
        EXPECT_EQ(tText.LoginText(t.pstrUser, kPassword), 4) << t.pstrWhat;
        Station tMd5;
        ASSERT_TRUE(tMd5.Greeted()) << t.pstrWhat;
        EXPECT_EQ(tMd5.LoginMd5(t.pstrUser, kPassword), 4) << t.pstrWhat;
    }
    /* The same scrambled value under the account logs in. */
    SetNdmp("Account=ndmp\n", strScrambled);
    // Success here shows that the refusals above came from the settings and not from a damaged
    // password value.
    Station tStation;
    EXPECT_EQ(tStation.LoginMd5("ndmp", kPassword), 0);
}

TEST_F(NdmpAgentLogin, TextOnlyFromLoopbackUnlessAllowed)
{
    /* A second address of the namespace: a station there is no loopback peer. */
    RunResult tAddress = RunProgram({"/usr/sbin/ip", "addr", "add", "10.231.54.1/32", "dev", "lo"});
    ASSERT_EQ(tAddress.iStatus, 0) << tAddress.strOutput;
    ASSERT_TRUE(StartAgent());
    // Returns the offered types in the order sent, 1 for TEXT and 2 for MD5, so {2, 1} also checks
    // that MD5 comes first. A missing or undecodable reply gives an empty list, which matches no
    // expectation.
    auto AuthTypes = [](Station &s) {
        std::vector<long> v;
        if (s.Request(kServerInfo) != 0) {
            return v;
        }
        NdmpConfigGetServerInfoReplyO oReply = nullptr;
        if (s.Body(&oReply, NDMP_CONFIG_GET_SERVER_INFO_REPLY_MAGIC)) {
            for (ListNodeO o = oReply->oAuthType->oFirst; o != nullptr; o = o->oNext) {
                v.push_back(static_cast<NdmpAuthTypeS *>(o->oData)->lAuthType);
            }
            ObjRelease(oReply);
        }
        return v;
    };
    {
        Station tRemote("10.231.54.1", "10.231.54.1");
        ASSERT_TRUE(tRemote.Greeted());
        EXPECT_EQ(AuthTypes(tRemote), (std::vector<long>{2}));
        EXPECT_EQ(tRemote.Request(kAuthAttr, Words({1})), 9);
        // The password is right, yet the answer is 9 and not 4: TEXT is refused as a type, and the
        // MD5 login on the same connection still succeeds.
        EXPECT_EQ(tRemote.LoginText("ndmp", kPassword), 9);
        EXPECT_EQ(tRemote.LoginMd5("ndmp", kPassword), 0);
    }
    {
        Station tLocal("127.0.0.1");
        ASSERT_TRUE(tLocal.Greeted());
        EXPECT_EQ(AuthTypes(tLocal), (std::vector<long>{2, 1}));
        EXPECT_EQ(tLocal.Request(kAuthAttr, Words({1})), 0);
        EXPECT_EQ(tLocal.LoginText("ndmp", kPassword), 0);
    }
    std::string strCfg = ReadWholeFile(m_strHome + "/config/ketterow.cfg");
    // Replaces the stanza heading with itself plus the new key, which leaves the account and the
    // other keys in place.
    Config("ketterow.cfg", std::regex_replace(strCfg, std::regex("\\[NDMP\\]\n"), "[NDMP]\nAllow Text Login=TRUE\n"));
    Station tAllowed("10.231.54.1", "10.231.54.1");
    ASSERT_TRUE(tAllowed.Greeted());
    EXPECT_EQ(AuthTypes(tAllowed), (std::vector<long>{2, 1}));
    EXPECT_EQ(tAllowed.LoginText("ndmp", kPassword), 0);
}

} // namespace
