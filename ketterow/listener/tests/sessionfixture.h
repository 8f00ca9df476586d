/*
 * sessionfixture.h - the listener's session handlers run in the test's own
 * process: messages are built here with a sender address of their own, the
 * replies are captured through the listener's environment, and the
 * database is a fresh one per test.  The test program defines the daemon's
 * process-wide state (goChildren, goSessions, gbShutdown).
 */
#ifndef KT_LISTENER_TESTS_SESSIONFIXTURE_H
#define KT_LISTENER_TESTS_SESSIONFIXTURE_H

#include <gtest/gtest.h>
#include <string>
#include <sys/stat.h>
#include <vector>

#include "ktlistener.h"
#include "ktlsession.h"
#include "listenerdb.h"
#include "strbase.h"
#include "sysbase.h"

/* Plays the transfer servers' side of the listener's protocol without any real peer process. A
   helper builds a record, wraps it in a message from a chosen process id and calls the handler
   directly; the reply and send hooks store what the listener emits in static vectors, from which
   the helper picks its answer. Each captured object carries a reference that TearDown gives back,
   so returned replies are borrowed and stay valid until the test ends. Further helpers read the
   resulting rows from the database to check what the handlers stored. */
struct ReplyS {
    MsgTypeT tType;
    void *oReply; /* own reference */
};

/* A message the listener sent on its own (not a reply). */
struct SentS {
    MsgAddressO oTo; /* own reference */
    MsgTypeT tType;
    void *oObject; /* own reference, NULL without payload */
};

/* The fields of a transfer server's request record that the listener reads. */
struct WexS {
    const char *pstrFiler = "filer1";
    const char *pstrPath = "/vol/v1/q1";
    const char *pstrSource = "/export/data";
    /* Both arrays name a snapshot in the order Request unpacks them: snapshot id, copy count,
       second, microsecond. */
    int32_t alBase[4] = {0, 0, 0, 0};
    int32_t alRestart[4] = {0, 0, 0, 0};
    /* A value other than 0 also makes Request fill in a root inode number. */
    int32_t lHulmId = 0;
};

class KtSessionTest : public ListenerDbTest {
protected:
    void SetUp() override
    {
        /* Has to run first: it prepares the home and empties the database directory that
           KtDbInitialize then works on. */
        ListenerDbTest::SetUp();
        ASSERT_TRUE(KtRecInitialize());
        ASSERT_TRUE(KtDbInitialize());
        goSessions = ListNewFromPool(0, MemGetDefaultPoolId());
        gbShutdown = FALSE;
        ms_vReplies.clear();
        ms_vSent.clear();
        /* This environment starts out zeroed and is installed in place of the base fixture's, so
           the clock, log and configuration path are set again beside the two new hooks. */
        KtListenerEnvS tEnv{};
        tEnv.pfnClock = [](void *) { return ms_tNow; };
        tEnv.pfnLog = [](void *, TimeT, long lLevel, const char *pstr) {
            ms_vLog.push_back({lLevel, pstr != nullptr ? pstr : ""});
        };
        tEnv.pfnReply = [](void *, MsgMessageO, MsgTypeT tType, void *oReply) -> BooleanT {
            /* The extra reference keeps the reply alive after the handler has released its own. */
            ObjIncRefCount(oReply);
            ms_vReplies.push_back({tType, oReply});
            return TRUE;
        };
        tEnv.pfnSend = [](void *, MsgAddressO oTo, MsgTypeT tType, void *oObject) -> BooleanT {
            ObjIncRefCount(oTo);
            /* A message may come without payload, so only the address is certain to need a
               reference. */
            if (oObject != nullptr) {
                ObjIncRefCount(oObject);
            }
            ms_vSent.push_back({oTo, tType, oObject});
            return TRUE;
        };
        tEnv.pstrConfigPath = kConfigPath;
        KtListenerSetEnv(&tEnv);
    }
    void TearDown() override
    {
        /* Gives back the references the hooks took, before the base fixture releases the database.
           The vectors are cleared afterwards so that no released pointer stays behind in static
           storage. */
        for (ReplyS &t : ms_vReplies) {
            ObjRelease(t.oReply);
        }
        ms_vReplies.clear();
        for (SentS &t : ms_vSent) {
            ObjRelease(t.oTo);
            ObjRelease(t.oObject);
        }
        ms_vSent.clear();
        ObjRelease(goSessions);
        goSessions = nullptr;
        ListenerDbTest::TearDown();
    }

    /* Gives a record its own pool copy of the text; NULL stays NULL, so a test can leave a field
       of WexS unset. */
    static char *Dup(const char *pstr) { return pstr != nullptr ? StrDuplicateIntoPool(pstr, MemGetDefaultPoolId()) : nullptr; }

