/*
 * unique_test.cpp - unique identifiers: the 32-byte layout of a new unique,
 * the host address key (in a child with its own host name), the text forms
 * and reading them back, setters and getters, the comparison family and the
 * OBJ_UNIQUE wrapper functions.
 */
#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>
#include <ctime>
#include <sched.h>
#include <string>
#include <unistd.h>

#include "childproc.h"
#include "context.h"
#include "objwrap.h"
#include "tracecapture.h"
#include "unique.h"

namespace {

// Checks unique identifiers against bytes worked out by hand. Fixed builds a unique with known
// contents, Le32 reads its words back and SameBytes compares raw bytes, so the expected results do
// not lean on the functions under test. The tests go from creation, through text and the fields of
// the job part, to comparisons and the object wrappers. SetUp records the object and memory block
// counts and TearDown compares them again, so a test has to release the objects it makes.
class UniqueTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        // The context comes up before the counts are taken, so whatever start-up allocates belongs
        // to the baseline and is not reported as a leak.
        ASSERT_TRUE(ContextInitialize());
        lObjects = ObjCount();
        lBlocks = MemUsedCount();
    }
    void TearDown() override
    {
        // EXPECT rather than ASSERT lets both counts be reported when a test leaks an object
        // together with its memory.
        EXPECT_EQ(ObjCount(), lObjects);
        EXPECT_EQ(MemUsedCount(), lBlocks);
    }
    long lObjects = 0;
    long lBlocks = 0;
};

// Reads four bytes with the lowest first, whatever the byte order of the host: bytes 10 11 12 13
// give 0x13121110. The top byte is cast before its shift because a value of 0x80 or more moved up
// by 24 does not fit a signed int.
uint32_t Le32(const UniqueT &t, int iAt)
{
    return t.tUnique[iAt] | t.tUnique[iAt + 1] << 8 | t.tUnique[iAt + 2] << 16 |
           static_cast<uint32_t>(t.tUnique[iAt + 3]) << 24;
}

/* A fixed unique: base bytes 0x10..0x23, then the given job part (little-endian). */
UniqueT Fixed(uint32_t lJob = 0, uint32_t lInstance = 0, uint16_t sPhase = 0, uint16_t sSubPhase = 0)
{
    // Starting from zero matters for the default arguments: Fixed() has an empty job part, which
    // several tests use as the unique without a job.
    UniqueT t{};
    for (int i = 0; i < UNIQUE_BASE_SIZE; ++i) {
        t.tUnique[i] = static_cast<ByteT>(0x10 + i);
    }
    // Job id and instance are written a byte at a time, low byte first, so 0x12345678 becomes 78
    // 56 34 12. The job id takes bytes 20 to 23 and the instance bytes 24 to 27.
    for (int i = 0; i < 4; ++i) {
        t.tUnique[20 + i] = static_cast<ByteT>(lJob >> (8 * i));
        t.tUnique[24 + i] = static_cast<ByteT>(lInstance >> (8 * i));
    }
    t.tUnique[28] = static_cast<ByteT>(sPhase);
    t.tUnique[29] = static_cast<ByteT>(sPhase >> 8);
    t.tUnique[30] = static_cast<ByteT>(sSubPhase);
    t.tUnique[31] = static_cast<ByteT>(sSubPhase >> 8);
    return t;
}

// Compares the whole array, job part included, and does so without UniqueEqual, which is itself
// under test.
bool SameBytes(const UniqueT &t1, const UniqueT &t2)
{
    return memcmp(t1.tUnique, t2.tUnique, sizeof t1.tUnique) == 0;
}

/* ======================================================== creation */

