/*
 * wexestimate.h - the space estimate of a baseline, run by the backup
 * before its scan: the estimator (ktestimate.h) walks the root under the
 * backup's own exclusions with the product installed, and every message it
 * gives goes into the product log (information, warning and error at those
 * levels, anything else in the background).
 *
 * Settings (ketterow.cfg [Configuration]): "Run Estimator" (TRUE) and
 * "Estimator can fail backup" (FALSE).
 */
#ifndef KT_WEXSERVER_WEXESTIMATE_H
#define KT_WEXSERVER_WEXESTIMATE_H

#include "wexbackupctx.h"

/* The catalogue code of too little disk space. */
#define WEX_ERROR_CODE_NO_SPACE 3013L

/* What the estimate tells the backup. */
typedef enum WexEstimateResultE {
    eWexEstimateGoOn = 0,         /* not run, enough space, or too little while it may not fail the backup */
    eWexEstimateFailTransfer = 1, /* too little space and "Estimator can fail backup": logged, 3013 recorded */
    eWexEstimateEnded = 2         /* a handler of the message loop ended the walk: the transfer ends */
} WexEstimateResultE;

/*
 * Runs the estimate for a baseline that is not a restart (any other
 * transfer goes on at once).  The walk serves the message loop between
 * directories, so an abort from the listener is handled in the middle of
 * it.  On eWexEstimateFailTransfer and eWexEstimateEnded the context's
 * bInternalError is set.
 */
WexEstimateResultE InvokeKtEstimator(WexBackupContextO oBackupContext);

#endif
