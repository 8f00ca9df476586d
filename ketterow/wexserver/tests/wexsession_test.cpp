/*
 * wexsession_test.cpp - wexserver's sessions on a connected pair.
 */
#include "wexharness.h"

namespace {

using namespace wexharness;
using wexpeer::Script;
using wexpeer::Word;

// Plays the filer's side of one whole session from a script and checks the result of the run, the
// exit status and the closing log line.
class WexSessionTest : public WexHarness {};

TEST_F(WexSessionTest, Version11SessionRunsToTheAcknowledgementAndEndsWhenTheFilerCloses)
{
    Start();
    Script t;
    // 0x0004000B has 11 in its low 16 bits, the word expected back.
    t.SendWord(0x0004000B).ExpectWord(11).SendWord(21).ExpectWord(21).SendWord(65536)
        .Send(wexpeer::RequestBlock({}), "request")
        .Send(wexpeer::EndOfRound(), "end of the first round")
        .ExpectBlocks(0, 1).SendWord(0x1C5)
        .ExpectBlocks(1, 4)
        .Send(wexpeer::EndOfRound(), "end of the second round")
        .SendWord(1).ExpectWord(1).Close();
    EXPECT_EQ(Run(t), "");
    EXPECT_EQ(ExitStatus(), 0);
    EXPECT_TRUE(HasLog("Backup Operation End", eKtLogLevelInformation));
}

} // namespace
