/*
 * ndmp_xdr_bench.cpp - the NDMP codec against hand-written code producing
 * the same bytes, measured in the same run:
 *
 *   1. encoding plus decoding of a CONFIG_GET_FS_INFO_REPLY with 1,000 file
 *      systems (each with two environment pairs), against htonl/memcpy code
 *      writing the same bytes and reading them back into C records (each
 *      text and each environment list in its own malloc block);
 *   2. encoding plus decoding of a 1 MiB TAPE_WRITE_REQUEST, against a
 *      length word and two memcpy;
 *   3. 1 GiB of 64 KiB TAPE_WRITE records through a send and a receive
 *      buffer over loopback TCP (encoded, queued, written, read, decoded;
 *      non-blocking sockets and poll, as a channel runs), against the same
 *      payload over plain blocking loopback TCP into one reused buffer;
 *      the processor time of both processes is reported beside the time.
 *
 * Both sides of each comparison do the same work: the source records are
 * built once beforehand, each side encodes them, decodes the bytes into
 * records of its own (blocks it allocates) and releases those again.  After
 * one warm-up run of each side they run interleaved, A B B A, and the
 * medians are compared.
 *
 * Goals: 1. at most 3 x, 2. at most 1.2 x, 3. at most 1.2 x.
 * Usage: ndmp_xdr_bench [rounds] [MiB] [TCP rounds] [all|fs|tape|tcp]
 *        (defaults 15, 1024, 3, all; pin it with taskset -c to two cores for steadier figures)
 */
#include <algorithm>
#include <arpa/inet.h>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <string>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

#include "context.h"
#include "list.h"
#include "mem.h"
#include "ndmpcatalogue.h"
#include "trace.h"
#include "xdr.h"

