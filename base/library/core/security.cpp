/*
 * security.cpp - security cookies kept in security.cfg, the password
 * scrambler, the check of a password against the local root account, and
 * host clearances with their wildcard matcher.
 *
 * The module keeps no state: cookies and clearances are read from and
 * written to the configuration file on every call.
 */
#include "security.h"

#include <cerrno>
#include <crypt.h>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <memory>
#include <shadow.h>
#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

#include "cfg.h"
#include "context.h"
#include "list.h"
#include "mem.h"
#include "msgbase.h"
#include "objwrap.h"
#include "stnz.h"
#include "strbase.h"
#include "sysbase.h"
#include "sysinternal.h"
#include "trace.h"

// Cookie calls turn a process kind and a direction into one of four stanza titles, then read,
// write or remove the machine's key in that stanza. The scrambler rebuilds the same table of
// shifts from the key in both directions, so nothing but the key has to be kept to reverse a text.
// The root check hashes the offered password under the settings of the stored hash and compares
// the two results. Clearance checks, whether they start from a host name, a message or the self
// test, all end in one wildcard matcher.
KT_TRACE_MODULE("SECURITY")

using ktsys::CopyToPool;
using ktsys::Printable;
using ktsys::RetryEintr;

namespace {

const char *TrueFalse(bool b)
{
    return b ? "TRUE" : "FALSE";
}

/* ---- Cookies ------------------------------------------------------------- */

/* The cookie stanza of a process kind and direction. */
const char *CookieStanza(const char *pstrProcessName, BooleanT bOutward)
{
    // A null process name is accepted throughout this function and selects the client stanzas.
    TraceMessageInline(1, 0, eTraceLevelLibNormal, "SecurityGetStanzaTitle %p %s %s",
                       static_cast<const void *>(pstrProcessName), Printable(pstrProcessName),
                       TrueFalse(bOutward));
    // Only an exact, case-sensitive match selects the proxy stanzas; for example, the proxy
    // process with bOutward set gives "Proxy Out Cookies". The result is a string literal, so
    // callers must not release it.
    bool bProxy = pstrProcessName != nullptr && strcmp(pstrProcessName, SECURITY_PROXY_PROCESS) == 0;
    const char *pstrStanza = bProxy ? (bOutward ? "Proxy Out Cookies" : "Proxy In Cookies")
                                    : (bOutward ? "Client Out Cookies" : "Client In Cookies");
    TraceMessageInline(2, 0, eTraceLevelLibNormal, "Use stanza - %s", pstrStanza);
    return pstrStanza;
}

/*
 * The configuration file holds cookies: it is created readable by its owner
 * only, and an existing one loses any group and other permissions.  Its
 * rewrites keep the permissions of the file they replace.
 */
void ProtectConfigFile()
{
    char *pstrPath = CfgBuildPath(SECURITY_CONFIG_FILE);
    if (pstrPath == nullptr) {
        return;
    }
    // O_NOFOLLOW makes the open fail when the last path component is a symbolic link, so the
    // permission change below cannot land on a link's target.
    int iFd = RetryEintr([&] { return open(pstrPath, O_RDONLY | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600); });
    struct stat tInfo;
    // Working on the open descriptor keeps the test and the change on the same file. Mode 0644 has
    // 044 in the tested bits and becomes 0600; a file already at 0600 is left alone.
    if (iFd >= 0 && fstat(iFd, &tInfo) == 0 && S_ISREG(tInfo.st_mode) && (tInfo.st_mode & 077) != 0 &&
        fchmod(iFd, tInfo.st_mode & 07700) != 0) {
        TraceMessageInline(3, errno, eTraceLevelAlways, "Failed to restrict '%s': %s", pstrPath, strerror(errno));
    }
    if (iFd >= 0) {
        close(iFd);
    }
    MemFree(pstrPath);
}

// Shared by the three public removals; the machine name is the key inside the stanza, so a null
// name has nothing to remove.
BooleanT RemoveCookie(const char *pstrStanza, const char *pstrMachineName)
{
    if (pstrMachineName == nullptr) {
        return FALSE;
    }
    return CfgRemoveKey(SECURITY_CONFIG_FILE, pstrStanza, pstrMachineName);
}

/* ---- The scrambler --------------------------------------------------------- */

using KeyTable = std::vector<int>;

/*
 * 64 shift values from the key: the seed is the sum of the key's bytes
 * (read unsigned); each step of a 32-bit linear congruential recurrence
 * gives one value from bits 16 and up, brought into 1 .. width - 1.
 */
KeyTable BuildKeyTable(const char *pstrKey)
{
    // The arithmetic relies on unsigned 32-bit wraparound. Key "A" seeds the state with 65; the
    // first step gives 3009026534, whose bits from 16 up are 45914, and that number is then
    // reduced to the shift. A change to the constants or to the width makes texts scrambled
    // earlier unreadable.
    uint32_t lState = 0;
    for (const char *p = pstrKey != nullptr ? pstrKey : ""; *p != '\0'; ++p) {
        lState += static_cast<unsigned char>(*p);
    }
    KeyTable aiTable(SECURITY_KEY_TABLE_SIZE);
    for (int &iValue : aiTable) {
        lState = lState * 1103515245U + 12345U;
        // Taking the remainder by width - 1 and adding 1 excludes 0 and the full width, so a shift
        // never leaves a character in its place.
        iValue = 1 + static_cast<int>((lState >> 16) % (SECURITY_RANGE_WIDTH - 1));
    }
    return aiTable;
}

bool InRange(unsigned char c)
{
    return c >= SECURITY_RANGE_LOW && c <= SECURITY_RANGE_HIGH;
}

/* Moves a character by iShift places, cyclically inside the printable range. */
char Shift(unsigned char c, int iShift)
{
    // The remainder keeps the sign of its left side in C++, so a backward shift can give a
    // negative offset. Offset 2 moved by -5 gives -3, which becomes width - 3; moving that forward
    // by 5 returns to offset 2.
    int iOffset = (static_cast<int>(c) - SECURITY_RANGE_LOW + iShift) % SECURITY_RANGE_WIDTH;
    if (iOffset < 0) {
        iOffset += SECURITY_RANGE_WIDTH;
    }
    return static_cast<char>(SECURITY_RANGE_LOW + iOffset);
}

// Chooses between two output forms. A password wholly inside the range is shifted character by
// character and keeps its length; otherwise the whole text is written as a mark followed by two
// hex digits per byte.
std::string Scramble(const char *pstrPassword, const KeyTable &aiTable)
{
    size_t lLength = strlen(pstrPassword);
    bool bShifted = true;
    for (size_t i = 0; i < lLength && bShifted; ++i) {
        // A single character outside the range is enough to send the whole password to the hex
        // form, because Shift can be reversed only for characters inside it.
        bShifted = InRange(static_cast<unsigned char>(pstrPassword[i]));
    }
    std::string strResult;
    if (bShifted) {
        strResult.reserve(lLength);
        for (size_t i = 0; i < lLength; ++i) {
            // The table is used cyclically, so a password longer than the table starts again at
            // its first value. Unscramble must index in the same way.
            strResult.push_back(Shift(static_cast<unsigned char>(pstrPassword[i]), aiTable[i % aiTable.size()]));
        }
        return strResult;
    }
    static const char acDigits[] = "0123456789abcdef";
    strResult.reserve(1 + 2 * lLength);
    strResult.push_back(SECURITY_HEX_MARK);
    for (size_t i = 0; i < lLength; ++i) {
        // XOR can yield any byte value, zero and control characters included, which is why the
        // result is written as digits. Byte 0xE9 with table value 5 gives 0xEC, written as "ec".
        unsigned iByte = (static_cast<unsigned char>(pstrPassword[i]) ^ static_cast<unsigned>(aiTable[i % aiTable.size()])) & 0xFFU;
        strResult.push_back(acDigits[iByte >> 4]);
        strResult.push_back(acDigits[iByte & 0xFU]);
    }
    return strResult;
}

/* The plain text of a scrambled one; false for a malformed hex form. */
bool Unscramble(std::string &strPlain, const char *pstrText, const KeyTable &aiTable)
{
    strPlain.clear();
    // The first character alone decides the form, so the mark must lie outside the range that
    // Shift produces.
    if (pstrText[0] != SECURITY_HEX_MARK) {
        for (size_t i = 0; pstrText[i] != '\0'; ++i) {
            strPlain.push_back(Shift(static_cast<unsigned char>(pstrText[i]), -aiTable[i % aiTable.size()]));
        }
        return true;
    }
    const char *pstrDigits = pstrText + 1;
    size_t lDigits = strlen(pstrDigits);
    // Two digits make one byte, so an odd count means a truncated or damaged text. On a false
    // return strPlain may already hold part of the plain text, and the caller still has to wipe
    // it.
    if (lDigits % 2 != 0) {
        return false;
    }
    for (size_t i = 0; i < lDigits / 2; ++i) {
        int iHigh = StrHexDigitValue(pstrDigits[2 * i]);
        int iLow = StrHexDigitValue(pstrDigits[2 * i + 1]);
        if (iHigh < 0 || iLow < 0) {
            return false;
        }
        // Applying XOR with the same table value a second time restores the byte: 0xEC with 5
        // gives 0xE9 again.
        int iByte = ((iHigh << 4) | iLow) ^ aiTable[i % aiTable.size()];
        /* A zero byte cannot come from a password: the text is damaged. */
        if (iByte == 0) {
            return false;
        }
        strPlain.push_back(static_cast<char>(iByte));
    }
    return true;
}

/* Overwrites a buffer that held a password. */
void Wipe(std::string &strText)
{
    if (!strText.empty()) {
        // explicit_bzero is not optimized away as a plain memset before a release may be. It has
        // to run before clear(), which sets the size to 0 without erasing the characters.
        explicit_bzero(strText.data(), strText.size());
    }
    strText.clear();
}

/* ---- Root password --------------------------------------------------------- */

/* Equal texts, compared in time that depends on their lengths only. */
bool ConstantTimeEqual(const char *pstrA, const char *pstrB)
{
    size_t lLength = strlen(pstrA);
    if (strlen(pstrB) != lLength) {
        return false;
    }
    // Differences are gathered over the full length instead of returning at the first one;
    // volatile keeps the compiler from shortening the loop.
    volatile unsigned char cDiff = 0;
    for (size_t i = 0; i < lLength; ++i) {
        cDiff = cDiff | static_cast<unsigned char>(pstrA[i] ^ pstrB[i]);
    }
    return cDiff == 0;
}

/* The stored hash of root, "" when there is no shadow entry. */
bool RootHash(std::string &strHash)
{
    std::vector<char> acBuffer(4096);
    struct spwd tEntry;
    struct spwd *ptEntry = nullptr;
    int iError;
    // ERANGE means the entry did not fit, so the buffer doubles from 4096 up to 1048576 bytes. If
    // that is still too small, the loop ends and the entry counts as not found.
    while ((iError = getspnam_r("root", &tEntry, acBuffer.data(), acBuffer.size(), &ptEntry)) == ERANGE &&
           acBuffer.size() < 1048576) {
        acBuffer.resize(acBuffer.size() * 2);
    }
    // getspnam_r can return 0 with a null entry when the name does not exist, so both conditions
    // are needed.
    bool bFound = iError == 0 && ptEntry != nullptr;
    if (bFound) {
        // sp_pwdp points into acBuffer, so the hash must be copied out before the buffer is wiped
        // below. Without an entry strHash is left as it was.
        strHash = ptEntry->sp_pwdp != nullptr ? ptEntry->sp_pwdp : "";
    }
    explicit_bzero(acBuffer.data(), acBuffer.size());
    return bFound;
}

/* ---- Clearance matcher ----------------------------------------------------- */

/* The characters of a text under the double-byte rule, ended by 0. */
std::vector<int> Characters(const char *pstrText)
{
    std::vector<int> aiChars;
    const char *p = pstrText;
    int iChar;
    // A double-byte character becomes one value, so its second byte cannot be taken for a "*".
    while ((iChar = StrGetChar(&p)) != 0) {
        aiChars.push_back(iChar);
    }
    // The closing 0 is the end mark that Matches tests for; it indexes both vectors without
    // checking their sizes.
    aiChars.push_back(0);
    return aiChars;
}

// The pattern has to cover the whole text, not just a part of it, and the comparison is
// case-sensitive. Both vectors must end in 0, as Characters builds them.
bool Matches(const std::vector<int> &aiPattern, const std::vector<int> &aiText)
{
    size_t p = 0;
    size_t t = 0;
    size_t lStar = 0; /* pattern position just after the last "*" run; 0: none seen */
    bool bStarSeen = false;
    for (;;) {
        if (aiPattern[p] == '*') {
            // A run of several "*" acts like a single one.
            while (aiPattern[p] == '*') {
                ++p;
            }
            lStar = p;
            bStarSeen = true;
        } else if (aiPattern[p] == aiText[t]) {
            // Equal values that are both 0 mean pattern and text ended together, which is a match.
            // "This" against "This" ends here.
            if (aiPattern[p] == 0) {
                return true;
            }
            ++p;
            ++t;
            continue;
        } else if (!bStarSeen) {
            // Before the first "*" each character must agree at its own position, so "This*That"
            // fails on a text starting with "That" at the second character.
            return false;
        } else {
            p = lStar;
        }
        /* After a "*": the rest of the text, or the next place where the pattern's next character stands. */
        if (aiPattern[p] == 0) {
            return true;
        }
        while (aiText[t] != 0 && aiText[t] != aiPattern[p]) {
            ++t;
        }
        if (aiText[t] == 0) {
            return false;
        }
    }
}

struct SelfTestCaseS {
    const char *pstrPattern;
    const char *pstrText;
    bool bMatch;
    const char *pstrFailure;
};

// Each row gives a pattern, a text, the expected answer and the message traced when the answer
// differs. A change to Matches should keep these rows passing and add one for the new behaviour.
const SelfTestCaseS gatSelfTest[] = {
    {"*", "This", true, "'*' fails to match a simple string"},
    {"This*That", "This", false, "'This*That' matched 'This'"},
    {"This*That", "ThisThat", true, "'*' failed to match empty string?"},
    {"This*That", "ThisThatThat", true, "End-of-string matching not working"},
    {"This*That", "ThisThatThe", false, "Trailing garbage was erroneously accepted"},
    {"A*MN*Z", "ABCD LMNOP WXYZ", true, "Fell over when using multiple wildcards"},
};

} // namespace

