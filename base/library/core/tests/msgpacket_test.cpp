/*
 * msgpacket_test.cpp - addresses, messages and packets: the exact bytes of
 * a packet, routing words, machine ids from machines.dat, decoding (also of
 * damaged packets), payload selection by class, redirection, address
 * comparisons and the fixed addresses.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "msgfixture.h"
#include "msgbase.h"
#include "msginternal.h"
#include "objserial.h"
#include "objwrap.h"
#include "strbase.h"
#include "sysbase.h"
#include "timebase.h"

namespace {

// Builds addresses, messages and packets, then checks the packets word by word at fixed offsets or
// decodes them again. The usual path is Address, MsgCreatePacket, and then either PacketVector
// with Word or MsgMessageFromPacket with its getters. The setup inherited from MsgTestBase writes
// etc/machines.dat, where otherhost has id 5, and rebuilds the message section for each test. Its
// teardown compares the object count, so a test must release what it creates or gets handed out.
class MsgPacketTest : public MsgTestBase {};

// Gives a second spelling of the local machine name, used to show that machine names match without
// regard to case.
std::string Upper(const char *pstr)
{
    std::string s = pstr;
    for (auto &c : s) {
        c = static_cast<char>(toupper(static_cast<unsigned char>(c)));
    }
    return s;
}

TEST_F(MsgPacketTest, MessageWithoutPayloadIsA201BytePacket)
{
    MsgAddressO oDestination = Address(SysLocalMachineName(), 1);
    MsgAddressO oSource = Address(SysLocalMachineName(), 5);
    MsgPacketO oPacket = nullptr;
    ASSERT_TRUE(MsgCreatePacket(&oPacket, oDestination, oSource, PMGR_KILL_YOURSELF_MSG, nullptr));

    // The size is 192 bytes of prefix, 8 bytes of record head and 1 null byte for the absent
    // payload. Zero filling makes the comparison cover the unused bytes as well, such as 28 to
    // 191.
    std::vector<ByteT> abExpected(201, 0);
    PutWord(abExpected, 0, 1);    /* routing word: the destination process on this machine */
    PutWord(abExpected, 4, 201);  /* length, prefix included */
    PutWord(abExpected, 8, 1);    /* source machine: own */
    PutWord(abExpected, 12, 5);   /* source process */
    PutWord(abExpected, 16, 1);   /* destination machine: own */
    PutWord(abExpected, 20, 1);   /* destination process */
    PutWord(abExpected, 24, 1000); /* type */
    PutWord(abExpected, 192, 9);  /* record length: head + the one null byte */
    // The record repeats the type from offset 24. PutWord stores the low byte first, so 1000
    // becomes E8 03 00 00.
    PutWord(abExpected, 196, 1000);
    EXPECT_EQ(PacketVector(oPacket), abExpected);
    EXPECT_EQ(MsgPacketMsgType(oPacket), PMGR_KILL_YOURSELF_MSG);
    EXPECT_FALSE(MsgPacketIsFromChannel(oPacket));

    MsgMessageO oMessage = nullptr;
    ASSERT_TRUE(MsgMessageFromPacket(&oMessage, oPacket));
    EXPECT_EQ(MsgType(oMessage), PMGR_KILL_YOURSELF_MSG);
    EXPECT_TRUE(MsgIsFrom(oMessage, oSource));
    void *oObject = nullptr;
    // MsgGetObject fails for all three selectors when there is no payload. MsgObjectFromPacket
    // differs: there 0 and -1 succeed on such a packet.
    EXPECT_FALSE(MsgGetObject(&oObject, oMessage, 0));
    EXPECT_FALSE(MsgGetObject(&oObject, oMessage, -1));
    EXPECT_FALSE(MsgGetObject(&oObject, oMessage, OBJ_STRING_MAGIC));
    ObjRelease(oMessage);
    ObjRelease(oPacket);
    ObjRelease(oDestination);
    ObjRelease(oSource);
}

