/*
 * wexzlib_test.cpp - the compressed file container in-process: chunking of
 * files and objects, extraction, several files and their names, the writer's
 * refusals and its recovery from a file that fails half-way, and damaged
 * containers of every kind the reader must refuse before writing.
 */
#include <dirent.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <string>
#include <sys/resource.h>
#include <vector>
#include <zlib.h>

#include "homefixture.h"
#include "objserial.h"
#include "objwrap.h"
#include "strbase.h"
#include "wexzlib.h"

namespace {

// Calls the container library directly and checks both what it writes and what it refuses to read.
// Pattern makes repeatable input from a size and a seed; Pack or single library calls turn it into
// a container, which ParseContainer takes apart and WexZlibUncompress extracts. In the other
// direction NewHeader, Deflate and MakeContainer assemble containers by hand, so that one detail
// at a time can be made wrong. A context goes from WexZlibInitialize through the packing calls to
// WexZlibFinalize, or to WexZlibCleanupContext after a failure. Messages are checked through the
// trace capture installed before each test.
std::string Pattern(size_t lSize, uint32_t uSeed)
{
    std::string s(lSize, '\0');
    uint32_t x = uSeed * 2654435761u + 1;
    for (size_t i = 0; i < lSize; ++i) {
        x = x * 1103515245u + 12345u;
        /* Half the bytes from a small alphabet, so chunks compress but not to nothing. */
        s[i] = static_cast<char>((i & 1) != 0 ? 'a' + (x >> 28) : (x >> 16));
    }
    return s;
}

// A directory that cannot be opened gives the same empty list as an empty one. The names come in
// readdir's order, which is unspecified, so compare whole lists only when one entry is expected.
std::vector<std::string> Entries(const std::string &strDir)
{
    std::vector<std::string> v;
    DIR *pDir = opendir(strDir.c_str());
    if (pDir == nullptr) {
        return v;
    }
    while (struct dirent *pEntry = readdir(pDir)) {
        std::string strName = pEntry->d_name;
        if (strName != "." && strName != "..") {
            v.push_back(strName);
        }
    }
    closedir(pDir);
    return v;
}

/* The header list of a container as rebuilt by the library. */
struct Parsed {
    // Owned by this struct and released by its destructor. A copy of the struct would hold the
    // same pointer without a reference of its own, so pass it by address as ParseContainer does.
    ListO oHeaders = nullptr;
    ~Parsed() { ObjRelease(oHeaders); }
    // Counts from 0, so Header(2) follows two links from the first node; past the end the result
    // is nullptr. The list must have been parsed before, and the returned header is valid only as
    // long as this object.
    WexZlibFileHeaderO Header(long n) const
    {
        ListNodeO o = oHeaders->oFirst;
        while (n-- > 0 && o != nullptr) {
            o = o->oNext;
        }
        return o != nullptr ? static_cast<WexZlibFileHeaderO>(o->oData) : nullptr;
    }
};

// A container starts with a four-byte size, followed by that many bytes of serialized header list
// and then the chunks. A size field of 100 therefore needs a file of at least 104 bytes.
bool ParseContainer(const std::string &strPath, Parsed *ptParsed)
{
    std::string strData = ReadWholeFile(strPath);
    if (strData.size() < 4) {
        return false;
    }
    long lSize = ObjGetLong(reinterpret_cast<const ByteT *>(strData.data()));
    void *oResult = nullptr;
    // The sign is tested before the cast, because a negative size would become a huge unsigned
    // number. The length test comes before the rebuild so that it never reads past strData.
    if (lSize <= 0 || 4 + static_cast<size_t>(lSize) > strData.size() ||
        !ObjReconstructFromMemory(&oResult, strData.data() + 4, lSize)) {
        return false;
    }
    // From here on the Parsed object is responsible for releasing the list.
    ptParsed->oHeaders = static_cast<ListO>(oResult);
    return true;
}

/* Builds a container by hand: the given headers and raw chunk bytes. */
std::string MakeContainer(ListO oHeaders, const std::string &strChunks)
{
    // The size has to be known first, since it is stored ahead of the list and also sets the
    // length of the buffer.
    long lSize = ObjSerializedSize(oHeaders);
    std::string strOut(4 + static_cast<size_t>(lSize), '\0');
    ObjPutLong(reinterpret_cast<ByteT *>(&strOut[0]), lSize);
    long lWritten = 0;
    // The buffer has exactly lSize bytes after the size field. EXPECT is used because ASSERT does
    // not compile in a function that returns a value.
    EXPECT_TRUE(ObjSerializeToMemory(oHeaders, &strOut[4], &lWritten));
    // The chunk bytes are not compared with the headers, which is what lets the tests combine
    // headers and data that disagree.
    return strOut + strChunks;
}

// lOut goes in as the room available, the worst case from compressBound, and comes back as the
// real length, to which the string is then cut. The result is a complete zlib stream including its
// checksum.
std::string Deflate(const std::string &strData)
{
    uLongf lOut = compressBound(strData.size());
    std::string strOut(lOut, '\0');
    compress(reinterpret_cast<Bytef *>(&strOut[0]), &lOut, reinterpret_cast<const Bytef *>(strData.data()),
             strData.size());
    strOut.resize(lOut);
    return strOut;
}

// Builds a header whose fields agree with each other: the count and the compressed total both come
// from vChunks, so {200000} gives a count of 1 and a total of 200000. lUncompressed is taken as
// given. Tests that need a contradiction change a field afterwards.
WexZlibFileHeaderO NewHeader(const char *pstrName, const std::vector<long> &vChunks, long lUncompressed)
{
    WexZlibFileHeaderO o = ObjNew(WexZlibFileHeaderS, WEX_ZLIB_FILE_HEADER_MAGIC, WEX_ZLIB_FILE_HEADER_DESCRIPTOR,
                                  nullptr, MemGetDefaultPoolId());
    o->pstrFileName = StrDuplicateIntoPool(pstrName, MemGetDefaultPoolId());
    o->oChunkLengths = ListNewFromPool(OBJ_INTEGER_MAGIC, MemGetDefaultPoolId());
    for (long l : vChunks) {
        ObjIntegerO oLength = ObjIntegerNew(l);
        ListPushLastItem(o->oChunkLengths, &oLength);
        o->lCompressedLength += static_cast<int32_t>(l);
    }
    o->lChunkCount = static_cast<int32_t>(vChunks.size());
    o->lUncompressedLength = static_cast<int32_t>(lUncompressed);
    return o;
}

class WexZlibTest : public ::testing::Test {
protected:
    static void SetUpTestSuite() { StartWithTestHome(); }
    void SetUp() override { TraceCapture::Install(); }
    void TearDown() override { EXPECT_TRUE(Entries(TestHome() + "/tmp").empty()) << "temporary data file left"; }

