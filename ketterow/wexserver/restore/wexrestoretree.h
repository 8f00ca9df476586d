/*
 * wexrestoretree.h - the restore's tree rebuild and file data: what the
 * restore does with the decoded chunks between the start and the end
 * header.  Phase 1 (up to the middle header) collects the directories and
 * their entries and parks the directories' ACL streams; the middle header
 * creates the whole directory tree under the restore path; phase 2 finds
 * the path of every arriving inode, creates the object, writes its data
 * with holes, links its further names and applies its ACL; after the end
 * header the directory times are set.
 *
 * Every object is reached from the restore root through directory
 * descriptors (wexunxrs.h), never through a path string, so a link planted
 * or swapped inside the restore path is never followed.  Names from the
 * stream are leaf names only: "", ".", "..", a name holding '/' or NUL, or
 * one longer than 255 bytes is refused and its entry skipped.
 *
 * The session (wexrestore.cpp) owns the connection and the result code;
 * this module reports through WexRestoreSinkT and keeps its own result,
 * which the session reads after every chunk.
 */
#ifndef KT_WEXSERVER_RESTORE_WEXRESTORETREE_H
#define KT_WEXSERVER_RESTORE_WEXRESTORETREE_H

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "productlog.h"
#include "recs.h"
#include "restorerequester.h"
#include "wexhistory.h"
#include "wexrestorehist.h"
#include "wexstream.h"

/* Result codes sent to the requester: the shared list of restorerequester.h. */
#define WEX_RESTORE_RESULT_OK KT_RESTORE_RESULT_OK
#define WEX_RESTORE_RESULT_REPLY_ERROR KT_RESTORE_RESULT_REPLY_ERROR
#define WEX_RESTORE_RESULT_BAD_PATH KT_RESTORE_RESULT_BAD_PATH
#define WEX_RESTORE_RESULT_SKIPPED KT_RESTORE_RESULT_SKIPPED
#define WEX_RESTORE_RESULT_NO_SPACE KT_RESTORE_RESULT_NO_SPACE
#define WEX_RESTORE_RESULT_FAILED KT_RESTORE_RESULT_FAILED
#define WEX_RESTORE_RESULT_STREAM KT_RESTORE_RESULT_IO_ERROR

/* The longest leaf name taken from the stream, and the longest link target. */
#define WEX_RESTORE_MAX_NAME 255U
#define WEX_RESTORE_MAX_LINK_TARGET 4095U

/* Where the tree engine reports. */
typedef struct WexRestoreSinkS {
    /* One product-log line. */
    std::function<void(KtLogLevelE eLevel, const std::string &strText)> fnLog;
    /* A catalogue code with its text for the statistics (may be empty). */
    std::function<void(long lCode, const std::string &strText)> fnErrorInfo;
} WexRestoreSinkT;

/* What a chunk did to the restore. */
typedef enum WexRestoreStepE {
    eWexRestoreGoOn = 0, /* next chunk */
    eWexRestoreStop      /* the restore ends; Result() says why */
} WexRestoreStepE;

class WexRestoreTree {
public:
    /*
     * pstrRoot is the restore path without trailing slashes, ulRootInode
     * the stream's root directory (start reply), pstrParkDirectory an
     * existing private directory for the parked ACL files (mode 0700).
     */
    WexRestoreTree(const std::string &strRoot, uint32_t ulRootInode, const std::string &strParkDirectory,
                   WexRestoreSinkT tSink);
    ~WexRestoreTree();
    WexRestoreTree(const WexRestoreTree &) = delete;
    WexRestoreTree &operator=(const WexRestoreTree &) = delete;

    /* Builds the restart files into ptRestart (open, owned by the caller) as the tree is made. */
    void SetRestart(WexRestoreRestart *ptRestart) { m_ptRestart = ptRestart; }

    /*
     * Opens every ancestor of the restore path from / down, never following
     * a link, and makes the missing ones.  FALSE with a line for the log
     * when one is a link or cannot be opened as a directory: the restore is
     * refused then.
     */
    bool MakeParents(std::string *pstrError);

