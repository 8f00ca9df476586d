/*
 * objcopy.h - operations over whole object graphs that need no knowledge of
 * the classes: deep copies, equality, and the object statistics that find
 * leaks (live objects per class against a base taken earlier).
 */
#ifndef KT_CORE_OBJCOPY_H
#define KT_CORE_OBJCOPY_H

#include "map.h"
#include "objbase.h"

/* One class in a count array; element 0's lCount is the number n of elements 1..n. */
struct ObjCountEntryS {
    ObjTemplateT tTemplate;
    long lCount;
};

BooleanT ObjDuplicate(void **poNewObject, void *oExistingObject);
BooleanT ObjDuplicateInternal(void **poCopy, void *oObject, BooleanT bKeepLocalData);
BooleanT ObjCompare(void *oObjectA, void *oObjectB);

BooleanT ObjGetObjectCounts(ObjCountEntryT **pptCounts);
BooleanT ObjGetZeroedObjectCounts(ObjCountEntryT **pptUsage);
long ObjGetInstanceCount(long lMagic);
BooleanT ObjCopyObjectCounts(ObjCountEntryT **pptNewCounts, const ObjCountEntryT *ptOldCounts);
BooleanT ObjSubtractObjectCounts(ObjCountEntryT *ptNewCounts, const ObjCountEntryT *ptOldCounts);
BooleanT ObjTraceCounts(long lLevel, const ObjCountEntryT *ptNewCounts, const ObjCountEntryT *ptOldCounts);
BooleanT ObjMonitorObject(void *oSource, ObjCountEntryT *ptUsage, MapO tObjRefMap);

BooleanT ObjSetMonitor(long lLevel, long tInterval);
void ObjClearMonitor();
void ObjMonitor();
void ObjMonitorLog(long lLevel, const ObjCountEntryT *ptBase);

/*
 * The statistics report is logged through this hook (log id, warning level,
 * context object, message); the logging module installs it.  Without it the
 * record has no destination and is dropped.
 */
typedef BooleanT (*ObjMonitorLogFnT)(long lLogId, long lWarningLevel, void *oContext, const char *pstrMessage);
void ObjSetMonitorLogHook(ObjMonitorLogFnT fnLog);

#endif
