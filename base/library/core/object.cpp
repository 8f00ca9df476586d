/*
 * object.cpp - the object model.
 *
 * Owns the template table (one head template per class magic, sorted by
 * magic, with a chain of further shapes for classes that have a
 * translator), the building of templates from descriptor strings, object
 * creation, reference counting and release, the magic checks, class names
 * (run-time names beside the built-in registry), tag lists and the process's
 * object counters.
 *
 * Release never recurses on the C stack: the owned parts of a dying object
 * are released by a loop over an explicit stack of dying objects, so a chain
 * of any length (list nodes, tree siblings, any class whose object links to
 * another of its kind) costs heap, not stack.
 *
 * Templates live as long as the process.  They are kept outside the memory
 * pools' counters: they are never freed and are no object's memory.
 */
#include "objbase.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <utility>
#include <vector>

#include "context.h"
#include "procapi.h"
#include "procshm.h"
#include "trace.h"

// Each object here is one memory block: a header, the fields its descriptor text describes, and a
// footer, with the same magic stamped at both ends. Creation looks up or builds a template for the
// magic and descriptor, then allocates from it and bumps the counters. Release checks both magics,
// drops the count and, at zero, runs the destructor and works through the template's release plan.
// The template table, the run-time names, the stack of dying objects and the counters in
// gtQbContext are shared by the whole process. The stanza hooks have to be installed before
// objects with stanza fields can fully release them.
KT_TRACE_MODULE("OBJECT  ")

