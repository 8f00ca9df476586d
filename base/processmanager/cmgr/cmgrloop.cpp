/*
 * cmgrloop.cpp - the communications manager's start-up exchange with the
 * process manager, the hold phase until PMGR_READY_MSG, and the routing
 * loop.
 *
 * Every packet read from a connection carries the true source of that
 * connection (cmgrconn.cpp), so the checks here on who sent what hold:
 * the process manager's orders (attach, ready, register, stop) are taken
 * only from process 1 of this machine, the machine-down notice only from
 * process 3, and the messaging layer's own notices (lost queues, channel
 * down) only when ktcmgr made them itself.
 */
#include <cstring>
#include <vector>

#include "cfg.h"
#include "cmgr.h"
#include "log.h"
#include "objcopy.h"
#include "procapi.h"
#include "context.h"
#include "list.h"
#include "mem.h"
#include "msgapi.h"
#include "msgnames.h"
#include "objserial.h"
#include "strbase.h"
#include "timebase.h"
#include "timer.h"
#include "trace.h"

// Start-up runs in fixed stages: tables and listening socket, the process manager's connection
// answered with ALIVE, then a hold phase whose kept packets go back to the front of the receive
// queue for the routing loop. Packets read in all stages come through ReceiveBounded, which notes
// the connection each arrived on before any check looks at it. Route then picks by the header's
// message id: the own id goes to CmgrProcessMessage, a negative id is a channel notice, and other
// ids are looked up as connections. Notices made here go back through the own receive queue,
// except machine-down messages, which go straight to each channel. The loop ends when
// CmgrProcessMessage returns TRUE.
KT_TRACE_MODULE("CMGRLOOP")

