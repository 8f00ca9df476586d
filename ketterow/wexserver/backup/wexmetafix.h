/*
 * wexmetafix.h - metadata correction: an update that gives every directory
 * but the Hulm root a new relationship number, so the filer drops the old
 * directories and receives each again with all its names; files keep
 * their numbers.  The inode and directory record files are rewritten in
 * place (same length), the old numbers freed from the old history, and the
 * root is sent as modified so the filer's root loses the names of the
 * freed numbers.  Switched on by [Wex] "FixMetaData"; the driver runs it
 * in phase two after the hybrid pass.
 */
#ifndef KT_WEXSERVER_WEXMETAFIX_H
#define KT_WEXSERVER_WEXMETAFIX_H

#include <cstdint>
#include <vector>

#include "qbtypes.h"
#include "wexbackupctx.h"

/* One renumbered directory. */
typedef struct InodeReMapS {
    uint32_t ulInodeOld;
    uint32_t ulGenerationOld;
    uint32_t ulInodeNew;
    uint32_t ulGenerationNew;
} InodeReMapS;
typedef InodeReMapS InodeReMapT;

/* Runs the whole correction; failures log, set bInternalError and return FALSE. */
BooleanT DoMetadataCorrection(WexBackupContextO oBackupContext);
/* Every inode and directory record whose parent was renumbered takes the new numbers. */
BooleanT DoMetadataCorrectionFixupParents(WexBackupContextO oBackupContext, const std::vector<InodeReMapT> &aRootEntries);
/* The old numbers freed and reported deleted: one pass over the old history sorted by file index. */
BooleanT DoMetadataCorrectionDeleteInodes(WexBackupContextO oBackupContext, const std::vector<InodeReMapT> &aRootEntries);

#endif
