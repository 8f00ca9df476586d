/*
 * filestream.cpp - file streams: paired input and output stdio streams on
 * one path, the companion lock file "<path>.lck", appends, and rewrites
 * through "<path>.new".
 *
 * A rewrite is committed only when the new file is complete: its stream is
 * flushed without error (stdio keeps a failed write in the stream's error
 * flag, so a write the caller did not check is caught here too), it gets the
 * permission bits of the file it replaces, is synced, closed, and only then
 * renamed over the path, after which the directory is synced.  Anything
 * short of that removes the new file and leaves the old one as it was.
 *
 * A write stream takes the data file's own lock before it empties the file,
 * so a second writer never cuts the file under the first.
 */
#include "filestream.h"

#include <cerrno>
#include <cstdarg>
#include <cstring>
#include <fcntl.h>
#include <string>
#include <sys/stat.h>
#include <unistd.h>

#include "mem.h"
#include "sysinternal.h"
#include "trace.h"

// Serves byte, block and formatted I/O on stream objects that read from one stdio stream and write
// to another. Both open calls end in OpenStream, which takes the lock, copies the path and opens
// the streams; a stream opened for update starts with input only and gets an output from
// FileStreamStartRewrite or FileStreamStartAppend. A non-null pstrNewPath marks a rewrite as
// pending and decides how closing ends the output: FinishOutput first, then CommitRewrite. Reads
// and seeks touch the input alone, writes the output alone, and the lock descriptor is held until
// the stream is closed or released.
KT_TRACE_MODULE("FILE    ")

using ktsys::CopyToPool;
using ktsys::ErrnoKeeper;
using ktsys::Printable;
using ktsys::RetryEintr;
using ktsys::SyncDirectoryOf;

