/*
 * cmgrmain.cpp - ktcmgr <process id>: the communications manager.
 */
#include <cerrno>
#include <cstdio>
#include <cstdlib>

#include "cmgr.h"
#include "procapi.h"
#include "trace.h"

// Runs the communications manager from start to exit status: main checks the single id argument,
// initializes the framework with it, stays in CmgrMainLoop until that returns, and hands the
// outcome to ProcCleanup and the caller.
KT_TRACE_MODULE("CMGR")

namespace {

/* The id argument must name process 2: ktcmgr never registers under another id. */
bool IsCommsManagerId(const char *pstrId)
{
    char *pEnd = nullptr;
    errno = 0;
    long lId = strtol(pstrId, &pEnd, 10);
    // "2" passes, while "2x" stops at 'x', an empty text converts nothing and an overflow sets
    // errno.
    return errno == 0 && pEnd != pstrId && *pEnd == '\0' && lId == MSG_PROC_ID_COMMS_MANAGER;
}

} // namespace

int main(int argc, char **argv)
{
    setvbuf(stdout, nullptr, _IONBF, 0);
    // The argument count is tested first, so argv[1] is read only when it exists.
    if (argc != 2 || !IsCommsManagerId(argv[1]) ||
        !ProcInitializeTags(OBJ_TAG_LIST_START, static_cast<long>(PROC_TAG_NEW_STYLE_TASKS), 1L,
                            static_cast<long>(PROC_TAG_TRACE_FILE), "ktcmgr.log", static_cast<long>(PROC_TAG_PROC_ID),
                            argv[1], OBJ_TAG_END)) {
        TraceMessageInline(100, 0, eTraceLevelAlways, "Failed to initialize Quillbox process managment");
        return 1;
    }
    BooleanT bResult = CmgrMainLoop();
    if (!bResult) {
        TraceMessageInline(101, 0, eTraceLevelAlways, "Failed to start message loop");
    }
    ProcCleanup(bResult ? 0 : 1);
    return bResult ? 0 : 1;
}