TEST_F(UniqueTest, CreateLaysOutTheBaseAndCountsTheSequence)
{
    // The level is raised so that the creation message is traced. The old level is put back before
    // the checks, so a failing ASSERT among them does not leave it raised for later tests.
    TraceLevelE eOld = TraceSetLevel(eTraceLevelLibVerbose);
    TraceCapture::Install();
    // The clock is read before the first and after the last creation; the seconds stored in each
    // unique have to fall between the two.
    uint32_t lBefore = static_cast<uint32_t>(time(nullptr));
    UniqueT atNew[3];
    for (UniqueT &t : atNew) {
        // The filler makes a byte that UniqueCreate leaves unwritten visible: a job part that was
        // not cleared would still read 0xEE.
        memset(&t, 0xEE, sizeof t);
        ASSERT_TRUE(UniqueCreate(&t));
    }
    uint32_t lAfter = static_cast<uint32_t>(time(nullptr));
    TraceSetCallback(nullptr);
    TraceSetLevel(eOld);

    uint32_t lPid = static_cast<uint32_t>(getpid());
    for (int i = 0; i < 3; ++i) {
        SCOPED_TRACE(i);
        const UniqueT &t = atNew[i];
        EXPECT_FALSE(UniqueIsInvalid(&t));
        /* Little-endian words, written byte by byte. */
        EXPECT_EQ(t.tUnique[12], lPid & 0xFF);
        // Checking single bytes fixes the order in memory. With a process id of 0x1234, byte 12 is
        // 0x34 and byte 13 is 0x12.
        EXPECT_EQ(t.tUnique[13], (lPid >> 8) & 0xFF);
        EXPECT_EQ(Le32(t, 12), lPid);
        EXPECT_GE(Le32(t, 4), lBefore);
        EXPECT_LE(Le32(t, 4), lAfter);
        EXPECT_EQ(Le32(t, 0), Le32(atNew[0], 0)) << "one address key per process";
        if (i > 0) {
            // The sum is unsigned, so the check also holds when the sequence goes from 0xFFFFFFFF
            // to 0. It needs the three creations to follow each other with no other unique made
            // between them.
            EXPECT_EQ(Le32(t, 16), Le32(atNew[i - 1], 16) + 1) << "sequence";
            EXPECT_FALSE(UniqueBaseEqual(&t, &atNew[i - 1]));
        }
        for (int b = UNIQUE_BASE_SIZE; b < UNIQUE_SIZE; ++b) {
            EXPECT_EQ(t.tUnique[b], 0) << "no job part, byte " << b;
        }
        UniqueDecodeT tDecode{};
        ASSERT_TRUE(UniqueDecode(&t, &tDecode));
        EXPECT_EQ(tDecode.lId, static_cast<long>(lPid));
        // Sequence and random part are decoded as signed 32-bit values widened to long, hence the
        // cast through int32_t: a stored 0xFFFFFFFF is expected as -1, not as 4294967295.
        EXPECT_EQ(tDecode.lSequence, static_cast<long>(static_cast<int32_t>(Le32(t, 16))));
        EXPECT_EQ(tDecode.lRandom, static_cast<long>(static_cast<int32_t>(Le32(t, 8))));
        EXPECT_EQ(tDecode.lJobId, 0);

        char acTrace[64];
        // The trace prints five word values, not bytes in memory order. Bytes 10 11 12 13 appear
        // here as 13121110, while UniqueToString shows them as 10111213.
        snprintf(acTrace, sizeof acTrace, "Created Unique %08x%08x%08x%08x%08x", Le32(t, 0), Le32(t, 4), Le32(t, 8),
                 Le32(t, 12), Le32(t, 16));
        EXPECT_TRUE(TraceCapture::Contains(acTrace)) << acTrace;
    }
    EXPECT_FALSE(UniqueCreate(nullptr));
    EXPECT_FALSE(UniqueCreateSessionId(nullptr, 1, 2, 3));
}

TEST_F(UniqueTest, SessionIdCarriesTheJobPart)
{
    UniqueT t;
    // The arguments show how each field is cut. Job id -7 is stored as 0xFFFFFFF9, and phase
    // 0x18001 loses its upper bits and leaves 0x8001, stored as 01 80.
    ASSERT_TRUE(UniqueCreateSessionId(&t, -7, 0x12345678, 0x18001));
    EXPECT_EQ(Le32(t, 20), 0xFFFFFFF9u);
    EXPECT_EQ(Le32(t, 24), 0x12345678u);
    EXPECT_EQ(t.tUnique[28], 0x01);
    EXPECT_EQ(t.tUnique[29], 0x80) << "low 16 bits of the phase";
    EXPECT_EQ(t.tUnique[30] | t.tUnique[31], 0) << "sub-phase 0";
    UniqueDecodeT tDecode{};
    ASSERT_TRUE(UniqueDecode(&t, &tDecode));
    EXPECT_EQ(tDecode.lJobId, -7);
    EXPECT_EQ(tDecode.lInstance, 0x12345678);
    // The stored phase reads back as a signed 16-bit number: 0x8001 is 32769, and 32769 - 65536 is
    // -32767.
    EXPECT_EQ(tDecode.lPhase, -32767);
    EXPECT_EQ(tDecode.lSubPhase, 0);
}

/*
 * The address key comes from the host name's first address.  A child with
 * its own host name (and no network, so a name that is not in the hosts
 * file fails at once) sees the key made from that address, or the start-up
 * failure on its standard error.
 */
