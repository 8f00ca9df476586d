/*
 * wexscanrecs.cpp - encoders and decoders of the scan records: inode,
 * directory, directory path, stream, directory map and deleted-inode block.
 */
#include "wexscanrecs.h"

#include "recimage.h"

using kt::PutLe32;
using kt::PutLe64;
using kt::records::NamedImage;
using kt::records::OpenRecord;

namespace {

/* The name at its offset, which the reader must have reached with every field read. */
bool ReadName(kt::KtReader *ptReader, long lNameOffset, std::string *pstrName)
{
    // The fixed fields are read without testing each call, so a record that is too short first
    // shows here through Ok(). The offset test ties the reads to the layout: for an inode record
    // the length word and the later reads add up to 4 + 124 = 128. A field left out or read at the
    // wrong width makes the decode fail instead of yielding a shifted name.
    return ptReader->Ok() && ptReader->Offset() == static_cast<size_t>(lNameOffset) && ptReader->CString(pstrName);
}

/* Offsets 8 to 39 hold the same fields in inode and directory records. */
static_assert(WEX_DIRECTORY_NUMBER_OFFSET == WEX_INODE_DIRECTORY_NUMBER_OFFSET &&
                  WEX_DIRECTORY_INDEX_OFFSET == WEX_INODE_INDEX_OFFSET &&
                  WEX_DIRECTORY_PARENT_INODE_OFFSET == WEX_INODE_PARENT_INODE_OFFSET &&
                  WEX_DIRECTORY_PARENT_GENERATION_OFFSET == WEX_INODE_PARENT_GENERATION_OFFSET &&
                  WEX_DIRECTORY_INODE_OFFSET == WEX_INODE_INODE_OFFSET &&
                  WEX_DIRECTORY_GENERATION_OFFSET == WEX_INODE_GENERATION_OFFSET &&
                  WEX_DIRECTORY_EA_INODE_OFFSET == WEX_INODE_EA_INODE_OFFSET &&
                  WEX_DIRECTORY_EA_GENERATION_OFFSET == WEX_INODE_EA_GENERATION_OFFSET,
              "inode and directory records share offsets 8 to 39");

// Serves both record types because their members carry the same names and the offsets are asserted
// equal. pb must point at the start of the record, not at offset 8.
template <typename T>
void PutIdentity(uint8_t *pb, const T &t)
{
    // The cast keeps the bit pattern: -1 is stored as FF FF FF FF and comes back as -1 through
    // Le32Signed.
    PutLe32(pb + WEX_INODE_DIRECTORY_NUMBER_OFFSET, static_cast<uint32_t>(t.lDirectoryNumber));
    PutLe32(pb + WEX_INODE_INDEX_OFFSET, t.ulIndex);
    PutLe32(pb + WEX_INODE_PARENT_INODE_OFFSET, t.ulParentInode);
    PutLe32(pb + WEX_INODE_PARENT_GENERATION_OFFSET, t.ulParentGeneration);
    PutLe32(pb + WEX_INODE_INODE_OFFSET, t.ulInode);
    PutLe32(pb + WEX_INODE_GENERATION_OFFSET, t.ulGeneration);
    PutLe32(pb + WEX_INODE_EA_INODE_OFFSET, t.ulEaInode);
    PutLe32(pb + WEX_INODE_EA_GENERATION_OFFSET, t.ulEaGeneration);
}

// Takes no offsets, so the reader must stand at offset 8 and the order of these lines is the
// layout. Swapping two of them would still pass the offset test in ReadName, since the widths are
// equal.
template <typename T>
void ReadIdentity(kt::KtReader *r, T *pt)
{
    r->Le32Signed(&pt->lDirectoryNumber);
    r->Le32(&pt->ulIndex);
    r->Le32(&pt->ulParentInode);
    r->Le32(&pt->ulParentGeneration);
    r->Le32(&pt->ulInode);
    r->Le32(&pt->ulGeneration);
    r->Le32(&pt->ulEaInode);
    r->Le32(&pt->ulEaGeneration);
}

/* Status-change, access and write times, mode, owner and group: six words in a row in both records. */
static_assert(WEX_INODE_GID_OFFSET == WEX_INODE_CHANGED_STATUS_OFFSET + 20 &&
                  WEX_DIRECTORY_GID_OFFSET == WEX_DIRECTORY_CHANGED_STATUS_OFFSET + 20,
              "the stat words stand together");

// The start is a parameter because the six words begin at 88 in an inode record and at 64 in a
// directory record.
template <typename T>
void PutStat(uint8_t *pb, long lOffset, const T &t)
{
    // The order of this list is the byte order: from 88 the words land at 88, 92, 96, 100, 104 and
    // 108.
    for (uint32_t ulWord : {t.ulChangedStatusTime, t.ulLastAccessTime, t.ulLastWriteTime, t.ulMode, t.ulUID, t.ulGID}) {
        PutLe32(pb + lOffset, ulWord);
        lOffset += 4;
    }
}

template <typename T>
void ReadStat(kt::KtReader *r, T *pt)
{
    // Must name the members in the same order as PutStat; with six equal widths no later check
    // would notice a swap.
    for (uint32_t *pul : {&pt->ulChangedStatusTime, &pt->ulLastAccessTime, &pt->ulLastWriteTime, &pt->ulMode,
                          &pt->ulUID, &pt->ulGID}) {
        r->Le32(pul);
    }
}

} // namespace

