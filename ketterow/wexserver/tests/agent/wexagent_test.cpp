/*
 * wexagent_test.cpp - wexserver under the real agent as the README starts
 * it (a home laid out by scripts/layout-home.sh, "ktpmgr startup"), inside
 * a private network namespace so that the fixed port 10566 is the test's
 * own.  The test build of wexserver stands in bin/wexserver; the test peer
 * plays the filer through the real listener, which writes the product log.
 */
#include <gtest/gtest.h>

#include <string>

#include "wexagentfixture.h"
#include "wexpeer.h"

namespace {

using wexpeer::Script;

class WexAgentAsInstalledTest : public WexAgentTest {
protected:
    std::string TestBuild() const override { return ""; }
};

TEST_F(WexAgentTest, FilersAreServedThroughTheRealListener)
{
    /*
     * A whole version-11 transfer from an IPv4 filer on the list (its lines are all written), softlocks in
     * both rounds.
     */
    Config("ketterow.cfg", "[Wex]\nAccess List=127.0.0.1\n");
    {
        wexpeer::Peer tPeer(Connect(AF_INET, 10566));
        Script t;
        t.Open(0x0004000B, 11, 21).Send(wexpeer::RequestBlock({}));
        t.Send(wexpeer::Framed(wexpeer::SoftlockRecord(9, {{2, "m:/v"}})));
        t.Send(wexpeer::EndOfRound()).ExpectBlocks(0, 1).SendWord(1).ExpectBlocks(1, 6);
        t.Send(wexpeer::Framed(wexpeer::SoftlockRecord(10, {}))).Send(wexpeer::EndOfRound());
        t.SendWord(1).ExpectWord(1).Close().ExpectEnd();
        ASSERT_EQ(tPeer.Run(t), "");
    }
    EXPECT_TRUE(WaitForLine("INFORMATION", "Wex connection accepted from 127.0.0.1 (inet)"));
    EXPECT_TRUE(WaitForLine("INFORMATION", "/export/home filer1:/vol/vol1/replica Transfer started between "
                                           "/export/home and filer1:/vol/vol1/replica"));
    EXPECT_TRUE(WaitForLine("INFORMATION", "/export/home filer1:/vol/vol1/replica Backup Operation End"));
    EXPECT_TRUE(NoTransferServerLeft());

    /* A resync from the IPv6 loopback, allowed by "[::1]". */
    Config("ketterow.cfg", "[Wex]\nAccess List=[::1]\nResync Version=4\n");
    {
        wexpeer::Peer tPeer(Connect(AF_INET6, 10566));
        ASSERT_EQ(tPeer.Run(Script().Open(0x00040004, 4, 23)
                                .Send(wexpeer::RequestBlock({}))
                                .ExpectWord(0)),
                  "");
    }

    /* The same list refuses an IPv4 filer; its name reaches the log as text, on one line. */
    {
        wexpeer::Request tRequest;
        tRequest.strFiler = "%n%s%x\nforged";
        wexpeer::Peer tPeer(Connect(AF_INET, 10566));
        ASSERT_EQ(tPeer.Run(Script().Open(0x00040004, 4, 23)
                                .Send(wexpeer::RequestBlock(tRequest))
                                .ExpectWord(7)
                                .Close()
                                .ExpectEnd()),
                  "");
    }
    EXPECT_TRUE(WaitForLine("ERROR", "Access Denied: Secondary '%n%s%x\\nforged' is not on primary access list"));
    EXPECT_TRUE(NoTransferServerLeft());
}

/* The program as installed refuses a source that is not there with error reply 9, then waits for the close. */
TEST_F(WexAgentAsInstalledTest, ASourceThatIsNotThereIsRefusedWithTheErrorReply)
{
    Config("ketterow.cfg", "[Wex]\nAccess List=127.0.0.1\n");
    wexpeer::Bytes abReply(4096, 0);
    abReply[0] = 0xFD;
    abReply[1] = 0x34;
    abReply[2] = 0x01;
    abReply[8] = 1;
    abReply[1024] = 9;
    wexpeer::Peer tPeer(Connect(AF_INET, 10566));
    ASSERT_EQ(tPeer.Run(Script()
                            .Open(0x0004000B, 11, 21)
                            .Send(wexpeer::RequestBlock({}))
                            .Send(wexpeer::EndOfRound())
                            .Expect(abReply, "error reply 9")
                            .Close()
                            .ExpectEnd()),
              "");
    EXPECT_TRUE(WaitForLine("ERROR", "/export/home filer1:/vol/vol1/replica /export/home is not an existing directory"));
    EXPECT_TRUE(NoTransferServerLeft());
}

} // namespace
