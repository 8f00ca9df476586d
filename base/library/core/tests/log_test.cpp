/*
 * Tests of the event log: record building (argument items, limits, the
 * context object and the 16-bit size), the bounded readers on good and
 * damaged records, catalog texts, the local log file (layout, modes, links,
 * an interrupted append, two processes appending at once), and delivery to
 * the own queue, a delivery routine and the log daemon's address through a
 * stand-in communications manager.
 */
#include <gtest/gtest.h>

#include <cstdarg>
#include <cstring>
#include <functional>
#include <map>
#include <string>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

#include "cfg.h"
#include "log.h"
#include "msgrouter.h"
#include "objcopy.h"
#include "objserial.h"
#include "objwrap.h"
#include "sysbase.h"
#include "timebase.h"
#include "unique.h"

namespace {

/* ---- Helpers ------------------------------------------------------------------------ */

/* The record object of a format and its arguments (no format checking, so unsupported conversions can be tried). */
logdMessageO Build(long lLogId, long lLevel, const UniqueT *ptSession, void *oContext, const char *pstrFormat, ...)
{
    // Goes straight to the va_list builder and so delivers nothing: the test holds the record
    // object itself and has to release it with ObjRelease. A refused build comes back as nullptr.
    va_list tArgs;
    va_start(tArgs, pstrFormat);
    logdMessageO oMessage = nullptr;
    BooleanT bOk = LogMessageVaBuildObject(&oMessage, lLogId, lLevel, ptSession, oContext, pstrFormat, tArgs);
    va_end(tArgs);
    return bOk ? oMessage : nullptr;
}

// Copies the record out of its object, so the bytes outlive the object's release and can be
// damaged without touching it. The length is the object's own lSize, not the size field in the
// record's first two bytes; some tests compare the two.
std::vector<ByteT> Bytes(logdMessageO oMessage)
{
    auto *pb = static_cast<const ByteT *>(oMessage->tLogImage.pData);
    return std::vector<ByteT>(pb, pb + oMessage->tLogImage.lSize);
}

// Takes ownership of a text returned by a reader and frees it, so it can be used inline in an
// expectation. A null result becomes "<null>", which keeps a refused record apart from an empty
// text.
std::string TakeText(char *pstrText)
{
    std::string s = pstrText != nullptr ? pstrText : "<null>";
    if (pstrText != nullptr) {
        MemFree(pstrText);
    }
    return s;
}

/* The items of a record read independently of the library: client, class, format, arguments, object marker. */
struct ItemsS {
    std::string strClient, strClass, strFormat;
    std::vector<std::string> vArguments;
    // -1 until read; in a record, 1 means no object follows and 2 means object bytes follow.
    int iObjectMarker = -1;
    size_t nObjectBytes = 0;
};

// Walks the items in their stored order, since each position depends on the lengths before it.
// Meant for well-formed records: an item count must be at least 1, and at() throws when an offset
// leaves the record.
ItemsS ReadItems(const std::vector<ByteT> &vb)
{
    ItemsS t;
    // The fixed part is 2 bytes of size, 4 of time, 4 of log id and 1 of level, so the session
    // item starts at 11. Its first byte is its length including itself: 1 without a session puts
    // the client at 12, 33 with one puts it at 44.
    size_t n = 11;
    n += vb.at(n);
    // Each text item starts with a count that includes the count byte itself: 0b stands before the
    // 10 characters of "goldenhost". Hence the text is c - 1 long and the next item is c bytes
    // further on.
    auto fnItem = [&] {
        size_t c = vb.at(n);
        std::string s(reinterpret_cast<const char *>(&vb.at(n + 1)), c - 1);
        n += c;
        return s;
    };
    t.strClient = fnItem();
    t.strClass = fnItem();
    t.strFormat = fnItem();
    // The number of arguments is a bare byte and not an item, so the offset moves by one only.
    size_t nCount = vb.at(n++);
    for (size_t i = 0; i < nCount; ++i) {
        t.vArguments.push_back(fnItem());
    }
    t.iObjectMarker = vb.at(n++);
    // Everything behind the marker belongs to the object, so this is 0 for a record without one.
    t.nObjectBytes = vb.size() - n;
    return t;
}

// Reads a 32-bit value stored low byte first, whatever the byte order of the host: 81 00 00 00
// gives 129. The cast to unsigned char keeps a byte such as 0x81 from being sign-extended into the
// upper bits. Throws when fewer than four bytes are left at n.
uint32_t Word(const std::string &s, size_t n)
{
    uint32_t u = 0;
    for (int i = 0; i < 4; ++i) {
        u |= static_cast<uint32_t>(static_cast<unsigned char>(s.at(n + static_cast<size_t>(i)))) << (8 * i);
    }
    return u;
}

std::string LogDir()
{
    return TestHome() + "/logs";
}

std::string LogFile()
{
    return LogDir() + "/direct-log";
}

/* The records of the local log file, checked against its header; empty on any fault. */
std::vector<std::string> FileRecords(std::string *pstrFault = nullptr)
{
    std::string strData = ReadWholeFile(LogFile());
    // Every fault ends in an empty list, so a check on the number of records also catches a
    // damaged file. A file with a header and no records gives an empty list too; only pstrFault
    // tells the two apart.
    auto fnFail = [&](const std::string &s) {
        if (pstrFault != nullptr) {
            *pstrFault = s;
        }
        return std::vector<std::string>();
    };
    // The length test has to come first, because Word throws on a shorter string. The word at 8 is
    // the offset of the first record, which is right behind the 20-byte header.
    if (strData.size() < 20 || strData.compare(0, 4, "R5GT") != 0 || Word(strData, 8) != 20 ||
        Word(strData, 12) != 0 || Word(strData, 16) != 0) {
        return fnFail("bad header");
    }
    // The header's end offset must equal the file size, for example 80 after one record of 60
    // bytes. Bytes left behind the last record therefore count as a fault as well.
    if (Word(strData, 4) != strData.size()) {
        return fnFail("end offset " + std::to_string(Word(strData, 4)) + " file " + std::to_string(strData.size()));
    }
    std::vector<std::string> v;
    size_t n = 20;
    // Steps from record to record by their size fields, for example 20, 80, 129. LogCheckRecord is
    // given the bytes that remain, so a size running past the end of the file is refused before it
    // is used to cut out the record or move n.
    while (n < strData.size()) {
        auto pb = reinterpret_cast<const ByteT *>(strData.data() + n);
        if (!LogCheckRecord(pb, static_cast<long>(strData.size() - n))) {
            return fnFail("bad record at " + std::to_string(n));
        }
        size_t nSize = static_cast<size_t>(LogGetRecordSize(pb));
        v.push_back(strData.substr(n, nSize));
        n += nSize;
    }
    return v;
}

// The pointer leads into the string's own storage, so it holds only while the string lives
// unchanged.
const ByteT *Image(const std::string &s)
{
    return reinterpret_cast<const ByteT *>(s.data());
}

// Gives each test a freshly initialized log state for the thread, no class, no language, no log
// directory and an empty queue. Tests therefore choose their destination themselves; without that
// choice LogMessage writes and queues nothing.
class LogTest : public MsgTestBase {
protected:
    void SetUp() override
    {
        MsgTestBase::SetUp();
        // Releasing before initializing drops the destination, callback and class that the thread
        // may still hold. This comes after the base class has set up the environment the log works
        // in.
        LogReleaseThread(&gtQbContext);
        ASSERT_TRUE(LogInitializeThread(&gtQbContext));
        LogSetClass(nullptr);
        LogSetLocale(nullptr);
        (void)!system(("rm -rf '" + LogDir() + "' '" + TestHome() + "/locale'").c_str());
        MsgMessageO oMessage = nullptr;
        // Empties the own queue, so that tests which count with QueuedCount or take the first
        // message with MsgPoll see only what they logged themselves.
        while (MsgPoll(&oMessage)) {
            ObjRelease(oMessage);
        }
    }
    // Resets the log state while the base environment still exists, so a destination or delivery
    // routine chosen by one test does not reach the next.
    void TearDown() override
    {
        LogReleaseThread(&gtQbContext);
        LogInitializeThread(&gtQbContext);
        LogSetClass(nullptr);
        MsgTestBase::TearDown();
    }
};

/* ---- Building records ------------------------------------------------------------------ */

TEST_F(LogTest, ConversionsGiveOneArgumentItemEachAndTheTextRebuildsFromThem)
{
    // Longer than the 254 characters an argument item can hold. The "long text" case captures it
    // by reference, so it has to outlive the table.
    std::string str300(300, 'q');
    // The build is wrapped in a function because each case passes a different variable argument
    // list, which cannot be stored as data.
    struct CaseS {
        const char *pstrName;
        std::function<logdMessageO()> fnBuild;
        std::vector<std::string> vItems;
        std::string strText;
    };
    const CaseS atCases[] = {
        {"int and text", [] { return Build(1, 32, nullptr, nullptr, "%d and %s", 5, "abc"); }, {"5", "abc"},
         "5 and abc"},
        {"negative int", [] { return Build(1, 32, nullptr, nullptr, "%d|%s", -1, "x"); }, {"-1", "x"}, "-1|x"},
        {"long", [] { return Build(1, 32, nullptr, nullptr, "%ld items of %s", 1099511627776L, "disk"); },
         {"1099511627776", "disk"}, "1099511627776 items of disk"},
        {"percent", [] { return Build(1, 32, nullptr, nullptr, "100%% done %d", 7); }, {"%", "7"}, "100% done 7"},
        {"unsupported", [] { return Build(1, 32, nullptr, nullptr, "%x then %d", 9); }, {"??????", "9"},
         "?????? then 9"},
        {"null text", [] { return Build(1, 32, nullptr, nullptr, "[%s]", static_cast<const char *>(nullptr)); },
         {"(null)"}, "[(null)]"},
        {"long text", [&] { return Build(1, 32, nullptr, nullptr, "%s", str300.c_str()); },
         {std::string(254, 'q')}, std::string(254, 'q')},
        {"trailing percent", [] { return Build(1, 32, nullptr, nullptr, "50%"); }, {"??????"}, "50??????"},
        {"no conversions", [] { return Build(1, 32, nullptr, nullptr, "plain"); }, {}, "plain"},
    };
    for (const CaseS &tCase : atCases) {
        SCOPED_TRACE(tCase.pstrName);
        logdMessageO oMessage = tCase.fnBuild();
        ASSERT_NE(oMessage, nullptr);
        std::vector<ByteT> vb = Bytes(oMessage);
        ItemsS tItems = ReadItems(vb);
        EXPECT_EQ(tItems.vArguments, tCase.vItems);
        // No context object was passed, so the record must end with marker 1 and nothing behind
        // it.
        EXPECT_EQ(tItems.iObjectMarker, 1);
        EXPECT_EQ(tItems.nObjectBytes, 0u);
        // With no language chosen, the text is put together from the format and the argument items
        // stored in the record, which is why the cut argument and the question marks show up in
        // it.
        EXPECT_EQ(TakeText(LogGetLogString(LogGetRawImage(oMessage), nullptr)), tCase.strText);
        ObjRelease(oMessage);
    }
}

// Reads every header field back through the library and checks a few bytes directly, first for a
// record with a session and then for one without.
TEST_F(LogTest, HeaderFieldsSessionClientAndClass)
{
    // LogSetClass returns the class set before; nullptr here confirms that the fixture's reset
    // took effect.
    const char *pstrOld = LogSetClass("Backup");
    EXPECT_EQ(pstrOld, nullptr);
    UniqueT tSession;
    // The first number is the job id, which LogGetJobId later takes out of the record's session id
    // again.
    ASSERT_TRUE(UniqueCreateSessionId(&tSession, 4711, 2, 3));
    // The build is bracketed by two clock readings, so the test still holds when the second
    // changes in between.
    time_t t0 = time(nullptr);
    logdMessageO oMessage = Build(123456, LOG_OPERATOR_MSG | 50, &tSession, nullptr, "job %d", 1);
    time_t t1 = time(nullptr);
    ASSERT_NE(oMessage, nullptr);
    ByteT *pb = LogGetRawImage(oMessage);
    ASSERT_NE(pb, nullptr);
    EXPECT_EQ(LogGetRecordSize(pb), oMessage->tLogImage.lSize);
    EXPECT_GE(LogGetTimeStamp(pb), t0);
    EXPECT_LE(LogGetTimeStamp(pb), t1);
    EXPECT_EQ(LogGetLogId(pb), 123456);
    EXPECT_EQ(LogGetWarnLevel(pb), 50);
    EXPECT_TRUE(LogIsOperatorMsg(pb));
    EXPECT_TRUE(LogHasSessionId(pb));
    // One count byte plus a 32-byte session id; the count includes itself, as in the text items.
    EXPECT_EQ(pb[11], 33);
    UniqueT tRead;
    ASSERT_TRUE(LogGetSessionId(pb, &tRead));
    EXPECT_TRUE(UniqueEqual(&tRead, &tSession));
    EXPECT_EQ(LogGetJobId(pb), 4711);
    EXPECT_EQ(TakeText(LogGetClientString(pb)), SysLocalMachineName());
    EXPECT_EQ(TakeText(LogGetClassString(pb)), "Backup");
    EXPECT_FALSE(LogHasObject(pb));
    // Changes the four time bytes in place, so pb stays usable and sees the new time at once.
    ASSERT_TRUE(LogSetTimeStamp(pb, 0x5A5A5A5A));
    EXPECT_EQ(LogGetTimeStamp(pb), 0x5A5A5A5A);
    ObjRelease(oMessage);

    /* No session: the single byte 1 and job id 0; the level keeps the argument's low 8 bits. */
    EXPECT_STREQ(LogSetClass("System"), "Backup");
    oMessage = Build(7, 0x1FF, nullptr, nullptr, "x");
    pb = LogGetRawImage(oMessage);
    ASSERT_NE(pb, nullptr);
    EXPECT_EQ(pb[11], 1);
    EXPECT_FALSE(LogHasSessionId(pb));
    EXPECT_FALSE(LogGetSessionId(pb, &tRead));
    EXPECT_EQ(LogGetJobId(pb), 0);
    EXPECT_EQ(pb[10], 0xFF);
    // The stored byte 0xFF splits into the operator bit 0x80 and the level 0x7F, which is 127. An
    // argument above 127 thus turns the record into an operator message.
    EXPECT_EQ(LogGetWarnLevel(pb), 127);
    EXPECT_TRUE(LogIsOperatorMsg(pb));
    EXPECT_EQ(TakeText(LogGetClassString(pb)), "System");
    ObjRelease(oMessage);
}

// An item's count byte includes itself and ends at 255, so 254 characters is the longest text that
// fits. An overlong argument is cut, but an overlong format or class refuses the whole record, as
// does an empty or null format.
TEST_F(LogTest, TextsOutsideTheItemLimitsBuildNoRecord)
{
    std::string str254(254, 'f');
    std::string str255(255, 'f');
    EXPECT_EQ(Build(1, 32, nullptr, nullptr, ""), nullptr);
    EXPECT_EQ(Build(1, 32, nullptr, nullptr, nullptr), nullptr);
    EXPECT_EQ(Build(1, 32, nullptr, nullptr, str255.c_str()), nullptr);
    logdMessageO oMessage = Build(1, 32, nullptr, nullptr, str254.c_str());
    ASSERT_NE(oMessage, nullptr);
    EXPECT_EQ(ReadItems(Bytes(oMessage)).strFormat, str254);
    ObjRelease(oMessage);

    // The class comes under the same limit as the format. LogSetClass itself gives no sign of
    // this; the refusal shows when the next record is built.
    LogSetClass(str255.c_str());
    EXPECT_EQ(Build(1, 32, nullptr, nullptr, "x"), nullptr);
    LogSetClass(str254.c_str());
    oMessage = Build(1, 32, nullptr, nullptr, "x");
    ASSERT_NE(oMessage, nullptr);
    ObjRelease(oMessage);

    /* Delivered through the common body, the failure is only traced. */
    LogSetClass(str255.c_str());
    // With the own queue as destination, a record that was built after all would show up in
    // QueuedCount.
    LogSetToSelf(TRUE);
    // The refused builds above may have left trace lines, so the capture is cleared to make sure
    // the line found belongs to this LogMessage call.
    TraceCapture::Lines().clear();
    LogMessage(1, 32, nullptr, "x");
    EXPECT_TRUE(TraceCapture::Contains("Failed to create log message!"));
    EXPECT_EQ(QueuedCount(), 0);
}

// Checks both outcomes for a context object: kept and readable, or left out with the rest of the
// record intact. The object never makes the build fail by its size.
TEST_F(LogTest, ContextObjectIsKeptWhileTheRecordFitsSixteenBits)
{
    ObjStringO oSmall = ObjStringNew("trace text of the failure");
    logdMessageO oMessage = Build(1298, 96, nullptr, oSmall, "Failed to flush a database control block");
    ASSERT_NE(oMessage, nullptr);
    ByteT *pb = LogGetRawImage(oMessage);
    ASSERT_NE(pb, nullptr);
    EXPECT_TRUE(LogHasObject(pb));
    void *oBack = nullptr;
    // The reader rebuilds a separate object from the record's bytes, and the caller has to release
    // it.
    ASSERT_TRUE(LogGetObject(pb, &oBack));
    EXPECT_STREQ(ObjGetString(oBack), "trace text of the failure");
    ObjRelease(oBack);
    // The size this record would have without its object. The marker byte is there in both cases,
    // so only the serialized object is subtracted. It has to be taken before the release, since pb
    // points into oMessage.
    long lWithout = LogGetRecordSize(pb) - ObjSerializedSize(oSmall);
    ObjRelease(oMessage);
    ObjRelease(oSmall);

    /* A 70000-byte object is left out; the size counts the one marker byte. */
    std::string strBig(70000, 'z');
    ObjStringO oBig = ObjStringNew(strBig.c_str());
    TraceCapture::Lines().clear();
    oMessage = Build(1298, 96, nullptr, oBig, "Failed to flush a database control block");
    ASSERT_NE(oMessage, nullptr);
    pb = LogGetRawImage(oMessage);
    ASSERT_NE(pb, nullptr);
    EXPECT_FALSE(LogHasObject(pb));
    // Equal sizes show that the dropped object left nothing behind: only the marker changed from 2
    // to 1.
    EXPECT_EQ(LogGetRecordSize(pb), lWithout);
    EXPECT_EQ(ReadItems(Bytes(oMessage)).iObjectMarker, 1);
    EXPECT_TRUE(TraceCapture::Contains("removing"));
    EXPECT_EQ(TakeText(LogGetLogString(pb, nullptr)), "Failed to flush a database control block");
    ObjRelease(oMessage);
    ObjRelease(oBig);

    /* The boundary: a total of exactly 65535 keeps the object, one byte more drops it. */
    ObjStringO oProbe = ObjStringNew("");
    // The serialized size of an empty string is the fixed cost of a string object; each character
    // then adds one byte.
    long lEmpty = ObjSerializedSize(oProbe);
    ObjRelease(oProbe);
    // Solves lWithout + lEmpty + text = 65535 for the text length. With lExtra 0 the record is
    // exactly 65535 bytes and keeps its object; with lExtra 1 it would be 65536, so the object
    // goes and the size falls back to lWithout.
    long lFits = LOG_MAX_RECORD_SIZE - lWithout - lEmpty;
    for (long lExtra : {0L, 1L}) {
        std::string strText(static_cast<size_t>(lFits + lExtra), 'y');
        ObjStringO oEdge = ObjStringNew(strText.c_str());
        oMessage = Build(1298, 96, nullptr, oEdge, "Failed to flush a database control block");
        ASSERT_NE(oMessage, nullptr);
        pb = LogGetRawImage(oMessage);
        ASSERT_NE(pb, nullptr);
        EXPECT_EQ(LogHasObject(pb), lExtra == 0 ? TRUE : FALSE) << lExtra;
        EXPECT_EQ(LogGetRecordSize(pb), lExtra == 0 ? LOG_MAX_RECORD_SIZE : lWithout) << lExtra;
        ObjRelease(oMessage);
        ObjRelease(oEdge);
    }
}

TEST_F(LogTest, LargestRecordFromArgumentsStaysWithinSixteenBitsAndParses)
{
    /* 127 conversions fill a 254-character format; every argument is cut to 254 characters. */
    std::string strFormat;
    // "%s" takes two characters, so 127 of them make 254, the longest format a record accepts and
    // therefore the largest possible number of arguments.
    for (int i = 0; i < 127; ++i) {
        strFormat += "%s";
    }
    std::string strClass(254, 'c');
    LogSetClass(strClass.c_str());
    std::string strArg(300, 'a');
    std::vector<const char *> v(127, strArg.c_str());
    // The arguments alone take 127 * 255 = 32385 bytes including their count bytes. With 40000
    // characters of object text the total would be over 72000, so the object cannot stay.
    ObjStringO oContext = ObjStringNew(std::string(40000, 'o').c_str());
    // Each conversion reads one pointer from the variable arguments, so all 127 have to be passed
    // one by one. They all point to strArg.
    logdMessageO oMessage = Build(
        9, 96, nullptr, oContext, strFormat.c_str(), v[0], v[1], v[2], v[3], v[4], v[5], v[6], v[7], v[8], v[9],
        v[10], v[11], v[12], v[13], v[14], v[15], v[16], v[17], v[18], v[19], v[20], v[21], v[22], v[23], v[24],
        v[25], v[26], v[27], v[28], v[29], v[30], v[31], v[32], v[33], v[34], v[35], v[36], v[37], v[38], v[39],
        v[40], v[41], v[42], v[43], v[44], v[45], v[46], v[47], v[48], v[49], v[50], v[51], v[52], v[53], v[54],
        v[55], v[56], v[57], v[58], v[59], v[60], v[61], v[62], v[63], v[64], v[65], v[66], v[67], v[68], v[69],
        v[70], v[71], v[72], v[73], v[74], v[75], v[76], v[77], v[78], v[79], v[80], v[81], v[82], v[83], v[84],
        v[85], v[86], v[87], v[88], v[89], v[90], v[91], v[92], v[93], v[94], v[95], v[96], v[97], v[98], v[99],
        v[100], v[101], v[102], v[103], v[104], v[105], v[106], v[107], v[108], v[109], v[110], v[111], v[112],
        v[113], v[114], v[115], v[116], v[117], v[118], v[119], v[120], v[121], v[122], v[123], v[124], v[125],
        v[126]);
    ASSERT_NE(oMessage, nullptr);
    std::vector<ByteT> vb = Bytes(oMessage);
    // The parts without the object stay far below the limit: 32385 for the arguments, at most 255
    // each for client, class and format, and a few single bytes. A record can therefore always be
    // made to fit by leaving out the object.
    ASSERT_LE(vb.size(), static_cast<size_t>(LOG_MAX_RECORD_SIZE));
    EXPECT_TRUE(LogCheckRecord(vb.data(), static_cast<long>(vb.size())));
    EXPECT_EQ(static_cast<size_t>(LogGetRecordSize(vb.data())), vb.size());
    ItemsS tItems = ReadItems(vb);
    ASSERT_EQ(tItems.vArguments.size(), 127u);
    // The last argument is complete, so the cut works on each item and not on the end of the
    // record.
    EXPECT_EQ(tItems.vArguments[126], std::string(254, 'a'));
    /* The object would pass 65535 and is left out. */
    EXPECT_EQ(tItems.iObjectMarker, 1);
    /* The rebuilt text stops at 1023 characters. */
    EXPECT_EQ(TakeText(LogGetLogString(vb.data(), nullptr)), std::string(1023, 'a'));
    ObjRelease(oMessage);
    ObjRelease(oContext);
}

/* ---- Readers on damaged records ------------------------------------------------------------ */

TEST_F(LogTest, DamagedRecordsAreRefusedByEveryReader)
{
    LogSetClass("System");
    ObjStringO oContext = ObjStringNew("ctx");
    logdMessageO oMessage = Build(77, 48, nullptr, oContext, "%s has %d", "disk", 3);
    ASSERT_NE(oMessage, nullptr);
    // A separate copy, so every case can start from good bytes. The object itself is kept for the
    // checks on its data length at the end.
    const std::vector<ByteT> vGood = Bytes(oMessage);
    ObjRelease(oContext);
    const size_t nClient = 12 + vGood[12]; /* offset of the class item */
    // Each offset is the one before plus the count byte found there, the same walk that ReadItems
    // makes.
    size_t nFormat = nClient + vGood[nClient];
    size_t nCount = nFormat + vGood[nFormat];
    // Behind the argument count come two items, "disk" with 5 bytes and "3" with 2. This line
    // steps over the first and the next line over the second, which leads to the object marker.
    size_t nObject = nCount + 1 + vGood[nCount + 1];
    nObject += vGood[nObject];
    // Confirms that the offsets are right before any damage is done; otherwise a case could hit
    // the wrong byte and still pass.
    ASSERT_EQ(vGood[nObject], 2);

    struct CaseS {
        const char *pstrName;
        std::function<void(std::vector<ByteT> &)> fnDamage;
    };
    // Rewrites the record's own size field, low byte first, without changing how many bytes are
    // there.
    auto fnSize = [](std::vector<ByteT> &vb, size_t n) {
        vb[0] = static_cast<ByteT>(n);
        vb[1] = static_cast<ByteT>(n >> 8);
    };
    // Each case breaks one rule of the layout. The session item, for example, may be 1 or 33 bytes
    // long, so 5 is refused; the marker may be 1 with nothing behind it or 2 with object bytes
    // behind it.
    const CaseS atCases[] = {
        {"size below the minimum", [&](std::vector<ByteT> &vb) { fnSize(vb, 17); }},
        {"session item of 5", [](std::vector<ByteT> &vb) { vb[11] = 5; }},
        {"client count 0", [](std::vector<ByteT> &vb) { vb[12] = 0; }},
        {"format running past the end", [&](std::vector<ByteT> &vb) { vb[nFormat] = 255; }},
        {"more arguments than present", [&](std::vector<ByteT> &vb) { vb[nCount] = 200; }},
        {"unknown object marker", [&](std::vector<ByteT> &vb) { vb[nObject] = 3; }},
        {"no-object marker with bytes behind it", [&](std::vector<ByteT> &vb) { vb[nObject] = 1; }},
        {"object marker without object bytes",
         [&](std::vector<ByteT> &vb) {
             // The record is cut right behind the marker and the size field adjusted to match, so
             // the missing object is the only thing wrong with it.
             vb.resize(nObject + 1);
             fnSize(vb, vb.size());
         }},
        {"size cut inside the items", [&](std::vector<ByteT> &vb) { fnSize(vb, nFormat + 1); }},
    };
    for (const CaseS &tCase : atCases) {
        SCOPED_TRACE(tCase.pstrName);
        // A fresh copy for each case, so that damage does not add up.
        std::vector<ByteT> vb = vGood;
        tCase.fnDamage(vb);
        /* The readers stay inside the size field: a buffer of exactly that many bytes. */
        std::vector<ByteT> vExact(vb.begin(), vb.begin() + std::min<size_t>(vb.size(), LogGetRecordSize(vb.data())));
        // Asks for an allocation no larger than the record, so that a reader going past the size
        // field leaves the buffer, where a memory checker can see it.
        vExact.shrink_to_fit();
        EXPECT_FALSE(LogCheckRecord(vb.data(), static_cast<long>(vb.size())));
        // These readers get no length and have to rely on the size field. For a damaged record
        // each gives its neutral result: a null text, log id 0 or FALSE. LogSetTimeStamp refuses
        // as well instead of writing into it.
        EXPECT_EQ(LogGetLogString(vExact.data(), nullptr), nullptr);
        EXPECT_EQ(LogGetClientString(vExact.data()), nullptr);
        EXPECT_EQ(LogGetClassString(vExact.data()), nullptr);
        EXPECT_EQ(LogGetLogId(vExact.data()), 0);
        EXPECT_FALSE(LogHasObject(vExact.data()));
        void *oObject = nullptr;
        EXPECT_FALSE(LogGetObject(vExact.data(), &oObject));
        EXPECT_FALSE(LogSetTimeStamp(vExact.data(), 1));
    }

    /* A size field larger than the bytes at hand, and a record object whose data is not one whole record. */
    EXPECT_TRUE(LogCheckRecord(vGood.data(), static_cast<long>(vGood.size())));
    // One byte less than the size field claims is enough for a refusal.
    EXPECT_FALSE(LogCheckRecord(vGood.data(), static_cast<long>(vGood.size()) - 1));
    // Here the object's length changes and the record's bytes stay good. LogGetRawImage wants both
    // to agree; the length is put back before the object is released.
    oMessage->tLogImage.lSize -= 1;
    EXPECT_EQ(LogGetRawImage(oMessage), nullptr);
    oMessage->tLogImage.lSize += 1;
    EXPECT_NE(LogGetRawImage(oMessage), nullptr);
    EXPECT_EQ(LogGetRawImage(nullptr), nullptr);
    ObjRelease(oMessage);
}

/* ---- Catalog texts ------------------------------------------------------------------------ */

TEST_F(LogTest, CatalogTextsReplaceTheFormatByLogId)
{
    // The directory below "locale" carries the language name that is later given to LogSetLocale.
    std::string strDir = TestHome() + "/locale/Deutsch/logs";
    ASSERT_EQ(system(("mkdir -p '" + strDir + "'").c_str()), 0);
    // Ids such as 4001 are looked up in logs.ctl. For the larger ids in this test the file number
    // is the id without its last five digits: 123400005 leads to logs1234.ctl and 555500001 to
    // logs5555.ctl.
    ASSERT_TRUE(WriteWholeFile(strDir + "/logs.ctl", "# log texts\n"
                                                     "4001 \"Sicherung %s beendet mit %ld Dateien\"\n"
                                                     "4002 \"Zweiter Text %s\"\n"));
    ASSERT_TRUE(WriteWholeFile(strDir + "/logs1234.ctl", "123400005 \"Erweiterung meldet %s\"\n"));

    // The records are built before a language is chosen and hold the English format. Translation
    // happens on reading, with the stored arguments filling the catalog text in order, so that
    // text needs the same conversions in the same order.
    logdMessageO oMain = Build(4001, 48, nullptr, nullptr, "Backup %s finished with %ld files", "home", 12L);
    logdMessageO oPlugin = Build(123400005, 48, nullptr, nullptr, "Plug-in says %s", "hello");
    logdMessageO oOther = Build(4999, 48, nullptr, nullptr, "Not in the catalog %d", 1);
    logdMessageO oMissing = Build(555500001, 48, nullptr, nullptr, "Plug-in without catalog %s", "x");
    ASSERT_TRUE(oMain && oPlugin && oOther && oMissing);
    // pstrMatch restricts the result: a text that does not contain it comes back as null, which
    // TakeText shows as "<null>".
    auto fnText = [](logdMessageO o, const char *pstrMatch = nullptr) {
        return TakeText(LogGetLogString(LogGetRawImage(o), pstrMatch));
    };

    // No language has been chosen yet, so the catalogs on disk have no effect.
    EXPECT_EQ(fnText(oMain), "Backup home finished with 12 files");
    ASSERT_TRUE(LogSetLocale("Deutsch"));
    EXPECT_EQ(fnText(oMain), "Sicherung home beendet mit 12 Dateien");
    EXPECT_EQ(fnText(oPlugin), "Erweiterung meldet hello");
    // An id missing from its catalog falls back to the format in the record, and so does an id
    // whose catalog file is missing; only the latter is traced.
    EXPECT_EQ(fnText(oOther), "Not in the catalog 1");
    TraceCapture::Lines().clear();
    EXPECT_EQ(fnText(oMissing), "Plug-in without catalog x");
    EXPECT_TRUE(TraceCapture::Contains("logs5555.ctl' cannot be opened!"));
    // The match ignores case and looks at the translated text. "SICHERUNG HOME" is therefore
    // found, while "Backup", which stands only in the stored format, is not.
    EXPECT_EQ(fnText(oMain, "SICHERUNG HOME"), "Sicherung home beendet mit 12 Dateien");
    EXPECT_EQ(fnText(oMain, "Backup"), "<null>");

    /* Texts are cached: a changed file is seen only after the language is chosen again. */
    ASSERT_TRUE(WriteWholeFile(strDir + "/logs.ctl", "4001 \"Neu %s %ld\"\n"));
    EXPECT_EQ(fnText(oMain), "Sicherung home beendet mit 12 Dateien");
    ASSERT_TRUE(LogSetLocale("Deutsch"));
    EXPECT_EQ(fnText(oMain), "Neu home 12");

    // Choosing this language returns to the formats in the records; the spelling in mixed case is
    // accepted.
    EXPECT_TRUE(LogSetLocale("uk ENGLISH"));
    EXPECT_EQ(fnText(oMain), "Backup home finished with 12 files");
    // Both names are refused, the second although it ends in a language that exists. The texts
    // still come from the records' own formats afterwards.
    EXPECT_FALSE(LogSetLocale("Klingon"));
    EXPECT_FALSE(LogSetLocale("../Deutsch"));
    EXPECT_EQ(fnText(oMain), "Backup home finished with 12 files");

    for (logdMessageO o : {oMain, oPlugin, oOther, oMissing}) {
        ObjRelease(o);
    }
}

TEST_F(LogTest, WarningLevelNamesAndList)
{
    // A level takes the name of the next boundary at or above it: 17 lies above 16 and is
    // "Information", 50 lies between 48 and 64 and is "Startup". Above 112 there is no name.
    const std::pair<long, const char *> atNames[] = {
        {0, "Background"},    {16, "Background"}, {17, "Information"}, {48, "Job Message"},
        {50, "Startup"},      {64, "Startup"},    {80, "Warning"},     {96, "Error"},
        {112, "Severe Error"}, {113, "Unknown"},  {127, "Unknown"},
    };
    for (const auto &[lLevel, pstrName] : atNames) {
        EXPECT_STREQ(LogGetWarningLevelString(lLevel), pstrName) << lLevel;
    }
    ListO oLevels = nullptr;
    ASSERT_TRUE(LogListWarningLevels(&oLevels));
    std::vector<long> vLevels;
    // List positions start at 1, and the loop ends at the first position that gives no item. Each
    // item fetched has to be released.
    for (long i = 1;; ++i) {
        void *oItem = nullptr;
        if (!ListGetNthItem(&oItem, oLevels, i)) {
            break;
        }
        EXPECT_TRUE(ObjCheckType(oItem, OBJ_INTEGER_MAGIC));
        vLevels.push_back(ObjGetInteger(oItem));
        ObjRelease(oItem);
    }
    // The boundaries of the names in ascending order, closed by 127, the highest level a record
    // can hold.
    EXPECT_EQ(vLevels, (std::vector<long>{16, 32, 48, 64, 80, 96, 112, 127}));
    ObjRelease(oLevels);
}

// Checks who owns what in a request: texts are copied, lists are shared by reference, and the
// session is matched only when one is given.
TEST_F(LogTest, RequestCopiesTextsSharesListsAndMatchesTheSession)
{
    ListO oClasses = nullptr;
    ASSERT_TRUE(ListCreateFromPool(&oClasses, OBJ_STRING_MAGIC, MemGetDefaultPoolId()));
    std::string strGrep = "failed";
    UniqueT tSession;
    ASSERT_TRUE(UniqueCreateSessionId(&tSession, 12, 0, 0));
    LogdRequestEntriesO oRequest = LogBuildRequest(TRUE, "client1", 500, 100, 200, &tSession, 12, 0x70, oClasses,
                                                   nullptr, TRUE, strGrep.c_str(), FALSE);
    ASSERT_NE(oRequest, nullptr);
    EXPECT_TRUE(ObjCheckType(oRequest, LOGD_REQUEST_ENTRIES_MAGIC));
    EXPECT_TRUE(oRequest->bNewFirst);
    EXPECT_EQ(oRequest->lMaxEntries, 500);
    EXPECT_STREQ(oRequest->pstrSource, "client1");
    LogFilterO oFilter = oRequest->oFilter;
    ASSERT_TRUE(ObjCheckType(oFilter, LOGFILTER_MAGIC));
    EXPECT_TRUE(oFilter->bMatchSession);
    EXPECT_TRUE(UniqueEqual(&oFilter->tSessionId, &tSession));
    EXPECT_EQ(oFilter->lJobId, 12);
    EXPECT_EQ(oFilter->lWarnLevels, 0x70);
    // The filter holds the caller's own list object and not a copy. Its count of 2 is one
    // reference for the test and one for the filter, so the caller may release its own at any
    // time.
    EXPECT_EQ(oFilter->oClasses, oClasses);
    EXPECT_EQ(OBJ_HEADER(oClasses)->lRefCount, 2);
    EXPECT_EQ(oFilter->oClients, nullptr);
    EXPECT_EQ(oFilter->lTimeStart, 100);
    EXPECT_EQ(oFilter->lTimeEnd, 200);
    EXPECT_TRUE(oFilter->bOperatorOnly);
    EXPECT_FALSE(oFilter->bThisSessionOnly);
    EXPECT_STREQ(oFilter->pstrGrep, "failed");
    // Equal content at a different address: the filter has its own copy, so the caller's string
    // may change or go away.
    EXPECT_NE(oFilter->pstrGrep, strGrep.c_str());

    /* The query travels: it serializes and comes back whole. */
    std::vector<ByteT> vb(static_cast<size_t>(ObjSerializedSize(oRequest)));
    long lWritten = 0;
    // The buffer was sized with ObjSerializedSize beforehand; the number of bytes actually written
    // is what the reconstruction is given.
    ASSERT_TRUE(ObjSerializeToMemory(oRequest, vb.data(), &lWritten));
    void *oBack = nullptr;
    ASSERT_TRUE(ObjReconstructFromMemory(&oBack, vb.data(), lWritten));
    ASSERT_TRUE(ObjCheckType(oBack, LOGD_REQUEST_ENTRIES_MAGIC));
    auto oBackRequest = static_cast<LogdRequestEntriesO>(oBack);
    EXPECT_STREQ(oBackRequest->pstrSource, "client1");
    ASSERT_TRUE(ObjCheckType(oBackRequest->oFilter, LOGFILTER_MAGIC));
    EXPECT_TRUE(UniqueEqual(&oBackRequest->oFilter->tSessionId, &tSession));
    EXPECT_STREQ(oBackRequest->oFilter->pstrGrep, "failed");
    EXPECT_EQ(oBackRequest->oFilter->lTimeEnd, 200);
    EXPECT_TRUE(ObjCheckType(oBackRequest->oFilter->oClasses, LIST_MAGIC));
    ObjRelease(oBack);
    ObjRelease(oRequest);

    // The smallest request: null texts and lists are accepted, and without a session the filter
    // holds an invalid id with bMatchSession off.
    oRequest = LogBuildRequest(FALSE, nullptr, 0, 0, 0, nullptr, 0, 0, nullptr, nullptr, FALSE, nullptr, TRUE);
    ASSERT_NE(oRequest, nullptr);
    EXPECT_FALSE(oRequest->oFilter->bMatchSession);
    EXPECT_TRUE(UniqueIsInvalid(&oRequest->oFilter->tSessionId));
    ObjRelease(oRequest);
    // Back to the test's own reference, so releasing the first request also released its filter
    // and the filter's hold on the list.
    EXPECT_EQ(OBJ_HEADER(oClasses)->lRefCount, 1);
    ObjRelease(oClasses);
}

/* ---- The local log file ------------------------------------------------------------------ */

std::vector<ByteT> Hex(const char *pstrHex)
{
    std::vector<ByteT> vb;
    // Reads two digits at a time and skips single spaces, so "3c 00" and "676f" both work. The
    // loop needs two characters to go on, so a single one left at the end is ignored. A pair must
    // not be split by a space.
    for (const char *p = pstrHex; p[0] != '\0' && p[1] != '\0';) {
        if (*p == ' ') {
            ++p;
            continue;
        }
        vb.push_back(static_cast<ByteT>(std::stoi(std::string(p, 2), nullptr, 16)));
        p += 2;
    }
    return vb;
}

// Fixes the file format byte by byte, so a change to the layout that writer and readers make
// together is still noticed.
TEST_F(LogTest, DirectLogLayoutMatchesTheGoldenBytes)
{
    // The machine name becomes the client item of each record, so it is fixed for the comparison.
    // It is put back before the next assertion can end the test.
    std::string strMachine = SysLocalMachineName();
    ASSERT_TRUE(SysSetLocalMachineName("goldenhost"));
    LogSetClass("System");
    // Chooses direct mode, in which LogMessage appends to the local log file instead of sending
    // the record.
    LogUnsetAddress();
    LogMessage(4001, 48, nullptr, "Backup %s: %d files", "home", 12);
    // Read between the two appends, to see that the header was already complete after the first
    // one.
    std::string strFirst = ReadWholeFile(LogFile());
    LogMessage(4002, LOG_OPERATOR_MSG | 96, nullptr, "Disk %s full", "sdb");
    std::string strData = ReadWholeFile(LogFile());
    ASSERT_TRUE(SysSetLocalMachineName(strMachine.c_str()));

    /* The times are the only bytes that vary. */
    ASSERT_GE(strData.size(), 20u + 60u + 6u);
    // The records start at 20 and 80, and the time stands behind the 2-byte size, so bytes 22 to
    // 25 and 82 to 85 are set to zero.
    for (size_t nAt : {20u + 2u, 80u + 2u}) {
        strData.replace(nAt, 4, std::string(4, '\0'));
    }
    // Record 1 adds up as 12 bytes up to the session item, 11 for the client, 7 for the class, 20
    // for the format, 1 for the count, 5 and 3 for the arguments and 1 for the marker: 60. In
    // record 2 the level byte e0 is the operator bit 80 plus 60, which is 96.
    const std::vector<ByteT> vGolden = Hex(
        /* header: R5GT, end 20 + 60 + 49 = 129, first record at 20 */
        "52 35 47 54  81 00 00 00  14 00 00 00  00 00 00 00 00 00 00 00"
        /* record 1: 60 bytes, id 4001, level 48, no session */
        "3c 00  00 00 00 00  a1 0f 00 00  30  01"
        "0b 676f6c64656e686f7374  07 53797374656d"
        "14 4261636b7570202573 3a 202564 2066696c6573"
        "02 05 686f6d65 03 3132  01"
        /* record 2: 49 bytes, id 4002, operator error */
        "31 00  00 00 00 00  a2 0f 00 00  e0  01"
        "0b 676f6c64656e686f7374  07 53797374656d"
        "0d 4469736b2025732066756c6c"
        "01 04 736462  01");
    std::vector<ByteT> vData(strData.begin(), strData.end());
    EXPECT_EQ(vData, vGolden);
    /* After the first record the end offset was 20 plus its size. */
    EXPECT_EQ(strFirst.size(), 80u);
    EXPECT_EQ(Word(strFirst, 4), 80u);

    struct stat tInfo;
    ASSERT_EQ(stat(LogDir().c_str(), &tInfo), 0);
    // Directory and file must be open to their owner only; the mask 07777 also takes in the set-id
    // and sticky bits.
    EXPECT_EQ(tInfo.st_mode & 07777, 0700u);
    ASSERT_EQ(stat(LogFile().c_str(), &tInfo), 0);
    EXPECT_EQ(tInfo.st_mode & 07777, 0600u);
}

TEST_F(LogTest, DirectLogReplacesAPlainFileNamedLogsAndNeverFollowsALink)
{
    LogUnsetAddress();
    ASSERT_TRUE(WriteWholeFile(LogDir(), "not a directory"));
    LogMessage(1, 32, nullptr, "first");
    // One whole record shows that the plain file gave way to a directory and that the message
    // which met it was not lost.
    EXPECT_EQ(FileRecords().size(), 1u);

    /* A link in place of the file: nothing is written through it. */
    std::string strTarget = TestHome() + "/elsewhere";
    ASSERT_TRUE(WriteWholeFile(strTarget, "keep"));
    // The real log file has to go first, since a link cannot be made under a name in use.
    ASSERT_EQ(unlink(LogFile().c_str()), 0);
    ASSERT_TRUE(MakeSymlink(strTarget, LogFile()));
    TraceCapture::Lines().clear();
    LogMessage(1, 32, nullptr, "second");
    // The record is given up rather than written through the link, and the failure shows only in
    // the trace.
    EXPECT_EQ(ReadWholeFile(strTarget), "keep");
    EXPECT_TRUE(TraceCapture::Contains("Cannot open the log file"));
    unlink(LogFile().c_str());
    // The link's target lies outside the log directory that SetUp removes, so the test cleans it
    // up itself.
    unlink(strTarget.c_str());
}

TEST_F(LogTest, DirectLogOverwritesTheTailOfAnInterruptedAppend)
{
    LogUnsetAddress();
    LogMessage(1, 32, nullptr, "one %d", 1);
    std::string strData = ReadWholeFile(LogFile());
    /* An append that died before its header update left half a record behind the end. */
    ASSERT_TRUE(WriteWholeFile(LogFile(), strData + std::string("\x40\x00\x11\x22\x33", 5), 0600));
    LogMessage(2, 32, nullptr, "two %d", 2);
    // The stray bytes claim a record of 0x40 = 64 bytes. The append has to start at the header's
    // end offset and not at the end of the file, otherwise FileRecords would run into them and
    // report a bad record.
    std::string strFault;
    std::vector<std::string> vRecords = FileRecords(&strFault);
    ASSERT_EQ(vRecords.size(), 2u) << strFault;
    EXPECT_EQ(TakeText(LogGetLogString(Image(vRecords[1]), nullptr)), "two 2");
}

// Both children append to the same file without any coordination by the test. Lost, torn or
// overlapping records would show in the walk through the file or in the count.
TEST_F(LogTest, TwoProcessesAppendingAtOnceLeaveEveryRecordWhole)
{
    constexpr int kRecords = 10000;
    LogUnsetAddress();
    LogSetClass("Writer");
    std::vector<pid_t> vChildren;
    // Serves as a starting gate: the children wait in read() until the pipe is closed, and no byte
    // is ever written to it.
    int aiGo[2];
    ASSERT_EQ(pipe(aiGo), 0);
    // Output still buffered at the fork would be copied into each child and could appear more than
    // once.
    fflush(nullptr);
    for (int iChild = 0; iChild < 2; ++iChild) {
        pid_t tPid = fork();
        if (tPid == 0) {
            // A child that kept its own copy of the write end would never see the end of the pipe
            // and would wait forever.
            close(aiGo[1]);
            char c;
            (void)!read(aiGo[0], &c, 1);
            for (int i = 0; i < kRecords; ++i) {
                LogMessage(500 + iChild, 32, nullptr, "child %d record %d of %s", iChild, i,
                           "a text long enough to make the records of the two writers overlap");
            }
            // Leaves at once, without running the test program's exit handlers a second time in
            // the child.
            _exit(0);
        }
        vChildren.push_back(tPid);
    }
    // Once the children have closed their copies, the parent holds the last write end. Closing it
    // ends both reads.
    close(aiGo[0]);
    close(aiGo[1]); /* both start at once */
    for (pid_t tPid : vChildren) {
        int iStatus = 0;
        ASSERT_EQ(waitpid(tPid, &iStatus, 0), tPid);
        EXPECT_TRUE(WIFEXITED(iStatus) && WEXITSTATUS(iStatus) == 0);
    }
    std::string strFault;
    std::vector<std::string> vRecords = FileRecords(&strFault);
    ASSERT_EQ(vRecords.size(), static_cast<size_t>(2 * kRecords)) << strFault;
    // The next record number expected from each child. The two may mix in any way, but each
    // child's own records must be complete and in order: 0/0, 1/0, 0/1 passes, while a missing or
    // repeated number fails.
    int aiNext[2] = {0, 0};
    for (const std::string &strRecord : vRecords) {
        // The children log under 500 and 501, so the id tells who wrote the record.
        long lChild = LogGetLogId(Image(strRecord)) - 500;
        ASSERT_TRUE(lChild == 0 || lChild == 1);
        std::string strText = TakeText(LogGetLogString(Image(strRecord), nullptr));
        // Tests for a text that begins with the expected words. The " of " behind the number keeps
        // record 1 from being taken for record 10.
        ASSERT_EQ(strText.rfind("child " + std::to_string(lChild) + " record " + std::to_string(aiNext[lChild]) +
                                    " of ",
                                0),
                  0u)
            << strText;
        ++aiNext[lChild];
    }
}

/* ---- Destinations ---------------------------------------------------------------------- */

TEST_F(LogTest, AProcessWithoutDestinationLogsNothing)
{
    LogMessage(1, 32, nullptr, "nowhere %d", 1);
    EXPECT_FALSE(PathExists(LogDir()));
    EXPECT_EQ(QueuedCount(), 0);
    // A value other than null, so that the check below shows LogGetAddress clearing it on failure.
    // It is never used as an address.
    MsgAddressO oAddress = reinterpret_cast<MsgAddressO>(1);
    EXPECT_FALSE(LogGetAddress(&oAddress));
    EXPECT_EQ(oAddress, nullptr);
}

TEST_F(LogTest, ToSelfQueuesALogMessageToTheOwnQueue)
{
    // Makes the own queue the destination, so the record can be taken out again with MsgPoll.
    LogSetToSelf(TRUE);
    LogMessage(321, 64, nullptr, "started %s", "ktpmgr");
    MsgMessageO oMessage = nullptr;
    ASSERT_TRUE(MsgPoll(&oMessage));
    EXPECT_EQ(MsgType(oMessage), LOGD_LOG_MSG);
    logdMessageO oRecord = nullptr;
    // Hands out the object only with the expected type. The record and the message are released
    // separately.
    ASSERT_TRUE(MsgGetObject(&oRecord, oMessage, LOGD_MESSAGE_MAGIC));
    ByteT *pb = LogGetRawImage(oRecord);
    ASSERT_NE(pb, nullptr);
    EXPECT_EQ(LogGetLogId(pb), 321);
    EXPECT_EQ(TakeText(LogGetLogString(pb, nullptr)), "started ktpmgr");
    ObjRelease(oRecord);
    ObjRelease(oMessage);
    EXPECT_FALSE(PathExists(LogDir()));

    /* Direct mode chosen later replaces it. */
    LogUnsetAddress();
    LogMessage(322, 64, nullptr, "to the file");
    // Only one destination is in use at a time: the second record is in the file and not in the
    // queue as well.
    EXPECT_EQ(QueuedCount(), 0);
    EXPECT_EQ(FileRecords().size(), 1u);
}

// What the delivery routine saw on its last call. The starting values of -1 and 0 calls cannot be
// mistaken for a delivery.
struct CallbackSeenS {
    std::string strMachine;
    long lProcess = -1;
    long lType = -1;
    std::string strText;
    int iCalls = 0;
};

// The delivery routine is a plain function and has no pointer to the test, so its results go
// through this one object. It lasts for the whole program, so a test has to reset it first.
CallbackSeenS &Seen()
{
    static CallbackSeenS t;
    return t;
}

// Turns everything into plain values during the call, so the test does not depend on how long the
// address and the record live afterwards. A missing address or an object of another type gives
// empty texts and -1 instead of a crash.
BooleanT RecordingCallback(MsgAddressO oAddress, long lMsgType, void *oObject)
{
    CallbackSeenS &t = Seen();
    ++t.iCalls;
    t.strMachine = oAddress != nullptr && MsgGetMachineName(oAddress) != nullptr ? MsgGetMachineName(oAddress) : "";
    t.lProcess = oAddress != nullptr ? MsgGetProcessId(oAddress) : -1;
    t.lType = lMsgType;
    t.strText = ObjCheckType(oObject, LOGD_MESSAGE_MAGIC)
                    ? TakeText(LogGetLogString(LogGetRawImage(static_cast<logdMessageO>(oObject)), nullptr))
                    : "";
    return TRUE;
}

TEST_F(LogTest, SendCallbackGetsTheLogDaemonAddressAndTheRecord)
{
    Seen() = CallbackSeenS();
    MsgAddressO oOther = Address("otherhost", 44);
    // Only the machine of the given address counts. Process 44 is replaced by the log daemon's
    // process id, as the callback's values show below.
    ASSERT_TRUE(LogSetAddress(oOther));
    // Released before anything is logged, so the log has to hold an address of its own.
    ObjRelease(oOther);
    LogSetSendCallback(RecordingCallback);
    LogMessage(900, 80, nullptr, "warning %ld", 5L);
    EXPECT_EQ(Seen().iCalls, 1);
    EXPECT_EQ(Seen().strMachine, "otherhost");
    EXPECT_EQ(Seen().lProcess, MSG_PROC_ID_LOG_DAEMON);
    EXPECT_EQ(Seen().lType, LOGD_LOG_MSG);
    EXPECT_EQ(Seen().strText, "warning 5");

    MsgAddressO oShared = nullptr;
    ASSERT_TRUE(LogGetAddress(&oShared));
    // The caller gets the very object kept in the thread's context, with a reference to release,
    // and not a copy.
    EXPECT_EQ(oShared, gtQbContext.sLog.oLogAddress);
    ObjRelease(oShared);

    /* Without the routine the record goes to the address (and is lost here: no connection). */
    LogSetSendCallback(nullptr);
    LogMessage(901, 80, nullptr, "x");
    // The count stays at 1, so the routine is really off. The missing log directory shows that a
    // record lost on the way is not written to the file instead.
    EXPECT_EQ(Seen().iCalls, 1);
    EXPECT_FALSE(PathExists(LogDir()));

    /* An address that cannot be made chooses direct mode. */
    EXPECT_FALSE(LogSetAddress(nullptr));
    // After the failed LogSetAddress the earlier address is gone too, so later records do not go
    // on to "otherhost".
    EXPECT_FALSE(LogGetAddress(&oShared));
    LogMessage(902, 80, nullptr, "y");
    EXPECT_EQ(FileRecords().size(), 1u);
}

TEST_F(LogTest, ObjectStatisticsReportIsLoggedWithItsTraceText)
{
    LogSetToSelf(TRUE);
    // The report reaches the log as an ordinary record with id 47 and level 16: the text holds a
    // short summary, and the full statistics travel as the context object.
    ObjMonitorLog(eTraceLevelNormal, nullptr);
    MsgMessageO oMessage = nullptr;
    ASSERT_TRUE(MsgPoll(&oMessage));
    logdMessageO oRecord = nullptr;
    ASSERT_TRUE(MsgGetObject(&oRecord, oMessage, LOGD_MESSAGE_MAGIC));
    ByteT *pb = LogGetRawImage(oRecord);
    ASSERT_NE(pb, nullptr);
    EXPECT_EQ(LogGetLogId(pb), 47);
    EXPECT_EQ(LogGetWarnLevel(pb), 16);
    EXPECT_NE(TakeText(LogGetLogString(pb, nullptr)).find(" objects, "), std::string::npos);
    EXPECT_TRUE(LogHasObject(pb));
    void *oText = nullptr;
    ASSERT_TRUE(LogGetObject(pb, &oText));
    EXPECT_NE(std::string(ObjGetString(oText)).find("Objects: Count"), std::string::npos);
    ObjRelease(oText);
    ObjRelease(oRecord);
    ObjRelease(oMessage);
}

/* ---- To the log daemon through the communications manager -------------------------------- */

class LogRouterTest : public RouterFixture {
protected:
    // Resets the thread's log state after the router environment is up, so each test starts
    // without a destination, and so do the children it forks.
    void SetUp() override
    {
        RouterFixture::SetUp();
        LogReleaseThread(&gtQbContext);
        LogInitializeThread(&gtQbContext);
        LogSetClass(nullptr);
    }
    void TearDown() override
    {
        LogReleaseThread(&gtQbContext);
        LogInitializeThread(&gtQbContext);
        RouterFixture::TearDown();
    }
    /* The next LOGD_LOG_MSG that reaches this process (playing the log daemon): its text and sender. */
    std::pair<std::string, long> ReceiveRecord()
    {
        TimeTimeoutO oLimit = nullptr;
        EXPECT_TRUE(TimeCreateAndSetTimeout(&oLimit, 5, 0));
        std::pair<std::string, long> tResult{"<none>", -1};
        while (!TimeTimeoutHasExpired(oLimit)) {
            MsgMessageO oMessage = nullptr;
            // A receive without a message is not final; the loop condition decides whether time is
            // left.
            if (!MsgReceive(&oMessage, oLimit)) {
                continue;
            }
            logdMessageO oRecord = nullptr;
            // Messages of other types are released and passed over, since a router may bring more
            // than the record waited for.
            if (MsgType(oMessage) == LOGD_LOG_MSG && MsgGetObject(&oRecord, oMessage, LOGD_MESSAGE_MAGIC)) {
                tResult.first = TakeText(LogGetLogString(LogGetRawImage(oRecord), nullptr));
                MsgAddressO oSource = nullptr;
                if (MsgGetSource(&oSource, oMessage)) {
                    tResult.second = MsgGetProcessId(oSource);
                    ObjRelease(oSource);
                }
                ObjRelease(oRecord);
                ObjRelease(oMessage);
                break;
            }
            ObjRelease(oMessage);
        }
        ObjRelease(oLimit);
        return tResult;
    }
};

TEST_F(LogRouterTest, RecordsReachProcessSevenOfTheChosenMachine)
{
    // Takes the log daemon's process id for the test itself, and does so before the child is
    // started, so that the record finds a receiver.
    Join(MSG_PROC_ID_LOG_DAEMON);
    // Setting the address happens in the child, whose log state is its own. A failure there ends
    // it with 1 and without a record, so ReceiveRecord runs into its limit.
    vChildren.push_back(ForkClient(20, [] {
        if (!LogSetAddress(MsgLocalAddress())) {
            return 1;
        }
        LogMessage(600, 32, nullptr, "from %s %d", "twenty", 20);
        return 0;
    }));
    auto [strText, lSource] = ReceiveRecord();
    EXPECT_EQ(strText, "from twenty 20");
    EXPECT_EQ(lSource, 20);
}

TEST_F(LogRouterTest, LogLocallyFollowsTheServerSetting)
{
    // The original text is kept, so that both halves of the test append their setting to the same
    // configuration.
    std::string strConfig = ReadWholeFile(TestHome() + "/config/configure.cfg");
    ASSERT_TRUE(WriteWholeFile(TestHome() + "/config/configure.cfg", strConfig + "\n[details]\nserver=TRUE\n", 0600));
    Join(MSG_PROC_ID_LOG_DAEMON);
    vChildren.push_back(ForkClient(21, [] {
        // On a server, LogLocally picks the log daemon of the own machine and reports success, so
        // the record arrives here with the child's process id 21.
        if (!LogLocally()) {
            return 1;
        }
        LogMessage(601, 32, nullptr, "local %d", 21);
        return 0;
    }));
    auto [strText, lSource] = ReceiveRecord();
    EXPECT_EQ(strText, "local 21");
    EXPECT_EQ(lSource, 21);

    /* Not a server: direct mode. */
    ASSERT_TRUE(WriteWholeFile(TestHome() + "/config/configure.cfg", strConfig + "\n[details]\nserver=FALSE\n", 0600));
    (void)!system(("rm -rf '" + LogDir() + "'").c_str());
    // Runs in a process of its own, so that it makes its choice afresh. The result of LogLocally
    // is left aside; the one record in the newly created file shows the mode chosen.
    ChildResult tResult = RunInChild([] {
        LogLocally();
        LogMessage(602, 32, nullptr, "direct");
        return 0;
    });
    EXPECT_TRUE(tResult.Exited(0));
    EXPECT_EQ(FileRecords().size(), 1u);
}

} // namespace
