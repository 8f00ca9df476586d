/*
 * log.h - the event log of the framework: building log records, choosing
 * where they go (the log daemon of a machine, the own queue, a delivery
 * routine, or the local file <home>/logs/direct-log), and reading them back,
 * with texts from the log catalog of a language.
 *
 * A log record keeps its message format and its arguments apart, so a
 * reader can show it in another language.  The record layout
 * (little-endian, no alignment; a counted item is a byte n followed by
 * n - 1 bytes):
 *
 *     bytes 0-1   u16 total size of the record
 *     bytes 2-5   u32 time, seconds since 1970
 *     bytes 6-9   u32 log id (the key of the text in the log catalog)
 *     byte  10    level byte: warning level in bits 0-6, bit 7 operator
 *     byte  11    session item: n = 1 (none) or n = 33 and the 32-byte session id
 *     ...         client: counted item, the local machine name
 *     ...         class: counted item, the process's log class
 *     ...         format: counted item, the message format (at least one character)
 *     ...         one byte: the number of argument items, then each argument as a counted item
 *     ...         object item: the byte 1 (none), or the byte 2 and the serialized context object
 *
 * Client, class, format and each argument hold at most 254 characters, so
 * a record built from arguments alone stays far below the 16-bit size; a
 * context object that would push it past 65535 bytes is left out.
 *
 * The local log file <home>/logs/direct-log: a 20-byte header ("R5GT", the
 * u32 end offset of the data, the u32 offset 20 of the first record and
 * eight zero bytes), then the records back to back.  Appends and header
 * updates are done under an exclusive lock on the file, so any number of
 * processes may log to it at once.
 *
 * The readers take a record's first byte and stay inside the bytes its own
 * size field counts; every item is checked against that size before it is
 * used, and a record whose items do not fit gives the empty answer (0,
 * FALSE or NULL).  Bytes of unknown length are checked first with
 * LogCheckRecord.
 */
#ifndef KT_CORE_LOG_H
#define KT_CORE_LOG_H

#include <stdarg.h>
#include <stddef.h>

#include "list.h"
#include "msgbase.h"
#include "objbase.h"
#include "qbtypes.h"

/* ------------------------------------------------------------ warning levels */

typedef long LogWarningLevel;
enum {
    eLogWarningLevelBackground = 16,
    eLogWarningLevelInformation = 32,
    eLogWarningLevelJobMessage = 48,
    eLogWarningLevelStartup = 64,
    eLogWarningLevelWarning = 80,
    eLogWarningLevelError = 96,
    eLogWarningLevelSevereError = 112,
    eLogWarningLevelUnknown = 127
};
/* Bit 7 of the level byte: an operator message. */
#define LOG_OPERATOR_MSG 0x80L
#define LOG_WARNING_LEVEL_MASK 0x7FL

/* ------------------------------------------------------------- record layout */

#define LOG_MAX_RECORD_SIZE 65535L
/* Bytes 0-10 and the argument count byte: the 12 that every record adds to its items. */
#define LOG_RECORD_FIXED_SIZE 12L
#define LOG_AT_SIZE 0
#define LOG_AT_TIME 2
#define LOG_AT_LOG_ID 6
#define LOG_AT_LEVEL 10
#define LOG_AT_SESSION 11
/* A counted item holds at most 254 bytes behind its count byte. */
#define LOG_ITEM_MAX_TEXT 254L
#define LOG_MAX_ARGUMENTS 255L
#define LOG_SESSION_ITEM_NONE 1
#define LOG_SESSION_ITEM_SIZE 33
#define LOG_OBJECT_NONE 1
#define LOG_OBJECT_PRESENT 2
/* The shortest record: header, session, client, class, a one-character format, count, object. */
#define LOG_MIN_RECORD_SIZE 18L
/* Characters of a text rebuilt from a record. */
#define LOG_TEXT_MAX 1023L
/* The text of an unsupported conversion. */
#define LOG_UNSUPPORTED_ARGUMENT "??????"

/* ------------------------------------------------------------ direct-log file */

