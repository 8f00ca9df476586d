/*
 * apprestore.cpp - the application-restore pieces of the stream tools
 * (apprestore.h).
 */
#include "apprestore.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "dumpfile.h"
#include "streamproto.h"
#include "vnfile.h"

// Handles the parts of a replay that concern application dumps, all working on the shared session.
// One check refuses a run whose path contains the application marker. Another pair opens the
// configuration copy beside the first output file and appends received blocks to it, with
// grak_conf_written as the offset a restart resumes from. The last pair turns the session's path
// into a leaf name and narrows the input prefixes to those holding a dump for it. Failures print
// to stderr and return FALSE.
BooleanT IsValidAppTransfer(rpl_Session *session)
{
    if (session->hulm.find(VN_APP_MARKER) != std::string::npos) {
        fprintf(stderr, "For app transfer use -A option \n");
        return FALSE;
    }
    return TRUE;
}

BooleanT create_grak_config_restore_file(rpl_Session *session)
{
    // An already open copy is kept, so repeated calls neither reopen it nor reset the count.
    if (session->grak_conf_fd >= 0) {
        return TRUE;
    }
    const std::string strName = vn_directory_of(session->output_file[0]) + "/" VN_GRAK_CONFIG_NAME;
    if (session->restarting) {
        /*
         * A restart goes on with the copy the broken run began: cut back to
         * what its checkpoint counted, the bytes sent again are appended.
         */
        const int iCreate = session->grak_conf_written == 0 ? O_CREAT : 0;
        // With bytes already counted, O_CREAT is left out: a vanished copy must fail here, not
        // come back as a file with a hole at its start. O_NONBLOCK keeps a fifo of that name from
        // hanging the open.
        session->grak_conf_fd = open(strName.c_str(), O_WRONLY | iCreate | O_NONBLOCK | O_NOFOLLOW | O_CLOEXEC, 0600);
        struct stat tInfo {};
        if (session->grak_conf_fd >= 0 &&
            (fstat(session->grak_conf_fd, &tInfo) != 0 || !S_ISREG(tInfo.st_mode) ||
             ftruncate(session->grak_conf_fd, static_cast<off_t>(session->grak_conf_written)) != 0 ||
             lseek(session->grak_conf_fd, static_cast<off_t>(session->grak_conf_written), SEEK_SET) < 0)) {
            close(session->grak_conf_fd);
            session->grak_conf_fd = -1;
        }
    } else {
        // O_EXCL makes a fresh run fail on an existing file instead of overwriting it.
        session->grak_conf_fd = open(strName.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
        session->grak_conf_written = 0;
    }
    if (session->grak_conf_fd < 0) {
        fprintf(stderr, "grak app conf file not created\n");
        return FALSE;
    }
    return TRUE;
}

BooleanT write_to_grak_conf_file(rpl_Session *session)
{
    // No open copy counts as success, so callers need not test for one.
    if (session->grak_conf_fd < 0) {
        return TRUE;
    }
    uint32_t nLeft = session->grak_conf_file_size - session->grak_conf_written;
    // The last block is cut to the file's size: with 10 bytes left, only 10 of in_buf are written
    // and any padding is dropped.
    uint32_t n = nLeft < VN_BLOCK_SIZE ? nLeft : VN_BLOCK_SIZE;
    if (n == 0) {
        return TRUE;
    }
    for (uint32_t nDone = 0; nDone < n;) {
        ssize_t nWritten = write(session->grak_conf_fd, session->in_buf + nDone, n - nDone);
        if (nWritten < 0 && errno == EINTR) {
            continue;
        }
        if (nWritten <= 0) {
            fprintf(stderr, "Bad write in %s: %s\n", VN_GRAK_CONFIG_NAME, nWritten < 0 ? strerror(errno) : "short");
            return FALSE;
        }
        nDone += static_cast<uint32_t>(nWritten);
    }
    // Counted only once the whole block is out; a failed write leaves the count at the previous
    // block.
    session->grak_conf_written += n;
    return TRUE;
}

BooleanT check_files_in_path(rpl_Session *, const std::string &strPrefix, const std::string &strLeaf)
{
    // Number 0 stands for the whole dump: if it opens for reading, the prefix qualifies.
    const std::string strName = vn_dump_file_name(strPrefix + "/" + strLeaf, 0);
    int iFd = strName.empty() ? -1 : open(strName.c_str(), O_RDONLY | O_CLOEXEC);
    if (iFd < 0) {
        return FALSE;
    }
    close(iFd);
    return TRUE;
}

BooleanT vorn_app_dump_files_path(rpl_Session *session)
{
    const std::string &strPath = session->hulm;
    size_t nSlash = strPath.rfind('/');
    if (nSlash == std::string::npos) {
        fprintf(stderr, "error in getting app vorn dump file paths \n");
        return FALSE;
    }
    std::string strLeaf = strPath.substr(nSlash + 1);
    if (strLeaf != VN_APP_CONFIG_LEAF && strLeaf != VN_APP_TLOGS_LEAF) {
        // Cuts at the first dot, so "/x/db.1.2" gives "db" and "/x/.db" gives an empty leaf,
        // refused below.
        strLeaf = strLeaf.substr(0, strLeaf.find('.'));
    }
    /* Only a plain name may lead the replay to a dump: never a way out of the prefix. */
    if (strLeaf.empty() || strLeaf == "." || strLeaf == "..") {
        fprintf(stderr, "error in getting app vorn dump file paths \n");
        return FALSE;
    }
    int nKept = 0;
    std::string astrKept[RPL_MAX_PREFIXES];
    for (int i = 0; i < session->input_file_count; ++i) {
        if (check_files_in_path(session, session->input_file[i], strLeaf)) {
            astrKept[nKept++] = session->input_file[i] + "/" + strLeaf;
        }
    }
    for (int i = 0; i < RPL_MAX_PREFIXES; ++i) {
        // Survivors move to the front in their order and unused slots are emptied. If only the
        // second of two prefixes matches, it becomes entry 0 and the count 1.
        session->input_file[i] = i < nKept ? astrKept[i] : std::string();
        session->input_file_max[i] = 0;
    }
    session->input_file_count = nKept;
    if (nKept == 0) {
        fprintf(stderr, "No dump for %s under the given paths\n", vn_escape(strLeaf).c_str());
        return FALSE;
    }
    return TRUE;
}
