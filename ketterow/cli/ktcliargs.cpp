/*
 * ktcliargs.cpp - the argument parsers of the command-line tool: the
 * location split, the options and operands of abort, status, release,
 * restore and destinations (which fill the process-wide state), and help
 * and diag, which answer by themselves.  A rejected command line prints its
 * message and the command's usage on the standard error.
 */
#include "ketterow.h"

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <unistd.h>

#include "mem.h"
#include "net.h"
#include "strbase.h"
#include "sysbase.h"
#include "trace.h"
#include "wexerror.h"

// Turns the words of a command line into the process-wide state that the commands read, or, for
// help and diag, straight into the printed answer. Where a command has options they are scanned
// first, which leaves optind at the first operand; the operands are then copied into the globals.
// release, help and diag scan no options and go by argc, which counts the command word. An
// argument parser returns FALSE only after printing to the standard error, and by then some
// globals may already be set, so the state is complete only after TRUE.
KT_TRACE_MODULE("KTCLIARG")

namespace {

/* help's topics, in matching order: the shortest word and the text printed. */
struct TopicS {
    const char *pstrName;
    long lMinimum;
    const char *pstrText;
};

const char *const gpstrAbortHelp = "ketterow abort [-h] <dstfiler>:<dsthulm>\n";
const char *const gpstrStatusHelp = "ketterow status [-l] [<system_path>]\n"
                                    "        where <system_path> is\n"
                                    "        <primary_path>\n"
                                    "        or <secondary_filer>:<secondary_hulm>\n";
const char *const gpstrReleaseHelp = "ketterow release <primary_hulm> <secondary_filer>:<secondary_hulm>\n";
const char *const gpstrDestinationsHelp = "ketterow destinations [<primary_hulm>]\n";
const char *const gpstrHelpUsage = "usage:\nketterow help <command>\n";
const char *const gpstrDiagUsage = "usage:\nketterow diag <err_num>\n";
const char *const gpstrRestoreUsage = "usage:\nketterow restore\t[-c] [-s <snapname>] [-k <n>] [-m <inet | inet6>] "
                                      "-S <secondary_filer>:<secondary_hulm> <primary_hulm>\n";

// The first match wins, and the minimum lengths keep similar names apart. "re" matches neither
// release nor restore, because three characters are compared and the word's terminator differs
// from the third letter; "rel" and "res" each select one. In the same way "d" selects nothing,
// "de" destinations and "di" diag.
const TopicS gatTopics[] = {
    {"abort", 1, gpstrAbortHelp},
    {"status", 2, gpstrStatusHelp},
    {"release", 3, gpstrReleaseHelp},
    {"restore", 3, "ketterow restore [-s <snapname>] [-k <n>] -S <secondary_filer>:<secondary_hulm> <primary_hulm>\n"},
    {"destinations", 2, gpstrDestinationsHelp},
    {"help", 1, gpstrHelpUsage},
    {"service", 2, KETTEROW_SERVICE_USAGE},
    {"diag", 2, gpstrDiagUsage},
};

// Gives the process-wide state a copy of its own in the default pool, so that Replace can free it
// later. Null stays null.
char *Dup(const char *pstr)
{
    return pstr != nullptr ? StrDuplicateIntoPool(pstr, MemGetDefaultPoolId()) : nullptr;
}

// Takes over pstrNew and frees the string held before, so *ppstr must be null or a pool string,
// never a literal or a pointer into argv. Passing null just clears the variable.
void Replace(char **ppstr, char *pstrNew)
{
    if (*ppstr != nullptr) {
        MemFree(*ppstr);
    }
    *ppstr = pstrNew;
}

// Returns FALSE every time, so that a parser can print its usage and reject the command line in
// one return statement.
BooleanT Usage(const char *pstrHelp)
{
    fprintf(stderr, "usage:\n%s", pstrHelp);
    return FALSE;
}

// optopt holds the character that the scanner has just rejected, so this must be called before
// another scan.
void InvalidOption()
{
    fprintf(stderr, "Invalid option '%c'\n", optopt);
}

void InvalidStatusOption()
{
    fprintf(stderr, "status: Invalid option - %c\n", optopt);
}

/* Scans a command whose only option is the flag pstrFlag; FALSE (after fnInvalid's message) at another option. */
bool ScanFlag(int argc, char **argv, const char *pstrFlag, BooleanT *pbFlag, void (*fnInvalid)())
{
    // The scan position is global; resetting it makes the scan begin at the start of this argv.
    // When the loop ends, optind is the index of the first operand, and the callers depend on
    // that.
    optind = 0;
    int iOption;
    while ((iOption = GetOption(argc, argv, pstrFlag)) != -1) {
        // pstrFlag is a single letter, so whatever differs from it is an option this command does
        // not have. A flag seen before the bad option stays set.
        if (iOption != pstrFlag[0]) {
            fnInvalid();
            return false;
        }
        *pbFlag = TRUE;
    }
    return true;
}

/* One unsigned decimal number of at most 32 bits, nothing else. */
bool ParseThrottle(const char *pstrText, unsigned long *pulValue)
{
    // An empty text would pass the loop below without one digit being looked at and count as 0.
    if (pstrText == nullptr || *pstrText == '\0') {
        return false;
    }
    unsigned long long ullValue = 0;
    for (const char *p = pstrText; *p != '\0'; ++p) {
        if (*p < '0' || *p > '9') {
            return false;
        }
        ullValue = ullValue * 10 + static_cast<unsigned long long>(*p - '0');
        // Checked after every digit, so the value is at most 0xFFFFFFFF before each multiplication
        // and the 64-bit sum cannot overflow. "4294967295" is accepted; "4294967296" fails at its
        // last digit and leaves *pulValue untouched.
        if (ullValue > 0xFFFFFFFFULL) {
            return false;
        }
    }
    *pulValue = static_cast<unsigned long>(ullValue);
    return true;
}

/* The operand's characters in decimal, hex and octal, for the trace of a restore target. */
void TraceTarget(const char *pstrTarget)
{
    for (const char *p = pstrTarget; *p != '\0'; ++p) {
        // Without the cast a negative char would be widened with its sign, and the byte 0xC3 would
        // appear as 0xffffffc3. An 'A' is traced as 65, 0x41 and 0101.
        auto c = static_cast<unsigned char>(*p);
        TraceMessageInline(20, 0, eTraceLevelVerbose, "target char %u 0x%02x 0%03o", c, c, c);
    }
}

// Maps the value set by -m to the address family for the lookup; a mode that is neither of the two
// asks for no particular family.
short Family(unsigned long ulMode)
{
    return ulMode == KETTEROW_CONNECTION_INET6 ? NET_AF_INET6
           : ulMode == KETTEROW_CONNECTION_INET ? NET_AF_INET
                                                : NET_AF_UNSPEC;
}

/* restore's options in the order given; FALSE (after the message) at the first that is rejected. */
bool RestoreOptions(int argc, char **argv)
{
    int iOption;
    while ((iOption = GetOption(argc, argv, "s:S:k:m:c")) != -1) {
        switch (iOption) {
        case 'S':
            // -S may be given more than once and the last one counts. KetterowParseLocation
            // overwrites its outputs without freeing them, so the earlier strings have to be
            // released first.
            Replace(&gpstrFiler, nullptr);
            Replace(&gpstrHulm, nullptr);
            if (!KetterowParseLocation(&gpstrFiler, &gpstrHulm, optarg)) {
                fprintf(stderr, "No ':' in '-S %s': the filer and its path are given as <secondary_filer>:<secondary_hulm>\n",
                        optarg);
                return false;
            }
            // The path must fit the restore's request block: 1023 bytes pass, 1024 are rejected.
            if (strlen(gpstrHulm) > static_cast<size_t>(KETTEROW_MAX_PATH_BYTES)) {
                fputs("Secondary pathname is too long (Max 1023 bytes)\n", stderr);
                return false;
            }
            break;
        case 'c':
            gbUseRestoreCompression = TRUE;
            break;
        case 'k':
            // A rejected number leaves gulThrottle as it was.
            if (!ParseThrottle(optarg, &gulThrottle)) {
                fprintf(stderr, "Invalid throttle value '%s'\n", optarg);
                return false;
            }
            break;
        case 'm':
            if (strcmp(optarg, "inet6") == 0) {
                gulConnectionMode = KETTEROW_CONNECTION_INET6;
            } else if (strcmp(optarg, "inet") == 0) {
                gulConnectionMode = KETTEROW_CONNECTION_INET;
            } else {
                fprintf(stderr, "Invalid connection mode '%s'\n", optarg);
                return false;
            }
            break;
        case 's':
            /* The request block holds at most 255 bytes of a snapshot name. */
            if (strlen(optarg) > static_cast<size_t>(KETTEROW_MAX_SNAPSHOT_BYTES)) {
                fputs("Snapshot name is too long (Max 255 bytes)\n", stderr);
                return false;
            }
            Replace(&gpstrSnapshot, Dup(optarg));
            TraceMessageInline(21, 0, eTraceLevelVerbose, "Snapname is '%s'", gpstrSnapshot);
            break;
        default:
            InvalidOption();
            return false;
        }
    }
    return true;
}

/* restore's operand and appliance; FALSE (after the message) when one is rejected. */
bool RestoreTargets(int argc, char **argv)
{
    // Has to run after RestoreOptions, which sets optind, the appliance and the connection mode.
    // The name lookup waits until here so that -m takes effect whether it stands before or after
    // -S.
    if (optind >= argc) {
        fputs("No primary path\n", stderr);
        return false;
    }
    if (argc - optind > 1) {
        fputs("Too many arguments\n", stderr);
        return false;
    }
    const char *pstrTarget = argv[optind];
    if (strlen(pstrTarget) > static_cast<size_t>(KETTEROW_MAX_PATH_BYTES)) {
        fputs("Primary pathname too long (Max 1023 bytes)\n", stderr);
        return false;
    }
    Replace(&gpstrDestinationFiler, Dup(SysLocalMachineName()));
    Replace(&gpstrDestinationHulm, Dup(pstrTarget));
    TraceTarget(pstrTarget);

    // Null means that -S was not given at all. "-S :/path" gives an empty string instead, which
    // passes this test and goes on to the lookup.
    if (gpstrFiler == nullptr) {
        fputs("No filer given: name it with -S <secondary_filer>:<secondary_hulm>\n", stderr);
        return false;
    }
    goAddressList = ListNewFromPool(NET_ADDRESS_MAGIC, MemGetDefaultPoolId());
    // Cleared so that the message below cannot report a value left over from some earlier call.
    errno = 0;
    if (goAddressList == nullptr || !NetGetHostAddress(goAddressList, gpstrFiler, Family(gulConnectionMode))) {
        /* The resolver says nothing through errno: name the failure rather than print "Success". */
        int iError = errno != 0 ? errno : *gpstrFiler == '\0' ? EINVAL : ENXIO;
        fprintf(stderr, "Invalid filer name '%s': %s (%ld)\n", gpstrFiler, strerror(iError), static_cast<long>(iError));
        return false;
    }
    if (gpstrHulm == nullptr || *gpstrHulm == '\0') {
        fputs("Invalid hulm name\n", stderr);
        return false;
    }
    if (*gpstrDestinationHulm == '\0') {
        fputs("Invalid destination name\n", stderr);
        return false;
    }
    return true;
}

} // namespace

