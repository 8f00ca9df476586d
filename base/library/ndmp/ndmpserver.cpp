/*
 * ndmpserver.cpp - NDMP servers by name: the server-list file (one stanza
 * per server with its addresses, port and account), the server-type file
 * that matches a connected server to a type with option stanzas, and the
 * complete login: connect, negotiate, read the server's information,
 * authenticate with the strongest method offered, collect configuration
 * and settle the server type.
 *
 * Stored passwords are scrambled with the server-list key; the clear
 * password of a login lives only inside the login and is wiped before it
 * is freed.  A failed login leaves no channel behind.
 */
#include "ndmp.h"
#include "ndmpinternal.h"

#include <arpa/inet.h>
#include <cerrno>
#include <cstring>
#include <string>
#include <strings.h>
#include <sys/stat.h>

#include "cfg.h"
#include "datachannel.h"
#include "log.h"
#include "mem.h"
#include "msgbase.h"
#include "net.h"
#include "objwrap.h"
#include "security.h"
#include "stnz.h"
#include "strbase.h"
#include "trace.h"

// Takes a login from a server name to an authenticated channel. NdmpConnectLogin looks up the
// stanza, gathers addresses, port and account, and passes them to one of the two NdmpDoConnect
// functions; these check the arguments and fill a LoginS for LoginWorker, which does the work.
// SetServerType then stores type and options in the channel, where NdmpAgentType and
// NdmpGetOptions read them. No stanza list is kept between calls: each lookup loads the file
// again, so a changed file takes effect at the next call.
KT_TRACE_MODULE("NDMP")