/* ---- inode record ---- */

bool WexInodeRecordDecode(const void *p, size_t n, WexInodeRecordS *pt)
{
    // The output is cleared before anything can fail, so nothing from an earlier record survives.
    // After a false return it may be partly filled and must not be used.
    kt::KtReader r;
    *pt = WexInodeRecordS{};
    // The minimum is 129 bytes, the fixed part and a NUL. The three bytes the encoder leaves after
    // the NUL are not required here.
    if (!OpenRecord(p, n, WEX_INODE_NAME_OFFSET + 1, &r, &pt->lLength)) {
        return false;
    }
    r.Le32Signed(&pt->lState);
    ReadIdentity(&r, pt);
    r.Le64(&pt->ullOffset);
    r.Le64(&pt->ullCount_length);
    r.Le32Signed(&pt->lLinks);
    r.Le32Signed(&pt->lAttributes);
    r.Le64(&pt->ullParentFileIndex);
    r.Le64(&pt->ullFileIndex);
    r.Le64(&pt->ullSize);
    ReadStat(&r, pt);
    r.Le32(&pt->ulDevice);
    r.Le64(&pt->ullSpecialFileDataOffset);
    r.Le32(&pt->ulSpecialFileDataLength);
    return ReadName(&r, WEX_INODE_NAME_OFFSET, &pt->strName);
}

bool WexInodeRecordEncode(const WexInodeRecordS &t, std::vector<uint8_t> *pv)
{
    // The length is computed from the name, and t.lLength is ignored. For "abc" it is 132 + 3 =
    // 135: the name at 128 to 130, its NUL at 131, three more bytes up to 134.
    long lLength = WEX_INODE_FIXED_LENGTH + static_cast<long>(t.strName.size());
    // Has to come first: it sizes the image and supplies the length word and the name, neither of
    // which is written below.
    if (!NamedImage(pv, lLength, WEX_INODE_NAME_OFFSET, t.strName)) {
        return false;
    }
    // Taken after the image has its final size, since resizing the vector could move its bytes.
    uint8_t *pb = pv->data();
    PutLe32(pb + WEX_INODE_STATE_OFFSET, static_cast<uint32_t>(t.lState));
    PutIdentity(pb, t);
    PutLe64(pb + WEX_INODE_OFFSET_OFFSET, t.ullOffset);
    PutLe64(pb + WEX_INODE_COUNT_LENGTH_OFFSET, t.ullCount_length);
    PutLe32(pb + WEX_INODE_LINKS_OFFSET, static_cast<uint32_t>(t.lLinks));
    PutLe32(pb + WEX_INODE_ATTRIBUTES_OFFSET, static_cast<uint32_t>(t.lAttributes));
    PutLe64(pb + WEX_INODE_PARENT_FILE_INDEX_OFFSET, t.ullParentFileIndex);
    PutLe64(pb + WEX_INODE_FILE_INDEX_OFFSET, t.ullFileIndex);
    PutLe64(pb + WEX_INODE_SIZE_OFFSET, t.ullSize);
    PutStat(pb, WEX_INODE_CHANGED_STATUS_OFFSET, t);
    PutLe32(pb + WEX_INODE_DEVICE_OFFSET, t.ulDevice);
    PutLe64(pb + WEX_INODE_SPECIAL_OFFSET_OFFSET, t.ullSpecialFileDataOffset);
    PutLe32(pb + WEX_INODE_SPECIAL_LENGTH_OFFSET, t.ulSpecialFileDataLength);
    return true;
}

