/*
 * Index files from untrusted bytes: whatever the block file holds, opening
 * it, finding keys, walking the index both ways and changing it (then
 * backing the change out) never reads or writes outside a block, never
 * loops, and never crashes; a damaged tree only fails the call.
 *
 * The input is the whole block file.  The first bytes of the control
 * block's user area name the field this harness puts over it (the table
 * layer keeps its description there; this harness uses its own small
 * form):
 *     byte 0   key type: 0 Id, 1 integer, 2 64-bit integer, 3 string,
 *              4 string without case, 5 unique id (taken modulo 6)
 *     byte 1   1 for a unique field
 *     4..19    root, head, tail, depth (32-bit little-endian)
 */
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <unistd.h>
#include <vector>

#include "blck.h"
#include "coding.h"
#include "context.h"
#include "indx.h"
#include "list.h"
#include "mem.h"
#include "objwrap.h"
#include "strbase.h"
#include "trace.h"

namespace {

constexpr long kKeyTypes[] = {INDX_KEY_TYPE_ID,          INDX_KEY_TYPE_INTEGER, INDX_KEY_TYPE_INT64,
                              INDX_KEY_TYPE_STRING_CASE, INDX_KEY_TYPE_STRING,  INDX_KEY_TYPE_UNIQUE};
constexpr long kIdOffset = 16;
constexpr long kFieldOffset = 20;
/* A walk never takes more steps than a file of this size could hold keys. */
constexpr long kMaxSteps = 1L << 20;

std::string *gpstrFile = nullptr;

void RemoveWorkFile()
{
    if (gpstrFile != nullptr) {
        unlink(gpstrFile->c_str());
        std::string strDir = gpstrFile->substr(0, gpstrFile->rfind('/'));
        rmdir(strDir.c_str());
    }
}

/* The block file of this process, on tmpfs when there is one. */
const std::string &WorkFile()
{
    if (gpstrFile == nullptr) {
        char acTemplate[] = "/dev/shm/kt-indexfuzz-XXXXXX";
        char *p = mkdtemp(acTemplate);
        if (p == nullptr) {
            char acTmp[] = "/tmp/kt-indexfuzz-XXXXXX";
            p = mkdtemp(acTmp);
            if (p == nullptr) {
                abort();
            }
        }
        gpstrFile = new std::string(std::string(p) + "/index");
        atexit(RemoveWorkFile);
    }
    return *gpstrFile;
}

bool WriteFile(const std::string &strPath, const uint8_t *pData, size_t nSize)
{
    FILE *pf = fopen(strPath.c_str(), "wb");
    if (pf == nullptr) {
        return false;
    }
    bool bOk = fwrite(pData, 1, nSize, pf) == nSize;
    return fclose(pf) == 0 && bOk;
}

/* A record in database form holding the id and a value made from a seed number. */
std::vector<ByteT> Record(long eKeyType, int32_t lId, long lSeed)
{
    std::string strText(static_cast<size_t>(lSeed % 40), static_cast<char>('a' + lSeed % 26));
    std::vector<ByteT> v(64 + strText.size() + 1, 0);
    kt::PutLe32(&v[kIdOffset], static_cast<uint32_t>(lId));
    switch (eKeyType) {
    case INDX_KEY_TYPE_INTEGER:
        kt::PutLe32(&v[kFieldOffset], static_cast<uint32_t>(lSeed));
        break;
    case INDX_KEY_TYPE_INT64:
        kt::PutLe32(&v[kFieldOffset], static_cast<uint32_t>(lSeed));
        kt::PutLe32(&v[kFieldOffset + 4], static_cast<uint32_t>(lSeed >> 3));
        break;
    case INDX_KEY_TYPE_UNIQUE:
        memset(&v[kFieldOffset], static_cast<int>(lSeed), 32);
        break;
    case INDX_KEY_TYPE_STRING_CASE:
    case INDX_KEY_TYPE_STRING:
        kt::PutLe32(&v[kFieldOffset], static_cast<uint32_t>(strText.size() + 1));
        kt::PutLe32(&v[kFieldOffset + 4], 64);
        memcpy(&v[64], strText.c_str(), strText.size() + 1);
        break;
    default:
        break;
    }
    return v;
}

void *SearchValue(long eKeyType, long lSeed)
{
    switch (eKeyType) {
    case INDX_KEY_TYPE_INTEGER:
        return ObjIntegerNew(lSeed);
    case INDX_KEY_TYPE_INT64:
        return ObjInt64New(static_cast<int64>(lSeed) * 0x100000001LL);
    case INDX_KEY_TYPE_UNIQUE: {
        UniqueT t;
        memset(t.tUnique, static_cast<int>(lSeed), sizeof t.tUnique);
        return ObjUniqueNewInternal(&t);
    }
    case INDX_KEY_TYPE_STRING_CASE:
    case INDX_KEY_TYPE_STRING: {
        std::string s(static_cast<size_t>(lSeed % 40), static_cast<char>('A' + lSeed % 26));
        return ObjStringNew(s.c_str());
    }
    default:
        return nullptr;
    }
}

void Walk(IndxCursorO oCursor, bool bForward)
{
    IndxCursorResultE e = bForward ? IndxFirstKey(oCursor) : IndxLastKey(oCursor);
    for (long l = 0; l < kMaxSteps && (e == eIndxCursorResultKeyExists || e == eIndxCursorResultKeyNotFound); ++l) {
        long lId = 0;
        IndxCursorGetId(&lId, oCursor);
        e = bForward ? IndxNextKey(oCursor) : IndxPreviousKey(oCursor);
    }
    if (e == eIndxCursorResultKeyExists || e == eIndxCursorResultKeyNotFound) {
        abort(); /* a walk that does not end */
    }
}

void Exercise(BlckControlO oBlck)
{
    const auto *pUser = static_cast<const ByteT *>(BlckUserData(oBlck));
    long eKeyType = kKeyTypes[pUser[0] % 6];
    IndxTableO oTable = ObjNew(IndxTableS, INDX_TABLE_MAGIC, INDX_TABLE_DESCRIPTOR, nullptr, MemGetDefaultPoolId());
    IndxFieldO oField = ObjNew(IndxFieldS, INDX_FIELD_MAGIC, INDX_FIELD_DESCRIPTOR, nullptr, MemGetDefaultPoolId());
    if (oTable == nullptr || oField == nullptr || !ObjIncRefCount(oBlck)) {
        abort();
    }
    oTable->tFile = -1;
    oTable->oBlck = oBlck;
    oTable->lIdOffset = kIdOffset;
    oField->lOffset = eKeyType == INDX_KEY_TYPE_ID ? kIdOffset : kFieldOffset;
    oField->bIndexed = TRUE;
    oField->bUnique = pUser[1] == 1 ? TRUE : FALSE;
    oField->lMaximumEntryLength = INDX_NODE_MAXIMUM_KEY_LENGTH;
    oField->tRootId = kt::GetLe32Signed(pUser + 4);
    oField->tHeadId = kt::GetLe32Signed(pUser + 8);
    oField->tTailId = kt::GetLe32Signed(pUser + 12);
    oField->lDepth = kt::GetLe32Signed(pUser + 16);
    oField->eKeyType = static_cast<int32_t>(eKeyType);
    if (!ObjIncRefCount(oTable)) {
        abort();
    }
    oField->oTable = oTable;

    IndxCursorO oCursor = nullptr;
    if (IndxGetCursor(&oCursor, oField)) {
        for (long lSeed : {0L, 1L, 7L, 25L, 39L, 1000L}) {
            void *oValue = SearchValue(eKeyType, lSeed);
            IndxFindKey(oCursor, 0, oValue);
            IndxFindKey(oCursor, lSeed, oValue);
            IndxNextMatchingKey(oCursor);
            IndxPreviousKey(oCursor);
            ObjRelease(oValue);
        }
        Walk(oCursor, true);
        Walk(oCursor, false);

        /* Changes on the damaged tree are made in the cache and backed out. */
        for (long lSeed : {3L, 5L, 0L}) {
            std::vector<ByteT> vRecord = Record(eKeyType, static_cast<int32_t>(lSeed + 1), lSeed);
            ObjDataFieldT tRecord = {static_cast<long>(vRecord.size()), vRecord.data()};
            IndxFieldS tBefore = *oField;
            IndxInsertKey(oCursor, lSeed * 16, &tRecord);
            IndxCurrentKey(oCursor);
            IndxNextKey(oCursor);
            IndxDeleteKey(oCursor, &tRecord);
            BlckBackoutAll(oBlck);
            oField->tRootId = tBefore.tRootId;
            oField->tHeadId = tBefore.tHeadId;
            oField->tTailId = tBefore.tTailId;
            oField->lDepth = tBefore.lDepth;
        }
        IndxReleaseCursor(&oCursor);
    }
    ObjRelease(oField->oTable); /* the field and the table hold each other */
    ObjRelease(oField);
    ObjRelease(oTable);
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *pData, size_t nSize)
{
    static bool bStarted = [] {
        if (!ContextInitialize()) {
            abort();
        }
        TraceSetLevel(eTraceLevelAlways);
        return true;
    }();
    (void)bStarted;
    const std::string &strFile = WorkFile();
    if (!WriteFile(strFile, pData, nSize)) {
        abort();
    }
    BlckControlO oBlck = nullptr;
    if (!BlckFileOpen(&oBlck, strFile.c_str())) {
        return 0;
    }
    Exercise(oBlck);
    BlckBackoutAll(oBlck);
    ObjRelease(oBlck);
    return 0;
}
