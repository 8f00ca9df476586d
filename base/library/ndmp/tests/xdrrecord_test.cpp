/*
 * xdrrecord_test.cpp - record marking over a real socket pair: fragments
 * joined, records of any announced size up to the cap taken whole, marks
 * beyond the cap refused before anything is allocated, partial sends
 * resumed, the write registration following the queue, peer close, and
 * the dump lines of both directions.
 */
#include <regex>
#include <sys/stat.h>

#include "msgapi.h"
#include "sysfixture.h"
#include "xdrfixture.h"

namespace {

/* Reads until a record is ready or the result is final; the writer runs beside. */
long ReadRecord(int iFd, XdrReceiveBufferO oBuffer, FILE *pDump = nullptr)
{
    // Polls up to 100,000 times with a pause of at least 100 microseconds, so a stalled writer
    // ends the wait after some ten seconds or more instead of hanging the test. The last
    // eXdrResultMore is then returned and the caller's check for eXdrResultDone fails. Done,
    // closed and error results go back at once.
    long lResult;
    for (int i = 0; i < 100000; ++i) {
        lResult = XdrReceiveRecord(iFd, oBuffer, pDump);
        if (lResult != eXdrResultMore) {
            return lResult;
        }
        usleep(100);
    }
    return lResult;
}

// The top bit flags the last fragment of a record and the low 31 bits hold the length of the
// fragment, without the mark itself. Mark(8, true) gives 80 00 00 08, Mark(16, false) gives 00 00
// 00 10.
std::vector<uint8_t> Mark(uint32_t uLength, bool bLast)
{
    return Be32(uLength | (bLast ? 0x80000000U : 0));
}

std::vector<uint8_t> Cat(std::initializer_list<std::vector<uint8_t>> av)
{
    std::vector<uint8_t> v;
    for (const auto &a : av) {
        v.insert(v.end(), a.begin(), a.end());
    }
    return v;
}

TEST_F(XdrTest, FragmentsOfOneRecordAreJoinedAndDeliveredOnce)
{
    XdrO oXdr = Catalogue();
    SocketPair tPair;
    XdrReceiveBufferO oBuffer = nullptr;
    ASSERT_TRUE(XdrReceiveBufferInitialize(&oBuffer));
    /* An NDMP_HEADER of 24 bytes in two fragments of 16 and 8, the first sent in two pieces. */
    std::vector<uint8_t> vBody = Unhex("00000001000000020000000000000900000000000000000b");
    // The first fragment is 20 bytes on the wire, 4 of mark and 16 of body. The cut after 6 bytes
    // falls two bytes into the body, so the buffer has to carry a parsed mark and a partial
    // fragment from one call to the next.
    std::vector<uint8_t> v1 = Cat({Mark(16, false), std::vector<uint8_t>(vBody.begin(), vBody.begin() + 16)});
    ASSERT_TRUE(tPair.Write(1, std::vector<uint8_t>(v1.begin(), v1.begin() + 6)));
    EXPECT_EQ(XdrReceiveRecord(tPair.aiFd[0], oBuffer, nullptr), eXdrResultMore);
    ASSERT_TRUE(tPair.Write(1, std::vector<uint8_t>(v1.begin() + 6, v1.end())));
    // The fragment is now complete, but its mark lacks the last-fragment bit, so the record stays
    // open and nothing is delivered.
    EXPECT_EQ(XdrReceiveRecord(tPair.aiFd[0], oBuffer, nullptr), eXdrResultMore);
    ASSERT_TRUE(tPair.Write(1, Cat({Mark(8, true), std::vector<uint8_t>(vBody.begin() + 16, vBody.end())})));
    EXPECT_EQ(XdrReceiveRecord(tPair.aiFd[0], oBuffer, nullptr), eXdrResultDone);
    // 16 + 8 bytes of body; the two marks between them are not part of the record.
    EXPECT_EQ(XdrReceiveBufferLeft(oBuffer), 24);
    EXPECT_EQ(XdrReceiveRecord(tPair.aiFd[0], oBuffer, nullptr), eXdrResultMore); /* delivered once */
    // Drops earlier lines so that the matches below come from this dump. It prints 16 bytes a line
    // with the offset in hexadecimal, hence 10 in front of the second line.
    TraceCapture::Lines().clear();
    XdrTraceReceiveBuffer(oBuffer);
    EXPECT_TRUE(TraceCapture::Contains("       0:00 00 00 01 00 00 00 02 00 00 00 00 00 00 09 00 "));
    EXPECT_TRUE(TraceCapture::Contains("      10:00 00 00 00 00 00 00 0b "));
    void *o = nullptr;
    ASSERT_TRUE(XdrObjectReceive(&o, oXdr, oBuffer, NDMP_HEADER_MAGIC));
    // The fourth word of the body is the message, 0x900, and the sixth is the error, 0x0b or 11.
    EXPECT_EQ(static_cast<NdmpHeaderS *>(o)->lMessage, 0x900);
    EXPECT_EQ(static_cast<NdmpHeaderS *>(o)->lError, 11);
    ObjRelease(o);
    ObjRelease(oBuffer);
    ObjRelease(oXdr);
}

TEST_F(XdrTest, AFirstRecordOf100000BytesArrivesWhole)
{
    XdrO oXdr = Catalogue();
    SocketPair tPair;
    XdrReceiveBufferO oBuffer = nullptr;
    ASSERT_TRUE(XdrReceiveBufferInitialize(&oBuffer));
    /* A TAPE_WRITE of 99,996 bytes: 4 + 99,996 = 100,000 bytes of record; then a small record after it. */
    std::vector<uint8_t> vData(99996);
    for (size_t n = 0; n < vData.size(); ++n) {
        // The step of 7 is odd, so the values run through all 256 bytes before they repeat and a
        // shift by fewer than 256 bytes shows up in the memcmp.
        vData[n] = static_cast<uint8_t>(n * 7 + 3);
    }
    std::vector<uint8_t> vAll = Cat({Mark(100000, true), Be32(99996), vData, Mark(4, true), Be32(0x900)});
    // The stream is 100,012 bytes long and may not fit the socket at once, so it is written from a
    // second thread while this one reads.
    std::thread tWriter([&] { tPair.Write(1, vAll); });
    ASSERT_EQ(ReadRecord(tPair.aiFd[0], oBuffer), eXdrResultDone);
    EXPECT_EQ(XdrReceiveBufferLeft(oBuffer), 100000);
    void *o = nullptr;
    ASSERT_TRUE(XdrObjectReceive(&o, oXdr, oBuffer, NDMP_TAPE_WRITE_REQUEST_MAGIC));
    auto *oWrite = static_cast<NdmpTapeWriteRequestS *>(o);
    ASSERT_EQ(oWrite->tDataOut.lSize, 99996);
    EXPECT_EQ(memcmp(oWrite->tDataOut.pData, vData.data(), vData.size()), 0);
    ObjRelease(o);
    // The small record follows directly in the stream, so this read also shows that the large one
    // took neither a byte too many nor one too few.
    ASSERT_EQ(ReadRecord(tPair.aiFd[0], oBuffer), eXdrResultDone);
    ASSERT_TRUE(XdrObjectReceive(&o, oXdr, oBuffer, NDMP_CONNECT_OPEN_REQUEST_MAGIC));
    EXPECT_EQ(static_cast<NdmpConnectOpenRequestS *>(o)->lProtocolVersion, 0x900);
    ObjRelease(o);
    // The writer uses tPair and vAll by reference and must have ended before they go out of scope.
    tWriter.join();
    ObjRelease(oBuffer);
    ObjRelease(oXdr);
}

/*
 * Records back to back, delivered in two writes split at every byte: each
 * record arrives whole and once, in order, whatever part of the marks after
 * it a read takes along; nothing arrives before its last byte.
 */
TEST_F(XdrTest, RecordsBackToBackArriveInOrderWhereverTheStreamIsSplit)
{
    XdrO oXdr = Catalogue();
    /* Words of CONNECT_OPEN bodies: one in two fragments, one in one, one ending on an empty fragment. */
    std::vector<uint8_t> vStream = Cat({Mark(0, false), Mark(4, false), Be32(0x901), Mark(0, true),   //
                                        Mark(4, true), Be32(0x902),                                  //
                                        Mark(4, false), Be32(0x903), Mark(0, true)});
    // The first record takes 4 + 4 + 4 + 4 = 16 bytes, the second 8 more, the third 12 more. The
    // word of the first one is there after 12 bytes, but the record is complete only with the
    // empty last fragment at 16.
    const long alEnds[] = {16, 24, 36}; /* where each record's last byte ends */
    const long alWords[] = {0x901, 0x902, 0x903};
    // Both ends are included: split 0 writes nothing first and split 36 writes everything first. A
    // new socket pair and buffer for each split keep one round from influencing the next.
    for (long lSplit = 0; lSplit <= static_cast<long>(vStream.size()); ++lSplit) {
        SocketPair tPair;
        XdrReceiveBufferO oBuffer = nullptr;
        ASSERT_TRUE(XdrReceiveBufferInitialize(&oBuffer));
        ASSERT_TRUE(tPair.Write(1, std::vector<uint8_t>(vStream.begin(), vStream.begin() + lSplit)));
        size_t nGot = 0;
        // The lambda returns nothing because a failing ASSERT leaves the function it stands in
        // with a plain return. It thus ends this drain, not the test.
        auto fnDrain = [&](long lWritten) {
            for (;;) {
                long lResult = XdrReceiveRecord(tPair.aiFd[0], oBuffer, nullptr);
                if (lResult == eXdrResultMore) {
                    return;
                }
                ASSERT_EQ(lResult, eXdrResultDone) << "split " << lSplit;
                // Keeps nGot within the three entries of alEnds and alWords before it is used as
                // an index.
                ASSERT_LT(nGot, 3U) << "split " << lSplit;
                // With split 20 the first record, ending at 16, may arrive in the first drain,
                // while the second, ending at 24, must not.
                EXPECT_LE(alEnds[nGot], lWritten) << "split " << lSplit << " record " << nGot;
                void *o = nullptr;
                ASSERT_TRUE(XdrObjectReceive(&o, oXdr, oBuffer, NDMP_CONNECT_OPEN_REQUEST_MAGIC));
                EXPECT_EQ(static_cast<NdmpConnectOpenRequestS *>(o)->lProtocolVersion, alWords[nGot])
                    << "split " << lSplit;
                EXPECT_EQ(XdrReceiveBufferLeft(oBuffer), 0) << "split " << lSplit;
                ObjRelease(o);
                nGot++;
            }
        };
        fnDrain(lSplit);
        /* Every record whose bytes were all there has arrived. */
        size_t nComplete = 0;
        // Counts the records that end at or before the split: 1 for split 20, 2 for split 24, 3
        // for split 36.
        while (nComplete < 3 && alEnds[nComplete] <= lSplit) {
            nComplete++;
        }
        EXPECT_EQ(nGot, nComplete) << "split " << lSplit;
        ASSERT_TRUE(tPair.Write(1, std::vector<uint8_t>(vStream.begin() + lSplit, vStream.end())));
        fnDrain(static_cast<long>(vStream.size()));
        EXPECT_EQ(nGot, 3U) << "split " << lSplit;
        ObjRelease(oBuffer);
    }
    ObjRelease(oXdr);
}

// One input that must be refused; pstrWhat is shown by SCOPED_TRACE when a check on it fails.
struct CapCase {
    const char *pstrWhat;
    std::vector<uint8_t> vInput;
};

TEST_F(XdrTest, MarksBeyondTheRecordCapEndTheInputBeforeAllocating)
{
    // In the last case neither mark is over the cap by itself: 8 bytes are joined with a fragment
    // of the cap less 7, which makes one byte too many. It shows that the sum counts, not the
    // single mark.
    const CapCase atCases[] = {
        {"first mark 0x7FFFFFFF", Mark(0x7FFFFFFF, true)},
        {"first mark 0xFFFFFFFF", Be32(0xFFFFFFFF)},
        {"one byte over the cap", Mark(static_cast<uint32_t>(XDR_MAX_RECORD_SIZE) + 1, true)},
        {"fragments joined over the cap",
         Cat({Mark(8, false), std::vector<uint8_t>(8, 1), Mark(static_cast<uint32_t>(XDR_MAX_RECORD_SIZE) - 7, true)})},
    };
    for (const CapCase &tCase : atCases) {
        SCOPED_TRACE(tCase.pstrWhat);
        SocketPair tPair;
        XdrReceiveBufferO oBuffer = nullptr;
        ASSERT_TRUE(XdrReceiveBufferInitialize(&oBuffer));
        ASSERT_TRUE(tPair.Write(1, tCase.vInput));
        // Taken after the buffer exists, so the comparison below counts just the blocks that the
        // refused read leaves behind, one at most.
        long lBlocks = MemUsedCount();
        TraceCapture::Lines().clear();
        EXPECT_EQ(XdrReceiveRecord(tPair.aiFd[0], oBuffer, nullptr), eXdrResultError);
        EXPECT_TRUE(TraceCapture::Contains("refused"));
        EXPECT_TRUE(oBuffer->bError);
        EXPECT_LE(oBuffer->tBuffer.lSize, 1024); /* nothing of the announced size was allocated */
        EXPECT_LE(MemUsedCount(), lBlocks + 1);
        // A well-formed record follows the refused mark, to show that the error sticks to the
        // buffer and that reading does not pick up again at a later mark.
        ASSERT_TRUE(tPair.Write(1, Cat({Mark(4, true), Be32(1)})));
        EXPECT_EQ(XdrReceiveRecord(tPair.aiFd[0], oBuffer, nullptr), eXdrResultError); /* for good */
        ObjRelease(oBuffer);
    }
    /* The cap itself is accepted. */
    SocketPair tPair;
    XdrReceiveBufferO oBuffer = nullptr;
    ASSERT_TRUE(XdrReceiveBufferInitialize(&oBuffer));
    std::vector<uint8_t> vAll = Cat({Mark(static_cast<uint32_t>(XDR_MAX_RECORD_SIZE), true),
                                     std::vector<uint8_t>(XDR_MAX_RECORD_SIZE, 0x5A)});
    // As with the 100,000 byte record, the writer runs beside the reader because the socket may
    // not hold the whole record.
    std::thread tWriter([&] { tPair.Write(1, vAll); });
    EXPECT_EQ(ReadRecord(tPair.aiFd[0], oBuffer), eXdrResultDone);
    EXPECT_EQ(XdrReceiveBufferLeft(oBuffer), XDR_MAX_RECORD_SIZE);
    tWriter.join();
    ObjRelease(oBuffer);
}

TEST_F(XdrTest, PeerCloseGivesClosedThenErrorForGood)
{
    SocketPair tPair;
    XdrReceiveBufferO oBuffer = nullptr;
    ASSERT_TRUE(XdrReceiveBufferInitialize(&oBuffer));
    ASSERT_TRUE(tPair.Write(1, Cat({Mark(8, true), Be32(1)}))); /* cut: 4 of 8 bytes */
    EXPECT_EQ(XdrReceiveRecord(tPair.aiFd[0], oBuffer, nullptr), eXdrResultMore);
    tPair.Close(1);
    // The peer is gone in the middle of a record; this is reported once as closed, and the partial
    // record is not delivered.
    EXPECT_EQ(XdrReceiveRecord(tPair.aiFd[0], oBuffer, nullptr), eXdrResultClosed);
    EXPECT_EQ(XdrReceiveRecord(tPair.aiFd[0], oBuffer, nullptr), eXdrResultError);
    EXPECT_EQ(XdrReceiveRecord(tPair.aiFd[0], nullptr, nullptr), eXdrResultInvalid);
    // The receive buffer is passed under the wrong class on purpose: the sender has to look at the
    // object's type before it uses it as a send buffer.
    EXPECT_EQ(XdrSendRecord(tPair.aiFd[0], reinterpret_cast<XdrSendBufferO>(oBuffer), nullptr), eXdrResultInvalid);
    ObjRelease(oBuffer);
}

TEST_F(XdrTest, ASmallSendBufferResumesAtTheWriteOffsetAndWriteSelectFollowsTheQueue)
{
    XdrO oXdr = Catalogue();
    SocketPair tPair;
    int iSize = 4096;
    // A small kernel buffer makes the first send of the large record stop part way, which the
    // checks on lWriteOffset need.
    ASSERT_EQ(setsockopt(tPair.aiFd[0], SOL_SOCKET, SO_SNDBUF, &iSize, sizeof iSize), 0);
    XdrSendBufferO oSend = nullptr;
    ASSERT_TRUE(XdrSendBufferInitialize(&oSend));
    std::vector<uint8_t> vData(300000);
    for (size_t n = 0; n < vData.size(); ++n) {
        // Mixing in the second byte of n makes neighbouring blocks of 256 bytes differ, so a send
        // resumed 256 bytes off would be noticed too.
        vData[n] = static_cast<uint8_t>(n ^ (n >> 8));
    }
    auto *oWrite = NEW(NdmpTapeWriteRequestS, NDMP_TAPE_WRITE_REQUEST);
    oWrite->tDataOut = Data(vData);
    auto *oOpen = NEW(NdmpConnectOpenRequestS, NDMP_CONNECT_OPEN_REQUEST);
    oOpen->lProtocolVersion = 3;
    EXPECT_FALSE(MsgIsWriteSelectSet(tPair.aiFd[0]));
    ASSERT_TRUE(XdrSendBufferStart(oSend));
    ASSERT_TRUE(XdrObjectSend(oXdr, oSend, oWrite));
    ASSERT_TRUE(XdrRecordSend(tPair.aiFd[0], oSend));
    EXPECT_TRUE(MsgIsWriteSelectSet(tPair.aiFd[0]));
    ASSERT_TRUE(XdrSendBufferStart(oSend));
    ASSERT_TRUE(XdrObjectSend(oXdr, oSend, oOpen));
    ASSERT_TRUE(XdrRecordSend(tPair.aiFd[0], oSend));
    // Both finished records wait in the queue: XdrRecordSend queues and registers for writing, the
    // sending itself is done by XdrSendRecord.
    EXPECT_EQ(oSend->oQueue->lItemCount, 2);

    EXPECT_EQ(XdrSendRecord(tPair.aiFd[0], oSend, nullptr), eXdrResultMore);
    long lFirst = oSend->lWriteOffset;
    EXPECT_GT(lFirst, 0);
    // The record is 4 bytes of mark, 4 of length and 300,000 of data, so a smaller offset means
    // that the send stopped inside it.
    EXPECT_LT(lFirst, 300008);
    EXPECT_TRUE(MsgIsWriteSelectSet(tPair.aiFd[0])); /* still registered while the queue holds records */

    XdrReceiveBufferO oReceive = nullptr;
    ASSERT_TRUE(XdrReceiveBufferInitialize(&oReceive));
    long lSendResult = eXdrResultMore;
    long lPasses = 0;
    long lReceiveResult = eXdrResultMore;
    // One thread plays both sides, one receive and at most one send a pass, so the reader keeps
    // making room for the writer. The limit on passes ends a transfer that is stuck.
    while (lReceiveResult == eXdrResultMore && lPasses < 1000000) {
        lReceiveResult = XdrReceiveRecord(tPair.aiFd[1], oReceive, nullptr);
        if (lSendResult == eXdrResultMore) {
            lSendResult = XdrSendRecord(tPair.aiFd[0], oSend, nullptr);
        }
        lPasses++;
    }
    ASSERT_EQ(lReceiveResult, eXdrResultDone);
    void *o = nullptr;
    ASSERT_TRUE(XdrObjectReceive(&o, oXdr, oReceive, NDMP_TAPE_WRITE_REQUEST_MAGIC));
    ASSERT_EQ(static_cast<NdmpTapeWriteRequestS *>(o)->tDataOut.lSize, 300000);
    EXPECT_EQ(memcmp(static_cast<NdmpTapeWriteRequestS *>(o)->tDataOut.pData, vData.data(), vData.size()), 0);
    ObjRelease(o);
    // The loop above stops when the first record has arrived, at which time the second may still
    // be queued.
    while (lSendResult == eXdrResultMore) {
        lSendResult = XdrSendRecord(tPair.aiFd[0], oSend, nullptr);
    }
    EXPECT_EQ(lSendResult, eXdrResultDone);
    EXPECT_EQ(oSend->oQueue->lItemCount, 0);
    EXPECT_EQ(oSend->lWriteOffset, 0);
    EXPECT_FALSE(MsgIsWriteSelectSet(tPair.aiFd[0]));
    ASSERT_EQ(ReadRecord(tPair.aiFd[1], oReceive), eXdrResultDone);
    ASSERT_TRUE(XdrObjectReceive(&o, oXdr, oReceive, NDMP_CONNECT_OPEN_REQUEST_MAGIC));
    EXPECT_EQ(static_cast<NdmpConnectOpenRequestS *>(o)->lProtocolVersion, 3);
    ObjRelease(o);

    /* A connection that is gone gives 3 to the writer. */
    tPair.Close(1);
    ASSERT_TRUE(XdrSendBufferStart(oSend));
    // oOpen is encoded a second time: sending leaves the object with the caller, who releases it
    // at the end.
    ASSERT_TRUE(XdrObjectSend(oXdr, oSend, oOpen));
    ASSERT_TRUE(XdrRecordSend(tPair.aiFd[0], oSend));
    EXPECT_EQ(XdrSendRecord(tPair.aiFd[0], oSend, nullptr), eXdrResultClosed);
    // Takes away a write registration that may be left from XdrRecordSend, so that none outlives
    // the descriptor.
    MsgRemoveWriteSelect(tPair.aiFd[0]);
    ObjRelease(oWrite);
    ObjRelease(oOpen);
    ObjRelease(oReceive);
    ObjRelease(oSend);
    ObjRelease(oXdr);
}

TEST_F(XdrTest, DumpLinesOfBothDirections)
{
    XdrO oXdr = Catalogue();
    SocketPair tPair;
    TempDir tDir;
    std::string strSent = tDir / "sent";
    std::string strReceived = tDir / "received";
    FILE *pSent = fopen(strSent.c_str(), "a");
    FILE *pReceived = fopen(strReceived.c_str(), "a");
    ASSERT_NE(pSent, nullptr);
    ASSERT_NE(pReceived, nullptr);
    XdrSendBufferO oSend = nullptr;
    XdrReceiveBufferO oReceive = nullptr;
    ASSERT_TRUE(XdrSendBufferInitialize(&oSend));
    ASSERT_TRUE(XdrReceiveBufferInitialize(&oReceive));
    // The body adds up to 32 bytes: 4 for the error word, 4 + 4 for "host", 4 + 5 + 3 of padding
    // for "Linux" and 4 for each of the two strings left unset, which go out with length zero.
    auto *oInfo = NEW(NdmpConfigGetHostInfoReplyS, NDMP_CONFIG_GET_HOST_INFO_REPLY);
    oInfo->pstrHostname = Text("host");
    oInfo->pstrOsType = Text("Linux");
    ASSERT_TRUE(XdrSendBufferStart(oSend));
    ASSERT_TRUE(XdrObjectSend(oXdr, oSend, oInfo));
    ASSERT_TRUE(XdrRecordSend(tPair.aiFd[0], oSend));
    EXPECT_EQ(XdrSendRecord(tPair.aiFd[0], oSend, pSent), eXdrResultDone);
    EXPECT_EQ(ReadRecord(tPair.aiFd[1], oReceive, pReceived), eXdrResultDone);
    // Closing flushes the buffered lines; both files are read back below.
    fclose(pSent);
    fclose(pReceived);
    /* The record: 32 bytes of body, 36 with its mark. */
    std::string strHex = "80000020" "00000000" "00000004686f7374" "000000054c696e7578000000" "00000000" "00000000";
    // Builds the expected dump, 32 hex digits or 16 bytes a line behind four blanks, then an empty
    // line. The 36 bytes sent give lines of 16, 16 and 4 bytes.
    auto fnExpect = [](const std::string &strHexBytes) {
        std::string s;
        for (size_t n = 0; n < strHexBytes.size(); n += 32) {
            s += "\n    " + strHexBytes.substr(n, 32);
        }
        return s + "\n\n";
    };
    std::string strSentText = ReadWholeFile(strSent);
    std::string strReceivedText = ReadWholeFile(strReceived);
    std::smatch m;
    // The text before the colon is matched but not compared. The class [\s\S] is used for the rest
    // because a dot does not match line breaks in this regex grammar.
    ASSERT_TRUE(std::regex_match(strSentText, m, std::regex("([^\n]+): Sent 36 byte message([\\s\\S]*)")))
        << strSentText;
    EXPECT_EQ(m[2].str(), fnExpect(strHex));
    ASSERT_TRUE(std::regex_match(strReceivedText, m, std::regex("([^\n]+): Received 32 byte message([\\s\\S]*)")))
        << strReceivedText;
    // The sender counts and dumps the mark, the receiver does not: 36 against 32 bytes, so the
    // first 8 hex digits are left out here.
    EXPECT_EQ(m[2].str(), fnExpect(strHex.substr(8)));
    ObjRelease(oInfo);
    ObjRelease(oSend);
    ObjRelease(oReceive);
    ObjRelease(oXdr);
}

} // namespace
