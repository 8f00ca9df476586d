/*
 * ktlthrottlehooks.cpp - the throttle's view of the running listener: its
 * notices go to the product log.  Running backups come with the transfer
 * sessions; until then the throttle sees none.
 */
#include "ktlistener.h"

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
    KtThrottleSetHooks(nullptr, nullptr, ThrottleLog, nullptr);
    KtLoadScheduleAndThrottle();
}
