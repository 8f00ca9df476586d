/*
 * objcopy.cpp - deep copies (through the local serialized form, or by
 * walking the graph), graph equality, per-class object counts and the
 * periodic object statistics report.
 */
#include "objcopy.h"

#include <algorithm>
#include <climits>
#include <cstdio>
#include <cstring>
#include <unordered_map>
#include <vector>

#include "context.h"
#include "list.h"
#include "objserial.h"
#include "objwalk.h"
#include "objwrap.h"
#include "procapi.h"
#include "strbase.h"
#include "trace.h"
#include "tree.h"

// Duplicates, compares and counts framework objects. ObjDuplicate and ObjCompare go through
// serialized bytes, while ObjDuplicateInternal runs a Copier over the graph, so that an object
// shared in the source is shared in the copy. The counting functions exchange arrays whose entry 0
// holds the number of entries and whose rest is ordered by magic, an order that the searches and
// the merge in ObjTraceCounts depend on. ObjSetMonitor stores a baseline array in the global
// context, and ObjMonitor, which has to be called repeatedly, reports growth against it once the
// interval has passed.
KT_TRACE_MODULE("OBJECT  ")

namespace {

ObjMonitorLogFnT gfnMonitorLog = nullptr;

/* ------------------------------------------------------- copy by walking */

class Copier {
public:
    explicit Copier(BooleanT bKeepLocalData) : m_bKeepLocal(bKeepLocalData) {}

    // Recursive step of the walk. On success *poCopy holds a reference that the caller owns, or
    // null for a null source; on failure it stays null, so a half-filled parent can still be
    // released.
    bool Copy(void **poCopy, void *oObject)
    {
        *poCopy = nullptr;
        if (oObject == nullptr) {
            return true;
        }
        TraceMessageInline(1, 0, eTraceLevelLibVerbose, "ObjCopy(%p, %p, %p)", static_cast<void *>(poCopy), oObject,
                           static_cast<void *>(this));
        long lMagic = 0;
        if (!ObjGetMagic(oObject, &lMagic)) {
            return false;
        }
        if (lMagic == MAP_MAGIC || lMagic == OBJ_MAP_MAGIC) {
            /* Entries would be shared without their references and released twice. */
            TraceMessageInline(9, 0, eTraceLevelAlways, "A map cannot be copied (%p)", oObject);
            return false;
        }
        // An object with a single reference is reached by one path, so the map serves just the
        // others. If two list entries point to one object, the first visit makes the copy and the
        // second takes another reference to it, so the copied list also has one object in both
        // places.
        bool bShared = OBJ_HEADER(oObject)->lRefCount > 1;
        if (bShared) {
            auto it = m_tCopies.find(oObject);
            if (it != m_tCopies.end()) {
                ObjIncRefCount(it->second);
                *poCopy = it->second;
                return true;
            }
        }
        // Bounds the recursion and with it the stack. The test follows the look-up of shared
        // copies, which needs no further level.
        if (m_lDepth >= OBJ_SERIAL_MAX_DEPTH) {
            TraceMessageInline(2, 0, eTraceLevelAlways, "Object graph nested deeper than %ld levels",
                               OBJ_SERIAL_MAX_DEPTH);
            return false;
        }
        void *oCopy = nullptr;
        if (lMagic == LIST_MAGIC) {
            oCopy = ListNewFromPool(0, MemGetDefaultPoolId());
        } else if (lMagic == TREE_MAGIC) {
            oCopy = TreeNewFromPool(MemGetDefaultPoolId());
        } else {
            oCopy = ObjTemplateNewInstanceFromPool(ObjGetTemplateFromObject(oObject), MemGetDefaultPoolId());
        }
        if (oCopy == nullptr) {
            return false;
        }
        // Entered before the contents are copied, so a link leading back to this object finds the
        // unfinished copy instead of recursing again.
        if (bShared) {
            m_tCopies.emplace(oObject, oCopy);
        }
        m_lDepth++;
        bool bOk;
        if (lMagic == LIST_MAGIC) {
            bOk = CopyList(static_cast<ListO>(oCopy), static_cast<ListO>(oObject));
        } else if (lMagic == TREE_MAGIC) {
            bOk = CopyRow(static_cast<TreeO>(oCopy), nullptr, static_cast<TreeO>(oObject)->oFirstNode);
        } else {
            bOk = CopyFields(oCopy, oObject);
        }
        m_lDepth--;
        if (!bOk) {
            // The entry must go before the release, or the map would keep a pointer to a copy that
            // may be gone.
            if (bShared) {
                m_tCopies.erase(oObject);
            }
            ObjReleaseInternal(&oCopy);
            return false;
        }
        *poCopy = oCopy;
        return true;
    }

private:
    bool CopyList(ListO oCopy, ListO oSource)
    {
        for (ListNodeO oNode = oSource->oFirst; oNode != nullptr; oNode = oNode->oNext) {
            void *oItem = nullptr;
            if (!Copy(&oItem, oNode->oData)) {
                return false;
            }
            // Null entries are left out, so the copy can be shorter than the source. A successful
            // push takes over the reference; a failed one leaves it to be released here.
            if (oItem != nullptr && !ListPushLastItem(oCopy, &oItem)) {
                ObjReleaseInternal(&oItem);
                return false;
            }
        }
        return true;
    }