namespace {

#define NDMP_CONNECT_FAILED_LOG 1013L
#define NDMP_OPEN_FAILED_LOG 1014L
#define NDMP_SERVER_INFO_FAILED_LOG 1015L
#define NDMP_UNKNOWN_SERVER_LOG 1017L
#define NDMP_LOG_LEVEL 96L

// Keys of a server stanza. Account and Password are also read from the default values stanza, for
// servers that use the default account.
#define NDMP_KEY_ACCOUNT "Account"
#define NDMP_KEY_PASSWORD "Password"
#define NDMP_KEY_USE_DEFAULT "Use Default Account"
#define NDMP_KEY_PORT "Port"
#define NDMP_KEY_ADDRESSES "Addresses"
#define NDMP_KEY_SERVER_TYPE "Server Type"
// The registered NDMP port, used when a stanza has no port of its own.
#define NDMP_DEFAULT_PORT 10000L

// The title of the default values stanza cannot serve as a server name, in whatever case it is
// written. A null name is not reserved, so callers test for it separately.
bool IsReserved(const char *pstrName)
{
    return pstrName != nullptr && strcasecmp(pstrName, NDMP_DEFAULT_VALUES_TITLE) == 0;
}

bool Named(const char *pstr)
{
    return pstr != nullptr && *pstr != '\0';
}

/* TRUE for a stanza that names a server; traces why not otherwise. */
bool IsServerStanza(StnzT *ptStanza)
{
    if (ptStanza == nullptr) {
        return false;
    }
    // Null texts are replaced because they are printed with %s.
    TraceMessageInline(1, 0, eTraceLevelVerbose, "Catagory %s Title %s",
                       ptStanza->pstrCatagory != nullptr ? ptStanza->pstrCatagory : "(null)",
                       ptStanza->pstrTitle != nullptr ? ptStanza->pstrTitle : "(null)");
    if (IsReserved(ptStanza->pstrTitle)) {
        TraceMessageInline(2, 0, eTraceLevelVerbose, "Reserved title");
        return false;
    }
    if (Named(ptStanza->pstrCatagory)) {
        TraceMessageInline(3, 0, eTraceLevelVerbose, "Catagory not allowed");
        return false;
    }
    if (!Named(ptStanza->pstrTitle)) {
        return false;
    }
    // Tests for the presence of either key, not its value: a stanza whose default-account key is
    // set to false and which has no account still counts as a server, and is turned down later at
    // login.
    if (!StnzGetKey(nullptr, ptStanza, NDMP_KEY_ACCOUNT) && !StnzGetKey(nullptr, ptStanza, NDMP_KEY_USE_DEFAULT)) {
        TraceMessageInline(4, 0, eTraceLevelVerbose, "No Account");
        return false;
    }
    return true;
}

/*
 * The file's stanzas: TRUE with an empty list when the file does not exist,
 * FALSE when it exists and cannot be read.
 */
bool LoadStanzas(ListO *poList, const char *pstrFile)
{
    *poList = nullptr;
    // The full path serves the existence test alone; the configuration call below is given the
    // name as it came in.
    char *pstrPath = CfgBuildPath(pstrFile);
    if (pstrPath == nullptr) {
        return false;
    }
    struct stat tStat {};
    // errno is read before MemFree, which might change it. Only ENOENT counts as missing; when
    // stat fails for another reason, such as a denied directory, the configuration call below
    // decides.
    bool bMissing = stat(pstrPath, &tStat) != 0 && errno == ENOENT;
    MemFree(pstrPath);
    if (bMissing) {
        // A missing file gives an empty list, so callers walk it like any other and simply find no
        // server. They must release it too.
        return ListCreateFromPool(poList, OBJ_STANZA_MAGIC, MemGetDefaultPoolId()) != FALSE;
    }
    if (!CfgGetStanzaList(poList, pstrFile)) {
        TraceMessageInline(10, 0, eTraceLevelNormal, "Cannot read the server file '%s'", pstrFile);
        *poList = nullptr;
        return false;
    }
    return true;
}

/* The first server stanza of that name (a new reference) in a loaded list. */
ObjStanzaO FindServer(ListO oList, const char *pstrName)
{
    // Titles are compared without regard to case. The name is compared before IsServerStanza is
    // asked, so stanzas of other names are not traced, and one with the right title that is no
    // server stanza does not end the search.
    for (ListNodeO oNode = oList != nullptr ? oList->oFirst : nullptr; oNode != nullptr; oNode = oNode->oNext) {
        auto oStanza = static_cast<ObjStanzaO>(oNode->oData);
        if (ObjCheckType(oStanza, OBJ_STANZA_MAGIC) && oStanza->pValue != nullptr &&
            oStanza->pValue->pstrTitle != nullptr && strcasecmp(oStanza->pValue->pstrTitle, pstrName) == 0 &&
            IsServerStanza(oStanza->pValue)) {
            // The caller releases the whole list right after the search, so the stanza needs this
            // reference to stay valid.
            ObjIncRefCount(oStanza);
            return oStanza;
        }
    }
    return nullptr;
}

/* A pool copy of a text that is wiped before it is freed. */
class SecretText {
public:
    SecretText() = default;
    SecretText(const SecretText &) = delete;
    SecretText &operator=(const SecretText &) = delete;
    ~SecretText() { Clear(); }
    // Takes ownership of the text, which must come from the pool because Clear frees it with
    // MemFree. A text held before is wiped first.
    void Take(char *pstr)
    {
        Clear();
        m_pstr = pstr;
    }
    void Clear()
    {
        if (m_pstr != nullptr) {
            // explicit_bzero is used because a plain memset just before a free may be optimised
            // away. The wipe covers the characters up to the terminating zero.
            explicit_bzero(m_pstr, strlen(m_pstr));
            MemFree(m_pstr);
            // Makes a second Clear harmless: LoginWorker clears explicitly, and the destructor
            // clears again.
            m_pstr = nullptr;
        }
    }
    // The pointer is valid until the next Take or Clear. Without a password the result is an empty
    // text, not null.
    const char *Get() const { return m_pstr != nullptr ? m_pstr : ""; }

private:
    char *m_pstr = nullptr;
};

/* The address text of a NET_ADDRESS; empty when its family is unknown. */
std::string AddressText(const NetAddressT *ptAddress)
{
    // INET6_ADDRSTRLEN is large enough for either family. The buffer starts empty, so an unknown
    // family returns an empty text.
    char ac[INET6_ADDRSTRLEN] = "";
    if (ptAddress->sFamily == NET_AF_INET) {
        // For both families the address bytes begin two bytes into acAddress.
        inet_ntop(AF_INET, ptAddress->acAddress + 2, ac, sizeof ac);
    } else if (ptAddress->sFamily == NET_AF_INET6) {
        inet_ntop(AF_INET6, ptAddress->acAddress + 2, ac, sizeof ac);
    }
    return ac;
}

/* A new list of OBJ_STRING: the addresses under which the framework reaches a machine. */
ListO MachineAddresses(const char *pstrMachine)
{
    ListO oTexts = nullptr;
    if (!ListCreateFromPool(&oTexts, OBJ_STRING_MAGIC, MemGetDefaultPoolId())) {
        return nullptr;
    }
    MsgAddressO oAddress = nullptr;
    ListO oNets = nullptr;
    // When the machine cannot be resolved, oNets stays null and the result is an empty list; null
    // is returned only when the list itself cannot be created.
    if (MsgCreateAddress(&oAddress, pstrMachine, 0)) {
        MsgNets(&oNets, oAddress);
    }
    for (ListNodeO oNode = oNets != nullptr ? oNets->oFirst : nullptr; oNode != nullptr; oNode = oNode->oNext) {
        std::string strText = AddressText(static_cast<const NetAddressT *>(oNode->oData));
        if (!strText.empty()) {
            ObjStringO oText = ObjStringNew(strText.c_str());
            if (oText != nullptr) {
                ListAddLastItem(oTexts, oText);
                // Gives up the local reference and relies on the list holding its own.
                ObjRelease(oText);
            }
        }
    }
    if (oNets != nullptr) {
        ObjRelease(oNets);
    }
    if (oAddress != nullptr) {
        ObjRelease(oAddress);
    }
    return oTexts;
}

/* The server's strings in the order of a version key's values 3 to 9. */
const char *ServerString(NdmpChannelO oChannel, long lValue)
{
    // Values are numbered from 1 and the strings begin at value 3, so value 3 is entry 0 (host
    // name) and value 9 is entry 6 (revision). lValue must lie within 3 to 9; it is not checked
    // here.
    const char *apstr[] = {oChannel->pstrHostName, oChannel->pstrHostId, oChannel->pstrOsType,
                           oChannel->pstrOsVersion, oChannel->pstrVendor, oChannel->pstrProduct,
                           oChannel->pstrRevision};
    const char *pstr = apstr[lValue - 3];
    return pstr != nullptr ? pstr : "";
}

// Compares a key's patterns with what the server said about itself; all patterns given must match.
// Values 1 and 2 take no part, so a key with fewer than three values has no pattern and never
// matches.
bool KeyMatches(NdmpChannelO oChannel, StnzKeyT *ptKey)
{
    long lCount = StnzKeyValueCount(ptKey);
    if (lCount < 3) {
        return false;
    }
    for (long lValue = 9; lValue >= 3; --lValue) {
        // Values beyond the key's count are treated like empty ones and match anything. With four
        // values, the host name is compared with value 3 and the host id with value 4, while 5 to
        // 9 are skipped.
        const char *pstrPattern = lValue <= lCount ? StnzKeyValue(ptKey, lValue) : nullptr;
        // A pattern is a case-sensitive prefix: "5." matches a version "5.1" but not "15.1". A
        // string the server did not supply is empty and therefore fails a pattern that is not.
        if (Named(pstrPattern) && strncmp(ServerString(oChannel, lValue), pstrPattern, strlen(pstrPattern)) != 0) {
            return false;
        }
    }
    return true;
}

/* Settles the channel's server type and options from the type file and the server stanza's default. */
void SetServerType(NdmpChannelO oChannel, StnzT *ptServer, const char *pstrTypeFile)
{
    // Without a type file, or when it has no stanza for the protocol version, the channel keeps
    // its type and options. None of these cases fails the login.
    if (!Named(pstrTypeFile)) {
        return;
    }
    ListO oTypes = nullptr;
    if (!LoadStanzas(&oTypes, pstrTypeFile)) {
        return;
    }
    // Room for the eight characters of "Version ", the longest 64-bit number with sign (20) and
    // the terminating zero, 29 in all. Protocol version 4 looks for the stanza "Version 4".
    char acTitle[32];
    snprintf(acTitle, sizeof acTitle, "Version %ld", NdmpVersion(oChannel));
    StnzT *ptVersion = nullptr;
    if (!StnzListFindStanza(&ptVersion, oTypes, nullptr, acTitle) || ptVersion == nullptr) {
        ObjRelease(oTypes);
        return;
    }
    TraceMessageInline(20, 0, eTraceLevelVerbose, "Version %ld has %ld Keys", NdmpVersion(oChannel),
                       ptVersion->lKeyCount);
    // Starts as the server stanza's own type, if it has one, and is replaced when a key of the
    // type file matches.
    char *pstrType = nullptr;
    if (ptServer != nullptr) {
        StnzGetString(ptServer, NDMP_KEY_SERVER_TYPE, nullptr, &pstrType);
    }
    if (pstrType != nullptr) {
        TraceMessageInline(21, 0, eTraceLevelVerbose, "Default Server Type '%s'", pstrType);
    }
    // The first matching key wins, so the order of keys in the file matters and narrow patterns
    // must stand before broad ones. The keyword of the key is the type's name.
    for (long l = 0; l < ptVersion->lKeyCount; ++l) {
        StnzKeyT *ptKey = ptVersion->apKeys[l];
        if (ptKey != nullptr && KeyMatches(oChannel, ptKey)) {
            MemFree(pstrType);
            pstrType = StrDuplicateIntoPool(ptKey->pstrKeyword, MemGetDefaultPoolId());
            TraceMessageInline(22, 0, eTraceLevelVerbose, "Server Type '%s'", pstrType);
            break;
        }
    }
    if (Named(pstrType)) {
        MemFree(oChannel->pstrServerType);
        // Ownership of the text moves to the channel; clearing the local pointer keeps the MemFree
        // at the end from freeing it again.
        oChannel->pstrServerType = pstrType;
        pstrType = nullptr;
        ListO oOptions = nullptr;
        if (ListCreateFromPool(&oOptions, OBJ_STANZA_MAGIC, MemGetDefaultPoolId())) {
            // Looks up the data and mover option stanzas with the type as category. Either may be
            // absent, in which case the list just lacks it.
            for (const char *pstrTitle : {NDMP_DATA_SERVER_TITLE, NDMP_MOVER_SERVER_TITLE}) {
                StnzT *ptOption = nullptr;
                StnzT *ptCopy = nullptr;
                if (!StnzListFindStanza(&ptOption, oTypes, oChannel->pstrServerType, pstrTitle) ||
                    ptOption == nullptr || !StnzCopy(&ptCopy, ptOption)) {
                    continue;
                }
                TraceMessageInline(23, 0, eTraceLevelVerbose, "Created '%s:%s'", oChannel->pstrServerType,
                                   pstrTitle);
                for (long l = 0; l < ptCopy->lKeyCount; ++l) {
                    StnzKeyT *ptKey = ptCopy->apKeys[l];
                    if (ptKey != nullptr) {
                        const char *pstrValue = StnzKeyValue(ptKey, 1);
                        TraceMessageInline(24, 0, eTraceLevelVerbose, "%s = '%s'", ptKey->pstrKeyword,
                                           pstrValue != nullptr ? pstrValue : "");
                    }
                }
                ObjStanzaO oOption = ObjStanzaNew(ptCopy);
                if (oOption == nullptr) {
                    // Reached when no object took over the copy, which must then be freed here. On
                    // success the object owns it.
                    StnzRelease(&ptCopy);
                    continue;
                }
                // Relies on the list holding its own reference, as the local one is dropped next.
                ListAddLastItem(oOptions, oOption);
                ObjRelease(oOption);
            }
            // The old list is released only after the new one is ready; when the new list cannot
            // be created, the channel keeps the old options beside the new type.
            if (oChannel->oOptions != nullptr) {
                ObjRelease(oChannel->oOptions);
            }
            oChannel->oOptions = oOptions;
        }
    }
    MemFree(pstrType);
    ObjRelease(oTypes);
}

/* Closes and disconnects a channel of a failed login. */
void Abandon(NdmpChannelO *poChannel, bool bClose)
{
    // bClose is true once the NDMP connection has been opened; before that there is no session to
    // close, only a channel to disconnect.
    if (bClose) {
        NdmpConnectClose(*poChannel);
    }
    // When the disconnect fails and leaves the pointer set, the reference is dropped here instead,
    // so the channel is not leaked.
    if (!NdmpChannelDisconnect(poChannel) && *poChannel != nullptr) {
        ObjRelease(*poChannel);
    }
    *poChannel = nullptr;
}

// The arguments of one login, gathered for LoginWorker. All pointers are borrowed from the caller
// and must stay valid until the login returns; nothing here is freed.
struct LoginS {
    NdmpO oNdmp;
    const char *pstrServer;
    ListO oAddresses;
    const char *pstrAccount;   /* NULL: the [Default Values] account */
    const char *pstrScrambled; /* with pstrAccount */
    long lPort;
    BooleanT bLog;
    long lHighestVersion;
    const char *pstrTypeFile;
    const char *pstrListFile;
};

// Runs the login steps in order, each needing the one before. *poChannel is written on success
// alone, and the caller then owns the channel. All failures inside the loop leave by break, so
// password, account and stanza are released in one place.
BooleanT LoginWorker(NdmpChannelO *poChannel, const LoginS &tLogin)
{
    const char *pstrServer = tLogin.pstrServer;
    UniqueT *ptSession = &tLogin.oNdmp->tSessionId;
    /* The server's stanza, when the list has one, gives the server type and the TEXT permission. */
    ObjStanzaO oServer = nullptr;
    // The result is ignored on purpose of the flow: for a server not in the list oServer stays
    // null, and the login goes on with the built-in TEXT default and no default type.
    NdmpGetServer(&oServer, pstrServer, tLogin.pstrListFile);
    StnzT *ptServer = oServer != nullptr ? oServer->pValue : nullptr;
    BooleanT bAllowText = NDMP_ALLOW_TEXT_LOGIN_DEFAULT;
    if (ptServer != nullptr) {
        StnzGetBoolean(ptServer, NDMP_ALLOW_TEXT_LOGIN_KEY, NDMP_ALLOW_TEXT_LOGIN_DEFAULT, &bAllowText);
    }

    /* Credentials. */
    char *pstrAccount = nullptr;
    char *pstrScrambled = nullptr;
    // A given account is used together with its own password and never mixed with the default one;
    // without a password the login tries an empty one.
    if (tLogin.pstrAccount != nullptr) {
        pstrAccount = StrDuplicateIntoPool(tLogin.pstrAccount, MemGetDefaultPoolId());
        pstrScrambled = tLogin.pstrScrambled != nullptr
                            ? StrDuplicateIntoPool(tLogin.pstrScrambled, MemGetDefaultPoolId())
                            : nullptr;
    } else {
        ListO oList = nullptr;
        // A list that cannot be read, or has no default values, leaves both texts null, which
        // means an empty user name and an empty password.
        if (LoadStanzas(&oList, tLogin.pstrListFile)) {
            StnzListGetString(&pstrAccount, oList, nullptr, NDMP_DEFAULT_VALUES_TITLE, NDMP_KEY_ACCOUNT, nullptr);
            StnzListGetString(&pstrScrambled, oList, nullptr, NDMP_DEFAULT_VALUES_TITLE, NDMP_KEY_PASSWORD,
                              nullptr);
            ObjRelease(oList);
        }
    }
    SecretText tPassword;
    if (Named(pstrScrambled)) {
        char *pstrClear = nullptr;
        std::string strKey = NdmpServerListKey();
        // The key must be the one the password was scrambled with. A failure is traced but does
        // not stop the login; authentication then runs with an empty password.
        if (SecurityDecryptPassword(&pstrClear, pstrScrambled, strKey.c_str())) {
            tPassword.Take(pstrClear);
        } else {
            TraceMessageInline(30, 0, eTraceLevelNormal, "Cannot descramble the password of server '%s'",
                               pstrServer);
        }
    }
    MemFree(pstrScrambled);
    // Points into pstrAccount, which must therefore not be freed until authentication is over.
    const char *pstrUser = pstrAccount != nullptr ? pstrAccount : "";

    BooleanT bResult = FALSE;
    NdmpChannelO oChannel = nullptr;
    // The loop body runs once; it exists so that break can jump to the shared cleanup below.
    do {
        /* Connect to the addresses in order. */
        for (ListNodeO oNode = tLogin.oAddresses->oFirst; oNode != nullptr && oChannel == nullptr;
             oNode = oNode->oNext) {
            // The list's items are checked here because the callers verify only that it is a list.
            // Other objects and empty texts are passed over.
            if (!ObjCheckType(oNode->oData, OBJ_STRING_MAGIC)) {
                continue;
            }
            const char *pstrAddress = static_cast<ObjStringS *>(oNode->oData)->pstrValue;
            // The loop ends at the first address that connects. Resetting the pointer after a
            // failure is what lets it go on to the next one.
            if (Named(pstrAddress) &&
                !NdmpChannelConnect(&oChannel, tLogin.oNdmp, pstrAddress, tLogin.lPort, NET_AF_UNSPEC)) {
                oChannel = nullptr;
            }
        }
        if (oChannel == nullptr) {
            TraceMessageInline(31, 0, eTraceLevelNormal, "Failed to connect to server '%s'", pstrServer);
            if (tLogin.bLog) {
                LogMessage(NDMP_CONNECT_FAILED_LOG, NDMP_LOG_LEVEL, ptSession, "Failed to connect to NDMP server '%s'",
                           pstrServer);
            }
            break;
        }
        if (!NdmpConnectOpen(oChannel, tLogin.lHighestVersion)) {
            TraceMessageInline(32, 0, eTraceLevelNormal, "Failed to open NDMP connection to server '%s'", pstrServer);
            if (tLogin.bLog) {
                LogMessage(NDMP_OPEN_FAILED_LOG, NDMP_LOG_LEVEL, ptSession,
                           "Failed to open connection to NDMP server '%s'", pstrServer);
            }
            Abandon(&oChannel, false);
            break;
        }
        // Missing host information is traced and tolerated. Its strings then compare as empty when
        // the server type is matched.
        if (!NdmpConfigGetHostInfo(oChannel)) {
            TraceMessageInline(33, 0, eTraceLevelNormal, "Failed to get host information from server '%s'",
                               pstrServer);
        }
        // Asked for above version 2 only, and there a failure ends the login, unlike the host
        // information.
        if (NdmpVersion(oChannel) > 2 && !NdmpConfigGetServerInfo(oChannel)) {
            TraceMessageInline(34, 0, eTraceLevelNormal, "Failed to get server information from server '%s'",
                               pstrServer);
            if (tLogin.bLog) {
                LogMessage(NDMP_SERVER_INFO_FAILED_LOG, NDMP_LOG_LEVEL, ptSession,
                           "Failed to get server informationfrom NDMP server '%s'", pstrServer);
            }
            Abandon(&oChannel, true);
            break;
        }
        if (!NdmpLoginAuthenticate(oChannel, pstrServer, pstrUser, tPassword.Get(), bAllowText, tLogin.bLog)) {
            Abandon(&oChannel, true);
            break;
        }
        // Wiped as soon as authentication is done, so that the clear text is not held during the
        // remaining exchanges.
        tPassword.Clear();
        // Version 4 is asked for both once more after authentication, and the results are ignored
        // because the login already stands.
        if (NdmpVersion(oChannel) == 4) {
            NdmpConfigGetHostInfo(oChannel);
            NdmpConfigGetServerInfo(oChannel);
        }
        // None of these queries can fail the login. The null arguments say that no separate result
        // is wanted here.
        NdmpConfigGetFsInfo(oChannel);
        NdmpConfigGetConnectionTypes(nullptr, oChannel);
        if (NdmpVersion(oChannel) > 2) {
            NdmpConfigGetButypes(nullptr, oChannel);
        }
        // Comes last, since its matching uses the host and server strings collected above.
        SetServerType(oChannel, ptServer, tLogin.pstrTypeFile);
        *poChannel = oChannel;
        bResult = TRUE;
    } while (false);
    // Covers the ways out by break, where the password may not have been cleared yet.
    tPassword.Clear();
    MemFree(pstrAccount);
    if (oServer != nullptr) {
        ObjRelease(oServer);
    }
    return bResult;
}

// Confirms a list object but not the type of its items; LoginWorker checks those one by one.
bool IsStringList(ListO oList)
{
    return ObjCheckType(oList, LIST_MAGIC) != FALSE;
}

} // namespace

