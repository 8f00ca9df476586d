/*
 * wexpeer.h - the test peer: plays the filer's side of a Wex session from a
 * script over a connected socket and records every byte both ways with the
 * moment it moved (monotonic milliseconds).  The tests run it against the
 * real agent and against wexserver on a connected pair.
 *
 * A script is a list of steps: send bytes, expect exactly these bytes,
 * take n bytes, expect the seam backup's numbered blocks, expect the agent
 * to close, close our side, or run a callback of the test.  Run() stops at
 * the first step that fails and says what came instead.
 *
 * The records are built here from their layouts, independently of the
 * transfer server's own encoders.
 */
#ifndef KT_TESTFILER_WEXPEER_H
#define KT_TESTFILER_WEXPEER_H

#include <cstdint>
#include <functional>
#include <string>
#include <utility>
#include <vector>

namespace wexpeer {

using Bytes = std::vector<uint8_t>;

/* Monotonic milliseconds, the clock of the transcript. */
int64_t NowMs();

Bytes Word(uint32_t u);
Bytes Cat(std::initializer_list<Bytes> l);

/* A request block as a filer writes it. */
struct Request {
    std::string strFiler = "filer1";
    std::string strPath = "/vol/vol1/replica";
    std::string strSource = "/export/home";
    uint32_t ulThrottle = 0;
    uint32_t ulOptions = 0;
    uint32_t ulExtendedOptions = 0;
    uint32_t ulCompLevel = 0;
    uint32_t ulHulmId = 7;
    /* Further words by block offset. */
    std::vector<std::pair<size_t, uint32_t>> vWords;
};
Bytes RequestBlock(const Request &t);

/* One info entry of a softlock record. */
struct Info {
    uint8_t uType;
    std::string str;
};
/* A well-formed softlock record (entry length: string + 8, rounded up to 8). */
Bytes SoftlockRecord(uint32_t ulSnapId, const std::vector<Info> &vInfo);
/* The record preceded by its length word. */
Bytes Framed(const Bytes &abRecord);
/* The end of a softlock round: the length 1 and its one byte. */
Bytes EndOfRound();

/* Block k of the seam backup's stream. */
Bytes SeamBlock(uint32_t ulBlock);

struct Event {
    bool bSent;
    int64_t llMs;
    Bytes ab;
};

class Script {
public:
    /*
     * The opening: the version word and the command, each answered as
     * expected, and the window size that version 11 sends (not for the
     * checker, command 34).
     */
    Script &Open(uint32_t ulVersionWord, uint32_t ulVersion, uint32_t ulCommand);
    Script &Send(Bytes ab, std::string strLabel = "");
    Script &SendWord(uint32_t u) { return Send(Word(u), "word " + std::to_string(u)); }
    Script &Expect(Bytes ab, std::string strLabel = "");
    Script &ExpectWord(uint32_t u) { return Expect(Word(u), "word " + std::to_string(u)); }
    Script &Read(size_t n, std::string strLabel = "");
    Script &ExpectBlocks(uint32_t ulFirst, uint32_t ulCount);
    /* The agent closes (end of stream or reset) without sending anything more. */
    Script &ExpectEnd();
    /* Shuts down our sending side (the peer's close as the agent sees it). */
    Script &Close();
    Script &Do(std::function<bool()> fn, std::string strLabel);

    struct Step {
        enum Kind { eSend, eExpect, eRead, eBlocks, eEnd, eClose, eDo };
        Kind eKind = eSend;
        Bytes ab;
        size_t n = 0;
        uint32_t ulFirst = 0;
        std::function<bool()> fn;
        std::string strLabel;
    };
    const std::vector<Step> &Steps() const { return m_vSteps; }

private:
    std::vector<Step> m_vSteps;
};

class Peer {
public:
    /* Takes over the connected socket. */
    explicit Peer(int iFd);
    ~Peer();
    Peer(const Peer &) = delete;
    Peer &operator=(const Peer &) = delete;

    /* Runs the steps; "" when every step passed, else the failing step and what came. */
    std::string Run(const Script &tScript, int iStepMs = 30000);
    const std::vector<Event> &Transcript() const { return m_vEvents; }
    /* Bytes received up to and including the moment (transcript time). */
    uint64_t ReceivedBy(int64_t llMs) const;
    int Fd() const { return m_iFd; }
    void Close();

private:
    bool SendAll(const Bytes &ab, int iMs, std::string *pstrError);
    bool ReadExact(size_t n, Bytes *pab, int iMs, std::string *pstrError);
    bool WaitEnd(int iMs, std::string *pstrError);

    int m_iFd;
    std::vector<Event> m_vEvents;
};

} // namespace wexpeer

#endif
