/*
 * proc_test.cpp - the parts of the process module that need no process
 * manager: texts of states and task reply codes, service addresses,
 * cleanup routines and id file names.  The handshake itself is tested
 * against the real communications manager (base/processmanager/tests).
 */
#include <gtest/gtest.h>
#include <string>
#include <vector>

#include "context.h"
#include "mem.h"
#include "procapi.h"

namespace {

class ProcTest : public ::testing::Test {
protected:
    // A fatal failure here keeps the test body from running without a context.
    void SetUp() override { ASSERT_TRUE(ContextInitialize()); }
};

TEST_F(ProcTest, StateAndErrorTexts)
{
    // -1 has a text of its own, while the first values past either end of the range, 7 and -2,
    // share "Invalid".
    struct {
        long lState;
        const char *pstrText;
    } atStates[] = {{-1, "Unknown"},  {0, "Creating"}, {1, "Initializing"},    {2, "Waiting for task"},
                    {3, "Busy"},      {4, "Exiting"},  {5, "Zombie"},          {6, "Restart Service"},
                    {7, "Invalid"},   {-2, "Invalid"}};
    for (const auto &t : atStates) {
        EXPECT_STREQ(ProcProcessStateDescription(t.lState), t.pstrText) << t.lState;
    }
    // A code without a text is shown with its number, sign included, hence the two dashes for -5.
    // Only -1 gives the bare "Unknown Error".
    struct {
        long lCode;
        const char *pstrText;
    } atErrors[] = {{-1, "Unknown Error"},
                    {0, "No Error"},
                    {7, "Invalid Arguments"},
                    {18, "The remote machine is unknown"},
                    {21, "A plugin died unexpectedly"},
                    {22, "Unknown Error - 22"},
                    {-5, "Unknown Error - -5"}};
    for (const auto &t : atErrors) {
        EXPECT_STREQ(ProcErrorString(t.lCode), t.pstrText) << t.lCode;
    }
}

TEST_F(ProcTest, ServiceAddresses)
{
    ProcAddressO oA = nullptr;
    ProcAddressO oB = nullptr;
    ProcAddressO oC = nullptr;
    ASSERT_TRUE(ProcCreateAddress(&oA, "Host1", "Wex Server", 3));
    ASSERT_TRUE(ProcCreateAddress(&oB, "HOST1", "wex server", 3));
    ASSERT_TRUE(ProcCreateAddress(&oC, "host1", "Wex Server", 1));
    // Host and process name compare without regard to case. oC differs from oA in its interface
    // type as well, and that alone must make them unequal.
    EXPECT_TRUE(ProcAddressEqual(oA, oB));
    EXPECT_FALSE(ProcAddressEqual(oA, oC));
    EXPECT_STREQ(ProcGetProcessNameFromAddress(oA), "Wex Server");
    EXPECT_EQ(ProcGetInterfaceTypeFromAddress(oC), 1);
    ProcAddressO oNone = nullptr;
    EXPECT_FALSE(ProcCreateAddress(&oNone, nullptr, "x", 1));
    EXPECT_FALSE(ProcCreateAddress(&oNone, "x", nullptr, 1));
    EXPECT_EQ(ProcGetProcessNameFromAddress(nullptr), nullptr);
    EXPECT_EQ(ProcGetInterfaceTypeFromAddress(nullptr), -1);
    ObjRelease(oA);
    ObjRelease(oB);
    ObjRelease(oC);
}

// Filled by the two routines below in the order they are called. Both read their pointer argument
// as a C string, so only such strings may be registered with them.
std::vector<std::string> gvCalls;
void First(void *p, long l)
{
    gvCalls.push_back(std::string("first ") + static_cast<const char *>(p) + " " + std::to_string(l));
}
void Second(void *p, long l)
{
    gvCalls.push_back(std::string("second ") + static_cast<const char *>(p) + " " + std::to_string(l));
}

TEST_F(ProcTest, CleanupRoutinesRunNewestFirstAndRemoveAsTold)
{
    char acA[] = "a";
    char acB[] = "b";
    ASSERT_TRUE(ProcAddCleanupRoutine(First, acA));
    ASSERT_TRUE(ProcAddCleanupRoutine(Second, acB));
    ASSERT_TRUE(ProcAddCleanupRoutine(First, acB));
    // Removal needs routine and argument to match: First with acB goes, First with acA stays, and
    // a second try finds nothing.
    EXPECT_TRUE(ProcRemoveCleanupRoutine(First, acB));
    EXPECT_FALSE(ProcRemoveCleanupRoutine(First, acB));
    ASSERT_TRUE(ProcAddCleanupRoutine(First, acB));
    /* NULL removes the newest, whatever it is, and answers FALSE. */
    EXPECT_FALSE(ProcRemoveCleanupRoutine(nullptr, nullptr));
    // At this point First with acB has been put back and taken out again by the null call, leaving
    // Second with acB above First with acA. Clearing the record means that only calls made by
    // ProcRelease are compared.
    gvCalls.clear();
    // The 5 is passed on to each routine as its second argument.
    ProcRelease(5);
    EXPECT_EQ(gvCalls, (std::vector<std::string>{"second b 5", "first a 5"}));
}

TEST_F(ProcTest, IdFileNameAndNoThreads)
{
    // The id is written as lower-case hex, padded with zeros to eight digits. The string belongs
    // to the caller, who frees it with MemFree.
    char *pstr = ProcIdFileName(0x1a2b);
    ASSERT_NE(pstr, nullptr);
    EXPECT_STREQ(pstr, "qbid00001a2b");
    MemFree(pstr);
    EXPECT_FALSE(ProcInitializeThread("x", 0));
    EXPECT_FALSE(ProcInitializeThreadWithProgress("x", 0));
    EXPECT_EQ(ProcGetThreadId(), -1);
    EXPECT_EQ(ProcTitle(), nullptr);
    // Without a details block the title has nowhere to go, so the call must change nothing and
    // must not crash.
    ProcSetTitle("no details block");
    EXPECT_EQ(ProcTitle(), nullptr);
}

} // namespace
