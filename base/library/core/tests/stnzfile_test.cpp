/*
 * Checks stanza files end to end: text is written to a file in a temporary directory, the library
 * reads or changes it, and the result is compared with exact expected text. Reading checks go
 * mostly through a one-line-per-stanza dump of the loaded list, while writing checks compare the
 * raw bytes of the file. Because googletest builds a new fixture object per test, tests share no
 * file and can run in any order. Later tests use the cursor on an open file, kill writer processes
 * in mid-update, and save or scan whole lists.
 */
#include <csignal>
#include <cstring>
#include <gtest/gtest.h>
#include <string>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

#include "homefixture.h"
#include "objwrap.h"
#include "stnzfile.h"

namespace {

// Gives each test its own directory and a path in it for test.cfg. The file itself is not created
// here, so a test that needs content must write it first.
class StnzFileTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        StartWithTestHome();
        // A fatal failure in SetUp makes googletest skip the test body, so no test runs with a
        // path built from an empty directory name.
        ASSERT_FALSE(m_tDir.Path().empty());
        m_strPath = m_tDir / "test.cfg";
    }
    // The trace callback is cleared after every test, because a callback left in place would
    // outlive the test that relied on it.
    void TearDown() override { TraceSetCallback(nullptr); }
    TempDir m_tDir;
    std::string m_strPath;
};

/* A stanza list as text: [{category}title] then " keyword=" and values (<text> or ~ for NULL) joined by |. */
std::string Dump(ListO oList)
{
    // Builds the text without taking the list over; the caller still releases it. The stanza
    // pointer is used unchecked, so the list must hold only stanzas. Values are not escaped in the
    // output: a line feed inside a value shows up as a real line feed.
    std::string s;
    for (ListNodeO oNode = oList->oFirst; oNode != nullptr; oNode = oNode->oNext) {
        StnzT *p = ObjGetStanza(oNode->oData);
        if (!s.empty()) {
            s += "\n";
        }
        s += "[";
        if (p->pstrCatagory != nullptr) {
            s += std::string("{") + p->pstrCatagory + "}";
        }
        s += std::string(p->pstrTitle) + "]";
        for (long i = 0; i < p->lKeyCount; ++i) {
            StnzKeyT *pKey = p->apKeys[i];
            s += std::string(" ") + pKey->pstrKeyword + "=";
            // Values are numbered from 1. A key without values prints just " k=", which keeps it
            // distinct from one empty string, " k=<>", and from one NULL, " k=~".
            for (long v = 1; v <= StnzKeyValueCount(pKey); ++v) {
                const char *pstrValue = StnzKeyValue(pKey, v);
                s += (v > 1 ? "|" : "") + (pstrValue != nullptr ? "<" + std::string(pstrValue) + ">" : std::string("~"));
            }
        }
    }
    return s;
}

std::string LoadDump(const std::string &strPath)
{
    // Loads and dumps in one step and frees the list again. A failed load returns a marker text,
    // since an empty file loads successfully and dumps as an empty string.
    ListO oList = nullptr;
    if (!StnzLoadStanzaListFromFile(&oList, strPath.c_str())) {
        return "<load failed>";
    }
    std::string s = Dump(oList);
    ObjRelease(oList);
    return s;
}

/* A stanza of string keys; a value "~" stands for NULL. */
StnzT *MakeStanza(const char *pstrCategory, const char *pstrTitle,
                  const std::vector<std::pair<std::string, std::vector<std::string>>> &vKeys)
{
    // The caller owns the returned stanza. Failures are reported with EXPECT because the ASSERT
    // macros return without a value and so cannot be used in a function that returns a pointer.
    StnzT *pStanza = nullptr;
    EXPECT_TRUE(StnzCreate(&pStanza, pstrCategory, pstrTitle, 0));
    for (auto &[strKeyword, vValues] : vKeys) {
        StnzKeyT *pKey = nullptr;
        EXPECT_TRUE(StnzCreateKey(&pKey, strKeyword.c_str(), 0));
        for (auto &strValue : vValues) {
            // Only a value that is exactly "~" becomes NULL, so this helper cannot make a stanza
            // holding a literal tilde as a whole value.
            EXPECT_TRUE(StnzAddValueToKey(&pKey, strValue == "~" ? nullptr : strValue.c_str()));
        }
        EXPECT_TRUE(StnzAddKeyToStanza(&pStanza, &pKey));
    }
    return pStanza;
}

/* ---- The text format, read ------------------------------------------------- */

