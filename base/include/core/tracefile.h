/*
 * tracefile.h - trace files and dump files.
 *
 * While a trace file is open, every record the trace facility keeps is also
 * written to it as one text line (the writer is the trace callback).  Files
 * live in the trace directory (0700); with "Lines per File" set they rotate:
 * the name gets a three-digit file number before its extension, a closed
 * file is compressed by starting <home>/bin/crushbox (which writes
 * <file without extension>.bin and removes the file), and with "Files to
 * Keep" K the file and archive numbered N - K go when file N is opened.
 * Every file begins with a banner naming the host, the system and the
 * process.
 *
 * Trace line: the level digit ('1' + level), a blank, then
 *     "%-8.8s:%04ld %4d %3d %06ld %.400s\n"
 * of module, OS process id, trace id, status, HHMMSS of the record's seconds
 * (no time zone) and at most 400 characters of text.
 *
 * Dump file: four text lines ("-*- Quillbox Trace Dump -*-", "Title: ...",
 * "Using buffer at 0x...", "(size N, position N)") followed by the records'
 * raw bytes from the newest back to the start record; default name
 * <home>/dump/%05ld%010lu.dmp of the owner and a process-wide counter.
 */
#ifndef KT_CORE_TRACEFILE_H
#define KT_CORE_TRACEFILE_H

#include "qbtypes.h"
#include "trace.h"

/* Trace files in the trace directory have names of at most this many characters in full. */
#define TRACE_FILE_PATH_LIMIT 1023

BooleanT TraceTracingToFile();
/* Callbacks that write a record as one trace line to the standard output or error. */
BooleanT TraceToStdOut(void *pRecord, long lSize, void *pArgument);
BooleanT TraceToStdErr(void *pRecord, long lSize, void *pArgument);
/* configure.cfg [Trace] "Trace To File". */
BooleanT TraceEnabled();
/* TraceToFileNoConfig when TraceEnabled; otherwise TRUE and nothing happens. */
BooleanT TraceToFile(const char *pstrFile);
/*
 * Starts tracing into the leaf name pstrFile in the trace directory; an
 * empty or NULL name (or one that is not a leaf name) closes the trace
 * file, removes the callback and gives FALSE.
 */
BooleanT TraceToFileNoConfig(const char *pstrFile);
/* A new string with [Directories] "Trace", default <home>/trace; always TRUE. */
BooleanT TraceGetHomeDir(char **ppstrTraceDirectory);
/* Every further line of the open trace file reaches the disk before the write returns. */
BooleanT TraceSynchronous();
/* The trace line of a record (without a terminating NUL beyond the buffer); the line's length. */
long TraceLineFormat(char *pstrBuffer, long lBufferSize, const TraceMessageHeaderT *ptRecord, long lRecordSize);

/* Closes the trace file, if one is open, and starts its compression. */
void TraceFileClose();
/* The same at the release of the process context; also drops the name pattern. */
void TraceFileRelease();

/* Dumps; see above.  The path comes back also when the file cannot be made. */
char *TraceDump(TracePositionT *pStart, char *pOutputPath, char *pFirstLine);
char *TraceDumpBuffer(TraceBufHeaderT *pHeader, char *pstrOutputPath, char *pstrFirstLine, ProcIdT tOwner);

#endif
