/*
 * ktdbhold.h - small helpers of the listener's database code: a cursor and
 * an object reference released at the end of their scope, and positioning
 * a cursor on a key value.
 */
#ifndef KT_LISTENER_KTDBHOLD_H
#define KT_LISTENER_KTDBHOLD_H

#include "indx.h"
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

/* One reference to an object, released at the end of its scope. */
template <typename T> class Held {
public:
    Held() = default;
    explicit Held(T *o) : m_o(o) {}
    ~Held() { Reset(); }
    Held(const Held &) = delete;
    Held &operator=(const Held &) = delete;
    void **Out()
    {
        Reset();
        return reinterpret_cast<void **>(&m_o);
    }
    T *Get() const { return m_o; }
    T *operator->() const { return m_o; }
    T *Release()
    {
        T *o = m_o;
        m_o = nullptr;
        return o;
    }
    void Reset()
    {
        if (m_o != nullptr) {
            ObjRelease(m_o);
            m_o = nullptr;
        }
    }

private:
    T *m_o = nullptr;
};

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

} // namespace ktdbhold

#endif