namespace {

/* The process manager's connection, found again by id each time (it is replaced when it re-registers). */
CmgrProcessO ProcessManager()
{
    return CmgrFindById(MSG_PROC_ID_PROCESS_MANAGER);
}

// A copy of the header together with the arrival connection, so that the source checks below need
// not touch the packet again. It stays at its initial values when the packet fails the checks in
// View.
struct PacketView {
    MsgHeaderT tHeader{};
    long lArrival = 0; /* the connection it came on; 0 when ktcmgr made it */
};

PacketView View(MsgPacketO oPacket)
{
    PacketView tView;
    // The size is checked before the header is read, because MsgHeaderRead gets only a pointer and
    // no length.
    if (ObjCheckType(oPacket, MSG_PACKET_MAGIC) && oPacket->tMessage.lSize >= MSG_PACKET_MIN_LENGTH) {
        MsgHeaderRead(&tView.tHeader, static_cast<const ByteT *>(oPacket->tMessage.pData));
        tView.lArrival = CmgrArrivalChannel(oPacket);
    }
    return tView;
}

bool FromLocal(const PacketView &tView, ProcIdT tId)
{
    return tView.tHeader.tSource.tMachineId == MSG_MACHINE_ID_LOCAL && tView.tHeader.tSource.tProcessId == tId;
}

/* Made by ktcmgr itself (a messaging notice queued to its own process). */
bool FromSelf(const PacketView &tView)
{
    return tView.lArrival == 0;
}

bool FromProcessManager(const PacketView &tView)
{
    // Both halves count: the arrival must be a real connection, and the source must be process 1
    // on this machine. A packet queued by ktcmgr under that address has arrival 0 and does not
    // pass.
    return tView.lArrival != 0 && FromLocal(tView, MSG_PROC_ID_PROCESS_MANAGER);
}

bool IsMessagingFailure(MsgTypeT tType)
{
    // This is a test on a range of numbers, so it depends on the order of the constants: a type
    // numbered between these two would count as a failure as well.
    return tType >= MSG_LOST_RECEIVE_QUEUE_MSG && tType <= MSG_UNEXPECTED_SEND_ERROR_MSG;
}

/* The payload when it is of the class and of exactly this shape; NULL otherwise (caller releases). */
void *Body(MsgPacketO oPacket, long lMagic, const char *pstrDescriptor)
{
    void *oObject = nullptr;
    if (!MsgObjectFromPacketInternal(&oObject, oPacket, lMagic) || oObject == nullptr) {
        return nullptr;
    }
    const char *pstrHas = ObjGetDescriptor(oObject);
    // Callers cast the result to a struct and read its fields, so the class alone is not enough.
    // An object of the right class with another field layout is released here and reported as
    // NULL.
    if (pstrHas == nullptr || strcmp(pstrHas, pstrDescriptor) != 0) {
        ObjRelease(oObject);
        return nullptr;
    }
    return oObject;
}

void Trace1(long lId, const char *pstrFormat, MsgPacketO oPacket)
{
    PacketView tView = View(oPacket);
    char acName[80];
    // The format must take one %s and then three %ld, in the order message name, source machine,
    // source process and arrival channel.
    TraceMessageInline(lId, 0, eTraceLevelNormal, pstrFormat,
                       MsgNameWithBuffer(tView.tHeader.tMsgType, acName, sizeof acName),
                       static_cast<long>(tView.tHeader.tSource.tMachineId),
                       static_cast<long>(tView.tHeader.tSource.tProcessId), tView.lArrival);
}

/* Hands a packet to the channel of a connection; the packet reference is used up. */
BooleanT HandTo(CmgrProcessO oRecord, MsgPacketO *poPacket)
{
    // The arrival note belongs to this process's reading of the packet, so it is cleared before
    // the packet leaves or is released. Anything that needs the arrival must read it before
    // calling HandTo.
    CmgrClearArrival(*poPacket);
    if (oRecord == nullptr) {
        ObjRelease(*poPacket);
        return FALSE;
    }
    return MsgChannelDispatch(oRecord->oChannel, poPacket);
}

/* A local address of a process (new reference). */
MsgAddressO LocalAddress(ProcIdT tId)
{
    // Stays NULL when the address cannot be created; QueueToSelf and CmgrNotifyMachineDown both
    // test for that.
    MsgAddressO oAddress = nullptr;
    MsgCreateAddress(&oAddress, MsgGetMachineName(MsgLocalAddress()), tId);
    return oAddress;
}

/* Queues a packet to ktcmgr's own receive queue, so that it is routed in turn with the rest. */
BooleanT QueueToSelf(MsgAddressO oDestination, MsgAddressO oSource, MsgTypeT tType, void *oObject)
{
    MsgPacketO oPacket = nullptr;
    // A NULL address is accepted and answered with FALSE, so callers may pass on a failed address
    // without a test of their own. The object may be NULL for a message without a body, and the
    // caller keeps its own reference to it.
    if (oDestination == nullptr || oSource == nullptr ||
        !MsgCreatePacket(&oPacket, oDestination, oSource, tType, oObject)) {
        TraceMessageInline(1, 0, eTraceLevelAlways, "Failed to make message %ld", tType);
        return FALSE;
    }
    return MsgReceivePushPacket(&oPacket);
}

/*
 * One receive of a raw packet, waiting no longer than oLimit (NULL: no
 * limit) nor past the time the oldest connection that has not announced
 * itself must be closed.
 */
BooleanT ReceiveBounded(MsgPacketO *poPacket, TimeTimeoutO oLimit)
{
    // While packets are still queued the flush is put off, so output for one connection can gather
    // over several passes.
    if (MsgReceiveCount() == 0) {
        /* The queue is routed: what this pass gave each connection goes out before the wait. */
        MsgChannelFlushDeferred();
    }
    TimeTimeoutO oWait = nullptr;
    long lSeconds = CmgrSecondsToNextDeadline();
    // A negative count means no connection is waiting on a deadline. The extra second makes the
    // wait end after the deadline, not just before it. With a deadline in 4 seconds the wait is 5;
    // a limit of 2 seconds lowers it to 2, one of 30 leaves it at 5. The order of the tests
    // matters, since the timeout must be created even when there is no limit.
    if (lSeconds >= 0 && TimeCreateAndSetTimeout(&oWait, lSeconds + 1, 0) && oLimit != nullptr) {
        TimeSetTimeoutIfLower(oWait, oLimit);
    }
    // Without a deadline, or when the timeout could not be created, the caller's limit is used
    // alone. FALSE may therefore mean only that a deadline passed, and callers go round their
    // loops again.
    BooleanT bGot = MsgReceivePacket(poPacket, oWait != nullptr ? oWait : oLimit);
    ObjRelease(oWait);
    if (bGot) {
        // Must come before the first View of the packet, which asks for the arrival channel.
        CmgrTakeArrival(*poPacket);
    }
    return bGot;
}

/* ---- connect packets ------------------------------------------------------------------ */

/* MSG_IPC_CONNECT_MSG: files the connection that sent it; a refused or malformed one is closed. */
void TakeConnect(MsgPacketO oPacket, bool bAdoptionAllowed)
{
    // The caller keeps the packet. Nothing is returned, so a caller that needs to know whether the
    // connection was filed must look up its record afterwards, as WaitForProcessManager does.
    PacketView tView = View(oPacket);
    long lChannel = tView.lArrival;
    // A connect packet counts only when it came over a connection and its source is still a
    // channel address rather than a process.
    if (lChannel == 0 || tView.tHeader.tSource.tMachineId != MSG_MACHINE_ID_CHANNEL) {
        return;
    }
    // The first connect packet stands: a repeat is dropped, and the connection it came on stays
    // open under its existing record.
    if (CmgrFindByChannel(lChannel) != nullptr) {
        TraceMessageInline(2, 0, eTraceLevelAlways, "Second connect packet on channel %ld ignored", lChannel);
        return;
    }
    auto oConnect = static_cast<MsgIpcConnectO>(Body(oPacket, MSG_IPC_CONNECT_MAGIC, MSG_IPC_CONNECT_DESCRIPTOR));
    if (oConnect == nullptr) {
        TraceMessageInline(3, 0, eTraceLevelAlways, bAdoptionAllowed ? "Got malformed MSG_IPC_CONNECT_MSG, closing"
                                                                      : "Invalid IPC_CONNECT object");
        CmgrCloseChannel(lChannel);
        return;
    }
    // A connect packet without a process id asks to be adopted, with the id to follow in a
    // register order. Both start-up phases pass false and so close such a connection;
    // CmgrProcessMessage passes true.
    if (oConnect->tProcessId == MSG_PROC_ID_NONE && !bAdoptionAllowed) {
        TraceMessageInline(4, 0, eTraceLevelNormal, "Refuse adopted connection until start of day process started");
        CmgrCloseChannel(lChannel);
    } else {
        MsgAddressO oChannelAddress = nullptr;
        if (!MsgAddressFromPacketAddress(&oChannelAddress, &tView.tHeader.tSource) ||
            !CmgrAddConnection(nullptr, oChannelAddress, oConnect)) {
            CmgrCloseChannel(lChannel);
        }
        ObjRelease(oChannelAddress);
    }
    ObjRelease(oConnect);
}

/* ---- routing ------------------------------------------------------------------------------ */

/* CMGR_PROCESS_UNREACHABLE_MSG back to the sender of a packet that found no connection. */
void ReturnUnreachable(MsgPacketO oPacket, const PacketView &tView)
{
    // A notice that cannot be delivered is not answered, or two absent processes would keep
    // packets circling. If 7 writes to an absent 12, a notice goes to 7; if 7 has gone too, that
    // notice comes back here and ends.
    if (tView.tHeader.tMsgType == CMGR_PROCESS_UNREACHABLE_MSG) {
        return;
    }
    MsgAddressO oSender = nullptr;
    if (!MsgAddressFromPacketAddress(&oSender, &tView.tHeader.tSource)) {
        return;
    }
    CmgrProcessUnreachableS *ptBody = ObjNew(CmgrProcessUnreachableS, CMGR_PROCESS_UNREACHABLE_MAGIC,
                                             CMGR_PROCESS_UNREACHABLE_DESCRIPTOR, nullptr, MemGetDefaultPoolId());
    if (ptBody != nullptr) {
        // The body tells the sender which address was not found, the type of the message and its
        // contents, so that it can match the failure to what it sent.
        MsgAddressFromPacketAddress(&ptBody->oAddress, &tView.tHeader.tDestination);
        ptBody->tMsgType = tView.tHeader.tMsgType;
        MsgObjectFromPacketInternal(&ptBody->oContents, oPacket, 0);
        // Queued rather than sent directly, because the sender may be local, remote or gone, and
        // Route settles that as for other packets.
        QueueToSelf(oSender, MsgLocalAddress(), CMGR_PROCESS_UNREACHABLE_MSG, ptBody);
        ObjRelease(ptBody);
    }
    ObjRelease(oSender);
    TraceMessageInline(10, 0, eTraceLevelNormal, "Discarding message to unregistered process %ld",
                       static_cast<long>(tView.tHeader.tMsgId));
}

/* A connection went down (MSG_CHANNEL_DOWN_MSG made by the channel layer). */
void ChannelDown(const PacketView &tView)
{
    // The notice carries the channel number negated as its message id: id -5 means channel 5.
    long lChannel = -static_cast<long>(tView.tHeader.tMsgId);
    CmgrProcessO oRecord = CmgrFindByChannel(lChannel);
    // A connection still without a process id has nobody to be reported as lost; it is only closed
    // below.
    if (oRecord != nullptr && oRecord->tProcessId != MSG_PROC_ID_NONE) {
        ProcIdT tId = oRecord->tProcessId;
        if (tId == MSG_PROC_ID_PROCESS_MANAGER) {
            TraceMessageInline(20, 0, eTraceLevelAlways, "Lost the process manager's connection");
            ProcCleanup(1);
        }
        MsgAddressO oFrom = LocalAddress(tId);
        // The message has no body. Its source address is the lost process, and that is how the
        // process manager learns which one dropped.
        QueueToSelf(MsgProcMgrAddress(), oFrom, CMGR_DROPPED_CHANNEL_MSG, nullptr);
        ObjRelease(oFrom);
    }
    // Done for channels without a record too, so a connection that never announced itself is also
    // closed.
    CmgrCloseChannel(lChannel);
}

} // namespace

