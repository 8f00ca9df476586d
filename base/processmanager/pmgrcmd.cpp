/*
 * pmgrcmd.cpp - ktpmgr's command line: start the daemon, ask it to shut
 * down, kill the installation's processes, make and delete the boot link,
 * and tell whether the daemon runs.
 *
 * Every command that fails ends with a non-zero status; "status" ends with
 * 0 while the daemon runs and 1 when it does not.  "kill" looks the
 * processes up in /proc and kills only programs whose executable lies
 * under this installation's home.
 */
#include "pmgr.h"

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <dirent.h>
#include <ctime>
#include <fcntl.h>
#include <poll.h>
#include <string>
#include <vector>
#include <strings.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include "cfg.h"
#include "context.h"
#include "mem.h"
#include "path.h"
#include "procstart.h"
#include "sysbase.h"
#include "trace.h"

// Turns one word of the command line into an action and its result into the exit status, with
// PmgrCommand as the entry. Startup forks: the child becomes the daemon in MainProcessThread,
// while the parent reads its report from a pipe and, on failure, quotes what the product log
// gained since. PmgrShutdownRunning joins the message framework as a short-lived process, asks the
// manager to end and then polls its lock file. The kill and boot link commands work on the system
// directly, without messages to the manager.
KT_TRACE_MODULE("PMGRCMD ")

