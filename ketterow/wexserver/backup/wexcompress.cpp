/*
 * wexcompress.cpp - chunk compression of a backup: whether the session
 * compresses, the settings read once when it decides so, the level, the lowered
 * process priority around the compression call, the database-backup
 * file stored at level 0, and the frame that replaces the chunk in the
 * transfer buffer (layout in wexstream.h).
 */
#include "wexbackup.h"

#include <cerrno>
#include <climits>
#include <cstring>
#include <memory>
#include <strings.h>
#include <sys/resource.h>
#include <zlib.h>

#include "cfg.h"
#include "coding.h"
#include "mem.h"
#include "trace.h"

// Settles whether a session compresses its chunks, and swaps each finished chunk in the session
// buffer for a sealed compressed frame. WexBackupCheckCompression fills the settings that
// WexBackupDoCompression uses for each later chunk, so it must run first. Around the compressor
// call the process priority may be lowered and put back; the old value passes through a local
// variable, with INT_MIN meaning there is nothing to restore. The session buffer is overwritten
// only after compressing and sealing have both succeeded, so a failed chunk is left as it was.
KT_TRACE_MODULE("WEXCOMP")

namespace {

// Called for each chunk in place of compress2 directly, so that WexBackupSetCompressor can
// exchange it; passing NULL there brings compress2 back.
WexCompressFnT gfnCompress = compress2;

/* The inode number in a scan inode record (the database-backup file's, tDBBackupInode). */
constexpr size_t kInodeRecordAtInode = 24;

struct LevelRowS {
    const char *pstrName;
    long lLevel;
};

const LevelRowS gatLevels[] = {
    {"LOW", WEX_COMPRESSION_LEVEL_LOW},
    {"MEDIUM", WEX_COMPRESSION_LEVEL_MEDIUM},
    {"HIGH", WEX_COMPRESSION_LEVEL_HIGH},
};

// Matches without regard to case. An unknown name is traced and becomes MEDIUM, so a wrong setting
// does not stop a transfer.
long LevelOf(const char *pstrName)
{
    for (const LevelRowS &t : gatLevels) {
        if (pstrName != nullptr && strcasecmp(pstrName, t.pstrName) == 0) {
            return t.lLevel;
        }
    }
    TraceMessageInline(1, 0, eTraceLevelAlways, "Got unexpected compression level string, setting level to MEDIUM");
    return WEX_COMPRESSION_LEVEL_MEDIUM;
}

/* The process priority, or INT_MIN when it cannot be read (-1 is a valid priority). */
int ReadPriority()
{
    // Cleared first because a successful getpriority leaves errno alone, and an old error would be
    // taken for a failure.
    errno = 0;
    int iPriority = getpriority(PRIO_PROCESS, 0);
    return errno != 0 ? INT_MIN : iPriority;
}

} // namespace

void WexBackupSetCompressor(WexCompressFnT fnCompress)
{
    gfnCompress = fnCompress != nullptr ? fnCompress : compress2;
}

void WexBackupReadCompressionOptions(WexBackupCompressS *ptCompress)
{
    BooleanT bEnabled = TRUE;
    CfgGetBoolean(&bEnabled, "ketterow.cfg", "Wex", "EnableCompression", TRUE);
    BooleanT bLowPriority = FALSE;
    CfgGetBoolean(&bLowPriority, "ketterow.cfg", "Wex", "CompressionLowPriority", FALSE);
    char *pstrLevel = nullptr;
    CfgGetString(&pstrLevel, "ketterow.cfg", "Wex", "CompressionLevel", "MEDIUM");
    ptCompress->bCompressionEnabled = bEnabled;
    ptCompress->bCompLowPriority = bLowPriority;
    ptCompress->lCompressionLevel = static_cast<int32_t>(LevelOf(pstrLevel != nullptr ? pstrLevel : "MEDIUM"));
    // The string belongs to this function and is freed once LevelOf has turned it into a number.
    if (pstrLevel != nullptr) {
        MemFree(pstrLevel);
    }
}

BooleanT WexBackupCheckCompression(WexContextO oWex, WexBackupCompressS *ptCompress, BooleanT bRestart)
{
    // The answer is left in bUseCompression, cleared first so that an earlier value does not
    // survive. The return value is TRUE either way.
    oWex->bUseCompression = FALSE;
    WexBackupReadCompressionOptions(ptCompress);
    uint32_t ulOptions = oWex->oRequest != nullptr ? static_cast<uint32_t>(oWex->oRequest->lOptions) : 0;
    // The request option is needed in both cases. A restart does not look at EnableCompression, so
    // a setting changed since the first start does not switch a restarted transfer over.
    if ((ulOptions & WEX_OPTION_COMPRESSION) != 0 && (bRestart || ptCompress->bCompressionEnabled)) {
        TraceMessageInline(2, 0, eTraceLevelNormal, "Compression is ON for current trasnfer");
        oWex->bUseCompression = TRUE;
    }
    return TRUE;
}

BooleanT WexBackupCompressionRequired(const WexHeaderS *ptHeader, const WexBackupSupportFilesS *ptSupportFiles)
{
    // Anything that cannot be identified as the database-backup file gives TRUE, that is, normal
    // compression. Only a regular file's inode header can lead to FALSE.
    if (ptHeader == nullptr || ptHeader->eType != eWexHeaderInode || ptHeader->oInode == nullptr ||
        ptHeader->oInode->ulFileType != WEX_FILE_TYPE_REGULAR) {
        return TRUE;
    }
    const ObjDataFieldT &tRecord = ptSupportFiles->tDBBackupInode;
    // The number is 4 bytes at offset 24, so a record shorter than 28 bytes is not read.
    if (tRecord.pData == nullptr || tRecord.lSize < static_cast<long>(kInodeRecordAtInode + 4)) {
        return TRUE;
    }
    uint32_t ulDbInode = kt::GetLe32(static_cast<const ByteT *>(tRecord.pData) + kInodeRecordAtInode);
    // An inode number of 0 is what the record holds when no database file is sent, and it must not
    // match a header.
    return ulDbInode == 0 || ulDbInode != ptHeader->ulInode ? TRUE : FALSE;
}

