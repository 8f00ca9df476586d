/*
 * btreefixture.h - a table with one indexed field over a real block file,
 * records in database form built by hand (Id at 16, the field at 20), and
 * a checker that walks the whole tree and verifies every structural rule.
 *
 * The table and field objects are made directly, so the B-tree and the
 * cursors are exercised without the table layer; the operation ends are
 * what IndxUpdateTable and the back-out do to the block file.
 */
#ifndef KT_DB_TESTS_BTREEFIXTURE_H
#define KT_DB_TESTS_BTREEFIXTURE_H

#include <cstring>
#include <gtest/gtest.h>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "blck.h"
#include "homefixture.h"
#include "indx.h"
#include "indx_btree.h"
#include "list.h"
#include "objwrap.h"
#include "strbase.h"

/* Builds a one-field index over a block file for tests, drives inserts, deletes and searches
   through it, and proves the resulting tree sound. A TestValue is turned into a record image for
   inserts and deletes, or into a value object for searches; both forms must describe the same key.
   IndexFixture owns the table, the field and one work cursor, so Open has to succeed before its
   other operations are used. TreeChecker then reads the nodes back through the block layer and
   returns the first broken rule as text, with an empty string meaning success. Its check ends by
   backing out the block file, so changes meant to last are committed first. */
constexpr long kIdOffset = 16;
/* The widest field stored in place is the 32-byte unique id, which ends at byte 52 and so stays
   inside the 64-byte fixed part. */
constexpr long kFieldOffset = 20;

/* A value of any key type, as a test holds it. */
struct TestValue {
    /* Integer keys use the low 32 bits of this, 64-bit keys the whole value; it stays 0 for
       strings and unique ids, so comparing both members is valid for every key type. */
    int64 llNumber = 0;  /* types 3 and 4 */
    std::string strBytes; /* strings (with the NUL) and unique ids */
};

inline TestValue IntValue(int64 ll)
{
    TestValue v;
    v.llNumber = ll;
    return v;
}
/* The NUL is made part of the value because the stored length counts it: "abc" becomes four bytes,
   and an empty string still gives a key of length 1, the least CheckNodeRec accepts. */
inline TestValue StrValue(const std::string &s)
{
    TestValue v;
    v.strBytes = s;
    v.strBytes.push_back('\0');
    return v;
}

/* A record in database form: header, Id at 16, the field at 20, then the heap. */
inline std::vector<ByteT> MakeRecord(long eKeyType, int32_t lId, const TestValue &v)
{
    bool bString = eKeyType == INDX_KEY_TYPE_STRING_CASE || eKeyType == INDX_KEY_TYPE_STRING;
    /* Strings get extra room after the 64 fixed bytes; "abc" with its NUL gives a record of 68
       bytes. Zero filling leaves every byte not written below at a known value. */
    std::vector<ByteT> vRecord(64 + (bString ? v.strBytes.size() : 0), 0);
    /* Writes a 32-bit word low byte first whatever the host's byte order: 0x01020304 is stored as
       04 03 02 01. */
    auto Put = [&](long lAt, uint32_t u) {
        for (int i = 0; i < 4; ++i) {
            vRecord[lAt + i] = static_cast<ByteT>(u >> (8 * i));
        }
    };
    Put(kIdOffset, static_cast<uint32_t>(lId));
    switch (eKeyType) {
    case INDX_KEY_TYPE_INTEGER:
        Put(kFieldOffset, static_cast<uint32_t>(v.llNumber));
        break;
    case INDX_KEY_TYPE_INT64:
        /* The low half goes first and the high half four bytes later. The cast to unsigned makes
           the shift well defined for negative numbers, so -1 gives two words of 0xFFFFFFFF. */
        Put(kFieldOffset, static_cast<uint32_t>(static_cast<uint64>(v.llNumber)));
        Put(kFieldOffset + 4, static_cast<uint32_t>(static_cast<uint64>(v.llNumber) >> 32));
        break;
    case INDX_KEY_TYPE_UNIQUE:
        /* A shorter id is padded by the zeros already in the record, and bytes past the 32nd are
           ignored. */
        for (size_t i = 0; i < 32 && i < v.strBytes.size(); ++i) {
            vRecord[kFieldOffset + i] = static_cast<ByteT>(v.strBytes[i]);
        }
        break;
    case INDX_KEY_TYPE_STRING_CASE:
    case INDX_KEY_TYPE_STRING:
        /* A string field is a length and a position in the record, not the characters: "abc"
           stores 4 at byte 20 and 64 at byte 24, with its bytes at 64 to 67. */
        Put(kFieldOffset, static_cast<uint32_t>(v.strBytes.size()));
        Put(kFieldOffset + 4, 64);
        for (size_t i = 0; i < v.strBytes.size(); ++i) {
            vRecord[64 + i] = static_cast<ByteT>(v.strBytes[i]);
        }
        break;
    /* A key on the record Id needs nothing more, since the Id was written above for every type. */
    default:
        break;
    }
    return vRecord;
}

