/*
 * netaddr.cpp - addresses and names of the network module: the address
 * container's fields and text forms, comparisons, host and service
 * look-ups, the local host's name and addresses, and binding within the
 * port ranges of firewall.cfg.
 */
#include "net.h"

#include <algorithm>
#include <arpa/inet.h>
#include <cerrno>
#include <climits>
#include <cstddef>
#include <cstring>
#include <ctime>
#include <fcntl.h>
#include <memory>
#include <netdb.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/utsname.h>
#include <unistd.h>
#include <vector>

#include "cfg.h"
#include "context.h"
#include "modhooks.h"
#include "netinternal.h"
#include "objwrap.h"
#include "strwrap.h"
#include "trace.h"

// Translates between text, host socket addresses and the NetAddressT container, and builds
// look-ups and binding on top. The container's port and address are reached by byte offset, so the
// setters, getters and the comparison must agree on the same places. Look-ups walk a resolver
// list, convert each IP entry and push new objects onto a list; the local host's look-up feeds its
// node name into that same path. Firewall binding turns configured values into port ranges and
// builds a fresh address for one port after another until a bind succeeds.
KT_TRACE_MODULE("NET     ")

using namespace ktnet;

namespace {

/* The host-name buffer NetGetLocalHostName requires. */
constexpr long kHostNameBufferSize = 257;

/* --------------------------------------------------------------- look-ups */

using AddrInfoList = std::unique_ptr<addrinfo, decltype(&freeaddrinfo)>;

/* The resolver's stream addresses of a name for a host family; empty when it fails. */
AddrInfoList Resolve(const char *pstrHostName, int iHostFamily)
{
    addrinfo tHints{};
    tHints.ai_family = iHostFamily;
    // Asking for one socket type keeps the resolver from returning the same address once per type.
    tHints.ai_socktype = SOCK_STREAM;
    addrinfo *ptFirst = nullptr;
    // After a failure the pointer is set back to null, so callers simply loop over nothing;
    // unique_ptr does not call freeaddrinfo for null.
    if (getaddrinfo(pstrHostName, nullptr, &tHints, &ptFirst) != 0) {
        ptFirst = nullptr;
    }
    return AddrInfoList(ptFirst, freeaddrinfo);
}

/* Appends a new NET_ADDRESS for the host's socket address; true when it was appended. */
bool AppendAddress(ListO oList, const sockaddr *ptHost, socklen_t tLength)
{
    NetAddressT tAddress;
    FromHost(&tAddress, ptHost, tLength);
    NetAddressO oAddress = NetAddressNew(&tAddress);
    if (oAddress == nullptr) {
        return false;
    }
    // When the push fails the new object is still ours and must be released, or it would leak; the
    // comma expression then yields false.
    return ListPushLastItem(oList, &oAddress) ? true : (ObjRelease(oAddress), false);
}

/* Appends a new OBJ_STRING with a copy of the name. */
void AppendName(ListO oList, const char *pstrName)
{
    ObjStringO oName = ObjStringNew(pstrName);
    // A name that cannot be stored is dropped without telling the caller; only the object is
    // cleaned up.
    if (oName != nullptr && !ListPushLastItem(oList, &oName)) {
        ObjRelease(oName);
    }
}

/* Skips blanks and tabs. */
const char *SkipBlanks(const char *pc)
{
    while (*pc == ' ' || *pc == '\t') {
        ++pc;
    }
    return pc;
}

/* Reads a decimal port number (digits only, 0 to 65535) and moves behind it. */
bool ReadPort(const char **ppc, long *plPort)
{
    // Works on a copy of the position, so neither *ppc nor *plPort changes when the text is
    // refused.
    const char *pc = *ppc;
    long lValue = 0;
    if (*pc < '0' || *pc > '9') {
        return false;
    }
    while (*pc >= '0' && *pc <= '9') {
        lValue = lValue * 10 + (*pc++ - '0');
        // Checked after each digit, so lValue never exceeds 655359 (65535 * 10 + 9) and cannot
        // overflow however long the text is. "70000" is refused at its fifth digit; leading zeros
        // are accepted, so "0080" gives 80.
        if (lValue > 65535) {
            return false;
        }
    }
    *ppc = pc;
    *plPort = lValue;
    return true;
}

/*
 * A "Ports" value: one port, or two ports around a '-' (blanks optional,
 * either order).  Gives the lowest and highest port; false for anything
 * else.
 */
bool ParsePortValue(const char *pstrValue, long *plLow, long *plHigh)
{
    if (pstrValue == nullptr) {
        return false;
    }
    const char *pc = SkipBlanks(pstrValue);
    long lFirst = 0;
    if (!ReadPort(&pc, &lFirst)) {
        return false;
    }
    pc = SkipBlanks(pc);
    // A lone port is a range of one: "8080" gives 8080 for both ends.
    if (*pc == '\0') {
        *plLow = *plHigh = lFirst;
        return true;
    }
    if (*pc != '-') {
        return false;
    }
    pc = SkipBlanks(pc + 1);
    long lSecond = 0;
    // Only blanks may follow the second port. "5010 - 5000" gives 5000 and 5010, while
    // "5000-5010x" is refused as a whole and leaves both outputs unwritten.
    if (!ReadPort(&pc, &lSecond) || *SkipBlanks(pc) != '\0') {
        return false;
    }
    *plLow = std::min(lFirst, lSecond);
    *plHigh = std::max(lFirst, lSecond);
    return true;
}

/* Binds to the address with that port; the result of NetBind. */
BooleanT BindToPort(NetSocketT tSocket, const char *pstrIpAddress, long lPort, short sFamily)
{
    NetAddressT tAddress;
    // Address text that does not fit the family fails here, before NetBind is reached, and so
    // fails for every port tried.
    if (!NetInitializeIpAddress(&tAddress, pstrIpAddress, lPort, sFamily)) {
        return FALSE;
    }
    TraceMessageInline(40, 0, eTraceLevelLibVerbose, "Try to bind to %s port %ld", pstrIpAddress, lPort);
    return NetBind(tSocket, &tAddress);
}


} // namespace

