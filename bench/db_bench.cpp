/*
 * db_bench.cpp - the index database against SQLite on the relationship
 * database's history rows, measured in the same run and process.
 *
 * Workload, at 10,000 and at 100,000 rows (each phase one operation per
 * row unless noted):
 *   add        sequential adds (new ids)
 *   get id     fetch every row by id, in a shuffled order
 *   get hulm   fetch every row through the relationship index, one
 *              relationship after another (100 relationships)
 *   walk       the whole table in id order
 *   modify     replace every row by id with new content of the same size
 *   delete     delete every second row by id
 *
 * Rows are history rows (eight integers and an extension list holding one
 * statistics object) and every read builds the row object, on both sides:
 * SQLite keeps the extension as the serialized object in a BLOB column and
 * the read rebuilds it.  SQLite has one table with INTEGER PRIMARY KEY id
 * and an index on the relationship id, each statement its own transaction
 * (autocommit), in two modes: synchronous=OFF and the default (FULL, with
 * the rollback journal).  In the default mode every change waits for the
 * disk; its changing phases are timed on the first SAMPLE operations only
 * (the rest of the phase runs with synchronous=OFF, untimed), so the
 * ratios there compare time per operation.  The index database runs the
 * same two ways against them: as it always does (every change one commit
 * through its rollback journal, synced, its changing phases sampled like
 * SQLite's default mode) and with the syncs of its commits switched off
 * (journal written and removed all the same) against synchronous=OFF.
 * Per-record files are off for the index database, so both sides do
 * database work only.
 *
 * Bytes written per operation are the bytes handed to write(2) and its
 * kin ("wchar" of /proc/self/io) during the phase, divided by its
 * operations.
 *
 * Usage: kt_db_bench [sample]   (default 1000)
 */
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ftw.h>
#include <random>
#include <sqlite3.h>
#include <string>
#include <unistd.h>
#include <vector>

#include "blck_journal.h"
#include "historyrows.h"
#include "context.h"
#include "indx.h"
#include "indxdb.h"
#include "list.h"
#include "objserial.h"
#include "objwrap.h"
#include "path.h"

