/*
 * ktpmgr.cpp - ktpmgr [command]: the process manager daemon and the
 * administrator's tool that starts, stops, installs and queries it.
 */
#include <cstdio>
#include <linux/close_range.h>
#include <unistd.h>

#include "pmgr.h"

int main(int argc, char **argv)
{
    /*
     * Nothing of the caller's is kept: a descriptor it left open would live
     * on in the daemon (a terminal, a pipe someone waits on, a file).
     */
    close_range(3, ~0U, 0);
    int iStatus = PmgrCommand(argc, argv);
    fflush(nullptr);
    return iStatus;
}
