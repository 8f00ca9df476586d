/*
 * The configuration server exchange: stanza and key records and their
 * conversions, the server side's answers and the directories it refuses,
 * who may ask, and the public settings calls of a task whose configuration
 * is remote, answered by a test configuration server (process 13)
 * registered with the stand-in router.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <sstream>
#include <string>

#include "cfg.h"
#include "cfgsvr.h"
#include "msgrouter.h"
#include "objserial.h"
#include "stnz.h"
#include "stnzfile.h"
#include "strbase.h"
#include "sysbase.h"
#include "taskctx.h"

namespace {

// Understood only by the child process that CfgSvrExchangeTest forks, which ends with status 0 on
// receiving it.
constexpr MsgTypeT kStopType = 50009;

// A file that cannot be opened reads as an empty string, so a search for expected text then fails
// instead of stopping the test.
std::string ReadWhole(const std::string &strPath)
{
    std::ifstream t(strPath);
    std::stringstream ss;
    ss << t.rdbuf();
    return ss.str();
}

// Where the server keeps the settings of a client when the request names no other directory.
std::string ClientDir(const char *pstrClient)
{
    return TestHome() + "/gui/CachedPits/" + pstrClient + "/config";
}

// mkdir makes one level at a time, so parents come first. Its result is ignored, because levels
// shared by several clients exist already on later calls.
void MakeClientDir(const char *pstrClient)
{
    for (const std::string &str : {TestHome() + "/gui", TestHome() + "/gui/CachedPits",
                                   TestHome() + "/gui/CachedPits/" + pstrClient, ClientDir(pstrClient)}) {
        mkdir(str.c_str(), 0700);
    }
}

// Returns a stanza whose keys have one, two and three values, split at the commas. The caller
// releases it with StnzRelease.
StnzT *ThreeKeyStanza()
{
    StnzT *ptStanza = nullptr;
    StnzCreate(&ptStanza, "Cat", "Title", 3);
    const char *apstrKeys[] = {"One", "Two", "Three"};
    const char *apstrArgs[] = {"a", "b,c", "d,e,f"};
    for (int i = 0; i < 3; ++i) {
        StnzKeyT *ptKey = nullptr;
        StnzAddValues(&ptKey, apstrKeys[i], apstrArgs[i]);
        // The key now belongs to the stanza and is not released separately.
        StnzAddKeyToStanza(&ptStanza, &ptKey);
    }
    return ptStanza;
}

// Flattens a stanza into one comparable line, such as "Cat:Title One=a Two=b,c Three=d,e,f". A
// missing category or title shows as "-".
std::string StanzaText(StnzT *ptStanza)
{
    std::string str = std::string(ptStanza->pstrCatagory ? ptStanza->pstrCatagory : "-") + ":" +
                      (ptStanza->pstrTitle ? ptStanza->pstrTitle : "-");
    for (long i = 0; i < ptStanza->lKeyCount; ++i) {
        StnzKeyT *ptKey = ptStanza->apKeys[i];
        str += " " + std::string(ptKey->pstrKeyword) + "=";
        for (long v = 0; v < ptKey->lValueCount; ++v) {
            // Null values are legal in a key and must be caught here, since a std::string cannot
            // be built from a null pointer.
            str += std::string(v ? "," : "") + (ptKey->apstrValues[v] ? ptKey->apstrValues[v] : "<null>");
        }
    }
    return str;
}

/* A request of the type for client C's file remote.cfg, [Sect] Flag. */
CfgSvrConfigRequestO Request(long lType, const char *pstrClient = "C", const char *pstrFile = "remote.cfg",
                             const char *pstrAltPath = nullptr)
{
    auto *ptRequest = ObjNew(CfgSvrConfigRequestS, CFG_SVR_CONFIG_REQUEST_MAGIC, CFG_SVR_CONFIG_REQUEST_DESCRIPTOR,
                             nullptr, MemGetDefaultPoolId());
    // Null stays null, so a test can send a request without a client name or directory. The value
    // is not filled in; a test that writes a setting adds oValue itself.
    auto fnCopy = [](const char *p) { return p ? StrDuplicateIntoPool(p, MemGetDefaultPoolId()) : nullptr; };
    ptRequest->lReqType = static_cast<int32_t>(lType);
    ptRequest->pstrClientName = fnCopy(pstrClient);
    ptRequest->pstrStanzaFile = fnCopy(pstrFile);
    ptRequest->pstrStanzaTitle = fnCopy("Sect");
    ptRequest->pstrStanzaKeyword = fnCopy("Flag");
    ptRequest->pstrAltPath = fnCopy(pstrAltPath);
    return ptRequest;
}