    /* Copies a row of siblings under oParent (NULL: the roots of oTree). */
    bool CopyRow(TreeO oTree, TreeNodeO oParent, TreeNodeO oFirst)
    {
        TreeNodeO oPrevious = nullptr;
        for (TreeNodeO oNode = oFirst; oNode != nullptr; oNode = oNode->oNext) {
            void *oItem = nullptr;
            if (!Copy(&oItem, oNode->oData) || oItem == nullptr) {
                ObjReleaseInternal(&oItem);
                return false;
            }
            TreeNodeO oNew;
            // The first node opens the row, under the parent or as a root, and each later one goes
            // after its predecessor, which keeps the order. For siblings A, B and C under a
            // parent: A as first child, B after A, C after B.
            if (oPrevious != nullptr) {
                oNew = TreeAddItem(oItem, oPrevious, TREE_SIBLING_AFTER);
            } else if (oParent != nullptr) {
                oNew = TreeAddItem(oItem, oParent, TREE_FIRST_CHILD);
            } else {
                oNew = TreeAddRootItem(oItem, oTree);
            }
            // The reference is dropped whether or not the add worked, since the node keeps its
            // own, unlike the list push, which takes over the caller's.
            ObjReleaseInternal(&oItem);
            if (oNew == nullptr) {
                return false;
            }
            oNew->bOpen = oNode->bOpen;
            // Child rows recurse without passing through Copy, so they need their own check
            // against the same counter. It also applies to a node without children.
            if (m_lDepth >= OBJ_SERIAL_MAX_DEPTH) {
                return false;
            }
            m_lDepth++;
            bool bOk = CopyRow(oTree, oNew, oNode->oChild);
            m_lDepth--;
            if (!bOk) {
                return false;
            }
            oPrevious = oNew;
        }
        return true;
    }

