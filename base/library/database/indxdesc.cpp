/*
 * indxdesc.cpp - a table's description: the field-list parser that makes a
 * new table's fields, index flags and layout values from its class and its
 * field list, and the check of a description loaded from an index file
 * (its class, its fields against the layout of its class, its index anchors
 * against the block file) before anything relies on it.  Databases, tables
 * and their files are indxdb.cpp's.
 */
#include "indxdb.h"

#include <cstring>
#include <string>
#include <strings.h>
#include <vector>

#include "blck.h"
#include "dbformat.h"
#include "indx.h"
#include "indxdbinternal.h"
#include "list.h"
#include "mem.h"
#include "objserial.h"
#include "objwrap.h"
#include "strbase.h"
#include "trace.h"

// Turns a class's stored-member layout and a comma-separated field list into a table's field
// objects, index flags and layout values, and judges a loaded description by deriving the same
// values again. Both directions get a member's field type and key type from FieldTypeOf, so a
// changed row in the kinds table changes what new tables hold and which stored descriptions still
// pass. Fields, members and index flags are matched by position throughout: entry i of one belongs
// to entry i of the others. The record code relies on the results, reading members at the field
// offsets and using the index flags as a field selection. IndxAttachFields works on a field list
// that is already in the table.
KT_TRACE_MODULE("INDXDB  ")

