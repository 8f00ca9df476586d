/*
 * guipit_test.cpp - the plug-in information cache in a private home: the
 * files an update writes against golden bytes, the method, default-method
 * and icon look-ups as tables, the merge of remote icon rules into the
 * local information (and that a failed merge on a full file system keeps
 * the originals), hostile names and counts from another machine, locale
 * files, confirmation texts and the plug-in check.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <climits>
#include <string>
#include <sys/stat.h>
#include <vector>

#include "guipit.h"
#include "homefixture.h"
#include "ktplugin.h"
#include "objserial.h"
#include "objwrap.h"
#include "strbase.h"
#include "sysbase.h"
#include "tracecapture.h"

namespace {

// The golden files sit here under the cache file's own name with "pit-" in front, so PitMethods is
// compared with pit-PitMethods.
const std::string kFixtures = KT_GUI_FIXTURES;

// A null text stays null, so a table row can leave a string field absent instead of empty. Any
// other text becomes a pool copy that does not depend on the row it came from.
char *Dup(const char *p)
{
    return p != nullptr ? StrDuplicateIntoPool(p, MemGetDefaultPoolId()) : nullptr;
}

// One method rule as a table row. A -1 in a key field matches any value: in the Methods test a
// rule with lKey1 -1 is found for key 3 as well as for key 4. lLevel is the lowest level that gets
// the method, and lCondition -1 puts no condition on it.
struct MethodRuleT {
    long lLevel, lKey1, lPlugin, lKey3, lKey4, lCondition;
    const char *pstrName, *pstrHelp, *pstrExtra, *pstrService;
    long lId;
    bool bConfirm;
};

// One icon rule as a table row, with -1 again matching any value. The row {4, -1, 2, -1, 102}
// gives icon 102 for node type 4 with second key 2, whatever the other two keys are.
struct IconRuleT {
    long lNodeType, lKey1, lKey2, lKey3, lIconId;
};

// One help or locale file. The byte count is kept apart from the data so that a test can announce
// a size that the data does not have.
struct FileT {
    std::string strName;
    std::vector<const char *> vComponents;
    std::string strData;
    long lByteCount = -2; /* -2: the data's size */
};

/* The rules of the golden files (pitgolden.py lays out the same). */
const std::vector<MethodRuleT> kGoldenMethods = {
    {0, -1, 7, -1, -1, -1, "Default", nullptr, nullptr, "Backup Service", 3, false},
    {0, -1, 7, -1, -1, -1, "Backup Now", "backup.html", "x", "Backup Service", 3, true},
    {2, 5, 7, -1, -1, 1, "Restore", nullptr, nullptr, "Restore Service", 4, false},
};
// The two rules do not overlap in the look-ups made here: the first needs key 1 to be 1 for any
// node type, the second needs node type 4 and key 2 to be 2.
const std::vector<IconRuleT> kGoldenIcons = {{-1, 1, -1, -1, 101}, {4, -1, 2, -1, 102}};

// Builds the rule list in table order, which the tests rely on: apart from the default's method,
// which is moved to the front, PitGetMethods is expected to answer in this order. The caller owns
// the list.
ListO MethodRules(const std::vector<MethodRuleT> &v)
{
    ListO o = ListNewFromPool(PIT_METHOD_RULE_MAGIC, MemGetDefaultPoolId());
    for (const MethodRuleT &r : v) {
        PitMethodRuleO p = ObjNew(PitMethodRuleS, PIT_METHOD_RULE_MAGIC, PIT_METHOD_RULE_DESCRIPTOR, nullptr,
                                  MemGetDefaultPoolId());
        p->lMinimumLevel = r.lLevel;
        p->lKey1 = r.lKey1;
        p->lPluginId = r.lPlugin;
        p->lKey3 = r.lKey3;
        p->lKey4 = r.lKey4;
        p->eCondition = r.lCondition;
        p->pstrMethodName = Dup(r.pstrName);
        p->pstrHelpRef = Dup(r.pstrHelp);
        p->pstrExtra = Dup(r.pstrExtra);
        p->pstrService = Dup(r.pstrService);
        p->lMethodId = r.lId;
        p->bConfirm = r.bConfirm ? TRUE : FALSE;
        ListPushLastItem(o, &p);
    }
    return o;
}

// The rule is filled by one assignment without field names, so the values must stand in the order
// in which PitIconRuleS declares its fields: node type, the three keys, icon id.
ListO IconRules(const std::vector<IconRuleT> &v)
{
    ListO o = ListNewFromPool(PIT_ICON_RULE_MAGIC, MemGetDefaultPoolId());
    for (const IconRuleT &r : v) {
        PitIconRuleO p = ObjNew(PitIconRuleS, PIT_ICON_RULE_MAGIC, PIT_ICON_RULE_DESCRIPTOR, nullptr,
                                MemGetDefaultPoolId());
        *p = {static_cast<int32_t>(r.lNodeType), static_cast<int32_t>(r.lKey1), static_cast<int32_t>(r.lKey2),
              static_cast<int32_t>(r.lKey3), static_cast<int32_t>(r.lIconId)};
        ListPushLastItem(o, &p);
    }
    return o;
}