TEST_F(MsgPacketTest, RoutingWords)
{
    // A machine word of -1 marks a data channel, and the second word is then the channel number
    // instead of a process id.
    MsgPacketAddressT tChannel = {-1, 5};
    MsgAddressO oChannel = nullptr;
    ASSERT_TRUE(MsgAddressFromPacketAddress(&oChannel, &tChannel));
    ASSERT_TRUE(MsgIsAChannel(oChannel));

    // The route depends on the kind of destination: the process id on the own machine, 3 for
    // another machine whatever the process, and the negated channel number for a channel. Process
    // 17 on otherhost therefore routes to 3, while word 20 still says 17. The addresses are
    // created in the table and released one by one in the loop.
    struct {
        const char *pstrCase;
        MsgAddressO oDestination;
        int32_t lRoute;
        int32_t lMachineWord;
        int32_t lProcessWord;
    } atCases[] = {
        {"own machine, name in capitals", Address(Upper(SysLocalMachineName()).c_str(), 42), 42, 1, 42},
        {"own machine, process manager", Address(SysLocalMachineName(), 1), 1, 1, 1},
        {"other machine, process 3", Address("otherhost", 3), 3, 5, 3},
        {"other machine, process 1", Address("OTHERHOST", 1), 3, 5, 1},
        {"other machine, process 17", Address("otherhost", 17), 3, 5, 17},
        {"data channel 5", oChannel, -5, -1, 5},
    };
    MsgAddressO oSource = Address(SysLocalMachineName(), 9);
    for (auto &c : atCases) {
        MsgPacketO oPacket = nullptr;
        ASSERT_TRUE(MsgCreatePacket(&oPacket, c.oDestination, oSource, MSG_PING_MSG, nullptr)) << c.pstrCase;
        std::vector<ByteT> ab = PacketVector(oPacket);
        EXPECT_EQ(Word(ab, 0), c.lRoute) << c.pstrCase;
        EXPECT_EQ(Word(ab, 16), c.lMachineWord) << c.pstrCase;
        EXPECT_EQ(Word(ab, 20), c.lProcessWord) << c.pstrCase;
        // The source is the own machine in each case, so the answer here follows the destination's
        // machine word.
        EXPECT_EQ(MsgPacketIsFromChannel(oPacket), c.lMachineWord == -1 ? TRUE : FALSE) << c.pstrCase;
        ObjRelease(oPacket);
        ObjRelease(c.oDestination);
    }
    ObjRelease(oSource);
}

TEST_F(MsgPacketTest, MachineIdsFromMachinesDat)
{
    // An id must be positive to count, so 0 and -4 are treated like a missing machine. The name
    // lookup ignores case.
    struct {
        const char *pstrName;
        bool bKnown;
        MsgMachineIdT tId;
    } atCases[] = {
        {"otherhost", true, 5}, {"OtherHost", true, 5}, {"plainnine", true, 9},
        {"zeroid", false, 0},   {"negid", false, 0},    {"catted", false, 0}, /* only a stanza with a category */
        {"nowhere", false, 0},
    };
    for (auto &c : atCases) {
        // The marker 12345 shows that a failed lookup leaves the output as it was.
        MsgMachineIdT tId = 12345;
        EXPECT_EQ(MsgMachineNameToId(&tId, c.pstrName), c.bKnown ? TRUE : FALSE) << c.pstrName;
        EXPECT_EQ(tId, c.bKnown ? c.tId : 12345) << c.pstrName;
    }
    MsgMachineIdT tId = 0;
    // No name at all maps to -1, the same machine word that channel addresses carry.
    EXPECT_TRUE(MsgMachineNameToId(&tId, nullptr));
    EXPECT_EQ(tId, -1);
    // The own machine is 1 although the test's machines.dat has no stanza for it.
    EXPECT_TRUE(MsgMachineNameToId(&tId, Upper(SysLocalMachineName()).c_str()));
    EXPECT_EQ(tId, 1);
    EXPECT_FALSE(MsgMachineNameToId(nullptr, "otherhost"));

    /* Back from ids: a stanza with a category never names a machine. */
    struct {
        // Id 9 occurs in two stanzas, and the one without a category must win although it comes
        // second in the file.
        MsgMachineIdT tId;
        const char *pstrName; /* NULL: no machine */
    } atBack[] = {{5, "otherhost"}, {9, "plainnine"}, {0, nullptr}, {-4, nullptr}, {77, nullptr}};
    for (auto &c : atBack) {
        char *pstrName = nullptr;
        BooleanT bFound = MsgMachineIdToName(&pstrName, c.tId);
        EXPECT_EQ(bFound, c.pstrName != nullptr ? TRUE : FALSE) << c.tId;
        // The name is handed over as an allocated block on success only, and the caller frees it
        // with MemFree.
        if (bFound) {
            EXPECT_STREQ(pstrName, c.pstrName);
            MemFree(pstrName);
        }
    }

    /* A machine without an id cannot be sent to. */
    MsgAddressO oDestination = Address("zeroid", 1);
    MsgAddressO oSource = Address(SysLocalMachineName(), 9);
    MsgPacketO oPacket = nullptr;
    // The address for zeroid can be created without an id. The failure comes when the packet needs
    // a machine word, and the output stays NULL, so there is no packet to release.
    EXPECT_FALSE(MsgCreatePacket(&oPacket, oDestination, oSource, MSG_PING_MSG, nullptr));
    EXPECT_EQ(oPacket, nullptr);
    ObjRelease(oDestination);
    ObjRelease(oSource);
}

