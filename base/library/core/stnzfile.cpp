/*
 * stnzfile.cpp - stanza files: the open stanza file with its cursor,
 * appends, rewrites through the file stream's "<path>.new", whole-file
 * loads and saves, and directory scans.
 *
 * The text format (lines, values, escaping) is stnztext.cpp's.  Stanzas in
 * memory are stnz.cpp's; locking, the rewrite's commit and its fsync are
 * filestream.cpp's.
 *
 * Two rules keep a file from drifting as it is rewritten again and again:
 * names are copied exactly as they were read (no escapes are added to a
 * keyword), and a writer refuses any name or line that would not read back
 * as it was written.  A refused stanza fails the whole write; a rewrite that
 * meets a refusal, a read error or a write error is cancelled and leaves the
 * file as it was.
 */
#include "stnzfile.h"

#include <climits>
#include <cstdio>
#include <cstring>
#include <memory>
#include <mutex>
#include <string>
#include <unistd.h>
#include <unordered_map>
#include <vector>

#include "dirscan.h"
#include "file.h"
#include "mem.h"
#include "objwrap.h"
#include "path.h"
#include "stnzfileinternal.h"
#include "strbase.h"
#include "trace.h"

KT_TRACE_MODULE("STANZA  ")

using namespace ktstnz;

