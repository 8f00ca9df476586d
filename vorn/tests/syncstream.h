/*
 * syncstream.h - a transfer stream with several sync numbers, made with the
 * transfer server's header codec: a start header, the middle header (101),
 * then the pieces given, each a file header with its data blocks (a file
 * longer than one piece continues with a header whose first data-area word
 * is its start block), and the end header.
 */
#ifndef KT_VORN_TESTS_SYNCSTREAM_H
#define KT_VORN_TESTS_SYNCSTREAM_H

#include <cstdint>
#include <string>
#include <vector>

#include "coding.h"
#include "dumpfixture.h"
#include "wexstream.h"

/* The start reply's Hulm: what a restart must name again. */
constexpr uint32_t kSyncHulmId = 7, kSyncRootInode = 64, kSyncRootGeneration = 3;

struct SyncPiece {
    uint32_t ulSync;
    uint32_t ulInode;
    uint32_t ulStartBlock; /* 0 for a file's first piece */
    uint32_t ulBlocks;
};

inline void SyncHeader(std::string *pstr, const WexHeaderS &tHeader, uint32_t ulBlocks)
{
    WexChunkWordsT tWords{static_cast<uint32_t>(pstr->size() / WEX_STREAM_BLOCK), ulBlocks, ulBlocks};
    std::string strBlock(WEX_STREAM_BLOCK, '\0');
    WexHeaderEncode(&tHeader, &tWords, reinterpret_cast<ByteT *>(strBlock.data()), strBlock.size());
    *pstr += strBlock;
}

inline std::string SyncStream(const std::vector<SyncPiece> &vPieces, uint32_t ulEndSync)
{
    std::string str;
    WexHeaderS tStart{};
    tStart.eType = eWexHeaderStart;
    SyncHeader(&str, tStart, 0);
    WexStartReplyT tReply{};
    tReply.ulFlags = WEX_REPLY_FLAG_ALWAYS;
    tReply.ulHulmId = kSyncHulmId;
    tReply.ulRootInode = kSyncRootInode;
    tReply.ulRootGeneration = kSyncRootGeneration;
    tReply.ulSnapId = 11;
    tReply.strHost = "syncsource";
    tReply.strSource = "/data/tree";
    WexStartReplyEncode(&tReply, reinterpret_cast<ByteT *>(str.data()) + WEX_HEADER_AT_DATA_AREA,
                        WEX_HEADER_DATA_AREA_SIZE);
    WexHeaderS tMiddle{};
    tMiddle.eType = eWexHeaderMiddle;
    tMiddle.eRestart = 101;
    SyncHeader(&str, tMiddle, 0);
    uint32_t ulSeed = 0;
    for (const SyncPiece &p : vPieces) {
        WexHeaderS tHeader{};
        WexInodeS tInode{};
        tInode.ulFileType = WEX_FILE_TYPE_REGULAR;
        tInode.ulLinkCount = 1;
        tInode.ullSize = static_cast<uint64_t>(p.ulStartBlock + p.ulBlocks) * WEX_STREAM_BLOCK;
        tHeader.eType = eWexHeaderInode;
        tHeader.eRestart = p.ulSync;
        tHeader.oInode = &tInode;
        tHeader.ulInode = p.ulInode;
        tHeader.ulGeneration = 1;
        tHeader.lFlags = p.ulStartBlock == 0 ? WEX_HEADER_FLAG_FIRST : 0;
        for (uint32_t i = 0; i < p.ulBlocks; ++i) {
            kt::PutLe32(tHeader.atData + 4 * i, p.ulStartBlock + i);
        }
        SyncHeader(&str, tHeader, p.ulBlocks);
        str += StreamBlocks(p.ulBlocks, ++ulSeed);
    }
    WexHeaderS tEnd{};
    tEnd.eType = eWexHeaderEnd;
    tEnd.eRestart = ulEndSync;
    SyncHeader(&str, tEnd, 0);
    return str;
}

/*
 * Sync numbers 101 (middle header and a small file), 102 (a new file of 40
 * blocks in two pieces), 103 (its second piece: a block-level place, start
 * block 24), 104 (two files), 105 (a file and the end header).
 */
inline std::string CheckpointStream()
{
    return SyncStream({{101, 201, 0, 5}, {102, 202, 0, 24}, {103, 202, 24, 16}, {104, 203, 0, 20}, {104, 204, 0, 3},
                       {105, 205, 0, 17}},
                      105);
}

#endif
