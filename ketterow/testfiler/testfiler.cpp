/*
 * testfiler.cpp - the test filer (see testfiler.h).
 */
#include "testfiler.h"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include "coding.h"
#include "objbase.h"
#include "wexacls.h"
#include "wexnotice.h"
#include "wexpeer.h"
#include "wexrequest.h"
#include "wexstream.h"

namespace testfiler {

namespace {

// Reads errno as it stands at the moment of the call, so it belongs directly after the call that
// failed, before anything else can overwrite the value.
std::string Errno(const std::string &str) { return str + ": " + strerror(errno); }

/* A decoded header, released at the end of its scope. */
struct HeaderHolder {
    // Stays null until WexChunkDecode stores a header here, so an early return out of ApplyChunk
    // leaves the destructor nothing to release.
    WexHeaderO o = nullptr;
    ~HeaderHolder()
    {
        if (o != nullptr) {
            ObjRelease(o);
        }
    }
};

/* A descriptor closed at the end of its scope. */
struct Fd {
    int i = -1;
    explicit Fd(int iFd) : i(iFd) {}
    ~Fd()
    {
        // A negative number stands for no file. CheckRegular passes -1 on purpose when an inode
        // has no known path, and then tests i to learn whether there is anything to read.
        if (i >= 0) {
            close(i);
        }
    }
};

// Saved tables are split at blanks by ReadWords, so names, link targets and ACLs go in as hex: "a
// b" becomes 612062. An empty value is written as "-" because an empty word would vanish in the
// split and the line would fail its word count.
std::string Hex(const void *p, size_t n)
{
    static const char *kHex = "0123456789abcdef";
    std::string str;
    for (size_t i = 0; i < n; ++i) {
        uint8_t u = static_cast<const uint8_t *>(p)[i];
        str += kHex[u >> 4];
        str += kHex[u & 0xF];
    }
    return str.empty() ? "-" : str;
}

// Reverses Hex: 612062 gives "a b" again and "-" gives the empty string. An odd number of digits
// is refused, since each byte takes two. On failure *pstr may hold the bytes decoded so far.
bool Unhex(const std::string &str, std::string *pstr)
{
    pstr->clear();
    if (str == "-") {
        return true;
    }
    if (str.size() % 2 != 0) {
        return false;
    }
    for (size_t i = 0; i < str.size(); i += 2) {
        unsigned u = 0;
        if (sscanf(str.c_str() + i, "%2x", &u) != 1) {
            return false;
        }
        pstr->push_back(static_cast<char>(u));
    }
    return true;
}

/* Identity of an entity across two tables: same number, generation and type. */
bool SameEntity(const Entity &a, const Entity &b) { return a.ulGeneration == b.ulGeneration && a.ulFileType == b.ulFileType; }

/* Adds the milliseconds of its scope to a counter. */
struct Stopwatch {
    uint64_t *pull;
    std::chrono::steady_clock::time_point t = std::chrono::steady_clock::now();
    explicit Stopwatch(uint64_t *p) : pull(p) {}
    // The time is added when the scope ends, so the counter must outlive the watch, and a value
    // assigned to the counter inside the scope is kept and added to.
    ~Stopwatch()
    {
        *pull += static_cast<uint64_t>(
            std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - t).count());
    }
};

// Names are joined to a directory path with a slash, so a name must be a single component: "..",
// or one with a slash in it, could lead out of its directory. A zero byte would cut the path short
// once it is passed on as a C string.
bool ValidName(const std::string &str)
{
    return !str.empty() && str != "." && str != ".." && str.find('/') == std::string::npos &&
           str.find('\0') == std::string::npos;
}

} // namespace

/* One name of a tree: the directory that holds it, the name, what it names, its path and depth. */
struct Filer::Placed {
    // An entity with several hard links has one Placed for each of its names, all with the same
    // ulChild. Names directly under the replica's root have depth 1.
    uint32_t ulParent;
    std::string strName;
    uint32_t ulChild;
    std::string strPath;
    size_t nDepth;
};

// The three other paths are built from m_strReplica, not from the parameter, which has been moved
// from by then. Load must run before LoadRestart: the restart point replaces the table that Load
// read, while m_tBase stays as the state file gave it.
Filer::Filer(std::string strReplica)
    : m_strReplica(std::move(strReplica)), m_strStaging(m_strReplica + ".staging"), m_strState(m_strReplica + ".state"),
      m_strRestart(m_strReplica + ".restart")
{
    // The result is not looked at because the directory may already exist, holding the staged
    // files of a stream that an earlier filer left with a restart point.
    mkdir(m_strStaging.c_str(), 0700);
    Stopwatch tWatch(&m_ullLoadMs);
    Load();
    LoadRestart();
}

Filer::~Filer()
{
    /* The staged files of a stream that may still be restarted stay with its restart point. */
    if (access(m_strRestart.c_str(), F_OK) != 0) {
        (void)!system(("rm -rf '" + m_strStaging + "'").c_str());
    }
}

// The staging name depends on the inode number alone, not on the generation. That is why
// ApplyChunk unlinks the old staged file when a number is discarded, deleted or taken over by
// another entity.
std::string Filer::Staged(uint32_t ulInode) const { return m_strStaging + "/" + std::to_string(ulInode); }

/* ---- the table on disk ----------------------------------------------------------------------------------------- */

std::string Filer::Save() const
{
    // The table goes to a side file which Commit renames over the real one, so a failure while
    // writing leaves the previous state file as it was. The "e" in the mode keeps the descriptor
    // from being inherited by commands run through system().
    std::string strNew = m_strState + ".new";
    FILE *pf = fopen(strNew.c_str(), "we");
    if (pf == nullptr) {
        return Errno(strNew);
    }
    WriteRelationship(pf, "R", m_tBase);
    WriteTable(pf, "", m_mEntities, false);
    return Commit(pf, strNew, m_strState);
}

// Writes the tag and eight numbers, nine words in all. ReadRelationship checks that count and
// takes the numbers in this same order, so both must change together.
void Filer::WriteRelationship(FILE *pf, const char *pstrTag, const Relationship &r)
{
    fprintf(pf, "%s %u %u %u %u %u %u %u %u\n", pstrTag, r.ulHulmId, r.ulRootInode, r.ulRootGeneration, r.ulRootFsid,
            r.ulSnapCopyCount, r.ulSnapId, r.ulSnapSecond, r.ulSnapMicrosecond);
}

// For each entity the E line comes first, because ReadTableLine refuses an F or N line whose inode
// it has not yet seen. The prefix goes in front of the letter: with "O" the lines begin OE, OF and
// ON, which is how LoadRestart tells the old table from the new one.
void Filer::WriteTable(FILE *pf, const char *pstrPrefix, const std::map<uint32_t, Entity> &mTable, bool bUnderWay)
{
    for (const auto &[ulInode, t] : mTable) {
        fprintf(pf, "%sE %u %u %u %u %u %u %llu %d %d %u %u %s %s\n", pstrPrefix, ulInode, t.ulGeneration, t.ulFileType,
                t.ulMode, t.ulUid, t.ulGid, static_cast<unsigned long long>(t.ullSize), t.lAccess, t.lModified,
                t.ulDevice, t.ulLinks, Hex(t.strTarget.data(), t.strTarget.size()).c_str(),
                Hex(t.vAcl.data(), t.vAcl.size()).c_str());
        if (bUnderWay) {
            /* What only a stream under way needs: its flags and whether its data waits in the staging directory. */
            fprintf(pf, "%sF %u %u %u\n", pstrPrefix, ulInode, t.ulHeaderFlags, t.bHasData ? 1U : 0U);
        }
        for (const auto &[strName, ulChild] : t.mEntries) {
            fprintf(pf, "%sN %u %u %s\n", pstrPrefix, ulInode, ulChild, Hex(strName.data(), strName.size()).c_str());
        }
    }
}

// Takes over pf and closes it whatever the outcome.
std::string Filer::Commit(FILE *pf, const std::string &strNew, const std::string &strFinal)
{
    // The data must be on disk before the rename makes it the current file. Otherwise a crash
    // could leave the final name on a file without its contents. The fclose below stands left of
    // the && so that it runs even after a failed flush.
    bool bOk = fflush(pf) == 0 && fsync(fileno(pf)) == 0;
    bOk = fclose(pf) == 0 && bOk;
    if (!bOk || rename(strNew.c_str(), strFinal.c_str()) != 0) {
        return Errno("save " + strFinal);
    }
    return "";
}

// Adds one E, N or F line to the table. A false return makes the caller reject the whole file, so
// an unknown letter or a wrong number of words is not skipped over.
bool Filer::ReadTableLine(const std::vector<std::string> &v, std::map<uint32_t, Entity> *pm)
{
    // Indexes the words without a check of its own; the word count of the line has to be tested
    // before it is used.
    auto fnU = [&v](size_t n) { return static_cast<uint32_t>(strtoul(v[n].c_str(), nullptr, 10)); };
    std::map<uint32_t, Entity> &m = *pm;
    if (v.size() == 14 && v[0] == "E") {
        Entity t;
        t.ulGeneration = fnU(2);
        t.ulFileType = fnU(3);
        t.ulMode = fnU(4);
        t.ulUid = fnU(5);
        t.ulGid = fnU(6);
        t.ullSize = strtoull(v[7].c_str(), nullptr, 10);
        t.lAccess = static_cast<int32_t>(strtol(v[8].c_str(), nullptr, 10));
        t.lModified = static_cast<int32_t>(strtol(v[9].c_str(), nullptr, 10));
        t.ulDevice = fnU(10);
        t.ulLinks = fnU(11);
        std::string strAcl;
        if (!Unhex(v[12], &t.strTarget) || !Unhex(v[13], &strAcl)) {
            return false;
        }
        t.vAcl.assign(strAcl.begin(), strAcl.end());
        m[fnU(1)] = std::move(t);
        return true;
    }
    if (v.size() == 4 && v[0] == "N") {
        std::string strName;
        if (!Unhex(v[3], &strName) || m.count(fnU(1)) != 1) {
            return false;
        }
        // Word 1 is the directory that holds the name and word 2 the inode it names. The child
        // needs no E line of its own yet, because entities are written in the order of their
        // numbers and it may follow later.
        m[fnU(1)].mEntries[strName] = fnU(2);
        return true;
    }
    if (v.size() == 4 && v[0] == "F" && m.count(fnU(1)) == 1) {
        m[fnU(1)].ulHeaderFlags = fnU(2);
        m[fnU(1)].bHasData = fnU(3) != 0;
        return true;
    }
    return false;
}

/* The words of one line of a saved table; false at the end of the file. */
static bool ReadWords(FILE *pf, std::vector<std::string> *pv)
{
    // getline allocates the buffer, and it has to be freed even when nothing was read.
    char *pstrLine = nullptr;
    size_t nLine = 0;
    bool bRead = getline(&pstrLine, &nLine, pf) > 0;
    pv->clear();
    if (bRead) {
        // Runs of blanks count as one separator. A blank line gives true with no words, which both
        // loaders treat as a damaged file rather than as its end.
        for (char *p = strtok(pstrLine, " \n"); p != nullptr; p = strtok(nullptr, " \n")) {
            pv->emplace_back(p);
        }
    }
    free(pstrLine);
    return bRead;
}

// Checks for the tag and eight numbers, then fills the relationship in the order in which
// WriteRelationship prints them. The tag itself is left to the caller to judge.
static bool ReadRelationship(const std::vector<std::string> &v, Relationship *pr)
{
    if (v.size() != 9) {
        return false;
    }
    auto fnU = [&v](size_t n) { return static_cast<uint32_t>(strtoul(v[n].c_str(), nullptr, 10)); };
    *pr = {fnU(1), fnU(2), fnU(3), fnU(4), fnU(5), fnU(6), fnU(7), fnU(8)};
    return true;
}

// Writes everything a later filer needs to go on from this checkpoint: the reply's relationship,
// the new and the old table, and the sets of what was sent so far. The number comes as a parameter
// because ApplyChunk raises m_ulCheckpoint only after this has succeeded.
std::string Filer::SaveRestart(uint32_t ulCheckpoint)
{
    /* Every byte before the checkpoint's place is on disk before the place is. */
    if (m_pfDump != nullptr && (fflush(m_pfDump) != 0 || fsync(fileno(m_pfDump)) != 0)) {
        return Errno("flush the dump");
    }
    std::string strNew = m_strRestart + ".new";
    FILE *pf = fopen(strNew.c_str(), "we");
    if (pf == nullptr) {
        return Errno(strNew);
    }
    fprintf(pf, "C %u\n", ulCheckpoint);
    WriteRelationship(pf, "P", m_tReply);
    WriteTable(pf, "", m_mEntities, true);
    WriteTable(pf, "O", m_mOld, true);
    for (uint32_t ul : m_setSent) {
        fprintf(pf, "S %u\n", ul);
    }
    for (uint32_t ul : m_setAclSent) {
        fprintf(pf, "A %u\n", ul);
    }
    for (uint32_t ul : m_setInPlace) {
        fprintf(pf, "I %u\n", ul);
    }
    for (const auto &[ulInode, ulGeneration] : m_vDeleted) {
        fprintf(pf, "D %u %u\n", ulInode, ulGeneration);
    }
    // Written last, as proof of completeness: LoadRestart ignores a file in which it does not
    // reach this line.
    fprintf(pf, "Z\n");
    return Commit(pf, strNew, m_strRestart);
}

