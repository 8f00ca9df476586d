/*
 * serial_bench.cpp - the serialized object form against memcpy of the same
 * number of bytes, measured in the same run:
 *
 *   1. serialize and reconstruct a list of 100,000 small OBJ_INTEGER objects
 *      (each referenced once), and memcpy the same byte count;
 *   2. the cost of shared objects: a list whose items are all referenced
 *      twice (each written once with an id, then as a back-reference), at
 *      10,000 and at 100,000 objects; the per-object time should stay about
 *      the same (linear scaling).
 *
 * Usage: kt_serial_bench [rounds]   (default 5; the best round is reported)
 */
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "context.h"
#include "list.h"
#include "objserial.h"
#include "objwrap.h"

namespace {

using Clock = std::chrono::steady_clock;

double Seconds(Clock::time_point tStart)
{
    return std::chrono::duration<double>(Clock::now() - tStart).count();
}

ListO MakeList(long lCount, bool bShared)
{
    ListO oList = ListNewFromPool(0, MemGetDefaultPoolId());
    for (long i = 0; i < lCount; ++i) {
        ObjIntegerO o = ObjIntegerNew(i);
        ListAddLastItem(oList, o);
        if (bShared) {
            ListAddLastItem(oList, o);
        }
        ObjRelease(o);
    }
    return oList;
}

/* Best time of a serialize + reconstruct round trip; fills the byte count. */
double RoundTrip(ListO oList, int iRounds, long *plBytes)
{
    double dBest = 1e30;
    for (int r = 0; r < iRounds; ++r) {
        auto tStart = Clock::now();
        long lSize = ObjSerializedSize(oList);
        std::vector<ByteT> ab(static_cast<size_t>(lSize));
        ObjSerializeToMemory(oList, ab.data(), nullptr);
        void *oBack = nullptr;
        if (!ObjReconstructFromMemory(&oBack, ab.data(), lSize)) {
            fprintf(stderr, "reconstruction failed\n");
            exit(1);
        }
        double d = Seconds(tStart);
        ObjRelease(oBack);
        dBest = d < dBest ? d : dBest;
        *plBytes = lSize;
    }
    return dBest;
}

double MemcpyTime(long lBytes, int iRounds)
{
    std::vector<ByteT> abFrom(static_cast<size_t>(lBytes), 7), abTo(static_cast<size_t>(lBytes));
    double dBest = 1e30;
    for (int r = 0; r < iRounds; ++r) {
        auto tStart = Clock::now();
        /* Two copies: one out, one back, as the round trip moves the bytes twice. */
        memcpy(abTo.data(), abFrom.data(), abFrom.size());
        memcpy(abFrom.data(), abTo.data(), abTo.size());
        double d = Seconds(tStart);
        dBest = d < dBest ? d : dBest;
    }
    return dBest;
}

} // namespace

int main(int argc, char **argv)
{
    int iRounds = argc > 1 ? atoi(argv[1]) : 5;
    if (!ContextInitialize()) {
        return 1;
    }
    ListO oList = MakeList(100000, false);
    long lBytes = 0;
    double dOurs = RoundTrip(oList, iRounds, &lBytes);
    double dPeer = MemcpyTime(lBytes, iRounds);
    printf("100,000 single objects: %ld bytes, round trip %.4f s, memcpy %.6f s, ratio %.1f\n", lBytes, dOurs, dPeer,
           dOurs / dPeer);
    ObjRelease(oList);

    double adPerObject[2];
    long alCounts[2] = {10000, 100000};
    for (int i = 0; i < 2; ++i) {
        ListO oShared = MakeList(alCounts[i], true);
        double d = RoundTrip(oShared, iRounds, &lBytes);
        adPerObject[i] = d / static_cast<double>(alCounts[i]);
        printf("%ld shared objects: %ld bytes, round trip %.4f s, %.1f ns per object\n", alCounts[i], lBytes, d,
               adPerObject[i] * 1e9);
        ObjRelease(oShared);
    }
    printf("scaling 10,000 -> 100,000 shared objects: per-object time ratio %.2f (1.0 = linear)\n",
           adPerObject[1] / adPerObject[0]);
    return 0;
}
