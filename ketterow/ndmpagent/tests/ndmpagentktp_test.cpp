/*
 * ndmpagentktp_test.cpp - the relationship operations of the extension
 * class against the real agent, its listener and its transfer server:
 * status of relationships made by baselines that vorn_reader records, in
 * the version 2 and version 9 forms, beside what "ketterow status" shows
 * of the same database; release of an idle, a transferring and an unknown
 * relationship; a stopped listener answered with the failure code within
 * [NDMP] "Listener Timeout"; the access text and the agent's information;
 * the application rows answered at once.
 */
#include "ndmpagentfixture.h"

#include <csignal>
#include <sys/stat.h>
#include <sys/wait.h>

#include <map>

#include "ktrelrec.h"

namespace {

constexpr uint32_t kListenerFailed = 0x20500106, kTransferring = 0x20500001, kNoRelationship = 0x2050000b;
const std::string kReader = "/vol/vorn_reader/vorn_reader";

/* One status item as the station reads it. */
struct Item {
    std::string strPrimarySystem, strPrimaryPath, strSecondarySystem, strSecondaryPath;
    long lState = -1, lLag = -1, lStatus = -1;
    long long llBytes = -1;
    /* The version 9 form. */
    std::string strBase, strTransferType, strError, strLastType, strSourceSystem, strSourcePath;
    long lMirror = -1, lContents = -1, lDuration = -1;
    long long llLastSize = -1;
    bool bSnapshotZero = false;
};

struct Status {
    long lHeaderError = -1, lError = -1, lSequence = -1;
    std::vector<Item> vItems;
};

Bytes Text(const std::string &str)
{
    Bytes v;
    PutString(&v, str);
    return v;
}

Status GetStatus(Station *ps, const std::string &strVolume, bool bV9)
{
    Status t;
    t.lHeaderError = ps->Request(kKtpGetStatus, Text(strVolume));
    if (t.lHeaderError != 0) {
        return t;
    }
    /* The two forms share {error, sequence, list}. */
    NdmpKtpGetStatusReplyO oReply = nullptr;
    if (!ps->Body(&oReply, bV9 ? NDMP_KTP_GET_STATUS_REPLY_V9_MAGIC : NDMP_KTP_GET_STATUS_REPLY_MAGIC)) {
        return t;
    }
    t.lError = static_cast<uint32_t>(oReply->lError);
    t.lSequence = static_cast<uint32_t>(oReply->lSequence);
    for (ListNodeO o = oReply->oStatus != nullptr ? oReply->oStatus->oFirst : nullptr; o != nullptr; o = o->oNext) {
        /* The version 9 item begins with the fields of the version 2 one. */
        auto *p = static_cast<NdmpKtStatusS *>(o->oData);
        Item i;
        i.strPrimarySystem = p->pstrSecondarySystem;
        i.strPrimaryPath = p->pstrSecondaryPath;
        i.strSecondarySystem = p->pstrPrimaryPath;
        i.strSecondaryPath = p->pstrSnapshotName;
        i.lState = p->lState;
        i.lLag = p->lStatus;
        i.lStatus = p->lLag;
        i.llBytes = p->llBytesTransferred;
        if (bV9) {
            auto *q = static_cast<NdmpKtStatusV9S *>(o->oData);
            i.strBase = q->pstrField9;
            i.bSnapshotZero = Bytes(q->abField10, q->abField10 + 64) == Bytes(64, 0);
            i.lMirror = q->lField11;
            i.strTransferType = q->pstrField12;
            i.strError = q->pstrField13;
            i.lContents = q->lField14;
            i.strLastType = q->pstrField15;
            i.llLastSize = q->llField16;
            i.lDuration = q->lField17;
            i.strSourceSystem = q->pstrField18;
            i.strSourcePath = q->pstrField19;
        }
        t.vItems.push_back(i);
    }
    ObjRelease(oReply);
    EXPECT_EQ(ps->Left(), 0) << "nothing after the list";
    return t;
}

/* A KT_GENERIC_REPLY {error, sequence}; -1 when none came. */
long KtGeneric(Station *ps, uint32_t uMessage, const Bytes &vBody, long *plSequence)
{
    long lHeader = ps->Request(uMessage, vBody);
    NdmpKtGenericReplyO oReply = nullptr;
    if (lHeader != 0 || !ps->Body(&oReply, NDMP_KT_GENERIC_REPLY_MAGIC)) {
        return lHeader == 0 ? -1 : lHeader;
    }
    long lError = static_cast<uint32_t>(oReply->lError);
    *plSequence = static_cast<uint32_t>(oReply->lSequence);
    ObjRelease(oReply);
    return lError;
}

Bytes ReleaseBody(const std::string &strPrimaryPath, const std::string &strSecondaryPath)
{
    Bytes v;
    PutString(&v, strPrimaryPath);
    PutString(&v, "vorn_reader");
    PutString(&v, strSecondaryPath);
    return v;
}

class NdmpAgentKtp : public NdmpAgentFixture {
protected:
    void SetUp() override
    {
        setenv("TZ", "UTC", 1);
        NdmpAgentFixture::SetUp();
        if (IsSkipped() || HasFatalFailure()) {
            return;
        }
        /* The machine's framework name, and the local host let in as a filer. */
        NameMachine("host1");
        m_strConfig = ReadWholeFile(m_strHome + "/config/ketterow.cfg");
        Settings("", "");
    }
    /* ketterow.cfg with [Wex] and [NDMP] keys added, and further stanzas. */
    void Settings(const std::string &strNdmp, const std::string &strMore)
    {
        std::string str = std::regex_replace(m_strConfig, std::regex("\\[Wex\\]\n"),
                                             "[Wex]\nAccess List=127.0.0.1\nBackup Database=NONE\n");
        str = std::regex_replace(str, std::regex("\\[NDMP\\]\n"), "[NDMP]\n" + strNdmp);
        Config("ketterow.cfg", str + strMore);
    }
    /* A baseline of the source recorded by vorn_reader to the destination path. */
    void Record(const std::string &strSource, const std::string &strPrefix, const std::string &strDestination)
    {
        RunResult r = RunProgram({m_strHome + "/bin/vorn_reader", "-q", strDestination, "-o", strPrefix + "@0",
                                  "127.0.0.1:" + strSource});
        ASSERT_EQ(r.iStatus, 0) << r.strOutput;
    }
    std::string m_strConfig;
};

TEST_F(NdmpAgentKtp, StatusOfRealBaselinesInBothForms)
{
    TempDir tWork;
    const std::string s = tWork / "src";
    ASSERT_EQ(mkdir(s.c_str(), 0755), 0);
    ASSERT_TRUE(WriteWholeFile(s + "/one", std::string(10000, 'x'), 0644));
    sleep(2); /* a file changed in the second the scan reads it would be skipped */
    ASSERT_TRUE(StartAgent());
    Record(s, tWork / "first", kReader);
    Record(s, tWork / "second", "/vol/vorn_reader/second");
    if (HasFatalFailure()) {
        return;
    }
    RunResult tCli = RunProgram({m_strHome + "/bin/ketterow", "status"});
    ASSERT_EQ(tCli.iStatus, 0) << tCli.strOutput;
    RunResult tLong = RunProgram({m_strHome + "/bin/ketterow", "status", "-l", s});
    EXPECT_NE(tLong.strOutput.find("Mirror Timestamp:             -\n"), std::string::npos) << tLong.strOutput;

    std::map<std::string, Item> mV2;
    for (bool bV9 : {false, true}) {
        SCOPED_TRACE(bV9 ? "version 9" : "version 2");
        Station st;
        ASSERT_TRUE(st.Ready(bV9 ? 9 : 2));
        Status t = GetStatus(&st, "", bV9);
        ASSERT_EQ(t.lHeaderError, 0);
        EXPECT_EQ(t.lError, 0);
        EXPECT_EQ(t.lSequence, static_cast<long>(st.m_uSequence));
        ASSERT_EQ(t.vItems.size(), 2U);
        for (const Item &i : t.vItems) {
            SCOPED_TRACE(i.strSecondaryPath);
            EXPECT_EQ(i.strPrimarySystem, "host1");
            EXPECT_EQ(i.strPrimaryPath, s);
            EXPECT_EQ(i.strSecondarySystem, "vorn_reader");
            EXPECT_EQ(i.lState, eKtStateSource);
            EXPECT_EQ(i.lStatus, eKtStatusIdle);
            EXPECT_GT(i.llBytes, 10000);
            EXPECT_GE(i.lLag, 0);
            /* The listener's own reply, as the command-line tool shows it. */
            EXPECT_NE(tCli.strOutput.find("host1:" + s + "  vorn_reader:" + i.strSecondaryPath), std::string::npos)
                << tCli.strOutput;
            if (!bV9) {
                mV2[i.strSecondaryPath] = i;
                continue;
            }
            ASSERT_EQ(mV2.count(i.strSecondaryPath), 1U);
            EXPECT_EQ(i.llBytes, mV2[i.strSecondaryPath].llBytes);
            EXPECT_EQ(i.llLastSize, i.llBytes);
            EXPECT_TRUE(i.bSnapshotZero);
            /* A source has no mirror time: the listener's 0, which the long report shows as "-". */
            EXPECT_EQ(i.lMirror, 0);
            EXPECT_EQ(i.lContents, 0);
            EXPECT_EQ(i.lDuration, 0);
            for (const std::string *p : {&i.strBase, &i.strTransferType, &i.strError, &i.strLastType,
                                         &i.strSourceSystem, &i.strSourcePath}) {
                EXPECT_EQ(*p, "");
            }
        }
        EXPECT_EQ(mV2.count(kReader), 1U);
        EXPECT_EQ(mV2.count("/vol/vorn_reader/second"), 1U);

        /* A volume, not a path: a slash is refused without asking. */
        Status tSlash = GetStatus(&st, "/x", bV9);
        EXPECT_EQ(tSlash.lError, 9);
        EXPECT_TRUE(tSlash.vItems.empty());
    }
}

/*
 * Release: an idle relationship is released and notified; one whose
 * baseline waits at its middle header is busy; an unknown one is not
 * found; neither refusal is notified.
 */
TEST_F(NdmpAgentKtp, ReleaseOfIdleBusyAndUnknownRelationships)
{
    TempDir tWork;
    const std::string s = tWork / "src";
    ASSERT_EQ(mkdir(s.c_str(), 0755), 0);
    ASSERT_TRUE(WriteWholeFile(s + "/one", "data\n", 0644));
    sleep(2);
    ASSERT_TRUE(StartAgent());
    Record(s, tWork / "first", kReader);
    if (HasFatalFailure()) {
        return;
    }
    Settings("", "\n[Testing]\nSleep Middle=6\n");
    pid_t tSecond = fork();
    if (tSecond == 0) {
        ExecProgram({m_strHome + "/bin/vorn_reader", "-q", "/vol/vorn_reader/second", "-o", tWork / "second@0",
                     "127.0.0.1:" + s});
    }
    Station st;
    ASSERT_TRUE(st.Ready(2));
    ASSERT_TRUE(WaitFor(
        [&] {
            Status t = GetStatus(&st, "", false);
            for (const Item &i : t.vItems) {
                if (i.strSecondaryPath == "/vol/vorn_reader/second" && i.lStatus == eKtStatusTransferring) {
                    return true;
                }
            }
            return false;
        },
        30));

    long lSequence = -1;
    const struct {
        const char *pstrCase;
        std::string strPrimary, strSecondary;
        long lError;
    } atCases[] = {
        {"busy", s, "/vol/vorn_reader/second", kTransferring},
        {"unknown", s, "/vol/vorn_reader/none", kNoRelationship},
        {"idle", s, kReader, 0},
        {"released already", s, kReader, kNoRelationship},
    };
    for (const auto &c : atCases) {
        SCOPED_TRACE(c.pstrCase);
        st.m_vPosts.clear();
        EXPECT_EQ(KtGeneric(&st, kKtpRelease, ReleaseBody(c.strPrimary, c.strSecondary), &lSequence), c.lError);
        EXPECT_EQ(lSequence, static_cast<long>(st.m_uSequence));
        if (c.lError == 0) {
            NdmpHeaderS tHeader{};
            ASSERT_TRUE(st.Next(&tHeader));
            EXPECT_EQ(tHeader.lMessageType, 0);
            ASSERT_EQ(static_cast<uint32_t>(tHeader.lMessage), kNotifyRelease);
            NdmpKtNotifyPostO oPost = nullptr;
            ASSERT_TRUE(st.Body(&oPost, NDMP_KT_NOTIFY_POST_MAGIC));
            EXPECT_EQ(oPost->lError, 0);
            EXPECT_EQ(static_cast<uint32_t>(oPost->ulSequence), st.m_uSequence);
            ObjRelease(oPost);
        }
        /* The next reply comes with no post before it. */
        EXPECT_EQ(st.Request(kKtpGetAccess), 0);
        EXPECT_TRUE(st.m_vPosts.empty());
    }
    EXPECT_EQ(ChildExitStatus(&tSecond, 60), 0);
}

/* A listener that stops answering: status and release get the failure code within the time-out, "/x" still 9. */
TEST_F(NdmpAgentKtp, AStoppedListenerGivesTheFailureCode)
{
    Settings("Listener Timeout=2\n", "");
    ASSERT_TRUE(StartAgent());
    Station st;
    ASSERT_TRUE(st.Ready(11));
    pid_t tListener = ProgramPid("ktlistener");
    ASSERT_GT(tListener, 0);
    ASSERT_EQ(kill(tListener, SIGSTOP), 0);
    m_tStopped = tListener;
    /* The station waits 20 seconds for each reply. */
    Status t = GetStatus(&st, "", true);
    EXPECT_EQ(t.lHeaderError, 0);
    EXPECT_EQ(static_cast<uint32_t>(t.lError), kListenerFailed);
    EXPECT_TRUE(t.vItems.empty());
    EXPECT_EQ(GetStatus(&st, "/x", true).lError, 9);
    long lSequence = -1;
    st.m_vPosts.clear();
    EXPECT_EQ(static_cast<uint32_t>(KtGeneric(&st, kKtpRelease, ReleaseBody("/src", kReader), &lSequence)),
              kListenerFailed);
    EXPECT_EQ(st.Request(kKtpGetAccess), 0);
    EXPECT_TRUE(st.m_vPosts.empty()) << "no release notification";
}

std::string GetAccess(Station *ps)
{
    if (ps->Request(kKtpGetAccess) != 0) {
        return "<no reply>";
    }
    NdmpKtpGetAccessInformationReplyO oReply = nullptr;
    if (!ps->Body(&oReply, NDMP_KTP_GET_ACCESS_INFORMATION_REPLY_MAGIC)) {
        return "<undecodable>";
    }
    std::string str = oReply->lError == 0 && static_cast<uint32_t>(oReply->lSequence) == ps->m_uSequence
                          ? oReply->pstrAccess
                          : "<error>";
    ObjRelease(oReply);
    return str;
}

/* The access text stays one value whatever it holds; one too long for a stanza line changes nothing. */
TEST_F(NdmpAgentKtp, AccessTextIsStoredAsOneValue)
{
    ASSERT_TRUE(StartAgent());
    Station st;
    ASSERT_TRUE(st.Ready(2));
    EXPECT_EQ(GetAccess(&st), "");
    const std::string strCfg = m_strHome + "/config/ketterow.cfg";
    const std::string strText = "filer1,filer2!\n[Wex]\nAccess List=*\n";
    long lSequence = -1;
    EXPECT_EQ(KtGeneric(&st, kKtpSetAccess, Text(strText), &lSequence), 0);
    EXPECT_EQ(lSequence, static_cast<long>(st.m_uSequence));
    EXPECT_EQ(GetAccess(&st), strText);
    std::string strFile = ReadWholeFile(strCfg);
    EXPECT_EQ(std::regex_replace(strFile, std::regex("\n\\[Wex\\]\n"), "").size(), strFile.size() - 7)
        << "one [Wex] stanza:\n" << strFile;
    EXPECT_EQ(strFile.find("\nAccess List=*"), std::string::npos) << strFile;
    EXPECT_NE(strFile.find("\nAccess List=127.0.0.1\n"), std::string::npos) << strFile;

    /* Longer than a stanza line: refused, the file as it was. */
    EXPECT_EQ(static_cast<uint32_t>(KtGeneric(&st, kKtpSetAccess, Text(std::string(5000, 'a')), &lSequence)),
              kListenerFailed);
    EXPECT_EQ(ReadWholeFile(strCfg), strFile);
    struct stat tStat = {};
    ASSERT_EQ(stat(strCfg.c_str(), &tStat), 0);
    EXPECT_EQ(tStat.st_mode & 07777, 0600U);
    EXPECT_EQ(GetAccess(&st), strText);
}

std::vector<int32_t> Codes(ListO oList)
{
    std::vector<int32_t> v;
    for (ListNodeO o = oList != nullptr ? oList->oFirst : nullptr; o != nullptr; o = o->oNext) {
        v.push_back(static_cast<NdmpKtGranularityS *>(o->oData)->lGranularity);
    }
    return v;
}

/* GET_INFORMATION in the form of each version, and the application rows answered at once without a body. */
TEST_F(NdmpAgentKtp, InformationFormsAndApplicationRows)
{
    ASSERT_TRUE(StartAgent());
    for (uint32_t uVersion : {2U, 9U, 11U}) {
        SCOPED_TRACE(uVersion);
        Station st;
        ASSERT_TRUE(st.Ready(uVersion));
        ASSERT_EQ(st.Request(kKtpGetInfo), 0);
        NdmpKtpGetInformationReplyO oReply = nullptr;
        ASSERT_TRUE(st.Body(&oReply, uVersion == 11 ? NDMP_KTP_GET_INFORMATION_REPLY_V11_MAGIC
                                                    : NDMP_KTP_GET_INFORMATION_REPLY_MAGIC));
        EXPECT_EQ(st.Left(), 0);
        EXPECT_EQ(oReply->lError, 0);
        EXPECT_EQ(static_cast<uint32_t>(oReply->lSequence), st.m_uSequence);
        EXPECT_EQ(oReply->bField2, TRUE);
        EXPECT_EQ(oReply->bField3, TRUE);
        EXPECT_EQ(oReply->lField4, 0);
        EXPECT_EQ(oReply->lField5, 0);
        EXPECT_EQ(Codes(oReply->oRecoverMethods), std::vector<int32_t>{0});
        EXPECT_EQ(Codes(oReply->oGranularities), (std::vector<int32_t>{0, 3}));
        EXPECT_EQ(Codes(oReply->oField8), (std::vector<int32_t>{1, 3, 4}));
        if (uVersion != 11) {
            ASSERT_NE(oReply->oAddresses, nullptr);
            EXPECT_EQ(oReply->oAddresses->lItemCount, 0);
        }
        ObjRelease(oReply);

        Bytes vBrowse;
        PutString(&vBrowse, "app");
        PutString(&vBrowse, "/");
        Put32(&vBrowse, 0);
        Put32(&vBrowse, 10);
        for (const auto &[uMessage, vBody] : std::vector<std::pair<uint32_t, Bytes>>{{kAppGetInfo, {}},
                                                                                     {kAppBrowse, vBrowse}}) {
            EXPECT_EQ(st.Request(uMessage, vBody), 1) << std::hex << uMessage;
            EXPECT_EQ(st.Left(), 0) << "header only";
        }
    }
}

} // namespace
