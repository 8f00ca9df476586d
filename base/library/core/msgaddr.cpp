/*
 * msgaddr.cpp - message addresses and messages: creation, accessors and
 * comparisons, the machine ids of machine names (<home>/etc/machines.dat),
 * the well-known process addresses, and the messaging unit's start-up and
 * release hooks.
 *
 * Owns the templates of MSG_ADDRESS and MSG_MESSAGE, the fixed addresses
 * and the unit's shared time-outs.  Packets are msgpacket.cpp, channels
 * msgchannel.cpp, type names msgnames.cpp.
 */
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>

#include "cfg.h"
#include "context.h"
#include "datachannel.h"
#include "list.h"
#include "mem.h"
#include "msgbase.h"
#include "msgchannel.h"
#include "msginternal.h"
#include "msgrtinternal.h"
#include "path.h"
#include "stnz.h"
#include "stnzfile.h"
#include "strbase.h"
#include "sysbase.h"
#include "timebase.h"
#include "trace.h"

// Builds address and message objects, answers questions about them, and translates machine names
// to the numeric ids carried in packets and back. An address with a machine name stands for a
// process; one without a name stands for a channel, and its process id field then holds the
// channel id. Queries about who sent a message follow such a channel address to the channel's
// remote address. Start-up creates the object templates first, then the fixed addresses and
// time-outs of the process, while lists, select masks and the local address belong to a thread
// context. MsgCreate takes its source from that context, so the local address has to exist before
// a message can be created.
KT_TRACE_MODULE("MESSAGE ")

namespace {

// These stay null until MsgCreateTemplates has run; NewAddress and NewMessage test for that and
// fall back to a plain ObjNew.
ObjTemplateT gtAddressTemplate = nullptr;
ObjTemplateT gtMessageTemplate = nullptr;
ObjTemplateT gtPacketTemplate = nullptr;

/* The fixed addresses and time-outs: built once per process, read-only afterwards. */
MsgAddressO goProcMgrAddress = nullptr;
MsgAddressO goCommMgrAddress = nullptr;
MsgAddressO goNetMgrAddress = nullptr;
MsgAddressO goLogDaemonAddress = nullptr;
MsgAddressO goAuditorAddress = nullptr;
MsgAddressO goTunnelAddress = nullptr;
MsgAddressO goChannelDummyAddress = nullptr;
TimeTimeoutO goTimeoutNever = nullptr;
TimeTimeoutO goTimeoutImmediate = nullptr;
// Keeps 0 unless MsgInitialize reads a port from the configuration.
long glTunnelPort = 0;

BooleanT IsAddress(const void *oAddress)
{
    return ObjCheckType(oAddress, MSG_ADDRESS_MAGIC);
}

BooleanT IsMessage(const void *oMessage)
{
    return ObjCheckType(oMessage, MSG_MESSAGE_MAGIC);
}

MsgAddressO NewAddress()
{
    // Both ways use the same magic and descriptor, so an address made before the templates exist
    // still passes IsAddress and the shape test. Magic and descriptor must therefore be changed in
    // MsgCreateTemplates and here together.
    if (gtAddressTemplate != nullptr) {
        return static_cast<MsgAddressO>(ObjTemplateNewInstanceFromPool(gtAddressTemplate, MemGetDefaultPoolId()));
    }
    return ObjNew(MsgAddressS, MSG_ADDRESS_MAGIC, MSG_ADDRESS_DESCRIPTOR, nullptr, MemGetDefaultPoolId());
}

MsgMessageO NewMessage()
{
    if (gtMessageTemplate != nullptr) {
        return static_cast<MsgMessageO>(ObjTemplateNewInstanceFromPool(gtMessageTemplate, MemGetDefaultPoolId()));
    }
    return ObjNew(MsgMessageS, MSG_MESSAGE_MAGIC, MSG_MESSAGE_DESCRIPTOR, nullptr, MemGetDefaultPoolId());
}

/* An address with a copy of the name; a NULL name makes a channel address. */
MsgAddressO MakeAddress(const char *pstrMachineName, long lProcessId)
{
    // Returns a new address that the caller must release, or null when the object or the name copy
    // cannot be allocated. A half-built address is released here, so a null result leaves nothing
    // to clean up.
    MsgAddressO oAddress = NewAddress();
    if (oAddress == nullptr) {
        return nullptr;
    }
    if (pstrMachineName != nullptr) {
        oAddress->pstrMachineName = StrDuplicateIntoPool(pstrMachineName, MemGetDefaultPoolId());
        if (oAddress->pstrMachineName == nullptr) {
            ObjRelease(oAddress);
            return nullptr;
        }
    }
    // Process ids and channel ids share this 32-bit field; what the number means depends on
    // whether pstrMachineName is null.
    oAddress->tProcessId = static_cast<int32_t>(lProcessId);
    return oAddress;
}

BooleanT NamesEqual(const char *pstrName1, const char *pstrName2)
{
    // A name against no name is a process against a channel and is different at once. Two channel
    // addresses pass this test with two null names, so their equality rests on StrCompareNoCase
    // returning 0 for that pair.
    if ((pstrName1 == nullptr) != (pstrName2 == nullptr)) {
        return FALSE;
    }
    return StrCompareNoCase(pstrName1, pstrName2) == 0 ? TRUE : FALSE;
}

BooleanT IsLocalName(const char *pstrMachineName)
{
    // A null name, as in a channel address, is not local, and neither is any name while the local
    // machine name is unknown. Case is ignored.
    const char *pstrLocal = SysLocalMachineName();
    return pstrMachineName != nullptr && pstrLocal != nullptr && StrCompareNoCase(pstrMachineName, pstrLocal) == 0
               ? TRUE
               : FALSE;
}

/* A whole decimal text in the 32-bit range. */
bool ParseId(const char *pstrValue, long *plValue)
{
    // Writes *plValue only on success. "12" gives 12, while "12x" fails because strtol stops at
    // the x and leaves *pstrEnd non-zero; an empty text fails before the conversion.
    if (pstrValue == nullptr || pstrValue[0] == '\0') {
        return false;
    }
    // strtol reports overflow through errno but does not clear it on success, so an old error
    // would otherwise reject a good number.
    errno = 0;
    char *pstrEnd = nullptr;
    long lValue = strtol(pstrValue, &pstrEnd, 10);
    // The explicit limits matter where long has 64 bits: 2147483648 converts without an error
    // there, yet is one above INT32_MAX.
    if (errno != 0 || pstrEnd == pstrValue || *pstrEnd != '\0' || lValue < INT32_MIN || lValue > INT32_MAX) {
        return false;
    }
    *plValue = lValue;
    return true;
}

char *MachinesPath()
{
    return PathHomeBuild("etc", "machines.dat", nullptr);
}

/* The stanza of a machine in machines.dat (no category, titled with the name). */
bool LoadMachineStanza(StnzT **ppStanza, const char *pstrMachineName)
{
    // On success the caller owns the stanza and must hand it to StnzRelease. The path is needed
    // only for the load and is freed whether or not the stanza was found.
    char *pstrPath = MachinesPath();
    if (pstrPath == nullptr) {
        return false;
    }
    BooleanT bFound = StnzLoadStanzaFromFile(ppStanza, pstrPath, nullptr, pstrMachineName);
    MemFree(pstrPath);
    return bFound != FALSE;
}

} // namespace

