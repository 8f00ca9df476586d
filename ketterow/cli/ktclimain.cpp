/*
 * ktclimain.cpp - start-up of the command-line tool: the process-wide
 * state, the command table and the matching of the command word, the
 * registration of the commands that need the framework, the death notices
 * of the listener and the restore process, and the exit status.
 */
#include "ketterow.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <getopt.h>
#include <string>
#include <sys/stat.h>
#include <unistd.h>

#include "context.h"
#include "ktrelrec.h"
#include "mem.h"
#include "msgapi.h"
#include "path.h"
#include "procapi.h"
#include "sysbase.h"
#include "trace.h"
#include "tracefile.h"

KT_TRACE_MODULE("KTCLI   ")

MsgAddressO goListenerAddress = nullptr;
MsgAddressO goRestoreAddress = nullptr;
// Stays KETTEROW_ERROR_NONE until a step fails. A run that never registers turns it into an exit
// status through StatusOf; a registered one hands it to ProcCleanup unchanged.
long glError = KETTEROW_ERROR_NONE;
char *gpstrFiler = nullptr;
// The command bodies take no parameters and read their arguments from globals. Release sends this
// path as the primary path; status and destinations use it as their filter, where null means no
// filter.
char *gpstrHulm = nullptr;
char *gpstrDestinationFiler = nullptr;
char *gpstrDestinationHulm = nullptr;
BooleanT gbHard = FALSE;
BooleanT gbLong = FALSE;
BooleanT gbSnapshots = FALSE;
char *gpstrSnapshot = nullptr;
unsigned long gulConnectionMode = KETTEROW_CONNECTION_ANY;
unsigned long gulThrottle = 0;
BooleanT gbUseRestoreCompression = FALSE;
ListO goAddressList = nullptr;