namespace {

// Access codes are what remains of a mode after masking: 258 and 514 both give 2, 260 and 516 both
// give 4.
constexpr long kAccessWrite = 2;
constexpr long kAccessAppend = 3;
constexpr long kAccessUpdate = 4;
// Access 6 opens with O_RDWR | O_CREAT and no O_TRUNC, so opening under this mode creates a
// missing file but never cuts an existing one.
constexpr FileModeT kLockFileMode = 6;      /* read and write, create */
constexpr FileModeT kAppendTextMode = 515;  /* "a" */
constexpr FileModeT kReadTextMode = 513;    /* "r" */
constexpr FileModeT kReadBinaryMode = 257;  /* "rb" */

const char *TrueFalse(bool b)
{
    return b ? "TRUE" : "FALSE";
}

long AccessOf(FileModeT tMode)
{
    return tMode & FILE_MODE_ACCESS_MASK;
}

bool IsText(FileModeT tMode)
{
    return (tMode & FILE_MODE_TEXT) != 0;
}

/* The stdio mode text of a stream mode code, NULL for an unknown code. */
const char *ModeText(FileModeT tMode)
{
    struct ModeTextS {
        long lMode;
        const char *pstrText;
    };
    // FileSysFOpen holds a table with the same codes. A locked output takes its text from this one
    // and the input from the other, so a code added to one table alone would work for only part of
    // an open.
    static const ModeTextS atModes[] = {
        {257, "rb"}, {258, "wb"}, {259, "ab"}, {260, "rb+"}, {261, "rb+"},
        {513, "r"},  {514, "w"},  {515, "a"},  {516, "r+"},  {517, "r+"},
    };
    // The whole code must match, not just its access bits: 6 is a valid access for FileSysOpen but
    // has no row here and yields NULL.
    for (const ModeTextS &tRow : atModes) {
        if (tRow.lMode == tMode) {
            return tRow.pstrText;
        }
    }
    return nullptr;
}

// The null test comes first because ObjCheckType needs an object to look at. The public calls use
// this as their guard against a missing or foreign handle.
bool IsStream(FileStreamO oHandle)
{
    return oHandle != nullptr && ObjCheckType(oHandle, FILE_STREAM_MAGIC);
}

/* Puts the input back to its start. */
void RewindInput(FileStreamO oHandle)
{
    // rewind also clears the end-of-file and error flags, so input that had already run to its end
    // can be read again.
    if (oHandle->pfInput != nullptr) {
        rewind(oHandle->pfInput);
    }
}

/*
 * Ends the output: everything written must reach the file.  For a rewrite
 * the new file also takes the old file's permission bits and is synced.
 * FALSE when any of it failed; the output is closed in every case.
 */
bool FinishOutput(FileStreamO oHandle, bool bRewrite)
{
    FILE *pOutput = oHandle->pfOutput;
    // A flush that succeeds now says nothing of an earlier write that failed, hence the separate
    // test of the error flag.
    bool bOk = fflush(pOutput) == 0 && ferror(pOutput) == 0;
    int iErr = bOk ? 0 : errno;
    if (bOk && bRewrite) {
        int iFd = fileno(pOutput);
        struct stat tOld;
        // A path that cannot be examined, such as one that does not exist yet, has no bits to pass
        // on, and the new file keeps the mode it was created with.
        if (stat(oHandle->pstrPath, &tOld) == 0 && RetryEintr([&] { return fchmod(iFd, tOld.st_mode & 07777); }) != 0) {
            iErr = errno;
            bOk = false;
        }
        // The sync must precede the rename; otherwise a crash could leave the path naming a file
        // whose data never reached the disk.
        if (bOk && RetryEintr([&] { return fsync(iFd); }) != 0) {
            iErr = errno;
            bOk = false;
        }
    }
    // The close runs even after a failure and clears pfOutput whatever its result. Its error
    // counts only if nothing failed before, so the first cause is the one reported.
    if (!FileSysFClose(&oHandle->pfOutput) && bOk) {
        iErr = errno;
        bOk = false;
    }
    if (!bOk) {
        TraceMessageInline(2, iErr, eTraceLevelAlways, "Failed to write '%s': %s",
                           bRewrite ? oHandle->pstrNewPath : oHandle->pstrPath, strerror(iErr));
    }
    // CommitRewrite picks up the cause of a failed output from errno.
    errno = iErr;
    return bOk;
}

/* Renames the new file over the path when the output was complete, else removes it. */
bool CommitRewrite(FileStreamO oHandle, bool bOutputOk)
{
    bool bOk = bOutputOk;
    // Read before rename or unlink can overwrite it.
    int iErr = errno;
    // rename replaces the name in one step, so another process opening the path finds either the
    // old file or the new one, never a gap or a mixture.
    if (bOk && RetryEintr([&] { return rename(oHandle->pstrNewPath, oHandle->pstrPath); }) != 0) {
        iErr = errno;
        bOk = false;
    }
    if (bOk) {
        SyncDirectoryOf(oHandle->pstrPath);
    } else {
        unlink(oHandle->pstrNewPath);
        TraceMessageInline(3, iErr, eTraceLevelAlways, "Rewrite of '%s' abandoned, file left as it was: %s",
                           oHandle->pstrPath, strerror(iErr));
    }
    // Close, cancel and the destructor all take a non-null pstrNewPath to mean a rewrite is still
    // pending.
    MemFree(oHandle->pstrNewPath);
    errno = iErr;
    return bOk;
}

/* A stream released without FileStreamClose: nothing pending is committed. */
void FileStreamDestructor(void *oObject)
{
    auto *oHandle = static_cast<FileStreamO>(oObject);
    if (oHandle->pfOutput != nullptr) {
        FileSysFClose(&oHandle->pfOutput);
    }
    if (oHandle->pstrNewPath != nullptr) {
        unlink(oHandle->pstrNewPath);
    }
    if (oHandle->pfInput != nullptr) {
        FileSysFClose(&oHandle->pfInput);
    }
    if (oHandle->fdLock != FILE_HANDLE_NONE) {
        FileSysClose(&oHandle->fdLock);
        oHandle->fdLock = FILE_HANDLE_NONE;
    }
}

/*
 * The output of a write or append stream.  Locked: the data file is opened
 * without truncation, locked exclusively, and only then emptied (write).
 */
bool OpenOutput(FileStreamO oHandle, FileModeT tMode, bool bLock)
{
    const char *pstrText = ModeText(tMode);
    if (pstrText == nullptr) {
        TraceMessageInline(4, 0, eTraceLevelAlways, "Unknown file stream mode %ld", static_cast<long>(tMode));
        return false;
    }
    if (!bLock) {
        // Without a lock the mode's own flags apply, so a write mode empties the file at the open
        // itself.
        return FileSysFOpen(&oHandle->pfOutput, oHandle->pstrPath, tMode) != FALSE;
    }
    bool bWrite = AccessOf(tMode) == kAccessWrite;
    FileHandleT tHandle = FILE_HANDLE_NONE;
    // Neither mode carries O_TRUNC: 6 for a write, 3 (O_APPEND) for an append. A writer that then
    // fails to get the lock leaves the content untouched.
    if (!FileSysOpen(&tHandle, oHandle->pstrPath, bWrite ? kLockFileMode : kAccessAppend)) {
        return false;
    }
    if (!FileLockSet(tHandle, FILE_LOCK_EXCLUSIVE)) {
        TraceMessageInline(5, errno, eTraceLevelAlways, "FileStreamOpenTags - Failed to set lock");
        FileSysClose(&tHandle);
        return false;
    }
    FILE *pOutput = nullptr;
    // An append skips the truncation. fdopen does not truncate for "w" either, so the ftruncate
    // here is the only thing that empties the file.
    if (!bWrite || RetryEintr([&] { return ftruncate(tHandle, 0); }) == 0) {
        pOutput = fdopen(tHandle, pstrText);
    }
    // Reached when either the truncation or fdopen failed. No stream owns the descriptor yet, so
    // it has to be closed here.
    if (pOutput == nullptr) {
        ErrnoKeeper tKeep;
        FileSysClose(&tHandle);
        return false;
    }
    oHandle->pfOutput = pOutput;
    return true;
}

// Order matters: companion lock, path copy, output, then input. Each step runs only if the ones
// before it succeeded, and *poHandle is written only on full success.
BooleanT OpenStream(FileStreamO *poHandle, const char *pstrPath, FileModeT tMode, bool bLock)
{
    FileStreamO oHandle = ObjNew(FileStreamS, FILE_STREAM_MAGIC, FILE_STREAM_DESCRIPTOR, FileStreamDestructor,
                                 MemGetDefaultPoolId());
    if (oHandle == nullptr) {
        return FALSE;
    }
    // 0 is a valid descriptor number, so "no lock" needs its own value before any path can reach
    // the destructor or FileStreamClose.
    oHandle->fdLock = FILE_HANDLE_NONE;
    oHandle->lOpenMode = static_cast<int32_t>(tMode);
    long lAccess = AccessOf(tMode);
    bool bOk = true;
    if (bLock) {
        std::string strLockFile = std::string(pstrPath) + ".lck";
        if (!FileSysOpen(&oHandle->fdLock, strLockFile.c_str(), kLockFileMode)) {
            oHandle->fdLock = FILE_HANDLE_NONE;
            TraceMessageInline(6, errno, eTraceLevelAlways, "FileStreamOpenTags - Failed to open lock file");
            // Access 4 may replace the file and therefore excludes every other holder of the lock
            // file; the remaining modes share it, so plain writers are kept apart by the data
            // file's own lock in OpenOutput.
            bOk = false;
        } else if (!FileLockSet(oHandle->fdLock, lAccess == kAccessUpdate ? FILE_LOCK_EXCLUSIVE : FILE_LOCK_SHARED)) {
            TraceMessageInline(7, errno, eTraceLevelAlways, "FileStreamOpenTags - Failed to set lock");
            bOk = false;
        }
    }
    if (bOk) {
        // OpenOutput reads the path from the stream, so the copy has to exist before it is called.
        oHandle->pstrPath = CopyToPool(pstrPath, strlen(pstrPath));
        bOk = oHandle->pstrPath != nullptr;
    }
    // An update stream gets no output here; it waits for FileStreamStartRewrite or
    // FileStreamStartAppend.
    if (bOk && (lAccess == kAccessWrite || lAccess == kAccessAppend)) {
        bOk = OpenOutput(oHandle, tMode, bLock);
    }
    if (bOk) {
        bOk = FileSysFOpen(&oHandle->pfInput, pstrPath, tMode) != FALSE;
    }
    if (!bOk) {
        ErrnoKeeper tKeep;
        TraceMessageInline(8, tKeep.Value(), eTraceLevelLibNormal, "Failed to open file stream '%s'", pstrPath);
        // FileStreamClose copes with a partly opened stream, as it checks the output, input and
        // lock separately.
        FileStreamClose(&oHandle);
        return FALSE;
    }
    *poHandle = oHandle;
    return TRUE;
}

} // namespace

