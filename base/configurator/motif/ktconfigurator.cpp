/*
 * ktconfigurator - the administrator's Motif program for the installation's
 * configuration: a Machine page, a Service page and one page per
 * configuration page that the configuration files declare, with OK,
 * Cancel and Apply.
 *
 * Exit status: 0 after OK once every file was written, 1 after Cancel,
 * 255 when the display cannot be opened.
 */
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <string>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

#include <Xm/DialogS.h>
#include <Xm/Form.h>
#include <Xm/Label.h>
#include <Xm/MessageB.h>
#include <Xm/PushB.h>
#include <Xm/RowColumn.h>
#include <Xm/ScrolledW.h>
#include <Xm/Xm.h>

#include "cfg.h"
#include "cfgfiles.h"
#include "cfgpage.h"
#include "context.h"
#include "guiscreen.h"
#include "guistnz.h"
#include "ktlocale.h"
#include "ktxctl.h"
#include "mem.h"
#include "net.h"
#include "objbase.h"
#include "path.h"
#include "service.h"
#include "strwrap.h"
#include "trace.h"
#include "tracefile.h"

// Builds the Motif window and then serves it from the Xt event loop. MakePages loads the declared
// files through the shared registry and leaves one screen per configuration page in gvScreens;
// Apply later reads those screens back and has the registry write the files. The service state is
// polled by a timer, while the start script runs as a child whose end travels from the signal
// handler through a pipe into the event loop. main sets up display, pipe, signal handler and
// registry before it makes the pages, because the callbacks rely on these globals.
KT_TRACE_MODULE("XCONFIG ")

