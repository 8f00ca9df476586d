/*
 * objserial.cpp - writes object graphs in the serialized form and reads them
 * back; buffer records and the growable buffer.
 *
 * A top-level call owns its stream: the writer's map gives shared objects
 * their ids, the reader's map finds them again.  The reader's map holds a
 * reference to every object it names until the call ends, so that a
 * reference read later never points at an object that was dropped in
 * between (a refused list item, a translated object).
 *
 * Nothing here trusts the bytes it reads: every length and count is checked
 * against what remains of the input before it is used, nesting is bounded by
 * OBJ_SERIAL_MAX_DEPTH, and raw pointers from a non-local form are NULL.
 */
#include "objserial.h"

#include <cerrno>
#include <climits>
#include <cstring>
#include <fcntl.h>
#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include <unordered_map>
#include <vector>

#include "filetmp.h"
#include "list.h"
#include "objwalk.h"
#include "procapi.h"
#include "stnz.h"
#include "sysinternal.h"
#include "trace.h"
#include "tree.h"

// Turns an object graph into a byte stream and back, over memory, files or a growable buffer. Each
// public call pairs a medium's transfer callback with a cookie, then WriteTop or ReadTop opens a
// stream, runs one Reference on the root and closes the stream even after a failure. Writer and
// Reader mirror each other field by field, so a change to the bytes of one needs the same change
// in the other. Size queries run the real writer against a counting callback. The buffer functions
// add record headers whose size is filled in once the body is written.
KT_TRACE_MODULE("OBJECT  ")

namespace {

// Counts the terminating NUL, so the joined category and title may have at most 1023 characters.
// Writer and reader share this bound.
constexpr long kMaxStanzaTitle = 1024;
/* Bound for media whose size cannot be known (pipes). */
constexpr long kUnknownRemaining = 256L * 1024 * 1024;

// Keyed by address and without references of its own, so the source graph has to stay alive and
// unchanged while it is being written.
struct WriteMapS {
    std::unordered_map<const void *, long> tIds;
};

/* Shared objects by id (ids come 1, 2, 3 ... in order); each holds one reference. */
struct ReadMapS {
    std::vector<void *> tObjects; /* index id - 1 */
};

/* ------------------------------------------------------------ transfers */

struct CountCookieS {
    long lCount;
};

// Stores nothing and adds up lengths. The limit is tested by subtraction because adding first
// could overflow the signed total.
BooleanT CountTransfer(void *pCookie, void *, long lCount)
{
    auto *ptCount = static_cast<CountCookieS *>(pCookie);
    if (lCount > LONG_MAX - ptCount->lCount) {
        return FALSE;
    }
    ptCount->lCount += lCount;
    return TRUE;
}

// pPosition moves forward with each transfer; the distance from the start of the buffer becomes
// the reported size.
struct MemoryCookieS {
    ByteT *pPosition;
    ByteT *pEnd; /* NULL for an unbounded writer */
};

BooleanT MemoryWrite(void *pCookie, void *pBuffer, long lCount)
{
    auto *ptMem = static_cast<MemoryCookieS *>(pCookie);
    // The public memory writers pass no end, so this test is skipped for them and the caller must
    // supply a buffer of sufficient size, for instance one sized with ObjSerializedSize or
    // ObjSerializedSizeLocal.
    if (ptMem->pEnd != nullptr && lCount > ptMem->pEnd - ptMem->pPosition) {
        return FALSE;
    }
    memcpy(ptMem->pPosition, pBuffer, static_cast<size_t>(lCount));
    ptMem->pPosition += lCount;
    return TRUE;
}

BooleanT MemoryRead(void *pCookie, void *pBuffer, long lCount)
{
    auto *ptMem = static_cast<MemoryCookieS *>(pCookie);
    if (lCount < 0 || lCount > ptMem->pEnd - ptMem->pPosition) {
        return FALSE;
    }
    memcpy(pBuffer, ptMem->pPosition, static_cast<size_t>(lCount));
    ptMem->pPosition += lCount;
    return TRUE;
}

long MemoryRemaining(void *pCookie)
{
    auto *ptMem = static_cast<MemoryCookieS *>(pCookie);
    return ptMem->pEnd - ptMem->pPosition;
}

// ObjBufferInsertBytes treats a length of 0 as a bad parameter. Writer::Bytes answers empty writes
// itself, so they do not get this far.
BooleanT BufferWrite(void *pCookie, void *pBuffer, long lCount)
{
    return ObjBufferInsertBytes(lCount, pBuffer, static_cast<ObjBufferDescriptorT *>(pCookie));
}

struct FileCookieS {
    FILE *pFile;
    long lRemaining;
};

BooleanT FileWrite(void *pCookie, void *pBuffer, long lCount)
{
    auto *ptFile = static_cast<FileCookieS *>(pCookie);
    // The whole block is passed as one item, so a short write returns 0 and counts as failure. An
    // empty block has to be handled apart, since fwrite returns 0 for it too.
    return lCount == 0 || fwrite(pBuffer, static_cast<size_t>(lCount), 1, ptFile->pFile) == 1;
}

BooleanT FileRead(void *pCookie, void *pBuffer, long lCount)
{
    auto *ptFile = static_cast<FileCookieS *>(pCookie);
    if (lCount == 0) {
        return TRUE;
    }
    // lRemaining is a budget set before reading starts. It is checked before fread and reduced
    // after a full read, so FileRemaining keeps giving the parser a bound for later lengths and
    // counts.
    if (lCount < 0 || lCount > ptFile->lRemaining || fread(pBuffer, static_cast<size_t>(lCount), 1, ptFile->pFile) != 1) {
        return FALSE;
    }
    ptFile->lRemaining -= lCount;
    return TRUE;
}

long FileRemaining(void *pCookie)
{
    return static_cast<FileCookieS *>(pCookie)->lRemaining;
}

// For a regular file the bound is what lies between the current position and the end: 1000 bytes
// with the position at 200 gives 800. A position past the end gives 0. Other media get the fixed
// bound, which then limits how much one call may read from them.
long FileBound(FILE *pFile)
{
    struct stat tStat;
    off_t tPos = ftello(pFile);
    if (fstat(fileno(pFile), &tStat) == 0 && S_ISREG(tStat.st_mode) && tPos >= 0) {
        off_t tLeft = tStat.st_size - tPos;
        return tLeft < 0 ? 0 : (tLeft > LONG_MAX ? LONG_MAX : static_cast<long>(tLeft));
    }
    return kUnknownRemaining;
}

/* ------------------------------------------------------------- writing */

class Writer {
public:
    explicit Writer(ObjSerialStreamT tStream) : m_t(tStream) {}

    bool Bytes(const void *p, long n) { return n == 0 || m_t->pfnCallback(m_t->pCookie, const_cast<void *>(p), n); }
    bool Byte(int i)
    {
        ByteT b = static_cast<ByteT>(i);
        return Bytes(&b, 1);
    }
    // Writes a fixed four bytes whatever the width of long on the platform. Lengths, counts, ids
    // and magics go through here.
    bool Long(long l)
    {
        ByteT ab[4];
        ObjPutLong(ab, l);
        return Bytes(ab, 4);
    }
    // The length includes the NUL, so 0 is free to stand for a null pointer: null is written as 0,
    // an empty string as 1 and one NUL, and "abc" as 4 followed by four bytes.
    bool String(const char *pstr)
    {
        if (pstr == nullptr) {
            return Long(0);
        }
        size_t n = strlen(pstr) + 1;
        return n <= INT32_MAX && Long(static_cast<long>(n)) && Bytes(pstr, static_cast<long>(n));
    }

    // Begins with a presence byte, then the title and the used and maximum key counts. Each key
    // carries its keyword, its own two counts and its values. The maximums are sent so that the
    // reader can recreate spare room as well as content.
    bool Stanza(const StnzT *ptStanza)
    {
        if (ptStanza == nullptr) {
            return Byte(0);
        }
        std::string strTitle;
        // Category and title travel as one string joined by a colon, and the reader splits it at
        // the first colon: "a:b:c" comes back as category "a" and title "b:c".
        if (ptStanza->pstrCatagory != nullptr) {
            strTitle = std::string(ptStanza->pstrCatagory) + ":";
        }
        strTitle += ptStanza->pstrTitle != nullptr ? ptStanza->pstrTitle : "";
        if (static_cast<long>(strTitle.size()) + 1 > kMaxStanzaTitle) {
            TraceMessageInline(20, 0, eTraceLevelAlways, "Stanza title of %ld bytes is too long to serialize",
                               static_cast<long>(strTitle.size()));
            return false;
        }
        if (!Byte(1) || !String(strTitle.c_str()) || !Long(ptStanza->lKeyCount) || !Long(ptStanza->lMaxKeyCount)) {
            return false;
        }
        for (long i = 0; i < ptStanza->lKeyCount; ++i) {
            const StnzKeyT *ptKey = ptStanza->apKeys[i];
            if (!String(ptKey->pstrKeyword) || !Long(ptKey->lValueCount) || !Long(ptKey->lMaxValueCount)) {
                return false;
            }
            for (long j = 0; j < ptKey->lValueCount; ++j) {
                if (!String(ptKey->apstrValues[j])) {
                    return false;
                }
            }
        }
        return true;
    }

