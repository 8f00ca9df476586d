/*
 * guistnz.cpp - stanza screens: making them, their button row, and the
 * read-back of a screen into its stanza list; the GUI font size.
 */
#include "guistnz.h"

#include <climits>
#include <cstdint>
#include <string>
#include <strings.h>
#include <vector>

#include "cfg.h"
#include "ktlocale.h"
#include "mem.h"
#include "objwrap.h"
#include "security.h"
#include "stnz.h"
#include "stnzoption.h"
#include "strbase.h"
#include "trace.h"

namespace {

const char *const kModule = "GUI";

/* The last read-back error, a copy of a catalogue text. */
std::string &LastError()
{
    // The string is created on first use and never deleted, so it stays valid while other static
    // objects are destroyed at exit. One text serves the whole process and each SetError replaces
    // it; no lock is taken here.
    static std::string *pstrError = new std::string(LocaleGetStaticString("Unknown error", 600));
    return *pstrError;
}

void SetError(const char *pstrText, long lId)
{
    LastError() = LocaleGetStaticString(pstrText, lId);
}

// The caller receives its own duplicate from the default memory pool, so a later SetError cannot
// change a text already handed out. A null ppstrError means the caller does not want the text.
void HandError(char **ppstrError)
{
    if (ppstrError != nullptr) {
        *ppstrError = StrDuplicateIntoPool(LastError().c_str(), MemGetDefaultPoolId());
    }
}

enum class OptionKind { Combo, String, Range, CheckBox, GetPassword, NewPassword, Other };

struct KindNameS {
    const char *pstrName;
    OptionKind eKind;
};

// OptionKind::Other has no entry because KindOf returns it when nothing matches. A new kind needs
// a row here as well as a case in PlanOption; without the row its options are passed over
// unchanged.
const KindNameS kKinds[] = {
    {"Combo", OptionKind::Combo},       {"String", OptionKind::String},
    {"Range", OptionKind::Range},       {"CheckBox", OptionKind::CheckBox},
    {"GetPassword", OptionKind::GetPassword}, {"NewPassword", OptionKind::NewPassword},
};

OptionKind KindOf(const char *pstrType)
{
    for (const KindNameS &tKind : kKinds) {
        // The null test must come before strcasecmp, since an option without a type keyword
        // arrives here as null and has to end as Other. Case is ignored, so "checkbox" and
        // "CheckBox" are the same kind.
        if (pstrType != nullptr && strcasecmp(pstrType, tKind.pstrName) == 0) {
            return tKind.eKind;
        }
    }
    return OptionKind::Other;
}

/* A value object from the item, released on scope exit. */
class ItemValue {
public:
    // The member initialisers run before this body, so m_oValue is null when its address is passed
    // and the destructor can tell whether an object was delivered.
    ItemValue(TreeNodeO oNode) { m_lAnswer = PlgGetScreenItemValueFromNode(&m_oValue, oNode, 1); }
    ~ItemValue()
    {
        if (m_oValue != nullptr) {
            ObjRelease(m_oValue);
        }
    }
    // A copy would hold the same object pointer and release it a second time.
    ItemValue(const ItemValue &) = delete;
    ItemValue &operator=(const ItemValue &) = delete;
    // Callers test this before they use Text, Integer or Boolean, because those read the object
    // without checking its type.
    bool Is(long lMagic) const { return m_lAnswer == PLG_VALUE_OK && ObjCheckType(m_oValue, lMagic); }
    const char *Text() const
    {
        const char *pstrText = ObjGetString(m_oValue);
        return pstrText != nullptr ? pstrText : "";
    }
    long Integer() const { return ObjGetInteger(m_oValue); }
    bool Boolean() const { return ObjGetBoolean(m_oValue) != FALSE; }
    // Lets NewPassword tell a refused entry from a value that merely has another type; Is gives
    // false for both.
    long Answer() const { return m_lAnswer; }

private:
    void *m_oValue = nullptr;
    long m_lAnswer = PLG_VALUE_NONE;
};

/* One change that the update walk makes: the option's new "Value". */
struct ChangeS {
    // Plain pointer with no reference taken here. It relies on the option list that
    // GuiUpdateStnzListFromUserData holds until the update walk is over.
    ObjStanzaO oOption;
    std::string strValue;
};

/*
 * The checks and the changes of one option.  FALSE with the error text set
 * when a check fails; otherwise the change (if any) is appended.
 */
bool PlanOption(std::vector<ChangeS> &vChanges, ObjStanzaO oOption, TreeNodeO oNode)
{
    StnzT *pStanza = ObjGetStanza(oOption);
    char *pstrType = nullptr;
    StnzGetString(pStanza, STNZ_OPTION_TYPE_KEYWORD, nullptr, &pstrType);
    // The type is copied because the trace below still needs it after MemFree. KindOf must also
    // run before the free, as it reads the original buffer.
    std::string strType = pstrType != nullptr ? pstrType : "(null)";
    OptionKind eKind = KindOf(pstrType);
    MemFree(pstrType);
    TraceMessage(kModule, 403, 0, eTraceLevelLibNormal, "Update type %s", strType.c_str());
    ItemValue tValue(oNode);
    switch (eKind) {
    case OptionKind::Combo:
    case OptionKind::String:
        // A value of another type is no error: no change is recorded and the option keeps its
        // present Value. The text is copied into the change, so it outlives tValue.
        if (tValue.Is(OBJ_STRING_MAGIC)) {
            vChanges.push_back({oOption, tValue.Text()});
        }
        return true;
    case OptionKind::Range: {
        if (!tValue.Is(OBJ_INTEGER_MAGIC)) {
            return true;
        }
        long lMultiplier = 1;
        StnzGetInteger(pStanza, "Multiplier", 1, &lMultiplier);
        int64_t llValue = static_cast<int64_t>(tValue.Integer());
        // A multiplier of 1 or less, or a missing one, leaves the item's value as it is. With a
        // Multiplier of 1024 an item value of 5 is stored as "5120".
        if (lMultiplier > 1) {
            /* Both factors fit 32 bits, so the product fits 64. */
            if (lMultiplier > INT32_MAX) {
                SetError("Value is out of range for the setting", 602);
                return false;
            }
            llValue *= static_cast<int64_t>(lMultiplier);
        }
        // The stored number must fit a signed 32-bit integer. For example, 3000000 with a
        // Multiplier of 1000 gives 3000000000, above 2147483647, and the whole read-back is
        // refused with text 602.
        if (llValue > INT32_MAX || llValue < INT32_MIN) {
            SetError("Value is out of range for the setting", 602);
            return false;
        }
        vChanges.push_back({oOption, std::to_string(llValue)});
        return true;
    }
    case OptionKind::CheckBox:
        if (tValue.Is(OBJ_BOOLEAN_MAGIC)) {
            TraceMessage(kModule, 404, 0, eTraceLevelLibNormal, "CheckBox value is %s",
                         TraceBoolText(tValue.Boolean()));
            vChanges.push_back({oOption, tValue.Boolean() ? "true" : "false"});
        }
        return true;
    case OptionKind::GetPassword:
        TraceMessage(kModule, 405, 0, eTraceLevelLibNormal, "Get the password");
        // An empty entry records no change, so the Value already in the stanza stays.
        if (tValue.Is(OBJ_STRING_MAGIC) && tValue.Text()[0] != '\0') {
            vChanges.push_back({oOption, tValue.Text()});
        }
        return true;
    case OptionKind::NewPassword: {
        TraceMessage(kModule, 402, 0, eTraceLevelLibNormal, "Check the new password entry is good");
        // This is the one kind where the item's answer itself can fail the read-back; for the
        // others an answer that is not PLG_VALUE_OK just means no change.
        if (tValue.Answer() != PLG_VALUE_OK) {
            SetError("Confirm new password does not match password", 601);
            return false;
        }
        TraceMessage(kModule, 432, 0, eTraceLevelLibNormal, "Set the new password");
        if (!tValue.Is(OBJ_STRING_MAGIC)) {
            TraceMessage(kModule, 406, 0, eTraceLevelLibNormal, "Password entry failed, confirm not correct");
            return true;
        }
        // An empty entry counts as "keep the current password", not as a request to store an empty
        // one.
        if (tValue.Text()[0] == '\0') {
            return true;
        }
        char *pstrScrambled = nullptr;
        // The result is tested for null as well, because building a std::string from a null
        // pointer is undefined. The buffer can be freed right after push_back, which has copied
        // it.
        if (!SecurityEncryptPassword(&pstrScrambled, tValue.Text(), tValue.Text()) || pstrScrambled == nullptr) {
            SetError("Unknown error", 600);
            return false;
        }
        vChanges.push_back({oOption, pstrScrambled});
        MemFree(pstrScrambled);
        return true;
    }
    case OptionKind::Other:
        return true;
    }
    return true;
}

} // namespace

