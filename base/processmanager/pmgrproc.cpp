/*
 * pmgrproc.cpp - process ids, the process map, starting and adopting
 * processes, the state machine of their status messages, death and the
 * restart of well-known processes, and death notices.  The manager's
 * message handlers and their table are pmgrhandlers.cpp's.
 *
 * The map holds one reference to every control record but the manager's
 * own, sorted by framework id.  Functions that find a record lend it: the
 * caller takes a reference of its own when it goes on using the record
 * across anything that may handle a death.
 */
#include "pmgr.h"
#include "pmgrinternal.h"

#include <cerrno>
#include <csignal>
#include <cstring>
#include <fcntl.h>
#include <map>
#include <string>
#include <strings.h>
#include <sys/sem.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

#include "filetmp.h"
#include "mem.h"
#include "objwrap.h"
#include "path.h"
#include "procstart.h"
#include "stnz.h"
#include "strbase.h"
#include "sysbase.h"
#include "taskctx.h"
#include "timer.h"
#include "trace.h"
#include "tracefile.h"
#include "cfg.h"

KT_TRACE_MODULE("PMGR    ")

using namespace ktpmgr;

// While this is set, PmgrProcessChildDeath makes no trace dump, does not exit over a lost comms or
// network manager, and releases well-known processes instead of restarting them.
BooleanT gbShutdown = FALSE;
BooleanT gbAbort = FALSE;

