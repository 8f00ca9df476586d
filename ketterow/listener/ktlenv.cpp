/*
 * ktlenv.cpp - the listener's environment: reply, clock, configuration
 * directory and product log, with the daemon's defaults.
 */
#include "ktlenv.h"

#include <ctime>
#include <string>

#include "cfg.h"
#include "msgapi.h"
#include "trace.h"

// Holds one process-wide set of callbacks and a configuration path, and routes replies, sends,
// clock reads and product-log lines through them. Each call looks at the installed function first
// and falls back to the message library, the system clock or tracing alone when it is null.
KT_TRACE_MODULE("KTLENV  ")

namespace {

struct EnvHolderS {
    KtListenerEnvS tEnv{};
    std::string strConfigPath;
    bool bConfigPath = false;
};

// The holder is built on first use, so the defaults are in place even if KtListenerSetEnv was
// never called.
EnvHolderS &Env()
{
    static EnvHolderS tHolder;
    return tHolder;
}

/* A delete offset beyond a century is taken as a century. */
constexpr long kMaxDeleteOffsetDays = 36500;

} // namespace

void KtListenerSetEnv(const KtListenerEnvS *ptEnv)
{
    EnvHolderS &tHolder = Env();
    // The path is copied into the holder's own string and the raw pointer cleared, so the caller's
    // buffer need not outlive the call. bConfigPath keeps a null path apart from an empty one.
    // Pointers returned earlier by KtListenerConfigPath may become invalid here.
    tHolder.tEnv = ptEnv != nullptr ? *ptEnv : KtListenerEnvS{};
    tHolder.bConfigPath = ptEnv != nullptr && ptEnv->pstrConfigPath != nullptr;
    tHolder.strConfigPath = tHolder.bConfigPath ? ptEnv->pstrConfigPath : "";
    tHolder.tEnv.pstrConfigPath = nullptr;
}

const char *KtListenerConfigPath()
{
    return Env().bConfigPath ? Env().strConfigPath.c_str() : nullptr;
}

TimeT KtListenerNow()
{
    const KtListenerEnvS &tEnv = Env().tEnv;
    return tEnv.pfnClock != nullptr ? tEnv.pfnClock(tEnv.pCookie) : time(nullptr);
}

BooleanT KtListenerReply(MsgMessageO oRequest, MsgTypeT tReplyType, void *oReply)
{
    const KtListenerEnvS &tEnv = Env().tEnv;
    if (tEnv.pfnReply != nullptr) {
        return tEnv.pfnReply(tEnv.pCookie, oRequest, tReplyType, oReply);
    }
    return MsgSendReply(oRequest, tReplyType, oReply);
}

BooleanT KtListenerSend(MsgAddressO oTo, MsgTypeT tType, void *oObject)
{
    const KtListenerEnvS &tEnv = Env().tEnv;
    if (tEnv.pfnSend != nullptr) {
        return tEnv.pfnSend(tEnv.pCookie, oTo, tType, oObject);
    }
    return MsgSendObject(oTo, tType, oObject);
}

void KtListenerProductLog(long lLevel, const char *pstrMessage)
{
    const KtListenerEnvS &tEnv = Env().tEnv;
    TraceMessageInline(1, lLevel, eTraceLevelVerbose, "Product log: %s", pstrMessage != nullptr ? pstrMessage : "(null)");
    if (tEnv.pfnLog != nullptr) {
        tEnv.pfnLog(tEnv.pCookie, KtListenerNow(), lLevel, pstrMessage);
    }
}

long KtListenerDeleteOffset()
{
    long lDays = 0;
    CfgLocalGetInteger(&lDays, "ketterow.cfg", "Database", "Delete Offset", KtListenerConfigPath(), 0);
    // Unset, 0 and negative settings all give 0. A setting of 30 gives 2592000 seconds; 40000 is
    // cut to 36500 days first.
    if (lDays <= 0) {
        return 0;
    }
    if (lDays > kMaxDeleteOffsetDays) {
        TraceMessageInline(2, 0, eTraceLevelAlways, "Delete Offset %ld days taken as %ld", lDays,
                           kMaxDeleteOffsetDays);
        lDays = kMaxDeleteOffsetDays;
    }
    return lDays * 86400L;
}