    /* A message from process lPid of this machine carrying the payload (the message takes it). */
    static MsgMessageO Message(long lPid, MsgTypeT tType, void *oPayload)
    {
        auto *o = static_cast<MsgMessageO>(ObjNewInternal(sizeof(MsgMessageS), MSG_MESSAGE_MAGIC,
                                                          MSG_MESSAGE_DESCRIPTOR, nullptr, MemGetDefaultPoolId()));
        /* The sender address is all that sets one simulated process apart from another. The id
           need not belong to a running process, but calls meant for the same session must use the
           same one. */
        EXPECT_TRUE(MsgCreateAddress(&o->oSource, SysLocalMachineName(), static_cast<ProcIdT>(lPid)));
        o->tMsgType = static_cast<int32_t>(tType);
        o->oObject = oPayload;
        return o;
    }

    /* Sends one relationship request from process lPid; the reply (no new reference). */
    KtHulmReplyO Request(long lPid, long lType, const WexS &t, long lSnapId = 0, const char *pstrSecondary = "filer1")
    {
        auto *oWex = static_cast<WexRequestO>(KtRecNew(WEX_REQUEST_MAGIC));
        oWex->pstrFiler = Dup(t.pstrFiler);
        oWex->pstrPath = Dup(t.pstrPath);
        oWex->pstrSource = Dup(t.pstrSource);
        oWex->lBaseSnapId = t.alBase[0];
        oWex->lBaseSnapCopyCount = t.alBase[1];
        oWex->lBaseSnapSecond = t.alBase[2];
        oWex->lBaseSnapMicrosecond = t.alBase[3];
        oWex->lRestartSnapId = t.alRestart[0];
        oWex->lRestartSnapCopyCount = t.alRestart[1];
        oWex->lRestartSnapSecond = t.alRestart[2];
        oWex->lRestartSnapMicrosecond = t.alRestart[3];
        oWex->lHulmId = t.lHulmId;
        if (t.lHulmId != 0) {
            /* Set just for a request that names an existing relationship; a first request leaves
               the field as KtRecNew made it. */
            oWex->lHulmRootInum = 2;
        }
        auto *oRequest = static_cast<KtHulmRequestO>(KtRecNew(KT_HULM_REQUEST_MAGIC));
        oRequest->lType = static_cast<int32_t>(lType);
        /* Independent of the filer in WexS: both default to "filer1", and a test that changes one
           has to change the other if they should agree. */
        oRequest->pstrSecondary = Dup(pstrSecondary);
        oRequest->oWexRequest = oWex;
        oRequest->lRootInode = 64;
        oRequest->lRootGeneration = 3;
        oRequest->lFsId = 1;
        oRequest->lCopyCount = 1;
        /* Grows with the replies captured so far, so successive requests carry different snapshot
           times: the first gets 1690000000, one made after three replies 1690000003. */
        oRequest->lSecond = static_cast<int32_t>(1690000000 + ms_vReplies.size());
        oRequest->lSnapId = static_cast<int32_t>(lSnapId);
        MsgMessageO oMessage = Message(lPid, KT_HULM_REQUEST_MSG, oRequest);
        /* Taken before the call so that the check below can prove the handler sent exactly one
           reply, not that an older one is still there. */
        size_t lBefore = ms_vReplies.size();
        EXPECT_EQ(KtListenerHulmRequest(oMessage, nullptr), eMsgWaitResultHandled);
        ObjRelease(oMessage);
        EXPECT_EQ(ms_vReplies.size(), lBefore + 1);
        EXPECT_EQ(ms_vReplies.back().tType, KT_HULM_REPLY_MSG);
        return static_cast<KtHulmReplyO>(ms_vReplies.back().oReply);
    }

    KtHulmDoneReplyO Done(long lPid, long lHulmId, long lSnapId, long lBackupTime, bool bRestart = false)
    {
        auto *oDone = static_cast<KtHulmDoneRequestO>(KtRecNew(KT_HULM_DONE_REQUEST_MAGIC));
        oDone->lHulmId = static_cast<int32_t>(lHulmId);
        oDone->lSnapId = static_cast<int32_t>(lSnapId);
        oDone->lLag = 1690000000;
        oDone->lTransferTime = 12;
        oDone->lState = 4;
        oDone->lBackupTime = static_cast<int32_t>(lBackupTime);
        oDone->bBLIFixed = TRUE;
        oDone->bChangedFilesFixed = TRUE;
        oDone->bRestartEnabled = bRestart ? TRUE : FALSE;
        MsgMessageO oMessage = Message(lPid, KT_HULM_DONE_REQUEST_MSG, oDone);
        /* Unlike in Request, neither the handler's result nor the number of replies is checked
           here, just the type of the latest reply. */
        KtListenerHulmDoneRequest(oMessage, nullptr);
        ObjRelease(oMessage);
        EXPECT_EQ(ms_vReplies.back().tType, KT_HULM_DONE_REPLY_MSG);
        return static_cast<KtHulmDoneReplyO>(ms_vReplies.back().oReply);
    }