// Both results are new pool strings that overwrite the pointers without freeing what they held, so
// a caller that may have set them before must release them first. On FALSE *ppstrFiler is left
// alone, but *ppstrHulm is still set.
BooleanT KetterowParseLocation(char **ppstrFiler, char **ppstrHulm, const char *pstrText)
{
    const char *pstrColon = nullptr;
    std::string strFiler;
    if (pstrText[0] == '[') {
        const char *pstrClose = strchr(pstrText, ']');
        // The search starts at the ']', so colons inside the brackets do not split the text.
        // "[fe80::1]:/vol" has its separator at index 9; 9 - 2 = 7 characters from index 1 give
        // "fe80::1", and the path is "/vol".
        pstrColon = pstrClose != nullptr ? strchr(pstrClose, ':') : nullptr;
        if (pstrColon != nullptr) {
            /* Between the '[' and the character before the ':' (normally the ']'). */
            strFiler.assign(pstrText + 1, static_cast<size_t>(pstrColon - pstrText) - 2);
        }
    } else {
        // Without brackets the first colon separates and later ones belong to the path: "srv:/a:b"
        // gives "srv" and "/a:b".
        pstrColon = strchr(pstrText, ':');
        if (pstrColon != nullptr) {
            strFiler.assign(pstrText, static_cast<size_t>(pstrColon - pstrText));
        }
    }
    if (pstrColon == nullptr) {
        *ppstrHulm = Dup(pstrText);
        return FALSE;
    }
    *ppstrFiler = Dup(strFiler.c_str());
    *ppstrHulm = Dup(pstrColon + 1);
    return TRUE;
}

