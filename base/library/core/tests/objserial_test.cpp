/*
 * Checks the byte form that object graphs take when serialized, and what reading it back yields.
 * Form assembles expected or malformed bytes by hand, while ObjSerialTest::Serialize produces the
 * real ones; tests compare the two, rebuild a graph from the bytes and compare again. Others cover
 * cyclic links, damaged input, nesting limits, buffer records, translation of old shapes and
 * passage between processes. The fixture notes the number of live objects before a test and
 * expects the same number afterwards, so a test has to release what it creates and cut cycles by
 * hand first.
 */
#include <cstdlib>
#include <cstring>
#include <gtest/gtest.h>
#include <string>
#include <sys/socket.h>
#include <vector>

#include "childproc.h"
#include "context.h"
#include "list.h"
#include "objcopy.h"
#include "objserial.h"
#include "objwrap.h"
#include "stnz.h"
#include "sysfixture.h"
#include "tree.h"

namespace {

using Bytes = std::vector<ByteT>;

/* Builders for expected forms. */
struct Form {
    Bytes b;
    // The builder methods append and return the form itself, so a whole record can be written as
    // one chain in byte order.
    Form &Byte(int i)
    {
        b.push_back(static_cast<ByteT>(i));
        return *this;
    }
    // Four bytes, low byte first: 5 becomes 05 00 00 00, as the integer test spells out.
    Form &Long(long l)
    {
        ByteT a[4];
        ObjPutLong(a, l);
        b.insert(b.end(), a, a + 4);
        return *this;
    }
    // A string is its size and then its characters, with the terminator counted and written: "ab"
    // gives 3, 'a', 'b', 0, seven bytes in all. Descriptors such as "i;" are written the same way.
    Form &Str(const char *s)
    {
        Long(static_cast<long>(strlen(s) + 1));
        b.insert(b.end(), s, s + strlen(s) + 1);
        return *this;
    }
};

class ObjSerialTest : public ::testing::Test {
protected:
    // The count is taken after ContextInitialize, so objects made by the initialization do not
    // look like leaks of the test.
    void SetUp() override
    {
        ASSERT_TRUE(ContextInitialize());
        m_lObjects = ObjCount();
    }
    void TearDown() override { EXPECT_EQ(ObjCount(), m_lObjects) << "objects leaked"; }

