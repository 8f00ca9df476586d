/*
 * streamfixture.h - helpers of the stream protocol tests: the fixture
 * streams, blocks patched in place, the test source started as a child
 * inside the test's own network namespace, and vorn_reader run to its end
 * with its standard input fed and its two outputs captured apart.
 */
#ifndef KT_VORN_TESTS_STREAMFIXTURE_H
#define KT_VORN_TESTS_STREAMFIXTURE_H

#include <csignal>
#include <cstdint>
#include <cstring>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <string>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include "coding.h"
#include "streamproto.h"
#include "loopnet.h"
#include "programrun.h"
#include "sysfixture.h"

#ifndef VN_FIXTURES
#error "VN_FIXTURES must name the fixture directory"
#endif

constexpr size_t kBlock = 4096;

inline std::string Fixture(const std::string &strName)
{
    return ReadWholeFile(std::string(VN_FIXTURES) + "/" + strName);
}

/* Block numbers of stream-update.bin (see fixtures/streams.py). */
enum UpdateBlock {
    kStartBlock = 0,
    kRootHeader = 1,
    kFirstDirBlock = 2,
    kSecondDirBlock = 3,
    kLinkHeader = 4,
    kFifoHeader = 6,
    kDeletedHeader = 7,
    kMiddleHeader = 8,
    kSmallFileHeader = 9,
    kSparseHeader = 12,
    kContinuationHeader = 15,
    kAclHeader = 17,
    kOwnerHeader = 19,
    kEndHeader = 21,
    kUpdateBlocks = 22
};

/* A 32-bit word patched into block b of a stream. */
inline void PatchWord(std::string *pstr, size_t nBlock, size_t nAt, uint32_t ulValue)
{
    kt::PutLe32(pstr->data() + nBlock * kBlock + nAt, ulValue);
}

/* The start block of a refusal: the magic, type 1 and the error number at 1024, all else 0. */
inline std::string ErrorReply(uint32_t ulError)
{
    std::string str(kBlock, '\0');
    PatchWord(&str, 0, 0, 79101);
    PatchWord(&str, 0, 8, 1);
    PatchWord(&str, 0, 1024, ulError);
    return str;
}

struct Captured {
    int iStatus = -1; /* exit status, 128 + signal, -1 when it could not run */
    std::string strOut;
    std::string strErr;
};

/* Reads two pipes to their ends (at most 120 seconds in all). */
inline void DrainPipes(int iOut, int iErr, Captured *pt)
{
    pollfd atPoll[2] = {{iOut, POLLIN, 0}, {iErr, POLLIN, 0}};
    std::string *apstr[2] = {&pt->strOut, &pt->strErr};
    int iOpen = 2;
    for (int iRound = 0; iOpen > 0 && iRound < 1200; ++iRound) {
        if (poll(atPoll, 2, 100) <= 0) {
            continue;
        }
        for (int i = 0; i < 2; ++i) {
            if (atPoll[i].fd >= 0 && (atPoll[i].revents & (POLLIN | POLLHUP)) != 0) {
                char ac[4096];
                ssize_t n = read(atPoll[i].fd, ac, sizeof ac);
                if (n > 0) {
                    apstr[i]->append(ac, static_cast<size_t>(n));
                } else {
                    atPoll[i].fd = -1;
                    --iOpen;
                }
            }
        }
    }
}

/*
 * Runs a program (absolute path) with TZ=UTC, the text on its standard
 * input (or iStdin when given, for a terminal), and both outputs captured.
 */
inline Captured RunProgramFed(const std::vector<std::string> &vArgs, const std::string &strInput = "",
                              int iStdin = -1, const std::string &strDir = "")
{
    Captured t;
    int aiIn[2], aiOut[2], aiErr[2];
    if (pipe2(aiIn, O_CLOEXEC) != 0 || pipe2(aiOut, O_CLOEXEC) != 0 || pipe2(aiErr, O_CLOEXEC) != 0) {
        return t;
    }
    fflush(nullptr);
    pid_t tPid = fork();
    if (tPid == 0) {
        dup2(iStdin >= 0 ? iStdin : aiIn[0], 0);
        dup2(aiOut[1], 1);
        dup2(aiErr[1], 2);
        if (iStdin >= 0) {
            setsid();
            ioctl(0, TIOCSCTTY, 0);
        }
        if (!strDir.empty() && chdir(strDir.c_str()) != 0) {
            _exit(126);
        }
        setenv("TZ", "UTC", 1);
        ExecProgram(vArgs);
    }
    close(aiIn[0]);
    close(aiOut[1]);
    close(aiErr[1]);
    signal(SIGPIPE, SIG_IGN);
    (void)!write(aiIn[1], strInput.data(), strInput.size());
    close(aiIn[1]);
    DrainPipes(aiOut[0], aiErr[0], &t);
    close(aiOut[0]);
    close(aiErr[0]);
    int iStatus = 0;
    if (waitpid(tPid, &iStatus, WNOHANG) == 0) {
        kill(tPid, SIGKILL);
        waitpid(tPid, &iStatus, 0);
    }
    t.iStatus = WIFEXITED(iStatus) ? WEXITSTATUS(iStatus) : 128 + WTERMSIG(iStatus);
    return t;
}

