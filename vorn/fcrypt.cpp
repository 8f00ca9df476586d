/*
 * fcrypt.cpp - counter-mode AES with HMAC-SHA-512 for dump files (see
 * fcrypt.h), on libcrypto's AES-ECB, HMAC and PBKDF2, and salts from
 * getrandom.
 *
 * The key stream is made in runs of up to 256 counter blocks per call into
 * the cipher, so bulk data costs one AES pass and one XOR per byte.
 */
#include "fcrypt.h"

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <openssl/core_names.h>
#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/params.h>
#include <sys/random.h>

namespace {

// Derives keys from a password and runs counter-mode encryption and a running HMAC over a file's
// bytes. fcrypt_init must succeed first; fcrypt_encrypt, fcrypt_decrypt and fcrypt_skip then move
// the key stream and the HMAC forward together, and fcrypt_end yields the tag. They share one
// fcrypt_ctx: nonce holds the last counter used and encr_pos how much of encr_bfr is spent, so
// splitting the data differently between calls changes nothing. The bytes must arrive in file
// order, each once.
constexpr unsigned int kRunBlocks = 256;

/* Bytes 0-7 of the counter block as a little-endian number, one up; the carry stops at byte 7. */
void NextCounter(unsigned char nonce[FCRYPT_BLOCK_SIZE])
{
    // The loop goes on only when a byte wraps to zero: ff 00 becomes 00 01, while 05 00 becomes 06
    // 00 at once.
    for (int i = 0; i < 8 && ++nonce[i] == 0; ++i) {
    }
}

// Has the effect of n calls of NextCounter, wrapping at 2^64 as they do: bytes 00 01 (256) plus 3
// give 03 01.
void AddCounter(unsigned char nonce[FCRYPT_BLOCK_SIZE], uint64_t n)
{
    uint64_t u = 0;
    for (int i = 7; i >= 0; --i) {
        u = (u << 8) | nonce[i];
    }
    u += n;
    for (int i = 0; i < 8; ++i) {
        nonce[i] = static_cast<unsigned char>(u >> (8 * i));
    }
}

bool EncryptBlocks(fcrypt_ctx *cx, const unsigned char *pIn, unsigned char *pOut, unsigned int nBytes)
{
    // ECB treats each block independently, so a run of counters gives the same key stream as
    // single blocks would. nBytes must be a multiple of 16.
    int iOut = 0;
    return EVP_EncryptUpdate(cx->encr_ctx, pOut, &iOut, pIn, static_cast<int>(nBytes)) == 1 &&
           iOut == static_cast<int>(nBytes);
}

/* A new key-stream block into encr_bfr. */
void RefillBlock(fcrypt_ctx *cx)
{
    // Stepping comes before encrypting, so nonce names the block now in encr_bfr.
    NextCounter(cx->nonce);
    if (!EncryptBlocks(cx, cx->nonce, cx->encr_bfr, FCRYPT_BLOCK_SIZE)) {
        /* AES-ECB on a set-up context does not fail; never hand out a zero key stream if it does. */
        abort();
    }
    cx->encr_pos = 0;
}

/* XORs the key stream into the data, continuing where the last call stopped. */
void ApplyKeyStream(unsigned char *data, size_t n, fcrypt_ctx *cx)
{
    size_t i = 0;
    // Uses up the block left by the last call. Afterwards either the data is done or encr_bfr is
    // spent, so the bulk loop starts on a block boundary.
    while (i < n && cx->encr_pos < FCRYPT_BLOCK_SIZE) {
        data[i++] ^= cx->encr_bfr[cx->encr_pos++];
    }
    unsigned char abCounters[kRunBlocks * FCRYPT_BLOCK_SIZE];
    unsigned char abStream[kRunBlocks * FCRYPT_BLOCK_SIZE];
    bool bUsed = false;
    // Whole blocks bypass encr_bfr. On a fresh context 5000 bytes take runs of 256 and 56 blocks,
    // and the 8 bytes left set encr_pos to 8.
    while (n - i >= FCRYPT_BLOCK_SIZE) {
        unsigned int nBlocks = static_cast<unsigned int>(std::min<size_t>((n - i) / FCRYPT_BLOCK_SIZE, kRunBlocks));
        for (unsigned int b = 0; b < nBlocks; ++b) {
            NextCounter(cx->nonce);
            memcpy(abCounters + b * FCRYPT_BLOCK_SIZE, cx->nonce, FCRYPT_BLOCK_SIZE);
        }
        unsigned int nBytes = nBlocks * FCRYPT_BLOCK_SIZE;
        if (!EncryptBlocks(cx, abCounters, abStream, nBytes)) {
            abort();
        }
        for (unsigned int k = 0; k < nBytes; ++k) {
            data[i + k] ^= abStream[k];
        }
        i += nBytes;
        bUsed = true;
    }
    // The stream XORed with the ciphertext gives the plaintext, so it is wiped; the counters are
    // no secret.
    if (bUsed) {
        OPENSSL_cleanse(abStream, sizeof abStream);
    }
    if (i < n) {
        RefillBlock(cx);
        while (i < n) {
            data[i++] ^= cx->encr_bfr[cx->encr_pos++];
        }
    }
}

void Authenticate(const unsigned char *data, size_t n, fcrypt_ctx *cx)
{
    // A failed update ends the process, because the tag would no longer cover all the data.
    if (n != 0 && EVP_MAC_update(cx->auth_ctx, data, n) != 1) {
        abort();
    }
}

// Both free functions accept null, so this also works on a context never started or already
// released. pwd_len and mode are kept.
void Release(fcrypt_ctx *cx)
{
    EVP_CIPHER_CTX_free(cx->encr_ctx);
    EVP_MAC_CTX_free(cx->auth_ctx);
    cx->encr_ctx = nullptr;
    cx->auth_ctx = nullptr;
    OPENSSL_cleanse(cx->encr_bfr, sizeof cx->encr_bfr);
    memset(cx->nonce, 0, sizeof cx->nonce);
    cx->encr_pos = FCRYPT_BLOCK_SIZE;
}

const EVP_CIPHER *CipherOfMode(int mode)
{
    // fcrypt_init has checked the range, so the default case is mode 3.
    switch (mode) {
    case 1:
        return EVP_aes_128_ecb();
    case 2:
        return EVP_aes_192_ecb();
    default:
        return EVP_aes_256_ecb();
    }
}

EVP_MAC *HmacAlgorithm()
{
    // Fetched once and kept for the life of the process; a failed fetch stays null, which
    // fcrypt_init tests.
    static EVP_MAC *pMac = EVP_MAC_fetch(nullptr, "HMAC", nullptr);
    return pMac;
}

} // namespace

