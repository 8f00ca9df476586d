/*
 * ktlrelreq_bench.cpp - relationship requests per second in the listener's
 * handler, with 10, 1,000 and 10,000 relationships of 10 completed history
 * rows each: every request is an incremental update of one relationship
 * (chosen round robin), handled in this process with a fresh database per
 * size; the session it opens is closed as by its transfer server's death
 * (outside the timing), so every request finds the same state.
 *
 * The peer, measured in the same run on the same database, is one keyed
 * read of the relationship's row (the least any request must do).  The
 * growth factor is the cost of one request at 10,000 relationships over
 * its cost at 10; it is printed beside the growth of the rows (1,000).
 *
 * Usage: kt_relreq_bench [requests per size]   (default 200)
 */
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <sys/stat.h>
#include <unistd.h>

#include "context.h"
#include "ktdb.h"
#include "ktlenv.h"
#include "ktlistener.h"
#include "ktlsession.h"
#include "path.h"
#include "relbench.h"
#include "strbase.h"
#include "sysbase.h"
#include "trace.h"

ListO goChildren = nullptr;
ListO goSessions = nullptr;
BooleanT gbShutdown = FALSE;

namespace {

using Clock = std::chrono::steady_clock;

BooleanT DropReply(void *, MsgMessageO, MsgTypeT, void *oReply)
{
    auto *ptReply = static_cast<KtHulmReplyO>(oReply);
    if (!ptReply->bSuccess) {
        fprintf(stderr, "request refused with %ld\n", static_cast<long>(ptReply->lError));
        exit(1);
    }
    return TRUE;
}

char *Dup(const char *pstr)
{
    return StrDuplicateIntoPool(pstr, MemGetDefaultPoolId());
}

std::string Primary(long lIndex)
{
    return "/export/tree" + std::to_string(lIndex);
}

MsgMessageO UpdateMessage(MsgAddressO oSender, long lHulmId, long lIndex)
{
    auto *oWex = static_cast<WexRequestO>(KtRecNew(WEX_REQUEST_MAGIC));
    oWex->pstrFiler = Dup("filer1");
    oWex->pstrPath = Dup(("/vol/v1/q" + std::to_string(lIndex)).c_str());
    oWex->pstrSource = Dup(Primary(lIndex).c_str());
    oWex->lHulmId = static_cast<int32_t>(lHulmId);
    oWex->lHulmRootInum = 64;
    oWex->lBaseSnapId = 10;
    auto *oRequest = static_cast<KtHulmRequestO>(KtRecNew(KT_HULM_REQUEST_MAGIC));
    oRequest->lType = KT_HULM_REQUEST_BACKUP;
    oRequest->oWexRequest = oWex;
    oRequest->lCopyCount = 1;
    oRequest->lSecond = 1700000000;
    auto *oMessage = static_cast<MsgMessageO>(ObjNewInternal(sizeof(MsgMessageS), MSG_MESSAGE_MAGIC,
                                                             MSG_MESSAGE_DESCRIPTOR, nullptr, MemGetDefaultPoolId()));
    ObjIncRefCount(oSender);
    oMessage->oSource = oSender;
    oMessage->tMsgType = KT_HULM_REQUEST_MSG;
    oMessage->oObject = oRequest;
    return oMessage;
}

struct ResultS {
    double dRequestUs;
    double dPeerUs;
};

ResultS Measure(const std::string &strHome, long lCount, long lRequests)
{
    std::filesystem::remove_all(strHome + "/db");
    if (!KtDbInitialize()) {
        fprintf(stderr, "cannot open the database\n");
        exit(1);
    }
    relbench::AddRelationships(lCount);
    goSessions = ListNewFromPool(0, MemGetDefaultPoolId());
    MsgAddressO oSender = nullptr;
    MsgCreateAddress(&oSender, SysLocalMachineName(), 60);
    double dRequest = 0;
    for (long l = 0; l < lRequests; ++l) {
        long lIndex = l % lCount;
        MsgMessageO oMessage = UpdateMessage(oSender, lIndex + 1, lIndex);
        auto t0 = Clock::now();
        KtListenerHulmRequest(oMessage, nullptr);
        dRequest += std::chrono::duration<double, std::micro>(Clock::now() - t0).count();
        ObjRelease(oMessage);
        KtListenerSessionsProcessDied(oSender);
    }
    auto t0 = Clock::now();
    for (long l = 0; l < lRequests; ++l) {
        void *oHulm = nullptr;
        if (KtDbGetRowById(&oHulm, goHulmTable, l % lCount + 1, KT_HULM_MAGIC)) {
            ObjRelease(oHulm);
        }
    }
    double dPeer = std::chrono::duration<double, std::micro>(Clock::now() - t0).count();
    ObjRelease(oSender);
    ObjRelease(goSessions);
    goSessions = nullptr;
    KtDbRelease();
    return {dRequest / lRequests, dPeer / lRequests};
}

} // namespace

int main(int argc, char **argv)
{
    long lRequests = argc > 1 ? atol(argv[1]) : 200;
    if (lRequests <= 0) {
        fprintf(stderr, "usage: kt_relreq_bench [requests per size]\n");
        return 2;
    }
    char acHome[] = "/tmp/kt-relreq-bench-XXXXXX";
    if (mkdtemp(acHome) == nullptr) {
        return 1;
    }
    std::string strHome = acHome;
    mkdir((strHome + "/tmp").c_str(), 0700);
    mkdir((strHome + "/config").c_str(), 0700);
    setenv("KTHOME", acHome, 1);
    if (!ContextInitialize() || !KtRecInitialize()) {
        return 1;
    }
    PathInitialize();
    TraceSetLevel(eTraceLevelAlways);
    KtListenerEnvS tEnv{};
    tEnv.pfnReply = DropReply;
    KtListenerSetEnv(&tEnv);

    const long alSizes[] = {10, 1000, 10000};
    ResultS atResults[3];
    printf("%-14s %12s %14s %12s %10s\n", "relationships", "history rows", "requests/s", "peer reads/s",
           "vs peer");
    for (int i = 0; i < 3; ++i) {
        atResults[i] = Measure(strHome, alSizes[i], lRequests);
        printf("%-14ld %12ld %14.0f %12.0f %9.1fx\n", alSizes[i], alSizes[i] * 10, 1e6 / atResults[i].dRequestUs,
               1e6 / atResults[i].dPeerUs, atResults[i].dRequestUs / atResults[i].dPeerUs);
    }
    double dGrowth = atResults[2].dRequestUs / atResults[0].dRequestUs;
    printf("growth factor of one request from 10 to 10,000 relationships: %.1f (rows grew %.0f times)%s\n", dGrowth,
           1000.0, dGrowth > 1000.0 ? "  -- FASTER THAN THE ROWS" : "");
    std::filesystem::remove_all(strHome);
    return dGrowth > 1000.0 ? 1 : 0;
}