void WexBackupDoPreCompression(const WexBackupCompressS *ptCompress, const WexHeaderS *ptHeader,
                               const WexBackupSupportFilesS *ptSupportFiles, long *plLevel, int *piSavedPriority)
{
    *piSavedPriority = INT_MIN;
    // Failures here are only warnings: the chunk is then compressed at the present priority. The
    // old value is handed back only after a successful change, so WexBackupDoPostCompression
    // undoes only what was done.
    if (ptCompress->bCompLowPriority) {
        int iPriority = ReadPriority();
        if (iPriority == INT_MIN) {
            WexServerLog(goParent, 0, eKtLogLevelWarning, "Failed to get the process priority");
        } else if (setpriority(PRIO_PROCESS, 0, iPriority + WEX_COMPRESSION_NICE) != 0) {
            WexServerLog(goParent, 0, eKtLogLevelWarning, "Failed to lower the process priority");
        } else {
            *piSavedPriority = iPriority;
        }
    }
    *plLevel = ptCompress->lCompressionLevel;
    // At level 0 zlib stores the data uncompressed but in its usual format, so the receiver
    // unpacks this chunk like the others.
    if (!WexBackupCompressionRequired(ptHeader, ptSupportFiles)) {
        TraceMessageInline(3, 0, eTraceLevelNormal, "Not compressing the GRAK Database file");
        *plLevel = 0;
    }
}

void WexBackupDoPostCompression(int iSavedPriority)
{
    /* Back to the priority read before, not 5 less than now: near the lowest priority the raise was cut short. */
    if (iSavedPriority == INT_MIN) {
        return;
    }
    if (ReadPriority() == INT_MIN) {
        WexServerLog(goParent, 0, eKtLogLevelWarning, "Failed to get the process priority");
    } else if (setpriority(PRIO_PROCESS, 0, iSavedPriority) != 0) {
        WexServerLog(goParent, 0, eKtLogLevelWarning, "Failed to reset the process priority");
    }
}

BooleanT WexBackupDoCompression(WexContextO oWex, const WexBackupCompressS *ptCompress,
                                const WexBackupOutputS *ptOutput, const WexBackupSupportFilesS *ptSupportFiles)
{
    // The header block is compressed together with the data blocks: 10 data blocks make 11 x 4096
    // = 45056 bytes. The limit is checked before any of them are read.
    size_t nChunk = WEX_STREAM_BLOCK * (1 + static_cast<size_t>(ptOutput->ulChunkBlock));
    if (ptOutput->ulChunkBlock > WEX_STREAM_MAX_DATA_BLOCKS) {
        WexServerLog(goParent, 0, eKtLogLevelError, "Failed to compress WEX chunk buffer");
        return FALSE;
    }
    /* The settings were read when the transfer turned compression on (WexBackupCheckCompression). */
    long lLevel = WEX_COMPRESSION_LEVEL_MEDIUM;
    int iSavedPriority = INT_MIN;
    WexBackupDoPreCompression(ptCompress, ptOutput->oWexHeader, ptSupportFiles, &lLevel, &iSavedPriority);
    /* Allocated for this chunk and freed after it, as the buffer is twice the session's. */
    std::unique_ptr<ByteT[]> pbFrame(new (std::nothrow) ByteT[WEX_FRAME_COMPRESS_BUFFER]);
    // Preset so that a failed allocation takes the same error path as a failed compressor call.
    int iResult = Z_MEM_ERROR;
    // On input this is the room after the frame header; the compressor replaces it with the length
    // it produced.
    unsigned long ulCompressed = WEX_FRAME_COMPRESS_BUFFER - WEX_FRAME_HEADER_SIZE;
    if (pbFrame != nullptr) {
        iResult = gfnCompress(pbFrame.get() + WEX_FRAME_HEADER_SIZE, &ulCompressed, oWex->atBuffer, nChunk,
                              static_cast<int>(lLevel));
    }
    // Comes before the result is looked at, so that no error return leaves the process at the
    // lowered priority.
    WexBackupDoPostCompression(iSavedPriority);
    if (iResult != Z_OK) {
        TraceMessageInline(4, iResult, eTraceLevelAlways, "compress2 of %lu bytes failed: %d",
                           static_cast<unsigned long>(nChunk), iResult);
        WexServerLog(goParent, 0, eKtLogLevelError, "Failed to compress WEX chunk buffer");
        return FALSE;
    }
    size_t nFrame = 0;
    // The limit is the size of the session buffer, not of the larger work buffer: data that grew
    // in compression must fail here and not overrun atBuffer in the copy below.
    if (WexFrameSeal(pbFrame.get(), WEX_BUFFER_SIZE, ulCompressed, &nFrame) != eWexStreamOk) {
        TraceMessageInline(5, 0, eTraceLevelAlways, "%lu bytes compressed to %lu", static_cast<unsigned long>(nChunk),
                           static_cast<unsigned long>(ulCompressed));
        WexServerLog(goParent, 0, eKtLogLevelError, "The compressed WEX chunk is large");
        return FALSE;
    }
    memcpy(oWex->atBuffer, pbFrame.get(), nFrame);
    // From here on ulLeft is the length of the frame, no longer that of the plain chunk.
    oWex->ulLeft = static_cast<uint32_t>(nFrame);
    return TRUE;
}