namespace {

/* A field's longest key as descriptions may hold it (the B-tree bounds it further). */
constexpr int32_t kLongestStoredEntry = (16384 - 32) / 2;
/* Deepest index a block file can hold: each level at least doubles the keys. */
constexpr int32_t kMaxDepth = 64;

/* ---- The field list ------------------------------------------------------------- */

struct FieldKindS {
    ObjComponentE eComponent;
    int32_t eType;
    int32_t eKeyType;        /* key type when indexed */
    // When false, the Indexed and Unique options still parse for such a member but set nothing on
    // its field.
    bool bIndexable;
    bool bStorable;          /* false: the member type cannot be in a table */
};

/* One row per member component; string-like members are case sensitive or not by the option. */
const FieldKindS gatFieldKinds[] = {
    {eObjComponentBoolean, INDX_FIELD_TYPE_BOOLEAN, 0, false, true},
    {eObjComponentInteger, INDX_FIELD_TYPE_INTEGER, INDX_KEY_TYPE_INTEGER, true, true},
    {eObjComponentString, INDX_FIELD_TYPE_STRING, INDX_KEY_TYPE_STRING, true, true},
    {eObjComponentInlineData, INDX_FIELD_TYPE_STRING, INDX_KEY_TYPE_STRING, true, true},
    {eObjComponentForwardLink, INDX_FIELD_TYPE_OBJECT, 0, false, true},
    {eObjComponentStanza, INDX_FIELD_TYPE_STANZA, 0, false, true},
    {eObjComponentBinaryData, INDX_FIELD_TYPE_DATA, 0, false, true},
    {eObjComponentInt64, INDX_FIELD_TYPE_INT64, INDX_KEY_TYPE_INT64, true, true},
    {eObjComponentUnique, INDX_FIELD_TYPE_UNIQUE, INDX_KEY_TYPE_UNIQUE, true, true},
    {eObjComponentBackwardLink, 0, 0, false, false},
    {eObjComponentViewInfo, 0, 0, false, false},
    {eObjComponentPointer, 0, 0, false, false},
    {eObjComponentInvalid, 0, 0, false, false},
};

// A component without a row gets the last row, so the last row must stay one that cannot be
// stored; a new kind goes above it.
const FieldKindS &KindOf(ObjComponentE eComponent)
{
    for (const FieldKindS &tKind : gatFieldKinds) {
        if (tKind.eComponent == eComponent) {
            return tKind;
        }
    }
    return gatFieldKinds[sizeof(gatFieldKinds) / sizeof(gatFieldKinds[0]) - 1];
}

// Case does not matter, so "ID" and "id" name the Id field too; a null name is simply not the Id.
bool IsIdName(const char *pstrName)
{
    return pstrName != nullptr && StrCompareNoCase(pstrName, "Id") == 0;
}

/* Type and key type of a member as a field; false for a member that cannot be stored. */
bool FieldTypeOf(ObjComponentE eComponent, const char *pstrName, bool bCaseSensitive, int32_t *peType,
                 int32_t *peKeyType, bool *pbIndexable)
{
    // The name decides before the component does: an integer member called Id becomes an ID field
    // with an ID key, not a plain integer. Returning here also means that the case option has no
    // effect on it.
    if (IsIdName(pstrName)) {
        if (eComponent != eObjComponentInteger) {
            return false;
        }
        *peType = INDX_FIELD_TYPE_ID;
        *peKeyType = INDX_KEY_TYPE_ID;
        *pbIndexable = true;
        return true;
    }
    const FieldKindS &tKind = KindOf(eComponent);
    if (!tKind.bStorable) {
        return false;
    }
    *peType = tKind.eType;
    *peKeyType = tKind.eKeyType;
    *pbIndexable = tKind.bIndexable;
    // Only string kinds react to the option; field type and key type change together, since a
    // loaded description is checked against both.
    if (tKind.eType == INDX_FIELD_TYPE_STRING && bCaseSensitive) {
        *peType = INDX_FIELD_TYPE_STRING_CASE;
        *peKeyType = INDX_KEY_TYPE_STRING_CASE;
    }
    return true;
}

std::string Trim(const std::string &strText)
{
    size_t lStart = strText.find_first_not_of(" \t");
    // A text of blanks alone ends here; going on would pass npos to substr as the start, which
    // throws.
    if (lStart == std::string::npos) {
        return "";
    }
    size_t lEnd = strText.find_last_not_of(" \t");
    return strText.substr(lStart, lEnd - lStart + 1);
}

/* A prefix of the word, compared without case. */
bool IsPrefixOf(const std::string &strOption, const char *pstrWord)
{
    size_t lWord = strlen(pstrWord);
    // Length goes first because the comparison below covers only the option's own length:
    // "Indexedx" must not pass as "Indexed". An empty option would match every word, which is why
    // ParseOptions refuses it beforehand.
    if (strOption.size() > lWord) {
        return false;
    }
    return strncasecmp(strOption.c_str(), pstrWord, strOption.size()) == 0;
}

// Options only ever switch a flag on, so their order and repetition do not matter.
struct ParsedOptionsS {
    bool bIndexed = false;
    bool bUnique = false;
    bool bCaseSensitive = false;
};

/* The options after a field name; 0 or the error code. */
long ParseOptions(const std::vector<std::string> &vOptions, ParsedOptionsS *ptOptions)
{
    for (const std::string &strRaw : vOptions) {
        std::string strOption = Trim(strRaw);
        // A stray semicolon ends here: "Name;" splits into "Name" and an empty part, and
        // "Name;;Unique" has one in the middle.
        if (strOption.empty()) {
            TraceMessageInline(10, 0, eTraceLevelAlways, "Empty field option");
            return INDX_ERROR_EMPTY_OPTION;
        }
        // The three words start with different letters, so even "i", "u" or "c" is unambiguous. A
        // new option word that shares a first letter would make the order of these tests decide.
        if (IsPrefixOf(strOption, "Indexed")) {
            ptOptions->bIndexed = true;
        } else if (IsPrefixOf(strOption, "Unique")) {
            ptOptions->bUnique = true;
        } else if (IsPrefixOf(strOption, "Case Sensitive")) {
            ptOptions->bCaseSensitive = true;
        } else {
            TraceMessageInline(11, 0, eTraceLevelAlways, "Unknown field option '%s'", strOption.c_str());
            return INDX_ERROR_UNKNOWN_OPTION;
        }
    }
    return 0;
}

// Gives one part more than there are separators, empty parts included: "a,,b" gives "a", "" and
// "b", and an empty text gives one empty part. Callers can therefore read the first part without a
// check.
std::vector<std::string> Split(const std::string &strText, char cSeparator)
{
    std::vector<std::string> vParts;
    size_t lStart = 0;
    for (;;) {
        size_t lEnd = strText.find(cSeparator, lStart);
        vParts.push_back(strText.substr(lStart, lEnd == std::string::npos ? std::string::npos : lEnd - lStart));
        if (lEnd == std::string::npos) {
            return vParts;
        }
        lStart = lEnd + 1;
    }
}

IndxFieldO NewField(const char *pstrName)
{
    IndxFieldO oField = IndxNewFieldObject();
    if (oField == nullptr) {
        return nullptr;
    }
    oField->pstrName = IndxCopyText(pstrName);
    oField->lMaximumEntryLength = INDX_MAXIMUM_ENTRY_LENGTH;
    // No root, head or tail together with depth 0 is the form of an empty index that
    // IndxDescriptionIsSound accepts; the four values must agree.
    oField->tRootId = BLCK_NO_BLOCK;
    oField->tHeadId = BLCK_NO_BLOCK;
    oField->tTailId = BLCK_NO_BLOCK;
    oField->lDepth = 0;
    return oField;
}

/* The serialized size of a table's description (the fields' links to the table are not saved). */
long DescriptionSize(IndxTableO oTable)
{
    std::vector<IndxFieldO> vFields = IndxTableFields(oTable);
    std::vector<IndxTableO> vSaved;
    // The links are set aside as plain pointers, with no reference released or taken, so the loop
    // after the measurement must run before any return.
    for (IndxFieldO oField : vFields) {
        vSaved.push_back(oField->oTable);
        oField->oTable = nullptr;
    }
    long lSize = ObjSerializedSize(oTable);
    for (size_t i = 0; i < vFields.size(); ++i) {
        vFields[i]->oTable = vSaved[i];
    }
    return lSize;
}

/* ---- Checking a loaded description ---------------------------------------------------- */

bool ValidAnchor(int32_t tId, int32_t lBlockCount)
{
    // Block numbers run from 0 to the count less one: with 10 blocks, 9 passes and 10 does not.
    // The "no block" value passes here; whether it fits the other anchors is checked by the
    // caller.
    return tId == BLCK_NO_BLOCK || (tId >= 0 && tId < lBlockCount);
}

} // namespace

