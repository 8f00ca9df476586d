/*
 * ktconfigreplicator.cpp - writes the stanzas of a configuration package
 * (made by ktconfigpackager on another installation) into this
 * installation's configuration files, leaving the machine's own settings
 * alone.
 *
 *     ktconfigreplicator [-u] <config package name (full path)>
 *
 * Skipped: [Machine]; [NDMP:Host Id] and [NDMP:Host Name], and the keys
 * "Host Id" and "Host Name" of a plain [NDMP] stanza, which keep this
 * installation's values (absent stays absent); with -u (upgrade) every
 * [Directories:...] stanza.  Every other stanza replaces the stanza of its
 * category and title in the section's file, in place, or is appended.
 *
 * All or nothing: the whole package is checked first (header and version,
 * the sections' order, every file name a plain configuration file name of
 * <home>/config, no line longer than the stanza reader keeps).  The new contents of each target file are built in a
 * private staging folder under <home>/tmp by the stanza writers
 * themselves, then written beside the target as "<file>.new" and synced;
 * only when every one is written are they renamed over the targets.  Any
 * failure before that leaves every target as it was.  The targets' lock
 * files are held for the whole run.
 *
 * Exit status 0 on success, 1 on any failure.  The program does not
 * register with the process framework.
 */
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <map>
#include <memory>
#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

#include "configpackage.h"
#include "context.h"
#include "holders.h"
#include "objwrap.h"
#include "path.h"
#include "stnzfile.h"
#include "strbase.h"
#include "trace.h"
#include "tracefile.h"

KT_TRACE_MODULE("CFGREPL ")

