/*
 * testfiler.h - the test filer: keeps a replica of one relationship as a
 * filer does, from Wex chunk streams (a raw dump that vorn_reader recorded,
 * chunks handed over one by one, or a live session it opens itself with
 * the agent's listener port).
 *
 * Entities are held by relationship inode number.  The table survives the
 * transfer: Finish() saves it, with the relationship the last start reply
 * named, beside the replica (<replica>.state), and a later Filer on the
 * same replica continues from it.  A baseline (a start reply whose base
 * snapshot is all zero) starts from an empty table and an empty replica;
 * an update changes the table in place:
 *   - directory entries add and remove names (a removal only when the name
 *     still refers to the inode it names);
 *   - an inode header replaces the entity's attributes; one of a new
 *     generation replaces the entity altogether;
 *   - data entries write their blocks at their block numbers, hole entries
 *     punch the block, the first header sets the size (truncations and
 *     appends); a file that the replica already holds is changed where it
 *     lies, a new one is staged in <replica>.staging and moved into place;
 *   - an ACL stream replaces the entity's ACL; an entity sent again without
 *     one loses it;
 *   - a discard header drops a new entity and keeps an old one as it was;
 *   - a deleted-files header drops the pairs whose generation matches.
 * A transfer that broke off after a checkpoint is continued by a restart
 * (LiveOptions::bRestart, or the restart stream of a dump): its start
 * reply carries a restart position and the stream goes on from the
 * checkpoint's entity, so the table of the stream under way is kept.  At
 * the place of each new checkpoint (before the first header that carries
 * its number) the stream under way is saved too (<replica>.restart, with
 * the staged files kept): a filer that died is continued by the next Filer
 * on the same replica; a new stream or a finished one removes it.
 * When the stream has ended, Finish() brings the replica directory to the
 * table: names gone are removed (moved entities are set aside first, deepest
 * names first), new names are made (directories first, shallowest first;
 * further names of a file become hard links), and every entity sent and
 * every directory whose names changed gets its attributes again.
 *
 * A checker stream (a live transfer with lCompLevel 1, or chunks handed
 * over after SetChecker) changes nothing, neither the table nor the
 * replica.  The RAID-4 checksum of every block the replica holds is
 * compared with the one sent (headers flagged 0x40), and the blocks that
 * differ (or cannot be read) are the stream's mismatches; with the fixer
 * option they go back to the agent as notices (blocks ascending, at most
 * 768 to a notice: a full notice as soon as it is full, the rest once the
 * file's checksum headers are over) and, after the end of checksums, the
 * end notice.  Every other header is compared with the replica, and each
 * thing that differs is one line of Differences():
 *   - a directory's names (name -> entity number) must be the names its
 *     replica directory holds, numbered as the table numbers them (a name
 *     the table does not know counts as an extra name);
 *   - a directory's or special file's kind, link target and device number
 *     are compared with what lies in the replica, its generation, mode,
 *     owner, group, access and modified times with the table (the filer's
 *     own listing and name changes move a replica directory's times);
 *   - an ACL stream with the table's ACL of its entity, and an entity sent
 *     without one must have none.
 *   - a regular file must come with one checksum entry (a hole's too) for
 *     each of its blocks.
 * An entity the table lacks is one difference; an entity that has lost
 * its name in the replica is reported once, by that name.
 *
 * A tree compare stream (a live transfer with LiveOptions::bCompare,
 * command 31, or chunks handed over after SetCompare) changes nothing
 * either.  It carries the source's tree as an update does, numbered by the
 * relationship's history, every entity sent whole; what differs from the
 * replica is one line of Differences(), by the path under the replica:
 *   - "new <path>": a name a directory gained;
 *   - "deleted <path>": a name a directory lost;
 *   - "changed <path>": a regular file the replica holds whose size or
 *     bytes (holes read as zeros) differ from the stream's.
 *
 * The bytes are judged by the stream decoder of wexstream.h, which refuses
 * anything outside the layout.  Never installed; the tests, the benchmark
 * and wex_testfiler link it.
 */
#ifndef KT_TESTFILER_TESTFILER_H
#define KT_TESTFILER_TESTFILER_H

#include <cstdint>
#include <cstdio>
#include <map>
#include <set>
#include <string>
#include <vector>

struct WexHeaderS;
struct WexDirectoryEntryS;

