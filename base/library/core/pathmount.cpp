/*
 * pathmount.cpp - the mounted file systems with their support
 * classification (PathUnixMountPoints).
 *
 * The table is /proc/self/mountinfo: per line the mount id, the parent id,
 * major:minor, the root, the mount point, the mount options, optional
 * fields ended by "-", then the file-system type, the source and the super
 * block options.  Texts are escaped as \ooo (octal) there.
 *
 * Classification, in this order: a pseudo file system (3), the root "/" (1),
 * a remote file system (2), a type the caller excludes (4), else a supported
 * local file system (1) whose sizes come from statvfs.  Last, a type-1 mount
 * below the mount point of a mount of any other type becomes 5.
 */
#include "path.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>
#include <sys/statvfs.h>
#include <vector>

#include "objwrap.h"
#include "sysinternal.h"
#include "trace.h"

// Turns the mount table into a list with one object per readable line, holding the mount's type
// and, for supported mounts other than the root, its sizes. PathUnixMountPoints drives the work:
// ParseLine fills a MountEntryS, Classify derives the type from it and the caller's exclusions,
// and FillSizes asks the system for the figures. MarkUnderUnsupported must run after the loop,
// because it compares the mounts with each other and needs their types settled. Nothing is kept
// between calls.
KT_TRACE_MODULE("PATH    ")

using ktsys::CopyToPool;
using ktsys::ErrnoKeeper;

