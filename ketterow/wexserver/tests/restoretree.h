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
    /* Fixed times (symbolic links keep theirs). */
    const char *apstr[] = {"/empty", "/small", "/block", "/tenk", "/d1/big", "/d1/sparse", "/d1/tail", "/d1/holes",
                           "/d1/d2/linked", "/d3/fifo", "/d3/chr", "/d3/blk", "/d1/d2", "/d1", "/d3", ""};
    int32_t lTime = 1500000000;
    for (const char *p : apstr) {
        struct utimbuf t {lTime, lTime + 7};
        bOk = bOk && utime((r + p).c_str(), &t) == 0;
        lTime += 86400;
    }
    return bOk;
}

/* The data and holes of a file: "D0-16384 H16384-40960 ..." */
inline std::string HoleMap(const std::string &strPath)
{
    int iFd = open(strPath.c_str(), O_RDONLY | O_CLOEXEC);
    if (iFd < 0) {
        return "?";
    }
    off_t tSize = lseek(iFd, 0, SEEK_END);
    std::string s;
    for (off_t tAt = 0; tAt < tSize;) {
        off_t tData = lseek(iFd, tAt, SEEK_DATA);
        if (tData < 0 || tData >= tSize) {
            s += "H" + std::to_string(tAt) + "-" + std::to_string(tSize) + " ";
            break;
        }
        if (tData > tAt) {
            s += "H" + std::to_string(tAt) + "-" + std::to_string(tData) + " ";
        }
        off_t tHole = lseek(iFd, tData, SEEK_HOLE);
        s += "D" + std::to_string(tData) + "-" + std::to_string(tHole) + " ";
        tAt = tHole;
    }
    close(iFd);
    return s;
}

/* One line per object: path, type, mode, owner, size, links, device, modification time, hole map. */
inline void StatTable(const std::string &strRoot, const std::string &strRelative, std::vector<std::string> *pv)
{
    std::string strPath = strRoot + strRelative;
    struct stat t {};
    if (lstat(strPath.c_str(), &t) != 0) {
        pv->push_back(strRelative + " missing");
        return;
    }
    char ac[256];
    bool bLink = S_ISLNK(t.st_mode);
    snprintf(ac, sizeof ac, " %o %u:%u size %lld links %lu dev %u,%u mtime %lld", static_cast<unsigned>(t.st_mode),
             t.st_uid, t.st_gid, static_cast<long long>(S_ISDIR(t.st_mode) ? 0 : t.st_size),
             static_cast<unsigned long>(S_ISDIR(t.st_mode) ? 0 : t.st_nlink),
             S_ISCHR(t.st_mode) || S_ISBLK(t.st_mode) ? major(t.st_rdev) : 0,
             S_ISCHR(t.st_mode) || S_ISBLK(t.st_mode) ? minor(t.st_rdev) : 0,
             static_cast<long long>(bLink ? 0 : t.st_mtime));
    std::string strLine = (strRelative.empty() ? "." : strRelative) + ac;
    if (S_ISREG(t.st_mode)) {
        strLine += " " + HoleMap(strPath);
    }
    pv->push_back(strLine);
    if (S_ISDIR(t.st_mode)) {
        DIR *p = opendir(strPath.c_str());
        std::vector<std::string> vNames;
        for (dirent *e = p != nullptr ? readdir(p) : nullptr; e != nullptr; e = readdir(p)) {
            if (std::string(e->d_name) != "." && std::string(e->d_name) != "..") {
                vNames.emplace_back(e->d_name);
            }
        }
        if (p != nullptr) {
            closedir(p);
        }
        std::sort(vNames.begin(), vNames.end());
        for (const std::string &s : vNames) {
            StatTable(strRoot, strRelative + "/" + s, pv);
        }
    }
}

inline std::string Table(const std::string &strRoot)
{
    std::vector<std::string> v;
    StatTable(strRoot, "", &v);
    std::string s;
    for (const std::string &l : v) {
        s += l + "\n";
    }
    return s;
}

inline std::string Acls(const std::string &strRoot)
{
    return RunProgram({"/bin/sh", "-c", "cd '" + strRoot + "' && getfacl -R -P -p . 2>&1"}).strOutput;
}

/* "" when the trees are equal in content, attributes, ACLs and holes; else what differs. */
inline std::string Compare(const std::string &strA, const std::string &strB)
{
    /* diff names special files it cannot compare ("X is a fifo while file Y is a fifo"); the table compares those. */
    RunResult t = RunProgram({"/bin/sh", "-c",
                              "/usr/bin/diff -r --no-dereference '" + strA + "' '" + strB +
                                  "' | grep -Ev '^File .* is a (fifo|character special file|block special file) while "
                                  "file .* is a (fifo|character special file|block special file)$'"});
    if (!t.strOutput.empty()) {
        return "diff: " + t.strOutput;
    }
    std::string strTa = Table(strA), strTb = Table(strB);
    if (strTa != strTb) {
        return "stat tables differ:\n" + strTa + "----\n" + strTb;
    }
    std::string strAa = Acls(strA), strAb = Acls(strB);
    if (strAa != strAb) {
        return "ACLs differ:\n" + strAa + "----\n" + strAb;
    }
    return "";
}

} // namespace restoretree

#endif
