/*
 * Checkpoint files from untrusted bytes: the record is decoded (and, when
 * it decodes, encoded again to the same fields), and the whole input is
 * taken as a reader checkpoint of a run, as vorn_reader takes one before it
 * connects.  Nothing crashes, nothing is read past the input, and a
 * checkpoint is taken over only with its magic and its tables in place.
 */
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <unistd.h>

#include "checkpoint.h"
#include "session.h"

namespace {

std::string *gpstrWorkDir = nullptr;

void RemoveWorkDir()
{
    unlink((*gpstrWorkDir + "/p-checkpoint-reader").c_str());
    rmdir(gpstrWorkDir->c_str());
}

const std::string &WorkDir()
{
    if (gpstrWorkDir == nullptr) {
        char acTemplate[] = "/tmp/kt-ckptfuzz-XXXXXX";
        char *p = mkdtemp(acTemplate);
        if (p == nullptr) {
            abort();
        }
        gpstrWorkDir = new std::string(p);
        atexit(RemoveWorkDir);
    }
    return *gpstrWorkDir;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *pData, size_t nSize)
{
    checkpoint c;
    if (vn_get_checkpoint(pData, nSize, &c)) {
        uint8_t ab[VN_CHECKPOINT_SIZE];
        vn_put_checkpoint(&c, ab);
        checkpoint again;
        if (!vn_get_checkpoint(ab, sizeof ab, &again) || again.blk_num != c.blk_num ||
            again.restart_sync_point != c.restart_sync_point || again.offset != c.offset ||
            memcmp(again.nonce, c.nonce, sizeof c.nonce) != 0) {
            abort();
        }
    }
    if (nSize > VN_READER_CHECKPOINT_SIZE) {
        return 0;
    }
    const std::string strFile = WorkDir() + "/p-checkpoint-reader";
    FILE *pf = fopen(strFile.c_str(), "wb");
    if (pf == nullptr || fwrite(pData, 1, nSize, pf) != nSize || fclose(pf) != 0) {
        abort();
    }
    rpl_Session s;
    s.reader = TRUE;
    s.output_file[0] = WorkDir() + "/p";
    s.output_file_count = 1;
    s.compress = nSize > 0 && (pData[0] & 1) != 0 ? TRUE : FALSE;
    if (ReadVornReaderCheckpointFile(&s) && s.restarting) {
        if (nSize < VN_CHECKPOINT_SIZE || s.resume_tables.size() > VN_CHECKPOINT_TABLE_SLOTS) {
            abort();
        }
    }
    return 0;
}
