/*
 * fsuexclude.cpp - the exclusion tree (see fsuexclude.h): reading the path
 * and file exclusion files, adding a path element by element, and the
 * queries of a tree walk.
 *
 * Wild elements become anchored POSIX extended expressions, compiled and
 * run in the C locale so that they match bytes: in a UTF-8 locale a
 * regular expression does not match invalid UTF-8, and an exclusion would
 * silently fail for such names.
 *
 * Adding a path first finds how far the tree already holds it and compiles
 * the patterns the missing nodes need; only when every pattern compiled are
 * nodes made, so a failed compile leaves the tree as it was and the line
 * counts as invalid.
 */
#include "fsuexclude.h"

#include <cerrno>
#include <clocale>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <locale.h>
#include <regex.h>
#include <string>
#include <vector>

#include "cfg.h"
#include "file.h"
#include "fsuexclude_internal.h"
#include "mem.h"
#include "strbase.h"
#include "trace.h"

// Turns lines of exclusion text into a tree of path elements and answers, directory by directory,
// which names a walk leaves out. FSUExcludeInitialize makes the root node and then feeds the list
// files through ReadLine, Normalize and FSUExcludePath. Entries of the path lists hang below the
// root along their elements, while entries of the file list become recursing children of the root.
// A walk starts from FSUExcludeRootList, derives a node list for a subdirectory with
// FSUExcludeGetChildList and tests entries with FSUExcludeExcludedName. Adding paths uses work
// buffers kept in the context, so two calls that add to the same context must not overlap.
KT_TRACE_MODULE("FSUEXCL ")

