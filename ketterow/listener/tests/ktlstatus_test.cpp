/*
 * ktlstatus_test.cpp - the status, release and abort requests of the
 * administrator's tools, handled in the test's own process against a fresh
 * relationship database, with real transfer sessions opened by relationship
 * requests.  The abort orders the listener sends to transfer servers are
 * captured through its environment.
 */
#include <cctype>
#include <cstdlib>
#include <fstream>
#include <gtest/gtest.h>
#include <string>
#include <vector>

#include "relfixtures.h"
#include "sessionfixture.h"

/* The daemon's process-wide state; its main program is not part of this test. */
ListO goChildren = nullptr;
ListO goSessions = nullptr;
BooleanT gbShutdown = FALSE;

namespace {

constexpr long kToolPid = 300; /* the administrator's tool */

// The defaults describe an idle transfer with zero figures, so a test names just the fields it
// cares about. The callers use designated initializers, which must follow the order of these
// fields, so moving a field can break their compilation.
struct FiguresS {
    int64 llBytes = 0;
    long lLag = 0;
    long lTransferTime = 0;
    long lStatus = eKtStatusIdle;
    long lThrottle = 0;
    bool bDetails = false; /* also extended and compression statistics */
};

// The helpers come in pairs: a builder fills a request record, and a sender passes it through the
// matching listener handler and returns the reply. Replies and whatever is reached through them
// are borrowed pointers, so a test reads them without releasing them.
class KtStatusTest : public KtSessionTest {
protected:
    /* A message from a process of another machine. */
    static MsgMessageO RemoteMessage(MsgTypeT tType, void *oPayload)
    {
        // The message is built as a local one and then gets a new source address. The process
        // number stays that of the tool, so the machine name is the difference the handler has to
        // notice.
        MsgMessageO o = Message(kToolPid, tType, oPayload);
        ObjRelease(o->oSource);
        o->oSource = nullptr;
        EXPECT_TRUE(MsgCreateAddress(&o->oSource, "remotehost.invalid", static_cast<ProcIdT>(kToolPid)));
        return o;
    }
    /* Runs the handler on the message (taken); its reply of that type (no new reference) or NULL. */
    static void *HandleMessage(MsgWaitResultE (*pfnHandler)(MsgMessageO, void *), MsgMessageO oMessage,
                               MsgTypeT tReply)
    {
        // The count taken before the call tells a reply of this call from an earlier one. With 3
        // replies recorded before, there must be exactly 4 afterwards and the last must have the
        // wanted type. No reply, two replies or another type give NULL, which the callers catch
        // with ASSERT_NE.
        size_t lBefore = ms_vReplies.size();
        EXPECT_EQ(pfnHandler(oMessage, nullptr), eMsgWaitResultHandled);
        // Drops the reference the caller handed over, so a message can go through this helper once
        // and must not be touched afterwards.
        ObjRelease(oMessage);
        if (ms_vReplies.size() != lBefore + 1 || ms_vReplies.back().tType != tReply) {
            return nullptr;
        }
        return ms_vReplies.back().oReply;
    }

    static KtHulmStatusRequestO StatusRequest(const char *pstrVolume, long lMask)
    {
        auto *o = static_cast<KtHulmStatusRequestO>(KtRecNew(KT_HULM_STATUS_REQUEST_MAGIC));
        o->pstrVolume = Dup(pstrVolume);
        // A negative mask leaves the extension as the new record has it. A mask of 0 would still
        // attach an item, which is a different request from one without a mask.
        if (lMask >= 0) {
            auto *oMask = static_cast<KtSessionMaskO>(KtRecNew(KT_SESSION_MASK_MAGIC));
            oMask->ulMask = static_cast<int32_t>(lMask);
            ListSetExtensionItem(&o->oExtension, oMask);
            // The extension list goes on holding the item, so the local reference is given up
            // here. The other extension items in these helpers follow the same pattern.
            ObjRelease(oMask);
        }
        return o;
    }
    /* A status request (lMask < 0: without a mask item); the reply, no new reference. */
    static KtHulmStatusReplyO Status(const char *pstrVolume, long lMask = -1)
    {
        return static_cast<KtHulmStatusReplyO>(Handle(KtListenerHulmStatusRequest, kToolPid,
                                                      KT_HULM_STATUS_REQUEST_MSG, StatusRequest(pstrVolume, lMask),
                                                      KT_HULM_STATUS_REPLY_MSG));
    }
    // The refusal test passes NULL for one string at a time to get a record of the right type with
    // that field missing.
    static KtHulmDeleteRequestO DeleteRequest(const char *pstrPrimary, const char *pstrFiler,
                                              const char *pstrSecondary)
    {
        auto *o = static_cast<KtHulmDeleteRequestO>(KtRecNew(KT_HULM_DELETE_REQUEST_MAGIC));
        o->pstrPrimaryPath = Dup(pstrPrimary);
        o->pstrSecondarySystem = Dup(pstrFiler);
        o->pstrSecondaryPath = Dup(pstrSecondary);
        return o;
    }
    static KtHulmDeleteReplyO Release(const char *pstrPrimary, const char *pstrFiler, const char *pstrSecondary)
    {
        return static_cast<KtHulmDeleteReplyO>(Handle(KtListenerHulmDeleteRequest, kToolPid,
                                                      KT_HULM_DELETE_REQUEST_MSG,
                                                      DeleteRequest(pstrPrimary, pstrFiler, pstrSecondary),
                                                      KT_HULM_DELETE_REPLY_MSG));
    }
    static KtTransferAbortRequestO AbortRequest(const char *pstrSystem, const char *pstrPath, bool bHard)
    {
        auto *o = static_cast<KtTransferAbortRequestO>(KtRecNew(KT_TRANSFER_ABORT_REQUEST_MAGIC));
        o->pstrDestinationSystem = Dup(pstrSystem);
        o->pstrDestinationPath = Dup(pstrPath);
        o->bHard = bHard ? TRUE : FALSE;
        return o;
    }
    static KtTransferAbortReplyO Abort(const char *pstrSystem, const char *pstrPath, bool bHard = false)
    {
        return static_cast<KtTransferAbortReplyO>(Handle(KtListenerTransferAbort, kToolPid,
                                                         KT_TRANSFER_ABORT_REQUEST_MSG,
                                                         AbortRequest(pstrSystem, pstrPath, bHard),
                                                         KT_TRANSFER_ABORT_REPLY_MSG));
    }

