/*
 * fcrypt_test.cpp - the dump-file cipher against the openssl tool: keys and
 * verifier from `openssl kdf`, the key stream from `openssl enc -aes-*-ecb`
 * over little-endian counter blocks, the tag from `openssl dgst -hmac`;
 * the password cut and limits; work in pieces and resumed work equal one
 * call.
 */
#include <algorithm>
#include <gtest/gtest.h>
#include <string>
#include <vector>

#include "fcrypt.h"
#include "sysfixture.h"

namespace {

using Bytes = std::vector<unsigned char>;

// Two lower-case digits a byte, high half first, without separators, as the openssl options below
// take keys, salts and passwords.
std::string Hex(const unsigned char *p, size_t n)
{
    static const char acDigits[] = "0123456789abcdef";
    std::string s;
    for (size_t i = 0; i < n; ++i) {
        s += acDigits[p[i] >> 4];
        s += acDigits[p[i] & 15];
    }
    return s;
}

// Characters that are not hex digits are skipped, so the separators and line end of the tool's
// output drop out: "0A:1b\n" gives the bytes 0x0A and 0x1B. A single digit left at the end is
// dropped, and empty input gives an empty vector.
Bytes FromHex(const std::string &s)
{
    Bytes v;
    // -1 means no high digit is waiting; otherwise it holds the first digit of a pair.
    int iHigh = -1;
    for (char c : s) {
        int d = c >= '0' && c <= '9' ? c - '0' : c >= 'a' && c <= 'f' ? c - 'a' + 10 : c >= 'A' && c <= 'F' ? c - 'A' + 10 : -1;
        if (d < 0) {
            continue;
        }
        if (iHigh < 0) {
            iHigh = d;
        } else {
            v.push_back(static_cast<unsigned char>(iHigh * 16 + d));
            iHigh = -1;
        }
    }
    return v;
}

// Without the i >> 8 term the bytes would repeat every 256, and data taken from the wrong 256-byte
// stretch could pass. With seed 3, byte 0 is 3 and byte 256 is 4.
Bytes Pattern(size_t n, unsigned char uSeed)
{
    Bytes v(n);
    for (size_t i = 0; i < n; ++i) {
        v[i] = static_cast<unsigned char>(i * 31 + uSeed + (i >> 8));
    }
    return v;
}

Bytes FileBytes(const std::string &strPath)
{
    std::string s = ReadWholeFile(strPath);
    return Bytes(s.begin(), s.end());
}

struct CipherRun {
    Bytes vCipher;
    Bytes vTag;
    Bytes vVerifier;
};

// One whole run in the order the cipher needs: init, encrypt, end. The checks are EXPECT because
// ASSERT cannot be used in a function that returns a value; a failed init is therefore reported
// and the run goes on.
CipherRun Encrypt(int iMode, const std::string &strPassword, const Bytes &vSalt, const Bytes &vData)
{
    CipherRun r;
    fcrypt_ctx cx;
    r.vVerifier.resize(FCRYPT_PWD_VER_LENGTH);
    EXPECT_EQ(fcrypt_init(iMode, reinterpret_cast<const unsigned char *>(strPassword.data()),
                          static_cast<unsigned int>(strPassword.size()), vSalt.data(), r.vVerifier.data(), &cx),
              0);
    // The cipher works in place, so it gets a copy and the caller's plain data stays usable for
    // comparison.
    r.vCipher = vData;
    fcrypt_encrypt(r.vCipher.data(), static_cast<unsigned int>(r.vCipher.size()), &cx);
    r.vTag.resize(FCRYPT_MAC_LENGTH);
    EXPECT_EQ(fcrypt_end(r.vTag.data(), &cx), FCRYPT_MAC_LENGTH);
    return r;
}

TEST(FcryptTest, KeysKeyStreamAndTagMatchTheOpensslTool)
{
    TempDir tDir;
    struct Case {
        int iMode;
        size_t nPassword; /* bytes of the password */
        size_t nUsed;     /* bytes the derivation takes: at most twice the key */
    } atCases[] = {
        {1, 8, 8}, {1, 40, 32}, {2, 60, 48}, {3, 64, 64}, {3, 1, 1},
    };
    // The 4119 bytes are 257 full blocks and 7 bytes of block 258, so a partly used key-stream
    // block is covered as well.
    const Bytes vData = Pattern(257 * 16 + 7, 3); /* the counter's low byte carries into the next */
    for (const Case &c : atCases) {
        SCOPED_TRACE("mode " + std::to_string(c.iMode) + ", password of " + std::to_string(c.nPassword));
        // Modes 1, 2 and 3 give keys of 16, 24 and 32 bytes; the salt below grows with them, 8, 12
        // and 16 bytes.
        const size_t k = 8 * c.iMode + 8;
        std::string strPassword;
        for (size_t i = 0; i < c.nPassword; ++i) {
            strPassword += static_cast<char>('!' + (i * 7 + c.iMode) % 90);
        }
        Bytes vSalt = Pattern(4 * c.iMode + 4, static_cast<unsigned char>(c.iMode * 40));
        CipherRun r = Encrypt(c.iMode, strPassword, vSalt, vData);

        // One derivation yields three things in a row: k bytes of AES key, k bytes of HMAC key and
        // the 2 verifier bytes, 34 bytes in all for mode 1. Only the first nUsed password bytes go
        // in, so the 40-byte case matches only if the cipher cuts at 32. Hex also keeps the shell
        // from interpreting characters such as $ or quotes.
        Bytes vDerived = FromHex(CommandOutput(
            "openssl kdf -keylen " + std::to_string(2 * k + 2) + " -kdfopt digest:SHA512 -kdfopt hexpass:" +
            Hex(reinterpret_cast<const unsigned char *>(strPassword.data()), c.nUsed) +
            " -kdfopt hexsalt:" + Hex(vSalt.data(), vSalt.size()) + " -kdfopt iter:1000 PBKDF2"));
        // ASSERT, since the slices at k and 2 * k below would run past a shorter result.
        ASSERT_EQ(vDerived.size(), 2 * k + 2);
        EXPECT_EQ(r.vVerifier, Bytes(vDerived.begin() + 2 * k, vDerived.end()));

        /* Counter blocks 1, 2, ...: bytes 0-7 little-endian, bytes 8-15 zero. */
        std::string strCounters;
        // Rounded up: 4119 bytes need 258 blocks, the last one in part.
        for (uint64_t n = 1; n <= (vData.size() + 15) / 16; ++n) {
            unsigned char ab[16] = {};
            for (int i = 0; i < 8; ++i) {
                ab[i] = static_cast<unsigned char>(n >> (8 * i));
            }
            strCounters.append(reinterpret_cast<char *>(ab), 16);
        }
        ASSERT_TRUE(WriteWholeFile(tDir / "ctr", strCounters));
        // ECB over the counter blocks gives the key stream itself, so the tool needs no notion of
        // this counter layout. The input is whole blocks, as -nopad requires.
        CommandOutput("openssl enc -aes-" + std::to_string(8 * k) + "-ecb -nopad -K " + Hex(vDerived.data(), k) +
                      " -in " + (tDir / "ctr") + " -out " + (tDir / "stream"));
        Bytes vStream = FileBytes(tDir / "stream");
        ASSERT_GE(vStream.size(), vData.size());
        Bytes vExpected(vData.size());
        for (size_t i = 0; i < vData.size(); ++i) {
            // The stream is 4128 bytes long; its last 9 are left unused.
            vExpected[i] = vData[i] ^ vStream[i];
        }
        EXPECT_EQ(r.vCipher, vExpected);

        ASSERT_TRUE(WriteWholeFile(tDir / "cipher", std::string(r.vCipher.begin(), r.vCipher.end())));
        // The tag covers the cipher text, not the plain data, under the second k derived bytes.
        CommandOutput("openssl dgst -sha512 -mac HMAC -macopt hexkey:" + Hex(vDerived.data() + k, k) +
                      " -binary -out " + (tDir / "tag") + " " + (tDir / "cipher"));
        EXPECT_EQ(r.vTag, FileBytes(tDir / "tag"));
    }
}

TEST(FcryptTest, RefusesLongPasswordsAndUnknownModes)
{
    Bytes vSalt(16, 7);
    unsigned char abVerifier[2];
    fcrypt_ctx cx;
    std::string strLong(65, 'x');
    // 65 is one more than the longest password accepted above. The mode is valid, so only the
    // length can cause this refusal.
    EXPECT_EQ(fcrypt_init(1, reinterpret_cast<const unsigned char *>(strLong.data()), 65, vSalt.data(), abVerifier, &cx),
              FCRYPT_PASSWORD_TOO_LONG);
    // 0 and 4 lie just outside the valid modes 1 to 3, and -1 covers a negative one. Password and
    // salt would suit a valid mode.
    for (int iMode : {0, 4, -1}) {
        EXPECT_EQ(fcrypt_init(iMode, reinterpret_cast<const unsigned char *>("password"), 8, vSalt.data(), abVerifier,
                              &cx),
                  FCRYPT_BAD_MODE);
    }
    /* A context never started gives no tag. */
    unsigned char abTag[FCRYPT_MAC_LENGTH];
    EXPECT_EQ(fcrypt_end(abTag, &cx), 0);
}

/* Work split into pieces, or resumed behind bytes already done, gives the bytes and tag of one call. */
TEST(FcryptTest, PiecesAndResumedWorkEqualOneCall)
{
    // 12 bytes, the salt length that goes with mode 2.
    const Bytes vSalt = Pattern(12, 9);
    const std::string strPassword = "pieces#1234";
    const Bytes vData = Pattern(3 * 4096 + 5, 1);
    const CipherRun tWhole = Encrypt(2, strPassword, vSalt, vData);
    // Every context starts from the same password and salt, hence with the same keys and at the
    // first counter block, so that results can be compared with tWhole.
    auto Start = [&](fcrypt_ctx *cx) {
        unsigned char abVerifier[2];
        ASSERT_EQ(fcrypt_init(2, reinterpret_cast<const unsigned char *>(strPassword.data()),
                              static_cast<unsigned int>(strPassword.size()), vSalt.data(), abVerifier, cx),
                  0);
    };
    auto Tag = [](fcrypt_ctx *cx) {
        Bytes v(FCRYPT_MAC_LENGTH);
        EXPECT_EQ(fcrypt_end(v.data(), cx), FCRYPT_MAC_LENGTH);
        return v;
    };

    // 1 and 15 stop inside a block, 17 crosses a block boundary at a different place each time,
    // and 4096 keeps to whole blocks.
    for (size_t nPiece : {1, 15, 17, 4096}) {
        SCOPED_TRACE("pieces of " + std::to_string(nPiece));
        fcrypt_ctx tEnc, tDec;
        Start(&tEnc);
        Start(&tDec);
        Bytes vCipher = vData, vPlain = tWhole.vCipher;
        for (size_t i = 0; i < vData.size(); i += nPiece) {
            // The last piece is what remains: with 4096 the 12293 bytes go as three full pieces
            // and one of 5.
            unsigned int n = static_cast<unsigned int>(std::min(nPiece, vData.size() - i));
            fcrypt_encrypt(vCipher.data() + i, n, &tEnc);
            // Decryption must give the tag of encryption, so it has to authenticate the cipher
            // text before overwriting it with plain text.
            fcrypt_decrypt(vPlain.data() + i, n, &tDec);
        }
        EXPECT_EQ(vCipher, tWhole.vCipher);
        EXPECT_EQ(Tag(&tEnc), tWhole.vTag);
        EXPECT_EQ(vPlain, vData);
        EXPECT_EQ(Tag(&tDec), tWhole.vTag);
    }

    // 0 must change nothing; 7 and 33 stop inside a block. After 33 bytes, two blocks and one
    // byte, the next byte needs the second key-stream byte of counter block 3.
    for (size_t nDone : {0, 7, 16, 33, 4096}) {
        SCOPED_TRACE("resumed behind " + std::to_string(nDone));
        fcrypt_ctx cx;
        Start(&cx);
        // The skipped bytes are passed as cipher text because the final tag covers them too,
        // although they are not encrypted again.
        fcrypt_skip(tWhole.vCipher.data(), static_cast<unsigned int>(nDone), &cx);
        Bytes vRest(vData.begin() + static_cast<long>(nDone), vData.end());
        fcrypt_encrypt(vRest.data(), static_cast<unsigned int>(vRest.size()), &cx);
        EXPECT_EQ(vRest, Bytes(tWhole.vCipher.begin() + static_cast<long>(nDone), tWhole.vCipher.end()));
        EXPECT_EQ(Tag(&cx), tWhole.vTag);
    }
}

} // namespace
