/*
 * ndmpconfig.cpp - the CONFIG queries of the NDMP client and what the
 * channel keeps of their answers: host and server strings, the offered
 * authentication types with the MD5 challenge or the type-63 attribute,
 * the connection types and the backup types; the accessors with their
 * localised "Unknown" fallback; the backup-type lookup and the conversion
 * of version 2 and 3 addresses into the version 4 form.
 *
 * Every query is one interchange.  It fails when the interchange fails,
 * when the reply header carries an error or when the body's own error is
 * not 0, and the channel is left as it was then.
 */
#include "ndmp.h"
#include "ndmpinternal.h"

#include <cstring>
#include <strings.h>

#include "ktlocale.h"
#include "mem.h"
#include "objwrap.h"
#include "stnz.h"
#include "strbase.h"
#include "trace.h"

// Asks an NDMP server what it is and what it offers, and caches part of the answers on the channel
// for later use. A query makes a Query on the stack, whose Run sends the message and checks header
// and body type and whose destructor drops the reply on every exit; the body is read only after
// Run has succeeded. Host and server information can trigger further queries, because an offered
// MD5 or type-63 authentication makes the channel fetch its attribute at once. The string
// accessors send nothing and read what those queries stored. On channels that are not version 2,
// the backup types must have been fetched before a lookup can find one.
KT_TRACE_MODULE("NDMP")

namespace {

// These are message codes of the NDMP protocol itself. They go to the server and also select the
// message definition on the channel, so they cannot be renumbered.
#define NDMP_CONFIG_GET_HOST_INFO 0x100L
// NdmpSupportedBackupType sends this on version 2 channels, where the server is asked about one
// named type. Other versions are served from the list that 0x104 returns.
#define NDMP_CONFIG_GET_BUTYPE_ATTR 0x101L
#define NDMP_CONFIG_GET_CONNECTION_TYPE 0x102L
#define NDMP_CONFIG_GET_AUTH_ATTR 0x103L
#define NDMP_CONFIG_GET_BUTYPE_INFO 0x104L
#define NDMP_CONFIG_GET_FS_INFO 0x105L
#define NDMP_CONFIG_GET_TAPE_INFO 0x106L
#define NDMP_CONFIG_GET_SCSI_INFO 0x107L
#define NDMP_CONFIG_GET_SERVER_INFO 0x108L

/* Tape attributes that disqualify a device: it rewinds or unloads on close. */
#define NDMP_TAPE_ATTR_REWIND 1UL
#define NDMP_TAPE_ATTR_UNLOAD 2UL

// Entry check of the public functions: the magic number tells a channel from another kind of
// object before a field is touched.
bool IsChannel(NdmpChannelO oChannel)
{
    return ObjCheckType(oChannel, NDMP_CHANNEL_MAGIC) != FALSE;
}

/* The reply of one query, its header error already checked. */
struct Query {
    // Stays null when no reply arrived. Callers use that to tell a failed interchange, which has
    // no header to report on, from a reply that was refused.
    NdmpMessageO oReply = nullptr;
    // Can be 0 even though Run returned false: the header was clean but the body had another type.
    // Callers that print it then put NDMP_XDR_DECODE_ERR in its place.
    long lHeaderError = 0;
    Query() = default;
    // The destructor releases one reference, so a copied Query would release the same reply twice.
    Query(const Query &) = delete;
    Query &operator=(const Query &) = delete;
    ~Query()
    {
        if (oReply != nullptr) {
            ObjRelease(oReply);
        }
    }
    /* Sends the request; TRUE when a reply came whose header carries no error and whose body is of lMagic. */
    bool Run(NdmpChannelO oChannel, long lMessage, void *oBody, long lMagic)
    {
        /* Version 2 lacks some queries: they fail here instead of as a programming error. */
        if (NdmpChannelFindDefinition(oChannel, lMessage) == nullptr) {
            TraceMessageInline(3, 0, eTraceLevelNormal, "Message %lx does not exist in NDMP version %ld", lMessage,
                               NdmpVersion(oChannel));
            return false;
        }
        // A null body is passed for queries without arguments. The request stays the caller's, who
        // releases it after Run.
        if (!NdmpMessageInterchange(&oReply, oChannel, lMessage, oBody)) {
            // Reset after a failed interchange, so that the destructor has nothing to release and
            // callers see that there was no reply.
            oReply = nullptr;
            return false;
        }
        // A reply without a header counts as undecodable; without this substitute the error would
        // remain 0 and the reply would pass as good.
        lHeaderError = oReply->oHeader != nullptr ? oReply->oHeader->lError : NDMP_XDR_DECODE_ERR;
        // The magic check is what makes the unchecked casts in Body and BodyError valid, so both
        // may be used only after Run has returned true.
        return lHeaderError == 0 && ObjCheckType(oReply->oBody, lMagic);
    }
    template <typename T> T *Body() const { return static_cast<T *>(oReply->oBody); }
    /* Every reply body starts with its error field. */
    long BodyError() const { return static_cast<NdmpGenericReplyS *>(oReply->oBody)->lError; }
};

// Replaces a string the channel owns by a copy in the default pool, since the value belongs to a
// reply that is released when the query ends. A null value is stored as an empty string, which
// CachedOrUnknown later treats as unknown.
void ReplaceString(char **ppstrField, const char *pstrValue)
{
    // The copy is made before the old string is freed, so the value may even be the old string
    // itself.
    char *pstrNew = StrDuplicateIntoPool(pstrValue != nullptr ? pstrValue : "", MemGetDefaultPoolId());
    if (*ppstrField != nullptr) {
        MemFree(*ppstrField);
    }
    *ppstrField = pstrNew;
}

/* A cached string, or the catalogue's "Unknown" under its id. */
const char *CachedOrUnknown(NdmpChannelO oChannel, char *NdmpChannelS::*pField, long lId)
{
    if (IsChannel(oChannel)) {
        const char *pstr = oChannel->*pField;
        if (pstr != nullptr && *pstr != '\0') {
            return pstr;
        }
    }
    return LocaleGetStaticString("Unknown", lId);
}

// An empty prefix compares zero characters and so matches every string; the tape filter relies on
// this when no prefix is configured.
bool StartsWithNoCase(const char *pstr, const char *pstrPrefix)
{
    return strncasecmp(pstr, pstrPrefix, strlen(pstrPrefix)) == 0;
}

bool EndsWithNoCase(const char *pstr, const char *pstrPostfix)
{
    size_t n = strlen(pstr);
    size_t nPostfix = strlen(pstrPostfix);
    // The length test comes first because n - nPostfix is unsigned and would wrap for a short
    // string. With "nrst0a" and "0A" the comparison starts at offset 6 - 2 = 4 and matches; an
    // empty postfix compares the terminator with itself and matches too.
    return n >= nPostfix && strcasecmp(pstr + n - nPostfix, pstrPostfix) == 0;
}

/* A new list of OBJ_STRING; NULL when it cannot be made. */
ListO NewStringList()
{
    ListO oList = nullptr;
    if (!ListCreateFromPool(&oList, OBJ_STRING_MAGIC, MemGetDefaultPoolId())) {
        return nullptr;
    }
    return oList;
}

bool AddString(ListO oList, const char *pstr)
{
    ObjStringO oString = nullptr;
    if (!ObjStringCreate(&oString, pstr)) {
        return false;
    }
    bool bOk = ListAddLastItem(oList, oString) != FALSE;
    // The list holds its own reference once the item is added, so the local one is dropped whether
    // or not the add succeeded.
    ObjRelease(oString);
    return bOk;
}

/* Hands a list to an optional out-pointer as a new reference, and drops the local one. */
void HandOut(ListO *poOut, ListO oList)
{
    if (poOut != nullptr) {
        *poOut = oList;
    } else {
        ObjRelease(oList);
    }
}

} // namespace