    // Copies the data pointers in list order and treats a NULL list as an empty one. The pointers
    // stay owned by the list, and the cast is unchecked, so the caller must name the record type
    // the list really holds.
    template <typename T> static std::vector<T *> Items(ListO oList)
    {
        std::vector<T *> v;
        for (ListNodeO oNode = oList != nullptr ? oList->oFirst : nullptr; oNode != nullptr; oNode = oNode->oNext) {
            v.push_back(static_cast<T *>(oNode->oData));
        }
        return v;
    }
    // The paths keep the order of the reply, so comparing the result with an expected vector
    // checks the order as well as the content. The reply must not be NULL.
    static std::vector<std::string> Listed(KtHulmStatusReplyO oReply)
    {
        std::vector<std::string> v;
        for (KtHulmHistoryStatusO o : Items<KtHulmHistoryStatusS>(oReply->oStatusList)) {
            v.push_back(o->pstrPrimaryPath);
        }
        return v;
    }
    // Returns the first relationship whose path is exactly the given one, or NULL. Entries() reads
    // through its argument, so a test that is not sure of a match has to check the result first.
    static KtHulmHistoryStatusO StatusOf(KtHulmStatusReplyO oReply, const char *pstrPrimary)
    {
        for (KtHulmHistoryStatusO o : Items<KtHulmHistoryStatusS>(oReply->oStatusList)) {
            if (std::string(o->pstrPrimaryPath) == pstrPrimary) {
                return o;
            }
        }
        return nullptr;
    }
    static std::vector<KtHulmHistoryDataO> Entries(KtHulmHistoryStatusO oStatus)
    {
        return Items<KtHulmHistoryDataS>(oStatus->oHistoryData);
    }