BooleanT FileStreamOpen(FileStreamO *poHandle, const char *pstrPathName, FileModeT tOpenMode)
{
    TraceMessageInline(9, 0, eTraceLevelLibVerbose, "FileStreamOpen(%p, %s, 0x%lx)", static_cast<void *>(poHandle),
                       Printable(pstrPathName), static_cast<unsigned long>(tOpenMode));
    // The values travel through a variadic list, where nothing converts them, so mode and lock
    // flag are cast to the tag type explicitly. OBJ_TAG_END closes the list.
    return FileStreamOpenTags(poHandle, OBJ_TAG_LIST_START, FILE_STREAM_TAG_PATH, pstrPathName, FILE_STREAM_TAG_MODE,
                              static_cast<OBJ_TAG>(tOpenMode), FILE_STREAM_TAG_LOCK, static_cast<OBJ_TAG>(TRUE),
                              OBJ_TAG_END);
}

// Takes tag and value pairs ended by OBJ_TAG_END. They are gathered in a temporary argument
// object, checked, and handed to OpenStream.
BooleanT FileStreamOpenTags(FileStreamO *poHandle, ...)
{
    FileStreamOpenArgsO oArgs = ObjNew(FileStreamOpenArgsS, FILE_STREAM_OPEN_ARGS_MAGIC,
                                       FILE_STREAM_OPEN_ARGS_DESCRIPTOR, nullptr, MemGetDefaultPoolId());
    if (oArgs == nullptr) {
        return FALSE;
    }
    // Set before the tags are read, so a caller who leaves out the lock tag gets a locked stream.
    oArgs->bLock = TRUE;
    va_list tArgs;
    va_start(tArgs, poHandle);
    BooleanT bTags = ObjSetFromTagsVAListInternal(oArgs, tArgs);
    va_end(tArgs);
    BooleanT bResult = FALSE;
    if (!bTags || poHandle == nullptr || oArgs->pstrPath == nullptr || oArgs->pstrPath[0] == '\0') {
        TraceMessageInline(10, 0, eTraceLevelAlways, "FileStreamOpenTags - bad args (%p, '%s')",
                           static_cast<void *>(poHandle), Printable(oArgs->pstrPath));
    } else {
        bResult = OpenStream(poHandle, oArgs->pstrPath, oArgs->lMode, oArgs->bLock != FALSE);
    }
    // Released only after OpenStream, which still reads the path through this object.
    ObjRelease(oArgs);
    return bResult;
}

