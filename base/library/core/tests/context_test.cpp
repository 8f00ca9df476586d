#include <gtest/gtest.h>
#include "context.h"
TEST(Context, Starts) { EXPECT_TRUE(ContextInitialize()); }
