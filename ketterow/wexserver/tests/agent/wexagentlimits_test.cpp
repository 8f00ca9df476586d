/*
 * wexagentlimits_test.cpp - what peers that have not proved who they are
 * may cost the real agent, started as the README starts it (a home laid
 * out by scripts/layout-home.sh, "ktpmgr startup") in a private network
 * namespace whose loopback answers for every 127/8 address: idle
 * connections from an address off the access list and from one on it hold
 * a few transfer servers at most, while the command-line tool and an
 * allowed filer's baseline are served; refused sessions one after the
 * other grow the product log a few lines a second.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <dirent.h>
#include <mutex>
#include <string>
#include <thread>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

#include "testfiler.h"
#include "wexagentfixture.h"
#include "wexpeer.h"

namespace {

using wexpeer::Bytes;
using wexpeer::Script;

std::string Sh(const std::string &strCommand)
{
    RunResult t = RunProgram({"/bin/sh", "-c", strCommand});
    return t.iStatus == 0 ? "" : strCommand + ": " + t.strOutput;
}

/* The error reply block: magic 79101, type 1, the error number at 1024, every other byte 0. */
Bytes ErrorReply(uint8_t uError)
{
    Bytes ab(4096, 0);
    ab[0] = 0xFD;
    ab[1] = 0x34;
    ab[2] = 0x01;
    ab[8] = 1;
    ab[1024] = uError;
    return ab;
}

class WexAgentLimitsTest : public WexReplicaAgentTest {
protected:
    WexAgentLimitsTest() : WexReplicaAgentTest("limits") {}
    /* 127.0.0.1 (the test filer) and 127.0.0.3 are on the list; 127.0.0.2 is not. */
    void Configure() override
    {
        Config("ketterow.cfg", "[Wex]\nAccess List=127.0.0.1, 127.0.0.3\nBackup Database=NONE\n");
    }
    /* Transfer servers of this home running now. */
    long TransferServers() const
    {
        std::string strProgram = m_strHome + "/bin/wexserver";
        long lCount = 0;
        DIR *p = opendir("/proc");
        while (p != nullptr) {
            struct dirent *e = readdir(p);
            if (e == nullptr) {
                break;
            }
            char ac[4096];
            std::string strExe = std::string("/proc/") + e->d_name + "/exe";
            ssize_t n = readlink(strExe.c_str(), ac, sizeof ac - 1);
            if (n > 0 && std::string(ac, static_cast<size_t>(n)) == strProgram) {
                ++lCount;
            }
        }
        if (p != nullptr) {
            closedir(p);
        }
        return lCount;
    }
    long LogSize() const
    {
        struct stat t {};
        return stat((m_strHome + "/etc/ketterow").c_str(), &t) == 0 ? static_cast<long>(t.st_size) : 0;
    }
};

/*
 * 200 silent connections from an address off the list and 100 from one on
 * it: each address holds at most its few transfer servers, the rest are
 * closed at once; the command-line tool still answers and the filer's
 * baseline from a third address runs through.
 */
TEST_F(WexAgentLimitsTest, IdleConnectionsHoldAFewTransferServersAndTheAgentServesOn)
{
    WritePatternFile(S("one"), 300000, 1);
    ASSERT_EQ(mkdir(S("dir").c_str(), 0755), 0);
    WritePatternFile(S("dir/two"), 5000, 2);

    std::vector<int> vIdle;
    long lRefused = 0;
    for (const auto &[pstrFrom, lCount] : {std::pair<const char *, long>{"127.0.0.2", 200}, {"127.0.0.3", 100}}) {
        for (long l = 0; l < lCount; ++l) {
            int iFd = ConnectFrom(pstrFrom, 10566);
            if (iFd < 0) {
                ++lRefused; /* the accept queue was full: the connection never came */
            } else {
                vIdle.push_back(iFd);
            }
        }
    }
    EXPECT_LT(lRefused, 300);
    /* Every connection was taken: the ones over the caps were closed at once. */
    ASSERT_TRUE(WaitForLine("WARNING", "Wex connection from 127.0.0.2 (inet) closed at once: 4 transfer servers of "
                                       "that address not yet in a transfer"));
    ASSERT_TRUE(WaitForLine("WARNING", "Wex connection from 127.0.0.3 (inet) closed at once: 4 transfer servers of "
                                       "that address not yet in a transfer"));
    long lServers = TransferServers();
    EXPECT_GE(lServers, 8);
    EXPECT_LE(lServers, 9) << "four for each address, and the probe's at most";

    /* The command-line tool is served (the guard only stops a hang). */
    RunResult tStatus = RunProgram({"/usr/bin/timeout", "20", m_strHome + "/bin/ketterow", "status"});
    EXPECT_EQ(tStatus.iStatus, 0) << tStatus.strOutput;

    /* The filer on the list runs its baseline from its own address; the replica equals the source. */
    testfiler::Filer tFiler(m_strReplica);
    testfiler::LiveOptions t;
    t.strSource = m_strSource;
    t.strDump = m_strDir + "/stream";
    testfiler::LiveResult r = tFiler.Transfer(t);
    ASSERT_EQ(r.strError, "");
    EXPECT_EQ(r.ulRefusal, 0u);
    EXPECT_EQ(Sh("diff -r '" + m_strSource + "' '" + m_strReplica + "'"), "");
    /* Once the baseline's own server has ended, the idle ones are still held to their caps. */
    EXPECT_TRUE(WaitFor([&] { return TransferServers() <= 9; }, 30)) << TransferServers() << " transfer servers";

    for (int iFd : vIdle) {
        close(iFd);
    }
}

