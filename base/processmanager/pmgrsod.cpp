/*
 * pmgrsod.cpp - the start of day (the "Start of Day" programs of
 * procmgr.cfg, one after another in "Run Order", waiting for those marked
 * "Wait for Ready"), the filter that holds back traffic of unmanaged
 * senders meanwhile, and the end of day.
 *
 * An awaited program has a time limit (procmgr.cfg [Start of Day Settings]
 * "Ready Timeout"); a non-optional program that does not report in time
 * fails the start of day like one that reports an error.
 */
#include "pmgr.h"

#include <algorithm>
#include <ctime>
#include <string>
#include <vector>

#include "cfg.h"
#include "machinfo.h"
#include "mem.h"
#include "objwrap.h"
#include "procstart.h"
#include "stnz.h"
#include "strbase.h"
#include "sysbase.h"
#include "taskctx.h"
#include "timebase.h"
#include "trace.h"

KT_TRACE_MODULE("PMGRSOD ")

ListO goStartOfDayTasks = nullptr;
ListO goDeferredMessages = nullptr;

namespace {

/* When the awaited entry must have reported (0: no limit). */
time_t gtReadyDeadline = 0;

struct StanzaEntryS {
    void *oStanza; /* referenced */
    long lOrder;
};

/* The stanzas of one category of procmgr.cfg, by "Run Order" ascending (equal orders keep file order). */
std::vector<StanzaEntryS> CategoryStanzas(const char *pstrCategory)
{
    std::vector<StanzaEntryS> v;
    ListO oList = nullptr;
    if (!CfgGetStanzaList(&oList, PROC_PMGR_CONFIG_FILE) || oList == nullptr) {
        return v;
    }
    for (ListNodeO oNode = oList->oFirst; oNode != nullptr; oNode = oNode->oNext) {
        StnzT *pStanza = ObjGetStanza(oNode->oData);
        if (pStanza == nullptr || pStanza->pstrCatagory == nullptr || pStanza->pstrTitle == nullptr ||
            StrCompareNoCase(pStanza->pstrCatagory, pstrCategory) != 0) {
            continue;
        }
        long lOrder = 0;
        StnzGetInteger(pStanza, PROC_KEY_RUN_ORDER, 0, &lOrder);
        ObjIncRefCount(oNode->oData);
        v.push_back({oNode->oData, lOrder});
    }
    ObjRelease(oList);
    std::stable_sort(v.begin(), v.end(),
                     [](const StanzaEntryS &a, const StanzaEntryS &b) { return a.lOrder < b.lOrder; });
    return v;
}

void ReleaseStanzas(std::vector<StanzaEntryS> &v)
{
    for (auto &t : v) {
        ObjRelease(t.oStanza);
    }
    v.clear();
}

long ReadyTimeout()
{
    long lSeconds = PMGR_SOD_DEFAULT_READY_TIMEOUT;
    CfgGetInteger(&lSeconds, PROC_PMGR_CONFIG_FILE, PMGR_SOD_SETTINGS_STANZA, PMGR_SOD_READY_TIMEOUT_KEY,
                  PMGR_SOD_DEFAULT_READY_TIMEOUT);
    return lSeconds;
}

PmgrSodTaskO FirstEntry()
{
    if (goStartOfDayTasks == nullptr || goStartOfDayTasks->oFirst == nullptr) {
        return nullptr;
    }
    return static_cast<PmgrSodTaskO>(goStartOfDayTasks->oFirst->oData);
}

void DropFirstEntry()
{
    gtReadyDeadline = 0;
    if (goStartOfDayTasks != nullptr) {
        ListRemoveFirstItem(goStartOfDayTasks);
    }
}

/* Puts the held-back messages back at the front of the receive queue, in arrival order. */
void RequeueDeferred()
{
    long lCount = 0;
    ListGetItemCount(goDeferredMessages, &lCount);
    TraceMessageInline(1, 0, eTraceLevelNormal, "Start of day complete, reque '%ld' deferred msgs", lCount);
    if (goDeferredMessages == nullptr) {
        return;
    }
    for (ListNodeO oNode = goDeferredMessages->oLast; oNode != nullptr; oNode = oNode->oPrevious) {
        MsgRequeue(static_cast<MsgMessageO>(oNode->oData));
    }
    ListReleaseAll(goDeferredMessages);
}

void StartOfDayFailed(const char *pstrName, const std::string &strWhy)
{
    PmgrFailStartOfDay(pstrName, strWhy.c_str());
}

/* The awaited entry's process is gone for good: fail or go on with the next entry. */
void AwaitedEntryGone(PmgrSodTaskO oEntry, const char *pstrWhy)
{
    TraceMessageInline(2, 0, eTraceLevelAlways, "Start of day process '%s' %s", oEntry->pstrName, pstrWhy);
    if (!oEntry->bOptional) {
        StartOfDayFailed(oEntry->pstrName, pstrWhy);
        return;
    }
    DropFirstEntry();
    PmgrStartNextSodProcess();
}

bool FromLocal(MsgMessageO oMessage)
{
    MsgAddressO oSource = oMessage->oSource;
    return PmgrIsAddress(oSource) && !MsgIsAChannel(oSource) && MsgIsLocalMachine(oSource);
}

/* Kill requests and adoption from local processes are never held back: a shutdown must not hang. */
bool PassesAlways(MsgMessageO oMessage)
{
    if (!FromLocal(oMessage)) {
        return false;
    }
    if (MsgGetProcessId(oMessage->oSource) == MSG_PROC_ID_PROCESS_MANAGER) {
        return true; /* the manager's own notices and alarms */
    }
    switch (MsgType(oMessage)) {
    case PMGR_KILL_YOURSELF_MSG:
    case PMGR_KILL_PROCESS_MSG:
    case PMGR_PROCESS_INITIAL_STATUS_MSG:
    case PMGR_PROCESS_STATUS_MSG:
        return true;
    default:
        return false;
    }
}

bool IsViewerAdoption(MsgMessageO oMessage)
{
    if (MsgType(oMessage) != PMGR_PROCESS_INITIAL_STATUS_MSG) {
        return false;
    }
    TraceMessageInline(3, 0, eTraceLevelVerbose, "Checking if initial status message is from a viewer");
    auto *oInitial = static_cast<PmgrProcessInitialStatusO>(oMessage->oObject);
    if (!PmgrHasShape(oInitial, PMGR_PROCESS_INITIAL_STATUS_MAGIC, PMGR_PROCESS_INITIAL_STATUS_DESCRIPTOR) ||
        !PmgrHasShape(oInitial->oLegacyStatus, PMGR_PROCESS_STATUS_MAGIC, PMGR_PROCESS_STATUS_DESCRIPTOR) ||
        !oInitial->oLegacyStatus->bViewer) {
        return false;
    }
    TraceMessageInline(4, 0, eTraceLevelNormal, "A Process viewer is attempting adoption");
    return true;
}

} // namespace