namespace {

constexpr int kExitSaved = 0;
// Also the status when the child pipe cannot be made.
constexpr int kExitCancelled = 1;
constexpr int kExitNoDisplay = 255;
constexpr unsigned long kPollMs = 500;
constexpr size_t kTraceBufferBytes = 32768;

// Xt uses these only when it finds no application defaults file. The leading name matches the
// class that MakeWindow gives the shell, and the rest must match the widget names used below: a
// renamed widget loses its text here. The null pointer ends the list.
const char *const kFallbackResources[] = {
    "qbconfigurator*background: #c0c0c0",
    "qbconfigurator*foreground: black",
    "qbconfigurator*fontList: *helv*med*r*normal*12*",
    "qbconfigurator.title: Configurator",
    "qbconfigurator*CON_mainForm.CON_rowcol1.CON_configOkBut.labelString: Ok",
    "qbconfigurator*CON_mainForm.CON_rowcol1.CON_configCancelBut.labelString: Cancel",
    "qbconfigurator*CON_mainForm.CON_rowcol1.CON_configApplyBut.labelString: Apply",
    "qbconfigurator*CON_machinePageForm*CON_machNameLab.labelString: Machine Name",
    "qbconfigurator*CON_machinePageForm*CON_networkNameLab.labelString: Network Name(s)",
    "qbconfigurator*CON_machinePageForm*CON_IPAddrLab.labelString: IP Address(es)",
    "qbconfigurator*CON_machinePageForm*CON_qbVersionLab.labelString: Version",
    "qbconfigurator*CON_machinePageForm*CON_osVersionLab.labelString: O.S. Version",
    "qbconfigurator*CON_machinePageForm*machineName.labelString: Unknown",
    "qbconfigurator*CON_machinePageForm*networkName.labelString: Unknown",
    "qbconfigurator*CON_machinePageForm*ipAddress.labelString: Unknown",
    "qbconfigurator*CON_machinePageForm*qbVersion.labelString: Unknown",
    "qbconfigurator*CON_machinePageForm*osVersion.labelString: Unknown",
    "qbconfigurator*CON_servicePageForm*CON_currentStateLab.labelString: Current State",
    "qbconfigurator*CON_servicePageForm*QbStatus.labelString: Unknown",
    "qbconfigurator*CON_servicePageForm*CON_stopQuillboxBut.labelString: Stop Service",
    "qbconfigurator*CON_servicePageForm*CON_startQuillboxBut.labelString: Start Service",
    nullptr,
};

struct WindowT {
    Widget tShell = nullptr;
    Widget tPageHolder = nullptr;
    Widget tOk = nullptr;
    Widget tCancel = nullptr;
    Widget tApply = nullptr;
};

struct MachinePageT {
    Widget tForm = nullptr;
    Widget tMachineName = nullptr;
    Widget tNetworkName = nullptr;
    Widget tIpAddress = nullptr;
    Widget tVersion = nullptr;
    Widget tOsVersion = nullptr;
};

struct ServicePageT {
    Widget tForm = nullptr;
    Widget tState = nullptr;
    Widget tStop = nullptr;
    Widget tStart = nullptr;
};

XtAppContext gtApp;
WindowT gtWindow;
MachinePageT gtMachine;
ServicePageT gtService;
// Points at the static registry in main; it must be set before MakePages, which loads through it.
ConfigFileRegistry *gpFiles = nullptr;
// The screens Apply reads back, in page order. A page whose screen could not be made is absent.
std::vector<PlgScreenO> gvScreens;
// 99 is none of the states 1 to 5 that StateText names, so the first poll that returns one of them
// sees a change and sets the label.
long glShownState = 99;

/* The start script run by Start Service, while it runs; its end is signalled through a self-pipe. */
pid_t gtStartScript = -1;
// OnChildSignal writes to element 1, and the event loop watches element 0.
int giChildPipe[2] = {-1, -1};

// Replaces Xlib's default handler, which would end the program. Here the error is traced and the
// program goes on; Xlib ignores the returned value.
int OnXError(Display *ptDisplay, XErrorEvent *ptError)
{
    char acText[256] = "";
    XGetErrorText(ptDisplay, ptError->error_code, acText, sizeof acText);
    TraceMessageInline(20, 0, eTraceLevelAlways, "X error: request %d.%d, error code %d (%s), resource 0x%lx",
                       ptError->request_code, ptError->minor_code, ptError->error_code, acText,
                       static_cast<unsigned long>(ptError->resourceid));
    return 0;
}

void SetLabel(Widget tLabel, const char *pstrText)
{
    TraceMessageInline(17, 0, eTraceLevelNormal, "Label %s: '%s'", XtName(tLabel), pstrText != nullptr ? pstrText : "");
    XmString tText = XmStringCreateLocalized(const_cast<char *>(pstrText != nullptr ? pstrText : ""));
    XtVaSetValues(tLabel, XmNlabelString, tText, nullptr);
    // The label keeps its own copy of the compound string, so this one is freed at once.
    XmStringFree(tText);
}

void OnErrorBoxOk(Widget tBox, XtPointer, XtPointer)
{
    // The parent is the dialog shell; destroying it takes the box along, whereas destroying the
    // box alone would leave an empty shell.
    XtDestroyWidget(XtParent(tBox));
}

/* An error box over the window with the text; its OK button takes it away. */
void ShowError(const std::string &strText)
{
    // XmDESTROY makes closing through the window manager remove the shell as the OK button does,
    // so no hidden dialogs pile up.
    Widget tDialog = XtVaCreatePopupShell("dialogBox", xmDialogShellWidgetClass, gtWindow.tShell, XmNtitle,
                                          LocaleGetStaticString("Error", 8844), XmNdeleteResponse, XmDESTROY,
                                          nullptr);
    XmString tText = XmStringCreateLocalized(const_cast<char *>(strText.c_str()));
    Widget tBox = XtVaCreateWidget("MsgBox", xmMessageBoxWidgetClass, tDialog, XmNdialogType, XmDIALOG_ERROR,
                                   XmNmessageString, tText, nullptr);
    XmStringFree(tText);
    XtUnmanageChild(XmMessageBoxGetChild(tBox, XmDIALOG_HELP_BUTTON));
    XtUnmanageChild(XmMessageBoxGetChild(tBox, XmDIALOG_CANCEL_BUTTON));
    XtAddCallback(tBox, XmNokCallback, OnErrorBoxOk, nullptr);
    XtManageChild(tBox);
    XtPopup(tDialog, XtGrabNone);
}

/* ---- Apply, OK, Cancel ---------------------------------------------------- */

bool Apply()
{
    bool bRead = true;
    // Every page is read even after one has failed, so that the user sees all errors at once. A
    // single failure then keeps all files from being written, including those of pages that were
    // read without error.
    for (PlgScreenO oScreen : gvScreens) {
        char *pstrError = nullptr;
        if (!GuiUpdateStnzListFromScreen(oScreen, &pstrError)) {
            TraceMessageInline(6, 0, eTraceLevelNormal, "Page read-back failed: %s",
                               pstrError != nullptr ? pstrError : "");
            ShowError(pstrError != nullptr ? pstrError : "");
            bRead = false;
        }
        // The message is freed apart from the result, since the call may set it or leave it null
        // either way.
        if (pstrError != nullptr) {
            MemFree(pstrError);
        }
    }
    if (!bRead) {
        return false;
    }
    const ConfigFileRegistry::WriteResult tResult = gpFiles->WriteAll();
    for (const std::string &strPath : tResult.vChanged) {
        ShowError("Configuration file " + strPath + " has changed - will not write out");
    }
    for (const std::string &strPath : tResult.vFailed) {
        ShowError("Configuration file " + strPath + " could not be written");
    }
    // True only when no file was changed elsewhere and none failed. Files written before a refused
    // one stay written: with three files and the second refused, the first and third are on disk
    // and the result is still false.
    return tResult.Ok();
}

void OnApply(Widget, XtPointer, XtPointer)
{
    // The result is dropped because Apply has already shown its errors, and the window stays open
    // in both cases.
    Apply();
}

void OnOk(Widget, XtPointer, XtPointer)
{
    // After a failure the window stays open, so the user's entries are not lost and can be applied
    // again.
    if (Apply()) {
        exit(kExitSaved);
    }
}

void OnCancel(Widget, XtPointer, XtPointer)
{
    // Nothing is read back or written here, but whatever an earlier Apply wrote stays on disk.
    exit(kExitCancelled);
}

/* ---- Service page ----------------------------------------------------------- */

const char *StateText(long lState)
{
    switch (lState) {
    case 1:
        return LocaleGetStaticString("Running", 48);
    case 2:
        return LocaleGetStaticString("Stopped", 49);
    case 3:
        return LocaleGetStaticString("Starting", 50);
    case 4:
        return LocaleGetStaticString("Stopping", 51);
    case 5:
        return LocaleGetStaticString("Paused", 52);
    default:
        return LocaleGetStaticString("Unknown", 53);
    }
}

void OnPoll(XtPointer, XtIntervalId *)
{
    const long lState = static_cast<long>(ServiceQueryQuillbox());
    // The label is touched only on a change; otherwise SetLabel would redraw it and add a trace
    // line every half second.
    if (lState != glShownState) {
        SetLabel(gtService.tState, StateText(lState));
        glShownState = lState;
    }
    // An Xt timeout fires once, so each run must arm the next, or the state would freeze on the
    // page.
    XtAppAddTimeOut(gtApp, kPollMs, OnPoll, nullptr);
}

void OnChildSignal(int)
{
    // A signal can arrive between a failing call and the reading of its errno, and write may
    // change errno, so the value is put back. The handler does nothing beyond write because
    // tracing, allocation and Xt calls are not allowed in signal context. If the pipe is full, the
    // byte is lost without harm: the bytes already there wake the loop.
    const int iErrno = errno;
    const char c = 0;
    (void)!write(giChildPipe[1], &c, 1);
    errno = iErrno;
}

/* The self-pipe became readable: collect the start script once it has ended. */
void OnChildPipe(XtPointer, int *piFd, XtInputId *)
{
    char acBuf[64];
    // Empties the pipe, since several signals may have left several bytes. The read end does not
    // block, so the loop ends with -1 once nothing is left; with a blocking pipe the window would
    // hang here.
    while (read(*piFd, acBuf, sizeof acBuf) > 0) {
    }
    int iStatus = 0;
    // The test for a positive number matters: waitpid with -1 would collect any child, including
    // one that a library started and waits for itself. WNOHANG returns 0 while the script still
    // runs, as when the signal came from another child.
    if (gtStartScript > 0 && waitpid(gtStartScript, &iStatus, WNOHANG) == gtStartScript) {
        TraceMessageInline(9, 0, eTraceLevelNormal, "Start script %ld ended (status 0x%x)",
                           static_cast<long>(gtStartScript), static_cast<unsigned>(iStatus));
        // Lets OnStart run the script again.
        gtStartScript = -1;
    }
}

void OnStart(Widget, XtPointer, XtPointer)
{
    // One script at a time: a second would overwrite gtStartScript, and the first would never be
    // collected.
    if (gtStartScript > 0) {
        TraceMessageInline(10, 0, eTraceLevelNormal, "The start script still runs");
        return;
    }
    char *pstrScript = PathHomeBuild("etc", "startup.sh", static_cast<const char *>(nullptr));
    if (pstrScript == nullptr) {
        TraceMessageInline(11, 0, eTraceLevelAlways, "No installation home: cannot start the service");
        return;
    }
    // The copy gives argv a writable buffer, which execv's parameter type asks for, and lets the
    // built path be freed before the fork.
    std::string strScript = pstrScript;
    MemFree(pstrScript);
    TraceMessageInline(7, 0, eTraceLevelNormal, "Run: '%s' restart", strScript.c_str());
    std::string strArgument = "restart";
    char *apstrArgv[] = {strScript.data(), strArgument.data(), nullptr};
    // Pending stdio output is written before the fork, so the child does not inherit a second copy
    // of it.
    fflush(nullptr);
    const pid_t tChild = fork();
    if (tChild == 0) {
        // execv returns only on failure. _exit then ends the child without running the exit
        // handlers and static destructors that belong to the parent. OnChildPipe traces such an
        // end as status 0x7f00, which is 127 in the exit code's byte.
        execv(apstrArgv[0], apstrArgv);
        _exit(127);
    }
    if (tChild < 0) {
        TraceMessageInline(12, errno, eTraceLevelAlways, "Cannot start %s", strScript.c_str());
        return;
    }
    // Even a script that ends at once is collected: its signal only puts a byte into the pipe, and
    // OnChildPipe runs from the event loop, after this callback has returned and the number is
    // stored.
    gtStartScript = tChild;
}

void OnStop(Widget, XtPointer, XtPointer)
{
    // The label is not changed here; OnPoll shows the new state once the service reports it.
    if (!ServiceStopQuillbox()) {
        TraceMessageInline(13, 0, eTraceLevelAlways, "Cannot stop the service");
    }
}

/* ---- Pages ------------------------------------------------------------------ */

Widget Caption(const char *pstrName, Widget tParent)
{
    // The text is not given here: it comes from the resources by widget name, and the value labels
    // keep it until SetLabel replaces it.
    return XtVaCreateManagedWidget(pstrName, xmLabelWidgetClass, tParent, nullptr);
}

void MakeMachinePage(Widget tTabPage)
{
    gtMachine.tForm = XtVaCreateManagedWidget("CON_machinePageForm", xmFormWidgetClass, tTabPage, nullptr);
    Widget tRowCol = XtVaCreateManagedWidget("rowcol2", xmRowColumnWidgetClass, gtMachine.tForm, XmNnumColumns, 2,
                                             XmNpacking, XmPACK_COLUMN, XmNorientation, XmVERTICAL,
                                             XmNtopAttachment, XmATTACH_FORM, XmNtopOffset, 10, XmNleftAttachment,
                                             XmATTACH_FORM, XmNleftOffset, 10, nullptr);
    // Two packed vertical columns fill from top to bottom, so these five captions make the left
    // one and the five values below make the right one. Both groups must keep the same order: the
    // third caption, CON_qbVersionLab, stands beside the third value, qbVersion. A row added to
    // one group only would shift the pairs.
    for (const char *pstr : {"CON_machNameLab", "CON_networkNameLab", "CON_qbVersionLab", "CON_osVersionLab",
                             "CON_IPAddrLab"}) {
        Caption(pstr, tRowCol);
    }
    gtMachine.tMachineName = Caption("machineName", tRowCol);
    gtMachine.tNetworkName = Caption("networkName", tRowCol);
    gtMachine.tVersion = Caption("qbVersion", tRowCol);
    gtMachine.tOsVersion = Caption("osVersion", tRowCol);
    gtMachine.tIpAddress = Caption("ipAddress", tRowCol);
    // Never drawn, but still managed, so the form counts it when it works out its size. Its
    // offsets make the page at least 854 wide and 436 high, plus the label itself.
    XtVaCreateManagedWidget("sizingdummy", xmLabelWidgetClass, gtMachine.tForm, XmNmappedWhenManaged, False,
                            XmNtopAttachment, XmATTACH_FORM, XmNtopOffset, 436, XmNleftAttachment, XmATTACH_FORM,
                            XmNleftOffset, 854, nullptr);

    const char *pstrName = nullptr;
    // Each lookup on this page stands alone: when one fails, its label keeps the resource text and
    // the others are still filled in.
    if (CfgGetQuillboxName(&pstrName) && pstrName != nullptr) {
        SetLabel(gtMachine.tMachineName, pstrName);
    }
    HostDetailsO oHost = nullptr;
    if (CfgGetHostDetails(&oHost) && oHost != nullptr) {
        const char *pstrNames = nullptr;
        if (StrFromStrList(&pstrNames, oHost->oHostNames) && pstrNames != nullptr) {
            SetLabel(gtMachine.tNetworkName, pstrNames);
            // The string comes back through a pointer to const, yet it is released here, so the
            // const has to be cast away for MemFree.
            char *pstrOwned = const_cast<char *>(pstrNames);
            MemFree(pstrOwned);
        }
        char *pstrAddresses = nullptr;
        if (StrFromAddressList(&pstrAddresses, oHost->oIpAddrs) && pstrAddresses != nullptr) {
            SetLabel(gtMachine.tIpAddress, pstrAddresses);
            MemFree(pstrAddresses);
        }
        ObjRelease(oHost);
    }
    char *pstrVersion = nullptr;
    if (CfgGetQuillboxVersion(&pstrVersion) && pstrVersion != nullptr) {
        SetLabel(gtMachine.tVersion, pstrVersion);
        MemFree(pstrVersion);
    }
    char *pstrSystem = nullptr;
    if (CfgGetSystemVersion(&pstrSystem) && pstrSystem != nullptr) {
        SetLabel(gtMachine.tOsVersion, pstrSystem);
        MemFree(pstrSystem);
    }
}

void MakeServicePage(Widget tTabPage)
{
    gtService.tForm = XtVaCreateManagedWidget("CON_servicePageForm", xmFormWidgetClass, tTabPage, nullptr);
    Widget tStateForm =
        XtVaCreateManagedWidget("form4", xmFormWidgetClass, gtService.tForm, XmNshadowThickness, 0, XmNborderWidth, 0,
                                XmNtopAttachment, XmATTACH_FORM, XmNtopOffset, 10, XmNleftAttachment, XmATTACH_FORM,
                                XmNleftOffset, 10, nullptr);
    Widget tCaption = XtVaCreateManagedWidget("CON_currentStateLab", xmLabelWidgetClass, tStateForm,
                                              XmNtopAttachment, XmATTACH_FORM, XmNleftAttachment, XmATTACH_FORM,
                                              nullptr);
    // Attached to the caption rather than to the form, so the state moves along when a translated
    // caption is wider.
    gtService.tState = XtVaCreateManagedWidget("QbStatus", xmLabelWidgetClass, tStateForm, XmNtopAttachment,
                                               XmATTACH_FORM, XmNleftAttachment, XmATTACH_WIDGET, XmNleftWidget,
                                               tCaption, XmNleftOffset, 10, nullptr);
    Widget tRowCol = XtVaCreateManagedWidget("rowcol3", xmRowColumnWidgetClass, gtService.tForm, XmNpacking,
                                             XmPACK_COLUMN, XmNtopAttachment, XmATTACH_WIDGET, XmNtopWidget,
                                             tStateForm, XmNtopOffset, 20, XmNleftAttachment, XmATTACH_FORM,
                                             XmNleftOffset, 10, nullptr);
    gtService.tStop = XtVaCreateManagedWidget("CON_stopQuillboxBut", xmPushButtonWidgetClass, tRowCol, nullptr);
    gtService.tStart = XtVaCreateManagedWidget("CON_startQuillboxBut", xmPushButtonWidgetClass, tRowCol, nullptr);
}

/* A page title: the catalogue's text of its number, else its name. */
std::string PageTitle(CfgPageO oPage)
{
    const char *pstrName = oPage->pstrPageName != nullptr ? oPage->pstrPageName : "";
    // A number of 0 means that the page has no catalogue entry. Otherwise the name is passed along
    // as the text to go with the number.
    return oPage->lPageNameId != 0 ? LocaleGetStaticString(pstrName, oPage->lPageNameId) : pstrName;
}

/* Builds one configuration page in its tab page. */
void MakeConfigPage(Widget tTabPage, CfgPageO oPage)
{
    // Gathers the stanza lists of all files of this page, so that one screen can show them
    // together.
    ListO oCombined = ListNewFromPool(OBJ_STANZA_MAGIC, MemGetDefaultPoolId());
    if (oCombined == nullptr) {
        return;
    }
    std::vector<StnzDynamicListO> vShown;
    for (ListNodeO oNode = oPage->oFileNames != nullptr ? oPage->oFileNames->oFirst : nullptr; oNode != nullptr;
         oNode = oNode->oNext) {
        const char *pstrFile = ObjGetString(oNode->oData);
        // An entry without a name or path is skipped, and the page is built from the remaining
        // files.
        char *pstrPath = pstrFile != nullptr ? CfgBuildPath(pstrFile) : nullptr;
        if (pstrPath == nullptr) {
            continue;
        }
        // Load returns the same kind of pointer for a new and a known file, so the count tells
        // them apart. If the first page names a file, the count goes from 0 to 1 and its stanzas
        // are shown; if a later page names it again, the count stays 1 and nothing is appended.
        const size_t nBefore = gpFiles->Count();
        StnzDynamicListO oFile = gpFiles->Load(pstrPath);
        MemFree(pstrPath);
        /* A file already shown on an earlier page keeps its options there: one copy, edited in one place. */
        if (oFile != nullptr && gpFiles->Count() > nBefore) {
            ListAppend(oCombined, oFile->oStnzList);
        }
    }
    PlgScreenO oScreen = nullptr;
    // On failure the tab stays empty and Apply has no screen to read for it. The files loaded
    // above remain in the registry and still take part in WriteAll.
    if (!GuiCreateScreenFromStnzList(&oScreen, oCombined, 100, 0) || oScreen == nullptr) {
        TraceMessageInline(14, 0, eTraceLevelAlways, "Cannot make the screen of page %s",
                           oPage->pstrPageName != nullptr ? oPage->pstrPageName : "");
        ObjRelease(oCombined);
        return;
    }
    ObjRelease(oCombined);
    Widget tParent = tTabPage;
    if (oPage->bScrollbars) {
        Widget tScrolled = XtVaCreateManagedWidget(
            "configTabs", xmScrolledWindowWidgetClass, tTabPage, XmNscrollingPolicy, XmAUTOMATIC,
            XmNscrollBarDisplayPolicy, XmAS_NEEDED, XmNscrollBarPlacement, XmBOTTOM_RIGHT, XmNshadowThickness, 0,
            nullptr);
        tParent = XtVaCreateManagedWidget("form", xmFormWidgetClass, tScrolled, XmNresizePolicy, XmRESIZE_GROW,
                                          nullptr);
        // The form becomes the area that scrolls. Without scrollbars the screen is built directly
        // in the tab page.
        XtVaSetValues(tScrolled, XmNworkWindow, tParent, nullptr);
    }
    GuiCreatePlgScreen(tParent, oScreen->oScreenDef, 0);
    gvScreens.push_back(oScreen);
}

void MakeWindow(int *piArgc, char **argv, Display *ptDisplay)
{
    gtWindow.tShell = XtVaAppCreateShell(argv[0], "qbconfigurator", applicationShellWidgetClass, ptDisplay,
                                         XmNallowShellResize, True, XmNargc, *piArgc, XmNargv, argv, nullptr);
    // The fixed resize policy keeps the form from following the size its children ask for.
    Widget tMain = XtVaCreateManagedWidget("CON_mainForm", xmFormWidgetClass, gtWindow.tShell, XmNwidth, 800,
                                           XmNresizePolicy, XmRESIZE_NONE, nullptr);
    // Made before the page holder, whose bottom edge is attached to it, and left unmanaged until
    // its three buttons exist, so that the row is laid out once.
    Widget tRowCol = XtVaCreateWidget("CON_rowcol1", xmRowColumnWidgetClass, tMain, XmNorientation, XmHORIZONTAL,
                                      XmNpacking, XmPACK_COLUMN, XmNbottomAttachment, XmATTACH_FORM,
                                      XmNbottomOffset, 5, XmNrightAttachment, XmATTACH_FORM, XmNrightOffset, 5,
                                      nullptr);
    gtWindow.tPageHolder = XtVaCreateManagedWidget(
        "CON_pageHolder", xmFormWidgetClass, tMain, XmNtopAttachment, XmATTACH_FORM, XmNtopOffset, 5,
        XmNleftAttachment, XmATTACH_FORM, XmNleftOffset, 5, XmNrightAttachment, XmATTACH_FORM, XmNrightOffset, 5,
        XmNbottomAttachment, XmATTACH_WIDGET, XmNbottomWidget, tRowCol, XmNbottomOffset, 5, nullptr);
    // Stores each button in gtWindow, where main later finds it to attach the callbacks.
    for (auto &[ptButton, pstrName] : {std::pair<Widget *, const char *>{&gtWindow.tOk, "CON_configOkBut"},
                                       {&gtWindow.tCancel, "CON_configCancelBut"},
                                       {&gtWindow.tApply, "CON_configApplyBut"}}) {
        *ptButton = XtVaCreateManagedWidget(pstrName, xmPushButtonWidgetClass, tRowCol, XmNhighlightThickness, 2,
                                            XmNshadowThickness, 2, nullptr);
    }
    XtManageChild(tRowCol);
}

void MakePages()
{
    ListO oPages = nullptr;
    if (!CfgGetPages(&oPages)) {
        // Not fatal: the window then has just the Machine and Service pages.
        TraceMessageInline(15, 0, eTraceLevelAlways, "Cannot read the configuration pages");
        oPages = nullptr;
    }
    // These two fixed titles take tabs 0 and 1, which is why the page at vPages[i] belongs in tab
    // i + 2: the first configuration page goes to tab 2.
    std::vector<std::string> vTitles = {LocaleGetStaticString("Machine", 39), LocaleGetStaticString("Service", 41)};
    std::vector<CfgPageO> vPages;
    for (ListNodeO oNode = oPages != nullptr ? oPages->oFirst : nullptr; oNode != nullptr; oNode = oNode->oNext) {
        auto oPage = static_cast<CfgPageO>(oNode->oData);
        vPages.push_back(oPage);
        vTitles.push_back(PageTitle(oPage));
    }
    // Filled in a separate loop once vTitles is complete. Growing the vector can move its strings,
    // and pointers taken earlier would then dangle.
    std::vector<const char *> vTitlePointers;
    for (const std::string &str : vTitles) {
        vTitlePointers.push_back(str.c_str());
    }
    GuiTabHolderO oTabs = GuiCreateStackingTabs(gtWindow.tPageHolder, static_cast<long>(vTitlePointers.size()),
                                                vTitlePointers.data());
    MakeMachinePage(GuiGetTabWidgetAtIndex(oTabs, 0));
    MakeServicePage(GuiGetTabWidgetAtIndex(oTabs, 1));
    XtRealizeWidget(gtWindow.tShell);
    for (size_t i = 0; i < vPages.size(); i++) {
        MakeConfigPage(GuiGetTabWidgetAtIndex(oTabs, static_cast<long>(i) + 2), vPages[i]);
    }
    // Comes last because vPages holds bare pointers into this list, which MakeConfigPage still
    // reads.
    ObjRelease(oPages);
}

} // namespace

