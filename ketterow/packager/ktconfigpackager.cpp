/*
 * ktconfigpackager.cpp - writes every configuration file of <home>/config
 * into one configuration package in the installation home, and with -i the
 * three files of an unattended package installation, after the agreement
 * text of <home>/etc/license.txt was shown and accepted.
 *
 *     ktconfigpackager [-h -i <installation path>] <package name>
 *
 * The package is built whole in memory and written as "<package>.new",
 * synced and renamed: a failed run leaves no package and an older package
 * of that name as it was.  Every line of a configuration file is carried
 * whole; a line longer than the stanza reader keeps fails the run, as does
 * a configuration file that cannot be read.  The package and the response
 * file carry secrets of the installation (the scrambled NDMP password, the
 * security settings) and are written 0600; the install script is 0755.
 *
 * Exit status 0 on success, 1 on any failure.  The program does not
 * register with the process framework.
 */
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "configpackage.h"
#include "context.h"
#include "dirscan.h"
#include "holders.h"
#include "objwrap.h"
#include "path.h"
#include "stnzfile.h"
#include "strbase.h"
#include "trace.h"
#include "tracefile.h"

KT_TRACE_MODULE("CFGPACK ")

namespace {

constexpr int kFailed = 1;
constexpr size_t kTraceBufferSize = 32768;
/* A configuration file larger than this is not a configuration file. */
constexpr size_t kMaxConfigFileBytes = 64UL << 20;
/* The agreement text: lines of up to this many bytes, pages of this many lines. */
constexpr size_t kEulaLineBytes = 1022;
constexpr int kEulaPageLines = 21;

const char kOperationFailed[] = "\nOperation Failed - Please check log file\n";
const char kAdminFileName[] = "InstallAdminFile";
const char kResponseFileName[] = "InstallResponseFile";
const char kScriptFileName[] = "unattinstall.sh";

const char kAdminFileText[] = "mail=\ninstance=overwrite\npartial=nocheck\nrunlevel=nocheck\nidepend=nocheck\n"
                              "rdepend=nocheck\nspace=quit\nsetuid=nocheck\nconflict=nocheck\naction=nocheck\n"
                              "basedir=default\n";
/* The paths are quoted, so a home or installation path with blanks reaches pkgadd whole. */
const char kScriptText[] = "pkgadd -n -a \"`pwd`/InstallAdminFile\" -d \"`pwd`\" -r \"`pwd`/InstallResponseFile\" grak\n";

/* The packager's run state. */
struct ConfigPackageContextS {
    std::string oOFStream; /* the package text being built */
    long lVersion = CONFIG_PACKAGE_VERSION;
    std::string pstrFileExt = "cfg";
    std::string pstrHome;
    std::string pstrDBDir;
    std::string pstrTraceDir;
    std::string pstrTmpDir;
    std::string pstrInstallPath;
    std::string pstrPackageOutputFile;
    bool bGenUnattInstallFiles = false;
    bool bHonorExistConfig = false;
    bool bFailed = false;
};
using ConfigPackageContextT = ConfigPackageContextS;

void Usage(const char *pstrProgram)
{
    fprintf(stderr,
            "\nUsage: '%s [-h -i \"<installation path>\"] <package name>'\n"
            "<package name> will be placed in the application home directory.\n\n"
            "If '-i' option is specified, an unattended install file will be generated and\n"
            "configured to place the installation in the <installation path> directory.\n"
            "If '-h' option is specified, existing configuration values will be honored\n"
            "and not overwritten during an 'upgrade'\n",
            pstrProgram);
}

bool OptionIs(const char *pstrArg, const char *pstrOption)
{
    return StrCompareNoCase(pstrArg, pstrOption) == 0;
}

/*
 * A value that the response file quotes and the shell reads back: no quote,
 * backquote, dollar sign, backslash or control character.
 */
bool QuotableValue(const char *pstrValue)
{
    if (*pstrValue == '\0') {
        return false;
    }
    for (const unsigned char *p = reinterpret_cast<const unsigned char *>(pstrValue); *p != '\0'; ++p) {
        if (*p < 0x20 || *p == 0x7f || strchr("\"`$\\", *p) != nullptr) {
            return false;
        }
    }
    return true;
}

bool ParseArguments(int argc, char **argv, ConfigPackageContextT &tContext)
{
    const char *pstrPackage = nullptr;
    if (argc == 2 && !OptionIs(argv[1], "-i") && !OptionIs(argv[1], "-h")) {
        pstrPackage = argv[1];
    } else if (argc == 4 && OptionIs(argv[1], "-i")) {
        tContext.bGenUnattInstallFiles = true;
        tContext.pstrInstallPath = argv[2];
        pstrPackage = argv[3];
    } else if (argc == 5 && OptionIs(argv[1], "-h") && OptionIs(argv[2], "-i")) {
        tContext.bGenUnattInstallFiles = true;
        tContext.bHonorExistConfig = true;
        tContext.pstrInstallPath = argv[3];
        pstrPackage = argv[4];
    } else {
        return false;
    }
    if (*pstrPackage == '\0') {
        return false;
    }
    tContext.pstrPackageOutputFile = pstrPackage;
    if (tContext.bGenUnattInstallFiles) {
        if (!QuotableValue(pstrPackage) || !QuotableValue(tContext.pstrInstallPath.c_str())) {
            return false;
        }
        tContext.pstrDBDir = tContext.pstrInstallPath + "/db";
        tContext.pstrTraceDir = tContext.pstrInstallPath + "/trace";
        tContext.pstrTmpDir = tContext.pstrInstallPath + "/tmp";
    }
    return true;
}

/* ---- The package ------------------------------------------------------------------ */

void WriteConfigSectionHeader(ConfigPackageContextT &tContext, const char *pstrName)
{
    tContext.oOFStream += ConfigPackageSectionHeaderText(pstrName);
}

void WriteConfigSectionEnd(ConfigPackageContextT &tContext)
{
    tContext.oOFStream += ConfigPackageSectionEndText();
}

/* Every line of the file, whole, then the section end; false (the reason printed and traced) on a failure. */
bool WriteConfigSectionData(ConfigPackageContextT &tContext, const std::string &strPath)
{
    std::string strData;
    if (!ConfigFileRead(strPath, strData, kMaxConfigFileBytes)) {
        int iErrno = errno;
        std::string strShown = ConfigPackageShown(strPath);
        TraceMessageInline(10, iErrno, eTraceLevelAlways, "Failed to read config file '%s': %s", strShown.c_str(),
                           strerror(iErrno));
        fprintf(stderr, "Cannot read configuration file '%s': %s\n", strShown.c_str(), strerror(iErrno));
        return false;
    }
    std::vector<std::string_view> vLines;
    long lBadLine = 0;
    if (!ConfigPackageSplitLines(strData, vLines, &lBadLine)) {
        std::string strShown = ConfigPackageShown(strPath);
        TraceMessageInline(11, 0, eTraceLevelAlways, "Line %ld of config file '%s' is longer than %ld bytes",
                           lBadLine, strShown.c_str(), STNZ_LINE_MAX);
        fprintf(stderr, "Line %ld of configuration file '%s' is longer than %ld bytes\n", lBadLine, strShown.c_str(),
                STNZ_LINE_MAX);
        return false;
    }
    for (std::string_view tLine : vLines) {
        tContext.oOFStream.append(tLine);
        tContext.oOFStream += '\n';
    }
    WriteConfigSectionEnd(tContext);
    return true;
}

BooleanT ProcessConfigDirectoryEntry(const char *pstrRootDir, const char *pstrName, void *pCookie)
{
    auto &tContext = *static_cast<ConfigPackageContextT *>(pCookie);
    if (!ConfigPackageFileQualifies(pstrName)) {
        return TRUE;
    }
    std::string strPath = std::string(pstrRootDir) + "/" + pstrName;
    TraceMessageInline(12, 0, eTraceLevelNormal, "Packing config file '%s'", ConfigPackageShown(strPath).c_str());
    WriteConfigSectionHeader(tContext, pstrName);
    if (!WriteConfigSectionData(tContext, strPath)) {
        tContext.bFailed = true;
        return FALSE;
    }
    return TRUE;
}

bool AddPackageContents(ConfigPackageContextT &tContext)
{
    std::string strPackage = tContext.pstrHome + "/" + tContext.pstrPackageOutputFile;
    std::string strConfigDir = tContext.pstrHome + "/config";
    tContext.oOFStream = ConfigPackageHeaderText(tContext.lVersion);
    tContext.bFailed = false;
    if (!DirScan(strConfigDir.c_str(), ProcessConfigDirectoryEntry, &tContext) || tContext.bFailed) {
        if (!tContext.bFailed) {
            TraceMessageInline(13, errno, eTraceLevelAlways, "Failed to scan '%s'",
                               ConfigPackageShown(strConfigDir).c_str());
        }
        TraceMessageInline(14, 0, eTraceLevelAlways, "No package written");
        return false;
    }
    ConfigFileLock tLock;
    if (!tLock.Take(strPackage) || !ConfigFileStage(strPackage, tContext.oOFStream, 0600) ||
        !ConfigFileCommit(strPackage)) {
        int iErrno = errno;
        ConfigFileDiscard(strPackage);
        TraceMessageInline(15, iErrno, eTraceLevelAlways, "Failed to write package '%s': %s",
                           ConfigPackageShown(strPackage).c_str(), strerror(iErrno));
        return false;
    }
    TraceMessageInline(16, 0, eTraceLevelNormal, "Wrote package '%s'", ConfigPackageShown(strPackage).c_str());
    return true;
}

/* ---- The unattended installation -------------------------------------------------- */

/* Reads characters after a page break: true for a line feed, false for 'Q' or the end of the input. */
bool NextPage()
{
    for (;;) {
        int c = getchar();
        if (c == '\n') {
            return true;
        }
        if (c == EOF || c == 'Q' || c == 'q') {
            return false;
        }
    }
}

bool AcceptEULA(const ConfigPackageContextT &tContext)
{
    std::string strLicense = tContext.pstrHome + "/etc/license.txt";
    FILE *pfLicense = fopen(strLicense.c_str(), "re");
    if (pfLicense == nullptr) {
        fprintf(stderr, "Failed to open '%s'\n", strLicense.c_str());
        return false;
    }
    printf("\nYou are about to create an unattended installation package.\n"
           "You must agree to the following EULA before proceeding...\n");
    printf("\n");
    char acLine[kEulaLineBytes + 1];
    int iShown = 0;
    bool bGoOn = true;
    while (bGoOn && fgets(acLine, sizeof acLine, pfLicense) != nullptr) {
        fputs(acLine, stdout);
        if (++iShown == kEulaPageLines) {
            iShown = 0;
            int c = getc(pfLicense);
            if (c == EOF) {
                break;
            }
            ungetc(c, pfLicense);
            printf("\n\n-- Hit Enter to continue or 'Q' to Quit --\n");
            printf("\n");
            fflush(stdout);
            bGoOn = NextPage();
        }
    }
    fclose(pfLicense);
    if (!bGoOn) {
        return false;
    }
    printf("Do you accept the agreement (Y/N)?   : ");
    fflush(stdout);
    char acAnswer[4];
    if (fgets(acAnswer, sizeof acAnswer, stdin) == nullptr) {
        return false;
    }
    return acAnswer[0] == 'Y' || acAnswer[0] == 'y';
}

/* The package just written must name at least one stanza of category "Directories". */
bool GetDirsFromStanzas(const ConfigPackageContextT &tContext)
{
    std::string strPackage = tContext.pstrHome + "/" + tContext.pstrPackageOutputFile;
    kt::Held<ListS> oList;
    if (!StnzLoadStanzaListFromFile(oList.Slot(), strPackage.c_str())) {
        TraceMessageInline(20, 0, eTraceLevelAlways, "Failed to load package '%s'",
                           ConfigPackageShown(strPackage).c_str());
        return false;
    }
    for (ListNodeO oNode = oList->oFirst; oNode != nullptr; oNode = oNode->oNext) {
        StnzT *pStanza = oNode->oData != nullptr ? ObjGetStanza(oNode->oData) : nullptr;
        if (pStanza != nullptr && pStanza->pstrCatagory != nullptr &&
            StrCompareNoCase(pStanza->pstrCatagory, "Directories") == 0) {
            return true;
        }
    }
    TraceMessageInline(21, 0, eTraceLevelAlways, "The package holds no stanza of category 'Directories'");
    return false;
}

bool WriteHomeFile(const ConfigPackageContextT &tContext, const char *pstrName, const std::string &strText,
                   mode_t tMode)
{
    std::string strPath = tContext.pstrHome + "/" + pstrName;
    ConfigFileLock tLock;
    if (!tLock.Take(strPath) || !ConfigFileStage(strPath, strText, tMode) || !ConfigFileCommit(strPath)) {
        int iErrno = errno;
        ConfigFileDiscard(strPath);
        TraceMessageInline(22, iErrno, eTraceLevelAlways, "Failed to write '%s': %s",
                           ConfigPackageShown(strPath).c_str(), strerror(iErrno));
        return false;
    }
    return true;
}

bool CreateResponseFile(const ConfigPackageContextT &tContext)
{
    std::string strText = "UNATTENDED_INSTALL=\"1\"\nHONOR_EXISTING_CONFIG=\"" +
                          std::to_string(tContext.bHonorExistConfig ? 1 : 0) + "\"\nCONFIG_FILE=\"" +
                          tContext.pstrPackageOutputFile + "\"\nTRACE_DIR=\"" + tContext.pstrTraceDir +
                          "\"\nTMP_DIR=\"" + tContext.pstrTmpDir + "\"\nPKG_BASE=\"" + tContext.pstrInstallPath +
                          "\"\nDB_DIR=\"" + tContext.pstrDBDir + "\"\nCHOSEN_CLASSES=\"grakcore\"\n";
    return WriteHomeFile(tContext, kResponseFileName, strText, 0600);
}

bool CreateInstallScriptFile(const ConfigPackageContextT &tContext)
{
    return WriteHomeFile(tContext, kScriptFileName, kScriptText, 0755);
}

bool CreateAdminFile(const ConfigPackageContextT &tContext)
{
    return WriteHomeFile(tContext, kAdminFileName, kAdminFileText, 0644);
}

int Run(ConfigPackageContextT &tContext)
{
    kt::HeldText pstrHome;
    if (!PathGetRegisteredHomeDir(&pstrHome.Ref()) || pstrHome.Get() == nullptr || *pstrHome.Get() == '\0') {
        fprintf(stderr, "No Ketterow home directory\n");
        return kFailed;
    }
    tContext.pstrHome = pstrHome.Get();
    if (!AddPackageContents(tContext)) {
        fputs(kOperationFailed, stderr);
        return kFailed;
    }
    if (tContext.bGenUnattInstallFiles) {
        if (!AcceptEULA(tContext)) {
            fputs("\nCannot continue without accepting EULA\n", stderr);
            return kFailed;
        }
        if (!GetDirsFromStanzas(tContext) || !CreateResponseFile(tContext) || !CreateInstallScriptFile(tContext) ||
            !CreateAdminFile(tContext)) {
            fputs(kOperationFailed, stderr);
            return kFailed;
        }
    }
    printf("\nOperation completed successfully\n\nThe following files have been placed in '%s':\n"
           "'%s' (Configuration Package)\n",
           tContext.pstrHome.c_str(), tContext.pstrPackageOutputFile.c_str());
    if (tContext.bGenUnattInstallFiles) {
        printf("'unattinstall.sh'     (Unattended install shell script)\n"
               "'InstallResponseFile' (Unattended install response file)\n"
               "'InstallAdminFile'\t  (Solaris 'pkgadd' Admin file)\n");
    }
    printf("\n");
    return fflush(stdout) == 0 ? 0 : kFailed;
}

} // namespace

int main(int argc, char **argv)
{
    if (!ContextInitialize()) {
        fputs("Failed to initialise context\n", stderr);
        return kFailed;
    }
    TraceSetOwnBuffer(kTraceBufferSize);
    TraceSetLevel(eTraceLevelNormal);
    TraceToFile("ktconfigpackager.log");

    ConfigPackageContextT tContext;
    int iStatus;
    if (!ParseArguments(argc, argv, tContext)) {
        Usage(argc > 0 ? argv[0] : "ktconfigpackager");
        iStatus = kFailed;
    } else {
        iStatus = Run(tContext);
    }
    fflush(stdout);
    ContextReleaseThread();
    return iStatus;
}
