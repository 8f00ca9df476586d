/*
 * testfilermain.cpp - wex_testfiler, the test filer's front end (never
 * installed): applies the raw dump files of one transfer, in order, to an
 * empty replica directory.
 *
 *   wex_testfiler <replica directory> <dump file>...
 *
 * Exit status 0 when the stream applied and ended, 1 otherwise (the reason
 * on the standard error).
 */
#include <cstdio>

#include "testfiler.h"

int main(int iArgc, char **apstrArgv)
{
    if (iArgc < 3) {
        fprintf(stderr, "Usage: wex_testfiler <replica directory> <dump file>...\n");
        return 1;
    }
    testfiler::Filer tFiler(apstrArgv[1]);
    for (int i = 2; i < iArgc; ++i) {
        std::string strError = tFiler.ApplyDump(apstrArgv[i]);
        if (!strError.empty()) {
            fprintf(stderr, "wex_testfiler: %s: %s\n", apstrArgv[i], strError.c_str());
            return 1;
        }
    }
    std::string strError = tFiler.Finish();
    if (!strError.empty()) {
        fprintf(stderr, "wex_testfiler: %s\n", strError.c_str());
        return 1;
    }
    return 0;
}
