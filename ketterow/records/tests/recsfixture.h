/*
 * recsfixture.h - helpers of the record-file tests: a started process
 * context with a private home, record images made from a seed, whole-file
 * helpers over record files, the golden fixtures, and an order-free digest
 * of a set of records.
 */
#ifndef KT_RECORDS_TESTS_RECSFIXTURE_H
#define KT_RECORDS_TESTS_RECSFIXTURE_H

#include <cstdint>
#include <cstring>
#include <dirent.h>
#include <gtest/gtest.h>
#include <string>
#include <vector>

#include "coding.h"
#include "homefixture.h"
#include "recs.h"
#include "sysfixture.h"

using Bytes = std::vector<uint8_t>;

/* Every test program starts the process context once, with its own home. */
class RecordsEnvironment : public ::testing::Environment {
public:
    void SetUp() override { StartWithTestHome(); }
};
inline ::testing::Environment *const gptRecordsEnvironment =
    ::testing::AddGlobalTestEnvironment(new RecordsEnvironment);

/* A fast, reproducible stream of 64-bit values. */
struct SplitMix {
    uint64_t x;
    explicit SplitMix(uint64_t ullSeed) : x(ullSeed) {}
    uint64_t Next()
    {
        uint64_t z = (x += 0x9E3779B97F4A7C15ULL);
        z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ULL;
        z = (z ^ (z >> 27)) * 0x94D049BB133111EBULL;
        return z ^ (z >> 31);
    }
};

/* A record of nLength bytes (at least 4) whose contents follow from the seed. */
inline Bytes SeededRecord(uint64_t ullSeed, size_t nLength)
{
    Bytes v(nLength);
    SplitMix tRandom(ullSeed);
    for (size_t i = 4; i < nLength; i += 8) {
        uint64_t u = tRandom.Next();
        for (size_t j = 0; j < 8 && i + j < nLength; ++j) {
            v[i + j] = static_cast<uint8_t>(u >> (8 * j));
        }
    }
    kt::PutLe32(v.data(), static_cast<uint32_t>(nLength));
    return v;
}

/* A record whose first word is its length and the rest a fill byte. */
inline Bytes FilledRecord(size_t nLength, uint8_t bFill)
{
    Bytes v(nLength, bFill);
    kt::PutLe32(v.data(), static_cast<uint32_t>(nLength));
    return v;
}

inline Bytes Concat(const std::vector<Bytes> &a)
{
    Bytes v;
    for (const Bytes &b : a) {
        v.insert(v.end(), b.begin(), b.end());
    }
    return v;
}

inline Bytes FileBytes(const std::string &strPath)
{
    std::string s = ReadWholeFile(strPath);
    return Bytes(s.begin(), s.end());
}

inline bool PutFileBytes(const std::string &strPath, const Bytes &v)
{
    return WriteWholeFile(strPath, std::string(v.begin(), v.end()), 0600);
}

/* Opens a record file or fails the test. */
inline RecsO Open(const std::string &strPath, long lMode, long lSortMemory = 0x800000)
{
    RecsO o = nullptr;
    EXPECT_EQ(RecsOpen(&o, strPath.c_str(), lMode, 0x10000, lSortMemory), RECS_RESULT_OK) << strPath;
    return o;
}

/* Every record from the current position; *plEnd gets the result that ended the reading. */
inline std::vector<Bytes> ReadAll(RecsO o, long *plEnd = nullptr)
{
    std::vector<Bytes> a;
    void *p = nullptr;
    long lResult;
    while ((lResult = RecsRead(&p, o)) == RECS_RESULT_OK) {
        const auto *pb = static_cast<const uint8_t *>(p);
        a.emplace_back(pb, pb + kt::GetLe32(pb));
    }
    if (plEnd != nullptr) {
        *plEnd = lResult;
    }
    return a;
}

/* A new record file holding the records, closed. */
inline void MakeRecordFile(const std::string &strPath, const std::vector<Bytes> &a)
{
    RecsO o = Open(strPath, RECS_MODE_CREATE);
    for (const Bytes &b : a) {
        ASSERT_EQ(RecsWrite(o, b.data()), RECS_RESULT_OK);
    }
    ASSERT_TRUE(RecsClose(&o));
}

/* The names in a directory, "." and ".." left out. */
inline std::vector<std::string> DirectoryNames(const std::string &strDir)
{
    std::vector<std::string> a;
    if (DIR *pDir = opendir(strDir.c_str())) {
        while (struct dirent *pEntry = readdir(pDir)) {
            std::string s = pEntry->d_name;
            if (s != "." && s != "..") {
                a.push_back(s);
            }
        }
        closedir(pDir);
    }
    return a;
}

/* Open descriptors of this process. */
inline size_t OpenDescriptors() { return DirectoryNames("/proc/self/fd").size(); }

/* Orders records by their bytes after the length, then by length. */
inline int CompareBytes(void *, const void *p1, const void *p2)
{
    uint32_t n1 = kt::GetLe32(p1), n2 = kt::GetLe32(p2);
    int i = memcmp(static_cast<const uint8_t *>(p1) + 4, static_cast<const uint8_t *>(p2) + 4,
                   (n1 < n2 ? n1 : n2) - 4);
    return i != 0 ? (i < 0 ? -1 : 1) : n1 < n2 ? -1 : n1 > n2 ? 1 : 0;
}

/* Decodes an image with a format's decoder and encodes the values again. */
template <typename T, bool (*Decode)(const void *, size_t, T *), bool (*Encode)(const T &, Bytes *)>
Bytes Again(const Bytes &v)
{
    T t;
    Bytes vOut;
    EXPECT_TRUE(Decode(v.data(), v.size(), &t) && Encode(t, &vOut));
    return vOut;
}

/* A golden fixture file. */
inline Bytes Fixture(const std::string &strName)
{
    Bytes v = FileBytes(std::string(KT_RECORDS_FIXTURES) + "/" + strName);
    EXPECT_FALSE(v.empty()) << strName;
    return v;
}

/* An order-free digest of a multiset of records: the count and two sums of per-record hashes. */
struct Digest {
    uint64_t ullCount = 0, ullSumA = 0, ullSumB = 0;
    void Add(const uint8_t *p, size_t n)
    {
        /* Eight bytes at a time (the last word zero-padded); the length is hashed too. */
        uint64_t a = 0xCBF29CE484222325ULL ^ n, b = 0x84222325CBF29CE4ULL + n;
        for (size_t i = 0; i < n; i += 8) {
            uint64_t w = 0;
            memcpy(&w, p + i, n - i < 8 ? n - i : 8);
            a = (a ^ w) * 0x100000001B3ULL;
            b = (b + w + 1) * 0x9E3779B97F4A7C15ULL;
        }
        ++ullCount;
        ullSumA += a;
        ullSumB += b * b;
    }
    bool operator==(const Digest &o) const
    {
        return ullCount == o.ullCount && ullSumA == o.ullSumA && ullSumB == o.ullSumB;
    }
};

#endif
