/*
 * ndmpagentsnap.cpp - browsing through the extension class: the server
 * information and SNAP_DIR_LIST.
 *
 * A listing is built once per path and sent in pages of the station's
 * maximum; what is not sent yet waits in the browse state of the handler
 * row's cookie until the next request for the same path, a request for
 * another path or the flag that ends a listing.  Only absolute paths are
 * listed (a relative one would list the agent's working directory).
 * Entries are examined with lstat: a symbolic link is shown as a link, and
 * a dangling one is listed like any other.  Sub-directories that are
 * mount points are left out, so a station browses one file system at a
 * time; without a path the supported local mount points are the listing.
 */
#include "ndmpagent.h"

#include <sys/stat.h>

#include <cstring>
#include <string>

#include "dirscan.h"
#include "fsysexclude.h"
#include "mem.h"
#include "objwrap.h"
#include "path.h"
#include "strbase.h"
#include "trace.h"

// Answers a station's query for fixed server capabilities and its requests to browse directories
// in pages. NdmpAgentSnapDirList first decides whether the kept state still fits the request; if
// not, BuildEntries fills it from the mount points or from a directory scan that hands names to
// ScanEntry, with NewFile making the records. The handler then moves records from the front of the
// state's list into the reply. ClearState has to run before a build, since BuildEntries overwrites
// the state's pointers without releasing what they held.
KT_TRACE_MODULE("NDMPSNAP")

