/*
 * wexsortorders_test.cpp - the sort orders: the table against the list of
 * orders with their labels and keys, pairs of records that differ in one
 * key at a time (unsigned and signed extremes, names with bytes above
 * 0x7F), keys that decide before later ones, an entry's own record before
 * its streams, and records too short for their keys.
 */
#include "recsfixture.h"
#include "wexhistory.h"
#include "wexsortorders.h"

namespace {

/* The orders as the backup names them: comparator, label, file, keys in order. */
struct Expected {
    RecsCompareFnT fnCompare;
    const char *pstrLabel;
    const char *pstrFile;
    const char *pstrKeys;
} const gatExpected[] = {
    {WexCompareInodesByIndex, "Inodes by Index", "inodes", "ullFileIndex"},
    {WexCompareInodesByParentIndex, "Inodes by Parent Index", "inodes", "ullParentFileIndex"},
    {WexCompareInodesByParentIndexAndIndex, "Inodes by Parent Index and Index", "inodes",
     "ullParentFileIndex,ullFileIndex"},
    {WexCompareInodesByInode, "Inodes by Inode", "inodes", "ulInode"},
    {WexCompareInodesByParentInodeAndInode, "Inodes by Parent Inode and Inode", "inodes", "ulParentInode,ulInode"},
    {WexCompareInodesByParentInodeAndName, "Inodes by Parent Inode and Name", "inodes",
     "ulParentInode,ulParentGeneration,tName"},
    {WexCompareDirectoriesByInode, "Directories by Inode", "directories", "ulInode"},
    {WexCompareDirectoriesByParentInodeAndInode, "Directories by Parent Inode and Inode", "directories",
     "ulParentInode,ulInode"},
    {WexCompareDirectoryPathsByIndex, "Directory Paths by Index", "directory paths", "ullFileIndex"},
    {WexCompareDirectoryPathsByNumber, "Directory Paths by Number", "directory paths", "lDirectoryNumber"},
    {WexCompareDirectoryMapByIndex, "Directory Map by Index", "directory map", "ullFileIndex"},
    {WexCompareAttribsByParentInodeAndInode, "Attribs by Parent Inode", "attribs", "ulParentInode,ulBaseInode"},
    {WexCompareHistoryByParentInode, "History Inodes by Parent Inode", "history", "ulParentInode"},
    {WexCompareHistoryInodesByParentInodeAndInode, "History Inodes by Parent Inode and Inode", "history",
     "ulParentInode,ulInode"},
    {WexCompareHistoryByFileIndexStreamTypeAndStreamInode, "History by Index, Stream Type and Stream Inode",
     "history", "ullFileIndex,lStreamType,ulStreamInode"},
    {WexCompareHistoryByInodeStreamTypeAndStreamInode, "History by Inode StreamType and StreamInode", "history",
     "ulInode,lStreamType,ulStreamInode"},
    {WexCompareHistoryByParentInodeNodeStreamTypeAndStreamInode,
     "History by Parent Inode, Inode, StreamType and StreamInode", "history",
     "ulParentInode,ulInode,lStreamType,ulStreamInode"},
    {WexCompareHistoryByInode, "History by Inode", "history directory streams",
     "ulInode,ulGeneration,lStreamType,ulStreamInode"},
    {WexCompareHybridHistoryByParentInodeNameAndStreamType, "Hybrid History by Parent Inode and Name",
     "hybrid history", "ulParentInode,ulParentGeneration,name,lStreamType"},
};

std::string KeyNames(const WexSortOrderT &t)
{
    std::string s;
    for (long i = 0; i < t.lKeys; ++i) {
        s += (i > 0 ? "," : "") + std::string(t.ptKeys[i].pstrField);
    }
    return s;
}

TEST(WexSortOrders, OneRowPerOrderWithItsLabelFileAndKeys)
{
    static_assert(std::size(gatExpected) == WEX_SORT_ORDER_COUNT);
    for (size_t i = 0; i < WEX_SORT_ORDER_COUNT; ++i) {
        const WexSortOrderT &tRow = gatWexSortOrders[i];
        const Expected &t = gatExpected[i];
        EXPECT_EQ(tRow.fnCompare, t.fnCompare) << tRow.pstrComparator;
        EXPECT_STREQ(tRow.pstrLabel, t.pstrLabel);
        EXPECT_STREQ(tRow.pstrFile, t.pstrFile);
        EXPECT_EQ(KeyNames(tRow), t.pstrKeys) << tRow.pstrLabel;
        EXPECT_EQ(WexSortOrderByLabel(t.pstrLabel), &tRow);
    }
    EXPECT_EQ(WexSortOrderByLabel("Inodes by Parent Inode")->fnCompare, WexCompareInodesByParentInodeAndInode);
    EXPECT_EQ(WexSortOrderByLabel("Inodes by Name"), nullptr);
    EXPECT_EQ(WexSortOrderByLabel(nullptr), nullptr);
}

/* A record of 256 bytes for any of the files, type 6 so the history name is found at 120. */
Bytes Blank()
{
    Bytes v(256, 0);
    kt::PutLe32(v.data(), 256);
    kt::PutLe32(v.data() + WEX_HISTORY_TYPE_OFFSET, WEX_HISTORY_TYPE_INODE_V4);
    return v;
}

/* Stores a key's value: the low and high value of each kind, or a name. */
void SetKey(Bytes *pv, const WexSortKeyT &tKey, bool bHigh)
{
    long lOffset = tKey.eKind == eWexSortKeyHistoryName ? WEX_HISTORY_V4_NAME_OFFSET : tKey.lOffset;
    switch (tKey.eKind) {
    case eWexSortKeyUnsigned32:
        kt::PutLe32(pv->data() + lOffset, bHigh ? 0xFFFFFFFCu : 1u);
        break;
    case eWexSortKeySigned32:
        kt::PutLe32(pv->data() + lOffset, static_cast<uint32_t>(bHigh ? 2 : -1));
        break;
    case eWexSortKeyUnsigned64:
        kt::PutLe64(pv->data() + lOffset, bHigh ? (1ULL << 63) + 1 : 1);
        break;
    case eWexSortKeyName:
    case eWexSortKeyHistoryName:
        memcpy(pv->data() + lOffset, bHigh ? "ab\xE9" : "abz", 4);
        break;
    }
}

TEST(WexSortOrders, EachKeyOrdersAndEarlierKeysDecide)
{
    for (const WexSortOrderT &tRow : gatWexSortOrders) {
        for (long k = 0; k < tRow.lKeys; ++k) {
            SCOPED_TRACE(std::string(tRow.pstrLabel) + " key " + tRow.ptKeys[k].pstrField);
            /* Equal in every other key (all at their low value), differing in key k. */
            Bytes vLow = Blank(), vHigh = Blank();
            for (long j = 0; j < tRow.lKeys; ++j) {
                SetKey(&vLow, tRow.ptKeys[j], false);
                SetKey(&vHigh, tRow.ptKeys[j], j == k);
            }
            EXPECT_EQ(tRow.fnCompare(nullptr, vLow.data(), vHigh.data()), -1);
            EXPECT_EQ(tRow.fnCompare(nullptr, vHigh.data(), vLow.data()), 1);
            EXPECT_EQ(tRow.fnCompare(nullptr, vLow.data(), vLow.data()), 0);
            /* Every later key ordered the other way does not change that. */
            for (long j = k + 1; j < tRow.lKeys; ++j) {
                SetKey(&vLow, tRow.ptKeys[j], true);
            }
            EXPECT_EQ(tRow.fnCompare(nullptr, vLow.data(), vHigh.data()), -1);
        }
    }
}

TEST(WexSortOrders, SignedKeysAndAnEntryBeforeItsStreams)
{
    /* Directory numbers are signed: -5 < -1 < 0 < 3. */
    std::vector<int32_t> aNumbers = {3, -1, 0, -5};
    std::vector<Bytes> aPaths;
    for (int32_t l : aNumbers) {
        Bytes v = Blank();
        kt::PutLe32(v.data() + 4, static_cast<uint32_t>(l));
        aPaths.push_back(v);
    }
    std::sort(aPaths.begin(), aPaths.end(), [](const Bytes &a, const Bytes &b) {
        return WexCompareDirectoryPathsByNumber(nullptr, a.data(), b.data()) < 0;
    });
    std::vector<int32_t> aSorted;
    for (const Bytes &v : aPaths) {
        aSorted.push_back(static_cast<int32_t>(kt::GetLe32(v.data() + 4)));
    }
    EXPECT_EQ(aSorted, (std::vector<int32_t>{-5, -1, 0, 3}));

    /* One file: its ACL stream record (stream inode 5) and its own record (stream-directory inode 9). */
    Bytes vEntry = Fixture("history_v4_abc.bin"), vStream = vEntry;
    kt::PutLe32(vEntry.data() + WEX_HISTORY_STREAM_INODE_OFFSET, 9);
    kt::PutLe32(vStream.data() + WEX_HISTORY_STREAM_TYPE_OFFSET, WEX_STREAM_TYPE_ACL);
    kt::PutLe32(vStream.data() + WEX_HISTORY_STREAM_INODE_OFFSET, 5);
    /* Stream types are signed: -1 before the entry's own record (0) and before its ACL stream (2). */
    Bytes vMinus = vEntry;
    kt::PutLe32(vMinus.data() + WEX_HISTORY_STREAM_TYPE_OFFSET, 0xFFFFFFFFu);
    for (const WexSortOrderT &tRow : gatWexSortOrders) {
        if (KeyNames(tRow).find("lStreamType") != std::string::npos) {
            EXPECT_EQ(tRow.fnCompare(nullptr, vEntry.data(), vStream.data()), -1) << tRow.pstrLabel;
            EXPECT_EQ(tRow.fnCompare(nullptr, vMinus.data(), vEntry.data()), -1) << tRow.pstrLabel;
            EXPECT_EQ(tRow.fnCompare(nullptr, vMinus.data(), vStream.data()), -1) << tRow.pstrLabel;
        }
    }
    /* Equal file index and stream type: the stream inode decides. */
    Bytes vOther = vStream;
    kt::PutLe32(vOther.data() + WEX_HISTORY_STREAM_INODE_OFFSET, 4);
    EXPECT_EQ(WexCompareHistoryByFileIndexStreamTypeAndStreamInode(nullptr, vOther.data(), vStream.data()), -1);
}

TEST(WexSortOrders, KeysBeyondARecordsLengthReadAsZero)
{
    Bytes vTiny = {4, 0, 0, 0};
    Bytes vShortName = Fixture("history_bad_name_without_nul.bin");
    for (const WexSortOrderT &tRow : gatWexSortOrders) {
        Bytes vFull = Blank();
        for (long j = 0; j < tRow.lKeys; ++j) {
            SetKey(&vFull, tRow.ptKeys[j], true);
        }
        EXPECT_EQ(tRow.fnCompare(nullptr, vTiny.data(), vFull.data()), -1) << tRow.pstrLabel;
        EXPECT_EQ(tRow.fnCompare(nullptr, vTiny.data(), vTiny.data()), 0) << tRow.pstrLabel;
        /* A name without its NUL ends at the record's end (ASan watches the reads). */
        tRow.fnCompare(nullptr, vShortName.data(), vFull.data());
    }
}

} // namespace