TEST_F(StnzFileTest, GrammarOfFixtureFiles)
{
    struct CaseS {
        const char *pstrName;
        std::string strText;
        std::string strDump;
    };
    // In titles, the first colon splits category from title, a ] directly after the [ belongs to
    // the name, and an empty category or title disqualifies the line. In values, unescaped blanks
    // at the ends are trimmed and "!" protects the next character: "! y! " gives " y ", "!n" gives
    // a line feed, and a lone "!" gives an empty string. Nothing between commas means NULL, so
    // "1,,2," has four values, but nothing at all after "=" means no values. The long line keeps 2
    // + 4093 = 4095 characters; its tail is dropped and not read as another line.
    const std::vector<CaseS> atCases = {
        {"titles",
         "  [ Name ] text after\n[cat : ti tle ]\n[a:b:c]\n[]]\n[]:x]\n[ ]\n[]\n[:t]\n[ : t]\n[c: ]\n[x\n",
         "[Name]\n[{cat}ti tle]\n[{a}b:c]\n[]]\n[{]}x]"},
        {"keywords", "[S]\n  Key One  =  a , b \n\tk4\t=\tv\t\n=x\n[bad=1\nno equals here\nx[y=1\n",
         "[S] Key One=<a>|<b> k4=<v> x[y=<1>"},
        {"escapes", "[S]\nk = a!,b , !!x, ! y! ,x!ny,!\nt=a !\nu=!a!\n",
         "[S] k=<a,b>|<!x>|< y >|<x\ny>|<> t=<a > u=<a>"},
        {"value lists", "[S]\na=1,,2,\nb=,\nc= , \nd=x\n", "[S] a=<1>|~|<2>|~ b=~|~ c=~|~ d=<x>"},
        {"empty values", "[S]\nk=\nblank=   \nnull=!\n", "[S] k= blank= null=<>"},
        {"stray lines", "k=before any title\n\n   \n[S]\nx=1\ngarbage line\n[T]\n", "[S] x=<1>\n[T]"},
        {"carriage returns", "[Sec]\r\nKey=V\r\nk2=a\rb\r\n", "[Sec] Key=<V> k2=<ab>"},
        {"no final line feed", "[S]\nk=v", "[S] k=<v>"},
        {"long line", "[S]\nk=" + std::string(4998, 'x') + "\nnext=1\n",
         "[S] k=<" + std::string(4093, 'x') + "> next=<1>"},
        {"empty file", "", ""},
    };
    for (const CaseS &tCase : atCases) {
        // The file is written anew for each case, so no case sees the text of the one before. The
        // case name is added to the failure message because the loop reports the same source line
        // for all of them.
        ASSERT_TRUE(WriteWholeFile(m_strPath, tCase.strText));
        EXPECT_EQ(LoadDump(m_strPath), tCase.strDump) << tCase.pstrName;
    }
}

TEST_F(StnzFileTest, NamesMatchIgnoringCaseAndKeepTheCallersSpelling)
{
    ASSERT_TRUE(WriteWholeFile(m_strPath, "[Cat:Title]\nKey=a,b\n[Title]\nkey=plain\n"));
    StnzKeyT *pKey = nullptr;
    ASSERT_TRUE(StnzLoadKeyFromFile(&pKey, m_strPath.c_str(), "CAT", "tITLE", "KEY"));
    // The file spells it "Key"; the returned key carries the spelling that was asked for. The
    // stanza loaded further down behaves the same way, with "cat" where the file has "Cat".
    EXPECT_STREQ(pKey->pstrKeyword, "KEY");
    EXPECT_STREQ(StnzKeyValue(pKey, 2), "b");
    StnzReleaseKey(&pKey);
    /* No category matches only the stanza without one. */
    ASSERT_TRUE(StnzLoadKeyFromFile(&pKey, m_strPath.c_str(), "", "title", "key"));
    EXPECT_STREQ(StnzKeyValue(pKey, 1), "plain");
    StnzReleaseKey(&pKey);
    EXPECT_FALSE(StnzLoadKeyFromFile(&pKey, m_strPath.c_str(), "Other", "Title", "key"));
    EXPECT_FALSE(StnzLoadKeyFromFile(&pKey, (m_tDir / "missing.cfg").c_str(), nullptr, "Title", "key"));
    // Reading a file that does not exist must not leave a lock file behind as a side effect.
    EXPECT_FALSE(PathExists(m_tDir / "missing.cfg.lck"));

    StnzT *pStanza = nullptr;
    ASSERT_TRUE(StnzLoadStanzaFromFile(&pStanza, m_strPath.c_str(), "cat", "title"));
    EXPECT_STREQ(pStanza->pstrCatagory, "cat");
    EXPECT_EQ(pStanza->lKeyCount, 1);
    StnzRelease(&pStanza);
}

