/*
 * objwrap.cpp - the value wrapper classes.
 *
 * Owns the eight wrapper templates (made at start-up, in table order) and
 * the creation, reading and setting of wrapper values.  What a wrapper owns
 * (its text, block, stanza, view name) is released with it by the generic
 * release of the object model; stanzas go through the object model's stanza
 * seam.
 */
#include "objwrap.h"

#include <cstring>

#include "context.h"
#include "procapi.h"
#include "strbase.h"
#include "trace.h"
#include "unique.h"

// Creates typed value objects and reads or changes their values. Creation goes through NewWrapper,
// which picks the class's row in gatWrappers and makes its template on first need; the Create
// functions pass the result of the matching New function to Store. Readers and setters go through
// As, which compares the magic in the object's header, so a null or an object of another class
// yields a default value or FALSE. The table of templates is the state they share, and
// ObjWrappersInitialize fills it ahead of use.
KT_TRACE_MODULE("OBJWRAP ")

namespace {

// The values index gatWrappers, so their order must match its rows: eString is 3 and must find the
// string row at index 3. A mismatch would create objects with another class's size and magic.
// eWrapperCount must stay last, as it sizes the table.
enum WrapperE { eBoolean, eInteger, eInt64, eString, eDataField, eStanza, eUnique, eViewable, eWrapperCount };

// The first three members are fixed per class. The template starts out null, which MakeTemplate
// takes as not made yet.
struct WrapperClassS {
    long lMagic;
    const char *pstrDescriptor;
    long lSize;
    ObjTemplateT tTemplate;
};

/* One row per class, in the order the templates are made. */
WrapperClassS gatWrappers[eWrapperCount] = {
    {OBJ_BOOLEAN_MAGIC, OBJ_BOOLEAN_DESCRIPTOR, sizeof(ObjBooleanS), nullptr},
    {OBJ_INTEGER_MAGIC, OBJ_INTEGER_DESCRIPTOR, sizeof(ObjIntegerS), nullptr},
    {OBJ_INT64_MAGIC, OBJ_INT64_DESCRIPTOR, sizeof(ObjInt64S), nullptr},
    {OBJ_STRING_MAGIC, OBJ_STRING_DESCRIPTOR, sizeof(ObjStringS), nullptr},
    {OBJ_DATA_FIELD_MAGIC, OBJ_DATA_FIELD_DESCRIPTOR, sizeof(ObjDataFieldS), nullptr},
    {OBJ_STANZA_MAGIC, OBJ_STANZA_DESCRIPTOR, sizeof(ObjStanzaS), nullptr},
    {OBJ_UNIQUE_MAGIC, OBJ_UNIQUE_DESCRIPTOR, sizeof(ObjUniqueS), nullptr},
    {OBJ_VIEWABLE_MAGIC, OBJ_VIEWABLE_DESCRIPTOR, sizeof(ObjViewableS), nullptr},
};

// Does nothing for a template that exists, so it can be called before each creation. Success is
// judged by the pointer being set.
bool MakeTemplate(WrapperClassS &tClass)
{
    if (tClass.tTemplate == nullptr) {
        ObjTemplateCreateInternal(&tClass.tTemplate, tClass.lSize, tClass.lMagic, tClass.pstrDescriptor, nullptr);
    }
    return tClass.tTemplate != nullptr;
}

/* A new wrapper of the class from the default pool. */
template <typename T> T *NewWrapper(WrapperE eClass)
{
    // The type argument and the enum value must name the same class, because the instance's size
    // comes from the table row and not from T.
    WrapperClassS &tClass = gatWrappers[eClass];
    MakeTemplate(tClass);
    return static_cast<T *>(ObjTemplateNewInstanceFromPool(tClass.tTemplate, MemGetDefaultPoolId()));
}

/* The record when the object's header names the class, else NULL. */
template <typename T> T *As(const void *oObject, long lMagic)
{
    // The header is read through the object pointer, so a non-null argument must be an object of
    // the object model; other memory cannot be told apart here. The cast drops const so that
    // readers and setters can share this check.
    if (oObject == nullptr || OBJ_HEADER(oObject)->lMagic != lMagic) {
        return nullptr;
    }
    return static_cast<T *>(const_cast<void *>(oObject));
}

// Returns FALSE so that the Create functions can use it as one arm of a conditional expression.
BooleanT BadResult(const char *pstrText)
{
    TraceMessageInline(1, 0, eTraceLevelAlways, "%s", pstrText);
    ProcCrash(FALSE);
    return FALSE;
}

/* Stores a new object through the out pointer: TRUE when one was made. */
template <typename O> BooleanT Store(O *poResult, O oNew)
{
    *poResult = oNew;
    // The out pointer is written in either case, so it is null after a failed creation. Its former
    // value is not looked at.
    return oNew != nullptr ? TRUE : FALSE;
}

// A negative size counts as 0. With null data the block is still allocated at the requested size,
// but nothing is copied into it.
char *CopyBytes(const void *pData, long lSize)
{
    if (lSize < 0) {
        lSize = 0;
    }
    auto *pcCopy = static_cast<char *>(MemAllocateFromPool(lSize, MemGetDefaultPoolId()));
    if (pcCopy != nullptr && pData != nullptr && lSize > 0) {
        memcpy(pcCopy, pData, static_cast<size_t>(lSize));
    }
    return pcCopy;
}

} // namespace