inline Captured RunReader(std::vector<std::string> vArgs, const std::string &strInput = "",
                          const std::string &strDir = "")
{
    vArgs.insert(vArgs.begin(), VN_READER_PROGRAM);
    return RunProgramFed(vArgs, strInput, -1, strDir);
}

/* The test source as a child, listening once Start() returns TRUE. */
class TestSource {
public:
    explicit TestSource(const TempDir &tDir) : m_strReport(tDir / "source.report"), m_strRequest(tDir / "request.bin") {}
    ~TestSource() { Wait(); }
    TestSource(const TestSource &) = delete;
    TestSource &operator=(const TestSource &) = delete;

    /* Starts it with a stream written to a file of the directory, and further options. */
    bool Start(const TempDir &tDir, const std::string &strStream, std::vector<std::string> vOptions = {})
    {
        std::string strFile = tDir / "source.stream";
        if (!WriteWholeFile(strFile, strStream, 0600)) {
            return false;
        }
        std::vector<std::string> vArgs = {VN_SOURCE_PROGRAM, "--stream", strFile, "--report", m_strReport,
                                          "--request-out", m_strRequest};
        vArgs.insert(vArgs.end(), vOptions.begin(), vOptions.end());
        return StartWith(vArgs);
    }

    bool StartWith(const std::vector<std::string> &vArgs)
    {
        int aiOut[2];
        if (pipe2(aiOut, O_CLOEXEC) != 0) {
            return false;
        }
        fflush(nullptr);
        m_tPid = fork();
        if (m_tPid == 0) {
            dup2(aiOut[1], 1);
            ExecProgram(vArgs);
        }
        close(aiOut[1]);
        std::string strLine;
        pollfd tPoll{aiOut[0], POLLIN, 0};
        while (strLine.find('\n') == std::string::npos && poll(&tPoll, 1, 20000) == 1) {
            char ac[64];
            ssize_t n = read(aiOut[0], ac, sizeof ac);
            if (n <= 0) {
                break;
            }
            strLine.append(ac, static_cast<size_t>(n));
        }
        close(aiOut[0]);
        return strLine == "ready\n";
    }

    /* Waits for the source's end (killed after 30 seconds) and returns its report. */
    std::string Wait()
    {
        if (m_tPid > 0) {
            int iStatus = 0;
            for (int i = 0; i < 600 && waitpid(m_tPid, &iStatus, WNOHANG) == 0; ++i) {
                usleep(50000);
            }
            if (waitpid(m_tPid, &iStatus, WNOHANG) == 0) {
                kill(m_tPid, SIGKILL);
                waitpid(m_tPid, &iStatus, 0);
            }
            m_tPid = -1;
        }
        return ReadWholeFile(m_strReport);
    }

    std::string Request() const { return ReadWholeFile(m_strRequest); }

private:
    std::string m_strReport;
    std::string m_strRequest;
    pid_t m_tPid = -1;
};


/*
 * A program (absolute path) running as a child: the text on its standard
 * input, its two outputs going to files of a directory, so a test can wait
 * for a line, kill it at a chosen moment and read what it printed.
 */
class Spawned {
public:
    Spawned(const TempDir &tDir, const std::string &strName) : m_strOut(tDir / (strName + ".out")), m_strErr(tDir / (strName + ".err")) {}
    ~Spawned() { Kill(); }
    Spawned(const Spawned &) = delete;
    Spawned &operator=(const Spawned &) = delete;