// The stanza list is attached to the screen as its user data, and GuiUpdateStnzListFromScreen
// later takes it from there to know what to update. Once the arguments pass, *poScreen is null on
// every failure and is set only when the screen is complete.
BooleanT GuiCreateScreenFromStnzList(PlgScreenO *poScreen, ListO oStanzaList, long lWidthPercent,
                                     long lContainerTag)
{
    if (poScreen == nullptr || oStanzaList == nullptr) {
        return FALSE;
    }
    *poScreen = nullptr;
    PlgScreenO oScreen = nullptr;
    if (!PlgCreateScreen(&oScreen, 0)) {
        return FALSE;
    }
    if (!PlgSetUserData(oScreen, oStanzaList) ||
        !PlgAddStnzListToContainer(lContainerTag, 0, oScreen, oStanzaList, lWidthPercent, 0, 0)) {
        ObjRelease(oScreen);
        return FALSE;
    }
    *poScreen = oScreen;
    return TRUE;
}

// Button tags count down from GUI_BUTTON_TAG_FIRST and the row takes the tag just below the last
// button. With lCount 3 the buttons get FIRST, FIRST-1 and FIRST-2, and the row FIRST-3.
BooleanT GuiAddButtonsToStanzaScreen(PlgScreenO oScreen, long lAboveTag, long lCount, ListO oButtonNames)
{
    if (lCount < 1 || oScreen == nullptr || lAboveTag == -1 || !ObjCheckType(oScreen, PLG_SCREEN_MAGIC) ||
        lCount > GUI_BUTTON_MAX_COUNT) {
        return FALSE;
    }
    if (oButtonNames != nullptr && !ObjCheckType(oButtonNames, LIST_MAGIC)) {
        return FALSE;
    }
    const char *apstrDefaults[] = {LocaleGetStaticString("  OK  ", 597), LocaleGetStaticString("Cancel", 598),
                                   LocaleGetStaticString("Defaults", 599)};
    long lRowTag = GUI_BUTTON_TAG_FIRST - lCount;
    /* Every tag of the row must be free, so that a refusal adds nothing. */
    for (long lTag = lRowTag; lTag <= GUI_BUTTON_TAG_FIRST; ++lTag) {
        if (PlgGetScreenItem(oScreen, lTag) != nullptr) {
            return FALSE;
        }
    }
    PlgPositionO oPosition = nullptr;
    if (!PlgCreateRowColMgr(oScreen, &lRowTag, 0, lCount, 0) || !PlgCreatePosition(&oPosition, oScreen, lRowTag) ||
        !PlgSetPosition(oPosition, PLG_SIDE_RIGHT, PLG_ATTACH_POSITION, 100, 0, 5) ||
        !PlgSetPosition(oPosition, PLG_SIDE_BOTTOM, PLG_ATTACH_POSITION, 100, 0, 5)) {
        return FALSE;
    }
    // The item above is attached to the row, so the row must already exist. If no item has
    // lAboveTag, the step is skipped and the buttons are still added.
    if (PlgGetScreenItem(oScreen, lAboveTag) != nullptr) {
        PlgPositionO oAbove = nullptr;
        if (!PlgCreatePosition(&oAbove, oScreen, lAboveTag) ||
            !PlgSetPosition(oAbove, PLG_SIDE_BOTTOM, PLG_ATTACH_WIDGET, 0, lRowTag, 5)) {
            return FALSE;
        }
    }
    ListNodeO oName = oButtonNames != nullptr ? oButtonNames->oFirst : nullptr;
    for (long i = 0; i < lCount; ++i) {
        long lTag = GUI_BUTTON_TAG_FIRST - i;
        // Labels fall back by position: four buttons with the single name "Save" become "Save",
        // the default texts for Cancel and Defaults, and "-". A list entry that is not a string
        // still uses up its position, so later names stay with their buttons.
        const char *pstrLabel = i < 3 ? apstrDefaults[i] : "-";
        if (oName != nullptr) {
            if (ObjCheckType(oName->oData, OBJ_STRING_MAGIC) && ObjGetString(oName->oData) != nullptr) {
                pstrLabel = ObjGetString(oName->oData);
            }
            oName = oName->oNext;
        }
        if (!PlgCreatePushButton(oScreen, &lTag, lRowTag, pstrLabel) ||
            !PlgAddAction(oScreen, lTag, lTag, PLG_ACTION_OWNER)) {
            return FALSE;
        }
    }
    return TRUE;
}