    // The second member of a pair is the name to store; with nullptr the entry gets the leaf name
    // of the source path. A file that fails leaves the context open, so it is cleaned up here,
    // whereas WexZlibFinalize gives the context up even when it fails.
    bool Pack(const std::string &strOut, const std::vector<std::pair<std::string, const char *>> &vFiles)
    {
        WexZlibContextT t = nullptr;
        if (!WexZlibInitialize(&t, strOut.c_str())) {
            return false;
        }
        for (auto &f : vFiles) {
            if (!WexCrushboxFile(t, f.first.c_str(), f.second)) {
                WexZlibCleanupContext(&t);
                return false;
            }
        }
        return WexZlibFinalize(&t) != FALSE;
    }

    TempDir m_tDir;
};

TEST_F(WexZlibTest, FilesAreChunkedBy64KiBAndExtractToTheSameBytes)
{
    // An empty file still has one chunk, with no input. 200000 bytes make three full chunks of
    // 65536, together 196608, and a last one of 3392.
    struct Case {
        size_t lSize;
        std::vector<long> vInputs; /* input bytes of each chunk */
    } atCases[] = {
        {0, {0}},
        {1, {1}},
        {65536, {65536}},
        {65537, {65536, 1}},
        {200000, {65536, 65536, 65536, 3392}},
    };
    for (const Case &c : atCases) {
        SCOPED_TRACE(c.lSize);
        std::string strData = Pattern(c.lSize, static_cast<uint32_t>(c.lSize));
        std::string strSource = m_tDir / ("in-" + std::to_string(c.lSize));
        std::string strBox = m_tDir / ("box-" + std::to_string(c.lSize));
        std::string strOut = m_tDir / ("out-" + std::to_string(c.lSize));
        ASSERT_TRUE(WriteWholeFile(strSource, strData));
        ASSERT_TRUE(Pack(strBox, {{strSource, "/some/where/stored.dat"}}));

        Parsed tParsed;
        ASSERT_TRUE(ParseContainer(strBox, &tParsed));
        ASSERT_EQ(tParsed.oHeaders->lItemCount, 1);
        WexZlibFileHeaderO o = tParsed.Header(0);
        EXPECT_STREQ(o->pstrFileName, "stored.dat");
        // The directories of the name passed to Pack are dropped, not moved into this field.
        EXPECT_EQ(o->pstrRelativePath, nullptr);
        EXPECT_EQ(o->lChunkCount, static_cast<int32_t>(c.vInputs.size()));
        EXPECT_EQ(o->lUncompressedLength, static_cast<int32_t>(c.lSize));
        /* The chunks follow the header list back to back; each inflates to its input length. */
        std::string strBoxData = ReadWholeFile(strBox);
        // The first chunk begins behind the four bytes of the size field and the list whose length
        // they give.
        size_t lPos = 4 + static_cast<size_t>(ObjGetLong(reinterpret_cast<const ByteT *>(strBoxData.data())));
        long lIndex = 0;
        for (ListNodeO n = o->oChunkLengths->oFirst; n != nullptr; n = n->oNext, ++lIndex) {
            long lLength = ObjGetInteger(n->oData);
            // The buffer holds exactly one full chunk. A chunk that inflates to more makes
            // uncompress report an error, so the loop proves the upper limit as well.
            std::string strChunk(65536, '\0');
            uLongf lOut = strChunk.size();
            ASSERT_EQ(uncompress(reinterpret_cast<Bytef *>(&strChunk[0]), &lOut,
                                 reinterpret_cast<const Bytef *>(strBoxData.data() + lPos), lLength),
                      Z_OK);
            EXPECT_EQ(static_cast<long>(lOut), c.vInputs[static_cast<size_t>(lIndex)]);
            /* Byte for byte what zlib's compress() makes of the chunk's input. */
            EXPECT_EQ(strBoxData.substr(lPos, static_cast<size_t>(lLength)),
                      Deflate(strData.substr(static_cast<size_t>(lIndex) * 65536, static_cast<size_t>(lOut))));
            lPos += static_cast<size_t>(lLength);
        }
        // The last chunk ends where the file ends, so nothing follows the data.
        EXPECT_EQ(lPos, strBoxData.size());
        EXPECT_EQ(static_cast<long>(lPos) - 4 - ObjGetLong(reinterpret_cast<const ByteT *>(strBoxData.data())),
                  o->lCompressedLength);

        ASSERT_TRUE(WexZlibUncompress(strBox.c_str(), strOut.c_str()));
        EXPECT_EQ(Entries(strOut), std::vector<std::string>{"stored.dat"});
        EXPECT_EQ(ReadWholeFile(strOut + "/stored.dat"), strData);
        EXPECT_TRUE(TraceCapture::Contains("Decompression succeeded"));
    }
}

TEST_F(WexZlibTest, ObjectOf200000BytesIsFourChunksAndRebuildsTheObject)
{
    ObjStringO oEmpty = ObjStringNew("");
    // An empty string serializes to the fixed overhead alone. Taking that from 200000 gives the
    // text length that makes the whole object exactly 200000 bytes, provided a character takes one
    // byte, which the assertion below confirms.
    long lOverhead = ObjSerializedSize(oEmpty);
    ObjRelease(oEmpty);
    std::string strText = Pattern(static_cast<size_t>(200000 - lOverhead), 7);
    for (char &c : strText) {
        // ObjStringNew takes a C string, and a zero byte from Pattern would end it early, so the
        // bytes are mapped to 'A' to 'Z'. The cast keeps the remainder from being negative: 0
        // becomes 'A' and 255 becomes 'V'.
        c = static_cast<char>('A' + (static_cast<unsigned char>(c) % 26));
    }
    ObjStringO oString = ObjStringNew(strText.c_str());
    ASSERT_EQ(ObjSerializedSize(oString), 200000);

    std::string strBox = m_tDir / "obj.box";
    WexZlibContextT t = nullptr;
    ASSERT_TRUE(WexZlibInitialize(&t, strBox.c_str()));
    ASSERT_TRUE(WexCrushboxObject(t, oString, "the-object"));
    ASSERT_TRUE(WexZlibFinalize(&t));
    EXPECT_EQ(t, nullptr);
    ObjRelease(oString);

    Parsed tParsed;
    ASSERT_TRUE(ParseContainer(strBox, &tParsed));
    // 200000 divided by 65536 is a little over 3, which takes a fourth chunk.
    EXPECT_EQ(tParsed.Header(0)->lChunkCount, 4);
    EXPECT_EQ(tParsed.Header(0)->lUncompressedLength, 200000);

    ASSERT_TRUE(WexZlibUncompress(strBox.c_str(), (m_tDir / "x").c_str()));
    void *oBack = nullptr;
    // The extracted file holds the serialized form of the object, so it can be rebuilt straight
    // from it.
    ASSERT_TRUE(ObjReconstructFromFile(&oBack, (m_tDir / "x/the-object").c_str()));
    ASSERT_TRUE(ObjCheckType(oBack, OBJ_STRING_MAGIC));
    EXPECT_EQ(ObjGetString(oBack), strText);
    ObjRelease(oBack);
}

// Two of the three sources have the same leaf name. The container keeps both entries, and the
// conflict only shows on extraction.
TEST_F(WexZlibTest, SeveralFilesKeepTheirOrderAndExtractUnderLeafNames)
{
    ASSERT_EQ(mkdir((m_tDir / "a").c_str(), 0700), 0);
    ASSERT_EQ(mkdir((m_tDir / "b").c_str(), 0700), 0);
    ASSERT_TRUE(WriteWholeFile(m_tDir / "a/same", "first"));
    ASSERT_TRUE(WriteWholeFile(m_tDir / "b/same", "second"));
    ASSERT_TRUE(WriteWholeFile(m_tDir / "b/other", Pattern(70000, 3)));

    ListO oFiles = ListNewFromPool(OBJ_STRING_MAGIC, MemGetDefaultPoolId());
    for (const char *p : {"a/same", "b/other", "b/same"}) {
        ListAddLastItem(oFiles, ObjStringNew((m_tDir / p).c_str()));
    }
    std::string strBox = m_tDir / "list.box";
    WexZlibContextT t = nullptr;
    ASSERT_TRUE(WexZlibInitialize(&t, strBox.c_str()));
    ASSERT_TRUE(WexCrushboxFileList(t, oFiles));
    ASSERT_TRUE(WexZlibFinalize(&t));
    ObjRelease(oFiles);

    Parsed tParsed;
    ASSERT_TRUE(ParseContainer(strBox, &tParsed));
    ASSERT_EQ(tParsed.oHeaders->lItemCount, 3);
    EXPECT_STREQ(tParsed.Header(0)->pstrFileName, "same");
    EXPECT_STREQ(tParsed.Header(1)->pstrFileName, "other");
    EXPECT_STREQ(tParsed.Header(2)->pstrFileName, "same");

    ASSERT_TRUE(WexZlibUncompress(strBox.c_str(), (m_tDir / "out").c_str()));
    // Entries are extracted in the order they were packed, so b/same replaces the contents that
    // came from a/same.
    EXPECT_EQ(ReadWholeFile(m_tDir / "out/same"), "second");
    EXPECT_EQ(ReadWholeFile(m_tDir / "out/other"), Pattern(70000, 3));
    struct stat tInfo;
    ASSERT_EQ(stat((m_tDir / "out").c_str(), &tInfo), 0);
    // Nothing created this directory beforehand, so the mode is the one extraction gives it.
    EXPECT_EQ(tInfo.st_mode & 0777, 0700u);
}

TEST_F(WexZlibTest, WriterRefusals)
{
    std::string strExisting = m_tDir / "existing";
    ASSERT_TRUE(WriteWholeFile(strExisting, "keep me"));
    WexZlibContextT t = nullptr;
    EXPECT_FALSE(WexZlibInitialize(&t, strExisting.c_str()));
    EXPECT_TRUE(TraceCapture::Contains("Invalid output file for WexZlibInitialize"));
    EXPECT_EQ(ReadWholeFile(strExisting), "keep me");
    EXPECT_FALSE(WexZlibInitialize(&t, (m_tDir / "no/such/dir/box").c_str()));
    EXPECT_TRUE(TraceCapture::Contains("Failed to open output file for WexZlib"));

    std::string strBox = m_tDir / "box";
    // The same context goes through all the refusals that follow and is finalized at the end,
    // which shows that a refused file, list or chunk does not spoil it.
    ASSERT_TRUE(WexZlibInitialize(&t, strBox.c_str()));
    EXPECT_FALSE(WexCrushboxFile(t, m_tDir.Path().c_str(), nullptr));
    EXPECT_TRUE(TraceCapture::Contains("WexZlib does not support directories"));
    EXPECT_FALSE(WexCrushboxFile(t, (m_tDir / "missing").c_str(), nullptr));
    EXPECT_TRUE(TraceCapture::Contains("does not exist"));
    ListO oEmpty = ListNewFromPool(OBJ_STRING_MAGIC, MemGetDefaultPoolId());
    EXPECT_FALSE(WexCrushboxFileList(t, oEmpty));
    EXPECT_TRUE(TraceCapture::Contains("No input files specified for WexZlib"));
    ObjRelease(oEmpty);
    /* A second file cannot start while one is pending. */
    ASSERT_TRUE(WexCrushboxInChunks(t, "one", "abc", 3, FALSE));
    // The call above passed FALSE as its last argument, so "one" is still open and data under
    // another name is refused.
    EXPECT_FALSE(WexCrushboxInChunks(t, "two", "def", 3, TRUE));
    EXPECT_TRUE(TraceCapture::Contains("Current and pending headers differ"));
    // The pending file is recognized by its leaf name, so "dir/one" continues "one". TRUE
    // completes the file, and the two calls together give "abcdef".
    ASSERT_TRUE(WexCrushboxInChunks(t, "dir/one", "def", 3, TRUE));
    ASSERT_TRUE(WexZlibFinalize(&t));
    ASSERT_TRUE(WexZlibUncompress(strBox.c_str(), (m_tDir / "out").c_str()));
    EXPECT_EQ(ReadWholeFile(m_tDir / "out/one"), "abcdef");

    /* Nothing packed: no container. */
    ASSERT_TRUE(WexZlibInitialize(&t, (m_tDir / "empty.box").c_str()));
    // Finalizing fails because no file was packed, yet the context is gone afterwards and must not
    // be cleaned up again. The calls after it show that a null context is refused with an ordinary
    // failure.
    EXPECT_FALSE(WexZlibFinalize(&t));
    EXPECT_TRUE(TraceCapture::Contains("No compressed file headers"));
    EXPECT_EQ(t, nullptr);
    EXPECT_FALSE(WexZlibFinalize(&t));
    EXPECT_FALSE(WexZlibCleanupContext(&t));
    EXPECT_TRUE(TraceCapture::Contains("Unable to cleanup invalid WexZlib context"));
}

/* A file that fails after some of its chunks were written leaves no trace in the container. */
TEST_F(WexZlibTest, FileFailingHalfWayIsDroppedFromTheContainer)
{
    std::string strSmall = Pattern(10000, 1);
    ASSERT_TRUE(WriteWholeFile(m_tDir / "small", strSmall));
    ASSERT_TRUE(WriteWholeFile(m_tDir / "big", Pattern(1 << 20, 2)));
    // The file size limit and the ignored signal apply to a whole process, so they are set in a
    // child and cannot affect later tests. The child reports by its return value, with a different
    // number for each step that can go wrong.
    ChildResult r = RunInChild([&] {
        // By default SIGXFSZ ends the process when a write passes the limit. With the signal
        // ignored the write fails with an error instead, which the library has to handle.
        signal(SIGXFSZ, SIG_IGN);
        // 300000 bytes leave room for the small file of 10000 but not for the packed form of the
        // 1048576-byte one, which therefore fails after some chunks have been written.
        struct rlimit tLimit = {300000, 300000};
        setrlimit(RLIMIT_FSIZE, &tLimit);
        WexZlibContextT t = nullptr;
        if (!WexZlibInitialize(&t, (m_tDir / "box").c_str()) ||
            !WexCrushboxFile(t, (m_tDir / "small").c_str(), nullptr)) {
            return 1;
        }
        if (WexCrushboxFile(t, (m_tDir / "big").c_str(), nullptr)) {
            return 2; /* the limit should have stopped it */
        }
        // The context must accept another file after the failure. The stored name differs so that
        // both copies of the small file can be told apart after extraction.
        if (!WexCrushboxFile(t, (m_tDir / "small").c_str(), "again")) {
            return 3;
        }
        return WexZlibFinalize(&t) ? 0 : 4;
    });
    ASSERT_TRUE(r.Exited(0)) << r.iStatus;
    Parsed tParsed;
    ASSERT_TRUE(ParseContainer(m_tDir / "box", &tParsed));
    // One header for each small file and none for the big one.
    EXPECT_EQ(tParsed.oHeaders->lItemCount, 2);
    ASSERT_TRUE(WexZlibUncompress((m_tDir / "box").c_str(), (m_tDir / "out").c_str()));
    EXPECT_EQ(ReadWholeFile(m_tDir / "out/small"), strSmall);
    EXPECT_EQ(ReadWholeFile(m_tDir / "out/again"), strSmall);
    EXPECT_EQ(Entries(m_tDir / "out").size(), 2u);
}

TEST_F(WexZlibTest, DamagedContainersAreRefusedBeforeAnythingIsWritten)
{
    std::string strGood = Deflate("hello");
    // Wraps a single header in a list and joins it with the given data. The header goes into the
    // list and only the list is released, so callers must not use a header after passing it in.
    auto One = [&](WexZlibFileHeaderO oHeader, const std::string &strChunks) {
        ListO oList = ListNewFromPool(WEX_ZLIB_FILE_HEADER_MAGIC, MemGetDefaultPoolId());
        ListPushLastItem(oList, &oHeader);
        std::string s = MakeContainer(oList, strChunks);
        ObjRelease(oList);
        return s;
    };
    // The undamaged form, with one chunk that inflates to the 5 bytes of "hello". Several cases
    // below are this container with one thing changed.
    std::string strValid = One(NewHeader("f", {static_cast<long>(strGood.size())}, 5), strGood);

    // The cases run from the size field through the header list and the amount of data to the
    // fields and the name in a header. Literals with zero bytes need their length of 4 spelled
    // out, or the string would end at the first zero. The size is stored low byte first:
    // "\xff\xff\0\0" announces 65535 bytes where only 3 follow. A length of 70000 is impossible
    // for one chunk, which holds at most 65536.
    struct Case {
        const char *pstrWhat;
        std::string strBytes;
        const char *pstrMessage;
    } atCases[] = {
        {"empty file", "", "Failed to read header size"},
        {"size field 0", std::string("\0\0\0\0", 4) + strGood, "Invalid header size"},
        {"size field top bit", std::string("\x10\0\0\x80", 4) + strGood, "Invalid header size"},
        {"size beyond file", std::string("\xff\xff\0\0", 4) + "xyz", "Failed to read compress file headers"},
        {"garbage header list", std::string("\x04\0\0\0", 4) + "zzzz" + strGood, "Failed to reconstruct headers list"},
        {"not a list", [] {
             // This is a correctly serialized object of the wrong type, so rebuilding it alone is
             // not enough and the reader has to check that it got a list.
             ObjStringO o = ObjStringNew("x");
             long l = ObjSerializedSize(o);
             std::string s(4 + static_cast<size_t>(l), '\0');
             ObjPutLong(reinterpret_cast<ByteT *>(&s[0]), l);
             ObjSerializeToMemory(o, &s[4], nullptr);
             ObjRelease(o);
             return s;
         }(),
         "Failed to reconstruct headers list"},
        {"truncated chunk data", strValid.substr(0, strValid.size() - 1), "Compressed data of"},
        {"trailing bytes", strValid + "x", "Compressed data of"},
        {"chunk length too large", One(NewHeader("f", {200000}, 5), std::string(200000, 'x')), "out of range"},
        {"chunk length zero", One(NewHeader("f", {0, static_cast<long>(strGood.size())}, 5), strGood),
         "out of range"},
        {"no chunks", One(NewHeader("f", {}, 0), ""), "no chunks to uncompress"},
        {"count differs", [&] {
             WexZlibFileHeaderO o = NewHeader("f", {static_cast<long>(strGood.size())}, 5);
             // The list holds one length while the count claims two.
             o->lChunkCount = 2;
             return One(o, strGood);
         }(),
         "chunk count differs"},
        {"compressed length differs", [&] {
             WexZlibFileHeaderO o = NewHeader("f", {static_cast<long>(strGood.size())}, 5);
             // The single chunk is longer than 1 byte, so the total no longer equals the sum of
             // the chunk lengths.
             o->lCompressedLength = 1;
             return One(o, strGood);
         }(),
         "do not add up"},
        {"uncompressed length impossible", One(NewHeader("f", {static_cast<long>(strGood.size())}, 70000), strGood),
         "uncompressed length out of range"},
        {"name is ..", One(NewHeader("..", {static_cast<long>(strGood.size())}, 5), strGood), "invalid file name"},
        {"name ends in /", One(NewHeader("dir/", {static_cast<long>(strGood.size())}, 5), strGood),
         "invalid file name"},
    };
    int i = 0;
    for (const Case &c : atCases) {
        SCOPED_TRACE(c.pstrWhat);
        // Several cases expect the same message, so the capture is set up anew for each; text from
        // an earlier case must not satisfy the check.
        TraceCapture::Install();
        std::string strBox = m_tDir / ("bad" + std::to_string(i));
        std::string strOut = m_tDir / ("out" + std::to_string(i++));
        ASSERT_TRUE(WriteWholeFile(strBox, c.strBytes));
        EXPECT_FALSE(WexZlibUncompress(strBox.c_str(), strOut.c_str()));
        EXPECT_TRUE(TraceCapture::Contains(c.pstrMessage));
        // Also holds when the output directory was never created, since Entries returns an empty
        // list for that.
        EXPECT_TRUE(Entries(strOut).empty());
    }

    /* The well-formed control case and a stored name with directories. */
    ASSERT_TRUE(WriteWholeFile(m_tDir / "good", One(NewHeader("../../up/f", {static_cast<long>(strGood.size())}, 5),
                                                    strGood)));
    // This container comes from the same helpers as the refused ones, so its success shows that
    // the refusals are due to the changes and not to the way the containers are built.
    ASSERT_TRUE(WexZlibUncompress((m_tDir / "good").c_str(), (m_tDir / "goodout").c_str()));
    // Only the leaf of "../../up/f" is used, so the file lands inside the target directory.
    EXPECT_EQ(Entries(m_tDir / "goodout"), std::vector<std::string>{"f"});
    EXPECT_EQ(ReadWholeFile(m_tDir / "goodout/f"), "hello");
}

TEST_F(WexZlibTest, CorruptChunkDataFailsAndRemovesThePartialFile)
{
    std::string strData = Pattern(200000, 9);
    ASSERT_TRUE(WriteWholeFile(m_tDir / "src", strData));
    ASSERT_TRUE(WriteWholeFile(m_tDir / "first", "complete"));
    std::string strBox = m_tDir / "box";
    // The order matters: "first" is complete before the reader comes to the damaged data of "src".
    ASSERT_TRUE(Pack(strBox, {{m_tDir / "first", nullptr}, {m_tDir / "src", nullptr}}));
    std::string strBytes = ReadWholeFile(strBox);

    // Offsets count back from the end of the container, which lies in the data of "src". The last
    // byte belongs to the checksum that closes a zlib stream, so in that case the data itself is
    // intact and only the final comparison fails.
    struct Case {
        const char *pstrWhat;
        size_t lFromEnd;
        const char *pstrMessage;
    } atCases[] = {
        {"damaged deflate data", 2000, "Uncompress error"},
        {"damaged checksum", 1, "Uncompress error"},
    };
    int i = 0;
    for (const Case &c : atCases) {
        SCOPED_TRACE(c.pstrWhat);
        TraceCapture::Install();
        std::string strDamaged = strBytes;
        // XOR with a nonzero value is certain to change the byte. The length stays the same and
        // the headers are untouched, so the checks made before extraction still pass.
        strDamaged[strDamaged.size() - c.lFromEnd] ^= 0x55;
        std::string strBad = m_tDir / ("bad" + std::to_string(i));
        std::string strOut = m_tDir / ("out" + std::to_string(i++));
        ASSERT_TRUE(WriteWholeFile(strBad, strDamaged));
        EXPECT_FALSE(WexZlibUncompress(strBad.c_str(), strOut.c_str()));
        EXPECT_TRUE(TraceCapture::Contains(c.pstrMessage));
        EXPECT_TRUE(TraceCapture::Contains("Decompression failed"));
        /* The file finished before the damage stays; the damaged one is gone. */
        EXPECT_EQ(Entries(strOut), std::vector<std::string>{"first"});
    }
}

TEST_F(WexZlibTest, ExtractionNeverFollowsALinkInTheTarget)
{
    std::string strBox = m_tDir / "box";
    ASSERT_TRUE(WriteWholeFile(m_tDir / "name", "payload"));
    ASSERT_TRUE(Pack(strBox, {{m_tDir / "name", nullptr}}));
    // The target directory is made in advance so that a link with the name of the stored entry can
    // wait in it.
    ASSERT_EQ(mkdir((m_tDir / "out").c_str(), 0700), 0);
    ASSERT_TRUE(WriteWholeFile(m_tDir / "victim", "untouched"));
    ASSERT_TRUE(MakeSymlink(m_tDir / "victim", m_tDir / "out/name"));
    // Extraction has to fail here, because opening out/name in the ordinary way would follow the
    // link and overwrite the file it points to.
    EXPECT_FALSE(WexZlibUncompress(strBox.c_str(), (m_tDir / "out").c_str()));
    EXPECT_EQ(ReadWholeFile(m_tDir / "victim"), "untouched");
}

} // namespace