namespace {

/* Pseudo file systems: the system's own names and the Linux ones. */
const char *const gapstrSpecialTypes[] = {
    "proc",     "stats",     "fd",         "mntfs",      "tmpfs",       "swap",     "devfs",
    "ctfs",     "objfs",     "autofs",     "sysfs",      "devtmpfs",    "devpts",   "cgroup",
    "cgroup2",  "securityfs", "debugfs",   "tracefs",    "pstore",      "bpf",      "mqueue",
    "hugetlbfs", "configfs", "fusectl",    "binfmt_misc", "rpc_pipefs", "nsfs",     "efivarfs",
    "overlay",
};

/* Remote file systems; "fuse." names a family (fuse.sshfs, ...). */
const char *const gapstrRemoteTypes[] = {"nfs", "nfs4", "cifs", "smb3", "ceph", "glusterfs", "9p"};
// The dot belongs to the prefix: "fuse.sshfs" matches, while "fuseblk" does not and is treated as
// local.
const char kFusePrefix[] = "fuse.";

// Compares whole names, case included. The tables have no end mark, so lCount must come from the
// array itself.
bool InTable(const char *const *apstrTable, size_t lCount, const std::string &strType)
{
    for (size_t i = 0; i < lCount; ++i) {
        if (strType == apstrTable[i]) {
            return true;
        }
    }
    return false;
}

bool IsSpecial(const std::string &strType)
{
    return InTable(gapstrSpecialTypes, sizeof gapstrSpecialTypes / sizeof gapstrSpecialTypes[0], strType);
}

bool IsRemote(const std::string &strType)
{
    // Taking one off sizeof leaves out the terminator, so five characters are compared. A type
    // shorter than that simply compares unequal.
    return InTable(gapstrRemoteTypes, sizeof gapstrRemoteTypes / sizeof gapstrRemoteTypes[0], strType) ||
           strType.compare(0, sizeof kFusePrefix - 1, kFusePrefix) == 0;
}

bool IsExcluded(ListO oExclude, const std::string &strType)
{
    // A null pointer, or an object that is no list, excludes nothing and is not an error.
    if (oExclude == nullptr || !ObjCheckType(oExclude, LIST_MAGIC)) {
        return false;
    }
    for (ListNodeO oNode = oExclude->oFirst; oNode != nullptr; oNode = oNode->oNext) {
        const char *pstrName = ObjGetString(oNode->oData);
        if (pstrName != nullptr && strType == pstrName) {
            return true;
        }
    }
    return false;
}

/* Undoes the \ooo escapes of the mount table. */
std::string Unescape(const std::string &strField)
{
    std::string strResult;
    for (size_t i = 0; i < strField.size(); ++i) {
        const char *p = strField.c_str() + i;
        // "\040" gives 0 * 64 + 4 * 8 + 0 = 32, a space. The first digit ends at 3 because "\377",
        // 255, is the largest byte value. A backslash without three such digits after it is copied
        // unchanged.
        if (p[0] == '\\' && i + 3 < strField.size() && p[1] >= '0' && p[1] <= '3' && p[2] >= '0' && p[2] <= '7' &&
            p[3] >= '0' && p[3] <= '7') {
            strResult += static_cast<char>((p[1] - '0') * 64 + (p[2] - '0') * 8 + (p[3] - '0'));
            i += 3;
        } else {
            strResult += p[0];
        }
    }
    return strResult;
}

// Several spaces in a row give no empty fields. Spaces inside a text are escaped in the table, so
// the line must be split before Unescape runs; the other way round, a mount point with a space
// would fall into two fields.
std::vector<std::string> SplitFields(const std::string &strLine)
{
    std::vector<std::string> v;
    size_t lStart = 0;
    while (lStart <= strLine.size()) {
        size_t lEnd = strLine.find(' ', lStart);
        if (lEnd == std::string::npos) {
            lEnd = strLine.size();
        }
        if (lEnd > lStart) {
            v.push_back(strLine.substr(lStart, lEnd - lStart));
        }
        lStart = lEnd + 1;
    }
    return v;
}

// Holds the texts after Unescape. The type and the mount point decide the classification; the
// options are only traced.
struct MountEntryS {
    std::string strPoint;
    std::string strSource;
    std::string strType;
    std::string strOptions;
};

/* One line of the table; false for a line of another shape. */
bool ParseLine(const std::string &strLine, MountEntryS *ptEntry)
{
    std::vector<std::string> vFields = SplitFields(strLine);
    // The first six fields are fixed, so the search for "-" starts behind them and passes over
    // however many optional fields there are. In "30 1 8:2 / /data rw - ext4 /dev/sdb1 rw" the
    // dash is field 6, the type field 7 and the source field 8.
    size_t lDash = 6;
    while (lDash < vFields.size() && vFields[lDash] != "-") {
        ++lDash;
    }
    if (vFields.size() < 6 || lDash + 2 >= vFields.size()) {
        return false;
    }
    ptEntry->strPoint = Unescape(vFields[4]);
    ptEntry->strOptions = Unescape(vFields[5]);
    ptEntry->strType = Unescape(vFields[lDash + 1]);
    ptEntry->strSource = Unescape(vFields[lDash + 2]);
    return true;
}

PathKtMountPointO NewMountPoint()
{
    return ObjNew(PathKtMountPointS, PATH_KT_MOUNT_POINT_MAGIC, PATH_KT_MOUNT_POINT_DESCRIPTOR, nullptr,
                  MemGetDefaultPoolId());
}

// When statvfs fails, the sizes and pstrFsType stay as they were in the new object, and the mount
// is still listed.
void FillSizes(PathKtMountPointO oMount, const MountEntryS &tEntry)
{
    struct statvfs tInfo;
    int iResult;
    do {
        iResult = statvfs(tEntry.strPoint.c_str(), &tInfo);
    } while (iResult != 0 && errno == EINTR);
    if (iResult != 0) {
        ErrnoKeeper tKeep;
        TraceMessageInline(1, tKeep.Value(), eTraceLevelLibNormal, "statvfs of '%s' failed: %s",
                           tEntry.strPoint.c_str(), strerror(tKeep.Value()));
        return;
    }
    // statvfs counts blocks in units of f_frsize, with 512 used when that is zero. The counts are
    // widened to 64 bits before the multiplication, so a narrower type cannot overflow.
    int64 llBlockSize = tInfo.f_frsize != 0 ? static_cast<int64>(tInfo.f_frsize) : 512;
    oMount->llTotalSize = static_cast<int64>(tInfo.f_blocks) * llBlockSize;
    oMount->llUsedSize = static_cast<int64>(tInfo.f_blocks - tInfo.f_bfree) * llBlockSize;
    // f_bavail leaves out blocks reserved for privileged users, so used and available together can
    // be less than the total.
    oMount->llAvailSize = static_cast<int64>(tInfo.f_bavail) * llBlockSize;
    oMount->llTotalInodes = static_cast<int64>(tInfo.f_files);
    oMount->llUsedInodes = static_cast<int64>(tInfo.f_files - tInfo.f_ffree);
    oMount->pstrFsType = CopyToPool(tEntry.strType);
}

// The order decides mixed cases: a tmpfs mounted on "/" is special, whereas a remote root counts
// as supported, and the caller's list cannot exclude it.
long Classify(const MountEntryS &tEntry, ListO oExclude)
{
    if (IsSpecial(tEntry.strType)) {
        return PATH_MOUNT_SPECIAL;
    }
    if (tEntry.strPoint == "/") {
        return PATH_MOUNT_SUPPORTED;
    }
    if (IsRemote(tEntry.strType)) {
        return PATH_MOUNT_NFS;
    }
    if (IsExcluded(oExclude, tEntry.strType)) {
        return PATH_MOUNT_EXCLUDED;
    }
    return PATH_MOUNT_SUPPORTED;
}

/* TRUE when strUpper names a directory that holds strLower (a proper prefix followed by '/'). */
bool IsBelow(const char *pstrLower, const char *pstrUpper)
{
    // "/data" holds "/data/x", but neither "/database" nor "/data" itself. For "/" the test would
    // need a second '/' right after the first, so ordinary mount points do not count as below the
    // root.
    size_t lUpper = strlen(pstrUpper);
    return strlen(pstrLower) > lUpper && strncmp(pstrLower, pstrUpper, lUpper) == 0 && pstrLower[lUpper] == '/';
}

/* Supported mounts that lie below an unsupported mount point become type 5. */
void MarkUnderUnsupported(ListO oList)
{
    std::vector<PathKtMountPointO> vMounts;
    for (ListNodeO oNode = oList->oFirst; oNode != nullptr; oNode = oNode->oNext) {
        vMounts.push_back(static_cast<PathKtMountPointO>(oNode->oData));
    }
    // The loop judges by this copy of the types, so a mount changed to type 5 does not itself act
    // as an unsupported parent for the others.
    std::vector<int32_t> vTypes;
    for (PathKtMountPointO oMount : vMounts) {
        vTypes.push_back(oMount->lType);
    }
    for (size_t i = 0; i < vMounts.size(); ++i) {
        if (vTypes[i] != PATH_MOUNT_SUPPORTED) {
            continue;
        }
        for (size_t j = 0; j < vMounts.size(); ++j) {
            if (vTypes[j] != PATH_MOUNT_SUPPORTED && IsBelow(vMounts[i]->pstrName, vMounts[j]->pstrName)) {
                TraceMessageInline(2, 0, eTraceLevelAlways, "'%s' mounted under unsupported mount point '%s'",
                                   vMounts[i]->pstrName, vMounts[j]->pstrName);
                vMounts[i]->lType = PATH_MOUNT_UNDER_UNSUPPORTED;
                break;
            }
        }
    }
}

} // namespace

