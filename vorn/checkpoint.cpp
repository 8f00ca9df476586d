/*
 * checkpoint.cpp - the stream tools' restart points (layout and rules in
 * checkpoint.h): the record's codec, the reader's checkpoint and its
 * restart, the writer's checkpoints per sync number, their rotation and
 * their removal.  The dump files themselves are dumpfile.cpp's.
 */
#include "checkpoint.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <openssl/crypto.h>
#include <sys/stat.h>
#include <unistd.h>

#include "coding.h"
#include "dumpfile.h"
#include "file.h"
#include "session.h"
#include "vnfile.h"

// Turns a session's place in a dump into a fixed-size record on disk and back again. Taking a
// checkpoint runs RecordOf, then the caller's position fields, then vn_put_checkpoint and
// ReplaceFile; a restart runs ReadCheckpointFile and vn_get_checkpoint into session->resume. The
// session carries the shared state: resume, restarting, prev_checkpoint and the writer's list of
// sync numbers. On the reader's side ReadVornReaderCheckpointFile must have filled session->resume
// before vn_reader_resume compares it with the start reply and lets the dump be cut.
void (*vn_reader_checkpoint_step)(int iStep) = nullptr;

namespace {

constexpr const char kReaderSuffix[] = "-checkpoint-reader";
// The trailing dot belongs to the suffix, so one string serves both for building a name and as the
// stem that a directory entry must start with before its digits.
constexpr const char kWriterSuffix[] = "-checkpoint-writer.";
/* Restart numbers from this one on name a writer checkpoint. */
constexpr uint32_t kFirstCheckpointSync = 100;
/* The first sync number of the file phase: a reader checkpoint names one at least this high. */
constexpr uint32_t kFirstSync = 101;

// Steps of a writer checkpoint are dropped here, which lets ReplaceFile call this for both tools
// without asking which one is running.
void Step(bool bReader, int iStep)
{
    if (bReader && vn_reader_checkpoint_step != nullptr) {
        vn_reader_checkpoint_step(iStep);
    }
}

// What ReplaceFile hands through FileReplace to the two callbacks below. The stage comes back the
// same way and tells ReplaceFile which messages are still owed.
struct CheckpointBytes {
    const std::vector<uint8_t> *pv;
    bool bReader;
    int iStage; /* 0 the writer never ran, 1 it failed (and said why), 2 every byte went out */
};

// The write callback given to FileReplace. It prints its own error, so its caller must not print a
// second one for the same failure.
BooleanT WriteCheckpointBytes(int iFd, void *pCookie)
{
    auto *p = static_cast<CheckpointBytes *>(pCookie);
    const std::vector<uint8_t> &v = *p->pv;
    // Set before the first write, so that each failing return in the loop leaves the stage at 1.
    p->iStage = 1;
    size_t nDone = 0;
    // A write may take fewer bytes than offered. If 1000 of a record's 1812 bytes go out, the next
    // turn offers the remaining 812 from position 1000.
    while (nDone < v.size()) {
        ssize_t n = vn_retry_eintr([&] { return write(iFd, v.data() + nDone, v.size() - nDone); });
        // Zero has to end the loop too: it makes no progress, and going on could spin forever.
        if (n <= 0) {
            if (n < 0) {
                fprintf(stderr, "Bad write in dump file: %s\n", strerror(errno));
            } else {
                fprintf(stderr, "Short write in dump file\n");
            }
            return FALSE;
        }
        nDone += static_cast<size_t>(n);
    }
    p->iStage = 2;
    return TRUE;
}

void CheckpointBytesSynced(void *pCookie)
{
    Step(static_cast<CheckpointBytes *>(pCookie)->bReader, 2);
}

/*
 * The bytes go to <name>.new (owner-only, exclusive, no link followed),
 * are synced and renamed over <name>, and the directory is synced.  A stale
 * .new of a killed run is removed first.  pstrFailure is printed when it
 * cannot be done.
 */
bool ReplaceFile(const std::string &strName, const std::vector<uint8_t> &v, const char *pstrFailure, bool bReader)
{
    CheckpointBytes tBytes{&v, bReader, 0};
    // Value initialisation leaves the members that are not set below at zero or null.
    FileReplaceT tReplace{};
    tReplace.lMode = 0600;
    tReplace.pfnWrite = WriteCheckpointBytes;
    tReplace.pCookie = &tBytes;
    tReplace.pfnSynced = CheckpointBytesSynced;
    if (FileReplace(strName.c_str(), &tReplace)) {
        Step(bReader, 3);
        return true;
    }
    // Stage 2 means the bytes were written but a later step failed, such as the sync or the
    // rename. Nothing has been said about that yet, so errno is reported before another call can
    // change it.
    if (tBytes.iStage == 2) {
        fprintf(stderr, "Bad write in dump file: %s\n", strerror(errno));
    }
    // Stage 0 prints only the caller's text and stage 2 prints it after the errno line. Stage 1
    // stays quiet because the callback has already spoken.
    if (tBytes.iStage != 1) {
        fprintf(stderr, "%s", pstrFailure);
    }
    return false;
}

/* A whole checkpoint file, at most nMax bytes. -> 1 read, 0 missing, -1 failure (printed). */
int ReadCheckpointFile(const std::string &strName, size_t nMax, std::vector<uint8_t> *pv)
{
    int iFd = vn_retry_eintr([&] { return open(strName.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC); });
    if (iFd < 0) {
        // Missing is kept apart from unreadable because the callers differ: the reader starts
        // afresh, while the writer refuses the restart.
        if (errno == ENOENT) {
            return 0;
        }
        fprintf(stderr, "Bad read from Source: %s: %s\n", strName.c_str(), strerror(errno));
        return -1;
    }
    pv->assign(nMax, 0);
    size_t nDone = 0;
    // No more than nMax bytes are read, so anything behind them in a longer file is ignored.
    while (nDone < nMax) {
        ssize_t n = vn_retry_eintr([&] { return read(iFd, pv->data() + nDone, nMax - nDone); });
        if (n < 0) {
            fprintf(stderr, "Bad read from Source: %s\n", strerror(errno));
            close(iFd);
            return -1;
        }
        // A short file is reported but still returned as read. Its real length reaches the caller
        // through the resize below, and the caller's size checks then refuse it.
        if (n == 0) {
            fprintf(stderr, "Short read from Source\n");
            break;
        }
        nDone += static_cast<size_t>(n);
    }
    close(iFd);
    pv->resize(nDone);
    return 1;
}

/* The record of the session's restart fields and dump position. */
checkpoint RecordOf(const rpl_Session *session, uint32_t ulSync, int iStage)
{
    // Fills the fields both tools share and leaves the dump position to the caller.
    // prev_checkpoint is still the earlier sync number at this point, because the callers advance
    // it only after the new file is in place.
    checkpoint c;
    c.restart_snap_id = session->restart_snap_id;
    c.restart_snap_cp_cnt = session->restart_snap_cp_cnt;
    c.restart_snap_sec = session->restart_snap_sec;
    c.restart_snap_usec = session->restart_snap_usec;
    c.restart_sync_point = ulSync;
    c.prev_checkpoint = session->prev_checkpoint;
    c.hulm_id = session->hulm_id;
    c.hulm_root_inum = session->hulm_root_inum;
    c.hulm_root_gen_num = session->hulm_root_gen_num;
    c.hulm_root_fsid = session->hulm_root_fsid;
    c.data_stage = static_cast<uint32_t>(iStage);
    return c;
}

/* The cipher position of a file nBytes of ciphertext in. */
void SetCipherPosition(checkpoint *pc, uint64_t ullBytes, unsigned int uMode, unsigned int uPwdLen)
{
    // The byte count excludes the file's headers, which are not encrypted, so callers subtract
    // them first.
    vn_cipher_position(ullBytes, pc->nonce, &pc->encr_pos);
    pc->mode = uMode;
    pc->pwd_len = uPwdLen;
}

int ModeOfSaltLength(uint8_t uSalt)
{
    // Salt lengths 8, 12 and 16 give modes 1, 2 and 3. Callers must have ruled out other lengths.
    return uSalt / 4 - 1;
}

/* Whether a directory entry is <base>-checkpoint-writer.<digits>; *pul gets the number. */
bool IsWriterCheckpointName(const char *pstrEntry, const std::string &strStem, uint32_t *pul)
{
    size_t nStem = strStem.size();
    if (strncmp(pstrEntry, strStem.c_str(), nStem) != 0) {
        return false;
    }
    const char *pstrDigits = pstrEntry + nStem;
    size_t nDigits = strspn(pstrDigits, "0123456789");
    // Ten digits are enough for the largest 32-bit number, 4294967295. The limit also keeps
    // strtoull from overflowing.
    if (nDigits == 0 || nDigits > 10 || pstrDigits[nDigits] != '\0') {
        return false;
    }
    unsigned long long ull = strtoull(pstrDigits, nullptr, 10);
    // Ten digits can still exceed 32 bits, and the comparison with the printed number refuses
    // leading zeros: "0101" would come back as "101" and so is not a name this code writes.
    if (ull > UINT32_MAX || std::to_string(ull) != pstrDigits) {
        return false;
    }
    *pul = static_cast<uint32_t>(ull);
    return true;
}

/* The sync numbers of the writer checkpoint files of the first input prefix, ascending. */
std::vector<uint32_t> WriterCheckpointsOnDisk(const rpl_Session *session)
{
    std::vector<uint32_t> v;
    // No prefix or an unreadable directory gives an empty list, not an error.
    if (session->input_file_count < 1) {
        return v;
    }
    const std::string &strPrefix = session->input_file[0];
    const std::string strStem = vn_base_of(strPrefix) + kWriterSuffix;
    DIR *pDir = opendir(vn_directory_of(strPrefix).c_str());
    if (pDir == nullptr) {
        return v;
    }
    while (struct dirent *pEntry = readdir(pDir)) {
        uint32_t ul = 0;
        if (IsWriterCheckpointName(pEntry->d_name, strStem, &ul)) {
            v.push_back(ul);
        }
    }
    closedir(pDir);
    // readdir promises no order. Sorting puts the lowest sync number first, which is the end the
    // rotation removes from.
    std::sort(v.begin(), v.end());
    return v;
}

// A file that is already gone counts as removed, so repeating a deletion succeeds.
bool RemoveFile(const std::string &strName)
{
    return unlink(strName.c_str()) == 0 || errno == ENOENT;
}

} // namespace