TEST_F(StnzFileTest, LineTestsAndParsers)
{
    char *pstrCategory = nullptr;
    char *pstrTitle = nullptr;
    // Only the first colon splits, so the second stays in the title: "a" and "b : c". Blanks
    // around each part go, and so does the text after the bracket.
    ASSERT_TRUE(StnzLineToTitle(&pstrCategory, &pstrTitle, " [ a : b : c ]x"));
    EXPECT_STREQ(pstrCategory, "a");
    EXPECT_STREQ(pstrTitle, "b : c");
    MemFree(pstrCategory);
    MemFree(pstrTitle);
    // Both pointers were just freed. Clearing them also makes the NULL check on the category below
    // meaningful, as no stale address can remain in it.
    pstrCategory = pstrTitle = nullptr;
    ASSERT_TRUE(StnzLineToTitle(&pstrCategory, &pstrTitle, "[t]"));
    EXPECT_EQ(pstrCategory, nullptr);
    MemFree(pstrTitle);
    EXPECT_FALSE(StnzLineToTitle(&pstrCategory, &pstrTitle, "[:t]"));
    // Passing this test does not mean the line parses: the same "[:t]" is turned down by
    // StnzLineToTitle just above. Code that needs a usable title has to check the parser's result.
    EXPECT_TRUE(StnzLineIsTitle("[:t]")) << "the loose test";
    EXPECT_FALSE(StnzLineIsTitle("x[t]"));

    char *pstrKeyword = nullptr;
    char *pstrArgument = nullptr;
    // The first "=" splits the line. The keyword is trimmed but the argument keeps its blanks and
    // its own "=", since trimming and unescaping values belongs to the later step that splits
    // them.
    ASSERT_TRUE(StnzLineToKeywordAndArgument(&pstrKeyword, &pstrArgument, "  k x  = a=b "));
    EXPECT_STREQ(pstrKeyword, "k x");
    EXPECT_STREQ(pstrArgument, " a=b ");
    MemFree(pstrKeyword);
    MemFree(pstrArgument);
    EXPECT_TRUE(StnzLineIsKey("k="));
    EXPECT_FALSE(StnzLineIsKey(" =k"));
    EXPECT_FALSE(StnzLineIsKey("[k="));
    EXPECT_FALSE(StnzLineIsKey("k"));

    StnzKeyT *pKey = nullptr;
    EXPECT_FALSE(StnzLineToKey(&pKey, "no key here"));
    EXPECT_TRUE(TraceCapture::Contains("Failed to split key line no key here"));
    ASSERT_TRUE(StnzLineToKey(&pKey, "k=,"));
    EXPECT_EQ(StnzKeyValueCount(pKey), 2);
    StnzReleaseKey(&pKey);
}

/* ---- Writing and rewriting ---------------------------------------------------- */

TEST_F(StnzFileTest, RewritesProduceTheSpecifiedText)
{
    // One stanza serves every replace case and the missing file below, since replacing only reads
    // it. It is released once, at the end.
    StnzT *pNew = MakeStanza(nullptr, "S", {{"k", {"new"}}});
    struct CaseS {
        const char *pstrName;
        bool bRemove;
        std::string strBefore;
        std::string strAfter;
    };
    // The first case shows what a replace does to the rest of the file: the new stanza takes the
    // place of [S] and gains an empty line, [s] goes as a duplicate, and the empty lines after [T]
    // stay. Other key lines are rewritten with a trimmed keyword and an untouched argument, so "
    // y = 2 " becomes "y= 2 ", and "junk" is dropped. A removal drops the empty lines as well. It
    // keeps [S:cat], where S is the category and not the title.
    const std::vector<CaseS> atCases = {
        {"replace the first of two, drop the second", false,
         "lead=1\n[S]\nk=old\n[T]\nx=1\n\n\n[s]\nk=old2\n[U]\n  y = 2 \njunk\n",
         "lead=1\n[S]\nk=new\n\n[T]\nx=1\n\n\n[U]\ny= 2 \n"},
        {"replace a missing stanza: appended after an empty line", false, "[T]\nx=1\n",
         "[T]\nx=1\n\n[S]\nk=new\n\n"},
        {"replace in an empty file", false, "", "[S]\nk=new\n\n"},
        {"replace below keys without stanza", false, "a=1\n", "a=1\n[S]\nk=new\n\n"},
        {"remove every copy, no empty lines left", true,
         "lead=1\n\n[S]\nk=old\n\n[T]\nx=1\njunk\n\n[s]\nk=2\n[S:cat]\nc=1\n", "lead=1\n[T]\nx=1\n[S:cat]\nc=1\n"},
    };
    for (const CaseS &tCase : atCases) {
        ASSERT_TRUE(WriteWholeFile(m_strPath, tCase.strBefore));
        BooleanT bOk = tCase.bRemove ? StnzRemoveStanzaFromFile(nullptr, "S", m_strPath.c_str())
                                     : StnzReplaceStanzaInFile(pNew, m_strPath.c_str());
        EXPECT_TRUE(bOk) << tCase.pstrName;
        EXPECT_EQ(ReadWholeFile(m_strPath), tCase.strAfter) << tCase.pstrName;
        // The new text is built in the ".new" file, which must be gone after a successful update.
        // The ".lck" file, in contrast, stays in place.
        EXPECT_FALSE(PathExists(m_strPath + ".new")) << tCase.pstrName;
        EXPECT_TRUE(PathExists(m_strPath + ".lck")) << tCase.pstrName;
    }
    /* A missing file is created by an update. */
    std::string strMissing = m_tDir / "created.cfg";
    ASSERT_TRUE(StnzReplaceStanzaInFile(pNew, strMissing.c_str()));
    EXPECT_EQ(ReadWholeFile(strMissing), "[S]\nk=new\n\n");
    StnzRelease(&pNew);
}