namespace {

typedef BooleanT (*ParseFnT)(int argc, char **argv);
typedef void (*RunFnT)();

/* One command: its name, the shortest word that selects it, its parser and, when it registers, its body. */
struct CommandS {
    const char *pstrName;
    // Must be long enough to tell the name from the others: "rel" and "res" differ only at the
    // third letter, so release and restore need 3, while status and service part at the second and
    // need 2.
    long lMinimum;
    ParseFnT fnParse;
    RunFnT fnRun; /* NULL: the parser did the whole work */
};

/* In matching order. */
const CommandS gatCommands[] = {
    {"abort", 1, KetterowParseArgsAbort, KetterowAbort},
    {"status", 2, KetterowParseArgsStatus, KetterowStatus},
    {"release", 3, KetterowParseArgsRelease, KetterowRelease},
    {"restore", 3, KetterowParseArgsRestore, KetterowRestore},
    {"destinations", 2, KetterowParseArgsDestinations, KetterowDestinations},
    {"help", 1, KetterowParseArgsHelp, nullptr},
    {"service", 2, KetterowParseArgsService, nullptr},
    {"diag", 2, KetterowParseArgsDiag, nullptr},
};

/* The hidden report: any word that begins with these 12 characters, in any case. */
const char *const gpstrPluginStatus = "pluginstatus";

int Upper(int c)
{
    return c >= 'a' && c <= 'z' ? c - 'a' + 'A' : c;
}

bool IsPluginStatus(const char *pstrWord)
{
    size_t lLength = strlen(gpstrPluginStatus);
    for (size_t i = 0; i < lLength; ++i) {
        if (Upper(static_cast<unsigned char>(pstrWord[i])) != Upper(gpstrPluginStatus[i])) {
            return false;
        }
    }
    return true;
}

/* Registers as a short-lived managed process: FALSE (after the message) when the framework cannot be reached. */
bool Register()
{
    if (!ProcInitializeTags(OBJ_TAG_LIST_START, static_cast<long>(PROC_TAG_TRACE_FILE), "ketterow",
                            static_cast<long>(PROC_TAG_TRACE_LEVEL), 4L, static_cast<long>(PROC_TAG_TITLE),
                            "Ketterow CLI", static_cast<long>(PROC_TAG_NAME), "Ketterow CLI",
                            static_cast<long>(PROC_TAG_USE_TRACE_NAME), 1L, OBJ_TAG_END)) {
        fputs("Unable to connect to Ketterow\n", stderr);
        char *pstrHome = nullptr;
        struct stat tHome {};
        // The hint appears only when a home path is known but is not an existing directory;
        // otherwise the general message stands alone.
        if (PathGetHomeDir(&pstrHome) && pstrHome != nullptr && (stat(pstrHome, &tHome) != 0 || !S_ISDIR(tHome.st_mode))) {
            fprintf(stderr, "There is no installation home '%s': set KTHOME to the home of the agent\n", pstrHome);
        }
        if (pstrHome != nullptr) {
            MemFree(pstrHome);
        }
        glError = KETTEROW_ERROR_REGISTRATION;
        return false;
    }
    return true;
}

/* Runs a command that registers; ends the process. */
[[noreturn]] void RunRegistered(RunFnT fnRun)
{
    // Filled before fnRun because KetterowAskListener sends to this address and the death handler
    // compares against it.
    if (!MsgCreateAddress(&goListenerAddress, SysLocalMachineName(), KETTEROW_LISTENER_PROCESS_ID)) {
        fputs("Unable to connect to Ketterow\n", stderr);
        ProcCleanup(KETTEROW_ERROR_REGISTRATION);
    }
    ProcInformOnDeath(goListenerAddress);
    // The notice is requested and its handler installed before the command body runs, so that a
    // listener death during the command can be acted on.
    MsgWaitAddHandler(PMGR_PROCESS_DIED_MSG, KetterowProcessDied, nullptr);
    fnRun();
    TraceMessageInline(3, 0, eTraceLevelNormal, "Error %ld", glError);
    // _exit does not flush stdio buffers, so the report has to be written out before the process
    // is ended.
    fflush(stdout);
    ProcCleanup(glError);
    _exit(1); /* not reached */
}

/* The exit status of a run that never registered. */
int StatusOf(long lError)
{
    if (lError == KETTEROW_ERROR_NONE) {
        return 0;
    }
    // Two codes reach the shell unchanged; every other failure, bad arguments included, becomes 1.
    return lError == KETTEROW_ERROR_REGISTRATION || lError == KETTEROW_ERROR_NO_COMMAND ? static_cast<int>(lError) : 1;
}

} // namespace

// Compares the whole word, but at least lMinimum characters. With "re" and a minimum of 3 the
// third step compares the word's end with a letter of the name and fails; "rest" agrees on 4
// characters and selects restore; "restores" fails where the name ends. An empty word matches only
// when the minimum is 0 or less or the name is empty too.
BooleanT KetterowWordMatches(const char *pstrWord, const char *pstrName, long lMinimum)
{
    size_t lCompare = std::max(strlen(pstrWord), static_cast<size_t>(lMinimum > 0 ? lMinimum : 0));
    for (size_t i = 0; i < lCompare; ++i) {
        int cWord = Upper(static_cast<unsigned char>(pstrWord[i]));
        int cName = Upper(static_cast<unsigned char>(pstrName[i]));
        if (cWord != cName) {
            return FALSE;
        }
        // Both strings end here, since the characters were equal; going on could read past them
        // when lMinimum exceeds their length.
        if (cWord == '\0') {
            break;
        }
    }
    return TRUE;
}

void KetterowPrintCommandList()
{
    fputs("The following commands are available; for more information\n"
          "type \"ketterow help <command>\"\n"
          "abort            destinations     help             release\n"
          "restore          status           service          diag\n",
          stderr);
}