/* ---- the record ---- */

void vn_cipher_position(uint64_t ullBytes, uint8_t abNonce[16], uint32_t *pulEncrPos)
{
    // Rounds up to the number of key-stream blocks started. With 16-byte blocks, 40 bytes give 3
    // blocks with 8 bytes of the last one used; 32 bytes give 2 blocks and position 16. Position
    // 16 means the block is used up, which is also the answer for 0 bytes.
    uint64_t ullBlocks = (ullBytes + FCRYPT_BLOCK_SIZE - 1) / FCRYPT_BLOCK_SIZE;
    memset(abNonce, 0, 16);
    kt::PutLe64(abNonce, ullBlocks);
    uint32_t ulUsed = static_cast<uint32_t>(ullBytes % FCRYPT_BLOCK_SIZE);
    *pulEncrPos = ulUsed == 0 ? FCRYPT_BLOCK_SIZE : ulUsed;
}

void vn_put_checkpoint(const checkpoint *c, uint8_t ab[VN_CHECKPOINT_SIZE])
{
    // Clearing first keeps the areas that are not written below at zero, so no leftover memory
    // reaches the disk.
    memset(ab, 0, VN_CHECKPOINT_SIZE);
    // The order of this list is the disk layout: twelve words fill bytes 0 to 47. The pointer list
    // in vn_get_checkpoint must keep the same order.
    const uint32_t aul[] = {c->restart_snap_id, c->restart_snap_cp_cnt, c->restart_snap_sec, c->restart_snap_usec,
                            c->restart_sync_point, c->prev_checkpoint, c->hulm_id, c->hulm_root_inum,
                            c->hulm_root_gen_num, c->hulm_root_fsid, c->batch_index, c->data_stage};
    for (size_t i = 0; i < sizeof aul / sizeof aul[0]; ++i) {
        kt::PutLe32(ab + 4 * i, aul[i]);
    }
    kt::PutLe64(ab + 48, c->blk_num);
    // Six more words from 56 end at byte 80, exactly where the cipher area starts.
    const uint32_t aulTail[] = {c->file_num, c->offset, c->file_del, c->chunk_index, c->chunk_header_count,
                                c->chunk_len};
    for (size_t i = 0; i < sizeof aulTail / sizeof aulTail[0]; ++i) {
        kt::PutLe32(ab + 56 + 4 * i, aulTail[i]);
    }
    uint8_t *pZcx = ab + VN_CHECKPOINT_AT_ZCX;
    memcpy(pZcx, c->nonce, sizeof c->nonce);
    kt::PutLe32(pZcx + VN_ZCX_AT_ENCR_POS, c->encr_pos);
    kt::PutLe32(pZcx + VN_ZCX_AT_PWD_LEN, c->pwd_len);
    kt::PutLe32(pZcx + VN_ZCX_AT_MODE, c->mode);
    kt::PutLe32(ab + VN_CHECKPOINT_AT_COMPRESSED, c->compressed);
    kt::PutLe32(ab + VN_CHECKPOINT_AT_ENCRYPTED, c->encrypted);
    // For a plain dump the header areas stay zero, and vn_get_checkpoint skips them by the same
    // two flags.
    if (c->encrypted != 0) {
        vn_put_encr_header(&c->encr_header, ab + VN_CHECKPOINT_AT_ENCR_HEADER);
    }
    if (c->compressed != 0) {
        vn_put_comp_header(&c->comp_header, ab + VN_CHECKPOINT_AT_COMP_HEADER);
    }
    kt::PutLe32(ab + VN_CHECKPOINT_AT_MAGIC, VN_CHECKPOINT_MAGIC);
}

