/*
 * dbformat.cpp - conversion between objects and their database form, the
 * record object, and the typed accessors of single members of a blob.
 *
 * Owns the DB_RECORD class.  The layout of a class in database form (every
 * member's database offset and the fixed size) comes from the object
 * model's template; this module only fills and reads it, member by member
 * through one table row per member kind (fixed width, heap part, put and
 * get).  Reading trusts
 * nothing in the blob: every length and offset is checked against the
 * blob's size before bytes are copied, so a damaged record fails cleanly.
 */
#include "dbformat.h"

#include <cstring>
#include <mutex>
#include <string>
#include <unordered_map>
#include <vector>

#include "mem.h"
#include "objserial.h"
#include "procapi.h"
#include "trace.h"

KT_TRACE_MODULE("DBFORMAT")

namespace {

ObjTemplateT gtRecordTemplate = nullptr;

/* The top bit of a stored length marks it negative: such a member is empty. */
constexpr uint32_t kNegativeBit = 0x80000000U;

/* The member's bytes in the fixed part, or nullptr when the blob is too short for them. */
ByteT *FixedBytes(const ObjDataFieldT *ptBlob, const ObjDbFieldT &tField, long lWidth)
{
    if (ptBlob->pData == nullptr || tField.lDbOffset < 0 || ptBlob->lSize < tField.lDbOffset + lWidth) {
        return nullptr;
    }
    return static_cast<ByteT *>(ptBlob->pData) + tField.lDbOffset;
}

void PutU64(ByteT *p, uint64_t llValue)
{
    DbPutU32(p, static_cast<uint32_t>(llValue));
    DbPutU32(p + 4, static_cast<uint32_t>(llValue >> 32));
}

uint64_t GetU64(const ByteT *p)
{
    return static_cast<uint64_t>(DbGetU32(p)) | (static_cast<uint64_t>(DbGetU32(p + 4)) << 32);
}

/* The heap bytes of a variable member, checked to lie inside the blob; nullptr when they do not. */
const ByteT *HeapBytes(const ByteT *pbBlob, long lBlobSize, uint32_t lLength, uint32_t lOffset)
{
    if (static_cast<uint64_t>(lOffset) + lLength > static_cast<uint64_t>(lBlobSize)) {
        return nullptr;
    }
    return pbBlob + lOffset;
}

/* A member on its way into a blob: its place in the object and where its bytes go. */
struct PutS {
    const char *pcField;       /* the member in the object */
    const ObjDbFieldT *ptField;
    ByteT *pbMember;           /* its place in the fixed part */
    ByteT *pbHeap;             /* where its variable part goes (variable kinds) */
    long lHeapSize;            /* the heap bytes it was sized for */
    long lLength;              /* out: the length word of a variable member */
};

/* A member on its way out of a blob; the length and offset words are read for variable kinds. */
struct GetS {
    char *pcField;
    const ObjDbFieldT *ptField;
    const ByteT *pbMember;
    const ByteT *pbBlob;
    long lBlobSize;
    uint32_t lLength;
    uint32_t lOffset;
};

/*
 * What each member kind is in the database form, one row per kind: the
 * width of its fixed part, whether its bytes are in the heap (then the
 * fixed part is the {length, offset} pair), the heap bytes a member of an
 * object needs, and how it is put into and got out of a blob.  A kind
 * without a row cannot be stored.
 */
struct KindS {
    ObjComponentE eType;
    long lFixedWidth;
    bool bVariable;
    long (*fnHeapSize)(const char *pcField, const ObjDbFieldT &tField);
    /* false when the member could not be written */
    bool (*fnPut)(PutS &tPut);
    /* false when the member does not fit the blob or could not be made */
    bool (*fnGet)(const GetS &tGet);
};

long NoHeap(const char *, const ObjDbFieldT &)
{
    return 0;
}

bool Put32(PutS &t)
{
    DbPutU32(t.pbMember, static_cast<uint32_t>(*reinterpret_cast<const int32_t *>(t.pcField)));
    return true;
}

bool Get32(const GetS &t)
{
    int32_t lValue = static_cast<int32_t>(DbGetU32(t.pbMember));
    memcpy(t.pcField, &lValue, sizeof(lValue));
    return true;
}

bool Put64(PutS &t)
{
    PutU64(t.pbMember, static_cast<uint64_t>(*reinterpret_cast<const int64 *>(t.pcField)));
    return true;
}

bool Get64(const GetS &t)
{
    int64 llValue = static_cast<int64>(GetU64(t.pbMember));
    memcpy(t.pcField, &llValue, sizeof(llValue));
    return true;
}

bool PutUnique(PutS &t)
{
    memcpy(t.pbMember, t.pcField, sizeof(UniqueT));
    return true;
}

bool GetUnique(const GetS &t)
{
    memcpy(t.pcField, t.pbMember, sizeof(UniqueT));
    return true;
}

/* A stored length with the top bit set is negative: such a member is empty. */
bool StoredEmpty(uint32_t lLength)
{
    return lLength == 0 || (lLength & kNegativeBit) != 0;
}

long StringHeap(const char *pcField, const ObjDbFieldT &)
{
    const char *pstrValue = *reinterpret_cast<char *const *>(pcField);
    return pstrValue != nullptr ? static_cast<long>(strlen(pstrValue)) + 1 : 0;
}

bool PutString(PutS &t)
{
    t.lLength = t.lHeapSize;
    if (t.lLength > 0) {
        memcpy(t.pbHeap, *reinterpret_cast<char *const *>(t.pcField), static_cast<size_t>(t.lLength));
    }
    return true;
}

bool GetString(const GetS &t)
{
    if (StoredEmpty(t.lLength)) {
        return true;
    }
    const ByteT *pbText = HeapBytes(t.pbBlob, t.lBlobSize, t.lLength, t.lOffset);
    if (pbText == nullptr) {
        return false;
    }
    size_t lChars = strnlen(reinterpret_cast<const char *>(pbText), t.lLength);
    auto *pstrText = static_cast<char *>(MemAllocateFromPool(static_cast<long>(lChars + 1), MemGetDefaultPoolId()));
    if (pstrText == nullptr) {
        return false;
    }
    memcpy(pstrText, pbText, lChars);
    pstrText[lChars] = '\0';
    *reinterpret_cast<char **>(t.pcField) = pstrText;
    return true;
}

long LinkHeap(const char *pcField, const ObjDbFieldT &)
{
    return ObjSerializedSize(*reinterpret_cast<void *const *>(pcField));
}

bool PutLink(PutS &t)
{
    long lWritten = 0;
    if (!ObjSerializeToMemory(*reinterpret_cast<void *const *>(t.pcField), t.pbHeap, &lWritten) ||
        lWritten != t.lHeapSize) {
        return false;
    }
    t.lLength = lWritten;
    return true;
}

bool GetLink(const GetS &t)
{
    if (StoredEmpty(t.lLength)) {
        return true;
    }
    const ByteT *pbSerial = HeapBytes(t.pbBlob, t.lBlobSize, t.lLength, t.lOffset);
    if (pbSerial == nullptr) {
        return false;
    }
    void *oLinked = nullptr;
    if (!ObjReconstructFromMemory(&oLinked, pbSerial, static_cast<long>(t.lLength))) {
        TraceMessageInline(13, 0, eTraceLevelAlways, "Reconstruct failed");
        oLinked = nullptr;
    }
    *reinterpret_cast<void **>(t.pcField) = oLinked;
    return true;
}

long DataHeap(const char *pcField, const ObjDbFieldT &)
{
    const auto *ptData = reinterpret_cast<const ObjDataFieldT *>(pcField);
    return ptData->pData != nullptr && ptData->lSize > 0 ? ptData->lSize : 0;
}

bool PutData(PutS &t)
{
    t.lLength = t.lHeapSize;
    if (t.lLength > 0) {
        memcpy(t.pbHeap, reinterpret_cast<const ObjDataFieldT *>(t.pcField)->pData, static_cast<size_t>(t.lLength));
    }
    return true;
}

bool GetData(const GetS &t)
{
    if (t.lLength == 0) {
        return true;
    }
    const ByteT *pbData = HeapBytes(t.pbBlob, t.lBlobSize, t.lLength, t.lOffset);
    if (pbData == nullptr) {
        return false;
    }
    void *pData = MemAllocateFromPool(static_cast<long>(t.lLength), MemGetDefaultPoolId());
    if (pData == nullptr) {
        return false;
    }
    memcpy(pData, pbData, t.lLength);
    auto *ptData = reinterpret_cast<ObjDataFieldT *>(t.pcField);
    ptData->pData = pData;
    ptData->lSize = static_cast<long>(t.lLength);
    return true;
}

long InlineHeap(const char *, const ObjDbFieldT &tField)
{
    return tField.lSize;
}

bool PutInline(PutS &t)
{
    t.lLength = t.ptField->lSize;
    memcpy(t.pbHeap, t.pcField, static_cast<size_t>(t.lLength));
    return true;
}

bool GetInline(const GetS &t)
{
    uint32_t lDeclared = static_cast<uint32_t>(t.ptField->lSize);
    uint32_t lCopy = t.lLength < lDeclared ? t.lLength : lDeclared;
    if (lCopy == 0) {
        return true;
    }
    const ByteT *pbBytes = HeapBytes(t.pbBlob, t.lBlobSize, lCopy, t.lOffset);
    if (pbBytes == nullptr) {
        return false;
    }
    memcpy(t.pcField, pbBytes, lCopy);
    return true;
}

const KindS gatKinds[] = {
    {eObjComponentBoolean, 4, false, NoHeap, Put32, Get32},
    {eObjComponentInteger, 4, false, NoHeap, Put32, Get32},
    {eObjComponentInt64, 8, false, NoHeap, Put64, Get64},
    {eObjComponentUnique, static_cast<long>(sizeof(UniqueT)), false, NoHeap, PutUnique, GetUnique},
    {eObjComponentString, DB_VARIABLE_MEMBER_SIZE, true, StringHeap, PutString, GetString},
    {eObjComponentForwardLink, DB_VARIABLE_MEMBER_SIZE, true, LinkHeap, PutLink, GetLink},
    {eObjComponentBinaryData, DB_VARIABLE_MEMBER_SIZE, true, DataHeap, PutData, GetData},
    {eObjComponentInlineData, DB_VARIABLE_MEMBER_SIZE, true, InlineHeap, PutInline, GetInline},
};

/* The row of a kind; nullptr for a kind that cannot be stored. */
const KindS *KindOf(ObjComponentE eType)
{
    for (const KindS &tKind : gatKinds) {
        if (tKind.eType == eType) {
            return &tKind;
        }
    }
    return nullptr;
}

std::string CanonicalFormat(const char *pstrFormat)
{
    std::string strFormat(pstrFormat);
    if (!strFormat.empty() && strFormat.back() != ';') {
        strFormat.push_back(';');
    }
    return strFormat;
}

} // namespace