fcrypt_ctx::~fcrypt_ctx()
{
    Release(this);
}

int fcrypt_init(int mode, const unsigned char pwd[], unsigned int pwd_len, const unsigned char salt[],
                unsigned char pwd_ver[FCRYPT_PWD_VER_LENGTH], fcrypt_ctx cx[1])
{
    if (pwd_len > FCRYPT_MAX_PASSWORD) {
        return FCRYPT_PASSWORD_TOO_LONG;
    }
    if (mode < 1 || mode > 3) {
        return FCRYPT_BAD_MODE;
    }
    // Clears an earlier use, counter included. The argument checks come first, so a refused call
    // leaves the context as it was.
    Release(cx);
    const unsigned int nKey = FCRYPT_KEY_LENGTH(mode);
    const unsigned int nSalt = FCRYPT_SALT_LENGTH(mode);
    // In mode 1 only the first 32 bytes of a 40-byte password count; mode 3 uses all 64 allowed.
    const unsigned int nUsed = std::min(pwd_len, 2 * nKey);
    // Sized for mode 3, 66 bytes. Mode 1 fills 34: AES key in 0-15, HMAC key in 16-31, verifier in
    // 32-33.
    unsigned char abKeys[2 * 32 + FCRYPT_PWD_VER_LENGTH];
    const unsigned int nDerived = 2 * nKey + FCRYPT_PWD_VER_LENGTH;

    bool bOk = PKCS5_PBKDF2_HMAC(reinterpret_cast<const char *>(pwd), static_cast<int>(nUsed), salt,
                                 static_cast<int>(nSalt), FCRYPT_KDF_ITERATIONS, EVP_sha512(),
                                 static_cast<int>(nDerived), abKeys) == 1;
    if (bOk) {
        cx->encr_ctx = EVP_CIPHER_CTX_new();
        bOk = cx->encr_ctx != nullptr &&
              EVP_EncryptInit_ex(cx->encr_ctx, CipherOfMode(mode), nullptr, abKeys, nullptr) == 1 &&
              EVP_CIPHER_CTX_set_padding(cx->encr_ctx, 0) == 1;
    }
    if (bOk && HmacAlgorithm() != nullptr) {
        char acDigest[] = "SHA512";
        OSSL_PARAM atParams[] = {OSSL_PARAM_construct_utf8_string(OSSL_MAC_PARAM_DIGEST, acDigest, 0),
                                 OSSL_PARAM_construct_end()};
        cx->auth_ctx = EVP_MAC_CTX_new(HmacAlgorithm());
        bOk = cx->auth_ctx != nullptr && EVP_MAC_init(cx->auth_ctx, abKeys + nKey, nKey, atParams) == 1;
    } else {
        bOk = false;
    }
    if (bOk) {
        // Written only on success; after an error pwd_ver is unchanged.
        memcpy(pwd_ver, abKeys + 2 * nKey, FCRYPT_PWD_VER_LENGTH);
    }
    OPENSSL_cleanse(abKeys, sizeof abKeys);
    if (!bOk) {
        Release(cx);
        return FCRYPT_LIBRARY_ERROR;
    }
    cx->encr_pos = FCRYPT_BLOCK_SIZE;
    cx->pwd_len = pwd_len;
    cx->mode = static_cast<unsigned int>(mode);
    return 0;
}