namespace {

using Clock = std::chrono::steady_clock;

double Seconds(Clock::time_point t)
{
    return std::chrono::duration<double>(Clock::now() - t).count();
}

char *Text(const std::string &s)
{
    auto *p = static_cast<char *>(MemAllocateFromPool(static_cast<long>(s.size()) + 1, MemGetDefaultPoolId()));
    memcpy(p, s.c_str(), s.size() + 1);
    return p;
}

/* ---- the hand-written side ---- */

/*
 * The source records the hand-written encoder reads (built once, as the
 * codec's source objects are), and the C records its decoder makes: every
 * text and every environment list in a block of its own, as the codec's
 * objects hold them, all released again by HandRelease.
 */
struct Pval {
    std::string strName, strValue;
};
struct FsInfo {
    uint32_t ulInvalid = 0;
    std::string strType, strLogical, strPhysical, strStatus;
    uint64_t aull[5] = {};
    std::vector<Pval> vEnv;
};
struct CPval {
    char *pstrName, *pstrValue;
};
struct CFsInfo {
    uint32_t ulInvalid;
    char *pstrType, *pstrLogical, *pstrPhysical;
    uint64_t aull[5];
    uint32_t ulEnv;
    CPval *ptEnv;
    char *pstrStatus;
};
struct CFsInfoReply {
    uint32_t ulError;
    uint32_t ulFs;
    CFsInfo *ptFs;
};

void PutWord(std::vector<uint8_t> &v, uint32_t u)
{
    uint32_t uBe = htonl(u);
    size_t n = v.size();
    v.resize(n + 4);
    memcpy(v.data() + n, &uBe, 4);
}
void PutText(std::vector<uint8_t> &v, const std::string &s)
{
    PutWord(v, static_cast<uint32_t>(s.size()));
    size_t n = v.size();
    size_t nPadded = (s.size() + 3) / 4 * 4;
    v.resize(n + nPadded, 0);
    memcpy(v.data() + n, s.data(), s.size());
}
void PutHyper(std::vector<uint8_t> &v, uint64_t u)
{
    PutWord(v, static_cast<uint32_t>(u >> 32));
    PutWord(v, static_cast<uint32_t>(u));
}
void HandEncode(std::vector<uint8_t> &v, const std::vector<FsInfo> &vFs)
{
    PutWord(v, 0);
    PutWord(v, static_cast<uint32_t>(vFs.size()));
    for (const FsInfo &f : vFs) {
        PutWord(v, f.ulInvalid);
        PutText(v, f.strType);
        PutText(v, f.strLogical);
        PutText(v, f.strPhysical);
        for (uint64_t u : f.aull) {
            PutHyper(v, u);
        }
        PutWord(v, static_cast<uint32_t>(f.vEnv.size()));
        for (const Pval &p : f.vEnv) {
            PutText(v, p.strName);
            PutText(v, p.strValue);
        }
        PutText(v, f.strStatus);
    }
}
struct HandReader {
    const uint8_t *p, *pEnd;
    bool Word(uint32_t *pu)
    {
        if (pEnd - p < 4) {
            return false;
        }
        uint32_t u;
        memcpy(&u, p, 4);
        *pu = ntohl(u);
        p += 4;
        return true;
    }
    bool Text(char **ppstr)
    {
        uint32_t u;
        if (!Word(&u) || static_cast<uint64_t>(pEnd - p) < (static_cast<uint64_t>(u) + 3) / 4 * 4) {
            return false;
        }
        auto *pstr = static_cast<char *>(malloc(u + 1));
        memcpy(pstr, p, u);
        pstr[u] = '\0';
        *ppstr = pstr;
        p += (u + 3) / 4 * 4;
        return true;
    }
};
void HandRelease(CFsInfoReply *ptReply)
{
    for (uint32_t n = 0; n < ptReply->ulFs; ++n) {
        CFsInfo &f = ptReply->ptFs[n];
        free(f.pstrType);
        free(f.pstrLogical);
        free(f.pstrPhysical);
        for (uint32_t m = 0; m < f.ulEnv; ++m) {
            free(f.ptEnv[m].pstrName);
            free(f.ptEnv[m].pstrValue);
        }
        free(f.ptEnv);
        free(f.pstrStatus);
    }
    free(ptReply->ptFs);
    ptReply->ptFs = nullptr;
    ptReply->ulFs = 0;
}
bool HandDecode(const uint8_t *pb, size_t nSize, CFsInfoReply *ptReply)
{
    HandReader r{pb, pb + nSize};
    uint32_t uCount;
    if (!r.Word(&ptReply->ulError) || !r.Word(&uCount) || uCount > nSize / 4) {
        return false;
    }
    /* Zeroed, so that a record cut short is released as far as it was read. */
    ptReply->ptFs = static_cast<CFsInfo *>(calloc(uCount, sizeof(CFsInfo)));
    ptReply->ulFs = uCount;
    for (uint32_t n = 0; n < uCount; ++n) {
        CFsInfo &f = ptReply->ptFs[n];
        uint32_t uEnv;
        if (!r.Word(&f.ulInvalid) || !r.Text(&f.pstrType) || !r.Text(&f.pstrLogical) || !r.Text(&f.pstrPhysical)) {
            return false;
        }
        for (uint64_t &u : f.aull) {
            uint32_t uHigh, uLow;
            if (!r.Word(&uHigh) || !r.Word(&uLow)) {
                return false;
            }
            u = (static_cast<uint64_t>(uHigh) << 32) | uLow;
        }
        if (!r.Word(&uEnv) || uEnv > nSize / 8) {
            return false;
        }
        f.ptEnv = static_cast<CPval *>(calloc(uEnv, sizeof(CPval)));
        f.ulEnv = uEnv;
        for (uint32_t m = 0; m < uEnv; ++m) {
            if (!r.Text(&f.ptEnv[m].pstrName) || !r.Text(&f.ptEnv[m].pstrValue)) {
                return false;
            }
        }
        if (!r.Text(&f.pstrStatus)) {
            return false;
        }
    }
    return true;
}

/* ---- measuring ---- */

double Median(std::vector<double> v)
{
    std::sort(v.begin(), v.end());
    size_t n = v.size();
    return n % 2 == 1 ? v[n / 2] : (v[n / 2 - 1] + v[n / 2]) / 2;
}

/*
 * Runs A and B once each to warm up, then iRounds times in the order
 * A B B A, and gives the medians of the two sides' times.
 */
template <typename FnA, typename FnB>
void Interleaved(int iRounds, FnA fnA, FnB fnB, double *pdA, double *pdB)
{
    fnA();
    fnB();
    std::vector<double> vA, vB;
    for (int r = 0; r < iRounds; ++r) {
        vA.push_back(fnA());
        vB.push_back(fnB());
        vB.push_back(fnB());
        vA.push_back(fnA());
    }
    *pdA = Median(vA);
    *pdB = Median(vB);
}

/* ---- the codec side ---- */

/* Encodes into the send buffer (after the room for the record mark). */
void Encode(XdrO oXdr, XdrSendBufferO oSend, void *o)
{
    XdrSendBufferStart(oSend);
    if (!XdrObjectSend(oXdr, oSend, o)) {
        fprintf(stderr, "encoding failed\n");
        exit(1);
    }
}

/* Decodes the record the send buffer holds, placed in the receive buffer's window. */
void *Decode(XdrO oXdr, XdrSendBufferO oSend, XdrReceiveBufferO oReceive, long lMagic)
{
    oReceive->pPosition = static_cast<ByteT *>(oSend->tBuffer.pData) + 4;
    oReceive->pEnd = static_cast<ByteT *>(oSend->tBuffer.pData) + oSend->lPosition;
    void *o = nullptr;
    if (!XdrObjectReceive(&o, oXdr, oReceive, lMagic)) {
        fprintf(stderr, "decoding failed\n");
        exit(1);
    }
    return o;
}

void ReportRatio(const char *pstrWhat, double dCodec, double dHand, double dGoal)
{
    printf("%-44s codec %9.3f ms   hand %9.3f ms   ratio %5.2f x (goal <= %.1f x)\n", pstrWhat, dCodec * 1e3,
           dHand * 1e3, dCodec / dHand, dGoal);
}

void BenchFsInfo(XdrO oXdr, int iRounds)
{
    std::vector<FsInfo> vFs(1000);
    auto *oReply = static_cast<NdmpConfigGetFsInfoReplyS *>(ObjNewInternal(
        sizeof(NdmpConfigGetFsInfoReplyS), NDMP_CONFIG_GET_FS_INFO_REPLY_MAGIC, NDMP_CONFIG_GET_FS_INFO_REPLY_DESCRIPTOR,
        nullptr, MemGetDefaultPoolId()));
    oReply->oFsInfo = ListNewFromPool(NDMP_FS_INFO_MAGIC, MemGetDefaultPoolId());
    for (size_t n = 0; n < vFs.size(); ++n) {
        FsInfo &f = vFs[n];
        f.ulInvalid = static_cast<uint32_t>(n & 3);
        f.strType = "ext4";
        f.strLogical = "/export/volume" + std::to_string(n);
        f.strPhysical = "/dev/mapper/vg-lv" + std::to_string(n);
        f.strStatus = "online";
        for (int i = 0; i < 5; ++i) {
            f.aull[i] = (static_cast<uint64_t>(n) << 32) + static_cast<uint64_t>(i);
        }
        f.vEnv = {{"LOCAL", "y"}, {"TYPE", "dump"}};
        auto *o = static_cast<NdmpFsInfoS *>(ObjNewInternal(sizeof(NdmpFsInfoS), NDMP_FS_INFO_MAGIC,
                                                            NDMP_FS_INFO_DESCRIPTOR, nullptr, MemGetDefaultPoolId()));
        o->ulInvalid = static_cast<int32_t>(f.ulInvalid);
        o->pstrFsType = Text(f.strType);
        o->pstrFsLogicalDevice = Text(f.strLogical);
        o->pstrFsPhysicalDevice = Text(f.strPhysical);
        o->pstrFsStatus = Text(f.strStatus);
        int64_t *apll[5] = {&o->llTotalSize, &o->llUsedSize, &o->llAvailSize, &o->llTotalInodes, &o->llUsedInodes};
        for (int i = 0; i < 5; ++i) {
            *apll[i] = static_cast<int64_t>(f.aull[i]);
        }
        o->oFsEnv = ListNewFromPool(NDMP_PVAL_MAGIC, MemGetDefaultPoolId());
        for (const Pval &p : f.vEnv) {
            auto *oPval = static_cast<NdmpPvalS *>(ObjNewInternal(sizeof(NdmpPvalS), NDMP_PVAL_MAGIC,
                                                                  NDMP_PVAL_DESCRIPTOR, nullptr, MemGetDefaultPoolId()));
            oPval->pstrName = Text(p.strName);
            oPval->pstrValue = Text(p.strValue);
            ListPushLastItem(o->oFsEnv, &oPval);
        }
        ListPushLastItem(oReply->oFsInfo, &o);
    }
    XdrSendBufferO oSend = nullptr;
    XdrReceiveBufferO oReceive = nullptr;
    XdrSendBufferInitialize(&oSend);
    XdrReceiveBufferInitialize(&oReceive);
    Encode(oXdr, oSend, oReply);
    auto *pbCodec = static_cast<uint8_t *>(oSend->tBuffer.pData);
    std::vector<uint8_t> vCodec(pbCodec + 4, pbCodec + oSend->lPosition);
    std::vector<uint8_t> vHand;
    HandEncode(vHand, vFs);
    if (vCodec != vHand) {
        fprintf(stderr, "the two encodings differ (%zu and %zu bytes)\n", vCodec.size(), vHand.size());
        exit(1);
    }
    /* Each side's decoding must give back what was encoded. */
    {
        void *oBack = Decode(oXdr, oSend, oReceive, NDMP_CONFIG_GET_FS_INFO_REPLY_MAGIC);
        Encode(oXdr, oSend, oBack);
        ObjReleaseInternal(&oBack);
        CFsInfoReply tBack{};
        bool bHand = HandDecode(vHand.data(), vHand.size(), &tBack) && tBack.ulFs == vFs.size() &&
                     strcmp(tBack.ptFs[999].pstrPhysical, vFs[999].strPhysical.c_str()) == 0 &&
                     tBack.ptFs[999].aull[4] == vFs[999].aull[4] && strcmp(tBack.ptFs[5].ptEnv[1].pstrValue, "dump") == 0;
        HandRelease(&tBack);
        if (!bHand || std::vector<uint8_t>(pbCodec + 4, pbCodec + oSend->lPosition) != vHand) {
            fprintf(stderr, "a decoding does not give back what was encoded\n");
            exit(1);
        }
    }
    /* Both sides reuse their encoding buffer, as a running channel does; both make and release their records. */
    std::vector<double> avCodec[3], avHand[3];
    auto fnCodec = [&]() {
        auto t0 = Clock::now();
        Encode(oXdr, oSend, oReply);
        auto t1 = Clock::now();
        void *oBack = Decode(oXdr, oSend, oReceive, NDMP_CONFIG_GET_FS_INFO_REPLY_MAGIC);
        auto t2 = Clock::now();
        ObjReleaseInternal(&oBack);
        auto t3 = Clock::now();
        avCodec[0].push_back(std::chrono::duration<double>(t1 - t0).count());
        avCodec[1].push_back(std::chrono::duration<double>(t2 - t1).count());
        avCodec[2].push_back(std::chrono::duration<double>(t3 - t2).count());
        return std::chrono::duration<double>(t3 - t0).count();
    };
    vHand.reserve(vHand.size());
    auto fnHand = [&]() {
        auto t0 = Clock::now();
        vHand.clear();
        HandEncode(vHand, vFs);
        auto t1 = Clock::now();
        CFsInfoReply tBack{};
        if (!HandDecode(vHand.data(), vHand.size(), &tBack)) {
            exit(1);
        }
        auto t2 = Clock::now();
        HandRelease(&tBack);
        auto t3 = Clock::now();
        avHand[0].push_back(std::chrono::duration<double>(t1 - t0).count());
        avHand[1].push_back(std::chrono::duration<double>(t2 - t1).count());
        avHand[2].push_back(std::chrono::duration<double>(t3 - t2).count());
        return std::chrono::duration<double>(t3 - t0).count();
    };
    double dCodec = 0, dHand = 0;
    Interleaved(iRounds, fnCodec, fnHand, &dCodec, &dHand);
    char acWhat[80];
    snprintf(acWhat, sizeof acWhat, "FS_INFO reply, 1,000 file systems (%zu B)", vCodec.size());
    ReportRatio(acWhat, dCodec, dHand, 3.0);
    printf("    medians: encoding %.3f / %.3f ms, decoding (records made) %.3f / %.3f ms, releasing %.3f / %.3f ms\n",
           Median(avCodec[0]) * 1e3, Median(avHand[0]) * 1e3, Median(avCodec[1]) * 1e3, Median(avHand[1]) * 1e3,
           Median(avCodec[2]) * 1e3, Median(avHand[2]) * 1e3);
    ObjRelease(oReply);
    ObjRelease(oSend);
    ObjRelease(oReceive);
}

void BenchTapeWrite(XdrO oXdr, int iRounds)
{
    const size_t nSize = 1 << 20;
    std::vector<uint8_t> vPayload(nSize);
    for (size_t n = 0; n < nSize; ++n) {
        vPayload[n] = static_cast<uint8_t>(n * 31);
    }
    auto *o = static_cast<NdmpTapeWriteRequestS *>(ObjNewInternal(sizeof(NdmpTapeWriteRequestS),
                                                                  NDMP_TAPE_WRITE_REQUEST_MAGIC,
                                                                  NDMP_TAPE_WRITE_REQUEST_DESCRIPTOR, nullptr,
                                                                  MemGetDefaultPoolId()));
    o->tDataOut.pData = MemAllocateFromPool(static_cast<long>(nSize), MemGetDefaultPoolId());
    o->tDataOut.lSize = static_cast<long>(nSize);
    memcpy(o->tDataOut.pData, vPayload.data(), nSize);
    XdrSendBufferO oSend = nullptr;
    XdrReceiveBufferO oReceive = nullptr;
    XdrSendBufferInitialize(&oSend);
    XdrReceiveBufferInitialize(&oReceive);
    Encode(oXdr, oSend, o); /* the encoding buffer has its size from here on, as in a running channel */
    std::vector<uint8_t> vHand(nSize + 8);
    auto fnCodec = [&]() {
        auto t = Clock::now();
        Encode(oXdr, oSend, o);
        void *oBack = Decode(oXdr, oSend, oReceive, NDMP_TAPE_WRITE_REQUEST_MAGIC);
        ObjReleaseInternal(&oBack);
        return Seconds(t);
    };
    auto fnHand = [&]() {
        auto t = Clock::now();
        uint32_t uBe = htonl(static_cast<uint32_t>(nSize));
        memcpy(vHand.data() + 4, &uBe, 4);
        memcpy(vHand.data() + 8, vPayload.data(), nSize);
        uint32_t uLen;
        memcpy(&uLen, vHand.data() + 4, 4);
        auto *pOut = static_cast<uint8_t *>(malloc(ntohl(uLen)));
        memcpy(pOut, vHand.data() + 8, ntohl(uLen));
        __asm__ volatile("" : : "r"(pOut) : "memory");
        free(pOut);
        return Seconds(t);
    };
    double dCodec = 0, dHand = 0;
    Interleaved(iRounds, fnCodec, fnHand, &dCodec, &dHand);
    ReportRatio("TAPE_WRITE request of 1 MiB", dCodec, dHand, 1.2);
    ObjRelease(o);
    ObjRelease(oSend);
    ObjRelease(oReceive);
}

/* A connected loopback TCP pair: [0] the sender, [1] the receiver. */
void TcpPair(int aiFd[2])
{
    int iListen = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in tAddr{};
    tAddr.sin_family = AF_INET;
    tAddr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t tLen = sizeof tAddr;
    if (bind(iListen, reinterpret_cast<sockaddr *>(&tAddr), sizeof tAddr) != 0 || listen(iListen, 1) != 0 ||
        getsockname(iListen, reinterpret_cast<sockaddr *>(&tAddr), &tLen) != 0) {
        exit(1);
    }
    aiFd[0] = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (connect(aiFd[0], reinterpret_cast<sockaddr *>(&tAddr), sizeof tAddr) != 0) {
        exit(1);
    }
    aiFd[1] = accept4(iListen, nullptr, nullptr, SOCK_CLOEXEC);
    close(iListen);
}

/* The processor time of this process and of its waited-for children so far, user and system. */
struct CpuS {
    double dUser = 0, dSystem = 0;
};
CpuS CpuNow()
{
    CpuS tCpu;
    for (int iWho : {RUSAGE_SELF, RUSAGE_CHILDREN}) {
        rusage t{};
        getrusage(iWho, &t);
        tCpu.dUser += static_cast<double>(t.ru_utime.tv_sec) + static_cast<double>(t.ru_utime.tv_usec) * 1e-6;
        tCpu.dSystem += static_cast<double>(t.ru_stime.tv_sec) + static_cast<double>(t.ru_stime.tv_usec) * 1e-6;
    }
    return tCpu;
}
CpuS CpuSince(const CpuS &tStart)
{
    CpuS t = CpuNow();
    t.dUser -= tStart.dUser;
    t.dSystem -= tStart.dSystem;
    return t;
}

void WaitFor(int iFd, short sEvents)
{
    pollfd t = {iFd, sEvents, 0};
    poll(&t, 1, 1000);
}

/*
 * The codec's stream: the child receives and decodes, the parent encodes and
 * sends.  Gives the time it took; *ptCpu the processor time both spent.
 */
double CodecStream(XdrO oXdr, long long llTotal, size_t nRecord, CpuS *ptCpu)
{
    int aiFd[2];
    TcpPair(aiFd);
    CpuS tCpu = CpuNow();
    auto t = Clock::now();
    pid_t tPid = fork();
    if (tPid == 0) {
        close(aiFd[0]);
        fcntl(aiFd[1], F_SETFL, O_NONBLOCK);
        XdrReceiveBufferO oReceive = nullptr;
        XdrReceiveBufferInitialize(&oReceive);
        long long llGot = 0;
        while (llGot < llTotal) {
            long lResult = XdrReceiveRecord(aiFd[1], oReceive, nullptr);
            if (lResult == eXdrResultMore) {
                WaitFor(aiFd[1], POLLIN);
                continue;
            }
            if (lResult != eXdrResultDone) {
                _exit(2);
            }
            void *o = nullptr;
            if (!XdrObjectReceive(&o, oXdr, oReceive, NDMP_TAPE_WRITE_REQUEST_MAGIC)) {
                _exit(3);
            }
            llGot += static_cast<NdmpTapeWriteRequestS *>(o)->tDataOut.lSize;
            ObjReleaseInternal(&o);
        }
        _exit(0);
    }
    close(aiFd[1]);
    fcntl(aiFd[0], F_SETFL, O_NONBLOCK);
    auto *o = static_cast<NdmpTapeWriteRequestS *>(ObjNewInternal(sizeof(NdmpTapeWriteRequestS),
                                                                  NDMP_TAPE_WRITE_REQUEST_MAGIC,
                                                                  NDMP_TAPE_WRITE_REQUEST_DESCRIPTOR, nullptr,
                                                                  MemGetDefaultPoolId()));
    o->tDataOut.pData = MemAllocateFromPool(static_cast<long>(nRecord), MemGetDefaultPoolId());
    o->tDataOut.lSize = static_cast<long>(nRecord);
    memset(o->tDataOut.pData, 0x5A, nRecord);
    XdrSendBufferO oSend = nullptr;
    XdrSendBufferInitialize(&oSend);
    for (long long llSent = 0; llSent < llTotal; llSent += static_cast<long long>(nRecord)) {
        XdrSendBufferStart(oSend);
        XdrObjectSend(oXdr, oSend, o);
        XdrRecordSend(aiFd[0], oSend);
        long lResult;
        while ((lResult = XdrSendRecord(aiFd[0], oSend, nullptr)) == eXdrResultMore) {
            WaitFor(aiFd[0], POLLOUT);
        }
        if (lResult != eXdrResultDone) {
            fprintf(stderr, "send failed: %ld\n", lResult);
            exit(1);
        }
    }
    int iStatus = 0;
    waitpid(tPid, &iStatus, 0);
    double d = Seconds(t);
    *ptCpu = CpuSince(tCpu);
    if (!WIFEXITED(iStatus) || WEXITSTATUS(iStatus) != 0) {
        fprintf(stderr, "receiver failed: %d\n", iStatus);
        exit(1);
    }
    close(aiFd[0]);
    ObjRelease(o);
    ObjRelease(oSend);
    return d;
}

/* The same payload over plain blocking TCP, in the same chunks, each received whole into one reused buffer. */
double PlainStream(long long llTotal, size_t nRecord, CpuS *ptCpu)
{
    int aiFd[2];
    TcpPair(aiFd);
    CpuS tCpu = CpuNow();
    auto t = Clock::now();
    pid_t tPid = fork();
    if (tPid == 0) {
        close(aiFd[0]);
        std::vector<uint8_t> v(nRecord);
        long long llGot = 0;
        while (llGot < llTotal) {
            ssize_t n = recv(aiFd[1], v.data(), v.size(), MSG_WAITALL);
            if (n <= 0) {
                _exit(2);
            }
            llGot += n;
        }
        _exit(0);
    }
    close(aiFd[1]);
    std::vector<uint8_t> v(nRecord, 0x5A);
    for (long long llSent = 0; llSent < llTotal; llSent += static_cast<long long>(nRecord)) {
        size_t nAt = 0;
        while (nAt < v.size()) {
            ssize_t n = send(aiFd[0], v.data() + nAt, v.size() - nAt, MSG_NOSIGNAL);
            if (n <= 0) {
                exit(1);
            }
            nAt += static_cast<size_t>(n);
        }
    }
    int iStatus = 0;
    waitpid(tPid, &iStatus, 0);
    double d = Seconds(t);
    *ptCpu = CpuSince(tCpu);
    if (!WIFEXITED(iStatus) || WEXITSTATUS(iStatus) != 0) {
        fprintf(stderr, "plain receiver failed: %d\n", iStatus);
        exit(1);
    }
    close(aiFd[0]);
    return d;
}

} // namespace

