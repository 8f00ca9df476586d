/*
 * filetmp.h - temporary files: the installation's temporary directory,
 * files in it named by leaf names, unique names made of the owner's and
 * this process's framework process ids and a counter, and the removal of
 * the temporary files of all owners or of one.
 *
 * Leaf names are made of letters, digits and '.' ("." and ".." are
 * refused).  Files are created afresh (O_CREAT|O_EXCL|O_NOFOLLOW, mode
 * 0600): when the name is taken the file is created as "<name>.1",
 * "<name>.2", ... instead (the handle's pstrFileName tells which), so a
 * link planted under the name is never followed and nothing is removed.
 *
 * A unique name is "%05ld%05ld%010lu" of the owner, this process's id and
 * the counter: 20 digits for ids below 100000.  Only names of exactly that
 * shape (20 digits) are ever deleted by FileTmpDeleteAll and
 * FileTmpDeleteOwnedFiles.
 */
#ifndef KT_CORE_FILETMP_H
#define KT_CORE_FILETMP_H

#include <stdio.h>

#include "qbtypes.h"
#include "sysbase.h"

typedef struct FileTmpDescriptorS {
    FILE *pfileHandle;
    char *pstrFileName; /* a copy of the leaf name the file has */
} FileTmpDescriptorS;
typedef FileTmpDescriptorS *FileTmpDescriptorT;

/* Digits of a unique temporary name. */
#define FILE_TMP_UNIQUE_NAME_LENGTH 20

/* A new copy of the temporary directory, read from the configuration on every call. */
char *FileGetTmpDir();

BooleanT FileTmpOpenOutput(FileTmpDescriptorT *pHandle, const char *pstrFileName);
BooleanT FileTmpOpenInput(FileTmpDescriptorT *pHandle, const char *pstrFileName);
/* Not provided: always FALSE. */
BooleanT FileTmpOpenUnique(FileTmpDescriptorT *pHandle);
/* The result of closing the stream (FALSE when buffered output could not be written). */
BooleanT FileTmpClose(FileTmpDescriptorT *pHandle);
BooleanT FileTmpWriteString(FileTmpDescriptorT handle, const char *pstrSource);
/* Reads up to *plSize - 1 bytes, terminates them and sets *plSize to the bytes stored plus one. */
BooleanT FileTmpReadString(FileTmpDescriptorT handle, char *pstrBuffer, long *plSize);
BooleanT FileTmpDelete(const char *pstrFileName);
/* Deletes every unique-named file of the temporary directory. */
BooleanT FileTmpDeleteAll();
/* A new unique name, free at the time of the call (no file is made). */
BooleanT FileTmpCreateUniqueName(char **ppstrFileName, ProcIdT tOwner);
BooleanT FileTmpCreateUniquePath(char **ppstrFileName, ProcIdT tOwner);
/* Deletes the unique-named files of one owner (1 to 9999). */
BooleanT FileTmpDeleteOwnedFiles(ProcIdT tOwner);

/*
 * The temporary directory is configure.cfg [directories] "tmp", default
 * "<home>/tmp".  Until the configuration settings are read through the
 * settings module, the value comes from this reader (by default: the
 * default).  Installing a reader drops the directory kept so far.
 */
void FileTmpSetConfigStringReader(SysConfigStringFnT fnReader);

#endif
