/*
 * wexacls.cpp - the ACL adapter (see wexacls.h) over libacl.
 *
 * Every operation opens the path's last component with O_PATH|O_NOFOLLOW,
 * checks the open object with fstat and then works on it through its
 * /proc/self/fd name, which names exactly the open object: a symbolic link
 * is refused, and a link put in the path's place afterwards is not seen.
 */
#include "wexacls.h"

#include <acl/libacl.h>
#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <string>
#include <sys/acl.h>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>
#include <vector>

#include "mem.h"
#include "trace.h"
#include "wexacls_internal.h"

KT_TRACE_MODULE("WEXACLS ")

namespace {

WexAclsCheckedHookFnT gfnCheckedHook = nullptr;

/* Stored entry types and libacl tags, one row each. */
struct TagRowS {
    acl_tag_t tTag;
    int32_t lType;
};
const TagRowS gatTags[] = {
    {ACL_USER_OBJ, WEX_ACL_USER_OBJ},   {ACL_USER, WEX_ACL_USER}, {ACL_GROUP_OBJ, WEX_ACL_GROUP_OBJ},
    {ACL_GROUP, WEX_ACL_GROUP},         {ACL_MASK, WEX_ACL_CLASS_OBJ}, {ACL_OTHER, WEX_ACL_OTHER_OBJ},
};

bool TypeFromTag(acl_tag_t tTag, int32_t *plType)
{
    for (const TagRowS &tRow : gatTags) {
        if (tRow.tTag == tTag) {
            *plType = tRow.lType;
            return true;
        }
    }
    return false;
}

bool TagFromType(int32_t lType, acl_tag_t *ptTag)
{
    for (const TagRowS &tRow : gatTags) {
        if (tRow.lType == lType) {
            *ptTag = tRow.tTag;
            return true;
        }
    }
    return false;
}

/* An acl_t released with the holder. */
class AclHolder {
public:
    explicit AclHolder(acl_t tAcl = nullptr) : m_tAcl(tAcl) {}
    ~AclHolder()
    {
        if (m_tAcl != nullptr) {
            acl_free(m_tAcl);
        }
    }
    AclHolder(const AclHolder &) = delete;
    AclHolder &operator=(const AclHolder &) = delete;
    acl_t Get() const { return m_tAcl; }
    /* For calls that may move the ACL (acl_create_entry). */
    acl_t *Address() { return &m_tAcl; }
    int Entries() const { return m_tAcl != nullptr ? acl_entries(m_tAcl) : 0; }

private:
    acl_t m_tAcl;
};

/* The object a path names, opened without following a link in the last component. */
class NoFollowTarget {
public:
    explicit NoFollowTarget(const char *pstrPath, int iDirFd = AT_FDCWD)
    {
        m_iFd = openat(iDirFd, pstrPath, O_PATH | O_NOFOLLOW | O_CLOEXEC);
        if (m_iFd < 0 || fstat(m_iFd, &m_tStat) != 0) {
            m_iErrno = errno;
            return;
        }
        m_strProcPath = "/proc/self/fd/" + std::to_string(m_iFd);
        m_bOpen = true;
    }
    ~NoFollowTarget()
    {
        if (m_iFd >= 0) {
            close(m_iFd);
        }
    }
    NoFollowTarget(const NoFollowTarget &) = delete;
    NoFollowTarget &operator=(const NoFollowTarget &) = delete;