namespace {

using Clock = std::chrono::steady_clock;

using HistoryS = TestHistoryS;
using HistoryO = TestHistoryO;
#define HISTORY_MAGIC TEST_HISTORY_MAGIC
#define HISTORY_FORMAT TEST_HISTORY_FORMAT
#define HISTORY_FIELDS TEST_HISTORY_FIELDS

constexpr long kRelationships = 100;

HistoryO NewRow(long lRow, long lGeneration)
{
    HistoryO o = NewHistoryRow(lRow % kRelationships, lRow, 1700000000 + lRow, lRow % 1000000, 1700000100 + lGeneration);
    if (o != nullptr) {
        AddHistoryStats(o, (1LL << 32) + lRow, 0, lGeneration);
    }
    return o;
}

long WrittenBytes()
{
    FILE *pf = fopen("/proc/self/io", "r");
    long lBytes = 0;
    char acLine[128];
    while (pf != nullptr && fgets(acLine, sizeof(acLine), pf) != nullptr) {
        if (strncmp(acLine, "wchar:", 6) == 0) {
            lBytes = atol(acLine + 6);
        }
    }
    if (pf != nullptr) {
        fclose(pf);
    }
    return lBytes;
}

struct PhaseS {
    double dSeconds = 0;
    long lOps = 0;
    long lBytes = 0;
    double PerOp() const { return lOps > 0 ? dSeconds / static_cast<double>(lOps) : 0; }
};

/* Times a loop body over ops [lFrom, lTo). */
template <typename F> PhaseS Time(long lFrom, long lTo, F fnOp)
{
    PhaseS tPhase;
    long lBytes = WrittenBytes();
    auto tStart = Clock::now();
    for (long i = lFrom; i < lTo; ++i) {
        fnOp(i);
    }
    tPhase.dSeconds = std::chrono::duration<double>(Clock::now() - tStart).count();
    tPhase.lBytes = WrittenBytes() - lBytes;
    tPhase.lOps = lTo - lFrom;
    return tPhase;
}

void Die(const char *pstrWhat)
{
    fprintf(stderr, "db_bench: %s failed\n", pstrWhat);
    exit(1);
}

const char *const kPhases[] = {"add", "get id", "get hulm", "walk", "modify", "delete half"};
constexpr int kPhaseCount = 6;

/* ---- The index database -------------------------------------------------------------- */

struct KtdbS {
    IndxDatabaseO oDatabase = nullptr;
    IndxTableO oTable = nullptr;
};

void KtdbOpen(KtdbS &t, const char *pstrName)
{
    if (!IndxOpenDatabase(&t.oDatabase, pstrName, nullptr) ||
        !IndxOpenTableInternal(&t.oTable, t.oDatabase, "HulmHistory", "HulmHistory", HISTORY_MAGIC, HISTORY_FORMAT,
                               HISTORY_FIELDS, FALSE, -1)) {
        Die("opening the index database");
    }
}

/*
 * One index database run.  With bSync the changing phases are timed on
 * their first lSample operations, syncing; the rest of each runs untimed
 * without syncs.  Without bSync nothing is synced.
 */
void KtdbRun(long lRows, const std::vector<long> &vOrder, bool bSync, long lSample, PhaseS *atPhases)
{
    KtdbS t;
    std::string strName = std::string(bSync ? "sync" : "nosync") + std::to_string(lRows);
    BlckSetSyncing(bSync);
    KtdbOpen(t, strName.c_str());
    auto Add = [&](long i) {
        HistoryO o = NewRow(i, 0);
        long lId = 0;
        if (!IndxAddObjectToTable(&lId, t.oTable, o)) {
            Die("add");
        }
        ObjRelease(o);
    };
    auto Changing = [&](long lFrom, long lOps, auto fnOp) {
        long lTimed = bSync ? std::min(lOps - lFrom, lSample) : lOps - lFrom;
        BlckSetSyncing(bSync);
        PhaseS tPhase = Time(lFrom, lFrom + lTimed, fnOp);
        BlckSetSyncing(false);
        for (long i = lFrom + lTimed; i < lOps; ++i) {
            fnOp(i);
        }
        BlckSetSyncing(bSync);
        return tPhase;
    };
    if (!bSync || lSample >= lRows) {
        atPhases[0] = Changing(0, lRows, Add);
    } else {
        /* The sample of adds is taken at the end, on a table of lRows - lSample rows. */
        BlckSetSyncing(false);
        for (long i = 0; i < lRows - lSample; ++i) {
            Add(i);
        }
        atPhases[0] = Changing(lRows - lSample, lRows, Add);
    }
    atPhases[1] = Time(0, lRows, [&](long i) {
        void *o = nullptr;
        if (!IndxGetObjectFromTable(&o, t.oTable, "Id", vOrder[static_cast<size_t>(i)] + 1, nullptr)) {
            Die("get by id");
        }
        ObjRelease(o);
    });
    long lFound = 0;
    IndxCursorO oCursor = nullptr;
    IndxGetFieldCursor(&oCursor, t.oTable, "HulmId");
    atPhases[2] = Time(0, kRelationships, [&](long lHulm) {
        ObjIntegerO oValue = ObjIntegerNew(lHulm);
        IndxCursorResultE eResult = IndxFindKey(oCursor, 0, oValue);
        while (eResult == eIndxCursorResultKeyExists) {
            void *o = nullptr;
            if (!IndxGetObjectAtCursor(&o, oCursor)) {
                Die("get by relationship");
            }
            ObjRelease(o);
            lFound++;
            eResult = IndxNextMatchingKey(oCursor);
        }
        ObjRelease(oValue);
    });
    IndxReleaseCursor(&oCursor);
    atPhases[2].lOps = lFound;
    long lWalked = 0;
    atPhases[3] = Time(0, 1, [&](long) {
        IndxWalkTable(
            t.oTable, "Id",
            [](void *, void *pCookie) -> BooleanT {
                ++*static_cast<long *>(pCookie);
                return TRUE;
            },
            &lWalked);
    });
    atPhases[3].lOps = lWalked;
    atPhases[4] = Changing(0, lRows, [&](long i) {
        HistoryO o = NewRow(i, 1);
        o->lId = static_cast<int32_t>(i + 1);
        if (!IndxModifyObject(t.oTable, o)) {
            Die("modify");
        }
        ObjRelease(o);
    });
    atPhases[5] = Changing(0, lRows / 2, [&](long i) {
        if (!IndxDeleteObjectFromTable(t.oTable, "Id", 2 * i + 1, nullptr)) {
            Die("delete");
        }
    });
    BlckSetSyncing(true);
    if (lFound != lRows || lWalked != lRows) {
        Die("counting rows");
    }
    IndxReleaseTable(&t.oTable);
    IndxCloseDatabase(&t.oDatabase);
}

/* ---- SQLite ---------------------------------------------------------------------------- */

struct SqliteS {
    sqlite3 *pDb = nullptr;
    sqlite3_stmt *pInsert = nullptr;
    sqlite3_stmt *pById = nullptr;
    sqlite3_stmt *pByHulm = nullptr;
    sqlite3_stmt *pWalk = nullptr;
    sqlite3_stmt *pUpdate = nullptr;
    sqlite3_stmt *pDelete = nullptr;
};

void Exec(sqlite3 *pDb, const char *pstrSql)
{
    if (sqlite3_exec(pDb, pstrSql, nullptr, nullptr, nullptr) != SQLITE_OK) {
        fprintf(stderr, "%s: %s\n", pstrSql, sqlite3_errmsg(pDb));
        Die("sqlite statement");
    }
}

sqlite3_stmt *Prepare(sqlite3 *pDb, const char *pstrSql)
{
    sqlite3_stmt *pStmt = nullptr;
    if (sqlite3_prepare_v2(pDb, pstrSql, -1, &pStmt, nullptr) != SQLITE_OK) {
        Die("sqlite prepare");
    }
    return pStmt;
}

void Step(sqlite3_stmt *pStmt)
{
    if (sqlite3_step(pStmt) != SQLITE_DONE) {
        Die("sqlite step");
    }
    sqlite3_reset(pStmt);
}

/* Binds a row's columns from the object (the extension as its serialized form). */
void BindRow(sqlite3_stmt *pStmt, HistoryO o, std::vector<ByteT> &vExtension)
{
    long lSize = ObjSerializedSize(o->oExtension);
    vExtension.resize(static_cast<size_t>(lSize));
    ObjSerializeToMemory(o->oExtension, vExtension.data(), nullptr);
    const int32_t alValues[7] = {o->lHulmId, o->lSnapId, o->lCopyCount, o->lSecond, o->lMicrosecond,
                                 o->lBackupTime, o->lExpireDate};
    for (int i = 0; i < 7; ++i) {
        sqlite3_bind_int(pStmt, i + 1, alValues[i]);
    }
    sqlite3_bind_blob(pStmt, 8, vExtension.data(), static_cast<int>(lSize), SQLITE_STATIC);
}

/* The row under a statement as an object. */
HistoryO RowObject(sqlite3_stmt *pStmt)
{
    HistoryO o = nullptr;
    ObjCreate(&o, HistoryS, HISTORY_MAGIC, HISTORY_FORMAT, nullptr, MemGetDefaultPoolId());
    int32_t *alFields[8] = {&o->lId, &o->lHulmId, &o->lSnapId, &o->lCopyCount, &o->lSecond, &o->lMicrosecond,
                            &o->lBackupTime, &o->lExpireDate};
    for (int i = 0; i < 8; ++i) {
        *alFields[i] = sqlite3_column_int(pStmt, i);
    }
    void *oExtension = nullptr;
    ObjReconstructFromMemory(&oExtension, sqlite3_column_blob(pStmt, 8), sqlite3_column_bytes(pStmt, 8));
    o->oExtension = static_cast<ListO>(oExtension);
    return o;
}

long ReadRows(sqlite3_stmt *pStmt)
{
    long lRows = 0;
    while (sqlite3_step(pStmt) == SQLITE_ROW) {
        HistoryO o = RowObject(pStmt);
        ObjRelease(o);
        lRows++;
    }
    sqlite3_reset(pStmt);
    return lRows;
}

void SqliteOpen(SqliteS &t, const std::string &strPath)
{
    unlink(strPath.c_str());
    if (sqlite3_open(strPath.c_str(), &t.pDb) != SQLITE_OK) {
        Die("sqlite open");
    }
    Exec(t.pDb, "CREATE TABLE history (id INTEGER PRIMARY KEY, hulm INTEGER, snap INTEGER, copy INTEGER, "
                "second INTEGER, micro INTEGER, backup INTEGER, expire INTEGER, extension BLOB)");
    Exec(t.pDb, "CREATE INDEX history_hulm ON history (hulm)");
    const char *pstrColumns = "id, hulm, snap, copy, second, micro, backup, expire, extension";
    t.pInsert = Prepare(t.pDb, "INSERT INTO history (hulm, snap, copy, second, micro, backup, expire, extension) "
                               "VALUES (?, ?, ?, ?, ?, ?, ?, ?)");
    t.pById = Prepare(t.pDb, (std::string("SELECT ") + pstrColumns + " FROM history WHERE id = ?").c_str());
    t.pByHulm = Prepare(t.pDb, (std::string("SELECT ") + pstrColumns + " FROM history WHERE hulm = ?").c_str());
    t.pWalk = Prepare(t.pDb, (std::string("SELECT ") + pstrColumns + " FROM history ORDER BY id").c_str());
    t.pUpdate = Prepare(t.pDb, "UPDATE history SET hulm = ?, snap = ?, copy = ?, second = ?, micro = ?, backup = ?, "
                               "expire = ?, extension = ? WHERE id = ?");
    t.pDelete = Prepare(t.pDb, "DELETE FROM history WHERE id = ?");
}

void SqliteClose(SqliteS &t)
{
    for (sqlite3_stmt *p : {t.pInsert, t.pById, t.pByHulm, t.pWalk, t.pUpdate, t.pDelete}) {
        sqlite3_finalize(p);
    }
    sqlite3_close(t.pDb);
}

/*
 * One SQLite run.  lSample < lRows times the changing phases on their first
 * lSample operations only (with the mode's synchronous setting); the rest of
 * each such phase runs untimed with synchronous=OFF.
 */
void SqliteRun(long lRows, const std::vector<long> &vOrder, const std::string &strPath, bool bSyncOff, long lSample,
               PhaseS *atPhases)
{
    SqliteS t;
    SqliteOpen(t, strPath);
    const char *pstrMode = bSyncOff ? "PRAGMA synchronous=OFF" : "PRAGMA synchronous=FULL";
    std::vector<ByteT> vExtension;
    auto Add = [&](long i) {
        HistoryO o = NewRow(i, 0);
        BindRow(t.pInsert, o, vExtension);
        Step(t.pInsert);
        ObjRelease(o);
    };
    auto Modify = [&](long i) {
        HistoryO o = NewRow(i, 1);
        BindRow(t.pUpdate, o, vExtension);
        sqlite3_bind_int(t.pUpdate, 9, static_cast<int>(i + 1));
        Step(t.pUpdate);
        ObjRelease(o);
    };
    auto Delete = [&](long i) {
        sqlite3_bind_int(t.pDelete, 1, static_cast<int>(2 * i + 1));
        Step(t.pDelete);
    };
    /* Changing phases: the timed part in the mode, the rest (if any) with synchronous=OFF. */
    auto Changing = [&](long lOps, auto fnOp) {
        long lTimed = std::min(lOps, lSample);
        Exec(t.pDb, pstrMode);
        PhaseS tPhase = Time(0, lTimed, fnOp);
        Exec(t.pDb, "PRAGMA synchronous=OFF");
        for (long i = lTimed; i < lOps; ++i) {
            fnOp(i);
        }
        Exec(t.pDb, pstrMode);
        return tPhase;
    };
    if (lSample >= lRows) {
        Exec(t.pDb, pstrMode);
        atPhases[0] = Time(0, lRows, Add);
    } else {
        /* The sample of adds is taken at the end, on a table of lRows - lSample rows. */
        Exec(t.pDb, "PRAGMA synchronous=OFF");
        for (long i = 0; i < lRows - lSample; ++i) {
            Add(i);
        }
        Exec(t.pDb, pstrMode);
        atPhases[0] = Time(lRows - lSample, lRows, Add);
    }
    atPhases[1] = Time(0, lRows, [&](long i) {
        sqlite3_bind_int(t.pById, 1, static_cast<int>(vOrder[static_cast<size_t>(i)] + 1));
        if (ReadRows(t.pById) != 1) {
            Die("sqlite get by id");
        }
    });
    long lFound = 0;
    atPhases[2] = Time(0, kRelationships, [&](long lHulm) {
        sqlite3_bind_int(t.pByHulm, 1, static_cast<int>(lHulm));
        lFound += ReadRows(t.pByHulm);
    });
    atPhases[2].lOps = lFound;
    long lWalked = 0;
    atPhases[3] = Time(0, 1, [&](long) { lWalked = ReadRows(t.pWalk); });
    atPhases[3].lOps = lWalked;
    atPhases[4] = Changing(lRows, Modify);
    atPhases[5] = Changing(lRows / 2, Delete);
    if (lFound != lRows || lWalked != lRows) {
        Die("sqlite counting rows");
    }
    SqliteClose(t);
    unlink(strPath.c_str());
}

/* One table of the report: the index database against one SQLite mode. */
void PrintTable(long lRows, const char *pstrTitle, const char *pstrPeer, const PhaseS *atOurs, const PhaseS *atPeer)
{
    auto BytesPerOp = [](const PhaseS &t) { return t.lOps > 0 ? t.lBytes / t.lOps : 0L; };
    std::string strPeerTime = std::string(pstrPeer) + " us/op";
    std::string strPeerBytes = std::string(pstrPeer) + " B/op";
    printf("%ld rows, %s\n", lRows, pstrTitle);
    printf("  %-12s %12s %12s %9s %11s %11s\n", "phase", "ktdb us/op", strPeerTime.c_str(), "ratio", "ktdb B/op",
           strPeerBytes.c_str());
    for (int p = 0; p < kPhaseCount; ++p) {
        printf("  %-12s %12.2f %12.2f %9.2f %11ld %11ld\n", kPhases[p], atOurs[p].PerOp() * 1e6,
               atPeer[p].PerOp() * 1e6, atOurs[p].PerOp() / atPeer[p].PerOp(), BytesPerOp(atOurs[p]),
               BytesPerOp(atPeer[p]));
    }
}

int RemoveEntry(const char *pstrPath, const struct stat *, int, struct FTW *)
{
    return remove(pstrPath);
}

} // namespace

