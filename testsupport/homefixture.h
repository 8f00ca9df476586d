/*
 * homefixture.h - helpers for the path, stream, temporary-file and scan
 * tests: a private installation home (KTHOME) under /tmp with its tmp
 * directory, running a body in a forked child inside a private mount
 * namespace, and small file-system helpers.
 */
#ifndef KT_TESTS_HOMEFIXTURE_H
#define KT_TESTS_HOMEFIXTURE_H

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <gtest/gtest.h>
#include <sched.h>
#include <string>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include "childproc.h"
#include "context.h"
#include "path.h"
#include "sysfixture.h"
#include "trace.h"
#include "tracecapture.h"

/* Exit code of a namespace child that could not get its namespace. */
constexpr int kNoNamespace = 77;

/*
 * A fresh home for the test program: KTHOME points at a new directory with
 * a tmp directory (0700) inside, and the process context is started.
 */
inline const std::string &TestHome()
{
    static std::string *pstrHome = [] {
        static TempDir tHome;
        mkdir((tHome / "tmp").c_str(), 0700);
        setenv("KTHOME", tHome.Path().c_str(), 1);
        return new std::string(tHome.Path());
    }();
    return *pstrHome;
}

inline void StartWithTestHome()
{
    TestHome();
    ASSERT_TRUE(ContextInitialize());
    PathInitialize();
    TraceSetLevel(eTraceLevelLibVerbose);
    TraceCapture::Install();
}

/*
 * Runs fn in a forked child that is in a private mount namespace (mounts
 * made there never reach the machine).  The child exits with
 * kNoNamespace when the namespace is not permitted.
 */
inline ChildResult RunInMountNamespace(const std::function<int()> &fn)
{
    return RunInChild([&] {
        if (unshare(CLONE_NEWNS) != 0 || mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) {
            printf("unshare/mount: %s", strerror(errno));
            return kNoNamespace;
        }
        return fn();
    });
}

#define SKIP_IF_NO_NAMESPACE(tResult)                                                                            \
    do {                                                                                                         \
        if ((tResult).Exited(kNoNamespace)) {                                                                    \
            GTEST_SKIP() << "private mount namespaces are not permitted here: " << (tResult).strOutput;         \
        }                                                                                                        \
    } while (0)

inline bool MakeSymlink(const std::string &strTarget, const std::string &strLink)
{
    return symlink(strTarget.c_str(), strLink.c_str()) == 0;
}

/* The path's text from a pool string, which is freed. */
inline std::string Take(char *pstrText)
{
    std::string s = pstrText != nullptr ? pstrText : "<null>";
    if (pstrText != nullptr) {
        MemFree(pstrText);
    }
    return s;
}

#endif
