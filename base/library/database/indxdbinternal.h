/*
 * indxdbinternal.h - what the database, record and convenience modules of
 * the index database share and callers never see: argument checks, the
 * saved anchors of a table's indexes for a back-out, a table's description
 * (indxdesc.cpp), and the log seam.
 */
#ifndef KT_DATABASE_INDXDBINTERNAL_H
#define KT_DATABASE_INDXDBINTERNAL_H

#include <string>
#include <vector>

#include "indxdb.h"

/* A table that is open: a table object that still has its fields and files. */
bool IndxTableIsOpen(IndxTableO oTable);
/* The fields of a table in member order (borrowed pointers). */
std::vector<IndxFieldO> IndxTableFields(IndxTableO oTable);
/* A name that is one path component: not empty, no '/', not "." or "..". */
bool IndxIsLeafName(const char *pstrName);
/* Copies a text into the default pool; nullptr for nullptr. */
char *IndxCopyText(const char *pstrText);
/* A new, empty INDX_FIELD object (indxdb.cpp owns the class). */
IndxFieldO IndxNewFieldObject();

/* ---- a table's description (indxdesc.cpp) ---- */

/*
 * The field-list parser: fills the table's fields, index flags and layout
 * values from the class and the field list.  False on failure, with the
 * error code set where one applies (a list that does not match the
 * members, or lacks an Id field, fails without one).
 */
bool IndxCreateTable(IndxTableO oTable, long lMagic, const char *pstrFormat, const char *pstrFields);
/* A description read from a file: every value that the library relies on is checked. */
bool IndxDescriptionIsSound(IndxTableO oTable, BlckControlO oBlck);
/* Gives every field its table and every indexed field an empty cursor list. */
bool IndxAttachFields(IndxTableO oTable);

/* The B-tree anchors of every field, kept at the start of a changing operation. */
struct IndxAnchorsS {
    int32_t tRootId;
    int32_t tHeadId;
    int32_t tTailId;
    int32_t lDepth;
};
std::vector<IndxAnchorsS> IndxSaveAnchors(IndxTableO oTable);
/* Puts the kept anchors back and drops every cached block change. */
void IndxBackoutWithAnchors(IndxTableO oTable, const std::vector<IndxAnchorsS> &vAnchors);

/*
 * Drops the bytes of the table's records file that reads keep (see
 * record.cpp); done before the file is written or closed.
 */
void IndxDropReadAhead(IndxTableO oTable);
/* Forgets the table's change observer (the table goes). */
void IndxDropObserver(IndxTableO oTable);

/*
 * Syncs the table's records file when record bytes were written since its
 * last sync; IndxUpdateTable does this before the indexes are written, so
 * an index never names a record that a machine crash could lose.
 */
bool IndxSyncRecords(IndxTableO oTable);

/*
 * For tests: when set, it is called before every write of record bytes
 * with the offset and length still to be written; that write passes only
 * as many bytes as it returns (at least one), the rest follows in further
 * writes.  It lets a test stop a process part-way through a record.
 */
typedef size_t (*IndxRecordWriteSeamFnT)(int64_t llOffset, size_t lLength);
void IndxSetRecordWriteSeam(IndxRecordWriteSeamFnT fnSeam);

/*
 * A record for the framework log: the format and its arguments (only %ld,
 * %s and %% are used here) go to the log as they are.
 */
void IndxLog(long lLogId, long lLevel, const char *pstrFormat, ...) __attribute__((format(printf, 3, 4)));

#endif