namespace {

constexpr char kEscape = '!';
constexpr long kWarningSize = 2048;        /* 2047 characters and the terminator */
constexpr long kFirstBufferSize = 1024;
constexpr long kMaxBufferSize = 0x3FFFFFFF; /* the lengths are 32-bit fields */

// Called by CompilePattern in place of a direct regcomp call, so that FSUExcludeSetRegComp can
// exchange it for the whole process.
FSUExcludeRegCompFnT gfnRegComp = regcomp;

/* ---- the C locale around the pattern calls ---------------------------------- */

class CLocaleScope {
public:
    // The locale object is created once and kept for later scopes. uselocale changes the calling
    // thread alone, so other threads keep their locale. When newlocale fails, m_tPrevious is null,
    // the pattern call runs in the current locale and the destructor restores nothing.
    CLocaleScope()
    {
        static locale_t tC = newlocale(LC_ALL_MASK, "C", static_cast<locale_t>(nullptr));
        m_tPrevious = tC != nullptr ? uselocale(tC) : nullptr;
    }
    ~CLocaleScope()
    {
        if (m_tPrevious != nullptr) {
            uselocale(m_tPrevious);
        }
    }
    CLocaleScope(const CLocaleScope &) = delete;
    CLocaleScope &operator=(const CLocaleScope &) = delete;

private:
    locale_t m_tPrevious;
};

/* ---- objects ----------------------------------------------------------------- */

FSUExcludeContextO ContextOf(void *oContext)
{
    // The public functions take the context as an untyped pointer, and the magic check here is
    // what makes the cast below valid. Null and objects of another type give a null result, which
    // the callers turn into FALSE or no action.
    if (oContext == nullptr || !ObjCheckType(oContext, FSU_EXCLUDE_CONTEXT_MAGIC)) {
        TraceMessageInline(1, 0, eTraceLevelAlways, "Invalid exclusion context %p", oContext);
        return nullptr;
    }
    return static_cast<FSUExcludeContextO>(oContext);
}

// Casts without a type check, so it may be given nodes of the exclusion tree and no others.
FSUExcludeDataO DataOf(TreeNodeO oNode)
{
    return static_cast<FSUExcludeDataO>(oNode->oData);
}

/* A new pattern object; NULL when the expression does not compile. */
FSUExcludeRegExpO CompilePattern(const std::string &strPattern)
{
    // The pattern starts with one reference, which passes to the caller. The regex_t sits in a
    // separate pool block that the tExpression field points to.
    FSUExcludeRegExpO oRegExp = ObjNew(FSUExcludeRegExpS, FSU_EXCLUDE_REGEXP_MAGIC, FSU_EXCLUDE_REGEXP_DESCRIPTOR,
                                       FSUExcludeRegExpRelease, MemGetDefaultPoolId());
    if (oRegExp == nullptr) {
        return nullptr;
    }
    void *pExpression = MemAllocateFromPool(sizeof(regex_t), MemGetDefaultPoolId());
    oRegExp->tExpression.pData = pExpression;
    if (pExpression == nullptr) {
        ObjRelease(oRegExp);
        return nullptr;
    }
    int iResult;
    {
        CLocaleScope tC;
        // REG_NOSUB asks for a plain match or no match, which is why PatternMatches passes no
        // match array to regexec.
        iResult = gfnRegComp(static_cast<regex_t *>(pExpression), strPattern.c_str(), REG_EXTENDED | REG_NOSUB);
    }
    if (iResult != 0) {
        TraceMessageInline(2, iResult, eTraceLevelAlways, "Failed to compile the pattern '%s' (%d)",
                           strPattern.c_str(), iResult);
        ObjRelease(oRegExp);
        return nullptr;
    }
    // A size other than 0 marks the expression as compiled. It is set after success only, because
    // FSUExcludeRegExpRelease calls regfree on anything with a size, and regfree must not see a
    // regex_t that regcomp did not fill.
    oRegExp->tExpression.lSize = sizeof(regex_t);
    return oRegExp;
}

bool PatternMatches(FSUExcludeRegExpO oRegExp, const FSUNameT *ptName)
{
    if (oRegExp == nullptr || oRegExp->tExpression.lSize == 0) {
        return false;
    }
    // Matching needs the same locale as compiling, otherwise bytes that are not valid UTF-8 would
    // be judged by the locale of the process.
    CLocaleScope tC;
    return regexec(static_cast<const regex_t *>(oRegExp->tExpression.pData), ptName, 0, nullptr, 0) == 0;
}

bool NodeMatches(FSUExcludeDataO oData, const FSUNameT *ptName)
{
    // A "*" node is settled here without an expression, as ClassifyElement marks it as any and not
    // as wild, so no pattern is compiled for it.
    if (oData->bAny) {
        return true;
    }
    if (oData->bIsWild) {
        return PatternMatches(oData->oRegExp, ptName);
    }
    return oData->ptName != nullptr && strcmp(oData->ptName, ptName) == 0;
}

bool NodeExcludes(FSUExcludeDataO oData, const FSUNameT *ptName, BooleanT bIsDirectory)
{
    // The flag for the entry's kind is tested before the name, which saves running an expression
    // for the wrong kind. A node that merely leads to a deeper element gets neither flag from
    // FSUExcludePath.
    bool bKind = bIsDirectory ? oData->bExcludeDirectories != FALSE : oData->bExcludeFiles != FALSE;
    return bKind && NodeMatches(oData, ptName);
}

/* Makes *pptBuffer hold at least lNeeded bytes; the growth rule gives the new size from the old one. */
template <typename GrowFn>
bool EnsureBuffer(FSUNameT **pptBuffer, int32_t *plLength, long lNeeded, GrowFn fnGrow)
{
    // A buffer that is large enough is kept as it is, so the context's buffers grow to the longest
    // text met and are then reused.
    if (*pptBuffer != nullptr && *plLength >= lNeeded) {
        return true;
    }
    // The growth rule applies only when there is an old buffer. The first request gets 1024 bytes
    // or lNeeded, whichever is larger; with the rule lOld * 2 + 1024 the next sizes are 3072 and
    // 7168.
    long lNew = *pptBuffer != nullptr ? fnGrow(static_cast<long>(*plLength)) : kFirstBufferSize;
    if (lNew < lNeeded) {
        lNew = lNeeded;
    }
    if (lNew > kMaxBufferSize) {
        return false;
    }
    auto *ptNew = static_cast<FSUNameT *>(MemAllocateFromPool(lNew, MemGetDefaultPoolId()));
    // On failure the old buffer and its length are untouched, so the context stays usable for the
    // next line.
    if (ptNew == nullptr) {
        return false;
    }
    if (*pptBuffer != nullptr) {
        // The old content must be carried over, since ReadLine grows the buffer in the middle of a
        // line. Pointers taken into the old buffer are invalid after this.
        memcpy(ptNew, *pptBuffer, static_cast<size_t>(*plLength));
        MemFree(*pptBuffer);
    }
    *pptBuffer = ptNew;
    *plLength = static_cast<int32_t>(lNew);
    return true;
}

/* ---- elements ------------------------------------------------------------------ */

/* The character an escape stands for. */
char EscapedChar(char c)
{
    switch (c) {
    case 'b':
        return '\b';
    case 'f':
        return '\f';
    case 'n':
        return '\n';
    case 'r':
        return '\r';
    case 't':
        return '\t';
    default:
        return c;
    }
}

bool IsPatternSpecial(char c)
{
    // The test for the null character is needed because strchr also finds the terminator of its
    // string.
    return c != '\0' && strchr("$()+.[\\]^{|}*?", c) != nullptr;
}

// Carries one path element from parsing to node making. The element owns the reference in oPattern
// until FSUExcludePath hands it to a node and clears the field.
struct ElementS {
    bool bAny = false;
    bool bWild = false;
    std::string strName; /* the stored name */
    FSUExcludeRegExpO oPattern = nullptr; /* compiled for a node about to be made (one reference) */
};

ElementS ClassifyElement(const std::string &strElement)
{
    ElementS tElement;
    // Compared before escapes are resolved, so "!*" does not count as any. It goes on as a literal
    // element whose stored name is also "*", with bAny false to tell the two apart.
    if (strElement == "*") {
        tElement.bAny = true;
        tElement.strName = "*";
        return tElement;
    }
    tElement.bWild = FSUExcludeIsWild(strElement.c_str()) != FALSE;
    std::string &strOut = tElement.strName;
    // The anchors make the expression cover the whole name. For example "a.b*" becomes "^a\.b.*$",
    // and "!*a?" becomes "^\*a.$".
    if (tElement.bWild) {
        strOut = "^";
    }
    for (size_t i = 0; i < strElement.size(); ++i) {
        char c = strElement[i];
        if (c == kEscape) {
            // Steps over the '!' to the character it protects; the loop's own increment then moves
            // past that character. "abc!" is stored as "abc".
            if (++i == strElement.size()) {
                break; /* a final '!' is dropped */
            }
            char cLiteral = EscapedChar(strElement[i]);
            // The backslash is decided on the resolved character, so an escaped '*' stays literal
            // inside a pattern. A literal element is compared with strcmp and must not receive
            // backslashes.
            if (tElement.bWild && IsPatternSpecial(cLiteral)) {
                strOut += '\\';
            }
            strOut += cLiteral;
        } else if (!tElement.bWild) {
            strOut += c;
        } else if (c == '*') {
            strOut += ".*";
        } else if (c == '?') {
            strOut += '.';
        } else {
            if (IsPatternSpecial(c)) {
                strOut += '\\';
            }
            strOut += c;
        }
    }
    if (tElement.bWild) {
        strOut += '$';
    }
    return tElement;
}

/* Whether a child node stands for the same element (reuse also needs equal recursion). */
bool IsCandidate(FSUExcludeDataO oData, const ElementS &tElement)
{
    // Any matches any and nothing else. Without this test a literal "*" from "!*" could be taken
    // for the wildcard, because both store the same name.
    if (tElement.bAny || oData->bAny) {
        return tElement.bAny && oData->bAny;
    }
    // The wild flag has to agree as well as the text: the wild element "a*" is stored as "^a.*$",
    // and a literal element could be spelled with those same characters.
    return (oData->bIsWild != FALSE) == tElement.bWild && oData->ptName != nullptr &&
           tElement.strName == oData->ptName;
}

FSUExcludeDataO NewData(const ElementS &tElement)
{
    // Sets what identifies the element. The pattern, the exclude flags and the recursion are
    // filled in by FSUExcludePath, the last two on the final node alone.
    FSUExcludeDataO oData = ObjNew(FSUExcludeDataS, FSU_EXCLUDE_DATA_MAGIC, FSU_EXCLUDE_DATA_DESCRIPTOR, nullptr,
                                   MemGetDefaultPoolId());
    if (oData == nullptr) {
        return nullptr;
    }
    oData->bAny = tElement.bAny ? TRUE : FALSE;
    oData->bIsWild = tElement.bWild ? TRUE : FALSE;
    oData->ptName = StrDuplicateIntoPool(tElement.strName.c_str(), MemGetDefaultPoolId());
    return oData;
}

/* Inserts a new node among the children of oParent: any first, wild before the first non-any, literal last. */
TreeNodeO InsertChild(TreeNodeO oParent, FSUExcludeDataO oData)
{
    if (oData->bAny) {
        return TreeAddItem(oData, oParent, TREE_FIRST_CHILD);
    }
    if (oData->bIsWild) {
        // Finds the first child that is not any and goes in front of it, so a newer pattern
        // precedes older ones. With children "*", "a?" and "foo", adding "b*" gives "*", "b*",
        // "a?", "foo". When there is no such child the node is appended, which still puts it after
        // the any nodes.
        for (TreeNodeO oChild = oParent->oChild; oChild != nullptr; oChild = oChild->oNext) {
            if (!DataOf(oChild)->bAny) {
                return TreeAddItem(oData, oChild, TREE_SIBLING_BEFORE);
            }
        }
    }
    return TreeAddItem(oData, oParent, TREE_LAST_CHILD);
}

void ReleasePatterns(std::vector<ElementS> *pvElements)
{
    // Drops the references still held by the elements. FSUExcludePath clears oPattern once a node
    // has taken it over, so a node's own reference is not dropped here.
    for (ElementS &tElement : *pvElements) {
        ObjRelease(tElement.oPattern);
    }
}

/* ---- warnings ------------------------------------------------------------------- */

__attribute__((format(printf, 3, 4))) void Warn(FSUExcludeWarningFnT pfnWarning, void *pvCookie,
                                                const char *pstrFormat, ...)
{
    char acText[kWarningSize];
    va_list tArgs;
    va_start(tArgs, pstrFormat);
    // Longer text is cut to fit the buffer, terminator included. The buffer is on the stack, so
    // the text is valid only during the callback.
    vsnprintf(acText, sizeof acText, pstrFormat, tArgs);
    va_end(tArgs);
    // The finished text goes through "%s" because it may hold a file name with a '%' in it.
    TraceMessageInline(3, 0, eTraceLevelNormal, "%s", acText);
    pfnWarning(acText, pvCookie);
}

/* ---- reading the list files ------------------------------------------------------- */

/* What tells the two list files apart, one row each. */
struct ListKindS {
    bool bPathList;
    const char *pstrCapKey;
    long lHardLimit;
    const char *pstrOpenFailed;   /* %s: the file */
    const char *pstrCapTooHigh;   /* %ld: the setting */
    const char *pstrCapReached;   /* %ld: the cap, %s: the file */
    const char *pstrInvalidCount; /* %ld: the count, %s: the file */
};

const ListKindS gtPathList = {
    true,
    "MaxPathsExclusionNo",
    50000,
    "Failed to open path exclusions file '%s'",
    "MaxPathsExclusionNo(=%ld) is set to greater than max allowed entries(=50000), using max hard limit(50000)",
    "More than %ld invalid entries in '%s'",
    "%ld invalid entries in path exclusions file '%s'",
};

const ListKindS gtFileList = {
    false,
    "MaxFilesExclusionNo",
    5000,
    "Failed to open file exclusions file '%s'",
    "MaxFilesExclusionNo(=%ld) is set to greater than max allowed entries(=5000), using max hard limit(5000) ",
    "More than %ld invalid entries in file exclusions file '%s'",
    "%ld invalid entries in file exclusions file '%s'",
};

/*
 * Reads one line (up to a line feed, which is not kept) into ptLine.  False
 * at the end of the file.  *pbTooLong: the line could not be held (its
 * bytes are passed over).
 */
bool ReadLine(FSUExcludeContextO oContext, FILE *pFile, long *plLength, bool *pbTooLong)
{
    long lLength = 0;
    // Tells an empty line from the end of the file. A last line without a line feed is still
    // returned, and a file that ends in a line feed gives no extra empty line.
    bool bAny = false;
    *pbTooLong = false;
    // An int, because getc returns EOF apart from all byte values; in a char the byte 0xFF could
    // be mistaken for it.
    int c;
    while ((c = getc(pFile)) != EOF) {
        bAny = true;
        if (c == '\n') {
            break;
        }
        // Reading goes on to the line feed after a failure, so the rest of an overlong line is not
        // taken for a new entry.
        if (*pbTooLong) {
            continue;
        }
        // Asks for this byte and the terminator at once. The call after the loop therefore has
        // something to allocate only when the line is empty.
        if (!EnsureBuffer(&oContext->ptLine, &oContext->lLineLength, lLength + 2,
                          [](long lOld) { return lOld * 2 + 1024; })) {
            *pbTooLong = true;
            continue;
        }
        oContext->ptLine[lLength++] = static_cast<char>(c);
    }
    if (!bAny) {
        return false;
    }
    if (!*pbTooLong && EnsureBuffer(&oContext->ptLine, &oContext->lLineLength, lLength + 1,
                                    [](long lOld) { return lOld * 2 + 1024; })) {
        oContext->ptLine[lLength] = '\0';
    } else {
        *pbTooLong = true;
    }
    *plLength = lLength;
    return true;
}

/*
 * Collapses every run of '/' of the text into ptNormalized and tells
 * whether it is a valid line: a path line begins with '/'; a file line
 * holds no '/' or one as its last character.
 */
bool Normalize(FSUExcludeContextO oContext, const FSUNameT *ptText, bool bPathLine)
{
    long lLength = static_cast<long>(strlen(ptText));
    // Collapsing never lengthens the text, so the input length plus the terminator is enough.
    if (!EnsureBuffer(&oContext->ptNormalized, &oContext->lNormalizedLength, lLength + 1,
                      [](long lOld) { return lOld * 2 + 1024; })) {
        return false;
    }
    long lOut = 0;
    long lSlashes = 0;
    for (long i = 0; i < lLength; ++i) {
        if (ptText[i] == '/') {
            if (lOut > 0 && oContext->ptNormalized[lOut - 1] == '/') {
                continue;
            }
            // Counts runs of '/', not single characters: "/a//b/" becomes "/a/b/" with a count of
            // 3.
            ++lSlashes;
        }
        oContext->ptNormalized[lOut++] = ptText[i];
    }
    oContext->ptNormalized[lOut] = '\0';
    const FSUNameT *ptOut = oContext->ptNormalized;
    if (bPathLine) {
        return lSlashes > 0 && ptOut[0] == '/';
    }
    // "core//" becomes "core/" and passes with one final slash, while "a/b" and "/core" fail. An
    // empty text has no slash, so the first condition settles it before lOut - 1 is used as an
    // index.
    return lSlashes == 0 || (lSlashes == 1 && ptOut[lOut - 1] == '/');
}

void LoadListFile(FSUExcludeContextO oContext, const char *pstrFile, const ListKindS &tKind,
                  FSUExcludeWarningFnT pfnWarning, void *pvCookie)
{
    FILE *pFile = nullptr;
    if (!FileSysFOpen(&pFile, pstrFile, FILE_MODE_TEXT | 1)) {
        Warn(pfnWarning, pvCookie, tKind.pstrOpenFailed, pstrFile);
        return;
    }
    long lCap = 100;
    CfgGetInteger(&lCap, "ketterow.cfg", "Wex", tKind.pstrCapKey, 100);
    if (lCap > tKind.lHardLimit) {
        Warn(pfnWarning, pvCookie, tKind.pstrCapTooHigh, lCap);
        lCap = tKind.lHardLimit;
    }
    long lValid = 0;
    long lInvalid = 0;
    long lLength = 0;
    bool bTooLong = false;
    while (ReadLine(oContext, pFile, &lLength, &bTooLong)) {
        // A line that could not be held is not looked at, since the buffer has only part of it; it
        // goes on to be counted as invalid.
        if (!bTooLong && (lLength == 0 || oContext->ptLine[0] == '#')) {
            continue;
        }
        // Checked when a further entry turns up, so a file with exactly lCap valid entries gives
        // no warning. With a cap of 2 the third entry line stops the reading, whether or not it is
        // valid. Invalid entries do not use up the cap, but an entry repeated in the file does.
        if (lValid >= lCap) {
            Warn(pfnWarning, pvCookie, tKind.pstrCapReached, lCap, pstrFile);
            break;
        }
        // The order matters: Normalize fills ptNormalized and rejects bad forms before
        // FSUExcludePath reads it. File-list entries are added as recursing, path-list entries are
        // not.
        if (!bTooLong && Normalize(oContext, oContext->ptLine, tKind.bPathList) &&
            FSUExcludePath(oContext, oContext->ptNormalized, FALSE, TRUE, tKind.bPathList ? FALSE : TRUE)) {
            ++lValid;
        } else {
            ++lInvalid;
        }
    }
    FileSysFClose(&pFile);
    if (lInvalid > 0) {
        Warn(pfnWarning, pvCookie, tKind.pstrInvalidCount, lInvalid, pstrFile);
    }
}

/* ---- the tree display --------------------------------------------------------------- */

/* A name with its control characters written as \xHH, so that a trace line stays one line. */
std::string Printable(const FSUNameT *ptName)
{
    std::string strOut;
    for (const FSUNameT *p = ptName; *p != '\0'; ++p) {
        // The conversion to unsigned keeps bytes from 0x80 up out of the control range where char
        // is signed, so UTF-8 names are written as they are. A line feed appears as \x0a.
        auto c = static_cast<unsigned char>(*p);
        if (c < 0x20 || c == 0x7F) {
            char acHex[8];
            snprintf(acHex, sizeof acHex, "\\x%02x", c);
            strOut += acHex;
        } else {
            strOut += static_cast<char>(c);
        }
    }
    return strOut;
}

TreeCallbackResultE DisplayNode(void *, TreeNodeO oNode, long lDepth)
{
    FSUExcludeDataO oData = DataOf(oNode);
    std::string strName = oData->ptName != nullptr ? "'" + Printable(oData->ptName) + "'" : "(root)";
    // The "%*s" with an empty string produces the indentation, and its width must be an int, hence
    // the cast.
    TraceMessageInline(4, 0, eTraceLevelNormal, "%*s%ld%s%s%s%s%s %s", static_cast<int>(2 * lDepth), "", lDepth,
                       oData->bAny ? " Any" : "", oData->bIsWild ? " Wild" : "",
                       oData->bExcludeDirectories ? " ExDir" : "", oData->bExcludeFiles ? " ExFile" : "",
                       oData->bRecurse ? " Recurse" : "", strName.c_str());
    return TreeWalkContinue;
}

BooleanT NewNodeList(ListO *poList)
{
    *poList = ListNewFromPool(TREENODE_MAGIC, MemGetDefaultPoolId());
    return *poList != nullptr ? TRUE : FALSE;
}

} // namespace

