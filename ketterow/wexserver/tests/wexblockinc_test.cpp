/*
 * wexblockinc_test.cpp - block-level sending through WexBackupProcessChunk
 * with a real chunk buffer and real side files: which blocks go out under
 * which numbers, holes in baselines and updates, forced sends of the repair
 * rule, the RAID entries written, and verification-checksum chunks.  The
 * base history's side files are laid out here from the layouts, with the
 * digest and RAID checksum functions of the support library.
 */
#include <gtest/gtest.h>


#include "wexblockinc.h"
#include "wexbytesfile.h"
#include "wexdigestpool.h"
#include "wexscanfixture.h"
#include "wexserver.h"
#include "wexsidefiles.h"

namespace {

using scanfixture::Backup;
using scanfixture::Scratch;
using bytesfile::Bytes;

constexpr uint32_t kBlock = WEX_STREAM_BLOCK;

constexpr auto FileBytes = bytesfile::Read;
constexpr auto WriteFile = bytesfile::Write;

/* Block b of the stream, zero-padded. */
Bytes Padded(const Bytes &v, size_t b)
{
    Bytes a(kBlock, 0);
    size_t n = std::min<size_t>(kBlock, v.size() - b * kBlock);
    std::copy(v.begin() + static_cast<long>(b * kBlock), v.begin() + static_cast<long>(b * kBlock + n), a.begin());
    return a;
}

size_t Blocks(const Bytes &v) { return (v.size() + kBlock - 1) / kBlock; }

Bytes Digests(const Bytes &v)
{
    Bytes a;
    for (size_t b = 0; b < Blocks(v); b++) {
        Bytes blk = Padded(v, b);
        uint8_t ab[16];
        WexChecksumGet128Bit(blk.data(), kBlock, ab);
        a.insert(a.end(), ab, ab + 16);
    }
    return a;
}

/* RAID entries of a stream: block number (0xFFFFFFFF for the blocks in abHoles), mark, checksum, three zeros. */
Bytes RaidEntries(const Bytes &v, const std::vector<size_t> &aInvalid = {}, const std::vector<size_t> &aHoles = {})
{
    Bytes a;
    for (size_t b = 0; b < Blocks(v); b++) {
        Bytes blk = Padded(v, b);
        WexBackupRaid4ChecksumT t{};
        CalculateRaid4Checksum(blk.data(), kBlock, &t);
        uint32_t ul = std::count(aHoles.begin(), aHoles.end(), b) ? 0xFFFFFFFFu : static_cast<uint32_t>(b);
        Bytes e = {static_cast<uint8_t>(ul), static_cast<uint8_t>(ul >> 8), static_cast<uint8_t>(ul >> 16),
                   static_cast<uint8_t>(ul >> 24), static_cast<uint8_t>(std::count(aInvalid.begin(), aInvalid.end(), b) ? 1 : 0),
                   t.atChecksum[0], t.atChecksum[1], t.atChecksum[2], t.atChecksum[3], 0, 0, 0};
        a.insert(a.end(), e.begin(), e.end());
    }
    return a;
}

Bytes Pattern(size_t n, uint8_t seed)
{
    Bytes v(n);
    uint32_t x = seed * 2654435761u + 1;
    for (auto &c : v) {
        x = x * 1103515245u + 12345u;
        c = static_cast<uint8_t>(x >> 16);
    }
    return v;
}

struct Sent {
    uint32_t ulBlock;
    bool bHole;
    Bytes vData; /* empty for a hole */
    bool operator==(const Sent &) const = default;
};

/* One transfer of one stream through the chunk, with the old stream's side files when given. */
class Rig {
public:
    Rig(long lType, uint32_t ulOptions = WEX_REQUEST_OPTION_NEW_BLI) : m_tBackup(lType, "/")
    {
        o = m_tBackup.o;
        o->oWexContext = WexServerNewContext();
        Session()->oRequest = static_cast<WexRequestO>(KtRecNew(WEX_REQUEST_MAGIC));
        Session()->oRequest->lOptions = static_cast<int32_t>(ulOptions);
        o->tOutput.oWexHeader = WexHeaderNew();
    }
    ~Rig() { WexBackupSideFilesClose(o); }

    WexContextO Session() { return o->oWexContext; }
    WexHeaderO Header() { return o->tOutput.oWexHeader; }
    std::string New() const { return m_tDir / "new"; }

