/*
 * Block file journals from untrusted bytes: whatever lies beside a block
 * file under the journal's name, reading it never reads outside its bytes,
 * never allocates more than they justify, and accepts only a journal that
 * its own encoder writes again byte for byte; rolling a scratch file back
 * from an accepted one touches no byte past the old end of that file.
 */
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <unistd.h>
#include <vector>

#include "blck_journal.h"

namespace {

int ScratchFile()
{
    static int iFd = -1;
    if (iFd < 0) {
        char acTemplate[] = "/tmp/kt-journalfuzz-XXXXXX";
        iFd = mkstemp(acTemplate);
        if (iFd < 0) {
            abort();
        }
        unlink(acTemplate);
    }
    return iFd;
}

/* Reads one journal as it is; false when it was refused. */
bool ReadOne(const uint8_t *pbData, size_t lSize)
{
    BlckJournalT tJournal;
    if (!BlckJournalDecode(pbData, lSize, &tJournal)) {
        return false;
    }
    std::vector<ByteT> vAgain = BlckJournalEncode(tJournal);
    if (vAgain.size() != lSize || memcmp(vAgain.data(), pbData, lSize) != 0) {
        abort();
    }
    /* A journal the fuzzer made valid may name a file of terabytes: only small ones are played out. */
    if (tJournal.llFileSize <= 64 * BLCK_BLOCK_SIZE) {
        int iFd = ScratchFile();
        if (ftruncate(iFd, 0) != 0 || !BlckJournalRollBack(iFd, tJournal)) {
            abort();
        }
        off_t llEnd = lseek(iFd, 0, SEEK_END);
        if (llEnd != static_cast<off_t>(tJournal.llFileSize)) {
            abort();
        }
    }
    return true;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *pbData, size_t lSize)
{
    BlckSetSyncing(false);
    ReadOne(pbData, lSize);
    /* A kept journal file is read as recovery reads it: the part its header and entries describe. */
    size_t lJournal = BlckJournalLength(pbData, lSize);
    if (lJournal > lSize) {
        abort();
    }
    if (lJournal != lSize) {
        ReadOne(pbData, lJournal);
    }
    /* The same bytes with their CRC made right, so the checks behind it are reached too. */
    if (lSize >= BLCK_JOURNAL_TRAILER_SIZE) {
        std::vector<uint8_t> v(pbData, pbData + lSize);
        uint32_t lCrc = BlckCrc32(0, v.data(), lSize - BLCK_JOURNAL_TRAILER_SIZE);
        for (int i = 0; i < 4; ++i) {
            v[lSize - 4 + static_cast<size_t>(i)] = static_cast<uint8_t>(lCrc >> (8 * i));
        }
        ReadOne(v.data(), v.size());
    }
    return 0;
}