void fcrypt_encrypt(unsigned char data[], unsigned int data_len, fcrypt_ctx cx[1])
{
    ApplyKeyStream(data, data_len, cx);
    Authenticate(data, data_len, cx);
}

void fcrypt_decrypt(unsigned char data[], unsigned int data_len, fcrypt_ctx cx[1])
{
    // The HMAC must run first, since decrypting in place overwrites the ciphertext it covers.
    Authenticate(data, data_len, cx);
    ApplyKeyStream(data, data_len, cx);
}

void fcrypt_skip(const unsigned char data[], unsigned int data_len, fcrypt_ctx cx[1])
{
    Authenticate(data, data_len, cx);
    unsigned int n = data_len;
    // With encr_pos at 10, skipping 50 bytes spends 6 here and leaves 44: the counter grows by 2,
    // RefillBlock makes the third block, and encr_pos ends at 12.
    unsigned int nLeft = std::min(n, FCRYPT_BLOCK_SIZE - cx->encr_pos);
    cx->encr_pos += nLeft;
    n -= nLeft;
    AddCounter(cx->nonce, n / FCRYPT_BLOCK_SIZE);
    if (n % FCRYPT_BLOCK_SIZE != 0) {
        RefillBlock(cx);
        cx->encr_pos = n % FCRYPT_BLOCK_SIZE;
    }
}

int fcrypt_end(unsigned char mac[FCRYPT_MAC_LENGTH], fcrypt_ctx cx[1])
{
    size_t nMac = 0;
    bool bOk = cx->auth_ctx != nullptr && EVP_MAC_final(cx->auth_ctx, mac, &nMac, FCRYPT_MAC_LENGTH) == 1 &&
               nMac == FCRYPT_MAC_LENGTH;
    // Runs on failure too, so the context needs fcrypt_init before further use, and a second
    // fcrypt_end returns 0.
    Release(cx);
    return bOk ? FCRYPT_MAC_LENGTH : 0;
}

bool fcrypt_random_salt(unsigned char salt[], unsigned int salt_len)
{
    unsigned int nDone = 0;
    // getrandom may deliver fewer bytes than asked or be interrupted by a signal, so the loop goes
    // on until the salt is full.
    while (nDone < salt_len) {
        ssize_t n = getrandom(salt + nDone, salt_len - nDone, 0);
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n <= 0) {
            return false;
        }
        nDone += static_cast<unsigned int>(n);
    }
    return true;
}