void PmgrFailStartOfDay(const char *pstrName, const char *pstrWhy)
{
    std::string strLine = std::string("start of day program '") + (pstrName != nullptr ? pstrName : "") + "' " +
                          (pstrWhy != nullptr ? pstrWhy : "failed");
    PmgrReportStartOfDay(strLine.c_str());
    gbShutdown = TRUE;
}

PmgrSodTaskO PmgrSodEntryWaitingFor(ProcIdT tProcessId)
{
    PmgrSodTaskO oEntry = FirstEntry();
    if (oEntry == nullptr || !oEntry->bWaitForReady || oEntry->oAddress == nullptr ||
        MsgGetProcessId(oEntry->oAddress) != tProcessId) {
        return nullptr;
    }
    return oEntry;
}

BooleanT PMgrCreateSODProcesses()
{
    TraceMessageInline(10, 0, eTraceLevelNormal, "PMgrCreateSODProcesses");
    if (goStartOfDayTasks == nullptr) {
        goStartOfDayTasks = ListNewFromPool(PMGR_SOD_TASK_MAGIC, MemGetDefaultPoolId());
    }
    std::vector<StanzaEntryS> vStanzas = CategoryStanzas(PROC_SOD_CATEGORY);
    BooleanT bServer = FALSE;
    const char *pstrLocal = SysLocalMachineName();
    if (!vStanzas.empty() && pstrLocal != nullptr && MachInfoIsQBServer(&bServer, pstrLocal)) {
        TraceMessageInline(11, 0, eTraceLevelNormal, "%s = bIsServer", TraceBoolText(bServer));
    }
    for (auto &t : vStanzas) {
        StnzT *pStanza = ObjGetStanza(t.oStanza);
        BooleanT bOnServer = FALSE;
        BooleanT bOnClient = FALSE;
        BooleanT bOptional = FALSE;
        BooleanT bWait = FALSE;
        StnzGetBoolean(pStanza, PROC_KEY_RUN_ON_SERVER, FALSE, &bOnServer);
        StnzGetBoolean(pStanza, PROC_KEY_RUN_ON_CLIENT, FALSE, &bOnClient);
        StnzGetBoolean(pStanza, PROC_KEY_OPTIONAL, FALSE, &bOptional);
        StnzGetBoolean(pStanza, PROC_KEY_WAIT_FOR_READY, FALSE, &bWait);
        if (!((bServer && bOnServer) || (!bServer && bOnClient))) {
            continue;
        }
        auto *oEntry = ObjNew(PmgrSodTaskS, PMGR_SOD_TASK_MAGIC, PMGR_SOD_TASK_DESCRIPTOR, nullptr,
                              MemGetDefaultPoolId());
        TaskContextO oContext = nullptr;
        if (oEntry == nullptr || !TaskCreateContext(&oContext)) {
            ObjRelease(oEntry);
            continue;
        }
        oEntry->oTask = PmgrNewTask(MsgLocalAddress(), PMGR_INTERFACE_START, nullptr, 0, oContext);
        ObjRelease(oContext);
        oEntry->pstrName = StrDuplicateIntoPool(pStanza->pstrTitle, MemGetDefaultPoolId());
        oEntry->bOptional = bOptional;
        oEntry->bWaitForReady = bWait;
        TraceMessageInline(12, 0, eTraceLevelNormal, "Start process %s at start of day, Optional %s, Wait %s",
                           oEntry->pstrName, TraceBoolText(bOptional), TraceBoolText(bWait));
        ListPushLastItem(goStartOfDayTasks, &oEntry);
    }
    ReleaseStanzas(vStanzas);
    TraceMessageInline(13, 0, eTraceLevelNormal, "PMgrCreateSODProcesses return %s", TraceBoolText(TRUE));
    return TRUE;
}

