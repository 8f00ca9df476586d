/*
 * wexacls.h - the ACL adapter of the transfer server: reads a file's ACL
 * into the stored form (wexaclformat.h) that the backup sends and keeps,
 * writes a stored ACL back to a file during a restore, and resets a file's
 * ACL to the base form.
 *
 * On Linux the ACLs are POSIX ACLs through libacl; entry tags map one to
 * one onto the stored types, default entries go to the default ACL of a
 * directory.  A file's ACL is stored only when it says more than the mode
 * bits: a named user or group entry, a default entry, or a mask that
 * differs from the owning-group entry (which the mode alone would lose).
 *
 * None of the operations follows a symbolic link: the last component of
 * the path is opened without following links and the ACL calls go to that
 * open file, so a link swapped in after the check is never followed either.
 *
 * Traces go to the module WEXACLS.
 */
#ifndef KT_KETTEROW_WEXACLS_H
#define KT_KETTEROW_WEXACLS_H

#include "objbase.h"
#include "qbtypes.h"
#include "wexaclformat.h"

/* The start-reply flag of available ACLs. */
#define WEX_REPLY_FLAG_ACLS 0x4U

/* TRUE when the file system of the root supports ACLs. */
BooleanT WexAclsAvailable(const char *pstrRoot);

/*
 * Reads the ACL of pstrPath.  ulScanMode is the mode of the object's scan
 * record: a symbolic link has no ACL.  *plAclType is always set to
 * WEX_ACL_TYPE_SOLARIS.  TRUE only when the ACL holds more than its base
 * form; ptAcl then holds the stored entries in a new block of the default
 * pool (freed by the caller with MemFree) and its size in bytes.
 */
BooleanT WexAclsGet(ObjDataFieldT *ptAcl, uint32_t ulScanMode, const char *pstrPath, long *plAclType);
/* The same for pstrName in the directory iDirFd (AT_FDCWD: pstrName is a path); no full path is needed. */
BooleanT WexAclsGetAt(ObjDataFieldT *ptAcl, uint32_t ulScanMode, int iDirFd, const char *pstrName, long *plAclType);
/*
 * The same for the object open for reading as iFd (never O_PATH), named pstrName in traces: the object
 * is the one already opened, so no name is looked up again.
 */
BooleanT WexAclsGetFd(ObjDataFieldT *ptAcl, uint32_t ulScanMode, int iFd, const char *pstrName, long *plAclType);

/*
 * Writes lSize bytes of stored entries (lSize / 24 entries) as the ACL of
 * pstrPath: access entries as its ACL, default entries as the default ACL
 * of a directory.  Failures are traced; there is no result.
 */
void WexAclsSet(const char *pstrPath, const void *pEntries, unsigned long lSize, long lAclType);

/*
 * Reduces the ACL of pstrPath to the three entries of its mode bits (no
 * mask) and removes a directory's default ACL, so that nothing inherited
 * or left over survives the modes that a restore sets.  FALSE for a
 * symbolic link or a path that cannot be read.
 */
BooleanT WexAclsDelete(const char *pstrPath);

/*
 * The same two for the entry pstrName of the directory open as iDirFd (or
 * AT_FDCWD), for callers that walk a tree by directory descriptors and
 * must not follow a link planted in a directory above the entry.
 */
void WexAclsSetAt(int iDirFd, const char *pstrName, const void *pEntries, unsigned long lSize, long lAclType);
BooleanT WexAclsDeleteAt(int iDirFd, const char *pstrName);

/* ORs WEX_REPLY_FLAG_ACLS into *pulReplyFlags when ACLs are available; returns the availability. */
BooleanT WexAclsReplyFlags(uint32_t *pulReplyFlags, const char *pstrRoot);

#endif
