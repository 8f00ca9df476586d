/*
 * crushbox.cpp - the compress tool: packs one file into a new compressed
 * file container, or unpacks a container into a directory.
 *
 *     crushbox -c <source> <dest> <altname> [-d]
 *     crushbox -d <source> <dest>
 *
 * The option words are compared without regard to case.  The outcome is
 * printed on the standard output; the reasons of a failure (the container
 * module's error traces) follow on the standard error.  The exit status is
 * 0 on success and 1 on any failure, the usage text included.  A container
 * that could not be finished is removed again, and with -d the source is
 * deleted only once its container is complete and on disk.
 */
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <string>
#include <strings.h>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

#include "context.h"
#include "trace.h"
#include "wexzlib.h"

namespace {

constexpr int kFailed = 1;

void Usage()
{
    fputs("Usage: Compress   - crushbox -c <source> <dest> <altname>\n"
          "     : Decompress - crushbox -d <source> <dest>\n",
          stdout);
}

/* The sequence number of the newest trace record, or -1 for none. */
long TraceMark()
{
    TracePositionT tPos;
    return TraceGetPosition(&tPos) ? tPos.lSequenceNumber : -1;
}

struct ErrorWalkS {
    long lStopSequence;
    bool bStopped;
    std::vector<std::string> vTexts; /* newest first */
};

BooleanT CollectError(void *pRecord, long lSize, void *pArgument)
{
    auto *ptWalk = static_cast<ErrorWalkS *>(pArgument);
    auto *ptRec = static_cast<TraceMessageHeaderT *>(pRecord);
    if (ptRec->lSequenceNumber == ptWalk->lStopSequence) {
        ptWalk->bStopped = true;
        return FALSE;
    }
    if (ptRec->lLevel == eTraceLevelAlways && lSize > static_cast<long>(sizeof *ptRec)) {
        const char *pstrText = reinterpret_cast<const char *>(ptRec + 1);
        ptWalk->vTexts.emplace_back(pstrText, strnlen(pstrText, static_cast<size_t>(lSize) - sizeof *ptRec));
    }
    return TRUE;
}

/* Prints the errors traced since the mark on the standard error, oldest first. */
void ReportErrors(long lMark)
{
    ErrorWalkS tWalk{lMark, false, {}};
    TraceWalkBuffer(TraceGetBuffer(), CollectError, &tWalk);
    fflush(stdout);
    for (auto it = tWalk.vTexts.rbegin(); it != tWalk.vTexts.rend(); ++it) {
        fprintf(stderr, "crushbox: %s\n", it->c_str());
    }
}

/* Makes the new directory entry of a file durable. */
bool SyncParentDirectory(const std::string &strFile)
{
    size_t lSlash = strFile.rfind('/');
    std::string strDir = lSlash == std::string::npos ? "." : (lSlash == 0 ? "/" : strFile.substr(0, lSlash));
    int iFd = open(strDir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (iFd < 0) {
        return false;
    }
    bool bOk = fsync(iFd) == 0 || errno == EINVAL;
    close(iFd);
    return bOk;
}

int Compress(const char *pstrSource, const char *pstrDest, const char *pstrAltName, bool bDeleteSource)
{
    long lMark = TraceMark();
    WexZlibContextT tContext = nullptr;
    /* The container is no wider than the file it holds (a change log's files are 0600). */
    struct stat tSource {};
    mode_t tMode = stat(pstrSource, &tSource) == 0 ? (tSource.st_mode & 0666) : 0600;
    if (!WexZlibInitializeMode(&tContext, pstrDest, tMode)) {
        fputs("failed to initialize compression context\n", stdout);
        ReportErrors(lMark);
        return kFailed;
    }
    if (!WexCrushboxFile(tContext, pstrSource, pstrAltName)) {
        printf("failed to compress %s\n", pstrSource);
        WexZlibCleanupContext(&tContext);
        unlink(pstrDest);
        ReportErrors(lMark);
        return kFailed;
    }
    if (!WexZlibFinalize(&tContext)) {
        fputs("compress finalization failed", stdout);
        unlink(pstrDest);
        ReportErrors(lMark);
        return kFailed;
    }
    if (bDeleteSource) {
        if (!SyncParentDirectory(pstrDest)) {
            fputs("compress finalization failed", stdout);
            fflush(stdout);
            fprintf(stderr, "crushbox: failed to sync the directory of %s: %s\n", pstrDest, strerror(errno));
            unlink(pstrDest);
            return kFailed;
        }
        if (unlink(pstrSource) != 0) {
            int iErr = errno;
            fputs("Compress complete\n", stdout);
            fflush(stdout);
            fprintf(stderr, "crushbox: failed to delete %s: %s\n", pstrSource, strerror(iErr));
            return kFailed;
        }
    }
    fputs("Compress complete\n", stdout);
    return 0;
}

int Decompress(const char *pstrSource, const char *pstrDest)
{
    long lMark = TraceMark();
    if (!WexZlibUncompress(pstrSource, pstrDest)) {
        fputs("Decompression failed\n", stdout);
        ReportErrors(lMark);
        return kFailed;
    }
    fputs("Decompression succeeded\n", stdout);
    return 0;
}

} // namespace

int main(int argc, char **argv)
{
    if (!ContextInitialize()) {
        fputs("Failed to initialize context\n", stdout);
        return kFailed;
    }
    int iResult = kFailed;
    if (argc == 5 && strcasecmp(argv[1], "-c") == 0) {
        iResult = Compress(argv[2], argv[3], argv[4], false);
    } else if (argc == 6 && strcasecmp(argv[1], "-c") == 0 && strcasecmp(argv[5], "-d") == 0) {
        iResult = Compress(argv[2], argv[3], argv[4], true);
    } else if (argc == 4 && strcasecmp(argv[1], "-d") == 0) {
        iResult = Decompress(argv[2], argv[3]);
    } else {
        Usage();
    }
    fflush(stdout);
    ContextReleaseThread();
    return iResult;
}