TEST_F(UniqueTest, AddressKeyFromTheHostsFirstAddress)
{
    // The first two host names are address literals, so they resolve without a hosts entry. The
    // IPv6 row is longer than 16 characters; the part that counts is "2001:db8::1234:5". lKey is
    // used when bStarts is true, pstrError when it is false.
    struct {
        const char *pstrHostName;
        bool bStarts;
        uint32_t lKey;
        const char *pstrError;
    } atCase[] = {
        {"127.0.0.1", true, 0x00071c30, nullptr},
        /* Only the first 16 characters of the address text count. */
        {"2001:db8::1234:5678:9abc", true, 0x0e595a01, nullptr},
        {"kt-no-such-host.invalid", false, 0, "Unique seeding failed - can't get hostname\n"},
    };
    for (const auto &tCase : atCase) {
        SCOPED_TRACE(tCase.pstrHostName);
        ChildResult tChild = RunInChild([&] {
            // The start-up failure goes to standard error, while the checks below read strOutput.
            // Joining the two streams first puts the message where it can be compared.
            dup2(STDOUT_FILENO, STDERR_FILENO);
            // The private namespaces keep the new host name inside the child. Where the system
            // does not permit them the child prints a text starting with "skip" and exits
            // normally, which the parent turns into a skipped test.
            if (unshare(CLONE_NEWUTS | CLONE_NEWNET) != 0) {
                printf("skip %s", strerror(errno));
                return 0;
            }
            if (sethostname(tCase.pstrHostName, strlen(tCase.pstrHostName)) != 0) {
                printf("sethostname failed");
                // Status 3 keeps a failed sethostname apart from status 1, which stands for the
                // refused start-up that the last case expects.
                return 3;
            }
            // Initialization has to follow sethostname, because the key is made from the name in
            // force at that moment.
            if (!UniqueInitialize()) {
                return 1;
            }
            UniqueT t;
            UniqueCreate(&t);
            printf("key %08x", Le32(t, 0));
            return 0;
        });
        // rfind with position 0 tests for a prefix only. The skip leaves the whole test, so the
        // remaining host names are not tried either.
        if (tChild.strOutput.rfind("skip", 0) == 0) {
            GTEST_SKIP() << "no private namespaces here: " << tChild.strOutput;
        }
        if (tCase.bStarts) {
            char acExpected[32];
            snprintf(acExpected, sizeof acExpected, "key %08x", tCase.lKey);
            EXPECT_TRUE(tChild.Exited(0));
            // The whole output is compared, so any extra message on either stream fails the case.
            EXPECT_EQ(tChild.strOutput, acExpected);
        } else {
            EXPECT_TRUE(tChild.Exited(1));
            EXPECT_EQ(tChild.strOutput, tCase.pstrError);
        }
    }
}

/* ======================================================== text forms */

constexpr const char *kBaseText = "101112131415161718191a1b1c1d1e1f20212223";

TEST_F(UniqueTest, TextFormsAndReadingThemBack)
{
    // Each field here sits at an edge of its signed range, and the first and last base bytes are
    // 0xFF and 0x80. A conversion that sign-extended would print more digits than the field has.
    UniqueT tHighBytes = Fixed(0x80000000u, 0xFFFFFFFFu, 0x7FFF, 0x8001);
    tHighBytes.tUnique[0] = 0xFF;
    tHighBytes.tUnique[19] = 0x80;
    struct {
        const char *pstrName;
        UniqueT tValue;
        std::string strText;
    } atCase[] = {
        {"no job part", Fixed(), kBaseText},
        {"job part", Fixed(1, 2, 3, 4), std::string(kBaseText) + " 00000001 00000002 0003 0004"},
        /* Phase and sub-phase of 0x8000 and more print four digits, so the text reads back. */
        {"phase 0x8000", Fixed(1, 2, 0x8000, 0), std::string(kBaseText) + " 00000001 00000002 8000 0000"},
        {"negative fields", Fixed(0xFFFFFFF9u, 0xFFFFFFFEu, 0xFFFF, 0xFFFF),
         std::string(kBaseText) + " fffffff9 fffffffe ffff ffff"},
        {"high bytes", tHighBytes,
         "ff1112131415161718191a1b1c1d1e1f20212280 80000000 ffffffff 7fff 8001"},
    };
    for (const auto &tCase : atCase) {
        SCOPED_TRACE(tCase.pstrName);
        // The text is copied into a string at once, because the buffer behind the returned pointer
        // is reused by the next call.
        std::string strText = UniqueToString(&tCase.tValue);
        EXPECT_EQ(strText, tCase.strText);
        // A job part adds four fields, each after one space: 40 + 9 + 9 + 5 + 5 = 68 characters.
        // The job id alone decides whether they appear.
        EXPECT_EQ(strText.size(), Le32(tCase.tValue, 20) != 0 ? 68u : 40u);
        UniqueT tBack;
        // With the filler in place, the comparison also proves that the 40-character form writes
        // zeros to the job part instead of leaving it alone.
        memset(&tBack, 0xEE, sizeof tBack);
        ASSERT_TRUE(UniqueFromString(&tBack, strText.c_str()));
        EXPECT_TRUE(SameBytes(tBack, tCase.tValue));
        /* Upper-case digits read the same. */
        for (char &c : strText) {
            // toupper needs a value in the range of unsigned char, hence the inner cast. Spaces
            // pass through unchanged.
            c = static_cast<char>(toupper(static_cast<unsigned char>(c)));
        }
        memset(&tBack, 0xEE, sizeof tBack);
        ASSERT_TRUE(UniqueFromString(&tBack, strText.c_str()));
        EXPECT_TRUE(SameBytes(tBack, tCase.tValue));
    }

    UniqueT tInvalid{};
    EXPECT_STREQ(UniqueToString(nullptr), "(null)");
    EXPECT_STREQ(UniqueToString(&tInvalid), "(invalid)");
    /* The text lives in the process context and the next call overwrites it. */
    const char *pstrFirst = UniqueToString(&atCase[0].tValue);
    EXPECT_EQ(pstrFirst, gtQbContext.sUnique.strString);
    UniqueToString(&atCase[1].tValue);
    // The old pointer now shows the text of the second case, so a caller that needs two texts
    // together has to copy the first.
    EXPECT_EQ(std::string(pstrFirst), atCase[1].strText);

    /* A job id of 0 hides the rest of the job part from the text. */
    UniqueT tNoJob = Fixed(0, 5, 6, 7);
    // Such a text does not carry instance 5, phase 6 and sub-phase 7, so reading it back cannot
    // restore them.
    EXPECT_EQ(std::string(UniqueToString(&tNoJob)), kBaseText);
}