namespace {

/* ---- The open file ------------------------------------------------------ */

bool IsStnzFile(const void *o)
{
    // Null is answered here, so ObjCheckType is asked only about a real pointer and callers may
    // pass a handle that was not opened.
    return o != nullptr && ObjCheckType(o, STNZ_FILE_MAGIC);
}

/* An open stanza file with a stream that can be read (positioned). */
bool Usable(StnzFileO o)
{
    // The input can be gone even on an open file: a rewrite whose commit failed may leave pfInput
    // null. The searches and rewrites then refuse the file here instead of reading through a null
    // stream.
    return IsStnzFile(o) && o->FD != nullptr && o->FD->pfInput != nullptr;
}

FILE *Input(StnzFileO o)
{
    return o->FD->pfInput;
}

/*
 * The stream of an append file cannot read, so an append file keeps a
 * read-only stream of its own beside it, for the content before and while
 * appending.  It is closed only after the file stream: closing any
 * descriptor of the file gives up the exclusive lock on it that keeps other
 * appenders out.
 */
std::unordered_map<StnzFileO, FILE *> &AppendReaders()
{
    // The map is allocated once and not destroyed at exit, so a file object released during static
    // destruction can still look itself up.
    static auto *pmReaders = new std::unordered_map<StnzFileO, FILE *>;
    return *pmReaders;
}

FILE *AppendReader(StnzFileO o)
{
    // A lookup with find, not operator[], keeps files without a reader from gaining an empty
    // entry.
    auto it = AppendReaders().find(o);
    return it != AppendReaders().end() ? it->second : nullptr;
}

void CloseAppendReader(StnzFileO o)
{
    // Does nothing for a file that has no reader, so it can be called for every open mode, and
    // again from the destructor after StnzCloseFile has already removed the entry.
    auto it = AppendReaders().find(o);
    if (it != AppendReaders().end()) {
        FileSysFClose(&it->second);
        AppendReaders().erase(it);
    }
}

/*
 * A read file served from the cache reads through a stream over the kept
 * bytes; the bytes stay alive here until the file is closed, even when the
 * cache has moved on to a newer version of the file.
 */
std::mutex &KeptTextsMutex()
{
    // Kept for the life of the process like the map it guards, so a file released late in the exit
    // can still take the lock.
    static auto *pMutex = new std::mutex;
    return *pMutex;
}

std::unordered_map<StnzFileO, std::shared_ptr<const std::string>> &KeptTexts()
{
    static auto *pmTexts = new std::unordered_map<StnzFileO, std::shared_ptr<const std::string>>;
    return *pmTexts;
}

void KeepText(StnzFileO o, std::shared_ptr<const std::string> pText)
{
    std::lock_guard<std::mutex> tGuard(KeptTextsMutex());
    // This share of the bytes is independent of the cache's own: replacing or erasing the cache
    // entry drops only the cache's share, and the text lives on while this entry holds it.
    KeptTexts()[o] = std::move(pText);
}

void ForgetText(StnzFileO o)
{
    std::lock_guard<std::mutex> tGuard(KeptTextsMutex());
    // Erasing a key that is not in the map does nothing, so this suits files read from disk as
    // well. Call it only after the stream over the bytes is closed, because this may be the last
    // share.
    KeptTexts().erase(o);
}

/* A stanza file released without StnzCloseFile: its own stream goes, the file stream with the object. */
void StnzFileDestructor(void *oObject)
{
    auto o = static_cast<StnzFileO>(oObject);
    CloseAppendReader(o);
    // A read file without a lock handle is one that reads from kept bytes. Other streams hold a
    // lock and are left to be released with the object.
    if (o->FD != nullptr && o->FD->fdLock == FILE_HANDLE_NONE && o->iOpenMode == STNZ_MODE_READ) {
        /* A stream over kept bytes is closed before the bytes may go. */
        FileStreamClose(&o->FD);
    }
    ForgetText(o);
}

/* The file's last line has no line feed yet (text appended now would join it). */
bool EndsWithoutLineFeed(FILE *pfContent)
{
    // Seeking one byte back from the end fails on an empty file, which is the answer wanted: there
    // is no line to join. For content "a=1\nb=2" the byte read is '2' and the result is true; with
    // a final line feed it is false.
    if (fseeko(pfContent, -1, SEEK_END) != 0) {
        return false;
    }
    int iLast = getc(pfContent);
    return iLast != EOF && iLast != '\n';
}

bool WriteText(StnzFileO o, const std::string &str)
{
    return FileStreamWrite(o->FD, reinterpret_cast<const ByteT *>(str.data()), static_cast<long>(str.size())) != FALSE;
}

void ClearKeyLine(StnzFileO o)
{
    // The key line is cleared on its own, without the stanza, when the cursor returns to the start
    // of the stanza it is already in.
    FreeText(&o->pstrKeyword);
    FreeText(&o->pstrArgument);
}

void ClearCursor(StnzFileO o)
{
    ClearKeyLine(o);
    FreeText(&o->pstrCatagory);
    FreeText(&o->pstrTitle);
    // The offset means something only while pstrTitle is set; the functions that seek to it check
    // the title first.
    o->offsetStanza = 0;
}

/* Makes a stanza current (the texts are copied before the old ones go); a NULL or empty category is none. */
bool SetStanza(StnzFileO o, const char *pstrCatagory, const char *pstrTitle, int32_t lOffset)
{
    char *pstrNewCategory = nullptr;
    char *pstrNewTitle = nullptr;
    // Both copies are made before the cursor is touched. A failed allocation therefore leaves the
    // old stanza current, and a caller may pass the cursor's own texts as arguments.
    if (!CopyText(&pstrNewCategory, Named(pstrCatagory) ? pstrCatagory : nullptr) ||
        !CopyText(&pstrNewTitle, pstrTitle)) {
        FreeText(&pstrNewCategory);
        return false;
    }
    // This drops the key line too, since it belonged to the old stanza. A search that sets both
    // must call SetStanza first and SetKeyLine after it.
    ClearCursor(o);
    o->pstrCatagory = pstrNewCategory;
    o->pstrTitle = pstrNewTitle;
    o->offsetStanza = lOffset;
    return true;
}

bool SetKeyLine(StnzFileO o, const char *pstrKeyword, const std::string &strArgument)
{
    char *pstrNewKeyword = nullptr;
    // A null copy counts as a failure even for an empty argument, so after success pstrArgument is
    // non-null. The functions that return the current key depend on that, because they refuse a
    // null argument.
    char *pstrNewArgument = PoolCopy(strArgument);
    if (pstrNewArgument == nullptr || !CopyText(&pstrNewKeyword, pstrKeyword)) {
        FreeText(&pstrNewArgument);
        return false;
    }
    // The old texts go only after both copies exist, so pstrKeyword may point at the cursor's
    // present keyword.
    ClearKeyLine(o);
    o->pstrKeyword = pstrNewKeyword;
    o->pstrArgument = pstrNewArgument;
    return true;
}

/* The input's offset as the cursor keeps it (a 32-bit field). */
bool OffsetHere(StnzFileO o, int32_t *plOffset)
{
    long lOffset = 0;
    // Called straight after a title line was read, this gives the place where the stanza's key
    // lines begin. Reading another line first would make the cursor skip that line when it returns
    // to the stanza.
    if (!FileStreamGetOffsetLong(&lOffset, o->FD)) {
        return false;
    }
    // The largest offset accepted is 2147483647. At 2147483648 the cast below would no longer keep
    // the value, and the cursor would later seek to a wrong place, so the search fails instead.
    if (lOffset > INT32_MAX) {
        TraceMessageInline(105, 0, eTraceLevelAlways, "Stanza file offset %ld is beyond what the cursor holds",
                           lOffset);
        return false;
    }
    *plOffset = static_cast<int32_t>(lOffset);
    return true;
}

/* Remembers the read position of a search and puts it back unless the search succeeded. */
class PositionKeeper {
public:
    // The file is borrowed, not owned: it must stay open until the keeper goes out of scope.
    // Callers check Valid() before they move the position, since without a saved position there is
    // nothing to go back to.
    explicit PositionKeeper(StnzFileO o) : m_o(o) { m_bValid = FileStreamGetOffset(&m_tPos, o->FD) != FALSE; }
    ~PositionKeeper()
    {
        // Running in the destructor covers each early return of a search, including a failed copy
        // or an offset that is too large.
        if (m_bValid && !m_bKeep) {
            FileStreamSeek(m_o->FD, m_tPos);
        }
    }
    // A copy would have its own keep flag and would seek back even after Keep() had been called on
    // the other one.
    PositionKeeper(const PositionKeeper &) = delete;
    PositionKeeper &operator=(const PositionKeeper &) = delete;
    bool Valid() const { return m_bValid; }
    /* The search succeeded: the position stays where it got to. */
    BooleanT Keep()
    {
        // Returning TRUE lets a search end with "return tKeeper.Keep();". The flag is set before
        // the keeper is destroyed, so the destructor leaves the position alone.
        m_bKeep = true;
        return TRUE;
    }

private:
    StnzFileO m_o;
    fpos_t m_tPos{};
    bool m_bValid = false;
    bool m_bKeep = false;
};

bool TitleMatches(const TitleT &tTitle, const char *pstrCatagory, const char *pstrTitle)
{
    // A title line without a category is compared as null, the same form in which the cursor and
    // callers express "no category".
    return NameEquals(tTitle.bHasCategory ? tTitle.strCategory.c_str() : nullptr, pstrCatagory) &&
           NameEquals(tTitle.strTitle.c_str(), pstrTitle);
}

/* The key lines of the stanza at the read position, up to the next title line or the end. */
bool ReadStanzaKeys(StnzFileO o, std::vector<KeyLineT> &vKeys)
{
    LineT tLine;
    while (ReadLine(Input(o), tLine)) {
        // The title line that ends the stanza has been consumed by now, so the read position is
        // past it. The caller must put the position back, or a following StnzFindNextStanza would
        // miss that stanza.
        if (tLine.bTitle) {
            break;
        }
        // Checked before the key is added: exactly STNZ_MAX_KEY_COUNT keys are accepted and the
        // next one fails the load, rather than returning a shortened stanza.
        if (static_cast<long>(vKeys.size()) >= STNZ_MAX_KEY_COUNT) {
            TraceMessageInline(106, 0, eTraceLevelAlways, "Stanza [%s] has more than %ld keys",
                               Shown(o->pstrTitle).c_str(), STNZ_MAX_KEY_COUNT);
            return false;
        }
        vKeys.push_back(std::move(tLine.tKey));
    }
    // ReadLine returns false both at the end of the file and on a read error. Without this test a
    // stanza cut off by an error would pass as complete.
    return ferror(Input(o)) == 0;
}

/* ---- Rewrites ----------------------------------------------------------- */

/*
 * One rewrite of a file open for update.  fnBody reads the old lines from
 * the start and writes the new text; it returns false on any failure.  The
 * new file replaces the old one only when the body, the input and the
 * commit all succeeded; otherwise the file and the read position are left
 * as they were.  A committed rewrite leaves the cursor cleared at the start
 * of the new file.
 */
template <class BodyFnT> BooleanT Rewrite(StnzFileO o, BodyFnT fnBody)
{
    // Only update mode may rewrite, and the input must be readable, because the body takes the old
    // lines from it.
    if (!Usable(o) || o->iOpenMode != STNZ_MODE_UPDATE) {
        return FALSE;
    }
    fpos_t tPos;
    if (!FileStreamGetOffset(&tPos, o->FD)) {
        return FALSE;
    }
    // The error indicator of a stdio stream stays set until it is cleared. One left by an earlier
    // search would make the check after the body cancel a rewrite that went well.
    clearerr(Input(o));
    // The input must stand at the start before the body runs: lines before the read position would
    // otherwise be missing from the new file.
    if (!FileStreamSeekStart(o->FD) || !FileStreamStartRewrite(o->FD)) {
        FileStreamSeek(o->FD, tPos);
        return FALSE;
    }
    bool bOk = fnBody();
    // The bodies loop until ReadLine returns false and then report success, so they cannot tell a
    // read error from the end. This check keeps a file that was read only in part from replacing
    // the whole one.
    if (bOk && ferror(Input(o)) != 0) {
        const char *pstrPath = nullptr;
        FileStreamGetPath(&pstrPath, o->FD);
        TraceMessageInline(107, errno, eTraceLevelAlways, "Failed to read '%s' during a rewrite",
                           Shown(pstrPath).c_str());
        bOk = false;
    }
    if (!bOk) {
        // The output is given up first, then the position is restored in the old file. The cursor
        // was not touched, so its stanza and offset still fit that file.
        FileStreamCancelRewrite(o->FD);
        FileStreamSeek(o->FD, tPos);
        return FALSE;
    }
    if (!FileStreamCloseOutput(o->FD)) {
        /* The stream left the old file in place and reopened it. */
        if (o->FD->pfInput != nullptr) {
            // Reached only when there is an input again; without one, Usable refuses the file from
            // now on.
            FileStreamSeek(o->FD, tPos);
        }
        return FALSE;
    }
    // The cursor's offset was measured in the old file and could point into the middle of a line
    // in the new one.
    ClearCursor(o);
    return TRUE;
}

/* A line copied as it was read. */
bool CopyLine(StnzFileO o, const LineT &tLine)
{
    // The line is put together again from its parsed parts, so a change to what ReadLine returns
    // or how TitleLineText writes also changes the lines a rewrite merely passes through.
    std::string strText;
    if (tLine.bTitle) {
        strText = TitleLineText(tLine.tTitle.bHasCategory, tLine.tTitle.strCategory, tLine.tTitle.strTitle);
    } else {
        strText = tLine.tKey.strKeyword + "=" + tLine.tKey.strArgument;
    }
    // Each line gets its line feed here, so a last line "a=1" that had none is written as "a=1\n",
    // and text written after it starts on a new line.
    strText += '\n';
    return WriteText(o, strText);
}

/* ---- Directory scans ---------------------------------------------------- */

BooleanT ScanForStnzListsCB(const char *pstrRootDir, const char *pstrName, void *pCookie)
{
    auto oContext = static_cast<StnzScanForStnzListsContextO>(pCookie);
    // The last dot counts: "a.cfg.lck" gives ".lck" and is skipped, while "a.lck.cfg" gives ".cfg"
    // and is looked at further. Returning TRUE for a skipped name means the scan goes on.
    const char *pstrDot = strrchr(pstrName, '.');
    /* The stream's companion files: the lock file and an abandoned rewrite. */
    if (pstrDot != nullptr && (strcmp(pstrDot, ".lck") == 0 || strcmp(pstrDot, ".new") == 0)) {
        TraceMessageInline(108, 0, eTraceLevelLibVerbose, "StnzScanForStnzListsCB() - Ignore .lck file '%s'",
                           Shown(pstrName).c_str());
        return TRUE;
    }
    const char *pstrExtension = oContext->pstrFileExtension;
    // A null or empty extension lets each remaining name through.
    if (Named(pstrExtension)) {
        size_t lName = strlen(pstrName);
        size_t lExtension = strlen(pstrExtension);
        // A plain, case-sensitive suffix test; a dot is not implied. For "a.cfg" and ".cfg" the
        // comparison starts at index 5 - 4 = 1. The length is tested first, because a shorter name
        // would put the start before the string.
        if (lName < lExtension || strcmp(pstrName + lName - lExtension, pstrExtension) != 0) {
            TraceMessageInline(109, 0, eTraceLevelLibVerbose, "StnzScanForStnzListsCB() - Ignore file '%s'",
                               Shown(pstrName).c_str());
            return TRUE;
        }
    }
    char *pstrPath = PathBuild(pstrRootDir, pstrName, static_cast<const char *>(nullptr));
    if (pstrPath == nullptr) {
        return FALSE;
    }
    // Directories can only be recognised once the full path is built, since the name alone is
    // relative to the scanned directory.
    if (FileIsDir(pstrPath)) {
        TraceMessageInline(110, 0, eTraceLevelLibVerbose, "StnzScanForStnzListsCB() - Ignore file '%s'",
                           Shown(pstrName).c_str());
        MemFree(pstrPath);
        return TRUE;
    }
    BooleanT bResult = TRUE;
    ListO oList = nullptr;
    // A file without any stanza loads as an empty list and counts as a good file; it is added like
    // the others.
    if (StnzLoadStanzaListFromFile(&oList, pstrPath)) {
        if (ListPushLastItem(oContext->oAddToList, &oList)) {
            TraceMessageInline(111, 0, eTraceLevelLibNormal, "Loaded stanz list file '%s'", Shown(pstrPath).c_str());
        } else {
            // The list was not taken, so it is still owned here.
            ObjRelease(oList);
            bResult = FALSE;
        }
    } else if (oContext->bContinueOnBadFile) {
        // The bad file is left out, and bResult stays TRUE so that the scan continues with the
        // next name.
        TraceMessageInline(112, 0, eTraceLevelLibNormal,
                           "Could not interpret file as stanza list. Continuing scan. ('%s')", Shown(pstrPath).c_str());
    } else {
        TraceMessageInline(113, 0, eTraceLevelAlways, "Could not interpret file as stanza list. Failing. ('%s')",
                           Shown(pstrPath).c_str());
        bResult = FALSE;
    }
    MemFree(pstrPath);
    return bResult;
}

} // namespace

