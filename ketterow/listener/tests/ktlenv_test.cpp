/*
 * Runs the listener's environment hooks and its payload check inside the test process. The first
 * test installs a reply, clock and log function plus a configuration directory with
 * KtListenerSetEnv, calls the listener's functions through them, and then removes the environment
 * to see the built-in behaviour. The reply hook records through its cookie into a local vector,
 * while the log hook writes to the fixture's ms_vLog, so each result is read from there. The
 * second test passes payloads through real messages and compares their class with the expected
 * one.
 */
#include <ctime>
#include <gtest/gtest.h>
#include <string>
#include <vector>

#include "listenerdb.h"
#include "relfixtures.h"

namespace {

using KtEnvTest = ListenerDbTest;

// One call of the reply hook. The magic is kept in place of the reply object because the test
// releases that object before it looks at the record.
struct SentS {
    MsgMessageO oRequest;
    MsgTypeT tType;
    long lMagic;
};

TEST_F(KtEnvTest, TheInstalledReplyClockLogAndConfigurationAreTheOnesUsed)
{
    std::vector<SentS> vSent;
    KtListenerEnvS tEnv{};
    // The hooks are plain function pointers, so the lambdas cannot capture; the vector has to
    // reach this one through pCookie.
    tEnv.pfnReply = [](void *pCookie, MsgMessageO oRequest, MsgTypeT tType, void *oReply) -> BooleanT {
        long lMagic = 0;
        ObjGetMagic(oReply, &lMagic);
        static_cast<std::vector<SentS> *>(pCookie)->push_back({oRequest, tType, lMagic});
        return TRUE;
    };
    tEnv.pfnClock = [](void *) -> TimeT { return 1234; };
    tEnv.pfnLog = [](void *, TimeT tTime, long lLevel, const char *pstr) {
        // The hook's time is put in front of the text so that one comparison checks both the clock
        // hook and the message, here "1234 a line with %s in it".
        ms_vLog.push_back({lLevel, std::to_string(tTime) + " " + pstr});
    };
    std::string strConfig = "other-config";
    tEnv.pstrConfigPath = strConfig.c_str();
    tEnv.pCookie = &vSent;
    KtListenerSetEnv(&tEnv);
    strConfig = "changed"; /* the environment keeps its own copy */
    EXPECT_STREQ(KtListenerConfigPath(), "other-config");

    EXPECT_EQ(KtListenerNow(), 1234);
    void *oReply = KtRecNew(KT_HULM_DONE_REPLY_MAGIC);
    // The hook only stores this pointer and never looks behind it, so any distinct address will do
    // as a request.
    auto oRequest = reinterpret_cast<MsgMessageO>(&vSent);
    EXPECT_TRUE(KtListenerReply(oRequest, KT_HULM_DONE_REPLY_MSG, oReply));
    ObjRelease(oReply);
    ASSERT_EQ(vSent.size(), 1u);
    EXPECT_EQ(vSent[0].oRequest, oRequest);
    EXPECT_EQ(vSent[0].tType, 1035049L);
    EXPECT_EQ(vSent[0].lMagic, KT_HULM_DONE_REPLY_MAGIC);
    // The "%s" must arrive unchanged, which shows that the text is not used as a format string.
    KtListenerProductLog(eKtLogLevelError, "a line with %s in it");
    ASSERT_EQ(ms_vLog.size(), 1u);
    EXPECT_EQ(ms_vLog[0].strText, "1234 a line with %s in it");

    /* The delete offset comes from ketterow.cfg in the installed directory only. */
    mkdir((TestHome() + "/other-config").c_str(), 0700);
    // Two different values tell which directory was read: 3 days give 259200 seconds, the
    // fixture's own 5 would give 432000.
    ASSERT_TRUE(CfgLocalSetInteger("ketterow.cfg", "Database", "Delete Offset", 3, "other-config"));
    ASSERT_TRUE(CfgLocalSetInteger("ketterow.cfg", "Database", "Delete Offset", 5, kConfigPath));
    EXPECT_EQ(KtListenerDeleteOffset(), 3 * 86400);

    /* Without an environment: the system clock, the default directory, lines only traced. */
    KtListenerSetEnv(nullptr);
    EXPECT_EQ(KtListenerConfigPath(), nullptr);
    // The system clock may step to the next second between calls, so the result is held between
    // two readings instead of compared with one.
    TimeT tBefore = time(nullptr);
    TimeT tNow = KtListenerNow();
    EXPECT_GE(tNow, tBefore);
    EXPECT_LE(tNow, time(nullptr));
    TraceCapture::Lines().clear();
    KtListenerProductLog(eKtLogLevelWarning, "only traced");
    EXPECT_TRUE(TraceCapture::Contains("Product log: only traced"));
    // Still the one line from before: the removed log hook was not called again.
    EXPECT_EQ(ms_vLog.size(), 1u);
}

TEST_F(KtEnvTest, AMessagePayloadIsTakenOnlyAsTheRecordItClaimsToBe)
{
    ASSERT_TRUE(KtRecInitialize());
    void *oAbort = FixtureSample(KT_TRANSFER_ABORT_REQUEST_MAGIC);
    MsgMessageO oMessage = nullptr;
    ASSERT_TRUE(MsgCreate(&oMessage, MsgLocalAddress(), KT_TRANSFER_ABORT_REQUEST_MSG, oAbort));
    void *oGot = nullptr;
    ASSERT_TRUE(KtRecGetMessageObject(&oGot, oMessage, KT_TRANSFER_ABORT_REQUEST_MAGIC));
    EXPECT_EQ(oGot, oAbort);
    // A successful call hands out a reference to the same object, not a copy, and the caller
    // releases it.
    ObjRelease(oGot);
    /* Another class where this one is expected counts as no payload. */
    EXPECT_FALSE(KtRecGetMessageObject(&oGot, oMessage, KT_HULM_DELETE_REQUEST_MAGIC));
    // oGot still held the earlier pointer before the failed call, so null here proves that a
    // failure clears the output.
    EXPECT_EQ(oGot, nullptr);
    ObjRelease(oMessage);
    ObjRelease(oAbort);

    ASSERT_TRUE(MsgCreate(&oMessage, MsgLocalAddress(), KT_HULM_ABORT_REQUEST_MSG, nullptr));
    EXPECT_FALSE(KtRecGetMessageObject(&oGot, oMessage, KT_HULM_ABORT_REQUEST_MAGIC));
    ObjRelease(oMessage);
}

} // namespace