// Counting starts at 0, so the first option is looked up under tag 1. ppstrError is written only
// after the screen has passed the check.
BooleanT GuiUpdateStnzListFromScreen(PlgScreenO oScreen, char **ppstrError)
{
    if (oScreen == nullptr || !ObjCheckType(oScreen, PLG_SCREEN_MAGIC)) {
        return FALSE;
    }
    long lTag = 0;
    return GuiUpdateStnzListFromUserData(ppstrError, &lTag, oScreen->oScreenDef, PlgGetScreenTreeNodeFromUserTag,
                                         static_cast<ListO>(PlgGetUserData(oScreen)));
}

BooleanT GuiUpdateStnzListFromTree(char **ppstrError, long *plTag, ListO oStanzaList, TreeO oTree)
{
    if (oStanzaList == nullptr || !ObjCheckType(oStanzaList, LIST_MAGIC)) {
        TraceMessage(kModule, 501, 0, eTraceLevelAlways, "Stanza List invalid");
        return FALSE;
    }
    if (oTree == nullptr || !ObjCheckType(oTree, TREE_MAGIC)) {
        TraceMessage(kModule, 500, 0, eTraceLevelAlways, "Display tree invalid");
        return FALSE;
    }
    return GuiUpdateStnzListFromUserData(ppstrError, plTag, oTree, PlgGetScreenTreeNodeFromUserTag, oStanzaList);
}