TEST_F(MsgPacketTest, MachinesDatIsReadOnEveryCall)
{
    MsgMachineIdT tId = 0;
    // This first lookup would fill a cache if there were one. The 6 read after the file is
    // rewritten shows that no old value is kept.
    ASSERT_TRUE(MsgMachineNameToId(&tId, "otherhost"));
    WriteWholeFile(TestHome() + "/etc/machines.dat", "[otherhost]\nId=6\n", 0600);
    EXPECT_TRUE(MsgMachineNameToId(&tId, "otherhost"));
    EXPECT_EQ(tId, 6);
    WriteMessageHome();
    unlink((TestHome() + "/etc/machines.dat").c_str());
    // With the file gone, otherhost is unknown again and no earlier id is used in its place.
    EXPECT_FALSE(MsgMachineNameToId(&tId, "otherhost"));
    WriteMessageHome();
}

TEST_F(MsgPacketTest, PayloadRoundTripAndSelectionByClass)
{
    // A destination on another machine makes the round trip pass through the id: otherhost is
    // stored as 5 and must come back as otherhost.
    MsgAddressO oDestination = Address("otherhost", 17);
    MsgAddressO oSource = Address(SysLocalMachineName(), 4);
    ObjStringO oText = ObjStringNew("hello packet");
    MsgPacketO oWith = nullptr;
    MsgPacketO oWithout = nullptr;
    ASSERT_TRUE(MsgCreatePacket(&oWith, oDestination, oSource, MSG_PING_MSG, oText));
    ASSERT_TRUE(MsgCreatePacket(&oWithout, oDestination, oSource, MSG_PONG_MSG, nullptr));

    std::vector<ByteT> ab = PacketVector(oWith);
    // The word at 4 counts the whole packet, while the word at 192 counts only the record that
    // starts there, so the two differ by 192.
    EXPECT_EQ(Word(ab, 4), static_cast<int32_t>(ab.size()));
    EXPECT_EQ(Word(ab, 192), static_cast<int32_t>(ab.size()) - 192);
    EXPECT_EQ(Word(ab, 196), MSG_PING_MSG);

    MsgMessageO oMessage = nullptr;
    ASSERT_TRUE(MsgMessageFromPacket(&oMessage, oWith));
    EXPECT_EQ(MsgType(oMessage), MSG_PING_MSG);
    MsgAddressO oGot = nullptr;
    // The getters hand out a reference of their own. oGot is used twice, so the first one is
    // released before it is overwritten.
    ASSERT_TRUE(MsgGetDestination(&oGot, oMessage));
    EXPECT_TRUE(MsgAddressEqual(oGot, oDestination));
    ObjRelease(oGot);
    ASSERT_TRUE(MsgGetSource(&oGot, oMessage));
    EXPECT_TRUE(MsgAddressEqual(oGot, oSource));
    ObjRelease(oGot);
    void *oObject = nullptr;
    ASSERT_TRUE(MsgGetObject(&oObject, oMessage, OBJ_STRING_MAGIC));
    EXPECT_STREQ(ObjGetString(oObject), "hello packet");
    ObjRelease(oObject);
    // A payload of another class is refused, and no object needs releasing after that. The
    // selector 0 below accepts whichever class is there.
    EXPECT_FALSE(MsgGetObject(&oObject, oMessage, OBJ_INTEGER_MAGIC));
    ASSERT_TRUE(MsgGetObject(&oObject, oMessage, 0));
    ObjRelease(oObject);

    /* The packet from the message is the same packet. */
    MsgPacketO oAgain = nullptr;
    ASSERT_TRUE(MsgMessageToPacket(&oAgain, oMessage));
    EXPECT_EQ(PacketVector(oAgain), PacketVector(oWith));
    ObjRelease(oAgain);
    ObjRelease(oMessage);

    // The selector states what the caller expects: -1 wants no payload, 0 takes a payload or none,
    // and a class magic demands an object of that class. With text inside, -1 fails. Without a
    // payload, 0 succeeds and gives NULL.
    struct {
        MsgPacketO oPacket;
        long lMagic;
        bool bResult;
        bool bObject;
    } atCases[] = {
        {oWithout, -1, true, false},  {oWith, -1, false, false},           {oWithout, 0, true, false},
        {oWith, 0, true, true},        {oWith, OBJ_STRING_MAGIC, true, true}, {oWith, OBJ_INTEGER_MAGIC, false, false},
        {oWithout, OBJ_STRING_MAGIC, false, false},
    };
    for (auto &c : atCases) {
        // Starting from a pointer that is not NULL shows that success without a payload really
        // sets the output to NULL.
        void *o = reinterpret_cast<void *>(1);
        BooleanT b = MsgObjectFromPacket(&o, c.oPacket, c.lMagic);
        EXPECT_EQ(b, c.bResult ? TRUE : FALSE) << c.lMagic;
        if (b) {
            EXPECT_EQ(o != nullptr, c.bObject) << c.lMagic;
            // In the cases without an object o is NULL here, so this relies on ObjRelease
            // accepting NULL.
            ObjRelease(o);
        }
    }
    ObjRelease(oWith);
    ObjRelease(oWithout);
    ObjRelease(oText);
    ObjRelease(oDestination);
    ObjRelease(oSource);
}