/* ================================================================ the open file */

BooleanT StnzFileBuildTemplate()
{
    ObjTemplateT tTemplate = nullptr;
    // The struct, magic, descriptor and destructor are the ones StnzOpenFile passes to ObjNew.
    // Change them in both places together.
    return ObjTemplateCreate(&tTemplate, StnzFileS, STNZ_FILE_MAGIC, STNZ_FILE_DESCRIPTOR, StnzFileDestructor);
}

BooleanT StnzOpenFile(StnzFileO *poStnzFile, const char *pstrPath, long iOpenMode)
{
    // The caller's handle is written only at the very end, so a failed open leaves it as it was.
    if (poStnzFile == nullptr || !Named(pstrPath)) {
        return FALSE;
    }
    if (iOpenMode != STNZ_MODE_READ && iOpenMode != STNZ_MODE_APPEND && iOpenMode != STNZ_MODE_UPDATE) {
        TraceMessageInline(115, 0, eTraceLevelAlways, "StnzOpenFile('%s') - unknown open mode %ld",
                           Shown(pstrPath).c_str(), iOpenMode);
        return FALSE;
    }
    /* Settings files are read many times: an unchanged file is read from the bytes kept of it. */
    std::shared_ptr<const std::string> pText;
    if (iOpenMode == STNZ_MODE_READ) {
        // Null does not only mean a missing file: empty files, files over 1 MB, anything that is
        // not a regular file and failed reads give null as well. Those that exist fall through to
        // the ordinary open below.
        pText = CachedFileText(pstrPath);
        /* A file that is not there is not read: no lock file is left beside a missing one. */
        if (pText == nullptr && !FileExists(pstrPath)) {
            return FALSE;
        }
    }
    StnzFileO o = ObjNew(StnzFileS, STNZ_FILE_MAGIC, STNZ_FILE_DESCRIPTOR, StnzFileDestructor, MemGetDefaultPoolId());
    if (o == nullptr) {
        return FALSE;
    }
    bool bOpened = pText != nullptr ? FileStreamOpenText(&o->FD, pstrPath, pText->data(), pText->size())
                                    : FileStreamOpen(&o->FD, pstrPath, iOpenMode);
    if (!bOpened) {
        // Cleared before the release, so that the destructor does not try to close a stream that
        // was not opened.
        o->FD = nullptr;
        ObjRelease(o);
        return FALSE;
    }
    if (pText != nullptr) {
        // Moving the pointer passes on the share without moving the string, so the address given
        // to FileStreamOpenText stays valid. Without this the bytes could go when pText leaves
        // scope, if the cache had dropped or not kept them.
        KeepText(o, std::move(pText));
    }
    o->iOpenMode = static_cast<int32_t>(iOpenMode);
    if (iOpenMode == STNZ_MODE_APPEND) {
        FILE *pfContent = nullptr;
        // Opened after the file stream, which already holds the append lock, so what this reader
        // sees is not being changed by another appender.
        if (!FileSysFOpen(&pfContent, pstrPath, 513L)) {
            FileStreamClose(&o->FD);
            ObjRelease(o);
            return FALSE;
        }
        // StnzFileWriteStanza and StnzAddStanzaToFile find the reader through this entry.
        AppendReaders()[o] = pfContent;
    }
    if (iOpenMode == STNZ_MODE_UPDATE) {
        /* A rewrite abandoned by a writer that died; this file now holds the update lock. */
        std::string strNew = std::string(pstrPath) + ".new";
        // The result is ignored because normally there is no such file. This must come after the
        // open: before the lock is held, the ".new" could belong to a writer still at work.
        unlink(strNew.c_str());
    }
    *poStnzFile = o;
    return TRUE;
}

