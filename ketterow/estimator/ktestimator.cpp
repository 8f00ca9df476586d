/*
 * ktestimator.cpp - the stand-alone space estimator: runs the estimate of
 * ktestimate.h over the roots named on the command line and prints every
 * message of the estimator as one line on the standard output.
 *
 *     ktestimator [-o -i -d] <root> ...
 *
 * -o: the product is installed (its settings, lists and directories apply);
 * without it the current directory is the installation home, so settings
 * and exclusion lists can be tried in a scratch directory.  -i: the
 * installation package is placed too.  -d: debug trace into
 * "ktestimator.log" in the trace directory.
 *
 * Exit status 0 when every root was estimated and the requirements were
 * placed, whatever the verdict; 1 for the usage, a root that failed, or a
 * placement that could not find or stat the product's directories.  The
 * program does not register with the process framework.
 */
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <unistd.h>
#include <vector>

#include "context.h"
#include "ktestimate.h"
#include "trace.h"
#include "tracefile.h"

namespace {

constexpr int kFailed = 1;
constexpr size_t kTraceBufferSize = 32768;

/* A placement step reported an error of its own (not a verdict). */
bool gbPlacementError = false;
bool gbPlacing = false;

void PrintMessage(long lType, LogLevelE eSev, const char *pstrText)
{
    /* A placement step that fails says so as an error line of progress; verdicts are results. */
    if (gbPlacing && lType == KT_ESTIMATE_PROGRESS && eSev == eLogLevelError) {
        gbPlacementError = true;
    }
    fputs(pstrText != nullptr ? pstrText : "", stdout);
    fputc('\n', stdout);
    fflush(stdout);
}

void Usage(const char *pstrProgram)
{
    fprintf(stderr,
            "\nUsage: %.1024s [-o -i -d] \"<root backup path> ...\"\n\n"
            "Specify '-o' if GRAK is already installed.\n"
            "Estimator will use current GRAK settings.\n\n"
            "Specify '-i' to include GRAK installation package size in the calculation.\n\n"
            "Specify '-d' to output debug trace.\n"
            "A trace directory will be created in the current directory.\n",
            pstrProgram);
}

struct OptionsS {
    bool bInstalled = false;
    bool bIncludeInstall = false;
    bool bDebug = false;
    std::vector<const char *> vRoots;
};

/* FALSE for an unknown letter or no root. */
bool ParseOptions(int argc, char **argv, OptionsS *ptOptions)
{
    int i = 1;
    for (; i < argc && argv[i][0] == '-'; ++i) {
        for (const char *p = argv[i] + 1; *p != '\0'; ++p) {
            switch (*p) {
            case 'o':
                ptOptions->bInstalled = true;
                break;
            case 'i':
                ptOptions->bIncludeInstall = true;
                break;
            case 'd':
                ptOptions->bDebug = true;
                break;
            default:
                return false;
            }
        }
    }
    for (; i < argc; ++i) {
        ptOptions->vRoots.push_back(argv[i]);
    }
    return !ptOptions->vRoots.empty();
}

} // namespace

int main(int argc, char **argv)
{
    OptionsS tOptions;
    if (!ParseOptions(argc, argv, &tOptions)) {
        Usage(argc > 0 ? argv[0] : "ktestimator");
        return kFailed;
    }
    /* The trace buffer is the process's own: it outlives everything that traces into it. */
    static std::vector<char> vTraceBuffer;
    if (tOptions.bDebug) {
        vTraceBuffer.assign(kTraceBufferSize, 0);
    }
    if (!tOptions.bInstalled) {
        std::vector<char> vCurrent(4096);
        while (getcwd(vCurrent.data(), vCurrent.size()) == nullptr) {
            if (errno != ERANGE || vCurrent.size() > (1U << 20)) {
                fputs("An error occurred retrieving current directory\n", stderr);
                return kFailed;
            }
            vCurrent.resize(vCurrent.size() * 2);
        }
        setenv("KTHOME", vCurrent.data(), 1);
    }
    if (!ContextInitialize()) {
        fputs("Failed to initialise context\n", stderr);
        return kFailed;
    }
    if (tOptions.bDebug) {
        if (tOptions.bInstalled) {
            TraceToFile("ktestimator.log");
        } else {
            TraceToFileNoConfig("ktestimator.log");
        }
        auto *ptHeader = reinterpret_cast<TraceBufHeaderT *>(vTraceBuffer.data());
        ptHeader->bufferSize = static_cast<int32_t>(kTraceBufferSize - sizeof(TraceBufHeaderT));
        ptHeader->currentBufPosition = -1;
        TraceSetBuffer(ptHeader);
        TraceSetLevel(eTraceLevelNormal);
    }
    PrintMessage(0, eLogLevelInformation, "");

    void *oEstimate = nullptr;
    bool bAllRoots = true;
    for (const char *pstrRoot : tOptions.vRoots) {
        if (!KtEstimateDiskUsage(pstrRoot, tOptions.bInstalled, tOptions.bIncludeInstall, PrintMessage, nullptr,
                                 &oEstimate)) {
            bAllRoots = false;
            break;
        }
    }
    if (bAllRoots) {
        gbPlacing = true;
        KtEstimateAllocateUsedSpace(oEstimate, PrintMessage);
        gbPlacing = false;
    }
    if (oEstimate != nullptr) {
        ObjRelease(oEstimate);
    }
    fflush(stdout);
    ContextReleaseThread();
    return bAllRoots && !gbPlacementError ? 0 : kFailed;
}
