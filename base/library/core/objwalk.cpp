/*
 * objwalk.cpp - the object graph walker.
 *
 * Visiting a reference (calling back, then going into the object by class)
 * is driven by an explicit stack of frames, one per object or tree row
 * being gone through; a frame asks the driver to visit a reference or to
 * walk a row and receives the result when that is done.  The walk itself
 * therefore uses no C stack per level of the graph.
 *
 * The walker owns no objects; the usage map holds no references.
 */
#include "objwalk.h"

#include <vector>

#include "list.h"
#include "procapi.h"
#include "trace.h"
#include "tree.h"

// Walks a graph of objects from one root reference and calls back for each reference it visits,
// letting the callback go on, skip, prune or end the walk. ObjWalk hands the root to Walker::Run,
// where Enter does the callback and pushes a frame, and Step lets the top frame name the next
// reference, row or result. A finished frame's result goes to the frame below it, so an ending
// result unwinds the stack one frame per pass. The usage map, shared by the walk and the
// ObjWalkMap functions, marks shared objects so that they are visited once and cycles end.
KT_TRACE_MODULE("OBJWALK ")

namespace {

constexpr long kWalkMapGrowth = 16;

// Both arguments point to a stored address, not to the object, which is why each is dereferenced
// once. The addresses are compared rather than subtracted, because a difference may not fit a long
// and could give the wrong sign. With 0x1000 against 0x2000 the result is -1, the other way round
// 1, and 0 for the same object.
long CompareAddresses(const void *pNew, const void *pEntry)
{
    auto pcA = reinterpret_cast<uintptr_t>(*static_cast<void *const *>(pNew));
    auto pcB = reinterpret_cast<uintptr_t>(*static_cast<void *const *>(pEntry));
    return pcA < pcB ? -1 : (pcA > pcB ? 1 : 0);
}

// The lookup key is the address of the local variable, since the map's entries are pointers.
// Without a map nothing counts as visited.
bool InMap(ObjWalkMapT tMap, void *oObject)
{
    return tMap != nullptr && MapFindEntry(nullptr, tMap, &oObject);
}

// A Tree frame deals with the cookie and then hands over to Row frames, one for each chain of
// siblings being gone through, so a node three levels down has three Row frames beneath its
// object.
enum class Kind { Object, List, Tree, Row };

// A frame holds what a step needs to resume after a nested visit. Steps must store their progress
// here before they return an action, as their local variables are gone by the time the result
// arrives.
struct FrameS {
    Kind eKind;
    void *oObject;      /* the object gone into (not for rows) */
    long lStage;        /* Object: next field; List, Tree, Row: state below */
    void *oNext;        /* List: next node; Row: next sibling */
    void *oCurrent;     /* List, Row: the node whose object is being visited */
};

/* What a frame asks of the driver. */
struct ActionS {
    enum { Visit, Row, Finish } eWhat;
    void **poReference; /* Visit */
    TreeNodeO oFirst;   /* Row */
    long lResult;       /* Finish */
};

ActionS Finish(long lResult)
{
    return {ActionS::Finish, nullptr, nullptr, lResult};
}

ActionS Visit(void **poReference)
{
    return {ActionS::Visit, poReference, nullptr, 0};
}

ActionS WalkRow(TreeNodeO oFirst)
{
    return {ActionS::Row, nullptr, oFirst, 0};
}

/* Results after which a node's object was visited without ending the walk. */
bool Visited(long lResult)
{
    return lResult == eObjWalkResultContinue || lResult == eObjWalkResultSkip || lResult == eObjWalkResultPrune;
}

class Walker {
  public:
    Walker(ObjWalkFnT fnCallback, void *pCookie, ObjWalkMapT tMap) : mtData{fnCallback, pCookie, tMap} {}

