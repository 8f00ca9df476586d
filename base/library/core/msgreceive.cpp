/*
 * msgreceive.cpp - the receiving side of messaging: the select mask
 * registration of other modules' sockets, raw socket handlers, the select
 * pass, the receive queue and its readers, the wait for one type from one
 * source, and the inbound check of packets from the communications
 * manager.
 *
 * The select pass (MsgUpdateReceiveList) is the only place a framework
 * process waits for messages; like every descriptor wait of the library
 * (the connection set-ups of datachannel.cpp and msgsend.cpp, the
 * communications manager's liveness look) it waits through net's one
 * descriptor wait, NetWaitDescriptors.  It reads top to bottom: fire due timers, bound the wait
 * by the next alarm and the next pending data-channel time-out, wait, then
 * serve channels, lingering channels, raw handlers, pending connections and
 * timers.  Every packet read from a socket passes AcceptFromSocket before
 * it is queued, in every program: timer alarms never come from a socket;
 * what only the process manager sends (its orders, tasks, death notices,
 * the start-up exchange) only from process 1 of this machine or the
 * process itself; a socket hand-over only from the parent the process was
 * started for.
 *
 * Not here: channel framing (msgchannel.cpp), sending (msgsend.cpp), the
 * handler waits (msgwait.cpp).
 */
#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <sys/epoll.h>
#include <unistd.h>
#include <string>
#include <vector>

#include "context.h"
#include "list.h"
#include "map.h"
#include "mem.h"
#include "msgapi.h"
#include "msgbase.h"
#include "msgchannel.h"
#include "msginternal.h"
#include "procapi.h"
#include "msgnames.h"
#include "msgrtinternal.h"
#include "net.h"
#include "objwrap.h"
#include "strbase.h"
#include "timebase.h"
#include "timer.h"
#include "trace.h"

// Moves packets from sockets and timers into one receive queue and hands them out as packets,
// messages or bare objects. SelectOnce does the waiting: ready channels go through ServeChannel
// and ChannelInput, which queue what AcceptFromSocket lets pass, and the readers then pop from the
// front or, in MsgReceiveMsgTypeFromAddress, search the queue. The queue, select mask, channel map
// and watch lists are shared through gtQbContext.sMsg, while hooks and the event wait are kept in
// globals here. Serving one socket can change those lists, so walks that call out work on
// referenced snapshots. MsgReceiveInitialize installs InboundCheck, which tracks deaths and
// pending tasks before packets are queued.
KT_TRACE_MODULE("MESSAGE ")