/* ===================================================== addresses and names */

BooleanT NetInitializeIpAddress(NetAddressT *ptAddress, const char *pstrIpAddress, long lPort, short sFamily)
{
    if (ptAddress == nullptr) {
        return FALSE;
    }
    // Cleared before the other checks, so a refused call leaves no remains of an earlier address
    // in the container.
    memset(ptAddress, 0, sizeof *ptAddress);
    if (pstrIpAddress == nullptr || *pstrIpAddress == '\0' || lPort < 0 || lPort > 65535) {
        return FALSE;
    }
    ByteT *pb = Bytes(ptAddress);
    if (sFamily == NET_AF_INET) {
        // inet_pton takes numeric text only and returns 1 just for a valid address; host names
        // have to go through NetGetHostAddress instead.
        if (inet_pton(AF_INET, pstrIpAddress, pb + kInetAddressAt) != 1) {
            TraceMessageInline(90, 0, eTraceLevelLibNormal, "Error in inet_pton(AF_INET, %s, %p)", pstrIpAddress,
                               static_cast<void *>(pb + kInetAddressAt));
            return FALSE;
        }
    } else if (sFamily == NET_AF_INET6) {
        if (inet_pton(AF_INET6, pstrIpAddress, pb + kInet6AddressAt) != 1) {
            TraceMessageInline(91, 0, eTraceLevelLibNormal, "Error in inet_pton(AF_INET6, %s, %p)", pstrIpAddress,
                               static_cast<void *>(pb + kInet6AddressAt));
            return FALSE;
        }
    } else {
        return FALSE;
    }
    // The family is set only once the address has been parsed. The port was range-checked above,
    // so the result of NetSetIpPort needs no test.
    ptAddress->sFamily = sFamily;
    NetSetIpPort(ptAddress, lPort);
    return TRUE;
}

// Changes only the two port bytes. The family is not looked at, because the port lies at the same
// offset for IPv4 and IPv6.
BooleanT NetSetIpPort(NetAddressT *ptAddress, long lPort)
{
    if (ptAddress == nullptr || lPort < 0 || lPort > 65535) {
        return FALSE;
    }
    // Stored in network byte order, so port 80 becomes the bytes 0x00 0x50; memcpy avoids any
    // demand on the alignment of that place.
    uint16_t sPort = htons(static_cast<uint16_t>(lPort));
    memcpy(Bytes(ptAddress) + kPortAt, &sPort, sizeof sPort);
    return TRUE;
}

// -1 stands for a null address only; an address whose port was never set after clearing gives 0.
long NetGetIpPort(NetAddressT *ptAddress)
{
    if (ptAddress == nullptr) {
        return -1;
    }
    uint16_t sPort;
    memcpy(&sPort, Bytes(ptAddress) + kPortAt, sizeof sPort);
    return ntohs(sPort);
}

short NetGetFamily(NetAddressT *ptAddress)
{
    return ptAddress != nullptr ? ptAddress->sFamily : NET_AF_UNSPEC;
}

