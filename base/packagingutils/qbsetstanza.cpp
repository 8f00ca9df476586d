/*
 * qbsetstanza.cpp - sets one key of one stanza of a configuration file
 * under the installation home, for installation scripts:
 *
 *     qbsetstanza <directory> <file> <category> <title> <keyword> <value> <asvaluelist> [matches value]
 *
 * The file is <home>/<directory>/<file>; a category of "null" (any case)
 * means a stanza without category.  With <asvaluelist> exactly "TRUE" the
 * value is split at commas into one value per item, otherwise it is the
 * key's one value.  The key replaces every key of its keyword in the
 * stanza, which is created (and the file with it) when missing.  With a
 * match value the key is set only when the stanza exists and its current
 * first value (none counting as empty) equals the match value ignoring
 * case; otherwise nothing changes and the status is 1.  Names compare
 * ignoring case and the stanza is written back under the spelling given.
 *
 * The compare and the write happen under one exclusive lock of the file
 * (the stanza file's update mode), so a change made by another process
 * between them is never overwritten unseen.  Files are created 0600.
 *
 * Exit status 0 when the key was set, 1 otherwise.  The program does not
 * register with the process framework.
 */
#include <cstdio>
#include <cstring>
#include <strings.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "context.h"
#include "holders.h"
#include "path.h"
#include "stnz.h"
#include "stnzfile.h"
#include "strwrap.h"

namespace {

constexpr int kFailed = 1;

void Usage(const char *pstrProgram)
{
    fprintf(stderr,
            "\nUsage: %s <directory> <file> <category> <title> <keyword> <value> <asvaluelist> [matches value]\n\n",
            pstrProgram);
    fprintf(stderr, "       If stanza has no category specify <category> of 'null'.\n\n");
    fprintf(stderr, "       <value> is the value that will be associated with the Stanza.\n\n");
    fprintf(stderr, "       If <value> is a comma separated list, set <asvaluelist> to TRUE,\n");
    fprintf(stderr, "       otherwise set this field to FALSE.\n\n");
    fprintf(stderr, "       If <matches value> is supplied. The new <value> will only be set if\n");
    fprintf(stderr, "       the existing value matches this parameter.\n");
}

/* The stanza file open for update: the lock is held until it is closed. */
class LockedFile {
public:
    explicit LockedFile(const char *pstrPath)
    {
        if (!StnzOpenFile(&m_o, pstrPath, STNZ_MODE_UPDATE)) {
            m_o = nullptr;
        }
    }
    ~LockedFile() { Close(); }
    LockedFile(const LockedFile &) = delete;
    LockedFile &operator=(const LockedFile &) = delete;
    StnzFileO Get() const { return m_o; }
    explicit operator bool() const { return m_o != nullptr; }
    BooleanT Close() { return m_o != nullptr ? StnzCloseFile(&m_o) : TRUE; }
    /* The last read failed, as opposed to finding nothing. */
    bool ReadFailed() const { return m_o->FD->pfInput == nullptr || ferror(m_o->FD->pfInput) != 0; }

private:
    StnzFileO m_o = nullptr;
};

/* The key's first value, NULL (and an absent key) read as empty. */
const char *FirstValue(StnzT *pStanza, const char *pstrKeyword)
{
    StnzKeyT *pKey = nullptr;
    if (!StnzGetKey(&pKey, pStanza, pstrKeyword) || pKey == nullptr || pKey->lValueCount < 1 ||
        pKey->apstrValues[0] == nullptr) {
        return "";
    }
    return pKey->apstrValues[0];
}

} // namespace

