/*
 * object_test.cpp - the object model: template layout against the compiler's
 * layout of the matching structures, the template table and its shape
 * chains (translators, bounds on shapes from outside), creation, reference
 * counting, release (destructor order, owned parts, chains of 100000
 * objects without recursion), magic checks, names, the class registry, tag
 * lists and descriptor parsing.
 */
#include <gtest/gtest.h>

#include <csignal>
#include <cstddef>
#include <cstring>
#include <string>
#include <vector>

#include "childproc.h"
#include "context.h"
#include "objbase.h"
#include "procshm.h"
#include "tracecapture.h"

namespace {

// Holds the starting values that the tests measure against. TearDown restores the trace settings
// but does not look for leaks; a test that wants that check calls ExpectAllReleased itself. Tests
// that build templates also call it, so they rely on templates not showing up in MemUsedCount.
class ObjTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        ContextInitialize();
        // The verbose level lets through the library messages that the tests search for; the level
        // before it is kept for TearDown.
        eLevel = TraceSetLevel(eTraceLevelLibVerbose);
        lObjects = ObjCount();
        lBlocks = MemUsedCount();
    }
    void TearDown() override
    {
        TraceSetCallback(nullptr);
        TraceSetLevel(eLevel);
    }
    /* Every object and block made by the test is gone again. */
    void ExpectAllReleased()
    {
        EXPECT_EQ(ObjCount(), lObjects);
        EXPECT_EQ(MemUsedCount(), lBlocks);
    }
    long lObjects = 0;
    long lBlocks = 0;
    TraceLevelE eLevel = eTraceLevelNormal;
};

// Makes a pool copy of the text, terminator included, so "old" takes 4 bytes. Text fields are
// freed when their object is released, so a string literal must not be stored in one directly.
char *Text(const char *pstr)
{
    auto *p = static_cast<char *>(MemAllocateFromPool(static_cast<long>(strlen(pstr) + 1), MemGetDefaultPoolId()));
    strcpy(p, pstr);
    return p;
}

/* ----------------------------------------------------- layout of fields */

struct S1 { int32_t a, b; void *L, *l, *o; };
// Five bytes of inline data are followed by padding, which puts i at offset 8. S13 is the smaller
// case: three bytes put its integer at offset 4.
struct S2 { alignas(4) char c[5]; int32_t i; };
struct S3 { BooleanT b; char *s; };
struct S4 { ObjDataFieldT d; int32_t i; void *o; };
struct S5 { ObjViewInfoT v; };
struct S6 { int64 I; int32_t i; };
struct S7 { int32_t i; int64 I; };
struct S8 { UniqueT u; int32_t i; };
struct S9 { int32_t i; UniqueT u; void *p; };
struct S10 { StnzT *z; char n[16]; int32_t i; };
struct S11 { int32_t i; };
struct S12 { void *o; void *L; char n[4]; BooleanT b; };
struct S13 { char c[3]; int32_t i; char *s; };

// One row of the layout table. The vectors run in parallel with one entry for each field the
// parser accepts, so they must all have the same length; the test takes the expected field count
// from alObjOffsets.
struct LayoutCase {
    const char *pstrDescriptor;
    long lSize;                       /* sizeof the structure */
    std::vector<long> alObjOffsets;   /* offsetof each member */
    // Offsets in the database form, which start at 16 and have no alignment padding. An integer or
    // boolean takes 4 bytes, a text, stanza, binary data or owned link 8, and a unique 32. Inline
    // data takes 8 whatever its size: n16 at 24 is followed by a field at 32. Back links, pointers
    // and view information take none.
    std::vector<long> alDbOffsets;
    std::vector<ObjComponentE> aeTypes;
    std::vector<BooleanT> abPrivate;
    std::vector<long> alInline;
    // The offset just past the last field. For "i;i;L;l;o;" that is 16 + 4 + 4 + 8 + 0 + 8 = 40.
    long lDbSize;
    // TRUE in the rows made up only of numbers, uniques, inline data and plain pointers; a text, a
    // link, binary data, a stanza or view information makes it FALSE.
    BooleanT bSimple;
    // TRUE in the rows that contain a back link or a plain pointer, the two kinds that have no
    // room in the database form but still hold an address.
    BooleanT bInvalidDb;
};

// Short forms for the table below. They are not the descriptor letters: o and L both give F, l
// gives K, and n and c both give N.
const ObjComponentE B = eObjComponentBoolean, I = eObjComponentInteger, S = eObjComponentString,
                    F = eObjComponentForwardLink, K = eObjComponentBackwardLink, Z = eObjComponentStanza,
                    D = eObjComponentBinaryData, N = eObjComponentInlineData, V = eObjComponentViewInfo,
                    Q = eObjComponentInt64, U = eObjComponentUnique, P = eObjComponentPointer;

