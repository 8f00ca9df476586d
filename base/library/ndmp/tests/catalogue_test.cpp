/*
 * catalogue_test.cpp - the message and object tables: every object row
 * compiles into one engine in table order and carries the class registry's
 * name for its magic, every row's object survives an encoding and a
 * decoding with distinct values in every field, and the message tables
 * have their rows, unique codes and only classes loaded before them.
 */
#include <set>

#include "xdrfixture.h"
#include "xdrinternal.h"

namespace {

using ktxdr::XdrArm;
using ktxdr::XdrField;
using ktxdr::XdrTemplate;

/* Fills an object with values that differ from field to field and row to row. */
class Filler {
public:
    explicit Filler(long lSeed) : m_lNext(lSeed) {}

    // Makes one instance from the compiled template and writes each field at its offset, in
    // template order. Nested objects, list elements and union bodies come back through here and
    // draw on the same counter, so two fillers with equal seeds build equal objects. The caller
    // releases the result.
    void *Make(const XdrTemplate *ptTemplate)
    {
        void *o = ObjTemplateNewInstanceFromPool(ptTemplate->tObjTemplate, MemGetDefaultPoolId());
        auto *pb = static_cast<ByteT *>(o);
        for (const XdrField &tField : ptTemplate->vFields) {
            // Fill needs the start of the object as well as the field's slot because a union
            // writes in two places: its tag in the slot and its body at lObjectOffset.
            Fill(tField, pb + tField.lOffset, pb);
        }
        return o;
    }

private:
    long Next() { return m_lNext++; }
    ListO List(const XdrTemplate *ptTemplate)
    {
        // Two elements make the count and the order of a list matter. A braced list is evaluated
        // left to right, so the first element takes the lower counter values.
        return ListOf(ptTemplate->lMagic, {Make(ptTemplate), Make(ptTemplate)});
    }
    void Fill(const XdrField &tField, ByteT *pbSlot, ByteT *pbObject)
    {
        switch (tField.eType) {
        case eXdrComponentBoolean: {
            // A boolean takes nothing from the counter. Any nonzero value is sent as 1, so a
            // larger one would not come back as it was stored.
            int32_t l = 1;
            memcpy(pbSlot, &l, 4);
            break;
        }
        case eXdrComponentInteger: {
            // For small counters this repeats one byte through the word: 2 gives 0x02020202. The
            // cast keeps the low 32 bits, so 128 gives 0x80808080, a negative number, and 256
            // gives 0x01010100.
            int32_t l = static_cast<int32_t>(Next() * 0x01010101L);
            memcpy(pbSlot, &l, 4);
            break;
        }
        case eXdrComponentShort:
        case eXdrComponentChar: {
            // The slot is four bytes wide even for these narrow kinds. The mask keeps 15 or 7
            // bits, so the value fits whether the field is signed or not, and odd values of signed
            // fields turn negative to exercise sign extension. For a signed char, 1001 & 0x7F is
            // 105 and is stored as -105.
            long lMask = tField.eType == eXdrComponentShort ? 0x7FFF : 0x7F;
            int32_t l = static_cast<int32_t>(Next() & lMask);
            if (!tField.bUnsigned && (l & 1) != 0) {
                l = -l;
            }
            memcpy(pbSlot, &l, 4);
            break;
        }
        case eXdrComponentInt64: {
            // The two halves get different numbers, so swapped words would show: 5 gives
            // 0x000000050000000F.
            int64_t ll = static_cast<int64_t>(Next()) * 0x0000000100000003LL;
            memcpy(pbSlot, &ll, 8);
            break;
        }
        case eXdrComponentString: {
            char *pstr = Text(("text-" + std::to_string(Next())).c_str());
            memcpy(pbSlot, &pstr, sizeof(pstr));
            break;
        }
        case eXdrComponentData: {
            long l = Next();
            // Lengths run from 1 to 7 bytes, which covers each amount of padding XDR can add to
            // reach a multiple of four. A counter of 9 gives three bytes: 9, 10 and 11.
            std::vector<uint8_t> v(static_cast<size_t>(l % 7 + 1));
            for (size_t n = 0; n < v.size(); ++n) {
                v[n] = static_cast<uint8_t>(l + static_cast<long>(n));
            }
            ObjDataFieldT t = Data(v);
            // This copies the size and the pointer, not the bytes. The bytes then go with the
            // object when it is released, as the block count at the end of the round trip test
            // requires.
            memcpy(pbSlot, &t, sizeof(t));
            break;
        }
        case eXdrComponentFixed:
            // A fixed field lies inside the object itself, so its lSize bytes are written in place
            // and no pointer is stored.
            for (long n = 0; n < tField.lSize; ++n) {
                pbSlot[n] = static_cast<ByteT>(Next());
            }
            break;
        case eXdrComponentObject: {
            void *o = Make(tField.ptTemplate);
            memcpy(pbSlot, &o, sizeof(o));
            break;
        }
        case eXdrComponentArray: {
            ListO o = List(tField.ptTemplate);
            memcpy(pbSlot, &o, sizeof(o));
            break;
        }
        case eXdrComponentUnion: {
            /* Each union takes another arm, the default arm among them. */
            std::vector<std::pair<int32_t, const XdrArm *>> vArms;
            for (const XdrArm &tArm : tField.vArms) {
                vArms.emplace_back(static_cast<int32_t>(tArm.lValue), &tArm);
            }
            if (tField.bHasDefault) {
                // The tag lies between 1000 and 1099 and has to differ from the listed arm values,
                // or it would select that arm instead of the default. The counter is read here
                // without being advanced.
                vArms.emplace_back(1000 + static_cast<int32_t>(m_lNext % 100), &tField.tDefault);
            }
            // The counter modulo the number of candidates picks the arm: 7 with three candidates
            // picks index 1. A union therefore needs at least one arm or a default.
            auto &tPick = vArms[static_cast<size_t>(Next()) % vArms.size()];
            memcpy(pbSlot, &tPick.first, 4);
            // An arm without a template has no body, so its object pointer is stored as null next
            // to the tag.
            void *o = nullptr;
            if (tPick.second->bArray) {
                o = List(tPick.second->ptTemplate);
            } else if (tPick.second->ptTemplate != nullptr) {
                o = Make(tPick.second->ptTemplate);
            }
            memcpy(pbObject + tField.lObjectOffset, &o, sizeof(o));
            break;
        }
        default:
            break;
        }
    }
    // Advanced by Next alone and shared by the whole tree under one Make, which keeps neighbouring
    // fields and sibling elements apart.
    long m_lNext;
};

struct Table {
    const char *pstrName;
    const XdrObjectDefinitionT *atRows;
    long lRows;
};

// The order matters: the tables are compiled into one engine from first to last, and the snapshot
// rows refer to classes of the standard table. A new row changes the count here and the total of
// 204 in the round trip test.
const Table gatTables[] = {{"gatXdrObjects", gatXdrObjects, 115},
                           {"gatNdmpSnapObjectsV2", gatNdmpSnapObjectsV2, 81},
                           {"gatNdmpAppObjectsV9", gatNdmpAppObjectsV9, 8}};

long Rows(const XdrObjectDefinitionT *at)
{
    long l = 0;
    // A row with a null name closes a table and is not counted.
    while (at[l].pstrName != nullptr) {
        l++;
    }
    return l;
}

TEST_F(XdrTest, EveryObjectRowCompilesInTableOrderAndCarriesItsRegistryName)
{
    XdrO oXdr = nullptr;
    // The engine starts without definitions, so each row is compiled one at a time below and a
    // failure can be traced to its row.
    ASSERT_TRUE(XdrInitialize(&oXdr, nullptr));
    long lShared = 0;
    for (const Table &tTable : gatTables) {
        SCOPED_TRACE(tTable.pstrName);
        EXPECT_EQ(Rows(tTable.atRows), tTable.lRows);
        for (const XdrObjectDefinitionT *ptRow = tTable.atRows; ptRow->pstrName != nullptr; ++ptRow) {
            SCOPED_TRACE(ptRow->pstrName);
            // Asked before the row is compiled, since afterwards the answer would be yes for any
            // row.
            bool bPresent = XdrHasTemplate(oXdr, ptRow->lMagic) != FALSE;
            lShared += bPresent ? 1 : 0;
            // Drops the lines of earlier rows, so that the two trace checks below speak for this
            // row alone.
            TraceCapture::Lines().clear();
            ASSERT_TRUE(XdrTemplateCreate(oXdr, ptRow->lSize, ptRow->lMagic, ptRow->pstrName, ptRow->pstrObjFormat,
                                          ptRow->pstrXdrFormat));
            EXPECT_FALSE(TraceCapture::Contains("Unknown component modifier"));
            EXPECT_FALSE(TraceCapture::Contains("Invalid component"));
            const char *pstrRegistry = ObjRegistryName(ptRow->lMagic);
            ASSERT_NE(pstrRegistry, nullptr);
            // The registry holds one name for a magic. A row that shares the magic of an earlier
            // row has a name of its own, so the comparison is made for the first of them only.
            if (!bPresent) {
                EXPECT_STREQ(pstrRegistry, ptRow->pstrName);
            }
        }
    }
    /* Only the recover-end post shares the delete-end post's class. */
    EXPECT_EQ(lShared, 1);
    EXPECT_EQ(NDMP_SNAP_NOTIFY_RECOVER_END_POST_MAGIC, NDMP_SNAP_NOTIFY_DELETE_END_POST_MAGIC);
    /* The version 1 rows are the first 26 of the version 2 rows. */
    ASSERT_EQ(Rows(gatNdmpSnapObjectsV1), 26);
    for (long l = 0; l < 26; ++l) {
        EXPECT_EQ(gatNdmpSnapObjectsV1[l].lMagic, gatNdmpSnapObjectsV2[l].lMagic);
        EXPECT_STREQ(gatNdmpSnapObjectsV1[l].pstrXdrFormat, gatNdmpSnapObjectsV2[l].pstrXdrFormat);
    }
    ObjRelease(oXdr);

    /* The extension rows need the standard rows loaded first. */
    ASSERT_TRUE(XdrInitialize(&oXdr, nullptr));
    // The refused load must leave the engine usable, because the same engine takes the tables in
    // the right order next.
    EXPECT_FALSE(XdrAddDefinitions(oXdr, gatNdmpSnapObjectsV2));
    EXPECT_TRUE(XdrAddDefinitions(oXdr, gatXdrObjects));
    EXPECT_TRUE(XdrAddDefinitions(oXdr, gatNdmpSnapObjectsV1));
    // The first 26 rows were already loaded from the version 1 table, so this also requires that a
    // class can be defined a second time.
    EXPECT_TRUE(XdrAddDefinitions(oXdr, gatNdmpSnapObjectsV2));
    ObjRelease(oXdr);
}

TEST_F(XdrTest, EveryRowsObjectSurvivesEncodingAndDecoding)
{
    XdrO oXdr = Catalogue();
    ktxdr::Engine *ptEngine = ktxdr::EngineOf(oXdr);
    // Both counts are taken after the catalogue is built, so its templates belong to the baseline
    // and only objects left over from the loop can change them.
    long lObjects = ObjCount();
    long lBlocks = MemUsedCount();
    long lSeed = 1;
    long lRows = 0;
    for (const Table &tTable : gatTables) {
        for (const XdrObjectDefinitionT *ptRow = tTable.atRows; ptRow->pstrName != nullptr; ++ptRow) {
            SCOPED_TRACE(ptRow->pstrName);
            const XdrTemplate *ptTemplate = ptEngine->FindByMagic(ptRow->lMagic);
            ASSERT_NE(ptTemplate, nullptr);
            /* Two fillings, so that unions take different arms. */
            for (int iRound = 0; iRound < 2; ++iRound) {
                Filler tFiller(lSeed);
                // Leaves each filling a range of 1000 counter values before the next seed: the
                // first row uses seeds 1 and 1001, the second 2001 and 3001.
                lSeed += 1000;
                void *o = tFiller.Make(ptTemplate);
                std::vector<uint8_t> v1;
                std::vector<uint8_t> v2;
                ASSERT_TRUE(Encode(oXdr, o, &v1));
                // The minimum is a lower bound, not the exact size: texts, lists and data add to
                // it.
                EXPECT_GE(static_cast<long>(v1.size()), XdrMinimumWireSize(oXdr, ptRow->lMagic));
                // Starts at a value that cannot pass, so Decode has to set it. Zero then means
                // that the body was consumed to its last byte.
                long lLeft = -1;
                void *oBack = Decode(oXdr, v1, ptRow->lMagic, &lLeft);
                ASSERT_NE(oBack, nullptr);
                EXPECT_EQ(lLeft, 0);
                ASSERT_TRUE(Encode(oXdr, oBack, &v2));
                EXPECT_EQ(Hex(v2), Hex(v1));
                /* Every field that travels came back: the same filling encodes the same bytes. */
                Filler tAgain(lSeed - 1000);
                void *oAgain = tAgain.Make(ptTemplate);
                // v2 is used again without being cleared, so Encode has to replace its contents
                // rather than append to them.
                ASSERT_TRUE(Encode(oXdr, oAgain, &v2));
                EXPECT_EQ(Hex(v2), Hex(v1));
                ObjReleaseInternal(&o);
                ObjReleaseInternal(&oBack);
                ObjReleaseInternal(&oAgain);
            }
            lRows++;
        }
    }
    // 115 standard, 81 snapshot and 8 application rows.
    EXPECT_EQ(lRows, 204);
    EXPECT_EQ(ObjCount(), lObjects);
    EXPECT_EQ(MemUsedCount(), lBlocks);
    ObjRelease(oXdr);
}

struct MessageTable {
    const char *pstrName;
    const NdmpMessageDefinitionT *atRows;
    long lRows;
    // Selects the engine the classes are looked up in and turns on the checks of the extension's
    // code layout.
    bool bExtension;
};

const MessageTable gatMessageTables[] = {
    {"gatNdmpMessagesV2", gatNdmpMessagesV2, 48, false},
    {"gatNdmpMessagesV3", gatNdmpMessagesV3, 55, false},
    {"gatNdmpMessagesV4", gatNdmpMessagesV4, 56, false},
    {"gatNdmpSnapMessagesV2", gatNdmpSnapMessagesV2, 60, true},
    {"gatNdmpSnapMessagesV1", gatNdmpSnapMessagesV1, 17, true},
    {"gatNdmpAppMessagesV9", gatNdmpAppMessagesV9, 2, true},
};

// Returns the first row with this code, or null when the closing row with code -1 is reached.
// Callers that use the result directly rely on the code being in the table.
const NdmpMessageDefinitionT *Find(const NdmpMessageDefinitionT *at, long lMessage)
{
    for (; at->lMessage != -1; ++at) {
        if (at->lMessage == lMessage) {
            return at;
        }
    }
    return nullptr;
}

TEST_F(XdrTest, MessageTablesHoldTheirRowsWithUniqueCodesAndLoadedClasses)
{
    XdrO oStandard = nullptr;
    // Holds the standard classes alone, so a row of a core table that named an extension class
    // would fail here, although the full catalogue would accept it.
    ASSERT_TRUE(XdrInitialize(&oStandard, gatXdrObjects));
    XdrO oAll = Catalogue();
    for (const MessageTable &tTable : gatMessageTables) {
        SCOPED_TRACE(tTable.pstrName);
        std::set<long> setCodes;
        long lRows = 0;
        for (const NdmpMessageDefinitionT *ptRow = tTable.atRows; ptRow->lMessage != -1; ++ptRow, ++lRows) {
            SCOPED_TRACE(ptRow->pstrName);
            // insert reports false in second when the code is already in the set, which is how a
            // duplicate is caught.
            EXPECT_TRUE(setCodes.insert(ptRow->lMessage).second);
            XdrO oXdr = tTable.bExtension ? oAll : oStandard;
            // A magic of 0 stands for a message without a body, so there is no class to look up.
            EXPECT_TRUE(ptRow->lRequestMagic == 0 || XdrHasTemplate(oXdr, ptRow->lRequestMagic));
            EXPECT_TRUE(ptRow->lReplyMagic == 0 || XdrHasTemplate(oXdr, ptRow->lReplyMagic));
            EXPECT_NE(ptRow->tRequestMsg, 0);
            if (tTable.bExtension) {
                EXPECT_EQ(ptRow->lMessage >> 16, 0x2050);
                EXPECT_TRUE(ptRow->bNeedsAuth);
                // The low byte tells posts from requests: 0x20500385 ends in 0x85 and is a post,
                // 0x20500104 ends in 0x04 and is a request.
                bool bPost = (ptRow->lMessage & 0xFF) >= 0x80;
                // Checked in both directions: a post has neither reply type nor reply class, and a
                // request must have both.
                EXPECT_EQ(ptRow->tReplyMsg == 0, bPost);
                EXPECT_EQ(ptRow->lReplyMagic == 0, bPost);
            }
        }
        EXPECT_EQ(lRows, tTable.lRows);
    }
    ObjRelease(oStandard);
    ObjRelease(oAll);
}

TEST_F(XdrTest, MessageTablesDifferBetweenVersionsWhereTheProtocolsDo)
{
    /* A version 2 host-info reply carries the authentication types; 3 and 4 do not. */
    EXPECT_EQ(Find(gatNdmpMessagesV2, 0x100)->lReplyMagic, NDMP_CONFIG_GET_HOST_INFO_REPLY_V2_MAGIC);
    EXPECT_EQ(Find(gatNdmpMessagesV3, 0x100)->lReplyMagic, NDMP_CONFIG_GET_HOST_INFO_REPLY_MAGIC);
    EXPECT_EQ(Find(gatNdmpMessagesV4, 0x100)->lReplyMagic, NDMP_CONFIG_GET_HOST_INFO_REPLY_MAGIC);
    EXPECT_FALSE(Find(gatNdmpMessagesV4, 0x100)->bNeedsAuth);
    /* The extension list exchanges exist on version 4 only. */
    for (long lCode : {0x109L, 0x10aL}) {
        EXPECT_EQ(Find(gatNdmpMessagesV3, lCode), nullptr);
        EXPECT_EQ(Find(gatNdmpMessagesV2, lCode), nullptr);
        EXPECT_NE(Find(gatNdmpMessagesV4, lCode), nullptr);
    }
    EXPECT_EQ(Find(gatNdmpMessagesV4, 0x109)->lReplyMagic, NDMP_GENERIC_REPLY_MAGIC);
    /* CONNECT_CLOSE has no bodies; its reply type is queued with a header only. */
    const NdmpMessageDefinitionT *ptClose = Find(gatNdmpMessagesV4, 0x902);
    // Stops the test before the lines below read through a null pointer.
    ASSERT_NE(ptClose, nullptr);
    EXPECT_STREQ(ptClose->pstrName, "CONNECT_CLOSE");
    EXPECT_EQ(ptClose->lRequestMagic, 0);
    EXPECT_EQ(ptClose->lReplyMagic, 0);
    EXPECT_EQ(ptClose->tRequestMsg, 3005);
    EXPECT_EQ(ptClose->tReplyMsg, 3006);
    /* The directory query lives in the version 3 table alone. */
    EXPECT_NE(Find(gatNdmpMessagesV3, 0xf001), nullptr);
    EXPECT_EQ(Find(gatNdmpMessagesV2, 0xf001), nullptr);
    EXPECT_EQ(Find(gatNdmpMessagesV4, 0xf001), nullptr);
    /* Versions 2 and 3 share the _V2 halted posts; version 4 has its own. */
    EXPECT_EQ(Find(gatNdmpMessagesV3, 0x501)->lRequestMagic, NDMP_NOTIFY_DATA_HALTED_POST_V2_MAGIC);
    EXPECT_EQ(Find(gatNdmpMessagesV4, 0x501)->lRequestMagic, NDMP_NOTIFY_DATA_HALTED_POST_MAGIC);
    EXPECT_EQ(Find(gatNdmpMessagesV3, 0xa01)->lReplyMagic, NDMP_MOVER_LISTEN_REPLY_V2_MAGIC);
    /* Posts have no reply. */
    EXPECT_EQ(Find(gatNdmpMessagesV4, 0x502)->tReplyMsg, 0);
    /* Both SCSI and tape CDBs answer with the same reply type. */
    EXPECT_EQ(Find(gatNdmpMessagesV4, 0x206)->tReplyMsg, Find(gatNdmpMessagesV4, 0x307)->tReplyMsg);

    /* Version 1 of the extension knows only the snapshot family. */
    for (const NdmpMessageDefinitionT *ptRow = gatNdmpSnapMessagesV1; ptRow->lMessage != -1; ++ptRow) {
        // Bits 8 to 15 carry the family: 0x20500104 gives 0x01, while 0x20500405 gives 0x04 and so
        // must be absent from this table.
        EXPECT_EQ((ptRow->lMessage >> 8) & 0xFF, 0x01) << ptRow->pstrName;
    }
    EXPECT_EQ(Find(gatNdmpSnapMessagesV1, 0x20500405), nullptr); /* KTP_GET_STATUS */
    EXPECT_NE(Find(gatNdmpSnapMessagesV2, 0x20500405), nullptr);
    EXPECT_EQ(Find(gatNdmpSnapMessagesV2, 0x20500104)->lRequestMagic, 0); /* SNAP_GET_SERVER_INFO */
    EXPECT_EQ(Find(gatNdmpSnapMessagesV2, 0x2050010d)->lReplyMagic, NDMP_SNAP_DIR_LIST_REPLY_MAGIC);
    EXPECT_EQ(Find(gatNdmpSnapMessagesV2, 0x20500407)->lRequestMagic, NDMP_KTP_RECOVER_BACKUP_REQUEST_MAGIC);
    EXPECT_EQ(Find(gatNdmpSnapMessagesV2, 0x20500385)->lRequestMagic, NDMP_KT_NOTIFY_CREATE_SNAP_POST_MAGIC);
    EXPECT_EQ(Find(gatNdmpSnapMessagesV2, 0x20500381)->lRequestMagic, NDMP_KT_NOTIFY_POST_MAGIC);
    EXPECT_EQ(Find(gatNdmpAppMessagesV9, 0x20500900)->lRequestMagic, 0);
    EXPECT_EQ(Find(gatNdmpAppMessagesV9, 0x20500901)->tReplyMsg, 1027004);
}

} // namespace