BooleanT StnzCloseFile(StnzFileO *poStnzFile)
{
    if (poStnzFile == nullptr || !IsStnzFile(*poStnzFile)) {
        return FALSE;
    }
    StnzFileO o = *poStnzFile;
    // The result is that of closing the stream, but the cleanup below runs either way. After FALSE
    // the handle is gone as well and the close cannot be tried again.
    BooleanT bResult = o->FD != nullptr ? FileStreamClose(&o->FD) : FALSE;
    // The order matters: the stream is closed before its bytes may go, and both map entries are
    // removed before the object is released. They are keyed by its address, which a later object
    // could be given.
    ForgetText(o);
    CloseAppendReader(o);
    ClearCursor(o);
    ObjRelease(o);
    *poStnzFile = nullptr;
    return bResult;
}

BooleanT StnzRewindFile(StnzFileO oStnzFile)
{
    if (!Usable(oStnzFile)) {
        return FALSE;
    }
    // With no current stanza, StnzFindKeywordInStanza and StnzLoadCurrentStanza return FALSE until
    // a search sets one again.
    ClearCursor(oStnzFile);
    return FileStreamSeekStart(oStnzFile->FD);
}

long StnzFileOpenMode(StnzFileO oStnzFile)
{
    if (!IsStnzFile(oStnzFile) || oStnzFile->FD == nullptr) {
        return -1;
    }
    return oStnzFile->iOpenMode;
}

BooleanT StnzCurrentTitle(char **ppstrCatagory, char **ppstrTitle, StnzFileO oStnzFile)
{
    if (ppstrTitle == nullptr || !IsStnzFile(oStnzFile) || oStnzFile->pstrTitle == nullptr) {
        return FALSE;
    }
    char *pstrCategory = nullptr;
    char *pstrTitle = nullptr;
    // Both copies are finished before either output is written, so on failure the caller's
    // pointers are unchanged. The category is optional and is copied only when asked for.
    if ((ppstrCatagory != nullptr && !CopyText(&pstrCategory, oStnzFile->pstrCatagory)) ||
        !CopyText(&pstrTitle, oStnzFile->pstrTitle)) {
        FreeText(&pstrCategory);
        return FALSE;
    }
    if (ppstrCatagory != nullptr) {
        *ppstrCatagory = pstrCategory;
    }
    *ppstrTitle = pstrTitle;
    return TRUE;
}

BooleanT StnzCurrentKeyword(char **ppstrKeyword, StnzFileO oStnzFile)
{
    if (ppstrKeyword == nullptr || !IsStnzFile(oStnzFile) || oStnzFile->pstrKeyword == nullptr) {
        return FALSE;
    }
    return CopyText(ppstrKeyword, oStnzFile->pstrKeyword) ? TRUE : FALSE;
}

BooleanT StnzCurrentArgument(char **ppstrArgument, StnzFileO oStnzFile)
{
    // The argument is tied to the keyword: after a search that set only the stanza there is no key
    // line and this returns FALSE.
    if (ppstrArgument == nullptr || !IsStnzFile(oStnzFile) || oStnzFile->pstrKeyword == nullptr ||
        oStnzFile->pstrArgument == nullptr) {
        return FALSE;
    }
    return CopyText(ppstrArgument, oStnzFile->pstrArgument) ? TRUE : FALSE;
}

BooleanT StnzLoadCurrentKey(StnzKeyT **ppKey, StnzFileO oStnzFile)
{
    if (ppKey == nullptr || !IsStnzFile(oStnzFile) || oStnzFile->pstrKeyword == nullptr ||
        oStnzFile->pstrArgument == nullptr) {
        return FALSE;
    }
    // The key is built from the cursor's texts, not read from the file again, so the read position
    // does not move. Whatever *ppKey holds on entry is passed on to StnzAddValues.
    return StnzAddValues(ppKey, oStnzFile->pstrKeyword, oStnzFile->pstrArgument);
}

BooleanT StnzFindStanza(StnzFileO oStnzFile, const char *pstrCatagory, const char *pstrTitle)
{
    if (!Usable(oStnzFile) || !Named(pstrTitle)) {
        return FALSE;
    }
    StnzFileO o = oStnzFile;
    // When the named stanza is already current there is no scan, only a seek back to its first key
    // line. If the file has several stanzas of this name, the cursor therefore stays on the one it
    // is in.
    if (o->pstrTitle != nullptr && NameEquals(o->pstrCatagory, pstrCatagory) && NameEquals(o->pstrTitle, pstrTitle)) {
        if (!FileStreamSeekFromLong(o->FD, o->offsetStanza)) {
            return FALSE;
        }
        // The position is before the first key again, so the key line found earlier no longer
        // describes where the file stands.
        ClearKeyLine(o);
        return TRUE;
    }
    PositionKeeper tKeeper(o);
    // The scan starts at the beginning whatever the position was, so the first stanza of that name
    // is found.
    if (!tKeeper.Valid() || !FileStreamSeekStart(o->FD)) {
        return FALSE;
    }
    LineT tLine;
    while (ReadLine(Input(o), tLine)) {
        if (tLine.bTitle && TitleMatches(tLine.tTitle, pstrCatagory, pstrTitle)) {
            int32_t lOffset = 0;
            // The offset must be taken before another line is read. The cursor keeps the names as
            // the caller gave them.
            if (!OffsetHere(o, &lOffset) || !SetStanza(o, pstrCatagory, pstrTitle, lOffset)) {
                return FALSE;
            }
            return tKeeper.Keep();
        }
    }
    return FALSE;
}

