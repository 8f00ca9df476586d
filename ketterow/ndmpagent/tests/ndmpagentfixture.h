/*
 * ndmpagentfixture.h - the installed agent (testsupport/agentfixture.h)
 * with its NDMP password set by ktpassword from a pipe, and a scripted
 * station: requests laid out here word by word, replies and posts decoded
 * with the project's codec.
 */
#ifndef KT_NDMPAGENT_TESTS_NDMPAGENTFIXTURE_H
#define KT_NDMPAGENT_TESTS_NDMPAGENTFIXTURE_H

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <cstring>
#include <memory>
#include <regex>
#include <string>
#include <vector>

#include "agentfixture.h"
#include "ndmp.h"
#include "ndmpcatalogue.h"
#include "sysfixture.h"
#include "xdr.h"

using Bytes = std::vector<uint8_t>;

inline void Put32(Bytes *pv, uint32_t u)
{
    for (int i = 3; i >= 0; --i) {
        pv->push_back(static_cast<uint8_t>(u >> (8 * i)));
    }
}

inline void PutString(Bytes *pv, const std::string &s)
{
    Put32(pv, static_cast<uint32_t>(s.size()));
    pv->insert(pv->end(), s.begin(), s.end());
    while (pv->size() % 4 != 0) {
        pv->push_back(0);
    }
}

inline Bytes Words(std::initializer_list<uint32_t> l)
{
    Bytes v;
    for (uint32_t u : l) {
        Put32(&v, u);
    }
    return v;
}

/* NDMP codes the tests use. */
constexpr uint32_t kConnectOpen = 0x900, kClientAuth = 0x901, kConnectClose = 0x902, kServerAuth = 0x903;
constexpr uint32_t kHostInfo = 0x100, kAuthAttr = 0x103, kFsInfo = 0x105, kServerInfo = 0x108;
constexpr uint32_t kSetExtList = 0x109, kGetExtList = 0x10a, kLogMessage = 0x603, kNotifyConnected = 0x502;
constexpr uint32_t kSnapGetServerInfo = 0x20500104, kSnapDirList = 0x2050010d, kKtpGetStatus = 0x20500405;
constexpr uint32_t kAppBrowse = 0x20500901;
constexpr uint32_t kAppGetInfo = 0x20500900, kKtpRelease = 0x20500408, kKtpGetAccess = 0x20500409;
constexpr uint32_t kKtpSetAccess = 0x2050040a, kKtpGetInfo = 0x2050040b, kNotifyRelease = 0x20500483;

/* One station connection on the project's codec. */
class Station {
public:
    /* Connects to port 10000 of the address, from the address when given, and reads the greeting. */
    explicit Station(const char *pstrTo = "127.0.0.1", const char *pstrFrom = nullptr)
    {
        m_iFd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in tTo{};
        tTo.sin_family = AF_INET;
        tTo.sin_port = htons(10000);
        inet_pton(AF_INET, pstrTo, &tTo.sin_addr);
        if (pstrFrom != nullptr) {
            sockaddr_in tFrom{};
            tFrom.sin_family = AF_INET;
            inet_pton(AF_INET, pstrFrom, &tFrom.sin_addr);
            bind(m_iFd, reinterpret_cast<sockaddr *>(&tFrom), sizeof tFrom);
        }
        timeval tWait{20, 0};
        setsockopt(m_iFd, SOL_SOCKET, SO_RCVTIMEO, &tWait, sizeof tWait);
        if (connect(m_iFd, reinterpret_cast<sockaddr *>(&tTo), sizeof tTo) != 0) {
            close(m_iFd);
            m_iFd = -1;
            return;
        }
        XdrInitialize(&m_oXdr, gatXdrObjects);
        XdrAddDefinitions(m_oXdr, gatNdmpSnapObjectsV2);
        XdrAddDefinitions(m_oXdr, gatNdmpAppObjectsV9);
        XdrReceiveBufferInitialize(&m_oReceive);
        NdmpHeaderS tGreeting{};
        m_bGreeted = Next(&tGreeting) && tGreeting.lMessage == static_cast<int32_t>(kNotifyConnected);
        NdmpNotifyConnectedPostO oPost = nullptr;
        m_bGreeted = m_bGreeted && Body(&oPost, NDMP_NOTIFY_CONNECTED_POST_MAGIC) && oPost->lReason == 0 &&
                     oPost->ulProtocolVersion == 4;
        if (oPost != nullptr) {
            ObjRelease(oPost);
        }
    }
    ~Station()
    {
        if (m_iFd >= 0) {
            close(m_iFd);
        }
        for (void *o : {static_cast<void *>(m_oReceive), static_cast<void *>(m_oXdr)}) {
            if (o != nullptr) {
                ObjRelease(o);
            }
        }
    }
    bool Greeted() const { return m_bGreeted; }