/*
 * 500 sessions from an address off the list, each with long text of the
 * peer's own that ends in control characters: the product log gets a few
 * lines a second for that address and one line counting the rest, each
 * peer's text cut short, and grows by less than 64 KB.
 */
TEST_F(WexAgentLimitsTest, RefusedSessionsGrowTheLogAFewLinesASecond)
{
    wexpeer::Request tRequest;
    tRequest.strFiler = std::string(200, 'f') + "\n%s%n" + std::string(50, 'g');
    tRequest.strPath = "/" + std::string(1000, 'p');
    tRequest.strSource = "/" + std::string(1000, 's');
    Script tRefused;
    tRefused.Open(0x0004000B, 11, 21)
        .Send(wexpeer::RequestBlock(tRequest))
        .Send(wexpeer::EndOfRound())
        .Expect(ErrorReply(7), "error reply 7")
        .Close()
        .ExpectEnd();
    ASSERT_TRUE(NoTransferServerLeft());
    long lBefore = LogSize();
    /* Four peers at once, as many as the address may have transfer servers before it passes the check. */
    constexpr long kSessions = 500;
    constexpr long kPeers = 4;
    std::atomic<long> lRefused{0};
    std::atomic<long> lNoConnection{0};
    std::atomic<long> lClosed{0};
    std::mutex tOtherLock;
    std::vector<std::string> vOther;
    std::vector<std::thread> vPeers;
    for (long p = 0; p < kPeers; ++p) {
        vPeers.emplace_back([&] {
            for (long l = 0; l < kSessions / kPeers; ++l) {
                int iFd = ConnectFrom("127.0.0.2", 10566);
                if (iFd < 0) {
                    ++lNoConnection;
                    continue;
                }
                wexpeer::Peer tPeer(iFd);
                /* A session over the address's cap is closed at once instead, before the version's answer. */
                std::string strRun = tPeer.Run(tRefused);
                if (strRun.empty()) {
                    ++lRefused;
                } else if (strRun.rfind("step 1 ", 0) == 0 || strRun.rfind("step 2 ", 0) == 0) {
                    ++lClosed;
                } else {
                    std::lock_guard<std::mutex> tLock(tOtherLock);
                    vOther.push_back(strRun);
                }
            }
        });
    }
    for (std::thread &t : vPeers) {
        t.join();
    }
    EXPECT_EQ(lNoConnection.load(), 0);
    EXPECT_GT(lRefused.load(), 0);
    EXPECT_EQ(lRefused.load() + lClosed.load(), kSessions);
    EXPECT_TRUE(vOther.empty()) << vOther.front();
    ASSERT_TRUE(NoTransferServerLeft());
    /* The counting lines of the last seconds are written a second later. */
    ASSERT_TRUE(WaitFor([&] { return ProductLog().find(" more lines of Wex sessions from 127.0.0.2 (inet) not written") != std::string::npos; }, 30));
    sleep(3);
    long lGrowth = LogSize() - lBefore;
    RecordProperty("ProductLogGrowth", static_cast<int>(lGrowth));
    printf("product log grew by %ld bytes in %ld sessions (%ld refused, %ld closed at once)\n", lGrowth, kSessions,
           lRefused.load(), lClosed.load());
    EXPECT_LT(lGrowth, 64L * 1024) << ProductLog().substr(static_cast<size_t>(lBefore), 4000);
    long lDenied = 0;
    for (size_t n = 0, nEnd = 0; (n = ProductLog().find("Access Denied", nEnd)) != std::string::npos; ++lDenied) {
        nEnd = ProductLog().find('\n', n);
        size_t nStart = ProductLog().rfind('\n', n) + 1;
        EXPECT_LT(nEnd - nStart, 400u) << "a line with the peer's text is cut short";
    }
    EXPECT_GT(lDenied, 0);
    EXPECT_LT(lDenied, kSessions);
    EXPECT_EQ(ProductLog().find("%s%n\n"), std::string::npos) << "the peer's control characters are escaped";
}

} // namespace