TEST_F(StnzFileTest, ValuesAndNamesSurviveRepeatedRewrites)
{
    /* A keyword read with a "!" in it is copied as it stands, so it never gains escapes. */
    ASSERT_TRUE(WriteWholeFile(m_strPath, "[Keep]\na!b=x\n"));
    // Each value needs different treatment on writing: "!" and "," get a "!" in front, as do
    // blanks at either end, and a line feed becomes "!n". The "~" turns into NULL and is written
    // as nothing between two commas.
    StnzT *pOther = MakeStanza("c", "Other", {{"a!b", {"!", ",", " lead", "trail ", "line\nfeed", "~", "a!b"}}});
    // Ten rounds expose anything that grows by a little each time. If the keyword "a!b" were
    // escaped on every copy, or another empty line added, the exact text below would no longer
    // match.
    for (int i = 0; i < 10; ++i) {
        ASSERT_TRUE(StnzReplaceStanzaInFile(pOther, m_strPath.c_str()));
    }
    EXPECT_EQ(LoadDump(m_strPath),
              "[Keep] a!b=<x>\n[{c}Other] a!b=<!>|<,>|< lead>|<trail >|<line\nfeed>|~|<a!b>");
    EXPECT_EQ(ReadWholeFile(m_strPath),
              "[Keep]\na!b=x\n\n[c:Other]\na!b=!!,!,,! lead,trail! ,line!nfeed,,a!!b\n\n");
    StnzRelease(&pOther);

    /* A key whose only value is NULL is written bare and reads back without values. */
    StnzT *pBare = MakeStanza(nullptr, "Bare", {{"k", {"~"}}});
    ASSERT_TRUE(StnzReplaceStanzaInFile(pBare, m_strPath.c_str()));
    StnzRelease(&pBare);
    StnzKeyT *pKey = nullptr;
    ASSERT_TRUE(StnzLoadKeyFromFile(&pKey, m_strPath.c_str(), nullptr, "Bare", "k"));
    // The written line is "k=", and that reads as no values, so a single NULL does not survive the
    // round trip as a NULL.
    EXPECT_EQ(StnzKeyValueCount(pKey), 0);
    StnzReleaseKey(&pKey);
}

TEST_F(StnzFileTest, NamesAndLinesThatCannotReadBackAreRefused)
{
    const std::string strBefore = "[Keep]\nx=1\n";
    struct CaseS {
        const char *pstrCategory;
        const char *pstrTitle;
        std::string strKeyword;
        std::string strValue;
    };
    // Written as they stand, such names would read back as something else: keyword "a=b" would
    // split at its own "=", " S" would lose its blank, category "c:d" would split at its first
    // colon, and a line feed would end the line early. In the last case the value alone fills
    // STNZ_LINE_MAX, so "k=" pushes the line two characters over.
    const std::vector<CaseS> atCases = {
        {nullptr, "S", "a=b", "v"},   {nullptr, "S", "a,b", "v"},  {nullptr, "S", "ab!", "v"},
        {nullptr, "S", " a", "v"},    {nullptr, "S", "a ", "v"},   {nullptr, "S", "[a", "v"},
        {nullptr, "S", "a\nb", "v"},  {nullptr, "S", "a\rb", "v"}, {nullptr, "a]b", "k", "v"},
        {"c:d", "S", "k", "v"},       {nullptr, " S", "k", "v"},   {nullptr, "S\n", "k", "v"},
        {nullptr, "S", "k", std::string(STNZ_LINE_MAX, 'v')},
    };
    for (const CaseS &tCase : atCases) {
        ASSERT_TRUE(WriteWholeFile(m_strPath, strBefore));
        StnzT *pStanza = MakeStanza(tCase.pstrCategory, tCase.pstrTitle, {{tCase.strKeyword, {tCase.strValue}}});
        EXPECT_FALSE(StnzReplaceStanzaInFile(pStanza, m_strPath.c_str())) << tCase.strKeyword << " " << tCase.pstrTitle;
        EXPECT_FALSE(StnzAddStanzaToFile(pStanza, m_strPath.c_str()));
        // A refusal must come without damage: the file still holds its old bytes after both the
        // replace and the append, and no half-written ".new" file is left.
        EXPECT_EQ(ReadWholeFile(m_strPath), strBefore);
        EXPECT_FALSE(PathExists(m_strPath + ".new"));
        StnzRelease(&pStanza);
    }
    /* The longest line that fits is written and read back whole. */
    std::string strLongest(STNZ_LINE_MAX - 2, 'v');
    // The "k=" takes two characters, so this line is exactly STNZ_LINE_MAX long.
    StnzT *pStanza = MakeStanza(nullptr, "S", {{"k", {strLongest}}});
    ASSERT_TRUE(StnzReplaceStanzaInFile(pStanza, m_strPath.c_str()));
    StnzRelease(&pStanza);
    EXPECT_EQ(LoadDump(m_strPath), "[Keep] x=<1>\n[S] k=<" + strLongest + ">");
    /* A list holding a stanza that cannot be written is not saved at all. */
    ListO oList = nullptr;
    ASSERT_TRUE(StnzLoadStanzaListFromFile(&oList, m_strPath.c_str()));
    // A list in memory accepts a keyword that cannot be written. The check comes at saving, and
    // one bad key then blocks the save of the good stanzas too.
    ASSERT_TRUE(StnzListSetKeywordFromString(oList, nullptr, "Keep", "bad=key", "v", FALSE));
    const std::string strSaved = ReadWholeFile(m_strPath);
    EXPECT_FALSE(StnzSaveStanzaListToFile(oList, m_strPath.c_str()));
    EXPECT_EQ(ReadWholeFile(m_strPath), strSaved);
    ObjRelease(oList);
}