BooleanT KetterowParseArgsAbort(int argc, char **argv)
{
    // The order matters: ScanFlag sets optind, the comparison makes sure that an operand exists,
    // and only then is argv[optind] read. A location without a colon also ends in the usage text.
    if (!ScanFlag(argc, argv, "h", &gbHard, InvalidOption) || optind >= argc ||
        !KetterowParseLocation(&gpstrDestinationFiler, &gpstrDestinationHulm, argv[optind])) {
        return Usage(gpstrAbortHelp);
    }
    return TRUE;
}

BooleanT KetterowParseArgsStatus(int argc, char **argv)
{
    if (!ScanFlag(argc, argv, "l", &gbLong, InvalidStatusOption)) {
        return Usage(gpstrStatusHelp);
    }
    // The operand is kept whole, colon included, because it may be a plain path or a filer with a
    // path. Without one, gpstrHulm stays as it was.
    if (optind < argc) {
        Replace(&gpstrHulm, Dup(argv[optind]));
    }
    return TRUE;
}

BooleanT KetterowParseArgsRelease(int argc, char **argv)
{
    // The command word and exactly two operands. No options are scanned, so a word starting with
    // '-' is taken as an operand.
    if (argc != 3) {
        return Usage(gpstrReleaseHelp);
    }
    Replace(&gpstrHulm, Dup(argv[1]));
    if (!KetterowParseLocation(&gpstrDestinationFiler, &gpstrDestinationHulm, argv[2])) {
        return Usage(gpstrReleaseHelp);
    }
    return TRUE;
}

