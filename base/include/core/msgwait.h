/*
 * msgwait.h - message waits and handlers: the handler list (newest first
 * per type), the fixed default handling, the waits that hand wanted
 * messages to the caller and offer every other message to the handlers,
 * request and reply, and the exclusive wait.
 *
 * Waits nest: a handler may itself wait.  A nested wait keeps what nobody
 * handled and puts it back at the front of the queue when it ends, so the
 * outer wait sees it again.  A handler removed while a walk runs is only
 * marked; the outermost wait sweeps marked handlers.
 */
#ifndef KT_CORE_MSGWAIT_H
#define KT_CORE_MSGWAIT_H

#include "msgapi.h"

typedef enum MsgWaitResultE {
    eMsgWaitResultError = -1,
    eMsgWaitResultHandled = 0,
    eMsgWaitResultNotHandled = 1,
    eMsgWaitResultExit = 2,
    eMsgWaitResultTimeout = 3,
    eMsgWaitResultKillRequest = 4,
    eMsgWaitResultPeerDied = 5,
    eMsgWaitResultIpcError = 6,
    eMsgWaitResultChannelError = 7,
    eMsgWaitResultInvalidArgument = 8,
    eMsgWaitResultDecodeError = 9,
    eMsgWaitResultSuccess = 10
} MsgWaitResultE;

const char *MsgWaitResultString(MsgWaitResultE eResult);

typedef MsgWaitResultE (*MsgWaitHandlerT)(MsgMessageO oMessage, void *oCookie);
typedef MsgWaitResultE (*MsgWaitFilterFnT)(MsgMessageO oMessage, void *oCookie);
typedef BooleanT (*MsgWaitOnCallbackFnT)(MsgWaitResultE *peResult, void *oCookie);

#define MSG_WAIT_HANDLER_MAGIC 0xCB18EE18L
#define MSG_WAIT_HANDLER_DESCRIPTOR "i;o;p;b;"
typedef struct MsgWaitHandlerS {
    int32_t lMsgType;
    void *oCookie; /* referenced */
    MsgWaitHandlerT pfnHandler;
    BooleanT bDiscard; /* removed while a walk ran: never called again */
} MsgWaitHandlerS;
typedef struct MsgWaitHandlerS *MsgWaitHandlerO;

/* The end of a list of wanted types. */
#define MSG_WAIT_END_OF_TYPES (-1L)

BooleanT MsgWaitAddHandler(MsgTypeT tMsgType, MsgWaitHandlerT fnHandler, void *oCookie);
BooleanT MsgWaitRemoveHandler(MsgTypeT tMsgType, MsgWaitHandlerT fnHandler, void *oCookie);
BooleanT MsgWaitRemoveHandlerByCookie(void *oCookie);

/* Offers a message to the handlers and then to the default handling (one walk). */
MsgWaitResultE MsgWaitDispatch(MsgMessageO oMessage);
/* The default handling alone. */
MsgWaitResultE MsgWaitDefaultHandlers(MsgMessageO oMessage);

BooleanT MsgWaitMultipleMessagesWithTimeout(MsgMessageO *poMessage, MsgAddressO oDesiredSource,
                                            const MsgTypeT *ptDesiredMsgTypes, TimeTimeoutO oTimeout);
BooleanT MsgWaitMessageWithTimeout(MsgMessageO *poMessage, MsgAddressO oDesiredSource, MsgTypeT tDesiredMsgType,
                                   TimeTimeoutO oTimeout);
MsgWaitResultE MsgWaitOnCallbackWithTimeout(MsgWaitOnCallbackFnT fnCallback, void *oCookie, TimeTimeoutO oTimeout);
BooleanT MsgWaitPollWithTimeoutAndFilter(TimeTimeoutO oTimeout, MsgWaitFilterFnT fnFilter, void *oCookie);
BooleanT MsgWaitPollWithTimeout(TimeTimeoutO oTimeout);
BooleanT MsgWaitPoll();
BooleanT MsgWaitInterchangeInternal(void **poObject, MsgAddressO oAddress, MsgTypeT tSendMsgType, void *oSendObject,
                                    MsgTypeT tReplyMsgType, long lReplyMagic);
BooleanT MsgWaitInterchangeTimeoutInternal(void **poObject, MsgAddressO oAddress, MsgTypeT tSendMsgType,
                                           void *oSendObject, MsgTypeT tReplyMsgType, long lReplyMagic,
                                           long lTimeoutSecs);
MsgWaitResultE MsgWaitExclusiveWithTimeout(MsgMessageO *poMessage, MsgAddressO oDesiredSource,
                                           MsgTypeT tDesiredMsgType, TimeTimeoutO oTimeout);
void MsgWaitDisableDefaultHandlers();
void MsgWaitKeepUnhandledMessages();
long MsgWaitDepth();

struct QuillboxContextS;
BooleanT MsgWaitInitialize();
BooleanT MsgWaitInitializeThread(struct QuillboxContextS *ptQbContext);
void MsgWaitReleaseThread(struct QuillboxContextS *ptQbContext);

#endif