namespace {

/* The service address of a task request (class PROC_ADDRESS). */
constexpr long kProcAddressMagic = 0xC9F2F99BL;
// The two s entries and the i line up with the two strings and the integer of ProcAddressS.
// MsgObjectHasShape compares against this text before an object is cast to the struct, so the two
// must change together.
constexpr const char *kProcAddressDescriptor = "s;s;i;";
struct ProcAddressS {
    char *pstrMachineName;
    char *pstrProcessName;
    int32_t lInterfaceType;
};

// One registered raw handler. A cookie is stored only with a reference taken for the entry, so it
// stays alive while the entry waits in the list.
struct HandlerEntryS {
    MsgHandlerCallbackFnT fnCallback;
    void *oCookie;
};

// NULL until MsgReceiveInitialize has run; MsgHandlerAdd then builds its entries with ObjNew
// instead.
ObjTemplateT gtHandlerTemplate = nullptr;

// The hooks are NULL until the two setters install them. The ones called in this module are tested
// before the call; the getters return them as they are, so their callers must test for NULL.
MsgConnectingCheckFnT gfnCheckConnecting = nullptr;
MsgChannelCompleteFnT gfnChannelComplete = nullptr;
MsgGuiConnectFnT gfnGuiConnect = nullptr;
MsgTraceFileFnT gfnTraceFile = nullptr;
MsgMemoryUsageFnT gfnMemoryUsage = nullptr;
MsgExitFnT gfnExit = nullptr;

ProcIdT OwnId()
{
    return gtQbContext.sProcess.tId;
}

QuillboxContextMsgS &Msg()
{
    return gtQbContext.sMsg;
}

bool NamesEqualNoCase(const char *a, const char *b)
{
    // Two NULL names do not match here, unlike in NamesEqualExactly. A pending task without a
    // machine name is therefore never taken for one on a machine that went down.
    return a != nullptr && b != nullptr && StrCompareNoCase(a, b) == 0;
}

bool NamesEqualExactly(const char *a, const char *b)
{
    if (a == nullptr || b == nullptr) {
        // Two NULL names count as equal and one NULL as different, so a request that left a name
        // out still matches a reply that leaves it out too.
        return a == b;
    }
    return StrCompare(a, b) == 0;
}

/* The payload of a packet when it has exactly the expected shape (caller releases), else NULL. */
void *PayloadOfShape(MsgPacketO oPacket, long lMagic, const char *pstrDescriptor)
{
    void *oObject = nullptr;
    if (!MsgObjectFromPacketInternal(&oObject, oPacket, 0)) {
        return nullptr;
    }
    // The decode above accepts any type, because this test compares the descriptor as well as the
    // magic. Callers cast the result to a struct and read its fields, which relies on the layout
    // and not just on the type.
    if (!MsgObjectHasShape(oObject, lMagic, pstrDescriptor)) {
        ObjRelease(oObject);
        return nullptr;
    }
    return oObject;
}

bool HeaderOf(MsgPacketO oPacket, MsgHeaderT *ptHeader)
{
    ByteT *pb = nullptr;
    // On false the header is left as it was, so a caller that goes on must not read it.
    if (!MsgPacketBytes(oPacket, &pb, nullptr)) {
        return false;
    }
    MsgHeaderRead(ptHeader, pb);
    return true;
}

/* ------------------------------------------------------------- channels */

BooleanT CollectChannel(void *oEntry, void *pArgument)
{
    // A channel whose count cannot be raised is left out, because ReleaseSnapshot later drops one
    // reference for each channel in the vector.
    if (ObjIncRefCount(oEntry)) {
        static_cast<std::vector<MsgChannelO> *>(pArgument)->push_back(static_cast<MsgChannelO>(oEntry));
    }
    return TRUE;
}

/* The mapped channels in channel-id order, each with a new reference (the map may change meanwhile). */
std::vector<MsgChannelO> ChannelSnapshot()
{
    std::vector<MsgChannelO> vChannels;
    if (Msg().oChannels != nullptr) {
        ObjMapWalk(Msg().oChannels, CollectChannel, &vChannels);
    }
    return vChannels;
}

void ReleaseSnapshot(std::vector<MsgChannelO> &vChannels)
{
    for (MsgChannelO &oChannel : vChannels) {
        ObjRelease(oChannel);
    }
    vChannels.clear();
}

/* Takes down every channel whose remote process matches. */
template <typename Matches> void ChannelsDown(Matches fnMatches)
{
    std::vector<MsgChannelO> vChannels = ChannelSnapshot();
    for (MsgChannelO oChannel : vChannels) {
        MsgAddressO oRemote = MsgChannelRemoteAddress(oChannel);
        // Taking one channel down may affect others in the snapshot, so the state is asked for
        // again just before each call. Channels without a remote address are passed over, and the
        // predicate never sees NULL.
        if (!MsgChannelIsDown(oChannel) && oRemote != nullptr && fnMatches(oRemote)) {
            MsgChannelDown(oChannel);
        }
    }
    ReleaseSnapshot(vChannels);
}

/* ------------------------------------------------------- trust at the socket */

/*
 * Messages that only the process manager sends (its orders, its task
 * deliveries and its death notices), or that the process posts to itself.
 */
bool IsOrder(MsgTypeT tMsgType)
{
    // MSG_INHERIT_SOCKET_MSG is not in this list because AcceptFromSocket holds it to a different
    // sender, the parent. A new message that only the process manager may send has to be added
    // here, or it will be accepted from anyone.
    switch (tMsgType) {
    case PMGR_KILL_YOURSELF_MSG:
        /* To the process manager it is the shutdown request, which any local process may make. */
        return OwnId() != MSG_PROC_ID_PROCESS_MANAGER;
    case PMGR_PROCESS_DIED_MSG:
    case PMGR_TASK_MSG:
    case PMGR_ATTACH_TO_SHM_MSG:
    case PMGR_SET_LOCALE_MSG:
    case PMGR_CHANGE_FROM_READY_RETURN_MSG:
    case MSG_SET_TRACE_LEVEL_MSG:
    case MSG_SET_TRACE_FILE_MSG:
    case TRACE_TO_FILE_MSG:
        return true;
    default:
        return false;
    }
}

/* Replies that only a process manager gives (requests to process 1 of a machine). */
bool IsProcessManagerReply(MsgTypeT tMsgType)
{
    return tMsgType == PMGR_GIVE_SERVICE_A_TASK_RETURN_MSG || tMsgType == PMGR_GET_PROCESS_STATE_RETURN_MSG;
}

/* A socket is handed over only by the parent that started this process to take it. */
bool FromParent(MsgChannelO oChannel, MsgPacketO oPacket)
{
    long lSender = 0;
    ProcIdT tParent = gtQbContext.sProcess.tParentId;
    // The test for a positive parent id keeps a process without a parent from matching a sender id
    // of 0: with both at 0 the hand-over is still refused.
    return tParent > 0 && MsgLocalSender(oChannel, oPacket, &lSender) && lSender == tParent;
}

/* TRUE when a packet read from a socket may be queued. */
bool AcceptFromSocket(MsgChannelO oChannel, MsgPacketO oPacket)
{
    MsgTypeT tMsgType = MsgPacketMsgType(oPacket);
    // Timer callbacks are queued inside the process, and MsgDecodeReceived passes their object on
    // to TimerRestoreNumber. No sender is accepted for one that comes over a channel, not even the
    // process itself.
    if (tMsgType == TIMER_CALLBACK_MSG) {
        TraceMessageInline(1, 0, eTraceLevelAlways, "Dropping a timer callback that arrived on channel %ld",
                           static_cast<long>(oChannel->lChannelId));
        return false;
    }
    if (tMsgType == MSG_INHERIT_SOCKET_MSG && !FromParent(oChannel, oPacket)) {
        TraceMessageInline(21, 0, eTraceLevelAlways, "Ignoring a socket hand-over that is not from parent %ld",
                           static_cast<long>(gtQbContext.sProcess.tParentId));
        return false;
    }
    // The communications manager is exempt from this check and the next, since packets meant for
    // other processes are routed through it.
    if (OwnId() != MSG_PROC_ID_COMMS_MANAGER && IsOrder(tMsgType) && !MsgOrderFromTrustedSender(oChannel, oPacket)) {
        MsgHeaderT tHeader;
        HeaderOf(oPacket, &tHeader);
        char acName[80];
        TraceMessageInline(2, 0, eTraceLevelAlways, "Ignoring %s from %ld:%ld on channel %ld",
                           MsgNameWithBuffer(tMsgType, acName, sizeof acName),
                           static_cast<long>(tHeader.tSource.tMachineId), static_cast<long>(tHeader.tSource.tProcessId),
                           static_cast<long>(oChannel->lChannelId));
        return false;
    }
    if (OwnId() != MSG_PROC_ID_COMMS_MANAGER && IsProcessManagerReply(tMsgType)) {
        MsgHeaderT tHeader;
        HeaderOf(oPacket, &tHeader);
        // The source machine is not compared, because the process manager of another machine may
        // answer as well. What counts is its process id and that the reply came over the IPC
        // channel: a reply from process 1 of machine 5 passes there, but one from process 7, or
        // the same reply on a direct channel, is dropped.
        if (tHeader.tSource.tProcessId != MSG_PROC_ID_PROCESS_MANAGER || oChannel != Msg().oIpcChannel) {
            TraceMessageInline(20, 0, eTraceLevelAlways, "Ignoring reply %ld from %ld:%ld, not a process manager",
                               static_cast<long>(tMsgType), static_cast<long>(tHeader.tSource.tMachineId),
                               static_cast<long>(tHeader.tSource.tProcessId));
            return false;
        }
    }
    return true;
}

/* One packet from a read-ready channel into the queue. */
void ChannelInput(MsgChannelO oChannel)
{
    MsgPacketO oPacket = nullptr;
    // A read that does not yield a whole packet ends here, and nothing is queued in this pass.
    if (!MsgChannelReceiveData(&oPacket, oChannel)) {
        return;
    }
    // The packet belongs to this function until it is pushed, so a refused one is released here.
    // MsgReceivePushPacket takes the reference over even when it fails, which is why nothing is
    // released after it.
    if (!Msg().bInitialized || Msg().oReceiveList == nullptr || !AcceptFromSocket(oChannel, oPacket)) {
        ObjRelease(oPacket);
        return;
    }
    MsgReceivePushPacket(&oPacket);
}

void ServeChannel(MsgChannelO oChannel, NetSelectMaskT tReady)
{
    if (MsgChannelIsDown(oChannel) || oChannel->tSocket < 0) {
        return;
    }
    // Waiting output goes first. Sending can take the channel down or close its socket, so both
    // are tested again before the read.
    if (NetIsWriteSelectSet(tReady, oChannel->tSocket)) {
        MsgChannelOutputData(oChannel);
    }
    if (!MsgChannelIsDown(oChannel) && oChannel->tSocket >= 0 && NetIsReadSelectSet(tReady, oChannel->tSocket)) {
        ChannelInput(oChannel);
    }
}

void ServeChannels(NetSelectMaskT tReady)
{
    // Reading or writing may take channels down and change the map, so the pass runs over a
    // snapshot whose references keep each channel alive until the end.
    std::vector<MsgChannelO> vChannels = ChannelSnapshot();
    for (MsgChannelO oChannel : vChannels) {
        ServeChannel(oChannel, tReady);
    }
    ReleaseSnapshot(vChannels);
}

void ServeLingering(NetSelectMaskT tReady)
{
    ListO oLinger = Msg().oLingerList;
    if (oLinger == nullptr) {
        return;
    }
    std::vector<MsgChannelO> vChannels;
    for (ListNodeO oNode = oLinger->oFirst; oNode != nullptr; oNode = oNode->oNext) {
        // The list is copied with references first, because entries are removed from it while the
        // channels are served.
        if (ObjIncRefCount(oNode->oData)) {
            vChannels.push_back(static_cast<MsgChannelO>(oNode->oData));
        }
    }
    for (MsgChannelO oChannel : vChannels) {
        ServeChannel(oChannel, tReady);
        ListNodeO oNode = nullptr;
        // The node is looked up again instead of being remembered from the first walk, since
        // serving a channel may already have removed it. Only channels that are down leave the
        // list; the others linger on.
        if (MsgChannelIsDown(oChannel) && ListFindNode(&oNode, oLinger, oChannel)) {
            ListRemoveItem(oNode);
        }
    }
    ReleaseSnapshot(vChannels);
}

/* Every raw socket handler in registration order; one removed meanwhile is not called. */
void RunHandlers(NetSelectMaskT tReady)
{
    ListO oHandlers = Msg().oHandlers;
    if (oHandlers == nullptr) {
        return;
    }
    std::vector<void *> vEntries;
    for (ListNodeO oNode = oHandlers->oFirst; oNode != nullptr; oNode = oNode->oNext) {
        if (ObjIncRefCount(oNode->oData)) {
            vEntries.push_back(oNode->oData);
        }
    }
    for (void *&oEntry : vEntries) {
        ListNodeO oNode = nullptr;
        // Looking the entry up again is what keeps a handler from being called after an earlier
        // callback removed it. The reference taken above keeps the entry itself valid even then,
        // and it is dropped whether or not the callback ran.
        if (ListFindNode(&oNode, oHandlers, oEntry)) {
            auto *ptEntry = static_cast<HandlerEntryS *>(oEntry);
            ptEntry->fnCallback(tReady, ptEntry->oCookie);
        }
        ObjRelease(oEntry);
    }
}

/* Lowers the wait to the earliest time-out of the pending data-channel connections. */
void LowerToConnecting(TimeTimeoutO oWait)
{
    ListO oConnecting = Msg().oConnectingList;
    if (oConnecting == nullptr) {
        return;
    }
    for (ListNodeO oNode = oConnecting->oFirst; oNode != nullptr; oNode = oNode->oNext) {
        // The shape is tested before the cast and the time-out's type before its use, so an entry
        // without a valid time-out simply does not shorten the wait.
        if (MsgObjectHasShape(oNode->oData, MSG_CONNECTING_MAGIC, MSG_CONNECTING_DESCRIPTOR)) {
            TimeTimeoutO oTimeout = static_cast<MsgConnectingS *>(oNode->oData)->oTimeout;
            if (ObjCheckType(oTimeout, TIME_TIMEOUT_MAGIC)) {
                TimeSetTimeoutIfLower(oWait, oTimeout);
            }
        }
    }
}

void CheckConnecting()
{
    if (gfnCheckConnecting != nullptr) {
        gfnCheckConnecting();
    }
}

/*
 * The event wait (MsgSetEventWait): the program's epoll set, and the second
 * set that mirrors the messaging mask, a member of the first under the data
 * word kMaskEvent.  The mirror is rebuilt whenever the mask differs from
 * the copy it was built from; a mask it cannot mirror (a descriptor epoll
 * refuses) turns the event wait off for as long as it stays so.
 */
constexpr uint64_t kMaskEvent = UINT64_MAX;
// The most events one wait can fetch. Any beyond that stay with epoll and come out in a later
// pass.
constexpr int kEventBatch = 64;
// iEpoll belongs to the program and is never closed here, while iMirror is created and closed by
// this module. bMirrored says that tMirrored holds the last mask tried, not that the try worked;
// the outcome is read from iMirror, which stays -1 after a failure.
struct EventWaitS {
    int iEpoll = -1;
    MsgEventsFnT fnEvents = nullptr;
    int iMirror = -1;
    bool bMirrored = false;
    NetSelectMaskS tMirrored{};
};
EventWaitS gtEventWait;

void DropMirror()
{
    if (gtEventWait.iMirror >= 0) {
        close(gtEventWait.iMirror); /* which also takes it out of the program's set */
        gtEventWait.iMirror = -1;
    }
    // Forgetting the copied mask makes the next MirrorMask call build afresh, even when the mask
    // itself has not changed.
    gtEventWait.bMirrored = false;
}

bool SameMask(const NetSelectMaskS &tA, const NetSelectMaskS &tB)
{
    // The bit count is compared first, then the three descriptor sets byte for byte. Any
    // difference, even in one descriptor's write interest, leads to a rebuild of the mirror.
    return tA.tSelectBits == tB.tSelectBits && memcmp(&tA.tRecvFds, &tB.tRecvFds, sizeof tA.tRecvFds) == 0 &&
           memcmp(&tA.tSendFds, &tB.tSendFds, sizeof tA.tSendFds) == 0 &&
           memcmp(&tA.tExcpFds, &tB.tExcpFds, sizeof tA.tExcpFds) == 0;
}

/* The mirror of the current mask; false when the mask cannot be mirrored. */
bool MirrorMask(NetSelectMaskT tMask)
{
    // An unchanged mask gets the earlier answer, good or bad. After a failure this avoids a new
    // epoll set and another trace line on every pass until the mask changes.
    if (gtEventWait.bMirrored && SameMask(gtEventWait.tMirrored, *tMask)) {
        return gtEventWait.iMirror >= 0;
    }
    DropMirror();
    // The copy is stored before the attempt, not after it, so that a failure is remembered for
    // this mask as well.
    gtEventWait.tMirrored = *tMask;
    gtEventWait.bMirrored = true;
    int iMirror = epoll_create1(EPOLL_CLOEXEC);
    if (iMirror < 0) {
        return false;
    }
    // The clamp keeps the loop within the descriptors a mask can hold, whatever the bit count
    // says.
    long lLimit = std::clamp<long>(tMask->tSelectBits, 0, NET_SELECT_MASK_CAPACITY);
    bool bOk = true;
    for (long lFd = 0; lFd < lLimit && bOk; ++lFd) {
        // epoll takes a descriptor only once per set, so its interests are gathered into one word:
        // a socket in both the read and write masks is added once, with EPOLLIN and EPOLLOUT
        // together.
        uint32_t ulEvents = 0;
        if (NetIsReadSelectSet(tMask, lFd)) {
            ulEvents |= EPOLLIN;
        }
        if (NetIsWriteSelectSet(tMask, lFd)) {
            ulEvents |= EPOLLOUT;
        }
        if (NetIsExceptionSelectSet(tMask, lFd)) {
            ulEvents |= EPOLLPRI;
        }
        if (ulEvents != 0) {
            epoll_event tEvent{};
            tEvent.events = ulEvents;
            tEvent.data.u64 = static_cast<uint64_t>(lFd);
            // The program's own set cannot be mirrored, because the mirror becomes a member of
            // that set and the two would contain each other. Such a mask counts as a failure, as
            // does any descriptor epoll refuses, and the first failure ends the loop.
            bOk = lFd != gtEventWait.iEpoll && epoll_ctl(iMirror, EPOLL_CTL_ADD, static_cast<int>(lFd), &tEvent) == 0;
        }
    }
    // An epoll descriptor reads as ready while something inside it is ready, so one EPOLLIN
    // membership reports the whole mask as a single event.
    epoll_event tMember{};
    tMember.events = EPOLLIN;
    tMember.data.u64 = kMaskEvent;
    if (!bOk || epoll_ctl(gtEventWait.iEpoll, EPOLL_CTL_ADD, iMirror, &tMember) != 0) {
        TraceMessageInline(22, errno, eTraceLevelLibNormal, "The select mask is not mirrored: select passes");
        close(iMirror);
        return false;
    }
    // Stored only once the mirror is filled and a member of the program's set, so a value of 0 or
    // more always means a usable mirror.
    gtEventWait.iMirror = iMirror;
    return true;
}

/*
 * One select on the messaging mask, bounded by oTimeout, the next alarm and
 * the pending connections.  Nothing is waited for when the queue holds more
 * than lQueued packets (an alarm that fired just now); a caller that looks
 * for one message passes the packets it has already looked at.
 */
void SelectOnce(TimeTimeoutO oTimeout, long lQueued = 0)
{
    QuillboxContextMsgS &tMsg = Msg();
    TimeTimeoutO oWait = nullptr;
    // The wait is lowered below, so it works on a clone and the caller's time-out stays as it was;
    // MsgReceiveMsgTypeFromAddress still tests it after the call. Without a time-out the wait
    // starts as never ending and only alarms and pending connections shorten it.
    if (!(oTimeout != nullptr ? TimeTimeoutClone(&oWait, oTimeout)
                              : (TimeCreateTimeout(&oWait) && TimeSetTimeoutNever(oWait)))) {
        ObjRelease(oWait);
        return;
    }
    // Due alarms fire before the queue is counted, so that an alarm which has just queued its
    // message prevents the wait.
    TimrClearTimers();
    LowerToConnecting(oWait);
    TimeTimeoutO oNextAlarm = TimrNextEvent();
    if (oNextAlarm != nullptr) {
        TimeSetTimeoutIfLower(oWait, oNextAlarm);
    }
    // A caller that has looked at 3 packets passes 3: if an alarm made it 4, the function returns
    // at once so the new one is looked at. With the default of 0, any queued packet is enough.
    if (MsgReceiveCount() > lQueued) {
        ObjRelease(oWait);
        return;
    }
    epoll_event atEvents[kEventBatch];
    int iEvents = 0;
    bool bMaskReady = true;
    if (gtEventWait.iEpoll >= 0 && MirrorMask(tMsg.tSelectMask)) {
        /* One wait on the program's set; the mask is served only when something in it is ready. */
        long lWait = -1;
        // epoll_wait blocks without limit on -1, which is kept for a wait that never ends. A
        // time-out already in the past gives 0, and a very long one is cut to 86,400,000 so that
        // it fits the int parameter; such a wait only ends earlier than asked.
        if (!TimeTimeoutIsNever(oWait)) {
            long lLeft = std::max<long>(TimeTimeoutLeft(oWait), 0);
            lWait = std::min<long>(lLeft, 86400L * 1000L);
        }
        ObjRelease(oWait);
        // From here on a NULL oWait records that the waiting is done, and the select further down
        // then only asks what is ready now.
        oWait = nullptr;
        iEvents = epoll_wait(gtEventWait.iEpoll, atEvents, kEventBatch, static_cast<int>(lWait));
        // An interrupting signal is not an error and is handled below. Other failures reach the
        // program as a queued message, in the same way as a failed select.
        if (iEvents < 0 && errno != EINTR) {
            TraceMessageInline(23, errno, eTraceLevelAlways, "Fatal error in the event wait: %s", strerror(errno));
            MsgQueueToSelf(MsgLocalAddress(), MsgLocalAddress(), MSG_FATAL_SELECT_ERROR_MSG, nullptr);
            return;
        }
        bMaskReady = false;
        int iOwn = 0;
        // Takes the mirror's event out and moves the program's own events together in place. For
        // program event, mirror, program event, the first two slots end up holding the program's
        // events, iOwn is 2 and bMaskReady is true. iOwn never passes i, so no unread event is
        // overwritten.
        for (int i = 0; i < iEvents; ++i) {
            if (atEvents[i].data.u64 == kMaskEvent) {
                bMaskReady = true;
            } else {
                atEvents[iOwn++] = atEvents[i];
            }
        }
        if (iEvents < 0) {
            // After a signal the handlers run with a NULL mask, just as when a select is
            // interrupted, so a callback must be ready for NULL.
            RunHandlers(nullptr);
            return;
        }
        iEvents = iOwn;
        // Nothing in the messaging mask is ready, so the select is left out altogether. Lingering
        // channels, pending connections and timers still get their turn, as this may be the end of
        // a wait that one of them had shortened.
        if (!bMaskReady) {
            MsgChannelExpireLingering();
            if (iEvents > 0) {
                gtEventWait.fnEvents(atEvents, iEvents);
            }
            CheckConnecting();
            TimrClearTimers();
            return;
        }
    }
    // The select works on a copy because it replaces the mask with what is ready; the registered
    // mask must last for the next pass.
    NetCopySelectMask(tMsg.tSelectMaskCopy, tMsg.tSelectMask);
    // oWait still being there although an event wait is set means that MirrorMask returned false
    // and no waiting has been done yet.
    bool bSetInMask = gtEventWait.iEpoll >= 0 && oWait != nullptr;
    if (bSetInMask) {
        /* The mask could not be mirrored: the program's set is selected on with it. */
        NetAddReadSelect(tMsg.tSelectMaskCopy, gtEventWait.iEpoll);
    }
    long lSelected = 0;
    /* After the event wait: what is ready in the mask, without waiting again. */
    NetErrorE eError = oWait != nullptr ? NetSelect(&lSelected, tMsg.tSelectMaskCopy, oWait)
                                        : NetSelectRelative(&lSelected, tMsg.tSelectMaskCopy, 0);
    ObjRelease(oWait);
    // The select only says that something in the program's set is ready; this call fetches the
    // events without waiting. A result of -1 becomes 0, so the later tests see a failure as no
    // events.
    if (bSetInMask && eError == NET_ERROR_NONE && NetIsReadSelectSet(tMsg.tSelectMaskCopy, gtEventWait.iEpoll)) {
        iEvents = std::max(epoll_wait(gtEventWait.iEpoll, atEvents, kEventBatch, 0), 0);
    }
    // The mirror reported the mask as ready, but by the time of the select nothing was. The
    // program's events fetched earlier must still be delivered, which the plain time-out case
    // below does not do.
    if (iEvents > 0 && eError == NET_ERROR_TIMEOUT) {
        MsgChannelExpireLingering();
        gtEventWait.fnEvents(atEvents, iEvents);
        CheckConnecting();
        TimrClearTimers();
        return;
    }
    switch (eError) {
    case NET_ERROR_NONE:
        ServeChannels(tMsg.tSelectMaskCopy);
        ServeLingering(tMsg.tSelectMaskCopy);
        // Expiry follows the serving, so a lingering channel that became writable in this pass can
        // send before its time is judged.
        MsgChannelExpireLingering();
        RunHandlers(tMsg.tSelectMaskCopy);
        if (iEvents > 0) {
            gtEventWait.fnEvents(atEvents, iEvents);
        }
        CheckConnecting();
        TimrClearTimers();
        break;
    case NET_ERROR_TIMEOUT:
        MsgChannelExpireLingering();
        CheckConnecting();
        TimrClearTimers();
        break;
    case NET_ERROR_INTERRUPTED:
        RunHandlers(nullptr);
        break;
    default:
        TraceMessageInline(3, 1, eTraceLevelAlways, "Fatal error in select call");
        // The failure is queued as a message to this process, so whoever reads the queue learns of
        // it; the pass itself has no result to return.
        MsgQueueToSelf(MsgLocalAddress(), MsgLocalAddress(), MSG_FATAL_SELECT_ERROR_MSG, nullptr);
        break;
    }
}

/* ----------------------------------------------------------- inbound check */

/* The pending task request answered by a reply: same service address and cookie. */
bool SameTaskRequest(PmgrGiveServiceATaskReturnS *ptPending, void *oProcAddress, long lCookie)
{
    // The cookie has to match first. If neither address is a service address, the cookie alone
    // decides; if just one is, the requests differ. Two service addresses must agree in machine
    // name, process name and interface type.
    if (ptPending->lCookie != lCookie) {
        return false;
    }
    bool bPendingIsService = MsgObjectHasShape(ptPending->oProcAddress, kProcAddressMagic, kProcAddressDescriptor);
    bool bIsService = MsgObjectHasShape(oProcAddress, kProcAddressMagic, kProcAddressDescriptor);
    if (!bPendingIsService || !bIsService) {
        return !bPendingIsService && !bIsService;
    }
    auto *ptA = static_cast<ProcAddressS *>(ptPending->oProcAddress);
    auto *ptB = static_cast<ProcAddressS *>(oProcAddress);
    return NamesEqualExactly(ptA->pstrMachineName, ptB->pstrMachineName) &&
           NamesEqualExactly(ptA->pstrProcessName, ptB->pstrProcessName) &&
           ptA->lInterfaceType == ptB->lInterfaceType;
}

void RemovePendingTask(void *oProcAddress, long lCookie)
{
    ListO oTasks = Msg().oTaskList;
    for (ListNodeO oNode = oTasks != nullptr ? oTasks->oFirst : nullptr; oNode != nullptr; oNode = oNode->oNext) {
        if (MsgObjectHasShape(oNode->oData, PMGR_GIVE_SERVICE_A_TASK_RETURN_MAGIC,
                              PMGR_GIVE_SERVICE_A_TASK_RETURN_DESCRIPTOR) &&
            SameTaskRequest(static_cast<PmgrGiveServiceATaskReturnS *>(oNode->oData), oProcAddress, lCookie)) {
            // Only the first match goes, so two identical pending requests need two replies. The
            // walk ends here because the node it stands on has been removed.
            ListRemoveItem(oNode);
            return;
        }
    }
}

/* Non-zero for the same address (the list's test of equality). */
long SameAddress(void *oA, void *oB)
{
    return MsgAddressEqual(static_cast<MsgAddressO>(oA), static_cast<MsgAddressO>(oB)) ? 1 : 0;
}

void OnTaskReturn(MsgPacketO oPacket)
{
    void *oReply =
        PayloadOfShape(oPacket, PMGR_GIVE_SERVICE_A_TASK_RETURN_MAGIC, PMGR_GIVE_SERVICE_A_TASK_RETURN_DESCRIPTOR);
    if (oReply == nullptr) {
        return;
    }
    auto *ptReply = static_cast<PmgrGiveServiceATaskReturnS *>(oReply);
    // Only a process on another machine is put on the watch list, from which OnMachineDown later
    // makes its death notices. Adding it uniquely keeps several tasks for one process from
    // producing several notices.
    if (ptReply->bSuccess && ObjCheckType(ptReply->oAddress, MSG_ADDRESS_MAGIC) && !MsgIsAChannel(ptReply->oAddress) &&
        !MsgIsLocalMachine(ptReply->oAddress)) {
        ListAddUniqueItem(Msg().oNotifyOnDeathList, SameAddress, ptReply->oAddress);
    }
    // The request is answered whether it succeeded or not, so its pending record goes in both
    // cases. The reply itself still reaches the queue, as InboundCheck does not consume it.
    RemovePendingTask(ptReply->oProcAddress, ptReply->lCookie);
    ObjRelease(oReply);
}

void OnProcessDied(MsgPacketO oPacket)
{
    void *oDied = PayloadOfShape(oPacket, PMGR_PROCESS_DIED_MAGIC, PMGR_PROCESS_DIED_DESCRIPTOR);
    if (oDied == nullptr) {
        return;
    }
    MsgAddressO oDead = static_cast<PmgrProcessAddressS *>(oDied)->oAddress;
    if (ObjCheckType(oDead, MSG_ADDRESS_MAGIC)) {
        // The watch list holds only processes of other machines, so a local death needs no search.
        // The entry is taken out so that a later machine failure does not report the same death
        // again.
        if (!MsgIsAChannel(oDead) && !MsgIsLocalMachine(oDead)) {
            ListO oWatched = Msg().oNotifyOnDeathList;
            for (ListNodeO oNode = oWatched->oFirst; oNode != nullptr; oNode = oNode->oNext) {
                if (MsgAddressEqual(static_cast<MsgAddressO>(oNode->oData), oDead)) {
                    ListRemoveItem(oNode);
                    break;
                }
            }
        }
        // Done for local and remote processes alike: no channel to the dead process stays up.
        ChannelsDown([oDead](MsgAddressO oRemote) { return MsgAddressEqual(oRemote, oDead) != FALSE; });
    }
    ObjRelease(oDied);
}

void OnProcessUnreachable(MsgPacketO oPacket)
{
    void *oUnreachable = PayloadOfShape(oPacket, CMGR_PROCESS_UNREACHABLE_MAGIC, CMGR_PROCESS_UNREACHABLE_DESCRIPTOR);
    if (oUnreachable == nullptr) {
        return;
    }
    MsgAddressO oGone = static_cast<CmgrProcessUnreachableS *>(oUnreachable)->oAddress;
    if (ObjCheckType(oGone, MSG_ADDRESS_MAGIC)) {
        // Only the channels are taken down. Unlike a death, an unreachable process stays on the
        // watch list, so it can still be reported when it dies or its machine goes down.
        ChannelsDown([oGone](MsgAddressO oRemote) { return MsgAddressEqual(oRemote, oGone) != FALSE; });
    }
    ObjRelease(oUnreachable);
}

/* Queues a failed task reply built from a pending record or an undelivered request. */
void QueueFailedTask(long lErrorCode, long lCookie, void *oProcAddress)
{
    auto *ptReply = ObjNew(PmgrGiveServiceATaskReturnS, PMGR_GIVE_SERVICE_A_TASK_RETURN_MAGIC,
                           PMGR_GIVE_SERVICE_A_TASK_RETURN_DESCRIPTOR, nullptr, MemGetDefaultPoolId());
    if (ptReply == nullptr) {
        return;
    }
    ptReply->bSuccess = FALSE;
    ptReply->lErrorCode = static_cast<int32_t>(lErrorCode);
    ptReply->lCookie = static_cast<int32_t>(lCookie);
    // The reply takes its own reference to the address, because the pending record or request it
    // came from is released by the caller afterwards.
    if (oProcAddress != nullptr && ObjIncRefCount(oProcAddress)) {
        ptReply->oProcAddress = oProcAddress;
    }
    MsgSendObjectToSelf(PMGR_GIVE_SERVICE_A_TASK_RETURN_MSG, ptReply);
    // Drops only the reference from ObjNew; the queued reply does not depend on it.
    ObjRelease(ptReply);
}

void OnMachineDown(MsgPacketO oPacket)
{
    void *oDown = PayloadOfShape(oPacket, CMGR_MACHINE_DOWN_MAGIC, CMGR_MACHINE_DOWN_DESCRIPTOR);
    if (oDown == nullptr) {
        return;
    }
    const char *pstrMachine = static_cast<CmgrMachineDownS *>(oDown)->pstrMachine;
    QuillboxContextMsgS &tMsg = Msg();
    long lWatched = 0;
    long lTasks = 0;
    ListGetItemCount(tMsg.oNotifyOnDeathList, &lWatched);
    ListGetItemCount(tMsg.oTaskList, &lTasks);
    TraceMessageInline(4, 0, eTraceLevelLibNormal, "Machine %s has gone down (%ld,%ld)",
                       pstrMachine != nullptr ? pstrMachine : "(null)", lWatched, lTasks);
    if (pstrMachine != nullptr) {
        ListNodeO oNext = nullptr;
        for (ListNodeO oNode = tMsg.oNotifyOnDeathList->oFirst; oNode != nullptr; oNode = oNext) {
            // The next node is fetched first, since the current one may be removed in this round.
            oNext = oNode->oNext;
            auto oWatched = static_cast<MsgAddressO>(oNode->oData);
            TraceMessageInline(5, 0, eTraceLevelLibVerbose, "Check against %s:%ld", MsgGetMachineName(oWatched),
                               static_cast<long>(MsgGetProcessId(oWatched)));
            if (NamesEqualNoCase(MsgGetMachineName(oWatched), pstrMachine)) {
                // The process manager of a machine that is down can't report its deaths, so a
                // notice is made here for each process watched there. With two watched processes
                // on that machine, two PMGR_PROCESS_DIED_MSG are queued.
                auto *ptDied = ObjNew(PmgrProcessAddressS, PMGR_PROCESS_DIED_MAGIC, PMGR_PROCESS_DIED_DESCRIPTOR,
                                      nullptr, MemGetDefaultPoolId());
                if (ptDied != nullptr) {
                    // The list's reference goes with the node below, so the notice needs one of
                    // its own.
                    ObjIncRefCount(oWatched);
                    ptDied->oAddress = oWatched;
                    MsgSendObjectToSelf(PMGR_PROCESS_DIED_MSG, ptDied);
                    ObjRelease(ptDied);
                }
                ListRemoveItem(oNode);
            }
        }
        for (ListNodeO oNode = tMsg.oTaskList->oFirst; oNode != nullptr; oNode = oNext) {
            oNext = oNode->oNext;
            auto *ptPending = static_cast<PmgrGiveServiceATaskReturnS *>(oNode->oData);
            const char *pstrService = "(unknown)";
            const char *pstrServiceMachine = nullptr;
            // Without a service address the machine name stays NULL, which matches no machine, so
            // such a request is left pending.
            if (MsgObjectHasShape(ptPending->oProcAddress, kProcAddressMagic, kProcAddressDescriptor)) {
                auto *ptService = static_cast<ProcAddressS *>(ptPending->oProcAddress);
                pstrServiceMachine = ptService->pstrMachineName;
                pstrService = ptService->pstrProcessName != nullptr ? ptService->pstrProcessName : "(null)";
            }
            TraceMessageInline(6, 0, eTraceLevelLibVerbose, "Check against %s:%s:%ld",
                               pstrServiceMachine != nullptr ? pstrServiceMachine : "(null)", pstrService,
                               static_cast<long>(ptPending->lCookie));
            if (NamesEqualNoCase(pstrServiceMachine, pstrMachine)) {
                // The failed reply is built before the record is removed, because its code, cookie
                // and address are read from that record.
                QueueFailedTask(ptPending->lErrorCode, ptPending->lCookie, ptPending->oProcAddress);
                ListRemoveItem(oNode);
            }
        }
        std::string strMachine = pstrMachine;
        ChannelsDown([&strMachine](MsgAddressO oRemote) {
            return NamesEqualNoCase(MsgGetMachineName(oRemote), strMachine.c_str());
        });
    }
    ObjRelease(oDown);
}

/* A task request the network manager could not deliver: TRUE when it was answered here. */
bool OnMachineUnreachable(MsgPacketO oPacket)
{
    void *oUnreachable = PayloadOfShape(oPacket, NMGR_MACHINE_UNREACHABLE_MAGIC, NMGR_MACHINE_UNREACHABLE_DESCRIPTOR);
    if (oUnreachable == nullptr) {
        return false;
    }
    auto *ptUnreachable = static_cast<NmgrMachineUnreachableS *>(oUnreachable);
    bool bConsumed = false;
    // Only an undelivered task request is turned into a reply here. Any other type gives false,
    // and the notice goes on to the queue for the readers, where SourceIsGone looks at it.
    if (ptUnreachable->tType == PMGR_GIVE_SERVICE_A_TASK_MSG) {
        bConsumed = true;
        void *oRequest = ptUnreachable->oObject;
        if (MsgObjectHasShape(oRequest, PMGR_GIVE_SERVICE_A_TASK_MAGIC, PMGR_GIVE_SERVICE_A_TASK_DESCRIPTOR) ||
            MsgObjectHasShape(oRequest, PMGR_GIVE_SERVICE_A_TASK_EXT_MAGIC, PMGR_GIVE_SERVICE_A_TASK_EXT_DESCRIPTOR)) {
            /* The old form: the fields every task request, old or extended, starts with. */
            auto *ptRequest = static_cast<PmgrGiveServiceATaskS *>(oRequest);
            // The caller gets the same kind of reply as for a task that was refused. Removing the
            // pending record afterwards keeps a later machine-down notice from failing the same
            // request a second time.
            QueueFailedTask(17, ptRequest->lCookie, ptRequest->oProcAddress);
            RemovePendingTask(ptRequest->oProcAddress, ptRequest->lCookie);
        }
    }
    ObjRelease(oUnreachable);
    return bConsumed;
}

void OnSetTraceLevel(MsgPacketO oPacket)
{
    void *oLevel = nullptr;
    // A payload that is not an integer changes nothing, but InboundCheck consumes the packet all
    // the same.
    if (MsgObjectFromPacketInternal(&oLevel, oPacket, OBJ_INTEGER_MAGIC)) {
        TraceSetLevel(static_cast<TraceLevelE>(ObjGetInteger(oLevel)));
        ObjRelease(oLevel);
    }
}

void OnSetTraceFile(MsgPacketO oPacket)
{
    void *oPath = nullptr;
    // Only a string payload is used, and it is released once the writer returns; a writer that
    // needs the path for longer has to copy it.
    if (MsgObjectFromPacketInternal(&oPath, oPacket, OBJ_STRING_MAGIC)) {
        if (gfnTraceFile != nullptr) {
            gfnTraceFile(ObjGetString(oPath));
        } else {
            TraceMessageInline(7, 0, eTraceLevelAlways, "No trace file writer for '%s'", ObjGetString(oPath));
        }
        ObjRelease(oPath);
    }
}

/*
 * Every complete packet from the communications manager, before it is
 * queued.  FALSE when the packet was consumed (and released).
 */
BooleanT InboundCheck(MsgPacketO *poPacket)
{
    MsgPacketO oPacket = *poPacket;
    MsgHeaderT tHeader;
    // A packet too short for a header is dropped before anything looks at its type.
    if (!HeaderOf(oPacket, &tHeader)) {
        ObjRelease(*poPacket);
        return FALSE;
    }
    MsgChannelO oIpc = Msg().oIpcChannel;
    // These packets go through the same sender rules as those read straight from a socket, and
    // they do so before the handlers below can change any list or trace setting.
    if (oIpc != nullptr && !AcceptFromSocket(oIpc, oPacket)) {
        ObjRelease(*poPacket);
        return FALSE;
    }
    bool bConsumed = false;
    // The handlers only borrow the packet. Death, machine and task notices update the lists and
    // are then queued as well, so the program sees them too; trace settings, memory reports and
    // keep-alives end here.
    switch (tHeader.tMsgType) {
    case PMGR_GIVE_SERVICE_A_TASK_RETURN_MSG:
        OnTaskReturn(oPacket);
        break;
    case PMGR_PROCESS_DIED_MSG:
        OnProcessDied(oPacket);
        break;
    case CMGR_PROCESS_UNREACHABLE_MSG:
        OnProcessUnreachable(oPacket);
        break;
    case CMGR_MACHINE_DOWN_MSG:
        OnMachineDown(oPacket);
        break;
    case NMGR_MACHINE_UNREACHABLE_MSG:
        bConsumed = OnMachineUnreachable(oPacket);
        break;
    case MSG_SET_TRACE_LEVEL_MSG:
        OnSetTraceLevel(oPacket);
        bConsumed = true;
        break;
    case MSG_SET_TRACE_FILE_MSG:
        OnSetTraceFile(oPacket);
        bConsumed = true;
        break;
    case MSG_LOG_MEMORY_USAGE_MSG:
        if (gfnMemoryUsage != nullptr) {
            gfnMemoryUsage();
        }
        bConsumed = true;
        break;
    case MSG_KEEP_ALIVE_MSG:
        bConsumed = true;
        break;
    default:
        break;
    }
    if (bConsumed) {
        ObjRelease(*poPacket);
        return FALSE;
    }
    TraceMessageInline(8, 0, eTraceLevelLibVerbose, "Got %ld from %ld:%ld for %ld:%ld, I am %ld",
                       static_cast<long>(tHeader.tMsgType), static_cast<long>(tHeader.tSource.tMachineId),
                       static_cast<long>(tHeader.tSource.tProcessId), static_cast<long>(tHeader.tDestination.tMachineId),
                       static_cast<long>(tHeader.tDestination.tProcessId), static_cast<long>(OwnId()));
    // A process that has no id yet learns it from the destination of this order: sent to process
    // 42, it becomes process 42. The local address is made again because it contains the id. The
    // condition holds only once, as the id is set afterwards, and the packet is still queued.
    if (tHeader.tMsgType == PMGR_ATTACH_TO_SHM_MSG && OwnId() == MSG_PROC_ID_NONE && tHeader.tDestination.tProcessId > 0) {
        gtQbContext.sProcess.tId = tHeader.tDestination.tProcessId;
        MsgCreateLocalAddress();
        TraceMessageInline(9, 0, eTraceLevelLibNormal, "Adopted process given PID %ld", static_cast<long>(OwnId()));
    }
    return TRUE;
}

/* ------------------------------------------- the wait for one type from one source */

struct FindS {
    // Carries the search terms and the outcome of one wait. A type of 0 matches any message, and
    // tAddress counts only when bCheckAddress is set. The machine name is borrowed from the
    // caller's address, which must outlive the wait.
    bool bFound = false;
    bool bError = false;
    bool bCheckAddress = false;
    MsgPacketAddressT tAddress{};
    MsgTypeT tMsgType = 0;
    const char *pstrMachineName = nullptr;
    MsgMessageO oMessage = nullptr;
};

/* TRUE when the queued packet means the wanted source is gone. */
bool SourceIsGone(FindS &tFind, MsgPacketO oPacket, const MsgHeaderT &tHeader)
{
    // Losing the message queues ends every wait, even one for any source, because nothing more can
    // arrive.
    switch (tHeader.tMsgType) {
    case MSG_LOST_RECEIVE_QUEUE_MSG:
    case MSG_LOST_SEND_QUEUE_MSG:
        return true;
    default:
        break;
    }
    // Without a wanted address there is no source that could be gone. The notices then count as
    // ordinary messages and may be the very ones asked for.
    if (!tFind.bCheckAddress || tFind.pstrMachineName == nullptr) {
        return false;
    }
    bool bGone = false;
    switch (tHeader.tMsgType) {
    case PMGR_PROCESS_DIED_MSG: {
        /* Only the death of the wanted process ends the wait, not of any process of its machine. */
        void *oDied = PayloadOfShape(oPacket, PMGR_PROCESS_DIED_MAGIC, PMGR_PROCESS_DIED_DESCRIPTOR);
        if (oDied != nullptr) {
            MsgAddressO oDead = static_cast<PmgrProcessAddressS *>(oDied)->oAddress;
            // Machine and process must both match: waiting for process 7, the death of process 8
            // on the same machine does not end the wait.
            bGone = ObjCheckType(oDead, MSG_ADDRESS_MAGIC) &&
                    NamesEqualNoCase(MsgGetMachineName(oDead), tFind.pstrMachineName) &&
                    MsgGetProcessId(oDead) == tFind.tAddress.tProcessId;
            ObjRelease(oDied);
        }
        break;
    }
    case CMGR_PROCESS_UNREACHABLE_MSG: {
        void *oUnreachable =
            PayloadOfShape(oPacket, CMGR_PROCESS_UNREACHABLE_MAGIC, CMGR_PROCESS_UNREACHABLE_DESCRIPTOR);
        if (oUnreachable != nullptr) {
            MsgAddressO oGone = static_cast<CmgrProcessUnreachableS *>(oUnreachable)->oAddress;
            bGone = ObjCheckType(oGone, MSG_ADDRESS_MAGIC) &&
                    NamesEqualNoCase(MsgGetMachineName(oGone), tFind.pstrMachineName) &&
                    MsgGetProcessId(oGone) == tFind.tAddress.tProcessId;
            ObjRelease(oUnreachable);
        }
        break;
    }
    case CMGR_MACHINE_DOWN_MSG: {
        void *oDown = PayloadOfShape(oPacket, CMGR_MACHINE_DOWN_MAGIC, CMGR_MACHINE_DOWN_DESCRIPTOR);
        if (oDown != nullptr) {
            // The name of the machine is enough here, as all its processes are gone with it.
            bGone = NamesEqualNoCase(static_cast<CmgrMachineDownS *>(oDown)->pstrMachine, tFind.pstrMachineName);
            ObjRelease(oDown);
        }
        break;
    }
    case NMGR_MACHINE_UNREACHABLE_MSG:
        // This notice is matched by the machine id in its header, so its payload need not be
        // decoded.
        bGone = tHeader.tSource.tMachineId == tFind.tAddress.tMachineId;
        break;
    default:
        break;
    }
    return bGone;
}

void WalkForWanted(FindS &tFind)
{
    ListO oQueue = Msg().oReceiveList;
    ListNodeO oNext = nullptr;
    for (ListNodeO oNode = oQueue->oFirst; oNode != nullptr; oNode = oNext) {
        // Fetched before the node may be removed further down.
        oNext = oNode->oNext;
        auto oPacket = static_cast<MsgPacketO>(oNode->oData);
        MsgHeaderT tHeader;
        if (!HeaderOf(oPacket, &tHeader)) {
            continue;
        }
        // Tested before the match, so queue order decides. A wanted message ahead of the death
        // notice is still delivered; one behind it is not reached, and the wait ends with an
        // error.
        if (SourceIsGone(tFind, oPacket, tHeader)) {
            tFind.bError = true; /* the notice stays queued */
            return;
        }
        // The source is compared by ids straight from the header, which avoids decoding every
        // packet the walk passes. Packets that do not match keep their place in the queue.
        if (tFind.bCheckAddress && (tHeader.tSource.tMachineId != tFind.tAddress.tMachineId ||
                                    tHeader.tSource.tProcessId != tFind.tAddress.tProcessId)) {
            continue;
        }
        if (tFind.tMsgType != 0 && tHeader.tMsgType != tFind.tMsgType) {
            continue;
        }
        MsgMessageO oMessage = nullptr;
        // Decoded before the node is removed, since the node's reference is what keeps the packet
        // alive. When decoding fails the packet is dropped and the walk goes on to the next match.
        bool bDecoded = MsgDecodeReceived(&oMessage, oPacket) != FALSE;
        ListRemoveItem(oNode); /* handed out, or dropped as undecodable */
        if (bDecoded) {
            tFind.oMessage = oMessage;
            tFind.bFound = true;
            return;
        }
    }
}

} // namespace

