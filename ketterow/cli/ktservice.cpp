/*
 * ktservice.cpp - the service state from the process manager's lock and
 * the process manager's commands run as programs (ktservice.h).
 */
#include "ktservice.h"

#include <cerrno>
#include <string>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

#include "mem.h"
#include "path.h"
#include "procstart.h"
#include "trace.h"

// Derives the service state from whether an installation home is registered and whether the
// process manager runs, and changes that state by forking the manager program with a one-word
// command. Start and stop return once the child is forked and leave its id in a shared list, which
// ServiceReapPrograms empties as children end; ServiceRunManagerCommand instead waits for its own
// child and never lists it.
KT_TRACE_MODULE("KTSERVIC")

namespace {

/* Programs started and not yet collected. */
std::vector<pid_t> gvStarted;

/* <home>/bin/ktpmgr; empty when there is no installation home. */
std::string ManagerProgram()
{
    char *pstrHome = nullptr;
    if (!PathGetRegisteredHomeDir(&pstrHome) || pstrHome == nullptr || *pstrHome == '\0') {
        if (pstrHome != nullptr) {
            MemFree(pstrHome);
        }
        return "";
    }
    std::string strProgram = std::string(pstrHome) + "/bin/ktpmgr";
    MemFree(pstrHome);
    return strProgram;
}

/* Starts the process manager program with one argument; the child's id, -1 when it could not be started. */
pid_t StartManager(const char *pstrCommand)
{
    std::string strProgram = ManagerProgram();
    if (strProgram.empty()) {
        TraceMessageInline(1, 0, eTraceLevelAlways, "No installation home: cannot run ktpmgr %s", pstrCommand);
        return -1;
    }
    std::string strCommand = pstrCommand;
    char *apstrArgv[] = {strProgram.data(), strCommand.data(), nullptr};
    // Empties the stdio buffers before the fork, so the child does not inherit a copy of pending
    // output.
    fflush(nullptr);
    pid_t tChild = fork();
    if (tChild == 0) {
        execv(apstrArgv[0], apstrArgv);
        // Reached only when execv fails. The parent already has a valid child id by then, so the
        // failure shows up only as exit status 127.
        _exit(127);
    }
    if (tChild < 0) {
        TraceMessageInline(2, errno, eTraceLevelAlways, "Cannot start %s %s", strProgram.c_str(), pstrCommand);
        return -1;
    }
    TraceMessageInline(3, 0, eTraceLevelNormal, "Started %s %s as %ld", strProgram.c_str(), pstrCommand,
                       static_cast<long>(tChild));
    return tChild;
}

} // namespace

ServiceStateE ServiceQueryQuillbox()
{
    char *pstrHome = nullptr;
    if (!PathGetRegisteredHomeDir(&pstrHome) || pstrHome == nullptr) {
        return eServiceStateUnknown;
    }
    MemFree(pstrHome);
    return ProcPmgrIsRunning(FALSE) ? eServiceStateRunning : eServiceStateStopped;
}

BooleanT ServiceStartQuillbox()
{
    pid_t tChild = StartManager("startup");
    if (tChild < 0) {
        return FALSE;
    }
    // TRUE means only that the child was forked; whether the service comes up has to be queried
    // separately.
    gvStarted.push_back(tChild);
    return TRUE;
}

BooleanT ServiceStopQuillbox()
{
    pid_t tChild = StartManager("shutdown");
    if (tChild < 0) {
        return FALSE;
    }
    gvStarted.push_back(tChild);
    return TRUE;
}

BooleanT ServiceRunManagerCommand(const char *pstrCommand)
{
    pid_t tChild = StartManager(pstrCommand);
    if (tChild < 0) {
        return FALSE;
    }
    int iStatus = 0;
    pid_t tDone;
    // A signal can interrupt the wait before the child ends, so EINTR repeats it.
    do {
        tDone = waitpid(tChild, &iStatus, 0);
    } while (tDone < 0 && errno == EINTR);
    // Death by a signal or a nonzero exit, such as 127, gives FALSE.
    return tDone == tChild && WIFEXITED(iStatus) && WEXITSTATUS(iStatus) == 0 ? TRUE : FALSE;
}

void ServiceReapPrograms()
{
    for (auto it = gvStarted.begin(); it != gvStarted.end();) {
        int iStatus = 0;
        // WNOHANG makes waitpid return 0 for a child still running, which stays listed for a later
        // call.
        if (waitpid(*it, &iStatus, WNOHANG) == *it) {
            TraceMessageInline(4, 0, eTraceLevelNormal, "Program %ld ended (status 0x%x)", static_cast<long>(*it),
                               static_cast<unsigned>(iStatus));
            it = gvStarted.erase(it);
        } else {
            ++it;
        }
    }
}