TEST_F(MsgPacketTest, DamagedPacketsDoNotDecode)
{
    MsgAddressO oDestination = Address(SysLocalMachineName(), 2);
    ObjStringO oText = ObjStringNew("some text to carry");
    MsgPacketO oGood = nullptr;
    ASSERT_TRUE(MsgCreatePacket(&oGood, oDestination, oDestination, MSG_PING_MSG, oText));
    // PacketVector copies the bytes, so they stay usable after the packet is released.
    const std::vector<ByteT> abGood = PacketVector(oGood);
    ObjRelease(oGood);

    struct {
        const char *pstrCase;
        std::vector<ByteT> ab;
    } atCases[] = {
        {"record longer than the packet", abGood},
        {"record length below its head", abGood},
        {"negative record length", abGood},
        {"payload cut short", abGood},
        {"only the prefix", std::vector<ByteT>(abGood.begin(), abGood.begin() + 192)},
        {"prefix and head without object bytes", std::vector<ByteT>(abGood.begin(), abGood.begin() + 200)},
    };
    // The record starts at 192, so giving it the size of the whole packet overstates it by 192
    // bytes.
    PutWord(atCases[0].ab, 192, static_cast<int32_t>(abGood.size()));
    // The record head takes 8 bytes, which makes 7 the largest length that is too small.
    PutWord(atCases[1].ab, 192, 7);
    PutWord(atCases[2].ab, 192, -100);
    // The length word keeps its old value, so the record now claims 3 bytes more than are there.
    atCases[3].ab.resize(abGood.size() - 3);
    // The length is made to agree with the 200 bytes left, so the missing object bytes are the
    // only damage. Even a message without a payload carries one null byte there, which makes 9 the
    // length of an empty record.
    PutWord(atCases[5].ab, 192, 8);
    for (auto &c : atCases) {
        MsgPacketO oPacket = nullptr;
        // Wrapping the bytes must still succeed, because the damage is only noticed when the
        // record is decoded.
        ASSERT_TRUE(MsgPacketCreateFromBytes(&oPacket, c.ab.data(), static_cast<long>(c.ab.size()))) << c.pstrCase;
        MsgMessageO oMessage = nullptr;
        EXPECT_FALSE(MsgMessageFromPacket(&oMessage, oPacket)) << c.pstrCase;
        void *oObject = nullptr;
        // Selector 0 is the most lenient one, so the failure comes from the damage and not from
        // the choice of class.
        EXPECT_FALSE(MsgObjectFromPacket(&oObject, oPacket, 0)) << c.pstrCase;
        ObjRelease(oPacket);
    }
    ObjRelease(oText);
    ObjRelease(oDestination);
}

