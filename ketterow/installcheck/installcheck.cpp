/*
 * installcheck.cpp - the installation check: the home and its libraries,
 * the database, temporary and trace directories and their space, the
 * framework and the listener, the NDMP agent's login and extension
 * handshake, the transfer port's negotiation and the mounted file systems.
 */
#include "installcheck.h"

#include <arpa/inet.h>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <string>
#include <sys/socket.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include "cfg.h"
#include "coding.h"
#include "context.h"
#include "dirscan.h"
#include "file.h"
#include "filetmp.h"
#include "fsysexclude.h"
#include "getoption.h"
#include "indxdb.h"
#include "ktrelrec.h"
#include "mem.h"
#include "msgapi.h"
#include "msgtypes.h"
#include "msgwait.h"
#include "ndmppassword.h"
#include "net.h"
#include "path.h"
#include "procapi.h"
#include "security.h"
#include "sysbase.h"
#include "trace.h"
#include "tracefile.h"
#include "xdr.h"

// InstallCheckMain runs the checks in a fixed order and turns their results into one verdict line
// and one exit status. The Validate functions print their own lines and return a BooleanT; a
// failed one does not stop the next, except that the NDMP and WEX probes need ValidateServices to
// have succeeded, and that a bad command line or home skips them all. Both probes try the IPv6 and
// then the IPv4 loopback address, and one success is enough. An NDMP failure alone only gives a
// warning. ValidateServices shares the listener's address and a death flag with the message
// handler ProcessDied.
KT_TRACE_MODULE("INSTCHK ")

const InstallCheckClassT gasRequiredClasses[] = {{0x2050, 2}, {0, 0}};
BooleanT gbFull = FALSE;

