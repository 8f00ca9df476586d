/*
 * supportfixture.h - helpers of the support tests: a scratch directory on
 * the build's own file system (ACLs and mount types must be those of a
 * real disk file system, not of a tmpfs under /tmp), running the acl
 * package's tools on it, and the process context with captured traces.
 */
#ifndef KT_SUPPORT_TESTS_SUPPORTFIXTURE_H
#define KT_SUPPORT_TESTS_SUPPORTFIXTURE_H

#include <cstdlib>
#include <gtest/gtest.h>
#include <string>
#include <sys/stat.h>
#include <sys/vfs.h>
#include <unistd.h>

#include "homefixture.h"

/* A directory under the build tree, removed with its contents at the end. */
class ScratchDir : public TempDir {
public:
    ScratchDir() : TempDir(KT_SCRATCH_DIR, "scratch") {}
    /* True when the directory lies on a tmpfs (a pseudo file system, not what the tests need). */
    bool OnTmpfs() const
    {
        struct statfs tInfo;
        return statfs(Path().c_str(), &tInfo) != 0 || tInfo.f_type == 0x01021994;
    }
};

/* Runs a shell command; true when it exits with 0. */
inline bool Shell(const std::string &strCommand)
{
    int iStatus = system(strCommand.c_str());
    return WIFEXITED(iStatus) && WEXITSTATUS(iStatus) == 0;
}

/* The entries getfacl shows for a path (no header, numeric ids), as the independent view of its ACL. */
inline std::string Getfacl(const std::string &strPath)
{
    return CommandOutput("getfacl -c -n -p '" + strPath + "' 2>&1");
}

inline bool HaveAclTools()
{
    return Shell("command -v setfacl >/dev/null 2>&1 && command -v getfacl >/dev/null 2>&1");
}

#endif
