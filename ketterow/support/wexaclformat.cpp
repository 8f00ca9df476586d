/*
 * wexaclformat.cpp - the encoder and decoder of the stored ACL (see
 * wexaclformat.h).
 */
#include "wexaclformat.h"

#include "coding.h"

// Converts ACL entries between the in-memory structure and 24-byte little-endian records; the
// decoder reads the fields in the order the encoder lays them out.
void WexAclEncode(const WexAclEntryT *atEntries, size_t lCount, unsigned char *pOut)
{
    for (size_t i = 0; i < lCount; ++i, pOut += WEX_ACL_ENTRY_SIZE) {
        // Widening through the signed type keeps negatives: -1 is stored as eight 0xFF bytes.
        kt::PutLe64(pOut + WEX_ACL_OFFSET_TYPE, static_cast<uint64_t>(static_cast<int64_t>(atEntries[i].lType)));
        kt::PutLe64(pOut + WEX_ACL_OFFSET_ID, static_cast<uint64_t>(static_cast<int64_t>(atEntries[i].lId)));
        kt::PutLe32(pOut + WEX_ACL_OFFSET_PERM, atEntries[i].usPerm);
        kt::PutLe32(pOut + WEX_ACL_OFFSET_ZERO, 0);
    }
}

bool WexAclDecode(const void *pData, size_t lSize, std::vector<WexAclEntryT> *pvEntries)
{
    pvEntries->clear();
    size_t lCount = lSize / WEX_ACL_ENTRY_SIZE;
    // Checked before the reserve, so an oversized input allocates nothing.
    if (lCount > static_cast<size_t>(WEX_ACL_MAX_ENTRIES)) {
        return false;
    }
    // The reader gets whole entries only: 50 bytes give two entries, and the last 2 bytes are
    // ignored.
    kt::KtReader tReader(pData, lCount * WEX_ACL_ENTRY_SIZE);
    pvEntries->reserve(lCount);
    for (size_t i = 0; i < lCount; ++i) {
        uint64_t ullType = 0;
        uint64_t ullId = 0;
        uint32_t ulPerm = 0;
        // Skipping the zero word keeps the reader on the 24-byte step.
        if (!tReader.Le64(&ullType) || !tReader.Le64(&ullId) || !tReader.Le32(&ulPerm) || !tReader.Skip(4)) {
            pvEntries->clear();
            return false;
        }
        pvEntries->push_back({static_cast<int32_t>(static_cast<uint32_t>(ullType)),
                              static_cast<int32_t>(static_cast<uint32_t>(ullId)), static_cast<uint16_t>(ulPerm)});
    }
    return true;
}