/* ============================================================== cookies */

BooleanT SecurityGetCookie(long *plCookie, const char *pstrMachineName, const char *pstrProcessName,
                           BooleanT bOutward)
{
    if (plCookie == nullptr) {
        return FALSE;
    }
    *plCookie = -1;
    BooleanT bResult = FALSE;
    const char *pstrLocal = SysLocalMachineName();
    if (pstrMachineName == nullptr) {
        bResult = FALSE;
    } else if (pstrLocal != nullptr && strcmp(pstrMachineName, pstrLocal) == 0) {
        TraceMessageInline(4, 0, eTraceLevelLibNormal, "Security get cookie local machine");
        *plCookie = 0;
        bResult = TRUE;
    } else if (bOutward || !SecurityIsOff()) {
        const char *pstrStanza = CookieStanza(pstrProcessName, bOutward);
        TraceMessageInline(5, 0, eTraceLevelLibNormal, "Security get cookie for machine %s in stanza %s",
                           pstrMachineName, pstrStanza);
        StnzT *ptStanza = nullptr;
        if (CfgGetStanza(&ptStanza, SECURITY_CONFIG_FILE, pstrStanza) && ptStanza != nullptr) {
            long lCookie = -1;
            // -1 marks a missing cookie, both as the default here and in the result test below, so
            // a stored value of -1 also reads as not found.
            StnzGetInteger(ptStanza, pstrMachineName, -1, &lCookie);
            *plCookie = lCookie;
            bResult = lCookie != -1 ? TRUE : FALSE;
        }
        if (ptStanza != nullptr) {
            StnzRelease(&ptStanza);
        }
    } else {
        TraceMessageInline(6, 0, eTraceLevelLibNormal, "Security get cookie, security is off");
        *plCookie = 0;
        bResult = TRUE;
    }
    // plCookie can be dereferenced here because a null pointer returned at the top, and it
    // received a value before the first branch.
    TraceMessageInline(7, 0, eTraceLevelLibNormal, "%s = SecurityGetCookie(%p,%s,%s,%s) (%ld)", TrueFalse(bResult),
                       static_cast<void *>(plCookie), Printable(pstrMachineName), Printable(pstrProcessName),
                       TrueFalse(bOutward), *plCookie);
    return bResult;
}

