/*
 * streamcheck.cpp - the reader's work on each block: header checks,
 * checkpoint triggers, directory walk, header log and recording (rules in
 * streamcheck.h).  Header fields come from the stream's header reader and
 * directory records from its directory decoder (wexstream.h); the checks
 * and messages here are the reader's own.  A block is always 4096 bytes.
 */
#include "streamcheck.h"

#include "apprestore.h"
#include "checkpoint.h"

#include <cinttypes>
#include <cstdio>
#include <cstring>
#include <ctime>

#include "coding.h"
#include "dumpfile.h"

namespace {

/* ---- reading a block ---- */

uint32_t Word(const unsigned char *pbBlock, size_t nAt)
{
    uint32_t ul = 0;
    kt::KtReader tBlock(pbBlock, VN_BLOCK_SIZE);
    unsigned char ab[4];
    // A word that cannot be read in full leaves ul at 0, so a caller cannot tell a failed read
    // from a stored zero.
    if (tBlock.PeekAt(nAt, ab, sizeof ab)) {
        ul = kt::GetLe32(ab);
    }
    return ul;
}

/* Word i of the data area, or 0 when i lies beyond the block. */
uint32_t DataWord(const unsigned char *pbBlock, uint64_t ullIndex)
{
    // The index can be a count taken straight from the stream, so it is compared in 64 bits before
    // the cast and the multiplication by 4, neither of which can then leave the block.
    if (ullIndex >= (VN_BLOCK_SIZE - WEX_HEADER_AT_DATA_AREA) / 4) {
        return 0;
    }
    return Word(pbBlock, WEX_HEADER_AT_DATA_AREA + static_cast<size_t>(ullIndex) * 4);
}

/* The fields of a header block the checks and the log use. */
struct HeaderView {
    // Flat copy of the header fields, taken as they stand in the stream. Nothing here has been
    // checked until vn_check_header has accepted the block.
    uint32_t ulType, ulFlags, ulRestart, ulBlocks, ulEntries, ulInode, ulGeneration, ulHoles;
    uint32_t ulFileType, ulInodeFlags, ulUid, ulGid, ulDevice, ulAcl, ulDosBits;
    int32_t alTimes[3]; /* access, modification, creation */
    uint64_t ullSize;
    uint32_t ulBaseInode, ulStreamType, ulStreamFlags, ulNameLength, ulNameType;
    uint64_t ullStreamLength;
    uint32_t ulAttributeTypes;
};

// Called on every block that reaches rpl_take_block, data blocks included, so a match alone does
// not make a block a header; the count of outstanding data blocks decides as well.
uint32_t HeaderMagic(const unsigned char *pb)
{
    WexHeaderFieldsT f;
    WexHeaderReadFields(pb, VN_BLOCK_SIZE, &f);
    return f.ulMagic;
}

HeaderView ViewOf(const unsigned char *pb)
{
    WexHeaderFieldsT f;
    WexHeaderReadFields(pb, VN_BLOCK_SIZE, &f);
    HeaderView v{};
    v.ulType = f.ulType;
    v.ulFlags = f.ulFlags;
    v.ulRestart = f.ulRestart;
    v.ulBlocks = f.ulDataBlocks;
    v.ulEntries = f.ulValidEntries;
    v.ulInode = f.ulInode;
    v.ulGeneration = f.ulGeneration;
    v.ulHoles = f.ulHoleEntries;
    v.ulFileType = f.tInode.ulFileType;
    v.ulInodeFlags = f.tInode.ulFlags;
    v.ulUid = f.tInode.ulUID;
    v.ulGid = f.tInode.ulGID;
    v.ullSize = f.tInode.ullSize;
    v.alTimes[0] = f.tInode.lAccessTime;
    v.alTimes[1] = f.tInode.lModifiedTime;
    v.alTimes[2] = f.tInode.lCreatedTime;
    v.ulDevice = f.tInode.ulDevice;
    v.ulAcl = f.tInode.ulAclInode;
    v.ulDosBits = f.tInode.ulWindowsAttributes;
    v.ulBaseInode = f.ulStreamBaseInode;
    v.ulStreamType = f.ulStreamType;
    v.ullStreamLength = f.ullStreamLength;
    v.ulStreamFlags = f.ulStreamFlags;
    v.ulNameLength = f.ulStreamNameLength;
    v.ulNameType = f.ulStreamNameType;
    v.ulAttributeTypes = f.ulAttributeTypes;
    return v;
}

// The two header types that may announce following blocks. The same two have a hole map to verify,
// and a data block is accepted only while one of them is the current header.
bool HasData(uint32_t ulType)
{
    return ulType == VN_HDR_FILE || ulType == VN_HDR_EXT_ATTR;
}

// Reinterprets an unsigned field for the %d formats, so 0xFFFFFFFF prints as -1.
int Signed(uint32_t ul)
{
    return static_cast<int32_t>(ul);
}

/* ---- the checks ---- */

bool CheckType(const HeaderView &v)
{
    // The range test relies on the header type constants from start to discard being consecutive;
    // the file and extended attribute types are admitted separately by HasData.
    if ((v.ulType >= VN_HDR_START_STREAM && v.ulType <= VN_HDR_DISCARD_DATA) || HasData(v.ulType)) {
        return true;
    }
    fprintf(stderr, "vorn_reader: invalid header type : %s\n", vn_hdr_type_text(v.ulType).c_str());
    return false;
}

/*
 * An end header before the middle header is refused too: the source would
 * wait for the acknowledgement while the reader waits for the file phase.
 */
bool CheckStage(rpl_Session *session, const HeaderView &v)
{
    // data_stage is 0 until the middle header, 1 until the end header and 2 after it. It moves
    // only on an accepted header, and at once, so the later checks in the chain already see the
    // new stage.
    bool bOk = true;
    if (session->data_stage == 0) {
        bOk = v.ulType != VN_HDR_DISCARD_DATA && v.ulType != VN_HDR_END_OF_STREAM;
        if (bOk && v.ulType == VN_HDR_MID_STREAM) {
            session->data_stage = 1;
        }
    } else if (session->data_stage == 1) {
        // Deletions and stream directory relationships belong to stage 0 only, and the middle
        // header may come once.
        bOk = v.ulType != VN_HDR_MID_STREAM && v.ulType != VN_HDR_DELETED_FILE &&
              v.ulType != VN_HDR_STRMDIR_RELATIONSHIP;
        if (bOk && v.ulType == VN_HDR_END_OF_STREAM) {
            session->data_stage = 2;
        }
    } else {
        bOk = false; /* nothing follows the end header */
    }
    if (!bOk) {
        fprintf(stderr, "vorn_reader: invalid stage %d header type : %s\n", session->data_stage,
                vn_hdr_type_text(v.ulType).c_str());
    }
    return bOk;
}

// Stage 0 headers must carry sync number 0, later ones at least VN_FIRST_SYNC_NUMBER. CheckStage
// has already run, so the middle header itself is held to the stage 1 rule.
bool CheckSync(rpl_Session *session, const HeaderView &v, bool *pbTrigger)
{
    const bool bOk = session->data_stage == 0 ? v.ulRestart == 0 : v.ulRestart >= VN_FIRST_SYNC_NUMBER;
    if (!bOk) {
        fprintf(stderr, "vorn_reader: invalid stage %d checkpoint: %d\n", session->data_stage, Signed(v.ulRestart));
        return false;
    }
    // Sync numbers are followed only for this command with grak set; otherwise the trigger stays
    // false and TakeHeader takes no checkpoint. With 5 held, another 5 passes without a trigger, 6
    // triggers and becomes the held number, and 4 is refused as going backwards.
    if (session->cmd == RPLCMD_KTHULM && session->grak) {
        if (v.ulRestart < session->restart_checkpoint) {
            fprintf(stderr, "vorn_reader: checkpoint in reverse: %d to %d\n", Signed(session->restart_checkpoint),
                    Signed(v.ulRestart));
            return false;
        }
        *pbTrigger = v.ulRestart != session->restart_checkpoint;
        // Must come after the comparison above, or the trigger could never become true. It is also
        // set before TakeHeader takes the checkpoint, which therefore runs with the new number in
        // the session.
        session->restart_checkpoint = v.ulRestart;
    }
    return true;
}

// The accepted count becomes data_blks_til_header, so this bounds how many blocks will be taken as
// data before the next header. Types without data must announce none.
bool CheckBlocks(const HeaderView &v)
{
    if (HasData(v.ulType)) {
        if (v.ulBlocks > VN_MAX_FOLLOWING_BLOCKS) {
            fprintf(stderr, "vorn_reader: invalid following blocks: %d\n", Signed(v.ulBlocks));
            return false;
        }
    } else if (v.ulBlocks != 0) {
        fprintf(stderr, "vorn_reader: invalid number of following blocks for standalone header: %d\n",
                Signed(v.ulBlocks));
        return false;
    }
    return true;
}

// Applies only with grak set, so code that uses ulEntries must still keep its own bound.
// Standalone types need only stay under their maximum; for types with data, each entry is either a
// block that follows or a hole.
bool CheckEntries(const rpl_Session *session, const HeaderView &v)
{
    if (!session->grak) {
        return true;
    }
    const bool bStandalone = v.ulType == VN_HDR_DELETED_FILE || v.ulType == VN_HDR_STRMDIR_RELATIONSHIP;
    if (!bStandalone && !HasData(v.ulType)) {
        return true;
    }
    const uint32_t ulMax = bStandalone ? VN_MAX_STANDALONE_ENTRIES : VN_MAX_FOLLOWING_BLOCKS;
    if (v.ulEntries > ulMax) {
        fprintf(stderr, "vorn_reader: invalid following entries %d for header type: %s\n", Signed(v.ulEntries),
                vn_hdr_type_text(v.ulType).c_str());
        return false;
    }
    if (bStandalone) {
        return true;
    }
    if (v.ulEntries < v.ulBlocks) {
        fprintf(stderr, "vorn_reader: more blocks %d than following entries: %d\n", Signed(v.ulBlocks),
                Signed(v.ulEntries));
        return false;
    }
    // For example, 10 entries with 7 blocks need exactly 3 holes; 2 holes would be refused. The
    // sum is formed in 64 bits so that it cannot wrap.
    if (static_cast<uint64_t>(v.ulBlocks) + v.ulHoles != v.ulEntries) {
        fprintf(stderr, "vorn_reader: mismatch between entries %d blocks %d and holes %d\n", Signed(v.ulEntries),
                Signed(v.ulBlocks), Signed(v.ulHoles));
        return false;
    }
    return true;
}

// Ties the header's hole count to its map: the map bytes set to 1 must number exactly ulHoles.
// Unlike CheckEntries this runs without grak too.
bool CheckHoles(const unsigned char *pbBlock, const HeaderView &v)
{
    if (!HasData(v.ulType)) {
        return true;
    }
    kt::KtReader tMap(pbBlock, VN_BLOCK_SIZE);
    const uint8_t *pbMap = tMap.Seek(WEX_HEADER_AT_HOLE_MAP) ? tMap.Take(WEX_HEADER_HOLE_MAP_SIZE) : nullptr;
    if (pbMap == nullptr) {
        return false;
    }
    uint32_t ulFound = 0;
    for (int i = 0; i < WEX_HEADER_HOLE_MAP_SIZE; ++i) {
        // Values above 1 are refused before the addition, so the sum is a true count of marks; a
        // byte of 2 would otherwise pass for two holes.
        if (pbMap[i] > 1) {
            fprintf(stderr, "vorn_reader: invalid hole value: %s, offset %d\n", vn_escape(pbMap + i, 1).c_str(), i);
            return false;
        }
        ulFound += pbMap[i];
    }
    if (ulFound != v.ulHoles) {
        fprintf(stderr, "vorn_reader: invalid num holes found: %d, expected %d\n", Signed(ulFound),
                Signed(v.ulHoles));
        return false;
    }
    return true;
}

// Besides refusing file types, this notes the size of the configuration file when its header comes
// by, which happens before TakeHeader calls create_grak_config_restore_file.
bool CheckFileType(rpl_Session *session, const HeaderView &v)
{
    if (v.ulType != VN_HDR_FILE) {
        return true;
    }
    const uint32_t t = v.ulFileType;
    if (t < 1 || t > VN_MAX_FILE_TYPE) {
        fprintf(stderr, "vorn_reader: Invalid filetype: %s\n", vn_file_type_text(t).c_str());
        return false;
    }
    // Which types are allowed depends on the stage: type 1 is refused in stage 0 and accepted
    // later, type 2 the other way round, and a type in neither list passes in both.
    const bool bRefused = session->data_stage == 0 ? (t == 1 || t == 13 || t == 15) : (t == 2 || t == 12);
    if (bRefused) {
        fprintf(stderr, "vorn_reader: invalid stage %d file type : %s\n", session->data_stage,
                vn_file_type_text(t).c_str());
        return false;
    }
    // grak_conf_inum is filled in by WalkEntry during the directory walk, and 0 means the file has
    // not been seen. Only the low 32 bits of the size are kept.
    if (session->grak_conf_inum != 0 && v.ulInode == session->grak_conf_inum) {
        session->grak_conf_file_size = static_cast<uint32_t>(v.ullSize);
    }
    return true;
}

bool CheckStream(const HeaderView &v)
{
    if (v.ulType != VN_HDR_EXT_ATTR) {
        return true;
    }
    if (v.ulStreamType < 1 || v.ulStreamType > VN_MAX_EXT_ATTR_TYPE) {
        fprintf(stderr, "vorn_reader: Invalid metafiletype: %d\n", Signed(v.ulStreamType));
        return false;
    }
    // This bound is what keeps the loop in LogStreamName inside the name field, since that loop
    // trusts ulNameLength.
    if (v.ulNameLength > WEX_HEADER_STREAM_NAME_SIZE) {
        fprintf(stderr, "vorn_reader: invalid stream name length: %d\n", Signed(v.ulNameLength));
        return false;
    }
    return true;
}

/* ---- the header log ---- */

/* The calendar text of a time (ctime's, with its line feed). */
std::string Calendar(int32_t lSeconds)
{
    time_t t = lSeconds;
    // ctime_r needs room for at least 26 bytes. The fallback text also ends in a line feed,
    // because the callers add none of their own.
    char ac[64];
    return ctime_r(&t, ac) != nullptr ? std::string(ac) : std::string("?\n");
}

// The first data word is the start, and the word just after ulEntries further words is the end:
// with 256 entries that is word 256, 1024 bytes into the data area. A middle header's ulEntries
// has no upper limit, and DataWord turns an index beyond the block into 0.
void LogStartEnd(FILE *pLog, const unsigned char *pb, const HeaderView &v)
{
    fprintf(pLog, "\t   : start_blk = %d, end_blk = %d\n", Signed(DataWord(pb, 0)), Signed(DataWord(pb, v.ulEntries)));
}

void LogInodeHeader(rpl_Session *session, const unsigned char *pb, const HeaderView &v)
{
    FILE *pLog = session->logfile;
    // The 64-bit size is printed as its high and low halves, so 4294967301 bytes appear as 1,5. A
    // low half of 2 GiB or more prints as a negative number.
    fprintf(pLog, "\t   : inum=%d gen=%d type=%s size=%d,%d\n", Signed(v.ulInode), Signed(v.ulGeneration),
            vn_file_type_text(v.ulFileType).c_str(), Signed(static_cast<uint32_t>(v.ullSize >> 32)),
            Signed(static_cast<uint32_t>(v.ullSize)));
    fprintf(pLog, "\t   : flags = %04x dosbits =%04x dev =%u, uid=%u gid=%u acl=%d\n", v.ulInodeFlags, v.ulDosBits,
            v.ulDevice, v.ulUid, v.ulGid, Signed(v.ulAcl));
    LogStartEnd(pLog, pb, v);
    fprintf(pLog, "\t   : atime=%s ", Calendar(v.alTimes[0]).c_str());
    fprintf(pLog, "\t   : mtime=%s ", Calendar(v.alTimes[1]).c_str());
    fprintf(pLog, "\t   : crtime=%s", Calendar(v.alTimes[2]).c_str());
    if (v.ulFileType == WEX_FILE_TYPE_DIRECTORY) {
        // TakeHeader raises dir_headers before it logs, so the number printed includes this
        // directory.
        fprintf(pLog, "           : dir_num=%d\n", Signed(session->dir_headers));
    }
}

/* An alternate-data stream's 16-bit name (from the block's last kilobyte), every other byte kept. */
bool LogStreamName(FILE *pLog, const unsigned char *pb, const HeaderView &v)
{
    if (v.ulNameType != 2) {
        fprintf(stderr, "Bad name type : %d\n", Signed(v.ulNameType));
        return false;
    }
    if (v.ulNameLength % 2 != 0) {
        fprintf(stderr, "Bad name len: %d\n", Signed(v.ulNameLength));
        return false;
    }
    std::string strName;
    // The first byte of each pair is kept, so the bytes 41 00 42 00 give "AB". The even length
    // tested above means no half pair is left, and characters that need the second byte do not
    // survive in the log.
    for (uint32_t i = 0; i < v.ulNameLength; i += 2) {
        strName += static_cast<char>(pb[WEX_HEADER_AT_STREAM_NAME + i]);
    }
    fprintf(pLog, "\t   : name=%s\n", vn_escape(strName).c_str());
    return true;
}

// The tail is the caller's because the line may go on: vn_log_start passes an empty one and then
// adds the flags, while LogHeader passes the line feed.
void LogReply(FILE *pLog, const vn_neg_data_reply &r, const char *pstrTail)
{
    fprintf(pLog, "errcode = %d, version = %d.%d%s", Signed(r.ndr_errcode), Signed(r.ndr_lr_maj_version),
            Signed(r.ndr_lr_min_version), pstrTail);
}

/* The reply's relationship and snapshot lines, each opened by pstrLead; pstrGen names the generation. */
void LogReplyIds(FILE *pLog, const vn_neg_data_reply &r, const char *pstrLead, const char *pstrGen)
{
    fprintf(pLog, "%shlid = %d, inum = %d, %s = %d, fsid = %d\n", pstrLead, Signed(r.ndr_hulm_id),
            Signed(r.ndr_hulm_root_inum), pstrGen, Signed(r.ndr_hulm_root_gen_num), Signed(r.ndr_hulm_root_fsid));
    fprintf(pLog, "%snew_snap = %d, %d, %d, %d\n", pstrLead, Signed(r.ndr_new_snap_cp_count),
            Signed(r.ndr_new_snap_id), Signed(r.ndr_new_snap_sec), Signed(r.ndr_new_snap_usec));
    fprintf(pLog, "%sbase_snap = %d, %d, %d, %d\n", pstrLead, Signed(r.ndr_base_snap_cp_count),
            Signed(r.ndr_base_snap_id), Signed(r.ndr_base_snap_sec), Signed(r.ndr_base_snap_usec));
}

/* The log lines of a header that passed its checks. FALSE when a stream name is refused. */
bool LogHeader(rpl_Session *session, const unsigned char *pb, const HeaderView &v)
{
    FILE *pLog = session->logfile;
    // With no log open the header is accepted here, and the name type and length tests in
    // LogStreamName are not run.
    if (pLog == nullptr) {
        return true;
    }
    fprintf(pLog, "hdr (%05d): hdr_type = %s flags = 0x%02x, attr_flags = 0x%02x\n",
            Signed(static_cast<uint32_t>(session->blk_num)), vn_hdr_type_text(v.ulType).c_str(), v.ulFlags,
            v.ulAttributeTypes);
    switch (v.ulType) {
    case VN_HDR_START_STREAM: {
        vn_neg_data_reply r;
        vn_get_neg_reply(pb, VN_BLOCK_SIZE, &r);
        fprintf(pLog, "\t: src = %s:%s\n\t", vn_escape(r.ndr_src_machine).c_str(), vn_escape(r.ndr_src_path).c_str());
        LogReply(pLog, r, "\n");
        LogReplyIds(pLog, r, "\t", "hen");
        break;
    }
    case VN_HDR_MID_STREAM:
        LogStartEnd(pLog, pb, v);
        break;
    case VN_HDR_DELETED_FILE:
    case VN_HDR_STRMDIR_RELATIONSHIP: {
        const char *pstrFormat = v.ulType == VN_HDR_DELETED_FILE ? "       : inum = %d, gen = %d\n"
                                                                  : "       : file = %d, streamdir = %d\n";
        // Entry i is the pair of words 2i and 2i + 1, so entry 3 is words 6 and 7. The second
        // limit is needed because CheckEntries does not bound ulEntries when grak is off.
        for (uint32_t i = 0; i < v.ulEntries && i < VN_MAX_STANDALONE_ENTRIES; ++i) {
            fprintf(pLog, pstrFormat, Signed(DataWord(pb, 2 * i)), Signed(DataWord(pb, 2 * i + 1)));
        }
        break;
    }
    case VN_HDR_DISCARD_DATA:
        fprintf(pLog, "       : inum = %d\n", Signed(v.ulInode));
        break;
    case VN_HDR_FILE:
        LogInodeHeader(session, pb, v);
        break;
    case VN_HDR_EXT_ATTR:
        fprintf(pLog, "\t   : inum=%d gen=%d type=%s base=%d size=%d,%d\n\t   : flags = %04x\n", Signed(v.ulInode),
                Signed(v.ulGeneration), vn_ext_attr_type_text(v.ulStreamType).c_str(), Signed(v.ulBaseInode),
                Signed(static_cast<uint32_t>(v.ullStreamLength >> 32)), Signed(static_cast<uint32_t>(v.ullStreamLength)),
                v.ulStreamFlags);
        if (v.ulStreamType == eWexEaNtAlternateData) {
            // The one case in which logging can refuse a header; TakeHeader then fails before the
            // block is recorded.
            return LogStreamName(pLog, pb, v);
        }
        break;
    default:
        break;
    }
    return true;
}

/* ---- the directory walk ---- */

struct WalkName {
    // Keeps an absent name apart from one that is present but empty.
    bool bFound = false;
    std::string str;
};

// Prefers the name of type 0, then the one of type 2 with the first byte of each pair kept. An
// entry that has only other types gets the placeholder, which is for the log alone.
std::string ShownName(const WalkName atNames[5])
{
    if (atNames[0].bFound) {
        return atNames[0].str;
    }
    if (atNames[2].bFound) {
        std::string str;
        for (size_t i = 0; i < atNames[2].str.size(); i += 2) {
            str += atNames[2].str[i];
        }
        return str;
    }
    return "<no nfs or unicode name>";
}

// eGoOn moves to the next entry. eStopBlock abandons the rest of the block, which is still
// recorded and does not fail the run. eQuit fails the run, and quit_status has been set to 1 by
// then.
enum class WalkStep { eGoOn, eStopBlock, eQuit };

/* A name record the decoder found wrong: said, and the walk of the block stops. */
WalkStep SayNameFault(rpl_Session *session, const WexDirectoryEntryT &t)
{
    switch (t.eNameFault) {
    case eWexDirentNamesOk:
        return WalkStep::eGoOn;
    case eWexDirentNameBadType:
        fprintf(stderr, "vorn_reader: invalid dirname type %d\n", static_cast<int>(t.ulFaultType));
        break;
    case eWexDirentNameOutsideMask:
        fprintf(stderr, "vorn_reader: unexpected dirname type %d, mask %d\n", static_cast<int>(t.ulFaultType),
                Signed(t.ulNameMask));
        break;
    case eWexDirentNameMisaligned:
        fprintf(stderr, "vorn_reader: misaligned name record size %d\n", static_cast<int>(t.ulFaultSize));
        break;
    case eWexDirentNameBadSize:
        fprintf(stderr, "vorn_reader: invalid name record size %d\n", static_cast<int>(t.ulFaultSize));
        break;
    case eWexDirentNameTooLong:
        fprintf(stderr, "vorn_reader: invalid name length %d in a record of %d bytes\n",
                static_cast<int>(t.ulFaultLength), static_cast<int>(t.ulFaultSize));
        break;
    case eWexDirentNamesShort:
        // This fault goes to the log and not to stderr. Both figures are shifted by the entry's
        // own offset: an entry at 512 whose names end at 40 with a length of 44 gives 552 vs. 556.
        if (session->logfile != nullptr) {
            fprintf(session->logfile, "Bad offset: %d vs. %d\n", static_cast<int>(t.nOffset + t.nNamesEnd),
                    static_cast<int>(t.nOffset + t.ulLength));
        }
        break;
    }
    return WalkStep::eStopBlock;
}

/* An action other than add or delete ends the run with status 1. */
bool ActionKnown(rpl_Session *session, const WexDirectoryEntryT &t)
{
    if (t.ulAction > WEX_DIRENT_ACTION_ADD) {
        fprintf(stderr, "vorn_reader: invalid dirent action type %d\n", static_cast<int>(t.ulAction));
        session->quit_status = 1;
        return false;
    }
    return true;
}

/* One decoded entry: logged, or the reason the walk stops. */
WalkStep WalkEntry(rpl_Session *session, const WexDirectoryEntryT &t)
{
    // The action is tested before the names, so an entry with both wrong ends the run instead of
    // merely stopping the block.
    if (!ActionKnown(session, t)) {
        return WalkStep::eQuit;
    }
    if (SayNameFault(session, t) != WalkStep::eGoOn) {
        return WalkStep::eStopBlock;
    }
    WalkName atNames[5];
    for (const WexDirectoryNameT &tName : t.vNames) {
        // The name type is used directly as the index into five slots, so it must be 0 to 4 by the
        // time an entry gets here. If a type occurs twice, the later name replaces the earlier.
        atNames[tName.ulType].bFound = true;
        atNames[tName.ulType].str = tName.strName;
    }
    // Done whether or not a log is open, since CheckFileType, TakeHeader and TakeData use this
    // inode to recognise the configuration file. The action is not looked at, and a later match
    // replaces an earlier one.
    if (atNames[0].bFound && atNames[0].str == VN_GRAK_CONFIG_NAME) {
        session->grak_conf_inum = t.ulInode;
    }
    if (session->logfile != nullptr) {
        fprintf(session->logfile, "%s %s, inum = %d, gen = %d, mask = %d, num_names = %d\n",
                t.ulAction == WEX_DIRENT_ACTION_ADD ? "VN_DIR_CREATE" : "VN_DIR_DELETE",
                vn_escape(ShownName(atNames)).c_str(), Signed(t.ulInode), Signed(t.ulGeneration), Signed(t.ulNameMask),
                static_cast<int>(t.ulNameCount));
    }
    return WalkStep::eGoOn;
}

/*
 * The record at which the decoder refused the block.  A bad magic ends the
 * run with status 1; an entry of another type ends the block quietly; a bad
 * length or name ends the walk of the block, said.
 */
WalkStep WalkRefused(rpl_Session *session, WexStreamResultE eResult, const WexDirectoryEntryT &t)
{
    switch (eResult) {
    case eWexStreamBadMagic:
        fprintf(stderr, "vorn_reader: invalid dirent magic number %d\n", Signed(t.ulMagic));
        session->quit_status = 1;
        return WalkStep::eQuit;
    case eWexStreamBadRecord:
    case eWexStreamRecordPastBlock:
        // Same precedence as in WalkEntry: an unknown action outranks a bad length or name and
        // ends the run.
        if (!ActionKnown(session, t)) {
            return WalkStep::eQuit;
        }
        fprintf(stderr, "vorn_reader: invalid dirent length %d\n", static_cast<int>(t.ulLength));
        return WalkStep::eStopBlock;
    case eWexStreamBadName:
        if (!ActionKnown(session, t)) {
            return WalkStep::eQuit;
        }
        // The result can be ignored, because the block's walk stops here whatever the fault was.
        SayNameFault(session, t);
        return WalkStep::eStopBlock;
    default:
        return WalkStep::eStopBlock;
    }
}

/* Walks one directory block. FALSE ends the run with status 1. */
bool WalkDirectoryBlock(rpl_Session *session, const unsigned char *pb)
{
    FILE *pLog = session->logfile;
    if (pLog != nullptr) {
        fprintf(pLog, "dir  (%05d)\n", Signed(static_cast<uint32_t>(session->blk_num)));
    }
    std::vector<WexDirectoryEntryT> vEntries;
    WexDirectoryDecodeT tDecode;
    // The block is decoded as a whole first. Entries ahead of a bad record are still in vEntries,
    // and the record that was refused is left in tDecode.tRefused.
    WexStreamResultE eResult = WexDirectoryBlockDecode(pb, VN_BLOCK_SIZE, &vEntries, nullptr, &tDecode);
    WalkStep eStep = WalkStep::eGoOn;
    for (const WexDirectoryEntryT &t : vEntries) {
        eStep = WalkEntry(session, t);
        if (eStep != WalkStep::eGoOn) {
            break;
        }
    }
    // The refused record is judged only if every entry before it went through. With three good
    // entries and then a bad magic, the three are handled first and the run ends afterwards; had
    // the second stopped the walk, the bad magic would go unreported.
    if (eStep == WalkStep::eGoOn && eResult != eWexStreamOk) {
        eStep = WalkRefused(session, eResult, tDecode.tRefused);
    }
    // A stopped walk still returns true, so TakeData goes on to record the block.
    if (eStep == WalkStep::eQuit) {
        return false;
    }
    if (pLog != nullptr) {
        fputs("\n", pLog);
    }
    return true;
}

/* ---- checkpoints and recording ---- */

/* A reader checkpoint at the place of the current sync number, in the given stage. */
bool TakeCheckpoint(rpl_Session *session, int iStage)
{
    // Counted before the file is written, so an attempt that fails is counted too.
    ++session->checkpoints_taken;
    return create_vorn_reader_checkpoint_file(session, iStage) != FALSE;
}

// blk_num moves on only after a successful write. Until then it is the number of the block in
// hand, which is what the log and error lines print.
bool Record(rpl_Session *session)
{
    if (!write_dump_block(session)) {
        return false;
    }
    ++session->blk_num;
    return true;
}

// Checks, logs and records one header, and makes it the current one that later data blocks are
// judged against. A failure at any step returns before the steps after it.
bool TakeHeader(rpl_Session *session)
{
    const unsigned char *pb = session->in_buf;
    const HeaderView v = ViewOf(pb);
    bool bTrigger = false;
    // Saved because vn_check_header may move the stage. A checkpoint taken ahead of an end header
    // must describe the place before it, so it is given stage 1 and not 2.
    const int iStageBefore = session->data_stage;
    if (!vn_check_header(session, pb, &bTrigger)) {
        return false;
    }
    if (v.ulType == VN_HDR_FILE && v.ulFileType == WEX_FILE_TYPE_DIRECTORY) {
        ++session->dir_headers;
    }
    if (!LogHeader(session, pb, v)) {
        return false;
    }
    /*
     * A new sync number's place is just before this header, or just after
     * it for the middle header; the chunk ends there.
     */
    if (session->app_child && v.ulType == VN_HDR_FILE && session->grak_conf_inum != 0 &&
        v.ulInode == session->grak_conf_inum && !create_grak_config_restore_file(session)) {
        return false;
    }
    const bool bCheckpointAfter = bTrigger && v.ulType == VN_HDR_MID_STREAM;
    // Taken before the assignments below and before Record, so the session still describes the
    // previous header and blk_num does not yet count this one. The middle header instead waits
    // until it has been recorded.
    if (bTrigger && !bCheckpointAfter && !TakeCheckpoint(session, iStageBefore)) {
        return false;
    }
    session->data_blks_til_header = v.ulBlocks;
    session->cur_hdr = static_cast<int32_t>(v.ulType);
    session->cur_file_type = v.ulFileType;
    // A copy is needed because in_buf holds a data block by the time TakeData wants this header's
    // inode.
    memcpy(session->cur_hdr_block, pb, VN_BLOCK_SIZE);
    if (!Record(session)) {
        return false;
    }
    // By now the middle header is recorded and the stage has moved, so its checkpoint is given
    // stage 1.
    return !bCheckpointAfter || TakeCheckpoint(session, session->data_stage);
}

/*
 * A data block.  Blocks beyond what the last header announced are refused:
 * a dump with them could not be replayed.
 */
bool TakeData(rpl_Session *session)
{
    const unsigned char *pb = session->in_buf;
    // Also where a block without the header magic ends up when a header was due; after a start,
    // middle or end header, for example, it is refused here.
    if (!HasData(static_cast<uint32_t>(session->cur_hdr))) {
        fprintf(stderr, "vorn_reader: Invalid header type %d\n", session->cur_hdr);
        return false;
    }
    // Also keeps the unsigned count from being lowered below 0, where it would wrap to 4294967295
    // and let further blocks through as data.
    if (session->data_blks_til_header == 0) {
        fprintf(stderr, "vorn_reader: data block %" PRIu64 " not announced by its header\n", session->blk_num);
        return false;
    }
    --session->data_blks_til_header;
    const bool bDirectory = session->cur_hdr == VN_HDR_FILE && session->cur_file_type == WEX_FILE_TYPE_DIRECTORY;
    // Directory contents are decoded only in stage 0 with grak set. Any other data block gets one
    // log line and is recorded without being interpreted.
    if (session->data_stage == 0 && session->grak && bDirectory) {
        if (!WalkDirectoryBlock(session, pb)) {
            return false;
        }
    } else if (session->logfile != nullptr) {
        fprintf(session->logfile, "data (%05d)\n", Signed(static_cast<uint32_t>(session->blk_num)));
    }
    // The inode comes from the saved header, since in_buf now holds file contents. The block goes
    // to the configuration copy before it is recorded, and a failure there fails the block.
    if (session->app_child && session->cur_hdr == VN_HDR_FILE && session->grak_conf_inum != 0 &&
        ViewOf(session->cur_hdr_block).ulInode == session->grak_conf_inum &&
        !write_to_grak_conf_file(session)) {
        return false;
    }
    return Record(session);
}

} // namespace