// TRUE for packets that Route would only hand to a channel without looking at their contents.
// Route 7 qualifies with any type; route 1 does not with a process status, which Route opens to
// find restarts; route -4 and route 0 do not. A new special case in Route for a positive id needs
// an exception here too.
bool CmgrRoutesPlainly(long lRoute, MsgTypeT tType)
{
    return lRoute > 0 && lRoute != MSG_PROC_ID_COMMS_MANAGER &&
           !(lRoute == MSG_PROC_ID_PROCESS_MANAGER && tType == PMGR_PROCESS_STATUS_MSG);
}

namespace {

/* Routes one packet; TRUE when the loop must stop. */
BooleanT Route(MsgPacketO *poPacket)
{
    PacketView tView = View(*poPacket);
    long lRoute = tView.tHeader.tMsgId;
    MsgTypeT tType = tView.tHeader.tMsgType;
    TraceMessageInline(30, 0, eTraceLevelHiVerbose, "Message type %ld for %ld", tType, lRoute);
    // This is the one branch that can stop the loop; all others return FALSE.
    if (lRoute == MSG_PROC_ID_COMMS_MANAGER) {
        return CmgrProcessMessage(*poPacket);
    }
    if (lRoute < 0) {
        TraceMessageInline(31, 0, eTraceLevelHiVerbose, "Ignore Channel Messages, except MSG_CHANNEL_DOWN_MSG");
        // The source is tested because a connection could otherwise send this type itself and have
        // another channel closed.
        if (tType == MSG_CHANNEL_DOWN_MSG && FromSelf(tView)) {
            ChannelDown(tView);
        }
        return FALSE;
    }
    CmgrProcessO oRecord = CmgrFindById(static_cast<ProcIdT>(lRoute));
    if (oRecord == nullptr) {
        if (lRoute == MSG_PROC_ID_PROCESS_MANAGER) {
            TraceMessageInline(32, 0, eTraceLevelAlways, "No process manager connection");
            ProcCleanup(1);
        }
        ReturnUnreachable(*poPacket, tView);
        return FALSE;
    }
    if (TraceWouldTrace(eTraceLevelVerbose)) {
        char acName[80];
        TraceMessageInline(33, 0, eTraceLevelVerbose, "Add %s %ld:%ld --> %ld to message list",
                           MsgNameWithBuffer(tType, acName, sizeof acName),
                           static_cast<long>(tView.tHeader.tSource.tMachineId),
                           static_cast<long>(tView.tHeader.tSource.tProcessId), lRoute);
    }
    if (lRoute == MSG_PROC_ID_PROCESS_MANAGER && tType == PMGR_PROCESS_STATUS_MSG && tView.lArrival != 0) {
        auto oStatus =
            static_cast<PmgrProcessStatusO>(Body(*poPacket, PMGR_PROCESS_STATUS_MAGIC, PMGR_PROCESS_STATUS_DESCRIPTOR));
        if (oStatus != nullptr) {
            // The sender is found by the channel the packet came on, so the record removed is that
            // of the connection that really sent the status.
            CmgrProcessO oSender = CmgrFindByChannel(tView.lArrival);
            // The process manager is left out because its record is oRecord, which is still needed
            // for the hand-over below. The removal comes before that hand-over, so the id is
            // already free when the process manager learns of the restart.
            if (oStatus->eStatus == eProcStatusRestartService && oSender != nullptr &&
                oSender->tProcessId != MSG_PROC_ID_PROCESS_MANAGER) {
                /* The service restarts under its id: its new connection must be able to take it. */
                CmgrRemoveRecord(oSender);
            }
            ObjRelease(oStatus);
        }
    }
    HandTo(oRecord, poPacket);
    return FALSE;
}

/* Machine-down notice of the network manager: CMGR_MACHINE_DOWN_MSG to every registered process but 1, 2, 3. */
void MachineDown(MsgPacketO oPacket)
{
    void *oObject = nullptr;
    if (!MsgObjectFromPacketInternal(&oObject, oPacket, 0) || oObject == nullptr) {
        return;
    }
    /* Only the first field, the machine name, is relied on. */
    const char *pstrDescriptor = ObjGetDescriptor(oObject);
    // A descriptor starting with "s;" shows that the first field is a string pointer, which makes
    // the cast below valid whatever fields follow.
    if (pstrDescriptor != nullptr && strncmp(pstrDescriptor, "s;", 2) == 0) {
        const char *pstrMachine = *static_cast<char **>(oObject);
        CmgrMachineDownS *ptDown = ObjNew(CmgrMachineDownS, CMGR_MACHINE_DOWN_MAGIC, CMGR_MACHINE_DOWN_DESCRIPTOR,
                                          nullptr, MemGetDefaultPoolId());
        if (ptDown != nullptr && pstrMachine != nullptr) {
            // The new body gets its own copy of the name, since the received object is released
            // separately at the end.
            ptDown->pstrMachine = StrDuplicateIntoPool(pstrMachine, MemGetDefaultPoolId());
            TraceMessageInline(40, 0, eTraceLevelNormal, "Inform all processes that connection to %s is down",
                               pstrMachine);
            CmgrWalkRecords(
                [](CmgrProcessO oRecord, void *pBody) -> BooleanT {
                    ProcIdT tId = oRecord->tProcessId;
                    if (tId != MSG_PROC_ID_PROCESS_MANAGER && tId != MSG_PROC_ID_COMMS_MANAGER &&
                        tId != MSG_PROC_ID_NETWORK_MANAGER) {
                        CmgrNotifyMachineDown(oRecord, static_cast<CmgrMachineDownO>(pBody));
                    }
                    return TRUE;
                },
                ptDown);
        }
        ObjRelease(ptDown);
    }
    ObjRelease(oObject);
}

void ReleaseHeld(std::vector<MsgPacketO> &voHeld)
{
    // Each entry holds one packet reference. This is for the paths on which HoldUntilReady gives
    // up before the packets are handed to the list.
    for (MsgPacketO &oPacket : voHeld) {
        ObjRelease(oPacket);
    }
    voHeld.clear();
}

/* Step 4: the process manager's connect packet, within the time limit. */
BooleanT WaitForProcessManager()
{
    TraceMessageInline(50, 0, eTraceLevelNormal, "Wait for connection from process manager");
    TimeTimeoutO oTimeout = nullptr;
    if (!TimeCreateAndSetTimeout(&oTimeout, CMGR_PMGR_WAIT_SECONDS, 0)) {
        return FALSE;
    }
    BooleanT bSuccess = FALSE;
    while (!bSuccess && !TimeTimeoutHasExpired(oTimeout)) {
        MsgPacketO oPacket = nullptr;
        BooleanT bGot = ReceiveBounded(&oPacket, oTimeout);
        // Run even when no packet came, so that connections waiting on the listening socket are
        // taken in on each pass.
        CmgrAcceptAll();
        if (!bGot) {
            continue;
        }
        PacketView tView = View(oPacket);
        if (tView.tHeader.tMsgType == MSG_IPC_CONNECT_MSG && tView.lArrival != 0) {
            auto oConnect =
                static_cast<MsgIpcConnectO>(Body(oPacket, MSG_IPC_CONNECT_MAGIC, MSG_IPC_CONNECT_DESCRIPTOR));
            // The id is checked before TakeConnect files anything, so no other process gets a
            // record before the process manager has one.
            if (oConnect != nullptr && oConnect->tProcessId == MSG_PROC_ID_PROCESS_MANAGER) {
                TakeConnect(oPacket, false);
                // TakeConnect may have closed the connection instead of filing it, so the record
                // is looked up before the answer is sent.
                CmgrProcessO oManager = ProcessManager();
                if (oManager != nullptr) {
                    TraceMessageInline(51, 0, eTraceLevelNormal, "Send ALIVE to process manager");
                    PmgrProcessStatusS *ptStatus =
                        ObjNew(PmgrProcessStatusS, PMGR_PROCESS_STATUS_MAGIC, PMGR_PROCESS_STATUS_DESCRIPTOR, nullptr,
                               MemGetDefaultPoolId());
                    MsgPacketO oAlive = nullptr;
                    if (ptStatus != nullptr) {
                        ptStatus->eStatus = eProcStatusAlive;
                        if (MsgCreatePacket(&oAlive, MsgProcMgrAddress(), MsgLocalAddress(), PMGR_PROCESS_STATUS_MSG,
                                            ptStatus)) {
                            // Success means that the ALIVE status was handed to the channel, not
                            // merely that the connection was filed. Otherwise the loop goes on
                            // until the time limit.
                            bSuccess = HandTo(oManager, &oAlive);
                        }
                        ObjRelease(ptStatus);
                    }
                }
            } else {
                // Other processes, and connect packets that cannot be read, are turned away at
                // this stage.
                CmgrCloseChannel(tView.lArrival);
            }
            ObjRelease(oConnect);
        } else if (tView.lArrival != 0) {
            // A connection whose first word is not a connect packet is closed as well.
            CmgrCloseChannel(tView.lArrival);
        } else if (tView.tHeader.tMsgType == MSG_CHANNEL_DOWN_MSG) {
            CmgrCloseChannel(-static_cast<long>(tView.tHeader.tMsgId));
        }
        ObjRelease(oPacket);
    }
    ObjRelease(oTimeout);
    TraceMessageInline(52, 0, eTraceLevelNormal, "After waiting for connect for process manager bSuccess = %s",
                       TraceBoolText(bSuccess));
    return bSuccess;
}

/* Step 5: until PMGR_READY_MSG, with every other packet held in arrival order. */
BooleanT HoldUntilReady()
{
    std::vector<MsgPacketO> voHeld;
    for (;;) {
        MsgPacketO oPacket = nullptr;
        // There is no overall limit here: the phase ends on the ready order, a messaging failure,
        // a failed step or the loss of the process manager.
        BooleanT bGot = ReceiveBounded(&oPacket, nullptr);
        CmgrAcceptAll();
        if (!bGot) {
            continue;
        }
        PacketView tView = View(oPacket);
        MsgTypeT tType = tView.tHeader.tMsgType;
        const MsgPacketAddressT &tDest = tView.tHeader.tDestination;
        bool bToManager = tDest.tMachineId == MSG_MACHINE_ID_LOCAL && tDest.tProcessId == MSG_PROC_ID_PROCESS_MANAGER;
        bool bToMe = tDest.tMachineId == MSG_MACHINE_ID_LOCAL && tDest.tProcessId == MSG_PROC_ID_COMMS_MANAGER;
        if (IsMessagingFailure(tType) && FromSelf(tView)) {
            TraceMessageInline(60, 0, eTraceLevelAlways, "Message subsystem has failed");
            ObjRelease(oPacket);
            ReleaseHeld(voHeld);
            return FALSE;
        }
        // Passed on at once, because a held status could not reach the process manager before it
        // sends the ready order that ends the hold.
        if ((tType == PMGR_PROCESS_STATUS_MSG || tType == PMGR_PROCESS_INITIAL_STATUS_MSG) && bToManager) {
            // HandTo uses up the packet even when it fails, so only the held ones are released
            // here.
            if (!HandTo(ProcessManager(), &oPacket)) {
                TraceMessageInline(61, 0, eTraceLevelAlways, "Failed to send start of day message to process manager");
                ReleaseHeld(voHeld);
                return FALSE;
            }
            continue;
        }
        // Carried out during the hold rather than kept for the routing loop, where
        // CmgrProcessMessage has no case for it.
        if (tType == PMGR_ATTACH_TO_SHM_MSG && bToMe && FromProcessManager(tView)) {
            BooleanT bAttached = ProcAttachSharedMemory(oPacket, FALSE);
            ObjRelease(oPacket);
            if (!bAttached) {
                TraceMessageInline(62, 0, eTraceLevelAlways, "Failed to attach shared memory");
                ReleaseHeld(voHeld);
                return FALSE;
            }
            continue;
        }
        if (tType == PMGR_READY_MSG && bToMe && FromProcessManager(tView)) {
            TraceMessageInline(63, 0, eTraceLevelNormal,
                               "Process manager has brought up %ld of the start of day processes with %ld pending "
                               "messages",
                               CmgrConnectionCount(), static_cast<long>(voHeld.size()));
            ObjRelease(oPacket);
            break;
        }
        if (tType == MSG_IPC_CONNECT_MSG && tView.lArrival != 0) {
            TraceMessageInline(64, 0, eTraceLevelNormal, "Id %ld read %ld from %ld:%ld",
                               static_cast<long>(tView.tHeader.tMsgId), tType,
                               static_cast<long>(tView.tHeader.tSource.tMachineId),
                               static_cast<long>(tView.tHeader.tSource.tProcessId));
            // Filed now, so that the sender has a record by the time the held packets are routed,
            // and is not left as a connection that has yet to announce itself.
            TakeConnect(oPacket, false);
            ObjRelease(oPacket);
            continue;
        }
        // Only the process manager's channel matters here: for channel 3 the notice has id -3,
        // which negated gives 3. Down notices of other channels are held and reach ChannelDown
        // later.
        if (tType == MSG_CHANNEL_DOWN_MSG && FromSelf(tView) && ProcessManager() != nullptr &&
            -static_cast<long>(tView.tHeader.tMsgId) == ProcessManager()->oChannel->lChannelId) {
            /* No ready message can come any more. */
            TraceMessageInline(65, 0, eTraceLevelAlways, "Lost the process manager's connection");
            ObjRelease(oPacket);
            ReleaseHeld(voHeld);
            return FALSE;
        }
        // The vector takes over the packet reference, so it is not released in this pass.
        voHeld.push_back(oPacket);
    }
    /* Step 6: back to the front of the queue, in arrival order (the list is built newest first). */
    ListO oList = nullptr;
    if (!ListCreateFromPool(&oList, MSG_PACKET_MAGIC, MemGetDefaultPoolId())) {
        ReleaseHeld(voHeld);
        return FALSE;
    }
    for (MsgPacketO &oPacket : voHeld) {
        // Held packets A, B, C make the list C, B, A; put on the front of the queue in that order,
        // A is again the first to be read. A packet the list does not accept is released and lost.
        if (!ListPushFirstItem(oList, &oPacket)) {
            ObjRelease(oPacket);
        }
    }
    // Cleared without releasing, because each reference has by now gone to the list or been
    // released.
    voHeld.clear();
    BooleanT bPushed = MsgPushPackets(oList);
    ObjRelease(oList);
    return bPushed;
}


/* ---- the clean-up routine and the memory report ------------------------------------ */

void CloseListenSocketAtExit(void *, long)
{
    // Registered only once initialization has succeeded; until then CmgrInitialize closes the
    // socket on its own failure paths.
    CmgrCloseListenSocket();
}

/*
 * monitor.cfg [Memory Usage] <process name>: minutes between two reports
 * of the object and memory counts (0, the default: none).  The report runs
 * at start and then as a timer alarm, which comes back through the own
 * queue like any other packet for ktcmgr.
 */
struct MemoryReportS {
    long lSeconds = 0;
    // NULL until the first report has run, then the counts taken at that moment, which stay the
    // base for all later reports.
    ObjCountEntryT *ptBase = nullptr;
};
MemoryReportS gtMemoryReport;

// Declared ahead because the alarm routine and the arming routine call each other.
void ArmMemoryReport();

void MemoryReportAlarm(void *)
{
    // The first report is logged without a base, and the counts are taken only afterwards. Each
    // run sets the next alarm, so the interval starts when a report is finished.
    ObjMonitorLog(eTraceLevelAlways, gtMemoryReport.ptBase);
    if (gtMemoryReport.ptBase == nullptr) {
        ObjGetObjectCounts(&gtMemoryReport.ptBase);
    }
    ArmMemoryReport();
}

void ArmMemoryReport()
{
    // When this fails the reports stop for good, since only a running report sets the next alarm;
    // the rest of the process carries on.
    TimeOffsetO oOffset = nullptr;
    if (!TimeCreateOffset(&oOffset, gtMemoryReport.lSeconds, 0) ||
        !TimrSetAlarmRelative(MemoryReportAlarm, nullptr, oOffset)) {
        TraceMessageInline(84, 0, eTraceLevelAlways, "Failed to set the memory report's alarm");
    }
    ObjRelease(oOffset);
}

void StartMemoryReport()
{
    const char *pstrName = ProcName();
    long lMinutes = 0;
    if (pstrName != nullptr) {
        CfgGetInteger(&lMinutes, "monitor.cfg", "Memory Usage", pstrName, 0);
    }
    if (lMinutes > 0) {
        // Must be set before the first report, which arms the next alarm with it: 5 minutes become
        // 300 seconds. Without a process name, or with a zero or negative setting, no report is
        // started.
        gtMemoryReport.lSeconds = lMinutes * 60;
        MemoryReportAlarm(nullptr);
    }
}

} // namespace