BooleanT DbFormatInitializeTemplates()
{
    if (gtRecordTemplate == nullptr) {
        ObjTemplateCreate(&gtRecordTemplate, DbRecordS, DB_RECORD_MAGIC, DB_RECORD_DESCRIPTOR, nullptr);
    }
    return gtRecordTemplate != nullptr ? TRUE : FALSE;
}

BooleanT DbRecordCreate(DbRecordO *poRecord, long lMagic, const char *pstrFormat, void *pBlob, long lBlobSize)
{
    if (poRecord == nullptr || pstrFormat == nullptr || !DbFormatInitializeTemplates()) {
        return FALSE;
    }
    DbRecordO oRecord = nullptr;
    if (!ObjTemplateCreateInstanceFromPool(reinterpret_cast<void **>(&oRecord), gtRecordTemplate,
                                           MemGetDefaultPoolId())) {
        return FALSE;
    }
    size_t lLength = strlen(pstrFormat);
    oRecord->pstrFormat =
        static_cast<char *>(MemAllocateFromPool(static_cast<long>(lLength + 1), MemGetDefaultPoolId()));
    if (oRecord->pstrFormat == nullptr) {
        ObjRelease(oRecord);
        return FALSE;
    }
    memcpy(oRecord->pstrFormat, pstrFormat, lLength + 1);
    oRecord->lMagic = static_cast<uint32_t>(lMagic);
    oRecord->tBlob.pData = pBlob;
    oRecord->tBlob.lSize = lBlobSize;
    *poRecord = oRecord;
    return TRUE;
}