    // Works from the field table of the class: lObjOffset finds the same field in both objects. A
    // field that is skipped keeps the value the new instance came with. After a false result Copy
    // releases the partial object.
    bool CopyFields(void *oCopy, void *oSource)
    {
        ObjDbDataT *ptData = ObjGetDbData(oSource);
        auto *pcTo = static_cast<char *>(oCopy);
        auto *pcFrom = static_cast<char *>(oSource);
        MemPoolIdT tPool = MemGetDefaultPoolId();
        for (long i = 0; i < ptData->lFieldCount; ++i) {
            const ObjDbFieldT &tField = ptData->atFields[i];
            char *pTo = pcTo + tField.lObjOffset;
            char *pFrom = pcFrom + tField.lObjOffset;
            switch (tField.eType) {
            case eObjComponentBoolean:
            case eObjComponentInteger:
                memcpy(pTo, pFrom, sizeof(int32_t));
                break;
            case eObjComponentPointer:
                memcpy(pTo, pFrom, sizeof(void *));
                break;
            case eObjComponentInt64:
                memcpy(pTo, pFrom, sizeof(int64));
                break;
            case eObjComponentUnique:
                memcpy(pTo, pFrom, sizeof(UniqueT));
                break;
            case eObjComponentInlineData:
                memcpy(pTo, pFrom, static_cast<size_t>(tField.lSize));
                break;
            case eObjComponentString:
                *reinterpret_cast<char **>(pTo) = StrDuplicateIntoPool(*reinterpret_cast<char **>(pFrom), tPool);
                break;
            case eObjComponentForwardLink:
                // Private links are followed only when local data is kept. Copy writes straight
                // into the field, which thereby owns the new reference.
                if (!tField.bPrivate || m_bKeepLocal) {
                    if (!Copy(reinterpret_cast<void **>(pTo), *reinterpret_cast<void **>(pFrom))) {
                        return false;
                    }
                }
                break;
            case eObjComponentStanza: {
                StnzT *ptStanza = *reinterpret_cast<StnzT **>(pFrom);
                if (ptStanza != nullptr && !ObjCopyStanza(reinterpret_cast<StnzT **>(pTo), ptStanza)) {
                    return false;
                }
                break;
            }
            case eObjComponentBinaryData: {
                auto *ptFrom = reinterpret_cast<ObjDataFieldT *>(pFrom);
                auto *ptTo = reinterpret_cast<ObjDataFieldT *>(pTo);
                // Empty data leaves the target untouched. The size is set last, so a failed
                // allocation does not leave a size without bytes behind it.
                if (ptFrom->pData != nullptr && ptFrom->lSize > 0) {
                    ptTo->pData = MemAllocateFromPool(ptFrom->lSize, tPool);
                    if (ptTo->pData == nullptr) {
                        return false;
                    }
                    memcpy(ptTo->pData, ptFrom->pData, static_cast<size_t>(ptFrom->lSize));
                    ptTo->lSize = ptFrom->lSize;
                }
                break;
            }
            case eObjComponentViewInfo: {
                auto *ptFrom = reinterpret_cast<ObjViewInfoT *>(pFrom);
                auto *ptTo = reinterpret_cast<ObjViewInfoT *>(pTo);
                ptTo->lType = ptFrom->lType;
                ptTo->pstrName = StrDuplicateIntoPool(ptFrom->pstrName, tPool);
                if (ptFrom->pStanza != nullptr && !ObjCopyStanza(&ptTo->pStanza, ptFrom->pStanza)) {
                    return false;
                }
                break;
            }
            // Backward links are not followed: a field table that lists one is treated like an
            // unknown type, traced and passed to ProcCrash.
            case eObjComponentBackwardLink:
            default:
                TraceMessageInline(3, 0, eTraceLevelLibNormal, "ERROR: Unknown type to reconstruct %d",
                                   static_cast<int>(tField.eType));
                ProcCrash(FALSE);
                break;
            }
        }
        return true;
    }

    BooleanT m_bKeepLocal;
    long m_lDepth = 0;
    std::unordered_map<const void *, void *> m_tCopies;
};

/* ----------------------------------------------------------------- counts */

long ChainCount(ObjTemplateT tHead)
{
    // Templates can be chained through tNextTemplate, and the total is the sum over the chain:
    // counts of 3, 0 and 4 give 7.
    long lCount = 0;
    for (ObjTemplateT t = tHead; t != nullptr; t = t->tNextTemplate) {
        lCount += t->lCount;
    }
    return lCount;
}

BooleanT CollectTemplate(ObjTemplateT tTemplate, void *pCookie)
{
    static_cast<std::vector<ObjTemplateT> *>(pCookie)->push_back(tTemplate);
    return TRUE;
}

ObjCountEntryT *NewCounts(bool bZeroed)
{
    std::vector<ObjTemplateT> atTemplates;
    ObjWalkTemplates(CollectTemplate, &atTemplates);
    long n = static_cast<long>(atTemplates.size());
    // Allocates one entry more than there are templates: three templates give four entries, with 3
    // in entry 0 and the templates at 1 to 3. The block passes to the caller, who has to free it.
    auto *ptCounts = static_cast<ObjCountEntryT *>(
        MemAllocateFromPool((n + 1) * static_cast<long>(sizeof(ObjCountEntryT)), MemGetDefaultPoolId()));
    if (ptCounts == nullptr) {
        return nullptr;
    }
    ptCounts[0].lCount = n;
    for (long i = 0; i < n; ++i) {
        ptCounts[i + 1].tTemplate = atTemplates[static_cast<size_t>(i)];
        ptCounts[i + 1].lCount = bZeroed ? 0 : ChainCount(atTemplates[static_cast<size_t>(i)]);
    }
    return ptCounts;
}

long EntryCount(const ObjCountEntryT *ptCounts)
{
    return ptCounts != nullptr ? ptCounts[0].lCount : 0;
}

long MagicOf(const ObjCountEntryT &tEntry)
{
    return tEntry.tTemplate != nullptr ? tEntry.tTemplate->lMagic : 0;
}

/* The entry of a magic in a count array (ascending by magic), or NULL. */
ObjCountEntryT *FindEntry(ObjCountEntryT *ptCounts, long lMagic)
{
    // The binary search needs ascending magics. Nothing sorts them here: the order is the one in
    // which ObjWalkTemplates delivers the templates to NewCounts. The array must not be null.
    ObjCountEntryT *ptBegin = ptCounts + 1;
    ObjCountEntryT *ptEnd = ptBegin + EntryCount(ptCounts);
    ObjCountEntryT *it = std::lower_bound(ptBegin, ptEnd, lMagic,
                                          [](const ObjCountEntryT &t, long l) { return MagicOf(t) < l; });
    return it != ptEnd && MagicOf(*it) == lMagic ? it : nullptr;
}

struct MonitorCookieS {
    ObjCountEntryT *ptUsage;
};

// Objects whose magic has no entry are passed over, and the walk is told to go on in either case.
ObjWalkResultE CountObject(void *pCookie, void **poReference)
{
    long lMagic = 0;
    if (*poReference != nullptr && ObjGetMagic(*poReference, &lMagic)) {
        ObjCountEntryT *ptEntry = FindEntry(static_cast<MonitorCookieS *>(pCookie)->ptUsage, lMagic);
        if (ptEntry != nullptr) {
            ptEntry->lCount++;
        }
    }
    return eObjWalkResultContinue;
}

} // namespace

