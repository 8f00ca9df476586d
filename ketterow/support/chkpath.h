/*
 * chkpath.h - the mount-point check: whether a path is, or lies below, the
 * mount point of a file system a transfer must not enter (a remote, pseudo
 * or excluded file system, or a local one mounted below such a mount).  The
 * backup, the space estimator and the restore refuse such roots.
 *
 * Traces go to the module CHKPATH.
 */
#ifndef KT_KETTEROW_CHKPATH_H
#define KT_KETTEROW_CHKPATH_H

#include "list.h"
#include "qbtypes.h"

/*
 * TRUE when the path is unsuitable: the path itself or a directory above it
 * is the mount point of an entry of oMountPoints (a LIST of
 * PATH_KT_MOUNT_POINT, PathUnixMountPoints) whose type is not a supported
 * local file system.  Where several mounts are stacked on one directory the
 * last entry for it, the one that is visible, decides.  The root directory
 * is checked only for the path "/".  A NULL path or list is unsuitable.
 * pbMountPoint is not used.
 */
BooleanT CheckPathContainsInvalidMountPoint(ListO oMountPoints, const char *ptPath, BooleanT *pbMountPoint);

#endif