namespace testfiler {

/* One entity as the filer holds it. */
struct Entity {
    uint32_t ulGeneration = 0;
    uint32_t ulFileType = 0; /* WEX_FILE_TYPE_... */
    uint32_t ulMode = 0;     /* permission bits (12) */
    uint32_t ulUid = 0;
    uint32_t ulGid = 0;
    uint64_t ullSize = 0;
    int32_t lAccess = 0;
    int32_t lModified = 0;
    uint32_t ulDevice = 0;
    uint32_t ulLinks = 0;
    uint32_t ulHeaderFlags = 0; /* flags of the last header seen for it */
    std::string strTarget;      /* a symbolic link's target */
    std::vector<uint8_t> vAcl;  /* stored ACL entries (24 bytes each) */
    std::map<std::string, uint32_t> mEntries; /* a directory's names */
    bool bHasData = false;      /* its data is staged (not yet in the replica) */
};

/* The relationship as a start reply names it; the base of the next request. */
struct Relationship {
    uint32_t ulHulmId = 0;
    uint32_t ulRootInode = 0;
    uint32_t ulRootGeneration = 0;
    uint32_t ulRootFsid = 0;
    uint32_t ulSnapCopyCount = 0;
    uint32_t ulSnapId = 0;
    uint32_t ulSnapSecond = 0;
    uint32_t ulSnapMicrosecond = 0;
    bool Known() const { return ulHulmId != 0 || ulSnapId != 0; }
};

/* What one stream carried, for the tests and the benchmark. */
struct Counts {
    uint64_t ullBytes = 0;       /* bytes of chunks applied (compressed frames as they came) */
    uint32_t ulChunks = 0;
    uint32_t ulDataBlocks = 0;   /* data blocks of regular files and link targets */
    uint32_t ulHoleEntries = 0;
    uint32_t ulDirectories = 0;  /* directory inode headers (first ones) */
    uint32_t ulInodes = 0;       /* other inode headers (first ones) */
    uint32_t ulAclStreams = 0;
    uint32_t ulDeleted = 0;      /* pairs of deleted-files headers */
    uint32_t ulDiscards = 0;
    uint32_t ulNamesAdded = 0;
    uint32_t ulNamesRemoved = 0;
    uint64_t ullOwnMs = 0;       /* milliseconds the filer spent applying, placing and saving (not waiting) */
    uint32_t ulChecksums = 0;    /* checksum entries of a checker stream (holes included) */
    uint32_t ulCheckedFiles = 0; /* regular files of a checker stream (first checksum headers) */
};

/* Blocks of one file whose checksum differs from the replica's (a checker stream). */
struct Mismatch {
    uint32_t ulInode = 0;
    uint32_t ulStreamInode = 0;
    std::vector<uint32_t> vBlocks; /* ascending */
};

/* The RAID-4 style checksum of one 4096-byte block, as a checker stream carries it. */
uint32_t Raid4Checksum(const uint8_t *pbBlock);

/* A live transfer with the agent. */
struct LiveOptions {
    std::string strHost = "127.0.0.1";
    int iPort = 10566;
    std::string strSource;                 /* the path to back up on the agent */
    std::string strFiler = "testfiler";
    std::string strPath = "/vol/testfiler/replica";
    uint32_t ulOptions = 0;                /* request options (0x8000: the repaired block-level incremental; 0x40 fixer) */
    uint32_t ulCompLevel = 0;              /* 1: a checker transfer of the saved relationship (nothing is applied) */
    bool bWithholdEnd = false;             /* a fixer that never sends the end notice (the agent's wait must end) */
    uint32_t ulExtendedOptions = 0;
    bool bBaseline = false;                /* ask for a baseline whatever the replica holds */
    bool bRestart = false;                 /* continue the stream that broke off, from its latest checkpoint */
    bool bCompare = false;                 /* a tree compare (command 31) of the source against the replica */
    std::string strDump;                   /* every byte received is saved here when not empty */
    int iTimeoutMs = 120000;               /* for each read and write */
};

struct LiveResult {
    std::string strError;      /* "" when the transfer ended, was acknowledged and applied */
    uint32_t ulRefusal = 0;    /* the error number of an error reply */
    uint32_t ulReplyFlags = 0; /* of the start reply */
    uint64_t ullReceived = 0;  /* bytes received from the agent */
    uint64_t ullSent = 0;      /* bytes sent to the agent */
    uint32_t ulBaseSnapId = 0; /* the base snapshot the request named (0: a baseline) */
    uint32_t ulNotices = 0;    /* mismatch notices sent (a fixer), the end notice not counted */
    uint32_t ulDifferences = 0;               /* a check: what the stream and the replica hold differently */
    std::vector<std::string> vDifferences;    /* a check: one readable line for each of them */
};

/* What a resync (command 23) offered and got. */
struct ResyncResult {
    std::string strError;          /* "" when the agent chose the candidate, its map relabelled the table and the agent took the last word */
    bool bChosen = false;          /* the agent chose the candidate */
    std::vector<uint8_t> vChosen;  /* the chosen candidate's nine words */
    std::vector<uint8_t> vMap;     /* the inode map as it came: its length word, then the records */
};

class Filer {
public:
    /* strReplica must be an existing directory; a saved state beside it is loaded. */
    explicit Filer(std::string strReplica);
    ~Filer();
    Filer(const Filer &) = delete;
    Filer &operator=(const Filer &) = delete;