/* ---- directory record ---- */

bool WexDirectoryRecordDecode(const void *p, size_t n, WexDirectoryRecordS *pt)
{
    kt::KtReader r;
    *pt = WexDirectoryRecordS{};
    if (!OpenRecord(p, n, WEX_DIRECTORY_NAME_OFFSET + 1, &r, &pt->lLength)) {
        return false;
    }
    r.Le32Signed(&pt->lType);
    ReadIdentity(&r, pt);
    r.Le32Signed(&pt->lAttributes);
    r.Le32Signed(&pt->lState);
    r.Le64(&pt->ullFileIndex);
    r.Le64(&pt->ullParentFileIndex);
    ReadStat(&r, pt);
    r.Le32Signed(&pt->lOffset);
    // The range of lOffset can be tested only once the path has been read. For "a/b" the values 0
    // to 3 pass; 3, the path's size, gives an empty own name.
    return ReadName(&r, WEX_DIRECTORY_NAME_OFFSET, &pt->strName) && pt->lOffset >= 0 &&
           static_cast<size_t>(pt->lOffset) <= pt->strName.size();
}

bool WexDirectoryRecordEncode(const WexDirectoryRecordS &t, std::vector<uint8_t> *pv)
{
    long lLength = WEX_DIRECTORY_FIXED_LENGTH + static_cast<long>(t.strName.size());
    // The same range as in the decoder, so no record is written that could not be read back. It is
    // tested before NamedImage, which leaves *pv untouched when lOffset is bad.
    if (t.lOffset < 0 || static_cast<size_t>(t.lOffset) > t.strName.size() ||
        !NamedImage(pv, lLength, WEX_DIRECTORY_NAME_OFFSET, t.strName)) {
        return false;
    }
    uint8_t *pb = pv->data();
    PutLe32(pb + WEX_DIRECTORY_TYPE_OFFSET, static_cast<uint32_t>(t.lType));
    PutIdentity(pb, t);
    PutLe32(pb + WEX_DIRECTORY_ATTRIBUTES_OFFSET, static_cast<uint32_t>(t.lAttributes));
    PutLe32(pb + WEX_DIRECTORY_STATE_OFFSET, static_cast<uint32_t>(t.lState));
    PutLe64(pb + WEX_DIRECTORY_FILE_INDEX_OFFSET, t.ullFileIndex);
    PutLe64(pb + WEX_DIRECTORY_PARENT_FILE_INDEX_OFFSET, t.ullParentFileIndex);
    PutStat(pb, WEX_DIRECTORY_CHANGED_STATUS_OFFSET, t);
    PutLe32(pb + WEX_DIRECTORY_NAME_OFFSET_OFFSET, static_cast<uint32_t>(t.lOffset));
    return true;
}

std::string WexDirectoryOwnName(const WexDirectoryRecordS &t)
{
    // For "a/b" with lOffset 2 this gives "b"; with 0 the whole path is the own name. A record
    // filled in by hand may hold an offset outside its path: it gets the whole path too, where
    // substr would throw for one past the end.
    return t.lOffset > 0 && static_cast<size_t>(t.lOffset) <= t.strName.size() ? t.strName.substr(t.lOffset)
                                                                              : t.strName;
}