/* Answers the request (released here); the reply's success, its type in *plType. */
bool Answer(CfgSvrConfigRequestO oRequest, long *plType = nullptr, CfgSvrConfigReplyO *poReply = nullptr)
{
    CfgSvrConfigReplyO oReply = nullptr;
    BooleanT bResult = CfgSvrProcessConfigRequest(&oReply, oRequest);
    // Released before the reply is looked at, so the reply must not depend on the request's
    // memory.
    ObjRelease(oRequest);
    // Even a refused request must produce a reply, which carries the same verdict as the return
    // value.
    EXPECT_NE(oReply, nullptr);
    EXPECT_EQ(bResult, oReply->bSuccess);
    if (plType != nullptr) {
        *plType = oReply->lReqType;
    }
    if (poReply != nullptr) {
        *poReply = oReply;
    } else {
        // Without poReply the reply ends here; with it, the caller has to release it.
        ObjRelease(oReply);
    }
    return bResult != FALSE;
}

// Tests on this fixture call the conversions and the server's functions directly in this process,
// without sending a request through the router.
class CfgSvrTest : public MsgTestBase {};

TEST_F(CfgSvrTest, StanzasSurviveTheRecordsAndTheWire)
{
    for (bool bWithKeys : {true, false}) {
        SCOPED_TRACE(bWithKeys ? "three keys" : "no keys");
        StnzT *ptStanza = nullptr;
        if (bWithKeys) {
            ptStanza = ThreeKeyStanza();
        } else {
            // The smallest case: a null category and no keys at all, both of which must come back
            // unchanged.
            StnzCreate(&ptStanza, nullptr, "Empty", 0);
        }
        CfgStnzO oObject = nullptr;
        ASSERT_TRUE(CfgSvrStanzaObjectFromStanzaType(&oObject, ptStanza));
        /* Through the serialized form a message carries. */
        std::string strBytes(static_cast<size_t>(ObjSerializedSize(oObject)), '\0');
        long lSize = static_cast<long>(strBytes.size());
        // lSize goes in as the room in the buffer, and its value after the call is the length that
        // is read back.
        ASSERT_TRUE(ObjSerializeToMemory(oObject, strBytes.data(), &lSize));
        void *oBack = nullptr;
        ASSERT_TRUE(ObjReconstructFromMemory(&oBack, strBytes.data(), lSize));
        StnzT *ptBack = nullptr;
        ASSERT_TRUE(CfgSvrStanzaTypeFromStanzaObject(&ptBack, static_cast<CfgStnzO>(oBack)));
        // Compared as text, since the stanza that came back is a separate structure with its own
        // pointers.
        EXPECT_EQ(StanzaText(ptBack), StanzaText(ptStanza));
        StnzRelease(&ptBack);
        ObjRelease(oBack);
        ObjRelease(oObject);
        StnzRelease(&ptStanza);
    }
}

TEST_F(CfgSvrTest, KeyRecordCountRulesTheValues)
{
    StnzKeyT *ptKey = nullptr;
    StnzAddValues(&ptKey, "Many", "x,y,z");
    CfgStnzKeyO oKey = nullptr;
    ASSERT_TRUE(CfgSvrStnzKeyObjectFromStnzKeyType(&oKey, ptKey));
    // The record has its own copy of the values, so the source key can go before the record is
    // used.
    StnzReleaseKey(&ptKey);
    struct CaseS {
        int32_t lCount;
        bool bOk;
        std::string strValues;
    };
    // The record holds the three values x, y and z while its count is changed. Count 2 drops z,
    // count 5 adds two null values, and 0 gives a key without values. A negative count or one
    // above the maximum is refused, because the count comes from the other side and sets how many
    // values are built.
    for (const CaseS &t : {CaseS{2, true, "x,y"}, CaseS{5, true, "x,y,z,<null>,<null>"}, CaseS{0, true, ""},
                           CaseS{-1, false, ""}, CaseS{STNZ_MAX_VALUE_COUNT + 1, false, ""}}) {
        SCOPED_TRACE(t.lCount);
        // Changes the count alone. The values stay in the record, which is why z is back in the
        // case of 5 after the case of 2.
        oKey->lValueCount = t.lCount;
        StnzKeyT *ptBack = nullptr;
        ASSERT_EQ(CfgSvrStnzKeyTypeFromStnzKeyObject(&ptBack, oKey) != FALSE, t.bOk);
        if (t.bOk) {
            std::string str;
            for (long v = 0; v < ptBack->lValueCount; ++v) {
                str += std::string(v ? "," : "") + (ptBack->apstrValues[v] ? ptBack->apstrValues[v] : "<null>");
            }
            EXPECT_EQ(str, t.strValues);
            StnzReleaseKey(&ptBack);
        }
    }
    ObjRelease(oKey);
    // oKey was released above and serves here merely as the target of a call that must fail.
    EXPECT_FALSE(CfgSvrStnzKeyObjectFromStnzKeyType(&oKey, nullptr));
}