namespace {

constexpr long kHeaderSize = static_cast<long>(sizeof(ObjHeaderT));
constexpr long kFooterSize = static_cast<long>(sizeof(ObjFooterT));
constexpr long kTableGrowth = 531;
/* Sizes of fields and objects built from descriptors that came from outside. */
constexpr long kMaxInlineSize = 16L * 1024 * 1024;
// Checked separately from the inline limit because fields that each pass can still add up: four
// inline fields of 16 MB already reach 64 MB, and header and footer push the object over.
constexpr long kMaxObjectSize = 64L * 1024 * 1024;

/*
 * A template together with its release plan: the indexes of the fields
 * that own something, in the order they are released.
 */
struct TemplateRecordS {
    ObjTemplateS tTemplate; /* first: an ObjTemplateT is the record's address */
    // Indexes into tDbData.atFields, not offsets. The array has one slot per field, so a plan can
    // never need more room than it has.
    long *alReleasePlan;
    long lReleaseCount;
};
// RecordOf casts a template pointer to a record pointer, which is only valid while the first
// member of the record shares the record's address. Standard layout guarantees that.
static_assert(std::is_standard_layout_v<TemplateRecordS>, "template record is standard layout");

// Valid only for templates made by BuildTemplate. A bare ObjTemplateS has no release plan behind
// it, and reading one would run past its end.
TemplateRecordS *RecordOf(ObjTemplateT tTemplate)
{
    return reinterpret_cast<TemplateRecordS *>(tTemplate);
}

struct TemplateTableS {
    std::vector<ObjTemplateT> vHeads; /* sorted by magic; capacity grows by 531 */
    long lReconstructed = 0;          /* templates built for shapes from outside */
};

TemplateTableS &Table()
{
    // Allocated on first use and never deleted, so the table is still there for objects released
    // while static destructors run.
    static auto *ptTable = new TemplateTableS();
    return *ptTable;
}

/* Run-time class names: {magic, name}, sorted by magic. */
std::vector<std::pair<long, std::string>> &RuntimeNames()
{
    static auto *pvNames = new std::vector<std::pair<long, std::string>>();
    return *pvNames;
}

ObjStanzaReleaseFnT gfnStanzaRelease = nullptr;
ObjStanzaCopyFnT gfnStanzaCopy = nullptr;
// Keeps the missing-hook message in ObjReleaseStanza down to one per process, however many stanzas
// pass through.
bool gbStanzaLeakTraced = false;

bool MagicValid(long lMagic)
{
    return OBJ_MAGIC_IS_VALID(lMagic);
}

// String fields are freed with MemFreeInternal, so their text has to come from a memory pool and
// not from strdup. Template names work the other way round, with strdup and free. Returns null for
// null text and when the pool has no memory.
char *CopyText(const char *pstrText)
{
    if (pstrText == nullptr) {
        return nullptr;
    }
    size_t lLen = strlen(pstrText);
    auto *pstrCopy = static_cast<char *>(MemAllocateFromPool(static_cast<long>(lLen + 1), MemGetDefaultPoolId()));
    if (pstrCopy != nullptr) {
        memcpy(pstrCopy, pstrText, lLen + 1);
    }
    return pstrCopy;
}

// The pointer belongs to a string inside the vector. A later ObjSetObjName inserts into that
// vector and can move the strings, so a caller that keeps the name must copy it, as NameForMagic
// does.
const char *RuntimeName(long lMagic)
{
    auto &vNames = RuntimeNames();
    auto it = std::lower_bound(vNames.begin(), vNames.end(), lMagic,
                               [](const std::pair<long, std::string> &tEntry, long lKey) { return tEntry.first < lKey; });
    return it != vNames.end() && it->first == lMagic ? it->second.c_str() : nullptr;
}

// Called after each change of the object counters, so that the process details show the current
// values. The copies are narrowed to 32 bits. Without process details there is nothing to update
// and the counters in the context stand alone.
void MirrorCounters()
{
    ProcDetailsT *ptDetails = gtQbContext.sProcess.ptDetails;
    if (ptDetails == nullptr) {
        return;
    }
    ptDetails->lObjCount = static_cast<int32_t>(gtQbContext.sObject.lObjectCount);
    ptDetails->lObjMax = static_cast<int32_t>(gtQbContext.sObject.lObjectMax);
    ptDetails->lObjAllocations = static_cast<int32_t>(gtQbContext.sObject.lObjectAllocations);
}

/* ------------------------------------------------------ field layout */

struct KindLayoutS {
    char cLetter;
    // Not unique in the table: 'o' and 'L' share a type, and so do 'n' and 'c'.
    ObjComponentE eType;
    long lMemSize;  /* 0 for inline fields (sized by their modifier) */
    long lMemAlign;
    // Bytes the field adds to the fixed part of the database form. Zero means the next field gets
    // the same database offset.
    long lDbSize;
    bool bOwns;    /* releasing the object releases this field */
    // One field of such a kind marks the whole template as having no valid database form.
    bool bInvalidDb;
};

/* One row per descriptor letter. */
const KindLayoutS gatKinds[] = {
    {'b', eObjComponentBoolean, sizeof(BooleanT), alignof(BooleanT), 4, false, false},
    {'i', eObjComponentInteger, sizeof(int32_t), alignof(int32_t), 4, false, false},
    {'s', eObjComponentString, sizeof(char *), alignof(char *), 8, true, false},
    {'o', eObjComponentForwardLink, sizeof(void *), alignof(void *), 8, true, false},
    {'L', eObjComponentForwardLink, sizeof(void *), alignof(void *), 8, true, false},
    {'l', eObjComponentBackwardLink, sizeof(void *), alignof(void *), 0, false, true},
    {'z', eObjComponentStanza, sizeof(StnzT *), alignof(StnzT *), 8, true, false},
    {'d', eObjComponentBinaryData, sizeof(ObjDataFieldT), alignof(ObjDataFieldT), 8, true, false},
    {'n', eObjComponentInlineData, 0, 1, 8, false, false},
    {'c', eObjComponentInlineData, 0, 1, 8, false, false},
    {'v', eObjComponentViewInfo, sizeof(ObjViewInfoT), alignof(ObjViewInfoT), 0, true, false},
    {'I', eObjComponentInt64, sizeof(int64), alignof(int64), 8, false, false},
    {'u', eObjComponentUnique, sizeof(UniqueT), alignof(UniqueT), 32, false, false},
    {'p', eObjComponentPointer, sizeof(void *), alignof(void *), 0, false, true},
};

// Unknown letters, including ';' and the end of the text, give null.
const KindLayoutS *KindOfLetter(char cLetter)
{
    for (const KindLayoutS &tKind : gatKinds) {
        if (tKind.cLetter == cLetter) {
            return &tKind;
        }
    }
    return nullptr;
}

// Returns the first row of the type. Letters that share a type have identical sizes, alignment and
// flags, so it does not matter which of them matches. New letters for an existing type must keep
// that true.
const KindLayoutS *KindOfType(ObjComponentE eType)
{
    for (const KindLayoutS &tKind : gatKinds) {
        if (tKind.eType == eType) {
            return &tKind;
        }
    }
    return nullptr;
}

// Rounds up to a multiple of lTo, which must be above zero: 5 to 4 gives (5 + 3) / 4 * 4 = 8,
// while 8 stays 8 and 0 stays 0.
long RoundUp(long lValue, long lTo)
{
    return (lValue + lTo - 1) / lTo * lTo;
}

/*
 * Release order of the node classes: item (and first child) before the
 * following nodes, the following nodes last so that a chain of them is
 * released one node after another.
 */
struct FixedPlanS {
    long lMagic;
    // Compared as exact text. If a node class changes its descriptor and this row is not changed
    // with it, the class falls back to releasing in field order.
    const char *pstrDescriptor;
    // Field indexes counted from 0 in the descriptor. Only the first lCount entries are used, so
    // the last 0 in the list node row is filler. Every owning field must appear once, or it would
    // leak or be released twice.
    long alFields[3];
    long lCount;
};
const FixedPlanS gatFixedPlans[] = {
    {LISTNODE_MAGIC, "L;l;L;l;", {2, 0, 0}, 2},
    {TREENODE_MAGIC, "o;l;l;o;l;o;b;l;", {0, 5, 3}, 3},
};

// For records that have not been entered in the table; linked templates live on. It also accepts a
// half-built record, because fields that are not set yet are null and free and delete[] ignore
// null.
void FreeRecord(TemplateRecordS *ptRecord)
{
    if (ptRecord == nullptr) {
        return;
    }
    free(ptRecord->tTemplate.pstrName);
    free(ptRecord->tTemplate.tDbData.pstrDescriptor);
    delete[] ptRecord->tTemplate.tDbData.atFields;
    delete[] ptRecord->alReleasePlan;
    delete ptRecord;
}

// The built-in registry wins over a run-time name, and a class with neither gets a text made from
// its magic. The result is always a fresh strdup copy, because FreeRecord and ObjSetObjName free
// it.
char *NameForMagic(long lMagic)
{
    const char *pstrName = ObjRegistryName(lMagic);
    if (pstrName == nullptr) {
        pstrName = RuntimeName(lMagic);
    }
    if (pstrName != nullptr) {
        return strdup(pstrName);
    }
    // The fixed text takes 23 characters and a 64-bit value at most 16 hex digits, so the longest
    // result is 40 bytes with its terminator.
    char strUnknown[64];
    snprintf(strUnknown, sizeof(strUnknown), "Unknown object magic 0x%08lx", lMagic);
    return strdup(strUnknown);
}

/* Builds a template (nothing is entered in the table).  NULL on failure. */
TemplateRecordS *BuildTemplate(long lTypeSize, long lMagic, const char *pstrDescriptor, ObjDestructorFnT fnDestructor)
{
    /* Count the components up to the end or the first unknown letter. */
    long lCount = 0;
    bool bInvalidDb = false;
    bool bSimple = true;
    // This pass only validates and counts, so the arrays can be allocated at their final size
    // before the second pass fills them.
    for (const char *pstrComp = ObjFirstComponent(pstrDescriptor); *pstrComp != '\0';
         pstrComp = ObjNextComponent(pstrComp)) {
        ObjComponentE eType = ObjComponentDatatype(pstrComp);
        // Parsing stops here without an error. An empty component has the same effect, since ';'
        // is no known letter: "i;;s;" yields a single field. The stored descriptor still keeps the
        // full text.
        if (eType == eObjComponentInvalid) {
            break;
        }
        const KindLayoutS *ptKind = KindOfType(eType);
        bInvalidDb = bInvalidDb || ptKind->bInvalidDb;
        bSimple = bSimple && !ptKind->bOwns;
        // Refused before anything is allocated, so this exit needs no FreeRecord; the later ones
        // do.
        if (eType == eObjComponentInlineData && ObjInlineSizeUsed(pstrComp) > kMaxInlineSize) {
            TraceMessageInline(1, 0, eTraceLevelAlways, "Inline field of %ld bytes is too large in '%s'",
                               ObjInlineSizeUsed(pstrComp), pstrDescriptor);
            return nullptr;
        }
        lCount++;
    }

    // The parentheses zero the record. The release count, the chain link and the translator rely
    // on starting at zero or null.
    auto *ptRecord = new TemplateRecordS();
    ObjTemplateS &t = ptRecord->tTemplate;
    // At least one entry, so that a descriptor without fields still has a real array.
    t.tDbData.atFields = new ObjDbFieldT[lCount > 0 ? lCount : 1]();
    ptRecord->alReleasePlan = new long[lCount > 0 ? lCount : 1]();

    long lObjOffset = 0;
    long lDbOffset = OBJ_DB_HEADER_SIZE;
    long lMaxAlign = 1;
    const char *pstrComp = ObjFirstComponent(pstrDescriptor);
    // Walks the same components as the counting pass and stops at lCount, so each type met here is
    // known and KindOfType cannot return null.
    for (long i = 0; i < lCount; ++i, pstrComp = ObjNextComponent(pstrComp)) {
        ObjComponentE eType = ObjComponentDatatype(pstrComp);
        const KindLayoutS *ptKind = KindOfType(eType);
        ObjDbFieldT &tField = t.tDbData.atFields[i];
        long lMemSize = ptKind->lMemSize;
        // lSize keeps the size as written while the memory offset advances by the size rounded up
        // to 4: "n10;" records 10 and occupies 12 bytes.
        if (eType == eObjComponentInlineData) {
            tField.lSize = ObjInlineSizeUsed(pstrComp);
            lMemSize = ObjInlineSize(pstrComp);
        }
        // Follows the layout rules of a C struct. With 8-byte pointers, "i;s;" puts the integer at
        // 0 and the string at 8, not 4. The database offset has no such padding: the string there
        // starts 4 bytes after the integer.
        lObjOffset = RoundUp(lObjOffset, ptKind->lMemAlign);
        lMaxAlign = std::max(lMaxAlign, ptKind->lMemAlign);
        tField.eType = eType;
        tField.lObjOffset = lObjOffset;
        tField.lDbOffset = lDbOffset;
        tField.bPrivate = (ObjComponentModifiers(pstrComp) & OBJ_COMPONENT_MODIFIER_PRIVATE) != 0 ? TRUE : FALSE;
        lObjOffset += lMemSize;
        lDbOffset += ptKind->lDbSize;
        // The default plan is simply descriptor order; the fixed plans below may replace it.
        if (ptKind->bOwns) {
            ptRecord->alReleasePlan[ptRecord->lReleaseCount++] = i;
        }
    }
    // Tail padding, as sizeof would add it: with 8-byte pointers "s;i;" ends at 12 and becomes 16.
    // This is what makes the comparison with the caller's sizeof possible.
    long lComputed = RoundUp(lObjOffset, lMaxAlign);
    // The body is padded again so that the footer, which is placed directly behind it, starts on
    // its own alignment.
    long lObjSize = kHeaderSize + RoundUp(lComputed, alignof(ObjFooterT)) + kFooterSize;

    // A mismatch means the descriptor and the C struct disagree, and fields would be read at wrong
    // offsets. A size of -1 says there is no struct to compare with, and the shape is then marked
    // as reconstructed.
    if (lTypeSize != lComputed && lTypeSize != -1) {
        TraceMessageInline(2, 0, eTraceLevelLibNormal, "Object Template Error, computed size %ld given %ld for \"%s\"",
                           lComputed, lTypeSize, pstrDescriptor);
        FreeRecord(ptRecord);
        return nullptr;
    }
    if (lObjSize > kMaxObjectSize) {
        TraceMessageInline(3, 0, eTraceLevelAlways, "Object of %ld bytes is too large for '%s'", lObjSize,
                           pstrDescriptor);
        FreeRecord(ptRecord);
        return nullptr;
    }

    // Both magic and descriptor must match, because the indexes only make sense for that exact
    // field list. For the list node, descriptor order would be 0, 2 and the plan makes it 2, 0.
    for (const FixedPlanS &tPlan : gatFixedPlans) {
        if (tPlan.lMagic == lMagic && strcmp(tPlan.pstrDescriptor, pstrDescriptor) == 0) {
            std::copy(tPlan.alFields, tPlan.alFields + tPlan.lCount, ptRecord->alReleasePlan);
            ptRecord->lReleaseCount = tPlan.lCount;
        }
    }

    t.lMagic = lMagic;
    t.pstrName = NameForMagic(lMagic);
    t.bSimpleFormat = bSimple ? TRUE : FALSE;
    t.fnDestructor = fnDestructor;
    t.bReconstructed = lTypeSize == -1 ? TRUE : FALSE;
    // Copied, so the caller's text may be temporary. GetTemplate compares later requests with this
    // copy.
    t.tDbData.pstrDescriptor = strdup(pstrDescriptor);
    t.tDbData.lFieldCount = lCount;
    t.tDbData.lObjSize = lObjSize;
    t.tDbData.lDbFixedSize = lDbOffset;
    t.tDbData.bInvalidDbObject = bInvalidDb ? TRUE : FALSE;
    TraceMessageInline(4, 0, eTraceLevelLibVerbose, "Add a new template %s magic 0x%lx '%s'", t.pstrName, lMagic,
                       pstrDescriptor);
    TraceMessageInline(5, 0, eTraceLevelLibVerbose, "FieldCount %ld ObjSize %ld DbSize %ld InvalidDb %s", lCount,
                       lObjSize, lDbOffset, bInvalidDb ? "TRUE" : "FALSE");
    return ptRecord;
}

// Counts the head too, so the limit on shapes per magic includes it.
long ChainLength(ObjTemplateT tHead)
{
    long lLength = 0;
    for (ObjTemplateT t = tHead; t != nullptr; t = t->tNextTemplate) {
        lLength++;
    }
    return lLength;
}

/* A shape from outside may be built only while the bounds allow it. */
bool ReconstructedAllowed(long lTypeSize, long lMagic, const char *pstrDescriptor)
{
    // Shapes the program declares with a real size are never limited. The limit covers the whole
    // process, not one class, since templates are never freed.
    if (lTypeSize != -1) {
        return true;
    }
    if (Table().lReconstructed >= OBJ_MAX_RECONSTRUCTED_TEMPLATES) {
        TraceMessageInline(6, 0, eTraceLevelAlways, "Too many received object formats, refused %lx '%s'", lMagic,
                           pstrDescriptor);
        return false;
    }
    return true;
}

// Counts only after a successful build, so refused descriptors do not use up the limit.
TemplateRecordS *BuildCounted(long lTypeSize, long lMagic, const char *pstrDescriptor, ObjDestructorFnT fnDestructor)
{
    TemplateRecordS *ptRecord = BuildTemplate(lTypeSize, lMagic, pstrDescriptor, fnDestructor);
    if (ptRecord != nullptr && ptRecord->tTemplate.bReconstructed) {
        Table().lReconstructed++;
    }
    return ptRecord;
}

/* Finds or builds the template of a class shape. */
bool GetTemplate(ObjTemplateT *ptResult, long lTypeSize, long lMagic, const char *pstrDescriptor,
                 ObjDestructorFnT fnDestructor)
{
    *ptResult = nullptr;
    // Returns without reaching the crash call at the end, so bad arguments are left for the caller
    // to report.
    if (!MagicValid(lMagic) || pstrDescriptor == nullptr) {
        return false;
    }
    auto &vHeads = Table().vHeads;
    // Finds the first head whose magic is not below lMagic: either the class itself or the place
    // where it has to be inserted to keep the order.
    auto it = std::lower_bound(vHeads.begin(), vHeads.end(), lMagic,
                               [](ObjTemplateT t, long lKey) { return t->lMagic < lKey; });
    bool bOk = false;
    if (it == vHeads.end() || (*it)->lMagic != lMagic) {
        if (ReconstructedAllowed(lTypeSize, lMagic, pstrDescriptor)) {
            TemplateRecordS *ptRecord = BuildCounted(lTypeSize, lMagic, pstrDescriptor, fnDestructor);
            if (ptRecord != nullptr) {
                // Kept as an index because reserve may move the vector's storage and make the
                // iterator invalid.
                size_t lPos = static_cast<size_t>(it - vHeads.begin());
                if (vHeads.size() == vHeads.capacity()) {
                    vHeads.reserve(vHeads.capacity() + kTableGrowth);
                }
                // Only pointers shift in the table. The records stay where they are, so templates
                // held by callers and by object headers remain valid.
                vHeads.insert(vHeads.begin() + static_cast<long>(lPos), &ptRecord->tTemplate);
                *ptResult = &ptRecord->tTemplate;
                bOk = true;
            }
        }
    } else {
        ObjTemplateT tHead = *it;
        // Shapes are compared as text, so "i;s;" and "i;s" count as different. The destructor is
        // not compared: a template that is found keeps the one it was built with.
        if (strcmp(tHead->tDbData.pstrDescriptor, pstrDescriptor) == 0) {
            *ptResult = tHead;
            bOk = true;
        } else if (tHead->fnTranslator == nullptr) {
            TraceMessageInline(7, 0, eTraceLevelAlways, "Object '%s' %lx has changed shape from '%s' to '%s'",
                               tHead->pstrName, lMagic, pstrDescriptor, tHead->tDbData.pstrDescriptor);
        } else {
            // Starts behind the head, which has just been compared.
            for (ObjTemplateT t = tHead->tNextTemplate; t != nullptr && !bOk; t = t->tNextTemplate) {
                if (strcmp(t->tDbData.pstrDescriptor, pstrDescriptor) == 0) {
                    *ptResult = t;
                    bOk = true;
                }
            }
            if (!bOk && ChainLength(tHead) >= OBJ_MAX_SHAPES_PER_MAGIC) {
                TraceMessageInline(8, 0, eTraceLevelAlways, "Object '%s' %lx has too many shapes, refused '%s'",
                                   tHead->pstrName, lMagic, pstrDescriptor);
            } else if (!bOk && ReconstructedAllowed(lTypeSize, lMagic, pstrDescriptor)) {
                TemplateRecordS *ptRecord = BuildTemplate(lTypeSize, lMagic, pstrDescriptor, fnDestructor);
                if (ptRecord != nullptr) {
                    ObjTemplateT tNew = &ptRecord->tTemplate;
                    // Later lookups ask the head whether further shapes are allowed. A new shape
                    // may become the head, so it must carry the translator as well.
                    tNew->fnTranslator = tHead->fnTranslator;
                    if (tNew->bReconstructed) {
                        Table().lReconstructed++;
                        // A received shape goes in right behind the head, which keeps the
                        // program's own shape, if there is one, in the table.
                        tNew->tNextTemplate = tHead->tNextTemplate;
                        tHead->tNextTemplate = tNew;
                        *ptResult = tNew;
                        bOk = true;
                    } else if (tHead->bReconstructed) {
                        // The program's own shape replaces a head that came from outside, and the
                        // old chain hangs behind it. The magic is the same, so the table stays
                        // sorted.
                        tNew->tNextTemplate = tHead;
                        *it = tNew;
                        *ptResult = tNew;
                        bOk = true;
                    } else {
                        // Two different shapes declared by the program for one magic cannot both
                        // be the head. The new record is not linked anywhere yet, so it can be
                        // freed.
                        TraceMessageInline(9, 0, eTraceLevelAlways, "Conflicting object formats");
                        FreeRecord(ptRecord);
                    }
                }
            }
        }
    }
    if (!bOk) {
        TraceMessageInline(10, 0, eTraceLevelAlways, "Failed to get a template, die horribly");
        // A shape the program declared itself must work, so failure goes to ProcCrash. For a
        // received shape (size -1) the caller just gets false.
        if (lTypeSize != -1) {
            ProcCrash(TRUE);
        }
    }
    return bOk;
}

// Returns the first shape of the class or null; the others follow through tNextTemplate.
ObjTemplateT FindHead(long lMagic)
{
    auto &vHeads = Table().vHeads;
    auto it = std::lower_bound(vHeads.begin(), vHeads.end(), lMagic,
                               [](ObjTemplateT t, long lKey) { return t->lMagic < lKey; });
    return it != vHeads.end() && (*it)->lMagic == lMagic ? *it : nullptr;
}

/* ------------------------------------------------------------ release */

ObjFooterT *FooterOf(ObjHeaderT *ptHeader)
{
    return static_cast<ObjFooterT *>(ptHeader->pFooter);
}

/*
 * Checks a header before a reference is dropped; traces with the caller's
 * texts and hands a failure to ProcCrash.
 */
bool SoundForRelease(void *oObject)
{
    ObjHeaderT *ptHeader = OBJ_HEADER(oObject);
    // The magic is tested first because the footer pointer is only worth following when the header
    // looks like one of ours.
    if (!MagicValid(ptHeader->lMagic)) {
        TraceMessageInline(11, 0, eTraceLevelLibNormal, "ObjRelease - Invalid Magic for object at %p", oObject);
        ProcCrash(FALSE);
        return false;
    }
    // The footer sits directly behind the fields, so a write that runs off the end of the object
    // shows up here.
    if (FooterOf(ptHeader) == nullptr || FooterOf(ptHeader)->lMagic != ptHeader->lMagic) {
        TraceMessageInline(12, 0, eTraceLevelLibNormal, "ObjRelease - Corrupt object at %p", oObject);
        ProcCrash(FALSE);
        return false;
    }
    // During its destructor an object still has its magic but a count of 0, so an attempt to
    // release it there is refused at this point. This case is traced without a call to ProcCrash.
    if (ptHeader->lRefCount <= 0) {
        TraceMessageInline(13, 0, eTraceLevelLibNormal,
                           "ObjRelease - reference count of object at %p would go below zero", oObject);
        return false;
    }
    return true;
}

struct DyingS {
    char *pcObject;
    long lNext; /* next entry of the release plan */
};

/* Shared by nested releases (a destructor may release other objects). */
std::vector<DyingS> &DyingStack()
{
    static auto *pvStack = new std::vector<DyingS>();
    return *pvStack;
}

/* The count reached 0: destructor, then the object is dead. */
void BeginDeath(void *oObject)
{
    ObjHeaderT *ptHeader = OBJ_HEADER(oObject);
    ObjTemplateT tTemplate = ptHeader->tTemplate;
    // Runs while magic, fields and children are all still intact, so the destructor can read them.
    // It may release other objects; those are finished in a nested ReleaseDying before it returns.
    if (tTemplate->fnDestructor != nullptr) {
        tTemplate->fnDestructor(oObject);
    }
    // The footer keeps its magic, so the two ends no longer agree and ObjGetMagic will not accept
    // the object while it waits on the stack.
    ptHeader->lMagic = 0;
    // Counted as gone now, although the block is freed later by ReleaseDying.
    gtQbContext.sObject.lObjectCount--;
    tTemplate->lCount--;
    MirrorCounters();
    // May move the stack's storage, so callers must not use a reference to an entry after
    // BeginDeath.
    DyingStack().push_back({static_cast<char *>(oObject), 0});
}

// The pool block starts at the header, not at the pointer callers hold.
void FreeBlock(char *pcObject)
{
    void *pBlock = OBJ_HEADER(pcObject);
    MemFreeInternal(&pBlock);
}

/* Releases the owned parts of every object on the stack above lBase. */
void ReleaseDying(size_t lBase)
{
    auto &vStack = DyingStack();
    // A nested call drains only what was pushed after its own start. The outer call's entries stay
    // below lBase with their position in the plan, and it carries on with them afterwards.
    while (vStack.size() > lBase) {
        // This reference dies as soon as anything is pushed, by BeginDeath or by a nested release.
        // What is needed later is therefore copied out first.
        DyingS &tTop = vStack.back();
        char *pcObject = tTop.pcObject;
        TemplateRecordS *ptRecord = RecordOf(OBJ_HEADER(pcObject)->tTemplate);
        // Reached by objects that own nothing and by those whose last field did not start another
        // object's death.
        if (tTop.lNext >= ptRecord->lReleaseCount) {
            vStack.pop_back();
            FreeBlock(pcObject);
            continue;
        }
        // The position moves on before the field is released, so when the loop returns to this
        // object after a child it continues with the next field.
        const ObjDbFieldT &tField = ptRecord->tTemplate.tDbData.atFields[ptRecord->alReleasePlan[tTop.lNext++]];
        bool bLast = tTop.lNext >= ptRecord->lReleaseCount;
        char *pcField = pcObject + tField.lObjOffset;
        switch (tField.eType) {
        case eObjComponentString:
            MemFreeInternal(reinterpret_cast<void **>(pcField));
            break;
        case eObjComponentStanza:
            ObjReleaseStanza(reinterpret_cast<StnzT **>(pcField));
            break;
        case eObjComponentBinaryData: {
            auto *ptData = reinterpret_cast<ObjDataFieldT *>(pcField);
            MemFreeInternal(&ptData->pData);
            ptData->lSize = 0;
            break;
        }
        case eObjComponentViewInfo: {
            auto *ptView = reinterpret_cast<ObjViewInfoT *>(pcField);
            MemFreeInternal(reinterpret_cast<void **>(&ptView->pstrName));
            ObjReleaseStanza(&ptView->pStanza);
            break;
        }
        case eObjComponentForwardLink: {
            // The field is cleared before the child is touched, so the object holds no pointer to
            // something that is dying. An unsound child is skipped and the remaining fields are
            // still released.
            void *oChild = *reinterpret_cast<void **>(pcField);
            *reinterpret_cast<void **>(pcField) = nullptr;
            if (oChild == nullptr || !SoundForRelease(oChild)) {
                break;
            }
            if (--OBJ_HEADER(oChild)->lRefCount == 0) {
                // Keeps the stack flat for chains. For list nodes A, B, C, dropping A's last link
                // pops and frees A before B is pushed, and B goes the same way before C, so the
                // links never pile up entries.
                if (bLast) {
                    /* Nothing of this object is left to release: free it before its successor. */
                    vStack.pop_back();
                    FreeBlock(pcObject);
                }
                // The child is now on top, so its parts are released before the loop comes back to
                // the remaining fields of the parent.
                BeginDeath(oChild);
            }
            break;
        }
        default:
            break;
        }
    }
}

/* ----------------------------------------------------------- tag lists */

ObjTemplateT SoundTemplate(const void *oObject)
{
    // Looks at the header magic only; the footer is not compared here. Null and invalid objects
    // both give null, which the getters below pass on.
    if (oObject == nullptr) {
        return nullptr;
    }
    const ObjHeaderT *ptHeader = OBJ_HEADER(oObject);
    return MagicValid(ptHeader->lMagic) ? ptHeader->tTemplate : nullptr;
}

// A list is OBJ_TAG_LIST_START, then pairs of field index and value, then OBJ_TAG_END. For the
// shape "i;s;" the pairs 0, 5, 1, "abc" set the integer to 5 and the string to a copy of "abc".
// Only Boolean, integer and string fields can be set this way.
BooleanT ApplyTags(void *oObj, OBJ_TAG tFirst, va_list tArgs)
{
    ObjTemplateT tTemplate = SoundTemplate(oObj);
    const char *pstrClass = tTemplate != nullptr ? tTemplate->pstrName : ObjNameFromObject(oObj);
    // An empty list succeeds even for a null or invalid object, because nothing would be written.
    if (tFirst == OBJ_TAG_NONE) {
        return TRUE;
    }
    if (tFirst != OBJ_TAG_LIST_START || tTemplate == nullptr) {
        TraceMessageInline(20, 0, eTraceLevelAlways, "Bad tags list for object type '%s', starting with tag value %ld",
                           pstrClass, tFirst);
        ProcCrash(FALSE);
        return FALSE;
    }
    for (;;) {
        OBJ_TAG tIndex = va_arg(tArgs, OBJ_TAG);
        if (tIndex == OBJ_TAG_END) {
            return TRUE;
        }
        ObjComponentE eType = eObjComponentInvalid;
        // The index comes from the caller's list, so it is checked before atFields is read. One
        // out of range leaves the type invalid and ends in the default case.
        if (tIndex >= 0 && tIndex < tTemplate->tDbData.lFieldCount) {
            eType = tTemplate->tDbData.atFields[tIndex].eType;
        }
        char *pcField = eType != eObjComponentInvalid
                            ? static_cast<char *>(oObj) + tTemplate->tDbData.atFields[tIndex].lObjOffset
                            : nullptr;
        switch (eType) {
        // The value is read at the width of OBJ_TAG and then narrowed. Callers must pass an
        // OBJ_TAG, because a variadic list does not convert a plain int.
        case eObjComponentBoolean:
            *reinterpret_cast<BooleanT *>(pcField) = static_cast<BooleanT>(va_arg(tArgs, OBJ_TAG));
            break;
        case eObjComponentInteger:
            *reinterpret_cast<int32_t *>(pcField) = static_cast<int32_t>(va_arg(tArgs, OBJ_TAG));
            break;
        case eObjComponentString: {
            const char *pstrValue = va_arg(tArgs, const char *);
            auto **ppstrField = reinterpret_cast<char **>(pcField);
            if (*ppstrField != nullptr) {
                MemFreeInternal(reinterpret_cast<void **>(ppstrField));
            }
            *ppstrField = CopyText(pstrValue);
            break;
        }
        default:
            // The walk cannot go on, since without a known type the size of the next argument is
            // unknown. Fields set by earlier pairs keep their new values.
            TraceMessageInline(21, 0, eTraceLevelAlways,
                               "Unsupported field type for tag. Tag value %ld, field type %ld, obj type '%s'", tIndex,
                               static_cast<long>(eType), pstrClass);
            ProcCrash(FALSE);
            return FALSE;
        }
    }
}

} // namespace