/* ------------------------------------------------------------- objects */

BooleanT MsgObjectHasShape(const void *oObject, long lMagic, const char *pstrDescriptor)
{
    // Stricter than a type check: the descriptor text must match too, compared exactly and with
    // case, so an object with the right magic but another layout description is refused.
    if (oObject == nullptr || !ObjCheckType(oObject, lMagic)) {
        return FALSE;
    }
    const char *pstrActual = ObjGetDescriptor(oObject);
    return pstrActual != nullptr && strcmp(pstrActual, pstrDescriptor) == 0 ? TRUE : FALSE;
}

/* ------------------------------------------------------------ addresses */

BooleanT MsgCreateAddress(MsgAddressO *poAddress, const char *pstrMachineName, ProcIdT tProcId)
{
    // A null name is refused here because it would turn the result into a channel address;
    // MsgChannelCreateAddress is the way to make one. The name is copied, so the caller keeps its
    // own string, and *poAddress is written only on success.
    if (poAddress == nullptr || pstrMachineName == nullptr) {
        return FALSE;
    }
    MsgAddressO oAddress = MakeAddress(pstrMachineName, tProcId);
    if (oAddress == nullptr) {
        return FALSE;
    }
    *poAddress = oAddress;
    return TRUE;
}

BooleanT MsgChannelCreateAddress(MsgAddressO *poAddress, MsgChannelO oChannel)
{
    if (poAddress == nullptr || !ObjCheckType(oChannel, MSG_CHANNEL_MAGIC)) {
        return FALSE;
    }
    // The address records the channel's id, not a reference to the channel. Later queries look the
    // channel up again by that id and fail if it is no longer found.
    MsgAddressO oAddress = MakeAddress(nullptr, oChannel->lChannelId);
    if (oAddress == nullptr) {
        return FALSE;
    }
    *poAddress = oAddress;
    return TRUE;
}

// For a channel address this returns the channel id, since both share the field. Code that needs a
// real process id should first ask MsgIsAChannel or go through MsgGetSenderFromSource.
ProcIdT MsgGetProcessId(MsgAddressO oAddress)
{
    return IsAddress(oAddress) ? oAddress->tProcessId : -1;
}

// A named address gives -1 even though its field holds a number, so a process id is not mistaken
// for a channel id.
long MsgGetChannelId(MsgAddressO oAddress)
{
    return IsAddress(oAddress) && oAddress->pstrMachineName == nullptr ? oAddress->tProcessId : -1;
}

// The string still belongs to the address and is usable only while the address lives. Null means
// either a channel address or an argument that is not an address.
const char *MsgGetMachineName(MsgAddressO oAddress)
{
    return IsAddress(oAddress) ? oAddress->pstrMachineName : nullptr;
}

