/*
 * listenerdb.h - a relationship database in the test's own home: the
 * listener's environment with a settable clock, a captured product log and
 * a configuration directory of its own, a fresh "WexDatabase" per test, and
 * helpers that add rows and write their per-record files.
 */
#ifndef KT_LISTENER_TESTS_LISTENERDB_H
#define KT_LISTENER_TESTS_LISTENERDB_H

#include <filesystem>
#include <gtest/gtest.h>
#include <string>
#include <sys/stat.h>
#include <utility>
#include <vector>

#include "cfg.h"
#include "homefixture.h"
#include "ktdb.h"
#include "ktlenv.h"
#include "objwrap.h"

/* Lets a test drive listener code against hooks that work on static members, then seed table rows
   and read them back. SetUp resets that shared state and clears the directories on disk; TearDown
   releases the database and then takes the hooks out. The Add helpers store a record, drop their
   own reference and return the row's id, by which the lookup helpers find the row or its file
   again. */
struct LogLineS {
    long lLevel;
    std::string strText;
};

/* SetUp empties the database directory but does not itself call KtDbInitialize. That has to follow
   before the row helpers are used, as KtSessionTest::SetUp does. */
class ListenerDbTest : public ::testing::Test {
protected:
    static constexpr const char *kConfigPath = "listener-config";

    void SetUp() override
    {
        StartWithTestHome();
        TraceSetLevel(eTraceLevelVerbose);
        /* The clock and the log are static and outlive a test. Without this reset, a line logged
           by an earlier test could satisfy Logged. */
        ms_tNow = 1700000000;
        ms_vLog.clear();
        KtListenerEnvS tEnv{};
        tEnv.pfnClock = [](void *) { return ms_tNow; };
        tEnv.pfnLog = [](void *, TimeT, long lLevel, const char *pstr) {
            ms_vLog.push_back({lLevel, pstr != nullptr ? pstr : ""});
        };
        tEnv.pstrConfigPath = kConfigPath;
        KtListenerSetEnv(&tEnv);
        /* Removing the directory first keeps settings of an earlier test, such as a "Delete
           Offset", out of this one. */
        std::filesystem::remove_all(TestHome() + "/" + kConfigPath);
        mkdir((TestHome() + "/" + kConfigPath).c_str(), 0700);
        std::filesystem::remove_all(DbDir());
    }
    void TearDown() override
    {
        if (HasFailure()) {
            const std::vector<std::string> &vLines = TraceCapture::Lines();
            /* Starts at the last 40 lines: with 100 captured at index 60, with 40 or fewer at 0.
               The size is compared first because the unsigned subtraction would wrap. */
            for (size_t i = vLines.size() > 40 ? vLines.size() - 40 : 0; i < vLines.size(); ++i) {
                printf("  trace: %s\n", vLines[i].c_str());
            }
        }
        KtDbRelease();
        KtListenerSetEnv(nullptr);
        TraceSetCallback(nullptr);
    }

    static std::string DbDir() { return TestHome() + "/db/" KT_WEX_DATABASE_NAME; }

    void SetDeleteOffset(long lDays)
    {
        /* A failed ASSERT_TRUE returns from this helper only; the calling test is marked failed
           but runs on. */
        ASSERT_TRUE(CfgLocalSetInteger("ketterow.cfg", "Database", "Delete Offset", lDays, kConfigPath));
    }
    static bool Logged(long lLevel, const std::string &strText)
    {
        for (const LogLineS &t : ms_vLog) {
            if (t.lLevel == lLevel && t.strText == strText) {
                return true;
            }
        }
        return false;
    }

    /* ---- rows ---- */