ObjTemplateT DbTemplateForFormat(long lMagic, const char *pstrFormat)
{
    if (pstrFormat == nullptr || *pstrFormat == '\0') {
        return nullptr;
    }
    /* Conversions ask for the same few shapes again and again, mostly the last one again. */
    static std::mutex tLock;
    static auto *pmCache = new std::unordered_map<std::string, ObjTemplateT>();
    static auto *pstrLastFormat = new std::string();
    static long lLastMagic = 0;
    static ObjTemplateT tLast = nullptr;
    std::lock_guard<std::mutex> tGuard(tLock);
    if (tLast != nullptr && lLastMagic == lMagic && *pstrLastFormat == pstrFormat) {
        return tLast;
    }
    std::string strFormat = CanonicalFormat(pstrFormat);
    std::string strKey = std::to_string(static_cast<uint32_t>(lMagic)) + ":" + strFormat;
    ObjTemplateT tTemplate = nullptr;
    auto it = pmCache->find(strKey);
    if (it != pmCache->end()) {
        tTemplate = it->second;
    } else {
        tTemplate = ObjTemplateNewInternal(-1, static_cast<long>(static_cast<uint32_t>(lMagic)), strFormat.c_str(),
                                           nullptr);
        if (tTemplate != nullptr) {
            pmCache->emplace(strKey, tTemplate);
        }
    }
    if (tTemplate != nullptr) {
        *pstrLastFormat = pstrFormat;
        lLastMagic = lMagic;
        tLast = tTemplate;
    }
    return tTemplate;
}

