/*
 * secretline.cpp - the password prompts of the stream tools (secretline.h);
 * the echo-off read itself is the base library's.
 */
#include "secretline.h"

#include "secretinput.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <openssl/crypto.h>
#include <unistd.h>

// Obtains a password of at most 64 characters from a prompt or a file. The prompt hands the line
// and its length to the caller, who then owns that copy; the file variant stores it through
// rpl_set_password and wipes its own buffer.
bool vn_read_secret_line(const char *pstrPrompt, char acLine[FCRYPT_MAX_PASSWORD + 1], size_t *pnLength)
{
    bool bTruncated = false;
    SecretLineE eRead = KtReadSecretLine(stderr, pstrPrompt, acLine, FCRYPT_MAX_PASSWORD, pnLength, &bTruncated);
    if (bTruncated) {
        fprintf(stderr, "Truncating the password to %d characters\n", FCRYPT_MAX_PASSWORD);
    }
    return eRead == SecretLineE::eLine;
}

bool vn_read_password_file(rpl_Session *session, const char *pstrPath)
{
    int iFd = open(pstrPath, O_RDONLY | O_CLOEXEC);
    if (iFd < 0) {
        fprintf(stderr, "Can't open %s: %s\n", pstrPath, strerror(errno));
        return false;
    }
    char acLine[FCRYPT_MAX_PASSWORD + 1];
    size_t n = 0;
    bool bOk = true;
    for (;;) {
        char c;
        ssize_t nRead = read(iFd, &c, 1);
        if (nRead < 0 && errno == EINTR) {
            continue;
        }
        if (nRead < 0) {
            fprintf(stderr, "Bad read from %s: %s\n", pstrPath, strerror(errno));
            bOk = false;
        }
        // nRead is tested first because c is unset at end of file or on an error. A 65th character
        // is read but dropped.
        if (nRead <= 0 || c == '\n' || n == FCRYPT_MAX_PASSWORD) {
            break;
        }
        acLine[n++] = c;
    }
    close(iFd);
    if (n > 0 && acLine[n - 1] == '\r') {
        --n;
    }
    // After a read error the session keeps its earlier password. An empty file sets a password of
    // length 0.
    bOk = bOk && rpl_set_password(session, acLine, n);
    OPENSSL_cleanse(acLine, sizeof acLine);
    return bOk;
}