TEST_F(CfgSvrTest, ServerWorksInTheClientsDirectory)
{
    MakeClientDir("C");
    // Adding the key also creates remote.cfg, which MakeClientDir did not write, in the directory
    // of client C.
    CfgSvrConfigRequestO oSet = Request(CFG_SVR_ADD_KEY);
    oSet->oValue = ObjStringNew("TRUE");
    ASSERT_TRUE(Answer(oSet));
    std::string strFile = ReadWhole(ClientDir("C") + "/remote.cfg");
    EXPECT_NE(strFile.find("[Sect]"), std::string::npos) << strFile;
    EXPECT_NE(strFile.find("TRUE"), std::string::npos) << strFile;

    CfgSvrConfigReplyO oReply = nullptr;
    long lType = 0;
    // Reads back through the server what the first request wrote, so both requests must arrive at
    // the same file.
    ASSERT_TRUE(Answer(Request(CFG_SVR_GET_KEY), &lType, &oReply));
    EXPECT_EQ(lType, CFG_SVR_GET_KEY);
    StnzKeyT *ptKey = nullptr;
    ASSERT_TRUE(CfgSvrStnzKeyTypeFromStnzKeyObject(&ptKey, static_cast<CfgStnzKeyO>(oReply->oStnzKey)));
    // Values are numbered from 1, so this is the first one.
    EXPECT_STREQ(StnzKeyValue(ptKey, 1), "TRUE");
    StnzReleaseKey(&ptKey);
    ObjRelease(oReply);

    /* Type 14 and a missing request get a failure reply of type 0. */
    EXPECT_FALSE(Answer(Request(14), &lType));
    EXPECT_EQ(lType, 0);
    CfgSvrConfigReplyO oNone = nullptr;
    // Here too a reply object is made, and the caller has to release it.
    EXPECT_FALSE(CfgSvrProcessConfigRequest(&oNone, nullptr));
    ASSERT_NE(oNone, nullptr);
    EXPECT_EQ(oNone->lReqType, 0);
    ObjRelease(oNone);
}

