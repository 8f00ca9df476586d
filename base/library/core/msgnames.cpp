/*
 * msgnames.cpp - the names of message types: the process's type map (a MAP
 * of MsgNameT entries keyed by type, filled from the built-in table at
 * start-up and open to names added later), the name of a type for traces
 * and the type of a name.
 *
 * A type without a name is never an error: it reads "Unknown message type"
 * followed by its number.  The built-in table itself is msgnametable.cpp.
 */
#include <cstdio>
#include <cstring>

#include "context.h"
#include "map.h"
#include "mem.h"
#include "msgbase.h"
#include "msginternal.h"
#include "msgnames.h"
#include "strbase.h"
#include "trace.h"

KT_TRACE_MODULE("MESSAGE ")

namespace {

/* The map starts with room for the whole built-in table and grows by as much. */
constexpr long kTypeMapRoom = 505;

long CompareTypes(MsgTypeT tA, MsgTypeT tB)
{
    return tA < tB ? -1 : (tA > tB ? 1 : 0);
}

long LocateName(const void *pNewEntry, const void *pMapEntry)
{
    return CompareTypes(static_cast<const MsgNameT *>(pNewEntry)->tMsgType,
                        static_cast<const MsgNameT *>(pMapEntry)->tMsgType);
}

long FindName(const void *pKey, const void *pMapEntry)
{
    return CompareTypes(*static_cast<const MsgTypeT *>(pKey), static_cast<const MsgNameT *>(pMapEntry)->tMsgType);
}

/* The built-in row of a type (binary search of the ascending table), or NULL. */
const MsgNameT *BuiltInName(MsgTypeT tMsgType)
{
    static const long lRows = [] {
        long l = 0;
        while (gtNames[l].pstrMsgName != nullptr) {
            ++l;
        }
        return l;
    }();
    long lLow = 0;
    long lHigh = lRows - 1;
    while (lLow <= lHigh) {
        long lMid = lLow + (lHigh - lLow) / 2;
        if (gtNames[lMid].tMsgType == tMsgType) {
            return &gtNames[lMid];
        }
        if (gtNames[lMid].tMsgType < tMsgType) {
            lLow = lMid + 1;
        } else {
            lHigh = lMid - 1;
        }
    }
    return nullptr;
}

/* Names added with MsgSetMsgName are copies the map owns; built-in names are not. */
void ReleaseName(void *pEntry)
{
    auto *ptEntry = static_cast<MsgNameT *>(pEntry);
    const MsgNameT *ptBuiltIn = BuiltInName(ptEntry->tMsgType);
    if (ptBuiltIn == nullptr || ptBuiltIn->pstrMsgName != ptEntry->pstrMsgName) {
        char *pstrCopy = const_cast<char *>(ptEntry->pstrMsgName);
        MemFree(pstrCopy);
    }
    ptEntry->pstrMsgName = nullptr;
}

/* The name of a type: the process's map when there is one, else the built-in table. */
const char *LookUpName(MsgTypeT tMsgType)
{
    MapO oMap = gtQbContext.sMsg.oTypeMap;
    if (oMap != nullptr) {
        MsgNameT *ptEntry = nullptr;
        if (MapFindEntry(reinterpret_cast<void **>(&ptEntry), oMap, &tMsgType) && ptEntry != nullptr) {
            return ptEntry->pstrMsgName;
        }
        return nullptr;
    }
    const MsgNameT *ptRow = BuiltInName(tMsgType);
    return ptRow != nullptr ? ptRow->pstrMsgName : nullptr;
}

struct NameSearchS {
    const char *pstrName;
};

BooleanT MatchName(void *pEntry, void *pArgument)
{
    auto *ptEntry = static_cast<MsgNameT *>(pEntry);
    auto *ptSearch = static_cast<NameSearchS *>(pArgument);
    return StrCompareNoCase(ptEntry->pstrMsgName, ptSearch->pstrName) == 0 ? TRUE : FALSE;
}

} // namespace

