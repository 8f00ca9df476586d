/*
 * configpackage.cpp - the configuration package's texts, the packed names,
 * the line split of a configuration file, the check of a loaded package,
 * and the "<file>.new" writes of the package tools.  See configpackage.h.
 */
#include "configpackage.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <utility>

#include "coding.h"
#include "objwrap.h"
#include "stnzfile.h"
#include "strbase.h"

namespace {

// Names match without regard to case, and a stanza or key without a name matches nothing.
bool NameIs(const char *pstrName, const char *pstrWanted)
{
    return pstrName != nullptr && StrCompareNoCase(pstrName, pstrWanted) == 0;
}

/* The first value of a key of the stanza, or nullptr. */
const char *FirstValue(StnzT *pStanza, const char *pstrKeyword)
{
    StnzKeyT *pKey = nullptr;
    if (!StnzGetKey(&pKey, pStanza, pstrKeyword) || pKey == nullptr) {
        return nullptr;
    }
    // Values are counted from 1, so index 1 is the first one.
    return StnzKeyValue(pKey, 1);
}

/* A whole decimal number, nothing else. */
bool ReadNumber(const char *pstrText, long *plValue)
{
    // On every failure *plValue keeps what the caller put there.
    if (pstrText == nullptr || *pstrText == '\0') {
        return false;
    }
    // strtol reports an out-of-range number only through errno and leaves errno alone on success,
    // so an old value has to be cleared first.
    errno = 0;
    char *pstrEnd = nullptr;
    long lValue = strtol(pstrText, &pstrEnd, 10);
    // Digits must be present and must run to the end of the text: "1x" stops at 'x' and is
    // refused, as is a text where strtol finds no number at all.
    if (errno != 0 || pstrEnd == pstrText || *pstrEnd != '\0') {
        return false;
    }
    *plValue = lValue;
    return true;
}

// A rename changes the folder's entry, not the file's data, so the folder itself must be synced
// for the new name to last through a crash.
void SyncFolderOf(const std::string &strPath)
{
    std::string strDir = ".";
    size_t lSlash = strPath.rfind('/');
    if (lSlash != std::string::npos) {
        // "home/p.txt" gives "home" and a bare "p.txt" keeps ".". For "/p.txt" the slash is at 0
        // and substr would give an empty path, hence the explicit "/".
        strDir = lSlash == 0 ? "/" : strPath.substr(0, lSlash);
    }
    int iFd = open(strDir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (iFd >= 0) {
        fsync(iFd);
        close(iFd);
    }
}

} // namespace

// The title and key are spelled out here but must stay equal to CONFIG_PACKAGE_TITLE and
// CONFIG_PACKAGE_VERSION_KEY, which ConfigPackageCheck looks up; otherwise a package just written
// is refused on loading.
std::string ConfigPackageHeaderText(long lVersion)
{
    return "#\n"
           "# Configuration Packager output file.\n"
           "# The values contained within this file may be modified, but\n"
           "# they must remain within their respective sections. Relocating\n"
           "# sections will result in failure when restoring with the config\n"
           "# replication utility.\n"
           "#\n"
           "[ConfigPackager]\n"
           "version= " +
           std::to_string(lVersion) + "\n\n";
}

// The name appears twice: the comment line is for readers, and only the config-file value is read
// back by ConfigPackageCheck.
std::string ConfigPackageSectionHeaderText(const std::string &strName)
{
    return "#\n# Configuration Section Header for " + strName + "\n#\n[ConfigSectionHeader]\nconfig-file= " + strName +
           "\n\n";
}

// This stanza is what takes ConfigPackageCheck from inside a section back to expecting a section
// header.
std::string ConfigPackageSectionEndText()
{
    return "[ConfigSectionEnd]\n# -- End of section --\n\n";
}

bool ConfigPackageFileQualifies(const char *pstrName)
{
    if (pstrName == nullptr) {
        return false;
    }
    size_t lLength = strlen(pstrName);
    // Only the last three letters count, in lower case, and no dot is needed: "a.cfg" and "mycfg"
    // pass, "a.CFG" and "a.cfg.lck" do not. The length test keeps the pointer from starting before
    // the name.
    if (lLength < 3 || strcmp(pstrName + lLength - 3, "cfg") != 0) {
        return false;
    }
    const char *pstrDot = strrchr(pstrName, '.');
    return pstrDot == nullptr || strcmp(pstrDot, ".lck") != 0;
}

bool ConfigPackageFileNameSafe(const char *pstrName)
{
    return ConfigPackageFileQualifies(pstrName) && strchr(pstrName, '/') == nullptr && strcmp(pstrName, ".") != 0 &&
           strcmp(pstrName, "..") != 0;
}

// The views point into tData, so its bytes must outlive vLines. When a line is too long, vLines
// holds the lines before it.
bool ConfigPackageSplitLines(std::string_view tData, std::vector<std::string_view> &vLines, long *plBadLine)
{
    vLines.clear();
    kt::KtReader tReader(tData.data(), tData.size());
    long lLine = 0;
    while (!tReader.AtEnd()) {
        ++lLine;
        size_t lOffset = tReader.Offset();
        // For "ab\ncd" the first pass finds the feed at 2 and takes "ab"; the second finds none
        // and takes the 2 bytes left, "cd". A feed at the very end adds no empty line, since the
        // reader is then at its end.
        const void *pFeed = memchr(tData.data() + lOffset, '\n', tReader.Left());
        size_t lLength = pFeed != nullptr ? static_cast<size_t>(static_cast<const char *>(pFeed) - tData.data()) - lOffset
                                          : tReader.Left();
        const uint8_t *pLine = tReader.Take(lLength);
        if (pLine == nullptr || (pFeed != nullptr && !tReader.Skip(1))) {
            return false;
        }
        std::string_view tLine(reinterpret_cast<const char *>(pLine), lLength);
        size_t lKept = 0;
        for (char c : tLine) {
            lKept += c != '\r' ? 1 : 0;
        }
        // A line of exactly STNZ_LINE_MAX bytes plus a carriage return still passes. The return is
        // left in the view, so the packed line keeps it.
        if (lKept > static_cast<size_t>(STNZ_LINE_MAX)) {
            if (plBadLine != nullptr) {
                *plBadLine = lLine;
            }
            return false;
        }
        vLines.push_back(tLine);
    }
    return true;
}

// The list must outlive vSections, which borrows its stanzas. After a failure vSections may
// already hold sections, so use it only when the result is true.
bool ConfigPackageCheck(ListO oPackage, long lVersion, std::vector<ConfigPackageSectionS> &vSections,
                        std::string &strError)
{
    vSections.clear();
    if (oPackage == nullptr) {
        strError = "Invalid Config package - GetVersion Failed";
        return false;
    }
    long lState = 0;
    for (ListNodeO oNode = oPackage->oFirst; oNode != nullptr; oNode = oNode->oNext) {
        StnzT *pStanza = oNode->oData != nullptr ? ObjGetStanza(oNode->oData) : nullptr;
        // Nodes without a stanza are passed over in every state and do not change it.
        if (pStanza == nullptr) {
            continue;
        }
        const char *pstrTitle = pStanza->pstrTitle;
        switch (lState) {
        case 0: {
            long lGot = 0;
            // The header must be the first stanza; a missing or non-numeric version is reported in
            // the same way as a wrong title.
            if (!NameIs(pstrTitle, CONFIG_PACKAGE_TITLE) ||
                !ReadNumber(FirstValue(pStanza, CONFIG_PACKAGE_VERSION_KEY), &lGot)) {
                strError = "Invalid Config package - GetVersion Failed";
                return false;
            }
            if (lGot != lVersion) {
                strError = "Config package version mismatch: Wanted " + std::to_string(lVersion) + ", Got " +
                           std::to_string(lGot);
                return false;
            }
            lState = 1;
            break;
        }
        case 1: {
            StnzKeyT *pKey = nullptr;
            if (!NameIs(pstrTitle, CONFIG_SECTION_HEADER_TITLE) ||
                !StnzGetKey(&pKey, pStanza, CONFIG_SECTION_FILE_KEY) || pKey == nullptr) {
                strError = "Invalid Config package - Missing Section Header";
                return false;
            }
            const char *pstrFile = StnzKeyValue(pKey, 1);
            if (pstrFile == nullptr || *pstrFile == '\0') {
                strError = "Config package error - Missing Section File Name";
                return false;
            }
            // The name comes from the package, so it must be a plain leaf name before a section is
            // recorded under it. It is escaped in the message because it may hold control
            // characters.
            if (!ConfigPackageFileNameSafe(pstrFile)) {
                strError = "Config package error - Section File Name '" + ConfigPackageShown(pstrFile) +
                           "' is not a configuration file of the config folder";
                return false;
            }
            vSections.push_back(ConfigPackageSectionS{pstrFile, {}});
            lState = 2;
            break;
        }
        default:
            if (NameIs(pstrTitle, CONFIG_SECTION_END_TITLE)) {
                lState = 1;
            } else if (NameIs(pstrTitle, CONFIG_SECTION_HEADER_TITLE)) {
                strError = "Invalid Section Header detected";
                return false;
            } else {
                // back() is valid here because state 2 is entered only after a section was pushed.
                // Every title other than the two section markers counts as the file's own content.
                vSections.back().vStanzas.push_back(pStanza);
            }
            break;
        }
    }
    // No stanza was seen, as with an empty list, so there was no header either.
    if (lState == 0) {
        strError = "Invalid Config package - GetVersion Failed";
        return false;
    }
    return true;
}

std::string ConfigPackageShown(std::string_view tText)
{
    std::string strOut;
    for (unsigned char c : tText) {
        // The backslash is escaped too, so a real line feed, shown as \x0a, cannot be confused
        // with those four characters in the text. Bytes from 0x80 up pass unchanged.
        if (c < 0x20 || c == 0x7f || c == '\\') {
            char acEscape[8];
            snprintf(acEscape, sizeof acEscape, "\\x%02x", c);
            strOut += acEscape;
        } else {
            strOut += static_cast<char>(c);
        }
    }
    return strOut;
}

/* ---- Files ---------------------------------------------------------------------- */

ConfigFileLock::~ConfigFileLock()
{
    // Closing the descriptor releases the lock; the ".lck" file stays, so later takers lock the
    // same file.
    if (m_iFd >= 0) {
        close(m_iFd);
    }
}

// The source is left with -1, so just one object closes the descriptor.
ConfigFileLock::ConfigFileLock(ConfigFileLock &&t) noexcept : m_iFd(std::exchange(t.m_iFd, -1)) {}

ConfigFileLock &ConfigFileLock::operator=(ConfigFileLock &&t) noexcept
{
    if (this != &t) {
        if (m_iFd >= 0) {
            close(m_iFd);
        }
        m_iFd = std::exchange(t.m_iFd, -1);
    }
    return *this;
}

bool ConfigFileLock::Take(const std::string &strPath)
{
    std::string strLock = strPath + ".lck";
    int iFd = open(strLock.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (iFd < 0) {
        return false;
    }
    struct flock tLock;
    memset(&tLock, 0, sizeof tLock);
    // With start and length left at 0, the lock covers the whole file however long it is.
    tLock.l_type = F_WRLCK;
    tLock.l_whence = SEEK_SET;
    int iResult;
    do {
        // F_SETLKW waits for the holder; a signal can interrupt the wait, which then starts again.
        iResult = fcntl(iFd, F_SETLKW, &tLock);
    } while (iResult != 0 && errno == EINTR);
    if (iResult != 0) {
        // close may change errno, and the caller needs the reason the lock failed.
        int iErrno = errno;
        close(iFd);
        errno = iErrno;
        return false;
    }
    if (m_iFd >= 0) {
        close(m_iFd);
    }
    m_iFd = iFd;
    return true;
}

bool ConfigFileRead(const std::string &strPath, std::string &strData, size_t lMaxBytes)
{
    strData.clear();
    int iFd = open(strPath.c_str(), O_RDONLY | O_CLOEXEC);
    if (iFd < 0) {
        return false;
    }
    struct stat tInfo;
    // A folder can be opened for reading too, so the type is checked on the open descriptor.
    if (fstat(iFd, &tInfo) != 0 || !S_ISREG(tInfo.st_mode)) {
        close(iFd);
        errno = EINVAL;
        return false;
    }
    char acBuffer[65536];
    for (;;) {
        ssize_t n = read(iFd, acBuffer, sizeof acBuffer);
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n < 0) {
            int iErrno = errno;
            close(iFd);
            errno = iErrno;
            return false;
        }
        if (n == 0) {
            break;
        }
        // The limit is tested before appending: a file of exactly lMaxBytes is read, one byte more
        // gives EFBIG.
        if (strData.size() + static_cast<size_t>(n) > lMaxBytes) {
            close(iFd);
            errno = EFBIG;
            return false;
        }
        strData.append(acBuffer, static_cast<size_t>(n));
    }
    close(iFd);
    return true;
}

bool ConfigFileStage(const std::string &strPath, std::string_view tData, mode_t tMode)
{
    std::string strNew = strPath + ".new";
    // A leftover file would make the O_EXCL open below fail; that none exists is the normal case.
    if (unlink(strNew.c_str()) != 0 && errno != ENOENT) {
        return false;
    }
    int iFd = open(strNew.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (iFd < 0) {
        return false;
    }
    // The umask can take bits from the mode given to open but not from fchmod. The file starts as
    // 0600, so it is not open to others before its final mode is set.
    bool bOk = fchmod(iFd, tMode) == 0;
    size_t lDone = 0;
    while (bOk && lDone < tData.size()) {
        ssize_t n = write(iFd, tData.data() + lDone, tData.size() - lDone);
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n <= 0) {
            if (n == 0) {
                // A write that returns 0 sets no errno, so one is supplied for the caller.
                errno = ENOSPC;
            }
            bOk = false;
            break;
        }
        lDone += static_cast<size_t>(n);
    }
    // The data must be on disk before ConfigFileCommit renames the file, or a crash could leave
    // the final name with incomplete content.
    bOk = bOk && fsync(iFd) == 0;
    // Saved now because close and unlink below may overwrite the first failure's reason.
    int iErrno = errno;
    if (close(iFd) != 0 && bOk) {
        iErrno = errno;
        bOk = false;
    }
    if (!bOk) {
        unlink(strNew.c_str());
        errno = iErrno;
    }
    return bOk;
}

// Call this after a successful ConfigFileStage, with the lock still held. The rename replaces the
// old file in one step, so readers see either the old content or the new; if it fails, the ".new"
// file remains for ConfigFileDiscard.
bool ConfigFileCommit(const std::string &strPath)
{
    std::string strNew = strPath + ".new";
    if (rename(strNew.c_str(), strPath.c_str()) != 0) {
        return false;
    }
    SyncFolderOf(strPath);
    return true;
}

// unlink may change errno, so a caller reporting an earlier failure must save errno first.
void ConfigFileDiscard(const std::string &strPath)
{
    std::string strNew = strPath + ".new";
    unlink(strNew.c_str());
}
