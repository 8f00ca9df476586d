/*
 * wexpeer.cpp - the test peer of wexpeer.h.
 */
#include "wexpeer.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <ctime>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

namespace wexpeer {

namespace {

// Writes little-endian whatever the host's byte order: 49086 (0xBFBE) becomes BE BF 00 00. It
// overwrites in place and never grows the vector, so nAt + 4 must lie within it.
void Put32(Bytes *pab, size_t nAt, uint32_t u)
{
    for (int i = 0; i < 4; ++i) {
        (*pab)[nAt + static_cast<size_t>(i)] = static_cast<uint8_t>(u >> (8 * i));
    }
}

void Put16(Bytes *pab, size_t nAt, uint16_t u)
{
    (*pab)[nAt] = static_cast<uint8_t>(u);
    (*pab)[nAt + 1] = static_cast<uint8_t>(u >> 8);
}

// Writes neither terminator nor padding. Callers cut the string to its field first and rely on the
// zero-filled buffer for whatever follows the text.
void PutText(Bytes *pab, size_t nAt, const std::string &str)
{
    memcpy(pab->data() + nAt, str.data(), str.size());
}

// Hex text for error messages, at most nMax bytes of it. Every byte is followed by a space, and
// Run's "got ... instead of ..." message relies on that one as its separator.
std::string Describe(const Bytes &ab, size_t nMax = 24)
{
    static const char *kHex = "0123456789abcdef";
    std::string str;
    for (size_t i = 0; i < ab.size() && i < nMax; ++i) {
        str += kHex[ab[i] >> 4];
        str += kHex[ab[i] & 0xF];
        str += ' ';
    }
    if (ab.size() > nMax) {
        str += "... (" + std::to_string(ab.size()) + " bytes)";
    }
    return str;
}

} // namespace

// The monotonic clock doesn't jump when the system time is set, so deadlines and transcript times
// stay comparable within a run.
int64_t NowMs()
{
    timespec t{};
    clock_gettime(CLOCK_MONOTONIC, &t);
    return static_cast<int64_t>(t.tv_sec) * 1000 + t.tv_nsec / 1000000;
}

Bytes Word(uint32_t u)
{
    Bytes ab(4);
    Put32(&ab, 0, u);
    return ab;
}

Bytes Cat(std::initializer_list<Bytes> l)
{
    Bytes ab;
    for (const Bytes &a : l) {
        ab.insert(ab.end(), a.begin(), a.end());
    }
    return ab;
}

Bytes RequestBlock(const Request &t)
{
    Bytes ab(4096, 0);
    // Each cut is the full width of its field: a filer name of 257 bytes or more runs right up to
    // the path at 257 and has no zero after it. Shorter texts end in the block's zero fill.
    PutText(&ab, 0, t.strFiler.substr(0, 257));
    PutText(&ab, 257, t.strPath.substr(0, 1025));
    PutText(&ab, 1298, t.strSource.substr(0, 1025));
    Put32(&ab, 2360, t.ulHulmId);
    Put32(&ab, 2376, t.ulThrottle);
    Put32(&ab, 2672, t.ulOptions);
    Put32(&ab, 2676, t.ulCompLevel);
    Put32(&ab, 2680, t.ulExtendedOptions);
    // Applied last, so an entry here overrides any field set above at the same offset. An offset
    // can be at most 4092, or the word would run past the block.
    for (const auto &[nAt, u] : t.vWords) {
        Put32(&ab, nAt, u);
    }
    return ab;
}

Bytes SoftlockRecord(uint32_t ulSnapId, const std::vector<Info> &vInfo)
{
    Bytes ab(128, 0);
    Put32(&ab, 0, 49086);
    Put32(&ab, 4, 1);
    Put32(&ab, 8, 0);
    Put32(&ab, 20, static_cast<uint32_t>(vInfo.size()));
    Put32(&ab, 24, ulSnapId);
    Put32(&ab, 28, 1);
    // Derived from the snapshot id instead of the clock, so the same arguments give identical
    // bytes on every run.
    Put32(&ab, 32, 1700000000 + ulSnapId);
    for (const Info &t : vInfo) {
        size_t nAt = ab.size();
        // Eight bytes of entry header plus the string, rounded up to a multiple of 8: a string of
        // 5 gives 20 & ~7 = 16, one of 8 also gives 16, one of 9 gives 24. Both lengths are stored
        // in 16 bits, so a string must not exceed 65520 bytes.
        size_t nEntry = (t.str.size() + 8 + 7) & ~static_cast<size_t>(7);
        ab.resize(nAt + nEntry, 0);
        ab[nAt] = t.uType;
        Put16(&ab, nAt + 2, static_cast<uint16_t>(nEntry));
        Put16(&ab, nAt + 4, static_cast<uint16_t>(t.str.size()));
        PutText(&ab, nAt + 8, t.str);
    }
    return ab;
}

// The length word doesn't count itself: a record of 128 bytes without entries goes out as 132
// bytes.
Bytes Framed(const Bytes &abRecord)
{
    return Cat({Word(static_cast<uint32_t>(abRecord.size())), abRecord});
}

Bytes EndOfRound()
{
    // The braces make a vector holding one zero byte, so the result is the five bytes 01 00 00 00
    // 00.
    return Cat({Word(1), Bytes{0}});
}

// The fill byte follows from the block number and the first word holds the number itself. Block 3
// is 03 00 00 00 and then 0x16 (3 * 7 + 1 = 22) up to the end. The fill repeats after 256 blocks;
// the leading word still tells those blocks apart.
Bytes SeamBlock(uint32_t ulBlock)
{
    Bytes ab(4096, static_cast<uint8_t>((ulBlock * 7 + 1) & 0xFF));
    Put32(&ab, 0, ulBlock);
    return ab;
}

/* ---- Script -------------------------------------------------------------------------------------- */

Script &Script::Open(uint32_t ulVersionWord, uint32_t ulVersion, uint32_t ulCommand)
{
    SendWord(ulVersionWord).ExpectWord(ulVersion).SendWord(ulCommand).ExpectWord(ulCommand);
    return ulVersion == 11 && ulCommand != 34 ? SendWord(65536) : *this;
}

Script &Script::Send(Bytes ab, std::string strLabel)
{
    Step t;
    t.eKind = Step::eSend;
    t.ab = std::move(ab);
    // The size is taken from t.ab because ab has already been moved from.
    t.strLabel = strLabel.empty() ? "send " + std::to_string(t.ab.size()) + " bytes" : "send " + strLabel;
    m_vSteps.push_back(std::move(t));
    return *this;
}

Script &Script::Expect(Bytes ab, std::string strLabel)
{
    Step t;
    t.eKind = Step::eExpect;
    t.ab = std::move(ab);
    t.strLabel = strLabel.empty() ? "expect " + std::to_string(t.ab.size()) + " bytes" : "expect " + strLabel;
    m_vSteps.push_back(std::move(t));
    return *this;
}

Script &Script::Read(size_t n, std::string strLabel)
{
    Step t;
    t.eKind = Step::eRead;
    t.n = n;
    t.strLabel = strLabel.empty() ? "read " + std::to_string(n) + " bytes" : "read " + strLabel;
    m_vSteps.push_back(std::move(t));
    return *this;
}

// The count travels in the step's n, and the blocks are generated only while Run compares them, so
// a long range costs no memory here. First 10 and count 3 stand for blocks 10 to 12.
Script &Script::ExpectBlocks(uint32_t ulFirst, uint32_t ulCount)
{
    Step t;
    t.eKind = Step::eBlocks;
    t.ulFirst = ulFirst;
    t.n = ulCount;
    t.strLabel = "expect blocks " + std::to_string(ulFirst) + " to " + std::to_string(ulFirst + ulCount - 1);
    m_vSteps.push_back(std::move(t));
    return *this;
}

Script &Script::ExpectEnd()
{
    Step t;
    t.eKind = Step::eEnd;
    t.strLabel = "expect the agent to close";
    m_vSteps.push_back(std::move(t));
    return *this;
}

Script &Script::Close()
{
    Step t;
    t.eKind = Step::eClose;
    t.strLabel = "close";
    m_vSteps.push_back(std::move(t));
    return *this;
}

// The callback is only stored here and runs when Run reaches the step, so whatever it captures by
// reference must still exist then. The step time limit doesn't apply to it.
Script &Script::Do(std::function<bool()> fn, std::string strLabel)
{
    Step t;
    t.eKind = Step::eDo;
    t.fn = std::move(fn);
    t.strLabel = std::move(strLabel);
    m_vSteps.push_back(std::move(t));
    return *this;
}

/* ---- Peer ---------------------------------------------------------------------------------------- */

Peer::Peer(int iFd) : m_iFd(iFd) {}

Peer::~Peer()
{
    Close();
}

// Setting the descriptor to -1 makes a repeated call harmless, which the destructor needs after an
// explicit Close.
void Peer::Close()
{
    if (m_iFd >= 0) {
        close(m_iFd);
        m_iFd = -1;
    }
}

// Counts by transcript event: a piece taken by one recv counts whole, at the moment recorded after
// that call.
uint64_t Peer::ReceivedBy(int64_t llMs) const
{
    uint64_t ull = 0;
    for (const Event &t : m_vEvents) {
        if (!t.bSent && t.llMs <= llMs) {
            ull += t.ab.size();
        }
    }
    return ull;
}

bool Peer::SendAll(const Bytes &ab, int iMs, std::string *pstrError)
{
    size_t nDone = 0;
    // One deadline covers the whole buffer, however many partial sends it takes.
    int64_t llEnd = NowMs() + iMs;
    while (nDone < ab.size()) {
        pollfd t{m_iFd, POLLOUT, 0};
        // Clamped at 0 because a negative timeout would make poll wait forever.
        int iLeft = static_cast<int>(std::max<int64_t>(0, llEnd - NowMs()));
        if (poll(&t, 1, iLeft) != 1) {
            *pstrError = "could not send (" + std::to_string(nDone) + " of " + std::to_string(ab.size()) + " sent)";
            return false;
        }
        // MSG_NOSIGNAL turns a closed connection into an error return instead of a SIGPIPE that
        // would end the test process. MSG_DONTWAIT keeps the call from blocking past the deadline
        // when the buffer doesn't fit.
        ssize_t n = send(m_iFd, ab.data() + nDone, ab.size() - nDone, MSG_NOSIGNAL | MSG_DONTWAIT);
        if (n < 0 && (errno == EAGAIN || errno == EINTR)) {
            continue;
        }
        if (n <= 0) {
            *pstrError = std::string("send failed: ") + strerror(errno);
            return false;
        }
        // Records just the part the socket accepted, so one send step may appear as several
        // events.
        m_vEvents.push_back({true, NowMs(), Bytes(ab.begin() + static_cast<long>(nDone),
                                                  ab.begin() + static_cast<long>(nDone) + n)});
        nDone += static_cast<size_t>(n);
    }
    return true;
}

bool Peer::ReadExact(size_t n, Bytes *pab, int iMs, std::string *pstrError)
{
    pab->clear();
    int64_t llEnd = NowMs() + iMs;
    std::vector<uint8_t> abChunk(256 * 1024);
    while (pab->size() < n) {
        pollfd t{m_iFd, POLLIN, 0};
        int iLeft = static_cast<int>(std::max<int64_t>(0, llEnd - NowMs()));
        if (poll(&t, 1, iLeft) != 1) {
            *pstrError = "timed out with " + std::to_string(pab->size()) + " of " + std::to_string(n) +
                         " bytes: " + Describe(*pab);
            return false;
        }
        // Never asks for more than is still missing, so bytes that belong to the next step stay in
        // the socket.
        ssize_t r = recv(m_iFd, abChunk.data(), std::min(abChunk.size(), n - pab->size()), MSG_DONTWAIT);
        if (r < 0 && (errno == EAGAIN || errno == EINTR)) {
            continue;
        }
        if (r <= 0) {
            *pstrError = "the agent closed after " + std::to_string(pab->size()) + " of " + std::to_string(n) +
                         " bytes: " + Describe(*pab);
            return false;
        }
        // Recorded as each piece arrives, so the transcript also holds the bytes of a read that
        // later fails.
        m_vEvents.push_back({false, NowMs(), Bytes(abChunk.begin(), abChunk.begin() + r)});
        pab->insert(pab->end(), abChunk.begin(), abChunk.begin() + r);
    }
    return true;
}

// Any byte that arrives before the close fails the step; it's still added to the transcript. The
// loop goes round again only when recv had nothing to give or was interrupted.
bool Peer::WaitEnd(int iMs, std::string *pstrError)
{
    int64_t llEnd = NowMs() + iMs;
    for (;;) {
        pollfd t{m_iFd, POLLIN, 0};
        int iLeft = static_cast<int>(std::max<int64_t>(0, llEnd - NowMs()));
        if (poll(&t, 1, iLeft) != 1) {
            *pstrError = "the agent did not close";
            return false;
        }
        uint8_t ab[512];
        ssize_t r = recv(m_iFd, ab, sizeof ab, MSG_DONTWAIT);
        if (r < 0 && (errno == EAGAIN || errno == EINTR)) {
            continue;
        }
        if (r <= 0) {
            return true; /* end of stream or reset */
        }
        m_vEvents.push_back({false, NowMs(), Bytes(ab, ab + r)});
        *pstrError = "more bytes instead of the close: " + Describe(Bytes(ab, ab + r));
        return false;
    }
}

// The limit iStepMs applies to each step anew, not to the whole script. Events are appended and
// never cleared, so several scripts run on one peer share one transcript.
std::string Peer::Run(const Script &tScript, int iStepMs)
{
    size_t nStep = 0;
    for (const Script::Step &t : tScript.Steps()) {
        ++nStep;
        std::string strError;
        bool bOk = true;
        Bytes ab;
        switch (t.eKind) {
        case Script::Step::eSend:
            bOk = SendAll(t.ab, iStepMs, &strError);
            break;
        case Script::Step::eExpect:
            bOk = ReadExact(t.ab.size(), &ab, iStepMs, &strError);
            if (bOk && ab != t.ab) {
                bOk = false;
                strError = "got " + Describe(ab) + "instead of " + Describe(t.ab);
            }
            break;
        case Script::Step::eRead:
            bOk = ReadExact(t.n, &ab, iStepMs, &strError);
            break;
        case Script::Step::eBlocks:
            for (uint32_t ul = 0; bOk && ul < t.n; ++ul) {
                // Every block gets the full iStepMs, so a step of 10 blocks may take up to ten
                // times that limit.
                bOk = ReadExact(4096, &ab, iStepMs, &strError);
                if (bOk && ab != SeamBlock(t.ulFirst + ul)) {
                    bOk = false;
                    strError = "block " + std::to_string(t.ulFirst + ul) + " differs: " + Describe(ab);
                }
            }
            break;
        case Script::Step::eEnd:
            bOk = WaitEnd(iStepMs, &strError);
            break;
        case Script::Step::eClose:
            // Only the sending direction is shut and the descriptor stays open, so later steps can
            // still read what the agent sends or wait for its close.
            shutdown(m_iFd, SHUT_WR);
            break;
        case Script::Step::eDo:
            bOk = t.fn();
            strError = "the test's step failed";
            break;
        }
        if (!bOk) {
            // Steps are numbered from 1. After Open(), an agent that stays silent gives "step 2
            // (expect word 11): timed out with 0 of 4 bytes: " when version 11 was expected.
            return "step " + std::to_string(nStep) + " (" + t.strLabel + "): " + strError;
        }
    }
    return "";
}

} // namespace wexpeer
