/*
 * ndmpdata_test.cpp - the DATA calls: against a scripted server, the
 * connect-then-start sequences of a backup and a recovery on versions 4,
 * 3 and 2 with their product log records, the version 2 recovery names,
 * the conversion of version 2 and 3 states, errors, a server that hangs up
 * and the busy flag; against ndmjob's test daemon on versions 4, 3 and 2,
 * the state, environment, stop, abort and a refused start.
 */
#include <gtest/gtest.h>

#include "ndmpdata.h"
#include "ndmpmover.h"
#include "ndmpservicefixture.h"
#include "strbase.h"

namespace {

// The scripted servers of all cases listen on this one port in turn. Each tServer is local to its
// loop body or function, so it is destroyed before the next one is built. A server that outlived
// its case would collide with its successor.
constexpr long kPort = 10000;
constexpr uint32_t kLoopback = 0x7F000001;

/* A new version 4 TCP address with entries (ip, port). */
NdmpAddressO TcpAddress(std::initializer_list<std::pair<uint32_t, uint32_t>> tEntries)
{
    // The address belongs to the caller, who releases it once after the DATA call. An empty
    // tEntries gives a TCP address with an empty list, not a null one, which the empty address
    // cases of RefusedStarts depend on.
    NdmpAddressO oAddress = nullptr;
    ObjCreate(&oAddress, NdmpAddressS, NDMP_ADDRESS_MAGIC, NDMP_ADDRESS_DESCRIPTOR, nullptr, MemGetDefaultPoolId());
    oAddress->lAddrType = NDMP_ADDR_TCP;
    ListO oList = nullptr;
    ListCreateFromPool(&oList, NDMP_TCP_ADDRESS_MAGIC, MemGetDefaultPoolId());
    for (const auto &t : tEntries) {
        NdmpTcpAddressO oTcp = nullptr;
        ObjCreate(&oTcp, NdmpTcpAddressS, NDMP_TCP_ADDRESS_MAGIC, NDMP_TCP_ADDRESS_DESCRIPTOR, nullptr,
                  MemGetDefaultPoolId());
        oTcp->ulIpAddr = static_cast<int32_t>(t.first);
        oTcp->ulPort = static_cast<int32_t>(t.second);
        ListAddLastItem(oList, oTcp);
        // Drops only the creating reference; the list keeps the entry alive. Without this each
        // entry would outlive its list.
        ObjRelease(oTcp);
    }
    // The list's creating reference passes to the address, so oList is not released here as the
    // entries were. A release at this point would leave the address with a list it does not hold.
    oAddress->oAddress = oList;
    return oAddress;
}

// Builds a list of name and value pairs whose strings are pool copies, so the literals passed in
// are never handed to code that might free them. The caller owns the list: the backup case
// releases it itself, while RecoverRequest stores it in oEnv and leaves it to the request.
ListO Env(std::initializer_list<std::pair<const char *, const char *>> tPairs)
{
    ListO oList = nullptr;
    ListCreateFromPool(&oList, NDMP_PVAL_MAGIC, MemGetDefaultPoolId());
    for (const auto &t : tPairs) {
        NdmpPvalO oPval = nullptr;
        ObjCreate(&oPval, NdmpPvalS, NDMP_PVAL_MAGIC, NDMP_PVAL_DESCRIPTOR, nullptr, MemGetDefaultPoolId());
        oPval->pstrName = StrDuplicateIntoPool(t.first, MemGetDefaultPoolId());
        oPval->pstrValue = StrDuplicateIntoPool(t.second, MemGetDefaultPoolId());
        ListAddLastItem(oList, oPval);
        ObjRelease(oPval);
    }
    return oList;
}

/* A recovery request of names (original, destination_dir, new_name) without a backup type. */
NdmpDataStartRecoverRequestO RecoverRequest(std::initializer_list<std::array<const char *, 3>> tNames)
{
    NdmpDataStartRecoverRequestO oRequest = nullptr;
    ObjCreate(&oRequest, NdmpDataStartRecoverRequestS, NDMP_DATA_START_RECOVER_REQUEST_MAGIC,
              NDMP_DATA_START_RECOVER_REQUEST_DESCRIPTOR, nullptr, MemGetDefaultPoolId());
    oRequest->oEnv = Env({{"FILESYSTEM", "/home"}});
    ListCreateFromPool(&oRequest->oNlist, NDMP_NAME_MAGIC, MemGetDefaultPoolId());
    // Handles count up from 100 in list order, so the names carry 100, 101 and 102. The version 2
    // check expects 100 + i at position i, which proves both the order and that no entry took its
    // neighbour's handle.
    long lFh = 100;
    for (const auto &a : tNames) {
        NdmpNameO oName = nullptr;
        ObjCreate(&oName, NdmpNameS, NDMP_NAME_MAGIC, NDMP_NAME_DESCRIPTOR, nullptr, MemGetDefaultPoolId());
        oName->pstrOriginalPath = StrDuplicateIntoPool(a[0], MemGetDefaultPoolId());
        oName->pstrDestinationDir = StrDuplicateIntoPool(a[1], MemGetDefaultPoolId());
        oName->pstrName = StrDuplicateIntoPool(a[2], MemGetDefaultPoolId());
        oName->pstrOtherName = StrDuplicateIntoPool("other", MemGetDefaultPoolId());
        // A node other than zero, so that the version 2 check means something: it expects ssid 0
        // on the wire, and a conversion that copied the node there would show 7.
        oName->llNode = 7;
        oName->llFhInfo = lFh++;
        ListAddLastItem(oRequest->oNlist, oName);
        ObjRelease(oName);
    }
    return oRequest;
}

/* ------------------------------------------------------ start sequences */

struct StartCase {
    const char *pstrName;
    long lVersion;
    bool bRecover;
    // The exchanges the server plays, in order. A step gives the message code, the reply body and,
    // in some tables below, a header error and a flag to hang up. The number of steps is also the
    // number of requests expected.
    std::vector<Step> vSteps;
    long lLogId;
    /* Checks the requests the server saw. */
    std::function<bool(const std::vector<Bytes> &)> fnRequests;
};

// Runs every case against a fresh server and channel but one NdmpO. Requests are indexed from the
// first scripted exchange, so v[0] is the connect, or the start where version 2 has no connect.
// Body fields begin at byte 24, behind the six 32-bit words of the NDMP header.
int StartSequences()
{
    LogUnsetAddress(); /* no log daemon: records go to the home's direct log */
    NdmpO oNdmp = nullptr;
    CHECK(NdmpInitialize(&oNdmp, nullptr));
    // A reply body of a single word, the error code, with 0 for success. Words({23}) and
    // Words({9}) are refusals of the same shape.
    const Bytes vOk = Words({0});
    const std::vector<StartCase> atCases = {
        {"backup v4: one connect with the address as given, then the start", 4, false,
         {{0x40A, vOk}, {0x401, vOk}}, NDMP_DATA_BACKUP_LOG,
         [](const std::vector<Bytes> &v) {
             /* type TCP, three entries, the first 127.0.0.1:9001 with an empty env */
             return Get32(v[0], 24) == 1 && Get32(v[0], 28) == 3 && Get32(v[0], 32) == kLoopback &&
                    Get32(v[0], 36) == 9001 && Get32(v[0], 40) == 0;
         }},
        {"backup v3: the entries are tried in order until one connect succeeds", 3, false,
         {{0x40A, Words({23})}, {0x40A, Words({23})}, {0x40A, vOk}, {0x401, vOk}}, NDMP_DATA_BACKUP_LOG,
         [](const std::vector<Bytes> &v) {
             // Three connects are expected, to ports 9001, 9002 and 9003, since the first two get
             // error 23. Version 3 carries one address per connect without a count: 24 header
             // bytes plus type, ip and port make 36, and the size check rules out anything more.
             bool bOk = true;
             for (uint32_t i = 0; i < 3; ++i) {
                 bOk = bOk && Get32(v[i], 24) == 1 && Get32(v[i], 28) == kLoopback && Get32(v[i], 32) == 9001 + i &&
                       v[i].size() == 36;
             }
             // The version 3 start holds no address, so the backup type string stands first in the
             // body. GetString moves nAt past the string, which leaves it on the count of
             // environment pairs, here 1.
             size_t nAt = 24;
             return bOk && GetString(v[3], &nAt) == "dump" && Get32(v[3], nAt) == 1;
         }},
        {"backup v2: no connect, the mover's address inside the start", 2, false, {{0x401, vOk}},
         NDMP_DATA_BACKUP_V2_LOG,
         [](const std::vector<Bytes> &v) {
             // The mover's address takes three words, type, ip and port, from byte 24 to 35, so
             // the backup type starts at 36.
             size_t nAt = 36;
             return Get32(v[0], 24) == 1 && Get32(v[0], 28) == kLoopback && Get32(v[0], 32) == 9001 &&
                    GetString(v[0], &nAt) == "dump" && Get32(v[0], nAt) == 1;
         }},
        {"backup v2: a refused start goes on with the next entry", 2, false,
         {{0x401, Words({23})}, {0x401, vOk}}, NDMP_DATA_BACKUP_V2_LOG,
         [](const std::vector<Bytes> &v) { return Get32(v[0], 32) == 9001 && Get32(v[1], 32) == 9002; }},
        {"recover v4: connect, then the caller's request with bu_type dump", 4, true, {{0x40A, vOk}, {0x402, vOk}},
         NDMP_DATA_RECOVER_LOG,
         [](const std::vector<Bytes> &v) {
             // Only looks for the two strings somewhere in the start request and does not fix
             // their offsets. "dump" can come only from the default, because RecoverRequest sets
             // no type.
             std::string s(v[1].begin(), v[1].end());
             return s.find("dump") != std::string::npos && s.find("/restore") != std::string::npos;
         }},
        {"recover v3: connect with the first entry, then the start", 3, true, {{0x40A, vOk}, {0x402, vOk}},
         NDMP_DATA_RECOVER_LOG, [](const std::vector<Bytes> &v) { return v[0].size() == 36; }},
        {"recover v2: names joined with one separator", 2, true, {{0x402, vOk}}, NDMP_DATA_RECOVER_V2_LOG,
         [](const std::vector<Bytes> &v) {
             /* mover (3 words), env (1 pair), names */
             size_t nAt = 36;
             // The environment count must be checked before its strings are skipped: the two
             // GetString calls that follow step over exactly one pair, and a different count would
             // shift every offset after it.
             if (Get32(v[0], nAt) != 1) {
                 return false;
             }
             nAt += 4;
             GetString(v[0], &nAt);
             GetString(v[0], &nAt);
             if (Get32(v[0], nAt) != 3) {
                 return false;
             }
             nAt += 4;
             // Expected joins: "/restore" and "a.txt" get a separator, "/restore/" and "a.txt" get
             // no second one, and an empty directory leaves "b.txt" alone without a leading slash.
             const char *apstrDest[] = {"/restore/a.txt", "/restore/a.txt", "b.txt"};
             for (uint32_t i = 0; i < 3; ++i) {
                 std::string strOriginal = GetString(v[0], &nAt);
                 std::string strDest = GetString(v[0], &nAt);
                 uint32_t uSsid = Get32(v[0], nAt);
                 uint32_t uFhHigh = Get32(v[0], nAt + 4);
                 uint32_t uFhLow = Get32(v[0], nAt + 8);
                 // Three words follow the two strings of a name: ssid, then the 64-bit file handle
                 // with its high word first. A handle of 101 therefore reads as 0 and 101.
                 nAt += 12;
                 if (strDest != apstrDest[i] || uSsid != 0 || uFhHigh != 0 || uFhLow != 100 + i ||
                     strOriginal != "/orig") {
                     printf("name %u: '%s' -> '%s' ssid %u fh %u\n", i, strOriginal.c_str(), strDest.c_str(), uSsid,
                            uFhLow);
                     return false;
                 }
             }
             // The backup type closes the version 2 request. Requiring nAt to equal the size
             // proves that nothing trails it and that the walk above did not lose its place.
             return GetString(v[0], &nAt) == "dump" && nAt == v[0].size();
         }},
    };
    for (const StartCase &tCase : atCases) {
        printf("case: %s\n", tCase.pstrName);
        ScriptServer tServer(kPort);
        CHECK(tServer.Listening());
        auto ptScript = std::make_shared<Script>();
        Serve(tServer, static_cast<uint32_t>(tCase.lVersion), tCase.vSteps, ptScript);
        NdmpChannelO oChannel = OpenScripted(oNdmp, kPort, tCase.lVersion);
        CHECK(oChannel != nullptr);
        // Records pile up across cases, as the version 4 and version 3 backups write to the same
        // log. Taking the count before the call lets the check below ask for exactly one new
        // record.
        size_t nLogsBefore = LogTexts(tCase.lLogId).size();
        NdmpAddressO oAddress = TcpAddress({{kLoopback, 9001}, {kLoopback, 9002}, {kLoopback, 9003}});
        BooleanT bStarted = FALSE;
        if (tCase.bRecover) {
            // The three names differ only in how directory and name meet: no slash, a trailing
            // slash, and no directory. The version 2 case checks each join; versions 3 and 4 send
            // the same request.
            NdmpDataStartRecoverRequestO oRequest = RecoverRequest(
                {{"/orig", "/restore", "a.txt"}, {"/orig", "/restore/", "a.txt"}, {"/orig", "", "b.txt"}});
            bStarted = NdmpDataStartRecover(oChannel, oAddress, oRequest);
            /* The caller's request got the default backup type. */
            CHECK(oRequest->pstrButypeName != nullptr && std::string(oRequest->pstrButypeName) == "dump");
            ObjRelease(oRequest);
        } else {
            ListO oEnv = Env({{"FILESYSTEM", "/home"}});
            bStarted = NdmpDataStartBackup(oChannel, oAddress, "dump", oEnv);
            ObjRelease(oEnv);
        }
        ObjRelease(oAddress);
        CHECK(bStarted);
        // A start must give the busy flag back when it returns. Were it left set, later DATA calls
        // on this channel would be refused as overlapped.
        CHECK(!NdmpDataActive(oChannel));
        CloseScripted(&oChannel, tServer);
        CHECK(ptScript->bOk);
        std::vector<Bytes> vRequests = ptScript->Requests();
        /* Exactly the scripted requests: one start, no retry after success. */
        CHECK(Codes(vRequests).size() == tCase.vSteps.size());
        CHECK(tCase.fnRequests(vRequests));
        std::vector<std::string> vTexts = LogTexts(tCase.lLogId);
        CHECK(vTexts.size() == nLogsBefore + 1);
        CHECK(vTexts.back() == "Data transfer using a 'TCP' connection");
    }
    ObjRelease(oNdmp);
    return 0;
}

TEST(NdmpDataTest, StartSequencesOnVersionsFourThreeAndTwoWithTheirLogRecords)
{
    RUN_IN_PRIVATE_NETWORK(StartSequences);
}

/* Failed starts: each stops where the server refused and records the error. */
int RefusedStarts()
{
    LogUnsetAddress();
    NdmpO oNdmp = nullptr;
    CHECK(NdmpInitialize(&oNdmp, nullptr));
    struct Case {
        const char *pstrName;
        long lVersion;
        std::vector<Step> vSteps;
        long lLastError;
        const char *pstrTrace;
        bool bEmptyAddress;
    };
    // A plain number is an error in the reply body and is traced as "error:", while a step with an
    // empty body and a third value of 1 fails in the message header and is traced as "message
    // error:". For version 2 each of the three entries costs one start, so three refusals are
    // scripted.
    const std::vector<Case> atCases = {
        {"v4 connect refused: no start", 4, {{0x40A, Words({9})}}, 9, "NdmpDataConnect error: 'NDMP_ILLEGAL_ARGS_ERR'",
         false},
        {"v3 every entry refused", 3, {{0x40A, Words({23})}, {0x40A, Words({23})}, {0x40A, Words({23})}}, 23,
         "NdmpDataConnect error: 'NDMP_CONNECT_ERR'", false},
        {"v4 start refused", 4, {{0x40A, Words({0})}, {0x401, Words({9})}}, 9,
         "NdmpDataStartBackup error: 'NDMP_ILLEGAL_ARGS_ERR'", false},
        {"v4 start header error", 4, {{0x40A, Words({0})}, {0x401, {}, 1}}, 1,
         "NdmpDataStartBackup message error: 'NDMP_NOT_SUPPORTED_ERR'", false},
        {"v2 start refused", 2, {{0x401, Words({9})}, {0x401, Words({9})}, {0x401, Words({9})}}, 9,
         "NdmpDataStartBackupV2 error: 'NDMP_ILLEGAL_ARGS_ERR'", false},
        {"v3 empty TCP list: nothing sent", 3, {}, 0, nullptr, true},
        {"v2 empty TCP list: nothing sent", 2, {}, 0, nullptr, true},
    };
    for (const Case &tCase : atCases) {
        printf("case: %s\n", tCase.pstrName);
        ScriptServer tServer(kPort);
        auto ptScript = std::make_shared<Script>();
        Serve(tServer, static_cast<uint32_t>(tCase.lVersion), tCase.vSteps, ptScript);
        NdmpChannelO oChannel = OpenScripted(oNdmp, kPort, tCase.lVersion);
        CHECK(oChannel != nullptr);
        // Adds up both backup logs, since version 2 has its own, so that one check fits every
        // version: a failed start may leave a record in neither.
        size_t nLogsBefore = LogTexts(NDMP_DATA_BACKUP_LOG).size() + LogTexts(NDMP_DATA_BACKUP_V2_LOG).size();
        NdmpAddressO oAddress =
            tCase.bEmptyAddress ? TcpAddress({}) : TcpAddress({{kLoopback, 1}, {kLoopback, 2}, {kLoopback, 3}});
        // Clears the captured lines first, so that a match below can only come from this start and
        // not from opening the channel or from an earlier case.
        TraceCapture::Lines().clear();
        CHECK(!NdmpDataStartBackup(oChannel, oAddress, "dump", nullptr));
        ObjRelease(oAddress);
        CHECK(!NdmpDataActive(oChannel));
        // The empty address cases have no trace text, so their lLastError of 0 is not compared.
        // They are judged by the FALSE result, the clear busy flag and a request count of 0.
        if (tCase.pstrTrace != nullptr) {
            CHECK(TraceCapture::Contains(tCase.pstrTrace));
            CHECK(NdmpDataLastError(oChannel) == tCase.lLastError);
        }
        CloseScripted(&oChannel, tServer);
        CHECK(ptScript->bOk);
        CHECK(Codes(ptScript->Requests()).size() == tCase.vSteps.size());
        CHECK(LogTexts(NDMP_DATA_BACKUP_LOG).size() + LogTexts(NDMP_DATA_BACKUP_V2_LOG).size() == nLogsBefore);
    }
    ObjRelease(oNdmp);
    return 0;
}

TEST(NdmpDataTest, RefusedConnectsAndStartsAreRecordedAndNotLogged)
{
    RUN_IN_PRIVATE_NETWORK(RefusedStarts);
}

/* ---------------------------------------------------------- state forms */

int StateForms()
{
    NdmpO oNdmp = nullptr;
    CHECK(NdmpInitialize(&oNdmp, nullptr));
    /* version 2: error, operation, state, halt, bytes (u64), est bytes (u64), est time, mover TCP, offset, length */
    const Bytes vV2 = Words({0, 1, 2, 0, 0, 5000, 0, 9000, 0, 1, kLoopback, 7777, 0, 64, 0, 128});
    /* version 3: unsupported, error, operation, state, halt, bytes, est bytes, est time, address TCP, offset, length */
    const Bytes vV3 = Words({0x4, 0, 2, 3, 1, 0, 5000, 0, 0, 30, 1, kLoopback, 7778, 0, 64, 0, 128});
    // Two words longer than the version 3 form: a count of 1 between the address type and the ip,
    // and an empty environment, the 0 after port 7779. That is the version 4 address layout the
    // backup case above checks.
    const Bytes vV4 = Words({0x4, 0, 2, 3, 1, 0, 5000, 0, 0, 30, 1, 1, kLoopback, 7779, 0, 0, 64, 0, 128});
    struct Case {
        long lVersion;
        Bytes vReply;
        uint32_t ulUnsupported;
        long lState;
        int64_t llEstBytes;
        uint32_t ulPort;
    };
    /* The same state with the body error 9 (the first word in version 2, the second after the mask). */
    auto WithError = [](Bytes v, long lVersion) {
        // Words go out high byte first, so the last byte of a word holds a small value: index 3
        // ends the first word and index 7 the second. The vector is taken by value, which leaves
        // the table's good reply untouched for the other two steps.
        v[lVersion == 2 ? 3 : 7] = 9;
        return v;
    };
    // Version 2 has no mask of its own, so its 0x2 is derived from the zero time. Versions 3 and 4
    // send 0x4 and it must arrive as 0x4, even though their est_bytes_remain is 0: the zero rules
    // are not applied to them.
    const std::vector<Case> atCases = {
        /* est_time_remain 0 -> 0x2; est_bytes_remain 9000 keeps 0x1 clear */
        {2, vV2, 0x2, 2, 9000, 7777},
        {3, vV3, 0x4, 3, 0, 7778},
        {4, vV4, 0x4, 3, 0, 7779},
    };
    for (const Case &tCase : atCases) {
        ScriptServer tServer(kPort);
        auto ptScript = std::make_shared<Script>();
        // Three exchanges per version, matching the calls below: a good state, the same state with
        // an error, and a good one for the request that does not wait.
        Serve(tServer, static_cast<uint32_t>(tCase.lVersion),
              {{0x400, tCase.vReply}, {0x400, WithError(tCase.vReply, tCase.lVersion)}, {0x400, tCase.vReply}},
              ptScript);
        NdmpChannelO oChannel = OpenScripted(oNdmp, kPort, tCase.lVersion);
        CHECK(oChannel != nullptr);
        NdmpDataGetStateReplyO oState = nullptr;
        CHECK(NdmpDataState(&oState, oChannel));
        CHECK(ObjCheckType(oState, NDMP_DATA_GET_STATE_REPLY_MAGIC));
        printf("v%ld: unsupported %x state %d est %lld\n", tCase.lVersion, oState->ulUnsupported, oState->lState,
               static_cast<long long>(oState->llEstBytesRemain));
        CHECK(static_cast<uint32_t>(oState->ulUnsupported) == tCase.ulUnsupported);
        CHECK(oState->lState == tCase.lState && oState->llEstBytesRemain == tCase.llEstBytes);
        CHECK(oState->llBytesProcessed == 5000 && oState->llReadOffset == 64 && oState->llReadLength == 128);
        NdmpAddressO oAddress = oState->oDataConnectionAddr;
        CHECK(ObjCheckType(oAddress, NDMP_ADDRESS_MAGIC) && oAddress->lAddrType == NDMP_ADDR_TCP);
        // Versions 2 and 3 send one bare address, yet callers find a list in every version. The
        // conversion has to wrap the single address as a list of one.
        auto oList = static_cast<ListO>(oAddress->oAddress);
        CHECK(oList->lItemCount == 1);
        auto *ptTcp = static_cast<NdmpTcpAddressS *>(oList->oFirst->oData);
        CHECK(static_cast<uint32_t>(ptTcp->ulIpAddr) == kLoopback && static_cast<uint32_t>(ptTcp->ulPort) == tCase.ulPort);
        ObjRelease(oState);
        /* A state with an error: FALSE, traced, not recorded. */
        oChannel->lDataLastError = 0;
        TraceCapture::Lines().clear();
        CHECK(!NdmpDataState(&oState, oChannel));
        CHECK(TraceCapture::Contains("NdmpDataGetState error: 'NDMP_ILLEGAL_ARGS_ERR'"));
        CHECK(NdmpDataLastError(oChannel) == 0);
        /* A request without waiting: the reply arrives as a message of the channel, in the version's own form. */
        CHECK(NdmpDataStateRequest(oChannel));
        // The flag is clear although the reply is still to come, so a request without waiting does
        // not hold back other DATA calls.
        CHECK(!NdmpDataActive(oChannel));
        MsgMessageO oMessage = WaitFor(oChannel->oChannelAddress, NDMP_DATA_GET_STATE_REPLY_MSG);
        NdmpMessageO oReply = Carried(oMessage);
        CHECK(oReply != nullptr);
        // The body is still in the form of the channel's version here, so whoever takes the
        // message must convert it before reading it as a state. The result is released separately
        // from the message that carried it.
        CHECK(NdmpDataStateConvert(&oState, oReply->oBody));
        CHECK(static_cast<uint32_t>(oState->ulUnsupported) == tCase.ulUnsupported && oState->lState == tCase.lState);
        ObjRelease(oState);
        ObjRelease(oReply);
        ObjRelease(oMessage);
        CloseScripted(&oChannel, tServer);
        CHECK(ptScript->bOk);
    }
    /* Conversion of objects in memory: est_bytes_remain 0 gives 0x1, other classes are refused. */
    NdmpDataGetStateReplyV2O oV2 = nullptr;
    CHECK(ObjCreate(&oV2, NdmpDataGetStateReplyV2S, NDMP_DATA_GET_STATE_REPLY_V2_MAGIC,
                    NDMP_DATA_GET_STATE_REPLY_V2_DESCRIPTOR, nullptr, MemGetDefaultPoolId()));
    // A time of 10 keeps 0x2 clear, so the expected mask of exactly 0x1 comes from
    // est_bytes_remain alone. With no mover address filled in, the converted state has a null
    // address.
    oV2->ulEstTimeRemain = 10;
    NdmpDataGetStateReplyO oState = nullptr;
    CHECK(NdmpDataStateConvert(&oState, oV2));
    CHECK(oState->ulUnsupported == 0x1 && oState->oDataConnectionAddr == nullptr);
    NdmpDataGetStateReplyO oSame = nullptr;
    // A state already in the version 4 form is not copied: the same object comes back with a
    // reference of its own. That is why oSame and oState are both released although they are one
    // object.
    CHECK(NdmpDataStateConvert(&oSame, oState) && oSame == oState);
    ObjRelease(oSame);
    ObjRelease(oState);
    CHECK(!NdmpDataStateConvert(&oState, oNdmp));
    ObjRelease(oV2);
    ObjRelease(oNdmp);
    return 0;
}

TEST(NdmpDataTest, StatesOfVersionsTwoAndThreeArriveInTheVersionFourForm)
{
    RUN_IN_PRIVATE_NETWORK(StateForms);
}

/* ---------------------------------------------- errors and the busy flag */

int ErrorsAndBusyFlag()
{
    NdmpO oNdmp = nullptr;
    CHECK(NdmpInitialize(&oNdmp, nullptr));
    // An object of another class, passed as a channel, must be turned away by its type check
    // before any channel field is read. The error query then answers -1 and the other calls FALSE.
    CHECK(NdmpDataLastError(reinterpret_cast<NdmpChannelO>(oNdmp)) == -1);
    CHECK(!NdmpDataActive(reinterpret_cast<NdmpChannelO>(oNdmp)));
    CHECK(!NdmpDataStop(reinterpret_cast<NdmpChannelO>(oNdmp)));
    CHECK(!NdmpDataState(nullptr, nullptr));

    ScriptServer tServer(kPort);
    auto ptScript = std::make_shared<Script>();
    // The steps follow the order of the calls below: environment, stop refused in the header,
    // abort refused in the body, a good stop, a good abort, and a state request answered by
    // hanging up. Adding or moving a DATA call means changing this list and the count of 6 at the
    // end.
    Serve(tServer, 4,
          {
              {0x404, Words({0, 2}) + Text("FILESYSTEM") + Text("/home") + Text("LEVEL") + Text("0")},
              {0x407, {}, 1},
              {0x403, Words({19})},
              {0x407, Words({0})},
              {0x403, Words({0})},
              {0x400, {}, 0, true},
          },
          ptScript);
    NdmpChannelO oChannel = OpenScripted(oNdmp, kPort, 4);
    CHECK(oChannel != nullptr);
    ListO oEnv = nullptr;
    TraceCapture::Lines().clear();
    CHECK(NdmpDataGetEnv(&oEnv, oChannel));
    CHECK(oEnv->lItemCount == 2);
    CHECK(std::string(static_cast<NdmpPvalS *>(oEnv->oFirst->oData)->pstrValue) == "/home");
    CHECK(TraceCapture::Contains("Backup Environment has 2 entries"));
    ObjRelease(oEnv);

    struct ErrorCase {
        BooleanT (*fnCall)(NdmpChannelO);
        long lError;
        const char *pstrTrace;
    };
    // One failure of each kind: stop gets error 1 in the message header, abort gets 19 in the
    // body. Both must be recorded as the last error and both must leave the flag clear, or the
    // second call would be refused as overlapped.
    const ErrorCase atErrors[] = {
        {NdmpDataStop, 1, "NdmpDataStop message error: 'NDMP_NOT_SUPPORTED_ERR'"},
        {NdmpDataAbort, 19, "NdmpDataAbort error: 'NDMP_ILLEGAL_STATE_ERR'"},
    };
    for (const ErrorCase &t : atErrors) {
        TraceCapture::Lines().clear();
        CHECK(!t.fnCall(oChannel));
        CHECK(NdmpDataLastError(oChannel) == t.lError);
        CHECK(TraceCapture::Contains(t.pstrTrace));
        CHECK(!NdmpDataActive(oChannel));
    }

    /* A DATA call while one waits is refused without a request and leaves the flag set. */
    oChannel->bDataBusy = TRUE;
    TraceCapture::Lines().clear();
    // None of these three has a step in the script. If one did reach the server it would arrive
    // where the good stop is expected.
    CHECK(!NdmpDataStop(oChannel));
    CHECK(!NdmpDataGetEnv(nullptr, oChannel));
    CHECK(!NdmpDataState(nullptr, oChannel));
    CHECK(TraceCapture::Contains("Overlapped Data Service Interchanges not allowed"));
    CHECK(NdmpDataActive(oChannel));
    oChannel->bDataBusy = FALSE;
    /* The mover's flag does not hold DATA calls back. */
    oChannel->bMoverBusy = TRUE;
    CHECK(NdmpDataStop(oChannel));
    // The DATA stop has to leave the mover's flag as it found it; clearing it would let a second
    // MOVER call in while one was still waiting.
    CHECK(NdmpMoverActive(oChannel));
    oChannel->bMoverBusy = FALSE;
    CHECK(NdmpDataAbort(oChannel));

    /* The server hangs up during the exchange: FALSE, -1, the flag cleared. */
    CHECK(!NdmpDataState(nullptr, oChannel));
    CHECK(NdmpDataLastError(oChannel) == -1);
    CHECK(!NdmpDataActive(oChannel));
    // With the connection gone, a further call fails as well and reports -1 again. It adds no
    // request, so the total stays at 6.
    CHECK(!NdmpDataStop(oChannel));
    CHECK(NdmpDataLastError(oChannel) == -1);
    CloseScripted(&oChannel, tServer);
    CHECK(ptScript->bOk);
    /* The refused calls sent nothing. */
    CHECK(Codes(ptScript->Requests()).size() == 6);
    ObjRelease(oNdmp);
    return 0;
}

TEST(NdmpDataTest, ErrorsAreRecordedAndTheBusyFlagIsTheDataServicesOwn)
{
    RUN_IN_PRIVATE_NETWORK(ErrorsAndBusyFlag);
}

} // namespace
