/*
 * setextension_test.cpp - the extension handshake of the installation
 * check in the test's own process, against the scripted NDMP server
 * (ndmppeer.py) in a private network: an accepted CONFIG_SET_EXT_LIST adds
 * the extension class's tables to the channel, a refused one adds nothing
 * and fails.
 */
#include <gtest/gtest.h>

#include <csignal>
#include <string>
#include <sys/wait.h>
#include <unistd.h>

#include "childproc.h"
#include "homefixture.h"
#include "installcheck.h"
#include "loopnet.h"
#include "net.h"
#include "programrun.h"
#include "sysfixture.h"

namespace {

#define CHECK(cond)                                                                                              \
    do {                                                                                                         \
        if (!(cond)) {                                                                                           \
            printf("failed at line %d: %s\n", __LINE__, #cond);                                                  \
            return 1;                                                                                            \
        }                                                                                                        \
    } while (0)

/* The handshake against the peer in one mode; TRUE expected when it accepts. */
int Handshake(const std::string &strMode)
{
    if (!PrivateNetwork()) {
        printf("no private network namespace");
        return kNoNamespace;
    }
    alarm(60); /* a hang ends the child instead of the run */
    StartWithTestHome();
    long lPort = FreePort();
    std::string strRecord = TestHome() + "/peer.record";
    pid_t tPeer = fork();
    if (tPeer == 0) {
        ExecProgram({"/usr/bin/python3", std::string(KT_INSTALLCHECK_TESTS) + "/ndmppeer.py", std::to_string(lPort),
                     strMode, strRecord, "unused"});
    }
    struct PeerS {
        pid_t tPid;
        ~PeerS()
        {
            if (tPid > 0) {
                kill(tPid, SIGKILL);
                waitpid(tPid, nullptr, 0);
            }
        }
    } tPeerGuard{tPeer};
    CHECK(WaitFor([&] { return access((strRecord + ".ready").c_str(), F_OK) == 0; }, 30));
    const long lExtension = gatNdmpSnapMessagesV2[0].lMessage;
    NdmpO oNdmp = nullptr;
    NdmpChannelO oChannel = nullptr;
    CHECK(NdmpInitialize(&oNdmp, nullptr));
    CHECK(NdmpChannelConnect(&oChannel, oNdmp, "::1", lPort, NET_AF_INET6));
    CHECK(NdmpChannelFindDefinition(oChannel, lExtension) == nullptr);
    BooleanT bSet = SetExtension(oChannel);
    bool bAccepted = strMode == "answer";
    CHECK((bSet != FALSE) == bAccepted);
    CHECK((NdmpChannelFindDefinition(oChannel, lExtension) != nullptr) == bAccepted);
    NdmpChannelDisconnect(&oChannel);
    ObjRelease(oNdmp);
    /* What the server was sent: CONFIG_GET_EXT_LIST, then CONFIG_SET_EXT_LIST {0x2050, 2}. */
    std::string strSent = ReadWholeFile(strRecord);
    CHECK(strSent == "{\"message\": 266, \"body\": \"\"}\n"
                     "{\"message\": 265, \"body\": \"000000010000205000000002\"}\n");
    return 0;
}

TEST(InstallCheckSetExtensionTest, AcceptedAddsTheTablesRefusedFails)
{
    for (const char *pstrMode : {"answer", "refuse"}) {
        SCOPED_TRACE(pstrMode);
        std::string strMode = pstrMode;
        ChildResult tResult = RunInChild([&] { return Handshake(strMode); });
        if (tResult.Exited(kNoNamespace)) {
            GTEST_SKIP() << tResult.strOutput;
        }
        EXPECT_TRUE(tResult.Exited(0)) << tResult.strOutput;
    }
}

} // namespace
