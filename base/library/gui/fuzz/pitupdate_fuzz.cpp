/*
 * The plug-in information cache fed arbitrary serialized records, as
 * another machine could send them: the first byte chooses an update (the
 * rest is the serialized information inside a PIT_UPDATE) or locale files
 * (the rest is a serialized LIST of file records).  Whatever the input,
 * nothing is written outside the temporary home and nothing crashes.
 */
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <dirent.h>
#include <filesystem>
#include <string>
#include <sys/stat.h>
#include <vector>

#include "context.h"
#include "guipit.h"
#include "mem.h"
#include "objserial.h"
#include "path.h"

namespace {

std::string &Parent()
{
    static std::string *p = new std::string;
    return *p;
}

bool Setup()
{
    char acTemplate[] = "/tmp/pitfuzzXXXXXX";
    if (mkdtemp(acTemplate) == nullptr) {
        return false;
    }
    Parent() = acTemplate;
    atexit([] {
        std::error_code tError;
        std::filesystem::remove_all(Parent(), tError);
    });
    std::string strHome = Parent() + "/home";
    for (const char *p : {"", "/tmp", "/gui", "/gui/CachedPits", "/help", "/pit", "/locale"}) {
        mkdir((strHome + p).c_str(), 0700);
    }
    setenv("KTHOME", strHome.c_str(), 1);
    if (!ContextInitialize()) {
        return false;
    }
    PathInitialize();
    return true;
}

/* The temporary parent holds nothing but the home. */
void CheckNothingOutside()
{
    DIR *pDir = opendir(Parent().c_str());
    if (pDir == nullptr) {
        abort();
    }
    while (struct dirent *p = readdir(pDir)) {
        if (strcmp(p->d_name, ".") != 0 && strcmp(p->d_name, "..") != 0 && strcmp(p->d_name, "home") != 0) {
            abort();
        }
    }
    closedir(pDir);
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *pData, size_t nSize)
{
    static bool bReady = Setup();
    if (!bReady) {
        abort();
    }
    if (nSize < 1) {
        return 0;
    }
    std::vector<uint8_t> abInput(pData + 1, pData + nSize);
    if (pData[0] % 2 == 0) {
        PitUpdateO oUpdate = ObjNew(PitUpdateS, PIT_UPDATE_MAGIC, PIT_UPDATE_DESCRIPTOR, nullptr, MemGetDefaultPoolId());
        if (!abInput.empty()) {
            oUpdate->tInfo.pData = MemAllocateFromPool(abInput.size(), MemGetDefaultPoolId());
            memcpy(oUpdate->tInfo.pData, abInput.data(), abInput.size());
            oUpdate->tInfo.lSize = static_cast<long>(abInput.size());
        }
        PitUpdate(pData[0] % 4 == 0 ? "fuzzhost" : "..", oUpdate);
        ObjRelease(oUpdate);
    } else {
        void *oFiles = nullptr;
        if (!abInput.empty() &&
            ObjReconstructFromMemory(&oFiles, abInput.data(), static_cast<long>(abInput.size()))) {
            if (ObjCheckType(oFiles, LIST_MAGIC)) {
                PitUpdateLocaleFiles(static_cast<ListO>(oFiles));
            }
            ObjRelease(oFiles);
        }
    }
    CheckNothingOutside();
    return 0;
}