int main(int argc, char **argv)
{
    XSetErrorHandler(OnXError);
    // The three null values select Xt's default language procedure, which sets the locale from the
    // environment. It has to be installed before the display is opened.
    XtSetLanguageProc(nullptr, nullptr, nullptr);
    XtToolkitInitialize();
    gtApp = XtCreateApplicationContext();
    // Must precede XtOpenDisplay, which builds the resource database.
    XtAppSetFallbackResources(gtApp, const_cast<String *>(kFallbackResources));
    Display *ptDisplay = XtOpenDisplay(gtApp, nullptr, argv[0], "ktconfigurator", nullptr, 0, &argc, argv);
    if (ptDisplay == nullptr) {
        // Printed rather than traced, as the trace file is opened only further down.
        printf("%s: can't open display, exiting...\n", argv[0]);
        fflush(stdout);
        exit(kExitNoDisplay);
    }
    ContextInitialize();
    TraceSetOwnBuffer(kTraceBufferBytes);
    TraceToFile("ktconfigurator.log");
    TraceMessageInline(2, 0, eTraceLevelNormal, "Create the configurator screen");

    // O_CLOEXEC keeps both ends out of the start script. O_NONBLOCK lets the drain loop in
    // OnChildPipe end and keeps the signal handler from blocking on a full pipe. The pipe must
    // exist before the handler is installed, which writes to it.
    if (pipe2(giChildPipe, O_CLOEXEC | O_NONBLOCK) != 0) {
        TraceMessageInline(16, errno, eTraceLevelAlways, "Cannot make the child pipe");
        return kExitCancelled;
    }
    struct sigaction tAction = {};
    tAction.sa_handler = OnChildSignal;
    // SA_RESTART resumes system calls that the signal interrupts, for code that does not expect
    // EINTR. SA_NOCLDSTOP leaves out signals for children that are merely stopped, as there is
    // nothing to collect then.
    tAction.sa_flags = SA_RESTART | SA_NOCLDSTOP;
    sigemptyset(&tAction.sa_mask);
    sigaction(SIGCHLD, &tAction, nullptr);

    // Static, because OnOk and OnCancel leave through exit, which destroys static objects but not
    // the locals of main. The lists are thus released on those paths too.
    static ConfigFileRegistry tFiles;
    gpFiles = &tFiles;
    MakeWindow(&argc, argv, ptDisplay);
    // This call and the next take widgets that MakeWindow has just made.
    GuiInitLoadBmps(gtWindow.tShell);
    GuiCreateGcsAndFonts(gtWindow.tOk);
    MakePages();

    // Callbacks can be added this late without losing a click, since events are dispatched only in
    // XtAppMainLoop.
    XtAddCallback(gtWindow.tOk, XmNactivateCallback, OnOk, nullptr);
    XtAddCallback(gtWindow.tCancel, XmNactivateCallback, OnCancel, nullptr);
    XtAddCallback(gtWindow.tApply, XmNactivateCallback, OnApply, nullptr);
    XtAddCallback(gtService.tStart, XmNactivateCallback, OnStart, nullptr);
    XtAddCallback(gtService.tStop, XmNactivateCallback, OnStop, nullptr);
    XtAppAddInput(gtApp, giChildPipe[0], reinterpret_cast<XtPointer>(XtInputReadMask), OnChildPipe, nullptr);
    // The first poll comes after half a second; until then the state label shows its resource
    // text.
    XtAppAddTimeOut(gtApp, kPollMs, OnPoll, nullptr);
    XtAppMainLoop(gtApp);
    return kExitCancelled;
}