    // Returns eObjWalkResultContinue when the graph was gone through, otherwise the result that
    // ended the walk. A root that is null or already in the map pushes no frame and ends here at
    // once.
    long Run(void **poRoot)
    {
        long lResult = 0;
        if (!Enter(poRoot, &lResult)) {
            return lResult;
        }
        bool bHaveResult = false;
        while (!mvFrames.empty()) {
            // The reference to the top frame lives only during this call. The action comes back by
            // value, because a push below may move the vector's storage and leave a frame
            // reference dangling.
            ActionS tAction = Step(mvFrames.back(), bHaveResult, lResult);
            bHaveResult = true;
            switch (tAction.eWhat) {
            case ActionS::Finish:
                mvFrames.pop_back();
                lResult = tAction.lResult;
                break;
            case ActionS::Visit:
                if (Enter(tAction.poReference, &lResult)) {
                    // The next step belongs to the frame just pushed, which has no result of its
                    // own yet. When Enter returns false the flag stays set and the same frame is
                    // stepped again with lResult.
                    bHaveResult = false;
                }
                break;
            case ActionS::Row:
                // The first node goes into the next-sibling slot, so the row's loop treats it like
                // the others and a null first node makes an empty row that finishes with
                // eObjWalkResultContinue.
                mvFrames.push_back({Kind::Row, nullptr, 0, tAction.oFirst, nullptr});
                bHaveResult = false;
                break;
            }
        }
        return lResult;
    }

  private:
    ObjWalkDataT mtData;
    std::vector<FrameS> mvFrames;

    /*
     * Visits the reference at poReference.  Returns true when a frame was
     * pushed to go into the object; otherwise *plResult is the result.
     */
    bool Enter(void **poReference, long *plResult)
    {
        *plResult = eObjWalkResultContinue;
        void *oObject = *poReference;
        // A null reference or an object already in the map gives eObjWalkResultContinue without a
        // callback. This is also what stops a cycle.
        if (oObject == nullptr || InMap(mtData.oMap, oObject)) {
            return false;
        }
        // An object with a single reference cannot be met again through another one, so it stays
        // out of the map. Recording happens before the object is gone into, so that a path leading
        // back to it finds it there.
        if (OBJ_HEADER(oObject)->lRefCount > 1) {
            ObjWalkMapAddObject(mtData.oMap, oObject);
        }
        long lResult = mtData.fnCallback(mtData.pCookie, poReference);
        switch (lResult) {
        case eObjWalkResultContinue:
            break;
        case eObjWalkResultSkip:
            return false;
        case eObjWalkResultPrune:
            // The address leaves the map before the release, because freed memory may be reused
            // for another object, which would then pass for one already visited.
            ObjWalkMapRemoveObject(mtData.oMap, oObject);
            ObjReleaseInternal(poReference);
            return false;
        default:
            *plResult = lResult;
            return false;
        }
        // The callback may have put another object into the reference, so the slot is read again.
        // From here on the walk goes into the new object, and the map entry moves over to it.
        void *oNow = *poReference;
        if (oNow != oObject) {
            ObjWalkMapRemoveObject(mtData.oMap, oObject);
            if (oNow != nullptr) {
                ObjWalkMapAddObject(mtData.oMap, oNow);
            }
        }
        long lMagic = 0;
        if (!ObjGetMagic(oNow, &lMagic)) {
            TraceMessageInline(1, 0, eTraceLevelNormal, "Failed to read magic from object at %p", oNow);
            *plResult = eObjWalkResultAbort;
            return false;
        }
        if (lMagic == LIST_MAGIC) {
            mvFrames.push_back({Kind::List, oNow, 0, nullptr, nullptr});
        } else if (lMagic == TREE_MAGIC) {
            mvFrames.push_back({Kind::Tree, oNow, 0, nullptr, nullptr});
        } else {
            // The descriptor is checked in full before a frame is pushed, so an object with a
            // backward link is refused before its fields are visited.
            ObjDbDataT *ptDb = ObjGetDbData(oNow);
            for (long l = 0; ptDb != nullptr && l < ptDb->lFieldCount; ++l) {
                if (ptDb->atFields[l].eType == eObjComponentBackwardLink) {
                    TraceMessageInline(2, 0, eTraceLevelAlways, "ObjWalker - Invalid component: BackwardLink");
                    ProcCrash(FALSE);
                    *plResult = eObjWalkResultAbort;
                    return false;
                }
            }
            mvFrames.push_back({Kind::Object, oNow, 0, nullptr, nullptr});
        }
        return true;
    }

