/*
 * wexresyncmap.cpp - the restart inode map's records and its wire form
 * (see wexresyncmap.h).
 */
#include "wexresyncmap.h"

#include <cstring>

#include "coding.h"

// Converts the restart map's inode records between disk and wire form and streams a whole map
// through one buffer. The writer expects Begin, then Add for each record, then Finish; Add and
// Finish both fill the buffer through Put, which calls the sink when the next record would not
// fit. The first failure's text is kept, and from then on Add and Finish return false without
// writing.
bool WexRecoverInodeDecode(const void *p, size_t n, WexRecoverInodeS *pt)
{
    kt::KtReader r(p, n);
    uint32_t au[8] = {};
    for (uint32_t &u : au) {
        const uint8_t *pb = r.Take(4);
        if (pb == nullptr) {
            return false;
        }
        u = kt::GetLe32(pb);
    }
    // The AtEnd test makes a longer record fail too. *pt is written only after this line, so a
    // refused record leaves the caller's structure as it was.
    if (!r.AtEnd() || au[0] != WEX_RECOVER_INODE_LENGTH || au[1] != WEX_RECOVER_INODE_TYPE) {
        return false;
    }
    *pt = {static_cast<int32_t>(au[0]), static_cast<int32_t>(au[1]), au[2], au[3], au[4], au[5], au[6],
           static_cast<int32_t>(au[7])};
    return true;
}

void WexRecoverInodeEncode(const WexRecoverInodeS &t, uint8_t abRecord[WEX_RECOVER_INODE_LENGTH])
{
    const uint32_t au[8] = {WEX_RECOVER_INODE_LENGTH, WEX_RECOVER_INODE_TYPE, t.ulPrimaryInode, t.ulPrimaryGeneration,
                            t.ulStreamsDir, t.ulSecondaryInode, t.ulSecondaryGeneration, t.bHasAcl != 0 ? 1U : 0U};
    for (size_t i = 0; i < 8; ++i) {
        kt::PutLe32(abRecord + 4 * i, au[i]);
    }
}

size_t WexServerPackNullInodeMapRecord(uint8_t *pb, size_t nOffset)
{
    memset(pb + nOffset, 0, WEX_INODE_MAP_RECORD);
    return nOffset + WEX_INODE_MAP_RECORD;
}

size_t WexServerPackValidInodeMapRecord(uint8_t *pb, size_t nOffset, const WexRecoverInodeS &t)
{
    uint8_t *p = pb + nOffset;
    memset(p, 0, WEX_INODE_MAP_RECORD);
    kt::PutLe32(p + WEX_INODE_MAP_AT_FILER_GENERATION, t.ulSecondaryGeneration);
    kt::PutLe32(p + WEX_INODE_MAP_AT_AGENT_INODE, t.ulPrimaryInode);
    kt::PutLe32(p + WEX_INODE_MAP_AT_AGENT_GENERATION, t.ulPrimaryGeneration);
    p[WEX_INODE_MAP_AT_ACL] = t.bHasAcl ? WEX_INODE_MAP_ACL_FLAG : 0;
    return nOffset + WEX_INODE_MAP_RECORD;
}

// The first buffer also carries the 4-byte length word, so one record's size would be too small: 4
// + 32 = 36 bytes must fit before the first flush.
WexInodeMapWriter::WexInodeMapWriter(SinkT fnSink, size_t nBuffer)
    : m_fnSink(std::move(fnSink)), m_v(nBuffer < 2 * WEX_INODE_MAP_RECORD ? 2 * WEX_INODE_MAP_RECORD : nBuffer)
{
}

bool WexInodeMapWriter::Fail(const char *pstr)
{
    if (m_strError.empty()) {
        m_strError = pstr;
    }
    return false;
}

bool WexInodeMapWriter::Begin(uint32_t ulHighest)
{
    // Computed in 64 bits, since adding 1 to the largest 32-bit number would wrap to 0. The
    // highest number that passes is 134217726, for 4294967264 bytes.
    uint64_t ullLength = (static_cast<uint64_t>(ulHighest) + 1) * WEX_INODE_MAP_RECORD;
    if (ullLength > UINT32_MAX) {
        return Fail("Inode map length does not fit its word");
    }
    m_ulHighest = ulHighest;
    kt::PutLe32(m_v.data(), static_cast<uint32_t>(ullLength));
    m_nAt = 4;
    m_ullNext = 0;
    return true;
}

bool WexInodeMapWriter::Put(const WexRecoverInodeS *pt)
{
    // With the default buffer the first piece is the word and 67711 records (2166756 bytes), and
    // later full pieces are 67712 records.
    if (m_nAt + WEX_INODE_MAP_RECORD > m_v.size()) {
        if (!m_fnSink(m_v.data(), m_nAt)) {
            return Fail("Failed to send inode map records");
        }
        m_nAt = 0;
    }
    m_nAt = pt != nullptr ? WexServerPackValidInodeMapRecord(m_v.data(), m_nAt, *pt)
                          : WexServerPackNullInodeMapRecord(m_v.data(), m_nAt);
    ++m_ullNext;
    return true;
}

bool WexInodeMapWriter::Add(const WexRecoverInodeS &t)
{
    if (!m_strError.empty()) {
        return false;
    }
    if (t.lLength != static_cast<int32_t>(WEX_RECOVER_INODE_LENGTH) ||
        t.lType != static_cast<int32_t>(WEX_RECOVER_INODE_TYPE)) {
        return Fail("Invalid restart inode map record");
    }
    // m_ullNext is one past the last number written, so a repeated number falls below it. After 5
    // has been added, adding 9 first writes empty records for 6, 7 and 8.
    if (t.ulSecondaryInode < m_ullNext || t.ulSecondaryInode > m_ulHighest) {
        return Fail("Recover inode stream position error");
    }
    while (m_ullNext < t.ulSecondaryInode) {
        if (!Put(nullptr)) {
            return false;
        }
    }
    return Put(&t);
}

bool WexInodeMapWriter::Finish()
{
    if (!m_strError.empty()) {
        return false;
    }
    while (m_ullNext <= m_ulHighest) {
        if (!Put(nullptr)) {
            return false;
        }
    }
    if (m_nAt > 0 && !m_fnSink(m_v.data(), m_nAt)) {
        return Fail("Failed to send inode map records");
    }
    m_nAt = 0;
    return true;
}
