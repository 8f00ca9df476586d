/*
 * secretinput.cpp - secrets typed by a user (secretinput.h).
 */
#include "secretinput.h"

#include <cerrno>
#include <csignal>
#include <termios.h>
#include <unistd.h>

namespace {

// Reads one line from standard input with the terminal echo off and tells the caller whether it
// got a line, the end of input or an interrupting signal. A scoped object changes the terminal
// mode and the handlers of four signals when it is built and restores them when it is destroyed,
// so the earlier settings are back before the closing newline is printed. The handler does nothing
// but set this flag, which the read loop and the final result consult.
volatile sig_atomic_t gbInterrupted = 0;

void OnInterrupt(int)
{
    gbInterrupted = 1;
}

/* Echo off on a terminal, and signals that interrupt the read, for the time of one read. */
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
        // sa_flags stays 0, without SA_RESTART, so a signal makes a blocked read fail with EINTR
        // instead of resuming it.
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

SecretLineE KtReadSecretLine(FILE *pfPrompt, const char *pstrPrompt, char *pcLine, size_t nCapacity,
                             size_t *pnLength, bool *pbTooLong)
{
    gbInterrupted = 0;
    bool bLine = false;
    bool bTooLong = false;
    size_t n = 0;
    {
        /* The echo goes off before the prompt shows, so nothing typed after it is echoed. */
        SecretInput tQuiet;
        if (pstrPrompt != nullptr && pfPrompt != nullptr) {
            fputs(pstrPrompt, pfPrompt);
            fflush(pfPrompt);
        }
        for (;;) {
            char c;
            ssize_t nRead = read(STDIN_FILENO, &c, 1);
            // EINTR caused by some other signal is retried; once the flag is set, the test below
            // ends the loop.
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
            // Bytes beyond the capacity are read and dropped, so the tail of an overlong line does
            // not stay behind as the next input.
            if (n < nCapacity) {
                pcLine[n++] = c;
            } else {
                bTooLong = true;
            }
        }
    }
    if (pstrPrompt != nullptr && pfPrompt != nullptr) {
        fputs("\n", pfPrompt);
        fflush(pfPrompt);
    }
    if (n > 0 && pcLine[n - 1] == '\r' && !bTooLong) {
        --n;
    }
    // n can equal nCapacity here, so the caller's buffer must hold nCapacity + 1 bytes.
    pcLine[n] = '\0';
    *pnLength = n;
    *pbTooLong = bTooLong;
    if (gbInterrupted) {
        return SecretLineE::eInterrupted;
    }
    // An empty line still counts as a line, and so does text that ends without a newline.
    return bLine || n > 0 || bTooLong ? SecretLineE::eLine : SecretLineE::eEnd;
}
