/*
 * dbformat.cpp - conversion between objects and their database form, the
 * record object, and the typed accessors of single members of a blob.
 *
 * Owns the DB_RECORD class.  The layout of a class in database form (every
 * member's database offset and the fixed size) comes from the object
 * model's template; this module only fills and reads it.  Reading trusts
 * nothing in the blob: every length and offset is checked against the
 * blob's size before bytes are copied, so a damaged record fails cleanly.
 */
#include "dbformat.h"

#include <cstring>
#include <mutex>
#include <string>
#include <unordered_map>

#include "mem.h"
#include "objserial.h"
#include "procapi.h"
#include "trace.h"

KT_TRACE_MODULE("DBFORMAT")

namespace {

ObjTemplateT gtRecordTemplate = nullptr;

/* The top bit of a stored length marks it negative: such a member is empty. */
constexpr uint32_t kNegativeBit = 0x80000000U;

bool IsVariable(ObjComponentE eType)
{
    return eType == eObjComponentString || eType == eObjComponentForwardLink || eType == eObjComponentBinaryData ||
           eType == eObjComponentInlineData;
}

bool IsStorable(ObjComponentE eType)
{
    switch (eType) {
    case eObjComponentBoolean:
    case eObjComponentInteger:
    case eObjComponentInt64:
    case eObjComponentUnique:
    case eObjComponentString:
    case eObjComponentForwardLink:
    case eObjComponentBinaryData:
    case eObjComponentInlineData:
        return true;
    default:
        return false;
    }
}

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

/* The heap size one member of an object needs; -1 when it cannot be stored. */
long MemberHeapSize(const char *pcObject, const ObjDbFieldT &tField)
{
    const char *pcField = pcObject + tField.lObjOffset;
    switch (tField.eType) {
    case eObjComponentString: {
        const char *pstrValue = *reinterpret_cast<char *const *>(pcField);
        return pstrValue != nullptr ? static_cast<long>(strlen(pstrValue)) + 1 : 0;
    }
    case eObjComponentForwardLink:
        return ObjSerializedSize(*reinterpret_cast<void *const *>(pcField));
    case eObjComponentBinaryData: {
        const auto *ptData = reinterpret_cast<const ObjDataFieldT *>(pcField);
        return ptData->pData != nullptr && ptData->lSize > 0 ? ptData->lSize : 0;
    }
    case eObjComponentInlineData:
        return tField.lSize;
    default:
        return 0;
    }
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
    int64_t llHeap = 0;
    for (long i = 0; i < ptDb->lFieldCount; ++i) {
        const ObjDbFieldT &tField = ptDb->atFields[i];
        if (!IsStorable(tField.eType)) {
            TraceMessageInline(3, 0, eTraceLevelAlways, "Should not get these");
            ProcCrash(FALSE);
            return FALSE;
        }
        long lSize = MemberHeapSize(pcObject, tField);
        if (lSize < 0) {
            TraceMessageInline(4, 0, eTraceLevelAlways, "Failed to size member %ld", i + 1);
            return FALSE;
        }
        llHeap += lSize;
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
        const char *pcField = pcObject + tField.lObjOffset;
        ByteT *pbMember = pbBlob + tField.lDbOffset;
        long lLength = 0;
        switch (tField.eType) {
        case eObjComponentBoolean:
        case eObjComponentInteger:
            DbPutU32(pbMember, static_cast<uint32_t>(*reinterpret_cast<const int32_t *>(pcField)));
            break;
        case eObjComponentInt64:
            PutU64(pbMember, static_cast<uint64_t>(*reinterpret_cast<const int64 *>(pcField)));
            break;
        case eObjComponentUnique:
            memcpy(pbMember, pcField, sizeof(UniqueT));
            break;
        case eObjComponentString: {
            const char *pstrValue = *reinterpret_cast<char *const *>(pcField);
            lLength = pstrValue != nullptr ? static_cast<long>(strlen(pstrValue)) + 1 : 0;
            if (lLength > 0) {
                memcpy(pbBlob + lHeap, pstrValue, static_cast<size_t>(lLength));
            }
            break;
        }
        case eObjComponentForwardLink: {
            long lWritten = 0;
            if (!ObjSerializeToMemory(*reinterpret_cast<void *const *>(pcField), pbBlob + lHeap, &lWritten) ||
                lWritten != MemberHeapSize(pcObject, tField)) {
                TraceMessageInline(7, 0, eTraceLevelAlways, "Failed to serialize member %ld", i + 1);
                MemFree(pbBlob);
                return FALSE;
            }
            lLength = lWritten;
            TraceMessageInline(8, 0, eTraceLevelLibVerbose, "size is %ld at %ld", lLength, lHeap);
            break;
        }
        case eObjComponentBinaryData: {
            const auto *ptData = reinterpret_cast<const ObjDataFieldT *>(pcField);
            lLength = MemberHeapSize(pcObject, tField);
            if (lLength > 0) {
                memcpy(pbBlob + lHeap, ptData->pData, static_cast<size_t>(lLength));
            }
            break;
        }
        case eObjComponentInlineData:
            lLength = tField.lSize;
            memcpy(pbBlob + lHeap, pcField, static_cast<size_t>(lLength));
            break;
        default:
            break;
        }
        if (IsVariable(tField.eType)) {
            DbPutU32(pbMember, static_cast<uint32_t>(lLength));
            DbPutU32(pbMember + 4, static_cast<uint32_t>(lHeap));
            lHeap += lLength;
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
    TraceMessageInline(10, 0, eTraceLevelLibVerbose, "Magic %ld format %s", static_cast<long>(oRecord->lMagic),
                       oRecord->pstrFormat != nullptr ? oRecord->pstrFormat : "(null)");
    ObjTemplateT tTemplate = DbTemplateForFormat(oRecord->lMagic, oRecord->pstrFormat);
    ObjDbDataT *ptDb = ObjGetDbDataFromTemplate(tTemplate);
    if (ptDb == nullptr || ptDb->bInvalidDbObject) {
        TraceMessageInline(11, 0, eTraceLevelAlways, "No storable class for magic %lx",
                           static_cast<long>(oRecord->lMagic));
        return FALSE;
    }
    const auto *pbBlob = static_cast<const ByteT *>(oRecord->tBlob.pData);
    long lBlobSize = oRecord->tBlob.lSize;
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
        char *pcField = pcObject + tField.lObjOffset;
        const ByteT *pbMember = pbBlob + tField.lDbOffset;
        uint32_t lLength = 0;
        uint32_t lOffset = 0;
        if (IsVariable(tField.eType)) {
            lLength = DbGetU32(pbMember);
            lOffset = DbGetU32(pbMember + 4);
        }
        switch (tField.eType) {
        case eObjComponentBoolean:
        case eObjComponentInteger: {
            int32_t lValue = static_cast<int32_t>(DbGetU32(pbMember));
            memcpy(pcField, &lValue, sizeof(lValue));
            break;
        }
        case eObjComponentInt64: {
            int64 llValue = static_cast<int64>(GetU64(pbMember));
            memcpy(pcField, &llValue, sizeof(llValue));
            break;
        }
        case eObjComponentUnique:
            memcpy(pcField, pbMember, sizeof(UniqueT));
            break;
        case eObjComponentString: {
            if (lLength == 0 || (lLength & kNegativeBit) != 0) {
                break;
            }
            const ByteT *pbText = HeapBytes(pbBlob, lBlobSize, lLength, lOffset);
            if (pbText == nullptr) {
                bOk = false;
                break;
            }
            size_t lChars = strnlen(reinterpret_cast<const char *>(pbText), lLength);
            auto *pstrText =
                static_cast<char *>(MemAllocateFromPool(static_cast<long>(lChars + 1), MemGetDefaultPoolId()));
            if (pstrText == nullptr) {
                bOk = false;
                break;
            }
            memcpy(pstrText, pbText, lChars);
            pstrText[lChars] = '\0';
            *reinterpret_cast<char **>(pcField) = pstrText;
            break;
        }
        case eObjComponentForwardLink: {
            if (lLength == 0 || (lLength & kNegativeBit) != 0) {
                break;
            }
            const ByteT *pbSerial = HeapBytes(pbBlob, lBlobSize, lLength, lOffset);
            if (pbSerial == nullptr) {
                bOk = false;
                break;
            }
            void *oLinked = nullptr;
            if (!ObjReconstructFromMemory(&oLinked, pbSerial, static_cast<long>(lLength))) {
                TraceMessageInline(13, 0, eTraceLevelAlways, "Reconstruct failed");
                oLinked = nullptr;
            }
            *reinterpret_cast<void **>(pcField) = oLinked;
            break;
        }
        case eObjComponentBinaryData: {
            if (lLength == 0) {
                break;
            }
            const ByteT *pbData = HeapBytes(pbBlob, lBlobSize, lLength, lOffset);
            if (pbData == nullptr) {
                bOk = false;
                break;
            }
            void *pData = MemAllocateFromPool(static_cast<long>(lLength), MemGetDefaultPoolId());
            if (pData == nullptr) {
                bOk = false;
                break;
            }
            memcpy(pData, pbData, lLength);
            auto *ptData = reinterpret_cast<ObjDataFieldT *>(pcField);
            ptData->pData = pData;
            ptData->lSize = static_cast<long>(lLength);
            break;
        }
        case eObjComponentInlineData: {
            uint32_t lDeclared = static_cast<uint32_t>(tField.lSize);
            uint32_t lCopy = lLength < lDeclared ? lLength : lDeclared;
            if (lCopy == 0) {
                break;
            }
            const ByteT *pbBytes = HeapBytes(pbBlob, lBlobSize, lCopy, lOffset);
            if (pbBytes == nullptr) {
                bOk = false;
                break;
            }
            memcpy(pcField, pbBytes, lCopy);
            break;
        }
        default:
            TraceMessageInline(14, 0, eTraceLevelAlways, "Should not get these");
            ProcCrash(FALSE);
            bOk = false;
            break;
        }
        if (!bOk && IsStorable(tField.eType)) {
            TraceMessageInline(15, 0, eTraceLevelAlways, "Member %ld (%u bytes at %u) lies outside the %ld byte record",
                               i + 1, lLength, lOffset, lBlobSize);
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

/* The member's field description when it is of the kind and fits the blob; nullptr otherwise. */
const ObjDbFieldT *AccessField(const ObjDataFieldT *ptBlob, ObjTemplateT tTemplate, long lMember,
                               ObjComponentE eKind, long lWidth)
{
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

BooleanT Get32(long *plValue, const ObjDataFieldT *ptBlob, ObjTemplateT tTemplate, long lMember, ObjComponentE eKind)
{
    const ObjDbFieldT *ptField = AccessField(ptBlob, tTemplate, lMember, eKind, 4);
    if (plValue == nullptr || ptField == nullptr) {
        return FALSE;
    }
    *plValue = static_cast<int32_t>(DbGetU32(FixedBytes(ptBlob, *ptField, 4)));
    return TRUE;
}

BooleanT Set32(ObjDataFieldT *ptBlob, ObjTemplateT tTemplate, long lMember, ObjComponentE eKind, long lValue)
{
    const ObjDbFieldT *ptField = AccessField(ptBlob, tTemplate, lMember, eKind, 4);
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
    if (pbValue == nullptr || !Get32(&lValue, ptBlob, tTemplate, lMember, eObjComponentBoolean)) {
        return FALSE;
    }
    *pbValue = static_cast<BooleanT>(lValue);
    return TRUE;
}

BooleanT DbFormatGetInteger(long *plValue, const ObjDataFieldT *ptBlob, ObjTemplateT tTemplate, long lMember)
{
    return Get32(plValue, ptBlob, tTemplate, lMember, eObjComponentInteger);
}

BooleanT DbFormatGetInt64(int64 *pllValue, const ObjDataFieldT *ptBlob, ObjTemplateT tTemplate, long lMember)
{
    const ObjDbFieldT *ptField = AccessField(ptBlob, tTemplate, lMember, eObjComponentInt64, 8);
    if (pllValue == nullptr || ptField == nullptr) {
        return FALSE;
    }
    *pllValue = static_cast<int64>(GetU64(FixedBytes(ptBlob, *ptField, 8)));
    return TRUE;
}

BooleanT DbFormatGetUnique(UniqueT *ptValue, const ObjDataFieldT *ptBlob, ObjTemplateT tTemplate, long lMember)
{
    const ObjDbFieldT *ptField = AccessField(ptBlob, tTemplate, lMember, eObjComponentUnique, sizeof(UniqueT));
    if (ptValue == nullptr || ptField == nullptr) {
        return FALSE;
    }
    memcpy(ptValue, FixedBytes(ptBlob, *ptField, sizeof(UniqueT)), sizeof(UniqueT));
    return TRUE;
}

BooleanT DbFormatSetBoolean(ObjDataFieldT *ptBlob, ObjTemplateT tTemplate, long lMember, BooleanT bValue)
{
    return Set32(ptBlob, tTemplate, lMember, eObjComponentBoolean, bValue);
}

BooleanT DbFormatSetInteger(ObjDataFieldT *ptBlob, ObjTemplateT tTemplate, long lMember, long lValue)
{
    return Set32(ptBlob, tTemplate, lMember, eObjComponentInteger, lValue);
}

BooleanT DbFormatSetInt64(ObjDataFieldT *ptBlob, ObjTemplateT tTemplate, long lMember, int64 llValue)
{
    const ObjDbFieldT *ptField = AccessField(ptBlob, tTemplate, lMember, eObjComponentInt64, 8);
    if (ptField == nullptr) {
        return FALSE;
    }
    PutU64(FixedBytes(ptBlob, *ptField, 8), static_cast<uint64_t>(llValue));
    return TRUE;
}

BooleanT DbFormatSetUnique(ObjDataFieldT *ptBlob, ObjTemplateT tTemplate, long lMember, const UniqueT *ptValue)
{
    const ObjDbFieldT *ptField = AccessField(ptBlob, tTemplate, lMember, eObjComponentUnique, sizeof(UniqueT));
    if (ptValue == nullptr || ptField == nullptr) {
        return FALSE;
    }
    memcpy(FixedBytes(ptBlob, *ptField, sizeof(UniqueT)), ptValue, sizeof(UniqueT));
    return TRUE;
}
