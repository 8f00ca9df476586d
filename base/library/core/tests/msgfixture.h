/*
 * msgfixture.h - helpers for the message tests: a home with etc/machines.dat
 * and config/configure.cfg, a fresh message section for each test, packet
 * bytes as vectors, and the own receive queue.
 */
#ifndef KT_TESTS_MSGFIXTURE_H
#define KT_TESTS_MSGFIXTURE_H

#include <gtest/gtest.h>

#include <string>
#include <sys/stat.h>
#include <vector>

#include "context.h"
#include "homefixture.h"
#include "list.h"
#include "msgbase.h"
#include "msginternal.h"
#include "objwrap.h"
#include "sysbase.h"

/* Machines known to the tests: ids 5 and 9, a stanza with a category, ids that name nothing. */
inline const char *kMachinesDat = "[otherhost]\n"
                                  "Id=5\n"
                                  "Server=true\n"
                                  "\n"
                                  "[zeroid]\n"
                                  "Id=0\n"
                                  "\n"
                                  "[negid]\n"
                                  "Id=-4\n"
                                  "\n"
                                  "[Group:catted]\n"
                                  "Id=9\n"
                                  "\n"
                                  "[plainnine]\n"
                                  "Id=9\n";

inline void WriteMessageHome()
{
    const std::string &strHome = TestHome();
    mkdir((strHome + "/etc").c_str(), 0700);
    mkdir((strHome + "/config").c_str(), 0700);
    WriteWholeFile(strHome + "/etc/machines.dat", kMachinesDat, 0600);
}

/* Rebuilds the message section from nothing (no channel waits at release). */
inline void FreshMessageSection()
{
    gtQbContext.sMsg.bQuickExit = TRUE;
    MsgReleaseThread(&gtQbContext);
    ASSERT_TRUE(MsgInitializeThread(&gtQbContext));
}

class MsgTestBase : public ::testing::Test {
protected:
    void SetUp() override
    {
        WriteMessageHome();
        StartWithTestHome();
        gtQbContext.sProcess.tId = 0;
        FreshMessageSection();
        lObjects = ObjCount();
    }
    void TearDown() override
    {
        gtQbContext.sProcess.tId = 0;
        FreshMessageSection();
        EXPECT_EQ(ObjCount(), lObjects) << "objects leaked";
    }
    long lObjects = 0;
};

inline std::vector<ByteT> PacketVector(MsgPacketO oPacket)
{
    ByteT *pb = nullptr;
    long lSize = 0;
    if (!MsgPacketBytes(oPacket, &pb, &lSize)) {
        return {};
    }
    return std::vector<ByteT>(pb, pb + lSize);
}

inline void PutWord(std::vector<ByteT> &ab, size_t nAt, int32_t lValue)
{
    for (int i = 0; i < 4; ++i) {
        ab[nAt + static_cast<size_t>(i)] = static_cast<ByteT>(static_cast<uint32_t>(lValue) >> (8 * i));
    }
}

inline int32_t Word(const std::vector<ByteT> &ab, size_t nAt)
{
    uint32_t u = 0;
    for (int i = 0; i < 4; ++i) {
        u |= static_cast<uint32_t>(ab.at(nAt + static_cast<size_t>(i))) << (8 * i);
    }
    return static_cast<int32_t>(u);
}

inline MsgAddressO Address(const char *pstrMachine, ProcIdT tId)
{
    MsgAddressO o = nullptr;
    EXPECT_TRUE(MsgCreateAddress(&o, pstrMachine, tId));
    return o;
}

inline long QueuedCount()
{
    long l = 0;
    ListGetItemCount(gtQbContext.sMsg.oReceiveList, &l);
    return l;
}

/* The first packet of the own receive queue (caller releases), or NULL. */
inline MsgPacketO PopQueued()
{
    MsgPacketO o = nullptr;
    if (!ListPopFirstItem(gtQbContext.sMsg.oReceiveList, &o)) {
        return nullptr;
    }
    return o;
}

#endif