TEST_F(StnzFileTest, AppendAddsOnlyNewStanzasOnAFreshLine)
{
    ASSERT_TRUE(WriteWholeFile(m_strPath, "[Old]\nx=1"));
    // "OLD" differs from the stanza in the file only by case, which counts as the same name, so
    // the append is refused. The key y=2 is not merged into the existing stanza either.
    StnzT *pOld = MakeStanza(nullptr, "OLD", {{"y", {"2"}}});
    EXPECT_FALSE(StnzAddStanzaToFile(pOld, m_strPath.c_str()));
    EXPECT_EQ(ReadWholeFile(m_strPath), "[Old]\nx=1");
    StnzT *pNew = MakeStanza("c", "New", {{"y", {"2"}}});
    ASSERT_TRUE(StnzAddStanzaToFile(pNew, m_strPath.c_str()));
    // The old text ended without a line feed, so one is put in first; otherwise the title would be
    // glued to "x=1" and lost as part of its value. Unlike a replace, an append adds no empty line
    // in front.
    EXPECT_EQ(ReadWholeFile(m_strPath), "[Old]\nx=1\n[c:New]\ny=2\n\n");
    EXPECT_FALSE(StnzAddStanzaToFile(pNew, m_strPath.c_str()));

    /* Append mode takes appends only; read and update files refuse them. */
    StnzFileO o = nullptr;
    ASSERT_TRUE(StnzOpenFile(&o, m_strPath.c_str(), STNZ_MODE_READ));
    EXPECT_FALSE(StnzFileAppendStanza(o, pNew));
    EXPECT_FALSE(StnzFileWriteStanza(o, pNew));
    EXPECT_EQ(StnzFileOpenMode(o), STNZ_MODE_READ);
    EXPECT_TRUE(StnzCloseFile(&o));
    ASSERT_TRUE(StnzOpenFile(&o, m_strPath.c_str(), STNZ_MODE_UPDATE));
    EXPECT_FALSE(StnzFileAppendStanza(o, pNew));
    EXPECT_FALSE(StnzFileWriteStanza(o, pNew)) << "no rewrite under way";
    EXPECT_TRUE(StnzCloseFile(&o));
    EXPECT_FALSE(StnzOpenFile(&o, m_strPath.c_str(), 514)) << "a mode that would empty the file";
    EXPECT_EQ(StnzFileOpenMode(nullptr), -1);
    StnzRelease(&pOld);
    StnzRelease(&pNew);
}

/* ---- The cursor ---------------------------------------------------------------- */