namespace {

// Set by ValidateServices and compared by ProcessDied, which tests for null because there is no
// address until then.
MsgAddressO goListenerAddress = nullptr;
bool gbListenerDied = false;
// Set once the process manager has accepted this program; InstallCheckMain then has to sign off
// with the exit status.
bool gbRegistered = false;

/* A MemFree'd string of the base library. */
struct PoolText {
    // Owned by this object and filled through its address by the library's getters. Callers set it
    // back to null when a getter fails, so that the destructor does not free a value the failed
    // call may have left.
    char *p = nullptr;
    ~PoolText()
    {
        if (p != nullptr) {
            MemFree(p);
        }
    }
    PoolText() = default;
    PoolText(const PoolText &) = delete;
    PoolText &operator=(const PoolText &) = delete;
};

/* The probes' time limit in seconds. */
long ProbeTimeout()
{
    // Preset to the default, so the outcome of the lookup need not be tested. A configured zero or
    // negative limit also gives the default, since it would leave the probes no time at all.
    long lSeconds = INSTALLCHECK_TIMEOUT_DEFAULT;
    CfgGetInteger(&lSeconds, INSTALLCHECK_TIMEOUT_FILE, INSTALLCHECK_TIMEOUT_STANZA, INSTALLCHECK_TIMEOUT_KEY,
                  INSTALLCHECK_TIMEOUT_DEFAULT);
    return lSeconds > 0 ? lSeconds : INSTALLCHECK_TIMEOUT_DEFAULT;
}

/* stat of a path: 0 missing, 1 a directory, 2 something else. */
int DirectoryState(const char *pstrPath)
{
    // stat follows symbolic links, so a link to a directory gives 1. Any failure gives 0, a lack
    // of permission on the way included.
    struct stat tStat {};
    if (stat(pstrPath, &tStat) != 0) {
        return 0;
    }
    return S_ISDIR(tStat.st_mode) ? 1 : 2;
}

/* The lines of one configured directory; TRUE when it exists as a directory. */
bool ReportDirectory(const char *pstrPath, const char *pstrWhat)
{
    if (pstrPath == nullptr || *pstrPath == '\0') {
        printf("Failed to locate Ketterow %s directory\n", pstrWhat);
        return false;
    }
    printf("Ketterow %s directory: '%s'\n", pstrWhat, pstrPath);
    switch (DirectoryState(pstrPath)) {
    case 0:
        printf("Ketterow %s directory does not exist\n", pstrWhat);
        return false;
    case 2:
        printf("Ketterow %s directory is not a directory\n", pstrWhat);
        return false;
    default:
        return true;
    }
}

// Called by DirScanDirect for each entry of the home's lib directory, with the ValidateLibT as
// cookie. It returns TRUE even after a mismatch, so that the scan goes on and each differing
// library gets its line; the failure is collected in bFailed.
BooleanT CheckLibrary(const char *pstrRoot, const char *pstrName, void *pCookie)
{
    auto *ptLib = static_cast<ValidateLibT *>(pCookie);
    if (strcmp(pstrName, ".") == 0 || strcmp(pstrName, "..") == 0) {
        return TRUE;
    }
    std::string strOurs = std::string(pstrRoot) + "/" + pstrName;
    struct stat tOurs {};
    if (stat(strOurs.c_str(), &tOurs) != 0 || S_ISDIR(tOurs.st_mode)) {
        return TRUE;
    }
    std::string strSystem = std::string(ptLib->pstrSystemDirectory) + "/" + pstrName;
    struct stat tSystem {};
    // Links are followed on both sides, so the sizes of the real files are compared; the contents
    // are not read.
    if (stat(strSystem.c_str(), &tSystem) != 0) {
        printf("   Library '%s' is not in '%s'\n", pstrName, ptLib->pstrSystemDirectory);
        ptLib->bFailed = TRUE;
    } else if (static_cast<int64_t>(tSystem.st_size) != static_cast<int64_t>(tOurs.st_size)) {
        printf("   Library '%s' in '%s' is a different size to the one in '%s'\n", pstrName,
               ptLib->pstrSystemDirectory, pstrRoot);
        ptLib->bFailed = TRUE;
    }
    return TRUE;
}

/* ---- space ------------------------------------------------------------------------- */

struct SpaceS {
    // Tells whether t holds figures. ValidateSpace must test it before comparing file system ids,
    // since an unread entry has the id 0.
    bool bRead = false;
    SysDiskSpaceT t{};
};

SpaceS ReadSpace(const char *pstrPath)
{
    SpaceS tSpace;
    if (pstrPath == nullptr || *pstrPath == '\0') {
        return tSpace;
    }
    std::string strPath = pstrPath;
    // Takes off one trailing slash, so '/data/tmp/' is asked as '/data/tmp'. The length test keeps
    // '/' from becoming empty.
    if (strPath.size() > 1 && strPath.back() == '/') {
        strPath.pop_back();
    }
    tSpace.bRead = SysGetDiskSpace(&tSpace.t, strPath.c_str()) != FALSE;
    return tSpace;
}

unsigned long long Mb(const SpaceS &t)
{
    // Units of 1,048,576 bytes, rounded down: 1,572,864 bytes give 1. A negative figure gives 0
    // instead of wrapping to a huge unsigned number.
    return t.t.llFreeSpace > 0 ? static_cast<unsigned long long>(t.t.llFreeSpace) / 1048576ULL : 0ULL;
}

/* ---- services -------------------------------------------------------------------------- */

/* A death notice of the listener from the process manager ends the wait for its reply. */
MsgWaitResultE ProcessDied(MsgMessageO oMessage, void *)
{
    MsgAddressO oManager = nullptr;
    // The sender is compared with the process manager's own address, so that a notice from another
    // process cannot end the wait. If that address cannot be built, the notice is ignored as well.
    bool bFromManager = MsgCreateAddress(&oManager, SysLocalMachineName(), MSG_PROC_ID_PROCESS_MANAGER) &&
                        MsgIsFrom(oMessage, oManager);
    if (oManager != nullptr) {
        ObjRelease(oManager);
    }
    if (!bFromManager) {
        TraceMessageInline(10, 0, eTraceLevelAlways, "Death notice ignored: not from the process manager");
        return eMsgWaitResultHandled;
    }
    PmgrProcessDiedO oDied = nullptr;
    if (!MsgGetObject(&oDied, oMessage, PMGR_PROCESS_DIED_MAGIC)) {
        return eMsgWaitResultHandled;
    }
    // The address inside the notice is checked for its type before it is compared. The comparison
    // has to be finished before oDied is released, since the address is reached through it.
    bool bListener = ObjCheckType(oDied->oAddress, MSG_ADDRESS_MAGIC) && goListenerAddress != nullptr &&
                     MsgAddressEqual(oDied->oAddress, goListenerAddress);
    ObjRelease(oDied);
    if (!bListener) {
        return eMsgWaitResultHandled;
    }
    TraceMessageInline(11, 0, eTraceLevelAlways, "The listener died");
    // The flag outlives the wait: ValidateServices reads it to reject even a reply that came in,
    // while the error result ends the wait before its time limit.
    gbListenerDied = true;
    return eMsgWaitResultError;
}

/* ---- NDMP ---------------------------------------------------------------------------------- */

/* The header's error, else the body's first word (every reply body here starts with its error). */
long ReplyError(NdmpMessageO oReply)
{
    // A missing reply, header or body counts as a decoding error, so that it cannot be taken for
    // the 0 of success. The header is looked at first because a reply with an error there need not
    // have a body.
    if (oReply == nullptr || oReply->oHeader == nullptr) {
        return NDMP_XDR_DECODE_ERR;
    }
    if (oReply->oHeader->lError != 0) {
        return oReply->oHeader->lError;
    }
    if (oReply->oBody == nullptr) {
        return NDMP_XDR_DECODE_ERR;
    }
    return static_cast<NdmpGenericReplyS *>(oReply->oBody)->lError;
}

/* Overwrites a secret before it is freed. */
void Wipe(char *pstr)
{
    // explicit_bzero is used because a compiler may drop a plain memset on memory that is about to
    // be freed. The length comes from strlen, so the string must still be intact and terminated.
    if (pstr != nullptr) {
        explicit_bzero(pstr, strlen(pstr));
    }
}

/* ---- Wex --------------------------------------------------------------------------------- */

long RemainingMs(const timespec &tDeadline)
{
    // The monotonic clock, also used by DeadlineAfter, is not moved when the system time is set
    // during a probe.
    timespec tNow {};
    clock_gettime(CLOCK_MONOTONIC, &tNow);
    // With a deadline of 12.1 s and a clock at 10.6 s this is 2000 - 500 = 1500 ms. A passed
    // deadline gives 0, because poll would take a negative timeout as a wait without end.
    long lMs = (tDeadline.tv_sec - tNow.tv_sec) * 1000L + (tDeadline.tv_nsec - tNow.tv_nsec) / 1000000L;
    return lMs > 0 ? lMs : 0;
}

timespec DeadlineAfter(long lSeconds)
{
    timespec t {};
    clock_gettime(CLOCK_MONOTONIC, &t);
    t.tv_sec += lSeconds;
    return t;
}

/* Waits for the socket to be ready for eEvents within the deadline. */
bool WaitReady(int iFd, short sEvents, const timespec &tDeadline)
{
    for (;;) {
        pollfd tPoll{iFd, sEvents, 0};
        // The remaining time is worked out anew on each round, so signals that interrupt poll
        // cannot stretch the limit. A hang-up or socket error also counts as ready; the caller's
        // next send, recv or getsockopt then reports it.
        int iReady = poll(&tPoll, 1, static_cast<int>(RemainingMs(tDeadline)));
        if (iReady > 0) {
            return true;
        }
        if (iReady == 0 || errno != EINTR) {
            return false;
        }
    }
}

bool ConnectWithin(int iFd, const sockaddr *ptAddress, socklen_t tLength, long lSeconds)
{
    if (connect(iFd, ptAddress, tLength) == 0) {
        return true;
    }
    // The socket is non-blocking, so EINPROGRESS is the normal answer. After EINTR the connection
    // attempt also goes on in the background, and both cases are waited for in the same way.
    if (errno != EINPROGRESS && errno != EINTR) {
        return false;
    }
    if (!WaitReady(iFd, POLLOUT, DeadlineAfter(lSeconds))) {
        TraceMessageInline(30, 0, eTraceLevelNormal, "Connect timed out after %ld seconds", lSeconds);
        return false;
    }
    // Writable only means that the attempt has ended. SO_ERROR tells how: 0 for connected,
    // otherwise the error, such as a refused connection.
    int iError = 0;
    socklen_t tErrorLength = sizeof iError;
    return getsockopt(iFd, SOL_SOCKET, SO_ERROR, &iError, &tErrorLength) == 0 && iError == 0;
}

bool SendWord(int iFd, uint32_t ulWord, long lSeconds)
{
    // The word travels as four bytes, lowest first: 1 is sent as 01 00 00 00. One deadline covers
    // all four, however many pieces the socket accepts them in.
    unsigned char ab[4];
    kt::PutLe32(ab, ulWord);
    timespec tDeadline = DeadlineAfter(lSeconds);
    size_t nSent = 0;
    while (nSent < sizeof ab) {
        if (!WaitReady(iFd, POLLOUT, tDeadline)) {
            return false;
        }
        // Without MSG_NOSIGNAL a peer that has closed the connection could end this program by
        // SIGPIPE before it prints its verdict.
        ssize_t n = send(iFd, ab + nSent, sizeof ab - nSent, MSG_NOSIGNAL);
        // A socket reported ready may still refuse the data. The loop then goes back to waiting
        // under the same deadline.
        if (n < 0 && (errno == EINTR || errno == EAGAIN)) {
            continue;
        }
        if (n <= 0) {
            return false;
        }
        nSent += static_cast<size_t>(n);
    }
    return true;
}

/* Exactly 4 bytes within the time limit, decoded. */
bool ReceiveWord(int iFd, long *plValue, long lSeconds)
{
    unsigned char ab[4];
    timespec tDeadline = DeadlineAfter(lSeconds);
    size_t nGot = 0;
    while (nGot < sizeof ab) {
        if (!WaitReady(iFd, POLLIN, tDeadline)) {
            TraceMessageInline(31, 0, eTraceLevelNormal, "No answer within %ld seconds", lSeconds);
            return false;
        }
        // Asks only for the bytes still missing, so the start of a later answer stays in the
        // socket. A return of 0 means the peer closed before the word was complete and counts as
        // failure.
        ssize_t n = recv(iFd, ab + nGot, sizeof ab - nGot, 0);
        if (n < 0 && (errno == EINTR || errno == EAGAIN)) {
            continue;
        }
        if (n <= 0) {
            return false;
        }
        nGot += static_cast<size_t>(n);
    }
    return InstallCheckDecodeWord(plValue, ab, nGot) != FALSE;
}

/* The answer to the command word; FALSE with its line printed. */
bool SendCommand(int iFd, const char *pstrLabel, long lSeconds)
{
    if (!SendWord(iFd, static_cast<uint32_t>(INSTALLCHECK_WEX_COMMAND), lSeconds)) {
        printf("   %s :       Failed to send WEX command\n", pstrLabel);
        return false;
    }
    long lValue = 0;
    if (!ReceiveWord(iFd, &lValue, lSeconds)) {
        printf("   %s       : Failed to receive WEX commad response\n", pstrLabel);
        return false;
    }
    // The server has to echo the command word; another value is printed as received, with its
    // sign.
    if (lValue != INSTALLCHECK_WEX_COMMAND) {
        printf("   %s       : Invalid WEX command response (%ld) received\n", pstrLabel, lValue);
        return false;
    }
    return true;
}

// Complaints about the exclusion list go to the trace, so they do not appear among the lines of
// the report.
void ExclusionWarning(const char *pstrText, void *)
{
    TraceMessageInline(40, 0, eTraceLevelNormal, "%s", pstrText);
}

/*
 * A text from another process or the mount table as one printable line:
 * control characters (and DEL) become \xNN, so a peer's answer or a mount
 * point's name can neither end a line nor steer the terminal.
 */
std::string Printable(const char *pstr)
{
    std::string str;
    // Read as unsigned char: as signed values, bytes from 0x80 up would be negative and fall under
    // the test for control characters, which would break up UTF-8 names. They pass unchanged here.
    // A newline becomes the four characters \x0A, which with the terminator fill the five bytes of
    // ac.
    for (const unsigned char *p = reinterpret_cast<const unsigned char *>(pstr); *p != '\0'; ++p) {
        if (*p < 0x20 || *p == 0x7F) {
            char ac[5];
            snprintf(ac, sizeof ac, "\\x%02X", *p);
            str += ac;
        } else {
            str += static_cast<char>(*p);
        }
    }
    return str;
}

std::string OrNull(const char *pstr)
{
    return pstr != nullptr ? Printable(pstr) : std::string("(null)");
}

} // namespace

