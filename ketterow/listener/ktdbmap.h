/*
 * ktdbmap.h - what the listener keeps in memory about the relationship
 * database so that a request need not read every row: the Hulm rows by
 * primary path, and the history rows that carry an expiry date.
 *
 * The maps are built by one walk of each table when the database opens
 * (KtDbInitialize) and follow every finished change to the two tables
 * through the tables' change observers, so they always name exactly the
 * rows a walk would read.  A row that cannot be read back is in no map,
 * as a walk skips it.  When a table cannot be walked to its end at the
 * start (a damaged index), its map is not trusted and the callers walk
 * the table as before.  Nothing here is written to disk.
 */
#ifndef KT_LISTENER_KTDBMAP_H
#define KT_LISTENER_KTDBMAP_H

#include <functional>

#include "indx.h"
#include "ktrelrec.h"
#include "qbtypes.h"

/* Builds both maps from the open tables and starts following their changes. */
void KtDbMapsBuild();
/* Forgets both maps (the tables close). */
void KtDbMapsClear();

/*
 * Calls fn, in Id order, for every Hulm row whose primary path is exactly
 * the path, with an Id cursor standing on the row, until fn returns false.
 * Without a trusted map every row is read.  Returns the last positioning
 * result: eIndxCursorResultIndexDamaged when the walk met a damaged index.
 */
IndxCursorResultE KtDbForEachHulmWithPath(const char *pstrPrimaryPath,
                                          const std::function<bool(IndxCursorO, KtHulmO)> &fn);

/*
 * Calls fn, in Id order, for every history row whose expiry date is set
 * and before tNow, with an Id cursor standing on the row.  Without a
 * trusted map every row is read.
 */
void KtDbForEachExpiredHistory(TimeT tNow, const std::function<void(IndxCursorO, KtHulmHistoryO)> &fn);

#endif