BooleanT SecurityStoreCookie(const char *pstrMachineName, const char *pstrProcessName, long lCookie,
                             BooleanT bOutward)
{
    if (pstrMachineName == nullptr) {
        return FALSE;
    }
    const char *pstrStanza = CookieStanza(pstrProcessName, bOutward);
    TraceMessageInline(8, 0, eTraceLevelLibNormal, "Security store cookie for machine %s in stanza %s",
                       pstrMachineName, pstrStanza);
    // The permissions are tightened before the write, so the new cookie does not first go into a
    // file that others can read.
    ProtectConfigFile();
    return CfgSetInteger(SECURITY_CONFIG_FILE, pstrStanza, pstrMachineName, lCookie);
}

BooleanT SecurityIsOff()
{
    // FALSE is both the starting value and the default passed on, so security counts as on unless
    // the configuration says otherwise.
    BooleanT bDisabled = FALSE;
    CfgGetBoolean(&bDisabled, SECURITY_CONFIG_FILE, "Security", "Disabled", FALSE);
    return bDisabled;
}

BooleanT SecurityRemoveClient(const char *pstrMachineName)
{
    // The titles in these three removals repeat those in CookieStanza and must change together
    // with them.
    return RemoveCookie("Client Out Cookies", pstrMachineName);
}

