/*
 * ndmpservices_test.cpp - the DATA, MOVER and TAPE calls against ndmjob's
 * test daemon on versions 4, 3 and 2, with a tape drive simulated on a
 * fresh file: what the calls report must agree with what ndmjob's own
 * mover and data tests report for the same daemon, and the bytes written
 * through the drive must read back.  Also: the daemon's session killed
 * between calls leaves no busy flag behind.
 */
#include <gtest/gtest.h>

#include <map>

#include "ndmpdata.h"
#include "ndmpmover.h"
#include "ndmpservicefixture.h"
#include "ndmptape.h"

namespace {

constexpr long kPort = 10000;

/* One step of ndmjob's own tests: the call and the error the daemon answered. */
struct NdmjobStep {
    std::string strCall;  /* "MOVER_CONTINUE" */
    std::string strError; /* "NDMP_ILLEGAL_STATE_ERR" */
};

/*
 * The steps of ndmjob's test option against the daemon, by "SERIES #n",
 * from its "Passed CALL/ERROR" lines and from its "Failed CALL/EXPECTED got
 * ERROR" lines (a series ends at its first failure).
 */
std::map<std::string, NdmjobStep> NdmjobSteps(const std::string &strOption, const std::string &strAgent,
                                              long lVersion, const std::string &strTape)
{
    std::map<std::string, NdmjobStep> tSteps;
    std::string strCommand = std::string(kNdmjob) + " -o " + strOption + " " + strAgent + " 127.0.0.1:" +
                             std::to_string(kPort) + "/" + std::to_string(lVersion) + "m,ndmp,ndmp" +
                             (strTape.empty() ? "" : " -f " + strTape) + " -vvv 2>&1";
    FILE *pPipe = popen(strCommand.c_str(), "r");
    if (pPipe == nullptr) {
        return tSteps;
    }
    char acLine[512];
    while (fgets(acLine, sizeof acLine, pPipe) != nullptr) {
        std::string s(acLine);
        size_t nMark = s.find(" -- Passed NDMP");
        size_t nSkip = 11;
        if (nMark == std::string::npos) {
            nMark = s.find(" -- Failed NDMP");
        }
        if (s.rfind("Test \"", 0) != 0 || nMark == std::string::npos) {
            continue;
        }
        std::string strKey = s.substr(6, nMark - 6);
        std::string strRest = s.substr(nMark + nSkip);
        size_t nUnderscore = strRest.find('_');
        size_t nSlash = strRest.find('/');
        if (nUnderscore == std::string::npos || nSlash == std::string::npos) {
            continue;
        }
        NdmjobStep tStep;
        tStep.strCall = strRest.substr(nUnderscore + 1, nSlash - nUnderscore - 1);
        size_t nGot = strRest.find(" got NDMP9_");
        size_t nError = nGot != std::string::npos ? nGot + 11 : nSlash + 7;
        size_t nEnd = strRest.find_first_of(" \"", nError);
        tStep.strError = "NDMP_" + strRest.substr(nError, nEnd - nError);
        tSteps[strKey] = tStep;
    }
    pclose(pPipe);
    return tSteps;
}

NdmpChannelO DaemonChannel(NdmpO oNdmp, long lVersion)
{
    NdmpChannelO oChannel = nullptr;
    if (!NdmpChannelConnect(&oChannel, oNdmp, "127.0.0.1", kPort, NET_AF_INET)) {
        return nullptr;
    }
    bool bOpen = NdmpConnectOpen(oChannel, lVersion == 4 ? 0 : lVersion) && NdmpVersion(oChannel) == lVersion;
    /* The server's offer sets the authentication types and fetches the MD5 challenge. */
    bool bOffer = bOpen && (lVersion > 2 ? NdmpConfigGetServerInfo(oChannel) : NdmpConfigGetHostInfo(oChannel));
    if (!bOffer || !NdmpConnectClientAuthRequest(oChannel, "ndmp", "ndmp", NDMP_AUTH_TYPE_MD5)) {
        NdmpChannelDisconnect(&oChannel);
        return nullptr;
    }
    return oChannel;
}

/* The error name a failed call traced last ("NDMP_NO_ERR" after a success). */
std::string ErrorOf(BooleanT bResult)
{
    if (bResult) {
        return "NDMP_NO_ERR";
    }
    for (auto it = TraceCapture::Lines().rbegin(); it != TraceCapture::Lines().rend(); ++it) {
        size_t n = it->rfind("NDMP_");
        if (n != std::string::npos && it->find("_ERR", n) != std::string::npos) {
            std::string s = it->substr(n);
            return s.substr(0, s.find("_ERR") + 4);
        }
    }
    return "?";
}

std::string StateName(long lState)
{
    static const char *const apstr[] = {"IDLE", "LISTEN", "ACTIVE", "PAUSED", "HALTED"};
    return lState >= 0 && lState < 5 ? apstr[lState] : "?";
}

Bytes Record(size_t n, uint8_t bSeed)
{
    Bytes v(n);
    for (size_t i = 0; i < n; ++i) {
        v[i] = static_cast<uint8_t>(bSeed + i * 7);
    }
    return v;
}

int DaemonWalk()
{
    TestDaemon tDaemon(kPort);
    if (access(kNdmjob, X_OK) != 0) {
        return kNoNdmjob;
    }
    CHECK(tDaemon.Ready());
    NdmpO oNdmp = nullptr;
    CHECK(NdmpInitialize(&oNdmp, nullptr));
    std::string strDir = TestHome() + "/tmp";
    for (long lVersion : {4L, 3L, 2L}) {
        printf("version %ld\n", lVersion);
        std::string strTape = strDir + "/tape" + std::to_string(lVersion);
        CHECK(WriteWholeFile(strTape, ""));
        std::map<std::string, NdmjobStep> tMover = NdmjobSteps("test-mover", "-T", lVersion, strTape);
        std::map<std::string, NdmjobStep> tData = NdmjobSteps("test-data", "-D", lVersion, "");
        std::map<std::string, NdmjobStep> tTape = NdmjobSteps("test-tape", "-T", lVersion, strTape);
        CHECK(tMover.count("M-IDLE #5") == 1 && tData.count("D-IDLE #3") == 1 && tTape.count("T-BGS #1") == 1);
        CHECK(unlink((strTape + ".lck").c_str()) == 0 || errno == ENOENT);
        CHECK(WriteWholeFile(strTape, ""));

        NdmpChannelO oChannel = DaemonChannel(oNdmp, lVersion);
        CHECK(oChannel != nullptr);

        /* DATA, idle: the state, then stop and abort as ndmjob saw them. */
        NdmpDataGetStateReplyO oDataState = nullptr;
        CHECK(NdmpDataState(&oDataState, oChannel));
        CHECK(oDataState->lState == 0 && ObjCheckType(oDataState, NDMP_DATA_GET_STATE_REPLY_MAGIC));
        ObjRelease(oDataState);
        TraceCapture::Lines().clear();
        CHECK(tData["D-IDLE #2"].strCall == "DATA_ABORT" && tData["D-IDLE #3"].strCall == "DATA_STOP");
        CHECK(ErrorOf(NdmpDataAbort(oChannel)) == tData["D-IDLE #2"].strError);
        CHECK(ErrorOf(NdmpDataStop(oChannel)) == tData["D-IDLE #3"].strError);
        CHECK(NdmpDataLastError(oChannel) == 19);
        ListO oEnv = nullptr;
        TraceCapture::Lines().clear();
        /* An idle data service has no environment to tell. */
        CHECK(ErrorOf(NdmpDataGetEnv(&oEnv, oChannel)) == "NDMP_ILLEGAL_STATE_ERR" && oEnv == nullptr);
        CHECK(NdmpDataLastError(oChannel) == 19 && !NdmpDataActive(oChannel));

        /* MOVER, idle: every call as ndmjob saw it. */
        NdmpMoverGetStateReplyO oMoverState = nullptr;
        CHECK(NdmpMoverState(&oMoverState, oChannel));
        CHECK(StateName(oMoverState->lState) == "IDLE");
        ObjRelease(oMoverState);
        /* In ndmjob's order: continue, abort, stop, close, set window, set record size. */
        const std::pair<const char *, std::function<BooleanT()>> atIdle[] = {
            {"MOVER_CONTINUE", [&] { return NdmpMoverContinue(oChannel); }},
            {"MOVER_ABORT", [&] { return NdmpMoverAbort(oChannel); }},
            {"MOVER_STOP", [&] { return NdmpMoverStop(oChannel); }},
            {"MOVER_CLOSE", [&] { return NdmpMoverClose(oChannel); }},
            {"MOVER_SET_WINDOW", [&] { return NdmpMoverSetWindow(oChannel, 0, ~0ULL); }},
            {"MOVER_SET_RECORD_SIZE", [&] { return NdmpMoverSetRecordSize(oChannel, 1024); }},
        };
        for (int i = 0; i < 6; ++i) {
            std::string strKey = "M-IDLE #" + std::to_string(i + 2);
            if (tMover.count(strKey) == 0) {
                break; /* ndmjob's series ended at a failure */
            }
            CHECK(tMover[strKey].strCall == atIdle[i].first);
            TraceCapture::Lines().clear();
            std::string strGot = ErrorOf(atIdle[i].second());
            printf("  %s: %s (ndmjob %s)\n", atIdle[i].first, strGot.c_str(), tMover[strKey].strError.c_str());
            CHECK(strGot == tMover[strKey].strError);
            CHECK(!NdmpMoverActive(oChannel));
        }

        /* TAPE refusals as ndmjob saw them: close and state without a drive, a missing device, a second open. */
        CHECK(tTape["T-OC #1"].strCall == "TAPE_CLOSE" && tTape["T-BGS #1"].strCall == "TAPE_GET_STATE");
        CHECK(ErrorOf(NdmpTapeClose(oChannel)) == tTape["T-OC #1"].strError);
        CHECK(ErrorOf(NdmpTapeState(nullptr, oChannel)) == tTape["T-BGS #1"].strError);
        CHECK(NdmpTapeLastError(oChannel) == 6);
        CHECK(ErrorOf(NdmpTapeOpen(oChannel, (strDir + "/no-such-drive").c_str(), NDMP_TAPE_READ_MODE)) ==
              tTape["T-OC #2"].strError);

        /* Listening needs an open drive. */
        NdmpAddressO oListen = nullptr;
        TraceCapture::Lines().clear();
        CHECK(!NdmpMoverListen(&oListen, oChannel, NDMP_ADDR_TCP, NDMP_MOVER_MODE_READ));
        CHECK(TraceCapture::Contains("Body error putting mover into TCP listen state: NDMP_DEV_NOT_OPEN_ERR"));

        /* TAPE: write two files, read them back, position, state. */
        CHECK(NdmpTapeOpen(oChannel, strTape.c_str(), NDMP_TAPE_WRITE_MODE));
        CHECK(tTape["T-OC #7"].strCall == "TAPE_OPEN");
        CHECK(ErrorOf(NdmpTapeOpen(oChannel, strTape.c_str(), NDMP_TAPE_WRITE_MODE)) == tTape["T-OC #7"].strError);
        TraceCapture::Lines().clear();
        /* TUR: version 4 asks, and the simulated drive does not know it; older versions do not ask. */
        CHECK(!NdmpTapeReady(oChannel));
        CHECK(NdmpTapeLastError(oChannel) == (lVersion == 4 ? 9 : 1));
        const Bytes avRecords[] = {Record(1024, 1), Record(1024, 2), Record(1024, 3), Record(1024, 4)};
        for (int i = 0; i < 4; ++i) {
            long lCount = -1;
            CHECK(NdmpTapeWrite(&lCount, oChannel, avRecords[i].data(), 1024));
            CHECK(lCount == 1024);
            if (i == 2) {
                CHECK(NdmpTapeWriteFileMarks(oChannel, 1));
            }
        }
        CHECK(NdmpTapeWriteFileMarks(oChannel, 1));
        CHECK(NdmpTapeRewind(oChannel));
        NdmpTapeGetStateReplyO oTapeState = nullptr;
        CHECK(NdmpTapeState(&oTapeState, oChannel));
        /* The start of the tape is file 0, block 0 in every version. */
        CHECK(oTapeState->ulFileNum == 0 && oTapeState->ulBlockNo == 0);
        ObjRelease(oTapeState);
        Bytes vRead(4096);
        long lCount = 0;
        CHECK(NdmpTapeRead(&lCount, oChannel, vRead.data(), 4096));
        CHECK(lCount == 1024 && std::equal(avRecords[0].begin(), avRecords[0].end(), vRead.begin()));
        CHECK(NdmpTapeSpaceBlocks(oChannel, 1));
        CHECK(NdmpTapeResidue(oChannel) == 0);
        CHECK(NdmpTapeRead(&lCount, oChannel, vRead.data(), 4096));
        CHECK(lCount == 1024 && std::equal(avRecords[2].begin(), avRecords[2].end(), vRead.begin()));
        CHECK(NdmpTapeRead(&lCount, oChannel, vRead.data(), 4096));
        CHECK(lCount == NDMP_TAPE_READ_EOF_COUNT);
        /* The simulated drive stays at the mark. */
        lCount = 0;
        CHECK(NdmpTapeRead(&lCount, oChannel, vRead.data(), 4096));
        CHECK(lCount == NDMP_TAPE_READ_EOF_COUNT);
        CHECK(NdmpTapeState(&oTapeState, oChannel));
        CHECK(oTapeState->ulFileNum == 0 && oTapeState->ulBlockNo == 3);
        ObjRelease(oTapeState);
        CHECK(NdmpTapeSpaceBlocks(oChannel, -1));
        CHECK(NdmpTapeResidue(oChannel) == 0);
        CHECK(NdmpTapeRead(&lCount, oChannel, vRead.data(), 4096));
        CHECK(lCount == 1024 && std::equal(avRecords[2].begin(), avRecords[2].end(), vRead.begin()));
        CHECK(NdmpTapeRewind(oChannel));
        CHECK(NdmpTapeSpaceFileMarks(oChannel, 1));
        CHECK(NdmpTapeRead(&lCount, oChannel, vRead.data(), 4096));
        CHECK(lCount == 1024 && std::equal(avRecords[3].begin(), avRecords[3].end(), vRead.begin()));
        CHECK(NdmpTapeRewind(oChannel));

        /* MOVER with the drive open: listen, state, stop refused, abort, stop. */
        CHECK(NdmpMoverListen(&oListen, oChannel, NDMP_ADDR_TCP, NDMP_MOVER_MODE_READ));
        CHECK(ObjCheckType(oListen, NDMP_ADDRESS_MAGIC) && oListen->lAddrType == NDMP_ADDR_TCP);
        /* Versions 2 and 3 answer with one TCP address, converted into a list of one entry. */
        long lEntries = static_cast<ListO>(oListen->oAddress)->lItemCount;
        CHECK(lVersion == 4 ? lEntries >= 1 : lEntries == 1);
        CHECK(NdmpMoverState(&oMoverState, oChannel));
        CHECK(StateName(oMoverState->lState) == "LISTEN");
        ObjRelease(oMoverState);
        /* The data service connects to the listening mover; the daemon knows no backup type. */
        TraceCapture::Lines().clear();
        CHECK(!NdmpDataStartBackup(oChannel, oListen, "dump", nullptr));
        /* Versions 3 and 4 are refused at the connect, version 2 at the start (no such backup type). */
        CHECK(NdmpDataLastError(oChannel) == (lVersion == 2 ? 9 : 19));
        CHECK(TraceCapture::Contains(lVersion == 2 ? "NdmpDataStartBackupV2 error: 'NDMP_ILLEGAL_ARGS_ERR'"
                                                   : "NdmpDataConnect error: 'NDMP_ILLEGAL_STATE_ERR'"));
        CHECK(!NdmpDataActive(oChannel));
        ObjRelease(oListen);
        TraceCapture::Lines().clear();
        CHECK(ErrorOf(NdmpMoverStop(oChannel)) == "NDMP_ILLEGAL_STATE_ERR");
        CHECK(TraceCapture::Contains("body error Stopping mover: NDMP_ILLEGAL_STATE_ERR"));
        CHECK(NdmpMoverAbort(oChannel));
        CHECK(NdmpMoverState(&oMoverState, oChannel));
        CHECK(StateName(oMoverState->lState) == "HALTED");
        ObjRelease(oMoverState);
        CHECK(NdmpMoverStop(oChannel));
        CHECK(NdmpMoverState(&oMoverState, oChannel));
        CHECK(StateName(oMoverState->lState) == "IDLE");
        ObjRelease(oMoverState);

        CHECK(NdmpTapeUnload(oChannel));
        CHECK(NdmpTapeClose(oChannel));
        CHECK(NdmpConnectClose(oChannel));
        CHECK(NdmpChannelDisconnect(&oChannel));
    }

    /* The daemon's session dies: the read fails at once and leaves no busy flag behind. */
    std::string strTape = strDir + "/tape-killed";
    CHECK(WriteWholeFile(strTape, ""));
    NdmpChannelO oChannel = DaemonChannel(oNdmp, 4);
    CHECK(oChannel != nullptr);
    CHECK(NdmpTapeOpen(oChannel, strTape.c_str(), NDMP_TAPE_WRITE_MODE));
    std::vector<pid_t> vSessions = tDaemon.Sessions();
    CHECK(!vSessions.empty());
    for (pid_t tPid : vSessions) {
        kill(tPid, SIGKILL);
    }
    for (pid_t tPid : vSessions) {
        waitpid(tPid, nullptr, 0);
    }
    Bytes vRead(1024);
    long lCount = 0;
    CHECK(!NdmpTapeRead(&lCount, oChannel, vRead.data(), 1024));
    CHECK(!NdmpMoverActive(oChannel));
    CHECK(NdmpTapeLastError(oChannel) == -1);
    CHECK(!NdmpMoverStop(oChannel) && !NdmpMoverActive(oChannel));
    NdmpChannelDisconnect(&oChannel);
    ObjRelease(oNdmp);
    return 0;
}

TEST(NdmpServicesTest, DaemonDataMoverAndTapeAgreeWithNdmjobAtVersionsFourThreeAndTwo)
{
    RUN_IN_PRIVATE_NETWORK(DaemonWalk);
}

} // namespace