// Builds the file list that serves both as an update's help files and as the direct argument of
// PitUpdateLocaleFiles. The caller owns it, unless it is hung into an information object that is
// released as a whole.
ListO Files(const std::vector<FileT> &v)
{
    ListO o = ListNewFromPool(PIT_FILE_MAGIC, MemGetDefaultPoolId());
    for (const FileT &f : v) {
        PitFileO p = ObjNew(PitFileS, PIT_FILE_MAGIC, PIT_FILE_DESCRIPTOR, nullptr, MemGetDefaultPoolId());
        p->pstrName = Dup(f.strName.c_str());
        p->oComponents = ListNewFromPool(OBJ_STRING_MAGIC, MemGetDefaultPoolId());
        // A null component still gets its string object, so the code under test meets a list entry
        // without text and not a shorter list.
        for (const char *c : f.vComponents) {
            ObjStringO s = ObjStringNew(c);
            ListPushLastItem(p->oComponents, &s);
        }
        // The announced count can differ from the real size: "abc" with 99 gives lByteCount 99
        // while tData.lSize is 3.
        p->lByteCount = f.lByteCount == -2 ? static_cast<int32_t>(f.strData.size()) : f.lByteCount;
        // Empty data leaves tData as ObjNew made it, so there is no allocation of zero bytes.
        if (!f.strData.empty()) {
            p->tData.pData = MemAllocateFromPool(f.strData.size(), MemGetDefaultPoolId());
            memcpy(p->tData.pData, f.strData.data(), f.strData.size());
            p->tData.lSize = static_cast<long>(f.strData.size());
        }
        ListPushLastItem(o, &p);
    }
    return o;
}

/* A PIT_UPDATE carrying the serialized information. */
void *MakeUpdate(long lVersion, const std::vector<MethodRuleT> &vMethods, const std::vector<IconRuleT> &vIcons,
                 const std::vector<std::pair<long, std::string>> &vIconFiles = {},
                 const std::vector<FileT> &vHelp = {}, long lIconByteDelta = 0)
{
    // The information is built as an object tree first and then flattened, because an update
    // carries it only as serialized bytes. That also lets a test damage those bytes before they
    // are read.
    PitInfoO oInfo = ObjNew(PitInfoS, PIT_INFO_MAGIC, PIT_INFO_DESCRIPTOR, nullptr, MemGetDefaultPoolId());
    oInfo->lVersion = static_cast<int32_t>(lVersion);
    oInfo->oIconRules = IconRules(vIcons);
    oInfo->oMethodRules = MethodRules(vMethods);
    oInfo->oIcons = ListNewFromPool(PIT_ICON_MAGIC, MemGetDefaultPoolId());
    for (const auto &[lId, strData] : vIconFiles) {
        PitIconO p = ObjNew(PitIconS, PIT_ICON_MAGIC, PIT_ICON_DESCRIPTOR, nullptr, MemGetDefaultPoolId());
        p->lIconId = static_cast<int32_t>(lId);
        // The delta makes the announced count wrong on purpose: "12345" with delta 1 announces 6
        // bytes and carries 5.
        p->lByteCount = static_cast<int32_t>(strData.size() + lIconByteDelta);
        p->tData.pData = MemAllocateFromPool(strData.size(), MemGetDefaultPoolId());
        memcpy(p->tData.pData, strData.data(), strData.size());
        p->tData.lSize = static_cast<long>(strData.size());
        ListPushLastItem(oInfo->oIcons, &p);
    }
    oInfo->oHelpFiles = Files(vHelp);
    // The size has to be known before the buffer can be made. The same variable goes into the
    // serializer by address, and its value after the call is the length the update carries.
    long lSize = ObjSerializedSize(oInfo);
    std::vector<char> v(static_cast<size_t>(lSize));
    ObjSerializeToMemory(oInfo, v.data(), &lSize);
    // From here on only the bytes matter. Releasing the tree now keeps the object count of the
    // fixture balanced.
    ObjRelease(oInfo);
    PitUpdateO oUpdate = ObjNew(PitUpdateS, PIT_UPDATE_MAGIC, PIT_UPDATE_DESCRIPTOR, nullptr, MemGetDefaultPoolId());
    // The bytes move from the local vector into pool memory because the update outlives this
    // function and the vector does not.
    oUpdate->tInfo.pData = MemAllocateFromPool(v.size(), MemGetDefaultPoolId());
    memcpy(oUpdate->tInfo.pData, v.data(), v.size());
    oUpdate->tInfo.lSize = lSize;
    return oUpdate;
}

// Takes over the update and releases it whether or not PitUpdate succeeded, so a MakeUpdate result
// can be passed in directly and must not be used afterwards.
bool Update(const char *pstrMachine, void *oUpdate)
{
    bool b = PitUpdate(pstrMachine, oUpdate) != FALSE;
    ObjRelease(oUpdate);
    return b;
}