    // Writes a lead byte that tells how the object appears, then whatever that form needs.
    // ObjSerialize enters here for the root, and lists, trees and forward links come back here for
    // their members, so sharing and depth are handled in one place.
    bool Reference(void *oObject)
    {
        if (oObject == nullptr) {
            return Byte(OBJ_SERIAL_NULL);
        }
        long lMagic = 0;
        if (!ObjGetMagic(oObject, &lMagic)) {
            TraceMessageInline(21, 0, eTraceLevelNormal, "Failed to read magic from object at %p", oObject);
            return false;
        }
        if (m_t->lDepth >= OBJ_SERIAL_MAX_DEPTH) {
            TraceMessageInline(22, 0, eTraceLevelAlways, "Object graph nested deeper than %ld levels",
                               OBJ_SERIAL_MAX_DEPTH);
            return false;
        }
        // An object with a single reference cannot turn up a second time in the graph, so it needs
        // no id. A higher count selects the shared form even if the other reference is held
        // outside the graph.
        if (OBJ_HEADER(oObject)->lRefCount <= 1) {
            return Byte(OBJ_SERIAL_SINGLE) && Nested(oObject, lMagic);
        }
        auto &tIds = static_cast<WriteMapS *>(m_t->oMap)->tIds;
        auto it = tIds.find(oObject);
        if (it != tIds.end()) {
            return Byte(OBJ_SERIAL_SHARED_AGAIN) && Long(it->second);
        }
        // The id is recorded before the body is written. If the body leads back to this object,
        // the lookup above finds it and writes a short repeat instead of recursing. lLastId starts
        // at 0, so the first shared object gets 1.
        long lId = ++m_t->lLastId;
        tIds.emplace(oObject, lId);
        return Byte(OBJ_SERIAL_SHARED_FIRST) && Long(lId) && Nested(oObject, lMagic);
    }

private:
    // The depth goes back down on failure as well, so the counter stays balanced for the enclosing
    // level.
    bool Nested(void *oObject, long lMagic)
    {
        m_t->lDepth++;
        bool bOk = Body(oObject, lMagic);
        m_t->lDepth--;
        return bOk;
    }

    bool Body(void *oObject, long lMagic)
    {
        // The magic precedes the body in each form, because the reader picks its list, tree or
        // simple routine from it.
        if (!Long(lMagic)) {
            return false;
        }
        if (lMagic == LIST_MAGIC) {
            return List(static_cast<ListO>(oObject));
        }
        if (lMagic == TREE_MAGIC) {
            return Tree(static_cast<TreeO>(oObject));
        }
        if (lMagic == MAP_MAGIC || lMagic == OBJ_MAP_MAGIC) {
            /* Their entries are addresses and their callbacks code: meaningless elsewhere. */
            TraceMessageInline(26, 0, eTraceLevelAlways, "A map cannot be serialized (%p)", oObject);
            return false;
        }
        return Simple(oObject);
    }

    bool List(ListO oList)
    {
        // The count is sent ahead of the items, so the chain is walked once to count and again to
        // write.
        long lCount = 0;
        for (ListNodeO oNode = oList->oFirst; oNode != nullptr; oNode = oNode->oNext) {
            lCount++;
        }
        bool bOk = Long(static_cast<long>(oList->lItemMagic)) && Long(lCount) && Reference(oList->oCookie);
        for (ListNodeO oNode = oList->oFirst; bOk && oNode != nullptr; oNode = oNode->oNext) {
            bOk = Reference(oNode->oData);
        }
        // The magic is repeated as an end mark. The reader compares it and so notices when it has
        // lost its place among the items.
        bOk = bOk && Long(LIST_MAGIC);
        TraceMessageInline(23, 0, eTraceLevelLibVerbose, "%s = ObjSerializeList(%p, %p) %ld", bOk ? "TRUE" : "FALSE",
                           static_cast<void *>(oList), static_cast<void *>(m_t), lCount);
        return bOk;
    }

    // Writes a row of siblings, descending into each node's children before moving to the next. A
    // root A with one child B gives 1, open, A, then 1, open, B, then 0 for B's empty row, 0 after
    // B and 0 after A. Siblings stay on one level; only children add depth.
    bool Chain(TreeNodeO oNode)
    {
        if (m_t->lDepth >= OBJ_SERIAL_MAX_DEPTH) {
            TraceMessageInline(24, 0, eTraceLevelAlways, "Tree nested deeper than %ld levels", OBJ_SERIAL_MAX_DEPTH);
            return false;
        }
        m_t->lDepth++;
        bool bOk = true;
        for (; bOk && oNode != nullptr; oNode = oNode->oNext) {
            bOk = Byte(1) && Byte(oNode->bOpen ? 1 : 0) && Reference(oNode->oData) && Chain(oNode->oChild);
        }
        m_t->lDepth--;
        return bOk && Byte(0);
    }

    bool Tree(TreeO oTree) { return Reference(oTree->oCookie) && Chain(oTree->oFirstNode) && Long(TREE_MAGIC); }

    // The descriptor goes out before the fields, as the reader creates its object from it and then
    // fills fields in the order of that object's own table. The fields themselves carry no type
    // tags.
    bool Simple(void *oObject)
    {
        ObjDbDataT *ptData = ObjGetDbData(oObject);
        if (ptData == nullptr || !String(ptData->pstrDescriptor)) {
            return false;
        }
        auto *pcObject = static_cast<char *>(oObject);
        for (long i = 0; i < ptData->lFieldCount; ++i) {
            const ObjDbFieldT &tField = ptData->atFields[i];
            if (!Field(tField, pcObject + tField.lObjOffset)) {
                return false;
            }
        }
        return true;
    }

    bool Field(const ObjDbFieldT &tField, char *pcField)
    {
        switch (tField.eType) {
        case eObjComponentBoolean:
            return Byte(*reinterpret_cast<BooleanT *>(pcField) != 0 ? 1 : 0);
        case eObjComponentInteger:
            return Long(*reinterpret_cast<int32_t *>(pcField));
        case eObjComponentString:
            return String(*reinterpret_cast<char **>(pcField));
        case eObjComponentForwardLink:
            // A private link has meaning only in the local form. Elsewhere a null lead byte takes
            // its place, so the reader's field sequence stays in step.
            if (tField.bPrivate && !m_t->bIsLocal) {
                return Byte(OBJ_SERIAL_NULL);
            }
            return Reference(*reinterpret_cast<void **>(pcField));
        case eObjComponentStanza:
            return Stanza(*reinterpret_cast<StnzT **>(pcField));
        case eObjComponentBinaryData: {
            auto *ptData = reinterpret_cast<ObjDataFieldT *>(pcField);
            // A null pointer or a size that is not positive is written as length 0, which the
            // reader turns back into a null pointer with size 0.
            long lSize = ptData->pData != nullptr && ptData->lSize > 0 ? ptData->lSize : 0;
            return lSize <= INT32_MAX && Long(lSize) && Bytes(ptData->pData, lSize);
        }
        case eObjComponentInlineData:
            // The size is known from the descriptor, yet it is sent so that the reader can compare
            // it with its own field size before copying into the object.
            return Long(tField.lSize) && Bytes(pcField, tField.lSize);
        case eObjComponentViewInfo: {
            auto *ptView = reinterpret_cast<ObjViewInfoT *>(pcField);
            return Long(ptView->lType) && String(ptView->pstrName) && Stanza(ptView->pStanza);
        }
        case eObjComponentInt64: {
            int64 ll;
            memcpy(&ll, pcField, sizeof ll);
            // Sent as two four-byte halves, low half first. The value 0x0000000100000002 is
            // written as 2 and then 1.
            return Long(static_cast<long>(ll & 0xFFFFFFFF)) && Long(static_cast<long>((ll >> 32) & 0xFFFFFFFF));
        }
        case eObjComponentUnique:
            return Bytes(pcField, sizeof(UniqueT));
        case eObjComponentPointer: {
            void *p;
            memcpy(&p, pcField, sizeof p);
            // The two forms differ in length here: a local stream holds the full pointer, a
            // non-local one its low 32 bits. A stream must therefore be read with the same
            // bIsLocal setting it was written with.
            if (m_t->bIsLocal) {
                return Bytes(&p, sizeof p);
            }
            return Long(static_cast<long>(reinterpret_cast<uintptr_t>(p) & 0xFFFFFFFF));
        }
        case eObjComponentBackwardLink:
            TraceMessageInline(25, 0, eTraceLevelAlways, "Invalid component: BackwardLink");
            ProcCrash(FALSE);
            return false;
        default:
            return false;
        }
    }

