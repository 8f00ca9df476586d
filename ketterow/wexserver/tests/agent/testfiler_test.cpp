/*
 * testfiler_test.cpp - the test filer's apply side on hand-laid streams: a
 * baseline, then updates that add and remove names, move a file across
 * directories, change one block, punch a hole, truncate, change a link
 * target and a mode, replace a file by a directory under one name, delete
 * a subtree, add and remove ACLs; the replica after each and the table a
 * new filer reads back.  The generation and name rules, discards, and the
 * streams the filer refuses.
 *
 * Every chunk is laid out here byte by byte from the stream's layout (the
 * header block, the inode attributes, the hole map, directory records,
 * deleted pairs, the start reply), never by the agent's encoders.
 */
#include <gtest/gtest.h>

#include <array>
#include <cstring>
#include <fcntl.h>
#include <functional>
#include <map>
#include <netinet/in.h>
#include <sys/socket.h>
#include <thread>
#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

#include "programrun.h"
#include "restoretree.h"
#include "sysfixture.h"
#include "testfiler.h"
#include "wexagentfixture.h"

namespace {

using Bytes = std::vector<uint8_t>;

void Put32(Bytes *p, size_t n, uint32_t u)
{
    for (int i = 0; i < 4; ++i) {
        (*p)[n + static_cast<size_t>(i)] = static_cast<uint8_t>(u >> (8 * i));
    }
}

void Put16(Bytes *p, size_t n, uint16_t u)
{
    (*p)[n] = static_cast<uint8_t>(u);
    (*p)[n + 1] = static_cast<uint8_t>(u >> 8);
}

/* A header block: magic 79101, type, flags, restart number, data blocks, valid entries, inode, generation. */
Bytes Header(uint32_t ulType, uint32_t ulFlags, uint32_t ulInode = 0, uint32_t ulGeneration = 0, uint32_t ulBlocks = 0,
             uint32_t ulEntries = 0)
{
    Bytes v(4096, 0);
    Put32(&v, 0, 79101);
    Put32(&v, 8, ulType);
    Put32(&v, 12, ulFlags);
    Put32(&v, 16, ulType == 1 ? 0 : 100);
    Put32(&v, 24, ulBlocks);
    Put32(&v, 28, ulEntries);
    Put32(&v, 32, ulInode);
    Put32(&v, 36, ulGeneration);
    return v;
}

/* The start reply: relationship 7, root 2/1, snapshot ulSnap of second 1700000000 + ulSnap, based on ulBase. */
Bytes Start(uint32_t ulSnap, uint32_t ulBase, uint32_t ulError = 0)
{
    Bytes v = Header(1, 0);
    const size_t d = 1024;
    Put32(&v, d + 0, ulError);
    Put32(&v, d + 8, 1);
    Put32(&v, d + 12, 7);
    Put32(&v, d + 16, 2);
    Put32(&v, d + 20, 1);
    Put32(&v, d + 24, 1);
    Put32(&v, d + 28, 1);
    Put32(&v, d + 32, ulSnap);
    Put32(&v, d + 36, 1700000000 + ulSnap);
    Put32(&v, d + 40, 500);
    if (ulBase != 0) {
        Put32(&v, d + 44, 1);
        Put32(&v, d + 48, ulBase);
        Put32(&v, d + 52, 1700000000 + ulBase);
        Put32(&v, d + 56, 500);
    }
    return v;
}

struct Attrs {
    uint32_t ulType = 1;
    uint32_t ulMode = 0644;
    uint64_t ullSize = 0;
    uint32_t ulLinks = 1;
    int32_t lModified = 1600000000;
    uint32_t ulUid = 0;
    uint32_t ulGid = 0;
};

/* The inode attributes at offset 40. */
void PutAttrs(Bytes *p, const Attrs &a)
{
    Put32(p, 40, a.ulType);
    Put32(p, 44, a.ulLinks);
    Put32(p, 52, a.ulMode);
    Put32(p, 56, a.ulUid);
    Put32(p, 60, a.ulGid);
    Put32(p, 64, static_cast<uint32_t>(a.ullSize));
    Put32(p, 68, static_cast<uint32_t>(a.ullSize >> 32));
    Put32(p, 72, a.lModified - 10);
    Put32(p, 80, a.lModified);
    Put32(p, 88, a.lModified);
}

/* One directory record (action 1 add, 0 delete): 40 bytes and the name rounded up to 8. */
void Record(Bytes *p, size_t *pn, uint32_t ulInode, uint32_t ulGeneration, uint8_t uAction, const std::string &str)
{
    size_t nName = (str.size() + 7) / 8 * 8;
    Bytes &v = *p;
    size_t n = *pn;
    v[n] = 0x91, v[n + 1] = 0x76, v[n + 2] = 0x25, v[n + 3] = 0x74;
    v[n + 4] = 1;
    v[n + 5] = uAction;
    Put16(p, n + 6, static_cast<uint16_t>(40 + nName));
    Put32(p, n + 8, ulInode);
    Put32(p, n + 12, ulGeneration);
    Put32(p, n + 16, 1);
    v[n + 20] = 1;
    Put16(p, n + 34, static_cast<uint16_t>(nName + 8));
    Put16(p, n + 36, static_cast<uint16_t>(str.size()));
    memcpy(v.data() + n + 40, str.data(), str.size());
    *pn = n + 40 + nName;
}

struct Name {
    uint32_t ulInode;
    std::string str;
    bool bAdd = true;
    uint32_t ulGeneration = 1;
};

/* A directory inode header with one block of records, closed by the terminator. */
Bytes Directory(uint32_t ulInode, const std::vector<Name> &vNames, uint32_t ulMode = 0755, int32_t lModified = 1600000000,
                uint32_t ulGeneration = 1)
{
    Bytes v = Header(1024, 3, ulInode, ulGeneration, 1, 1);
    Attrs a;
    a.ulType = 2;
    a.ulMode = ulMode;
    a.lModified = lModified;
    PutAttrs(&v, a);
    Bytes b(4096, 0);
    size_t n = 0;
    for (const Name &t : vNames) {
        Record(&b, &n, t.ulInode, t.ulGeneration, t.bAdd ? 1 : 0, t.str);
    }
    b[n] = 0x91, b[n + 1] = 0x76, b[n + 2] = 0x25, b[n + 3] = 0x74;
    v.insert(v.end(), b.begin(), b.end());
    return v;
}

/* A block filled with one byte. */
Bytes Fill(uint8_t u) { return Bytes(4096, u); }

/* A regular file's inode header: entries by block number, a null block for a hole entry. */
Bytes File(uint32_t ulInode, const Attrs &a, const std::vector<std::pair<uint32_t, Bytes>> &vEntries,
           uint32_t ulFlags = 3, uint32_t ulGeneration = 1)
{
    uint32_t ulBlocks = 0, ulHoles = 0;
    for (auto &[ul, b] : vEntries) {
        (b.empty() ? ulHoles : ulBlocks) += 1;
    }
    Bytes v = Header(1024, ulFlags, ulInode, ulGeneration, ulBlocks, static_cast<uint32_t>(vEntries.size()));
    PutAttrs(&v, a);
    Put32(&v, 168, ulHoles);
    for (size_t i = 0; i < vEntries.size(); ++i) {
        Put32(&v, 1024 + 4 * i, vEntries[i].first);
        v[172 + i] = vEntries[i].second.empty() ? 1 : 0;
    }
    for (auto &[ul, b] : vEntries) {
        v.insert(v.end(), b.begin(), b.end());
    }
    return v;
}

/* A symbolic link: its target as one data block without a data area. */
Bytes Link(uint32_t ulInode, const std::string &strTarget, uint32_t ulGeneration = 1)
{
    Bytes v = Header(1024, 3, ulInode, ulGeneration, 1, 1);
    Attrs a;
    a.ulType = 5;
    a.ulMode = 0777;
    a.ullSize = strTarget.size();
    PutAttrs(&v, a);
    Bytes b(4096, 0);
    memcpy(b.data(), strTarget.data(), strTarget.size());
    v.insert(v.end(), b.begin(), b.end());
    return v;
}

/* An ACL stream (type 1025, attribute type 2) of stored 24-byte entries {type, id, permissions}. */
Bytes Acl(uint32_t ulBase, const std::vector<std::array<uint32_t, 3>> &vEntries)
{
    Bytes v = Header(1025, 0xF, 0, 0, 1, 1);
    Put32(&v, 688, ulBase);
    Put32(&v, 692, 2);
    Put32(&v, 696, static_cast<uint32_t>(24 * vEntries.size()));
    Put32(&v, 704, 2);
    Put32(&v, 720, 0x2);
    Bytes b(4096, 0);
    for (size_t i = 0; i < vEntries.size(); ++i) {
        Put32(&b, 24 * i, vEntries[i][0]);
        Put32(&b, 24 * i + 8, vEntries[i][1]);
        Put32(&b, 24 * i + 16, vEntries[i][2]);
    }
    v.insert(v.end(), b.begin(), b.end());
    return v;
}

Bytes Deleted(const std::vector<std::pair<uint32_t, uint32_t>> &vPairs)
{
    Bytes v = Header(4, 0, 0, 0, 0, static_cast<uint32_t>(vPairs.size()));
    for (size_t i = 0; i < vPairs.size(); ++i) {
        Put32(&v, 1024 + 8 * i, vPairs[i].first);
        Put32(&v, 1024 + 8 * i + 4, vPairs[i].second);
    }
    return v;
}

std::string Apply(testfiler::Filer *p, const std::vector<Bytes> &vChunks)
{
    for (const Bytes &v : vChunks) {
        std::string str = p->ApplyChunk(v.data(), v.size());
        if (!str.empty()) {
            return str;
        }
    }
    return p->Finish();
}

struct Stat {
    bool bExists = false;
    mode_t tMode = 0;
    off_t llSize = 0;
    nlink_t tLinks = 0;
    time_t tModified = 0;
    ino_t tIno = 0;
};

Stat Look(const std::string &str)
{
    struct stat t {};
    Stat s;
    if (lstat(str.c_str(), &t) == 0) {
        s = {true, t.st_mode, t.st_size, t.st_nlink, t.st_mtime, t.st_ino};
    }
    return s;
}

std::string Listing(const std::string &strRoot)
{
    return RunProgram({"/bin/sh", "-c", "cd '" + strRoot + "' && find . | LC_ALL=C sort"}).strOutput;
}

std::string AclOf(const std::string &strPath)
{
    return RunProgram({"/usr/bin/getfacl", "-c", "-n", "-p", strPath}).strOutput;
}

/* The baseline's files: three blocks (a, b), three blocks under two names (c), 10 bytes (s, t). */
std::array<Attrs, 3> BaselineAttrs()
{
    std::array<Attrs, 3> at;
    at[0].ullSize = 3 * 4096;
    at[1] = at[0];
    at[1].ulLinks = 2;
    at[2].ullSize = 10;
    return at;
}

class TestFilerTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_NE(m_tScratch.Path(), "");
        m_strDir = m_tScratch.Path();
        m_strReplica = m_strDir + "/replica";
        ASSERT_EQ(mkdir(m_strReplica.c_str(), 0700), 0);
    }
    std::string R(const std::string &str) const { return m_strReplica + "/" + str; }

    /*
     * The baseline: / holds a (10, three blocks), d (11), l (12 -> "old"), t (18, a file) and c2, a second name of
     * d/c (14, three blocks); d holds b (13, three blocks), c and sub (16) with s (17).
     */
    std::vector<Bytes> Baseline()
    {
        auto [a, c, s] = BaselineAttrs();
        return {Start(1, 0),
                Directory(2, {{10, "a"}, {11, "d"}, {12, "l"}, {18, "t"}, {14, "c2"}}),
                Directory(11, {{13, "b"}, {14, "c"}, {16, "sub"}}),
                Directory(16, {{17, "s"}}),
                Header(2, 0),
                File(10, a, {{0, Fill('a')}, {1, Fill('a')}, {2, Fill('a')}}),
                File(13, a, {{0, Fill('b')}, {1, Fill('b')}, {2, Fill('b')}}),
                File(14, c, {{0, Fill('c')}, {1, Fill('c')}, {2, Fill('c')}}),
                File(17, s, {{0, Fill('s')}}),
                File(18, s, {{0, Fill('t')}}),
                Link(12, "old"),
                Header(3, 0)};
    }

    TempDir m_tScratch{KT_SCRATCH_DIR, "testfiler"};
    std::string m_strDir;
    std::string m_strReplica;
};

