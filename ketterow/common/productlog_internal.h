/*
 * productlog_internal.h - what the product-log and archiving modules share
 * between themselves and with their tests: the lock that serialises the
 * writers of one log, the clock seam, and the escaping of outside text.
 */
#ifndef KT_KETTEROW_PRODUCTLOG_INTERNAL_H
#define KT_KETTEROW_PRODUCTLOG_INTERNAL_H

#include <string>

#include "qbtypes.h"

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