    ObjSerialStreamT m_t;
};

/* ------------------------------------------------------------- reading */

struct ReplaceCookieS {
    void *oOld;
    void *oNew;
};

// Moves one link from the object a translator replaced to its replacement. The new object is
// referenced before the old one is released, so the link holds a counted object throughout.
ObjWalkResultE ReplaceReference(void *pCookie, void **poReference)
{
    auto *ptReplace = static_cast<ReplaceCookieS *>(pCookie);
    if (*poReference == ptReplace->oOld) {
        ObjIncRefCount(ptReplace->oNew);
        void *oOld = *poReference;
        *poReference = ptReplace->oNew;
        ObjReleaseInternal(&oOld);
        return eObjWalkResultSkip;
    }
    return eObjWalkResultContinue;
}

class Reader {
public:
    explicit Reader(ObjSerialStreamT tStream) : m_t(tStream) {}

    bool Bytes(void *p, long n) { return n == 0 || m_t->pfnCallback(m_t->pCookie, p, n); }
    // Without a callback for the rest, the bound is LONG_MAX, so length checks against it pass and
    // the transfer callback alone decides when the input ends.
    long Remaining() const { return m_t->pfnRemaining != nullptr ? m_t->pfnRemaining(m_t->pCookie) : LONG_MAX; }
    bool Byte(int *pi)
    {
        ByteT b;
        if (!Bytes(&b, 1)) {
            return false;
        }
        *pi = b;
        return true;
    }
    bool Long(long *pl)
    {
        ByteT ab[4];
        if (!Bytes(ab, 4)) {
            return false;
        }
        *pl = ObjGetLong(ab);
        return true;
    }
    /* A new string from the default pool; NULL for the NULL string. */
    bool String(char **ppstr, long lLimit = LONG_MAX)
    {
        long lSize;
        *ppstr = nullptr;
        if (!Long(&lSize)) {
            return false;
        }
        if (lSize == 0) {
            return true;
        }
        // The length is compared with the input left before any memory is taken, so a short stream
        // cannot cause a large allocation.
        if (lSize < 0 || lSize > Remaining() || lSize > lLimit) {
            return false;
        }
        auto *pstr = static_cast<char *>(MemAllocateFromPool(lSize, MemGetDefaultPoolId()));
        // The terminator must be present in the bytes received, because later code uses the result
        // as a C string. On failure the block is freed and the caller's pointer stays null.
        if (pstr == nullptr || !Bytes(pstr, lSize) || pstr[lSize - 1] != '\0') {
            MemFreeInternal(reinterpret_cast<void **>(&pstr));
            return false;
        }
        *ppstr = pstr;
        return true;
    }

    bool Stanza(StnzT **ppStanza)
    {
        *ppStanza = nullptr;
        int iPresent;
        if (!Byte(&iPresent)) {
            return false;
        }
        if (iPresent == 0) {
            return true;
        }
        char *pstrFull = nullptr;
        long lKeys, lMaxKeys;
        // A key takes at least 12 bytes: four for the keyword length and four for each of its two
        // counts. With 120 bytes left, more than 10 keys cannot be real and the stanza is refused
        // before it is created.
        if (!String(&pstrFull, kMaxStanzaTitle) || !Long(&lKeys) || !Long(&lMaxKeys) || lKeys < 0 ||
            lKeys > Remaining() / 12 || lMaxKeys < lKeys) {
            MemFreeInternal(reinterpret_cast<void **>(&pstrFull));
            return false;
        }
        lMaxKeys = SpareSlots(lKeys, lMaxKeys);
        std::string strFull = pstrFull != nullptr ? pstrFull : "";
        MemFreeInternal(reinterpret_cast<void **>(&pstrFull));
        size_t nColon = strFull.find(':');
        std::string strCategory = nColon == std::string::npos ? "" : strFull.substr(0, nColon);
        std::string strTitle = nColon == std::string::npos ? strFull : strFull.substr(nColon + 1);
        StnzT *ptStanza = nullptr;
        if (!StnzCreate(&ptStanza, nColon == std::string::npos ? nullptr : strCategory.c_str(), strTitle.c_str(),
                        lMaxKeys)) {
            return false;
        }
        bool bOk = true;
        for (long i = 0; bOk && i < lKeys; ++i) {
            bOk = Key(&ptStanza);
        }
        // Keys already added go with the half-built stanza, so the caller sees either a complete
        // stanza or null.
        if (!bOk) {
            StnzRelease(&ptStanza);
            return false;
        }
        *ppStanza = ptStanza;
        return true;
    }

    // Mirrors Writer::Reference. On success the caller owns one reference to *poResult, or gets
    // null for a null link, which is also a success; callers that need an object have to test for
    // it.
    bool Reference(void **poResult)
    {
        *poResult = nullptr;
        int iLead;
        if (!Byte(&iLead)) {
            TraceMessageInline(30, 0, eTraceLevelAlways, "Failed to read lead byte?");
            return false;
        }
        if (iLead == OBJ_SERIAL_NULL) {
            return true;
        }
        if (iLead > OBJ_SERIAL_SHARED_AGAIN) {
            TraceMessageInline(31, 0, eTraceLevelAlways, "Impossible scenario, location type %d", iLead);
            return false;
        }
        long lId = 0;
        if (iLead != OBJ_SERIAL_SINGLE && !Long(&lId)) {
            return false;
        }
        if (iLead == OBJ_SERIAL_SHARED_AGAIN) {
            auto &tObjects = Map();
            // Ids count from 1 while the vector counts from 0. An id beyond those entered so far
            // is refused, as is one whose slot is null, which happens when a translator replaced
            // the object with nothing.
            if (lId < 1 || lId > static_cast<long>(tObjects.size()) || tObjects[static_cast<size_t>(lId - 1)] == nullptr) {
                TraceMessageInline(32, 0, eTraceLevelAlways, "Fatal error - entry not in map");
                return false;
            }
            void *oShared = tObjects[static_cast<size_t>(lId - 1)];
            // The map keeps its own reference, so the caller needs another for the link it is
            // about to store.
            ObjIncRefCount(oShared);
            *poResult = oShared;
            return true;
        }
        long lMagic;
        if (!Long(&lMagic)) {
            return false;
        }
        // Reduces the value to its low 32 bits as an unsigned number, so a magic with the top bit
        // set compares equal to the constants however ObjGetLong extends the sign.
        lMagic = static_cast<long>(static_cast<uint32_t>(lMagic));
        // The limit is tested before the nested body is read, because each level uses stack. Null
        // links and repeated ids have already returned above and add no depth.
        if (m_t->lDepth >= OBJ_SERIAL_MAX_DEPTH) {
            TraceMessageInline(33, 0, eTraceLevelAlways, "Object graph nested deeper than %ld levels",
                               OBJ_SERIAL_MAX_DEPTH);
            return false;
        }
        m_t->lDepth++;
        bool bOk;
        if (lMagic == LIST_MAGIC) {
            bOk = List(poResult, lId);
        } else if (lMagic == TREE_MAGIC) {
            bOk = Tree(poResult, lId);
        } else {
            bOk = Simple(poResult, lMagic, lId);
        }
        m_t->lDepth--;
        return bOk;
    }

private:
    std::vector<void *> &Map() { return static_cast<ReadMapS *>(m_t->oMap)->tObjects; }

    /*
     * The room a sender asks for beyond the slots it fills is only a hint:
     * it is granted up to what the rest of the input (at least 64 slots)
     * could fill, so a few bytes cannot ask for megabytes.
     */
    long SpareSlots(long lUsed, long lMax) const
    {
        // With 2 keys used, a requested maximum of 1000000 and 100 bytes left, 102 slots are
        // granted. With 10 bytes left the floor of 64 applies and the result is 66.
        long lAllowed = lUsed + std::max(Remaining(), 64L);
        return std::min(lMax, lAllowed);
    }