BooleanT InstallCheckDecodeWord(long *plValue, const unsigned char *pb, size_t n)
{
    kt::KtReader tReader(pb, n);
    int32_t lWord = 0;
    // Accepts exactly four bytes, lowest first and signed: FF FF FF FF gives -1. The value is read
    // into a local and stored only on success, so the caller's variable keeps its content on
    // failure. The fuzz target traps if another length is ever accepted.
    if (plValue == nullptr || n != 4 || !tReader.Le32Signed(&lWord) || !tReader.AtEnd()) {
        return FALSE;
    }
    *plValue = lWord;
    return TRUE;
}

BooleanT ValidateLibraries(const char *pstrHome)
{
    std::string strLib = std::string(pstrHome) + "/lib";
    if (DirectoryState(strLib.c_str()) != 1) {
        /* The programs of this layout find their libraries through their run path. */
        printf("Ketterow library directory '%s' is not present, the programs use their run path\n", strLib.c_str());
        return TRUE;
    }
    // Carries the directory to compare with into CheckLibrary and the collected failure back out.
    // pstrHome must not be null, which InstallCheckMain has checked before the call.
    ValidateLibT tLib{INSTALLCHECK_SYSTEM_LIBRARY_DIRECTORY, FALSE};
    if (!DirScanDirect(strLib.c_str(), CheckLibrary, &tLib)) {
        TraceMessageInline(1, 0, eTraceLevelNormal, "Failed to scan '%s'", strLib.c_str());
    }
    return tLib.bFailed ? FALSE : TRUE;
}