BooleanT StnzFindKeyword(StnzFileO oStnzFile, const char *pstrKeyword)
{
    if (!Usable(oStnzFile) || !Named(pstrKeyword)) {
        return FALSE;
    }
    StnzFileO o = oStnzFile;
    // The search runs forward from the read position and across title lines, so a repeated call
    // finds the next occurrence. StnzFindKeywordInStanza is the one that stays within a stanza.
    PositionKeeper tKeeper(o);
    if (!tKeeper.Valid()) {
        return FALSE;
    }
    /* The stanza the key line found belongs to: the current one until a title line is read. */
    bool bContext = o->pstrTitle != nullptr;
    // The stanza is followed in local copies, because the search may pass many titles and still
    // fail; the cursor must then be left on its old stanza. With the cursor in A and the keyword
    // only in the later stanza B, the locals change to B at its title, and the cursor follows when
    // the key is found.
    bool bHasCategory = o->pstrCatagory != nullptr;
    std::string strCategory = bHasCategory ? o->pstrCatagory : "";
    std::string strTitle = bContext ? o->pstrTitle : "";
    int32_t lOffset = o->offsetStanza;
    LineT tLine;
    while (ReadLine(Input(o), tLine)) {
        if (tLine.bTitle) {
            // Noted at each title passed, since it is not yet known which stanza will hold the
            // keyword.
            if (!OffsetHere(o, &lOffset)) {
                return FALSE;
            }
            bContext = true;
            bHasCategory = tLine.tTitle.bHasCategory;
            strCategory = tLine.tTitle.strCategory;
            strTitle = tLine.tTitle.strTitle;
            continue;
        }
        if (!NameEquals(tLine.tKey.strKeyword.c_str(), pstrKeyword)) {
            continue;
        }
        // A key line may stand before the first title. It then belongs to no stanza, and the
        // cursor must not go on naming one.
        if (bContext) {
            if (!SetStanza(o, bHasCategory ? strCategory.c_str() : nullptr, strTitle.c_str(), lOffset)) {
                return FALSE;
            }
        } else {
            ClearCursor(o);
        }
        // Must follow SetStanza or ClearCursor, as both of them clear the key line.
        if (!SetKeyLine(o, pstrKeyword, tLine.tKey.strArgument)) {
            return FALSE;
        }
        return tKeeper.Keep();
    }
    return FALSE;
}

BooleanT StnzFindKeywordInStanza(StnzFileO oStnzFile, const char *pstrKeyword)
{
    if (!Usable(oStnzFile) || !Named(pstrKeyword) || oStnzFile->pstrTitle == nullptr) {
        return FALSE;
    }
    StnzFileO o = oStnzFile;
    PositionKeeper tKeeper(o);
    // Each call starts at the stanza's first key line, so it finds the first occurrence wherever
    // the position was, and a repeated call finds the same line again.
    if (!tKeeper.Valid() || !FileStreamSeekFromLong(o->FD, o->offsetStanza)) {
        return FALSE;
    }
    LineT tLine;
    while (ReadLine(Input(o), tLine) && !tLine.bTitle) {
        if (NameEquals(tLine.tKey.strKeyword.c_str(), pstrKeyword)) {
            if (!SetKeyLine(o, pstrKeyword, tLine.tKey.strArgument)) {
                return FALSE;
            }
            // The position stays after the line found, so StnzFindNextKeyword continues with the
            // key below it.
            return tKeeper.Keep();
        }
    }
    return FALSE;
}

BooleanT StnzFindNextStanza(StnzFileO oStnzFile)
{
    if (!Usable(oStnzFile)) {
        TraceMessageInline(116, 0, eTraceLevelAlways, "Invalid file pointer");
        return FALSE;
    }
    StnzFileO o = oStnzFile;
    PositionKeeper tKeeper(o);
    if (!tKeeper.Valid()) {
        return FALSE;
    }
    LineT tLine;
    // Key lines on the way are skipped. Starting from a freshly opened or rewound file, the first
    // call finds the first stanza.
    while (ReadLine(Input(o), tLine)) {
        if (tLine.bTitle) {
            int32_t lOffset = 0;
            if (!OffsetHere(o, &lOffset) ||
                !SetStanza(o, tLine.tTitle.bHasCategory ? tLine.tTitle.strCategory.c_str() : nullptr,
                           tLine.tTitle.strTitle.c_str(), lOffset)) {
                return FALSE;
            }
            return tKeeper.Keep();
        }
    }
    // FALSE stands for the end of the file and for a read error alike. A caller that must know
    // which looks at ferror, as StnzFileLoadStanzaList does.
    return FALSE;
}

BooleanT StnzFindNextKeyword(StnzFileO oStnzFile)
{
    if (!Usable(oStnzFile)) {
        return FALSE;
    }
    StnzFileO o = oStnzFile;
    PositionKeeper tKeeper(o);
    if (!tKeeper.Valid()) {
        return FALSE;
    }
    LineT tLine;
    // Exactly one line is read. If it is a title, the keeper goes back to before it, so the next
    // StnzFindNextStanza still finds that stanza; a loop over the keys ends here without losing
    // the following title.
    if (!ReadLine(Input(o), tLine) || tLine.bTitle) {
        return FALSE;
    }
    if (!SetKeyLine(o, tLine.tKey.strKeyword.c_str(), tLine.tKey.strArgument)) {
        return FALSE;
    }
    return tKeeper.Keep();
}

BooleanT StnzLoadCurrentStanza(StnzT **ppStanza, StnzFileO oStnzFile)
{
    if (ppStanza == nullptr) {
        return FALSE;
    }
    *ppStanza = nullptr;
    if (!Usable(oStnzFile) || oStnzFile->pstrTitle == nullptr) {
        return FALSE;
    }
    StnzFileO o = oStnzFile;
    /* The read position is put back in every case. */
    PositionKeeper tKeeper(o);
    // Reads from the stanza's start, not from the read position, so the stanza is complete even
    // after some of its keys were stepped through.
    if (!tKeeper.Valid() || !FileStreamSeekFromLong(o->FD, o->offsetStanza)) {
        return FALSE;
    }
    // The keys are collected before the stanza is created, so that StnzCreate can be given their
    // number.
    std::vector<KeyLineT> vKeys;
    if (!ReadStanzaKeys(o, vKeys)) {
        return FALSE;
    }
    StnzT *pStanza = nullptr;
    if (!StnzCreate(&pStanza, o->pstrCatagory, o->pstrTitle, static_cast<long>(vKeys.size()))) {
        return FALSE;
    }
    for (const KeyLineT &tKey : vKeys) {
        // A fresh null for each pass, so that the values of one line are not added to the key of
        // another.
        StnzKeyT *pKey = nullptr;
        if (!StnzAddValues(&pKey, tKey.strKeyword.c_str(), tKey.strArgument.c_str())) {
            StnzRelease(&pStanza);
            return FALSE;
        }
        if (!StnzAddKeyToStanza(&pStanza, &pKey)) {
            // A key that was not accepted still belongs to this function; an accepted one is
            // released with the stanza.
            StnzReleaseKey(&pKey);
            StnzRelease(&pStanza);
            return FALSE;
        }
    }
    *ppStanza = pStanza;
    return TRUE;
}

/* ====================================================================== writing */

BooleanT StnzFileWriteStanza(StnzFileO oStnzFile, const StnzT *pStanza)
{
    if (!IsStnzFile(oStnzFile) || oStnzFile->FD == nullptr || pStanza == nullptr || !Named(pStanza->pstrTitle)) {
        return FALSE;
    }
    StnzFileO o = oStnzFile;
    // An update file has an output only while a rewrite is under way. Outside one, a stanza goes
    // in through StnzFileReplaceStanza or StnzFileSaveStanzaList.
    bool bWritable = o->iOpenMode == STNZ_MODE_APPEND ||
                     (o->iOpenMode == STNZ_MODE_UPDATE && o->FD->pfOutput != nullptr);
    if (!bWritable) {
        return FALSE;
    }
    /* The whole text is checked before anything of it is written. */
    std::string strText;
    if (!StanzaText(pStanza, strText)) {
        return FALSE;
    }
    FILE *pfContent = o->iOpenMode == STNZ_MODE_APPEND ? AppendReader(o) : nullptr;
    // The reader is a stream of its own and cannot see text still in the output's buffer, hence
    // the flush before it looks at the last byte. For a file ending in "k=1" the text written
    // starts with a line feed.
    if (pfContent != nullptr && fflush(o->FD->pfOutput) == 0 && EndsWithoutLineFeed(pfContent)) {
        /* The title must not join the last line of the file. */
        strText = "\n" + strText;
    }
    return WriteText(o, strText) ? TRUE : FALSE;
}

