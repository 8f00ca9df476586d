/*
 * session.cpp - the run's password in the session: kept for the run, wiped
 * when the session ends.  Open dump files are closed (not finished), and
 * sockets and the header log closed, when a session ends without closing
 * them.
 */
#include "session.h"

#include <cstring>
#include <openssl/crypto.h>
#include <unistd.h>

rpl_Session::~rpl_Session()
{
    rpl_wipe_password(this);
    if (logfile != nullptr) {
        fclose(logfile);
        logfile = nullptr;
    }
    for (int *piFd : {&out.fd, &in.fd, &src_fd, &client_fd, &listen_fd_inet, &listen_fd_inet6}) {
        if (*piFd >= 0) {
            close(*piFd);
            *piFd = -1;
        }
    }
}

BooleanT rpl_set_password(rpl_Session *session, const char *pstrPassword, size_t nLength)
{
    rpl_wipe_password(session);
    if (nLength > FCRYPT_MAX_PASSWORD) {
        return FALSE;
    }
    memcpy(session->password, pstrPassword, nLength);
    session->password_len = static_cast<unsigned int>(nLength);
    return TRUE;
}

void rpl_wipe_password(rpl_Session *session)
{
    OPENSSL_cleanse(session->password, sizeof session->password);
    session->password_len = 0;
}