namespace {

void Usage(const char *pstrProgram)
{
    printf("usage: %s shutdown | startup | kill | install | remove | status\n", pstrProgram);
    static const char *const apstrLines[] = {
        "\nshutdown:",
        "Halt the Ketterow Process Manager",
        "\nstartup:",
        "Start the Ketterow Process Manager",
        "\nkill:",
        "Use the 'kill' command to kill the service if it becomes unresponsive",
        "\ninstall:",
        "Install the Ketterow Process Manager service, but do not start it yet.",
        "Use the 'startup' command to start the service when ready",
        "\nremove:",
        "Stops and removes the Ketterow Process Manager",
        "\nstatus:",
        "Find the current run status of the Ketterow Process Manager",
    };
    for (const char *pstr : apstrLines) {
        printf("%s\n", pstr);
    }
    printf("\n");
}

// Gives the home as a string of its own and frees the buffer it got; an unknown home comes back as
// an empty string, which callers must expect.
std::string HomeDir()
{
    char *pstrHome = nullptr;
    if (!PathGetHomeDir(&pstrHome) || pstrHome == nullptr) {
        return "";
    }
    std::string str = pstrHome;
    MemFree(pstrHome);
    return str;
}

/* The error lines the product log (<home>/etc/ketterow) got after the offset. */
std::vector<std::string> ProductLogErrors(const std::string &strLog, off_t tFrom)
{
    std::vector<std::string> v;
    FILE *p = fopen(strLog.c_str(), "re");
    if (p == nullptr) {
        return v;
    }
    struct stat tStat {};
    // A log now shorter than tFrom was replaced or truncated since the offset was taken, so the
    // offset means nothing in it and no lines are returned.
    if (fstat(fileno(p), &tStat) == 0 && tStat.st_size >= tFrom && fseeko(p, tFrom, SEEK_SET) == 0) {
        char ac[2048];
        // At most 20 error lines are kept. A line longer than 2047 characters arrives in pieces,
        // and only a piece that contains the marker is taken.
        while (fgets(ac, sizeof ac, p) != nullptr && v.size() < 20) {
            std::string strLine = ac;
            if (strLine.find(": ERROR ") != std::string::npos) {
                while (!strLine.empty() && strLine.back() == '\n') {
                    strLine.pop_back();
                }
                v.push_back(strLine);
            }
        }
    }
    fclose(p);
    return v;
}

/*
 * Waits for the daemon's word on the pipe: 'R' when its start of day is
 * through, 'F' and a line when it failed, nothing when it ended first.
 * FALSE when the limit passed first.
 */
bool ReadStartWord(int iFd, long lLimitSeconds, std::string *pstrWord)
{
    time_t tEnd = time(nullptr) + lLimitSeconds;
    for (;;) {
        time_t tNow = time(nullptr);
        if (tNow >= tEnd) {
            return false;
        }
        pollfd tPoll{iFd, POLLIN, 0};
        // One poll lasts 60 seconds at most, which keeps the milliseconds within an int. With a
        // limit of 130 seconds and a silent daemon the waits are about 60, 60 and 10 seconds, and
        // then the check above returns FALSE.
        int iReady = poll(&tPoll, 1, static_cast<int>(std::min<time_t>(tEnd - tNow, 60) * 1000));
        if (iReady < 0 && errno == EINTR) {
            continue;
        }
        if (iReady < 0) {
            return true; /* the pipe cannot be waited on: what came so far is the word */
        }
        if (iReady == 0) {
            continue;
        }
        char ac[512];
        ssize_t n = read(iFd, ac, sizeof ac);
        if (n < 0 && errno == EINTR) {
            continue;
        }
        // End of file: every copy of the write end is closed, either by the daemon after its
        // report or by the system when it died.
        if (n <= 0) {
            return true;
        }
        pstrWord->append(ac, static_cast<size_t>(n));
        if (pstrWord->size() > 4096) {
            return true;
        }
    }
}

/*
 * Forks the daemon.  The command waits until the daemon has gone through
 * its start of day (bounded by the start-of-day settings), so that its
 * status tells whether the agent came up; when a program of the list
 * failed, it names it with the error lines it left in the product log.
 */
int Startup(int argc, char **argv, bool bReadDelay)
{
    long lDelay = 0;
    if (bReadDelay) {
        CfgGetInteger(&lDelay, "os.cfg", "Startup", "Delay", 0);
    }
    /* The product log's lines from here on are this start's. */
    struct stat tLog {};
    // Taken before the fork, so that nothing the daemon logs can fall before the offset. A log
    // that does not exist yet counts as size 0 and is later read from its beginning.
    off_t tLogSize = stat((HomeDir() + "/etc/ketterow").c_str(), &tLog) == 0 ? tLog.st_size : 0;
    int aiPipe[2];
    // Close-on-exec keeps the pipe out of programs the daemon executes. One that inherited the
    // write end would hold the pipe open, and the parent would not see end of file until it ended.
    if (pipe2(aiPipe, O_CLOEXEC) != 0) {
        printf("Error Starting Ketterow - Failed to fork\n");
        return 1;
    }
    // Text still buffered in stdio would be copied by the fork and could be printed by both
    // processes.
    fflush(nullptr);
    pid_t tChild = fork();
    if (tChild < 0) {
        printf("Error Starting Ketterow - Failed to fork\n");
        close(aiPipe[0]);
        close(aiPipe[1]);
        return 1;
    }
    if (tChild > 0) {
        // The parent must give up its own copy of the write end, or end of file would never come,
        // even after the daemon's death.
        close(aiPipe[1]);
        std::string strWord;
        // The child sleeps through the delay before its start of day begins, so the delay is added
        // to the limit.
        long lLimit = lDelay + PmgrStartOfDayWaitLimit();
        bool bAnswered = ReadStartWord(aiPipe[0], lLimit, &strWord);
        close(aiPipe[0]);
        if (bAnswered && strWord == "R") {
            return 0;
        }
        std::string strLog = HomeDir() + "/etc/ketterow";
        // The daemon may still be starting here, so the command reports the limit and returns
        // without waiting for the child.
        if (!bAnswered) {
            printf("Error Starting Ketterow - the start of day is not through after %ld seconds; see %s\n", lLimit,
                   strLog.c_str());
            return 1;
        }
        if (strWord.size() > 1 && strWord[0] == 'F') {
            // For "Fabc\n" the newline is at 4, so 3 characters from index 1 give "abc". Without a
            // newline the count becomes huge and substr takes everything after the 'F'.
            std::string strWhy = strWord.substr(1, strWord.find('\n') - 1);
            printf("Error Starting Ketterow - %s\n", strWhy.c_str());
            std::vector<std::string> vErrors = ProductLogErrors(strLog, tLogSize);
            for (const std::string &strLine : vErrors) {
                printf("%s: %s\n", strLog.c_str(), strLine.c_str());
            }
            if (vErrors.empty()) {
                printf("See %s and the traces of %s\n", strLog.c_str(), (HomeDir() + "/trace").c_str());
            }
        }
        int iStatus = 0;
        // The daemon's own non-zero status is passed on. An end by signal or with status 0 still
        // gives 1, because no plain 'R' was received.
        if (waitpid(tChild, &iStatus, 0) == tChild && WIFEXITED(iStatus) && WEXITSTATUS(iStatus) != 0) {
            return WEXITSTATUS(iStatus);
        }
        return 1;
    }
    close(aiPipe[0]);
    TraceMessageInline(1, 0, eTraceLevelNormal, "qbpmgr(%d, %p)", argc, static_cast<void *>(argv));
    // A new session frees the daemon from the caller's terminal. The call can succeed because a
    // freshly forked child does not lead a process group.
    setsid();
    if (lDelay > 0) {
        TraceMessageInline(2, 0, eTraceLevelNormal, "Wait %ld seconds before startup", lDelay);
        sleep(static_cast<unsigned>(lDelay));
    }
    std::string strHome = HomeDir();
    if (strHome.empty() || chdir(strHome.c_str()) != 0) {
        TraceMessageInline(3, errno, eTraceLevelAlways, "Cannot change to the installation home");
    }
    // Handed over before the daemon body runs, so that its start of day has a descriptor to report
    // on.
    PmgrSetStartedDescriptor(aiPipe[1]);
    MainProcessThread(argc, argv);
}

/* Says so when the home that the programs take (KTHOME, /etc/.ketterow, the default) is not there. */
void SayWhenNoHome(FILE *pOut)
{
    std::string strHome = HomeDir();
    struct stat tHome {};
    // An empty home fails stat as well, so it is reported like a missing directory.
    if (stat(strHome.c_str(), &tHome) != 0 || !S_ISDIR(tHome.st_mode)) {
        fprintf(pOut, "There is no installation home '%s': set KTHOME to the home of the agent\n", strHome.c_str());
    }
}

int Status()
{
    if (ProcPmgrIsRunning(FALSE)) {
        printf("Process manager is RUNNING\n");
        return 0;
    }
    printf("Process manager is STOPPED\n");
    SayWhenNoHome(stdout);
    return 1;
}

/* The last component of a path. */
std::string Leaf(const std::string &strPath)
{
    size_t n = strPath.rfind('/');
    return n == std::string::npos ? strPath : strPath.substr(n + 1);
}

} // namespace

