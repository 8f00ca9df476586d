/*
 * wexzlib.cpp - the compressed file container (layout in wexzlib.h): the
 * writer that packs files and serialized objects chunk by chunk, and the
 * reader that extracts every stored file into a directory.
 *
 * The writer keeps one file pending at a time: its header and a 64 KiB
 * buffer.  Chunks go to a temporary data file as soon as they are complete;
 * a file that fails half-way is dropped again (its chunks are cut off the
 * temporary file), so the chunks always match the finished headers.
 *
 * The reader trusts nothing it reads: the header list is bounded by the
 * file, every header is checked (class, shape, leaf name, chunk list and
 * lengths) and the chunk lengths together must account for exactly the
 * bytes behind the header list before the first file is written.  A stored
 * name is reduced to a leaf and opened with O_NOFOLLOW under the target
 * directory.  A file whose extraction fails is removed again.
 */
#include "wexzlib.h"

#include <cerrno>
#include <climits>
#include <cstring>
#include <fcntl.h>
#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>
#include <zlib.h>

#include "context.h"
#include "filetmp.h"
#include "mem.h"
#include "objserial.h"
#include "objwrap.h"
#include "strbase.h"
#include "trace.h"

KT_TRACE_MODULE("WEXZLIB")

struct WexZlibPendingFileHeaderS {
    // The pending file holds its own reference here until WexCrushbox's last piece moves the
    // header into oHeaders. FeedPiece installs a pending file only once this is set, which is why
    // other functions read the name through it without a test.
    WexZlibFileHeaderO oHeader = nullptr;
    // Bytes waiting in acBuffer, from 0 up to and including WEX_ZLIB_CHUNK_SIZE. A full buffer may
    // stay waiting: it is compressed only when more data arrives or the file ends.
    long lBufLen = 0;
    ByteT acBuffer[WEX_ZLIB_CHUNK_SIZE];
    off_t llDataStart = 0; /* size of the temporary data file when this file began */
};

// State of one container being written, from WexZlibInitializeMode until WexZlibFinalize or
// WexZlibCleanupContext. The order of oHeaders must match the order of the chunks in the temporary
// file, because the container stores no offsets. The members start out as null, -1 or false so
// that cleanup can run on a half-built context and release just what was obtained.
struct WexZlibContextS {
    ListO oHeaders = nullptr;
    char *pstrTempCompressFile = nullptr;
    int tTempFileHandle = -1;
    int tOutputFileHandle = -1;
    // Null between files. At most one file can be pending, so callers have to finish one file
    // before they start the next.
    WexZlibPendingFileHeaderS *oPendingChunkHeader = nullptr;
    // Doubles as a failure flag: -1 means that chunks of a dropped file could not be cut off.
    // CompressChunk and WexZlibFinalize then refuse to go on.
    off_t llDataSize = 0;             /* bytes written to the temporary data file */
    std::vector<Bytef> vCompressBuffer;
    // zlib keeps a pointer back to this struct in its internal state, so the stream must stay at
    // one address while it is in use. The context lives on the heap and is handled by pointer,
    // which keeps that true.
    z_stream tDeflate{};              /* one deflate state, reset for every chunk */
    bool bDeflateReady = false;
};