/* Every path under the directory, sorted (links not followed). */
std::vector<std::string> Tree(const std::string &strDir)
{
    std::vector<std::string> v;
    // The path is put between single quotes for the shell, which keeps spaces intact; it must not
    // contain a single quote itself. With -mindepth 1 the directory's own "." is left out, so an
    // empty directory gives an empty vector.
    std::string strOut = CommandOutput("cd '" + strDir + "' && find . -mindepth 1 | sort");
    size_t l = 0;
    while (l < strOut.size()) {
        // Cuts the output into lines: "./a\n./b\n" gives "./a" with l moving to 4, then "./b" with
        // l at 8, the end. A last line without a newline is taken up to the end of the text.
        size_t e = strOut.find('\n', l);
        v.push_back(strOut.substr(l, e - l));
        l = e == std::string::npos ? strOut.size() : e + 1;
    }
    return v;
}

// Gives each test empty gui, help, pit, locale and outside directories in the test home and checks
// afterwards that no object was left over. The outside directory is the place that hostile paths
// and links aim at, so the tests can prove that nothing arrived there. The two helpers write and
// read the local information in the pit directory, which remote icon rules are merged into.
class GuiPitTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        StartWithTestHome();
        strHome = TestHome();
        // Clears what an earlier test may have left in the same home, since several tests compare
        // whole directory trees.
        system(("rm -rf '" + strHome + "/gui' '" + strHome + "/help' '" + strHome + "/pit' '" + strHome +
                "/locale' '" + strHome + "/outside'")
                   .c_str());
        // mkdir makes one level at a time, so /gui has to come before /gui/CachedPits.
        for (const char *p : {"/gui", "/gui/CachedPits", "/help", "/pit", "/locale", "/outside"}) {
            mkdir((strHome + p).c_str(), 0700);
        }
        strCache = strHome + "/gui/CachedPits";
        // Counted last, so that objects made by the set-up itself are not taken for leftovers of
        // the test.
        lObjects = ObjCount();
    }
    // Every list, method and update a test receives or makes has to be released before it ends, or
    // this comparison fails.
    void TearDown() override { EXPECT_EQ(ObjCount(), lObjects) << "objects left behind"; }
    // Writes the local rules and the version file as a pair with the same number. A failed ASSERT
    // in here leaves only this helper; the calling test runs on.
    void WriteLocal(const std::vector<IconRuleT> &vIcons, long lVersion)
    {
        PitInfoO oInfo = ObjNew(PitInfoS, PIT_INFO_MAGIC, PIT_INFO_DESCRIPTOR, nullptr, MemGetDefaultPoolId());
        oInfo->lVersion = static_cast<int32_t>(lVersion);
        oInfo->oIconRules = IconRules(vIcons);
        ASSERT_TRUE(ObjSerializeToFile(oInfo, (strHome + "/pit/IconsAndMethods").c_str()));
        ObjRelease(oInfo);
        ASSERT_TRUE(WriteWholeFile(strHome + "/pit/version", std::to_string(lVersion) + "\n"));
    }
    // Answers with an empty vector when the file cannot be read, which then fails the comparison
    // with the expected rules instead of ending the test.
    std::vector<IconRuleT> LocalIcons()
    {
        void *o = nullptr;
        std::vector<IconRuleT> v;
        if (!ObjReconstructFromFile(&o, (strHome + "/pit/IconsAndMethods").c_str())) {
            return v;
        }
        for (ListNodeO n = static_cast<PitInfoO>(o)->oIconRules->oFirst; n != nullptr; n = n->oNext) {
            auto *p = static_cast<PitIconRuleO>(n->oData);
            v.push_back({p->lNodeType, p->lKey1, p->lKey2, p->lKey3, p->lIconId});
        }
        ObjRelease(o);
        return v;
    }
    std::string strHome;
    std::string strCache;
    long lObjects = 0;
};

// EXPECT_EQ on vectors of rules needs this. All five fields count, so two rules that differ only
// in the icon id are different.
bool operator==(const IconRuleT &a, const IconRuleT &b)
{
    return a.lNodeType == b.lNodeType && a.lKey1 == b.lKey1 && a.lKey2 == b.lKey2 && a.lKey3 == b.lKey3 &&
           a.lIconId == b.lIconId;
}

TEST_F(GuiPitTest, UpdateWritesGoldenFilesIconsAndHelp)
{
    ASSERT_TRUE(Update("filer1", MakeUpdate(1700000000, kGoldenMethods, kGoldenIcons, {{101, "BM-icon"}},
                                            {{"index.html", {"backup", "en"}, "<html/>"}})));
    for (const char *p : {"TimeStamp", "PitMethods", "PitIcons"}) {
        EXPECT_EQ(ReadWholeFile(strCache + "/filer1/" + p), ReadWholeFile(kFixtures + "/pit-" + p)) << p;
    }
    // The exact tree shows that icons and help files do not go into the machine's own directory:
    // icons are shared in CachedPits/Icons, help files land below the home's help directory along
    // their components.
    EXPECT_EQ(Tree(strCache + "/filer1"), (std::vector<std::string>{"./PitIcons", "./PitMethods", "./TimeStamp"}));
    EXPECT_EQ(ReadWholeFile(strCache + "/Icons/101.bmp"), "BM-icon");
    EXPECT_EQ(ReadWholeFile(strHome + "/help/backup/en/index.html"), "<html/>");
    struct stat tStat;
    ASSERT_EQ(stat((strCache + "/filer1").c_str(), &tStat), 0);
    EXPECT_EQ(tStat.st_mode & 0777, 0700u);
    long lVersion = 0;
    EXPECT_TRUE(PitGetVersion(&lVersion, "filer1"));
    EXPECT_EQ(lVersion, 1700000000);
    // The variable still holds 1700000000 from the call before, so the 0 checked next shows that a
    // failed look-up overwrites it.
    EXPECT_FALSE(PitGetVersion(&lVersion, "filer2"));
    EXPECT_EQ(lVersion, 0);

    char *pstrIcon = nullptr;
    ASSERT_TRUE(PitGetIconName(&pstrIcon, 101));
    EXPECT_EQ(Take(pstrIcon), strCache + "/Icons/101.bmp");
}

