/*
 * golden_test.cpp - bodies of the catalogue against bytes laid out by hand
 * (golden.py beside this file): every component kind is encoded to exactly
 * those bytes, and those bytes decode into the same fields.
 */
#include <cstdio>
#include <functional>
#include <map>

#include "xdrfixture.h"

namespace {

// Runs the script and reads its output as pairs of case name and hex text. If the script cannot be
// started the map stays empty, and the test then stops at its first lookup.
std::map<std::string, std::string> Golden()
{
    std::map<std::string, std::string> map;
    FILE *pf = popen((std::string("python3 ") + KT_NDMP_GOLDEN_SCRIPT).c_str(), "r");
    // EXPECT rather than ASSERT, because a fatal assertion returns without a value and cannot be
    // used in a function that returns a map. The loop and the close below therefore test pf
    // themselves.
    EXPECT_NE(pf, nullptr);
    char acName[64];
    // Static to keep 64 KiB off the stack. With the closing null it holds 65535 digits, enough for
    // a body of 32767 bytes.
    static char acHex[65536];
    // The widths are one less than the buffers, which leaves room for the closing null. %s skips
    // white space, line ends included, so a body must have at least one digit, or the next name
    // would be read as its hex text.
    while (pf != nullptr && fscanf(pf, "%63s %65535s", acName, acHex) == 2) {
        map[acName] = acHex;
    }
    if (pf != nullptr) {
        // A script that fails halfway can still have printed usable pairs; its exit status is what
        // gives it away.
        EXPECT_EQ(pclose(pf), 0);
    }
    return map;
}

// One body in both directions: fnMake builds the object to encode, and fnCheck looks at what the
// expected bytes decode to. pstrName has to match a name printed by the script. A failed ASSERT
// inside fnCheck leaves that function only, and the test goes on to encode and release the object.
struct GoldenCase {
    const char *pstrName;
    long lMagic;
    std::function<void *()> fnMake;
    std::function<void(void *)> fnCheck; /* fields of the decoded object */
};

// Builds a name and value pair for the environment lists. The list it is put into takes it over,
// so callers do not release it.
NdmpPvalO Pval(const char *pstrName, const char *pstrValue)
{
    auto *o = NEW(NdmpPvalS, NDMP_PVAL);
    o->pstrName = Text(pstrName);
    o->pstrValue = Text(pstrValue);
    return o;
}

// The list holds functions, not objects: nothing of the catalogue is created until the test calls
// fnMake, and the result is then the test's to release. A new case needs a body of the same name
// from the script.
std::vector<GoldenCase> Cases()
{
    return {
        {"header", NDMP_HEADER_MAGIC,
         [] {
             auto *o = NEW(NdmpHeaderS, NDMP_HEADER);
             // A negative value in a field with an unsigned name: in 32 bits it is 0xFFFFFFFE, and
             // the check wants -2 back, not 4294967294.
             o->ulSequence = -2;
             o->ulTimeStamp = 0x5F5E1000;
             o->lMessageType = NDMP_MESSAGE_REPLY;
             o->lMessage = 0x900;
             o->ulReplySequence = 7;
             o->lError = -1;
             return static_cast<void *>(o);
         },
         [](void *p) {
             auto *o = static_cast<NdmpHeaderS *>(p);
             EXPECT_EQ(o->ulSequence, -2);
             EXPECT_EQ(o->lMessage, 0x900);
             EXPECT_EQ(o->ulReplySequence, 7);
             EXPECT_EQ(o->lError, -1);
         }},
        {"connect_open", NDMP_CONNECT_OPEN_REQUEST_MAGIC,
         [] {
             auto *o = NEW(NdmpConnectOpenRequestS, NDMP_CONNECT_OPEN_REQUEST);
             o->lProtocolVersion = 4;
             return static_cast<void *>(o);
         },
         [](void *p) { EXPECT_EQ(static_cast<NdmpConnectOpenRequestS *>(p)->lProtocolVersion, 4); }},
        {"connect_open_max", NDMP_CONNECT_OPEN_REQUEST_MAGIC,
         [] {
             auto *o = NEW(NdmpConnectOpenRequestS, NDMP_CONNECT_OPEN_REQUEST);
             // 65535 is 0xFFFF, the largest unsigned 16 bit value. It has to come back as 65535
             // and not sign extended to -1.
             o->lProtocolVersion = 65535;
             return static_cast<void *>(o);
         },
         [](void *p) { EXPECT_EQ(static_cast<NdmpConnectOpenRequestS *>(p)->lProtocolVersion, 65535); }},
        {"client_auth_md5", NDMP_CONNECT_CLIENT_AUTH_REQUEST_MAGIC,
         [] {
             auto *o = NEW(NdmpConnectClientAuthRequestS, NDMP_CONNECT_CLIENT_AUTH_REQUEST);
             auto *oMd5 = NEW(NdmpAuthMd5S, NDMP_AUTH_MD5);
             oMd5->pstrAuthId = Text("ndmp");
             for (int i = 0; i < 16; ++i) {
                 // Sixteen different bytes, so a shifted or shortened digest shows. The check
                 // reads the last one.
                 oMd5->abAuthDigest[i] = static_cast<ByteT>(i);
             }
             // The tag and the class of oAuthData have to agree, since the tag selects the arm
             // that describes the body.
             o->lAuthType = NDMP_AUTH_TYPE_MD5;
             o->oAuthData = oMd5;
             return static_cast<void *>(o);
         },
         [](void *p) {
             auto *o = static_cast<NdmpConnectClientAuthRequestS *>(p);
             ASSERT_EQ(o->lAuthType, NDMP_AUTH_TYPE_MD5);
             // Confirms the class that decoding chose for the tag before the pointer is cast to
             // it.
             ASSERT_TRUE(ObjCheckType(o->oAuthData, NDMP_AUTH_MD5_MAGIC));
             auto *oMd5 = static_cast<NdmpAuthMd5S *>(o->oAuthData);
             EXPECT_STREQ(oMd5->pstrAuthId, "ndmp");
             EXPECT_EQ(oMd5->abAuthDigest[15], 15);
         }},
        {"notify_connected", NDMP_NOTIFY_CONNECTED_POST_MAGIC,
         [] {
             auto *o = NEW(NdmpNotifyConnectedPostS, NDMP_NOTIFY_CONNECTED_POST);
             // pstrText is left unset on purpose: it is encoded as a text of length 0, and a
             // decoded object cannot tell the two apart.
             o->ulProtocolVersion = 4;
             return static_cast<void *>(o);
         },
         [](void *p) {
             auto *o = static_cast<NdmpNotifyConnectedPostS *>(p);
             EXPECT_EQ(o->ulProtocolVersion, 4);
             ASSERT_NE(o->pstrText, nullptr); /* decoded as an empty text */
             EXPECT_STREQ(o->pstrText, "");
         }},
        {"fs_info_reply", NDMP_CONFIG_GET_FS_INFO_REPLY_MAGIC,
         [] {
             auto *o1 = NEW(NdmpFsInfoS, NDMP_FS_INFO);
             o1->ulInvalid = 1;
             o1->pstrFsType = Text("ufs");
             o1->pstrFsLogicalDevice = Text("/vol0");
             o1->pstrFsPhysicalDevice = Text("/dev/sda");
             // One more than 32 bits can hold: the high word is 1 and the low word 0, so a cut to
             // 32 bits would give 0.
             o1->llTotalSize = 0x100000000LL;
             o1->llUsedSize = 0x2000;
             // The largest signed 64 bit value, with each bit but the sign set.
             o1->llAvailSize = 0x7FFFFFFFFFFFFFFFLL;
             o1->llTotalInodes = 5;
             o1->llUsedInodes = 6;
             // Two entries with different names make the order visible; the check expects LEVEL in
             // the last one.
             o1->oFsEnv = ListOf(NDMP_PVAL_MAGIC, {Pval("TYPE", "dump"), Pval("LEVEL", "0")});
             o1->pstrFsStatus = Text("online");
             // The second entry leaves its physical device and its environment unset, so a missing
             // text and a missing list are encoded in the middle of a body and the fields after
             // them must still line up.
             auto *o2 = NEW(NdmpFsInfoS, NDMP_FS_INFO);
             o2->pstrFsType = Text("nfs");
             o2->pstrFsLogicalDevice = Text("/home");
             o2->llTotalSize = 1;
             o2->llUsedSize = 2;
             o2->llAvailSize = 3;
             o2->llTotalInodes = 4;
             o2->llUsedInodes = 5;
             o2->pstrFsStatus = Text("");
             auto *o = NEW(NdmpConfigGetFsInfoReplyS, NDMP_CONFIG_GET_FS_INFO_REPLY);
             o->oFsInfo = ListOf(NDMP_FS_INFO_MAGIC, {o1, o2});
             return static_cast<void *>(o);
         },
         [](void *p) {
             auto *o = static_cast<NdmpConfigGetFsInfoReplyS *>(p);
             // The count is asserted first, because the lines below follow oFirst and oLast
             // without testing them.
             ASSERT_EQ(o->oFsInfo->lItemCount, 2);
             auto *o1 = static_cast<NdmpFsInfoS *>(o->oFsInfo->oFirst->oData);
             EXPECT_STREQ(o1->pstrFsPhysicalDevice, "/dev/sda");
             EXPECT_EQ(o1->llAvailSize, 0x7FFFFFFFFFFFFFFFLL);
             ASSERT_EQ(o1->oFsEnv->lItemCount, 2);
             EXPECT_STREQ(static_cast<NdmpPvalS *>(o1->oFsEnv->oLast->oData)->pstrName, "LEVEL");
             auto *o2 = static_cast<NdmpFsInfoS *>(o->oFsInfo->oLast->oData);
             ASSERT_NE(o2->oFsEnv, nullptr); /* a count of 0 is an empty list */
             EXPECT_EQ(o2->oFsEnv->lItemCount, 0);
             EXPECT_EQ(o2->llUsedInodes, 5);
         }},
        {"tape_state_v3", NDMP_TAPE_GET_STATE_REPLY_V3_MAGIC,
         [] {
             auto *o = NEW(NdmpTapeGetStateReplyV3S, NDMP_TAPE_GET_STATE_REPLY_V3);
             o->ulUnsupported = 3;
             o->ulFlags = 0x10;
             o->ulFileNum = 12;
             o->ulSoftErrors = 1;
             o->ulBlockSize = 65536;
             o->ulBlockNo = 99;
             o->lSlot7 = 0x55555555; /* memory only */
             // Needs both words: 0x12 in the high one and 0x3456789A in the low one.
             o->llTotalSpace = 0x123456789ALL;
             o->llSpaceRemain = 0x1000;
             o->lPartition = -1;
             o->lSlot11 = 0x66666666; /* memory only */
             return static_cast<void *>(o);
         },
         [](void *p) {
             auto *o = static_cast<NdmpTapeGetStateReplyV3S *>(p);
             EXPECT_EQ(o->ulBlockSize, 65536);
             // The object that was encoded held 0x55555555 here. The decoded one has 0, since no
             // bytes of the body belong to this slot.
             EXPECT_EQ(o->lSlot7, 0);
             EXPECT_EQ(o->llTotalSpace, 0x123456789ALL);
             EXPECT_EQ(o->lPartition, -1);
             EXPECT_EQ(o->lSlot11, 0);
         }},
        {"file_nt", NDMP_FILE_MAGIC,
         [] {
             auto *oNt = NEW(NdmpNtPathS, NDMP_NT_PATH);
             // The doubled backslashes are C escapes: the text has 15 characters. XDR sends a
             // length word, the 15 bytes and one byte of padding, 20 bytes in total.
             oNt->pstrNtPath = Text("C:\\dir\\file.txt");
             oNt->pstrDosPath = Text("FILE~1.TXT");
             auto *oName = NEW(NdmpFileNameS, NDMP_FILE_NAME);
             // Selects the arm with the NT path; the case after this one takes the default arm of
             // the same union.
             oName->lFsType = NDMP_FS_NT;
             oName->oName = oNt;
             auto *oStat = NEW(NdmpFileStatS, NDMP_FILE_STAT);
             oStat->lFsType = 1;
             oStat->lFileType = 1;
             oStat->ulMtime = 1000;
             oStat->ulAtime = 1001;
             oStat->ulCtime = 1002;
             // Octal, so the number sent is 420.
             oStat->ulFattr = 0644;
             oStat->llSize = 4096;
             oStat->ulLinks = 1;
             auto *o = NEW(NdmpFileS, NDMP_FILE);
             o->oNames = ListOf(NDMP_FILE_NAME_MAGIC, {oName});
             o->oStats = ListOf(NDMP_FILE_STAT_MAGIC, {oStat});
             o->llNode = 77;
             // Sets the highest and the lowest bit, so a lost sign bit or swapped words would
             // show. The literal is unsigned and needs the cast to go into the signed field.
             o->llFhInfo = static_cast<int64_t>(0x8000000000000001ULL);
             return static_cast<void *>(o);
         },
         [](void *p) {
             auto *o = static_cast<NdmpFileS *>(p);
             ASSERT_EQ(o->oNames->lItemCount, 1);
             auto *oName = static_cast<NdmpFileNameS *>(o->oNames->oFirst->oData);
             ASSERT_TRUE(ObjCheckType(oName->oName, NDMP_NT_PATH_MAGIC));
             EXPECT_STREQ(static_cast<NdmpNtPathS *>(oName->oName)->pstrDosPath, "FILE~1.TXT");
             EXPECT_EQ(static_cast<NdmpFileStatS *>(o->oStats->oFirst->oData)->llSize, 4096);
             EXPECT_EQ(o->llFhInfo, static_cast<int64_t>(0x8000000000000001ULL));
         }},
        {"file_default", NDMP_FILE_MAGIC,
         [] {
             auto *oPath = NEW(NdmpPathS, NDMP_PATH);
             oPath->pstrPath = Text("/export/a");
             auto *oName = NEW(NdmpFileNameS, NDMP_FILE_NAME);
             oName->lFsType = 7; /* no arm of its own: the DEFAULT arm */
             // The default arm carries a plain path. oStats is not set in this case and is
             // expected back as an empty list rather than null.
             oName->oName = oPath;
             auto *o = NEW(NdmpFileS, NDMP_FILE);
             o->oNames = ListOf(NDMP_FILE_NAME_MAGIC, {oName});
             o->llFhInfo = -1;
             return static_cast<void *>(o);
         },
         [](void *p) {
             auto *o = static_cast<NdmpFileS *>(p);
             auto *oName = static_cast<NdmpFileNameS *>(o->oNames->oFirst->oData);
             EXPECT_EQ(oName->lFsType, 7);
             ASSERT_TRUE(ObjCheckType(oName->oName, NDMP_PATH_MAGIC));
             EXPECT_STREQ(static_cast<NdmpPathS *>(oName->oName)->pstrPath, "/export/a");
             EXPECT_EQ(o->oStats->lItemCount, 0);
         }},
        {"data_state", NDMP_DATA_GET_STATE_REPLY_MAGIC,
         [] {
             auto *oTcp = NEW(NdmpTcpAddressS, NDMP_TCP_ADDRESS);
             oTcp->ulIpAddr = 0x7F000001;
             oTcp->ulPort = 10000;
             oTcp->oAddrEnv = ListOf(NDMP_PVAL_MAGIC, {Pval("k", "v")});
             auto *oAddr = NEW(NdmpAddressS, NDMP_ADDRESS);
             oAddr->lAddrType = NDMP_ADDR_TCP;
             // This arm is an array, so even a single TCP address goes into a list. The check
             // therefore expects a list behind oAddress and not the address object itself.
             oAddr->oAddress = ListOf(NDMP_TCP_ADDRESS_MAGIC, {oTcp});
             auto *o = NEW(NdmpDataGetStateReplyS, NDMP_DATA_GET_STATE_REPLY);
             o->ulUnsupported = 7;
             o->lOperation = 1;
             o->lState = 2;
             o->lSlot5 = 9; /* memory only */
             // The words are 1 and 2, high word first in XDR, so a swap would give
             // 0x0000000200000001.
             o->llBytesProcessed = 0x0000000100000002LL;
             o->llEstBytesRemain = 3;
             o->ulEstTimeRemain = 60;
             o->oDataConnectionAddr = oAddr;
             o->llReadLength = 0x10;
             return static_cast<void *>(o);
         },
         [](void *p) {
             auto *o = static_cast<NdmpDataGetStateReplyS *>(p);
             EXPECT_EQ(o->llBytesProcessed, 0x0000000100000002LL);
             EXPECT_EQ(o->lSlot5, 0);
             auto *oAddr = static_cast<NdmpAddressS *>(o->oDataConnectionAddr);
             ASSERT_TRUE(ObjCheckType(oAddr->oAddress, LIST_MAGIC));
             auto *oTcp = static_cast<NdmpTcpAddressS *>(static_cast<ListO>(oAddr->oAddress)->oFirst->oData);
             EXPECT_EQ(oTcp->ulPort, 10000);
         }},
        {"cdb_reply", NDMP_EXECUTE_CDB_REPLY_MAGIC,
         [] {
             auto *o = NEW(NdmpExecuteCdbReplyS, NDMP_EXECUTE_CDB_REPLY);
             o->ulStatus = 255;
             o->ulDataOutLen = 5;
             // Five bytes are not a multiple of four, so XDR adds three bytes of padding after
             // them. The padding is not part of the length, and the check wants lSize to be 5.
             o->tDataIn = Data({1, 2, 3, 4, 5});
             return static_cast<void *>(o);
         },
         [](void *p) {
             auto *o = static_cast<NdmpExecuteCdbReplyS *>(p);
             EXPECT_EQ(o->ulStatus, 255);
             ASSERT_EQ(o->tDataIn.lSize, 5);
             EXPECT_EQ(static_cast<uint8_t *>(o->tDataIn.pData)[4], 5);
             // The extended sense data was never filled in, so it travels as a length of 0.
             EXPECT_EQ(o->tExtSense.lSize, 0);
         }},
        {"kt_status_v9", NDMP_KT_STATUS_V9_MAGIC,
         [] {
             auto *o = NEW(NdmpKtStatusV9S, NDMP_KT_STATUS_V9);
             o->pstrSecondarySystem = Text("filer1");
             o->pstrSecondaryPath = Text("/vol/vol1/q");
             o->pstrPrimaryPath = Text("/export/home");
             o->pstrSnapshotName = Text("snap.0");
             o->lState = 1;
             o->lStatus = 2;
             o->lLag = 3;
             o->lSlot7 = 42; /* memory only */
             // Larger than 32 bits: 0x1C in the high word and 0xBE991A14 in the low one.
             o->llBytesTransferred = 123456789012LL;
             o->pstrField9 = Text("idle");
             o->abField10[0] = 'I';
             o->abField10[1] = 'D';
             o->lField11 = 4;
             // The short texts from here on vary the padding: "a" needs three bytes, "bc" two and
             // "def" one, while the empty text is a length word alone. A wrong padding would shift
             // the fields that follow.
             o->pstrField12 = Text("a");
             o->pstrField13 = Text("bc");
             o->lField14 = 5;
             o->pstrField15 = Text("def");
             // Sign extended over both words, 0xFFFFFFFFFFFFFFFE.
             o->llField16 = -2;
             o->lField17 = 6;
             o->pstrField18 = Text("");
             o->pstrField19 = Text("xyz");
             o->lSlot20 = 43; /* memory only */
             return static_cast<void *>(o);
         },
         [](void *p) {
             auto *o = static_cast<NdmpKtStatusV9S *>(p);
             EXPECT_STREQ(o->pstrSnapshotName, "snap.0");
             EXPECT_EQ(o->lSlot7, 0);
             EXPECT_EQ(o->abField10[1], 'D');
             EXPECT_EQ(o->llField16, -2);
             EXPECT_STREQ(o->pstrField19, "xyz");
             EXPECT_EQ(o->lSlot20, 0);
         }},
        {"recover_v11", NDMP_KTP_RECOVER_BACKUP_REQUEST_V11_MAGIC,
         [] {
             auto *o = NEW(NdmpKtpRecoverBackupRequestV11S, NDMP_KTP_RECOVER_BACKUP_REQUEST_V11);
             o->pstrSecondarySystem = Text("filer1");
             o->pstrSecondaryPath = Text("/vol/vol1/q");
             o->pstrPrimaryPath = Text("/export/home");
             o->pstrSnapshotName = Text("snap.7");
             o->lRecoverMethod = 1;
             o->lGranularity = 2;
             o->lThrottle = 300;
             o->bDoNotAbortOnDisconnect = 5; /* any nonzero value is sent as 1 */
             o->bDestinationPathUtf8 = FALSE;
             o->lConnectionMode = NDMP_KT_CONNECTION_IPV6;
             return static_cast<void *>(o);
         },
         [](void *p) {
             auto *o = static_cast<NdmpKtpRecoverBackupRequestV11S *>(p);
             EXPECT_STREQ(o->pstrPrimaryPath, "/export/home");
             EXPECT_EQ(o->lThrottle, 300);
             // The decoded flag is compared with TRUE and not with the 5 that was stored, because
             // the original number does not travel.
             EXPECT_EQ(o->bDoNotAbortOnDisconnect, TRUE);
             EXPECT_EQ(o->lConnectionMode, NDMP_KT_CONNECTION_IPV6);
         }},
    };
}

TEST_F(XdrTest, GoldenBodiesEncodeAndDecodeByteForByte)
{
    std::map<std::string, std::string> mapGolden = Golden();
    XdrO oXdr = Catalogue();
    // The baseline is taken once the catalogue exists, so that its own objects and blocks do not
    // count as left over.
    long lObjects = ObjCount();
    long lBlocks = MemUsedCount();
    for (const GoldenCase &tCase : Cases()) {
        SCOPED_TRACE(tCase.pstrName);
        // Asserted before the lookup, since operator[] would quietly add an empty text for a
        // missing name and the failure would look like an encoding error.
        ASSERT_EQ(mapGolden.count(tCase.pstrName), 1U);
        const std::string &strHex = mapGolden[tCase.pstrName];
        void *o = tCase.fnMake();
        std::vector<uint8_t> v;
        ASSERT_TRUE(Encode(oXdr, o, &v));
        EXPECT_EQ(Hex(v), strHex);
        // The first object is gone before decoding starts, so the decoded one cannot lean on
        // anything it owned.
        ObjReleaseInternal(&o);

        long lLeft = -1;
        // Decodes the script's bytes and not the ones just encoded. An error made the same way in
        // both directions would cancel out in a plain round trip, but not here.
        void *oBack = Decode(oXdr, Unhex(strHex), tCase.lMagic, &lLeft);
        ASSERT_NE(oBack, nullptr);
        EXPECT_EQ(lLeft, 0);
        tCase.fnCheck(oBack);
        // Encoding the decoded object again covers the fields that fnCheck does not look at: a
        // value lost in decoding changes these bytes.
        ASSERT_TRUE(Encode(oXdr, oBack, &v));
        EXPECT_EQ(Hex(v), strHex);
        ObjReleaseInternal(&oBack);
    }
    /* Everything the encodings and decodings made is gone again. */
    EXPECT_EQ(ObjCount(), lObjects);
    // The object count alone would miss a text or data block that outlived its object.
    EXPECT_EQ(MemUsedCount(), lBlocks);
    ObjRelease(oXdr);
}

} // namespace