void PmgrFindInstallationProcesses(const char *pstrProc, const char *pstrHome, const char *pstrName, long *ptIds,
                                   long *plCount, long lMax)
{
    *plCount = 0;
    std::string strHome = pstrHome != nullptr ? pstrHome : "";
    // Trailing slashes go, because one is added for the comparison below: "/opt/kt/" becomes
    // "/opt/kt".
    while (strHome.size() > 1 && strHome.back() == '/') {
        strHome.pop_back();
    }
    DIR *pDir = opendir(pstrProc);
    if (pDir == nullptr || strHome.empty()) {
        if (pDir != nullptr) {
            closedir(pDir);
        }
        return;
    }
    long lOwn = static_cast<long>(getpid());
    while (struct dirent *pEntry = readdir(pDir)) {
        char *pEnd = nullptr;
        long lPid = strtol(pEntry->d_name, &pEnd, 10);
        // Only entries that are numbers throughout are processes, so "self" and "12a" are skipped.
        // Process 1 and the caller are left out too, which lets "ktpmgr kill" look for ktpmgr
        // without finding itself.
        if (pEnd == pEntry->d_name || *pEnd != '\0' || lPid <= 1 || lPid == lOwn) {
            continue;
        }
        std::string strLink = std::string(pstrProc) + "/" + pEntry->d_name + "/exe";
        char acExe[4096];
        ssize_t n = readlink(strLink.c_str(), acExe, sizeof acExe - 1);
        // The link cannot be read for kernel threads, for processes that have just ended or
        // without permission; such entries are passed over.
        if (n <= 0) {
            continue;
        }
        std::string strExe(acExe, static_cast<size_t>(n));
        // Linux appends this to the link when the executable has been removed or replaced on disk.
        // Cutting it off lets a program still running from the old file match by name.
        const std::string strDeleted = " (deleted)";
        if (strExe.size() > strDeleted.size() &&
            strExe.compare(strExe.size() - strDeleted.size(), strDeleted.size(), strDeleted) == 0) {
            strExe.resize(strExe.size() - strDeleted.size());
        }
        // The slash after the home makes the match end at a directory: for home "/opt/kt",
        // "/opt/kt/bin/ktcmgr" matches but "/opt/kt2/bin/ktcmgr" does not. The leaf must equal the
        // name exactly.
        if (strExe.compare(0, strHome.size() + 1, strHome + "/") != 0 || Leaf(strExe) != pstrName) {
            continue;
        }
        // Matches beyond lMax are dropped, so *plCount never exceeds the room in ptIds.
        if (*plCount < lMax) {
            ptIds[(*plCount)++] = lPid;
        }
    }
    closedir(pDir);
}

