/*
 * md4oracle.h - OpenSSL's MD4 (libcrypto's own implementation) as the
 * reference of the digest tests, kept in a unit of its own because its
 * header names the same context type as ours.
 */
#ifndef KT_SUPPORT_TESTS_MD4ORACLE_H
#define KT_SUPPORT_TESTS_MD4ORACLE_H

#include <cstddef>

/* The published MD4 digest of the bytes. */
void OracleMd4Digest(const unsigned char *p, size_t n, unsigned char acOut[16]);
/* The MD4 chaining value (A, B, C, D little-endian) after lBlocks whole 64-byte blocks. */
void OracleMd4Chain(const unsigned char *p, size_t lBlocks, unsigned char acOut[16]);

#endif
