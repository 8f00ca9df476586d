/*
 * stnzfileinternal.h - what the settings module shares with the stanza-file
 * module beyond the public interface: putting a key into a stanza of a file
 * that the caller already holds open for update, so that the caller can
 * read, decide and rewrite under one exclusive lock.
 */
#ifndef KT_CORE_STNZFILEINTERNAL_H
#define KT_CORE_STNZFILEINTERNAL_H

#include "stnzfile.h"

namespace ktstnz {

/*
 * Loads stanza [category:title] of a file open for update (or starts a new
 * one), adds the key (bReplace: in place of every key of its keyword) and
 * rewrites the file.  The key is taken over once the stanza is in memory
 * (*pptKey cleared); when the stanza cannot be loaded it stays the
 * caller's.  TRUE only when the rewrite was committed.
 */
BooleanT PutKey(StnzFileO oStnzFile, const char *pstrCatagory, const char *pstrTitle, StnzKeyT **pptKey,
                BooleanT bReplace);

} // namespace ktstnz

#endif