namespace {

/* ---- the map and the id counter -------------------------------------------------- */

std::map<long, PmgrProcControlO> &Map()
{
    // A local static is built on first use, so the map does not depend on the order in which
    // static objects of different source files are set up.
    static std::map<long, PmgrProcControlO> tMap;
    return tMap;
}

// State of the dynamic id counter. lNext is the id to hand out next, not the last one used. An iFd
// of -1 means there is no counter file and the ids are counted in memory alone.
struct NextPidS {
    bool bOpened = false;
    int iFd = -1;
    long lNext = PMGR_FIRST_DYNAMIC_ID;
};

NextPidS &NextPid()
{
    static NextPidS t;
    return t;
}

// Stores the counter as one binary int at offset 0. pwrite takes its own offset, so the file
// position plays no part, and a short write counts as a failure.
bool WriteCounter(int iFd, long lValue)
{
    int iValue = static_cast<int>(lValue);
    return pwrite(iFd, &iValue, sizeof iValue, 0) == static_cast<ssize_t>(sizeof iValue);
}

void OpenCounter()
{
    NextPidS &t = NextPid();
    // Set before anything can fail: a failed open is not tried again for each id, and counting
    // goes on in memory until PmgrResetProcessIds clears the flag.
    t.bOpened = true;
    char *pstrPath = PathHomeBuild(PMGR_NEXTPID_DIR, PMGR_NEXTPID_FILE, nullptr);
    if (pstrPath == nullptr) {
        return;
    }
    // O_CLOEXEC keeps the descriptor out of programs that are executed later, and O_NOFOLLOW makes
    // the open fail when the counter file itself is a symbolic link.
    t.iFd = open(pstrPath, O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
    MemFree(pstrPath);
    if (t.iFd < 0) {
        TraceMessageInline(1, errno, eTraceLevelAlways, "Cannot open the process id counter, counting in memory");
        return;
    }
    int iValue = 0;
    if (pread(t.iFd, &iValue, sizeof iValue, 0) == static_cast<ssize_t>(sizeof iValue)) {
        // The stored value is taken as it is. PmgrGetProcessId checks the range before each use,
        // so a damaged number leads back to the first dynamic id.
        t.lNext = iValue;
    } else {
        t.lNext = PMGR_FIRST_DYNAMIC_ID;
    }
    // Writing back at once gives a new or too short file a complete int. A failure needs no
    // handling here, since lNext in memory is what counts.
    WriteCounter(t.iFd, t.lNext);
}

// Tells whether this very record is still the one in the map. It compares pointers, not ids, so a
// successor restarted under the same id does not pass for the old record. It reads the record, so
// the caller must hold a reference to it.
bool InMap(PmgrProcControlO oControl)
{
    return oControl != nullptr && Lookup(oControl->tProcessId) == oControl;
}

/* ---- small helpers ------------------------------------------------------------------ */

MsgAddressO LocalAddressOf(ProcIdT tId)
{
    MsgAddressO oAddress = nullptr;
    if (!MsgCreateAddress(&oAddress, SysLocalMachineName(), tId)) {
        return nullptr;
    }
    return oAddress;
}

/* Equal addresses: machine names without case, equal ids. */
long AddressesEqual(void *oA, void *oB)
{
    auto *a = static_cast<MsgAddressO>(oA);
    auto *b = static_cast<MsgAddressO>(oB);
    // Anything that is not a well-formed address is equal to nothing, not even to itself, so a
    // stray list item can neither match nor be removed by mistake.
    if (!PmgrIsAddress(a) || !PmgrIsAddress(b)) {
        return 0;
    }
    return MsgAddressEqual(a, b) ? 1 : 0;
}

/* ---- status messages left in the receive queue by a process that died -------------------- */

/*
 * Takes every status message of the process out of the receive queue and
 * applies it, so that a process restarted under the same id never gets its
 * predecessor's status; every other packet stays in its place.
 */
void ApplyQueuedStatus(PmgrProcControlO oControl)
{
    // Works in three steps: empty the queue, put back what belongs to others, then apply the
    // statuses. Applying one can start or end processes and send messages, so it waits until the
    // queue is whole again. The caller needs its own reference, as the record may leave the map on
    // the way.
    std::vector<MsgPacketO> vKept;
    std::vector<MsgMessageO> vStatus;
    MsgPacketO oPacket = nullptr;
    while (MsgReceivePopPacket(&oPacket)) {
        MsgTypeT tType = MsgPacketMsgType(oPacket);
        MsgMessageO oMessage = nullptr;
        bool bTake = false;
        // A message is built just for the two status types. If that fails, bTake stays false and
        // the packet goes back into the queue with the others.
        if ((tType == PMGR_PROCESS_STATUS_MSG || tType == PMGR_PROCESS_INITIAL_STATUS_MSG) &&
            MsgMessageFromPacket(&oMessage, oPacket)) {
            MsgAddressO oSource = oMessage->oSource;
            // The local machine test matters because another machine can have a process with the
            // same id number.
            bTake = PmgrIsAddress(oSource) && !MsgIsAChannel(oSource) && MsgIsLocalMachine(oSource) &&
                    MsgGetProcessId(oSource) == oControl->tProcessId;
        }
        if (bTake) {
            vStatus.push_back(oMessage);
            ObjRelease(oPacket);
        } else {
            ObjRelease(oMessage);
            vKept.push_back(oPacket);
        }
        oPacket = nullptr;
    }
    /* Back in front, in the order they were in. */
    for (auto it = vKept.rbegin(); it != vKept.rend(); ++it) {
        // Going backwards keeps the order: packets A, B, C are put in front as C, B, A, which
        // leaves A first again.
        MsgRequeuePacket(*it);
        ObjRelease(*it);
    }
    for (MsgMessageO oMessage : vStatus) {
        // Checked anew for each message, because the one before may have buried the record. With
        // ABOUT_TO_DIE from an adopted process, for example, the record is gone afterwards and
        // later statuses must not reach whoever holds the id next.
        if (InMap(oControl)) {
            ApplyStatusMessage(oMessage);
        }
        ObjRelease(oMessage);
    }
}

/* ---- death --------------------------------------------------------------------------------- */

void DumpTrace(PmgrProcControlO oControl)
{
    TraceBufHeaderT *ptHeader = PmgrGetSlotTraceBuffer(oControl->lSlot);
    if (ptHeader == nullptr) {
        return;
    }
    char acFirstLine[] = "Dump requested by PMGR";
    char *pstrDump = TraceDumpBuffer(ptHeader, nullptr, acFirstLine, oControl->tProcessId);
    if (pstrDump != nullptr) {
        TraceMessageInline(2, 0, eTraceLevelNormal, "Trace of process %ld dumped to '%s'",
                           static_cast<long>(oControl->tProcessId), pstrDump);
        MemFree(pstrDump);
    }
}

void RemoveSemaphores(PmgrProcControlO oControl)
{
    if (oControl->oSemaphores == nullptr) {
        return;
    }
    for (ListNodeO oNode = oControl->oSemaphores->oFirst; oNode != nullptr; oNode = oNode->oNext) {
        auto *oSem = static_cast<PmgrRegisterUnixSemO>(oNode->oData);
        // IPC_RMID removes the whole semaphore set and ignores the semaphore number, hence the 0.
        // System V semaphores outlive the processes that use them, so nothing else would clear
        // them away. A failure is traced and the loop goes on with the next set.
        if (semctl(oSem->lSemId, 0, IPC_RMID) != 0) {
            TraceMessageInline(3, errno, eTraceLevelAlways, "Failed to remove semaphore %ld",
                               static_cast<long>(oSem->lSemId));
        }
    }
}

/* A new task body for a restarted or start-of-day program: interface 4, a new task context. */
PmgrTaskExtS *StartTask(MsgAddressO oSource)
{
    TaskContextO oContext = nullptr;
    if (!TaskCreateContext(&oContext)) {
        return nullptr;
    }
    PmgrTaskExtS *oTask = PmgrNewTask(oSource, PMGR_INTERFACE_START, nullptr, 0, oContext);
    // The task took a reference of its own in PmgrNewTask, so this one is dropped. If no task
    // could be made, this also frees the context.
    ObjRelease(oContext);
    return oTask;
}

// Replaces a dead well-known process by a new one of the same name, locale and security cookie.
// The old record must leave the map first, because PmgrStartLocalProcess refuses a well-known id
// that is still in it. What the new record needs is therefore copied before the release.
void RestartService(PmgrProcControlO oControl)
{
    std::string strName = oControl->pstrName != nullptr ? oControl->pstrName : "";
    // Keeps a missing locale apart from an empty one: a null locale means that the new process is
    // sent no PMGR_SET_LOCALE_MSG at all.
    bool bLocale = oControl->pstrLocale != nullptr;
    std::string strLocale = bLocale ? oControl->pstrLocale : "";
    int32_t lCookie = oControl->lSecurityCookie;
    ProcIdT tOldId = oControl->tProcessId;
    PmgrReleaseProcessSlot(oControl);
    TraceMessageInline(4, 0, eTraceLevelAlways, "Restart service '%s'", strName.c_str());
    PmgrTaskExtS *oTask = StartTask(nullptr);
    PmgrProcControlO oNew = nullptr;
    // A task that could not be made is reported as an error code too, so both failures end in the
    // same log entry below.
    long lError = oTask != nullptr ? PmgrStartLocalProcess(&oNew, strName.c_str(), bLocale ? strLocale.c_str() : nullptr,
                                                           oTask, nullptr)
                                   : PMGR_ERROR_INVALID_ARGUMENTS;
    ObjRelease(oTask);
    if (lError == 0) {
        oNew->lSecurityCookie = lCookie;
        ObjRelease(oNew);
        return;
    }
    TraceMessageInline(5, lError, eTraceLevelAlways, "Failed to restart service '%s' (error %ld)", strName.c_str(),
                       lError);
    std::string strText = "Failed to restart the well-known process " + std::to_string(tOldId) + " '" + strName +
                          "' (error " + std::to_string(lError) + ")";
    // There is no second attempt: the old record is already gone, so the service stays down until
    // something else starts it.
    PmgrLogToAllServers(strText.c_str(), PMGR_LOG_SEVERE, nullptr);
}

} // namespace

/* ---- what the handlers share (pmgrinternal.h) ------------------------------------------- */

/* The record of an id in the map (lent), NULL when none. */
PmgrProcControlO ktpmgr::Lookup(long lId)
{
    auto it = Map().find(lId);
    return it == Map().end() ? nullptr : it->second;
}

bool ktpmgr::SendTo(MsgAddressO oAddress, MsgTypeT tType, void *oObject)
{
    return MsgSendObject(oAddress, tType, oObject) != FALSE;
}

/* The object of a message when it has the shape; a new reference, or NULL. */
void *ktpmgr::BodyOf(MsgMessageO oMessage, long lMagic, const char *pstrDescriptor)
{
    void *oObject = oMessage != nullptr ? oMessage->oObject : nullptr;
    if (!PmgrHasShape(oObject, lMagic, pstrDescriptor)) {
        return nullptr;
    }
    ObjIncRefCount(oObject);
    return oObject;
}

// Tested before any field of a status is read, since the object came in with a message from
// another process.
bool ktpmgr::StatusShape(const void *oStatus)
{
    return PmgrHasShape(oStatus, PMGR_PROCESS_STATUS_MAGIC, PMGR_PROCESS_STATUS_DESCRIPTOR) != FALSE;
}

/* The record of the sender of a message, or NULL. */
PmgrProcControlO ktpmgr::SenderRecord(MsgMessageO oMessage)
{
    PmgrProcControlO oControl = nullptr;
    if (oMessage == nullptr || MsgIsAChannel(oMessage->oSource) || !PmgrFindProcess(&oControl, oMessage->oSource)) {
        return nullptr;
    }
    return oControl;
}

// Unpacks both kinds of status message for PmgrStatusFromMessage. The initial kind wraps an
// ordinary status together with flags, while the plain kind passes 0 for the flags. The message
// stays the caller's to release.
void ktpmgr::ApplyStatusMessage(MsgMessageO oMessage)
{
    if (MsgType(oMessage) == PMGR_PROCESS_INITIAL_STATUS_MSG) {
        auto *oInitial = static_cast<PmgrProcessInitialStatusO>(
            BodyOf(oMessage, PMGR_PROCESS_INITIAL_STATUS_MAGIC, PMGR_PROCESS_INITIAL_STATUS_DESCRIPTOR));
        // The shape of the outer object says nothing about the one inside it, so the wrapped
        // status is checked separately.
        if (oInitial == nullptr || !StatusShape(oInitial->oLegacyStatus)) {
            TraceMessageInline(20, 0, eTraceLevelAlways,
                               "Munged initial status object attached to PMGR_PROCESS_INITIAL_STATUS_MSG message.");
        } else {
            PmgrStatusFromMessage(oInitial->oLegacyStatus, oInitial->lStatusFlags, oMessage->oSource);
        }
        ObjRelease(oInitial);
        return;
    }
    auto *oStatus = static_cast<PmgrProcessStatusO>(
        BodyOf(oMessage, PMGR_PROCESS_STATUS_MAGIC, PMGR_PROCESS_STATUS_DESCRIPTOR));
    if (oStatus == nullptr) {
        TraceMessageInline(21, 0, eTraceLevelAlways, "Munged status object attached to PMGR_PROCESS_STATUS_MSG message.");
        return;
    }
    PmgrStatusFromMessage(oStatus, 0, oMessage->oSource);
    ObjRelease(oStatus);
}

/* ---- checks ------------------------------------------------------------------------------------- */

BooleanT PmgrHasShape(const void *oObject, long lMagic, const char *pstrDescriptor)
{
    if (oObject == nullptr || pstrDescriptor == nullptr || !ObjCheckType(oObject, lMagic)) {
        return FALSE;
    }
    const char *pstr = ObjGetDescriptor(oObject);
    return pstr != nullptr && strcmp(pstr, pstrDescriptor) == 0 ? TRUE : FALSE;
}

BooleanT PmgrIsAddress(const void *oObject)
{
    return PmgrHasShape(oObject, MSG_ADDRESS_MAGIC, MSG_ADDRESS_DESCRIPTOR);
}

// Judges by the address alone: local machine, not a channel, id above 0. The map is not asked, so
// TRUE does not mean that the sender is a managed process; SenderRecord tells that.
BooleanT PmgrFromLocalProcess(MsgMessageO oMessage)
{
    if (oMessage == nullptr || !PmgrIsAddress(oMessage->oSource) || MsgIsAChannel(oMessage->oSource)) {
        return FALSE;
    }
    return MsgIsLocalMachine(oMessage->oSource) && MsgGetProcessId(oMessage->oSource) > 0 ? TRUE : FALSE;
}

// Accepts a single path component. For example \"a.tmp\" and \"..a\" pass, while \"../a.tmp\",
// \"/a\", \"..\" and an empty name do not. PmgrProcessChildDeath relies on this before it deletes
// registered files by name.
BooleanT PmgrIsLeafName(const char *pstrName)
{
    if (pstrName == nullptr || *pstrName == '\0' || strchr(pstrName, '/') != nullptr || strcmp(pstrName, ".") == 0 ||
        strcmp(pstrName, "..") == 0) {
        return FALSE;
    }
    return TRUE;
}

// Accepts 1 to 64 characters from a fixed set: \"de_DE.UTF-8\" passes, \"de/DE\" fails on the
// slash.
BooleanT PmgrIsPlainLocale(const char *pstrLocale)
{
    if (pstrLocale == nullptr || *pstrLocale == '\0' || strlen(pstrLocale) > 64) {
        return FALSE;
    }
    for (const char *p = pstrLocale; *p != '\0'; ++p) {
        char c = *p;
        // The ranges are spelled out instead of calling isalnum, whose answer depends on the
        // locale this process runs in.
        bool bOk = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' ||
                   c == '-' || c == '.' || c == '@';
        if (!bOk) {
            return FALSE;
        }
    }
    // Two dots in a row are refused although each dot alone is allowed, so \"a..b\" fails here
    // after passing the loop.
    return strstr(pstrLocale, "..") == nullptr ? TRUE : FALSE;
}

/* ---- ids ----------------------------------------------------------------------------------------- */

ProcIdT PmgrWellKnownId(const char *pstrName)
{
    static const struct {
        const char *pstrName;
        long lId;
    } atWellKnown[] = {
        {"Process Manager", MSG_PROC_ID_PROCESS_MANAGER},
        {"Communication Manager", MSG_PROC_ID_COMMS_MANAGER},
        {"Ketterow Listener", PMGR_ID_LISTENER},
        {"Ketterow Manager", PMGR_ID_KETTEROW_MANAGER},
    };
    for (const auto &t : atWellKnown) {
        if (pstrName != nullptr && strcasecmp(pstrName, t.pstrName) == 0) {
            return static_cast<ProcIdT>(t.lId);
        }
    }
    return 0;
}

// A well-known name gets its fixed id on every call. Any other name, null included, uses up the
// next number of the counter, so two calls with the same name give two ids. Whether a dynamic id
// is still in use is not checked here; PmgrStartLocalProcess skips such ids.
ProcIdT PmgrGetProcessId(const char *pstrName)
{
    long lId = PmgrWellKnownId(pstrName);
    if (lId == 0) {
        NextPidS &t = NextPid();
        if (!t.bOpened) {
            OpenCounter();
        }
        // The upper test wraps the counter: after PMGR_LAST_DYNAMIC_ID is handed out, lNext is one
        // above it and the next call starts again at PMGR_FIRST_DYNAMIC_ID. The lower test catches
        // a bad number read from the file.
        if (t.lNext > PMGR_LAST_DYNAMIC_ID || t.lNext < PMGR_FIRST_DYNAMIC_ID) {
            t.lNext = PMGR_FIRST_DYNAMIC_ID;
        }
        lId = t.lNext++;
        // The file gets the already advanced value, so a manager started later goes on behind this
        // id instead of handing it out again soon. If the write fails, the id is still good and
        // counting continues in memory.
        if (t.iFd >= 0 && !WriteCounter(t.iFd, t.lNext)) {
            TraceMessageInline(40, errno, eTraceLevelAlways, "Failed to write the process id counter");
        }
    }
    TraceMessageInline(41, 0, eTraceLevelNormal, "%ld = PmgrGetProcessId(%s)", lId,
                       pstrName != nullptr ? pstrName : "(null)");
    return static_cast<ProcIdT>(lId);
}

// Goes back to the unopened state. The next dynamic id opens the file again and continues with the
// number stored there; numbering starts over just when no usable number can be read.
void PmgrResetProcessIds()
{
    NextPidS &t = NextPid();
    if (t.iFd >= 0) {
        close(t.iFd);
    }
    t = NextPidS{};
}

/* ---- records ---------------------------------------------------------------------------------------- */

PmgrTaskExtS *PmgrNewTask(MsgAddressO oSource, long lInterfaceType, void *oUserArguments, long lCookie,
                          TaskContextO oContext)
{
    auto *oTask = ObjNew(PmgrTaskExtS, PMGR_TASK_EXT_MAGIC, PMGR_TASK_EXT_DESCRIPTOR, nullptr, MemGetDefaultPoolId());
    if (oTask == nullptr) {
        return nullptr;
    }
    // The field is set just when the reference was obtained, so the task never points to an object
    // it does not hold. The arguments and the context are treated the same way.
    if (oSource != nullptr && ObjIncRefCount(oSource)) {
        oTask->oSource = oSource;
    }
    oTask->lInterfaceType = static_cast<int32_t>(lInterfaceType);
    if (oUserArguments != nullptr && ObjIncRefCount(oUserArguments)) {
        oTask->oUserArguments = oUserArguments;
    }
    oTask->lCookie = static_cast<int32_t>(lCookie);
    if (oContext != nullptr && ObjIncRefCount(oContext)) {
        oTask->oTaskContext = oContext;
    }
    return oTask;
}

// Creates and registers the record of one process. Without oStatus the program is started; with
// it, an OS process that already runs is adopted. Returns 0 or a PMGR_ERROR code. On success the
// caller gets a reference through poControl, and on an error *poControl is left as it was.
long PmgrStartLocalProcess(PmgrProcControlO *poControl, const char *pstrName, const char *pstrLocale,
                           PmgrTaskExtS *oTask, PmgrProcessStatusO oStatus)
{
    if (pstrName == nullptr || *pstrName == '\0') {
        return PMGR_ERROR_INVALID_ARGUMENTS;
    }
    ProcIdT tId = 0;
    /* A dynamic id still in use is skipped; there are never more records than dynamic ids. */
    for (long lTry = 0;; ++lTry) {
        tId = PmgrGetProcessId(pstrName);
        if (tId <= 0) {
            return PMGR_ERROR_INVALID_ARGUMENTS;
        }
        // The manager has no record in the map, so its own id needs a separate test to count as
        // taken.
        if (Lookup(tId) == nullptr && tId != MSG_PROC_ID_PROCESS_MANAGER) {
            break;
        }
        // A well-known name would give the same id again on the next try, so looping is pointless
        // and the start is refused.
        if (tId <= PMGR_LAST_WELL_KNOWN_ID) {
            TraceMessageInline(42, 0, eTraceLevelAlways, "Cannot restart active well-known process");
            return PMGR_ERROR_ALREADY_RUNNING;
        }
        // Ends the search after more tries than there are dynamic ids, by when the counter has
        // been all the way round.
        if (lTry > PMGR_LAST_DYNAMIC_ID) {
            return PMGR_ERROR_NO_SLOT;
        }
    }
    long lSlot = 0;
    if (!PmgrGetFreeProcessSlot(&lSlot)) {
        TraceMessageInline(43, 0, eTraceLevelAlways, "Can't get any more process slots");
        return PMGR_ERROR_NO_SLOT;
    }
    PmgrProcControlO oControl = ObjNew(PmgrProcControlS, PMGR_PROC_CONTROL_MAGIC, PMGR_PROC_CONTROL_DESCRIPTOR,
                                       nullptr, MemGetDefaultPoolId());
    if (oControl == nullptr || !PmgrAssignProcessSlot(lSlot, tId, pstrName)) {
        ObjRelease(oControl);
        return PMGR_ERROR_NO_SLOT;
    }
    oControl->tProcessId = tId;
    oControl->oAddress = LocalAddressOf(tId);
    oControl->pstrName = StrDuplicateIntoPool(pstrName, MemGetDefaultPoolId());
    if (pstrLocale != nullptr) {
        oControl->pstrLocale = StrDuplicateIntoPool(pstrLocale, MemGetDefaultPoolId());
    }
    oControl->lSlot = static_cast<int32_t>(lSlot);
    if (oTask != nullptr && ObjIncRefCount(oTask)) {
        oControl->oPendingTask = oTask;
    }
    oControl->oRegisteredFiles = ListNewFromPool(OBJ_STRING_MAGIC, MemGetDefaultPoolId());
    oControl->oProgressUsers = ListNewFromPool(0, MemGetDefaultPoolId());
    oControl->oNotifyList = ListNewFromPool(MSG_ADDRESS_MAGIC, MemGetDefaultPoolId());
    if (oControl->oAddress == nullptr || oControl->pstrName == nullptr || oControl->oRegisteredFiles == nullptr ||
        oControl->oProgressUsers == nullptr || oControl->oNotifyList == nullptr) {
        // From the successful PmgrAssignProcessSlot on, failing paths must free the slot by its
        // number. PmgrReleaseProcessSlot would not do it, as it frees the slot only of a record
        // that is in the map.
        PmgrFreeProcessSlot(lSlot);
        ObjRelease(oControl);
        return PMGR_ERROR_NO_SLOT;
    }
    if (oStatus != nullptr) {
        // The flag decides how the process is treated later: PmgrAddProcess announces it to the
        // comms manager, and its death is found by PmgrCheckAdopted or its own last status, since
        // it is not a child of the manager.
        oControl->bAdopted = TRUE;
        oControl->eProcType =
            oStatus->eStatus == eProcStatusAdoptThread ? PMGR_PROC_TYPE_THREAD : PMGR_PROC_TYPE_PROCESS;
        oControl->tRealProcessId = oStatus->tRealProcessId;
    } else {
        // The program is started before the record enters the map, so a failed start leaves
        // nothing there to undo.
        long lError = PmgrSpawn(oControl);
        if (lError != 0) {
            PmgrFreeProcessSlot(lSlot);
            ObjRelease(oControl);
            return lError;
        }
    }
    // The map takes a reference of its own. The one from ObjNew then goes to the caller, or is
    // dropped when the caller did not ask for the record.
    PmgrAddProcess(oControl);
    TraceMessageInline(44, 0, eTraceLevelNormal, "%ld = PmgrStartLocalProcess", static_cast<long>(tId));
    if (poControl != nullptr) {
        *poControl = oControl;
    } else {
        ObjRelease(oControl);
    }
    return 0;
}

// Looks up the program in programs.cfg under the process name, key \"unix\", and starts the first
// value as a path below the home directory. The record needs its name and id before the call,
// since the id is passed on to the new process. On an error the record is left for the caller to
// clean up.
long PmgrSpawn(PmgrProcControlO oControl)
{
    if (oControl == nullptr || oControl->pstrName == nullptr || oControl->tProcessId <= 0) {
        return PMGR_ERROR_INVALID_ARGUMENTS;
    }
    StnzKeyT *ptKey = nullptr;
    // A key without a usable first value is treated like a missing key, but it has been handed out
    // by then and must still be released.
    if (!CfgGetKey("programs.cfg", oControl->pstrName, "unix", &ptKey) || ptKey == nullptr ||
        ptKey->lValueCount < 1 || ptKey->apstrValues[0] == nullptr || ptKey->apstrValues[0][0] == '\0') {
        if (ptKey != nullptr) {
            StnzReleaseKey(&ptKey);
        }
        char acText[512];
        snprintf(acText, sizeof acText, "Failed to spawn '%s', unable to resolve name of executable",
                 oControl->pstrName);
        TraceMessageInline(45, 0, eTraceLevelAlways, "%s", acText);
        PmgrLogToAllServers(acText, PMGR_LOG_ERROR, nullptr);
        return PMGR_ERROR_NO_PROGRAM;
    }
    char *pstrPath = PathHomeBuild(ptKey->apstrValues[0], nullptr);
    StnzReleaseKey(&ptKey);
    ProcProcessInfoT tInfo{};
    if (pstrPath == nullptr || !ProcStartProcess(&tInfo, pstrPath, oControl->tProcessId)) {
        char acText[1024];
        snprintf(acText, sizeof acText, "Failed to spawn '%s' (%s)", oControl->pstrName,
                 pstrPath != nullptr ? pstrPath : "");
        TraceMessageInline(46, errno, eTraceLevelAlways, "%s", acText);
        PmgrLogToAllServers(acText, PMGR_LOG_ERROR, nullptr);
        if (pstrPath != nullptr) {
            MemFree(pstrPath);
        }
        return PMGR_ERROR_SPAWN_FAILED;
    }
    MemFree(pstrPath);
    // PmgrCheckChildren finds the record of an exited child by this OS id together with the type
    // PMGR_PROC_TYPE_PROCESS. Without both, the death would go unnoticed.
    oControl->tRealProcessId = static_cast<int32_t>(tInfo.tRealProcessId);
    oControl->tHandle = tInfo.tHandle;
    oControl->eProcType = PMGR_PROC_TYPE_PROCESS;
    return 0;
}

// Puts the record into the map under its id with a reference for the map, so the caller still owns
// its own. The manager's own record is kept out.
void PmgrAddProcess(PmgrProcControlO oControl)
{
    if (oControl == nullptr || oControl->tProcessId == MSG_PROC_ID_PROCESS_MANAGER) {
        return;
    }
    TraceMessageInline(47, 0, eTraceLevelNormal, "PmgrAddProcess(%p) %ld %ld %ld", static_cast<void *>(oControl),
                       static_cast<long>(oControl->tProcessId), static_cast<long>(oControl->tRealProcessId),
                       static_cast<long>(oControl->eProcType));
    auto &tMap = Map();
    auto it = tMap.find(oControl->tProcessId);
    if (it != tMap.end()) {
        // The map's old reference goes before the new one is taken. Adding a record that is
        // already there therefore works only while the caller holds a reference too.
        ObjRelease(it->second);
        tMap.erase(it);
    }
    ObjIncRefCount(oControl);
    tMap[oControl->tProcessId] = oControl;
    // Adopted processes are announced to the comms manager. If that fails it is just traced, and
    // the record stays in the map.
    if (oControl->bAdopted) {
        auto *oRegister = ObjNew(PmgrRegisterProcessS, PMGR_REGISTER_PROCESS_MAGIC, PMGR_REGISTER_PROCESS_DESCRIPTOR,
                                 nullptr, MemGetDefaultPoolId());
        if (oRegister != nullptr) {
            oRegister->tProcessId = oControl->tProcessId;
            oRegister->tRealProcessId = oControl->tRealProcessId;
            oRegister->eProcType = oControl->eProcType;
            if (!SendTo(MsgCommMgrAddress(), PMGR_REGISTER_PROCESS_MSG, oRegister)) {
                TraceMessageInline(48, 0, eTraceLevelAlways, "Failed to register process %ld",
                                   static_cast<long>(oControl->tProcessId));
            }
            ObjRelease(oRegister);
        }
    }
}

// Lends the record of a local process. For a channel, a foreign machine or something that is no
// address, *poControl is not written, so callers set it to null beforehand.
BooleanT PmgrFindProcess(PmgrProcControlO *poControl, MsgAddressO oAddress)
{
    if (!PmgrIsAddress(oAddress) || MsgIsAChannel(oAddress) || !MsgIsLocalMachine(oAddress)) {
        return FALSE;
    }
    return PmgrFindPID(poControl, MsgGetProcessId(oAddress));
}

// Unlike the early exits of PmgrFindProcess, this writes *poControl on a miss too, as null. The
// record is lent, without a new reference.
BooleanT PmgrFindPID(PmgrProcControlO *poControl, ProcIdT tProcessId)
{
    PmgrProcControlO oControl = Lookup(tProcessId);
    if (poControl != nullptr) {
        *poControl = oControl;
    }
    return oControl != nullptr ? TRUE : FALSE;
}

void PmgrWalkProcessMap(PmgrWalkFnT fnCallback, void *pArgument)
{
    /* The callback may start or end processes: walk a snapshot, skipping records that went meanwhile. */
    std::vector<PmgrProcControlO> vRecords;
    for (auto &t : Map()) {
        ObjIncRefCount(t.second);
        vRecords.push_back(t.second);
    }
    bool bGoOn = true;
    for (PmgrProcControlO oControl : vRecords) {
        // After the callback has returned FALSE the loop still runs to its end, just to drop the
        // references of the snapshot. Processes started during the walk are not visited.
        if (bGoOn && InMap(oControl)) {
            bGoOn = fnCallback(oControl, pArgument) != FALSE;
        }
        ObjRelease(oControl);
    }
}

// The manager itself is not counted, as it has no record in the map.
long PmgrProcessCount()
{
    return static_cast<long>(Map().size());
}

// Just drops the map's references. It ends no process, frees no slot and sends no death notice.
void PmgrReleaseProcessMap()
{
    auto &tMap = Map();
    for (auto &t : tMap) {
        ObjRelease(t.second);
    }
    tMap.clear();
}

/* ---- status ------------------------------------------------------------------------------------------------- */

void PmgrStatusFromMessage(PmgrProcessStatusO oStatus, long lStatusFlags, MsgAddressO oSource)
{
    if (!StatusShape(oStatus) || !PmgrIsAddress(oSource)) {
        return;
    }
    if (oStatus->eStatus == eProcStatusAdoptMe || oStatus->eStatus == eProcStatusAdoptThread) {
        TraceMessageInline(50, 0, eTraceLevelNormal, "Pmgr to adopt local process");
        /* An adopted process names an OS process of its own that nobody else is managed as. */
        bool bKnownPid = false;
        for (auto &t : Map()) {
            bKnownPid = bKnownPid || t.second->tRealProcessId == oStatus->tRealProcessId;
        }
        // An OS id of 0 or below would make the later kill() probe ask about process groups, and 1
        // is the init process. The sender must not have an id yet, so a process that is already
        // managed cannot ask to be adopted a second time.
        if (oStatus->tRealProcessId <= 1 || bKnownPid || MsgGetProcessId(oSource) != MSG_PROC_ID_NONE) {
            TraceMessageInline(51, 0, eTraceLevelAlways, "Refusing adoption of OS process %ld from %ld",
                               static_cast<long>(oStatus->tRealProcessId), static_cast<long>(MsgGetProcessId(oSource)));
            return;
        }
        PmgrProcControlO oControl = nullptr;
        // \"Adopted\" is no well-known name, so each adopted process gets a dynamic id and is not
        // restarted when it dies.
        long lError = PmgrStartLocalProcess(&oControl, "Adopted", nullptr, nullptr, oStatus);
        if (lError != 0) {
            TraceMessageInline(52, lError, eTraceLevelAlways, "Failed to adopt process (error %ld)", lError);
            return;
        }
        oControl->lStatusFlags = static_cast<int32_t>(lStatusFlags);
        // The same status is now applied to the new record, where an adoption request takes the
        // ALIVE path and brings the process its locale and attach order.
        PmgrProcessStatus(oControl, oStatus);
        ObjRelease(oControl);
        return;
    }
    PmgrProcControlO oControl = nullptr;
    if (!PmgrFindProcess(&oControl, oSource)) {
        // Such a status can come from a process whose record has already been removed, so it is
        // traced and dropped.
        TraceMessageInline(53, 0, eTraceLevelNormal, "got a process status from an unknown process %s:%ld",
                           MsgGetMachineName(oSource), static_cast<long>(MsgGetProcessId(oSource)));
        return;
    }
    PmgrProcessStatus(oControl, oStatus);
}

// The state machine. The usual way is CREATING, by ALIVE to INITIALIZING, then by TASK_REQUIRED to
// BUSY or READY, or by ACTIVE to BUSY. A status that does not fit the current state is traced and
// changes nothing, while ABOUT_TO_DIE and RESTART_SERVICE are taken in any state.
void PmgrProcessStatus(PmgrProcControlO oControl, PmgrProcessStatusO oStatus)
{
    if (oControl == nullptr || !StatusShape(oStatus)) {
        return;
    }
    // Held to the end, because handling a death below removes the record from the map and with it
    // the map's reference.
    ObjIncRefCount(oControl);
    ProcStateE eState = PmgrGetState(oControl);
    long lId = oControl->tProcessId;
    switch (oStatus->eStatus) {
    case eProcStatusAlive:
    case eProcStatusAdoptMe:
    case eProcStatusAdoptThread: {
        // ALIVE belongs to CREATING, but a well-known process may also send it while BUSY and then
        // runs through the initialization again.
        if (!(eState == eProcStateCreating || (eState == eProcStateBusy && lId <= PMGR_LAST_WELL_KNOWN_ID))) {
            TraceMessageInline(60, 0, eTraceLevelAlways, "got an ALIVE from a process in state %ld not CREATING",
                               static_cast<long>(eState));
            break;
        }
        // Somebody asked for this service and has been waiting for it to come up. The request is
        // answered and cleared, so PmgrProcessChildDeath does not answer it a second time.
        if (oControl->oTaskRequestMessage != nullptr) {
            PmgrReturnServiceData(static_cast<MsgMessageO>(oControl->oTaskRequestMessage),
                                  static_cast<PmgrGiveServiceATaskExtO>(oControl->oTaskRequest), oControl->oAddress, 0,
                                  oControl->lSecurityCookie);
            ObjRelease(oControl->oTaskRequestMessage);
            oControl->oTaskRequestMessage = nullptr;
            if (oControl->oTaskRequest != nullptr) {
                ObjRelease(oControl->oTaskRequest);
                oControl->oTaskRequest = nullptr;
            }
        }
        if (oControl->pstrLocale != nullptr) {
            auto *oLocale = ObjNew(PmgrSetLocaleS, PMGR_SET_LOCALE_MAGIC, PMGR_SET_LOCALE_DESCRIPTOR, nullptr,
                                   MemGetDefaultPoolId());
            if (oLocale != nullptr) {
                oLocale->pstrLocale = StrDuplicateIntoPool(oControl->pstrLocale, MemGetDefaultPoolId());
                TraceMessageInline(61, 0, eTraceLevelNormal, "Set process '%s:%ld' locale to '%s'",
                                   MsgGetMachineName(oControl->oAddress), lId, oControl->pstrLocale);
                if (!SendTo(oControl->oAddress, PMGR_SET_LOCALE_MSG, oLocale)) {
                    TraceMessageInline(62, 0, eTraceLevelAlways, "Failed to send locale to new task (%s)",
                                       oControl->pstrName);
                }
                ObjRelease(oLocale);
            }
        }
        long lProgress = 0;
        // Slot 0 means no progress buffer. One is fetched when the process asks for it and has
        // none yet; if none is free, the attach order goes out with 0 and the start continues.
        if (oStatus->bProgress && oControl->lProgressSlot == 0 && PmgrGetProgressBuffer(&lProgress)) {
            oControl->lProgressSlot = static_cast<int32_t>(lProgress);
            oControl->lProgressUseCount = 1;
        }
        PmgrAttachToUnixShmO oOrder = nullptr;
        if (PmgrMakeAttachOrder(&oOrder, oControl, oStatus->bViewer, oControl->lProgressSlot)) {
            if (!SendTo(oControl->oAddress, PMGR_ATTACH_TO_SHM_MSG, oOrder)) {
                TraceMessageInline(63, 0, eTraceLevelAlways, "Failed to send the attach order to %ld", lId);
            }
            ObjRelease(oOrder);
        } else {
            TraceMessageInline(64, 0, eTraceLevelAlways, "Failed to make the attach order for %ld", lId);
        }
        // The state advances even when the locale or the attach order could not be sent; those
        // failures are just traced.
        PmgrSetState(oControl, eProcStateInitializing);
        break;
    }
    case eProcStatusTaskRequired:
        if (eState == eProcStateInitializing || eState == eProcStateBusy) {
            // The pending task is handed over once. A process started with a task goes to BUSY on
            // its first TASK_REQUIRED; on the second, sent when it wants more work, nothing is
            // pending and it becomes READY.
            if (oControl->oPendingTask != nullptr) {
                SendTo(oControl->oAddress, PMGR_TASK_MSG, oControl->oPendingTask);
                ObjRelease(oControl->oPendingTask);
                oControl->oPendingTask = nullptr;
                PmgrSetState(oControl, eProcStateBusy);
            } else {
                PmgrSetState(oControl, eProcStateReady);
            }
        } else {
            TraceMessageInline(65, 0, eTraceLevelAlways, "Got a message TASK_REQUIRED but the process is in state %d",
                               static_cast<int>(eState));
        }
        break;
    case eProcStatusActive:
        if (eState == eProcStateInitializing) {
            PmgrSetState(oControl, eProcStateBusy);
        } else {
            TraceMessageInline(66, 0, eTraceLevelAlways,
                               "got an ACTIVE message when the task was not in state of INITIALIZING");
        }
        break;
    case eProcStatusAboutToDie:
        PmgrSetState(oControl, eProcStateDying);
        // An adopted process is not a child, so no wait status will ever come for it and its death
        // is handled now. For a spawned one the state changes and PmgrCheckChildren does the rest
        // once the process has exited.
        if (oControl->bAdopted) {
            PmgrProcessChildDeath(oControl);
        }
        break;
    case eProcStatusRestartService:
        // A dynamic process is not restarted, so its request is treated like ABOUT_TO_DIE. A
        // well-known one just changes state here; the restart follows in PmgrProcessChildDeath
        // when its exit is seen.
        if (lId > PMGR_LAST_WELL_KNOWN_ID) {
            PmgrSetState(oControl, eProcStateDying);
            if (oControl->bAdopted) {
                PmgrProcessChildDeath(oControl);
            }
        } else {
            PmgrSetState(oControl, eProcStateRestartService);
        }
        break;
    default:
        TraceMessageInline(67, 0, eTraceLevelAlways, "Got an unknown status %ld", static_cast<long>(oStatus->eStatus));
        break;
    }
    ObjRelease(oControl);
}

/* ---- death ------------------------------------------------------------------------------------------------------ */

void PmgrCheckChildren()
{
    for (;;) {
        int iStatus = 0;
        pid_t tPid = waitpid(-1, &iStatus, WNOHANG);
        if (tPid <= 0) {
            return;
        }
        std::vector<PmgrProcControlO> vDead;
        for (auto &t : Map()) {
            // Matches are collected with references first, since handling a death changes the map
            // and would break the iteration. Adopted threads are left out even if their OS id
            // matches.
            if (t.second->tRealProcessId == tPid && t.second->eProcType == PMGR_PROC_TYPE_PROCESS) {
                ObjIncRefCount(t.second);
                vDead.push_back(t.second);
            }
        }
        for (PmgrProcControlO oControl : vDead) {
            if (InMap(oControl)) {
                TraceMessageInline(70, 0, eTraceLevelAlways, "Process %ld exited with status %d",
                                   static_cast<long>(oControl->tProcessId), iStatus);
                // iStatus is the raw wait status, not the exit code. On Linux exit(1) gives 256
                // and death by signal 9 gives 9 without a core dump, so anything but a plain
                // exit(0) counts as abnormal.
                oControl->bAbnormalExit = iStatus != 0 ? TRUE : FALSE;
                /* The OS process is gone: nothing may signal its id again. */
                ApplyQueuedStatus(oControl);
                // One of the queued statuses may already have led to the death handling, so the
                // record is checked again.
                if (InMap(oControl)) {
                    PmgrProcessChildDeath(oControl);
                }
            }
            ObjRelease(oControl);
        }
    }
}

// Finds adopted processes that vanished without a word; they are no children of the manager, so
// waitpid cannot report them. Each death can change the map, so the search starts from the
// beginning after every find and ends when a pass finds none.
void PmgrCheckAdopted()
{
    for (;;) {
        PmgrProcControlO oDead = nullptr;
        for (auto &t : Map()) {
            PmgrProcControlO o = t.second;
            // Signal 0 sends nothing and just checks that the process exists. Only ESRCH means it
            // is gone; EPERM, for example, means that it exists but belongs to someone else.
            // Zombies are passed over, since their death is already being handled.
            if (o->bAdopted && PmgrGetState(o) != eProcStateZombie && o->tRealProcessId > 1 &&
                kill(o->tRealProcessId, 0) != 0 && errno == ESRCH) {
                oDead = o;
                break;
            }
        }
        if (oDead == nullptr) {
            return;
        }
        ObjIncRefCount(oDead);
        TraceMessageInline(71, 0, eTraceLevelAlways, "Adopted process %ld at %p has died",
                           static_cast<long>(oDead->tProcessId), static_cast<void *>(oDead));
        ApplyQueuedStatus(oDead);
        if (InMap(oDead)) {
            PmgrProcessChildDeath(oDead);
        }
        ObjRelease(oDead);
    }
}

// Everything that follows a death, in a fixed order: answer the open request, tell the watchers,
// clean up files and semaphores, then release or restart. The cleanup goes by process id and must
// be over before a successor starts under the same id. A record no longer in the map is ignored,
// so a second call does no harm.
void PmgrProcessChildDeath(PmgrProcControlO oControl)
{
    if (!InMap(oControl)) {
        return;
    }
    ObjIncRefCount(oControl);
    TraceMessageInline(72, 0, eTraceLevelNormal, "PmgrProcessChildDeath(%p)", static_cast<void *>(oControl));
    /* Mark it a zombie first: nested handling (messages sent below) never treats it again. */
    PmgrSetState(oControl, eProcStateZombie);
    if (!gbShutdown && oControl->bAbnormalExit) {
        DumpTrace(oControl);
    }
    // A request that no ALIVE status has answered yet is answered now, or it would vanish with the
    // record and the asker would hear nothing.
    if (oControl->oTaskRequestMessage != nullptr) {
        PmgrReturnServiceData(static_cast<MsgMessageO>(oControl->oTaskRequestMessage),
                              static_cast<PmgrGiveServiceATaskExtO>(oControl->oTaskRequest), oControl->oAddress, 0,
                              oControl->lSecurityCookie);
        ObjRelease(oControl->oTaskRequestMessage);
        oControl->oTaskRequestMessage = nullptr;
        if (oControl->oTaskRequest != nullptr) {
            ObjRelease(oControl->oTaskRequest);
            oControl->oTaskRequest = nullptr;
        }
    }
    auto *oDied = ObjNew(PmgrProcessDiedS, PMGR_PROCESS_DIED_MAGIC, PMGR_PROCESS_DIED_DESCRIPTOR, nullptr,
                         MemGetDefaultPoolId());
    if (oDied != nullptr) {
        // The notice keeps a reference of its own to the address, released with the notice. One
        // notice object serves all watchers.
        ObjIncRefCount(oControl->oAddress);
        oDied->oAddress = oControl->oAddress;
        for (ListNodeO oNode = oControl->oNotifyList != nullptr ? oControl->oNotifyList->oFirst : nullptr;
             oNode != nullptr; oNode = oNode->oNext) {
            SendTo(static_cast<MsgAddressO>(oNode->oData), PMGR_PROCESS_DIED_MSG, oDied);
        }
        ObjRelease(oDied);
    }
    // The dead process may have been a watcher itself. A restarted service has an equal address,
    // so an entry left behind would bring it notices it never asked for.
    PmgrRemoveDeadProcessFromNotifyList(oControl->oAddress);
    for (ListNodeO oNode = oControl->oRegisteredFiles != nullptr ? oControl->oRegisteredFiles->oFirst : nullptr;
         oNode != nullptr; oNode = oNode->oNext) {
        const char *pstrName = ObjGetString(oNode->oData);
        // The name was registered by the process, so anything but a plain file name is skipped.
        if (PmgrIsLeafName(pstrName)) {
            FileTmpDelete(pstrName);
        }
    }
    FileTmpDeleteOwnedFiles(oControl->tProcessId);
    RemoveSemaphores(oControl);
    // The manager does not go on without the comms or the network manager: it exits instead of
    // restarting them. During a shutdown their death is expected.
    if (!gbShutdown) {
        if (oControl->tProcessId == MSG_PROC_ID_COMMS_MANAGER) {
            TraceMessageInline(73, 0, eTraceLevelAlways, "Comms manager has died, exiting...");
            PmgrExit(1);
        }
        if (oControl->tProcessId == MSG_PROC_ID_NETWORK_MANAGER) {
            TraceMessageInline(74, 0, eTraceLevelAlways, "Network manager has died, exiting...");
            PmgrExit(1);
        }
    }
    TraceMessageInline(75, 0, eTraceLevelNormal, "Process %ld in slot %ld status %d",
                       static_cast<long>(oControl->tProcessId), static_cast<long>(oControl->lSlot),
                       static_cast<int>(PmgrGetState(oControl)));
    PmgrSodTaskO oEntry = PmgrSodEntryWaitingFor(oControl->tProcessId);
    if (oEntry != nullptr) {
        TraceMessageInline(76, 0, eTraceLevelAlways, "Start of day process '%s' has died", oEntry->pstrName);
        // The death of an optional program is just traced; for any other, start of day has failed.
        if (!oEntry->bOptional) {
            PmgrFailStartOfDay(oEntry->pstrName, "has died");
        }
    }
    // Only well-known processes are restarted, and only while a process table exists and no
    // shutdown runs. A dead listener comes back under its old id, whereas an adopted process,
    // whose id is dynamic, is simply released.
    if (PmgrProcessTable() == nullptr || gbShutdown || oControl->tProcessId > PMGR_LAST_WELL_KNOWN_ID) {
        PmgrReleaseProcessSlot(oControl);
    } else {
        RestartService(oControl);
    }
    ObjRelease(oControl);
}

// Gives back the progress buffer, the process slot and the map's reference. Each part is checked
// first, so a second call changes nothing. The map's reference may be the last one, so a caller
// that goes on using the record needs its own.
void PmgrReleaseProcessSlot(PmgrProcControlO oControl)
{
    if (oControl == nullptr) {
        return;
    }
    if (oControl->lProgressSlot != 0) {
        PmgrReleaseProgressBuffer(oControl->lProgressSlot);
        oControl->lProgressSlot = 0;
        oControl->lProgressUseCount = 0;
    }
    if (InMap(oControl)) {
        PmgrFreeProcessSlot(oControl->lSlot);
        auto it = Map().find(oControl->tProcessId);
        // The entry leaves the map before its reference is dropped, so the map never points to a
        // freed record.
        PmgrProcControlO oHeld = it->second;
        Map().erase(it);
        ObjRelease(oHeld);
    }
}

/* ---- death notices -------------------------------------------------------------------------------------------------- */

BooleanT PmgrAddToDeathNotifyList(MsgAddressO oWatcher, MsgAddressO oWatched)
{
    if (!PmgrIsAddress(oWatcher) || !PmgrIsAddress(oWatched)) {
        return FALSE;
    }
    TraceMessageInline(80, 0, eTraceLevelNormal, "Notify %s:%ld if %s:%ld dies", MsgGetMachineName(oWatcher),
                       static_cast<long>(MsgGetProcessId(oWatcher)), MsgGetMachineName(oWatched),
                       static_cast<long>(MsgGetProcessId(oWatched)));
    PmgrProcControlO oControl = nullptr;
    // A zombie still has its record, but its list may have been walked already, so a watcher added
    // now could miss the notice.
    if (PmgrFindProcess(&oControl, oWatched) && PmgrGetState(oControl) != eProcStateZombie) {
        return ListAddUniqueItem(oControl->oNotifyList, AddressesEqual, oWatcher);
    }
    TraceMessageInline(81, 0, eTraceLevelNormal, "can't add to notify on death list, unknown process");
    auto *oDied = ObjNew(PmgrProcessDiedS, PMGR_PROCESS_DIED_MAGIC, PMGR_PROCESS_DIED_DESCRIPTOR, nullptr,
                         MemGetDefaultPoolId());
    if (oDied != nullptr) {
        ObjIncRefCount(oWatched);
        oDied->oAddress = oWatched;
        SendTo(oWatcher, PMGR_PROCESS_DIED_MSG, oDied);
        ObjRelease(oDied);
    }
    return FALSE;
}

// Returns TRUE just when an entry was really taken off. Watchers are added uniquely, so removing
// the first match is enough.
BooleanT PmgrRemoveFromDeathNotifyList(MsgAddressO oWatcher, MsgAddressO oWatched)
{
    PmgrProcControlO oControl = nullptr;
    if (!PmgrFindProcess(&oControl, oWatched)) {
        TraceMessageInline(82, 0, eTraceLevelNormal, "Can't remove from notify on death list -  unknown process");
        return FALSE;
    }
    if (RemoveFirst(oControl->oNotifyList, [oWatcher](void *oItem) { return AddressesEqual(oItem, oWatcher) != 0; })) {
        TraceMessageInline(83, 0, eTraceLevelNormal, "Successfully cancelled death notification");
        return TRUE;
    }
    TraceMessageInline(84, 0, eTraceLevelNormal,
                       "Cannot cancel death notification - failed to find process on list of process to be notified");
    return FALSE;
}

void PmgrRemoveDeadProcessFromNotifyList(MsgAddressO oAddress)
{
    for (auto &t : Map()) {
        if (RemoveFirst(t.second->oNotifyList, [oAddress](void *oItem) { return AddressesEqual(oItem, oAddress) != 0; })) {
            TraceMessageInline(85, 0, eTraceLevelVerbose,
                               "Successfully cancelled death notification for dead process %d from %d",
                               static_cast<int>(MsgGetProcessId(oAddress)), static_cast<int>(t.first));
        }
    }
}

// Just asks. State, slot and map entry stay as they are until the process reports ABOUT_TO_DIE or
// its exit is noticed. The record must not be null.
void PmgrTerminateProcess(PmgrProcControlO oControl)
{
    TraceMessageInline(86, 0, eTraceLevelNormal, "Ask process %ld to die", static_cast<long>(oControl->tProcessId));
    SendTo(oControl->oAddress, PMGR_KILL_YOURSELF_MSG, nullptr);
}

