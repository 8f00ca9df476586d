/*
 * ipchome.h - a private installation home for the shared-memory tests whose
 * IPC keys nothing else on this host uses, and a fixture base that removes
 * every segment a test made.
 *
 * Keys come from the device and inode of the home's key file (bin/ktpmgr,
 * named by config/programs.cfg).  The key file's key tag (the low 24 bits
 * that every key of the home shares) is reserved for the life of the test
 * program by an exclusive lock on /tmp/kt-ipc-tag-<tag>.lock, and a tag
 * that any segment already uses is never taken; a busy tag is given up for
 * a new key file (a new inode).  Test programs running in parallel thus
 * never derive the same keys.  The lock file is removed when the program
 * that holds it ends.
 */
#ifndef KT_TESTS_IPCHOME_H
#define KT_TESTS_IPCHOME_H

#include <cerrno>
#include <cstdio>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <set>
#include <string>
#include <sys/file.h>
#include <sys/ipc.h>
#include <sys/shm.h>
#include <sys/stat.h>
#include <unistd.h>

#include "context.h"
#include "homefixture.h"
#include "shm.h"

struct IpcHomeS {
    std::string strHome;
    std::string strKeyFile;
    uint32_t lTag = 0; /* ((st_dev & 0xFF) << 16) | (st_ino & 0xFFFF) of the key file */
    int iLockFd = -1;
    std::string strLockFile;
    pid_t tOwner = 0;
    ~IpcHomeS()
    {
        /* Removed while still locked, and only by the program that took it (not a forked copy). */
        if (iLockFd >= 0 && getpid() == tOwner) {
            unlink(strLockFile.c_str());
            close(iLockFd);
        }
    }
};