TEST_F(MsgPacketTest, UnmappedMachineIdsLeaveTheAddressOut)
{
    MsgAddressO oDestination = Address(SysLocalMachineName(), 2);
    MsgPacketO oPacket = nullptr;
    ASSERT_TRUE(MsgCreatePacket(&oPacket, oDestination, oDestination, MSG_PING_MSG, nullptr));
    ByteT *pb = nullptr;
    // The pointer leads into the packet's own memory: it is written through below, is not freed,
    // and is of use only while oPacket lives. The length output may be NULL.
    ASSERT_TRUE(MsgPacketBytes(oPacket, &pb, nullptr));
    // No stanza has the id 77, so this source machine cannot be turned back into a name.
    ObjPutLong(pb + MSG_PACKET_AT_SOURCE_MACHINE, 77);
    MsgMessageO oMessage = nullptr;
    ASSERT_TRUE(MsgMessageFromPacket(&oMessage, oPacket));
    MsgAddressO oSource = nullptr;
    // Decoding succeeds all the same, with only the source missing. The getter and the comparison
    // both answer FALSE, and the destination is unaffected.
    EXPECT_FALSE(MsgGetSource(&oSource, oMessage));
    EXPECT_FALSE(MsgIsFrom(oMessage, oDestination));
    MsgAddressO oGot = nullptr;
    ASSERT_TRUE(MsgGetDestination(&oGot, oMessage));
    EXPECT_TRUE(MsgAddressEqual(oGot, oDestination));
    ObjRelease(oGot);
    ObjRelease(oMessage);
    ObjRelease(oPacket);
    ObjRelease(oDestination);
}

TEST_F(MsgPacketTest, RedirectKeepsTheSource)
{
    MsgAddressO oLocal = Address(SysLocalMachineName(), 20);
    MsgAddressO oSource = Address(SysLocalMachineName(), 21);
    MsgAddressO oOther = Address("otherhost", 1);
    MsgAddressO oNowhere = Address("nowhere", 1);
    MsgPacketO oPacket = nullptr;
    ASSERT_TRUE(MsgCreatePacket(&oPacket, oLocal, oSource, MSG_PING_MSG, nullptr));
    std::vector<ByteT> abBefore = PacketVector(oPacket);

    ASSERT_TRUE(MsgRedirectPacket(oOther, oPacket));
    std::vector<ByteT> ab = PacketVector(oPacket);
    // The new destination is process 1 on machine 5, but a packet for another machine is routed to
    // 3.
    EXPECT_EQ(Word(ab, 0), 3);
    EXPECT_EQ(Word(ab, 16), 5);
    EXPECT_EQ(Word(ab, 20), 1);
    // Bytes 8 to 15 hold the source machine and source process, which a redirection must not
    // touch.
    EXPECT_TRUE(std::equal(ab.begin() + 8, ab.begin() + 16, abBefore.begin() + 8));

    /* A destination without a machine id: the old destination stays, the routing word is recomputed. */
    ByteT *pb = nullptr;
    ASSERT_TRUE(MsgPacketBytes(oPacket, &pb, nullptr));
    // Spoils the routing word at offset 0, so that the 3 found afterwards can only come from a new
    // calculation.
    ObjPutLong(pb, 12345);
    // The call reports success even though nowhere has no id. The routing word is then worked out
    // from the destination still in the packet, machine 5.
    ASSERT_TRUE(MsgRedirectPacket(oNowhere, oPacket));
    ab = PacketVector(oPacket);
    EXPECT_EQ(Word(ab, 0), 3);
    EXPECT_EQ(Word(ab, 16), 5);
    EXPECT_FALSE(MsgRedirectPacket(oNowhere, nullptr));
    ObjRelease(oPacket);
    ObjRelease(oLocal);
    ObjRelease(oSource);
    ObjRelease(oOther);
    ObjRelease(oNowhere);
}

