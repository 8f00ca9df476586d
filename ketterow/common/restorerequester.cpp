/*
 * restorerequester.cpp - whom a restore's requester believes: see
 * restorerequester.h.
 */
#include "restorerequester.h"

#include "mem.h"
#include "msgapi.h"
#include "msgtypes.h"
#include "objwrap.h"
#include "sysbase.h"
#include "trace.h"

// Sorts restore messages by sender around one fact, whether m_oAddress is set. While it is null,
// TaskMessage keeps messages in m_vHeld, each with a reference of its own; TaskReturn stores the
// address and replays that list through the callback, and from then on TaskMessage passes on or
// drops at once. Reset gives back the address and the held references, which returns the object to
// the first state. The members have no lock, so calls on one object must not overlap.
KT_TRACE_MODULE("KTRESREQ")

KtRestoreRequester::KtRestoreRequester(FromTaskFnT fnFromTask) : m_fnFromTask(std::move(fnFromTask)) {}

KtRestoreRequester::~KtRestoreRequester()
{
    Reset();
}

// Pointer and list are cleared after the releases, so the destructor's call after an explicit one
// releases nothing twice.
void KtRestoreRequester::Reset()
{
    for (MsgMessageO oHeld : m_vHeld) {
        ObjRelease(oHeld);
    }
    m_vHeld.clear();
    if (m_oAddress != nullptr) {
        ObjRelease(m_oAddress);
        m_oAddress = nullptr;
    }
}

bool KtRestoreRequester::FromLocalManager(MsgMessageO oMessage)
{
    MsgAddressO oManager = nullptr;
    // A failed creation skips the comparison and gives false; the null test below makes the
    // release right whichever of the two said no.
    bool bFrom = MsgCreateAddress(&oManager, SysLocalMachineName(), MSG_PROC_ID_PROCESS_MANAGER) &&
                 MsgIsFrom(oMessage, oManager);
    if (oManager != nullptr) {
        ObjRelease(oManager);
    }
    return bFrom;
}

void KtRestoreRequester::Dropped(MsgMessageO oMessage, const char *pstrWhy)
{
    const char *pstrMachine = oMessage->oSource != nullptr ? MsgGetMachineName(oMessage->oSource) : nullptr;
    TraceMessageInline(1, 0, eTraceLevelAlways, "Message %ld from %s:%ld dropped: %s",
                       static_cast<long>(MsgType(oMessage)), pstrMachine != nullptr ? pstrMachine : "(none)",
                       oMessage->oSource != nullptr ? static_cast<long>(MsgGetProcessId(oMessage->oSource)) : -1L,
                       pstrWhy);
}

bool KtRestoreRequester::Result(MsgMessageO oMessage, long *plResult)
{
    void *oResult = nullptr;
    // *plResult is written only on success; otherwise the caller's value stands.
    if (!MsgGetObject(&oResult, oMessage, OBJ_INTEGER_MAGIC)) {
        return false;
    }
    *plResult = ObjGetInteger(oResult);
    ObjRelease(oResult);
    return true;
}

bool KtRestoreRequester::FromTask(MsgMessageO oMessage) const
{
    return m_oAddress != nullptr && MsgIsFrom(oMessage, m_oAddress);
}

void KtRestoreRequester::TaskMessage(MsgMessageO oMessage)
{
    if (m_oAddress != nullptr) {
        if (FromTask(oMessage)) {
            m_fnFromTask(oMessage);
        } else {
            Dropped(oMessage, "not the restore process");
        }
        return;
    }
    // The size is tested first, so with 1024 held the next message takes no reference that would
    // have to be given back.
    if (m_vHeld.size() >= KT_RESTORE_REQUESTER_MAX_HELD || !ObjIncRefCount(oMessage)) {
        Dropped(oMessage, "too many messages before the task return");
        return;
    }
    m_vHeld.push_back(oMessage);
}

KtRestoreRequester::ReturnE KtRestoreRequester::TaskReturn(MsgMessageO oMessage, long *plError)
{
    *plError = 0;
    if (!FromLocalManager(oMessage)) {
        Dropped(oMessage, "a task return not from the process manager");
        return ReturnE::eDropped;
    }
    if (m_oAddress != nullptr) {
        Dropped(oMessage, "the task was returned before");
        return ReturnE::eDropped;
    }
    PmgrGiveServiceATaskReturnO oReturn = nullptr;
    if (!MsgGetObject(&oReturn, oMessage, PMGR_GIVE_SERVICE_A_TASK_RETURN_MAGIC)) {
        Dropped(oMessage, "no task return in it");
        return ReturnE::eDropped;
    }
    // The address is reached through oReturn, which is released below, so it needs a reference of
    // its own first.
    bool bTaken = oReturn->bSuccess && ObjCheckType(oReturn->oAddress, MSG_ADDRESS_MAGIC) &&
                  ObjIncRefCount(oReturn->oAddress);
    if (bTaken) {
        m_oAddress = oReturn->oAddress;
    }
    *plError = oReturn->lErrorCode;
    ObjRelease(oReturn);
    if (!bTaken) {
        TraceMessageInline(2, *plError, eTraceLevelAlways, "Restore task refused (error %ld)", *plError);
        // m_oAddress stays null on a refusal, so a later task return can still be taken.
        for (MsgMessageO oHeld : m_vHeld) {
            ObjRelease(oHeld);
        }
        m_vHeld.clear();
        return ReturnE::eRefused;
    }
    TraceMessageInline(3, 0, eTraceLevelNormal, "Restore runs in %s:%ld", MsgGetMachineName(m_oAddress),
                       static_cast<long>(MsgGetProcessId(m_oAddress)));
    std::vector<MsgMessageO> vHeld;
    // Swapped out because a handler may call Reset, which would release the very list being
    // walked. If it resets on the second of five, m_oAddress is null, so the last three are
    // dropped but still released here, and the result is eTaken all the same.
    vHeld.swap(m_vHeld);
    for (size_t i = 0; i < vHeld.size(); ++i) {
        /* A handler may reset the requester (a result ends the restore): the rest is dropped then. */
        if (FromTask(vHeld[i])) {
            m_fnFromTask(vHeld[i]);
        } else {
            Dropped(vHeld[i], "not the restore process");
        }
        ObjRelease(vHeld[i]);
    }
    return ReturnE::eTaken;
}

void KtRestoreRequester::SendExit() const
{
    if (m_oAddress != nullptr) {
        MsgSendObject(m_oAddress, KT_RESTORE_EXIT_MSG, nullptr);
    }
}