    // Asks for the size, allocates exactly that much and expects the writer to report the same
    // number, so each call also checks that sizing and writing agree. A graph whose size is -1
    // cannot go through here, which is why NestingIsBounded calls ObjSerializedSize itself.
    static Bytes Serialize(void *o, bool bLocal = false)
    {
        long lSize = bLocal ? ObjSerializedSizeLocal(o) : ObjSerializedSize(o);
        EXPECT_GE(lSize, 1);
        Bytes b(static_cast<size_t>(lSize));
        long lWritten = -1;
        EXPECT_TRUE(bLocal ? ObjSerializeLocal(o, b.data(), &lWritten) : ObjSerializeToMemory(o, b.data(), &lWritten));
        EXPECT_EQ(lWritten, lSize);
        return b;
    }
    long m_lObjects = 0;
};

// The members follow the descriptor "o;ol;p;" in order: o is a link that is serialized, ol a link
// and p a raw pointer that stay within the process. Struct and descriptor must change together.
struct LinkPairS {
    void *oPublic;
    void *oPrivate;
    void *pRaw;
};
constexpr long kLinkPairMagic = 0xCB000101L;

TEST_F(ObjSerialTest, IntegerHasItsGoldenForm)
{
    ObjIntegerO o = ObjIntegerNew(5);
    Bytes b = Serialize(o);
    // Lead byte 1 for an object with a single reference, four bytes of magic, the descriptor "i;"
    // with its size 3, and the value: 1 + 4 + 4 + 3 + 4 = 16 bytes. The 's' - 's' + 'i' is simply
    // 'i'.
    EXPECT_EQ(b, (Bytes{0x01, 0x2A, 0xF2, 0x6C, 0xC9, 0x03, 0x00, 0x00, 0x00, 's' - 's' + 'i', ';', 0x00, 0x05, 0x00,
                        0x00, 0x00}));
    void *oBack = nullptr;
    ASSERT_TRUE(ObjReconstructFromMemory(&oBack, b.data(), static_cast<long>(b.size())));
    EXPECT_TRUE(ObjCheckType(oBack, OBJ_INTEGER_MAGIC));
    EXPECT_EQ(ObjGetInteger(oBack), 5);
    ObjRelease(oBack);
    ObjRelease(o);

    Bytes bNull = Serialize(nullptr);
    EXPECT_EQ(bNull, Bytes{0x00});
    // Starts non-null, so the check below proves that the reader stored the null.
    void *oNull = reinterpret_cast<void *>(1);
    EXPECT_TRUE(ObjReconstructFromMemory(&oNull, bNull.data(), 1));
    EXPECT_EQ(oNull, nullptr);
}

TEST_F(ObjSerialTest, SharedObjectsGetIdsAndComeBackShared)
{
    ListO oList = ListNewFromPool(OBJ_STRING_MAGIC, MemGetDefaultPoolId());
    ObjStringO oText = ObjStringNew("ab");
    ListAddLastItem(oList, oText);
    ListAddLastItem(oList, oText);
    // The string now has three references, two from the list and one from the test. Having more
    // than one makes the writer give it an id.
    Form tString;
    tString.Long(OBJ_STRING_MAGIC).Str("s;").Str("ab");
    Form tExpected;
    // After the list's own fields, the first item opens with lead byte 2 and id 1; the string's
    // magic, descriptor and text follow.
    tExpected.Byte(1).Long(LIST_MAGIC).Long(OBJ_STRING_MAGIC).Long(2).Byte(0).Byte(2).Long(1);
    tExpected.b.insert(tExpected.b.end(), tString.b.begin(), tString.b.end());
    // The second item is just lead byte 3 and the id, five bytes in place of the whole string. The
    // list closes by repeating its magic.
    tExpected.Byte(3).Long(1).Long(LIST_MAGIC);
    Bytes b = Serialize(oList);
    EXPECT_EQ(b, tExpected.b);

    void *oBack = nullptr;
    ASSERT_TRUE(ObjReconstructFromMemory(&oBack, b.data(), static_cast<long>(b.size())));
    ListO oBackList = static_cast<ListO>(oBack);
    ASSERT_EQ(oBackList->lItemCount, 2);
    void *oFirst = oBackList->oFirst->oData;
    EXPECT_EQ(oFirst, oBackList->oLast->oData);
    // Only the two list items hold the rebuilt string; there is no counterpart to oText.
    EXPECT_EQ(OBJ_HEADER(oFirst)->lRefCount, 2);
    EXPECT_STREQ(ObjGetString(oFirst), "ab");
    EXPECT_TRUE(ObjCompare(oList, oBack));
    ObjRelease(oBack);
    ObjRelease(oText);
    ObjRelease(oList);
}

TEST_F(ObjSerialTest, TreeHasItsGoldenForm)
{
    TreeO oTree = TreeNewFromPool(MemGetDefaultPoolId());
    ObjIntegerO o1 = ObjIntegerNew(1), o2 = ObjIntegerNew(2), o3 = ObjIntegerNew(3);
    TreeNodeO oRoot = TreeAddRootItem(o1, oTree);
    TreeNodeO oChild = TreeAddItem(o2, oRoot, TREE_FIRST_CHILD);
    TreeAddItem(o3, oRoot, TREE_SIBLING_AFTER);
    oChild->bOpen = TRUE;
    // The tree keeps its own references. Giving these up leaves one on each integer, so they are
    // written with lead byte 1 and no id.
    ObjRelease(o1);
    ObjRelease(o2);
    ObjRelease(o3);

    auto Int = [](Form &f, long l) { f.Byte(1).Long(OBJ_INTEGER_MAGIC).Str("i;").Long(l); };
    Form f;
    f.Byte(1).Long(TREE_MAGIC).Byte(0);       /* no cookie */
    // A node is a 1, its open flag, its object and then its children. A 0 where a node could start
    // ends that level.
    f.Byte(1).Byte(oRoot->bOpen ? 1 : 0);    /* root 1 */
    Int(f, 1);
    f.Byte(1).Byte(1);                        /* its child, open */
    Int(f, 2);
    f.Byte(0).Byte(0);                        /* child has no children; no more children */
    f.Byte(1).Byte(0);                        /* root 2 */
    Int(f, 3);
    f.Byte(0).Byte(0).Long(TREE_MAGIC);
    Bytes b = Serialize(oTree);
    EXPECT_EQ(b, f.b);

    void *oBack = nullptr;
    ASSERT_TRUE(ObjReconstructFromMemory(&oBack, b.data(), static_cast<long>(b.size())));
    // Writing the copy again and comparing bytes covers open flags and node order without visiting
    // the nodes.
    EXPECT_EQ(Serialize(oBack), b);
    ObjRelease(oBack);
    ObjRelease(oTree);
}

TEST_F(ObjSerialTest, StanzaHasItsGoldenForm)
{
    StnzT *ptStanza = nullptr;
    ASSERT_TRUE(StnzCreate(&ptStanza, "Cat", "Title", 2));
    StnzKeyT *ptKey = nullptr;
    ASSERT_TRUE(StnzCreateKey(&ptKey, "Key", 4));
    StnzAddValueToKey(&ptKey, "v1");
    // A null value takes a slot in the key as well. It is written as a bare size 0, which no
    // string can have because its terminator is counted.
    StnzAddValueToKey(&ptKey, nullptr);
    StnzAddKeyToStanza(&ptStanza, &ptKey);
    ObjStanzaO oStanza = ObjStanzaNew(ptStanza);

    Form f;
    // Category and title travel as one string joined by a colon, followed by the keys in use (1)
    // and the room for keys (2).
    f.Byte(1).Long(OBJ_STANZA_MAGIC).Str("z;").Byte(1).Str("Cat:Title").Long(1).Long(2);
    // The key repeats that pattern: 2 values in use, room for 4, then the values.
    f.Str("Key").Long(2).Long(4).Str("v1").Long(0);
    Bytes b = Serialize(oStanza);
    EXPECT_EQ(b, f.b);

    void *oBack = nullptr;
    ASSERT_TRUE(ObjReconstructFromMemory(&oBack, b.data(), static_cast<long>(b.size())));
    StnzT *ptBack = ObjGetStanza(oBack);
    ASSERT_NE(ptBack, nullptr);
    EXPECT_STREQ(ptBack->pstrCatagory, "Cat");
    EXPECT_STREQ(ptBack->pstrTitle, "Title");
    EXPECT_EQ(ptBack->lMaxKeyCount, 2);
    ASSERT_EQ(ptBack->lKeyCount, 1);
    EXPECT_EQ(ptBack->apKeys[0]->lValueCount, 2);
    EXPECT_EQ(ptBack->apKeys[0]->apstrValues[1], nullptr);
    EXPECT_TRUE(ObjCompare(oStanza, oBack));
    ObjRelease(oBack);
    ObjRelease(oStanza);
}

TEST_F(ObjSerialTest, PrivateLinksAndRawPointersStayLocal)
{
    LinkPairS *o = ObjNew(LinkPairS, kLinkPairMagic, "o;ol;p;", nullptr, MemGetDefaultPoolId());
    ASSERT_NE(o, nullptr);
    o->oPublic = ObjIntegerNew(1);
    o->oPrivate = ObjIntegerNew(2);
    // The address is only compared, never followed.
    o->pRaw = &m_lObjects;

    Bytes b = Serialize(o);
    auto *oBack = static_cast<LinkPairS *>(nullptr);
    ASSERT_TRUE(ObjReconstructFromMemory(reinterpret_cast<void **>(&oBack), b.data(), static_cast<long>(b.size())));
    EXPECT_EQ(ObjGetInteger(oBack->oPublic), 1);
    EXPECT_EQ(oBack->oPrivate, nullptr);
    EXPECT_EQ(oBack->pRaw, nullptr);
    ObjRelease(oBack);

    void *oCopy = nullptr;
    // A duplicate stays within the process, so the private link and the raw pointer survive. The
    // private object is itself copied and gets a new address, while the raw pointer keeps its
    // value.
    ASSERT_TRUE(ObjDuplicate(&oCopy, o));
    auto *oLocal = static_cast<LinkPairS *>(oCopy);
    EXPECT_EQ(ObjGetInteger(oLocal->oPrivate), 2);
    EXPECT_EQ(oLocal->pRaw, &m_lObjects);
    EXPECT_NE(oLocal->oPrivate, o->oPrivate);
    ObjRelease(oCopy);
    ObjRelease(o);
}

TEST_F(ObjSerialTest, SelfReferenceThroughASharedObject)
{
    /* o -> holder(list) -> o again */
    LinkPairS *o = ObjNew(LinkPairS, kLinkPairMagic, "o;ol;p;", nullptr, MemGetDefaultPoolId());
    ListO oHolder = ListNewFromPool(0, MemGetDefaultPoolId());
    ListAddLastItem(oHolder, o); /* o now has two references */
    // The creator's reference to the list moves into the field without being counted, so the list
    // has one reference and is released once, by hand, below.
    o->oPublic = oHolder;

    // The list inside o refers back to o's id before the body of o is complete, so the reader has
    // to register the id before it reads the fields.
    Bytes b = Serialize(o);
    void *oBack = nullptr;
    ASSERT_TRUE(ObjReconstructFromMemory(&oBack, b.data(), static_cast<long>(b.size())));
    auto *oBackPair = static_cast<LinkPairS *>(oBack);
    ListO oBackHolder = static_cast<ListO>(oBackPair->oPublic);
    EXPECT_EQ(oBackHolder->oFirst->oData, oBack);

    /* Break the cycles so that both graphs die. */
    oBackPair->oPublic = nullptr;
    // Releasing the holder also drops its reference to the pair, leaving the one in oBack for the
    // next line.
    ObjRelease(oBackHolder);
    ObjRelease(oBack);
    o->oPublic = nullptr;
    ObjRelease(oHolder);
    ObjRelease(o);
}

/* A truncated or damaged form fails cleanly, whatever the cut or the damage. */
TEST_F(ObjSerialTest, DamagedFormsFailCleanly)
{
    ListO oList = ListNewFromPool(0, MemGetDefaultPoolId());
    ObjStringO oShared = ObjStringNew("shared");
    ListAddLastItem(oList, oShared);
    ListAddLastItem(oList, oShared);
    ObjRelease(oShared);
    StnzT *ptStanza = nullptr;
    StnzCreate(&ptStanza, nullptr, "T", 1);
    ObjStanzaO oStanza = ObjStanzaNew(ptStanza);
    // Push hands the caller's reference to the list, so unlike the string above, the pushed
    // objects are not released here.
    ListPushLastItem(oList, &oStanza);
    ObjDataFieldO oData = ObjDataFieldNew("0123456789", 10);
    ListPushLastItem(oList, &oData);
    TreeO oTree = TreeNewFromPool(MemGetDefaultPoolId());
    ObjInt64O oBig = ObjInt64New(-5);
    TreeNodeO oNode = TreeAddRootItem(oBig, oTree);
    // The same integer sits in two nodes, so the tree adds an id and a back reference to the form.
    TreeAddItem(oBig, oNode, TREE_FIRST_CHILD);
    ObjRelease(oBig);
    ListPushLastItem(oList, &oTree);

    Bytes b = Serialize(oList);
    // Tries each proper prefix, from 0 bytes up to one byte short of the whole. The preset 1 shows
    // that a failed read stores null.
    for (size_t n = 0; n < b.size(); ++n) {
        void *oBack = reinterpret_cast<void *>(1);
        EXPECT_FALSE(ObjReconstructFromMemory(&oBack, b.data(), static_cast<long>(n))) << "cut at " << n;
        EXPECT_EQ(oBack, nullptr);
    }
    // A fixed seed repeats the same sequence of damage on a given C library.
    srand(11);
    for (int iRound = 0; iRound < 3000; ++iRound) {
        Bytes d = b;
        int iFlips = 1 + rand() % 3;
        for (int i = 0; i < iFlips; ++i) {
            d[static_cast<size_t>(rand()) % d.size()] = static_cast<ByteT>(rand());
        }
        void *oBack = nullptr;
        // A changed byte may keep its old value or land in plain data such as a digit, so the form
        // can still be valid. Either outcome is accepted, and a graph that was read is released.
        if (ObjReconstructFromMemory(&oBack, d.data(), static_cast<long>(d.size()))) {
            ObjRelease(oBack);
        }
        // Holds on both paths: a failed read stores null, and ObjRelease clears the variable it is
        // given.
        EXPECT_EQ(oBack, nullptr);
    }
    ObjRelease(oList);
}

/* The pointer words of a queued object are read from its exact form and nothing else. */
TEST_F(ObjSerialTest, PointerWordsComeOnlyFromTheExactForm)
{
    constexpr long kMagic = 0xCB000202L;
    // Magic, descriptor and two words, appended to a copy of the given lead bytes.
    auto fnBody = [](Form f) { return f.Long(kMagic).Str("p;p;").Long(0x11223344).Long(7); };
    Bytes bSingle = fnBody(Form().Byte(OBJ_SERIAL_SINGLE)).b;
    // The id of a shared object lies between lead byte and magic and moves both words by four
    // bytes.
    Bytes bShared = fnBody(Form().Byte(OBJ_SERIAL_SHARED_FIRST).Long(9)).b;
    Bytes bTrailing = bSingle;
    bTrailing.push_back(0);
    Bytes bShort(bSingle.begin(), bSingle.end() - 1);
    // A back reference carries no body and so no words. The last two cases miss the exact length
    // by one byte, below and above.
    const struct {
        const char *pstrName;
        Bytes b;
        bool bRead;
    } atCases[] = {
        {"single", bSingle, true},
        {"shared, first time", bShared, true},
        {"shared again", Form().Byte(OBJ_SERIAL_SHARED_AGAIN).Long(9).b, false},
        {"other class", Form().Byte(OBJ_SERIAL_SINGLE).Long(kMagic + 1).Str("p;p;").Long(1).Long(2).b, false},
        {"other descriptor", Form().Byte(OBJ_SERIAL_SINGLE).Long(kMagic).Str("p;i;").Long(1).Long(2).b, false},
        {"descriptor size past the end", Form().Byte(OBJ_SERIAL_SINGLE).Long(kMagic).Long(1000).b, false},
        {"a word short", bShort, false},
        {"a byte more", bTrailing, false},
    };
    for (const auto &tCase : atCases) {
        uint32_t aulWords[2] = {};
        EXPECT_EQ(ObjReadPointerWords(tCase.b.data(), static_cast<long>(tCase.b.size()), kMagic, "p;p;", aulWords, 2) !=
                      FALSE,
                  tCase.bRead)
            << tCase.pstrName;
        if (tCase.bRead) {
            EXPECT_EQ(aulWords[0], 0x11223344u) << tCase.pstrName;
            EXPECT_EQ(aulWords[1], 7u) << tCase.pstrName;
        }
    }
}

TEST_F(ObjSerialTest, CountsBeyondTheInputAreRefusedBeforeAllocating)
{
    // Each form promises more than it holds or breaks a rule of the format. The list count, for
    // example, announces 0x7FFFFFFF items with one byte left to read.
    struct {
        const char *pstrName;
        Form tForm;
    } atCases[] = {
        {"list count", Form().Byte(1).Long(LIST_MAGIC).Long(0).Long(0x7FFFFFFF).Byte(0)},
        {"string size", Form().Byte(1).Long(OBJ_STRING_MAGIC).Str("s;").Long(0x7FFFFFF0).Byte('x')},
        {"data size", Form().Byte(1).Long(OBJ_DATA_FIELD_MAGIC).Str("d;").Long(0x40000000)},
        {"negative size", Form().Byte(1).Long(OBJ_DATA_FIELD_MAGIC).Str("d;").Long(-5)},
        {"stanza keys", Form().Byte(1).Long(OBJ_STANZA_MAGIC).Str("z;").Byte(1).Str("T").Long(0x10000000).Long(0x10000000)},
        {"string unterminated", Form().Byte(1).Long(OBJ_STRING_MAGIC).Str("s;").Long(2).Byte('a').Byte('b')},
        {"unknown lead byte", Form().Byte(7)},
        {"id never given", Form().Byte(3).Long(9)},
        {"bad magic", Form().Byte(1).Long(0x12345678).Str("i;").Long(1)},
        {"changed shape", Form().Byte(1).Long(OBJ_INTEGER_MAGIC).Str("s;").Str("x")},
        {"inline size", Form().Byte(1).Long(0xCB000102L).Str("n6;").Long(7).Long(0).Long(0)},
    };
    // Equal counts at the end show that refused forms leave no memory behind, partly built objects
    // included.
    long lMemBefore = MemUsedCount();
    for (auto &c : atCases) {
        void *oBack = nullptr;
        EXPECT_FALSE(ObjReconstructFromMemory(&oBack, c.tForm.b.data(), static_cast<long>(c.tForm.b.size())))
            << c.pstrName;
        EXPECT_EQ(oBack, nullptr);
    }
    EXPECT_EQ(MemUsedCount(), lMemBefore);

    /* Room asked for beyond the filled slots is granted only up to what the input could fill. */
    Form tSlots;
    tSlots.Byte(1).Long(OBJ_STANZA_MAGIC).Str("z;").Byte(1).Str("T").Long(0).Long(0x7FFFFFFF);
    void *oBack = nullptr;
    ASSERT_TRUE(ObjReconstructFromMemory(&oBack, tSlots.b.data(), static_cast<long>(tSlots.b.size())));
    // The form is 27 bytes long and has no keys, yet asks for 0x7FFFFFFF slots. It is still read,
    // with the room cut down.
    EXPECT_LE(ObjGetStanza(oBack)->lMaxKeyCount, 64);
    // The reduced room has to give a valid form again.
    Bytes bAgain = Serialize(oBack);
    void *oAgain = nullptr;
    EXPECT_TRUE(ObjReconstructFromMemory(&oAgain, bAgain.data(), static_cast<long>(bAgain.size())));
    ObjRelease(oAgain);
    ObjRelease(oBack);
}

TEST_F(ObjSerialTest, NestingIsBounded)
{
    /* A chain of 100,000 objects linked through o fields. */
    LinkPairS *oHead = nullptr;
    for (int i = 0; i < 100000; ++i) {
        LinkPairS *o = ObjNew(LinkPairS, kLinkPairMagic, "o;ol;p;", nullptr, MemGetDefaultPoolId());
        // The previous head's reference moves into the new object, so releasing the last head
        // frees the chain.
        o->oPublic = oHead;
        oHead = o;
    }
    // A graph that is too deep is already reported by the sizing step, before a buffer exists.
    EXPECT_EQ(ObjSerializedSize(oHead), -1);
    // This also sets oHead to null, which the last loop needs as the end of its new chain.
    ObjRelease(oHead);

    /* The same depth as received bytes. */
    Form f;
    for (int i = 0; i < 100000; ++i) {
        // Each round opens an object in the first field of the one before. A level takes 17 bytes:
        // lead byte, magic, and the descriptor with its size.
        f.Byte(1).Long(kLinkPairMagic).Str("o;ol;p;");
    }
    void *oBack = nullptr;
    EXPECT_FALSE(ObjReconstructFromMemory(&oBack, f.b.data(), static_cast<long>(f.b.size())));

    /* Within the bound, deep graphs travel. */
    for (int i = 0; i < OBJ_SERIAL_MAX_DEPTH - 1; ++i) {
        LinkPairS *o = ObjNew(LinkPairS, kLinkPairMagic, "o;ol;p;", nullptr, MemGetDefaultPoolId());
        o->oPublic = oHead;
        oHead = o;
    }
    // The chain is one object shorter than OBJ_SERIAL_MAX_DEPTH and must pass both writing and
    // reading.
    Bytes b = Serialize(oHead);
    ASSERT_TRUE(ObjReconstructFromMemory(&oBack, b.data(), static_cast<long>(b.size())));
    EXPECT_TRUE(ObjCompare(oBack, oHead));
    ObjRelease(oBack);
    ObjRelease(oHead);
}

TEST_F(ObjSerialTest, BufferRecordsGrowBehindTheReservedHead)
{
    ObjBufferDescriptorT *ptBuffer = nullptr;
    ASSERT_TRUE(ObjBufferDescriptorCreate(&ptBuffer, nullptr, 0, 192));
    ObjIntegerO o = ObjIntegerNew(5);
    ASSERT_TRUE(ObjSerializeToBuffer(o, 1000, ptBuffer));
    ASSERT_TRUE(ObjSerializeToBuffer(o, 1001, ptBuffer));
    void *pBuffer = nullptr;
    long lUsed = 0;
    ASSERT_TRUE(ObjBufferDescriptorGetBuffer(&pBuffer, &lUsed, ptBuffer));
    // Each record is an 8-byte head and the 16-byte integer form: 192 + 2 * 24 = 240.
    EXPECT_EQ(lUsed, 192 + 2 * (8 + 16));
    auto *pRecord = static_cast<ByteT *>(pBuffer) + 192;
    long lSize = 0, lType = 0;
    ASSERT_TRUE(ObjBufferAnalyze(pRecord, &lSize, &lType));
    // The size stored in the head includes the head, 24, while ObjBufferAnalyze gives the body
    // alone, 24 - 8 = 16. Adding the stored size to a record's address leads to the next record.
    EXPECT_EQ(ObjGetLong(pRecord), 24);
    EXPECT_EQ(lSize, 16);
    EXPECT_EQ(lType, 1000);
    EXPECT_EQ(ObjBufferMsgType(pRecord + 24), 1001);
    void *oBack = nullptr;
    ASSERT_TRUE(ObjReconstructFromMemory(&oBack, pRecord + 8, lSize));
    EXPECT_EQ(ObjGetInteger(oBack), 5);
    ObjRelease(oBack);

    // Reset drops both records but keeps the reserved head, so the next body starts at 192 again.
    ObjBufferDescriptorReset(ptBuffer);
    long lBody = 0;
    ASSERT_TRUE(ObjSerializeToBufferNoHead(&lBody, o, ptBuffer));
    EXPECT_EQ(lBody, 16);
    ByteT abHead[3] = {9, 8, 7};
    ASSERT_TRUE(ObjSerializeToBufferCustomHead(o, ptBuffer, 3, abHead, TRUE));
    ObjBufferDescriptorGetBuffer(&pBuffer, &lUsed, ptBuffer);
    // The body without a head fills 16 bytes, so this record starts at 208. Its size word counts
    // itself, the 3 custom bytes and the body: 23.
    auto *pCustom = static_cast<ByteT *>(pBuffer) + 192 + 16;
    EXPECT_EQ(ObjGetLong(pCustom), 4 + 3 + 16);
    EXPECT_EQ(pCustom[4], 9);
    EXPECT_TRUE(ObjBufferDescriptorFree(&ptBuffer));
    EXPECT_EQ(ptBuffer, nullptr);
    ObjRelease(o);
}

/* A translator that rebuilds an object of an older shape as the current one. */
struct CurrentS {
    void *oSelf;
    int32_t lValue;
};
constexpr long kTranslatedMagic = 0xCB000103L;
int giTranslations = 0;

// Receives the reference to an object and may put another in its place. The result tells the
// reader whether it did, and the old object must be released here.
ObjTranslateResultE TranslateOld(void **poObject)
{
    void *oOld = *poObject;
    // An object that already has the current shape is left alone.
    if (strcmp(ObjGetDescriptor(oOld), "o;i;") == 0) {
        return eObjTranslateResultUnchanged;
    }
    ++giTranslations;
    CurrentS *oNew = ObjNew(CurrentS, kTranslatedMagic, "o;i;", nullptr, MemGetDefaultPoolId());
    /* old shape "o;" holds the link only */
    void **poOldLink = static_cast<void **>(oOld);
    // The link moves without a change of its count. Clearing the old field keeps the release below
    // from dropping the list that oNew now holds.
    oNew->oSelf = *poOldLink;
    *poOldLink = nullptr;
    oNew->lValue = 42;
    ObjReleaseInternal(&oOld);
    *poObject = oNew;
    return eObjTranslateResultModified;
}

TEST_F(ObjSerialTest, TranslatedObjectsReplaceEveryReferenceToTheOldShape)
{
    ASSERT_TRUE(ObjSetTranslatorInternal(sizeof(CurrentS), kTranslatedMagic, "o;i;", nullptr, TranslateOld,
                                         MemGetDefaultPoolId()));
    /* An old-shape object that links to itself through a list: its id is read inside its own body. */
    Form f;
    // The old object is given id 1 and has only the link, without the integer of the current
    // shape.
    f.Byte(2).Long(1).Long(kTranslatedMagic).Str("o;");
    // The single list item is a back reference to id 1, read while the old object is still
    // incomplete and therefore not yet translated.
    f.Byte(1).Long(LIST_MAGIC).Long(0).Long(1).Byte(0).Byte(3).Long(1).Long(LIST_MAGIC);
    void *oBack = nullptr;
    ASSERT_TRUE(ObjReconstructFromMemory(&oBack, f.b.data(), static_cast<long>(f.b.size())));
    EXPECT_EQ(giTranslations, 1);
    auto *oNew = static_cast<CurrentS *>(oBack);
    EXPECT_EQ(oNew->lValue, 42);
    ListO oList = static_cast<ListO>(oNew->oSelf);
    ASSERT_NE(oList, nullptr);
    // The reader must redirect the item stored earlier to the new object, or it would point to the
    // one the translator released.
    EXPECT_EQ(oList->oFirst->oData, oBack) << "the list still names the old object";
    // List and object hold each other, so the link is cut before both are released.
    oNew->oSelf = nullptr;
    ObjRelease(oList);
    ObjRelease(oBack);
}

/* A parent and a forked child exchange a graph over a socketpair and through a file. */
TEST_F(ObjSerialTest, GraphsCrossProcesses)
{
    ListO oList = ListNewFromPool(0, MemGetDefaultPoolId());
    ObjStringO oShared = ObjStringNew("twice");
    ListAddLastItem(oList, oShared);
    ListAddLastItem(oList, oShared);
    ObjRelease(oShared);
    // The value needs more than 32 bits, so a loss of its upper half would show in the comparison.
    ObjInt64O oBig = ObjInt64New(0x123456789ALL);
    ListPushLastItem(oList, &oBig);
    Bytes b = Serialize(oList);

    TempDir tDir("/tmp", "ktserial");
    ASSERT_NE(tDir.Path(), "");
    std::string strFile = tDir / "graph.obj";

    /* The form goes to the child over a socketpair; the child sends it back through a file. */
    int aiPair[2];
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, aiPair), 0);
    uint32_t uLen = static_cast<uint32_t>(b.size());
    ASSERT_EQ(write(aiPair[0], &uLen, 4), 4);
    // Nothing reads until the child runs, so the form has to stay small enough for the socket to
    // buffer it whole.
    ASSERT_EQ(write(aiPair[0], b.data(), b.size()), static_cast<ssize_t>(b.size()));
    // The return value becomes the child's exit status, and 1 to 4 tell which step failed.
    ChildResult r = RunInChild([&] {
        close(aiPair[0]);
        uint32_t uIn = 0;
        if (read(aiPair[1], &uIn, 4) != 4) {
            return 1;
        }
        Bytes bIn(uIn);
        size_t nGot = 0;
        // A stream may deliver the bytes in pieces. The length sent first says when to stop, as
        // the parent keeps its end open until the child is done.
        while (nGot < uIn) {
            ssize_t n = read(aiPair[1], bIn.data() + nGot, uIn - nGot);
            if (n <= 0) {
                return 2;
            }
            nGot += static_cast<size_t>(n);
        }
        void *oGot = nullptr;
        if (!ObjReconstructFromMemory(&oGot, bIn.data(), static_cast<long>(bIn.size()))) {
            return 3;
        }
        return ObjSerializeToFile(oGot, strFile.c_str()) ? 0 : 4;
    });
    close(aiPair[0]);
    close(aiPair[1]);
    ASSERT_TRUE(r.Exited(0)) << r.iStatus;

    void *oBack = nullptr;
    ASSERT_TRUE(ObjReconstructFromFile(&oBack, strFile.c_str()));
    EXPECT_TRUE(ObjCompare(oList, oBack));
    ListO oBackList = static_cast<ListO>(oBack);
    // The shared string is still one object after being written and read twice.
    EXPECT_EQ(oBackList->oFirst->oData, oBackList->oFirst->oNext->oData);
    ObjRelease(oBack);
    ObjRelease(oList);
}

} // namespace
