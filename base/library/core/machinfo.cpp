/*
 * machinfo.cpp - facts about machines.  The local machine's facts are
 * configuration settings (configure.cfg, version.cfg, [Details]); another
 * machine's facts are keys of its stanza in <home>/etc/machines.dat, read
 * afresh on every call.  Whether another machine is known at all is asked
 * of the network manager (process 3 of the local machine), with a time
 * limit.
 */
#include "machinfo.h"

#include <cstdio>
#include <cstring>
#include <string>

#include "cfg.h"
#include "holders.h"
#include "list.h"
#include "mem.h"
#include "msgapi.h"
#include "msgtypes.h"
#include "msgwait.h"
#include "objwrap.h"
#include "path.h"
#include "stnz.h"
#include "stnzfile.h"
#include "strbase.h"
#include "sysbase.h"
#include "sysinternal.h"
#include "trace.h"

KT_TRACE_MODULE("MACHINFO")

using ktsys::CopyToPool;
using ktsys::Printable;

namespace {

constexpr const char *kConfigureFile = "configure.cfg";
constexpr const char *kVersionFile = "version.cfg";
constexpr const char *kDetails = "Details";

/* The version text of the last call, process-wide. */
char gacVersionText[32];

bool IsLocal(const char *pstrMachine)
{
    const char *pstrLocal = SysLocalMachineName();
    return pstrMachine != nullptr && pstrLocal != nullptr && StrCompareNoCase(pstrMachine, pstrLocal) == 0;
}

/* Another machine's stanza of machines.dat (empty when there is none), released on every way out. */
kt::HeldStanza MachineStanza(const char *pstrMachine)
{
    kt::HeldStanza tStanza;
    if (pstrMachine == nullptr) {
        TraceMessageInline(1, 1, eTraceLevelAlways, "Have no info for machine '%s'", Printable(pstrMachine));
        return tStanza;
    }
    kt::HeldText tPath(PathHomeBuild(MACHINFO_MACHINES_DIR, MACHINFO_MACHINES_FILE, nullptr));
    if (tPath && StnzLoadStanzaFromFile(&tStanza.Ref(), tPath.Get(), nullptr, pstrMachine)) {
        TraceMessageInline(2, 0, eTraceLevelLibNormal, "Loaded details for machine '%s'", pstrMachine);
    } else {
        tStanza.Reset();
        TraceMessageInline(3, 1, eTraceLevelAlways, "Have no info for machine '%s'", pstrMachine);
    }
    return tStanza;
}

/* A key's number, the default when it is missing or does not parse. */
long StanzaInteger(StnzT *pStanza, const char *pstrKey, long lDefault)
{
    long lValue = lDefault;
    if (!StnzGetInteger(pStanza, pstrKey, lDefault, &lValue)) {
        lValue = lDefault;
    }
    return lValue;
}

long LocalInteger(const char *pstrFile, const char *pstrKey, long lDefault)
{
    long lValue = lDefault;
    if (!CfgGetInteger(&lValue, pstrFile, kDetails, pstrKey, lDefault)) {
        lValue = lDefault;
    }
    return lValue;
}

/*
 * One numeric fact: version.cfg or configure.cfg for the local machine,
 * the machine's stanza otherwise.  FALSE (the result untouched) when
 * another machine has no stanza.
 */
BooleanT NumericFact(long *plResult, const char *pstrMachine, const char *pstrLocalFile, const char *pstrLocalKey,
                     const char *pstrRemoteKey, long lDefault)
{
    long lValue;
    if (IsLocal(pstrMachine)) {
        lValue = LocalInteger(pstrLocalFile, pstrLocalKey, lDefault);
    } else {
        kt::HeldStanza tStanza = MachineStanza(pstrMachine);
        if (tStanza.Get() == nullptr) {
            return FALSE;
        }
        lValue = StanzaInteger(tStanza.Get(), pstrRemoteKey, lDefault);
        TraceMessageInline(4, 0, eTraceLevelLibNormal, "%s = '%ld'", pstrRemoteKey, lValue);
    }
    if (plResult != nullptr) {
        *plResult = lValue;
    }
    return TRUE;
}

/*
 * A text fact of configure.cfg or the machine's stanza, with the default
 * handed out when the key is missing.  *pbKeyFound tells whether the key
 * was there.  FALSE when another machine has no stanza.
 */
BooleanT TextFact(char **ppstrResult, bool *pbKeyFound, const char *pstrMachine, const char *pstrKey,
                  const char *pstrDefault)
{
    char *pstrValue = nullptr;
    if (IsLocal(pstrMachine)) {
        *pbKeyFound = CfgGetString(&pstrValue, kConfigureFile, kDetails, pstrKey, pstrDefault) != FALSE;
    } else {
        kt::HeldStanza tStanza = MachineStanza(pstrMachine);
        if (tStanza.Get() == nullptr) {
            return FALSE;
        }
        *pbKeyFound = StnzGetKey(nullptr, tStanza.Get(), pstrKey) != FALSE;
        if (!StnzGetString(tStanza.Get(), pstrKey, pstrDefault, &pstrValue)) {
            pstrValue = nullptr;
        }
        TraceMessageInline(5, 0, eTraceLevelLibNormal, "%s = '%s'", pstrKey, Printable(pstrValue));
    }
    /* A key without a value reads as the default. */
    if (pstrValue == nullptr) {
        pstrValue = CopyToPool(pstrDefault, strlen(pstrDefault));
        if (pstrValue == nullptr) {
            return FALSE;
        }
    }
    if (ppstrResult != nullptr) {
        *ppstrResult = pstrValue;
    } else {
        MemFree(pstrValue);
    }
    return TRUE;
}

/* The preferred and contact addresses: the machine name when the key is missing. */
BooleanT Address(char **ppstrResult, const char *pstrMachine, const char *pstrKey)
{
    bool bFound = false;
    if (pstrMachine == nullptr || !TextFact(ppstrResult, &bFound, pstrMachine, pstrKey, pstrMachine)) {
        return FALSE;
    }
    /* The local machine's address setting must be there; its name is still handed out. */
    return IsLocal(pstrMachine) && !bFound ? FALSE : TRUE;
}

/* ---- Asking the network manager ------------------------------------------------ */

#define NMGR_GET_CURRENT_MACHINE_DETAILS_REQUEST_MAGIC 0xC93EAADEL
#define NMGR_GET_CURRENT_MACHINE_DETAILS_REQUEST_DESCRIPTOR "s;o;"
#define NMGR_GET_CURRENT_MACHINE_DETAILS_RESPONSE_MAGIC 0xC93EAB54L

struct NmgrGetCurrentMachineDetailsRequestS {
    char *pstrMachine;
    void *oExtension;
};

constexpr long kFindPending = 0;
constexpr long kFindKnown = 1;
constexpr long kFindFailed = 2;

/*
 * The state of one question, the cookie of its handlers: a LIST holding
 * the machine name (OBJ_STRING) and the outcome (OBJ_INTEGER).
 */
const char *FindMachine(void *oCookie)
{
    return ObjGetString(static_cast<ListO>(oCookie)->oFirst->oData);
}

void *FindOutcome(void *oCookie)
{
    return static_cast<ListO>(oCookie)->oFirst->oNext->oData;
}

/* A text field at the given position of an object (from 0), NULL when it is not one. */
const char *TextField(const void *oObject, long lIndex)
{
    const ObjDbDataT *ptData = ObjGetDbData(oObject);
    if (ptData == nullptr || lIndex >= ptData->lFieldCount || ptData->atFields[lIndex].eType != eObjComponentString) {
        return nullptr;
    }
    return *reinterpret_cast<char *const *>(static_cast<const char *>(oObject) + ptData->atFields[lIndex].lObjOffset);
}

/* The network manager's answer: any object of the response class, unless it names another machine. */
MsgWaitResultE FindResponseHandler(MsgMessageO oMessage, void *oCookie)
{
    if (!MsgIsFrom(oMessage, MsgNetMgrAddress())) {
        return eMsgWaitResultNotHandled;
    }
    void *oResponse = nullptr;
    if (!MsgGetObject(&oResponse, oMessage, NMGR_GET_CURRENT_MACHINE_DETAILS_RESPONSE_MAGIC)) {
        TraceMessageInline(30, 1, eTraceLevelAlways, "Bad response object");
        ObjSetInteger(FindOutcome(oCookie), kFindFailed);
        return eMsgWaitResultHandled;
    }
    const char *pstrNamed = TextField(oResponse, 1);
    bool bOurs = pstrNamed == nullptr || StrCompareNoCase(pstrNamed, FindMachine(oCookie)) == 0;
    ObjRelease(oResponse);
    if (!bOurs) {
        return eMsgWaitResultNotHandled;
    }
    ObjSetInteger(FindOutcome(oCookie), kFindKnown);
    return eMsgWaitResultHandled;
}

/* The communications manager could not deliver the question: the network manager is not there. */
MsgWaitResultE FindUnreachableHandler(MsgMessageO oMessage, void *oCookie)
{
    if (!MsgIsFrom(oMessage, MsgCommMgrAddress())) {
        return eMsgWaitResultNotHandled;
    }
    CmgrProcessUnreachableS *ptUnreachable = nullptr;
    if (!MsgGetObject(&ptUnreachable, oMessage, CMGR_PROCESS_UNREACHABLE_MAGIC)) {
        return eMsgWaitResultNotHandled;
    }
    bool bOurs = ptUnreachable->tMsgType == NMGR_GET_CURRENT_MACHINE_DETAILS_REQUEST_MSG &&
                 MsgAddressEqual(ptUnreachable->oAddress, MsgNetMgrAddress());
    if (bOurs && ptUnreachable->oContents != nullptr &&
        ObjCheckType(ptUnreachable->oContents, NMGR_GET_CURRENT_MACHINE_DETAILS_REQUEST_MAGIC)) {
        const char *pstrAsked = TextField(ptUnreachable->oContents, 0);
        bOurs = pstrAsked == nullptr || StrCompareNoCase(pstrAsked, FindMachine(oCookie)) == 0;
    }
    ObjRelease(ptUnreachable);
    if (!bOurs) {
        return eMsgWaitResultNotHandled;
    }
    TraceMessageInline(31, 1, eTraceLevelAlways, "Network manager is unreachable");
    ObjSetInteger(FindOutcome(oCookie), kFindFailed);
    return eMsgWaitResultHandled;
}

BooleanT FindDone(MsgWaitResultE *peResult, void *oCookie)
{
    if (ObjGetInteger(FindOutcome(oCookie)) == kFindPending) {
        return FALSE;
    }
    *peResult = eMsgWaitResultSuccess;
    return TRUE;
}

/* Sends the question and waits, handling other messages meanwhile, for its answer or its failure. */
BooleanT AskNetworkManager(const char *pstrMachine)
{
    ListO oCookie = ListNewFromPool(0, MemGetDefaultPoolId());
    ObjStringO oName = ObjStringNew(pstrMachine);
    ObjIntegerO oOutcome = ObjIntegerNew(kFindPending);
    bool bReady = oCookie != nullptr && oName != nullptr && oOutcome != nullptr && ListPushLastItem(oCookie, &oName) &&
                  ListPushLastItem(oCookie, &oOutcome);
    ObjRelease(oName);
    ObjRelease(oOutcome);
    auto *ptRequest = ObjNew(NmgrGetCurrentMachineDetailsRequestS, NMGR_GET_CURRENT_MACHINE_DETAILS_REQUEST_MAGIC,
                             NMGR_GET_CURRENT_MACHINE_DETAILS_REQUEST_DESCRIPTOR, nullptr, MemGetDefaultPoolId());
    if (ptRequest != nullptr) {
        ptRequest->pstrMachine = StrDuplicateIntoPool(pstrMachine, MemGetDefaultPoolId());
    }
    bReady = bReady && ptRequest != nullptr && ptRequest->pstrMachine != nullptr &&
             MsgWaitAddHandler(NMGR_GET_CURRENT_MACHINE_DETAILS_RESPONSE_MSG, FindResponseHandler, oCookie) &&
             MsgWaitAddHandler(CMGR_PROCESS_UNREACHABLE_MSG, FindUnreachableHandler, oCookie);
    BooleanT bKnown = FALSE;
    if (!bReady || !MsgSendObject(MsgNetMgrAddress(), NMGR_GET_CURRENT_MACHINE_DETAILS_REQUEST_MSG, ptRequest)) {
        TraceMessageInline(32, 1, eTraceLevelAlways, "Failed to send request to network manager");
    } else {
        TimeTimeoutO oTimeout = nullptr;
        MsgWaitResultE eResult = eMsgWaitResultError;
        long lSeconds = MACHINFO_FIND_TIMEOUT;
        CfgGetInteger(&lSeconds, "configure.cfg", "Timeouts", MACHINFO_FIND_TIMEOUT_KEY, MACHINFO_FIND_TIMEOUT);
        if (TimeCreateAndSetTimeout(&oTimeout, lSeconds > 0 ? lSeconds : MACHINFO_FIND_TIMEOUT, 0)) {
            eResult = MsgWaitOnCallbackWithTimeout(FindDone, oCookie, oTimeout);
            ObjRelease(oTimeout);
        }
        if (eResult == eMsgWaitResultSuccess && ObjGetInteger(FindOutcome(oCookie)) == kFindKnown) {
            TraceMessageInline(33, 0, eTraceLevelLibNormal, "Have info on machine '%s'", pstrMachine);
            bKnown = TRUE;
        } else {
            TraceMessageInline(34, eResult, eTraceLevelAlways, "Failed to get response from network manager");
        }
    }
    if (oCookie != nullptr) {
        MsgWaitRemoveHandler(NMGR_GET_CURRENT_MACHINE_DETAILS_RESPONSE_MSG, FindResponseHandler, oCookie);
        MsgWaitRemoveHandler(CMGR_PROCESS_UNREACHABLE_MSG, FindUnreachableHandler, oCookie);
        ObjRelease(oCookie);
    }
    ObjRelease(ptRequest);
    return bKnown;
}

} // namespace