// Rebuilds the authentication mask from a list in a host or server reply and fetches the attribute
// for the types that need one. The list is only read and stays the reply's. A null list is valid,
// leaves the mask at 0 and still gives TRUE.
BooleanT NdmpChannelSetAuthTypes(NdmpChannelO oChannel, ListO oAuthTypes)
{
    if (!IsChannel(oChannel)) {
        return FALSE;
    }
    // Cleared first so that types from an earlier answer do not survive; the loop then only adds
    // bits. A type listed twice sets the same bit again.
    oChannel->lAuthTypes = 0;
    long lCount = 0;
    if (oAuthTypes != nullptr) {
        ListGetItemCount(oAuthTypes, &lCount);
    }
    TraceMessageInline(1, 0, eTraceLevelVerbose, "Supplied %ld Auth types", lCount);
    for (ListNodeO oNode = oAuthTypes != nullptr ? oAuthTypes->oFirst : nullptr; oNode != nullptr;
         oNode = oNode->oNext) {
        // Items of another type are skipped rather than failing the whole list, and so are
        // authentication types the switch does not know.
        if (!ObjCheckType(oNode->oData, NDMP_AUTH_TYPE_MAGIC)) {
            continue;
        }
        switch (static_cast<NdmpAuthTypeS *>(oNode->oData)->lAuthType) {
        case NDMP_AUTH_TYPE_NONE:
            oChannel->lAuthTypes |= NDMP_AUTH_MASK_NONE;
            break;
        case NDMP_AUTH_TYPE_TEXT:
            oChannel->lAuthTypes |= NDMP_AUTH_MASK_TEXT;
            break;
        case NDMP_AUTH_TYPE_MD5:
            oChannel->lAuthTypes |= NDMP_AUTH_MASK_MD5;
            // This is a nested interchange, sent while the caller's Query still holds the reply
            // that owns the list being walked. Its result is not examined, so the mask bit says
            // that the server offers MD5, not that a challenge was received.
            NdmpConfigGetAuthAttr(oChannel, NDMP_AUTH_TYPE_MD5);
            break;
        case NDMP_AUTH_TYPE_QUILLBOX:
            oChannel->lAuthTypes |= NDMP_AUTH_MASK_QUILLBOX;
            NdmpConfigGetAuthAttr(oChannel, NDMP_AUTH_TYPE_QUILLBOX);
            break;
        default:
            break;
        }
    }
    TraceMessageInline(2, 0, eTraceLevelVerbose, "AuthTypes = %lx", static_cast<long>(oChannel->lAuthTypes));
    return TRUE;
}

