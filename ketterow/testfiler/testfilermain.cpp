/*
 * testfilermain.cpp - wex_testfiler, the test filer's front end (never
 * installed).
 *
 *   wex_testfiler <replica directory> <dump file>...
 *       applies the raw dump files of one transfer, in order, to the replica
 *       (empty, or one that an earlier run keeps a state for);
 *   wex_testfiler -l [-b] [-r] [-x] [-z] [-c|-F|-T] [-o dump] [-h host] [-p port] [-f filer] [-d path] <replica directory> <source>
 *       asks the agent for a transfer of <source>: a baseline for a new
 *       replica (or with -b), else an update based on the replica's last
 *       transfer; -x sets request option 0x8000, -z asks for compressed
 *       chunks (option 0x20000000); -c asks for a checker transfer of the
 *       replica's last transfer, -F for a fixer one (checker with option
 *       0x40: mismatches go back as notices), -T for a tree compare of
 *       <source> against the replica (command 31); -o saves the stream as a
 *       raw dump (a restarted stream in dump.restart); -r continues a
 *       stream that broke off after a checkpoint with a restart from its
 *       latest checkpoint (tried for up to a minute, while the agent has
 *       not yet taken in the broken transfer), and, when an earlier filer
 *       on the replica stopped inside a stream, starts with a restart from
 *       the checkpoint it kept ("resuming from checkpoint <n>").  Prints one line of counts
 *       (of the last stream):
 *       "received <bytes> sent <bytes> chunks <n> data <blocks> holes <n> directories <n> inodes <n> acls <n>
 *        deleted <n> discards <n> base <snapshot id> snapshot <snapshot id> flags <start reply flags>
 *        filer_ms <milliseconds the filer itself spent>";
 *       a check adds the line
 *       "checksums <n> mismatched <blocks> files <regular files> names <n> differences <n>"
 *       (inodes counts its special files) and one line "difference <what>" for each thing that the
 *       agent's history and the replica hold differently; a tree compare prints
 *       one line "difference new|deleted|changed <path>" for each name gained
 *       or lost and each file whose bytes differ.
 *
 * Exit status 0 when the stream applied and ended (a check: and found no
 * difference), 1 otherwise (the reason on the standard error), 2 when the
 * agent refused the transfer, 3 when a check or a compare found differences.
 */
#include <cstdio>
#include <cstdlib>
#include <string>
#include <unistd.h>

#include "testfiler.h"

namespace {

int Usage()
{
    fprintf(stderr, "Usage: wex_testfiler <replica directory> <dump file>...\n"
                    "       wex_testfiler -l [-b] [-r] [-x] [-z] [-c|-F|-T] [-o dump] [-h host] [-p port] [-f filer] [-d path] "
                    "<replica directory> <source>\n");
    return 1;
}

int Live(int iArgc, char **apstrArgv)
{
    testfiler::LiveOptions t;
    bool bRestarts = false;
    int iOption;
    while ((iOption = getopt(iArgc, apstrArgv, "lbrxzcFTo:h:p:f:d:")) != -1) {
        switch (iOption) {
        case 'l':
            break;
        case 'b':
            t.bBaseline = true;
            break;
        case 'r':
            bRestarts = true;
            break;
        case 'x':
            t.ulOptions |= 0x8000;
            break;
        case 'z':
            t.ulOptions |= 0x20000000;
            break;
        case 'c':
            t.ulCompLevel = 1;
            break;
        case 'F':
            t.ulCompLevel = 1;
            t.ulOptions |= 0x40;
            break;
        case 'T':
            t.bCompare = true;
            break;
        case 'o':
            t.strDump = optarg;
            break;
        case 'h':
            t.strHost = optarg;
            break;
        case 'p':
            t.iPort = atoi(optarg);
            break;
        case 'f':
            t.strFiler = optarg;
            break;
        case 'd':
            t.strPath = optarg;
            break;
        default:
            return Usage();
        }
    }
    if (iArgc - optind != 2) {
        return Usage();
    }
    t.strSource = apstrArgv[optind + 1];
    testfiler::Filer tFiler(apstrArgv[optind]);
    if (bRestarts && !tFiler.Ended() && tFiler.Checkpoint() > 100) {
        /* A stream that broke off when an earlier filer stopped: continued from its restart point. */
        printf("resuming from checkpoint %u\n", tFiler.Checkpoint());
        fflush(stdout);
        t.bRestart = true;
    }
    testfiler::LiveResult r = tFiler.Transfer(t);
    if (bRestarts && !r.strError.empty() && r.ulRefusal == 0 && !tFiler.Ended() && tFiler.Checkpoint() > 100) {
        fprintf(stderr, "wex_testfiler: %s; restarting from checkpoint %u\n", r.strError.c_str(), tFiler.Checkpoint());
        t.bRestart = true;
        if (!t.strDump.empty()) {
            t.strDump += ".restart";
        }
        for (int iTry = 0; iTry < 60; ++iTry) {
            sleep(1);
            r = tFiler.Transfer(t);
            if (r.strError.empty() || tFiler.Ended()) {
                break;
            }
        }
    }
    const testfiler::Counts &c = tFiler.Last();
    if (!r.strError.empty()) {
        fprintf(stderr, "wex_testfiler: %s\n", r.strError.c_str());
        return r.ulRefusal != 0 ? 2 : 1;
    }
    printf("received %llu sent %llu chunks %u data %u holes %u directories %u inodes %u acls %u deleted %u "
           "discards %u base %u snapshot %u flags 0x%x filer_ms %llu\n",
           static_cast<unsigned long long>(r.ullReceived), static_cast<unsigned long long>(r.ullSent), c.ulChunks,
           c.ulDataBlocks, c.ulHoleEntries, c.ulDirectories, c.ulInodes, c.ulAclStreams, c.ulDeleted, c.ulDiscards,
           r.ulBaseSnapId, tFiler.Base().ulSnapId, r.ulReplyFlags, static_cast<unsigned long long>(c.ullOwnMs));
    if (t.ulCompLevel == 1) {
        size_t nBad = 0;
        for (const testfiler::Mismatch &m : tFiler.Mismatches()) {
            nBad += m.vBlocks.size();
        }
        printf("checksums %u mismatched %zu files %u names %u differences %u\n", c.ulChecksums, nBad, c.ulCheckedFiles,
               c.ulNamesAdded, r.ulDifferences);
        for (const std::string &str : r.vDifferences) {
            printf("difference %s\n", str.c_str());
        }
        return r.vDifferences.empty() ? 0 : 3;
    }
    if (t.bCompare) {
        for (const std::string &str : r.vDifferences) {
            printf("difference %s\n", str.c_str());
        }
        return r.vDifferences.empty() ? 0 : 3;
    }
    return 0;
}

} // namespace

int main(int iArgc, char **apstrArgv)
{
    if (iArgc >= 2 && std::string(apstrArgv[1]) == "-l") {
        return Live(iArgc, apstrArgv);
    }
    if (iArgc < 3) {
        return Usage();
    }
    testfiler::Filer tFiler(apstrArgv[1]);
    for (int i = 2; i < iArgc; ++i) {
        std::string strError = tFiler.ApplyDump(apstrArgv[i]);
        if (!strError.empty()) {
            fprintf(stderr, "wex_testfiler: %s: %s\n", apstrArgv[i], strError.c_str());
            return 1;
        }
    }
    std::string strError = tFiler.Finish();
    if (!strError.empty()) {
        fprintf(stderr, "wex_testfiler: %s\n", strError.c_str());
        return 1;
    }
    return 0;
}
