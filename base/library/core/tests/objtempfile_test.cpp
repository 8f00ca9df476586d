/*
 * Sends a string object through a file in the temporary directory of a test home and checks who
 * may read it, where it lies and when it disappears. Reading consumes the file, whether or not its
 * content is valid, while paths that lead outside the directory are refused and left untouched.
 */
#include <gtest/gtest.h>
#include <string>
#include <sys/stat.h>

#include "homefixture.h"
#include "objserial.h"
#include "objwrap.h"

TEST(ObjTempFile, ObjectsTravelThroughTheTemporaryDirectory)
{
    StartWithTestHome();
    ObjStringO o = ObjStringNew("handed over");
    char *pstrPath = nullptr;
    ASSERT_TRUE(ObjSerializeToTempFile(&pstrPath, 7, o));
    ASSERT_NE(pstrPath, nullptr);
    EXPECT_EQ(std::string(pstrPath).rfind(TestHome() + "/tmp/", 0), 0u) << pstrPath;
    struct stat tInfo;
    ASSERT_EQ(stat(pstrPath, &tInfo), 0);
    EXPECT_EQ(tInfo.st_mode & 0777, 0600u);

    void *oBack = nullptr;
    ASSERT_TRUE(ObjReconstructFromTempFile(&oBack, pstrPath));
    EXPECT_STREQ(ObjGetString(oBack), "handed over");
    EXPECT_NE(stat(pstrPath, &tInfo), 0) << "the file is deleted after reading";
    ObjRelease(oBack);
    MemFree(pstrPath);

    /* A damaged file is deleted too, and gives nothing. */
    std::string strBad = TestHome() + "/tmp/00001000020000000001";
    // Three bytes, the lead byte and half of the magic, so the form ends too early.
    ASSERT_TRUE(WriteWholeFile(strBad, std::string("\x01\x2A\xF2", 3)));
    EXPECT_FALSE(ObjReconstructFromTempFile(&oBack, strBad.c_str()));
    EXPECT_EQ(oBack, nullptr);
    EXPECT_NE(stat(strBad.c_str(), &tInfo), 0);

    /* Files outside the temporary directory are neither read nor deleted. */
    std::string strOutside = TestHome() + "/outside.obj";
    ASSERT_TRUE(ObjSerializeToFile(o, strOutside.c_str()));
    // The second name starts inside the directory but leads out through "..", so comparing the
    // prefix alone would not be enough.
    for (std::string strName : {strOutside, TestHome() + "/tmp/../outside.obj", std::string(""),
                                TestHome() + "/tmp/.."}) {
        EXPECT_FALSE(ObjReconstructFromTempFile(&oBack, strName.c_str())) << strName;
        EXPECT_EQ(oBack, nullptr);
    }
    EXPECT_EQ(stat(strOutside.c_str(), &tInfo), 0);
    EXPECT_FALSE(ObjReconstructFromTempFile(&oBack, nullptr));
    unlink(strOutside.c_str());
    ObjRelease(o);
}