BooleanT ValidateDatabase()
{
    PoolText tPath;
    // A failed lookup is turned into null, for which ReportDirectory prints its 'Failed to locate'
    // line and returns false.
    if (!DbGetHomeDir(&tPath.p)) {
        tPath.p = nullptr;
    }
    return ReportDirectory(tPath.p, "database") ? TRUE : FALSE;
}

BooleanT ValidateTmp()
{
    PoolText tPath;
    tPath.p = FileGetTmpDir();
    return ReportDirectory(tPath.p, "temporary") ? TRUE : FALSE;
}

BooleanT ValidateTrace()
{
    // With tracing off there is no directory to ask for, so the check passes without a line.
    if (!TraceEnabled()) {
        return TRUE;
    }
    PoolText tPath;
    if (!TraceGetHomeDir(&tPath.p)) {
        tPath.p = nullptr;
    }
    return ReportDirectory(tPath.p, "trace") ? TRUE : FALSE;
}

BooleanT ValidateSpace()
{
    bool bTracing = TraceEnabled() != FALSE;
    PoolText tTmpPath;
    PoolText tDbPath;
    PoolText tTracePath;
    tTmpPath.p = FileGetTmpDir();
    if (!DbGetHomeDir(&tDbPath.p)) {
        tDbPath.p = nullptr;
    }
    if (bTracing && !TraceGetHomeDir(&tTracePath.p)) {
        tTracePath.p = nullptr;
    }
    SpaceS tTmp = ReadSpace(tTmpPath.p);
    SpaceS tDb = ReadSpace(tDbPath.p);
    // Without tracing the entry stays unread, which by itself removes the trace directory from
    // each comparison and line below.
    SpaceS tTrace = bTracing ? ReadSpace(tTracePath.p) : SpaceS{};

    // Directories on the same file system share one line, since their free space is the same
    // space. Both figures must have been read, or two unread entries with the id 0 would look like
    // one volume.
    bool bDbOnTmp = tTmp.bRead && tDb.bRead && tTmp.t.lFsId == tDb.t.lFsId;
    bool bTraceOnTmp = tTrace.bRead && tTmp.bRead && tTrace.t.lFsId == tTmp.t.lFsId;
    // Tested only when neither directory is already grouped with the temporary one; if both are,
    // the first branch covers all three.
    bool bTraceOnDb = !bDbOnTmp && !bTraceOnTmp && tTrace.bRead && tDb.bRead && tTrace.t.lFsId == tDb.t.lFsId;

    // With ids 5 for temporary and database and 9 for trace, only bDbOnTmp is true: one joint line
    // with the temporary directory's figures, then one for the trace. A directory whose space
    // could not be read gets no line, and the function still returns TRUE, so space is reported
    // but not judged.
    if (bDbOnTmp && bTraceOnTmp) {
        printf("Ketterow Database, Temporary and Trace directories have  %ld%% space left (%lluMb)\n",
               tTmp.t.lPercent, Mb(tTmp));
    } else if (bDbOnTmp) {
        printf("Ketterow Database and Temporary directories have %ld%% space left (%lluMb)\n", tTmp.t.lPercent,
               Mb(tTmp));
        if (tTrace.bRead) {
            printf("Ketterow Trace directory has %ld%% space left (%lluMb)\n", tTrace.t.lPercent, Mb(tTrace));
        }
    } else if (bTraceOnTmp) {
        printf("Ketterow Temporary and Trace directories have %ld%% space left (%lluMb)\n", tTmp.t.lPercent,
               Mb(tTmp));
        if (tDb.bRead) {
            printf("Ketterow Database directory has %ld%% space left (%lluMb)\n", tDb.t.lPercent, Mb(tDb));
        }
    } else if (bTraceOnDb) {
        if (tTmp.bRead) {
            printf("Ketterow Temporary directory has %ld%% space left (%lluMb)\n", tTmp.t.lPercent, Mb(tTmp));
        }
        printf("Ketterow Database and Trace directories have %ld%% space left (%lluMb)\n", tDb.t.lPercent, Mb(tDb));
    } else {
        if (tTmp.bRead) {
            printf("Ketterow Temporary directory has %ld%% space left (%lluMb)\n", tTmp.t.lPercent, Mb(tTmp));
        }
        if (tDb.bRead) {
            printf("Ketterow Database directory has %ld%% space left (%lluMb)\n", tDb.t.lPercent, Mb(tDb));
        }
        if (tTrace.bRead) {
            printf("Ketterow Trace directory has %ld%% space left (%lluMb)\n", tTrace.t.lPercent, Mb(tTrace));
        }
    }
    return TRUE;
}

