/*
 * ndmpstation.cpp - a test-only NDMP station on the project's NDMP library
 * (never installed): it registers with the framework, connects to the
 * agent on 127.0.0.1:10000, logs in with MD5 (the password is the first
 * line of its input), selects version 11 of the extension class 0x2050
 * through the library and runs the operations given as its arguments, one
 * argument each, words separated by spaces:
 *
 *   status [volume]                      KTP_GET_STATUS
 *   info                                 KTP_GET_INFORMATION
 *   dirlist <path> <max>                 SNAP_DIR_LIST (first page)
 *   access-get                           KTP_GET_ACCESS_INFORMATION
 *   release <primary path> <secondary system> <secondary path>
 *
 * Each reply's fields are printed one per line after a line "> <op>".
 * Exit status: 0 when every operation got a reply, 1 when one did not,
 * 2 on bad arguments, 3 when the session could not be set up.
 */
#include <cstdio>
#include <cstring>
#include <iostream>
#include <sstream>
#include <string>
#include <vector>

#include "mem.h"
#include "ndmp.h"
#include "net.h"
#include "procapi.h"
#include "strbase.h"

namespace {

// Runs one NDMP session against the local agent and prints each reply as plain lines that a test
// can compare. After main has connected and logged in, SelectExtension agrees the class version
// with the agent and gives the channel the tables for its messages. Run then splits each argument
// into words and passes them to one function per operation. Those functions share a pattern: build
// a request if one is needed, exchange it through NdmpMessageInterchange, print the reply and
// release the objects. The printed format is a contract with ndmpagentstation_test.cpp, which
// builds the same lines from its own decoding.
constexpr long kClass = 0x2050, kVersion = 11;
// The upper 16 bits of each message code are the class: 0x20500405 shifted right by 16 is 0x2050.
constexpr long kGetStatus = 0x20500405L, kGetInformation = 0x2050040bL, kDirList = 0x2050010dL;
constexpr long kGetAccess = 0x20500409L, kRelease = 0x20500408L;

/*
 * The library carries the message table of version 2 only; versions 9 and
 * 11 answer KTP_GET_STATUS and KTP_GET_INFORMATION with their own reply
 * classes (whose object rows the library has), so the station's table is
 * the version 2 one with those two replies changed.
 */
std::vector<NdmpMessageDefinitionT> Version11Table()
{
    std::vector<NdmpMessageDefinitionT> v;
    // The library's table ends at the row whose lMessage is -1, and the loop stops before copying
    // that row.
    for (const NdmpMessageDefinitionT *pt = gatNdmpSnapMessagesV2; pt->lMessage != -1; ++pt) {
        // The row is changed in a copy, so the library's own table stays as it is.
        NdmpMessageDefinitionT t = *pt;
        if (t.lMessage == kGetStatus) {
            // Status casts the reply body to the version 9 structure, and Information casts to the
            // version 11 one, so these two values and those casts must change together.
            t.lReplyMagic = NDMP_KTP_GET_STATUS_REPLY_V9_MAGIC;
        } else if (t.lMessage == kGetInformation) {
            t.lReplyMagic = NDMP_KTP_GET_INFORMATION_REPLY_V11_MAGIC;
        }
        v.push_back(t);
    }
    // The end row was not copied by the loop, so the new table needs its own.
    v.push_back({-1L, nullptr, FALSE, 0, 0, 0L, 0L});
    return v;
}

// Copies the text into pool memory because the request stores a bare pointer, and str may be a
// temporary that is gone after the statement, as it is in Status.
char *Text(const std::string &str)
{
    return StrDuplicateIntoPool(str.c_str(), MemGetDefaultPoolId());
}

// Passing null to %s is undefined, so absent text is printed as empty.
const char *Or(const char *pstr)
{
    return pstr != nullptr ? pstr : "";
}

// A missing reply or header gives -1, so callers can take 0 alone as success.
long HeaderError(NdmpMessageO oReply)
{
    return oReply != nullptr && oReply->oHeader != nullptr ? oReply->oHeader->lError : -1;
}

/* The reply's header error and body sequence check, common to every extension reply. */
void PrintCommon(NdmpMessageO oReply, long lError, long lSequence)
{
    // The code is printed as an unsigned 32-bit value, so -1 reads 4294967295, as it does in the
    // test's Error function.
    printf("error %ld\n", static_cast<long>(static_cast<uint32_t>(lError)));
    // The header's sequence is cast to a signed 32-bit value to be comparable with the body's:
    // 0xffffffff in the header equals -1 in the body. The reply must have a header, since it is
    // read here without a check.
    printf("sequence %s\n",
           lSequence == static_cast<int32_t>(oReply->oHeader->ulReplySequence) ? "matches" : "differs");
}

// Makes two exchanges, first the agent's extension list and then the choice of class and version,
// and extends the channel only after both came back with header error 0. Of the first reply only
// the header error is used; the classes it lists are not examined.
bool SelectExtension(NdmpChannelO oChannel, const NdmpMessageDefinitionT *ptMessages)
{
    NdmpMessageO oReply = nullptr;
    if (!NdmpMessageInterchange(&oReply, oChannel, 0x10A /* CONFIG_GET_EXT_LIST */, nullptr)) {
        return false;
    }
    // The error is read before the release, because it lies inside the reply.
    long lError = HeaderError(oReply);
    ObjRelease(oReply);
    oReply = nullptr;
    if (lError != 0) {
        return false;
    }
    NdmpConfigSetExtListRequestO oRequest = nullptr;
    NdmpClassVersionO oClass = nullptr;
    if (!ObjCreate(&oRequest, NdmpConfigSetExtListRequestS, NDMP_CONFIG_SET_EXT_LIST_REQUEST_MAGIC,
                   NDMP_CONFIG_SET_EXT_LIST_REQUEST_DESCRIPTOR, nullptr, MemGetDefaultPoolId())) {
        return false;
    }
    oRequest->oClassList = ListNewFromPool(NDMP_CLASS_VERSION_MAGIC, MemGetDefaultPoolId());
    // The && skips creating the class object when there is no list, which leaves oClass null; the
    // check before its release below covers that case.
    bool bBuilt = oRequest->oClassList != nullptr &&
                  ObjCreate(&oClass, NdmpClassVersionS, NDMP_CLASS_VERSION_MAGIC, NDMP_CLASS_VERSION_DESCRIPTOR,
                            nullptr, MemGetDefaultPoolId());
    if (bBuilt) {
        oClass->ulClassId = static_cast<int32_t>(kClass);
        oClass->ulClassVersion = static_cast<int32_t>(kVersion);
        bBuilt = ListPushLastItem(oRequest->oClassList, &oClass) != FALSE;
    }
    if (oClass != nullptr) {
        ObjRelease(oClass);
    }
    // Nothing is sent if the request could not be built, and the request is released on either
    // path before the result is looked at.
    bool bSent = bBuilt && NdmpMessageInterchange(&oReply, oChannel, 0x109 /* CONFIG_SET_EXT_LIST */, oRequest);
    ObjRelease(oRequest);
    if (!bSent) {
        return false;
    }
    lError = HeaderError(oReply);
    ObjRelease(oReply);
    // Only now does the channel learn the extension's messages, so the operations below must not
    // run before this has succeeded. The object table is the library's version 2 one, unchanged.
    return lError == 0 && NdmpChannelAddExtension(oChannel, ptMessages, gatNdmpSnapObjectsV2);
}

// The result tells whether a reply arrived, not whether the agent was content: a reply carrying an
// error is printed and still returns true. The other operations follow the same rule.
bool Status(NdmpChannelO oChannel, const std::vector<std::string> &vWords)
{
    NdmpKtpGetStatusRequestO oRequest = nullptr;
    if (!ObjCreate(&oRequest, NdmpKtpGetStatusRequestS, NDMP_KTP_GET_STATUS_REQUEST_MAGIC,
                   NDMP_KTP_GET_STATUS_REQUEST_DESCRIPTOR, nullptr, MemGetDefaultPoolId())) {
        return false;
    }
    // Without a second word the path is sent empty, for which the test expects the status of both
    // its relationships.
    oRequest->pstrPath = Text(vWords.size() > 1 ? vWords[1] : "");
    NdmpMessageO oReply = nullptr;
    bool bGot = NdmpMessageInterchange(&oReply, oChannel, kGetStatus, oRequest);
    ObjRelease(oRequest);
    if (!bGot) {
        return false;
    }
    auto *pBody = static_cast<NdmpKtpGetStatusReplyV9S *>(oReply->oBody);
    printf("header %ld\n", HeaderError(oReply));
    // A reply may come without a body, for which only the header line is printed.
    if (pBody != nullptr) {
        PrintCommon(oReply, pBody->lError, pBody->lSequence);
        for (ListNodeO o = pBody->oStatus != nullptr ? pBody->oStatus->oFirst : nullptr; o != nullptr;
             o = o->oNext) {
            auto *p = static_cast<NdmpKtStatusV9S *>(o->oData);
            bool bZero = true;
            // The 64 bytes are not printed; the line says only whether they are all zero.
            for (ByteT b : p->abField10) {
                bZero = bZero && b == 0;
            }
            // Nineteen fields separated by bars; the test's StatusLines has to write the same
            // fields in the same order.
            printf("item %s|%s|%s|%s|%d|%d|%d|%lld|%s|%s|%d|%s|%s|%d|%s|%lld|%d|%s|%s\n",
                   Or(p->pstrSecondarySystem), Or(p->pstrSecondaryPath), Or(p->pstrPrimaryPath),
                   Or(p->pstrSnapshotName), p->lState, p->lStatus, p->lLag,
                   static_cast<long long>(p->llBytesTransferred), Or(p->pstrField9), bZero ? "zero" : "set",
                   p->lField11, Or(p->pstrField12), Or(p->pstrField13), p->lField14, Or(p->pstrField15),
                   static_cast<long long>(p->llField16), p->lField17, Or(p->pstrField18), Or(p->pstrField19));
        }
    }
    ObjRelease(oReply);
    return true;
}

// Each code is preceded by a space, so 1 and 2 under "methods" give "methods 1 2", and an empty or
// absent list gives the name alone.
void PrintCodes(const char *pstrName, ListO oList)
{
    printf("%s", pstrName);
    for (ListNodeO o = oList != nullptr ? oList->oFirst : nullptr; o != nullptr; o = o->oNext) {
        printf(" %d", *static_cast<int32_t *>(o->oData));
    }
    printf("\n");
}

bool Information(NdmpChannelO oChannel)
{
    NdmpMessageO oReply = nullptr;
    // This request has no fields, so no request object is created and null is passed.
    if (!NdmpMessageInterchange(&oReply, oChannel, kGetInformation, nullptr)) {
        return false;
    }
    auto *p = static_cast<NdmpKtpGetInformationReplyV11S *>(oReply->oBody);
    printf("header %ld\n", HeaderError(oReply));
    if (p != nullptr) {
        PrintCommon(oReply, p->lError, p->lSequence);
        // The flags are reduced to 0 or 1, so a non-zero value prints the same in both stations.
        printf("flags %d %d\n", p->bField2 ? 1 : 0, p->bField3 ? 1 : 0);
        printf("values %d %d\n", p->lField4, p->lField5);
        PrintCodes("methods", p->oRecoverMethods);
        PrintCodes("granularities", p->oGranularities);
        PrintCodes("more", p->oField8);
    }
    ObjRelease(oReply);
    return true;
}

bool DirList(NdmpChannelO oChannel, const std::vector<std::string> &vWords)
{
    if (vWords.size() != 3) {
        return false;
    }
    NdmpSnapDirListRequestO oRequest = nullptr;
    if (!ObjCreate(&oRequest, NdmpSnapDirListRequestS, NDMP_SNAP_DIR_LIST_REQUEST_MAGIC,
                   NDMP_SNAP_DIR_LIST_REQUEST_DESCRIPTOR, nullptr, MemGetDefaultPoolId())) {
        return false;
    }
    oRequest->pstrPath = Text(vWords[1]);
    oRequest->ulField1 = 0; /* a new listing */
    oRequest->ulField2 = static_cast<int32_t>(std::stoul(vWords[2]));
    NdmpMessageO oReply = nullptr;
    bool bGot = NdmpMessageInterchange(&oReply, oChannel, kDirList, oRequest);
    ObjRelease(oRequest);
    if (!bGot) {
        return false;
    }
    auto *p = static_cast<NdmpSnapDirListReplyS *>(oReply->oBody);
    printf("header %ld\n", HeaderError(oReply));
    if (p != nullptr) {
        printf("error %ld\n", static_cast<long>(static_cast<uint32_t>(p->lError)));
        for (ListNodeO o = p->oFiles != nullptr ? p->oFiles->oFirst : nullptr; o != nullptr; o = o->oNext) {
            auto *pFile = static_cast<NdmpFileS *>(o->oData);
            // A file without a name or without a stat still gets its line, with an empty name or
            // with -1 for type and size; with both missing it reads "entry |-1|-1".
            auto *pName = pFile->oNames != nullptr && pFile->oNames->oFirst != nullptr
                              ? static_cast<NdmpFileNameS *>(pFile->oNames->oFirst->oData)
                              : nullptr;
            auto *pStat = pFile->oStats != nullptr && pFile->oStats->oFirst != nullptr
                              ? static_cast<NdmpFileStatS *>(pFile->oStats->oFirst->oData)
                              : nullptr;
            const char *pstrName =
                pName != nullptr && pName->oName != nullptr ? Or(static_cast<NdmpPathS *>(pName->oName)->pstrPath) : "";
            printf("entry %s|%d|%lld\n", pstrName, pStat != nullptr ? pStat->lFileType : -1,
                   pStat != nullptr ? static_cast<long long>(pStat->llSize) : -1LL);
        }
        // ulTotal serves here as the mark that entries are left: a directory of three listed with
        // a maximum of 2 prints more 1.
        printf("more %d\n", p->ulTotal);
    }
    ObjRelease(oReply);
    return true;
}

bool AccessGet(NdmpChannelO oChannel)
{
    NdmpMessageO oReply = nullptr;
    if (!NdmpMessageInterchange(&oReply, oChannel, kGetAccess, nullptr)) {
        return false;
    }
    auto *p = static_cast<NdmpKtpGetAccessInformationReplyS *>(oReply->oBody);
    printf("header %ld\n", HeaderError(oReply));
    if (p != nullptr) {
        PrintCommon(oReply, p->lError, p->lSequence);
        /* The text may hold line feeds: shown with them escaped, so one field stays one line. */
        std::string str;
        for (const char *pc = Or(p->pstrAccess); *pc != '\0'; ++pc) {
            // The backslash is doubled so that an escaped line feed cannot be confused with a
            // backslash and an n already in the text. AccessLines in the test applies the same
            // rule.
            str += *pc == '\n' ? std::string("\\n") : *pc == '\\' ? std::string("\\\\") : std::string(1, *pc);
        }
        printf("access %s\n", str.c_str());
    }
    ObjRelease(oReply);
    return true;
}

// Changes the agent's state, unlike the other operations: once it has succeeded, a later status no
// longer lists the relationship.
bool Release(NdmpChannelO oChannel, const std::vector<std::string> &vWords)
{
    if (vWords.size() != 4) {
        return false;
    }
    NdmpKtpReleaseRelationshipRequestO oRequest = nullptr;
    if (!ObjCreate(&oRequest, NdmpKtpReleaseRelationshipRequestS, NDMP_KTP_RELEASE_RELATIONSHIP_REQUEST_MAGIC,
                   NDMP_KTP_RELEASE_RELATIONSHIP_REQUEST_DESCRIPTOR, nullptr, MemGetDefaultPoolId())) {
        return false;
    }
    // The fields are filled in the order of the words: primary path, secondary system, secondary
    // path, for example /src, vorn_reader, /vol/vorn_reader/second.
    oRequest->pstrField0 = Text(vWords[1]);
    oRequest->pstrField1 = Text(vWords[2]);
    oRequest->pstrField2 = Text(vWords[3]);
    NdmpMessageO oReply = nullptr;
    bool bGot = NdmpMessageInterchange(&oReply, oChannel, kRelease, oRequest);
    ObjRelease(oRequest);
    if (!bGot) {
        return false;
    }
    auto *p = static_cast<NdmpKtGenericReplyS *>(oReply->oBody);
    printf("header %ld\n", HeaderError(oReply));
    if (p != nullptr) {
        PrintCommon(oReply, p->lError, p->lSequence);
    }
    ObjRelease(oReply);
    return true;
}

// Runs of white space count as one separator and a blank argument gives an empty vector. There is
// no quoting, so a path with a space in it would become two words.
std::vector<std::string> Words(const char *pstr)
{
    std::vector<std::string> v;
    std::istringstream in(pstr);
    for (std::string str; in >> str;) {
        v.push_back(str);
    }
    return v;
}

int Run(NdmpChannelO oChannel, int argc, char **argv)
{
    int iStatus = 0;
    // Operations start at argv[2], since argv[1] is the account name.
    for (int i = 2; i < argc; ++i) {
        std::vector<std::string> v = Words(argv[i]);
        if (v.empty()) {
            // A blank or unknown operation ends the run at once with 2; the operations before it
            // have already been carried out and printed.
            return 2;
        }
        printf("> %s\n", argv[i]);
        bool bDone = false;
        if (v[0] == "status" && v.size() <= 2) {
            bDone = Status(oChannel, v);
        } else if (v[0] == "info" && v.size() == 1) {
            bDone = Information(oChannel);
        } else if (v[0] == "dirlist") {
            bDone = DirList(oChannel, v);
        } else if (v[0] == "access-get" && v.size() == 1) {
            bDone = AccessGet(oChannel);
        } else if (v[0] == "release") {
            bDone = Release(oChannel, v);
        } else {
            return 2;
        }
        if (!bDone) {
            // The run goes on after an operation fails, and the status stays 1 even if later ones
            // succeed.
            printf("no reply\n");
            iStatus = 1;
        }
        // Flushed after each operation, so a reader on a pipe gets its block without waiting for
        // the next exchange.
        fflush(stdout);
    }
    return iStatus;
}

} // namespace

