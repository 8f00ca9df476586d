#pragma once
// Where a test program finds the programs, harnesses and fixtures it needs.
//
// The paths are not part of a test source's compile command (an absolute path
// there would make every clone of the tree compile its tests anew instead of
// taking them from the compiler cache): kt_test_paths() in the top
// CMakeLists.txt writes them into "<program>.paths" beside each test program,
// one "NAME=path" a line, and defines each NAME as KT_TEST_PATH(NAME), which
// reads that file of the running program.  A program a test starts is so
// always the one of the build tree the test itself was built in.
//
// KT_TEST_PATH(NAME) is a const char * that lives as long as the process: use
// std::string(NAME) + "/more" where a string literal was glued on before.

#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <map>
#include <mutex>
#include <string>

#define KT_TEST_PATH(name) (::KtTestPath(#name)) /* a path read at run time, not a literal: std::string(...) + "..." */

inline const char *KtTestPath(const char *pstrName)
{
    static std::once_flag s_tOnce;
    static std::map<std::string, std::string> s_tPaths;
    static std::string s_strFile;
    std::call_once(s_tOnce, [] {
        char achExe[4096];
        const ssize_t lLength = readlink("/proc/self/exe", achExe, sizeof achExe - 1);
        if (lLength <= 0) {
            std::perror("test paths: /proc/self/exe");
            std::abort();
        }
        s_strFile.assign(achExe, static_cast<size_t>(lLength));
        s_strFile += ".paths";
        std::ifstream tIn(s_strFile);
        std::string strLine;
        while (std::getline(tIn, strLine)) {
            const std::string::size_type uEqual = strLine.find('=');
            if (uEqual != std::string::npos) {
                s_tPaths[strLine.substr(0, uEqual)] = strLine.substr(uEqual + 1);
            }
        }
    });
    const auto it = s_tPaths.find(pstrName);
    if (it == s_tPaths.end()) {
        std::fprintf(stderr, "test paths: %s is not in %s (re-run cmake for this build tree)\n", pstrName,
                     s_strFile.c_str());
        std::abort();
    }
    return it->second.c_str();
}
