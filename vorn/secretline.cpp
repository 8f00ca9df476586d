/*
 * secretline.cpp - the password prompts of the stream tools (secretline.h).
 */
#include "secretline.h"

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <openssl/crypto.h>
#include <termios.h>
#include <unistd.h>

namespace {

volatile sig_atomic_t gbInterrupted = 0;

void OnInterrupt(int)
{
    gbInterrupted = 1;
}

/* Echo off on a terminal, and signals that interrupt the read, for the time of one prompt. */
class SecretInput {
public:
    SecretInput()
    {
        m_bTerminal = tcgetattr(STDIN_FILENO, &m_tSaved) == 0;
        if (m_bTerminal) {
            termios tQuiet = m_tSaved;
            tQuiet.c_lflag &= ~static_cast<tcflag_t>(ECHO);
            tcsetattr(STDIN_FILENO, TCSANOW, &tQuiet);
        }
        struct sigaction tAction {};
        tAction.sa_handler = OnInterrupt;
        sigemptyset(&tAction.sa_mask);
        for (size_t i = 0; i < kCount; ++i) {
            sigaction(kaiSignals[i], &tAction, &m_atSaved[i]);
        }
    }
    ~SecretInput()
    {
        if (m_bTerminal) {
            tcsetattr(STDIN_FILENO, TCSANOW, &m_tSaved);
        }
        for (size_t i = 0; i < kCount; ++i) {
            sigaction(kaiSignals[i], &m_atSaved[i], nullptr);
        }
    }
    SecretInput(const SecretInput &) = delete;
    SecretInput &operator=(const SecretInput &) = delete;

private:
    static constexpr int kaiSignals[] = {SIGINT, SIGTERM, SIGHUP, SIGQUIT};
    static constexpr size_t kCount = sizeof kaiSignals / sizeof kaiSignals[0];
    bool m_bTerminal = false;
    termios m_tSaved{};
    struct sigaction m_atSaved[kCount] {};
};

} // namespace

bool vn_read_secret_line(const char *pstrPrompt, char acLine[FCRYPT_MAX_PASSWORD + 1], size_t *pnLength)
{
    fputs(pstrPrompt, stderr);
    fflush(stderr);
    bool bLine = false;
    bool bTruncated = false;
    size_t n = 0;
    {
        SecretInput tQuiet;
        for (;;) {
            char c;
            ssize_t nRead = read(STDIN_FILENO, &c, 1);
            if (nRead < 0 && errno == EINTR && !gbInterrupted) {
                continue;
            }
            if (nRead <= 0) {
                break;
            }
            if (c == '\n') {
                bLine = true;
                break;
            }
            if (n < FCRYPT_MAX_PASSWORD) {
                acLine[n++] = c;
            } else {
                bTruncated = true;
            }
        }
    }
    fputs("\n", stderr);
    if (n > 0 && acLine[n - 1] == '\r' && !bTruncated) {
        --n;
    }
    acLine[n] = '\0';
    *pnLength = n;
    if (bTruncated) {
        fprintf(stderr, "Truncating the password to %d characters\n", FCRYPT_MAX_PASSWORD);
    }
    return (bLine || n > 0) && !gbInterrupted;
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
        if (nRead <= 0 || c == '\n' || n == FCRYPT_MAX_PASSWORD) {
            break;
        }
        acLine[n++] = c;
    }
    close(iFd);
    if (n > 0 && acLine[n - 1] == '\r') {
        --n;
    }
    bOk = bOk && rpl_set_password(session, acLine, n);
    OPENSSL_cleanse(acLine, sizeof acLine);
    return bOk;
}