BooleanT CmgrNotifyMachineDown(CmgrProcessO oRecord, CmgrMachineDownO oBody)
{
    if (!ObjCheckType(oRecord, CMGR_PROCESS_MAGIC)) {
        return FALSE;
    }
    MsgAddressO oTo = LocalAddress(oRecord->tProcessId);
    MsgPacketO oPacket = nullptr;
    BooleanT bResult = FALSE;
    // The packet goes straight to the record's channel instead of through the own queue. The body
    // remains the caller's, and MachineDown uses one body for all the processes it informs. FALSE
    // covers a wrong record, a failed address or packet, and a failed dispatch.
    if (oTo != nullptr && MsgCreatePacket(&oPacket, oTo, MsgLocalAddress(), CMGR_MACHINE_DOWN_MSG, oBody)) {
        bResult = MsgChannelDispatch(oRecord->oChannel, &oPacket);
    }
    ObjRelease(oTo);
    return bResult;
}

BooleanT CmgrLogSendCallback(MsgAddressO oAddress, long lMsgType, void *oObject)
{
    // Log messages take the same way as other packets: they are queued, and Route finds the
    // connection for their destination.
    return QueueToSelf(oAddress, MsgLocalAddress(), lMsgType, oObject);
}

BooleanT CmgrProcessMessage(MsgPacketO oPacket)
{
    PacketView tView = View(oPacket);
    MsgTypeT tType = tView.tHeader.tMsgType;
    TraceMessageInline(70, 0, eTraceLevelVerbose, "CmgrProcessMessage(%p)", static_cast<void *>(oPacket));
    if (TraceWouldTrace(eTraceLevelVerbose)) {
        char acName[80];
        TraceMessageInline(71, 0, eTraceLevelVerbose, "Message type %s %ld:%ld --> %ld:%ld",
                           MsgNameWithBuffer(tType, acName, sizeof acName),
                           static_cast<long>(tView.tHeader.tSource.tMachineId),
                           static_cast<long>(tView.tHeader.tSource.tProcessId),
                           static_cast<long>(tView.tHeader.tDestination.tMachineId),
                           static_cast<long>(tView.tHeader.tDestination.tProcessId));
    }
    // TRUE asks the routing loop to stop. A case that carries out its order returns directly; one
    // that breaks had the wrong sender and is traced below. Types not listed are dropped without a
    // trace.
    switch (tType) {
    case MSG_LOST_RECEIVE_QUEUE_MSG:
    case MSG_LOST_SEND_QUEUE_MSG:
    case MSG_UNEXPECTED_RECEIVE_ERROR_MSG:
    case MSG_UNEXPECTED_SEND_ERROR_MSG:
        if (FromSelf(tView)) {
            return TRUE;
        }
        break;
    case PMGR_KILL_YOURSELF_MSG:
    case PMGR_OK_TO_DIE_MSG:
    case PMGR_SHUTDOWN_MSG:
        // Besides the process manager, ktcmgr may queue one of these to itself to end its own
        // loop.
        if (FromProcessManager(tView) || FromSelf(tView)) {
            return TRUE;
        }
        break;
    case MSG_IPC_CONNECT_MSG:
        TakeConnect(oPacket, true);
        return FALSE;
    case TIMER_CALLBACK_MSG:
        /* An alarm of ktcmgr's own (the memory report); from a connection it names nothing. */
        if (FromSelf(tView)) {
            TimrRunCallbackPacket(oPacket);
            return FALSE;
        }
        break;
    case PMGR_REGISTER_PROCESS_MSG:
        if (FromProcessManager(tView)) {
            auto oOrder = static_cast<PmgrRegisterProcessO>(
                Body(oPacket, PMGR_REGISTER_PROCESS_MAGIC, PMGR_REGISTER_PROCESS_DESCRIPTOR));
            if (oOrder != nullptr) {
                TraceMessageInline(72, 0, eTraceLevelNormal, "Register %ld %ld, %ld",
                                   static_cast<long>(oOrder->tProcessId), static_cast<long>(oOrder->tRealProcessId),
                                   static_cast<long>(oOrder->eProcType));
                // This completes an adoption: a connection that came without a process id is given
                // the one chosen by the process manager.
                CmgrRegisterAdopted(oOrder->tProcessId, oOrder->tRealProcessId, oOrder->eProcType);
                ObjRelease(oOrder);
            }
            return FALSE;
        }
        break;
    case NMGR_CONNECTION_DROPPED_MSG:
        if (tView.lArrival != 0 && FromLocal(tView, MSG_PROC_ID_NETWORK_MANAGER)) {
            MachineDown(oPacket);
            return FALSE;
        }
        break;
    default:
        return FALSE;
    }
    Trace1(73, "Order %s from %ld:%ld (channel %ld) not taken", oPacket);
    return FALSE;
}