/* The value object IndxFindKey takes for a test value (new reference). */
inline void *ValueObject(long eKeyType, const TestValue &v)
{
    switch (eKeyType) {
    case INDX_KEY_TYPE_INTEGER:
        return ObjIntegerNew(static_cast<long>(v.llNumber));
    case INDX_KEY_TYPE_INT64:
        return ObjInt64New(v.llNumber);
    case INDX_KEY_TYPE_UNIQUE: {
        UniqueT t = {};
        for (size_t i = 0; i < sizeof t.tUnique && i < v.strBytes.size(); ++i) {
            t.tUnique[i] = static_cast<ByteT>(v.strBytes[i]);
        }
        return ObjUniqueNewInternal(&t);
    }
    case INDX_KEY_TYPE_STRING_CASE:
    case INDX_KEY_TYPE_STRING:
        /* Passes the text as a C string, so the terminator kept in strBytes ends it; a value with
           a NUL in its middle would be cut there and no longer match the record form. */
        return ObjStringNew(v.strBytes.c_str());
    default:
        /* An Id key has no separate value, so the search gets a null object and the Id passed
           beside it. */
        return nullptr;
    }
}

/* The field's order of two values. */
inline int CompareTestValues(long eKeyType, const TestValue &a, const TestValue &b)
{
    switch (eKeyType) {
    case INDX_KEY_TYPE_INTEGER:
    case INDX_KEY_TYPE_INT64:
        return a.llNumber < b.llNumber ? -1 : (a.llNumber > b.llNumber ? 1 : 0);
    case INDX_KEY_TYPE_STRING_CASE: {
        /* Identical bytes are settled here before the library comparison is asked. */
        if (a.strBytes == b.strBytes) {
            return 0;
        }
        long l = StrCompare(a.strBytes.c_str(), b.strBytes.c_str());
        return l < 0 ? -1 : (l > 0 ? 1 : 0);
    }
    case INDX_KEY_TYPE_STRING: {
        if (a.strBytes == b.strBytes) {
            return 0;
        }
        /* Strings that differ only in case can compare as 0 here although their bytes differ;
           CompareEntries then falls back on the record Id, unless the index is unique. */
        long l = StrCompareNoCase(a.strBytes.c_str(), b.strBytes.c_str());
        return l < 0 ? -1 : (l > 0 ? 1 : 0);
    }
    case INDX_KEY_TYPE_UNIQUE: {
        /* Reads 32 bytes from both sides without looking at their sizes, so both values must hold
           at least that many. */
        int i = memcmp(a.strBytes.data(), b.strBytes.data(), 32);
        return i < 0 ? -1 : (i > 0 ? 1 : 0);
    }
    default:
        return 0;
    }
}

/* A key as the test sees it in the index. */
struct TestEntry {
    int32_t lId;
    TestValue tValue;
    /* In a leaf entry this is the offset given at insertion; in an inner entry the same word is
       the id of the child node, which is how CheckNodeRec descends. */
    int32_t lOffset;
};

/* Owns the objects of one test index and releases them in its destructor; copying is deleted
   because two copies would release the same references. Open reports trouble through ASSERT
   macros, which return from Open alone, so a caller should check for a fatal failure before going
   on. Insert and Delete share the one work cursor, and changes stay pending until Commit. */
class IndexFixture {
public:
    IndexFixture() = default;
    IndexFixture(const IndexFixture &) = delete;
    IndexFixture &operator=(const IndexFixture &) = delete;
    ~IndexFixture() { Close(); }

