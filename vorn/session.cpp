/*
 * session.cpp - the run's password in the session: kept for the run, wiped
 * when the session ends.  Open dump files are closed (not finished), and
 * sockets and the header log closed, when a session ends without closing
 * them.
 */
#include "session.h"

#include <cstdlib>
#include <cstring>
#include <openssl/crypto.h>
#include <unistd.h>

// Manages what a session holds for a whole run and turns option text into its settings. The
// destructor wipes the password and closes whatever is still open, relying on null and -1 to mark
// what is already closed. Setting a password wipes the old one first, and the two parsers write
// their results only when they return true.
rpl_Session::~rpl_Session()
{
    rpl_wipe_password(this);
    if (logfile != nullptr) {
        fclose(logfile);
        logfile = nullptr;
    }
    for (int *piFd : {&out.fd, &in.fd, &src_fd, &client_fd, &listen_fd_inet, &listen_fd_inet6, &grak_conf_fd}) {
        if (*piFd >= 0) {
            close(*piFd);
            *piFd = -1;
        }
    }
}

BooleanT rpl_set_password(rpl_Session *session, const char *pstrPassword, size_t nLength)
{
    rpl_wipe_password(session);
    // The old password is already gone here, so a refused one leaves the session with none.
    if (nLength > FCRYPT_MAX_PASSWORD) {
        return FALSE;
    }
    // No terminator is stored: 64 bytes fill the array, and password_len alone marks the end.
    memcpy(session->password, pstrPassword, nLength);
    session->password_len = static_cast<unsigned int>(nLength);
    return TRUE;
}

void rpl_wipe_password(rpl_Session *session)
{
    OPENSSL_cleanse(session->password, sizeof session->password);
    session->password_len = 0;
}

namespace {

struct Protocol {
    const char *pstrName;
    rpl_Command eCommand;
};

const Protocol katProtocols[] = {
    {"drovecast_init", RPLCMD_DVHULM},
    {"ketterow_start", RPLCMD_KTHULM},
    {"ketterow_restore", RPLCMD_KTRESTORE},
};

} // namespace

bool rpl_parse_protocol(const char *pstrValue, rpl_Command *peCommand)
{
    for (const Protocol &t : katProtocols) {
        // Only the name's own length is compared, so text behind it is ignored. No name begins
        // another, so table order does not matter.
        if (strncmp(pstrValue, t.pstrName, strlen(t.pstrName)) == 0) {
            *peCommand = t.eCommand;
            return true;
        }
    }
    return false;
}

bool rpl_parse_version(const char *pstr, uint32_t *pulMajor, uint32_t *pulMinor)
{
    const char *pstrDot = strchr(pstr, '.');
    if (pstrDot == nullptr) {
        return false;
    }
    char *pstrEnd = nullptr;
    unsigned long ulMajor = strtoul(pstr, &pstrEnd, 10);
    // The major number must end exactly at the first dot: "1x.2" is refused, and so is "1.2.3"
    // below, where parsing stops at the second dot.
    if (pstrEnd != pstrDot) {
        return false;
    }
    unsigned long ulMinor = strtoul(pstrDot + 1, &pstrEnd, 10);
    if (*pstrEnd != '\0' || ulMajor > UINT32_MAX || ulMinor > UINT32_MAX) {
        return false;
    }
    *pulMajor = static_cast<uint32_t>(ulMajor);
    *pulMinor = static_cast<uint32_t>(ulMinor);
    return true;
}