BooleanT CmgrInitialize()
{
    if (!CmgrCreateTables()) {
        return FALSE;
    }
    if (!CmgrOpenListenSocket()) {
        CmgrReleaseTables();
        return FALSE;
    }
    // The hold phase starts only when the process manager is connected. If either step fails, the
    // socket is closed and then the tables are released, the reverse of the order in which they
    // were set up.
    if (!WaitForProcessManager() || !HoldUntilReady()) {
        CmgrCloseListenSocket();
        CmgrReleaseTables();
        return FALSE;
    }
    return TRUE;
}

BooleanT CmgrMainLoop()
{
    TraceMessageInline(80, 0, eTraceLevelNormal, "CmgrMainLoop()");
    if (!CmgrInitialize()) {
        TraceMessageInline(81, 0, eTraceLevelAlways, "Failed to initialize communications manager");
        return FALSE;
    }
    TraceMessageInline(82, 0, eTraceLevelNormal, "Comms manager initialized");
    ProcSetDefaultTraceLevel();
    ProcAddCleanupRoutine(CloseListenSocketAtExit, nullptr);
    LogSetAddress(MsgLocalAddress());
    LogSetClass("System");
    // Set after start-up, because log messages queued by the callback need the routing loop to
    // carry them on.
    LogSetSendCallback(CmgrLogSendCallback);
    StartMemoryReport();
    // Switched on just for the routing loop and off again after it; during start-up the setting is
    // not touched, as packets then have to be inspected or held.
    CmgrSetRouteBytes(TRUE);
    BooleanT bDone = FALSE;
    while (!bDone) {
        MsgPacketO oPacket = nullptr;
        if (ReceiveBounded(&oPacket, nullptr)) {
            bDone = Route(&oPacket);
            // Route takes the packet by address because handing it to a channel uses up the
            // reference; this release is for the packets that were handled or dropped here.
            ObjRelease(oPacket);
        }
        CmgrAcceptAll();
    }
    CmgrSetRouteBytes(FALSE);
    // ReceiveBounded normally does this flush before it waits, but it is not called again after
    // the stop, so the last output is sent here.
    MsgChannelFlushDeferred();
    TraceMessageInline(83, 0, eTraceLevelNormal, "%s = CmgrMainLoop() bDone %s", TraceBoolText(TRUE), TraceBoolText(bDone));
    // TRUE marks an ordered end of the loop, including one caused by a messaging failure; FALSE is
    // returned only when initialization failed.
    return TRUE;
}
