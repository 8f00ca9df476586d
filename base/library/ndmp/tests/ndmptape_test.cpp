/*
 * ndmptape_test.cpp - the TAPE, SCSI and MOVER calls against a scripted
 * server, for what ndmjob's daemon cannot produce: busy drives with the
 * open retries of the [Mover Server] options, reads at a file mark, with
 * an error or longer than asked, writes that claim too much, spacing
 * backwards, version 2 and 3 tape and mover states, the dumb drive, the
 * shared busy flag and a server that hangs up during a read.
 */
#include <gtest/gtest.h>

#include "ndmpdata.h"
#include "ndmpmover.h"
#include "ndmpservicefixture.h"
#include "ndmptape.h"
#include "stnz.h"
#include "strbase.h"

namespace {

// Sessions in this file share this one port, so a session is closed before the next one in the
// same test is built.
constexpr long kPort = 10000;

// Replaces the channel's option list with a single "Mover Server" stanza. The stanza and the
// channel's server type both carry the name "Acme", so that the tape open can match them. Call it
// after the channel is opened and before the tape call that is to see the options.
void SetMoverOptions(NdmpChannelO oChannel, long lBusyAttempts)
{
    if (oChannel->oOptions != nullptr) {
        ObjRelease(oChannel->oOptions);
    }
    // The old server type is freed before the pointer is overwritten, since nothing else here
    // keeps hold of it.
    MemFree(oChannel->pstrServerType);
    oChannel->pstrServerType = StrDuplicateIntoPool("Acme", MemGetDefaultPoolId());
    ListCreateFromPool(&oChannel->oOptions, OBJ_STANZA_MAGIC, MemGetDefaultPoolId());
    StnzT *ptStanza = nullptr;
    StnzCreate(&ptStanza, "Acme", "Mover Server", 2);
    StnzSetKeywordFromString(&ptStanza, "Open Busy Attempts", std::to_string(lBusyAttempts).c_str(), TRUE);
    StnzSetKeywordFromString(&ptStanza, "Raw Mode", "5", TRUE);
    ObjStanzaO oStanza = ObjStanzaNew(ptStanza);
    ListAddLastItem(oChannel->oOptions, oStanza);
    // This gives up only the local reference. The list has to keep its own, because the stanza is
    // read later, during the open.
    ObjRelease(oStanza);
}

/* A session on the scripted server; the requests it saw once closed. */
struct Session {
    ScriptServer tServer{kPort};
    std::shared_ptr<Script> ptScript = std::make_shared<Script>();
    NdmpChannelO oChannel = nullptr;
    // The script is handed to the server before the channel is opened, so that something answers
    // the connection. A failed open shows as a null oChannel, which the tests check before going
    // on.
    Session(NdmpO oNdmp, long lVersion, const std::vector<Step> &vSteps)
    {
        Serve(tServer, static_cast<uint32_t>(lVersion), vSteps, ptScript);
        oChannel = OpenScripted(oNdmp, kPort, lVersion);
    }
    // Closes first and reads the script afterwards, so that the record of requests is complete. A
    // script that did not run as written yields an empty list, which makes the comparisons with
    // expected requests fail.
    std::vector<Bytes> Close()
    {
        CloseScripted(&oChannel, tServer);
        return ptScript->bOk ? ptScript->Requests() : std::vector<Bytes>{};
    }
};

int BusyOpens()
{
    NdmpO oNdmp = nullptr;
    CHECK(NdmpInitialize(&oNdmp, nullptr));
    // One scripted open. A null pstrModeName skips the check of the trace line, and lAttempts is 3
    // unless the row gives its own value.
    struct Case {
        const char *pstrName;
        std::vector<Step> vSteps;
        bool bOpened;
        long lLastError;
        long lMode;
        const char *pstrModeName;
        long lAttempts = 3;
    };
    const Bytes vBusy = Words({2});
    // The last error depends on how the attempts end. A busy reply followed by success leaves 0,
    // but a header error followed by success leaves its 1 behind. With no attempts allowed, 2 is
    // reported although nothing was sent.
    const std::vector<Case> atCases = {
        {"busy three times", {{0x300, vBusy}, {0x300, vBusy}, {0x300, vBusy}}, false, 2, 1, "WRITE"},
        {"busy, then open", {{0x300, vBusy}, {0x300, Words({0})}}, true, 0, 0, "READ"},
        {"a header error is retried", {{0x300, {}, 1}, {0x300, Words({0})}}, true, 1, 5, "RAW (SPECIAL)"},
        {"another body error ends the attempts", {{0x300, Words({16})}}, false, 16, 7, "Unknown"},
        {"no attempts allowed: busy without a request", {}, false, 2, 1, nullptr, 0},
    };
    for (const Case &tCase : atCases) {
        printf("case: %s\n", tCase.pstrName);
        Session tSession(oNdmp, 4, tCase.vSteps);
        CHECK(tSession.oChannel != nullptr);
        // With 3 attempts, the first row uses up exactly its three busy replies, and a fourth
        // request would find no step in the script.
        SetMoverOptions(tSession.oChannel, tCase.lAttempts);
        // Cleared so that the value checked below can only come from this open.
        tSession.oChannel->lTapeLastError = 0;
        TraceCapture::Lines().clear();
        CHECK((NdmpTapeOpen(tSession.oChannel, "/dev/nst0", tCase.lMode) != FALSE) == tCase.bOpened);
        CHECK(NdmpTapeLastError(tSession.oChannel) == tCase.lLastError);
        // The busy flag must be down again on every way out, refused opens included, or the next
        // tape call would be turned away as overlapped.
        CHECK(!NdmpMoverActive(tSession.oChannel));
        CHECK(tCase.pstrModeName == nullptr ||
              TraceCapture::Contains(std::string("Open '/dev/nst0' for '") + tCase.pstrModeName + "'"));
        if (tCase.lLastError == 2) {
            CHECK(TraceCapture::Contains("TapeOpen: body error: NDMP_DEVICE_BUSY_ERR"));
        }
        std::vector<Bytes> vRequests = tSession.Close();
        // One request for each step shows both that the retries happened and that they stopped in
        // time: error 16 gets a single request, not three.
        CHECK(Codes(vRequests).size() == tCase.vSteps.size());
        // The row without attempts sends no open request, so there is nothing to decode. The
        // message code is the fourth word of the NDMP header, at offset 12.
        if (!vRequests.empty() && Get32(vRequests[0], 12) == 0x300) {
            // The body starts after the 24 byte header. GetString moves nAt past the name: 4 bytes
            // of length and 9 characters padded to 12 put the mode at offset 40. The && keeps the
            // two reads in that order.
            size_t nAt = 24;
            CHECK(GetString(vRequests[0], &nAt) == "/dev/nst0" &&
                  Get32(vRequests[0], nAt) == static_cast<uint32_t>(tCase.lMode));
        }
    }
    ObjRelease(oNdmp);
    return 0;
}

TEST(NdmpTapeTest, BusyOpensAreRetriedAsTheMoverServerOptionsSay)
{
    RUN_IN_PRIVATE_NETWORK(BusyOpens);
}

// Runs all calls over one channel, each taking the next step of the script, so calls and steps
// must stay in the same order. The requests are compared at the end by their index.
int ReadsWritesAndSpacing()
{
    NdmpO oNdmp = nullptr;
    CHECK(NdmpInitialize(&oNdmp, nullptr));
    Session tSession(oNdmp, 4,
                     {
                         {0x305, Words({12, 0})},                    /* a file mark */
                         {0x305, Words({0}) + Opaque(70000, 0xAB)},  /* more than asked */
                         {0x305, Words({7}) + Opaque(100, 0xCD)},    /* bytes with an error */
                         {0x305, Words({0, 0})},                     /* nothing */
                         {0x304, Words({0, 4096})},
                         {0x304, Words({0, 4097})},                  /* more than sent */
                         {0x304, Words({11, 0})},
                         {0x303, Words({0, 2})},                     /* BSR 5, residue 2 */
                         {0x303, Words({0, 1})},                     /* FSF 3, residue 1 */
                         {0x303, Words({0, 0})},                     /* EOF 2 */
                         {0x303, Words({10, 0})},                    /* OFF refused */
                         {0x305, {}, 0, true},                       /* the server hangs up */
                     });
    NdmpChannelO oChannel = tSession.oChannel;
    CHECK(oChannel != nullptr);
    // The 16 bytes beyond the requested length are a guard: they must still hold 0x11 after a
    // reply that is too long.
    std::vector<uint8_t> vBuffer(65536 + 16, 0x11);
    long lCount = 0;
    // Error 12 in the reply is a file mark. The read succeeds and reports it through the special
    // count instead of failing.
    CHECK(NdmpTapeRead(&lCount, oChannel, vBuffer.data(), 65536));
    CHECK(lCount == NDMP_TAPE_READ_EOF_COUNT);
    CHECK(NdmpTapeRead(&lCount, oChannel, vBuffer.data(), 65536));
    // The server sent 70000 bytes for a request of 65536. The count is cut to what was asked and
    // the other 4464 bytes are dropped.
    CHECK(lCount == 65536);
    CHECK(std::count(vBuffer.begin(), vBuffer.begin() + 65536, 0xAB) == 65536);
    CHECK(std::count(vBuffer.begin() + 65536, vBuffer.end(), 0x11) == 16);
    /* A failed read hands out nothing. */
    std::fill(vBuffer.begin(), vBuffer.end(), 0x11);
    // 99 is a marker that no reply here produces, so finding it afterwards proves that the failed
    // call did not write the count.
    lCount = 99;
    TraceCapture::Lines().clear();
    CHECK(!NdmpTapeRead(&lCount, oChannel, vBuffer.data(), 65536));
    CHECK(lCount == 99 && vBuffer[0] == 0x11 && NdmpTapeLastError(oChannel) == 7);
    CHECK(TraceCapture::Contains("TapeRead: body error reading 65536 bytes: NDMP_IO_ERR"));
    // A reply without an error but with no bytes is a failed read, not a file mark. Otherwise a
    // caller could loop on it without getting anywhere.
    CHECK(!NdmpTapeRead(&lCount, oChannel, vBuffer.data(), 65536));

    std::vector<uint8_t> vData(4096, 0x5A);
    CHECK(NdmpTapeWrite(&lCount, oChannel, vData.data(), 4096));
    CHECK(lCount == 4096);
    lCount = 99;
    // Cleared because the reply itself says success: a value other than 0 afterwards shows that
    // the client recorded an error of its own for the claim of 4097 bytes out of 4096.
    oChannel->lTapeLastError = 0;
    CHECK(!NdmpTapeWrite(&lCount, oChannel, vData.data(), 4096));
    CHECK(lCount == 99 && NdmpTapeLastError(oChannel) != 0);
    TraceCapture::Lines().clear();
    CHECK(!NdmpTapeWrite(&lCount, oChannel, vData.data(), 4096));
    CHECK(NdmpTapeLastError(oChannel) == 11);
    CHECK(TraceCapture::Contains("TapeWrite: body error writing 4096 bytes to media: NDMP_WRITE_PROTECT_ERR"));

    TraceCapture::Lines().clear();
    // A negative count spaces backwards. It goes out as BSR with the positive count 5, and the
    // server's residue of 2 is given the caller's sign again, hence -2.
    CHECK(NdmpTapeSpaceBlocks(oChannel, -5));
    CHECK(NdmpTapeResidue(oChannel) == -2);
    CHECK(TraceCapture::Contains("Op NDMP_MTIO_BSR (3) Count 5"));
    CHECK(NdmpTapeSpaceFileMarks(oChannel, 3));
    CHECK(NdmpTapeResidue(oChannel) == 1);
    // The reply to this call carries residue 0, yet the residue is still 1 further down. Writing
    // file marks leaves the value of the last spacing call alone.
    CHECK(NdmpTapeWriteFileMarks(oChannel, 2));
    TraceCapture::Lines().clear();
    CHECK(!NdmpTapeUnload(oChannel));
    CHECK(TraceCapture::Contains("Error unloading media: NDMP_NO_TAPE_LOADED_ERR"));
    /* Unchanged by a failed space call. */
    CHECK(NdmpTapeResidue(oChannel) == 1);

    CHECK(!NdmpTapeRead(&lCount, oChannel, vBuffer.data(), 1024));
    // A lost connection is recorded as -1, not as an NDMP error code, and the waiting call still
    // clears the busy flag.
    CHECK(!NdmpMoverActive(oChannel) && NdmpTapeLastError(oChannel) == -1);
    // A later call on the broken channel fails too, and must not leave the flag set.
    CHECK(!NdmpTapeRewind(oChannel) && !NdmpMoverActive(oChannel));

    std::vector<Bytes> vRequests = tSession.Close();
    // One request for each of the 12 steps. The rewind after the hang-up is not among them.
    CHECK(vRequests.size() == 12);
    /* The write carried the caller's bytes; the MTIO requests their operations and counts. */
    CHECK(Get32(vRequests[4], 24) == 4096 && vRequests[4][28] == 0x5A && vRequests[4].size() == 28 + 4096);
    // An MTIO body is the operation at offset 24 and the count at 28. Requests 7 to 10 are BSR,
    // FSF, EOF and OFF, in the order of the calls above.
    CHECK(Get32(vRequests[7], 24) == 3 && Get32(vRequests[7], 28) == 5);
    CHECK(Get32(vRequests[8], 24) == 0 && Get32(vRequests[8], 28) == 3);
    CHECK(Get32(vRequests[9], 24) == 5 && Get32(vRequests[9], 28) == 2);
    CHECK(Get32(vRequests[10], 24) == 6 && Get32(vRequests[10], 28) == 0);
    CHECK(Get32(vRequests[0], 24) == 65536);
    ObjRelease(oNdmp);
    return 0;
}

TEST(NdmpTapeTest, ReadsWritesAndSpacingReportWhatTheServerSaid)
{
    RUN_IN_PRIVATE_NETWORK(ReadsWritesAndSpacing);
}

int StateForms()
{
    NdmpO oNdmp = nullptr;
    CHECK(NdmpInitialize(&oNdmp, nullptr));
    // A reply in the layout of lVersion, and the mask and position expected after conversion. The
    // positions are signed, so that an unknown one reads as -1.
    struct Case {
        const char *pstrName;
        long lVersion;
        Bytes vReply;
        uint32_t ulUnsupported;
        int32_t lFileNum;
        int32_t lBlockNo;
    };
    // The space fields take two words each, high word first. In version 2 a total of 0 with a
    // remainder of all ones becomes the mask 0x30, while 100 and 50 give 0. In version 3 the mask
    // 0x19 is 0x10 + 0x08 + 0x01: the last two mark block and file number, which become -1 while
    // their bits are dropped, leaving 0x10. Version 4 keeps both mask and values.
    const std::vector<Case> atCases = {
        /* error, flags, file_num, soft_errors, block_size, blockno, total_space, space_remain */
        {"v2 at the start of the tape", 2, Words({0, 0, 0, 0, 512, 0, 0, 0, 0xFFFFFFFF, 0xFFFFFFFF}), 0x30, 0, 0},
        {"v2 unknown position", 2, Words({0, 0, 0xFFFFFFFF, 0, 512, 0xFFFFFFFF, 0, 100, 0, 50}), 0, -1, -1},
        {"v2 in file 2", 2, Words({0, 0, 2, 0, 512, 7, 0, 100, 0, 50}), 0, 2, 7},
        /* unsupported, error, flags, file_num, soft_errors, block_size, blockno, total, remain, partition */
        {"v3 unsupported position", 3, Words({0x19, 0, 0, 4, 0, 512, 9, 0, 0, 0, 0, 1}), 0x10, -1, -1},
        {"v3 known position", 3, Words({0x30, 0, 0, 4, 0, 512, 9, 0, 0, 0, 0, 1}), 0x30, 4, 9},
        {"v4 as it comes", 4, Words({0x19, 0, 0, 4, 0, 512, 9, 0, 0, 0, 0}), 0x19, 4, 9},
    };
    for (const Case &tCase : atCases) {
        printf("case: %s\n", tCase.pstrName);
        Session tSession(oNdmp, tCase.lVersion, {{0x302, tCase.vReply}});
        CHECK(tSession.oChannel != nullptr);
        NdmpTapeGetStateReplyO oState = nullptr;
        CHECK(NdmpTapeState(&oState, tSession.oChannel));
        CHECK(ObjCheckType(oState, NDMP_TAPE_GET_STATE_REPLY_MAGIC));
        printf("  unsupported %x file %d block %d\n", oState->ulUnsupported, oState->ulFileNum, oState->ulBlockNo);
        CHECK(static_cast<uint32_t>(oState->ulUnsupported) == tCase.ulUnsupported);
        CHECK(oState->ulFileNum == tCase.lFileNum && oState->ulBlockNo == tCase.lBlockNo);
        CHECK(oState->ulBlockSize == 512);
        // The reply object belongs to the caller, who has to release it.
        ObjRelease(oState);
        tSession.Close();
    }
    /* A state with an error is recorded. */
    Session tSession(oNdmp, 2,
                     {{0x302, Words({16, 0, 0, 0, 0, 0, 0, 0, 0, 0})},
                      {0xA00, Words({0, 1, 0, 0, 1024, 3, 0, 3072, 0, 0, 0, 0, 0, 0, 0, 1 << 20})}});
    CHECK(tSession.oChannel != nullptr);
    TraceCapture::Lines().clear();
    // The reply pointer may be null when only the outcome matters. The error is still recorded and
    // traced.
    CHECK(!NdmpTapeState(nullptr, tSession.oChannel));
    CHECK(NdmpTapeLastError(tSession.oChannel) == 16);
    CHECK(TraceCapture::Contains("TapeGetState: body error : NDMP_NO_DEVICE_ERR"));
    /* A version 2 mover state: mode 0, no address, the counters in order. */
    NdmpMoverGetStateReplyO oMover = nullptr;
    CHECK(NdmpMoverState(&oMover, tSession.oChannel));
    CHECK(oMover->lMode == 0 && oMover->lState == 1 && oMover->oDataConnectionAddr == nullptr);
    // The 64 bit counters take two words each, so the pair 0, 3072 is the bytes moved, which fits
    // 3 records of 1024. The window length is the last pair, 0 and 1 << 20.
    CHECK(oMover->ulRecordSize == 1024 && oMover->ulRecordNum == 3 && oMover->llBytesMoved == 3072);
    CHECK(oMover->llWindowLength == (1 << 20) && oMover->llSeekPosition == 0);
    ObjRelease(oMover);
    tSession.Close();
    ObjRelease(oNdmp);
    return 0;
}

TEST(NdmpTapeTest, TapeAndMoverStatesOfOlderVersionsArriveInTheVersionFourForm)
{
    RUN_IN_PRIVATE_NETWORK(StateForms);
}

// Builds a six byte CDB that is zero apart from its command byte. The caller owns the request and
// releases it.
NdmpExecuteCdbRequestO CdbRequest(uint8_t bCommand)
{
    NdmpExecuteCdbRequestO oRequest = nullptr;
    ObjCreate(&oRequest, NdmpExecuteCdbRequestS, NDMP_EXECUTE_CDB_REQUEST_MAGIC, NDMP_EXECUTE_CDB_REQUEST_DESCRIPTOR,
              nullptr, MemGetDefaultPoolId());
    oRequest->ulFlags = 1;
    oRequest->ulTimeout = 1000;
    oRequest->ulDataInLen = 36;
    oRequest->tCdb.lSize = 6;
    oRequest->tCdb.pData = MemAllocateFromPool(6, MemGetDefaultPoolId());
    memset(oRequest->tCdb.pData, 0, 6);
    static_cast<uint8_t *>(oRequest->tCdb.pData)[0] = bCommand;
    return oRequest;
}

int BusyFlagAndDumbDrive()
{
    NdmpO oNdmp = nullptr;
    CHECK(NdmpInitialize(&oNdmp, nullptr));
    // An object of another type passed as a channel must be caught by the type check. The getters
    // then answer with fixed values, 9 for the last error and 0 for the residue, and the rewind is
    // refused.
    auto *oNotChannel = reinterpret_cast<NdmpChannelO>(oNdmp);
    CHECK(NdmpTapeLastError(oNotChannel) == 9 && NdmpTapeResidue(oNotChannel) == 0);
    CHECK(!NdmpTapeIsDumb(oNotChannel) && !NdmpMoverActive(oNotChannel) && !NdmpTapeRewind(oNotChannel));

    // Three status words, then 36 bytes of data, then an empty sense block. The empty block still
    // takes its length word.
    const Bytes vCdbReply = Words({0, 0, 0}) + Opaque(36, 0x41) + Opaque(0, 0);
    // Only five steps for many more calls: a call that should be refused locally but sends
    // something would use up a step and upset the order checked at the end.
    Session tSession(oNdmp, 3,
                     {
                         {0x206, vCdbReply},
                         {0x307, {}, 1},
                         {0x303, Words({0, 0})},
                         {0x200, Words({0})},
                         {0x201, Words({19})},
                     });
    NdmpChannelO oChannel = tSession.oChannel;
    CHECK(oChannel != nullptr);

    /* While one MOVER, TAPE or SCSI request waits, the others are refused without a request. */
    struct Overlap {
        const char *pstrName;
        std::function<BooleanT()> fn;
        const char *pstrTrace;
    };
    long lCount = 0;
    uint8_t ab[16] = {};
    NdmpExecuteCdbRequestO oCdb = CdbRequest(0x12);
    const std::vector<Overlap> atOverlaps = {
        {"tape rewind", [&] { return NdmpTapeRewind(oChannel); }, "Overlapped Mover Commands not allowed"},
        {"tape read", [&] { return NdmpTapeRead(&lCount, oChannel, ab, 16); }, "Overlapped Mover Commands not allowed"},
        {"tape open", [&] { return NdmpTapeOpen(oChannel, "t", 0); }, "Overlapped Mover Commands not allowed"},
        {"scsi open", [&] { return NdmpScsiOpen(oChannel, "c"); }, "Overlapped Mover Commands are not allowed"},
        {"scsi cdb", [&] { return NdmpScsiExecuteCdb(nullptr, oChannel, oCdb); },
         "Overlapped Mover Commands are not allowed"},
        {"mover stop", [&] { return NdmpMoverStop(oChannel); }, "Overlapped Mover Commands are not allowed"},
        {"mover listen",
         [&] {
             NdmpAddressO o = nullptr;
             return NdmpMoverListen(&o, oChannel, 1, 0);
         },
         "Overlapped Mover Commands are not allowed"},
    };
    for (const Overlap &t : atOverlaps) {
        // Set by hand to stand for a request that is waiting, and set anew for each row so that
        // the rows do not depend on each other.
        oChannel->bMoverBusy = TRUE;
        TraceCapture::Lines().clear();
        CHECK(!t.fn());
        printf("%s\n", t.pstrName);
        CHECK(TraceCapture::Contains(t.pstrTrace));
        // The refused call must leave the flag up, since it belongs to the request that is still
        // waiting.
        CHECK(NdmpMoverActive(oChannel));
    }
    oChannel->bMoverBusy = FALSE;
    /* The DATA flag does not hold them back. */
    oChannel->bDataBusy = TRUE;
    // Marked dumb before the SCSI call on purpose: the mark stops CDBs through the tape service
    // only, and the SCSI one below still goes through.
    NdmpTapeSetDumb(oChannel);
    CHECK(NdmpTapeIsDumb(oChannel));
    NdmpExecuteCdbReplyO oReply = nullptr;
    CHECK(NdmpScsiExecuteCdb(&oReply, oChannel, oCdb));
    CHECK(ObjCheckType(oReply, NDMP_EXECUTE_CDB_REPLY_MAGIC) && oReply->tDataIn.lSize == 36);
    ObjRelease(oReply);
    oChannel->bDataBusy = FALSE;
    /* A dumb drive takes no CDB: refused without a request. */
    TraceCapture::Lines().clear();
    CHECK(!NdmpTapeExecuteCdb(&oReply, oChannel, oCdb));
    CHECK(TraceCapture::Contains("Execute CDB is not supported"));
    // With the mark gone, the same call reaches the server and takes the 0x307 step, whose header
    // error 1 is recorded as the last error.
    oChannel->bTapeDumb = FALSE;
    TraceCapture::Lines().clear();
    CHECK(!NdmpTapeExecuteCdb(&oReply, oChannel, oCdb));
    CHECK(TraceCapture::Contains("TapeExecuteCdb: cmd 0x12, header error: NDMP_NOT_SUPPORTED_ERR"));
    CHECK(NdmpTapeLastError(oChannel) == 1);
    /* Not a CDB request: refused. */
    CHECK(!NdmpScsiExecuteCdb(&oReply, oChannel, reinterpret_cast<NdmpExecuteCdbRequestO>(oNdmp)));
    ObjRelease(oCdb);
    /* TUR on version 3: refused without a request. */
    oChannel->lTapeLastError = 0;
    CHECK(!NdmpTapeReady(oChannel));
    CHECK(NdmpTapeLastError(oChannel) == 1);
    CHECK(NdmpTapeRewind(oChannel));
    CHECK(NdmpScsiOpen(oChannel, "/dev/changer"));
    oChannel->lTapeLastError = 0;
    TraceCapture::Lines().clear();
    CHECK(!NdmpScsiClose(oChannel));
    CHECK(TraceCapture::Contains("ScsiClose: body error: NDMP_ILLEGAL_STATE_ERR"));
    CHECK(NdmpTapeLastError(oChannel) == 0); /* SCSI records nothing */

    std::vector<Bytes> vRequests = tSession.Close();
    // Five codes for the whole test, which proves that none of the refused calls sent a request.
    CHECK(Codes(vRequests) == (std::vector<uint32_t>{0x206, 0x307, 0x303, 0x200, 0x201}));
    /* The CDB request as the caller built it. */
    CHECK(Get32(vRequests[0], 24) == 1 && Get32(vRequests[0], 28) == 1000 && Get32(vRequests[0], 32) == 36);
    CHECK(Get32(vRequests[0], 36) == 6 && vRequests[0][40] == 0x12);
    ObjRelease(oNdmp);
    return 0;
}

TEST(NdmpTapeTest, TheSharedBusyFlagAndTheDumbDrive)
{
    RUN_IN_PRIVATE_NETWORK(BusyFlagAndDumbDrive);
}

/* ------------------------------------------- calls made from a handler */

/* A framework message to self whose handler makes calls while another call waits. */
constexpr MsgTypeT kPoke = 991001;

// What the handler is to call and what it saw. vResults gets one entry for each call, in the order
// of vCalls.
struct Nested {
    NdmpChannelO oChannel = nullptr;
    std::vector<std::function<BooleanT()>> vCalls;
    std::vector<BooleanT> vResults;
    BooleanT bMoverActive = FALSE;
    BooleanT bDataActive = FALSE;
    bool bRan = false;
};

// One static object shared by the test and the handler, which is registered without a context
// pointer.
Nested &TheNested()
{
    static Nested t;
    return t;
}

MsgWaitResultE Poke(MsgMessageO, void *)
{
    Nested &t = TheNested();
    t.bRan = true;
    // Both flags are read before the nested calls run, so they show the state left by the outer
    // call alone.
    t.bMoverActive = NdmpMoverActive(t.oChannel);
    t.bDataActive = NdmpDataActive(t.oChannel);
    for (auto &fn : t.vCalls) {
        t.vResults.push_back(fn());
    }
    return eMsgWaitResultHandled;
}

// Queues the message first and then makes a call that waits for its reply. The handler runs inside
// that wait, so its calls overlap with the outer one.
int CallsFromAHandler()
{
    NdmpO oNdmp = nullptr;
    CHECK(NdmpInitialize(&oNdmp, nullptr));
    CHECK(MsgWaitAddHandler(kPoke, Poke, nullptr));
    // The outer request of each round comes before the nested one that is let through: the read
    // before the data stop, the data state before the rewind.
    Session tSession(oNdmp, 4,
                     {
                         {0x305, Words({0}) + Opaque(8, 0x33)},
                         {0x407, Words({0})},
                         {0x400, Words({0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0})},
                         {0x303, Words({0, 0})},
                     });
    NdmpChannelO oChannel = tSession.oChannel;
    CHECK(oChannel != nullptr);
    Nested &t = TheNested();
    t.oChannel = oChannel;

    /* While a tape read waits: the mover is refused, the data service is not. */
    t.vCalls = {[&] { return NdmpMoverStop(oChannel); }, [&] { return NdmpTapeRewind(oChannel); },
                [&] { return NdmpDataStop(oChannel); }};
    TraceCapture::Lines().clear();
    CHECK(MsgSendObjectToSelf(kPoke, nullptr));
    uint8_t ab[8] = {};
    long lCount = 0;
    CHECK(NdmpTapeRead(&lCount, oChannel, ab, 8));
    CHECK(lCount == 8 && ab[7] == 0x33);
    CHECK(t.bRan && t.bMoverActive && !t.bDataActive);
    // The mover stop and the rewind share the flag held by the read and are refused. The data stop
    // has its own flag and completes inside the read's wait.
    CHECK((t.vResults == std::vector<BooleanT>{FALSE, FALSE, TRUE}));
    CHECK(TraceCapture::Contains("Overlapped Mover Commands are not allowed"));
    CHECK(TraceCapture::Contains("Overlapped Mover Commands not allowed"));
    CHECK(!NdmpMoverActive(oChannel) && !NdmpDataActive(oChannel));

    /* While a data state waits: the data service is refused, the tape is not. */
    t = Nested{};
    t.oChannel = oChannel;
    t.vCalls = {[&] { return NdmpDataStop(oChannel); }, [&] { return NdmpTapeRewind(oChannel); }};
    TraceCapture::Lines().clear();
    CHECK(MsgSendObjectToSelf(kPoke, nullptr));
    CHECK(NdmpDataState(nullptr, oChannel));
    CHECK(t.bRan && t.bDataActive && !t.bMoverActive);
    // The roles are reversed: the data state holds the data flag, so the data stop is refused and
    // the rewind succeeds.
    CHECK((t.vResults == std::vector<BooleanT>{FALSE, TRUE}));
    CHECK(TraceCapture::Contains("Overlapped Data Service Interchanges not allowed"));
    CHECK(!NdmpMoverActive(oChannel) && !NdmpDataActive(oChannel));

    // Removed with the same three values it was added with. TheNested still holds lambdas that
    // refer to this function's locals, so the handler must not run after the return.
    MsgWaitRemoveHandler(kPoke, Poke, nullptr);
    std::vector<Bytes> vRequests = tSession.Close();
    CHECK(Codes(vRequests) == (std::vector<uint32_t>{0x305, 0x407, 0x400, 0x303}));
    ObjRelease(oNdmp);
    return 0;
}

TEST(NdmpTapeTest, ACallFromAHandlerIsRefusedOnlyByItsOwnServicesFlag)
{
    RUN_IN_PRIVATE_NETWORK(CallsFromAHandler);
}

} // namespace
