/*
 * wexsidefiles.h - the side files of a history: "-checksums" (one 16-byte
 * block digest per 4 KB block of every stream read), "-raidchecksums" (one
 * 12-byte RAID-4 entry per block, with a validity mark), "-ACLs" (one ACL
 * blob per file) and "-Specials" (one link target per symbolic link).
 * This module owns their handles, the cached entry I/O and the carry-over
 * of a file's entries from the base history's files into the new ones.
 * When blocks are digested and compared is wexblockinc.h's.
 *
 * Layouts (little-endian, no header, no separators):
 *
 *     "-checksums"      entry E at E x 16: the 16 digest bytes
 *     "-raidchecksums"  entry E at E x 12: 0 ulBlockNumber u32 (0xFFFFFFFF
 *                       for a hole) | 4 tInvalidated u8 (1: marked bad) |
 *                       5 checksum u32 | 9..11 zero
 *     "-ACLs"           blobs of 24-byte ACL entries, named by offset/length
 *     "-Specials"       link targets without terminator, offset/length
 *
 * Whenever both checksum files are written in a transfer each block adds
 * one entry to each, so one entry number names the same block in both;
 * every copy moves the same range in both.
 *
 * Entries go through a cache of 512 entries: cache block b holds entries
 * b x 512 .. b x 512 + 511 and lies at byte b x 512 x entry size; a block
 * being written goes out whole when it fills (8192 bytes of digests, 6144
 * of RAID entries), and a flush writes its filled part at the same place,
 * to be replaced by the full write.  Every transfer names its offset.
 *
 * Every operation takes the backup context first, does nothing for a NULL
 * handle and returns TRUE while the context's bInternalError is FALSE.  A
 * failure logs, records its catalogue error where one is defined and sets
 * bInternalError.
 */
#ifndef KT_WEXSERVER_WEXSIDEFILES_H
#define KT_WEXSERVER_WEXSIDEFILES_H

#include <cstdint>

#include "objbase.h"
#include "qbtypes.h"
#include "wexbackupctx.h"
#include "wexchecksum.h"

#define WEX_CHECKSUM_MAGIC 0xCD870199L
#define WEX_CHECKSUM_DESCRIPTOR "p;d;s;i;i;i;i;i;i;i;"
#define WEX_ACL_MAGIC 0xC9C8C090L
#define WEX_SPECIALS_MAGIC 0xCF56B70AL
#define WEX_BLOB_DESCRIPTOR "i;d;s;I;"

#define WEX_CHECKSUM_CACHE_ENTRIES 512U
#define WEX_CHECKSUM_STD_SIZE 16U
#define WEX_CHECKSUM_RAID_SIZE 12U
#define WEX_RAID_HOLE_BLOCK 0xFFFFFFFFU

#define WEX_SUFFIX_CHECKSUMS "-checksums"
#define WEX_SUFFIX_RAID_CHECKSUMS "-raidchecksums"
#define WEX_SUFFIX_ACLS "-ACLs"
#define WEX_SUFFIX_SPECIALS "-Specials"

/* Catalogue codes of the side files. */
#define WEX_ERROR_SIDE_OPEN 3001L
#define WEX_ERROR_SIDE_SEEK 3002L
#define WEX_ERROR_SIDE_READ 3003L
#define WEX_ERROR_SIDE_WRITE 3004L
#define WEX_ERROR_SIDE_MISSING_OVERWRITE 3008L
#define WEX_ERROR_SIDE_OTHER 3009L

typedef enum WexChecksumTypeE { eWexChecksumTypeStd = 0, eWexChecksumTypeRaid = 1 } WexChecksumTypeE;

/* One 16-byte digest entry. */
typedef struct WexBackupChecksumS {
    ByteT atChecksum[WEX_CHECKSUM_128_SIZE];
} WexBackupChecksumS;
typedef WexBackupChecksumS WexBackupChecksumT;
static_assert(sizeof(WexBackupChecksumS) == WEX_CHECKSUM_STD_SIZE, "digest entry layout");

/* One open checksum file with its cache. */
typedef struct WexChecksumS {
    intptr_t tCheckHandle;        /* descriptor, -1 when not open */
    ObjDataFieldT tChecksums;     /* the cache: ulCacheSize x ulChecksumTypeSize bytes */
    char *pstrChecksumPath;
    uint32_t ulCheckCount;        /* entries written for, or left to read of, the current stream */
    uint32_t ulCheckEntries;      /* valid entries in the cache when reading */
    uint32_t ulCheckEntry;        /* next entry within the cache block */
    uint32_t ulCheckBlock;        /* cache block held */
    uint32_t ulChecksumTypeSize;  /* 16 or 12 */
    uint32_t ulCacheSize;         /* 512 */
    int32_t lChecksumType;        /* WexChecksumTypeE */
} WexChecksumS;
typedef WexChecksumS *WexChecksumO;

