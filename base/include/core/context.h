/*
 * context.h - the process context: the one record that holds the state of
 * every base module, and the ordered start-up and tear-down of the modules.
 *
 * Every module contributes three hooks: <Module>Initialize() once per
 * process, <Module>InitializeThread(ctx) to build its sub-record and
 * <Module>ReleaseThread(ctx) to tear it down.  A release hook must accept a
 * sub-record that is still zero-filled or only partly built.
 */
#ifndef KT_CORE_CONTEXT_H
#define KT_CORE_CONTEXT_H

#include <stdio.h>
#include <time.h>
#include "qbtypes.h"

typedef struct QuillboxContextDataChannelS {
    BooleanT bHeartBeat;
    ListO oConnectionList;
} QuillboxContextDataChannelS;

typedef struct QuillboxContextLocaleS {
    const char *pstrLocale;
    MapO oCatalog;
} QuillboxContextLocaleS;

typedef struct QuillboxContextLogS {
    const char *pstrLogClass;
    const char *pstrCatalog;
    MsgAddressO oLogAddress;
    BooleanT bLogDirect;
    BooleanT bLogToSelf;
    MapO oLocale;
    LogSendCallbackFnT fnSendCallback;
} QuillboxContextLogS;

typedef struct QuillboxContextMemoryS {
    long lMemCount;
    long lMemMax;
    long lMemAllocations;
} QuillboxContextMemoryS;

typedef struct QuillboxContextNetS {
    long InheritSocket;
} QuillboxContextNetS;

/* Holds running totals together with the monitoring state. ptEntries is untyped and must be cast
   to its element type before it is indexed by anything counted in lEntryCount. */
typedef struct QuillboxContextTimeObjectS {
    long lObjectCount;
    long lObjectMax;
    long lObjectAllocations;
    BooleanT bDoMonitor;
    TimeT tNextStats;
    TimeT tStatsInterval;
    ObjCountEntryT *ptBase;
    long lMonitorLevel;
    long lEntryCount;
    void *ptEntries;
    void *oTagObjCreating;
    /* The object pointer before it is a void pointer that carries no type, so this number is what
       tells which object type it refers to; change the two together. */
    long lTagObjCreatingMagic;
} QuillboxContextTimeObjectS;

typedef struct QuillboxContextTimeStringS {
    char *pstrToken;
    int iTokenChar;
} QuillboxContextTimeStringS;

typedef struct QuillboxContextTimeSysS {
    char *pstrErrorString;
} QuillboxContextTimeSysS;

typedef struct QuillboxContextTimeConvS {
    /* Held by value, so filling it allocates nothing and release has nothing to free. A pointer to
       it shows whatever was stored last and must not outlive the context. */
    struct tm tm;
} QuillboxContextTimeConvS;

typedef struct QuillboxContextTimerS {
    ListO oEventList;
    TimeTimeoutO oNow;
} QuillboxContextTimerS;

typedef BooleanT (*TraceCallbackFnT)(void *pRecord, long lSize, void *pArgument);

typedef struct QuillboxContextTraceS {
    /* Null in a zero-filled record, so test it before calling. The section keeps no pArgument
       beside it; the argument has to come from the code making the call. */
    TraceCallbackFnT pfnTraceCallback;
    BooleanT bDisabled;
    TraceBufHeaderT *ptBufHeader;
    ByteT *ptBuffer;
    long lSequenceNumber;
    FILE *pfileOutput;
    TraceBufHeaderT *ptInternalTraceBuffer;
    long lCount;
    long lLines;
    long lKeep;
    long lIndex;
    char *pstrFormat;
    char *pstrPath;
    BooleanT bUseTessTime;
    BooleanT bAddLevel;
    /* Zero is a valid descriptor number, so a zero-filled section cannot be told by this value
       alone from one that holds descriptor 0. */
    int tFd;
} QuillboxContextTraceS;

typedef struct QuillboxContextUniqueS {
    /* Room for 255 characters and the terminator, stored inside the context itself and therefore
       never freed separately. */
    char strString[256];
} QuillboxContextUniqueS;

