/*
 * wexbench.h - what the transfer server's benchmarks share: their two
 * arguments (GiB and rounds) and a process context in a home of their own.
 */
#ifndef KT_BENCH_WEXBENCH_H
#define KT_BENCH_WEXBENCH_H

#include <cstdio>
#include <cstdlib>
#include <string>

#include "context.h"
#include "ktrelrec.h"
#include "trace.h"

/* [GiB] [rounds] with their defaults; FALSE (usage printed) for values that are not positive. */
inline bool WexBenchArguments(int iArgc, char **apstrArgv, const char *pstrName, double *pdGiB, int *piRounds)
{
    if (iArgc > 1) {
        *pdGiB = atof(apstrArgv[1]);
    }
    if (iArgc > 2) {
        *piRounds = atoi(apstrArgv[2]);
    }
    if (*pdGiB <= 0 || *piRounds <= 0) {
        fprintf(stderr, "usage: %s [GiB] [rounds]\n", pstrName);
        return false;
    }
    return true;
}

/* A new home directory as KTHOME and the process context in it; FALSE when either cannot be made. */
inline bool WexBenchHome(std::string *pstrHome, const char *pstrName)
{
    std::string strTemplate = std::string("/tmp/kt-") + pstrName + "-home-XXXXXX";
    if (mkdtemp(strTemplate.data()) == nullptr) {
        return false;
    }
    *pstrHome = strTemplate;
    setenv("KTHOME", pstrHome->c_str(), 1);
    if (!ContextInitialize() || !KtRecInitialize()) {
        fprintf(stderr, "no process context\n");
        return false;
    }
    TraceSetLevel(eTraceLevelAlways);
    return true;
}

#endif