BooleanT PmgrStartNextSodProcess()
{
    for (PmgrSodTaskO oEntry = FirstEntry(); oEntry != nullptr; oEntry = FirstEntry()) {
        PmgrProcControlO oControl = nullptr;
        long lError = PmgrStartLocalProcess(&oControl, oEntry->pstrName, nullptr, oEntry->oTask, nullptr);
        if (lError != 0) {
            TraceMessageInline(20, lError, eTraceLevelAlways, "Failed to start '%s' at start of day (error %ld)",
                               oEntry->pstrName, lError);
            if (!oEntry->bOptional) {
                StartOfDayFailed(oEntry->pstrName, "could not be started (error " + std::to_string(lError) + ")");
                return FALSE;
            }
            DropFirstEntry();
            continue;
        }
        if (!oEntry->bWaitForReady) {
            TraceMessageInline(21, 0, eTraceLevelNormal, "Start next process without waiting");
            ObjRelease(oControl);
            DropFirstEntry();
            continue;
        }
        TraceMessageInline(22, 0, eTraceLevelNormal, "Wait for %s to return ready", oEntry->pstrName);
        ObjRelease(oEntry->oAddress);
        ObjIncRefCount(oControl->oAddress);
        oEntry->oAddress = oControl->oAddress;
        ObjRelease(oControl);
        long lLimit = ReadyTimeout();
        gtReadyDeadline = lLimit > 0 ? time(nullptr) + lLimit : 0;
        return TRUE;
    }
    RequeueDeferred();
    PmgrReportStartOfDay(nullptr);
    return TRUE;
}

long PmgrStartOfDayWaitLimit()
{
    long lAwaited = 0;
    std::vector<StanzaEntryS> vStanzas = CategoryStanzas(PROC_SOD_CATEGORY);
    for (auto &t : vStanzas) {
        BooleanT bWait = FALSE;
        StnzGetBoolean(ObjGetStanza(t.oStanza), PROC_KEY_WAIT_FOR_READY, FALSE, &bWait);
        lAwaited += bWait ? 1 : 0;
    }
    ReleaseStanzas(vStanzas);
    long lReady = ReadyTimeout();
    if (lReady <= 0) {
        lReady = PMGR_SOD_DEFAULT_READY_TIMEOUT;
    }
    return lAwaited * lReady + 60;
}