int PmgrKillByName(const char *pstrName)
{
    std::string strHome = HomeDir();
    long atIds[256];
    long lCount = 0;
    PmgrFindInstallationProcesses("/proc", strHome.c_str(), pstrName, atIds, &lCount, 256);
    int iResult = 0;
    for (long i = 0; i < lCount; ++i) {
        // ESRCH means the process ended between the search and the signal, which is the result
        // wanted. Another error sets the status to 1, but the remaining processes are still tried.
        if (kill(static_cast<pid_t>(atIds[i]), SIGKILL) == 0 || errno == ESRCH) {
            TraceMessageInline(10, 0, eTraceLevelNormal, "Killed %s process %d\n", pstrName, static_cast<int>(atIds[i]));
        } else {
            TraceMessageInline(11, errno, eTraceLevelAlways, "Failed to kill process with error %d\n", errno);
            fprintf(stderr, "Failed to kill %s process %ld: %s\n", pstrName, atIds[i], strerror(errno));
            iResult = 1;
        }
    }
    return iResult;
}

int PmgrInstallStartLink()
{
    char *pstrSource = PathHomeBuild("etc", "startup.sh", nullptr);
    if (pstrSource == nullptr) {
        fprintf(stderr, "Failed to install '%s' from '%s'\n", PMGR_BOOT_LINK, "");
        return 1;
    }
    std::string strSource = pstrSource;
    MemFree(pstrSource);
    /* Missing parents of the link, outermost first. */
    std::string strDir = PMGR_BOOT_DIR;
    // For "/etc/rc3.d" the first pass makes "/etc" and the second the whole path, then the loop
    // ends. A directory that exists is no error; another failure only stops the loop, and symlink
    // below reports the consequence.
    for (size_t n = 1; n != std::string::npos; n = strDir.find('/', n + 1)) {
        std::string strPart = strDir.substr(0, strDir.find('/', n + 1));
        if (mkdir(strPart.c_str(), 0755) != 0 && errno != EEXIST) {
            break;
        }
        if (strDir.find('/', n + 1) == std::string::npos) {
            break;
        }
    }
    printf("Will copy from '%s'\n", strSource.c_str());
    // symlink does not replace an existing name, so the old link goes first; its absence is fine.
    if ((unlink(PMGR_BOOT_LINK) != 0 && errno != ENOENT) || symlink(strSource.c_str(), PMGR_BOOT_LINK) != 0) {
        fprintf(stderr, "Failed to install '%s' from '%s'\n", PMGR_BOOT_LINK, strSource.c_str());
        return 1;
    }
    /* The mode goes to the script the link names. */
    if (chmod(PMGR_BOOT_LINK, 0755) != 0) {
        fprintf(stderr, "Failed to set the mode of '%s': %s\n", strSource.c_str(), strerror(errno));
        return 1;
    }
    return 0;
}

int PmgrRemoveStartLinks()
{
    int iResult = 0;
    // Both link names are tried even if one fails, and a link that is already absent counts as
    // removed.
    for (const char *pstrLink : {PMGR_OLD_BOOT_LINK, PMGR_BOOT_LINK}) {
        if (unlink(pstrLink) != 0 && errno != ENOENT) {
            fprintf(stderr, "Failed to remove '%s': %s\n", pstrLink, strerror(errno));
            iResult = 1;
        }
    }
    return iResult;
}

