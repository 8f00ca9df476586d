/*
 * ktlthrottlehooks.cpp - the throttle's view of the running listener: its
 * notices go to the product log, and the running backups are the backup
 * sessions.
 */
#include "ktlistener.h"

#include "ktlsession.h"
#include "ktthrottle.h"
#include "productlog.h"
#include "timeconv.h"

namespace {

void ThrottleLog(long lLevel, const char *pstrText)
{
    long lProductLevel = lLevel >= KT_THROTTLE_LOG_WARNING ? eKtLogLevelWarning : eKtLogLevelInformation;
    KtListenerLogOutput(TimeNow(), lProductLevel, pstrText);
}

} // namespace

void KtListenerStartThrottle()
{
    KtThrottleSetHooks(KtListenerActiveBackups, nullptr, ThrottleLog, nullptr);
    KtLoadScheduleAndThrottle();
}