    /* Names a new object under its id (none for 0); the map keeps a reference. */
    bool Enter(long lId, void *oObject)
    {
        if (lId == 0) {
            return true;
        }
        /* A writer gives ids in the order it first meets shared objects. */
        if (lId != static_cast<long>(Map().size()) + 1) {
            TraceMessageInline(34, 0, eTraceLevelAlways, "Shared object id %ld out of order", lId);
            return false;
        }
        Map().push_back(oObject);
        m_t->lLastId = lId;
        ObjIncRefCount(oObject);
        return true;
    }

    bool Key(StnzT **ppStanza)
    {
        char *pstrKeyword = nullptr;
        long lValues, lMaxValues;
        // A key without a keyword is refused, unlike a null value, which is passed on to
        // StnzAddValueToKey. A value takes at least the four bytes of its length, hence the
        // division by 4.
        if (!String(&pstrKeyword) || pstrKeyword == nullptr || !Long(&lValues) || !Long(&lMaxValues) ||
            lValues < 0 || lValues > Remaining() / 4 || lMaxValues < lValues) {
            MemFreeInternal(reinterpret_cast<void **>(&pstrKeyword));
            return false;
        }
        lMaxValues = SpareSlots(lValues, lMaxValues);
        StnzKeyT *ptKey = nullptr;
        bool bOk = StnzCreateKey(&ptKey, pstrKeyword, lMaxValues);
        MemFreeInternal(reinterpret_cast<void **>(&pstrKeyword));
        for (long j = 0; bOk && j < lValues; ++j) {
            char *pstrValue = nullptr;
            bOk = String(&pstrValue) && StnzAddValueToKey(&ptKey, pstrValue);
            MemFreeInternal(reinterpret_cast<void **>(&pstrValue));
        }
        // The local key is released whether or not the stanza took it, so both outcomes leave
        // through the same lines.
        bOk = bOk && StnzAddKeyToStanza(ppStanza, &ptKey);
        StnzReleaseKey(&ptKey);
        return bOk;
    }

    // Stores each value directly in the new object. When a field fails, Simple releases the object
    // along with what the earlier fields put there.
    bool Field(const ObjDbFieldT &tField, char *pcField)
    {
        switch (tField.eType) {
        case eObjComponentBoolean: {
            int i;
            if (!Byte(&i)) {
                return false;
            }
            *reinterpret_cast<BooleanT *>(pcField) = i != 0 ? TRUE : FALSE;
            return true;
        }
        case eObjComponentInteger: {
            long l;
            if (!Long(&l)) {
                return false;
            }
            *reinterpret_cast<int32_t *>(pcField) = static_cast<int32_t>(l);
            return true;
        }
        case eObjComponentString:
            return String(reinterpret_cast<char **>(pcField));
        case eObjComponentForwardLink:
            return Reference(reinterpret_cast<void **>(pcField));
        case eObjComponentStanza:
            return Stanza(reinterpret_cast<StnzT **>(pcField));
        case eObjComponentBinaryData: {
            auto *ptData = reinterpret_cast<ObjDataFieldT *>(pcField);
            long lSize;
            if (!Long(&lSize) || lSize < 0 || lSize > Remaining()) {
                return false;
            }
            if (lSize == 0) {
                ptData->lSize = 0;
                ptData->pData = nullptr;
                return true;
            }
            void *pData = MemAllocateFromPool(lSize, MemGetDefaultPoolId());
            if (pData == nullptr || !Bytes(pData, lSize)) {
                MemFreeInternal(&pData);
                return false;
            }
            // Size and pointer are set together once the bytes are in, so a failed read leaves the
            // field as it was and frees the block here.
            ptData->lSize = lSize;
            ptData->pData = pData;
            return true;
        }
        case eObjComponentInlineData: {
            long lSize;
            return Long(&lSize) && lSize == tField.lSize && Bytes(pcField, lSize);
        }
        case eObjComponentViewInfo: {
            auto *ptView = reinterpret_cast<ObjViewInfoT *>(pcField);
            return Long(&ptView->lType) && String(&ptView->pstrName) && Stanza(&ptView->pStanza);
        }
        case eObjComponentInt64: {
            long lLow, lHigh;
            if (!Long(&lLow) || !Long(&lHigh)) {
                return false;
            }
            // Both halves pass through uint32_t first. Otherwise a low half such as 0xFFFFFFFF
            // could be sign-extended and overwrite the high half.
            int64 ll = static_cast<int64>((static_cast<uint64>(static_cast<uint32_t>(lHigh)) << 32) |
                                          static_cast<uint32_t>(lLow));
            memcpy(pcField, &ll, sizeof ll);
            return true;
        }
        case eObjComponentUnique:
            return Bytes(pcField, sizeof(UniqueT));
        case eObjComponentPointer: {
            void *p = nullptr;
            if (m_t->bIsLocal) {
                if (!Bytes(&p, sizeof p)) {
                    return false;
                }
            } else {
                // The four bytes are consumed to keep the following fields aligned, but their
                // value is dropped and the field becomes null.
                long lIgnored;
                if (!Long(&lIgnored)) {
                    return false;
                }
            }
            memcpy(pcField, &p, sizeof p);
            return true;
        }
        case eObjComponentBackwardLink:
        default:
            TraceMessageInline(35, 0, eTraceLevelAlways, "ERROR: Unknown type to reconstruct");
            return false;
        }
    }

    // Rebuilds an object from its descriptor in a fixed order: create, enter under its id, fill
    // the fields, translate. On failure the reference held here is released, while a reference the
    // map took stays until the stream is closed.
    bool Simple(void **poResult, long lMagic, long lId)
    {
        char *pstrDescriptor = nullptr;
        if (!String(&pstrDescriptor, 4096) || pstrDescriptor == nullptr) {
            TraceMessageInline(36, 0, eTraceLevelAlways, "Failed to get format string");
            MemFreeInternal(reinterpret_cast<void **>(&pstrDescriptor));
            return false;
        }
        void *oObject = nullptr;
        // The magic is checked before ObjCreateInternal, since both it and the descriptor come
        // straight from the input.
        BooleanT bCreated = OBJ_MAGIC_IS_VALID(lMagic) &&
                            ObjCreateInternal(&oObject, -1, lMagic, pstrDescriptor, nullptr, MemGetDefaultPoolId());
        MemFreeInternal(reinterpret_cast<void **>(&pstrDescriptor));
        if (!bCreated || oObject == nullptr) {
            TraceMessageInline(37, 0, eTraceLevelAlways, "Failed to create new object");
            return false;
        }
        // Entered before its fields are read, so a link inside its own body that leads back to it
        // can be resolved.
        if (!Enter(lId, oObject)) {
            ObjReleaseInternal(&oObject);
            return false;
        }
        TraceMessageInline(38, 0, eTraceLevelLibVerbose, "Reconstruct a %s at %p", ObjNameFromObject(oObject), oObject);
        ObjDbDataT *ptData = ObjGetDbData(oObject);
        auto *pcObject = static_cast<char *>(oObject);
        for (long i = 0; i < ptData->lFieldCount; ++i) {
            const ObjDbFieldT &tField = ptData->atFields[i];
            if (!Field(tField, pcObject + tField.lObjOffset)) {
                TraceMessageInline(39, 0, eTraceLevelAlways,
                                   "Failed to reconstruct simple object %lx %ld field %ld type %ld", lMagic, lMagic,
                                   i + 1, static_cast<long>(tField.eType));
                ObjReleaseInternal(&oObject);
                return false;
            }
        }
        ObjTranslatorFnT fnTranslator = ObjGetTranslator(oObject);
        // Runs after the last field, so the translator works on a filled object. It may put
        // another object behind the pointer, which is why the result is stored only afterwards.
        if (fnTranslator != nullptr && !Translate(fnTranslator, &oObject, lId)) {
            return false;
        }
        *poResult = oObject;
        return true;
    }

