/*
 * timeclient.cpp - a managed process that keeps Tessary Time as a process
 * manager does, in a time area of its own, for the time synchronisation
 * tests:
 *
 *     timeclient <id> <seconds>
 *
 * prints "START <result> <id>", then "AREA <offset> <valid> <source>"
 * whenever the area changes, for the given number of seconds.
 */
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "msgapi.h"
#include "msgwait.h"
#include "pmgrtime.h"
#include "procapi.h"
#include "timebase.h"

int main(int argc, char **argv)
{
    setvbuf(stdout, nullptr, _IONBF, 0);
    BooleanT bStarted = ProcInitialize(argc > 1 ? argv[1] : nullptr, FALSE);
    printf("START %d %ld\n", bStarted ? 1 : 0, static_cast<long>(ProcGetId()));
    if (!bStarted) {
        return 3;
    }
    TessTimeOffsetT tArea;
    memset(&tArea, 0, sizeof tArea);
    TessTimeOffsetT tShown;
    memset(&tShown, 0xFF, sizeof tShown);
    /* The manager's handler table has these two; this program adds them itself. */
    MsgWaitAddHandler(PMGR_UTC_REQUEST_MSG, PmgrServiceTimeRequest, nullptr);
    MsgWaitAddHandler(PMGR_UTC_RESPONSE_MSG, PmgrGotUTCResponse, nullptr);
    PmgrTimeStart(&tArea);
    TimeTimeoutO oEnd = nullptr;
    TimeCreateAndSetTimeout(&oEnd, argc > 2 ? atol(argv[2]) : 10, 0);
    for (;;) {
        if (memcmp(&tArea, &tShown, sizeof tArea) != 0) {
            tShown = tArea;
            printf("AREA %lld %d %.31s\n", static_cast<long long>(tArea.llUTCOffset), tArea.bHaveOffset,
                   tArea.acSourceSystem);
        }
        if (TimeTimeoutHasExpired(oEnd)) {
            break;
        }
        MsgMessageO oMessage = nullptr;
        if (MsgReceive(&oMessage, oEnd)) {
            MsgWaitDispatch(oMessage);
            ObjRelease(oMessage);
        }
    }
    ObjRelease(oEnd);
    PmgrTimeStop();
    ProcCleanup(0);
}