TEST_F(StnzFileTest, CursorSearchesAndFailedSearchesLeaveItAlone)
{
    // The layout matters for the steps below: k occurs in [A] and [c:B], j only in [A], and [C]
    // has no keys.
    ASSERT_TRUE(WriteWholeFile(m_strPath, "top=0\n[A]\nk=1\nj=2\n[c:B]\nk=3\n[C]\n"));
    StnzFileO o = nullptr;
    ASSERT_TRUE(StnzOpenFile(&o, m_strPath.c_str(), STNZ_MODE_READ));
    char *pstrA = nullptr;
    char *pstrB = nullptr;
    EXPECT_FALSE(StnzCurrentTitle(&pstrA, &pstrB, o));

    /* A key line before any title belongs to no stanza. */
    ASSERT_TRUE(StnzFindKeyword(o, "TOP"));
    EXPECT_FALSE(StnzCurrentTitle(&pstrA, &pstrB, o));
    ASSERT_TRUE(StnzCurrentKeyword(&pstrA, o));
    // The file has "top"; the cursor reports the keyword as the search spelled it. Titles found by
    // way of a keyword search come in the file's spelling instead, as checked next.
    EXPECT_STREQ(pstrA, "TOP");
    MemFree(pstrA);

    /* The next key line of that keyword, in any stanza; the stanza as the file spells it. */
    ASSERT_TRUE(StnzFindKeyword(o, "k"));
    ASSERT_TRUE(StnzFindKeyword(o, "k"));
    // The first search stopped at k=1 in [A] and the second moved on to k=3, so the current stanza
    // changed without a stanza search.
    ASSERT_TRUE(StnzCurrentTitle(&pstrA, &pstrB, o));
    EXPECT_STREQ(pstrA, "c");
    EXPECT_STREQ(pstrB, "B");
    MemFree(pstrA);
    MemFree(pstrB);
    ASSERT_TRUE(StnzCurrentArgument(&pstrA, o));
    EXPECT_STREQ(pstrA, "3");
    MemFree(pstrA);

    /* Failed searches keep the position and the cursor. */
    fpos_t tBefore;
    ASSERT_TRUE(FileStreamGetOffset(&tBefore, o->FD));
    long lBefore = ftell(o->FD->pfInput);
    EXPECT_FALSE(StnzFindKeyword(o, "k"));
    EXPECT_FALSE(StnzFindStanza(o, nullptr, "Missing"));
    // j exists in [A], but the cursor is in [c:B], and this search does not leave the current
    // stanza.
    EXPECT_FALSE(StnzFindKeywordInStanza(o, "j"));
    EXPECT_EQ(ftell(o->FD->pfInput), lBefore);
    ASSERT_TRUE(StnzCurrentKeyword(&pstrA, o));
    EXPECT_STREQ(pstrA, "k");
    MemFree(pstrA);

    /* Stanza by stanza, key by key. */
    ASSERT_TRUE(StnzFindStanza(o, nullptr, "a"));
    // The stanza search has gone back to [A], which lies before the old position. The cursor is
    // now on the title, so the first step reaches k and the second j.
    ASSERT_TRUE(StnzFindNextKeyword(o));
    ASSERT_TRUE(StnzFindNextKeyword(o));
    ASSERT_TRUE(StnzCurrentKeyword(&pstrA, o));
    EXPECT_STREQ(pstrA, "j");
    MemFree(pstrA);
    EXPECT_FALSE(StnzFindNextKeyword(o)) << "the next line is a title";
    StnzT *pStanza = nullptr;
    ASSERT_TRUE(StnzLoadCurrentStanza(&pStanza, o));
    // Both keys are loaded although the cursor already stood on the last one: loading covers the
    // whole stanza, not the rest of it.
    EXPECT_EQ(pStanza->lKeyCount, 2);
    StnzRelease(&pStanza);
    ASSERT_TRUE(StnzFindNextStanza(o));
    ASSERT_TRUE(StnzFindNextStanza(o));
    ASSERT_TRUE(StnzLoadCurrentStanza(&pStanza, o));
    EXPECT_STREQ(pStanza->pstrTitle, "C");
    EXPECT_EQ(pStanza->lKeyCount, 0);
    StnzRelease(&pStanza);
    EXPECT_FALSE(StnzFindNextStanza(o));

    /* Finding the current stanza again goes back to its first key. */
    ASSERT_TRUE(StnzFindStanza(o, "C", "b"));
    ASSERT_TRUE(StnzFindNextKeyword(o));
    ASSERT_TRUE(StnzFindStanza(o, "c", "B"));
    ASSERT_TRUE(StnzFindKeywordInStanza(o, "K"));
    StnzKeyT *pKey = nullptr;
    ASSERT_TRUE(StnzLoadCurrentKey(&pKey, o));
    EXPECT_STREQ(pKey->pstrKeyword, "K");
    StnzReleaseKey(&pKey);

    // Rewinding drops the current stanza and keyword along with the position, so nothing is
    // current until the next search.
    ASSERT_TRUE(StnzRewindFile(o));
    EXPECT_FALSE(StnzCurrentKeyword(&pstrA, o));
    EXPECT_FALSE(StnzLoadCurrentStanza(&pStanza, o));
    EXPECT_EQ(pStanza, nullptr);
    EXPECT_TRUE(StnzCloseFile(&o));
    EXPECT_EQ(o, nullptr);
    // Closing sets the handle to NULL, so a second close gets a NULL handle and reports failure.
    EXPECT_FALSE(StnzCloseFile(&o));
    EXPECT_FALSE(StnzFindNextStanza(nullptr));
    EXPECT_TRUE(TraceCapture::Contains("Invalid file pointer"));
}

/* ---- Crashes, concurrency and lists ----------------------------------------------- */