/* ------------------------------------------------------------------- hooks */

void MsgSetDataChannelHooks(MsgConnectingCheckFnT fnCheckConnecting, MsgChannelCompleteFnT fnComplete,
                            MsgGuiConnectFnT fnGuiConnect)
{
    // Each call replaces all three hooks together, so passing NULL for one of them turns that one
    // off.
    gfnCheckConnecting = fnCheckConnecting;
    gfnChannelComplete = fnComplete;
    gfnGuiConnect = fnGuiConnect;
}

void MsgSetProcessHooks(MsgTraceFileFnT fnTraceFile, MsgMemoryUsageFnT fnMemoryUsage, MsgExitFnT fnExit)
{
    // As with the data-channel hooks, all three are replaced at once.
    gfnTraceFile = fnTraceFile;
    gfnMemoryUsage = fnMemoryUsage;
    gfnExit = fnExit;
}

MsgChannelCompleteFnT MsgHookChannelComplete()
{
    return gfnChannelComplete;
}

MsgGuiConnectFnT MsgHookGuiConnect()
{
    return gfnGuiConnect;
}

MsgTraceFileFnT MsgHookTraceFile()
{
    return gfnTraceFile;
}

MsgMemoryUsageFnT MsgHookMemoryUsage()
{
    return gfnMemoryUsage;
}