// Gives a read-only stream over memory; the path is only a label and no file or lock is opened.
// fmemopen works on the caller's buffer without copying it, so the buffer must outlive the stream.
BooleanT FileStreamOpenText(FileStreamO *poHandle, const char *pstrPathName, const char *pbText, size_t lLength)
{
    /* fmemopen takes no buffer of no bytes: an empty file is read from the file itself. */
    if (poHandle == nullptr || pstrPathName == nullptr || pstrPathName[0] == '\0' || pbText == nullptr ||
        lLength == 0) {
        return FALSE;
    }
    FileStreamO oHandle = ObjNew(FileStreamS, FILE_STREAM_MAGIC, FILE_STREAM_DESCRIPTOR, FileStreamDestructor,
                                 MemGetDefaultPoolId());
    if (oHandle == nullptr) {
        return FALSE;
    }
    oHandle->fdLock = FILE_HANDLE_NONE;
    // 257 has access 1, so FileStreamStartRewrite and FileStreamStartAppend refuse this stream.
    oHandle->lOpenMode = static_cast<int32_t>(kReadBinaryMode);
    oHandle->pstrPath = CopyToPool(pstrPathName, strlen(pstrPathName));
    if (oHandle->pstrPath != nullptr) {
        oHandle->pfInput = fmemopen(const_cast<char *>(pbText), lLength, "r");
    }
    // Also catches a failed path copy, since pfInput is then still null.
    if (oHandle->pfInput == nullptr) {
        ObjRelease(oHandle);
        return FALSE;
    }
    *poHandle = oHandle;
    return TRUE;
}