BooleanT ValidateServices()
{
    // Registering with the process manager is itself the test of the service: if it fails, nothing
    // further can be asked.
    if (!ProcInitializeTags(OBJ_TAG_LIST_START, static_cast<long>(PROC_TAG_TRACE_FILE), "ktinstallcheck",
                            static_cast<long>(PROC_TAG_TRACE_LEVEL), 4L, static_cast<long>(PROC_TAG_TITLE),
                            "Ketterow Install Check", static_cast<long>(PROC_TAG_NAME), "Ketterow Install Check",
                            static_cast<long>(PROC_TAG_USE_TRACE_NAME), 1L, OBJ_TAG_END)) {
        printf("Ketterow service is not running\n");
        return FALSE;
    }
    // Set at once, so that the early returns below still lead to the sign-off in InstallCheckMain.
    gbRegistered = true;
    printf("Ketterow service is running\n");
    if (!MsgCreateAddress(&goListenerAddress, SysLocalMachineName(), INSTALLCHECK_LISTENER_PROCESS_ID)) {
        printf("Ketterow listener is not running\n");
        return FALSE;
    }
    // The death notice is asked for and its handler installed before the request goes out, so a
    // listener that dies while it is being asked ends the wait early.
    ProcInformOnDeath(goListenerAddress);
    MsgWaitAddHandler(PMGR_PROCESS_DIED_MSG, ProcessDied, nullptr);

    auto *oRequest = static_cast<KtHulmStatusRequestO>(KtRecNew(KT_HULM_STATUS_REQUEST_MAGIC));
    void *oReply = nullptr;
    long lSeconds = ProbeTimeout();
    // The flag is read twice: before the request, to save waiting for a listener known to be dead,
    // and after it, because the notice may arrive during the exchange. && keeps this order.
    bool bAnswered = oRequest != nullptr && !gbListenerDied &&
                     MsgWaitInterchangeTimeoutInternal(&oReply, goListenerAddress, KT_HULM_STATUS_REQUEST_MSG,
                                                       oRequest, KT_HULM_STATUS_REPLY_MSG, KT_HULM_STATUS_REPLY_MAGIC,
                                                       lSeconds) &&
                     !gbListenerDied;
    if (oRequest != nullptr) {
        ObjRelease(oRequest);
    }
    if (oReply != nullptr) {
        ObjRelease(oReply);
    }
    if (!bAnswered) {
        TraceMessageInline(20, 0, eTraceLevelAlways, "No status reply from the listener within %ld seconds", lSeconds);
        printf("Ketterow listener is not running\n");
        return FALSE;
    }
    printf("Ketterow listener is running\n");
    return TRUE;
}

BooleanT SetExtension(NdmpChannelO oChannel)
{
    NdmpMessageO oReply = nullptr;
    // Only the success of this query matters here; the list in the reply is not looked at. oReply
    // is released and set to null before the second exchange uses it.
    if (!NdmpMessageInterchange(&oReply, oChannel, 0x10A /* CONFIG_GET_EXT_LIST */, nullptr)) {
        TraceMessageInline(50, 0, eTraceLevelNormal, "CONFIG_GET_EXT_LIST failed");
        return FALSE;
    }
    long lError = ReplyError(oReply);
    ObjRelease(oReply);
    oReply = nullptr;
    if (lError != 0) {
        TraceMessageInline(51, lError, eTraceLevelNormal, "CONFIG_GET_EXT_LIST error %ld", lError);
        return FALSE;
    }

    NdmpConfigSetExtListRequestO oRequest = nullptr;
    if (!ObjCreate(&oRequest, NdmpConfigSetExtListRequestS, NDMP_CONFIG_SET_EXT_LIST_REQUEST_MAGIC,
                   NDMP_CONFIG_SET_EXT_LIST_REQUEST_DESCRIPTOR, nullptr, MemGetDefaultPoolId())) {
        return FALSE;
    }
    oRequest->oClassList = ListNewFromPool(NDMP_CLASS_VERSION_MAGIC, MemGetDefaultPoolId());
    bool bBuilt = oRequest->oClassList != nullptr;
    // Walks the table up to the entry with class 0, so a further class needs only a row before
    // that one. With the present table one entry is sent, 0x2050 in version 2. The first failure
    // clears bBuilt, which ends the loop and keeps the request from being sent.
    for (const InstallCheckClassT *pt = gasRequiredClasses; bBuilt && pt->ulClass != 0; ++pt) {
        NdmpClassVersionO oClass = nullptr;
        bBuilt = ObjCreate(&oClass, NdmpClassVersionS, NDMP_CLASS_VERSION_MAGIC, NDMP_CLASS_VERSION_DESCRIPTOR,
                           nullptr, MemGetDefaultPoolId()) != FALSE;
        if (bBuilt) {
            oClass->ulClassId = static_cast<int32_t>(pt->ulClass);
            oClass->ulClassVersion = static_cast<int32_t>(pt->ulVersion);
            bBuilt = ListPushLastItem(oRequest->oClassList, &oClass) != FALSE;
            // Whatever the push leaves in oClass is released here, so an entry the list did not
            // take over is not lost.
            if (oClass != nullptr) {
                ObjRelease(oClass);
            }
        }
    }
    /* The version 2 tables of the extension class. */
    const NdmpMessageDefinitionT *ptMessages = gatNdmpSnapMessagesV2;
    const XdrObjectDefinitionT *ptObjects = gatNdmpSnapObjectsV2;
    bool bSent = bBuilt && NdmpMessageInterchange(&oReply, oChannel, 0x109 /* CONFIG_SET_EXT_LIST */, oRequest);
    ObjRelease(oRequest);
    if (!bSent) {
        TraceMessageInline(52, 0, eTraceLevelNormal, "CONFIG_SET_EXT_LIST failed");
        return FALSE;
    }
    lError = ReplyError(oReply);
    ObjRelease(oReply);
    if (lError != 0) {
        TraceMessageInline(53, lError, eTraceLevelNormal, "CONFIG_SET_EXT_LIST error %ld", lError);
        return FALSE;
    }
    // The message tables are added only after the server has accepted the class, so a refused
    // extension leaves the channel as it was.
    return NdmpChannelAddExtension(oChannel, ptMessages, ptObjects);
}

