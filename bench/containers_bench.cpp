/*
 * containers_bench.cpp - the base library's containers against the
 * standard library, measured in the same run on the same data:
 *
 *   MAP      random inserts, then look-ups of every key, against std::map
 *   ListSort random OBJ_INTEGER items, against std::sort of the same
 *            objects in a std::vector with the same comparison
 *
 * Usage: kt_container_bench [count] [map grow step]
 *   count defaults to 1000000; the grow step of the MAP to the count (the
 *   creator sizes the map for what it expects); pass 0 for the default
 *   step of 64 entries.
 *
 * Prints each time and the ratio ours / peer (above 1: slower than the peer).
 */
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <random>
#include <vector>

#include "context.h"
#include "list.h"
#include "map.h"
#include "objwrap.h"

namespace {

using Clock = std::chrono::steady_clock;

double Seconds(Clock::time_point tStart)
{
    return std::chrono::duration<double>(Clock::now() - tStart).count();
}

struct Entry {
    long lKey;
    long lValue;
};

long LocateEntry(const void *pNew, const void *pMap)
{
    long a = static_cast<const Entry *>(pNew)->lKey, b = static_cast<const Entry *>(pMap)->lKey;
    return a < b ? -1 : (a > b ? 1 : 0);
}

long FindKey(const void *pKey, const void *pMap)
{
    long a = *static_cast<const long *>(pKey), b = static_cast<const Entry *>(pMap)->lKey;
    return a < b ? -1 : (a > b ? 1 : 0);
}

long CompareIntegers(void *a, void *b)
{
    long x = ObjGetInteger(a), y = ObjGetInteger(b);
    return x < y ? -1 : (x > y ? 1 : 0);
}

void Report(const char *pstrWhat, long lCount, double dOurs, const char *pstrPeer, double dPeer)
{
    printf("%-10s %8ld items: %9.3f s   %-10s %9.3f s   ratio %7.2f\n", pstrWhat, lCount, dOurs, pstrPeer, dPeer,
           dPeer > 0 ? dOurs / dPeer : 0.0);
}

void BenchMap(long lCount, long lGrow)
{
    std::mt19937_64 tRandom(42);
    std::vector<long> alKeys(static_cast<size_t>(lCount));
    for (long &l : alKeys) {
        l = static_cast<long>(tRandom() >> 1);
    }

    MapO oMap = nullptr;
    if (!MapCreate(&oMap, sizeof(Entry), lGrow, LocateEntry, FindKey, nullptr)) {
        fprintf(stderr, "MapCreate failed\n");
        exit(1);
    }
    auto tStart = Clock::now();
    long lInserted = 0;
    for (long l : alKeys) {
        Entry t{l, l ^ 0x5A5A};
        lInserted += MapInsertEntry(oMap, &t) ? 1 : 0;
    }
    double dOurInsert = Seconds(tStart);

    std::map<long, long> tPeer;
    tStart = Clock::now();
    long lPeerInserted = 0;
    for (long l : alKeys) {
        lPeerInserted += tPeer.emplace(l, l ^ 0x5A5A).second ? 1 : 0;
    }
    double dPeerInsert = Seconds(tStart);

    std::shuffle(alKeys.begin(), alKeys.end(), tRandom);
    long lSum = 0;
    tStart = Clock::now();
    for (long l : alKeys) {
        void *pEntry = nullptr;
        if (MapFindEntry(&pEntry, oMap, &l)) {
            lSum += static_cast<Entry *>(pEntry)->lValue;
        }
    }
    double dOurFind = Seconds(tStart);
    long lPeerSum = 0;
    tStart = Clock::now();
    for (long l : alKeys) {
        auto it = tPeer.find(l);
        if (it != tPeer.end()) {
            lPeerSum += it->second;
        }
    }
    double dPeerFind = Seconds(tStart);

    if (lInserted != lPeerInserted || lSum != lPeerSum) {
        fprintf(stderr, "MAP and std::map disagree\n");
        exit(1);
    }
    Report("MAP insert", lCount, dOurInsert, "std::map", dPeerInsert);
    Report("MAP find", lCount, dOurFind, "std::map", dPeerFind);
    ObjRelease(oMap);
}

void BenchSort(long lCount)
{
    std::mt19937 tRandom(43);
    ListO oList = ListNewFromPool(OBJ_INTEGER_MAGIC, MemGetDefaultPoolId());
    std::vector<void *> aoPeer;
    aoPeer.reserve(static_cast<size_t>(lCount));
    for (long l = 0; l < lCount; ++l) {
        void *o = ObjIntegerNew(static_cast<long>(tRandom() % 1000000000));
        ListAddLastItem(oList, o);
        aoPeer.push_back(o);
        ObjRelease(o);
    }
    auto tStart = Clock::now();
    if (!ListSort(oList, CompareIntegers)) {
        fprintf(stderr, "ListSort failed\n");
        exit(1);
    }
    double dOurs = Seconds(tStart);
    tStart = Clock::now();
    std::sort(aoPeer.begin(), aoPeer.end(), [](void *a, void *b) { return CompareIntegers(a, b) < 0; });
    double dPeer = Seconds(tStart);

    long lAt = 0;
    for (ListNodeO o = oList->oFirst; o != nullptr; o = o->oNext, ++lAt) {
        if (ObjGetInteger(o->oData) != ObjGetInteger(aoPeer[static_cast<size_t>(lAt)])) {
            fprintf(stderr, "ListSort and std::sort disagree at %ld\n", lAt);
            exit(1);
        }
    }
    Report("ListSort", lCount, dOurs, "std::sort", dPeer);
    ObjRelease(oList);
}

} // namespace

int main(int iArgs, char **apstrArgs)
{
    long lCount = iArgs > 1 ? atol(apstrArgs[1]) : 1000000;
    long lGrow = iArgs > 2 ? atol(apstrArgs[2]) : lCount;
    if (lCount <= 0 || lGrow < 0) {
        fprintf(stderr, "usage: %s [count] [map grow step]\n", apstrArgs[0]);
        return 2;
    }
    if (!ContextInitialize()) {
        fprintf(stderr, "context initialisation failed\n");
        return 1;
    }
    BenchMap(lCount, lGrow);
    BenchSort(lCount);
    return 0;
}