BooleanT MsgIsAChannel(MsgAddressO oAddress)
{
    return IsAddress(oAddress) && oAddress->pstrMachineName == nullptr ? TRUE : FALSE;
}

// Compares the addresses as they stand and does not look behind a channel: channel 7 whose remote
// end is process 120 on "alpha" differs from the address alpha/120. MsgAddressIsFrom and MsgIsFrom
// resolve the channel first.
BooleanT MsgAddressEqual(MsgAddressO oAddress1, MsgAddressO oAddress2)
{
    if (!IsAddress(oAddress1) || !IsAddress(oAddress2)) {
        return FALSE;
    }
    return oAddress1->tProcessId == oAddress2->tProcessId &&
                   NamesEqual(oAddress1->pstrMachineName, oAddress2->pstrMachineName)
               ? TRUE
               : FALSE;
}

BooleanT MsgAddressMachinesEqual(MsgAddressO oAddress1, MsgAddressO oAddress2)
{
    if (!IsAddress(oAddress1) || !IsAddress(oAddress2)) {
        return FALSE;
    }
    return NamesEqual(oAddress1->pstrMachineName, oAddress2->pstrMachineName);
}

// Turns a source into the process behind it: a named address is its own sender, a channel address
// yields the channel's remote address. The caller gets a counted reference and must release it; on
// failure *poAddress is left alone.
BooleanT MsgGetSenderFromSource(MsgAddressO *poAddress, MsgAddressO oSource)
{
    if (poAddress == nullptr || !IsAddress(oSource)) {
        return FALSE;
    }
    MsgAddressO oSender = oSource;
    if (oSource->pstrMachineName == nullptr) {
        MsgChannelO oChannel = MsgChannelFindById(oSource->tProcessId);
        if (oChannel == nullptr) {
            TraceMessageInline(1, 0, eTraceLevelLibNormal, "Could not find channel");
            return FALSE;
        }
        oSender = MsgChannelRemoteAddress(oChannel);
        if (oSender == nullptr) {
            return FALSE;
        }
    }
    // The reference is taken before the pointer is handed out, because the address belongs to the
    // source's owner or to the channel and could otherwise go away under the caller.
    if (!ObjIncRefCount(oSender)) {
        return FALSE;
    }
    *poAddress = oSender;
    return TRUE;
}

// Tells whether oAddress, possibly a channel, leads to the process oProcess. With oProcess
// alpha/120 and oAddress channel 7, the channel's remote address is fetched and its id and name
// are compared with 120 and "alpha".
BooleanT MsgAddressIsFrom(MsgAddressO oProcess, MsgAddressO oAddress)
{
    if (!IsAddress(oProcess)) {
        return FALSE;
    }
    MsgAddressO oSender = nullptr;
    if (!MsgGetSenderFromSource(&oSender, oAddress)) {
        return FALSE;
    }
    BooleanT bFrom = oSender->tProcessId == oProcess->tProcessId &&
                             NamesEqual(oSender->pstrMachineName, oProcess->pstrMachineName)
                         ? TRUE
                         : FALSE;
    // Gives back the reference MsgGetSenderFromSource added; the comparison has to be finished
    // before this.
    ObjRelease(oSender);
    return bFrom;
}

BooleanT MsgIsLocalMachine(MsgAddressO oAddress)
{
    if (!IsAddress(oAddress)) {
        return FALSE;
    }
    // A named address is decided by its name alone; the channel questions below apply only to an
    // address without one.
    if (oAddress->pstrMachineName != nullptr) {
        return IsLocalName(oAddress->pstrMachineName);
    }
    MsgChannelO oChannel = MsgChannelFindById(oAddress->tProcessId);
    if (oChannel == nullptr) {
        return FALSE;
    }
    // The order of these tests decides the answer: an NDMP channel counts as local whatever its
    // remote address says, and a channel with a proxy peer counts as remote even if its remote
    // address carries the local name.
    if (MsgChannelIsNdmp(oChannel)) {
        return TRUE;
    }
    if (MsgChannelProxyPeer(oChannel) != nullptr) {
        return FALSE;
    }
    MsgAddressO oRemote = MsgChannelRemoteAddress(oChannel);
    /* A remote address is a named one; a channel never stands behind a channel. */
    return oRemote != nullptr && oRemote->pstrMachineName != nullptr ? IsLocalName(oRemote->pstrMachineName) : FALSE;
}

/* -------------------------------------------------------------- messages */

BooleanT MsgCreate(MsgMessageO *poMessage, MsgAddressO oDestination, MsgTypeT tMsgType, void *oObject)
{
    // The source is the current context's local address, not a parameter. All arguments are
    // checked before anything is allocated, and the object may be null for a message without a
    // body.
    MsgAddressO oSource = gtQbContext.sMsg.oLocalAddress;
    if (poMessage == nullptr || !IsAddress(oDestination) || !IsAddress(oSource) ||
        (oObject != nullptr && !ObjHasValidGlobalMagic(oObject))) {
        return FALSE;
    }
    MsgMessageO oMessage = NewMessage();
    if (oMessage == nullptr) {
        return FALSE;
    }
    // The message takes references of its own, so the caller still owns, and must still release,
    // the destination and object it passed in.
    ObjIncRefCount(oDestination);
    oMessage->oDestination = oDestination;
    ObjIncRefCount(oSource);
    oMessage->oSource = oSource;
    oMessage->lFlags = 0;
    oMessage->tMsgType = static_cast<int32_t>(tMsgType);
    if (oObject != nullptr) {
        ObjIncRefCount(oObject);
        oMessage->oObject = oObject;
    }
    *poMessage = oMessage;
    return TRUE;
}

