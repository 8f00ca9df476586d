/*
 * ktlxferstandin.cpp - a stand-in for the transfer server in the listener's
 * tests.  Named in programs.cfg for [Wex Server], it is started by the
 * listener for an accepted connection exactly as the transfer server is
 * (adopted by the process manager, taking its socket with NetInheritPhase4)
 * and then takes one command per line on that socket, sends the matching
 * relationship message to the listener (process 50) and writes the answer
 * back as one line:
 *
 *   backup <hulm> <base snap> <restart snap> <copy> <second> <usec> <filer> <path> <source> [<snap second>]
 *   restore <filer> <secondary path> <target> <snap> [<snap second>]
 *   compare <filer> <path> <source>
 *        -> "R <success> <error> <hulm> <snap> <type> <index path|-> <history path|->"
 *   status <bytes>              -> "S"
 *   done <hulm> <snap> <backup time> [<restart enabled 0|1>]  -> "D <success> <error>"
 *   throttle                    -> "T <the last share the listener sent, -1 for none>"
 *   checkpoint                  -> "C <1 when the listener answered, else 0>"
 *   softlock <hulm> <snap> <delete 0|1> <destination> <locked snap>...
 *                               -> "L <success> <error>"
 *   restartreq <source> <snap> <copy> <second> <usec> <index>
 *        -> "X <success> <error> <count> <treatment>:<history id>:<path|->..."
 *   resync <hulm>               -> "Y <success> <error>"
 *
 * A kill order ends it (exit 9), and so does an abort request of the
 * listener (exit 8) after it has answered KT_HULM_ABORTED_MSG to the
 * process that asked for the abort; the end of the stream ends it with 0.
 * Exit codes otherwise: 2 bad arguments, 3 no start-up, 4 no hand-over,
 * 5 no socket.
 */
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <poll.h>
#include <sstream>
#include <string>
#include <unistd.h>

#include "context.h"
#include "ktrelrec.h"
#include "mem.h"
#include "msgapi.h"
#include "net.h"
#include "procapi.h"
#include "strbase.h"
#include "sysbase.h"
#include "timebase.h"