/* Locks a tag's lock file; FALSE when another program holds it. */
inline bool IpcLockTag(const std::string &strLockFile, int *piFd)
{
    for (int iAttempt = 0; iAttempt < 10; ++iAttempt) {
        int iFd = open(strLockFile.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
        if (iFd < 0) {
            return false;
        }
        if (flock(iFd, LOCK_EX | LOCK_NB) != 0) {
            close(iFd);
            return false;
        }
        /* The holder before may have removed the file between our open and lock: lock the current one. */
        struct stat tLocked;
        struct stat tNamed;
        if (fstat(iFd, &tLocked) == 0 && stat(strLockFile.c_str(), &tNamed) == 0 && tLocked.st_ino == tNamed.st_ino &&
            tLocked.st_dev == tNamed.st_dev) {
            *piFd = iFd;
            return true;
        }
        close(iFd);
    }
    return false;
}

inline bool IpcTagIsFree(uint32_t lTag)
{
    for (uint32_t lId = 0; lId <= 255; ++lId) {
        key_t tKey = static_cast<key_t>(lId << 24 | lTag);
        if (tKey == IPC_PRIVATE || shmget(tKey, 0, 0) >= 0 || errno != ENOENT) {
            return false;
        }
    }
    return true;
}

/* The home of this test program: KTHOME, config/programs.cfg and a reserved key file. */
inline const IpcHomeS &IpcHome()
{
    static IpcHomeS tHome;
    static IpcHomeS *ptHome = [] {
        IpcHomeS *pt = &tHome;
        pt->strHome = TestHome();
        mkdir((pt->strHome + "/config").c_str(), 0700);
        mkdir((pt->strHome + "/bin").c_str(), 0700);
        WriteWholeFile(pt->strHome + "/config/programs.cfg", "[Process Manager]\nunix=bin/ktpmgr\n", 0600);
        pt->strKeyFile = pt->strHome + "/bin/ktpmgr";
        for (int iAttempt = 0; iAttempt < 1000; ++iAttempt) {
            /* A new file renamed over the key file gets a new inode. */
            std::string strNew = pt->strKeyFile + ".new";
            if (!WriteWholeFile(strNew, "key file\n", 0700) || rename(strNew.c_str(), pt->strKeyFile.c_str()) != 0) {
                break;
            }
            struct stat tInfo;
            if (stat(pt->strKeyFile.c_str(), &tInfo) != 0) {
                break;
            }
            uint32_t lTag = (static_cast<uint32_t>(tInfo.st_dev) & 0xFFu) << 16 |
                            (static_cast<uint32_t>(tInfo.st_ino) & 0xFFFFu);
            char acLock[64];
            snprintf(acLock, sizeof acLock, "/tmp/kt-ipc-tag-%06x.lock", lTag);
            int iFd = -1;
            if (!IpcLockTag(acLock, &iFd)) {
                continue;
            }
            if (IpcTagIsFree(lTag)) {
                pt->lTag = lTag;
                pt->iLockFd = iFd;
                pt->strLockFile = acLock;
                pt->tOwner = getpid();
                return pt;
            }
            /* Some segment uses the tag: leave it, and its lock file, alone. */
            close(iFd);
        }
        pt->lTag = 0;
        return pt;
    }();
    return *ptHome;
}

/* The key of an id by the installation's rule, computed here independently. */
inline key_t IpcTestKey(uint32_t lId)
{
    return static_cast<key_t>(lId << 24 | IpcHome().lTag);
}

/* The /proc/sysvipc/shm row of a segment: its permission bits, size and attach count. */
struct ShmRowS {
    bool bFound = false;
    key_t tKey = 0;
    unsigned uMode = 0;
    unsigned long ulSize = 0;
    unsigned long ulAttached = 0;
};

inline ShmRowS ShmRow(int iShmId)
{
    ShmRowS tRow;
    FILE *pFile = fopen("/proc/sysvipc/shm", "re");
    if (pFile == nullptr) {
        return tRow;
    }
    char acLine[512];
    if (fgets(acLine, sizeof acLine, pFile) != nullptr) { /* the heading */
        while (fgets(acLine, sizeof acLine, pFile) != nullptr) {
            int iKey = 0;
            int iId = 0;
            unsigned uMode = 0;
            unsigned long ulSize = 0;
            long lCreator = 0;
            long lLast = 0;
            unsigned long ulAttached = 0;
            if (sscanf(acLine, "%d %d %o %lu %ld %ld %lu", &iKey, &iId, &uMode, &ulSize, &lCreator, &lLast,
                       &ulAttached) == 7 &&
                iId == iShmId) {
                tRow.bFound = true;
                tRow.tKey = iKey;
                tRow.uMode = uMode & 0777;
                tRow.ulSize = ulSize;
                tRow.ulAttached = ulAttached;
                break;
            }
        }
    }
    fclose(pFile);
    return tRow;
}

inline bool ShmExists(int iShmId)
{
    struct shmid_ds tStatus;
    return shmctl(iShmId, IPC_STAT, &tStatus) == 0;
}

/*
 * Fixture base: starts the context in the private home and, in TearDown,
 * removes every segment the test named with Track() and every segment left
 * under the home's keys.
 */
class IpcHomeTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_NE(IpcHome().lTag, 0u) << "no free IPC key tag for the test home";
        StartWithTestHome();
        m_tSavedId = gtQbContext.sProcess.tId;
    }
    void TearDown() override
    {
        gtQbContext.sProcess.tId = m_tSavedId;
        TraceSetCallback(nullptr);
        for (int iShmId : m_aiTracked) {
            shmctl(iShmId, IPC_RMID, nullptr);
        }
        for (uint32_t lId = 0; lId <= 255; ++lId) {
            int iShmId = shmget(IpcTestKey(lId), 0, 0);
            if (iShmId >= 0) {
                shmctl(iShmId, IPC_RMID, nullptr);
            }
        }
    }
    /* A segment to remove in TearDown whatever happens in the test. */
    int Track(int iShmId)
    {
        if (iShmId >= 0) {
            m_aiTracked.insert(iShmId);
        }
        return iShmId;
    }
    /* Makes a segment under the key of an id directly, as another process would have. */
    int MakeForeignSegment(uint32_t lId, size_t lSize = 4096)
    {
        return Track(shmget(IpcTestKey(lId), lSize, IPC_CREAT | IPC_EXCL | 0600));
    }

    std::set<int> m_aiTracked;
    ProcIdT m_tSavedId = 0;
};

#endif