/* A message with the given parts (references taken over); used by the packet decoder. */
MsgMessageO MsgMessageAssemble(MsgAddressO oDestination, MsgAddressO oSource, MsgTypeT tMsgType, void *oObject)
{
    // Unlike MsgCreate, this neither checks the parts nor raises their counts. If it returns null,
    // nothing has been taken over and the caller still holds the references.
    MsgMessageO oMessage = NewMessage();
    if (oMessage == nullptr) {
        return nullptr;
    }
    oMessage->oDestination = oDestination;
    oMessage->oSource = oSource;
    oMessage->tMsgType = static_cast<int32_t>(tMsgType);
    oMessage->oObject = oObject;
    return oMessage;
}

// Returns 0 for something that is not a message, so 0 alone does not tell a bad argument from a
// message whose type is 0.
MsgTypeT MsgType(MsgMessageO oMessage)
{
    return IsMessage(oMessage) ? oMessage->tMsgType : 0;
}

// Hands out the source as stored, which may be a channel address; MsgGetSender gives the process
// behind it. The caller receives a counted reference and must release it.
BooleanT MsgGetSource(MsgAddressO *poAddress, MsgMessageO oMessage)
{
    if (poAddress == nullptr) {
        TraceMessageInline(2, 0, eTraceLevelAlways, "NULL pointer for returned address");
        return FALSE;
    }
    if (!IsMessage(oMessage)) {
        TraceMessageInline(3, 0, eTraceLevelAlways, "'%s' not a message object", ObjNameFromObject(oMessage));
        return FALSE;
    }
    if (!IsAddress(oMessage->oSource)) {
        TraceMessageInline(4, 0, eTraceLevelAlways, "'%s' not a source message address",
                           ObjNameFromObject(oMessage->oSource));
        return FALSE;
    }
    ObjIncRefCount(oMessage->oSource);
    *poAddress = oMessage->oSource;
    return TRUE;
}

BooleanT MsgGetDestination(MsgAddressO *poAddress, MsgMessageO oMessage)
{
    if (poAddress == nullptr || !IsMessage(oMessage) || !IsAddress(oMessage->oDestination)) {
        return FALSE;
    }
    ObjIncRefCount(oMessage->oDestination);
    *poAddress = oMessage->oDestination;
    return TRUE;
}

// Same result as MsgGetSource when the source is named. For a channel source it returns the remote
// address instead, and fails when the channel can no longer be found.
BooleanT MsgGetSender(MsgAddressO *poAddress, MsgMessageO oMessage)
{
    if (poAddress == nullptr || !IsMessage(oMessage)) {
        return FALSE;
    }
    return MsgGetSenderFromSource(poAddress, oMessage->oSource);
}

// lMagic names the type the caller expects, and 0 accepts any type. A message without an object
// gives FALSE, and on success the caller owns one more reference to the object.
BooleanT MsgGetObjectInternal(void **poObject, MsgMessageO oMessage, long lMagic)
{
    if (poObject == nullptr || !IsMessage(oMessage) || oMessage->oObject == nullptr) {
        return FALSE;
    }
    if (lMagic != 0 && !ObjCheckType(oMessage->oObject, lMagic)) {
        return FALSE;
    }
    if (!ObjIncRefCount(oMessage->oObject)) {
        return FALSE;
    }
    *poObject = oMessage->oObject;
    return TRUE;
}

BooleanT MsgIsFromAChannel(MsgMessageO oMessage)
{
    return IsMessage(oMessage) ? MsgIsAChannel(oMessage->oSource) : FALSE;
}

BooleanT MsgIsFrom(MsgMessageO oMessage, MsgAddressO oAddress)
{
    if (!IsMessage(oMessage) || !IsAddress(oAddress) || !IsAddress(oMessage->oSource)) {
        return FALSE;
    }
    MsgAddressO oSource = oMessage->oSource;
    // The addresses can be compared directly when the caller asks about a channel or when the
    // source is already a process. Only a process address against a channel source needs the
    // lookup below, for instance alpha/120 against channel 7.
    if (oAddress->pstrMachineName == nullptr || oSource->pstrMachineName != nullptr) {
        return MsgAddressEqual(oSource, oAddress);
    }
    MsgChannelO oChannel = MsgChannelFindById(oSource->tProcessId);
    if (oChannel == nullptr) {
        TraceMessageInline(5, 0, eTraceLevelLibNormal, "Could not find channel %ld",
                           static_cast<long>(oSource->tProcessId));
        return FALSE;
    }
    return MsgAddressEqual(MsgChannelRemoteAddress(oChannel), oAddress);
}