// Besides judging the header this changes the session: data_stage, restart_checkpoint and
// grak_conf_file_size may all move. Call it once per header, in stream order; a second call on a
// middle header would refuse it, as the stage is already 1.
bool vn_check_header(rpl_Session *session, const unsigned char *pbBlock, bool *pbTrigger)
{
    const HeaderView v = ViewOf(pbBlock);
    *pbTrigger = false;
    // The order matters: CheckSync relies on the stage CheckStage has just set, and CheckEntries
    // on the block limit from CheckBlocks. The first failure ends the chain, but a stage or sync
    // number already advanced is not put back.
    return CheckType(v) && CheckStage(session, v) && CheckSync(session, v, pbTrigger) && CheckBlocks(v) &&
           CheckEntries(session, v) && CheckHoles(pbBlock, v) && CheckFileType(session, v) && CheckStream(v);
}

// Logs the source's reply, accepted or not; rpl_take_start_block calls it before looking at the
// error code, so a rejected transfer leaves its reply in the log too.
void vn_log_start(rpl_Session *session, const vn_neg_data_reply &r)
{
    FILE *pLog = session->logfile;
    if (pLog == nullptr) {
        return;
    }
    fprintf(pLog, "START transfer from %s:%s type %s\n\t: ", vn_escape(r.ndr_src_machine).c_str(),
            vn_escape(r.ndr_src_path).c_str(), vn_system_type_text(r.ndr_system_type).c_str());
    LogReply(pLog, r, "");
    fprintf(pLog, ", flags = 0x%x\n", r.ndr_flags);
    LogReplyIds(pLog, r, "\t: ", "gen");
    fputs("\n", pLog);
}