/* =============================================================== templates */

BooleanT ObjTemplateCreateInternal(ObjTemplateT *ptNewTemplate, long lTypeSize, long lMagic,
                                   const char *pstrDescriptor, ObjDestructorFnT fnDestructor)
{
    if (ptNewTemplate == nullptr || pstrDescriptor == nullptr || !MagicValid(lMagic)) {
        TraceMessageInline(30, 0, eTraceLevelLibNormal, "Invalid parameters");
        return FALSE;
    }
    TraceMessageInline(31, 0, eTraceLevelLibVerbose, "Get template");
    BooleanT bResult = GetTemplate(ptNewTemplate, lTypeSize, lMagic, pstrDescriptor, fnDestructor) ? TRUE : FALSE;
    TraceMessageInline(32, 0, eTraceLevelLibNormal, "%s = ObjTemplateCreateInternal(%p, %ld, %lx, %s, %p) %p",
                       bResult ? "TRUE" : "FALSE", static_cast<void *>(ptNewTemplate), lTypeSize, lMagic,
                       pstrDescriptor, reinterpret_cast<void *>(fnDestructor), static_cast<void *>(*ptNewTemplate));
    return bResult;
}

ObjTemplateT ObjTemplateNewInternal(long lTypeSize, long lMagic, const char *pstrDescriptor,
                                    ObjDestructorFnT fnDestructor)
{
    if (pstrDescriptor == nullptr || !MagicValid(lMagic)) {
        TraceMessageInline(33, 0, eTraceLevelLibNormal, "Invalid parameters");
        return nullptr;
    }
    ObjTemplateT tTemplate = nullptr;
    // The result need not be tested: GetTemplate nulls its output first and fills it only on
    // success.
    GetTemplate(&tTemplate, lTypeSize, lMagic, pstrDescriptor, fnDestructor);
    TraceMessageInline(34, 0, eTraceLevelLibNormal, "%p = ObjTemplateNewInternal(%ld, %lx, %s, %p)",
                       static_cast<void *>(tTemplate), lTypeSize, lMagic, pstrDescriptor,
                       reinterpret_cast<void *>(fnDestructor));
    return tTemplate;
}

