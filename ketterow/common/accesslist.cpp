/*
 * accesslist.cpp - the access list of the transfer port: whether a peer's
 * address is one of the filers this host serves.  ketterow.cfg [Wex]
 * "Check Access List" (default TRUE) switches the check; "Access List"
 * names the allowed filers by host name, IPv4 or IPv6 address (an IPv6
 * address may stand in square brackets).  Each entry is resolved at check
 * time for both families and compared with the peer's address without the
 * port; an IPv4 filer that reached the dual-stack listen socket shows up as
 * a mapped address (::ffff:a.b.c.d), which the comparison takes as equal
 * to a.b.c.d.  Anything that cannot be read refuses the filer.  The
 * transfer server checks its own peer; the listener asks for the peers of
 * the transfer servers it started.
 */
#include "accesslist.h"

#include <cstring>
#include <string>

#include "cfg.h"
#include "list.h"
#include "mem.h"
#include "objwrap.h"
#include "strwrap.h"
#include "trace.h"

KT_TRACE_MODULE("WEXACC")

namespace {

/* Every address of the entry for IPv6 and IPv4 (a new list), or NULL when neither resolves. */
ListO Resolve(const char *pstrEntry)
{
    ListO oAddresses = ListNewFromPool(NET_ADDRESS_MAGIC, MemGetDefaultPoolId());
    if (oAddresses == nullptr) {
        return nullptr;
    }
    BooleanT bV6 = NetGetHostAddress(oAddresses, pstrEntry, NET_AF_INET6);
    BooleanT bV4 = NetGetHostAddress(oAddresses, pstrEntry, NET_AF_INET);
    if (!bV6 && !bV4) {
        ObjRelease(oAddresses);
        return nullptr;
    }
    return oAddresses;
}

bool Matches(ListO oAddresses, const NetAddressT *ptPeer)
{
    NetAddressT tPeer = *ptPeer; /* the comparison takes no const address */
    for (ListNodeO oNode = oAddresses->oFirst; oNode != nullptr; oNode = oNode->oNext) {
        auto *ptAddress = static_cast<NetAddressT *>(oNode->oData);
        if (ObjCheckType(ptAddress, NET_ADDRESS_MAGIC) &&
            NetAddressEqual(ptAddress, &tPeer, NetAddressCompareTypeNoPort)) {
            return true;
        }
    }
    return false;
}

} // namespace

BooleanT WexNormalizeIpAddress(char *pstrIpAddress)
{
    if (pstrIpAddress == nullptr || pstrIpAddress[0] != '[') {
        return TRUE;
    }
    size_t nLength = strlen(pstrIpAddress);
    if (nLength < 2 || pstrIpAddress[nLength - 1] != ']') {
        return FALSE;
    }
    memmove(pstrIpAddress, pstrIpAddress + 1, nLength - 2);
    pstrIpAddress[nLength - 2] = '\0';
    return TRUE;
}

BooleanT KtAccessListChecked()
{
    BooleanT bCheck = TRUE;
    CfgGetBoolean(&bCheck, "ketterow.cfg", "Wex", "Check Access List", TRUE);
    return bCheck;
}

BooleanT KtAccessListAllows(const NetAddressT *ptPeer)
{
    if (ptPeer == nullptr) {
        return FALSE;
    }
    /* The setting's values are the entries (a stanza value list splits at the commas). */
    ListO oValues = nullptr;
    if (!CfgGetValueList(&oValues, "ketterow.cfg", "Wex", "Access List") || oValues == nullptr) {
        TraceMessageInline(2, 0, eTraceLevelAlways, "No access list");
        return FALSE;
    }
    ListO oEntries = ListNewFromPool(0, MemGetDefaultPoolId());
    bool bSplit = oEntries != nullptr;
    for (ListNodeO oNode = oValues->oFirst; bSplit && oNode != nullptr; oNode = oNode->oNext) {
        const char *pstrValue = ObjCheckType(oNode->oData, OBJ_STRING_MAGIC) ? ObjGetString(oNode->oData) : nullptr;
        ListO oSplit = nullptr;
        if (pstrValue == nullptr || *pstrValue == '\0') {
            continue;
        }
        bSplit = StrValueListFromString(&oSplit, pstrValue) && oSplit != nullptr && ListJoin(oEntries, oSplit);
        if (oSplit != nullptr) {
            ObjRelease(oSplit);
        }
    }
    ObjRelease(oValues);
    if (!bSplit) {
        TraceMessageInline(3, 0, eTraceLevelAlways, "Failed to form list from string");
        if (oEntries != nullptr) {
            ObjRelease(oEntries);
        }
        return FALSE;
    }
    bool bAllowed = false;
    for (ListNodeO oNode = oEntries->oFirst; oNode != nullptr && !bAllowed; oNode = oNode->oNext) {
        const char *pstrValue = ObjCheckType(oNode->oData, OBJ_STRING_MAGIC) ? ObjGetString(oNode->oData) : nullptr;
        if (pstrValue == nullptr || *pstrValue == '\0') {
            continue;
        }
        std::string strEntry = pstrValue;
        if (!WexNormalizeIpAddress(strEntry.data())) {
            TraceMessageInline(4, 0, eTraceLevelAlways, "Failed to normalize address '%s'", strEntry.c_str());
        }
        strEntry.resize(strlen(strEntry.c_str()));
        ListO oAddresses = Resolve(strEntry.c_str());
        if (oAddresses == nullptr) {
            TraceMessageInline(5, 0, eTraceLevelAlways, "Failed to resolve '%s'", strEntry.c_str());
            continue;
        }
        bAllowed = Matches(oAddresses, ptPeer);
        ObjRelease(oAddresses);
    }
    ObjRelease(oEntries);
    return bAllowed ? TRUE : FALSE;
}