// Acts only on a notice that the local process manager sent, and ends the process when the dead
// address is the listener or the restore process. Other deaths are only traced.
MsgWaitResultE KetterowProcessDied(MsgMessageO oMessage, void *)
{
    MsgAddressO oManager = nullptr;
    bool bFromManager = MsgCreateAddress(&oManager, SysLocalMachineName(), MSG_PROC_ID_PROCESS_MANAGER) &&
                        MsgIsFrom(oMessage, oManager);
    if (oManager != nullptr) {
        ObjRelease(oManager);
    }
    if (!bFromManager) {
        TraceMessageInline(4, 0, eTraceLevelAlways, "Death notice from %s:%ld ignored: not the process manager",
                           MsgGetMachineName(oMessage->oSource), static_cast<long>(MsgGetProcessId(oMessage->oSource)));
        return eMsgWaitResultHandled;
    }
    PmgrProcessDiedO oDied = nullptr;
    if (!MsgGetObject(&oDied, oMessage, PMGR_PROCESS_DIED_MAGIC)) {
        return eMsgWaitResultHandled;
    }
    // oDead is borrowed from oDied, so the trace and both comparisons have to be finished before
    // oDied is released.
    MsgAddressO oDead = ObjCheckType(oDied->oAddress, MSG_ADDRESS_MAGIC) ? oDied->oAddress : nullptr;
    if (oDead != nullptr) {
        TraceMessageInline(5, 0, eTraceLevelAlways, "Process %s:%ld has died", MsgGetMachineName(oDead),
                           static_cast<long>(MsgGetProcessId(oDead)));
    }
    bool bListener = oDead != nullptr && goListenerAddress != nullptr && MsgAddressEqual(oDead, goListenerAddress);
    bool bRestore = oDead != nullptr && goRestoreAddress != nullptr && MsgAddressEqual(oDead, goRestoreAddress);
    ObjRelease(oDied);
    if (bListener) {
        fflush(stdout);
        fputs("ktlistener has exited\n", stderr);
        TraceMessageInline(6, 0, eTraceLevelAlways, "----------- ktlistener died =-----------");
        ProcCleanup(1);
    }
    if (bRestore) {
        fflush(stdout);
        fputs("Error performing restore, execution stopped prematurely. Check ketterow log\n", stderr);
        ProcCleanup(1);
    }
    return eMsgWaitResultHandled;
}

// Matches the first argument against the table, lets the command's parser work on the arguments
// and registers only if there is a body to run. Errors before registration return a status to the
// caller, while a registered command ends inside RunRegistered, which is why no return follows the
// last line.
int KetterowMain(int argc, char **argv)
{
    if (!ContextInitialize()) {
        fputs("Unable to connect to Ketterow\n", stderr);
        return KETTEROW_ERROR_REGISTRATION;
    }
    TraceSetLevel(eTraceLevelVerbose);
    TraceToFile("ketterowparse.log");
    KtRecInitialize();

    if (argc < 2) {
        KetterowPrintCommandList();
        return KETTEROW_ERROR_NO_COMMAND;
    }
    const char *pstrWord = argv[1];
    const CommandS *ptCommand = nullptr;
    for (const CommandS &t : gatCommands) {
        if (KetterowWordMatches(pstrWord, t.pstrName, t.lMinimum)) {
            ptCommand = &t;
            break;
        }
    }
    if (ptCommand == nullptr) {
        // The word has no table row and so no parser: arguments after it are ignored.
        if (IsPluginStatus(pstrWord)) {
            if (!Register()) {
                return StatusOf(glError);
            }
            RunRegistered(KetterowStatusForPlugin);
        }
        fprintf(stderr, "Unknown command '%s'\n", pstrWord);
        KetterowPrintCommandList();
        return KETTEROW_ERROR_NO_COMMAND;
    }
    TraceMessageInline(2, 0, eTraceLevelVerbose, "Command %s", ptCommand->pstrName);
    if (!ptCommand->fnParse(argc - 1, argv + 1)) {
        // A parser that set its own code keeps it; otherwise the failure becomes an argument
        // error, so that StatusOf does not take it for success.
        if (glError == KETTEROW_ERROR_NONE) {
            glError = KETTEROW_ERROR_ARGUMENTS;
        }
        return StatusOf(glError);
    }
    // Help, service and diag are complete at this point and never register. glError still decides
    // their status, in case the parser set it while returning TRUE.
    if (ptCommand->fnRun == nullptr) {
        return StatusOf(glError);
    }
    if (!Register()) {
        return StatusOf(glError);
    }
    RunRegistered(ptCommand->fnRun);
}