// Reads the scrambling key from the settings and falls back to the built-in default unless it is
// exactly 11 letters from a to z. A key of 10 letters, or one with a capital, is thus replaced as
// a whole. Passwords already stored can be read only with the key they were scrambled with, so
// changing the setting makes them unreadable.
std::string NdmpServerListKey()
{
    char *pstrKey = nullptr;
    CfgGetString(&pstrKey, NDMP_SETTINGS_FILE, NDMP_SETTINGS_STANZA, NDMP_SERVER_LIST_KEY_SETTING,
                 NDMP_SERVER_LIST_KEY);
    std::string strKey = pstrKey != nullptr ? pstrKey : "";
    MemFree(pstrKey);
    bool bValid = strKey.size() == 11;
    // Each character is tested by its value and not by locale; the length test above already
    // rejects an empty key.
    for (char c : strKey) {
        bValid = bValid && c >= 'a' && c <= 'z';
    }
    if (!bValid) {
        TraceMessageInline(40, 0, eTraceLevelNormal,
                           "The server list key is not 11 lower-case letters; using the default");
        strKey = NDMP_SERVER_LIST_KEY;
    }
    return strKey;
}

// Hands out a new list of the stanzas that name servers, leaving out the default values and other
// kinds. A missing file gives TRUE with an empty list; on failure the result is null. The caller
// releases the list.
BooleanT NdmpAgentList(ListO *poServers, const char *pstrServerFile)
{
    if (poServers == nullptr || !Named(pstrServerFile)) {
        return FALSE;
    }
    *poServers = nullptr;
    ListO oAll = nullptr;
    if (!LoadStanzas(&oAll, pstrServerFile)) {
        return FALSE;
    }
    ListO oServers = nullptr;
    if (!ListCreateFromPool(&oServers, OBJ_STANZA_MAGIC, MemGetDefaultPoolId())) {
        ObjRelease(oAll);
        return FALSE;
    }
    long lFound = 0;
    for (ListNodeO oNode = oAll->oFirst; oNode != nullptr; oNode = oNode->oNext) {
        auto oStanza = static_cast<ObjStanzaO>(oNode->oData);
        if (ObjCheckType(oStanza, OBJ_STANZA_MAGIC) && IsServerStanza(oStanza->pValue)) {
            ListAddLastItem(oServers, oStanza);
            ++lFound;
        }
    }
    TraceMessageInline(50, 0, eTraceLevelVerbose, "Found %ld servers", lFound);
    ObjRelease(oAll);
    *poServers = oServers;
    return TRUE;
}