// Options are matched to items purely by number: the n-th option from StnzOptionGetAll belongs to
// tag *plTag + n. Whoever builds the screen must number its items in that same order. The work is
// split into a planning walk and a storing walk so that a bad entry in a late option leaves the
// earlier ones untouched.
BooleanT GuiUpdateStnzListFromUserData(char **ppstrError, long *plTag, TreeO oTree, GuiFindNodeFnT pfnFindNode,
                                       ListO oStanzaList)
{
    if (ppstrError != nullptr) {
        *ppstrError = nullptr;
    }
    ListO oOptions = nullptr;
    if (pfnFindNode == nullptr || !StnzOptionGetAll(&oOptions, oStanzaList)) {
        SetError("Unknown error", 600);
        HandError(ppstrError);
        return FALSE;
    }
    long lStart = plTag != nullptr ? *plTag : 0;
    /* Validation walk: every check, and the new values, before anything changes. */
    std::vector<ChangeS> vChanges;
    long lTag = lStart;
    bool bOk = true;
    for (ListNodeO oNode = oOptions->oFirst; bOk && oNode != nullptr; oNode = oNode->oNext) {
        // The tag advances even when the option has no item in the tree; otherwise every later
        // option would read its neighbour's item.
        ++lTag;
        SetError("Unknown error", 600);
        TreeNodeO oItemNode = pfnFindNode(oTree, lTag);
        if (oItemNode == nullptr) {
            continue;
        }
        bOk = PlanOption(vChanges, static_cast<ObjStanzaO>(oNode->oData), oItemNode);
    }
    /* Update walk. */
    for (ChangeS &tChange : vChanges) {
        if (!bOk) {
            break;
        }
        if (!StnzSetKeywordFromString(ObjGetStanzaPointer(tChange.oOption), "Value", tChange.strValue.c_str(),
                                      TRUE)) {
            SetError("Unknown error", 600);
            bOk = false;
        }
    }
    // The list can go only now, because the planned changes point at its options.
    ObjRelease(oOptions);
    if (!bOk) {
        HandError(ppstrError);
        return FALSE;
    }
    // Holds the last tag counted, so a further call can carry on from it: starting at 10 with
    // three options, tags 11 to 13 are used and 13 is returned. After a failure the caller's value
    // is unchanged.
    if (plTag != nullptr) {
        *plTag = lTag;
    }
    return TRUE;
}

// The setting is read through CfgGetInteger on each call, with 8 passed as the default; no size is
// kept here.
BooleanT GuiGetDefaultGUIFontPointSize(long *plSize)
{
    TraceMessage("GUISVRS", 7, 0, eTraceLevelLibNormal, "Getting default GUI font point setting");
    return CfgGetInteger(plSize, "language.cfg", "Font", "Default GUI font point size", 8);
}
