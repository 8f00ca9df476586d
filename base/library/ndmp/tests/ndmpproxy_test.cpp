/*
 * ndmpproxy_test.cpp - proxy mode: a channel that first greeted a
 * scripted NDMP server continues through a forked framework process that
 * stands in for the proxying process (both registered with the stand-in
 * router).  An interchange travels as one framework request and reply; a
 * 2705 from elsewhere leaves the channel up; the proxy closing its data
 * channel takes the channel down once, with both down messages for the
 * application.
 */
#include <gtest/gtest.h>

#include "datachannel.h"
#include "msgrouter.h"
#include "ndmpfixture.h"
#include "strbase.h"

namespace {

constexpr ProcIdT kParentId = 30;
constexpr ProcIdT kProxyId = 31;
constexpr MsgTypeT kHostInfoRequest = 3009;
constexpr MsgTypeT kHostInfoReply = 3010;
constexpr MsgTypeT kStopType = 50010;

MsgAddressO Local(ProcIdT tId)
{
    return Address(SysLocalMachineName(), tId);
}

MsgMessageO AwaitAny(MsgTypeT tType, long lSeconds)
{
    TimeTimeoutO oTimeout = nullptr;
    TimeCreateAndSetTimeout(&oTimeout, lSeconds, 0);
    MsgMessageO oMessage = nullptr;
    BooleanT bGot = MsgReceiveMsgTypeFromAddress(&oMessage, tType, nullptr, oTimeout);
    ObjRelease(oTimeout);
    return bGot ? oMessage : nullptr;
}

/* A host-information reply as the proxying process would hand it back. */
NdmpMessageO HostInfoReply(uint32_t ulReplySequence)
{
    NdmpMessageO oMessage = nullptr;
    NdmpHeaderO oHeader = nullptr;
    NdmpConfigGetHostInfoReplyO oBody = nullptr;
    ObjCreate(&oMessage, NdmpMessageS, NDMP_MESSAGE_MAGIC, NDMP_MESSAGE_DESCRIPTOR, nullptr, MemGetDefaultPoolId());
    ObjCreate(&oHeader, NdmpHeaderS, NDMP_HEADER_MAGIC, NDMP_HEADER_DESCRIPTOR, nullptr, MemGetDefaultPoolId());
    ObjCreate(&oBody, NdmpConfigGetHostInfoReplyS, NDMP_CONFIG_GET_HOST_INFO_REPLY_MAGIC,
              NDMP_CONFIG_GET_HOST_INFO_REPLY_DESCRIPTOR, nullptr, MemGetDefaultPoolId());
    oHeader->ulSequence = 1;
    oHeader->lMessageType = NDMP_MESSAGE_REPLY;
    oHeader->lMessage = 0x100;
    oHeader->ulReplySequence = static_cast<int32_t>(ulReplySequence);
    oBody->pstrHostname = StrDuplicateIntoPool("proxied-host", MemGetDefaultPoolId());
    oBody->pstrOsType = StrDuplicateIntoPool("os", MemGetDefaultPoolId());
    oBody->pstrOsVers = StrDuplicateIntoPool("1", MemGetDefaultPoolId());
    oBody->pstrHostId = StrDuplicateIntoPool("id", MemGetDefaultPoolId());
    oMessage->oHeader = oHeader;
    oMessage->oBody = oBody;
    return oMessage;
}

/* The stand-in proxy: completes the data channel, answers host-information requests, closes on request. */
int ProxyProcess()
{
    MsgMessageO oConnect = AwaitAny(MSG_CONNECT_MSG, 20);
    if (oConnect == nullptr) {
        return 100;
    }
    MsgAddressO oChannel = nullptr;
    if (!MsgChannelCompleteInternal(&oChannel, oConnect, eMsgChannelBlocking, eMsgChannelWaitForConnect,
                                    eMsgChannelSendOk)) {
        return 101;
    }
    ObjRelease(oConnect);
    int iRequests = 0;
    const MsgTypeT atTypes[] = {kHostInfoRequest, kStopType, MSG_WAIT_END_OF_TYPES};
    for (;;) {
        TimeTimeoutO oTimeout = nullptr;
        TimeCreateAndSetTimeout(&oTimeout, 20, 0);
        MsgMessageO oMessage = nullptr;
        BooleanT bGot = MsgWaitMultipleMessagesWithTimeout(&oMessage, oChannel, atTypes, oTimeout);
        ObjRelease(oTimeout);
        if (!bGot) {
            return 102;
        }
        MsgTypeT tType = MsgType(oMessage);
        ObjRelease(oMessage);
        if (tType == kStopType) {
            break;
        }
        ++iRequests;
        NdmpMessageO oReply = HostInfoReply(static_cast<uint32_t>(iRequests));
        BooleanT bSent = MsgSendObject(oChannel, kHostInfoReply, oReply);
        ObjRelease(oReply);
        if (!bSent) {
            return 103;
        }
    }
    MsgChannelClose(&oChannel);
    if (oChannel != nullptr) {
        ObjRelease(oChannel);
    }
    return iRequests;
}

class NdmpProxyTest : public RouterFixture {
protected:
    void SetUp() override
    {
        RouterFixture::SetUp();
        Join(kParentId);
    }
};

TEST_F(NdmpProxyTest, InterchangesGoThroughTheProxyAndOnlyItsDownMessageTakesTheChannelDown)
{
    NdmpO oNdmp = nullptr;
    ASSERT_TRUE(NdmpInitialize(&oNdmp, nullptr));
    /* The NDMP server the channel starts with: a greeting, then it waits for the close. */
    ScriptServer tServer(0);
    ASSERT_TRUE(tServer.Listening());
    std::atomic<bool> bClosed{false};
    tServer.Run([&bClosed](ScriptServer &s) {
        s.Send(Greeting(++s.m_uSequence, 0));
        for (Bytes v = s.Read(); !v.empty(); v = s.Read()) {
            if (Get32(v, 12) == 0x902) {
                bClosed = true;
                break;
            }
        }
        s.CloseConnection();
    });
    NdmpChannelO oChannel = nullptr;
    ASSERT_TRUE(NdmpChannelConnect(&oChannel, oNdmp, "127.0.0.1", tServer.Port(), NET_AF_INET));

    vChildren.push_back(ForkClient(kProxyId, ProxyProcess));
    MsgAddressO oProxy = Local(kProxyId);
    ASSERT_TRUE(NdmpChannelProxy(oChannel, oProxy));
    ObjRelease(oProxy);
    tServer.Join();
    EXPECT_TRUE(bClosed) << "the NDMP connection was closed in order";
    EXPECT_TRUE(oChannel->bProxy);
    EXPECT_FALSE(oChannel->bDown);
    EXPECT_EQ(oChannel->oXdrChannel, nullptr);
    long lCount = -1;
    ListGetItemCount(oNdmp->oChannels, &lCount);
    EXPECT_EQ(lCount, 0);

    /* One framework request and reply per interchange. */
    ASSERT_TRUE(NdmpConfigGetHostInfo(oChannel));
    EXPECT_STREQ(NdmpConfigGetHostName(oChannel), "proxied-host");

    /* A 2705 from another address is not the proxy's: the channel stays up and keeps working. */
    MsgAddressO oOther = Local(77);
    MsgPacketO oPacket = nullptr;
    ASSERT_TRUE(MsgCreatePacket(&oPacket, oOther, oOther, MSG_CHANNEL_DOWN_MSG, nullptr));
    ASSERT_TRUE(MsgReceivePushPacket(&oPacket));
    std::atomic<bool> bNever{false};
    PumpUntil(bNever, 1);
    EXPECT_FALSE(oChannel->bDown);
    ASSERT_TRUE(NdmpConfigGetHostInfo(oChannel));
    ObjRelease(oOther);

    /* The proxy closes its data channel: down once, 3110 from the channel and 2705 from the proxy. */
    ObjStringO oStop = ObjStringNew("stop");
    ASSERT_TRUE(MsgSendObject(oChannel->oProxyAddress, kStopType, oStop));
    ObjRelease(oStop);
    MsgMessageO oDown = WaitFor(oChannel->oChannelAddress, NDMP_CHANNEL_DOWN_MSG, 10);
    ASSERT_NE(oDown, nullptr);
    ObjRelease(oDown);
    EXPECT_TRUE(oChannel->bDown);
    MsgMessageO oProxyDown = WaitFor(oChannel->oProxyAddress, MSG_CHANNEL_DOWN_MSG, 2);
    EXPECT_NE(oProxyDown, nullptr);
    if (oProxyDown != nullptr) {
        ObjRelease(oProxyDown);
    }
    oDown = WaitFor(oChannel->oChannelAddress, NDMP_CHANNEL_DOWN_MSG, 1);
    EXPECT_EQ(oDown, nullptr) << "a second 3110";
    if (oDown != nullptr) {
        ObjRelease(oDown);
    }
    TraceCapture::Lines().clear();
    EXPECT_FALSE(NdmpConfigGetHostInfo(oChannel));
    EXPECT_TRUE(TraceCapture::Contains("Channel is down"));

    int iStatus = 0;
    ASSERT_EQ(WaitChild(vChildren.back(), 20000, &iStatus), 0);
    vChildren.clear();
    EXPECT_TRUE(WIFEXITED(iStatus) && WEXITSTATUS(iStatus) == 2) << "status " << iStatus;
    EXPECT_TRUE(NdmpChannelDisconnect(&oChannel));
    EXPECT_EQ(oChannel, nullptr);
    ObjRelease(oNdmp);
}

} // namespace
