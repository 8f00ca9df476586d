/*
 * containerfixture.h - shared by the list, tree, map and walker tests: a
 * fixture that checks that every object and block a test made is gone
 * again, captures traces at the library's verbose level, and small helpers
 * for integer items and reference counts.
 */
#ifndef KT_TESTS_CONTAINERFIXTURE_H
#define KT_TESTS_CONTAINERFIXTURE_H

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "context.h"
#include "objbase.h"
#include "objwrap.h"
#include "tracecapture.h"

class ContainerTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        ContextInitialize();
        eLevel = TraceSetLevel(eTraceLevelLibVerbose);
        TraceCapture::Install();
        lObjects = ObjCount();
        lBlocks = MemUsedCount();
    }
    void TearDown() override
    {
        TraceSetCallback(nullptr);
        TraceSetLevel(eLevel);
        EXPECT_EQ(ObjCount(), lObjects) << "objects left behind";
        EXPECT_EQ(MemUsedCount(), lBlocks) << "blocks left behind";
    }
    long lObjects = 0;
    long lBlocks = 0;
    TraceLevelE eLevel = eTraceLevelNormal;
};

inline long RefCount(const void *oObject)
{
    return OBJ_HEADER(oObject)->lRefCount;
}

/* A new OBJ_INTEGER; the caller holds its one reference. */
inline void *Int(long lValue)
{
    return ObjIntegerNew(lValue);
}

inline long IntOf(const void *oObject)
{
    return ObjGetInteger(oObject);
}

/* Releases every object of a vector. */
inline void ReleaseAll(std::vector<void *> &voObjects)
{
    for (void *&o : voObjects) {
        ObjReleaseInternal(&o);
    }
    voObjects.clear();
}

#endif