    bool Open() const { return m_bOpen; }
    int Errno() const { return m_iErrno; }
    bool IsLink() const { return S_ISLNK(m_tStat.st_mode); }
    int Fd() const { return m_iFd; }
    bool IsDirectory() const { return S_ISDIR(m_tStat.st_mode); }
    mode_t Mode() const { return m_tStat.st_mode; }
    /* The name of the open object for the path-based ACL calls. */
    const char *Name() const { return m_strProcPath.c_str(); }

private:
    int m_iFd = -1;
    int m_iErrno = 0;
    bool m_bOpen = false;
    struct stat m_tStat {};
    std::string m_strProcPath;
};

void CallCheckedHook(const char *pstrPath)
{
    if (gfnCheckedHook != nullptr) {
        gfnCheckedHook(pstrPath);
    }
}

/* Appends the entries of an ACL in libacl's order; false on an entry it cannot read. */
bool AppendEntries(acl_t tAcl, bool bDefault, std::vector<WexAclEntryT> *pvEntries)
{
    acl_entry_t tEntry;
    for (int iResult = acl_get_entry(tAcl, ACL_FIRST_ENTRY, &tEntry); iResult == 1;
         iResult = acl_get_entry(tAcl, ACL_NEXT_ENTRY, &tEntry)) {
        acl_tag_t tTag = ACL_UNDEFINED_TAG;
        acl_permset_t tPerms;
        WexAclEntryT tStored{0, WEX_ACL_NO_QUALIFIER_ID, 0};
        if (acl_get_tag_type(tEntry, &tTag) != 0 || !TypeFromTag(tTag, &tStored.lType) ||
            acl_get_permset(tEntry, &tPerms) != 0) {
            return false;
        }
        if (tTag == ACL_USER || tTag == ACL_GROUP) {
            auto *pId = static_cast<id_t *>(acl_get_qualifier(tEntry));
            if (pId == nullptr) {
                return false;
            }
            tStored.lId = static_cast<int32_t>(*pId);
            acl_free(pId);
        }
        tStored.usPerm = static_cast<uint16_t>((acl_get_perm(tPerms, ACL_READ) == 1 ? 4 : 0) |
                                               (acl_get_perm(tPerms, ACL_WRITE) == 1 ? 2 : 0) |
                                               (acl_get_perm(tPerms, ACL_EXECUTE) == 1 ? 1 : 0));
        if (bDefault) {
            tStored.lType |= WEX_ACL_DEFAULT;
        }
        pvEntries->push_back(tStored);
    }
    return true;
}

/*
 * TRUE when the entries say more than the mode bits: a named entry, a
 * default entry, or a mask other than the owning-group entry (the mode's
 * group bits show the mask, so the group entry would be lost).
 */
bool BeyondMode(const std::vector<WexAclEntryT> &vEntries)
{
    int iGroup = -1;
    int iMask = -1;
    for (const WexAclEntryT &tEntry : vEntries) {
        switch (tEntry.lType) {
        case WEX_ACL_USER_OBJ:
        case WEX_ACL_OTHER_OBJ:
            break;
        case WEX_ACL_GROUP_OBJ:
            iGroup = tEntry.usPerm;
            break;
        case WEX_ACL_CLASS_OBJ:
            iMask = tEntry.usPerm;
            break;
        default:
            return true;
        }
    }
    return iMask >= 0 && iMask != iGroup;
}

/* Adds one stored entry to an ACL; false for a type or id libacl cannot hold. */
bool AddEntry(acl_t *ptAcl, const WexAclEntryT &tStored)
{
    acl_tag_t tTag;
    if (!TagFromType(tStored.lType & ~WEX_ACL_DEFAULT, &tTag)) {
        return false;
    }
    acl_entry_t tEntry;
    acl_permset_t tPerms;
    if (acl_create_entry(ptAcl, &tEntry) != 0 || acl_set_tag_type(tEntry, tTag) != 0 ||
        acl_get_permset(tEntry, &tPerms) != 0 || acl_clear_perms(tPerms) != 0) {
        return false;
    }
    if ((tStored.usPerm & 4) != 0) {
        acl_add_perm(tPerms, ACL_READ);
    }
    if ((tStored.usPerm & 2) != 0) {
        acl_add_perm(tPerms, ACL_WRITE);
    }
    if ((tStored.usPerm & 1) != 0) {
        acl_add_perm(tPerms, ACL_EXECUTE);
    }
    if (acl_set_permset(tEntry, tPerms) != 0) {
        return false;
    }
    if (tTag == ACL_USER || tTag == ACL_GROUP) {
        id_t tId = static_cast<id_t>(static_cast<uint32_t>(tStored.lId));
        return acl_set_qualifier(tEntry, &tId) == 0;
    }
    return true;
}


/*
 * The ACL of an open object into the stored form: FALSE unless it says more than the mode bits.  iFd is
 * open for reading, or opened with O_PATH (bPathFd), which takes every call through its /proc/self/fd
 * name.  An object without the extended attributes of ACLs has only the mode's entries: that is asked
 * once, without the status call libacl makes to build them.
 */
BooleanT ReadAcl(int iFd, bool bPathFd, bool bDirectory, ObjDataFieldT *ptAcl)
{
    const std::string strName = "/proc/self/fd/" + std::to_string(iFd);
    auto fnHas = [&](const char *pstrAttribute) {
        ssize_t n = bPathFd ? getxattr(strName.c_str(), pstrAttribute, nullptr, 0)
                            : fgetxattr(iFd, pstrAttribute, nullptr, 0);
        return n >= 0 || errno != ENODATA;
    };
    bool bAccess = fnHas("system.posix_acl_access");
    bool bDefault = bDirectory && fnHas("system.posix_acl_default");
    if (!bAccess && !bDefault) {
        return FALSE;
    }
    AclHolder tAccess(bPathFd ? acl_get_file(strName.c_str(), ACL_TYPE_ACCESS) : acl_get_fd(iFd));
    AclHolder tDefault(bDirectory ? acl_get_file(strName.c_str(), ACL_TYPE_DEFAULT) : nullptr);
    long lCount = tAccess.Get() != nullptr ? tAccess.Entries() + tDefault.Entries() : -1;
    if (lCount <= 0) {
        TraceMessageInline(3, errno, eTraceLevelNormal, "acl() failed (Count=%ld). errno=%d", lCount, errno);
        return FALSE;
    }
    if (lCount > WEX_ACL_MAX_ENTRIES) {
        TraceMessageInline(4, 0, eTraceLevelNormal, "ACL of %ld entries not read (at most %ld)", lCount,
                           WEX_ACL_MAX_ENTRIES);
        return FALSE;
    }
    std::vector<WexAclEntryT> vEntries;
    if (!AppendEntries(tAccess.Get(), false, &vEntries) ||
        (tDefault.Get() != nullptr && !AppendEntries(tDefault.Get(), true, &vEntries))) {
        TraceMessageInline(5, errno, eTraceLevelNormal, "acl() failed. errno=%d", errno);
        return FALSE;
    }
    if (!BeyondMode(vEntries)) {
        return FALSE;
    }
    long lSize = static_cast<long>(vEntries.size()) * WEX_ACL_ENTRY_SIZE;
    auto *pData = static_cast<unsigned char *>(MemAllocateFromPool(lSize, MemGetDefaultPoolId()));
    if (pData == nullptr) {
        return FALSE;
    }
    WexAclEncode(vEntries.data(), vEntries.size(), pData);
    ptAcl->lSize = lSize;
    ptAcl->pData = pData;
    return TRUE;
}

} // namespace