    /* A new block file with one indexed field of the key type. */
    void Open(const std::string &strPath, long eKeyType, bool bUnique = false)
    {
        m_strPath = strPath;
        m_eKeyType = eKeyType;
        BlckControlO oBlck = nullptr;
        ASSERT_TRUE(BlckFileOpen(&oBlck, strPath.c_str()));
        m_oTable = ObjNew(IndxTableS, INDX_TABLE_MAGIC, INDX_TABLE_DESCRIPTOR, nullptr, MemGetDefaultPoolId());
        ASSERT_NE(m_oTable, nullptr);
        m_oTable->pstrName = StrDuplicateIntoPool("Things", MemGetDefaultPoolId());
        m_oTable->tFile = -1;
        m_oTable->oBlck = oBlck;
        m_oTable->lIdOffset = kIdOffset;
        m_oTable->lFixedSize = 64;
        m_oField = ObjNew(IndxFieldS, INDX_FIELD_MAGIC, INDX_FIELD_DESCRIPTOR, nullptr, MemGetDefaultPoolId());
        ASSERT_NE(m_oField, nullptr);
        m_oField->pstrName = StrDuplicateIntoPool(eKeyType == INDX_KEY_TYPE_ID ? "Id" : "Value",
                                                  MemGetDefaultPoolId());
        /* Every key type but the Id is declared as an integer field here; the real key form is
           carried by eKeyType, which the checker also goes by. */
        m_oField->eType = eKeyType == INDX_KEY_TYPE_ID ? INDX_FIELD_TYPE_ID : INDX_FIELD_TYPE_INTEGER;
        m_oField->lOffset = eKeyType == INDX_KEY_TYPE_ID ? kIdOffset : kFieldOffset;
        m_oField->bIndexed = TRUE;
        m_oField->bUnique = bUnique ? TRUE : FALSE;
        m_oField->bCaseSensitive = eKeyType == INDX_KEY_TYPE_STRING_CASE ? TRUE : FALSE;
        m_oField->lMaximumEntryLength = INDX_NODE_MAXIMUM_KEY_LENGTH;
        /* An empty index is the root, head and tail at -1 with a depth of 0, the same state
           TreeChecker demands when there is no root. */
        m_oField->tRootId = -1;
        m_oField->tHeadId = -1;
        m_oField->tTailId = -1;
        m_oField->eKeyType = static_cast<int32_t>(eKeyType);
        m_oField->lDepth = 0;
        /* The field keeps its own reference to the table, so the count is raised before the
           pointer is stored; Close gives this reference back. */
        ASSERT_TRUE(ObjIncRefCount(m_oTable));
        m_oField->oTable = m_oTable;
        ASSERT_TRUE(ListCreateFromPool(&m_oField->oCursors, INDX_CURSOR_MAGIC, MemGetDefaultPoolId()));
        ASSERT_TRUE(ListCreateFromPool(&m_oTable->oFields, INDX_FIELD_MAGIC, MemGetDefaultPoolId()));
        ASSERT_TRUE(ListAddLastItem(m_oTable->oFields, m_oField));
        /* The cursor comes last because it is made from the field, which by now has its table, its
           anchors and its cursor list. */
        ASSERT_TRUE(IndxGetCursor(&m_oWork, m_oField));
    }

    void Close()
    {
        /* The cursor goes before the field it was made from. The null tests let Close run after an
           Open that stopped before these objects existed. */
        if (m_oWork != nullptr) {
            IndxReleaseCursor(&m_oWork);
        }
        if (m_oField != nullptr) {
            ObjRelease(m_oField->oTable); /* the field and the table hold each other */
            ObjRelease(m_oField);
        }
        ObjRelease(m_oTable);
    }

    BlckControlO Blck() const { return m_oTable->oBlck; }
    IndxFieldO Field() const { return m_oField; }
    IndxTableO Table() const { return m_oTable; }
    IndxCursorO Work() const { return m_oWork; }
    long KeyType() const { return m_eKeyType; }