BooleanT StnzFileAppendStanza(StnzFileO oStnzFile, const StnzT *pStanza)
{
    // StnzFileWriteStanza would also accept an update file during a rewrite; this entry point
    // takes append files only.
    if (!IsStnzFile(oStnzFile) || oStnzFile->iOpenMode != STNZ_MODE_APPEND) {
        return FALSE;
    }
    return StnzFileWriteStanza(oStnzFile, pStanza);
}

BooleanT StnzFileRemoveStanza(StnzFileO oStnzFile, const char *pstrCatagory, const char *pstrTitle)
{
    if (!Usable(oStnzFile) || oStnzFile->iOpenMode != STNZ_MODE_UPDATE || !Named(pstrTitle)) {
        return FALSE;
    }
    StnzFileO o = oStnzFile;
    BooleanT bResult = Rewrite(o, [&] {
        // Starts as false, so key lines above the first title are kept.
        bool bDropping = false;
        LineT tLine;
        while (ReadLine(Input(o), tLine)) {
            if (tLine.bTitle) {
                // Decided anew at each title, so each stanza of that name goes, not just the
                // first: removing A from A, B, A leaves B. If none matches, the content is still
                // copied through and the result is TRUE.
                bDropping = TitleMatches(tLine.tTitle, pstrCatagory, pstrTitle);
            }
            if (!bDropping && !CopyLine(o, tLine)) {
                return false;
            }
        }
        return true;
    });
    TraceMessageInline(117, 0, eTraceLevelLibVerbose, "%s = StnzFileRemoveStanza(%p, %s, %s)", TraceBoolText(bResult),
                       static_cast<void *>(o), Shown(pstrCatagory).c_str(), Shown(pstrTitle).c_str());
    return bResult;
}

BooleanT StnzFileReplaceStanza(StnzFileO oStnzFile, const StnzT *pStanza)
{
    TraceMessageInline(118, 0, eTraceLevelLibVerbose, "StnzFileReplaceStanza(%p, %p)", static_cast<void *>(oStnzFile),
                       static_cast<const void *>(pStanza));
    if (!Usable(oStnzFile) || oStnzFile->iOpenMode != STNZ_MODE_UPDATE || pStanza == nullptr ||
        !Named(pStanza->pstrTitle)) {
        return FALSE;
    }
    StnzFileO o = oStnzFile;
    std::string strNew;
    // Done before the rewrite starts, so a stanza that cannot be written costs no copy of the
    // file.
    if (!StanzaText(pStanza, strNew)) {
        return FALSE;
    }
    return Rewrite(o, [&] {
        // Example with stanzas A, B, C and a new B: title A is the first, so no empty line is
        // written before it. Title B gets one, followed by the new text, and B's old keys are
        // skipped. At title C bJustWritten is still true, so no further empty line is added, and C
        // is copied.
        bool bWritten = false;     /* the new stanza is in the output */
        bool bJustWritten = false; /* ...and nothing has been read since */
        bool bTitleRead = false;
        bool bTitleCopied = false;
        bool bMatching = false;
        LineT tLine;
        while (ReadLine(Input(o), tLine)) {
            if (tLine.bTitle) {
                /* One empty line before every title line, except the first and right after the new stanza. */
                if (bTitleRead && !bJustWritten && !WriteText(o, "\n")) {
                    return false;
                }
                bTitleRead = true;
                bJustWritten = false;
                bMatching = TitleMatches(tLine.tTitle, pStanza->pstrCatagory, pStanza->pstrTitle);
                if (bMatching) {
                    // The new text takes the place of the first match. Later stanzas of the same
                    // name are dropped without a replacement, so one remains.
                    if (!bWritten) {
                        if (!WriteText(o, strNew)) {
                            return false;
                        }
                        bWritten = true;
                        bJustWritten = true;
                    }
                    continue;
                }
                bTitleCopied = true;
            } else if (bMatching) {
                continue;
            }
            // Key lines above the first title arrive here too, because bMatching is still false,
            // and are kept.
            if (!CopyLine(o, tLine)) {
                return false;
            }
        }
        // No title matched, so the stanza is added at the end. Adding a missing stanza is part of
        // the contract: PutKey relies on it for a new one. The empty line is left out when the
        // file had no title before.
        if (!bWritten) {
            if (bTitleCopied && !WriteText(o, "\n")) {
                return false;
            }
            return WriteText(o, strNew);
        }
        return true;
    });
}

BooleanT StnzFileSaveStanzaList(ListO oList, StnzFileO oStnzFile)
{
    if (oList == nullptr || !ObjCheckType(oList, LIST_MAGIC) || !Usable(oStnzFile) ||
        oStnzFile->iOpenMode != STNZ_MODE_UPDATE) {
        return FALSE;
    }
    StnzFileO o = oStnzFile;
    return Rewrite(o, [&] {
        // The old lines are not read at all: the new file holds just what the list holds, so a
        // stanza missing from the list disappears, and an empty list leaves an empty file.
        for (ListNodeO oNode = oList->oFirst; oNode != nullptr; oNode = oNode->oNext) {
            if (oNode->oData == nullptr || !ObjCheckType(oNode->oData, OBJ_STANZA_MAGIC)) {
                // Nodes without data or with another type of object are passed over and do not
                // fail the save.
                continue;
            }
            const StnzT *pStanza = ObjGetStanza(oNode->oData);
            if (pStanza == nullptr) {
                continue;
            }
            /* A stanza that cannot be written fails the save: the list would not come back whole. */
            std::string strText;
            if (!StanzaText(pStanza, strText) || !WriteText(o, strText)) {
                return false;
            }
        }
        return true;
    });
}

/* ================================================================== whole files */

BooleanT StnzLoadStanzaFromFile(StnzT **ppStanza, const char *pstrPath, const char *pstrCatagory,
                                const char *pstrTitle)
{
    if (ppStanza == nullptr || !Named(pstrPath) || !Named(pstrTitle)) {
        return FALSE;
    }
    StnzFileO o = nullptr;
    if (!StnzOpenFile(&o, pstrPath, STNZ_MODE_READ)) {
        return FALSE;
    }
    StnzT *pStanza = nullptr;
    // The load depends on the cursor set by the search, so the order is fixed. If either fails,
    // *ppStanza is left alone.
    BooleanT bResult = StnzFindStanza(o, pstrCatagory, pstrTitle) && StnzLoadCurrentStanza(&pStanza, o);
    StnzCloseFile(&o);
    if (bResult) {
        *ppStanza = pStanza;
    }
    return bResult;
}