void *ObjTemplateNewInstanceFromPool(ObjTemplateT tTemplate, MemPoolIdT tPool)
{
    if (tTemplate == nullptr) {
        TraceMessageInline(35, 0, eTraceLevelAlways, "Invalid arguments");
        ProcCrash(FALSE);
        return nullptr;
    }
    auto *pcBlock = static_cast<char *>(MemAllocateFromPool(tTemplate->tDbData.lObjSize, tPool));
    // Nothing has been counted yet, so a failed allocation leaves the counters right.
    if (pcBlock == nullptr) {
        return nullptr;
    }
    auto *ptHeader = reinterpret_cast<ObjHeaderT *>(pcBlock);
    // Measured back from the end of the block. lObjSize already includes the padding that aligns
    // the footer.
    auto *ptFooter = reinterpret_cast<ObjFooterT *>(pcBlock + tTemplate->tDbData.lObjSize - kFooterSize);
    ptHeader->lMagic = tTemplate->lMagic;
    // The caller owns this first reference and has to release it.
    ptHeader->lRefCount = 1;
    ptHeader->tTemplate = tTemplate;
    ptHeader->pFooter = ptFooter;
    ptFooter->lMagic = tTemplate->lMagic;

    tTemplate->lCount++;
    // Unlike lCount this never goes down, which lets ObjSetTranslatorInternal tell whether the
    // shape has ever had an object.
    tTemplate->lTotalCount++;
    QuillboxContextTimeObjectS &tCounters = gtQbContext.sObject;
    tCounters.lObjectCount++;
    tCounters.lObjectAllocations++;
    if (tCounters.lObjectMax < tCounters.lObjectCount) {
        tCounters.lObjectMax = tCounters.lObjectCount;
    }
    MirrorCounters();
    // Callers get the address just behind the header; OBJ_HEADER steps back from it.
    return ptHeader + 1;
}