    static void Died(long lPid)
    {
        /* Built from the same machine name and process id as in Message, so that it equals the
           sender address of that process's earlier messages. */
        MsgAddressO oDead = nullptr;
        ASSERT_TRUE(MsgCreateAddress(&oDead, SysLocalMachineName(), static_cast<ProcIdT>(lPid)));
        KtListenerSessionsProcessDied(oDead);
        ObjRelease(oDead);
    }
    static KtListenerSessionO SessionOf(long lPid)
    {
        /* The message has no payload because it serves just to carry the sender address for the
           lookup. */
        MsgMessageO oMessage = Message(lPid, KT_HULM_STATUS_MSG, nullptr);
        KtListenerSessionO o = KtListenerSessionOfMessage(oMessage);
        ObjRelease(oMessage);
        return o;
    }
    /* The caller releases the row, as LastHistoryOf does. */
    static KtHulmO Hulm(long lId) { return Row<KtHulmS>(goHulmTable, lId, KT_HULM_MAGIC); }
    static long BackupTime(long lHistoryId)
    {
        KtHulmHistoryO o = History(lHistoryId);
        if (o == nullptr) {
            return -999;
        }
        long l = o->lBackupTime;
        ObjRelease(o);
        return l;
    }
    static long StatsStatus(long lHistoryId)
    {
        KtHulmHistoryO o = History(lHistoryId);
        /* Stays -1 both when the row is missing and when it has no statistics item, so a test that
           must tell these apart has to check the row as well. */
        long lStatus = -1;
        void *oItem = nullptr;
        if (o != nullptr && ListGetExtensionItem(&oItem, o->oExtension, KT_LISTENER_TRANSFER_STATS_MAGIC)) {
            lStatus = static_cast<KtListenerTransferStatsO>(oItem)->lStatus;
            ObjRelease(oItem);
        }
        ObjRelease(o);
        return lStatus;
    }
    static long LastHistoryOf(long lHulmId)
    {
        KtHulmO o = Hulm(lHulmId);
        /* 0 means either no such relationship or one without a last-history item. */
        long lLast = 0;
        void *oItem = nullptr;
        if (o != nullptr && ListGetExtensionItem(&oItem, o->oExtension, KT_HULM_LAST_HISTORY_MAGIC)) {
            lLast = static_cast<KtHulmLastHistoryO>(oItem)->lHistoryId;
            ObjRelease(oItem);
        }
        ObjRelease(o);
        return lLast;
    }
    /* A restart request of the relationship from the snapshot of the history row. */
    static WexS RestartOf(long lHulmId, const KtHulmHistoryS &tRow)
    {
        /* Filer, path and source keep the WexS defaults, so this suits a relationship made with
           them. For a row from AddHistory with snapshot 5, the restart fields begin 5, 1,
           1690000005. */
        WexS t;
        t.lHulmId = static_cast<int32_t>(lHulmId);
        t.alRestart[0] = tRow.lSnapId;
        t.alRestart[1] = tRow.lCopyCount;
        t.alRestart[2] = tRow.lSecond;
        t.alRestart[3] = tRow.lMicrosecond;
        return t;
    }
    /* A full baseline of /export/data by process lPid, done; the relationship id. */
    long CompletedBaseline(long lPid, const WexS &t = WexS())
    {
        /* The completion must name the relationship and snapshot ids the listener handed out in
           its reply, so the request comes first. The backup time is the test clock's current
           value. */
        KtHulmReplyO oReply = Request(lPid, KT_HULM_REQUEST_BACKUP, t);
        EXPECT_TRUE(oReply->bSuccess);
        long lHulmId = oReply->lHulmId;
        EXPECT_TRUE(Done(lPid, lHulmId, oReply->lSnapId, ms_tNow)->bSuccess);
        return lHulmId;
    }

    /*
     * Runs a handler on a message of that type from process lPid (the
     * message takes the payload); the reply of type tReply it sent (no new
     * reference), NULL when it sent none or another type.
     */
    static void *Handle(MsgWaitResultE (*pfnHandler)(MsgMessageO, void *), long lPid, MsgTypeT tType,
                        void *oPayload, MsgTypeT tReply)
    {
        size_t lBefore = ms_vReplies.size();
        MsgMessageO oMessage = Message(lPid, tType, oPayload);
        EXPECT_EQ(pfnHandler(oMessage, nullptr), eMsgWaitResultHandled);
        ObjRelease(oMessage);
        /* A missing, extra or differently typed reply gives NULL instead of failing the test, so a
           caller can also check that a handler stays silent. */
        if (ms_vReplies.size() != lBefore + 1 || ms_vReplies.back().tType != tReply) {
            return nullptr;
        }
        return ms_vReplies.back().oReply;
    }

    /* SetUp clears these vectors without releasing anything and relies on TearDown having done so;
       a test that removes an entry itself takes over its reference. */
    static inline std::vector<ReplyS> ms_vReplies;
    static inline std::vector<SentS> ms_vSent;
};

#endif