// Version 2 has its own reply layout that also carries the authentication types. In later versions
// those come with NdmpConfigGetServerInfo, so this call then leaves the mask alone.
BooleanT NdmpConfigGetHostInfo(NdmpChannelO oChannel)
{
    if (!IsChannel(oChannel)) {
        return FALSE;
    }
    bool bV2 = NdmpVersion(oChannel) == 2;
    Query tQuery;
    // The expected magic has to follow the version, because the casts below pick the reply
    // structure by the same flag.
    if (!tQuery.Run(oChannel, NDMP_CONFIG_GET_HOST_INFO, nullptr,
                    bV2 ? NDMP_CONFIG_GET_HOST_INFO_REPLY_V2_MAGIC : NDMP_CONFIG_GET_HOST_INFO_REPLY_MAGIC)) {
        // Only a reply that arrived is traced here; a failed interchange returns without a message
        // from this function.
        if (tQuery.oReply != nullptr) {
            TraceMessageInline(10, tQuery.lHeaderError, eTraceLevelNormal, "Failed to request host info: %s",
                               NdmpErrorString(tQuery.lHeaderError != 0 ? tQuery.lHeaderError : NDMP_XDR_DECODE_ERR));
        }
        return FALSE;
    }
    long lError = tQuery.BodyError();
    if (lError != 0) {
        TraceMessageInline(11, lError, eTraceLevelNormal,
                           bV2 ? "Failed to get host info V2: %s" : "Failed to get host info V3: %s",
                           NdmpErrorString(lError));
        return FALSE;
    }
    if (bV2) {
        auto *ptReply = tQuery.Body<NdmpConfigGetHostInfoReplyV2S>();
        ReplaceString(&oChannel->pstrHostName, ptReply->pstrHostname);
        ReplaceString(&oChannel->pstrHostId, ptReply->pstrHostId);
        ReplaceString(&oChannel->pstrOsType, ptReply->pstrOsType);
        ReplaceString(&oChannel->pstrOsVersion, ptReply->pstrOsVers);
        TraceMessageInline(12, 0, eTraceLevelVerbose, "Set Hostname to '%s'", oChannel->pstrHostName);
        TraceMessageInline(13, 0, eTraceLevelVerbose, "Host '%s'", oChannel->pstrHostName);
        TraceMessageInline(14, 0, eTraceLevelVerbose, "Id   '%s'", oChannel->pstrHostId);
        TraceMessageInline(15, 0, eTraceLevelVerbose, "Type '%s'", oChannel->pstrOsType);
        TraceMessageInline(16, 0, eTraceLevelVerbose, "Vers '%s'", oChannel->pstrOsVersion);
        // Must run while tQuery is alive, because the list belongs to its reply. The strings above
        // are already stored by then, and the result of this call does not change the outcome.
        NdmpChannelSetAuthTypes(oChannel, ptReply->oAuthType);
    } else {
        auto *ptReply = tQuery.Body<NdmpConfigGetHostInfoReplyS>();
        ReplaceString(&oChannel->pstrHostName, ptReply->pstrHostname);
        ReplaceString(&oChannel->pstrHostId, ptReply->pstrHostId);
        ReplaceString(&oChannel->pstrOsType, ptReply->pstrOsType);
        ReplaceString(&oChannel->pstrOsVersion, ptReply->pstrOsVers);
        TraceMessageInline(17, 0, eTraceLevelVerbose, "Set Hostname to '%s'", oChannel->pstrHostName);
    }
    return TRUE;
}

// Fills vendor, product and revision for the accessors and then takes over the offered
// authentication types, which may send one more query for each type that has an attribute.
BooleanT NdmpConfigGetServerInfo(NdmpChannelO oChannel)
{
    if (!IsChannel(oChannel)) {
        return FALSE;
    }
    Query tQuery;
    if (!tQuery.Run(oChannel, NDMP_CONFIG_GET_SERVER_INFO, nullptr, NDMP_CONFIG_GET_SERVER_INFO_REPLY_MAGIC)) {
        if (tQuery.oReply != nullptr) {
            TraceMessageInline(20, 0, eTraceLevelNormal, "%ld = header error", tQuery.lHeaderError);
        }
        return FALSE;
    }
    long lError = tQuery.BodyError();
    if (lError != 0) {
        TraceMessageInline(21, 0, eTraceLevelNormal, "%ld = body error", lError);
        return FALSE;
    }
    auto *ptReply = tQuery.Body<NdmpConfigGetServerInfoReplyS>();
    ReplaceString(&oChannel->pstrVendor, ptReply->pstrVendorName);
    ReplaceString(&oChannel->pstrProduct, ptReply->pstrProductName);
    ReplaceString(&oChannel->pstrRevision, ptReply->pstrRevisionNumber);
    TraceMessageInline(22, 0, eTraceLevelVerbose, "Vendor  '%s'", oChannel->pstrVendor);
    TraceMessageInline(23, 0, eTraceLevelVerbose, "Product '%s'", oChannel->pstrProduct);
    TraceMessageInline(24, 0, eTraceLevelVerbose, "Version '%s'", oChannel->pstrRevision);
    NdmpChannelSetAuthTypes(oChannel, ptReply->oAuthType);
    return TRUE;
}