/* ============================================================== facts */

BooleanT MachInfoFind(const char *pstrMachine)
{
    if (pstrMachine == nullptr) {
        TraceMessageInline(35, 1, eTraceLevelAlways, "Have no info for machine '%s'", Printable(pstrMachine));
        return FALSE;
    }
    if (IsLocal(pstrMachine)) {
        TraceMessageInline(36, 0, eTraceLevelLibNormal, "Always have details for local machine");
        return TRUE;
    }
    return AskNetworkManager(pstrMachine);
}

BooleanT MachInfoIsQBServer(BooleanT *pbResult, const char *pstrMachine)
{
    BooleanT bServer = FALSE;
    if (IsLocal(pstrMachine)) {
        if (!CfgGetBoolean(&bServer, kConfigureFile, kDetails, "Server", FALSE)) {
            bServer = FALSE;
        }
    } else {
        kt::HeldStanza tStanza = MachineStanza(pstrMachine);
        if (tStanza.Get() == nullptr) {
            return FALSE;
        }
        if (!StnzGetBoolean(tStanza.Get(), "Server", FALSE, &bServer)) {
            bServer = FALSE;
        }
    }
    TraceMessageInline(10, 0, eTraceLevelLibNormal, "QB server = '%s'", bServer ? "TRUE" : "FALSE");
    if (pbResult != nullptr) {
        *pbResult = bServer;
    }
    return TRUE;
}