// The list and the flag array are built aside and given to the table only when every entry has
// passed, so a failure up to that point leaves the table as it was. The final size check comes
// after the handover, and a failure there leaves them in the table. The table's name and format
// text are not set here.
bool IndxCreateTable(IndxTableO oTable, long lMagic, const char *pstrFormat, const char *pstrFields)
{
    if (pstrFormat == nullptr || *pstrFormat == '\0') {
        TraceMessageInline(20, 0, eTraceLevelAlways, "Invalid format length %ld",
                           pstrFormat != nullptr ? static_cast<long>(strlen(pstrFormat)) : 0L);
        IndxSetError(INDX_ERROR_EMPTY_FORMAT);
        return false;
    }
    if (pstrFields == nullptr || *pstrFields == '\0') {
        TraceMessageInline(21, 0, eTraceLevelAlways, "Invalid Fields length %ld",
                           pstrFields != nullptr ? static_cast<long>(strlen(pstrFields)) : 0L);
        IndxSetError(INDX_ERROR_EMPTY_FIELDS);
        return false;
    }
    ObjTemplateT tTemplate = DbTemplateForFormat(lMagic, pstrFormat);
    ObjDbDataT *ptDb = ObjGetDbDataFromTemplate(tTemplate);
    if (ptDb == nullptr) {
        TraceMessageInline(22, 0, eTraceLevelAlways, "No class template for %lx '%s'", lMagic, pstrFormat);
        IndxSetError(INDX_ERROR_INVALID_ARGUMENT);
        return false;
    }

    std::vector<std::string> vEntries = Split(pstrFields, ',');
    ListO oFields = ListNewFromPool(INDX_FIELD_MAGIC, MemGetDefaultPoolId());
    // The array has one flag for each member; a class without members still asks for one element,
    // so the allocation is never of size zero.
    auto *alIndexes = static_cast<int32_t *>(
        MemAllocateFromPool(static_cast<long>(sizeof(int32_t)) * (ptDb->lFieldCount > 0 ? ptDb->lFieldCount : 1),
                            MemGetDefaultPoolId()));
    if (oFields == nullptr || alIndexes == nullptr) {
        ObjRelease(oFields);
        MemFree(alIndexes);
        return false;
    }
    bool bOk = true;
    bool bVariable = false;
    long lIdOffset = -1;
    std::vector<std::string> vNames;
    for (long i = 0; i < ptDb->lFieldCount && bOk; ++i) {
        // Too few names are noticed at the first member without one: with 3 names for 5 members
        // the loop stops at i = 3. Too many are noticed only after the loop.
        if (static_cast<size_t>(i) >= vEntries.size()) {
            TraceMessageInline(23, 0, eTraceLevelAlways, "Field list names %ld of %ld members",
                               static_cast<long>(vEntries.size()), ptDb->lFieldCount);
            bOk = false;
            break;
        }
        std::vector<std::string> vParts = Split(Trim(vEntries[static_cast<size_t>(i)]), ';');
        std::string strName = Trim(vParts[0]);
        if (strName.empty()) {
            TraceMessageInline(24, 0, eTraceLevelAlways, "Null field name");
            IndxSetError(INDX_ERROR_EMPTY_FIELD_NAME);
            bOk = false;
            break;
        }
        for (const std::string &strSeen : vNames) {
            // Names are compared without case because fields are also looked up that way:
            // "Name,name" is a duplicate.
            if (StrCompareNoCase(strSeen.c_str(), strName.c_str()) == 0) {
                TraceMessageInline(25, 0, eTraceLevelAlways, "duplicate field name");
                IndxSetError(INDX_ERROR_DUPLICATE_FIELD);
                bOk = false;
            }
        }
        // The loop over the names cannot leave the outer loop itself, so its result is tested
        // here, before the name is recorded.
        if (!bOk) {
            break;
        }
        vNames.push_back(strName);
        ParsedOptionsS tOptions;
        long lError = ParseOptions(std::vector<std::string>(vParts.begin() + 1, vParts.end()), &tOptions);
        if (lError != 0) {
            IndxSetError(lError);
            bOk = false;
            break;
        }
        const ObjDbFieldT &tMember = ptDb->atFields[i];
        int32_t eType = 0;
        int32_t eKeyType = 0;
        bool bIndexable = false;
        if (!FieldTypeOf(tMember.eType, strName.c_str(), tOptions.bCaseSensitive, &eType, &eKeyType, &bIndexable)) {
            if (IsIdName(strName.c_str())) {
                TraceMessageInline(26, 0, eTraceLevelAlways, "Index must be type 'i'");
            } else {
                TraceMessageInline(27, 0, eTraceLevelAlways, "Field '%s' has a type that cannot be stored",
                                   strName.c_str());
            }
            IndxSetError(INDX_ERROR_BAD_MEMBER_TYPE);
            bOk = false;
            break;
        }
        // The field object is made only after every check of the entry has passed, so the failures
        // above have no field to release.
        IndxFieldO oField = NewField(strName.c_str());
        if (oField == nullptr) {
            bOk = false;
            break;
        }
        oField->eType = eType;
        // This is the member's place in the record's database form, where the record code reads
        // the value or, for a variable member, its length and offset words.
        oField->lOffset = static_cast<int32_t>(tMember.lDbOffset);
        if (eType == INDX_FIELD_TYPE_ID) {
            // The Id field is indexed whatever its options say, because records are reached only
            // through index keys.
            oField->bIndexed = TRUE;
            lIdOffset = tMember.lDbOffset;
        } else if (bIndexable) {
            oField->bIndexed = tOptions.bIndexed ? TRUE : FALSE;
            oField->bUnique = tOptions.bUnique ? TRUE : FALSE;
        }
        // Taken from the final type, not from the option, so "Count;Case" on an integer member
        // stays FALSE. The check of a loaded description passes this flag back to FieldTypeOf to
        // get the same type again.
        oField->bCaseSensitive = eType == INDX_FIELD_TYPE_STRING_CASE ? TRUE : FALSE;
        oField->eKeyType = bIndexable ? eKeyType : 0;
        // One indexed field with a variable-length key is enough to set the table's flag. Modify
        // and delete then read the old record with the index flags as selection, so that the texts
        // its keys were made from are at hand.
        if (oField->bIndexed && (eKeyType & INDX_KEY_TYPE_VARIABLE) != 0) {
            bVariable = true;
        }
        // The value must be exactly 0 or 1: a partial read selects a member by comparing with 1,
        // and the description check refuses other values.
        alIndexes[i] = oField->bIndexed ? 1 : 0;
        TraceMessageInline(28, 0, eTraceLevelLibNormal,
                           "Field %ld '%s' offset %ld indexed %s unique %s case sensitive %s", i, oField->pstrName,
                           static_cast<long>(oField->lOffset), oField->bIndexed ? "TRUE" : "FALSE",
                           oField->bUnique ? "TRUE" : "FALSE", oField->bCaseSensitive ? "TRUE" : "FALSE");
        ListPushLastItem(oFields, &oField);
    }
    // Catches what the loop cannot: names left over, such as 4 names for 3 members, and a list in
    // which no entry was called Id, where the offset is still -1.
    if (bOk && (static_cast<long>(vEntries.size()) != ptDb->lFieldCount || lIdOffset < 0)) {
        TraceMessageInline(29, 0, eTraceLevelAlways, "Field list '%s' does not match format '%s'%s", pstrFields,
                           pstrFormat, lIdOffset < 0 ? " (no Id field)" : "");
        bOk = false;
    }
    if (!bOk) {
        ObjRelease(oFields);
        MemFree(alIndexes);
        return false;
    }
    oTable->oFields = oFields;
    oTable->tIndexes.pData = alIndexes;
    // The size is in bytes, 20 for 5 fields with four-byte flags, and the description check
    // demands exactly this size.
    oTable->tIndexes.lSize = static_cast<long>(sizeof(int32_t)) * ptDb->lFieldCount;
    oTable->bVariableIndexes = bVariable ? TRUE : FALSE;
    oTable->lObjectMagic = static_cast<uint32_t>(lMagic);
    // Zero means that no id was given out yet: a new record takes this value plus one, so the
    // first is 1.
    oTable->lLastRecordId = 0;
    oTable->lFixedSize = static_cast<int32_t>(ptDb->lDbFixedSize);
    oTable->lIdOffset = static_cast<int32_t>(lIdOffset);

    // Measured last, because the fields and index flags just handed over are part of the
    // description. A negative size counts as a failure, and no error code is set for either case.
    long lSize = DescriptionSize(oTable);
    if (lSize < 0 || lSize > INDX_TABLE_DESCRIPTION_MAX) {
        TraceMessageInline(30, 0, eTraceLevelAlways, "Table too large MAX %ld, table %ld", INDX_TABLE_DESCRIPTION_MAX,
                           lSize);
        return false;
    }
    return true;
}