bool vn_get_checkpoint(const uint8_t *pIn, size_t nSize, checkpoint *c)
{
    kt::KtReader r(pIn, nSize);
    uint32_t ulMagic = 0;
    // The magic occupies the last four bytes, so finding it there also proves that all 1812 bytes
    // are present. The header parsing below relies on that when it points into pIn.
    if (!r.PeekAt(VN_CHECKPOINT_AT_MAGIC, &ulMagic, 4) || kt::GetLe32(reinterpret_cast<uint8_t *>(&ulMagic)) !=
                                                              VN_CHECKPOINT_MAGIC) {
        return false;
    }
    uint32_t *apul[] = {&c->restart_snap_id, &c->restart_snap_cp_cnt, &c->restart_snap_sec, &c->restart_snap_usec,
                        &c->restart_sync_point, &c->prev_checkpoint, &c->hulm_id, &c->hulm_root_inum,
                        &c->hulm_root_gen_num, &c->hulm_root_fsid, &c->batch_index, &c->data_stage};
    for (uint32_t *pul : apul) {
        r.Le32(pul);
    }
    r.Le64(&c->blk_num);
    for (uint32_t *pul : {&c->file_num, &c->offset, &c->file_del, &c->chunk_index, &c->chunk_header_count,
                          &c->chunk_len}) {
        r.Le32(pul);
    }
    // The counter block follows chunk_len directly at byte 80. The seek then passes over the zero
    // areas to encr_pos at byte 716.
    r.Bytes(c->nonce, sizeof c->nonce);
    r.Seek(VN_CHECKPOINT_AT_ZCX + VN_ZCX_AT_ENCR_POS);
    r.Le32(&c->encr_pos);
    r.Le32(&c->pwd_len);
    r.Le32(&c->mode);
    r.Seek(VN_CHECKPOINT_AT_COMPRESSED);
    r.Le32(&c->compressed);
    r.Le32(&c->encrypted);
    if (!r.Ok()) {
        return false;
    }
    // The target may still hold headers from earlier use, so they are reset even when the flags
    // say there is nothing to parse.
    c->encr_header = encr_header_type();
    c->comp_header = comp_header_type();
    if (c->encrypted != 0 &&
        !vn_get_encr_header(pIn + VN_CHECKPOINT_AT_ENCR_HEADER, VN_ENCR_HEADER_SIZE, &c->encr_header)) {
        return false;
    }
    if (c->compressed != 0 &&
        !vn_get_comp_header(pIn + VN_CHECKPOINT_AT_COMP_HEADER, VN_COMP_HEADER_SIZE, &c->comp_header)) {
        return false;
    }
    return true;
}

