/*
 * wexunxrs.h - the Unix restore adapter: the operating-system work of a
 * restore.  Every operation names its object as a leaf inside a directory
 * open as a descriptor (the *at calls); directories are opened with
 * O_DIRECTORY|O_NOFOLLOW from the restore root down, so no link inside the
 * restore path is ever followed.  Whatever stands at a leaf, other than a
 * directory, is removed before the new object is made; regular files are
 * created O_CREAT|O_EXCL|O_NOFOLLOW.
 *
 * The process runs with umask 0 while it restores (the session sets it),
 * so the modes given here are the modes made.  Traces go to WEXUNXRS.
 */
#ifndef KT_WEXSERVER_RESTORE_WEXUNXRS_H
#define KT_WEXSERVER_RESTORE_WEXUNXRS_H

#include <cstdint>
#include <string>

#include "wexstream.h"

/* The directory pstrName inside iDirFd, opened without following a link; -1 (errno) on failure. */
int WexUnxOpenDirectory(int iDirFd, const char *pstrName);
/* The directory at an absolute path, each component from / opened without following a link; -1 (errno) on failure. */
int WexUnxOpenPath(const std::string &strPath);

/*
 * Clears the leaf for a new object: a directory is left alone (FALSE, the
 * creation that follows fails); anything else is removed.  pstrWhy is the
 * trace text of the removal.
 */
bool WexUnxClearWay(int iDirFd, const char *pstrLeaf, const char *pstrWhy);

/* A regular file opened for writing with the inode's owner and mode; -1 (errno) on failure. */
int WexUnxCreateFile(int iDirFd, const char *pstrLeaf, const WexInodeS &tInode);
/* A symbolic link to strTarget with the inode's owner and group (never its times). */
bool WexUnxCreateSymbolicLink(int iDirFd, const char *pstrLeaf, const std::string &strTarget, const WexInodeS &tInode);
/*
 * A block or character device or FIFO (file types 3, 4, 7) with owner and
 * mode, both applied through an O_PATH descriptor of the node; when the
 * leaf no longer holds a node of that type they are not applied at all.
 */
bool WexUnxCreateDevice(int iDirFd, const char *pstrLeaf, const WexInodeS &tInode);
/* Test seam: called between mknodat and the node's owner and mode. */
void WexUnxSetAfterNodeHook(void (*fnHook)(int iDirFd, const char *pstrLeaf));
/*
 * A directory (one level, mode 0700 until its own mode is set): an
 * existing directory counts as success, anything else at the leaf is
 * replaced.  *pbCreated tells whether it was made now.
 */
bool WexUnxCreateDirectory(int iDirFd, const char *pstrLeaf, bool *pbCreated);
/* Owner and mode of the directory open as iFd, then its ACL reset to the mode's entries. */
void WexUnxSetDirectoryAttributes(int iFd, uint32_t ulUid, uint32_t ulGid, uint32_t ulMode);
/* A hard link at (iToDirFd, pstrTo) to the object at (iFromDirFd, pstrFrom), clearing the way first. */
bool WexUnxLink(int iFromDirFd, const char *pstrFrom, int iToDirFd, const char *pstrTo);
/* Access and modification times of the leaf (not following a link). */
bool WexUnxSetTimes(int iDirFd, const char *pstrLeaf, int32_t lAccess, int32_t lModified);
/* Removes the leaf (not a directory). */
void WexUnxRemove(int iDirFd, const char *pstrLeaf);
/* The inode number of the leaf on disk (full st_ino); 0 when it cannot be read. */
uint64_t WexUnxFileIndex(int iDirFd, const char *pstrLeaf);

#endif