/* ================================================================ creation */

ObjBooleanO ObjBooleanNew(BooleanT bInitialValue)
{
    ObjBooleanS *oNew = NewWrapper<ObjBooleanS>(eBoolean);
    if (oNew != nullptr) {
        oNew->bValue = bInitialValue;
    }
    return oNew;
}

BooleanT ObjBooleanCreate(ObjBooleanO *poResult, BooleanT bInitialValue)
{
    return poResult == nullptr ? BadResult("Invalid Argument") : Store(poResult, ObjBooleanNew(bInitialValue));
}

// The value is kept in 32 bits. Where long has 64 bits the upper half is dropped, so 4294967297 is
// stored as 1.
ObjIntegerO ObjIntegerNew(long lInitialValue)
{
    ObjIntegerS *oNew = NewWrapper<ObjIntegerS>(eInteger);
    if (oNew != nullptr) {
        oNew->lValue = static_cast<int32_t>(lInitialValue);
    }
    return oNew;
}

BooleanT ObjIntegerCreate(ObjIntegerO *poResult, long lInitialValue)
{
    return poResult == nullptr ? BadResult("Invalid Argument") : Store(poResult, ObjIntegerNew(lInitialValue));
}

ObjInt64O ObjInt64New(int64 tInitialValue)
{
    ObjInt64S *oNew = NewWrapper<ObjInt64S>(eInt64);
    if (oNew != nullptr) {
        oNew->tValue = tInitialValue;
    }
    return oNew;
}

BooleanT ObjInt64Create(ObjInt64O *poResult, int64 tInitialValue)
{
    return poResult == nullptr ? BadResult("Invalid Argument") : Store(poResult, ObjInt64New(tInitialValue));
}

// The wrapper gets its own copy, so the caller's text stays the caller's.
ObjStringO ObjStringNew(const char *pstrInitialValue)
{
    ObjStringS *oNew = NewWrapper<ObjStringS>(eString);
    if (oNew != nullptr) {
        oNew->pstrValue = StrDuplicateIntoPool(pstrInitialValue, MemGetDefaultPoolId());
    }
    return oNew;
}

BooleanT ObjStringCreate(ObjStringO *poResult, const char *pstrInitialValue)
{
    return poResult == nullptr ? BadResult("Invalid Argument") : Store(poResult, ObjStringNew(pstrInitialValue));
}

// Like ObjStringNew, but the length is given by lCharsToCopy, which is passed on unchecked.
ObjStringO ObjStringNewRanged(const char *pstrText, long lCharsToCopy)
{
    ObjStringS *oNew = NewWrapper<ObjStringS>(eString);
    if (oNew != nullptr) {
        oNew->pstrValue = StrDuplicateRangeIntoPool(pstrText, MemGetDefaultPoolId(), lCharsToCopy);
    }
    return oNew;
}

ObjDataFieldO ObjDataFieldNew(const void *pData, long lSize)
{
    ObjDataFieldS *oNew = NewWrapper<ObjDataFieldS>(eDataField);
    if (oNew != nullptr) {
        oNew->tValue.pData = CopyBytes(pData, lSize);
        // Limited in the same way as in CopyBytes, so that the recorded size agrees with the
        // block: a size of -5 gives 0 in both.
        oNew->tValue.lSize = lSize > 0 ? lSize : 0;
    }
    return oNew;
}

BooleanT ObjDataFieldCreate(ObjDataFieldO *poResult, const void *pData, long lSize)
{
    return poResult == nullptr ? BadResult("Invalid Argument") : Store(poResult, ObjDataFieldNew(pData, lSize));
}