    /* One chunk as it came off the wire: a header block and its data blocks, or a compressed frame. "" or why not. */
    std::string ApplyChunk(const uint8_t *pb, size_t n);
    /* Every chunk of a raw dump file (several files: call once per file, in order). */
    std::string ApplyDump(const std::string &strPath);
    /*
     * Brings the replica to the table once the end header was applied and saves the state; "" or the first failure.
     * After a checker stream only the end header is required: nothing is placed or saved.
     */
    std::string Finish();
    /* The streams that follow are checks (Transfer sets it from lCompLevel 1). */
    void SetChecker(bool bChecker) { m_bChecker = bChecker; }
    /* The streams that follow are tree compares (Transfer sets it from bCompare). */
    void SetCompare(bool bCompare) { m_bCompare = bCompare; }
    /* One transfer with the agent: request (with the saved relationship as its base), stream, acknowledgement, Finish. */
    LiveResult Transfer(const LiveOptions &tOptions);
    /*
     * A resync with the agent: tOffer (a snapshot the replica holds, with
     * its relationship's root) offered as the one candidate with that
     * treatment; when the agent chooses it,
     * the inode map relabels the table (own numbers -> the agent's, see
     * Relabel), the last word goes out and, once the agent closed without
     * refusing, the table is saved with the chosen snapshot as the base.
     * The replica's files stay where they are.
     */
    ResyncResult Resync(const LiveOptions &tOptions, const Relationship &tOffer, uint32_t ulTreatment = 0);
    /*
     * Relabels the table by an inode map as the wire carries it (length
     * word, one 32-byte record per own number from 0): every entity must
     * have a record of its generation, the root keeps 2, no agent number
     * twice; names follow their entities.  "" or why not (table unchanged).
     */
    std::string Relabel(const std::vector<uint8_t> &vMap);

    bool Ended() const { return m_bEnded; }
    const std::map<uint32_t, Entity> &Entities() const { return m_mEntities; }
    /* The relationship of the last finished stream (the base of the next request). */
    const Relationship &Base() const { return m_tBase; }
    /* The relationship of the stream under way (its start reply). */
    const Relationship &Reply() const { return m_tReply; }
    const Counts &Last() const { return m_tCounts; }
    /* Headers in arrival order: "type flags inode" lines (inode headers add their size), for the tests. */
    const std::vector<std::string> &Headers() const { return m_vHeaders; }
    /* The restart (checkpoint) number of each header, in the order of Headers(). */
    const std::vector<uint32_t> &Restarts() const { return m_vRestarts; }
    /*
     * The latest checkpoint of the stream under way (0: none), which a
     * restart asks for: every byte sent before it has arrived.
     */
    uint32_t Checkpoint() const { return m_ulCheckpoint; }
    /* Inodes dropped by a discard or deleted header. */
    const std::vector<uint32_t> &Dropped() const { return m_vDropped; }
    /* Pairs (inode, generation) of the deleted-files headers of the stream. */
    const std::vector<std::pair<uint32_t, uint32_t>> &Deleted() const { return m_vDeleted; }
    /* Names of the directory entries of the stream: "+name inode" or "-name inode", in arrival order. */
    const std::vector<std::string> &Names() const { return m_vNames; }
    /* The mismatches of the last checker stream, by file in arrival order. */
    const std::vector<Mismatch> &Mismatches() const { return m_vMismatches; }
    /* What the last checker or tree compare stream and the replica hold differently, in the order found. */
    const std::vector<std::string> &Differences() const { return m_tCheck.vDifferences; }

private:
    struct Placed; /* an entry of a tree walk */
    std::string Staged(uint32_t ulInode) const;
    std::string StartStream(const uint8_t *pbDataArea, bool bUnderWay);
    std::string ApplyRegular(uint32_t ulInode, Entity *pEntity, bool bFirst,
                             const std::vector<std::pair<uint32_t, const uint8_t *>> &vEntries);
    std::vector<Placed> Walk(const std::map<uint32_t, Entity> &mTable) const;
    bool Survives(uint32_t ulInode) const;
    std::string SetAttributes(const Entity &t, const std::string &strPath);
    std::string Create(uint32_t ulInode, const Entity &t, const std::string &strPath);
    std::string Materialize();
    std::string CheckRegular(const ::WexHeaderS &t, const uint8_t *pbData);
    std::string ReadNames(const ::WexHeaderS &t, const uint8_t *pbData, std::vector<::WexDirectoryEntryS> *pv);
    void QueueNotices(bool bAll);
    void CloseCheckedFile();
    void ReadReplicaView();
    void Differ(const std::string &str) { m_tCheck.vDifferences.push_back(str); }
    std::string CheckHeader(const ::WexHeaderS &t, const uint8_t *pbData);
    void CheckEntity(const ::WexHeaderS &t, const uint8_t *pbData);
    void CloseCheckedDirectory();
    void EndCheck();
    std::string CompareHeader(const ::WexHeaderS &t, const uint8_t *pbData);
    std::string ReplicaName(uint32_t ulInode, const std::string &strName = std::string()) const;
    std::string Save() const;
    void Load();
    /* The restart point: the stream under way as it stood at the place of a checkpoint (<replica>.restart). */
    std::string SaveRestart(uint32_t ulCheckpoint);
    void LoadRestart();
    static void WriteRelationship(FILE *pf, const char *pstrTag, const Relationship &r);
    static void WriteTable(FILE *pf, const char *pstrPrefix, const std::map<uint32_t, Entity> &mTable, bool bUnderWay);
    static std::string Commit(FILE *pf, const std::string &strNew, const std::string &strFinal);
    static bool ReadTableLine(const std::vector<std::string> &v, std::map<uint32_t, Entity> *pm);