// Reads into local variables and moves them into the members at the very end, so a damaged or
// incomplete restart file leaves the state that Load produced. The table letters E, F and N fall
// through to the last branch.
void Filer::LoadRestart()
{
    FILE *pf = fopen(m_strRestart.c_str(), "re");
    if (pf == nullptr) {
        return;
    }
    uint32_t ulCheckpoint = 0;
    Relationship tReply;
    std::map<uint32_t, Entity> mTable, mOld;
    std::set<uint32_t> setSent, setAclSent, setInPlace;
    std::vector<std::pair<uint32_t, uint32_t>> vDeleted;
    bool bOk = true, bComplete = false;
    std::vector<std::string> v;
    while (bOk && !bComplete && ReadWords(pf, &v)) {
        auto fnU = [&v](size_t n) { return static_cast<uint32_t>(strtoul(v[n].c_str(), nullptr, 10)); };
        if (v.empty()) {
            bOk = false;
        } else if (v[0] == "Z" && v.size() == 1) {
            bComplete = true;
        } else if (v[0] == "C" && v.size() == 2) {
            ulCheckpoint = fnU(1);
        } else if (v[0] == "P") {
            // Holds the relationship announced by the broken stream, not the base of the replica;
            // Transfer quotes it when it asks for a restart.
            bOk = ReadRelationship(v, &tReply);
        } else if (v[0].size() == 2 && v[0][0] == 'O') {
            // OE, OF and ON lose their first letter and then read like lines of the new table, but
            // go into the old one.
            v[0].erase(0, 1);
            bOk = ReadTableLine(v, &mOld);
        } else if ((v[0] == "S" || v[0] == "A" || v[0] == "I") && v.size() == 2) {
            (v[0] == "S" ? setSent : v[0] == "A" ? setAclSent : setInPlace).insert(fnU(1));
        } else if (v[0] == "D" && v.size() == 3) {
            vDeleted.emplace_back(fnU(1), fnU(2));
        } else {
            bOk = ReadTableLine(v, &mTable);
        }
    }
    fclose(pf);
    // Checkpoint 0 means that none has been reached, so a file carrying it offers no place to
    // restart from.
    if (!bOk || !bComplete || ulCheckpoint == 0) {
        return;
    }
    /* The stream under way at its latest checkpoint, as if this filer had never stopped there. */
    m_mEntities = std::move(mTable);
    m_mOld = std::move(mOld);
    m_tReply = tReply;
    m_setSent = std::move(setSent);
    m_setAclSent = std::move(setAclSent);
    m_setInPlace = std::move(setInPlace);
    m_vDeleted = std::move(vDeleted);
    m_ulCheckpoint = ulCheckpoint;
    // Paths are not part of the file. They follow from the old table, so the flag is cleared and
    // they are worked out when a regular file or a checksum header first needs them.
    m_mOldPath.clear();
    m_bOldPaths = false;
    // With started set and ended clear, ApplyChunk sees the next start header as one that meets a
    // stream under way. StartStream then keeps the tables and sets restored here, provided the
    // reply carries a restart position.
    m_bStarted = true;
    m_bEnded = false;
}

// Takes the table and the relationship over together or not at all. With no state file, or one
// with a bad line, the filer starts with nothing from disk.
void Filer::Load()
{
    FILE *pf = fopen(m_strState.c_str(), "re");
    if (pf == nullptr) {
        return;
    }
    std::map<uint32_t, Entity> m;
    Relationship r;
    bool bOk = true;
    std::vector<std::string> v;
    while (bOk && ReadWords(pf, &v)) {
        if (!v.empty() && v[0] == "R") {
            bOk = ReadRelationship(v, &r);
        } else {
            // F lines describe a stream under way and belong to a restart file, so one in the
            // state file makes it invalid.
            bOk = !v.empty() && v[0] != "F" && ReadTableLine(v, &m);
        }
    }
    fclose(pf);
    if (bOk) {
        m_mEntities = std::move(m);
        m_tBase = r;
    }
}

/* ---- applying chunks -------------------------------------------------------------------------------------------- */

std::vector<Filer::Placed> Filer::Walk(const std::map<uint32_t, Entity> &mTable) const
{
    // Collects the names breadth first from inode 2, the root, so a directory's own name comes
    // before the names inside it. The root has no Placed, since no name leads to it.
    std::vector<Placed> v;
    // Remembers directories that were already queued. A table in which a directory contains itself
    // therefore still ends the walk. Files are not entered here, so each name of a hard-linked
    // file is listed.
    std::set<uint32_t> setSeen{2};
    std::vector<std::pair<uint32_t, std::string>> vTodo{{2, m_strReplica}};
    for (size_t n = 0; n < vTodo.size(); ++n) {
        // Copied out of the vector on purpose: emplace_back below can move its storage, which
        // would leave a reference dangling.
        auto [ulDirectory, strPath] = vTodo[n];
        auto it = mTable.find(ulDirectory);
        if (it == mTable.end()) {
            continue;
        }
        // Depth is the number of slashes after the replica's path. With the replica at /r, the
        // directory /r/a/b has depth 2 and the names in it get 3.
        size_t nDepth = n == 0 ? 0 : static_cast<size_t>(std::count(strPath.begin() + static_cast<long>(m_strReplica.size()),
                                                                     strPath.end(), '/'));
        for (const auto &[strName, ulChild] : it->second.mEntries) {
            auto itChild = mTable.find(ulChild);
            // A name whose entity is missing from the table is left out. Materialize relies on
            // this when it looks up children with at(), which would throw otherwise.
            if (itChild == mTable.end() || !ValidName(strName)) {
                continue;
            }
            std::string strChild = strPath + "/" + strName;
            v.push_back({ulDirectory, strName, ulChild, strChild, nDepth + 1});
            if (itChild->second.ulFileType == WEX_FILE_TYPE_DIRECTORY && setSeen.insert(ulChild).second) {
                vTodo.emplace_back(ulChild, strChild);
            }
        }
    }
    return v;
}

// Reads the reply in the start header and prepares the tables. Depending on the reply and the mode
// it empties the replica for a baseline, goes on with a broken stream, or opens a new one with
// empty sets.
std::string Filer::StartStream(const uint8_t *pbDataArea, bool bUnderWay)
{
    auto fnWord = [pbDataArea](size_t n) { return kt::GetLe32(pbDataArea + n); };
    uint32_t ulError = fnWord(WEX_REPLY_AT_ERROR);
    if (ulError != 0) {
        return "the agent refused the transfer with error " + std::to_string(ulError);
    }
    // The announced snapshot is kept apart from m_tBase. Finish makes it the new base once the
    // replica has been brought to it, so a stream that breaks leaves the old base valid.
    m_tReply.ulHulmId = fnWord(WEX_REPLY_AT_HULM_ID);
    m_tReply.ulRootInode = fnWord(WEX_REPLY_AT_ROOT_INODE);
    m_tReply.ulRootGeneration = fnWord(WEX_REPLY_AT_ROOT_GENERATION);
    m_tReply.ulRootFsid = fnWord(WEX_REPLY_AT_ONE_A);
    m_tReply.ulSnapCopyCount = fnWord(WEX_REPLY_AT_ONE_B);
    m_tReply.ulSnapId = fnWord(WEX_REPLY_AT_SNAP_ID);
    m_tReply.ulSnapSecond = fnWord(WEX_REPLY_AT_SNAP_SECOND);
    m_tReply.ulSnapMicrosecond = fnWord(WEX_REPLY_AT_SNAP_MICROSECOND);
    // A reply that names no base snapshot, with zero in all four words, announces a baseline.
    bool bBaseline = fnWord(WEX_REPLY_AT_BASE_COPY_COUNT) == 0 && fnWord(WEX_REPLY_AT_BASE_SNAP_ID) == 0 &&
                     fnWord(WEX_REPLY_AT_BASE_SECOND) == 0 && fnWord(WEX_REPLY_AT_BASE_MICROSECOND) == 0;
    bool bRestart = kt::GetLe64(pbDataArea + WEX_REPLY_AT_RESTART_POSITION) != 0;
    // A check or a compare must leave the replica alone, and a restarted baseline still needs what
    // was applied before the break, so neither may reach the deletion.
    if (bBaseline && !bRestart && !m_mEntities.empty() && !m_bChecker && !m_bCompare) {
        /* A new baseline replaces whatever the replica held. */
        m_mEntities.clear();
        std::string strCommand = "find '" + m_strReplica + "' -mindepth 1 -delete";
        if (system(strCommand.c_str()) != 0) {
            return "could not empty the replica";
        }
    }
    if (bRestart && bUnderWay) {
        /* The broken stream goes on: what it changed so far stays part of it. */
        return "";
    }
    m_ulCheckpoint = 0;
    if (!m_bChecker && !m_bCompare) {
        /* A new stream: the restart point of a broken one is of no use any more. */
        unlink(m_strRestart.c_str());
    }
    // From here on m_mOld describes the tree as it lies on disk, while m_mEntities is edited
    // header by header. Materialize works from the difference between the two.
    m_mOld = m_mEntities;
    m_mOldPath.clear();
    m_bOldPaths = false;
    m_setSent.clear();
    m_setAclSent.clear();
    m_setInPlace.clear();
    m_vDeleted.clear();
    m_vNames.clear();
    m_bStarted = true;
    return "";
}

// Writes the blocks of one header either straight into the replica's file or into a staged one.
// Blocks that the stream does not mention keep their content in a file changed in place. The first
// header makes the choice, and m_setInPlace carries it to the continuations.
std::string Filer::ApplyRegular(uint32_t ulInode, Entity *pEntity, bool bFirst,
                                const std::vector<std::pair<uint32_t, const uint8_t *>> &vEntries)
{
    Entity &tEntity = *pEntity;
    if (bFirst && !m_bOldPaths) {
        /* Where the files of the old table lie, needed once a file is changed in place. */
        for (const Placed &t : Walk(m_mOld)) {
            // A hard-linked file appears once for each of its names and emplace keeps the first
            // path. One is enough, since all its names lead to the same data.
            m_mOldPath.emplace(t.ulChild, t.strPath);
        }
        m_bOldPaths = true;
    }
    if (bFirst) {
        // In place requires that the replica holds the same generation and type under a known
        // path, and that no staged data exists yet. A number reused by another entity fails this
        // and gets a staged file of its own.
        auto itOld = m_mOld.find(ulInode);
        auto itPath = m_mOldPath.find(ulInode);
        if (itOld != m_mOld.end() && itPath != m_mOldPath.end() && SameEntity(itOld->second, tEntity) &&
            !tEntity.bHasData) {
            m_setInPlace.insert(ulInode);
        } else {
            m_setInPlace.erase(ulInode);
        }
    }
    bool bInPlace = m_setInPlace.count(ulInode) == 1;
    std::string strPath = bInPlace ? m_mOldPath[ulInode] : Staged(ulInode);
    // O_CREAT is given for staged files only, so a replica file that has gone missing is an error
    // instead of being replaced by a partial one. O_TRUNC applies to the first header of a staged
    // file; on a continuation it would wipe the blocks already written.
    int iFlags = O_WRONLY | O_CLOEXEC | O_NOFOLLOW | (bInPlace ? 0 : O_CREAT) | (bFirst && !bInPlace ? O_TRUNC : 0);
    Fd tFd(open(strPath.c_str(), iFlags, 0600));
    if (tFd.i < 0) {
        return Errno("data file of " + std::to_string(ulInode));
    }
    // Sets the announced size before any block is written. A file changed in place loses its tail
    // if it shrank and reads as zeros where it grew.
    if (bFirst && ftruncate(tFd.i, static_cast<off_t>(tEntity.ullSize)) != 0) {
        return Errno("truncate");
    }
    for (auto &[ulNumber, pbBlock] : vEntries) {
        // Block numbers count from the start of the file. For a file of two blocks and 100 bytes,
        // number 2 starts at 2 * WEX_STREAM_BLOCK and takes 100 bytes, while number 3 lies past
        // the end and is skipped. Without the cut the padding of the last block would lengthen the
        // file.
        uint64_t ullAt = static_cast<uint64_t>(ulNumber) * WEX_STREAM_BLOCK;
        if (ullAt >= tEntity.ullSize) {
            continue;
        }
        size_t nTake = tEntity.ullSize - ullAt < WEX_STREAM_BLOCK ? tEntity.ullSize - ullAt : WEX_STREAM_BLOCK;
        if (pbBlock == nullptr) {
            ++m_tCounts.ulHoleEntries;
            // A hole must replace data that a file changed in place may have there, so the range
            // is freed and then reads as zeros. PUNCH_HOLE has to be combined with KEEP_SIZE.
            if (fallocate(tFd.i, FALLOC_FL_PUNCH_HOLE | FALLOC_FL_KEEP_SIZE, static_cast<off_t>(ullAt),
                          static_cast<off_t>(nTake)) != 0) {
                return Errno("punch");
            }
            continue;
        }
        ++m_tCounts.ulDataBlocks;
        if (pwrite(tFd.i, pbBlock, nTake, static_cast<off_t>(ullAt)) != static_cast<ssize_t>(nTake)) {
            return Errno("write");
        }
    }
    if (!bInPlace) {
        // Tells Create to move the staged file into the tree. It also keeps a repeated first
        // header of this entity from switching over to the file in the replica.
        tEntity.bHasData = true;
    }
    return "";
}