// The expected object offsets come from offsetof and sizeof, so they follow the compiler, while
// the database offsets are fixed numbers. The row "i;x;i;" has a single field because parsing ends
// at the unknown letter.
std::vector<LayoutCase> LayoutCases()
{
    return {
        {"i;i;L;l;o;", sizeof(S1),
         {offsetof(S1, a), offsetof(S1, b), offsetof(S1, L), offsetof(S1, l), offsetof(S1, o)},
         {16, 20, 24, 32, 32}, {I, I, F, K, F}, {0, 0, 0, 0, 0}, {0, 0, 0, 0, 0}, 40, FALSE, TRUE},
        {"c5;i;", sizeof(S2), {offsetof(S2, c), offsetof(S2, i)}, {16, 24}, {N, I}, {0, 0}, {5, 0}, 28, TRUE, FALSE},
        {"b;s;", sizeof(S3), {offsetof(S3, b), offsetof(S3, s)}, {16, 20}, {B, S}, {0, 0}, {0, 0}, 28, FALSE, FALSE},
        {"d;i;o;", sizeof(S4), {offsetof(S4, d), offsetof(S4, i), offsetof(S4, o)}, {16, 24, 28}, {D, I, F},
         {0, 0, 0}, {0, 0, 0}, 36, FALSE, FALSE},
        {"v;", sizeof(S5), {offsetof(S5, v)}, {16}, {V}, {0}, {0}, 16, FALSE, FALSE},
        {"I;i;", sizeof(S6), {offsetof(S6, I), offsetof(S6, i)}, {16, 24}, {Q, I}, {0, 0}, {0, 0}, 28, TRUE, FALSE},
        {"i;I;", sizeof(S7), {offsetof(S7, i), offsetof(S7, I)}, {16, 20}, {I, Q}, {0, 0}, {0, 0}, 28, TRUE, FALSE},
        {"u;i;", sizeof(S8), {offsetof(S8, u), offsetof(S8, i)}, {16, 48}, {U, I}, {0, 0}, {0, 0}, 52, TRUE, FALSE},
        {"i;u;p;", sizeof(S9), {offsetof(S9, i), offsetof(S9, u), offsetof(S9, p)}, {16, 20, 52}, {I, U, P},
         {0, 0, 0}, {0, 0, 0}, 52, TRUE, TRUE},
        {"z;n16;i;", sizeof(S10), {offsetof(S10, z), offsetof(S10, n), offsetof(S10, i)}, {16, 24, 32}, {Z, N, I},
         {0, 0, 0}, {0, 16, 0}, 36, FALSE, FALSE},
        {"i;x;i;", sizeof(S11), {offsetof(S11, i)}, {16}, {I}, {0}, {0}, 20, TRUE, FALSE},
        {"ol;Ll;n4;b", sizeof(S12), {offsetof(S12, o), offsetof(S12, L), offsetof(S12, n), offsetof(S12, b)},
         {16, 24, 32, 40}, {F, F, N, B}, {TRUE, TRUE, FALSE, FALSE}, {0, 0, 4, 0}, 44, FALSE, FALSE},
        {"c3;i;s;", sizeof(S13), {offsetof(S13, c), offsetof(S13, i), offsetof(S13, s)}, {16, 24, 28}, {N, I, S},
         {0, 0, 0}, {3, 0, 0}, 36, FALSE, FALSE},
    };
}

TEST_F(ObjTest, TemplateOffsetsMatchTheCompilersLayout)
{
    long lMagic = 0xCB100000L;
    for (const LayoutCase &c : LayoutCases()) {
        SCOPED_TRACE(c.pstrDescriptor);
        ObjTemplateT t = nullptr;
        // A fresh magic for each row keeps the shapes apart; two own shapes under one magic would
        // end the process.
        ASSERT_TRUE(ObjTemplateCreateInternal(&t, c.lSize, lMagic++, c.pstrDescriptor, nullptr));
        const ObjDbDataT *ptDb = ObjGetDbDataFromTemplate(t);
        ASSERT_EQ(ptDb->lFieldCount, static_cast<long>(c.alObjOffsets.size()));
        for (long i = 0; i < ptDb->lFieldCount; ++i) {
            EXPECT_EQ(ptDb->atFields[i].lObjOffset, c.alObjOffsets[i]) << "field " << i;
            EXPECT_EQ(ptDb->atFields[i].lDbOffset, c.alDbOffsets[i]) << "field " << i;
            EXPECT_EQ(ptDb->atFields[i].eType, c.aeTypes[i]) << "field " << i;
            EXPECT_EQ(ptDb->atFields[i].bPrivate, c.abPrivate[i]) << "field " << i;
            EXPECT_EQ(ptDb->atFields[i].lSize, c.alInline[i]) << "field " << i;
        }
        // The footer starts at the next multiple of 8 after the structure. For S2, with 12 bytes,
        // that is (12 + 7) / 8 * 8 = 16.
        long lFooter = (c.lSize + 7) / 8 * 8;
        EXPECT_EQ(ptDb->lObjSize, static_cast<long>(sizeof(ObjHeaderT)) + lFooter + static_cast<long>(sizeof(ObjFooterT)));
        EXPECT_EQ(ptDb->lDbFixedSize, c.lDbSize);
        EXPECT_EQ(t->bSimpleFormat, c.bSimple);
        EXPECT_EQ(ptDb->bInvalidDbObject, c.bInvalidDb);
        EXPECT_STREQ(ObjGetFormat(t), c.pstrDescriptor);
        EXPECT_FALSE(t->bReconstructed);
    }
}

TEST_F(ObjTest, SizeCheckAndUnknownLetters)
{
    TraceCapture::Install();
    /* The same shape from outside (-1) is accepted; a wrong own size is not. */
    ObjTemplateT t = ObjTemplateNewInternal(-1, 0xCB110001L, "i;x;i;", nullptr);
    ASSERT_NE(t, nullptr);
    // The x ends the parse, so the second i is not counted and the shape describes 4 bytes.
    EXPECT_EQ(t->tDbData.lFieldCount, 1);
    EXPECT_TRUE(t->bReconstructed);
    EXPECT_TRUE(TraceCapture::Contains("Invalid component x"));

    // "i;x;i;" describes 4 bytes but 8 are claimed. For a size given by the program itself that
    // mismatch ends the process with SIGSEGV, so the call is made in a child.
    ChildResult r = RunInChild([] {
        ObjNewInternal(8, 0xCB110002L, "i;x;i;", nullptr, MemGetDefaultPoolId());
        return 0;
    });
    EXPECT_TRUE(r.Signaled(SIGSEGV)) << r.iStatus;

    ObjTemplateT tOut = nullptr;
    // A missing descriptor or a missing place for the result is reported by FALSE and a trace
    // line; the process goes on.
    EXPECT_FALSE(ObjTemplateCreateInternal(&tOut, 4, 0xCB110003L, nullptr, nullptr));
    EXPECT_FALSE(ObjTemplateCreateInternal(nullptr, 4, 0xCB110003L, "i;", nullptr));
    EXPECT_TRUE(TraceCapture::Contains("Invalid parameters"));
}

TEST_F(ObjTest, MagicValidity)
{
    // The valid range is 0xC8000000 to 0xCFFFFFFF, tested at both ends and one step outside.
    // 0x1C8000000 has valid low 32 bits, so it fails only if the upper half of the long is looked
    // at too.
    struct { long lMagic; bool bValid; } at[] = {
        {0xD0000000L, false}, {0xC7FFFFFFL, false}, {0xC8000000L, true}, {0xCFFFFFFFL, true},
        {0, false}, {0x1C8000000L, false}, {-1L, false},
    };
    for (auto &c : at) {
        SCOPED_TRACE(c.lMagic);
        EXPECT_EQ(OBJ_MAGIC_IS_VALID(c.lMagic), c.bValid);
        EXPECT_EQ(ObjTemplateNewInternal(4, c.lMagic, "i;", nullptr) != nullptr, c.bValid);
    }
}

