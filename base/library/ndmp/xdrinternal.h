/*
 * xdrinternal.h - the compiled templates of an XDR engine and the calls
 * the buffer and channel modules share with the engine.
 */
#ifndef KT_NDMP_XDRINTERNAL_H
#define KT_NDMP_XDRINTERNAL_H

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "coding.h"
#include "xdr.h"

namespace ktxdr {

struct XdrTemplate;

/* One arm of a union: a value, whether it holds a counted array, its class (NULL: no body). */
struct XdrArm {
    long lValue = 0;
    bool bArray = false;
    const XdrTemplate *ptTemplate = nullptr;
};

struct XdrField {
    XdrComponentE eType = eXdrComponentInvalid;
    long lOffset = 0;       /* the field's offset in the object */
    long lObjectOffset = 0; /* a union's object reference */
    bool bUnsigned = false;
    long lSize = 0;         /* a fixed opaque's length */
    long lMinWire = 0;      /* the fewest wire bytes the field takes */
    const XdrTemplate *ptTemplate = nullptr; /* o and A */
    std::vector<XdrArm> vArms;
    bool bHasDefault = false;
    XdrArm tDefault;

    const XdrArm *ArmFor(long lValue) const
    {
        for (const XdrArm &tArm : vArms) {
            if (tArm.lValue == lValue) {
                return &tArm;
            }
        }
        return bHasDefault ? &tDefault : nullptr;
    }
};

struct XdrTemplate {
    long lMagic = 0;
    std::string strName;
    std::vector<XdrField> vFields;
    ObjTemplateT tObjTemplate = nullptr;
    long lMinWire = 0;
};

/* The templates of one engine, by class magic (name look-ups go in magic order). */
struct Engine {
    std::map<uint32_t, std::unique_ptr<XdrTemplate>> m_mapTemplates;
    const XdrTemplate *FindByMagic(long lMagic) const;
    const XdrTemplate *FindByName(const std::string &strName) const;
};

Engine *EngineOf(XdrO oXdr);
bool XdrSendBufferReserve(XdrSendBufferS *ptBuffer, long n);
bool EncodeObject(Engine *ptEngine, XdrSendBufferS *ptBuffer, void *oObject);
void *DecodeObject(Engine *ptEngine, kt::KtReader *ptReader, long lMagic);
void TraceBytes(const kt::KtReader *ptReader);

} // namespace ktxdr

#endif
