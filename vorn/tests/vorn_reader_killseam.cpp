/*
 * vorn_reader_killseam.cpp - linked with vorn_reader's own main into a test
 * build of the reader (never installed) that ends itself by SIGKILL at one
 * step of taking a reader checkpoint, as a crash there would end it.
 *
 *     VN_KILL_AT="<step> <n>"   step 1, 2 or 3 (see checkpoint.h) of the n-th checkpoint
 */
#include <csignal>
#include <cstdio>
#include <cstdlib>

#include "checkpoint.h"

namespace {

int giStep = 0;
int giCheckpoint = 0;
int giSeen = 0;

void AtStep(int iStep)
{
    if (iStep == 1) {
        ++giSeen;
    }
    if (iStep == giStep && giSeen == giCheckpoint) {
        fprintf(stderr, "killed at step %d of checkpoint %d\n", iStep, giSeen);
        fflush(stderr);
        raise(SIGKILL);
    }
}

struct Install {
    Install()
    {
        const char *pstr = getenv("VN_KILL_AT");
        if (pstr != nullptr && sscanf(pstr, "%d %d", &giStep, &giCheckpoint) == 2) {
            vn_reader_checkpoint_step = AtStep;
        }
    }
} gtInstall;

} // namespace
