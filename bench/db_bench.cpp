/*
 * db_bench.cpp - the index database against SQLite on one key/value
 * workload, measured in the same run and process.
 *
 * Rows: a 16-byte text key (16 hex digits) and a 100-byte value.  Phases,
 * in this order on one fresh database:
 *   insert    every row, in one seeded random order
 *   look-up   every key, in the same random order, reading the value
 *   scan      every row in key order
 *   delete    100,000 rows by key (the first of the random order)
 *
 * The index database keeps the rows in a table with a unique, case-
 * sensitive index on the key; every change is its own commit through the
 * rollback journal (written and emptied as always), with the syncs of its
 * commits off.  SQLite has kv(k TEXT PRIMARY KEY, v BLOB) in WAL mode with
 * synchronous=OFF, each phase one transaction; for inserts and deletes it
 * also runs with a commit per statement, as the index database commits.
 * Both caches hold the same bytes: the index database's cache budget (its
 * setting, written into the bench's configure.cfg, which holds the index
 * blocks and the records file's pages together) and SQLite's cache_size.
 *
 * They run A B C C B A (index database, SQLite a transaction per phase,
 * SQLite a commit per statement), each on a new database; a phase's time
 * is the median of its two runs.  Ratios are index database speed over
 * SQLite speed (above 1: the index database is faster).
 *
 * Usage: kt_db_bench [rows] [cache blocks] [ktdb|sqlite]
 *        (default 1,000,000 rows; cache: the index database's default;
 *        with a third argument only that side runs, once, for profiling)
 */
#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ftw.h>
#include <random>
#include <sqlite3.h>
#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

#include "blck.h"
#include "context.h"
#include "indx.h"
#include "indxdb.h"
#include "mem.h"
#include "objwrap.h"
#include "path.h"
#include "strbase.h"

