/*
 * dumpfile.h - dump files of the stream tools: vorn_reader records the
 * stream's 4096-byte blocks into a numbered series of files per prefix
 * (<prefix>.<n>), raw or in compressed and/or encrypted chunks (layouts in
 * dumpformat.h); vorn_writer reads them back block by block.
 *
 * Messages go to the standard error, progress lines (-a) to the standard
 * output.  Every function that fails has printed why.
 *
 * Writing, in calling order:
 *   check_new_output_dump   before connecting: no dump file of the run's
 *                           prefixes exists yet (a fresh run never reuses or
 *                           follows an old file)
 *   open_output_dump        creates <prefix 0>.0 (or opens /dev/null with -N)
 *   init_vorn_comp_encr     starts the headers and the first chunk table
 *   write_dump_block        records in_buf, rolling over to the next file
 *   write_dump_block2(TRUE) writes the buffered blocks out (before a
 *                           checkpoint records the file's position)
 *   close_output_file       finishes the file: headers, tag, tables, fsync
 *
 * Reading:
 *   open_input_dump         opens <prefix>.<index> of the current prefix,
 *                           counts every prefix's files, finds the kind and
 *                           starts the file (init_vorn_decomp_decr)
 *   read_dump_block         the next block into in_buf, across files
 *   close_input_file        finishes the file (the tag check at its end)
 *
 * An encrypted file is authenticated as a whole (its tag against all of its
 * ciphertext) before its first block is handed out; every length in a file is
 * checked against the file itself before it is used.
 *
 * What a checkpoint needs stands in session->out (file indexes, stored size,
 * headers, tables, counter position) and session->in (indexes, table and
 * chunk index, chunk offset and length); no secret is among those fields.
 */
#ifndef KT_VORN_DUMPFILE_H
#define KT_VORN_DUMPFILE_H

#include <cstdint>
#include <string>

#include "session.h"

/* ---- writing (vorn_reader) ---- */

/* FALSE (with a message naming it) when a file <prefix>.<n> of any output prefix exists, links included. */
BooleanT check_new_output_dump(rpl_Session *session);
/* Creates the first output file (owner-only, never an existing name or a link); /dev/null with -N. */
BooleanT open_output_dump(rpl_Session *session);
/* Starts a new file: headers with a fresh salt and keys, an empty chunk table. */
BooleanT init_vorn_comp_encr(rpl_Session *session);
/* Records in_buf; before it, a file that reached its budget is finished and the next one begun. */
BooleanT write_dump_block(rpl_Session *session);
/* bFlush FALSE: buffers in_buf (writing a full chunk); TRUE: writes the buffered blocks out. */
BooleanT write_dump_block2(rpl_Session *session, BooleanT bFlush);
/* Finishes the current file and closes it: flush, final headers and tag, tables, fsync of file and directory. */
BooleanT close_output_file(rpl_Session *session);
/* The stored bytes a file may hold before the next block goes to a new file. */
int64_t get_max_file_size(rpl_Session *session);
/* Moves to the next output name. FALSE when no prefix has room left. */
BooleanT get_next_output_file(rpl_Session *session);
/* The name of file n of a prefix ("%s.%d"); empty when longer than RPL_MAX_DUMP_NAME. */
std::string vn_dump_file_name(const std::string &strPrefix, int n);

/*
 * Resumes the dump of an interrupted run at its checkpoint (session->resume,
 * session->resume_tables): the file is cut at the checkpoint's offset, the
 * later files of that run are removed, and the headers, tables and cipher
 * position are rebuilt (the cipher by authenticating the file's ciphertext
 * again up to the offset).  Nothing is removed or cut when the file does not
 * fit the checkpoint.
 */
BooleanT vn_resume_output(rpl_Session *session);
/* Writes the buffered blocks out and syncs the dump file, so a checkpoint may name its position. */
BooleanT vn_sync_output(rpl_Session *session);

/* ---- reading (vorn_writer) ---- */

/* Whether the first file of the first prefix is encrypted. FALSE, with a message, when it cannot be read. */
bool vn_first_input_encrypted(const rpl_Session *session, bool *pbEncrypted);
/* Opens <prefix>.<index> of session->in's prefix, counts the files of every prefix, and starts the file. */
BooleanT open_input_dump(rpl_Session *session);
/* The open file's kind, from its first bytes. */
BooleanT is_compressed(rpl_Session *session);
BooleanT is_encrypted(rpl_Session *session);
/* Checks the headers, the password, the tables and (encrypted) the whole file's tag; positions at the first chunk. */
BooleanT init_vorn_decomp_decr(rpl_Session *session);
/*
 * The next block into in_buf, moving through the files.  TRUE with a block;
 * FALSE at the end of the dump (*error 0) or on failure (*error non-zero).
 * When a pause prompt ends the run, session->quit_status holds the exit status.
 */
BooleanT read_dump_block(rpl_Session *session, int *error);
/* As read_dump_block, within the current file. */
BooleanT read_dump_block2(rpl_Session *session, int *error);
/* Finishes the current file: a file read to its end has its tag compared once more. */
BooleanT close_input_file(rpl_Session *session);
/*
 * Moves the replay to file file_num of prefix batch_index at byte offset,
 * which must be a block (raw) or chunk (compressed, encrypted) boundary of
 * it: the chunks before it are read and authenticated again, so the cipher
 * and the file's counts stand where they stood.
 */
BooleanT vn_resume_input(rpl_Session *session, int batch_index, int file_num, uint64_t offset);
/*
 * Where the replay stands just before (bAfter false) or just after the block
 * delivered last: the file offset, and for a compressed or encrypted file the
 * table and the chunk that begin there.  FALSE when that is not a chunk
 * boundary of the file.
 */
bool vn_input_place(const rpl_Session *session, bool bAfter, uint64_t *pullOffset, uint32_t *pulTable,
                    uint32_t *pulChunk);
/* Moves to the next input name. FALSE at the end of the dump. */
BooleanT get_next_input_file(rpl_Session *session);

#endif