TEST_F(GuiPitTest, Methods)
{
    // "Default" is not offered under its own name; it points by service and method id ("Svc B", 9)
    // at "Beta", which therefore moves ahead of "Alpha". The two "Alpha" rules differ only in the
    // id and give one entry. Condition 7 never matches, 0 matches while both flags are false, and
    // 2 matches when both are true.
    const std::vector<MethodRuleT> vRules = {
        {0, -1, 7, -1, -1, -1, "Default", nullptr, nullptr, "Svc B", 9, false},
        {0, -1, 7, -1, -1, -1, "Alpha", nullptr, nullptr, "Svc A", 1, false},
        {0, -1, 7, -1, -1, -1, "Alpha", nullptr, nullptr, "Svc A", 2, false},
        {0, -1, 7, -1, -1, -1, "Beta", "beta.html", nullptr, "Svc B", 9, true},
        {0, 3, 7, -1, -1, 7, "Never", nullptr, nullptr, "Svc", 5, false},
        {5, -1, 7, -1, -1, -1, "Admin", nullptr, nullptr, "Svc", 6, false},
        {0, 4, 7, -1, -1, 0, "NotB", nullptr, nullptr, "Svc", 7, false},
        {0, 4, 7, -1, -1, 2, "OnlyA", nullptr, nullptr, "Svc", 8, false},
        {0, -1, 8, -1, -1, -1, "Other Plugin", nullptr, nullptr, "Svc", 10, false},
    };
    ASSERT_TRUE(Update("filer1", MakeUpdate(5, vRules, {})));
    // Row two differs from row one only in the level: 5 reaches the minimum of "Admin", 0 does
    // not. In rows three and four the keys are the same and the flags alone swap "NotB" for
    // "OnlyA". Plug-in 8 has no help reference among its methods and so gets no "Help".
    struct {
        long lLevel, lKey1, lPlugin;
        bool bA, bB;
        std::vector<std::string> vNames;
    } const atCases[] = {
        /* the default's method first; one "Alpha"; Help appended for Beta's help reference */
        {0, 3, 7, false, false, {"Beta", "Alpha", "Help"}},
        {5, 3, 7, false, false, {"Beta", "Alpha", "Admin", "Help"}},
        {0, 4, 7, false, false, {"Beta", "Alpha", "NotB", "Help"}},
        {0, 4, 7, true, true, {"Beta", "Alpha", "OnlyA", "Help"}},
        {0, 3, 8, false, false, {"Other Plugin"}},
        {0, 3, 9, false, false, {}},
    };
    for (const auto &c : atCases) {
        ListO oMethods = nullptr;
        // The status is 0 even when no rule matches: plug-in 9 gets an empty list, not a null one,
        // and that list has to be released too.
        ASSERT_EQ(PitGetMethods(&oMethods, c.lLevel, "filer1", c.lKey1, c.lPlugin, 0, 0, c.bA, c.bB), 0);
        std::vector<std::string> vNames;
        for (ListNodeO n = oMethods->oFirst; n != nullptr; n = n->oNext) {
            vNames.push_back(static_cast<PitMethodO>(n->oData)->pstrName);
        }
        EXPECT_EQ(vNames, c.vNames) << c.lLevel << " " << c.lKey1 << " " << c.lPlugin;
        // The added entry comes from no rule. It is addressed to the GUI process on the machine
        // that was asked about, with a fixed method id, and needs no confirmation. The emptiness
        // test comes first because back() on an empty vector is undefined.
        if (!vNames.empty() && vNames.back() == "Help") {
            auto *oHelp = static_cast<PitMethodO>(oMethods->oLast->oData);
            EXPECT_STREQ(oHelp->oAddress->pstrProcessName, "GUI");
            EXPECT_STREQ(oHelp->oAddress->pstrMachineName, "filer1");
            EXPECT_EQ(oHelp->oAddress->lInterfaceType, 1);
            EXPECT_EQ(oHelp->lMethodId, 13);
            EXPECT_FALSE(oHelp->bConfirm);
        }
        ObjRelease(oMethods);
    }
    ListO oNone = nullptr;
    // Status 2 is a machine name that is refused, status 1 a valid name without readable cached
    // rules. Neither may touch the list pointer, which is checked after the last call.
    EXPECT_EQ(PitGetMethods(&oNone, 0, "../filer1", 0, 7, 0, 0, FALSE, FALSE), 2);
    mkdir((strCache + "/empty").c_str(), 0700);
    EXPECT_EQ(PitGetMethods(&oNone, 0, "empty", 0, 7, 0, 0, FALSE, FALSE), 1);
    EXPECT_EQ(PitGetMethods(&oNone, 0, "created", 0, 7, 0, 0, FALSE, FALSE), 1);
    EXPECT_TRUE(PathExists(strCache + "/created")) << "the cache directory is made when missing";
    EXPECT_EQ(oNone, nullptr);

    // Only the plug-in id counts here, without level or keys. A machine whose rules cannot be read
    // answers FALSE and leaves a trace line.
    EXPECT_TRUE(GuiPitHasClientPlugin("filer1", 8));
    EXPECT_FALSE(GuiPitHasClientPlugin("filer1", 11));
    EXPECT_FALSE(GuiPitHasClientPlugin("empty", 7));
    EXPECT_TRUE(TraceCapture::Contains("Failed to reconstruct PIT for plugin id check on 'empty'"));
}

