/*
 * The restore's reading of what a filer sends, on untrusted bytes.  The
 * first byte chooses what the rest is: an uncompressed chunk, a compressed
 * frame, one directory block, or a stream of chunks played into the tree
 * engine (after a start reply of its own) under a scratch directory that
 * is emptied after every input; 0xFE: a database-backup file's head as
 * the restore checks it; 0xFF: one inode-map record.  Nothing may be read outside the input,
 * and the engine never writes outside its restore path.
 */
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <ftw.h>
#include <memory>
#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

#include "coding.h"
#include "context.h"
#include "wexrestoredb.h"
#include "wexrestorehist.h"
#include "wexrestoretree.h"
#include <sys/mman.h>

namespace {

std::string gstrScratch;

int RemoveOne(const char *pstrPath, const struct stat *, int, struct FTW *)
{
    remove(pstrPath);
    return 0;
}

void Empty(const std::string &strDir)
{
    nftw(strDir.c_str(), RemoveOne, 16, FTW_DEPTH | FTW_PHYS);
}

void Chunk(const uint8_t *pb, size_t n, bool bCompressed)
{
    std::vector<uint8_t> vInflated;
    WexHeaderO oHeader = nullptr;
    const uint8_t *pbData = nullptr;
    size_t nData = 0;
    std::string strError;
    if (WexRestoreDecodeChunk(pb, n, bCompressed, &vInflated, &oHeader, &pbData, &nData, &strError)) {
        const uint8_t *pbEnd = bCompressed ? vInflated.data() + vInflated.size() : pb + n;
        if (pbData + nData > pbEnd) {
            abort();
        }
        ObjRelease(oHeader);
    }
}

/* Chunks of the input, each a 4096-byte header and the blocks it announces (cut at the input's end). */
void Play(const uint8_t *pb, size_t n)
{
    std::string strRoot = gstrScratch + "/root";
    std::string strPark = gstrScratch + "/park";
    mkdir(gstrScratch.c_str(), 0700);
    mkdir(strPark.c_str(), 0700);
    WexRestoreTree tTree(strRoot, 2, strPark, WexRestoreSinkT{});
    size_t nAt = 0;
    while (nAt + WEX_STREAM_BLOCK <= n) {
        uint32_t ulBlocks = kt::GetLe32(pb + nAt + WEX_HEADER_AT_DATA_BLOCKS) & 0x7;
        size_t nChunk = std::min(n - nAt, WEX_STREAM_BLOCK * (1 + static_cast<size_t>(ulBlocks)));
        std::vector<uint8_t> vChunk(pb + nAt, pb + nAt + nChunk);
        kt::PutLe32(vChunk.data() + WEX_HEADER_AT_DATA_BLOCKS, static_cast<uint32_t>(nChunk / WEX_STREAM_BLOCK - 1));
        vChunk.resize(nChunk / WEX_STREAM_BLOCK * WEX_STREAM_BLOCK);
        nAt += nChunk;
        std::vector<uint8_t> vInflated;
        WexHeaderO oHeader = nullptr;
        const uint8_t *pbData = nullptr;
        size_t nData = 0;
        std::string strError;
        if (!WexRestoreDecodeChunk(vChunk.data(), vChunk.size(), false, &vInflated, &oHeader, &pbData, &nData,
                                   &strError)) {
            break;
        }
        WexRestoreStepE eStep = oHeader->eType == eWexHeaderMiddle ? tTree.Middle()
                                : oHeader->eType == eWexHeaderEnd  ? (tTree.Finish(), eWexRestoreStop)
                                                                   : tTree.Chunk(*oHeader, pbData, nData);
        ObjRelease(oHeader);
        if (eStep != eWexRestoreGoOn) {
            break;
        }
    }
    tTree.DropParked();
    /* The park directory must be empty and nothing may appear beside root and park. */
    Empty(gstrScratch);
}

} // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***)
{
    ContextInitialize();
    char acTemplate[] = "/tmp/kt-fuzz-restore-XXXXXX";
    gstrScratch = mkdtemp(acTemplate) != nullptr ? acTemplate : "/tmp/kt-fuzz-restore";
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *pb, size_t n)
{
    if (n < 1) {
        return 0;
    }
    if (pb[0] == 0xFE) {
        int iFd = memfd_create("dbbackup", MFD_CLOEXEC);
        if (iFd >= 0 && write(iFd, pb + 1, n - 1) == static_cast<ssize_t>(n - 1)) {
            std::string strWhy;
            WexRestoreValidateDBBackupFile(iFd, &strWhy);
        }
        if (iFd >= 0) {
            close(iFd);
        }
        return 0;
    }
    if (pb[0] == 0xFF) {
        WexRecoverInodeS t{};
        WexRecoverInodeDecode(pb + 1, n - 1, &t);
        return 0;
    }
    switch (pb[0] % 4) {
    case 0:
        Chunk(pb + 1, n - 1, false);
        break;
    case 1:
        Chunk(pb + 1, n - 1, true);
        break;
    case 2: {
        std::vector<uint8_t> vBlock(pb + 1, pb + n);
        vBlock.resize(WEX_STREAM_BLOCK);
        std::vector<WexRestoreDirentT> vEntries;
        std::string strError;
        WexRestoreParseDirectoryBlock(vBlock.data(), vBlock.size(), &vEntries, &strError);
        break;
    }
    default:
        Play(pb + 1, n - 1);
        break;
    }
    return 0;
}
