/*
 * dumpdamage_test.cpp - damaged dump files, each with the message it gives
 * and the blocks delivered before it: compressed files laid out by hand
 * (headers, chunks and tables written here from the layouts), encrypted
 * files recorded and then altered at their layout offsets, and raw files
 * that end in a partial block.
 */
#include <cstring>
#include <functional>
#include <gtest/gtest.h>
#include <string>
#include <vector>
#include <zlib.h>

#include "dumpfixture.h"

namespace {

// Overwrites nBytes bytes at nAt with the low bytes of u, lowest first, and keeps the length:
// 0x10000 over 4 bytes becomes 00 00 01 00. The range must lie inside the string, and nBytes may
// be at most 8, the size of the buffer.
void PutLe(std::string *ps, size_t nAt, uint64_t u, int nBytes)
{
    char ac[8];
    for (int i = 0; i < nBytes; ++i) {
        ac[i] = static_cast<char>(u >> (8 * i));
    }
    ps->replace(nAt, static_cast<size_t>(nBytes), ac, static_cast<size_t>(nBytes));
}

// The reverse of PutLe, gathered from the highest byte down. The cast keeps a byte of 0x80 or more
// from being sign-extended over the bits already gathered.
uint64_t GetLe(const std::string &s, size_t nAt, int nBytes)
{
    uint64_t u = 0;
    for (int i = nBytes - 1; i >= 0; --i) {
        u = (u << 8) | static_cast<unsigned char>(s[nAt + i]);
    }
    return u;
}

// The buffer has the size zlib guarantees to be enough, so the result of compress is not looked
// at; n comes back as the real length and the string is cut to it.
std::string Deflate(const std::string &strPlain)
{
    std::string s(compressBound(strPlain.size()), '\0');
    uLongf n = s.size();
    compress(reinterpret_cast<Bytef *>(s.data()), &n, reinterpret_cast<const Bytef *>(strPlain.data()),
             strPlain.size());
    s.resize(n);
    return s;
}

/* A compressed-only dump file, laid out by hand. */
struct HandFile {
    uint32_t uVersion = 1;
    uint64_t llDataSize = 0;
    uint64_t llStoredSize = 0;
    std::string strChunks;
    struct Table {
        uint32_t uVersion = 1;
        uint32_t uNumChunks = 0;
        uint32_t uChunkSize = 0x10000;
        std::vector<uint32_t> vSizes;
        uint8_t uLast = 1;
    };
    std::vector<Table> vTables;
    std::string strTrailer;