TEST_F(GuiPitTest, DefaultMethodStatuses)
{
    const std::vector<MethodRuleT> vRules = {
        {3, 1, 7, -1, -1, -1, "Default", nullptr, nullptr, "High", 1, false},
        {0, 2, 7, -1, -1, -1, "Default", nullptr, nullptr, "Open", 2, true},
        {0, -1, 7, -1, -1, 7, "Default", nullptr, nullptr, "Never", 3, false},
    };
    ASSERT_TRUE(Update("filer1", MakeUpdate(5, vRules, {})));
    // Status 3 means the keys matched but the level was too low: key 1 needs level 3 and gets 2.
    // Status 4 means no rule applied: for key 9 only the third rule fits by its keys, and its
    // condition never holds. For key 2 the "Open" rule has minimum level 0, so level 0 is enough.
    struct {
        long lLevel, lKey1;
        long lStatus;
        const char *pstrService;
    } const atCases[] = {
        {3, 1, 0, "High"}, {2, 1, 3, nullptr}, {0, 2, 0, "Open"}, {0, 9, 4, nullptr},
    };
    for (const auto &c : atCases) {
        PitMethodO oMethod = nullptr;
        EXPECT_EQ(PitGetDefaultMethod(&oMethod, c.lLevel, "filer1", c.lKey1, 7, 0, 0, FALSE, FALSE), c.lStatus)
            << c.lLevel << " " << c.lKey1;
        // On a failure status the method pointer has to stay null, so there is nothing to release.
        if (c.pstrService == nullptr) {
            EXPECT_EQ(oMethod, nullptr);
            continue;
        }
        ASSERT_NE(oMethod, nullptr);
        EXPECT_STREQ(oMethod->pstrName, "Default");
        EXPECT_STREQ(oMethod->oAddress->pstrProcessName, c.pstrService);
        EXPECT_STREQ(oMethod->oAddress->pstrMachineName, "filer1");
        ObjRelease(oMethod);
    }
}

TEST_F(GuiPitTest, IconIdsReloadOnlyForAnotherMachineOrVersion)
{
    ASSERT_TRUE(Update("filer1", MakeUpdate(5, {}, kGoldenIcons)));
    ASSERT_TRUE(Update("filer2", MakeUpdate(5, {}, {{-1, -1, -1, -1, 201}})));
    // Counts the trace lines that are exactly this text, which is how the test sees a reload that
    // the answers alone would not reveal.
    auto Reloads = [] {
        return std::count(TraceCapture::Lines().begin(), TraceCapture::Lines().end(), std::string("reload icons file"));
    };
    auto Id = [](const char *pstrMachine, long lNode, long lKey1, long lKey2) {
        // The start value -99 appears in the answer when the look-up did not write an id, as in
        // "1:-99" for no matching rule.
        long lId = -99;
        long lStatus = PitGetIconId(&lId, pstrMachine, lNode, lKey1, lKey2, 0);
        return std::to_string(lStatus) + ":" + std::to_string(lId);
    };
    // Cleared after both updates, so that the counts below start at zero.
    TraceCapture::Lines().clear();
    // Node 4 with keys 5 and 2 fails the first rule (5 is not 1) and meets the second, giving 102;
    // with 3 as the second key neither fits. The last row returns to filer1 and reloads again
    // although its file is unchanged, so the rules of just one machine are held at a time.
    struct {
        const char *pstrMachine;
        long lNode, lKey1, lKey2;
        std::string strAnswer;
        long lReloads; /* cumulative */
    } const atCases[] = {
        {"filer1", 3, 1, 9, "0:101", 1}, {"filer1", 4, 5, 2, "0:102", 1}, {"filer1", 4, 5, 3, "1:-99", 1},
        {"filer2", 4, 5, 3, "0:201", 2}, {"filer1", 3, 1, 0, "0:101", 3},
    };
    for (const auto &c : atCases) {
        EXPECT_EQ(Id(c.pstrMachine, c.lNode, c.lKey1, c.lKey2), c.strAnswer) << c.pstrMachine << c.lNode;
        EXPECT_EQ(Reloads(), c.lReloads) << c.pstrMachine << c.lNode;
    }
    /* A new version of the same machine reloads; the same version again does not. */
    ASSERT_TRUE(Update("filer1", MakeUpdate(6, {}, {{-1, -1, -1, -1, 111}})));
    EXPECT_EQ(Id("filer1", 3, 1, 0), "0:111");
    EXPECT_EQ(Id("filer1", 3, 1, 0), "0:111");
    // Two look-ups after the new version add one reload to the three before: the first notices the
    // version, the second uses what is loaded.
    EXPECT_EQ(Reloads(), 4);
    EXPECT_EQ(Id("nowhere", 1, 1, 1), "2:-99");
}

