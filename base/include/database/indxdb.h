/*
 * indxdb.h - the index database: databases, tables, fields, table versions,
 * the library-wide error code, records and per-record files, and the table
 * conveniences.  The block file, the B-tree and the cursors have their own
 * headers.
 *
 * A database is a directory in the database home holding the four
 * directories "Indexes" (one block file per table: its indexes, with the
 * table's serialized description in the control block's user area),
 * "Records" (one append-only records file per table), "Files" (one tree of
 * per-record files per table that has them) and "Attributes" (one version
 * file per table).  Directories are 0700, files 0600.  While a database is
 * open its process holds an exclusive lock on "<database>/.lock", so two
 * writers never interleave.
 *
 * Every changing operation makes its index changes in cached blocks, writes
 * the record, and then ends with IndxUpdateTable (the records file is
 * synced, then the description and the blocks are written as one
 * journalled commit, see blck.h) or, on failure, with a back-out of the
 * cached blocks.  A stop at any moment leaves every index as the last
 * finished operation left it (the next open rolls a cut-short commit
 * back), so the indexes always agree with each other and name whole
 * records.  The journal of an index file is "Indexes/<file>-journal"; no
 * table file name may end in "-journal".
 */
#ifndef KT_DATABASE_INDXDB_H
#define KT_DATABASE_INDXDB_H

#include "dbformat.h"
#include "file.h"
#include "list.h"
#include "objbase.h"
#include "qbtypes.h"

/* ---- Classes ---------------------------------------------------------------- */

#define INDX_DATABASE_MAGIC 0xCA8AB2CBL
#define INDX_DATABASE_DESCRIPTOR "s;sl;sl;sl;sl;ol;"
#define INDX_TABLE_MAGIC 0xCA8AB522L
#define INDX_TABLE_DESCRIPTOR "s;i;ol;ol;s;s;i;i;i;i;d;b;b;b;o;"
#define INDX_FIELD_MAGIC 0xCA8EC4A2L
#define INDX_FIELD_DESCRIPTOR "s;i;i;b;b;b;i;i;i;i;i;i;o;ol;"

typedef struct BlckControlS *BlckControlO;
typedef struct IndxCursorS *IndxCursorO;
typedef struct IndxDatabaseS *IndxDatabaseO;
typedef struct IndxTableS *IndxTableO;
typedef struct IndxFieldS *IndxFieldO;

typedef struct IndxDatabaseS {
    char *pstrName;
    char *pstrIndexesDirectory;    /* full paths */
    char *pstrRecordsDirectory;
    char *pstrFilesDirectory;
    char *pstrAttributesDirectory;
    ListO oTables;                 /* the loaded tables (INDX_TABLE) */
} IndxDatabaseS;

typedef struct IndxTableS {
    char *pstrName;
    int32_t tFile;             /* records file descriptor, -1 when not open */
    BlckControlO oBlck;        /* the index block file (private) */
    IndxDatabaseO oDatabase;   /* the owning database (private) */
    char *pstrFormat;          /* descriptor string of the stored class */
    char *pstrFields;          /* the field list as given at creation */
    uint32_t lObjectMagic;     /* class magic of the stored objects */
    int32_t lLastRecordId;     /* highest record id handed out or set */
    int32_t lFixedSize;        /* fixed part of a record in database form */
    int32_t lIdOffset;         /* offset of the Id member in database form */
    ObjDataFieldT tIndexes;    /* one int32_t flag per member: 1 when indexed */
    BooleanT bVariableIndexes; /* an indexed member has a string or unique key */
    BooleanT bTableModified;   /* the description must be saved */
    BooleanT bHasFiles;        /* every record gets a per-record file */
    ListO oFields;             /* INDX_FIELD, one per member, in member order */
} IndxTableS;