// Looks a server up by name, ignoring case. poServer may be null for a mere existence test;
// otherwise it is cleared first, so it is null after any failure, and on success holds a reference
// the caller must release.
BooleanT NdmpGetServer(ObjStanzaO *poServer, const char *pstrServer, const char *pstrServerFile)
{
    if (poServer != nullptr) {
        *poServer = nullptr;
    }
    if (!Named(pstrServer) || !Named(pstrServerFile) || IsReserved(pstrServer)) {
        return FALSE;
    }
    ListO oAll = nullptr;
    if (!LoadStanzas(&oAll, pstrServerFile)) {
        return FALSE;
    }
    ObjStanzaO oStanza = FindServer(oAll, pstrServer);
    ObjRelease(oAll);
    if (oStanza == nullptr) {
        return FALSE;
    }
    if (poServer != nullptr) {
        *poServer = oStanza;
    } else {
        ObjRelease(oStanza);
    }
    return TRUE;
}

BooleanT NdmpAddServer(StnzT *ptServer, const char *pstrServerFile)
{
    // The default values stanza cannot be written this way, nor can one without a title. The
    // account keys are not checked, so a stanza without them is stored but then not recognised as
    // a server.
    if (ptServer == nullptr || !Named(ptServer->pstrTitle) || !Named(pstrServerFile) ||
        IsReserved(ptServer->pstrTitle)) {
        TraceMessageInline(60, 0, eTraceLevelNormal, "Refused to add server stanza");
        return FALSE;
    }
    return CfgReplaceStanza(ptServer, pstrServerFile);
}

