/*
 * restoretree.h - the trees of the restore's tests and benchmark: a source
 * tree with every kind of object the restore handles (hard links across
 * directories, special files, sparse files, ACLs with default entries,
 * long names, foreign owners), and the comparison of two trees that a
 * restore must leave equal: diff -r --no-dereference, a stat table, the
 * ACLs (getfacl -R) and the data/hole map of every regular file.
 */
#ifndef KT_WEXSERVER_TESTS_RESTORETREE_H
#define KT_WEXSERVER_TESTS_RESTORETREE_H

#include <algorithm>
#include <cstdio>
#include <dirent.h>
#include <fcntl.h>
#include <string>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>
#include <utime.h>
#include <vector>

#include "programrun.h"
#include "sysfixture.h"
#include "treecompare.h"

namespace restoretree {

inline bool Sh(const std::string &strCommand)
{
    return RunProgram({"/bin/sh", "-c", strCommand}).iStatus == 0;
}

inline void Write(const std::string &strPath, const std::string &strData, off_t tAt = 0)
{
    int iFd = open(strPath.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0644);
    if (iFd >= 0) {
        (void)!pwrite(iFd, strData.data(), strData.size(), tAt);
        close(iFd);
    }
}

inline std::string Pattern(size_t n, char c)
{
    std::string s(n, c);
    for (size_t i = 0; i < n; i += 97) {
        s[i] = static_cast<char>('a' + i % 23);
    }
    return s;
}

/* The test tree under strRoot (which must not exist yet). */
inline bool MakeSourceTree(const std::string &strRoot)
{
    const std::string r = strRoot;
    std::string strLong(255, 'L');
    bool bOk = mkdir(r.c_str(), 0755) == 0 && mkdir((r + "/d1").c_str(), 0750) == 0 &&
               mkdir((r + "/d1/d2").c_str(), 0700) == 0 && mkdir((r + "/d3").c_str(), 01777) == 0 &&
               mkdir((r + "/" + strLong).c_str(), 0755) == 0;
    if (!bOk) {
        return false;
    }
    Write(r + "/empty", "");
    Write(r + "/small", "hello\n");
    Write(r + "/block", Pattern(4096, 'b'));
    Write(r + "/tenk", Pattern(10000, 't'));
    Write(r + "/d1/big", Pattern(3 * 1024 * 1024 + 123, 'g'));
    /* Sparse: data, a hole, data; data then a 1 MiB trailing hole; holes alone. */
    Write(r + "/d1/sparse", Pattern(16384, 's'));
    Write(r + "/d1/sparse", Pattern(8192, 'S'), 40960);
    Write(r + "/d1/tail", Pattern(5000, 'x'));
    (void)!truncate((r + "/d1/tail").c_str(), 5000 + 1024 * 1024);
    Write(r + "/d1/holes", "");
    (void)!truncate((r + "/d1/holes").c_str(), 1024 * 1024);
    /* Hard links across directories. */
    Write(r + "/d1/d2/linked", Pattern(7000, 'k'));
    bOk = link((r + "/d1/d2/linked").c_str(), (r + "/d3/linked2").c_str()) == 0 &&
          link((r + "/d1/d2/linked").c_str(), (r + "/" + strLong + "/" + strLong).c_str()) == 0;
    /* Special files. */
    bOk = bOk && symlink("../small", (r + "/d1/rel").c_str()) == 0 && symlink("/nonexistent/x", (r + "/dangling").c_str()) == 0 &&
          mkfifo((r + "/d3/fifo").c_str(), 0640) == 0 &&
          mknod((r + "/d3/chr").c_str(), S_IFCHR | 0620, makedev(1, 3)) == 0 &&
          mknod((r + "/d3/blk").c_str(), S_IFBLK | 0600, makedev(7, 200)) == 0;
    /* Foreign owners and set-id bits. */
    bOk = bOk && chown((r + "/small").c_str(), 1234, 5678) == 0 && chown((r + "/d1/d2").c_str(), 4321, 8765) == 0 &&
          lchown((r + "/d1/rel").c_str(), 1111, 2222) == 0 && chown((r + "/d3/fifo").c_str(), 3333, 4444) == 0 &&
          chmod((r + "/tenk").c_str(), 06755) == 0;
    /* ACLs: a file's, a directory's access and default entries. */
    bOk = bOk && Sh("setfacl -m u:1234:rw,g:5678:r '" + r + "/block'") &&
          Sh("setfacl -m u:1234:rwx -d -m u:4321:rx,g::r '" + r + "/d1'") &&
          Sh("setfacl -d -m o::x '" + r + "/d3'");
    /* Fixed times, the symbolic links' own included (set on the links, not followed). */
    const char *apstr[] = {"/empty", "/small", "/block", "/tenk", "/d1/big", "/d1/sparse", "/d1/tail", "/d1/holes",
                           "/d1/d2/linked", "/d3/fifo", "/d3/chr", "/d3/blk", "/d1/rel", "/dangling", "/d1/d2", "/d1",
                           "/d3", ""};
    int32_t lTime = 1500000000;
    for (const char *p : apstr) {
        struct timespec at[2] = {{lTime, 0}, {lTime + 7, 0}};
        bOk = bOk && utimensat(AT_FDCWD, (r + p).c_str(), at, AT_SYMLINK_NOFOLLOW) == 0;
        lTime += 86400;
    }
    return bOk;
}

using treecompare::Acls;
using treecompare::HoleMap;

/* A restored tree is compared with its source to the links' own modification times. */
inline std::string Table(const std::string &strRoot)
{
    return treecompare::Table(strRoot, true);
}
inline std::string Compare(const std::string &strA, const std::string &strB)
{
    return treecompare::Compare(strA, strB, true);
}

} // namespace restoretree

#endif
