/*
 * dumpfixture.h - helpers of the dump-file tests: stream blocks of a fixed
 * seed, a session set up as vorn_reader or vorn_writer would set it, a dump
 * recorded or read back in one call with the standard error captured, and
 * the independent Python decoder run over dump files.
 */
#ifndef KT_VORN_TESTS_DUMPFIXTURE_H
#define KT_VORN_TESTS_DUMPFIXTURE_H

#include <cstdint>
#include <cstring>
#include <functional>
#include <gtest/gtest.h>
#include <string>
#include <sys/wait.h>
#include <vector>

#include "dumpfile.h"
#include "sysfixture.h"

#ifndef VN_DUMP_DECODER
#error "VN_DUMP_DECODER must name the independent decoder"
#endif

inline const char kTestPassword[] = "s3cr#t-p4ss%w0rd";

/*
 * n blocks of a fixed seed: each block half pseudo-random bytes, half a
 * repeated text, so compression has something to do and something to keep.
 */
inline std::string StreamBlocks(size_t n, uint32_t uSeed)
{
    std::string s(n * VN_BLOCK_SIZE, '\0');
    uint64_t x = 0x9E3779B97F4A7C15ULL * (uSeed + 1);
    for (size_t i = 0; i < s.size(); ++i) {
        if ((i / 2048) % 2 == 0) {
            x ^= x << 13;
            x ^= x >> 7;
            x ^= x << 17;
            s[i] = static_cast<char>(x);
        } else {
            s[i] = "dump files of the stream tools "[i % 31];
        }
    }
    return s;
}

/* How a recording is made: the options of vorn_reader that touch dump files. */
struct DumpOptions {
    bool bCompress = false;
    bool bEncrypt = false;
    int iKeySize = 128;
    std::string strPassword = kTestPassword;
    int64_t llLargest = RPL_LARGEST_DUMP_FILE;
    /* Flush after every this many blocks (0: only at the end), as a checkpoint would. */
    size_t nFlushEvery = 0;
    /* Chunk tables a file may have before the next file begins. */
    size_t nMaxTables = VN_CHECKPOINT_TABLE_SLOTS;
    /* Threads compressing chunks (0: the reader's default). */
    unsigned int nThreads = 0;
};

inline void SetUpOutput(rpl_Session *s, const std::vector<std::pair<std::string, uint32_t>> &vPrefixes,
                        const DumpOptions &o)
{
    s->reader = TRUE;
    s->output_file_count = static_cast<int>(vPrefixes.size());
    for (size_t i = 0; i < vPrefixes.size(); ++i) {
        s->output_file[i] = vPrefixes[i].first;
        s->output_file_max[i] = vPrefixes[i].second;
    }
    s->compress = o.bCompress;
    s->encrypt = o.bEncrypt;
    s->key_size = o.iKeySize;
    s->largest_file = o.llLargest;
    s->max_chunk_tables = o.nMaxTables;
    s->compress_threads = o.nThreads;
    ASSERT_TRUE(rpl_set_password(s, o.strPassword.data(), o.strPassword.size()));
}

inline void SetUpInput(rpl_Session *s, const std::vector<std::string> &vPrefixes,
                       const std::string &strPassword = kTestPassword)
{
    s->input_file_count = static_cast<int>(vPrefixes.size());
    for (size_t i = 0; i < vPrefixes.size(); ++i) {
        s->input_file[i] = vPrefixes[i];
    }
    ASSERT_TRUE(rpl_set_password(s, strPassword.data(), strPassword.size()));
}

struct RecordResult {
    bool bOk = false;
    std::string strErr;
};

/* Records the blocks as vorn_reader does: first file, start, every block, finish. */
inline RecordResult RecordDump(const std::vector<std::pair<std::string, uint32_t>> &vPrefixes, const std::string &strData,
                               const DumpOptions &o = DumpOptions())
{
    rpl_Session s;
    SetUpOutput(&s, vPrefixes, o);
    RecordResult r;
    testing::internal::CaptureStderr();
    bool bOk = open_output_dump(&s) && init_vorn_comp_encr(&s);
    for (size_t i = 0; bOk && i * VN_BLOCK_SIZE < strData.size(); ++i) {
        memcpy(s.in_buf, strData.data() + i * VN_BLOCK_SIZE, VN_BLOCK_SIZE);
        bOk = write_dump_block(&s);
        if (bOk && o.nFlushEvery != 0 && (i + 1) % o.nFlushEvery == 0) {
            bOk = write_dump_block2(&s, TRUE);
        }
    }
    bOk = close_output_file(&s) && bOk;
    r.strErr = testing::internal::GetCapturedStderr();
    r.bOk = bOk;
    return r;
}

struct ReadResult {
    bool bOk = false;       /* reached the end of the dump without error */
    std::string strData;    /* the blocks delivered */
    std::string strOut;
    std::string strErr;
    int iQuit = -1;
};

/* Reads a whole dump as vorn_writer does: open, every block, finish. */
inline ReadResult ReadDump(const std::vector<std::string> &vPrefixes, const std::string &strPassword = kTestPassword,
                           const std::function<void(rpl_Session *)> &fnSetUp = nullptr)
{
    rpl_Session s;
    SetUpInput(&s, vPrefixes, strPassword);
    if (fnSetUp) {
        fnSetUp(&s);
    }
    ReadResult r;
    testing::internal::CaptureStdout();
    testing::internal::CaptureStderr();
    int iError = 0;
    if (open_input_dump(&s)) {
        while (read_dump_block(&s, &iError)) {
            r.strData.append(reinterpret_cast<const char *>(s.in_buf), VN_BLOCK_SIZE);
        }
        r.bOk = iError == 0 && close_input_file(&s);
    }
    r.strErr = testing::internal::GetCapturedStderr();
    r.strOut = testing::internal::GetCapturedStdout();
    r.iQuit = s.quit_status;
    return r;
}

struct DecodeResult {
    int iStatus = -1;
    std::string strData; /* the stream bytes of all files */
    std::string strInfo; /* one description line per file */
};

/* The independent decoder over dump files, in order. */
inline DecodeResult Decode(const TempDir &tDir, const std::vector<std::string> &vFiles,
                           const std::string &strPassword = kTestPassword)
{
    DecodeResult r;
    std::string strPw = tDir / ".pw", strOut = tDir / ".decoded";
    WriteWholeFile(strPw, strPassword, 0600);
    std::string strCommand = std::string("python3 '") + VN_DUMP_DECODER + "' --describe --password-file '" + strPw + "' '" + strOut + "'";
    for (const std::string &f : vFiles) {
        strCommand += " '" + f + "'";
    }
    strCommand += " 2>&1";
    FILE *p = popen(strCommand.c_str(), "r");
    char acBuf[4096];
    size_t n;
    while (p != nullptr && (n = fread(acBuf, 1, sizeof acBuf, p)) > 0) {
        r.strInfo.append(acBuf, n);
    }
    int iStatus = p != nullptr ? pclose(p) : -1;
    r.iStatus = WIFEXITED(iStatus) ? WEXITSTATUS(iStatus) : -1;
    r.strData = ReadWholeFile(strOut);
    unlink(strOut.c_str());
    unlink(strPw.c_str());
    return r;
}

#endif
