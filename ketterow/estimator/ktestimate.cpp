/*
 * ktestimate.cpp - the space estimator (see ktestimate.h): the context with
 * its settings and volumes, the validation and walk of each root, the size
 * model, and the placement of the requirements on the volumes.
 *
 * The walk keeps one directory open at a time: it reads a directory's
 * entries with fstatat on the open directory, queues its subdirectories,
 * closes it and then enters the queued ones depth first through the one
 * path buffer of the context.
 */
#include "ktestimate.h"
#include "ktestimate_internal.h"

#include <algorithm>
#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <string>
#include <string_view>
#include <strings.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>
#include <unordered_set>
#include <vector>

#include "cfg.h"
#include "chkpath.h"
#include "filetmp.h"
#include "fsuexclude.h"
#include "fsysexclude.h"
#include "indxdb.h"
#include "msgapi.h"
#include "msgwait.h"
#include "objwrap.h"
#include "path.h"
#include "strbase.h"
#include "trace.h"
#include "tracefile.h"
#include "wexacls.h"
#include "wexdblevel.h"

// Estimates how much disk space a backup of one or more root directories will need and judges
// whether the volumes can hold it. KtEstimateDiskUsage makes the context on its first call,
// validates a root, walks it while counting entries into the scan results, turns the counts into
// record sizes and folds these into the running database and temporary requirements. It may be
// called again with the same context for further roots; KtEstimateAllocateUsedSpace then compares
// the requirements with the free space. The context carries the state between the calls, and once
// its bInternalError is set both of them fail.
KT_TRACE_MODULE("KTESTIM ")