namespace {

// Passing a null pointer to %s is undefined, so names that may be null go through here before they
// are traced.
const char *Show(const char *pstrText)
{
    return pstrText != nullptr ? pstrText : "(null)";
}

// Repeats a system call that a signal interrupted. It fits only calls that report failure as -1
// with errno set, such as open, read, write and fsync.
template <typename F> auto RetryEintr(F fnCall) -> decltype(fnCall())
{
    decltype(fnCall()) tResult;
    do {
        tResult = fnCall();
    } while (tResult == -1 && errno == EINTR);
    return tResult;
}

// write() may take fewer bytes than asked, so the loop moves on by what was accepted. A length of
// 0 succeeds without any call. A result of 0 for a non-empty request counts as failure, as it
// would otherwise loop forever.
bool WriteAll(int iFd, const void *pData, size_t lLength)
{
    const auto *pc = static_cast<const char *>(pData);
    while (lLength > 0) {
        ssize_t n = RetryEintr([&] { return write(iFd, pc, lLength); });
        if (n <= 0) {
            return false;
        }
        pc += n;
        lLength -= static_cast<size_t>(n);
    }
    return true;
}

/* Reads until lLength bytes or the end of the file; -1 on a read error. */
ssize_t ReadFull(int iFd, void *pData, size_t lLength)
{
    auto *pc = static_cast<char *>(pData);
    size_t lDone = 0;
    while (lDone < lLength) {
        ssize_t n = RetryEintr([&] { return read(iFd, pc + lDone, lLength - lDone); });
        if (n < 0) {
            return -1;
        }
        if (n == 0) {
            break;
        }
        lDone += static_cast<size_t>(n);
    }
    return static_cast<ssize_t>(lDone);
}

// The text behind the last slash: "logs/a.txt" gives "a.txt", and "logs/" gives an empty string,
// which IsLeafName then refuses. Writer and reader both use it, so a stored name is reduced in the
// same way on both sides.
std::string LastComponent(const char *pstrName)
{
    const char *pstrSlash = strrchr(pstrName, '/');
    return pstrSlash != nullptr ? std::string(pstrSlash + 1) : std::string(pstrName);
}

bool IsLeafName(const std::string &strName)
{
    return !strName.empty() && strName != "." && strName != ".." && strName.find('/') == std::string::npos;
}

// NewHeader and WexZlibUncompress call this for its effect and ignore the result: the class
// template is set up before a header is created or rebuilt from bytes.
ObjTemplateT HeaderTemplate()
{
    ObjTemplateT tTemplate = nullptr;
    ObjTemplateCreate(&tTemplate, WexZlibFileHeaderS, WEX_ZLIB_FILE_HEADER_MAGIC, WEX_ZLIB_FILE_HEADER_DESCRIPTOR,
                      nullptr);
    return tTemplate;
}

// Returns a header with its name copied and an empty chunk list, or null. The caller owns the
// result and has to release it.
WexZlibFileHeaderO NewHeader(const std::string &strName)
{
    HeaderTemplate();
    WexZlibFileHeaderO oHeader = ObjNew(WexZlibFileHeaderS, WEX_ZLIB_FILE_HEADER_MAGIC,
                                        WEX_ZLIB_FILE_HEADER_DESCRIPTOR, nullptr, MemGetDefaultPoolId());
    if (oHeader == nullptr) {
        return nullptr;
    }
    oHeader->pstrFileName = StrDuplicateIntoPool(strName.c_str(), MemGetDefaultPoolId());
    oHeader->oChunkLengths = ListNewFromPool(OBJ_INTEGER_MAGIC, MemGetDefaultPoolId());
    // Either allocation may have failed, so the half-filled header is released as a whole rather
    // than handed out without a name or a list.
    if (oHeader->pstrFileName == nullptr || oHeader->oChunkLengths == nullptr) {
        ObjRelease(oHeader);
        return nullptr;
    }
    return oHeader;
}

/* Drops the pending file and cuts its chunks off the temporary data file. */
void DiscardPending(WexZlibContextT tContext)
{
    WexZlibPendingFileHeaderS *ptPending = tContext->oPendingChunkHeader;
    if (ptPending == nullptr) {
        return;
    }
    TraceMessageInline(1, 0, eTraceLevelNormal, "Dropping unfinished file %s",
                       ptPending->oHeader != nullptr ? Show(ptPending->oHeader->pstrFileName) : "(null)");
    // Nothing needs cutting if no chunk of this file was counted. This also covers a context
    // already at -1: a file begun then has llDataStart -1 as well, so the two are equal and the
    // failure flag stays.
    if (tContext->llDataSize != ptPending->llDataStart) {
        // ftruncate does not move the file position. Without the lseek the next chunk would be
        // written at the old offset, leaving a gap of zero bytes that no header accounts for.
        if (ftruncate(tContext->tTempFileHandle, ptPending->llDataStart) == 0 &&
            lseek(tContext->tTempFileHandle, ptPending->llDataStart, SEEK_SET) == ptPending->llDataStart) {
            tContext->llDataSize = ptPending->llDataStart;
        } else {
            /* The chunks cannot be taken back: no container may be made from this context. */
            TraceMessageInline(2, errno, eTraceLevelAlways, "Failed to drop the chunks of an unfinished file");
            tContext->llDataSize = -1;
        }
    }
    ObjRelease(ptPending->oHeader);
    delete ptPending;
    tContext->oPendingChunkHeader = nullptr;
}

/* Drops the pending file when it is the one stored under this name (and not another caller's). */
void DiscardPendingNamed(WexZlibContextT tContext, const char *pstrName)
{
    WexZlibPendingFileHeaderS *ptPending = tContext->oPendingChunkHeader;
    // The caller's name may be a path while the header holds a leaf, so the path is reduced before
    // comparing. A call refused because another file is pending must not destroy that other file,
    // and the name test prevents it.
    if (ptPending != nullptr && LastComponent(pstrName) == Show(ptPending->oHeader->pstrFileName)) {
        DiscardPending(tContext);
    }
}

/* Compresses lLength bytes as one chunk of the pending file. */
bool CompressChunk(WexZlibContextT tContext, const ByteT *pData, long lLength)
{
    WexZlibFileHeaderO oHeader = tContext->oPendingChunkHeader->oHeader;
    // Room for data that does not shrink, since deflate can make its output slightly larger than
    // the input. An empty chunk gets 12 bytes and a full one of 65536 gets 131084. The buffer only
    // grows and is reused for later chunks.
    uLongf lDestLength = static_cast<uLongf>(2 * lLength + 12);
    if (tContext->vCompressBuffer.size() < lDestLength) {
        tContext->vCompressBuffer.resize(lDestLength);
    }
    /* The stream zlib's compress() makes, without setting a deflate state up for every chunk. */
    z_stream &tStream = tContext->tDeflate;
    // The first chunk sets the state up and later ones just reset it, which also puts total_out
    // back to 0. Each chunk is thus a complete zlib stream that can be inflated without its
    // neighbours.
    int iRc = tContext->bDeflateReady ? deflateReset(&tStream) : deflateInit(&tStream, Z_DEFAULT_COMPRESSION);
    // Once true it stays true even if a later reset fails, so that cleanup still calls deflateEnd
    // on the allocated state.
    tContext->bDeflateReady = tContext->bDeflateReady || iRc == Z_OK;
    if (iRc == Z_OK) {
        tStream.next_in = const_cast<Bytef *>(pData);
        tStream.avail_in = static_cast<uInt>(lLength);
        tStream.next_out = tContext->vCompressBuffer.data();
        tStream.avail_out = static_cast<uInt>(lDestLength);
        // Z_FINISH asks for the whole stream in one call. Any result but Z_STREAM_END, including
        // Z_OK when the output room ran out, means the chunk is incomplete and must not be
        // written.
        iRc = deflate(&tStream, Z_FINISH);
    }
    if (iRc != Z_STREAM_END) {
        TraceMessageInline(3, iRc, eTraceLevelAlways, "Failed to compress buffer");
        return false;
    }
    lDestLength = static_cast<uLongf>(tStream.total_out);
    // The header keeps both totals in 32-bit fields. The sums are made in 64 bits so that the test
    // itself cannot wrap, and they are tested before the chunk is written, so an oversized file
    // adds no more data.
    if (static_cast<int64_t>(oHeader->lCompressedLength) + static_cast<int64_t>(lDestLength) > INT32_MAX ||
        static_cast<int64_t>(oHeader->lUncompressedLength) + lLength > INT32_MAX) {
        TraceMessageInline(4, 0, eTraceLevelAlways, "File %s is too large for WexZlib", Show(oHeader->pstrFileName));
        return false;
    }
    if (tContext->llDataSize < 0 ||
        !WriteAll(tContext->tTempFileHandle, tContext->vCompressBuffer.data(), lDestLength)) {
        TraceMessageInline(5, errno, eTraceLevelAlways, "Compression failed");
        return false;
    }
    // Counted before the length is put in the list. If the list step fails, DiscardPending sees
    // that the size has moved past llDataStart and cuts this chunk off too.
    tContext->llDataSize += static_cast<off_t>(lDestLength);
    ObjIntegerO oLength = ObjIntegerNew(static_cast<long>(lDestLength));
    // After a successful push the integer is not released here, unlike the header after
    // ListAddLastItem in FeedPiece. Only a failed push leaves it to this function.
    if (oLength == nullptr || !ListPushLastItem(oHeader->oChunkLengths, &oLength)) {
        ObjRelease(oLength);
        TraceMessageInline(5, 0, eTraceLevelAlways, "Compression failed");
        return false;
    }
    // The three totals change together and only after the bytes and the list entry are in place.
    // The reader compares them with the chunk list and refuses a header where they disagree.
    oHeader->lChunkCount++;
    oHeader->lCompressedLength += static_cast<int32_t>(lDestLength);
    oHeader->lUncompressedLength += static_cast<int32_t>(lLength);
    return true;
}

// Adds a piece to the pending file, opening one if none is pending, and closes it when bLast is
// set. It returns false without cleaning up after itself: WexCrushboxInChunks then drops the file.
// Pieces of one file must come in order and under names with the same last component.
bool FeedPiece(WexZlibContextT tContext, const char *pstrName, const ByteT *pPiece, long lLength, bool bLast)
{
    TraceMessageInline(6, 0, eTraceLevelLibVerbose, "WexCrushboxInChunks(%s, %ld, %s)", Show(pstrName), lLength,
                       bLast ? "last" : "more");
    std::string strLeaf = LastComponent(pstrName);
    if (!IsLeafName(strLeaf)) {
        TraceMessageInline(7, 0, eTraceLevelAlways, "Invalid file name %s for WexZlib", Show(pstrName));
        return false;
    }
    WexZlibPendingFileHeaderS *ptPending = tContext->oPendingChunkHeader;
    // A new name is no signal that the previous file is complete: that file must first get its
    // last piece. Until then a piece for any other name is refused.
    if (ptPending != nullptr && strLeaf != ptPending->oHeader->pstrFileName) {
        TraceMessageInline(8, 0, eTraceLevelAlways, "Current and pending headers differ");
        return false;
    }
    if (ptPending == nullptr) {
        ptPending = new WexZlibPendingFileHeaderS;
        ptPending->oHeader = NewHeader(strLeaf);
        // Remembers where this file's chunks begin, before any of them is written, so that
        // DiscardPending knows where to cut.
        ptPending->llDataStart = tContext->llDataSize;
        if (ptPending->oHeader == nullptr) {
            delete ptPending;
            TraceMessageInline(9, 0, eTraceLevelAlways, "Failed to add file header for file %s", strLeaf.c_str());
            return false;
        }
        tContext->oPendingChunkHeader = ptPending;
    }

    // Small pieces are gathered so that they share a chunk. Two pieces of 30000 and 35000 bytes
    // make 65000 and stay in the buffer; a third of 1000 would make 66000, over 65536, and takes
    // the other branch.
    if (ptPending->lBufLen + lLength <= WEX_ZLIB_CHUNK_SIZE) {
        // An empty piece may come with a null pointer, which must not be handed to memcpy.
        if (lLength > 0) {
            memcpy(ptPending->acBuffer + ptPending->lBufLen, pPiece, static_cast<size_t>(lLength));
        }
        ptPending->lBufLen += lLength;
    } else {
        // The buffered bytes precede this piece in the file, so they go out first, as a chunk that
        // may be shorter than 64 KiB. With 40000 bytes waiting and 30000 arriving, 40000 become
        // one chunk and 30000 are buffered.
        if (ptPending->lBufLen > 0) {
            if (!CompressChunk(tContext, ptPending->acBuffer, ptPending->lBufLen)) {
                TraceMessageInline(10, 0, eTraceLevelAlways, "Failed to compress buffered data chunk");
                return false;
            }
            ptPending->lBufLen = 0;
        }
        // Full chunks are compressed straight from the caller's memory. The test is "greater
        // than", so 1 to 65536 bytes are left for the buffer: a piece of 150000 gives two chunks
        // and leaves 18928, while one of 131072 gives one chunk and leaves 65536.
        while (lLength > WEX_ZLIB_CHUNK_SIZE) {
            if (!CompressChunk(tContext, pPiece, WEX_ZLIB_CHUNK_SIZE)) {
                TraceMessageInline(10, 0, eTraceLevelAlways, "Failed to compress buffered data chunk");
                return false;
            }
            pPiece += WEX_ZLIB_CHUNK_SIZE;
            lLength -= WEX_ZLIB_CHUNK_SIZE;
        }
        memcpy(ptPending->acBuffer, pPiece, static_cast<size_t>(lLength));
        ptPending->lBufLen = lLength;
    }

    if (bLast) {
        // Runs even when the buffer is empty. An empty file thus gets one chunk that holds zero
        // bytes, which it needs because CheckedChunks refuses a header without chunks.
        if (!CompressChunk(tContext, ptPending->acBuffer, ptPending->lBufLen)) {
            TraceMessageInline(10, 0, eTraceLevelAlways, "Failed to compress buffered data chunk");
            return false;
        }
        ptPending->lBufLen = 0;
        if (!ListAddLastItem(tContext->oHeaders, ptPending->oHeader)) {
            TraceMessageInline(9, 0, eTraceLevelAlways, "Failed to add file header for file %s", strLeaf.c_str());
            return false;
        }
        // The header list keeps the header from here on, so the pending file gives up its own
        // reference. If adding failed, the pending file is still in place and DiscardPending
        // releases the header and cuts off the chunks.
        ObjRelease(ptPending->oHeader);
        delete ptPending;
        tContext->oPendingChunkHeader = nullptr;
    }
    return true;
}

/* ---- The reader's checks ---------------------------------------------------- */

/* The stored chunk lengths of a header, or an empty vector with the reason in *pstrWhy. */
std::vector<long> CheckedChunks(void *oItem, std::string *pstrWhy)
{
    std::vector<long> vLengths;
    // The type has to be settled before the cast below, since the list comes from file contents
    // and an item could be of another class. The descriptor must match as well as the magic.
    if (!ObjCheckType(oItem, WEX_ZLIB_FILE_HEADER_MAGIC) ||
        strcmp(ObjGetDescriptor(oItem), WEX_ZLIB_FILE_HEADER_DESCRIPTOR) != 0) {
        *pstrWhy = "not a compressed file header";
        return vLengths;
    }
    auto *oHeader = static_cast<WexZlibFileHeaderO>(oItem);
    if (oHeader->pstrFileName == nullptr || !IsLeafName(LastComponent(oHeader->pstrFileName))) {
        *pstrWhy = "invalid file name";
        return vLengths;
    }
    ListO oChunks = oHeader->oChunkLengths;
    // At least one chunk is required. That also lets an empty result mean failure, because an
    // accepted header yields one length or more.
    if (oChunks == nullptr || !ObjCheckType(oChunks, LIST_MAGIC) || oChunks->lItemCount <= 0) {
        *pstrWhy = "Compression error, no chunks to uncompress";
        return vLengths;
    }
    if (oChunks->lItemCount != oHeader->lChunkCount) {
        *pstrWhy = "chunk count differs from its chunk list";
        return vLengths;
    }
    // Summed in 64 bits, so that a long list of chunks cannot wrap round to the 32-bit total in
    // the header.
    int64_t llSum = 0;
    for (ListNodeO oNode = oChunks->oFirst; oNode != nullptr; oNode = oNode->oNext) {
        if (!ObjCheckType(oNode->oData, OBJ_INTEGER_MAGIC)) {
            *pstrWhy = "chunk length is not an integer";
            return std::vector<long>();
        }
        long lLength = ObjGetInteger(oNode->oData);
        // The upper bound is the size of the read buffer in WexZlibUncompress, so ExtractOne can
        // read any accepted length into it. Zero is refused because even an empty chunk is a zlib
        // stream of several bytes.
        if (lLength < 1 || lLength > WEX_ZLIB_MAX_STORED_CHUNK) {
            *pstrWhy = "chunk length " + std::to_string(lLength) + " out of range";
            return std::vector<long>();
        }
        vLengths.push_back(lLength);
        llSum += lLength;
    }
    // The nodes actually walked are counted against lItemCount, which is itself just a stored
    // number. The sum must agree too: lengths of 900 and 700 need a compressed length of 1600.
    if (static_cast<long>(vLengths.size()) != oChunks->lItemCount || llSum != oHeader->lCompressedLength) {
        *pstrWhy = "chunk lengths do not add up to the compressed length";
        return std::vector<long>();
    }
    // A chunk inflates to at most 64 KiB, so three chunks can account for no more than 196608
    // bytes. The exact length is compared in ExtractOne once the data has been inflated.
    if (oHeader->lUncompressedLength < 0 ||
        static_cast<int64_t>(oHeader->lUncompressedLength) > static_cast<int64_t>(vLengths.size()) * WEX_ZLIB_CHUNK_SIZE) {
        *pstrWhy = "uncompressed length out of range";
        return std::vector<long>();
    }
    return vLengths;
}

/* Writes one stored file; a failure removes what was written of it. */
/* One inflate state for a whole extraction, reset for every chunk. */
class Inflater {
public:
    Inflater() : m_bReady(inflateInit(&m_tStream) == Z_OK) {}
    ~Inflater()
    {
        if (m_bReady) {
            inflateEnd(&m_tStream);
        }
    }
    // Not copyable: the inflate state points back to its own z_stream, and two owners would each
    // call inflateEnd on it.
    Inflater(const Inflater &) = delete;
    Inflater &operator=(const Inflater &) = delete;

