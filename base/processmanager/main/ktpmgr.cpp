/*
 * ktpmgr.cpp - ktpmgr [command]: the process manager daemon and the
 * administrator's tool that starts, stops, installs and queries it.
 */
#include <cstdio>

#include "pmgr.h"

int main(int argc, char **argv)
{
    int iStatus = PmgrCommand(argc, argv);
    fflush(nullptr);
    return iStatus;
}
