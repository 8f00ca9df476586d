/*
 * prochandshake_test.cpp - the start-up handshake of managed processes and
 * the process manager client, against the real ktcmgr: the test plays the
 * process manager (process 1) on plain sockets and starts the test daemon
 * as a real program, reading what it reports on its standard output.
 */
#include <csignal>
#include <cstring>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <memory>
#include <poll.h>
#include <string>
#include <sys/ipc.h>
#include <sys/shm.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

#include "cmgr.h"
#include "context.h"
#include "homefixture.h"
#include "machinfo.h"
#include "managedfixture.h"
#include "msgchannel.h"
#include "pmgrpeer.h"
#include "procapi.h"
#include "procshm.h"
#include "strbase.h"
#include "taskctx.h"

namespace {

using namespace pmgrpeer;
using namespace managedfixture;

// The "wait" mode makes the daemon ask to start as a process that waits for a task, which is why
// the status after the attach is TaskRequired here and not Active as for a plain start. The test
// relies on the order of its sends: ping, locale order, attach order, then pong once the start has
// been reported.
TEST_F(HandshakeTest, SpawnedProcessRegistersAttachesAndHandlesDeferredMessagesFirst)
{
    Daemon tDaemon({"57", "wait"});
    ProcIdT tFrom = 0;
    long lFlags = -1;
    // This first status comes before any attach order has been sent, so the daemon announces
    // itself without the shared segment. lFlags starts at -1, so the 0 checked below must have
    // come from the packet.
    ASSERT_EQ(InitialStatus(&tFrom, &lFlags), eProcStatusAlive);
    EXPECT_EQ(tFrom, 57);
    EXPECT_EQ(lFlags, 0);
    /* Sent before the attach order: held back and handled after the start, before later messages. */
    ASSERT_TRUE(m_pManager->Send(Build(1, 57, MSG_PING_MSG, nullptr)));
    /* The locale order comes before the attach order and is obeyed at once. */
    mkdir((TestHome() + "/locale").c_str(), 0700);
    mkdir((TestHome() + "/locale/French").c_str(), 0700);
    // The catalogue has to be on disk before the locale order goes out, because the daemon obeys
    // that order at once. Its single entry is the text the daemon fetches with ProcErrorString(0)
    // right after its start, so the TEXT line shows which locale was in force.
    WriteWholeFile(TestHome() + "/locale/French/locale.ctl", "569 \"Pas d'erreur\"\n", 0600);
    auto *ptLocale = New<PmgrSetLocaleS>(PMGR_SET_LOCALE_MAGIC, PMGR_SET_LOCALE_DESCRIPTOR);
    ptLocale->pstrLocale = StrDuplicateIntoPool("French", MemGetDefaultPoolId());
    ASSERT_TRUE(m_pManager->Send(Build(1, 57, PMGR_SET_LOCALE_MSG, ptLocale)));
    strcpy(Details(1)->strTitle, "Given Title");
    SendAttach(57, 1);
    Packet t = Next();
    ASSERT_EQ(t.Type(), PMGR_PROCESS_STATUS_MSG);
    EXPECT_EQ(StatusOf(t), eProcStatusTaskRequired);
    EXPECT_EQ(tDaemon.LineStarting("START"), "START 1 57");
    EXPECT_EQ(tDaemon.Line(), "TEXT Pas d'erreur");
    // The pong is sent only after START and TEXT were read, while the ping has been waiting since
    // before the attach. The ping's line must therefore come out first. The trailing 1 in both
    // lines is the sender's id, the process manager.
    ASSERT_TRUE(m_pManager->Send(Build(1, 57, MSG_PONG_MSG, nullptr)));
    EXPECT_EQ(tDaemon.Line(), "MSG " + std::to_string(MSG_PING_MSG) + " 1");
    EXPECT_EQ(tDaemon.Line(), "MSG " + std::to_string(MSG_PONG_MSG) + " 1");
    /* The process traces into its own ring in the segment. */
    EXPECT_GE(Details(1)->tTraceBuffer.currentBufPosition, 0);
    /* A kill order ends it through the release: AboutToDie, cleanups, exit 0. */
    ASSERT_TRUE(m_pManager->Send(Build(1, 57, PMGR_KILL_YOURSELF_MSG, nullptr)));
    // The 0 is the exit code handed to the cleanup routine, and the same value is expected below
    // as the exit status of the program.
    EXPECT_EQ(tDaemon.LineStarting("CLEANUP"), "CLEANUP 0");
    EXPECT_EQ(StatusOf(Next()), eProcStatusAboutToDie);
    EXPECT_EQ(tDaemon.Status(), 0);
}

// A negative argument names the parent: "-50" starts a child of process 50 that has no id of its
// own yet. It gets one only when the manager answers its AdoptMe status, so the expected START
// line carries 60 and not 50.
TEST_F(HandshakeTest, ChildOfAParentIsAdoptedAndReportsToItsParent)
{
    Conn tParent(m_lPort);
    // The parent is connected before the child starts, so that there is a process 50 to receive
    // the child's report later on.
    ASSERT_TRUE(tParent.Announce(50));
    Daemon tDaemon({"-50"});
    long lRealPid = 0;
    ProcIdT tFrom = -1;
    ASSERT_EQ(InitialStatus(&tFrom, nullptr, &lRealPid), eProcStatusAdoptMe);
    // Until it is adopted, the OS process id is what tells the manager which process is asking, so
    // it must be the daemon's real one.
    EXPECT_EQ(lRealPid, tDaemon.Pid());
    /* The process manager's order: this OS process is now process 60. */
    auto *ptRegister = New<PmgrRegisterProcessS>(PMGR_REGISTER_PROCESS_MAGIC, PMGR_REGISTER_PROCESS_DESCRIPTOR);
    ptRegister->tProcessId = 60;
    ptRegister->tRealProcessId = static_cast<int32_t>(lRealPid);
    ptRegister->eProcType = eMsgProcTypeProcess;
    // The order goes to process 2, the communications manager, and not to the daemon, which cannot
    // be addressed as 60 before this. The attach order to 60 that follows depends on the
    // registration, so the two must stay in this order.
    ASSERT_TRUE(m_pManager->Send(Build(1, 2, PMGR_REGISTER_PROCESS_MSG, ptRegister)));
    SendAttach(60, 2);
    EXPECT_EQ(StatusOf(Next()), eProcStatusActive);
    EXPECT_EQ(tDaemon.LineStarting("START"), "START 1 60");
    Packet tChild = tParent.Receive();
    ASSERT_EQ(tChild.Type(), MSG_CHILD_INITIALIZED_MSG);
    void *o = tChild.Object();
    ASSERT_TRUE(ObjCheckType(o, MSG_CHILD_INITIALIZED_MAGIC));
    EXPECT_EQ(static_cast<MsgChildInitializedO>(o)->tId, 60);
    EXPECT_EQ(static_cast<MsgChildInitializedO>(o)->tRealId, tDaemon.Pid());
    ObjRelease(o);
    Packet tNotify = Next();
    // After reporting to its parent, the child asks the manager to be told when that parent dies;
    // the address inside the request must therefore name 50.
    ASSERT_EQ(tNotify.Type(), PMGR_NOTIFY_ON_DEATH_MSG);
    o = tNotify.Object();
    ASSERT_TRUE(ObjCheckType(o, PMGR_NOTIFY_ON_DEATH_MAGIC));
    EXPECT_EQ(MsgGetProcessId(static_cast<PmgrProcessAddressS *>(o)->oAddress), 50);
    ObjRelease(o);
}

// The four ids stand for trailing characters, an empty argument, an embedded blank and a number
// too large for 32 bits (99999999999 is above 2147483647). Each leaves the own id at 0, and the
// daemon exits with 3, its code for a failed start.
TEST_F(HandshakeTest, BadIdArgumentsFailTheStartWithoutRegistering)
{
    for (const char *pstrId : {"57x", "", "5 7", "99999999999"}) {
        SCOPED_TRACE(pstrId);
        Daemon tDaemon({pstrId});
        EXPECT_EQ(tDaemon.LineStarting("START"), "START 0 0");
        EXPECT_EQ(tDaemon.Status(), 3);
    }
    // One look after the loop covers all four starts: a status sent by one of them would be
    // waiting on the manager's connection.
    EXPECT_TRUE(Next(300).Empty());
}

TEST_F(HandshakeTest, SilentOrBadManagerFailsTheStart)
{
    // The short handshake limit must be in the file before the daemon starts. The port is written
    // again along with it, since the daemon needs it to reach ktcmgr.
    WriteConfig("configure.cfg", "[Machine]\nComms TcpPort=" + std::to_string(m_lPort) +
                                     "\n[Process]\nHandshake Timeout=1\n" + kTraceStanza);
    {
        /* No attach order ever comes. */
        Daemon tDaemon({"57"});
        ASSERT_EQ(InitialStatus(), eProcStatusAlive);
        // The wait for this line is far longer than the configured handshake limit, so a slow
        // machine does not fail the test. The id is 57 and not 0: the argument was good and only
        // the handshake failed.
        EXPECT_EQ(tDaemon.LineStarting("START", 15000), "START 0 57");
        EXPECT_EQ(StatusOf(Next()), eProcStatusAboutToDie);
        EXPECT_EQ(tDaemon.Status(), 3);
    }
    /* Offsets outside the segment, or a trace ring running past its end, are refused before anything is attached. */
    Details(3)->tTraceBuffer.bufferSize = 1 << 20;
    // The first offset is exactly the end of the segment, the second leaves only half a details
    // header inside it, and the third is the start of slot 3, a good offset whose ring size was
    // just set to 1048576.
    for (long lOffset : {kSegmentSize, kSegmentSize - PROC_DETAILS_HEADER_SIZE / 2, 3 * kSlotSize}) {
        SCOPED_TRACE(lOffset);
        Daemon tDaemon({"58"});
        ASSERT_EQ(InitialStatus(), eProcStatusAlive);
        SendAttach(58, 0, lOffset);
        EXPECT_EQ(tDaemon.LineStarting("START"), "START 0 58");
        // Reading this status also clears the way for the next round, which reuses id 58 and
        // expects Alive as the first packet.
        EXPECT_EQ(StatusOf(Next()), eProcStatusAboutToDie);
        EXPECT_EQ(tDaemon.Status(), 3);
    }
}

TEST_F(HandshakeTest, AttachOrderFromAnotherProcessIsIgnored)
{
    Conn tOther(m_lPort);
    ASSERT_TRUE(tOther.Announce(70));
    WriteConfig("configure.cfg", "[Machine]\nComms TcpPort=" + std::to_string(m_lPort) +
                                     "\n[Process]\nHandshake Timeout=2\n" + kTraceStanza);
    Daemon tDaemon({"57"});
    ASSERT_EQ(InitialStatus(), eProcStatusAlive);
    // The order names the real segment, slot 1 and the real time offset, so the only thing wrong
    // with it is its sender, process 70. If it were accepted, the start would succeed.
    auto *pt = New<PmgrAttachToUnixShmS>(PMGR_ATTACH_TO_UNIX_SHM_MAGIC, PMGR_ATTACH_TO_UNIX_SHM_DESCRIPTOR);
    pt->tDetailsId = m_iShmId;
    pt->lDetailsOffset = static_cast<int32_t>(kSlotSize);
    pt->lTessTimeOffset = static_cast<int32_t>(kTessOffset);
    ASSERT_TRUE(tOther.Send(Build(70, 57, PMGR_ATTACH_TO_SHM_MSG, pt)));
    EXPECT_EQ(tDaemon.LineStarting("START", 15000), "START 0 57");
    // The position is still -1, so nothing was traced into the slot; after a successful attach it
    // is 0 or more, as the first test checks.
    EXPECT_EQ(Details(1)->tTraceBuffer.currentBufPosition, -1);
}

TEST_F(HandshakeTest, EndingThroughSignalsAndExitCodes)
{
    // pstrHow is either the word SIGTERM or the code passed to the daemon's exit mode. The code
    // given, the code the cleanup routines see and the exit status can all differ: -2 reaches the
    // cleanup as 0 and exits 0, while -1 reaches it unchanged, exits 1 and reports RestartService.
    struct Case {
        const char *pstrHow;
        long lStatus;
        int iExit;
        const char *pstrCleanup;
    } atCases[] = {
        {"SIGTERM", eProcStatusAboutToDie, 1, "CLEANUP 15"},
        {"-1", eProcStatusRestartService, 1, "CLEANUP -1"},
        {"-2", eProcStatusAboutToDie, 0, "CLEANUP 0"},
        {"0", eProcStatusAboutToDie, 0, "CLEANUP 0"},
    };
    ProcIdT tId = 80;
    for (const Case &tCase : atCases) {
        SCOPED_TRACE(tCase.pstrHow);
        bool bSignal = strcmp(tCase.pstrHow, "SIGTERM") == 0;
        // A fresh id for each case, from 81 to 84, keeps a daemon apart from the one that has just
        // ended.
        ++tId;
        auto pDaemon = bSignal ? StartDaemon(tId) : StartDaemon(tId, {"exit", tCase.pstrHow});
        if (bSignal) {
            kill(pDaemon->Pid(), SIGTERM);
        }
        EXPECT_EQ(pDaemon->LineStarting("CLEANUP"), tCase.pstrCleanup);
        EXPECT_EQ(StatusOf(Next()), tCase.lStatus);
        EXPECT_EQ(pDaemon->Status(), tCase.iExit);
    }
}

TEST_F(HandshakeTest, ProgramsEntryChoosesTraceLevelAndTraceFile)
{
    // The section name has to equal the name the daemon passes with PROC_TAG_NAME, "Test Daemon";
    // that is how the entry is found.
    WriteConfig("programs.cfg", "[Test Daemon]\nTrace Level=hiverbose\nTrace to File=tdaemon\n");
    auto pDaemon = StartDaemon(123);
    EXPECT_EQ(Details(1)->tTraceBuffer.eTraceLevel, eTraceLevelHiVerbose);
    ASSERT_TRUE(m_pManager->Send(Build(1, 123, PMGR_KILL_YOURSELF_MSG, nullptr)));
    // Waiting for the exit first means the file is looked for only after the daemon has finished.
    // Its name is the configured one followed by the process id: tdaemon and 123 give
    // tdaemon123.log.
    EXPECT_EQ(pDaemon->Status(), 0);
    struct stat tStat {};
    EXPECT_EQ(stat((TestHome() + "/trace/tdaemon123.log").c_str(), &tStat), 0);
}

TEST_F(HandshakeTest, TaskRequestsTravelWithoutPasswordInTheFormTheVersionAsks)
{
    struct Case {
        const char *pstrVersion;
        long lMagic;
    } atCases[] = {{nullptr, PMGR_GIVE_SERVICE_A_TASK_MAGIC},
                   {"6003", PMGR_GIVE_SERVICE_A_TASK_MAGIC},
                   {"7000", PMGR_GIVE_SERVICE_A_TASK_EXT_MAGIC}};
    ProcIdT tId = 90;
    for (const Case &tCase : atCases) {
        SCOPED_TRACE(tCase.pstrVersion != nullptr ? tCase.pstrVersion : "none");
        ++tId;
        if (tCase.pstrVersion != nullptr) {
            // The file stays in the home for the later rounds, so the case without a version must
            // remain the first in the table.
            WriteConfig("version.cfg", std::string("[Details]\nQBVersion=") + tCase.pstrVersion + "\n");
        }
        auto pDaemon = StartDaemon(tId, {"task"});
        // The daemon's task mode makes two requests with generated ids, and they must arrive
        // numbered 0 and 1, the same ids it prints in its IDS line.
        for (long lCookie : {0L, 1L}) {
            Packet t = Next();
            ASSERT_EQ(t.Type(), PMGR_GIVE_SERVICE_A_TASK_MSG);
            void *o = t.Object();
            ASSERT_TRUE(ObjCheckType(o, tCase.lMagic));
            // Both request forms are read through the plain struct, so the extended one has to
            // begin with the same fields.
            auto *ptRequest = static_cast<PmgrGiveServiceATaskS *>(o);
            // The daemon passes "secret" as the password, so a null here shows that it was left
            // out before sending.
            EXPECT_EQ(ptRequest->pstrPassword, nullptr);
            EXPECT_EQ(ptRequest->lCookie, lCookie);
            EXPECT_STREQ(ptRequest->oProcAddress->pstrProcessName, "Test Service");
            EXPECT_EQ(ptRequest->lSecurityCookie, 0);
            EXPECT_STREQ(ObjGetString(ptRequest->oUserArguments), "restore /export");
            if (tCase.lMagic == PMGR_GIVE_SERVICE_A_TASK_EXT_MAGIC) {
                EXPECT_TRUE(ObjCheckType(static_cast<PmgrGiveServiceATaskExtS *>(o)->oTaskContext, TASK_CONTEXT_MAGIC));
            }
            ObjRelease(o);
        }
        EXPECT_EQ(pDaemon->LineStarting("IDS"), "IDS 0 1");
        // For this request the daemon frees the process name inside the address first. The call
        // returns false, and the reply read next carries failure, error code 7 and the caller's
        // own cookie, 41.
        EXPECT_EQ(pDaemon->LineStarting("BAD"), "BAD 0");
        /* The failure comes back as a reply in the own queue. */
        EXPECT_EQ(pDaemon->LineStarting("REPLY"), "REPLY 0 7 41");
        /* A reply that does not come from a process manager is dropped. */
        Conn tOther(m_lPort);
        // Adding 50 gives the stranger an id no daemon of this test uses: 141 beside daemon 91 in
        // the first round.
        ASSERT_TRUE(tOther.Announce(tId + 50));
        auto *ptFake = New<PmgrGiveServiceATaskReturnS>(PMGR_GIVE_SERVICE_A_TASK_RETURN_MAGIC,
                                                        PMGR_GIVE_SERVICE_A_TASK_RETURN_DESCRIPTOR);
        ptFake->bSuccess = TRUE;
        ptFake->lCookie = 99;
        ASSERT_TRUE(tOther.Send(Build(tId + 50, tId, PMGR_GIVE_SERVICE_A_TASK_RETURN_MSG, ptFake)));
        auto *ptReal = New<PmgrGiveServiceATaskReturnS>(PMGR_GIVE_SERVICE_A_TASK_RETURN_MAGIC,
                                                        PMGR_GIVE_SERVICE_A_TASK_RETURN_DESCRIPTOR);
        ptReal->bSuccess = TRUE;
        ptReal->lCookie = 1;
        ASSERT_TRUE(m_pManager->Send(Build(1, tId, PMGR_GIVE_SERVICE_A_TASK_RETURN_MSG, ptReal)));
        // The cookies tell the two replies apart: 99 would mean the stranger's was taken, 1 is the
        // manager's.
        EXPECT_EQ(pDaemon->LineStarting("REPLY"), "REPLY 1 0 1");
        ASSERT_TRUE(m_pManager->Send(Build(1, tId, PMGR_KILL_YOURSELF_MSG, nullptr)));
        EXPECT_EQ(pDaemon->Status(), 0);
        // Taking this packet off the connection lets the next round's first Next() return a task
        // request.
        Next(500); /* its AboutToDie */
    }
}

TEST_F(HandshakeTest, ProcessStateQueryTakesOnlyTheManagersAnswer)
{
    ProcIdT tId = 100;
    // One state that counts as running and one that does not, so both results of the query are
    // seen.
    for (long lState : {static_cast<long>(eProcStateBusy), static_cast<long>(eProcStateUnknown)}) {
        SCOPED_TRACE(lState);
        ++tId;
        auto pDaemon = StartDaemon(tId, {"running", "77"});
        Packet t = Next();
        ASSERT_EQ(t.Type(), PMGR_GET_PROCESS_STATE_MSG);
        void *o = t.Object();
        ASSERT_TRUE(ObjCheckType(o, PMGR_GET_PROCESS_STATE_MAGIC));
        EXPECT_EQ(MsgGetProcessId(static_cast<PmgrProcessAddressS *>(o)->oAddress), 77);
        ObjRelease(o);
        /* Another process's answer is dropped; the manager's counts. */
        Conn tOther(m_lPort);
        ASSERT_TRUE(tOther.Announce(tId + 50));
        auto *ptFake = New<PmgrGetProcessStateReturnS>(PMGR_GET_PROCESS_STATE_RETURN_MAGIC,
                                                       PMGR_GET_PROCESS_STATE_RETURN_DESCRIPTOR);
        // The false answer carries the opposite state, so accepting it would turn the RUNNING line
        // round in either case.
        ptFake->eState = lState == eProcStateBusy ? eProcStateUnknown : eProcStateBusy;
        ASSERT_TRUE(tOther.Send(Build(tId + 50, tId, PMGR_GET_PROCESS_STATE_RETURN_MSG, ptFake)));
        auto *ptReal = New<PmgrGetProcessStateReturnS>(PMGR_GET_PROCESS_STATE_RETURN_MAGIC,
                                                       PMGR_GET_PROCESS_STATE_RETURN_DESCRIPTOR);
        ptReal->eState = static_cast<int32_t>(lState);
        ASSERT_TRUE(m_pManager->Send(Build(1, tId, PMGR_GET_PROCESS_STATE_RETURN_MSG, ptReal)));
        EXPECT_EQ(pDaemon->LineStarting("RUNNING"), lState == eProcStateBusy ? "RUNNING 1" : "RUNNING 0");
        EXPECT_EQ(pDaemon->Status(), 0);
        Next(500);
    }
}

/* The network manager's answer: any object of its class whose second field names the machine. */
struct NmgrDetailsResponseS {
    // The fields must agree in order and kind with the descriptor "s;s;o;" given when the answer
    // is created: two strings, then an object.
    char *pstrAddress;
    char *pstrMachine;
    void *oExtension;
};

TEST_F(HandshakeTest, AnotherMachineIsKnownOnlyThroughTheNetworkManager)
{
    /* Without a network manager the request comes back unreachable: not known, and no hang. */
    {
        auto pDaemon = StartDaemon(110, {"machinfo", "filer7"});
        EXPECT_EQ(pDaemon->LineStarting("FIND"), "FIND 0");
        EXPECT_EQ(pDaemon->Status(), 0);
        Next(500);
    }
    // The network manager connects only now, because the block above needs its id to be
    // unreachable.
    Conn tNetwork(m_lPort);
    ASSERT_TRUE(tNetwork.Announce(MSG_PROC_ID_NETWORK_MANAGER));
    struct Case {
        // Both answers must count as a match for "filer7"; the second differs only in upper case,
        // so the comparison of machine names has to ignore case.
        const char *pstrAnswerName;
        const char *pstrFind;
    } atCases[] = {{"filer7", "FIND 1"}, {"FILER7", "FIND 1"}};
    ProcIdT tId = 110;
    for (const Case &tCase : atCases) {
        SCOPED_TRACE(tCase.pstrAnswerName);
        auto pDaemon = StartDaemon(++tId, {"machinfo", "filer7"});
        Packet tRequest = tNetwork.Receive();
        // The request type is 1318 and the answer below goes back as 1319, addressed to the daemon
        // that asked.
        ASSERT_EQ(tRequest.Type(), 1318);
        EXPECT_EQ(tRequest.Source(), tId);
        auto *ptAnswer = New<NmgrDetailsResponseS>(0xC93EAB54L, "s;s;o;");
        ptAnswer->pstrAddress = StrDuplicateIntoPool("10.0.0.7", MemGetDefaultPoolId());
        ptAnswer->pstrMachine = StrDuplicateIntoPool(tCase.pstrAnswerName, MemGetDefaultPoolId());
        ASSERT_TRUE(tNetwork.Send(Build(MSG_PROC_ID_NETWORK_MANAGER, tId, 1319, ptAnswer)));
        EXPECT_EQ(pDaemon->LineStarting("FIND"), tCase.pstrFind);
        EXPECT_EQ(pDaemon->Status(), 0);
        Next(500);
    }
}

/*
 * Questions to a peer that never answers end at their limits (60 seconds
 * for the network manager, 30 for the process manager by default; one
 * second here, set in configure.cfg) with "not known" and "not running".
 */
TEST_F(HandshakeTest, QuestionsToASilentPeerEndAtTheirLimit)
{
    // Both limits must be written before either daemon starts. The key names are joined to the
    // text as adjacent literals, so those macros have to remain string literals.
    WriteConfig("configure.cfg", "[Machine]\nComms TcpPort=" + std::to_string(m_lPort) + "\n" + kTraceStanza +
                                     "[Timeouts]\n" MACHINFO_FIND_TIMEOUT_KEY "=1\n" PROC_STATE_WAIT_KEY "=1\n");
    Conn tNetwork(m_lPort);
    // Here the network manager is connected but stays silent. The question is delivered, so it
    // does not come back as unreachable as in the test before, and only the time limit can end the
    // wait.
    ASSERT_TRUE(tNetwork.Announce(MSG_PROC_ID_NETWORK_MANAGER));
    {
        auto pDaemon = StartDaemon(120, {"machinfo", "filer7"});
        EXPECT_EQ(tNetwork.Receive().Type(), 1318) << "the question reached the network manager";
        EXPECT_EQ(pDaemon->LineStarting("FIND"), "FIND 0");
        EXPECT_EQ(pDaemon->Status(), 0);
        // The first daemon's last status has to be taken here, or the next block would read it in
        // place of the state query.
        Next(500);
    }
    {
        auto pDaemon = StartDaemon(121, {"running", "77"});
        EXPECT_EQ(Next().Type(), PMGR_GET_PROCESS_STATE_MSG) << "the question reached the process manager";
        EXPECT_EQ(pDaemon->LineStarting("RUNNING"), "RUNNING 0");
        EXPECT_EQ(pDaemon->Status(), 0);
    }
}

} // namespace
