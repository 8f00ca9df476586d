/*
 * Stored ACLs from untrusted bytes (a filer's attribute stream, a parked
 * attribute file): decoding never reads past the input, takes exactly
 * size / 24 entries, and what it took encodes and decodes to the same
 * entries again.
 */
#include <cstdint>
#include <cstdlib>
#include <vector>

#include "wexaclformat.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *pData, size_t nSize)
{
    std::vector<WexAclEntryT> vEntries;
    if (!WexAclDecode(pData, nSize, &vEntries)) {
        if (nSize / WEX_ACL_ENTRY_SIZE <= static_cast<size_t>(WEX_ACL_MAX_ENTRIES)) {
            abort();
        }
        return 0;
    }
    if (vEntries.size() != nSize / WEX_ACL_ENTRY_SIZE) {
        abort();
    }
    std::vector<unsigned char> vBytes(vEntries.size() * WEX_ACL_ENTRY_SIZE);
    WexAclEncode(vEntries.data(), vEntries.size(), vBytes.data());
    std::vector<WexAclEntryT> vAgain;
    if (!WexAclDecode(vBytes.data(), vBytes.size(), &vAgain) || vAgain.size() != vEntries.size()) {
        abort();
    }
    for (size_t i = 0; i < vEntries.size(); ++i) {
        if (vAgain[i].lType != vEntries[i].lType || vAgain[i].lId != vEntries[i].lId ||
            vAgain[i].usPerm != vEntries[i].usPerm) {
            abort();
        }
    }
    return 0;
}