typedef struct QuillboxContextProcessS {
    ProcIdT tId;
    ProgressBufHeaderT *ptProgressBuffer;
    BooleanT bIsAdopted;
    ListO oCleanupList;
    char *pstrTitle;
    char *pstrName;
    ProcProcessTableT *ptProcessTable;
    ObjCountEntryT *ptObjCountBase;
    ProcDetailsT *ptDetails;
    BooleanT bInCleanup;
    /* Offsets added to this pointer count bytes. Shared memory can be mapped at a different
       address in each process, so data placed there should refer to other data by offset rather
       than by pointer. */
    ByteT *ptSharedMemoryBase;
    void *(*fnOnTerminate)();
    long lInCleanup;
    TessTimeOffsetT *ptTessTime;
    BooleanT bNewStyleTasks;
    BooleanT bIAmAProxy;
    TaskContextO oTaskContext;
    ListO oExtendibleContext;
    char *pstrTraceName;
    ProcIdT tParentId; /* the parent named by a negative id argument (it hands this process a socket); 0 for none */
} QuillboxContextProcessS;

typedef struct QuillboxContextMsgS {
    BooleanT bInitialized;
    ListO oReceiveList;
    ListO oNotifyOnDeathList;
    long lErrorCode;
    MsgAddressO oLocalAddress;
    long lChannelId;
    ObjMapO oChannels;
    NetSelectMaskT tSelectMask;
    /* select() overwrites the sets it is given, so a standing mask needs a second one that a call
       may alter. */
    NetSelectMaskT tSelectMaskCopy;
    ListO oConnectingList;
    ListO oLingerList;
    char strUnknown[80];
    MsgChannelO oIpcChannel;
    MapO oTypeMap;
    ObjMapO oMachineNameMap;
    ObjMapO oMachineIdMap;
    ListO oTaskList;
    BooleanT bQuickExit;
    ListO oHandlers;
    BooleanT bMultipleNdmpChannels;
} QuillboxContextMsgS;

typedef struct QuillboxContextShmS {
    ListO oShmList;
} QuillboxContextShmS;

typedef struct QuillboxContextMsgWaitS {
    ListO oHandlers;
    BooleanT bDoDiscard;
    long lDepth;
    BooleanT bDisableDefaultHandlers;
    BooleanT bKeepUnhandledMessages;
} QuillboxContextMsgWaitS;

/* The sections are embedded, not pointed to, so one zero-fill of this record clears them all and
   leaves their pointers null, the state release hooks must accept. Changing the size of one
   section moves those after it, so everything that includes this header must be rebuilt together. */
typedef struct QuillboxContextS {
    QuillboxContextDataChannelS sDataChannel;
    QuillboxContextLocaleS sLocale;
    QuillboxContextLogS sLog;
    QuillboxContextMemoryS sMemory;
    QuillboxContextNetS sNet;
    QuillboxContextTimeObjectS sObject;
    QuillboxContextTimeStringS sString;
    QuillboxContextTimeSysS sSys;
    QuillboxContextTimeConvS sTimeConv;
    QuillboxContextTimerS sTimer;
    QuillboxContextTraceS sTrace;
    QuillboxContextUniqueS sUnique;
    QuillboxContextProcessS sProcess;
    QuillboxContextMsgS sMsg;
    QuillboxContextShmS sShm;
    struct {
        void *ptData;
    } sPlugin;
    QuillboxContextMsgWaitS sMsgWait;
    void *pThreadData;
} QuillboxContextT;

/* State of plug-in modules that live outside the base library. */
typedef struct PlgContextS {
    /* Sixteen untyped slots, 128 bytes with 8-byte pointers. Code using a slot must agree on its
       index and on the type behind it. */
    void *apReserved[16];
} PlgContextT;

/* Only a declaration; exactly one source file may define the record. */
extern QuillboxContextT gtQbContext;

BooleanT ContextInitialize();
BooleanT ContextInitializeThread();
/* Returns nothing, so a caller cannot learn of a failure during tear-down. */
void ContextReleaseThread();
QuillboxContextT *ContextGet();
/* The untyped parameter accepts any object pointer, so the compiler will not notice a wrong
   record. */
void ContextSet(void *pContext);
BooleanT ContextIsInitialized();
BooleanT ContextIsThreaded();
BooleanT ContextIsMultiThreaded();
BooleanT ContextThreadIsInitialized();
BooleanT ContextAllowThreading();
BooleanT ContextSetThreadData(void *pValue);
void *ContextGetThreadData();
BooleanT ContextValid();
BooleanT ContextSetContextObject(void *oObject);
/* Keep the magic in a long: FILE_STREAM_MAGIC, 0xC922FE33, is 3374513715, above the 2147483647 a
   signed 32-bit value can hold. */
BooleanT ContextGetContextObject(void **poObject, long lMagic);

#endif
