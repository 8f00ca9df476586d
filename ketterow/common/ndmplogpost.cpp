/*
 * ndmplogpost.cpp - making and checking the posted log line (ndmplogpost.h).
 */
#include "ndmplogpost.h"

#include <cstring>

#include "mem.h"
#include "objbase.h"
#include "strbase.h"

// Makes the posted log record in the default pool and recognises one later: creation stamps the
// object with the class magic and descriptor, and the check compares both.
NdmpLogMessagePostO NdmpLogMessagePostNew(long lLogType, long lMessageId, const char *pstrEntry)
{
    auto *oPost = static_cast<NdmpLogMessagePostO>(ObjNewInternal(sizeof(NdmpLogMessagePostS),
                                                                  NDMP_LOG_MESSAGE_POST_MAGIC,
                                                                  NDMP_LOG_MESSAGE_POST_DESCRIPTOR, nullptr,
                                                                  MemGetDefaultPoolId()));
    if (oPost == nullptr) {
        return nullptr;
    }
    // Both numbers are narrowed to 32 bits, so a long outside that range does not keep its value.
    oPost->lLogType = static_cast<int32_t>(lLogType);
    oPost->ulMessageId = static_cast<int32_t>(lMessageId);
    if (pstrEntry != nullptr) {
        oPost->pstrEntry = StrDuplicateIntoPool(pstrEntry, MemGetDefaultPoolId());
    }
    return oPost;
}

BooleanT NdmpLogMessagePostCheck(void *oObject)
{
    if (oObject == nullptr || !ObjCheckType(oObject, NDMP_LOG_MESSAGE_POST_MAGIC)) {
        return FALSE;
    }
    // The descriptor is read only after the magic has matched. It is compared by content, so an
    // equal text at another address passes, while a null one gives FALSE.
    const char *pstrDescriptor = ObjGetDescriptor(oObject);
    return pstrDescriptor != nullptr && strcmp(pstrDescriptor, NDMP_LOG_MESSAGE_POST_DESCRIPTOR) == 0 ? TRUE : FALSE;
}