// Writes the address without its port, IPv6 in square brackets. The buffer is touched only on
// success. The bracketed form cannot be passed back to NetInitializeIpAddress, since inet_pton
// accepts no brackets.
char *NetGetIpAddress(NetAddressT *ptAddress, char *pstrIpAddress, long lLength)
{
    if (ptAddress == nullptr || pstrIpAddress == nullptr || lLength <= 0) {
        return nullptr;
    }
    const ByteT *pb = Bytes(ptAddress);
    char acText[INET6_ADDRSTRLEN];
    if (ptAddress->sFamily == NET_AF_INET) {
        if (inet_ntop(AF_INET, pb + kInetAddressAt, acText, sizeof acText) == nullptr ||
            static_cast<long>(strlen(acText)) >= lLength) {
            return nullptr;
        }
        memcpy(pstrIpAddress, acText, strlen(acText) + 1);
        return pstrIpAddress;
    }
    if (ptAddress->sFamily == NET_AF_INET6) {
        // The 2 counts the brackets: "::1" becomes "[::1]" and needs at least 6 bytes. With this
        // check the snprintf below cannot truncate.
        if (inet_ntop(AF_INET6, pb + kInet6AddressAt, acText, sizeof acText) == nullptr ||
            static_cast<long>(strlen(acText)) + 2 >= lLength) {
            return nullptr;
        }
        snprintf(pstrIpAddress, static_cast<size_t>(lLength), "[%s]", acText);
        return pstrIpAddress;
    }
    return nullptr;
}

BooleanT NetAddressEqual(NetAddressT *ptAddress1, NetAddressT *ptAddress2, NetAddressCompareTypeE eCompareType)
{
    if (ptAddress1 == nullptr || ptAddress2 == nullptr) {
        // Two null pointers count as equal, one null pointer never equals an address.
        return ptAddress1 == ptAddress2 ? TRUE : FALSE;
    }
    // Ports matter only for NetAddressCompareTypeAll; any other compare type goes straight to the
    // addresses.
    if (eCompareType == NetAddressCompareTypeAll && NetGetIpPort(ptAddress1) != NetGetIpPort(ptAddress2)) {
        return FALSE;
    }
    const ByteT *pb1 = Bytes(ptAddress1);
    const ByteT *pb2 = Bytes(ptAddress2);
    short s1 = ptAddress1->sFamily;
    short s2 = ptAddress2->sFamily;
    if (s1 == NET_AF_INET && s2 == NET_AF_INET) {
        return memcmp(pb1 + kInetAddressAt, pb2 + kInetAddressAt, kInetAddressSize) == 0 ? TRUE : FALSE;
    }
    if (s1 == NET_AF_INET6 && s2 == NET_AF_INET6) {
        return memcmp(pb1 + kInet6AddressAt, pb2 + kInet6AddressAt, kInet6AddressSize) == 0 ? TRUE : FALSE;
    }
    // For mixed families the pointers are swapped so that one comparison below serves both orders.
    // Pairs with any other family are unequal, even when both containers are identical.
    if (s1 == NET_AF_INET && s2 == NET_AF_INET6) {
        std::swap(pb1, pb2);
    } else if (!(s1 == NET_AF_INET6 && s2 == NET_AF_INET)) {
        return FALSE;
    }
    /* pb1 is IPv6, pb2 IPv4: equal when pb1 is ::ffff:a.b.c.d with pb2's a.b.c.d. */
    static const ByteT abMappedPrefix[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xFF, 0xFF};
    return memcmp(pb1 + kInet6AddressAt, abMappedPrefix, sizeof abMappedPrefix) == 0 &&
                   memcmp(pb1 + kInet6AddressAt + sizeof abMappedPrefix, pb2 + kInetAddressAt, kInetAddressSize) == 0
               ? TRUE
               : FALSE;
}

// Looks for a colon only, which neither dotted IPv4 text nor an ordinary host name contains; it
// does not check that the address is valid.
BooleanT NetAddressIsInet6(const char *pstrAddress)
{
    return pstrAddress != nullptr && strchr(pstrAddress, ':') != nullptr ? TRUE : FALSE;
}

BooleanT NetAddressIsInet(const char *pstrAddress)
{
    if (pstrAddress == nullptr) {
        return FALSE;
    }
    const char *pc = pstrAddress;
    for (int iPart = 0; iPart < 4; ++iPart) {
        // The dot is consumed only from the second group on; the short circuit keeps pc in place
        // for the first.
        if (iPart > 0 && *pc++ != '.') {
            return FALSE;
        }
        if (*pc < '0' || *pc > '9') {
            return FALSE;
        }
        while (*pc >= '0' && *pc <= '9') {
            ++pc;
        }
    }
    return *pc == '\0' ? TRUE : FALSE;
}