MsgWaitResultE PmgrProcessStartOfDayReady(MsgMessageO oMessage, void *)
{
    PmgrSodTaskO oEntry = FirstEntry();
    if (oEntry == nullptr) {
        TraceMessageInline(30, 0, eTraceLevelAlways,
                           "Error - Start of day ready msg received when there are no start of day tasks left");
        return eMsgWaitResultHandled;
    }
    if (oEntry->oAddress == nullptr || !MsgIsFrom(oMessage, oEntry->oAddress)) {
        TraceMessageInline(31, 0, eTraceLevelAlways,
                           "Error - Start of day ready msg received from unexpected task (from %ld, expected %ld)",
                           static_cast<long>(PmgrIsAddress(oMessage->oSource) ? MsgGetProcessId(oMessage->oSource) : -1),
                           static_cast<long>(oEntry->oAddress != nullptr ? MsgGetProcessId(oEntry->oAddress) : -1));
        return eMsgWaitResultHandled;
    }
    TraceMessageInline(32, 0, eTraceLevelNormal, "Got start of day reply msg from %ld",
                       static_cast<long>(MsgGetProcessId(oMessage->oSource)));
    auto *oReady = static_cast<PmgrStartOfDayReadyO>(oMessage->oObject);
    if (!PmgrHasShape(oReady, PMGR_START_OF_DAY_READY_MAGIC, PMGR_START_OF_DAY_READY_DESCRIPTOR)) {
        /*
         * The program answered, so its entry is done with; as its status
         * cannot be read, the sequence simply goes on (left waiting, the
         * entries behind it would never start and the held messages never
         * come back).
         */
        TraceMessageInline(33, 0, eTraceLevelAlways, "Munged results object on start of day ready msg");
        DropFirstEntry();
        PmgrStartNextSodProcess();
        return eMsgWaitResultHandled;
    }
    long lStatus = oReady->lStatus;
    MsgAddressO oFrom = oEntry->oAddress;
    ObjIncRefCount(oFrom);
    std::string strName = oEntry->pstrName != nullptr ? oEntry->pstrName : "";
    DropFirstEntry();
    switch (lStatus) {
    case ePmgrStartOfDayError:
        TraceMessageInline(34, 0, eTraceLevelAlways, "Process had an error starting up. Abort Quillbox startup");
        StartOfDayFailed(strName.c_str(), "reported an error starting up");
        break;
    case ePmgrStartOfDayOkEnd:
        TraceMessageInline(35, 0, eTraceLevelNormal, "Process started OK but wants to die");
        MsgSendObject(oFrom, PMGR_KILL_YOURSELF_MSG, nullptr);
        [[fallthrough]];
    case ePmgrStartOfDayOk:
        TraceMessageInline(36, 0, eTraceLevelNormal, "Process started OK. Start next process if there is one");
        PmgrStartNextSodProcess();
        break;
    default:
        TraceMessageInline(37, 0, eTraceLevelAlways, "Unrecognised result status. Abort QB startup");
        StartOfDayFailed(strName.c_str(), "reported an unknown start-up status " + std::to_string(lStatus));
        break;
    }
    ObjRelease(oFrom);
    return eMsgWaitResultHandled;
}

long PmgrStartOfDaySecondsLeft()
{
    if (FirstEntry() == nullptr || gtReadyDeadline == 0) {
        return -1;
    }
    time_t tNow = time(nullptr);
    return gtReadyDeadline > tNow ? static_cast<long>(gtReadyDeadline - tNow) : 0;
}

void PmgrCheckStartOfDayTimeout()
{
    PmgrSodTaskO oEntry = FirstEntry();
    if (oEntry == nullptr || gbShutdown || oEntry->oAddress == nullptr) {
        return;
    }
    if (!PmgrFindPID(nullptr, MsgGetProcessId(oEntry->oAddress))) {
        AwaitedEntryGone(oEntry, "has died");
        return;
    }
    if (gtReadyDeadline != 0 && time(nullptr) >= gtReadyDeadline) {
        AwaitedEntryGone(oEntry, "did not report ready in time");
    }
}

MsgWaitResultE PmgrStartOfDayFilter(MsgMessageO oMessage, void *oCookie)
{
    auto oDeferred = static_cast<ListO>(oCookie);
    PmgrSodTaskO oEntry = FirstEntry();
    if (oEntry == nullptr) {
        return eMsgWaitResultNotHandled;
    }
    for (ListNodeO oNode = goStartOfDayTasks->oFirst; oNode != nullptr; oNode = oNode->oNext) {
        auto *o = static_cast<PmgrSodTaskO>(oNode->oData);
        if (o->bWaitForReady) {
            TraceMessageInline(40, 0, eTraceLevelVerbose, "Waiting for SOD process '%s'", o->pstrName);
        }
    }
    PmgrCheckStartOfDayTimeout();
    if (FirstEntry() == nullptr) {
        return eMsgWaitResultNotHandled;
    }
    if (oMessage->oSource == nullptr || !PmgrIsAddress(oMessage->oSource)) {
        return eMsgWaitResultNotHandled;
    }
    bool bManaged = FromLocal(oMessage) && PmgrFindPID(nullptr, MsgGetProcessId(oMessage->oSource));
    if (bManaged || PassesAlways(oMessage) || IsViewerAdoption(oMessage)) {
        return eMsgWaitResultNotHandled;
    }
    TraceMessageInline(41, 0, eTraceLevelVerbose, "Pushing onto deferred list");
    if (oDeferred != nullptr) {
        ListAddLastItem(oDeferred, oMessage);
    }
    return eMsgWaitResultHandled;
}

