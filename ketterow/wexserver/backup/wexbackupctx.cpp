/*
 * wexbackupctx.cpp - the making of the backup context; its fields are
 * declared in wexbackupctx.h.
 */
#include "wexbackupctx.h"

#include "mem.h"
#include "trace.h"

KT_TRACE_MODULE("WEXBCTX")

WexBackupContextO WexBackupContextNew()
{
    auto *oContext = ObjNew(WexBackupContextS, WEX_BACKUP_CONTEXT_MAGIC, WEX_BACKUP_CONTEXT_DESCRIPTOR, nullptr,
                            MemGetDefaultPoolId());
    if (oContext == nullptr) {
        TraceMessageInline(1, 0, eTraceLevelAlways, "Cannot make the backup context");
    }
    return oContext;
}
