/*
 * sysinternal.h - small helpers shared by the system, file and time modules
 * of the base library: repeating interrupted system calls, keeping errno
 * across a trace, copying a text into the default pool, reading a decimal
 * number the way the configuration readers do, and checking that a format
 * text taken from a catalog expects the same arguments as the built-in one.
 */
#ifndef KT_CORE_SYSINTERNAL_H
#define KT_CORE_SYSINTERNAL_H

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>

#include "mem.h"
#include "qbtypes.h"

namespace ktsys {

/* Repeats a system call while it fails with EINTR. */
template <typename F> auto RetryEintr(F fnCall) -> decltype(fnCall())
{
    decltype(fnCall()) tResult;
    do {
        tResult = fnCall();
    } while (tResult == -1 && errno == EINTR);
    return tResult;
}

/* Saves errno on construction and puts it back on destruction. */
class ErrnoKeeper {
public:
    ErrnoKeeper() : m_iErrno(errno) {}
    ~ErrnoKeeper() { errno = m_iErrno; }
    ErrnoKeeper(const ErrnoKeeper &) = delete;
    ErrnoKeeper &operator=(const ErrnoKeeper &) = delete;
    int Value() const { return m_iErrno; }

private:
    int m_iErrno;
};

/*
 * Where a file lies, for its opening: inside the installation home (then
 * a link as its last component is never followed) and the mode it is
 * created with: 0600 under the home's config/, db/ and etc/ (settings,
 * relationship data, logs and locks), 0644 elsewhere.
 */
struct FilePlaceS {
    bool bInHome;
    unsigned tMode;
};
FilePlaceS PlaceOf(const char *pstrPath);

/* The close of a locked rewrite's new file before its commit; tests put a failing close here (filesys.cpp). */
extern int (*gpfnRewriteClose)(int iFd);

/* Makes a rename or unlink in the file's directory durable; failures only traced (file.cpp). */
void SyncDirectoryOf(const char *pstrPath);
inline void SyncDirectoryOf(const std::string &strPath)
{
    SyncDirectoryOf(strPath.c_str());
}

/* A printable stand-in for a NULL text in traces. */
inline const char *Printable(const char *pstrText)
{
    return pstrText != nullptr ? pstrText : "(null)";
}

/* A new copy of the first lLength bytes of a text in the default pool, terminated. */
inline char *CopyToPool(const char *pstrText, size_t lLength)
{
    char *pstrCopy = static_cast<char *>(MemAllocateFromPool(static_cast<long>(lLength) + 1, MemGetDefaultPoolId()));
    if (pstrCopy != nullptr) {
        memcpy(pstrCopy, pstrText, lLength);
        pstrCopy[lLength] = '\0';
    }
    return pstrCopy;
}

inline char *CopyToPool(const std::string &strText)
{
    return CopyToPool(strText.data(), strText.size());
}

/*
 * One decimal number, optional leading blanks and nothing behind it (the
 * "%ld%c" rule of the string conversions); the value is left alone on
 * failure.
 */
inline bool ParseLong(const char *pstrText, long *plValue)
{
    long lValue = 0;
    char cExtra = 0;
    if (pstrText == nullptr || sscanf(pstrText, "%ld%c", &lValue, &cExtra) != 1) {
        return false;
    }
    *plValue = lValue;
    return true;
}

/*
 * The argument kinds a printf format expects, one letter pair per
 * conversion (length modifier class and conversion class); empty with
 * bValid false when the format uses '*', positional arguments, %n or an
 * unknown conversion.
 */
inline std::string FormatSignature(const char *pstrFormat, bool *pbValid)
{
    std::string strSig;
    *pbValid = true;
    for (const char *p = pstrFormat; *p != '\0'; ++p) {
        if (*p != '%') {
            continue;
        }
        ++p;
        if (*p == '%') {
            continue;
        }
        while (*p != '\0' && strchr("-+ #0'", *p) != nullptr) {
            ++p;
        }
        while (*p >= '0' && *p <= '9') {
            ++p;
        }
        if (*p == '$' || *p == '*') {
            *pbValid = false;
            return std::string();
        }
        if (*p == '.') {
            ++p;
            if (*p == '*') {
                *pbValid = false;
                return std::string();
            }
            while (*p >= '0' && *p <= '9') {
                ++p;
            }
        }
        std::string strLength;
        while (*p != '\0' && strchr("hlLqjzt", *p) != nullptr) {
            strLength += *p;
            ++p;
        }
        char cKind;
        switch (*p) {
        case 'd':
        case 'i':
            cKind = 'd';
            break;
        case 'u':
        case 'o':
        case 'x':
        case 'X':
        case 'c':
            cKind = 'u';
            break;
        case 's':
            cKind = 's';
            break;
        case 'e':
        case 'E':
        case 'f':
        case 'F':
        case 'g':
        case 'G':
        case 'a':
        case 'A':
            cKind = 'f';
            break;
        case 'p':
            cKind = 'p';
            break;
        default: /* %n, a truncated text or an unknown conversion */
            *pbValid = false;
            return std::string();
        }
        if (cKind == 'u') {
            /* Signed and unsigned integers of one width take the same argument. */
            cKind = 'd';
        }
        strSig += strLength;
        strSig += cKind;
        strSig += ';';
    }
    return strSig;
}

/*
 * A format taken from a catalog is used only when it expects exactly the
 * arguments of the built-in format; otherwise the built-in one is used.
 */
inline const char *CheckedFormat(const char *pstrCatalogFormat, const char *pstrBuiltIn)
{
    if (pstrCatalogFormat == nullptr) {
        return pstrBuiltIn;
    }
    bool bCatalogValid = false;
    bool bBuiltInValid = false;
    std::string strCatalog = FormatSignature(pstrCatalogFormat, &bCatalogValid);
    std::string strBuiltIn = FormatSignature(pstrBuiltIn, &bBuiltInValid);
    return bCatalogValid && bBuiltInValid && strCatalog == strBuiltIn ? pstrCatalogFormat : pstrBuiltIn;
}

} // namespace ktsys

#endif