void WexAclsSetCheckedHook(WexAclsCheckedHookFnT fnHook)
{
    gfnCheckedHook = fnHook;
}

BooleanT WexAclsAvailable(const char *pstrRoot)
{
    if (pstrRoot == nullptr) {
        return FALSE;
    }
    if (getxattr(pstrRoot, "system.posix_acl_access", nullptr, 0) >= 0 || errno == ENODATA) {
        return TRUE;
    }
    TraceMessageInline(1, errno, eTraceLevelVerbose, "ACLs are not available on '%s', errno=%d", pstrRoot, errno);
    return FALSE;
}

BooleanT WexAclsGet(ObjDataFieldT *ptAcl, uint32_t ulScanMode, const char *pstrPath, long *plAclType)
{
    return WexAclsGetAt(ptAcl, ulScanMode, AT_FDCWD, pstrPath, plAclType);
}

BooleanT WexAclsGetAt(ObjDataFieldT *ptAcl, uint32_t ulScanMode, int iDirFd, const char *pstrPath, long *plAclType)
{
    if (plAclType != nullptr) {
        *plAclType = WEX_ACL_TYPE_SOLARIS;
    }
    if (ptAcl == nullptr || pstrPath == nullptr || S_ISLNK(ulScanMode)) {
        return FALSE;
    }
    NoFollowTarget tTarget(pstrPath, iDirFd);
    if (!tTarget.Open() || tTarget.IsLink()) {
        TraceMessageInline(2, tTarget.Errno(), eTraceLevelVerbose, "No ACL read for '%s' (%s)", pstrPath,
                           tTarget.Open() ? "symbolic link" : strerror(tTarget.Errno()));
        return FALSE;
    }
    CallCheckedHook(pstrPath);
    return ReadAcl(tTarget.Fd(), true, tTarget.IsDirectory(), ptAcl);
}

BooleanT WexAclsGetFd(ObjDataFieldT *ptAcl, uint32_t ulScanMode, int iFd, const char *pstrName, long *plAclType)
{
    if (plAclType != nullptr) {
        *plAclType = WEX_ACL_TYPE_SOLARIS;
    }
    if (ptAcl == nullptr || iFd < 0 || S_ISLNK(ulScanMode)) {
        return FALSE;
    }
    CallCheckedHook(pstrName != nullptr ? pstrName : "");
    return ReadAcl(iFd, false, S_ISDIR(ulScanMode), ptAcl);
}

void WexAclsSet(const char *pstrPath, const void *pEntries, unsigned long lSize, long lAclType)
{
    WexAclsSetAt(AT_FDCWD, pstrPath, pEntries, lSize, lAclType);
}