/* One open blob file ("-ACLs" or "-Specials"). */
typedef struct WexBlobFileS {
    int32_t tHandle;              /* descriptor, -1 when not open */
    ObjDataFieldT tBuffer;        /* read buffer, grown on demand */
    char *pstrPath;
    uint64_t ullIndex;            /* byte offset of the next read or write */
} WexBlobFileS;
typedef WexBlobFileS WexAclS;
typedef WexBlobFileS *WexAclO;
typedef WexBlobFileS WexSpeciialsS;
typedef WexBlobFileS *WexSpecialsO;

/* Handles (not open) on pstrBase + suffix; NULL when out of memory. */
WexChecksumO WexChecksumNew(const char *pstrBase, const char *pstrSuffix);
WexAclO WexAclNew(const char *pstrBase);
WexSpecialsO WexSpecialsNew(const char *pstrBase);

/* The current entry number of a checksum handle: ulCheckBlock x 512 + ulCheckEntry. */
uint64_t WexChecksumPosition(WexChecksumO oCheckObj);

/*
 * What a restart resumes from, supplied by the checkpoint module: the
 * entry count saved for a new checksum file and the saved offsets of the
 * new ACL and specials files.  Without hooks a restart starts them at 0.
 * A new file positioned by a hook is cut there: what the broken run wrote
 * past the checkpoint is dropped, so the file ends at its last entry.  A
 * file shorter than the saved position fails the set-up.
 */
typedef struct WexSideFilesRestartHooksS {
    BooleanT (*pfnCheckCount)(const WexBackupCheckpointStateS *ptCheckpoint, WexChecksumO oCheckObj,
                              uint32_t *pulCheckCount);
    /* oBlobObj is an ACL (WEX_ACL_MAGIC) or a specials (WEX_SPECIALS_MAGIC) handle. */
    BooleanT (*pfnBlobOffset)(const WexBackupCheckpointStateS *ptCheckpoint, WexBlobFileS *oBlobObj,
                              uint64_t *pullOffset);
} WexSideFilesRestartHooksT;
void WexSideFilesSetRestartHooks(const WexSideFilesRestartHooksT *ptHooks);

/*
 * For a checkpoint: the new checksum files' cached entries written out and
 * every new side file synced, so that each holds what its position names.
 */
BooleanT WexBackupSideFilesSync(WexBackupContextO oContext);

/* ---- set-up ------------------------------------------------------------------------------------------------ */

/*
 * What the set-up reads of the transfer beside the side-file record: its
 * type, whether it restarts from a checkpoint (whose record says where the
 * new files go on), its system settings, the base and new history paths,
 * and where a failure goes.  Made from the context when the set-up runs.
 */
typedef struct WexSideFilesTransferS {
    long lType;
    BooleanT bRestart;
    long eSystemSettings;
    const char *pstrHistoryPath;
    const char *pstrIndexPath;
    const WexBackupCheckpointStateS *ptCheckpoint;
    WexBackupFailureT tFailure;
} WexSideFilesTransferT;
WexSideFilesTransferT WexBackupSideFilesTransfer(WexBackupContextO oContext);

/*
 * Decides the side-file flags of a transfer from "Checksums" and
 * "GenerateVerifyChecksums" and creates the handles it needs on the index
 * and history paths, then opens them (checksum, ACL, specials in turn).
 * On failure the new files opened are closed and, unless restarting,
 * deleted.  pstrChecksums/bGenerateVerify are the two settings.
 */
BooleanT WexBackupSideFilesSetup(WexBackupSideFilesS *ptSideFiles, const WexSideFilesTransferT *ptTransfer,
                                 const char *pstrChecksums, BooleanT bGenerateVerify);
/*
 * Closes every side file of the context (the new ones first); TRUE unless
 * a final write failed.  Like the entry I/O below, it takes the context,
 * through which the final writes report.
 */
BooleanT WexBackupSideFilesClose(WexBackupContextO oContext);

/* Opens the checksum files the record's flags call for. */
BooleanT WexBackupChecksumInitialize(WexBackupSideFilesS *ptSideFiles, const WexSideFilesTransferT *ptTransfer);
BooleanT WexBackupChecksumInitializeInstance(const WexSideFilesTransferT *ptTransfer, WexChecksumO oCheckObj,
                                             WexChecksumTypeE eChecksumType, BooleanT bIsHistory, BooleanT bMustExist);

/* ---- checksum entry I/O ------------------------------------------------------------------------------------ */

/*
 * The entry I/O and the carry-over take the context: a failure is logged
 * and recorded through it and ends the transfer (bInternalError).
 */

