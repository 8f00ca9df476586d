/*
 * wexlog.cpp - the transfer server's product-log lines: the log title put
 * in front of each line (the backup names its relationship there), the
 * line sent to the listener, which writes the product log, and the NDMP
 * log post a restore sends to its requester.
 *
 * Lines carry the filer's own strings (its name, paths).  They enter the
 * line only as arguments of a format written here, and every control
 * character of the finished line is written escaped, so a filer can
 * neither split a line nor have its text taken as a format.
 */
#include "wexserver.h"

#include <algorithm>
#include <cstdarg>
#include <cstdio>
#include <string>

#include "mem.h"
#include "msgapi.h"
#include "productlog.h"
#include "strbase.h"
#include "timeconv.h"
#include "tracefile.h"
#include "trace.h"

KT_TRACE_MODULE("WEXLOG")

namespace {

std::string gstrTitle;

std::string Format(size_t nLimit, const char *pstrFormat, va_list tArgs)
{
    std::string str(nLimit + 1, '\0');
    int n = vsnprintf(str.data(), str.size(), pstrFormat, tArgs);
    str.resize(n < 0 ? 0 : std::min(static_cast<size_t>(n), nLimit));
    return str;
}

bool ValidAddress(MsgAddressO oAddress)
{
    return oAddress != nullptr && ObjCheckType(oAddress, MSG_ADDRESS_MAGIC);
}

void PostToParent(MsgAddressO oParent, long lLogType, long lMessageId, const std::string &strText)
{
    NdmpLogMessagePostO ptPost =
        NdmpLogMessagePostNew(lLogType, lMessageId, KtLogEscapeText(strText.c_str()).c_str());
    if (ptPost == nullptr) {
        return;
    }
    MsgSendObject(oParent, KT_NDMP_LOG_POST_MSG, ptPost);
    ObjRelease(ptPost);
}

} // namespace

void WexServerLogTitle(const char *pstrTitle)
{
    gstrTitle = pstrTitle != nullptr ? std::string(pstrTitle).substr(0, WEX_LOG_TITLE_MAX) : std::string();
}

void WexServerLog(MsgAddressO oParent, long lMessageId, KtLogLevelE eLevel, const char *pstrFormat, ...)
{
    va_list tArgs;
    va_start(tArgs, pstrFormat);
    size_t nRoom = static_cast<size_t>(WEX_LOG_LINE_SIZE - 1) - gstrTitle.size();
    std::string strLine = KtLogEscapeText((gstrTitle + Format(nRoom, pstrFormat, tArgs)).c_str());
    va_end(tArgs);
    TraceMessageInline(1, eLevel, eTraceLevelNormal, "Log(%ld): %s", static_cast<long>(eLevel), strLine.c_str());
    if (goKtListener != nullptr) {
        auto *ptLine = static_cast<KtLogMessageO>(KtRecNew(KT_LOG_MESSAGE_MAGIC));
        if (ptLine != nullptr) {
            ptLine->pstrMessage = StrDuplicateIntoPool(strLine.c_str(), MemGetDefaultPoolId());
            ptLine->lTime = static_cast<int32_t>(TimeNow());
            ptLine->lLevel = eLevel;
            MsgSendObject(goKtListener, KT_LOG_MESSAGE_MSG, ptLine);
            ObjRelease(ptLine);
        }
    }
    if (ValidAddress(oParent) && eLevel != eKtLogLevelBackground) {
        va_start(tArgs, pstrFormat);
        std::string strText = Format(WEX_NDMP_LOG_TEXT_MAX, pstrFormat, tArgs);
        va_end(tArgs);
        long lLogType = eLevel == eKtLogLevelWarning ? 3 : eLevel == eKtLogLevelError ? 2 : 0;
        PostToParent(oParent, lLogType, lMessageId, strText);
    }
}

void WexNdmpLog(MsgAddressO oParent, long lLogType, long lMessageId, const char *pstrFormat, ...)
{
    if (!gbNdmp || !ValidAddress(oParent)) {
        return;
    }
    va_list tArgs;
    va_start(tArgs, pstrFormat);
    std::string strText = Format(WEX_NDMP_LOG_TEXT_MAX, pstrFormat, tArgs);
    va_end(tArgs);
    PostToParent(oParent, lLogType, lMessageId, strText);
}

BooleanT WexTraceDirectory(char **ppstrTraceDir)
{
    if (ppstrTraceDir == nullptr) {
        return FALSE;
    }
    return TraceGetHomeDir(ppstrTraceDir);
}
