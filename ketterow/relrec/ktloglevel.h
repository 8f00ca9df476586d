/*
 * ktloglevel.h - the product log levels.  A level travels as a number in
 * the relationship records (KtLogMessageS.lLevel, a transfer server's line
 * for the listener's product log) and selects the level word of a product
 * log line (productlog.h); the numbers are part of that record and never
 * change.
 */
#ifndef KT_RELREC_KTLOGLEVEL_H
#define KT_RELREC_KTLOGLEVEL_H

#include "qbtypes.h"

typedef int32_t KtLogLevelE;
enum {
    eKtLogLevelBackground = 1,
    eKtLogLevelInformation = 2,
    eKtLogLevelWarning = 3,
    eKtLogLevelError = 4
};

#endif
