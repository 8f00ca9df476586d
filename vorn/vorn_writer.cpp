/*
 * vorn_writer.cpp - the stream writer program: replays a transfer that
 * vorn_reader recorded.  It reads the dump files, waits on port 10566 for a
 * destination and serves it the recorded stream as its source would,
 * resuming at a writer checkpoint when the destination asks for a restart.
 *
 *   vorn_writer [options] <list of paths>      (dump prefixes, up to 20)
 *
 * Run order: command line; the first dump file opened and every prefix's
 * files counted; the decryption password when the dump is encrypted (the
 * password and every file's tag are checked before anything listens or is
 * sent); listening; negotiation; the stream; the destination's
 * acknowledgement; only then the checkpoints removed.
 *
 * Exit status: 0 when the destination acknowledged a complete stream whose
 * last file's tag was valid, for -v and for q at a pause prompt; 1 for -P
 * with more than one path; 2 when the standard input ends at a prompt; 255
 * for every failure, which keeps the writer checkpoints.
 *
 * With -p ketterow_restore the writer plays the filer of a restore: it
 * serves only a restore that asks for the filer path given with -q <path>
 * (by default vorn_reader's default destination path,
 * /vol/vorn_reader/vorn_reader); any other gets the refusal of a source the
 * filer does not have, and the peer is named on the standard error.
 *
 * With -h (the application-restore child mode) the negotiation runs on the
 * standard input descriptor, whatever it is connected to, the dump is the
 * one named after the requested source path's leaf under each prefix, and
 * the password comes from the first line of the -E file.
 */
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <getopt.h>
#include <openssl/crypto.h>
#include <string>
#include <unistd.h>

#include "checkpoint.h"
#include "coding.h"
#include "dumpfile.h"
#include "secretline.h"
#include "streamcheck.h"
#include "streamproto.h"
#include "toolcli.h"

