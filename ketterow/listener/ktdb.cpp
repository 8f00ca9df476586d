/*
 * ktdb.cpp - the relationship database: opening and closing "WexDatabase"
 * and its tables, checked row reads, path normalization and the trace
 * dumps of the tables.  Removal and expiry are in ktdbmaint.cpp.
 */
#include "ktdb.h"

#include <string>

#include "ktlenv.h"
#include "strbase.h"
#include "trace.h"

// Opens the listener's database and tables, hands out rows read from them and traces their
// contents. KtDbInitialize and KtDbRelease both walk the array gatTables, whose entries point at
// the global table handles, so opening and closing work from the same list. Row reads go from a
// cursor through KtRecCheck, and a row of the wrong class is released before it reaches the
// caller. The dump functions share Display, which walks one table by a chosen index and calls a
// Show callback for each row. The handles and the two hooks are plain globals without a lock.
KT_TRACE_MODULE("KTDB    ")

IndxDatabaseO goDatabase = nullptr;
IndxTableO goHulmTable = nullptr;
IndxTableO goSnapSetTable = nullptr;
IndxTableO goSoftlockTable = nullptr;
IndxTableO goHulmHistoryTable = nullptr;
IndxTableO goHulmRestartTable = nullptr;

namespace {

// KtDbRelease does not clear the hooks, so they stay set over a close and run again when the
// database is next opened.
KtDbHookFnT gfnOpened = nullptr;
KtDbHookFnT gfnReleasing = nullptr;

// One entry describes one table for both directions. KtDbInitialize opens through it, and
// KtDbRelease closes and clears the handle through it. A table added here needs no other change in
// those two functions.
struct TableDefS {
    // Points at the global handle rather than holding its value, because the handle is still null
    // when this constant array is built.
    IndxTableO *poTable;
    const char *pstrName;
    long lMagic;
    const char *pstrFormat;
    const char *pstrFields;
    // TRUE for the two tables whose rows own per-record files, HulmHistory and HulmRestart.
    BooleanT bHasFiles;
};

/* The tables in the order in which they are opened. */
const TableDefS gatTables[] = {
    {&goHulmTable, KT_HULM_TABLE, KT_HULM_MAGIC, KT_HULM_DESCRIPTOR, KT_HULM_FIELDS, FALSE},
    {&goSnapSetTable, KT_SNAP_SET_TABLE, KT_SNAP_SET_MAGIC, KT_SNAP_SET_DESCRIPTOR, KT_SNAP_SET_FIELDS, FALSE},
    {&goSoftlockTable, KT_SOFTLOCK_TABLE, KT_SOFTLOCK_MAGIC, KT_SOFTLOCK_DESCRIPTOR, KT_SOFTLOCK_FIELDS, FALSE},
    {&goHulmHistoryTable, KT_HULM_HISTORY_TABLE, KT_HULM_HISTORY_MAGIC, KT_HULM_HISTORY_DESCRIPTOR,
     KT_HULM_HISTORY_FIELDS, TRUE},
    {&goHulmRestartTable, KT_HULM_RESTART_TABLE, KT_HULM_RESTART_MAGIC, KT_HULM_RESTART_DESCRIPTOR,
     KT_HULM_RESTART_FIELDS, TRUE},
};

} // namespace

/* ---- Opening and closing ---------------------------------------------------------- */

BooleanT KtDbOpenTableInternal(IndxTableO *poTable, const char *pstrTableName, long lMagic, const char *pstrFormat,
                               const char *pstrFields, BooleanT bHasFiles)
{
    // goDatabase must already be open, as it is read here and not passed in. The name is given
    // twice because the file and the table share it.
    return IndxOpenTableInternal(poTable, goDatabase, pstrTableName, pstrTableName, lMagic, pstrFormat, pstrFields,
                                 bHasFiles, INDX_VERSION_ANY);
}