// Once the handle passes the check, the stream is destroyed and *poHandle cleared even when FALSE
// is returned. FALSE then means that some output may be lost, and the close cannot be tried again.
BooleanT FileStreamClose(FileStreamO *poHandle)
{
    if (poHandle == nullptr || !IsStream(*poHandle)) {
        return FALSE;
    }
    FileStreamO oHandle = *poHandle;
    bool bRewrite = oHandle->pstrNewPath != nullptr;
    bool bOk = true;
    // A rewrite whose output stream is already gone counts as incomplete and is not committed.
    bool bOutputOk = !bRewrite || oHandle->pfOutput != nullptr;
    if (oHandle->pfOutput != nullptr) {
        bOutputOk = FinishOutput(oHandle, bRewrite);
        bOk = bOutputOk;
    }
    // A failed input close makes the result FALSE but leaves bOutputOk alone, so it does not stop
    // a good rewrite from being committed.
    if (oHandle->pfInput != nullptr && !FileSysFClose(&oHandle->pfInput)) {
        bOk = false;
    }
    if (bRewrite && !CommitRewrite(oHandle, bOutputOk)) {
        bOk = false;
    }
    // The lock is given up only after the rename, so the next update holder starts from the
    // committed file.
    if (oHandle->fdLock != FILE_HANDLE_NONE) {
        FileSysClose(&oHandle->fdLock);
        oHandle->fdLock = FILE_HANDLE_NONE;
    }
    ObjRelease(oHandle);
    *poHandle = nullptr;
    TraceMessageInline(11, 0, eTraceLevelLibVerbose, "%s = FileStreamClose(%#x)", TrueFalse(bOk),
                       static_cast<unsigned int>(reinterpret_cast<uintptr_t>(poHandle)));
    return bOk ? TRUE : FALSE;
}

// Hands out the stream's own pointer, not a copy; the caller must not free it.
BooleanT FileStreamGetPath(const char **ppstrPath, FileStreamO oHandle)
{
    if (ppstrPath == nullptr || !IsStream(oHandle) || oHandle->pstrPath == nullptr) {
        return FALSE;
    }
    *ppstrPath = oHandle->pstrPath;
    return TRUE;
}