// Does not return. The exit hook runs first, while the thread's context still exists; then the
// context is released, all open output streams are flushed and the process ends with the given
// code.
void MsgExitProcess(int iExitCode)
{
    if (gfnExit != nullptr) {
        gfnExit(iExitCode);
    }
    ContextReleaseThread();
    fflush(nullptr);
    exit(iExitCode);
}

/* ---------------------------------------------------------------- trust */

BooleanT MsgLocalSender(MsgChannelO oChannel, MsgPacketO oPacket, long *plSender)
{
    if (!ObjCheckType(oChannel, MSG_CHANNEL_MAGIC) || plSender == nullptr) {
        return FALSE;
    }
    if (oChannel->bIsIpcChannel) {
        /* The communications manager writes the true source into every packet it routes. */
        MsgHeaderT tHeader;
        // On the IPC channel the sender can only be read from the packet, and its process id means
        // something here only when the source is this machine.
        if (!HeaderOf(oPacket, &tHeader) || tHeader.tSource.tMachineId != MSG_MACHINE_ID_LOCAL) {
            return FALSE;
        }
        *plSender = tHeader.tSource.tProcessId;
        return TRUE;
    }
    // On a direct channel the packet's own source field is ignored: the sender is the process the
    // channel is connected to. Channel addresses and processes of other machines have no local
    // sender.
    MsgAddressO oRemote = oChannel->oRemoteAddress;
    if (oRemote == nullptr || MsgIsAChannel(oRemote) || !MsgIsLocalMachine(oRemote)) {
        return FALSE;
    }
    *plSender = MsgGetProcessId(oRemote);
    return TRUE;
}