    long AddHulm(const char *pstrPrimary, const char *pstrFiler = "filer1", const char *pstrSecondary = "/vol/v1")
    {
        auto *o = static_cast<KtHulmO>(KtRecNew(KT_HULM_MAGIC));
        strcpy(o->strPrimaryPath, pstrPrimary);
        strcpy(o->strSecondarySystem, pstrFiler);
        strcpy(o->strSecondaryPath, pstrSecondary);
        o->lNextSnapId = 1;
        long lId = 0;
        /* A failure here marks the test failed without stopping it, and the id is still returned. */
        EXPECT_TRUE(IndxAddObjectToTable(&lId, goHulmTable, o)) << IndxError();
        ObjRelease(o);
        return lId;
    }
    /* A history row with its history file and the given companions written. */
    long AddHistory(long lHulmId, long lSnapId, long lBackupTime, long lExpire = 0,
                    std::vector<std::string> vCompanions = {"-inodemap", "-checkpoint-1"})
    {
        auto *o = static_cast<KtHulmHistoryO>(KtRecNew(KT_HULM_HISTORY_MAGIC));
        o->lHulmId = static_cast<int32_t>(lHulmId);
        o->lSnapId = static_cast<int32_t>(lSnapId);
        o->lCopyCount = 1;
        /* Derived from the snapshot id so that rows of different snapshots differ in time too:
           snapshot 5 gets 1690000005. */
        o->lSecond = static_cast<int32_t>(1690000000 + lSnapId);
        o->lBackupTime = static_cast<int32_t>(lBackupTime);
        o->lExpireDate = static_cast<int32_t>(lExpire);
        long lId = 0;
        EXPECT_TRUE(IndxAddObjectToTable(&lId, goHulmHistoryTable, o)) << IndxError();
        ObjRelease(o);
        /* The file path depends on the id the table assigned, so the row has to be added first. An
           empty vCompanions leaves just the history file. */
        std::string strPath = HistoryPath(lId);
        WriteWholeFile(strPath, "history " + std::to_string(lId));
        for (const std::string &strSuffix : vCompanions) {
            WriteWholeFile(strPath + strSuffix, "companion");
        }
        return lId;
    }
    long AddSoftlock(long lHistoryId, long lHulmId, long lSnapId)
    {
        auto *o = static_cast<KtSoftlockO>(KtRecNew(KT_SOFTLOCK_MAGIC));
        o->lHistoryId = static_cast<int32_t>(lHistoryId);
        o->lHulmId = static_cast<int32_t>(lHulmId);
        o->lSnapId = static_cast<int32_t>(lSnapId);
        long lId = 0;
        EXPECT_TRUE(IndxAddObjectToTable(&lId, goSoftlockTable, o)) << IndxError();
        ObjRelease(o);
        return lId;
    }
    long AddRestart(long lHulmId, long lHistoryId, long lExpire = 0)
    {
        auto *o = static_cast<KtHulmRestartO>(KtRecNew(KT_HULM_RESTART_MAGIC));
        o->lHulmId = static_cast<int32_t>(lHulmId);
        o->lExpireDate = static_cast<int32_t>(lExpire);
        /* The history id travels as an integer item in the row's extension; with 0 or less the row
           gets no such item. */
        if (lHistoryId > 0) {
            ObjIntegerO oItem = ObjIntegerNew(lHistoryId);
            ListSetExtensionItem(&o->oExtension, oItem);
            ObjRelease(oItem);
        }
        long lId = 0;
        EXPECT_TRUE(IndxAddObjectToTable(&lId, goHulmRestartTable, o)) << IndxError();
        ObjRelease(o);
        return lId;
    }
    static std::string HistoryPath(long lId)
    {
        char *pstr = nullptr;
        EXPECT_TRUE(IndxGetFilePath(&pstr, goHulmHistoryTable, lId));
        return Take(pstr);
    }
    static bool Exists(const std::string &strPath)
    {
        struct stat tStat;
        /* lstat does not follow links, so a dangling symbolic link still counts as existing. */
        return lstat(strPath.c_str(), &tStat) == 0;
    }
    /* On success the caller owns a reference and must release it; a failed lookup gives NULL. T is
       a plain cast, so lMagic has to be the magic that belongs to T. */
    template <typename T> static T *Row(IndxTableO oTable, long lId, long lMagic)
    {
        void *o = nullptr;
        return KtDbGetRowById(&o, oTable, lId, lMagic) ? static_cast<T *>(o) : nullptr;
    }
    static KtHulmHistoryO History(long lId)
    {
        return Row<KtHulmHistoryS>(goHulmHistoryTable, lId, KT_HULM_HISTORY_MAGIC);
    }
    static bool HasRow(IndxTableO oTable, long lId, long lMagic)
    {
        void *o = Row<void>(oTable, lId, lMagic);
        bool bFound = o != nullptr;
        if (bFound) {
            ObjRelease(o);
        }
        return bFound;
    }
    static long Expiry(long lHistoryId)
    {
        KtHulmHistoryO o = History(lHistoryId);
        if (o == nullptr) {
            /* Marks a missing row, distinct from the 0 that AddHistory stores by default. */
            return -999;
        }
        long l = o->lExpireDate;
        ObjRelease(o);
        return l;
    }
    static std::vector<long> Ids(IndxTableO oTable)
    {
        std::vector<long> v;
        /* The callback cannot capture anything, being passed as a plain function pointer, so the
           vector reaches it as the cookie. */
        IndxWalkTableWithRecordId(
            oTable, "Id",
            [](void *, void *pCookie, long lId) {
                static_cast<std::vector<long> *>(pCookie)->push_back(lId);
                return TRUE;
            },
            &v);
        return v;
    }

    /* Static because the captureless hooks have no fixture object to reach; a test moves time by
       assigning it. */
    static inline TimeT ms_tNow = 0;
    static inline std::vector<LogLineS> ms_vLog;
};

#endif