/* ---- end of day ------------------------------------------------------------------------------ */

namespace {

void PollFor(long lSeconds)
{
    TimeTimeoutO oTimeout = nullptr;
    if (TimeCreateAndSetTimeout(&oTimeout, lSeconds, 0)) {
        MsgWaitPollWithTimeout(oTimeout);
        ObjRelease(oTimeout);
    }
    PmgrDrainSignals();
}

BooleanT AskToDie(PmgrProcControlO oControl, void *)
{
    if (oControl->tProcessId > MSG_PROC_ID_NETWORK_MANAGER) {
        PmgrTerminateProcess(oControl);
    }
    return TRUE;
}

} // namespace

void PmgrRunEndOfDay()
{
    TraceMessageInline(50, 0, eTraceLevelNormal, "PmgrGetEndOfDayList (BEGIN)");
    std::vector<StanzaEntryS> vStanzas = CategoryStanzas(PROC_EOD_CATEGORY);
    TraceMessageInline(51, 0, eTraceLevelNormal, "PmgrGetEndOfDayList (END)");
    for (auto &t : vStanzas) {
        if (gbAbort) {
            break;
        }
        StnzT *pStanza = ObjGetStanza(t.oStanza);
        ProcIdT tId = PmgrWellKnownId(pStanza->pstrTitle);
        PmgrProcControlO oControl = nullptr;
        if (tId <= 0 || !PmgrFindPID(&oControl, tId)) {
            continue;
        }
        long lWait = PMGR_EOD_DEFAULT_WAIT;
        StnzGetInteger(pStanza, PROC_KEY_WAIT, PMGR_EOD_DEFAULT_WAIT, &lWait);
        MsgSendObject(oControl->oAddress, PMGR_KILL_YOURSELF_MSG, nullptr);
        TraceMessageInline(52, 0, eTraceLevelNormal, "Wait %ld seconds for process %ld to die", lWait,
                           static_cast<long>(tId));
        time_t tEnd = time(nullptr) + lWait;
        bool bTimedOut = false;
        while (PmgrFindPID(nullptr, tId) && !gbAbort) {
            if (time(nullptr) >= tEnd) {
                bTimedOut = true;
                break;
            }
            TraceMessageInline(53, 0, eTraceLevelVerbose, "%ld processes left waiting for %ld", PmgrProcessCount(),
                               static_cast<long>(tId));
            PollFor(1);
            PmgrCheckChildren();
            PmgrCheckAdopted();
        }
        if (bTimedOut) {
            TraceMessageInline(54, 0, eTraceLevelNormal, "Timeout has expired");
        }
        if (PmgrFindPID(nullptr, tId)) {
            TraceMessageInline(55, 0, eTraceLevelAlways, "Process %ld has NOT died", static_cast<long>(tId));
        } else {
            TraceMessageInline(56, 0, eTraceLevelNormal, "Process %ld has died", static_cast<long>(tId));
        }
    }
    ReleaseStanzas(vStanzas);

    PmgrWalkProcessMap(AskToDie, nullptr);

    time_t tDeadline = time(nullptr) + PMGR_EOD_DEADLINE;
    while (!gbAbort) {
        if (PmgrProcessCount() <= 3 || time(nullptr) >= tDeadline) {
            MsgSendObject(MsgNetMgrAddress(), PMGR_SHUTDOWN_MSG, nullptr);
            MsgSendObject(MsgCommMgrAddress(), PMGR_SHUTDOWN_MSG, nullptr);
            while (!gbAbort && PmgrProcessCount() > 0 && time(nullptr) < tDeadline) {
                PollFor(1);
                PmgrCheckChildren();
                PmgrCheckAdopted();
            }
            break;
        }
        TraceMessageInline(57, 0, eTraceLevelVerbose, "%ld processes left", PmgrProcessCount());
        PollFor(1);
        PmgrCheckChildren();
        PmgrCheckAdopted();
    }
}
