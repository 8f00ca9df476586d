/*
 * wexstandin.cpp - the transfer server the installation check's tests put
 * into the home's bin/ in place of wexserver, so the real listener hands it
 * the connections of port 10566.  Started by the listener with "-<listener
 * id>", it takes the socket as a transfer server does and answers the
 * version word by the client's family as <home>/etc/wexstandin.mode says:
 * two words, the IPv6 answer then the IPv4 one, each a number sent back as
 * the little-endian version or "silent" for no answer at all.  After a
 * number it answers the command word with itself; either way it then waits
 * for the client to close, so a client without a time limit would wait too.
 *
 * Exit codes: 0 done; 2 bad arguments; 3 no start-up; 4 no hand-over
 * message; 5 the socket could not be taken.
 */
#include <arpa/inet.h>
#include <cstdlib>
#include <fstream>
#include <netinet/in.h>
#include <poll.h>
#include <string>
#include <sys/socket.h>
#include <unistd.h>

#include "context.h"
#include "mem.h"
#include "msgapi.h"
#include "net.h"
#include "path.h"
#include "procapi.h"
#include "sysbase.h"
#include "timebase.h"

namespace {

/* Exactly 4 bytes within a minute. */
bool Read4(int iFd, unsigned char *pb)
{
    size_t nGot = 0;
    while (nGot < 4) {
        pollfd tPoll{iFd, POLLIN, 0};
        if (poll(&tPoll, 1, 60000) <= 0) {
            return false;
        }
        ssize_t n = read(iFd, pb + nGot, 4 - nGot);
        if (n <= 0) {
            return false;
        }
        nGot += static_cast<size_t>(n);
    }
    return true;
}

bool Write4(int iFd, uint32_t u)
{
    unsigned char ab[4] = {static_cast<unsigned char>(u), static_cast<unsigned char>(u >> 8),
                           static_cast<unsigned char>(u >> 16), static_cast<unsigned char>(u >> 24)};
    return write(iFd, ab, 4) == 4;
}

/* Until the peer closes (or ten minutes pass: longer than any test may run). */
void WaitForEnd(int iFd)
{
    char ac[256];
    for (;;) {
        pollfd tPoll{iFd, POLLIN, 0};
        if (poll(&tPoll, 1, 600000) <= 0 || read(iFd, ac, sizeof ac) <= 0) {
            return;
        }
    }
}

bool FromIpv4(int iFd)
{
    sockaddr_storage tAddress{};
    socklen_t tLength = sizeof tAddress;
    if (getsockname(iFd, reinterpret_cast<sockaddr *>(&tAddress), &tLength) != 0) {
        return false;
    }
    if (tAddress.ss_family == AF_INET) {
        return true;
    }
    return IN6_IS_ADDR_V4MAPPED(&reinterpret_cast<sockaddr_in6 *>(&tAddress)->sin6_addr);
}

void Serve(int iFd)
{
    std::string strV6 = "4";
    std::string strV4 = "4";
    char *pstrPath = PathHomeBuild("etc", "wexstandin.mode", nullptr);
    if (pstrPath != nullptr) {
        std::ifstream(pstrPath) >> strV6 >> strV4;
        MemFree(pstrPath);
    }
    const std::string &strAnswer = FromIpv4(iFd) ? strV4 : strV6;
    unsigned char ab[4];
    if (!Read4(iFd, ab)) {
        return;
    }
    if (strAnswer != "silent" && Write4(iFd, static_cast<uint32_t>(atol(strAnswer.c_str()))) && Read4(iFd, ab)) {
        write(iFd, ab, 4);
    }
    WaitForEnd(iFd);
}

} // namespace

int main(int argc, char **argv)
{
    if (argc != 2 || argv[1][0] != '-') {
        return 2;
    }
    if (!ContextInitialize() || !ProcInitialize(argv[1], FALSE)) {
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
        ProcCleanup(5);
    }
    NetInheritDone(&oContext);
    ObjRelease(oMessage);
    ObjRelease(oTimeout);
    Serve(static_cast<int>(tSocket));
    NetClose(&tSocket);
    ObjRelease(oParent);
    ProcCleanup(0);
    return 0;
}