TEST_F(UniqueTest, SessionIdWithHighPhaseRoundTrips)
{
    UniqueT t;
    ASSERT_TRUE(UniqueCreateSessionId(&t, 1, 2, 0x8000));
    std::string strText = UniqueToString(&t);
    // A phase of 0x8000 printed as a sign-extended int would be ffff8000, four digits too many.
    // The text would have 72 characters, a length that UniqueFromString refuses.
    ASSERT_EQ(strText.size(), 68u);
    EXPECT_EQ(strText.substr(40), " 00000001 00000002 8000 0000");
    UniqueT tBack{};
    ASSERT_TRUE(UniqueFromString(&tBack, strText.c_str()));
    EXPECT_TRUE(UniqueEqual(&tBack, &t));
    EXPECT_EQ(UniqueGetSessionPhase(&tBack), -32768);
}

TEST_F(UniqueTest, FromStringRefusesAnythingButTheTwoForms)
{
    std::string strJob = std::string(kBaseText) + " 00000001 00000002 0003 0004";
    // Changes one character and keeps the length at 68, so these refusals come from the content
    // and not from the length check.
    auto Replaced = [&](size_t lAt, char c) {
        std::string s = strJob;
        s[lAt] = c;
        return s;
    };
    // Separators stand at 40, 49, 58 and 63, and each is replaced once. Positions 0, 39 and 67 are
    // the outermost digits of the base and the last digit of the sub-phase. The rows with a space,
    // a sign or 0x inside a number are forms that strtoul would accept, so a reader built on it
    // alone would let them through.
    const std::string astrBad[] = {
        "",
        std::string(kBaseText).substr(0, 39),
        std::string(kBaseText) + "0",
        std::string(kBaseText) + " ",
        strJob + "0",
        strJob.substr(0, 67),
        std::string(kBaseText) + " 00000001 00000002 ffff8000 0000", /* 72 characters */
        std::string(kBaseText) + " 00000001  0000002 0003 0004",     /* a space inside a number */
        std::string(kBaseText) + " 0x000001 00000002 0003 0004",
        std::string(kBaseText) + " +0000001 00000002 0003 0004",
        std::string(kBaseText) + " -0000001 00000002 0003 0004",
        Replaced(40, '0'),
        Replaced(49, '\t'),
        Replaced(58, '-'),
        Replaced(63, '0'),
        Replaced(0, 'g'),
        Replaced(39, ' '),
        Replaced(67, 'G'),
        std::string(kBaseText).replace(10, 1, " "),
    };
    UniqueT tSentinel;
    memset(&tSentinel, 0xEE, sizeof tSentinel);
    for (const std::string &s : astrBad) {
        SCOPED_TRACE("\"" + s + "\"");
        // Each bad text gets a fresh copy of the filler, so a partial write shows up in the case
        // that caused it and does not spill into the next.
        UniqueT t = tSentinel;
        EXPECT_FALSE(UniqueFromString(&t, s.c_str()));
        EXPECT_TRUE(SameBytes(t, tSentinel)) << "nothing written";
    }
    UniqueT t = tSentinel;
    EXPECT_FALSE(UniqueFromString(&t, nullptr));
    EXPECT_FALSE(UniqueFromString(nullptr, strJob.c_str()));
    /* A 40-character text clears the job part. */
    ASSERT_TRUE(UniqueFromString(&t, kBaseText));
    EXPECT_TRUE(SameBytes(t, Fixed()));
}