BooleanT NdmpRemoveServer(const char *pstrServer, const char *pstrServerFile)
{
    // The reserved title is refused so that the default account cannot be deleted as if it were a
    // server.
    if (!Named(pstrServer) || !Named(pstrServerFile) || IsReserved(pstrServer)) {
        TraceMessageInline(61, 0, eTraceLevelNormal, "Refused to remove server stanza");
        return FALSE;
    }
    return CfgRemoveStanza(nullptr, pstrServer, pstrServerFile);
}

// The list is lent, not referenced: the caller must not release it or use it beyond the channel's
// life. It is null for a bad channel.
ListO NdmpGetOptions(NdmpChannelO oChannel)
{
    return ObjCheckType(oChannel, NDMP_CHANNEL_MAGIC) ? oChannel->oOptions : nullptr;
}

// The text belongs to the channel and must not be freed. It is null for a bad channel.
const char *NdmpAgentType(NdmpChannelO oChannel)
{
    return ObjCheckType(oChannel, NDMP_CHANNEL_MAGIC) ? oChannel->pstrServerType : nullptr;
}

// Login with a given account, which must not be empty; the password is expected in scrambled form
// and may be null. The first check that fails is the one traced, and nothing is connected before
// all have passed.
BooleanT NdmpDoConnectLogin(NdmpChannelO *poChannel, NdmpO oNdmp, const char *pstrServer, ListO oAddresses,
                            const char *pstrAccount, const char *pstrScrambledPassword, long lPort, BooleanT bLog,
                            long lHighestVersion, const char *pstrTypeFile, const char *pstrServerFile)
{
    const char *pstrError = nullptr;
    if (poChannel == nullptr) {
        pstrError = "Invalid channel pointer";
    } else if (!Named(pstrServer)) {
        pstrError = "Invalid server name";
    } else if (IsReserved(pstrServer)) {
        pstrError = "Reserved server name";
    } else if (!Named(pstrAccount)) {
        pstrError = "Invalid account";
    } else if (!Named(pstrServerFile)) {
        pstrError = "Invalid server file";
    } else if (!ObjCheckType(oNdmp, NDMP_MAGIC)) {
        pstrError = "Invalid Ndmp object";
    } else if (!IsStringList(oAddresses)) {
        pstrError = "Invalid address list";
    }
    if (pstrError != nullptr) {
        TraceMessageInline(70, 0, eTraceLevelNormal, "%s", pstrError);
        return FALSE;
    }
    LoginS tLogin{oNdmp, pstrServer, oAddresses, pstrAccount, pstrScrambledPassword, lPort,
                  bLog,  lHighestVersion, pstrTypeFile, pstrServerFile};
    return LoginWorker(poChannel, tLogin);
}