// Asks for the attribute of one authentication type and keeps it in the channel's challenge
// buffer. MD5 and type 63 share that buffer, so it holds whichever attribute was fetched last.
BooleanT NdmpConfigGetAuthAttr(NdmpChannelO oChannel, long lAuthType)
{
    if (!IsChannel(oChannel)) {
        return FALSE;
    }
    NdmpConfigGetAuthAttrRequestO oRequest = nullptr;
    if (!ObjCreate(&oRequest, NdmpConfigGetAuthAttrRequestS, NDMP_CONFIG_GET_AUTH_ATTR_REQUEST_MAGIC,
                   NDMP_CONFIG_GET_AUTH_ATTR_REQUEST_DESCRIPTOR, nullptr, MemGetDefaultPoolId())) {
        return FALSE;
    }
    oRequest->lAuthType = static_cast<int32_t>(lAuthType);
    Query tQuery;
    bool bOk = tQuery.Run(oChannel, NDMP_CONFIG_GET_AUTH_ATTR, oRequest, NDMP_CONFIG_GET_AUTH_ATTR_REPLY_MAGIC);
    // Released before the result is looked at, so that the exits below need not care about the
    // request.
    ObjRelease(oRequest);
    if (!bOk || tQuery.BodyError() != 0) {
        TraceMessageInline(30, 0, eTraceLevelNormal, "Failed to get authentication attribute of type %ld",
                           lAuthType);
        return FALSE;
    }
    void *oAttr = tQuery.Body<NdmpConfigGetAuthAttrReplyS>()->oServerAttr;
    // The attribute's own type decides how it is stored, not the type that was asked for. An
    // attribute of neither kind leaves the buffer as it was and the call still returns TRUE.
    if (ObjCheckType(oAttr, NDMP_AUTH_ATTR_MD5_MAGIC)) {
        // The challenge is binary, so the whole buffer is copied without looking for a terminator;
        // abChallenge must be at least as large as atChallenge.
        memcpy(oChannel->atChallenge, static_cast<NdmpAuthAttrMd5S *>(oAttr)->abChallenge,
               sizeof oChannel->atChallenge);
    } else if (ObjCheckType(oAttr, NDMP_AUTH_ATTR_QUILLBOX_MAGIC)) {
        const char *pstrKey = static_cast<NdmpAuthAttrQuillboxS *>(oAttr)->pstrKey;
        // Cleared first so that a shorter key leaves no bytes of an earlier challenge behind it.
        // Since at most size - 1 bytes are copied, the buffer also ends in a zero; a null key
        // leaves it all zero.
        memset(oChannel->atChallenge, 0, sizeof oChannel->atChallenge);
        if (pstrKey != nullptr) {
            memcpy(oChannel->atChallenge, pstrKey, strnlen(pstrKey, sizeof oChannel->atChallenge - 1));
        }
    }
    return TRUE;
}

// Turns the server's list of address types into a mask with one bit per type, kept on the channel
// and also handed to plMask when that is given. An empty list gives 0 and TRUE.
BooleanT NdmpConfigGetConnectionTypes(long *plMask, NdmpChannelO oChannel)
{
    if (!IsChannel(oChannel)) {
        return FALSE;
    }
    Query tQuery;
    if (!tQuery.Run(oChannel, NDMP_CONFIG_GET_CONNECTION_TYPE, nullptr,
                    NDMP_CONFIG_GET_CONNECTION_TYPE_REPLY_MAGIC) ||
        tQuery.BodyError() != 0) {
        TraceMessageInline(40, 0, eTraceLevelNormal, "Failed to get connection types");
        return FALSE;
    }
    // Indexed by the address type, so the order must follow the NDMP_ADDR constants from LOCAL to
    // IPC.
    static const char *const apstrNames[] = {"Supports LOCAL", "Supports TCP", "Supports FC", "Supports IPC"};
    long lMask = 0;
    ListO oTypes = tQuery.Body<NdmpConfigGetConnectionTypeReplyS>()->oAddrTypes;
    for (ListNodeO oNode = oTypes != nullptr ? oTypes->oFirst : nullptr; oNode != nullptr; oNode = oNode->oNext) {
        if (!ObjCheckType(oNode->oData, NDMP_ADDR_TYPE_MAGIC)) {
            continue;
        }
        long lType = static_cast<NdmpAddrTypeS *>(oNode->oData)->lAddrType;
        // The range check guards both the shift and the index into apstrNames; types outside it
        // are ignored. For example, types 1 and 3 give 2 | 8 = 0xa.
        if (lType >= NDMP_ADDR_LOCAL && lType <= NDMP_ADDR_IPC) {
            lMask |= 1L << lType;
            TraceMessageInline(41, 0, eTraceLevelVerbose, "%s", apstrNames[lType]);
        }
    }
    oChannel->lConnectionTypes = static_cast<int32_t>(lMask);
    if (plMask != nullptr) {
        *plMask = lMask;
    }
    return TRUE;
}

// Replaces the channel's list of backup types, the one NdmpSupportedBackupType searches when the
// version is not 2. The caller may pass null for poButypes to refresh only the channel.
BooleanT NdmpConfigGetButypes(ListO *poButypes, NdmpChannelO oChannel)
{
    if (!IsChannel(oChannel)) {
        return FALSE;
    }
    Query tQuery;
    if (!tQuery.Run(oChannel, NDMP_CONFIG_GET_BUTYPE_INFO, nullptr, NDMP_CONFIG_GET_BUTYPE_INFO_REPLY_MAGIC) ||
        tQuery.BodyError() != 0) {
        TraceMessageInline(50, 0, eTraceLevelNormal, "Failed to get backup types");
        return FALSE;
    }
    auto *ptReply = tQuery.Body<NdmpConfigGetButypeInfoReplyS>();
    ListO oButypes = ptReply->oButypeInfo;
    // A reply without a list becomes an empty list, so success leaves a list on the channel. If it
    // cannot be created, the previous list is still in place.
    if (oButypes == nullptr && !ListCreateFromPool(&oButypes, NDMP_BUTYPE_INFO_MAGIC, MemGetDefaultPoolId())) {
        return FALSE;
    }
    ptReply->oButypeInfo = nullptr; /* the channel's reference now */
    // Drops only the channel's reference; a caller that was handed the old list earlier keeps it
    // alive through its own.
    if (oChannel->oButypes != nullptr) {
        ObjRelease(oChannel->oButypes);
    }
    oChannel->oButypes = oButypes;
    if (poButypes != nullptr) {
        // The caller gets a second reference to the same list, not a copy, and must release it.
        ObjIncRefCount(oButypes);
        *poButypes = oButypes;
    }
    return TRUE;
}