namespace {

/* ---- Constants of the size model ------------------------------------------------------------------ */

constexpr uint64 kInodeRecordBase = 131;     /* + name length, every counted entry */
constexpr uint64 kHistoryRecordBase = 123;   /* + name length, every counted entry */
constexpr uint64 kDirectoryRecordBase = 95;  /* + name length, every directory */
constexpr uint64 kDirectoryMapRecord = 20;   /* every directory */
constexpr uint64 kDirectoryPathBase = 19;    /* + relative path length, every directory */
constexpr uint64 kMasterRecord = 36;         /* the history's master record */
constexpr uint64 kBlockSize = 4096;
constexpr uint64 kDigestBytes = 16;          /* a block's digest */
constexpr uint64 kVerifyBytes = 12;          /* a block's verification data */
constexpr uint64 kMegabyte = 1000000;
// A file system with fewer blocks is reported with zero free space, and since PlaceOnVolumes wants
// strictly more room than the need, nothing is ever placed on it.
constexpr uint64 kMinimumVolumeBlocks = 100;
constexpr long kPathSpare = 10;              /* the path buffer grows when fewer bytes would remain */
constexpr long kPathGrowth = 1024;

const char kOneOrMoreErrors[] = "One or more errors occured during estimation.\nPlease examine the relevant log files.";
const char kSufficient[] = "Estimator has found sufficient space for backup";
const char kEstimatorCfg[] = "estimator.cfg";
const char kEstimatorTitle[] = "ESTIMATOR";

/* Volume types by mount type (PATH_MOUNT_...), with their texts. */
const struct {
    long lMountType;
    long lVolumeType;
} gatVolumeTypes[] = {
    {PATH_MOUNT_SPECIAL, KT_VOLUME_SPECIAL},
    {PATH_MOUNT_NFS, KT_VOLUME_REMOTE},
    {PATH_MOUNT_EXCLUDED, KT_VOLUME_EXCLUDED},
    {PATH_MOUNT_UNDER_UNSUPPORTED, KT_VOLUME_UNSUITABLE},
};
const struct {
    long lVolumeType;
    const char *pstrText;
} gatVolumeTexts[] = {
    {KT_VOLUME_SPECIAL, "Special UNIX mount"},
    {KT_VOLUME_REMOTE, "Remote UNIX mount"},
    {KT_VOLUME_NORMAL, "Normal UNIX mount"},
    {KT_VOLUME_EXCLUDED, "Excluded UNIX mount"},
    {KT_VOLUME_UNSUITABLE, "Unsuitable UNIX mount (mounted under special, remote or excluded mount point)"},
};

// Shared by the whole process, not kept per context. While it is set, ScanDirectory calls it for
// an entry between readdir and fstatat.
KtEstimateEntryHookFnT gpfnEntryHook = nullptr;

/* ---- The link map and the mount-point names ------------------------------------------------------- */

struct FileIdS {
    // An inode number is unique only within one file system, so the device has to be part of the
    // identity; otherwise two unrelated files could pass for links of one file.
    uint64 ullDevice;
    uint64 ullInode;
    bool operator==(const FileIdS &t) const { return ullDevice == t.ullDevice && ullInode == t.ullInode; }
};
struct FileIdHash {
    size_t operator()(const FileIdS &t) const
    {
        // Multiplication binds tighter than ^, so the inode is spread first and the device mixed
        // in afterwards. A collision costs time but no correctness, because operator== still
        // compares both numbers.
        return std::hash<uint64>()(t.ullInode * 0x9E3779B97F4A7C15ULL ^ t.ullDevice);
    }
};
using LinkMapT = std::unordered_set<FileIdS, FileIdHash>;

// The transparent hash together with std::equal_to<> lets the set be searched with a
// std::string_view. IsListedMountPoint relies on this to look up the path buffer directly, without
// building a std::string for each subdirectory.
struct NameHash {
    using is_transparent = void;
    size_t operator()(std::string_view s) const { return std::hash<std::string_view>()(s); }
};
using MountNamesT = std::unordered_set<std::string, NameHash, std::equal_to<>>;

// The map lives in the context as an untyped pointer, so the cast here must name the type that
// KtEstimateInitialiseContext created and ContextDestructor deletes. The pointer must not be null;
// KtEstimateLinkMapSize tests that before it calls.
LinkMapT &LinkMap(KtEstimateContextO oContext)
{
    return *static_cast<LinkMapT *>(oContext->oLinkMap);
}

MountNamesT &MountNames(KtEstimateContextO oContext)
{
    return *static_cast<MountNamesT *>(oContext->pMountPointNames);
}

// The two sets are C++ objects made with new, so they need a matching delete here. Deleting a null
// pointer does nothing, which also covers a context whose sets were not created yet.
void ContextDestructor(void *oObject)
{
    auto oContext = static_cast<KtEstimateContextO>(oObject);
    delete static_cast<LinkMapT *>(oContext->oLinkMap);
    delete static_cast<MountNamesT *>(oContext->pMountPointNames);
    oContext->oLinkMap = nullptr;
    oContext->pMountPointNames = nullptr;
}

// Callers hold the context as a void pointer; a null pointer or an object of another type gives
// nullptr here, so the public calls can refuse it before they touch a field.
KtEstimateContextO ContextOf(void *oExtContext)
{
    return oExtContext != nullptr && ObjCheckType(oExtContext, KT_ESTIMATE_CONTEXT_MAGIC)
               ? static_cast<KtEstimateContextO>(oExtContext)
               : nullptr;
}

/* ---- Messages ----------------------------------------------------------------------------------------- */

__attribute__((format(printf, 4, 5))) void Say(KTEstimateMessageFnT pfnMessageCB, long lType, LogLevelE eSev,
                                               const char *pstrFormat, ...)
{
    va_list tArgs;
    va_start(tArgs, pstrFormat);
    // vsnprintf cuts a longer message at 4095 characters and still terminates it, so a very long
    // path shortens the text instead of overrunning the buffer.
    char acText[4096];
    vsnprintf(acText, sizeof acText, pstrFormat, tArgs);
    va_end(tArgs);
    // The trace line is written even when no callback was given, so a silent caller still leaves a
    // record of the estimate.
    TraceMessageInline(1, eSev, eTraceLevelNormal, "Message (%ld, %ld): %s", lType, static_cast<long>(eSev), acText);
    if (pfnMessageCB != nullptr) {
        pfnMessageCB(lType, eSev, acText);
    }
}

/* ---- Small helpers --------------------------------------------------------------------------------- */

std::string Take(char *pstrText)
{
    // Takes over a string from the pool: the text is copied into the std::string before the
    // original is freed, and a null pointer becomes an empty string. The caller must not use the
    // pointer afterwards.
    std::string str = pstrText != nullptr ? pstrText : "";
    MemFree(pstrText);
    return str;
}

// The field owns its text, so the old value is freed before a fresh copy from the default pool
// replaces it. This is what lets ValidateRoot run again for a second root on the same context.
void SetString(char **ppstrField, const std::string &strValue)
{
    MemFree(*ppstrField);
    *ppstrField = StrDuplicateIntoPool(strValue.c_str(), MemGetDefaultPoolId());
}

uint64 SaturatedProduct(uint64 ullA, uint64 ullB)
{
    // The product is formed in 128 bits, where two 64-bit factors cannot overflow, and is then
    // capped. A huge volume therefore shows as UINT64_MAX bytes instead of wrapping round to a
    // small number.
    unsigned __int128 tProduct = static_cast<unsigned __int128>(ullA) * ullB;
    return tProduct > UINT64_MAX ? UINT64_MAX : static_cast<uint64>(tProduct);
}

uint64 RoundUpMegabytes(uint64 ullBytes)
{
    // Testing the remainder avoids adding to ullBytes first, which could overflow near the top of
    // the range. 1000000 bytes give 1, 1000001 give 2 and 0 gives 0.
    return ullBytes / kMegabyte + (ullBytes % kMegabyte != 0 ? 1 : 0);
}

double Megabytes(uint64 ullBytes)
{
    return static_cast<double>(ullBytes) / static_cast<double>(kMegabyte);
}

/* A directory path without its trailing '/' characters ("/" stays "/"). */
std::string WithoutTrailingSlashes(std::string str)
{
    // The size test keeps the last character, so "/a//" becomes "/a", "//" becomes "/" and an
    // empty string stays empty without back() being called on it.
    while (str.size() > 1 && str.back() == '/') {
        str.pop_back();
    }
    return str;
}

/* ---- Volumes ------------------------------------------------------------------------------------------- */

struct VolumeSpaceS {
    uint64 ullFree = 0;
    uint64 ullTotal = 0;
    long lPercent = 0;
};

/*
 * The free space of the file system holding the path.  Nothing is known (all
 * 0) when statvfs fails or the file system has fewer than 100 blocks; a file
 * system without used and without available blocks is 0 % free.
 */
VolumeSpaceS VolumeSpace(const char *pstrPath)
{
    VolumeSpaceS tSpace;
    struct statvfs tInfo;
    int iResult;
    do {
        // An interrupted call is repeated, so a signal does not make the volume look as if nothing
        // were known about it.
        iResult = statvfs(pstrPath, &tInfo);
    } while (iResult != 0 && errno == EINTR);
    if (iResult != 0) {
        TraceMessageInline(2, errno, eTraceLevelNormal, "statvfs of '%s' failed: %s", pstrPath, strerror(errno));
        return tSpace;
    }
    if (tInfo.f_blocks < kMinimumVolumeBlocks) {
        TraceMessageInline(3, 0, eTraceLevelVerbose, "'%s' has only %llu blocks", pstrPath,
                           static_cast<unsigned long long>(tInfo.f_blocks));
        return tSpace;
    }
    // The block counts are in units of f_frsize; f_bsize stands in when a file system reports a
    // fragment size of zero, which would otherwise turn both sizes into 0.
    uint64 ullUnit = tInfo.f_frsize != 0 ? tInfo.f_frsize : tInfo.f_bsize;
    // Guards the unsigned subtraction: a file system reporting more free blocks than blocks counts
    // as having none used, instead of an enormous number.
    uint64 ullUsed = tInfo.f_blocks >= tInfo.f_bfree ? tInfo.f_blocks - tInfo.f_bfree : 0;
    // The percentage rests on f_bavail, the blocks open to ordinary users, while ullFree below
    // rests on f_bfree, which also includes the reserved ones. The two can therefore differ for
    // the same volume.
    tSpace.lPercent = KtEstimateFreePercent(ullUsed, tInfo.f_bavail);
    tSpace.ullFree = SaturatedProduct(tInfo.f_bfree, ullUnit);
    tSpace.ullTotal = SaturatedProduct(tInfo.f_blocks, ullUnit);
    return tSpace;
}

// A mount type missing from the table is a normal volume, the one type PlaceOnVolumes considers. A
// new unsuitable mount type therefore needs its own row in gatVolumeTypes, or space would be
// placed on it.
long VolumeType(long lMountType)
{
    for (const auto &t : gatVolumeTypes) {
        if (t.lMountType == lMountType) {
            return t.lVolumeType;
        }
    }
    return KT_VOLUME_NORMAL;
}

const char *VolumeText(long lVolumeType)
{
    for (const auto &t : gatVolumeTexts) {
        if (t.lVolumeType == lVolumeType) {
            return t.pstrText;
        }
    }
    return "";
}

// Handed to the exclusion code as its warning callback, so complaints about the lists go to the
// trace and do not reach the caller's message callback.
void ExclusionWarning(const char *pstrText, void *)
{
    TraceMessageInline(4, 0, eTraceLevelNormal, "%s", pstrText);
}

/* The volume list of the context from the mount table; FALSE when the table cannot be read. */
bool ListVolumes(KtEstimateContextO oContext, KTEstimateMessageFnT pfnMessageCB, const std::string &strFsExcludeFile)
{
    ListO oFsExclude = ListNewFromPool(OBJ_STRING_MAGIC, MemGetDefaultPoolId());
    if (oFsExclude == nullptr) {
        return false;
    }
    FSysExcludeBuildList(oFsExclude, strFsExcludeFile.c_str(), ExclusionWarning, nullptr);
    Say(pfnMessageCB, KT_ESTIMATE_PROGRESS, eLogLevelInformation, "Scanning system volumes...");
    BooleanT bListed = PathUnixMountPoints(&oContext->oMountPoints, oFsExclude);
    // The exclusion list is needed only while the mount table is read, so it is released before
    // the result is tested and no return below has to do it.
    ObjRelease(oFsExclude);
    if (!bListed) {
        TraceMessageInline(5, 0, eTraceLevelAlways, "The mounted file systems cannot be listed");
        return false;
    }
    for (ListNodeO oNode = oContext->oMountPoints->oFirst; oNode != nullptr; oNode = oNode->oNext) {
        auto oMount = static_cast<PathKtMountPointO>(oNode->oData);
        const char *pstrName = oMount->pstrName != nullptr ? oMount->pstrName : "";
        // Every listed mount is entered here whatever its type, because the walk must stop at
        // normal volumes too. Two mounts at the same place share one entry in this set but still
        // get a DiskInfoS each.
        MountNames(oContext).emplace(pstrName);
        DiskInfoO oDisk = ObjNew(DiskInfoS, KT_DISK_INFO_MAGIC, KT_DISK_INFO_DESCRIPTOR, nullptr, MemGetDefaultPoolId());
        if (oDisk == nullptr) {
            return false;
        }
        // The free space is measured once, when the context is made. PlaceOnVolumes works with
        // this figure, whereas PlaceInstalled measures again.
        VolumeSpaceS tSpace = VolumeSpace(pstrName);
        oDisk->ullFreeSpace = tSpace.ullFree;
        oDisk->ullTotalSpace = tSpace.ullTotal;
        oDisk->lPercent = static_cast<int32_t>(tSpace.lPercent);
        oDisk->lVolumeType = static_cast<int32_t>(VolumeType(oMount->lType));
        oDisk->ptVolName = StrDuplicateIntoPool(pstrName, MemGetDefaultPoolId());
        Say(pfnMessageCB, KT_ESTIMATE_PROGRESS, eLogLevelInformation, "Volume '%s' type %s %s Free Space %ld%%",
            pstrName, VolumeText(oDisk->lVolumeType),
            oMount->pstrFsType != nullptr && *oMount->pstrFsType != '\0' ? oMount->pstrFsType : " ",
            static_cast<long>(oDisk->lPercent));
        // Once the push has succeeded the object belongs to the list; after a failed push it is
        // still owned here and must be released.
        if (!ListPushLastItem(oContext->oVolumes, &oDisk)) {
            ObjRelease(oDisk);
            return false;
        }
    }
    Say(pfnMessageCB, KT_ESTIMATE_PROGRESS, eLogLevelInformation, " ");
    return true;
}

/* ---- Settings ------------------------------------------------------------------------------------------ */

/* estimator.cfg: <home>/config when installed, <home> itself otherwise. */
const char *EstimatorCfgPlace(KtEstimateContextO oContext)
{
    return oContext->bGRAKPresent ? nullptr : ".";
}

uint64 EstimatorNumber(KtEstimateContextO oContext, const char *pstrKey, long lDefault)
{
    long lValue = lDefault;
    CfgLocalGetInteger(&lValue, kEstimatorCfg, kEstimatorTitle, pstrKey, EstimatorCfgPlace(oContext), lDefault);
    // A zero or negative setting becomes 0, so the cast cannot turn a value such as -1 into a huge
    // unsigned size.
    return lValue > 0 ? static_cast<uint64>(lValue) : 0;
}

// Fills the options from one of two sources: the product's own configuration when it is installed,
// estimator.cfg otherwise. bGRAKPresent and bAclsSupported must be set before this runs. It runs
// once per context, so a changed configuration has no effect on later roots.
void ReadSettings(KtEstimateContextO oContext)
{
    ConfigOptionsO oOptions = oContext->oConfigOptions;
    if (oContext->bGRAKPresent) {
        char *pstrChecksums = nullptr;
        CfgGetString(&pstrChecksums, "ketterow.cfg", "Configuration", "Checksums", "HIGH");
        std::string strChecksums = Take(pstrChecksums);
        // Only HIGH and LOW, in any case of letters, switch the checksums on; any other text
        // switches them off.
        oOptions->bBLIEnabled =
            strcasecmp(strChecksums.c_str(), "HIGH") == 0 || strcasecmp(strChecksums.c_str(), "LOW") == 0;
        BooleanT bHistData = FALSE;
        CfgGetBoolean(&bHistData, "ketterow.cfg", "Wex", "GenerateVerifyChecksums", FALSE);
        oOptions->bHistDataEnabled = bHistData ? TRUE : FALSE;
        long lLevel = WexBackupGetDbBackupLevel();
        oOptions->bBLIBackupEnabled = lLevel == WEX_DB_BACKUP_BLI;
        // Any backup level other than NONE counts as a database backup, so at the BLI level both
        // this flag and bBLIBackupEnabled are set, and AddRequirements adds the checksum share on
        // top of the history share.
        oOptions->bDBBackupEnabled = lLevel != WEX_DB_BACKUP_NONE;
    } else {
        BooleanT bValue = TRUE;
        CfgLocalGetBoolean(&bValue, kEstimatorCfg, kEstimatorTitle, "BLI enabled", EstimatorCfgPlace(oContext), TRUE);
        oOptions->bBLIEnabled = bValue ? TRUE : FALSE;
        bValue = FALSE;
        CfgLocalGetBoolean(&bValue, kEstimatorCfg, kEstimatorTitle, "Hist Data enabled", EstimatorCfgPlace(oContext),
                           FALSE);
        oOptions->bHistDataEnabled = bValue ? TRUE : FALSE;
    }
    // The setting is in units of 1000 bytes, in line with the megabyte of 1000000 used in this
    // model: the default 12000 becomes 12000000 bytes and is shown as 12.00 MB.
    oOptions->ullGRAKInstallSize =
        SaturatedProduct(EstimatorNumber(oContext, "Average GRAK installaton size (KB)", 12000), 1000);
    // Without ACL support at the first backup root the average is 0, which later makes the whole
    // ACL share vanish, whatever the configuration says.
    uint64 ullAcl = oContext->bAclsSupported ? EstimatorNumber(oContext, "Average ACL size", 200) : 0;
    // The field has 32 bits, so a larger setting is capped at UINT32_MAX instead of losing its
    // high bits.
    oOptions->ulAveACLSize = static_cast<uint32_t>(std::min<uint64>(ullAcl, UINT32_MAX));
    TraceMessageInline(6, 0, eTraceLevelNormal,
                       "Settings: BLI %d, history data %d, BLI backup %d, DB backup %d, install %llu, ACL %u",
                       oOptions->bBLIEnabled, oOptions->bHistDataEnabled, oOptions->bBLIBackupEnabled,
                       oOptions->bDBBackupEnabled, static_cast<unsigned long long>(oOptions->ullGRAKInstallSize),
                       oOptions->ulAveACLSize);
}

/* Where the exclusion lists are read: <home>/etc when installed, the current directory otherwise. */
std::string ListFile(KtEstimateContextO oContext, const char *pstrName)
{
    if (oContext->bGRAKPresent) {
        return Take(PathHomeBuild("etc", pstrName, nullptr));
    }
    char *pstrCurrent = nullptr;
    PathGetCurrentDirectory(&pstrCurrent);
    std::string strCurrent = Take(pstrCurrent);
    // When the current directory cannot be determined the result is an empty string, not a path
    // such as "/path-exclude.txt" that would point at the root of the file system.
    return strCurrent.empty() ? std::string() : strCurrent + "/" + pstrName;
}

// Builds the context's own exclusion context from the two list files. It is called only when the
// caller supplied none, and a false result makes the creation of the whole context fail.
bool LoadExclusions(KtEstimateContextO oContext, const char *ptBackupRoot)
{
    ListO oPathFiles = ListNewFromPool(OBJ_STRING_MAGIC, MemGetDefaultPoolId());
    if (oPathFiles == nullptr) {
        return false;
    }
    ObjStringO oName = ObjStringNew(ListFile(oContext, "path-exclude.txt").c_str());
    if (oName == nullptr || !ListPushLastItem(oPathFiles, &oName)) {
        // ObjStringNew may have failed, or the push may have; only in the second case is there a
        // string object left to release.
        if (oName != nullptr) {
            ObjRelease(oName);
        }
        ObjRelease(oPathFiles);
        return false;
    }
    std::string strFileExclusions = ListFile(oContext, "file-exclude.txt");
    BooleanT bLoaded = FSUExcludeInitialize(&oContext->oExcludeContext, ptBackupRoot, strFileExclusions.c_str(),
                                            oPathFiles, ExclusionWarning, nullptr);
    ObjRelease(oPathFiles);
    return bLoaded != FALSE;
}

/* ---- The path buffer -------------------------------------------------------------------------------------- */

char *PathData(KtEstimateContextO oContext)
{
    return static_cast<char *>(oContext->tPath.pData);
}

/* Room for lMore further bytes; FALSE when the buffer cannot grow. */
bool PathRoom(KtEstimateContextO oContext, long lMore)
{
    // The used length is the root with its '/' plus the relative path. The test then asks for the
    // new bytes, the terminating zero and the spare. With 1000 bytes used and 20 more wanted, 1031
    // are needed, which exceeds a buffer of 1024.
    long lUsed = oContext->lRootLength + oContext->lPathOffset;
    if (oContext->tPath.pData != nullptr && lUsed + lMore + 1 + kPathSpare <= oContext->tPath.lSize) {
        return true;
    }
    // Growth adds the wanted bytes and a fixed step to the present size, so a deep path does not
    // cause a reallocation for each name. A buffer of 1024 asked for 20 more becomes 2068.
    long lSize = oContext->tPath.lSize + lMore + kPathGrowth;
    auto *pcNew = static_cast<char *>(MemAllocateFromPool(lSize, MemGetDefaultPoolId()));
    if (pcNew == nullptr) {
        return false;
    }
    if (oContext->tPath.pData != nullptr) {
        // The extra byte carries the terminating zero along, so the path stays a valid C string
        // after the move.
        memcpy(pcNew, oContext->tPath.pData, static_cast<size_t>(lUsed) + 1);
    } else {
        pcNew[0] = '\0';
    }
    MemFree(oContext->tPath.pData);
    oContext->tPath.pData = pcNew;
    oContext->tPath.lSize = lSize;
    // ptDirectory points into the buffer, so it has to be set again after the move. Pointers
    // obtained from PathData before this call are invalid as well.
    oContext->ptDirectory = pcNew + oContext->lRootLength;
    return true;
}

/* The buffer holds the root and its '/'; the relative path is empty. */
bool PathStart(KtEstimateContextO oContext)
{
    // The length includes the '/' added below: "/data" gives 6 and the buffer "/data/". For the
    // root "/" ValidateRoot stored an empty ptRoot, so the length is 1 and the buffer holds just
    // "/" and not "//".
    oContext->lRootLength = static_cast<int32_t>(strlen(oContext->ptRoot) + 1);
    oContext->lPathOffset = 0;
    MemFree(oContext->tPath.pData);
    oContext->tPath.lSize = 0;
    if (!PathRoom(oContext, 0)) {
        return false;
    }
    char *pc = PathData(oContext);
    memcpy(pc, oContext->ptRoot, static_cast<size_t>(oContext->lRootLength) - 1);
    pc[oContext->lRootLength - 1] = '/';
    pc[oContext->lRootLength] = '\0';
    oContext->ptDirectory = pc + oContext->lRootLength;
    return true;
}

/* Appends a name to the relative path; the offset to go back to, or -1 when the buffer cannot grow. */
long PathPush(KtEstimateContextO oContext, const char *pstrName, size_t lName)
{
    long lBack = oContext->lPathOffset;
    // The extra byte is for the separator; PathRoom already allows for the terminating zero.
    // ptDirectory must be read after this call, since the buffer may have moved.
    if (!PathRoom(oContext, static_cast<long>(lName) + 1)) {
        return -1;
    }
    char *pc = oContext->ptDirectory + oContext->lPathOffset;
    // The root part already ends in '/', so the first name gets no separator. Pushing "a" and then
    // "bc" gives "a" and "a/bc", with the offsets going from 0 to 1 to 4 and the calls returning 0
    // and 1.
    if (oContext->lPathOffset != 0) {
        *pc++ = '/';
    }
    memcpy(pc, pstrName, lName);
    pc[lName] = '\0';
    oContext->lPathOffset = static_cast<int32_t>(pc + lName - oContext->ptDirectory);
    return lBack;
}

// Cuts the relative path back to the length that the matching PathPush returned. Pushes and pops
// must nest; -1 from a failed push must not be passed in, as it would write before the relative
// path.
void PathPop(KtEstimateContextO oContext, long lBack)
{
    oContext->lPathOffset = static_cast<int32_t>(lBack);
    oContext->ptDirectory[lBack] = '\0';
}

// The view points into the path buffer and is valid only until the next push or pop, so it must
// not be stored.
std::string_view PathView(KtEstimateContextO oContext)
{
    return std::string_view(PathData(oContext), static_cast<size_t>(oContext->lRootLength + oContext->lPathOffset));
}

/* ---- Validation ---------------------------------------------------------------------------------------- */

/* TRUE when the root is the directory or lies inside it. */
bool Inside(const std::string &strRoot, const std::string &strDirectory)
{
    // A product directory that could not be determined is empty and must not match; otherwise the
    // prefix comparison below would hold for any root.
    if (strDirectory.empty()) {
        return false;
    }
    if (strRoot == strDirectory || strDirectory == "/") {
        return true;
    }
    // The character after the prefix must be a '/'. "/var/tmp2" begins with "/var/tmp" but has '2'
    // there, so it is not inside, while "/var/tmp/x" is.
    return strRoot.size() > strDirectory.size() && strRoot.compare(0, strDirectory.size(), strDirectory) == 0 &&
           strRoot[strDirectory.size()] == '/';
}

/* The product's temporary, database and trace directories, without trailing '/'. */
std::vector<std::pair<const char *, std::string>> ProductDirectories()
{
    char *pstrDb = nullptr;
    DbGetHomeDir(&pstrDb);
    char *pstrTrace = nullptr;
    TraceGetHomeDir(&pstrTrace);
    return {{"temporary", WithoutTrailingSlashes(Take(FileGetTmpDir()))},
            {"database", WithoutTrailingSlashes(Take(pstrDb))},
            {"trace", WithoutTrailingSlashes(Take(pstrTrace))}};
}

/* FALSE with *pstrWhy naming the root and what is wrong with it. */
bool ValidateRoot(KtEstimateContextO oContext, const char *ptBackupRoot, std::string *pstrWhy)
{
    /* Every trailing '/' goes: "/a/link//" must not reach lstat as "/a/link/", which follows the link. */
    std::string strRoot = WithoutTrailingSlashes(ptBackupRoot != nullptr ? ptBackupRoot : "");
    if (strRoot.empty() || strRoot[0] != '/') {
        TraceMessageInline(7, 0, eTraceLevelAlways, "Backup root '%s' is not an absolute path", strRoot.c_str());
        *pstrWhy = "Backup root '" + strRoot + "' is not an absolute path";
        return false;
    }
    struct stat tStat;
    if (lstat(strRoot.c_str(), &tStat) != 0) {
        // The error number is saved at once, because the trace call may change errno before the
        // message for the caller is built from it.
        int iError = errno;
        TraceMessageInline(8, iError, eTraceLevelAlways, "lstat of backup root '%s' failed: %s", strRoot.c_str(),
                           strerror(iError));
        *pstrWhy = "Backup root '" + strRoot + "': " + strerror(iError);
        return false;
    }
    if (!S_ISDIR(tStat.st_mode)) {
        TraceMessageInline(9, 0, eTraceLevelAlways, "Backup root '%s' is not a directory", strRoot.c_str());
        *pstrWhy = "Backup root '" + strRoot + "' is not a directory" +
                   (S_ISLNK(tStat.st_mode) ? " (a symbolic link is not followed)" : "");
        return false;
    }
    // Needs the mount list that ListVolumes put into the context, which is one reason why a
    // context is complete before any root is validated.
    if (CheckPathContainsInvalidMountPoint(oContext->oMountPoints, strRoot.c_str(), nullptr)) {
        TraceMessageInline(10, 0, eTraceLevelAlways, "Backup root '%s' is or lies below an unsuitable mount point",
                           strRoot.c_str());
        *pstrWhy = "Backup root '" + strRoot + "' is or lies below an unsuitable mount point";
        return false;
    }
    if (oContext->bGRAKPresent) {
        auto vDirectories = ProductDirectories();
        for (const auto &tDirectory : vDirectories) {
            if (Inside(strRoot, tDirectory.second)) {
                TraceMessageInline(11, 0, eTraceLevelAlways, "Backup root '%s' is in the Ketterow %s directory '%s'",
                                   strRoot.c_str(), tDirectory.first, tDirectory.second.c_str());
                *pstrWhy = "Backup root '" + strRoot + "' is in the Ketterow " + tDirectory.first + " directory '" +
                           tDirectory.second + "'";
                return false;
            }
        }
        // A second loop, entered once the root is known to lie outside all three directories. It
        // excludes them from the walk, so a root such as "/" does not count the product's own
        // working files. A failure here is traced but does not reject the root.
        for (const auto &tDirectory : vDirectories) {
            if (!tDirectory.second.empty() &&
                !FSUExcludeUnNormalizedPath(oContext->oExcludeContext, (tDirectory.second + "/").c_str(), FALSE,
                                            TRUE, FALSE)) {
                TraceMessageInline(12, 0, eTraceLevelNormal, "Cannot exclude the %s directory '%s'", tDirectory.first,
                                   tDirectory.second.c_str());
            }
        }
    }
    SetString(&oContext->ptRealRoot, strRoot);
    // ptRealRoot keeps "/" for messages and for the exclusion list, while ptRoot becomes empty for
    // it, so that PathStart can append its '/' in every case without doubling it.
    SetString(&oContext->ptRoot, strRoot == "/" ? std::string() : strRoot);
    // ScanDirectory compares files with this device, which keeps files of other file systems out
    // of the estimate.
    oContext->ullDeviceId = static_cast<uint64>(tStat.st_dev);
    return true;
}

/* ---- The walk ---------------------------------------------------------------------------------------------- */

void CountEntry(ScanResultsO oScan, uint64 ullName)
{
    // Files and directories both pass through here, so these sums cover every counted entry. A
    // name of 10 bytes adds 141 to the inode records and 133 to the history records.
    oScan->ulIncInodeRecords++;
    oScan->ullIncInodeRecSize += ullName + kInodeRecordBase;
    oScan->ullIncHistRecSize += ullName + kHistoryRecordBase;
}

void CountDirectory(KtEstimateContextO oContext, uint64 ullName)
{
    ScanResultsO oScan = oContext->oScanResults;
    CountEntry(oScan, ullName);
    // The path buffer still ends at the parent, so the length of the new directory's relative path
    // is computed instead of read. Below "a/b" a directory "cd" gives 3 + 1 + 2 = 6, the length of
    // "a/b/cd"; directly below the root there is no separator and the result is 2.
    uint64 ullRelative = (oContext->lPathOffset != 0 ? static_cast<uint64>(oContext->lPathOffset) + 1 : 0) + ullName;
    oScan->ulIncDirs++;
    oScan->ullIncDirRecSize += ullName + kDirectoryRecordBase;
    oScan->ullIncDirRecMapSize += kDirectoryMapRecord;
    oScan->ullIncDirPathRecSize += ullRelative + kDirectoryPathBase;
}

// The entry records are counted for each name, but the checksum data once per file, as links share
// their data. The link map lives as long as the context, so a file linked under two roots of one
// estimate adds its blocks only for the first.
void CountFile(KtEstimateContextO oContext, uint64 ullName, const struct stat &tStat)
{
    ScanResultsO oScan = oContext->oScanResults;
    CountEntry(oScan, ullName);
    oScan->ulIncFiles++;
    /* A further link of a file already counted adds no block data; a file with one link is met once. */
    if (tStat.st_nlink > 1 &&
        !LinkMap(oContext).insert({static_cast<uint64>(tStat.st_dev), static_cast<uint64>(tStat.st_ino)}).second) {
        return;
    }
    // Device nodes have no data of their own and a negative size is not usable; both count as 0
    // bytes. A symbolic link has its target's length as size and so takes part as one block.
    uint64 ullSize = S_ISCHR(tStat.st_mode) || S_ISBLK(tStat.st_mode) || tStat.st_size < 0
                         ? 0
                         : static_cast<uint64>(tStat.st_size);
    // A partly filled last block counts as a whole one: 10000 bytes are 2 full blocks and a rest,
    // so 3 blocks, which add 48 bytes of digests and, with history data enabled, 36 bytes of
    // verification data.
    uint64 ullBlocks = ullSize / kBlockSize + (ullSize % kBlockSize != 0 ? 1 : 0);
    if (oContext->oConfigOptions->bBLIEnabled) {
        oScan->ullIncChecksumSize += ullBlocks * kDigestBytes;
    }
    if (oContext->oConfigOptions->bHistDataEnabled) {
        oScan->ullIncChecksumSize += ullBlocks * kVerifyBytes;
    }
}

/* TRUE when the entry of the current directory is the mount point of a listed mount. */
bool IsListedMountPoint(KtEstimateContextO oContext, const char *pstrName, size_t lName)
{
    long lBack = PathPush(oContext, pstrName, lName);
    if (lBack < 0) {
        return false;
    }
    // The mount names are absolute, so the name is pushed for a moment to get the full path. The
    // pop must follow on every way out, because ScanDirectory expects the buffer to hold its own
    // directory.
    bool bFound = MountNames(oContext).find(PathView(oContext)) != MountNames(oContext).end();
    PathPop(oContext, lBack);
    return bFound;
}

/*
 * Reads the directory of the path buffer, counting its entries and
 * collecting its subdirectories into vSubdirectories.  A directory that
 * cannot be opened counts nothing; an entry that vanished before its lstat
 * is passed over; any other failed lstat ends the directory and enters
 * none of its subdirectories.
 */
void ScanDirectory(KtEstimateContextO oContext, ListO oExclusionList, std::vector<std::string> &vSubdirectories)
{
    // Valid only until the entry loop: IsListedMountPoint pushes names and may move the buffer.
    // Messages inside the loop therefore ask PathData again, and this pointer must not be used
    // there.
    const char *pstrPath = PathData(oContext);
    int iFd;
    do {
        // O_NOFOLLOW makes the open fail when a subdirectory was replaced by a symbolic link after
        // it was listed, so the walk is not led out of the tree.
        iFd = open(pstrPath, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    } while (iFd < 0 && errno == EINTR);
    if (iFd < 0) {
        TraceMessageInline(13, errno, eTraceLevelNormal, "Cannot open directory '%s': %s", pstrPath, strerror(errno));
        return;
    }
    DIR *pDir = fdopendir(iFd);
    if (pDir == nullptr) {
        TraceMessageInline(14, errno, eTraceLevelNormal, "Cannot read directory '%s': %s", pstrPath, strerror(errno));
        // fdopendir did not take the descriptor over, so it is closed here. After success it
        // belongs to pDir and closedir closes it; a separate close would then be an error.
        close(iFd);
        return;
    }
    for (;;) {
        // readdir returns a null pointer both at the end and on failure, and leaves errno alone at
        // the end. Clearing it before each call is what tells the two apart.
        errno = 0;
        struct dirent *ptEntry = readdir(pDir);
        if (ptEntry == nullptr) {
            if (errno != 0) {
                TraceMessageInline(15, errno, eTraceLevelNormal, "Reading directory '%s' failed: %s",
                                   PathData(oContext), strerror(errno));
            }
            break;
        }
        const char *pstrName = ptEntry->d_name;
        if (pstrName[0] == '.' && (pstrName[1] == '\0' || (pstrName[1] == '.' && pstrName[2] == '\0'))) {
            continue;
        }
        if (gpfnEntryHook != nullptr) {
            gpfnEntryHook(PathData(oContext), pstrName);
        }
        struct stat tStat;
        // The name is resolved against the open directory, so a rename further up the path does no
        // harm, and a symbolic link is described itself instead of its target.
        if (fstatat(iFd, pstrName, &tStat, AT_SYMLINK_NOFOLLOW) != 0) {
            if (errno == ENOENT) {
                TraceMessageInline(16, errno, eTraceLevelNormal, "'%s' in '%s' vanished before its lstat", pstrName,
                                   PathData(oContext));
                continue;
            }
            TraceMessageInline(17, errno, eTraceLevelAlways, "lstat of '%s' in '%s' failed: %s", pstrName,
                               PathData(oContext), strerror(errno));
            // ScanRoot enters whatever is left in this vector, so emptying it stops the descent
            // here. Entries counted before the failure stay counted.
            vSubdirectories.clear();
            break;
        }
        size_t lName = strlen(pstrName);
        bool bDirectory = S_ISDIR(tStat.st_mode);
        // The exclusion test comes before the mount-point and type tests, so an excluded mount
        // point is counted as an excluded directory. Without a list for this directory nothing in
        // it is excluded.
        if (oExclusionList != nullptr &&
            FSUExcludeExcludedName(oContext->oExcludeContext, oExclusionList, pstrName, bDirectory ? TRUE : FALSE)) {
            ScanResultsO oScan = oContext->oScanResults;
            (bDirectory ? oScan->ulIncExcludedDirs : oScan->ulIncExcludedFiles)++;
            continue;
        }
        if (bDirectory) {
            // A mounted file system below the root is left out entirely: it is neither counted nor
            // queued.
            if (IsListedMountPoint(oContext, pstrName, lName)) {
                TraceMessageInline(18, 0, eTraceLevelVerbose, "Mount point '%s' in '%s' skipped", pstrName,
                                   PathData(oContext));
                continue;
            }
            CountDirectory(oContext, lName);
            // The name is copied, because the dirent belongs to pDir and may be overwritten by the
            // next readdir. The subdirectory is entered after this directory is closed, so the
            // depth of the tree does not use up descriptors.
            vSubdirectories.emplace_back(pstrName, lName);
            continue;
        }
        if (!S_ISREG(tStat.st_mode) && !S_ISLNK(tStat.st_mode) && !S_ISFIFO(tStat.st_mode) &&
            !S_ISCHR(tStat.st_mode) && !S_ISBLK(tStat.st_mode)) {
            continue;
        }
        // Reached by everything that is not a directory; directories were dealt with above and are
        // judged by the mount list, not by their device.
        if (static_cast<uint64>(tStat.st_dev) != oContext->ullDeviceId) {
            continue;
        }
        CountFile(oContext, lName, tStat);
    }
    closedir(pDir);
}

/* Serves the message loop once when a message waits; false when a handler ended the wait. */
bool PollBetweenDirectories(KtEstimateContextO oContext)
{
    if (!MsgPending() || MsgWaitPoll()) {
        return true;
    }
    TraceMessageInline(19, 0, eTraceLevelAlways, "Got fatal message Path Scan");
    // Both flags are needed: bInternalError blocks further use of the context, and
    // bStoppedByMessage lets KtEstimateStoppedByMessage tell this stop from a real failure.
    oContext->bInternalError = TRUE;
    oContext->bStoppedByMessage = TRUE;
    return false;
}

/* One directory whose subdirectories are being entered. */
struct FrameS {
    std::vector<std::string> vSubdirectories;
    // Index of the next subdirectory to enter; the frame is finished when it reaches the size of
    // the vector.
    size_t lNext = 0;
    ListO oExclusionList = nullptr; /* owned */
    long lBack = 0;                 /* the relative path's length before this directory */
};

// FrameS has no destructor that releases the list, so frames can be moved on the stack without a
// double release. In return every frame must pass through here exactly once.
void ReleaseFrame(FrameS &tFrame)
{
    if (tFrame.oExclusionList != nullptr) {
        ObjRelease(tFrame.oExclusionList);
    }
}

/* The walk of the root in the path buffer; FALSE when it was stopped. */
bool ScanRoot(KtEstimateContextO oContext)
{
    // An explicit stack replaces recursion, so a very deep tree cannot exhaust the call stack. The
    // first frame stands for the root itself, with an empty relative path.
    std::vector<FrameS> vStack(1);
    ListO oRootList = nullptr;
    if (FSUExcludeRootList(&oRootList, oContext->oExcludeContext, oContext->ptRealRoot)) {
        vStack[0].oExclusionList = oRootList;
    }
    bool bDone = PollBetweenDirectories(oContext);
    if (bDone) {
        ScanDirectory(oContext, vStack[0].oExclusionList, vStack[0].vSubdirectories);
    }
    // Depth first: with "a" and "b" in the root and "c" in "a", the directories are read in the
    // order root, a, a/c, b. The path buffer always matches the frame on top of the stack.
    while (bDone && !vStack.empty()) {
        FrameS &tTop = vStack.back();
        if (tTop.lNext == tTop.vSubdirectories.size()) {
            // Goes back to the parent's path before the frame that knows the length is destroyed.
            // For the root frame lBack is 0, which leaves the relative path empty.
            PathPop(oContext, tTop.lBack);
            ReleaseFrame(tTop);
            vStack.pop_back();
            continue;
        }
        // The name and tTop are references into the stack, which push_back at the end of the loop
        // may reallocate. They must not be used after it.
        const std::string &strName = tTop.vSubdirectories[tTop.lNext++];
        FrameS tChild;
        ListO oChildList = nullptr;
        // A child's exclusion list is derived from its parent's, so below a directory without a
        // list there is none either.
        if (tTop.oExclusionList != nullptr &&
            FSUExcludeGetChildList(&oChildList, oContext->oExcludeContext, tTop.oExclusionList, strName.c_str())) {
            tChild.oExclusionList = oChildList;
        }
        tChild.lBack = PathPush(oContext, strName.c_str(), strName.size());
        // The child is not on the stack yet, so on this way out its path and its list have to be
        // undone by hand; the loop after the walk releases only frames that were pushed.
        if (tChild.lBack < 0 || !PollBetweenDirectories(oContext)) {
            if (tChild.lBack >= 0) {
                PathPop(oContext, tChild.lBack);
            }
            ReleaseFrame(tChild);
            // Stays true when a message stopped the walk, as PollBetweenDirectories has already
            // set bInternalError and the return below tests that too. It becomes false when the
            // buffer could not grow, and then the flag is set here.
            bDone = tChild.lBack >= 0;
            if (!bDone) {
                oContext->bInternalError = TRUE;
            }
            break;
        }
        ScanDirectory(oContext, tChild.oExclusionList, tChild.vSubdirectories);
        // The move leaves the list pointer in tChild as well, but the pushed frame owns it now, so
        // tChild must not be released.
        vStack.push_back(std::move(tChild));
    }
    // Releases the lists of frames left over by an early end; after a complete walk the stack is
    // empty.
    for (FrameS &tFrame : vStack) {
        ReleaseFrame(tFrame);
    }
    return bDone && !oContext->bInternalError;
}

/* ---- The size model ------------------------------------------------------------------------------------ */

void PredictRoot(KtEstimateContextO oContext)
{
    ScanResultsO oScan = oContext->oScanResults;
    PredictResultsO oPredict = oContext->oPredictResults;
    ConfigOptionsO oOptions = oContext->oConfigOptions;
    // These fields are overwritten for each root and describe the latest one only. The running
    // requirements are kept in separate fields that AddRequirements updates.
    oPredict->ulFiles = oScan->ulIncFiles;
    oPredict->ulDirectories = oScan->ulIncDirs;
    oPredict->ulExcludedFiles = oScan->ulIncExcludedFiles;
    oPredict->ulExcludedDirectories = oScan->ulIncExcludedDirs;
    // With history data enabled an entry needs a second history record, so 500 counted entries
    // give 1000.
    oPredict->ulHistoryRecords = oScan->ulIncInodeRecords * (oOptions->bHistDataEnabled ? 2 : 1);
    // ACLs contribute only with history data enabled. The cast makes the multiplication 64 bits
    // wide, so many entries times a large average do not wrap at 32 bits.
    oPredict->ullTotalACLSize =
        oOptions->bHistDataEnabled ? static_cast<uint64>(oScan->ulIncInodeRecords) * oOptions->ulAveACLSize : 0;
    oPredict->ullTotalChecksumSize = oScan->ullIncChecksumSize;
    oPredict->ullTotalInodeRecSize = oScan->ullIncInodeRecSize;
    oPredict->ullTotalHistRecSize = oScan->ullIncHistRecSize + kMasterRecord;
    oPredict->ullTotalDirRecSize = oScan->ullIncDirRecSize;
    oPredict->ullTotalDirPathRecSize = oScan->ullIncDirPathRecSize;
    oPredict->ullTotalDirRecMapSize = oScan->ullIncDirRecMapSize;
    oPredict->ullGRAKInstallSize = oOptions->ullGRAKInstallSize;
}

// Folds one root's figures into the requirements of the whole estimate and reports the new totals.
// It must run once per scanned root, after PredictRoot, because a second call for the same root
// would add its database share again.
void AddRequirements(KtEstimateContextO oContext, KTEstimateMessageFnT pfnMessageCB)
{
    PredictResultsO oPredict = oContext->oPredictResults;
    ConfigOptionsO oOptions = oContext->oConfigOptions;
    uint64 ullI = oPredict->ullTotalInodeRecSize;
    uint64 ullD = oPredict->ullTotalDirRecSize;
    uint64 ullP = oPredict->ullTotalDirPathRecSize;
    uint64 ullH = oPredict->ullTotalHistRecSize;
    uint64 ullA = oPredict->ullTotalACLSize;
    uint64 ullC = oPredict->ullTotalChecksumSize;
    uint64 ullSum = ullI + ullD + ullP + ullH + ullA + ullC;
    // The database keeps the records of every root, so their sums add up. The first root replaces
    // the value instead of adding to it.
    oPredict->ullDatabaseSpaceRequired = oContext->bAnalysisPerformed ? oPredict->ullDatabaseSpaceRequired + ullSum
                                                                      : ullSum;
    // The starting point is twice the largest of the six sizes. With inodes 1000, directories 200,
    // paths 100, history 900, no ACLs and checksums 4800 this is 9600.
    uint64 ullBase = 2 * std::max({ullI, ullD, ullP, ullH, ullA, ullC});
    if (oOptions->bDBBackupEnabled) {
        // One and a half times the history, plus half the checksums for a BLI backup. In the same
        // example that is 900 + 450 + 2400 = 3750, so the 9600 stands.
        uint64 ullDbBackup = ullH + ullH / 2 + (oOptions->bBLIBackupEnabled ? ullC / 2 : 0);
        ullBase = std::max(ullBase, ullDbBackup);
    }
    uint64 ullTemp = ullBase + ullI + ullD + ullH;
    // Unlike the database share, temporary space is not added up: the most demanding root decides.
    // The example needs 9600 + 1000 + 200 + 900 = 11700 bytes, and a later root that needs 5000
    // changes nothing.
    oPredict->ullTempSpaceRequired = oContext->bAnalysisPerformed ? std::max(oPredict->ullTempSpaceRequired, ullTemp)
                                                                  : ullTemp;
    if (!oContext->bGRAKPresent && oContext->bIncludeGRAK) {
        oPredict->ullInstallSpaceRequired = oOptions->ullGRAKInstallSize;
    }
    // Set only after both requirements are computed, because they use it to recognize the first
    // root.
    oContext->bAnalysisPerformed = TRUE;
    TraceMessageInline(20, 0, eTraceLevelNormal,
                       "Root figures: inodes %llu, directories %llu, paths %llu, history %llu, ACLs %llu, "
                       "checksums %llu",
                       static_cast<unsigned long long>(ullI), static_cast<unsigned long long>(ullD),
                       static_cast<unsigned long long>(ullP), static_cast<unsigned long long>(ullH),
                       static_cast<unsigned long long>(ullA), static_cast<unsigned long long>(ullC));

    Say(pfnMessageCB, KT_ESTIMATE_PROGRESS, eLogLevelInformation, "Estimated space requirements so far:");
    if (oPredict->ullInstallSpaceRequired != 0) {
        Say(pfnMessageCB, KT_ESTIMATE_PROGRESS, eLogLevelInformation, "Installation: %.2f MB",
            Megabytes(oPredict->ullInstallSpaceRequired));
    }
    Say(pfnMessageCB, KT_ESTIMATE_PROGRESS, eLogLevelInformation, "Database: %.2f MB",
        Megabytes(oPredict->ullDatabaseSpaceRequired));
    Say(pfnMessageCB, KT_ESTIMATE_PROGRESS, eLogLevelInformation, "Temp: %.2f MB",
        Megabytes(oPredict->ullTempSpaceRequired));
    Say(pfnMessageCB, KT_ESTIMATE_PROGRESS, eLogLevelInformation, "%s", "");
}

/* ---- Placement ------------------------------------------------------------------------------------------- */

/* The lines for a volume that lacks room; the database volume's lead line is information, the temp one's a warning. */
void LacksRoom(KTEstimateMessageFnT pfnMessageCB, bool bDatabase, uint64 ullNeed, uint64 ullFree)
{
    Say(pfnMessageCB, KT_ESTIMATE_PROGRESS, bDatabase ? eLogLevelInformation : eLogLevelWarning, " ");
    Say(pfnMessageCB, KT_ESTIMATE_RESULT, eLogLevelWarning,
        "Based on your GRAK settings and data to be backed up, GRAK requires");
    // The need is rounded up and the free space below is rounded down, so the message never shows
    // a shortage as smaller than it is.
    Say(pfnMessageCB, KT_ESTIMATE_RESULT, eLogLevelWarning, "%llu MB of disk space on the %s volume.",
        static_cast<unsigned long long>(RoundUpMegabytes(ullNeed)), bDatabase ? "Database" : "Temp");
    Say(pfnMessageCB, KT_ESTIMATE_RESULT, eLogLevelWarning, "You currently have %llu MB free space.",
        static_cast<unsigned long long>(ullFree / kMegabyte));
}

/* Stats a product directory; its device, or false after the error line. */
bool ProductDirectory(KtEstimateContextO oContext, KTEstimateMessageFnT pfnMessageCB, const std::string &strPath,
                      const char *pstrMissing, const char *pstrNoStat, dev_t *ptDevice)
{
    if (strPath.empty()) {
        Say(pfnMessageCB, KT_ESTIMATE_PROGRESS, eLogLevelError, "%s", pstrMissing);
        oContext->bInternalError = TRUE;
        return false;
    }
    struct stat tStat;
    if (stat(strPath.c_str(), &tStat) != 0) {
        TraceMessageInline(21, errno, eTraceLevelAlways, "stat of '%s' failed: %s", strPath.c_str(), strerror(errno));
        Say(pfnMessageCB, KT_ESTIMATE_PROGRESS, eLogLevelError, "%s", pstrNoStat);
        oContext->bInternalError = TRUE;
        return false;
    }
    *ptDevice = tStat.st_dev;
    return true;
}

/* Installed: the temporary and database directories of the product. */
bool PlaceInstalled(KtEstimateContextO oContext, KTEstimateMessageFnT pfnMessageCB)
{
    PredictResultsO oPredict = oContext->oPredictResults;
    dev_t tTempDevice = 0;
    dev_t tDbDevice = 0;
    std::string strTemp = Take(FileGetTmpDir());
    if (!ProductDirectory(oContext, pfnMessageCB, strTemp, "Failed to locate Ketterow temporary directory - Exiting",
                          "Failed to stat Temporary directory - exiting", &tTempDevice)) {
        return false;
    }
    char *pstrDb = nullptr;
    DbGetHomeDir(&pstrDb);
    std::string strDb = Take(pstrDb);
    if (!ProductDirectory(oContext, pfnMessageCB, strDb, "Failed to locate Ketterow database directory - Exiting",
                          "Failed to stat Database Directory - Exiting", &tDbDevice)) {
        return false;
    }
    uint64 ullDbFree = VolumeSpace(strDb.c_str()).ullFree;
    // On one shared file system both requirements compete for the same room, so their sum is
    // compared. Two separate tests could each pass although the volume cannot hold both.
    if (tTempDevice == tDbDevice) {
        uint64 ullNeed = oPredict->ullDatabaseSpaceRequired + oPredict->ullTempSpaceRequired;
        if (ullNeed > ullDbFree) {
            LacksRoom(pfnMessageCB, true, ullNeed, ullDbFree);
            oContext->bInternalError = TRUE;
            return false;
        }
        return true;
    }
    bool bFits = true;
    // A shortage here does not return at once, so that one on the temporary volume is reported by
    // the same call. A need equal to the free space still fits.
    if (oPredict->ullDatabaseSpaceRequired > ullDbFree) {
        LacksRoom(pfnMessageCB, true, oPredict->ullDatabaseSpaceRequired, ullDbFree);
        bFits = false;
    }
    uint64 ullTempFree = VolumeSpace(strTemp.c_str()).ullFree;
    if (oPredict->ullTempSpaceRequired > ullTempFree) {
        LacksRoom(pfnMessageCB, false, oPredict->ullTempSpaceRequired, ullTempFree);
        oContext->bInternalError = TRUE;
        bFits = false;
    }
    return bFits;
}

/* Not installed: the normal volumes in mount-table order, each taking what fits. */
bool PlaceOnVolumes(KtEstimateContextO oContext, KTEstimateMessageFnT pfnMessageCB)
{
    PredictResultsO oPredict = oContext->oPredictResults;
    // When the installation is not part of the estimate it counts as placed from the start, so it
    // takes no room and the loop does not wait for it.
    bool bInstallPlaced = !oContext->bIncludeGRAK;
    bool bDbPlaced = false;
    bool bTempPlaced = false;
    DiskInfoO oDisk = nullptr;
    // The tests for unplaced needs come first, so no volume is popped once everything has its
    // place. Popping consumes the context's list: a later call sees only the volumes that are
    // left.
    while (!(bInstallPlaced && bDbPlaced && bTempPlaced) && ListPopFirstItem(oContext->oVolumes, &oDisk)) {
        if (oDisk->lVolumeType == KT_VOLUME_NORMAL) {
            const char *pstrName = oDisk->ptVolName != nullptr ? oDisk->ptVolName : "";
            uint64 ullRoom = oDisk->ullFreeSpace;
            if (!bInstallPlaced && ullRoom > oPredict->ullInstallSpaceRequired) {
                Say(pfnMessageCB, KT_ESTIMATE_RESULT, eLogLevelInformation,
                    "'%s' is suitable for 'Installation requirements'", pstrName);
                // Room given away is no longer offered to the next requirement. With 30 MB free,
                // 12 for the installation and 10 for the database, 8 remain; temporary space of 9
                // MB then has to go to a later volume.
                ullRoom -= oPredict->ullInstallSpaceRequired;
                bInstallPlaced = true;
            }
            if (!bDbPlaced && ullRoom > oPredict->ullDatabaseSpaceRequired) {
                Say(pfnMessageCB, KT_ESTIMATE_RESULT, eLogLevelInformation,
                    "'%s' is suitable for 'Database requirements'", pstrName);
                ullRoom -= oPredict->ullDatabaseSpaceRequired;
                bDbPlaced = true;
            }
            if (!bTempPlaced && ullRoom > oPredict->ullTempSpaceRequired) {
                Say(pfnMessageCB, KT_ESTIMATE_RESULT, eLogLevelInformation,
                    "'%s' is suitable for 'Temporary space requirements'", pstrName);
                bTempPlaced = true;
            }
        }
        // Popping handed the object over to this loop, so it is released here for skipped volume
        // types as well.
        ObjRelease(oDisk);
    }
    if (bInstallPlaced && bDbPlaced && bTempPlaced) {
        return true;
    }
    Say(pfnMessageCB, KT_ESTIMATE_RESULT, eLogLevelWarning, "Insufficient space for backup");
    return false;
}

} // namespace

/* ---- Interfaces ------------------------------------------------------------------------------------------ */

BooleanT KtEstimateInitialiseContext(void **poContext, BooleanT bGRAKPresent, BooleanT bIncludeGRAK,
                                     KTEstimateMessageFnT pfnMessageCB, void *oExcludeContext,
                                     const char *ptBackupRoot)
{
    if (poContext == nullptr) {
        return FALSE;
    }
    MemPoolIdT tPool = MemGetDefaultPoolId();
    KtEstimateContextO oContext = ObjNew(KtEstimateContextS, KT_ESTIMATE_CONTEXT_MAGIC, KT_ESTIMATE_CONTEXT_DESCRIPTOR,
                                         ContextDestructor, tPool);
    if (oContext == nullptr) {
        return FALSE;
    }
    oContext->oScanResults = ObjNew(ScanResultsS, KT_SCAN_RESULTS_MAGIC, KT_SCAN_RESULTS_DESCRIPTOR, nullptr, tPool);
    oContext->oConfigOptions =
        ObjNew(ConfigOptionsS, KT_CONFIG_OPTIONS_MAGIC, KT_CONFIG_OPTIONS_DESCRIPTOR, nullptr, tPool);
    oContext->oPredictResults =
        ObjNew(PredictResultsS, KT_PREDICT_RESULTS_MAGIC, KT_PREDICT_RESULTS_DESCRIPTOR, nullptr, tPool);
    oContext->oVolumes = ListNewFromPool(KT_DISK_INFO_MAGIC, tPool);
    // The sets exist before anything can fail below, and ListVolumes fills the mount names through
    // MountNames, which needs a valid pointer.
    oContext->oLinkMap = new LinkMapT();
    oContext->pMountPointNames = new MountNamesT();
    oContext->bGRAKPresent = bGRAKPresent ? TRUE : FALSE;
    oContext->bIncludeGRAK = bIncludeGRAK ? TRUE : FALSE;
    TraceMessageInline(23, 0, eTraceLevelNormal, "New estimate: installed %d, installation package %d",
                       oContext->bGRAKPresent, oContext->bIncludeGRAK);
    bool bMade = oContext->oScanResults != nullptr && oContext->oConfigOptions != nullptr &&
                 oContext->oPredictResults != nullptr && oContext->oVolumes != nullptr;
    if (bMade) {
        // Has to be known before ReadSettings, which derives the ACL size from it. It is
        // determined once, from the root given here, and holds for later roots of the same
        // context.
        oContext->bAclsSupported = ptBackupRoot != nullptr && WexAclsAvailable(ptBackupRoot) ? TRUE : FALSE;
        if (oExcludeContext != nullptr && ObjCheckType(oExcludeContext, FSU_EXCLUDE_CONTEXT_MAGIC)) {
            // The context takes a reference of its own, so the caller keeps the one it had and
            // stays responsible for it.
            ObjIncRefCount(oExcludeContext);
            oContext->oExcludeContext = oExcludeContext;
        } else {
            bMade = LoadExclusions(oContext, ptBackupRoot);
        }
    }
    if (bMade) {
        ReadSettings(oContext);
        bMade = ListVolumes(oContext, pfnMessageCB, ListFile(oContext, "file-system-exclude.txt"));
    }
    if (!bMade) {
        TraceMessageInline(22, 0, eTraceLevelAlways, "The estimate's context could not be made");
        // Releasing the context runs ContextDestructor and frees the two sets. *poContext is
        // assigned only on success, so after a failure the caller's pointer is unchanged.
        ObjRelease(oContext);
        return FALSE;
    }
    *poContext = oContext;
    return TRUE;
}

// Estimates one root and adds it to the context. When *poExtContext is null a context is created
// and handed back, even if a later step fails; otherwise the two flags and the exclusion context
// are ignored, as they were fixed at creation.
BooleanT KtEstimateDiskUsage(const char *ptBackupRoot, BooleanT bGRAKPresent, BooleanT bIncludeGRAK,
                             KTEstimateMessageFnT pfnMessageCB, void *oExcludeContext, void **poExtContext)
{
    if (poExtContext == nullptr) {
        return FALSE;
    }
    if (*poExtContext == nullptr && !KtEstimateInitialiseContext(poExtContext, bGRAKPresent, bIncludeGRAK,
                                                                 pfnMessageCB, oExcludeContext, ptBackupRoot)) {
        Say(pfnMessageCB, KT_ESTIMATE_RESULT, eLogLevelError, "Estimator failed to initialise context");
        Say(pfnMessageCB, KT_ESTIMATE_RESULT, eLogLevelError, "%s", kOneOrMoreErrors);
        return FALSE;
    }
    KtEstimateContextO oContext = ContextOf(*poExtContext);
    // One failed root spoils the whole estimate, since totals without it would be too low. The
    // caller needs a new context to start again.
    if (oContext == nullptr || oContext->bInternalError) {
        Say(pfnMessageCB, KT_ESTIMATE_RESULT, eLogLevelError, "%s", kOneOrMoreErrors);
        return FALSE;
    }
    std::string strWhy;
    if (!ValidateRoot(oContext, ptBackupRoot, &strWhy)) {
        oContext->bInternalError = TRUE;
        Say(pfnMessageCB, KT_ESTIMATE_RESULT, eLogLevelError, "Estimator failed to validate the backup root");
        Say(pfnMessageCB, KT_ESTIMATE_RESULT, eLogLevelError, "%s", strWhy.c_str());
        Say(pfnMessageCB, KT_ESTIMATE_RESULT, eLogLevelError, "%s", kOneOrMoreErrors);
        return FALSE;
    }
    // The counts start at zero for each root, while the requirements and the link map deliberately
    // carry over.
    memset(oContext->oScanResults, 0, sizeof *oContext->oScanResults);
    Say(pfnMessageCB, KT_ESTIMATE_PROGRESS, eLogLevelInformation, "Examining '%s'...\n",
        oContext->ptRealRoot);
    bool bScanned = PathStart(oContext) && ScanRoot(oContext);
    // The buffer is dropped after a good and after a failed walk alike. The pointer into it and
    // the lengths are reset with it, so nothing refers to the freed memory.
    MemFree(oContext->tPath.pData);
    oContext->tPath.lSize = 0;
    oContext->ptDirectory = nullptr;
    oContext->lPathOffset = 0;
    if (!bScanned) {
        oContext->bInternalError = TRUE;
        Say(pfnMessageCB, KT_ESTIMATE_RESULT, eLogLevelError, "Estimator failed to scan backup path");
        Say(pfnMessageCB, KT_ESTIMATE_RESULT, eLogLevelError, "%s", kOneOrMoreErrors);
        return FALSE;
    }
    PredictRoot(oContext);
    AddRequirements(oContext, pfnMessageCB);
    MemFree(oContext->ptRoot);
    return TRUE;
}

// Called after the roots were estimated. An installed product is judged by its own directories,
// otherwise the listed volumes are tried in order. FALSE can mean a shortage as well as an
// internal error.
BooleanT KtEstimateAllocateUsedSpace(void *oExtContext, KTEstimateMessageFnT pfnMessageCB)
{
    KtEstimateContextO oContext = ContextOf(oExtContext);
    if (oContext == nullptr) {
        return FALSE;
    }
    Say(pfnMessageCB, KT_ESTIMATE_PROGRESS, eLogLevelInformation, "Analyzing space requirements...");
    bool bFits = false;
    if (!oContext->bInternalError) {
        bFits = oContext->bGRAKPresent ? PlaceInstalled(oContext, pfnMessageCB) : PlaceOnVolumes(oContext, pfnMessageCB);
    }
    // Tested after the placement and not only before it, because PlaceInstalled can set the flag
    // itself.
    if (oContext->bInternalError) {
        Say(pfnMessageCB, KT_ESTIMATE_RESULT, eLogLevelError, "%s", kOneOrMoreErrors);
        return FALSE;
    }
    if (bFits) {
        Say(pfnMessageCB, KT_ESTIMATE_RESULT, eLogLevelInformation, "%s", kSufficient);
    }
    return bFits ? TRUE : FALSE;
}

// Tells a stop by a message handler apart from other failures of KtEstimateDiskUsage, which
// returns FALSE for both. A null pointer or a foreign object gives FALSE.
BooleanT KtEstimateStoppedByMessage(void *oExtContext)
{
    KtEstimateContextO oContext = ContextOf(oExtContext);
    return oContext != nullptr && oContext->bStoppedByMessage ? TRUE : FALSE;
}

// A null pointer switches the hook off again. The variable has no lock, so it should be set while
// no walk is running.
void KtEstimateSetEntryHook(KtEstimateEntryHookFnT pfnHook)
{
    gpfnEntryHook = pfnHook;
}

// The used share is rounded up, so the free share is rounded down: 1 used and 2 available give
// (100 + 2) / 3 = 34 % used and 66 % free. A nearly full volume with 999 used and 1 available
// shows 0 %. The 128-bit arithmetic keeps the sum and the factor 100 from overflowing.
long KtEstimateFreePercent(uint64 ullUsed, uint64 ullAvailable)
{
    unsigned __int128 tUsable = static_cast<unsigned __int128>(ullUsed) + ullAvailable;
    if (tUsable == 0) {
        return 0;
    }
    unsigned __int128 tUsedPercent = (static_cast<unsigned __int128>(ullUsed) * 100 + tUsable - 1) / tUsable;
    return 100 - static_cast<long>(tUsedPercent);
}

// Counts the distinct files with more than one link met so far, over every root of the context;
// files with a single link never enter the map.
size_t KtEstimateLinkMapSize(void *oExtContext)
{
    KtEstimateContextO oContext = ContextOf(oExtContext);
    return oContext != nullptr && oContext->oLinkMap != nullptr ? LinkMap(oContext).size() : 0;
}
