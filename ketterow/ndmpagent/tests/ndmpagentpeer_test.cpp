/*
 * Which peers count as loopback for TEXT logins: the IPv4 loopback net, the
 * IPv6 loopback, and IPv4 loopback peers of a dual-stack socket; nothing
 * else, however close.
 */
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>

#include "ndmpagent.h"

namespace {

TEST(NdmpAgentPeer, LoopbackAddresses)
{
    struct Case {
        const char *pstrAddress;
        bool bLoopback;
    };
    const Case atCases[] = {
        {"127.0.0.1", true},        {"127.255.3.4", true},       {"126.255.255.255", false},
        {"128.0.0.1", false},       {"10.231.54.1", false},      {"0.0.0.0", false},
        {"::1", true},              {"::ffff:127.0.0.1", true},  {"::ffff:127.9.8.7", true},
        {"::ffff:10.0.0.1", false}, {"::2", false},              {"::127.0.0.1", false},
        {"fe80::1", false},         {"::", false},
    };
    for (const Case &t : atCases) {
        sockaddr_storage tAddress{};
        // Only IPv6 text contains a colon, so it chooses the family; a wrong choice would make
        // inet_pton return 0 and stop the test.
        if (strchr(t.pstrAddress, ':') == nullptr) {
            auto *p = reinterpret_cast<sockaddr_in *>(&tAddress);
            p->sin_family = AF_INET;
            ASSERT_EQ(inet_pton(AF_INET, t.pstrAddress, &p->sin_addr), 1) << t.pstrAddress;
        } else {
            auto *p = reinterpret_cast<sockaddr_in6 *>(&tAddress);
            p->sin6_family = AF_INET6;
            ASSERT_EQ(inet_pton(AF_INET6, t.pstrAddress, &p->sin6_addr), 1) << t.pstrAddress;
        }
        EXPECT_EQ(NdmpAgentIsLoopback(reinterpret_cast<sockaddr *>(&tAddress)) != FALSE, t.bLoopback)
            << t.pstrAddress;
    }
    // Neither a family other than IPv4 and IPv6 nor a missing address may pass as loopback.
    sockaddr tUnix{};
    tUnix.sa_family = AF_UNIX;
    EXPECT_FALSE(NdmpAgentIsLoopback(&tUnix));
    EXPECT_FALSE(NdmpAgentIsLoopback(nullptr));
}

} // namespace
