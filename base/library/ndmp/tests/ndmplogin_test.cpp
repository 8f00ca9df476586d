/*
 * ndmplogin_test.cpp - the NDMP MD5 digest against python3's hashlib over
 * a buffer laid out by md5digest.py, and CONNECT_CLIENT_AUTH against
 * ndmjob's test daemon: MD5 accepted, a wrong password refused with log
 * record 910, attempts the server does not offer or an empty MD5 password
 * never sent.
 */
#include <gtest/gtest.h>

#include <cstdio>
#include <sys/stat.h>

#include "log.h"
#include "ndmpfixture.h"
#include "ndmpinternal.h"
#include "security.h"

namespace {

constexpr long kPort = 10000;

std::string HexOf(const uint8_t *pb, size_t n)
{
    static const char *const pstrDigits = "0123456789abcdef";
    std::string s;
    for (size_t i = 0; i < n; ++i) {
        s += pstrDigits[pb[i] >> 4];
        s += pstrDigits[pb[i] & 15];
    }
    return s;
}

/* The digest python3 computes for a password and a challenge. */
std::string PythonDigest(const std::string &strPassword, const uint8_t abChallenge[64])
{
    std::string strCommand = std::string("python3 ") + KT_NDMP_MD5_SCRIPT + " '" +
                             HexOf(reinterpret_cast<const uint8_t *>(strPassword.data()), strPassword.size()) +
                             "' " + HexOf(abChallenge, 64);
    FILE *pPipe = popen(strCommand.c_str(), "r");
    char ac[64] = "";
    if (pPipe == nullptr || fgets(ac, sizeof ac, pPipe) == nullptr) {
        ac[0] = '\0';
    }
    if (pPipe != nullptr) {
        pclose(pPipe);
    }
    std::string s(ac);
    while (!s.empty() && (s.back() == '\n' || s.back() == '\r')) {
        s.pop_back();
    }
    return s;
}

TEST(NdmpLoginTest, Md5DigestEqualsHashlibOverTheIndependentlyBuiltBuffer)
{
    uint8_t abChallenge[64];
    for (int i = 0; i < 64; ++i) {
        abChallenge[i] = static_cast<uint8_t>(0xA0 + i * 7);
    }
    const std::string astrPasswords[] = {
        "x",                                        /* challenge at 63, second copy at 127 */
        "ndmp",
        "0123456789abcdefghijklmnopqrstuv",         /* 32: exactly fills */
        "0123456789abcdefghijklmnopqrstuvWXYZ1234", /* 40: only the first 32 count */
    };
    for (const std::string &strPassword : astrPasswords) {
        ByteT abDigest[16];
        ASSERT_TRUE(NdmpMd5Digest(abDigest, strPassword.c_str(), abChallenge)) << strPassword;
        EXPECT_EQ(HexOf(abDigest, 16), PythonDigest(strPassword, abChallenge)) << strPassword;
    }
    ByteT abFirst[16];
    ByteT abCut[16];
    ASSERT_TRUE(NdmpMd5Digest(abFirst, astrPasswords[2].c_str(), abChallenge));
    ASSERT_TRUE(NdmpMd5Digest(abCut, astrPasswords[3].c_str(), abChallenge));
    EXPECT_EQ(HexOf(abFirst, 16), HexOf(abCut, 16));
    ByteT abDigest[16];
    EXPECT_FALSE(NdmpMd5Digest(abDigest, "", abChallenge));
    EXPECT_FALSE(NdmpMd5Digest(abDigest, nullptr, abChallenge));
}

/* A version-4 channel to the daemon with the MD5 challenge fetched and the daemon's offer (TEXT, MD5) set. */
NdmpChannelO DaemonChannel(NdmpO oNdmp)
{
    NdmpChannelO oChannel = nullptr;
    if (!NdmpChannelConnect(&oChannel, oNdmp, "127.0.0.1", kPort, NET_AF_INET) || !NdmpConnectOpen(oChannel, 0)) {
        return nullptr;
    }
    NdmpConfigGetAuthAttrRequestO oRequest = nullptr;
    ObjCreate(&oRequest, NdmpConfigGetAuthAttrRequestS, NDMP_CONFIG_GET_AUTH_ATTR_REQUEST_MAGIC,
              NDMP_CONFIG_GET_AUTH_ATTR_REQUEST_DESCRIPTOR, nullptr, MemGetDefaultPoolId());
    oRequest->lAuthType = NDMP_AUTH_TYPE_MD5;
    NdmpMessageO oReply = nullptr;
    bool bOk = NdmpMessageInterchange(&oReply, oChannel, 0x103, oRequest) && oReply->oBody != nullptr;
    ObjRelease(oRequest);
    if (bOk) {
        auto *ptReply = static_cast<NdmpConfigGetAuthAttrReplyS *>(oReply->oBody);
        bOk = ptReply->lError == 0 && ObjCheckType(ptReply->oServerAttr, NDMP_AUTH_ATTR_MD5_MAGIC);
        if (bOk) {
            memcpy(oChannel->atChallenge, static_cast<NdmpAuthAttrMd5S *>(ptReply->oServerAttr)->abChallenge, 64);
        }
    }
    if (oReply != nullptr) {
        ObjRelease(oReply);
    }
    oChannel->lAuthTypes = NDMP_AUTH_MASK_TEXT | NDMP_AUTH_MASK_MD5;
    return bOk ? oChannel : nullptr;
}

int Md5LoginAgainstTheDaemon()
{
    TestDaemon tDaemon(kPort);
    if (access(kNdmjob, X_OK) != 0) {
        return kNoNdmjob;
    }
    CHECK(tDaemon.Ready());
    LogUnsetAddress(); /* no log daemon: records go to the home's direct log */
    mkdir((TestHome() + "/logs").c_str(), 0700);
    NdmpO oNdmp = nullptr;
    CHECK(NdmpInitialize(&oNdmp, nullptr));

    NdmpChannelO oChannel = DaemonChannel(oNdmp);
    CHECK(oChannel != nullptr);
    /* Attempts that are never sent: a type the server does not offer, MD5 with an empty password. */
    uint32_t ulSequence = oChannel->ulSequence;
    CHECK(!NdmpConnectClientAuthRequest(oChannel, "ndmp", "ndmp", NDMP_AUTH_TYPE_NONE));
    CHECK(!NdmpConnectClientAuthRequest(oChannel, "ndmp", "", NDMP_AUTH_TYPE_MD5));
    CHECK(oChannel->ulSequence == ulSequence);
    CHECK(!oChannel->bAuthorized);
    CHECK(NdmpConnectClientAuthRequest(oChannel, "ndmp", "ndmp", NDMP_AUTH_TYPE_MD5));
    CHECK(oChannel->bAuthorized);
    CHECK(NdmpConnectClose(oChannel));
    CHECK(NdmpChannelDisconnect(&oChannel));

    /* A wrong password is refused and written to the product log. */
    oChannel = DaemonChannel(oNdmp);
    CHECK(oChannel != nullptr);
    TraceCapture::Lines().clear();
    CHECK(!NdmpConnectClientAuthRequest(oChannel, "ndmp", "wrong", NDMP_AUTH_TYPE_MD5));
    CHECK(!oChannel->bAuthorized);
    CHECK(TraceCapture::Contains("Failed to get authorization error: NDMP_NOT_AUTHORIZED_ERR"));
    std::vector<long> vIds = LogIds(TestHome() + "/logs/direct-log");
    CHECK(std::find(vIds.begin(), vIds.end(), 910L) != vIds.end());
    NdmpConnectClose(oChannel);
    CHECK(NdmpChannelDisconnect(&oChannel));
    ObjRelease(oNdmp);
    return 0;
}

TEST(NdmpLoginTest, Md5LoginIsAcceptedByTheDaemonAndAWrongPasswordIsLogged)
{
    RUN_IN_PRIVATE_NETWORK(Md5LoginAgainstTheDaemon);
}

/*
 * The order of the login's attempts against a scripted server that offers
 * what each case says and refuses the listed types: the types that reach
 * the server, and that a clear password reaches it only when allowed.
 */
int LoginOrderTable()
{
    LogUnsetAddress();
    mkdir((TestHome() + "/logs").c_str(), 0700);
    NdmpO oNdmp = nullptr;
    CHECK(NdmpInitialize(&oNdmp, nullptr));
    const struct {
        long lOffered;
        const char *pstrPassword;
        BooleanT bAllowText;
        std::vector<uint32_t> vRefused;
        bool bAuthorized;
        std::vector<uint32_t> vSent;
    } atCases[] = {
        {NDMP_AUTH_MASK_NONE | NDMP_AUTH_MASK_MD5, "secret", FALSE, {}, true, {0}},
        {NDMP_AUTH_MASK_MD5 | NDMP_AUTH_MASK_TEXT, "secret", TRUE, {}, true, {2}},
        {NDMP_AUTH_MASK_TEXT, "secret", FALSE, {}, false, {}},
        {NDMP_AUTH_MASK_TEXT, "secret", TRUE, {}, true, {1}},
        {NDMP_AUTH_MASK_MD5 | NDMP_AUTH_MASK_TEXT, "", TRUE, {}, true, {1}},
        {NDMP_AUTH_MASK_MD5 | NDMP_AUTH_MASK_TEXT, "secret", FALSE, {2}, false, {2}},
        {NDMP_AUTH_MASK_NONE | NDMP_AUTH_MASK_MD5 | NDMP_AUTH_MASK_TEXT, "secret", TRUE, {0, 2}, true, {0, 2, 1}},
        /* Type 63 comes after MD5 and before TEXT, and works with an empty password too. */
        {NDMP_AUTH_MASK_MD5 | NDMP_AUTH_MASK_QUILLBOX | NDMP_AUTH_MASK_TEXT, "secret", TRUE, {2}, true, {2, 63}},
        {NDMP_AUTH_MASK_MD5 | NDMP_AUTH_MASK_QUILLBOX, "", FALSE, {}, true, {63}},
    };
    int iCase = 0;
    for (const auto &tCase : atCases) {
        ++iCase;
        ScriptServer tServer(kPort);
        CHECK(tServer.Listening());
        std::vector<Bytes> vAuth;
        std::vector<uint32_t> vRefused = tCase.vRefused;
        tServer.Run([&vAuth, vRefused](ScriptServer &s) {
            s.Send(Greeting(++s.m_uSequence, 0));
            if (!s.AcceptOpen()) {
                return;
            }
            for (Bytes v = s.Read(); !v.empty(); v = s.Read()) {
                if (Get32(v, 12) == 0x902) {
                    break;
                }
                vAuth.push_back(v);
                uint32_t uType = Get32(v, 24);
                bool bRefuse = std::find(vRefused.begin(), vRefused.end(), uType) != vRefused.end();
                Bytes vReply = Header(++s.m_uSequence, 1, 0x901, Get32(v, 0), 0);
                Put32(&vReply, bRefuse ? 4 : 0);
                s.Send(vReply);
            }
            s.CloseConnection();
        });
        NdmpChannelO oChannel = nullptr;
        CHECK(NdmpChannelConnect(&oChannel, oNdmp, "127.0.0.1", kPort, NET_AF_INET));
        CHECK(NdmpConnectOpen(oChannel, 4));
        oChannel->lAuthTypes = static_cast<int32_t>(tCase.lOffered);
        memset(oChannel->atChallenge, 0x5A, sizeof oChannel->atChallenge);
        oChannel->atChallenge[40] = '\0'; /* a type-63 attribute of 40 characters */
        TraceCapture::Lines().clear();
        bool bAuthorized = NdmpLoginAuthenticate(oChannel, "scripted", "ndmp", tCase.pstrPassword,
                                                 tCase.bAllowText, TRUE) != FALSE;
        if (bAuthorized != tCase.bAuthorized) {
            printf("case %d: authorized %d\n", iCase, bAuthorized);
            return 1;
        }
        CHECK((oChannel->bAuthorized != FALSE) == tCase.bAuthorized);
        CHECK(tCase.bAuthorized || TraceCapture::Contains("Failed to get authorized by server 'scripted'"));
        NdmpConnectClose(oChannel);
        CHECK(NdmpChannelDisconnect(&oChannel));
        tServer.Join();
        std::vector<uint32_t> vSent;
        for (const Bytes &v : vAuth) {
            vSent.push_back(Get32(v, 24));
            if (Get32(v, 24) == 63) {
                /* The user, then the password scrambled with the server's attribute as key. */
                char *pstrScrambled = nullptr;
                CHECK(SecurityEncryptPassword(&pstrScrambled, tCase.pstrPassword, std::string(40, 'Z').c_str()));
                Bytes vExpected;
                PutString(&vExpected, "ndmp");
                PutString(&vExpected, pstrScrambled);
                MemFree(pstrScrambled);
                CHECK(Bytes(v.begin() + 28, v.end()) == vExpected);
            }
            std::string strRecord(v.begin(), v.end());
            /* The clear password travels only in an allowed TEXT attempt. */
            if (strRecord.find("secret") != std::string::npos && !(Get32(v, 24) == 1 && tCase.bAllowText)) {
                printf("case %d: password sent in clear\n", iCase);
                return 1;
            }
        }
        if (vSent != tCase.vSent) {
            printf("case %d: %zu attempts sent\n", iCase, vSent.size());
            return 1;
        }
    }
    std::vector<long> vIds = LogIds(TestHome() + "/logs/direct-log");
    CHECK(std::count(vIds.begin(), vIds.end(), 1016L) == 2);
    CHECK(std::count(vIds.begin(), vIds.end(), 910L) == 4); /* one per refused attempt */
    ObjRelease(oNdmp);
    return 0;
}

TEST(NdmpLoginTest, AttemptsGoNoneMd5ThenTextOnlyWhenTheStanzaAllowsIt)
{
    RUN_IN_PRIVATE_NETWORK(LoginOrderTable);
}

} // namespace
