/*
 * ktpassword.cpp - sets the password of the NDMP account: scrambled with
 * the NDMP password key into [NDMP:Password] "Value" of ketterow.cfg
 * (ndmppassword.h).  "locked" (any case) locks the account and is stored
 * as it stands.
 *
 *     ktpassword
 *
 * The password is never an argument (it would show in the process list
 * and the shell's history): when the standard input is a terminal it is
 * asked for with "Password: " and read with the echo off, otherwise it is
 * the first line of the standard input.  An empty password, or one longer
 * than NDMP_PASSWORD_MAX characters or holding a NUL, is refused rather
 * than cut.  The stanza must already be in the file; it is rewritten in its
 * place under the file's update lock (through "<file>.new", synced and
 * renamed; the file keeps its mode).  The text typed is wiped once
 * scrambled.
 *
 * Exit status 0 when the password was stored ("Password changed" after a
 * prompt), 1 otherwise with the reason on the standard error.  The program
 * does not register with the process framework; its trace goes to
 * ktpassword.log and records the password's length only.
 */
#include <cstdio>
#include <cstring>
#include <openssl/crypto.h>
#include <unistd.h>
#include <vector>

#include "cfg.h"
#include "context.h"
#include "file.h"
#include "holders.h"
#include "mem.h"
#include "ktlocale.h"
#include "ndmppassword.h"
#include "secretinput.h"
#include "security.h"
#include "stnz.h"
#include "stnzfile.h"
#include "trace.h"
#include "tracefile.h"

KT_TRACE_MODULE("KTPASSWD")

namespace {

constexpr int kFailed = 1;
constexpr size_t kTraceBufferSize = 32768;
constexpr int32_t kTraceBufferWords = 0x7FF0;

/* A failure: its catalogue text on the standard error. */
int Fail(const char *pstrDefault, long lId, const char *pstrEnd = "\n")
{
    fprintf(stderr, "%s%s", LocaleGetStaticString(pstrDefault, lId), pstrEnd);
    return kFailed;
}

/* The password read into a buffer that is wiped when it goes. */
class PasswordText {
public:
    PasswordText() : m_vText(NDMP_PASSWORD_MAX + 1, '\0') {}
    ~PasswordText() { OPENSSL_cleanse(m_vText.data(), m_vText.size()); }
    PasswordText(const PasswordText &) = delete;
    PasswordText &operator=(const PasswordText &) = delete;
    char *Data() { return m_vText.data(); }
    size_t Capacity() const { return m_vText.size() - 1; }

private:
    std::vector<char> m_vText;
};

/* A scrambled text from the library, freed when it goes. */
struct ScrambledText {
    char *pstr = nullptr;
    ~ScrambledText() { MemFree(pstr); }
};

/* The stanza file open for update: the lock is held until it is closed. */
class UpdateFile {
public:
    explicit UpdateFile(const char *pstrPath)
    {
        if (!StnzOpenFile(&m_o, pstrPath, STNZ_MODE_UPDATE)) {
            m_o = nullptr;
        }
    }
    ~UpdateFile() { Close(); }
    UpdateFile(const UpdateFile &) = delete;
    UpdateFile &operator=(const UpdateFile &) = delete;
    StnzFileO Get() const { return m_o; }
    explicit operator bool() const { return m_o != nullptr; }
    BooleanT Close() { return m_o != nullptr ? StnzCloseFile(&m_o) : TRUE; }

private:
    StnzFileO m_o = nullptr;
};

/* Replaces every "Value" of [NDMP:Password] by the stored text, under one lock of ketterow.cfg. */
int StorePassword(const char *pstrStored)
{
    kt::HeldText tPath(CfgLocalBuildPath(NDMP_PASSWORD_FILE));
    /* The stanza is never created: a missing file is not made by the update either. */
    if (!tPath || !FileExists(tPath.Get())) {
        return Fail("Failed to read master password stanza", 8631);
    }
    UpdateFile tFile(tPath.Get());
    if (!tFile) {
        return Fail("Failed to open config file for update", 8629);
    }
    kt::HeldStanza tStanza;
    if (!StnzFindStanza(tFile.Get(), NDMP_PASSWORD_TITLE, NDMP_PASSWORD_KEYWORD) ||
        !StnzLoadCurrentStanza(&tStanza.Ref(), tFile.Get())) {
        return Fail("Failed to read master password stanza", 8631);
    }
    kt::HeldStanzaKey tKey;
    if (!StnzCreateKeyFromString(&tKey.Ref(), NDMP_PASSWORD_VALUE_KEYWORD, pstrStored)) {
        return Fail("Failed to update password stanza", 8630);
    }
    StnzKeyT *pKey = tKey.Release();
    if (!StnzReplaceKeyInStanza(&tStanza.Ref(), &pKey)) {
        StnzReleaseKey(&pKey);
        return Fail("Failed to update password stanza", 8630);
    }
    BooleanT bWritten = StnzFileReplaceStanza(tFile.Get(), tStanza.Get());
    if (!tFile.Close() || !bWritten) {
        return Fail("Failed to update", 8628, "!\n");
    }
    return 0;
}

} // namespace

