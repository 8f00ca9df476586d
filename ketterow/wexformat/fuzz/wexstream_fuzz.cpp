/*
 * The chunk-stream decoders on untrusted bytes.  The first byte chooses
 * what the rest is: a header block, a whole chunk, a directory block, a
 * compressed frame (inflated, then decoded as a chunk) or a start reply.
 * Whatever the input, nothing is read outside it, no frame inflates past
 * the largest chunk, and whatever decodes encodes again to bytes that
 * decode to the same thing.
 */
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "context.h"
#include "wexstream.h"

namespace {

void Check(bool b)
{
    if (!b) {
        abort();
    }
}

void Header(const std::vector<uint8_t> &ab)
{
    WexHeaderO o = nullptr;
    if (WexHeaderDecode(&o, ab.data(), ab.size(), nullptr) != eWexStreamOk) {
        Check(o == nullptr);
        return;
    }
    WexChunkWordsT tWords{o->ulBlock, o->ulBlocksUntilNextHeader, o->ulValidDataEntries};
    std::vector<uint8_t> abAgain(WEX_STREAM_BLOCK);
    Check(WexHeaderEncode(o, &tWords, abAgain.data(), abAgain.size()) == eWexStreamOk);
    WexHeaderO oAgain = nullptr;
    Check(WexHeaderDecode(&oAgain, abAgain.data(), abAgain.size(), nullptr) == eWexStreamOk);
    Check(oAgain->eType == o->eType && oAgain->lFlags == o->lFlags && oAgain->ulInode == o->ulInode &&
          oAgain->ulValidDataEntries == o->ulValidDataEntries && oAgain->ulHoleEntries == o->ulHoleEntries &&
          memcmp(oAgain->atHoles, o->atHoles, sizeof o->atHoles) == 0);
    ObjRelease(oAgain);
    ObjRelease(o);
}

void Chunk(const std::vector<uint8_t> &ab)
{
    WexHeaderO o = nullptr;
    if (WexChunkDecode(&o, ab.data(), ab.size(), nullptr) == eWexStreamOk) {
        Check(ab.size() == WEX_STREAM_BLOCK * (1 + static_cast<size_t>(o->ulBlocksUntilNextHeader)));
        ObjRelease(o);
    }
}

void Directory(std::vector<uint8_t> ab)
{
    ab.resize(WEX_STREAM_BLOCK, 0);
    std::vector<WexDirectoryEntryT> v;
    size_t nOffset = 0;
    WexDirectoryBlockDecode(ab.data(), ab.size(), &v, &nOffset);
    Check(nOffset <= WEX_STREAM_BLOCK && v.size() <= WEX_STREAM_BLOCK / WEX_DIRENT_AT_NAME);
    /* The entries read encode again into one block. */
    std::vector<uint8_t> abAgain(WEX_STREAM_BLOCK);
    size_t nAt = 0;
    for (const WexDirectoryEntryT &t : v) {
        Check(WexDirectoryBlockAppend(abAgain.data(), &nAt, t.ulInode, t.ulGeneration, t.ulAction, t.strName.data(),
                                      t.strName.size()));
    }
}

void Frame(const std::vector<uint8_t> &ab)
{
    std::vector<uint8_t> abChunk;
    if (WexFrameInflate(ab.data(), ab.size(), &abChunk) == eWexStreamOk) {
        Check(abChunk.size() <= WEX_STREAM_MAX_CHUNK && abChunk.size() % WEX_STREAM_BLOCK == 0);
        Chunk(abChunk);
    } else {
        Check(abChunk.empty());
    }
}

void Reply(std::vector<uint8_t> ab)
{
    ab.resize(WEX_HEADER_DATA_AREA_SIZE, 0);
    WexStartReplyT t;
    if (WexStartReplyDecode(&t, ab.data(), ab.size()) != eWexStreamOk) {
        return;
    }
    std::vector<uint8_t> abAgain(WEX_HEADER_DATA_AREA_SIZE);
    Check(WexStartReplyEncode(&t, abAgain.data(), abAgain.size()) == eWexStreamOk);
    WexStartReplyT tAgain;
    Check(WexStartReplyDecode(&tAgain, abAgain.data(), abAgain.size()) == eWexStreamOk);
    Check(tAgain.strHost == t.strHost && tAgain.strSource == t.strSource && tAgain.ulFlags == t.ulFlags &&
          tAgain.ullRestartPosition == t.ullRestartPosition);
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *pData, size_t nSize)
{
    static bool bReady = ContextInitialize() != FALSE;
    Check(bReady);
    if (nSize < 1) {
        return 0;
    }
    /* An exact-size copy: a read past the input is a read past this vector. */
    std::vector<uint8_t> ab(pData + 1, pData + nSize);
    switch (pData[0] % 5) {
    case 0:
        Header(ab);
        break;
    case 1:
        Chunk(ab);
        break;
    case 2:
        Directory(ab);
        break;
    case 3:
        Frame(ab);
        break;
    default:
        Reply(ab);
        break;
    }
    return 0;
}
