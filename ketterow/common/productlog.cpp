/*
 * productlog.cpp - writing lines of the product log: the line format, the
 * level words, the archive note after a daily archive, the escaping of
 * message text and the copy of ERROR lines to the system log.  Archiving
 * itself and the lock of the log belong to ketterowutils.cpp.
 *
 * A line (with the archive note before it, when there is one) goes to the
 * file in one append under the log's lock, so lines of several writers
 * never mix; a write that fails part-way is cut off again.
 */
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <string>
#include <sys/stat.h>
#include <syslog.h>
#include <unistd.h>
#include <vector>

#include "ketterowutils.h"
#include "ktlocale.h"
#include "mem.h"
#include "path.h"
#include "productlog.h"
#include "timeconv.h"
#include "trace.h"

KT_TRACE_MODULE("KTLISTEN");

char *gpstrLogFile = nullptr;

namespace {

/* The buffer of the time text. */
constexpr size_t kTimeTextSize = 80;

constexpr const char *kLevelWords[] = {"BACKGROUND", "INFORMATION", "WARNING", "ERROR"};

const char *LevelWord(long lLevel)
{
    if (lLevel >= eKtLogLevelBackground && lLevel <= eKtLogLevelError) {
        return LocaleGetStaticString(kLevelWords[lLevel - 1], KT_LOG_LEVEL_TEXT_ID_BASE + lLevel);
    }
    return LocaleGetStaticString("UNKNOWN", KT_LOG_LEVEL_UNKNOWN_TEXT_ID);
}

/* "<time>: <word cut or padded to 12>: " */
std::string LinePrefix(const char *pstrTime, const char *pstrWord)
{
    char acWord[16];
    snprintf(acWord, sizeof acWord, "%-12.12s", pstrWord != nullptr ? pstrWord : "");
    return std::string(pstrTime) + ": " + acWord + ": ";
}

/* Appends the text in one piece; a partly written text is cut off again. */
bool AppendToLog(const char *pstrLogFile, const std::string &strText)
{
    int iHandle;
    do {
        iHandle = open(pstrLogFile, O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC | O_NOFOLLOW | O_NOCTTY, 0600);
    } while (iHandle < 0 && errno == EINTR);
    if (iHandle < 0) {
        int iError = errno;
        TraceMessageInline(1, iError, eTraceLevelAlways, "Failed to open log file %s: %s", pstrLogFile,
                           strerror(iError));
        return false;
    }
    struct stat tInfo;
    if (fstat(iHandle, &tInfo) != 0 || !S_ISREG(tInfo.st_mode)) {
        TraceMessageInline(2, 0, eTraceLevelAlways, "Log file %s is not a regular file", pstrLogFile);
        close(iHandle);
        return false;
    }
    const char *pData = strText.data();
    size_t lLeft = strText.size();
    bool bOk = true;
    while (lLeft > 0) {
        ssize_t lWritten = write(iHandle, pData, lLeft);
        if (lWritten < 0 && errno == EINTR) {
            continue;
        }
        if (lWritten <= 0) {
            int iError = lWritten == 0 ? EIO : errno;
            TraceMessageInline(3, iError, eTraceLevelAlways, "Failed to write log file %s: %s", pstrLogFile,
                               strerror(iError));
            (void)!ftruncate(iHandle, tInfo.st_size);
            bOk = false;
            break;
        }
        pData += lWritten;
        lLeft -= static_cast<size_t>(lWritten);
    }
    if (close(iHandle) != 0 && bOk) {
        int iError = errno;
        TraceMessageInline(4, iError, eTraceLevelAlways, "Failed to close log file %s: %s", pstrLogFile,
                           strerror(iError));
        bOk = false;
    }
    return bOk;
}

} // namespace

std::string KtLogEscapeText(const char *pstrText)
{
    if (pstrText == nullptr) {
        return "(null)";
    }
    std::string strResult;
    for (const char *p = pstrText; *p != '\0'; ++p) {
        unsigned char c = static_cast<unsigned char>(*p);
        if (c >= 0x20 && c != 0x7F) {
            strResult += static_cast<char>(c);
        } else if (c == '\n') {
            strResult += "\\n";
        } else if (c == '\r') {
            strResult += "\\r";
        } else if (c == '\t') {
            strResult += "\\t";
        } else {
            char acHex[8];
            snprintf(acHex, sizeof acHex, "\\x%02x", c);
            strResult += acHex;
        }
    }
    return strResult;
}

BooleanT KtListenerLogOutput(TimeT lTime, long lLevel, const char *pstrMessage)
{
    if (gpstrLogFile == nullptr) {
        gpstrLogFile = PathHomeBuild("etc", "ketterow", nullptr);
    }
    char acTime[kTimeTextSize] = "";
    if (!TimeToBreakdownString(acTime, sizeof acTime, lTime)) {
        acTime[0] = '\0';
    }
    std::string strMessage = KtLogEscapeText(pstrMessage);

    bool bWritten = false;
    if (gpstrLogFile != nullptr) {
        KetterowLogLock tLock(gpstrLogFile);
        std::string strText;
        std::vector<char> acArchive(strlen(gpstrLogFile) + KETTEROW_ARCHIVE_SUFFIX_SIZE, '\0');
        if (KetterowTimeToArchiveLogFile(gpstrLogFile, acArchive.data())) {
            strText = LinePrefix(acTime, "INFORMATION") + "Previous ketterow log file is archived to: " +
                      KtLogEscapeText(acArchive.data()) + "\n";
        }
        strText += LinePrefix(acTime, LevelWord(lLevel)) + strMessage + "\n";
        bWritten = AppendToLog(gpstrLogFile, strText);
    }

    /* An error reaches the administrator through the system log even when the file cannot be written. */
    if (lLevel == eKtLogLevelError) {
        TraceMessageInline(10, 0, eTraceLevelVerbose, "Logging message to Unix SysLog '%s'", strMessage.c_str());
        syslog(LOG_ERR, "GRAK: %s", strMessage.c_str());
    }
    return bWritten ? TRUE : FALSE;
}
