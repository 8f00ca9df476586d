/*
 * xdrfixture.h - what the codec tests share: a started process context,
 * objects of the catalogue's classes made field by field, records pushed
 * through a real socket pair into a receive buffer, and hex.
 */
#ifndef KT_NDMP_TESTS_XDRFIXTURE_H
#define KT_NDMP_TESTS_XDRFIXTURE_H

#include <cerrno>
#include <cstdint>
#include <cstring>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <string>
#include <thread>
#include <sys/socket.h>
#include <unistd.h>
#include <vector>

#include "context.h"
#include "list.h"
#include "mem.h"
#include "ndmpcatalogue.h"
#include "objbase.h"
#include "trace.h"
#include "tracecapture.h"
#include "xdr.h"

inline std::string Hex(const std::vector<uint8_t> &v)
{
    static const char *const pstrDigits = "0123456789abcdef";
    std::string s;
    for (uint8_t b : v) {
        s += pstrDigits[b >> 4];
        s += pstrDigits[b & 15];
    }
    return s;
}

inline std::vector<uint8_t> Unhex(const std::string &s)
{
    std::vector<uint8_t> v;
    for (size_t n = 0; n + 1 < s.size(); n += 2) {
        v.push_back(static_cast<uint8_t>(std::stoul(s.substr(n, 2), nullptr, 16)));
    }
    return v;
}

inline std::vector<uint8_t> Be32(uint32_t u)
{
    return {static_cast<uint8_t>(u >> 24), static_cast<uint8_t>(u >> 16), static_cast<uint8_t>(u >> 8),
            static_cast<uint8_t>(u)};
}

/* A pool copy of a text, as decoded objects hold them. */
inline char *Text(const char *pstr)
{
    if (pstr == nullptr) {
        return nullptr;
    }
    auto *p = static_cast<char *>(MemAllocateFromPool(static_cast<long>(strlen(pstr)) + 1, MemGetDefaultPoolId()));
    strcpy(p, pstr);
    return p;
}

inline ObjDataFieldT Data(const std::vector<uint8_t> &v)
{
    ObjDataFieldT t = {static_cast<long>(v.size()), nullptr};
    if (!v.empty()) {
        t.pData = MemAllocateFromPool(static_cast<long>(v.size()), MemGetDefaultPoolId());
        memcpy(t.pData, v.data(), v.size());
    }
    return t;
}

/* A new zeroed object of a class. */
template <typename T>
T *New(long lMagic, const char *pstrDescriptor)
{
    void *o = nullptr;
    EXPECT_TRUE(ObjCreateInternal(&o, static_cast<long>(sizeof(T)), lMagic, pstrDescriptor, nullptr,
                                  MemGetDefaultPoolId()));
    return static_cast<T *>(o);
}
#define NEW(Struct, CLASS) New<Struct>(CLASS##_MAGIC, CLASS##_DESCRIPTOR)

/* A list of the given items (the list takes them over). */
inline ListO ListOf(long lMagic, std::initializer_list<void *> aoItems)
{
    ListO oList = nullptr;
    EXPECT_TRUE(ListCreateFromPool(&oList, lMagic, MemGetDefaultPoolId()));
    for (void *o : aoItems) {
        void *oItem = o;
        EXPECT_TRUE(ListPushLastItemInternal(oList, &oItem));
    }
    return oList;
}

/* A connected, non-blocking socket pair, closed with the fixture. */
struct SocketPair {
    int aiFd[2] = {-1, -1};
    SocketPair()
    {
        EXPECT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0, aiFd), 0);
    }
    ~SocketPair()
    {
        Close(0);
        Close(1);
    }
    void Close(int i)
    {
        if (aiFd[i] >= 0) {
            close(aiFd[i]);
            aiFd[i] = -1;
        }
    }
    /* Writes all bytes to end i (blocking until they are taken). */
    bool Write(int i, const std::vector<uint8_t> &v)
    {
        size_t nAt = 0;
        while (nAt < v.size()) {
            ssize_t n = send(aiFd[i], v.data() + nAt, v.size() - nAt, MSG_NOSIGNAL);
            if (n < 0 && errno == EAGAIN) {
                usleep(1000);
                continue;
            }
            if (n <= 0) {
                return false;
            }
            nAt += static_cast<size_t>(n);
        }
        return true;
    }
};

class XdrTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_TRUE(ContextInitialize());
        eLevel = TraceSetLevel(eTraceLevelLibVerbose);
        TraceCapture::Install();
    }
    void TearDown() override
    {
        TraceSetCallback(nullptr);
        TraceSetLevel(eLevel);
    }

    /* An engine with the standard and every extension table. */
    static XdrO Catalogue()
    {
        XdrO oXdr = nullptr;
        EXPECT_TRUE(XdrInitialize(&oXdr, gatXdrObjects));
        EXPECT_TRUE(XdrAddDefinitions(oXdr, gatNdmpSnapObjectsV2));
        EXPECT_TRUE(XdrAddDefinitions(oXdr, gatNdmpAppObjectsV9));
        return oXdr;
    }

    /* The body bytes of one object; false when the encoding fails. */
    static bool Encode(XdrO oXdr, void *oObject, std::vector<uint8_t> *pv)
    {
        XdrSendBufferO oBuffer = nullptr;
        EXPECT_TRUE(XdrSendBufferInitialize(&oBuffer));
        EXPECT_TRUE(XdrSendBufferStart(oBuffer));
        bool bOk = XdrObjectSend(oXdr, oBuffer, oObject) != FALSE;
        auto *pb = static_cast<uint8_t *>(oBuffer->tBuffer.pData);
        pv->assign(pb + XDR_RECORD_MARK_SIZE, pb + oBuffer->lPosition);
        ObjRelease(oBuffer);
        return bOk;
    }

    /* Sends a body as one record over a socket pair and decodes it; nullptr on failure. */
    static void *Decode(XdrO oXdr, const std::vector<uint8_t> &vBody, long lMagic, long *plLeft = nullptr)
    {
        SocketPair tPair;
        std::vector<uint8_t> v = Be32(static_cast<uint32_t>(vBody.size()) | 0x80000000U);
        v.insert(v.end(), vBody.begin(), vBody.end());
        std::thread tWriter([&] { tPair.Write(1, v); });
        XdrReceiveBufferO oBuffer = nullptr;
        EXPECT_TRUE(XdrReceiveBufferInitialize(&oBuffer));
        long lResult = eXdrResultMore;
        while ((lResult = XdrReceiveRecord(tPair.aiFd[0], oBuffer, nullptr)) == eXdrResultMore) {
            usleep(200);
        }
        tWriter.join();
        EXPECT_EQ(lResult, eXdrResultDone);
        void *oObject = nullptr;
        XdrObjectReceive(&oObject, oXdr, oBuffer, lMagic);
        if (plLeft != nullptr) {
            *plLeft = XdrReceiveBufferLeft(oBuffer);
        }
        ObjRelease(oBuffer);
        return oObject;
    }

    TraceLevelE eLevel = eTraceLevelNormal;
};

#endif