std::string vn_reader_checkpoint_name(const rpl_Session *session)
{
    // Needs at least one output prefix; delete_checkpoint_file tests the count before it asks for
    // the name.
    return session->output_file[0] + kReaderSuffix;
}

std::string vn_writer_checkpoint_name(const rpl_Session *session, uint32_t ulSync)
{
    return session->input_file[0] + kWriterSuffix + std::to_string(ulSync);
}

/* ---- reader ---- */

BooleanT create_vorn_reader_checkpoint_file(rpl_Session *session, int iStage)
{
    if (session->null_output) {
        return TRUE;
    }
    // This must come before any position is read: it flushes the partial chunk and stores those
    // still with the workers, which changes dst_file_size and the chunk tables recorded below.
    if (!vn_sync_output(session)) {
        return FALSE;
    }
    Step(true, 1);
    const vn_output_dump &o = session->out;
    checkpoint c = RecordOf(session, session->restart_checkpoint, iStage);
    c.batch_index = static_cast<uint32_t>(o.batch_index);
    c.blk_num = session->blk_num;
    c.chunk_index = session->grak_conf_inum;
    c.chunk_len = session->grak_conf_file_size;
    c.file_del = session->grak_conf_written;
    c.file_num = static_cast<uint32_t>(o.file_num);
    // The record's offset has 32 bits, so a dump file past 4294967295 bytes cannot be described.
    // Failing is better than storing a truncated offset that a restart would cut at.
    if (o.dst_file_size > UINT32_MAX) {
        fprintf(stderr, "error in creating reader checkpoint file \n");
        return FALSE;
    }
    c.offset = static_cast<uint32_t>(o.dst_file_size);
    c.compressed = session->compress ? 1 : 0;
    c.encrypted = session->encrypt ? 1 : 0;
    // The full size is allocated whatever the number of tables, so unused slots are zero and the
    // file's length is constant.
    std::vector<uint8_t> v(VN_READER_CHECKPOINT_SIZE, 0);
    if (session->compress || session->encrypt) {
        if (o.tables.size() > VN_CHECKPOINT_TABLE_SLOTS) {
            fprintf(stderr, "error in creating reader checkpoint file \n");
            return FALSE;
        }
        c.chunk_header_count = static_cast<uint32_t>(o.tables.size());
        c.comp_header = o.comp;
        c.encr_header = o.encr;
        for (size_t i = 0; i < o.tables.size(); ++i) {
            // Works on a copy, since the live table must keep its mark for the moment the file is
            // finished.
            chunk_header_type t = o.tables[i];
            t.last = 0;
            vn_put_chunk_table(&t, v.data() + VN_CHECKPOINT_SIZE + i * VN_CHUNK_TABLE_SIZE);
        }
        if (session->encrypt) {
            // The stored size includes the headers. With both present they take 80 + 464 = 544
            // bytes, so an offset of 66080 means 65536 bytes of ciphertext.
            const uint32_t nHeaders = (session->compress ? VN_COMP_HEADER_SIZE : 0) + VN_ENCR_HEADER_SIZE;
            SetCipherPosition(&c, o.dst_file_size - nHeaders, o.cx.mode, o.cx.pwd_len);
        }
    }
    vn_put_checkpoint(&c, v.data());
    if (!ReplaceFile(vn_reader_checkpoint_name(session), v, "error in creating reader checkpoint file \n", true)) {
        return FALSE;
    }
    session->prev_checkpoint = session->restart_checkpoint;
    return TRUE;
}

