/*
 * sysfixture.h - helpers for the system, file and time tests: a private
 * temporary directory, small file utilities, running a shell command for
 * its output, a tmpfs of a given size mounted inside a private mount
 * namespace of a forked child, and the wait for the clock's next second.
 */
#ifndef KT_TESTS_SYSFIXTURE_H
#define KT_TESTS_SYSFIXTURE_H

#include <cstdio>
#include <cstdlib>
#include <fcntl.h>
#include <string>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sched.h>
#include <time.h>
#include <unistd.h>

/*
 * The scratch directory of the tests: a new <parent>/<prefix>-XXXXXX,
 * removed with its contents at the end.  The parent is /tmp unless the
 * test needs a real file system (ACLs, holes, device nodes), when it
 * passes its build directory (KT_SCRATCH_DIR).  Path() is "" when the
 * directory could not be made.
 */
class TempDir {
public:
    explicit TempDir(const std::string &strParent = "/tmp", const std::string &strPrefix = "kt-sys")
    {
        std::string strTemplate = strParent + "/" + strPrefix + "-XXXXXX";
        if (mkdtemp(strTemplate.data()) != nullptr) {
            m_strPath = strTemplate;
        }
    }
    ~TempDir()
    {
        if (!m_strPath.empty()) {
            std::string strCommand = "rm -rf '" + m_strPath + "'";
            (void)!system(strCommand.c_str());
        }
    }
    TempDir(const TempDir &) = delete;
    TempDir &operator=(const TempDir &) = delete;
    const std::string &Path() const { return m_strPath; }
    std::string operator/(const std::string &strName) const { return m_strPath + "/" + strName; }

private:
    std::string m_strPath;
};

/*
 * Waits until a second later than the current one has begun, as the kernel
 * stamps file times: every file time set before the call is then in an
 * earlier second than any set after it, and than the clock of a program
 * started after it.  The agent calls a file changed in the current second in
 * flux, and tells changes by whole seconds, so this is the wait between
 * writing a tree and transferring it, and between two rounds of changes.
 * File times come from the kernel's coarse clock, which may lag the system
 * clock by a tick, so the new second is awaited on that clock.
 */
inline void WaitForNextSecond()
{
    timespec tNow{};
    clock_gettime(CLOCK_REALTIME, &tNow);
    const time_t tSecond = tNow.tv_sec;
    for (;;) {
        timespec tCoarse{};
        clock_gettime(CLOCK_REALTIME_COARSE, &tCoarse);
        if (tCoarse.tv_sec > tSecond) {
            return;
        }
        usleep(10000);
    }
}

inline bool WriteWholeFile(const std::string &strPath, const std::string &strData, mode_t tMode = 0644)
{
    int iFd = open(strPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, tMode);
    if (iFd < 0) {
        return false;
    }
    bool bOk = write(iFd, strData.data(), strData.size()) == static_cast<ssize_t>(strData.size());
    close(iFd);
    return bOk;
}

inline std::string ReadWholeFile(const std::string &strPath)
{
    std::string strData;
    int iFd = open(strPath.c_str(), O_RDONLY | O_CLOEXEC);
    if (iFd < 0) {
        return "<missing>";
    }
    char acBuf[65536];
    ssize_t n;
    while ((n = read(iFd, acBuf, sizeof acBuf)) > 0) {
        strData.append(acBuf, static_cast<size_t>(n));
    }
    close(iFd);
    return strData;
}

inline bool PathExists(const std::string &strPath)
{
    struct stat tInfo;
    return lstat(strPath.c_str(), &tInfo) == 0;
}

/* The standard output of a shell command. */
inline std::string CommandOutput(const std::string &strCommand)
{
    std::string strOut;
    FILE *pPipe = popen(strCommand.c_str(), "r");
    if (pPipe == nullptr) {
        return strOut;
    }
    char acBuf[4096];
    size_t n;
    while ((n = fread(acBuf, 1, sizeof acBuf, pPipe)) > 0) {
        strOut.append(acBuf, n);
    }
    pclose(pPipe);
    return strOut;
}

/*
 * In a forked child: enters a private mount namespace and mounts a tmpfs of
 * lSizeKb kilobytes over strDir.  FALSE when that is not possible here.
 */
inline bool MountPrivateTmpfs(const std::string &strDir, long lSizeKb)
{
    if (unshare(CLONE_NEWNS) != 0) {
        return false;
    }
    if (mount("none", "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) {
        return false;
    }
    std::string strOptions = "size=" + std::to_string(lSizeKb) + "k";
    return mount("tmpfs", strDir.c_str(), "tmpfs", 0, strOptions.c_str()) == 0;
}

#endif