// Needs a stream with access 4. Writes then go to the new file while the input goes on reading the
// old one, so content can be copied across with changes. FileStreamCloseOutput or FileStreamClose
// commits it, FileStreamCancelRewrite drops it.
BooleanT FileStreamStartRewrite(FileStreamO oHandle)
{
    bool bOk = IsStream(oHandle) && AccessOf(oHandle->lOpenMode) == kAccessUpdate;
    if (bOk && oHandle->pfOutput != nullptr) {
        // An output still open is finished first: an earlier rewrite is committed and becomes the
        // file this one starts from. If that fails, no new rewrite begins.
        bOk = FileStreamCloseOutput(oHandle) != FALSE;
    }
    if (bOk) {
        std::string strNewPath = std::string(oHandle->pstrPath) + ".new";
        /* The new content is never more readable than the file it replaces. */
        struct stat tOriginal;
        // An existing file with mode 0640 gives 0640. With no file there, PlaceOf decides: 0600
        // for config/, db/ and etc/ in the home directory, otherwise 0644.
        mode_t tMode = stat(oHandle->pstrPath, &tOriginal) == 0 ? (tOriginal.st_mode & 07777)
                                                                 : ktsys::PlaceOf(oHandle->pstrPath).tMode;
        /* A ".new" left by an earlier run is stale: this stream holds the update lock. */
        int iFd = -1;
        // After the unlink, O_EXCL makes the open succeed only if it creates the file itself, so
        // neither old content nor a link planted under that name is ever written to.
        if (RetryEintr([&] { return unlink(strNewPath.c_str()); }) == 0 || errno == ENOENT) {
            iFd = RetryEintr([&] {
                return open(strNewPath.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_APPEND | O_CLOEXEC, tMode);
            });
        }
        FILE *pOutput = iFd >= 0 ? fdopen(iFd, IsText(oHandle->lOpenMode) ? "a" : "ab") : nullptr;
        if (pOutput == nullptr) {
            ErrnoKeeper tKeep;
            TraceMessageInline(12, tKeep.Value(), eTraceLevelAlways, "Failed to create '%s': %s", strNewPath.c_str(),
                               strerror(tKeep.Value()));
            // The name is removed only if this call created the file; after a failed open,
            // whatever holds the name is left alone.
            if (iFd >= 0) {
                close(iFd);
                unlink(strNewPath.c_str());
            }
            bOk = false;
        } else {
            oHandle->pfOutput = pOutput;
            // strNewPath ends with this block, so the stream needs a copy; setting the field is
            // also what marks the rewrite as pending.
            oHandle->pstrNewPath = CopyToPool(strNewPath);
        }
    }
    TraceMessageInline(13, 0, eTraceLevelLibVerbose, "%s = FileStreamStartRewrite(%p)", TrueFalse(bOk),
                       static_cast<void *>(oHandle));
    return bOk ? TRUE : FALSE;
}

// Appends go directly to the data file, with no new file and nothing to cancel. Only a stream with
// access 4 qualifies.
BooleanT FileStreamStartAppend(FileStreamO oHandle)
{
    if (!IsStream(oHandle) || AccessOf(oHandle->lOpenMode) != kAccessUpdate) {
        return FALSE;
    }
    // A pending rewrite is committed here first, so the appended bytes land after the new content.
    if (oHandle->pfOutput != nullptr && !FileStreamCloseOutput(oHandle)) {
        return FALSE;
    }
    return FileSysFOpen(&oHandle->pfOutput, oHandle->pstrPath, kAppendTextMode);
}

