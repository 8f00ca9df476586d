/*
 * The side-file reader on untrusted bytes: the input's tail is the
 * content of a base history's checksum file (digests or RAID entries), its
 * first 12 bytes a type and three (offset, count) pairs the history records
 * could name.  Each range is positioned, read and carried over into a new
 * file.  Whatever the input, every read stays in the cache, a failure is a
 * recorded error and never a crash, and the new file holds whole entries.
 */
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <string>
#include <sys/stat.h>
#include <unistd.h>

#include "context.h"
#include "ktrelrec.h"
#include "wexsidefiles.h"

namespace {

std::string Folder()
{
    char ac[] = "/tmp/wexsidefiles-fuzz-XXXXXX";
    const char *p = mkdtemp(ac);
    if (p == nullptr) {
        abort();
    }
    return p;
}

uint32_t Le16(const uint8_t *p) { return static_cast<uint32_t>(p[0]) | static_cast<uint32_t>(p[1]) << 8; }

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *pData, size_t nSize)
{
    static bool bReady = ContextInitialize() != FALSE && KtRecInitialize() != FALSE;
    static const std::string strDir = Folder();
    if (!bReady) {
        abort();
    }
    if (nSize < 13) {
        return 0;
    }
    const std::string strOld = strDir + "/old";
    const std::string strNew = strDir + "/new";
    const bool bRaid = (pData[0] & 1) != 0;
    const char *pstrSuffix = bRaid ? WEX_SUFFIX_RAID_CHECKSUMS : WEX_SUFFIX_CHECKSUMS;
    const WexChecksumTypeE eType = bRaid ? eWexChecksumTypeRaid : eWexChecksumTypeStd;
    {
        int iFd = open((strOld + pstrSuffix).c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        if (iFd < 0 || write(iFd, pData + 13, nSize - 13) != static_cast<ssize_t>(nSize - 13)) {
            abort();
        }
        close(iFd);
        unlink((strNew + pstrSuffix).c_str());
    }
    WexBackupContextO o = WexBackupContextNew();
    o->tReport.oXferStatsExt = static_cast<KtHulmTransferStatsExtO>(KtRecNew(KT_HULM_TRANSFER_STATS_EXT_MAGIC));
    WexChecksumO oOld = WexChecksumNew(strOld.c_str(), pstrSuffix);
    WexChecksumO oNew = WexChecksumNew(strNew.c_str(), pstrSuffix);
    const WexSideFilesTransferT tTransfer = WexBackupSideFilesTransfer(o);
    if (WexBackupChecksumInitializeInstance(&tTransfer, oOld, eType, TRUE, TRUE) &&
        WexBackupChecksumInitializeInstance(&tTransfer, oNew, eType, FALSE, TRUE)) {
        for (int i = 0; i < 3 && !o->bInternalError; i++) {
            /* Offsets reach past a few cache blocks; counts past the end of most inputs. */
            uint64_t ullOffset = Le16(pData + 1 + 4 * i) % 2048;
            uint32_t ulCount = Le16(pData + 3 + 4 * i) % 1100;
            uint64_t ullAt = 0;
            WexBackupChecksumCopyEntries(&ullAt, o, oNew, oOld, ullOffset, ulCount);
        }
        WexBackupChecksumFlush(o, oNew);
        struct stat tStat {};
        if (stat((strNew + pstrSuffix).c_str(), &tStat) != 0 || tStat.st_size % oNew->ulChecksumTypeSize != 0) {
            abort();
        }
    }
    ObjRelease(oOld);
    ObjRelease(oNew);
    ObjRelease(o);
    return 0;
}