    bool Start(const std::vector<std::string> &vArgs, const std::string &strInput = "")
    {
        int aiIn[2];
        unlink(m_strOut.c_str());
        unlink(m_strErr.c_str());
        if (pipe2(aiIn, O_CLOEXEC) != 0) {
            return false;
        }
        fflush(nullptr);
        m_tPid = fork();
        if (m_tPid == 0) {
            int iOut = open(m_strOut.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
            int iErr = open(m_strErr.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
            dup2(aiIn[0], 0);
            dup2(iOut, 1);
            dup2(iErr, 2);
            setenv("TZ", "UTC", 1);
            ExecProgram(vArgs);
        }
        close(aiIn[0]);
        signal(SIGPIPE, SIG_IGN);
        (void)!write(aiIn[1], strInput.data(), strInput.size());
        close(aiIn[1]);
        return m_tPid > 0;
    }

    /* Polls until fnReady holds (at most 30 seconds); false when the child ended or time ran out first. */
    template <typename F> bool WaitUntil(F fnReady)
    {
        for (int i = 0; i < 30000; ++i) {
            if (fnReady()) {
                return true;
            }
            int iStatus = 0;
            if (m_iStatus < 0 && waitpid(m_tPid, &iStatus, WNOHANG) == m_tPid) {
                m_iStatus = WIFEXITED(iStatus) ? WEXITSTATUS(iStatus) : 128 + WTERMSIG(iStatus);
                return fnReady();
            }
            usleep(1000);
        }
        return false;
    }
    bool WaitForOutput(const std::string &strText)
    {
        return WaitUntil([&] { return ReadWholeFile(m_strOut).find(strText) != std::string::npos; });
    }

    void Kill()
    {
        if (m_tPid > 0 && m_iStatus < 0) {
            kill(m_tPid, SIGKILL);
            Wait();
        }
    }

    /* Waits for its end (killed after 60 seconds): exit status, or 128 + signal. */
    int Wait()
    {
        if (m_tPid > 0 && m_iStatus < 0) {
            int iStatus = 0;
            for (int i = 0; i < 6000 && waitpid(m_tPid, &iStatus, WNOHANG) == 0; ++i) {
                usleep(10000);
            }
            if (waitpid(m_tPid, &iStatus, WNOHANG) == 0) {
                kill(m_tPid, SIGKILL);
                waitpid(m_tPid, &iStatus, 0);
            }
            m_iStatus = WIFEXITED(iStatus) ? WEXITSTATUS(iStatus) : 128 + WTERMSIG(iStatus);
        }
        return m_iStatus;
    }

    std::string Out() const { return ReadWholeFile(m_strOut); }
    std::string Err() const { return ReadWholeFile(m_strErr); }

private:
    std::string m_strOut;
    std::string m_strErr;
    pid_t m_tPid = -1;
    int m_iStatus = -1;
};

/*
 * A destination that negotiates command 21 without a restart and then only
 * reads: it never acknowledges.  Blocks() counts what it received.
 */
class SilentDestination {
public:
    bool Connect()
    {
        m_iFd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in t{};
        t.sin_family = AF_INET;
        t.sin_port = htons(10566);
        t.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        if (connect(m_iFd, reinterpret_cast<sockaddr *>(&t), sizeof t) != 0) {
            return false;
        }
        unsigned char abWords[8];
        kt::PutLe32(abWords, 0x00040004);
        kt::PutLe32(abWords + 4, 21);
        unsigned char abReply[4];
        unsigned char abRequest[WEX_REQUEST_BLOCK_SIZE];
        rpl_Session s;
        s.hulm = "/data/tree";
        return rpl_make_request(&s, abRequest) && write(m_iFd, abWords, 4) == 4 && read(m_iFd, abReply, 4) == 4 &&
               write(m_iFd, abWords + 4, 4) == 4 && read(m_iFd, abReply, 4) == 4 &&
               write(m_iFd, abRequest, sizeof abRequest) == WEX_REQUEST_BLOCK_SIZE;
    }
    /* Reads until the writer closes; the count of whole blocks. */
    size_t ReadToEnd()
    {
        char ac[65536];
        ssize_t n;
        while ((n = read(m_iFd, ac, sizeof ac)) > 0) {
            m_nBytes += static_cast<size_t>(n);
        }
        return m_nBytes / 4096;
    }
    ~SilentDestination()
    {
        if (m_iFd >= 0) {
            close(m_iFd);
        }
    }

private:
    int m_iFd = -1;
    size_t m_nBytes = 0;
};

/* A private network namespace with its loopback up, or a skip with the reason. */
#define VN_NEED_PRIVATE_NETWORK()                                                                  \
    do {                                                                                           \
        if (!PrivateNetwork()) {                                                                   \
            GTEST_SKIP() << "a private network namespace is needed for port 10566 (run as root)"; \
        }                                                                                          \
    } while (0)

#endif