/* A baseline, an update of every kind of change, and a no-change update by a new filer that reads the saved table. */
TEST_F(TestFilerTest, UpdatesChangeTheReplicaWhereItLies)
{
    {
        testfiler::Filer tFiler(m_strReplica);
        ASSERT_EQ(Apply(&tFiler, Baseline()), "");
        EXPECT_EQ(Listing(m_strReplica), ".\n./a\n./c2\n./d\n./d/b\n./d/c\n./d/sub\n./d/sub/s\n./l\n./t\n");
        EXPECT_EQ(Look(R("c2")).tIno, Look(R("d/c")).tIno);
        EXPECT_EQ(tFiler.Base().ulSnapId, 1u);
    }
    ino_t tB = Look(R("d/b")).tIno;
    ino_t tA = Look(R("a")).tIno;
    {
        /* A new filer continues from the saved table. */
        testfiler::Filer tFiler(m_strReplica);
        ASSERT_EQ(tFiler.Entities().size(), 9u);
        EXPECT_EQ(tFiler.Base().ulSnapId, 1u);
        EXPECT_EQ(tFiler.Base().ulSnapSecond, 1700000001u);
        Attrs b;
        b.ullSize = 3 * 4096;
        b.lModified = 1600000500;
        Attrs cut;
        cut.ullSize = 1000;
        cut.ulLinks = 1;
        Attrs a;
        a.ullSize = 3 * 4096;
        a.ulMode = 0600;
        Attrs n;
        n.ullSize = 5000;
        std::vector<Bytes> v = {
            Start(2, 1),
            /* a moves into d as a2, t becomes a directory (19), c2 goes, n (15) is new; d loses sub. */
            Directory(2, {{10, "a", false}, {18, "t", false}, {19, "t"}, {14, "c2", false}, {15, "n"}}, 0755, 1600000900),
            Directory(11, {{10, "a2"}, {16, "sub", false}}, 0750, 1600000900),
            Directory(19, {}, 0700),
            Deleted({{18, 1}, {16, 1}, {17, 1}}),
            Header(2, 0),
            /* b: block 1 changed, block 2 now a hole; d/c cut to 1000 bytes; a only chmod; n new with an ACL. */
            File(13, b, {{1, Fill('B')}, {2, Bytes()}}),
            File(14, cut, {}),
            File(10, a, {}),
            Acl(15, {{1, 0, 6}, {2, 1234, 4}, {4, 0, 4}, {16, 0, 4}, {32, 0, 4}}),
            File(15, n, {{0, Fill('n')}, {1, Fill('m')}}),
            Link(12, "new-target"),
            Header(3, 0)};
        ASSERT_EQ(Apply(&tFiler, v), "");
        EXPECT_EQ(tFiler.Last().ulDataBlocks, 4u); /* B, n, m and the link target */
        EXPECT_EQ(tFiler.Last().ulHoleEntries, 1u);
        EXPECT_EQ(tFiler.Last().ulDeleted, 3u);
        EXPECT_EQ(tFiler.Base().ulSnapId, 2u);
    }
    EXPECT_EQ(Listing(m_strReplica), ".\n./d\n./d/a2\n./d/b\n./d/c\n./l\n./n\n./t\n");
    EXPECT_EQ(ReadWholeFile(R("d/b")), std::string(4096, 'b') + std::string(4096, 'B') + std::string(4096, '\0'));
    EXPECT_EQ(restoretree::HoleMap(R("d/b")), "D0-8192 H8192-12288 ");
    EXPECT_EQ(Look(R("d/b")).tIno, tB) << "changed where it lies";
    EXPECT_EQ(Look(R("d/b")).tModified, 1600000500);
    EXPECT_EQ(ReadWholeFile(R("d/c")), std::string(1000, 'c'));
    EXPECT_EQ(Look(R("d/c")).tLinks, 1u);
    EXPECT_EQ(Look(R("d/a2")).tIno, tA) << "moved, not copied";
    EXPECT_EQ(Look(R("d/a2")).tMode & 07777, 0600u);
    EXPECT_EQ(ReadWholeFile(R("n")), std::string(4096, 'n') + std::string(904, 'm'));
    EXPECT_NE(AclOf(R("n")).find("user:1234:r--"), std::string::npos) << AclOf(R("n"));
    EXPECT_TRUE(S_ISDIR(Look(R("t")).tMode));
    char ac[64] = {};
    EXPECT_EQ(readlink(R("l").c_str(), ac, sizeof ac - 1), 10);
    EXPECT_STREQ(ac, "new-target");
    /* Directories whose names changed carry their own times again. */
    EXPECT_EQ(Look(m_strReplica).tModified, 1600000900);
    EXPECT_EQ(Look(R("d")).tModified, 1600000900);
    EXPECT_EQ(Look(R("d")).tMode & 07777, 0750u);

    {
        /* n sent again without its ACL stream loses the ACL; a stream of nothing changes nothing. */
        testfiler::Filer tFiler(m_strReplica);
        Attrs n;
        n.ullSize = 5000;
        ASSERT_EQ(Apply(&tFiler, {Start(3, 2), Header(2, 0), File(15, n, {}), Header(3, 0)}), "");
        EXPECT_EQ(AclOf(R("n")).find("user:1234"), std::string::npos) << AclOf(R("n"));
        EXPECT_EQ(ReadWholeFile(R("n")), std::string(4096, 'n') + std::string(904, 'm'));
        ASSERT_EQ(Apply(&tFiler, {Start(4, 3), Header(2, 0), Header(3, 0)}), "");
        EXPECT_EQ(tFiler.Last().ulDataBlocks + tFiler.Last().ulDirectories + tFiler.Last().ulInodes, 0u);
        EXPECT_EQ(tFiler.Base().ulSnapId, 4u);
    }
    EXPECT_EQ(Listing(m_strReplica), ".\n./d\n./d/a2\n./d/b\n./d/c\n./l\n./n\n./t\n");
}