TEST_F(ObjTest, TableGrowsAndStaysSorted)
{
    /* 1100 classes in a scattered order: every one is found again. */
    std::vector<long> alMagics;
    // 7919 and 1100 have no common factor, so the product modulo 1100 takes each value from 0 to
    // 1099 once. For i = 1 it is 219, which gives the magic 0xCC000DB0.
    for (long i = 0; i < 1100; ++i) {
        alMagics.push_back(0xCC000000L + ((i * 7919) % 1100) * 16);
    }
    std::vector<ObjTemplateT> at;
    for (long lMagic : alMagics) {
        at.push_back(ObjTemplateNewInternal(4, lMagic, "i;", nullptr));
        ASSERT_NE(at.back(), nullptr);
    }
    // Looked up again only after all the insertions. The pointers must still match, so templates
    // may not move when the table grows or is reordered.
    for (size_t i = 0; i < alMagics.size(); ++i) {
        EXPECT_EQ(ObjTemplateNewInternal(4, alMagics[i], "i;", nullptr), at[i]);
        EXPECT_EQ(at[i]->lMagic, alMagics[i]);
    }
}

/* ----------------------------------------------------------- the chain */

ObjTranslateResultE Translate(void **) { return eObjTranslateResultUnchanged; }

// No translator is set for this magic, so there is no chain that could hold a second shape. The
// message names the requested shape first and the one already held second.
TEST_F(ObjTest, ChangedShapeWithoutTranslatorIsRefused)
{
    const long lMagic = 0xCB120001L;
    ASSERT_NE(ObjTemplateNewInternal(4, lMagic, "i;", nullptr), nullptr);
    TraceCapture::Install();
    /* From outside: that request fails, the process goes on. */
    EXPECT_EQ(ObjNewInternal(-1, lMagic, "i;i;", nullptr, MemGetDefaultPoolId()), nullptr);
    EXPECT_TRUE(TraceCapture::Contains("has changed shape from 'i;i;' to 'i;'"));
    /* The program's own class in another shape ends the process. */
    ChildResult r = RunInChild([] {
        ObjTemplateNewInternal(8, 0xCB120001L, "i;i;", nullptr);
        return 0;
    });
    EXPECT_TRUE(r.Signaled(SIGSEGV)) << r.iStatus;
}

TEST_F(ObjTest, TranslatorChainsHoldShapesFromOutside)
{
    const long lMagic = 0xCB130001L;
    // The translator goes in before the first template of the class is built;
    // TranslatorTooLateEndsTheProcess shows what happens the other way round.
    ASSERT_TRUE(ObjSetTranslatorInternal(4, lMagic, "i;", nullptr, Translate, nullptr));
    ObjTemplateT tHead = ObjTemplateNewInternal(4, lMagic, "i;", nullptr);
    ASSERT_NE(tHead, nullptr);
    /* Setting the same translator again is fine. */
    EXPECT_TRUE(ObjSetTranslatorInternal(4, lMagic, "i;", nullptr, Translate, nullptr));

    // A size of -1 marks a shape from outside. With a translator present it is kept behind the
    // head and takes over the head's translator instead of being refused.
    ObjTemplateT tOld1 = ObjTemplateNewInternal(-1, lMagic, "i;i;", nullptr);
    ObjTemplateT tOld2 = ObjTemplateNewInternal(-1, lMagic, "i;s;", nullptr);
    ASSERT_NE(tOld1, nullptr);
    ASSERT_NE(tOld2, nullptr);
    EXPECT_TRUE(tOld1->bReconstructed);
    EXPECT_EQ(tOld1->fnTranslator, Translate);
    /* Entered right behind the head: head, newest, older. */
    EXPECT_EQ(tHead->tNextTemplate, tOld2);
    EXPECT_EQ(tOld2->tNextTemplate, tOld1);
    /* The same shape again is found on the chain. */
    EXPECT_EQ(ObjTemplateNewInternal(-1, lMagic, "i;i;", nullptr), tOld1);
    EXPECT_EQ(ObjTemplateNewInternal(4, lMagic, "i;", nullptr), tHead);

    void *o = ObjNewInternal(-1, lMagic, "i;s;", nullptr, MemGetDefaultPoolId());
    ASSERT_NE(o, nullptr);
    // The object belongs to the template of its own shape, not to the head, so its fields are
    // released by the layout it was created with.
    EXPECT_EQ(ObjGetTemplateFromObject(o), tOld2);
    EXPECT_EQ(ObjGetTranslator(o), Translate);
    *static_cast<char **>(static_cast<void *>(static_cast<char *>(o) + 8)) = Text("old");
    // The text sits at offset 8: 4 bytes of integer, then 4 of padding. Releasing the object has
    // to free it, or the block count at the end is off.
    ObjRelease(o);

    /* A second own shape conflicts and ends the process. */
    ChildResult r = RunInChild([] {
        ObjTemplateNewInternal(8, 0xCB130001L, "b;b;", nullptr);
        return 0;
    });
    EXPECT_TRUE(r.Signaled(SIGSEGV)) << r.iStatus;

    /* A bounded number of shapes per class. */
    TraceCapture::Install();
    // Starts at 3 for the head and the two shapes already behind it, so the limit checked below
    // includes the head.
    long lMade = 3;
    for (int i = 0; i < 20; ++i) {
        std::string strShape = "i;";
        // Each round adds one more boolean ("i;b;", "i;b;b;" and so on), so no request is met by a
        // shape already on the chain.
        for (int j = 0; j <= i; ++j) {
            strShape += "b;";
        }
        if (ObjTemplateNewInternal(-1, lMagic, strShape.c_str(), nullptr) != nullptr) {
            lMade++;
        }
    }
    EXPECT_EQ(lMade, OBJ_MAX_SHAPES_PER_MAGIC);
    EXPECT_TRUE(TraceCapture::Contains("has too many shapes"));
    ExpectAllReleased();
}