BooleanT MachInfoGetQBVersion(long *plResult, const char *pstrMachine)
{
    return NumericFact(plResult, pstrMachine, kVersionFile, "QBVersion", "QBVersion", MACHINFO_DEFAULT_VERSION);
}

BooleanT MachInfoGetQBVersionAndBuild(long *plResult, const char *pstrMachine)
{
    long lVersion = 0;
    long lBuild = 0;
    if (!MachInfoGetQBVersion(&lVersion, pstrMachine) ||
        !NumericFact(&lBuild, pstrMachine, kVersionFile, "QBBuildLevel", "QBBuildLevel", 0)) {
        return FALSE;
    }
    if (plResult != nullptr) {
        *plResult = lVersion * 1000 + lBuild;
    }
    return TRUE;
}

BooleanT MachInfoGetQBPatchLevel(long *plResult, const char *pstrMachine)
{
    return NumericFact(plResult, pstrMachine, kConfigureFile, "QBBuildLevel", "QBBuildlevel", 0);
}

long MachInfoQBVersionMajorFromQBVersion(long lVersion)
{
    return lVersion / 1000;
}

long MachInfoQBVersionMinorFromQBVersion(long lVersion)
{
    return lVersion % 1000;
}

long MachInfoQBVersionMajor(const char *pstrMachine)
{
    long lVersion = 0;
    MachInfoGetQBVersion(&lVersion, pstrMachine);
    return MachInfoQBVersionMajorFromQBVersion(lVersion);
}

