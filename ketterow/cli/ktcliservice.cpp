/*
 * ktcliservice.cpp - the service command: status, start, stop, restart and
 * kill of the framework service, each ending with the state line
 * "\n\tGRAK Service: <state>\n" on the standard output.  An action that
 * does not reach the state it aims at leaves the error code set.
 */
#include "ketterow.h"

#include <algorithm>
#include <cstdio>
#include <initializer_list>
#include <ctime>
#include <strings.h>
#include <string>

#include "service.h"
#include "trace.h"

KT_TRACE_MODULE("KTCLISVC")

namespace {

/* The pause between two state queries while waiting for a state. */
constexpr long kQueryPauseNanoseconds = 500L * 1000L * 1000L;
constexpr long kStartSeconds = 10;
constexpr long kStopSeconds = 60;

const char *const gapstrStates[] = {"Unknown", "Running", "Stopped", "Starting", "Stopping", "Paused"};

const char *StateText(ServiceStateE eState)
{
    return eState >= eServiceStateUnknown && eState <= eServiceStatePaused ? gapstrStates[eState] : "Unknown";
}

void PrintState(const char *pstrState)
{
    printf("\n\tGRAK Service: %s\n", pstrState);
}

double Seconds(const timespec &t)
{
    return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_nsec) / 1e9;
}

/*
 * Queries the state until its text equals pstrWanted (ignoring case) or
 * lSeconds have passed, pausing between queries; the last text read.
 */
std::string LoopForStatus(long lSeconds, const char *pstrWanted)
{
    timespec tStart{};
    clock_gettime(CLOCK_MONOTONIC, &tStart);
    for (;;) {
        std::string strState = StateText(ServiceQueryQuillbox());
        if (strcasecmp(strState.c_str(), pstrWanted) == 0) {
            return strState;
        }
        timespec tNow{};
        clock_gettime(CLOCK_MONOTONIC, &tNow);
        double dLeft = static_cast<double>(lSeconds) - (Seconds(tNow) - Seconds(tStart));
        if (dLeft <= 0) {
            return strState;
        }
        timespec tPause{0, kQueryPauseNanoseconds};
        if (dLeft < 0.5) {
            tPause.tv_nsec = static_cast<long>(dLeft * 1e9);
        }
        nanosleep(&tPause, nullptr);
    }
}

/* Prints the final state; TRUE when it is the wanted one. */
bool Finish(const std::string &strState, const char *pstrWanted)
{
    PrintState(strState.c_str());
    return strcasecmp(strState.c_str(), pstrWanted) == 0;
}

bool GRAKQueryServiceStatus()
{
    ServiceStateE eState = ServiceQueryQuillbox();
    PrintState(StateText(eState));
    return eState != eServiceStateUnknown;
}

bool In(ServiceStateE eState, std::initializer_list<ServiceStateE> aStates)
{
    return std::find(aStates.begin(), aStates.end(), eState) != aStates.end();
}

/*
 * One change of state: from the states of aActFrom the action runs and the
 * state is waited for; from those of aShowFrom the state is only printed;
 * from any other the text printed is "Unknown".
 */
bool Change(std::initializer_list<ServiceStateE> aActFrom, std::initializer_list<ServiceStateE> aShowFrom,
            BooleanT (*fnAction)(), const char *pstrWanted, long lSeconds)
{
    ServiceStateE eState = ServiceQueryQuillbox();
    if (In(eState, aActFrom)) {
        if (!fnAction()) {
            return Finish(StateText(eState), pstrWanted);
        }
        return Finish(LoopForStatus(lSeconds, pstrWanted), pstrWanted);
    }
    return Finish(In(eState, aShowFrom) ? StateText(eState) : "Unknown", pstrWanted);
}

bool GRAKStartService()
{
    return Change({eServiceStateUnknown, eServiceStateStopped}, {eServiceStateRunning, eServiceStateStarting},
                  ServiceStartQuillbox, "Running", kStartSeconds);
}

bool GRAKStopService()
{
    return Change({eServiceStateRunning, eServiceStateStarting, eServiceStatePaused},
                  {eServiceStateStopped, eServiceStateStopping}, ServiceStopQuillbox, "Stopped", kStopSeconds);
}

bool GRAKRestartService()
{
    bool bStopped = GRAKStopService();
    bool bStarted = GRAKStartService();
    return bStopped && bStarted;
}

bool GRAKKillService()
{
    if (ServiceQueryQuillbox() == eServiceStateUnknown) {
        return Finish("Unknown", "Stopped");
    }
    ServiceRunManagerCommand("Kill");
    std::string strState = LoopForStatus(kStopSeconds, "Stopped");
    if (strcasecmp(strState.c_str(), "Stopped") == 0) {
        printf("\n\tGRAK Service: Killed\n");
        return true;
    }
    PrintState(strState.c_str());
    return false;
}

/* The actions in matching order with the shortest word of each. */
struct ActionS {
    const char *pstrName;
    long lMinimum;
    bool (*fnAction)();
};

const ActionS gatActions[] = {
    {"start", 4, GRAKStartService},   {"stop", 3, GRAKStopService},   {"status", 4, GRAKQueryServiceStatus},
    {"restart", 1, GRAKRestartService}, {"kill", 1, GRAKKillService},
};

} // namespace

BooleanT KetterowParseArgsService(int argc, char **argv)
{
    if (argc != 2) {
        fputs(KETTEROW_SERVICE_USAGE, stderr);
        return FALSE;
    }
    for (const ActionS &t : gatActions) {
        if (KetterowWordMatches(argv[1], t.pstrName, t.lMinimum)) {
            TraceMessageInline(1, 0, eTraceLevelNormal, "service %s", t.pstrName);
            if (!t.fnAction()) {
                glError = KETTEROW_ERROR_SERVICE;
            }
            fflush(stdout);
            return TRUE;
        }
    }
    fprintf(stderr, "ketterow service: unrecognized option \"%s\"\n", argv[1]);
    return FALSE;
}