    /* Inflates one complete stream that must fill all of pIn; the zlib code on failure. */
    int Chunk(Bytef *pIn, uLong lIn, Bytef *pOut, uLong lOutRoom, uLong *plOut)
    {
        // The reset clears what the previous chunk left behind, including total_out, so the length
        // reported below is that of this chunk alone. It also means a chunk can be tried after an
        // earlier one failed.
        if (!m_bReady || inflateReset(&m_tStream) != Z_OK) {
            return Z_MEM_ERROR;
        }
        m_tStream.next_in = pIn;
        m_tStream.avail_in = static_cast<uInt>(lIn);
        m_tStream.next_out = pOut;
        m_tStream.avail_out = static_cast<uInt>(lOutRoom);
        int iRc = inflate(&m_tStream, Z_FINISH);
        // Both conditions matter. The stream must have reached its end, and no input may be left,
        // so a stored length that covers more than the stream is refused.
        if (iRc == Z_STREAM_END && m_tStream.avail_in == 0) {
            *plOut = m_tStream.total_out;
            return Z_OK;
        }
        /* Ended early, output beyond the chunk size, or bytes behind the stream's end. */
        return iRc == Z_STREAM_END || iRc == Z_OK || iRc == Z_NEED_DICT ? Z_DATA_ERROR : iRc;
    }

private:
    // Must stay declared before m_bReady. Members are initialized in this order, so the stream is
    // zeroed first and inflateInit in the initializer of m_bReady then works on it. Swapped, the
    // zeroing would wipe the prepared state.
    z_stream m_tStream{};
    bool m_bReady;
};

// Expects the container to be positioned at this file's first chunk and, on success, leaves it at
// the first chunk of the next. Files therefore have to be extracted in header order. The two
// buffers and the inflater are lent by the caller and used again for each file.
bool ExtractOne(int iContainer, WexZlibFileHeaderO oHeader, const std::vector<long> &vLengths,
                const std::string &strDirectory, std::vector<Bytef> &vIn, std::vector<Bytef> &vOut,
                Inflater &tInflater)
{
    std::string strTarget = strDirectory + "/" + LastComponent(oHeader->pstrFileName);
    // An existing regular file of that name is emptied and overwritten. A symbolic link as the
    // last component makes the open fail.
    int iOut = RetryEintr(
        [&] { return open(strTarget.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0644); });
    if (iOut < 0) {
        TraceMessageInline(20, errno, eTraceLevelAlways, "Failed to open uncompress file %s for writing",
                           strTarget.c_str());
        return false;
    }
    bool bOk = true;
    int64_t llWritten = 0;
    for (long lLength : vLengths) {
        // A short read is a failure too, not just -1: it means that the container ends inside a
        // chunk, for instance because it was cut after its size was taken.
        if (ReadFull(iContainer, vIn.data(), static_cast<size_t>(lLength)) != lLength) {
            TraceMessageInline(21, errno, eTraceLevelAlways, "Failed to read uncompressed data");
            bOk = false;
        } else {
            uLong lOut = 0;
            int iRc = tInflater.Chunk(vIn.data(), static_cast<uLong>(lLength), vOut.data(), vOut.size(), &lOut);
            if (iRc != Z_OK) {
                TraceMessageInline(22, iRc, eTraceLevelAlways, "Uncompress error %d", iRc);
                bOk = false;
            } else if (!WriteAll(iOut, vOut.data(), lOut)) {
                TraceMessageInline(23, errno, eTraceLevelAlways, "Failed to write uncompressed data");
                bOk = false;
            } else {
                llWritten += static_cast<int64_t>(lOut);
            }
        }
        if (!bOk) {
            TraceMessageInline(24, 0, eTraceLevelAlways, "Decompression failed");
            break;
        }
    }
    // The chunk checks cover only compressed sizes. This compares what really came out with the
    // header, so chunks that inflate properly but to the wrong total still fail the file.
    if (bOk && llWritten != oHeader->lUncompressedLength) {
        TraceMessageInline(25, 0, eTraceLevelAlways, "Uncompressed length of %s is %lld, its header says %ld",
                           strTarget.c_str(), static_cast<long long>(llWritten),
                           static_cast<long>(oHeader->lUncompressedLength));
        bOk = false;
    }
    // The close stands first in the condition so that it happens on every path. Its result counts
    // because some file systems report a write error only here; after an earlier failure it is not
    // reported again.
    if (close(iOut) != 0 && bOk) {
        TraceMessageInline(23, errno, eTraceLevelAlways, "Failed to write uncompressed data");
        bOk = false;
    }
    if (!bOk) {
        unlink(strTarget.c_str());
    }
    return bOk;
}

} // namespace