BooleanT StnzFileLoadStanzaList(ListO *poList, StnzFileO oStnzFile)
{
    if (poList == nullptr || !Usable(oStnzFile)) {
        return FALSE;
    }
    ListO oList = ListNewFromPool(OBJ_STANZA_MAGIC, MemGetDefaultPoolId());
    if (oList == nullptr) {
        return FALSE;
    }
    // The list begins at the read position, so a file on which a stanza was already found yields
    // only the ones after it. Loading a stanza restores the position to its first key, from where
    // the next search goes on.
    while (StnzFindNextStanza(oStnzFile)) {
        StnzT *pStanza = nullptr;
        if (!StnzLoadCurrentStanza(&pStanza, oStnzFile)) {
            ObjRelease(oList);
            return FALSE;
        }
        ObjStanzaO oStanza = ObjStanzaNew(pStanza);
        if (oStanza == nullptr) {
            // The wrapper was not made, so the stanza is still owned here. After a successful
            // ObjStanzaNew it is the wrapper that is released.
            StnzRelease(&pStanza);
            ObjRelease(oList);
            return FALSE;
        }
        if (!ListPushLastItem(oList, &oStanza)) {
            ObjRelease(oStanza);
            ObjRelease(oList);
            return FALSE;
        }
    }
    /* The end of the file, not a failing read, ends the list. */
    if (ferror(Input(oStnzFile)) != 0) {
        const char *pstrPath = nullptr;
        FileStreamGetPath(&pstrPath, oStnzFile->FD);
        TraceMessageInline(119, errno, eTraceLevelAlways, "Failed to read stanza file '%s'", Shown(pstrPath).c_str());
        ObjRelease(oList);
        return FALSE;
    }
    *poList = oList;
    // A file without stanzas gives an empty list and TRUE, so callers tell "nothing in it" from
    // "could not be read" by the result.
    return TRUE;
}

BooleanT StnzLoadStanzaListFromFile(ListO *poList, const char *pstrPath)
{
    if (poList == nullptr || !Named(pstrPath)) {
        return FALSE;
    }
    StnzFileO o = nullptr;
    if (!StnzOpenFile(&o, pstrPath, STNZ_MODE_READ)) {
        return FALSE;
    }
    BooleanT bResult = StnzFileLoadStanzaList(poList, o);
    StnzCloseFile(&o);
    return bResult;
}

BooleanT StnzLoadDynamicStanzaListFromFile(StnzDynamicListO *poList, const char *pstrPath)
{
    if (poList == nullptr || !Named(pstrPath)) {
        return FALSE;
    }
    ListO oStanzas = nullptr;
    if (!StnzLoadStanzaListFromFile(&oStanzas, pstrPath)) {
        return FALSE;
    }
    StnzDynamicListO oList = ObjNew(StnzDynamicListS, STNZ_DYNAMIC_LIST_MAGIC, STNZ_DYNAMIC_LIST_DESCRIPTOR, nullptr,
                                    MemGetDefaultPoolId());
    if (oList == nullptr) {
        ObjRelease(oStanzas);
        return FALSE;
    }
    // From here the stanza list belongs to the new object, which is why the failure below releases
    // only oList.
    oList->oStnzList = oStanzas;
    // The path is remembered so that StnzSaveDynamicStanzaListToFile can write the list back to
    // the file it came from.
    if (!CopyText(&oList->pstrPath, pstrPath)) {
        ObjRelease(oList);
        return FALSE;
    }
    *poList = oList;
    return TRUE;
}

BooleanT StnzSaveStanzaListToFile(ListO oList, const char *pstrPath)
{
    if (oList == nullptr || !ObjCheckType(oList, LIST_MAGIC) || !Named(pstrPath)) {
        return FALSE;
    }
    StnzFileO o = nullptr;
    if (!StnzOpenFile(&o, pstrPath, STNZ_MODE_UPDATE)) {
        return FALSE;
    }
    BooleanT bResult = StnzFileSaveStanzaList(oList, o);
    // A failing close turns the result to FALSE although the rewrite may already be committed, so
    // FALSE does not prove that the file is unchanged.
    if (!StnzCloseFile(&o)) {
        bResult = FALSE;
    }
    return bResult;
}

BooleanT StnzSaveDynamicStanzaListToFile(StnzDynamicListO oList)
{
    if (oList == nullptr || !ObjCheckType(oList, STNZ_DYNAMIC_LIST_MAGIC)) {
        return FALSE;
    }
    // This replaces the whole content with the list as it is now; stanzas others added to the file
    // since it was loaded are not merged in.
    return StnzSaveStanzaListToFile(oList->oStnzList, oList->pstrPath);
}

BooleanT StnzLoadKeyFromFile(StnzKeyT **ppKey, const char *pstrPath, const char *pstrCatagory,
                             const char *pstrTitle, const char *pstrKeyword)
{
    if (ppKey == nullptr || !Named(pstrPath) || !Named(pstrTitle) || !Named(pstrKeyword)) {
        return FALSE;
    }
    StnzFileO o = nullptr;
    if (!StnzOpenFile(&o, pstrPath, STNZ_MODE_READ)) {
        return FALSE;
    }
    // Each step works on what the one before left in the cursor: the stanza's offset, then the key
    // line, then the key made from it. A missing stanza or keyword ends the chain with FALSE.
    BooleanT bResult = StnzFindStanza(o, pstrCatagory, pstrTitle) && StnzFindKeywordInStanza(o, pstrKeyword) &&
                       StnzLoadCurrentKey(ppKey, o);
    StnzCloseFile(&o);
    return bResult;
}

BooleanT StnzAddStanzaToFile(StnzT *ptStanza, const char *pstrPathName)
{
    if (ptStanza == nullptr) {
        TraceMessageInline(120, 0, eTraceLevelAlways, "Attemped to add NULL stanza to file '%s'",
                           Shown(pstrPathName).c_str());
        return FALSE;
    }
    if (!Named(pstrPathName)) {
        TraceMessageInline(121, 0, eTraceLevelAlways, "Attemped to add stanza to NULL file");
        return FALSE;
    }
    if (!Named(ptStanza->pstrTitle)) {
        return FALSE;
    }
    StnzFileO o = nullptr;
    if (!StnzOpenFile(&o, pstrPathName, STNZ_MODE_APPEND)) {
        return FALSE;
    }
    /* The content as it is under the append lock, read before anything is appended. */
    FILE *pfContent = AppendReader(o);
    bool bPresent = false;
    // A missing reader or a failed seek leaves bRead false, and then nothing is appended, because
    // it is not known whether the stanza is there.
    bool bRead = pfContent != nullptr && fseeko(pfContent, 0, SEEK_SET) == 0;
    if (bRead) {
        LineT tLine;
        while (!bPresent && ReadLine(pfContent, tLine)) {
            bPresent = tLine.bTitle && TitleMatches(tLine.tTitle, ptStanza->pstrCatagory, ptStanza->pstrTitle);
        }
        // The loop also ends on a read error; without this check a stanza further down would count
        // as absent and be added twice.
        bRead = ferror(pfContent) == 0;
    }
    // A stanza of the same category and title already in the file gives FALSE and is left
    // unchanged; StnzReplaceStanzaInFile is the call that overwrites. The lock taken by the open
    // covers both the search and the append.
    BooleanT bResult = bRead && !bPresent && StnzFileWriteStanza(o, ptStanza) ? TRUE : FALSE;
    // Text may still be buffered until the close, so an append counts as done only when the close
    // succeeds too.
    if (!StnzCloseFile(&o)) {
        bResult = FALSE;
    }
    return bResult;
}

