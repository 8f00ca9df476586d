/*
 * ndmpservice.h - what the DATA, MOVER, TAPE and SCSI calls share: the
 * check of a channel, the busy flag held for the length of one call and
 * one request/reply exchange with its header and body errors.
 */
#ifndef KT_NDMP_NDMPSERVICE_H
#define KT_NDMP_NDMPSERVICE_H

#include "ndmp.h"

namespace ndmpservice {

inline bool IsChannel(const void *oChannel)
{
    return ObjCheckType(const_cast<void *>(oChannel), NDMP_CHANNEL_MAGIC) != FALSE;
}

/*
 * Sets a busy flag for the life of the guard; the flag is cleared on every
 * way out, whether the exchange succeeded, failed or the channel went down.
 */
class BusyGuard {
public:
    explicit BusyGuard(BooleanT *pbFlag) : m_pbFlag(pbFlag) { *m_pbFlag = TRUE; }
    ~BusyGuard() { *m_pbFlag = FALSE; }
    BusyGuard(const BusyGuard &) = delete;
    BusyGuard &operator=(const BusyGuard &) = delete;

private:
    BooleanT *m_pbFlag;
};

/* One request and its reply; the reply is released with the exchange. */
class Exchange {
public:
    enum Result { eFailed, eHeaderError, eReplied };
    Exchange() = default;
    Exchange(const Exchange &) = delete;
    Exchange &operator=(const Exchange &) = delete;
    ~Exchange() { Drop(); }
    Result Run(NdmpChannelO oChannel, long lMessage, void *oBody)
    {
        Drop();
        if (!NdmpMessageInterchange(&m_oReply, oChannel, lMessage, oBody) || m_oReply == nullptr) {
            m_oReply = nullptr;
            return eFailed;
        }
        m_lHeaderError = m_oReply->oHeader != nullptr ? m_oReply->oHeader->lError : NDMP_XDR_DECODE_ERR;
        return m_lHeaderError != 0 ? eHeaderError : eReplied;
    }
    long HeaderError() const { return m_lHeaderError; }
    void *Body() const { return m_oReply != nullptr ? m_oReply->oBody : nullptr; }
    bool BodyIs(long lMagic) const { return ObjCheckType(Body(), lMagic) != FALSE; }
    template <typename T> T *BodyAs() const { return static_cast<T *>(Body()); }
    /* The error of a reply body that starts with it; a missing body counts as a decode error. */
    long BodyError() const
    {
        void *oBody = Body();
        return oBody != nullptr ? static_cast<NdmpGenericReplyS *>(oBody)->lError : NDMP_XDR_DECODE_ERR;
    }

private:
    void Drop()
    {
        if (m_oReply != nullptr) {
            ObjRelease(m_oReply);
            m_oReply = nullptr;
        }
        m_lHeaderError = 0;
    }
    NdmpMessageO m_oReply = nullptr;
    long m_lHeaderError = 0;
};

/* Releases an object reference when it goes out of scope. */
template <typename T> class Ref {
public:
    Ref() = default;
    explicit Ref(T *o) : m_o(o) {}
    ~Ref() { Reset(); }
    Ref(const Ref &) = delete;
    Ref &operator=(const Ref &) = delete;
    T **Out()
    {
        Reset();
        return &m_o;
    }
    T *Get() const { return m_o; }
    T *operator->() const { return m_o; }
    T *Release()
    {
        T *o = m_o;
        m_o = nullptr;
        return o;
    }
    void Reset()
    {
        if (m_o != nullptr) {
            ObjRelease(m_o);
            m_o = nullptr;
        }
    }

private:
    T *m_o = nullptr;
};

/* The version 4 forms of tape and mover states of any version (new references); false for other classes. */
bool ConvertTapeState(NdmpTapeGetStateReplyO *poState, void *oBody);
bool ConvertMoverState(NdmpMoverGetStateReplyO *poState, void *oBody);

} // namespace ndmpservice

#endif
