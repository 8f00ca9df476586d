/*
 * Configuration packages and configuration files from untrusted bytes:
 * the line split never reads out of bounds, gives back exactly the bytes
 * it was given (line feeds aside) and refuses only a line the stanza reader
 * would cut; the check of a loaded package never fails on anything but its
 * own refusals and hands out only plain configuration file names.
 */
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <unistd.h>

#include "configpackage.h"
#include "context.h"
#include "holders.h"
#include "stnzfile.h"

namespace {

std::string *gpstrWorkDir = nullptr;

void RemoveWorkDir()
{
    for (const char *pstrSuffix : {"", ".lck", ".new"}) {
        unlink((*gpstrWorkDir + "/package.txt" + pstrSuffix).c_str());
    }
    rmdir(gpstrWorkDir->c_str());
}

const std::string &WorkDir()
{
    static std::string *pstrDir = [] {
        char acTemplate[] = "/dev/shm/kt-pkgfuzz-XXXXXX";
        char *p = mkdtemp(acTemplate);
        if (p == nullptr) {
            char acTmp[] = "/tmp/kt-pkgfuzz-XXXXXX";
            p = mkdtemp(acTmp);
            if (p == nullptr) {
                abort();
            }
        }
        return new std::string(p);
    }();
    if (gpstrWorkDir == nullptr) {
        gpstrWorkDir = pstrDir;
        atexit(RemoveWorkDir);
    }
    return *pstrDir;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *pData, size_t nSize)
{
    static bool bReady = ContextInitialize() != FALSE;
    if (!bReady) {
        abort();
    }
    std::string_view tData(reinterpret_cast<const char *>(pData), nSize);
    std::vector<std::string_view> vLines;
    long lBadLine = 0;
    if (ConfigPackageSplitLines(tData, vLines, &lBadLine)) {
        std::string strJoined;
        for (std::string_view tLine : vLines) {
            if (tLine.find('\n') != std::string_view::npos) {
                abort();
            }
            strJoined.append(tLine);
            strJoined += '\n';
        }
        if (strJoined != tData && strJoined != std::string(tData) + "\n") {
            abort();
        }
    } else if (lBadLine < 1) {
        abort();
    }

    std::string strPath = WorkDir() + "/package.txt";
    FILE *pf = fopen(strPath.c_str(), "wb");
    if (pf == nullptr || fwrite(pData, 1, nSize, pf) != nSize || fclose(pf) != 0) {
        abort();
    }
    kt::Held<ListS> oList;
    if (!StnzLoadStanzaListFromFile(oList.Slot(), strPath.c_str())) {
        abort();
    }
    std::vector<ConfigPackageSectionS> vSections;
    std::string strError;
    if (ConfigPackageCheck(oList.Get(), CONFIG_PACKAGE_VERSION, vSections, strError)) {
        for (const ConfigPackageSectionS &tSection : vSections) {
            if (!ConfigPackageFileNameSafe(tSection.strFile.c_str()) ||
                tSection.strFile.find('/') != std::string::npos) {
                abort();
            }
        }
    } else if (strError.empty()) {
        abort();
    }
    return 0;
}