long MachInfoQBVersionMinor(const char *pstrMachine)
{
    long lVersion = 0;
    MachInfoGetQBVersion(&lVersion, pstrMachine);
    return MachInfoQBVersionMinorFromQBVersion(lVersion);
}

const char *MachInfoQBVersionStringFromQBVersion(long lVersion)
{
    long lMajor = MachInfoQBVersionMajorFromQBVersion(lVersion);
    long lMinor = MachInfoQBVersionMinorFromQBVersion(lVersion);
    snprintf(gacVersionText, sizeof gacVersionText, lMinor < 10 ? "%ld.0%ld" : "%ld.%ld", lMajor, lMinor);
    return gacVersionText;
}

const char *MachInfoQBVersionString(const char *pstrMachine)
{
    long lVersion = 0;
    MachInfoGetQBVersion(&lVersion, pstrMachine);
    return MachInfoQBVersionStringFromQBVersion(lVersion);
}

BooleanT MachInfoGetDescription(char **ppstrResult, const char *pstrMachine)
{
    char *pstrValue = nullptr;
    bool bFound = false;
    if (!TextFact(&pstrValue, &bFound, pstrMachine, "Description", "") || (IsLocal(pstrMachine) && !bFound)) {
        if (pstrValue != nullptr) {
            MemFree(pstrValue);
        }
        TraceMessageInline(11, 1, eTraceLevelAlways, "Machine info for %s has no description key",
                           Printable(pstrMachine));
        return FALSE;
    }
    if (ppstrResult != nullptr) {
        *ppstrResult = pstrValue;
    } else {
        MemFree(pstrValue);
    }
    return TRUE;
}