// The steps run in a fixed order: record templates, database, tables, hook. bOk carries the first
// failure past the remaining steps to the common clean-up at the end.
BooleanT KtDbInitialize()
{
    // A second call changes nothing. In particular the opened hook does not run again, so what it
    // builds is not built twice.
    if (goDatabase != nullptr) {
        TraceMessageInline(1, 0, eTraceLevelAlways, "WEX Database is already open");
        return TRUE;
    }
    BooleanT bOk = KtRecInitialize();
    if (!bOk) {
        TraceMessageInline(2, 0, eTraceLevelAlways, "Failed to build the relationship record templates");
    } else if (!IndxOpenDatabase(&goDatabase, KT_WEX_DATABASE_NAME, nullptr)) {
        TraceMessageInline(3, IndxError(), eTraceLevelAlways, "Failed to open database %s", KT_WEX_DATABASE_NAME);
        bOk = FALSE;
    }
    // The test at the top also covers a failure before the loop, when no table may be tried. If
    // Softlock fails, for example, Hulm and SnapSet are open by then, while HulmHistory and
    // HulmRestart are not attempted and keep their null handles.
    for (const TableDefS &tTable : gatTables) {
        if (!bOk) {
            break;
        }
        if (!KtDbOpenTableInternal(tTable.poTable, tTable.pstrName, tTable.lMagic, tTable.pstrFormat,
                                   tTable.pstrFields, tTable.bHasFiles)) {
            TraceMessageInline(4, IndxError(), eTraceLevelAlways, "Failed to access %s Table", tTable.pstrName);
            bOk = FALSE;
        }
    }
    // KtDbRelease runs the releasing hook here although the opened hook has not run, so a
    // releasing hook must cope with an opening that did not complete.
    if (!bOk) {
        KtListenerProductLog(eKtLogLevelError, "Failed to open WEX Database");
        KtDbRelease();
    } else if (gfnOpened != nullptr) {
        // By now every handle in gatTables is set, so the hook may read the tables.
        gfnOpened();
    }
    return bOk;
}

void KtDbSetHooks(KtDbHookFnT fnOpened, KtDbHookFnT fnReleasing)
{
    gfnOpened = fnOpened;
    gfnReleasing = fnReleasing;
}

// May be called in any state, also after a partial opening or twice in a row, because each handle
// is tested before it is closed.
BooleanT KtDbRelease()
{
    // The hook comes first so that it still finds the tables open.
    if (gfnReleasing != nullptr) {
        gfnReleasing();
    }
    for (const TableDefS &tTable : gatTables) {
        // A null handle means the table was not opened or is closed already. Clearing it after the
        // close prevents a second close and lets Display and the cursor helper recognize a closed
        // table.
        if (*tTable.poTable != nullptr) {
            IndxCloseTable(tTable.poTable);
            *tTable.poTable = nullptr;
        }
    }
    // Having no database to close counts as success, for instance after the open itself failed.
    if (goDatabase == nullptr) {
        return TRUE;
    }
    return IndxCloseDatabase(&goDatabase);
}

/* ---- Rows ------------------------------------------------------------------------- */

BooleanT KtDbGetRowAtCursor(void **poRow, IndxCursorO oCursor, long lMagic)
{
    // The caller's pointer is written only on success. After FALSE it keeps its old value, and
    // there is no reference to release.
    if (poRow == nullptr) {
        return FALSE;
    }
    void *oRow = nullptr;
    if (!IndxGetObjectAtCursor(&oRow, oCursor)) {
        return FALSE;
    }
    // This check is what allows callers to cast the untyped row to its structure. A mismatch is
    // traced with both class numbers, in hexadecimal.
    if (!KtRecCheck(oRow, lMagic)) {
        long lFound = 0;
        ObjGetMagic(oRow, &lFound);
        TraceMessageInline(5, 0, eTraceLevelAlways, "Row of class %lx where %lx was expected", lFound, lMagic);
        // The reference just obtained is dropped here, since the caller is not given the row and
        // could not release it.
        ObjRelease(oRow);
        return FALSE;
    }
    *poRow = oRow;
    return TRUE;
}