BooleanT SecurityRemoveServer(const char *pstrMachineName)
{
    return RemoveCookie("Proxy Out Cookies", pstrMachineName);
}

BooleanT SecurityRemoveClientInCookie(const char *pstrMachineName)
{
    return RemoveCookie("Client In Cookies", pstrMachineName);
}

/* ============================================================ scrambler */

BooleanT SecurityEncryptPassword(char **ppstrResult, const char *pstrPassword, const char *pstrKey)
{
    if (ppstrResult == nullptr || pstrPassword == nullptr) {
        return FALSE;
    }
    std::string strScrambled = Scramble(pstrPassword, BuildKeyTable(pstrKey));
    *ppstrResult = CopyToPool(strScrambled);
    return *ppstrResult != nullptr ? TRUE : FALSE;
}

BooleanT SecurityDecryptPassword(char **ppstrResult, const char *pstrPassword, const char *pstrKey)
{
    // An empty text is refused along with null arguments, and *ppstrResult is then left untouched.
    if (ppstrResult == nullptr || pstrPassword == nullptr || pstrPassword[0] == '\0') {
        return FALSE;
    }
    std::string strPlain;
    bool bOk = Unscramble(strPlain, pstrPassword, BuildKeyTable(pstrKey));
    if (bOk) {
        *ppstrResult = CopyToPool(strPlain);
        bOk = *ppstrResult != nullptr;
    }
    // The wipe runs on failure too, since a damaged hex text may have been partly decoded.
    Wipe(strPlain);
    return bOk ? TRUE : FALSE;
}