void FSUExcludeSetRegComp(FSUExcludeRegCompFnT fnCompile)
{
    // Null brings back regcomp. A replacement that returns 0 must leave a regex_t that regexec and
    // regfree accept, because both are later called on it directly.
    gfnRegComp = fnCompile != nullptr ? fnCompile : regcomp;
}

void FSUExcludeRegExpRelease(void *oRegExp)
{
    auto oPattern = static_cast<FSUExcludeRegExpO>(oRegExp);
    if (oPattern->tExpression.lSize != 0 && oPattern->tExpression.pData != nullptr) {
        // Frees what regcomp allocated inside the regex_t, not the block that holds it. Setting
        // the size to 0 afterwards makes a second call do nothing.
        regfree(static_cast<regex_t *>(oPattern->tExpression.pData));
        oPattern->tExpression.lSize = 0;
    }
}

BooleanT FSUExcludeIsWild(const FSUNameT *ptElement)
{
    if (ptElement == nullptr) {
        return FALSE;
    }
    for (const FSUNameT *p = ptElement; *p != '\0'; ++p) {
        if (*p == kEscape) {
            // Skips the protected character, so "a!*" is not wild, while in "!!*" the first '!'
            // protects the second and the '*' counts. Leaving at a final '!' keeps the loop from
            // stepping past the terminator.
            if (*++p == '\0') {
                break;
            }
        } else if (*p == '*' || *p == '?') {
            return TRUE;
        }
    }
    return FALSE;
}