BooleanT CheckNdmp(long lPort, const char *pstrAccount, const char *pstrStoredPassword, short sFamily,
                   const char **ppstrText, BooleanT bShowDetails)
{
    const char *pstrHost = sFamily == NET_AF_INET6 ? "::1" : "127.0.0.1";
    NdmpO oNdmp = nullptr;
    NdmpChannelO oChannel = nullptr;
    const char *pstrText = nullptr;
    // Each step needs the one before it, so the chain stops at the first failure and pstrText
    // names that step. All branches meet at the clean-up below. The text handed back is a literal
    // and must not be freed.
    if (!NdmpInitialize(&oNdmp, nullptr)) {
        pstrText = "Failed to initialize NDMP interface";
    } else if (!NdmpChannelConnect(&oChannel, oNdmp, pstrHost, lPort, sFamily)) {
        pstrText = "Failed to connect to NDMP Server";
    } else if (!NdmpConfigGetServerInfo(oChannel)) {
        pstrText = "Failed to get host server information";
    } else if (NdmpPasswordIsLocked(pstrStoredPassword)) {
        // A locked account ends the probe before the password is decrypted or a login is tried.
        pstrText = "Ndmp account is locked";
    } else {
        char *pstrPassword = nullptr;
        // A missing stored password or account skips the calls that would need it and ends in the
        // same 'Failed to get authorized by server' as a refused login.
        bool bDecrypted = pstrStoredPassword != nullptr &&
                          SecurityDecryptPassword(&pstrPassword, pstrStoredPassword, NDMP_PASSWORD_KEY);
        /* MD5 with the challenge the server-information query fetched: the password never travels. */
        bool bLoggedIn = bDecrypted && pstrAccount != nullptr &&
                         NdmpConnectClientAuthRequest(oChannel, pstrAccount, pstrPassword, NDMP_AUTH_TYPE_MD5);
        // The plain password is wiped and freed right after the login attempt, whatever its
        // result, so none of the later exchanges runs with it in memory.
        Wipe(pstrPassword);
        if (pstrPassword != nullptr) {
            MemFree(pstrPassword);
        }
        if (!bLoggedIn) {
            pstrText = "Failed to get authorized by server";
        } else if (!NdmpConfigGetServerInfo(oChannel)) {
            pstrText = "Failed to get host server information";
        } else if (!NdmpConfigGetHostInfo(oChannel)) {
            pstrText = "Failed to get host information";
        } else if (!SetExtension(oChannel)) {
            pstrText = "Failed to set Ketterow extension";
        } else {
            if (bShowDetails) {
                printf("   Vendor     : %s\n", OrNull(NdmpConfigGetVendor(oChannel)).c_str());
                printf("   Product    : %s\n", OrNull(NdmpConfigGetProduct(oChannel)).c_str());
                printf("   Version    : %s\n", OrNull(NdmpConfigGetVersion(oChannel)).c_str());
                printf("   Host       : %s\n", OrNull(NdmpConfigGetHostName(oChannel)).c_str());
                printf("   Host Id    : %s\n", OrNull(NdmpConfigGetHostID(oChannel)).c_str());
                printf("   OS Type    : %s\n", OrNull(NdmpConfigGetOSType(oChannel)).c_str());
                printf("   OS Version : %s\n", OrNull(NdmpConfigGetOSVersion(oChannel)).c_str());
            }
            pstrText = "Ndmp Server is responding correctly";
        }
    }
    // The channel was opened on oNdmp, so it is closed before that object is released.
    if (oChannel != nullptr) {
        NdmpChannelDisconnect(&oChannel);
    }
    if (oNdmp != nullptr) {
        ObjRelease(oNdmp);
    }
    *ppstrText = pstrText;
    // The result is derived from the text itself: whoever rewords the success message has to
    // change it in both places, or a good server counts as failed.
    return strcmp(pstrText, "Ndmp Server is responding correctly") == 0 ? TRUE : FALSE;
}