// Applies one complete chunk: a header block with its data blocks, possibly packed in a frame.
// Start headers reset the state, checks and compares branch off to methods of their own, and the
// remaining headers edit the table and stage data. The tree's names are not changed before Finish.
std::string Filer::ApplyChunk(const uint8_t *pb, size_t n)
{
    Stopwatch tWatch(&m_ullOwnMs);
    m_tCounts.ullBytes += n;
    ++m_tCounts.ulChunks;
    std::vector<uint8_t> vInflated;
    if (n >= 4 && kt::GetLe32(pb) == WEX_FRAME_MAGIC_WORD) {
        WexStreamResultE e = WexFrameInflate(pb, n, &vInflated);
        if (e != eWexStreamOk) {
            return std::string("frame: ") + WexStreamResultText(e);
        }
        // From here on pb points into vInflated, and the header's data pointers are used to the
        // end of the method, so the vector has to live in this outer scope.
        pb = vInflated.data();
        n = vInflated.size();
    }
    HeaderHolder h;
    uint32_t ulDetail = 0;
    WexStreamResultE e = WexChunkDecode(&h.o, pb, n, &ulDetail);
    if (e != eWexStreamOk) {
        return std::string("chunk: ") + WexStreamResultText(e) + " (" + std::to_string(ulDetail) + ")";
    }
    WexHeaderS &t = *h.o;
    m_vHeaders.push_back(std::to_string(t.eType) + " " + std::to_string(t.lFlags) + " " + std::to_string(t.ulInode) +
                         (t.oInode != nullptr ? " " + std::to_string(t.oInode->ullSize) : std::string()));
    m_vRestarts.push_back(t.eRestart);
    // The header takes exactly one block; its data blocks follow directly after it.
    const uint8_t *pbData = pb + WEX_STREAM_BLOCK;
    if (t.eType == eWexHeaderStart) {
        // Worked out before m_bEnded is cleared below, because StartStream needs to know whether
        // an unfinished stream was there. Counters, notices and check state start afresh even for
        // a restart, whereas the tables and sets may be kept.
        bool bUnderWay = m_bStarted && !m_bEnded;
        Counts tFresh;
        m_ullOwnMs = 0;
        tFresh.ullBytes = n;
        tFresh.ulChunks = 1;
        m_tCounts = tFresh;
        m_bEnded = false;
        m_vHeaders.assign(1, m_vHeaders.back());
        m_vRestarts.assign(1, m_vRestarts.back());
        m_vDropped.clear();
        m_vMismatches.clear();
        m_vNotices.clear();
        m_bChecksumsEnded = false;
        m_bFileOpen = false;
        m_bAttributeStreamOpen = false;
        m_tCheck = TreeCheck();
        m_setChanged.clear();
        return StartStream(pb + WEX_HEADER_AT_DATA_AREA, bUnderWay);
    }
    // Saves when the number rises: with checkpoint 3 reached, a header carrying 4 saves, and later
    // ones carrying 4 or a lower number do not. This happens before the header itself is applied,
    // so the file describes the stream up to this header and not including it.
    if (static_cast<uint32_t>(t.eRestart) > m_ulCheckpoint && m_bStarted && !m_bEnded && !m_bChecker && !m_bCompare) {
        /* The place of a new checkpoint: the stream so far is kept on disk, for a restart by a later filer. */
        std::string strError = SaveRestart(static_cast<uint32_t>(t.eRestart));
        if (!strError.empty()) {
            return strError;
        }
    }
    m_ulCheckpoint = std::max(m_ulCheckpoint, static_cast<uint32_t>(t.eRestart));
    if (!m_bStarted) {
        /* A stream handed over without its start: taken as a baseline into an empty table (a check: the table). */
        m_bStarted = true;
        m_mOld = m_bChecker || m_bCompare ? m_mEntities : std::map<uint32_t, Entity>();
        m_mOldPath.clear();
        // An empty old table has no paths to find, so they count as known. A check has a real
        // table, and its paths are still to be worked out.
        m_bOldPaths = !m_bChecker && !m_bCompare;
    }
    /*
     * An attribute stream ends with its last header (flag 0x2); until then only its own continuations
     * (same owner, no flag 0x1) may follow.
     */
    const bool bStreamHeader = t.eType == eWexHeaderStream && t.oExtendedAttributes != nullptr;
    const bool bContinuesStream = bStreamHeader && (t.lFlags & WEX_HEADER_FLAG_FIRST) == 0 &&
                                  t.oExtendedAttributes->ulBaseInode == m_ulAttributeStreamOwner;
    if (m_bAttributeStreamOpen && !bContinuesStream) {
        return "attribute stream of inode " + std::to_string(m_ulAttributeStreamOwner) +
               " not closed by a last header (flag 0x2) before a header of type " + std::to_string(t.eType);
    }
    if (bStreamHeader) {
        // With flags 0x1 alone the stream stays open for continuations; with 0x3 the one header
        // both opens and closes it.
        m_bAttributeStreamOpen = (t.lFlags & WEX_HEADER_FLAG_LAST) == 0;
        m_ulAttributeStreamOwner = t.oExtendedAttributes->ulBaseInode;
    }
    /* A file's checksums are over once a header comes that does not continue them. */
    if (m_bFileOpen && !(t.eType == eWexHeaderInode && (t.lFlags & WEX_HEADER_FLAG_CHECKSUMS) != 0 &&
                         (t.lFlags & WEX_HEADER_FLAG_FIRST) == 0 && t.ulInode == m_vMismatches.back().ulInode)) {
        CloseCheckedFile();
    }
    // Both modes return before any of the code that edits m_mEntities or writes file data.
    if (m_bChecker) {
        return CheckHeader(t, pbData);
    }
    if (m_bCompare) {
        return CompareHeader(t, pbData);
    }
    switch (t.eType) {
    case eWexHeaderMiddle:
        return "";
    case eWexHeaderEndOfChecksums:
        // Transfer looks at this flag after each chunk and, for a fixer, answers it with the end
        // notice.
        m_bChecksumsEnded = true;
        return "";
    case eWexHeaderEnd:
        // Ends the receive loop of Transfer and is what Finish demands before it touches the tree.
        m_bEnded = true;
        return "";
    case eWexHeaderDiscard: {
        ++m_tCounts.ulDiscards;
        auto itOld = m_mOld.find(t.ulInode);
        if (m_mEntities.count(t.ulInode) != 0 && m_mEntities[t.ulInode].bHasData) {
            unlink(Staged(t.ulInode).c_str());
        }
        if (itOld != m_mOld.end()) {
            /* An entity the replica held keeps what it had (data already changed in place stays changed). */
            Entity tKeep = itOld->second;
            // The entity goes back to its old attributes but keeps the current names, because
            // changes to a directory's names that have already arrived are not taken back with it.
            tKeep.mEntries = m_mEntities[t.ulInode].mEntries;
            m_mEntities[t.ulInode] = tKeep;
        } else {
            m_mEntities.erase(t.ulInode);
        }
        m_setSent.erase(t.ulInode);
        // Also has an effect in Finish, where a dropped entity is reason enough to run Materialize
        // although nothing may have been sent.
        m_vDropped.push_back(t.ulInode);
        return "";
    }
    case eWexHeaderDeleted:
        for (const WexDeletedPairT &tPair : WexDeletedPairs(&t)) {
            ++m_tCounts.ulDeleted;
            m_vDeleted.emplace_back(tPair.ulInode, tPair.ulGeneration);
            // The generation decides whether the table's entity is meant: a pair of inode 57 and
            // generation 3 leaves an entity 57 of generation 4 alone, since the number has been
            // taken by another one. Names that still point to an erased entity are passed over by
            // Walk.
            auto it = m_mEntities.find(tPair.ulInode);
            if (it == m_mEntities.end() || it->second.ulGeneration != tPair.ulGeneration) {
                continue;
            }
            if (it->second.bHasData) {
                unlink(Staged(tPair.ulInode).c_str());
            }
            m_mEntities.erase(it);
            m_setSent.erase(tPair.ulInode);
            m_vDropped.push_back(tPair.ulInode);
        }
        return "";
    default:
        break;
    }
    /* Data entries: the blocks of the entries that are not holes, in order. */
    std::vector<std::pair<uint32_t, const uint8_t *>> vEntries;
    // Holes have an entry but no data block, so ulBlock runs separately. If entries 5, 6 and 7 are
    // sent with 6 as a hole, 5 takes data block 0 and 7 takes data block 1.
    for (uint32_t ul = 0, ulBlock = 0; ul < t.ulValidDataEntries; ++ul) {
        uint32_t ulNumber = kt::GetLe32(t.atData + 4 * ul);
        if (t.atHoles[ul] != 0) {
            vEntries.emplace_back(ulNumber, nullptr);
        } else {
            vEntries.emplace_back(ulNumber, pbData + static_cast<size_t>(ulBlock++) * WEX_STREAM_BLOCK);
        }
    }
    if (t.eType == eWexHeaderStream) {
        if (t.oExtendedAttributes == nullptr) {
            return "stream header without its attributes";
        }
        uint32_t ulBase = t.oExtendedAttributes->ulBaseInode;
        // The ACL may arrive before the inode header of its entity. This then creates a blank
        // entry with file type 0, which the test for a reused number further down lets pass.
        Entity &tEntity = m_mEntities[ulBase];
        uint64_t ullLength = t.oExtendedAttributes->ullLength;
        // The length comes from the stream, so it is limited to 1 MiB before the buffer is sized
        // by it.
        if (ullLength > 1024 * 1024) {
            return "ACL stream too long";
        }
        if ((t.lFlags & WEX_HEADER_FLAG_FIRST) != 0) {
            ++m_tCounts.ulAclStreams;
            // Noted so that the entity's first inode header keeps this ACL. Without the note that
            // header would clear it as left over from an earlier stream.
            m_setAclSent.insert(ulBase);
        }
        tEntity.vAcl.resize(ullLength);
        for (auto &[ulNumber, pbBlock] : vEntries) {
            uint64_t ullAt = static_cast<uint64_t>(ulNumber) * WEX_STREAM_BLOCK;
            if (pbBlock == nullptr || ullAt >= ullLength) {
                continue;
            }
            size_t nTake = ullLength - ullAt < WEX_STREAM_BLOCK ? ullLength - ullAt : WEX_STREAM_BLOCK;
            memcpy(tEntity.vAcl.data() + ullAt, pbBlock, nTake);
        }
        return "";
    }
    if (t.eType != eWexHeaderInode || t.oInode == nullptr) {
        return "unexpected header type " + std::to_string(t.eType);
    }
    const WexInodeS &tInode = *t.oInode;
    bool bFirst = (t.lFlags & WEX_HEADER_FLAG_FIRST) != 0;
    if ((t.lFlags & WEX_HEADER_FLAG_CHECKSUMS) != 0) {
        return CheckRegular(t, pbData);
    }
    auto itEntity = m_mEntities.find(t.ulInode);
    // A different generation or type means that the number was reused. Type 0 is excepted: it
    // marks an entry that an ACL stream or a discard created before any inode header came, and
    // there is no old entity to clear away.
    if (bFirst && itEntity != m_mEntities.end() &&
        (itEntity->second.ulGeneration != t.ulGeneration || itEntity->second.ulFileType != tInode.ulFileType) &&
        itEntity->second.ulFileType != 0) {
        /* The number names another entity now: nothing of the old one is kept but an ACL sent for the new one. */
        if (itEntity->second.bHasData) {
            unlink(Staged(t.ulInode).c_str());
        }
        Entity tNew;
        // An ACL sent in this stream already belongs to the new entity, although it is stored in
        // the old one's entry.
        tNew.vAcl = m_setAclSent.count(t.ulInode) != 0 ? itEntity->second.vAcl : std::vector<uint8_t>();
        itEntity->second = std::move(tNew);
    }
    Entity &tEntity = m_mEntities[t.ulInode];
    // Attributes are taken from the first header alone; continuations add names or blocks to the
    // entity.
    if (bFirst) {
        tEntity.ulGeneration = t.ulGeneration;
        tEntity.ulFileType = tInode.ulFileType;
        tEntity.ulMode = tInode.ulUnixPermissions;
        tEntity.ulUid = tInode.ulUID;
        tEntity.ulGid = tInode.ulGID;
        tEntity.ullSize = tInode.ullSize;
        tEntity.lAccess = tInode.lAccessTime;
        tEntity.lModified = tInode.lModifiedTime;
        tEntity.ulDevice = tInode.ulDevice;
        tEntity.ulLinks = tInode.ulLinkCount;
        if (m_setAclSent.count(t.ulInode) == 0) {
            tEntity.vAcl.clear(); /* sent without its ACL stream: it has none now */
        }
        m_setSent.insert(t.ulInode);
        ++(tInode.ulFileType == WEX_FILE_TYPE_DIRECTORY ? m_tCounts.ulDirectories : m_tCounts.ulInodes);
    }
    tEntity.ulHeaderFlags = t.lFlags;
    switch (tInode.ulFileType) {
    case WEX_FILE_TYPE_DIRECTORY: {
        std::vector<WexDirectoryEntryT> v;
        // Names before a bad one are applied even though the error is returned afterwards, because
        // ReadNames hands over what it has read up to that point.
        std::string strError = ReadNames(t, pbData, &v);
        for (const auto &tEntry : v) {
            if (tEntry.ulAction == WEX_DIRENT_ACTION_ADD) {
                tEntity.mEntries[tEntry.strName] = tEntry.ulInode;
            } else {
                auto it = tEntity.mEntries.find(tEntry.strName);
                // A removal counts only while the name still leads to the inode being removed.
                // After "+a 90" a following "-a 57" leaves a pointing to 90, so a replaced name
                // survives whichever of the two entries comes first.
                if (it != tEntity.mEntries.end() && it->second == tEntry.ulInode) {
                    tEntity.mEntries.erase(it);
                }
            }
        }
        return strError;
    }
    case WEX_FILE_TYPE_SYMBOLIC_LINK:
        // The size is taken from the header, so it is limited before the string is resized to it.
        if (tEntity.ullSize > 65536) {
            return "link target too long";
        }
        tEntity.strTarget.resize(tEntity.ullSize);
        /* A link's target travels as blocks numbered by their order. */
        for (uint32_t ul = 0; ul < t.ulBlocksUntilNextHeader; ++ul) {
            uint64_t ullAt = static_cast<uint64_t>(ul) * WEX_STREAM_BLOCK;
            if (ullAt < tEntity.ullSize) {
                ++m_tCounts.ulDataBlocks;
                size_t nTake = tEntity.ullSize - ullAt < WEX_STREAM_BLOCK ? tEntity.ullSize - ullAt : WEX_STREAM_BLOCK;
                memcpy(tEntity.strTarget.data() + ullAt, pbData + ullAt, nTake);
            }
        }
        return "";
    case WEX_FILE_TYPE_REGULAR:
        // m_setSent shows that the first header came in this stream. It is saved in the restart
        // file, so a continuation is still accepted after a restart in the middle of a file.
        if (!bFirst && m_setSent.count(t.ulInode) == 0) {
            return "continuation of inode " + std::to_string(t.ulInode) + " without its first header";
        }
        return ApplyRegular(t.ulInode, &tEntity, bFirst, vEntries);
    default:
        return "";
    }
}

