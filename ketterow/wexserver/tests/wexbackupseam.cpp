/*
 * wexbackupseam.cpp - the test build wexserver_backup_seam (never
 * installed): the real backup with two seams that wex.cfg [Test Backup]
 * switches on at the moment they are reached:
 *
 *   "Swap Link" = <absolute path>: just before that symbolic link is
 *       read, it is replaced by a link with a target one byte longer (the
 *       old target followed by "x");
 *   "Grow File" = <absolute path>: just before that file is read, a child
 *       process starts appending to it (64 KiB at a time, 256 MiB at most);
 *   "Fail End Header" = TRUE: the send of the end header fails;
 *   "Fail Database Backup" = TRUE: building the database-backup container
 *       fails;
 *   "Changelog Conflict" = <absolute path>: just before that file is read,
 *       the deletion of one number (7, generation 3) is reported to the
 *       change log twice, an inconsistency the log refuses;
 *   "Shrink File" = <absolute path>: once the first run of that file's
 *       data is read, the file is cut to what was read and 1000 bytes
 *       more, so the next read ends short in the middle of a block;
 *   "Replace Directory" = <absolute path>: just before that file is read,
 *       its directory is replaced by a new one that holds hard links to
 *       the same files (the old one removed), so a descriptor kept of the
 *       old one finds nothing;
 *   "Note Reads" = <absolute path>: before each entity is read, a line
 *       "<entity path> <bytes read so far>" is appended to that file, and
 *       "end <bytes read so far>" at the end header (the bytes: rchar of
 *       /proc/self/io, what the process's read calls returned).
 */
#include <cerrno>
#include <dirent.h>
#include <sys/stat.h>
#include <fcntl.h>
#include <string>
#include <unistd.h>

#include "cfg.h"
#include "mem.h"
#include "wexchangelog.h"
#include "wexdbbackup.h"
#include "wexoutput.h"

