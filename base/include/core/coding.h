/*
 * coding.h - the byte codec of every format that leaves the process: 16-,
 * 32- and 64-bit words in little- and big-endian order, written into a
 * buffer or appended to one, and a bounded reader over a byte span.
 *
 * Every parser of bytes that come from outside (sockets, files, other
 * processes) reads through KtReader: each read checks the bytes left and
 * fails without reading past the span.  A failed read makes the reader
 * "bad" for good, so a parser may read a whole record and test Ok() once.
 */
#ifndef KT_CORE_CODING_H
#define KT_CORE_CODING_H

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>
#include <string_view>
#include <vector>

namespace kt {

/* ---- words at a pointer ---- */

inline void PutLe16(void *pv, uint16_t u)
{
    auto *p = static_cast<uint8_t *>(pv);
    p[0] = static_cast<uint8_t>(u);
    p[1] = static_cast<uint8_t>(u >> 8);
}
inline void PutLe32(void *pv, uint32_t u)
{
    auto *p = static_cast<uint8_t *>(pv);
    p[0] = static_cast<uint8_t>(u);
    p[1] = static_cast<uint8_t>(u >> 8);
    p[2] = static_cast<uint8_t>(u >> 16);
    p[3] = static_cast<uint8_t>(u >> 24);
}
inline void PutLe64(void *pv, uint64_t u)
{
    auto *p = static_cast<uint8_t *>(pv);
    PutLe32(p, static_cast<uint32_t>(u));
    PutLe32(p + 4, static_cast<uint32_t>(u >> 32));
}
inline void PutBe16(void *pv, uint16_t u)
{
    auto *p = static_cast<uint8_t *>(pv);
    p[0] = static_cast<uint8_t>(u >> 8);
    p[1] = static_cast<uint8_t>(u);
}
inline void PutBe32(void *pv, uint32_t u)
{
    auto *p = static_cast<uint8_t *>(pv);
    p[0] = static_cast<uint8_t>(u >> 24);
    p[1] = static_cast<uint8_t>(u >> 16);
    p[2] = static_cast<uint8_t>(u >> 8);
    p[3] = static_cast<uint8_t>(u);
}
inline void PutBe64(void *pv, uint64_t u)
{
    auto *p = static_cast<uint8_t *>(pv);
    PutBe32(p, static_cast<uint32_t>(u >> 32));
    PutBe32(p + 4, static_cast<uint32_t>(u));
}

inline uint16_t GetLe16(const void *pv)
{
    const auto *p = static_cast<const uint8_t *>(pv);
    return static_cast<uint16_t>(p[0] | (p[1] << 8));
}
inline uint32_t GetLe32(const void *pv)
{
    const auto *p = static_cast<const uint8_t *>(pv);
    return static_cast<uint32_t>(p[0]) | (static_cast<uint32_t>(p[1]) << 8) | (static_cast<uint32_t>(p[2]) << 16) |
           (static_cast<uint32_t>(p[3]) << 24);
}
inline uint64_t GetLe64(const void *pv)
{
    const auto *p = static_cast<const uint8_t *>(pv);
    return static_cast<uint64_t>(GetLe32(p)) | (static_cast<uint64_t>(GetLe32(p + 4)) << 32);
}
inline uint16_t GetBe16(const void *pv)
{
    const auto *p = static_cast<const uint8_t *>(pv);
    return static_cast<uint16_t>((p[0] << 8) | p[1]);
}
inline uint32_t GetBe32(const void *pv)
{
    const auto *p = static_cast<const uint8_t *>(pv);
    return (static_cast<uint32_t>(p[0]) << 24) | (static_cast<uint32_t>(p[1]) << 16) |
           (static_cast<uint32_t>(p[2]) << 8) | static_cast<uint32_t>(p[3]);
}
inline uint64_t GetBe64(const void *pv)
{
    const auto *p = static_cast<const uint8_t *>(pv);
    return (static_cast<uint64_t>(GetBe32(p)) << 32) | static_cast<uint64_t>(GetBe32(p + 4));
}

/* The signed 32-bit field of a layout ("long" on the wire) as the in-memory long. */
inline long GetLe32Signed(const void *pv) { return static_cast<long>(static_cast<int32_t>(GetLe32(pv))); }

/* ---- words appended to a growing buffer ---- */

inline void AppendLe16(std::vector<uint8_t> *pv, uint16_t u)
{
    uint8_t ab[2];
    PutLe16(ab, u);
    pv->insert(pv->end(), ab, ab + 2);
}
inline void AppendLe32(std::vector<uint8_t> *pv, uint32_t u)
{
    uint8_t ab[4];
    PutLe32(ab, u);
    pv->insert(pv->end(), ab, ab + 4);
}
inline void AppendLe64(std::vector<uint8_t> *pv, uint64_t u)
{
    uint8_t ab[8];
    PutLe64(ab, u);
    pv->insert(pv->end(), ab, ab + 8);
}
inline void AppendBe32(std::vector<uint8_t> *pv, uint32_t u)
{
    uint8_t ab[4];
    PutBe32(ab, u);
    pv->insert(pv->end(), ab, ab + 4);
}
inline void AppendBe64(std::vector<uint8_t> *pv, uint64_t u)
{
    uint8_t ab[8];
    PutBe64(ab, u);
    pv->insert(pv->end(), ab, ab + 8);
}
inline void AppendBytes(std::vector<uint8_t> *pv, const void *p, size_t n)
{
    const auto *pb = static_cast<const uint8_t *>(p);
    pv->insert(pv->end(), pb, pb + n);
}

/* ---- the bounded reader ---- */

class KtReader {
public:
    KtReader() = default;
    KtReader(const void *p, size_t n) : m_p(static_cast<const uint8_t *>(p)), m_n(p != nullptr ? n : 0) {}