// The first reason found stops everything after it, and the order matters: later tests use
// pointers and counts that earlier ones have proved. The table is not changed, and a failure is
// only traced, without an error code.
bool IndxDescriptionIsSound(IndxTableO oTable, BlckControlO oBlck)
{
    const char *pstrWhy = nullptr;
    ObjDbDataT *ptDb = nullptr;
    if (oTable->pstrName == nullptr || *oTable->pstrName == '\0') {
        pstrWhy = "no name";
    } else if (oTable->pstrFormat == nullptr || *oTable->pstrFormat == '\0') {
        pstrWhy = "no format";
    } else if (!OBJ_MAGIC_IS_VALID(static_cast<long>(oTable->lObjectMagic))) {
        pstrWhy = "invalid class magic";
    } else if (!ObjCheckType(oTable->oFields, LIST_MAGIC)) {
        pstrWhy = "no field list";
    } else if ((ptDb = ObjGetDbDataFromTemplate(DbTemplateForFormat(oTable->lObjectMagic, oTable->pstrFormat))) ==
               nullptr) {
        pstrWhy = "no class template";
    } else if (oTable->lFixedSize != ptDb->lDbFixedSize || oTable->lLastRecordId < 0) {
        // The stored fixed size must equal that of the class as it is now, so a table written
        // under another layout size is refused here.
        pstrWhy = "layout values";
    } else if (oTable->tIndexes.pData == nullptr ||
               oTable->tIndexes.lSize != static_cast<long>(sizeof(int32_t)) * ptDb->lFieldCount) {
        // The array's size is proved before the field loop reads a flag for each member.
        pstrWhy = "index flags";
    }
    std::vector<IndxFieldO> vFields;
    if (pstrWhy == nullptr) {
        for (ListNodeO oNode = oTable->oFields->oFirst; oNode != nullptr; oNode = oNode->oNext) {
            // Each node's class is checked before the cast, since the list came from a file.
            if (!ObjCheckType(oNode->oData, INDX_FIELD_MAGIC)) {
                pstrWhy = "a field of another class";
                break;
            }
            vFields.push_back(static_cast<IndxFieldO>(oNode->oData));
        }
        // Equal counts let the loop below use one index for fields, members and flags without
        // running past any of them.
        if (pstrWhy == nullptr && static_cast<long>(vFields.size()) != ptDb->lFieldCount) {
            pstrWhy = "field count";
        }
    }
    long lIds = 0;
    bool bVariable = false;
    const auto *alIndexes = pstrWhy == nullptr ? static_cast<const int32_t *>(oTable->tIndexes.pData) : nullptr;
    for (size_t i = 0; pstrWhy == nullptr && i < vFields.size(); ++i) {
        IndxFieldO oField = vFields[i];
        const ObjDbFieldT &tMember = ptDb->atFields[i];
        int32_t eType = 0;
        int32_t eKeyType = 0;
        bool bIndexable = false;
        if (oField->pstrName == nullptr || *oField->pstrName == '\0' ||
            !FieldTypeOf(tMember.eType, oField->pstrName, oField->bCaseSensitive != FALSE, &eType, &eKeyType,
                         &bIndexable)) {
            pstrWhy = "field name or type";
        } else if (oField->eType != eType || oField->lOffset != tMember.lDbOffset ||
                   oField->lMaximumEntryLength < 1 || oField->lMaximumEntryLength > kLongestStoredEntry) {
            // A longest key may be 1 to 8176 bytes, (16384 - 32) / 2.
            pstrWhy = "field type or offset";
        } else if ((oField->bIndexed != FALSE) != (alIndexes[i] == 1) || (alIndexes[i] != 0 && alIndexes[i] != 1) ||
                   (oField->bIndexed && (!bIndexable || oField->eKeyType != eKeyType))) {
            // The flag needs its own 0-or-1 test: a 2 beside an unindexed field would agree with
            // it, since neither counts as indexed. The key type is compared only for indexed
            // fields.
            pstrWhy = "field index flags";
        } else if (!ValidAnchor(oField->tRootId, oBlck->lBlockCount) ||
                   !ValidAnchor(oField->tHeadId, oBlck->lBlockCount) ||
                   !ValidAnchor(oField->tTailId, oBlck->lBlockCount) || oField->lDepth < 0 ||
                   oField->lDepth > kMaxDepth) {
            pstrWhy = "index anchors";
        } else if ((oField->tRootId == BLCK_NO_BLOCK) != (oField->lDepth == 0) ||
                   (oField->tRootId == BLCK_NO_BLOCK) != (oField->tHeadId == BLCK_NO_BLOCK) ||
                   (oField->tRootId == BLCK_NO_BLOCK) != (oField->tTailId == BLCK_NO_BLOCK) ||
                   (!oField->bIndexed && oField->tRootId != BLCK_NO_BLOCK)) {
            // An index is either wholly empty or wholly present: a root of 7 with no tail, or with
            // depth 0, is refused, and a field that is not indexed may have no root at all.
            pstrWhy = "index anchors";
        }
        if (pstrWhy == nullptr && eType == INDX_FIELD_TYPE_ID) {
            lIds++;
            // Record ids are read and written at the table's own Id offset without looking at the
            // fields, so the two offsets must agree.
            if (!oField->bIndexed || oField->lOffset != oTable->lIdOffset) {
                pstrWhy = "Id field";
            }
        }
        if (pstrWhy == nullptr && oField->bIndexed && (eKeyType & INDX_KEY_TYPE_VARIABLE) != 0) {
            bVariable = true;
        }
    }
    if (pstrWhy == nullptr && lIds != 1) {
        pstrWhy = "Id field";
    }
    // Were the flag wrongly unset, modify and delete would read the old record with its variable
    // members at length 0, without the text that its keys hold.
    if (pstrWhy == nullptr && (oTable->bVariableIndexes != FALSE) != bVariable) {
        pstrWhy = "variable index flag";
    }
    if (pstrWhy != nullptr) {
        TraceMessageInline(40, 0, eTraceLevelAlways, "Table description is damaged: %s", pstrWhy);
        return false;
    }
    return true;
}

// Each field ends up with a counted reference to the table, so a table of 3 fields gains 3
// references, less any that earlier links held. After a failure the fields already visited stay
// attached.
bool IndxAttachFields(IndxTableO oTable)
{
    for (IndxFieldO oField : IndxTableFields(oTable)) {
        ObjRelease(oField->oTable);
        ObjRelease(oField->oCursors);
        ObjIncRefCount(oTable);
        oField->oTable = oTable;
        if (oField->bIndexed) {
            oField->oCursors = ListNewFromPool(0, MemGetDefaultPoolId());
            if (oField->oCursors == nullptr) {
                return false;
            }
        }
    }
    return true;
}
