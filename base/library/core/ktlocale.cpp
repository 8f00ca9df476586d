/*
 * ktlocale.cpp - the locale catalog of the process: choosing the locale,
 * reading catalog files into a MAP of numbered texts, looking texts up with
 * their built-in defaults, plug-in catalogs read on a miss, and texts that
 * travel between processes with their number.
 *
 * The catalog and the locale name live in the context's sLocale sub-record
 * and belong to this module.  A new main catalog is read completely before
 * it replaces the old one, so a catalog that cannot be read leaves the
 * texts as they were.
 */
#include "ktlocale.h"

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstring>
#include <string>

#include "cfg.h"
#include "context.h"
#include "file.h"
#include "mem.h"
#include "path.h"
#include "strbase.h"
#include "sysbase.h"
#include "sysinternal.h"
#include "trace.h"

KT_TRACE_MODULE("LOCALE  ")

using ktsys::CopyToPool;
using ktsys::Printable;

namespace {

QuillboxContextLocaleS &State()
{
    return ContextGet()->sLocale;
}

/* A locale name names one directory under <home>/locale. */
bool IsPlainName(const char *pstrLocale)
{
    return pstrLocale[0] != '\0' && strchr(pstrLocale, '/') == nullptr && strcmp(pstrLocale, ".") != 0 &&
           strcmp(pstrLocale, "..") != 0;
}

bool CreateCatalog(MapO *poCatalog)
{
    return MapCreate(poCatalog, static_cast<long>(sizeof(LocaleEntryT)), LOCALE_CATALOG_GROW_SIZE,
                     LocaleLocateCachedEntry, LocaleFindCachedEntry, LocaleReleaseCachedEntry) != FALSE;
}

void ReleaseCatalog()
{
    if (State().oCatalog != nullptr) {
        ObjRelease(State().oCatalog);
    }
}

/*
 * Reads one line into strLine: its first LOCALE_LINE_MAX characters, the
 * rest of a longer line and the line feed dropped.  FALSE at the end of
 * the file (nothing read).
 */
bool ReadLine(FILE *pFile, std::string &strLine)
{
    strLine.clear();
    int iChar = getc(pFile);
    if (iChar == EOF) {
        return false;
    }
    while (iChar != EOF && iChar != '\n') {
        if (strLine.size() < static_cast<size_t>(LOCALE_LINE_MAX)) {
            strLine.push_back(static_cast<char>(iChar));
        }
        iChar = getc(pFile);
    }
    return true;
}

/*
 * Inserts every entry line of the catalog file into the catalog; a number
 * already there keeps its text.  The count of new entries goes to
 * *plAdded.  FALSE when the file cannot be opened or read to its end.
 */
bool ReadCatalogFile(MapO oCatalog, const char *pstrPath, long *plAdded)
{
    FILE *pFile = nullptr;
    if (!FileSysFOpen(&pFile, pstrPath, FILE_MODE_TEXT | 1)) {
        return false;
    }
    long lAdded = 0;
    std::string strLine;
    while (ReadLine(pFile, strLine)) {
        LocaleEntryT tEntry;
        if (!LocaleLineIsEntry(&tEntry, strLine.c_str())) {
            continue;
        }
        if (MapInsertEntry(oCatalog, &tEntry)) {
            ++lAdded;
        } else {
            MemFree(tEntry.pstrText);
        }
    }
    bool bOk = ferror(pFile) == 0;
    if (!bOk) {
        TraceMessageInline(1, errno, eTraceLevelAlways, "Failed to read catalog '%s': %s", pstrPath, strerror(errno));
    }
    FileSysFClose(&pFile);
    *plAdded = lAdded;
    return bOk;
}

/* The file of a catalog of the current locale, when it exists; traces the check and a miss. */
char *FindCatalogFile(const char *pstrLocale, const char *pstrLeaf, const char *pstrCheckFormat)
{
    char *pstrPath = PathHomeBuild("locale", pstrLocale, pstrLeaf, static_cast<const char *>(nullptr));
    if (pstrPath == nullptr) {
        return nullptr;
    }
    TraceMessageInline(2, 0, eTraceLevelLibNormal, pstrCheckFormat, pstrPath);
    if (!IsPlainName(pstrLocale) || !FileExists(pstrPath)) {
        TraceMessageInline(3, 0, eTraceLevelNormal, "Failed to find catalog '%s'", pstrPath);
        MemFree(pstrPath);
    }
    return pstrPath;
}

/* The catalog entry of a number, NULL when there is none. */
LocaleEntryT *FindEntry(long lId)
{
    void *pEntry = nullptr;
    if (State().oCatalog == nullptr || !MapFindEntry(&pEntry, State().oCatalog, &lId)) {
        return nullptr;
    }
    return static_cast<LocaleEntryT *>(pEntry);
}

/* The entry of a number, reading its plug-in's catalog on a miss. */
LocaleEntryT *LookUp(long lId)
{
    LocaleEntryT *ptEntry = FindEntry(lId);
    if (ptEntry == nullptr && lId / LOCALE_PLUGIN_DIVISOR > LOCALE_PLUGIN_BASE) {
        LocaleReadPluginLocale(lId / LOCALE_PLUGIN_DIVISOR);
        ptEntry = FindEntry(lId);
    }
    return ptEntry;
}

} // namespace