typedef struct IndxFieldS {
    char *pstrName;
    int32_t eType;               /* INDX_FIELD_TYPE_... */
    int32_t lOffset;             /* offset of the member in database form */
    BooleanT bIndexed;
    BooleanT bUnique;
    BooleanT bCaseSensitive;
    int32_t lMaximumEntryLength; /* longest key in bytes */
    int32_t tRootId;             /* B-tree anchors (block ids), -1 when empty */
    int32_t tHeadId;
    int32_t tTailId;
    int32_t eKeyType;            /* INDX_KEY_TYPE_... */
    int32_t lDepth;              /* levels of the tree, 0 when empty */
    IndxTableO oTable;           /* the owning table */
    ListO oCursors;              /* open cursors (private); indexed fields only */
} IndxFieldS;

/* Field types. */
#define INDX_FIELD_TYPE_ID 1L
#define INDX_FIELD_TYPE_INTEGER 2L
#define INDX_FIELD_TYPE_INT64 3L
#define INDX_FIELD_TYPE_STRING_CASE 4L
#define INDX_FIELD_TYPE_STRING 5L
#define INDX_FIELD_TYPE_STANZA 6L
#define INDX_FIELD_TYPE_DATA 7L
#define INDX_FIELD_TYPE_OBJECT 8L
#define INDX_FIELD_TYPE_UNIQUE 9L
#define INDX_FIELD_TYPE_BOOLEAN 10L

/* Key types of the indexes; the 0x1000 bit marks a variable key. */
#define INDX_KEY_TYPE_ID 0L
#define INDX_KEY_TYPE_INTEGER 3L
#define INDX_KEY_TYPE_INT64 4L
#define INDX_KEY_TYPE_VARIABLE 0x1000L
#define INDX_KEY_TYPE_STRING_CASE 0x1001L
#define INDX_KEY_TYPE_STRING 0x1002L
#define INDX_KEY_TYPE_UNIQUE 0x1005L

/*
 * The longest key of a field: two entries of this length and the 28-byte
 * node header fit in one 16 KB block, so a split always has room.
 */
#define INDX_MAXIMUM_ENTRY_LENGTH 8162L
/* The user area of an index file's control block, which holds the description. */
#define INDX_TABLE_DESCRIPTION_MAX 16128L

/* Versions read by IndxGetTableVersion besides stored ones. */
#define INDX_VERSION_DOES_NOT_EXIST (-3L)
#define INDX_VERSION_NONE (-2L)
#define INDX_VERSION_ANY (-1L)

/* ---- The error code ------------------------------------------------------------ */

#define INDX_ERROR_NONE 0L
#define INDX_ERROR_NO_SUCH_FIELD 5L
#define INDX_ERROR_NOT_INDEXED 6L
#define INDX_ERROR_SEEK 12L
#define INDX_ERROR_READ 13L
#define INDX_ERROR_WRITE 14L
#define INDX_ERROR_INVALID_ARGUMENT 15L
#define INDX_ERROR_WRONG_MAGIC 18L
#define INDX_ERROR_EMPTY_FORMAT 19L
#define INDX_ERROR_EMPTY_FIELDS 20L
#define INDX_ERROR_EMPTY_FIELD_NAME 21L
#define INDX_ERROR_DUPLICATE_FIELD 23L
#define INDX_ERROR_BAD_MEMBER_TYPE 24L
#define INDX_ERROR_SHAPE_CHANGED 25L
#define INDX_ERROR_HOME_NOT_DIRECTORY 28L
#define INDX_ERROR_SUBDIRECTORY 29L
#define INDX_ERROR_EMPTY_OPTION 30L
#define INDX_ERROR_UNKNOWN_OPTION 31L
#define INDX_ERROR_ID_MISMATCH 33L
/* A table's files exist but its description cannot be loaded (damaged or foreign). */
#define INDX_ERROR_TABLE_DAMAGED 34L
/* Another writer holds the database open. */
#define INDX_ERROR_DATABASE_BUSY 35L
/*
 * A node of an index (or the record an index entry names) is damaged: the
 * operation stopped there; walks, finds and changes fail with it rather
 * than take the damage for the end of the index or a missing key.
 */
#define INDX_ERROR_INDEX_DAMAGED 36L

