/*
 * streamproto_test.cpp - the bulk moves of both ends over a connected pair:
 * the reader takes blocks and the closing word out of whatever pieces the
 * socket delivers, and stops short when the source closes inside a block;
 * the writer's queued blocks reach the destination whole and in order
 * across its buffer's boundary, with nothing held back after a flush.
 */
#include <gtest/gtest.h>

#include <string>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>
#include <vector>

#include "streamproto.h"

namespace {

/* Bytes that differ at every offset within a block and between blocks. */
std::string Pattern(size_t nSize)
{
    std::string str(nSize, '\0');
    for (size_t i = 0; i < nSize; ++i) {
        str[i] = static_cast<char>((i * 131 + i / 4096 * 7) & 0xFF);
    }
    return str;
}

struct Pair {
    int aiFd[2] = {-1, -1};
    Pair() { EXPECT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, aiFd), 0); }
    ~Pair()
    {
        for (int iFd : aiFd) {
            if (iFd >= 0) {
                close(iFd);
            }
        }
    }
};

TEST(StreamBulkTest, TheReaderTakesBlocksAndTheLastWordOutOfAnyPieces)
{
    /* 300 blocks (more than the buffer's 256) and a closing word, sent in pieces of these sizes in turn. */
    struct Case {
        const char *pstrName;
        std::vector<size_t> anPieces;
    } const atCases[] = {
        {"one byte at a time at first, then a block and one", {1, 1, 1, 4093, 4097}},
        {"pieces that end inside blocks", {4095, 4097, 12289, 5}},
        {"everything at once", {300 * 4096 + 4}},
        {"more than the buffer in one piece", {257 * 4096 + 1, 3}},
    };
    const size_t nSize = 300 * VN_BLOCK_SIZE + 4;
    const std::string strSent = Pattern(nSize);
    for (const Case &c : atCases) {
        SCOPED_TRACE(c.pstrName);
        Pair p;
        std::thread tSource([&] {
            size_t nAt = 0;
            for (size_t i = 0; nAt < nSize; ++i) {
                const size_t n = std::min(c.anPieces[i % c.anPieces.size()], nSize - nAt);
                ASSERT_EQ(vn_write_full(p.aiFd[1], strSent.data() + nAt, n), 1);
                nAt += n;
            }
            shutdown(p.aiFd[1], SHUT_WR);
        });
        rpl_Session s;
        s.src_fd = p.aiFd[0];
        std::string strTaken;
        unsigned char abBlock[VN_BLOCK_SIZE];
        for (int i = 0; i < 300; ++i) {
            ASSERT_EQ(vn_read_buffered(&s, abBlock, sizeof abBlock), 1) << "block " << i;
            strTaken.append(reinterpret_cast<char *>(abBlock), sizeof abBlock);
        }
        unsigned char abWord[4];
        EXPECT_EQ(vn_read_buffered(&s, abWord, sizeof abWord), 1);
        strTaken.append(reinterpret_cast<char *>(abWord), sizeof abWord);
        EXPECT_EQ(vn_read_buffered(&s, abWord, 1), 0) << "the source closed after its word";
        s.src_fd = -1;
        tSource.join();
        EXPECT_TRUE(strTaken == strSent);
    }

    /* A source that closes inside the second block: the first is whole, the second short. */
    Pair p;
    const std::string strShort = Pattern(VN_BLOCK_SIZE + 100);
    ASSERT_EQ(vn_write_full(p.aiFd[1], strShort.data(), strShort.size()), 1);
    shutdown(p.aiFd[1], SHUT_WR);
    rpl_Session s;
    s.src_fd = p.aiFd[0];
    unsigned char abBlock[VN_BLOCK_SIZE];
    EXPECT_EQ(vn_read_buffered(&s, abBlock, sizeof abBlock), 1);
    EXPECT_EQ(std::string(reinterpret_cast<char *>(abBlock), sizeof abBlock), strShort.substr(0, VN_BLOCK_SIZE));
    EXPECT_EQ(vn_read_buffered(&s, abBlock, sizeof abBlock), 0);
    s.src_fd = -1;
}

TEST(StreamBulkTest, TheWritersQueuedBlocksArriveWholeAndInOrder)
{
    /* Counts of blocks queued before a flush: under, at and over the buffer's 256. */
    for (size_t nBlocks : {1u, 255u, 256u, 257u, 600u}) {
        SCOPED_TRACE(nBlocks);
        Pair p;
        const std::string strBlocks = Pattern(nBlocks * VN_BLOCK_SIZE);
        std::string strReceived;
        std::thread tDestination([&] {
            char ac[65536];
            ssize_t n;
            while ((n = read(p.aiFd[1], ac, sizeof ac)) > 0) {
                strReceived.append(ac, static_cast<size_t>(n));
            }
        });
        rpl_Session s;
        s.client_fd = p.aiFd[0];
        for (size_t i = 0; i < nBlocks; ++i) {
            ASSERT_TRUE(vn_queue_block(&s, reinterpret_cast<const unsigned char *>(strBlocks.data()) + i * VN_BLOCK_SIZE,
                                       "write to destination"));
        }
        EXPECT_TRUE(vn_flush_blocks(&s, "write to destination"));
        EXPECT_TRUE(vn_flush_blocks(&s, "write to destination")) << "an empty flush sends nothing and succeeds";
        shutdown(p.aiFd[0], SHUT_WR);
        tDestination.join();
        s.client_fd = -1;
        EXPECT_TRUE(strReceived == strBlocks) << strReceived.size() << " bytes";
    }

    /* A destination that is gone: the flush fails with the send's message, never as success. */
    Pair p;
    close(p.aiFd[1]);
    p.aiFd[1] = -1;
    rpl_Session s;
    s.client_fd = p.aiFd[0];
    const std::string strBlock = Pattern(VN_BLOCK_SIZE);
    testing::internal::CaptureStderr();
    bool bOk = vn_queue_block(&s, reinterpret_cast<const unsigned char *>(strBlock.data()), "write to destination") &&
               vn_flush_blocks(&s, "write to destination");
    const std::string strErr = testing::internal::GetCapturedStderr();
    s.client_fd = -1;
    EXPECT_FALSE(bOk);
    EXPECT_EQ(strErr, "Bad write to destination: Broken pipe\n");
}

} // namespace