    /* Builds a full record image because the index takes the key out of the record itself. tRecord
       points into vRecord, whose bytes live until the call returns. lOffset is what the leaf entry
       will carry for this record. */
    BooleanT Insert(int32_t lId, const TestValue &v, long lOffset)
    {
        std::vector<ByteT> vRecord = MakeRecord(m_eKeyType, lId, v);
        ObjDataFieldT tRecord = {static_cast<long>(vRecord.size()), vRecord.data()};
        return IndxInsertKey(m_oWork, lOffset, &tRecord);
    }
    /* Needs the same Id and value as the insert, since the key to remove is worked out from the
       rebuilt record; no offset is needed. */
    BooleanT Delete(int32_t lId, const TestValue &v)
    {
        std::vector<ByteT> vRecord = MakeRecord(m_eKeyType, lId, v);
        ObjDataFieldT tRecord = {static_cast<long>(vRecord.size()), vRecord.data()};
        return IndxDeleteKey(m_oWork, &tRecord);
    }
    /* What IndxUpdateTable does to the block file at the end of an operation. */
    bool Commit()
    {
        m_oTable->bTableModified = FALSE;
        return BlckReleaseAll(Blck()) != FALSE;
    }
    /* Searches with whichever cursor the caller passes, so a test can keep several positions in
       one index. The value object is a new reference and is released here once the search has
       returned. */
    IndxCursorResultE Find(IndxCursorO oCursor, long lId, const TestValue &v)
    {
        void *oValue = ValueObject(m_eKeyType, v);
        IndxCursorResultE e = IndxFindKey(oCursor, lId, oValue);
        ObjRelease(oValue);
        return e;
    }

    /* The value held by a key object of this field. */
    TestValue ValueOfKey(IndxKeyInfoO oKey) const
    {
        TestValue v;
        /* A missing key or value yields a default TestValue, which looks the same as the number 0,
           so a test that cares should check the key first. */
        if (oKey == nullptr || oKey->oValue == nullptr) {
            return v;
        }
        if (ObjCheckType(oKey->oValue, OBJ_INTEGER_MAGIC)) {
            v.llNumber = ObjGetInteger(oKey->oValue);
        } else if (ObjCheckType(oKey->oValue, OBJ_INT64_MAGIC)) {
            v.llNumber = ObjGetInt64(oKey->oValue);
        } else if (ObjCheckType(oKey->oValue, OBJ_DATA_FIELD_MAGIC)) {
            /* Strings and unique ids both arrive as data fields; the bytes are copied by size, so
               the result does not depend on the key object staying alive. */
            v.strBytes.assign(static_cast<const char *>(ObjGetDataFieldData(oKey->oValue)),
                              static_cast<size_t>(ObjGetDataFieldSize(oKey->oValue)));
        }
        return v;
    }

    /* The whole tree checked by TreeChecker; the leaf keys in order go to *pvEntries. */
    std::string Check(std::vector<TestEntry> *pvEntries);

    std::string m_strPath;
    long m_eKeyType = 0;
    IndxTableO m_oTable = nullptr;
    IndxFieldO m_oField = nullptr;
    IndxCursorO m_oWork = nullptr;
};

/*
 * Checks every structural rule of one field's tree in its block file (the
 * file's path for the free chain, whose links are read from the file).
 */
class TreeChecker {
public:
    /* Keeps the field pointer without raising its count, so the field must outlive the checker. */
    TreeChecker(IndxFieldO oField, const std::string &strPath)
        : m_strPath(strPath), m_eKeyType(oField->eKeyType), m_oField(oField)
    {
    }