// Adds to whatever the list already holds, without looking for duplicates, and succeeds when at
// least one address was appended.
BooleanT NetGetHostAddress(ListO oAddressList, const char *pstrHostName, short sFamily)
{
    if (oAddressList == nullptr || !ObjCheckType(oAddressList, LIST_MAGIC) || pstrHostName == nullptr ||
        *pstrHostName == '\0') {
        return FALSE;
    }
    int iHostFamily = HostFamily(sFamily);
    // A numeric address of the other family is refused before the resolver is asked, so an IPv4
    // literal is not looked up as an IPv6 host.
    if (iHostFamily == -1 || (sFamily == NET_AF_INET6 && NetAddressIsInet(pstrHostName)) ||
        (sFamily == NET_AF_INET && NetAddressIsInet6(pstrHostName))) {
        return FALSE;
    }
    /* This platform has no transport name directory to ask when the resolver fails. */
    AddrInfoList tList = Resolve(pstrHostName, iHostFamily);
    bool bAppended = false;
    for (const addrinfo *pt = tList.get(); pt != nullptr; pt = pt->ai_next) {
        if (pt->ai_addr != nullptr && IsIpFamily(pt->ai_family) &&
            AppendAddress(oAddressList, pt->ai_addr, pt->ai_addrlen)) {
            bAppended = true;
        }
    }
    return bAppended ? TRUE : FALSE;
}

// Both output pointers are overwritten with new lists, which the caller must release even when the
// result is FALSE. The result depends on the addresses alone; missing aliases do not make the call
// fail.
BooleanT NetGetHostDetails(const char *pstrHostname, ListO *poAliases, ListO *poIpAddress)
{
    if (poAliases == nullptr || poIpAddress == nullptr) {
        return FALSE;
    }
    *poAliases = ListNewFromPool(0, MemGetDefaultPoolId());
    *poIpAddress = ListNewFromPool(NET_ADDRESS_MAGIC, MemGetDefaultPoolId());
    if (*poAliases == nullptr || *poIpAddress == nullptr || pstrHostname == nullptr || *pstrHostname == '\0') {
        return FALSE;
    }

    /* The names from the host database (IPv4 entry first, else the IPv6 one). */
    std::vector<char> acWork(1024);
    // The first family with an entry supplies all names, the official one before its aliases; the
    // break then skips the other family.
    for (int iHostFamily : {AF_INET, AF_INET6}) {
        hostent tEntry{};
        hostent *ptEntry = nullptr;
        int iHostError = 0;
        int iResult;
        // ERANGE means the work buffer is too small, so it doubles from 1024 bytes up to 1 MiB and
        // the call is repeated. The entry's pointers lead into this buffer, which is why the names
        // are copied before it is used again.
        while ((iResult = gethostbyname2_r(pstrHostname, iHostFamily, &tEntry, acWork.data(), acWork.size(),
                                           &ptEntry, &iHostError)) == ERANGE &&
               acWork.size() < 1024 * 1024) {
            acWork.resize(acWork.size() * 2);
        }
        // A zero result alone is not enough: an unknown host can also be reported by a null entry.
        if (iResult != 0 || ptEntry == nullptr) {
            continue;
        }
        if (ptEntry->h_name != nullptr) {
            AppendName(*poAliases, ptEntry->h_name);
        }
        for (char **ppstrAlias = ptEntry->h_aliases; ppstrAlias != nullptr && *ppstrAlias != nullptr; ++ppstrAlias) {
            TraceMessageInline(92, 0, eTraceLevelLibNormal, "Found alias for host: '%s'", *ppstrAlias);
            AppendName(*poAliases, *ppstrAlias);
        }
        break;
    }

    /* Every address of any family, once. */
    AddrInfoList tList = Resolve(pstrHostname, AF_UNSPEC);
    long lFound = 0;
    for (const addrinfo *pt = tList.get(); pt != nullptr; pt = pt->ai_next) {
        if (pt->ai_addr == nullptr || !IsIpFamily(pt->ai_family)) {
            continue;
        }
        NetAddressT tAddress;
        FromHost(&tAddress, pt->ai_addr, pt->ai_addrlen);
        bool bKnown = false;
        for (ListNodeO oNode = (*poIpAddress)->oFirst; oNode != nullptr && !bKnown; oNode = oNode->oNext) {
            bKnown = NetAddressEqual(static_cast<NetAddressO>(oNode->oData), &tAddress, NetAddressCompareTypeNoPort);
        }
        if (!bKnown && AppendAddress(*poIpAddress, pt->ai_addr, pt->ai_addrlen)) {
            ++lFound;
        }
    }
    return lFound > 0 ? TRUE : FALSE;
}

