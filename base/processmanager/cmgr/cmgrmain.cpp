/*
 * cmgrmain.cpp - ktcmgr <process id>: the communications manager.
 */
#include <cstdio>

#include "cmgr.h"
#include "cmgrproc.h"
#include "trace.h"

KT_TRACE_MODULE("CMGR")

int main(int argc, char **argv)
{
    setvbuf(stdout, nullptr, _IONBF, 0);
    if (argc != 2 || !CmgrProcessStart(argv[1])) {
        TraceMessageInline(100, 0, eTraceLevelAlways, "Failed to initialize Quillbox process managment");
        return 1;
    }
    BooleanT bResult = CmgrMainLoop();
    if (!bResult) {
        TraceMessageInline(101, 0, eTraceLevelAlways, "Failed to start message loop");
    }
    CmgrExit(bResult ? 0 : 1);
}