// The session is marked as restarting only after every check has passed. Until then just
// session->resume, the table list and possibly the key size have changed.
BooleanT ReadVornReaderCheckpointFile(rpl_Session *session)
{
    if (session->null_output || session->cmd != RPLCMD_KTHULM || !session->grak) {
        return TRUE;
    }
    const std::string strName = vn_reader_checkpoint_name(session);
    std::vector<uint8_t> v;
    int iRead = ReadCheckpointFile(strName, VN_READER_CHECKPOINT_SIZE, &v);
    if (iRead <= 0) {
        return iRead == 0 ? TRUE : FALSE;
    }
    checkpoint &c = session->resume;
    // The table count is bounded before it is used in the size test. Three tables, for example,
    // need 1812 + 3 * 8232 = 26508 bytes.
    if (!vn_get_checkpoint(v.data(), v.size(), &c) || c.chunk_header_count > VN_CHECKPOINT_TABLE_SLOTS ||
        v.size() < VN_CHECKPOINT_SIZE + static_cast<size_t>(c.chunk_header_count) * VN_CHUNK_TABLE_SIZE ||
        c.restart_sync_point < kFirstSync || c.data_stage > 2) {
        fprintf(stderr, "checkpoint file is corrupted\n");
        return FALSE;
    }
    // The resumed run goes on in the middle of the same file, so it must use the same form as the
    // bytes already there.
    if ((c.compressed != 0) != (session->compress != FALSE) || (c.encrypted != 0) != (session->encrypt != FALSE)) {
        fprintf(stderr, "compression or encryption option before and after checkpoint restart does not match \n");
        return FALSE;
    }
    session->resume_tables.clear();
    for (uint32_t i = 0; i < c.chunk_header_count; ++i) {
        chunk_header_type t;
        if (!vn_get_chunk_table(v.data() + VN_CHECKPOINT_SIZE + i * VN_CHUNK_TABLE_SIZE, VN_CHUNK_TABLE_SIZE, &t) ||
            t.num_chunks > VN_MAX_CHUNKS) {
            fprintf(stderr, "checkpoint file is corrupted\n");
            return FALSE;
        }
        session->resume_tables.push_back(t);
    }
    if (session->encrypt) {
        const uint8_t uSalt = c.encr_header.salt_len;
        if (uSalt != 8 && uSalt != 12 && uSalt != 16) {
            fprintf(stderr, "checkpoint file is corrupted\n");
            return FALSE;
        }
        // The salt length fixes the key size: 8, 12 and 16 bytes stand for 128, 192 and 256 bits.
        // The session takes the old size over because files started later derive their mode from
        // it.
        if (session->key_size != uSalt * 16) {
            fprintf(stderr, "using old key size as new key size does not match after checkpoint restart\n");
            session->key_size = uSalt * 16;
        }
        fcrypt_ctx cx;
        unsigned char abVerifier[FCRYPT_PWD_VER_LENGTH];
        // A trial start that only checks the password, before the source is asked or the dump
        // touched. vn_resume_output sets up the context that is really used.
        if (fcrypt_init(ModeOfSaltLength(uSalt), session->password, session->password_len,
                        c.encr_header.salt_value, abVerifier, &cx) != 0 ||
            CRYPTO_memcmp(abVerifier, c.encr_header.passwd_verifier, VN_VERIFIER_SIZE) != 0) {
            fprintf(stderr, "The password is incorrect after checkpoint restart\n");
            return FALSE;
        }
    }
    session->restarting = true;
    session->restart_sync_point = c.restart_sync_point;
    session->restart_checkpoint = c.restart_sync_point;
    session->prev_checkpoint = c.restart_sync_point;
    session->data_stage = static_cast<int>(c.data_stage);
    session->blk_num = c.blk_num;
    session->restart_snap_id = c.restart_snap_id;
    session->restart_snap_cp_cnt = c.restart_snap_cp_cnt;
    session->restart_snap_sec = c.restart_snap_sec;
    session->restart_snap_usec = c.restart_snap_usec;
    session->hulm_id = c.hulm_id;
    session->hulm_root_inum = c.hulm_root_inum;
    session->hulm_root_gen_num = c.hulm_root_gen_num;
    session->hulm_root_fsid = c.hulm_root_fsid;
    session->grak_conf_inum = c.chunk_index;
    session->grak_conf_file_size = c.chunk_len;
    // The extracted count is capped at the file's size: a record saying 120 of 100 bytes is taken
    // as 100.
    session->grak_conf_written = c.file_del <= c.chunk_len ? c.file_del : c.chunk_len;
    printf("Restarting from checkpoint %u in %s\n", c.restart_sync_point, strName.c_str());
    fflush(stdout);
    return TRUE;
}

