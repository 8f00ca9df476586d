/*
 * The agent's record processing on untrusted records: the input's first
 * byte sets the connection's state (bit 0 logged in, bit 1 version 3,
 * bit 2 a loopback peer), the rest arrives over a socket pair as a station
 * would send it.  Every record that completes is processed as the agent
 * does; the process around it is stubbed: replies are dropped instead of
 * written, a failed login is answered at once, product-log lines are
 * traced only.  Nothing may read outside the record, allocate beyond what
 * it justifies, or leak.
 */
#include <cstdint>
#include <cstdlib>
#include <sys/socket.h>
#include <unistd.h>

#include "context.h"
#include "list.h"
#include "msgapi.h"
#include "ndmpagent.h"
#include "trace.h"

namespace {

void Setup()
{
    static bool bDone = [] {
        if (!ContextInitialize()) {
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