/* =================================================== setters, getters */

TEST_F(UniqueTest, SettersRefuseNullAndTheInvalidUnique)
{
    UniqueT tInvalid{};
    // Lambdas without captures convert to plain function pointers, which gives four setters with
    // different arguments one signature. The value 9 differs from the zeros in Fixed(), so a
    // successful call must change the job part.
    struct {
        const char *pstrName;
        BooleanT (*fnSet)(UniqueT *);
    } atSetter[] = {
        {"job id", [](UniqueT *p) { return UniqueSetJobId(p, 9); }},
        {"instance", [](UniqueT *p) { return UniqueSetSessionInstance(p, 9); }},
        {"phase", [](UniqueT *p) { return UniqueSetSessionPhase(p, 9); }},
        {"sub-phase", [](UniqueT *p) { return UniqueIncrementSessionSubPhase(p); }},
    };
    for (const auto &tSetter : atSetter) {
        SCOPED_TRACE(tSetter.pstrName);
        EXPECT_FALSE(tSetter.fnSet(nullptr));
        // A unique without a base takes no job part; a setter that wrote first and checked later
        // would be caught by the next line.
        EXPECT_FALSE(tSetter.fnSet(&tInvalid));
        EXPECT_TRUE(UniqueIsInvalid(&tInvalid)) << "left untouched";
        UniqueT t = Fixed();
        UniqueT tBefore = t;
        EXPECT_TRUE(tSetter.fnSet(&t));
        EXPECT_TRUE(UniqueBaseEqual(&t, &tBefore));
        EXPECT_FALSE(UniqueEqual(&t, &tBefore)) << "the job part changed";
    }

    // The filler 99 has to survive each refused call. The out pointer comes first in
    // UniqueGetSessionSubPhase but second in UniqueGetJobId.
    long lValue = 99;
    EXPECT_FALSE(UniqueGetSessionSubPhase(&lValue, &tInvalid));
    EXPECT_FALSE(UniqueGetSessionSubPhase(&lValue, nullptr));
    EXPECT_FALSE(UniqueGetSessionSubPhase(nullptr, &tInvalid));
    EXPECT_EQ(lValue, 99);
    EXPECT_FALSE(UniqueGetJobId(nullptr, &lValue));
    EXPECT_EQ(lValue, 99);
    EXPECT_FALSE(UniqueGetJobId(&tInvalid, nullptr));
    // The getters that return their value directly answer 0 for NULL, which a caller cannot tell
    // from a stored 0.
    EXPECT_EQ(UniqueGetSessionJobId(nullptr), 0);
    EXPECT_EQ(UniqueGetSessionInstance(nullptr), 0);
    EXPECT_EQ(UniqueGetSessionPhase(nullptr), 0);
    EXPECT_TRUE(UniqueIsInvalid(nullptr));
    UniqueInvalidate(nullptr);

    UniqueDecodeT tDecode;
    memset(&tDecode, 0x5A, sizeof tDecode);
    UniqueDecodeT tUntouched = tDecode;
    // Decoding the invalid unique reports success yet leaves the result alone, so a caller has to
    // set the structure up beforehand if it reads it afterwards.
    EXPECT_TRUE(UniqueDecode(&tInvalid, &tDecode));
    EXPECT_EQ(memcmp(&tDecode, &tUntouched, sizeof tDecode), 0) << "the invalid unique writes nothing";
    EXPECT_FALSE(UniqueDecode(nullptr, &tDecode));
    EXPECT_FALSE(UniqueDecode(&tInvalid, nullptr));
}