TEST_F(CfgSvrTest, PathsLeavingTheHomeAreRefused)
{
    MakeClientDir("C");
    // Client C has a readable setting, so a refused request in the table fails because of its path
    // and not because the setting is missing.
    WriteWholeFile(ClientDir("C") + "/remote.cfg", "[Sect]\nFlag=yes\n", 0600);
    /* Outside the home: a directory with a setting the server must never read or write. */
    std::string strOutside = TestHome() + "-outside";
    // Lies beside the home and not in it, since the suffix is added to the home's own name.
    mkdir(strOutside.c_str(), 0700);
    WriteWholeFile(strOutside + "/remote.cfg", "[Sect]\nFlag=outside\n", 0600);
    MakeClientDir("L");
    // Only the last level is swapped: L keeps its real parent directories, but its config becomes
    // a link to the outside directory.
    rmdir(ClientDir("L").c_str());
    ASSERT_EQ(symlink(strOutside.c_str(), ClientDir("L").c_str()), 0);
    MakeClientDir("F");
    // F is the opposite case: a real directory in which the file itself is the link.
    ASSERT_EQ(symlink((strOutside + "/remote.cfg").c_str(), (ClientDir("F") + "/remote.cfg").c_str()), 0);

    struct CaseS {
        const char *pstrClient;
        const char *pstrFile;
        const char *pstrAltPath;
        bool bAnswered;
    };
    // An alternate path is taken relative to the home and replaces the client's directory. Client
    // names and file names must be single components, so "a/b" and "sub/remote.cfg" fail.
    // "gui/../.." would end at the parent of the home. "gui//CachedPits" stays inside but is
    // refused for its empty component.
    const CaseS atCases[] = {
        {"C", "remote.cfg", nullptr, true},
        {"C", "remote.cfg", "gui/CachedPits/C/config", true},
        {"../C", "remote.cfg", nullptr, false},
        {"..", "remote.cfg", nullptr, false},
        {"a/b", "remote.cfg", nullptr, false},
        {"", "remote.cfg", nullptr, false},
        {nullptr, "remote.cfg", nullptr, false},
        {"C", "../remote.cfg", nullptr, false},
        {"C", "sub/remote.cfg", nullptr, false},
        {"C", "remote.cfg", "/etc", false},
        {"C", "remote.cfg", "gui/../..", false},
        {"C", "remote.cfg", "gui//CachedPits", false},
        {"L", "remote.cfg", nullptr, false}, /* the directory is a link out of the home */
        {"F", "remote.cfg", nullptr, false}, /* the file is a link */
    };
    for (const CaseS &t : atCases) {
        SCOPED_TRACE(std::string(t.pstrClient ? t.pstrClient : "(null)") + " " + t.pstrFile + " " +
                     (t.pstrAltPath ? t.pstrAltPath : "(null)"));
        // Reading is tried first. For C the later write changes the value, but the key still
        // exists, so the second row is answered as well.
        EXPECT_EQ(Answer(Request(CFG_SVR_GET_KEY, t.pstrClient, t.pstrFile, t.pstrAltPath)), t.bAnswered);
        CfgSvrConfigRequestO oSet = Request(CFG_SVR_ADD_KEY, t.pstrClient, t.pstrFile, t.pstrAltPath);
        oSet->oValue = ObjStringNew("changed");
        // The result is not checked here; the comparison after the loop shows whether a write got
        // through one of the links.
        Answer(oSet);
    }
    // Comparing the whole text catches a changed value as well as an added line.
    EXPECT_EQ(ReadWhole(strOutside + "/remote.cfg"), "[Sect]\nFlag=outside\n");
    // Removed by hand because it is not part of the home. The file goes first, as rmdir takes
    // empty directories only.
    unlink((strOutside + "/remote.cfg").c_str());
    rmdir(strOutside.c_str());
}

TEST_F(CfgSvrTest, OnlyAllowedRequestersAreAnswered)
{
    struct CaseS {
        const char *pstrMachine; /* NULL: a channel address */
        const char *pstrClient;
        const char *pstrAltPath;
        bool bAllowed;
    };
    // A process of this machine may name any client and another directory. A remote one may ask
    // for the client named like its machine, in either case of letters, and may not choose a
    // directory. A channel address names no machine that could be compared and is refused.
    const CaseS atCases[] = {
        {"", "C", "config", true},                   /* a process of this machine */
        {"otherhost", "otherhost", nullptr, true},   /* a client asking for itself */
        {"otherhost", "OTHERHOST", nullptr, true},
        {"otherhost", "C", nullptr, false},          /* ... for another client */
        {"otherhost", "otherhost", "config", false}, /* ... elsewhere on the server */
        {nullptr, "C", nullptr, false},
    };
    for (const CaseS &t : atCases) {
        SCOPED_TRACE(t.pstrMachine ? t.pstrMachine : "(channel)");
        MsgAddressO oFrom = nullptr;
        if (t.pstrMachine == nullptr) {
            MsgCreateAddress(&oFrom, nullptr, 4);
        } else {
            // The name of this machine is known only at run time, so the table marks it with an
            // empty string.
            oFrom = Address(*t.pstrMachine ? t.pstrMachine : SysLocalMachineName(), 40);
        }
        CfgSvrConfigRequestO oRequest = Request(CFG_SVR_GET_KEY, t.pstrClient, "remote.cfg", t.pstrAltPath);
        EXPECT_EQ(CfgSvrRequesterAllowed(oFrom, oRequest) != FALSE, t.bAllowed);
        ObjRelease(oRequest);
        ObjRelease(oFrom);
    }
}

/* ------------------------------------------ remote settings of a task */

