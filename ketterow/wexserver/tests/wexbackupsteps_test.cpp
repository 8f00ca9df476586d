/*
 * wexbackupsteps_test.cpp - failure handles: the details of a catalogue
 * error are formatted once and reach the handle's recorder, and a records
 * writer's failure through a handle's sink sets the handle's flag and
 * records its code and text.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "wexbackup.h"
#include "wexbackupsteps.h"

namespace {

struct Caught {
    long lCode;
    std::string strText;
};

void Catch(void *pCookie, long lCode, const char *pstrText)
{
    static_cast<std::vector<Caught> *>(pCookie)->push_back({lCode, pstrText != nullptr ? pstrText : "(null)"});
}

} // namespace

TEST(WexBackupFailure, ErrorDetailsAreFormattedOnceAndReachTheHandle)
{
    std::vector<Caught> a;
    BooleanT bInternal = FALSE;
    const WexBackupFailureT tFailure{Catch, &a, &bInternal};
    /* A '%' in an argument stays as it is: the recorder gets text, not a format. */
    WexBackupSetErrorInfo(tFailure, 3009L, "File %s is %d%% read", "a%sb", 50);
    WexBackupSetErrorInfo(tFailure, 2002L, "%s", "");
    ASSERT_EQ(a.size(), 2u);
    EXPECT_EQ(a[0].lCode, 3009L);
    EXPECT_EQ(a[0].strText, "File a%sb is 50% read");
    EXPECT_EQ(a[1].lCode, 2002L);
    EXPECT_EQ(a[1].strText, "");
    /* Recording an error is not a failure of the step. */
    EXPECT_FALSE(bInternal);
    /* Without a context nothing is recorded, and nothing breaks. */
    WexBackupSetErrorInfo(WexBackupFailureOf(nullptr), 3009L, "%s", "nobody listens");
}

TEST(WexBackupFailure, ARecordsFailureThroughAHandleSetsItsFlagAndRecordsItsCode)
{
    std::vector<Caught> a;
    BooleanT bInternal = FALSE;
    const WexBackupFailureT tFailure{Catch, &a, &bInternal};
    WexRecordsSinkT tSink = WexBackupRecordsSinkTo(&tFailure);
    ASSERT_NE(tSink.fnFail, nullptr);
    EXPECT_EQ(tSink.pbInternalError, &bInternal);

    /* A writer sets the flag through the sink's pointer, then reports. */
    *tSink.pbInternalError = TRUE;
    WexRecordsFailureT tWrite{"Failed to write directory path record", 3007L, "Failed to write directory path record",
                              nullptr};
    tSink.fnFail(tSink.pCookie, &tWrite);
    WexRecordsFailureT tNoText{"Failed to write directory map record", 3007L, nullptr, nullptr};
    tSink.fnFail(tSink.pCookie, &tNoText);
    WexRecordsFailureT tLogOnly{"Failed to write directory map record", 0L, "", nullptr};
    tSink.fnFail(tSink.pCookie, &tLogOnly);

    EXPECT_TRUE(bInternal);
    ASSERT_EQ(a.size(), 2u); /* a code of 0 is only logged */
    EXPECT_EQ(a[0].lCode, 3007L);
    EXPECT_EQ(a[0].strText, "Failed to write directory path record");
    EXPECT_EQ(a[1].strText, "");

    /* No handle: a sink that reports nothing. */
    WexRecordsSinkT tNone = WexBackupRecordsSinkTo(nullptr);
    EXPECT_EQ(tNone.fnFail, nullptr);
    EXPECT_EQ(tNone.pbInternalError, nullptr);
}