    /*
     * Walks the whole tree (read only) and checks: anchors, parent words,
     * leaf level and depth, sibling links level by level, entry counts and
     * heap sizes, string terminators, key order in and across nodes,
     * separator keys (an inner entry is its child's smallest key), and
     * that no node is also on the free chain.  The leaf keys go to
     * *pvEntries in order, the tree's nodes to *psNodes (when given).  Empty
     * string when all holds.
     */
    std::string Check(std::vector<TestEntry> *pvEntries, std::set<long> *psNodes = nullptr)
    {
        /* Starting clean lets one checker be used again; the caller's vector is emptied too, so
           its earlier entries are lost. */
        m_strError.clear();
        pvEntries->clear();
        pvEntries->reserve(4096);
        IndxTreeT t;
        if (!IndxTreeOpen(&t, m_oField)) {
            return "field has no tree";
        }
        IndxFieldO f = m_oField;
        if (f->tRootId == -1) {
            if (f->tHeadId != -1 || f->tTailId != -1 || f->lDepth != 0) {
                Fail("empty index with anchors set");
            }
        } else {
            /* One list of node ids per level, sized by lDepth: with a depth of 2 the root is in
               list 0 and the leaves in list 1. A root with a depth of 0 leaves no list, and the
               walk reports the tree as too deep. */
            std::vector<std::vector<long>> vLevels(static_cast<size_t>(f->lDepth));
            std::set<long> sSeen;
            /* The walk comes first because it fills the level lists, the seen set and the leaf
               keys that the later checks use. The root has -1 as its parent and no separator to
               match. */
            CheckNodeRec(t, f->tRootId, -1, 1, nullptr, &vLevels, &sSeen, pvEntries);
            for (size_t lLevel = 0; lLevel < vLevels.size() && m_strError.empty(); ++lLevel) {
                CheckLevel(vLevels[lLevel], lLevel + 1 == vLevels.size());
            }
            /* Goes over the joined leaf keys, so it also compares the last key of one leaf with
               the first of the next, which the check inside a node cannot see. */
            for (size_t i = 1; i < pvEntries->size() && m_strError.empty(); ++i) {
                if (CompareEntries(t, (*pvEntries)[i - 1], (*pvEntries)[i]) >= 0) {
                    Fail("leaf keys out of order at " + std::to_string(i));
                }
            }
            CheckFreeChain(sSeen);
            if (psNodes != nullptr) {
                *psNodes = sSeen;
            }
        }
        /* Ends the read through the back-out rather than a commit, so checking writes nothing;
           pending inserts and deletes have to be committed beforehand. */
        BlckBackoutAll(Blck());
        return m_strError;
    }

private:
    BlckControlO Blck() const { return m_oField->oTable->oBlck; }

    void Fail(const std::string &s)
    {
        /* Keeps the first failure, as later ones are often its consequences; a non-empty text is
           also what stops the walk and the loops. */
        if (m_strError.empty()) {
            m_strError = s;
        }
    }

    const ByteT *Node(long lId)
    {
        void *p = nullptr;
        if (!BlckGetBlock(&p, Blck(), static_cast<BlckIdT>(lId))) {
            Fail("cannot fetch node " + std::to_string(lId));
            return nullptr;
        }
        return static_cast<const ByteT *>(p);
    }

    int CompareEntries(const IndxTreeT &t, const TestEntry &a, const TestEntry &b)
    {
        if (m_eKeyType != INDX_KEY_TYPE_ID) {
            int i = CompareTestValues(m_eKeyType, a.tValue, b.tValue);
            /* In a unique index equal values return 0 even with different Ids, and callers treat 0
               as out of order, so duplicates fail. Otherwise the Id breaks the tie: value 5 with
               Id 3 comes before value 5 with Id 8. */
            if (i != 0 || t.bUnique) {
                return i;
            }
        }
        return a.lId < b.lId ? -1 : (a.lId > b.lId ? 1 : 0);
    }

    TestEntry EntryOf(const ByteT *p, long i)
    {
        TestEntry e;
        e.lId = static_cast<int32_t>(IndxEntryWord(p, i, INDX_ENTRY_RECORD_ID));
        e.lOffset = static_cast<int32_t>(IndxEntryWord(p, i, INDX_ENTRY_LINK));
        long lValue = IndxEntryWord(p, i, INDX_ENTRY_VALUE);
        long lHigh = IndxEntryWord(p, i, INDX_ENTRY_HIGH);
        if ((m_eKeyType & INDX_KEY_TYPE_VARIABLE) != 0) {
            /* Variable keys fill the block from its end downwards, and the high word holds the
               total size up to and including this entry. With lengths 4 and 6 the totals are 4 and
               10, so the second key starts 10 bytes before the end and runs for 6. */
            e.tValue.strBytes.assign(reinterpret_cast<const char *>(p + BLCK_BLOCK_SIZE - lHigh),
                                     static_cast<size_t>(lValue));
        } else if (m_eKeyType == INDX_KEY_TYPE_INT64) {
            /* Both halves pass through uint32_t so that a sign bit in the low word cannot spread
               into the high half: low 0xFFFFFFFF with high 0 gives 4294967295, not -1. */
            e.tValue.llNumber = static_cast<int64>((static_cast<uint64>(static_cast<uint32_t>(lHigh)) << 32) |
                                                   static_cast<uint32_t>(lValue));
        } else {
            e.tValue.llNumber = lValue;
        }
        return e;
    }

