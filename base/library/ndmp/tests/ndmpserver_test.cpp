/*
 * ndmpserver_test.cpp - NDMP servers by name: the server-list file as a
 * table of stanzas that are and are not servers, an unreadable file told
 * apart from a missing one, adding and removing servers; the login by name
 * against ndmjob's test daemon at versions 4, 3 and 2 with the server-type
 * file's matching and options; and the failures of a login (unknown server,
 * nothing listening, a refused negotiation, refused server information, a
 * wrong password, a TEXT-only server) with their log records and no channel
 * left behind.
 */
#include <gtest/gtest.h>

#include <map>
#include <sys/stat.h>

#include "cfg.h"
#include "ndmpfixture.h"
#include "ndmpinternal.h"
#include "objwrap.h"
#include "security.h"
#include "stnz.h"
#include "strbase.h"

namespace {

// Checks the server-list functions and the login by name from outside, through the files they read
// and the traces, log records and channels they leave. The list tests work in this process on a
// list file that SetUp clears away before each of them. The tests that need a peer on kPort are
// plain functions handed to RUN_IN_PRIVATE_NETWORK: they write the configuration files, create an
// NDMP object, log in by name and return 0 for success, or kNoNdmjob where the daemon's program
// cannot be run. The peer is either ndmjob's daemon or a scripted server that answers from a table
// and records what it was sent.
constexpr long kPort = 10000;
const char *const kList = "ndmpservers.cfg";
const char *const kTypes = "ndmptypes.cfg";

// Creates the config directory on the way, so a caller can write to the path at once. The result
// of mkdir is ignored because from the second call on the directory already exists.
std::string ConfigPath(const char *pstrFile)
{
    mkdir((TestHome() + "/config").c_str(), 0700);
    return TestHome() + "/config/" + pstrFile;
}

// Gives a password in the form the list file holds it, encrypted under the built-in list key. A
// failure gives the empty string, so a caller that needs a password has to check for that.
std::string Scrambled(const char *pstrPassword)
{
    char *pstr = nullptr;
    if (!SecurityEncryptPassword(&pstr, pstrPassword, NDMP_SERVER_LIST_KEY)) {
        return "";
    }
    // The text is copied before the release, because pstr is memory from the pool and the caller
    // gets only the copy.
    std::string s(pstr);
    MemFree(pstr);
    return s;
}

// Copies the titles out in list order, so the list can be released while the result is still
// compared. A null list gives an empty vector.
std::vector<std::string> Titles(ListO oList)
{
    std::vector<std::string> v;
    for (ListNodeO oNode = oList != nullptr ? oList->oFirst : nullptr; oNode != nullptr; oNode = oNode->oNext) {
        v.emplace_back(static_cast<ObjStanzaO>(oNode->oData)->pValue->pstrTitle);
    }
    return v;
}

long ChannelCount(NdmpO oNdmp)
{
    // Starts at -1 so that a count that could not be taken is not mistaken for the 0 the tests
    // expect after a disconnect.
    long lCount = -1;
    ListGetItemCount(oNdmp->oChannels, &lCount);
    return lCount;
}

class NdmpServerListTest : public ::testing::Test {
protected:
    static void SetUpTestSuite() { StartWithTestHome(); }
    void SetUp() override
    {
        // Both calls are needed: one test puts a directory where the list file belongs, which
        // unlink does not remove, and rmdir does not remove a file. The call that does not fit
        // simply fails.
        unlink(ConfigPath(kList).c_str());
        rmdir(ConfigPath(kList).c_str());
    }
};

TEST_F(NdmpServerListTest, OnlyServerStanzasAreListedInFileOrder)
{
    // Seven stanzas, of which two are servers. The reserved title appears in three spellings,
    // "Acme:filer3" has a category before the colon, and "bare" has neither an account nor the
    // default-account switch. filer1 qualifies by its own account and filer2 by the switch alone.
    ASSERT_TRUE(WriteWholeFile(ConfigPath(kList),
                               "[Default Values]\nAccount = ndmp\n"
                               "[filer1]\nAccount = root\nPassword = 00\n"
                               "[DEFAULT VALUES]\nAccount = other\n"
                               "[Acme:filer3]\nAccount = root\n"
                               "[bare]\nPort = 10001\n"
                               "[filer2]\nUse Default Account = TRUE\n"
                               "[default values]\nUse Default Account = TRUE\n",
                               0600));
    ListO oServers = nullptr;
    // The trace lines pile up across calls, so they are cleared here; otherwise the checks below
    // could match a line from earlier.
    TraceCapture::Lines().clear();
    ASSERT_TRUE(NdmpAgentList(&oServers, kList));
    EXPECT_EQ(Titles(oServers), (std::vector<std::string>{"filer1", "filer2"}));
    ObjRelease(oServers);
    EXPECT_TRUE(TraceCapture::Contains("Catagory not allowed"));
    EXPECT_TRUE(TraceCapture::Contains("Reserved title"));
    EXPECT_TRUE(TraceCapture::Contains("No Account"));
    EXPECT_TRUE(TraceCapture::Contains("Found 2 servers"));

    /* Lookups ignore case and never give the reserved, category or account-less stanzas. */
    const struct {
        const char *pstrName;
        bool bFound;
    } atLookups[] = {
        {"FILER1", true}, {"filer2", true}, {"filer3", false}, {"bare", false},
        {"Default Values", false}, {"default values", false}, {"", false}, {nullptr, false},
    };
    for (const auto &tLookup : atLookups) {
        // Set to null for every lookup, so a stanza seen after the call can only come from this
        // lookup and is released exactly once.
        ObjStanzaO oStanza = nullptr;
        EXPECT_EQ(NdmpGetServer(&oStanza, tLookup.pstrName, kList) != FALSE, tLookup.bFound)
            << (tLookup.pstrName ? tLookup.pstrName : "NULL");
        if (oStanza != nullptr) {
            // The title comes back as the file spells it, "filer1" for the lookup "FILER1", hence
            // the comparison without case.
            EXPECT_STRCASEEQ(oStanza->pValue->pstrTitle, tLookup.pstrName);
            ObjRelease(oStanza);
        }
        // Without a place for the stanza the call is a plain test of existence and must give the
        // same answer for every name.
        EXPECT_EQ(NdmpGetServer(nullptr, tLookup.pstrName, kList) != FALSE, tLookup.bFound);
    }
}

TEST_F(NdmpServerListTest, AMissingFileIsEmptyButAnUnreadableOneFails)
{
    // SetUp has just removed the file, so this call succeeds and hands out a list with no entries,
    // which still has to be released.
    ListO oServers = nullptr;
    ASSERT_TRUE(NdmpAgentList(&oServers, kList));
    EXPECT_TRUE(Titles(oServers).empty());
    ObjRelease(oServers);

    /* A directory where the file should be is no empty list. */
    ASSERT_EQ(mkdir(ConfigPath(kList).c_str(), 0700), 0);
    oServers = nullptr;
    EXPECT_FALSE(NdmpAgentList(&oServers, kList));
    // A failed call leaves the pointer null, so there is nothing to release on this path.
    EXPECT_EQ(oServers, nullptr);
    EXPECT_FALSE(NdmpGetServer(nullptr, "filer1", kList));

    // The directory is still in place, but these calls have to fail on their arguments alone: no
    // place for the list, an empty file name and a null one.
    EXPECT_FALSE(NdmpAgentList(nullptr, kList));
    EXPECT_FALSE(NdmpAgentList(&oServers, ""));
    EXPECT_FALSE(NdmpAgentList(&oServers, nullptr));
}

TEST_F(NdmpServerListTest, AddAndRemoveRefuseTheReservedTitleAndKeepTheFilePrivate)
{
    ASSERT_TRUE(WriteWholeFile(ConfigPath(kList), "[Default Values]\nAccount = ndmp\n", 0600));
    for (const char *pstrTitle : {"Default Values", "DEFAULT values"}) {
        StnzT *ptStanza = nullptr;
        ASSERT_TRUE(StnzCreate(&ptStanza, nullptr, pstrTitle, 1));
        // The account name serves as a marker: if a refused add had written anything, the search
        // of the file after the loop would find it.
        StnzSetKeywordFromString(&ptStanza, "Account", "intruder", TRUE);
        EXPECT_FALSE(NdmpAddServer(ptStanza, kList)) << pstrTitle;
        EXPECT_FALSE(NdmpRemoveServer(pstrTitle, kList)) << pstrTitle;
        // The stanza stays the caller's whether or not the add succeeded, so it is released here
        // and after each add below.
        StnzRelease(&ptStanza);
    }
    EXPECT_EQ(ReadWholeFile(ConfigPath(kList)).find("intruder"), std::string::npos);

    /* Add two, replace the first in place of its old form, remove the second. */
    for (const char *pstrAccount : {"first", "second"}) {
        // Both rounds use the title "filer1". The first adds it with account "first", the second
        // must replace that stanza rather than append another, which the list and the account read
        // back below confirm.
        StnzT *ptStanza = nullptr;
        ASSERT_TRUE(StnzCreate(&ptStanza, nullptr, "filer1", 1));
        StnzSetKeywordFromString(&ptStanza, "Account", pstrAccount, TRUE);
        EXPECT_TRUE(NdmpAddServer(ptStanza, kList));
        StnzRelease(&ptStanza);
    }
    StnzT *ptOther = nullptr;
    ASSERT_TRUE(StnzCreate(&ptOther, nullptr, "filer2", 1));
    StnzSetKeywordFromString(&ptOther, "Use Default Account", "TRUE", TRUE);
    EXPECT_TRUE(NdmpAddServer(ptOther, kList));
    StnzRelease(&ptOther);

    ListO oServers = nullptr;
    ASSERT_TRUE(NdmpAgentList(&oServers, kList));
    // A second "filer1" in this list would mean that the add appended instead of replacing.
    EXPECT_EQ(Titles(oServers), (std::vector<std::string>{"filer1", "filer2"}));
    ObjRelease(oServers);
    ObjStanzaO oStanza = nullptr;
    ASSERT_TRUE(NdmpGetServer(&oStanza, "filer1", kList));
    char *pstrAccount = nullptr;
    // The string is handed over to the caller, who gives it back with MemFree.
    StnzGetString(oStanza->pValue, "Account", nullptr, &pstrAccount);
    EXPECT_STREQ(pstrAccount, "second");
    MemFree(pstrAccount);
    ObjRelease(oStanza);

    // Removal ignores case as lookup does: "FILER2" takes out "filer2". The next two checks make
    // sure that it and nothing else went.
    EXPECT_TRUE(NdmpRemoveServer("FILER2", kList));
    EXPECT_FALSE(NdmpGetServer(nullptr, "filer2", kList));
    EXPECT_TRUE(NdmpGetServer(nullptr, "filer1", kList));
    struct stat tStat {};
    ASSERT_EQ(stat(ConfigPath(kList).c_str(), &tStat), 0);
    // The mask drops the file-type bits and leaves the permissions. By now the file has been
    // through three adds and a removal, and it must still be open to its owner only, since it
    // holds accounts and passwords.
    EXPECT_EQ(tStat.st_mode & 0777, 0600u);
    /* The reserved stanza is still there. */
    EXPECT_NE(ReadWholeFile(ConfigPath(kList)).find("[Default Values]"), std::string::npos);
}

TEST_F(NdmpServerListTest, TheServerListKeyIsASettingWithTheBuiltInDefault)
{
    // Only the setting of eleven lower-case letters is taken over. The other rows each break one
    // condition, with upper case, ten letters, twelve letters or a digit among eleven characters,
    // and fall back to the built-in key, as does a missing setting.
    const struct {
        const char *pstrSetting;
        const char *pstrKey;
    } atCases[] = {
        {nullptr, NDMP_SERVER_LIST_KEY},
        {"abcdefghijk", "abcdefghijk"},
        {"ABCDEFGHIJK", NDMP_SERVER_LIST_KEY},
        {"abcdefghij", NDMP_SERVER_LIST_KEY},
        {"abcdefghijkl", NDMP_SERVER_LIST_KEY},
        {"abcde1ghijk", NDMP_SERVER_LIST_KEY},
    };
    EXPECT_EQ(strlen(NDMP_SERVER_LIST_KEY), 11u);
    for (const auto &tCase : atCases) {
        std::string strConfig = "[NDMP]\n";
        if (tCase.pstrSetting != nullptr) {
            strConfig += std::string("Server List Key = ") + tCase.pstrSetting + "\n";
        }
        // The file is written anew for each row and the answer has to follow it, so a key kept
        // from the row before would show up as a failure.
        ASSERT_TRUE(WriteWholeFile(ConfigPath("ketterow.cfg"), strConfig, 0600));
        EXPECT_EQ(NdmpServerListKey(), tCase.pstrKey) << (tCase.pstrSetting ? tCase.pstrSetting : "none");
    }
    // Removed so that the last row's setting does not reach a later test that uses the same test
    // home.
    unlink(ConfigPath("ketterow.cfg").c_str());
}

/* ----------------------------------------------------- login by name */

/*
 * The login against the daemon at each highest version: explicit and
 * default accounts, addresses given or taken from the framework's machine
 * table, the port given or defaulted, and the server type matched on the
 * vendor alone (version 4), on the OS type (version 2) or not at all
 * (version 3 has no stanza, whatever the server stanza names).
 */
int LoginByNameAgainstTheDaemon()
{
    TestDaemon tDaemon(kPort);
    // Asked before Ready(), so a machine without an executable ndmjob is reported as kNoNdmjob and
    // not as a failed check.
    if (access(kNdmjob, X_OK) != 0) {
        return kNoNdmjob;
    }
    CHECK(tDaemon.Ready());
    std::string strPassword = Scrambled("ndmp");
    CHECK(!strPassword.empty());
    // "explicit" brings everything itself, and its first address does not answer, so the login has
    // to move on to the second. "bymachine" brings only the switch: its account and password come
    // from the default stanza, its address from the machine table and its port from the built-in
    // default.
    CHECK(WriteWholeFile(ConfigPath(kList),
                         "[Default Values]\nAccount = ndmp\nPassword = " + strPassword +
                             "\n"
                             "[explicit]\nAccount = ndmp\nPassword = " + strPassword +
                             "\nAddresses = 192.0.2.1, 127.0.0.1\nPort = 10000\nServer Type = Named\n"
                             "[bymachine]\nUse Default Account = TRUE\n",
                         0600));
    /* The framework knows the machine "bymachine" under the loopback address. */
    mkdir((TestHome() + "/etc").c_str(), 0700);
    CHECK(WriteWholeFile(TestHome() + "/etc/machines.dat", "[bymachine]\nContact Address = 127.0.0.1\n", 0600));
    // At version 4 ByHost is named before ByVendor but asks for a host called "nohost", so the
    // match must pass on to ByVendor, where only the vendor is compared with a real value. The
    // stanzas below carry the type as their category, which keeps the level of ByOs out of the
    // ByVendor options.
    CHECK(WriteWholeFile(ConfigPath(kTypes),
                         "[Version 4]\nByHost = a, b, nohost\nByVendor = a, b, , , , , PublicDomain\n"
                         "[Version 2]\nShort = a, b\nByOs = a, b, , , Linux\n"
                         "[ByVendor:Mover Server]\nTape Prefix = /dev/n\n"
                         "[ByVendor:Data Server]\nLevel = 9\n"
                         "[ByOs:Data Server]\nLevel = 1\n",
                         0600));
    /* A short reply time-out keeps the unreachable first address of "explicit" brief. */
    CHECK(WriteWholeFile(ConfigPath("ketterow.cfg"), "[NDMP]\nReply Timeout = 1\n", 0600));
    // The checks at the end read the direct log from this directory, so it has to exist before
    // anything is logged.
    mkdir((TestHome() + "/logs").c_str(), 0700);
    LogUnsetAddress();
    NdmpO oNdmp = nullptr;
    CHECK(NdmpInitialize(&oNdmp, nullptr));
    // Taken after NdmpInitialize, so whatever that call keeps open is part of the baseline and
    // only descriptors left by the logins show as a difference.
    std::vector<std::string> vBefore = OpenDescriptors();
    // A highest version of 0 sets no limit, so the first row settles on the daemon's 4, while 3
    // and 2 cap the other two. "Explicit" differs from the file's spelling on purpose. The first
    // row expects "Data Server" before "Mover Server", although the file has them the other way
    // round.
    const struct {
        const char *pstrServer;
        long lHighest;
        long lVersion;
        const char *pstrType;
        std::vector<std::string> vOptions;
    } atCases[] = {
        {"bymachine", 0, 4, "ByVendor", {"Data Server", "Mover Server"}},
        {"Explicit", 3, 3, nullptr, {}},
        {"bymachine", 2, 2, "ByOs", {"Data Server"}},
    };
    for (const auto &tCase : atCases) {
        NdmpChannelO oChannel = nullptr;
        if (!NdmpConnectLogin(&oChannel, oNdmp, tCase.pstrServer, TRUE, tCase.lHighest, kTypes, kList)) {
            printf("login to %s at %ld failed\n", tCase.pstrServer, tCase.lHighest);
            return 1;
        }
        CHECK(oChannel != nullptr && oChannel->bAuthorized);
        CHECK(NdmpVersion(oChannel) == tCase.lVersion);
        CHECK(ChannelCount(oNdmp) == 1);
        CHECK(std::string(NdmpConfigGetHostName(oChannel)) != "Unknown");
        CHECK(oChannel->lConnectionTypes == 3);
        // With no matching type both calls give null, not an empty list, so a caller must test the
        // options before walking them.
        if (tCase.pstrType == nullptr) {
            CHECK(NdmpAgentType(oChannel) == nullptr && NdmpGetOptions(oChannel) == nullptr);
        } else {
            CHECK(NdmpAgentType(oChannel) != nullptr && std::string(NdmpAgentType(oChannel)) == tCase.pstrType);
            std::vector<std::string> vOptions;
            // The options list remains the channel's: it is walked but not released here, unlike
            // the tape list further down.
            for (ListNodeO oNode = NdmpGetOptions(oChannel)->oFirst; oNode != nullptr; oNode = oNode->oNext) {
                StnzT *ptStanza = static_cast<ObjStanzaO>(oNode->oData)->pValue;
                CHECK(std::string(ptStanza->pstrCatagory) == tCase.pstrType);
                vOptions.emplace_back(ptStanza->pstrTitle);
            }
            CHECK(vOptions == tCase.vOptions);
        }
        if (tCase.lVersion == 4) {
            /* The Mover Server options steer the tape query; the daemon simply has no tape devices. */
            ListO oTapes = nullptr;
            CHECK(NdmpConfigGetTapeInfo(&oTapes, oChannel));
            ObjRelease(oTapes);
        }
        // The session is closed while the channel still exists; the disconnect then clears the
        // pointer's channel out of the NDMP object's list, which the count of 0 confirms.
        CHECK(NdmpConnectClose(oChannel));
        CHECK(NdmpChannelDisconnect(&oChannel));
        CHECK(ChannelCount(oNdmp) == 0);
    }
    CHECK(OpenDescriptors() == vBefore);
    // An object of another type and a null pointer both give null, so these calls check what they
    // are given before they read from it.
    CHECK(NdmpGetOptions(reinterpret_cast<NdmpChannelO>(oNdmp)) == nullptr);
    CHECK(NdmpAgentType(nullptr) == nullptr);
    /* No failure was logged. */
    std::vector<long> vIds = LogIds(TestHome() + "/logs/direct-log");
    // 1013 to 1017 are the five records a failed login can leave in FailedLoginsTable, one for
    // each stage at which it stops.
    CHECK(std::count_if(vIds.begin(), vIds.end(), [](long l) { return l >= 1013 && l <= 1017; }) == 0);
    ObjRelease(oNdmp);
    return 0;
}

TEST(NdmpServerLoginTest, LoginByNameNegotiatesAuthenticatesAndSettlesTheServerType)
{
    RUN_IN_PRIVATE_NETWORK(LoginByNameAgainstTheDaemon);
}

/* A scripted server: greeting, then CONNECT_OPEN answered with uOpenError, then replies per code. */
void ScriptedServer(ScriptServer &tServer, uint32_t uOpenError, std::map<uint32_t, Bytes> tReplies,
                    std::vector<Bytes> *pvSeen)
{
    // The error and the replies are copied into the function, but the requests go into the
    // caller's vector through a pointer. That vector has to live until Join(), and must not be
    // read before it.
    tServer.Run([uOpenError, tReplies, pvSeen](ScriptServer &s) {
        s.Send(Greeting(++s.m_uSequence, 0));
        for (Bytes v = s.Read(); !v.empty(); v = s.Read()) {
            // An NDMP header is six words: the request's sequence number is at byte 0, its message
            // code at 12, and the body starts at 24. The code selects the reply below, and the
            // sequence number is sent back in the reply's header.
            uint32_t uCode = Get32(v, 12);
            pvSeen->push_back(v);
            // CONNECT_CLOSE gets no reply: it is recorded, and then the connection is closed.
            if (uCode == 0x902) {
                break;
            }
            Bytes vReply = Header(++s.m_uSequence, 1, uCode, Get32(v, 0), 0);
            if (uCode == 0x900) {
                Put32(&vReply, uOpenError);
            } else if (tReplies.count(uCode) != 0) {
                vReply.insert(vReply.end(), tReplies.at(uCode).begin(), tReplies.at(uCode).end());
            } else {
                // The header is built afresh with the error word set and without a body. The
                // sequence number was already advanced above, so it is used here as it stands;
                // advancing it again would skip a number.
                vReply = Header(s.m_uSequence, 1, uCode, Get32(v, 0), 1); /* NOT_SUPPORTED */
            }
            s.Send(vReply);
        }
        s.CloseConnection();
    });
}

Bytes Word(uint32_t u)
{
    Bytes v;
    Put32(&v, u);
    return v;
}

// Joins the parts without any separator, so a reply body reads as its fields in the order they go
// on the wire.
Bytes Concat(std::initializer_list<Bytes> tParts)
{
    Bytes v;
    for (const Bytes &b : tParts) {
        v.insert(v.end(), b.begin(), b.end());
    }
    return v;
}

Bytes Text(const std::string &s)
{
    Bytes v;
    PutString(&v, s);
    return v;
}

/*
 * Failed logins: the trace, the log record, the caller's pointer untouched
 * and no channel in the NDMP object's list, and the clear password never
 * on the wire except in an allowed TEXT attempt.
 */
int FailedLoginsTable()
{
    // The password in the clear is kept only to search the recorded requests for it; the list file
    // gets the scrambled form.
    std::string strSecret = "s3cr3tpw";
    std::string strScrambled = Scrambled(strSecret.c_str());
    CHECK(!strScrambled.empty());
    // "scripted" and "textok" differ only in the permission for a TEXT login, so the same server
    // replies must lead to a refusal for one and a login for the other. "nobody" points to a port
    // other than kPort, where nothing listens.
    CHECK(WriteWholeFile(ConfigPath(kList),
                         "[scripted]\nAccount = ndmp\nPassword = " + strScrambled +
                             "\nAddresses = 127.0.0.1\n"
                             "[textok]\nAccount = ndmp\nPassword = " + strScrambled +
                             "\nAddresses = 127.0.0.1\nAllow Text Login = TRUE\n"
                             "[nobody]\nAccount = ndmp\nAddresses = 127.0.0.1\nPort = 10009\n",
                         0600));
    mkdir((TestHome() + "/logs").c_str(), 0700);
    LogUnsetAddress();
    NdmpO oNdmp = nullptr;
    CHECK(NdmpInitialize(&oNdmp, nullptr));
    const Bytes vHost = Concat({Word(0), Text("h"), Text("t"), Text("v"), Text("i")});
    // The first word is the error 0, followed by three strings and then the authentication types:
    // a count of 1 and the single type 1, which is TEXT.
    const Bytes vTextOnly = Concat({Word(0), Text("V"), Text("P"), Text("R"), Word(1), Word(1)});
    const Bytes vAccept = Word(0);
    // Each row gets one stage further: the name is not in the list (1017), the connection fails
    // (1013), the open is refused with error 28 (1014), the server information is answered as not
    // supported because 0x108 has no reply (1015), and the TEXT-only offer is declined (1016). The
    // last row repeats that offer with TEXT allowed and succeeds.
    const struct {
        const char *pstrServer;
        bool bServe;
        uint32_t uOpenError;
        std::map<uint32_t, Bytes> tReplies;
        bool bOk;
        const char *pstrTrace;
        long lLogId;
        bool bTextSent;
    } atCases[] = {
        {"unlisted", false, 0, {}, false, "Unknown server 'unlisted'", 1017, false},
        {"nobody", false, 0, {}, false, "Failed to connect to server 'nobody'", 1013, false},
        {"scripted", true, 28, {}, false, "Failed to open NDMP connection to server 'scripted'", 1014, false},
        {"scripted", true, 0, {{0x100, vHost}}, false, "Failed to get server information from server 'scripted'",
         1015, false},
        {"scripted", true, 0, {{0x100, vHost}, {0x108, vTextOnly}, {0x901, vAccept}}, false,
         "Failed to get authorized by server 'scripted'", 1016, false},
        {"textok", true, 0, {{0x100, vHost}, {0x108, vTextOnly}, {0x901, vAccept}}, true, nullptr, 0, true},
    };
    int iCase = 0;
    for (const auto &tCase : atCases) {
        ++iCase;
        ScriptServer tServer(kPort);
        CHECK(tServer.Listening());
        std::vector<Bytes> vSeen;
        if (tCase.bServe) {
            ScriptedServer(tServer, tCase.uOpenError, tCase.tReplies, &vSeen);
        }
        TraceCapture::Lines().clear();
        // The log grows from row to row, so its length is noted first; a failed login must add
        // exactly one record, and the last one must carry the row's id.
        size_t nLogsBefore = LogIds(TestHome() + "/logs/direct-log").size();
        NdmpChannelO oChannel = nullptr;
        bool bOk = NdmpConnectLogin(&oChannel, oNdmp, tCase.pstrServer, TRUE, 0, kTypes, kList) != FALSE;
        if (bOk != tCase.bOk || (tCase.pstrTrace != nullptr && !TraceCapture::Contains(tCase.pstrTrace))) {
            printf("case %d: login %d\n", iCase, bOk);
            return 1;
        }
        if (bOk) {
            CHECK(oChannel != nullptr && oChannel->bAuthorized && ChannelCount(oNdmp) == 1);
            CHECK(NdmpConnectClose(oChannel));
            CHECK(NdmpChannelDisconnect(&oChannel));
        } else {
            CHECK(oChannel == nullptr);
            std::vector<long> vIds = LogIds(TestHome() + "/logs/direct-log");
            if (vIds.size() != nLogsBefore + 1 || vIds.back() != tCase.lLogId) {
                printf("case %d: %zu new log records\n", iCase, vIds.size() - nLogsBefore);
                return 1;
            }
        }
        // Checked after both outcomes: a failed login has to take its channel out of the list
        // itself, a successful one loses it through the disconnect above.
        if (ChannelCount(oNdmp) != 0) {
            printf("case %d: a channel was left behind\n", iCase);
            return 1;
        }
        // Waits for the server to finish, so the list of requests is complete and no longer
        // written to when it is searched below.
        tServer.Join();
        bool bTextSent = false;
        for (const Bytes &v : vSeen) {
            std::string strRecord(v.begin(), v.end());
            if (strRecord.find(strSecret) != std::string::npos) {
                bTextSent = true;
                // The password in the clear may appear only in a client authentication request
                // (0x901) whose first body word, at byte 24 behind the header, is 1 for TEXT.
                CHECK(Get32(v, 12) == 0x901 && Get32(v, 24) == 1);
            }
        }
        if (bTextSent != tCase.bTextSent) {
            printf("case %d: clear password sent %d\n", iCase, bTextSent);
            return 1;
        }
    }
    ObjRelease(oNdmp);
    return 0;
}

TEST(NdmpServerLoginTest, FailedLoginsAreLoggedAndLeaveNoChannel)
{
    RUN_IN_PRIVATE_NETWORK(FailedLoginsTable);
}

/* A wrong stored password against the daemon: refused with record 910 and then 1016. */
int WrongPasswordAgainstTheDaemon()
{
    TestDaemon tDaemon(kPort);
    if (access(kNdmjob, X_OK) != 0) {
        return kNoNdmjob;
    }
    CHECK(tDaemon.Ready());
    // The password is scrambled properly, so it can be unscrambled and sent for checking; only its
    // value is wrong, and the refusal has to come from the daemon.
    CHECK(WriteWholeFile(ConfigPath(kList),
                         "[daemon]\nAccount = ndmp\nPassword = " + Scrambled("wrong") + "\nAddresses = 127.0.0.1\n",
                         0600));
    mkdir((TestHome() + "/logs").c_str(), 0700);
    LogUnsetAddress();
    NdmpO oNdmp = nullptr;
    CHECK(NdmpInitialize(&oNdmp, nullptr));
    NdmpChannelO oChannel = nullptr;
    CHECK(!NdmpConnectLogin(&oChannel, oNdmp, "daemon", TRUE, 0, kTypes, kList));
    CHECK(oChannel == nullptr && ChannelCount(oNdmp) == 0);
    std::vector<long> vIds = LogIds(TestHome() + "/logs/direct-log");
    // Compares the whole log, order included, so this function needs a test home without earlier
    // records.
    CHECK((vIds == std::vector<long>{910, 1016}));
    ObjRelease(oNdmp);
    return 0;
}

TEST(NdmpServerLoginTest, AWrongPasswordIsRefusedByTheDaemon)
{
    RUN_IN_PRIVATE_NETWORK(WrongPasswordAgainstTheDaemon);
}

TEST(NdmpServerLoginTest, ArgumentsAreCheckedInOrder)
{
    // This test is not part of the list fixture, so it has to set up the test home itself.
    StartWithTestHome();
    NdmpO oNdmp = nullptr;
    ASSERT_TRUE(NdmpInitialize(&oNdmp, nullptr));
    // The list stays empty. The rows that pass it must be turned down because of another argument
    // before the lack of addresses matters.
    ListO oAddresses = nullptr;
    ASSERT_TRUE(ListCreateFromPool(&oAddresses, OBJ_STRING_MAGIC, MemGetDefaultPoolId()));
    NdmpChannelO oChannel = nullptr;
    // Each row spoils one argument and names the trace expected for it. The calls are wrapped in
    // functions so that they run inside the loop, after the trace has been cleared, and not while
    // the table is built.
    const struct {
        std::function<BooleanT()> fnCall;
        const char *pstrTrace;
    } atCases[] = {
        {[&] { return NdmpConnectLogin(nullptr, oNdmp, "s", FALSE, 0, kTypes, kList); }, "Invalid Channel pointer"},
        {[&] { return NdmpConnectLogin(&oChannel, oNdmp, "", FALSE, 0, kTypes, kList); }, "Invalid Server Name"},
        {[&] { return NdmpConnectLogin(&oChannel, oNdmp, "s", FALSE, 0, kTypes, nullptr); }, "Invalid Server File"},
        {[&] { return NdmpConnectLogin(&oChannel, nullptr, "s", FALSE, 0, kTypes, kList); }, "Invalid oNdmp argument"},
        {[&] { return NdmpConnectLogin(&oChannel, oNdmp, "default VALUES", FALSE, 0, kTypes, kList); },
         "Reserved Server Name"},
        {[&] { return NdmpDoConnectLogin(&oChannel, oNdmp, "s", oAddresses, "", "x", 1, FALSE, 0, kTypes, kList); },
         "Invalid account"},
        {[&] {
             return NdmpDoConnectLogin(&oChannel, oNdmp, "Default Values", oAddresses, "a", "x", 1, FALSE, 0, kTypes,
                                       kList);
         },
         "Reserved server name"},
        {[&] { return NdmpDoConnectDefaultLogin(&oChannel, oNdmp, "s", nullptr, 1, FALSE, 0, kTypes, kList); },
         "Invalid address list"},
        {[&] { return NdmpDoConnectDefaultLogin(&oChannel, oNdmp, "s", oAddresses, 1, FALSE, 0, kTypes, ""); },
         "Invalid server file"},
    };
    for (const auto &tCase : atCases) {
        TraceCapture::Lines().clear();
        EXPECT_FALSE(tCase.fnCall()) << tCase.pstrTrace;
        EXPECT_TRUE(TraceCapture::Contains(tCase.pstrTrace)) << tCase.pstrTrace;
        // None of the refused calls may set the channel pointer, which all rows share.
        EXPECT_EQ(oChannel, nullptr);
    }
    ObjRelease(oAddresses);
    ObjRelease(oNdmp);
}

} // namespace
