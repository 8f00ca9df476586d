/*
 * wexsortorders.cpp - the sort orders as data: one key list per order, one
 * comparator built from each list, and the table that names them.
 */
#include "wexsortorders.h"

#include <array>
#include <cstring>

#include "coding.h"
#include "wexhistory.h"
#include "wexscanrecs.h"

namespace {

using Key = WexSortKeyT;

// The four builders pair an offset in the record image with the way its bytes compare. They are
// constexpr because the lists below are compile-time constants. The field name is descriptive and
// plays no part in the comparison.
constexpr Key U32(long lOffset, const char *pstrField) { return {eWexSortKeyUnsigned32, lOffset, pstrField}; }
// For fields that can be negative: FF FF FF FF sorts before 0 here, but after every other value
// under U32.
constexpr Key I32(long lOffset, const char *pstrField) { return {eWexSortKeySigned32, lOffset, pstrField}; }
constexpr Key U64(long lOffset, const char *pstrField) { return {eWexSortKeyUnsigned64, lOffset, pstrField}; }
// The offset is where the name's first byte stands; its end is found for each record during the
// comparison.
constexpr Key Name(long lOffset, const char *pstrField) { return {eWexSortKeyName, lOffset, pstrField}; }

/* ---- the key lists ---- */

constexpr std::array kInodesByIndex{U64(WEX_INODE_FILE_INDEX_OFFSET, "ullFileIndex")};
constexpr std::array kInodesByParentIndex{U64(WEX_INODE_PARENT_FILE_INDEX_OFFSET, "ullParentFileIndex")};
// The first key that differs decides, so entries with one parent index stand together and are in
// index order within that group.
constexpr std::array kInodesByParentIndexAndIndex{U64(WEX_INODE_PARENT_FILE_INDEX_OFFSET, "ullParentFileIndex"),
                                                  U64(WEX_INODE_FILE_INDEX_OFFSET, "ullFileIndex")};
constexpr std::array kInodesByInode{U32(WEX_INODE_INODE_OFFSET, "ulInode")};
// The parent is the major key: parent 5 with inode 9 comes before parent 6 with inode 1.
constexpr std::array kInodesByParentInodeAndInode{U32(WEX_INODE_PARENT_INODE_OFFSET, "ulParentInode"),
                                                  U32(WEX_INODE_INODE_OFFSET, "ulInode")};
// The parent's generation stands between inode and name, so entries of two parents that have the
// same inode number but different generations do not mix.
constexpr std::array kInodesByParentInodeAndName{U32(WEX_INODE_PARENT_INODE_OFFSET, "ulParentInode"),
                                                 U32(WEX_INODE_PARENT_GENERATION_OFFSET, "ulParentGeneration"),
                                                 Name(WEX_INODE_NAME_OFFSET, "tName")};
constexpr std::array kDirectoriesByInode{U32(WEX_DIRECTORY_INODE_OFFSET, "ulInode")};
constexpr std::array kDirectoriesByParentInodeAndInode{U32(WEX_DIRECTORY_PARENT_INODE_OFFSET, "ulParentInode"),
                                                       U32(WEX_DIRECTORY_INODE_OFFSET, "ulInode")};
constexpr std::array kDirectoryPathsByIndex{U64(WEX_DIRECTORY_PATH_FILE_INDEX_OFFSET, "ullFileIndex")};
// The only list here whose leading key is signed, matching the int32_t member; a negative number
// would come first.
constexpr std::array kDirectoryPathsByNumber{I32(WEX_DIRECTORY_PATH_NUMBER_OFFSET, "lDirectoryNumber")};
constexpr std::array kDirectoryMapByIndex{U64(WEX_DIRECTORY_MAP_FILE_INDEX_OFFSET, "ullFileIndex")};
// The second key is the base inode, not the stream's own inode. Several streams of one base inode
// therefore compare equal.
constexpr std::array kAttribsByParentInodeAndInode{U32(WEX_ATTRIB_PARENT_INODE_OFFSET, "ulParentInode"),
                                                   U32(WEX_ATTRIB_BASE_INODE_OFFSET, "ulBaseInode")};
constexpr std::array kHistoryByParentInode{U32(WEX_HISTORY_PARENT_INODE_OFFSET, "ulParentInode")};
constexpr std::array kHistoryByParentInodeAndInode{U32(WEX_HISTORY_PARENT_INODE_OFFSET, "ulParentInode"),
                                                   U32(WEX_HISTORY_INODE_OFFSET, "ulInode")};
// Within one file index the streams are ordered by type, then by stream inode, so the records of
// one file are adjacent.
constexpr std::array kHistoryByIndexStreamTypeAndStreamInode{
    U64(WEX_HISTORY_FILE_INDEX_OFFSET, "ullFileIndex"), I32(WEX_HISTORY_STREAM_TYPE_OFFSET, "lStreamType"),
    U32(WEX_HISTORY_STREAM_INODE_OFFSET, "ulStreamInode")};
constexpr std::array kHistoryByInodeStreamTypeAndStreamInode{
    U32(WEX_HISTORY_INODE_OFFSET, "ulInode"), I32(WEX_HISTORY_STREAM_TYPE_OFFSET, "lStreamType"),
    U32(WEX_HISTORY_STREAM_INODE_OFFSET, "ulStreamInode")};
// The list above with the parent inode put in front: the same order inside each parent, but
// grouped by parent first.
constexpr std::array kHistoryByParentInodeInodeStreamTypeAndStreamInode{
    U32(WEX_HISTORY_PARENT_INODE_OFFSET, "ulParentInode"), U32(WEX_HISTORY_INODE_OFFSET, "ulInode"),
    I32(WEX_HISTORY_STREAM_TYPE_OFFSET, "lStreamType"), U32(WEX_HISTORY_STREAM_INODE_OFFSET, "ulStreamInode")};
// Unlike the other lists that lead with an inode, this one has the generation next, so records of
// a reused inode number stay apart.
constexpr std::array kHistoryByInode{
    U32(WEX_HISTORY_INODE_OFFSET, "ulInode"), U32(WEX_HISTORY_GENERATION_OFFSET, "ulGeneration"),
    I32(WEX_HISTORY_STREAM_TYPE_OFFSET, "lStreamType"), U32(WEX_HISTORY_STREAM_INODE_OFFSET, "ulStreamInode")};
// The name key has offset 0 because a history record's name has no single place: it depends on the
// record's type. CompareKey works it out for each record and ignores this offset.
constexpr std::array kHybridHistoryByParentInodeNameAndStreamType{
    U32(WEX_HISTORY_PARENT_INODE_OFFSET, "ulParentInode"),
    U32(WEX_HISTORY_PARENT_GENERATION_OFFSET, "ulParentGeneration"),
    Key{eWexSortKeyHistoryName, 0, "name"}, I32(WEX_HISTORY_STREAM_TYPE_OFFSET, "lStreamType")};

/* ---- comparing by a key list ---- */

/* One record image, read through a bounded reader over the bytes its lLength allows. */
struct Image {
    const uint8_t *p;
    uint32_t ulLength;
    // Must stay declared after ulLength. Members are initialised in declaration order, and the
    // reader takes its bound from ulLength.
    kt::KtReader tReader;
    // A comparator is given no sizes, so the bound comes from the record's own first word. The
    // caller must pass a record with at least that many readable bytes.
    explicit Image(const void *pv)
        : p(static_cast<const uint8_t *>(pv)), ulLength(kt::GetLe32(pv)), tReader(pv, ulLength)
    {
    }
    uint32_t U32(long lOffset) const
    {
        uint8_t ab[4];
        // A field that does not fit inside the record counts as 0 and sorts with records that
        // really hold 0. A comparator has no way to report an error, and a fixed value keeps the
        // order consistent.
        return tReader.PeekAt(static_cast<size_t>(lOffset), ab, 4) ? kt::GetLe32(ab) : 0;
    }
    uint64_t U64(long lOffset) const
    {
        uint8_t ab[8];
        return tReader.PeekAt(static_cast<size_t>(lOffset), ab, 8) ? kt::GetLe64(ab) : 0;
    }
    /* The bytes from the offset to the NUL (or to the record's end). */
    std::pair<const uint8_t *, size_t> NameAt(long lOffset) const
    {
        // Offset 0 is the length word and cannot start a name, so 0 and below stand for no name,
        // as does an offset at or past the record's end.
        if (lOffset <= 0 || static_cast<uint32_t>(lOffset) >= ulLength) {
            // An empty name still gets a real pointer, because memcmp needs valid pointers even
            // for a count of zero.
            return {p, 0};
        }
        const uint8_t *pName = p + lOffset;
        // The search stops at the record's end. For an inode record named "abc", of length 135, it
        // covers 135 - 128 = 7 bytes and finds the NUL at 131, which gives 3.
        const void *pNul = memchr(pName, 0, ulLength - static_cast<uint32_t>(lOffset));
        return {pName, pNul != nullptr ? static_cast<size_t>(static_cast<const uint8_t *>(pNul) - pName)
                                       : ulLength - static_cast<uint32_t>(lOffset)};
    }
    // Reads the type from this record, so two records of different types can each have their name
    // at a different offset.
    long HistoryNameOffset() const { return WexHistoryNameOffset(static_cast<int32_t>(U32(WEX_HISTORY_TYPE_OFFSET))); }
};

template <typename T>
int Order(T a, T b)
{
    // Compares instead of subtracting, since a difference can wrap: 1 - 4294967295 in 32 unsigned
    // bits is 2, which would put the smaller value last.
    return a < b ? -1 : a > b ? 1 : 0;
}

int CompareNames(std::pair<const uint8_t *, size_t> a, std::pair<const uint8_t *, size_t> b)
{
    // Compares the common length first, as unsigned bytes, so case matters and bytes from 0x80 up
    // sort after ASCII. When that part is equal the shorter name comes first: "a" against "a/b"
    // matches over 1 byte, then 1 < 3 gives -1.
    int i = memcmp(a.first, b.first, a.second < b.second ? a.second : b.second);
    return i != 0 ? (i < 0 ? -1 : 1) : Order(a.second, b.second);
}

// Gives -1, 0 or 1 for one key, read from both records in the same way.
int CompareKey(const Key &tKey, const Image &a, const Image &b)
{
    switch (tKey.eKind) {
    case eWexSortKeyUnsigned32:
        return Order(a.U32(tKey.lOffset), b.U32(tKey.lOffset));
    case eWexSortKeySigned32:
        // U32 returns the raw word; without the casts a negative value would sort after the
        // positive ones.
        return Order(static_cast<int32_t>(a.U32(tKey.lOffset)), static_cast<int32_t>(b.U32(tKey.lOffset)));
    case eWexSortKeyUnsigned64:
        return Order(a.U64(tKey.lOffset), b.U64(tKey.lOffset));
    case eWexSortKeyName:
        return CompareNames(a.NameAt(tKey.lOffset), b.NameAt(tKey.lOffset));
    case eWexSortKeyHistoryName:
        // The offset is worked out once for each side, because a and b may be of different types.
        return CompareNames(a.NameAt(a.HistoryNameOffset()), b.NameAt(b.HistoryNameOffset()));
    }
    // A new key kind needs its own case above, or it would fall through to here and make any two
    // records equal.
    return 0;
}

// The key list is a template argument, so each list gets a plain function of its own. A comparator
// receives just the two records and has no other way to learn which keys apply.
template <const auto &Keys>
int CompareByKeys(const void *pRecord1, const void *pRecord2)
{
    Image a(pRecord1), b(pRecord2);
    for (const Key &tKey : Keys) {
        int i = CompareKey(tKey, a, b);
        // Later keys are looked at only while the earlier ones tie.
        if (i != 0) {
            return i;
        }
    }
    // Records that agree in every listed key are equal even if other fields differ; code that
    // sorts with these must not rely on their relative order.
    return 0;
}

} // namespace

