/*
 * ketterowutils.h - services shared by the product programs (listener,
 * transfer server, command-line tool, NDMP agent): the daily archiving of
 * the product log under a dated name with the pruning of old archives, and
 * the 16-byte host id put into restore requests.
 *
 * Archives: the log "<dir>/ketterow" is moved to "<dir>/ketterow.YYYYMMDD",
 * the date being the local date of the log's last modification.  The
 * archiving decision and the line writes of the product log (productlog.h)
 * all run under one exclusive lock of "<log>.lck", so several processes may
 * write the log: one of them archives, and no line is torn or lost.
 */
#ifndef KT_KETTEROW_KETTEROWUTILS_H
#define KT_KETTEROW_KETTEROWUTILS_H

#include "qbtypes.h"

/* Room an archive name needs behind the log path: ".", eight date digits and the terminator. */
#define KETTEROW_ARCHIVE_SUFFIX_SIZE 10
/* The host id: 16 bytes, not terminated. */
#define KETTEROW_NVRAM_ID_SIZE 16

/*
 * Called before each product-log line.  Archives the log when a new local
 * day began since the log was last written: at the first call in a process
 * and then at each local midnight (a process-wide due time).  The archive is
 * never overwritten: when an archive of that date exists already, the log's
 * lines are appended to it.  TRUE only when the log was moved away; the
 * archive's path is then in pstrArchiveFile, which must hold
 * strlen(pstrLogFile) + KETTEROW_ARCHIVE_SUFFIX_SIZE bytes.  A failed move
 * leaves the log where it was and gives FALSE.
 */
BooleanT KetterowTimeToArchiveLogFile(const char *pstrLogFile, char *pstrArchiveFile);

/*
 * Deletes the oldest archives in <home>/etc until configure.cfg [Logs]
 * "Files to Keep" remain (0, a negative value or no setting keeps every
 * archive).  Always FALSE; callers ignore the result.
 */
BooleanT KetterowDeleteOldArchiveLogFiles();

/*
 * The host id: ketterow.cfg [NDMP] "Host Id", else the machine name.  A
 * value of at most 16 bytes is copied as it is (no terminator; the rest of
 * the buffer is left alone); a longer one is read as hexadecimal digit
 * pairs into a zeroed buffer.  FALSE without a buffer or without a value.
 */
BooleanT KetterowGetNVRamID(ByteT *pNVRamId);

/* TRUE for a leaf name "ketterow." followed by exactly eight decimal digits. */
BooleanT KetterowIsLogFile(const char *pstrName);
/* Directory-scan callback: adds an OBJ_STRING of each archive name to the LIST pCookie. */
BooleanT KetterowPopulateLogFileList(const char *pstrRootDir, const char *pstrName, void *pCookie);
/* Order of two archive names (OBJ_STRING) by their date digits, oldest first. */
long KetterowLogCompareFunction(void *oA, void *oB);

/* ---- for the product log (productlog.cpp) and the tests of both ---- */

/*
 * Holds the exclusive lock of "<log>.lck" (created 0600) for its lifetime.
 * Nested holders of the same log in one process share the first one's lock,
 * so a locked caller may call a service that locks again.  Without a lock
 * file (a directory that cannot be written) the work goes on unlocked.
 */
class KetterowLogLock {
public:
    explicit KetterowLogLock(const char *pstrLogFile);
    ~KetterowLogLock();
    KetterowLogLock(const KetterowLogLock &) = delete;
    KetterowLogLock &operator=(const KetterowLogLock &) = delete;
    bool Held() const { return m_bHeld; }

private:
    bool m_bHeld = false;
};

/* The clock of the archiving decision (NULL: the system clock). */
typedef TimeT (*KetterowClockFnT)();
void KetterowSetClock(KetterowClockFnT fnClock);
/* Forgets the due time, as in a freshly started process. */
void KetterowResetArchiveState();

#endif