// Here the shape from outside arrives first and is the head for a while. When the program's own
// shape is created it takes that place, and the older one stays reachable behind it.
TEST_F(ObjTest, OwnShapeReplacesAReconstructedHead)
{
    const long lMagic = 0xCB140001L;
    ASSERT_TRUE(ObjSetTranslatorInternal(-1, lMagic, "s;", nullptr, Translate, nullptr));
    ObjTemplateT tOutside = ObjTemplateNewInternal(-1, lMagic, "s;", nullptr);
    ObjTemplateT tOwn = ObjTemplateNewInternal(4, lMagic, "i;", nullptr);
    ASSERT_NE(tOwn, nullptr);
    EXPECT_FALSE(tOwn->bReconstructed);
    EXPECT_EQ(tOwn->tNextTemplate, tOutside);
    EXPECT_EQ(ObjTemplateNewInternal(-1, lMagic, "s;", nullptr), tOutside);
    // Compares pointers, not text: the lookup by magic has to give the name held by the new head.
    EXPECT_EQ(ObjNameFromMagic(lMagic), tOwn->pstrName);
}

// Releasing the object does not help, because its template stays. Once a template exists without a
// translator, adding one ends the process.
TEST_F(ObjTest, TranslatorTooLateEndsTheProcess)
{
    ChildResult r = RunInChild([] {
        void *o = ObjNewInternal(4, 0xCB150001L, "i;", nullptr, MemGetDefaultPoolId());
        ObjRelease(o);
        ObjSetTranslatorInternal(4, 0xCB150001L, "i;", nullptr, Translate, nullptr);
        return 0;
    });
    EXPECT_TRUE(r.Signaled(SIGSEGV)) << r.iStatus;
}

TEST_F(ObjTest, ShapesFromOutsideAreBounded)
{
    // Runs in a child because it uses up the allowance for shapes from outside, which later tests
    // in this process need. The exit codes 1 to 4 tell in the failure output which check went
    // wrong.
    ChildResult r = RunInChild([] {
        /* Absurd inline sizes from outside are refused, not allocated. */
        if (ObjTemplateNewInternal(-1, 0xCB160001L, "n99999999999999999999;", nullptr) != nullptr ||
            ObjTemplateNewInternal(-1, 0xCB160002L, "n9999999;n9999999;n9999999;n9999999;n9999999;n9999999;n9999999;", nullptr) != nullptr) {
            return 4;
        }
        long lMade = 0;
        long lMagic = 0xCD000000L;
        // The factor of 2 ends the loop even if no limit takes effect.
        while (lMade < 2 * OBJ_MAX_RECONSTRUCTED_TEMPLATES &&
               ObjTemplateNewInternal(-1, lMagic++, "i;b;", nullptr) != nullptr) {
            lMade++;
        }
        /* Earlier tests of this process may have used a few. */
        if (lMade > OBJ_MAX_RECONSTRUCTED_TEMPLATES || lMade < OBJ_MAX_RECONSTRUCTED_TEMPLATES - 64) {
            return 1;
        }
        /* Further shapes fail cleanly; own classes still work. */
        if (ObjNewInternal(-1, lMagic + 1, "s;", nullptr, MemGetDefaultPoolId()) != nullptr) {
            return 2;
        }
        // A real size makes this a class of the program, which does not count against the limit
        // for shapes from outside.
        void *o = ObjNewInternal(4, lMagic + 2, "i;", nullptr, MemGetDefaultPoolId());
        if (o == nullptr) {
            return 3;
        }
        ObjRelease(o);
        return 0;
    });
    EXPECT_TRUE(r.Exited(0)) << r.iStatus;
}

/* -------------------------------------------------- creation, release */

struct Node { int32_t lValue; void *oNext; };        /* "i;o;" */
// The owned link comes before the text here, while in Node it is the last field.
// LongChainsReleaseWithoutRecursion uses both orders.
struct Holder { void *oChild; char *pstrName; };    /* "o;s;" */
const long kNodeMagic = 0xCB200001L;
const long kHolderMagic = 0xCB200002L;

// Sets the value only. Tests release such nodes without touching oNext, so they rely on the links
// of a new object being null.
Node *NewNode(int32_t lValue)
{
    auto *o = static_cast<Node *>(ObjNewInternal(sizeof(Node), kNodeMagic, "i;o;", nullptr, MemGetDefaultPoolId()));
    o->lValue = lValue;
    return o;
}

TEST_F(ObjTest, CreateReferenceRelease)
{
    long lAllocations = ObjAllocations();
    Node *o = NewNode(1);
    ASSERT_NE(o, nullptr);
    EXPECT_EQ(OBJ_HEADER(o)->lRefCount, 1);
    EXPECT_EQ(ObjCount(), lObjects + 1);
    EXPECT_EQ(ObjAllocations(), lAllocations + 1);
    EXPECT_GE(ObjMax(), ObjCount());
    // The header is the start of the memory block, so it is the address that the pool lookup
    // needs, not the object pointer.
    EXPECT_EQ(MemGetBlockPool(OBJ_HEADER(o)), MemGetDefaultPoolId());

    Node *oShared = ObjIncRefCount(o) ? o : nullptr;
    ASSERT_EQ(oShared, o);
    // The variable is set to null although the object lives on through oShared. ObjCount counts
    // objects, not references, so it does not drop until the second release.
    EXPECT_TRUE(ObjRelease(o));
    EXPECT_EQ(o, nullptr);
    EXPECT_EQ(ObjCount(), lObjects + 1);
    EXPECT_EQ(OBJ_HEADER(oShared)->tTemplate->lCount, 1);
    EXPECT_TRUE(ObjRelease(oShared));
    EXPECT_EQ(ObjCount(), lObjects);

    void *oNull = nullptr;
    EXPECT_FALSE(ObjReleaseInternal(&oNull));
    EXPECT_FALSE(ObjReleaseInternal(nullptr));
    EXPECT_FALSE(ObjIncRefCount(nullptr));

    void *oCreated = nullptr;
    EXPECT_TRUE(ObjCreateInternal(&oCreated, sizeof(Node), kNodeMagic, "i;o;", nullptr, MemGetDefaultPoolId()));
    EXPECT_TRUE(ObjCheck(oCreated));
    EXPECT_TRUE(ObjRelease(oCreated));
    // A magic outside the class range gives null; it does not end the process.
    EXPECT_EQ(ObjNewInternal(4, 0x12345678L, "i;", nullptr, MemGetDefaultPoolId()), nullptr);
    ExpectAllReleased();
}

