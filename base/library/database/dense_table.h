/*
 * dense_table.h - copies of fixed-size stretches of a file (index blocks,
 * records pages) by their number.  Private to the library.
 *
 * The numbers a file hands out are dense (block ids from 0, page numbers
 * from the start of the file), so each has a slot in a vector and is found
 * with one index; a hash look-up and a heap node per entry had cost a
 * tenth of a cached search.  The slots grow only as far as the entries held
 * justify (a damaged control block may claim any block count, a records
 * file may be large); numbers beyond them are kept in a map.
 *
 * T holds its bytes in `pbData` (a std::unique_ptr<ByteT[]> or a pointer
 * into memory its user owns; nullptr: no entry) and may hold anything else.
 */
#ifndef KT_DATABASE_DENSE_TABLE_H
#define KT_DATABASE_DENSE_TABLE_H

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <unordered_map>
#include <utility>
#include <vector>

#include "qbtypes.h"

template <typename T> class DenseTable {
public:
    using BufferT = decltype(T::pbData);

    /* The entry of a number, or nullptr. */
    T *Find(int64_t llId)
    {
        if (llId >= 0 && static_cast<uint64_t>(llId) < m_vSlots.size()) {
            T &tSlot = m_vSlots[static_cast<size_t>(llId)];
            return tSlot.pbData != nullptr ? &tSlot : nullptr;
        }
        if (m_mFar.empty()) {
            return nullptr;
        }
        auto it = m_mFar.find(llId);
        return it != m_mFar.end() ? &it->second : nullptr;
    }
    /*
     * A new entry holding the buffer, its other members as T() makes them;
     * nullptr for a null buffer or a negative number.  The number must not
     * have an entry.
     */
    T *Make(int64_t llId, BufferT pbBuffer)
    {
        if (llId < 0 || pbBuffer == nullptr) {
            return nullptr;
        }
        auto i = static_cast<uint64_t>(llId);
        T *ptEntry;
        if (i < m_vSlots.size() || i < 2 * m_lHeld + kDenseIds) {
            if (i >= m_vSlots.size()) {
                Grow(static_cast<size_t>(std::max<uint64_t>(i + 1, std::min(m_vSlots.size() * 2, 2 * m_lHeld + kDenseIds))));
            }
            ptEntry = &m_vSlots[static_cast<size_t>(i)];
        } else {
            ptEntry = &m_mFar[llId];
        }
        *ptEntry = T();
        ptEntry->pbData = std::move(pbBuffer);
        ++m_lHeld;
        return ptEntry;
    }
    /* Removes a number's entry; its buffer (nullptr when it had none) goes to the caller. */
    BufferT Erase(int64_t llId)
    {
        BufferT pb{};
        if (llId >= 0 && static_cast<uint64_t>(llId) < m_vSlots.size()) {
            pb = std::exchange(m_vSlots[static_cast<size_t>(llId)].pbData, nullptr);
        } else if (auto it = m_mFar.find(llId); it != m_mFar.end()) {
            pb = std::exchange(it->second.pbData, nullptr);
            m_mFar.erase(it);
        }
        if (pb != nullptr) {
            --m_lHeld;
        }
        return pb;
    }
    /* Removes every entry (their buffers are dropped: a user that owns them has them elsewhere). */
    void Clear()
    {
        m_vSlots.clear();
        m_mFar.clear();
        m_lHeld = 0;
    }
    size_t Size() const
    {
        return m_lHeld;
    }
    /* How many slots the vector has (what it costs in memory whatever is held). */
    size_t Slots() const
    {
        return m_vSlots.size();
    }
    /* Calls fn(number, entry) for every entry. */
    template <typename F> void ForEach(F fn) const
    {
        for (size_t i = 0; i < m_vSlots.size(); ++i) {
            if (m_vSlots[i].pbData != nullptr) {
                fn(static_cast<int64_t>(i), m_vSlots[i]);
            }
        }
        for (const auto &tEntry : m_mFar) {
            fn(tEntry.first, tEntry.second);
        }
    }
    /* Removes every entry for which fn(number, entry) is true; their buffers go to fnSink(BufferT). */
    template <typename F, typename S> void EraseIf(F fn, S fnSink)
    {
        for (size_t i = 0; i < m_vSlots.size(); ++i) {
            T &tSlot = m_vSlots[i];
            if (tSlot.pbData != nullptr && fn(static_cast<int64_t>(i), static_cast<const T &>(tSlot))) {
                fnSink(std::exchange(tSlot.pbData, nullptr));
                --m_lHeld;
            }
        }
        for (auto it = m_mFar.begin(); it != m_mFar.end();) {
            if (fn(it->first, static_cast<const T &>(it->second))) {
                fnSink(std::exchange(it->second.pbData, nullptr));
                it = m_mFar.erase(it);
                --m_lHeld;
            } else {
                ++it;
            }
        }
    }

private:
    /* More slots; the entries kept in the map whose numbers they now cover move into them. */
    void Grow(size_t lSlots)
    {
        m_vSlots.resize(lSlots);
        for (auto it = m_mFar.begin(); it != m_mFar.end();) {
            if (it->first >= 0 && static_cast<uint64_t>(it->first) < lSlots) {
                m_vSlots[static_cast<size_t>(it->first)] = std::move(it->second);
                it = m_mFar.erase(it);
            } else {
                ++it;
            }
        }
    }

    static constexpr size_t kDenseIds = 65536;
    std::vector<T> m_vSlots;
    std::unordered_map<int64_t, T> m_mFar;
    size_t m_lHeld = 0;
};

#endif