BooleanT ValidateNdmp()
{
    long lPort = INSTALLCHECK_NDMP_DEFAULT_PORT;
    CfgGetInteger(&lPort, "ketterow.cfg", "NDMP", "Listen Port", INSTALLCHECK_NDMP_DEFAULT_PORT);
    PoolText tAccount;
    PoolText tPassword;
    if (!CfgGetString(&tAccount.p, "ketterow.cfg", "NDMP", "Account", nullptr)) {
        tAccount.p = nullptr;
    }
    if (!CfgGetString(&tPassword.p, NDMP_PASSWORD_FILE, NDMP_PASSWORD_TITLE, NDMP_PASSWORD_KEYWORD, nullptr)) {
        tPassword.p = nullptr;
    }
    printf("Ketterow NDMP interface on port %ld:\n", lPort);
    /* Every connect, greeting and exchange of the library ends within the probes' limit. */
    XdrSetReplyTimeout(ProbeTimeout());
    const char *pstrV6 = nullptr;
    const char *pstrV4 = nullptr;
    // Both families are tried even if the first succeeds, since each gets its own line. The
    // details are printed on the IPv4 pass only when the IPv6 pass failed, so a server that
    // answers on both does not show them twice.
    BooleanT bV6 = CheckNdmp(lPort, tAccount.p, tPassword.p, NET_AF_INET6, &pstrV6, TRUE);
    BooleanT bV4 = CheckNdmp(lPort, tAccount.p, tPassword.p, NET_AF_INET, &pstrV4, bV6 ? FALSE : TRUE);
    XdrSetReplyTimeout(0);
    printf("   IPV6       : %s\n", pstrV6);
    printf("   IPV4       : %s\n", pstrV4);
    return bV6 || bV4 ? TRUE : FALSE;
}