// The wrapper keeps the block itself and releases it at its own end, so the caller must not free
// it after success. When null is returned the block still belongs to the caller. The size is
// stored as given, without the lower limit ObjDataFieldNew applies.
ObjDataFieldO ObjDataFieldNewNoCopy(void *pvData, long lSize)
{
    ObjDataFieldS *oNew = NewWrapper<ObjDataFieldS>(eDataField);
    if (oNew != nullptr) {
        oNew->tValue.pData = pvData;
        oNew->tValue.lSize = lSize;
    }
    return oNew;
}

BooleanT ObjDataFieldCreateNoCopy(ObjDataFieldO *poResult, void *pData, long lSize)
{
    return poResult == nullptr ? BadResult("Invalid Argument") : Store(poResult, ObjDataFieldNewNoCopy(pData, lSize));
}

// Takes over the stanza without copying it, unlike ObjViewableNew. If no wrapper could be made,
// the stanza remains with the caller.
ObjStanzaO ObjStanzaNew(StnzT *ptInitialValue)
{
    ObjStanzaS *oNew = NewWrapper<ObjStanzaS>(eStanza);
    if (oNew != nullptr) {
        oNew->pValue = ptInitialValue;
    }
    return oNew;
}

BooleanT ObjStanzaCreate(ObjStanzaO *poResult, StnzT *ptInitialValue)
{
    return poResult == nullptr ? BadResult("Invalid Argument") : Store(poResult, ObjStanzaNew(ptInitialValue));
}

// The stanza and the name are both copied, so the caller keeps its own. A null stanza is accepted
// and leaves the value without one.
ObjViewableO ObjViewableNew(long lNodeType, const char *pstrNodeName, StnzT *ptInitialValue)
{
    StnzT *pCopy = nullptr;
    // Copying comes first, so a failure here has no half-filled wrapper to undo.
    if (ptInitialValue != nullptr && !ObjCopyStanza(&pCopy, ptInitialValue)) {
        TraceMessageInline(2, 0, eTraceLevelAlways, "Failed to copy the stanza of a viewable object");
        return nullptr;
    }
    ObjViewableS *oNew = NewWrapper<ObjViewableS>(eViewable);
    if (oNew == nullptr) {
        // No wrapper has taken over the copy yet, so it must be released here or it would leak.
        ObjReleaseStanza(&pCopy);
        return nullptr;
    }
    oNew->tValue.lType = lNodeType;
    oNew->tValue.pstrName = StrDuplicateIntoPool(pstrNodeName, MemGetDefaultPoolId());
    oNew->tValue.pStanza = pCopy;
    return oNew;
}

BooleanT ObjViewableCreate(ObjViewableO *poResult, long lNodeType, const char *pstrNodeName, StnzT *ptInitialValue)
{
    return poResult == nullptr ? BadResult("Invalid Arguments")
                               : Store(poResult, ObjViewableNew(lNodeType, pstrNodeName, ptInitialValue));
}

// A given value is copied, and a null one asks for a newly created identifier. The value is
// settled before the wrapper is made, so a failing UniqueCreate leaves nothing to release.
ObjUniqueO ObjUniqueNewInternal(const UniqueT *ptValue)
{
    UniqueT tValue;
    if (ptValue != nullptr) {
        tValue = *ptValue;
    } else if (!UniqueCreate(&tValue)) {
        return nullptr;
    }
    ObjUniqueS *oNew = NewWrapper<ObjUniqueS>(eUnique);
    if (oNew != nullptr) {
        oNew->tValue = tValue;
    }
    return oNew;
}

// A null out pointer gives a plain FALSE here, without the trace and ProcCrash call of the other
// Create functions. ObjUniqueCreateSessionId does the same.
BooleanT ObjUniqueCreateInternal(ObjUniqueO *poResult, const UniqueT *ptValue)
{
    return poResult == nullptr ? FALSE : Store(poResult, ObjUniqueNewInternal(ptValue));
}

// Builds the value from job, instance and phase, then lets ObjUniqueNewInternal wrap a copy of it.
ObjUniqueO ObjUniqueNewSessionId(long lJobId, long lInstance, long lPhase)
{
    UniqueT tValue;
    if (!UniqueCreateSessionId(&tValue, lJobId, lInstance, lPhase)) {
        return nullptr;
    }
    return ObjUniqueNewInternal(&tValue);
}

BooleanT ObjUniqueCreateSessionId(ObjUniqueO *poResult, long lJobId, long lInstance, long lPhase)
{
    return poResult == nullptr ? FALSE : Store(poResult, ObjUniqueNewSessionId(lJobId, lInstance, lPhase));
}

/* ===================================================== readers and setters */