BooleanT vn_reader_resume(rpl_Session *session, uint32_t ulHulmId, uint32_t ulRootInum, uint32_t ulRootGen,
                          uint32_t ulRootFsid)
{
    const checkpoint &c = session->resume;
    // All four values must agree before vn_resume_output runs, because that call cuts the dump and
    // removes later files.
    if (ulHulmId != c.hulm_id || ulRootInum != c.hulm_root_inum || ulRootGen != c.hulm_root_gen_num ||
        ulRootFsid != c.hulm_root_fsid) {
        fprintf(stderr,
                "The source's start reply names another Hulm than checkpoint %s; remove the checkpoint to start "
                "afresh\n",
                vn_reader_checkpoint_name(session).c_str());
        return FALSE;
    }
    return vn_resume_output(session);
}

/* ---- writer ---- */

BooleanT create_vorn_writer_checkpoint_file(rpl_Session *session, bool bAfter, uint32_t ulSync)
{
    const vn_input_dump &in = session->in;
    uint64_t ullOffset = 0;
    uint32_t ulTable = 0, ulChunk = 0;
    if (!vn_input_place(session, bAfter, &ullOffset, &ulTable, &ulChunk) || ullOffset > UINT32_MAX) {
        /* A dump not cut at its sync points (another recorder's) can only be replayed whole. */
        fprintf(stderr, "vorn_writer: no checkpoint for sync number %u: the dump has no chunk boundary there\n",
                ulSync);
        return TRUE;
    }
    checkpoint c = RecordOf(session, ulSync, 1); /* sync numbers exist from the middle header on */
    c.batch_index = static_cast<uint32_t>(in.batch_index);
    c.file_num = static_cast<uint32_t>(in.file_num);
    c.offset = static_cast<uint32_t>(ullOffset);
    // The count already includes the header just read. When the place lies before that header it
    // is taken out again, so a count of 500 is recorded as 499.
    c.blk_num = session->blk_num - (bAfter ? 0 : 1);
    c.chunk_index = ulChunk;
    c.chunk_header_count = ulTable;
    c.chunk_len = in.chunk_len;
    c.compressed = in.compressed ? 1 : 0;
    c.encrypted = in.encrypted ? 1 : 0;
    c.comp_header = in.comp;
    c.encr_header = in.encr;
    if (in.encrypted) {
        SetCipherPosition(&c, ullOffset - in.headers_size, static_cast<unsigned>(ModeOfSaltLength(in.encr.salt_len)),
                          session->password_len);
    }
    std::vector<uint32_t> &vKept = session->writer_checkpoints;
    // After a restart the same sync number can come round again. Dropping the old entry keeps it
    // from counting twice and moves it to the new end of the list.
    vKept.erase(std::remove(vKept.begin(), vKept.end(), ulSync), vKept.end());
    // The number of checkpoints kept once this one is in: 3 earlier ones give 4, and 10 earlier
    // ones still give 10.
    c.file_del = static_cast<uint32_t>(std::min<size_t>(vKept.size() + 1, VN_WRITER_CHECKPOINTS_KEPT));
    std::vector<uint8_t> v(VN_CHECKPOINT_SIZE);
    vn_put_checkpoint(&c, v.data());
    // The new file is in place before an old one is removed, so a failure here leaves the earlier
    // restart points as they were.
    if (!ReplaceFile(vn_writer_checkpoint_name(session, ulSync), v, "error in creating writer checkpoint file \n", false)) {
        return FALSE;
    }
    vKept.push_back(ulSync);
    while (vKept.size() > VN_WRITER_CHECKPOINTS_KEPT) {
        RemoveFile(vn_writer_checkpoint_name(session, vKept.front()));
        vKept.erase(vKept.begin());
    }
    session->prev_checkpoint = ulSync;
    ++session->checkpoints_taken;
    return TRUE;
}

