/*
 * ndmpconfig_test.cpp - the CONFIG queries: against ndmjob's test daemon
 * at versions 4, 3 and 2, where the channel's cached values must equal
 * what ndmjob's own query mode prints for the same daemon; against a
 * scripted server for what the daemon cannot produce (an MD5 offer with
 * NONE, a long type-63 attribute, IPC connections, tape devices to filter,
 * version 2 backup-type attributes, a refused query); and the address
 * conversion in memory.
 */
#include <gtest/gtest.h>

#include <cstdio>
#include <map>

#include "ktlocale.h"
#include "ndmpfixture.h"
#include "objwrap.h"
#include "stnz.h"
#include "strbase.h"

namespace {

// The daemon, the scripted servers, the channels and the ndmjob command line share this port, so a
// change has to reach them together through this constant.
constexpr long kPort = 10000;

/* ------------------------------------------------- the independent client */

/* What `ndmjob -q` prints for the daemon at one version: key -> value of its "QR" lines. */
std::map<std::string, std::string> NdmjobQuery(long lVersion)
{
    // Stays empty when ndmjob cannot be started or prints no "QR" lines. The caller therefore
    // checks that a hostname is present before it compares anything.
    std::map<std::string, std::string> tValues;
    std::string strCommand = std::string(kNdmjob) + " -q -D 127.0.0.1:" + std::to_string(kPort) + "/" +
                             std::to_string(lVersion) + "m,ndmp,ndmp 2>&1";
    FILE *pPipe = popen(strCommand.c_str(), "r");
    if (pPipe == nullptr) {
        return tValues;
    }
    char acLine[512];
    while (fgets(acLine, sizeof acLine, pPipe) != nullptr) {
        std::string s(acLine);
        if (s.rfind("QR \"", 0) != 0) {
            continue;
        }
        // Cuts the four characters of the prefix, then everything from the last quote on,
        // including the newline. A line such as QR "  os_type    Linux" ends up as key os_type and
        // value Linux.
        s = s.substr(4);
        size_t nEnd = s.rfind('"');
        s = s.substr(0, nEnd);
        size_t nKey = s.find_first_not_of(' ');
        if (nKey == std::string::npos) {
            continue;
        }
        size_t nKeyEnd = s.find(' ', nKey);
        if (nKeyEnd == std::string::npos) {
            // A key without a value is still entered, because the caller tests some keys only for
            // their presence with count().
            tValues[s.substr(nKey)] = "";
            continue;
        }
        size_t nValue = s.find_first_not_of(' ', nKeyEnd);
        // The value keeps its inner blanks, so a printed list stays in one piece for MaskOfNames.
        // A key printed twice keeps its last value.
        tValues[s.substr(nKey, nKeyEnd - nKey)] = nValue == std::string::npos ? "" : s.substr(nValue);
    }
    pclose(pPipe);
    return tValues;
}

/* The mask of a printed list such as "(2)  NDMP4_AUTH_TEXT NDMP4_AUTH_MD5". */
long MaskOfNames(const std::string &strList, const std::vector<std::string> &vNames)
{
    // Bit i stands for vNames[i], so the order of the names is the numbering of the types. The
    // text in the example above, with AUTH_NONE, AUTH_TEXT and AUTH_MD5, gives 2 + 4 = 6. The
    // search is for substrings: the version prefix does not matter, but no name may be contained
    // in another.
    long lMask = 0;
    for (size_t i = 0; i < vNames.size(); ++i) {
        if (strList.find(vNames[i]) != std::string::npos) {
            lMask |= 1L << i;
        }
    }
    return lMask;
}

// Each round asks the daemon twice, first through ndmjob and then through a channel of its own
// limited to the same version, and compares the two views. Where the channel holds a bit mask, the
// printed list is turned into one first.
int DaemonQueriesMatchNdmjob()
{
    TestDaemon tDaemon(kPort);
    if (access(kNdmjob, X_OK) != 0) {
        return kNoNdmjob;
    }
    CHECK(tDaemon.Ready());
    NdmpO oNdmp = nullptr;
    CHECK(NdmpInitialize(&oNdmp, nullptr));
    // 0 sets no maximum, so the negotiation is expected to end at 4; 3 and 2 cap it at those
    // versions.
    for (long lHighest : {0L, 3L, 2L}) {
        long lVersion = lHighest == 0 ? 4 : lHighest;
        std::map<std::string, std::string> tExpected = NdmjobQuery(lVersion);
        // Looking up a missing key with [] yields an empty string instead of failing. This check
        // stops a failed ndmjob run from passing as a set of empty expectations.
        CHECK(!tExpected["hostname"].empty());
        NdmpChannelO oChannel = nullptr;
        CHECK(NdmpChannelConnect(&oChannel, oNdmp, "127.0.0.1", kPort, NET_AF_INET));
        CHECK(NdmpConnectOpen(oChannel, lHighest));
        CHECK(NdmpVersion(oChannel) == lVersion);
        CHECK(NdmpConfigGetHostInfo(oChannel));
        if (lVersion > 2) {
            CHECK(NdmpConfigGetServerInfo(oChannel));
        }
        // Starts at a value that is no valid mask, so the comparison with the channel's cached
        // mask further down also proves that the call wrote its result.
        long lMask = -1;
        CHECK(NdmpConfigGetConnectionTypes(&lMask, oChannel));
        /* Version 2 has no file system query: it fails without a request. */
        CHECK((NdmpConfigGetFsInfo(oChannel) != FALSE) == (lVersion > 2));
        printf("version %ld: host '%s' vendor '%s'\n", lVersion, NdmpConfigGetHostName(oChannel),
               NdmpConfigGetVendor(oChannel));
        CHECK(tExpected["hostname"] == NdmpConfigGetHostName(oChannel));
        CHECK(tExpected["os_type"] == NdmpConfigGetOSType(oChannel));
        CHECK(tExpected["os_vers"] == NdmpConfigGetOSVersion(oChannel));
        CHECK(tExpected["hostid"] == NdmpConfigGetHostID(oChannel));
        // Both lists must stay in the order of the protocol's type numbers, since the position
        // becomes the bit: AUTH_MD5 at index 2 is mask 4, ADDR_IPC at index 3 is mask 8.
        const std::vector<std::string> vAuths = {"AUTH_NONE", "AUTH_TEXT", "AUTH_MD5"};
        const std::vector<std::string> vAddrs = {"ADDR_LOCAL", "ADDR_TCP", "ADDR_FC", "ADDR_IPC"};
        if (lVersion > 2) {
            CHECK(tExpected["vendor"] == NdmpConfigGetVendor(oChannel));
            CHECK(tExpected["product"] == NdmpConfigGetProduct(oChannel));
            CHECK(tExpected["revision"] == NdmpConfigGetVersion(oChannel));
            CHECK(oChannel->lConnectionTypes == MaskOfNames(tExpected["addr_types"], vAddrs));
            /* The daemon has no backup types: an empty list, and no type found in it. */
            ListO oButypes = nullptr;
            CHECK(NdmpConfigGetButypes(&oButypes, oChannel));
            long lCount = -1;
            ListGetItemCount(oButypes, &lCount);
            CHECK(lCount == 0 && tExpected.count("Empty") == 1);
            // The caller gets the very list the channel caches, with a reference of its own to
            // release. The channel's list stays usable for the lookup that follows.
            CHECK(oChannel->oButypes == oButypes);
            ObjRelease(oButypes);
            CHECK(!NdmpSupportedBackupType(nullptr, oChannel, "tar"));
        } else {
            /* Version 2 tells the authentication types with the host; there is no server information. */
            CHECK(std::string("Unknown") == NdmpConfigGetVendor(oChannel));
            // At version 2 ndmjob prints the connection types under "methods" and not under
            // "addr_types".
            CHECK(oChannel->lConnectionTypes == MaskOfNames(tExpected["methods"], vAddrs));
            CHECK(tExpected.count("get_butype_attr") == 1);
            CHECK(!NdmpSupportedBackupType(nullptr, oChannel, "tar"));
        }
        CHECK(lMask == oChannel->lConnectionTypes);
        CHECK(oChannel->lAuthTypes == MaskOfNames(tExpected["auths"], vAuths));
        /* The MD5 offer fetched the challenge, and the daemon takes a login built on it. */
        CHECK(NdmpConnectClientAuthRequest(oChannel, "ndmp", "ndmp", NDMP_AUTH_TYPE_MD5));
        CHECK(NdmpConnectClose(oChannel));
        CHECK(NdmpChannelDisconnect(&oChannel));
    }
    ObjRelease(oNdmp);
    return 0;
}

TEST(NdmpConfigTest, DaemonAnswersEqualWhatNdmjobPrintsAtVersionsFourThreeAndTwo)
{
    RUN_IN_PRIVATE_NETWORK(DaemonQueriesMatchNdmjob);
}

/* --------------------------------------------------------- scripted server */

/* One expected request code and the reply body (without header) it gets. */
struct Step {
    // Compared with the word at offset 12 of the incoming request, where the header carries the
    // message code.
    uint32_t uMessage;
    // Usually begins with the reply's own error word, which is separate from the error in the
    // header.
    Bytes vReply;
    // Set for a refusal in the header itself; the one step that uses it sends no body.
    uint32_t uHeaderError = 0;
};

/* Serves the greeting, CONNECT_OPEN and then the steps in order; *pbOk stays true while requests come as expected. */
void Serve(ScriptServer &tServer, const std::vector<Step> &vSteps, std::atomic<bool> *pbOk,
           std::vector<Bytes> *pvRequests)
{
    // The steps are captured by value because the script can outlast this call, and one caller
    // passes a temporary vector. The flag and the request list are only pointed to, so they must
    // live until the script has ended; the tests read them after Join.
    tServer.Run([vSteps, pbOk, pvRequests](ScriptServer &s) {
        s.Send(Greeting(++s.m_uSequence, 0));
        if (!s.AcceptOpen()) {
            *pbOk = false;
            return;
        }
        for (const Step &tStep : vSteps) {
            Bytes v = s.Read();
            // The first request out of order clears the flag and ends the script, so the steps
            // must follow the exact order of the client's calls, including requests that a call
            // sends on its own.
            if (Get32(v, 12) != tStep.uMessage) {
                printf("expected request %x, got %x\n", tStep.uMessage, Get32(v, 12));
                *pbOk = false;
                return;
            }
            // Only matching requests are recorded, so index i belongs to step i. The header takes
            // 24 bytes; the tests therefore find the first word of a request's body at offset 24.
            pvRequests->push_back(v);
            // The request's sequence number, at offset 0, goes back as the reply sequence. Without
            // it the channel could not match the reply to its pending entry and would discard it.
            Bytes vReply = Header(++s.m_uSequence, 1, tStep.uMessage, Get32(v, 0), tStep.uHeaderError);
            vReply.insert(vReply.end(), tStep.vReply.begin(), tStep.vReply.end());
            s.Send(vReply);
        }
        Bytes v = s.Read(); /* CONNECT_CLOSE */
        // CONNECT_CLOSE gets no reply; closing the connection is the answer the client waits for.
        s.CloseConnection();
    });
}

Bytes Words(std::initializer_list<uint32_t> tWords)
{
    // Builds runs of XDR words. Words({0, 5}) at the head of a reply, for instance, is error 0
    // followed by a count of 5.
    Bytes v;
    for (uint32_t u : tWords) {
        Put32(&v, u);
    }
    return v;
}

Bytes operator+(Bytes a, const Bytes &b)
{
    // The left operand is taken by value, so a chain of pieces grows one buffer while named
    // operands stay unchanged.
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

Bytes Text(const std::string &s)
{
    // An empty text still takes up its length word, which is how the script sends a field that is
    // present but blank.
    Bytes v;
    PutString(&v, s);
    return v;
}

/* NDMP_DEVICE_INFO with one capability {device, attr, no capability values}. */
Bytes Tape(const std::string &strModel, const std::string &strDevice, uint32_t uAttr)
{
    // The 1 counts the capabilities and the final 0 the values attached to that capability. uAttr
    // decides whether the device survives the filter.
    return Text(strModel) + Words({1}) + Text(strDevice) + Words({uAttr, 0});
}

std::vector<std::string> Strings(ListO oList)
{
    std::vector<std::string> v;
    // A null list gives an empty vector. The texts are copied, so the result stays valid after the
    // list is released.
    for (ListNodeO oNode = oList != nullptr ? oList->oFirst : nullptr; oNode != nullptr; oNode = oNode->oNext) {
        v.emplace_back(static_cast<ObjStringS *>(oNode->oData)->pstrValue);
    }
    return v;
}

/* Sets the channel's server type and its Mover Server options. */
void SetTapeOptions(NdmpChannelO oChannel, const char *pstrPrefix, const char *pstrPostfix)
{
    // Called once per filter row on the same channel, so the options and server type of the
    // previous row are given up before new ones are stored.
    if (oChannel->oOptions != nullptr) {
        ObjRelease(oChannel->oOptions);
    }
    MemFree(oChannel->pstrServerType);
    oChannel->pstrServerType = StrDuplicateIntoPool("Acme", MemGetDefaultPoolId());
    ListCreateFromPool(&oChannel->oOptions, OBJ_STANZA_MAGIC, MemGetDefaultPoolId());
    StnzT *ptStanza = nullptr;
    // The stanza bears the same name as the server type set above, which ties these options to
    // this channel's server.
    StnzCreate(&ptStanza, "Acme", "Mover Server", 2);
    // A null argument leaves the keyword out of the stanza, while an empty string sets it to an
    // empty value. The filter table covers both cases.
    if (pstrPrefix != nullptr) {
        StnzSetKeywordFromString(&ptStanza, "Tape Prefix", pstrPrefix, TRUE);
    }
    if (pstrPostfix != nullptr) {
        StnzSetKeywordFromString(&ptStanza, "Tape Postfix", pstrPostfix, TRUE);
    }
    ObjStanzaO oStanza = ObjStanzaNew(ptStanza);
    ListAddLastItem(oChannel->oOptions, oStanza);
    // Drops the reference from creation; the list keeps the stanza from here on.
    ObjRelease(oStanza);
}

// The steps are listed up front and played back in order, so adding, removing or moving a query
// below needs the same change in vSteps. Several checks also build on earlier ones, since the
// channel keeps its cached values between queries.
int ScriptedVersionThreeQueries()
{
    NdmpO oNdmp = nullptr;
    CHECK(NdmpInitialize(&oNdmp, nullptr));
    Bytes vChallenge;
    // Yields the 64 bytes 0xC0 to 0xFF, all different and none zero. A shifted, shortened or
    // string-style copy would show in the comparison.
    for (uint32_t i = 0; i < 64; ++i) {
        vChallenge.push_back(static_cast<uint8_t>(0xC0 ^ i));
    }
    // 80 characters against an area of 64 bytes, to force the cut.
    const std::string strLong(80, 'k');
    // Error 0 and five devices. Those with attribute 1 or 2 (/dev/st0 and /dev/nst2) are expected
    // in no row below; the others have attribute 0 and depend on prefix and postfix.
    const Bytes vTapes = Words({0, 5}) + Tape("m", "/dev/nst0", 0) + Tape("m", "/dev/st0", 1) +
                         Tape("m", "/dev/NST1-nr", 0) + Tape("m", "/dev/nst2", 2) + Tape("m", "nr", 0);
    // Prefix and postfix ignore case and must both match. With "/DEV/nst" and "-NR", /dev/nst0
    // passes the prefix but not the postfix, and only /dev/NST1-nr remains. An empty string
    // restricts nothing, just like a missing one.
    const struct {
        const char *pstrPrefix;
        const char *pstrPostfix;
        std::vector<std::string> vKept;
    } atFilters[] = {
        {nullptr, nullptr, {"/dev/nst0", "/dev/NST1-nr", "nr"}},
        {"/DEV/nst", "-NR", {"/dev/NST1-nr"}},
        {"", "-nR", {"/dev/NST1-nr"}}, /* "nr" is shorter than the postfix */
        {"/dev/n", "", {"/dev/nst0", "/dev/NST1-nr"}},
        {"/tape/", nullptr, {}},
    };
    std::vector<Step> vSteps = {
        /* Server information offering NONE and MD5, with an empty vendor: the MD5 challenge follows. */
        {0x108, Words({0}) + Text("") + Text("Prod") + Text("7.1") + Words({2, 0, 2})},
        {0x103, Words({0, 2}) + vChallenge},
        /* A type-63 attribute longer than the area. */
        {0x103, Words({0, 63}) + Text(strLong)},
        {0x102, Words({0, 2, 1, 3})},
        {0x104, Words({0, 1}) + Text("dump") + Words({1}) + Text("LEVEL") + Text("0") + Words({6})},
    };
    // Every tape query sends its own request, so the same device list is served once per filter
    // row.
    for (size_t i = 0; i < sizeof atFilters / sizeof atFilters[0]; ++i) {
        vSteps.push_back({0x106, vTapes});
    }
    /* Refused queries leave the channel as it was. */
    vSteps.push_back({0x100, Words({4}) + Text("h") + Text("t") + Text("v") + Text("i")});
    // The two refusals differ: the host query carries error 4 in its body, along with texts that
    // must not be stored, while this one carries the error in the header and has no body.
    vSteps.push_back({0x102, {}, 4});

    ScriptServer tServer(kPort);
    CHECK(tServer.Listening());
    std::atomic<bool> bOk{true};
    std::vector<Bytes> vRequests;
    Serve(tServer, vSteps, &bOk, &vRequests);
    NdmpChannelO oChannel = nullptr;
    CHECK(NdmpChannelConnect(&oChannel, oNdmp, "127.0.0.1", kPort, NET_AF_INET));
    // With a maximum of 3 the version 4 proposal is skipped, so the first CONNECT_OPEN the script
    // accepts settles on version 3, whose layouts the steps use.
    CHECK(NdmpConnectOpen(oChannel, 3));

    // This one call uses up the first two steps: the offer of MD5 makes it fetch the challenge
    // with a second request.
    CHECK(NdmpConfigGetServerInfo(oChannel));
    // Types 0 and 2 were offered: 1 + 4 = 5.
    CHECK(oChannel->lAuthTypes == 5);
    CHECK(memcmp(oChannel->atChallenge, vChallenge.data(), 64) == 0);
    CHECK(std::string(NdmpConfigGetVendor(oChannel)) == LocaleGetStaticString("Unknown", 3209));
    // The line above ties the fallback to its message id, this one to the literal text.
    CHECK(std::string(NdmpConfigGetVendor(oChannel)) == "Unknown");
    CHECK(std::string(NdmpConfigGetProduct(oChannel)) == "Prod");
    CHECK(std::string(NdmpConfigGetVersion(oChannel)) == "7.1");

    // Writes into the same area as the MD5 challenge, which is why the challenge is compared
    // before this call.
    CHECK(NdmpConfigGetAuthAttr(oChannel, NDMP_AUTH_TYPE_QUILLBOX));
    // Of the 80 characters 63 remain, leaving the last byte of the area for the terminator.
    CHECK(std::string(reinterpret_cast<const char *>(oChannel->atChallenge)) == strLong.substr(0, 63));
    CHECK(oChannel->atChallenge[63] == 0);

    long lMask = 0;
    CHECK(NdmpConfigGetConnectionTypes(&lMask, oChannel));
    // Types 1 and 3 were sent: 2 + 8 = 10.
    CHECK(lMask == 10 && oChannel->lConnectionTypes == 10);

    // Without an output list the call only fills the channel's cache, which the lookups below use.
    CHECK(NdmpConfigGetButypes(nullptr, oChannel));
    NdmpButypeInfoO oButype = nullptr;
    // Found in the cached list regardless of case; the script has no step for a request here. The
    // entry comes back with a reference the caller must release.
    CHECK(NdmpSupportedBackupType(&oButype, oChannel, "DUMP"));
    CHECK(std::string(oButype->pstrButypeName) == "dump" && oButype->ulAttrs == 6);
    ObjRelease(oButype);
    CHECK(!NdmpSupportedBackupType(&oButype, oChannel, "tar"));
    // A null name is a plain failure, again without a request.
    CHECK(!NdmpSupportedBackupType(&oButype, oChannel, nullptr));

    for (const auto &tFilter : atFilters) {
        SetTapeOptions(oChannel, tFilter.pstrPrefix, tFilter.pstrPostfix);
        ListO oDevices = nullptr;
        CHECK(NdmpConfigGetTapeInfo(&oDevices, oChannel));
        // The names are copied out before the list is released; the comparison also covers their
        // order.
        std::vector<std::string> vKept = Strings(oDevices);
        ObjRelease(oDevices);
        if (vKept != tFilter.vKept) {
            printf("filter '%s' '%s' kept %zu devices\n", tFilter.pstrPrefix ? tFilter.pstrPrefix : "(none)",
                   tFilter.pstrPostfix ? tFilter.pstrPostfix : "(none)", vKept.size());
            return 1;
        }
    }

    CHECK(!NdmpConfigGetHostInfo(oChannel));
    // No host query has succeeded on this channel, so the name must still be missing even though
    // the refused reply contained one.
    CHECK(oChannel->pstrHostName == nullptr);
    CHECK(!NdmpConfigGetConnectionTypes(&lMask, oChannel));
    // The mask from the earlier successful query survives the refusal.
    CHECK(oChannel->lConnectionTypes == 10);

    CHECK(NdmpConnectClose(oChannel));
    CHECK(NdmpChannelDisconnect(&oChannel));
    tServer.Join();
    CHECK(bOk);
    /* The challenge and attribute were asked for their own types. */
    CHECK(Get32(vRequests[1], 24) == 2 && Get32(vRequests[2], 24) == 63);
    ObjRelease(oNdmp);
    return 0;
}

TEST(NdmpConfigTest, ScriptedServerRepliesFillTheChannelAndFilterTapes)
{
    RUN_IN_PRIVATE_NETWORK(ScriptedVersionThreeQueries);
}

// Version 2 has no list of backup types to cache, so each lookup sends a request naming the type.
// That is why the script needs one step per call, the failing one included.
int ScriptedVersionTwoBackupType()
{
    NdmpO oNdmp = nullptr;
    CHECK(NdmpInitialize(&oNdmp, nullptr));
    ScriptServer tServer(kPort);
    CHECK(tServer.Listening());
    std::atomic<bool> bOk{true};
    std::vector<Bytes> vRequests;
    // Each body is an error word and the version 2 attributes: success with 0x21, then error 9.
    Serve(tServer,
          {
              {0x101, Words({0, 0x21})},
              {0x101, Words({9, 0})},
          },
          &bOk, &vRequests);
    NdmpChannelO oChannel = nullptr;
    CHECK(NdmpChannelConnect(&oChannel, oNdmp, "127.0.0.1", kPort, NET_AF_INET));
    CHECK(NdmpConnectOpen(oChannel, 2));
    CHECK(NdmpVersion(oChannel) == 2);
    NdmpButypeInfoO oButype = nullptr;
    CHECK(NdmpSupportedBackupType(&oButype, oChannel, "dump"));
    // 0x21 comes out as 5, by the conversion that the table test below spells out.
    CHECK(oButype->ulAttrs == 5 && std::string(oButype->pstrButypeName) == "dump");
    CHECK(oButype->oDefaultEnv == nullptr);
    ObjRelease(oButype);
    TraceCapture::Lines().clear();
    CHECK(!NdmpSupportedBackupType(&oButype, oChannel, "tar"));
    CHECK(TraceCapture::Contains("Error getting attributes for 'tar': NDMP_ILLEGAL_ARGS_ERR"));
    CHECK(NdmpConnectClose(oChannel));
    CHECK(NdmpChannelDisconnect(&oChannel));
    tServer.Join();
    CHECK(bOk);
    /* The request names the backup type. */
    CHECK(vRequests.size() == 2 && Get32(vRequests[0], 24) == 4 && Get32(vRequests[0], 28) == 0x64756d70);
    ObjRelease(oNdmp);
    return 0;
}

TEST(NdmpConfigTest, VersionTwoBackupTypeAttributesAreTranslated)
{
    RUN_IN_PRIVATE_NETWORK(ScriptedVersionTwoBackupType);
}

// The version 2 flags mean the reverse of the newer ones: the result starts at 0x47 and each flag
// clears a bit. 0x01 clears 0x02, 0x02 clears 0x01, 0x04 clears 0x04 and 0x20 clears 0x40. For
// 0x21 that leaves 0x47 - 0x02 - 0x40 = 0x05.
TEST(NdmpConfigTest, VersionTwoAttributeTable)
{
    const struct {
        unsigned long ulV2;
        unsigned long ulV3;
    } atCases[] = {
        {0x00, 0x47}, {0x21, 0x05}, {0x01, 0x45}, {0x02, 0x46}, {0x04, 0x43}, {0x20, 0x07}, {0x27, 0x00},
    };
    for (const auto &tCase : atCases) {
        EXPECT_EQ(NdmpButypeAttrsFromV2(tCase.ulV2), tCase.ulV3) << tCase.ulV2;
    }
}

/* ------------------------------------------------------------- in memory */

class NdmpConfigMemoryTest : public ::testing::Test {
protected:
    // These tests do not go through RUN_IN_PRIVATE_NETWORK, so the test home is set up here, once
    // before the first of them.
    static void SetUpTestSuite() { StartWithTestHome(); }
};

// Nothing ties T to the magic and descriptor, so the caller must pass the pair that belongs to T.
// The result carries one reference, which the caller releases.
template <typename T> T *New(long lMagic, const char *pstrDescriptor)
{
    T *p = nullptr;
    ObjCreateInternal(reinterpret_cast<void **>(&p), sizeof(T), lMagic, pstrDescriptor, nullptr,
                      MemGetDefaultPoolId());
    return p;
}

// Each row wraps an inner address in a version 2 object and converts it. A local address has no
// inner object, a TCP address is rebuilt as a list with one new entry, and FC and IPC addresses
// are passed on as the same object.
TEST_F(NdmpConfigMemoryTest, AddressConversionTable)
{
    NdmpTcpAddressV2S *ptTcp = New<NdmpTcpAddressV2S>(NDMP_TCP_ADDRESS_V2_MAGIC, NDMP_TCP_ADDRESS_V2_DESCRIPTOR);
    ptTcp->ulIpAddr = 0x7F000001;
    ptTcp->ulPort = 10001;
    NdmpFcAddressS *ptFc = New<NdmpFcAddressS>(NDMP_FC_ADDRESS_MAGIC, NDMP_FC_ADDRESS_DESCRIPTOR);
    ptFc->ulLoopId = 7;
    NdmpIpcAddressS *ptIpc = New<NdmpIpcAddressS>(NDMP_IPC_ADDRESS_MAGIC, NDMP_IPC_ADDRESS_DESCRIPTOR);
    const struct {
        long lType;
        void *oAddress;
        bool bOk;
    } atCases[] = {
        {NDMP_ADDR_LOCAL, nullptr, true}, {NDMP_ADDR_TCP, ptTcp, true}, {NDMP_ADDR_FC, ptFc, true},
        {NDMP_ADDR_IPC, ptIpc, true},     {4, nullptr, false},         {-1, nullptr, false},
    };
    for (const auto &tCase : atCases) {
        NdmpAddressV2S *ptV2 = New<NdmpAddressV2S>(NDMP_ADDRESS_V2_MAGIC, NDMP_ADDRESS_V2_DESCRIPTOR);
        ptV2->lAddrType = static_cast<int32_t>(tCase.lType);
        if (tCase.oAddress != nullptr) {
            // The wrapper's release drops a reference to its inner address. The extra one keeps
            // the object alive for the releases at the end of the test.
            ObjIncRefCount(tCase.oAddress);
            ptV2->oAddress = tCase.oAddress;
        }
        NdmpAddressO oConverted = nullptr;
        // The two types outside the known range must fail; nothing is released for them below.
        ASSERT_EQ(NdmpAddressConvert(&oConverted, ptV2) != FALSE, tCase.bOk) << tCase.lType;
        if (tCase.bOk) {
            ASSERT_TRUE(ObjCheckType(oConverted, NDMP_ADDRESS_MAGIC));
            EXPECT_EQ(oConverted->lAddrType, tCase.lType);
            switch (tCase.lType) {
            case NDMP_ADDR_LOCAL:
                EXPECT_EQ(oConverted->oAddress, nullptr);
                break;
            case NDMP_ADDR_TCP: {
                auto oList = static_cast<ListO>(oConverted->oAddress);
                long lCount = 0;
                ASSERT_TRUE(ListGetItemCount(oList, &lCount));
                ASSERT_EQ(lCount, 1);
                // The entry must be of the newer TCP class, not the version 2 object put into a
                // list.
                auto *ptNew = static_cast<NdmpTcpAddressS *>(oList->oFirst->oData);
                ASSERT_TRUE(ObjCheckType(ptNew, NDMP_TCP_ADDRESS_MAGIC));
                EXPECT_EQ(ptNew->ulIpAddr, 0x7F000001);
                EXPECT_EQ(ptNew->ulPort, 10001);
                EXPECT_EQ(ptNew->oAddrEnv, nullptr);
                break;
            }
            default:
                EXPECT_EQ(oConverted->oAddress, tCase.oAddress); /* shared */
                break;
            }
            ObjRelease(oConverted);
        }
        ObjRelease(ptV2);
    }
    /* A version 4 address comes back as itself; anything else is refused. */
    NdmpAddressS *ptV4 = New<NdmpAddressS>(NDMP_ADDRESS_MAGIC, NDMP_ADDRESS_DESCRIPTOR);
    // Although it is the same object, the result counts as a new reference: both oSame and ptV4
    // are released.
    NdmpAddressO oSame = nullptr;
    ASSERT_TRUE(NdmpAddressConvert(&oSame, ptV4));
    EXPECT_EQ(oSame, ptV4);
    ObjRelease(oSame);
    // A bare TCP address is refused, since only the enclosing address object can be converted.
    EXPECT_FALSE(NdmpAddressConvert(&oSame, ptTcp));
    EXPECT_FALSE(NdmpAddressConvert(&oSame, nullptr));
    ObjRelease(ptV4);
    ObjRelease(ptTcp);
    ObjRelease(ptFc);
    ObjRelease(ptIpc);
}

TEST_F(NdmpConfigMemoryTest, AccessorsFallBackToTheUnknownTexts)
{
    using AccessorT = const char *(*)(NdmpChannelO);
    // Each accessor has a message id of its own for the fallback text, so a mix-up between two
    // accessors would show once the texts differ.
    const struct {
        AccessorT fnAccessor;
        long lId;
    } atAccessors[] = {
        {NdmpConfigGetVendor, 3209},   {NdmpConfigGetProduct, 3210}, {NdmpConfigGetVersion, 3211},
        {NdmpConfigGetHostName, 3212}, {NdmpConfigGetHostID, 3213},  {NdmpConfigGetOSType, 3214},
        {NdmpConfigGetOSVersion, 3215},
    };
    NdmpO oNdmp = nullptr;
    ASSERT_TRUE(NdmpInitialize(&oNdmp, nullptr));
    /* A channel object that never connected: its strings are missing, then empty. */
    NdmpChannelO oChannel = nullptr;
    ASSERT_TRUE(ObjCreate(&oChannel, NdmpChannelS, NDMP_CHANNEL_MAGIC, NDMP_CHANNEL_DESCRIPTOR, nullptr,
                          MemGetDefaultPoolId()));
    for (const auto &tAccessor : atAccessors) {
        const char *pstrUnknown = LocaleGetStaticString("Unknown", tAccessor.lId);
        EXPECT_STREQ(pstrUnknown, "Unknown");
        // An object of another class stands in for the channel: the accessor has to notice the
        // wrong type and return the fallback instead of reading fields that are not there.
        EXPECT_STREQ(tAccessor.fnAccessor(reinterpret_cast<NdmpChannelO>(oNdmp)), pstrUnknown) << tAccessor.lId;
        EXPECT_STREQ(tAccessor.fnAccessor(nullptr), pstrUnknown) << tAccessor.lId;
        EXPECT_STREQ(tAccessor.fnAccessor(oChannel), pstrUnknown) << tAccessor.lId;
    }
    // The strings come from the pool because the channel owns them, and the host name is freed
    // with MemFree further down.
    for (char **ppstr : {&oChannel->pstrVendor, &oChannel->pstrProduct, &oChannel->pstrRevision,
                         &oChannel->pstrHostName, &oChannel->pstrHostId, &oChannel->pstrOsType,
                         &oChannel->pstrOsVersion}) {
        *ppstr = StrDuplicateIntoPool("", MemGetDefaultPoolId());
    }
    // Cleared here so that the "no host name" trace must come from the empty strings and not from
    // the pass with missing ones.
    TraceCapture::Lines().clear();
    for (const auto &tAccessor : atAccessors) {
        EXPECT_STREQ(tAccessor.fnAccessor(oChannel), "Unknown") << tAccessor.lId;
    }
    EXPECT_TRUE(TraceCapture::Contains("NdmpConfigGetHostName: no host name"));
    // The empty string belongs to the channel and is freed before its pointer is replaced.
    MemFree(oChannel->pstrHostName);
    oChannel->pstrHostName = StrDuplicateIntoPool("filer1", MemGetDefaultPoolId());
    EXPECT_STREQ(NdmpConfigGetHostName(oChannel), "filer1");
    TraceCapture::Lines().clear();
    // Only the trace matters here: a wrong class is reported with a different message from a
    // missing name.
    NdmpConfigGetHostName(reinterpret_cast<NdmpChannelO>(oNdmp));
    EXPECT_TRUE(TraceCapture::Contains("NdmpConfigGetHostName: oChannel is a "));
    ObjRelease(oChannel);
    ObjRelease(oNdmp);
}

} // namespace