    // Lets the class's translator adapt or replace an object that has just been read. If it is
    // replaced, links made inside its body are redirected and its map slot is updated, so later
    // repeats of the id yield the replacement.
    bool Translate(ObjTranslatorFnT fnTranslator, void **poObject, long lId)
    {
        void *oOld = *poObject;
        /* References to it read inside its own body, beyond ours and the map's. */
        bool bReferencedInside = lId != 0 && OBJ_HEADER(oOld)->lRefCount > 2;
        ObjTranslateResultE eResult = fnTranslator(poObject);
        switch (eResult) {
        case eObjTranslateResultUnchanged:
            return true;
        case eObjTranslateResultModified:
            break;
        case eObjTranslateResultError:
            TraceMessageInline(40, 0, eTraceLevelAlways, "Error translating simple object");
            ObjReleaseInternal(poObject);
            return false;
        default:
            TraceMessageInline(41, 0, eTraceLevelAlways, "Failed to translate simple object");
            ObjReleaseInternal(poObject);
            return false;
        }
        void *oNew = *poObject;
        // Modified in place: the address is the same, so existing links and the map slot remain
        // correct.
        if (oNew == oOld) {
            return true;
        }
        if (bReferencedInside && oNew != nullptr) {
            ReplaceCookieS tReplace = {oOld, oNew};
            void *oRoot = oNew;
            /* The root itself is the new object: walk from its links. */
            ObjWalk(&oRoot, ReplaceReference, &tReplace, nullptr);
        }
        if (lId != 0 && lId <= static_cast<long>(Map().size())) {
            void *&oMapped = Map()[static_cast<size_t>(lId - 1)];
            // The new object is referenced before the slot changes and the old one is released
            // last, which keeps the rule that a filled slot owns one reference.
            void *oOldMapped = oMapped;
            if (oNew != nullptr) {
                ObjIncRefCount(oNew);
            }
            oMapped = oNew;
            ObjReleaseInternal(&oOldMapped);
        }
        // A translator may also leave null. The slot is then null too, the object counts as
        // failed, and there is nothing left to release.
        return oNew != nullptr;
    }

    bool List(void **poResult, long lId)
    {
        long lItemMagic, lCount;
        if (!Long(&lItemMagic)) {
            TraceMessageInline(42, 0, eTraceLevelAlways, "Failed to reconstruct item magic");
            return false;
        }
        lItemMagic = static_cast<long>(static_cast<uint32_t>(lItemMagic));
        // Each item takes at least its lead byte, so a count above the number of bytes left cannot
        // be met and is refused before the list is created.
        if (!Long(&lCount) || lCount < 0 || lCount > Remaining()) {
            TraceMessageInline(43, 0, eTraceLevelAlways, "Failed to reconstruct item count");
            return false;
        }
        void *oCookie = nullptr;
        if (!Reference(&oCookie)) {
            TraceMessageInline(44, 0, eTraceLevelAlways, "Failed to reconstruct list cookie");
            return false;
        }
        ListO oList = nullptr;
        if (!ListCreateFromPool(&oList, lItemMagic, MemGetDefaultPoolId())) {
            ObjReleaseInternal(&oCookie);
            return false;
        }
        bool bOk = oCookie == nullptr || ListSetCookie(oList, oCookie);
        ObjReleaseInternal(&oCookie);
        bOk = bOk && Enter(lId, oList);
        for (long i = 0; bOk && i < lCount; ++i) {
            void *oItem = nullptr;
            if (!Reference(&oItem)) {
                TraceMessageInline(45, 0, eTraceLevelAlways, "Failed to reconstruct list item");
                bOk = false;
            } else if (oItem == nullptr || (lItemMagic != 0 && !ObjCheckTypeInternal(oItem, lItemMagic)) ||
                       !ListPushLastItem(oList, &oItem)) {
                TraceMessageInline(46, 0, eTraceLevelAlways, "Failed to push list item");
                ObjReleaseInternal(&oItem);
            }
        }
        long lEnd = 0;
        // The end magic is compared in 32 bits because it was written as four bytes. A mismatch
        // discards the whole list.
        if (!bOk || !Long(&lEnd) || static_cast<uint32_t>(lEnd) != static_cast<uint32_t>(LIST_MAGIC)) {
            TraceMessageInline(47, 0, eTraceLevelAlways, "Failed to validate end of list (%ld, %ld)", lEnd,
                               LIST_MAGIC);
            ObjRelease(oList);
            return false;
        }
        *poResult = oList;
        return true;
    }

    /* One node's object and open flag, added where fnAdd puts it. */
    template <typename AddFn> bool Node(TreeNodeO *poNode, AddFn fnAdd)
    {
        int iOpen;
        void *oObject = nullptr;
        // A tree node must have an object, so a null link, which Reference reports as success, is
        // an error here.
        if (!Byte(&iOpen) || !Reference(&oObject) || oObject == nullptr) {
            ObjReleaseInternal(&oObject);
            return false;
        }
        TreeNodeO oNode = fnAdd(oObject);
        ObjReleaseInternal(&oObject);
        if (oNode == nullptr) {
            return false;
        }
        oNode->bOpen = iOpen != 0 ? TRUE : FALSE;
        *poNode = oNode;
        return true;
    }

    // The writer counts the root row as a level of its own while the reader starts counting at the
    // first children, so a tree the writer accepts does not reach the limit here.
    bool Children(TreeNodeO oParent)
    {
        if (m_t->lDepth >= OBJ_SERIAL_MAX_DEPTH) {
            TraceMessageInline(48, 0, eTraceLevelAlways, "Tree nested deeper than %ld levels", OBJ_SERIAL_MAX_DEPTH);
            return false;
        }
        m_t->lDepth++;
        bool bOk = Row(
            [oParent](void *oObject) { return TreeAddItem(oObject, oParent, TREE_FIRST_CHILD); });
        m_t->lDepth--;
        return bOk;
    }

    /* A chain of siblings: the first placed by fnFirst, the others after it. */
    template <typename FirstFn> bool Row(FirstFn fnFirst)
    {
        int iMore;
        if (!Byte(&iMore)) {
            return false;
        }
        TreeNodeO oPrevious = nullptr;
        while (iMore != 0) {
            TreeNodeO oNode = nullptr;
            bool bAdded = oPrevious == nullptr
                              ? Node(&oNode, fnFirst)
                              : Node(&oNode, [oPrevious](void *oObject) {
                                    return TreeAddItem(oObject, oPrevious, TREE_SIBLING_AFTER);
                                });
            // Follows the writer's order: node, its children, then the byte that tells whether a
            // sibling follows. oPrevious moves on only after that, so the next node is placed
            // after this one and the original order is kept.
            if (!bAdded || !Children(oNode) || !Byte(&iMore)) {
                return false;
            }
            oPrevious = oNode;
        }
        return true;
    }

    bool Tree(void **poResult, long lId)
    {
        TreeO oTree = nullptr;
        if (!TreeCreateFromPool(&oTree, MemGetDefaultPoolId())) {
            return false;
        }
        long lEnd = 0;
        // The tree is entered before its cookie and nodes are read because the writer numbers it
        // before them, and ids have to arrive in sequence. The && chain fixes that order, and a
        // failure in any step releases the partly built tree.
        bool bOk = Enter(lId, oTree) && Reference(&oTree->oCookie) &&
                   Row([oTree](void *oObject) { return TreeAddRootItem(oObject, oTree); });
        if (bOk && (!Long(&lEnd) || static_cast<uint32_t>(lEnd) != static_cast<uint32_t>(TREE_MAGIC))) {
            TraceMessageInline(49, 0, eTraceLevelAlways, "Synchronisation failure");
            bOk = false;
        }
        if (!bOk) {
            ObjRelease(oTree);
            return false;
        }
        *poResult = oTree;
        return true;
    }

    ObjSerialStreamT m_t;
};

/* ------------------------------------------------------------ top level */

bool WriteTop(void *oSource, ObjTransferFnT fn, void *pCookie, BooleanT bLocal)
{
    ObjSerialStreamS tStream;
    ObjSerialStreamOpen(&tStream, fn, pCookie, nullptr, bLocal, FALSE);
    BooleanT bOk = ObjSerialize(oSource, &tStream);
    ObjSerialStreamClose(&tStream);
    return bOk != FALSE;
}

// Gives -1 on failure. A null source is valid and counts 1, for its lead byte.
long CountTop(void *oSource, BooleanT bLocal)
{
    CountCookieS tCount = {0};
    return WriteTop(oSource, CountTransfer, &tCount, bLocal) ? tCount.lCount : -1;
}

bool ReadTop(void **poResult, ObjTransferFnT fn, ObjRemainingFnT fnRemaining, void *pCookie, BooleanT bLocal)
{
    ObjSerialStreamS tStream;
    ObjSerialStreamOpen(&tStream, fn, pCookie, fnRemaining, bLocal, TRUE);
    BooleanT bOk = ObjReconstruct(poResult, &tStream);
    // Closing drops the references held by the map. The result keeps the one that Reference gave
    // to the caller, so it survives.
    ObjSerialStreamClose(&tStream);
    return bOk != FALSE;
}

bool ReadMemory(void **poResult, const void *pBuffer, long lSize, BooleanT bLocal)
{
    // The result is cleared before the buffer is checked, so a refused buffer leaves null behind
    // and not an old pointer.
    if (poResult == nullptr) {
        return false;
    }
    *poResult = nullptr;
    if (pBuffer == nullptr || lSize < 0) {
        return false;
    }
    auto *pStart = static_cast<ByteT *>(const_cast<void *>(pBuffer));
    MemoryCookieS tMem = {pStart, pStart + lSize};
    return ReadTop(poResult, MemoryRead, MemoryRemaining, &tMem, bLocal);
}

} // namespace