BooleanT FSUExcludeInitialize(void **poContext, const FSUNameT *, const char *pstrFileExclusions,
                              ListO oPathExcludeFiles, FSUExcludeWarningFnT pfnWarningCB, void *pvCookie)
{
    if (poContext == nullptr || pfnWarningCB == nullptr) {
        TraceMessageInline(5, 0, eTraceLevelAlways, "FSUExcludeInitialize: no %s",
                           poContext == nullptr ? "context pointer" : "warning function");
        return FALSE;
    }
    ObjTemplateT tTemplate = nullptr;
    ObjTemplateCreateInternal(&tTemplate, sizeof(FSUExcludeRegExpS), FSU_EXCLUDE_REGEXP_MAGIC,
                              FSU_EXCLUDE_REGEXP_DESCRIPTOR, FSUExcludeRegExpRelease);
    FSUExcludeContextO oContext = ObjNew(FSUExcludeContextS, FSU_EXCLUDE_CONTEXT_MAGIC,
                                         FSU_EXCLUDE_CONTEXT_DESCRIPTOR, nullptr, MemGetDefaultPoolId());
    if (oContext == nullptr) {
        return FALSE;
    }
    oContext->oTree = TreeNewFromPool(MemGetDefaultPoolId());
    // The root carries no element of its own. FSUExcludePath starts its descent from it, and
    // FSUExcludeAbsRootList returns it as the list for "/".
    FSUExcludeDataO oRoot = ObjNew(FSUExcludeDataS, FSU_EXCLUDE_DATA_MAGIC, FSU_EXCLUDE_DATA_DESCRIPTOR, nullptr,
                                   MemGetDefaultPoolId());
    if (oContext->oTree == nullptr || oRoot == nullptr || TreePushRootItem(reinterpret_cast<void **>(&oRoot),
                                                                           oContext->oTree) == nullptr) {
        ObjRelease(oRoot);
        ObjRelease(oContext);
        return FALSE;
    }
    if (oPathExcludeFiles != nullptr && ObjCheckType(oPathExcludeFiles, LIST_MAGIC)) {
        for (ListNodeO oNode = oPathExcludeFiles->oFirst; oNode != nullptr; oNode = oNode->oNext) {
            const char *pstrFile = ObjGetString(oNode->oData);
            if (pstrFile != nullptr && pstrFile[0] != '\0') {
                LoadListFile(oContext, pstrFile, gtPathList, pfnWarningCB, pvCookie);
            }
        }
    }
    if (pstrFileExclusions != nullptr && pstrFileExclusions[0] != '\0') {
        LoadListFile(oContext, pstrFileExclusions, gtFileList, pfnWarningCB, pvCookie);
    }
    *poContext = oContext;
    return TRUE;
}