BooleanT MsgIsFromLocalMachine(MsgMessageO oMessage)
{
    return IsMessage(oMessage) ? MsgIsLocalMachine(oMessage->oSource) : FALSE;
}

/* ------------------------------------------------------------ machine ids */

BooleanT MsgMachineNameToId(MsgMachineIdT *ptMachineId, const char *pstrMachineName)
{
    if (ptMachineId == nullptr) {
        return FALSE;
    }
    // Has to come before the file lookup: a null name is not local and would otherwise be searched
    // for as a stanza title.
    if (pstrMachineName == nullptr) {
        *ptMachineId = MSG_MACHINE_ID_CHANNEL;
        return TRUE;
    }
    // The local machine is settled without machines.dat, so it needs no entry there.
    if (IsLocalName(pstrMachineName)) {
        *ptMachineId = MSG_MACHINE_ID_LOCAL;
        return TRUE;
    }
    /* machines.dat is read on every call: it changes while processes run. */
    StnzT *ptStanza = nullptr;
    if (!LoadMachineStanza(&ptStanza, pstrMachineName)) {
        TraceMessageInline(6, 0, eTraceLevelLibNormal, "No machines.dat entry for '%s'", pstrMachineName);
        return FALSE;
    }
    // Both the variable and the default are 0, so a stanza without an "Id" ends in the range test
    // below and is rejected there.
    long lId = 0;
    StnzGetInteger(ptStanza, "Id", 0, &lId);
    StnzRelease(&ptStanza);
    // Accepts 1 to 2147483647, the positive part of the range ParseId allows, so that
    // MsgMachineIdToName can find the same id again. On failure *ptMachineId stays unwritten.
    if (lId <= 0 || lId > INT32_MAX) {
        TraceMessageInline(7, 0, eTraceLevelLibNormal, "Machine '%s' has no id (%ld)", pstrMachineName, lId);
        return FALSE;
    }
    *ptMachineId = static_cast<MsgMachineIdT>(lId);
    return TRUE;
}

namespace {

// Carries the wanted id into the two nested walks and the result out of them; the callbacks'
// return values do not reach MsgMachineIdToName.
struct IdSearchS {
    long lId;
    bool bKeyMatched;  /* set by the key walk of one stanza */
    bool bFound;
    char *pstrTitle;   /* the title found, a copy */
};

BooleanT FindIdKey(void *pCookie, StnzKeyT **ppKey)
{
    auto *ptSearch = static_cast<IdSearchS *>(pCookie);
    StnzKeyT *ptKey = *ppKey;
    long lValue = 0;
    // The keyword is compared without case and the value must be a whole number, so an "Id" of
    // "12x" does not match 12. FALSE reports the match, TRUE lets the search go on.
    if (ptKey != nullptr && StrCompareNoCase(ptKey->pstrKeyword, "Id") == 0 &&
        ParseId(StnzKeyValue(ptKey, 1), &lValue) && lValue == ptSearch->lId) {
        ptSearch->bKeyMatched = true;
        return FALSE;
    }
    return TRUE;
}

/* Stanzas in file order; a stanza with a category is never a machine. */
BooleanT FindIdStanza(void *pvContext, StnzT *ptStanza)
{
    auto *ptSearch = static_cast<IdSearchS *>(pvContext);
    if (ptStanza == nullptr || ptStanza->pstrCatagory != nullptr || ptStanza->pstrTitle == nullptr) {
        return TRUE;
    }
    // Cleared for each stanza examined, so the test after the walk speaks of this stanza alone.
    ptSearch->bKeyMatched = false;
    StnzWalk(ptStanza, FindIdKey, ptSearch);
    if (ptSearch->bKeyMatched) {
        ptSearch->bFound = true;
        ptSearch->pstrTitle = StrDuplicateIntoPool(ptStanza->pstrTitle, MemGetDefaultPoolId());
        return FALSE;
    }
    return TRUE;
}

} // namespace

