/*
 * fsysexclude.cpp - reading the file-system exclusion list (see
 * fsysexclude.h) with the base library's line reader.
 */
#include "fsysexclude.h"

#include <cstdio>
#include <cstring>

#include "file.h"
#include "objwrap.h"
#include "trace.h"

// Reads names line by line into a list the caller owns, appending each new one once. HoldsName
// compares a line with the list's entries before it is added, so names present before the call
// count as duplicates too. Problems with the file are traced and passed to the caller's callback
// by Warn, which is why a missing callback is refused first.
KT_TRACE_MODULE("FSYSEXCL")

namespace {

bool HoldsName(ListO oList, const char *pstrName)
{
    for (ListNodeO oNode = oList->oFirst; oNode != nullptr; oNode = oNode->oNext) {
        const char *pstrHeld = ObjGetString(oNode->oData);
        if (pstrHeld != nullptr && strcmp(pstrHeld, pstrName) == 0) {
            return true;
        }
    }
    return false;
}

// pstrFormat must hold exactly one %s, which takes pstrFile; a text longer than 2047 bytes is cut.
// The buffer is on the stack, so the text ends with this call.
void Warn(FSysExcludeWarningFnT pfnWarning, void *pvCookie, const char *pstrFormat, const char *pstrFile)
{
    char acText[2048];
    snprintf(acText, sizeof acText, pstrFormat, pstrFile);
    TraceMessageInline(1, 0, eTraceLevelNormal, "%s", acText);
    pfnWarning(acText, pvCookie);
}

} // namespace

BooleanT FSysExcludeBuildList(ListO oFileSysExclude, const char *pstrFileSysExclusion,
                              FSysExcludeWarningFnT pfnWarningCB, void *pvCookie)
{
    if (pfnWarningCB == nullptr) {
        TraceMessageInline(2, 0, eTraceLevelAlways, "No warning function supplied");
        return FALSE;
    }
    if (pstrFileSysExclusion == nullptr || oFileSysExclude == nullptr || !ObjCheckType(oFileSysExclude, LIST_MAGIC)) {
        return FALSE;
    }
    FILE *pFile = nullptr;
    if (!FileSysFOpen(&pFile, pstrFileSysExclusion, FILE_MODE_TEXT | 1)) {
        Warn(pfnWarningCB, pvCookie, "Failed to open file system exclusions file '%s'", pstrFileSysExclusion);
        return FALSE;
    }
    // Counts only the names this call appends; duplicates and names the list held before do not
    // use up the limit.
    long lAdded = 0;
    char acLine[FSYS_EXCLUDE_LINE_SIZE];
    while (FileSysFGetString(pFile, acLine, sizeof acLine)) {
        size_t lLength = strlen(acLine);
        if (lLength > 0 && acLine[lLength - 1] == '\n') {
            acLine[--lLength] = '\0';
        } else if (!feof(pFile)) {
            /* Cut at 1023 bytes (or at a NUL byte): the rest of the line is dropped. */
            int c;
            while ((c = getc(pFile)) != EOF && c != '\n') {
            }
        }
        if (lLength == 0 || acLine[0] == '#') {
            continue;
        }
        // Tested before the duplicate check: after 100 added names even a repeated name brings the
        // warning and ends the reading, with TRUE still returned.
        if (lAdded >= FSYS_EXCLUDE_MAX_NAMES) {
            Warn(pfnWarningCB, pvCookie, "More than 100 entries in file system exclusions file '%s'",
                 pstrFileSysExclusion);
            break;
        }
        if (!HoldsName(oFileSysExclude, acLine)) {
            ObjStringO oName = ObjStringNew(acLine);
            if (oName == nullptr || !ListPushLastItem(oFileSysExclude, &oName)) {
                ObjRelease(oName);
                break;
            }
            ++lAdded;
        }
    }
    FileSysFClose(&pFile);
    return TRUE;
}