// Writes the server's file systems and their environment to the trace. Nothing is stored on the
// channel or returned except success, and an empty list is a success.
BooleanT NdmpConfigGetFsInfo(NdmpChannelO oChannel)
{
    if (!IsChannel(oChannel)) {
        return FALSE;
    }
    Query tQuery;
    if (!tQuery.Run(oChannel, NDMP_CONFIG_GET_FS_INFO, nullptr, NDMP_CONFIG_GET_FS_INFO_REPLY_MAGIC)) {
        if (tQuery.oReply != nullptr) {
            TraceMessageInline(60, 0, eTraceLevelNormal, "Failed to request fs info: %s",
                               NdmpErrorString(tQuery.lHeaderError != 0 ? tQuery.lHeaderError : NDMP_XDR_DECODE_ERR));
        }
        return FALSE;
    }
    if (tQuery.BodyError() != 0) {
        TraceMessageInline(61, 0, eTraceLevelNormal, "Failed to get fs info: %s",
                           NdmpErrorString(tQuery.BodyError()));
        return FALSE;
    }
    ListO oFsList = tQuery.Body<NdmpConfigGetFsInfoReplyS>()->oFsInfo;
    for (ListNodeO oNode = oFsList != nullptr ? oFsList->oFirst : nullptr; oNode != nullptr; oNode = oNode->oNext) {
        if (!ObjCheckType(oNode->oData, NDMP_FS_INFO_MAGIC)) {
            continue;
        }
        auto *ptFs = static_cast<NdmpFsInfoS *>(oNode->oData);
        // The step through uint32_t keeps a set top bit from being sign-extended where long has 64
        // bits: 0x80000000 prints as such and not with eight leading f digits.
        TraceMessageInline(62, 0, eTraceLevelVerbose, "Unsupported      0x%08lx",
                           static_cast<unsigned long>(static_cast<uint32_t>(ptFs->ulInvalid)));
        TraceMessageInline(63, 0, eTraceLevelVerbose, "FsType           '%s'", ptFs->pstrFsType);
        TraceMessageInline(64, 0, eTraceLevelVerbose, "FsLogicalDevice  '%s'", ptFs->pstrFsLogicalDevice);
        TraceMessageInline(65, 0, eTraceLevelVerbose, "FsPhysicalDevice '%s'", ptFs->pstrFsPhysicalDevice);
        TraceMessageInline(66, 0, eTraceLevelVerbose, "TotalSize        %12lld",
                           static_cast<long long>(ptFs->llTotalSize));
        TraceMessageInline(67, 0, eTraceLevelVerbose, "UsedSize         %12lld",
                           static_cast<long long>(ptFs->llUsedSize));
        TraceMessageInline(68, 0, eTraceLevelVerbose, "AvailableSize    %12lld",
                           static_cast<long long>(ptFs->llAvailSize));
        TraceMessageInline(69, 0, eTraceLevelVerbose, "TotalInodes      %12lld",
                           static_cast<long long>(ptFs->llTotalInodes));
        TraceMessageInline(70, 0, eTraceLevelVerbose, "UsedInodes       %12lld",
                           static_cast<long long>(ptFs->llUsedInodes));
        TraceMessageInline(71, 0, eTraceLevelVerbose, "FsStatus         '%s'", ptFs->pstrFsStatus);
        for (ListNodeO oEnv = ptFs->oFsEnv != nullptr ? ptFs->oFsEnv->oFirst : nullptr; oEnv != nullptr;
             oEnv = oEnv->oNext) {
            if (ObjCheckType(oEnv->oData, NDMP_PVAL_MAGIC)) {
                auto *ptPval = static_cast<NdmpPvalS *>(oEnv->oData);
                TraceMessageInline(72, 0, eTraceLevelVerbose, "  %s = '%s'", ptPval->pstrName, ptPval->pstrValue);
            }
        }
    }
    return TRUE;
}