/* ---- the comparators ---- */

#define WEX_SORT_COMPARATOR(fnName, Keys)                                                                     \
    int fnName(void *, const void *pRecord1, const void *pRecord2) { return CompareByKeys<Keys>(pRecord1, pRecord2); }

// Each entry defines one comparator over one key list. The first parameter is ignored, so its
// value cannot affect the order. The row for a comparator in the table below must name the same
// list, or the table would describe an order other than the one the function applies.
WEX_SORT_COMPARATOR(WexCompareInodesByIndex, kInodesByIndex)
WEX_SORT_COMPARATOR(WexCompareInodesByParentIndex, kInodesByParentIndex)
WEX_SORT_COMPARATOR(WexCompareInodesByParentIndexAndIndex, kInodesByParentIndexAndIndex)
WEX_SORT_COMPARATOR(WexCompareInodesByInode, kInodesByInode)
WEX_SORT_COMPARATOR(WexCompareInodesByParentInodeAndInode, kInodesByParentInodeAndInode)
WEX_SORT_COMPARATOR(WexCompareInodesByParentInodeAndName, kInodesByParentInodeAndName)
WEX_SORT_COMPARATOR(WexCompareDirectoriesByInode, kDirectoriesByInode)
WEX_SORT_COMPARATOR(WexCompareDirectoriesByParentInodeAndInode, kDirectoriesByParentInodeAndInode)
WEX_SORT_COMPARATOR(WexCompareDirectoryPathsByIndex, kDirectoryPathsByIndex)
WEX_SORT_COMPARATOR(WexCompareDirectoryPathsByNumber, kDirectoryPathsByNumber)
WEX_SORT_COMPARATOR(WexCompareDirectoryMapByIndex, kDirectoryMapByIndex)
WEX_SORT_COMPARATOR(WexCompareAttribsByParentInodeAndInode, kAttribsByParentInodeAndInode)
WEX_SORT_COMPARATOR(WexCompareHistoryByParentInode, kHistoryByParentInode)
WEX_SORT_COMPARATOR(WexCompareHistoryInodesByParentInodeAndInode, kHistoryByParentInodeAndInode)
WEX_SORT_COMPARATOR(WexCompareHistoryByFileIndexStreamTypeAndStreamInode, kHistoryByIndexStreamTypeAndStreamInode)
WEX_SORT_COMPARATOR(WexCompareHistoryByInodeStreamTypeAndStreamInode, kHistoryByInodeStreamTypeAndStreamInode)
WEX_SORT_COMPARATOR(WexCompareHistoryByParentInodeNodeStreamTypeAndStreamInode,
                    kHistoryByParentInodeInodeStreamTypeAndStreamInode)