BooleanT DbConvertObjectToDbFormat(DbRecordO *poRecord, void *oObject)
{
    if (poRecord == nullptr) {
        return FALSE;
    }
    long lMagic = 0;
    if (oObject == nullptr || !ObjGetMagic(oObject, &lMagic)) {
        TraceMessageInline(1, 0, eTraceLevelAlways, "Invalid object at '%p'", oObject);
        ProcCrash(FALSE);
        return FALSE;
    }
    ObjTemplateT tTemplate = ObjGetTemplateFromObject(oObject);
    ObjDbDataT *ptDb = ObjGetDbDataFromTemplate(tTemplate);
    if (ptDb == nullptr || ptDb->atFields == nullptr) {
        TraceMessageInline(2, 0, eTraceLevelAlways, "Corrupt object - no template at '%p'", oObject);
        ProcCrash(FALSE);
        return FALSE;
    }
    if (ptDb->bInvalidDbObject) {
        return FALSE;
    }
    const char *pcObject = static_cast<const char *>(oObject);

    /* First pass: the heap size. */
    std::vector<long> vHeap(static_cast<size_t>(ptDb->lFieldCount));
    int64_t llHeap = 0;
    for (long i = 0; i < ptDb->lFieldCount; ++i) {
        const ObjDbFieldT &tField = ptDb->atFields[i];
        const KindS *ptKind = KindOf(tField.eType);
        if (ptKind == nullptr) {
            TraceMessageInline(3, 0, eTraceLevelAlways, "Should not get these");
            ProcCrash(FALSE);
            return FALSE;
        }
        vHeap[i] = ptKind->fnHeapSize(pcObject + tField.lObjOffset, tField);
        if (vHeap[i] < 0) {
            TraceMessageInline(4, 0, eTraceLevelAlways, "Failed to size member %ld", i + 1);
            return FALSE;
        }
        llHeap += vHeap[i];
    }
    int64_t llTotal = ptDb->lDbFixedSize + llHeap;
    /* The length word and the member offsets are 32-bit; records of a table stay below 2^31. */
    if (llTotal > INT32_MAX) {
        TraceMessageInline(5, 0, eTraceLevelAlways, "Record of %lld bytes is too large",
                           static_cast<long long>(llTotal));
        return FALSE;
    }
    TraceMessageInline(6, 0, eTraceLevelLibVerbose, "Size of database BLOB is %ld bytes (%ld + %ld)",
                       static_cast<long>(llTotal), ptDb->lDbFixedSize, static_cast<long>(llHeap));

    auto *pbBlob = static_cast<ByteT *>(MemAllocateFromPool(static_cast<long>(llTotal), MemGetDefaultPoolId()));
    if (pbBlob == nullptr) {
        return FALSE;
    }
    memset(pbBlob, 0, static_cast<size_t>(llTotal));

    /* Second pass: every member at its offset, variable parts appended to the heap. */
    long lHeap = ptDb->lDbFixedSize;
    for (long i = 0; i < ptDb->lFieldCount; ++i) {
        const ObjDbFieldT &tField = ptDb->atFields[i];
        const KindS *ptKind = KindOf(tField.eType);
        PutS tPut{pcObject + tField.lObjOffset, &tField, pbBlob + tField.lDbOffset, pbBlob + lHeap, vHeap[i], 0};
        if (!ptKind->fnPut(tPut)) {
            TraceMessageInline(7, 0, eTraceLevelAlways, "Failed to serialize member %ld", i + 1);
            MemFree(pbBlob);
            return FALSE;
        }
        if (ptKind->bVariable) {
            if (tField.eType == eObjComponentForwardLink) {
                TraceMessageInline(8, 0, eTraceLevelLibVerbose, "size is %ld at %ld", tPut.lLength, lHeap);
            }
            DbPutU32(tPut.pbMember, static_cast<uint32_t>(tPut.lLength));
            DbPutU32(tPut.pbMember + 4, static_cast<uint32_t>(lHeap));
            lHeap += tPut.lLength;
        }
    }

    if (!DbRecordCreate(poRecord, lMagic, ptDb->pstrDescriptor, pbBlob, static_cast<long>(llTotal))) {
        MemFree(pbBlob);
        return FALSE;
    }
    return TRUE;
}