BooleanT ObjTemplateCreateInstanceFromPool(void **poResult, ObjTemplateT tTemplate, MemPoolIdT tPool)
{
    if (poResult == nullptr) {
        return FALSE;
    }
    *poResult = ObjTemplateNewInstanceFromPool(tTemplate, tPool);
    return *poResult != nullptr ? TRUE : FALSE;
}

BooleanT ObjSetTranslatorInternal(long lTypeSize, long lMagic, const char *pstrDescriptor,
                                  ObjDestructorFnT fnDestructor, ObjTranslatorFnT fnTranslator, MemPoolIdT)
{
    ObjTemplateT tTemplate = nullptr;
    // Builds the template if the class has none yet, so a translator can be set before the first
    // object exists.
    if (!ObjTemplateCreateInternal(&tTemplate, lTypeSize, lMagic, pstrDescriptor, fnDestructor) ||
        tTemplate == nullptr) {
        TraceMessageInline(36, 0, eTraceLevelAlways, "ObjSetTranslator() failed");
        ProcCrash(TRUE);
        return FALSE;
    }
    // Tested before the object count, so repeating the same registration succeeds at any time.
    if (tTemplate->fnTranslator == fnTranslator) {
        return TRUE;
    }
    if (tTemplate->lTotalCount != 0) {
        TraceMessageInline(37, 0, eTraceLevelAlways, "Cannot set translator after objects have been created");
        ProcCrash(TRUE);
        return FALSE;
    }
    tTemplate->fnTranslator = fnTranslator;
    return TRUE;
}