BooleanT ReadVornWriterCheckpointFile(rpl_Session *session)
{
    const uint32_t ulSync = session->restart_sync_point;
    /* What a fresh or a restarted run keeps: the files of the sync numbers up to the restart point. */
    session->writer_checkpoints.clear();
    // With files for 101, 102 and 105 and a restart at 102, the list becomes 101 and 102. The file
    // for 105 stays on disk uncounted until it is taken again or the transfer ends.
    for (uint32_t ul : WriterCheckpointsOnDisk(session)) {
        if (ulSync >= kFirstCheckpointSync && ul <= ulSync) {
            session->writer_checkpoints.push_back(ul);
        }
    }
    // Such a number names no checkpoint. It is reset to 0 so that later code sees a run from the
    // start.
    if (ulSync < kFirstCheckpointSync) {
        session->restart_sync_point = 0;
        return TRUE;
    }
    std::vector<uint8_t> v;
    int iRead = ReadCheckpointFile(vn_writer_checkpoint_name(session, ulSync), VN_CHECKPOINT_SIZE, &v);
    if (iRead <= 0) {
        if (iRead == 0) {
            fprintf(stderr, "could not find checkpoint file \n");
        }
        return FALSE;
    }
    checkpoint &c = session->resume;
    // The number inside the record must match the one in the file's name, which catches a
    // checkpoint that was copied or renamed.
    if (!vn_get_checkpoint(v.data(), v.size(), &c) || c.restart_sync_point != ulSync || c.data_stage > 2) {
        fprintf(stderr, "checkpoint file is corrupted\n");
        return FALSE;
    }
    session->restarting = true;
    session->prev_checkpoint = ulSync;
    return TRUE;
}

BooleanT delete_checkpoint_file(rpl_Session *session)
{
    bool bOk = true;
    if (session->reader) {
        if (session->output_file_count > 0) {
            bOk = RemoveFile(vn_reader_checkpoint_name(session));
        }
    } else {
        // Goes by the directory, not by the list in memory, so files left by earlier runs with the
        // same prefix are removed as well.
        for (uint32_t ul : WriterCheckpointsOnDisk(session)) {
            // The removal stands before the && so that one failure does not stop the remaining
            // files from being tried.
            bOk = RemoveFile(vn_writer_checkpoint_name(session, ul)) && bOk;
        }
        session->writer_checkpoints.clear();
    }
    return bOk ? TRUE : FALSE;
}