int main(int argc, char **argv)
{
    // An account without operations is accepted: the session is set up, "ready" is printed and the
    // status is 0.
    if (argc < 2) {
        fputs("usage: ndmpstation <account> <operation>... (password on the first input line)\n", stderr);
        return 2;
    }
    std::string strPassword;
    std::getline(std::cin, strPassword);
    if (!ProcInitializeTags(OBJ_TAG_LIST_START, static_cast<long>(PROC_TAG_TRACE_FILE), "ndmpstation",
                            static_cast<long>(PROC_TAG_TRACE_LEVEL), 4L, static_cast<long>(PROC_TAG_NAME),
                            "NDMP Station", OBJ_TAG_END)) {
        puts("no framework");
        // Returns directly, because the framework did not start and there is nothing for
        // ProcRelease to end.
        return 3;
    }
    /* The table outlives the channel: the library keeps a pointer to it. */
    static std::vector<NdmpMessageDefinitionT> vTable = Version11Table();
    // Set before the connection is made, so it is in place for the first exchange.
    XdrSetReplyTimeout(30);
    NdmpO oNdmp = nullptr;
    NdmpChannelO oChannel = nullptr;
    // Stands for a session that could not be set up; only Run replaces it.
    int iStatus = 3;
    // Each step runs only if the one before it succeeded, and the printed text names the step that
    // failed: a wrong password prints "login refused" and ends with status 3.
    if (!NdmpInitialize(&oNdmp, nullptr)) {
        puts("no library");
    } else if (!NdmpChannelConnect(&oChannel, oNdmp, "127.0.0.1", 10000, NET_AF_INET)) {
        puts("no connection");
    } else if (!NdmpConfigGetServerInfo(oChannel)) {
        puts("no server information");
    } else if (!NdmpConnectClientAuthRequest(oChannel, argv[1], strPassword.c_str(), NDMP_AUTH_TYPE_MD5)) {
        puts("login refused");
    } else if (!SelectExtension(oChannel, vTable.data())) {
        puts("extension refused");
    } else {
        puts("ready");
        fflush(stdout);
        iStatus = Run(oChannel, argc, argv);
    }
    fflush(stdout);
    // The channel was opened from oNdmp, so it is closed before the library object is released,
    // and the framework goes last. Both pointers are still null if setup stopped before they were
    // filled.
    if (oChannel != nullptr) {
        NdmpChannelDisconnect(&oChannel);
    }
    if (oNdmp != nullptr) {
        ObjRelease(oNdmp);
    }
    ProcRelease(iStatus);
    return iStatus;
}