BooleanT MsgOrderFromTrustedSender(MsgChannelO oChannel, MsgPacketO oPacket)
{
    long lOwn = OwnId();
    long lSender = 0;
    if (!MsgLocalSender(oChannel, oPacket, &lSender)) {
        return FALSE;
    }
    // The process may give itself orders, but only once it has an id. Without the test for a
    // positive id, a process still at 0 would take a sender of 0 for itself.
    return lSender == MSG_PROC_ID_PROCESS_MANAGER || (lOwn > 0 && lSender == lOwn) ? TRUE : FALSE;
}

/* ----------------------------------------------------------- select registration */

BooleanT MsgAddReadSelect(NetSocketT tSocket)
{
    // This and the calls that follow change the shared mask directly. A change takes effect with
    // the next pass, which copies the mask for its select and rebuilds the mirror when it finds a
    // difference.
    return NetAddReadSelect(Msg().tSelectMask, tSocket);
}

BooleanT MsgAddWriteSelect(NetSocketT tSocket)
{
    return NetAddWriteSelect(Msg().tSelectMask, tSocket);
}

BooleanT MsgAddExceptionSelect(NetSocketT tSocket)
{
    return NetAddExceptionSelect(Msg().tSelectMask, tSocket);
}

BooleanT MsgRemoveReadSelect(NetSocketT tSocket)
{
    return NetRemoveReadSelect(Msg().tSelectMask, tSocket);
}