ObjTemplateT ObjGetTemplateFromObject(const void *oObject)
{
    return SoundTemplate(oObject);
}

// The text belongs to the template and must not be freed. It stays valid after the object is gone.
const char *ObjGetDescriptor(const void *oObject)
{
    ObjTemplateT tTemplate = SoundTemplate(oObject);
    return tTemplate != nullptr ? tTemplate->tDbData.pstrDescriptor : nullptr;
}

ObjDbDataT *ObjGetDbData(const void *oObject)
{
    ObjTemplateT tTemplate = SoundTemplate(oObject);
    return tTemplate != nullptr ? &tTemplate->tDbData : nullptr;
}

ObjTranslatorFnT ObjGetTranslator(const void *oObject)
{
    ObjTemplateT tTemplate = SoundTemplate(oObject);
    return tTemplate != nullptr ? tTemplate->fnTranslator : nullptr;
}

const char *ObjGetFormat(ObjTemplateT tTemplate)
{
    return tTemplate != nullptr ? tTemplate->tDbData.pstrDescriptor : nullptr;
}

ObjDbDataT *ObjGetDbDataFromTemplate(ObjTemplateT tTemplate)
{
    return tTemplate != nullptr ? &tTemplate->tDbData : nullptr;
}

/* ================================================================= objects */

void *ObjNewInternal(long lTypeSize, long lMagic, const char *pstrDescriptor, ObjDestructorFnT fnDestructor,
                     MemPoolIdT tPool)
{
    ObjTemplateT tTemplate = nullptr;
    if (!GetTemplate(&tTemplate, lTypeSize, lMagic, pstrDescriptor, fnDestructor)) {
        TraceMessageInline(40, 0, eTraceLevelLibNormal, "ObjNew() failed");
        // With a size of -1 the descriptor came from outside, and the caller is expected to handle
        // the null.
        if (lTypeSize != -1) {
            ProcCrash(FALSE);
        }
        return nullptr;
    }
    return ObjTemplateNewInstanceFromPool(tTemplate, tPool);
}

BooleanT ObjCreateInternal(void **poTarget, long lTypeSize, long lMagic, const char *pstrDescriptor,
                           ObjDestructorFnT fnDestructor, MemPoolIdT tPool)
{
    ObjTemplateT tTemplate = nullptr;
    // If the template cannot be had, *poTarget keeps its old value; if only the allocation fails,
    // it is set to null.
    if (poTarget == nullptr || !GetTemplate(&tTemplate, lTypeSize, lMagic, pstrDescriptor, fnDestructor)) {
        TraceMessageInline(41, 0, eTraceLevelLibNormal, "ObjCreate() failed");
        if (lTypeSize != -1) {
            ProcCrash(FALSE);
        }
        return FALSE;
    }
    *poTarget = ObjTemplateNewInstanceFromPool(tTemplate, tPool);
    return *poTarget != nullptr ? TRUE : FALSE;
}

// Each success must be matched by one release. Only the header magic is tested, not the footer.
BooleanT ObjIncRefCount(void *oTarget)
{
    if (oTarget == nullptr) {
        return FALSE;
    }
    ObjHeaderT *ptHeader = OBJ_HEADER(oTarget);
    if (!MagicValid(ptHeader->lMagic)) {
        ProcCrash(FALSE);
        return FALSE;
    }
    ptHeader->lRefCount++;
    return TRUE;
}

