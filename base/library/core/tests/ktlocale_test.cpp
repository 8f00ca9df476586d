/*
 * ktlocale_test.cpp - locale catalogs against real catalog files in a
 * private home: the entry-line grammar, loading and replacing the main
 * catalog, lookups with their defaults, plug-in catalogs read on a miss,
 * texts that travel with their number, the configured locale at start-up,
 * and the base library's catalog texts served from the catalog.
 */
#include <gtest/gtest.h>

#include <string>
#include <sys/stat.h>
#include <vector>

#include "homefixture.h"
#include "ktlocale.h"
#include "mem.h"
#include "objbase.h"
#include "sysbase.h"

namespace {

// Seven entries count here: 100, 101, 581, 443, 5, 6 and 7. The comment, the blank line, the
// repeated 100 and the line without a leading number add none. A test below expects that number in
// the trace, so adding a valid entry changes it.
const std::string kMainCatalog = "# French texts\n"
                                 "\n"
                                 "100 \"Bonjour\"\n"
                                 "101 \"Au revoir\" trailing words\n"
                                 "100 \"Second text for 100 is ignored\"\n"
                                 "581 \"Sauvegarde terminee\"\n"
                                 "443 \"Edition\"\n"
                                 "no number \"skipped\"\n"
                                 "5 \"" +
                                 std::string(300, 'x') +
                                 "\"\n"
                                 "6 \"after the long line\"\n"
                                 "7 \"no line feed at the end\"";

class LocaleTest : public ::testing::Test {
protected:
    // The home must exist before WriteCatalog builds paths in it. The catalog is written but not
    // loaded, so a test starts with the built-in texts and selects "French" itself.
    void SetUp() override
    {
        StartWithTestHome();
        LocaleSetLocale(nullptr);
        WriteCatalog("French", "locale.ctl", kMainCatalog);
        // The counts are taken last, after the set-up's own allocations, so TearDown compares with
        // the state in which the test body started.
        lObjects = ObjCount();
        lBlocks = MemUsedCount();
    }
    void TearDown() override
    {
        // Dropping the catalog comes before the counts, since texts still cached would show up as
        // blocks left behind.
        LocaleSetLocale(nullptr);
        EXPECT_EQ(ObjCount(), lObjects) << "objects left behind";
        EXPECT_EQ(MemUsedCount(), lBlocks) << "blocks left behind";
        TraceSetCallback(nullptr);
    }
    // The mkdir results are not looked at because the directories may exist from an earlier call.
    // A failed ASSERT_TRUE leaves just this helper, and the test body runs on.
    static void WriteCatalog(const std::string &strLocale, const std::string &strLeaf, const std::string &strText)
    {
        std::string strDir = TestHome() + "/locale/" + strLocale;
        mkdir((TestHome() + "/locale").c_str(), 0755);
        mkdir(strDir.c_str(), 0755);
        ASSERT_TRUE(WriteWholeFile(strDir + "/" + strLeaf, strText));
    }
    static std::string Text(const char *pstrDefault, long lId) { return LocaleGetStaticString(pstrDefault, lId); }
    long lObjects = 0;
    long lBlocks = 0;
};

TEST(LocaleLineTest, EntryLines)
{
    // An entry is digits from the first column, a blank, then anything up to the first quote. The
    // text runs to the next quote without a backslash before it, or to the end of the line, and
    // the backslash stays: a\"b is read as four characters. Numbers go from 1 to the largest
    // 64-bit long; one more is refused, not wrapped.
    struct CaseS {
        const char *pstrLine;
        bool bEntry;
        long lId;
        const char *pstrText;
    } atCases[] = {
        {"1234 \"Hello\"", true, 1234, "Hello"},
        {"01234 \"Hello\"", true, 1234, "Hello"},
        {"12  padded \"Hi\" tail", true, 12, "Hi"},
        {"7 \"a\\\"b\" c\"", true, 7, "a\\\"b"},
        {"8 \"\"", true, 8, ""},
        {"9 \"runs to the end", true, 9, "runs to the end"},
        {"9223372036854775807 \"largest\"", true, 9223372036854775807L, "largest"},
        {"0 \"zero\"", false, 0, nullptr},
        {"000 \"zero\"", false, 0, nullptr},
        {"1234\t\"tab\"", false, 0, nullptr},
        {"1234\"no blank\"", false, 0, nullptr},
        {"1234 no quote", false, 0, nullptr},
        {"-5 \"negative\"", false, 0, nullptr},
        {" 5 \"leading blank\"", false, 0, nullptr},
        {"9223372036854775808 \"too large\"", false, 0, nullptr},
        {"# 1234 \"comment\"", false, 0, nullptr},
        {"", false, 0, nullptr},
    };
    for (const CaseS &tCase : atCases) {
        LocaleEntryT tEntry = {-1, nullptr};
        BooleanT bEntry = LocaleLineIsEntry(&tEntry, tCase.pstrLine);
        EXPECT_EQ(bEntry != FALSE, tCase.bEntry) << tCase.pstrLine;
        if (bEntry) {
            EXPECT_EQ(tEntry.lId, tCase.lId) << tCase.pstrLine;
            EXPECT_STREQ(tEntry.pstrText, tCase.pstrText) << tCase.pstrLine;
            MemFree(tEntry.pstrText);
        } else {
            EXPECT_EQ(tEntry.pstrText, nullptr) << tCase.pstrLine;
        }
    }
}

TEST_F(LocaleTest, CatalogReplacesTextsAndFallsBackToDefaults)
{
    EXPECT_EQ(Text("Hello", 100), "Hello");
    ASSERT_TRUE(LocaleSetLocale("French"));
    EXPECT_TRUE(TraceCapture::Contains("Cached '7' entries from catalog."));

    EXPECT_EQ(Text("Hello", 100), "Bonjour");
    EXPECT_EQ(Text("Goodbye", 101), "Au revoir");
    // The number, blank and quote take 3 characters and the kept text 252, so 255 characters of
    // the line are used. The leftover x's form no entry, and the entry for 6 after them is still
    // found.
    EXPECT_EQ(Text("Long", 5), std::string(252, 'x'));
    EXPECT_EQ(Text("After", 6), "after the long line");
    EXPECT_EQ(Text("Last", 7), "no line feed at the end");
    EXPECT_EQ(Text("Not translated", 102), "Not translated");
    EXPECT_EQ(Text(nullptr, 102), "");
    EXPECT_EQ(Take(LocaleGetString("Hello", 100)), "Bonjour");
    EXPECT_EQ(Take(LocaleGetString(nullptr, 999)), "");
    /* The base library's own texts come from the catalog too. */
    EXPECT_STREQ(SysCatalogText("Release", 443), "Edition");

    char *pstrLocale = nullptr;
    ASSERT_TRUE(LocaleGetLocale(&pstrLocale));
    EXPECT_EQ(Take(pstrLocale), "French");

    /* The built-in texts, by name or without a name. */
    for (const char *pstrBuiltIn : {"English", static_cast<const char *>(nullptr)}) {
        // French is loaded again in each pass; otherwise the second pass would start with the
        // built-in texts and prove nothing.
        ASSERT_TRUE(LocaleSetLocale("French"));
        EXPECT_TRUE(LocaleSetLocale(pstrBuiltIn));
        EXPECT_EQ(Text("Hello", 100), "Hello");
    }
    EXPECT_FALSE(LocaleGetLocale(&pstrLocale));
}

TEST_F(LocaleTest, MissingCatalogKeepsThePreviousTexts)
{
    WriteCatalog("Empty", "locale.ctl", "");
    ASSERT_TRUE(LocaleSetLocale("French"));
    // "english" fails because the built-in name is matched with its case. "../locale/French" fails
    // although that path leads to an existing catalog, so the refusal comes from the name and not
    // from a missing file.
    for (const char *pstrName : {"German", "english", "../locale/French", ".."}) {
        EXPECT_FALSE(LocaleSetLocale(pstrName)) << pstrName;
        char *pstrLocale = nullptr;
        ASSERT_TRUE(LocaleGetLocale(&pstrLocale));
        // The requested name is recorded even when its catalog can't be loaded, so name and texts
        // can disagree: "German" is reported while 100 still gives "Bonjour".
        EXPECT_EQ(Take(pstrLocale), pstrName);
        EXPECT_EQ(Text("Hello", 100), "Bonjour") << pstrName;
    }
    EXPECT_TRUE(TraceCapture::Contains("Failed to find catalog '" + TestHome() + "/locale/German/locale.ctl'"));
    /* An empty catalog is a catalog: every text is the built-in one. */
    EXPECT_TRUE(LocaleSetLocale("Empty"));
    EXPECT_EQ(Text("Hello", 100), "Hello");
}

TEST_F(LocaleTest, PluginCatalogsAreReadOnAMiss)
{
    // The file number is the text number divided by 100000: 100100005 gives 1001. The entry for
    // 100 in this file must not displace the main one.
    WriteCatalog("French", "locale1001.ctl", "100100005 \"Texte du module\"\n100 \"Not the main text\"\n");
    WriteCatalog("French", "locale1000.ctl", "100000005 \"Never read\"\n");
    WriteCatalog("UK English", "locale.ctl", "100 \"Hello there\"\n");
    WriteCatalog("UK English", "locale1001.ctl", "100100005 \"Never read\"\n");

    /* Without a catalog nothing is read. */
    EXPECT_TRUE(LocaleReadPluginLocale(1001));
    EXPECT_EQ(Text("Plug-in text", 100100005), "Plug-in text");

    ASSERT_TRUE(LocaleSetLocale("French"));
    EXPECT_EQ(Text("Plug-in text", 100100005), "Texte du module");
    EXPECT_EQ(Text("Hello", 100), "Bonjour");
    // 100000005 / 100000 is 1000, which is not taken as a plug-in: the file exists, yet the
    // default comes back and the trace doesn't name it.
    EXPECT_EQ(Text("Quotient 1000", 100000005), "Quotient 1000");
    EXPECT_FALSE(TraceCapture::Contains("locale1000.ctl"));
    /* A plug-in without a catalog file: the default, every time. */
    EXPECT_EQ(Text("Unknown plug-in", 100200001), "Unknown plug-in");
    EXPECT_FALSE(LocaleReadPluginLocale(1002));

    /* Under "UK English" plug-in catalogs are skipped, the main one is read. */
    ASSERT_TRUE(LocaleSetLocale("UK English"));
    EXPECT_EQ(Text("Hello", 100), "Hello there");
    EXPECT_EQ(Text("Plug-in text", 100100005), "Plug-in text");
}

TEST_F(LocaleTest, TextsTravelWithTheirNumber)
{
    char *pstrWithId = LocaleCreateStringWithId("Backup complete", 581);
    // The literal is split because a hex escape would take the following digits as part of itself.
    EXPECT_EQ(std::string(pstrWithId), std::string("Backup complete\x7f" "581"));
    EXPECT_EQ(Take(LocaleResolveStringWithId(pstrWithId)), "Backup complete");
    // The number is looked up when the text is resolved, not when it is made, so the same string
    // turns French after the switch.
    ASSERT_TRUE(LocaleSetLocale("French"));
    EXPECT_EQ(Take(LocaleResolveStringWithId(pstrWithId)), "Sauvegarde terminee");
    MemFree(pstrWithId);

    EXPECT_EQ(Take(LocaleCreateStringWithId("", 581)), "");
    EXPECT_EQ(Take(LocaleCreateStringWithId(nullptr, 581)), "");
    struct CaseS {
        std::string strRequest;
        const char *pstrResult;
    } atCases[] = {
        {"Plain text", "Plain text"},
        {"Hello\x7f" "100", "Bonjour"},
        {"Hello\x7f" "100x", "Hello"},
        {"Hello\x7f", "Hello"},
        {"\x7f" "100", "Bonjour"},
    };
    // The number counts only if digits fill the rest: "100x" falls back to the text before the
    // separator. An empty text with a valid number is still looked up.
    for (const CaseS &tCase : atCases) {
        EXPECT_EQ(Take(LocaleResolveStringWithId(tCase.strRequest.c_str())), tCase.pstrResult);
    }
}

TEST_F(LocaleTest, StartUpTakesTheConfiguredCatalog)
{
    EXPECT_EQ(LocaleGetConfiguration(), nullptr);
    mkdir((TestHome() + "/config").c_str(), 0755);
    ASSERT_TRUE(WriteWholeFile(TestHome() + "/config/configure.cfg", "[Locale]\nCatalog = French\n"));
    EXPECT_EQ(Take(LocaleGetConfiguration()), "French");
    EXPECT_TRUE(LocaleInitializeThread(ContextGet()));
    EXPECT_EQ(Text("Hello", 100), "Bonjour");
    // Releasing drops both the loaded texts and the locale name, so the default returns.
    LocaleReleaseThread(ContextGet());
    EXPECT_EQ(Text("Hello", 100), "Hello");
    char *pstrLocale = nullptr;
    EXPECT_FALSE(LocaleGetLocale(&pstrLocale));
    unlink((TestHome() + "/config/configure.cfg").c_str());
}

} // namespace
