/*
 * recimage.h - inside the record formats: the two steps every codec of a
 * record with a trailing name shares.  Not part of any interface.
 */
#ifndef KT_RECORDS_RECIMAGE_H
#define KT_RECORDS_RECIMAGE_H

#include <cstring>
#include <string>
#include <vector>

#include "coding.h"
#include "recs.h"

namespace kt::records {

/*
 * Sizes *pv to a zeroed image of lLength bytes with lLength in its first
 * word and the name's bytes at lNameOffset; false (nothing changed) for a
 * name holding a NUL or an image longer than a record may be.
 */
inline bool NamedImage(std::vector<uint8_t> *pv, long lLength, long lNameOffset, const std::string &strName)
{
    if (strName.find('\0') != std::string::npos || lLength > RECS_MAX_RECORD_LENGTH) {
        return false;
    }
    pv->assign(static_cast<size_t>(lLength), 0);
    kt::PutLe32(pv->data(), static_cast<uint32_t>(lLength));
    memcpy(pv->data() + lNameOffset, strName.data(), strName.size());
    return true;
}

/*
 * A reader over exactly one record of n available bytes, placed after its
 * length word: false when the stored length is below nMinimum or above n.
 */
inline bool OpenRecord(const void *p, size_t n, size_t nMinimum, kt::KtReader *ptReader, int32_t *plLength)
{
    kt::KtReader tHead(p, n);
    uint32_t ulLength;
    if (!tHead.Le32(&ulLength) || ulLength < nMinimum || ulLength > n) {
        return false;
    }
    *ptReader = kt::KtReader(p, ulLength);
    ptReader->Skip(4);
    *plLength = static_cast<int32_t>(ulLength);
    return true;
}

} // namespace kt::records

#endif