BooleanT MsgRemoveWriteSelect(NetSocketT tSocket)
{
    return NetRemoveWriteSelect(Msg().tSelectMask, tSocket);
}

BooleanT MsgRemoveExceptionSelect(NetSocketT tSocket)
{
    return NetRemoveExceptionSelect(Msg().tSelectMask, tSocket);
}

BooleanT MsgIsReadSelectSet(NetSocketT tSocket)
{
    return NetIsReadSelectSet(Msg().tSelectMask, tSocket);
}

BooleanT MsgIsWriteSelectSet(NetSocketT tSocket)
{
    return NetIsWriteSelectSet(Msg().tSelectMask, tSocket);
}

BooleanT MsgIsExceptionSelectSet(NetSocketT tSocket)
{
    return NetIsExceptionSelectSet(Msg().tSelectMask, tSocket);
}

/* ------------------------------------------------------------- raw handlers */

BooleanT MsgHandlerAdd(MsgHandlerCallbackFnT fnCallback, void *oCookie)
{
    // The cookie must be NULL or a framework object, because it is kept by reference count; a
    // plain pointer is refused.
    if (fnCallback == nullptr || Msg().oHandlers == nullptr ||
        (oCookie != nullptr && !ObjHasValidGlobalMagic(oCookie))) {
        return FALSE;
    }
    auto *ptEntry = gtHandlerTemplate != nullptr
                        ? static_cast<HandlerEntryS *>(
                              ObjTemplateNewInstanceFromPool(gtHandlerTemplate, MemGetDefaultPoolId()))
                        : ObjNew(HandlerEntryS, MSG_HANDLER_ENTRY_MAGIC, MSG_HANDLER_ENTRY_DESCRIPTOR, nullptr,
                                 MemGetDefaultPoolId());
    if (ptEntry == nullptr) {
        return FALSE;
    }
    ptEntry->fnCallback = fnCallback;
    if (oCookie != nullptr && ObjIncRefCount(oCookie)) {
        ptEntry->oCookie = oCookie;
    }
    // The list takes over the reference when the push succeeds; only after a failure is it still
    // ours to release.
    if (!ListPushLastItem(Msg().oHandlers, &ptEntry)) {
        ObjRelease(ptEntry);
        return FALSE;
    }
    return TRUE;
}