void WexAclsSetAt(int iDirFd, const char *pstrPath, const void *pEntries, unsigned long lSize, long lAclType)
{
    if (lAclType != WEX_ACL_TYPE_SOLARIS) {
        TraceMessageInline(6, 0, eTraceLevelNormal, "WexAclsSet: ACL Type (%ld) != SolarisAcl", lAclType);
        return;
    }
    if (pstrPath == nullptr) {
        return;
    }
    std::vector<WexAclEntryT> vEntries;
    if (!WexAclDecode(pEntries, lSize, &vEntries)) {
        TraceMessageInline(7, E2BIG, eTraceLevelNormal, "Failed to set acls for %s, error %d", pstrPath, E2BIG);
        return;
    }
    AclHolder tAccess(acl_init(static_cast<int>(vEntries.size())));
    AclHolder tDefault(acl_init(static_cast<int>(vEntries.size())));
    if (tAccess.Get() == nullptr || tDefault.Get() == nullptr) {
        TraceMessageInline(8, errno, eTraceLevelNormal, "Failed to set acls for %s, error %d", pstrPath, errno);
        return;
    }
    for (const WexAclEntryT &tEntry : vEntries) {
        acl_t *ptInto = (tEntry.lType & WEX_ACL_DEFAULT) != 0 ? tDefault.Address() : tAccess.Address();
        if (!AddEntry(ptInto, tEntry)) {
            TraceMessageInline(9, EINVAL, eTraceLevelNormal, "Failed to set acls for %s, error %d", pstrPath, EINVAL);
            return;
        }
    }
    NoFollowTarget tTarget(pstrPath, iDirFd);
    if (!tTarget.Open() || tTarget.IsLink()) {
        int iError = tTarget.Open() ? ELOOP : tTarget.Errno();
        TraceMessageInline(10, iError, eTraceLevelNormal, "Failed to set acls for %s, error %d", pstrPath, iError);
        return;
    }
    CallCheckedHook(pstrPath);
    if ((tAccess.Entries() > 0 && acl_set_file(tTarget.Name(), ACL_TYPE_ACCESS, tAccess.Get()) != 0) ||
        (tDefault.Entries() > 0 && acl_set_file(tTarget.Name(), ACL_TYPE_DEFAULT, tDefault.Get()) != 0)) {
        TraceMessageInline(11, errno, eTraceLevelNormal, "Failed to set acls for %s, error %d", pstrPath, errno);
    }
}

BooleanT WexAclsDelete(const char *pstrPath)
{
    return WexAclsDeleteAt(AT_FDCWD, pstrPath);
}

BooleanT WexAclsDeleteAt(int iDirFd, const char *pstrPath)
{
    TraceMessageInline(12, 0, eTraceLevelVerbose, "WexAclsDelete: path %s", pstrPath != nullptr ? pstrPath : "(null)");
    if (pstrPath == nullptr) {
        return FALSE;
    }
    NoFollowTarget tTarget(pstrPath, iDirFd);
    if (!tTarget.Open()) {
        TraceMessageInline(13, tTarget.Errno(), eTraceLevelNormal, "lstat() failed. errno=%d", tTarget.Errno());
        return FALSE;
    }
    if (tTarget.IsLink()) {
        TraceMessageInline(14, 0, eTraceLevelVerbose, "Ignoring symlink");
        return FALSE;
    }
    CallCheckedHook(pstrPath);
    AclHolder tAccess(acl_get_file(tTarget.Name(), ACL_TYPE_ACCESS));
    AclHolder tDefault(tTarget.IsDirectory() ? acl_get_file(tTarget.Name(), ACL_TYPE_DEFAULT) : nullptr);
    if (tAccess.Get() == nullptr) {
        TraceMessageInline(15, errno, eTraceLevelNormal, "acl() failed. errno=%d", errno);
        return FALSE;
    }
    long lCount = tAccess.Entries() + tDefault.Entries();
    TraceMessageInline(16, 0, eTraceLevelVerbose, "Have %ld Acl entries", lCount);
    if (lCount <= 0) {
        return FALSE;
    }
    /*
     * The base form is the ACL of the mode bits alone: owner, group and
     * others, no mask.  Keeping an inherited mask would leave the group
     * entry below it limiting the group whatever mode is set later.
     */
    if (acl_equiv_mode(tAccess.Get(), nullptr) != 0) {
        AclHolder tBase(acl_from_mode(tTarget.Mode()));
        if (tBase.Get() == nullptr || acl_set_file(tTarget.Name(), ACL_TYPE_ACCESS, tBase.Get()) != 0) {
            TraceMessageInline(17, errno, eTraceLevelNormal, "Failed to set acls for %s, error %d", pstrPath, errno);
            return FALSE;
        }
    }
    if (tDefault.Entries() > 0 && acl_delete_def_file(tTarget.Name()) != 0) {
        TraceMessageInline(18, errno, eTraceLevelNormal, "Failed to set acls for %s, error %d", pstrPath, errno);
        return FALSE;
    }
    return TRUE;
}

BooleanT WexAclsReplyFlags(uint32_t *pulReplyFlags, const char *pstrRoot)
{
    BooleanT bAvailable = WexAclsAvailable(pstrRoot);
    if (bAvailable && pulReplyFlags != nullptr) {
        *pulReplyFlags |= WEX_REPLY_FLAG_ACLS;
    }
    return bAvailable;
}