BooleanT DbConvertObjectFromDbFormat(void **poObject, DbRecordO oRecord)
{
    if (poObject == nullptr || !ObjCheckType(oRecord, DB_RECORD_MAGIC)) {
        return FALSE;
    }
    return DbConvertBlobToObject(poObject, oRecord->lMagic, oRecord->pstrFormat,
                                 static_cast<const ByteT *>(oRecord->tBlob.pData), oRecord->tBlob.lSize);
}

BooleanT DbConvertBlobToObject(void **poObject, long lMagic, const char *pstrFormat, const ByteT *pbBlob,
                               long lBlobSize)
{
    if (poObject == nullptr) {
        return FALSE;
    }
    TraceMessageInline(10, 0, eTraceLevelLibVerbose, "Magic %ld format %s", lMagic,
                       pstrFormat != nullptr ? pstrFormat : "(null)");
    ObjTemplateT tTemplate = DbTemplateForFormat(lMagic, pstrFormat);
    ObjDbDataT *ptDb = ObjGetDbDataFromTemplate(tTemplate);
    if (ptDb == nullptr || ptDb->bInvalidDbObject) {
        TraceMessageInline(11, 0, eTraceLevelAlways, "No storable class for magic %lx", lMagic);
        return FALSE;
    }
    if (pbBlob == nullptr || lBlobSize < ptDb->lDbFixedSize) {
        TraceMessageInline(12, 0, eTraceLevelAlways, "Record of %ld bytes is shorter than its fixed part %ld",
                           lBlobSize, ptDb->lDbFixedSize);
        return FALSE;
    }
    void *oObject = nullptr;
    if (!ObjTemplateCreateInstanceFromPool(&oObject, tTemplate, MemGetDefaultPoolId())) {
        return FALSE;
    }
    char *pcObject = static_cast<char *>(oObject);
    bool bOk = true;
    for (long i = 0; i < ptDb->lFieldCount && bOk; ++i) {
        const ObjDbFieldT &tField = ptDb->atFields[i];
        const KindS *ptKind = KindOf(tField.eType);
        if (ptKind == nullptr) {
            TraceMessageInline(14, 0, eTraceLevelAlways, "Should not get these");
            ProcCrash(FALSE);
            bOk = false;
            break;
        }
        GetS tGet{pcObject + tField.lObjOffset, &tField, pbBlob + tField.lDbOffset, pbBlob, lBlobSize, 0, 0};
        if (ptKind->bVariable) {
            tGet.lLength = DbGetU32(tGet.pbMember);
            tGet.lOffset = DbGetU32(tGet.pbMember + 4);
        }
        bOk = ptKind->fnGet(tGet);
        if (!bOk) {
            TraceMessageInline(15, 0, eTraceLevelAlways, "Member %ld (%u bytes at %u) lies outside the %ld byte record",
                               i + 1, tGet.lLength, tGet.lOffset, lBlobSize);
        }
    }
    if (!bOk) {
        ObjRelease(oObject);
        return FALSE;
    }
    *poObject = oObject;
    return TRUE;
}

/* ---- Single members -------------------------------------------------------------- */

