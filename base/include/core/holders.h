/*
 * holders.h - the scope holders of the library and the programs built on
 * it: a descriptor closed, an object reference released, a block of the
 * memory unit, a stanza or a key (any block with a release function of the
 * library's "free and clear the pointer" form) freed, a socket closed when
 * the holder goes out of scope.
 *
 * These are the C++ side of the library, used inside its modules and by the
 * programs; the public C interfaces never take or return them.  Each holder
 * is move-only; Release() hands the held thing over and leaves the holder
 * empty.
 */
#ifndef KT_CORE_HOLDERS_H
#define KT_CORE_HOLDERS_H

#include <unistd.h>
#include <utility>

#include "mem.h"
#include "net.h"
#include "objbase.h"
#include "stnz.h"

namespace kt {

/* A descriptor, closed at the end of its scope (closing also drops a lock on it). */
class UniqueFd {
public:
    explicit UniqueFd(int iFd = -1) : m_iFd(iFd) {}
    ~UniqueFd() { Reset(); }
    UniqueFd(UniqueFd &&t) noexcept : m_iFd(t.Release()) {}
    UniqueFd &operator=(UniqueFd &&t) noexcept
    {
        Reset(t.Release());
        return *this;
    }
    UniqueFd(const UniqueFd &) = delete;
    UniqueFd &operator=(const UniqueFd &) = delete;

    int Get() const { return m_iFd; }
    explicit operator bool() const { return m_iFd >= 0; }
    void Reset(int iFd = -1)
    {
        if (m_iFd >= 0) {
            close(m_iFd);
        }
        m_iFd = iFd;
    }
    int Release() { return std::exchange(m_iFd, -1); }

private:
    int m_iFd;
};

/* One reference to an object of the library, released (ObjRelease) at the end of its scope. */
template <typename T> class Held {
public:
    Held() = default;
    explicit Held(T *o) : m_o(o) {}
    ~Held() { Reset(); }
    Held(Held &&t) noexcept : m_o(t.Release()) {}
    Held &operator=(Held &&t) noexcept
    {
        Reset(t.Release());
        return *this;
    }
    Held(const Held &) = delete;
    Held &operator=(const Held &) = delete;

    /* The slot for a call that returns a new reference through a void ** (the old one is released first). */
    void **Out()
    {
        Reset();
        return reinterpret_cast<void **>(&m_o);
    }
    /* The same for a call typed on the object's own pointer. */
    T **Slot()
    {
        Reset();
        return &m_o;
    }
    T *Get() const { return m_o; }
    T *operator->() const { return m_o; }
    explicit operator bool() const { return m_o != nullptr; }
    T *Release() { return std::exchange(m_o, nullptr); }
    void Reset(T *o = nullptr)
    {
        T *oOld = std::exchange(m_o, o);
        ObjRelease(oOld);
    }

private:
    T *m_o = nullptr;
};

/* A block freed by a release function of the form BooleanT Free(T **) that clears the pointer. */
template <typename T, BooleanT (*Free)(T **)> class Owned {
public:
    Owned() = default;
    explicit Owned(T *p) : m_p(p) {}
    ~Owned() { Reset(); }
    Owned(Owned &&t) noexcept : m_p(t.Release()) {}
    Owned &operator=(Owned &&t) noexcept
    {
        Reset(t.Release());
        return *this;
    }
    Owned(const Owned &) = delete;
    Owned &operator=(const Owned &) = delete;

    /* The pointer itself, for calls that fill it in (ppStanza arguments). */
    T *&Ref() { return m_p; }
    T *Get() const { return m_p; }
    T *operator->() const { return m_p; }
    explicit operator bool() const { return m_p != nullptr; }
    T *Release() { return std::exchange(m_p, nullptr); }
    void Reset(T *p = nullptr)
    {
        T *pOld = std::exchange(m_p, p);
        if (pOld != nullptr) {
            Free(&pOld);
        }
    }

private:
    T *m_p = nullptr;
};

/* A handle value (a socket, say) closed by a function of the form BooleanT Close(T *) at the end of its scope. */
template <typename T, T kNone, BooleanT (*Close)(T *)> class HeldHandle {
public:
    explicit HeldHandle(T t = kNone) : m_t(t) {}
    ~HeldHandle() { Reset(); }
    HeldHandle(HeldHandle &&o) noexcept : m_t(o.Release()) {}
    HeldHandle &operator=(HeldHandle &&o) noexcept
    {
        Reset(o.Release());
        return *this;
    }
    HeldHandle(const HeldHandle &) = delete;
    HeldHandle &operator=(const HeldHandle &) = delete;

    T Get() const { return m_t; }
    /* The handle itself, for calls that fill it in. */
    T &Ref() { return m_t; }
    T Release() { return std::exchange(m_t, kNone); }
    void Reset(T t = kNone)
    {
        T tOld = std::exchange(m_t, t);
        if (tOld != kNone) {
            Close(&tOld);
        }
    }

private:
    T m_t;
};

/* A socket of net.h, closed with NetClose. */
using HeldSocket = HeldHandle<NetSocketT, -1, NetClose>;

/* A block of the memory unit (a text, say), freed with MemFree. */
inline BooleanT FreeBlock(char **ppBlock)
{
    return MemFreeInternal(reinterpret_cast<void **>(ppBlock));
}
using HeldText = Owned<char, FreeBlock>;

/* A stanza in memory, and a key of one. */
using HeldStanza = Owned<StnzT, StnzRelease>;
using HeldStanzaKey = Owned<StnzKeyT, StnzReleaseKey>;

} // namespace kt

#endif