namespace {

/* TRUE once nothing holds the lock file any more (or it cannot be read). */
bool LockFree(const std::string &strLock)
{
    int iFd = open(strLock.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
    if (iFd < 0) {
        return true;
    }
    struct flock tLock{};
    tLock.l_type = F_WRLCK;
    tLock.l_whence = SEEK_SET;
    // F_GETLK takes no lock: it asks whether a write lock on the whole file would be possible. The
    // system sets l_type to F_UNLCK if so, and otherwise describes the lock in the way.
    bool bFree = fcntl(iFd, F_GETLK, &tLock) != 0 || tLock.l_type == F_UNLCK;
    close(iFd);
    return bFree;
}

} // namespace

// Works in two stages: a message exchange that asks the manager to end, then a wait on its lock
// file, since the answer comes while the manager still runs. The return value is 0 only when the
// lock was seen free or could not be checked.
int PmgrShutdownRunning()
{
    if (!ContextInitialize() || !ProcPmgrIsRunning(FALSE)) {
        fprintf(stderr, "Failed to initialize!\n");
        SayWhenNoHome(stderr);
        return 1;
    }
    char *pstrLock = PathHomeBuild(PROC_PMGR_LOCK_DIR, PROC_PMGR_LOCK_FILE, nullptr);
    std::string strLock = pstrLock != nullptr ? pstrLock : "";
    if (pstrLock != nullptr) {
        MemFree(pstrLock);
    }
    if (!ProcInitializeTags(OBJ_TAG_LIST_START, static_cast<long>(PROC_TAG_IS_ADOPTED), 1L,
                            static_cast<long>(PROC_TAG_NEW_STYLE_TASKS), 1L,
                            static_cast<long>(PROC_TAG_WAIT_FOR_TASK), 0L, static_cast<long>(PROC_TAG_TRACE_FILE),
                            "ktpmgrshutdown.log", static_cast<long>(OBJ_TAG_END))) {
        fprintf(stderr, "Failed to initialize!\n");
        return 1;
    }
    /* The manager's exit terminates whatever is still registered: this tool ends on its own. */
    signal(SIGTERM, SIG_IGN);
    MsgAddressO oManager = nullptr;
    if (!MsgCreateAddress(&oManager, SysLocalMachineName(), MSG_PROC_ID_PROCESS_MANAGER)) {
        fprintf(stderr, "Failed to create process address!\n");
        ProcCleanup(1);
    }
    bool bSent = MsgSendObject(oManager, PMGR_KILL_YOURSELF_MSG, nullptr) != FALSE;
    if (!bSent) {
        fprintf(stderr, "Failed to send die message!\n");
        ObjRelease(oManager);
        ProcCleanup(1);
    }
    TraceMessageInline(20, 0, eTraceLevelNormal, "Waiting for KILL_YOURSELF from real pmgr");
    MsgMessageO oMessage = nullptr;
    // The outcome of this wait is not tested: with or without an answer, the lock file below
    // decides whether the manager has ended.
    MsgWaitMessageWithTimeout(&oMessage, oManager, PMGR_KILL_YOURSELF_MSG, nullptr);
    ObjRelease(oMessage);
    ObjRelease(oManager);
    TraceMessageInline(21, 0, eTraceLevelNormal, "Got it, will cleanup");
    /* Leave the framework (the manager is told), then wait until the manager has ended. */
    ProcRelease(0);
    bool bEnded = false;
    // Up to 3000 tries with 0.1 second between them, about five minutes. Without a lock path there
    // is nothing to watch, and the first pass counts as ended.
    for (int i = 0; i < 3000 && !bEnded; ++i) {
        bEnded = strLock.empty() || LockFree(strLock);
        if (!bEnded) {
            usleep(100000);
        }
    }
    if (!bEnded) {
        fprintf(stderr, "The process manager has not ended yet\n");
        return 1;
    }
    return 0;
}

int PmgrCommand(int argc, char **argv)
{
    const char *pstrProgram = argc > 0 && argv[0] != nullptr ? argv[0] : "ktpmgr";
    // Without a command the program starts the daemon, just as "startup" does but without the
    // configured delay.
    if (argc < 2) {
        if (!ContextInitialize()) {
            printf("Failed to initialize Quillbox context\n");
            return 1;
        }
        return Startup(argc, argv, false);
    }
    const char *pstrCommand = argv[1];
    // Handled ahead of the shared ContextInitialize below, because PmgrShutdownRunning makes that
    // call itself.
    if (strcasecmp(pstrCommand, "shutdown") == 0) {
        return PmgrShutdownRunning();
    }
    if (!ContextInitialize()) {
        printf("Failed to initialize Quillbox context\n");
        return 1;
    }
    if (strcasecmp(pstrCommand, "startup") == 0) {
        return Startup(argc, argv, true);
    }
    if (strcasecmp(pstrCommand, "kill") == 0) {
        int iResult = 0;
        for (const char *pstrName : {"ktlistener", "ktcmgr", "ndmpagent", "wexserver", "ktpmgr"}) {
            // The results are combined, so one failure makes the status 1 while the other names
            // are still processed.
            iResult |= PmgrKillByName(pstrName);
        }
        return iResult;
    }
    if (strcasecmp(pstrCommand, "install") == 0) {
        return PmgrInstallStartLink();
    }
    if (strcasecmp(pstrCommand, "remove") == 0) {
        return PmgrRemoveStartLinks();
    }
    if (strcasecmp(pstrCommand, "status") == 0) {
        return Status();
    }
    Usage(pstrProgram);
    return 0;
}