// Looks the id up through the index "Id", which each of the five tables has, and leaves reading
// and checking to KtDbGetRowAtCursor.
BooleanT KtDbGetRowById(void **poRow, IndxTableO oTable, long lId, long lMagic)
{
    // Ids are positive. Zero or a negative id is refused before a cursor is made.
    if (poRow == nullptr || lId <= 0) {
        return FALSE;
    }
    IndxCursorO oCursor = nullptr;
    if (!IndxGetFieldCursor(&oCursor, oTable, "Id")) {
        return FALSE;
    }
    // Only an exact hit will do: a search may also leave the cursor on a neighbouring key, whose
    // row would be the wrong one. The row is read only after such a hit.
    BooleanT bOk = IndxFindKey(oCursor, lId, nullptr) == eIndxCursorResultKeyExists &&
                   KtDbGetRowAtCursor(poRow, oCursor, lMagic);
    // Reached on success and failure alike, so the cursor is released in both cases.
    IndxReleaseCursor(&oCursor);
    return bOk;
}

BooleanT KtDbHistoryIsLive(const KtHulmHistoryS *ptHistory)
{
    // The whole condition before the question mark decides, so a null pointer gives FALSE. Any
    // expiry date ends live status, even one still in the future.
    return ptHistory != nullptr && ptHistory->lExpireDate == 0 ? TRUE : FALSE;
}

BooleanT KtDbHistoryMayRestart(const KtHulmHistoryS *ptHistory)
{
    // A row that was only marked to expire stops serving restarts at once, although the row and
    // its files are still there until the expiry run.
    return KtDbHistoryIsLive(ptHistory);
}

/* ---- Paths ---------------------------------------------------------------------------- */

char *NormalizePath(const char *pstrPath)
{
    std::string strOut;
    // Starts as false so that a leading "/" is kept. It stays true through a run of slashes, so
    // only the first of them is written: "//a///b/" is collected as "/a/b/" and ends as "/a/b".
    bool bLastSlash = false;
    if (pstrPath != nullptr) {
        const char *pstr = pstrPath;
        // StrGetChar moves pstr on by a whole character. Comparing characters and not bytes
        // matters, because the second byte of a two-byte character may have the value of "/"
        // without being a separator.
        for (int iChar = StrGetChar(&pstr); iChar != 0; iChar = StrGetChar(&pstr)) {
            if (iChar == '/') {
                if (!bLastSlash) {
                    strOut.push_back('/');
                }
                bLastSlash = true;
                continue;
            }
            // A value above 0xFF is a two-byte character: its high byte goes out first, then the
            // low byte below, as they stood in the input.
            if (iChar > 0xFF) {
                strOut.push_back(static_cast<char>(iChar >> 8));
            }
            strOut.push_back(static_cast<char>(iChar & 0xFF));
            bLastSlash = false;
        }
    }
    // The size test protects the root: "///" has become "/" and must not turn into an empty
    // string.
    if (bLastSlash && strOut.size() > 1) {
        strOut.pop_back();
    }
    // The copy is made from the default pool and belongs to the caller. Null input arrives here as
    // an empty string.
    return StrDuplicateIntoPool(strOut.c_str(), MemGetDefaultPoolId());
}

/* ---- Trace dumps ---------------------------------------------------------------------- */

