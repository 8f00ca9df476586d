/*
 * wexbackupseam.cpp - the test build wexserver_backup_seam (never
 * installed): the real backup with two seams that wex.cfg [Test Backup]
 * switches on at the moment they are reached:
 *
 *   "Swap Link" = <absolute path>: just before that symbolic link is
 *       read, it is replaced by a link with a target one byte longer (the
 *       old target followed by "x");
 *   "Fail End Header" = TRUE: the send of the end header fails.
 */
#include <string>
#include <unistd.h>

#include "cfg.h"
#include "mem.h"
#include "wexoutput.h"

namespace {

void SwapLink(const char *pstrPath, void *)
{
    char *pstrSwap = nullptr;
    if (CfgGetString(&pstrSwap, "wex.cfg", "Test Backup", "Swap Link", "") && pstrSwap != nullptr &&
        std::string(pstrSwap) == pstrPath) {
        char ac[4096];
        ssize_t n = readlink(pstrPath, ac, sizeof ac - 1);
        if (n >= 0) {
            std::string strTarget(ac, static_cast<size_t>(n));
            std::string strTemporary = std::string(pstrPath) + ".swap";
            if (symlink((strTarget + "x").c_str(), strTemporary.c_str()) == 0) {
                (void)!rename(strTemporary.c_str(), pstrPath);
            }
        }
    }
    if (pstrSwap != nullptr) {
        MemFree(pstrSwap);
    }
}

bool FailEndHeader()
{
    BooleanT b = FALSE;
    return CfgGetBoolean(&b, "wex.cfg", "Test Backup", "Fail End Header", FALSE) && b;
}

struct Install {
    Install()
    {
        WexOutputSeamT t{SwapLink, nullptr};
        WexOutputSetSeam(&t);
        WexBackupSetEndHeaderSeam(FailEndHeader);
    }
} gtInstall;

} // namespace