// Login with the default account from the server file. It differs from NdmpDoConnectLogin in
// passing a null account, which is the sign for LoginWorker to read account and password from the
// default values stanza.
BooleanT NdmpDoConnectDefaultLogin(NdmpChannelO *poChannel, NdmpO oNdmp, const char *pstrServer, ListO oAddresses,
                                   long lPort, BooleanT bLog, long lHighestVersion, const char *pstrTypeFile,
                                   const char *pstrServerFile)
{
    const char *pstrError = nullptr;
    if (poChannel == nullptr) {
        pstrError = "Invalid channel pointer";
    } else if (!Named(pstrServer)) {
        pstrError = "Invalid server name";
    } else if (IsReserved(pstrServer)) {
        pstrError = "Reserved server name";
    } else if (!Named(pstrServerFile)) {
        pstrError = "Invalid server file";
    } else if (!ObjCheckType(oNdmp, NDMP_MAGIC)) {
        pstrError = "Invalid Ndmp object";
    } else if (!IsStringList(oAddresses)) {
        pstrError = "Invalid address list";
    }
    if (pstrError != nullptr) {
        TraceMessageInline(71, 0, eTraceLevelNormal, "%s", pstrError);
        return FALSE;
    }
    LoginS tLogin{oNdmp, pstrServer, oAddresses, nullptr, nullptr, lPort,
                  bLog,  lHighestVersion, pstrTypeFile, pstrServerFile};
    return LoginWorker(poChannel, tLogin);
}