/*
 * The rules that keep a name or an entity: a delete entry names the inode it removes, a deleted pair its
 * generation, a number sent with a new generation is a new entity; a discard keeps what the replica held and
 * drops what is new; a new baseline replaces the replica.
 */
TEST_F(TestFilerTest, NamesAndEntitiesChangeOnlyWhenTheyMatch)
{
    testfiler::Filer tFiler(m_strReplica);
    ASSERT_EQ(Apply(&tFiler, Baseline()), "");
    Attrs t;
    t.ullSize = 10;
    Attrs a;
    a.ullSize = 3 * 4096;
    std::vector<Bytes> v = {
        Start(2, 1),
        /* The new t (20) is added before the old one's delete entry arrives; sub keeps its name (wrong inode). */
        Directory(2, {{20, "t"}, {18, "t", false}}),
        Directory(11, {{99, "sub", false}}),
        /* 16 has generation 1, 17 is deleted. */
        Deleted({{16, 2}, {17, 1}, {18, 1}}),
        Header(2, 0),
        File(20, t, {{0, Fill('T')}}),
        /* a's new data is given up: it keeps its old data; a new file 21 given up is dropped. */
        File(10, a, {{0, Fill('X')}}, 1),
        Header(6, 0, 10, 1),
        Header(3, 0)};
    v.insert(v.end() - 1, File(21, t, {{0, Fill('Z')}}, 1));
    v.insert(v.end() - 1, Header(6, 0, 21, 1));
    ASSERT_EQ(Apply(&tFiler, v), "");
    EXPECT_EQ(ReadWholeFile(R("t")), std::string(10, 'T'));
    EXPECT_TRUE(S_ISDIR(Look(R("d/sub")).tMode));
    EXPECT_EQ(Listing(R("d/sub")), ".\n") << "17 is gone, 16 stays";
    EXPECT_EQ(tFiler.Entities().count(21), 0u);
    EXPECT_EQ(tFiler.Entities().at(10).ullSize, 3u * 4096);
    EXPECT_EQ(Look(R("a")).llSize, 3 * 4096);

    /* Number 12 comes back as a regular file of generation 2: the link is replaced. */
    Attrs f;
    f.ullSize = 3;
    ASSERT_EQ(Apply(&tFiler, {Start(3, 2), Header(2, 0), File(12, f, {{0, Fill('L')}}, 3, 2), Header(3, 0)}), "");
    EXPECT_TRUE(S_ISREG(Look(R("l")).tMode));
    EXPECT_EQ(ReadWholeFile(R("l")), "LLL");

    /* A baseline (no base in the start reply) on a replica that has one starts from nothing. */
    ASSERT_EQ(Apply(&tFiler, {Start(1, 0), Directory(2, {{30, "only"}}), Header(2, 0), File(30, t, {}), Header(3, 0)}), "");
    EXPECT_EQ(Listing(m_strReplica), ".\n./only\n");
    EXPECT_EQ(tFiler.Entities().size(), 2u);
}