// Clears the caller's pointer even when other references keep the object alive, and then also
// returns TRUE. If the release is refused, the pointer is left as it was.
BooleanT ObjReleaseInternal(void **poTarget)
{
    if (poTarget == nullptr) {
        TraceMessageInline(42, 0, eTraceLevelLibVerbose, "ObjRelease - Invalid pointer to Object");
        ProcCrash(FALSE);
        return FALSE;
    }
    void *oObject = *poTarget;
    if (oObject == nullptr || !SoundForRelease(oObject)) {
        return FALSE;
    }
    *poTarget = nullptr;
    if (--OBJ_HEADER(oObject)->lRefCount == 0) {
        // Taken before BeginDeath pushes the object, so ReleaseDying handles this object and what
        // it owns but nothing of a release already in progress.
        size_t lBase = DyingStack().size();
        BeginDeath(oObject);
        ReleaseDying(lBase);
    }
    return TRUE;
}

void ObjRemoveFromLog(void *) {}

// The output is optional and is zeroed first, so it reads 0 after any failure. Damage is traced
// and reported as FALSE, without the ProcCrash call that ObjCheck makes.
BooleanT ObjGetMagic(const void *Target, long *plMagic)
{
    if (plMagic != nullptr) {
        *plMagic = 0;
    }
    if (Target == nullptr) {
        return FALSE;
    }
    const ObjHeaderT *ptHeader = OBJ_HEADER(Target);
    if (!MagicValid(ptHeader->lMagic)) {
        TraceMessageInline(43, 0, eTraceLevelAlways, "Magic number is present but invalid");
        return FALSE;
    }
    const auto *ptFooter = static_cast<const ObjFooterT *>(ptHeader->pFooter);
    long lFooterMagic = ptFooter != nullptr ? ptFooter->lMagic : 0;
    if (lFooterMagic != ptHeader->lMagic) {
        TraceMessageInline(44, 0, eTraceLevelAlways, "Start/end magic disagree - object is corrupt %lx %lx",
                           ptHeader->lMagic, lFooterMagic);
        return FALSE;
    }
    if (plMagic != nullptr) {
        *plMagic = ptHeader->lMagic;
    }
    return TRUE;
}

BooleanT ObjHasValidGlobalMagic(const void *oTarget)
{
    return ObjGetMagic(oTarget, nullptr);
}

// A null or damaged object reads as magic 0 and so matches no class with a nonzero magic.
BooleanT ObjCheckTypeInternal(const void *oTarget, long lMagic)
{
    long lActual = 0;
    ObjGetMagic(oTarget, &lActual);
    return lActual == lMagic ? TRUE : FALSE;
}

// Null passes here, whereas ObjGetMagic rejects it.
BooleanT ObjCheck(const void *oTarget)
{
    if (oTarget == nullptr) {
        return TRUE;
    }
    const ObjHeaderT *ptHeader = OBJ_HEADER(oTarget);
    if (!MagicValid(ptHeader->lMagic)) {
        TraceMessageInline(45, 0, eTraceLevelAlways, "ObjCheck - Invalid Magic for object at %p", oTarget);
        ProcCrash(FALSE);
        return FALSE;
    }
    const auto *ptFooter = static_cast<const ObjFooterT *>(ptHeader->pFooter);
    if (ptFooter == nullptr || ptFooter->lMagic != ptHeader->lMagic) {
        TraceMessageInline(46, 0, eTraceLevelAlways, "ObjCheck - Corrupt object at %p", oTarget);
        ProcCrash(FALSE);
        return FALSE;
    }
    MemCheck(const_cast<ObjHeaderT *>(ptHeader));
    return TRUE;
}

// Visits the head of each class in magic order; further shapes are reached through tNextTemplate.
// Returning false from the visitor stops the walk and makes the result FALSE. The visitor must not
// create templates, since an insertion would invalidate the loop's iterators.
BooleanT ObjWalkTemplates(ObjTemplateVisitFnT fnVisit, void *pCookie)
{
    if (fnVisit == nullptr) {
        return FALSE;
    }
    for (ObjTemplateT tTemplate : Table().vHeads) {
        if (!fnVisit(tTemplate, pCookie)) {
            return FALSE;
        }
    }
    return TRUE;
}

long ObjCount()
{
    return gtQbContext.sObject.lObjectCount;
}

long ObjMax()
{
    return gtQbContext.sObject.lObjectMax;
}

// Counts creations only; a release does not lower it.
long ObjAllocations()
{
    return gtQbContext.sObject.lObjectAllocations;
}

/* =================================================================== names */

const char *ObjNameFromObject(const void *oObject)
{
    if (oObject == nullptr) {
        return "NULL Object";
    }
    ObjTemplateT tTemplate = SoundTemplate(oObject);
    // The name belongs to the template, and ObjSetObjName frees it when it renames the class, so
    // it should not be kept across such a call.
    return tTemplate != nullptr ? tTemplate->pstrName : "Invalid Object";
}

const char *ObjNameFromMagic(long lMagic)
{
    if (lMagic == 0) {
        return "No Magic";
    }
    if (!MagicValid(lMagic)) {
        return "Invalid Magic";
    }
    // Only classes that already have a template are known here. A name in the registry or in the
    // run-time list alone still gives "Unknown Object".
    ObjTemplateT tHead = FindHead(lMagic);
    return tHead != nullptr ? tHead->pstrName : "Unknown Object";
}

BooleanT ObjSetObjName(long lMagic, const char *pstrName)
{
    // The first name stays: a class named in the registry or by an earlier call cannot be renamed.
    if (!MagicValid(lMagic) || pstrName == nullptr || *pstrName == '\0' || ObjRegistryName(lMagic) != nullptr ||
        RuntimeName(lMagic) != nullptr) {
        return FALSE;
    }
    auto &vNames = RuntimeNames();
    auto it = std::lower_bound(vNames.begin(), vNames.end(), lMagic,
                               [](const std::pair<long, std::string> &tEntry, long lKey) { return tEntry.first < lKey; });
    vNames.insert(it, {lMagic, pstrName});
    // Templates built before this call carry the "Unknown object magic" text, so the name is
    // replaced in every shape of the class.
    for (ObjTemplateT t = FindHead(lMagic); t != nullptr; t = t->tNextTemplate) {
        free(t->pstrName);
        t->pstrName = strdup(pstrName);
    }
    return TRUE;
}

/* ====================================================== descriptor parsing */

const char *ObjFirstComponent(const char *pstrFormatDescriptor)
{
    return pstrFormatDescriptor;
}

// Steps behind the next ';', so "n10;s;" leads to "s;". After the last component it returns the
// end of the text, and from there it does not move, which is what ends the loops in BuildTemplate.
const char *ObjNextComponent(const char *pstrCurrentComponent)
{
    if (pstrCurrentComponent == nullptr) {
        return nullptr;
    }
    const char *pstrSemicolon = strchr(pstrCurrentComponent, ';');
    return pstrSemicolon != nullptr ? pstrSemicolon + 1 : pstrCurrentComponent + strlen(pstrCurrentComponent);
}

// Only the first character decides the type; sizes and modifiers behind it are not looked at.
ObjComponentE ObjComponentDatatype(const char *pstrComponent)
{
    if (pstrComponent == nullptr || *pstrComponent == '\0') {
        return eObjComponentInvalid;
    }
    const KindLayoutS *ptKind = KindOfLetter(*pstrComponent);
    if (ptKind == nullptr) {
        TraceMessageInline(50, 0, eTraceLevelLibNormal, "Invalid component %c", *pstrComponent);
        return eObjComponentInvalid;
    }
    return ptKind->eType;
}