BooleanT MachInfoGetPreferredAddr(char **ppstrResult, const char *pstrMachine)
{
    return Address(ppstrResult, pstrMachine, "Preferred Address");
}

BooleanT MachInfoGetContactAddr(char **ppstrResult, const char *pstrMachine)
{
    return Address(ppstrResult, pstrMachine, "Contact Address");
}

BooleanT MachInfoGetSystemType(long *peResult, const char *pstrMachine)
{
    if (IsLocal(pstrMachine)) {
        /* This system runs on Unix hosts only. */
        TraceMessageInline(20, 0, eTraceLevelLibNormal, "Machine is UNIX type");
        if (peResult != nullptr) {
            *peResult = MACHINFO_TYPE_UNIX;
        }
        return TRUE;
    }
    kt::HeldStanza tStanza = MachineStanza(pstrMachine);
    if (tStanza.Get() == nullptr) {
        return FALSE;
    }
    char *pstrType = nullptr;
    if (!StnzGetString(tStanza.Get(), "Type", "unix", &pstrType) || pstrType == nullptr) {
        if (pstrType != nullptr) {
            MemFree(pstrType);
        }
        pstrType = CopyToPool("unix", 4);
    }
    BooleanT bResult = TRUE;
    long eType = MACHINFO_TYPE_UNIX;
    if (pstrType != nullptr && StrCompareNoCase(pstrType, "unix") == 0) {
        TraceMessageInline(21, 0, eTraceLevelLibNormal, "Machine is UNIX type");
    } else if (pstrType != nullptr && StrCompareNoCase(pstrType, "winnt") == 0) {
        TraceMessageInline(22, 0, eTraceLevelLibNormal, "Machine is WINDOWS type");
        eType = MACHINFO_TYPE_WINNT;
    } else {
        TraceMessageInline(23, 1, eTraceLevelAlways, "Machine is of unknown type!");
        bResult = FALSE;
    }
    if (pstrType != nullptr) {
        MemFree(pstrType);
    }
    if (bResult && peResult != nullptr) {
        *peResult = eType;
    }
    return bResult;
}