/* An inode map as the agent sends it: (own, agent, agent generation, own generation); empty records elsewhere. */
Bytes InodeMap(const std::vector<std::array<uint32_t, 4>> &vRecords)
{
    uint32_t ulHighest = 0;
    for (const auto &a : vRecords) {
        ulHighest = std::max(ulHighest, a[0]);
    }
    Bytes v(4 + (ulHighest + 1) * 32, 0);
    Put32(&v, 0, (ulHighest + 1) * 32);
    for (const auto &a : vRecords) {
        size_t n = 4 + a[0] * 32;
        Put32(&v, n, a[3]);
        Put32(&v, n + 12, a[1]);
        Put32(&v, n + 16, a[2]);
    }
    return v;
}

/*
 * Relabelling by a resync's inode map: every entity and every name takes
 * the agent's number; a map that does not fit the table changes nothing.
 */
TEST_F(TestFilerTest, AnInodeMapRelabelsTheTableOrNothing)
{
    using Records = std::vector<std::array<uint32_t, 4>>;
    const Records atAll = {{2, 2, 1, 1},   {10, 40, 3, 1}, {11, 41, 3, 1}, {12, 42, 3, 1}, {13, 43, 3, 1},
                           {14, 44, 3, 1}, {16, 46, 3, 1}, {17, 47, 3, 1}, {18, 48, 3, 1}};
    auto fnWith = [&](std::function<void(Records *)> fn) {
        Records v = atAll;
        fn(&v);
        return InodeMap(v);
    };
    Bytes abShort = InodeMap(atAll);
    Put32(&abShort, 0, 32);
    struct Case {
        const char *pstrName;
        Bytes abMap;
        const char *pstrError; /* nullptr: relabelled */
    } atCases[] = {
        {"every entity", InodeMap(atAll), nullptr},
        {"a length word that is not the records'", abShort, "the map's length word does not match its records"},
        {"an entity without a record", fnWith([](Records *p) { p->erase(p->begin() + 7); }), "the map has no record for 17"},
        {"another generation", fnWith([](Records *p) { (*p)[1][3] = 2; }),
         "the map gives 10 generation 2, the replica holds 1"},
        {"one agent number twice", fnWith([](Records *p) { (*p)[4][1] = 40; }), "the map gives the agent's 40 twice"},
        {"the root elsewhere", fnWith([](Records *p) { (*p)[0][1] = 5; }), "the map moves the root to 5"},
        {"a number the replica does not hold", fnWith([](Records *p) { p->push_back({99, 99, 1, 1}); }),
         "the map names 99, which the replica does not hold"},
    };
    for (const Case &c : atCases) {
        SCOPED_TRACE(c.pstrName);
        RunProgram({"/bin/sh", "-c", "rm -rf '" + m_strReplica + "'/* '" + m_strReplica + ".state'"});
        testfiler::Filer tFiler(m_strReplica);
        ASSERT_EQ(Apply(&tFiler, Baseline()), "");
        auto mBefore = tFiler.Entities();
        std::string strError = tFiler.Relabel(c.abMap);
        if (c.pstrError != nullptr) {
            EXPECT_EQ(strError, c.pstrError);
            EXPECT_EQ(tFiler.Entities().size(), mBefore.size());
            EXPECT_EQ(tFiler.Entities().count(10), 1u) << "the table is unchanged";
            continue;
        }
        ASSERT_EQ(strError, "");
        std::set<uint32_t> setKeys;
        for (const auto &tPair : tFiler.Entities()) {
            setKeys.insert(tPair.first);
        }
        EXPECT_EQ(setKeys, (std::set<uint32_t>{2, 40, 41, 42, 43, 44, 46, 47, 48}));
        const auto &m = tFiler.Entities();
        EXPECT_EQ(m.at(2).ulGeneration, 1u);
        EXPECT_EQ(m.at(44).ulGeneration, 3u);
        EXPECT_EQ(m.at(44).ullSize, mBefore.at(14).ullSize);
        EXPECT_EQ(m.at(2).mEntries, (std::map<std::string, uint32_t>{{"a", 40}, {"d", 41}, {"l", 42}, {"t", 48}, {"c2", 44}}));
        EXPECT_EQ(m.at(41).mEntries, (std::map<std::string, uint32_t>{{"b", 43}, {"c", 44}, {"sub", 46}}));
        EXPECT_EQ(m.at(46).mEntries, (std::map<std::string, uint32_t>{{"s", 47}}));
    }
}