long ObjComponentModifiers(const char *pstrComponent)
{
    if (pstrComponent == nullptr || *pstrComponent == '\0') {
        return 0;
    }
    long lModifiers = 0;
    // Starts behind the type letter, so "l;" is a backward link without modifiers while "sl;" is a
    // private string. Digits are skipped because they are the inline size.
    for (const char *pc = pstrComponent + 1; *pc != '\0' && *pc != ';'; ++pc) {
        if (*pc == 'l') {
            lModifiers |= OBJ_COMPONENT_MODIFIER_PRIVATE;
        } else if (*pc < '0' || *pc > '9') {
            TraceMessageInline(51, 0, eTraceLevelLibNormal, "Unknown component modifier '%c'", *pc);
        }
    }
    return lModifiers;
}

long ObjInlineSizeUsed(const char *pstrComponent)
{
    if (pstrComponent == nullptr || *pstrComponent == '\0') {
        return 0;
    }
    long lSize = 0;
    // The digits must follow the letter directly and end at the first other character: "n10l;"
    // gives 10 and "nl;" gives 0.
    for (const char *pc = pstrComponent + 1; *pc >= '0' && *pc <= '9'; ++pc) {
        /* Saturates well above any size a template accepts. */
        if (lSize <= kMaxInlineSize) {
            // For "n99999999999" the value stops growing at 99999999, the first one above the
            // limit of 16777216. It cannot overflow, and BuildTemplate still sees it as too large.
            lSize = lSize * 10 + (*pc - '0');
        }
    }
    return lSize;
}

long ObjInlineSize(const char *pstrComponent)
{
    return RoundUp(ObjInlineSizeUsed(pstrComponent), 4);
}

BooleanT ObjGetViewInfo(ObjViewInfoT *ptResult, const void *oSource)
{
    if (ptResult == nullptr || oSource == nullptr) {
        return FALSE;
    }
    // View information is found only if it is the first field. The copy is shallow: name and
    // stanza still belong to the object, so the caller must not release them or use them after the
    // object has gone.
    ObjTemplateT tTemplate = SoundTemplate(oSource);
    if (tTemplate == nullptr || tTemplate->tDbData.lFieldCount < 1 ||
        tTemplate->tDbData.atFields[0].eType != eObjComponentViewInfo) {
        // Callers that ignore the result can recognise failure by the type -1. With a null source
        // the result is not written at all.
        ptResult->lType = -1;
        ptResult->pstrName = nullptr;
        ptResult->pStanza = nullptr;
        return FALSE;
    }
    *ptResult = *reinterpret_cast<const ObjViewInfoT *>(static_cast<const char *>(oSource) +
                                                        tTemplate->tDbData.atFields[0].lObjOffset);
    return TRUE;
}

/* =============================================================== tag lists */

BooleanT ObjSetFromTagsVA(void *oObj, OBJ_TAG tFirstTag, ...)
{
    va_list tArgs;
    va_start(tArgs, tFirstTag);
    BooleanT bResult = ApplyTags(oObj, tFirstTag, tArgs);
    va_end(tArgs);
    return bResult;
}

BooleanT ObjSetFromTagsVAListInternal(void *oObj, va_list tArgs)
{
    va_list tCopy;
    // Reads from a copy, so the caller's list stays at its position and the caller still has to
    // end it. The first tag is taken from the list itself.
    va_copy(tCopy, tArgs);
    OBJ_TAG tFirst = va_arg(tCopy, OBJ_TAG);
    BooleanT bResult = ApplyTags(oObj, tFirst, tCopy);
    va_end(tCopy);
    return bResult;
}

BooleanT ObjSetFromTagsStepperInternal(OBJ_TAG tStartTag, ...)
{
    va_list tArgs;
    va_start(tArgs, tStartTag);
    // Writes to the object stored by ObjSetTagObjCreating. With none stored, only an OBJ_TAG_NONE
    // list succeeds.
    BooleanT bResult = ApplyTags(gtQbContext.sObject.oTagObjCreating, tStartTag, tArgs);
    va_end(tArgs);
    return bResult;
}

BooleanT ObjSetTagObjCreating(void *oObject)
{
    QuillboxContextTimeObjectS &tState = gtQbContext.sObject;
    // The new reference is taken before the old one is dropped. If the same object were set again
    // with this as its only reference, the other order would destroy it first.
    if (oObject != nullptr && !ObjIncRefCount(oObject)) {
        return FALSE;
    }
    if (tState.oTagObjCreating != nullptr) {
        ObjReleaseInternal(&tState.oTagObjCreating);
    }
    tState.oTagObjCreating = oObject;
    long lMagic = 0;
    // Null gives magic 0, so passing null clears both the object and its recorded magic.
    ObjGetMagic(oObject, &lMagic);
    tState.lTagObjCreatingMagic = lMagic;
    return TRUE;
}

/* ============================================================ stanza seam */

void ObjSetStanzaReleaseHook(ObjStanzaReleaseFnT fnRelease)
{
    gfnStanzaRelease = fnRelease;
}

void ObjSetStanzaCopyHook(ObjStanzaCopyFnT fnCopy)
{
    gfnStanzaCopy = fnCopy;
}

BooleanT ObjReleaseStanza(StnzT **ppStanza)
{
    if (ppStanza == nullptr || *ppStanza == nullptr) {
        return FALSE;
    }
    // Without a hook the stanza cannot be freed. It is left allocated, the caller's pointer is
    // cleared, and the result is FALSE.
    if (gfnStanzaRelease == nullptr) {
        if (!gbStanzaLeakTraced) {
            gbStanzaLeakTraced = true;
            TraceMessageInline(60, 0, eTraceLevelAlways, "No stanza release installed, stanza %p left",
                               static_cast<void *>(*ppStanza));
        }
        *ppStanza = nullptr;
        return FALSE;
    }
    return gfnStanzaRelease(ppStanza);
}

BooleanT ObjCopyStanza(StnzT **ppNewStanza, StnzT *pStanza)
{
    if (ppNewStanza == nullptr) {
        return FALSE;
    }
    *ppNewStanza = nullptr;
    // Copying no stanza counts as success with a null result, so callers must not take null alone
    // as failure.
    if (pStanza == nullptr) {
        return TRUE;
    }
    if (gfnStanzaCopy == nullptr) {
        TraceMessageInline(61, 0, eTraceLevelAlways, "No stanza copy installed, stanza %p not copied",
                           static_cast<void *>(pStanza));
        return FALSE;
    }
    return gfnStanzaCopy(ppNewStanza, pStanza);
}

/* ============================================================ module hooks */

BooleanT ObjInitialize()
{
    // Room for the first 64 run-time names without moving the vector.
    RuntimeNames().reserve(64);
    return TRUE;
}

BooleanT ObjInitializeThread(QuillboxContextT *)
{
    return TRUE;
}

// Only reports the number of objects left; it releases none of them.
void ObjReleaseThread(QuillboxContextT *ptQbContext)
{
    TraceMessageInline(70, 0, eTraceLevelLibVerbose, "ObjReleaseThread %ld object left",
                       ptQbContext != nullptr ? ptQbContext->sObject.lObjectCount : 0L);
}
