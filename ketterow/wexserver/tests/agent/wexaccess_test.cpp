/*
 * wexaccess_test.cpp - the access list against real loopback connections
 * through a dual-stack listen socket, in a child with a network namespace
 * of its own (names that do not resolve fail at once) and a mount
 * namespace whose /etc/hosts gives localhost several addresses.
 */
#include <gtest/gtest.h>

#include <sys/mount.h>

#include "homefixture.h"
#include "wexharness.h"
#include "wexserver.h"

namespace {

using wexharness::ConnectedPair;

struct CaseS {
    const char *pstrName;
    const char *pstrConfig; /* ketterow.cfg, or nullptr for none */
    int iFamily;
    const char *pstrFrom;   /* the IPv4 peer's address (127.0.0.1 when none) */
    bool bAllowed;
};

// The first three rows fix the default: with no list, a peer gets in only when the check is
// switched off, and a missing file refuses just as TRUE does. The later rows leave the check at
// its default and vary the list and the peer.
const CaseS gatCases[] = {
    {"no setting at all", nullptr, AF_INET, nullptr, false},
    {"check switched off, no list", "[Wex]\nCheck Access List=FALSE\n", AF_INET, nullptr, true},
    {"check on, no list", "[Wex]\nCheck Access List=TRUE\n", AF_INET, nullptr, false},
    {"an unresolvable name, then the IPv4 peer (mapped on the dual-stack socket)",
     "[Wex]\nAccess List=no-such-filer.invalid, 127.0.0.1\n", AF_INET, nullptr, true},
    {"another IPv4 address only", "[Wex]\nAccess List=127.0.0.2\n", AF_INET, nullptr, false},
    {"the IPv6 loopback in brackets", "[Wex]\nAccess List=[::1]\n", AF_INET6, nullptr, true},
    {"an unclosed bracket stays as written", "[Wex]\nAccess List=[::1\n", AF_INET6, nullptr, false},
    {"an IPv4 entry does not admit an IPv6 peer", "[Wex]\nAccess List=127.0.0.1\n", AF_INET6, nullptr, false},
    {"localhost: the second of its IPv4 addresses", "[Wex]\nAccess List=localhost\n", AF_INET, "127.0.0.9", true},
    {"localhost: its IPv6 address", "[Wex]\nAccess List=localhost\n", AF_INET6, nullptr, true},
    {"localhost: an address it does not have", "[Wex]\nAccess List=localhost\n", AF_INET, "127.0.0.7", false},
};

// Runs in the child process, so it reports through its exit status and standard output rather than
// gtest assertions: 0 when every row matched, 1 after any mismatch, kNoNamespace when the setup is
// not possible here. A failed row is printed and counted, and the remaining rows still run.
int RunCases()
{
    if (!PrivateNetwork()) {
        printf("no private network namespace");
        return kNoNamespace;
    }
    std::string strHosts = TestHome() + "/hosts";
    WriteWholeFile(strHosts, "127.0.0.1 localhost\n127.0.0.9 localhost\n::1 localhost\n", 0644);
    if (mount(strHosts.c_str(), "/etc/hosts", nullptr, MS_BIND, nullptr) != 0) {
        printf("cannot mount a hosts file");
        return kNoNamespace;
    }
    mkdir((TestHome() + "/config").c_str(), 0700);
    int iFailures = 0;
    for (const CaseS &t : gatCases) {
        std::string strConfig = TestHome() + "/config/ketterow.cfg";
        // Each row starts without a configuration file, otherwise a row with nullptr would be
        // judged by the settings of the row before.
        unlink(strConfig.c_str());
        if (t.pstrConfig != nullptr) {
            WriteWholeFile(strConfig, t.pstrConfig, 0600);
        }
        int iServer = -1;
        int iClient = ConnectedPair(t.iFamily, &iServer, t.pstrFrom);
        if (iClient < 0) {
            printf("%s: no connection\n", t.pstrName);
            ++iFailures;
            continue;
        }
        // The check gets only the accepted socket, so the peer's address has to come from the
        // connection itself.
        bool bAllowed = WexCheckAccess(iServer) != FALSE;
        if (bAllowed != t.bAllowed) {
            printf("%s: %s\n", t.pstrName, bAllowed ? "allowed" : "refused");
            ++iFailures;
        }
        close(iClient);
        close(iServer);
    }
    return iFailures == 0 ? 0 : 1;
}

TEST(WexAccessTest, TheListAdmitsExactlyThePeersItNames)
{
    StartWithTestHome();
    ChildResult t = RunInMountNamespace(RunCases);
    SKIP_IF_NO_NAMESPACE(t);
    // The child's printed lines name the rows that failed, so they are the failure message.
    EXPECT_TRUE(t.Exited(0)) << t.strOutput;
}

TEST(WexAccessTest, BracketsAreRemovedOnlyWhenTheyCloseTheAddress)
{
    struct {
        const char *pstrIn;
        bool bOk;
        const char *pstrOut;
    } atCases[] = {{"[::1]", true, "::1"}, {"::1", true, "::1"}, {"[::1", false, "[::1"}, {"[]", true, ""},
                   {"filer", true, "filer"}};
    for (const auto &t : atCases) {
        // The function edits its argument in place, so each case needs a writable copy of the
        // literal.
        std::string str = t.pstrIn;
        EXPECT_EQ(WexNormalizeIpAddress(str.data()) != FALSE, t.bOk) << t.pstrIn;
        // Compared as C strings because the call cannot change the std::string's size: after
        // "[::1]" becomes "::1", str.size() is still 5.
        EXPECT_STREQ(str.c_str(), t.pstrOut);
    }
}

} // namespace
