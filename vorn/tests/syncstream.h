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
#include "streamcheck.h"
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

/* One directory entry with a name of type 0, as the transfer server lays it out. */
inline std::string DirectoryEntry(uint32_t ulInode, const std::string &strName)
{
    const size_t nPart = (strName.size() + 7) / 8 * 8;
    std::string str(32 + 8 + nPart, '\0');
    kt::PutLe32(str.data(), WEX_DIRENT_MAGIC_WORD);
    str[4] = 1; /* an entry */
    str[5] = 1; /* added */
    kt::PutLe16(str.data() + 6, static_cast<uint16_t>(str.size()));
    kt::PutLe32(str.data() + 8, ulInode);
    kt::PutLe32(str.data() + 12, 1);
    kt::PutLe32(str.data() + 16, 1); /* name mask: type 0 */
    str[20] = 1;
    kt::PutLe16(str.data() + 34, static_cast<uint16_t>(nPart + 8));
    kt::PutLe16(str.data() + 36, static_cast<uint16_t>(strName.size()));
    memcpy(str.data() + 40, strName.data(), strName.size());
    return str;
}

/*
 * An application transfer's stream: the root directory names GRAK_CONFIG_
 * (inode 300) beside another file (301); in the file phase the
 * configuration file (5000 bytes in two blocks) and the other file follow.
 * With bSplit the configuration file comes in two pieces, its second block
 * under sync number 102 (a place inside the file), and so do the other
 * file and the end header.
 */
inline std::string ConfigStream(std::string *pstrConfig, bool bSplit = false)
{
    std::string str = SyncStream({}, 0);
    str.resize(2 * WEX_STREAM_BLOCK); /* the start and the middle header */
    std::string strMiddle = str.substr(WEX_STREAM_BLOCK);
    str.resize(WEX_STREAM_BLOCK);
    WexHeaderS tRoot{};
    WexInodeS tDir{};
    tDir.ulFileType = WEX_FILE_TYPE_DIRECTORY;
    tDir.ulLinkCount = 2;
    tDir.ullSize = WEX_STREAM_BLOCK;
    tRoot.eType = eWexHeaderInode;
    tRoot.oInode = &tDir;
    tRoot.ulInode = 2;
    tRoot.ulGeneration = 1;
    tRoot.lFlags = WEX_HEADER_FLAG_FIRST | WEX_HEADER_FLAG_LAST;
    SyncHeader(&str, tRoot, 1);
    std::string strBlock = DirectoryEntry(301, "GRAK_CONFIG_.old") + DirectoryEntry(300, VN_GRAK_CONFIG_NAME);
    strBlock += std::string(4, '\0');
    kt::PutLe32(strBlock.data() + strBlock.size() - 4, WEX_DIRENT_MAGIC_WORD);
    strBlock.resize(WEX_STREAM_BLOCK, '\0');
    str += strBlock + strMiddle;
    *pstrConfig = StreamBlocks(2, 9).substr(0, 5000);
    for (uint32_t ulInode : {300u, 301u}) {
        WexHeaderS tHeader{};
        WexInodeS tInode{};
        tInode.ulFileType = WEX_FILE_TYPE_REGULAR;
        tInode.ulLinkCount = 1;
        tInode.ullSize = 5000;
        tHeader.eType = eWexHeaderInode;
        tHeader.eRestart = ulInode == 301 && bSplit ? 102 : 101;
        tHeader.oInode = &tInode;
        tHeader.ulInode = ulInode;
        tHeader.ulGeneration = 1;
        std::string strData = ulInode == 300 ? *pstrConfig : StreamBlocks(2, 10).substr(0, 5000);
        strData.resize(2 * WEX_STREAM_BLOCK, '\0');
        if (ulInode == 300 && bSplit) {
            tHeader.lFlags = WEX_HEADER_FLAG_FIRST;
            SyncHeader(&str, tHeader, 1);
            str += strData.substr(0, WEX_STREAM_BLOCK);
            tHeader.eRestart = 102;
            tHeader.lFlags = WEX_HEADER_FLAG_LAST;
            kt::PutLe32(tHeader.atData, 1);
            SyncHeader(&str, tHeader, 1);
            str += strData.substr(WEX_STREAM_BLOCK);
            continue;
        }
        tHeader.lFlags = WEX_HEADER_FLAG_FIRST | WEX_HEADER_FLAG_LAST;
        kt::PutLe32(tHeader.atData + 4, 1);
        SyncHeader(&str, tHeader, 2);
        str += strData;
    }
    WexHeaderS tEnd{};
    tEnd.eType = eWexHeaderEnd;
    tEnd.eRestart = bSplit ? 102 : 101;
    SyncHeader(&str, tEnd, 0);
    return str;
}

#endif
