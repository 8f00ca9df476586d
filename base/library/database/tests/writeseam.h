/*
 * writeseam.h - the database tests' hand on the writes of block files and
 * records files: every write, sync, truncation and unlink of a commit (and
 * every write of record bytes) is one numbered step; a test fails one step,
 * every step from one on, or ends the process at one: that step writes
 * half of its bytes and the process ends at the next step, so whatever the
 * code does after a torn write never reaches the disk.
 */
#ifndef KT_DB_TESTS_WRITESEAM_H
#define KT_DB_TESTS_WRITESEAM_H

#include <csignal>
#include <cstddef>

#include "blck_journal.h"
#include "indxdbinternal.h"

class WriteSeam {
public:
    enum ModeE { eCount, eFailOne, eFailFrom, eKill };

    /* Counts steps from 1 and acts at lAt; Stop() takes the seam out again. */
    static void Start(ModeE eMode, long lAt = 0)
    {
        ms_eMode = eMode;
        ms_lAt = lAt;
        ms_lSteps = 0;
        BlckSetWriteSeam(BlockStep);
        IndxSetRecordWriteSeam(RecordStep);
    }
    static void Stop()
    {
        BlckSetWriteSeam(nullptr);
        IndxSetRecordWriteSeam(nullptr);
    }
    static long Steps() { return ms_lSteps; }

private:
    /* How many of lLength bytes this step may write; -1 fails it. */
    static long Act(size_t lLength)
    {
        ++ms_lSteps;
        bool bHere = ms_lSteps == ms_lAt;
        switch (ms_eMode) {
        case eFailOne:
            return bHere ? -1 : static_cast<long>(lLength);
        case eFailFrom:
            return ms_lSteps >= ms_lAt ? -1 : static_cast<long>(lLength);
        case eKill:
            if (ms_lSteps > ms_lAt) {
                raise(SIGKILL);
            }
            return bHere ? static_cast<long>(lLength / 2) : static_cast<long>(lLength);
        default:
            return static_cast<long>(lLength);
        }
    }
    static long BlockStep(size_t lLength) { return Act(lLength); }
    /* A record write can only be torn (then ended at the next step), not failed: a failure lets it pass. */
    static size_t RecordStep(int64_t, size_t lLength)
    {
        long l = Act(lLength);
        return l < 0 ? lLength : static_cast<size_t>(l);
    }

    static inline ModeE ms_eMode = eCount;
    static inline long ms_lAt = 0;
    static inline long ms_lSteps = 0;
};

#endif