    // An 80-byte header comes first, then the chunks, the tables of 8232 bytes each and the
    // trailer. The fields are written as they stand, with no check that they agree, so a case can
    // break one and leave the rest right.
    std::string Bytes() const
    {
        std::string s(80, '\0');
        memcpy(s.data(), "VORN COMPRESSION DROMLEY", 24);
        PutLe(&s, 32, uVersion, 4);
        PutLe(&s, 40, llDataSize, 8);
        PutLe(&s, 48, llStoredSize, 8);
        s += strChunks;
        for (const Table &t : vTables) {
            // The sizes start at 12 and the last mark stands at 8204, which leaves room for (8204
            // - 12) / 4 = 2048 sizes; one more would run into the mark.
            std::string strTable(8232, '\0');
            PutLe(&strTable, 0, t.uVersion, 4);
            PutLe(&strTable, 4, t.uNumChunks, 4);
            PutLe(&strTable, 8, t.uChunkSize, 4);
            for (size_t i = 0; i < t.vSizes.size(); ++i) {
                PutLe(&strTable, 12 + 4 * i, t.vSizes[i], 4);
            }
            strTable[8204] = static_cast<char>(t.uLast);
            s += strTable;
        }
        return s + strTrailer;
    }
};

/* Stored chunks as given, their sizes in one final table, the data size their plain sizes. */
HandFile Chunks(const std::vector<std::string> &vStored, uint64_t llDataSize)
{
    HandFile f;
    f.vTables.emplace_back();
    for (const std::string &s : vStored) {
        f.strChunks += s;
        f.vTables[0].vSizes.push_back(static_cast<uint32_t>(s.size()));
    }
    f.vTables[0].uNumChunks = static_cast<uint32_t>(vStored.size());
    f.llStoredSize = f.strChunks.size();
    // Taken from the caller, not worked out from the chunks, because some cases need it wrong.
    f.llDataSize = llDataSize;
    return f;
}

// 19 blocks make 77824 bytes: one full chunk of 65536 and a short one of 12288. What each damaged
// file delivers is measured against this data.
const std::string &Plain()
{
    static const std::string s = StreamBlocks(19, 11);
    return s;
}

/* The good file: chunks of 16 and 3 blocks. */
HandFile Good()
{
    return Chunks({Deflate(Plain().substr(0, 65536)), Deflate(Plain().substr(65536))}, Plain().size());
}

/* A file recorded with -x or -e (password kTestPassword), as bytes. */
std::string Recorded(bool bCompress)
{
    TempDir tDir;
    DumpOptions o;
    o.bCompress = bCompress;
    o.bEncrypt = true;
    EXPECT_TRUE(RecordDump({{tDir / "p", 0}}, Plain(), o).bOk);
    return ReadWholeFile(tDir / "p.0");
}

// Recorded on first use and then shared; the cases alter a copy, since Altered and Flipped take
// the string by value.
const std::string &EncryptedOnly()
{
    static const std::string s = Recorded(false);
    return s;
}

const std::string &CompressedAndEncrypted()
{
    static const std::string s = Recorded(true);
    return s;
}

std::string Altered(std::string s, size_t nAt, uint64_t u, int nBytes)
{
    PutLe(&s, nAt, u, nBytes);
    return s;
}

std::string Flipped(std::string s, size_t nAt)
{
    s[nAt] = static_cast<char>(s[nAt] ^ 0x10);
    return s;
}

/* Where the tables of the recorded -x file begin. */
constexpr size_t kX = 464 + 65536 + 12288;

struct Case {
    const char *pstrName;
    std::function<std::string()> fnBytes;
    std::string strMessage; /* the whole message; "Dump file <file> is damaged: " is put in front of a bare reason */
    bool bNamesFile;
    size_t nBlocks; /* blocks delivered before the failure */
};

// Writes each case's bytes as p.0 and reads them back through the prefix p. A wrong data size that
// still fits the chunk count shows only as the chunks are unpacked. With 81920 (20 blocks) all 19
// blocks come out before the shortfall is found; with 69632 (17 blocks) the first 16 do, and the
// second chunk, whose 3 blocks exceed the 1 left, is not delivered at all.
TEST(DumpDamageTest, EveryDamagedFileIsRefusedWithItsMessage)
{
    // In the encrypted files a 464-byte header precedes the chunks, and with compression an
    // 80-byte one stands before it, hence 80 + 464 for the first chunk byte. At kX + 12 and kX +
    // 16 are the first two sizes of the table: 65537 and 12287 still add up to 77824, so the sum
    // cannot be what is refused.
    const Case atCases[] = {
        {"compression header version", [] { HandFile f = Good(); f.uVersion = 2; return f.Bytes(); },
         "compression header version 2", true, 0},
        {"data size not whole blocks", [] { HandFile f = Good(); f.llDataSize += 1; return f.Bytes(); },
         "data size 77825 is not a multiple of 4096", true, 0},
        {"stored size beyond the file", [] { HandFile f = Good(); f.llStoredSize = 1 << 20; return f.Bytes(); },
         "stored size 1048576 runs past the end of the file", true, 0},
        {"a byte behind the tables", [] { HandFile f = Good(); f.strTrailer = "x"; return f.Bytes(); },
         "8233 bytes behind the chunks are not whole chunk tables", true, 0},
        {"no table", [] { HandFile f = Good(); f.vTables.clear(); return f.Bytes(); },
         "No chunk headers found\n", false, 0},
        {"last table not marked", [] { HandFile f = Good(); f.vTables[0].uLast = 0; return f.Bytes(); },
         "Error while reading the chunk header information\n", false, 0},
        {"a marked table before the last",
         [] {
             // Table 0 keeps the last mark Good gave it, and the added empty table is marked too,
             // so the fault lies with table 0.
             HandFile f = Good();
             f.vTables.push_back(HandFile::Table());
             return f.Bytes();
         },
         "chunk table 0 is marked last but more tables follow", true, 0},
        {"more than 2048 chunks", [] { HandFile f = Good(); f.vTables[0].uNumChunks = 2049; return f.Bytes(); },
         "chunk table 0 counts 2049 chunks", true, 0},
        {"table version", [] { HandFile f = Good(); f.vTables[0].uVersion = 2; return f.Bytes(); },
         "chunk table 0 has version 2", true, 0},
        {"table chunk size", [] { HandFile f = Good(); f.vTables[0].uChunkSize = 4096; return f.Bytes(); },
         "chunk table 0 has chunk size 4096", true, 0},
        {"a stored size of 0",
         [] {
             // The count goes up with the added size, and a size of 0 leaves the sum right, so the
             // zero is the one thing wrong. Chunks are numbered from 0, which makes the third one
             // chunk 2.
             HandFile f = Good();
             f.vTables[0].vSizes.push_back(0);
             f.vTables[0].uNumChunks = 3;
             return f.Bytes();
         },
         "chunk 2 of table 0 has stored size 0", true, 0},
        {"a stored size beyond zlib's bound",
         [] {
             // zlib's bound for 65536 bytes is 65536 + 16 + 4 + 13 = 65569, so 65570 is the first
             // size too large. The content is no zlib stream, but the size is refused before that
             // matters.
             HandFile f = Chunks({std::string(65570, 'z')}, 65536);
             return f.Bytes();
         },
         "chunk 0 of table 0 has stored size 65570", true, 0},
        {"sizes not adding up",
         [] {
             // The sum falls one short of the stored size. The expected text stops before the
             // figures, which depend on how well zlib packs the data.
             HandFile f = Good();
             f.vTables[0].vSizes[1] -= 1;
             return f.Bytes();
         },
         "the chunk sizes add up to", true, 0},
        {"data size beyond the chunks", [] { HandFile f = Good(); f.llDataSize = 3 * 65536; return f.Bytes(); },
         "data size 196608 does not fit its 2 chunks", true, 0},
        {"a chunk of 17 blocks",
         [] { return Chunks({Deflate(Plain().substr(0, 17 * 4096))}, 65536).Bytes(); },
         "chunk 0 of table 0 holds 69632 bytes, not 1 to 16 whole blocks", true, 0},
        {"a chunk of part of a block",
         [] { return Chunks({Deflate(Plain().substr(0, 5000))}, 4096).Bytes(); },
         "chunk 0 of table 0 holds 5000 bytes, not 1 to 16 whole blocks", true, 0},
        {"not zlib", [] { return Chunks({std::string(300, 'z')}, 4096).Bytes(); },
         "Error while decompressing the data\n", false, 0},
        {"bytes behind the zlib stream",
         [] { return Chunks({Deflate(Plain().substr(0, 4096)) + "tail"}, 4096).Bytes(); },
         "Error while decompressing the data\n", false, 0},
        {"data size above what the chunks hold",
         [] { HandFile f = Good(); f.llDataSize += 4096; return f.Bytes(); },
         "data size 81920, its chunks hold 77824", true, 19},
        {"data size below what the chunks hold",
         [] { HandFile f = Good(); f.llDataSize = 65536 + 4096; return f.Bytes(); },
         "its chunks hold more than its data size 69632", true, 16},

        {"encryption header version", [] { return Altered(EncryptedOnly(), 32, 2, 4); },
         "encryption header version 2", true, 0},
        {"salt length", [] { return Altered(EncryptedOnly(), 56, 9, 1); }, "salt length 9", true, 0},
        {"verifier length", [] { return Altered(EncryptedOnly(), 380, 3, 1); }, "password verifier length 3", true, 0},
        {"never finished (digest length 0)", [] { return Altered(EncryptedOnly(), 122, 0, 2); },
         "The data digest code does not match the expected value\n", false, 0},
        {"a flipped byte in the last chunk", [] { return Flipped(EncryptedOnly(), kX - 1); },
         "The data digest code does not match the expected value\n", false, 0},
        {"a flipped byte in the first chunk", [] { return Flipped(CompressedAndEncrypted(), 80 + 464); },
         "The data digest code does not match the expected value\n", false, 0},
        {"a flipped byte of the tag", [] { return Flipped(EncryptedOnly(), 124 + 63); },
         "The data digest code does not match the expected value\n", false, 0},
        {"encrypted chunk of part of a block",
         [] { return Altered(Altered(EncryptedOnly(), kX + 12, 65537, 4), kX + 16, 12287, 4); },
         "chunk 0 of table 0 has stored size 65537", true, 0},
        {"headers giving two data sizes", [] { return Altered(CompressedAndEncrypted(), 40, 65536, 8); },
         "its two headers give different sizes", true, 0},
        {"shorter than its headers", [] { return CompressedAndEncrypted().substr(0, 300); },
         "it is shorter than its headers", true, 0},

        {"raw file ending in a partial block", [] { return Plain().substr(0, 4097); },
         "its size 4097 is not a multiple of 4096", true, 0},
    };
    for (const Case &c : atCases) {
        SCOPED_TRACE(c.pstrName);
        TempDir tDir;
        ASSERT_TRUE(WriteWholeFile(tDir / "p.0", c.fnBytes()));
        ReadResult r = ReadDump({tDir / "p"});
        EXPECT_FALSE(r.bOk);
        EXPECT_EQ(r.strData.size(), c.nBlocks * VN_BLOCK_SIZE);
        // What was delivered must be a true beginning of the data, not merely the right number of
        // bytes.
        EXPECT_TRUE(r.strData == Plain().substr(0, r.strData.size()));
        if (c.bNamesFile) {
            std::string strHead = "Dump file " + (tDir / "p.0") + " is damaged: ";
            // Only the beginning is compared, since a message may go on with figures; the next
            // check holds it to one line, its newline at the very end.
            EXPECT_EQ(r.strErr.substr(0, strHead.size() + c.strMessage.size()), strHead + c.strMessage);
            EXPECT_EQ(r.strErr.find('\n'), r.strErr.size() - 1) << r.strErr;
        } else {
            EXPECT_EQ(r.strErr, c.strMessage);
        }
    }

    /* The fixtures themselves are sound. */
    TempDir tDir;
    // Were one of these refused unaltered, the cases above could fail for a reason other than
    // their own damage.
    for (const std::string &s : {Good().Bytes(), EncryptedOnly(), CompressedAndEncrypted()}) {
        ASSERT_TRUE(WriteWholeFile(tDir / "p.0", s));
        ReadResult r = ReadDump({tDir / "p"});
        EXPECT_TRUE(r.bOk) << r.strErr;
        EXPECT_TRUE(r.strData == Plain());
    }
}

/* A damaged file later in the dump: the files before it are delivered whole, none of its blocks. */
TEST(DumpDamageTest, ADamagedLaterFileDeliversNoneOfItsBlocks)
{
    TempDir tDir;
    DumpOptions o;
    o.bEncrypt = true;
    // Room for a 16-block chunk, the 464-byte header and one 8232-byte table, with 4096 bytes to
    // spare: 78328 in all. A second full chunk does not fit, so p.0 ends after 16 of the 40
    // blocks.
    o.llLargest = 65536 + 464 + 8232 + 4096;
    const std::string strData = StreamBlocks(40, 12);
    ASSERT_TRUE(RecordDump({{tDir / "p", 0}}, strData, o).bOk);
    std::string strSecond = ReadWholeFile(tDir / "p.1");
    uint64_t llStored = GetLe(strSecond, 48, 8);
    // The chunks start at 464, so this is the last stored byte of p.1. With the damage at the far
    // end, the digest must be checked over all the chunks before the first block is delivered.
    ASSERT_TRUE(WriteWholeFile(tDir / "p.1", Flipped(strSecond, 464 + llStored - 1)));
    ReadResult r = ReadDump({tDir / "p"});
    EXPECT_FALSE(r.bOk);
    EXPECT_TRUE(r.strData == strData.substr(0, 16 * VN_BLOCK_SIZE));
    EXPECT_EQ(r.strErr, "The data digest code does not match the expected value\n");
}

} // namespace