/* ------------------------------------------------------------ interfaces */

BooleanT ObjDuplicate(void **poNewObject, void *oExistingObject)
{
    if (poNewObject == nullptr) {
        return FALSE;
    }
    *poNewObject = nullptr;
    // A null source is a failure here, while ObjDuplicateInternal reports success with a null
    // copy.
    if (oExistingObject == nullptr) {
        return FALSE;
    }
    long lSize = ObjSerializedSizeLocal(oExistingObject);
    if (lSize <= 0) {
        return FALSE;
    }
    void *pBuffer = MemAllocateFromPool(lSize, MemGetDefaultPoolId());
    long lWritten = 0;
    BooleanT bOk = pBuffer != nullptr && ObjSerializeLocal(oExistingObject, pBuffer, &lWritten) &&
                   ObjReconstructLocal(poNewObject, pBuffer, lWritten);
    MemFreeInternal(&pBuffer);
    return bOk;
}

BooleanT ObjDuplicateInternal(void **poCopy, void *oObject, BooleanT bKeepLocalData)
{
    if (poCopy == nullptr) {
        return FALSE;
    }
    *poCopy = nullptr;
    if (oObject != nullptr && !ObjCheck(oObject)) {
        return FALSE;
    }
    Copier tCopier(bKeepLocalData);
    return tCopier.Copy(poCopy, oObject) ? TRUE : FALSE;
}

BooleanT ObjCompare(void *oObjectA, void *oObjectB)
{
    if (oObjectA == nullptr || oObjectB == nullptr) {
        return FALSE;
    }
    // The extra references keep both objects alive while they are serialized; the two releases
    // below balance them.
    ObjIncRefCount(oObjectA);
    ObjIncRefCount(oObjectB);
    BooleanT bEqual = FALSE;
    long lSizeA = ObjSerializedSizeLocal(oObjectA);
    long lSizeB = ObjSerializedSizeLocal(oObjectB);
    // Different sizes settle the matter without writing either form. Otherwise equality means
    // identical bytes in the local serialized form.
    if (lSizeA > 0 && lSizeA == lSizeB) {
        std::vector<ByteT> abA(static_cast<size_t>(lSizeA)), abB(static_cast<size_t>(lSizeB));
        bEqual = ObjSerializeLocal(oObjectA, abA.data(), nullptr) && ObjSerializeLocal(oObjectB, abB.data(), nullptr) &&
                 abA == abB;
    }
    ObjReleaseInternal(&oObjectA);
    ObjReleaseInternal(&oObjectB);
    return bEqual;
}

BooleanT ObjGetObjectCounts(ObjCountEntryT **pptCounts)
{
    if (pptCounts == nullptr) {
        return FALSE;
    }
    *pptCounts = NewCounts(false);
    return *pptCounts != nullptr;
}

BooleanT ObjGetZeroedObjectCounts(ObjCountEntryT **pptUsage)
{
    if (pptUsage == nullptr) {
        return FALSE;
    }
    *pptUsage = NewCounts(true);
    return *pptUsage != nullptr;
}