TEST_F(ObjTest, CountersAreMirroredToTheProcessDetails)
{
    ProcDetailsT tDetails{};
    // Points the context at a local structure, into which creation and release then write their
    // counters.
    gtQbContext.sProcess.ptDetails = &tDetails;
    Node *o = NewNode(1);
    EXPECT_EQ(tDetails.lObjCount, ObjCount());
    EXPECT_EQ(tDetails.lObjAllocations, ObjAllocations());
    EXPECT_EQ(tDetails.lObjMax, ObjMax());
    ObjRelease(o);
    EXPECT_EQ(tDetails.lObjCount, lObjects);
    // Has to be undone before tDetails goes out of scope, or later object calls would write to a
    // dead stack frame.
    gtQbContext.sProcess.ptDetails = nullptr;
}

TEST_F(ObjTest, ReleaseFreesOwnedParts)
{
    // The text, the binary data, the L link and the name in the view information belong to the
    // object; the l link does not. A part that is missed shows up in the object or block count.
    struct Owner { char *s; ObjDataFieldT d; void *L; void *l; ObjViewInfoT v; };
    const char *pstrDesc = "s;d;L;l;v;";
    auto *o = static_cast<Owner *>(ObjNewInternal(sizeof(Owner), 0xCB210001L, pstrDesc, nullptr, MemGetDefaultPoolId()));
    ASSERT_NE(o, nullptr);
    Node *oLinked = NewNode(2);
    Node *oBack = NewNode(3);
    o->s = Text("text");
    o->d.pData = MemAllocateFromPool(100, MemGetDefaultPoolId());
    o->d.lSize = 100;
    o->L = oLinked;
    o->l = oBack;
    o->v.pstrName = Text("view");
    ObjRelease(o);
    /* The owned link went with it; the back link did not. */
    EXPECT_EQ(ObjCount(), lObjects + 1);
    EXPECT_TRUE(ObjCheckType(oBack, kNodeMagic));
    ObjRelease(oBack);
    ExpectAllReleased();
}

/* Order of events seen by destructors. */
std::vector<std::string> gaEvents;

// Called in the middle of a release, before the fields are freed. It adds one entry per object,
// for example "outer whole", so that the test can check both the order and the state of the
// object.
void HolderDestructor(void *oObject)
{
    auto *o = static_cast<Holder *>(oObject);
    /* Still whole: the magic, the text and the child are intact. */
    long lMagic = 0;
    bool bWhole = ObjGetMagic(o, &lMagic) && lMagic == kHolderMagic && o->pstrName != nullptr &&
                  (o->oChild == nullptr || ObjCheckType(o->oChild, kHolderMagic));
    gaEvents.push_back(std::string(o->pstrName != nullptr ? o->pstrName : "?") + (bWhole ? " whole" : " broken"));
    /* A release of the dying object itself is refused. */
    void *oSelf = oObject;
    // Either a TRUE result or a pointer set to null adds an extra entry, which makes the
    // comparison in the test fail.
    if (ObjReleaseInternal(&oSelf) || oSelf == nullptr) {
        gaEvents.push_back("self release accepted");
    }
}

TEST_F(ObjTest, DestructorRunsFirstWithTheObjectWhole)
{
    auto NewHolder = [](const char *pstrName) {
        auto *o = static_cast<Holder *>(
            ObjNewInternal(sizeof(Holder), kHolderMagic, "o;s;", HolderDestructor, MemGetDefaultPoolId()));
        o->pstrName = Text(pstrName);
        return o;
    };
    gaEvents.clear();
    Holder *oOuter = NewHolder("outer");
    // The reference from creation passes to the link, so inner needs no release of its own.
    oOuter->oChild = NewHolder("inner");
    ObjRelease(oOuter);
    EXPECT_EQ(gaEvents, (std::vector<std::string>{"outer whole", "inner whole"}));
    ExpectAllReleased();
}

TEST_F(ObjTest, LongChainsReleaseWithoutRecursion)
{
    // Deep enough that a release which called itself once per link would need 100000 nested calls.
    const long kDepth = 100000;
    /* The link is the last owned field. */
    Node *oHead = NewNode(0);
    Node *oTail = oHead;
    for (long i = 1; i < kDepth; ++i) {
        // With a single reference on each node, releasing the head has to carry through the whole
        // chain.
        oTail->oNext = NewNode(static_cast<int32_t>(i));
        oTail = static_cast<Node *>(oTail->oNext);
    }
    EXPECT_EQ(ObjCount(), lObjects + kDepth);
    ObjRelease(oHead);
    ExpectAllReleased();

    /* The link comes before another owned field. */
    auto *oTop = static_cast<Holder *>(ObjNewInternal(sizeof(Holder), 0xCB200003L, "o;s;", nullptr, MemGetDefaultPoolId()));
    Holder *oAt = oTop;
    for (long i = 1; i < kDepth; ++i) {
        // Every holder except the last gets a text, so there is still a field to free after the
        // link has been followed.
        oAt->pstrName = Text("x");
        oAt->oChild = ObjNewInternal(sizeof(Holder), 0xCB200003L, "o;s;", nullptr, MemGetDefaultPoolId());
        oAt = static_cast<Holder *>(oAt->oChild);
    }
    ObjRelease(oTop);
    ExpectAllReleased();
}

/* List and tree nodes: the item first, then the following nodes. */
struct ListNodeRec { void *oNext, *oPrevious, *oData, *oHeader; };
// oNext stands before oChild here, yet the test expects the child's subtree to go first. In
// ListNodeRec, too, oNext is the first field but the item is released before the next node. The
// release order for these two classes is therefore not plain field order.
struct TreeNodeRec { void *oData, *oTree, *oParent, *oNext, *oPrevious, *oChild; BooleanT b; void *oLast; };

