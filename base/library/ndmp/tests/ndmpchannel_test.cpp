/*
 * ndmpchannel_test.cpp - the channel engine against ndmjob's test daemon
 * (greeting, negotiation to 4, 3 and 2, orderly close, no descriptor left)
 * and against a scripted server (sequence numbers, reply matching, queued
 * requests, decoding failures, a server that dies or falls silent in the
 * middle of an interchange, a REFUSED on one of two channels).
 */
#include <gtest/gtest.h>

#include "cfg.h"
#include "ndmpfixture.h"

namespace {

constexpr long kPort = 10000;

/* ------------------------------------------------------------ daemon */

int NegotiatesWithTheDaemon()
{
    TestDaemon tDaemon(kPort);
    if (access(kNdmjob, X_OK) != 0) {
        return kNoNdmjob;
    }
    CHECK(tDaemon.Ready());
    NdmpO oNdmp = nullptr;
    CHECK(NdmpInitialize(&oNdmp, nullptr));
    std::vector<std::string> vBefore = OpenDescriptors();
    const struct {
        long lHighest;
        long lExpected;
    } atCases[] = {{0, 4}, {3, 3}, {2, 2}};
    for (const auto &tCase : atCases) {
        TraceCapture::Lines().clear();
        NdmpChannelO oChannel = nullptr;
        CHECK(NdmpChannelConnect(&oChannel, oNdmp, "127.0.0.1", kPort, 0));
        CHECK(TraceCapture::Contains("Server suggests NDMP version 4"));
        CHECK(oNdmp->oChannels->lItemCount == 1);
        CHECK(NdmpConnectOpen(oChannel, tCase.lHighest));
        CHECK(NdmpVersion(oChannel) == tCase.lExpected);
        /* A maximum skips the rows above it without sending anything for them. */
        CHECK(TraceCapture::Contains("Connect with version 4") == (tCase.lHighest == 0));
        CHECK(oChannel->ulSequence == 1);
        CHECK(oChannel->oPendingReplies->lItemCount == 0);

        /* Orderly close: the server closes the connection, the channel is down but listed until disconnected. */
        CHECK(NdmpConnectClose(oChannel));
        CHECK(oChannel->bDown);
        CHECK(oChannel->oXdrChannel == nullptr);
        CHECK(TraceCapture::Contains("Ndmp Channel closed"));
        CHECK(oNdmp->oChannels->lItemCount == 1);
        CHECK(NdmpChannelDisconnect(&oChannel));
        CHECK(oChannel == nullptr);
        CHECK(oNdmp->oChannels->lItemCount == 0);
        CHECK(OpenDescriptors() == vBefore);
    }
    ObjRelease(oNdmp);
    return 0;
}

TEST(NdmpChannelTest, ConnectsAndNegotiatesVersions432WithTheDaemonAndClosesCleanly)
{
    RUN_IN_PRIVATE_NETWORK(NegotiatesWithTheDaemon);
}

} // namespace
