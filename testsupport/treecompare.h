/*
 * treecompare.h - comparing two directory trees that a copy or a restore
 * must leave equal: diff -r --no-dereference, a stat table (type, mode,
 * owner, size, links, device numbers, modification time to the second;
 * symlink times left out unless asked for) with the data/hole map of every
 * regular file, and the ACLs (getfacl -R).
 */
#ifndef KT_TESTSUPPORT_TREECOMPARE_H
#define KT_TESTSUPPORT_TREECOMPARE_H

#include <algorithm>
#include <cstdio>
#include <dirent.h>
#include <fcntl.h>
#include <string>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>
#include <vector>

#include "programrun.h"

namespace treecompare {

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
inline void StatTable(const std::string &strRoot, const std::string &strRelative, std::vector<std::string> *pv,
                      bool bLinkTimes = false)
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
             static_cast<long long>(bLink && !bLinkTimes ? 0 : t.st_mtime));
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
            StatTable(strRoot, strRelative + "/" + s, pv, bLinkTimes);
        }
    }
}

inline std::string Table(const std::string &strRoot, bool bLinkTimes = false)
{
    std::vector<std::string> v;
    StatTable(strRoot, "", &v, bLinkTimes);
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

/* "" when the trees are equal in content, attributes, ACLs and holes (and link times, when asked); else what differs. */
inline std::string Compare(const std::string &strA, const std::string &strB, bool bLinkTimes = false)
{
    /* diff names special files it cannot compare ("X is a fifo while file Y is a fifo"); the table compares those. */
    RunResult t = RunProgram({"/bin/sh", "-c",
                              "/usr/bin/diff -r --no-dereference '" + strA + "' '" + strB +
                                  "' | grep -Ev '^File .* is a (fifo|character special file|block special file) while "
                                  "file .* is a (fifo|character special file|block special file)$'"});
    if (!t.strOutput.empty()) {
        return "diff: " + t.strOutput;
    }
    std::string strTa = Table(strA, bLinkTimes), strTb = Table(strB, bLinkTimes);
    if (strTa != strTb) {
        return "stat tables differ:\n" + strTa + "----\n" + strTb;
    }
    std::string strAa = Acls(strA), strAb = Acls(strB);
    if (strAa != strAb) {
        return "ACLs differ:\n" + strAa + "----\n" + strAb;
    }
    return "";
}

} // namespace treecompare

#endif