// Lists the tape device names that neither rewind nor unload on close and that match the
// configured prefix and postfix. The names are copied into new string objects, so the list
// outlives the reply. No match is a success with an empty list.
BooleanT NdmpConfigGetTapeInfo(ListO *poDevices, NdmpChannelO oChannel)
{
    if (!IsChannel(oChannel)) {
        return FALSE;
    }
    char *pstrPrefix = nullptr;
    char *pstrPostfix = nullptr;
    // Without options both filters stay empty, and an empty filter accepts every name.
    if (oChannel->oOptions != nullptr) {
        StnzListGetString(&pstrPrefix, oChannel->oOptions, oChannel->pstrServerType, NDMP_MOVER_SERVER_TITLE,
                          "Tape Prefix", nullptr);
        StnzListGetString(&pstrPostfix, oChannel->oOptions, oChannel->pstrServerType, NDMP_MOVER_SERVER_TITLE,
                          "Tape Postfix", nullptr);
    }
    const char *pstrWantPrefix = pstrPrefix != nullptr ? pstrPrefix : "";
    const char *pstrWantPostfix = pstrPostfix != nullptr ? pstrPostfix : "";
    Query tQuery;
    ListO oDevices = nullptr;
    // The order matters: the body may be read only after Run succeeded, and the list is made only
    // once the answer is known to be usable.
    bool bOk = tQuery.Run(oChannel, NDMP_CONFIG_GET_TAPE_INFO, nullptr, NDMP_CONFIG_GET_TAPE_INFO_REPLY_MAGIC) &&
               tQuery.BodyError() == 0 && (oDevices = NewStringList()) != nullptr;
    if (!bOk) {
        TraceMessageInline(80, 0, eTraceLevelNormal, "Failed to get tape info");
    }
    // After a failure there may be no reply at all, so the body must not be touched; the null list
    // then skips the loop.
    ListO oTapes = bOk ? tQuery.Body<NdmpConfigGetTapeInfoReplyS>()->oTapeInfo : nullptr;
    for (ListNodeO oNode = oTapes != nullptr ? oTapes->oFirst : nullptr; bOk && oNode != nullptr;
         oNode = oNode->oNext) {
        if (!ObjCheckType(oNode->oData, NDMP_DEVICE_INFO_MAGIC)) {
            continue;
        }
        ListO oCaps = static_cast<NdmpDeviceInfoS *>(oNode->oData)->oCaplist;
        // One drive can offer several device names with different behaviour on close, so each
        // capability is judged on its own and a drive may add more than one name.
        for (ListNodeO oCap = oCaps != nullptr ? oCaps->oFirst : nullptr; oCap != nullptr; oCap = oCap->oNext) {
            if (!ObjCheckType(oCap->oData, NDMP_DEVICE_CAPABILITY_MAGIC)) {
                continue;
            }
            auto *ptCap = static_cast<NdmpDeviceCapabilityS *>(oCap->oData);
            auto ulAttr = static_cast<unsigned long>(static_cast<uint32_t>(ptCap->ulAttr));
            const char *pstrDevice = ptCap->pstrDevice != nullptr ? ptCap->pstrDevice : "";
            // Either bit rejects the name: attribute 0 passes, while 1, 2 and 3 do not. Other bits
            // have no influence. Prefix and postfix are tested separately and may overlap in a
            // short name.
            if ((ulAttr & (NDMP_TAPE_ATTR_REWIND | NDMP_TAPE_ATTR_UNLOAD)) == 0 &&
                StartsWithNoCase(pstrDevice, pstrWantPrefix) && EndsWithNoCase(pstrDevice, pstrWantPostfix)) {
                TraceMessageInline(81, 0, eTraceLevelVerbose, "Tape device '%s'", pstrDevice);
                bOk = AddString(oDevices, pstrDevice);
            }
        }
    }
    // The option strings are freed here for success and failure alike, which is why the code above
    // carries bOk along instead of returning early.
    MemFree(pstrPrefix);
    MemFree(pstrPostfix);
    if (!bOk) {
        if (oDevices != nullptr) {
            ObjRelease(oDevices);
        }
        return FALSE;
    }
    HandOut(poDevices, oDevices);
    return TRUE;
}

// Lists SCSI device names in a new list owned by the caller. Unlike the tape query it applies no
// attribute or name filter.
BooleanT NdmpConfigGetScsiInfo(ListO *poDevices, NdmpChannelO oChannel)
{
    if (!IsChannel(oChannel)) {
        return FALSE;
    }
    Query tQuery;
    ListO oDevices = nullptr;
    bool bOk = tQuery.Run(oChannel, NDMP_CONFIG_GET_SCSI_INFO, nullptr, NDMP_CONFIG_GET_SCSI_INFO_REPLY_MAGIC) &&
               tQuery.BodyError() == 0 && (oDevices = NewStringList()) != nullptr;
    if (!bOk) {
        TraceMessageInline(90, 0, eTraceLevelNormal, "Failed to get SCSI info");
    }
    ListO oScsi = bOk ? tQuery.Body<NdmpConfigGetScsiInfoReplyS>()->oScsiInfo : nullptr;
    for (ListNodeO oNode = oScsi != nullptr ? oScsi->oFirst : nullptr; bOk && oNode != nullptr;
         oNode = oNode->oNext) {
        if (!ObjCheckType(oNode->oData, NDMP_DEVICE_INFO_MAGIC)) {
            continue;
        }
        ListO oCaps = static_cast<NdmpDeviceInfoS *>(oNode->oData)->oCaplist;
        // Only the first capability supplies the name, so a device adds at most one entry; a
        // device without capabilities adds none.
        if (oCaps != nullptr && oCaps->oFirst != nullptr &&
            ObjCheckType(oCaps->oFirst->oData, NDMP_DEVICE_CAPABILITY_MAGIC)) {
            const char *pstrDevice = static_cast<NdmpDeviceCapabilityS *>(oCaps->oFirst->oData)->pstrDevice;
            // A missing name is kept as an empty string, and a failed add ends the loop through
            // bOk.
            bOk = AddString(oDevices, pstrDevice != nullptr ? pstrDevice : "");
        }
    }
    if (!bOk) {
        if (oDevices != nullptr) {
            ObjRelease(oDevices);
        }
        return FALSE;
    }
    HandOut(poDevices, oDevices);
    return TRUE;
}

