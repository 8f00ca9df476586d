/*
 * ktdbhold.h - small helpers of the listener's database code: a cursor
 * released at the end of its scope, positioning a cursor on a key value,
 * and visiting the rows that hold one value.  The object reference holder
 * (Held) is the base library's (holders.h), named here as before.
 */
#ifndef KT_LISTENER_KTDBHOLD_H
#define KT_LISTENER_KTDBHOLD_H

#include "holders.h"
#include "indx.h"
#include "ktdb.h"
#include "objwrap.h"

namespace ktdbhold {

/* A cursor on a field of a table, released at the end of its scope. */
class Cursor {
public:
    Cursor(IndxTableO oTable, const char *pstrField)
    {
        if (oTable == nullptr || !IndxGetFieldCursor(&m_o, oTable, pstrField)) {
            m_o = nullptr;
        }
    }
    ~Cursor()
    {
        if (m_o != nullptr) {
            IndxReleaseCursor(&m_o);
        }
    }
    Cursor(const Cursor &) = delete;
    Cursor &operator=(const Cursor &) = delete;
    IndxCursorO Get() const { return m_o; }
    explicit operator bool() const { return m_o != nullptr; }

private:
    IndxCursorO m_o = nullptr;
};

/* One reference to an object, released at the end of its scope (the base library's holder). */
using kt::Held;

/* TRUE for a cursor result that leaves the cursor on a key. */
inline bool OnKey(IndxCursorResultE eResult)
{
    return eResult == eIndxCursorResultKeyExists || eResult == eIndxCursorResultKeyNotFound;
}

/* Positions on the first key holding the value; TRUE when there is one. */
inline bool FindFirstValue(IndxCursorO oCursor, long lValue)
{
    ObjIntegerO oValue = ObjIntegerNew(lValue);
    if (oValue == nullptr) {
        return false;
    }
    IndxCursorResultE eResult = IndxFindKey(oCursor, 0, oValue);
    ObjRelease(oValue);
    return eResult == eIndxCursorResultKeyExists;
}

/*
 * Visits, in index order, the rows under the cursor's field that hold the
 * value: fnVisit(row) gets each row read and checked to be of class lMagic
 * (held for the call; the cursor stays on it, so the visit may modify or
 * delete it) and returns false to stop.  The visit ends at the first row
 * whose fnValue(row) is another value, or one that cannot be read.
 */
template <typename RowT, typename ValueFn, typename VisitFn>
void VisitRowsOfValue(IndxCursorO oCursor, long lValue, long lMagic, ValueFn fnValue, VisitFn fnVisit)
{
    IndxCursorResultE eResult = FindFirstValue(oCursor, lValue) ? eIndxCursorResultKeyExists
                                                                 : eIndxCursorResultNoMoreKeys;
    while (OnKey(eResult)) {
        Held<RowT> oRow;
        if (!KtDbGetRowAtCursor(oRow.Out(), oCursor, lMagic) || fnValue(*oRow.Get()) != lValue ||
            !fnVisit(oRow.Get())) {
            break;
        }
        eResult = IndxNextKey(oCursor);
    }
}

/* The history rows of one relationship through the index "HulmId". */
template <typename VisitFn> void VisitHistoryOfHulm(IndxCursorO oCursor, long lHulmId, VisitFn fnVisit)
{
    VisitRowsOfValue<KtHulmHistoryS>(oCursor, lHulmId, KT_HULM_HISTORY_MAGIC,
                                     [](const KtHulmHistoryS &t) { return static_cast<long>(t.lHulmId); }, fnVisit);
}

/* The Softlock rows of one relationship through the index "HulmId". */
template <typename VisitFn> void VisitSoftlocksOfHulm(IndxCursorO oCursor, long lHulmId, VisitFn fnVisit)
{
    VisitRowsOfValue<KtSoftlockS>(oCursor, lHulmId, KT_SOFTLOCK_MAGIC,
                                  [](const KtSoftlockS &t) { return static_cast<long>(t.lHulmId); }, fnVisit);
}

} // namespace ktdbhold

#endif
