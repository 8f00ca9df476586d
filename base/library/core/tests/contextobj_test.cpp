/*
 * contextobj_test.cpp - the context objects: one per class, replaced by a
 * newer one of the same class, handed out as new references.
 */
#include <gtest/gtest.h>

#include "context.h"
#include "objwrap.h"
#include "tracecapture.h"

TEST(ContextObject, OnePerClass)
{
    ContextInitialize();
    TraceCapture::Install();
    ObjIntegerO oFirst = ObjIntegerNew(1);
    ObjIntegerO oSecond = ObjIntegerNew(2);
    ObjStringO oText = ObjStringNew("t");
    EXPECT_TRUE(ContextSetContextObject(oFirst));
    EXPECT_TRUE(ContextSetContextObject(oText));
    EXPECT_TRUE(ContextSetContextObject(oSecond)); /* replaces oFirst */
    EXPECT_EQ(OBJ_HEADER(oFirst)->lRefCount, 1);

    void *oFound = nullptr;
    ASSERT_TRUE(ContextGetContextObject(&oFound, OBJ_INTEGER_MAGIC));
    EXPECT_EQ(oFound, oSecond);
    EXPECT_EQ(OBJ_HEADER(oSecond)->lRefCount, 3); /* ours, the list's, the one handed out */
    ObjRelease(oFound);
    EXPECT_FALSE(ContextGetContextObject(&oFound, OBJ_BOOLEAN_MAGIC));
    EXPECT_EQ(oFound, nullptr);

    EXPECT_FALSE(ContextGetContextObject(nullptr, OBJ_INTEGER_MAGIC));
    EXPECT_TRUE(TraceCapture::Contains("- bad params"));
    struct { ObjHeaderT tHeader; int32_t lField; } tFake{};
    EXPECT_FALSE(ContextSetContextObject(&tFake.lField));
    EXPECT_FALSE(ContextSetContextObject(nullptr));
    EXPECT_TRUE(TraceCapture::Contains("- not passed an object"));
    TraceSetCallback(nullptr);

    ObjRelease(oFirst);
    ObjRelease(oSecond);
    ObjRelease(oText);
}