std::vector<int32_t> gaReleased;
// Destructor of the items. It notes the value while the item can still be read, which records the
// order of release.
void RecordRelease(void *oObject) { gaReleased.push_back(static_cast<Node *>(oObject)->lValue); }

TEST_F(ObjTest, NodeChainsReleaseItemsInOrder)
{
    const long kItemMagic = 0xCB220001L;
    auto NewItem = [&](int32_t lValue) {
        auto *o = static_cast<Node *>(ObjNewInternal(sizeof(Node), kItemMagic, "i;o;", RecordRelease, MemGetDefaultPoolId()));
        o->lValue = lValue;
        return o;
    };
    const long kCount = 100000;
    gaReleased.clear();
    ListNodeRec *oFirst = nullptr, *oPrev = nullptr;
    for (long i = 0; i < kCount; ++i) {
        auto *o = static_cast<ListNodeRec *>(
            ObjNewInternal(sizeof(ListNodeRec), LISTNODE_MAGIC, "L;l;L;l;", nullptr, MemGetDefaultPoolId()));
        o->oData = NewItem(static_cast<int32_t>(i));
        // A back link holds no reference, so the nodes do not keep each other alive.
        o->oPrevious = oPrev;
        if (oPrev != nullptr) {
            oPrev->oNext = o;
        } else {
            oFirst = o;
        }
        oPrev = o;
    }
    ObjRelease(oFirst);
    // Checked before the loop, which would otherwise read past the end if fewer items were
    // released.
    ASSERT_EQ(static_cast<long>(gaReleased.size()), kCount);
    for (long i = 0; i < kCount; ++i) {
        ASSERT_EQ(gaReleased[static_cast<size_t>(i)], i);
    }
    ExpectAllReleased();

    /* A tree node: its object, its first child, then its following siblings. */
    gaReleased.clear();
    auto NewTreeNode = [&](int32_t lValue) {
        auto *o = static_cast<TreeNodeRec *>(ObjNewInternal(sizeof(TreeNodeRec), TREENODE_MAGIC, "o;l;l;o;l;o;b;l;",
                                                            nullptr, MemGetDefaultPoolId()));
        o->oData = NewItem(lValue);
        return o;
    };
    // The numbers are given out in the expected order of release: root 0, its child 1, the
    // grandchild 2, then the root's siblings from 3 on. The final loop can then compare position
    // with value.
    TreeNodeRec *oRoot = NewTreeNode(0);
    oRoot->oChild = NewTreeNode(1);
    static_cast<TreeNodeRec *>(oRoot->oChild)->oChild = NewTreeNode(2);
    TreeNodeRec *oSibling = oRoot;
    for (int32_t i = 3; i < kCount; ++i) {
        oSibling->oNext = NewTreeNode(i);
        oSibling = static_cast<TreeNodeRec *>(oSibling->oNext);
    }
    ObjRelease(oRoot);
    ASSERT_EQ(static_cast<long>(gaReleased.size()), kCount);
    for (long i = 0; i < kCount; ++i) {
        ASSERT_EQ(gaReleased[static_cast<size_t>(i)], i);
    }
    ExpectAllReleased();
}

/* --------------------------------------------------------- magic checks */

TEST_F(ObjTest, MagicChecksAndCorruption)
{
    TraceCapture::Install();
    Node *o = NewNode(1);
    // Preset to a value other than 0, so that the later check for 0 proves the failed call wrote
    // to it.
    long lMagic = 1;
    EXPECT_TRUE(ObjGetMagic(o, &lMagic));
    EXPECT_EQ(lMagic, kNodeMagic);
    EXPECT_TRUE(ObjHasValidGlobalMagic(o));
    EXPECT_TRUE(ObjCheckTypeInternal(o, kNodeMagic));
    EXPECT_FALSE(ObjCheckTypeInternal(o, kHolderMagic));
    // A null object passes when the type asked for is 0, the value ObjGetMagic reports for a null
    // object.
    EXPECT_TRUE(ObjCheckTypeInternal(nullptr, 0));
    EXPECT_FALSE(ObjGetMagic(nullptr, &lMagic));
    EXPECT_EQ(lMagic, 0);

    /* A footer that disagrees. */
    auto *ptFooter = static_cast<ObjFooterT *>(OBJ_HEADER(o)->pFooter);
    // The magic is held both in the header and in the footer. Changing one makes them disagree, as
    // they would after a write past the end of the object.
    ptFooter->lMagic = kHolderMagic;
    lMagic = 1;
    EXPECT_FALSE(ObjGetMagic(o, &lMagic));
    EXPECT_EQ(lMagic, 0);
    EXPECT_TRUE(TraceCapture::Contains("Start/end magic disagree - object is corrupt cb200001 cb200002"));
    EXPECT_FALSE(ObjCheck(o));
    EXPECT_TRUE(ObjCheckTypeInternal(o, 0));
    void *oCopy = o;
    // A refused release returns FALSE and leaves the pointer set, unlike a successful one, which
    // clears it.
    EXPECT_FALSE(ObjReleaseInternal(&oCopy));
    EXPECT_EQ(oCopy, o);
    EXPECT_TRUE(TraceCapture::Contains("ObjRelease - Corrupt object at"));
    // The footer is repaired before the header is damaged, so the next checks meet one fault at a
    // time.
    ptFooter->lMagic = kNodeMagic;

    /* A header magic that is not a class magic. */
    OBJ_HEADER(o)->lMagic = 0x1234;
    EXPECT_FALSE(ObjGetMagic(o, &lMagic));
    EXPECT_TRUE(TraceCapture::Contains("Magic number is present but invalid"));
    EXPECT_FALSE(ObjIncRefCount(o));
    EXPECT_FALSE(ObjRelease(oCopy));
    EXPECT_TRUE(TraceCapture::Contains("ObjRelease - Invalid Magic for object at"));
    EXPECT_EQ(ObjNameFromObject(o), std::string("Invalid Object"));
    EXPECT_EQ(ObjGetDescriptor(o), nullptr);
    // Without the right header magic the release below would be refused and the object would
    // remain in the counts.
    OBJ_HEADER(o)->lMagic = kNodeMagic;
    // The refused calls must not have touched the reference count.
    EXPECT_EQ(OBJ_HEADER(o)->lRefCount, 1);
    ObjRelease(o);
    ExpectAllReleased();
}