TEST_F(GuiPitTest, RemoteIconRulesMergeIntoTheLocalInformation)
{
    // The second local rule equals the second golden rule field by field, so the merge has one
    // rule to add and one to recognise.
    WriteLocal({{1, 1, 1, 1, 1}, {4, -1, 2, -1, 102}}, 100);
    // Read before the update, because the merge replaces the file and these bytes are then
    // expected in the .bak copy.
    std::string strOldLocal = ReadWholeFile(strHome + "/pit/IconsAndMethods");
    ASSERT_TRUE(Update("filer1", MakeUpdate(5, {}, kGoldenIcons)));
    /* the rule not yet present goes to the front; the equal one is not added again */
    EXPECT_EQ(LocalIcons(), (std::vector<IconRuleT>{{-1, 1, -1, -1, 101}, {1, 1, 1, 1, 1}, {4, -1, 2, -1, 102}}));
    long lVersion = std::stol(ReadWholeFile(strHome + "/pit/version"));
    // A merge that changed the rules must also raise the local version above the old 100. stol
    // stops at the newline that ends the file.
    EXPECT_GT(lVersion, 100);
    EXPECT_EQ(ReadWholeFile(strHome + "/pit/IconsAndMethods.bak"), strOldLocal);
    EXPECT_TRUE(TraceCapture::Contains("Local Pit updated with remote icon rules"));

    /* An update for the local machine leaves <home>/pit alone. */
    std::string strLocal = ReadWholeFile(strHome + "/pit/IconsAndMethods");
    std::string strVersion = ReadWholeFile(strHome + "/pit/version");
    // The rule in this update is not in the local file, so it would show up there if the merge
    // ran. The cache entry for the local machine is written all the same.
    ASSERT_TRUE(Update(SysLocalMachineName(), MakeUpdate(9, {}, {{7, 7, 7, 7, 7}})));
    EXPECT_EQ(ReadWholeFile(strHome + "/pit/IconsAndMethods"), strLocal);
    EXPECT_EQ(ReadWholeFile(strHome + "/pit/version"), strVersion);
    EXPECT_TRUE(PathExists(strCache + "/" + SysLocalMachineName() + "/TimeStamp"));
}

TEST_F(GuiPitTest, FailedMergeKeepsTheLocalFiles)
{
    // Runs in a child because it mounts a small file system over the pit directory, which hides
    // the one made by the set-up. The verdict travels back as the exit code, and the printed flags
    // tell which of the conditions failed.
    ChildResult tResult = RunInChild([&] {
        if (!MountPrivateTmpfs(strHome + "/pit", 64)) {
            return kNoNamespace;
        }
        std::vector<IconRuleT> vLocal;
        // Forty rules make the local file large enough for its merged copy to need real space.
        for (long i = 0; i < 40; ++i) {
            vLocal.push_back({i, i, i, i, i});
        }
        WriteLocal(vLocal, 100);
        std::string strLocal = ReadWholeFile(strHome + "/pit/IconsAndMethods");
        /* Fill the file system so that no new copy fits. */
        std::string strFill(4096, 'x');
        // The loop has no body: it writes numbered 4096-byte files until one write fails, which is
        // the sign that the file system is full.
        for (int i = 0; WriteWholeFile(strHome + "/pit/fill" + std::to_string(i), strFill); ++i) {
        }
        // The cache lies outside the full file system, so its part of the update succeeds and
        // TimeStamp is there, while the result is still FALSE because the merge failed.
        bool bResult = Update("filer1", MakeUpdate(5, {}, kGoldenIcons));
        bool bKept = ReadWholeFile(strHome + "/pit/IconsAndMethods") == strLocal &&
                     ReadWholeFile(strHome + "/pit/version") == "100\n";
        // The new copies are written beside the originals with ".new" added; after the failure
        // these must be gone too.
        bool bNoLeftovers = !PathExists(strHome + "/pit/IconsAndMethods.new") &&
                            !PathExists(strHome + "/pit/version.new");
        bool bCached = PathExists(strCache + "/filer1/TimeStamp");
        printf("result=%d kept=%d clean=%d cached=%d", bResult, bKept, bNoLeftovers, bCached);
        return !bResult && bKept && bNoLeftovers && bCached ? 0 : 1;
    });
    SKIP_IF_NO_NAMESPACE(tResult);
    EXPECT_TRUE(tResult.Exited(0)) << tResult.strOutput;
}