/* ---- directory path record ---- */

bool WexDirectoryPathRecordDecode(const void *p, size_t n, WexDirectoryPathRecordS *pt)
{
    kt::KtReader r;
    *pt = WexDirectoryPathRecordS{};
    if (!OpenRecord(p, n, WEX_DIRECTORY_PATH_PATH_OFFSET + 1, &r, &pt->lLength)) {
        return false;
    }
    r.Le32Signed(&pt->lDirectoryNumber);
    r.Le64(&pt->ullFileIndex);
    // Length, number and index take 4 + 4 + 8 = 16 bytes, the offset at which ReadName expects the
    // path.
    return ReadName(&r, WEX_DIRECTORY_PATH_PATH_OFFSET, &pt->strPath);
}

bool WexDirectoryPathRecordEncode(const WexDirectoryPathRecordS &t, std::vector<uint8_t> *pv)
{
    // For the path "a/b" this is 20 + 3 = 23.
    long lLength = WEX_DIRECTORY_PATH_FIXED_LENGTH + static_cast<long>(t.strPath.size());
    if (!NamedImage(pv, lLength, WEX_DIRECTORY_PATH_PATH_OFFSET, t.strPath)) {
        return false;
    }
    PutLe32(pv->data() + WEX_DIRECTORY_PATH_NUMBER_OFFSET, static_cast<uint32_t>(t.lDirectoryNumber));
    PutLe64(pv->data() + WEX_DIRECTORY_PATH_FILE_INDEX_OFFSET, t.ullFileIndex);
    return true;
}

/* ---- stream record ---- */

bool WexFileAttribRecordDecode(const void *p, size_t n, WexFileAttribRecordS *pt)
{
    kt::KtReader r;
    *pt = WexFileAttribRecordS{};
    if (!OpenRecord(p, n, WEX_ATTRIB_NAME_OFFSET + 1, &r, &pt->lLength)) {
        return false;
    }
    r.Le32Signed(&pt->lType);
    r.Le32(&pt->ulParentInode);
    r.Le32(&pt->ulBaseInode);
    r.Le32(&pt->ulBaseGen);
    r.Le32(&pt->ulStrmInode);
    r.Le32(&pt->ulStrmGen);
    r.Le32Signed(&pt->lStreamType);
    // The type decides as much as the name does. A terminator passes as well: its 36 bytes hold
    // type 1 and an empty name, so a caller must recognise it by its zero fields.
    return pt->lType == WEX_ATTRIB_TYPE && ReadName(&r, WEX_ATTRIB_NAME_OFFSET, &pt->strStreamName);
}

bool WexFileAttribRecordEncode(const WexFileAttribRecordS &t, std::vector<uint8_t> *pv)
{
    long lLength = WEX_ATTRIB_FIXED_LENGTH + static_cast<long>(t.strStreamName.size());
    if (!NamedImage(pv, lLength, WEX_ATTRIB_NAME_OFFSET, t.strStreamName)) {
        return false;
    }
    uint8_t *pb = pv->data();
    // Writes the constant and not t.lType, so a caller need not set that member for the image to
    // decode again.
    PutLe32(pb + WEX_ATTRIB_TYPE_OFFSET, WEX_ATTRIB_TYPE);
    PutLe32(pb + WEX_ATTRIB_PARENT_INODE_OFFSET, t.ulParentInode);
    PutLe32(pb + WEX_ATTRIB_BASE_INODE_OFFSET, t.ulBaseInode);
    PutLe32(pb + WEX_ATTRIB_BASE_GENERATION_OFFSET, t.ulBaseGen);
    PutLe32(pb + WEX_ATTRIB_STREAM_INODE_OFFSET, t.ulStrmInode);
    PutLe32(pb + WEX_ATTRIB_STREAM_GENERATION_OFFSET, t.ulStrmGen);
    PutLe32(pb + WEX_ATTRIB_STREAM_TYPE_OFFSET, static_cast<uint32_t>(t.lStreamType));
    return true;
}