TEST_F(StnzFileTest, WriterKilledMidRewriteLeavesTheOriginal)
{
    const std::string strOriginal = "[A]\nk=1\n\n[B]\nk=2\n";
    ASSERT_TRUE(WriteWholeFile(m_strPath, strOriginal));
    int aiPipe[2];
    // The pipe tells the parent when the child has reached the middle of its rewrite. A fixed
    // sleep could fire the kill too early or too late.
    ASSERT_EQ(pipe(aiPipe), 0);
    pid_t tPid = fork();
    if (tPid == 0) {
        close(aiPipe[0]);
        StnzFileO o = nullptr;
        StnzT *pStanza = MakeStanza(nullptr, "A", {{"k", {"partial"}}});
        // The flush matters: without it the stanza could still sit in the child's stdio buffer,
        // vanish with the process, and leave the ".new" file empty for the check below.
        bool bOk = StnzOpenFile(&o, m_strPath.c_str(), STNZ_MODE_UPDATE) && FileStreamStartRewrite(o->FD) &&
                   StnzFileWriteStanza(o, pStanza) && fflush(o->FD->pfOutput) == 0;
        (void)!write(aiPipe[1], bOk ? "y" : "n", 1);
        // The child waits here with the rewrite open until it is killed. Should it ever wake,
        // _exit ends it without running the parent's test code or exit handlers.
        pause();
        _exit(0);
    }
    // With the parent's write end closed, the read returns 0 if the child dies before reporting,
    // instead of blocking forever.
    close(aiPipe[1]);
    char c = 0;
    ASSERT_EQ(read(aiPipe[0], &c, 1), 1);
    close(aiPipe[0]);
    ASSERT_EQ(c, 'y');
    EXPECT_EQ(ReadWholeFile(m_strPath + ".new"), "[A]\nk=partial\n\n");
    // SIGKILL cannot be caught, so the child gets no chance to close or tidy its files. Waiting
    // for it ensures it is gone before the files are examined.
    kill(tPid, SIGKILL);
    int iStatus = 0;
    waitpid(tPid, &iStatus, 0);
    ASSERT_TRUE(WIFSIGNALED(iStatus));

    EXPECT_EQ(ReadWholeFile(m_strPath), strOriginal);
    EXPECT_EQ(LoadDump(m_strPath), "[A] k=<1>\n[B] k=<2>");
    /* The next update clears the abandoned rewrite. */
    StnzFileO o = nullptr;
    ASSERT_TRUE(StnzOpenFile(&o, m_strPath.c_str(), STNZ_MODE_UPDATE));
    // Opening for update is enough to remove the leftover; no stanza has been written yet.
    EXPECT_FALSE(PathExists(m_strPath + ".new"));
    EXPECT_TRUE(StnzCloseFile(&o));

    /* Writers killed at random points of their rewrites leave one whole version or another. */
    StnzT *apVersions[2] = {MakeStanza(nullptr, "A", {{"k", {std::string(3000, 'a')}}}),
                            MakeStanza(nullptr, "A", {{"k", {std::string(10, 'b')}}})};
    // The versions differ greatly in length, 3000 against 10 characters, so a mixture of old and
    // new text could match neither dump.
    const std::string astrDumps[2] = {"[A] k=<" + std::string(3000, 'a') + ">\n[B] k=<2>",
                                      "[A] k=<" + std::string(10, 'b') + ">\n[B] k=<2>"};
    for (int iRound = 0; iRound < 4; ++iRound) {
        pid_t tWriter = fork();
        if (tWriter == 0) {
            for (long i = 0;; ++i) {
                StnzReplaceStanzaInFile(apVersions[i % 2], m_strPath.c_str());
            }
        }
        // The writer gets 20, 35, 50 and then 65 milliseconds before the kill, to vary the point
        // at which it is hit.
        usleep(20000 + 15000 * iRound);
        kill(tWriter, SIGKILL);
        waitpid(tWriter, &iStatus, 0);
        std::string strDump = LoadDump(m_strPath);
        // The original text is accepted as well, because the writer may be killed before its first
        // replace is complete.
        EXPECT_TRUE(strDump == astrDumps[0] || strDump == astrDumps[1] || strDump == "[A] k=<1>\n[B] k=<2>")
            << strDump.substr(0, 80);
    }
    StnzRelease(&apVersions[0]);
    StnzRelease(&apVersions[1]);
}