namespace {

MsgAddressO goListener = nullptr;
long glLastShare = -1;


char *Dup(const std::string &str)
{
    return str == "-" ? nullptr : StrDuplicateIntoPool(str.c_str(), MemGetDefaultPoolId());
}

/*
 * Takes the messages that have come in: a kill order (the messaging layer
 * lets only the process manager's through) ends the program, a message of the wanted type from the listener is handed
 * back (a new reference), a throttle share is noted, anything else is dropped.
 * Every message is taken off the queue here, so one that nobody waits for
 * never blocks the wait for another.
 */
MsgMessageO Take(MsgTypeT tWanted, TimeTimeoutO oTimeout)
{
    for (;;) {
        MsgMessageO oMessage = nullptr;
        BooleanT bGot = oTimeout != nullptr ? MsgReceive(&oMessage, oTimeout) : MsgPoll(&oMessage);
        if (!bGot || oMessage == nullptr) {
            return nullptr;
        }
        /* The messaging layer passes on only the process manager's kill orders. */
        if (MsgType(oMessage) == PMGR_KILL_YOURSELF_MSG) {
            ProcCleanup(9);
        }
        if (tWanted != 0 && MsgType(oMessage) == tWanted && MsgIsFrom(oMessage, goListener)) {
            return oMessage;
        }
        if (MsgType(oMessage) == KT_HULM_ABORT_REQUEST_MSG && MsgIsFrom(oMessage, goListener)) {
            void *oAbort = nullptr;
            if (KtRecGetMessageObject(&oAbort, oMessage, KT_HULM_ABORT_REQUEST_MAGIC)) {
                MsgSendObject(static_cast<KtHulmAbortRequestO>(oAbort)->oSource, KT_HULM_ABORTED_MSG, nullptr);
                ObjRelease(oAbort);
            }
            ProcCleanup(8);
        }
        void *oShare = nullptr;
        if (MsgType(oMessage) == KT_CLIENT_THROTTLE_MSG && MsgIsFrom(oMessage, goListener) &&
            KtRecGetMessageObject(&oShare, oMessage, KT_CLIENT_THROTTLE_REQUEST_MAGIC)) {
            glLastShare = static_cast<KtClientThrottleRequestO>(oShare)->lThrottleValue;
            ObjRelease(oShare);
        }
        ObjRelease(oMessage);
    }
}

void CheckKill()
{
    Take(0, nullptr);
}

/* Sends the request and waits for the reply's object (a new reference), NULL on none. */
void *Exchange(MsgTypeT tType, void *oRequest, MsgTypeT tReply, long lMagic)
{
    if (!MsgSendObject(goListener, tType, oRequest)) {
        return nullptr;
    }
    TimeTimeoutO oTimeout = nullptr;
    TimeCreateAndSetTimeout(&oTimeout, 20, 0);
    void *oReply = nullptr;
    MsgMessageO oMessage = Take(tReply, oTimeout);
    if (oMessage != nullptr) {
        if (!KtRecGetMessageObject(&oReply, oMessage, lMagic)) {
            oReply = nullptr;
        }
        ObjRelease(oMessage);
    }
    ObjRelease(oTimeout);
    return oReply;
}

std::string Relationship(KtHulmRequestO oRequest)
{
    auto *oReply = static_cast<KtHulmReplyO>(
        Exchange(KT_HULM_REQUEST_MSG, oRequest, KT_HULM_REPLY_MSG, KT_HULM_REPLY_MAGIC));
    ObjRelease(oRequest);
    if (oReply == nullptr) {
        return "R none";
    }
    std::ostringstream ss;
    ss << "R " << oReply->bSuccess << " " << oReply->lError << " " << oReply->lHulmId << " " << oReply->lSnapId << " "
       << oReply->lType << " " << (oReply->pstrIndexPath != nullptr ? oReply->pstrIndexPath : "-") << " "
       << (oReply->pstrHistoryPath != nullptr ? oReply->pstrHistoryPath : "-");
    ObjRelease(oReply);
    return ss.str();
}

std::string Command(const std::string &strLine)
{
    std::istringstream ss(strLine);
    std::string strVerb;
    ss >> strVerb;
    if (strVerb == "backup" || strVerb == "restore" || strVerb == "compare") {
        auto *oWex = static_cast<WexRequestO>(KtRecNew(WEX_REQUEST_MAGIC));
        auto *oRequest = static_cast<KtHulmRequestO>(KtRecNew(KT_HULM_REQUEST_MAGIC));
        oRequest->oWexRequest = oWex;
        oRequest->lFsId = 1;
        oRequest->lCopyCount = 1;
        oRequest->lSecond = static_cast<int32_t>(time(nullptr));
        std::string strFiler, strPath, strSource;
        if (strVerb == "backup") {
            long lHulm = 0, lBase = 0, lRestart = 0, lCopy = 0, lSecond = 0, lMicro = 0;
            long lSnapSecond = 0;
            ss >> lHulm >> lBase >> lRestart >> lCopy >> lSecond >> lMicro >> strFiler >> strPath >> strSource;
            if (ss >> lSnapSecond) {
                oRequest->lSecond = static_cast<int32_t>(lSnapSecond);
            }
            oRequest->lType = KT_HULM_REQUEST_BACKUP;
            oRequest->lRootInode = 64;
            oRequest->lRootGeneration = 1;
            oWex->lHulmId = static_cast<int32_t>(lHulm);
            oWex->lHulmRootInum = lHulm != 0 ? 64 : 0;
            oWex->lBaseSnapId = static_cast<int32_t>(lBase);
            oWex->lRestartSnapId = static_cast<int32_t>(lRestart);
            oWex->lRestartSnapCopyCount = static_cast<int32_t>(lCopy);
            oWex->lRestartSnapSecond = static_cast<int32_t>(lSecond);
            oWex->lRestartSnapMicrosecond = static_cast<int32_t>(lMicro);
            if (lRestart != 0) {
                oRequest->lCopyCount = static_cast<int32_t>(lCopy);
                oRequest->lSecond = static_cast<int32_t>(lSecond);
                oRequest->lMicrosecond = static_cast<int32_t>(lMicro);
            }
        } else if (strVerb == "restore") {
            long lSnap = 0;
            long lSnapSecond = 0;
            ss >> strFiler >> strSource >> strPath >> lSnap;
            if (ss >> lSnapSecond) {
                oRequest->lSecond = static_cast<int32_t>(lSnapSecond);
            }
            oRequest->lType = KT_HULM_REQUEST_RESTORE;
            oRequest->lRootInode = 2;
            oRequest->lRootGeneration = 1;
            oRequest->lSnapId = static_cast<int32_t>(lSnap);
            oRequest->pstrSecondary = Dup(strFiler);
        } else {
            ss >> strFiler >> strPath >> strSource;
            oRequest->lType = KT_HULM_REQUEST_COMPARE;
            oRequest->lRootInode = 2;
            oRequest->lRootGeneration = 1;
        }
        oWex->pstrFiler = Dup(strFiler);
        oWex->pstrPath = Dup(strPath);
        oWex->pstrSource = Dup(strSource);
        return Relationship(oRequest);
    }
    if (strVerb == "throttle") {
        CheckKill();
        return "T " + std::to_string(glLastShare);
    }
    if (strVerb == "checkpoint") {
        if (!MsgSendObject(goListener, KT_CHECKPOINT_REQUEST_MSG, nullptr)) {
            return "C 0";
        }
        TimeTimeoutO oTimeout = nullptr;
        TimeCreateAndSetTimeout(&oTimeout, 20, 0);
        MsgMessageO oReply = Take(KT_CHECKPOINT_REPLY_MSG, oTimeout);
        ObjRelease(oTimeout);
        if (oReply == nullptr) {
            return "C 0";
        }
        ObjRelease(oReply);
        return "C 1";
    }
    if (strVerb == "softlock") {
        auto *oRequest = static_cast<KtHulmSoftlockRequestO>(KtRecNew(KT_HULM_SOFTLOCK_REQUEST_MAGIC));
        long lHulm = 0, lSnap = 0, lDelete = 0, lLocked = 0;
        std::string strDestination;
        ss >> lHulm >> lSnap >> lDelete >> strDestination;
        oRequest->lHulmId = static_cast<int32_t>(lHulm);
        oRequest->lSnapId = static_cast<int32_t>(lSnap);
        oRequest->bDelete = lDelete != 0 ? TRUE : FALSE;
        oRequest->oLocks = ListNewFromPool(0, MemGetDefaultPoolId());
        while (ss >> lLocked) {
            auto *oLock = static_cast<KtWexSoftlockO>(KtRecNew(KT_WEX_SOFTLOCK_MAGIC));
            oLock->lMajorVersion = 1;
            oLock->lSnapId = static_cast<int32_t>(lLocked);
            oLock->lDatasetHulmId = static_cast<int32_t>(lHulm);
            auto *oInfo = static_cast<KtHulmSoftlockInfoO>(KtRecNew(KT_HULM_SOFTLOCK_INFO_MAGIC));
            oInfo->lType = KT_SOFTLOCK_INFO_DESTINATION;
            oInfo->pstrData = Dup(strDestination);
            oLock->oInfo = ListNewFromPool(0, MemGetDefaultPoolId());
            ListAddLastItem(oLock->oInfo, oInfo);
            ObjRelease(oInfo);
            ListAddLastItem(oRequest->oLocks, oLock);
            ObjRelease(oLock);
        }
        auto *oReply = static_cast<KtHulmSoftlockReplyO>(Exchange(
            KT_HULM_SOFTLOCK_REQUEST_MSG, oRequest, KT_HULM_SOFTLOCK_REPLY_MSG, KT_HULM_SOFTLOCK_REPLY_MAGIC));
        ObjRelease(oRequest);
        if (oReply == nullptr) {
            return "L none";
        }
        std::string strOut = "L " + std::to_string(oReply->bSuccess) + " " + std::to_string(oReply->lError);
        ObjRelease(oReply);
        return strOut;
    }
    if (strVerb == "restartreq") {
        auto *oRequest = static_cast<KtHulmRestartRequestO>(KtRecNew(KT_HULM_RESTART_REQUEST_MAGIC));
        auto *oOffer = static_cast<KtHulmRestartCandidateO>(KtRecNew(KT_HULM_RESTART_CANDIDATE_MAGIC));
        std::string strSource;
        long lSnap = 0, lCopy = 0, lSecond = 0, lMicro = 0, lIndex = 0;
        ss >> strSource >> lSnap >> lCopy >> lSecond >> lMicro >> lIndex;
        oRequest->pstrSourceHulm = Dup(strSource);
        oOffer->lSnapId = static_cast<int32_t>(lSnap);
        oOffer->lCopyCount = static_cast<int32_t>(lCopy);
        oOffer->lSecond = static_cast<int32_t>(lSecond);
        oOffer->lMicrosecond = static_cast<int32_t>(lMicro);
        oOffer->lIndex = static_cast<int32_t>(lIndex);
        oRequest->oCandidateList = ListNewFromPool(0, MemGetDefaultPoolId());
        ListAddLastItem(oRequest->oCandidateList, oOffer);
        ObjRelease(oOffer);
        auto *oReply = static_cast<KtHulmRestartReplyO>(Exchange(
            KT_HULM_RESTART_REQUEST_MSG, oRequest, KT_HULM_RESTART_REPLY_MSG, KT_HULM_RESTART_REPLY_MAGIC));
        ObjRelease(oRequest);
        if (oReply == nullptr) {
            return "X none";
        }
        std::ostringstream out;
        long lCount = 0;
        std::string strCandidates;
        for (ListNodeO oNode = oReply->oCandidateList != nullptr ? oReply->oCandidateList->oFirst : nullptr;
             oNode != nullptr; oNode = oNode->oNext) {
            if (!KtRecCheck(oNode->oData, KT_HULM_RESTART_CANDIDATE_MAGIC)) {
                continue;
            }
            auto *oCandidate = static_cast<KtHulmRestartCandidateO>(oNode->oData);
            ++lCount;
            strCandidates += " " + std::to_string(oCandidate->lInodemapTreatment) + ":" +
                             std::to_string(oCandidate->lRestartHistoryId) + ":" +
                             (oCandidate->pstrRestartHistoryPath != nullptr ? oCandidate->pstrRestartHistoryPath : "-");
        }
        out << "X " << oReply->bSuccess << " " << oReply->lError << " " << lCount << strCandidates;
        ObjRelease(oReply);
        return out.str();
    }
    if (strVerb == "resync") {
        auto *oCandidate = static_cast<KtHulmRestartCandidateO>(KtRecNew(KT_HULM_RESTART_CANDIDATE_MAGIC));
        long lHulm = 0;
        long lHistory = 0;
        ss >> lHulm >> lHistory;
        oCandidate->lHulmId = static_cast<int32_t>(lHulm);
        oCandidate->lRestartHistoryId = static_cast<int32_t>(lHistory);
        auto *oReply = static_cast<KtHulmResyncReplyO>(Exchange(
            KT_HULM_RESYNC_REQUEST_MSG, oCandidate, KT_HULM_RESYNC_REPLY_MSG, KT_HULM_RESYNC_REPLY_MAGIC));
        ObjRelease(oCandidate);
        if (oReply == nullptr) {
            return "Y none";
        }
        std::string strOut = "Y " + std::to_string(oReply->bSuccess) + " " + std::to_string(oReply->lError);
        ObjRelease(oReply);
        return strOut;
    }
    if (strVerb == "status") {
        auto *oStatus = static_cast<KtHulmStatusO>(KtRecNew(KT_HULM_STATUS_MAGIC));
        long long llBytes = 0;
        ss >> llBytes;
        oStatus->llBytesTransferred = llBytes;
        oStatus->lStatus = 1;
        MsgSendObject(goListener, KT_HULM_STATUS_MSG, oStatus);
        ObjRelease(oStatus);
        return "S";
    }
    if (strVerb == "done") {
        auto *oDone = static_cast<KtHulmDoneRequestO>(KtRecNew(KT_HULM_DONE_REQUEST_MAGIC));
        long lHulm = 0, lSnap = 0, lTime = 0, lRestart = 0;
        ss >> lHulm >> lSnap >> lTime >> lRestart;
        oDone->bRestartEnabled = lRestart != 0 ? TRUE : FALSE;
        oDone->lHulmId = static_cast<int32_t>(lHulm);
        oDone->lSnapId = static_cast<int32_t>(lSnap);
        oDone->lBackupTime = static_cast<int32_t>(lTime);
        oDone->lState = 4;
        oDone->lTransferTime = -1;
        auto *oReply = static_cast<KtHulmDoneReplyO>(
            Exchange(KT_HULM_DONE_REQUEST_MSG, oDone, KT_HULM_DONE_REPLY_MSG, KT_HULM_DONE_REPLY_MAGIC));
        ObjRelease(oDone);
        if (oReply == nullptr) {
            return "D none";
        }
        std::string strOut = "D " + std::to_string(oReply->bSuccess) + " " + std::to_string(oReply->lError);
        ObjRelease(oReply);
        return strOut;
    }
    return "?";
}

bool Serve(int iSocket)
{
    std::string strPending;
    for (;;) {
        CheckKill();
        pollfd tPoll{iSocket, POLLIN, 0};
        if (poll(&tPoll, 1, 50) <= 0) {
            continue;
        }
        char ac[4096];
        ssize_t n = read(iSocket, ac, sizeof ac);
        if (n <= 0) {
            return n == 0;
        }
        strPending.append(ac, static_cast<size_t>(n));
        size_t lEnd = 0;
        while ((lEnd = strPending.find('\n')) != std::string::npos) {
            std::string strOut = Command(strPending.substr(0, lEnd)) + "\n";
            strPending.erase(0, lEnd + 1);
            if (write(iSocket, strOut.data(), strOut.size()) != static_cast<ssize_t>(strOut.size())) {
                return false;
            }
        }
    }
}

} // namespace