WEX_SORT_COMPARATOR(WexCompareHistoryByInode, kHistoryByInode)
WEX_SORT_COMPARATOR(WexCompareHybridHistoryByParentInodeNameAndStreamType,
                    kHybridHistoryByParentInodeNameAndStreamType)

/* ---- the table ---- */

#define WEX_SORT_ROW(fnName, pstrLabel, pstrAlias, pstrFile, Keys)                                              \
    {#fnName, pstrLabel, pstrAlias, pstrFile, fnName, static_cast<long>(Keys.size()), Keys.data()}

const WexSortOrderT gatWexSortOrders[WEX_SORT_ORDER_COUNT] = {
    WEX_SORT_ROW(WexCompareInodesByIndex, "Inodes by Index", nullptr, "inodes", kInodesByIndex),
    WEX_SORT_ROW(WexCompareInodesByParentIndex, "Inodes by Parent Index", nullptr, "inodes", kInodesByParentIndex),
    WEX_SORT_ROW(WexCompareInodesByParentIndexAndIndex, "Inodes by Parent Index and Index", nullptr, "inodes",
                 kInodesByParentIndexAndIndex),
    WEX_SORT_ROW(WexCompareInodesByInode, "Inodes by Inode", nullptr, "inodes", kInodesByInode),
    WEX_SORT_ROW(WexCompareInodesByParentInodeAndInode, "Inodes by Parent Inode and Inode", "Inodes by Parent Inode",
                 "inodes", kInodesByParentInodeAndInode),
    WEX_SORT_ROW(WexCompareInodesByParentInodeAndName, "Inodes by Parent Inode and Name", nullptr, "inodes",
                 kInodesByParentInodeAndName),
    WEX_SORT_ROW(WexCompareDirectoriesByInode, "Directories by Inode", nullptr, "directories", kDirectoriesByInode),
    WEX_SORT_ROW(WexCompareDirectoriesByParentInodeAndInode, "Directories by Parent Inode and Inode", nullptr,
                 "directories", kDirectoriesByParentInodeAndInode),
    WEX_SORT_ROW(WexCompareDirectoryPathsByIndex, "Directory Paths by Index", nullptr, "directory paths",
                 kDirectoryPathsByIndex),
    WEX_SORT_ROW(WexCompareDirectoryPathsByNumber, "Directory Paths by Number", nullptr, "directory paths",
                 kDirectoryPathsByNumber),
    WEX_SORT_ROW(WexCompareDirectoryMapByIndex, "Directory Map by Index", nullptr, "directory map",
                 kDirectoryMapByIndex),
    WEX_SORT_ROW(WexCompareAttribsByParentInodeAndInode, "Attribs by Parent Inode", nullptr, "attribs",
                 kAttribsByParentInodeAndInode),
    WEX_SORT_ROW(WexCompareHistoryByParentInode, "History Inodes by Parent Inode", nullptr, "history",
                 kHistoryByParentInode),
    WEX_SORT_ROW(WexCompareHistoryInodesByParentInodeAndInode, "History Inodes by Parent Inode and Inode", nullptr,
                 "history", kHistoryByParentInodeAndInode),
    WEX_SORT_ROW(WexCompareHistoryByFileIndexStreamTypeAndStreamInode,
                 "History by Index, Stream Type and Stream Inode", nullptr, "history",
                 kHistoryByIndexStreamTypeAndStreamInode),
    WEX_SORT_ROW(WexCompareHistoryByInodeStreamTypeAndStreamInode, "History by Inode StreamType and StreamInode",
                 nullptr, "history", kHistoryByInodeStreamTypeAndStreamInode),
    WEX_SORT_ROW(WexCompareHistoryByParentInodeNodeStreamTypeAndStreamInode,
                 "History by Parent Inode, Inode, StreamType and StreamInode", nullptr, "history",
                 kHistoryByParentInodeInodeStreamTypeAndStreamInode),
    WEX_SORT_ROW(WexCompareHistoryByInode, "History by Inode", nullptr, "history directory streams", kHistoryByInode),
    WEX_SORT_ROW(WexCompareHybridHistoryByParentInodeNameAndStreamType, "Hybrid History by Parent Inode and Name",
                 nullptr, "hybrid history", kHybridHistoryByParentInodeNameAndStreamType),
};

// Searches the table from the top for an exact, case-sensitive match. The result points into the
// static table, so it stays valid and must not be freed.
const WexSortOrderT *WexSortOrderByLabel(const char *pstrLabel)
{
    // strcmp must not be given a null pointer, so a missing label is treated as an unknown one.
    if (pstrLabel == nullptr) {
        return nullptr;
    }
    for (const WexSortOrderT &tRow : gatWexSortOrders) {
        // A row answers to its label or to its alias, if it has one: "Inodes by Parent Inode"
        // finds the row labelled "Inodes by Parent Inode and Inode". A new label or alias must be
        // unique, since the first match wins.
        if (strcmp(tRow.pstrLabel, pstrLabel) == 0 ||
            (tRow.pstrAlias != nullptr && strcmp(tRow.pstrAlias, pstrLabel) == 0)) {
            return &tRow;
        }
    }
    // An unknown label gives null, which the caller must test before using the row.
    return nullptr;
}
