/*
 * wexsnapshot.h - the snapshot adapter of the transfer server: the hooks
 * through which a backup would take a file-system snapshot of its root.
 * This platform has no snapshot type, so the hooks report that no snapshot
 * exists and the backup reads the live tree; a filer that allows open
 * files to be backed up without a snapshot is told so in the start reply.
 *
 * Traces go to the module WEXSNAP.
 */
#ifndef KT_KETTEROW_WEXSNAPSHOT_H
#define KT_KETTEROW_WEXSNAPSHOT_H

#include "qbtypes.h"

/* Request option and start-reply flag: open files may be backed up without a snapshot. */
#define WEX_OPTION_ALLOW_OPEN_FILES 0x1000U
#define WEX_REPLY_FLAG_OPEN_FILES 0x1000U

/* Records a catalogue code for the transfer (the backup's error recorder). */
typedef BooleanT (*WexSnapshotErrorFnT)(void *pvCookie, long lErrorCode, const char *pstrFormat, ...);

/* What the backup hands to WexSnapshotCreate; the hooks use pptRoot and plErrorCode. */
typedef struct WexSnapshotInputS {
    char **pptRoot;                /* the backup root; a snapshot would replace it */
    long *plRootLength;            /* its length; replaced with it */
    void **poSnapshotContext;      /* the snapshot context, made by a snapshot */
    BooleanT bNoPathDelimiter;
    void *oSession;                /* the Wex session */
    int32_t lHulmId;
    int32_t lSnapId;
    BooleanT bLastUsedSnapshot;    /* the checkpoint's flag; FALSE without a checkpoint */
    long *plErrorCode;             /* out: the error number of a failed snapshot, 0 otherwise */
    void *oMultiFolderTree;
    void *oExcludeContext;
    WexSnapshotErrorFnT pfnSetErrorInfo;
    void *pvErrorCookie;
} WexSnapshotInputS;
typedef WexSnapshotInputS WexSnapshotInputT;

/* FALSE: no snapshot type exists here. */
BooleanT WexSnapshotAvailable(long lSnapshotType);

/* Clears the error code; TRUE without taking a snapshot, FALSE without a root. */
BooleanT WexSnapshotCreate(WexSnapshotInputT *ptInput);

/* Does nothing: no snapshot was taken. */
void WexSnapshotDelete(void *oSnapshotContext, long lHulmId, WexSnapshotErrorFnT pfnError, void *pvCookie);

/*
 * When the request's options (ulRequestOptions, from the session's decoded
 * request) allow open files and no snapshot context exists: ORs
 * WEX_REPLY_FLAG_OPEN_FILES into the start-reply flags and sets
 * *pbAllowOpenFiles.  The extended flags are left as they are.
 */
void WexSnapshotReplyFlags(uint32_t *pulReplyFlags, uint32_t *pulExtendedFlags, BooleanT *pbAllowOpenFiles,
                           void *oSnapshotContext, uint32_t ulRequestOptions);

/* FALSE: no snapshot can have failed.  Both spellings are called. */
BooleanT WexSnapshotFailed();
BooleanT WexSanpshotFailed();

/* Copies the name (at most lLength - 1 characters, terminated); FALSE for a null name or no room. */
BooleanT WexSnapshotDisplayName(void *oSnapshotContext, const char *pstrFileName, char *pstrBuffer, long lLength);

/* The name itself: without a snapshot the live path is the real one. */
const char *WexSnapshotRealName(void *oSnapshotContext, const char *pstrFileName);

#endif