BooleanT CheckWex(int iFamily)
{
    const char *pstrLabel = iFamily == AF_INET6 ? "IPV6" : "IPV4";
    long lSeconds = ProbeTimeout();
    // Non-blocking, because the time limits of ConnectWithin, SendWord and ReceiveWord depend on
    // connect, send and recv returning at once.
    int iFd = socket(iFamily, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (iFd < 0) {
        printf("   %s       : Failed to create socket\n", pstrLabel);
        return FALSE;
    }
    sockaddr_storage tAddress{};
    socklen_t tLength = 0;
    bool bAddress = false;
    if (iFamily == AF_INET6) {
        auto *pt = reinterpret_cast<sockaddr_in6 *>(&tAddress);
        pt->sin6_family = AF_INET6;
        pt->sin6_port = htons(INSTALLCHECK_WEX_PORT);
        bAddress = inet_pton(AF_INET6, "::1", &pt->sin6_addr) == 1;
        tLength = sizeof *pt;
    } else {
        auto *pt = reinterpret_cast<sockaddr_in *>(&tAddress);
        pt->sin_family = AF_INET;
        pt->sin_port = htons(INSTALLCHECK_WEX_PORT);
        bAddress = inet_pton(AF_INET, "127.0.0.1", &pt->sin_addr) == 1;
        tLength = sizeof *pt;
    }
    BooleanT bPassed = FALSE;
    long lValue = 0;
    // Version out, version in, command out, command in, stopping at the first step that fails.
    // Each wait has its own limit: at 10 seconds, the connect and the four words may take up to 50
    // seconds per family.
    if (!bAddress) {
        printf("   %s       : Failed to create host address\n", pstrLabel);
    } else if (!ConnectWithin(iFd, reinterpret_cast<sockaddr *>(&tAddress), tLength, lSeconds)) {
        printf("   %s       : Failed to connect to WEX server\n", pstrLabel);
    } else if (!SendWord(iFd, static_cast<uint32_t>(INSTALLCHECK_WEX_VERSION_WORD), lSeconds)) {
        printf("   %s       : Failed to send WEX version\n", pstrLabel);
    } else if (!ReceiveWord(iFd, &lValue, lSeconds)) {
        printf("   %s       : Failed to receive WEX version data\n", pstrLabel);
    } else if (lValue != INSTALLCHECK_WEX_VERSION) {
        printf("   %s       : Bad version (%ld) received\n", pstrLabel, lValue);
    } else if (SendCommand(iFd, pstrLabel, lSeconds)) {
        printf("   %s       : Wex Server is responding correctly\n", pstrLabel);
        bPassed = TRUE;
    }
    close(iFd);
    return bPassed;
}

BooleanT ValidateWex()
{
    printf("Ketterow WEX interface on port %d:\n", INSTALLCHECK_WEX_PORT);
    BooleanT bV6 = CheckWex(AF_INET6);
    BooleanT bV4 = CheckWex(AF_INET);
    return bV6 || bV4 ? TRUE : FALSE;
}

BooleanT ValidateVolumes(const char *pstrHome)
{
    printf("Validating filesystems:\n");
    // If the list cannot be created, null is passed on to PathUnixMountPoints and no exclusion
    // file is read.
    ListO oExclude = ListNewFromPool(OBJ_STRING_MAGIC, MemGetDefaultPoolId());
    if (oExclude != nullptr) {
        std::string strList = std::string(pstrHome) + "/etc/file-system-exclude.txt";
        FSysExcludeBuildList(oExclude, strList.c_str(), ExclusionWarning, nullptr);
    }
    ListO oMounts = nullptr;
    if (!PathUnixMountPoints(&oMounts, oExclude)) {
        TraceMessageInline(60, 0, eTraceLevelNormal, "The mount table cannot be read");
    }
    for (ListNodeO oNode = oMounts != nullptr ? oMounts->oFirst : nullptr; oNode != nullptr; oNode = oNode->oNext) {
        auto *oMount = static_cast<PathKtMountPointO>(oNode->oData);
        // These strings own the buffers behind pstrName and pstrSpecial and have to live until the
        // printf of this round.
        std::string strName = OrNull(oMount->pstrName);
        std::string strSpecial = OrNull(oMount->pstrSpecial);
        const char *pstrName = strName.c_str();
        const char *pstrSpecial = strSpecial.c_str();
        switch (oMount->lType) {
        case PATH_MOUNT_SPECIAL:
            printf("   Mount point %s (%s) is a special mount, unsuitable for backup\n", pstrName, pstrSpecial);
            break;
        case PATH_MOUNT_NFS:
            printf("   Mount point %s (%s) is a remote mount, unsuitable for backup\n", pstrName, pstrSpecial);
            break;
        case PATH_MOUNT_EXCLUDED:
            printf("   Mount point %s (%s) is an excluded mount, unsuitable for backup\n", pstrName, pstrSpecial);
            break;
        case PATH_MOUNT_UNDER_UNSUPPORTED:
            printf("   Mount point %s (%s) is an unsuitable mount (mounted under special, remote or excluded mount "
                   "point), unsuitable for backup\n",
                   pstrName, pstrSpecial);
            break;
        // Whatever is not special, remote, excluded or mounted below such a mount is reported as
        // suitable.
        default:
            printf("   Mount point %s (%s) is suitable for backup\n", pstrName, pstrSpecial);
            break;
        }
    }
    if (oMounts != nullptr) {
        ObjRelease(oMounts);
    }
    if (oExclude != nullptr) {
        ObjRelease(oExclude);
    }
    return TRUE;
}

int InstallCheckMain(int argc, char **argv)
{
    // Unbuffered, so each line is visible while a later probe is still waiting and is not lost if
    // the program is ended there.
    setvbuf(stdout, nullptr, _IONBF, 0);
    if (!ContextInitialize()) {
        printf("\nCheck Failed\n\n");
        return INSTALLCHECK_EXIT_FAILED;
    }
    TraceToFile("ktinstallcheck.log");
    TraceSetLevel(static_cast<TraceLevelE>(4));

    bool bFailed = false;
    bool bWarning = false;
    bool bArgumentsOk = true;
    int iOption = 0;
    while ((iOption = GetOption(argc, argv, "f")) != -1) {
        if (iOption == 'f') {
            gbFull = TRUE;
        } else {
            printf("Invalid option '%c'\n", optopt);
            bArgumentsOk = false;
            break;
        }
    }
    if (bArgumentsOk && optind < argc) {
        printf("Too many arguments\n");
        bArgumentsOk = false;
    }
    if (!bArgumentsOk) {
        printf("ktinstallcheck [-f]\n");
        bFailed = true;
    }

    PoolText tHome;
    if (!bFailed) {
        // The checks below build paths from this string, so null and empty are both turned away
        // here.
        if (!PathGetRegisteredHomeDir(&tHome.p) || tHome.p == nullptr || *tHome.p == '\0') {
            printf("No Ketterow home directory\n");
            bFailed = true;
        } else {
            printf("Ketterow home directory: '%s'\n", tHome.p);
            int iState = DirectoryState(tHome.p);
            if (iState == 0) {
                printf("Ketterow home directory does not exist\n");
                bFailed = true;
            } else if (iState == 2 || chdir(tHome.p) != 0) {
                printf("Ketterow home directory is not a directory\n");
                bFailed = true;
            }
        }
        if (!bFailed) {
            // The call stands before '|| bFailed', so each check runs and prints its lines even
            // after an earlier failure; with the operands swapped, the first failure would silence
            // the rest.
            bFailed = !ValidateLibraries(tHome.p);
            bFailed = !ValidateDatabase() || bFailed;
            bFailed = !ValidateTmp() || bFailed;
            bFailed = !ValidateTrace() || bFailed;
            bFailed = !ValidateSpace() || bFailed;
            if (ValidateServices()) {
                // Kept apart from bFailed: an NDMP server that does not answer only leads to a
                // warning, while the WEX probe after it can fail the whole check.
                bWarning = !ValidateNdmp();
                bFailed = !ValidateWex() || bFailed;
            } else {
                bFailed = true;
                printf("Ketterow Wex Server not tested\n");
                printf("Ketterow NDMP Server not tested\n");
            }
            // Informational only: its result is not used, and it runs even when the services are
            // down.
            ValidateVolumes(tHome.p);
        }
    }
    // A failure outranks a warning, so the warning status is given only if nothing failed.
    int iStatus = INSTALLCHECK_EXIT_SUCCEEDED;
    if (bFailed) {
        printf("\nCheck Failed\n\n");
        iStatus = INSTALLCHECK_EXIT_FAILED;
    } else if (bWarning) {
        printf("\nCheck had Warnings\n\n");
        iStatus = INSTALLCHECK_EXIT_WARNINGS;
    } else {
        printf("\nCheck Succeeded\n\n");
    }
    fflush(stdout);
    // Only a program that was registered signs off. The other ways here, such as wrong arguments
    // or an unusable home, did not reach ValidateServices.
    if (gbRegistered) {
        /* ProcCleanup would fold the warning status into 1. */
        ProcRelease(iStatus);
    }
    return iStatus;
}