    /* A history row carrying the statistics a transfer leaves (no files). */
    static long AddRowWithFigures(long lHulmId, long lSnapId, long lBackupTime, const FiguresS &t)
    {
        auto *o = static_cast<KtHulmHistoryO>(KtRecNew(KT_HULM_HISTORY_MAGIC));
        o->lHulmId = static_cast<int32_t>(lHulmId);
        o->lSnapId = static_cast<int32_t>(lSnapId);
        o->lCopyCount = 1;
        // The second is derived from the snapshot number, so rows of different snapshots differ in
        // it: snapshot 5 gives 1690000005. The backup time is given separately and may be the
        // checkpoint marker instead of a time.
        o->lSecond = static_cast<int32_t>(1690000000 + lSnapId);
        o->lBackupTime = static_cast<int32_t>(lBackupTime);
        auto *oStats = static_cast<KtListenerTransferStatsO>(KtRecNew(KT_LISTENER_TRANSFER_STATS_MAGIC));
        oStats->ullBytesTransferred = t.llBytes;
        oStats->lLag = static_cast<int32_t>(t.lLag);
        oStats->lTransferTime = static_cast<int32_t>(t.lTransferTime);
        oStats->lState = eKtStateSource;
        oStats->lStatus = static_cast<int32_t>(t.lStatus);
        oStats->lCurrentThrottle = static_cast<int32_t>(t.lThrottle);
        ListSetExtensionItem(&o->oExtension, oStats);
        ObjRelease(oStats);
        if (t.bDetails) {
            // The two detail records go into the same extension as the basic statistics, as
            // samples with fixed content from the fixtures.
            for (long lMagic : {KT_HULM_TRANSFER_STATS_EXT_MAGIC, KT_HULM_COMP_TRANSFER_STATS_MAGIC}) {
                void *oItem = FixtureSample(lMagic);
                ListSetExtensionItem(&o->oExtension, oItem);
                ObjRelease(oItem);
            }
        }
        long lId = 0;
        // A helper that returns a value cannot use the ASSERT macros, because they return without
        // one. A failed insert is therefore reported here and the function goes on to return an id
        // of 0.
        EXPECT_TRUE(IndxAddObjectToTable(&lId, goHulmHistoryTable, o)) << IndxError();
        ObjRelease(o);
        return lId;
    }
    /* A softlock on the row with an unrelated info item and, unless NULL, the holder's name. */
    static long AddLock(long lHistoryId, long lHulmId, const char *pstrHolder)
    {
        auto *o = static_cast<KtSoftlockO>(KtRecNew(KT_SOFTLOCK_MAGIC));
        o->lHistoryId = static_cast<int32_t>(lHistoryId);
        o->lHulmId = static_cast<int32_t>(lHulmId);
        o->lSnapId = 40;
        // The unrelated item comes first, so a holder's name is found only by looking for its info
        // type and not by taking the first item.
        o->oInfo = FixtureList(FixtureInfo(1, "other"),
                               pstrHolder != nullptr ? FixtureInfo(KT_SOFTLOCK_INFO_DESTINATION, pstrHolder) : nullptr);
        long lId = 0;
        EXPECT_TRUE(IndxAddObjectToTable(&lId, goSoftlockTable, o)) << IndxError();
        ObjRelease(o);
        return lId;
    }
    /* An update of the completed baseline of CompletedBaseline by process lPid. */
    void StartUpdate(long lPid, long lHulmId)
    {
        // The request names 1 as its first base, which makes it an update of the completed
        // baseline and not a new one.
        WexS tWex;
        tWex.lHulmId = static_cast<int32_t>(lHulmId);
        tWex.alBase[0] = 1;
        // A failed ASSERT leaves this helper but not the test that called it, so the test carries
        // on without the session and fails in its later checks.
        ASSERT_TRUE(Request(lPid, KT_HULM_REQUEST_BACKUP, tWex)->bSuccess);
    }
    // Delivers a progress message as if process lPid had sent it. Nothing is returned or checked
    // here: the figures become visible in the next status reply.
    static void LiveFigures(long lPid, int64 llBytes, long lThrottle)
    {
        auto *o = static_cast<KtHulmStatusO>(KtRecNew(KT_HULM_STATUS_MAGIC));
        o->llBytesTransferred = llBytes;
        o->lStatus = eKtStatusTransferring;
        o->lCurrentThrottle = static_cast<int32_t>(lThrottle);
        MsgMessageO oMessage = Message(lPid, KT_HULM_STATUS_MSG, o);
        KtListenerHulmStatus(oMessage, nullptr);
        ObjRelease(oMessage);
    }
};

TEST_F(KtStatusTest, TheVolumeFilterHoldsThePathAndThePathsBelowIt)
{
    // Overwritten on each pass, so after the loop it holds the row of "/other", the last path. The
    // softlock part further down depends on that order.
    long lOtherRow = 0;
    for (const char *pstrPath : {"/export", "/export/a", "/exporter", "/other"}) {
        lOtherRow = AddHistory(AddHulm(pstrPath), 1, 1700000000);
    }
    using V = std::vector<std::string>;
    // The expected lists follow the order in which the relationships were added.
    const V vAll{"/export", "/export/a", "/exporter", "/other"};
    // "/exporter" starts with the letters of "/export" but is not below it, and "/exp" is the
    // start of three paths but the parent of none. A filter that compared plain string prefixes
    // would fail on both. Trailing slashes are ignored, and a volume of slashes alone, an empty
    // one or NULL selects everything.
    struct CaseS {
        const char *pstrVolume;
        V vListed;
    } atCases[] = {
        {"/export", {"/export", "/export/a"}},
        {"/export//", {"/export", "/export/a"}},
        {"/export/a", {"/export/a"}},
        {"/exp", {}},
        {"/", vAll},
        {"//", vAll},
        {"", vAll},
        {nullptr, vAll},
    };
    for (const CaseS &t : atCases) {
        SCOPED_TRACE(t.pstrVolume != nullptr ? t.pstrVolume : "(null)");
        KtHulmStatusReplyO oReply = Status(t.pstrVolume);
        ASSERT_NE(oReply, nullptr);
        EXPECT_TRUE(oReply->bSuccess);
        // The error field is 2 in a successful reply and also in a refused one, so bSuccess is
        // what tells them apart.
        EXPECT_EQ(oReply->lError, 2);
        ASSERT_NE(oReply->oStatusList, nullptr);
        EXPECT_EQ(Listed(oReply), t.vListed);
    }

    /* One relationship as listed: its row, this machine, and its one entry without statistics. */
    KtHulmHistoryStatusO oStatus = StatusOf(Status("/export/a"), "/export/a");
    ASSERT_NE(oStatus, nullptr);
    // The type is 1 for a backup relationship, while the restore test below expects 5.
    EXPECT_EQ(oStatus->lType, 1);
    EXPECT_STREQ(oStatus->pstrPrimarySystem, KtListenerLocalMachineName());
    EXPECT_STREQ(oStatus->pstrSecondarySystem, "filer1");
    EXPECT_STREQ(oStatus->pstrSecondaryPath, "/vol/v1");
    EXPECT_TRUE(oStatus->bHasHistory);
    std::vector<KtHulmHistoryDataO> vEntries = Entries(oStatus);
    ASSERT_EQ(vEntries.size(), 1u);
    // A row without statistics falls back to the source state and the idle status.
    EXPECT_EQ(vEntries[0]->lState, eKtStateSource);
    EXPECT_EQ(vEntries[0]->lStatus, eKtStatusIdle);
    EXPECT_FALSE(vEntries[0]->bSoftlock);
    EXPECT_EQ(vEntries[0]->oXferStatsExt, nullptr);

    /* A softlock on a row without statistics is still reported as a softlock, with its holder. */
    KtHulmHistoryO oRow = History(lOtherRow);
    // The row is needed for its relationship id, which the softlock record carries next to the
    // history id. History() returns a reference that is released after that.
    ASSERT_NE(oRow, nullptr);
    AddLock(lOtherRow, oRow->lHulmId, "second-dest:/vol/m2");
    ObjRelease(oRow);
    vEntries = Entries(StatusOf(Status("/other"), "/other"));
    // The lock adds an entry of its own behind the entry of the row, although both stand for the
    // same history row.
    ASSERT_EQ(vEntries.size(), 2u);
    EXPECT_FALSE(vEntries[0]->bSoftlock);
    EXPECT_TRUE(vEntries[1]->bSoftlock);
    EXPECT_STREQ(vEntries[1]->pstrDestination, "second-dest:/vol/m2");
    EXPECT_EQ(vEntries[1]->lState, eKtStateSource);
    EXPECT_EQ(vEntries[1]->lStatus, eKtStatusIdle);
}

TEST_F(KtStatusTest, ACheckpointAloneIsListedOnlyUnderTheToolsMask)
{
    long lHulmId = AddHulm("/cp");
    // The checkpoint row is the sole row of the relationship, so whether the relationship is
    // listed depends on how the mask treats checkpoints.
    AddRowWithFigures(lHulmId, 1, KT_BACKUP_TIME_CHECKPOINT,
                      {.llBytes = 777, .lStatus = eKtStatusIdleWithCheckpoint});
    KtHulmStatusReplyO oReply = Status(nullptr, 38);
    ASSERT_NE(oReply, nullptr);
    ASSERT_EQ(Listed(oReply), std::vector<std::string>{"/cp"});
    std::vector<KtHulmHistoryDataO> vEntries = Entries(StatusOf(oReply, "/cp"));
    ASSERT_EQ(vEntries.size(), 1u);
    EXPECT_EQ(vEntries[0]->ullBytesTransferred, 777);
    EXPECT_EQ(vEntries[0]->lStatus, eKtStatusIdleWithCheckpoint);

    oReply = Status(nullptr);
    ASSERT_NE(oReply, nullptr);
    EXPECT_TRUE(oReply->bSuccess);
    // When nothing qualifies, the request still succeeds and carries an empty list, not a NULL
    // one.
    ASSERT_NE(oReply->oStatusList, nullptr);
    EXPECT_TRUE(Listed(oReply).empty());
    // 38 is 32 + 4 + 2 and 36 is 32 + 4, so the two masks differ in the bit of value 2. That bit
    // decides whether a relationship with nothing but a checkpoint is listed.
    EXPECT_TRUE(Listed(Status(nullptr, 36)).empty());
}

TEST_F(KtStatusTest, ARunningUpdateShowsItsLiveFiguresTheLastLagAndTheSoftlocks)
{
    long lHulmId = CompletedBaseline(100);
    // Read before the update starts, because the update adds a history row of its own and the
    // locks must sit on the baseline's row.
    long lBaseline = LastHistoryOf(lHulmId);
    AddLock(lBaseline, lHulmId, "dest-filer:/vol/mirror");
    AddLock(lBaseline, lHulmId, nullptr); /* without a holder's name: left out */
    StartUpdate(101, lHulmId);
    // Moves the fixture's clock, from which the running transfer's time is worked out: 30 later
    // gives the transfer time of 30 expected below.
    ms_tNow += 30;
    LiveFigures(101, 8192, 64);

    // Runs once before and once after the abort with the expected status as the sole difference,
    // so it also shows that the abort leaves the other live figures alone.
    auto Check = [&](long lStatus) {
        KtHulmStatusReplyO oReply = Status("/export/data");
        ASSERT_NE(oReply, nullptr);
        ASSERT_EQ(Listed(oReply), std::vector<std::string>{"/export/data"});
        KtHulmHistoryStatusO oStatus = StatusOf(oReply, "/export/data");
        EXPECT_EQ(oStatus->lType, 1);
        std::vector<KtHulmHistoryDataO> vEntries = Entries(oStatus);
        // One entry for the running update and one for the named lock. The baseline's row gets no
        // entry of its own: it shows up through its lock.
        ASSERT_EQ(vEntries.size(), 2u);
        KtHulmHistoryDataO oLive = vEntries[0];
        EXPECT_EQ(oLive->ullBytesTransferred, 8192);
        EXPECT_EQ(oLive->lStatus, lStatus);
        EXPECT_EQ(oLive->lState, eKtStateSource);
        EXPECT_EQ(oLive->lLag, 1690000000); /* the completed baseline's */
        EXPECT_EQ(oLive->lTransferTime, 30);
        EXPECT_EQ(oLive->lCurrentThrottle, 64);
        EXPECT_FALSE(oLive->bSoftlock);
        EXPECT_EQ(oLive->pstrDestination, nullptr);
        ASSERT_NE(oLive->oXferStatsExt, nullptr);
        EXPECT_NE(oLive->oXferStatsExt, SessionOf(101)->oXferStatsExt); /* a copy */
        EXPECT_NE(oLive->oCompXferStats, nullptr);
        // The entry of a lock takes its figures from the row it sits on, so it shows the
        // baseline's transfer time of 12 while the live entry shows 30.
        EXPECT_TRUE(vEntries[1]->bSoftlock);
        EXPECT_STREQ(vEntries[1]->pstrDestination, "dest-filer:/vol/mirror");
        EXPECT_EQ(vEntries[1]->lStatus, eKtStatusTransferring); /* as the baseline left it */
        EXPECT_EQ(vEntries[1]->lLag, 1690000000);
        EXPECT_EQ(vEntries[1]->lTransferTime, 12);
    };
    Check(eKtStatusTransferring);

    /* An abort naming the filer in other letter case reaches the transfer server; the session stays. */
    KtTransferAbortReplyO oAbort = Abort("FILER1", "/vol/v1/q1");
    ASSERT_NE(oAbort, nullptr);
    EXPECT_TRUE(oAbort->bSuccess);
    ASSERT_EQ(ms_vSent.size(), 1u);
    EXPECT_EQ(ms_vSent[0].tType, KT_HULM_ABORT_REQUEST_MSG);
    // The order goes to the process that runs the update, while the source inside it is the tool
    // that asked for the abort, not the listener.
    EXPECT_EQ(MsgGetProcessId(ms_vSent[0].oTo), 101);
    // The captured object is untyped and the cast below checks nothing, so the record's magic has
    // to be confirmed first.
    ASSERT_TRUE(KtRecCheck(ms_vSent[0].oObject, KT_HULM_ABORT_REQUEST_MAGIC));
    auto *oOrder = static_cast<KtHulmAbortRequestO>(ms_vSent[0].oObject);
    ASSERT_NE(oOrder->oSource, nullptr);
    EXPECT_EQ(MsgGetProcessId(oOrder->oSource), kToolPid);
    EXPECT_FALSE(oOrder->bClusterFailover);
    EXPECT_EQ(oOrder->oExtension, nullptr);
    ASSERT_NE(SessionOf(101), nullptr);
    // A soft abort does not forbid a checkpoint. What changes is the status, which the next status
    // reply reports as aborting.
    EXPECT_FALSE(SessionOf(101)->bDoNotCheckpoint);
    Check(eKtStatusAborting);
}

TEST_F(KtStatusTest, ARestoreIsListedAsARestoreAndItsAbortTakesTheTargetNormalized)
{
    WexS tRestore;
    tRestore.pstrPath = "/target";
    tRestore.pstrSource = "/vol/v1/q1";
    // The 7 passed here is passed again to Done() below, so that the completion belongs to this
    // restore.
    KtHulmReplyO oRestoreReply = Request(102, KT_HULM_REQUEST_RESTORE, tRestore, 7);
    ASSERT_TRUE(oRestoreReply->bSuccess);
    long lHulmId = oRestoreReply->lHulmId;
    LiveFigures(102, 512, 0);
    KtHulmHistoryStatusO oStatus = StatusOf(Status("/target"), "/target");
    ASSERT_NE(oStatus, nullptr);
    EXPECT_EQ(oStatus->lType, 5);
    ASSERT_EQ(Entries(oStatus).size(), 1u);
    // A running restore is reported as uninitialized, where a running backup is reported as a
    // source.
    EXPECT_EQ(Entries(oStatus)[0]->lState, eKtStateUninitialized);
    EXPECT_EQ(Entries(oStatus)[0]->ullBytesTransferred, 512);

    /* The restore's destination is this machine, named in any case, and its path is normalized. */
    std::string strMachine = KtListenerLocalMachineName();
    for (char &c : strMachine) {
        // toupper() is defined for unsigned char values and EOF, so a plain char that may be
        // negative has to be converted first.
        c = static_cast<char>(toupper(static_cast<unsigned char>(c)));
    }
    // The trailing slash is dropped for a restore's target. The same slash on a backup's
    // destination keeps the abort from matching, as the next test shows.
    KtTransferAbortReplyO oAbort = Abort(strMachine.c_str(), "/target/");
    ASSERT_NE(oAbort, nullptr);
    EXPECT_TRUE(oAbort->bSuccess);
    ASSERT_EQ(ms_vSent.size(), 1u);
    EXPECT_EQ(MsgGetProcessId(ms_vSent[0].oTo), 102);

    /* Done, the restored snapshot keeps the relationship a restore one. */
    ASSERT_TRUE(Done(102, lHulmId, 7, ms_tNow)->bSuccess);
    oStatus = StatusOf(Status("/target"), "/target");
    ASSERT_NE(oStatus, nullptr);
    EXPECT_EQ(oStatus->lType, 5);
}

TEST_F(KtStatusTest, AnAbortMatchingNothingSendsNothing)
{
    // A backup to filer1:/vol/v1/q1 and a restore to /target run at the same time, so the cases
    // below are near misses of real sessions.
    ASSERT_TRUE(Request(100, KT_HULM_REQUEST_BACKUP, WexS())->bSuccess);
    WexS tRestore;
    tRestore.pstrPath = "/target";
    ASSERT_TRUE(Request(101, KT_HULM_REQUEST_RESTORE, tRestore, 3)->bSuccess);
    // The parent path "/vol/v1" does not match the transfer to "/vol/v1/q1" below it: an abort
    // needs the full destination, unlike the volume filter of a status request.
    struct CaseS {
        const char *pstrSystem;
        const char *pstrPath;
    } atCases[] = {
        {"filer2", "/vol/v1/q1"},
        {"filer1", "/vol/v1/q1/"}, /* a backup's destination is taken as given */
        {"filer1", "/vol/v1"},
        {"filer1", "/target"},     /* a restore's destination is this machine */
        {"filer1", ""},
    };
    for (const CaseS &t : atCases) {
        SCOPED_TRACE(std::string(t.pstrSystem) + ":" + t.pstrPath);
        // The aborts are hard ones, so a wrong match would show up in the session's checkpoint
        // flag as well as in the captured orders.
        KtTransferAbortReplyO oReply = Abort(t.pstrSystem, t.pstrPath, true);
        ASSERT_NE(oReply, nullptr);
        EXPECT_FALSE(oReply->bSuccess);
    }
    EXPECT_TRUE(ms_vSent.empty());
    EXPECT_FALSE(SessionOf(100)->bDoNotCheckpoint);
    EXPECT_EQ(SessionOf(100)->oStats->lStatus, eKtStatusTransferring);
}

TEST_F(KtStatusTest, AHardAbortLeavesNoCheckpointWhenTheTransferDies)
{
    // The aborts of a case are sent in the order of the vector, and the last field says whether a
    // checkpoint row must be left once the process has died.
    struct CaseS {
        long lPid;
        std::vector<bool> vAborts; /* bHard of each abort before the death */
        bool bCheckpointKept;
    } atCases[] = {
        {100, {true}, false},
        {101, {true, false}, false}, /* a later soft abort does not undo the hard one */
        {102, {false}, true},
    };
    for (const CaseS &t : atCases) {
        SCOPED_TRACE(t.lPid);
        KtHulmReplyO oReply = Request(t.lPid, KT_HULM_REQUEST_BACKUP, WexS());
        ASSERT_TRUE(oReply->bSuccess);
        long lHulmId = oReply->lHulmId;
        ASSERT_NE(SessionOf(t.lPid), nullptr);
        // Marks the session as having a checkpoint without going through a transfer, so that
        // whether a row survives the death depends on the aborts alone.
        SessionOf(t.lPid)->bCheckpointed = TRUE;
        for (bool bHard : t.vAborts) {
            ASSERT_TRUE(Abort("filer1", "/vol/v1/q1", bHard)->bSuccess);
        }
        Died(t.lPid);
        // The session goes in each case, whether or not its checkpoint is kept.
        EXPECT_EQ(KtListenerSessionCount(), 0);
        std::vector<long> vRows = Ids(goHulmHistoryTable);
        if (t.bCheckpointKept) {
            ASSERT_EQ(vRows.size(), 1u);
            // After a soft abort, the row that stays behind carries the checkpoint marker as its
            // backup time.
            EXPECT_EQ(BackupTime(vRows[0]), KT_BACKUP_TIME_CHECKPOINT);
        } else {
            EXPECT_TRUE(vRows.empty());
        }
        /* The next case starts from an empty table. */
        for (long lRow : vRows) {
            KtListenerHulmHistoryDeleteById(lRow, TRUE);
        }
        // The rows are removed before their relationship. With both gone, the next case's request,
        // which is the same but for the process, starts from nothing again.
        KtListenerHulmDeleteById(lHulmId);
    }
}

TEST_F(KtStatusTest, AReleaseMatchesItsRelationshipAndRemovesAllItsRowsAndFiles)
{
    // The relationship gets a completed row, a checkpoint row, a softlock and a restart record, so
    // the release has something to remove in each of the four tables.
    long lHulmId = AddHulm("/rel", "filer1", "/vol/v1");
    long lRow1 = AddHistory(lHulmId, 1, 1700000000);
    long lRow2 = AddHistory(lHulmId, 2, KT_BACKUP_TIME_CHECKPOINT);
    AddLock(lRow1, lHulmId, "dest");
    long lRestart = AddRestart(lHulmId, lRow2);
    char *pstrRestartPath = nullptr;
    ASSERT_TRUE(IndxGetFilePath(&pstrRestartPath, goHulmRestartTable, lRestart));
    std::string strRestartFile = Take(pstrRestartPath);
    WriteWholeFile(strRestartFile, "restart");
    // The paths are collected now because they are derived from the row ids, and the rows will be
    // gone when the files are checked.
    std::vector<std::string> vFiles{HistoryPath(lRow1), HistoryPath(lRow1) + "-inodemap",
                                    HistoryPath(lRow2) + "-checkpoint-1", strRestartFile};
    /* Another relationship of the same filer stays whole. */
    long lOther = AddHulm("/rel/sub", "filer1", "/vol/v1");
    long lOtherRow = AddHistory(lOther, 1, 1700000000);
    long lOtherLock = AddLock(lOtherRow, lOther, "dest");

    // A primary path that is merely the start of the real one does not match, and the secondary
    // path is compared with its letter case, although the filer's name is not.
    struct CaseS {
        const char *pstrPrimary;
        const char *pstrFiler;
        const char *pstrSecondary;
    } atMisses[] = {
        {"/rel", "filer1", "/vol/v1/"}, /* the secondary path must match exactly */
        {"/rel", "filer1", "/VOL/v1"},
        {"/re", "filer1", "/vol/v1"},
        {"/rel", "filer2", "/vol/v1"},
    };
    for (const CaseS &t : atMisses) {
        SCOPED_TRACE(std::string(t.pstrPrimary) + " " + t.pstrFiler + ":" + t.pstrSecondary);
        KtHulmDeleteReplyO oReply = Release(t.pstrPrimary, t.pstrFiler, t.pstrSecondary);
        ASSERT_NE(oReply, nullptr);
        EXPECT_FALSE(oReply->bSuccess);
        EXPECT_EQ(oReply->lError, KT_DELETE_ERROR_NOT_FOUND);
    }
    EXPECT_EQ(Ids(goHulmTable).size(), 2u);
    // Two rows of "/rel" and one of "/rel/sub": the four misses have removed nothing.
    EXPECT_EQ(Ids(goHulmHistoryTable).size(), 3u);

    // The primary path is normalized and the filer's name is matched in any letter case, so this
    // finds "/rel" on filer1.
    KtHulmDeleteReplyO oReply = Release("/rel//", "FILER1", "/vol/v1");
    ASSERT_NE(oReply, nullptr);
    EXPECT_TRUE(oReply->bSuccess);
    EXPECT_EQ(oReply->lError, 0);
    // Comparing ids and not counts proves that the survivors are those of "/rel/sub", which has
    // the same filer and secondary path and lies below the released path.
    EXPECT_EQ(Ids(goHulmTable), std::vector<long>{lOther});
    EXPECT_EQ(Ids(goHulmHistoryTable), std::vector<long>{lOtherRow});
    EXPECT_EQ(Ids(goSoftlockTable), std::vector<long>{lOtherLock});
    EXPECT_TRUE(Ids(goHulmRestartTable).empty());
    for (const std::string &strFile : vFiles) {
        EXPECT_FALSE(Exists(strFile)) << strFile;
    }
    EXPECT_TRUE(Exists(HistoryPath(lOtherRow)));
    /* Gone for good. */
    EXPECT_EQ(Release("/rel", "filer1", "/vol/v1")->lError, KT_DELETE_ERROR_NOT_FOUND);
}

TEST_F(KtStatusTest, AReleaseDuringATransferOfTheRelationshipChangesNothing)
{
    long lHulmId = CompletedBaseline(100);
    long lBaseline = LastHistoryOf(lHulmId);
    AddLock(lBaseline, lHulmId, "dest");
    StartUpdate(101, lHulmId);
    std::vector<long> vRows = Ids(goHulmHistoryTable);
    // The completed baseline and the row the running update has added.
    ASSERT_EQ(vRows.size(), 2u);

    KtHulmDeleteReplyO oReply = Release("/export/data/", "filer1", "/vol/v1/q1");
    ASSERT_NE(oReply, nullptr);
    EXPECT_FALSE(oReply->bSuccess);
    // The busy error, and not the one for an unknown relationship, shows that the path with its
    // trailing slash was found and that the running transfer is what stopped the release.
    EXPECT_EQ(oReply->lError, KT_DELETE_ERROR_BUSY);
    EXPECT_EQ(Ids(goHulmTable), std::vector<long>{lHulmId});
    EXPECT_EQ(Ids(goHulmHistoryTable), vRows);
    EXPECT_EQ(Ids(goSoftlockTable).size(), 1u);
    EXPECT_TRUE(Exists(HistoryPath(lBaseline)));

    /* Once the transfer is over, the relationship can go. */
    ASSERT_TRUE(Done(101, lHulmId, 2, ms_tNow)->bSuccess);
    oReply = Release("/export/data", "filer1", "/vol/v1/q1");
    // The baseline is still softlocked at this point. A softlock does not hold a release back, and
    // it goes together with its row.
    EXPECT_TRUE(oReply->bSuccess);
    EXPECT_EQ(oReply->lError, 0);
    EXPECT_TRUE(Ids(goHulmTable).empty());
    EXPECT_TRUE(Ids(goHulmHistoryTable).empty());
    EXPECT_TRUE(Ids(goSoftlockTable).empty());
}

TEST_F(KtStatusTest, RequestsFromAnotherMachineOrOfTheWrongShapeGetTheInitialReply)
{
    /* A relationship every request below would find, and a running transfer an abort would reach. */
    long lHulmId = CompletedBaseline(100);
    StartUpdate(101, lHulmId);

    /* Status. */
    std::vector<std::pair<const char *, MsgMessageO>> vStatus{
        {"another machine", RemoteMessage(KT_HULM_STATUS_REQUEST_MSG, StatusRequest(nullptr, 38))},
        {"no payload", Message(kToolPid, KT_HULM_STATUS_REQUEST_MSG, nullptr)},
        {"other record", Message(kToolPid, KT_HULM_STATUS_REQUEST_MSG, DeleteRequest("/a", "b", "/c"))},
    };
    // The messages were created with the table and each is used up by its pass, so the pointers
    // left in the table must not be used after the loop.
    for (auto &t : vStatus) {
        SCOPED_TRACE(t.first);
        auto *oReply = static_cast<KtHulmStatusReplyO>(
            HandleMessage(KtListenerHulmStatusRequest, t.second, KT_HULM_STATUS_REPLY_MSG));
        ASSERT_NE(oReply, nullptr);
        // The sender and the record type are checked before any listing, so the list stays empty
        // even though the mask of 38 would show the relationship.
        EXPECT_FALSE(oReply->bSuccess);
        EXPECT_EQ(oReply->lError, 2);
        ASSERT_NE(oReply->oStatusList, nullptr);
        EXPECT_TRUE(Listed(oReply).empty());
    }
    /* An extension that is no list counts as no mask. */
    KtHulmStatusRequestO oOdd = StatusRequest(nullptr, -1);
    // A valid object of another kind is put where the list belongs. The request is still answered
    // like one without a mask, not refused.
    oOdd->oExtension = reinterpret_cast<ListO>(ObjStringNew("not a list"));
    auto *oReply = static_cast<KtHulmStatusReplyO>(
        Handle(KtListenerHulmStatusRequest, kToolPid, KT_HULM_STATUS_REQUEST_MSG, oOdd, KT_HULM_STATUS_REPLY_MSG));
    ASSERT_NE(oReply, nullptr);
    EXPECT_TRUE(oReply->bSuccess);
    EXPECT_EQ(Listed(oReply), std::vector<std::string>{"/export/data"});

    /* Release: nothing goes. */
    std::vector<std::pair<const char *, MsgMessageO>> vRelease{
        {"another machine", RemoteMessage(KT_HULM_DELETE_REQUEST_MSG, DeleteRequest("/export/data", "filer1",
                                                                                     "/vol/v1/q1"))},
        {"no payload", Message(kToolPid, KT_HULM_DELETE_REQUEST_MSG, nullptr)},
        {"other record", Message(kToolPid, KT_HULM_DELETE_REQUEST_MSG, StatusRequest("/export/data", -1))},
        {"no primary path", Message(kToolPid, KT_HULM_DELETE_REQUEST_MSG, DeleteRequest(nullptr, "filer1", "/v"))},
        {"no filer", Message(kToolPid, KT_HULM_DELETE_REQUEST_MSG, DeleteRequest("/export/data", nullptr, "/v"))},
        {"no secondary path",
         Message(kToolPid, KT_HULM_DELETE_REQUEST_MSG, DeleteRequest("/export/data", "filer1", nullptr))},
    };
    for (auto &t : vRelease) {
        SCOPED_TRACE(t.first);
        auto *oDelete = static_cast<KtHulmDeleteReplyO>(
            HandleMessage(KtListenerHulmDeleteRequest, t.second, KT_HULM_DELETE_REPLY_MSG));
        ASSERT_NE(oDelete, nullptr);
        EXPECT_FALSE(oDelete->bSuccess);
        // The first request names the relationship exactly and would get the busy error because of
        // the running update. The refused error shows that the sender is judged before the
        // relationship is looked up.
        EXPECT_EQ(oDelete->lError, KT_DELETE_ERROR_REFUSED);
    }
    EXPECT_EQ(Ids(goHulmTable), std::vector<long>{lHulmId});

    /* Abort: nothing is sent and the transfer runs on. */
    std::vector<std::pair<const char *, MsgMessageO>> vAbort{
        {"another machine", RemoteMessage(KT_TRANSFER_ABORT_REQUEST_MSG, AbortRequest("filer1", "/vol/v1/q1", true))},
        {"no payload", Message(kToolPid, KT_TRANSFER_ABORT_REQUEST_MSG, nullptr)},
        {"other record", Message(kToolPid, KT_TRANSFER_ABORT_REQUEST_MSG, DeleteRequest("/a", "filer1", "/v"))},
        {"no filer", Message(kToolPid, KT_TRANSFER_ABORT_REQUEST_MSG, AbortRequest(nullptr, "/vol/v1/q1", true))},
        {"no path", Message(kToolPid, KT_TRANSFER_ABORT_REQUEST_MSG, AbortRequest("filer1", nullptr, true))},
    };
    // The request from the other machine is a hard abort with the exact destination of the running
    // update, so if it were accepted it would send an order and set the checkpoint flag checked
    // below.
    for (auto &t : vAbort) {
        SCOPED_TRACE(t.first);
        auto *oAbort = static_cast<KtTransferAbortReplyO>(
            HandleMessage(KtListenerTransferAbort, t.second, KT_TRANSFER_ABORT_REPLY_MSG));
        ASSERT_NE(oAbort, nullptr);
        EXPECT_FALSE(oAbort->bSuccess);
    }
    EXPECT_TRUE(ms_vSent.empty());
    ASSERT_NE(SessionOf(101), nullptr);
    EXPECT_FALSE(SessionOf(101)->bDoNotCheckpoint);
    EXPECT_EQ(SessionOf(101)->oStats->lStatus, eKtStatusTransferring);
}

/*
 * The golden status reply that the command-line tool's decoder is checked
 * against: tests/fixtures/KtHulmStatusReplyGolden.bin, laid out by hand
 * from the record layouts (tests/fixtures/golden.py) for the rows built
 * here.
 */
TEST_F(KtStatusTest, TheStatusReplyMatchesItsGoldenBytes)
{
    long lHome = AddHulm("/export/home", "filer1", "/vol/vol1/replica");
    // The byte count is 1099511627781, which does not fit in 32 bits: its upper half is 256 and
    // its lower half 5, so a lost or swapped half changes the golden bytes. The 1 is widened first
    // because shifting a 32-bit value by 40 is undefined.
    AddRowWithFigures(lHome, 5, 1700000300,
                      {.llBytes = (int64(1) << 40) + 5, .lLag = 1700000000, .lTransferTime = 300,
                       .lThrottle = 128, .bDetails = true});
    long lProj = AddHulm("/export/proj", "filer2", "/vol/vol2/proj");
    long lLocked = AddRowWithFigures(lProj, 8, 1700000100,
                                     {.llBytes = 4096, .lLag = 1699990000, .lTransferTime = 20});
    // Added after the locked row and with a later snapshot, so this row is the first entry of the
    // relationship and the locked one follows it.
    AddRowWithFigures(lProj, 9, 1700000200, {.llBytes = 8192, .lLag = 1699999000, .lTransferTime = 40});
    AddLock(lLocked, lProj, "dest-filer:/vol/mirror");

    KtHulmStatusReplyO oReply = Status(nullptr, 38);
    ASSERT_NE(oReply, nullptr);
    ASSERT_EQ(Listed(oReply), (std::vector<std::string>{"/export/home", "/export/proj"}));
    for (KtHulmHistoryStatusO o : Items<KtHulmHistoryStatusS>(oReply->oStatusList)) {
        // The listener fills in the name of the machine it runs on, which would make the bytes
        // differ from one machine to the next. The record's own string is freed and replaced by
        // the fixed name in the golden file.
        MemFree(o->pstrPrimarySystem);
        o->pstrPrimarySystem = Dup("host1");
    }
    // The fields are checked one by one before the bytes, so a wrong figure is reported by its
    // name and not just as a difference between two byte vectors.
    std::vector<KtHulmHistoryDataO> vProj = Entries(StatusOf(oReply, "/export/proj"));
    ASSERT_EQ(vProj.size(), 2u);
    EXPECT_EQ(vProj[0]->ullBytesTransferred, 8192);
    EXPECT_TRUE(vProj[1]->bSoftlock);
    EXPECT_STREQ(vProj[1]->pstrDestination, "dest-filer:/vol/mirror");
    EXPECT_EQ(vProj[1]->lLag, 1699990000);
    std::vector<KtHulmHistoryDataO> vHome = Entries(StatusOf(oReply, "/export/home"));
    ASSERT_EQ(vHome.size(), 1u);
    ASSERT_TRUE(KtRecCheck(vHome[0]->oXferStatsExt, KT_HULM_TRANSFER_STATS_EXT_MAGIC));
    EXPECT_STREQ(static_cast<KtHulmTransferStatsExtO>(vHome[0]->oXferStatsExt)->pstrCurFile, "/export/home/big.iso");
    EXPECT_TRUE(KtRecCheck(vHome[0]->oCompXferStats, KT_HULM_COMP_TRANSFER_STATS_MAGIC));

    std::vector<ByteT> vBytes = FixtureSerialize(oReply);
    ASSERT_FALSE(vBytes.empty());
    std::string strPath = FixturePath("KtHulmStatusReplyGolden");
    std::vector<ByteT> vGolden;
    // A missing or unreadable file ends the test here with its path, so it is not mistaken for a
    // layout difference.
    ASSERT_TRUE(FixtureRead(strPath, &vGolden)) << strPath;
    // Compares length and content, so an extra or missing field at the end is noticed too.
    EXPECT_EQ(vBytes, vGolden);
}

} // namespace