namespace {

/* The reply of SNAP_GET_SERVER_INFO: restores of granularity 26 only. */
#define NDMP_SNAP_RECOVER_GRANULARITY 26L

// Null becomes empty text. The copy comes from the default pool, so the state's name is given back
// with MemFree in ClearState.
char *PoolText(const char *pstr)
{
    return StrDuplicateIntoPool(pstr != nullptr ? pstr : "", MemGetDefaultPoolId());
}

// Each pointer is set to null after its release, so the handler can clear the same state several
// times within one request without releasing anything twice.
void ClearState(KtListenerNdmpSnapDirContextO oState)
{
    if (oState->oEntries != nullptr) {
        ObjRelease(oState->oEntries);
        oState->oEntries = nullptr;
    }
    if (oState->pstrName != nullptr) {
        MemFree(oState->pstrName);
        oState->pstrName = nullptr;
    }
    if (oState->oMountPoints != nullptr) {
        ObjRelease(oState->oMountPoints);
        oState->oMountPoints = nullptr;
    }
}

// A null list counts as 0, so a cleared state and a list that has been sent completely look the
// same to the handler.
long EntryCount(ListO oList)
{
    return oList != nullptr ? static_cast<long>(oList->lItemCount) : 0;
}

// Maps the mode's type bits to the number sent to the station: mode 040755 gives 0, mode 0100644
// gives 4. Result 5 depends on the caller using lstat, because stat follows a link and reports its
// target.
long FileType(mode_t tMode)
{
    if (S_ISDIR(tMode)) {
        return 0;
    }
    if (S_ISFIFO(tMode)) {
        return 1;
    }
    if (S_ISCHR(tMode)) {
        return 2;
    }
    if (S_ISREG(tMode)) {
        return 4;
    }
    if (S_ISLNK(tMode)) {
        return 5;
    }
    if (S_ISSOCK(tMode)) {
        return 6;
    }
    return 8;
}

/* One NDMP_FILE with one name and one stat; NULL when it cannot be made. */
NdmpFileO NewFile(const std::string &strName, const struct stat &tStat, long lFileType, long lAttributes,
                  long long llNode)
{
    NdmpFileO oFile = nullptr;
    NdmpFileNameO oName = nullptr;
    NdmpPathO oPath = nullptr;
    NdmpFileStatO oStat = nullptr;
    MemPoolIdT tPool = MemGetDefaultPoolId();
    // The chain stops at the first failure. Pointers not reached stay null, which lets the cleanup
    // below handle a partly made record.
    bool bMade = ObjCreate(&oFile, NdmpFileS, NDMP_FILE_MAGIC, NDMP_FILE_DESCRIPTOR, nullptr, tPool) &&
                 (oFile->oNames = ListNewFromPool(NDMP_FILE_NAME_MAGIC, tPool)) != nullptr &&
                 (oFile->oStats = ListNewFromPool(NDMP_FILE_STAT_MAGIC, tPool)) != nullptr &&
                 ObjCreate(&oName, NdmpFileNameS, NDMP_FILE_NAME_MAGIC, NDMP_FILE_NAME_DESCRIPTOR, nullptr, tPool) &&
                 ObjCreate(&oPath, NdmpPathS, NDMP_PATH_MAGIC, NDMP_PATH_DESCRIPTOR, nullptr, tPool) &&
                 ObjCreate(&oStat, NdmpFileStatS, NDMP_FILE_STAT_MAGIC, NDMP_FILE_STAT_DESCRIPTOR, nullptr, tPool);
    if (bMade) {
        oPath->pstrPath = PoolText(strName.c_str());
        oName->lFsType = 0;
        oName->oName = oPath;
        // The name object owns the path from here on; without this reset the loop below would
        // release it a second time.
        oPath = nullptr;
        oStat->ulInvalid = 0;
        oStat->lFsType = 0;
        oStat->lFileType = static_cast<int32_t>(lFileType);
        oStat->ulMtime = static_cast<int32_t>(tStat.st_mtime);
        oStat->ulAtime = static_cast<int32_t>(tStat.st_atime);
        oStat->ulCtime = static_cast<int32_t>(tStat.st_ctime);
        oStat->ulOwner = static_cast<int32_t>(tStat.st_uid);
        oStat->ulGroup = static_cast<int32_t>(tStat.st_gid);
        oStat->ulFattr = static_cast<int32_t>(lAttributes);
        // The size keeps 64 bits, so a file of 5 GB shows its real length, while times, owner,
        // group and link count are narrowed to 32 bits.
        oStat->llSize = static_cast<int64_t>(tStat.st_size);
        oStat->ulLinks = static_cast<int32_t>(tStat.st_nlink);
        oFile->llNode = llNode;
        oFile->llFhInfo = 0;
        bMade = ListPushLastItem(oFile->oNames, &oName) && ListPushLastItem(oFile->oStats, &oStat);
    }
    // Releases only parts whose pointers are still set, meaning those that no other object has
    // taken over.
    for (void *o : {static_cast<void *>(oName), static_cast<void *>(oPath), static_cast<void *>(oStat)}) {
        if (o != nullptr) {
            ObjRelease(o);
        }
    }
    if (!bMade && oFile != nullptr) {
        ObjRelease(oFile);
        oFile = nullptr;
    }
    return oFile;
}

// Takes over oFile in every case: the list gets it, or it is released when the push fails. A null
// from NewFile is ignored, so one record that cannot be made is missing from the listing but does
// not end it.
void Append(ListO oList, NdmpFileO oFile)
{
    if (oFile != nullptr && !ListPushLastItem(oList, &oFile)) {
        ObjRelease(oFile);
    }
}

// Passed to ScanEntry as the scan's cookie; it lives on BuildEntries' stack and only borrows the
// state.
struct ScanS {
    KtListenerNdmpSnapDirContextO oState;
    std::string strDir;
};

// Compares the full path as text. With a null mount list the loop does not run and the answer is
// false, so nothing is left out.
bool IsMountPoint(ListO oMounts, const std::string &strPath)
{
    for (ListNodeO oNode = oMounts != nullptr ? oMounts->oFirst : nullptr; oNode != nullptr; oNode = oNode->oNext) {
        auto *ptMount = static_cast<PathKtMountPointS *>(oNode->oData);
        if (ptMount != nullptr && ptMount->pstrName != nullptr && strPath == ptMount->pstrName) {
            return true;
        }
    }
    return false;
}

// Returns TRUE on every path, so an entry that is skipped or has vanished does not stop the scan.
BooleanT ScanEntry(const char *, const char *pstrName, void *pCookie)
{
    auto *ptScan = static_cast<ScanS *>(pCookie);
    if (pstrName == nullptr || strcmp(pstrName, ".") == 0 || strcmp(pstrName, "..") == 0) {
        return TRUE;
    }
    // The root is special because it already is a slash: "/" with "etc" gives "/etc", not "//etc",
    // which would not match a mount point's name. "/home" with "ann" gives "/home/ann".
    std::string strFull = (ptScan->strDir == "/" ? "" : ptScan->strDir) + "/" + pstrName;
    struct stat tStat = {};
    // An entry may be deleted between the directory read and this call; it is then skipped.
    if (lstat(strFull.c_str(), &tStat) != 0) {
        return TRUE;
    }
    if (S_ISDIR(tStat.st_mode) && IsMountPoint(ptScan->oState->oMountPoints, strFull)) {
        TraceMessageInline(1, 0, eTraceLevelNormal, "Mount point %s left out", strFull.c_str());
        return TRUE;
    }
    // The record carries the name relative to the listed directory with a leading slash, "/ann"
    // and not "/home/ann".
    Append(ptScan->oState->oEntries,
           NewFile(std::string("/") + pstrName, tStat, FileType(tStat.st_mode), static_cast<long>(tStat.st_mode), 0));
    return TRUE;
}

/* Builds the listing of the state's path; the reply's error (0 or the directory error). */
long BuildEntries(KtListenerNdmpContextO ptContext, KtListenerNdmpSnapDirContextO oState)
{
    MemPoolIdT tPool = MemGetDefaultPoolId();
    if ((oState->oEntries = ListNewFromPool(NDMP_FILE_MAGIC, tPool)) == nullptr) {
        return NDMP_KT_ERR_INTERNAL;
    }
    // Needed for both kinds of listing: a scan leaves these directories out, and a request without
    // a path lists them. The state holds the list until ClearState.
    oState->oMountPoints = NdmpAgentMountPoints(ptContext);
    std::string strPath = oState->pstrName != nullptr ? oState->pstrName : "";
    if (!strPath.empty()) {
        ScanS tScan{oState, strPath};
        if (!DirScanDirect(strPath.c_str(), ScanEntry, &tScan)) {
            TraceMessageInline(2, 0, eTraceLevelNormal, "Cannot read directory %s", strPath.c_str());
            // Entries gathered before the failure may remain in the state; the handler clears it
            // on any error, so no partial listing is sent.
            return NDMP_KT_ERR_DIRECTORY;
        }
    } else {
        for (ListNodeO oNode = oState->oMountPoints != nullptr ? oState->oMountPoints->oFirst : nullptr;
             oNode != nullptr; oNode = oNode->oNext) {
            auto *ptMount = static_cast<PathKtMountPointS *>(oNode->oData);
            if (ptMount == nullptr || ptMount->pstrName == nullptr) {
                continue;
            }
            if (ptMount->lType != PATH_MOUNT_SUPPORTED) {
                TraceMessageInline(3, ptMount->lType, eTraceLevelNormal, "Unsuitable mount point %s",
                                   ptMount->pstrName);
                continue;
            }
            struct stat tStat = {};
            if (stat(ptMount->pstrName, &tStat) != 0) {
                continue;
            }
            // Unlike a scanned entry, a mount point is sent under its full name, with type 0, the
            // number FileType gives a directory.
            Append(oState->oEntries, NewFile(ptMount->pstrName, tStat, 0, 0, 2));
        }
    }
    TraceMessageInline(4, EntryCount(oState->oEntries), eTraceLevelNormal, "Found %ld entries",
                       EntryCount(oState->oEntries));
    return 0;
}

} // namespace