/* The code of the last failure of the current operation; 0 when it set none. */
long IndxError();
/* Used by the modules of the library: every operation clears the code first. */
void IndxSetError(long lError);
void IndxClearError();

/* ---- Databases ------------------------------------------------------------------ */

/* A new string (MemFree): configure.cfg [Directories] "database", default <home>/db. */
BooleanT DbGetHomeDir(char **ppstrHomeDir);
/*
 * Opens, creating as needed, the database; oTableFilter is NULL (every
 * table) or a LIST of OBJ_STRING table names.  A table whose files exist
 * but cannot be loaded fails the open (INDX_ERROR_TABLE_DAMAGED), and
 * nothing of it is written.
 */
BooleanT IndxOpenDatabase(IndxDatabaseO *poDatabase, const char *pstrName, ListO oTableFilter);
BooleanT IndxCloseDatabase(IndxDatabaseO *poDatabase);

/* ---- Tables --------------------------------------------------------------------- */

/* lVersion -1 accepts any stored version; -2 creates a table without a version file. */
BooleanT IndxOpenTableInternal(IndxTableO *poTable, IndxDatabaseO oDatabase, const char *pstrTableName,
                               const char *pstrFileName, long lMagic, const char *pstrFormat,
                               const char *pstrFields, BooleanT bHasFiles, long lVersion);
BooleanT IndxLoadTable(IndxTableO *poTable, IndxDatabaseO oDatabase, const char *pstrFileName,
                       const char *pstrTableName);
BooleanT IndxCloseTable(IndxTableO *poTable);
BooleanT IndxReleaseTable(IndxTableO *poTable);
/* The field of that name (compared without case) with a new reference. */
BooleanT IndxGetField(IndxFieldO *poField, IndxTableO oTable, const char *pstrFieldName);
/* Ends a changing operation: saves the description when marked modified, then writes the cached blocks. */
BooleanT IndxUpdateTable(IndxTableO oTable);
/* Drops every cached block change of the current operation. */
BooleanT IndxBackoutTable(IndxTableO oTable);
/* Opens (creating, mode 0600) Records/<file> for reading and writing. */
BooleanT IndxRecordsOpen(FileHandleT *ptFile, IndxDatabaseO oDatabase, const char *pstrFileName);

BooleanT IndxGetTableVersion(long *plVersion, const char *pstrFileName, IndxDatabaseO oDatabase);
BooleanT IndxSetTableVersion(const char *pstrFileName, IndxDatabaseO oDatabase, long lVersion);
/* A new string: "Does not exist", "None", "Any" or the number. */
char *IndxTableVersionString(long lVersion);

/* ---- Records --------------------------------------------------------------------- */

/*
 * A selection array holds one int32_t flag per field of a table, in field
 * order; 1 selects the field.  A table's tIndexes selects its indexed
 * fields.  Arrays handed out come from the default pool (MemFree).
 */
BooleanT IndxAddObjectToTable(long *plNewId, IndxTableO oTable, void *oObject);
BooleanT IndxAddRecordToTable(long *plNewId, IndxTableO oTable, DbRecordO oRecord);
BooleanT IndxSetRecordInTable(long lRecordId, IndxTableO oTable, DbRecordO oRecord);
/* The common step of an add (the blob's length word and Id member are set); no save, no back-out. */
BooleanT IndxAddRecord(long lRecordId, IndxTableO oTable, ObjDataFieldT *ptBlob);
BooleanT IndxAddRecordOnly(long lRecordId, IndxTableO oTable, ObjDataFieldT *ptBlob);

/* The whole record at an offset, in a new block (MemFree) described by *ptBlob. */
BooleanT IndxRetriveRecord(ObjDataFieldT *ptBlob, IndxTableO oTable, long lOffset);
BooleanT IndxGetRecord(DbRecordO *poRecord, IndxTableO oTable, long lOffset);
BooleanT IndxGetRecordAtCursor(DbRecordO *poRecord, IndxCursorO oCursor);
BooleanT IndxGetObjectAtCursor(void **poObject, IndxCursorO oCursor);
BooleanT IndxGetPartialRecord(DbRecordO *poRecord, IndxTableO oTable, long lOffset, const int32_t *alSelection);
BooleanT IndxGetPartialRecordAtCursor(DbRecordO *poRecord, IndxCursorO oCursor, const int32_t *alSelection);
BooleanT IndxGetPartialObjectAtCursor(void **poObject, IndxCursorO oCursor, const int32_t *alSelection);

