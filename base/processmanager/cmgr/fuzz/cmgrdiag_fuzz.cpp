/*
 * The communications manager's reading of a socket-diagnostics answer from
 * arbitrary bytes: the first eight bytes pick the query's sequence number
 * and the four words of the socket asked for, the rest is the datagram.
 * Whatever the bytes, nothing is read outside them and the result is one
 * of the known answers.
 */
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <linux/inet_diag.h>

#include "cmgr.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *pData, size_t nSize)
{
    if (nSize < 8) {
        return 0;
    }
    uint32_t ulSequence = 0;
    memcpy(&ulSequence, pData, 4);
    inet_diag_sockid tAsked{};
    memcpy(&tAsked.idiag_sport, pData + 4, 2);
    memcpy(&tAsked.idiag_dport, pData + 6, 2);
    uid_t tUid = 0;
    bool bOurs = false;
    CmgrPeerE ePeer = CmgrPeerFromReply(pData + 8, nSize - 8, ulSequence, &tAsked, &tUid, &bOurs);
    switch (ePeer) {
    case CmgrPeerE::Established:
    case CmgrPeerE::NotEstablished:
        if (!bOurs) {
            abort();
        }
        break;
    case CmgrPeerE::Gone:
    case CmgrPeerE::Error:
        break;
    default:
        abort();
    }
    return 0;
}