    /* One decoded chunk of type 1024 or 1025 with its nData bytes of data blocks. */
    WexRestoreStepE Chunk(const WexHeaderS &tHeader, const uint8_t *pbData, size_t nData);
    /* The middle header: phase 2 begins; a directory restore rebuilds its tree. */
    WexRestoreStepE Middle();
    /* After the end header: releases what is left and sets the directory times. */
    void Finish();
    /* Closes and deletes every parked file (also done by the destructor). */
    void DropParked();

    long Result() const { return m_lResult; }
    void SetResult(long lResult) { m_lResult = lResult; }
    bool Warnings() const { return m_bWarnings; }
    bool FailedFiles() const { return m_bFailed; }
    bool NoSpace() const { return m_bNoSpace; }
    uint64_t FilesRestored() const { return m_ullFiles; }
    uint64_t TotalFiles() const { return m_ullTotal; }
    int Phase() const { return m_iPhase; }

    /* Test seam: called once the tree is built, before phase 2 writes the first file. */
    static void SetAfterRebuildHook(void (*fnHook)(const std::string &strRoot));
    /* Test seam: what the special files before the middle header may take in memory (0: the default). */
    static void SetEarlyLimit(size_t nBytes);

private:
    /* A directory as its record holds it (the records are in wexrestoretree.cpp). */
    struct DirectoryS {
        uint32_t ulIndex = 0;
        uint32_t ulInode = 0;
        uint32_t ulGeneration = 0;
        uint32_t ulParentIndex = 0;
        uint32_t ulMode = 0;
        uint32_t ulUid = 0;
        uint32_t ulGid = 0;
        int32_t lAccess = 0;
        int32_t lModified = 0;
        uint32_t ulFlags = 0;
        uint32_t ulRestartInode = 0; /* numbers in the restart history, once made */
        uint32_t ulStreamInode = 0;
        uint32_t ulParentRestart = 0;
        uint64_t ullFileIndex = 0;
        std::string strName; /* the name; in a directory-path record the path relative to the root */
    };
    /* The further names of an inode that has several, with the restart inodes of their directories. */
    struct LinkS {
        std::vector<std::pair<std::string, std::string>> vNames; /* directory, leaf */
        std::vector<uint32_t> vParents;
        bool bTaken = false; /* its entry was made */
    };
    struct ParkedS {
        int iFd = -1;
        std::string strPath;
        uint64_t ullLeft = 0;
    };
    /*
     * A chunk of a special file (symbolic link, FIFO, device) or of its
     * attribute streams that came before the middle header, as a recorded
     * baseline sends them: kept until the directories are made, then
     * restored as if it came in phase 2.  The header's pointers are aimed
     * at the copies when it is replayed.
     */
    struct EarlyS {
        WexHeaderS tHeader{};
        WexInodeS tInode{};
        WexExtendedAttributeS tStream{};
        std::vector<uint8_t> vData;
    };
    struct EntryS {
        uint32_t ulInode = 0;
        std::string strDirectory; /* relative path of the parent, or the root's parent for a single file */
        std::string strLeaf;
        bool bAtRoot = false;      /* the object is the restore path itself */
        std::vector<std::pair<std::string, std::string>> vLinks; /* further names: directory, leaf */
        std::vector<uint32_t> vParents; /* restart inodes of the directories of the name, then of each link */
        std::shared_ptr<WexHistoryInodeRecordV4S> pHistory; /* written when the entry is released */
        WexRecoverInodeS tMap{};
        std::vector<std::pair<WexHistoryInodeRecordV4S, WexRecoverInodeS>> vStreamHistory;
        int iFd = -1;
        bool bSkipAll = false;
        bool bSkipStream = false;
        bool bHasExtAttrs = false;
        bool bCreated = false;
        uint32_t ulFileType = 0;
        int32_t lAccess = 0;
        int32_t lModified = 0;
        uint64_t ullFileSize = 0;
        uint64_t ullBytesWritten = 0;
        uint64_t ullWrittenEnd = 0;    /* the end of the furthest run written */
        bool bChangeTimeKnown = false; /* taken from the open file at its release */
        std::vector<uint8_t> vAcl;     /* an ACL that came before the object was made (a recorded baseline) */
        uint32_t ulAclType = 0;
        bool bNoPlace = false;         /* its name was refused or lies in a directory not made */
    };

