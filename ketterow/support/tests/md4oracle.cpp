/*
 * md4oracle.cpp - the OpenSSL side of the digest tests (see md4oracle.h).
 */
#define OPENSSL_SUPPRESS_DEPRECATED
#include "md4oracle.h"

#include <openssl/md4.h>

// Supplies MD4 reference values from OpenSSL, either a complete digest or the chaining state after
// whole blocks.
void OracleMd4Digest(const unsigned char *p, size_t n, unsigned char acOut[16])
{
    MD4(p, n, acOut);
}

void OracleMd4Chain(const unsigned char *p, size_t lBlocks, unsigned char acOut[16])
{
    MD4_CTX tContext;
    MD4_Init(&tContext);
    for (size_t i = 0; i < lBlocks; ++i) {
        // Takes whole 64-byte blocks without padding or length, so the result is not the digest
        // MD4() gives.
        MD4_Transform(&tContext, p + 64 * i);
    }
    const MD4_LONG aulState[4] = {tContext.A, tContext.B, tContext.C, tContext.D};
    for (int i = 0; i < 4; ++i) {
        for (int j = 0; j < 4; ++j) {
            acOut[4 * i + j] = static_cast<unsigned char>(aulState[i] >> (8 * j));
        }
    }
}