#define LOG_DIRECT_DIRECTORY "logs"
#define LOG_DIRECT_FILE "direct-log"
#define LOG_DIRECT_MAGIC "R5GT"
#define LOG_DIRECT_HEADER_SIZE 20L
#define LOG_DIRECT_AT_END 4
#define LOG_DIRECT_AT_FIRST 8

/* ---------------------------------------------------------------- catalogs */

/* The language whose log texts are the built-in formats. */
#define LOG_BUILTIN_LANGUAGE "UK English"
#define LOG_CATALOG_FILE "logs.ctl"
/* Log ids whose quotient by the divisor is at least the base belong to a plug-in catalog. */
#define LOG_PLUGIN_DIVISOR 100000L
#define LOG_PLUGIN_BASE 1000L

/* ------------------------------------------------------------------ classes */

/* One log record; the payload of LOGD_LOG_MSG. */
#define LOGD_MESSAGE_MAGIC 0xCAA8CD42L
#define LOGD_MESSAGE_DESCRIPTOR "d;"
typedef struct LogdMessageS {
    ObjDataFieldT tLogImage; /* the record bytes; lSize is the record's total size */
} LogdMessageS;
typedef struct LogdMessageS *logdMessageO;

/* The filter of a log query. */
#define LOGFILTER_MAGIC 0xCA94B52DL
#define LOGFILTER_DESCRIPTOR "b;u;i;i;o;o;i;i;b;s;b;"
typedef struct LogFilterS {
    BooleanT bMatchSession;
    UniqueT tSessionId;
    int32_t lJobId;
    int32_t lWarnLevels;
    ListO oClasses; /* OBJ_STRING items, shared */
    ListO oClients; /* OBJ_STRING items, shared */
    int32_t lTimeStart;
    int32_t lTimeEnd;
    BooleanT bOperatorOnly;
    char *pstrGrep;
    BooleanT bThisSessionOnly;
} LogFilterS;
typedef struct LogFilterS *LogFilterO;
static_assert(sizeof(LogFilterS) == 96 && offsetof(LogFilterS, oClasses) == 48 &&
                  offsetof(LogFilterS, pstrGrep) == 80,
              "LOGFILTER layout");

/* A log query for the log daemon. */
#define LOGD_REQUEST_ENTRIES_MAGIC 0xCAB70538L
#define LOGD_REQUEST_ENTRIES_DESCRIPTOR "b;i;o;s;"
typedef struct LogdRequestEntriesS {
    BooleanT bNewFirst;
    int32_t lMaxEntries;
    LogFilterO oFilter;
    char *pstrSource;
} LogdRequestEntriesS;
typedef struct LogdRequestEntriesS *LogdRequestEntriesO;
static_assert(sizeof(LogdRequestEntriesS) == 24, "LOGD_REQUEST_ENTRIES layout");

/* ------------------------------------------------------------------ writing */

/*
 * Formats take these conversions, each giving one argument item in order:
 * "%d" (an int), "%ld" (a long), "%s" (a text, cut to 254 characters, NULL
 * as "(null)") and "%%" (the item "%", no argument).  Any other letter
 * gives the item "??????" and takes no argument.  Failures are traced, not
 * reported: a record that cannot be built or delivered is lost.
 */
void LogMessage(long lLogId, long lWarningLevel, const UniqueT *ptSessionId, const char *pstrMessageFormat, ...)
    __attribute__((format(printf, 4, 5)));
void LogMessageWithContext(long lLogId, long lWarningLevel, const UniqueT *ptSessionId, void *oContext,
                           const char *pstrMessageFormat, ...) __attribute__((format(printf, 5, 6)));
void LogMessageVa(long lLogId, long lWarningLevel, const UniqueT *ptSessionId, void *oContext,
                  const char *pstrMessageFormat, va_list tArgs) __attribute__((format(printf, 5, 0)));
/* Build the record object only and hand it to the caller (who releases it). */
BooleanT LogMessageWithContextObject(logdMessageO *poLogMessage, long lLogId, long lWarningLevel,
                                     const UniqueT *ptSessionId, void *oContext, const char *pstrMessageFormat, ...)
    __attribute__((format(printf, 6, 7)));