/* ============================================================== the writer */

BooleanT WexZlibInitialize(WexZlibContextT *ptContext, const char *pstrOutputFile)
{
    return WexZlibInitializeMode(ptContext, pstrOutputFile, 0644);
}

// Creates the output file and the temporary data file and hands back a new context. The output
// name must not exist yet. An early refusal of the arguments leaves *ptContext as it was, while
// later failures leave it null.
BooleanT WexZlibInitializeMode(WexZlibContextT *ptContext, const char *pstrOutputFile, mode_t tMode)
{
    TraceMessageInline(30, 0, eTraceLevelLibNormal, "WexZlibInitialize(%s)", Show(pstrOutputFile));
    struct stat tInfo;
    // lstat does not follow links, so a dangling symbolic link counts as existing as well. The
    // O_EXCL in the open below decides for good if the name appears between the two calls.
    if (ptContext == nullptr || pstrOutputFile == nullptr || *pstrOutputFile == '\0' ||
        lstat(pstrOutputFile, &tInfo) == 0) {
        TraceMessageInline(31, 0, eTraceLevelAlways, "Invalid output file for WexZlibInitialize");
        return FALSE;
    }
    *ptContext = nullptr;
    int iOut = RetryEintr(
        [&] { return open(pstrOutputFile, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, tMode & 0666); });
    if (iOut < 0) {
        int iErr = errno;
        if (iErr == EEXIST) {
            TraceMessageInline(31, 0, eTraceLevelAlways, "Invalid output file for WexZlibInitialize");
        } else {
            TraceMessageInline(32, iErr, eTraceLevelAlways, "Failed to open output file for WexZlib (%s)",
                               strerror(iErr));
        }
        return FALSE;
    }
    // The mode given to open is reduced by the process umask. With a umask of 077 a requested 0640
    // would become 0600, and this call sets 0640 after all. The mask 0666 removes execute and
    // special bits, so 0755 becomes 0644.
    fchmod(iOut, tMode & 0666);

    auto *ptNew = new WexZlibContextS;
    ptNew->tOutputFileHandle = iOut;
    bool bOk = true;
    /*
     * Programs outside the framework share one process id, so two of them
     * started together (the change log compresses its three files at once)
     * can pick the same unique name: the one that loses the race takes the
     * next name instead of failing.
     */
    for (int iTry = 0; bOk; ++iTry) {
        if (!FileTmpCreateUniquePath(&ptNew->pstrTempCompressFile, ContextGet()->sProcess.tId)) {
            TraceMessageInline(33, 0, eTraceLevelAlways, "Failed to create temporary path for WexZlib");
            bOk = false;
            break;
        }
        ptNew->tTempFileHandle = RetryEintr([&] {
            return open(ptNew->pstrTempCompressFile, O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
        });
        if (ptNew->tTempFileHandle >= 0) {
            break;
        }
        // Saved at once, because MemFree and the trace call may change errno before it is tested.
        int iErr = errno;
        MemFree(ptNew->pstrTempCompressFile);
        // The name belongs to the other program that won the race. If it stayed in the context,
        // cleanup would delete that program's temporary file.
        ptNew->pstrTempCompressFile = nullptr;
        if (iErr != EEXIST || iTry >= 1000) {
            TraceMessageInline(34, iErr, eTraceLevelAlways, "Failed to open temporary file for WexZlib (%s)",
                               strerror(iErr));
            bOk = false;
        }
    }
    if (bOk) {
        ptNew->oHeaders = ListNewFromPool(WEX_ZLIB_FILE_HEADER_MAGIC, MemGetDefaultPoolId());
        bOk = ptNew->oHeaders != nullptr;
    }
    if (!bOk) {
        /* The output was made by this call and holds nothing: take it away again. */
        unlink(pstrOutputFile);
        // Works on a half-built context and closes the output handle as well. It does not delete
        // the output file, which is why the unlink is done separately.
        WexZlibCleanupContext(&ptNew);
        return FALSE;
    }
    *ptContext = ptNew;
    return TRUE;
}

BooleanT WexCrushboxInChunks(WexZlibContextT tContext, const char *pstrName, const void *pPiece, long lLength,
                             BooleanT bLastChunk)
{
    // An empty piece is allowed, even with a null pointer, which lets a caller end a file with a
    // last piece of length 0. A call refused here leaves the pending file as it is.
    if (tContext == nullptr || pstrName == nullptr || lLength < 0 || (lLength > 0 && pPiece == nullptr)) {
        TraceMessageInline(40, 0, eTraceLevelAlways, "Invalid arguments for WexCrushboxInChunks");
        return FALSE;
    }
    if (!FeedPiece(tContext, pstrName, static_cast<const ByteT *>(pPiece), lLength, bLastChunk != FALSE)) {
        /* A failed piece ends its file: nothing of it reaches the container. */
        DiscardPendingNamed(tContext, pstrName);
        return FALSE;
    }
    return TRUE;
}

// Packs one regular file, stored under the last component of pstrName, or of the path when
// pstrName is null. Symbolic links in pstrPath are followed. The file must fit the 32-bit lengths
// of the header.
BooleanT WexCrushboxFile(WexZlibContextT tContext, const char *pstrPath, const char *pstrName)
{
    TraceMessageInline(41, 0, eTraceLevelLibNormal, "WexCrushboxFile(%s, %s)", Show(pstrPath), Show(pstrName));
    if (tContext == nullptr || pstrPath == nullptr) {
        TraceMessageInline(40, 0, eTraceLevelAlways, "Invalid arguments for WexCrushboxFile");
        return FALSE;
    }
    struct stat tInfo;
    if (stat(pstrPath, &tInfo) != 0) {
        if (errno == ENOENT) {
            TraceMessageInline(42, 0, eTraceLevelAlways, "File %s does not exist", pstrPath);
        } else {
            TraceMessageInline(43, errno, eTraceLevelAlways, "Failed to stat file %s", pstrPath);
        }
        return FALSE;
    }
    if (S_ISDIR(tInfo.st_mode)) {
        TraceMessageInline(44, 0, eTraceLevelAlways, "WexZlib does not support directories");
        return FALSE;
    }
    // Tested before the open, since opening a FIFO for reading would block until someone writes to
    // it.
    if (!S_ISREG(tInfo.st_mode)) {
        TraceMessageInline(45, 0, eTraceLevelAlways, "File %s is not a regular file", pstrPath);
        return FALSE;
    }
    int iIn = RetryEintr([&] { return open(pstrPath, O_RDONLY | O_CLOEXEC | O_NOCTTY); });
    if (iIn < 0) {
        TraceMessageInline(46, errno, eTraceLevelAlways, "Failed to open file %s for compressing", pstrPath);
        return FALSE;
    }
    // The path may have come to name another file since the stat above. The size has to be that of
    // the file now open, as it controls the loop below.
    bool bOk = fstat(iIn, &tInfo) == 0;
    if (!bOk) {
        TraceMessageInline(43, errno, eTraceLevelAlways, "Failed to stat file %s", pstrPath);
    } else if (tInfo.st_size > INT32_MAX) {
        TraceMessageInline(4, 0, eTraceLevelAlways, "File %s is too large for WexZlib", pstrPath);
        bOk = false;
    }
    const char *pstrStoreAs = pstrName != nullptr ? pstrName : pstrPath;
    if (bOk) {
        std::vector<ByteT> vPiece(WEX_ZLIB_CHUNK_SIZE);
        off_t llRemaining = tInfo.st_size;
        off_t llFed = 0;
        bool bLast = false;
        while (bOk && !bLast) {
            // The last piece is known from the size, without reading ahead. A file of 65537 bytes
            // gives pieces of 65536 and 1, one of 65536 gives a single last piece, and an empty
            // file gives one last piece of length 0.
            bLast = llRemaining <= WEX_ZLIB_CHUNK_SIZE;
            size_t lPiece = static_cast<size_t>(bLast ? llRemaining : WEX_ZLIB_CHUNK_SIZE);
            ssize_t n = ReadFull(iIn, vPiece.data(), lPiece);
            // Fewer bytes than expected means that the file shrank while it was read, and it is
            // then dropped. Bytes appended after the fstat are not picked up.
            if (n != static_cast<ssize_t>(lPiece)) {
                TraceMessageInline(47, errno, eTraceLevelAlways, "Failed to read file %s", pstrPath);
                bOk = false;
            } else if (!WexCrushboxInChunks(tContext, pstrStoreAs, vPiece.data(), static_cast<long>(lPiece),
                                            bLast ? TRUE : FALSE)) {
                bOk = false;
            } else {
                llRemaining -= static_cast<off_t>(lPiece);
                llFed += static_cast<off_t>(lPiece);
            }
        }
        if (bOk && llFed != tInfo.st_size) {
            bOk = false;
        }
        if (!bOk) {
            // A read error happens outside WexCrushboxInChunks, so pieces already fed would stay
            // pending and block the next file. If that function has already dropped the file, no
            // pending file is found and nothing happens.
            DiscardPendingNamed(tContext, pstrStoreAs);
        }
    }
    close(iIn);
    return bOk ? TRUE : FALSE;
}

// Stores the serialized form of an object as a complete file in one call. No other file may be
// pending under a different name. The object is not released here and stays with the caller.
BooleanT WexCrushboxObject(WexZlibContextT tContext, void *oObject, const char *pstrName)
{
    if (tContext == nullptr || oObject == nullptr || pstrName == nullptr) {
        TraceMessageInline(40, 0, eTraceLevelAlways, "Invalid arguments for WexCrushboxObject");
        return FALSE;
    }
    long lSize = ObjSerializedSize(oObject);
    if (lSize <= 0 || lSize > INT32_MAX) {
        TraceMessageInline(48, 0, eTraceLevelAlways, "Failed to serialise object to memory");
        return FALSE;
    }
    std::vector<ByteT> vData(static_cast<size_t>(lSize));
    long lWritten = 0;
    if (!ObjSerializeToMemory(oObject, vData.data(), &lWritten)) {
        TraceMessageInline(48, 0, eTraceLevelAlways, "Failed to serialise object to memory");
        return FALSE;
    }
    // The buffer was sized by ObjSerializedSize. If the serializer reports another length, the
    // bytes cannot be taken as a complete object, so nothing is stored.
    if (lWritten != lSize) {
        TraceMessageInline(49, 0, eTraceLevelAlways, "Serialization sizes differ");
        return FALSE;
    }
    if (!WexCrushboxInChunks(tContext, pstrName, vData.data(), lSize, TRUE)) {
        TraceMessageInline(50, 0, eTraceLevelAlways, "Failed to compress object to output file");
        return FALSE;
    }
    return TRUE;
}

// Stops at the first item that fails or is not a string object. Files packed before it stay in the
// context, so the caller decides whether to finalize or to clean up.
BooleanT WexCrushboxFileList(WexZlibContextT tContext, ListO oFileList)
{
    if (tContext == nullptr || oFileList == nullptr || !ObjCheckType(oFileList, LIST_MAGIC) ||
        oFileList->lItemCount <= 0) {
        TraceMessageInline(51, 0, eTraceLevelAlways, "No input files specified for WexZlib");
        return FALSE;
    }
    for (ListNodeO oNode = oFileList->oFirst; oNode != nullptr; oNode = oNode->oNext) {
        const char *pstrPath = ObjCheckType(oNode->oData, OBJ_STRING_MAGIC) ? ObjGetString(oNode->oData) : nullptr;
        if (pstrPath == nullptr || !WexCrushboxFile(tContext, pstrPath, nullptr)) {
            return FALSE;
        }
    }
    return TRUE;
}

// Builds the container in the order the reader expects: size field, serialized header list, then
// the chunks. The headers can be written only now because their totals are known only after every
// file is finished. Apart from a null argument, the context is destroyed and *ptContext set to
// null whatever the result.
BooleanT WexZlibFinalize(WexZlibContextT *ptContext)
{
    if (ptContext == nullptr || *ptContext == nullptr) {
        TraceMessageInline(60, 0, eTraceLevelAlways, "Unable to finalize invalid WexZlib context");
        return FALSE;
    }
    WexZlibContextT tContext = *ptContext;
    bool bOk = true;
    long lHeaderCount = 0;
    // A file without its last piece has no header in the list, yet its chunks may already be in
    // the temporary file. Finishing now would give more data than the headers describe.
    if (tContext->oPendingChunkHeader != nullptr) {
        TraceMessageInline(61, 0, eTraceLevelAlways, "Unfinished file %s in WexZlib context",
                           Show(tContext->oPendingChunkHeader->oHeader->pstrFileName));
        bOk = false;
    } else if (tContext->llDataSize < 0) {
        TraceMessageInline(62, 0, eTraceLevelAlways, "WexZlib context holds chunks of a failed file");
        bOk = false;
    } else if (!ListGetItemCount(tContext->oHeaders, &lHeaderCount) || lHeaderCount <= 0) {
        TraceMessageInline(63, 0, eTraceLevelAlways, "No compressed file headers");
        bOk = false;
    }
    long lSize = 0;
    if (bOk) {
        lSize = ObjSerializedSize(tContext->oHeaders);
        // The reader applies the same limit, so a header list it would refuse for its size is not
        // written in the first place.
        if (lSize <= 0 || lSize > WEX_ZLIB_MAX_HEADER_LIST) {
            TraceMessageInline(64, 0, eTraceLevelAlways, "Error getting headers serial size");
            bOk = false;
        }
    }
    if (bOk) {
        std::vector<ByteT> vHead(static_cast<size_t>(WEX_ZLIB_SIZE_FIELD + lSize));
        long lWritten = 0;
        ObjPutLong(vHead.data(), lSize);
        if (!ObjSerializeToMemory(tContext->oHeaders, vHead.data() + WEX_ZLIB_SIZE_FIELD, &lWritten) ||
            lWritten != lSize) {
            TraceMessageInline(65, 0, eTraceLevelAlways, "Failed to serialise compressed file headers");
            bOk = false;
        } else if (!WriteAll(tContext->tOutputFileHandle, vHead.data(), vHead.size())) {
            TraceMessageInline(66, errno, eTraceLevelAlways, "Failed to write compressed file headers");
            bOk = false;
        }
    }
    // After the last chunk the handle stands at the end of the temporary file. The same handle is
    // rewound and read, which is why it was opened for reading and writing.
    if (bOk && lseek(tContext->tTempFileHandle, 0, SEEK_SET) != 0) {
        TraceMessageInline(67, errno, eTraceLevelAlways, "Failed to re-open temp compress file");
        bOk = false;
    }
    if (bOk) {
        std::vector<ByteT> vPiece(WEX_ZLIB_COPY_PIECE);
        off_t llCopied = 0;
        for (;;) {
            ssize_t n = ReadFull(tContext->tTempFileHandle, vPiece.data(), vPiece.size());
            if (n < 0 || !WriteAll(tContext->tOutputFileHandle, vPiece.data(), static_cast<size_t>(n))) {
                bOk = false;
                break;
            }
            llCopied += n;
            // ReadFull returns less than a full piece only at the end of the file. If the data is
            // an exact multiple of the piece size, one more turn reads 0 bytes, writes nothing and
            // ends here.
            if (n < static_cast<ssize_t>(vPiece.size())) {
                break;
            }
        }
        // The bytes copied must equal those counted by CompressChunk. The reader demands an exact
        // match with the headers, so any surplus or shortage has to fail here.
        if (!bOk || llCopied != tContext->llDataSize) {
            TraceMessageInline(68, errno, eTraceLevelAlways, "Failed to copy compressed files");
            bOk = false;
        }
    }
    // Success is reported only after the data has been handed to the storage device, so a full
    // disk or a write error that shows up late is still seen.
    if (bOk && RetryEintr([&] { return fsync(tContext->tOutputFileHandle); }) != 0) {
        TraceMessageInline(69, errno, eTraceLevelAlways, "Failed to sync compressed file");
        bOk = false;
    }
    if (bOk) {
        int iOut = tContext->tOutputFileHandle;
        // Taken out of the context before closing. Otherwise cleanup would close the same number
        // again, and by then it might belong to a file opened by another thread.
        tContext->tOutputFileHandle = -1;
        if (close(iOut) != 0) {
            TraceMessageInline(70, errno, eTraceLevelAlways, "Failed to close compressed file");
            bOk = false;
        }
    }
    // Runs on success and failure alike. If the temporary file cannot be deleted, the result is
    // FALSE even though the container itself is complete.
    if (!WexZlibCleanupContext(ptContext)) {
        TraceMessageInline(71, 0, eTraceLevelAlways, "Failed to clean up WexZlib context");
        bOk = false;
    }
    return bOk ? TRUE : FALSE;
}

// Also the way to abandon a container without finalizing it. The temporary file is deleted, but
// the output file is only closed and stays on disk. *ptContext becomes null, so a second call is
// refused instead of freeing twice.
BooleanT WexZlibCleanupContext(WexZlibContextT *ptContext)
{
    if (ptContext == nullptr || *ptContext == nullptr) {
        TraceMessageInline(80, 0, eTraceLevelAlways, "Unable to cleanup invalid WexZlib context");
        return FALSE;
    }
    WexZlibContextT tContext = *ptContext;
    bool bOk = true;
    // A header still pending is not in oHeaders, so it needs its own release. Its chunks need no
    // cutting because the whole temporary file goes away.
    if (tContext->oPendingChunkHeader != nullptr) {
        ObjRelease(tContext->oPendingChunkHeader->oHeader);
        delete tContext->oPendingChunkHeader;
    }
    if (tContext->tTempFileHandle >= 0) {
        close(tContext->tTempFileHandle);
    }
    if (tContext->pstrTempCompressFile != nullptr) {
        // A temporary file that is already gone is as good as deleted. Another error makes the
        // result FALSE, but the remaining resources are released all the same.
        if (unlink(tContext->pstrTempCompressFile) != 0 && errno != ENOENT) {
            TraceMessageInline(81, errno, eTraceLevelAlways, "Failed to delete temporary file %s",
                               tContext->pstrTempCompressFile);
            bOk = false;
        }
        MemFree(tContext->pstrTempCompressFile);
    }
    if (tContext->tOutputFileHandle >= 0) {
        close(tContext->tOutputFileHandle);
    }
    if (tContext->bDeflateReady) {
        deflateEnd(&tContext->tDeflate);
    }
    ObjRelease(tContext->oHeaders);
    delete tContext;
    *ptContext = nullptr;
    return bOk ? TRUE : FALSE;
}

/* ============================================================== the reader */

BooleanT WexZlibUncompress(const char *pstrCompressedFile, const char *pstrTargetDirectory)
{
    TraceMessageInline(90, 0, eTraceLevelLibNormal, "WexZlibUncompress(%s, %s)", Show(pstrCompressedFile),
                       Show(pstrTargetDirectory));
    struct stat tInfo;
    if (pstrCompressedFile == nullptr || stat(pstrCompressedFile, &tInfo) != 0 || S_ISDIR(tInfo.st_mode)) {
        TraceMessageInline(91, 0, eTraceLevelAlways, "Supplied compressed file %s does not exist",
                           Show(pstrCompressedFile));
        return FALSE;
    }
    if (pstrTargetDirectory == nullptr || *pstrTargetDirectory == '\0') {
        TraceMessageInline(92, 0, eTraceLevelAlways, "Failed to create target uncompress directory %s",
                           Show(pstrTargetDirectory));
        return FALSE;
    }
    if (stat(pstrTargetDirectory, &tInfo) != 0) {
        TraceMessageInline(93, 0, eTraceLevelNormal, "Target uncompress directory %s does not exist",
                           pstrTargetDirectory);
        // Creates one level only, so the parent must exist. The new directory is open to its owner
        // alone.
        if (mkdir(pstrTargetDirectory, 0700) != 0) {
            TraceMessageInline(92, errno, eTraceLevelAlways, "Failed to create target uncompress directory %s",
                               pstrTargetDirectory);
            return FALSE;
        }
    } else if (!S_ISDIR(tInfo.st_mode)) {
        TraceMessageInline(94, 0, eTraceLevelAlways, "Target uncompress directory %s is not a directory",
                           pstrTargetDirectory);
        return FALSE;
    }

    int iIn = RetryEintr([&] { return open(pstrCompressedFile, O_RDONLY | O_CLOEXEC | O_NOCTTY); });
    if (iIn < 0) {
        TraceMessageInline(95, errno, eTraceLevelAlways, "Failed to open compressed file %s for reading",
                           pstrCompressedFile);
        return FALSE;
    }
    bool bOk = fstat(iIn, &tInfo) == 0;
    int64_t llFileSize = bOk ? static_cast<int64_t>(tInfo.st_size) : 0;
    ByteT acSize[WEX_ZLIB_SIZE_FIELD];
    long lHeaderSize = 0;
    if (!bOk || ReadFull(iIn, acSize, sizeof acSize) != static_cast<ssize_t>(sizeof acSize)) {
        TraceMessageInline(96, 0, eTraceLevelAlways, "Failed to read header size");
        bOk = false;
    } else {
        lHeaderSize = ObjGetLong(acSize);
        // Checked before the number is used as an allocation size: damaged input could ask for a
        // negative or huge amount.
        if (lHeaderSize <= 0 || lHeaderSize > WEX_ZLIB_MAX_HEADER_LIST) {
            TraceMessageInline(97, 0, eTraceLevelAlways, "Invalid header size");
            bOk = false;
        } else if (lHeaderSize > llFileSize - WEX_ZLIB_SIZE_FIELD) {
            TraceMessageInline(98, 0, eTraceLevelAlways, "Failed to read compress file headers");
            bOk = false;
        }
    }
    ListO oHeaders = nullptr;
    if (bOk) {
        std::vector<ByteT> vHead(static_cast<size_t>(lHeaderSize));
        HeaderTemplate();
        void *oResult = nullptr;
        if (ReadFull(iIn, vHead.data(), vHead.size()) != static_cast<ssize_t>(vHead.size())) {
            TraceMessageInline(98, 0, eTraceLevelAlways, "Failed to read compress file headers");
            bOk = false;
        } else if (!ObjReconstructFromMemory(&oResult, vHead.data(), lHeaderSize) ||
                   !ObjCheckType(oResult, LIST_MAGIC) || static_cast<ListO>(oResult)->lItemCount <= 0) {
            TraceMessageInline(99, 0, eTraceLevelAlways, "Failed to reconstruct headers list");
            ObjRelease(oResult);
            bOk = false;
        } else {
            oHeaders = static_cast<ListO>(oResult);
        }
    }

    /* Every header is checked, and the chunks must fill the rest of the file exactly. */
    std::vector<std::vector<long>> vvChunks;
    // All headers are examined before the first output file is opened, so a bad header late in the
    // list leaves no extracted files behind. vvChunks gets one entry per node, in list order.
    if (bOk) {
        int64_t llData = 0;
        long lIndex = 0;
        for (ListNodeO oNode = oHeaders->oFirst; bOk && oNode != nullptr; oNode = oNode->oNext, ++lIndex) {
            std::string strWhy;
            vvChunks.push_back(CheckedChunks(oNode->oData, &strWhy));
            if (vvChunks.back().empty()) {
                TraceMessageInline(100, 0, eTraceLevelAlways, "Invalid compressed file header %ld: %s", lIndex + 1,
                                   strWhy.c_str());
                bOk = false;
            } else {
                // CheckedChunks has just shown that this total equals the sum of the chunk
                // lengths, so it can stand for them.
                llData += static_cast<WexZlibFileHeaderO>(oNode->oData)->lCompressedLength;
            }
        }
        int64_t llPresent = llFileSize - WEX_ZLIB_SIZE_FIELD - lHeaderSize;
        // Equality is needed because chunks are found only by reading on from the previous one.
        // Headers of 1600 and 400 bytes need exactly 2000 bytes here; fewer would mean a cut file
        // and more would mean data that no header describes.
        if (bOk && llData != llPresent) {
            TraceMessageInline(101, 0, eTraceLevelAlways,
                               "Compressed data of %s is %lld bytes, its headers list %lld bytes", pstrCompressedFile,
                               static_cast<long long>(llPresent), static_cast<long long>(llData));
            bOk = false;
        }
    }
    if (bOk) {
        // Allocated once for all files. The sizes are the limits that CheckedChunks enforces on
        // stored lengths and that Inflater::Chunk gets as its output room.
        std::vector<Bytef> vIn(WEX_ZLIB_MAX_STORED_CHUNK);
        std::vector<Bytef> vOut(WEX_ZLIB_CHUNK_SIZE);
        Inflater tInflater;
        size_t lIndex = 0;
        // Reading has stopped right behind the header list, at the first chunk of the first file,
        // and each ExtractOne moves on by its own chunks. lIndex keeps step with the nodes to pick
        // the matching lengths. The first failure ends the loop; files finished before it stay in
        // the directory.
        for (ListNodeO oNode = oHeaders->oFirst; bOk && oNode != nullptr; oNode = oNode->oNext, ++lIndex) {
            if (!ExtractOne(iIn, static_cast<WexZlibFileHeaderO>(oNode->oData), vvChunks[lIndex],
                            pstrTargetDirectory, vIn, vOut, tInflater)) {
                TraceMessageInline(102, 0, eTraceLevelAlways, "Failed to uncompress files");
                bOk = false;
            }
        }
    }
    if (bOk) {
        TraceMessageInline(103, 0, eTraceLevelNormal, "Decompression succeeded");
    }
    ObjRelease(oHeaders);
    close(iIn);
    return bOk ? TRUE : FALSE;
}
