/*
 * xdr_test.cpp - the template engine: the template language and its
 * failures, memory offsets taken from the class template, the range of
 * 16- and 8-bit fields, unions, arrays and objects in both directions,
 * buffer growth, and damaged records that must fail cleanly.
 */
#include "xdrfixture.h"

namespace {

/* Test classes of their own, so that no catalogue class is disturbed. */
constexpr long kMagicBase = 0xCB0A0000L;

// One compile attempt: lSize to pstrXdr go to XdrTemplateCreate in this order, and bOk is both the
// result it must return and whether the magic must be known afterwards.
struct TemplateCase {
    const char *pstrWhat;
    long lSize;
    long lMagic;
    const char *pstrName;
    const char *pstrDesc;
    const char *pstrXdr;
    bool bOk;
    const char *pstrTrace; /* a trace the compile must leave, or nullptr */
};

// The rows share one engine, and an accepted template stays in it, so every row needs a magic of
// its own; a reused one would be answered from the template already present. The base 0xCB0A0000
// starts with the bits 11001, which the engine demands. The row T_MAGIC uses 0x4B0A0015, where the
// top bit is clear, and is turned away before its template text matters.
TEST_F(XdrTest, TemplateLanguageAcceptsAndRefusesAsATable)
{
    XdrO oXdr = nullptr;
    ASSERT_TRUE(XdrInitialize(&oXdr, gatXdrObjects));
    // The two lengths sit on either side of the limit for an arm's NAME. With 80 characters the
    // name is still parsed and fails in the lookup ("Unknown Object"); with 81 the parser already
    // gives up ("Invalid element").
    std::string strLong80(80, 'B');
    std::string strLong81(81, 'B');
    // These strings must outlive atCases, whose rows keep bare pointers from c_str().
    std::string strArm80 = "U0," + strLong80 + ";";
    std::string strArm81 = "U0," + strLong81 + ";";
    /* A class without wire form may exist, but never be an array's element. */
    ASSERT_TRUE(XdrTemplateCreate(oXdr, 4, kMagicBase + 99, "T_MEMORY_ONLY", "i;", "p;"));
    // The expected trace shows which stage refused a row, as the result alone cannot. In "i;Z;i;"
    // the compile ends at Z with one 4-byte field counted, so a given size of 8 is refused as
    // "computed size 4 given 8". With size -1 there is no size to compare, and the same text is
    // accepted although the bad component is still traced.
    const TemplateCase atCases[] = {
        {"unknown modifier skipped", 4, kMagicBase + 1, "T_MODIFIER", "i;", "i7xu;", true,
         "Unknown component modifier 'x'"},
        {"invalid component ends the template", 8, kMagicBase + 2, "T_INVALID", "i;i;", "i;Z;i;", false,
         "computed size 4 given 8"},
        {"invalid component with size -1", -1, kMagicBase + 3, "T_INVALID_FREE", "i;i;", "i;Z;i;", true,
         "Invalid component Z"},
        {"unknown object NAME", 8, kMagicBase + 4, "T_UNKNOWN", "o;", "o NDMP_NO_SUCH;", false,
         "Cannot find template for 'NDMP_NO_SUCH'"},
        {"lower-case NAME", 8, kMagicBase + 5, "T_LOWER", "o;", "o ndmp_pval;", false, "format error"},
        {"empty NAME", 8, kMagicBase + 6, "T_EMPTY", "o;", "A ;", false, "format error"},
        {"unknown array NAME", 8, kMagicBase + 7, "T_ARRAY", "o;", "A NDMP_NO_SUCH;", false,
         "Failed to get array template 'NDMP_NO_SUCH'"},
        {"arm without comma", 16, kMagicBase + 8, "T_ARM1", "i;o;", "U0NULL;", false, "Invalid element '0NULL'"},
        {"arm with a bad value", 16, kMagicBase + 9, "T_ARM2", "i;o;", "U0,NULL:x1,NDMP_PVAL;", false,
         "Invalid element 'x1,NDMP_PVAL'"},
        {"arm NAME of 80 unknown", 16, kMagicBase + 10, "T_ARM3", "i;o;", strArm80.c_str(), false,
         "Unknown Object"},
        {"arm NAME over 80", 16, kMagicBase + 11, "T_ARM4", "i;o;", strArm81.c_str(), false, "Invalid element"},
        {"arm of an unknown class", 16, kMagicBase + 12, "T_ARM5", "i;o;", "U0,NULL:1,NDMP_NO_SUCH;", false,
         "Unknown Object 'NDMP_NO_SUCH'"},
        {"computed size differs", 20, kMagicBase + 13, "T_SIZE", "i;i;i;i;i;i;", "i;i;i;i;i;i;", false,
         "computed size 24 given 20"},
        {"size -1 accepted", -1, kMagicBase + 14, "T_SIZE_FREE", "i;i;i;i;i;i;", "i;i;i;i;i;i;", true, nullptr},
        {"magic without 11001 top bits", 4, 0x4B0A0015L, "T_MAGIC", "i;", "i;", false, "Invalid parameters"},
        {"fixed opaque without length", 4, kMagicBase + 16, "T_FIXED", "n4;", "n;", false,
         "Failed to parse field size"},
        {"fixed opaque of another length", 8, kMagicBase + 17, "T_FIXED2", "n8;", "n 4;", false, "holds 8 bytes"},
        {"component of another kind", 4, kMagicBase + 18, "T_KIND", "i;", "s;", false, "does not match"},
        {"more components than fields", 4, kMagicBase + 19, "T_MORE", "i;", "i;i;", false, "has no memory field"},
        {"array of a class without wire form", 8, kMagicBase + 20, "T_NOWIRE", "o;", "A T_MEMORY_ONLY;", false,
         "has no wire form"},
        {"array arm of a class without wire form", 16, kMagicBase + 21, "T_NOWIRE2", "i;o;",
         "U1,A T_MEMORY_ONLY;", false, "has no wire form"},
        {"union arms with blanks and an array arm", 16, kMagicBase + 22, "T_UNION", "i;o;",
         "U0 , NULL:1,A NDMP_PVAL:DEFAULT , NDMP_PVAL;", true, nullptr},
    };
    for (const TemplateCase &tCase : atCases) {
        SCOPED_TRACE(tCase.pstrWhat);
        // Emptied for each row, otherwise a message left by an earlier row could satisfy the check
        // below.
        TraceCapture::Lines().clear();
        EXPECT_EQ(XdrTemplateCreate(oXdr, tCase.lSize, tCase.lMagic, tCase.pstrName, tCase.pstrDesc, tCase.pstrXdr) !=
                      FALSE,
                  tCase.bOk);
        // A refused compile must leave nothing registered under its magic, and an accepted one
        // must be found at once.
        EXPECT_EQ(XdrHasTemplate(oXdr, tCase.lMagic) != FALSE, tCase.bOk);
        if (tCase.pstrTrace != nullptr) {
            EXPECT_TRUE(TraceCapture::Contains(tCase.pstrTrace)) << "expected trace: " << tCase.pstrTrace;
        }
    }

    /* A magic already present keeps its template: the second row is not compiled. */
    EXPECT_TRUE(XdrTemplateCreate(oXdr, 4, kMagicBase + 30, "T_KEPT", "i;", "i;"));
    // The call reports success although its text is ignored. The encoding below proves which
    // template is in force: under "hu;" the value 70000 would exceed 65535 and be refused.
    EXPECT_TRUE(XdrTemplateCreate(oXdr, 4, kMagicBase + 30, "T_KEPT_AGAIN", "i;", "hu;"));
    auto *o = static_cast<int32_t *>(ObjNewInternal(4, kMagicBase + 30, "i;", nullptr, MemGetDefaultPoolId()));
    *o = 70000; /* fits "i", not "hu" */
    std::vector<uint8_t> v;
    EXPECT_TRUE(Encode(oXdr, o, &v));
    // 70000 is 0x11170, sent as one big-endian word of 4 bytes.
    EXPECT_EQ(Hex(v), "00011170");
    ObjRelease(o);

    /* An empty table adds nothing and succeeds; a failing row stops the rows after it. */
    const XdrObjectDefinitionT atEmpty[] = {{nullptr, 0, 0, nullptr, nullptr}};
    // The row with a null name ends a table, so this one holds nothing but its end mark.
    EXPECT_TRUE(XdrAddDefinitions(oXdr, atEmpty));
    const XdrObjectDefinitionT atRows[] = {{"T_ROW1", 4, kMagicBase + 40, "i;", "i;"},
                                           {"T_ROW2", 4, kMagicBase + 41, "i;", "o NDMP_NO_SUCH;"},
                                           {"T_ROW3", 4, kMagicBase + 42, "i;", "i;"},
                                           {nullptr, 0, 0, nullptr, nullptr}};
    // The second row names a class the engine does not have. The first row stays registered after
    // the failure, so a failed table is not rolled back, and the third is never reached.
    EXPECT_FALSE(XdrAddDefinitions(oXdr, atRows));
    EXPECT_TRUE(XdrHasTemplate(oXdr, kMagicBase + 40));
    EXPECT_FALSE(XdrHasTemplate(oXdr, kMagicBase + 42));
    ObjRelease(oXdr);
}

/* Memory offsets come from the object model's layout: a fixed opaque after a pointer. */
struct FixedAfterTextS {
    char *pstrText;
    ByteT abFixed[16];
    int32_t lAfter;
};
// The descriptor says n5, but the array has 8 bytes so that the test can reach the three padding
// bytes behind the fixed field. With 8-byte pointers abFixed starts at 8 and its five bytes end at
// 13; lAfter needs a multiple of 4 and lies at 16 either way.
struct ShortFixedAfterTextS {
    char *pstrText;
    ByteT abFixed[8];
    int32_t lAfter;
};

// An integer follows the fixed opaque in both classes, so a wrong offset or length for the opaque
// shows up in the last word of the encoding.
TEST_F(XdrTest, FieldOffsetsFollowTheClassLayout)
{
    XdrO oXdr = nullptr;
    ASSERT_TRUE(XdrInitialize(&oXdr, gatXdrObjects));
    // sizeof includes the padding at the end of the struct, and it has to equal the size computed
    // from the descriptor or the template is refused.
    ASSERT_TRUE(XdrTemplateCreate(oXdr, sizeof(FixedAfterTextS), kMagicBase + 50, "T_F16", "s;n16;i;", "s;n16;i;"));
    ASSERT_TRUE(
        XdrTemplateCreate(oXdr, sizeof(ShortFixedAfterTextS), kMagicBase + 51, "T_F5", "s;n5;i;", "s;n5;i;"));
    auto *o16 = static_cast<FixedAfterTextS *>(
        ObjNewInternal(sizeof(FixedAfterTextS), kMagicBase + 50, "s;n16;i;", nullptr, MemGetDefaultPoolId()));
    o16->pstrText = Text("abcde"); /* 5 characters: 4 + 5 + 3 bytes */
    memset(o16->abFixed, 0xAB, 16);
    o16->lAfter = 0x01020304;
    std::vector<uint8_t> v;
    ASSERT_TRUE(Encode(oXdr, o16, &v));
    // The 16 fixed bytes carry no length word, and being a multiple of 4 they need no padding.
    EXPECT_EQ(Hex(v), "00000005" "6162636465000000" "abababababababababababababababab" "01020304");
    auto *o5 = static_cast<ShortFixedAfterTextS *>(
        ObjNewInternal(sizeof(ShortFixedAfterTextS), kMagicBase + 51, "s;n5;i;", nullptr, MemGetDefaultPoolId()));
    // All 8 bytes are filled on purpose: 66, 77 and 88 lie outside the five-byte field and must go
    // out as zeros instead of leaking from memory.
    memcpy(o5->abFixed, "\x11\x22\x33\x44\x55\x66\x77\x88", 8);
    o5->lAfter = 9;
    ASSERT_TRUE(Encode(oXdr, o5, &v)); /* NULL text: length 0; 5 bytes and 3 of padding */
    EXPECT_EQ(Hex(v), "00000000" "1122334455000000" "00000009");
    void *oBack = Decode(oXdr, v, kMagicBase + 51);
    ASSERT_NE(oBack, nullptr);
    EXPECT_EQ(static_cast<ShortFixedAfterTextS *>(oBack)->lAfter, 9);
    // Index 4 is the last byte of the field and index 5 the first one behind it, which stays zero
    // in the new object.
    EXPECT_EQ(static_cast<ShortFixedAfterTextS *>(oBack)->abFixed[4], 0x55);
    EXPECT_EQ(static_cast<ShortFixedAfterTextS *>(oBack)->abFixed[5], 0);
    ObjRelease(oBack);
    ObjRelease(o16);
    ObjRelease(o5);
    ObjRelease(oXdr);
}

// A row holds two separate checks, one for each direction. uWire need not be the encoding of
// lValue; it is often a word whose upper bits do not belong to the value.
struct RangeCase {
    const char *pstrXdr;
    int32_t lValue;
    bool bEncodes;
    uint32_t uWire;    /* a word to decode */
    int32_t lDecoded;  /* what it decodes to */
};

// The two directions differ on purpose. Encoding refuses a value outside the field's range, while
// decoding accepts any word, keeps its low 16 or 8 bits and extends them by sign or by zero. So
// 0x00017FFF under "h" gives 0x7FFF, 32767, and 0x12345680 under "c" gives 0x80, -128.
TEST_F(XdrTest, ShortAndCharFieldsKeepTheirRange)
{
    XdrO oXdr = nullptr;
    ASSERT_TRUE(XdrInitialize(&oXdr, gatXdrObjects));
    const RangeCase atCases[] = {
        {"hu;", 65535, true, 0x0000FFFF, 65535}, {"h;", -1, true, 0x0000FFFF, -1},
        {"cu;", 255, true, 0x000000FF, 255},     {"c;", -1, true, 0x000000FF, -1},
        {"h;", -32768, true, 0xFFFF8000, -32768}, {"h;", 32767, true, 0x00017FFF, 32767},
        {"c;", -128, true, 0x12345680, -128},    {"cu;", 0, true, 0xFFFFFF00, 0},
        {"hu;", 65536, false, 0x00010000, 0},    {"hu;", -1, false, 0xFFFFFFFF, 65535},
        {"h;", 32768, false, 0x00008000, -32768}, {"h;", -32769, false, 0xFFFF7FFF, 32767},
        {"cu;", 256, false, 0x00000100, 0},      {"c;", 128, false, 0x00000080, -128},
        {"c;", -129, false, 0xFFFFFF7F, 127},    {"cu;", -1, false, 0x000001FF, 255},
    };
    long lMagic = kMagicBase + 60;
    for (const RangeCase &tCase : atCases) {
        SCOPED_TRACE(std::string(tCase.pstrXdr) + " " + std::to_string(tCase.lValue));
        // The memory field is a full "i" in every row, so an out-of-range value can be stored and
        // meets its limit in the encoder.
        ASSERT_TRUE(XdrTemplateCreate(oXdr, 4, lMagic, ("T_RANGE" + std::to_string(lMagic)).c_str(), "i;",
                                      tCase.pstrXdr));
        auto *o = static_cast<int32_t *>(ObjNewInternal(4, lMagic, "i;", nullptr, MemGetDefaultPoolId()));
        *o = tCase.lValue;
        std::vector<uint8_t> v;
        TraceCapture::Lines().clear();
        EXPECT_EQ(Encode(oXdr, o, &v), tCase.bEncodes);
        if (tCase.bEncodes) {
            // A narrow field still fills a whole word, extended by its sign: -1 under "c" goes out
            // as ffffffff, not as 000000ff.
            EXPECT_EQ(Hex(v), Hex(Be32(static_cast<uint32_t>(tCase.lValue))));
        } else {
            EXPECT_TRUE(TraceCapture::Contains("does not fit"));
        }
        // Decoding is checked for refused rows too: -1 cannot be sent as "hu", yet the word
        // 0xFFFFFFFF is read back as 65535.
        void *oBack = Decode(oXdr, Be32(tCase.uWire), lMagic);
        ASSERT_NE(oBack, nullptr);
        EXPECT_EQ(*static_cast<int32_t *>(oBack), tCase.lDecoded);
        ObjRelease(oBack);
        ObjRelease(o);
        // A magic already known would keep the previous row's template.
        lMagic++;
    }
    ObjRelease(oXdr);
}

// The objects are altered in place from case to case, so the order of the steps matters: each one
// starts from the state the last one left.
TEST_F(XdrTest, ObjectsUnionsAndArraysRefuseWhatDoesNotMatch)
{
    XdrO oXdr = Catalogue();
    std::vector<uint8_t> v;

    /* A NULL object reference fails the whole encoding. */
    auto *oListen = NEW(NdmpMoverListenReplyS, NDMP_MOVER_LISTEN_REPLY);
    // The new object is zeroed, which makes its address reference NULL without further work.
    EXPECT_FALSE(Encode(oXdr, oListen, &v));
    /* An object of another class in its place. */
    oListen->oConnectAddr = reinterpret_cast<NdmpAddressO>(NEW(NdmpPathS, NDMP_PATH));
    TraceCapture::Lines().clear();
    EXPECT_FALSE(Encode(oXdr, oListen, &v));
    EXPECT_TRUE(TraceCapture::Contains("Invalid Send Object Item 'NDMP_PATH' not 'NDMP_ADDRESS'"));
    ObjRelease(oListen);

    /* A discriminant without arm and without DEFAULT fails both ways. */
    auto *oAuth = NEW(NdmpConnectClientAuthRequestS, NDMP_CONNECT_CLIENT_AUTH_REQUEST);
    oAuth->lAuthType = 5;
    TraceCapture::Lines().clear();
    EXPECT_FALSE(Encode(oXdr, oAuth, &v));
    EXPECT_TRUE(TraceCapture::Contains("Invalid union discrminator 5"));
    TraceCapture::Lines().clear();
    // The first word is the discriminant 5. The four bytes behind it are still unread when the
    // decoding fails, and the traces below expect exactly those in the dump.
    EXPECT_EQ(Decode(oXdr, Unhex("00000005deadbeef"), NDMP_CONNECT_CLIENT_AUTH_REQUEST_MAGIC), nullptr);
    EXPECT_TRUE(TraceCapture::Contains("Invalid discriminator '5'"));
    EXPECT_TRUE(TraceCapture::Contains("4 bytes in Xdr Receive Buffer"));
    EXPECT_TRUE(TraceCapture::Contains("de ad be ef"));
    /* An arm without body needs a NULL reference; an object arm needs its own class. */
    oAuth->lAuthType = NDMP_AUTH_TYPE_NONE;
    oAuth->oAuthData = NEW(NdmpAuthTextS, NDMP_AUTH_TEXT);
    EXPECT_FALSE(Encode(oXdr, oAuth, &v));
    // The text object stays in place and only the discriminant changes, so the mismatch comes from
    // the arm's class and not from a missing body.
    oAuth->lAuthType = NDMP_AUTH_TYPE_MD5;
    TraceCapture::Lines().clear();
    EXPECT_FALSE(Encode(oXdr, oAuth, &v));
    EXPECT_TRUE(TraceCapture::Contains("Discriminator 2 does not match object 'NDMP_AUTH_TEXT'"));
    oAuth->lAuthType = NDMP_AUTH_TYPE_TEXT;
    EXPECT_TRUE(Encode(oXdr, oAuth, &v));
    // The discriminant 1, then a zero length for each of the two NULL texts.
    EXPECT_EQ(Hex(v), "000000010000000000000000");
    ObjRelease(oAuth);

    /* An array needs a list of its own class. */
    auto *oEnv = NEW(NdmpDataGetEnvReplyS, NDMP_DATA_GET_ENV_REPLY);
    oEnv->oEnv = ListOf(NDMP_PATH_MAGIC, {NEW(NdmpPathS, NDMP_PATH)});
    TraceCapture::Lines().clear();
    EXPECT_FALSE(Encode(oXdr, oEnv, &v));
    EXPECT_TRUE(TraceCapture::Contains("Invalid Send Array Item 'NDMP_PATH' not 'NDMP_PVAL'"));
    // Released by hand, since the next line overwrites the only reference to the list.
    ObjRelease(oEnv->oEnv);
    // This object is no list at all, a different failure from a list of the wrong class. The cast
    // is needed to get it into the field.
    oEnv->oEnv = reinterpret_cast<ListO>(NEW(NdmpPvalS, NDMP_PVAL));
    TraceCapture::Lines().clear();
    EXPECT_FALSE(Encode(oXdr, oEnv, &v));
    EXPECT_TRUE(TraceCapture::Contains("Failed to provide a list for a XDR array"));
    ObjRelease(oEnv);

    /* A negative count decodes as an empty list. */
    void *oBack = Decode(oXdr, Unhex("0000000080000000"), NDMP_DATA_GET_ENV_REPLY_MAGIC);
    ASSERT_NE(oBack, nullptr);
    // The field holds a real list with no items, not NULL, so readers of the reply need no special
    // case.
    EXPECT_EQ(static_cast<NdmpDataGetEnvReplyS *>(oBack)->oEnv->lItemCount, 0);
    ObjRelease(oBack);
    ObjRelease(oXdr);
}

TEST_F(XdrTest, EncodingBufferGrowsAsSpecifiedAndRefusesOverTheCap)
{
    XdrO oXdr = Catalogue();
    XdrSendBufferO oBuffer = nullptr;
    ASSERT_TRUE(XdrSendBufferInitialize(&oBuffer));
    ASSERT_TRUE(XdrSendBufferStart(oBuffer));
    EXPECT_EQ(oBuffer->tBuffer.lSize, 512);
    auto *oWrite = NEW(NdmpTapeWriteRequestS, NDMP_TAPE_WRITE_REQUEST);
    // The first 4 bytes are the record mark that a started buffer already contains, the next 4 the
    // opaque's length. The data grows from 590 to 592 bytes by padding.
    oWrite->tDataOut = Data(std::vector<uint8_t>(590, 7)); /* 4 + 4 + 592 = 600 bytes */
    ASSERT_TRUE(XdrObjectSend(oXdr, oBuffer, oWrite));
    EXPECT_EQ(oBuffer->lPosition, 600);
    // 600 bytes do not fit into the first 512. The exact new size is fixed here, so a change of
    // the growth steps must change this number too.
    EXPECT_EQ(oBuffer->tBuffer.lSize, 1536);
    /* A body beyond the record cap is never encoded. */
    ASSERT_TRUE(XdrSendBufferStart(oBuffer));
    // The old data block is freed first, because the assignment below drops its only pointer.
    MemFree(oWrite->tDataOut.pData);
    // The data alone is as large as the cap, so the length word in front of it is enough to push
    // the body over.
    oWrite->tDataOut = Data(std::vector<uint8_t>(XDR_MAX_RECORD_SIZE, 1));
    TraceCapture::Lines().clear();
    EXPECT_FALSE(XdrObjectSend(oXdr, oBuffer, oWrite));
    EXPECT_TRUE(TraceCapture::Contains("refused"));
    ObjRelease(oWrite);
    ObjRelease(oBuffer);
    ObjRelease(oXdr);
}

struct DamagedCase {
    const char *pstrWhat;
    long lMagic;
    const char *pstrHex;
    const char *pstrTrace;
};

// Each row is a body whose lengths or counts promise more than it contains, or whose discriminant
// has no arm. The record itself arrives whole, so the failure arises in the decoder and not in the
// receiving.
TEST_F(XdrTest, DamagedRecordsFailCleanlyWithoutLargeAllocations)
{
    XdrO oXdr = Catalogue();
    // The length 0xFFFFFFFD plus 3 bytes of padding is 0x100000000, which is 0 in 32 bits, so a
    // check made after rounding up would let it pass. In "cut inside padding" all 5 characters are
    // there, but the 3 bytes that fill the second word are missing. The large counts must be
    // refused against the bytes left, before room for the items is taken.
    const DamagedCase atCases[] = {
        {"string length 0xFFFFFFFF", NDMP_AUTH_ATTR_QUILLBOX_MAGIC, "ffffffff41414141", "Ran off the end"},
        {"string length that wraps 32 bits when padded", NDMP_AUTH_ATTR_QUILLBOX_MAGIC, "fffffffd41414141",
         "Ran off the end"},
        {"opaque length beyond the record", NDMP_TAPE_WRITE_REQUEST_MAGIC, "7fffffff0102030405060708",
         "Ran off the end"},
        {"count 0x7FFFFFFF with 8 bytes left", NDMP_CONFIG_GET_FS_INFO_REPLY_MAGIC,
         "000000007fffffff0000000000000000", "cannot fit"},
        {"count 0x7FFFFFFF of small items", NDMP_CONFIG_GET_CONNECTION_TYPE_REPLY_MAGIC,
         "000000007fffffff0000000100000002", "cannot fit"},
        {"cut inside padding", NDMP_AUTH_ATTR_QUILLBOX_MAGIC, "000000054142434445", "Ran off the end"},
        {"unknown union discriminant", NDMP_ADDRESS_MAGIC, "00000002", "Invalid discriminator '2'"},
        {"record of 0 bytes", NDMP_HEADER_MAGIC, "", "Ran off the end"},
        {"cut 64-bit value", NDMP_NOTIFY_DATA_READ_POST_MAGIC, "000000000000000100000000", "Ran off the end"},
        {"cut inside a nested array", NDMP_FH_ADD_FILE_POST_MAGIC, "000000010000000100000001", "cannot fit"},
    };
    // The baseline is taken after the engine is built, so that its templates count as present.
    // Every row must come back to the same two numbers, which means that a partly decoded object
    // is released with all it holds.
    long lObjects = ObjCount();
    long lBlocks = MemUsedCount();
    for (const DamagedCase &tCase : atCases) {
        SCOPED_TRACE(tCase.pstrWhat);
        TraceCapture::Lines().clear();
        EXPECT_EQ(Decode(oXdr, Unhex(tCase.pstrHex), tCase.lMagic), nullptr);
        EXPECT_TRUE(TraceCapture::Contains(tCase.pstrTrace)) << tCase.pstrTrace;
        EXPECT_EQ(ObjCount(), lObjects);
        EXPECT_EQ(MemUsedCount(), lBlocks);
    }
    ObjRelease(oXdr);
}

} // namespace
