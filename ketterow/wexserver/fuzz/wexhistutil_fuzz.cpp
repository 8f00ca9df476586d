/*
 * The history check and repair utility on an untrusted history file: the
 * input is written to a file, checked, and repaired into another.  Whatever
 * the input, the utility ends with a result (no crash, no hang); a file it
 * repairs checks again without a failure, and a failed repair leaves no
 * destination behind.
 */
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <unistd.h>

#include "context.h"
#include "path.h"
#include "wexhistutil.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *pData, size_t nSize)
{
    static std::string *pstrDir = [] {
        if (!ContextInitialize()) {
            abort();
        }
        PathInitialize();
        char acDir[] = "/tmp/kt-histfuzz-XXXXXX";
        if (mkdtemp(acDir) == nullptr) {
            abort();
        }
        return new std::string(acDir);
    }();
    std::string strSource = *pstrDir + "/history", strDest = *pstrDir + "/repaired";
    FILE *pFile = fopen(strSource.c_str(), "wb");
    if (pFile == nullptr || fwrite(pData, 1, nSize, pFile) != nSize || fclose(pFile) != 0) {
        abort();
    }
    unlink(strDest.c_str());
    BooleanT bRewrite = FALSE, bFailed = FALSE;
    KtHistUtilCheckHistoryFile(&bRewrite, &bFailed, strSource.c_str(), nullptr, FALSE, TRUE, nullptr);
    BooleanT bWritten =
        KtHistUtilCheckHistoryFile(&bRewrite, &bFailed, strSource.c_str(), strDest.c_str(), FALSE, FALSE, nullptr);
    if (bWritten) {
        BooleanT bAgainFailed = TRUE;
        KtHistUtilCheckHistoryFile(&bRewrite, &bAgainFailed, strDest.c_str(), nullptr, FALSE, TRUE, nullptr);
        if (bAgainFailed) {
            abort(); /* a repaired history always reads back */
        }
    } else if (bFailed && access(strDest.c_str(), F_OK) == 0) {
        abort();
    }
    return 0;
}
