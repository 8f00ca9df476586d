/*
 * wexchecksum.cpp - the block digests (see wexchecksum.h): the MD4 steps
 * with the padding rule of the side files, the 128-bit digest of a buffer,
 * the RAID-4 style checksum and the byte-order helpers.
 *
 * The MD4 transform works on several blocks per call so that the state
 * stays in registers; a buffer's whole blocks are hashed straight from the
 * caller's memory and only the tail passes through the context's buffer.
 */
#include "wexchecksum.h"

#include <bit>
#include <cstring>

namespace {

constexpr UINT4 kRound2 = 0x5a827999U;
constexpr UINT4 kRound3 = 0x6ed9eba1U;

/* A little-endian word of the caller's bytes. */
template <typename T>
inline T LoadLe(const unsigned char *p)
{
    T u;
    memcpy(&u, p, sizeof u);
    if constexpr (std::endian::native == std::endian::big) {
        u = sizeof u == 4 ? static_cast<T>(__builtin_bswap32(static_cast<uint32_t>(u))) : __builtin_bswap64(u);
    }
    return u;
}

inline void Store32(unsigned char *p, UINT4 u)
{
    p[0] = static_cast<unsigned char>(u);
    p[1] = static_cast<unsigned char>(u >> 8);
    p[2] = static_cast<unsigned char>(u >> 16);
    p[3] = static_cast<unsigned char>(u >> 24);
}

#define MD4_F(x, y, z) ((((y) ^ (z)) & (x)) ^ (z))
#define MD4_G(x, y, z) (((x) & (y)) | (((x) | (y)) & (z)))
#define MD4_H(x, y, z) ((x) ^ (y) ^ (z))
#define MD4_STEP(f, a, b, c, d, x, s, k) (a) = std::rotl((a) + f((b), (c), (d)) + (x) + (k), (s))

/* The MD4 block transform over lBlocks consecutive 64-byte blocks. */
void Md4Blocks(UINT4 state[4], const unsigned char *p, size_t lBlocks)
{
    UINT4 a = state[0];
    UINT4 b = state[1];
    UINT4 c = state[2];
    UINT4 d = state[3];
    for (; lBlocks > 0; --lBlocks, p += 64) {
        UINT4 x[16];
        for (int i = 0; i < 16; ++i) {
            x[i] = LoadLe<UINT4>(p + 4 * i);
        }
        const UINT4 aa = a;
        const UINT4 bb = b;
        const UINT4 cc = c;
        const UINT4 dd = d;

        for (int i = 0; i < 16; i += 4) {
            MD4_STEP(MD4_F, a, b, c, d, x[i], 3, 0U);
            MD4_STEP(MD4_F, d, a, b, c, x[i + 1], 7, 0U);
            MD4_STEP(MD4_F, c, d, a, b, x[i + 2], 11, 0U);
            MD4_STEP(MD4_F, b, c, d, a, x[i + 3], 19, 0U);
        }
        for (int i = 0; i < 4; ++i) {
            MD4_STEP(MD4_G, a, b, c, d, x[i], 3, kRound2);
            MD4_STEP(MD4_G, d, a, b, c, x[i + 4], 5, kRound2);
            MD4_STEP(MD4_G, c, d, a, b, x[i + 8], 9, kRound2);
            MD4_STEP(MD4_G, b, c, d, a, x[i + 12], 13, kRound2);
        }
        static constexpr int aiRound3[4] = {0, 2, 1, 3};
        for (int i : aiRound3) {
            MD4_STEP(MD4_H, a, b, c, d, x[i], 3, kRound3);
            MD4_STEP(MD4_H, d, a, b, c, x[i + 8], 9, kRound3);
            MD4_STEP(MD4_H, c, d, a, b, x[i + 4], 11, kRound3);
            MD4_STEP(MD4_H, b, c, d, a, x[i + 12], 15, kRound3);
        }
        a += aa;
        b += bb;
        c += cc;
        d += dd;
    }
    state[0] = a;
    state[1] = b;
    state[2] = c;
    state[3] = d;
}

/* Adds lBytes to the bit count kept as two 32-bit words. */
void AddBytes(MD4_CTX *context, uint64_t lBytes)
{
    uint64_t llBits = (static_cast<uint64_t>(context->count[1]) << 32 | context->count[0]) + (lBytes << 3);
    context->count[0] = static_cast<UINT4>(llBits);
    context->count[1] = static_cast<UINT4>(llBits >> 32);
}

constexpr uint32_t kRaidModulus = 65521;
/* Words between reductions: the accumulators stay far below 2^128 (A < 2^74, B < 2^84). */
constexpr size_t kRaidWordsPerRun = 512;

} // namespace