    WexRestoreStepE Fail(long lCode, const std::string &strText);
    WexRestoreStepE StreamError(const std::string &strText);
    void Warn(long lCode, const std::string &strText);
    void Log(KtLogLevelE eLevel, const std::string &strText);
    WexRestoreStepE Directory(const WexHeaderS &tHeader, const uint8_t *pbData, size_t nData);
    WexRestoreStepE DirectoryBlock(uint32_t ulIndex, const uint8_t *pbBlock, uint32_t *pulCounter);
    WexRestoreStepE File(const WexHeaderS &tHeader, const uint8_t *pbData, size_t nData);
    WexRestoreStepE KeepEarly(const WexHeaderS &tHeader, uint32_t ulInode, const uint8_t *pbData, size_t nData,
                              size_t nKeep);
    WexRestoreStepE ReplayEarly();
    WexRestoreStepE Stream(const WexHeaderS &tHeader, const uint8_t *pbData, size_t nData);
    WexRestoreStepE WriteData(EntryS &tEntry, const WexHeaderS &tHeader, const uint8_t *pbData, size_t nData);
    WexRestoreStepE Rebuild();
    bool MakeRoot();
    bool MakeDirectory(DirectoryS &tDirectory, const std::string &strPath);
    bool OpenRecords();
    bool WriteDirectoryRecord(RecsO oRecs, const DirectoryS &tDirectory);
    /* Reads the next directory record: 1 one was read, 0 at the end, -1 on an error. */
    static int ReadDirectory(RecsO oRecs, DirectoryS *ptDirectory);
    RecsO OpenRecordFile(const char *pstrName);
    bool CreateTree();
    bool CollectLinks();
    /* The phase-2 walk: the next name (FALSE on a read error); *pbPlaced when its directory was made. */
    bool NextName(uint32_t *pulInode, bool *pbRefused, bool *pbPlaced, std::string *pstrName, bool *pbEnd);
    void RewindWalk();
    /* The entry of an inode, made from its names when it has none yet; NULL when it has no path. */
    EntryS *FindEntry(uint32_t ulInode, bool *pbFatal);
    bool Create(EntryS &tEntry, const WexHeaderS &tHeader, const uint8_t *pbData, size_t nData);
    void Release(uint32_t ulInode);
    void ReleaseAll();
    void AbortFile(EntryS &tEntry, int iErrno, const char *pstrMessage);
    std::string FullPath(const std::string &strDirectory, const std::string &strLeaf) const;
    /* Opens a directory given by its path relative to the root (cached); -1 on failure. */
    int OpenDirectory(const std::string &strRelative);
    /* Whether an entry made in the directory (descriptor iDir, known as strKey) may have inherited an ACL. */
    bool MayInheritAcl(int iDir, const std::string &strKey);
    int RootParent();
    bool OpenParents(bool bMake, std::string *pstrError);
    void CloseCache();
    void DirectoryHistory(DirectoryS &tDirectory, int iFd);
    void WriteDirectoryHistory(const DirectoryS &tDirectory, int iParent, const std::string &strLeaf);
    void FileHistory(EntryS &tEntry, const WexHeaderS &tHeader, int iDir);
    void WriteEntryHistory(EntryS &tEntry, const std::vector<bool> &vLinked);