// Finds a backup type by name, ignoring case, and returns its description as a reference the
// caller must release. With a null poButype it only tells whether the type is supported. Version 2
// asks the server; other versions search the cached list and send nothing.
BooleanT NdmpSupportedBackupType(NdmpButypeInfoO *poButype, NdmpChannelO oChannel, const char *pstrName)
{
    if (!IsChannel(oChannel) || pstrName == nullptr) {
        TraceMessageInline(100, 0, eTraceLevelNormal, "Invalid arguments");
        return FALSE;
    }
    // If NdmpConfigGetButypes has not filled the list, the search finds nothing and the answer is
    // FALSE, the same as for an unknown name.
    if (NdmpVersion(oChannel) != 2) {
        ListO oButypes = oChannel->oButypes;
        for (ListNodeO oNode = oButypes != nullptr ? oButypes->oFirst : nullptr; oNode != nullptr;
             oNode = oNode->oNext) {
            auto *ptButype = static_cast<NdmpButypeInfoS *>(oNode->oData);
            // The type check has to come first in this condition, since the cast above it was made
            // without one.
            if (!ObjCheckType(ptButype, NDMP_BUTYPE_INFO_MAGIC) || ptButype->pstrButypeName == nullptr ||
                strcasecmp(ptButype->pstrButypeName, pstrName) != 0) {
                continue;
            }
            TraceMessageInline(101, 0, eTraceLevelVerbose, "oButype = %p '%s'", static_cast<void *>(ptButype),
                               ptButype->pstrButypeName);
            for (ListNodeO oEnv = ptButype->oDefaultEnv != nullptr ? ptButype->oDefaultEnv->oFirst : nullptr;
                 oEnv != nullptr; oEnv = oEnv->oNext) {
                if (ObjCheckType(oEnv->oData, NDMP_PVAL_MAGIC)) {
                    auto *ptPval = static_cast<NdmpPvalS *>(oEnv->oData);
                    TraceMessageInline(102, 0, eTraceLevelVerbose, "%s = '%s'", ptPval->pstrName,
                                       ptPval->pstrValue);
                }
            }
            TraceMessageInline(103, 0, eTraceLevelVerbose, "Attr %lx",
                               static_cast<unsigned long>(static_cast<uint32_t>(ptButype->ulAttrs)));
            if (poButype != nullptr) {
                // The entry stays shared with the channel's list; the extra reference keeps it
                // valid after that list is replaced.
                ObjIncRefCount(ptButype);
                *poButype = ptButype;
            }
            return TRUE;
        }
        return FALSE;
    }
    NdmpConfigGetButypeAttrRequestO oRequest = nullptr;
    if (!ObjCreate(&oRequest, NdmpConfigGetButypeAttrRequestS, NDMP_CONFIG_GET_BUTYPE_ATTR_REQUEST_MAGIC,
                   NDMP_CONFIG_GET_BUTYPE_ATTR_REQUEST_DESCRIPTOR, nullptr, MemGetDefaultPoolId())) {
        return FALSE;
    }
    // The request gets a copy of its own, because the caller's constant string must not be tied to
    // the life of the request.
    oRequest->pstrName = StrDuplicateIntoPool(pstrName, MemGetDefaultPoolId());
    Query tQuery;
    bool bOk = tQuery.Run(oChannel, NDMP_CONFIG_GET_BUTYPE_ATTR, oRequest, NDMP_CONFIG_GET_BUTYPE_ATTR_REPLY_MAGIC);
    ObjRelease(oRequest);
    if (!bOk) {
        return FALSE;
    }
    if (tQuery.BodyError() != 0) {
        TraceMessageInline(104, 0, eTraceLevelNormal, "Error getting attributes for '%s': %s", pstrName,
                           NdmpErrorString(tQuery.BodyError()));
        return FALSE;
    }
    unsigned long ulV2 = static_cast<uint32_t>(tQuery.Body<NdmpConfigGetButypeAttrReplyS>()->ulAttrs);
    // Converting here lets callers test the same attribute bits whatever the protocol version.
    unsigned long ulAttrs = NdmpButypeAttrsFromV2(ulV2);
    NdmpButypeInfoO oButype = nullptr;
    if (!ObjCreate(&oButype, NdmpButypeInfoS, NDMP_BUTYPE_INFO_MAGIC, NDMP_BUTYPE_INFO_DESCRIPTOR, nullptr,
                   MemGetDefaultPoolId())) {
        return FALSE;
    }
    // Version 2 returns only attributes, so a description is built from them and the name as the
    // caller spelled it. No default environment is filled in.
    oButype->pstrButypeName = StrDuplicateIntoPool(pstrName, MemGetDefaultPoolId());
    oButype->ulAttrs = static_cast<int32_t>(ulAttrs);
    TraceMessageInline(105, 0, eTraceLevelVerbose, "Attr %lx", ulAttrs);
    if (poButype != nullptr) {
        *poButype = oButype;
    } else {
        ObjRelease(oButype);
    }
    return TRUE;
}

// Version 2 flags say what is not supported, so each clear bit becomes a set capability bit, and
// the first two change places. Input 0 gives 2 | 1 | 4 | 64 = 0x47, input 3 gives 0x44, and input
// 0x27 gives 0. Bits 8 and 16 and those above 32 are ignored.
unsigned long NdmpButypeAttrsFromV2(unsigned long ulV2)
{
    unsigned long ulAttrs = 0;
    if ((ulV2 & 1UL) == 0) {
        ulAttrs |= 2UL; /* BACKUP_FILELIST */
    }
    if ((ulV2 & 2UL) == 0) {
        ulAttrs |= 1UL; /* BACKUP_FILE_HISTORY */
    }
    if ((ulV2 & 4UL) == 0) {
        ulAttrs |= 4UL; /* RECOVER_FILELIST */
    }
    if ((ulV2 & 32UL) == 0) {
        ulAttrs |= 64UL; /* RECOVER_INCREMENTAL */
    }
    return ulAttrs;
}