BooleanT rpl_take_block(rpl_Session *session)
{
    // While announced blocks are outstanding, a block is data even if it begins with the header
    // magic, so file contents that resemble a header are not mistaken for one.
    const bool bHeader =
        HeaderMagic(session->in_buf) == WEX_HEADER_MAGIC_WORD && session->data_blks_til_header == 0;
    return (bHeader ? TakeHeader(session) : TakeData(session)) ? TRUE : FALSE;
}

// Handles the first block of a connection: reads the source's reply, stops on a rejection, resumes
// the dump on a restart, and then sets up the session for the headers that follow.
BooleanT rpl_take_start_block(rpl_Session *session, bool bRestarting)
{
    vn_neg_data_reply r;
    if (!vn_get_neg_reply(session->in_buf, VN_BLOCK_SIZE, &r)) {
        fprintf(stderr, "vorn_reader: the source's first block is not a start header\n");
        return FALSE;
    }
    vn_log_start(session, r);
    if (r.ndr_errcode != RPL_NEG_SUCCESS) {
        fprintf(stderr, "Transfer rejected: %s.\n", rpl_neg_strerror(r.ndr_errcode));
        if (bRestarting) {
            fprintf(stderr, "The dump was left as checkpoint %s describes it; remove the checkpoint to start afresh\n",
                    vn_reader_checkpoint_name(session).c_str());
        }
        return FALSE;
    }
    if (bRestarting) {
        /* Only a source that accepted this very restart may have the dump cut back. */
        if (!vn_reader_resume(session, r.ndr_hulm_id, r.ndr_hulm_root_inum, r.ndr_hulm_root_gen_num,
                              r.ndr_hulm_root_fsid)) {
            return FALSE;
        }
    }
    // Reached only when the source has accepted, so a rejected reply never overwrites these
    // fields.
    session->restart_snap_id = r.ndr_new_snap_id;
    session->restart_snap_cp_cnt = r.ndr_new_snap_cp_count;
    session->restart_snap_sec = r.ndr_new_snap_sec;
    session->restart_snap_usec = r.ndr_new_snap_usec;
    session->hulm_id = r.ndr_hulm_id;
    session->hulm_root_inum = r.ndr_hulm_root_inum;
    session->hulm_root_gen_num = r.ndr_hulm_root_gen_num;
    session->hulm_root_fsid = r.ndr_hulm_root_fsid;
    // A start header has no data, so a data block arriving directly after it is refused by
    // TakeData.
    session->cur_hdr = VN_HDR_START_STREAM;
    memcpy(session->cur_hdr_block, session->in_buf, VN_BLOCK_SIZE);
    // On a restart the start block is not written again and blk_num is not advanced; only a fresh
    // transfer records it.
    if (bRestarting) {
        return TRUE;
    }
    return Record(session) ? TRUE : FALSE;
}