// Shared by applying, checking and comparing, which differ in what they do with the list. On an
// error, *pv, the counters and m_vNames hold the entries before the bad one.
std::string Filer::ReadNames(const WexHeaderS &t, const uint8_t *pbData, std::vector<WexDirectoryEntryT> *pv)
{
    /* The entries of a directory header's blocks, counted and listed in Names(), up to the first bad one. */
    for (uint32_t ul = 0; ul < t.ulBlocksUntilNextHeader; ++ul) {
        std::vector<WexDirectoryEntryT> v;
        WexStreamResultE e =
            WexDirectoryBlockDecode(pbData + static_cast<size_t>(ul) * WEX_STREAM_BLOCK, WEX_STREAM_BLOCK, &v, nullptr);
        if (e != eWexStreamOk) {
            return std::string("directory block: ") + WexStreamResultText(e);
        }
        for (WexDirectoryEntryT &tEntry : v) {
            if (!ValidName(tEntry.strName)) {
                return "bad name in directory " + std::to_string(t.ulInode);
            }
            bool bAdd = tEntry.ulAction == WEX_DIRENT_ACTION_ADD;
            m_vNames.push_back((bAdd ? "+" : "-") + tEntry.strName + " " + std::to_string(tEntry.ulInode));
            ++(bAdd ? m_tCounts.ulNamesAdded : m_tCounts.ulNamesRemoved);
            pv->push_back(std::move(tEntry));
        }
    }
    return "";
}

// Cuts a dump into chunks and applies them one after another until the file ends or an error
// occurs. Finish is left to the caller, so a stream may be spread over several dumps.
std::string Filer::ApplyDump(const std::string &strPath)
{
    FILE *pf = fopen(strPath.c_str(), "rbe");
    if (pf == nullptr) {
        return Errno(strPath);
    }
    // Begins with the blocks of a chunk that the previous dump left incomplete. What is incomplete
    // at the end of this one goes back into m_vPending, and Finish refuses to run while something
    // is left there.
    std::vector<uint8_t> v(m_vPending);
    m_vPending.clear();
    std::vector<uint8_t> vBlock(WEX_STREAM_BLOCK);
    std::string strError;
    /* Blocks are read one at a time until the chunk they start is complete. */
    while (strError.empty() && fread(vBlock.data(), 1, WEX_STREAM_BLOCK, pf) == WEX_STREAM_BLOCK) {
        v.insert(v.end(), vBlock.begin(), vBlock.end());
        size_t nChunk = 0;
        // At least one block has just been added, so the words of the header can be read. The
        // chunk's size is worked out again after each block, from its first block.
        if (kt::GetLe32(v.data()) == WEX_FRAME_MAGIC_WORD) {
            uint32_t ulCompressed = 0;
            if (WexFrameHeaderDecode(v.data(), v.size(), &ulCompressed, &nChunk) != eWexStreamOk) {
                strError = "bad frame header";
                break;
            }
        } else {
            // The header names its number of data blocks, so 3 means a chunk of 4 blocks. The
            // limit is tested first, so that a wild number cannot make the loop gather blocks
            // without end.
            uint32_t ulBlocks = kt::GetLe32(v.data() + WEX_HEADER_AT_DATA_BLOCKS);
            if (ulBlocks > WEX_STREAM_MAX_DATA_BLOCKS) {
                strError = "too many data blocks";
                break;
            }
            nChunk = (1 + static_cast<size_t>(ulBlocks)) * WEX_STREAM_BLOCK;
        }
        if (v.size() >= nChunk) {
            strError = ApplyChunk(v.data(), nChunk);
            v.clear();
        }
    }
    fclose(pf);
    m_vPending = std::move(v);
    return strError;
}

/* ---- bringing the replica to the table -------------------------------------------------------------------------- */

std::string Filer::SetAttributes(const Entity &t, const std::string &strPath)
{
    // The owner is set before the mode because changing it can clear the set-user and set-group
    // bits, which the chmod below then puts back. lchown works on a link itself and not on its
    // target.
    if (lchown(strPath.c_str(), t.ulUid, t.ulGid) != 0) {
        return Errno("chown " + strPath);
    }
    // chmod follows symbolic links, so for a link it would change whatever the target names.
    if (t.ulFileType != WEX_FILE_TYPE_SYMBOLIC_LINK) {
        if (chmod(strPath.c_str(), t.ulMode & 07777) != 0) {
            return Errno("chmod " + strPath);
        }
        if (!t.vAcl.empty()) {
            WexAclsSet(strPath.c_str(), t.vAcl.data(), t.vAcl.size(), WEX_ACL_TYPE_SOLARIS);
        } else if (WexAclsDelete(strPath.c_str()) && chmod(strPath.c_str(), t.ulMode & 07777) != 0) {
            return Errno("chmod " + strPath);
        }
    }
    // The table keeps times in whole seconds, so the nanoseconds are set to zero.
    struct timespec at[2] = {{t.lAccess, 0}, {t.lModified, 0}};
    if (utimensat(AT_FDCWD, strPath.c_str(), at, AT_SYMLINK_NOFOLLOW) != 0) {
        return Errno("times " + strPath);
    }
    return "";
}

// Says whether the node on disk can go on serving the entity, perhaps under another name. It
// depends on m_setSent as the stream left it, so Materialize asks before it adds entries of its
// own to that set.
bool Filer::Survives(uint32_t ulInode) const
{
    auto itOld = m_mOld.find(ulInode);
    auto itNew = m_mEntities.find(ulInode);
    if (itOld == m_mOld.end() || itNew == m_mEntities.end() || !SameEntity(itOld->second, itNew->second)) {
        return false;
    }
    uint32_t ulType = itNew->second.ulFileType;
    /* Link targets and device numbers are made anew: the node is made again when it was sent. */
    return ulType == WEX_FILE_TYPE_DIRECTORY || ulType == WEX_FILE_TYPE_REGULAR || m_setSent.count(ulInode) == 0;
}

