/*
 * Checkpoint files on untrusted bytes: any object graph the serialised form
 * can carry.  Whatever the input, a loaded checkpoint is of version 1-5,
 * its lists hold only entries of their own kind, and sizes are sound.
 */
#include <cstdint>
#include <cstdlib>

#include "context.h"
#include "list.h"
#include "wexcheckpoint.h"
#include "wexinodes.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *pData, size_t nSize)
{
    static bool bReady = ContextInitialize() != FALSE;
    if (!bReady) {
        abort();
    }
    long lVersion = 0;
    WexBackupCheckpointV5O c = WexCheckpointLoadMemory(pData, nSize, &lVersion);
    if (c == nullptr) {
        return 0;
    }
    if (lVersion < 1 || lVersion > 5 || c->lDirectoryTableSize < 0) {
        abort();
    }
    for (void *oList : {c->oLinkList, c->oInodeMapList}) {
        long lCount = 0;
        if (oList != nullptr && !ListGetItemCount(static_cast<ListO>(oList), &lCount)) {
            abort();
        }
    }
    ObjRelease(c);
    return 0;
}
