/*
 * wexaclformat.h - the stored ACL: the portable form of a file's ACL that
 * the backup sends as an attribute stream of type 2 (Solaris ACL), keeps in
 * its ACL side file and parks during a restore.
 *
 * Layout: a sequence of 24-byte entries, little-endian, no header.
 *
 *   offset  size  field
 *   0       8     entry type, signed, sign-extended from the 32-bit type
 *   8       8     id (uid or gid), signed, sign-extended from the 32-bit id
 *   16      4     permission bits (read 4, write 2, execute 1), the 16-bit
 *                 value zero-extended
 *   20      4     0
 *
 * Entry types are those of Solaris ACL entries: owner 0x01, named user
 * 0x02, owning group 0x04, named group 0x08, class mask 0x10, others 0x20;
 * a default (inherited) entry has 0x1000 added.  Access entries come first,
 * then default entries, each part in the order owner, named users by id,
 * owning group, named groups by id, mask, others.
 *
 * Entries without a qualifier (owner, owning group, mask, others and their
 * default forms) carry the id WEX_ACL_NO_QUALIFIER_ID (-1) when written;
 * a reader ignores the id of such entries.
 *
 * A reader takes size / 24 entries (a partial entry at the end is
 * dropped), the low 32 bits of type and id and the low 16 bits of the
 * permission word, and refuses more than WEX_ACL_MAX_ENTRIES entries.
 */
#ifndef KT_KETTEROW_WEXACLFORMAT_H
#define KT_KETTEROW_WEXACLFORMAT_H

#include <cstddef>
#include <cstdint>
#include <vector>

#define WEX_ACL_ENTRY_SIZE 24
#define WEX_ACL_OFFSET_TYPE 0
#define WEX_ACL_OFFSET_ID 8
#define WEX_ACL_OFFSET_PERM 16
#define WEX_ACL_OFFSET_ZERO 20
/* 87381 x 24 = 2,097,144 bytes. */
#define WEX_ACL_MAX_ENTRIES 87381L

/* The type number that accompanies a stored ACL (Solaris ACL). */
#define WEX_ACL_TYPE_SOLARIS 2L

#define WEX_ACL_USER_OBJ 0x01
#define WEX_ACL_USER 0x02
#define WEX_ACL_GROUP_OBJ 0x04
#define WEX_ACL_GROUP 0x08
#define WEX_ACL_CLASS_OBJ 0x10
#define WEX_ACL_OTHER_OBJ 0x20
#define WEX_ACL_DEFAULT 0x1000

#define WEX_ACL_NO_QUALIFIER_ID (-1)

/* One entry as the platform's ACL call holds it. */
typedef struct WexAclEntryS {
    int32_t lType;
    int32_t lId;
    uint16_t usPerm;
} WexAclEntryT;

static_assert(WEX_ACL_OFFSET_ZERO + 4 == WEX_ACL_ENTRY_SIZE, "stored ACL entry size");
static_assert(WEX_ACL_MAX_ENTRIES * WEX_ACL_ENTRY_SIZE == 2097144L, "stored ACL size limit");

/* Writes lCount entries into pOut, which holds lCount * WEX_ACL_ENTRY_SIZE bytes. */
void WexAclEncode(const WexAclEntryT *atEntries, size_t lCount, unsigned char *pOut);

/* The entries of lSize stored bytes; false (nothing stored) for more than WEX_ACL_MAX_ENTRIES. */
bool WexAclDecode(const void *pData, size_t lSize, std::vector<WexAclEntryT> *pvEntries);

#endif