namespace {

// Also returns TRUE for a row of another class, so that one bad row does not end the dump. The row
// itself is not released here, unlike the extension item fetched below.
BooleanT ShowHulm(void *oObject, void *)
{
    if (!KtRecCheck(oObject, KT_HULM_MAGIC)) {
        return TRUE;
    }
    auto *ptHulm = static_cast<KtHulmO>(oObject);
    // Stays 0 in the trace when the row has no last-history item.
    long lLast = 0;
    void *oLast = nullptr;
    if (ListGetExtensionItem(&oLast, ptHulm->oExtension, KT_HULM_LAST_HISTORY_MAGIC)) {
        if (KtRecCheck(oLast, KT_HULM_LAST_HISTORY_MAGIC)) {
            lLast = static_cast<KtHulmLastHistoryO>(oLast)->lHistoryId;
        }
        // The item comes with its own reference, which is given back whether or not the class
        // check passed.
        ObjRelease(oLast);
    }
    TraceMessageInline(20, 0, eTraceLevelVerbose,
                       "Hulm %ld next snap %ld root %ld:%ld fs %ld secondary '%s:%s' primary '%s' last history %ld",
                       static_cast<long>(ptHulm->lId), static_cast<long>(ptHulm->lNextSnapId),
                       static_cast<long>(ptHulm->lRootInode), static_cast<long>(ptHulm->lRootGeneration),
                       static_cast<long>(ptHulm->lFsId), ptHulm->strSecondarySystem, ptHulm->strSecondaryPath,
                       ptHulm->strPrimaryPath, lLast);
    return TRUE;
}

// Writes one line for the history row and an indented line for each of the two kinds of statistics
// found in its extension list. Either may be absent.
BooleanT ShowHistory(void *oObject, void *)
{
    if (!KtRecCheck(oObject, KT_HULM_HISTORY_MAGIC)) {
        return TRUE;
    }
    auto *ptHistory = static_cast<KtHulmHistoryO>(oObject);
    TraceMessageInline(21, 0, eTraceLevelVerbose, "History %ld Hulm %ld snap %ld:%ld:%ld:%ld backup %ld expire %ld",
                       static_cast<long>(ptHistory->lId), static_cast<long>(ptHistory->lHulmId),
                       static_cast<long>(ptHistory->lSnapId), static_cast<long>(ptHistory->lCopyCount),
                       static_cast<long>(ptHistory->lSecond), static_cast<long>(ptHistory->lMicrosecond),
                       static_cast<long>(ptHistory->lBackupTime), static_cast<long>(ptHistory->lExpireDate));
    void *oItem = nullptr;
    if (ListGetExtensionItem(&oItem, ptHistory->oExtension, KT_LISTENER_TRANSFER_STATS_MAGIC)) {
        if (KtRecCheck(oItem, KT_LISTENER_TRANSFER_STATS_MAGIC)) {
            auto *ptStats = static_cast<KtListenerTransferStatsO>(oItem);
            TraceMessageInline(22, 0, eTraceLevelVerbose,
                               "    bytes %lld lag %ld time %ld state %ld status %ld mirror %ld throttle %ld",
                               static_cast<long long>(ptStats->ullBytesTransferred), static_cast<long>(ptStats->lLag),
                               static_cast<long>(ptStats->lTransferTime), static_cast<long>(ptStats->lState),
                               static_cast<long>(ptStats->lStatus), static_cast<long>(ptStats->lMirrorTime),
                               static_cast<long>(ptStats->lCurrentThrottle));
        }
        ObjRelease(oItem);
    }
    // oItem is used again here. Its former reference was released above, so nothing is lost when
    // it is overwritten.
    if (ListGetExtensionItem(&oItem, ptHistory->oExtension, KT_HULM_TRANSFER_STATS_EXT_MAGIC)) {
        if (KtRecCheck(oItem, KT_HULM_TRANSFER_STATS_EXT_MAGIC)) {
            auto *ptExt = static_cast<KtHulmTransferStatsExtO>(oItem);
            TraceMessageInline(23, 0, eTraceLevelVerbose, "    files %lld of %lld error %ld",
                               static_cast<long long>(ptExt->ullFilesXferSoFar),
                               static_cast<long long>(ptExt->ullTotalXferFiles), static_cast<long>(ptExt->errorCode));
        }
        ObjRelease(oItem);
    }
    return TRUE;
}

// Called for each node of a softlock's info list. The entry hangs on the node as oData, and an
// entry of another class is skipped without ending the walk.
BooleanT ShowInfo(void *, ListNodeO oNode)
{
    if (KtRecCheck(oNode->oData, KT_HULM_SOFTLOCK_INFO_MAGIC)) {
        auto *ptInfo = static_cast<KtHulmSoftlockInfoO>(oNode->oData);
        // A null string is replaced by text because "%s" must not be given a null pointer.
        TraceMessageInline(25, 0, eTraceLevelVerbose, "    info %ld '%s'", static_cast<long>(ptInfo->lType),
                           ptInfo->pstrData != nullptr ? ptInfo->pstrData : "(null)");
    }
    return TRUE;
}

BooleanT ShowSoftlock(void *oObject, void *)
{
    if (!KtRecCheck(oObject, KT_SOFTLOCK_MAGIC)) {
        return TRUE;
    }
    auto *ptLock = static_cast<KtSoftlockO>(oObject);
    TraceMessageInline(24, 0, eTraceLevelVerbose, "Softlock %ld history %ld Hulm %ld snap %ld:%ld:%ld:%ld",
                       static_cast<long>(ptLock->lId), static_cast<long>(ptLock->lHistoryId),
                       static_cast<long>(ptLock->lHulmId), static_cast<long>(ptLock->lSnapId),
                       static_cast<long>(ptLock->lSnapCopyCount), static_cast<long>(ptLock->lSnapSecond),
                       static_cast<long>(ptLock->lSnapMicrosecond));
    // The info list is optional, and its type is verified before it is walked as a list.
    if (ptLock->oInfo != nullptr && ObjCheckType(ptLock->oInfo, LIST_MAGIC)) {
        ListWalk(ptLock->oInfo, ShowInfo, nullptr);
    }
    return TRUE;
}

BooleanT ShowRestart(void *oObject, void *)
{
    if (!KtRecCheck(oObject, KT_HULM_RESTART_MAGIC)) {
        return TRUE;
    }
    auto *ptRestart = static_cast<KtHulmRestartO>(oObject);
    TraceMessageInline(26, 0, eTraceLevelVerbose,
                       "Restart %ld Hulm %ld restore Hulm %ld root %ld:%ld snap %ld:%ld:%ld:%ld expire %ld",
                       static_cast<long>(ptRestart->lId), static_cast<long>(ptRestart->lHulmId),
                       static_cast<long>(ptRestart->lRestoreHulmId), static_cast<long>(ptRestart->lRootInode),
                       static_cast<long>(ptRestart->lRootGeneration), static_cast<long>(ptRestart->lSnapId),
                       static_cast<long>(ptRestart->lCopyCount), static_cast<long>(ptRestart->lSecond),
                       static_cast<long>(ptRestart->lMicrosecond), static_cast<long>(ptRestart->lExpireDate));
    return TRUE;
}

// The field names the index to walk and so sets the order of the lines.
void Display(IndxTableO oTable, const char *pstrHeading, const char *pstrField, IndxWalkCallbackFnT fnShow)
{
    // Asks first whether verbose tracing is on, since otherwise the whole table would be read for
    // lines that nobody gets.
    if (!TraceWouldTrace(eTraceLevelVerbose)) {
        return;
    }
    TraceMessageInline(27, 0, eTraceLevelVerbose, "---- %s ----", pstrHeading);
    // A closed table leaves just the heading in the trace.
    if (oTable != nullptr) {
        IndxWalkTable(oTable, pstrField, fnShow, nullptr);
    }
}

} // namespace

void KtListenerDisplayHulm()
{
    Display(goHulmTable, "Hulm table", "Id", ShowHulm);
}

void KtListenerDisplayHulmHistory()
{
    // Walking by "HulmId" puts the history rows of one relationship next to each other.
    Display(goHulmHistoryTable, "HulmHistory table", "HulmId", ShowHistory);
}

void KtListenerDisplaySoftlock()
{
    // Walking by "HistoryId" groups the softlocks that protect the same history row.
    Display(goSoftlockTable, "Softlock table", "HistoryId", ShowSoftlock);
}

void KtListenerDisplayHulmRestart()
{
    Display(goHulmRestartTable, "HulmRestart table", "Id", ShowRestart);
}
