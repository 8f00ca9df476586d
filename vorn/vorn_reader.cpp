/*
 * vorn_reader.cpp - the stream reader program: connects to a source as the
 * destination would, receives one transfer and records it into dump files,
 * raw, compressed and/or encrypted.
 *
 *   vorn_reader [options] <Host>:<path>      ([address]:path for IPv6)
 *
 * Run order: command line; the encryption password (echo off on a
 * terminal, one line at a time from a pipe); no dump file of the prefixes
 * may exist yet; connect; the first dump file and the header log; the
 * negotiation; the stream, checked and recorded; the last dump file
 * finished and synced with its directory; only then the acknowledgement,
 * so the source never commits a transfer the dump may lack.
 *
 * Exit status: 0 after a completed transfer (and after q at a pause
 * prompt), 1 for a damaged directory block, 255 for every other failure
 * and for -v and -secret.
 */
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <getopt.h>
#include <openssl/crypto.h>
#include <string>
#include <sys/stat.h>
#include <termios.h>
#include <unistd.h>

#include "apprestore.h"
#include "checkpoint.h"
#include "dumpfile.h"
#include "secretline.h"
#include "streamcheck.h"
#include "streamproto.h"
#include "toolcli.h"

namespace {

constexpr int kFailure = kRplFailure;
constexpr const char kOptions[] = "hTNaOLWPAcexf:c:q:n:p:o:Q:B:vl:k:m:E:";
constexpr const char kDefaultPrefix[] = "vorn_reader.data";
constexpr size_t kMinPassword = 8;

const char *const kapstrUsage[] = {
    "Usage: vorn_reader [options] <Host>:<path>",
    "Options:",
    "\t-o <outfiles prefix>@<max_files>\t(Default vorn_reader.data:0)",
    "\t-p <protocol>\t\"ketterow_start\" or \"ketterow_restore\" (Default ketterow_start)",
    "\t-l <logfile>\tEnable logging of headers (Default off)",
    "\t-f <dst host name>\t(Default vorn_reader)",
    "\t-q <dst path>\t(Default /vol/vorn_reader/vorn_reader)",
    "\t-O <Transfer from a Data Torvik system>",
    "\t-P <Pause between files>",
    "\t-v Print version information",
    "\t-c Enables compression",
    "\t-e Enables encryption",
    "\t-A Enable application backup and restore (for restore ,argument to -o is directory instead of file.App "
    "backup restore is supported only on windows with vorn)",
    "\t-k Specifies the key size for encryption. It can be 128, 192 or 256 bits(default is 128 bits)",
    "\t-m Specifies connection mode. It can be inet or inet6",
    "\tNote: 0 <max_files> implies unlimited",
    "<Host>:<path>\t\t<IP address or DNS name of primary or secondary>:<location of primary/secondary source data>",
};

const char *const kapstrSecretUsage[] = {
    "Usage: vorn_reader [options] <Host>:<path>",
    "Options:",
    "\t<Host>\t\tIP address or DNS name of Ketterow/Drovecast host",
    "\t-l [<logfile>]\tEnable Logging of headers (Default off)",
    "\t\t\t vorn_reader.log is used as default logfile",
    "\t-o <outfiles prefix>@<max_files>\t(Default vorn_reader.data:0)",
    "\t-p <protocol>\tOne of \"ketterow_start\" or \"ketterow_restore\"",
    "\t\t\t (Default drovecast_start)",
    "\t-f <dst host name>\t(Default vorn_reader)",
    "\t-q <dst path>\t(Default /vol/vorn_reader/vorn_reader)",
    "\t-n <dst host serial #>\t(Default vorn_reader)",
    "\t-O <Disable GRAK support>\t(Default enabled)",
    "\t-P <Pause between files>",
    "\t-m Specifies connection mode. It can be inet or inet6",
    "\t-v Print version information",
    "Note: 0 <max_files> implies unlimited",
};

int Usage()
{
    return rpl_print_lines(kapstrUsage);
}

/* ---- the command line ---- */

struct Arguments {
    std::string strLogFile;
    bool bKeySizeGiven = false;
    std::string strPasswordFile;
};

/* "-o <prefix>@<max>": the prefix up to the last '@', a limit of digits. */
bool AddPrefix(rpl_Session *s, const char *pstrArg)
{
    const char *pstrAt = strrchr(pstrArg, '@');
    if (pstrAt == nullptr || pstrAt == pstrArg || s->output_file_count >= RPL_MAX_PREFIXES) {
        return false;
    }
    const char *pstrLimit = pstrAt + 1;
    if (*pstrLimit == '\0' || strspn(pstrLimit, "0123456789") != strlen(pstrLimit) || strlen(pstrLimit) > 9) {
        return false;
    }
    s->output_file[s->output_file_count] = std::string(pstrArg, pstrAt);
    s->output_file_max[s->output_file_count] = static_cast<uint32_t>(strtoul(pstrLimit, nullptr, 10));
    ++s->output_file_count;
    return true;
}

/* <Host>:<path>, the host in brackets for an IPv6 address. */
bool SplitSource(rpl_Session *s, const std::string &strArg)
{
    size_t nColon;
    if (!strArg.empty() && strArg[0] == '[') {
        size_t nClose = strArg.find(']');
        if (nClose == std::string::npos || nClose + 1 >= strArg.size() || strArg[nClose + 1] != ':') {
            return false;
        }
        s->host = strArg.substr(1, nClose - 1);
        nColon = nClose + 1;
    } else {
        nColon = strArg.find(':');
        if (nColon == std::string::npos) {
            return false;
        }
        s->host = strArg.substr(0, nColon);
    }
    s->hulm = strArg.substr(nColon + 1);
    return !s->host.empty();
}

/*
 * A volume path: '/', a first component, '/', a volume name (a letter or
 * '_', then letters, digits and '_', at most 255), '/' and at least one
 * more character that is not a blank.
 */
bool VolumePathValid(const std::string &strPath)
{
    if (strPath.empty() || strPath[0] != '/') {
        return false;
    }
    size_t nSecond = strPath.find('/', 1);
    if (nSecond == std::string::npos) {
        return false;
    }
    size_t nStart = nSecond + 1;
    size_t nEnd = strPath.find('/', nStart);
    if (nEnd == std::string::npos || nEnd == nStart || nEnd - nStart > 255) {
        return false;
    }
    auto bLetter = [](char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_'; };
    if (!bLetter(strPath[nStart])) {
        return false;
    }
    for (size_t i = nStart + 1; i < nEnd; ++i) {
        if (!bLetter(strPath[i]) && !(strPath[i] >= '0' && strPath[i] <= '9')) {
            return false;
        }
    }
    return nEnd + 1 < strPath.size() && strPath[nEnd + 1] != ' ' && strPath[nEnd + 1] != '\t';
}

/* -> -1 to go on, else the exit status. */
int ParseOption(rpl_Session *s, Arguments *pa, int iOption, const char *pstrArg)
{
    switch (iOption) {
    case 'o':
        return AddPrefix(s, pstrArg) ? -1 : Usage();
    case 'p':
        if (rpl_parse_protocol(pstrArg, &s->cmd)) {
            return -1;
        }
        fprintf(stderr, "Invalid argument '%s' to -p option\n", vn_escape(std::string(pstrArg)).c_str());
        return kFailure;
    case 'l':
        pa->strLogFile = pstrArg;
        return -1;
    case 'f':
        s->dst_filer = pstrArg;
        return -1;
    case 'q':
        s->dst_path = pstrArg;
        return -1;
    case 'n':
        s->dst_nvramid = pstrArg;
        return -1;
    case 'O':
        s->grak = FALSE;
        return -1;
    case 'P':
        s->pause = TRUE;
        return -1;
    case 'v':
        printf("Version %s\n", kRplVersion);
        fflush(stdout);
        return kFailure;
    case 'c':
        s->compress = TRUE;
        return -1;
    case 'e':
        s->compress = TRUE;
        s->encrypt = TRUE;
        return -1;
    case 'x':
        s->encrypt = TRUE;
        return -1;
    case 'k':
        if (strcmp(pstrArg, "128") != 0 && strcmp(pstrArg, "192") != 0 && strcmp(pstrArg, "256") != 0) {
            fprintf(stderr, "Invalid key size argument '%s' to -k option\n", vn_escape(std::string(pstrArg)).c_str());
            return kFailure;
        }
        s->key_size = atoi(pstrArg);
        pa->bKeySizeGiven = true;
        return -1;
    case 'm':
        if (strcmp(pstrArg, "inet") == 0) {
            s->connection_mode = RPL_CONNECTION_MODE_INET;
        } else if (strcmp(pstrArg, "inet6") == 0) {
            s->connection_mode = RPL_CONNECTION_MODE_INET6;
        } else {
            return Usage();
        }
        return -1;
    case 'A':
        fprintf(stderr, "app transfer is allowed from windows machine only\n");
        return Usage();
    case 'Q':
        return rpl_parse_version(pstrArg, &s->wex_maj_version, &s->wex_min_version) ? -1 : Usage();
    case 'B':
        return rpl_parse_version(pstrArg, &s->wex_accepted_maj_version, &s->wex_accepted_min_version) ? -1 : Usage();
    case 'W':
        s->whole_volume = TRUE;
        return -1;
    case 'L':
        s->worm = TRUE;
        return -1;
    case 'N':
        s->null_output = TRUE;
        return -1;
    case 'a':
        s->announce = TRUE;
        return -1;
    case 'T':
        return -1;
    case 'E': /* the password file of the child mode; nothing outside it */
        pa->strPasswordFile = pstrArg;
        return -1;
    case 'h':
        s->app_child = TRUE;
        return -1;
    default:
        return Usage();
    }
}

/* -> -1 to go on, else the exit status. */
int ParseCommandLine(rpl_Session *s, Arguments *pa, int argc, char **argv)
{
    int iStatus = rpl_each_option(argc, argv, kOptions, kapstrSecretUsage,
                                  [&](int iOption, const char *pstrArg) { return ParseOption(s, pa, iOption, pstrArg); });
    if (iStatus >= 0) {
        return iStatus;
    }
    if (argc - optind != 1 || !SplitSource(s, argv[optind])) {
        return Usage();
    }
    if (s->cmd == RPLCMD_KTHULM && !VolumePathValid(s->dst_path)) {
        fprintf(stderr, "Invalid destination Path Supplied : %s \n", vn_escape(s->dst_path).c_str());
        return kFailure;
    }
    if (pa->bKeySizeGiven && !s->encrypt) {
        fprintf(stderr, "Please specify the encryption option \n");
        return Usage();
    }
    if (!rpl_check_request_texts(s)) {
        return kFailure;
    }
    if (s->output_file_count == 0) {
        s->output_file[0] = kDefaultPrefix;
        s->output_file_max[0] = 0;
        s->output_file_count = 1;
    }
    return -1;
}

/* ---- the password ---- */

bool PasswordAcceptable(const char *pstr, size_t n)
{
    if (n < kMinPassword) {
        fprintf(stderr, "The password must be a minimum of %zu characters\n", kMinPassword);
        return false;
    }
    size_t nPunct = 0, nDigits = 0;
    for (size_t i = 0; i < n; ++i) {
        unsigned char c = static_cast<unsigned char>(pstr[i]);
        nPunct += ispunct(c) ? 1 : 0;
        nDigits += (c >= '0' && c <= '9') ? 1 : 0;
    }
    if (nPunct * 10 < n * 2) {
        fprintf(stderr, "At least 20%% of password characters must be non-alphanumeric (like #, $, %%, &)\n");
        return false;
    }
    if (nDigits * 10 < n * 2) {
        fprintf(stderr, "At least 20%% of password characters must be base 10 digits (0-9)\n");
        return false;
    }
    return true;
}

/* The encryption password, asked until it passes the rules and is confirmed; kept in the session only. */
bool GetEncryptionPassword(rpl_Session *s)
{
    char acPassword[FCRYPT_MAX_PASSWORD + 1];
    char acConfirm[FCRYPT_MAX_PASSWORD + 1];
    size_t nPassword = 0, nConfirm = 0;
    bool bOk = false;
    for (;;) {
        if (!vn_read_secret_line("Enter the encryption password:", acPassword, &nPassword)) {
            break;
        }
        if (PasswordAcceptable(acPassword, nPassword)) {
            bOk = true;
            break;
        }
    }
    while (bOk) {
        if (!vn_read_secret_line("Confirm password:", acConfirm, &nConfirm)) {
            bOk = false;
            break;
        }
        if (nConfirm == nPassword && CRYPTO_memcmp(acConfirm, acPassword, nPassword) == 0) {
            break;
        }
        fprintf(stderr, "The passwords do not match\n");
    }
    if (bOk) {
        bOk = rpl_set_password(s, acPassword, nPassword);
    } else {
        fprintf(stderr, "Error reading from stdin\n");
    }
    OPENSSL_cleanse(acPassword, sizeof acPassword);
    OPENSSL_cleanse(acConfirm, sizeof acConfirm);
    return bOk;
}

/* ---- the run ---- */

/*
 * The header log: appended to, made 0600 when new.  A link at the path is
 * never followed (the reader often runs as root in a directory others can
 * write), and only a regular file is taken: a FIFO or device planted there
 * is refused without blocking on it.
 */
bool OpenLog(rpl_Session *s, const std::string &strPath)
{
    int iFd = open(strPath.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC, 0600);
    struct stat tStat {};
    bool bRegular = iFd < 0 || (fstat(iFd, &tStat) == 0 && S_ISREG(tStat.st_mode));
    if (!bRegular) {
        close(iFd);
        iFd = -1;
    }
    if (iFd >= 0) {
        fcntl(iFd, F_SETFL, O_APPEND);
    }
    FILE *p = iFd >= 0 ? fdopen(iFd, "a") : nullptr;
    if (p == nullptr) {
        fprintf(stderr, "Error opening %s: %s\n", strPath.c_str(), bRegular ? strerror(errno) : "not a regular file");
        if (iFd >= 0) {
            close(iFd);
        }
        return false;
    }
    s->logfile = p;
    return true;
}

const char *ProductWord(const rpl_Session *s)
{
    return s->cmd == RPLCMD_DVHULM ? "drovecast" : "ketterow";
}

/* Negotiation, stream, the last file finished and synced, then the acknowledgement. */
int Transfer(rpl_Session *s)
{
    if (!negotiate_src(s)) {
        return kFailure;
    }
    if (!s->grak) {
        printf("Warning: GRAK support NOT enabled. Do not use -O option for GRAK transfers.\n");
    }
    printf("Transfer started.\nUse '%s status' on source to monitor progress.\n", ProductWord(s));
    fflush(stdout);
    if (!get_rpl_stream(s)) {
        return s->quit_status >= 0 ? s->quit_status : kFailure;
    }
    if (!close_output_file(s) || !rpl_end_transfer(s)) {
        return kFailure;
    }
    printf("Transfer done.\nVerify by using '%s status' on filer.\n", ProductWord(s));
    fflush(stdout);
    if (!delete_checkpoint_file(s)) {
        fprintf(stderr, "unable to delete checkpoint file \n");
    }
    return 0;
}

int Run(rpl_Session *s, const Arguments &a)
{
    if (!IsValidAppTransfer(s)) {
        return kFailure;
    }
    if (s->encrypt && s->app_child) {
        /* The child mode asks nobody: the password is the -E file's first line, or empty. */
        if (!a.strPasswordFile.empty() && !vn_read_password_file(s, a.strPasswordFile.c_str())) {
            return kFailure;
        }
    } else if (s->encrypt && !GetEncryptionPassword(s)) {
        return kFailure;
    }
    /* A checkpoint of an interrupted run is taken over; its dump is touched only once the source accepts. */
    if (!ReadVornReaderCheckpointFile(s)) {
        return kFailure;
    }
    if (!s->restarting && !check_new_output_dump(s)) {
        return kFailure;
    }
    if (!connect_src(s) || (!s->restarting && !open_output_dump(s))) {
        return kFailure;
    }
    if (!a.strLogFile.empty() && !OpenLog(s, a.strLogFile)) {
        return kFailure;
    }
    if (!s->restarting && (s->compress || s->encrypt) && !init_vorn_comp_encr(s)) {
        return kFailure;
    }
    return Transfer(s);
}

/*
 * A new run that failed before the first block of the stream leaves no dump
 * behind: the file it created holds nothing a restart could use, and it would
 * make the same command fail with "already exists".  A run that recorded a
 * block keeps its files for the restart.
 */
void RemoveUnusedDump(rpl_Session *s)
{
    if (s->restarting || s->blk_num != 0 || s->checkpoints_taken != 0 || s->out.to_null || s->out.name.empty() ||
        s->out.file_num != 0) {
        return;
    }
    if (s->out.fd >= 0) {
        close(s->out.fd);
        s->out.fd = -1;
    }
    if (unlink(s->out.name.c_str()) != 0 && errno != ENOENT) {
        fprintf(stderr, "Error removing %s: %s\n", s->out.name.c_str(), strerror(errno));
    }
    s->out.name.clear();
}

} // namespace

int main(int argc, char **argv)
{
    rpl_Session s;
    s.reader = TRUE;
    s.accept_version = 4;
    s.current_version = 4;
    Arguments a;
    int iStatus = ParseCommandLine(&s, &a, argc, argv);
    if (iStatus < 0) {
        iStatus = Run(&s, a);
        if (iStatus != 0) {
            RemoveUnusedDump(&s);
        }
    }
    if (s.out.fd >= 0) {
        close(s.out.fd);
        s.out.fd = -1;
    }
    if (s.logfile != nullptr && fclose(s.logfile) != 0) {
        fprintf(stderr, "Error writing %s: %s\n", a.strLogFile.c_str(), strerror(errno));
    }
    s.logfile = nullptr;
    if (s.src_fd >= 0) {
        close(s.src_fd);
        s.src_fd = -1;
    }
    rpl_wipe_password(&s);
    return iStatus;
}