BooleanT ObjSerialStreamOpen(ObjSerialStreamT tStream, ObjTransferFnT pfnCallback, void *pCookie,
                             ObjRemainingFnT pfnRemaining, BooleanT bIsLocal, BooleanT bReading)
{
    if (tStream == nullptr || pfnCallback == nullptr) {
        return FALSE;
    }
    tStream->pfnCallback = pfnCallback;
    tStream->pCookie = pCookie;
    tStream->pfnRemaining = pfnRemaining;
    tStream->bIsLocal = bIsLocal;
    tStream->lLastId = 0;
    tStream->lDepth = 0;
    tStream->bReading = bReading;
    // The two map types have no common base and are kept as void *. bReading is what tells
    // ObjSerialStreamClose which to delete, so it must not change while the stream is open.
    tStream->oMap = bReading ? static_cast<void *>(new ReadMapS()) : static_cast<void *>(new WriteMapS());
    return TRUE;
}

void ObjSerialStreamClose(ObjSerialStreamT tStream)
{
    if (tStream == nullptr || tStream->oMap == nullptr) {
        return;
    }
    if (tStream->bReading) {
        auto *ptMap = static_cast<ReadMapS *>(tStream->oMap);
        // Taken by reference because ObjReleaseInternal works on the address of the pointer.
        // Objects the finished graph does not use lose their last hold here.
        for (void *&oEntry : ptMap->tObjects) {
            ObjReleaseInternal(&oEntry);
        }
        delete ptMap;
    } else {
        delete static_cast<WriteMapS *>(tStream->oMap);
    }
    // A null map marks the stream as closed: a second close does nothing, and ObjSerialize and
    // ObjReconstruct refuse it.
    tStream->oMap = nullptr;
}

BooleanT ObjSerialize(void *oSource, ObjSerialStreamT tStream)
{
    // A stream opened for reading is refused because its map is a different type from the one
    // Writer casts to.
    if (tStream == nullptr || tStream->oMap == nullptr || tStream->bReading) {
        return FALSE;
    }
    return Writer(tStream).Reference(oSource) ? TRUE : FALSE;
}

BooleanT ObjReconstruct(void **poResult, ObjSerialStreamT tStream)
{
    if (poResult == nullptr || tStream == nullptr || tStream->oMap == nullptr || !tStream->bReading) {
        return FALSE;
    }
    *poResult = nullptr;
    bool bOk = Reader(tStream).Reference(poResult);
    if (!bOk) {
        TraceMessageInline(50, 0, eTraceLevelAlways, "ObjReconstruct failed");
        ObjReleaseInternal(poResult);
        return FALSE;
    }
    return TRUE;
}

// Makes a full dry run of the writer in the non-local form. The figure fits a later write only if
// the graph and its reference counts stay the same: an object whose count rises from 1 to 2 gains
// a four-byte id.
long ObjSerializedSize(void *oSource)
{
    long lSize = CountTop(oSource, FALSE);
    if (lSize < 0) {
        TraceMessageInline(51, 0, eTraceLevelAlways, "Failed to get serialized size of object at %p", oSource);
    }
    return lSize;
}

long ObjSerializedSizeLocal(void *oSourceObject)
{
    return CountTop(oSourceObject, TRUE);
}

BooleanT ObjSerializeToMemory(void *oSource, void *pBuffer, long *plSize)
{
    TraceMessageInline(52, 0, eTraceLevelLibVerbose, "ObjSerializeToMemory(%p, %p, %p)", oSource, pBuffer,
                       static_cast<void *>(plSize));
    if (pBuffer == nullptr) {
        return FALSE;
    }
    MemoryCookieS tMem = {static_cast<ByteT *>(pBuffer), nullptr};
    if (!WriteTop(oSource, MemoryWrite, &tMem, FALSE)) {
        return FALSE;
    }
    if (plSize != nullptr) {
        *plSize = tMem.pPosition - static_cast<ByteT *>(pBuffer);
    }
    return TRUE;
}

// Uses the local form, which keeps private links and full pointer values. Size the buffer with
// ObjSerializedSizeLocal, since the non-local figure can be smaller.
BooleanT ObjSerializeLocal(void *oSource, void *pBuffer, long *plSize)
{
    TraceMessageInline(53, 0, eTraceLevelLibVerbose, "ObjSerializeLocal(%p, %p, %p)", oSource, pBuffer,
                       static_cast<void *>(plSize));
    if (pBuffer == nullptr) {
        return FALSE;
    }
    MemoryCookieS tMem = {static_cast<ByteT *>(pBuffer), nullptr};
    if (!WriteTop(oSource, MemoryWrite, &tMem, TRUE)) {
        return FALSE;
    }
    if (plSize != nullptr) {
        *plSize = tMem.pPosition - static_cast<ByteT *>(pBuffer);
    }
    return TRUE;
}

BooleanT ObjReconstructFromMemory(void **poResult, const void *pBuffer, long lSize)
{
    return ReadMemory(poResult, pBuffer, lSize, FALSE) ? TRUE : FALSE;
}

BooleanT ObjReconstructLocal(void **poResult, const void *pBuffer, long lSize)
{
    return ReadMemory(poResult, pBuffer, lSize, TRUE) ? TRUE : FALSE;
}

BooleanT ObjReconstructObjectFromMemory(void **poResult, const void *pBuffer, long lSize, long lMagic)
{
    // Five bytes are the least that can hold the lead byte and the magic, which are examined
    // before anything is created. The lead byte must be the single form, so a root written as
    // shared or null is refused even if its class fits.
    if (poResult == nullptr || pBuffer == nullptr || lSize < 5) {
        return FALSE;
    }
    auto *pb = static_cast<const ByteT *>(pBuffer);
    if (pb[0] != OBJ_SERIAL_SINGLE || static_cast<uint32_t>(ObjGetLong(pb + 1)) != static_cast<uint32_t>(lMagic)) {
        return FALSE;
    }
    return ReadMemory(poResult, pBuffer, lSize, FALSE) ? TRUE : FALSE;
}

BooleanT ObjSerializeToFP(void *oSource, FILE *pFile)
{
    if (pFile == nullptr) {
        TraceMessageInline(54, 0, eTraceLevelAlways, "Invalid argument");
        return FALSE;
    }
    // Writing does not use the remaining count, so 0 is no limit here.
    FileCookieS tFile = {pFile, 0};
    return WriteTop(oSource, FileWrite, &tFile, FALSE) ? TRUE : FALSE;
}

BooleanT ObjSerializeToFile(void *oSource, const char *pstrFileName)
{
    if (pstrFileName == nullptr) {
        return FALSE;
    }
    /* Written beside the file and renamed over it only when complete. */
    std::string strNew = std::string(pstrFileName) + ".new";
    // The new name is in the same directory as the target, so the rename stays on one file system
    // and replaces the old file in one step. O_TRUNC clears a leftover from an earlier attempt,
    // and O_NOFOLLOW refuses a symbolic link at that name.
    int iFd = open(strNew.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0600);
    FILE *pFile = iFd >= 0 ? fdopen(iFd, "wb") : nullptr;
    if (pFile == nullptr) {
        if (iFd >= 0) {
            close(iFd);
        }
        TraceMessageInline(55, errno, eTraceLevelAlways, "Failed to open %s", pstrFileName);
        return FALSE;
    }
    // fflush moves the data from stdio to the kernel and fsync from there to the disk. Both come
    // before the rename, so the final name does not come to stand for contents that were not yet
    // stored.
    bool bOk = ObjSerializeToFP(oSource, pFile) && fflush(pFile) == 0 && fsync(fileno(pFile)) == 0;
    // fclose stands first in the expression so that it runs even when bOk is already false; it can
    // also report a late write error.
    bOk = fclose(pFile) == 0 && bOk;
    if (bOk && rename(strNew.c_str(), pstrFileName) != 0) {
        bOk = false;
    }
    if (!bOk) {
        unlink(strNew.c_str());
    }
    return bOk ? TRUE : FALSE;
}

BooleanT ObjReconstructFromFP(void **poResult, FILE *pFile)
{
    if (poResult == nullptr || pFile == nullptr) {
        TraceMessageInline(56, 0, eTraceLevelLibNormal, "NULL argument to ObjReconstructFromFP");
        return FALSE;
    }
    // The bound is taken at the current position, so an object that follows other data in the file
    // can be read from there.
    FileCookieS tFile = {pFile, FileBound(pFile)};
    return ReadTop(poResult, FileRead, FileRemaining, &tFile, FALSE) ? TRUE : FALSE;
}

