/*
 * qbtypes.h - the plain types every module of the base library shares:
 * BooleanT, ByteT, the 64-bit integer, TimeT and the forward declarations
 * of the object handles that the process context refers to.
 *
 * Widths: a BooleanT is 32 bits.  Plain `long` in an interface is the
 * platform's long; records that leave the process use int32_t/uint32_t
 * explicitly.
 */
#ifndef KT_CORE_QBTYPES_H
#define KT_CORE_QBTYPES_H

#include <stdint.h>
#include <stddef.h>
#include <time.h>

typedef int32_t BooleanT;
#ifndef TRUE
#define TRUE 1
#endif
#ifndef FALSE
#define FALSE 0
#endif

typedef unsigned char ByteT;
typedef int64_t int64;
typedef uint64_t uint64;
typedef time_t TimeT;
typedef int32_t ProcIdT;
/* An OS process id. */
typedef long ProcRealIdT;

/* Object handles: the address of an object's first field. */
typedef struct ListS *ListO;
typedef struct ListNodeS *ListNodeO;
typedef struct TreeS *TreeO;
typedef struct TreeNodeS *TreeNodeO;
typedef struct MapS *MapO;
typedef struct ObjMapS *ObjMapO;
typedef struct ObjStringS *ObjStringO;
typedef struct MsgAddressS *MsgAddressO;
typedef struct MsgChannelS *MsgChannelO;
typedef struct TimeTimeoutS *TimeTimeoutO;
typedef struct TaskContextS *TaskContextO;

/* Records that live outside the object model. */
typedef struct NetSelectMaskS *NetSelectMaskT;
typedef struct ObjCountEntryS ObjCountEntryT;
typedef struct ProcDetailsS ProcDetailsT;
typedef struct ProcProcessTableS ProcProcessTableT;
typedef struct ProgressBufHeaderS ProgressBufHeaderT;
typedef struct TessTimeOffsetS TessTimeOffsetT;
typedef struct TraceBufHeaderS TraceBufHeaderT;

typedef BooleanT (*LogSendCallbackFnT)(MsgAddressO oAddress, long lMsgType, void *oObject);

#endif
