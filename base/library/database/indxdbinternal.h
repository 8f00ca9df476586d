/*
 * indxdbinternal.h - what the database, record and convenience modules of
 * the index database share and callers never see: argument checks, the
 * saved anchors of a table's indexes for a back-out, and the log seam.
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
 * Records for the product log.  Until the logging module offers its entry
 * point, a log record is traced at level -1 with its log id and level.
 */
void IndxLog(long lLogId, long lLevel, const char *pstrFormat, ...) __attribute__((format(printf, 3, 4)));

#endif