    /* Checks a subtree; returns the key of its first entry through *ptFirst (when given). */
    void CheckNodeRec(const IndxTreeT &t, long lId, long lParent, long lLevel, TestEntry *ptFirst,
                      std::vector<std::vector<long>> *pvLevels, std::set<long> *psSeen,
                      std::vector<TestEntry> *pvEntries)
    {
        std::string strAt = " at node " + std::to_string(lId);
        if (!m_strError.empty()) {
            return;
        }
        if (lLevel > static_cast<long>(pvLevels->size())) {
            Fail("tree deeper than lDepth" + strAt);
            return;
        }
        /* A node may have one parent only; stopping at a repeat also keeps a cycle of child links
           from recursing on. */
        if (!psSeen->insert(lId).second) {
            Fail("node reached twice" + strAt);
            return;
        }
        (*pvLevels)[static_cast<size_t>(lLevel - 1)].push_back(lId);
        const ByteT *p = Node(lId);
        if (p == nullptr) {
            return;
        }
        long lCount = IndxNodeCount(p);
        bool bLeaf = IndxWord(p, INDX_NODE_LEAF_OFFSET) == 1;
        bool bVariable = (m_eKeyType & INDX_KEY_TYPE_VARIABLE) != 0;
        if (IndxWord(p, INDX_NODE_PARENT_OFFSET) != lParent) {
            Fail("parent word " + std::to_string(IndxWord(p, INDX_NODE_PARENT_OFFSET)) + " should be " +
                 std::to_string(lParent) + strAt);
        }
        /* All leaves must lie exactly at level lDepth: a leaf above it and an inner node on it
           both fail here. */
        if (bLeaf != (lLevel == static_cast<long>(pvLevels->size()))) {
            Fail("leaf flag does not match the level" + strAt);
        }
        if (IndxWord(p, INDX_NODE_VARIABLE_OFFSET) != (bVariable ? 1 : 0)) {
            Fail("variable flag" + strAt);
        }
        /* Returns at once because the entry loops below and vKeys[lFirst] rely on a count of at
           least 1 and within the node's limit. */
        if (lCount < 1 || lCount > INDX_NODE_MAX_ENTRIES) {
            Fail("entry count " + std::to_string(lCount) + strAt);
            return;
        }
        long lHeap = 0;
        for (long i = 0; i < lCount && bVariable; ++i) {
            long lLength = IndxEntryWord(p, i, INDX_ENTRY_VALUE);
            long lRunning = IndxEntryWord(p, i, INDX_ENTRY_HIGH);
            /* Each total must be the one before plus this entry's length, so keys lie without gaps
               or overlap: after a total of 4, a length of 6 must show 10. */
            if (lLength < 1 || lRunning != lHeap + lLength) {
                Fail("running heap size of entry " + std::to_string(i) + strAt);
                return;
            }
            lHeap = lRunning;
            /* Looks at the key's last byte, which must be the NUL counted in its length. Unique
               ids are raw bytes and have none. */
            if (m_eKeyType != INDX_KEY_TYPE_UNIQUE && p[BLCK_BLOCK_SIZE - lRunning + lLength - 1] != 0) {
                Fail("string key without terminator" + strAt);
            }
        }
        /* The header and entries grow up while the heap grows down, so their sum must fit in one
           block. Stopping here keeps EntryOf from copying keys out of a node that failed. */
        if (INDX_NODE_HEADER_SIZE + INDX_ENTRY_SIZE * lCount + lHeap > BLCK_BLOCK_SIZE) {
            Fail("node overflows its block" + strAt);
            return;
        }
        /* A leaf's keys go straight to the result; an inner node's are kept for its children. */
        std::vector<TestEntry> vInner;
        std::vector<TestEntry> &vKeys = bLeaf ? *pvEntries : vInner;
        /* For a leaf the vector already holds the keys of earlier leaves, so this marks where the
           node's own keys begin. */
        size_t lFirst = vKeys.size();
        for (long i = 0; i < lCount; ++i) {
            vKeys.push_back(EntryOf(p, i));
        }
        for (size_t i = lFirst + 1; i < vKeys.size(); ++i) {
            if (CompareEntries(t, vKeys[i - 1], vKeys[i]) >= 0) {
                Fail("keys out of order in node" + strAt);
            }
        }
        if (ptFirst != nullptr) {
            *ptFirst = vKeys[lFirst];
        }
        if (bLeaf) {
            return;
        }
        /* The entries are copies, so the block pointer is not needed once children are being
           fetched. Going through them in order is what lists every level from left to right for
           CheckLevel. */
        for (long i = 0; i < lCount && m_strError.empty(); ++i) {
            TestEntry tChildFirst;
            long lChild = vKeys[i].lOffset;
            CheckNodeRec(t, lChild, lId, lLevel + 1, &tChildFirst, pvLevels, psSeen, pvEntries);
            /* Compares Id, number and bytes exactly instead of using the key order, so a separator
               that differs just in case is caught. The offset is left out because an inner entry
               holds a child id there. */
            if (m_strError.empty() &&
                (tChildFirst.lId != vKeys[i].lId || tChildFirst.tValue.llNumber != vKeys[i].tValue.llNumber ||
                 tChildFirst.tValue.strBytes != vKeys[i].tValue.strBytes)) {
                Fail("separator key " + std::to_string(i) + " is not its child's smallest" + strAt);
            }
        }
    }