// Makes a node that is not yet anywhere in the tree. Files, FIFOs and devices start with mode 0600
// at most; Materialize puts the entity into m_setSent afterwards, so that SetAttributes gives it
// its owner, mode and times.
std::string Filer::Create(uint32_t ulInode, const Entity &t, const std::string &strPath)
{
    int iResult = 0;
    switch (t.ulFileType) {
    case WEX_FILE_TYPE_REGULAR:
        if (t.bHasData) {
            // The staged file becomes the tree's file without copying. rename does not cross file
            // systems, so the staging directory, which lies beside the replica, must share one
            // with it.
            iResult = rename(Staged(ulInode).c_str(), strPath.c_str());
        } else {
            // O_EXCL makes this fail if something already lies at the path, instead of opening it.
            int iFd = open(strPath.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
            iResult = iFd < 0 ? -1 : (ftruncate(iFd, static_cast<off_t>(t.ullSize)), close(iFd));
        }
        break;
    case WEX_FILE_TYPE_SYMBOLIC_LINK:
        iResult = symlink(t.strTarget.c_str(), strPath.c_str());
        break;
    case WEX_FILE_TYPE_FIFO:
        iResult = mkfifo(strPath.c_str(), 0600);
        break;
    case WEX_FILE_TYPE_CHARACTER_DEVICE:
    case WEX_FILE_TYPE_BLOCK_DEVICE:
        iResult = mknod(strPath.c_str(), (t.ulFileType == WEX_FILE_TYPE_BLOCK_DEVICE ? S_IFBLK : S_IFCHR) | 0600,
                        makedev(DeviceMajor(t.ulDevice), DeviceMinor(t.ulDevice)));
        break;
    default:
        return "unknown file type " + std::to_string(t.ulFileType) + " of " + strPath;
    }
    return iResult == 0 ? "" : Errno("create " + strPath);
}

// Turns the old tree into the new one in steps: find the names that can stay, remove or set aside
// the others, deepest first, then make the new names with directories first, and set the
// attributes at the end. m_mOld must match the disk, because the old paths are computed from it.
std::string Filer::Materialize()
{
    std::vector<Placed> vOld = Walk(m_mOld);
    std::vector<Placed> vNew = Walk(m_mEntities);
    // The key uses the directory's number and not its path. If directory 40 is renamed, its name
    // changes, but "40/x" stays the same, so x needs no work and moves along with the directory.
    auto fnKey = [](const Placed &t) { return std::to_string(t.ulParent) + "/" + t.strName; };
    std::map<std::string, uint32_t> mNew;
    for (const Placed &t : vNew) {
        mNew[fnKey(t)] = t.ulChild;
    }
    /* A name stays where it is when its directory and what it names both live on unchanged. */
    std::set<std::string> setKept;
    std::set<uint32_t> setKeptChild;
    for (const Placed &t : vOld) {
        auto it = mNew.find(fnKey(t));
        if (it != mNew.end() && it->second == t.ulChild && Survives(t.ulParent) && Survives(t.ulChild)) {
            setKept.insert(fnKey(t));
            // Notes which entities keep at least one name; for a file this means that its other
            // old names can simply be unlinked.
            setKeptChild.insert(t.ulChild);
        }
    }
    std::set<uint32_t> setTouched; /* directories whose names changed */
    std::map<uint32_t, std::string> mAside; /* entities set aside in the staging area */
    std::vector<const Placed *> vGone;
    for (const Placed &t : vOld) {
        if (setKept.count(fnKey(t)) == 0) {
            vGone.push_back(&t);
        }
    }
    // Deepest first, so that a directory is empty before its rmdir. It also keeps the old paths
    // usable: moving a directory aside earlier would make the paths of the names below it wrong.
    std::stable_sort(vGone.begin(), vGone.end(), [](const Placed *a, const Placed *b) { return a->nDepth > b->nDepth; });
    for (const Placed *p : vGone) {
        setTouched.insert(p->ulParent);
        const Entity &tOld = m_mOld.at(p->ulChild);
        bool bLives = Survives(p->ulChild);
        // An entity that lives on must not lose its last name, so it is moved into staging until
        // its new name is made. A directory takes its remaining contents along. For a file with a
        // kept name, or one already set aside, this name is just unlinked: if inode 57 has a and b
        // and b becomes c, then b is removed and c linked from a.
        if (bLives && mAside.count(p->ulChild) == 0 &&
            (tOld.ulFileType == WEX_FILE_TYPE_DIRECTORY || setKeptChild.count(p->ulChild) == 0)) {
            std::string strAside = m_strStaging + "/aside-" + std::to_string(p->ulChild);
            if (rename(p->strPath.c_str(), strAside.c_str()) != 0) {
                return Errno("set aside " + p->strPath);
            }
            mAside[p->ulChild] = strAside;
            continue;
        }
        int iResult = tOld.ulFileType == WEX_FILE_TYPE_DIRECTORY ? rmdir(p->strPath.c_str()) : unlink(p->strPath.c_str());
        // A name that is already missing counts as removed.
        if (iResult != 0 && errno != ENOENT) {
            return Errno("remove " + p->strPath);
        }
    }
    /* Where each entity that keeps a name lies now (with the directories in place, its new path). */
    std::map<uint32_t, std::string> mAt;
    std::vector<const Placed *> vMade;
    for (const Placed &t : vNew) {
        if (setKept.count(fnKey(t)) != 0) {
            // These are paths in the new tree. They hold once the directories above them are in
            // place, which the order of vMade sees to before any file is linked from here.
            mAt.emplace(t.ulChild, t.strPath);
        } else {
            vMade.push_back(&t);
        }
    }
    // Directories come first, shallow before deep, so that a parent exists before its child is
    // made or moved. Other entities follow in the order of Walk, when the paths in mAt are right
    // for making links.
    std::stable_sort(vMade.begin(), vMade.end(), [&](const Placed *a, const Placed *b) {
        bool bA = m_mEntities.at(a->ulChild).ulFileType == WEX_FILE_TYPE_DIRECTORY;
        bool bB = m_mEntities.at(b->ulChild).ulFileType == WEX_FILE_TYPE_DIRECTORY;
        return bA != bB ? bA : (bA && a->nDepth < b->nDepth);
    });
    for (const Placed *p : vMade) {
        setTouched.insert(p->ulParent);
        const Entity &t = m_mEntities.at(p->ulChild);
        auto itAside = mAside.find(p->ulChild);
        auto itAt = mAt.find(p->ulChild);
        std::string strError;
        if (itAside != mAside.end()) {
            if (rename(itAside->second.c_str(), p->strPath.c_str()) != 0) {
                return Errno("move " + p->strPath);
            }
            // Leaves the aside list, so that the clean-up below does not delete it and a further
            // name of the same file is made as a link to this path.
            mAside.erase(itAside);
            mAt[p->ulChild] = p->strPath;
        } else if (t.ulFileType == WEX_FILE_TYPE_DIRECTORY) {
            // A directory can have one place only, so a second name for one that already lies
            // somewhere counts as a failure.
            if (mAt.count(p->ulChild) != 0 || mkdir(p->strPath.c_str(), 0700) != 0) {
                return Errno("mkdir " + p->strPath);
            }
            mAt[p->ulChild] = p->strPath;
            // The directory was made with mode 0700; this entry gets it the attributes of the
            // table at the end, whether or not its header came in this stream.
            m_setSent.insert(p->ulChild);
        } else if (itAt != mAt.end()) {
            // The file already lies in the new tree under another name, so this one becomes a hard
            // link and no data is copied.
            if (link(itAt->second.c_str(), p->strPath.c_str()) != 0) {
                return Errno("link " + p->strPath);
            }
        } else {
            strError = Create(p->ulChild, t, p->strPath);
            if (!strError.empty()) {
                return strError;
            }
            // The staged file has moved into the tree. If the flag stayed, the next stream would
            // take this entity's data as still waiting in staging.
            m_mEntities.at(p->ulChild).bHasData = false;
            mAt[p->ulChild] = p->strPath;
            m_setSent.insert(p->ulChild);
        }
    }
    /* What was set aside and never named again, and staged data of entities without a name, are dropped. */
    for (auto &[ulInode, strAside] : mAside) {
        (void)!system(("rm -rf '" + strAside + "'").c_str());
    }
    // The root is not among the names that Walk lists, so its place is entered by hand; without it
    // the root's attributes would be skipped below.
    mAt[2] = m_strReplica;
    for (uint32_t ulDirectory : setTouched) {
        // Adding or removing names moved the modified time of these directories, so they get the
        // table's times again even if the stream sent no header for them.
        m_setSent.insert(ulDirectory);
    }
    /* Attributes last, so that no later change of a directory's names moves its times again. */
    for (uint32_t ulInode : m_setSent) {
        auto itAt = mAt.find(ulInode);
        auto it = m_mEntities.find(ulInode);
        // An entity may have been sent and then be without a name or deleted; it has no place to
        // set attributes on.
        if (itAt == mAt.end() || it == m_mEntities.end()) {
            continue;
        }
        std::string strError = SetAttributes(it->second, itAt->second);
        if (!strError.empty()) {
            return strError;
        }
    }
    return "";
}

// Brings the replica to the received table and saves it. A return with an error before the reset
// of the flags leaves the stream marked as started and the base as it was.
std::string Filer::Finish()
{
    Stopwatch tWatch(&m_tCounts.ullOwnMs);
    // Adds the time spent in ApplyChunk and in loading; the watch above adds the time of this
    // method itself when it ends.
    m_tCounts.ullOwnMs += m_ullOwnMs + m_ullLoadMs;
    if (!m_bEnded) {
        return "the stream has no end header";
    }
    if (m_bChecker || m_bCompare) {
        /* A check or a compare leaves the table, the replica and the relationship as they were. */
        m_bStarted = false;
        m_bEnded = false;
        return "";
    }
    if (!m_vPending.empty()) {
        return "a partial chunk is left";
    }
    // Inode 2 is the root from which Walk starts. Without it the new tree would look empty and
    // Materialize would remove what the replica holds.
    auto itRoot = m_mEntities.find(2);
    if (itRoot == m_mEntities.end() || itRoot->second.ulFileType != WEX_FILE_TYPE_DIRECTORY) {
        return "the stream has no root directory";
    }
    /* A stream that sent no entity and dropped none leaves the replica as it is. */
    std::string strError = m_setSent.empty() && m_mOld.size() == m_mEntities.size() && m_vDropped.empty() &&
                                   m_tCounts.ulDiscards == 0
                               ? ""
                               : Materialize();
    if (!strError.empty()) {
        return strError;
    }
    // Moves the base forward only after the tree has been brought to the new snapshot, so the next
    // request builds on what is really there.
    if (m_tReply.Known()) {
        m_tBase = m_tReply;
    }
    m_bStarted = false;
    m_bEnded = false;
    m_mOld.clear();
    m_mOldPath.clear();
    m_bOldPaths = false;
    std::string strSaved = Save();
    // The restart point goes after the state file is safely in place. If saving fails, the restart
    // file is still there.
    if (strSaved.empty()) {
        unlink(m_strRestart.c_str());
    }
    return strSaved;
}

/* ---- a checker stream ------------------------------------------------------------------------------------------- */

uint32_t Raid4Checksum(const uint8_t *pbBlock)
{
    /* Two wide sums over the block's 64-bit little-endian words: A from 1, B the running sum of A. */
    unsigned __int128 a = 1;
    unsigned __int128 b = 0;
    // Because B adds up the running A, a word counts more the earlier it stands, and swapped words
    // change the result. Words 5 and 7 at the start take A to 6 and then 13, and B to 6 and then
    // 19. The 128-bit sums need no reduction inside the loop.
    for (size_t n = 0; n < WEX_STREAM_BLOCK; n += 8) {
        a += kt::GetLe64(pbBlock + n);
        b += a;
    }
    // Both sums are reduced at the very end; B goes into the upper 16 bits and A into the lower
    // ones.
    return static_cast<uint32_t>(((b % 65521) << 16) | (a % 65521));
}

// Compares one header's checksums with the replica's blocks and notes the numbers of those that
// differ. A file may take several headers, and its open state lives in the members from the first
// one to CloseCheckedFile. Callers must have tested t.oInode for null.
std::string Filer::CheckRegular(const WexHeaderS &t, const uint8_t *pbData)
{
    const uint32_t ulInode = t.ulInode;
    const bool bFirst = (t.lFlags & WEX_HEADER_FLAG_FIRST) != 0;
    const bool bLast = (t.lFlags & WEX_HEADER_FLAG_LAST) != 0;
    const uint32_t ulEntries = t.ulValidDataEntries;
    const uint8_t *pbNumbers = t.atData;
    const uint8_t *pbHoles = t.atHoles;
    if (t.oInode->ulFileType != WEX_FILE_TYPE_REGULAR) {
        return "checksums for inode " + std::to_string(ulInode) + ", not a regular file";
    }
    // Tested before the count is used to size the read buffer and to index the numbers, holes and
    // checksums.
    if (ulEntries > WEX_STREAM_MAX_DATA_BLOCKS) {
        return "more checksums than the data area numbers";
    }
    if (!m_bOldPaths) {
        for (const Placed &t : Walk(m_mOld)) {
            m_mOldPath.emplace(t.ulChild, t.strPath);
        }
        m_bOldPaths = true;
    }
    // Anything but a continuation of the open file has to be a first header. The test of
    // m_bFileOpen stands before back(), which must not be called on an empty list.
    if (bFirst || !m_bFileOpen || m_vMismatches.back().ulInode != ulInode) {
        if (!bFirst) {
            return "checksums of inode " + std::to_string(ulInode) + " without its first header";
        }
        CloseCheckedFile();
        m_vMismatches.push_back({ulInode, t.oInode->ulStreamDirectoryInode, {}});
        m_nNoticed = 0;
        m_bFileOpen = true;
        m_ullFileSize = t.oInode->ullSize;
        // Counted over all headers of the file and compared with its size by CloseCheckedFile.
        m_ulFileEntries = 0;
        ++m_tCounts.ulCheckedFiles;
        m_tCheck.setChecked.insert(ulInode);
    }
    m_ulFileEntries += ulEntries;
    Mismatch &tFile = m_vMismatches.back();
    m_tCounts.ulChecksums += ulEntries;
    /* The blocks the header names, read in one go when they follow one another. */
    auto itPath = m_mOldPath.find(ulInode);
    // An inode without a known path gets no descriptor, and then each entry that is not a hole
    // counts as a mismatch.
    Fd tFd(itPath == m_mOldPath.end() ? -1 : open(itPath->second.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW));
    uint32_t ulFirst = kt::GetLe32(pbNumbers);
    // The buffer starts as zeros, so whatever a read does not fill, such as the rest of the last
    // block after the end of the file, goes into the checksum as zeros.
    std::vector<uint8_t> vRead(static_cast<size_t>(ulEntries) * WEX_STREAM_BLOCK, 0);
    bool bRun = true;
    // Numbers 8, 9, 10 form a run and need a single pread; for 8, 10 each block is read on its own
    // further down.
    for (uint32_t i = 1; i < ulEntries && bRun; ++i) {
        bRun = kt::GetLe32(pbNumbers + 4 * i) == ulFirst + i;
    }
    if (tFd.i >= 0 && bRun && ulEntries > 0) {
        (void)!pread(tFd.i, vRead.data(), vRead.size(), static_cast<off_t>(ulFirst) * WEX_STREAM_BLOCK);
    }
    for (uint32_t i = 0; i < ulEntries; ++i) {
        uint32_t ulBlock = kt::GetLe32(pbNumbers + 4 * i);
        if (pbHoles[i] != 0) {
            ++m_tCounts.ulHoleEntries;
            continue;
        }
        uint8_t *pbBlock = vRead.data() + static_cast<size_t>(i) * WEX_STREAM_BLOCK;
        bool bRead = tFd.i >= 0;
        if (bRead && !bRun) {
            bRead = pread(tFd.i, pbBlock, WEX_STREAM_BLOCK, static_cast<off_t>(ulBlock) * WEX_STREAM_BLOCK) >= 0;
        }
        // Checksums are numbered by entry, holes included: entry 2 has its checksum at byte 8 even
        // if entry 1 is a hole. This differs from data blocks, where a hole takes up no place.
        if (!bRead || Raid4Checksum(pbBlock) != kt::GetLe32(pbData + 4 * static_cast<size_t>(i))) {
            // Compared with the last mismatch noted, so the list of the file's bad blocks rises
            // strictly, also across its headers.
            if (!tFile.vBlocks.empty() && ulBlock <= tFile.vBlocks.back()) {
                return "block numbers of inode " + std::to_string(ulInode) + " not ascending";
            }
            tFile.vBlocks.push_back(ulBlock);
        }
    }
    QueueNotices(bLast);
    if (bLast) {
        CloseCheckedFile();
    }
    return "";
}

// Works on the last entry of m_vMismatches, so a file must have been entered there. m_nNoticed
// tells how many of its bad blocks are already in a notice.
void Filer::QueueNotices(bool bAll)
{
    /*
     * A full notice goes as soon as it is full, the rest once the file's checksums are over, so that what waits to
     * be sent stays small while the agent keeps sending.
     */
    Mismatch &tFile = m_vMismatches.back();
    // With three more bad blocks waiting than two full notices hold, a call with bAll false queues
    // two and leaves three waiting; with bAll true a third, short notice takes those as well.
    while (tFile.vBlocks.size() - m_nNoticed >= WEX_MISMATCH_MAX_BLOCKS ||
           (bAll && tFile.vBlocks.size() > m_nNoticed)) {
        size_t nTake = std::min<size_t>(WEX_MISMATCH_MAX_BLOCKS, tFile.vBlocks.size() - m_nNoticed);
        WexMismatchNoticeT tNotice{tFile.ulInode, tFile.ulStreamInode,
                                   std::vector<uint32_t>(tFile.vBlocks.begin() + static_cast<long>(m_nNoticed),
                                                         tFile.vBlocks.begin() + static_cast<long>(m_nNoticed + nTake))};
        std::vector<uint8_t> v(WEX_MISMATCH_BLOCK_SIZE, 0);
        if (!WexMismatchNoticeEncode(&tNotice, v.data(), v.size())) {
            Differ("inode " + std::to_string(tFile.ulInode) + ": its bad blocks make no notice");
        }
        m_vNotices.push_back(std::move(v));
        m_nNoticed += nTake;
    }
}

// Does nothing when no file is open, so it may be called both after the last header and when the
// next header arrives.
void Filer::CloseCheckedFile()
{
    if (!m_bFileOpen) {
        return;
    }
    m_bFileOpen = false;
    QueueNotices(true);
    // Read before the entry can be removed below, since the message still needs the number. The
    // notices have to be queued first for the same reason. A file without bad blocks leaves no
    // entry behind.
    uint32_t ulInode = m_vMismatches.back().ulInode;
    if (m_vMismatches.back().vBlocks.empty()) {
        m_vMismatches.pop_back();
    }
    /* One checksum entry (a hole's too) for every block of the file: what is not sent cannot be checked. */
    uint64_t ullBlocks = (m_ullFileSize + WEX_STREAM_BLOCK - 1) / WEX_STREAM_BLOCK;
    if (m_ulFileEntries != ullBlocks) {
        Differ("inode " + std::to_string(ulInode) + ": " + std::to_string(m_ulFileEntries) + " checksums for " +
               std::to_string(m_ullFileSize) + " bytes (" + std::to_string(ullBlocks) + (ullBlocks == 1 ? " block)" : " blocks)"));
    }
}

/* ---- a checker stream: the tree compared with the replica --------------------------------------------------------- */

namespace {

// Turns a mode from lstat into the type numbers of the stream, so that the two can be compared. A
// kind without a number there, such as a socket, gives 0.
uint32_t KindOf(mode_t t)
{
    return S_ISREG(t)    ? WEX_FILE_TYPE_REGULAR
           : S_ISDIR(t)  ? WEX_FILE_TYPE_DIRECTORY
           : S_ISBLK(t)  ? WEX_FILE_TYPE_BLOCK_DEVICE
           : S_ISCHR(t)  ? WEX_FILE_TYPE_CHARACTER_DEVICE
           : S_ISLNK(t)  ? WEX_FILE_TYPE_SYMBOLIC_LINK
           : S_ISFIFO(t) ? WEX_FILE_TYPE_FIFO
                         : 0;
}

std::string KindName(uint32_t ul)
{
    switch (ul) {
    case WEX_FILE_TYPE_REGULAR:
        return "regular file";
    case WEX_FILE_TYPE_DIRECTORY:
        return "directory";
    case WEX_FILE_TYPE_BLOCK_DEVICE:
        return "block device";
    case WEX_FILE_TYPE_CHARACTER_DEVICE:
        return "character device";
    case WEX_FILE_TYPE_SYMBOLIC_LINK:
        return "symbolic link";
    case WEX_FILE_TYPE_FIFO:
        return "FIFO";
    default:
        return "type " + std::to_string(ul);
    }
}

// Keeps the twelve permission bits: 0100644 is shown as 0644. CheckEntity compares these texts, so
// higher bits make no difference.
std::string Octal(uint32_t ul)
{
    char ac[16];
    snprintf(ac, sizeof ac, "0%o", ul & 07777);
    return ac;
}

// Number 0 is what ReadReplicaView gives a name on disk that the table does not know.
std::string Number(uint32_t ul) { return ul == 0 ? std::string("unknown") : std::to_string(ul); }

} // namespace

// Reads what really lies on disk and uses the table to give each name its inode number, so a check
// also finds names added to or removed from the replica behind the table's back. It runs once per
// stream, when the first header needs it.
void Filer::ReadReplicaView()
{
    /* The names of every replica directory the table reaches, numbered as the table numbers them. */
    m_tCheck.bReplicaView = true;
    m_tCheck.mReplicaNames.clear();
    m_tCheck.mReplicaPath.clear();
    struct stat tRoot {};
    if (lstat(m_strReplica.c_str(), &tRoot) == 0 && S_ISDIR(tRoot.st_mode)) {
        // If the replica's root is missing or is no directory, the view stays empty and nothing is
        // walked.
        m_tCheck.mReplicaPath[2] = m_strReplica;
    }
    std::vector<uint32_t> vTodo;
    if (!m_tCheck.mReplicaPath.empty()) {
        vTodo.push_back(2);
    }
    for (size_t n = 0; n < vTodo.size(); ++n) {
        uint32_t ulDirectory = vTodo[n];
        std::string strPath = m_tCheck.mReplicaPath[ulDirectory];
        auto itTable = m_mOld.find(ulDirectory);
        DIR *pDir = opendir(strPath.c_str());
        if (pDir == nullptr) {
            continue;
        }
        std::map<std::string, uint32_t> &mNames = m_tCheck.mReplicaNames[ulDirectory];
        for (dirent *p = readdir(pDir); p != nullptr; p = readdir(pDir)) {
            std::string strName = p->d_name;
            if (strName == "." || strName == "..") {
                continue;
            }
            // Stays 0 for a name that the table does not list; the name is still recorded, so that
            // CloseCheckedDirectory can report it.
            uint32_t ulChild = 0;
            if (itTable != m_mOld.end()) {
                auto it = itTable->second.mEntries.find(strName);
                ulChild = it == itTable->second.mEntries.end() ? 0 : it->second;
            }
            mNames[strName] = ulChild;
            auto itChild = m_mOld.find(ulChild);
            // A number that already has a path is a further hard link. Its name has been recorded
            // above, and the first path found serves for reading.
            if (ulChild == 0 || itChild == m_mOld.end() || m_tCheck.mReplicaPath.count(ulChild) != 0) {
                continue;
            }
            std::string strChild = strPath + "/" + strName;
            struct stat t {};
            if (lstat(strChild.c_str(), &t) != 0) {
                continue;
            }
            m_tCheck.mReplicaPath[ulChild] = strChild;
            // Descends only where the disk and the table both have a directory. lstat does not
            // follow links, so a link that took a directory's place is not walked into.
            if (S_ISDIR(t.st_mode) && itChild->second.ulFileType == WEX_FILE_TYPE_DIRECTORY) {
                vTodo.push_back(ulChild);
            }
        }
        closedir(pDir);
    }
    /* The checksums read the files where the replica holds them. */
    m_mOldPath = m_tCheck.mReplicaPath;
    m_bOldPaths = true;
}

// Compares a first header with the replica and reports each difference instead of stopping at the
// first. The kind, the device and the link target are read from disk; generation, mode, owner,
// group and times come from the table.
void Filer::CheckEntity(const WexHeaderS &t, const uint8_t *pbData)
{
    const WexInodeS &tSent = *t.oInode;
    const uint32_t ulKind = tSent.ulFileType;
    const std::string strWho = (ulKind == WEX_FILE_TYPE_DIRECTORY ? "directory " : "inode ") + std::to_string(t.ulInode);
    auto it = m_mOld.find(t.ulInode);
    if (it == m_mOld.end()) {
        Differ(strWho + " (a " + KindName(ulKind) + ") is not in the replica");
        return;
    }
    auto itPath = m_tCheck.mReplicaPath.find(t.ulInode);
    if (itPath == m_tCheck.mReplicaPath.end()) {
        return; /* it lost its name in the replica: reported with that name */
    }
    const Entity &tHeld = it->second;
    struct stat st {};
    if (lstat(itPath->second.c_str(), &st) != 0) {
        Differ(Errno(strWho + ": " + itPath->second));
        return;
    }
    if (KindOf(st.st_mode) != ulKind) {
        Differ(strWho + ": a " + KindName(ulKind) + " in the stream, a " + KindName(KindOf(st.st_mode)) + " in the replica");
        // After a different kind the remaining comparisons would say nothing useful, so this one
        // report stands for them.
        return;
    }
    auto fnCompare = [&](const char *pstrWhat, const std::string &strSent, const std::string &strHeld) {
        if (strSent != strHeld) {
            Differ(strWho + ": " + pstrWhat + " " + strSent + " in the stream, " + strHeld + " in the replica");
        }
    };
    fnCompare("generation", std::to_string(t.ulGeneration), std::to_string(tHeld.ulGeneration));
    fnCompare("mode", Octal(tSent.ulUnixPermissions), Octal(tHeld.ulMode));
    fnCompare("owner", std::to_string(tSent.ulUID), std::to_string(tHeld.ulUid));
    fnCompare("group", std::to_string(tSent.ulGID), std::to_string(tHeld.ulGid));
    fnCompare("access time", std::to_string(tSent.lAccessTime), std::to_string(tHeld.lAccess));
    fnCompare("modified time", std::to_string(tSent.lModifiedTime), std::to_string(tHeld.lModified));
    if (ulKind == WEX_FILE_TYPE_BLOCK_DEVICE || ulKind == WEX_FILE_TYPE_CHARACTER_DEVICE) {
        fnCompare("device", std::to_string(DeviceMajor(tSent.ulDevice)) + "," + std::to_string(DeviceMinor(tSent.ulDevice)),
                  std::to_string(major(st.st_rdev)) + "," + std::to_string(minor(st.st_rdev)));
    }
    if (ulKind == WEX_FILE_TYPE_SYMBOLIC_LINK) {
        /* The target as a baseline sends it: its bytes in the data blocks, the size its length. */
        size_t nTarget = static_cast<size_t>(std::min<uint64_t>(tSent.ullSize, 65536));
        nTarget = std::min(nTarget, static_cast<size_t>(t.ulBlocksUntilNextHeader) * WEX_STREAM_BLOCK);
        std::string strSent(reinterpret_cast<const char *>(pbData), nTarget);
        m_tCounts.ulDataBlocks += t.ulBlocksUntilNextHeader;
        // One byte more than the longest target accepted from the stream, so a longer one on disk
        // is not cut down to look equal. readlink adds no zero byte, which is why its result gives
        // the length.
        std::vector<char> ac(65537);
        ssize_t l = readlink(itPath->second.c_str(), ac.data(), ac.size());
        std::string strHeld = l < 0 ? std::string() : std::string(ac.data(), static_cast<size_t>(l));
        fnCompare("link target", "\"" + strSent + "\"", "\"" + strHeld + "\"");
    }
}

// Compares names once the directory's last header is through, because its list may be spread over
// several headers and a name missing so far may still come. It looks in both directions: sent but
// not held, and held but not sent.
void Filer::CloseCheckedDirectory()
{
    uint32_t ulDirectory = m_tCheck.ulCheckDirectory;
    // Cleared at once, so a second call finds no directory and returns.
    m_tCheck.ulCheckDirectory = 0;
    auto itHeld = m_tCheck.mReplicaNames.find(ulDirectory);
    if (ulDirectory == 0 || m_mOld.count(ulDirectory) == 0 || itHeld == m_tCheck.mReplicaNames.end()) {
        return; /* a directory the replica lacks, or does not reach, was reported already */
    }
    const std::string strWho = "directory " + std::to_string(ulDirectory) + ": name \"";
    for (const auto &[strName, ulSent] : m_tCheck.mCheckNames) {
        auto it = itHeld->second.find(strName);
        if (it == itHeld->second.end()) {
            Differ(strWho + strName + "\" (" + std::to_string(ulSent) + ") is not in the replica");
        } else if (it->second != ulSent) {
            Differ(strWho + strName + "\" is " + std::to_string(ulSent) + " in the stream, " + Number(it->second) +
                   " in the replica");
        }
    }
    for (const auto &[strName, ulHeld] : itHeld->second) {
        if (m_tCheck.mCheckNames.count(strName) == 0) {
            Differ(strWho + strName + "\" (" + Number(ulHeld) + ") of the replica is not in the stream");
        }
    }
    m_tCheck.mCheckNames.clear();
}

// Runs at the end of checksums or at the end header, whichever comes first; the flag makes the
// second call do nothing.
void Filer::EndCheck()
{
    if (m_tCheck.bCheckEnded) {
        return;
    }
    m_tCheck.bCheckEnded = true;
    CloseCheckedDirectory();
    /* ACLs: every one sent must be the table's, and an entity sent without one must have none. */
    for (const auto &[ulInode, vAcl] : m_tCheck.mCheckAcls) {
        auto it = m_mOld.find(ulInode);
        std::string strWho = "inode " + std::to_string(ulInode) + ": ";
        if (it == m_mOld.end()) {
            // If the entity's header was checked, CheckEntity has already reported it as missing,
            // and a second message is spared.
            if (m_tCheck.setChecked.count(ulInode) == 0) {
                Differ(strWho + "an ACL stream for an entity the replica does not hold");
            }
        } else if (m_tCheck.mReplicaPath.count(ulInode) == 0) {
            continue;
        } else if (it->second.vAcl.empty()) {
            Differ(strWho + "an ACL in the stream, none in the replica");
        } else if (vAcl != it->second.vAcl) {
            Differ(strWho + "the ACL differs (" + std::to_string(vAcl.size()) + " bytes in the stream, " +
                   std::to_string(it->second.vAcl.size()) + " in the replica)");
        }
    }
    // The other direction: entities that were sent without an ACL stream although the table holds
    // an ACL for them. Those without a path in the replica are left out.
    for (uint32_t ulInode : m_tCheck.setChecked) {
        auto it = m_mOld.find(ulInode);
        if (m_tCheck.mCheckAcls.count(ulInode) == 0 && it != m_mOld.end() && m_tCheck.mReplicaPath.count(ulInode) != 0 &&
            !it->second.vAcl.empty()) {
            Differ("inode " + std::to_string(ulInode) + ": an ACL in the replica, none in the stream");
        }
    }
}

// The counterpart of ApplyChunk's switch for a checker stream: it collects names and ACLs in
// m_tCheck and reports differences, but leaves the table and the files alone. An error return ends
// the stream, while a difference does not.
std::string Filer::CheckHeader(const WexHeaderS &t, const uint8_t *pbData)
{
    if (!m_tCheck.bReplicaView) {
        ReadReplicaView();
    }
    const bool bFirst = (t.lFlags & WEX_HEADER_FLAG_FIRST) != 0;
    // A directory has no closing header of its own that this relies on; it is over when something
    // other than its continuation arrives.
    if (m_tCheck.ulCheckDirectory != 0 && !(t.eType == eWexHeaderInode && !bFirst && t.ulInode == m_tCheck.ulCheckDirectory)) {
        CloseCheckedDirectory();
    }
    switch (t.eType) {
    case eWexHeaderMiddle:
        return "";
    case eWexHeaderEndOfChecksums:
        m_bChecksumsEnded = true;
        EndCheck();
        return "";
    case eWexHeaderEnd:
        EndCheck();
        m_bEnded = true;
        return "";
    case eWexHeaderDiscard:
        ++m_tCounts.ulDiscards;
        return "";
    case eWexHeaderDeleted:
        m_tCounts.ulDeleted += static_cast<uint32_t>(WexDeletedPairs(&t).size());
        return "";
    case eWexHeaderStream: {
        if (t.oExtendedAttributes == nullptr) {
            return "stream header without its attributes";
        }
        uint32_t ulBase = t.oExtendedAttributes->ulBaseInode;
        uint64_t ullLength = t.oExtendedAttributes->ullLength;
        if (ullLength > 1024 * 1024) {
            return "ACL stream too long";
        }
        if (bFirst) {
            ++m_tCounts.ulAclStreams;
            if (m_tCheck.mCheckAcls.count(ulBase) != 0) {
                Differ("inode " + std::to_string(ulBase) + ": a second ACL stream");
            }
            // The first header reserves the whole length as zeros and continuations fill in their
            // parts, so holes stay zero. The complete ACL is compared in EndCheck.
            m_tCheck.mCheckAcls[ulBase].assign(ullLength, 0);
        } else if (m_tCheck.mCheckAcls.count(ulBase) == 0) {
            return "continuation of the ACL stream of " + std::to_string(ulBase) + " without its first header";
        }
        std::vector<uint8_t> &vAcl = m_tCheck.mCheckAcls[ulBase];
        for (uint32_t ul = 0, ulBlock = 0; ul < t.ulValidDataEntries; ++ul) {
            if (t.atHoles[ul] != 0) {
                continue;
            }
            uint64_t ullAt = static_cast<uint64_t>(kt::GetLe32(t.atData + 4 * ul)) * WEX_STREAM_BLOCK;
            const uint8_t *pbBlock = pbData + static_cast<size_t>(ulBlock++) * WEX_STREAM_BLOCK;
            if (ullAt < vAcl.size()) {
                // The last block is padded, so only the part inside the ACL's length is copied.
                memcpy(vAcl.data() + ullAt, pbBlock, std::min<uint64_t>(vAcl.size() - ullAt, WEX_STREAM_BLOCK));
            }
        }
        return "";
    }
    case eWexHeaderInode:
        break;
    default:
        return "unexpected header type " + std::to_string(t.eType) + " in a checker stream";
    }
    if (t.oInode == nullptr) {
        return "inode header without its attributes";
    }
    const uint32_t ulKind = t.oInode->ulFileType;
    if ((t.lFlags & WEX_HEADER_FLAG_CHECKSUMS) != 0) {
        return CheckRegular(t, pbData);
    }
    if (ulKind != WEX_FILE_TYPE_DIRECTORY) {
        // Continuations of such an entity carry nothing that is compared here; file contents are
        // checked through checksum headers.
        if (bFirst) {
            ++m_tCounts.ulInodes;
            m_tCheck.setChecked.insert(t.ulInode);
            CheckEntity(t, pbData);
        }
        return "";
    }
    if (bFirst) {
        ++m_tCounts.ulDirectories;
        m_tCheck.setChecked.insert(t.ulInode);
        CheckEntity(t, pbData);
        m_tCheck.ulCheckDirectory = t.ulInode;
        // Starts an empty list, which also drops names left from a directory whose comparison was
        // skipped.
        m_tCheck.mCheckNames.clear();
    } else if (m_tCheck.ulCheckDirectory != t.ulInode) {
        return "continuation of directory " + std::to_string(t.ulInode) + " without its first header";
    }
    std::vector<WexDirectoryEntryT> v;
    std::string strError = ReadNames(t, pbData, &v);
    for (const auto &tEntry : v) {
        std::string strWho = "directory " + std::to_string(t.ulInode) + ": name \"" + tEntry.strName + "\" ";
        if (tEntry.ulAction != WEX_DIRENT_ACTION_ADD) {
            // A checker stream lists what a directory holds, so a removal in it is a difference in
            // itself and does not enter the list.
            Differ(strWho + "sent as a removal");
        } else if (!m_tCheck.mCheckNames.emplace(tEntry.strName, tEntry.ulInode).second) {
            Differ(strWho + "sent twice");
        }
    }
    return strError;
}

/* ---- a live session ---------------------------------------------------------------------------------------------- */

namespace {

// Owns the socket and closes it at the end of its scope. The timeout applies to each wait for the
// socket, not to a whole Put or Take, so a slow but steady agent is not cut off.
class Line {
public:
    Line(int iFd, int iMs) : m_iFd(iFd), m_iMs(iMs) {}
    ~Line()
    {
        if (m_iFd >= 0) {
            close(m_iFd);
        }
    }
    bool Put(const std::vector<uint8_t> &v, std::string *pstrError)
    {
        for (size_t nAt = 0; nAt < v.size();) {
            pollfd t{m_iFd, POLLOUT, 0};
            if (poll(&t, 1, m_iMs) != 1) {
                *pstrError = "the agent takes nothing";
                return false;
            }
            // MSG_DONTWAIT sends what fits and returns to the poll, which keeps the timeout in
            // force. MSG_NOSIGNAL turns a connection closed by the agent into an error return
            // instead of a SIGPIPE that would end the process.
            ssize_t n = send(m_iFd, v.data() + nAt, v.size() - nAt, MSG_NOSIGNAL | MSG_DONTWAIT);
            if (n < 0 && (errno == EAGAIN || errno == EINTR)) {
                continue;
            }
            if (n <= 0) {
                *pstrError = Errno("send");
                return false;
            }
            nAt += static_cast<size_t>(n);
            m_ullSent += static_cast<uint64_t>(n);
        }
        return true;
    }
    bool PutWord(uint32_t ul, std::string *pstrError) { return Put(wexpeer::Word(ul), pstrError); }
    // Fills exactly n bytes or fails; after a failure part of the buffer may have been written. A
    // recv of 0 means that the agent closed its side and is reported apart from an error.
    bool Take(uint8_t *pb, size_t n, std::string *pstrError)
    {
        for (size_t nAt = 0; nAt < n;) {
            pollfd t{m_iFd, POLLIN, 0};
            if (poll(&t, 1, m_iMs) != 1) {
                *pstrError = "the agent sends nothing";
                return false;
            }
            ssize_t l = recv(m_iFd, pb + nAt, n - nAt, MSG_DONTWAIT);
            if (l < 0 && (errno == EAGAIN || errno == EINTR)) {
                continue;
            }
            if (l <= 0) {
                *pstrError = l == 0 ? "the agent closed the connection" : Errno("recv");
                return false;
            }
            nAt += static_cast<size_t>(l);
            m_ullReceived += static_cast<uint64_t>(l);
        }
        return true;
    }
    bool TakeWord(uint32_t *pul, std::string *pstrError)
    {
        uint8_t ab[4];
        if (!Take(ab, 4, pstrError)) {
            return false;
        }
        *pul = kt::GetLe32(ab);
        return true;
    }
    uint64_t Sent() const { return m_ullSent; }
    uint64_t Received() const { return m_ullReceived; }

private:
    int m_iFd;
    int m_iMs;
    uint64_t m_ullSent = 0;
    uint64_t m_ullReceived = 0;
};

// Tries the resolved addresses in turn until one accepts the connection and returns its
// descriptor, which the caller owns, or -1.
int Dial(const std::string &strHost, int iPort)
{
    addrinfo tHints{};
    tHints.ai_family = AF_UNSPEC;
    tHints.ai_socktype = SOCK_STREAM;
    addrinfo *p = nullptr;
    if (getaddrinfo(strHost.c_str(), std::to_string(iPort).c_str(), &tHints, &p) != 0) {
        return -1;
    }
    int iFd = -1;
    for (addrinfo *q = p; q != nullptr && iFd < 0; q = q->ai_next) {
        iFd = socket(q->ai_family, q->ai_socktype | SOCK_CLOEXEC, q->ai_protocol);
        if (iFd >= 0 && connect(iFd, q->ai_addr, q->ai_addrlen) != 0) {
            close(iFd);
            iFd = -1;
        }
    }
    freeaddrinfo(p);
    return iFd;
}

} // namespace

// Runs a whole session: version and command words, the request, the start header, then chunk after
// chunk through ApplyChunk until the end header, and the closing words. Finish comes last, after
// the agent has answered the acknowledgement.
LiveResult Filer::Transfer(const LiveOptions &tOptions)
{
    LiveResult tResult;
    // Set before the first chunk, because ApplyChunk and StartStream use both flags to decide
    // whether the replica may be changed.
    m_bChecker = tOptions.ulCompLevel == 1;
    m_bCompare = tOptions.bCompare;
    m_tCheck.vDifferences.clear();
    int iFd = Dial(tOptions.strHost, tOptions.iPort);
    if (iFd < 0) {
        tResult.strError = Errno("connect to " + tOptions.strHost + ":" + std::to_string(tOptions.iPort));
        return tResult;
    }
    Line tLine(iFd, tOptions.iTimeoutMs);
    FILE *pfDump = nullptr;
    m_pfDump = nullptr;
    if (!tOptions.strDump.empty() && (pfDump = fopen(tOptions.strDump.c_str(), "we")) == nullptr) {
        tResult.strError = Errno(tOptions.strDump);
        return tResult;
    }
    // Lent to SaveRestart, which syncs the dump before it records a checkpoint. This method stays
    // its owner.
    m_pfDump = pfDump;
    std::string &strError = tResult.strError;
    // Every return from here on goes through this, so that the dump is closed and the totals are
    // filled in. strError refers to the result's own field, and a failed close is reported only if
    // no earlier error stands there.
    auto fnDone = [&]() {
        tResult.ullReceived = tLine.Received();
        tResult.ullSent = tLine.Sent();
        tResult.vDifferences = m_tCheck.vDifferences;
        tResult.ulDifferences = static_cast<uint32_t>(m_tCheck.vDifferences.size());
        m_pfDump = nullptr;
        if (pfDump != nullptr && fclose(pfDump) != 0 && strError.empty()) {
            strError = Errno(tOptions.strDump);
        }
        return tResult;
    };
    /* The base of the request: the relationship of the last transfer, unless a baseline is wanted. */
    Relationship tBase = tOptions.bBaseline ? Relationship() : m_tBase;
    wexpeer::Request tRequest;
    tRequest.strFiler = tOptions.strFiler;
    tRequest.strPath = tOptions.strPath;
    tRequest.strSource = tOptions.strSource;
    tRequest.ulOptions = tOptions.ulOptions;
    tRequest.ulExtendedOptions = tOptions.ulExtendedOptions;
    tRequest.ulHulmId = tBase.ulHulmId;
    tRequest.vWords = {{2324, tBase.ulSnapId},    {2328, tBase.ulSnapCopyCount},   {2332, tBase.ulSnapSecond},
                       {2336, tBase.ulSnapMicrosecond}, {2364, tBase.ulRootInode}, {2368, tBase.ulRootGeneration},
                       {2372, tBase.ulRootFsid}, {2676, tOptions.ulCompLevel}};
    // Both come from a stream that broke in this filer or from the restart file read by
    // LoadRestart.
    if (tOptions.bRestart) {
        /* The snapshot of the broken stream and its latest checkpoint. */
        tRequest.vWords.insert(tRequest.vWords.end(), {{WEX_REQUEST_AT_RESTART_SNAP_ID, m_tReply.ulSnapId},
                                                       {WEX_REQUEST_AT_RESTART_SNAP_COPY_COUNT, m_tReply.ulSnapCopyCount},
                                                       {WEX_REQUEST_AT_RESTART_SNAP_SECOND, m_tReply.ulSnapSecond},
                                                       {WEX_REQUEST_AT_RESTART_SNAP_MICROSECOND, m_tReply.ulSnapMicrosecond},
                                                       {WEX_REQUEST_AT_RESTART_SYNC_POINT, m_ulCheckpoint}});
    }
    const bool bChecker = tOptions.ulCompLevel == 1;
    // Without this bit a checker still collects its mismatches and notices but sends nothing back
    // to the agent.
    const bool bFixer = bChecker && (tOptions.ulOptions & 0x40U) != 0;
    tResult.ulBaseSnapId = tBase.ulSnapId;
    uint32_t ulWord = 0;
    if (!tLine.PutWord(0x0004000B, &strError) || !tLine.TakeWord(&ulWord, &strError)) {
        return fnDone();
    }
    if (ulWord != 11) {
        strError = "version answered with " + std::to_string(ulWord);
        return fnDone();
    }
    /* A tree compare has no softlock rounds. */
    const uint32_t ulCommand = tOptions.bCompare ? 31 : 21;
    if (!tLine.PutWord(ulCommand, &strError) || !tLine.TakeWord(&ulWord, &strError)) {
        return fnDone();
    }
    if (ulWord != ulCommand) {
        strError = "command answered with " + std::to_string(ulWord);
        return fnDone();
    }
    if (!tLine.PutWord(65536, &strError) || !tLine.Put(wexpeer::RequestBlock(tRequest), &strError) ||
        (!tOptions.bCompare && !tLine.Put(wexpeer::EndOfRound(), &strError))) {
        return fnDone();
    }
    std::vector<uint8_t> v(WEX_STREAM_BLOCK);
    if (!tLine.Take(v.data(), v.size(), &strError)) {
        return fnDone();
    }
    // A refusal is caught before anything is dumped or applied, so the dump stays empty and the
    // replica's state untouched. The condition also stores the agent's error number for the
    // caller.
    if (kt::GetLe32(v.data() + WEX_HEADER_AT_TYPE) == eWexHeaderStart &&
        (tResult.ulRefusal = kt::GetLe32(v.data() + WEX_HEADER_AT_DATA_AREA + WEX_REPLY_AT_ERROR)) != 0) {
        strError = "the agent refused the transfer with error " + std::to_string(tResult.ulRefusal);
        return fnDone();
    }
    tResult.ulReplyFlags = kt::GetLe32(v.data() + WEX_HEADER_AT_DATA_AREA + WEX_REPLY_AT_FLAGS);
    if (pfDump != nullptr && fwrite(v.data(), 1, v.size(), pfDump) != v.size()) {
        strError = Errno(tOptions.strDump);
        return fnDone();
    }
    // The first block is applied as a complete chunk, so it must be a start header without data
    // blocks. The agent gets its word 1 after the header has been accepted.
    strError = ApplyChunk(v.data(), v.size());
    if (!strError.empty() || !tLine.PutWord(1, &strError)) {
        return fnDone();
    }
    while (!m_bEnded) {
        v.resize(WEX_STREAM_BLOCK);
        if (!tLine.Take(v.data(), v.size(), &strError)) {
            return fnDone();
        }
        size_t nChunk = 0;
        if (kt::GetLe32(v.data()) == WEX_FRAME_MAGIC_WORD) {
            uint32_t ulCompressed = 0;
            if (WexFrameHeaderDecode(v.data(), v.size(), &ulCompressed, &nChunk) != eWexStreamOk) {
                strError = "bad frame header";
                return fnDone();
            }
        } else {
            uint32_t ulBlocks = kt::GetLe32(v.data() + WEX_HEADER_AT_DATA_BLOCKS);
            // The count is tested before the buffer is resized by it and before the rest is waited
            // for.
            if (ulBlocks > WEX_STREAM_MAX_DATA_BLOCKS) {
                strError = "too many data blocks";
                return fnDone();
            }
            nChunk = (1 + static_cast<size_t>(ulBlocks)) * WEX_STREAM_BLOCK;
        }
        v.resize(nChunk);
        if (!tLine.Take(v.data() + WEX_STREAM_BLOCK, nChunk - WEX_STREAM_BLOCK, &strError)) {
            return fnDone();
        }
        // The dump is written before the chunk is applied, because ApplyChunk may save a
        // checkpoint and SaveRestart then syncs the dump; the bytes leading up to that checkpoint
        // have to be in it.
        if (pfDump != nullptr && fwrite(v.data(), 1, v.size(), pfDump) != v.size()) {
            strError = Errno(tOptions.strDump);
            return fnDone();
        }
        strError = ApplyChunk(v.data(), v.size());
        if (!strError.empty()) {
            return fnDone();
        }
        /* A fixer's notices go as soon as a file is checked; the end notice after the end of checksums. */
        if (bFixer) {
            for (const std::vector<uint8_t> &vNotice : m_vNotices) {
                if (!tLine.Put(vNotice, &strError)) {
                    return fnDone();
                }
                ++tResult.ulNotices;
            }
            // Cleared after sending, so a notice goes out once; those of the next chunk start with
            // an empty list.
            m_vNotices.clear();
            if (m_bChecksumsEnded && !tOptions.bWithholdEnd) {
                std::vector<uint8_t> vEnd(WEX_MISMATCH_BLOCK_SIZE, 0);
                WexMismatchEndEncode(vEnd.data(), vEnd.size());
                if (!tLine.Put(vEnd, &strError)) {
                    return fnDone();
                }
                // Cleared so that the end notice is not sent again after the chunks that still
                // follow.
                m_bChecksumsEnded = false;
            }
        }
    }
    /* The second softlock round (empty) and the acknowledgement, answered with 1 once the listener took it. */
    if ((!tOptions.bCompare && !tLine.Put(wexpeer::EndOfRound(), &strError)) || !tLine.PutWord(1, &strError) ||
        !tLine.TakeWord(&ulWord, &strError)) {
        return fnDone();
    }
    if (ulWord != 1) {
        strError = "acknowledgement answered with " + std::to_string(ulWord);
        return fnDone();
    }
    /* A check or a compare leaves the replica and the relationship as they were. */
    strError = bChecker || tOptions.bCompare ? std::string() : Finish();
    return fnDone();
}

/* ---- a tree compare stream ------------------------------------------------------------------------------------------ */

std::string Filer::ReplicaName(uint32_t ulInode, const std::string &strName) const
{
    /* The entity's path under the replica (a name below it when given); "#<number>" for an entity the replica lacks. */
    auto it = m_tCheck.mReplicaPath.find(ulInode);
    if (it == m_tCheck.mReplicaPath.end()) {
        return "#" + std::to_string(ulInode) + (strName.empty() ? "" : "/" + strName);
    }
    // Cuts the replica's own path off and then the leading slash. With the replica at /r, an
    // entity at /r/a and the name b give "/a/b" and finally "a/b"; the root without a name gives
    // an empty string.
    std::string str = it->second.substr(std::min(it->second.size(), m_strReplica.size()));
    str += strName.empty() ? "" : "/" + strName;
    return str.empty() ? str : str.substr(1);
}

// Reports new and deleted names from directory headers and changed files by comparing the sent
// blocks with the replica. Nothing is written, and the results go out through Differ.
std::string Filer::CompareHeader(const WexHeaderS &t, const uint8_t *pbData)
{
    switch (t.eType) {
    case eWexHeaderEnd:
        m_bEnded = true;
        return "";
    case eWexHeaderInode:
        break;
    default:
        return ""; /* middle header, ACL streams: nothing a compare reports */
    }
    if (t.oInode == nullptr) {
        return "inode header without its inode";
    }
    if (!m_tCheck.bReplicaView) {
        ReadReplicaView();
    }
    const WexInodeS &tInode = *t.oInode;
    const bool bFirst = (t.lFlags & WEX_HEADER_FLAG_FIRST) != 0;
    if (bFirst) {
        ++(tInode.ulFileType == WEX_FILE_TYPE_DIRECTORY ? m_tCounts.ulDirectories : m_tCounts.ulInodes);
    }
    if (tInode.ulFileType == WEX_FILE_TYPE_DIRECTORY) {
        std::vector<WexDirectoryEntryT> v;
        std::string strError = ReadNames(t, pbData, &v);
        for (const WexDirectoryEntryT &tEntry : v) {
            bool bAdd = tEntry.ulAction == WEX_DIRENT_ACTION_ADD;
            Differ((bAdd ? "new " : "deleted ") + ReplicaName(t.ulInode, tEntry.strName));
        }
        return strError;
    }
    if (tInode.ulFileType != WEX_FILE_TYPE_REGULAR) {
        return "";
    }
    for (uint32_t ul = 0; ul < t.ulValidDataEntries; ++ul) {
        ++(t.atHoles[ul] != 0 ? m_tCounts.ulHoleEntries : m_tCounts.ulDataBlocks);
    }
    /* Only a file the replica holds under this number can have changed; a new one shows as a new name. */
    auto itOld = m_mOld.find(t.ulInode);
    auto itPath = m_tCheck.mReplicaPath.find(t.ulInode);
    // m_setChanged ends the work for a file that was already reported, so it is named once however
    // many headers it takes.
    if (itOld == m_mOld.end() || itOld->second.ulGeneration != t.ulGeneration ||
        itOld->second.ulFileType != WEX_FILE_TYPE_REGULAR || itPath == m_tCheck.mReplicaPath.end() ||
        m_setChanged.count(t.ulInode) != 0) {
        return "";
    }
    Fd tFd(open(itPath->second.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW));
    struct stat tStat {};
    // A file that cannot be opened or examined counts as changed. The size is compared on the
    // first header; after that, one differing block is enough and the loop stops there.
    bool bChanged = tFd.i < 0 || fstat(tFd.i, &tStat) != 0 ||
                    (bFirst && static_cast<uint64_t>(tStat.st_size) != tInode.ullSize);
    for (uint32_t ul = 0, ulBlock = 0; ul < t.ulValidDataEntries && !bChanged; ++ul) {
        uint32_t ulNumber = kt::GetLe32(t.atData + 4 * ul);
        std::vector<uint8_t> vSent(WEX_STREAM_BLOCK, 0), vHeld(WEX_STREAM_BLOCK, 0);
        // A hole leaves vSent as zeros, so it matches a block of zeros in the replica, whether
        // that is stored or a hole too.
        if (t.atHoles[ul] == 0) {
            memcpy(vSent.data(), pbData + static_cast<size_t>(ulBlock++) * WEX_STREAM_BLOCK, WEX_STREAM_BLOCK);
        }
        /* Only the file's bytes count: the last block ends at its size. */
        uint64_t ullAt = static_cast<uint64_t>(ulNumber) * WEX_STREAM_BLOCK;
        // For a size of one block and 100 bytes, block 1 is compared over 100 bytes and block 2
        // over none, so padding cannot make a file look changed.
        size_t nValid = ullAt >= tInode.ullSize ? 0 : static_cast<size_t>(std::min<uint64_t>(WEX_STREAM_BLOCK, tInode.ullSize - ullAt));
        bChanged = pread(tFd.i, vHeld.data(), nValid, static_cast<off_t>(ullAt)) < 0 ||
                   memcmp(vSent.data(), vHeld.data(), nValid) != 0;
    }
    if (bChanged) {
        m_setChanged.insert(t.ulInode);
        Differ("changed " + ReplicaName(t.ulInode));
    }
    return "";
}

/* ---- a resync ------------------------------------------------------------------------------------------------------ */

std::string Filer::Relabel(const std::vector<uint8_t> &vMap)
{
    // Gives the table the agent's inode numbers and generations. The map is an array of 32-byte
    // records indexed by the replica's own number. Files on disk are not touched, since they are
    // found by name. On an error the table stays as it was.
    constexpr size_t kRecord = 32;
    // The first word counts the bytes after itself: two records make a vector of 68 bytes that
    // begins with 64. The size is tested first, so that the subtraction cannot wrap around.
    if (vMap.size() < 4 || kt::GetLe32(vMap.data()) != vMap.size() - 4 || (vMap.size() - 4) % kRecord != 0) {
        return "the map's length word does not match its records";
    }
    /* Own number -> (the agent's number, its generation). */
    std::map<uint32_t, std::pair<uint32_t, uint32_t>> mTo;
    std::set<uint32_t> setAgent;
    for (size_t n = 0; n < (vMap.size() - 4) / kRecord; ++n) {
        const uint8_t *pb = vMap.data() + 4 + n * kRecord;
        uint32_t ulOwn = static_cast<uint32_t>(n);
        uint32_t ulAgent = kt::GetLe32(pb + 12);
        // A record with the agent's number 0 gives no partner for this number.
        if (ulAgent == 0) {
            continue;
        }
        auto it = m_mEntities.find(ulOwn);
        if (it == m_mEntities.end()) {
            return "the map names " + std::to_string(ulOwn) + ", which the replica does not hold";
        }
        // The record repeats the generation the replica should hold. If it differs, the map was
        // made for another entity under that number.
        if (kt::GetLe32(pb) != it->second.ulGeneration) {
            return "the map gives " + std::to_string(ulOwn) + " generation " + std::to_string(kt::GetLe32(pb)) +
                   ", the replica holds " + std::to_string(it->second.ulGeneration);
        }
        // Two entities under one number would overwrite each other in the new table.
        if (!setAgent.insert(ulAgent).second) {
            return "the map gives the agent's " + std::to_string(ulAgent) + " twice";
        }
        mTo[ulOwn] = {ulAgent, kt::GetLe32(pb + 16)};
    }
    for (const auto &tPair : m_mEntities) {
        if (mTo.count(tPair.first) == 0) {
            return "the map has no record for " + std::to_string(tPair.first);
        }
    }
    std::map<uint32_t, Entity> mNew;
    for (const auto &[ulOwn, t] : m_mEntities) {
        auto it = mTo.find(ulOwn);
        // The loop above has shown that each entity has a record, so it is valid here. The root
        // must stay 2, because Walk starts there.
        if (ulOwn == 2 && it->second.first != 2) {
            return "the map moves the root to " + std::to_string(it->second.first);
        }
        Entity tNew = t;
        tNew.ulGeneration = it->second.second;
        tNew.mEntries.clear();
        for (const auto &[strName, ulChild] : t.mEntries) {
            auto itChild = mTo.find(ulChild);
            if (itChild == mTo.end()) {
                return "the name " + strName + " of " + std::to_string(ulOwn) + " has no record in the map";
            }
            // If the map turns 57 into 90, the name that led to 57 now leads to 90, in step with
            // the key under which the entity itself is stored.
            tNew.mEntries[strName] = itChild->second.first;
        }
        mNew[it->second.first] = std::move(tNew);
    }
    m_mEntities = std::move(mNew);
    return "";
}

// Offers the agent one common snapshot, receives the map of inode numbers and relabels the table
// by it. The table and base are saved after the agent has confirmed; until then the old table is
// kept for going back.
ResyncResult Filer::Resync(const LiveOptions &tOptions, const Relationship &tOffer, uint32_t ulTreatment)
{
    constexpr size_t kCandidate = 36;
    constexpr uint32_t kMapLimit = 1U << 28;
    ResyncResult tResult;
    std::string &strError = tResult.strError;
    int iFd = Dial(tOptions.strHost, tOptions.iPort);
    if (iFd < 0) {
        strError = Errno("connect to " + tOptions.strHost + ":" + std::to_string(tOptions.iPort));
        return tResult;
    }
    Line tLine(iFd, tOptions.iTimeoutMs);
    wexpeer::Request tRequest;
    tRequest.strFiler = tOptions.strFiler;
    tRequest.strPath = tOptions.strPath;
    tRequest.strSource = tOptions.strSource;
    tRequest.ulHulmId = tOffer.ulHulmId;
    std::vector<uint8_t> vCandidate;
    // Nine words of four bytes, which gives the 36 of kCandidate. The agent's choice is read back
    // in the same layout, so the treatment, the eighth word, stands at byte 28.
    for (uint32_t ul : {tOffer.ulHulmId, tOffer.ulRootInode, tOffer.ulRootGeneration, tOffer.ulSnapId,
                        tOffer.ulSnapCopyCount, tOffer.ulSnapSecond, tOffer.ulSnapMicrosecond, ulTreatment, 0U}) {
        std::vector<uint8_t> w = wexpeer::Word(ul);
        vCandidate.insert(vCandidate.end(), w.begin(), w.end());
    }
    uint32_t ulWord = 0;
    // Sends one word and wants a certain one in return. Both ways of failing set strError, so
    // callers can simply return.
    auto fnExpect = [&](uint32_t ulSend, uint32_t ulWant, const char *pstrWhat) {
        if (!tLine.PutWord(ulSend, &strError) || !tLine.TakeWord(&ulWord, &strError)) {
            return false;
        }
        if (ulWord != ulWant) {
            strError = std::string(pstrWhat) + " answered with " + std::to_string(ulWord);
            return false;
        }
        return true;
    };
    if (!fnExpect(0x0004000B, 11, "version") || !fnExpect(23, 23, "command") || !tLine.PutWord(65536, &strError) ||
        !tLine.Put(wexpeer::RequestBlock(tRequest), &strError) || !tLine.TakeWord(&ulWord, &strError)) {
        return tResult;
    }
    if (ulWord != 0) {
        strError = "the request was answered with " + std::to_string(ulWord);
        return tResult;
    }
    if (!tLine.PutWord(1, &strError) || !tLine.Put(vCandidate, &strError) || !tLine.TakeWord(&ulWord, &strError)) {
        return tResult;
    }
    if (ulWord == 0) {
        strError = "no candidate matched";
        return tResult;
    }
    tResult.vChosen.resize(kCandidate);
    if (!tLine.Take(tResult.vChosen.data(), kCandidate, &strError)) {
        return tResult;
    }
    if (std::all_of(tResult.vChosen.begin(), tResult.vChosen.end(), [](uint8_t b) { return b == 0; })) {
        /* The candidate stage's error block: the error number, then zeros. */
        strError = "the agent refused the candidates with error " + std::to_string(ulWord);
        return tResult;
    }
    if (ulWord != 1) {
        strError = "the candidate reply begins with " + std::to_string(ulWord);
        return tResult;
    }
    tResult.bChosen = true;
    if (kt::GetLe32(tResult.vChosen.data() + 28) == 2) {
        /* A resync after a break: the word 0 ends the exchange, no map follows. */
        if (tLine.TakeWord(&ulWord, &strError) && ulWord != 0) {
            strError = "the break was answered with " + std::to_string(ulWord);
        }
        return tResult;
    }
    uint32_t ulLength = 0;
    if (!tLine.TakeWord(&ulLength, &strError)) {
        return tResult;
    }
    // The length must be a whole number of 32-byte records and at most 256 MiB; it is tested
    // before memory is reserved for it.
    if (ulLength % 32 != 0 || ulLength == 0 || ulLength > kMapLimit) {
        strError = "the map was answered with " + std::to_string(ulLength);
        return tResult;
    }
    // The length word is put back in front of the records, because Relabel expects the map in that
    // form.
    tResult.vMap = wexpeer::Word(ulLength);
    tResult.vMap.resize(4 + static_cast<size_t>(ulLength));
    if (!tLine.Take(tResult.vMap.data() + 4, ulLength, &strError)) {
        return tResult;
    }
    // Relabel changes the table before the agent has taken the last word, so a copy is needed to
    // undo it if the exchange fails after that.
    std::map<uint32_t, Entity> mBefore = m_mEntities;
    strError = Relabel(tResult.vMap);
    /* The last word; the agent closes after taking it, or before it when the listener refused the resync. */
    if (!strError.empty() || !tLine.PutWord(1, &strError)) {
        m_mEntities = std::move(mBefore);
        return tResult;
    }
    // Closes the sending side alone; the agent's reply, or its close, can still be read.
    shutdown(iFd, SHUT_WR);
    uint8_t b = 0;
    // Starts as a failure, so a timeout counts as one. A recv of 0, the agent's orderly close, is
    // the one result that confirms the resync.
    ssize_t l = -1;
    pollfd t{iFd, POLLIN, 0};
    if (poll(&t, 1, tOptions.iTimeoutMs) == 1) {
        l = recv(iFd, &b, 1, 0);
    }
    if (l != 0) {
        strError = l < 0 ? Errno("the resync failed: the agent closed without taking the last word")
                         : "the agent sent more after the map";
        m_mEntities = std::move(mBefore);
        return tResult;
    }
    const uint8_t *pbChosen = tResult.vChosen.data();
    // The chosen candidate has no word for this value, so it is taken from the offer; the other
    // fields come from the agent's answer, in the order in which vCandidate was built.
    m_tBase.ulRootFsid = tOffer.ulRootFsid;
    m_tBase.ulHulmId = kt::GetLe32(pbChosen);
    m_tBase.ulRootInode = kt::GetLe32(pbChosen + 4);
    m_tBase.ulRootGeneration = kt::GetLe32(pbChosen + 8);
    m_tBase.ulSnapId = kt::GetLe32(pbChosen + 12);
    m_tBase.ulSnapCopyCount = kt::GetLe32(pbChosen + 16);
    m_tBase.ulSnapSecond = kt::GetLe32(pbChosen + 20);
    m_tBase.ulSnapMicrosecond = kt::GetLe32(pbChosen + 24);
    strError = Save();
    return tResult;
}

} // namespace testfiler
