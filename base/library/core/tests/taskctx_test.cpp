/*
 * Checks how a task context is created from the configuration files, shared with the process, used
 * to carry extra objects and copied. The fixture sets up a test home and a machine name once, then
 * removes both configuration files before each test, so a context describes a server only after
 * MakeServer has written them. Contexts are reference-counted: a test releases its own reference,
 * while the process slot holds another that TearDown clears.
 */
#include <gtest/gtest.h>
#include <string>
#include <sys/stat.h>
#include <unistd.h>

#include "context.h"
#include "homefixture.h"
#include "objcopy.h"
#include "objserial.h"
#include "objwrap.h"
#include "sysbase.h"
#include "taskctx.h"

namespace {

class TaskContextTest : public ::testing::Test {
protected:
    // Runs once for the suite. The home must exist first, because Config builds its paths from
    // TestHome, and the fixed machine name gives the tests a known server name to compare.
    static void SetUpTestSuite()
    {
        StartWithTestHome();
        mkdir((TestHome() + "/config").c_str(), 0755);
        ASSERT_TRUE(SysSetLocalMachineName("taskhost"));
    }
    void SetUp() override
    {
        TraceCapture::Lines().clear();
        unlink(Config("configure.cfg").c_str());
        unlink(Config("version.cfg").c_str());
    }
    // The process slot outlives a test, so it is emptied here; ProcessContextIsASharedReference
    // starts by expecting no server name.
    void TearDown() override { TaskSetTaskContext(nullptr); }
    static std::string Config(const char *pstrFile) { return TestHome() + "/config/" + pstrFile; }
    // Both files give a QBBuildLevel, 4 and 9, so the tests can tell the sources apart: the
    // version 6012 comes from version.cfg, but the expected patch level 4 is the one in
    // configure.cfg.
    void MakeServer()
    {
        ASSERT_TRUE(WriteWholeFile(Config("configure.cfg"), "[Details]\nServer = true\nQBBuildLevel = 4\n"));
        ASSERT_TRUE(WriteWholeFile(Config("version.cfg"), "[Details]\nQBVersion = 6012\nQBBuildLevel = 9\n"));
    }
};

TEST_F(TaskContextTest, NewContextNamesTheLocalMachineOnlyOnAServer)
{
    // An empty file and an explicit Server = false must give the same result. The second also
    // holds QBBuildLevel = 4, which must not reach lServerPatchLevel on a non-server.
    for (const char *pstrConfigure : {"", "[Details]\nServer = false\nQBBuildLevel = 4\n"}) {
        ASSERT_TRUE(WriteWholeFile(Config("configure.cfg"), pstrConfigure));
        TaskContextO oContext = nullptr;
        ASSERT_TRUE(TaskCreateContext(&oContext));
        ASSERT_TRUE(ObjCheckType(oContext, TASK_CONTEXT_MAGIC));
        EXPECT_EQ(oContext->pstrServerName, nullptr);
        EXPECT_EQ(oContext->lServerVersion, 0);
        EXPECT_EQ(oContext->lServerPatchLevel, 0);
        EXPECT_EQ(oContext->oExtraObjects, nullptr);
        ObjRelease(oContext);
    }
    MakeServer();
    TaskContextO oContext = nullptr;
    ASSERT_TRUE(TaskCreateContext(&oContext));
    EXPECT_STREQ(oContext->pstrServerName, "taskhost");
    EXPECT_EQ(oContext->lServerVersion, 6012);
    EXPECT_EQ(oContext->lServerPatchLevel, 4);
    ObjRelease(oContext);
    EXPECT_FALSE(TaskCreateContext(nullptr));
}

TEST_F(TaskContextTest, ProcessContextIsASharedReference)
{
    EXPECT_EQ(TaskGetServerName(), nullptr);
    EXPECT_EQ(TaskGetServerVersion(), 0);
    EXPECT_EQ(TaskGetServerPatchLevel(), 0);

    MakeServer();
    TaskContextO oContext = nullptr;
    ASSERT_TRUE(TaskCreateContext(&oContext));
    ASSERT_TRUE(TaskSetTaskContext(oContext));
    EXPECT_EQ(ContextGet()->sProcess.oTaskContext, oContext);
    ObjRelease(oContext); /* the process keeps its own reference */
    EXPECT_STREQ(TaskGetServerName(), "taskhost");
    EXPECT_EQ(TaskGetServerVersion(), 6012);
    EXPECT_EQ(TaskGetServerPatchLevel(), 4);
    EXPECT_TRUE(TraceCapture::Contains("Task context changed to"));
    // The packed version 6012 is traced as 6.12: 6 thousands, then the remaining 12.
    EXPECT_TRUE(TraceCapture::Contains("New task context for server 'taskhost', version 6.12, patch level 4"));

    /* Replacing releases the old one; NULL clears. */
    TaskContextO oSecond = nullptr;
    ASSERT_TRUE(TaskCreateContext(&oSecond));
    oSecond->lServerVersion = 7001;
    // Both contexts are alive here, the first held by the process alone. Replacing it frees it,
    // giving lBefore - 1; releasing oSecond and clearing the slot frees the other, giving lBefore
    // - 2.
    long lBefore = ObjGetInstanceCount(TASK_CONTEXT_MAGIC);
    ASSERT_TRUE(TaskSetTaskContext(oSecond));
    EXPECT_EQ(ObjGetInstanceCount(TASK_CONTEXT_MAGIC), lBefore - 1);
    EXPECT_EQ(TaskGetServerVersion(), 7001);
    ObjRelease(oSecond);
    ASSERT_TRUE(TaskSetTaskContext(nullptr));
    EXPECT_EQ(ContextGet()->sProcess.oTaskContext, nullptr);
    EXPECT_EQ(TaskGetServerVersion(), 0);
    EXPECT_EQ(ObjGetInstanceCount(TASK_CONTEXT_MAGIC), lBefore - 2);

    /* Only a task context becomes the process's context. */
    ObjStringO oString = ObjStringNew("not a context");
    // The cast gets a string object past the compiler, so the refusal has to come from a type
    // check at run time.
    EXPECT_FALSE(TaskSetTaskContext(reinterpret_cast<TaskContextO>(oString)));
    EXPECT_EQ(ContextGet()->sProcess.oTaskContext, nullptr);
    ObjRelease(oString);
}

TEST_F(TaskContextTest, ExtraObjectsHoldOnePerClass)
{
    TaskContextO oContext = nullptr;
    ASSERT_TRUE(TaskCreateContext(&oContext));
    // A marker that is no real object shows that a failed lookup leaves the output untouched.
    void *oFound = reinterpret_cast<void *>(0x1);
    EXPECT_FALSE(TaskGetContextObject(&oFound, oContext, OBJ_STRING_MAGIC));
    EXPECT_EQ(oFound, reinterpret_cast<void *>(0x1));

    ObjStringO oFirst = ObjStringNew("first");
    ObjStringO oSecond = ObjStringNew("second");
    ObjIntegerO oNumber = ObjIntegerNew(42);
    ASSERT_TRUE(TaskSetContextObject(oContext, oFirst));
    ASSERT_TRUE(TaskSetContextObject(oContext, oNumber));
    // oSecond has the class of oFirst and takes its place, while the integer stays, hence a count
    // of 2 after three calls.
    ASSERT_TRUE(TaskSetContextObject(oContext, oSecond));
    ObjRelease(oFirst);
    ObjRelease(oSecond);
    ObjRelease(oNumber);
    long lCount = 0;
    ASSERT_TRUE(ListGetItemCount(oContext->oExtraObjects, &lCount));
    EXPECT_EQ(lCount, 2);
    // A successful lookup hands out a reference that the caller must release.
    ASSERT_TRUE(TaskGetContextObject(&oFound, oContext, OBJ_STRING_MAGIC));
    EXPECT_STREQ(ObjGetString(oFound), "second");
    ObjRelease(oFound);
    ASSERT_TRUE(TaskGetContextObject(&oFound, oContext, OBJ_INTEGER_MAGIC));
    EXPECT_EQ(ObjGetInteger(oFound), 42);
    ObjRelease(oFound);
    oFound = nullptr;
    EXPECT_FALSE(TaskGetContextObject(&oFound, oContext, OBJ_BOOLEAN_MAGIC));
    EXPECT_EQ(oFound, nullptr);

    /* Bad arguments are traced and refused (the crash hook is not configured to crash). */
    ObjStringO oString = ObjStringNew("x");
    EXPECT_FALSE(TaskSetContextObject(oContext, nullptr));
    EXPECT_TRUE(TraceCapture::Contains("- bad args"));
    EXPECT_FALSE(TaskSetContextObject(reinterpret_cast<TaskContextO>(oString), oString));
    EXPECT_FALSE(TaskGetContextObject(nullptr, oContext, OBJ_STRING_MAGIC));
    EXPECT_FALSE(TaskGetContextObject(&oFound, reinterpret_cast<TaskContextO>(oString), OBJ_STRING_MAGIC));
    EXPECT_TRUE(TraceCapture::Contains("TaskGetContextObjectld("));
    ObjRelease(oString);
    ObjRelease(oContext);
}

TEST_F(TaskContextTest, CopiesCarryEveryField)
{
    MakeServer();
    TaskContextO oContext = nullptr;
    ASSERT_TRUE(TaskCreateContext(&oContext));
    ObjStringO oExtra = ObjStringNew("remote details");
    ASSERT_TRUE(TaskSetContextObject(oContext, oExtra));
    ObjRelease(oExtra);

    void *oCopy = nullptr;
    ASSERT_TRUE(ObjDuplicate(&oCopy, oContext));
    auto *ptCopy = static_cast<TaskContextO>(oCopy);
    // Different pointers with equal contents show that name and list are duplicated, so releasing
    // one context does not free what the other uses.
    EXPECT_NE(ptCopy->pstrServerName, oContext->pstrServerName);
    EXPECT_STREQ(ptCopy->pstrServerName, "taskhost");
    EXPECT_EQ(ptCopy->lServerVersion, 6012);
    EXPECT_EQ(ptCopy->lServerPatchLevel, 4);
    EXPECT_NE(ptCopy->oExtraObjects, oContext->oExtraObjects);
    void *oFound = nullptr;
    ASSERT_TRUE(TaskGetContextObject(&oFound, ptCopy, OBJ_STRING_MAGIC));
    EXPECT_STREQ(ObjGetString(oFound), "remote details");
    ObjRelease(oFound);
    EXPECT_TRUE(ObjCompare(oCopy, oContext));
    ObjRelease(oCopy);
    ObjRelease(oContext);
}

} // namespace