namespace {

using Clock = std::chrono::steady_clock;

constexpr long kValueSize = 100;
constexpr long kMaxDeletes = 100000;

#define KV_MAGIC 0xCBDB0400L
#define KV_FORMAT "i;s;d;"
#define KV_FIELDS "Id,Key;index;unique;case sensitive,Value"
struct KvS {
    int32_t lId;
    char *pstrKey;
    ObjDataFieldT tValue;
};
typedef KvS *KvO;

uint64_t Mix(uint64_t x)
{
    x += 0x9E3779B97F4A7C15ULL;
    x = (x ^ (x >> 30)) * 0xBF58476D1CE4E5B9ULL;
    x = (x ^ (x >> 27)) * 0x94D049BB133111EBULL;
    return x ^ (x >> 31);
}

std::string Key(long lRow)
{
    char ac[17];
    snprintf(ac, sizeof ac, "%016llx", static_cast<unsigned long long>(Mix(static_cast<uint64_t>(lRow))));
    return ac;
}

void Value(long lRow, ByteT *pb)
{
    uint64_t x = static_cast<uint64_t>(lRow) << 20;
    for (long i = 0; i < kValueSize; i += 8) {
        uint64_t w = Mix(x++);
        memcpy(pb + i, &w, static_cast<size_t>(std::min(8L, kValueSize - i)));
    }
}

void Die(const char *pstrWhat)
{
    fprintf(stderr, "db_bench: %s failed\n", pstrWhat);
    exit(1);
}

enum { kInsert, kLookup, kScan, kDelete, kPhaseCount };
const char *const kPhases[kPhaseCount] = {"insert", "look-up", "scan", "delete"};

struct RunS {
    double adSeconds[kPhaseCount] = {};
    long alOps[kPhaseCount] = {};
};

/* Profiling runs say on stderr when each phase starts, so a profiler can be attached to one phase. */
bool g_bTellPhases = false;
int g_iPhase = 0;

template <typename F> double Seconds(F fn)
{
    if (g_bTellPhases) {
        fprintf(stderr, "phase %s starts\n", kPhases[g_iPhase++ % kPhaseCount]);
    }
    auto t0 = Clock::now();
    fn();
    return std::chrono::duration<double>(Clock::now() - t0).count();
}

/* ---- The index database -------------------------------------------------------------- */

KvO NewRow(long lRow)
{
    KvO o = nullptr;
    if (!ObjCreate(&o, KvS, KV_MAGIC, KV_FORMAT, nullptr, MemGetDefaultPoolId())) {
        Die("making a row");
    }
    o->pstrKey = StrDuplicateIntoPool(Key(lRow).c_str(), MemGetDefaultPoolId());
    o->tValue.pData = MemAllocateFromPool(kValueSize, MemGetDefaultPoolId());
    o->tValue.lSize = kValueSize;
    Value(lRow, static_cast<ByteT *>(o->tValue.pData));
    return o;
}

RunS KtdbRun(const std::vector<long> &vOrder, long lDeletes, int iRun)
{
    RunS t;
    IndxDatabaseO oDatabase = nullptr;
    IndxTableO oTable = nullptr;
    std::string strName = "kv" + std::to_string(iRun);
    BlckSetSyncing(false);
    if (!IndxOpenDatabase(&oDatabase, strName.c_str(), nullptr) ||
        !IndxOpenTableInternal(&oTable, oDatabase, "Kv", "Kv", KV_MAGIC, KV_FORMAT, KV_FIELDS, FALSE, -1)) {
        Die("opening the index database");
    }
    std::vector<KvO> vRows;
    t.adSeconds[kInsert] = Seconds([&] {
        for (long lRow : vOrder) {
            KvO o = NewRow(lRow);
            long lId = 0;
            if (!IndxAddObjectToTable(&lId, oTable, o)) {
                Die("insert");
            }
            ObjRelease(o);
        }
    });
    t.alOps[kInsert] = static_cast<long>(vOrder.size());
    IndxCursorO oCursor = nullptr;
    IndxGetFieldCursor(&oCursor, oTable, "Key");
    uint64_t llSum = 0;
    t.adSeconds[kLookup] = Seconds([&] {
        for (long lRow : vOrder) {
            ObjStringO oKey = ObjStringNew(Key(lRow).c_str());
            void *o = nullptr;
            if (IndxFindKey(oCursor, 0, oKey) != eIndxCursorResultKeyExists || !IndxGetObjectAtCursor(&o, oCursor)) {
                Die("look-up");
            }
            llSum += static_cast<ByteT *>(static_cast<KvO>(o)->tValue.pData)[0];
            ObjRelease(o);
            ObjRelease(oKey);
        }
    });
    t.alOps[kLookup] = static_cast<long>(vOrder.size());
    IndxReleaseCursor(&oCursor);
    long lScanned = 0;
    t.adSeconds[kScan] = Seconds([&] {
        IndxWalkTable(
            oTable, "Key",
            [](void *o, void *pCookie) -> BooleanT {
                (void)static_cast<KvO>(o)->tValue.pData;
                ++*static_cast<long *>(pCookie);
                return TRUE;
            },
            &lScanned);
    });
    t.alOps[kScan] = lScanned;
    if (lScanned != static_cast<long>(vOrder.size())) {
        Die("scan count");
    }
    t.adSeconds[kDelete] = Seconds([&] {
        for (long i = 0; i < lDeletes; ++i) {
            ObjStringO oKey = ObjStringNew(Key(vOrder[static_cast<size_t>(i)]).c_str());
            if (!IndxDeleteObjectFromTable(oTable, "Key", 0, oKey)) {
                Die("delete");
            }
            ObjRelease(oKey);
        }
    });
    t.alOps[kDelete] = lDeletes;
    (void)llSum;
    IndxReleaseTable(&oTable);
    IndxCloseDatabase(&oDatabase);
    BlckSetSyncing(true);
    return t;
}

/* ---- SQLite ---------------------------------------------------------------------------- */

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

/* bPerStatement: inserts and deletes commit each statement (the other phases are one transaction either way). */
RunS SqliteRun(const std::vector<long> &vOrder, long lDeletes, const std::string &strPath, long lCacheKiB,
               bool bPerStatement)
{
    RunS t;
    for (const char *pstrSuffix : {"", "-wal", "-shm"}) {
        unlink((strPath + pstrSuffix).c_str());
    }
    sqlite3 *pDb = nullptr;
    if (sqlite3_open(strPath.c_str(), &pDb) != SQLITE_OK) {
        Die("sqlite open");
    }
    Exec(pDb, "PRAGMA journal_mode=WAL");
    Exec(pDb, "PRAGMA synchronous=OFF");
    Exec(pDb, ("PRAGMA cache_size=-" + std::to_string(lCacheKiB)).c_str());
    Exec(pDb, "CREATE TABLE kv (k TEXT PRIMARY KEY, v BLOB)");
    sqlite3_stmt *pInsert = Prepare(pDb, "INSERT INTO kv (k, v) VALUES (?, ?)");
    sqlite3_stmt *pGet = Prepare(pDb, "SELECT v FROM kv WHERE k = ?");
    sqlite3_stmt *pScan = Prepare(pDb, "SELECT k, v FROM kv ORDER BY k");
    sqlite3_stmt *pDelete = Prepare(pDb, "DELETE FROM kv WHERE k = ?");
    ByteT abValue[kValueSize];
    auto Step = [&](sqlite3_stmt *pStmt, int iWant, const char *pstrWhat) {
        if (sqlite3_step(pStmt) != iWant) {
            Die(pstrWhat);
        }
    };
    auto Begin = [&] {
        if (!bPerStatement) {
            Exec(pDb, "BEGIN");
        }
    };
    auto Commit = [&] {
        if (!bPerStatement) {
            Exec(pDb, "COMMIT");
        }
    };
    t.adSeconds[kInsert] = Seconds([&] {
        Begin();
        for (long lRow : vOrder) {
            std::string strKey = Key(lRow);
            Value(lRow, abValue);
            sqlite3_bind_text(pInsert, 1, strKey.c_str(), 16, SQLITE_TRANSIENT);
            sqlite3_bind_blob(pInsert, 2, abValue, kValueSize, SQLITE_TRANSIENT);
            Step(pInsert, SQLITE_DONE, "sqlite insert");
            sqlite3_reset(pInsert);
        }
        Commit();
    });
    t.alOps[kInsert] = static_cast<long>(vOrder.size());
    uint64_t llSum = 0;
    t.adSeconds[kLookup] = Seconds([&] {
        Exec(pDb, "BEGIN");
        for (long lRow : vOrder) {
            std::string strKey = Key(lRow);
            sqlite3_bind_text(pGet, 1, strKey.c_str(), 16, SQLITE_TRANSIENT);
            Step(pGet, SQLITE_ROW, "sqlite look-up");
            memcpy(abValue, sqlite3_column_blob(pGet, 0), static_cast<size_t>(sqlite3_column_bytes(pGet, 0)));
            llSum += abValue[0];
            sqlite3_reset(pGet);
        }
        Exec(pDb, "COMMIT");
    });
    t.alOps[kLookup] = static_cast<long>(vOrder.size());
    long lScanned = 0;
    t.adSeconds[kScan] = Seconds([&] {
        Exec(pDb, "BEGIN");
        while (sqlite3_step(pScan) == SQLITE_ROW) {
            memcpy(abValue, sqlite3_column_blob(pScan, 1), static_cast<size_t>(sqlite3_column_bytes(pScan, 1)));
            lScanned++;
        }
        sqlite3_reset(pScan);
        Exec(pDb, "COMMIT");
    });
    t.alOps[kScan] = lScanned;
    if (lScanned != static_cast<long>(vOrder.size())) {
        Die("sqlite scan count");
    }
    t.adSeconds[kDelete] = Seconds([&] {
        Begin();
        for (long i = 0; i < lDeletes; ++i) {
            std::string strKey = Key(vOrder[static_cast<size_t>(i)]);
            sqlite3_bind_text(pDelete, 1, strKey.c_str(), 16, SQLITE_TRANSIENT);
            Step(pDelete, SQLITE_DONE, "sqlite delete");
            sqlite3_reset(pDelete);
        }
        Commit();
    });
    t.alOps[kDelete] = lDeletes;
    (void)llSum;
    for (sqlite3_stmt *p : {pInsert, pGet, pScan, pDelete}) {
        sqlite3_finalize(p);
    }
    sqlite3_close(pDb);
    for (const char *pstrSuffix : {"", "-wal", "-shm"}) {
        unlink((strPath + pstrSuffix).c_str());
    }
    return t;
}

int RemoveEntry(const char *pstrPath, const struct stat *, int, struct FTW *)
{
    return remove(pstrPath);
}

double Median2(double a, double b)
{
    return (a + b) / 2;
}

} // namespace