/* Field positions count from 1. */
BooleanT IndxGetFieldNumber(long *plFieldNumber, IndxTableO oTable, const char *pstrFieldName);
BooleanT IndxGetFieldTypeByNumber(long *plFieldType, IndxTableO oTable, long lFieldNumber);
BooleanT IndxGetSelected(int32_t **palSelection, IndxTableO oTable, ListO oFieldNames);
BooleanT IndxGetSelectedByName(int32_t **palSelection, IndxDatabaseO oDatabase, const char *pstrTableName,
                               ListO oFieldNames);

BooleanT IndxModifyRecordInTable(IndxTableO oTable, long lOffset, DbRecordO oRecord);
BooleanT IndxModifyObjectAtCursor(IndxCursorO oCursor, void *oObject);
BooleanT IndxDeleteRecord(IndxCursorO oCursor);

/* lLastRecordId + 1, reserving nothing; 0 for a non-table. */
long IndxNextId(IndxTableO oTable);
/* Files/<table name>/AAAA/BB/CC for record id 0xAAAABBCC (directories made, the file not). */
BooleanT IndxGetFilePath(char **ppstrPath, IndxTableO oTable, long lRecordId);
/* A new LIST of OBJ_INTEGER: the ids of the per-record files present. */
BooleanT IndxGetFileList(ListO *poList, IndxTableO oTable);

/* Writes a boolean member through the table's field description (oTable is not used). */
BooleanT DbSetFieldBooleanInBlob(IndxTableO oTable, void *pBlob, IndxFieldO oField, BooleanT bValue);

/*
 * One observer per table, told of every finished change to its records
 * (after the change's commit): the record id and the record as stored in
 * database form, or NULL when the record was deleted.  Failed changes are
 * not told.  For in-memory maps over a table that must not read every
 * row; NULL removes the observer, and a table's observer goes with it.
 */
typedef void (*IndxChangeFnT)(IndxTableO oTable, long lRecordId, const ObjDataFieldT *ptRecord, void *pCookie);
void IndxSetChangeObserver(IndxTableO oTable, IndxChangeFnT fnObserver, void *pCookie);

/* ---- Table conveniences ------------------------------------------------------------ */

typedef BooleanT (*IndxWalkCallbackFnT)(void *oObject, void *pCookie);
typedef BooleanT (*IndxWalkWithIdCallbackFnT)(void *oObject, void *pCookie, long lRecordId);

BooleanT IndxGetRecordFromTable(DbRecordO *poRecord, IndxTableO oTable, const char *pstrFieldName, long lRecordId,
                                void *oValue);
BooleanT IndxGetObjectFromTable(void **poObject, IndxTableO oTable, const char *pstrFieldName, long lRecordId,
                                void *oValue);
BooleanT IndxWalkTable(IndxTableO oTable, const char *pstrFieldName, IndxWalkCallbackFnT fnCallback, void *pCookie);
BooleanT IndxWalkTableWithRecordId(IndxTableO oTable, const char *pstrFieldName,
                                   IndxWalkWithIdCallbackFnT fnCallback, void *pCookie);
BooleanT IndxWalkTableWithPartialRecords(IndxTableO oTable, const int32_t *alSelection, const char *pstrFieldName,
                                         IndxWalkCallbackFnT fnCallback, void *pCookie);
BooleanT IndxDeleteObjectFromTable(IndxTableO oTable, const char *pstrFieldName, long lRecordId, void *oValue);
BooleanT IndxModifyObject(IndxTableO oTable, void *oObject);
BooleanT IndxGetFilePathAtCursor(char **ppstrPath, IndxCursorO oCursor);

#endif