// Ends the output but keeps the stream and its lock, so another rewrite or append may follow. In
// both branches the input ends up at the start of the current file.
BooleanT FileStreamCloseOutput(FileStreamO oHandle)
{
    if (!IsStream(oHandle) || oHandle->pfOutput == nullptr) {
        return FALSE;
    }
    if (oHandle->pstrNewPath == nullptr) {
        bool bOk = FinishOutput(oHandle, false);
        RewindInput(oHandle);
        return bOk ? TRUE : FALSE;
    }
    bool bOk = FinishOutput(oHandle, true);
    // The open input refers to the old file itself, not to its name, and would go on showing the
    // old content after the rename.
    if (oHandle->pfInput != nullptr) {
        FileSysFClose(&oHandle->pfInput);
    }
    bOk = CommitRewrite(oHandle, bOk);
    // Done even when the commit failed; the path then still names the old file and the stream
    // stays readable.
    bool bReopened = FileSysFOpen(&oHandle->pfInput, oHandle->pstrPath,
                                  IsText(oHandle->lOpenMode) ? kReadTextMode : kReadBinaryMode) != FALSE;
    return bOk && bReopened ? TRUE : FALSE;
}

// Drops the pending rewrite and keeps the stream usable: the input was never moved off the
// original file and only goes back to its start.
BooleanT FileStreamCancelRewrite(FileStreamO oHandle)
{
    if (!IsStream(oHandle) || oHandle->pstrNewPath == nullptr) {
        return FALSE;
    }
    if (oHandle->pfOutput != nullptr) {
        // The result is ignored because the content is thrown away anyway.
        FileSysFClose(&oHandle->pfOutput);
    }
    // A new file that has already disappeared counts as removed.
    bool bOk = RetryEintr([&] { return unlink(oHandle->pstrNewPath); }) == 0 || errno == ENOENT;
    MemFree(oHandle->pstrNewPath);
    RewindInput(oHandle);
    return bOk ? TRUE : FALSE;
}

// End of file and a read error both return FALSE with the value set to 0, so only the result tells
// a real zero byte from the end.
BooleanT FileStreamReadByte(FileStreamO oHandle, ByteT *pValue)
{
    if (!IsStream(oHandle) || oHandle->pfInput == nullptr || pValue == nullptr) {
        return FALSE;
    }
    // fgetc returns bytes as 0 to 255, so the int must be compared with EOF before it is narrowed;
    // a byte 0xFF is 255, not EOF.
    int iChar = fgetc(oHandle->pfInput);
    if (iChar == EOF) {
        *pValue = 0;
        return FALSE;
    }
    *pValue = static_cast<ByteT>(iChar);
    return TRUE;
}

// Only the low eight bits are written: 0x141 writes 0x41. TRUE means stdio accepted the byte; a
// later failure to write it out shows when the output is closed.
BooleanT FileStreamWriteByte(FileStreamO oHandle, unsigned int value)
{
    bool bOk = IsStream(oHandle) && oHandle->pfOutput != nullptr &&
               fputc(static_cast<int>(value & 0xFF), oHandle->pfOutput) != EOF;
    if (!bOk) {
        TraceMessageInline(14, errno, eTraceLevelLibNormal, "%s = FileStreamWriteByte(%p, 0x%x)", "FALSE",
                           static_cast<void *>(oHandle), value);
    }
    return bOk ? TRUE : FALSE;
}

// A count of 0 succeeds even with a null buffer. A negative count is refused before the cast to
// size_t could turn it into a huge length.
BooleanT FileStreamWrite(FileStreamO oHandle, const ByteT *ptBytes, long lCount)
{
    bool bOk = IsStream(oHandle) && oHandle->pfOutput != nullptr && lCount >= 0 &&
               (lCount == 0 || (ptBytes != nullptr && fwrite(ptBytes, 1, static_cast<size_t>(lCount),
                                                              oHandle->pfOutput) == static_cast<size_t>(lCount)));
    if (!bOk) {
        TraceMessageInline(15, errno, eTraceLevelLibNormal, "%s = FileStreamWrite(%p, %p, %ld)", "FALSE",
                           static_cast<void *>(oHandle), static_cast<const void *>(ptBytes), lCount);
    }
    return bOk ? TRUE : FALSE;
}