int main(int argc, char **argv)
{
    long lRows = argc > 1 ? atol(argv[1]) : 1000000;
    long lCacheBlocks = argc > 2 ? atol(argv[2]) : BLCK_DEFAULT_CACHE_BLOCKS;
    if (lRows <= 0 || lCacheBlocks <= 0) {
        fprintf(stderr, "usage: kt_db_bench [rows] [cache blocks]\n");
        return 2;
    }
    const char *pstrTmp = getenv("TMPDIR") != nullptr ? getenv("TMPDIR") : "/tmp";
    std::string strHome = std::string(pstrTmp) + "/kt-db-bench-XXXXXX";
    if (mkdtemp(strHome.data()) == nullptr) {
        Die("making the home");
    }
    mkdir((strHome + "/config").c_str(), 0700);
    FILE *pConfig = fopen((strHome + "/config/configure.cfg").c_str(), "w");
    if (pConfig == nullptr) {
        Die("writing configure.cfg");
    }
    fprintf(pConfig, "[Database]\n%s=%ld\n", BLCK_CACHE_BLOCKS_KEY, lCacheBlocks);
    fclose(pConfig);
    setenv("KTHOME", strHome.c_str(), 1);
    if (!ContextInitialize() || !PathInitialize()) {
        Die("start-up");
    }
    long lDeletes = std::min(lRows, kMaxDeletes);
    long lCacheKiB = lCacheBlocks * BLCK_BLOCK_SIZE / 1024;
    std::vector<long> vOrder(static_cast<size_t>(lRows));
    for (long i = 0; i < lRows; ++i) {
        vOrder[static_cast<size_t>(i)] = i;
    }
    std::shuffle(vOrder.begin(), vOrder.end(), std::mt19937_64(20261217));

    if (argc > 3) {
        /* One side alone, once (for a profiler): its rates only. */
        bool bKtdb = strcmp(argv[3], "ktdb") == 0;
        g_bTellPhases = true;
        RunS t = bKtdb ? KtdbRun(vOrder, lDeletes, 0)
                       : SqliteRun(vOrder, lDeletes, strHome + "/kv.sqlite", lCacheKiB, false);
        for (int p = 0; p < kPhaseCount; ++p) {
            printf("  %-8s %14.0f ops/s (%s)\n", kPhases[p], static_cast<double>(t.alOps[p]) / t.adSeconds[p], argv[3]);
        }
        nftw(strHome.c_str(), RemoveEntry, 16, FTW_DEPTH | FTW_PHYS);
        return 0;
    }
    RunS atKtdb[2];
    RunS atSqlite[2];
    RunS atSqliteEach[2];
    const std::string strSqlite = strHome + "/kv.sqlite";
    atKtdb[0] = KtdbRun(vOrder, lDeletes, 0);
    atSqlite[0] = SqliteRun(vOrder, lDeletes, strSqlite, lCacheKiB, false);
    atSqliteEach[0] = SqliteRun(vOrder, lDeletes, strSqlite, lCacheKiB, true);
    atSqliteEach[1] = SqliteRun(vOrder, lDeletes, strSqlite, lCacheKiB, true);
    atSqlite[1] = SqliteRun(vOrder, lDeletes, strSqlite, lCacheKiB, false);
    atKtdb[1] = KtdbRun(vOrder, lDeletes, 1);

    printf("%ld rows of 16-byte text keys and %ld-byte values in a random order, %ld deletes; no syncs on either\n"
           "side; caches of %ld KiB each (index database: %ld blocks; SQLite %s, WAL, one transaction a phase).\n"
           "A B C C B A, median of two; ratio = index database ops/s over SQLite ops/s (B: a transaction a\n"
           "phase; C: inserts and deletes commit each statement, as the index database does).\n",
           lRows, kValueSize, lDeletes, lCacheKiB, lCacheBlocks, sqlite3_libversion());
    printf("  %-8s %14s %14s %8s %16s %8s\n", "phase", "ktdb ops/s", "sqlite ops/s", "ratio", "sqlite/stmt ops/s",
           "ratio");
    for (int p = 0; p < kPhaseCount; ++p) {
        double dKtdb = Median2(atKtdb[0].adSeconds[p], atKtdb[1].adSeconds[p]);
        double dSqlite = Median2(atSqlite[0].adSeconds[p], atSqlite[1].adSeconds[p]);
        double dOps = static_cast<double>(atKtdb[0].alOps[p]);
        printf("  %-8s %14.0f %14.0f %8.2f", kPhases[p], dOps / dKtdb, dOps / dSqlite, dSqlite / dKtdb);
        if (p == kInsert || p == kDelete) {
            double dEach = Median2(atSqliteEach[0].adSeconds[p], atSqliteEach[1].adSeconds[p]);
            printf(" %16.0f %8.2f", dOps / dEach, dEach / dKtdb);
        }
        printf("\n");
    }
    nftw(strHome.c_str(), RemoveEntry, 16, FTW_DEPTH | FTW_PHYS);
    return 0;
}