long ObjGetInstanceCount(long lMagic)
{
    struct FindS {
        long lMagic;
        ObjTemplateT tFound;
    } tFind = {lMagic, nullptr};
    ObjWalkTemplates(
        [](ObjTemplateT t, void *p) -> BooleanT {
            auto *ptFind = static_cast<FindS *>(p);
            if (t->lMagic == ptFind->lMagic) {
                ptFind->tFound = t;
                return FALSE;
            }
            return TRUE;
        },
        &tFind);
    // The -1 tells an unknown magic from a known class without instances, which gives 0.
    return tFind.tFound != nullptr ? ChainCount(tFind.tFound) : -1;
}

BooleanT ObjCopyObjectCounts(ObjCountEntryT **pptNewCounts, const ObjCountEntryT *ptOldCounts)
{
    if (pptNewCounts == nullptr) {
        return FALSE;
    }
    *pptNewCounts = nullptr;
    if (ptOldCounts == nullptr) {
        return TRUE;
    }
    long lBytes = (EntryCount(ptOldCounts) + 1) * static_cast<long>(sizeof(ObjCountEntryT));
    auto *ptCopy = static_cast<ObjCountEntryT *>(MemAllocateFromPool(lBytes, MemGetDefaultPoolId()));
    if (ptCopy == nullptr) {
        return FALSE;
    }
    memcpy(ptCopy, ptOldCounts, static_cast<size_t>(lBytes));
    *pptNewCounts = ptCopy;
    return TRUE;
}

BooleanT ObjSubtractObjectCounts(ObjCountEntryT *ptNewCounts, const ObjCountEntryT *ptOldCounts)
{
    if (ptNewCounts == nullptr || ptOldCounts == nullptr) {
        return FALSE;
    }
    // Entry 0 is the header, hence the start at 1. The subtraction works in place and may go below
    // zero: 5 now against 12 before leaves -7. Old classes missing from the new array are passed
    // over.
    for (long i = 1; i <= EntryCount(ptOldCounts); ++i) {
        ObjCountEntryT *ptEntry = FindEntry(ptNewCounts, MagicOf(ptOldCounts[i]));
        if (ptEntry != nullptr) {
            ptEntry->lCount -= ptOldCounts[i].lCount;
        }
    }
    return TRUE;
}

BooleanT ObjTraceCounts(long lLevel, const ObjCountEntryT *ptNewCounts, const ObjCountEntryT *ptOldCounts)
{
    if (ptNewCounts == nullptr) {
        return FALSE;
    }
    auto Name = [](const ObjCountEntryT &t) {
        return t.tTemplate != nullptr && t.tTemplate->pstrName != nullptr ? t.tTemplate->pstrName : "(null)";
    };
    long lNew = EntryCount(ptNewCounts), lOld = EntryCount(ptOldCounts);
    // Merges the two ordered arrays. New counts of 5 for magic 10 and 3 for 20, against old counts
    // of 2 for 10 and 4 for 15, list 3, -4 and 3 with a total of 6, as losses stay out of the sum.
    // A class present in both is listed just when it grew.
    long i = 1, j = 1, lSum = 0;
    while (i <= lNew || j <= lOld) {
        // LONG_MAX stands in for a finished side, so the entries left on the other side are taken
        // first. With null old counts the nonzero new counts are listed in full.
        long lNewMagic = i <= lNew ? MagicOf(ptNewCounts[i]) : LONG_MAX;
        long lOldMagic = j <= lOld ? MagicOf(ptOldCounts[j]) : LONG_MAX;
        if (lOldMagic < lNewMagic) {
            if (ptOldCounts[j].lCount != 0) {
                TraceMessageInline(4, 0, lLevel, "%6ld %s", -ptOldCounts[j].lCount, Name(ptOldCounts[j]));
            }
            ++j;
        } else if (lNewMagic < lOldMagic) {
            if (ptNewCounts[i].lCount != 0) {
                TraceMessageInline(4, 0, lLevel, "%6ld %s", ptNewCounts[i].lCount, Name(ptNewCounts[i]));
                lSum += ptNewCounts[i].lCount > 0 ? ptNewCounts[i].lCount : 0;
            }
            ++i;
        } else {
            long lGrowth = ptNewCounts[i].lCount - ptOldCounts[j].lCount;
            if (lGrowth > 0) {
                TraceMessageInline(4, 0, lLevel, "%6ld %s", lGrowth, Name(ptNewCounts[i]));
                lSum += lGrowth;
            }
            ++i;
            ++j;
        }
    }
    if (lSum > 0) {
        TraceMessageInline(5, 0, lLevel, "%6ld Total Objects listed", lSum);
    }
    return TRUE;
}