namespace {

constexpr int kFailed = 1;
constexpr size_t kTraceBufferSize = 32768;
constexpr size_t kMaxConfigFileBytes = 64UL << 20;
constexpr size_t kMaxPackageBytes = 1024UL << 20;

const char kOperationFailed[] = "\nOperation Failed - Please check log file\n";
/* The keys of a plain [NDMP] stanza that belong to the machine. */
const char *const kMachineNdmpKeys[] = {"Host Id", "Host Name"};

/* The replicator's run state. */
struct ConfigReplicateContextS {
    long lState = 0;
    long lVersion = CONFIG_PACKAGE_VERSION;
    std::string pstrConfigFile;
    bool bUpgrade = false;
};

/* One target file of the run: its lock, its bytes before the run and its staged copy. */
struct TargetS {
    std::string strTarget;
    std::string strStaged;
    ConfigFileLock tLock;
    bool bExisted = false;
    std::string strBefore;
    std::string strAfter;
};

void Usage(const char *pstrProgram)
{
    fprintf(stderr,
            "Usage: %s [-u] <config package name (full path)> \n"
            "'-u' (upgrade) option ensures that path related configuration options are not \n"
            "overwritten in the application stanza files.\n",
            pstrProgram);
}

bool NameIs(const char *pstrName, const char *pstrWanted)
{
    return pstrName != nullptr && StrCompareNoCase(pstrName, pstrWanted) == 0;
}

bool Skipped(const StnzT *pStanza, bool bUpgrade)
{
    const char *pstrCategory = pStanza->pstrCatagory;
    const char *pstrTitle = pStanza->pstrTitle;
    bool bSkip = false;
    if (pstrCategory == nullptr || *pstrCategory == '\0') {
        bSkip = NameIs(pstrTitle, "Machine");
    } else if (NameIs(pstrCategory, "NDMP")) {
        bSkip = NameIs(pstrTitle, "Host Id") || NameIs(pstrTitle, "Host Name");
    } else if (NameIs(pstrCategory, "Directories")) {
        bSkip = bUpgrade;
    }
    if (bSkip) {
        std::string strCategory = ConfigPackageShown(pstrCategory != nullptr ? pstrCategory : "");
        TraceMessageInline(10, 0, eTraceLevelNormal, "Skipping Category: '%s:%s'", strCategory.c_str(),
                           ConfigPackageShown(pstrTitle).c_str());
    }
    return bSkip;
}

/*
 * A plain [NDMP] stanza goes out with the target's own "Host Id" and "Host
 * Name" keys in place of the package's (a key the target lacks is left out).
 */
bool KeepMachineNdmpKeys(StnzT **ppStanza, const std::string &strStaged)
{
    kt::Owned<StnzT, StnzRelease> pTarget;
    if (access(strStaged.c_str(), F_OK) == 0) {
        StnzLoadStanzaFromFile(&pTarget.Ref(), strStaged.c_str(), nullptr, "NDMP");
    }
    for (const char *pstrKeyword : kMachineNdmpKeys) {
        StnzDeleteKeywordFromStanza(*ppStanza, pstrKeyword, TRUE);
        StnzKeyT *pKey = nullptr;
        if (!pTarget || !StnzGetKey(&pKey, pTarget.Get(), pstrKeyword) || pKey == nullptr) {
            continue;
        }
        StnzKeyT *pCopy = nullptr;
        if (!StnzKeyCopy(&pCopy, pKey)) {
            return false;
        }
        if (!StnzAddKeyToStanza(ppStanza, &pCopy)) {
            StnzReleaseKey(&pCopy);
            return false;
        }
        TraceMessageInline(11, 0, eTraceLevelNormal, "Keeping this machine's [NDMP] '%s'", pstrKeyword);
    }
    return true;
}

/* Writes one package stanza into the staged copy of its file (skip rules applied). */
bool WriteStanza(StnzT *pStanza, const TargetS &tTarget, bool bUpgrade)
{
    if (Skipped(pStanza, bUpgrade)) {
        return true;
    }
    kt::Owned<StnzT, StnzRelease> pCopy;
    if (!StnzCopy(&pCopy.Ref(), pStanza)) {
        return false;
    }
    bool bPlainNdmp = (pStanza->pstrCatagory == nullptr || *pStanza->pstrCatagory == '\0') &&
                      NameIs(pStanza->pstrTitle, "NDMP");
    if (bPlainNdmp && !KeepMachineNdmpKeys(&pCopy.Ref(), tTarget.strStaged)) {
        return false;
    }
    return StnzReplaceStanzaInFile(pCopy.Get(), tTarget.strStaged.c_str()) != FALSE;
}

/* Removes the staging folder and what the stanza writers left in it (plain files only). */
void RemoveStaging(const std::string &strDir)
{
    if (strDir.empty()) {
        return;
    }
    int iDir = open(strDir.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (iDir >= 0) {
        DIR *pDir = fdopendir(iDir);
        if (pDir != nullptr) {
            std::vector<std::string> vNames;
            while (struct dirent *pEntry = readdir(pDir)) {
                if (strcmp(pEntry->d_name, ".") != 0 && strcmp(pEntry->d_name, "..") != 0) {
                    vNames.emplace_back(pEntry->d_name);
                }
            }
            for (const std::string &strName : vNames) {
                unlinkat(dirfd(pDir), strName.c_str(), 0);
            }
            closedir(pDir);
        } else {
            close(iDir);
        }
    }
    rmdir(strDir.c_str());
}

class StagingFolder {
public:
    ~StagingFolder() { RemoveStaging(m_strPath); }
    bool Make(const std::string &strHome)
    {
        std::string strTemplate = strHome + "/tmp/ktconfigreplicator.XXXXXX";
        std::vector<char> vName(strTemplate.begin(), strTemplate.end());
        vName.push_back('\0');
        if (mkdtemp(vName.data()) == nullptr) {
            return false;
        }
        m_strPath = vName.data();
        return true;
    }
    const std::string &Path() const { return m_strPath; }

private:
    std::string m_strPath;
};

/* Locks the target, reads it and puts a copy of it into the staging folder. */
bool StageTarget(TargetS &tTarget)
{
    if (!tTarget.tLock.Take(tTarget.strTarget)) {
        TraceMessageInline(12, errno, eTraceLevelAlways, "Failed to lock config file %s",
                           ConfigPackageShown(tTarget.strTarget).c_str());
        return false;
    }
    if (ConfigFileRead(tTarget.strTarget, tTarget.strBefore, kMaxConfigFileBytes)) {
        tTarget.bExisted = true;
    } else if (errno != ENOENT) {
        TraceMessageInline(13, errno, eTraceLevelAlways, "Failed to read config file %s",
                           ConfigPackageShown(tTarget.strTarget).c_str());
        return false;
    }
    if (tTarget.bExisted && (!ConfigFileStage(tTarget.strStaged, tTarget.strBefore, 0600) ||
                             !ConfigFileCommit(tTarget.strStaged))) {
        TraceMessageInline(14, errno, eTraceLevelAlways, "Failed to stage config file %s",
                           ConfigPackageShown(tTarget.strTarget).c_str());
        return false;
    }
    return true;
}

int Replicate(ConfigReplicateContextS &tContext, const std::string &strHome, const char *pstrPackage)
{
    kt::Held<ListS> oPackage;
    if (!StnzLoadStanzaListFromFile(oPackage.Slot(), pstrPackage)) {
        fprintf(stderr, "\nOperation Failed - Cannot open file %s\n\n", pstrPackage);
        return kFailed;
    }
    /* The stanza reader cuts a longer line short: such a package is refused rather than read cut. */
    std::string strBytes;
    std::vector<std::string_view> vLines;
    long lBadLine = 0;
    if (!ConfigFileRead(pstrPackage, strBytes, kMaxPackageBytes) ||
        !ConfigPackageSplitLines(strBytes, vLines, &lBadLine)) {
        TraceMessageInline(19, errno, eTraceLevelAlways, "Line %ld of package %s is longer than %ld bytes or unreadable",
                           lBadLine, ConfigPackageShown(pstrPackage).c_str(), STNZ_LINE_MAX);
        fputs(kOperationFailed, stderr);
        return kFailed;
    }
    std::vector<ConfigPackageSectionS> vSections;
    std::string strError;
    if (!ConfigPackageCheck(oPackage.Get(), tContext.lVersion, vSections, strError)) {
        TraceMessageInline(20, 0, eTraceLevelAlways, "%s", strError.c_str());
        fputs(kOperationFailed, stderr);
        return kFailed;
    }
    StagingFolder tStaging;
    if (!tStaging.Make(strHome)) {
        TraceMessageInline(21, errno, eTraceLevelAlways, "Failed to make a staging folder under %s/tmp",
                           ConfigPackageShown(strHome).c_str());
        fputs(kOperationFailed, stderr);
        return kFailed;
    }
    /* The targets in the order of their first section. */
    std::vector<std::unique_ptr<TargetS>> vTargets;
    std::map<std::string, TargetS *> mTargets;
    for (const ConfigPackageSectionS &tSection : vSections) {
        tContext.lState = 2;
        tContext.pstrConfigFile = strHome + "/config/" + tSection.strFile;
        TargetS *ptTarget = nullptr;
        auto it = mTargets.find(tSection.strFile);
        if (it != mTargets.end()) {
            ptTarget = it->second;
        } else {
            auto ptNew = std::make_unique<TargetS>();
            ptNew->strTarget = tContext.pstrConfigFile;
            ptNew->strStaged = tStaging.Path() + "/" + tSection.strFile;
            if (!StageTarget(*ptNew)) {
                fputs(kOperationFailed, stderr);
                return kFailed;
            }
            ptTarget = ptNew.get();
            mTargets[tSection.strFile] = ptTarget;
            vTargets.push_back(std::move(ptNew));
        }
        for (StnzT *pStanza : tSection.vStanzas) {
            if (!WriteStanza(pStanza, *ptTarget, tContext.bUpgrade)) {
                TraceMessageInline(22, 0, eTraceLevelAlways, "Failed to update config file %s",
                                   ConfigPackageShown(tContext.pstrConfigFile).c_str());
                fputs(kOperationFailed, stderr);
                return kFailed;
            }
        }
        tContext.lState = 1;
    }
    /* Every changed file written beside its target first, then all renamed. */
    std::vector<TargetS *> vChanged;
    for (auto &ptTarget : vTargets) {
        bool bStaged = access(ptTarget->strStaged.c_str(), F_OK) == 0;
        if (!bStaged) {
            continue; /* nothing was written into a file that did not exist */
        }
        if (!ConfigFileRead(ptTarget->strStaged, ptTarget->strAfter, kMaxConfigFileBytes)) {
            TraceMessageInline(23, errno, eTraceLevelAlways, "Failed to read the staged copy of %s",
                               ConfigPackageShown(ptTarget->strTarget).c_str());
            fputs(kOperationFailed, stderr);
            return kFailed;
        }
        if (ptTarget->bExisted && ptTarget->strAfter == ptTarget->strBefore) {
            continue;
        }
        vChanged.push_back(ptTarget.get());
    }
    for (size_t i = 0; i < vChanged.size(); ++i) {
        if (!ConfigFileStage(vChanged[i]->strTarget, vChanged[i]->strAfter, 0600)) {
            int iErrno = errno;
            TraceMessageInline(24, iErrno, eTraceLevelAlways, "Failed to update config file %s: %s",
                               ConfigPackageShown(vChanged[i]->strTarget).c_str(), strerror(iErrno));
            for (size_t j = 0; j < i; ++j) {
                ConfigFileDiscard(vChanged[j]->strTarget);
            }
            fputs(kOperationFailed, stderr);
            return kFailed;
        }
    }
    bool bAll = true;
    for (TargetS *ptTarget : vChanged) {
        if (!ConfigFileCommit(ptTarget->strTarget)) {
            TraceMessageInline(25, errno, eTraceLevelAlways, "Failed to rename the new %s into place",
                               ConfigPackageShown(ptTarget->strTarget).c_str());
            ConfigFileDiscard(ptTarget->strTarget);
            bAll = false;
        } else {
            TraceMessageInline(26, 0, eTraceLevelNormal, "Updated config file %s",
                               ConfigPackageShown(ptTarget->strTarget).c_str());
        }
    }
    if (!bAll) {
        fputs(kOperationFailed, stderr);
        return kFailed;
    }
    printf("\nOperation completed successfully\n");
    return 0;
}

} // namespace

int main(int argc, char **argv)
{
    if (!ContextInitialize()) {
        fputs("Failed to initialise context\n", stderr);
        return kFailed;
    }
    TraceSetOwnBuffer(kTraceBufferSize);
    TraceSetLevel(eTraceLevelNormal);
    TraceToFile("ktconfigreplicator.log");

    ConfigReplicateContextS tContext;
    const char *pstrPackage = nullptr;
    if (argc == 2) {
        pstrPackage = argv[1];
    } else if (argc == 3 && StrCompareNoCase(argv[1], "-u") == 0) {
        tContext.bUpgrade = true;
        pstrPackage = argv[2];
    } else if (argc >= 4) {
        pstrPackage = argv[1];
    }
    int iStatus = kFailed;
    if (pstrPackage == nullptr) {
        Usage(argc > 0 ? argv[0] : "ktconfigreplicator");
    } else {
        if (tContext.bUpgrade) {
            TraceMessageInline(1, 0, eTraceLevelNormal, "Starting in UPGRADE mode");
        }
        kt::HeldText pstrHome;
        if (!PathGetRegisteredHomeDir(&pstrHome.Ref()) || pstrHome.Get() == nullptr || *pstrHome.Get() == '\0') {
            fputs("No home directory found. Please ensure product is installed.\n", stderr);
        } else {
            iStatus = Replicate(tContext, pstrHome.Get(), pstrPackage);
        }
    }
    fflush(stdout);
    ContextReleaseThread();
    return iStatus;
}
