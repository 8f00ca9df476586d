/*
 * The reader's work on untrusted stream blocks: the input's first 4096
 * bytes are taken as the start block, the rest block by block as the
 * source's stream, through the header checks, the checkpoint triggers, the
 * directory walk and the header log, recorded into /dev/null.  Whatever
 * the blocks hold, nothing reads outside a block, no loop runs away, and
 * the stage never goes back.  Byte 4 of the start block (zero in a real
 * one) picks the run's settings: bit 0 turns GRAK support off, bit 1
 * makes it a restore (command 22).
 */
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "dumpfile.h"
#include "streamcheck.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *pData, size_t nSize)
{
    static FILE *pLog = fopen("/dev/null", "w");
    if (nSize < VN_BLOCK_SIZE || nSize > 64 * VN_BLOCK_SIZE || pLog == nullptr) {
        return 0;
    }
    rpl_Session s;
    s.reader = TRUE;
    s.null_output = TRUE;
    s.grak = (pData[4] & 1) != 0 ? FALSE : TRUE;
    s.cmd = (pData[4] & 2) != 0 ? RPLCMD_KTRESTORE : RPLCMD_KTHULM;
    s.logfile = pLog;
    if (!open_output_dump(&s)) {
        abort();
    }
    memcpy(s.in_buf, pData, VN_BLOCK_SIZE);
    bool bOk = rpl_take_start_block(&s, false);
    for (size_t nAt = VN_BLOCK_SIZE; bOk && nAt + VN_BLOCK_SIZE <= nSize && s.data_stage != 2; nAt += VN_BLOCK_SIZE) {
        const int iStage = s.data_stage;
        memcpy(s.in_buf, pData + nAt, VN_BLOCK_SIZE);
        bOk = rpl_take_block(&s);
        if (s.data_stage < iStage || s.data_blks_til_header > VN_MAX_FOLLOWING_BLOCKS) {
            abort();
        }
    }
    fflush(pLog);
    s.logfile = nullptr; /* shared by every run */
    close_output_file(&s);
    return 0;
}
