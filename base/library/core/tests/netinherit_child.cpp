/*
 * netinherit_child.cpp - the child of the socket hand-over tests: started
 * by the test with "-<parent id>", it records the descriptors it inherited
 * (to the file named by KT_HANDCHILD_OUT), joins the messaging as
 * KT_HANDCHILD_ID, announces itself to the parent, takes the socket the
 * parent hands over and echoes on it until the peer closes.
 *
 * Exit codes: 0 echoed to the end; 2 bad arguments; 3 no start-up; 4 no
 * connection; 5 announcement not sent; 6 no hand-over message; 7 Phase 4
 * failed; 8 echo failed.
 */
#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <dirent.h>
#include <string>
#include <unistd.h>
#include <vector>

#include "context.h"
#include "msgapi.h"
#include "net.h"
#include "sysbase.h"
#include "timebase.h"

namespace {

/* The announcement a started child sends its parent. */
constexpr long kChildInitializedMagic = 0xCA13380CL;
constexpr const char *kChildInitializedDescriptor = "i;i;";
struct ChildInitializedS {
    int32_t tId;
    int32_t tRealId;
};

void RecordDescriptors()
{
    const char *pstrOut = getenv("KT_HANDCHILD_OUT");
    if (pstrOut == nullptr) {
        return;
    }
    std::vector<int> vFds;
    DIR *pDir = opendir("/proc/self/fd");
    if (pDir == nullptr) {
        return;
    }
    int iOwn = dirfd(pDir);
    while (struct dirent *ptEntry = readdir(pDir)) {
        if (ptEntry->d_name[0] != '.' && atoi(ptEntry->d_name) != iOwn) {
            vFds.push_back(atoi(ptEntry->d_name));
        }
    }
    closedir(pDir);
    std::sort(vFds.begin(), vFds.end());
    std::string strList;
    for (int iFd : vFds) {
        strList += std::to_string(iFd) + " ";
    }
    std::string strTemp = std::string(pstrOut) + ".part";
    FILE *pFile = fopen(strTemp.c_str(), "we");
    if (pFile != nullptr) {
        fputs(strList.c_str(), pFile);
        fclose(pFile);
        rename(strTemp.c_str(), pstrOut);
    }
}

} // namespace

int main(int argc, char **argv)
{
    RecordDescriptors(); /* before anything of our own is opened */
    const char *pstrId = getenv("KT_HANDCHILD_ID");
    if (argc != 2 || argv[1][0] != '-' || pstrId == nullptr) {
        return 2;
    }
    long lParent = -atol(argv[1]);
    if (!ContextInitialize()) {
        return 3;
    }
    gtQbContext.sProcess.tId = static_cast<ProcIdT>(atol(pstrId));
    gtQbContext.sProcess.tParentId = static_cast<ProcIdT>(lParent); /* as the start-up handshake records it */
    if (!MsgIpcConnect(eMsgProcTypeProcess)) {
        return 4;
    }
    MsgAddressO oParent = nullptr;
    MsgCreateAddress(&oParent, SysLocalMachineName(), static_cast<ProcIdT>(lParent));
    auto *ptHello = ObjNew(ChildInitializedS, kChildInitializedMagic, kChildInitializedDescriptor, nullptr,
                           MemGetDefaultPoolId());
    ptHello->tId = gtQbContext.sProcess.tId;
    ptHello->tRealId = static_cast<int32_t>(getpid());
    if (!MsgSendObject(oParent, MSG_CHILD_INITIALIZED_MSG, ptHello)) {
        return 5;
    }
    ObjRelease(ptHello);

    /* The socket is taken only from the parent. */
    TimeTimeoutO oTimeout = nullptr;
    TimeCreateAndSetTimeout(&oTimeout, 20, 0);
    MsgMessageO oMessage = nullptr;
    if (!MsgReceiveMsgTypeFromAddress(&oMessage, MSG_INHERIT_SOCKET_MSG, oParent, oTimeout)) {
        return 6;
    }
    NetInheritContextO oContext = nullptr;
    NetSocketT tSocket = -1;
    if (!MsgGetObject(&oContext, oMessage, NET_INHERIT_CONTEXT_MAGIC) || !NetInheritPhase4(&tSocket, oContext)) {
        return 7;
    }
    NetInheritDone(&oContext);
    ObjRelease(oMessage);

    char ac[4096];
    for (;;) {
        ssize_t n = read(static_cast<int>(tSocket), ac, sizeof ac);
        if (n == 0) {
            break;
        }
        if (n < 0 || write(static_cast<int>(tSocket), ac, static_cast<size_t>(n)) != n) {
            return 8;
        }
    }
    NetClose(&tSocket);
    ObjRelease(oTimeout);
    ObjRelease(oParent);
    ContextReleaseThread();
    return 0;
}
