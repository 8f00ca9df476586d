/*
 * The session state machine fed a filer's bytes over a socket pair: the
 * input is what the filer sends, followed by its close.  The socket engine
 * and the state handlers run in this process exactly as in wexserver, up
 * to the end of the session (the process's end is replaced by a mark).
 * Whatever the input, every run stays inside the transfer buffer, every
 * session ends, and nothing leaks.
 */
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>
#include <vector>

#include "context.h"
#include "msgapi.h"
#include "trace.h"
#include "wexserver.h"

namespace {

bool gbEnded = false;

void MarkEnd()
{
    gbEnded = true;
}

/* Takes whatever the agent sent, so its sends never block for long. */
void Drain(int iFd)
{
    uint8_t ab[65536];
    while (read(iFd, ab, sizeof ab) > 0) {
    }
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *pData, size_t nSize)
{
    static bool bReady = [] {
        char acHome[] = "/tmp/kt-wexfuzz-XXXXXX";
        if (mkdtemp(acHome) == nullptr) {
            return false;
        }
        setenv("KTHOME", acHome, 1);
        if (!ContextInitialize() || !KtRecInitialize()) {
            return false;
        }
        TraceSetLevel(eTraceLevelAlways);
        WexServerSetExit(MarkEnd);
        return true;
    }();
    if (!bReady) {
        abort();
    }
    int aiPair[2];
    if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, aiPair) != 0) {
        abort();
    }
    fcntl(aiPair[1], F_SETFL, O_NONBLOCK);
    WexContextO oContext = WexServerNewContext();
    gbEnded = false;
    if (oContext == nullptr || !WexServerStartSession(oContext, aiPair[0])) {
        abort();
    }
    size_t nSent = 0;
    bool bClosed = false;
    TimeTimeoutO oPass = nullptr;
    TimeCreateAndSetTimeout(&oPass, 0, 50);
    for (long lPass = 0; !gbEnded && oContext->tSocket >= 0; ++lPass) {
        if (nSent < nSize) {
            ssize_t n = write(aiPair[1], pData + nSent, nSize - nSent);
            nSent += n > 0 ? static_cast<size_t>(n) : 0;
        } else if (!bClosed) {
            shutdown(aiPair[1], SHUT_WR);
            bClosed = true;
        }
        Drain(aiPair[1]);
        TimeSetTimeoutImmediate(oPass);
        MsgMessageO oMessage = nullptr;
        /* Messages the session posts to itself (a backup request, an acknowledgement) are dropped. */
        while (MsgReceive(&oMessage, oPass)) {
            ObjRelease(oMessage);
        }
        if (lPass > 1000000) {
            abort(); /* a session that never ends */
        }
    }
    ObjRelease(oPass);
    WexServerCleanup(oContext, 0);
    ObjRelease(oContext);
    close(aiPair[1]);
    return 0;
}
