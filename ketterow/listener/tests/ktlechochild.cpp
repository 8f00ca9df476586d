/*
 * ktlechochild.cpp - the child program that the listener tests name in
 * programs.cfg for [Wex Server] and [NDMP Server].  Started by the listener
 * with "-<listener id>", it starts as a spawned child (adopted by the
 * process manager, announcing itself to its parent), takes the socket on
 * MSG_INHERIT_SOCKET_MSG with NetInheritPhase4, releases its copy of the
 * hand-over record, and echoes on the socket until the peer closes.
 *
 * What it does is chosen by the file <home>/etc/echochild.mode, read at
 * each start: "exit" ends at once without starting, "hang" sleeps without
 * starting, "fds" writes the descriptors it inherited (numbers, blank
 * separated) to <home>/etc/echochild.fds and then echoes, anything else (or
 * no file) echoes.  When the socket cannot be
 * taken it sends the listener the product-log line "Failed to get socket".
 *
 * Exit codes: 0 echoed to the end; 2 bad arguments; 3 no start-up;
 * 4 no hand-over message; 5 the socket could not be taken; 6 echo failed.
 */
#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <dirent.h>
#include <fstream>
#include <poll.h>
#include <string>
#include <unistd.h>
#include <vector>

#include "context.h"
#include "mem.h"
#include "msgapi.h"
#include "net.h"
#include "path.h"
#include "procapi.h"
#include "strbase.h"
#include "sysbase.h"
#include "timebase.h"

namespace {

constexpr long kLogMessageMagic = 0xCACAB360L;
constexpr const char *kLogMessageDescriptor = "s;i;i;";
struct LogMessageS {
    char *pstrMessage;
    int32_t lTime;
    int32_t lLevel;
};

std::string Mode()
{
    char *pstrPath = PathHomeBuild("etc", "echochild.mode", nullptr);
    std::string strMode;
    if (pstrPath != nullptr) {
        std::ifstream tFile(pstrPath);
        std::getline(tFile, strMode);
        MemFree(pstrPath);
    }
    return strMode;
}

void LogToParent(MsgAddressO oParent, const char *pstrText)
{
    auto *pt = ObjNew(LogMessageS, kLogMessageMagic, kLogMessageDescriptor, nullptr, MemGetDefaultPoolId());
    pt->pstrMessage = StrDuplicateIntoPool(pstrText, MemGetDefaultPoolId());
    pt->lTime = static_cast<int32_t>(time(nullptr));
    pt->lLevel = 4;
    MsgSendObject(oParent, KT_LOG_MESSAGE_MSG, pt);
    ObjRelease(pt);
}

/* The descriptors open at start, before anything of our own is opened. */
std::string InheritedDescriptors()
{
    std::string strList;
    DIR *pDir = opendir("/proc/self/fd");
    if (pDir == nullptr) {
        return strList;
    }
    int iOwn = dirfd(pDir);
    std::vector<int> vFds;
    while (struct dirent *ptEntry = readdir(pDir)) {
        if (ptEntry->d_name[0] != '.' && atoi(ptEntry->d_name) != iOwn) {
            vFds.push_back(atoi(ptEntry->d_name));
        }
    }
    closedir(pDir);
    std::sort(vFds.begin(), vFds.end());
    for (int iFd : vFds) {
        strList += std::to_string(iFd) + " ";
    }
    return strList;
}

bool Echo(int iSocket)
{
    char ac[65536];
    for (;;) {
        pollfd tPoll{iSocket, POLLIN, 0};
        if (poll(&tPoll, 1, 60000) <= 0) {
            return false;
        }
        ssize_t n = read(iSocket, ac, sizeof ac);
        if (n == 0) {
            return true;
        }
        if (n < 0) {
            return false;
        }
        ssize_t nDone = 0;
        while (nDone < n) {
            pollfd tOut{iSocket, POLLOUT, 0};
            poll(&tOut, 1, 60000);
            ssize_t m = write(iSocket, ac + nDone, static_cast<size_t>(n - nDone));
            if (m <= 0) {
                return false;
            }
            nDone += m;
        }
    }
}

} // namespace

int main(int argc, char **argv)
{
    std::string strInherited = InheritedDescriptors();
    if (argc != 2 || argv[1][0] != '-') {
        return 2;
    }
    if (!ContextInitialize()) {
        return 3;
    }
    std::string strMode = Mode();
    if (strMode == "fds") {
        char *pstrPath = PathHomeBuild("etc", "echochild.fds", nullptr);
        if (pstrPath != nullptr) {
            std::ofstream(std::string(pstrPath) + ".part") << strInherited;
            rename((std::string(pstrPath) + ".part").c_str(), pstrPath);
            MemFree(pstrPath);
        }
    }
    if (strMode == "exit") {
        _exit(0);
    }
    if (strMode == "hang") {
        for (;;) {
            pause();
        }
    }
    if (!ProcInitialize(argv[1], FALSE)) {
        return 3;
    }
    MsgAddressO oParent = nullptr;
    MsgCreateAddress(&oParent, SysLocalMachineName(), static_cast<ProcIdT>(-atol(argv[1])));
    TimeTimeoutO oTimeout = nullptr;
    TimeCreateAndSetTimeout(&oTimeout, 30, 0);
    MsgMessageO oMessage = nullptr;
    if (!MsgReceiveMsgTypeFromAddress(&oMessage, MSG_INHERIT_SOCKET_MSG, oParent, oTimeout)) {
        ProcCleanup(4);
    }
    NetInheritContextO oContext = nullptr;
    NetSocketT tSocket = -1;
    if (!MsgGetObject(&oContext, oMessage, NET_INHERIT_CONTEXT_MAGIC) || !NetInheritPhase4(&tSocket, oContext)) {
        LogToParent(oParent, "Failed to get socket");
        ProcCleanup(5);
    }
    NetInheritDone(&oContext);
    ObjRelease(oMessage);
    ObjRelease(oTimeout);
    bool bOk = Echo(static_cast<int>(tSocket));
    NetClose(&tSocket);
    ObjRelease(oParent);
    ProcCleanup(bOk ? 0 : 6);
    return 0;
}