BooleanT LocaleSetLocale(const char *pstrLocale)
{
    TraceMessageInline(4, 0, eTraceLevelAlways, "LocaleSetLocale(%s)", Printable(pstrLocale));
    QuillboxContextLocaleS &tState = State();
    char *pstrOld = const_cast<char *>(tState.pstrLocale);
    tState.pstrLocale = pstrLocale != nullptr ? StrDuplicateIntoPool(pstrLocale, MemGetDefaultPoolId()) : nullptr;
    if (pstrOld != nullptr) {
        MemFree(pstrOld);
    }

    if (pstrLocale == nullptr || strcmp(pstrLocale, LOCALE_BUILTIN_NAME) == 0) {
        ReleaseCatalog();
        return TRUE;
    }

    char *pstrPath =
        FindCatalogFile(pstrLocale, "locale.ctl", "LocaleSetLocale: Checking for existence of '%s'");
    if (pstrPath == nullptr) {
        return FALSE;
    }
    MapO oCatalog = nullptr;
    long lCount = 0;
    bool bOk = CreateCatalog(&oCatalog) && ReadCatalogFile(oCatalog, pstrPath, &lCount);
    MemFree(pstrPath);
    if (!bOk) {
        ObjRelease(oCatalog);
        return FALSE;
    }
    ReleaseCatalog();
    tState.oCatalog = oCatalog;
    TraceMessageInline(5, 0, eTraceLevelLibNormal, "Cached '%ld' entries from catalog.", lCount);
    return TRUE;
}

BooleanT LocaleGetLocale(char **ppstrLocale)
{
    if (ppstrLocale == nullptr || State().pstrLocale == nullptr) {
        return FALSE;
    }
    *ppstrLocale = StrDuplicateIntoPool(State().pstrLocale, MemGetDefaultPoolId());
    return *ppstrLocale != nullptr ? TRUE : FALSE;
}

const char *LocaleGetStaticString(const char *pstrString, long lId)
{
    LocaleEntryT *ptEntry = LookUp(lId);
    if (ptEntry != nullptr && ptEntry->pstrText != nullptr) {
        return ptEntry->pstrText;
    }
    return pstrString != nullptr ? pstrString : "";
}

char *LocaleGetString(const char *pstrString, long lId)
{
    return StrDuplicateIntoPool(LocaleGetStaticString(pstrString, lId), MemGetDefaultPoolId());
}

BooleanT LocaleReadPluginLocale(long lPlgId)
{
    QuillboxContextLocaleS &tState = State();
    if (tState.oCatalog == nullptr || tState.pstrLocale == nullptr ||
        strcmp(tState.pstrLocale, LOCALE_BUILTIN_PLUGIN_NAME) == 0) {
        return TRUE;
    }
    char acLeaf[40];
    snprintf(acLeaf, sizeof acLeaf, "locale%ld.ctl", lPlgId);
    char *pstrPath =
        FindCatalogFile(tState.pstrLocale, acLeaf, "LocaleReadPluginLocale: Checking for existence of '%s'");
    if (pstrPath == nullptr) {
        return FALSE;
    }
    long lCount = 0;
    bool bOk = ReadCatalogFile(tState.oCatalog, pstrPath, &lCount);
    MemFree(pstrPath);
    return bOk ? TRUE : FALSE;
}

char *LocaleCreateStringWithId(const char *pstrString, long lId)
{
    if (pstrString == nullptr || pstrString[0] == '\0') {
        return CopyToPool("", 0);
    }
    char acNumber[32];
    snprintf(acNumber, sizeof acNumber, "%ld", lId);
    std::string strText = std::string(pstrString) + static_cast<char>(LOCALE_ID_SEPARATOR) + acNumber;
    return CopyToPool(strText);
}

