/*
 * service.cpp - the service state from the process manager's lock and
 * the process manager's commands run as programs (service.h).
 */
#include "service.h"

#include <cerrno>
#include <string>
#include <sys/wait.h>
#include <unistd.h>

#include "mem.h"
#include "path.h"
#include "procstart.h"
#include "trace.h"

KT_TRACE_MODULE("KTSERVIC")

namespace {

/* The "startup" and "shutdown" programs started and not yet collected; -1 for none. */
pid_t gtStartup = -1;
pid_t gtShutdown = -1;

/* TRUE once the program has ended (it is collected then). */
bool Ended(pid_t tChild)
{
    int iStatus = 0;
    if (waitpid(tChild, &iStatus, WNOHANG) != tChild) {
        return false;
    }
    TraceMessageInline(4, 0, eTraceLevelNormal, "Program %ld ended (status 0x%x)", static_cast<long>(tChild),
                       static_cast<unsigned>(iStatus));
    return true;
}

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
    fflush(nullptr);
    pid_t tChild = fork();
    if (tChild == 0) {
        execv(apstrArgv[0], apstrArgv);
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

/* Starts the command unless the one started before still runs. */
BooleanT StartOnce(pid_t *ptChild, const char *pstrCommand)
{
    ServiceReapPrograms();
    if (*ptChild <= 0) {
        *ptChild = StartManager(pstrCommand);
    }
    return *ptChild > 0 ? TRUE : FALSE;
}

} // namespace

ServiceStateE ServiceQueryQuillbox()
{
    ServiceReapPrograms();
    char *pstrHome = nullptr;
    if (!PathGetRegisteredHomeDir(&pstrHome) || pstrHome == nullptr) {
        return eServiceStateUnknown;
    }
    MemFree(pstrHome);
    bool bHeld = ProcPmgrIsRunning(FALSE) != FALSE;
    /* The manager takes its lock before it is ready: it runs once "startup" has returned. */
    if (gtStartup > 0) {
        return eServiceStateStarting;
    }
    if (gtShutdown > 0 && bHeld) {
        return eServiceStateStopping;
    }
    return bHeld ? eServiceStateRunning : eServiceStateStopped;
}

BooleanT ServiceStartQuillbox()
{
    return StartOnce(&gtStartup, "startup");
}

BooleanT ServiceStopQuillbox()
{
    return StartOnce(&gtShutdown, "shutdown");
}

BooleanT ServiceRunManagerCommand(const char *pstrCommand)
{
    pid_t tChild = StartManager(pstrCommand);
    if (tChild < 0) {
        return FALSE;
    }
    int iStatus = 0;
    pid_t tDone;
    do {
        tDone = waitpid(tChild, &iStatus, 0);
    } while (tDone < 0 && errno == EINTR);
    return tDone == tChild && WIFEXITED(iStatus) && WEXITSTATUS(iStatus) == 0 ? TRUE : FALSE;
}

void ServiceReapPrograms()
{
    if (gtStartup > 0 && Ended(gtStartup)) {
        gtStartup = -1;
    }
    if (gtShutdown > 0 && Ended(gtShutdown)) {
        gtShutdown = -1;
    }
}