BooleanT WexBackupChecksumEntryWrite(WexBackupContextO oContext, WexChecksumO oCheckObj, const void *ptChecksum);
BooleanT WexBackupChecksumFlush(WexBackupContextO oContext, WexChecksumO oCheckObj);
/* *pptEntry points into the cache until the next call. */
BooleanT WexBackupChecksumEntryRead(const ByteT **pptEntry, WexBackupContextO oContext, WexChecksumO oCheckObj);
BooleanT WexBackupChecksumEntryPosition(WexBackupContextO oContext, WexChecksumO oCheckObj, uint64_t ullCheckOffset,
                                        uint32_t ulCheckCount);
BooleanT WexBackupChecksumEntryPositionForOverwrite(WexBackupContextO oContext, WexChecksumO oCheckObj,
                                                    uint64_t ullCheckOffset);
BooleanT WexBackupChecksumEntryPositionForReRead(WexBackupContextO oContext, WexChecksumO oCheckObj,
                                                 uint64_t ullCheckOffset);
BooleanT WexBackupChecksumEntryCopy(WexBackupContextO oContext, WexChecksumO oSrcCheckObj, WexChecksumO oDstCheckObj,
                                    int64_t llNumEntries);
BooleanT WexBackupChecksumCopyEntries(uint64_t *pullCheckOffset, WexBackupContextO oContext,
                                      WexChecksumO oDestCheckObj, WexChecksumO oSrcCheckObj, uint64_t ullCheckOffset,
                                      uint32_t ulCheckCount);
/*
 * The same for RAID entries, marking invalid every copied entry whose
 * stream block number pbBad[n] says is bad (nBad entries; block numbers
 * beyond nBad are good).
 */
BooleanT WexBackupChecksumCopyEntriesWithMismatch(uint64_t *pullCheckOffset, WexBackupContextO oContext,
                                                  WexChecksumO oDestCheckObj, WexChecksumO oSrcCheckObj,
                                                  uint64_t ullCheckOffset, uint32_t ulCheckCount, const ByteT *pbBad,
                                                  size_t nBad);

/* ---- history records ----------------------------------------------------------------------------------------- */

/* Offset and low count word of a record image of type 4-6; FALSE for other records (outputs untouched). */
BooleanT WexBackupHistoryRecordChecksumGet(uint64_t *pullHistoryCheckOffset, uint32_t *pulHistoryCheckCount,
                                           const void *ptHistoryRecord);
BooleanT WexBackupHistoryRecordChecksumSet(void *ptHistoryRecord, uint64_t ullHistoryCheckOffset,
                                           uint32_t ulHistoryCheckCount);
/* Carry-over of one stream record image (type 4-6): its entries copied, its offset set to the new first entry. */
BooleanT WexBackupChecksumCopy(WexBackupContextO oContext, void *ptHistoryRecord);

/* ---- ACL and specials files ------------------------------------------------------------------------------------ */

/* Opens the ACL (specials) files the record's flags call for. */
BooleanT WexBackupACLInitialize(const WexBackupSideFilesS *ptSideFiles, const WexSideFilesTransferT *ptTransfer);
BooleanT WexBackupACLInitializeInstance(const WexSideFilesTransferT *ptTransfer, WexAclO oACLObj, BooleanT bIsHistory,
                                        BooleanT bMustExist);
BooleanT WexBackupACLEntryPosition(WexBackupContextO oContext, WexAclO oACLObj, uint64_t ullACLIndex);
BooleanT WexBackupACLEntryRead(const ByteT **pptACLEntry, uint32_t ulACLLength, WexBackupContextO oContext,
                               WexAclO oACLObj);
BooleanT WexBackupACLEntryWrite(WexBackupContextO oContext, WexAclO oACLObj, const void *ptACLData,
                                uint32_t ulACLLength);
/* Carry-over of one ACL stream record image (stream type 2): blob copied, record offset set to its new place. */
BooleanT WexBackupACLCopy(WexBackupContextO oContext, void *ptHistoryRecord);

BooleanT WexBackupSpecialsInitialize(const WexBackupSideFilesS *ptSideFiles, const WexSideFilesTransferT *ptTransfer);
BooleanT WexBackupSpecialsInitializeInstance(const WexSideFilesTransferT *ptTransfer, WexSpecialsO oObj,
                                             BooleanT bIsHistory, BooleanT bMustExist);
BooleanT WexBackupSpecialsEntryPosition(WexBackupContextO oContext, WexSpecialsO oObj, uint64_t ullIndex);
BooleanT WexBackupSpecialsEntryRead(const ByteT **pptEntry, uint32_t ulLength, WexBackupContextO oContext,
                                    WexSpecialsO oObj);
BooleanT WexBackupSpecialsEntryWrite(WexBackupContextO oContext, WexSpecialsO oObj, const void *ptData,
                                     uint32_t ulLength);
BooleanT WexBackupSpecialsCopy(WexBackupContextO oContext, uint64_t *pullDestOffset, uint64_t ullOffset,
                               uint32_t ulLength);

#endif