BooleanT PathUnixMountPoints(ListO *poMountList, ListO poExcludeFS)
{
    if (poMountList == nullptr) {
        return FALSE;
    }
    ListO oList = ListNewFromPool(PATH_KT_MOUNT_POINT_MAGIC, MemGetDefaultPoolId());
    if (oList == nullptr) {
        return FALSE;
    }
    *poMountList = oList;
    // The caller already holds the list at this point, so after a later FALSE it still has one,
    // empty or filled up to the failure.
    FILE *pTable = nullptr;
    if (!FileSysFOpen(&pTable, PATH_MOUNT_TABLE, 257)) {
        TraceMessageInline(3, errno, eTraceLevelAlways, "Failed to open '%s' again", PATH_MOUNT_TABLE);
        return FALSE;
    }
    TraceMessageInline(4, 0, eTraceLevelLibVerbose, "unixFSDetermineMountType: Examining mount entries..");
    BooleanT bResult = TRUE;
    char *pstrLine = nullptr;
    size_t lCapacity = 0;
    ssize_t lLength;
    while ((lLength = getline(&pstrLine, &lCapacity, pTable)) >= 0) {
        std::string strLine(pstrLine, static_cast<size_t>(lLength));
        // getline keeps the newline, which would otherwise become part of the last field.
        if (!strLine.empty() && strLine.back() == '\n') {
            strLine.pop_back();
        }
        MountEntryS tEntry;
        if (!ParseLine(strLine, &tEntry)) {
            TraceMessageInline(5, 0, eTraceLevelAlways, "Unreadable mount table line '%s'", strLine.c_str());
            continue;
        }
        PathKtMountPointO oMount = NewMountPoint();
        if (oMount == nullptr) {
            bResult = FALSE;
            break;
        }
        oMount->pstrName = CopyToPool(tEntry.strPoint);
        oMount->pstrSpecial = CopyToPool(tEntry.strSource);
        TraceMessageInline(6, 0, eTraceLevelLibVerbose, "%s special %s fstype %s opts %s time %s",
                           tEntry.strPoint.c_str(), tEntry.strSource.c_str(), tEntry.strType.c_str(),
                           tEntry.strOptions.c_str(), "-");
        oMount->lType = static_cast<int32_t>(Classify(tEntry, poExcludeFS));
        // The root gets neither sizes nor pstrFsType. Asking for supported mounts only also keeps
        // statvfs away from recognised remote ones, where it can block while a server does not
        // answer.
        if (oMount->lType == PATH_MOUNT_SUPPORTED && tEntry.strPoint != "/") {
            FillSizes(oMount, tEntry);
        }
        if (!ListPushLastItem(oList, &oMount)) {
            ObjRelease(oMount);
            bResult = FALSE;
            break;
        }
    }
    // getline gives a negative result at the end of the file and on an error alike; ferror tells
    // which it was.
    if (ferror(pTable)) {
        TraceMessageInline(7, errno, eTraceLevelAlways, "Failed to read '%s'", PATH_MOUNT_TABLE);
        bResult = FALSE;
    }
    // getline reuses and enlarges one buffer over all lines, so it is freed once, after the loop.
    free(pstrLine);
    FileSysFClose(&pTable);
    // Also runs after an early end of the loop, so the mounts gathered so far are marked among
    // themselves.
    MarkUnderUnsupported(oList);
    return bResult;
}