    ActionS Step(FrameS &tFrame, bool bHaveResult, long lResult)
    {
        switch (tFrame.eKind) {
        case Kind::Object:
            return StepObject(tFrame, bHaveResult, lResult);
        case Kind::List:
            return StepList(tFrame, lResult);
        case Kind::Tree:
            return StepTree(tFrame, lResult);
        case Kind::Row:
            return StepRow(tFrame, lResult);
        }
        return Finish(eObjWalkResultAbort);
    }

    /* The o and L fields in descriptor order (private ones too). */
    ActionS StepObject(FrameS &tFrame, bool bHaveResult, long lResult)
    {
        // Only this kind of frame needs the flag, since its stage is a field index and does not
        // tell whether a visit has taken place.
        if (bHaveResult && lResult != eObjWalkResultContinue) {
            return Finish(lResult);
        }
        ObjDbDataT *ptDb = ObjGetDbData(tFrame.oObject);
        while (ptDb != nullptr && tFrame.lStage < ptDb->lFieldCount) {
            // The index moves on before the visit is asked for, so the frame resumes behind the
            // field. If field 1 is the first forward link, the first step returns with stage 2 and
            // the next one starts looking at field 2.
            const ObjDbFieldT &tField = ptDb->atFields[tFrame.lStage++];
            if (tField.eType == eObjComponentForwardLink) {
                return Visit(reinterpret_cast<void **>(static_cast<char *>(tFrame.oObject) + tField.lObjOffset));
            }
        }
        return Finish(eObjWalkResultContinue);
    }

    /* Stages: 0 cookie to visit, 1 cookie visited, 2 going through nodes, 3 a node's item visited. */
    ActionS StepList(FrameS &tFrame, long lResult)
    {
        auto oList = static_cast<ListO>(tFrame.oObject);
        switch (tFrame.lStage) {
        case 0:
            tFrame.lStage = 1;
            return Visit(&oList->oCookie);
        case 1:
            if (lResult != eObjWalkResultContinue) {
                return Finish(lResult);
            }
            // The first node is fetched only now, so changes the callback made to the list during
            // the cookie's visit are taken into account.
            tFrame.oNext = oList->oFirst;
            tFrame.lStage = 2;
            break;
        case 3: {
            auto oNode = static_cast<ListNodeO>(tFrame.oCurrent);
            if (!Visited(lResult)) {
                return Finish(lResult);
            }
            // An empty item slot removes the node from the list. This applies to an item pruned to
            // null and equally to a node that held nothing before the visit.
            if (oNode->oData == nullptr) {
                ListRemoveItem(oNode);
            }
            tFrame.lStage = 2;
            break;
        }
        default:
            break;
        }
        while (tFrame.oNext != nullptr) {
            auto oNode = static_cast<ListNodeO>(tFrame.oNext);
            // The next node is noted before the callback, as this node may be removed before the
            // loop comes round again.
            tFrame.oNext = oNode->oNext;
            // The callback gets the address of a local copy, so a changed value is noticed below
            // and never reaches the list's own links.
            void *oSeen = oNode;
            long lNodeResult = mtData.fnCallback(mtData.pCookie, &oSeen);
            if (lNodeResult == eObjWalkResultContinue) {
                if (oSeen != oNode) {
                    TraceMessageInline(3, 0, eTraceLevelAlways, "Not allowed to modify ListNodeO objects");
                    ProcCrash(TRUE);
                    return Finish(eObjWalkResultAbort);
                }
                tFrame.oCurrent = oNode;
                tFrame.lStage = 3;
                return Visit(&oNode->oData);
            }
            if (lNodeResult == eObjWalkResultSkip) {
                continue;
            }
            if (lNodeResult == eObjWalkResultPrune) {
                ListRemoveItem(oNode);
                continue;
            }
            return Finish(lNodeResult);
        }
        return Finish(eObjWalkResultContinue);
    }

    /* Stages: 0 cookie to visit, 1 cookie visited, 2 root row walked. */
    ActionS StepTree(FrameS &tFrame, long lResult)
    {
        auto oTree = static_cast<TreeO>(tFrame.oObject);
        switch (tFrame.lStage) {
        case 0:
            tFrame.lStage = 1;
            return Visit(&oTree->oCookie);
        case 1:
            if (lResult != eObjWalkResultContinue) {
                return Finish(lResult);
            }
            tFrame.lStage = 2;
            return WalkRow(oTree->oFirstNode);
        default:
            return Finish(lResult);
        }
    }