BooleanT FSUExcludePath(void *oExcludeContext, const FSUNameT *ptPath, BooleanT bExpandEnvironment,
                        BooleanT bHonourTrailingDelimiter, BooleanT bRecurse)
{
    FSUExcludeContextO oContext = ContextOf(oExcludeContext);
    if (oContext == nullptr || ptPath == nullptr || ptPath[0] == '\0') {
        return FALSE;
    }
    long lLength = static_cast<long>(strlen(ptPath));
    // Here the growth rule ignores the old size and takes the path length plus 1024. ptBuffer is
    // separate from ptNormalized, so the loader may pass ptNormalized as ptPath.
    if (!EnsureBuffer(&oContext->ptBuffer, &oContext->lBufferLength, lLength + 1,
                      [lLength](long) { return lLength + 1024; })) {
        return FALSE;
    }
    memcpy(oContext->ptBuffer, ptPath, static_cast<size_t>(lLength) + 1);
    // One leading '/' is dropped, so "/a" and the file-list entry "a" both begin directly below
    // the root.
    std::string strPath(oContext->ptBuffer[0] == '/' ? oContext->ptBuffer + 1 : oContext->ptBuffer);
    if (strPath.empty()) {
        return FALSE;
    }
    // The final '/' is remembered and removed, otherwise the split would yield an empty last
    // element. "/a/b/" gives the elements "a" and "b" with bTrailing set.
    bool bTrailing = strPath.back() == '/';
    if (bTrailing) {
        strPath.pop_back();
    }
    std::vector<ElementS> vElements;
    size_t lStart = 0;
    for (;;) {
        size_t lSlash = strPath.find('/', lStart);
        vElements.push_back(ClassifyElement(strPath.substr(lStart, lSlash - lStart)));
        if (lSlash == std::string::npos) {
            break;
        }
        lStart = lSlash + 1;
    }

    /* How far the tree already holds the path; a wild candidate not reused lends its pattern. */
    TreeNodeO oCurrent = TreeFirstNode(oContext->oTree);
    size_t lFirstNew = 0;
    FSUExcludeRegExpO oLent = nullptr;
    for (; lFirstNew < vElements.size(); ++lFirstNew) {
        const ElementS &tElement = vElements[lFirstNew];
        // Elements before the last one count as not recursing. A recursing "core" from the file
        // list is thus not reused for the path "/core/x", which matters because the queries do not
        // look at the children of a recursing node and "x" would never be reached.
        BooleanT bElementRecurse = lFirstNew + 1 == vElements.size() ? bRecurse : FALSE;
        TreeNodeO oReuse = nullptr;
        for (TreeNodeO oChild = oCurrent->oChild; oChild != nullptr; oChild = oChild->oNext) {
            FSUExcludeDataO oData = DataOf(oChild);
            if (!IsCandidate(oData, tElement)) {
                continue;
            }
            if ((oData->bRecurse != FALSE) == (bElementRecurse != FALSE)) {
                oReuse = oChild;
                break;
            }
            // The same expression with different recursion needs a second node, but the compiled
            // pattern can be shared between the two.
            if (oData->bIsWild && oData->oRegExp != nullptr && oLent == nullptr) {
                oLent = oData->oRegExp;
            }
        }
        if (oReuse == nullptr) {
            break;
        }
        oCurrent = oReuse;
        // A pattern found on this level belongs to an element that is already in place and must
        // not be lent to the next one.
        oLent = nullptr;
    }

    /* The patterns of the nodes to be made, before any is made. */
    for (size_t i = lFirstNew; i < vElements.size(); ++i) {
        ElementS &tElement = vElements[i];
        if (!tElement.bWild) {
            continue;
        }
        // Only the first missing element can have a sibling to borrow from, as the deeper ones go
        // below nodes that are still to be made. The added reference is the one the new node will
        // own.
        if (i == lFirstNew && oLent != nullptr) {
            ObjIncRefCount(oLent);
            tElement.oPattern = oLent;
        } else if ((tElement.oPattern = CompilePattern(tElement.strName)) == nullptr) {
            ReleasePatterns(&vElements);
            return FALSE;
        }
    }
    for (size_t i = lFirstNew; i < vElements.size(); ++i) {
        FSUExcludeDataO oData = NewData(vElements[i]);
        if (oData == nullptr) {
            ReleasePatterns(&vElements);
            return FALSE;
        }
        // The reference moves from the element to the node; clearing the element's field keeps
        // ReleasePatterns from dropping it a second time.
        oData->oRegExp = vElements[i].oPattern;
        vElements[i].oPattern = nullptr;
        TreeNodeO oNew = InsertChild(oCurrent, oData);
        // Gives up the reference from NewData. The code below still reaches the data through the
        // node, so the tree has to hold one of its own.
        ObjRelease(oData);
        if (oNew == nullptr) {
            ReleasePatterns(&vElements);
            return FALSE;
        }
        oCurrent = oNew;
    }

    // This may be a node that existed before, and the exclude flags are only ever added: "/a/b"
    // followed by "/a/b/" leaves one node that excludes both kinds. There is at least one element,
    // so the root is not flagged.
    FSUExcludeDataO oLast = DataOf(oCurrent);
    if (bHonourTrailingDelimiter) {
        if (bTrailing) {
            oLast->bExcludeDirectories = TRUE;
        } else {
            oLast->bExcludeFiles = TRUE;
        }
    } else {
        oLast->bExcludeFiles = TRUE;
        if (!bExpandEnvironment) {
            oLast->bExcludeDirectories = TRUE;
        }
    }
    oLast->bRecurse = bRecurse ? TRUE : FALSE;
    return TRUE;
}