int main(int argc, char **argv)
{
    if (!ContextInitialize()) {
        fputs("Failed to initialise context\n", stderr);
        return kFailed;
    }
    static std::vector<char> vTraceBuffer(kTraceBufferSize, 0);
    static_assert(sizeof(TraceBufHeaderT) + kTraceBufferWords <= kTraceBufferSize, "trace buffer");
    auto *ptHeader = reinterpret_cast<TraceBufHeaderT *>(vTraceBuffer.data());
    ptHeader->bufferSize = kTraceBufferWords;
    ptHeader->currentBufPosition = -1;
    TraceSetBuffer(ptHeader);
    TraceSetLevel(eTraceLevelNormal);
    TraceToFile("ktpassword.log");

    if (argc != 1) {
        fprintf(stderr, "%s: %s\n", LocaleGetStaticString("Usage", 8626), argv[0]);
        return kFailed;
    }

    bool bPrompt = isatty(STDIN_FILENO) != 0;
    PasswordText tPassword;
    size_t nLength = 0;
    bool bTooLong = false;
    SecretLineE eRead = KtReadSecretLine(bPrompt ? stdout : nullptr, bPrompt ? "Password: " : nullptr,
                                         tPassword.Data(), tPassword.Capacity(), &nLength, &bTooLong);
    if (eRead == SecretLineE::eInterrupted) {
        fputs("Password not changed\n", stderr);
        return kFailed;
    }
    if (bTooLong) {
        fprintf(stderr, "The password is longer than %d characters; password not changed\n", NDMP_PASSWORD_MAX);
        return kFailed;
    }
    if (nLength == 0) {
        fputs("The password is empty; password not changed\n", stderr);
        return kFailed;
    }
    /* The scrambler takes a C text: a NUL inside would cut the password short. */
    if (memchr(tPassword.Data(), '\0', nLength) != nullptr) {
        fputs("The password holds a NUL character; password not changed\n", stderr);
        return kFailed;
    }
    TraceMessageInline(1, 0, eTraceLevelNormal, "Password of %zu characters", nLength);

    ScrambledText tScrambled;
    const char *pstrStored = tPassword.Data();
    if (!NdmpPasswordIsLocked(tPassword.Data())) {
        if (!SecurityEncryptPassword(&tScrambled.pstr, tPassword.Data(), NDMP_PASSWORD_KEY) ||
            tScrambled.pstr == nullptr) {
            return Fail("Failed encrypt password", 8632);
        }
        pstrStored = tScrambled.pstr;
    }
    int iStatus = StorePassword(pstrStored);
    OPENSSL_cleanse(tPassword.Data(), tPassword.Capacity());
    if (iStatus != 0) {
        TraceMessageInline(2, 0, eTraceLevelNormal, "Password not stored");
        return iStatus;
    }
    TraceMessageInline(3, 0, eTraceLevelNormal, "Password stored");
    if (bPrompt) {
        fputs("Password changed\n", stdout);
        fflush(stdout);
    }
    return 0;
}