BooleanT StnzReplaceStanzaInFile(StnzT *ptStanza, const char *pstrPathName)
{
    if (ptStanza == nullptr) {
        TraceMessageInline(122, 0, eTraceLevelAlways, "Attemped to replace NULL stanza to file '%s'",
                           Shown(pstrPathName).c_str());
        return FALSE;
    }
    if (!Named(pstrPathName)) {
        TraceMessageInline(123, 0, eTraceLevelAlways, "Attemped to replace stanza to NULL file");
        return FALSE;
    }
    StnzFileO o = nullptr;
    if (!StnzOpenFile(&o, pstrPathName, STNZ_MODE_UPDATE)) {
        TraceMessageInline(124, 0, eTraceLevelLibVerbose, "Failed to open '%s' for update",
                           Shown(pstrPathName).c_str());
        return FALSE;
    }
    // Adds the stanza when the file has none of that name. An empty title is not checked above but
    // refused in this call.
    BooleanT bResult = StnzFileReplaceStanza(o, ptStanza);
    if (!StnzCloseFile(&o)) {
        bResult = FALSE;
    }
    if (!bResult) {
        TraceMessageInline(125, 0, eTraceLevelAlways, "Failed to replace stanza in file");
    }
    return bResult;
}

BooleanT StnzRemoveStanzaFromFile(const char *pstrCatagory, const char *pstrTitle, const char *pstrPathName)
{
    if (!Named(pstrTitle) || !Named(pstrPathName)) {
        return FALSE;
    }
    StnzFileO o = nullptr;
    if (!StnzOpenFile(&o, pstrPathName, STNZ_MODE_UPDATE)) {
        return FALSE;
    }
    // TRUE also when no stanza of that name was there; it means the stanza is absent now, not that
    // one was removed.
    BooleanT bResult = StnzFileRemoveStanza(o, pstrCatagory, pstrTitle);
    if (!StnzCloseFile(&o)) {
        bResult = FALSE;
    }
    return bResult;
}

BooleanT ktstnz::PutKey(StnzFileO oStnzFile, const char *pstrCatagory, const char *pstrTitle, StnzKeyT **pptKey,
                        BooleanT bReplace)
{
    // Up to the point where *pptKey is set to null below, a FALSE leaves the key with the caller.
    if (!Usable(oStnzFile) || oStnzFile->iOpenMode != STNZ_MODE_UPDATE || !Named(pstrTitle) || pptKey == nullptr ||
        *pptKey == nullptr) {
        return FALSE;
    }
    StnzT *pStanza = nullptr;
    // A failed search has two meanings, told apart by ferror in the else branch. Creating a stanza
    // after a read error would let the rewrite replace an existing one with a single key.
    if (StnzFindStanza(oStnzFile, pstrCatagory, pstrTitle)) {
        if (!StnzLoadCurrentStanza(&pStanza, oStnzFile)) {
            return FALSE;
        }
    } else if (ferror(Input(oStnzFile)) != 0 || !StnzCreate(&pStanza, pstrCatagory, pstrTitle, 1)) {
        /* A stanza that could not be read is not taken for a missing one. */
        return FALSE;
    }
    // The key changes hands here, whatever the result. A caller can tell by *pptKey: null means it
    // was taken, non-null means it is still the caller's to release.
    StnzKeyT *pKey = *pptKey;
    *pptKey = nullptr;
    BooleanT bChanged = bReplace ? StnzReplaceKeyInStanza(&pStanza, &pKey) : StnzAddKeyToStanza(&pStanza, &pKey);
    if (!bChanged) {
        /* Not taken into the stanza: the key was handed over all the same. */
        StnzReleaseKey(&pKey);
    }
    // The whole stanza is written back through a rewrite, which puts it in the old one's place or
    // adds it at the end when it was created above.
    BooleanT bResult = bChanged && StnzFileReplaceStanza(oStnzFile, pStanza) ? TRUE : FALSE;
    // Needed on both outcomes; a key that was taken in is released along with the stanza.
    StnzRelease(&pStanza);
    return bResult;
}

BooleanT StnzAddKeyToFile(const char *pstrPathName, const char *pstrCatagory, const char *pstrTitle,
                          StnzKeyT **pptKey, BooleanT bReplace)
{
    // The same conditions as in PutKey, tested first so that a bad call does not open and lock the
    // file.
    if (!Named(pstrPathName) || !Named(pstrTitle) || pptKey == nullptr || *pptKey == nullptr) {
        return FALSE;
    }
    StnzFileO o = nullptr;
    if (!StnzOpenFile(&o, pstrPathName, STNZ_MODE_UPDATE)) {
        return FALSE;
    }
    // Reading the stanza and writing it back happen under one update open, so no other writer
    // using the lock can change it in between.
    BooleanT bResult = ktstnz::PutKey(o, pstrCatagory, pstrTitle, pptKey, bReplace);
    if (!StnzCloseFile(&o)) {
        bResult = FALSE;
    }
    return bResult;
}

BooleanT StnzScanDirForStnzLists(ListO *poStnzLists, const char *pstrDir, const char *pstrFileExtension,
                                 BooleanT bContinueOnBadFile)
{
    if (poStnzLists == nullptr || !Named(pstrDir)) {
        TraceMessageInline(126, 0, eTraceLevelAlways, "StnzScanDirForStnzLists() - bad params %p %s %s",
                           static_cast<void *>(poStnzLists), Shown(pstrDir).c_str(), Shown(pstrFileExtension).c_str());
        return FALSE;
    }
    StnzScanForStnzListsContextO oContext =
        ObjNew(StnzScanForStnzListsContextS, STNZ_SCAN_FOR_STNZ_LISTS_CONTEXT_MAGIC,
               STNZ_SCAN_FOR_STNZ_LISTS_CONTEXT_DESCRIPTOR, nullptr, MemGetDefaultPoolId());
    if (oContext == nullptr) {
        return FALSE;
    }
    // The items are lists themselves, one for each file that loaded, not stanzas.
    oContext->oAddToList = ListNewFromPool(0, MemGetDefaultPoolId());
    oContext->bContinueOnBadFile = bContinueOnBadFile ? TRUE : FALSE;
    // The steps run in this order and stop at the first failure, so the scan does not start
    // without a list to add to or with the extension uncopied.
    bool bOk = oContext->oAddToList != nullptr && CopyText(&oContext->pstrFileExtension, pstrFileExtension) &&
               DirScan(pstrDir, ScanForStnzListsCB, oContext);
    if (!bOk) {
        TraceMessageInline(127, 0, eTraceLevelAlways, "Failed to scan dir '%s' for stanza lists",
                           Shown(pstrDir).c_str());
        // Lists already gathered are given up with the context, and *poStnzLists is not written:
        // the caller gets the full scan or nothing.
        ObjRelease(oContext);
        return FALSE;
    }
    long lCount = oContext->oAddToList->lItemCount;
    TraceMessageInline(128, 0, eTraceLevelLibVerbose, "Found %ld stnz list files in '%s'", lCount,
                       Shown(pstrDir).c_str());
    *poStnzLists = oContext->oAddToList;
    // Detached before the release, so that the context does not take along the list now handed to
    // the caller.
    oContext->oAddToList = nullptr;
    ObjRelease(oContext);
    return TRUE;
}