class CfgSvrExchangeTest : public RouterFixture {
protected:
    // One test waits for a reply until the time limit runs out, so the router has to live longer
    // than that: twice 30 seconds, or 60.
    long RouterSeconds() const override { return 2 * CFG_SVR_REPLY_SECONDS; }
    void SetUp() override
    {
        RouterFixture::SetUp();
        MakeClientDir("C");
        mkdir((TestHome() + "/config/map").c_str(), 0700);
        // The presence of this map file is what sends remote.cfg to the server; it can be empty.
        WriteWholeFile(TestHome() + "/config/map/remote.cfg.map", "", 0600);
        /* The test configuration server: answers every request until told to stop. */
        vChildren.push_back(ForkClient(CFG_SVR_PROCESS_ID, [] {
            // The limit of 400 receives ends the child even if the stop message never arrives. It
            // then returns 5, which TearDown reports as a failure.
            for (int i = 0; i < 400; ++i) {
                TimeTimeoutO oTimeout = nullptr;
                TimeCreateAndSetTimeout(&oTimeout, 0, 100);
                MsgMessageO oMessage = nullptr;
                BooleanT bGot = MsgReceive(&oMessage, oTimeout);
                // Released before the check, so that a round without a message does not leave it
                // behind.
                ObjRelease(oTimeout);
                if (!bGot || oMessage == nullptr) {
                    continue;
                }
                // Kept in a variable, because the message is already released when the stop type
                // is tested below.
                MsgTypeT tType = MsgType(oMessage);
                if (tType == CFG_SVR_CONFIG_REQUEST_MSG) {
                    CfgSvrAnswerRequest(oMessage);
                }
                ObjRelease(oMessage);
                if (tType == kStopType) {
                    return 0;
                }
            }
            return 5;
        }));
        // This process joins after the fork, so the child does not start with its parent's
        // registration.
        Join(30);
        /* This task's configuration is served by the test server (this machine) for client C. */
        TaskContextO oContext = nullptr;
        ASSERT_TRUE(TaskCreateContext(&oContext));
        // These details in the task context make the public Cfg calls go to the server: they name
        // the machine to ask and the client to ask for.
        auto *ptDetails = ObjNew(CfgUtilRemoteConfigDetailsS, CFG_UTIL_REMOTE_CONFIG_DETAILS_MAGIC,
                                 CFG_UTIL_REMOTE_CONFIG_DETAILS_DESCRIPTOR, nullptr, MemGetDefaultPoolId());
        ptDetails->pstrServer = StrDuplicateIntoPool(SysLocalMachineName(), MemGetDefaultPoolId());
        ptDetails->pstrClient = StrDuplicateIntoPool("C", MemGetDefaultPoolId());
        ASSERT_TRUE(TaskSetContextObject(oContext, ptDetails));
        // The context keeps the details, and further down the task keeps the context, so the test
        // gives up its own references at once.
        ObjRelease(ptDetails);
        ASSERT_TRUE(TaskSetTaskContext(oContext));
        ObjRelease(oContext);
    }
    void TearDown() override
    {
        // From here on this process is no longer a remote task.
        TaskSetTaskContext(nullptr);
        MsgAddressO oServer = Address(SysLocalMachineName(), CFG_SVR_PROCESS_ID);
        MsgSendObject(oServer, kStopType, nullptr);
        ObjRelease(oServer);
        // Empty when a test has already stopped the server and collected the child; a second wait
        // would find no process.
        if (!vChildren.empty()) {
            int iStatus = 0;
            // The wait comes before the base TearDown, because the stop message still needs the
            // router to reach the child.
            EXPECT_EQ(WaitChild(vChildren.back(), 10000, &iStatus), 0);
            EXPECT_TRUE(WIFEXITED(iStatus) && WEXITSTATUS(iStatus) == 0) << "status " << iStatus;
            vChildren.clear();
        }
        RouterFixture::TearDown();
    }
};