BooleanT SecurityEncryptPasswordToString(char *pstrResult, const char *pstrPassword, const char *pstrKey)
{
    if (pstrResult == nullptr || pstrPassword == nullptr) {
        return FALSE;
    }
    std::string strScrambled = Scramble(pstrPassword, BuildKeyTable(pstrKey));
    // No length is passed in, so the caller must provide room for the longer form: one mark, two
    // digits per byte and the terminator. A password of 3 bytes can need 8.
    memcpy(pstrResult, strScrambled.c_str(), strScrambled.size() + 1);
    return TRUE;
}

/* ========================================================= root password */

BooleanT SecurityCheckRootPassword(const char *pstrPassword)
{
    std::string strHash;
    if (!RootHash(strHash)) {
        TraceMessageInline(9, errno, eTraceLevelAlways, "getspnam failed!");
        return FALSE;
    }
    bool bOk = false;
    // An empty password, or a stored hash shorter than two characters, is refused without hashing,
    // so an account with an empty hash does not accept an empty password.
    if (pstrPassword != nullptr && pstrPassword[0] != '\0' && strHash.size() >= 2) {
        // crypt_data is large, so it lives on the heap; make_unique also zeroes it, as crypt_r
        // needs before its first use.
        auto ptData = std::make_unique<struct crypt_data>();
        // The stored hash doubles as the setting: crypt_r takes method and salt from its
        // beginning. The returned text may lie inside ptData, so it is compared before that memory
        // is wiped.
        const char *pstrHashed = crypt_r(pstrPassword, strHash.c_str(), ptData.get());
        /* A failed hashing gives NULL or a text starting with '*', never equal to a stored hash. */
        bOk = pstrHashed != nullptr && pstrHashed[0] != '*' && ConstantTimeEqual(pstrHashed, strHash.c_str());
        explicit_bzero(ptData.get(), sizeof(struct crypt_data));
    }
    Wipe(strHash);
    return bOk ? TRUE : FALSE;
}

