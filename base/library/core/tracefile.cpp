/*
 * tracefile.cpp - trace files and dump files (formats in tracefile.h).
 *
 * Owns the trace-file writer (the trace callback while a file is open), the
 * rotation of files by line count with their deletion after "Files to
 * Keep", the banner at the top of every file, starting crushbox on each
 * closed file, and dumps of trace buffers.  The records and buffers
 * themselves belong to trace.cpp.
 *
 * The per-process state is the sTrace sub-record of the process context:
 * tFd (the open file, -1 for none), pstrFormat (the printf pattern of the
 * file names in the trace directory, '%' of the name doubled), pstrPath
 * (the open file), lIndex (the next file number), lCount, lLines, lKeep and
 * bUseTessTime.  pstrFormat and pstrPath are malloc'ed: the file is closed
 * at the very end of the context release, after the memory pools are gone.
 *
 * A closed file is first renamed to a name of its own (so a file opened
 * again under the same name is never touched by the compression of the old
 * one), then crushbox is started on it, detached (a double fork, so no
 * zombie is left), with execv of <home>/bin/crushbox, /dev/null as its
 * standard streams and every other descriptor closed.  The archive of
 * "name.ext" is "name.bin" (of "name" without extension "name.bin"); an
 * older archive of that name is replaced.
 */
#include "tracefile.h"

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <string>
#include <sys/stat.h>
#include <sys/utsname.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

#include "cfg.h"
#include "context.h"
#include "mem.h"
#include "path.h"
#include "sysbase.h"
#include "sysinternal.h"
#include "timeconv.h"

using ktsys::CopyToPool;
using ktsys::RetryEintr;