int main(int argc, char **argv)
{
    long lSample = argc > 1 ? atol(argv[1]) : 1000;
    const char *pstrTmp = getenv("TMPDIR") != nullptr ? getenv("TMPDIR") : "/tmp";
    std::string strHome = std::string(pstrTmp) + "/kt-db-bench-XXXXXX";
    if (mkdtemp(strHome.data()) == nullptr) {
        Die("making the home");
    }
    setenv("KTHOME", strHome.c_str(), 1);
    if (!ContextInitialize() || !PathInitialize()) {
        Die("start-up");
    }
    printf("History rows: index database against SQLite %s, same process; time per operation,\n"
           "ratio = index database / SQLite (below 1: the index database is faster), bytes written per operation.\n"
           "ktdb and SQLite default mode (both synced): changing phases timed on their first %ld operations;\n"
           "ktdb no-sync (journal written, not synced) against SQLite synchronous=OFF.\n\n",
           sqlite3_libversion(), lSample);
    for (long lRows : {10000L, 100000L}) {
        std::vector<long> vOrder(static_cast<size_t>(lRows));
        for (long i = 0; i < lRows; ++i) {
            vOrder[static_cast<size_t>(i)] = i;
        }
        std::shuffle(vOrder.begin(), vOrder.end(), std::mt19937(static_cast<unsigned>(lRows)));
        PhaseS atNoSync[kPhaseCount];
        PhaseS atKtdb[kPhaseCount];
        PhaseS atOff[kPhaseCount];
        PhaseS atDefault[kPhaseCount];
        KtdbRun(lRows, vOrder, false, lRows, atNoSync);
        KtdbRun(lRows, vOrder, true, lSample, atKtdb);
        SqliteRun(lRows, vOrder, strHome + "/off.sqlite", true, lRows, atOff);
        SqliteRun(lRows, vOrder, strHome + "/default.sqlite", false, lSample, atDefault);

        PrintTable(lRows, "without syncs", "off", atNoSync, atOff);
        PrintTable(lRows, "synced", "dflt", atKtdb, atDefault);
        printf("\n");
    }
    nftw(strHome.c_str(), RemoveEntry, 16, FTW_DEPTH | FTW_PHYS);
    return 0;
}