    WexRestoreRestart *m_ptRestart = nullptr;
    std::string m_strRoot;
    uint32_t m_ulRootInode;
    std::string m_strParkDirectory;
    WexRestoreSinkT m_tSink;
    long m_lResult = 0;
    bool m_bWarnings = false;
    bool m_bFailed = false;
    bool m_bNoSpace = false;
    int m_iPhase = 1;
    bool m_bMadeRoot = false;
    int m_iRootFd = -1;
    int m_iRootParentFd = -1;
    std::string m_strCachedPath;
    int m_iCachedFd = -1;
    /*
     * Whether the directory that new entries were last made in has a
     * default ACL (which new entries inherit): asked once per directory,
     * forgotten whenever a directory is made or an ACL set.
     */
    std::string m_strDefaultAclAsked;
    bool m_bDefaultAclKnown = false;
    bool m_bDefaultAcl = true;
    uint64_t m_ullFiles = 0;
    uint64_t m_ullTotal = 1;

    /*
     * Names, directories and the paths of the directories made live in
     * record files in the private directory, sorted and merged there
     * (never held whole in memory): phase 1 appends to the first two, the
     * rebuild sorts them and writes the third, phase 2 walks names and
     * paths in step.
     */
    RecsO m_oNames = nullptr;
    RecsO m_oDirectories = nullptr;
    RecsO m_oPaths = nullptr;
    bool m_bRecordsFailed = false;
    std::map<uint32_t, uint32_t> m_mCounters;   /* directory index -> names so far, while its blocks arrive */
    std::map<uint32_t, LinkS> m_mLinks;         /* inodes with several names */
    bool m_bWalkEnd = false;                    /* the names are all passed */
    bool m_bPathsEnd = false;                   /* the directory paths are all passed */
    bool m_bWalkDirectory = false;              /* m_tWalkDirectory holds a path */
    DirectoryS m_tWalkDirectory;                /* the directory path the walk stands at */
    std::map<uint32_t, ParkedS> m_mParked;
    std::map<uint32_t, EntryS> m_mEntries;
    std::vector<EarlyS> m_vEarly;                  /* special files of phase 1, in stream order */
    std::set<uint32_t> m_sEarly;                   /* their inodes */
    size_t m_nEarlyBytes = 0;
    size_t m_nAclBytes = 0;                        /* of the ACLs kept in entries until their objects are made */
    std::map<uint32_t, std::string> m_mEarlyRefused; /* inodes of phase 1 that are not kept, with why */
};

/*
 * One directory block's entries in the order of the stream, as the restore
 * reads them: the name picked by the mask (bit 0x1 the first name of type
 * 0, else bit 0x2 the first of type 1).  The block is read by the stream's
 * directory decoder (WexDirectoryBlockDecode) with all of its checks, name
 * records included.  Entries of types other than 1 and actions other than
 * 1 come back with their type and action for the caller to skip.  FALSE
 * with *pstrError for a damaged block.
 */
typedef struct WexRestoreDirentS {
    uint32_t ulType;
    uint32_t ulAction;
    uint32_t ulInode;
    bool bHasName;
    std::string strName;
    std::string strMissing; /* the text when the mask's name is missing */
} WexRestoreDirentT;
bool WexRestoreParseDirectoryBlock(const uint8_t *pbBlock, size_t nSize, std::vector<WexRestoreDirentT> *pvEntries,
                                   std::string *pstrError);

/* TRUE when a name from the stream may be used as one path component. */
bool WexRestoreNameUsable(const std::string &strName);

/*
 * One chunk as it came off the wire (compressed or not): decodes it into a
 * header and the span of its data blocks.  pbChunk/nChunk is the whole
 * uncompressed chunk, or the whole frame when bCompressed.  *pvInflated
 * holds an inflated chunk.  FALSE with *pstrError on a stream error.
 */
bool WexRestoreDecodeChunk(const uint8_t *pbChunk, size_t nChunk, bool bCompressed, std::vector<uint8_t> *pvInflated,
                           WexHeaderO *poHeader, const uint8_t **ppbData, size_t *pnData, std::string *pstrError);

#endif