// The reverse of MsgMachineNameToId. With stanzas titled alpha (Id 11) and beta (Id 12), id 12
// gives a copy of "beta". The caller frees the name, and must judge success by the return value,
// because the channel id succeeds with a null name.
BooleanT MsgMachineIdToName(char **ppstrMachineName, MsgMachineIdT tMachineId)
{
    if (ppstrMachineName == nullptr) {
        return FALSE;
    }
    // This id is relative: it stands for whichever machine the calling process runs on, and gives
    // that machine's name.
    if (tMachineId == MSG_MACHINE_ID_LOCAL) {
        const char *pstrLocal = SysLocalMachineName();
        char *pstrCopy = pstrLocal != nullptr ? StrDuplicateIntoPool(pstrLocal, MemGetDefaultPoolId()) : nullptr;
        if (pstrCopy == nullptr) {
            return FALSE;
        }
        *ppstrMachineName = pstrCopy;
        return TRUE;
    }
    if (tMachineId == MSG_MACHINE_ID_CHANNEL) {
        *ppstrMachineName = nullptr;
        return TRUE;
    }
    /* A machine's "Id" is above 0: no other id can name one. */
    if (tMachineId <= 0) {
        return FALSE;
    }
    char *pstrPath = MachinesPath();
    if (pstrPath == nullptr) {
        return FALSE;
    }
    ListO oStanzas = nullptr;
    BooleanT bLoaded = StnzLoadStanzaListFromFile(&oStanzas, pstrPath);
    MemFree(pstrPath);
    if (!bLoaded) {
        return FALSE;
    }
    IdSearchS tSearch = {tMachineId, false, false, nullptr};
    StnzListWalk(oStanzas, FindIdStanza, &tSearch);
    // The title was copied during the walk, so the stanza list can go before the name is returned.
    ObjRelease(oStanzas);
    // A null title covers both an id that no stanza carries and a copy that could not be
    // allocated.
    if (tSearch.pstrTitle == nullptr) {
        return FALSE;
    }
    *ppstrMachineName = tSearch.pstrTitle;
    return TRUE;
}

// The id is resolved into a local variable first, so a machine that cannot be mapped leaves the
// packet address untouched. A channel address passes its null name on and gets the channel machine
// id.
BooleanT MsgAddressToPacketAddress(MsgAddressO oAddress, MsgPacketAddressT *ptPacketAddress)
{
    if (!IsAddress(oAddress) || ptPacketAddress == nullptr) {
        return FALSE;
    }
    MsgMachineIdT tMachineId = 0;
    if (!MsgMachineNameToId(&tMachineId, oAddress->pstrMachineName)) {
        return FALSE;
    }
    ptPacketAddress->tMachineId = tMachineId;
    ptPacketAddress->tProcessId = oAddress->tProcessId;
    return TRUE;
}

// Builds the object without MakeAddress because the name is already a fresh copy and a second one
// would be wasted. A channel machine id leaves the name null, which makes the result a channel
// address again.
BooleanT MsgAddressFromPacketAddress(MsgAddressO *poAddress, const MsgPacketAddressT *ptPacketAddress)
{
    if (poAddress == nullptr || ptPacketAddress == nullptr) {
        return FALSE;
    }
    char *pstrName = nullptr;
    if (!MsgMachineIdToName(&pstrName, ptPacketAddress->tMachineId)) {
        TraceMessageInline(8, 0, eTraceLevelLibNormal, "Failed to map machine id %ld to name",
                           static_cast<long>(ptPacketAddress->tMachineId));
        return FALSE;
    }
    MsgAddressO oAddress = NewAddress();
    if (oAddress == nullptr) {
        // No address exists yet to own the name, so it has to be freed here.
        MemFree(pstrName);
        return FALSE;
    }
    oAddress->pstrMachineName = pstrName; /* the address takes the copy over */
    oAddress->tProcessId = ptPacketAddress->tProcessId;
    *poAddress = oAddress;
    return TRUE;
}

BooleanT MsgMachineIsServer(const char *pstrMachineName)
{
    BooleanT bServer = FALSE;
    if (pstrMachineName == nullptr) {
        return FALSE;
    }
    // The local machine's role comes from its own configuration, that of other machines from the
    // "Server" key in machines.dat. A missing entry or an unreadable value counts as not a server.
    if (IsLocalName(pstrMachineName)) {
        if (!CfgGetBoolean(&bServer, "configure.cfg", "details", "server", FALSE)) {
            bServer = FALSE;
        }
        return bServer ? TRUE : FALSE;
    }
    StnzT *ptStanza = nullptr;
    if (!LoadMachineStanza(&ptStanza, pstrMachineName)) {
        return FALSE;
    }
    if (!StnzGetBoolean(ptStanza, "Server", FALSE, &bServer)) {
        bServer = FALSE;
    }
    StnzRelease(&ptStanza);
    return bServer ? TRUE : FALSE;
}

/* -------------------------------------------------------- fixed addresses */

MsgAddressO MsgLocalAddress()
{
    // Like the getters below that return addresses and time-outs, this hands out the shared
    // pointer without raising its count. A caller that releases it must first have taken a
    // reference.
    return gtQbContext.sMsg.oLocalAddress;
}

MsgAddressO MsgProcMgrAddress()
{
    return goProcMgrAddress;
}

MsgAddressO MsgCommMgrAddress()
{
    return goCommMgrAddress;
}

MsgAddressO MsgNetMgrAddress()
{
    return goNetMgrAddress;
}

MsgAddressO MsgLogDaemonAddress()
{
    return goLogDaemonAddress;
}

MsgAddressO MsgAuditorAddress()
{
    return goAuditorAddress;
}

MsgAddressO MsgTunnelAddress()
{
    return goTunnelAddress;
}

MsgAddressO MsgChannelDummyAddress()
{
    return goChannelDummyAddress;
}

TimeTimeoutO MsgTimeoutNever()
{
    return goTimeoutNever;
}

TimeTimeoutO MsgTimeoutImmediate()
{
    return goTimeoutImmediate;
}