BooleanT LogMessageVaBuildObject(logdMessageO *poLogMessage, long lLogId, long lWarningLevel,
                                 const UniqueT *ptSessionId, void *oContext, const char *pstrMessageFormat,
                                 va_list tArgs) __attribute__((format(printf, 6, 0)));

/* ------------------------------------------------------------ destinations */

/* Records go to process 7 of the machine of oProcAddr; direct mode when that address cannot be made. */
BooleanT LogSetAddress(MsgAddressO oProcAddr);
/* Direct mode: records are appended to <home>/logs/direct-log. */
void LogUnsetAddress();
/* A new reference to the log address in *poAddress (NULL and FALSE when there is none). */
BooleanT LogGetAddress(MsgAddressO *poAddress);
/* configure.cfg [details] "server" TRUE: process 7 of the local machine; otherwise direct mode. */
BooleanT LogLocally();
/* Records are queued to the own message queue as LOGD_LOG_MSG (FALSE stops it). */
void LogSetToSelf(BooleanT bToSelf);
/* Records are handed to the routine with the log address and LOGD_LOG_MSG; NULL removes it. */
void LogSetSendCallback(LogSendCallbackFnT fnCallback);
/* The class text of later records, kept by pointer; returns the previous one. */
const char *LogSetClass(const char *pstrClass);
/* Chooses the log catalog of a language for reading; FALSE (built-in formats) when it has none. */
BooleanT LogSetLocale(const char *pstrLocale);

/* ------------------------------------------------------------------ reading */

/* TRUE when the bytes hold one whole record: its size fits lAvailable and every item fits its size. */
BooleanT LogCheckRecord(const ByteT *ptLogImage, long lAvailable);
/* The record of a record object, NULL when the object does not hold one whole record. */
ByteT *LogGetRawImage(logdMessageO oLogMessage);

long LogGetRecordSize(const ByteT *ptLogImage);
TimeT LogGetTimeStamp(const ByteT *ptLogImage);
BooleanT LogSetTimeStamp(ByteT *ptLogImage, TimeT tTime);
long LogGetLogId(const ByteT *ptLogImage);
long LogGetWarnLevel(const ByteT *ptLogImage);
BooleanT LogIsOperatorMsg(const ByteT *ptLogImage);
BooleanT LogHasSessionId(const ByteT *ptLogImage);
BooleanT LogGetSessionId(const ByteT *ptLogImage, UniqueT *ptSessionId);
/* The job id carried in the session id; 0 without one. */
long LogGetJobId(const ByteT *ptLogImage);
/* New copies (MemFree), NULL for a damaged record. */
char *LogGetClientString(const ByteT *ptLogImage);
char *LogGetClassString(const ByteT *ptLogImage);
/*
 * The message text as a new string (MemFree): the catalog's text for the
 * log id, else the record's format, with the argument items in place of
 * the conversions; at most 1023 characters.  With pstrMatch, NULL unless
 * the text holds pstrMatch (ignoring case).
 */
char *LogGetLogString(const ByteT *ptLogImage, const char *pstrMatch);
BooleanT LogHasObject(const ByteT *ptLogImage);
/* The context object rebuilt from the record (the caller releases it). */
BooleanT LogGetObject(const ByteT *ptLogImage, void **poObject);

/* ------------------------------------------------------------------ queries */

LogdRequestEntriesO LogBuildRequest(BooleanT bNewFirst, const char *pstrSource, long lMaxEntries, long lTimeStart,
                                    long lTimeStop, const UniqueT *ptSessionId, long lJobId, long lWarnLevels,
                                    ListO oClasses, ListO oClients, BooleanT bOperatorOnly, const char *pstrGrep,
                                    BooleanT bThisSessionOnly);
/* The name of a warning level (from the locale catalog); valid until the catalog changes. */
const char *LogGetWarningLevelString(long lWarningLevel);
/* A new list of OBJ_INTEGER items: 16, 32, 48, 64, 80, 96, 112 and 127. */
BooleanT LogListWarningLevels(ListO *poList);

/* ------------------------------------------------------------- module hooks */

struct QuillboxContextS;
BooleanT LogInitialize();
BooleanT LogInitializeThread(struct QuillboxContextS *ptQbContext);
void LogReleaseThread(struct QuillboxContextS *ptQbContext);

#endif