BooleanT ObjGetBoolean(const void *oBoolean)
{
    // FALSE is also the answer for a null or an object of another class, so the caller cannot tell
    // that from a stored FALSE.
    ObjBooleanS *o = As<ObjBooleanS>(oBoolean, OBJ_BOOLEAN_MAGIC);
    return o != nullptr ? o->bValue : FALSE;
}

BooleanT ObjSetBoolean(void *oBoolean, BooleanT bValue)
{
    ObjBooleanS *o = As<ObjBooleanS>(oBoolean, OBJ_BOOLEAN_MAGIC);
    // FALSE reports that the object is not a boolean wrapper; it says nothing about the value.
    if (o == nullptr) {
        return FALSE;
    }
    o->bValue = bValue;
    return TRUE;
}

long ObjGetInteger(const void *oInteger)
{
    // A stored 0 and an object of the wrong class look the same to the caller.
    ObjIntegerS *o = As<ObjIntegerS>(oInteger, OBJ_INTEGER_MAGIC);
    return o != nullptr ? o->lValue : 0;
}

BooleanT ObjSetInteger(void *oInteger, long lValue)
{
    ObjIntegerS *o = As<ObjIntegerS>(oInteger, OBJ_INTEGER_MAGIC);
    if (o == nullptr) {
        return FALSE;
    }
    // Cut to 32 bits as in ObjIntegerNew.
    o->lValue = static_cast<int32_t>(lValue);
    return TRUE;
}

int64 ObjGetInt64(const void *oInt64)
{
    ObjInt64S *o = As<ObjInt64S>(oInt64, OBJ_INT64_MAGIC);
    return o != nullptr ? o->tValue : 0;
}

BooleanT ObjSetInt64(void *oInt64, int64 llValue)
{
    ObjInt64S *o = As<ObjInt64S>(oInt64, OBJ_INT64_MAGIC);
    if (o == nullptr) {
        return FALSE;
    }
    o->tValue = llValue;
    return TRUE;
}

// Returns the wrapper's own text, not a copy. The pointer goes stale once ObjSetString replaces
// the text or the wrapper is released.
char *ObjGetString(const void *oString)
{
    ObjStringS *o = As<ObjStringS>(oString, OBJ_STRING_MAGIC);
    return o != nullptr ? o->pstrValue : nullptr;
}

BooleanT ObjSetString(void *oString, const char *pstrNewValue)
{
    ObjStringS *o = As<ObjStringS>(oString, OBJ_STRING_MAGIC);
    if (o == nullptr) {
        return FALSE;
    }
    /* Copy first: the new text may be (part of) the old one. */
    char *pstrCopy = StrDuplicateIntoPool(pstrNewValue, MemGetDefaultPoolId());
    if (o->pstrValue != nullptr) {
        MemFree(o->pstrValue);
    }
    o->pstrValue = pstrCopy;
    return TRUE;
}

// The wrapper takes over the text and later frees it with MemFree, so it must come from the
// matching allocator. On FALSE the text is still the caller's.
BooleanT ObjSetStringNoCopy(void *oString, char *pstrText)
{
    ObjStringS *o = As<ObjStringS>(oString, OBJ_STRING_MAGIC);
    if (o == nullptr) {
        return FALSE;
    }
    // Setting the text the wrapper already holds must not free it, or the wrapper would be left
    // with a dangling pointer.
    if (o->pstrValue != nullptr && o->pstrValue != pstrText) {
        MemFree(o->pstrValue);
    }
    o->pstrValue = pstrText;
    return TRUE;
}

// Points into the wrapper, so changes made through it change the wrapper's value, and it must not
// outlive the wrapper.
ObjDataFieldT *ObjGetDataField(const void *oDataField)
{
    ObjDataFieldS *o = As<ObjDataFieldS>(oDataField, OBJ_DATA_FIELD_MAGIC);
    return o != nullptr ? &o->tValue : nullptr;
}

long ObjGetDataFieldSize(const void *oDataField)
{
    ObjDataFieldS *o = As<ObjDataFieldS>(oDataField, OBJ_DATA_FIELD_MAGIC);
    return o != nullptr ? o->tValue.lSize : 0;
}

void *ObjGetDataFieldData(const void *oDataField)
{
    ObjDataFieldS *o = As<ObjDataFieldS>(oDataField, OBJ_DATA_FIELD_MAGIC);
    return o != nullptr ? o->tValue.pData : nullptr;
}

// The stanza stays owned by the wrapper. ObjSetStanza with another stanza releases it.
StnzT *ObjGetStanza(const void *oStanza)
{
    ObjStanzaS *o = As<ObjStanzaS>(oStanza, OBJ_STANZA_MAGIC);
    return o != nullptr ? o->pValue : nullptr;
}