namespace {

constexpr long kMinLinesPerFile = 1000;
constexpr size_t kPathLimit = TRACE_FILE_PATH_LIMIT;
constexpr long kRecordHeader = static_cast<long>(sizeof(TraceMessageHeaderT));
constexpr int kMaxDumpNamesTried = 100000;

/* The compress tool for the open file, fixed when tracing to a file starts. */
std::string &CrushboxProgram()
{
    static std::string *pstr = new std::string;
    return *pstr;
}

bool gbSynchronous = false;
unsigned long gulClosedCount = 0;
unsigned long gulDumpCounter = 0;

QuillboxContextTraceS &State()
{
    return gtQbContext.sTrace;
}

void SetText(char **ppstrField, const std::string *pstrValue)
{
    free(*ppstrField);
    *ppstrField = pstrValue != nullptr ? strdup(pstrValue->c_str()) : nullptr;
}

/* Tracing disabled for the lifetime of the object, the previous setting restored after. */
class TraceQuiet {
public:
    TraceQuiet() : m_bWas(TraceSetDisabled(TRUE)) {}
    ~TraceQuiet() { TraceSetDisabled(m_bWas); }
    TraceQuiet(const TraceQuiet &) = delete;
    TraceQuiet &operator=(const TraceQuiet &) = delete;

private:
    BooleanT m_bWas;
};

std::string Take(char *pstrText)
{
    std::string str = pstrText != nullptr ? pstrText : "";
    if (pstrText != nullptr) {
        MemFree(pstrText);
    }
    return str;
}

std::string EscapePercent(const std::string &strText)
{
    std::string strOut;
    for (char c : strText) {
        strOut += c;
        if (c == '%') {
            strOut += '%';
        }
    }
    return strOut;
}

bool IsLeafName(const char *pstrName)
{
    return *pstrName != '\0' && strchr(pstrName, '/') == nullptr && strcmp(pstrName, ".") != 0 &&
           strcmp(pstrName, "..") != 0;
}

/* The printf pattern of the file names: the number goes before the last '.', or behind the name. */
std::string NamePattern(const std::string &strDirectory, const std::string &strName, long lLines)
{
    std::string strBase = EscapePercent(strDirectory + "/");
    if (lLines == 0) {
        return strBase + EscapePercent(strName);
    }
    size_t lDot = strName.rfind('.');
    if (lDot == std::string::npos) {
        return strBase + EscapePercent(strName) + "-%03ld";
    }
    return strBase + EscapePercent(strName.substr(0, lDot)) + "-%03ld" + EscapePercent(strName.substr(lDot));
}

std::string FilePath(long lNumber)
{
    const char *pstrFormat = State().pstrFormat;
    if (pstrFormat == nullptr) {
        return std::string();
    }
    char acPath[kPathLimit + 2];
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wformat-nonliteral"
    int iLength = snprintf(acPath, sizeof acPath, pstrFormat, lNumber);
#pragma GCC diagnostic pop
    if (iLength < 0 || static_cast<size_t>(iLength) > kPathLimit) {
        return std::string();
    }
    return acPath;
}

/* The archive of a trace file: its extension replaced by ".bin", or ".bin" appended. */
std::string ArchivePath(const std::string &strPath)
{
    size_t lLeaf = strPath.rfind('/');
    lLeaf = lLeaf == std::string::npos ? 0 : lLeaf + 1;
    size_t lDot = strPath.rfind('.');
    if (lDot != std::string::npos && lDot > lLeaf) {
        return strPath.substr(0, lDot) + ".bin";
    }
    return strPath + ".bin";
}

/* Creates the missing directories of a path, each 0700; existing ones keep their mode. */
bool MakeDirectories(const std::string &strPath)
{
    struct stat tInfo;
    if (stat(strPath.c_str(), &tInfo) == 0) {
        return S_ISDIR(tInfo.st_mode);
    }
    for (size_t lSlash = strPath.find('/', 1);; lSlash = strPath.find('/', lSlash + 1)) {
        std::string strPart = strPath.substr(0, lSlash);
        if (!strPart.empty() && mkdir(strPart.c_str(), 0700) != 0 && errno != EEXIST) {
            return false;
        }
        if (lSlash == std::string::npos) {
            break;
        }
    }
    return stat(strPath.c_str(), &tInfo) == 0 && S_ISDIR(tInfo.st_mode);
}

/*
 * Starts a program detached: execv of an absolute path, /dev/null as its
 * standard streams, no other descriptor, an empty signal mask.  Waits only
 * for the intermediate child.
 */
bool StartDetached(const std::vector<std::string> &vArgs)
{
    if (vArgs.empty() || vArgs[0].empty() || vArgs[0][0] != '/') {
        return false;
    }
    std::vector<char *> vArgv;
    for (const std::string &str : vArgs) {
        vArgv.push_back(const_cast<char *>(str.c_str()));
    }
    vArgv.push_back(nullptr);
    long lMaxFd = sysconf(_SC_OPEN_MAX);
    if (lMaxFd < 0 || lMaxFd > 65536) {
        lMaxFd = 65536;
    }
    sigset_t tEmpty;
    sigemptyset(&tEmpty);

    pid_t tChild = fork();
    if (tChild < 0) {
        return false;
    }
    if (tChild == 0) {
        pid_t tGrandChild = fork();
        if (tGrandChild == 0) {
            int iNull = open("/dev/null", O_RDWR);
            if (iNull < 0) {
                _exit(127);
            }
            dup2(iNull, STDIN_FILENO);
            dup2(iNull, STDOUT_FILENO);
            dup2(iNull, STDERR_FILENO);
            if (close_range(3, ~0U, 0) != 0) {
                for (long i = 3; i < lMaxFd; ++i) {
                    close(static_cast<int>(i));
                }
            }
            sigprocmask(SIG_SETMASK, &tEmpty, nullptr);
            execv(vArgv[0], vArgv.data());
            _exit(127);
        }
        _exit(tGrandChild < 0 ? 1 : 0);
    }
    int iStatus = 0;
    if (RetryEintr([&] { return waitpid(tChild, &iStatus, 0); }) < 0) {
        return errno == ECHILD; /* reaped by the program's own child handler */
    }
    return WIFEXITED(iStatus) && WEXITSTATUS(iStatus) == 0;
}

/* Starts crushbox on a closed trace file. */
void Compress(const std::string &strPath)
{
    const std::string &strProgram = CrushboxProgram();
    if (strProgram.empty() || strProgram.size() > kPathLimit || access(strProgram.c_str(), X_OK) != 0) {
        return;
    }
    std::string strArchive = ArchivePath(strPath);
    std::string strLeaf = strPath.substr(strPath.rfind('/') + 1);
    std::string strSource = strPath;
    std::string strClosed = strPath + "." + std::to_string(getpid()) + "-" + std::to_string(++gulClosedCount);
    if (strClosed.size() <= kPathLimit && rename(strPath.c_str(), strClosed.c_str()) == 0) {
        strSource = strClosed;
    }
    if (strArchive.size() > kPathLimit) {
        return;
    }
    RetryEintr([&] { return unlink(strArchive.c_str()); });
    StartDetached({strProgram, "-c", strSource, strArchive, strLeaf, "-d"});
}

void CloseFile()
{
    QuillboxContextTraceS &tState = State();
    TraceQuiet tQuiet;
    if (tState.pstrPath != nullptr && tState.tFd >= 0) {
        int iFd = tState.tFd;
        tState.tFd = -1;
        close(iFd);
        if (*tState.pstrPath != '\0') {
            Compress(tState.pstrPath);
        }
    }
    tState.tFd = -1;
    gbSynchronous = false;
    SetText(&tState.pstrPath, nullptr);
}

BooleanT Writer(void *pRecord, long lSize, void *pArgument);

/* Opens file number lIndex; the file and archive lKeep numbers back are deleted first. */
bool OpenNext()
{
    QuillboxContextTraceS &tState = State();
    if (tState.lKeep > 0 && tState.lIndex >= tState.lKeep) {
        std::string strOld = FilePath(tState.lIndex - tState.lKeep);
        if (!strOld.empty()) {
            RetryEintr([&] { return unlink(strOld.c_str()); });
            std::string strOldArchive = ArchivePath(strOld);
            RetryEintr([&] { return unlink(strOldArchive.c_str()); });
        }
    }
    std::string strPath = FilePath(tState.lIndex);
    if (strPath.empty()) {
        return false;
    }
    int iFd = RetryEintr([&] {
        return open(strPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_APPEND | O_NOFOLLOW | O_CLOEXEC, 0644);
    });
    if (iFd < 0) {
        return false;
    }
    fchmod(iFd, 0644);
    tState.tFd = iFd;
    SetText(&tState.pstrPath, &strPath);
    tState.lIndex++;
    tState.lCount = 0;
    tState.pfnTraceCallback = Writer;
    return true;
}

std::string ConfigText(const char *pstrFile, const char *pstrTitle, const char *pstrKey, const char *pstrDefault)
{
    char *pstrValue = nullptr;
    CfgGetString(&pstrValue, pstrFile, pstrTitle, pstrKey, pstrDefault);
    return pstrValue != nullptr ? Take(pstrValue) : std::string(pstrDefault);
}

void Banner()
{
    std::string strNode = "(null)", strSystem = "(null)", strRelease = "(null)", strMachine = "(null)";
    std::string strServer, strDescription;
    long lVersion = 6003, lPatchLevel = 0;
    char acTime[64] = "", acDate[128] = "";
    {
        TraceQuiet tQuiet;
        struct utsname tName;
        if (uname(&tName) == 0) {
            strNode = tName.nodename;
            strSystem = tName.sysname;
            strRelease = tName.release;
            strMachine = tName.machine;
        }
        TimeT tNow = TimeNow();
        TimeToTimeOfDayStringInternal(acTime, sizeof acTime, tNow, FALSE);
        TimeToLongDateStringInternal(acDate, sizeof acDate, tNow, FALSE, FALSE);
        strServer = ConfigText("configure.cfg", "Details", "Server", "Unknown");
        strDescription = ConfigText("configure.cfg", "Details", "Description", "<no description>");
        CfgGetInteger(&lVersion, "version.cfg", "Details", "QBVersion", 6003);
        CfgGetInteger(&lPatchLevel, "configure.cfg", "Details", "QBBuildLevel", 0);
    }
    const char *pstrMachineName = SysLocalMachineName();
    TraceLevelE eOld = TraceSetLevel(eTraceLevelNormal);
    TraceMessage("TRACE", 3, 0, eTraceLevelAlways, "** Running on host '%s', Time now '%s' on '%s' **",
                 strNode.c_str(), acTime, acDate);
    TraceMessage("TRACE", 4, 0, eTraceLevelAlways, "** Host OS '%s' version '%s' on '%s' hardware **",
                 strSystem.c_str(), strRelease.c_str(), strMachine.c_str());
    TraceMessage("TRACE", 5, 0, eTraceLevelAlways,
                 "** Server '%s' KTVersion %ld KTBuildLevel %ld Description '%s' **", strServer.c_str(), lVersion,
                 lPatchLevel, strDescription.c_str());
    TraceMessage("TRACE", 6, 0, eTraceLevelAlways, "** KT Process Id '%ld' KT System Name '%s'",
                 static_cast<long>(gtQbContext.sProcess.tId), pstrMachineName != nullptr ? pstrMachineName : "(null)");
    TraceMessage("TRACE", 7, 0, eTraceLevelAlways, "** sizeof(long) = '%ld' **", static_cast<long>(sizeof(long)));
    TraceMessage("TRACE", 9, 0, eTraceLevelAlways, "**");
    TraceSetLevel(eOld);
}

bool WriteLine(int iFd, const TraceMessageHeaderT *ptRecord, long lSize)
{
    char acLine[640];
    long lLength = TraceLineFormat(acLine, sizeof acLine, ptRecord, lSize);
    ssize_t n = RetryEintr([&] { return write(iFd, acLine, static_cast<size_t>(lLength)); });
    return n == lLength;
}

BooleanT Writer(void *pRecord, long lSize, void *)
{
    QuillboxContextTraceS &tState = State();
    if (tState.tFd < 0 || pRecord == nullptr) {
        return FALSE;
    }
    if (!WriteLine(tState.tFd, static_cast<TraceMessageHeaderT *>(pRecord), lSize)) {
        return FALSE;
    }
    if (gbSynchronous) {
        fdatasync(tState.tFd);
    }
    tState.lCount++;
    if (tState.lLines > 0 && tState.lCount >= tState.lLines) {
        CloseFile();
        if (OpenNext()) {
            Banner();
        }
    }
    return TRUE;
}

BooleanT CollectRecord(void *pRecord, long, void *pArgument)
{
    static_cast<std::vector<TraceMessageHeaderT *> *>(pArgument)->push_back(
        static_cast<TraceMessageHeaderT *>(pRecord));
    return TRUE;
}

BooleanT StdWriter(int iFd, void *pRecord, long lSize)
{
    if (pRecord == nullptr) {
        return FALSE;
    }
    return WriteLine(iFd, static_cast<TraceMessageHeaderT *>(pRecord), lSize) ? TRUE : FALSE;
}

struct DumpWalkS {
    int iFd;
    long lStopSequence;
};

BooleanT DumpRecord(void *pRecord, long lSize, void *pArgument)
{
    auto *ptWalk = static_cast<DumpWalkS *>(pArgument);
    auto *ptRecord = static_cast<TraceMessageHeaderT *>(pRecord);
    if (lSize < kRecordHeader) {
        return FALSE;
    }
    const char *pc = static_cast<const char *>(pRecord);
    size_t lLeft = static_cast<size_t>(lSize);
    while (lLeft > 0) {
        ssize_t n = RetryEintr([&] { return write(ptWalk->iFd, pc, lLeft); });
        if (n <= 0) {
            return FALSE;
        }
        pc += n;
        lLeft -= static_cast<size_t>(n);
    }
    return ptRecord->lSequenceNumber == ptWalk->lStopSequence ? FALSE : TRUE;
}

/* Writes a dump of a valid buffer; returns the path (the caller's or a new pool string). */
char *DumpFile(TraceBufHeaderT *pHeader, char *pstrOutputPath, const char *pstrFirstLine, ProcIdT tOwner,
               long lStopSequence)
{
    TraceQuiet tQuiet;
    std::string strPath;
    int iFd = -1;
    if (pstrOutputPath != nullptr) {
        strPath = pstrOutputPath;
        iFd = RetryEintr([&] {
            return open(strPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0600);
        });
    } else {
        std::string strDirectory = Take(PathHomeBuild("dump", nullptr));
        MakeDirectories(strDirectory);
        for (int iTry = 0; iTry < kMaxDumpNamesTried; ++iTry) {
            char acName[64];
            snprintf(acName, sizeof acName, "%05ld%010lu.dmp", static_cast<long>(tOwner), ++gulDumpCounter);
            strPath = strDirectory + "/" + acName;
            iFd = RetryEintr([&] {
                return open(strPath.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
            });
            if (iFd >= 0 || errno != EEXIST) {
                break;
            }
        }
    }
    if (iFd >= 0) {
        char acHead[1024];
        int iLength = snprintf(acHead, sizeof acHead,
                               "-*- Quillbox Trace Dump -*-\nTitle: %s\nUsing buffer at 0x%lx\n(size %d, position %d)\n",
                               pstrFirstLine != nullptr ? pstrFirstLine : "",
                               static_cast<unsigned long>(reinterpret_cast<uintptr_t>(pHeader)),
                               static_cast<int>(pHeader->bufferSize), static_cast<int>(pHeader->currentBufPosition));
        size_t lHead = iLength < 0 ? 0 : std::min(static_cast<size_t>(iLength), sizeof acHead - 1);
        if (RetryEintr([&] { return write(iFd, acHead, lHead); }) == static_cast<ssize_t>(lHead)) {
            DumpWalkS tWalk{iFd, lStopSequence};
            TraceWalkBuffer(pHeader, DumpRecord, &tWalk);
        }
        close(iFd);
    }
    return pstrOutputPath != nullptr ? pstrOutputPath : CopyToPool(strPath);
}

} // namespace

long TraceLineFormat(char *pstrBuffer, long lBufferSize, const TraceMessageHeaderT *ptRecord, long lRecordSize)
{
    if (pstrBuffer == nullptr || lBufferSize <= 0 || ptRecord == nullptr) {
        return 0;
    }
    long lTextRoom = lRecordSize - kRecordHeader;
    const char *pstrText = reinterpret_cast<const char *>(ptRecord + 1);
    int iTextLength = lTextRoom > 0 ? static_cast<int>(strnlen(pstrText, static_cast<size_t>(lTextRoom))) : 0;
    if (iTextLength > 400) {
        iTextLength = 400;
    }
    long lLevel = ptRecord->lLevel;
    char cLevel = lLevel >= -1 && lLevel <= 8 ? static_cast<char>('1' + lLevel) : '?';
    long lDay = ((static_cast<long>(ptRecord->lTime) % 86400) + 86400) % 86400;
    long lHhmmss = (lDay / 3600) * 10000 + ((lDay / 60) % 60) * 100 + lDay % 60;
    int iLength = snprintf(pstrBuffer, static_cast<size_t>(lBufferSize), "%c %-8.8s:%04ld %4d %3d %06ld %.*s\n",
                           cLevel, ptRecord->strModuleId, static_cast<long>(getpid()),
                           static_cast<int>(ptRecord->lTraceId), static_cast<int>(ptRecord->lStatusCode), lHhmmss,
                           iTextLength, lTextRoom > 0 ? pstrText : "");
    if (iLength < 0) {
        return 0;
    }
    return iLength < lBufferSize ? iLength : lBufferSize - 1;
}

BooleanT TraceTracingToFile()
{
    return State().pfnTraceCallback != nullptr ? TRUE : FALSE;
}

BooleanT TraceToStdOut(void *pRecord, long lSize, void *)
{
    return StdWriter(STDOUT_FILENO, pRecord, lSize);
}

BooleanT TraceToStdErr(void *pRecord, long lSize, void *)
{
    return StdWriter(STDERR_FILENO, pRecord, lSize);
}

BooleanT TraceEnabled()
{
    BooleanT bValue = FALSE;
    CfgGetBoolean(&bValue, "configure.cfg", "Trace", "Trace To File", FALSE);
    return bValue;
}

BooleanT TraceToFile(const char *pstrFile)
{
    return TraceEnabled() ? TraceToFileNoConfig(pstrFile) : TRUE;
}

BooleanT TraceGetHomeDir(char **ppstrTraceDirectory)
{
    if (ppstrTraceDirectory == nullptr) {
        return FALSE;
    }
    std::string strDefault = Take(PathHomeBuild("trace", nullptr));
    *ppstrTraceDirectory = CopyToPool(ConfigText("configure.cfg", "Directories", "Trace", strDefault.c_str()));
    return TRUE;
}

BooleanT TraceToFileNoConfig(const char *pstrFile)
{
    QuillboxContextTraceS &tState = State();
    long lLines = 0;
    CfgGetInteger(&lLines, "configure.cfg", "Trace", "Lines per File", 0);
    if (pstrFile == nullptr || !IsLeafName(pstrFile)) {
        CloseFile();
        tState.pfnTraceCallback = nullptr;
        return FALSE;
    }
    char *pstrDirectory = nullptr;
    TraceGetHomeDir(&pstrDirectory);
    std::string strDirectory = Take(pstrDirectory);
    MakeDirectories(strDirectory);
    BooleanT bUseTessTime = TRUE;
    CfgGetBoolean(&bUseTessTime, "configure.cfg", "Trace", "Use Tessary Time", TRUE);
    long lKeep = 0;
    CfgGetInteger(&lKeep, "configure.cfg", "Trace", "Files to Keep", 0);
    std::string strProgram = Take(PathHomeBuild("bin", "crushbox", nullptr));

    CloseFile();
    if (lLines != 0 && lLines < kMinLinesPerFile) {
        lLines = kMinLinesPerFile;
    }
    std::string strPattern = NamePattern(strDirectory, pstrFile, lLines);
    SetText(&tState.pstrFormat, &strPattern);
    CrushboxProgram() = strProgram;
    tState.bUseTessTime = bUseTessTime;
    tState.lIndex = 0;
    tState.lCount = 0;
    tState.lLines = lLines;
    tState.lKeep = lKeep < 0 ? 0 : lKeep;

    bool bOpened = OpenNext();
    TraceBufHeaderT *pCurrent = TraceGetBuffer();
    if (bOpened && pCurrent != nullptr && pCurrent != tState.ptInternalTraceBuffer) {
        /* A managed process traces into its shared ring: what it holds goes first. */
        TraceQuiet tQuiet;
        std::vector<TraceMessageHeaderT *> vRecords;
        TraceWalkBuffer(pCurrent, CollectRecord, &vRecords);
        for (auto it = vRecords.rbegin(); it != vRecords.rend(); ++it) {
            WriteLine(tState.tFd, *it, (*it)->lSize);
        }
    }
    if (bOpened) {
        Banner();
    }
    return bOpened ? TRUE : FALSE;
}

BooleanT TraceSynchronous()
{
    QuillboxContextTraceS &tState = State();
    if (tState.tFd < 0 || tState.pstrPath == nullptr) {
        return FALSE;
    }
    /* O_SYNC cannot be switched on through fcntl here: every line is synced after its write instead. */
    if (fdatasync(tState.tFd) != 0) {
        return FALSE;
    }
    gbSynchronous = true;
    return TRUE;
}

void TraceFileClose()
{
    CloseFile();
}

void TraceFileRelease()
{
    CloseFile();
    SetText(&State().pstrFormat, nullptr);
}

char *TraceDump(TracePositionT *pStart, char *pOutputPath, char *pFirstLine)
{
    TraceBufHeaderT *pHeader = State().ptBufHeader;
    if (pStart != nullptr && pStart->pTraceBuffer != nullptr && pStart->pTraceBuffer != pHeader) {
        return nullptr;
    }
    if (TraceCurrentMessage(pHeader) == nullptr) {
        return nullptr;
    }
    long lStop = pStart != nullptr ? pStart->lSequenceNumber : -1;
    return DumpFile(pHeader, pOutputPath, pFirstLine, gtQbContext.sProcess.tId, lStop);
}

char *TraceDumpBuffer(TraceBufHeaderT *pHeader, char *pstrOutputPath, char *pstrFirstLine, ProcIdT tOwner)
{
    if (TraceCurrentMessage(pHeader) == nullptr) {
        return nullptr;
    }
    return DumpFile(pHeader, pstrOutputPath, pstrFirstLine, tOwner, -1);
}