BooleanT MsgHandlerRemove(MsgHandlerCallbackFnT fnCallback, void *oCookie)
{
    ListO oHandlers = Msg().oHandlers;
    for (ListNodeO oNode = oHandlers != nullptr ? oHandlers->oFirst : nullptr; oNode != nullptr;
         oNode = oNode->oNext) {
        auto *ptEntry = static_cast<HandlerEntryS *>(oNode->oData);
        // Callback and cookie must both be the same pointers as in MsgHandlerAdd. One call removes
        // one registration, so a pair added twice has to be removed twice.
        if (ptEntry->fnCallback == fnCallback && ptEntry->oCookie == oCookie) {
            ListRemoveItem(oNode);
            return TRUE;
        }
    }
    return FALSE;
}

BooleanT MsgSetEventWait(int iEpoll, MsgEventsFnT fnEvents)
{
    // The old mirror is a member of the old set, so it goes first in every case. A negative
    // descriptor turns the event wait off. A set without a callback is refused and leaves the
    // previous set and callback in force; the next pass simply builds a new mirror.
    DropMirror();
    if (iEpoll < 0) {
        gtEventWait.iEpoll = -1;
        gtEventWait.fnEvents = nullptr;
        return TRUE;
    }
    if (fnEvents == nullptr) {
        return FALSE;
    }
    gtEventWait.iEpoll = iEpoll;
    gtEventWait.fnEvents = fnEvents;
    return TRUE;
}

/* ----------------------------------------------------------------- the pass */

BooleanT MsgUpdateReceiveList(TimeTimeoutO oTimeout)
{
    TraceMessageInline(10, 0, eTraceLevelLibVerbose, "MsgUpdateReceiveList(%p)", static_cast<void *>(oTimeout));
    if (Msg().oReceiveList == nullptr || Msg().tSelectMask == nullptr) {
        return FALSE;
    }
    // Sockets are read only when the queue is empty, so queued packets are handed out before
    // anything new is waited for. TRUE says that the pass was possible, not that a packet arrived.
    if (MsgReceiveCount() == 0) {
        SelectOnce(oTimeout);
    }
    return TRUE;
}

/* ---------------------------------------------------------------- receiving */

BooleanT MsgDecodeReceived(MsgMessageO *poMessage, MsgPacketO oPacket)
{
    MsgMessageO oMessage = nullptr;
    if (!MsgMessageFromPacket(&oMessage, oPacket)) {
        return FALSE;
    }
    // A timer callback needs a further step with the original packet at hand, so queued packets
    // should be decoded through this function and not directly with MsgMessageFromPacket.
    if (oMessage->tMsgType == TIMER_CALLBACK_MSG) {
        TimerRestoreNumber(oPacket, oMessage->oObject);
    }
    *poMessage = oMessage;
    return TRUE;
}

BooleanT MsgReceivePacket(MsgPacketO *poPacket, TimeTimeoutO oTimeout)
{
    if (poPacket == nullptr) {
        return FALSE;
    }
    MsgUpdateReceiveList(oTimeout);
    // The pop decides the result: FALSE also covers a pass that ended on a time-out or served
    // sockets without completing a packet. The caller owns the packet it gets.
    return MsgReceivePopPacket(poPacket);
}

BooleanT MsgReceive(MsgMessageO *poMessage, TimeTimeoutO oTimeout)
{
    if (poMessage == nullptr) {
        return FALSE;
    }
    MsgUpdateReceiveList(oTimeout);
    BooleanT bResult = FALSE;
    MsgPacketO oPacket = nullptr;
    // Goes on past packets that do not decode, but waits only once. If two bad packets come before
    // a good one, the good one is returned; if the queue holds only bad ones it is emptied and the
    // result is FALSE.
    while (!bResult && MsgReceivePopPacket(&oPacket)) {
        bResult = MsgDecodeReceived(poMessage, oPacket);
        if (!bResult) {
            TraceMessageInline(11, 0, eTraceLevelAlways, "Dropping a packet that does not decode");
        }
        ObjRelease(oPacket);
    }
    TraceMessageInline(12, 0, eTraceLevelLibVerbose, "%s = MsgReceive(%p, %p)", TraceBoolText(bResult),
                       static_cast<void *>(poMessage), static_cast<void *>(oTimeout));
    return bResult;
}

BooleanT MsgPoll(MsgMessageO *poMessage)
{
    return MsgReceive(poMessage, MsgTimeoutImmediate());
}

BooleanT MsgWait(TimeTimeoutO oTimeout)
{
    MsgUpdateReceiveList(oTimeout);
    // Only one pass is made, and it may end early, for instance when a raw handler was served, so
    // FALSE does not prove that the time-out has run out.
    return MsgReceiveCount() > 0 ? TRUE : FALSE;
}

BooleanT MsgReceiveObject(MsgTypeT *ptMsgType, void **pObject, TimeTimeoutO oTimeout)
{
    MsgMessageO oMessage = nullptr;
    if (!MsgReceive(&oMessage, oTimeout)) {
        return FALSE;
    }
    if (ptMsgType != nullptr) {
        *ptMsgType = oMessage->tMsgType;
    }
    // The object needs a reference of its own before the message is released below, or it could go
    // with the message. A message without an object sets the result to NULL and still returns
    // TRUE.
    if (pObject != nullptr) {
        *pObject = nullptr;
        if (oMessage->oObject != nullptr && ObjIncRefCount(oMessage->oObject)) {
            *pObject = oMessage->oObject;
        }
    }
    ObjRelease(oMessage);
    return TRUE;
}

BooleanT MsgPendingWithTimeout(long lMilliseconds)
{
    // Due alarms are fired first, since the messages they queue count as pending.
    TimrClearTimers();
    if (MsgReceiveCount() > 0) {
        return TRUE;
    }
    QuillboxContextMsgS &tMsg = Msg();
    if (tMsg.tSelectMask == nullptr || !NetCopySelectMask(tMsg.tSelectMaskCopy, tMsg.tSelectMask)) {
        return FALSE;
    }
    long lSelected = 0;
    // Only asks whether a socket is ready and reads nothing. TRUE can therefore come before a
    // whole packet is there, and the next receive may still find no message. A negative time
    // counts as 0.
    return NetSelectRelative(&lSelected, tMsg.tSelectMaskCopy, lMilliseconds < 0 ? 0 : lMilliseconds) ==
                   NET_ERROR_NONE
               ? TRUE
               : FALSE;
}

BooleanT MsgPending()
{
    return MsgPendingWithTimeout(0);
}