BooleanT NetGetLocalHostName(char *acBuffer, long lBufSize)
{
    if (acBuffer == nullptr) {
        return FALSE;
    }
    // The full size is demanded even when the actual name is short, so a small buffer fails at
    // once and not just on hosts with long names.
    if (lBufSize < kHostNameBufferSize) {
        TraceMessageInline(93, 0, eTraceLevelLibNormal, "Buffer too small for hostname");
        return FALSE;
    }
    utsname tName{};
    if (uname(&tName) != 0) {
        return FALSE;
    }
    snprintf(acBuffer, static_cast<size_t>(lBufSize), "%s", tName.nodename);
    return TRUE;
}

BooleanT NetGetLocalHostAddress(ListO oAddressList, short sFamily)
{
    char acHost[kHostNameBufferSize];
    // This buffer passes both argument checks, so a failure can only come from uname, and errno is
    // the one it set.
    if (!NetGetLocalHostName(acHost, sizeof acHost)) {
        TraceMessageInline(94, errno, eTraceLevelAlways, "Failed to get host name; %s", strerror(errno));
        return FALSE;
    }
    if (!NetGetHostAddress(oAddressList, acHost, sFamily)) {
        TraceMessageInline(95, 0, eTraceLevelAlways, "Failed to get local host address : %s", acHost);
        return FALSE;
    }
    return TRUE;
}

BooleanT NetGetServicePort(long *plPort, char *pstrServiceName, char *pstrServiceType)
{
    if (plPort == nullptr || pstrServiceName == nullptr) {
        return FALSE;
    }
    servent tEntry{};
    servent *ptEntry = nullptr;
    char acWork[4096];
    // A null service type matches any protocol. An entry too large for acWork counts as not found.
    // s_port arrives in network byte order and is converted below.
    if (getservbyname_r(pstrServiceName, pstrServiceType, &tEntry, acWork, sizeof acWork, &ptEntry) != 0 ||
        ptEntry == nullptr) {
        return FALSE;
    }
    *plPort = ntohs(static_cast<uint16_t>(ptEntry->s_port));
    return TRUE;
}

// Tries the values in list order, each range from its lowest port upwards, and stops at the first
// successful bind. The direction chooses which configuration key is read.
BooleanT NetBindThroughFirewallTyped(NetSocketT tSocket, const char *pstrIpAddress, const char *pstrType, BooleanT bIn,
                                     short sFamily)
{
    if (tSocket == -1) {
        TraceMessageInline(96, 0, eTraceLevelAlways, "NULL socket passed to NetBindThroughFirewallTyped");
        return FALSE;
    }
    ListO oValues = nullptr;
    CfgGetValueList(&oValues, "firewall.cfg", pstrType, bIn ? "Ports" : "Out Ports");
    if (oValues != nullptr && oValues->lItemCount == 1) {
        /* One value may itself list several, separated by commas. */
        ListO oSplit = nullptr;
        // The split reads text held by oValues, so it must come before the release.
        // "5000-5010,6000" becomes two values and up to 12 bind attempts.
        StrValueListFromString(&oSplit, ObjGetString(oValues->oFirst->oData));
        ObjRelease(oValues);
        oValues = oSplit;
    }

    bool bTried = false;
    BooleanT bBound = FALSE;
    for (ListNodeO oNode = oValues != nullptr ? oValues->oFirst : nullptr; oNode != nullptr && !bBound;
         oNode = oNode->oNext) {
        long lLow = 0, lHigh = 0;
        // A value that cannot be parsed is skipped and does not count as tried.
        if (!ParsePortValue(ObjGetString(oNode->oData), &lLow, &lHigh)) {
            continue;
        }
        // Set before binding, so a configured range whose ports are all taken ends in FALSE and
        // does not fall through to a port outside the configuration.
        bTried = true;
        for (long lPort = lLow; lPort <= lHigh && !bBound; ++lPort) {
            bBound = BindToPort(tSocket, pstrIpAddress, lPort, sFamily);
        }
    }
    ObjRelease(oValues);
    if (!bTried) {
        // With no usable value configured there is no restriction to keep, and port 0 lets the
        // system choose a free port.
        bBound = BindToPort(tSocket, pstrIpAddress, 0, sFamily);
    }
    return bBound;
}

BooleanT NetClearCaches()
{
    // FALSE also when no cache list exists, so that result need not mean a release failed.
    return goAddressCache != nullptr ? ListReleaseAll(goAddressCache) : FALSE;
}