// Login by name alone: everything else comes from the server's stanza, so a server missing from
// the file is refused, and logged when bLog is set.
BooleanT NdmpConnectLogin(NdmpChannelO *poChannel, NdmpO oNdmp, const char *pstrServer, BooleanT bLog,
                          long lHighestVersion, const char *pstrTypeFile, const char *pstrServerFile)
{
    const char *pstrError = nullptr;
    if (poChannel == nullptr) {
        pstrError = "Invalid Channel pointer";
    } else if (!Named(pstrServer)) {
        pstrError = "Invalid Server Name";
    } else if (!Named(pstrServerFile)) {
        pstrError = "Invalid Server File";
    } else if (!ObjCheckType(oNdmp, NDMP_MAGIC)) {
        pstrError = "Invalid oNdmp argument";
    } else if (IsReserved(pstrServer)) {
        pstrError = "Reserved Server Name";
    }
    if (pstrError != nullptr) {
        TraceMessageInline(80, 0, eTraceLevelNormal, "%s", pstrError);
        return FALSE;
    }
    ObjStanzaO oServer = nullptr;
    if (!NdmpGetServer(&oServer, pstrServer, pstrServerFile)) {
        TraceMessageInline(81, 0, eTraceLevelNormal, "Unknown server '%s'", pstrServer);
        if (bLog) {
            LogMessage(NDMP_UNKNOWN_SERVER_LOG, NDMP_LOG_LEVEL, &oNdmp->tSessionId, "Unknown NDMP server '%s'",
                       pstrServer);
        }
        return FALSE;
    }
    // Borrowed from oServer, which is therefore released only at the end.
    StnzT *ptServer = oServer->pValue;
    BooleanT bDefault = FALSE;
    long lPort = NDMP_DEFAULT_PORT;
    StnzGetBoolean(ptServer, NDMP_KEY_USE_DEFAULT, FALSE, &bDefault);
    StnzGetInteger(ptServer, NDMP_KEY_PORT, NDMP_DEFAULT_PORT, &lPort);
    ListO oAddresses = nullptr;
    StnzGetValueList(ptServer, NDMP_KEY_ADDRESSES, &oAddresses);
    long lCount = 0;
    if (oAddresses != nullptr) {
        // Counts the usable addresses by taking the unusable ones off the total: three values of
        // which one is empty give 2, and a single empty value gives 0.
        ListGetItemCount(oAddresses, &lCount);
        /* An empty value is no address. */
        for (ListNodeO oNode = oAddresses->oFirst; oNode != nullptr; oNode = oNode->oNext) {
            if (!ObjCheckType(oNode->oData, OBJ_STRING_MAGIC) ||
                !Named(static_cast<ObjStringS *>(oNode->oData)->pstrValue)) {
                --lCount;
            }
        }
    }
    // With no usable address, the list is dropped and the addresses known for a machine of the
    // server's name are used instead.
    if (lCount <= 0) {
        if (oAddresses != nullptr) {
            ObjRelease(oAddresses);
        }
        oAddresses = MachineAddresses(pstrServer);
    }
    BooleanT bResult = FALSE;
    if (oAddresses == nullptr) {
        TraceMessageInline(82, 0, eTraceLevelNormal, "Failed to connect to server '%s'", pstrServer);
    } else if (bDefault) {
        // The stanza's own account, if it has one, is ignored when the default account is chosen.
        bResult = NdmpDoConnectDefaultLogin(poChannel, oNdmp, pstrServer, oAddresses, lPort, bLog, lHighestVersion,
                                            pstrTypeFile, pstrServerFile);
    } else {
        char *pstrAccount = nullptr;
        char *pstrScrambled = nullptr;
        StnzGetString(ptServer, NDMP_KEY_ACCOUNT, nullptr, &pstrAccount);
        StnzGetString(ptServer, NDMP_KEY_PASSWORD, nullptr, &pstrScrambled);
        // A stanza with neither an account nor the default switched on arrives here with a null
        // account and is refused; there is no silent fallback to the default account.
        bResult = NdmpDoConnectLogin(poChannel, oNdmp, pstrServer, oAddresses, pstrAccount, pstrScrambled, lPort,
                                     bLog, lHighestVersion, pstrTypeFile, pstrServerFile);
        MemFree(pstrAccount);
        MemFree(pstrScrambled);
    }
    if (oAddresses != nullptr) {
        ObjRelease(oAddresses);
    }
    ObjRelease(oServer);
    return bResult;
}