/* What the filer refuses: an error reply, a stream that did not end, data without its file's first header. */
TEST_F(TestFilerTest, BrokenStreamsAreRefused)
{
    {
        testfiler::Filer tFiler(m_strReplica);
        Bytes v = Start(1, 0, 7);
        EXPECT_EQ(tFiler.ApplyChunk(v.data(), v.size()), "the agent refused the transfer with error 7");
    }
    {
        testfiler::Filer tFiler(m_strReplica);
        std::vector<Bytes> v = Baseline();
        v.pop_back();
        EXPECT_EQ(Apply(&tFiler, v), "the stream has no end header");
    }
    {
        testfiler::Filer tFiler(m_strReplica);
        Attrs a;
        a.ullSize = 4096;
        Bytes v = File(40, a, {{0, Fill('x')}}, 0);
        EXPECT_EQ(Apply(&tFiler, {Start(1, 0), v, Header(3, 0)}), "continuation of inode 40 without its first header");
    }
    {
        /* An ACL stream whose header never says it is the last one: the entity's header may not follow it. */
        testfiler::Filer tFiler(m_strReplica);
        Attrs a;
        a.ullSize = 4096;
        Bytes vAcl = Acl(40, {{1, 0, 6}, {2, 1234, 4}, {4, 0, 4}, {16, 0, 4}, {32, 0, 4}});
        Put32(&vAcl, 12, 0x5);
        EXPECT_EQ(Apply(&tFiler, {Start(1, 0), vAcl, File(40, a, {{0, Fill('x')}}), Header(3, 0)}),
                  "attribute stream of inode 40 not closed by a last header (flag 0x2) before a header of type 1024");
    }
    {
        /* No root directory in the stream. */
        testfiler::Filer tFiler(m_strReplica);
        EXPECT_EQ(Apply(&tFiler, {Start(1, 0), Header(2, 0), Header(3, 0)}), "the stream has no root directory");
    }
}

/* Chunks saved as raw dumps, split over two files in the middle of a chunk, apply as the live chunks do. */
TEST_F(TestFilerTest, ADumpSplitInsideAChunkAppliesWhole)
{
    std::vector<Bytes> v = Baseline();
    Bytes abAll;
    for (const Bytes &b : v) {
        abAll.insert(abAll.end(), b.begin(), b.end());
    }
    size_t nCut = v[0].size() + v[1].size() + 4096 + 4096; /* inside the second directory's chunk */
    ASSERT_TRUE(WriteWholeFile(m_strDir + "/dump.0", std::string(abAll.begin(), abAll.begin() + static_cast<long>(nCut))));
    ASSERT_TRUE(WriteWholeFile(m_strDir + "/dump.1", std::string(abAll.begin() + static_cast<long>(nCut), abAll.end())));
    RunResult t = RunProgram({KT_TESTFILER, m_strReplica, m_strDir + "/dump.0", m_strDir + "/dump.1"});
    ASSERT_EQ(t.iStatus, 0) << t.strOutput;
    EXPECT_EQ(Listing(m_strReplica), ".\n./a\n./c2\n./d\n./d/b\n./d/c\n./d/sub\n./d/sub/s\n./l\n./t\n");
    EXPECT_EQ(ReadWholeFile(R("d/sub/s")), std::string(10, 's'));
}

/*
 * An agent's side of one session, played from bytes laid out here: the version and command answered, the window
 * size, the request and the first softlock round read, then the given chunks, the ICS word after the first, and
 * at the end the second round and the acknowledgement answered with 1.  A start chunk with an error ends there.
 */
class FakeAgent {
public:
    explicit FakeAgent(std::vector<Bytes> vChunks) : m_vChunks(std::move(vChunks))
    {
        m_iListen = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in t{};
        t.sin_family = AF_INET;
        t.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t n = sizeof t;
        if (bind(m_iListen, reinterpret_cast<sockaddr *>(&t), n) == 0 && listen(m_iListen, 1) == 0 &&
            getsockname(m_iListen, reinterpret_cast<sockaddr *>(&t), &n) == 0) {
            m_iPort = ntohs(t.sin_port);
        }
        m_tThread = std::thread([this] { m_strResult = Serve(); });
    }
    ~FakeAgent()
    {
        if (m_tThread.joinable()) {
            shutdown(m_iListen, SHUT_RDWR);
            m_tThread.join();
        }
        close(m_iListen);
    }
    int Port() const { return m_iPort; }
    std::string Wait()
    {
        m_tThread.join();
        return m_strResult;
    }
    const Bytes &Request() const { return m_vRequest; }
    uint32_t Word(size_t n) const
    {
        return static_cast<uint32_t>(m_vRequest[n]) | static_cast<uint32_t>(m_vRequest[n + 1]) << 8 |
               static_cast<uint32_t>(m_vRequest[n + 2]) << 16 | static_cast<uint32_t>(m_vRequest[n + 3]) << 24;
    }

private:
    std::string Serve()
    {
        int iFd = accept4(m_iListen, nullptr, nullptr, SOCK_CLOEXEC);
        if (iFd < 0) {
            return "no connection";
        }
        auto fnTake = [iFd](size_t n) {
            Bytes v(n);
            for (size_t nAt = 0; nAt < n;) {
                ssize_t l = read(iFd, v.data() + nAt, n - nAt);
                if (l <= 0) {
                    return Bytes();
                }
                nAt += static_cast<size_t>(l);
            }
            return v;
        };
        auto fnPut = [iFd](const Bytes &v) { return write(iFd, v.data(), v.size()) == static_cast<ssize_t>(v.size()); };
        auto fnWord = [](uint32_t u) {
            Bytes v(4);
            Put32(&v, 0, u);
            return v;
        };
        std::string str;
        if (fnTake(4) != fnWord(0x0004000B) || !fnPut(fnWord(11)) || fnTake(4) != fnWord(21) || !fnPut(fnWord(21)) ||
            fnTake(4).empty()) {
            str = "opening";
        } else if ((m_vRequest = fnTake(4096)).empty() || fnTake(5) != Bytes{1, 0, 0, 0, 0}) {
            str = "request and softlocks";
        }
        for (size_t n = 0; str.empty() && n < m_vChunks.size(); ++n) {
            if (!fnPut(m_vChunks[n])) {
                str = "chunk " + std::to_string(n);
            } else if (n == 0 && m_vChunks[0][1024] != 0) {
                break; /* an error reply ends the session */
            } else if (n == 0 && fnTake(4).empty()) {
                str = "ICS word";
            }
        }
        if (str.empty() && m_vChunks[0][1024] == 0) {
            if (fnTake(5) != Bytes{1, 0, 0, 0, 0} || fnTake(4) != fnWord(1) || !fnPut(fnWord(1))) {
                str = "second round and acknowledgement";
            }
        }
        close(iFd);
        return str;
    }