TEST_F(GuiPitTest, FailedUpdateLeavesNoEntryAndLinksAreReplaced)
{
    // This first update has to succeed, so that there are old files of version 5 which the failed
    // one must not leave behind.
    ASSERT_TRUE(Update("filer1", MakeUpdate(5, kGoldenMethods, kGoldenIcons)));
    /* A rule file that cannot be written: no TimeStamp beside old or partial rules. */
    ASSERT_EQ(mkdir((strCache + "/filer1/PitIcons.new").c_str(), 0700), 0);
    EXPECT_FALSE(Update("filer1", MakeUpdate(6, {}, {})));
    // The rules and the TimeStamp of version 5 are gone as well; only the blocking directory is
    // left. Without a TimeStamp the machine counts as having no cached version.
    EXPECT_EQ(Tree(strCache + "/filer1"), (std::vector<std::string>{"./PitIcons.new"}));
    // The blocking directory has to go, or the next update would fail in the same way.
    rmdir((strCache + "/filer1/PitIcons.new").c_str());

    /* A link planted where a cache file goes is replaced, its target untouched. */
    ASSERT_TRUE(WriteWholeFile(strHome + "/outside/victim", "precious"));
    // One link stands at the final name and the next at a temporary ".new" name, so both the
    // rename and the writing of the new copy are tried against a link.
    ASSERT_TRUE(MakeSymlink(strHome + "/outside/victim", strCache + "/filer1/PitMethods"));
    ASSERT_TRUE(MakeSymlink(strHome + "/outside/victim", strCache + "/filer1/TimeStamp.new"));
    ASSERT_TRUE(Update("filer1", MakeUpdate(1700000000, kGoldenMethods, kGoldenIcons)));
    EXPECT_EQ(ReadWholeFile(strHome + "/outside/victim"), "precious");
    EXPECT_EQ(ReadWholeFile(strCache + "/filer1/PitMethods"), ReadWholeFile(kFixtures + "/pit-PitMethods"));
    EXPECT_EQ(ReadWholeFile(strCache + "/filer1/TimeStamp"), "1700000000\n");
}

TEST_F(GuiPitTest, HostileInputWritesNothingOutside)
{
    /* Machine names that are not one plain component. */
    for (const char *p : {"", ".", "..", "../outside", "a/b", "/tmp"}) {
        EXPECT_FALSE(Update(p, MakeUpdate(5, kGoldenMethods, kGoldenIcons))) << p;
    }
    // Not even an Icons directory appears beside the machine entries, so a bad name is refused
    // before anything is written.
    EXPECT_EQ(Tree(strHome + "/gui"), std::vector<std::string>{"./CachedPits"});

    /* Help files with names or paths that leave their directory are skipped. */
    const std::vector<FileT> vBadHelp = {
        {"..", {"a"}, "x"},          {"evil", {".."}, "x"},    {"evil", {"a", "..", ".."}, "x"},
        {"evil", {"/outside"}, "x"}, {"a/../../x", {}, "x"},   {"evil", {"a/../.."}, "x"},
        {"nullcomp", {nullptr}, "x"}, {"ok.html", {"good"}, "fine"},
    };
    ASSERT_TRUE(Update("filer1", MakeUpdate(5, {}, {}, {}, vBadHelp)));
    EXPECT_EQ(Tree(strHome + "/help"), (std::vector<std::string>{"./good", "./good/ok.html"}));

    /* Byte counts that disagree with the data refuse the whole update. */
    EXPECT_FALSE(Update("filer2", MakeUpdate(5, kGoldenMethods, kGoldenIcons, {{5, "12345"}}, {}, 1)));
    EXPECT_FALSE(Update("filer2", MakeUpdate(5, kGoldenMethods, kGoldenIcons, {}, {{"f", {}, "abc", 99}})));
    EXPECT_FALSE(PathExists(strCache + "/filer2/TimeStamp"));
    EXPECT_FALSE(PathExists(strCache + "/Icons/5.bmp"));

    /* Not an update, a rule of another shape, damaged bytes. */
    ObjStringO oText = ObjStringNew("update");
    EXPECT_FALSE(PitUpdate("filer3", oText));
    // Released by hand because this object went to PitUpdate directly and not through the Update
    // helper.
    ObjRelease(oText);
    // The pointer is kept so that the bytes can be damaged before Update releases the object: one
    // byte in the middle is changed and the last three are cut off by the length alone.
    auto *oUpdate = static_cast<PitUpdateO>(MakeUpdate(5, kGoldenMethods, kGoldenIcons));
    static_cast<char *>(oUpdate->tInfo.pData)[oUpdate->tInfo.lSize / 2] ^= 0x5A;
    oUpdate->tInfo.lSize -= 3;
    EXPECT_FALSE(Update("filer3", oUpdate));
    EXPECT_FALSE(PathExists(strCache + "/filer3/TimeStamp"));
    EXPECT_EQ(Tree(strHome + "/outside"), std::vector<std::string>{});
}