namespace {

/* The member's field description when it is of the kind and its fixed part fits the blob; nullptr otherwise. */
const ObjDbFieldT *AccessField(const ObjDataFieldT *ptBlob, ObjTemplateT tTemplate, long lMember,
                               ObjComponentE eKind)
{
    long lWidth = KindOf(eKind)->lFixedWidth;
    ObjDbDataT *ptDb = ObjGetDbDataFromTemplate(tTemplate);
    if (ptBlob == nullptr || ptDb == nullptr || lMember < 1 || lMember > ptDb->lFieldCount) {
        return nullptr;
    }
    const ObjDbFieldT &tField = ptDb->atFields[lMember - 1];
    if (tField.eType != eKind || FixedBytes(ptBlob, tField, lWidth) == nullptr) {
        return nullptr;
    }
    return &tField;
}

BooleanT Get32Member(long *plValue, const ObjDataFieldT *ptBlob, ObjTemplateT tTemplate, long lMember, ObjComponentE eKind)
{
    const ObjDbFieldT *ptField = AccessField(ptBlob, tTemplate, lMember, eKind);
    if (plValue == nullptr || ptField == nullptr) {
        return FALSE;
    }
    *plValue = static_cast<int32_t>(DbGetU32(FixedBytes(ptBlob, *ptField, 4)));
    return TRUE;
}

BooleanT Set32Member(ObjDataFieldT *ptBlob, ObjTemplateT tTemplate, long lMember, ObjComponentE eKind, long lValue)
{
    const ObjDbFieldT *ptField = AccessField(ptBlob, tTemplate, lMember, eKind);
    if (ptField == nullptr) {
        return FALSE;
    }
    DbPutU32(FixedBytes(ptBlob, *ptField, 4), static_cast<uint32_t>(lValue));
    return TRUE;
}

} // namespace

BooleanT DbFormatGetBoolean(BooleanT *pbValue, const ObjDataFieldT *ptBlob, ObjTemplateT tTemplate, long lMember)
{
    long lValue = 0;
    if (pbValue == nullptr || !Get32Member(&lValue, ptBlob, tTemplate, lMember, eObjComponentBoolean)) {
        return FALSE;
    }
    *pbValue = static_cast<BooleanT>(lValue);
    return TRUE;
}

BooleanT DbFormatGetInteger(long *plValue, const ObjDataFieldT *ptBlob, ObjTemplateT tTemplate, long lMember)
{
    return Get32Member(plValue, ptBlob, tTemplate, lMember, eObjComponentInteger);
}

BooleanT DbFormatGetInt64(int64 *pllValue, const ObjDataFieldT *ptBlob, ObjTemplateT tTemplate, long lMember)
{
    const ObjDbFieldT *ptField = AccessField(ptBlob, tTemplate, lMember, eObjComponentInt64);
    if (pllValue == nullptr || ptField == nullptr) {
        return FALSE;
    }
    *pllValue = static_cast<int64>(GetU64(FixedBytes(ptBlob, *ptField, 8)));
    return TRUE;
}

BooleanT DbFormatGetUnique(UniqueT *ptValue, const ObjDataFieldT *ptBlob, ObjTemplateT tTemplate, long lMember)
{
    const ObjDbFieldT *ptField = AccessField(ptBlob, tTemplate, lMember, eObjComponentUnique);
    if (ptValue == nullptr || ptField == nullptr) {
        return FALSE;
    }
    memcpy(ptValue, FixedBytes(ptBlob, *ptField, sizeof(UniqueT)), sizeof(UniqueT));
    return TRUE;
}

BooleanT DbFormatSetBoolean(ObjDataFieldT *ptBlob, ObjTemplateT tTemplate, long lMember, BooleanT bValue)
{
    return Set32Member(ptBlob, tTemplate, lMember, eObjComponentBoolean, bValue);
}

BooleanT DbFormatSetInteger(ObjDataFieldT *ptBlob, ObjTemplateT tTemplate, long lMember, long lValue)
{
    return Set32Member(ptBlob, tTemplate, lMember, eObjComponentInteger, lValue);
}

BooleanT DbFormatSetInt64(ObjDataFieldT *ptBlob, ObjTemplateT tTemplate, long lMember, int64 llValue)
{
    const ObjDbFieldT *ptField = AccessField(ptBlob, tTemplate, lMember, eObjComponentInt64);
    if (ptField == nullptr) {
        return FALSE;
    }
    PutU64(FixedBytes(ptBlob, *ptField, 8), static_cast<uint64_t>(llValue));
    return TRUE;
}

BooleanT DbFormatSetUnique(ObjDataFieldT *ptBlob, ObjTemplateT tTemplate, long lMember, const UniqueT *ptValue)
{
    const ObjDbFieldT *ptField = AccessField(ptBlob, tTemplate, lMember, eObjComponentUnique);
    if (ptValue == nullptr || ptField == nullptr) {
        return FALSE;
    }
    memcpy(FixedBytes(ptBlob, *ptField, sizeof(UniqueT)), ptValue, sizeof(UniqueT));
    return TRUE;
}
