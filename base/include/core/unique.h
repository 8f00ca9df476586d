/*
 * unique.h - 32-byte unique identifiers and session ids.
 *
 * Any process makes a unique on its own: a 20-byte base from the host
 * address, the time, a random number, the process id and a per-process
 * sequence number, followed by an optional job part that turns it into a
 * session id.  Multi-byte numbers are little-endian:
 *
 *     bytes  0-3   address key (the first 16 bytes of the host's address
 *                  text, zero-filled, as four 32-bit words xor-ed together)
 *     bytes  4-7   creation time, seconds since 1970
 *     bytes  8-11  a random number from the C library generator
 *     bytes 12-15  id of the creating process
 *     bytes 16-19  sequence number (0 for the process's first unique)
 *     bytes 20-23  job id (0: no job part)
 *     bytes 24-27  instance
 *     bytes 28-29  phase (16 bits, signed)
 *     bytes 30-31  sub-phase (16 bits, signed)
 *
 * The unique of 32 zero bytes is the invalid unique.  The text form is the
 * 40 lowercase hexadecimal digits of bytes 0-19 and, when the job id is not
 * 0, " jjjjjjjj iiiiiiii pppp ssss" (68 characters in all).
 */
#ifndef KT_CORE_UNIQUE_H
#define KT_CORE_UNIQUE_H

#include "objbase.h"

#define UNIQUE_SIZE 32
#define UNIQUE_BASE_SIZE 20
#define UNIQUE_TEXT_SIZE 40
#define UNIQUE_SESSION_TEXT_SIZE 68

/* A unique taken apart; every field holds the 32- or 16-bit value read as signed. */
typedef struct UniqueDecodeS {
    long lIpAddress;
    long lTime;
    long lRandom;
    long lId;
    long lSequence;
    long lJobId;
    long lInstance;
    long lPhase;
    long lSubPhase;
} UniqueDecodeT;

/* ---- Creation (FALSE for a NULL out pointer) --------------------------- */

/* A fresh base and no job part. */
BooleanT UniqueCreate(UniqueT *ptNew);
/* A fresh base with the job id, the instance, the phase (low 16 bits) and sub-phase 0. */
BooleanT UniqueCreateSessionId(UniqueT *ptNewUnique, long lJobId, long lInstance, long lPhase);
void UniqueInvalidate(UniqueT *ptValue);
/* TRUE when all 32 bytes are zero (and for NULL). */
BooleanT UniqueIsInvalid(const UniqueT *ptValue);

/* ---- Setters: FALSE for NULL or the invalid unique --------------------- */

BooleanT UniqueSetJobId(UniqueT *ptUnique, long lJobId);
BooleanT UniqueSetSessionInstance(UniqueT *ptUnique, long lInstance);
/* Stores the low 16 bits of the phase and resets the sub-phase to 0. */
BooleanT UniqueSetSessionPhase(UniqueT *ptUnique, long lPhase);
/* Adds 1 to the sub-phase, wrapping at 16 bits. */
BooleanT UniqueIncrementSessionSubPhase(UniqueT *ptUnique);

/* ---- Getters ------------------------------------------------------------ */

/* The field (signed); 0 for NULL. */
long UniqueGetSessionJobId(const UniqueT *ptSessionId);
long UniqueGetSessionInstance(const UniqueT *ptSessionId);
long UniqueGetSessionPhase(const UniqueT *ptSessionId);
/* FALSE for NULL arguments or the invalid unique. */
BooleanT UniqueGetSessionSubPhase(long *plSubPhase, const UniqueT *ptUnique);
/* Stores the job id; TRUE when it is not 0 (FALSE for NULL arguments). */
BooleanT UniqueGetJobId(const UniqueT *ptUnique, long *plJobId);
/* FALSE for NULL arguments; the invalid unique gives TRUE and writes nothing. */
BooleanT UniqueDecode(const UniqueT *ptValue, UniqueDecodeT *ptDecode);

/*
 * ---- Comparisons ---------------------------------------------------------
 * Bytes compare as unsigned values; job id and instance compare as signed
 * 32-bit numbers.  The Equal forms are FALSE when either side is NULL; the
 * Compare forms return -1, 0 or 1 and put NULL before any unique.
 */

BooleanT UniqueEqual(const UniqueT *ptValue1, const UniqueT *ptValue2);
int UniqueCompare(const UniqueT *ptValue1, const UniqueT *ptValue2);
/* The base (bytes 0-19). */
BooleanT UniqueBaseEqual(const UniqueT *ptValue1, const UniqueT *ptValue2);
int UniqueBaseCompare(const UniqueT *ptValue1, const UniqueT *ptValue2);
/* The base, then the job id. */
BooleanT UniqueJobEqual(const UniqueT *ptValue1, const UniqueT *ptValue2);
int UniqueJobCompare(const UniqueT *ptValue1, const UniqueT *ptValue2);
/* The base, the job id, then the instance. */
BooleanT UniqueInstanceEqual(const UniqueT *ptValue1, const UniqueT *ptValue2);
int UniqueInstanceCompare(const UniqueT *ptValue1, const UniqueT *ptValue2);
/* Equal in all but phase and sub-phase. */
BooleanT UniqueSameSessionInstance(const UniqueT *ptSession1, const UniqueT *ptSession2);
/* Equal in all but the sub-phase. */
BooleanT UniqueSameSessionPhase(const UniqueT *ptSession1, const UniqueT *ptSession2);

/* ---- Text form ---------------------------------------------------------- */

/*
 * The text form in the process context's buffer, which the next call
 * overwrites: "(null)", "(invalid)", 40 hex digits, or 68 characters with
 * the job part.  Phase and sub-phase print their 16 bits, so every text
 * reads back with UniqueFromString.
 */
const char *UniqueToString(const UniqueT *ptValue);
/*
 * Reads a text form: exactly 40 hexadecimal digits, or 68 characters with
 * spaces at 40, 49, 58 and 63 and hexadecimal digits (either case)
 * elsewhere.  FALSE (nothing written) for anything else.
 */
BooleanT UniqueFromString(UniqueT *ptOut, const char *pstrString);

/* ---- Module hooks ------------------------------------------------------- */

struct QuillboxContextS;
/* Keeps the host's address text; FALSE (with a line on stderr) when there is none. */
BooleanT UniqueInitialize();
BooleanT UniqueInitializeThread(struct QuillboxContextS *ptQbContext);
void UniqueReleaseThread(struct QuillboxContextS *ptQbContext);

#endif