TEST_F(GuiPitTest, LocaleFiles)
{
    // A leading "." component is dropped and a backslash separates like a slash, so the first two
    // rows end in the same directory. A "." alone names no directory below locale and is refused,
    // as are "..", absolute paths, names with a path in them and components without text.
    struct {
        std::vector<const char *> vComponents;
        std::string strName;
        std::string strWhere; /* "" when refused */
    } const atCases[] = {
        {{".", "UK English"}, "locale1.ctl", "UK English/locale1.ctl"},
        {{".\\UK English"}, "locale2.ctl", "UK English/locale2.ctl"},
        {{"Deutsch", "sub"}, "locale3.ctl", "Deutsch/sub/locale3.ctl"},
        {{"."}, "garbage.ctl", ""},
        {{".."}, "up.ctl", ""},
        {{".", "..", "x"}, "up2.ctl", ""},
        {{"/outside"}, "abs.ctl", ""},
        {{"Deutsch"}, "../up3.ctl", ""},
        {{nullptr}, "nullcomp.ctl", ""},
    };
    std::vector<FileT> vFiles;
    for (const auto &c : atCases) {
        vFiles.push_back({c.strName, c.vComponents, "text of " + c.strName});
    }
    ListO oFiles = Files(vFiles);
    // Refused entries are skipped and do not turn the result to FALSE; a file that is accepted but
    // cannot be written does, as the second call below shows.
    EXPECT_TRUE(PitUpdateLocaleFiles(oFiles));
    ObjRelease(oFiles);
    for (const auto &c : atCases) {
        if (!c.strWhere.empty()) {
            EXPECT_EQ(ReadWholeFile(strHome + "/locale/" + c.strWhere), "text of " + c.strName);
        }
    }
    EXPECT_TRUE(TraceCapture::Contains("Garbage dir received '.'"));
    EXPECT_EQ(Tree(strHome + "/outside"), std::vector<std::string>{});
    // Comparing the whole tree also proves that the refused files were not stored under some other
    // name.
    std::vector<std::string> vTree = Tree(strHome + "/locale");
    EXPECT_EQ(vTree, (std::vector<std::string>{"./Deutsch", "./Deutsch/sub", "./Deutsch/sub/locale3.ctl",
                                                "./UK English", "./UK English/locale1.ctl",
                                                "./UK English/locale2.ctl"}));

    /* A link in place of the file is replaced; a link in place of a directory is not followed. */
    ASSERT_TRUE(WriteWholeFile(strHome + "/outside/victim", "precious"));
    unlink((strHome + "/locale/UK English/locale1.ctl").c_str());
    ASSERT_TRUE(MakeSymlink(strHome + "/outside/victim", strHome + "/locale/UK English/locale1.ctl"));
    ASSERT_TRUE(MakeSymlink(strHome + "/outside", strHome + "/locale/Linked"));
    // The first file goes to a place where its own name is a link, the second goes through a
    // directory that is one. The first is written although the call as a whole reports failure.
    ListO oAgain = Files({{"locale1.ctl", {"UK English"}, "new"}, {"planted.ctl", {"Linked"}, "x"}});
    EXPECT_FALSE(PitUpdateLocaleFiles(oAgain)) << "the file under the link fails";
    ObjRelease(oAgain);
    EXPECT_EQ(ReadWholeFile(strHome + "/outside/victim"), "precious");
    EXPECT_EQ(ReadWholeFile(strHome + "/locale/UK English/locale1.ctl"), "new");
    EXPECT_FALSE(PathExists(strHome + "/outside/planted.ctl"));
}

TEST_F(GuiPitTest, ConfirmationTexts)
{
    ASSERT_TRUE(Update("filer1", MakeUpdate(5, kGoldenMethods, {})));
    ListO oMethods = nullptr;
    ASSERT_EQ(PitGetMethods(&oMethods, 0, "filer1", 0, 7, 0, 0, FALSE, FALSE), 0);
    // "Backup Now" comes first because the golden "Default" rule names its service and method id
    // 3. "Restore" is missing, since it needs level 2 and key 5. The help reference of "Backup
    // Now" puts "Help" at the end, which is used below.
    auto *oBackup = static_cast<PitMethodO>(oMethods->oFirst->oData);
    ASSERT_STREQ(oBackup->pstrName, "Backup Now");
    char *pstrQuestion = nullptr;
    char *pstrTitle = nullptr;
    ASSERT_TRUE(PitMethodConfirmMessage(&pstrQuestion, &pstrTitle, oBackup));
    // Both texts show the method name in lower case, while the method itself keeps "Backup Now".
    EXPECT_EQ(Take(pstrQuestion), "Are you sure you wish to perform the method \"backup now\" on this item?");
    EXPECT_EQ(Take(pstrTitle), "Confirm \"backup now\" operation");
    auto *oHelp = static_cast<PitMethodO>(oMethods->oLast->oData);
    // Starts as a non-null text, so the null checked below shows that the call clears the question
    // when a method needs no confirmation.
    pstrQuestion = Dup("x");
    EXPECT_FALSE(PitMethodConfirmMessage(&pstrQuestion, &pstrTitle, oHelp));
    EXPECT_EQ(pstrQuestion, nullptr);
    ObjRelease(oMethods);
}

} // namespace
