/*
 * stnzfileinternal.h - what the stanza-file module's two source files share
 * (the text format of stnztext.cpp: parsed lines, reading a line, the text
 * of a stanza, small text helpers), and what the settings module shares
 * with it beyond the public interface: putting a key into a stanza of a
 * file that the caller already holds open for update, so that the caller
 * can read, decide and rewrite under one exclusive lock.
 */
#ifndef KT_CORE_STNZFILEINTERNAL_H
#define KT_CORE_STNZFILEINTERNAL_H

#include <cstdint>
#include <cstdio>
#include <cstring>
#include <memory>
#include <string>

#include "mem.h"
#include "stnzfile.h"
#include "strbase.h"

namespace ktstnz {

/* ---- the text format (stnztext.cpp) ---- */

struct TitleT {
    bool bHasCategory = false;
    std::string strCategory;
    std::string strTitle;
};

struct KeyLineT {
    std::string strKeyword;
    std::string strArgument;
};

struct LineT {
    bool bTitle = false;
    TitleT tTitle;
    KeyLineT tKey;
};

inline bool Named(const char *pstr)
{
    return pstr != nullptr && pstr[0] != '\0';
}

inline bool NameEquals(const char *pstrA, const char *pstrB)
{
    return StrCompareNoCase(pstrA, pstrB) == 0;
}

inline char *PoolCopy(const std::string &str)
{
    char *p = static_cast<char *>(MemAllocateFromPool(static_cast<long>(str.size()) + 1, MemGetDefaultPoolId()));
    if (p != nullptr) {
        memcpy(p, str.data(), str.size());
        p[str.size()] = '\0';
    }
    return p;
}

/* A copy of a text that may be NULL; false when a copy was needed and failed. */
inline bool CopyText(char **ppstrCopy, const char *pstrSource)
{
    *ppstrCopy = pstrSource != nullptr ? StrDuplicateIntoPool(pstrSource, MemGetDefaultPoolId()) : nullptr;
    return pstrSource == nullptr || *ppstrCopy != nullptr;
}

inline void FreeText(char **ppstr)
{
    if (*ppstr != nullptr) {
        MemFree(*ppstr);
        *ppstr = nullptr;
    }
}

/* Text from a file or a caller for a trace: control characters escaped, NULL shown. */
std::string Shown(const char *pstr);
/* The next title or key line of the input (other lines skipped); false at the end or on an error. */
bool ReadLine(FILE *pfInput, LineT &tLine);
/* The text of a title line: "[category:title]" or "[title]", without its line feed. */
std::string TitleLineText(bool bHasCategory, const std::string &strCategory, const std::string &strTitle);
/*
 * The whole text of a stanza as written: title line, key lines, one empty
 * line; false when any of its lines would not read back as written.
 */
bool StanzaText(const StnzT *pStanza, std::string &strText);

/* ---- the settings module's key put ---- */

/*
 * Loads stanza [category:title] of a file open for update (or starts a new
 * one), adds the key (bReplace: in place of every key of its keyword) and
 * rewrites the file.  The key is taken over once the stanza is in memory
 * (*pptKey cleared); when the stanza cannot be loaded it stays the
 * caller's.  TRUE only when the rewrite was committed.
 */
BooleanT PutKey(StnzFileO oStnzFile, const char *pstrCatagory, const char *pstrTitle, StnzKeyT **pptKey,
                BooleanT bReplace);

/* ---- the bytes of files read again and again (stnzcache.cpp) ---- */

/*
 * The whole content of the file as a read would find it now: kept from an
 * earlier read while the file is unchanged, else read under its shared
 * lock.  NULL for a file that is missing, empty, not a regular file, too
 * large to keep or unreadable: the caller then reads the file itself.
 */
std::shared_ptr<const std::string> CachedFileText(const char *pstrPath);
/* How many times this process read a file for the cache (for tests). */
std::uint64_t CachedFileReads();

} // namespace ktstnz

#endif