TEST_F(UniqueTest, SettersAndGettersOfTheJobPart)
{
    UniqueT t = Fixed(0, 0, 0, 7);
    long lValue = 99;
    // A job id of 0 gives FALSE but still writes the 0, unlike the NULL unique, where the out
    // value stays as it was.
    EXPECT_FALSE(UniqueGetJobId(&t, &lValue)) << "no job part";
    EXPECT_EQ(lValue, 0);

    ASSERT_TRUE(UniqueSetJobId(&t, -3));
    ASSERT_TRUE(UniqueSetSessionInstance(&t, 0x7FFFFFFF));
    EXPECT_TRUE(UniqueGetJobId(&t, &lValue));
    EXPECT_EQ(lValue, -3);
    EXPECT_EQ(UniqueGetSessionJobId(&t), -3);
    EXPECT_EQ(UniqueGetSessionInstance(&t), 0x7FFFFFFF);

    /* Setting the phase keeps its low 16 bits and resets the sub-phase. */
    ASSERT_TRUE(UniqueGetSessionSubPhase(&lValue, &t));
    EXPECT_EQ(lValue, 7);
    ASSERT_TRUE(UniqueSetSessionPhase(&t, 0x1FFFE));
    // 0x1FFFE is cut to 0xFFFE, which is -2 as a signed 16-bit value.
    EXPECT_EQ(UniqueGetSessionPhase(&t), -2);
    ASSERT_TRUE(UniqueGetSessionSubPhase(&lValue, &t));
    EXPECT_EQ(lValue, 0);

    /* The sub-phase counts as a signed 16-bit value and wraps. */
    struct {
        // Worked steps: 0x7FFF + 1 is 0x8000, read as -32768, and 0xFFFF + 1 keeps only its low 16
        // bits, which are 0.
        uint16_t sFrom;
        long lAfter;
    } atStep[] = {{0, 1}, {0x7FFF, -32768}, {0xFFFE, -1}, {0xFFFF, 0}};
    for (const auto &tStep : atStep) {
        SCOPED_TRACE(tStep.sFrom);
        UniqueT tSub = Fixed(1, 2, 3, tStep.sFrom);
        ASSERT_TRUE(UniqueIncrementSessionSubPhase(&tSub));
        ASSERT_TRUE(UniqueGetSessionSubPhase(&lValue, &tSub));
        EXPECT_EQ(lValue, tStep.lAfter);
        EXPECT_EQ(UniqueGetSessionPhase(&tSub), 3) << "phase untouched";
    }

    UniqueInvalidate(&t);
    EXPECT_TRUE(UniqueIsInvalid(&t));
}

/* ======================================================== comparisons */

struct Expected {
    // iCompare covers all 32 bytes and iBase the first 20. iJob adds the signed job id to the
    // base, and iInstance adds the signed instance to that. The results are exactly -1, 0 or 1.
    int iCompare, iBase, iJob, iInstance;
    // The same instance means equal base, job id and instance. The same phase asks for an equal
    // phase as well, while the sub-phase counts for neither.
    bool bSameInstance, bSamePhase;
};