TEST_F(MsgPacketTest, AddressComparisons)
{
    // The first two differ only in the case of the machine name, the third in the process and the
    // fourth in the machine, so each comparison below turns on a single difference.
    MsgAddressO a7 = Address("MachineA", 7);
    MsgAddressO A7 = Address("machinea", 7);
    MsgAddressO a8 = Address("MachineA", 8);
    MsgAddressO b7 = Address("MachineB", 7);
    EXPECT_TRUE(MsgAddressEqual(a7, A7));
    EXPECT_FALSE(MsgAddressEqual(a7, a8));
    EXPECT_FALSE(MsgAddressEqual(a7, b7));
    EXPECT_TRUE(MsgAddressMachinesEqual(a7, A7));
    EXPECT_TRUE(MsgAddressMachinesEqual(a7, a8));
    EXPECT_FALSE(MsgAddressMachinesEqual(a7, b7));
    EXPECT_FALSE(MsgAddressEqual(a7, nullptr));
    ObjStringO oNotAddress = ObjStringNew("x");
    // The cast passes a valid object of another class, and the comparison must reject it by its
    // class instead of reading it as an address.
    EXPECT_FALSE(MsgAddressEqual(a7, reinterpret_cast<MsgAddressO>(oNotAddress)));
    ObjRelease(oNotAddress);
    EXPECT_TRUE(MsgAddressIsFrom(a7, A7));
    EXPECT_FALSE(MsgAddressIsFrom(a7, a8));

    EXPECT_EQ(MsgGetProcessId(a8), 8);
    // A process address has no channel, which is reported as -1. A null address also gives -1 as
    // its process id.
    EXPECT_EQ(MsgGetChannelId(a8), -1);
    // The name keeps the spelling it was created with; case is ignored only when comparing.
    EXPECT_STREQ(MsgGetMachineName(a8), "MachineA");
    EXPECT_EQ(MsgGetProcessId(nullptr), -1);
    EXPECT_EQ(MsgGetMachineName(nullptr), nullptr);
    EXPECT_FALSE(MsgIsAChannel(a7));
    EXPECT_FALSE(MsgCreateAddress(nullptr, "x", 1));
    MsgAddressO o = nullptr;
    EXPECT_FALSE(MsgCreateAddress(&o, nullptr, 1));
    EXPECT_EQ(o, nullptr);

    MsgAddressO oLocal = Address(Upper(SysLocalMachineName()).c_str(), 3);
    EXPECT_TRUE(MsgIsLocalMachine(oLocal));
    EXPECT_FALSE(MsgIsLocalMachine(b7));
    // The list holds the addresses still alive here. The failed creations above left o at NULL, so
    // it is not among them.
    for (MsgAddressO *po : {&a7, &A7, &a8, &b7, &oLocal}) {
        ObjRelease(*po);
    }
}

