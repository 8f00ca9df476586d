/*
 * xdr.cpp - the XDR template engine: compiling object rows into templates,
 * encoding an object into the current record of a send buffer and building
 * an object from the ready record of a receive buffer.
 *
 * Every length and count read from a record is checked against the bytes
 * left in it (padding included, in 64-bit arithmetic) before anything is
 * allocated, and an array count never exceeds the bytes left divided by the
 * smallest wire size of its element, so a record can make the decoder
 * allocate no more than a small multiple of its own size.
 */
#include "xdr.h"

#include <cctype>
#include <cerrno>
#include <climits>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "coding.h"
#include "mem.h"
#include "objwrap.h"
#include "trace.h"
#include "xdrinternal.h"

KT_TRACE_MODULE("XDR")

namespace ktxdr {

/* ------------------------------------------------------------ the engine */

const XdrTemplate *Engine::FindByMagic(long lMagic) const
{
    // The key is the magic cut to 32 bits. XdrTemplateCreate stores with the same cast, so a magic
    // that was sign-extended in a long still finds its entry.
    auto it = m_mapTemplates.find(static_cast<uint32_t>(lMagic));
    return it != m_mapTemplates.end() ? it->second.get() : nullptr;
}

// A linear search, which is enough because names are looked up while templates are compiled;
// encoding and decoding follow the pointers stored then. Should two templates share a name, the
// first one met in the walk is used.
const XdrTemplate *Engine::FindByName(const std::string &strName) const
{
    for (const auto &tEntry : m_mapTemplates) {
        if (tEntry.second->strName == strName) {
            return tEntry.second.get();
        }
    }
    return nullptr;
}

// The gate from the public handle to the engine behind its untyped pointer. The entry points below
// turn a nullptr from here into FALSE or -1.
Engine *EngineOf(XdrO oXdr)
{
    if (!ObjCheckType(oXdr, XDR_MAGIC)) {
        return nullptr;
    }
    return static_cast<Engine *>(oXdr->pEngine);
}

namespace {

void XdrDestructor(void *oObject)
{
    // Counterpart of the new in XdrInitialize. Fields and arms point at other templates of the
    // same engine without owning them, so the templates have to go together, as they do here.
    // Deleting is also fine while pEngine is still null.
    auto *ptXdr = static_cast<XdrS *>(oObject);
    delete static_cast<Engine *>(ptXdr->pEngine);
    ptXdr->pEngine = nullptr;
}

/* ------------------------------------------------------------ compiling */

bool IsNameChar(char c)
{
    // Lower-case letters are left out, so a name in a format string ends at the first one. The
    // ranges are spelled out to keep the result independent of the locale.
    return (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_';
}

/* Memory size and alignment of one descriptor letter, as the object model lays it out. */
bool LetterLayout(const char *pstrComp, long *plSize, long *plAlign)
{
    // The sizes and alignments must agree with the real structures: DescriptorSize adds them up,
    // and XdrTemplateCreate compares the sum with the size given in the object row.
    switch (*pstrComp) {
    case 'b':
    case 'i':
        *plSize = 4;
        *plAlign = 4;
        return true;
    case 'I':
        *plSize = 8;
        *plAlign = 8;
        return true;
    case 's':
    case 'o':
    case 'L':
    case 'l':
    case 'z':
    case 'p':
        *plSize = sizeof(void *);
        *plAlign = alignof(void *);
        return true;
    case 'd':
        *plSize = sizeof(ObjDataFieldT);
        *plAlign = alignof(ObjDataFieldT);
        return true;
    case 'v':
        *plSize = sizeof(ObjViewInfoT);
        *plAlign = alignof(ObjViewInfoT);
        return true;
    // An array of bytes, so it follows the field before it without padding.
    case 'u':
        *plSize = sizeof(UniqueT);
        *plAlign = 1;
        return true;
    // The size is part of the component itself. Like the unique id these are plain bytes and need
    // no alignment.
    case 'n':
    case 'c':
        *plSize = ObjInlineSize(pstrComp);
        *plAlign = 1;
        return true;
    default:
        // An unknown letter has no layout; DescriptorSize stops its walk there.
        return false;
    }
}

/* The size of the field structure a descriptor describes (the object model's rule). */
long DescriptorSize(const char *pstrDescriptor)
{
    // Lays the fields out as a C compiler would: each starts at the next multiple of its
    // alignment, and the end is rounded up to the largest alignment met. An empty descriptor gives
    // 0.
    long lOffset = 0;
    long lMaxAlign = 1;
    for (const char *pstrComp = ObjFirstComponent(pstrDescriptor); *pstrComp != '\0';
         pstrComp = ObjNextComponent(pstrComp)) {
        long lSize = 0;
        long lAlign = 1;
        if (!LetterLayout(pstrComp, &lSize, &lAlign)) {
            // The size reached so far is returned without an error. When the row gives a size, the
            // comparison in XdrTemplateCreate catches the difference.
            break;
        }
        // Rounds up before adding: with 8-byte pointers, a string after one integer starts at (4 +
        // 7) / 8 * 8 = 8 and ends at 16.
        lOffset = (lOffset + lAlign - 1) / lAlign * lAlign + lSize;
        lMaxAlign = std::max(lMaxAlign, lAlign);
    }
    // Tail padding as in sizeof: a pointer followed by an integer ends at 12 and counts as 16.
    return (lOffset + lMaxAlign - 1) / lMaxAlign * lMaxAlign;
}

// Compiles one wire format into one template. Two walks run side by side: One reads the components
// of the format, Take hands out the memory fields of the object descriptor in order and checks
// that their kinds fit. The template is not yet in the engine during this, so after a failure the
// caller can just drop it.
class Compiler {
public:
    Compiler(Engine *ptEngine, XdrTemplate *ptTemplate, const char *pstrName)
        : m_ptEngine(ptEngine), m_ptTemplate(ptTemplate), m_pstrName(pstrName)
    {
        const ObjDbDataT &tDb = ptTemplate->tObjTemplate->tDbData;
        m_ptFields = tDb.atFields;
        m_lFieldCount = tDb.lFieldCount;
    }

    /* Walks the template; false on a format error. */
    bool Compile(const char *pstrXdr)
    {
        // Components are separated by semicolons and empty ones are skipped, so "i;;s;" compiles
        // to an integer and a string.
        const char *p = pstrXdr;
        while (*p != '\0') {
            const char *pstrEnd = strchr(p, ';');
            std::string strComp = pstrEnd != nullptr ? std::string(p, pstrEnd - p) : std::string(p);
            p = pstrEnd != nullptr ? pstrEnd + 1 : p + strlen(p);
            if (strComp.empty()) {
                continue;
            }
            bool bEnded = false;
            if (!One(strComp, &bEnded)) {
                return false;
            }
            // An unknown component letter ends the walk without failing it. Memory fields after it
            // stay uncovered, which ReachedSize makes visible to the caller.
            if (bEnded) {
                break;
            }
        }
        return true;
    }

    /* The memory offset the walk reached: where the first field not covered starts, or the whole size. */
    long ReachedSize() const
    {
        // With three fields and two of them consumed this is the offset of the third. It equals
        // the whole size when the format has covered the descriptor to its end.
        if (m_lNext < m_lFieldCount) {
            return m_ptFields[m_lNext].lObjOffset;
        }
        return DescriptorSize(m_ptTemplate->tObjTemplate->tDbData.pstrDescriptor);
    }

private:
    /* The next descriptor field, which must be of one of the kinds given. */
    bool Take(std::initializer_list<ObjComponentE> aeKinds, const std::string &strComp, long *plOffset,
              const ObjDbFieldT **pptField = nullptr)
    {
        // Wire components and memory fields are paired by position, so a format with more
        // components than the object has fields is an error.
        if (m_lNext >= m_lFieldCount) {
            TraceMessageInline(1, 0, eTraceLevelNormal, "Component '%s' of \"%s\" has no memory field",
                               strComp.c_str(), m_pstrName);
            return false;
        }
        const ObjDbFieldT &tField = m_ptFields[m_lNext];
        // An empty list of kinds accepts whatever field comes next; the memory-only component 'p'
        // relies on this.
        bool bMatch = aeKinds.size() == 0;
        for (ObjComponentE eKind : aeKinds) {
            bMatch = bMatch || tField.eType == eKind;
        }
        if (!bMatch) {
            TraceMessageInline(2, 0, eTraceLevelNormal, "Component '%s' of \"%s\" does not match memory field %ld",
                               strComp.c_str(), m_pstrName, m_lNext + 1);
            return false;
        }
        *plOffset = tField.lObjOffset;
        if (pptField != nullptr) {
            *pptField = &tField;
        }
        // Moves on only after a match. A union calls this twice, so its discriminator and its
        // object have to be neighbours in the descriptor.
        m_lNext++;
        return true;
    }

    /* A NAME directly followed by the end of the component; empty when malformed. */
    static std::string NameAt(const std::string &strComp, size_t nAt)
    {
        // Leading blanks are skipped, then the name has to fill the rest: "o FOO" at 1 gives FOO,
        // while "o FOO " and "o Foo" give an empty string, which the caller reports.
        while (nAt < strComp.size() && (strComp[nAt] == ' ' || strComp[nAt] == '\t')) {
            nAt++;
        }
        size_t nStart = nAt;
        while (nAt < strComp.size() && IsNameChar(strComp[nAt])) {
            nAt++;
        }
        if (nAt != strComp.size()) {
            return std::string();
        }
        return strComp.substr(nStart);
    }

    bool Modifiers(const std::string &strComp, XdrField *ptField)
    {
        // Starts behind the component letter. A 'u' makes the field unsigned, digits are accepted
        // without effect, and other characters are traced and skipped, so a modifier does not make
        // the compilation fail.
        for (size_t n = 1; n < strComp.size(); ++n) {
            char c = strComp[n];
            if (c == 'u') {
                ptField->bUnsigned = true;
            } else if (!isdigit(static_cast<unsigned char>(c))) {
                TraceMessageInline(3, 0, eTraceLevelNormal, "Unknown component modifier '%c'", c);
            }
        }
        return true;
    }

    // Reads one arm of the form VALUE,NAME or DEFAULT,NAME, with an optional A before the name for
    // an array and blanks allowed around the parts. " -1, A FOO " gives value -1, bArray set and
    // the template FOO.
    bool ParseArm(const std::string &strArm, XdrArm *ptArm, bool *pbDefault)
    {
        size_t n = 0;
        auto fnBlanks = [&] {
            while (n < strArm.size() && (strArm[n] == ' ' || strArm[n] == '\t')) {
                n++;
            }
        };
        fnBlanks();
        // After fnBlanks n is at most the length of the string, which compare accepts as a start;
        // at the very end it just finds no match.
        if (strArm.compare(n, 7, "DEFAULT") == 0) {
            *pbDefault = true;
            n += 7;
        } else {
            size_t nStart = n;
            if (n < strArm.size() && strArm[n] == '-') {
                n++;
            }
            while (n < strArm.size() && isdigit(static_cast<unsigned char>(strArm[n]))) {
                n++;
            }
            // Refuses an arm without digits, including a lone minus sign, which strtoll would read
            // as 0.
            if (n == nStart || (n == nStart + 1 && strArm[nStart] == '-')) {
                TraceMessageInline(4, 0, eTraceLevelNormal, "Invalid element '%s'", strArm.c_str());
                return false;
            }
            // strtoll reports overflow through errno but does not clear it on success, so a value
            // left by an earlier call would look like an error.
            errno = 0;
            long long llValue = strtoll(strArm.c_str() + nStart, nullptr, 10);
            // The discriminator travels as one 32-bit word and is an int32_t in memory, so a
            // larger value could not match.
            if (errno != 0 || llValue < INT32_MIN || llValue > INT32_MAX) {
                TraceMessageInline(4, 0, eTraceLevelNormal, "Invalid element '%s'", strArm.c_str());
                return false;
            }
            ptArm->lValue = static_cast<long>(llValue);
        }
        fnBlanks();
        if (n >= strArm.size() || strArm[n] != ',') {
            TraceMessageInline(4, 0, eTraceLevelNormal, "Invalid element '%s'", strArm.c_str());
            return false;
        }
        n++;
        fnBlanks();
        // An A means array only when a blank follows; in "1,ABC" it is the first letter of the
        // name.
        if (n + 1 < strArm.size() && strArm[n] == 'A' && (strArm[n + 1] == ' ' || strArm[n + 1] == '\t')) {
            ptArm->bArray = true;
            n += 1;
            fnBlanks();
        }
        size_t nStart = n;
        while (n < strArm.size() && IsNameChar(strArm[n])) {
            n++;
        }
        std::string strName = strArm.substr(nStart, n - nStart);
        fnBlanks();
        // The name has to be there, be within the length limit and be followed by nothing but
        // blanks.
        if (strName.empty() || n != strArm.size() || static_cast<long>(strName.size()) > XDR_MAX_ARM_NAME) {
            TraceMessageInline(4, 0, eTraceLevelNormal, "Invalid element '%s'", strArm.c_str());
            return false;
        }
        // An arm named NULL has no body: just the discriminator is on the wire, and the object
        // pointer in memory is null.
        if (strName == "NULL" && !ptArm->bArray) {
            ptArm->ptTemplate = nullptr;
            return true;
        }
        // The template named must have been created before this one. As a template enters the
        // engine after it is compiled, it cannot name itself, and references cannot form a circle.
        // The recursion in Encoder and Decoder is therefore as deep as the definitions nest,
        // whatever a record contains.
        ptArm->ptTemplate = m_ptEngine->FindByName(strName);
        if (ptArm->ptTemplate == nullptr) {
            TraceMessageInline(5, 0, eTraceLevelNormal, "Unknown Object '%s'", strName.c_str());
            return false;
        }
        // Decoder::List divides the bytes left by this size to limit the count. An element without
        // wire bytes would mean a division by zero, and no bound on the count at all.
        if (ptArm->bArray && ptArm->ptTemplate->lMinWire <= 0) {
            TraceMessageInline(6, 0, eTraceLevelNormal, "Array of '%s' has no wire form", strName.c_str());
            return false;
        }
        return true;
    }

    // Arms are separated by colons, as in "U0,NULL:1,FOO:DEFAULT,A BAR". Arms with a value are
    // collected in order, and DEFAULT is kept apart for ArmFor to fall back on.
    bool Union(const std::string &strComp, XdrField *ptField)
    {
        std::string strArms = strComp.substr(1);
        size_t nAt = 0;
        bool bAny = false;
        // The comparison includes the end of the string, so a colon at the end, or a U without
        // arms, yields an empty arm that ParseArm refuses.
        while (nAt <= strArms.size()) {
            size_t nColon = strArms.find(':', nAt);
            std::string strArm = strArms.substr(nAt, nColon == std::string::npos ? std::string::npos : nColon - nAt);
            XdrArm tArm;
            bool bDefault = false;
            if (!ParseArm(strArm, &tArm, &bDefault)) {
                TraceMessageInline(7, 0, eTraceLevelNormal, "Failed to get union type '%s'", strComp.c_str());
                return false;
            }
            if (bDefault) {
                ptField->bHasDefault = true;
                ptField->tDefault = tArm;
            } else {
                ptField->vArms.push_back(tArm);
            }
            bAny = true;
            if (nColon == std::string::npos) {
                break;
            }
            nAt = nColon + 1;
        }
        return bAny;
    }

    // An array takes at least its count word, even when empty. An arm without a body adds nothing
    // to the discriminator.
    static long ArmMinWire(const XdrArm &tArm)
    {
        if (tArm.bArray) {
            return 4;
        }
        return tArm.ptTemplate != nullptr ? tArm.ptTemplate->lMinWire : 0;
    }

    // Handles one component: its letter picks the wire type, Take supplies the memory offset, and
    // the finished field is appended at the bottom. The returns in between leave the template's
    // list of fields as it was.
    bool One(const std::string &strComp, bool *pbEnded)
    {
        XdrField tField;
        long lOffset = 0;
        const ObjDbFieldT *ptDbField = nullptr;
        switch (strComp[0]) {
        case 'b':
        case 'i':
        case 'h':
        case 'c':
            tField.eType = strComp[0] == 'b'   ? eXdrComponentBoolean
                           : strComp[0] == 'i' ? eXdrComponentInteger
                           : strComp[0] == 'h' ? eXdrComponentShort
                                               : eXdrComponentChar;
            // These four types take a whole word on the wire and four bytes in memory, however
            // narrow the value is, so integer and boolean memory fields serve for any of them.
            if (!Modifiers(strComp, &tField) ||
                !Take({eObjComponentInteger, eObjComponentBoolean}, strComp, &lOffset)) {
                return false;
            }
            tField.lMinWire = 4;
            break;
        case 'I':
            tField.eType = eXdrComponentInt64;
            if (!Modifiers(strComp, &tField) || !Take({eObjComponentInt64}, strComp, &lOffset)) {
                return false;
            }
            tField.lMinWire = 8;
            break;
        case 's':
            tField.eType = eXdrComponentString;
            if (!Take({eObjComponentString}, strComp, &lOffset)) {
                return false;
            }
            tField.lMinWire = 4;
            break;
        case 'd':
            tField.eType = eXdrComponentData;
            if (!Take({eObjComponentBinaryData}, strComp, &lOffset)) {
                return false;
            }
            tField.lMinWire = 4;
            break;
        case 'p':
            // The field exists in memory alone. It is consumed to keep the two walks in step, and
            // encoder and decoder do not touch it.
            if (!Take({}, strComp, &lOffset)) {
                return false;
            }
            return true; /* memory only: no field */
        case 'n': {
            size_t n = 1;
            while (n < strComp.size() && (strComp[n] == ' ' || strComp[n] == '\t')) {
                n++;
            }
            size_t nStart = n;
            while (n < strComp.size() && isdigit(static_cast<unsigned char>(strComp[n]))) {
                n++;
            }
            long lLength = 0;
            // At most 7 digits are allowed, so strtol cannot overflow; a length of zero is
            // refused.
            if (n == nStart || n != strComp.size() || n - nStart > 7 ||
                (lLength = strtol(strComp.c_str() + nStart, nullptr, 10)) <= 0) {
                TraceMessageInline(8, 0, eTraceLevelNormal, "Failed to parse field size '%s'", strComp.c_str());
                return false;
            }
            tField.eType = eXdrComponentFixed;
            tField.lSize = lLength;
            if (!Take({eObjComponentInlineData}, strComp, &lOffset, &ptDbField)) {
                return false;
            }
            // The encoder copies this many bytes straight out of the object and the decoder
            // straight into it, so a different size in memory would overrun the field or leave
            // part of it out.
            if (ptDbField->lSize != lLength) {
                TraceMessageInline(9, 0, eTraceLevelNormal, "Fixed opaque '%s' of \"%s\" holds %ld bytes in memory",
                                   strComp.c_str(), m_pstrName, ptDbField->lSize);
                return false;
            }
            // Opaque bytes are padded to a multiple of four on the wire: 6 bytes take 8.
            tField.lMinWire = XDR_PADDED(lLength);
            break;
        }
        case 'o':
        case 'A': {
            bool bArray = strComp[0] == 'A';
            // The name starts right behind the letter, so "AFOO" and "A FOO" both mean an array of
            // FOO.
            std::string strName = NameAt(strComp, 1);
            if (strName.empty()) {
                TraceMessageInline(10, 0, eTraceLevelNormal, "Invalid object name in '%s'", strComp.c_str());
                return false;
            }
            tField.ptTemplate = m_ptEngine->FindByName(strName);
            if (tField.ptTemplate == nullptr) {
                if (bArray) {
                    TraceMessageInline(11, 0, eTraceLevelNormal, "Failed to get array template '%s'",
                                       strName.c_str());
                } else {
                    TraceMessageInline(12, 0, eTraceLevelNormal, "Cannot find template for '%s'", strName.c_str());
                }
                return false;
            }
            if (bArray && tField.ptTemplate->lMinWire <= 0) {
                TraceMessageInline(6, 0, eTraceLevelNormal, "Array of '%s' has no wire form", strName.c_str());
                return false;
            }
            tField.eType = bArray ? eXdrComponentArray : eXdrComponentObject;
            // Object and list are both held by a link in memory; the list's class is checked
            // later, by Encoder::Array.
            if (!Take({eObjComponentForwardLink}, strComp, &lOffset)) {
                return false;
            }
            // An array may be empty and is then just its count. A nested object has no marker for
            // being absent, so its full minimum counts.
            tField.lMinWire = bArray ? 4 : tField.ptTemplate->lMinWire;
            break;
        }
        case 'U': {
            tField.eType = eXdrComponentUnion;
            if (!Union(strComp, &tField)) {
                return false;
            }
            long lObjectOffset = 0;
            // The wire has the discriminator followed by the body, and in memory there are an
            // integer and a link to match. The integer's offset becomes lOffset, the link's
            // lObjectOffset.
            if (!Take({eObjComponentInteger}, strComp, &lOffset) ||
                !Take({eObjComponentForwardLink}, strComp, &lObjectOffset)) {
                return false;
            }
            tField.lObjectOffset = lObjectOffset;
            // The smallest arm counts, because a lower bound has to hold whichever arm a record
            // uses. Arms of 24 bytes and an array give 4 + 4 = 8; with a NULL arm among them it is
            // 4 + 0.
            long lMin = LONG_MAX;
            for (const XdrArm &tArm : tField.vArms) {
                lMin = std::min(lMin, ArmMinWire(tArm));
            }
            if (tField.bHasDefault) {
                lMin = std::min(lMin, ArmMinWire(tField.tDefault));
            }
            tField.lMinWire = 4 + (lMin == LONG_MAX ? 0 : lMin);
            break;
        }
        default:
            TraceMessageInline(13, 0, eTraceLevelNormal, "Invalid component %c", strComp[0]);
            *pbEnded = true;
            return true;
        }
        tField.lOffset = lOffset;
        // The sum over the fields is the smallest size of the whole object on the wire. Templates
        // that refer to this one build their own minimum from it, and Decoder::List limits array
        // counts with it.
        m_ptTemplate->lMinWire += tField.lMinWire;
        m_ptTemplate->vFields.push_back(std::move(tField));
        return true;
    }

    Engine *m_ptEngine;
    XdrTemplate *m_ptTemplate;
    const char *m_pstrName;
    const ObjDbFieldT *m_ptFields = nullptr;
    long m_lFieldCount = 0;
    // Index of the next memory field to hand out. It only moves forward, so a memory field belongs
    // to one component at most.
    long m_lNext = 0;
};

/* ------------------------------------------------------------- encoding */

class Encoder {
public:
    // Appends to the record under construction at lPosition, growing the buffer on demand. When a
    // field fails, the bytes written before it stay in the buffer and lPosition is not put back.
    explicit Encoder(XdrSendBufferS *ptBuffer) : m_ptBuffer(ptBuffer) {}

    bool Object(const XdrTemplate *ptTemplate, const void *oObject)
    {
        const auto *pb = static_cast<const ByteT *>(oObject);
        // The order of the fields in the template is the order on the wire. Field gets the start
        // of the object as well as the slot, since a union has its second part in another place.
        for (const XdrField &tField : ptTemplate->vFields) {
            if (!Field(tField, pb + tField.lOffset, pb)) {
                return false;
            }
        }
        return true;
    }

private:
    bool Need(long n)
    {
        /* Room left is the common case, checked here before the call that grows the buffer. */
        if (n >= 0 && m_ptBuffer->tBuffer.lSize - m_ptBuffer->lPosition >= n) {
            return true;
        }
        return XdrSendBufferReserve(m_ptBuffer, n);
    }
    bool Word(uint32_t u)
    {
        if (!Need(4)) {
            return false;
        }
        kt::PutBe32(static_cast<ByteT *>(m_ptBuffer->tBuffer.pData) + m_ptBuffer->lPosition, u);
        m_ptBuffer->lPosition += 4;
        return true;
    }
    bool Opaque(const void *p, long lLength)
    {
        long lPadded = XDR_PADDED(lLength);
        if (!Need(lPadded)) {
            return false;
        }
        // The address is worked out after Need because growing replaces the block; a pointer taken
        // earlier could point into freed memory.
        ByteT *pbAt = static_cast<ByteT *>(m_ptBuffer->tBuffer.pData) + m_ptBuffer->lPosition;
        // For length zero p may be null, which memcpy does not allow even when no bytes are
        // copied.
        if (lLength > 0) {
            memcpy(pbAt, p, static_cast<size_t>(lLength));
        }
        // Padding is written as zeros since the buffer comes uncleared. A length of 5 is followed
        // by three zero bytes.
        memset(pbAt + lLength, 0, static_cast<size_t>(lPadded - lLength));
        m_ptBuffer->lPosition += static_cast<int32_t>(lPadded);
        return true;
    }
    bool Counted(const void *p, long lLength)
    {
        // The length is checked before it is narrowed to 32 bits. A null pointer is fine with
        // length zero and is sent as the single word 00000000.
        if (lLength < 0 || lLength > XDR_MAX_RECORD_SIZE || (lLength > 0 && p == nullptr)) {
            TraceMessageInline(20, 0, eTraceLevelNormal, "Invalid length %ld to encode", lLength);
            return false;
        }
        return Word(static_cast<uint32_t>(lLength)) && Opaque(p, lLength);
    }
    bool Item(const XdrTemplate *ptTemplate, void *oItem, const char *pstrMessage)
    {
        // Object reads at raw offsets, so an object of another class would be read as if it had
        // this layout. pstrMessage is a format with two %s, the class found and the one expected.
        if (!ObjCheckType(oItem, ptTemplate->lMagic)) {
            TraceMessageInline(21, 0, eTraceLevelNormal, pstrMessage, ObjNameFromObject(oItem),
                               ptTemplate->strName.c_str());
            return false;
        }
        return Object(ptTemplate, oItem);
    }
    bool Array(const XdrTemplate *ptTemplate, void *oList)
    {
        // A null list and an empty one look the same on the wire. The decoder creates a list in
        // both cases, so null comes back as an empty list.
        if (oList == nullptr) {
            return Word(0);
        }
        if (!ObjCheckType(oList, LIST_MAGIC)) {
            TraceMessageInline(22, 0, eTraceLevelNormal, "Failed to provide a list for a XDR array");
            return false;
        }
        auto *ptList = static_cast<ListS *>(oList);
        // The count goes out ahead of the items, so it has to equal the number of nodes walked
        // below; the receiver has nothing else to find the end of the array.
        if (!Word(static_cast<uint32_t>(ptList->lItemCount))) {
            return false;
        }
        for (ListNodeO oNode = ptList->oFirst; oNode != nullptr; oNode = oNode->oNext) {
            if (!Item(ptTemplate, oNode->oData, "Invalid Send Array Item '%s' not '%s'")) {
                return false;
            }
        }
        return true;
    }
    static bool InRange(const XdrField &tField, int32_t lValue)
    {
        // For 16 bits the range is -32768 to 32767, or 0 to 65535 when unsigned; for 8 bits it is
        // -128 to 127, or 0 to 255.
        long lBits = tField.eType == eXdrComponentShort ? 16 : 8;
        long lMin = tField.bUnsigned ? 0 : -(1L << (lBits - 1));
        long lMax = tField.bUnsigned ? (1L << lBits) - 1 : (1L << (lBits - 1)) - 1;
        return lValue >= lMin && lValue <= lMax;
    }
    bool Field(const XdrField &tField, const ByteT *pbSlot, const ByteT *pbObject)
    {
        switch (tField.eType) {
        case eXdrComponentBoolean: {
            // Slots are plain byte addresses inside the object; memcpy reads them without casting
            // the pointer to another type.
            int32_t l;
            memcpy(&l, pbSlot, 4);
            return Word(l != 0 ? 1 : 0);
        }
        case eXdrComponentInteger: {
            int32_t l;
            memcpy(&l, pbSlot, 4);
            return Word(static_cast<uint32_t>(l));
        }
        case eXdrComponentShort:
        case eXdrComponentChar: {
            int32_t l;
            memcpy(&l, pbSlot, 4);
            // The value would fit the wire word, but the decoder keeps just the low 16 or 8 bits.
            // It is refused here instead of arriving changed.
            if (!InRange(tField, l)) {
                TraceMessageInline(23, 0, eTraceLevelNormal, "Value %ld does not fit a%s %s field",
                                   static_cast<long>(l), tField.bUnsigned ? "n unsigned" : " signed",
                                   tField.eType == eXdrComponentShort ? "16-bit" : "8-bit");
                return false;
            }
            return Word(static_cast<uint32_t>(l));
        }
        case eXdrComponentInt64: {
            int64_t ll;
            memcpy(&ll, pbSlot, 8);
            // The high word goes first. The shift is done on the unsigned value so that the sign
            // bit is moved like the others.
            return Word(static_cast<uint32_t>(static_cast<uint64_t>(ll) >> 32)) &&
                   Word(static_cast<uint32_t>(static_cast<uint64_t>(ll)));
        }
        case eXdrComponentString: {
            const char *pstr;
            memcpy(&pstr, pbSlot, sizeof(pstr));
            // A null string is sent with length zero and is decoded as an empty string, not as
            // null.
            long lLength = pstr != nullptr ? static_cast<long>(strlen(pstr)) : 0;
            return Counted(pstr, lLength);
        }
        case eXdrComponentData: {
            ObjDataFieldT tData;
            memcpy(&tData, pbSlot, sizeof(tData));
            return Counted(tData.pData, tData.lSize);
        }
        case eXdrComponentFixed:
            return Opaque(pbSlot, tField.lSize);
        case eXdrComponentObject: {
            void *oSub;
            memcpy(&oSub, pbSlot, sizeof(oSub));
            // The wire has no way to say that a plain nested object is absent, so a null one fails
            // the whole encoding. Optional objects need a union with a NULL arm.
            if (oSub == nullptr) {
                return false;
            }
            return Item(tField.ptTemplate, oSub, "Invalid Send Object Item '%s' not '%s'");
        }
        case eXdrComponentArray: {
            void *oList;
            memcpy(&oList, pbSlot, sizeof(oList));
            return Array(tField.ptTemplate, oList);
        }
        case eXdrComponentUnion: {
            int32_t lDisc;
            void *oSub;
            memcpy(&lDisc, pbSlot, 4);
            // The link is found from the start of the object; pbSlot leads to the discriminator.
            memcpy(&oSub, pbObject + tField.lObjectOffset, sizeof(oSub));
            const XdrArm *ptArm = tField.ArmFor(lDisc);
            if (ptArm == nullptr) {
                TraceMessageInline(24, 0, eTraceLevelNormal, "Invalid union discrminator %ld",
                                   static_cast<long>(lDisc));
                return false;
            }
            if (ptArm->bArray) {
                return Word(static_cast<uint32_t>(lDisc)) && Array(ptArm->ptTemplate, oSub);
            }
            // For an arm without a body an object that is set is refused, since it would be
            // dropped without the receiver knowing.
            if (ptArm->ptTemplate == nullptr) {
                if (oSub != nullptr) {
                    TraceMessageInline(25, 0, eTraceLevelNormal, "Discriminator %ld does not match object '%s'",
                                       static_cast<long>(lDisc), ObjNameFromObject(oSub));
                    return false;
                }
                return Word(static_cast<uint32_t>(lDisc));
            }
            // Object and discriminator have to agree, and this is checked before the discriminator
            // is written. A null object fails too, being of no class.
            if (!ObjCheckType(oSub, ptArm->ptTemplate->lMagic)) {
                TraceMessageInline(25, 0, eTraceLevelNormal, "Discriminator %ld does not match object '%s'",
                                   static_cast<long>(lDisc), oSub != nullptr ? ObjNameFromObject(oSub) : "NULL");
                return false;
            }
            return Word(static_cast<uint32_t>(lDisc)) && Object(ptArm->ptTemplate, oSub);
        }
        default:
            return false;
        }
    }

    XdrSendBufferS *m_ptBuffer;
};

/* ------------------------------------------------------------- decoding */

class Decoder {
public:
    explicit Decoder(kt::KtReader *ptReader) : m_ptReader(ptReader) {}

    /* A new object of the template's class, or nullptr (nothing left allocated). */
    void *Object(const XdrTemplate *ptTemplate)
    {
        // Fills a new object field by field. What a field allocates is stored in its slot even
        // when the field then fails, so releasing the object on an error takes the parts decoded
        // so far with it.
        void *oObject = ObjTemplateNewInstanceFromPool(ptTemplate->tObjTemplate, MemGetDefaultPoolId());
        if (oObject == nullptr) {
            return nullptr;
        }
        auto *pb = static_cast<ByteT *>(oObject);
        for (const XdrField &tField : ptTemplate->vFields) {
            if (!Field(tField, pb + tField.lOffset, pb)) {
                ObjReleaseInternal(&oObject);
                return nullptr;
            }
        }
        return oObject;
    }

private:
    bool Word(uint32_t *pu)
    {
        if (!m_ptReader->Be32(pu)) {
            return RanOff();
        }
        return true;
    }
    bool RanOff()
    {
        TraceMessageInline(30, 0, eTraceLevelNormal, "Ran off the end of the record decoding object");
        return false;
    }
    /* The bytes of a counted item after its length word, checked before anything is allocated. */
    const uint8_t *CountedBytes(uint32_t uLength)
    {
        // In 32 bits a length of 0xFFFFFFFF plus 3 would wrap to 2 and round down to 0, passing
        // the check. In 64 bits it becomes 0x100000000 and is refused.
        uint64_t ullPadded = (static_cast<uint64_t>(uLength) + 3) / 4 * 4;
        if (ullPadded > m_ptReader->Left()) {
            RanOff();
            return nullptr;
        }
        // Takes the padding too, so the next field starts on a word boundary; the padding bytes
        // themselves are not looked at.
        return m_ptReader->Take(static_cast<size_t>(ullPadded));
    }
    bool List(const XdrTemplate *ptTemplate, void **poList)
    {
        uint32_t uCount = 0;
        if (!Word(&uCount)) {
            return false;
        }
        int32_t lCount = static_cast<int32_t>(uCount);
        // Dividing avoids the overflow that count times size could have. With 20 bytes left and
        // elements of at least 8 bytes, 20 / 8 allows 2, so a count of 3 is refused before the
        // list is created. The compiler has made sure that lMinWire is above zero.
        if (lCount > 0 && static_cast<uint64_t>(lCount) > m_ptReader->Left() / static_cast<uint64_t>(ptTemplate->lMinWire)) {
            TraceMessageInline(31, 0, eTraceLevelNormal, "Array of %ld '%s' cannot fit the %ld bytes left",
                               static_cast<long>(lCount), ptTemplate->strName.c_str(),
                               static_cast<long>(m_ptReader->Left()));
            return false;
        }
        ListO oList = nullptr;
        if (!ListCreateFromPool(&oList, ptTemplate->lMagic, MemGetDefaultPoolId())) {
            return false;
        }
        *poList = oList; /* owned by the object from here on */
        for (int32_t l = 0; l < lCount; ++l) {
            void *oItem = Object(ptTemplate);
            // On success the list takes the item over. If the push fails and oItem is still set,
            // the item belongs to nobody else and is released here; the list goes with its owner.
            if (oItem == nullptr || !ListPushLastItemInternal(oList, &oItem)) {
                if (oItem != nullptr) {
                    ObjReleaseInternal(&oItem);
                }
                return false;
            }
        }
        return true;
    }
    bool Field(const XdrField &tField, ByteT *pbSlot, ByteT *pbObject)
    {
        switch (tField.eType) {
        case eXdrComponentBoolean:
        case eXdrComponentInteger:
        case eXdrComponentShort:
        case eXdrComponentChar: {
            uint32_t u = 0;
            if (!Word(&u)) {
                return false;
            }
            int32_t l = static_cast<int32_t>(u);
            if (tField.eType == eXdrComponentBoolean) {
                l = u != 0 ? 1 : 0;
            } else if (tField.eType == eXdrComponentShort) {
                // Just the low 16 bits count: a word of 0000FFFF becomes 65535 when unsigned and
                // -1 when signed. The 8-bit case works the same way.
                l = tField.bUnsigned ? static_cast<int32_t>(u & 0xFFFFU) : static_cast<int16_t>(u & 0xFFFFU);
            } else if (tField.eType == eXdrComponentChar) {
                l = tField.bUnsigned ? static_cast<int32_t>(u & 0xFFU) : static_cast<int8_t>(u & 0xFFU);
            }
            memcpy(pbSlot, &l, 4);
            return true;
        }
        case eXdrComponentInt64: {
            uint32_t uHigh = 0;
            uint32_t uLow = 0;
            if (!Word(&uHigh) || !Word(&uLow)) {
                return false;
            }
            // Both halves are joined as unsigned numbers, so the low word is not sign-extended
            // over the high one.
            int64_t ll = static_cast<int64_t>((static_cast<uint64_t>(uHigh) << 32) | uLow);
            memcpy(pbSlot, &ll, 8);
            return true;
        }
        case eXdrComponentString: {
            uint32_t uLength = 0;
            const uint8_t *pbBytes = nullptr;
            if (!Word(&uLength) || (pbBytes = CountedBytes(uLength)) == nullptr) {
                return false;
            }
            // One byte more for the terminator that the wire does not carry. The block needs no
            // clearing because it is overwritten to its last byte.
            auto *pstr = static_cast<char *>(MemAllocateFromPoolUncleared(static_cast<long>(uLength) + 1, MemGetDefaultPoolId()));
            if (pstr == nullptr) {
                return false;
            }
            memcpy(pstr, pbBytes, uLength);
            pstr[uLength] = '\0';
            memcpy(pbSlot, &pstr, sizeof(pstr));
            return true;
        }
        case eXdrComponentData: {
            uint32_t uLength = 0;
            const uint8_t *pbBytes = nullptr;
            if (!Word(&uLength) || (pbBytes = CountedBytes(uLength)) == nullptr) {
                return false;
            }
            ObjDataFieldT tData = {0, nullptr};
            // Data of length zero gets no block and stays null with size 0, which Encoder::Counted
            // accepts again.
            if (uLength > 0) {
                tData.pData = MemAllocateFromPoolUncleared(static_cast<long>(uLength), MemGetDefaultPoolId());
                if (tData.pData == nullptr) {
                    return false;
                }
                memcpy(tData.pData, pbBytes, uLength);
                tData.lSize = static_cast<long>(uLength);
            }
            memcpy(pbSlot, &tData, sizeof(tData));
            return true;
        }
        case eXdrComponentFixed: {
            // The length comes from the template; there is no length word on the wire.
            // CountedBytes still checks it, with padding, against the bytes left.
            const uint8_t *pbBytes = CountedBytes(static_cast<uint32_t>(tField.lSize));
            if (pbBytes == nullptr) {
                return false;
            }
            memcpy(pbSlot, pbBytes, static_cast<size_t>(tField.lSize));
            return true;
        }
        case eXdrComponentObject: {
            void *oSub = Object(tField.ptTemplate);
            // Stored before the result is looked at: on failure the slot holds null, which is what
            // the release of the outer object finds.
            memcpy(pbSlot, &oSub, sizeof(oSub));
            return oSub != nullptr;
        }
        case eXdrComponentArray: {
            void *oList = nullptr;
            bool bOk = List(tField.ptTemplate, &oList);
            // The list is stored even when it is incomplete, so that the object owns it and its
            // release frees the items already decoded.
            memcpy(pbSlot, &oList, sizeof(oList));
            return bOk;
        }
        case eXdrComponentUnion: {
            uint32_t uDisc = 0;
            if (!Word(&uDisc)) {
                return false;
            }
            int32_t lDisc = static_cast<int32_t>(uDisc);
            memcpy(pbSlot, &lDisc, 4);
            // Arms are chosen by value, with the default arm if the union has one. Without a match
            // the length of the body is unknown, so the rest of the record cannot be decoded; it
            // is dumped and the object given up.
            const XdrArm *ptArm = tField.ArmFor(lDisc);
            if (ptArm == nullptr) {
                TraceMessageInline(32, 0, eTraceLevelNormal, "Invalid discriminator '%ld'", static_cast<long>(lDisc));
                TraceBytes(m_ptReader);
                return false;
            }
            void *oSub = nullptr;
            bool bOk = true;
            if (ptArm->bArray) {
                bOk = List(ptArm->ptTemplate, &oSub);
            } else if (ptArm->ptTemplate != nullptr) {
                oSub = Object(ptArm->ptTemplate);
                bOk = oSub != nullptr;
            }
            // Also written for an arm without a body, as null, and for a failed array, whose
            // partial list then goes with the object.
            memcpy(pbObject + tField.lObjectOffset, &oSub, sizeof(oSub));
            return bOk;
        }
        default:
            return false;
        }
    }

    kt::KtReader *m_ptReader;
};

} // namespace

/* Grows the encoding buffer for n more bytes: 2 x capacity + 512, or enough when that is short. */
bool XdrSendBufferReserve(XdrSendBufferS *ptBuffer, long n)
{
    // tBuffer.lSize is the capacity of the block and lPosition the number of bytes used, so the
    // room left is the difference between the two.
    long lCapacity = ptBuffer->tBuffer.lSize;
    long lPosition = ptBuffer->lPosition;
    if (lCapacity - lPosition >= n) {
        return true;
    }
    // The mark lies in the same buffer ahead of the body, so the limit is the record cap plus the
    // size of the mark.
    if (n < 0 || lPosition + n > XDR_MAX_RECORD_SIZE + XDR_RECORD_MARK_SIZE) {
        TraceMessageInline(40, 0, eTraceLevelNormal, "Record of more than %ld bytes refused",
                           static_cast<long>(XDR_MAX_RECORD_SIZE));
        return false;
    }
    long lNew = 2 * lCapacity + 512;
    // With capacity 1024, position 1000 and n = 100 the doubled 2560 is enough. With n = 5000 it
    // is not, and 1024 + 5000 + 512 = 6536 is used; that covers the request because the position
    // does not exceed the capacity.
    if (lPosition + n > lNew) {
        lNew = lCapacity + n + 512;
    }
    void *pNew = MemAllocateFromPoolUncleared(lNew, MemGetDefaultPoolId());
    if (pNew == nullptr) {
        return false;
    }
    if (lPosition > 0) {
        // Only the bytes already encoded are moved; the rest of the new block stays uncleared and
        // is filled as encoding goes on.
        memcpy(pNew, ptBuffer->tBuffer.pData, static_cast<size_t>(lPosition));
    }
    // The old block is freed after the copy. When the allocation fails the function has returned
    // by now, and the buffer still has its old contents.
    MemFreeInternal(&ptBuffer->tBuffer.pData);
    ptBuffer->tBuffer.pData = pNew;
    ptBuffer->tBuffer.lSize = lNew;
    return true;
}

// Dumps what is left of the record without consuming it: PeekAt reads at the current offset and
// the reader is const.
void TraceBytes(const kt::KtReader *ptReader)
{
    size_t nLeft = ptReader->Left();
    TraceMessageInline(33, 0, eTraceLevelNormal, "%ld bytes in Xdr Receive Buffer", static_cast<long>(nLeft));
    std::vector<uint8_t> vBytes(nLeft);
    if (!ptReader->PeekAt(ptReader->Offset(), vBytes.data(), nLeft)) {
        return;
    }
    // 16 bytes a line and at most 4096 bytes, which is 256 lines, so a large record cannot flood
    // the trace. The line above still gives the full number.
    for (size_t n = 0; n < nLeft && n < 4096; n += 16) {
        std::string strLine;
        char acHex[8];
        for (size_t m = n; m < n + 16 && m < nLeft; ++m) {
            snprintf(acHex, sizeof(acHex), "%02x ", vBytes[m]);
            strLine += acHex;
        }
        TraceMessageInline(34, 0, eTraceLevelNormal, "%s", strLine.c_str());
    }
}

bool EncodeObject(Engine *ptEngine, XdrSendBufferS *ptBuffer, void *oObject)
{
    // The class comes from the object itself, so the caller does not name a template. An object
    // whose class was never defined in this engine is refused before a byte is written.
    long lMagic = 0;
    if (!ObjGetMagic(oObject, &lMagic)) {
        TraceMessageInline(41, 0, eTraceLevelNormal, "Failed to read magic from object at %p", oObject);
        return false;
    }
    const XdrTemplate *ptTemplate = ptEngine->FindByMagic(lMagic);
    if (ptTemplate == nullptr) {
        TraceMessageInline(42, 0, eTraceLevelNormal, "Failed to find XDR template from object '%s'",
                           ObjNameFromObject(oObject));
        return false;
    }
    Encoder tEncoder(ptBuffer);
    return tEncoder.Object(ptTemplate, oObject);
}

void *DecodeObject(Engine *ptEngine, kt::KtReader *ptReader, long lMagic)
{
    // A record does not say what it contains, so the caller has to know the class it expects and
    // pass its magic.
    const XdrTemplate *ptTemplate = ptEngine->FindByMagic(lMagic);
    if (ptTemplate == nullptr) {
        TraceMessageInline(43, 0, eTraceLevelNormal, "Failed to find XDR template from object %s",
                           ObjNameFromMagic(lMagic));
        return nullptr;
    }
    Decoder tDecoder(ptReader);
    return tDecoder.Object(ptTemplate);
}

} // namespace ktxdr

using namespace ktxdr;

// Adds one class: the object template comes first, as it supplies the fields, then the wire format
// is compiled against it. A size of -1 switches off both size checks. The engine is changed in the
// last step alone, so a failed call leaves its set of templates as it was.
BooleanT XdrTemplateCreate(XdrO oXdr, long lSize, long lMagic, const char *pstrName, const char *pstrObjFormat,
                           const char *pstrXdrFormat)
{
    Engine *ptEngine = EngineOf(oXdr);
    if (ptEngine == nullptr || pstrName == nullptr || pstrObjFormat == nullptr || pstrXdrFormat == nullptr ||
        !OBJ_MAGIC_IS_VALID(lMagic)) {
        TraceMessageInline(50, 0, eTraceLevelNormal, "Invalid parameters");
        return FALSE;
    }
    if (lSize != -1) {
        // Compares the layout worked out from the descriptor with the size in the row. A
        // difference means that structure and descriptor have drifted apart and that the offsets
        // could not be trusted.
        long lComputed = DescriptorSize(pstrObjFormat);
        if (lComputed != lSize) {
            TraceMessageInline(51, 0, eTraceLevelNormal, "Xdr Template Error, computed size %ld given %ld for \"%s\"",
                               lComputed, lSize, pstrName);
            return FALSE;
        }
    }
    ObjTemplateT tObjTemplate = nullptr;
    if (!ObjTemplateCreateInternal(&tObjTemplate, lSize, lMagic, pstrObjFormat, nullptr) ||
        tObjTemplate == nullptr) {
        TraceMessageInline(52, 0, eTraceLevelNormal, "Xdr Template Error, format error in <%s>", pstrObjFormat);
        return FALSE;
    }
    // A class already known is a success and keeps its first definition; the new wire format is
    // not even compiled. Rows may thus be shared between several tables.
    if (ptEngine->FindByMagic(lMagic) != nullptr) {
        return TRUE;
    }
    auto ptTemplate = std::make_unique<XdrTemplate>();
    ptTemplate->lMagic = lMagic;
    ptTemplate->strName = pstrName;
    ptTemplate->tObjTemplate = tObjTemplate;
    Compiler tCompiler(ptEngine, ptTemplate.get(), pstrName);
    if (!tCompiler.Compile(pstrXdrFormat)) {
        TraceMessageInline(53, 0, eTraceLevelNormal, "Xdr Template Error, format error in <%s>", pstrXdrFormat);
        return FALSE;
    }
    // When a size is given, the wire format has to cover the descriptor to its end. A field that
    // is not sent must be named with 'p', otherwise the walk stops short and the row is refused.
    long lReached = tCompiler.ReachedSize();
    long lWhole = DescriptorSize(pstrObjFormat);
    if (lSize != -1 && lReached != lWhole) {
        TraceMessageInline(51, 0, eTraceLevelNormal, "Xdr Template Error, computed size %ld given %ld for \"%s\"",
                           lReached, lSize, pstrName);
        return FALSE;
    }
    // From here on the engine owns the template, and later rows can refer to it by name. Templates
    // are held by pointer, so the addresses kept in fields and arms stay valid while the map
    // grows.
    ptEngine->m_mapTemplates[static_cast<uint32_t>(lMagic)] = std::move(ptTemplate);
    return TRUE;
}

BooleanT XdrAddDefinitions(XdrO oXdr, const XdrObjectDefinitionT *atObjects)
{
    if (EngineOf(oXdr) == nullptr || atObjects == nullptr) {
        TraceMessageInline(54, 0, eTraceLevelNormal, "Invalid parameters");
        return FALSE;
    }
    // The table ends at a row without a name. Rows are handled in order, so a class used by
    // another has to come first. After a failing row the ones before it stay defined.
    for (const XdrObjectDefinitionT *ptRow = atObjects; ptRow->pstrName != nullptr; ++ptRow) {
        if (!XdrTemplateCreate(oXdr, ptRow->lSize, ptRow->lMagic, ptRow->pstrName, ptRow->pstrObjFormat,
                               ptRow->pstrXdrFormat)) {
            TraceMessageInline(55, 0, eTraceLevelNormal, "Error Creating template");
            return FALSE;
        }
    }
    return TRUE;
}

// Creates the handle, its engine and the channel list, then adds the rows if a table is given. On
// failure the caller's pointer stays null, as it is set at the very end.
BooleanT XdrInitialize(XdrO *poXdr, const XdrObjectDefinitionT *atObjects)
{
    if (poXdr == nullptr) {
        TraceMessageInline(56, 0, eTraceLevelNormal, "Invalid parameters");
        return FALSE;
    }
    *poXdr = nullptr;
    XdrO oXdr = nullptr;
    if (!ObjCreate(&oXdr, XdrS, XDR_MAGIC, XDR_DESCRIPTOR, XdrDestructor, MemGetDefaultPoolId())) {
        return FALSE;
    }
    oXdr->pEngine = new Engine();
    if (!ListCreateFromPool(&oXdr->oChannels, XDR_CHANNEL_MAGIC, MemGetDefaultPoolId()) ||
        (atObjects != nullptr && !XdrAddDefinitions(oXdr, atObjects))) {
        // Releasing the object runs XdrDestructor, which deletes the engine and the templates
        // created so far.
        ObjRelease(oXdr);
        return FALSE;
    }
    *poXdr = oXdr;
    return TRUE;
}

BooleanT XdrHasTemplate(XdrO oXdr, long lMagic)
{
    Engine *ptEngine = EngineOf(oXdr);
    // An invalid handle and an unknown class both give FALSE.
    return ptEngine != nullptr && ptEngine->FindByMagic(lMagic) != nullptr ? TRUE : FALSE;
}

long XdrMinimumWireSize(XdrO oXdr, long lMagic)
{
    Engine *ptEngine = EngineOf(oXdr);
    const XdrTemplate *ptTemplate = ptEngine != nullptr ? ptEngine->FindByMagic(lMagic) : nullptr;
    // -1 stands for an unknown class or an invalid handle, which keeps it apart from 0, the size
    // of a class without wire fields.
    return ptTemplate != nullptr ? ptTemplate->lMinWire : -1;
}
