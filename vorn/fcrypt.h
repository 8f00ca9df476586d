/*
 * fcrypt.h - the cipher of encrypted dump files: AES in counter mode with
 * HMAC-SHA-512 over the ciphertext, keys from PBKDF2.
 *
 *  - mode 1, 2, 3: AES key of k = 16, 24, 32 bytes, salt of 8, 12, 16 bytes;
 *  - PBKDF2-HMAC-SHA-512, 1000 iterations, over the password (cut to 2k
 *    bytes) and the salt gives 2k + 2 bytes: the AES key, the HMAC key and
 *    the 2-byte password verifier, in that order;
 *  - the counter block is 16 bytes, zero at the start; before each key-stream
 *    block its bytes 0-7 grow by one as a little-endian 64-bit number (bytes
 *    8-15 stay zero) and the block is encrypted with AES: the first key-stream
 *    block is AES(1).  The key stream continues across calls;
 *  - the tag is the full 64-byte HMAC of all ciphertext, in order.
 *
 * These parameters are those of dumps made by other recorders and must not
 * change.  OpenSSL's own counter mode counts big-endian, so the key stream is
 * made here from AES-ECB over the counter blocks.
 *
 * A context holds key material: it is wiped when it ends (fcrypt_end or the
 * destructor).  Only the counter block, encr_pos, pwd_len and mode are
 * position; nothing else may be stored outside the process.
 */
#ifndef KT_VORN_FCRYPT_H
#define KT_VORN_FCRYPT_H

#include <cstddef>
#include <cstdint>
#include <openssl/types.h>

#define FCRYPT_MAX_PASSWORD 64
#define FCRYPT_PWD_VER_LENGTH 2
#define FCRYPT_MAC_LENGTH 64
#define FCRYPT_KDF_ITERATIONS 1000
#define FCRYPT_BLOCK_SIZE 16
#define FCRYPT_MAX_SALT 16
/* Results of fcrypt_init besides 0. */
#define FCRYPT_PASSWORD_TOO_LONG (-100)
#define FCRYPT_BAD_MODE (-101)
#define FCRYPT_LIBRARY_ERROR (-102)

/* Salt and key length of a mode (1, 2 or 3). */
#define FCRYPT_SALT_LENGTH(mode) (4 * (mode) + 4)
#define FCRYPT_KEY_LENGTH(mode) (8 * (mode) + 8)

struct fcrypt_ctx {
    unsigned char nonce[FCRYPT_BLOCK_SIZE] = {};    /* the counter block */
    unsigned char encr_bfr[FCRYPT_BLOCK_SIZE] = {}; /* the current key-stream block */
    EVP_CIPHER_CTX *encr_ctx = nullptr;             /* AES-ECB with the key */
    EVP_MAC_CTX *auth_ctx = nullptr;                /* HMAC-SHA-512 with the key */
    unsigned int encr_pos = FCRYPT_BLOCK_SIZE;      /* bytes of encr_bfr used */
    unsigned int pwd_len = 0;
    unsigned int mode = 0;

    fcrypt_ctx() = default;
    fcrypt_ctx(const fcrypt_ctx &) = delete;
    fcrypt_ctx &operator=(const fcrypt_ctx &) = delete;
    ~fcrypt_ctx();
};

/*
 * Derives the keys from the password and the salt (FCRYPT_SALT_LENGTH(mode)
 * bytes), writes the 2-byte verifier and starts the counter at zero.
 * -> 0; FCRYPT_PASSWORD_TOO_LONG for more than 64 bytes; FCRYPT_BAD_MODE;
 * FCRYPT_LIBRARY_ERROR when the crypto library fails.
 */
int fcrypt_init(int mode, const unsigned char pwd[], unsigned int pwd_len, const unsigned char salt[],
                unsigned char pwd_ver[FCRYPT_PWD_VER_LENGTH], fcrypt_ctx cx[1]);
/* Encrypts in place, then authenticates the ciphertext. */
void fcrypt_encrypt(unsigned char data[], unsigned int data_len, fcrypt_ctx cx[1]);
/* Authenticates the ciphertext, then decrypts in place. */
void fcrypt_decrypt(unsigned char data[], unsigned int data_len, fcrypt_ctx cx[1]);
/*
 * Authenticates ciphertext that is not decrypted here and moves the key
 * stream past it, so that work resumes behind bytes already written or
 * checked.
 */
void fcrypt_skip(const unsigned char data[], unsigned int data_len, fcrypt_ctx cx[1]);
/* Writes the 64-byte tag and wipes the context. -> 64, or 0 when it was never started. */
int fcrypt_end(unsigned char mac[FCRYPT_MAC_LENGTH], fcrypt_ctx cx[1]);

/* Fills a salt from the kernel's random source. -> false when it cannot. */
bool fcrypt_random_salt(unsigned char salt[], unsigned int salt_len);

#endif
