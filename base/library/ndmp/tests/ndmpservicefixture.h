/*
 * ndmpservicefixture.h - what the DATA, MOVER and TAPE tests share: a
 * scripted server that answers a list of expected requests with replies
 * laid out here word by word, the words of request bodies, and the texts
 * of the direct log.
 */
#ifndef KT_NDMP_TESTS_NDMPSERVICEFIXTURE_H
#define KT_NDMP_TESTS_NDMPSERVICEFIXTURE_H

#include <memory>
#include <mutex>

#include "mem.h"
#include "ndmpfixture.h"

/* One expected request code and the reply body (without header) it gets. */
struct Step {
    uint32_t uMessage;
    Bytes vReply;
    uint32_t uHeaderError = 0;
    bool bHangUp = false; /* close the connection instead of answering */
};

inline Bytes Words(std::initializer_list<uint32_t> tWords)
{
    Bytes v;
    for (uint32_t u : tWords) {
        Put32(&v, u);
    }
    return v;
}

inline Bytes operator+(Bytes a, const Bytes &b)
{
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

inline Bytes Text(const std::string &s)
{
    Bytes v;
    PutString(&v, s);
    return v;
}

/* Counted opaque bytes. */
inline Bytes Opaque(size_t n, uint8_t bFill)
{
    Bytes v;
    Put32(&v, static_cast<uint32_t>(n));
    v.insert(v.end(), n, bFill);
    while (v.size() % 4 != 0) {
        v.push_back(0);
    }
    return v;
}

/* What a scripted session saw: the requests in order, and whether they came as the script expected. */
struct Script {
    std::mutex tLock;
    std::vector<Bytes> vRequests;
    std::atomic<bool> bOk{true};
    std::atomic<bool> bDone{false};
    std::vector<Bytes> Requests()
    {
        std::lock_guard<std::mutex> tGuard(tLock);
        return vRequests;
    }
};

/*
 * Serves a greeting of a version, CONNECT_OPEN and then the steps in order;
 * afterwards it keeps every further request (CONNECT_CLOSE among them)
 * until the client hangs up.
 */
inline void Serve(ScriptServer &tServer, uint32_t uVersion, const std::vector<Step> &vSteps,
                  std::shared_ptr<Script> ptScript)
{
    tServer.Run([uVersion, vSteps, ptScript](ScriptServer &s) {
        s.Send(Greeting(++s.m_uSequence, 0, uVersion));
        if (!s.AcceptOpen()) {
            ptScript->bOk = false;
            ptScript->bDone = true;
            return;
        }
        for (const Step &tStep : vSteps) {
            Bytes v = s.Read();
            if (Get32(v, 12) != tStep.uMessage) {
                printf("expected request %x, got %x\n", tStep.uMessage, Get32(v, 12));
                ptScript->bOk = false;
                ptScript->bDone = true;
                return;
            }
            {
                std::lock_guard<std::mutex> tGuard(ptScript->tLock);
                ptScript->vRequests.push_back(v);
            }
            if (tStep.bHangUp) {
                s.CloseConnection();
                ptScript->bDone = true;
                return;
            }
            Bytes vReply = Header(++s.m_uSequence, 1, tStep.uMessage, Get32(v, 0), tStep.uHeaderError);
            vReply.insert(vReply.end(), tStep.vReply.begin(), tStep.vReply.end());
            s.Send(vReply);
        }
        for (;;) {
            Bytes v = s.Read();
            if (v.empty()) {
                break;
            }
            std::lock_guard<std::mutex> tGuard(ptScript->tLock);
            ptScript->vRequests.push_back(v);
            if (Get32(v, 12) == NDMP_CONNECT_CLOSE) {
                break;
            }
        }
        s.CloseConnection();
        ptScript->bDone = true;
    });
}

/* The request codes of a session, without CONNECT_CLOSE. */
inline std::vector<uint32_t> Codes(const std::vector<Bytes> &vRequests)
{
    std::vector<uint32_t> v;
    for (const Bytes &b : vRequests) {
        if (Get32(b, 12) != NDMP_CONNECT_CLOSE) {
            v.push_back(Get32(b, 12));
        }
    }
    return v;
}

/* The string at a byte offset of a request and the offset behind it. */
inline std::string GetString(const Bytes &v, size_t *pnAt)
{
    uint32_t n = Get32(v, *pnAt);
    if (n == 0xFFFFFFFFU || *pnAt + 4 + n > v.size()) {
        *pnAt = v.size();
        return "";
    }
    std::string s(reinterpret_cast<const char *>(v.data()) + *pnAt + 4, n);
    *pnAt += 4 + ((n + 3) & ~3U);
    return s;
}

/* The texts of the direct log's records of one id. */
inline std::vector<std::string> LogTexts(long lId)
{
    std::vector<std::string> v;
    std::string strData = ReadWholeFile(TestHome() + "/logs/direct-log");
    size_t n = 20;
    while (n < strData.size()) {
        auto pb = reinterpret_cast<const ByteT *>(strData.data() + n);
        if (!LogCheckRecord(pb, static_cast<long>(strData.size() - n))) {
            break;
        }
        if (LogGetLogId(pb) == lId) {
            char *pstr = LogGetLogString(pb, nullptr);
            v.push_back(pstr != nullptr ? pstr : "");
            MemFree(pstr);
        }
        n += static_cast<size_t>(LogGetRecordSize(pb));
    }
    return v;
}

/* A connected channel to the scripted server at a version, or nullptr. */
inline NdmpChannelO OpenScripted(NdmpO oNdmp, long lPort, long lVersion)
{
    NdmpChannelO oChannel = nullptr;
    if (!NdmpChannelConnect(&oChannel, oNdmp, "127.0.0.1", lPort, NET_AF_INET)) {
        return nullptr;
    }
    if (!NdmpConnectOpen(oChannel, lVersion) || NdmpVersion(oChannel) != lVersion) {
        NdmpChannelDisconnect(&oChannel);
        return nullptr;
    }
    return oChannel;
}

/* Closes a scripted channel and waits for the server's end. */
inline void CloseScripted(NdmpChannelO *poChannel, ScriptServer &tServer)
{
    if (*poChannel != nullptr) {
        NdmpConnectClose(*poChannel);
        NdmpChannelDisconnect(poChannel);
    }
    tServer.Join();
}

#endif