    std::vector<Bytes> m_vChunks;
    int m_iListen = -1;
    int m_iPort = 0;
    std::thread m_tThread;
    std::string m_strResult;
    Bytes m_vRequest;
};

/*
 * A live filer asks for a baseline with an empty base, then for an update based on what the start reply named:
 * relationship id, root inode, generation and file-system id, and the new snapshot (id, copy count, seconds,
 * microseconds) at their places in the request block; option 0x8000 as asked.  An error reply is a refusal.
 */
TEST_F(TestFilerTest, ALiveFilerBasesEachRequestOnTheLastStartReply)
{
    testfiler::LiveOptions tOptions;
    tOptions.strSource = "/export/src";
    tOptions.strDump = m_strDir + "/live.0";
    {
        FakeAgent tAgent(Baseline());
        tOptions.iPort = tAgent.Port();
        testfiler::Filer tFiler(m_strReplica);
        testfiler::LiveResult r = tFiler.Transfer(tOptions);
        ASSERT_EQ(tAgent.Wait(), "");
        ASSERT_EQ(r.strError, "");
        for (size_t n = 2324; n < 2376; n += 4) {
            EXPECT_EQ(tAgent.Word(n), 0u) << "a baseline names no base: " << n;
        }
        EXPECT_EQ(tAgent.Word(2672), 0u);
        EXPECT_EQ(std::string(reinterpret_cast<const char *>(tAgent.Request().data()) + 1298), "/export/src");
        size_t nStream = 0;
        for (const Bytes &v : Baseline()) {
            nStream += v.size();
        }
        EXPECT_EQ(r.ullReceived, 4u + 4u + nStream + 4u);
        struct stat t {};
        ASSERT_EQ(stat(tOptions.strDump.c_str(), &t), 0);
        EXPECT_EQ(static_cast<size_t>(t.st_size), nStream) << "the dump holds the stream as it came";
    }
    EXPECT_EQ(Listing(m_strReplica), ".\n./a\n./c2\n./d\n./d/b\n./d/c\n./d/sub\n./d/sub/s\n./l\n./t\n");
    {
        Attrs a;
        a.ullSize = 3 * 4096;
        FakeAgent tAgent({Start(2, 1), Header(2, 0), File(10, a, {{2, Fill('A')}}), Header(3, 0)});
        tOptions.iPort = tAgent.Port();
        tOptions.ulOptions = 0x8000;
        testfiler::Filer tFiler(m_strReplica);
        testfiler::LiveResult r = tFiler.Transfer(tOptions);
        ASSERT_EQ(tAgent.Wait(), "");
        ASSERT_EQ(r.strError, "");
        const std::vector<std::pair<size_t, uint32_t>> atWords = {
            {2324, 1}, {2328, 1}, {2332, 1700000001}, {2336, 500}, {2360, 7}, {2364, 2}, {2368, 1}, {2372, 1},
            {2672, 0x8000}};
        for (auto &[n, ul] : atWords) {
            EXPECT_EQ(tAgent.Word(n), ul) << "offset " << n;
        }
        EXPECT_EQ(r.ulBaseSnapId, 1u);
        EXPECT_EQ(tFiler.Base().ulSnapId, 2u);
    }
    EXPECT_EQ(ReadWholeFile(R("a")), std::string(8192, 'a') + std::string(4096, 'A'));
    {
        FakeAgent tAgent({Start(3, 2, 14)});
        tOptions.iPort = tAgent.Port();
        testfiler::Filer tFiler(m_strReplica);
        testfiler::LiveResult r = tFiler.Transfer(tOptions);
        EXPECT_EQ(tAgent.Wait(), "");
        EXPECT_EQ(r.ulRefusal, 14u);
        EXPECT_EQ(r.strError, "the agent refused the transfer with error 14");
        EXPECT_EQ(tFiler.Base().ulSnapId, 2u) << "a refused transfer leaves the base";
    }
}

/* ---- checker streams ---------------------------------------------------------------------------------------------- */

/* The RAID-4 checksum of a block (zero-padded to 4096): A from 1 plus the 64-bit words, B the sum of the A's, mod 65521. */
uint32_t Raid4(Bytes b)
{
    b.resize(4096, 0);
    unsigned __int128 a = 1, s = 0;
    for (size_t n = 0; n < 4096; n += 8) {
        uint64_t w = 0;
        for (int i = 7; i >= 0; --i) {
            w = w << 8 | b[n + static_cast<size_t>(i)];
        }
        a += w;
        s += a;
    }
    return static_cast<uint32_t>(((s % 65521) << 16) | (a % 65521));
}

/* A regular file's checksum header (flags 0x1|0x2|0x40): one entry per block, the checksums in one data block. */
Bytes Checksums(uint32_t ulInode, const Attrs &a, const std::vector<Bytes> &vBlocks, uint32_t ulFlags = 0x43)
{
    Bytes v = Header(1024, ulFlags, ulInode, 1, vBlocks.empty() ? 0 : 1, static_cast<uint32_t>(vBlocks.size()));
    Put32(&v, 16, 101);
    PutAttrs(&v, a);
    Bytes b(4096, 0);
    for (size_t i = 0; i < vBlocks.size(); ++i) {
        Put32(&v, 1024 + 4 * i, static_cast<uint32_t>(i));
        Put32(&b, 4 * i, Raid4(vBlocks[i]));
    }
    if (!vBlocks.empty()) {
        v.insert(v.end(), b.begin(), b.end());
    }
    return v;
}

