/*
 * wexdblevel.cpp - the database-backup level (see wexdblevel.h).
 */
#include "wexdblevel.h"

#include <cstdio>
#include <strings.h>

#include "cfg.h"
#include "mem.h"
#include "trace.h"

// Turns the configured text into a level by walking one table and reports the outcome as a single
// line, which is traced and also handed to a log function kept in a module variable. Unknown text
// falls back to the highest level, so a mistyped setting makes a backup keep more, not less.
KT_TRACE_MODULE("WEXDBLVL")

namespace {

WexDbBackupLevelLogFnT gpfnLog = nullptr;

const struct {
    const char *pstrText;
    long lLevel;
} gatLevels[] = {
    {"BLI", WEX_DB_BACKUP_BLI},
    {"DB only", WEX_DB_BACKUP_DB_ONLY},
    {"NONE", WEX_DB_BACKUP_NONE},
};

} // namespace

long WexDbBackupLevelFromText(const char *pstrValue)
{
    // Null means the default and stays silent; only a text that matches no row is traced as
    // unexpected.
    if (pstrValue == nullptr) {
        return WEX_DB_BACKUP_BLI;
    }
    for (const auto &tLevel : gatLevels) {
        if (strcasecmp(pstrValue, tLevel.pstrText) == 0) {
            return tLevel.lLevel;
        }
    }
    TraceMessageInline(1, 0, eTraceLevelAlways, "Got unexpected DB backup level string, setting level to BLI and fix");
    return WEX_DB_BACKUP_BLI;
}

void WexBackupSetDbBackupLevelLog(WexDbBackupLevelLogFnT pfnLog)
{
    gpfnLog = pfnLog;
}

long WexBackupGetDbBackupLevel()
{
    char *pstrValue = nullptr;
    CfgGetString(&pstrValue, "ketterow.cfg", "Wex", "Backup Database", "BLI");
    long lLevel = WexDbBackupLevelFromText(pstrValue);
    MemFree(pstrValue);
    char acLine[64];
    snprintf(acLine, sizeof acLine, "Database backup level set to %ld.", lLevel);
    TraceMessageInline(2, 0, eTraceLevelNormal, "%s", acLine);
    if (gpfnLog != nullptr) {
        gpfnLog(acLine);
    }
    return lLevel;
}
