/*
 * The agent's record processing on untrusted records: the input's first
 * byte sets the connection's state (bit 0 logged in, bit 1 version 3,
 * bit 2 a loopback peer, bits 3-5 the extension version in use: 0 none,
 * then 1, 2, 9 and 11; bit 6 a listener that answers, bit 7 one that
 * refuses), the rest arrives over a socket pair as a station would send
 * it.  Every record that completes is processed as the agent does; the
 * process around it is stubbed: replies are dropped instead of written, a
 * failed login is answered at once, product-log lines are traced only, and
 * the listener answers from a small table of relationships or not at all.
 * Settings are written into a home of the fuzzer's own.  Nothing may read
 * outside the record, allocate beyond what it justifies, or leak.
 */
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include "context.h"
#include "ktrelrec.h"
#include "list.h"
#include "msgapi.h"
#include "ndmpagent.h"
#include "msgtypes.h"
#include "strbase.h"
#include "trace.h"

namespace {

/* How the stubbed listener behaves for the input in hand. */
enum ListenerE { eListenerSilent, eListenerAnswers, eListenerRefuses };
ListenerE geListener = eListenerSilent;

char *Text(const char *pstr)
{
    return StrDuplicateIntoPool(pstr, MemGetDefaultPoolId());
}

/* Two relationships, one without history, the other with an item carrying transfer statistics. */
void *StatusReply(bool bSuccess)
{
    auto *oReply = static_cast<KtHulmStatusReplyO>(KtRecNew(KT_HULM_STATUS_REPLY_MAGIC));
    if (oReply == nullptr) {
        return nullptr;
    }
    oReply->bSuccess = bSuccess ? TRUE : FALSE;
    if (oReply->oStatusList == nullptr) {
        oReply->oStatusList = ListNewFromPool(KT_HULM_HISTORY_STATUS_MAGIC, MemGetDefaultPoolId());
    }
    for (int i = 0; i < 2 && oReply->oStatusList != nullptr; ++i) {
        auto *oRelation = static_cast<KtHulmHistoryStatusO>(KtRecNew(KT_HULM_HISTORY_STATUS_MAGIC));
        if (oRelation == nullptr) {
            break;
        }
        oRelation->pstrPrimarySystem = Text("host1");
        oRelation->pstrPrimaryPath = Text("/src");
        oRelation->pstrSecondarySystem = Text("filer");
        oRelation->pstrSecondaryPath = Text(i == 0 ? "/vol/a" : "/vol/b");
        oRelation->bHasHistory = i == 1 ? TRUE : FALSE;
        if (i == 1) {
            oRelation->oHistoryData = ListNewFromPool(KT_HULM_HISTORY_DATA_MAGIC, MemGetDefaultPoolId());
            auto *oData = static_cast<KtHulmHistoryDataO>(KtRecNew(KT_HULM_HISTORY_DATA_MAGIC));
            auto *oStats = static_cast<KtHulmTransferStatsExtO>(KtRecNew(KT_HULM_TRANSFER_STATS_EXT_MAGIC));
            if (oData != nullptr) {
                oData->ullBytesTransferred = 4096;
                oData->lState = 4;
                oData->pstrDestination = Text("filer:/vol/b");
                if (oStats != nullptr) {
                    oStats->pstrErrorStr = Text("no space");
                    oData->oXferStatsExt = oStats;
                    oStats = nullptr;
                }
                if (oRelation->oHistoryData == nullptr || !ListPushLastItem(oRelation->oHistoryData, &oData)) {
                    ObjRelease(oData);
                }
            }
            if (oStats != nullptr) {
                ObjRelease(oStats);
            }
        }
        if (!ListPushLastItem(oReply->oStatusList, &oRelation)) {
            ObjRelease(oRelation);
        }
    }
    return oReply;
}

BooleanT AskListener(long tRequestType, void *, long, long, void **poReply)
{
    *poReply = nullptr;
    if (geListener == eListenerSilent) {
        return FALSE;
    }
    bool bSuccess = geListener == eListenerAnswers;
    if (tRequestType == KT_HULM_STATUS_REQUEST_MSG) {
        *poReply = StatusReply(bSuccess);
    } else if (tRequestType == KT_HULM_DELETE_REQUEST_MSG) {
        auto *oReply = static_cast<KtHulmDeleteReplyO>(KtRecNew(KT_HULM_DELETE_REPLY_MAGIC));
        if (oReply != nullptr) {
            oReply->bSuccess = bSuccess ? TRUE : FALSE;
            oReply->lError = bSuccess ? 0 : KT_DELETE_ERROR_BUSY;
        }
        *poReply = oReply;
    }
    return *poReply != nullptr ? TRUE : FALSE;
}

void Setup()
{
    static bool bDone = [] {
        /* A home of the fuzzer's own: the access text is written into its ketterow.cfg. */
        char acHome[] = "/tmp/kt-ndmpfuzz-XXXXXX";
        if (mkdtemp(acHome) == nullptr || mkdir((std::string(acHome) + "/config").c_str(), 0700) != 0) {
            abort();
        }
        setenv("KTHOME", acHome, 1);
        static std::string strHome = acHome;
        atexit([] { std::filesystem::remove_all(strHome); });
        if (!ContextInitialize() || !KtRecInitialize()) {
            abort();
        }
        TraceSetDisabled(TRUE);
        return true;
    }();
    (void)bDone;
}

/* What the agent queued is dropped, as if the station read it. */
void DropQueued(KtListenerNdmpContextO ptContext)
{
    ListReleaseAll(ptContext->oSendBuffer->oQueue);
    ptContext->oSendBuffer->lWriteOffset = 0;
    MsgRemoveWriteSelect(ptContext->tSocket);
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *pbData, size_t nSize)
{
    Setup();
    if (nSize < 1) {
        return 0;
    }
    int aiFd[2];
    if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0, aiFd) != 0) {
        abort();
    }
    KtListenerNdmpContextO ptContext = NdmpAgentContextCreate();
    if (ptContext == nullptr) {
        abort();
    }
    ptContext->tSocket = aiFd[0];
    ptContext->strPeer = "192.0.2.1";
    ptContext->bAuthorized = (pbData[0] & 1) != 0 ? TRUE : FALSE;
    if ((pbData[0] & 2) != 0) {
        ptContext->lProtocolVersion = 3;
        ptContext->oMessageMap = &ptContext->oMessageMapV3;
    }
    ptContext->bLoopbackPeer = (pbData[0] & 4) != 0 ? TRUE : FALSE;
    ptContext->tHooks.pfnFlush = DropQueued;
    ptContext->tHooks.pfnAskListener = AskListener;
    geListener = (pbData[0] & 0x80) != 0 ? eListenerRefuses : (pbData[0] & 0x40) != 0 ? eListenerAnswers : eListenerSilent;
    static const long alVersions[8] = {0, 1, 2, 9, 11, 0, 0, 0};
    long lVersion = alVersions[(pbData[0] >> 3) & 7];
    if (lVersion != 0 && NdmpSnapSetExtension(ptContext, lVersion)) {
        ptContext->bExtensionsSet = TRUE;
    }

    size_t nAt = 1;
    for (int iRound = 0; iRound < 1000 && ptContext->eEnd == eNdmpAgentEndNone; ++iRound) {
        while (nAt < nSize) {
            ssize_t n = send(aiFd[1], pbData + nAt, nSize - nAt, MSG_NOSIGNAL);
            if (n <= 0) {
                break;
            }
            nAt += static_cast<size_t>(n);
        }
        if (nAt >= nSize && aiFd[1] >= 0) {
            close(aiFd[1]);
            aiFd[1] = -1;
        }
        long lResult = XdrReceiveRecord(aiFd[0], ptContext->oReceiveBuffer, nullptr);
        if (lResult == eXdrResultDone) {
            NdmpAgentProcessRecord(ptContext);
        } else if (lResult != eXdrResultMore) {
            break;
        }
    }
    DropQueued(ptContext);
    if (aiFd[1] >= 0) {
        close(aiFd[1]);
    }
    close(aiFd[0]);
    NdmpAgentContextRelease(ptContext);
    return 0;
}