TEST_F(UniqueTest, ComparisonsByBytesThenSignedFields)
{
    UniqueT tLow = Fixed(1, 5, 3, 4);
    UniqueT tHigh80 = tLow;
    // As signed characters 0x80 would be -128 and sort before 0x7F, so this pair shows that base
    // bytes compare unsigned.
    tLow.tUnique[5] = 0x7F;
    tHigh80.tUnique[5] = 0x80;
    UniqueT tLast19 = Fixed(1, 5, 3, 4);
    // Fixed puts 0x23 in byte 19, so the pair differs by one in the last base byte. A comparison
    // that stopped a byte early would call the bases equal.
    tLast19.tUnique[19] = 0x24;
    struct {
        // Byte order and number order can disagree. Instance 0x100 is stored as 00 01 00 00 and
        // instance 1 as 01 00 00 00: UniqueCompare puts 0x100 first, whereas UniqueInstanceCompare
        // puts 1 first.
        const char *pstrName;
        UniqueT t1, t2;
        Expected tExpect;
    } atCase[] = {
        {"identical", Fixed(1, 5, 3, 4), Fixed(1, 5, 3, 4), {0, 0, 0, 0, true, true}},
        {"base byte 0x7f before 0x80", tLow, tHigh80, {-1, -1, -1, -1, false, false}},
        {"last base byte", Fixed(1, 5, 3, 4), tLast19, {-1, -1, -1, -1, false, false}},
        /* The bytes put 0x01 before 0xff; the job id as a number puts -1 first. */
        {"job 1 against -1", Fixed(1, 5, 3, 4), Fixed(0xFFFFFFFFu, 5, 3, 4), {-1, 0, 1, 1, false, false}},
        {"instance 5 against -5", Fixed(1, 5, 3, 4), Fixed(1, 0xFFFFFFFBu, 3, 4), {-1, 0, 0, 1, false, false}},
        {"instance 0x100 against 1", Fixed(1, 0x100, 3, 4), Fixed(1, 1, 3, 4), {-1, 0, 0, 1, false, false}},
        {"phase only", Fixed(1, 5, 3, 4), Fixed(1, 5, 9, 4), {-1, 0, 0, 0, true, false}},
        {"sub-phase only", Fixed(1, 5, 3, 4), Fixed(1, 5, 3, 0x80), {-1, 0, 0, 0, true, true}},
    };
    for (const auto &tCase : atCase) {
        SCOPED_TRACE(tCase.pstrName);
        const UniqueT *p1 = &tCase.t1;
        const UniqueT *p2 = &tCase.t2;
        const Expected &e = tCase.tExpect;
        // An exact value is expected, not just a sign, so a raw memcmp result would not be enough.
        EXPECT_EQ(UniqueCompare(p1, p2), e.iCompare);
        EXPECT_EQ(UniqueBaseCompare(p1, p2), e.iBase);
        EXPECT_EQ(UniqueJobCompare(p1, p2), e.iJob);
        EXPECT_EQ(UniqueInstanceCompare(p1, p2), e.iInstance);
        /* Reversed arguments reverse the order. */
        EXPECT_EQ(UniqueCompare(p2, p1), -e.iCompare);
        EXPECT_EQ(UniqueBaseCompare(p2, p1), -e.iBase);
        EXPECT_EQ(UniqueJobCompare(p2, p1), -e.iJob);
        EXPECT_EQ(UniqueInstanceCompare(p2, p1), -e.iInstance);
        // Each equality function has to agree with its comparison giving 0, for every row of the
        // table.
        EXPECT_EQ(UniqueEqual(p1, p2), e.iCompare == 0);
        EXPECT_EQ(UniqueBaseEqual(p1, p2), e.iBase == 0);
        EXPECT_EQ(UniqueJobEqual(p1, p2), e.iJob == 0);
        EXPECT_EQ(UniqueInstanceEqual(p1, p2), e.iInstance == 0);
        EXPECT_EQ(UniqueSameSessionInstance(p1, p2), e.bSameInstance);
        EXPECT_EQ(UniqueSameSessionPhase(p1, p2), e.bSamePhase);
    }

    UniqueT t = Fixed();
    // NULL sorts before a unique and two NULLs compare as 0. Equality does not follow that rule:
    // UniqueJobEqual is false for two NULLs.
    EXPECT_EQ(UniqueCompare(nullptr, &t), -1);
    EXPECT_EQ(UniqueCompare(&t, nullptr), 1);
    EXPECT_EQ(UniqueCompare(nullptr, nullptr), 0);
    EXPECT_EQ(UniqueInstanceCompare(&t, nullptr), 1);
    EXPECT_FALSE(UniqueEqual(nullptr, &t));
    EXPECT_FALSE(UniqueBaseEqual(&t, nullptr));
    EXPECT_FALSE(UniqueJobEqual(nullptr, nullptr));
    EXPECT_FALSE(UniqueSameSessionInstance(&t, nullptr));
    EXPECT_FALSE(UniqueSameSessionPhase(nullptr, &t));
}

TEST_F(UniqueTest, SessionsOfOneJobInstance)
{
    UniqueT tSession;
    ASSERT_TRUE(UniqueCreateSessionId(&tSession, 4, 1, 1));
    // Copying the session keeps its base, which is what makes the two phases belong to one
    // session. Comparing then comes down to phase byte 28, 1 against 2.
    UniqueT tNextPhase = tSession;
    ASSERT_TRUE(UniqueSetSessionPhase(&tNextPhase, 2));
    EXPECT_TRUE(UniqueSameSessionInstance(&tSession, &tNextPhase));
    EXPECT_FALSE(UniqueSameSessionPhase(&tSession, &tNextPhase));
    EXPECT_EQ(UniqueCompare(&tSession, &tNextPhase), -1);

    UniqueT tStep = tSession;
    ASSERT_TRUE(UniqueIncrementSessionSubPhase(&tStep));
    EXPECT_TRUE(UniqueSameSessionPhase(&tSession, &tStep));
    EXPECT_FALSE(UniqueEqual(&tSession, &tStep));

    /* Another session of the same job, instance and phase has its own base. */
    UniqueT tOther;
    ASSERT_TRUE(UniqueCreateSessionId(&tOther, 4, 1, 1));
    EXPECT_FALSE(UniqueSameSessionInstance(&tSession, &tOther));
    // Only the difference is checked, not the order. The sequence is stored low byte first, so
    // 0xFF (FF 00 00 00) sorts after the later 0x100 (00 01 00 00).
    EXPECT_NE(UniqueBaseCompare(&tSession, &tOther), 0);
}

/* ================================================== OBJ_UNIQUE wrappers */