BooleanT FSUExcludeUnNormalizedPath(void *oExcludeContext, const FSUNameT *ptPath, BooleanT bExpandEnvironment,
                                    BooleanT bHonourTrailingDelimiter, BooleanT bRecurse)
{
    FSUExcludeContextO oContext = ContextOf(oExcludeContext);
    if (oContext == nullptr || ptPath == nullptr || !Normalize(oContext, ptPath, true)) {
        return FALSE;
    }
    return FSUExcludePath(oContext, oContext->ptNormalized, bExpandEnvironment, bHonourTrailingDelimiter, bRecurse);
}

BooleanT FSUExcludeAbsRootList(ListO *poList, void *oExcludeContext)
{
    FSUExcludeContextO oContext = ContextOf(oExcludeContext);
    if (poList == nullptr || oContext == nullptr || !NewNodeList(poList)) {
        return FALSE;
    }
    ListAddLastItem(*poList, TreeFirstNode(oContext->oTree));
    return TRUE;
}

BooleanT FSUExcludeRootList(ListO *poList, void *oExcludeContext, const FSUNameT *ptRoot)
{
    if (poList == nullptr) {
        return FALSE;
    }
    *poList = nullptr;
    if (ptRoot == nullptr || ptRoot[0] == '\0' || !FSUExcludeAbsRootList(poList, oExcludeContext)) {
        return FALSE;
    }
    // The first character is skipped without a check and is taken to be the '/'. For "/" nothing
    // remains, and the list with the root node is the result.
    std::string strRest = ptRoot + 1;
    size_t lStart = 0;
    while (lStart < strRest.size()) {
        size_t lSlash = strRest.find('/', lStart);
        if (lSlash == std::string::npos) {
            lSlash = strRest.size();
        }
        // Empty elements from a doubled or final '/' are passed over, so ptRoot need not be
        // normalised.
        if (lSlash > lStart) {
            ListO oChild = nullptr;
            BooleanT bFound =
                FSUExcludeGetChildList(&oChild, oExcludeContext, *poList, strRest.substr(lStart, lSlash - lStart).c_str());
            // The parent list is given up only after the child list has been built from it.
            ObjRelease(*poList);
            if (!bFound) {
                return FALSE;
            }
            *poList = oChild;
        }
        lStart = lSlash + 1;
    }
    return TRUE;
}