// vfprintf returns a negative number on failure, so text of no characters is still a success.
BooleanT FileStreamPrintF(FileStreamO oHandle, const char *pstrFormat, ...)
{
    if (!IsStream(oHandle) || oHandle->pfOutput == nullptr || pstrFormat == nullptr) {
        return FALSE;
    }
    va_list tArgs;
    va_start(tArgs, pstrFormat);
    int iResult = vfprintf(oHandle->pfOutput, pstrFormat, tArgs);
    va_end(tArgs);
    return iResult >= 0 ? TRUE : FALSE;
}

// A short read at the end of the file is a success: with 10 bytes left, asking for 64 returns TRUE
// and a count of 10, and the next call TRUE and 0. Callers find the end through plBytesRead.
BooleanT FileStreamRead(FileStreamO oHandle, void *pBuffer, long lReadLength, size_t *plBytesRead)
{
    if (!IsStream(oHandle) || oHandle->pfInput == nullptr || pBuffer == nullptr || lReadLength < 0) {
        return FALSE;
    }
    size_t lRead = fread(pBuffer, 1, static_cast<size_t>(lReadLength), oHandle->pfInput);
    if (plBytesRead != nullptr) {
        *plBytesRead = lRead;
    }
    return lRead < static_cast<size_t>(lReadLength) && ferror(oHandle->pfInput) ? FALSE : TRUE;
}

BooleanT FileStreamGetOffset(fpos_t *ptOffset, FileStreamO oHandle)
{
    if (ptOffset == nullptr || !IsStream(oHandle) || oHandle->pfInput == nullptr) {
        return FALSE;
    }
    return fgetpos(oHandle->pfInput, ptOffset) == 0 ? TRUE : FALSE;
}

// The offset should come from FileStreamGetOffset on the same stream, as fpos_t is opaque and
// cannot be computed portably.
BooleanT FileStreamSeek(FileStreamO handle, fpos_t offset)
{
    if (!IsStream(handle) || handle->pfInput == nullptr) {
        return FALSE;
    }
    return fsetpos(handle->pfInput, &offset) == 0 ? TRUE : FALSE;
}

BooleanT FileStreamGetOffsetLong(long *plOffset, FileStreamO oHandle)
{
    if (plOffset == nullptr || !IsStream(oHandle) || oHandle->pfInput == nullptr) {
        return FALSE;
    }
    long lOffset = ftell(oHandle->pfInput);
    // On failure *plOffset keeps its former value.
    if (lOffset < 0) {
        return FALSE;
    }
    *plOffset = lOffset;
    return TRUE;
}

BooleanT FileStreamSeekFromLong(FileStreamO handle, long lOffset)
{
    if (!IsStream(handle) || handle->pfInput == nullptr) {
        return FALSE;
    }
    return fseek(handle->pfInput, lOffset, SEEK_SET) == 0 ? TRUE : FALSE;
}

// Counts from the position the reader sees, regardless of what stdio has buffered: at offset 100,
// -20 leads to 80. A target before the start fails.
BooleanT FileStreamSeekRelative(FileStreamO oHandle, long lOffset)
{
    if (!IsStream(oHandle) || oHandle->pfInput == nullptr) {
        return FALSE;
    }
    return fseek(oHandle->pfInput, lOffset, SEEK_CUR) == 0 ? TRUE : FALSE;
}

BooleanT FileStreamSeekStart(FileStreamO oHandle)
{
    if (!IsStream(oHandle) || oHandle->pfInput == nullptr) {
        return FALSE;
    }
    return fseek(oHandle->pfInput, 0, SEEK_SET) == 0 ? TRUE : FALSE;
}

// Followed by FileStreamGetOffsetLong this yields the input's size, for example 300 for a file of
// 300 bytes.
BooleanT FileStreamSeekEnd(FileStreamO handle)
{
    if (!IsStream(handle) || handle->pfInput == nullptr) {
        return FALSE;
    }
    return fseek(handle->pfInput, 0, SEEK_END) == 0 ? TRUE : FALSE;
}