TEST_F(MsgPacketTest, FixedAddressesAndOwnAddress)
{
    // These addresses are borrowed from the message section, so the test does not release them.
    struct {
        MsgAddressO oAddress;
        ProcIdT tId;
    } atFixed[] = {{MsgProcMgrAddress(), 1},   {MsgCommMgrAddress(), 2}, {MsgNetMgrAddress(), 3},
                   {MsgLogDaemonAddress(), 7}, {MsgAuditorAddress(), 8}, {MsgTunnelAddress(), 11}};
    for (auto &c : atFixed) {
        ASSERT_NE(c.oAddress, nullptr);
        EXPECT_EQ(MsgGetProcessId(c.oAddress), c.tId);
        EXPECT_STREQ(MsgGetMachineName(c.oAddress), SysLocalMachineName());
    }
    EXPECT_TRUE(MsgIsAChannel(MsgChannelDummyAddress()));
    EXPECT_EQ(MsgGetChannelId(MsgChannelDummyAddress()), 0);
    ASSERT_NE(MsgTimeoutNever(), nullptr);
    EXPECT_TRUE(TimeTimeoutIsNever(MsgTimeoutNever()));
    EXPECT_TRUE(TimeTimeoutHasExpired(MsgTimeoutImmediate()));

    // The setup built the own address while the process id was 0. MsgCreateLocalAddress builds it
    // again from the current id, and the teardown goes back to 0.
    EXPECT_EQ(MsgGetProcessId(MsgLocalAddress()), 0);
    gtQbContext.sProcess.tId = 44;
    ASSERT_TRUE(MsgCreateLocalAddress());
    EXPECT_EQ(MsgGetProcessId(MsgLocalAddress()), 44);

    /* A message comes from the own address. */
    MsgMessageO oMessage = nullptr;
    ObjIntegerO oNumber = ObjIntegerNew(6);
    // MsgCreate takes no source argument, which is why the own address has to be right before a
    // message is made.
    ASSERT_TRUE(MsgCreate(&oMessage, MsgProcMgrAddress(), PMGR_TASK_MSG, oNumber));
    EXPECT_TRUE(MsgIsFrom(oMessage, MsgLocalAddress()));
    EXPECT_TRUE(MsgIsFromLocalMachine(oMessage));
    EXPECT_FALSE(MsgIsFromAChannel(oMessage));
    MsgAddressO oSender = nullptr;
    ASSERT_TRUE(MsgGetSender(&oSender, oMessage));
    // The pointers are equal, so the sender is the own address object itself and not a copy. The
    // release below gives back the reference just obtained.
    EXPECT_EQ(oSender, MsgLocalAddress());
    ObjRelease(oSender);
    ObjRelease(oMessage);

    /* Not an address, or an object that is not one: nothing is made. */
    oMessage = nullptr;
    EXPECT_FALSE(MsgCreate(&oMessage, reinterpret_cast<MsgAddressO>(oNumber), 1, nullptr));
    EXPECT_EQ(oMessage, nullptr);
    // An object of the wrong class has the type 0 instead of causing a failure.
    EXPECT_EQ(MsgType(reinterpret_cast<MsgMessageO>(oNumber)), 0);
    EXPECT_EQ(MsgPacketMsgType(reinterpret_cast<MsgPacketO>(oNumber)), 0);
    // The message did not take over the caller's reference to its payload, so the number was still
    // usable above and is released here.
    ObjRelease(oNumber);
}

TEST_F(MsgPacketTest, ServersFromConfiguration)
{
    EXPECT_TRUE(MsgMachineIsServer("otherhost"));
    EXPECT_FALSE(MsgMachineIsServer("plainnine"));
    EXPECT_FALSE(MsgMachineIsServer("nowhere"));
    EXPECT_FALSE(MsgMachineIsServer(nullptr));
    // For the own machine the answer comes from config/configure.cfg. It is FALSE until the file
    // below sets server=true under details.
    EXPECT_FALSE(MsgMachineIsServer(SysLocalMachineName()));
    WriteWholeFile(TestHome() + "/config/configure.cfg", "[details]\nserver=true\n", 0600);
    EXPECT_TRUE(MsgMachineIsServer(SysLocalMachineName()));
    // The setup of the next test does not write or remove this file, so leaving it would make the
    // own machine a server there too.
    unlink((TestHome() + "/config/configure.cfg").c_str());
}

TEST_F(MsgPacketTest, PacketsAboveTheLimitAreNotBuilt)
{
    MsgAddressO oDestination = Address(SysLocalMachineName(), 2);
    // The payload alone is as long as the limit, so the 192 bytes of prefix and the record head
    // push the packet over it.
    std::vector<ByteT> abData(static_cast<size_t>(MSG_PACKET_MAX_LENGTH), 0x5A);
    ObjDataFieldO oData = ObjDataFieldNew(abData.data(), static_cast<long>(abData.size()));
    // The data object itself may be this large; the limit applies when the packet is built, and
    // then the output stays NULL.
    ASSERT_NE(oData, nullptr);
    MsgPacketO oPacket = nullptr;
    EXPECT_FALSE(MsgCreatePacket(&oPacket, oDestination, oDestination, MSG_PING_MSG, oData));
    EXPECT_EQ(oPacket, nullptr);
    ObjRelease(oData);
    ObjRelease(oDestination);
}

} // namespace