/* ---- directory map record ---- */

bool WexDirectoryMapRecordDecode(const void *p, size_t n, WexDirectoryMapRecordS *pt)
{
    kt::KtReader r;
    *pt = WexDirectoryMapRecordS{};
    // This record has no variable part, so a longer length is refused as well as a shorter one.
    if (!OpenRecord(p, n, WEX_DIRECTORY_MAP_LENGTH, &r, &pt->lLength) || pt->lLength != WEX_DIRECTORY_MAP_LENGTH) {
        return false;
    }
    r.Le64(&pt->ullFileIndex);
    r.Le32(&pt->ulInode);
    r.Le32(&pt->ulGeneration);
    return r.AtEnd();
}

// Returns nothing because no input can be refused: there is no name to check and no count to
// bound.
void WexDirectoryMapRecordEncode(const WexDirectoryMapRecordS &t, std::vector<uint8_t> *pv)
{
    pv->assign(WEX_DIRECTORY_MAP_LENGTH, 0);
    uint8_t *pb = pv->data();
    // Without a name there is no NamedImage call, so the length word at offset 0 is written here.
    PutLe32(pb, WEX_DIRECTORY_MAP_LENGTH);
    PutLe64(pb + WEX_DIRECTORY_MAP_FILE_INDEX_OFFSET, t.ullFileIndex);
    PutLe32(pb + WEX_DIRECTORY_MAP_INODE_OFFSET, t.ulInode);
    PutLe32(pb + WEX_DIRECTORY_MAP_GENERATION_OFFSET, t.ulGeneration);
}

/* ---- deleted-inode block ---- */

bool WexDeleteFileRecordDecode(const void *p, size_t n, WexDeleteFileRecordS *pt)
{
    kt::KtReader r;
    *pt = WexDeleteFileRecordS{};
    // The tests run left to right, so the count is read only from a block of the right length. A
    // count of 0 is refused: an empty block is not a valid record.
    if (!OpenRecord(p, n, WEX_DELETE_LENGTH, &r, &pt->lLength) || pt->lLength != WEX_DELETE_LENGTH ||
        !r.Le32Signed(&pt->lCount) || pt->lCount < 1 || pt->lCount > WEX_DELETE_MAX_ENTRIES) {
        return false;
    }
    // Reads the full 256 entries whatever lCount says, because the block has a fixed size; 8 + 256
    // * 8 = 2056 brings the reader to the end. Entries from lCount on carry no meaning for the
    // caller.
    for (WexDeleteFileEntryS &tEntry : pt->atEntries) {
        r.Le32(&tEntry.tInode);
        r.Le32(&tEntry.tGeneration);
    }
    return r.AtEnd();
}

bool WexDeleteFileRecordEncode(const WexDeleteFileRecordS &t, std::vector<uint8_t> *pv)
{
    // Guards the loop below, which would run past the 256 elements of atEntries for a larger
    // count. *pv is still unchanged when this fails.
    if (t.lCount < 1 || t.lCount > WEX_DELETE_MAX_ENTRIES) {
        return false;
    }
    // The zero fill gives the unused entries their required value, whatever the structure holds
    // beyond lCount.
    pv->assign(WEX_DELETE_LENGTH, 0);
    uint8_t *pb = pv->data();
    PutLe32(pb, WEX_DELETE_LENGTH);
    PutLe32(pb + WEX_DELETE_COUNT_OFFSET, static_cast<uint32_t>(t.lCount));
    for (long i = 0; i < t.lCount; ++i) {
        // Entry 2 goes to 8 + 2 * 8 = 24, with its generation at 28; entry 255 ends at 2056, the
        // end of the block.
        PutLe32(pb + WEX_DELETE_ENTRIES_OFFSET + i * WEX_DELETE_ENTRY_SIZE, t.atEntries[i].tInode);
        PutLe32(pb + WEX_DELETE_ENTRIES_OFFSET + i * WEX_DELETE_ENTRY_SIZE + 4, t.atEntries[i].tGeneration);
    }
    return true;
}