long MsgTunnelPort()
{
    return glTunnelPort;
}

BooleanT MsgCreateLocalAddress()
{
    // Creates the address on the first call and afterwards only renews its process id.
    ProcIdT tId = gtQbContext.sProcess.tId;
    MsgAddressO oLocal = gtQbContext.sMsg.oLocalAddress;
    if (oLocal == nullptr) {
        if (!MsgCreateAddress(&oLocal, SysLocalMachineName(), tId)) {
            TraceMessageInline(9, 0, eTraceLevelAlways, "Failed to create local address");
            return FALSE;
        }
        gtQbContext.sMsg.oLocalAddress = oLocal;
        return TRUE;
    }
    // The address is changed in place, so messages that already hold it as their source show the
    // new id as well. An address built by MsgInitializeThread starts with id 0 and gets the real
    // one here.
    oLocal->tProcessId = tId;
    return TRUE;
}

/* ----------------------------------------------------------- unit start-up */

BooleanT MsgCreateTemplates()
{
    // The chain stops at the first failure, and templates created before it remain set.
    return ObjTemplateCreate(&gtAddressTemplate, MsgAddressS, MSG_ADDRESS_MAGIC, MSG_ADDRESS_DESCRIPTOR, nullptr) &&
                   ObjTemplateCreate(&gtMessageTemplate, MsgMessageS, MSG_MESSAGE_MAGIC, MSG_MESSAGE_DESCRIPTOR,
                                     nullptr) &&
                   ObjTemplateCreate(&gtPacketTemplate, MsgPacketS, MSG_PACKET_MAGIC, MSG_PACKET_DESCRIPTOR, nullptr)
               ? TRUE
               : FALSE;
}

namespace {

struct TemplateRowS {
    const char *pstrName;
    long lSize;
    long lMagic;
    const char *pstrDescriptor;
};

/* The data-channel records whose templates the unit builds at start-up. */
const TemplateRowS gatDataChannelTemplates[] = {
    {"MSG_CONNECT_INET", sizeof(MsgConnectInetS), MSG_CONNECT_INET_MAGIC, MSG_CONNECT_INET_DESCRIPTOR},
    {"MSG_CONNECT", sizeof(MsgConnectS), MSG_CONNECT_MAGIC, MSG_CONNECT_DESCRIPTOR},
    {"MSG_CONNECTED", sizeof(MsgConnectedS), MSG_CONNECTED_MAGIC, MSG_CONNECTED_DESCRIPTOR},
    {"MSG_CONNECTING", sizeof(MsgConnectingS), MSG_CONNECTING_MAGIC, MSG_CONNECTING_DESCRIPTOR},
    {"MSG_TUNNEL_LISTEN_REQUEST", sizeof(MsgTunnelListenRequestS), MSG_TUNNEL_LISTEN_REQUEST_MAGIC,
     MSG_TUNNEL_LISTEN_REQUEST_DESCRIPTOR},
};

// Points at the variable to fill, so that one loop in MsgInitialize can build the fixed addresses
// in place. bChannel marks a row that gets no machine name.
struct FixedAddressS {
    MsgAddressO *poAddress;
    long lProcessId;
    bool bChannel;
};

} // namespace

ObjTemplateT MsgPacketTemplate()
{
    return gtPacketTemplate;
}

// May run more than once in a process: addresses and time-outs that exist are kept, which leaves
// pointers handed out earlier valid. Any failure returns at once, before the data channel is
// installed.
BooleanT MsgInitialize()
{
    if (!MsgCreateTemplates() || !MsgChannelCreateTemplate() || !MsgReceiveInitialize()) {
        TraceMessageInline(10, 0, eTraceLevelAlways, "Failed to create message templates");
        return FALSE;
    }
    for (const TemplateRowS &tRow : gatDataChannelTemplates) {
        ObjTemplateT tTemplate = nullptr;
        if (!ObjTemplateCreateInternal(&tTemplate, tRow.lSize, tRow.lMagic, tRow.pstrDescriptor, nullptr)) {
            TraceMessageInline(11, 0, eTraceLevelAlways, "Failed to create %s template", tRow.pstrName);
            return FALSE;
        }
    }
    const FixedAddressS atFixed[] = {
        {&goProcMgrAddress, MSG_PROC_ID_PROCESS_MANAGER, false}, {&goCommMgrAddress, MSG_PROC_ID_COMMS_MANAGER, false},
        {&goNetMgrAddress, MSG_PROC_ID_NETWORK_MANAGER, false},  {&goLogDaemonAddress, MSG_PROC_ID_LOG_DAEMON, false},
        {&goAuditorAddress, MSG_PROC_ID_AUDITOR, false},         {&goTunnelAddress, MSG_PROC_ID_TUNNEL, false},
        {&goChannelDummyAddress, 0, true},
    };
    const char *pstrLocal = SysLocalMachineName();
    for (const FixedAddressS &tFixed : atFixed) {
        if (*tFixed.poAddress != nullptr) {
            continue; /* built by an earlier start-up of this process */
        }
        // Checked inside the loop because the channel row needs no name. Passing a null name on
        // for the other rows would silently make channel addresses of them.
        if (!tFixed.bChannel && pstrLocal == nullptr) {
            TraceMessageInline(12, 0, eTraceLevelAlways, "No local machine name for the fixed addresses");
            return FALSE;
        }
        *tFixed.poAddress = MakeAddress(tFixed.bChannel ? nullptr : pstrLocal, tFixed.lProcessId);
        if (*tFixed.poAddress == nullptr) {
            TraceMessageInline(13, 0, eTraceLevelAlways, "Failed to create fixed address %ld", tFixed.lProcessId);
            return FALSE;
        }
    }
    // The time-out is created and then set to its meaning; the second call runs only if the first
    // succeeded.
    if (goTimeoutNever == nullptr &&
        (!TimeCreateTimeout(&goTimeoutNever) || !TimeSetTimeoutNever(goTimeoutNever))) {
        return FALSE;
    }
    if (goTimeoutImmediate == nullptr &&
        (!TimeCreateTimeout(&goTimeoutImmediate) || !TimeSetTimeoutImmediate(goTimeoutImmediate))) {
        return FALSE;
    }
    long lTunnelPort = 0;
    // The port is read into a local variable so that a failed read leaves the shared value as it
    // was.
    if (CfgGetInteger(&lTunnelPort, "qbnmgr.cfg", "Network", "Tunnel Port", 0)) {
        glTunnelPort = lTunnelPort;
    }
    TraceMessageInline(14, 0, eTraceLevelLibNormal, "MsgInitialize() tunnel port %ld", glTunnelPort);
    MsgDataChannelInstall();
    return TRUE;
}

