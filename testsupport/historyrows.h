/*
 * historyrows.h - the history-row class that the relationship database
 * stores (one transfer of a snapshot, its statistics in the extension list)
 * as the database tests and benchmarks declare it for themselves, and the
 * builders of such rows.  The same magic numbers and descriptors as the
 * listener's KtHulmHistoryS and KtListenerTransferStatsS, so tables written
 * with these rows are of that shape.
 */
#ifndef KT_TESTSUPPORT_HISTORYROWS_H
#define KT_TESTSUPPORT_HISTORYROWS_H

#include <cstdint>

#include "list.h"
#include "mem.h"
#include "objbase.h"

#define TEST_HISTORY_MAGIC 0xCABEC599L
#define TEST_HISTORY_FORMAT "i;i;i;i;i;i;i;i;o;"
#define TEST_HISTORY_FIELDS \
    "Id;index,HulmId;index,SnapId,CopyCount,Second,Microsecond,BackupTime,ExpireTime,Extension"
struct TestHistoryS {
    int32_t lId;
    int32_t lHulmId;
    int32_t lSnapId;
    int32_t lCopyCount;
    int32_t lSecond;
    int32_t lMicrosecond;
    int32_t lBackupTime;
    int32_t lExpireDate;
    ListO oExtension;
};
typedef TestHistoryS *TestHistoryO;

/* A transfer's statistics, an item of a history row's extension list. */
#define TEST_STATS_MAGIC 0xCA68B2CBL
#define TEST_STATS_FORMAT "I;i;i;i;i;i;i;"
struct TestStatsS {
    int64 ullBytesTransferred;
    int32_t lLag;
    int32_t lTransferTime;
    int32_t lState;
    int32_t lStatus;
    int32_t lMirrorTime;
    int32_t lCurrentThrottle;
};

/* A new history row (one copy, no extension yet); NULL when no object could be made. */
inline TestHistoryO NewHistoryRow(long lHulmId, long lSnapId, long lSecond, long lMicrosecond, long lBackupTime)
{
    TestHistoryO o = nullptr;
    if (!ObjCreate(&o, TestHistoryS, TEST_HISTORY_MAGIC, TEST_HISTORY_FORMAT, nullptr, MemGetDefaultPoolId())) {
        return nullptr;
    }
    o->lHulmId = static_cast<int32_t>(lHulmId);
    o->lSnapId = static_cast<int32_t>(lSnapId);
    o->lCopyCount = 1;
    o->lSecond = static_cast<int32_t>(lSecond);
    o->lMicrosecond = static_cast<int32_t>(lMicrosecond);
    o->lBackupTime = static_cast<int32_t>(lBackupTime);
    o->lExpireDate = 0;
    return o;
}

/* Appends a statistics item to the row's extension list (made when the row has none); false when it could not. */
inline bool AddHistoryStats(TestHistoryO o, int64 ullBytes, long lState, long lTransferTime)
{
    if (o->oExtension == nullptr) {
        o->oExtension = ListNewFromPool(0, MemGetDefaultPoolId());
    }
    TestStatsS *ptStats = nullptr;
    if (o->oExtension == nullptr ||
        !ObjCreate(&ptStats, TestStatsS, TEST_STATS_MAGIC, TEST_STATS_FORMAT, nullptr, MemGetDefaultPoolId())) {
        return false;
    }
    ptStats->ullBytesTransferred = ullBytes;
    ptStats->lState = static_cast<int32_t>(lState);
    ptStats->lTransferTime = static_cast<int32_t>(lTransferTime);
    return ListPushLastItem(o->oExtension, &ptStats) != FALSE;
}

#endif