TEST_F(CfgSvrExchangeTest, SettingsOfARemoteTaskLiveOnTheServer)
{
    ASSERT_TRUE(CfgSetBoolean("remote.cfg", "Sect", "Flag", TRUE));
    ASSERT_TRUE(CfgSetInteger("remote.cfg", "Sect", "Count", 42));
    std::string strFile = ReadWhole(ClientDir("C") + "/remote.cfg");
    EXPECT_NE(strFile.find("TRUE"), std::string::npos) << strFile;
    EXPECT_NE(strFile.find("42"), std::string::npos) << strFile;
    // The calls could also succeed by writing a local file, so its absence is what shows that the
    // server was used.
    EXPECT_FALSE(std::ifstream(TestHome() + "/config/remote.cfg").good()) << "nothing written locally";

    BooleanT bFlag = FALSE;
    // The default is the opposite of the stored value, so falling back to it would be noticed. The
    // integer below works the same way, with 42 stored and 7 as default.
    EXPECT_TRUE(CfgGetBoolean(&bFlag, "remote.cfg", "Sect", "Flag", FALSE));
    EXPECT_TRUE(bFlag);
    long lCount = 0;
    EXPECT_TRUE(CfgGetInteger(&lCount, "remote.cfg", "Sect", "Count", 7));
    EXPECT_EQ(lCount, 42);
    /* A missing setting stores the default. */
    EXPECT_FALSE(CfgGetInteger(&lCount, "remote.cfg", "Sect", "Missing", 7));
    // The result is FALSE, yet the variable no longer holds 42 from the call before.
    EXPECT_EQ(lCount, 7);

    ListO oList = nullptr;
    ASSERT_TRUE(CfgAddEntryToValueList(&oList, "remote.cfg", "Sect", "Names", "alpha", TRUE, FALSE));
    ObjRelease(oList);
    // The returned list holds the earlier entry as well, alpha and beta, so the first call must
    // have stored its entry on the server. Each call hands out a new list to release.
    ASSERT_TRUE(CfgAddEntryToValueList(&oList, "remote.cfg", "Sect", "Names", "beta", TRUE, FALSE));
    long lItems = 0;
    ListGetItemCount(oList, &lItems);
    EXPECT_EQ(lItems, 2);
    ObjRelease(oList);

    StnzT *ptStanza = nullptr;
    ASSERT_TRUE(CfgGetStanza(&ptStanza, "remote.cfg", "Sect"));
    // The stanza has no category, hence the "-". Neither Missing with its default 7 nor Names
    // appears in it: asking for a missing setting does not write it.
    EXPECT_EQ(StanzaText(ptStanza), "-:Sect Flag=TRUE Count=42");
    StnzRelease(&ptStanza);
    StnzT *ptNew = ThreeKeyStanza();
    EXPECT_TRUE(CfgAddStanza(ptNew, "remote.cfg"));
    // Adding a stanza does not take it over; the caller still releases it.
    StnzRelease(&ptNew);
    EXPECT_NE(ReadWhole(ClientDir("C") + "/remote.cfg").find("[Cat:Title]"), std::string::npos);

    /* A file without a map file stays local. */
    EXPECT_TRUE(CfgSetString("local.cfg", "Sect", "Where", "here"));
    EXPECT_TRUE(std::ifstream(TestHome() + "/config/local.cfg").good());

    /* A directory outside the home is refused by the server. */
    EXPECT_FALSE(CfgSvrSetString("C", SysLocalMachineName(), "remote.cfg", "Sect", "Flag", "../../..", "x"));
    StnzKeyT *ptKey = nullptr;
    EXPECT_FALSE(CfgSvrGetKey(&ptKey, "../C", SysLocalMachineName(), "remote.cfg", "Sect", "Flag", nullptr));
    // A refused request leaves the key pointer null, so there is nothing to release.
    EXPECT_EQ(ptKey, nullptr);
}

} // namespace

namespace {

TEST_F(CfgSvrExchangeTest, UnansweredRemoteGetterFailsWithTheDefault)
{
    // The server's file, the local file and the default hold 42, 5 and 7, so the number returned
    // tells where it came from.
    WriteWholeFile(ClientDir("C") + "/remote.cfg", "[Sect]\nCount=42\n", 0600);
    MsgAddressO oServer = Address(SysLocalMachineName(), CFG_SVR_PROCESS_ID);
    MsgSendObject(oServer, kStopType, nullptr);
    ObjRelease(oServer);
    int iStatus = 0;
    // The child must be gone before the measured call, or it could still answer with 42.
    ASSERT_EQ(WaitChild(vChildren.back(), 10000, &iStatus), 0);
    // Tells TearDown that the child has been collected.
    vChildren.clear();
    /* Nobody answers now: the call gives up after its 30 seconds and never reads a local file. */
    WriteWholeFile(TestHome() + "/config/remote.cfg", "[Sect]\nCount=5\n", 0600);
    // A steady clock is not moved by changes to the system time during the long wait.
    auto tStart = std::chrono::steady_clock::now();
    long lCount = 0;
    EXPECT_FALSE(CfgGetInteger(&lCount, "remote.cfg", "Sect", "Count", 7));
    EXPECT_EQ(lCount, 7);
    // One second less than the limit, 29 for 30, allows for rounding in the timeout. A much
    // earlier return would mean that the call did not wait for a reply.
    EXPECT_GE(std::chrono::steady_clock::now() - tStart, std::chrono::seconds(CFG_SVR_REPLY_SECONDS - 1));
    unlink((TestHome() + "/config/remote.cfg").c_str());
}

} // namespace