TEST_F(StnzFileTest, AddKeyToFileTakesTheKeyOver)
{
    ASSERT_TRUE(WriteWholeFile(m_strPath, "[S]\nk=1\nj=2\n"));
    StnzKeyT *pKey = nullptr;
    ASSERT_TRUE(StnzCreateKeyFromString(&pKey, "K", "3"));
    ASSERT_TRUE(StnzAddKeyToFile(m_strPath.c_str(), nullptr, "s", &pKey, FALSE));
    // The key was handed over and the pointer cleared, so the caller must not release it. That
    // also lets the same variable be used for the next key.
    EXPECT_EQ(pKey, nullptr);
    /* The stanza is written back as the caller spells it. */
    EXPECT_EQ(LoadDump(m_strPath), "[s] k=<1> j=<2> K=<3>");
    ASSERT_TRUE(StnzCreateKeyFromString(&pKey, "k", "4"));
    // TRUE replaces: both k=1 and K=3 go, as they match ignoring case, and k=4 is added at the
    // end. With FALSE, above, the new key simply joined the existing one.
    ASSERT_TRUE(StnzAddKeyToFile(m_strPath.c_str(), nullptr, "S", &pKey, TRUE));
    EXPECT_EQ(LoadDump(m_strPath), "[S] j=<2> k=<4>");
    ASSERT_TRUE(StnzCreateKeyFromString(&pKey, "n", "5"));
    ASSERT_TRUE(StnzAddKeyToFile(m_strPath.c_str(), "c", "New", &pKey, TRUE));
    EXPECT_EQ(LoadDump(m_strPath), "[S] j=<2> k=<4>\n[{c}New] n=<5>");
}

TEST_F(StnzFileTest, ListsLoadSaveAndScan)
{
    ASSERT_TRUE(WriteWholeFile(m_strPath, "junk\n[A]\nk=1\n[a]\nk=2\n"));
    StnzDynamicListO oDynamic = nullptr;
    ASSERT_TRUE(StnzLoadDynamicStanzaListFromFile(&oDynamic, m_strPath.c_str()));
    EXPECT_EQ(Dump(oDynamic->oStnzList), "[A] k=<1>\n[a] k=<2>");
    ASSERT_TRUE(StnzListSetKeywordFromString(oDynamic->oStnzList, "x", "New", "v", "a b", FALSE));
    // No path is passed; the dynamic list remembers the file it was loaded from. [A] and [a] are
    // both still in it, so loading does not merge stanzas of equal name.
    ASSERT_TRUE(StnzSaveDynamicStanzaListToFile(oDynamic));
    EXPECT_EQ(ReadWholeFile(m_strPath), "[A]\nk=1\n\n[a]\nk=2\n\n[x:New]\nv=a b\n\n");
    ObjRelease(oDynamic);
    EXPECT_FALSE(StnzSaveDynamicStanzaListToFile(nullptr));

    /* Items that are not stanzas are skipped; the old content, junk included, is gone. */
    ListO oMixed = ListNewFromPool(0, MemGetDefaultPoolId());
    ObjStringO oText = ObjStringNew("not a stanza");
    ObjStanzaO oStanza = ObjStanzaNew(MakeStanza(nullptr, "Only", {}));
    ASSERT_TRUE(ListPushLastItem(oMixed, &oText));
    ASSERT_TRUE(ListPushLastItem(oMixed, &oStanza));
    ASSERT_TRUE(StnzSaveStanzaListToFile(oMixed, m_strPath.c_str()));
    // A stanza without keys is still written, as its title and an empty line.
    EXPECT_EQ(ReadWholeFile(m_strPath), "[Only]\n\n");
    ObjRelease(oMixed);

    /* Scans: lock files, abandoned rewrites and directories are never read. */
    TempDir tScan;
    ASSERT_TRUE(WriteWholeFile(tScan / "a.cfg", "[A]\n"));
    ASSERT_TRUE(WriteWholeFile(tScan / "a.cfg.lck", ""));
    ASSERT_TRUE(WriteWholeFile(tScan / "a.cfg.new", "[Half"));
    ASSERT_TRUE(WriteWholeFile(tScan / "a.cfgx", "[X]\n"));
    ASSERT_TRUE(WriteWholeFile(tScan / "b.txt", "[B]\n"));
    ASSERT_EQ(mkdir((tScan / "map").c_str(), 0755), 0);
    struct CaseS {
        const char *pstrExtension;
        long lLists;
    };
    // Without an extension three files count: a.cfg, a.cfgx and b.txt. ".cfg" must match the end
    // of the name, which leaves out a.cfgx. No match at all is a success with an empty list,
    // whereas a missing directory, below, is a failure.
    for (const CaseS &tCase : std::vector<CaseS>{{".cfg", 1}, {nullptr, 3}, {"", 3}, {".none", 0}}) {
        ListO oLists = nullptr;
        ASSERT_TRUE(StnzScanDirForStnzLists(&oLists, tScan.Path().c_str(), tCase.pstrExtension, FALSE));
        long lCount = 0;
        ListGetItemCount(oLists, &lCount);
        EXPECT_EQ(lCount, tCase.lLists) << (tCase.pstrExtension != nullptr ? tCase.pstrExtension : "(null)");
        ObjRelease(oLists);
    }
    ListO oLists = nullptr;
    EXPECT_FALSE(StnzScanDirForStnzLists(&oLists, (tScan / "missing").c_str(), nullptr, TRUE));
    EXPECT_FALSE(StnzScanDirForStnzLists(nullptr, tScan.Path().c_str(), nullptr, TRUE));
    EXPECT_TRUE(TraceCapture::Contains("StnzScanDirForStnzLists() - bad params"));
}

} // namespace