/* ---------------------------------------------------------------- names */

TEST_F(ObjTest, Names)
{
    EXPECT_STREQ(ObjNameFromMagic(0), "No Magic");
    EXPECT_STREQ(ObjNameFromMagic(0x1234), "Invalid Magic");
    // Must come before the template is created below; from then on the same magic has a generated
    // name.
    EXPECT_STREQ(ObjNameFromMagic(0xCB300001L), "Unknown Object");
    EXPECT_STREQ(ObjNameFromObject(nullptr), "NULL Object");

    ObjTemplateT t = ObjTemplateNewInternal(4, 0xCB300001L, "i;", nullptr);
    EXPECT_STREQ(t->pstrName, "Unknown object magic 0xcb300001");
    EXPECT_STREQ(ObjNameFromMagic(0xCB300001L), "Unknown object magic 0xcb300001");

    /* Naming at run time renames the template; once only. */
    EXPECT_TRUE(ObjSetObjName(0xCB300001L, "MY_CLASS"));
    EXPECT_STREQ(ObjNameFromMagic(0xCB300001L), "MY_CLASS");
    // The first name given stays; a second one for the same magic is refused.
    EXPECT_FALSE(ObjSetObjName(0xCB300001L, "OTHER"));
    EXPECT_FALSE(ObjSetObjName(0xCB300002L, ""));
    EXPECT_FALSE(ObjSetObjName(0xCB300002L, nullptr));
    EXPECT_FALSE(ObjSetObjName(0x1234, "BAD"));
    // The registry already names this class, so it cannot be renamed at run time.
    EXPECT_FALSE(ObjSetObjName(LIST_MAGIC, "MY_LIST"));
    /* A name given before the template exists is used when it is built. */
    EXPECT_TRUE(ObjSetObjName(0xCB300003L, "LATER"));
    void *o = ObjNewInternal(4, 0xCB300003L, "i;", nullptr, MemGetDefaultPoolId());
    EXPECT_STREQ(ObjNameFromObject(o), "LATER");
    ObjRelease(o);
}

// Walks the table up to the row with a null name. Names must rise strictly, so none occurs twice,
// but a magic may, and then its first row gives the name.
TEST_F(ObjTest, RegistryNamesEveryClassItHolds)
{
    long lRows = 0;
    for (const ClassEntryT *p = gtClasses; p->pstrClassName != nullptr; ++p, ++lRows) {
        SCOPED_TRACE(p->pstrClassName);
        EXPECT_TRUE(OBJ_MAGIC_IS_VALID(p->lMagic));
        /* The first row with a magic names it. */
        const ClassEntryT *ptFirst = gtClasses;
        // Needs no end check, because the search reaches row p at the latest.
        while (ptFirst->lMagic != p->lMagic) {
            ++ptFirst;
        }
        EXPECT_STREQ(ObjRegistryName(p->lMagic), ptFirst->pstrClassName);
        if (lRows > 0) {
            EXPECT_LT(strcmp(p[-1].pstrClassName, p->pstrClassName), 0);
        }
    }
    EXPECT_GT(lRows, 300);
    EXPECT_EQ(gtClasses[lRows].lMagic, 0);
    EXPECT_EQ(ObjRegistryName(0xCB3FFFFFL), nullptr);

    /* Templates take the registry's name. */
    struct { long lMagic; const char *pstrName; } at[] = {
        {LIST_MAGIC, "LIST"}, {OBJ_DSTRING_MAGIC, "OBJ_DSTRING"}, {0xC8CD2676L, "MSG_ADDRESS"},
        {0xCC52F34EL, "TASK_CONTEXT"}, {0xC9F8E0F0L, "NDMP_SNAP_NOTIFY_DELETE_END_POST"},
    };
    for (auto &c : at) {
        /* The class's own module may have built its template already. */
        ObjTemplateNewInternal(-1, c.lMagic, "b;b;b;b;b;b;b;", nullptr);
        EXPECT_STREQ(ObjNameFromMagic(c.lMagic), c.pstrName);
    }
}

/* ------------------------------------------------------------ tag lists */

struct Tagged { int32_t lValue; BooleanT bFlag; char *pstrName; };
const long kTaggedMagic = 0xCB400001L;

Tagged *NewTagged()
{
    return static_cast<Tagged *>(ObjNewInternal(sizeof(Tagged), kTaggedMagic, "i;b;s;", nullptr, MemGetDefaultPoolId()));
}

// Turns its arguments into a va_list, the form this entry point takes. The list is read once and
// closed before returning.
BooleanT ApplyList(void *o, ...)
{
    va_list tArgs;
    va_start(tArgs, o);
    BooleanT b = ObjSetFromTagsVAListInternal(o, tArgs);
    va_end(tArgs);
    return b;
}

TEST_F(ObjTest, TagLists)
{
    TraceCapture::Install();
    Tagged *o = NewTagged();
    // -2 opens the list and -1 closes it; between them stand pairs of field index and value, so 0,
    // 5 sets lValue to 5. The numbers are written as long because variadic arguments are not
    // converted to the type the callee reads.
    EXPECT_TRUE(ObjSetFromTagsVA(o, -2L, 0L, 5L, -1L));
    EXPECT_EQ(o->lValue, 5);
    // A list that starts with 0 is accepted and sets nothing.
    EXPECT_TRUE(ObjSetFromTagsVA(o, 0L));
    // Field 2 is set twice and the later value stays. The first text has to be freed on the way,
    // which the block count at the end shows.
    EXPECT_TRUE(ApplyList(o, -2L, 1L, 1L, 2L, "first", 2L, "second", -1L));
    EXPECT_EQ(o->bFlag, TRUE);
    EXPECT_STREQ(o->pstrName, "second");
    EXPECT_TRUE(ObjSetFromTagsVA(o, -2L, 2L, static_cast<const char *>(nullptr), -1L));
    EXPECT_EQ(o->pstrName, nullptr);

    /* An index beyond the fields stops the list. */
    EXPECT_FALSE(ObjSetFromTagsVA(o, -2L, 7L, 1L, 0L, 9L, -1L));
    EXPECT_EQ(o->lValue, 5);
    EXPECT_TRUE(TraceCapture::Contains(
        "Unsupported field type for tag. Tag value 7, field type 0, obj type 'Unknown object magic 0xcb400001'"));
    // A list has to start with -2 or 0; with 3 it is refused before a field is set.
    EXPECT_FALSE(ObjSetFromTagsVA(o, 3L, 0L, 1L, -1L));
    EXPECT_TRUE(TraceCapture::Contains("Bad tags list for object type 'Unknown object magic 0xcb400001', starting with tag value 3"));

    /* The stepper sets the object being created. */
    EXPECT_TRUE(ObjSetTagObjCreating(o));
    EXPECT_EQ(gtQbContext.sObject.lTagObjCreatingMagic, kTaggedMagic);
    // Takes no object argument: it works on the one set by ObjSetTagObjCreating.
    EXPECT_TRUE(ObjSetFromTagsStepperInternal(-2L, 0L, 9L, 2L, "stepped", -1L));
    EXPECT_EQ(o->lValue, 9);
    EXPECT_STREQ(o->pstrName, "stepped");
    // Cleared before the release, so that the context is not left set to an object that is gone.
    EXPECT_TRUE(ObjSetTagObjCreating(nullptr));
    ObjRelease(o);
    ExpectAllReleased();
}