    /* Sends one record: the header (request unless told) and the body as laid out. */
    bool Send(uint32_t uMessage, const Bytes &vBody = {}, uint32_t uType = 0, uint32_t uReplySequence = 0)
    {
        Bytes v;
        Put32(&v, 0x80000000U | static_cast<uint32_t>(24 + vBody.size()));
        for (uint32_t u : {++m_uSequence, 1700000000U, uType, uMessage, uReplySequence, 0U}) {
            Put32(&v, u);
        }
        v.insert(v.end(), vBody.begin(), vBody.end());
        return SendRaw(v);
    }
    bool SendRaw(const Bytes &v) { return write(m_iFd, v.data(), v.size()) == static_cast<ssize_t>(v.size()); }

    /* The next record's header; its body waits for Body(). */
    bool Next(NdmpHeaderS *ptHeader)
    {
        for (;;) {
            long lResult = XdrReceiveRecord(m_iFd, m_oReceive, nullptr);
            if (lResult == eXdrResultDone) {
                break;
            }
            if (lResult != eXdrResultMore) {
                return false;
            }
            pollfd t{m_iFd, POLLIN, 0};
            if (poll(&t, 1, 20000) != 1) {
                return false;
            }
        }
        m_lRecordSize = XdrReceiveBufferLeft(m_oReceive);
        void *o = nullptr;
        if (!XdrObjectReceive(&o, m_oXdr, m_oReceive, NDMP_HEADER_MAGIC)) {
            return false;
        }
        *ptHeader = *static_cast<NdmpHeaderO>(o);
        ObjRelease(o);
        return true;
    }
    template <typename T> bool Body(T **poBody, long lMagic)
    {
        void *o = nullptr;
        if (!XdrObjectReceive(&o, m_oXdr, m_oReceive, lMagic)) {
            return false;
        }
        *poBody = static_cast<T *>(o);
        return true;
    }
    /* Bytes of the last record not yet decoded. */
    long Left() { return XdrReceiveBufferLeft(m_oReceive); }
    long RecordSize() const { return m_lRecordSize; }

    /*
     * Sends a request and reads up to its reply (posts before it are kept
     * in m_vPosts with the decoded LOG_MESSAGE texts); the reply's header
     * error, -1 when none came.
     */
    long Request(uint32_t uMessage, const Bytes &vBody = {})
    {
        if (!Send(uMessage, vBody)) {
            return -1;
        }
        return Reply(uMessage);
    }
    long Reply(uint32_t uMessage)
    {
        NdmpHeaderS tHeader{};
        while (Next(&tHeader)) {
            if (tHeader.lMessageType == 0) {
                m_vPosts.push_back(tHeader);
                if (tHeader.lMessage == static_cast<int32_t>(kLogMessage)) {
                    m_vLogSizes.push_back(Left());
                }
                continue;
            }
            m_tReply = tHeader;
            if (tHeader.lMessage != static_cast<int32_t>(uMessage) ||
                tHeader.ulReplySequence != static_cast<int32_t>(m_uSequence)) {
                return -2;
            }
            return tHeader.lError;
        }
        return -1;
    }
    /* TRUE when the agent closes the connection (within 20 seconds) without sending anything more. */
    bool ClosedWithoutReply()
    {
        pollfd t{m_iFd, POLLIN, 0};
        if (poll(&t, 1, 20000) != 1) {
            return false;
        }
        char c = 0;
        return read(m_iFd, &c, 1) == 0;
    }

    /* MD5 login: a challenge, then the digest of the password with it. */
    long LoginMd5(const std::string &strUser, const std::string &strPassword)
    {
        ByteT abChallenge[64] = {};
        if (!Challenge(abChallenge)) {
            return -1;
        }
        return SendMd5(strUser, strPassword, abChallenge);
    }
    bool Challenge(ByteT abChallenge[64])
    {
        if (Request(kAuthAttr, Words({2})) != 0) {
            return false;
        }
        NdmpConfigGetAuthAttrReplyO oReply = nullptr;
        bool bGot = Body(&oReply, NDMP_CONFIG_GET_AUTH_ATTR_REPLY_MAGIC) && oReply->lAuthType == 2 &&
                    oReply->oServerAttr != nullptr;
        if (bGot) {
            memcpy(abChallenge, static_cast<NdmpAuthAttrMd5S *>(oReply->oServerAttr)->abChallenge, 64);
        }
        if (oReply != nullptr) {
            ObjRelease(oReply);
        }
        return bGot;
    }
    long SendMd5(const std::string &strUser, const std::string &strPassword, const ByteT abChallenge[64])
    {
        ByteT abDigest[16] = {};
        NdmpMd5Digest(abDigest, strPassword.c_str(), abChallenge);
        Bytes v = Words({2});
        PutString(&v, strUser);
        v.insert(v.end(), abDigest, abDigest + 16);
        return Request(kClientAuth, v);
    }
    /*
     * Selects a version of the extension class 0x2050 the way the project's
     * library client does (CONFIG_GET_EXT_LIST, then CONFIG_SET_EXT_LIST
     * {0x2050, version}); the error of the second, -1 when the first failed.
     */
    long Extension(uint32_t uVersion)
    {
        if (Request(kGetExtList) != 0) {
            return -1;
        }
        return Request(kSetExtList, Words({1, 0x2050, uVersion}));
    }
    /* MD5 login and an extension version: TRUE when both are accepted. */
    bool Ready(uint32_t uVersion)
    {
        return Greeted() && LoginMd5("ndmp", "Tr0ub4dor&3") == 0 && Extension(uVersion) == 0;
    }
    long LoginText(const std::string &strUser, const std::string &strPassword)
    {
        Bytes v = Words({1});
        PutString(&v, strUser);
        PutString(&v, strPassword);
        return Request(kClientAuth, v);
    }

