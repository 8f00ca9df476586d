/*
 * Dump files from untrusted bytes: the input is written as the only file of
 * a dump and read to its end as vorn_writer reads it.  Whatever the file
 * holds, reading never crashes, never reads outside the file, hands out
 * whole blocks only, and never more blocks than the file's size can account
 * for.  The encrypted seeds use the password below.
 */
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <unistd.h>

#include "dumpfile.h"

namespace {

const char kPassword[] = "fuzz#pass-1234";

std::string *gpstrWorkDir = nullptr;

void RemoveWorkDir()
{
    unlink((*gpstrWorkDir + "/p.0").c_str());
    rmdir(gpstrWorkDir->c_str());
}

const std::string &WorkDir()
{
    if (gpstrWorkDir == nullptr) {
        char acTemplate[] = "/dev/shm/kt-dumpfuzz-XXXXXX";
        char acTmp[] = "/tmp/kt-dumpfuzz-XXXXXX";
        char *p = mkdtemp(acTemplate);
        if (p == nullptr && (p = mkdtemp(acTmp)) == nullptr) {
            abort();
        }
        gpstrWorkDir = new std::string(p);
        atexit(RemoveWorkDir);
    }
    return *gpstrWorkDir;
}

bool WriteFile(const std::string &strPath, const uint8_t *pData, size_t nSize)
{
    FILE *pf = fopen(strPath.c_str(), "wb");
    if (pf == nullptr) {
        return false;
    }
    bool bOk = fwrite(pData, 1, nSize, pf) == nSize;
    return fclose(pf) == 0 && bOk;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *pData, size_t nSize)
{
    if (nSize > 65536) {
        return 0;
    }
    if (!WriteFile(WorkDir() + "/p.0", pData, nSize)) {
        abort();
    }
    rpl_Session s;
    s.input_file[0] = WorkDir() + "/p";
    s.input_file_count = 1;
    rpl_set_password(&s, kPassword, sizeof kPassword - 1);
    if (!open_input_dump(&s)) {
        return 0;
    }
    /* Every block comes from a stored byte: at most 64 KiB of blocks per stored byte of a chunk. */
    const uint64_t llMaxBlocks = (nSize + 1) * (VN_CHUNK_SIZE / VN_BLOCK_SIZE);
    uint64_t llBlocks = 0;
    int iError = 0;
    while (llBlocks < 4096 && read_dump_block(&s, &iError)) {
        ++llBlocks;
    }
    if (llBlocks > llMaxBlocks) {
        abort();
    }
    if (!s.in.compressed && !s.in.encrypted && iError == 0 && llBlocks * VN_BLOCK_SIZE != nSize) {
        abort(); /* a raw file is delivered whole */
    }
    close_input_file(&s);
    return 0;
}