char *LocaleResolveStringWithId(const char *pstrRequest)
{
    if (pstrRequest == nullptr) {
        return nullptr;
    }
    const char *pstrSeparator = StrNextCharMatch(pstrRequest, LOCALE_ID_SEPARATOR);
    if (pstrSeparator == nullptr) {
        return StrDuplicateIntoPool(pstrRequest, MemGetDefaultPoolId());
    }
    /* A number that does not read is 0, which no catalog holds: the text itself is shown. */
    errno = 0;
    char *pstrEnd = nullptr;
    long lId = strtol(pstrSeparator + 1, &pstrEnd, 10);
    if (errno != 0 || pstrEnd == pstrSeparator + 1 || *pstrEnd != '\0') {
        lId = 0;
    }
    std::string strDefault(pstrRequest, static_cast<size_t>(pstrSeparator - pstrRequest));
    return LocaleGetString(strDefault.c_str(), lId);
}

BooleanT LocaleLineIsEntry(LocaleEntryT *ptEntry, const char *pstrLine)
{
    if (ptEntry == nullptr || pstrLine == nullptr) {
        return FALSE;
    }
    const char *p = pstrLine;
    long lId = 0;
    while (*p >= '0' && *p <= '9') {
        int iDigit = *p - '0';
        if (lId > (LONG_MAX - iDigit) / 10) {
            return FALSE;
        }
        lId = lId * 10 + iDigit;
        ++p;
    }
    if (p == pstrLine || *p != ' ' || lId == 0) {
        return FALSE;
    }
    const char *pstrOpen = strchr(p, '"');
    if (pstrOpen == nullptr) {
        return FALSE;
    }
    /* Walked by characters, so a byte of a two-byte character is never a quote or a backslash. */
    const char *pstrStart = pstrOpen + 1;
    const char *pstrEnd = pstrStart;
    int iPrevious = 0;
    for (;;) {
        const char *pstrHere = pstrEnd;
        int iChar = StrGetChar(&pstrEnd);
        if (iChar == 0 || (iChar == '"' && iPrevious != '\\')) {
            pstrEnd = pstrHere;
            break;
        }
        iPrevious = iChar;
    }
    char *pstrText = CopyToPool(pstrStart, static_cast<size_t>(pstrEnd - pstrStart));
    if (pstrText == nullptr) {
        return FALSE;
    }
    ptEntry->lId = lId;
    ptEntry->pstrText = pstrText;
    return TRUE;
}

long LocaleLocateCachedEntry(const void *pNewEntry, const void *pMapEntry)
{
    return LocaleFindCachedEntry(&static_cast<const LocaleEntryT *>(pNewEntry)->lId, pMapEntry);
}

long LocaleFindCachedEntry(const void *pKey, const void *pMapEntry)
{
    long lWanted = *static_cast<const long *>(pKey);
    long lId = static_cast<const LocaleEntryT *>(pMapEntry)->lId;
    return lWanted < lId ? -1 : (lWanted > lId ? 1 : 0);
}

void LocaleReleaseCachedEntry(void *pEntry)
{
    auto *ptEntry = static_cast<LocaleEntryT *>(pEntry);
    if (ptEntry != nullptr && ptEntry->pstrText != nullptr) {
        MemFree(ptEntry->pstrText);
    }
}

char *LocaleGetConfiguration()
{
    char *pstrCatalog = nullptr;
    CfgGetString(&pstrCatalog, "configure.cfg", "Locale", "Catalog", nullptr);
    return pstrCatalog;
}

BooleanT LocaleInitialize()
{
    SysSetCatalogTextReader(LocaleGetStaticString);
    return TRUE;
}

BooleanT LocaleInitializeThread(QuillboxContextT *)
{
    char *pstrCatalog = LocaleGetConfiguration();
    LocaleSetLocale(pstrCatalog);
    if (pstrCatalog != nullptr) {
        MemFree(pstrCatalog);
    }
    return TRUE;
}

void LocaleReleaseThread(QuillboxContextT *ptQbContext)
{
    QuillboxContextLocaleS &tState = ptQbContext != nullptr ? ptQbContext->sLocale : State();
    ObjRelease(tState.oCatalog);
    if (tState.pstrLocale != nullptr) {
        char *pstrLocale = const_cast<char *>(tState.pstrLocale);
        MemFree(pstrLocale);
        tState.pstrLocale = nullptr;
    }
}