BooleanT ObjMonitorObject(void *oSource, ObjCountEntryT *ptUsage, MapO tObjRefMap)
{
    TraceMessageInline(6, 0, eTraceLevelLibVerbose, "ObjMonitorObject(%p)", oSource);
    if (ptUsage == nullptr) {
        return FALSE;
    }
    MonitorCookieS tCookie = {ptUsage};
    // The walk takes the address of a reference, so it gets this local one and the caller's
    // pointer stays as it is. Counts add to what ptUsage holds, so repeated calls can sum several
    // objects.
    void *oRoot = oSource;
    return ObjWalk(&oRoot, CountObject, &tCookie, tObjRefMap);
}

BooleanT ObjSetMonitor(long lLevel, long tInterval)
{
    if (tInterval <= 0) {
        return FALSE;
    }
    QuillboxContextTimeObjectS &t = gtQbContext.sObject;
    t.bDoMonitor = TRUE;
    // Makes the report due at once: the first ObjMonitor call does not wait for an interval.
    t.tNextStats = time(nullptr);
    // The interval comes in minutes and is kept in seconds, 5 becoming 300.
    t.tStatsInterval = tInterval * 60;
    // The old baseline is freed before its pointer is overwritten by the new one. If the new count
    // fails, ptBase is null and later reports list full counts instead of growth.
    MemFreeInternal(reinterpret_cast<void **>(&t.ptBase));
    ObjGetObjectCounts(&t.ptBase);
    t.lMonitorLevel = lLevel;
    return TRUE;
}

void ObjClearMonitor()
{
    QuillboxContextTimeObjectS &t = gtQbContext.sObject;
    t.bDoMonitor = FALSE;
    MemFreeInternal(reinterpret_cast<void **>(&t.ptBase));
}

void ObjMonitor()
{
    QuillboxContextTimeObjectS &t = gtQbContext.sObject;
    if (!t.bDoMonitor || time(nullptr) < t.tNextStats) {
        return;
    }
    ObjMonitorLog(t.lMonitorLevel, t.ptBase);
    // The next time counts from the end of this report, so intervals missed between calls are not
    // made up.
    t.tNextStats = time(nullptr) + t.tStatsInterval;
}

void ObjMonitorLog(long lLevel, const ObjCountEntryT *ptBase)
{
    // Remembers where the report starts in the trace, so that the dump below can begin at this
    // line.
    TracePositionT tFirst = TraceMessageInline(7, 0, lLevel, "Objects: Count %ld Max %ld Allocations %ld", ObjCount(),
                                               ObjMax(), ObjAllocations());
    TraceMessageInline(8, 0, lLevel, "Memory: Count %ld Max %ld Allocations %ld", MemUsedCount(), MemMax(),
                       MemAllocations());
    ObjCountEntryT *ptCounts = nullptr;
    ObjGetObjectCounts(&ptCounts);
    ObjTraceCounts(lLevel, ptCounts, ptBase);

    ObjStringO oText = nullptr;
    if (tFirst.pTraceBuffer != nullptr) {
        TraceDumpToString(&oText, &tFirst);
    }
    const char *pstrTitle = gtQbContext.sProcess.pstrTitle != nullptr   ? gtQbContext.sProcess.pstrTitle
                            : gtQbContext.sProcess.pstrName != nullptr ? gtQbContext.sProcess.pstrName
                                                                         : "";
    char acMessage[256];
    snprintf(acMessage, sizeof acMessage, "%s: %ld objects, %ld blocks of memory", pstrTitle, ObjCount(),
             MemUsedCount());
    if (gfnMonitorLog != nullptr) {
        gfnMonitorLog(47, 16, oText, acMessage);
    }
    // The text is released here and acMessage ends with this function, so a hook that keeps them
    // must take its own reference to the one and copy the other.
    ObjRelease(oText);
    MemFreeInternal(reinterpret_cast<void **>(&ptCounts));
}

void ObjSetMonitorLogHook(ObjMonitorLogFnT fnLog)
{
    // One hook is held at a time; a null pointer removes it, and reports then go to the trace
    // alone.
    gfnMonitorLog = fnLog;
}
