/*
 * wexhistcheck.cpp - the maintenance program over the history check and
 * repair utility (wexhistutil.h): checks a relationship's history file,
 * writes a repaired copy, and switches the copy in, keeping the old file
 * in <home>/etc/oldhistory.
 *
 *   wexhistcheck check <history>
 *   wexhistcheck repair [--keep-generations] <history> <repaired>
 *   wexhistcheck switch <history> <repaired>
 *   wexhistcheck fix [--keep-generations] <history>
 *
 * "fix" repairs into "<history>.repaired", switches it in and removes it.
 * Exit status: 0 clean, repaired or switched; 1 failure; 2 when "check"
 * found faults (nothing is changed by a check).  Findings go to the
 * standard output, errors and usage to the standard error.
 */
#include <cstdio>
#include <cstring>
#include <string>
#include <unistd.h>

#include "context.h"
#include "path.h"
#include "wexhistutil.h"

namespace {

constexpr int kOk = 0;
constexpr int kFailed = 1;
constexpr int kFaultsFound = 2;

void Usage()
{
    fputs("usage: wexhistcheck check <history>\n"
          "       wexhistcheck repair [--keep-generations] <history> <repaired>\n"
          "       wexhistcheck switch <history> <repaired>\n"
          "       wexhistcheck fix [--keep-generations] <history>\n"
          "exit status: 0 clean or repaired, 1 failure, 2 faults found by check\n",
          stderr);
}

void PrintFindings(const char *pstrHistory, const KtHistUtilReportT &t)
{
    printf("%s: %ld inode records, %ld good and %ld corrupt pool pages, %ld bad inode numbers\n", pstrHistory,
           t.lInodeRecords, t.lGoodPages, t.lCorruptPages, t.lBadNumbers);
}

/* Runs the check (and the repair unless pstrDest is NULL); -1 failure, 0 clean, 1 faults (repaired when asked). */
int Check(const char *pstrHistory, const char *pstrDest, bool bKeepGenerations)
{
    BooleanT bRewrite = FALSE, bFailed = FALSE;
    KtHistUtilReportT tReport;
    BooleanT bWritten = KtHistUtilCheckHistoryFile(&bRewrite, &bFailed, pstrHistory, pstrDest,
                                                   bKeepGenerations ? TRUE : FALSE, pstrDest == nullptr ? TRUE : FALSE,
                                                   &tReport);
    if (bFailed) {
        fprintf(stderr, "wexhistcheck: %s: %s\n", pstrHistory, tReport.strFailure.c_str());
        return -1;
    }
    PrintFindings(pstrHistory, tReport);
    if (!bRewrite) {
        printf("%s: no faults found\n", pstrHistory);
        return 0;
    }
    if (pstrDest != nullptr && bWritten) {
        printf("%s: repaired into %s (%ld records renumbered, %ld free bits of numbers in use cleared)\n",
               pstrHistory, pstrDest, tReport.lRenumbered, tReport.lPoolBitsCleared);
    } else {
        printf("%s: faults found; repair it with \"wexhistcheck fix\"\n", pstrHistory);
    }
    return 1;
}

int Switch(const char *pstrHistory, const char *pstrNew)
{
    if (!KtHistUtilSwitchHistoryFiles(pstrHistory, pstrNew)) {
        fprintf(stderr, "wexhistcheck: could not switch %s for %s (see the trace)\n", pstrHistory, pstrNew);
        return kFailed;
    }
    printf("%s: switched; the old file is kept in the installation's etc/oldhistory\n", pstrHistory);
    return kOk;
}

int Run(int argc, char **argv)
{
    if (argc < 3) {
        Usage();
        return kFailed;
    }
    std::string strCommand = argv[1];
    int iArg = 2;
    bool bKeep = false;
    if ((strCommand == "repair" || strCommand == "fix") && strcmp(argv[iArg], "--keep-generations") == 0) {
        bKeep = true;
        iArg++;
    }
    int iLeft = argc - iArg;
    if (strCommand == "check" && iLeft == 1) {
        int i = Check(argv[iArg], nullptr, false);
        return i < 0 ? kFailed : i == 0 ? kOk : kFaultsFound;
    }
    if (strCommand == "repair" && iLeft == 2) {
        return Check(argv[iArg], argv[iArg + 1], bKeep) < 0 ? kFailed : kOk;
    }
    if (strCommand == "switch" && iLeft == 2) {
        return Switch(argv[iArg], argv[iArg + 1]);
    }
    if (strCommand == "fix" && iLeft == 1) {
        std::string strRepaired = std::string(argv[iArg]) + ".repaired";
        unlink(strRepaired.c_str());
        int i = Check(argv[iArg], strRepaired.c_str(), bKeep);
        if (i <= 0) {
            return i < 0 ? kFailed : kOk;
        }
        int iResult = Switch(argv[iArg], strRepaired.c_str());
        unlink(strRepaired.c_str());
        return iResult;
    }
    Usage();
    return kFailed;
}

} // namespace

int main(int argc, char **argv)
{
    if (!ContextInitialize()) {
        fputs("wexhistcheck: failed to initialize context\n", stderr);
        return kFailed;
    }
    PathInitialize();
    int iResult = Run(argc, argv);
    fflush(stdout);
    ContextReleaseThread();
    return iResult;
}