// Gives the caller a version 4 address with a reference to release. An address already in that
// form is shared, not copied. The out-pointer is written only on success, so it keeps its old
// value after a FALSE.
BooleanT NdmpAddressConvert(NdmpAddressO *poAddress, void *oAddress)
{
    if (poAddress == nullptr) {
        return FALSE;
    }
    if (ObjCheckType(oAddress, NDMP_ADDRESS_MAGIC)) {
        ObjIncRefCount(oAddress);
        *poAddress = static_cast<NdmpAddressO>(oAddress);
        return TRUE;
    }
    if (!ObjCheckType(oAddress, NDMP_ADDRESS_V2_MAGIC)) {
        return FALSE;
    }
    auto *ptV2 = static_cast<NdmpAddressV2S *>(oAddress);
    long lType = ptV2->lAddrType;
    void *oNewAddress = nullptr;
    switch (lType) {
    case NDMP_ADDR_LOCAL:
        // A local address has no details, so the new object gets a null oAddress whatever the old
        // one carried.
        break;
    case NDMP_ADDR_TCP: {
        if (!ObjCheckType(ptV2->oAddress, NDMP_TCP_ADDRESS_V2_MAGIC)) {
            return FALSE;
        }
        auto *ptTcpV2 = static_cast<NdmpTcpAddressV2S *>(ptV2->oAddress);
        // The version 4 form holds a list of TCP addresses where version 2 has a single one, so
        // the result is a list with one element.
        ListO oList = nullptr;
        NdmpTcpAddressO oTcp = nullptr;
        if (!ListCreateFromPool(&oList, NDMP_TCP_ADDRESS_MAGIC, MemGetDefaultPoolId())) {
            return FALSE;
        }
        if (!ObjCreate(&oTcp, NdmpTcpAddressS, NDMP_TCP_ADDRESS_MAGIC, NDMP_TCP_ADDRESS_DESCRIPTOR, nullptr,
                       MemGetDefaultPoolId())) {
            ObjRelease(oList);
            return FALSE;
        }
        // Address and port are copied as they are, with no change of byte order.
        oTcp->ulIpAddr = ptTcpV2->ulIpAddr;
        oTcp->ulPort = ptTcpV2->ulPort;
        bool bAdded = ListAddLastItem(oList, oTcp) != FALSE;
        // Needed on both outcomes: after a successful add the list keeps the element alive, and
        // after a failure this frees it.
        ObjRelease(oTcp);
        if (!bAdded) {
            ObjRelease(oList);
            return FALSE;
        }
        oNewAddress = oList;
        break;
    }
    case NDMP_ADDR_FC:
    case NDMP_ADDR_IPC:
        if (ptV2->oAddress != nullptr) {
            // The details are shared with the old address. The added reference is the one the new
            // object takes over, so either address can be released first.
            ObjIncRefCount(ptV2->oAddress);
        }
        oNewAddress = ptV2->oAddress;
        break;
    default:
        // An unknown type can return directly, because nothing has been allocated or referenced at
        // this point.
        return FALSE;
    }
    NdmpAddressO oNew = nullptr;
    if (!ObjCreate(&oNew, NdmpAddressS, NDMP_ADDRESS_MAGIC, NDMP_ADDRESS_DESCRIPTOR, nullptr,
                   MemGetDefaultPoolId())) {
        // Until the new object exists, the list or shared details belong to this function and must
        // be released here. For a local address there are none.
        if (oNewAddress != nullptr) {
            ObjRelease(oNewAddress);
        }
        return FALSE;
    }
    oNew->lAddrType = static_cast<int32_t>(lType);
    oNew->oAddress = oNewAddress;
    *poAddress = oNew;
    return TRUE;
}

// Reads the value stored by NdmpConfigGetServerInfo. Before that query has succeeded, or when the
// server sent an empty name, the caller gets the localised fallback, so the result cannot serve as
// a test for success.
const char *NdmpConfigGetVendor(NdmpChannelO oChannel)
{
    return CachedOrUnknown(oChannel, &NdmpChannelS::pstrVendor, 3209);
}

const char *NdmpConfigGetProduct(NdmpChannelO oChannel)
{
    return CachedOrUnknown(oChannel, &NdmpChannelS::pstrProduct, 3210);
}

const char *NdmpConfigGetVersion(NdmpChannelO oChannel)
{
    return CachedOrUnknown(oChannel, &NdmpChannelS::pstrRevision, 3211);
}

// Traces why no name is available, then returns the same fallback as the other accessors; neither
// case is an error for the caller.
const char *NdmpConfigGetHostName(NdmpChannelO oChannel)
{
    if (!IsChannel(oChannel)) {
        TraceMessageInline(110, 0, eTraceLevelNormal, "NdmpConfigGetHostName: oChannel is a %s",
                           oChannel != nullptr ? ObjNameFromObject(oChannel) : "NULL");
    } else if (oChannel->pstrHostName == nullptr || *oChannel->pstrHostName == '\0') {
        TraceMessageInline(111, 0, eTraceLevelNormal, "NdmpConfigGetHostName: no host name");
    }
    return CachedOrUnknown(oChannel, &NdmpChannelS::pstrHostName, 3212);
}

// This and the two operating system accessors below read what NdmpConfigGetHostInfo stored, in
// every protocol version.
const char *NdmpConfigGetHostID(NdmpChannelO oChannel)
{
    return CachedOrUnknown(oChannel, &NdmpChannelS::pstrHostId, 3213);
}

const char *NdmpConfigGetOSType(NdmpChannelO oChannel)
{
    return CachedOrUnknown(oChannel, &NdmpChannelS::pstrOsType, 3214);
}

const char *NdmpConfigGetOSVersion(NdmpChannelO oChannel)
{
    return CachedOrUnknown(oChannel, &NdmpChannelS::pstrOsVersion, 3215);
}