BooleanT MsgReceiveMsgTypeFromAddress(MsgMessageO *poMessage, MsgTypeT tMsgType, MsgAddressO oAddress,
                                      TimeTimeoutO oTimeout)
{
    if (poMessage == nullptr || Msg().oReceiveList == nullptr) {
        return FALSE;
    }
    FindS tFind;
    tFind.tMsgType = tMsgType;
    if (oAddress != nullptr) {
        // Packets carry machine ids and not names, so an address that has no id could never be
        // matched and is refused at once.
        if (!MsgAddressToPacketAddress(oAddress, &tFind.tAddress)) {
            return FALSE;
        }
        tFind.bCheckAddress = true;
        tFind.pstrMachineName = MsgGetMachineName(oAddress);
        TraceMessageInline(13, 0, eTraceLevelLibVerbose,
                           MsgIsAChannel(oAddress) ? "Receive from channel (%ld:%s)" : "Receive from non-channel (%ld:%s)",
                           static_cast<long>(MsgGetProcessId(oAddress)),
                           tFind.pstrMachineName != nullptr ? tFind.pstrMachineName : "");
    }
    for (;;) {
        // The queue is searched before the time-out is tested, so even an expired time-out finds a
        // message that is already there. With no time-out the loop ends only on a match or an
        // error.
        TimrClearTimers();
        WalkForWanted(tFind);
        if (tFind.bFound || tFind.bError || (oTimeout != nullptr && TimeTimeoutHasExpired(oTimeout))) {
            break;
        }
        /* The queued packets are not the wanted one: read the sockets all the same. */
        SelectOnce(oTimeout, MsgReceiveCount());
        // Searched again before the time-out is looked at, so a message read by the last select is
        // still delivered although the time ran out during the wait.
        WalkForWanted(tFind);
        if (tFind.bFound || tFind.bError || (oTimeout != nullptr && TimeTimeoutHasExpired(oTimeout))) {
            break;
        }
    }
    // An error is reported only as FALSE, and the notice that caused it stays in the queue for the
    // next reader.
    if (tFind.bFound) {
        *poMessage = tFind.oMessage;
    }
    TraceMessageInline(14, 0, eTraceLevelLibVerbose, "%s = MsgReceiveTypeFromAddress(%p, %ld, %p, %p)",
                       TraceBoolText(tFind.bFound), static_cast<void *>(poMessage), tMsgType,
                       static_cast<void *>(oAddress), static_cast<void *>(oTimeout));
    return tFind.bFound ? TRUE : FALSE;
}

/* ------------------------------------------------------------ queue operations */

BooleanT MsgReceivePushPacket(MsgPacketO *poPacket)
{
    if (poPacket == nullptr || *poPacket == nullptr) {
        return FALSE;
    }
    // Takes over the caller's reference in either case: the list holds it after success, and it is
    // released here after a failure. Callers must not release the packet again.
    if (!ObjCheckType(*poPacket, MSG_PACKET_MAGIC) || Msg().oReceiveList == nullptr ||
        !ListPushLastItem(Msg().oReceiveList, poPacket)) {
        ObjRelease(*poPacket);
        return FALSE;
    }
    return TRUE;
}

BooleanT MsgReceivePopPacket(MsgPacketO *poPacket)
{
    if (poPacket == nullptr || Msg().oReceiveList == nullptr) {
        return FALSE;
    }
    // The list's reference passes to the caller, who has to release the packet.
    return ListPopFirstItem(Msg().oReceiveList, poPacket);
}

long MsgReceiveCount()
{
    long lCount = 0;
    if (Msg().oReceiveList == nullptr || !ListGetItemCount(Msg().oReceiveList, &lCount)) {
        return 0;
    }
    return lCount;
}

BooleanT MsgRequeuePacket(MsgPacketO oPacket)
{
    if (!ObjCheckType(oPacket, MSG_PACKET_MAGIC) || Msg().oReceiveList == nullptr) {
        return FALSE;
    }
    // Puts the packet at the front, to be read next. Unlike a push, this leaves the caller's
    // reference alone, which is why MsgRequeue releases its packet afterwards.
    return ListAddFirstItem(Msg().oReceiveList, oPacket);
}

BooleanT MsgRequeue(MsgMessageO oMessage)
{
    MsgPacketO oPacket = nullptr;
    // The message is encoded into a new packet, since the queue holds packets only. This fails
    // when the message lacks valid addresses, as MsgCreatePacket requires both.
    if (!MsgMessageToPacket(&oPacket, oMessage)) {
        return FALSE;
    }
    BooleanT bResult = MsgRequeuePacket(oPacket);
    ObjRelease(oPacket);
    return bResult;
}

BooleanT MsgPushPackets(ListO oPackets)
{
    BooleanT bResult = TRUE;
    void *oItem = nullptr;
    // Each item goes to the front of the queue, so the last one in the list is read first: A, B, C
    // come out as C, B, A. The list is emptied even when an item is refused, and FALSE then says
    // that at least one was not queued.
    while (ListPopFirstItem(oPackets, &oItem)) {
        if (!MsgRequeuePacket(static_cast<MsgPacketO>(oItem))) {
            TraceMessageInline(15, 0, eTraceLevelAlways, "MsgPushPackets: '%s' is not a packet",
                               ObjNameFromObject(oItem));
            bResult = FALSE;
        }
        ObjRelease(oItem);
    }
    return bResult;
}

BooleanT MsgPushMessages(ListO oMessages)
{
    BooleanT bResult = TRUE;
    void *oItem = nullptr;
    // Messages are put back in the same way, each at the front, so this list too is read in
    // reverse and is left empty.
    while (ListPopFirstItem(oMessages, &oItem)) {
        if (!MsgRequeue(static_cast<MsgMessageO>(oItem))) {
            TraceMessageInline(16, 0, eTraceLevelAlways, "MsgPushMessages: '%s' could not be requeued",
                               ObjNameFromObject(oItem));
            bResult = FALSE;
        }
        ObjRelease(oItem);
    }
    return bResult;
}

BooleanT MsgWalkReceiveList(ListCallbackFnT fnCallback, void *pArgument)
{
    if (fnCallback == nullptr || Msg().oReceiveList == nullptr) {
        return FALSE;
    }
    return ListWalk(Msg().oReceiveList, fnCallback, pArgument);
}

void MsgCheckSelect()
{
    // Writes the state of the queue, the mask and the mapped channels to the trace and changes
    // none of them.
    TraceMessageInline(17, 0, eTraceLevelAlways, "%ld messages on receive queue", MsgReceiveCount());
    NetCheckSelect(Msg().tSelectMask);
    std::vector<MsgChannelO> vChannels = ChannelSnapshot();
    for (MsgChannelO oChannel : vChannels) {
        TraceMessageInline(18, 0, eTraceLevelAlways, "Message Channel on socket %ld (IPC = %s)", oChannel->tSocket,
                           TraceBoolText(oChannel->bIsIpcChannel));
    }
    ReleaseSnapshot(vChannels);
}

void MsgQuickExit(BooleanT bQuickExit)
{
    Msg().bQuickExit = bQuickExit ? TRUE : FALSE;
}

/* --------------------------------------------------------------- start-up */

BooleanT MsgReceiveInitialize()
{
    struct RowS {
        long lSize;
        long lMagic;
        const char *pstrDescriptor;
    };
    // One row for each payload type to be registered, with its size, magic and descriptor. The
    // struct, magic and descriptor in a row must belong together, as the size is taken from the
    // struct.
    const RowS atRows[] = {
        {sizeof(MsgIpcConnectS), MSG_IPC_CONNECT_MAGIC, MSG_IPC_CONNECT_DESCRIPTOR},
        {sizeof(MsgErrorS), MSG_ERROR_MAGIC, MSG_ERROR_DESCRIPTOR},
        {sizeof(MsgUnknownS), MSG_UNKNOWN_MAGIC, MSG_UNKNOWN_DESCRIPTOR},
        {sizeof(PmgrGiveServiceATaskReturnS), PMGR_GIVE_SERVICE_A_TASK_RETURN_MAGIC,
         PMGR_GIVE_SERVICE_A_TASK_RETURN_DESCRIPTOR},
        {sizeof(PmgrProcessAddressS), PMGR_PROCESS_DIED_MAGIC, PMGR_PROCESS_DIED_DESCRIPTOR},
        {sizeof(CmgrProcessUnreachableS), CMGR_PROCESS_UNREACHABLE_MAGIC, CMGR_PROCESS_UNREACHABLE_DESCRIPTOR},
        {sizeof(CmgrMachineDownS), CMGR_MACHINE_DOWN_MAGIC, CMGR_MACHINE_DOWN_DESCRIPTOR},
        {sizeof(MsgPingS), MSG_PING_MAGIC, MSG_PING_DESCRIPTOR},
    };
    for (const RowS &tRow : atRows) {
        ObjTemplateT tTemplate = nullptr;
        // The handles are not kept, unlike gtHandlerTemplate, which MsgHandlerAdd uses directly.
        // The first failure ends the start-up with FALSE, and templates made before it are not
        // taken back here.
        if (!ObjTemplateCreateInternal(&tTemplate, tRow.lSize, tRow.lMagic, tRow.pstrDescriptor, nullptr)) {
            TraceMessageInline(19, 0, eTraceLevelAlways, "Failed to create template %s", tRow.pstrDescriptor);
            return FALSE;
        }
    }
    if (!ObjTemplateCreate(&gtHandlerTemplate, HandlerEntryS, MSG_HANDLER_ENTRY_MAGIC, MSG_HANDLER_ENTRY_DESCRIPTOR,
                           nullptr)) {
        return FALSE;
    }
    // Installed last, so the check that decodes these payloads becomes active only after every
    // template has been created.
    MsgChannelSetInboundCheck(InboundCheck);
    return TRUE;
}