BooleanT FSUExcludeGetChildList(ListO *poList, void *oExcludeContext, ListO oParentList, const FSUNameT *ptName)
{
    if (poList == nullptr) {
        return FALSE;
    }
    *poList = nullptr;
    if (ContextOf(oExcludeContext) == nullptr || oParentList == nullptr || !ObjCheckType(oParentList, LIST_MAGIC)) {
        return FALSE;
    }
    if (ptName == nullptr) {
        ObjIncRefCount(oParentList);
        *poList = oParentList;
        return TRUE;
    }
    ListO oList = nullptr;
    if (!NewNodeList(&oList)) {
        return FALSE;
    }
    for (ListNodeO oItem = oParentList->oFirst; oItem != nullptr; oItem = oItem->oNext) {
        auto oNode = static_cast<TreeNodeO>(oItem->oData);
        // A recursing node is handed down as it is. With the file entry "*.o" the list inside
        // "/src" holds that node, and so does the list inside "/src/lib".
        if (DataOf(oNode)->bRecurse) {
            ListAddLastItem(oList, oNode);
            continue;
        }
        for (TreeNodeO oChild = oNode->oChild; oChild != nullptr; oChild = oChild->oNext) {
            FSUExcludeDataO oData = DataOf(oChild);
            // Recursing children are taken even if the directory's name does not match, because
            // their own name is meant for entries further down. The others must match the name to
            // lead any deeper.
            if (oData->bRecurse || oData->bAny || NodeMatches(oData, ptName)) {
                ListAddLastItem(oList, oChild);
            }
        }
    }
    // No list means nothing below can be excluded: given a null list, this function returns FALSE
    // again, and so does FSUExcludeExcludedName.
    if (oList->lItemCount == 0) {
        ObjRelease(oList);
        return FALSE;
    }
    *poList = oList;
    return TRUE;
}