BooleanT ObjReconstructFromFile(void **poResult, const char *pstrFileName)
{
    if (poResult == nullptr || pstrFileName == nullptr) {
        TraceMessageInline(57, 0, eTraceLevelLibNormal, "NULL argument to ObjReconstructFromFile");
        return FALSE;
    }
    // A symbolic link as the last path component is refused for paths that PlaceOf puts in the
    // home area and followed elsewhere.
    int iFd = open(pstrFileName, O_RDONLY | O_CLOEXEC | (ktsys::PlaceOf(pstrFileName).bInHome ? O_NOFOLLOW : 0));
    FILE *pFile = iFd >= 0 ? fdopen(iFd, "rb") : nullptr;
    if (pFile == nullptr) {
        TraceMessageInline(58, errno, eTraceLevelAlways, "Failed to open %s", pstrFileName);
        if (iFd >= 0) {
            close(iFd);
        }
        return FALSE;
    }
    BooleanT bOk = ObjReconstructFromFP(poResult, pFile);
    fclose(pFile);
    return bOk;
}

BooleanT ObjSerializeToTempFile(char **ppstrFileName, ProcIdT tOwner, void *oObject)
{
    if (ppstrFileName == nullptr) {
        return FALSE;
    }
    char *pstrPath = nullptr;
    int iFd = -1;
    /* A name taken between its choice and the open (by anyone) is passed over for the next one. */
    for (int iTry = 0; iTry < 100 && iFd < 0; ++iTry) {
        if (pstrPath != nullptr) {
            MemFreeInternal(reinterpret_cast<void **>(&pstrPath));
        }
        if (!FileTmpCreateUniquePath(&pstrPath, tOwner)) {
            TraceMessageInline(64, 0, eTraceLevelAlways, "Failed to create unique path");
            return FALSE;
        }
        // O_EXCL makes creation fail if the name already exists, so an existing file is not
        // overwritten. EEXIST leads to another name, up to 100 times; a different error ends the
        // attempts, as a new name would not cure it.
        iFd = open(pstrPath, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
        if (iFd < 0 && errno != EEXIST) {
            break;
        }
    }
    FILE *pFile = iFd >= 0 ? fdopen(iFd, "wb") : nullptr;
    bool bOk = pFile != nullptr && ObjSerializeToFP(oObject, pFile) && fflush(pFile) == 0;
    if (pFile != nullptr) {
        bOk = fclose(pFile) == 0 && bOk;
    } else if (iFd >= 0) {
        close(iFd);
    }
    // A file that was created is removed again and the path string freed. On success the string
    // passes to the caller, and the file stays until ObjReconstructFromTempFile or someone else
    // deletes it.
    if (!bOk) {
        TraceMessageInline(65, 0, eTraceLevelAlways, "Failed to serialize to file");
        if (iFd >= 0) {
            unlink(pstrPath);
        }
        MemFreeInternal(reinterpret_cast<void **>(&pstrPath));
        return FALSE;
    }
    *ppstrFileName = pstrPath;
    return TRUE;
}

BooleanT ObjReconstructFromTempFile(void **poResult, const char *pstrPathName)
{
    if (poResult == nullptr) {
        return FALSE;
    }
    *poResult = nullptr;
    if (pstrPathName == nullptr || *pstrPathName == '\0') {
        return FALSE;
    }
    /* Only a plain file directly inside the temporary directory is read and deleted. */
    std::string strPath = pstrPathName;
    size_t nSlash = strPath.rfind('/');
    std::string strLeaf = nSlash == std::string::npos ? strPath : strPath.substr(nSlash + 1);
    std::string strDir = nSlash == std::string::npos ? "." : strPath.substr(0, nSlash);
    // Both directories are resolved with realpath before the comparison, so links and ".." in the
    // given path cannot make another directory look like the temporary one. A path without a slash
    // is taken relative to the current directory.
    char *pstrTmp = FileGetTmpDir();
    char *pstrRealTmp = pstrTmp != nullptr ? realpath(pstrTmp, nullptr) : nullptr;
    char *pstrRealDir = realpath(strDir.c_str(), nullptr);
    bool bInside = pstrRealTmp != nullptr && pstrRealDir != nullptr && strcmp(pstrRealTmp, pstrRealDir) == 0 &&
                   !strLeaf.empty() && strLeaf != "." && strLeaf != "..";
    // The path is rebuilt from the resolved directory and the leaf, and this one is opened and
    // unlinked, so both act on the directory that was compared.
    std::string strTarget = bInside ? std::string(pstrRealTmp) + "/" + strLeaf : "";
    // realpath allocates with malloc and needs free, while the directory name from FileGetTmpDir
    // goes back through MemFreeInternal.
    free(pstrRealTmp);
    free(pstrRealDir);
    MemFreeInternal(reinterpret_cast<void **>(&pstrTmp));
    if (!bInside) {
        TraceMessageInline(66, 0, eTraceLevelAlways, "Refused to read %s: not in the temporary directory",
                           pstrPathName);
        return FALSE;
    }
    int iFd = open(strTarget.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
    FILE *pFile = iFd >= 0 ? fdopen(iFd, "rb") : nullptr;
    BooleanT bOk = FALSE;
    if (pFile != nullptr) {
        bOk = ObjReconstructFromFP(poResult, pFile);
        fclose(pFile);
    } else {
        if (iFd >= 0) {
            close(iFd);
        }
        TraceMessageInline(67, errno, eTraceLevelAlways, "Failed to open %s", strTarget.c_str());
    }
    // The file serves for one reading: it is removed even if opening or parsing failed. Paths
    // refused above have already returned and are not deleted.
    unlink(strTarget.c_str());
    return bOk;
}

/* ---------------------------------------------------------------- buffers */

BooleanT ObjBufferDescriptorCreate(ObjBufferDescriptorT **ppBufferDescriptor, void *pBuffer, long lSize,
                                   long lInitialUsage)
{
    if (ppBufferDescriptor == nullptr) {
        return FALSE;
    }
    auto *ptDescriptor = static_cast<ObjBufferDescriptorT *>(
        MemAllocateFromPool(sizeof(ObjBufferDescriptorT), MemGetDefaultPoolId()));
    if (ptDescriptor == nullptr) {
        return FALSE;
    }
    // The buffer is borrowed from the caller, and bReallocated records that. The initial usage is
    // also kept as the reserved part: created with 16 bytes in use, the descriptor goes back to 16
    // and not to 0 on a reset.
    ptDescriptor->pBuffer = pBuffer;
    ptDescriptor->lSize = lSize;
    ptDescriptor->lUsed = lInitialUsage;
    ptDescriptor->lReserved = lInitialUsage;
    ptDescriptor->bReallocated = FALSE;
    *ppBufferDescriptor = ptDescriptor;
    return TRUE;
}

// The pointer stays valid until an insert has to grow the buffer, so fetch it again after adding
// bytes.
BooleanT ObjBufferDescriptorGetBuffer(void **ppvBuffer, long *plBytesUsed, ObjBufferDescriptorT *ptDescriptor)
{
    if (ptDescriptor == nullptr) {
        return FALSE;
    }
    if (ppvBuffer != nullptr) {
        *ppvBuffer = ptDescriptor->pBuffer;
    }
    if (plBytesUsed != nullptr) {
        *plBytesUsed = ptDescriptor->lUsed;
    }
    return TRUE;
}

BooleanT ObjBufferDescriptorReset(ObjBufferDescriptorT *ptDescriptor)
{
    if (ptDescriptor == nullptr) {
        return FALSE;
    }
    ptDescriptor->lUsed = ptDescriptor->lReserved;
    return TRUE;
}

BooleanT ObjBufferDescriptorFree(ObjBufferDescriptorT **ppDescriptor)
{
    if (ppDescriptor == nullptr || *ppDescriptor == nullptr) {
        return FALSE;
    }
    // A buffer the caller supplied is left alone; one allocated while growing belongs to the
    // descriptor and is freed with it.
    if ((*ppDescriptor)->bReallocated) {
        MemFreeInternal(&(*ppDescriptor)->pBuffer);
    }
    return MemFreeInternal(reinterpret_cast<void **>(ppDescriptor));
}

BooleanT ObjBufferInsertBytes(long lBytes, const void *pvBytes, ObjBufferDescriptorT *ptBufferDescriptor)
{
    if (ptBufferDescriptor == nullptr || pvBytes == nullptr || lBytes <= 0) {
        TraceMessageInline(60, 0, eTraceLevelAlways, "ObjBufferInsertBytes() - bad params (%ld, %p, %p)", lBytes,
                           pvBytes, static_cast<void *>(ptBufferDescriptor));
        ProcCrash(FALSE);
        return FALSE;
    }
    ObjBufferDescriptorT &t = *ptBufferDescriptor;
    // Grows when there is no buffer or too little room. With nothing reserved, size 100, 90 used
    // and 20 to add, the new size is 200 + 20 + 1024 = 1244. Counting the old size twice keeps the
    // number of copies low over many small inserts.
    if (t.pBuffer == nullptr || t.lSize - t.lUsed < lBytes) {
        long lNewSize = t.lReserved + 2 * t.lSize + lBytes + 1024;
        if (lNewSize < t.lUsed + lBytes) {
            lNewSize = t.lUsed + lBytes + 1024;
        }
        void *pNew = MemAllocateFromPool(lNewSize, MemGetDefaultPoolId());
        if (pNew == nullptr) {
            return FALSE;
        }
        if (t.pBuffer != nullptr) {
            memcpy(pNew, t.pBuffer, static_cast<size_t>(std::min(t.lUsed, t.lSize)));
        }
        // The first growth replaces the caller's buffer, which is not freed here. Later growths
        // free the block that an earlier one allocated.
        if (t.bReallocated) {
            MemFreeInternal(&t.pBuffer);
        }
        t.pBuffer = pNew;
        t.lSize = lNewSize;
        t.bReallocated = TRUE;
    }
    memcpy(static_cast<ByteT *>(t.pBuffer) + t.lUsed, pvBytes, static_cast<size_t>(lBytes));
    t.lUsed += lBytes;
    return TRUE;
}

BooleanT ObjSerializeToBuffer(void *oSource, long lType, ObjBufferDescriptorT *pBufferDescriptor)
{
    if (pBufferDescriptor == nullptr) {
        return FALSE;
    }
    // The start is kept as an offset because writing the body may move the buffer, which would
    // leave a saved address pointing at the old block.
    long lStart = pBufferDescriptor->lUsed;
    ByteT abHead[OBJ_BUFFER_RECORD_HEAD] = {};
    ObjPutLong(abHead + 4, lType);
    if (!ObjBufferInsertBytes(OBJ_BUFFER_RECORD_HEAD, abHead, pBufferDescriptor) ||
        !WriteTop(oSource, BufferWrite, pBufferDescriptor, FALSE)) {
        return FALSE;
    }
    // The size is known only now, so it is written over the zero placeholder. It covers the header
    // as well as the body, and ObjBufferAnalyze subtracts the header again.
    ObjPutLong(static_cast<ByteT *>(pBufferDescriptor->pBuffer) + lStart, pBufferDescriptor->lUsed - lStart);
    return TRUE;
}

BooleanT ObjSerializeToBufferCustomHead(void *oSource, ObjBufferDescriptorT *ptBufferDescriptor, long lHeaderSize,
                                        const void *pvHeader, BooleanT bWriteSize)
{
    // A header pointer and its length must agree: a pointer needs a positive length, and no
    // pointer needs 0. Unlike ObjSerializeToBuffer, a null source is refused here.
    if (ptBufferDescriptor == nullptr || oSource == nullptr || (pvHeader != nullptr && lHeaderSize <= 0) ||
        (pvHeader == nullptr && lHeaderSize != 0)) {
        TraceMessageInline(61, 0, eTraceLevelAlways, "ObjSerializeToBufferCustomHead() - bad params (%p, %p, %ld, %p) ",
                           oSource, static_cast<void *>(ptBufferDescriptor), lHeaderSize, pvHeader);
        ProcCrash(FALSE);
        return FALSE;
    }
    long lStart = ptBufferDescriptor->lUsed;
    ByteT abSize[4] = {};
    if (bWriteSize && !ObjBufferInsertBytes(4, abSize, ptBufferDescriptor)) {
        ProcCrash(FALSE);
        return FALSE;
    }
    if (pvHeader != nullptr && !ObjBufferInsertBytes(lHeaderSize, pvHeader, ptBufferDescriptor)) {
        TraceMessageInline(62, 0, eTraceLevelAlways, "Failed to write custom header of %ld bytes to buffer",
                           lHeaderSize);
        ProcCrash(FALSE);
        return FALSE;
    }
    if (!WriteTop(oSource, BufferWrite, ptBufferDescriptor, FALSE)) {
        TraceMessageInline(63, 0, eTraceLevelAlways, "Failed to serialize object after custom header");
        ProcCrash(FALSE);
        return FALSE;
    }
    if (bWriteSize) {
        // The stored size counts its own four bytes, the custom header and the body. A 10-byte
        // header with a 30-byte body gives 44.
        ObjPutLong(static_cast<ByteT *>(ptBufferDescriptor->pBuffer) + lStart, ptBufferDescriptor->lUsed - lStart);
    }
    return TRUE;
}

// Appends the bare object without size or type. The length is reported through plSerializedSize,
// since the buffer itself holds no record of it.
BooleanT ObjSerializeToBufferNoHead(long *plSerializedSize, void *oSource, ObjBufferDescriptorT *pBufferDescriptor)
{
    if (pBufferDescriptor == nullptr) {
        return FALSE;
    }
    long lStart = pBufferDescriptor->lUsed;
    if (!WriteTop(oSource, BufferWrite, pBufferDescriptor, FALSE)) {
        return FALSE;
    }
    if (plSerializedSize != nullptr) {
        *plSerializedSize = pBufferDescriptor->lUsed - lStart;
    }
    return TRUE;
}

// There is no length parameter, so the caller must know that the record header is fully present.
// Either output may be null when it is not wanted.
BooleanT ObjBufferAnalyze(const void *pBuffer, long *plSize, long *plType)
{
    if (pBuffer == nullptr) {
        return FALSE;
    }
    auto *pb = static_cast<const ByteT *>(pBuffer);
    if (plSize != nullptr) {
        *plSize = ObjGetLong(pb) - OBJ_BUFFER_RECORD_HEAD;
    }
    if (plType != nullptr) {
        *plType = ObjGetLong(pb + 4);
    }
    return TRUE;
}

// A null buffer leaves the starting value, so the answer is 0.
long ObjBufferSerializedObjectSize(const void *pBuffer)
{
    long lSize = 0;
    ObjBufferAnalyze(pBuffer, &lSize, nullptr);
    return lSize;
}

long ObjBufferMsgType(const void *pBuffer)
{
    long lType = 0;
    ObjBufferAnalyze(pBuffer, nullptr, &lType);
    return lType;
}

// Reads the words of a flat record without creating an object. This gives access to the 32-bit
// pointer values that the normal reader drops from the non-local form.
BooleanT ObjReadPointerWords(const void *pBuffer, long lSize, long lMagic, const char *pstrDescriptor,
                             uint32_t *aulWords, long lCount)
{
    if (pBuffer == nullptr || lSize <= 0 || pstrDescriptor == nullptr || aulWords == nullptr || lCount < 0) {
        return FALSE;
    }
    kt::KtReader tIn(pBuffer, static_cast<size_t>(lSize));
    uint8_t bTag = 0;
    uint32_t ulId = 0;
    // The shared form has an id after the tag. It is read to get past it and not used further,
    // since one object alone has nothing to refer back to.
    if (!tIn.U8(&bTag) || (bTag == OBJ_SERIAL_SHARED_FIRST && !tIn.Le32(&ulId)) ||
        (bTag != OBJ_SERIAL_SINGLE && bTag != OBJ_SERIAL_SHARED_FIRST)) {
        return FALSE;
    }
    size_t nDescriptor = strlen(pstrDescriptor) + 1;
    uint32_t ulMagic = 0;
    uint32_t ulDescriptorSize = 0;
    // Magic, descriptor length and descriptor text must match exactly. The words have no tags of
    // their own, so the descriptor is what vouches for their layout. The length comparison
    // includes the NUL.
    if (!tIn.Le32(&ulMagic) || ulMagic != static_cast<uint32_t>(lMagic) || !tIn.Le32(&ulDescriptorSize) ||
        ulDescriptorSize != nDescriptor) {
        return FALSE;
    }
    const uint8_t *pbDescriptor = tIn.Take(nDescriptor);
    if (pbDescriptor == nullptr || memcmp(pbDescriptor, pstrDescriptor, nDescriptor) != 0) {
        return FALSE;
    }
    for (long l = 0; l < lCount; ++l) {
        if (!tIn.Le32(&aulWords[l])) {
            return FALSE;
        }
    }
    // Leftover bytes make the call fail, so lCount has to be the exact number of words in the
    // record. aulWords may already be filled in that case, so use it only after TRUE.
    return tIn.AtEnd() ? TRUE : FALSE;
}