char *MsgNameWithBuffer(MsgTypeT tMsgType, char *pstrBuffer, long lBufferLength)
{
    const char *pstrName = LookUpName(tMsgType);
    if (pstrBuffer == nullptr) {
        if (pstrName != nullptr) {
            return const_cast<char *>(pstrName);
        }
        char *pstrUnknown = gtQbContext.sMsg.strUnknown;
        snprintf(pstrUnknown, sizeof(gtQbContext.sMsg.strUnknown), "Unknown message type %ld", tMsgType);
        return pstrUnknown;
    }
    if (lBufferLength <= 0) {
        return pstrBuffer;
    }
    memset(pstrBuffer, 0, static_cast<size_t>(lBufferLength));
    if (pstrName != nullptr) {
        size_t nCopy = strnlen(pstrName, static_cast<size_t>(lBufferLength - 1));
        memcpy(pstrBuffer, pstrName, nCopy);
    } else {
        /* snprintf keeps at most lBufferLength - 1 characters and the zero after them. */
        snprintf(pstrBuffer, static_cast<size_t>(lBufferLength), "Unknown message type %ld", tMsgType);
    }
    return pstrBuffer;
}

BooleanT MsgTypeFromName(MsgTypeT *ptMsgType, const char *pstrName)
{
    BooleanT bResult = FALSE;
    MsgTypeT tFound = 0;
    if (ptMsgType != nullptr && pstrName != nullptr) {
        MapO oMap = gtQbContext.sMsg.oTypeMap;
        if (oMap != nullptr) {
            NameSearchS tSearch = {pstrName};
            MsgNameT *ptEntry = nullptr;
            if (MapSearch(reinterpret_cast<void **>(&ptEntry), oMap, MatchName, &tSearch) && ptEntry != nullptr) {
                tFound = ptEntry->tMsgType;
                bResult = TRUE;
            }
        } else {
            for (long l = 0; gtNames[l].pstrMsgName != nullptr; ++l) {
                if (StrCompareNoCase(gtNames[l].pstrMsgName, pstrName) == 0) {
                    tFound = gtNames[l].tMsgType;
                    bResult = TRUE;
                    break;
                }
            }
        }
        if (bResult) {
            *ptMsgType = tFound;
        }
    }
    TraceMessageInline(201, 0, eTraceLevelLibVerbose, "%s = MsgTypeFromName(%p, %s) %lx", bResult ? "TRUE" : "FALSE",
                       static_cast<void *>(ptMsgType), pstrName != nullptr ? pstrName : "(null)",
                       static_cast<unsigned long>(tFound));
    return bResult;
}

BooleanT MsgSetMsgName(MsgTypeT tMsgType, const char *pstrName)
{
    MapO oMap = gtQbContext.sMsg.oTypeMap;
    if (pstrName == nullptr || pstrName[0] == '\0' || oMap == nullptr) {
        return FALSE;
    }
    char *pstrCopy = StrDuplicateIntoPool(pstrName, MemGetDefaultPoolId());
    if (pstrCopy == nullptr) {
        return FALSE;
    }
    MsgNameT tEntry = {pstrCopy, tMsgType};
    if (!MapInsertEntry(oMap, &tEntry)) {
        TraceMessageInline(202, 0, eTraceLevelLibNormal, "Message type %ld already has a name", tMsgType);
        MemFree(pstrCopy);
        return FALSE;
    }
    return TRUE;
}

BooleanT MsgNamesInitializeThread(QuillboxContextT *ptQbContext)
{
    MapO oMap = nullptr;
    if (!MapCreate(&oMap, sizeof(MsgNameT), kTypeMapRoom, LocateName, FindName, ReleaseName)) {
        TraceMessageInline(203, 0, eTraceLevelAlways, "Failed to create message type map");
        return FALSE;
    }
    long lCount = 0;
    for (; gtNames[lCount].pstrMsgName != nullptr; ++lCount) {
        if (!MapInsertEntry(oMap, &gtNames[lCount])) {
            TraceMessageInline(204, 0, eTraceLevelAlways, "Failed to add message name %s",
                               gtNames[lCount].pstrMsgName);
            ObjRelease(oMap);
            return FALSE;
        }
    }
    TraceMessageInline(205, 0, eTraceLevelLibNormal, "Initialize %ld message names", lCount);
    ptQbContext->sMsg.oTypeMap = oMap;
    return TRUE;
}

void MsgNamesReleaseThread(QuillboxContextT *ptQbContext)
{
    ObjRelease(ptQbContext->sMsg.oTypeMap);
}