namespace {

constexpr int kFailure = kRplFailure;
constexpr const char kOptions[] = "haiOLAWPp:q:E:Q:v";

const char *const kapstrUsage[] = {
    "Usage: vorn_writer [options] <list of paths>",
    "Options:",
    "\t-O <Transfer from a Data Torvik system>",
    "\t-p <protocol>\t\"ketterow_start\" or \"ketterow_restore\" (Default ketterow_start)",
    "\t-A Enable application backup and restore (for restore ,argument to -o is directory instead of file.App "
    "backup restore is supported only on windows with vorn)",
    "\t-P <Pause between files>",
};

const char *const kapstrSecretUsage[] = {
    "Usage: vorn_writer [options] <list of paths>",
    "Options:",
    "\t-p <protocol>\tOne of \"drovecast_init\", \"ketterow_start\"",
    "\t\t\tor \"ketterow_restore\" (Default drovecast_init)",
    "\t-O <Disable GRAK support>\t(Default enabled)",
    "\t-W <enable Whole Volume support>\t(Default off)",
    "\t-L <enable WORM support>\t(Default off)",
    "\t-P <Pause between files>",
    "\t-Q <WEX stream version>\tIn format major.minor (Default 0.0)",
};

int Usage()
{
    return rpl_print_lines(kapstrUsage);
}

struct Arguments {
    std::string strPasswordFile;
};

/* -> -1 to go on, else the exit status. */
int ParseOption(rpl_Session *s, Arguments *pa, int iOption, const char *pstrArg)
{
    switch (iOption) {
    case 'p':
        if (rpl_parse_protocol(pstrArg, &s->cmd)) {
            return -1;
        }
        fprintf(stderr, "Invalid argument '%s' to -p option\n", vn_escape(std::string(pstrArg)).c_str());
        return kFailure;
    case 'q':
        s->dst_path = pstrArg;
        return -1;
    case 'O':
        s->grak = FALSE;
        return -1;
    case 'P':
        s->pause = TRUE;
        return -1;
    case 'i':
        s->inflate = TRUE;
        return -1;
    case 'a':
        s->announce = TRUE;
        return -1;
    case 'A':
        fprintf(stderr, "app transfer is allowed from windows machine only\n");
        return Usage();
    case 'v':
        printf("Version %s\n", kRplVersion);
        fflush(stdout);
        return 0;
    case 'h':
        s->app_child = TRUE;
        return -1;
    case 'E':
        pa->strPasswordFile = pstrArg;
        return -1;
    case 'W':
    case 'L':
        return -1;
    case 'Q': {
        uint32_t ulMajor = 0, ulMinor = 0;
        return rpl_parse_version(pstrArg, &ulMajor, &ulMinor) ? -1 : Usage();
    }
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
    const int nPaths = argc - optind;
    if (nPaths < 1 || nPaths > RPL_MAX_PREFIXES) {
        return Usage();
    }
    if (s->pause && nPaths > 1) {
        fprintf(stderr, "Only one directory allowed with -P option\n");
        return 1;
    }
    for (int i = 0; i < nPaths; ++i) {
        s->input_file[i] = argv[optind + i];
        s->input_file_max[i] = 1;
    }
    s->input_file_count = nPaths;
    return -1;
}

const char *ProductWord(const rpl_Session *s)
{
    return s->cmd == RPLCMD_DVHULM ? "drovecast" : "ketterow";
}

/* The decryption password: asked once, no rules, no confirmation. */
bool AskPassword(rpl_Session *s)
{
    char acPassword[FCRYPT_MAX_PASSWORD + 1];
    size_t n = 0;
    bool bOk = vn_read_secret_line("Enter the decryption password:", acPassword, &n);
    if (!bOk) {
        fprintf(stderr, "Error reading from stdin\n");
    }
    bOk = bOk && rpl_set_password(s, acPassword, n);
    OPENSSL_cleanse(acPassword, sizeof acPassword);
    return bOk;
}

/* The report of a failed replay: the last header sent. */
void ReportFailure(const rpl_Session *s)
{
    WexHeaderFieldsT f;
    WexHeaderReadFields(s->cur_hdr_block, VN_BLOCK_SIZE, &f);
    printf("\nFailure Header/Inode Info: ");
    printf("\t hdr (%05d): hdr_type = %d flags = 0x%02x, attr_flags = 0x%02x\n",
           static_cast<int32_t>(s->cur_hdr_blk), s->cur_hdr, f.ulFlags, f.ulAttributeTypes);
    printf("\t inum=%d gen=%d \n", static_cast<int32_t>(f.ulInode), static_cast<int32_t>(f.ulGeneration));
    fflush(stdout);
}

int Replay(rpl_Session *s)
{
    if (!negotiate_dst(s)) {
        return s->quit_status >= 0 ? s->quit_status : kFailure;
    }
    if (!s->grak) {
        printf("Warning: GRAK support NOT enabled. Do not use -O option for GRAK transfers.\n");
    }
    printf("Transfer started.\nUse '%s status' on source to monitor progress.\n", ProductWord(s));
    fflush(stdout);
    if (!send_rpl_stream(s)) {
        if (s->quit_status >= 0) {
            return s->quit_status;
        }
        ReportFailure(s);
        return kFailure;
    }
    if (s->cur_hdr != VN_HDR_END_OF_STREAM) {
        printf("Transfer completed without end stream header. Aborting transfer. (Missing input files?)\n");
        fflush(stdout);
        return kFailure;
    }
    /* Every file's tag was checked before its first block went out, the last one's again at its end. */
    if (!rpl_get_ack(s)) {
        return kFailure;
    }
    printf("Transfer done.\nVerify by using '%s status' on destination.\n", ProductWord(s));
    fflush(stdout);
    if (!close_input_file(s)) {
        return kFailure;
    }
    if (!delete_checkpoint_file(s)) {
        fprintf(stderr, "unable to delete checkpoint files \n");
    }
    return 0;
}

int Run(rpl_Session *s, const Arguments &a)
{
    if (s->app_child) {
        /* The password comes from the file (none without it); the dump is chosen by the request. */
        if (!a.strPasswordFile.empty() && !vn_read_password_file(s, a.strPasswordFile.c_str())) {
            return kFailure;
        }
        sleep(1);
        s->client_fd = dup(STDIN_FILENO);
        if (s->client_fd < 0) {
            fprintf(stderr, "No connection on the standard input: %s\n", strerror(errno));
            return kFailure;
        }
        return Replay(s);
    }
    bool bEncrypted = false;
    if (!vn_first_input_encrypted(s, &bEncrypted)) {
        return kFailure;
    }
    if (bEncrypted && !AskPassword(s)) {
        return kFailure;
    }
    if (!open_input_dump(s) || !listen_for_connect(s)) {
        return s->quit_status >= 0 ? s->quit_status : kFailure;
    }
    return Replay(s);
}

} // namespace

int main(int argc, char **argv)
{
    rpl_Session s;
    s.reader = FALSE;
    s.accept_version = 0;
    s.current_version = 4;
    Arguments a;
    int iStatus = ParseCommandLine(&s, &a, argc, argv);
    if (iStatus < 0) {
        iStatus = Run(&s, a);
    }
    close_input_dump_and_src(&s);
    rpl_wipe_password(&s);
    return iStatus;
}