BooleanT FSUExcludeExcludedName(void *oExcludeContext, ListO oExclusionList, const FSUNameT *ptName,
                                BooleanT bIsDirectory)
{
    if (ContextOf(oExcludeContext) == nullptr || ptName == nullptr) {
        return FALSE;
    }
    if (oExclusionList == nullptr || !ObjCheckType(oExclusionList, LIST_MAGIC)) {
        return FALSE;
    }
    for (ListNodeO oItem = oExclusionList->oFirst; oItem != nullptr; oItem = oItem->oNext) {
        auto oNode = static_cast<TreeNodeO>(oItem->oData);
        // A recursing node is compared with the entry itself, an ordinary one through its
        // children, since it stands for the directory being listed. The answer covers this entry
        // alone: with "/a/b/" excluded, a file inside b is not reported, so the caller has to stay
        // out of an excluded directory.
        if (DataOf(oNode)->bRecurse) {
            if (NodeExcludes(DataOf(oNode), ptName, bIsDirectory)) {
                return TRUE;
            }
            continue;
        }
        for (TreeNodeO oChild = oNode->oChild; oChild != nullptr; oChild = oChild->oNext) {
            if (NodeExcludes(DataOf(oChild), ptName, bIsDirectory)) {
                return TRUE;
            }
        }
    }
    return FALSE;
}

void FSUExcludeDisplayTree(void *oExcludeContext)
{
    FSUExcludeContextO oContext = ContextOf(oExcludeContext);
    if (oContext != nullptr) {
        TreeWalkWithDepth(oContext->oTree, DisplayNode, nullptr, FALSE);
    }
}