    void CheckLevel(const std::vector<long> &vNodes, bool bLeafLevel)
    {
        /* Neighbours in the list must be neighbours in the links, even under different parents.
           For nodes 5, 9, 7 the middle one must have 5 as previous and 7 as next, and the outer
           ends must hold -1. */
        for (size_t i = 0; i < vNodes.size(); ++i) {
            const ByteT *p = Node(vNodes[i]);
            if (p == nullptr) {
                return;
            }
            long lWantPrevious = i == 0 ? -1 : vNodes[i - 1];
            long lWantNext = i + 1 == vNodes.size() ? -1 : vNodes[i + 1];
            if (IndxWord(p, INDX_NODE_PREVIOUS_OFFSET) != lWantPrevious ||
                IndxWord(p, INDX_NODE_NEXT_OFFSET) != lWantNext) {
                Fail("sibling links of node " + std::to_string(vNodes[i]));
                return;
            }
        }
        /* front() and back() need a list with nodes in it; a walk that ended without an error has
           reached every level down to lDepth. */
        if (bLeafLevel && (m_oField->tHeadId != vNodes.front() || m_oField->tTailId != vNodes.back())) {
            Fail("head or tail is not the end of the leaf level");
        }
    }

    void CheckFreeChain(const std::set<long> &sNodes)
    {
        long lId = Blck()->tFreeChain;
        long lSteps = 0;
        FILE *pf = fopen(m_strPath.c_str(), "rb");
        while (lId != -1 && m_strError.empty()) {
            if (sNodes.count(lId) != 0) {
                Fail("node " + std::to_string(lId) + " is on the free chain");
            } else if (++lSteps > Blck()->lBlockCount) {
                Fail("free chain loops");
            }
            /* A free block's link is in the file. */
            ByteT ac[4] = {0, 0, 0, 0};
            /* Block n starts at (n + 1) block sizes, so block 0 lies one block into the file. An
               unopened file matters only if the chain has a block to read. */
            if (pf == nullptr || fseek(pf, (lId + 1) * BLCK_BLOCK_SIZE, SEEK_SET) != 0 || fread(ac, 1, 4, pf) != 4) {
                Fail("cannot read free block " + std::to_string(lId));
            }
            /* The link is put together low byte first; the cast to int32_t turns four 0xFF bytes
               into -1, the end of the chain. */
            lId = static_cast<int32_t>(ac[0] | (ac[1] << 8) | (ac[2] << 16) | (static_cast<uint32_t>(ac[3]) << 24));
        }
        if (pf != nullptr) {
            fclose(pf);
        }
    }

    std::string m_strPath;
    long m_eKeyType = 0;
    IndxFieldO m_oField = nullptr;
    std::string m_strError;
};

/* Defined down here because it needs the full TreeChecker class. A new checker is made per call,
   so no error text carries over. */
inline std::string IndexFixture::Check(std::vector<TestEntry> *pvEntries)
{
    return TreeChecker(m_oField, m_strPath).Check(pvEntries);
}

#endif