    /* The base history's side files for vOld; RAID entries (marked invalid as listed) when bRaid. */
    void Old(const Bytes &vOld, bool bRaid = false, const std::vector<size_t> &aInvalid = {})
    {
        WriteFile(m_tDir / "old-checksums", Digests(vOld));
        m_ulOldCount = static_cast<uint32_t>(Blocks(vOld));
        if (bRaid) {
            WriteFile(m_tDir / "old-raidchecksums", RaidEntries(vOld, aInvalid));
            o->tSideFiles.bHistCompareDataPresent = TRUE;
        }
    }

    void Open(bool bCompute, bool bCompare, bool bRaid)
    {
        o->tSideFiles.bComputeChecksums = bCompute ? TRUE : FALSE;
        o->tSideFiles.bCompareChecksums = bCompare ? TRUE : FALSE;
        o->tSideFiles.bGenerateHistCompareData = bRaid ? TRUE : FALSE;
        if (bCompute) {
            o->tSideFiles.oChecksums = WexChecksumNew(New().c_str(), WEX_SUFFIX_CHECKSUMS);
        }
        if (bRaid) {
            o->tSideFiles.oRaidChecksums = WexChecksumNew(New().c_str(), WEX_SUFFIX_RAID_CHECKSUMS);
        }
        if (bCompare) {
            o->tSideFiles.oHistoryChecksums = WexChecksumNew((m_tDir / "old").c_str(), WEX_SUFFIX_CHECKSUMS);
        }
        if (o->tSideFiles.bHistCompareDataPresent) {
            o->tSideFiles.oHistoryRaidChecksums = WexChecksumNew((m_tDir / "old").c_str(), WEX_SUFFIX_RAID_CHECKSUMS);
        }
        const WexSideFilesTransferT tTransfer = WexBackupSideFilesTransfer(o);
        ASSERT_TRUE(WexBackupChecksumInitialize(&o->tSideFiles, &tTransfer));
    }

    /* Sends vData as one stream the way the file output reads it: runs of the room left in the chunk. */
    std::vector<Sent> Send(const Bytes &vData, long lStreamType = WEX_STREAM_TYPE_ENTRY, bool bHoles = false,
                           bool bFix = true)
    {
        uint64_t ullFirst = 0;
        EXPECT_TRUE(WexBackupBlockStreamStart(o, lStreamType, 0, 0, m_ulOldCount, &ullFirst));
        o->tOutput.bTestForHoles = bHoles ? TRUE : FALSE;
        WexBug137685FixT tFix{};
        WexBackupHandleBug137685BliFix(&tFix, o, lStreamType, static_cast<int64_t>(vData.size()));
        size_t nAt = 0;
        while (nAt < vData.size() && !o->bInternalError) {
            size_t nRoom = static_cast<size_t>(WEX_STREAM_MAX_DATA_BLOCKS - Header()->ulValidDataEntries) * kBlock;
            size_t n = std::min(nRoom, vData.size() - nAt);
            ByteT *pb = Block(o->tOutput.ulChunkBlock);
            memcpy(pb, vData.data() + nAt, n);
            WexBackupProcessChunk(o, pb, static_cast<long>(n), bFix ? &tFix : nullptr);
            nAt += n;
            if (Header()->ulValidDataEntries == WEX_STREAM_MAX_DATA_BLOCKS) {
                Collect();
            }
        }
        Collect();
        return m_aSent;
    }

    /*
     * The same, but blocks nFirstHole to nFirstHole + nHoles - 1 (zeros in vData) are taken as a hole that
     * is not read, the way the file output passes what the file system reports as a hole.
     */
    std::vector<Sent> SendWithHole(const Bytes &vData, size_t nFirstHole, size_t nHoles)
    {
        uint64_t ullFirst = 0;
        EXPECT_TRUE(WexBackupBlockStreamStart(o, WEX_STREAM_TYPE_ENTRY, 0, 0, m_ulOldCount, &ullFirst));
        o->tOutput.bTestForHoles = TRUE;
        WexBug137685FixT tFix{};
        WexBackupHandleBug137685BliFix(&tFix, o, WEX_STREAM_TYPE_ENTRY, static_cast<int64_t>(vData.size()));
        auto fnRead = [&](size_t nFrom, size_t nTo) {
            for (size_t nAt = nFrom; nAt < nTo && !o->bInternalError;) {
                size_t nRoom = static_cast<size_t>(WEX_STREAM_MAX_DATA_BLOCKS - Header()->ulValidDataEntries) * kBlock;
                size_t n = std::min(nRoom, nTo - nAt);
                memcpy(Block(o->tOutput.ulChunkBlock), vData.data() + nAt, n);
                WexBackupProcessChunk(o, Block(o->tOutput.ulChunkBlock), static_cast<long>(n), &tFix);
                nAt += n;
                if (Header()->ulValidDataEntries == WEX_STREAM_MAX_DATA_BLOCKS) {
                    Collect();
                }
            }
        };
        fnRead(0, nFirstHole * kBlock);
        for (uint64_t ullLeft = nHoles; ullLeft > 0 && !o->bInternalError;) {
            ullLeft -= WexBackupProcessHoles(o, ullLeft, &tFix);
            if (Header()->ulValidDataEntries == WEX_STREAM_MAX_DATA_BLOCKS) {
                Collect();
            }
        }
        fnRead((nFirstHole + nHoles) * kBlock, vData.size());
        Collect();
        return m_aSent;
    }