TEST_F(UniqueTest, WrapperObjects)
{
    TraceCapture::Install();
    // A NULL source asks for a newly created unique. The New form returns the object, the Create
    // form hands it out through a pointer.
    ObjUniqueO oFirst = ObjUniqueNewInternal(nullptr);
    ObjUniqueO oSecond = nullptr;
    ASSERT_TRUE(ObjUniqueCreateInternal(&oSecond, nullptr));
    ASSERT_NE(oFirst, nullptr);
    ASSERT_NE(oSecond, nullptr);
    EXPECT_TRUE(ObjCheckTypeInternal(oFirst, OBJ_UNIQUE_MAGIC));
    // Both forms draw on the same sequence, so the second object has to carry the very next
    // number.
    EXPECT_EQ(Le32(*ObjGetUnique(oSecond), 16), Le32(*ObjGetUnique(oFirst), 16) + 1) << "sequence";
    EXPECT_FALSE(ObjUniqueEqual(oFirst, oSecond));

    /* A copy of a given unique. */
    UniqueT tGiven = Fixed(1, 2, 3, 4);
    ObjUniqueO oCopy = ObjUniqueNewInternal(&tGiven);
    ObjUniqueO oCopy2 = nullptr;
    ASSERT_TRUE(ObjUniqueCreateInternal(&oCopy2, &tGiven));
    EXPECT_TRUE(SameBytes(*ObjGetUnique(oCopy), tGiven));
    // The object holds its own copy, so its value does not depend on how long tGiven lives.
    EXPECT_NE(ObjGetUnique(oCopy), &tGiven);
    EXPECT_TRUE(ObjUniqueEqual(oCopy, oCopy2));
    UniqueT tValue{};
    EXPECT_TRUE(ObjGetValue(&tValue, oCopy));
    EXPECT_TRUE(SameBytes(tValue, tGiven));

    /* Session ids: same job instance in two phases. */
    ObjUniqueO oSession = ObjUniqueNewSessionId(7, 8, 0x8000);
    ASSERT_NE(oSession, nullptr);
    EXPECT_EQ(UniqueGetSessionJobId(ObjGetUnique(oSession)), 7);
    EXPECT_EQ(UniqueGetSessionInstance(ObjGetUnique(oSession)), 8);
    EXPECT_EQ(UniqueGetSessionPhase(ObjGetUnique(oSession)), -32768);
    ObjUniqueO oLater = ObjUniqueNewInternal(ObjGetUnique(oSession));
    // ObjGetUnique gives access to the unique inside the object, so this changes oLater in place.
    // oSession keeps its phase because the two do not share storage.
    UniqueSetSessionPhase(ObjGetUnique(oLater), 2);
    EXPECT_TRUE(ObjUniqueSameSessionId(oSession, oLater));
    EXPECT_FALSE(ObjUniqueEqual(oSession, oLater));
    ObjUniqueO oOtherSession = nullptr;
    ASSERT_TRUE(ObjUniqueCreateSessionId(&oOtherSession, 7, 8, 0x8000));
    // Equal job, instance and phase numbers are not enough, as each creation makes a new base.
    EXPECT_FALSE(ObjUniqueSameSessionId(oSession, oOtherSession)) << "different base";

    /* Only two OBJ_UNIQUE objects compare. */
    ObjIntegerO oInteger = ObjIntegerNew(1);
    EXPECT_FALSE(ObjUniqueEqual(oCopy, oInteger));
    // Even an object compared with itself gives FALSE when it is not an OBJ_UNIQUE, so the type
    // decides before identity does.
    EXPECT_FALSE(ObjUniqueEqual(oInteger, oInteger));
    EXPECT_FALSE(ObjUniqueEqual(nullptr, oCopy));
    EXPECT_FALSE(ObjUniqueSameSessionId(oSession, oInteger));
    EXPECT_FALSE(ObjUniqueSameSessionId(oSession, nullptr));

    /* The unique forms refuse a NULL out pointer quietly. */
    EXPECT_FALSE(ObjUniqueCreateInternal(nullptr, &tGiven));
    EXPECT_FALSE(ObjUniqueCreateSessionId(nullptr, 1, 2, 3));
    EXPECT_FALSE(TraceCapture::Contains("Invalid Argument"));
    TraceSetCallback(nullptr);

    // The handles have different types, so they are cast to void * to fit one list. All eight have
    // to be released, or the counts in TearDown no longer match.
    for (void *o : {static_cast<void *>(oFirst), static_cast<void *>(oSecond), static_cast<void *>(oCopy),
                    static_cast<void *>(oCopy2), static_cast<void *>(oSession), static_cast<void *>(oLater),
                    static_cast<void *>(oOtherSession), static_cast<void *>(oInteger)}) {
        ObjRelease(o);
    }
}

} // namespace