/* A FIFO's inode header: no data blocks. */
Bytes Fifo(uint32_t ulInode, uint32_t ulFlags = 3)
{
    Bytes v = Header(1024, ulFlags, ulInode, 1);
    Attrs a;
    a.ulType = 7;
    a.ulMode = 0640;
    PutAttrs(&v, a);
    return v;
}

using AclEntries = std::vector<std::array<uint32_t, 3>>;
const AclEntries kAclOfA = {{1, 0, 6}, {2, 1234, 4}, {4, 0, 4}, {16, 0, 4}, {32, 0, 4}};

/* The baseline of TestFilerTest with a FIFO f (19) in the root and an ACL on a (10). */
std::vector<Bytes> CheckedBaseline(std::vector<Bytes> v)
{
    v[1] = Directory(2, {{10, "a"}, {11, "d"}, {12, "l"}, {18, "t"}, {14, "c2"}, {19, "f"}});
    v.insert(v.begin() + 5, Acl(10, kAclOfA));
    v.insert(v.end() - 1, Fifo(19));
    return v;
}

/* The parts of a checker stream of that tree, as the agent lays it out, each to be changed by a case. */
struct CheckerStream {
    std::vector<Name> vRoot = {{10, "a"}, {11, "d"}, {12, "l"}, {18, "t"}, {14, "c2"}, {19, "f"}};
    std::vector<Name> vD = {{13, "b"}, {14, "c"}, {16, "sub"}};
    uint32_t ulSubMode = 0755;
    std::string strTarget = "old";
    AclEntries vAcl = kAclOfA;
    bool bAcl = true;
    bool bChecksumsOfT = true;
    std::vector<Bytes> vExtra; /* more headers before the middle one */
    std::vector<Bytes> Chunks() const
    {
        auto [a, c, s] = BaselineAttrs();
        Bytes abLink = Link(12, strTarget);
        Put32(&abLink, 12, 0xB);
        std::vector<Bytes> v = {Start(2, 1), Directory(2, vRoot), Directory(11, vD), Directory(16, {{17, "s"}}, ulSubMode),
                                abLink, Fifo(19, 0xB)};
        v.insert(v.end(), vExtra.begin(), vExtra.end());
        v.push_back(Header(2, 0));
        v.push_back(Checksums(10, a, {Fill('a'), Fill('a'), Fill('a')}, bAcl ? 0x43 : 0x4B));
        if (bAcl) {
            v.push_back(Acl(10, vAcl));
        }
        for (auto &[ul, u] : std::vector<std::pair<uint32_t, uint8_t>>{{13, 'b'}, {14, 'c'}}) {
            v.push_back(Checksums(ul, ul == 14 ? c : a, {Fill(u), Fill(u), Fill(u)}, 0x4B));
        }
        v.push_back(Checksums(17, s, {Bytes(10, 's')}, 0x4B));
        v.push_back(Checksums(18, s, bChecksumsOfT ? std::vector<Bytes>{Bytes(10, 't')} : std::vector<Bytes>{}, 0x4B));
        v.push_back(Header(10, 0));
        v.push_back(Header(3, 0));
        return v;
    }
};

/*
 * A checker stream is compared, never applied: the whole tree as the history knows it against the replica, one
 * difference for each thing changed; the table, the saved state and the replica stay as they were.
 */
TEST_F(TestFilerTest, ACheckerStreamListsEachDifferenceAndChangesNothing)
{
    {
        testfiler::Filer tFiler(m_strReplica);
        ASSERT_EQ(Apply(&tFiler, CheckedBaseline(Baseline())), "");
    }
    const std::string strState = ReadWholeFile(m_strReplica + ".state");
    const std::string strListing = Listing(m_strReplica);
    ASSERT_EQ(strListing, ".\n./a\n./c2\n./d\n./d/b\n./d/c\n./d/sub\n./d/sub/s\n./f\n./l\n./t\n");
    const std::string strAcl = AclOf(R("a"));
    ASSERT_NE(strAcl.find("user:1234:r--"), std::string::npos) << strAcl;
    struct Case {
        const char *pstrName;
        std::function<void(CheckerStream *)> fnChange;
        std::vector<std::string> vWant;
    } atCases[] = {
        {"the tree as the replica holds it", [](CheckerStream *) {}, {}},
        {"a name missing", [](CheckerStream *p) { p->vRoot.erase(p->vRoot.begin() + 3); },
         {"directory 2: name \"t\" (18) of the replica is not in the stream"}},
        {"an extra name", [](CheckerStream *p) { p->vD.push_back({40, "x"}); },
         {"directory 11: name \"x\" (40) is not in the replica"}},
        {"a renumbered name", [](CheckerStream *p) { p->vD[0].ulInode = 99; },
         {"directory 11: name \"b\" is 99 in the stream, 13 in the replica"}},
        {"another link target", [](CheckerStream *p) { p->strTarget = "new"; },
         {"inode 12: link target \"new\" in the stream, \"old\" in the replica"}},
        {"another mode", [](CheckerStream *p) { p->ulSubMode = 0700; },
         {"directory 16: mode 0700 in the stream, 0755 in the replica"}},
        {"another ACL", [](CheckerStream *p) { p->vAcl[1][2] = 6; },
         {"inode 10: the ACL differs (120 bytes in the stream, 120 in the replica)"}},
        {"no ACL", [](CheckerStream *p) { p->bAcl = false; }, {"inode 10: an ACL in the replica, none in the stream"}},
        {"a directory the replica lacks", [](CheckerStream *p) { p->vExtra.push_back(Directory(50, {})); },
         {"directory 50 (a directory) is not in the replica"}},
        {"a special file of another kind", [](CheckerStream *p) { p->vExtra.push_back(Link(19, "x")); },
         {"inode 19: a symbolic link in the stream, a FIFO in the replica"}},
        {"a file without its checksums", [](CheckerStream *p) { p->bChecksumsOfT = false; },
         {"inode 18: 0 checksums for 10 bytes (1 block)"}},
    };
    for (const Case &c : atCases) {
        SCOPED_TRACE(c.pstrName);
        CheckerStream t;
        c.fnChange(&t);
        testfiler::Filer tFiler(m_strReplica);
        auto mBefore = tFiler.Entities();
        tFiler.SetChecker(true);
        ASSERT_EQ(Apply(&tFiler, t.Chunks()), "");
        EXPECT_EQ(tFiler.Differences(), c.vWant);
        EXPECT_TRUE(tFiler.Mismatches().empty());
        const testfiler::Counts &n = tFiler.Last();
        EXPECT_EQ(n.ulCheckedFiles, 5u);
        EXPECT_EQ(n.ulChecksums, t.bChecksumsOfT ? 11u : 10u);
        EXPECT_EQ(n.ulAclStreams, t.bAcl ? 1u : 0u);
        EXPECT_EQ(n.ulDirectories + n.ulInodes, 5u + t.vExtra.size()) << "three directories, a link and a FIFO";
        EXPECT_EQ(n.ulNamesAdded, t.vRoot.size() + t.vD.size() + 1);
        /* Nothing changed: the table, the state saved, the replica's names, the link and the ACL. */
        EXPECT_EQ(tFiler.Entities().size(), mBefore.size());
        EXPECT_EQ(tFiler.Entities().at(11).mEntries, mBefore.at(11).mEntries);
        EXPECT_EQ(tFiler.Entities().at(16).ulMode, 0755u);
        EXPECT_EQ(tFiler.Entities().at(12).strTarget, "old");
        EXPECT_EQ(tFiler.Entities().at(10).vAcl, mBefore.at(10).vAcl);
        EXPECT_EQ(tFiler.Base().ulSnapId, 1u);
        EXPECT_EQ(ReadWholeFile(m_strReplica + ".state"), strState);
        EXPECT_EQ(Listing(m_strReplica), strListing);
        char ac[16] = {};
        EXPECT_EQ(readlink(R("l").c_str(), ac, sizeof ac - 1), 3);
        EXPECT_EQ(Look(R("d/sub")).tMode & 07777, 0755u);
        EXPECT_EQ(AclOf(R("a")), strAcl);
    }

    /* What lies in the replica counts: a name gone there, a link retargeted there. */
    ASSERT_EQ(unlink(R("d/c").c_str()), 0);
    ASSERT_EQ(unlink(R("l").c_str()), 0);
    ASSERT_EQ(symlink("elsewhere", R("l").c_str()), 0);
    testfiler::Filer tFiler(m_strReplica);
    tFiler.SetChecker(true);
    ASSERT_EQ(Apply(&tFiler, CheckerStream().Chunks()), "");
    EXPECT_EQ(tFiler.Differences(), (std::vector<std::string>{
                                        "directory 11: name \"c\" (14) is not in the replica",
                                        "inode 12: link target \"old\" in the stream, \"elsewhere\" in the replica"}));
    EXPECT_TRUE(tFiler.Mismatches().empty()) << "c2 still holds the file";
}

