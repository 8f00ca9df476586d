/*
 * wexsnapshot.cpp - the snapshot hooks (see wexsnapshot.h) of a platform
 * without snapshots.
 */
#include "wexsnapshot.h"

#include <cstring>

#include "trace.h"

// Answers each snapshot hook without keeping any state, so the hooks need no order of calls.
// Creation checks its input and clears the error code but leaves the root and the context pointer
// alone, and both name functions therefore hand back the live path. The reply hook is the one that
// can change the outcome of a request, and it acts only while the context is null.
KT_TRACE_MODULE("WEXSNAP ")

BooleanT WexSnapshotAvailable(long)
{
    return FALSE;
}

BooleanT WexSnapshotCreate(WexSnapshotInputT *ptInput)
{
    // Cleared before the root is checked, so a call refused for a missing root leaves 0 as well.
    if (ptInput != nullptr && ptInput->plErrorCode != nullptr) {
        *ptInput->plErrorCode = 0;
    }
    if (ptInput == nullptr || ptInput->pptRoot == nullptr || *ptInput->pptRoot == nullptr) {
        TraceMessageInline(1, 0, eTraceLevelAlways, "Invalid arguments to WexSnapshotCreate");
        return FALSE;
    }
    return TRUE;
}

void WexSnapshotDelete(void *, long, WexSnapshotErrorFnT, void *)
{
}

void WexSnapshotReplyFlags(uint32_t *pulReplyFlags, uint32_t *, BooleanT *pbAllowOpenFiles, void *oSnapshotContext,
                           uint32_t ulRequestOptions)
{
    if ((ulRequestOptions & WEX_OPTION_ALLOW_OPEN_FILES) == 0 || oSnapshotContext != nullptr) {
        return;
    }
    TraceMessageInline(2, 0, eTraceLevelVerbose, "Allow open file to be backed up");
    if (pulReplyFlags != nullptr) {
        *pulReplyFlags |= WEX_REPLY_FLAG_OPEN_FILES;
    }
    if (pbAllowOpenFiles != nullptr) {
        *pbAllowOpenFiles = TRUE;
    }
}

BooleanT WexSnapshotFailed()
{
    return FALSE;
}

BooleanT WexSanpshotFailed()
{
    return FALSE;
}

BooleanT WexSnapshotDisplayName(void *, const char *pstrFileName, char *pstrBuffer, long lLength)
{
    if (pstrFileName == nullptr || pstrBuffer == nullptr || lLength <= 0) {
        return FALSE;
    }
    // One byte is kept for the terminator: with lLength 5, "backup" becomes "back", and with
    // lLength 1 the result is empty.
    size_t lCopy = strnlen(pstrFileName, static_cast<size_t>(lLength - 1));
    memcpy(pstrBuffer, pstrFileName, lCopy);
    pstrBuffer[lCopy] = '\0';
    return TRUE;
}

const char *WexSnapshotRealName(void *, const char *pstrFileName)
{
    return pstrFileName;
}