    std::string m_strReplica;
    std::string m_strStaging;
    std::string m_strState;
    std::string m_strRestart;
    FILE *m_pfDump = nullptr; /* the dump of the transfer under way, flushed at each checkpoint's place */
    std::map<uint32_t, Entity> m_mEntities;
    std::map<uint32_t, Entity> m_mOld;        /* the table when the stream started */
    std::map<uint32_t, std::string> m_mOldPath; /* a name of each entity of the old table in the replica */
    bool m_bOldPaths = false;                   /* m_mOldPath is filled */
    std::set<uint32_t> m_setSent;              /* entities with an inode header in this stream */
    std::set<uint32_t> m_setAclSent;           /* entities with an ACL stream in this stream */
    std::set<uint32_t> m_setInPlace;           /* regular files changed where they lie */
    Relationship m_tBase;
    Relationship m_tReply;
    Counts m_tCounts;
    std::vector<std::string> m_vHeaders;
    std::vector<uint32_t> m_vRestarts;
    std::vector<uint32_t> m_vDropped;
    std::vector<std::pair<uint32_t, uint32_t>> m_vDeleted;
    std::vector<std::string> m_vNames;
    std::vector<uint8_t> m_vPending; /* a partial chunk of a dump */
    uint64_t m_ullOwnMs = 0;  /* applying the chunks of the stream under way */
    uint64_t m_ullLoadMs = 0; /* reading the saved table */
    std::vector<Mismatch> m_vMismatches;         /* a checker stream's, the last one still growing */
    std::vector<std::vector<uint8_t>> m_vNotices; /* notices not yet sent */
    size_t m_nNoticed = 0;                       /* blocks of the file being checked already in notices */
    bool m_bChecksumsEnded = false;              /* the end of checksums came */
    bool m_bFileOpen = false;                    /* the last mismatch entry's file may have more checksum headers */
    bool m_bAttributeStreamOpen = false;         /* an attribute stream's last header has not come yet */
    uint32_t m_ulAttributeStreamOwner = 0;       /* the inode that stream belongs to */
    uint64_t m_ullFileSize = 0;                  /* its size */
    uint32_t m_ulFileEntries = 0;                /* its checksum entries so far */
    /* A checker stream: */
    bool m_bChecker = false;
    /* A tree compare stream, and the files it found changed: */
    bool m_bCompare = false;
    std::set<uint32_t> m_setChanged;
    /* What one checker stream has found and gathered; each stream starts afresh. */
    struct TreeCheck {
        std::vector<std::string> vDifferences;
        bool bReplicaView = false;                 /* the two maps below are filled */
        std::map<uint32_t, std::map<std::string, uint32_t>> mReplicaNames; /* replica directory -> its names, numbered by the table (0: unknown) */
        std::map<uint32_t, std::string> mReplicaPath; /* a name of each entity reachable in the replica */
        std::set<uint32_t> setChecked;             /* entities with an inode header in the stream */
        std::map<uint32_t, std::vector<uint8_t>> mCheckAcls; /* ACL streams of the stream, by entity */
        uint32_t ulCheckDirectory = 0;             /* the directory whose names are being gathered (0: none) */
        std::map<std::string, uint32_t> mCheckNames;
        bool bCheckEnded = false;                  /* the end-of-stream comparisons were made */
    };
    TreeCheck m_tCheck;
    bool m_bStarted = false;
    bool m_bEnded = false;
    uint32_t m_ulCheckpoint = 0;
};

/* The device numbers of the stream's 32-bit encoding. */
inline uint32_t DeviceMajor(uint32_t ul) { return (ul >> 8) & 0xFFF; }
inline uint32_t DeviceMinor(uint32_t ul) { return (ul & 0xFF) | ((ul >> 12) & 0xFFF00); }

} // namespace testfiler

#endif