/* A damaged block is a mismatch of its file, also when an ACL stream follows the file's checksums. */
TEST_F(TestFilerTest, ACheckerFindsDamagedBlocksOfAFileWithAnAcl)
{
    {
        testfiler::Filer tFiler(m_strReplica);
        ASSERT_EQ(Apply(&tFiler, CheckedBaseline(Baseline())), "");
    }
    int iFd = open(R("a").c_str(), O_WRONLY | O_CLOEXEC);
    ASSERT_GE(iFd, 0);
    ASSERT_EQ(pwrite(iFd, "X", 1, 4096 + 7), 1);
    close(iFd);
    testfiler::Filer tFiler(m_strReplica);
    tFiler.SetChecker(true);
    ASSERT_EQ(Apply(&tFiler, CheckerStream().Chunks()), "");
    EXPECT_EQ(tFiler.Differences(), std::vector<std::string>{});
    ASSERT_EQ(tFiler.Mismatches().size(), 1u);
    EXPECT_EQ(tFiler.Mismatches()[0].ulInode, 10u);
    EXPECT_EQ(tFiler.Mismatches()[0].vBlocks, std::vector<uint32_t>{1});
}

/* wex_testfiler -c asks for lCompLevel 1, prints the counts and every difference, and ends with 3. */
TEST_F(TestFilerTest, TheProgramPrintsTheDifferencesOfACheck)
{
    {
        testfiler::Filer tFiler(m_strReplica);
        ASSERT_EQ(Apply(&tFiler, CheckedBaseline(Baseline())), "");
    }
    CheckerStream t;
    t.strTarget = "new";
    {
        FakeAgent tAgent(t.Chunks());
        RunResult r = RunProgram({KT_TESTFILER, "-l", "-c", "-p", std::to_string(tAgent.Port()), m_strReplica, "/export/src"});
        ASSERT_EQ(tAgent.Wait(), "");
        EXPECT_EQ(tAgent.Word(2676), 1u) << "lCompLevel";
        EXPECT_EQ(r.iStatus, 3) << r.strOutput;
        EXPECT_NE(r.strOutput.find(" directories 3 inodes 2 acls 1 "), std::string::npos) << r.strOutput;
        EXPECT_NE(r.strOutput.find("\nchecksums 11 mismatched 0 files 5 names 10 differences 1\n"
                                   "difference inode 12: link target \"new\" in the stream, \"old\" in the replica\n"),
                  std::string::npos)
            << r.strOutput;
    }
    FakeAgent tAgent(CheckerStream().Chunks());
    std::string strDump = m_strDir + "/check";
    RunResult r = RunProgram(
        {KT_TESTFILER, "-l", "-c", "-o", strDump, "-p", std::to_string(tAgent.Port()), m_strReplica, "/export/src"});
    ASSERT_EQ(tAgent.Wait(), "");
    EXPECT_EQ(r.iStatus, 0) << r.strOutput;
    EXPECT_NE(r.strOutput.find("differences 0\n"), std::string::npos) << r.strOutput;

    /* The python3 reader of checker dumps reads the same stream past its directories, special files and ACL. */
    r = RunProgram({"/usr/bin/python3", std::string(KT_WEXSERVER_FIXTURES) + "/checker/checkerstream.py", "-n", strDump, "10=" + R("a")});
    EXPECT_EQ(r.strOutput, "types 1 1024 1024 1024 1024 1024 2 1024 1025 1024 1024 1024 1024 10 3\n"
                           "inode a flags 0x43 restart 101 blocks 1 valid 3 holes 0 map [0, 0, 0] numbers [0, 1, 2] "
                           "stream 0 checksums ok\n"
                           "directory 2 a=10 c2=14 d=11 f=19 l=12 t=18\n"
                           "directory 11 b=13 c=14 sub=16\n"
                           "directory 16 s=17\n");
}

} // namespace