/* ======================================================== host clearance */

BooleanT SecurityCheckClearance(const char *pstrPattern, const char *pstrProperty)
{
    if (pstrPattern == nullptr || pstrProperty == nullptr) {
        return FALSE;
    }
    return Matches(Characters(pstrPattern), Characters(pstrProperty)) ? TRUE : FALSE;
}

BooleanT SecurityTest()
{
    for (const SelfTestCaseS &tCase : gatSelfTest) {
        // The comparison with FALSE turns BooleanT into a plain bool, so any nonzero value counts
        // as a match.
        if ((SecurityCheckClearance(tCase.pstrPattern, tCase.pstrText) != FALSE) != tCase.bMatch) {
            TraceMessageInline(10, 1, eTraceLevelLibNormal, "%s", tCase.pstrFailure);
            return FALSE;
        }
    }
    TraceMessageInline(11, 0, eTraceLevelLibNormal, "All security library tests passed okay");
    return TRUE;
}

// The return value tells whether the question could be answered, and *pbCleared holds the answer.
// A privilege without a pattern list therefore gives TRUE with *pbCleared FALSE.
BooleanT SecurityCheckAccess(BooleanT *pbCleared, const char *pstrHostName, const char *pstrPrivilege)
{
    if (pbCleared == nullptr || pstrHostName == nullptr || pstrPrivilege == nullptr) {
        return FALSE;
    }
    *pbCleared = FALSE;
    ListO oPatterns = nullptr;
    if (CfgGetValueList(&oPatterns, SECURITY_CONFIG_FILE, "Clearances", pstrPrivilege) && oPatterns != nullptr) {
        // One matching pattern is enough, so the walk stops at the first. The list entry is the
        // pattern and the host name is the text; a "*" in the host name is no wildcard.
        for (ListNodeO oNode = oPatterns->oFirst; oNode != nullptr && !*pbCleared; oNode = oNode->oNext) {
            const char *pstrPattern = ObjGetString(oNode->oData);
            *pbCleared = SecurityCheckClearance(pstrPattern, pstrHostName);
        }
    }
    ObjRelease(oPatterns);
    TraceMessageInline(12, 0, eTraceLevelLibNormal, "Host '%s' %s privilege '%s'", pstrHostName,
                       *pbCleared ? "holds" : "does not hold", pstrPrivilege);
    return TRUE;
}

BooleanT SecurityCheckAccessFromMessage(BooleanT *pbCleared, MsgMessageO oSourceMessage, const char *pstrPrivilege)
{
    MsgAddressO oSource = nullptr;
    if (pbCleared == nullptr || !MsgGetSource(&oSource, oSourceMessage)) {
        return FALSE;
    }
    const char *pstrMachine = MsgGetMachineName(oSource);
    // A message without a machine name yields FALSE with *pbCleared unwritten, so callers must
    // test the return value first. The address is released only after the name has been used.
    BooleanT bDecided = pstrMachine != nullptr ? SecurityCheckAccess(pbCleared, pstrMachine, pstrPrivilege) : FALSE;
    ObjRelease(oSource);
    return bDecided;
}

/* ========================================================== module hooks */

BooleanT SecurityInitialize()
{
    // The module holds no state, so this hook and the two thread hooks have nothing to set up or
    // release.
    return TRUE;
}

BooleanT SecurityInitializeThread(QuillboxContextT *)
{
    return TRUE;
}

void SecurityReleaseThread(QuillboxContextT *) {}