// The cookie is unnamed because this reply is constant and keeps nothing between requests.
void NdmpAgentSnapGetServerInfo(KtListenerNdmpContextO ptContext, NdmpHeaderO oHeader, void **)
{
    NdmpSnapGetServerInfoReplyO oReply = nullptr;
    if (!ObjCreate(&oReply, NdmpSnapGetServerInfoReplyS, NDMP_SNAP_GET_SERVER_INFO_REPLY_MAGIC,
                   NDMP_SNAP_GET_SERVER_INFO_REPLY_DESCRIPTOR, nullptr, MemGetDefaultPoolId())) {
        ptContext->eEnd = eNdmpAgentEndError;
        return;
    }
    /* error, create, recover, reserve, schedule, relocation */
    oReply->lField0 = 0;
    oReply->lField1 = 0;
    oReply->lField2 = static_cast<int32_t>(NDMP_SNAP_RECOVER_GRANULARITY);
    oReply->lField3 = 0;
    oReply->lField4 = 0;
    oReply->lField5 = 0;
    NdmpAgentSend(ptContext, NDMP_MESSAGE_REPLY, oHeader->lMessage, static_cast<uint32_t>(oHeader->ulSequence), 0,
                  oReply);
}

void NdmpAgentSnapDirList(KtListenerNdmpContextO ptContext, NdmpHeaderO oHeader, void **poCookie)
{
    NdmpSnapDirListRequestO oRequest = nullptr;
    if (!NdmpAgentGetBody(ptContext, oHeader, NDMP_SNAP_DIR_LIST_REQUEST_MAGIC,
                          reinterpret_cast<void **>(&oRequest))) {
        return;
    }
    std::string strPath = oRequest->pstrPath != nullptr ? oRequest->pstrPath : "";
    unsigned long ulFlags = static_cast<uint32_t>(oRequest->ulField1);
    unsigned long ulMaximum = static_cast<uint32_t>(oRequest->ulField2);
    // The path was copied into a std::string and the numbers into locals, so nothing below refers
    // to the released request.
    ObjRelease(oRequest);

    auto *oState = static_cast<KtListenerNdmpSnapDirContextO>(*poCookie);
    if (oState == nullptr) {
        if (!ObjCreate(&oState, KtListenerNdmpSnapDirContextS, KT_LISTENER_NDMP_SNAP_DIR_CONTEXT_MAGIC,
                       KT_LISTENER_NDMP_SNAP_DIR_CONTEXT_DESCRIPTOR, nullptr, MemGetDefaultPoolId())) {
            ptContext->eEnd = eNdmpAgentEndError;
            return;
        }
        *poCookie = oState;
    }
    NdmpSnapDirListReplyO oReply = nullptr;
    if (!ObjCreate(&oReply, NdmpSnapDirListReplyS, NDMP_SNAP_DIR_LIST_REPLY_MAGIC, NDMP_SNAP_DIR_LIST_REPLY_DESCRIPTOR,
                   nullptr, MemGetDefaultPoolId()) ||
        (oReply->oFiles = ListNewFromPool(NDMP_FILE_MAGIC, MemGetDefaultPoolId())) == nullptr) {
        // The reply may exist even though its file list could not be made.
        if (oReply != nullptr) {
            ObjRelease(oReply);
        }
        ptContext->eEnd = eNdmpAgentEndError;
        return;
    }
    oReply->lError = 0;
    oReply->ulTotal = 0;

    bool bPending = EntryCount(oState->oEntries) > 0;
    // Keeps the state only when entries are waiting, the path is the same and bit 0 of the flags
    // is clear. A relative path never equals a stored one, so it also drops a waiting listing
    // before being refused below.
    if (!bPending || oState->pstrName == nullptr || strPath != oState->pstrName || (ulFlags & 1) != 0) {
        ClearState(oState);
    }
    if ((ulFlags & 1) != 0) {
        NdmpAgentSend(ptContext, NDMP_MESSAGE_REPLY, oHeader->lMessage, static_cast<uint32_t>(oHeader->ulSequence), 0,
                      oReply);
        return;
    }
    if (!strPath.empty() && strPath[0] != '/') {
        /* A relative path would list wherever the agent happens to run. */
        TraceMessageInline(5, 0, eTraceLevelNormal, "Relative path %s refused", strPath.c_str());
        oReply->lError = static_cast<int32_t>(NDMP_KT_ERR_DIRECTORY);
        NdmpAgentSend(ptContext, NDMP_MESSAGE_REPLY, oHeader->lMessage, static_cast<uint32_t>(oHeader->ulSequence), 0,
                      oReply);
        return;
    }
    if (oState->pstrName == nullptr) {
        oState->pstrName = PoolText(strPath.c_str());
    }
    // Runs only when no entries wait. Follow-up pages skip it and come from the list built at the
    // first request, so files created in between do not appear.
    if (EntryCount(oState->oEntries) == 0) {
        ClearState(oState);
        oState->pstrName = PoolText(strPath.c_str());
        oReply->lError = static_cast<int32_t>(BuildEntries(ptContext, oState));
    }
    if (oReply->lError == 0 && EntryCount(oState->oEntries) > 0) {
        long lCount = EntryCount(oState->oEntries);
        // A maximum of 0 means no limit. The comparison is unsigned, and the maximum is converted
        // to long only when it is below the count and therefore fits.
        if (ulMaximum > 0 && static_cast<unsigned long>(lCount) > ulMaximum) {
            lCount = static_cast<long>(ulMaximum);
        }
        TraceMessageInline(6, lCount, eTraceLevelNormal, "Requested %lu entries", static_cast<unsigned long>(lCount));
        for (long i = 0; i < lCount; ++i) {
            NdmpFileO oFile = nullptr;
            if (!ListPopFirstItem(oState->oEntries, &oFile)) {
                break;
            }
            Append(oReply->oFiles, oFile);
        }
        // Tells the station whether to ask again. With 5 entries and a maximum of 2, the replies
        // carry 2, 2 and 1 entries and this field is 1, 1 and 0.
        oReply->ulTotal = EntryCount(oState->oEntries) > 0 ? 1 : 0;
    }
    // After the last page or an error nothing is kept, so the next request for the same path reads
    // the directory afresh.
    if (oReply->lError != 0 || EntryCount(oState->oEntries) == 0) {
        ClearState(oState);
    }
    NdmpAgentSend(ptContext, NDMP_MESSAGE_REPLY, oHeader->lMessage, static_cast<uint32_t>(oHeader->ulSequence), 0,
                  oReply);
}
