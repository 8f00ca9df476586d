/*
 * The agent's protocol: CONNECT_OPEN and the version tables, unknown codes,
 * bad bodies, station replies, the rows that need a login, CONNECT_CLOSE, an
 * undecodable header, the extension-list handshake with the activation of
 * each extension version, and the listener's death.
 */
#include "ndmpagentfixture.h"

#include <signal.h>

namespace {

class NdmpAgentProtocol : public NdmpAgentFixture {};

/* A list of {class, version} pairs as CONFIG_SET_EXT_LIST carries it. */
Bytes Pairs(std::initializer_list<std::pair<uint32_t, uint32_t>> l)
{
    // The count goes first, then two words for each pair: {{0x2050, 9}} becomes 1, 0x2050, 9, and
    // an empty list is the single word 0.
    Bytes v = Words({static_cast<uint32_t>(l.size())});
    for (auto [uClass, uVersion] : l) {
        Put32(&v, uClass);
        Put32(&v, uVersion);
    }
    return v;
}

// Two connections compare the version tables: the first stays on version 4 because its
// CONNECT_OPEN attempts are refused, the second changes to version 3. On each, requests are tried
// before and after the login, so that an answer of 4 can be told from a row that does not exist.
TEST_F(NdmpAgentProtocol, ConnectOpenAndTheRowsBeforeLogin)
{
    ASSERT_TRUE(StartAgent());
    {
        Station s;
        ASSERT_TRUE(s.Greeted());
        EXPECT_EQ(s.Request(kConnectOpen, Words({2})), 9);
        EXPECT_EQ(s.RecordSize(), 24) << "an error reply is the header alone";
        /* Still version 4: the host information needs the login there. */
        EXPECT_EQ(s.Request(kHostInfo), 4);
        // Version 3 is acceptable in itself, as the second connection shows; here it gets 19
        // because other requests came first.
        EXPECT_EQ(s.Request(kConnectOpen, Words({3})), 19) << "after another request";
        EXPECT_EQ(s.Request(kFsInfo), 4);
        EXPECT_EQ(s.Request(kServerAuth, Words({2})), 4);
        /* Before the login version 4 answers the server information blank, with the types offered. */
        ASSERT_EQ(s.Request(kServerInfo), 0);
        NdmpConfigGetServerInfoReplyO oInfo = nullptr;
        ASSERT_TRUE(s.Body(&oInfo, NDMP_CONFIG_GET_SERVER_INFO_REPLY_MAGIC));
        EXPECT_STREQ(oInfo->pstrVendorName, "");
        EXPECT_STREQ(oInfo->pstrProductName, "");
        EXPECT_STREQ(oInfo->pstrRevisionNumber, "");
        ObjRelease(oInfo);
        ASSERT_EQ(s.LoginMd5("ndmp", kPassword), 0);
        ASSERT_EQ(s.Request(kServerInfo), 0);
        ASSERT_TRUE(s.Body(&oInfo, NDMP_CONFIG_GET_SERVER_INFO_REPLY_MAGIC));
        EXPECT_STREQ(oInfo->pstrVendorName, "Dromley");
        EXPECT_STREQ(oInfo->pstrProductName, "Ketterow");
        EXPECT_STREQ(oInfo->pstrRevisionNumber, "Ketterow 1.0");
        ObjRelease(oInfo);
        // The same request got 4 before the login and gets 1 now, the answer of an unknown code,
        // so for this row the login is checked first.
        EXPECT_EQ(s.Request(kServerAuth, Words({2})), 1);
        EXPECT_EQ(s.Request(0x777), 1) << "an unknown code";
        EXPECT_EQ(s.Request(kAuthAttr), 18) << "a body that does not decode";
        EXPECT_EQ(s.RecordSize(), 24);
        /* A reply from the station is dropped: the next answer is that of the next request. */
        ASSERT_TRUE(s.Send(kHostInfo, Words({0}), 1, 1));
        EXPECT_EQ(s.Request(kGetExtList), 0);
        // None of the refusals above may have made the agent send the station a message of its
        // own.
        EXPECT_TRUE(s.m_vPosts.empty());
    }
    {
        Station s;
        ASSERT_TRUE(s.Greeted());
        // This has to be the first request on the connection, or it would get 19 as above.
        EXPECT_EQ(s.Request(kConnectOpen, Words({3})), 0);
        /* Version 3 answers the host information before the login, and has no extension list. */
        ASSERT_EQ(s.Request(kHostInfo), 0);
        NdmpConfigGetHostInfoReplyO oHost = nullptr;
        ASSERT_TRUE(s.Body(&oHost, NDMP_CONFIG_GET_HOST_INFO_REPLY_MAGIC));
        EXPECT_STRNE(oHost->pstrHostname, "");
        EXPECT_STREQ(oHost->pstrOsType, "Linux");
        ObjRelease(oHost);
        EXPECT_EQ(s.Request(kFsInfo), 4);
        ASSERT_EQ(s.LoginMd5("ndmp", kPassword), 0);
        EXPECT_EQ(s.Request(kGetExtList), 1);
        EXPECT_EQ(s.Request(kSetExtList, Pairs({})), 1);
        EXPECT_EQ(s.Request(kKtpGetStatus), 1) << "no extension on version 3";
        // The session survives the three refusals, and the request that got 4 before the login now
        // succeeds.
        EXPECT_EQ(s.Request(kFsInfo), 0);
    }
}

TEST_F(NdmpAgentProtocol, TheSessionEnds)
{
    ASSERT_TRUE(StartAgent());
    {
        Station s;
        ASSERT_TRUE(s.Greeted());
        ASSERT_TRUE(s.Send(kConnectClose));
        EXPECT_TRUE(s.ClosedWithoutReply());
    }
    // The process has to be gone before its traces are read, because after that it can add no more
    // lines.
    EXPECT_TRUE(NoAgentLeft());
    EXPECT_TRUE(AgentTraces().find("The session ends (status 0)") != std::string::npos) << AgentTraces();
    {
        Station s;
        ASSERT_TRUE(s.Greeted());
        /* A record of eight bytes holds no header. */
        ASSERT_TRUE(s.SendRaw(Words({0x80000008U, 1, 2})));
        // The mark 0x80000008 is the last-fragment bit plus the length 8, and exactly two words
        // follow. The framing is therefore complete, and it is the decoding of the 24-byte header
        // that fails.
        EXPECT_TRUE(s.ClosedWithoutReply());
    }
    EXPECT_TRUE(NoAgentLeft());
    // The traces may still hold the first session's lines, so the search is for status 1, which
    // that session did not write.
    std::string strTraces = AgentTraces();
    EXPECT_TRUE(strTraces.find("Failed to decode header") != std::string::npos) << strTraces;
    EXPECT_TRUE(strTraces.find("The session ends (status 1)") != std::string::npos) << strTraces;
}

TEST_F(NdmpAgentProtocol, StartUpFailuresEndWithStatusOne)
{
    /* The agent is not started: without the process manager the framework start-up fails. */
    RunOptions tOptions;
    tOptions.vEnv = {"KTHOME=" + m_strHome};
    // Each list is taken by value because the program and its time limit are inserted in front of
    // it.
    for (std::vector<std::string> vArgs : std::vector<std::vector<std::string>>{{}, {"50"}, {"-x"}, {"-50", "-51"}, {"-50"}}) {
        vArgs.insert(vArgs.begin(), {"/usr/bin/timeout", "60", m_strHome + "/bin/ndmpagent"});
        RunResult t = RunProgram(vArgs, tOptions);
        // timeout passes on the agent's own status but returns 124 when the 60 seconds run out, so
        // an agent that hangs fails here too.
        EXPECT_EQ(t.iStatus, 1) << vArgs.size() << " " << vArgs.back() << ": " << t.strOutput;
    }
}

TEST_F(NdmpAgentProtocol, ExtensionListHandshake)
{
    ASSERT_TRUE(StartAgent());
    /*
     * Whether a row is in the map in use: a known extension row decodes its
     * body first (18 for none), an unknown code gets 1.
     */
    struct Case {
        const char *pstrWhat;
        // Runs parallel to vErrors: step i must get answer i, so both lists need the same length.
        std::vector<std::pair<uint32_t, Bytes>> vSteps; /* requests before the probe */
        std::vector<long> vErrors;                       /* their answers */
        // Probes are sent without a body and in order, and they can themselves change the state:
        // in "implicit version 2" the first one selects version 2, which is why the later
        // kGetExtList gets 30.
        std::vector<std::pair<uint32_t, long>> vProbes;  /* rows and their answer */
    };
    // A refused list leaves the choice open, while an accepted one closes it. In "two versions"
    // the pair 9 and 11 gets 29 and version 1 is then accepted, so kKtpGetStatus gets 1; after the
    // empty list has selected 2, asking for 9 gets 30. Version 9 given twice counts as one
    // version.
    const Case atCases[] = {
        {"SET before GET", {{kSetExtList, Pairs({})}}, {26}, {{kGetExtList, 0}}},
        {"empty list selects 2",
         {{kGetExtList, {}}, {kSetExtList, Pairs({})}, {kSetExtList, Pairs({{0x2050, 9}})}},
         {0, 0, 30},
         {{kSnapDirList, 18}, {kKtpGetStatus, 18}, {kAppBrowse, 1}, {kGetExtList, 30}}},
        {"another class", {{kGetExtList, {}}, {kSetExtList, Pairs({{0x2051, 2}})}}, {0, 27}, {{kKtpGetStatus, 18}}},
        {"another version", {{kGetExtList, {}}, {kSetExtList, Pairs({{0x2050, 5}})}}, {0, 28}, {}},
        {"two versions",
         {{kGetExtList, {}}, {kSetExtList, Pairs({{0x2050, 9}, {0x2050, 11}})}, {kSetExtList, Pairs({{0x2050, 1}})}},
         {0, 29, 0},
         {{kSnapDirList, 18}, {kKtpGetStatus, 1}}},
        {"version 9 twice",
         {{kGetExtList, {}}, {kSetExtList, Pairs({{0x2050, 9}, {0x2050, 9}})}},
         {0, 0},
         {{kKtpGetStatus, 18}, {kAppBrowse, 18}}},
        {"version 11", {{kGetExtList, {}}, {kSetExtList, Pairs({{0x2050, 11}})}}, {0, 0}, {{kAppBrowse, 18}}},
        {"version 2", {{kGetExtList, {}}, {kSetExtList, Pairs({{0x2050, 2}})}}, {0, 0},
         {{kKtpGetStatus, 18}, {kAppBrowse, 1}}},
        {"implicit version 2", {}, {}, {{kKtpGetStatus, 18}, {kAppBrowse, 1}, {kGetExtList, 30}}},
    };
    // A selection holds for the rest of its connection, so each case needs a station of its own.
    for (const Case &t : atCases) {
        Station s;
        ASSERT_TRUE(s.Greeted()) << t.pstrWhat;
        ASSERT_EQ(s.LoginMd5("ndmp", kPassword), 0) << t.pstrWhat;
        for (size_t i = 0; i < t.vSteps.size(); ++i) {
            EXPECT_EQ(s.Request(t.vSteps[i].first, t.vSteps[i].second), t.vErrors[i]) << t.pstrWhat << " step " << i;
            // Only a successful answer carries a list to decode; an error reply is the header
            // alone.
            if (t.vSteps[i].first == kGetExtList && t.vErrors[i] == 0) {
                NdmpConfigGetExtListReplyO oReply = nullptr;
                ASSERT_TRUE(s.Body(&oReply, NDMP_CONFIG_GET_EXT_LIST_REPLY_MAGIC));
                ASSERT_EQ(oReply->oClassList->lItemCount, 1);
                auto *ptClass = static_cast<NdmpClassListS *>(oReply->oClassList->oFirst->oData);
                EXPECT_EQ(ptClass->ulClassId, 0x2050);
                std::vector<long> vVersions;
                for (ListNodeO o = ptClass->oClassVersions->oFirst; o != nullptr; o = o->oNext) {
                    vVersions.push_back(static_cast<NdmpVersionS *>(o->oData)->ulVersion);
                }
                // The order is compared as well as the content: the agent offers its versions from
                // the highest down.
                EXPECT_EQ(vVersions, (std::vector<long>{11, 9, 2, 1}));
                // The class and version nodes were reached through the reply, so it is released
                // only after the numbers have been copied out.
                ObjRelease(oReply);
            }
        }
        for (const auto &[uCode, lError] : t.vProbes) {
            EXPECT_EQ(s.Request(uCode), lError) << t.pstrWhat << std::hex << " probe 0x" << uCode;
        }
    }
    /* An extension request before the login is refused and selects nothing. */
    Station s;
    ASSERT_TRUE(s.Greeted());
    EXPECT_EQ(s.Request(kKtpGetStatus), 4);
    ASSERT_EQ(s.LoginMd5("ndmp", kPassword), 0);
    // The 0 proves that the refused request selected nothing; had it chosen version 2, this would
    // get 30.
    EXPECT_EQ(s.Request(kGetExtList), 0);
    EXPECT_EQ(s.Request(kSetExtList, Pairs({{0x2050, 1}})), 0);
    EXPECT_EQ(s.Request(kKtpGetStatus), 1) << "version 1 has no relationship rows";
    // This request succeeds without a body, so a known row shows as 0 here and not as 18.
    EXPECT_EQ(s.Request(kSnapGetServerInfo), 0) << "version 1 has the browsing rows";
    EXPECT_EQ(s.Request(kSnapDirList), 18);
}

TEST_F(NdmpAgentProtocol, ListenerDeathEndsTheAgent)
{
    ASSERT_TRUE(StartAgent());
    Station s;
    ASSERT_TRUE(s.Greeted());
    ASSERT_EQ(s.LoginMd5("ndmp", kPassword), 0);
    pid_t tListener = ProgramPid("ktlistener");
    // The pid must be positive before it goes to kill, where 0 would signal the test's own process
    // group.
    ASSERT_GT(tListener, 0);
    // SIGKILL cannot be caught, so the listener has no chance to announce its end and the agent
    // must notice it alone.
    ASSERT_EQ(kill(tListener, SIGKILL), 0);
    NdmpHeaderS tHeader{};
    // No request is outstanding, so the next record can only be one the agent sends by itself. The
    // station must get this log message first and then see the connection close.
    ASSERT_TRUE(s.Next(&tHeader));
    EXPECT_EQ(tHeader.lMessage, static_cast<int32_t>(kLogMessage));
    NdmpLogMessagePostO oPost = nullptr;
    ASSERT_TRUE(s.Body(&oPost, NDMP_LOG_MESSAGE_POST_MAGIC));
    EXPECT_EQ(oPost->lLogType, 2);
    EXPECT_STREQ(oPost->pstrEntry, "----------- ktlistener died =-----------");
    ObjRelease(oPost);
    EXPECT_TRUE(s.ClosedWithoutReply());
    EXPECT_TRUE(NoAgentLeft());
}

} // namespace