/* ---- 128-bit digest ------------------------------------------------------ */

void MD4Init(MD4_CTX *context)
{
    context->count[0] = 0;
    context->count[1] = 0;
    context->state[0] = 0x67452301U;
    context->state[1] = 0xefcdab89U;
    context->state[2] = 0x98badcfeU;
    context->state[3] = 0x10325476U;
}

void MD4Update(MD4_CTX *context, const unsigned char *input, unsigned int inputLen)
{
    if (inputLen == 0) {
        return;
    }
    unsigned int index = (context->count[0] >> 3) & 0x3F;
    AddBytes(context, inputLen);
    unsigned int partLen = 64 - index;
    unsigned int i = 0;
    if (inputLen >= partLen) {
        if (index != 0) {
            memcpy(&context->buffer[index], input, partLen);
            Md4Blocks(context->state, context->buffer, 1);
            i = partLen;
        }
        size_t lBlocks = (inputLen - i) / 64;
        Md4Blocks(context->state, input + i, lBlocks);
        i += static_cast<unsigned int>(lBlocks * 64);
        index = 0;
    }
    memcpy(&context->buffer[index], &input[i], inputLen - i);
}

void MD4Pad(MD4_CTX *context)
{
    unsigned int index = (context->count[0] >> 3) & 0x3F;
    if (index == 0) {
        return; /* a whole number of blocks: no padding at all */
    }
    static const unsigned char atPadding[64] = {0x80};
    unsigned char atBits[8];
    Store32(atBits, context->count[0]);
    Store32(atBits + 4, context->count[1]);
    unsigned int padLen = index < 56 ? 56 - index : 120 - index;
    MD4Update(context, atPadding, padLen);
    MD4Update(context, atBits, 8);
}

void MD4Final(unsigned char digest[16], MD4_CTX *context)
{
    MD4Pad(context);
    for (int i = 0; i < 4; ++i) {
        Store32(digest + 4 * i, context->state[i]);
    }
    memset(context, 0, sizeof *context);
}

void WexChecksumGet128Bit(const void *pBuffer, long lLength, unsigned char *pChecksum)
{
    MD4_CTX tContext;
    MD4Init(&tContext);
    if (pBuffer != nullptr && lLength > 0) {
        const auto *p = static_cast<const unsigned char *>(pBuffer);
        size_t lBlocks = static_cast<size_t>(lLength) / 64;
        /* The whole blocks go straight through the transform, as 64-byte updates would. */
        Md4Blocks(tContext.state, p, lBlocks);
        AddBytes(&tContext, lBlocks * 64);
        MD4Update(&tContext, p + lBlocks * 64, static_cast<unsigned int>(lLength % 64));
    }
    MD4Final(pChecksum, &tContext);
}

/* ---- RAID-4 style checksum ----------------------------------------------- */

BooleanT CalculateRaid4Checksum(const void *pBuffer, long lLength, WexBackupRaid4ChecksumT *ptChecksum)
{
    if (ptChecksum == nullptr) {
        return FALSE;
    }
    if (pBuffer == nullptr || lLength <= 0 || lLength % 64 != 0) {
        ptChecksum->tInvalidated = 1;
        return FALSE;
    }
    /*
     * Only the remainders of A and B are kept in the result, so reducing
     * both between runs of words gives the value of the unbounded sums.
     */
    const auto *p = static_cast<const unsigned char *>(pBuffer);
    size_t lWords = static_cast<size_t>(lLength) / 8;
    unsigned __int128 a = 1;
    unsigned __int128 b = 0;
    while (lWords > 0) {
        size_t lRun = lWords < kRaidWordsPerRun ? lWords : kRaidWordsPerRun;
        for (size_t i = 0; i < lRun; ++i, p += 8) {
            a += LoadLe<uint64_t>(p);
            b += a;
        }
        a %= kRaidModulus;
        b %= kRaidModulus;
        lWords -= lRun;
    }
    uint32_t ulValue = static_cast<uint32_t>(b) << 16 | static_cast<uint32_t>(a);
    Store32(ptChecksum->atChecksum, ulValue);
    ptChecksum->tInvalidated = 0;
    return TRUE;
}

/* ---- Byte order ------------------------------------------------------------ */

BooleanT IsBigEndian()
{
    return std::endian::native == std::endian::big ? TRUE : FALSE;
}

uint32_t uint32Swap(uint32_t ulVal)
{
    return std::endian::native == std::endian::big ? __builtin_bswap32(ulVal) : ulVal;
}

uint64_t uint64Swap(uint64_t ullVal)
{
    return std::endian::native == std::endian::big ? __builtin_bswap64(ullVal) : ullVal;
}