int main(int argc, char **argv)
{
    if (argc != 2 || argv[1][0] != '-') {
        return 2;
    }
    if (!ContextInitialize() || !ProcInitializeTags(OBJ_TAG_LIST_START, static_cast<long>(PROC_TAG_TRACE_FILE), "ktlxferstandin.log",
                                                   static_cast<long>(PROC_TAG_PROC_ID), argv[1],
                                                   static_cast<long>(PROC_TAG_TRACE_LEVEL), 4L, OBJ_TAG_END) || !KtRecInitialize()) {
        return 3;
    }
    MsgAddressO oParent = nullptr;
    MsgCreateAddress(&oParent, SysLocalMachineName(), static_cast<ProcIdT>(-atol(argv[1])));
    goListener = oParent;
    TimeTimeoutO oTimeout = nullptr;
    TimeCreateAndSetTimeout(&oTimeout, 30, 0);
    MsgMessageO oMessage = nullptr;
    if (!MsgReceiveMsgTypeFromAddress(&oMessage, MSG_INHERIT_SOCKET_MSG, oParent, oTimeout)) {
        ProcCleanup(4);
    }
    NetInheritContextO oContext = nullptr;
    NetSocketT tSocket = -1;
    if (!MsgGetObject(&oContext, oMessage, NET_INHERIT_CONTEXT_MAGIC) || !NetInheritPhase4(&tSocket, oContext)) {
        ProcCleanup(5);
    }
    NetInheritDone(&oContext);
    ObjRelease(oMessage);
    ObjRelease(oTimeout);
    bool bOk = Serve(static_cast<int>(tSocket));
    NetClose(&tSocket);
    ProcCleanup(bOk ? 0 : 6);
    return 0;
}