int main(int argc, char **argv)
{
    const char *pstrProgram = argv[0];
    if (argc != 8 && argc != 9) {
        Usage(pstrProgram);
        return kFailed;
    }
    if (!ContextInitialize()) {
        fprintf(stderr, "%s - failed to initialise\n", pstrProgram);
        return kFailed;
    }
    const char *pstrDirectory = argv[1];
    const char *pstrFile = argv[2];
    const char *pstrCategory = strcasecmp(argv[3], "null") == 0 ? nullptr : argv[3];
    const char *pstrTitle = argv[4];
    const char *pstrKeyword = argv[5];
    const char *pstrValue = argv[6];
    bool bValueList = strcmp(argv[7], "TRUE") == 0;
    const char *pstrMatch = argc == 9 ? argv[8] : nullptr;

    kt::HeldText tPath(PathHomeBuild(pstrDirectory, pstrFile, nullptr));
    if (!tPath) {
        fprintf(stderr, "%s - failed - failed to add key\n", pstrProgram);
        return kFailed;
    }

    kt::HeldStanzaKey tKey;
    if (bValueList) {
        ListO oValues = nullptr;
        if (!StrValueListFromString(&oValues, pstrValue) || oValues == nullptr) {
            fprintf(stderr, "%s - failed to convert '%s' to value list\n", pstrProgram, pstrValue);
            return kFailed;
        }
        BooleanT bMade = StnzCreateKeyFromValueList(&tKey.Ref(), pstrKeyword, oValues);
        ObjRelease(oValues);
        if (!bMade) {
            fprintf(stderr, "%s - failed to create value list key\n", pstrProgram);
            return kFailed;
        }
    } else if (!StnzCreateKeyFromString(&tKey.Ref(), pstrKeyword, pstrValue)) {
        fprintf(stderr, "%s - failed to create key\n", pstrProgram);
        return kFailed;
    }

    /*
     * A file that is missing is made here, the owner's only, wherever it is
     * (the stanza writer keeps the mode of the file it rewrites).
     */
    int iFd = open(tPath.Get(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (iFd >= 0) {
        bool bMade = fchmod(iFd, 0600) == 0;
        if (close(iFd) != 0 || !bMade) {
            unlink(tPath.Get());
            fprintf(stderr, "%s - failed - failed to add key\n", pstrProgram);
            return kFailed;
        }
    }
    /* Read, compare and write under one exclusive lock. */
    LockedFile tFile(tPath.Get());
    if (!tFile) {
        fprintf(stderr, "%s - failed - failed to add key\n", pstrProgram);
        return kFailed;
    }
    kt::HeldStanza tStanza;
    bool bFound = StnzFindStanza(tFile.Get(), pstrCategory, pstrTitle) != FALSE;
    if (bFound) {
        if (!StnzLoadCurrentStanza(&tStanza.Ref(), tFile.Get())) {
            fprintf(stderr, "%s - failed - failed to replace stnz i nfile\n", pstrProgram);
            return kFailed;
        }
        if (pstrMatch != nullptr && strcasecmp(FirstValue(tStanza.Get(), pstrKeyword), pstrMatch) != 0) {
            return kFailed;
        }
    } else if (tFile.ReadFailed() || !StnzCreate(&tStanza.Ref(), pstrCategory, pstrTitle, 1)) {
        /* A file that could not be read is not taken for one without the stanza. */
        fprintf(stderr, "%s - failed - failed to add key\n", pstrProgram);
        return kFailed;
    }
    StnzKeyT *pKey = tKey.Release();
    if (!StnzReplaceKeyInStanza(&tStanza.Ref(), &pKey)) {
        StnzReleaseKey(&pKey);
        fprintf(stderr, bFound ? "%s - failed - failed to replace key\n" : "%s - failed - failed to add key\n",
                pstrProgram);
        return kFailed;
    }
    BooleanT bWritten = StnzFileReplaceStanza(tFile.Get(), tStanza.Get());
    if (!tFile.Close()) {
        bWritten = FALSE;
    }
    if (!bWritten) {
        fprintf(stderr, bFound ? "%s - failed - failed to replace stnz i nfile\n" : "%s - failed - failed to add key\n",
                pstrProgram);
        return kFailed;
    }
    return 0;
}