// Gives the address of the wrapper's slot, so the caller can replace the stanza in place. Nothing
// here releases the old one in that case.
StnzT **ObjGetStanzaPointer(void *oStanza)
{
    ObjStanzaS *o = As<ObjStanzaS>(oStanza, OBJ_STANZA_MAGIC);
    return o != nullptr ? &o->pValue : nullptr;
}

// Takes over the stanza on success. A null is refused, so this cannot be used to empty a wrapper,
// although ObjStanzaNew accepts one.
BooleanT ObjSetStanza(void *oStanza, StnzT *ptStanza)
{
    ObjStanzaS *o = As<ObjStanzaS>(oStanza, OBJ_STANZA_MAGIC);
    if (o == nullptr || ptStanza == nullptr) {
        return FALSE;
    }
    // The old stanza is released unless it is the very one being set, which would otherwise be
    // stored after its release.
    if (o->pValue != ptStanza) {
        ObjReleaseStanza(&o->pValue);
    }
    o->pValue = ptStanza;
    return TRUE;
}

UniqueT *ObjGetUnique(const void *oUnique)
{
    ObjUniqueS *o = As<ObjUniqueS>(oUnique, OBJ_UNIQUE_MAGIC);
    return o != nullptr ? &o->tValue : nullptr;
}

// Both objects must be unique wrappers. Two nulls therefore compare as FALSE, not as equal.
BooleanT ObjUniqueEqual(const void *oUnique1, const void *oUnique2)
{
    ObjUniqueS *o1 = As<ObjUniqueS>(oUnique1, OBJ_UNIQUE_MAGIC);
    ObjUniqueS *o2 = As<ObjUniqueS>(oUnique2, OBJ_UNIQUE_MAGIC);
    return o1 != nullptr && o2 != nullptr ? UniqueEqual(&o1->tValue, &o2->tValue) : FALSE;
}

BooleanT ObjUniqueSameSessionId(const void *oSessionId1, const void *oSessionId2)
{
    ObjUniqueS *o1 = As<ObjUniqueS>(oSessionId1, OBJ_UNIQUE_MAGIC);
    ObjUniqueS *o2 = As<ObjUniqueS>(oSessionId2, OBJ_UNIQUE_MAGIC);
    return o1 != nullptr && o2 != nullptr ? UniqueSameSessionInstance(&o1->tValue, &o2->tValue) : FALSE;
}

// Copies the raw value to pResult, which must have room for the class's value type. Data field and
// viewable wrappers are not supported and give FALSE with pResult untouched.
BooleanT ObjGetValue(void *pResult, const void *oSource)
{
    long lMagic = 0;
    if (pResult == nullptr || !ObjGetMagic(oSource, &lMagic)) {
        return FALSE;
    }
    // The copy starts at the object's first byte, so the value must remain the first member of
    // each wrapper class handled below.
    const void *pValue = oSource;
    size_t lSize = 0;
    switch (lMagic) {
    case OBJ_BOOLEAN_MAGIC:
        lSize = sizeof(BooleanT);
        break;
    case OBJ_INTEGER_MAGIC:
        // Four bytes, not the size of a long: a caller passing a 64-bit long would have just half
        // of it written.
        lSize = sizeof(int32_t);
        break;
    case OBJ_INT64_MAGIC:
        lSize = sizeof(int64);
        break;
    case OBJ_STRING_MAGIC:
        // The pointer is copied, not the text, which still belongs to the wrapper. The same goes
        // for a stanza.
        lSize = sizeof(char *);
        break;
    case OBJ_STANZA_MAGIC:
        lSize = sizeof(StnzT *);
        break;
    case OBJ_UNIQUE_MAGIC:
        lSize = sizeof(UniqueT);
        break;
    default:
        return FALSE;
    }
    memcpy(pResult, pValue, lSize);
    return TRUE;
}

/* ============================================================ module hooks */

BooleanT ObjWrappersInitialize()
{
    // Stops at the first template that cannot be made. Those already made stay in the table, so a
    // second call goes on with the missing ones.
    for (WrapperClassS &tClass : gatWrappers) {
        if (!MakeTemplate(tClass)) {
            return FALSE;
        }
    }
    return TRUE;
}

// The templates are held in one table for the whole process, so a thread has nothing to set up
// here or to give back in ObjWrappersReleaseThread.
BooleanT ObjWrappersInitializeThread(QuillboxContextT *)
{
    return TRUE;
}

void ObjWrappersReleaseThread(QuillboxContextT *) {}