    ByteT *Block(uint32_t ul) { return Session()->atBuffer + kBlock * (1 + static_cast<size_t>(ul)); }

    /* Takes the chunk's entries as the filer would and empties it. */
    void Collect()
    {
        WexHeaderO h = Header();
        uint32_t ulData = 0;
        for (uint32_t i = 0; i < h->ulValidDataEntries; i++) {
            Sent t{kt::GetLe32(h->atData + 4 * i), h->atHoles[i] != 0, {}};
            if (!t.bHole) {
                t.vData.assign(Block(ulData), Block(ulData) + kBlock);
                ulData++;
            }
            m_aSent.push_back(t);
        }
        EXPECT_EQ(ulData, o->tOutput.ulChunkBlock) << "data blocks packed without gaps";
        m_ulHoleEntries += h->ulHoleEntries;
        memset(h->atHoles, 0, sizeof h->atHoles);
        h->ulHoleEntries = 0;
        h->ulValidDataEntries = 0;
        o->tOutput.ulChunkBlock = 0;
    }

    WexBackupContextO o;
    uint32_t m_ulHoleEntries = 0;

private:
    Backup m_tBackup;
    Scratch m_tDir;
    uint32_t m_ulOldCount = 0;
    std::vector<Sent> m_aSent;
};

std::vector<uint32_t> Numbers(const std::vector<Sent> &a)
{
    std::vector<uint32_t> v;
    for (auto &t : a) {
        v.push_back(t.ulBlock);
    }
    return v;
}

struct UpdateCase {
    const char *pstrName;
    size_t nOld;                    /* bytes of the old stream */
    std::vector<size_t> aChanged;   /* blocks rewritten in the new one */
    size_t nNew;                    /* bytes now */
    uint32_t ulOptions;
    long lStreamType;
    std::vector<uint32_t> aWant;    /* stream block numbers sent */
};

TEST(BlockInc, AnUpdateSendsOnlyTheBlocksWhoseDigestsChanged)
{
    const size_t k10M = 10u << 20;
    const UpdateCase at[] = {
        {"one block of 10 MB", k10M, {1000}, k10M, WEX_REQUEST_OPTION_NEW_BLI, 0, {1000}},
        {"one block, old appliance: the last is forced", k10M, {1000}, k10M, 0, 0, {1000, 2559}},
        {"3 old entries, 5 blocks now", 3 * kBlock, {}, 5 * kBlock, WEX_REQUEST_OPTION_NEW_BLI, 0, {3, 4}},
        {"10 000 bytes, old appliance: the third block", 10000, {}, 10000, 0, 0, {2}},
        {"10 000 bytes with the option", 10000, {}, 10000, WEX_REQUEST_OPTION_NEW_BLI, 0, {}},
        {"alternate stream, old appliance: whole", 10000, {}, 10000, 0, WEX_STREAM_TYPE_ALTERNATE, {0, 1, 2}},
        {"alternate stream with the option", 10000, {1}, 10000, WEX_REQUEST_OPTION_NEW_BLI, WEX_STREAM_TYPE_ALTERNATE, {1}},
        {"ACL stream: always sent", 48, {}, 48, WEX_REQUEST_OPTION_NEW_BLI, WEX_STREAM_TYPE_ACL, {0}},
    };
    for (const UpdateCase &c : at) {
        SCOPED_TRACE(c.pstrName);
        Bytes vOld = Pattern(c.nOld, 1);
        Bytes vNew = Pattern(c.nNew, 1);
        std::copy(vOld.begin(), vOld.end(), vNew.begin());
        for (size_t b : c.aChanged) {
            vNew[b * kBlock + 17] ^= 0x5A;
        }
        Rig r(WEX_TRANSFER_UPDATE, c.ulOptions);
        r.Old(vOld);
        r.Open(true, true, false);
        auto aSent = r.Send(vNew, c.lStreamType);
        ASSERT_FALSE(r.o->bInternalError);
        EXPECT_EQ(Numbers(aSent), c.aWant);
        for (auto &t : aSent) {
            EXPECT_EQ(t.vData, Padded(vNew, t.ulBlock)) << "block " << t.ulBlock;
        }
        EXPECT_EQ(r.o->tOutput.ulFileStreamBlock, Blocks(vNew)) << "the number advances for blocks not sent";
        WexBackupSideFilesClose(r.o);
        EXPECT_EQ(FileBytes(r.New() + "-checksums"), c.lStreamType == WEX_STREAM_TYPE_ACL ? Bytes{} : Digests(vNew))
            << "every digest recorded, sent or not; none for an ACL";
    }
}

TEST(BlockInc, ABaselineWritesEveryDigestAndSendsEveryBlock)
{
    Rig r(WEX_TRANSFER_BASELINE);
    r.Open(true, false, false);
    Bytes v = Pattern(10000, 3);
    auto aSent = r.Send(v);
    EXPECT_EQ(Numbers(aSent), (std::vector<uint32_t>{0, 1, 2}));
    WexBackupSideFilesClose(r.o);
    EXPECT_EQ(FileBytes(r.New() + "-checksums"), Digests(v)) << "3 entries, the last block zero-padded";
}

TEST(BlockInc, ABlockMarkedInvalidIsResentAndItsNewEntryIsValid)
{
    Bytes v = Pattern(4 * kBlock, 4);
    Rig r(WEX_TRANSFER_UPDATE);
    r.Old(v, true, {1});
    r.Open(true, true, true);
    auto aSent = r.Send(v);
    EXPECT_EQ(Numbers(aSent), (std::vector<uint32_t>{1}));
    WexBackupSideFilesClose(r.o);
    EXPECT_EQ(FileBytes(r.New() + "-raidchecksums"), RaidEntries(v));
}

TEST(BlockInc, HolesAreLeftOutOfABaselineAndAreHoleEntriesInAnUpdate)
{
    Bytes v = Pattern(3 * kBlock + 100, 5);
    std::fill(v.begin() + kBlock, v.begin() + 2 * kBlock, 0);   /* block 1: a hole */
    std::fill(v.begin() + 3 * kBlock, v.end(), 0);              /* block 3: a zero partial last block */
    for (long lType : {WEX_TRANSFER_BASELINE, WEX_TRANSFER_UPDATE}) {
        SCOPED_TRACE(lType);
        Rig r(lType);
        r.Open(true, lType == WEX_TRANSFER_UPDATE, true);
        auto aSent = r.Send(v, WEX_STREAM_TYPE_ENTRY, true);
        std::vector<Sent> aWant = {{0, false, Padded(v, 0)}, {2, false, Padded(v, 2)}, {3, false, Padded(v, 3)}};
        if (lType == WEX_TRANSFER_UPDATE) {
            aWant.insert(aWant.begin() + 1, Sent{1, true, {}});
        }
        EXPECT_EQ(aSent, aWant);
        EXPECT_EQ(r.m_ulHoleEntries, lType == WEX_TRANSFER_UPDATE ? 1u : 0u);
        WexBackupSideFilesClose(r.o);
        Bytes vRaid = FileBytes(r.New() + "-raidchecksums");
        ASSERT_EQ(vRaid.size(), 48u);
        EXPECT_EQ(Bytes(vRaid.begin() + 12, vRaid.begin() + 24),
                  (Bytes{0xFF, 0xFF, 0xFF, 0xFF, 0x00, 0x01, 0x00, 0x00, 0x02, 0x00, 0x00, 0x00}))
            << "a hole's entry";
        EXPECT_EQ(vRaid, RaidEntries(v, {}, {1}));
    }
}

/*
 * A hole that is not read gives what the same zeros read and tested give:
 * the same entries sent (none in a baseline; hole entries in an update,
 * more than one header holds), the same digests and verification entries,
 * against an old stream that had data, the same zeros, or nothing there.
 */
TEST(BlockInc, AHoleNotReadIsTakenAsItsZerosWouldBe)
{
    constexpr size_t kHoles = 700;
    Bytes v = Pattern((kHoles + 2) * kBlock + 100, 7);
    std::fill(v.begin() + kBlock, v.begin() + (kHoles + 1) * kBlock, 0);
    struct Case {
        const char *pstrName;
        long lType;
        int iOld; /* 0 none, 1 the same bytes, 2 other data in the hole */
    };
    const Case at[] = {{"baseline", WEX_TRANSFER_BASELINE, 0},
                       {"update, no old stream", WEX_TRANSFER_UPDATE, 0},
                       {"update, the same hole before", WEX_TRANSFER_UPDATE, 1},
                       {"update, data where the hole is", WEX_TRANSFER_UPDATE, 2}};
    for (const Case &c : at) {
        SCOPED_TRACE(c.pstrName);
        Bytes vOld = c.iOld == 1 ? v : Pattern(v.size(), 9);
        Rig tRead(c.lType);
        Rig tSkipped(c.lType);
        for (Rig *p : {&tRead, &tSkipped}) {
            if (c.iOld != 0) {
                p->Old(vOld, true);
            }
            p->Open(true, c.lType == WEX_TRANSFER_UPDATE && c.iOld != 0, true);
        }
        std::vector<Sent> aRead = tRead.Send(v, WEX_STREAM_TYPE_ENTRY, true);
        std::vector<Sent> aSkipped = tSkipped.SendWithHole(v, 1, kHoles);
        EXPECT_EQ(aSkipped, aRead);
        EXPECT_EQ(tSkipped.m_ulHoleEntries, tRead.m_ulHoleEntries);
        EXPECT_EQ(tSkipped.m_ulHoleEntries, c.lType == WEX_TRANSFER_BASELINE || c.iOld == 1 ? 0u : kHoles);
        WexBackupSideFilesClose(tRead.o);
        WexBackupSideFilesClose(tSkipped.o);
        for (const char *pstrSuffix : {"-checksums", "-raidchecksums"}) {
            Bytes vWant = FileBytes(tRead.New() + pstrSuffix);
            EXPECT_EQ(vWant.size(), (kHoles + 3) * (pstrSuffix[1] == 'c' ? 16u : 12u)) << pstrSuffix;
            EXPECT_TRUE(FileBytes(tSkipped.New() + pstrSuffix) == vWant) << pstrSuffix;
        }
    }
}

/*
 * However many threads compute the digests, a stream goes out and into the
 * side files byte for byte as on the transfer's thread alone: the blocks
 * sent with their numbers, the hole entries, the "-checksums" and
 * "-raidchecksums" entries, in a baseline and in an update against an old
 * stream with changed and invalidated blocks.  The sizes make runs of a
 * whole chunk, of one slice more than the shortest run the workers take,
 * and a file that ends short in the middle of a block.
 */
TEST(BlockInc, TheDigestWorkersChangeNoByteOfWhatIsSentOrStored)
{
    struct Case {
        const char *pstrName;
        long lType;
        size_t nSize;
        std::vector<size_t> aChanged; /* blocks rewritten against the old stream (update) */
        std::vector<size_t> aZero;    /* blocks of zeros (tested for holes) */
    };
    const Case at[] = {
        {"baseline of 5 MiB and 123 bytes with zero blocks", WEX_TRANSFER_BASELINE, (5u << 20) + 123, {}, {3, 700, 701}},
        {"baseline of 17 blocks", WEX_TRANSFER_BASELINE, 17 * kBlock, {}, {}},
        {"update with blocks changed across chunks", WEX_TRANSFER_UPDATE, (6u << 20) + 4000, {0, 17, 511, 512, 1300},
         {900}},
    };
    for (const Case &c : at) {
        SCOPED_TRACE(c.pstrName);
        Bytes vOld = Pattern(c.nSize, 11);
        Bytes vNew = vOld;
        for (size_t b : c.aChanged) {
            vNew[b * kBlock + 99] ^= 0xA5;
        }
        for (size_t b : c.aZero) {
            std::fill(vNew.begin() + static_cast<long>(b * kBlock), vNew.begin() + static_cast<long>((b + 1) * kBlock), 0);
        }
        struct Result {
            std::vector<Sent> aSent;
            uint32_t ulHoleEntries;
            Bytes vChecksums, vRaid;
        };
        auto fnRun = [&](long lThreads) {
            WexDigestSetThreads(lThreads);
            EXPECT_EQ(WexDigestThreads(), lThreads);
            Rig r(c.lType);
            const bool bUpdate = c.lType == WEX_TRANSFER_UPDATE;
            if (bUpdate) {
                r.Old(vOld, true, {c.aChanged.empty() ? 0 : c.aChanged[0] + 1, 1000});
            }
            r.Open(true, bUpdate, true);
            Result t{r.Send(vNew, WEX_STREAM_TYPE_ENTRY, true), r.m_ulHoleEntries, {}, {}};
            EXPECT_FALSE(r.o->bInternalError);
            WexBackupSideFilesClose(r.o);
            t.vChecksums = FileBytes(r.New() + "-checksums");
            t.vRaid = FileBytes(r.New() + "-raidchecksums");
            return t;
        };
        Result tAlone = fnRun(1);
        EXPECT_TRUE(tAlone.vChecksums == Digests(vNew));
        EXPECT_TRUE(tAlone.vRaid == RaidEntries(vNew, {}, c.aZero));
        for (long lThreads : {2L, 3L, 4L, 8L}) {
            SCOPED_TRACE(lThreads);
            Result t = fnRun(lThreads);
            EXPECT_TRUE(t.aSent == tAlone.aSent) << t.aSent.size() << " entries against " << tAlone.aSent.size();
            EXPECT_EQ(t.ulHoleEntries, tAlone.ulHoleEntries);
            EXPECT_TRUE(t.vChecksums == tAlone.vChecksums);
            EXPECT_TRUE(t.vRaid == tAlone.vRaid);
        }
    }
    WexDigestSetThreads(0);
}

TEST(BlockInc, ARepairTransferResendsEveryBlockOnce)
{
    Bytes v = Pattern(5 * kBlock, 6);
    Rig r(WEX_TRANSFER_UPDATE);
    r.Old(v);
    r.Open(true, true, false);
    r.o->tUpdate.bDoRepairFix = WexBackupDecide137685RepairFix(r.o, TRUE);
    EXPECT_TRUE(r.o->tUpdate.bDoRepairFix);
    EXPECT_TRUE(scanfixture::Logged(2, "(null) (null):(null). Starting repair transfer backup. (See Dromley bug 137685 for details)"));
    EXPECT_EQ(Numbers(r.Send(v)), (std::vector<uint32_t>{0, 1, 2, 3, 4}));

    Rig tNext(WEX_TRANSFER_UPDATE, WEX_REQUEST_OPTION_NEW_BLI | WEX_REQUEST_OPTION_REPAIR_137685);
    tNext.o->tUpdate.bBliHasBeenFixed = TRUE;
    EXPECT_FALSE(WexBackupDecide137685RepairFix(tNext.o, TRUE)) << "marked fixed: no second repair";
    Rig tAsked(WEX_TRANSFER_UPDATE, WEX_REQUEST_OPTION_REPAIR_137685);
    EXPECT_TRUE(WexBackupDecide137685RepairFix(tAsked.o, FALSE));
    Rig tPlain(WEX_TRANSFER_UPDATE);
    EXPECT_FALSE(WexBackupDecide137685RepairFix(tPlain.o, FALSE));

    WexInodeRecordS tInode{};
    tInode.ulLastWriteTime = 1078099199;
    EXPECT_FALSE(WexBackupFileChangedAfter137685FixDate(&tInode));
    tInode.ulLastWriteTime = 1078099200;
    EXPECT_TRUE(WexBackupFileChangedAfter137685FixDate(&tInode));
    EXPECT_FALSE(WexBackupFileChangedAfter137685FixDate(nullptr));
    EXPECT_FALSE(WexBackupHandleBug137685BliFix(nullptr, r.o, 0, 0));
    EXPECT_TRUE(r.o->bInternalError);
}

TEST(BlockInc, AVerificationChunkIsOneBlockWithAnEntryPerChecksum)
{
    Rig r(WEX_TRANSFER_CHECKER);
    r.Header()->lFlags |= WEX_HEADER_FLAG_CHECKSUMS;
    r.o->tOutput.ulFileStreamBlock = 40;
    Bytes v = Pattern(1200, 7);
    memcpy(r.Block(0), v.data(), v.size());
    WexBackupProcessChunk(r.o, r.Block(0), 1200, nullptr);
    EXPECT_EQ(r.o->tOutput.ulChunkBlock, 1u);
    EXPECT_EQ(r.Header()->ulValidDataEntries, 1u);
    EXPECT_EQ(r.o->tOutput.ulFileStreamBlock, 340u);
    for (uint32_t i = 0; i < 300; i++) {
        ASSERT_EQ(kt::GetLe32(r.Header()->atData + 4 * i), 40 + i);
    }
    EXPECT_EQ(Bytes(r.Block(0), r.Block(0) + 1200), v);
}

} // namespace