    int m_iFd = -1;
    XdrO m_oXdr = nullptr;
    XdrReceiveBufferO m_oReceive = nullptr;
    uint32_t m_uSequence = 0;
    bool m_bGreeted = false;
    long m_lRecordSize = 0;
    NdmpHeaderS m_tReply{};
    std::vector<NdmpHeaderS> m_vPosts;
    std::vector<long> m_vLogSizes; /* body bytes of each LOG_MESSAGE post */
};

constexpr const char *kPassword = "Tr0ub4dor&3";

class NdmpAgentFixture : public AgentFixture {
protected:
    void SetUp() override
    {
        AgentFixture::SetUp();
        if (IsSkipped() || HasFatalFailure()) {
            return;
        }
        m_strFailureTrace = "ndmpagent";
        /* A closed trace file stays as written: crushbox would pack it. */
        unlink((m_strHome + "/bin/crushbox").c_str());
        /* The agents' traces go to files, so a test can read what one did. */
        std::string strConfigure = ReadWholeFile(m_strHome + "/config/configure.cfg");
        strConfigure = std::regex_replace(strConfigure, std::regex("Trace To File=[A-Z]*"), "Trace To File=TRUE");
        Config("configure.cfg", strConfigure);
        SetNdmp("Account=ndmp\n", "locked");
        ASSERT_TRUE(SetPassword(kPassword).iStatus == 0);
    }
    /* Writes [NDMP] with its keys and [NDMP:Password] with a stored value anew. */
    void SetNdmp(const std::string &strKeys, const std::string &strStored)
    {
        std::string strCfg = ReadWholeFile(m_strHome + "/config/ketterow.cfg");
        size_t n = strCfg.find("[NDMP]");
        if (n != std::string::npos) {
            strCfg.erase(n);
        }
        Config("ketterow.cfg", strCfg + "[NDMP]\n" + strKeys + "\n[NDMP:Password]\nValue=" + strStored + "\n");
    }
    /* ktpassword of the home with the password on a pipe. */
    RunResult SetPassword(const std::string &strPassword)
    {
        RunOptions tOptions;
        tOptions.optStdin = strPassword + "\n";
        tOptions.vEnv = {"KTHOME=" + m_strHome};
        return RunProgram({m_strHome + "/bin/ktpassword"}, tOptions);
    }
    std::string AgentTraces() const
    {
        return RunProgram({"/bin/sh", "-c", "cat '" + m_strHome + "'/trace/ndmpagent* 2>/dev/null"}).strOutput;
    }
    /* The machine's framework name: configure.cfg [Machine] "Name". */
    void NameMachine(const std::string &strName)
    {
        std::string strConfigure = ReadWholeFile(m_strHome + "/config/configure.cfg");
        Config("configure.cfg", std::regex_replace(strConfigure, std::regex("\\[Machine\\]\n"),
                                                   "[Machine]\nName=" + strName + "\n"));
    }
    /* TRUE once no ndmpagent of this home runs (within 20 seconds). */
    bool NoAgentLeft()
    {
        return WaitFor([&] { return ProgramPid("ndmpagent") == 0; }, 20);
    }
};

/*
 * The agent in a private mount namespace of the test: the agent inherits
 * it, so what a test mounts never reaches the machine; the mounts are
 * undone at the end.
 */
template <typename Base>
class NdmpAgentMountsFixture : public Base {
protected:
    void SetUp() override
    {
        if (unshare(CLONE_NEWNS) != 0 || mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) {
            GTEST_SKIP() << "private mount namespaces are not permitted here";
        }
        Base::SetUp();
    }
    void TearDown() override
    {
        Base::TearDown();
        for (const std::string &str : m_vMounts) {
            umount2(str.c_str(), MNT_DETACH);
        }
    }
    /* mount <options...> at strAt, made when missing; FALSE (and why, printed) when it cannot be had. */
    bool MountAt(const std::string &strAt, const std::vector<std::string> &vMount)
    {
        mkdir(strAt.c_str(), 0755);
        std::vector<std::string> vArgs = {"/usr/bin/mount"};
        vArgs.insert(vArgs.end(), vMount.begin(), vMount.end());
        vArgs.push_back(strAt);
        RunResult t = RunProgram(vArgs);
        if (t.iStatus != 0) {
            printf("mount %s: %s\n", strAt.c_str(), t.strOutput.c_str());
            return false;
        }
        m_vMounts.push_back(strAt);
        return true;
    }
    std::vector<std::string> m_vMounts;
};

#endif