    /* Bytes not yet read; 0 once the reader went bad. */
    size_t Left() const { return m_bOk ? m_n - m_at : 0; }
    /* Offset of the next byte from the start of the span. */
    size_t Offset() const { return m_at; }
    size_t Size() const { return m_n; }
    bool Ok() const { return m_bOk; }
    bool AtEnd() const { return m_bOk && m_at == m_n; }
    /* Marks the input bad (a value read was out of range, say). */
    bool Fail()
    {
        m_bOk = false;
        return false;
    }

    bool Skip(size_t n) { return Take(n) != nullptr; }
    /* Moves to an absolute offset inside the span. */
    bool Seek(size_t nOffset)
    {
        if (!m_bOk || nOffset > m_n) {
            return Fail();
        }
        m_at = nOffset;
        return true;
    }
    bool Bytes(void *pOut, size_t n)
    {
        const uint8_t *p = Take(n);
        if (p == nullptr) {
            return false;
        }
        if (n != 0) {
            memcpy(pOut, p, n);
        }
        return true;
    }
    /* The next n bytes in place; nullptr (and bad) when fewer are left. */
    const uint8_t *Take(size_t n)
    {
        if (!m_bOk || n > m_n - m_at) {
            Fail();
            return nullptr;
        }
        const uint8_t *p = m_p + m_at;
        m_at += n;
        return p;
    }
    /* A reader over the next n bytes, which this reader passes over. */
    KtReader Sub(size_t n)
    {
        const uint8_t *p = Take(n);
        KtReader tSub(p, p != nullptr ? n : 0);
        if (p == nullptr) {
            tSub.Fail();
        }
        return tSub;
    }
    /* The bytes at an absolute offset, without moving; a bad read fails only this call. */
    bool PeekAt(size_t nOffset, void *pOut, size_t n) const
    {
        if (!m_bOk || nOffset > m_n || n > m_n - nOffset) {
            return false;
        }
        if (n != 0) {
            memcpy(pOut, m_p + nOffset, n);
        }
        return true;
    }

    bool U8(uint8_t *pu) { return Word(pu, 1, [](const uint8_t *p) { return p[0]; }); }
    bool Le16(uint16_t *pu) { return Word(pu, 2, [](const uint8_t *p) { return GetLe16(p); }); }
    bool Le32(uint32_t *pu) { return Word(pu, 4, [](const uint8_t *p) { return GetLe32(p); }); }
    bool Le64(uint64_t *pu) { return Word(pu, 8, [](const uint8_t *p) { return GetLe64(p); }); }
    bool Be16(uint16_t *pu) { return Word(pu, 2, [](const uint8_t *p) { return GetBe16(p); }); }
    bool Be32(uint32_t *pu) { return Word(pu, 4, [](const uint8_t *p) { return GetBe32(p); }); }
    bool Be64(uint64_t *pu) { return Word(pu, 8, [](const uint8_t *p) { return GetBe64(p); }); }
    bool Le32Signed(int32_t *pi)
    {
        return Word(pi, 4, [](const uint8_t *p) { return static_cast<int32_t>(GetLe32(p)); });
    }
    bool Le64Signed(int64_t *pi)
    {
        return Word(pi, 8, [](const uint8_t *p) { return static_cast<int64_t>(GetLe64(p)); });
    }
    /* A signed 32-bit field into the in-memory long. */
    bool Long(long *pl)
    {
        return Word(pl, 4, [](const uint8_t *p) { return GetLe32Signed(p); });
    }

    /*
     * A fixed-width text field: the text up to its first NUL, which must lie
     * inside the width.  A field without a NUL fails without reading past it
     * (the reader still moves over the whole width, so later fields stay in
     * place; Ok() stays true, the call returns false).
     */
    bool FixedString(std::string *pstr, size_t nWidth)
    {
        const uint8_t *p = Take(nWidth);
        pstr->clear();
        if (p == nullptr) {
            return false;
        }
        const void *pNul = memchr(p, 0, nWidth);
        if (pNul == nullptr) {
            return false;
        }
        pstr->assign(reinterpret_cast<const char *>(p), static_cast<const uint8_t *>(pNul) - p);
        return true;
    }
    /* A NUL-terminated text that must end inside the span. */
    bool CString(std::string *pstr)
    {
        pstr->clear();
        if (!m_bOk) {
            return false;
        }
        const void *pNul = memchr(m_p + m_at, 0, m_n - m_at);
        if (pNul == nullptr) {
            return Fail();
        }
        size_t nLen = static_cast<const uint8_t *>(pNul) - (m_p + m_at);
        pstr->assign(reinterpret_cast<const char *>(m_p + m_at), nLen);
        m_at += nLen + 1;
        return true;
    }

private:
    template <typename T, typename F>
    bool Word(T *pOut, size_t n, F fnGet)
    {
        const uint8_t *p = Take(n);
        if (p == nullptr) {
            return false;
        }
        *pOut = static_cast<T>(fnGet(p));
        return true;
    }

    const uint8_t *m_p = nullptr;
    size_t m_n = 0;
    size_t m_at = 0;
    bool m_bOk = true;
};

} // namespace kt

#endif