namespace {

bool Named(const char *pstrKey, const char *pstrPath)
{
    char *pstr = nullptr;
    bool b = CfgGetString(&pstr, "wex.cfg", "Test Backup", pstrKey, "") && pstr != nullptr && std::string(pstr) == pstrPath;
    if (pstr != nullptr) {
        MemFree(pstr);
    }
    return b;
}

void GrowFile(const char *pstrPath)
{
    if (!Named("Grow File", pstrPath)) {
        return;
    }
    int iFd = open(pstrPath, O_WRONLY | O_APPEND | O_CLOEXEC);
    if (iFd < 0) {
        return;
    }
    /* The read starts only once the appending has: the child's first block
     * is in the file before this returns, the rest keeps coming. */
    int aiPipe[2];
    if (pipe2(aiPipe, O_CLOEXEC) != 0) {
        close(iFd);
        return;
    }
    if (fork() == 0) {
        close(aiPipe[0]);
        std::string str(65536, 'g');
        for (int i = 0; i < 4096; ++i) {
            if (write(iFd, str.data(), str.size()) < 0) {
                break;
            }
            if (i == 0) {
                close(aiPipe[1]);
            }
        }
        _exit(0);
    }
    close(aiPipe[1]);
    char c;
    while (read(aiPipe[0], &c, 1) < 0 && errno == EINTR) {
    }
    close(aiPipe[0]);
    close(iFd);
}

void ChangeLogConflict(const char *pstrPath)
{
    if (!Named("Changelog Conflict", pstrPath)) {
        return;
    }
    WexHistoryInodeRecordV4S t{};
    t.ulInode = 7;
    t.ulGeneration = 3;
    t.ulParentInode = 2;
    t.ulParentGeneration = 1;
    t.ullFileIndex = UINT64_MAX - 7;
    t.ulMode = 0100644;
    t.strName = "seam";
    for (int i = 0; i < 2; ++i) {
        WexChangeLogAddRecords(WEX_CL_OPER_ADD, &t, nullptr, WEX_CL_KIND_FILE, WEX_CL_DELETE);
    }
}

/* Appends "<what> <rchar>" to the file [Test Backup] "Note Reads" names, when it names one. */
void NoteReads(const std::string &strWhat)
{
    char *pstr = nullptr;
    std::string strFile;
    if (CfgGetString(&pstr, "wex.cfg", "Test Backup", "Note Reads", "") && pstr != nullptr) {
        strFile = pstr;
    }
    if (pstr != nullptr) {
        MemFree(pstr);
    }
    if (strFile.empty()) {
        return;
    }
    std::string strIo;
    int iIo = open("/proc/self/io", O_RDONLY | O_CLOEXEC);
    char ac[512];
    ssize_t n = iIo >= 0 ? read(iIo, ac, sizeof ac) : -1;
    if (iIo >= 0) {
        close(iIo);
    }
    if (n > 0) {
        strIo.assign(ac, static_cast<size_t>(n));
    }
    size_t nAt = strIo.find("rchar: ");
    std::string strLine = strWhat + " " + (nAt == std::string::npos ? "?" : strIo.substr(nAt + 7, strIo.find('\n', nAt) - nAt - 7)) + "\n";
    int iFd = open(strFile.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
    if (iFd >= 0) {
        (void)!write(iFd, strLine.data(), strLine.size());
        close(iFd);
    }
}

void ReplaceDirectory(const char *pstrPath)
{
    if (!Named("Replace Directory", pstrPath)) {
        return;
    }
    std::string strDir(pstrPath, std::string(pstrPath).rfind('/'));
    std::string strNew = strDir + ".new";
    std::string strOld = strDir + ".old";
    if (mkdir(strNew.c_str(), 0755) != 0) {
        return;
    }
    DIR *pDir = opendir(strDir.c_str());
    for (dirent *p = pDir != nullptr ? readdir(pDir) : nullptr; p != nullptr; p = readdir(pDir)) {
        if (p->d_type == DT_REG) {
            (void)!link((strDir + "/" + p->d_name).c_str(), (strNew + "/" + p->d_name).c_str());
        }
    }
    if (pDir != nullptr) {
        closedir(pDir);
    }
    if (rename(strDir.c_str(), strOld.c_str()) == 0 && rename(strNew.c_str(), strDir.c_str()) == 0) {
        pDir = opendir(strOld.c_str());
        for (dirent *p = pDir != nullptr ? readdir(pDir) : nullptr; p != nullptr; p = readdir(pDir)) {
            if (p->d_type == DT_REG) {
                (void)!unlink((strOld + "/" + p->d_name).c_str());
            }
        }
        if (pDir != nullptr) {
            closedir(pDir);
        }
        (void)!rmdir(strOld.c_str());
    }
}

bool gbShrunk = false;

void AfterRead(const char *pstrPath, uint64_t ullRead, void *)
{
    if (gbShrunk || !Named("Shrink File", pstrPath)) {
        return;
    }
    gbShrunk = true;
    (void)!truncate(pstrPath, static_cast<off_t>(ullRead + 1000));
}

void BeforeRead(const char *pstrPath, void *)
{
    NoteReads(pstrPath);
    ReplaceDirectory(pstrPath);
    GrowFile(pstrPath);
    ChangeLogConflict(pstrPath);
    if (!Named("Swap Link", pstrPath)) {
        return;
    }
    {
        char ac[4096];
        ssize_t n = readlink(pstrPath, ac, sizeof ac - 1);
        if (n >= 0) {
            std::string strTarget(ac, static_cast<size_t>(n));
            std::string strTemporary = std::string(pstrPath) + ".swap";
            if (symlink((strTarget + "x").c_str(), strTemporary.c_str()) == 0) {
                (void)!rename(strTemporary.c_str(), pstrPath);
            }
        }
    }
}

bool FailEndHeader()
{
    NoteReads("end");
    BooleanT b = FALSE;
    return CfgGetBoolean(&b, "wex.cfg", "Test Backup", "Fail End Header", FALSE) && b;
}

bool FailDatabaseBackup()
{
    BooleanT b = FALSE;
    return CfgGetBoolean(&b, "wex.cfg", "Test Backup", "Fail Database Backup", FALSE) && b;
}

struct Install {
    Install()
    {
        WexOutputSeamT t{BeforeRead, nullptr, AfterRead};
        WexOutputSetSeam(&t);
        WexBackupSetEndHeaderSeam(FailEndHeader);
        WexBackupSetDBBackupSeam(FailDatabaseBackup);
    }
} gtInstall;

} // namespace
