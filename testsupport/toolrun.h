/*
 * toolrun.h - the configuration tools' tests: running a stand-alone tool
 * through the program runner (programrun.h) with its own home (KTHOME), a
 * given standard input (or none), a umask, and its standard output and
 * error kept apart; installation homes laid out by scripts/layout-home.sh;
 * and snapshots of a folder's files (bytes and modes) to compare before and
 * after a run.
 */
#ifndef KT_TESTS_TOOLRUN_H
#define KT_TESTS_TOOLRUN_H

#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <fstream>
#include <map>
#include <poll.h>
#include <sstream>
#include <string>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

#include "programrun.h"
#include "sysfixture.h"

/* What a tool's run shows: its exit status, standard output and standard error apart. */
using ToolRunS = RunResult;

struct ToolInputS {
    bool bStdin = false;   /* false: the standard input is closed at once (an empty pipe) */
    std::string strStdin;
    mode_t tUmask = 022;
    std::string strCwd;    /* empty: the test's own */
};

/* Runs vArgs (absolute path first) with KTHOME=strHome. */
inline ToolRunS RunTool(const std::string &strHome, const std::vector<std::string> &vArgs,
                        const ToolInputS &tInput = ToolInputS())
{
    RunOptions tOptions;
    tOptions.bSeparate = true;
    tOptions.optStdin = tInput.bStdin ? tInput.strStdin : std::string();
    tOptions.optUmask = tInput.tUmask;
    tOptions.strCwd = tInput.strCwd;
    tOptions.vEnv = {"KTHOME=" + strHome};
    return RunProgram(vArgs, tOptions);
}

inline std::string ReadBytes(const std::string &strPath)
{
    std::ifstream t(strPath, std::ios::binary);
    std::stringstream ss;
    ss << t.rdbuf();
    return ss.str();
}

inline bool PutBytes(const std::string &strPath, const std::string &strData, mode_t tMode = 0600)
{
    unlink(strPath.c_str());
    int iFd = open(strPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, tMode);
    if (iFd < 0) {
        return false;
    }
    bool bOk = write(iFd, strData.data(), strData.size()) == static_cast<ssize_t>(strData.size());
    bOk = fchmod(iFd, tMode) == 0 && bOk;
    return close(iFd) == 0 && bOk;
}

inline mode_t ModeOf(const std::string &strPath)
{
    struct stat tInfo;
    return lstat(strPath.c_str(), &tInfo) == 0 ? (tInfo.st_mode & 07777) : 0;
}

inline bool Exists(const std::string &strPath)
{
    struct stat tInfo;
    return lstat(strPath.c_str(), &tInfo) == 0;
}

/* One entry of a folder: its kind and mode, and the bytes of a regular file (the target of a link). */
struct FolderEntryS {
    mode_t tMode = 0;
    std::string strData;
    bool operator==(const FolderEntryS &t) const { return tMode == t.tMode && strData == t.strData; }
};
using FolderSnapshotT = std::map<std::string, FolderEntryS>;

/* The companion lock files "<file>.lck", which every reader of a file may create, are left out. */
inline FolderSnapshotT SnapshotFolder(const std::string &strDir)
{
    FolderSnapshotT mSnap;
    DIR *pDir = opendir(strDir.c_str());
    if (pDir == nullptr) {
        return mSnap;
    }
    while (struct dirent *pEntry = readdir(pDir)) {
        std::string strName = pEntry->d_name;
        if (strName == "." || strName == ".." ||
            (strName.size() > 4 && strName.compare(strName.size() - 4, 4, ".lck") == 0)) {
            continue;
        }
        std::string strPath = strDir + "/" + strName;
        struct stat tInfo;
        if (lstat(strPath.c_str(), &tInfo) != 0) {
            continue;
        }
        FolderEntryS tEntry;
        tEntry.tMode = tInfo.st_mode;
        if (S_ISREG(tInfo.st_mode)) {
            tEntry.strData = ReadBytes(strPath);
        } else if (S_ISLNK(tInfo.st_mode)) {
            char acTarget[4096];
            ssize_t n = readlink(strPath.c_str(), acTarget, sizeof acTarget);
            tEntry.strData.assign(acTarget, n > 0 ? static_cast<size_t>(n) : 0);
        }
        mSnap[strName] = tEntry;
    }
    closedir(pDir);
    return mSnap;
}

/* The names of a folder's snapshot that differ between two snapshots (added, removed or changed). */
inline std::string SnapshotDifference(const FolderSnapshotT &mBefore, const FolderSnapshotT &mAfter)
{
    std::string strDiff;
    for (const auto &[strName, tEntry] : mBefore) {
        auto it = mAfter.find(strName);
        if (it == mAfter.end()) {
            strDiff += " -" + strName;
        } else if (!(it->second == tEntry)) {
            strDiff += " ~" + strName;
        }
    }
    for (const auto &[strName, tEntry] : mAfter) {
        if (mBefore.find(strName) == mBefore.end()) {
            strDiff += " +" + strName;
        }
    }
    return strDiff;
}


/* A fresh installation home under a new temporary folder, laid out by scripts/layout-home.sh. */
class LaidOutHome {
public:
    LaidOutHome(const std::string &strSourceDir, const std::string &strBuildDir, const std::string &strName = "home")
        : m_tTop("/tmp", "kt-tool")
    {
        m_strHome = m_tTop.Path() + "/" + strName;
        ToolRunS t = RunTool(m_strHome, {"/bin/bash", strSourceDir + "/scripts/layout-home.sh", strBuildDir, m_strHome});
        m_bOk = !m_tTop.Path().empty() && t.iStatus == 0;
        m_strLayoutOutput = t.strOut + t.strErr;
        /* A closed trace file is handed to <home>/bin/crushbox, which packs it
           into "<name>.bin"; the tools' tests read their trace files as
           written, so these homes have no crushbox. */
        if (m_bOk) {
            unlink((m_strHome + "/bin/crushbox").c_str());
        }
    }
    LaidOutHome(const LaidOutHome &) = delete;
    LaidOutHome &operator=(const LaidOutHome &) = delete;
    bool Ok() const { return m_bOk; }
    const std::string &LayoutOutput() const { return m_strLayoutOutput; }
    const std::string &Path() const { return m_strHome; }
    std::string operator/(const std::string &strName) const { return m_strHome + "/" + strName; }
    std::string Config(const std::string &strName) const { return m_strHome + "/config/" + strName; }

private:
    TempDir m_tTop;
    std::string m_strHome;
    std::string m_strLayoutOutput;
    bool m_bOk = false;
};

#endif
