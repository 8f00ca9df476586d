/*
 * relbench.h - what the relationship benchmarks share: a database filled
 * with relationships of ten completed history rows each.
 */
#ifndef KT_BENCH_RELBENCH_H
#define KT_BENCH_RELBENCH_H

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "ktdb.h"

namespace relbench {

/*
 * lCount relationships "/export/tree<i>" -> filer1:/vol/v1/q<i>, each with
 * 10 completed history rows, added to the open database; a failure ends
 * the benchmark.
 */
inline void AddRelationships(long lCount)
{
    for (long l = 0; l < lCount; ++l) {
        auto *oHulm = static_cast<KtHulmO>(KtRecNew(KT_HULM_MAGIC));
        snprintf(oHulm->strPrimaryPath, sizeof oHulm->strPrimaryPath, "/export/tree%ld", l);
        strcpy(oHulm->strSecondarySystem, "filer1");
        snprintf(oHulm->strSecondaryPath, sizeof oHulm->strSecondaryPath, "/vol/v1/q%ld", l);
        oHulm->lNextSnapId = 11;
        long lId = 0;
        if (!IndxAddObjectToTable(&lId, goHulmTable, oHulm)) {
            fprintf(stderr, "cannot add a relationship\n");
            exit(1);
        }
        ObjRelease(oHulm);
        for (int32_t lSnap = 1; lSnap <= 10; ++lSnap) {
            auto *oRow = static_cast<KtHulmHistoryO>(KtRecNew(KT_HULM_HISTORY_MAGIC));
            oRow->lHulmId = static_cast<int32_t>(lId);
            oRow->lSnapId = lSnap;
            oRow->lCopyCount = 1;
            oRow->lSecond = 1690000000 + lSnap;
            oRow->lBackupTime = 1690000100 + lSnap;
            long lRow = 0;
            if (!IndxAddObjectToTable(&lRow, goHulmHistoryTable, oRow)) {
                fprintf(stderr, "cannot add a history row\n");
                exit(1);
            }
            ObjRelease(oRow);
        }
    }
}

} // namespace relbench

#endif