int main(int argc, char **argv)
{
    int iRounds = argc > 1 ? atoi(argv[1]) : 15;
    long long llMiB = argc > 2 ? atoll(argv[2]) : 1024;
    int iTcpRounds = argc > 3 ? atoi(argv[3]) : 3;
    std::string strOnly = argc > 4 ? argv[4] : "all";
    if (iRounds < 1 || llMiB < 1 || iTcpRounds < 1) {
        fprintf(stderr, "usage: ndmp_xdr_bench [rounds] [MiB] [TCP rounds] [all|fs|tape|tcp]\n");
        return 2;
    }
    if (!ContextInitialize()) {
        fprintf(stderr, "no context\n");
        return 1;
    }
    TraceSetDisabled(TRUE);
    XdrO oXdr = nullptr;
    if (!XdrInitialize(&oXdr, gatXdrObjects)) {
        fprintf(stderr, "catalogue failed\n");
        return 1;
    }
    if (strOnly == "all" || strOnly == "fs") {
        BenchFsInfo(oXdr, iRounds);
    }
    if (strOnly == "all" || strOnly == "tape") {
        BenchTapeWrite(oXdr, iRounds);
    }
    if (strOnly == "all" || strOnly == "tcp") {
        long long llTotal = llMiB << 20;
        double dCodec = 0, dPlain = 0;
        CpuS tCpu;
        std::vector<double> avCodecCpu[2], avPlainCpu[2];
        Interleaved(
            iTcpRounds,
            [&]() {
                double d = CodecStream(oXdr, llTotal, 64 * 1024, &tCpu);
                avCodecCpu[0].push_back(tCpu.dUser);
                avCodecCpu[1].push_back(tCpu.dSystem);
                return d;
            },
            [&]() {
                double d = PlainStream(llTotal, 64 * 1024, &tCpu);
                avPlainCpu[0].push_back(tCpu.dUser);
                avPlainCpu[1].push_back(tCpu.dSystem);
                return d;
            },
            &dCodec, &dPlain);
        char acWhat[80];
        snprintf(acWhat, sizeof acWhat, "%lld MiB of 64 KiB TAPE_WRITE records, TCP", llMiB);
        printf("%-44s codec %9.3f ms   TCP  %9.3f ms   ratio %5.2f x (goal <= 1.2 x)   %.0f MiB/s\n", acWhat,
               dCodec * 1e3, dPlain * 1e3, dCodec / dPlain, static_cast<double>(llMiB) / dCodec);
        /* The warm-up runs are left out of the processor times too. */
        for (auto *pv : {&avCodecCpu[0], &avCodecCpu[1], &avPlainCpu[0], &avPlainCpu[1]}) {
            pv->erase(pv->begin());
        }
        double dCodecCpu = Median(avCodecCpu[0]) + Median(avCodecCpu[1]);
        double dPlainCpu = Median(avPlainCpu[0]) + Median(avPlainCpu[1]);
        printf("    processor time of sender and receiver (user + system): codec %.0f + %.0f ms, TCP %.0f + %.0f ms, "
               "ratio %.2f x\n",
               Median(avCodecCpu[0]) * 1e3, Median(avCodecCpu[1]) * 1e3, Median(avPlainCpu[0]) * 1e3,
               Median(avPlainCpu[1]) * 1e3, dCodecCpu / dPlainCpu);
    }
    ObjRelease(oXdr);
    return 0;
}