BooleanT KetterowParseArgsDestinations(int argc, char **argv)
{
    if (!ScanFlag(argc, argv, "s", &gbSnapshots, InvalidOption)) {
        return Usage(gpstrDestinationsHelp);
    }
    // optind is already past the options, so only operands are counted: none or one is accepted.
    if (argc - optind > 1) {
        fputs("Extra arguments specified\n", stderr);
        return Usage(gpstrDestinationsHelp);
    }
    if (optind < argc) {
        Replace(&gpstrHulm, Dup(argv[optind]));
    }
    return TRUE;
}

BooleanT KetterowParseArgsRestore(int argc, char **argv)
{
    optind = 0;
    // The second call is made only if all options were accepted. Whichever of the two fails has
    // printed its own message, and the usage follows it.
    if (RestoreOptions(argc, argv) && RestoreTargets(argc, argv)) {
        return TRUE;
    }
    fputs(gpstrRestoreUsage, stderr);
    if (goAddressList != nullptr) {
        ObjRelease(goAddressList);
    }
    return FALSE;
}

BooleanT KetterowParseArgsHelp(int argc, char **argv)
{
    if (argc != 2) {
        fputs(gpstrHelpUsage, stderr);
        return FALSE;
    }
    // The topic may be shortened and in either case, as KetterowWordMatches allows; the text goes
    // to the standard error like the usage texts.
    for (const TopicS &t : gatTopics) {
        if (KetterowWordMatches(argv[1], t.pstrName, t.lMinimum)) {
            fputs(t.pstrText, stderr);
            return TRUE;
        }
    }
    fprintf(stderr, "ketterow primary: unrecognized command \"%s\"\n", argv[1]);
    return FALSE;
}

BooleanT KetterowParseArgsDiag(int argc, char **argv)
{
    if (argc != 2) {
        fputs(gpstrDiagUsage, stderr);
        return FALSE;
    }
    // strtol stops at the first character that is not a digit, so "12x" is looked up as 12, while
    // "abc" gives 0 and is rejected below together with negative numbers.
    long lNumber = strtol(argv[1], nullptr, 10);
    if (lNumber <= 0) {
        fprintf(stderr, "\nketterow diag: invalid err_num \"%s\"\n", argv[1]);
        return FALSE;
    }
    GrakErrorO ptRow = WexGetErrorInfo(lNumber);
    // A positive number without a row gets a message of its own, apart from text that is no usable
    // number.
    if (ptRow == nullptr) {
        fprintf(stderr, "\nketterow diag: No diagnostics for err_num \"%s\"\n", argv[1]);
        return FALSE;
    }
    const std::pair<const char *, const char *> atFields[] = {
        {"\nType:", ptRow->pstrSeverity},
        {"\nMessage:", ptRow->pstrMessage},
        {"\nPossible Cause:", ptRow->pstrCause},
        {"\nPossible Action To Take:", ptRow->pstrAction},
    };
    for (const auto &[pstrLabel, pstrText] : atFields) {
        // A row may lack some of its fields; these are left out together with their labels.
        if (pstrText != nullptr && *pstrText != '\0') {
            printf("%s\n\t%s\n", pstrLabel, pstrText);
        }
    }
    return TRUE;
}