// Prepares the messaging part of one context: lists, select masks, then the local address, and
// after these the names and channels. bInitialized is still FALSE on a successful return.
BooleanT MsgInitializeThread(QuillboxContextT *ptQbContext)
{
    QuillboxContextMsgS &tMsg = ptQbContext->sMsg;
    tMsg.bInitialized = FALSE;
    tMsg.lErrorCode = 0;
    tMsg.lChannelId = 0;
    tMsg.bQuickExit = FALSE;
    tMsg.bMultipleNdmpChannels = FALSE;
    ListO *apoLists[] = {&tMsg.oReceiveList, &tMsg.oNotifyOnDeathList, &tMsg.oConnectingList,
                         &tMsg.oLingerList,  &tMsg.oTaskList,          &tMsg.oHandlers};
    for (ListO *poList : apoLists) {
        if (!ListCreateFromPool(poList, 0, MemGetDefaultPoolId())) {
            TraceMessageInline(15, 0, eTraceLevelAlways, "Failed to create message lists");
            return FALSE;
        }
    }
    if (!NetInitializeSelectMask(&tMsg.tSelectMask) || !NetInitializeSelectMask(&tMsg.tSelectMaskCopy)) {
        TraceMessageInline(16, 0, eTraceLevelAlways, "Failed to create select masks");
        return FALSE;
    }
    // The process id is entered as 0 for now; MsgCreateLocalAddress replaces it with the one in
    // the process context.
    if (!MsgCreateAddress(&tMsg.oLocalAddress, SysLocalMachineName(), 0)) {
        TraceMessageInline(17, 0, eTraceLevelAlways, "Failed to create local address");
        return FALSE;
    }
    if (!MsgNamesInitializeThread(ptQbContext) || !MsgChannelsInitializeThread(ptQbContext)) {
        return FALSE;
    }
    return TRUE;
}

void MsgReleaseThread(QuillboxContextT *ptQbContext)
{
    QuillboxContextMsgS &tMsg = ptQbContext->sMsg;
    TraceMessageInline(18, 0, eTraceLevelLibNormal, "MsgReleaseThread()");
    MsgDataChannelRelease();
    // Received entries are released before the channels, while the list objects themselves stay
    // until MsgChannelsReleaseThread has finished.
    if (tMsg.oReceiveList != nullptr) {
        ListReleaseAll(tMsg.oReceiveList);
    }
    MsgChannelsReleaseThread(ptQbContext);
    ListO *apoLists[] = {&tMsg.oReceiveList, &tMsg.oNotifyOnDeathList, &tMsg.oConnectingList,
                         &tMsg.oLingerList,  &tMsg.oTaskList,          &tMsg.oHandlers};
    for (ListO *poList : apoLists) {
        // A start-up that failed part way may have left some lists or masks unbuilt, hence the
        // null tests here and below.
        if (*poList != nullptr) {
            ObjRelease(*poList);
        }
    }
    ObjRelease(tMsg.oLocalAddress);
    MsgNamesReleaseThread(ptQbContext);
    if (tMsg.tSelectMask != nullptr) {
        NetReleaseSelectMask(&tMsg.tSelectMask);
    }
    if (tMsg.tSelectMaskCopy != nullptr) {
        NetReleaseSelectMask(&tMsg.tSelectMaskCopy);
    }
    tMsg.bInitialized = FALSE;
    TraceMessageInline(19, 0, eTraceLevelLibNormal, "Finished MsgReleaseThread");
}