/* ------------------------------------------------------- descriptors */

TEST(ObjDescriptor, Components)
{
    // The components start at offsets 0, 2 and 7. The last has no semicolon, so the step after it
    // lands on the terminator at 8 instead of running past it.
    const char *pstr = "i;n16l;o";
    EXPECT_EQ(ObjFirstComponent(pstr), pstr);
    EXPECT_EQ(ObjNextComponent(pstr), pstr + 2);
    EXPECT_EQ(ObjNextComponent(pstr + 2), pstr + 7);
    EXPECT_EQ(ObjNextComponent(pstr + 7), pstr + 8);
    EXPECT_EQ(*ObjNextComponent(pstr + 7), '\0');
    EXPECT_EQ(ObjNextComponent(nullptr), nullptr);

    // An l after a type letter is the modifier with value 2, while an l on its own is a back link.
    // An unknown modifier, as in "oq;", is ignored. For inline data lUsed is the number as written
    // and lSize the room it takes, so 5 becomes 8 and 16 stays 16.
    struct { const char *pstrComp; ObjComponentE eType; long lModifiers, lUsed, lSize; } at[] = {
        {"b;", eObjComponentBoolean, 0, 0, 0},   {"s", eObjComponentString, 0, 0, 0},
        {"ol;", eObjComponentForwardLink, 2, 0, 0}, {"Ll;", eObjComponentForwardLink, 2, 0, 0},
        {"l;", eObjComponentBackwardLink, 0, 0, 0}, {"n5;", eObjComponentInlineData, 0, 5, 8},
        {"c16l;", eObjComponentInlineData, 2, 16, 16}, {"n2166784;", eObjComponentInlineData, 0, 2166784, 2166784},
        {"oq;", eObjComponentForwardLink, 0, 0, 0}, {"x;", eObjComponentInvalid, 0, 0, 0},
        {"", eObjComponentInvalid, 0, 0, 0},      {"I;", eObjComponentInt64, 0, 0, 0},
        {"u;", eObjComponentUnique, 0, 0, 0},     {"p;", eObjComponentPointer, 0, 0, 0},
        {"z;", eObjComponentStanza, 0, 0, 0},     {"d;", eObjComponentBinaryData, 0, 0, 0},
        {"v;", eObjComponentViewInfo, 0, 0, 0},
    };
    for (auto &c : at) {
        SCOPED_TRACE(c.pstrComp);
        EXPECT_EQ(ObjComponentDatatype(c.pstrComp), c.eType);
        EXPECT_EQ(ObjComponentModifiers(c.pstrComp), c.lModifiers);
        EXPECT_EQ(ObjInlineSizeUsed(c.pstrComp), c.lUsed);
        EXPECT_EQ(ObjInlineSize(c.pstrComp), c.lSize);
    }
    EXPECT_EQ(ObjComponentModifiers(nullptr), 0);
}

TEST_F(ObjTest, ViewInfoAndStanzaSeam)
{
    // Static, so that the hook can count without capturing anything.
    static int iReleased = 0;
    // The blocks made below are plain memory, not real stanzas, so for this test the hook only
    // counts and frees them.
    ObjSetStanzaReleaseHook([](StnzT **pp) -> BooleanT {
        iReleased++;
        MemFreeInternal(reinterpret_cast<void **>(pp));
        return TRUE;
    });
    struct Viewable { ObjViewInfoT v; StnzT *z; };
    auto *o = static_cast<Viewable *>(ObjNewInternal(sizeof(Viewable), 0xCB500001L, "v;z;", nullptr, MemGetDefaultPoolId()));
    o->v.lType = 7;
    o->v.pstrName = Text("node");
    o->v.pStanza = static_cast<StnzT *>(MemAllocateFromPool(16, MemGetDefaultPoolId()));
    o->z = static_cast<StnzT *>(MemAllocateFromPool(16, MemGetDefaultPoolId()));
    ObjViewInfoT tInfo;
    // tInfo receives the same pointers that the object holds, not copies, so they remain the
    // object's to free.
    EXPECT_TRUE(ObjGetViewInfo(&tInfo, o));
    EXPECT_EQ(tInfo.lType, 7);
    EXPECT_EQ(tInfo.pstrName, o->v.pstrName);
    EXPECT_EQ(tInfo.pStanza, o->v.pStanza);
    Node *oNode = NewNode(1);
    // An object without view information gives FALSE, and tInfo is reset to -1 and null, so the
    // values from the call before do not linger.
    EXPECT_FALSE(ObjGetViewInfo(&tInfo, oNode));
    EXPECT_EQ(tInfo.lType, -1);
    EXPECT_EQ(tInfo.pstrName, nullptr);
    EXPECT_FALSE(ObjGetViewInfo(nullptr, o));
    ObjRelease(oNode);
    ObjRelease(o);
    // One call for the stanza in the view information and one for the z field.
    EXPECT_EQ(iReleased, 2);
    ObjSetStanzaReleaseHook(nullptr);
    ExpectAllReleased();
}

} // namespace