    /* Stages: 0 going through the row, 1 a node's object visited, 2 a node's children walked. */
    ActionS StepRow(FrameS &tFrame, long lResult)
    {
        if (tFrame.lStage == 1) {
            auto oNode = static_cast<TreeNodeO>(tFrame.oCurrent);
            if (!Visited(lResult)) {
                return Finish(lResult);
            }
            // A node left without an object goes together with its branch, so its children are not
            // walked. A skipped object is still in its slot, and the children below it are walked
            // all the same.
            if (oNode->oData == nullptr) {
                TreePruneBranch(oNode);
            } else if (oNode->oChild != nullptr) {
                tFrame.lStage = 2;
                return WalkRow(oNode->oChild);
            }
        } else if (tFrame.lStage == 2 && lResult != eObjWalkResultContinue) {
            return Finish(lResult);
        }
        // Back to going through the row, whether the last node was a leaf, was pruned or had its
        // children walked. For A with child C and sibling B the order is A, A's object, C, C's
        // object, B.
        tFrame.lStage = 0;
        while (tFrame.oNext != nullptr) {
            auto oNode = static_cast<TreeNodeO>(tFrame.oNext);
            tFrame.oNext = oNode->oNext;
            void *oSeen = oNode;
            long lNodeResult = mtData.fnCallback(mtData.pCookie, &oSeen);
            if (lNodeResult == eObjWalkResultContinue) {
                if (oSeen != oNode) {
                    TraceMessageInline(4, 0, eTraceLevelAlways, "Not allowed to modify TreeNodeO objects");
                    ProcCrash(TRUE);
                    return Finish(eObjWalkResultAbort);
                }
                tFrame.oCurrent = oNode;
                tFrame.lStage = 1;
                return Visit(&oNode->oData);
            }
            // Skipping the node itself passes over its object and its children as well.
            if (lNodeResult == eObjWalkResultSkip) {
                continue;
            }
            if (lNodeResult == eObjWalkResultPrune) {
                TreePruneBranch(oNode);
                continue;
            }
            return Finish(lNodeResult);
        }
        return Finish(eObjWalkResultContinue);
    }
};

} // namespace

// TRUE means the walk ran to its end, which includes a null root. FALSE stands for a missing
// argument, an abort or a result of the callback's own that ended the walk.
BooleanT ObjWalk(void **poSource, ObjWalkFnT fnCallback, void *pCookie, ObjWalkMapT tUsageMap)
{
    if (poSource == nullptr || fnCallback == nullptr) {
        return FALSE;
    }
    // A caller's map is neither emptied nor released here. Passing it to several walks makes the
    // later ones pass over the objects recorded earlier.
    ObjWalkMapT tMap = tUsageMap != nullptr ? tUsageMap : ObjWalkMapNew();
    long lResult = Walker(fnCallback, pCookie, tMap).Run(poSource);
    if (tUsageMap == nullptr) {
        ObjWalkMapRelease(&tMap);
    }
    return lResult == eObjWalkResultContinue ? TRUE : FALSE;
}

// An entry is one pointer wide and ordered by CompareAddresses, so lookups, additions and removals
// must pass the address of a pointer variable. Returns null when the map cannot be made.
ObjWalkMapT ObjWalkMapNew()
{
    MapO oMap = nullptr;
    if (!MapCreate(&oMap, static_cast<long>(sizeof(void *)), kWalkMapGrowth, CompareAddresses, nullptr, nullptr)) {
        return nullptr;
    }
    return oMap;
}

void ObjWalkMapRelease(ObjWalkMapT *ptMap)
{
    if (ptMap != nullptr && *ptMap != nullptr) {
        ObjRelease(*ptMap);
    }
}

BooleanT ObjWalkMapAddObject(ObjWalkMapT tMap, void *oObject)
{
    if (tMap == nullptr || oObject == nullptr) {
        return FALSE;
    }
    return MapUpdateEntry(tMap, &oObject);
}

BooleanT ObjWalkMapRemoveObject(ObjWalkMapT tMap, void *oObject)
{
    if (tMap == nullptr || oObject == nullptr) {
        return FALSE;
    }
    return MapRemoveEntry(tMap, &oObject);
}
