/*
 * chkpath.cpp - the mount-point check (see chkpath.h): the path and each
 * directory above it, longest first, looked up among the mount points.
 */
#include "chkpath.h"

#include <string>

#include "path.h"
#include "trace.h"

// Judges a path by looking up the whole path and then each shorter prefix in the mount list.
// LastMountAt finds the entry for one exact directory, and the first entry of an unsupported type
// ends the walk with TRUE. A supported mount does not end it: /export/home/x is refused if /export
// is excluded, even when /export/home is supported.
KT_TRACE_MODULE("CHKPATH ")

namespace {

/* The last mount-list entry whose mount point is exactly the directory; NULL when none. */
PathKtMountPointO LastMountAt(ListO oMountPoints, const std::string &strDirectory)
{
    // Searching from the tail makes the first match the last entry in list order.
    for (ListNodeO oNode = oMountPoints->oLast; oNode != nullptr; oNode = oNode->oPrevious) {
        auto oMount = static_cast<PathKtMountPointO>(oNode->oData);
        if (oMount != nullptr && oMount->pstrName != nullptr && strDirectory == oMount->pstrName) {
            return oMount;
        }
    }
    return nullptr;
}

} // namespace

BooleanT CheckPathContainsInvalidMountPoint(ListO oMountPoints, const char *ptPath, BooleanT *pbMountPoint)
{
    if (ptPath == nullptr || oMountPoints == nullptr || !ObjCheckType(oMountPoints, LIST_MAGIC)) {
        TraceMessageInline(1, 0, eTraceLevelAlways,
                           "Invalid parameter supplied, %p = oMountPoints, '%.1024s' = ptPath, %p = pbMountPoint",
                           static_cast<void *>(oMountPoints), ptPath != nullptr ? ptPath : "(null)",
                           static_cast<void *>(pbMountPoint));
        return TRUE;
    }
    std::string strCopy = ptPath;
    while (!strCopy.empty()) {
        TraceMessageInline(2, 0, eTraceLevelVerbose, "Check if '%s' is a mount point", strCopy.c_str());
        PathKtMountPointO oMount = LastMountAt(oMountPoints, strCopy);
        if (oMount != nullptr && oMount->lType != PATH_MOUNT_SUPPORTED) {
            TraceMessageInline(3, 0, eTraceLevelNormal, "'%s' is a mount point of type %d", strCopy.c_str(),
                               static_cast<int>(oMount->lType));
            return TRUE;
        }
        size_t lSlash = strCopy.rfind('/');
        if (lSlash == std::string::npos) {
            break;
        }
        // Cuts at the slash itself: "/data/x" becomes "/data", then "", which ends the loop before
        // "/" is looked up.
        strCopy.resize(lSlash);
    }
    return FALSE;
}
