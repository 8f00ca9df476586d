/*
 * Runs the listener's database backup and restore request handlers inside the test process and
 * checks their replies, log and trace lines, table rows and files. The fixture replaces the clock,
 * log, reply and session hooks with captureless lambdas, so what they answer and record passes
 * through static members. A backup test sets ms_tSession, sends a request and reads the reply kept
 * in ms_oReply. A restore test serializes a hand-built record into a private directory under the
 * temporary directory, sends its path and compares the tables and history files with what was
 * there before. Session state must be set before the handler is called, since the hooks read it
 * during the call.
 */
#include <fcntl.h>
#include <functional>
#include <gtest/gtest.h>
#include <map>
#include <set>
#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

#include "ktlbackup.h"
#include "listenerdb.h"
#include "objserial.h"
#include "relfixtures.h"

namespace {

/* A message to this process as though oSource had sent it (the object is not taken over). */
MsgMessageO MessageFrom(MsgAddressO oSource, MsgTypeT tType, void *oObject)
{
    MsgMessageO oMessage = nullptr;
    EXPECT_TRUE(MsgCreate(&oMessage, MsgLocalAddress(), tType, oObject));
    // EXPECT_TRUE lets the test run on after a failed creation, so the pointer is tested before
    // its fields are touched.
    if (oMessage != nullptr) {
        // The message gives up the source it was created with and takes its own reference to the
        // new one. The caller therefore still has to release oSource itself.
        ObjRelease(oMessage->oSource);
        ObjIncRefCount(oSource);
        oMessage->oSource = oSource;
    }
    return oMessage;
}

/* One reference, released at the end of its scope. */
template <typename T> class Held {
public:
    // Takes over the caller's reference without counting a new one, so an object handed in here
    // must not be released again by the caller.
    explicit Held(T *o = nullptr) : m_o(o) {}
    ~Held()
    {
        ObjRelease(m_o);
    }
    // A copy would release the same single reference a second time, so copying is ruled out.
    Held(const Held &) = delete;
    Held &operator=(const Held &) = delete;
    // Lends the pointer without adding a reference; it is good only as long as this Held lives.
    T *Get() const { return m_o; }
    T *operator->() const { return m_o; }

private:
    T *m_o;
};

/* What the stand-in sessions answer. */
struct SessionStateS {
    // The tests fill this structure by position, for example {true, type, history id, {active
    // ids}, relationship id, true}. Reordering or inserting a field changes the meaning of those
    // initializers.
    bool bHasSession = false;
    long lType = 0;
    long lHistoryId = 0;
    std::set<long> sActive;     /* relationships with transfers of other processes */
    long lHulmId = 0;           /* the relationship of the sender's own session */
    bool bSenderMadeDir = true; /* what the directory check answers */
};

// Fixture for both handlers. Its helpers are static because the hooks are plain function pointers:
// a lambda that captures nothing can call ReleaseReply or read ms_tSession only if no object is
// needed.
class KtBackupTest : public ListenerDbTest {
protected:
    void SetUp() override
    {
        // The base fixture goes first, because the rest of the setup uses the test home and
        // replaces the listener environment.
        ListenerDbTest::SetUp();
        // Static members outlive one test, so the session and the last reply are put back to their
        // start values here.
        ms_tSession = SessionStateS{};
        ms_lReplyType = 0;
        ms_oReply = nullptr;
        // Value initialization leaves the members that are not assigned below at null.
        KtListenerEnvS tEnv{};
        tEnv.pfnClock = [](void *) { return ms_tNow; };
        tEnv.pfnLog = [](void *, TimeT, long lLevel, const char *pstr) {
            // A null text is stored as an empty string, since building a std::string from a null
            // pointer is undefined.
            ms_vLog.push_back({lLevel, pstr != nullptr ? pstr : ""});
        };
        tEnv.pfnReply = [](void *, MsgMessageO, MsgTypeT tType, void *oReply) {
            // Keeps just the latest reply: the previous one is released, then the new one gets a
            // reference of its own so that it outlives the handler call and the test can look into
            // it.
            ReleaseReply();
            ms_lReplyType = tType;
            ObjIncRefCount(oReply);
            ms_oReply = oReply;
            // Reports the reply as sent, so the handler goes on as it would with a real requester.
            return TRUE;
        };
        tEnv.pstrConfigPath = kConfigPath;
        KtListenerSetEnv(&tEnv);
        KtDbBackupSessionHooksS tHooks{};
        tHooks.pfnFindSession = [](void *, MsgMessageO, long *plType, long *plHistoryId, long *plHulmId) -> BooleanT {
            // Without a session the output parameters are left untouched, so the caller has to
            // look at the result before using them.
            if (!ms_tSession.bHasSession) {
                return FALSE;
            }
            *plType = ms_tSession.lType;
            *plHistoryId = ms_tSession.lHistoryId;
            *plHulmId = ms_tSession.lHulmId;
            return TRUE;
        };
        /* The sender's own session is a transfer on its relationship unless it is excepted. */
        tHooks.pfnSessionActive = [](void *, long lHulmId, MsgMessageO oExcept) -> BooleanT {
            // A null oExcept makes the sender's own session count as a transfer on its
            // relationship; a non-null one leaves it out, whichever message it is. Ids in sActive
            // count in both cases, because they stand for other processes.
            bool bOwn = ms_tSession.bHasSession && ms_tSession.lHulmId == lHulmId && oExcept == nullptr;
            return ms_tSession.sActive.count(lHulmId) != 0 || bOwn ? TRUE : FALSE;
        };
        tHooks.pfnSenderMadeDirectory = [](void *, MsgMessageO, const char *pstrDir) -> BooleanT {
            // Records the path in the form the handler passes on, which lets a test check that it
            // was normalized first.
            ms_strCheckedDir = pstrDir != nullptr ? pstrDir : "";
            return ms_tSession.bSenderMadeDir ? TRUE : FALSE;
        };
        KtDbBackupSetSessionHooks(&tHooks);
        ASSERT_TRUE(KtDbInitialize());
        // Directories of an earlier test would make the checked mkdir calls in UnpackedDir fail.
        // Mode 0700 matches what a restore demands of the directories below.
        std::filesystem::remove_all(TmpDir());
        mkdir(TmpDir().c_str(), 0700);
        // One refusal test makes this directory outside the temporary one, so a leftover from an
        // earlier run is removed.
        std::filesystem::remove_all(TestHome() + "/elsewhere");
    }
    void TearDown() override
    {
        // The reply is an object of its own with a counted reference, so it is given back before
        // the base fixture takes its environment down.
        ReleaseReply();
        KtDbBackupSetSessionHooks(nullptr);
        ListenerDbTest::TearDown();
    }
    static void ReleaseReply()
    {
        // The pointer is cleared after the release, so a second call, as from the reply hook and
        // then from TearDown, does nothing.
        if (ms_oReply != nullptr) {
            ObjRelease(ms_oReply);
            ms_oReply = nullptr;
        }
    }
    static std::string TmpDir() { return TestHome() + "/tmp"; }

    /* ---- messages ---- */

    static MsgMessageO Message(MsgTypeT tType, void *oObject, bool bLocal = true)
    {
        MsgMessageO oMessage = nullptr;
        // Both branches return a message that the caller must release. The local one carries the
        // source MsgCreate gave it, the other one an address on another machine.
        if (bLocal) {
            EXPECT_TRUE(MsgCreate(&oMessage, MsgLocalAddress(), tType, oObject));
            return oMessage;
        }
        MsgAddressO oRemote = nullptr;
        EXPECT_TRUE(MsgCreateAddress(&oRemote, "otherhost", 200));
        MsgMessageO oFromRemote = MessageFrom(oRemote, tType, oObject);
        // MessageFrom has given the message its own reference to the address, so the local one
        // ends here.
        ObjRelease(oRemote);
        return oFromRemote;
    }
    /* Runs the backup handler; the reply when it answered with the right type. */
    static KtDBBackupInfoReplyO Backup(long lHulmId, long lSecond, long lMicrosecond, long lSnapId, bool bLocal = true,
                                       bool bPayload = true)
    {
        auto *o = static_cast<KtDBBackupInfoRequestO>(KtRecNew(KT_DBBACKUP_INFO_REQUEST_MAGIC));
        o->lHulmId = static_cast<int32_t>(lHulmId);
        o->lSecond = static_cast<int32_t>(lSecond);
        o->lMicrosecond = static_cast<int32_t>(lMicrosecond);
        o->lSnapId = static_cast<int32_t>(lSnapId);
        // Without a payload the request object is still built and released below; just the message
        // goes out empty.
        MsgMessageO oMessage = Message(KT_DBBACKUP_INFO_REQUEST_MSG, bPayload ? o : nullptr, bLocal);
        // Cleared so that the type of an earlier reply cannot satisfy the check after the call.
        ms_lReplyType = 0;
        EXPECT_EQ(KtListenerDBBackupRequest(oMessage, nullptr), eMsgWaitResultHandled);
        ObjRelease(oMessage);
        ObjRelease(o);
        EXPECT_EQ(ms_lReplyType, KT_DBBACKUP_INFO_REPLY_MSG);
        // The result is borrowed from ms_oReply. It stays valid until the next reply arrives or
        // ReleaseReply runs, and the test must not release it.
        return KtRecCheck(ms_oReply, KT_DBBACKUP_INFO_REPLY_MAGIC) ? static_cast<KtDBBackupInfoReplyO>(ms_oReply)
                                                                   : nullptr;
    }
    /* Runs the restore handler; the reply's success. */
    static bool Restore(const std::string &strDir, const char *pstrPrimary = "/restore/target", bool bLocal = true)
    {
        auto *o = static_cast<KtDBRestoreRequestO>(KtRecNew(KT_DBRESTORE_REQUEST_MAGIC));
        o->pstrPathToDir = FixtureText(strDir.c_str());
        // A null primary path stays null in the request instead of becoming an empty string.
        o->pstrPrimaryPath = pstrPrimary != nullptr ? FixtureText(pstrPrimary) : nullptr;
        MsgMessageO oMessage = Message(KT_DBBACKUP_RESTORE_REQUEST_MSG, o, bLocal);
        ms_lReplyType = 0;
        EXPECT_EQ(KtListenerDBRestoreRequest(oMessage, nullptr), eMsgWaitResultHandled);
        ObjRelease(oMessage);
        ObjRelease(o);
        EXPECT_EQ(ms_lReplyType, KT_DBBACKUP_RESTORE_REPLY_MSG);
        // The type check comes first and stops the cast when the handler answered with another
        // kind of object or with none.
        bool bOk = KtRecCheck(ms_oReply, KT_DBRESTORE_REPLY_MAGIC) &&
                   static_cast<KtDBRestoreReplyO>(ms_oReply)->bSuccess;
        // A restore also has to log its outcome: an information line on success, an error line on
        // failure. Tests that count log lines must include this one.
        EXPECT_TRUE(Logged(bOk ? eKtLogLevelInformation : eKtLogLevelError,
                           bOk ? "Successfully restore database" : "Database restore failed"));
        return bOk;
    }
    /* The sender holds a restore session whose history row and relationship are these. */
    static void HoldRestoreSession(long lHistoryId, long lHulmId)
    {
        // Sets only the four session fields; sActive and bSenderMadeDir keep what the test gave
        // them before.
        ms_tSession.bHasSession = true;
        ms_tSession.lType = KT_HULM_REQUEST_RESTORE;
        ms_tSession.lHistoryId = lHistoryId;
        ms_tSession.lHulmId = lHulmId;
    }

    /* ---- saved rows and the unpacked directory ---- */

    static constexpr long kSavedSnap = 5;
    // The second follows from the snapshot id: snapshot 5 gives 1690000005. A row added with
    // AddHistory for snapshot 5 therefore has the same snapshot and second as the saved one.
    static constexpr long kSavedSecond = 1690000000 + kSavedSnap; /* as AddHistory makes it */

    // Builds the record a backup would have saved: a relationship row, its history row and the
    // last-history item on its extension list. The caller owns the one reference returned.
    static KtDBBackupInfoO Info(long lSavedId, const char *pstrFiler = "filer9",
                                const char *pstrSecondary = "/vol/saved", const char *pstrPrimary = "/export/saved")
    {
        auto *oHulm = static_cast<KtHulmO>(KtRecNew(KT_HULM_MAGIC));
        oHulm->lId = static_cast<int32_t>(lSavedId);
        // Values that rows made by AddHulm do not have (their next snapshot id is 1), so a test
        // can see whether the restore wrote the saved relationship over a stored one.
        oHulm->lNextSnapId = 42;
        oHulm->lRootInode = 77;
        oHulm->lFsId = 3;
        strcpy(oHulm->strSecondarySystem, pstrFiler);
        strcpy(oHulm->strSecondaryPath, pstrSecondary);
        strcpy(oHulm->strPrimaryPath, pstrPrimary);
        auto *oLast = static_cast<KtHulmLastHistoryO>(KtRecNew(KT_HULM_LAST_HISTORY_MAGIC));
        // The id of the history row in the backup. The test databases hand out low ids from 1, so
        // a 1234 that survived a restore would stand out.
        oLast->lHistoryId = 1234;
        ListSetExtensionItem(&oHulm->oExtension, oLast);
        // The item now hangs on the extension list of the row, so the local reference is dropped.
        ObjRelease(oLast);
        auto *oHistory = static_cast<KtHulmHistoryO>(KtRecNew(KT_HULM_HISTORY_MAGIC));
        oHistory->lId = 1234;
        oHistory->lHulmId = static_cast<int32_t>(lSavedId);
        oHistory->lSnapId = kSavedSnap;
        oHistory->lCopyCount = 1;
        oHistory->lSecond = kSavedSecond;
        // The mark a backup puts on its copy of the row in place of the real backup time.
        oHistory->lBackupTime = static_cast<int32_t>(KT_BACKUP_TIME_DB_BACKUP_COPY);
        auto *oInfo = static_cast<KtDBBackupInfoO>(KtRecNew(KT_DBBACKUP_INFO_MAGIC));
        // Both references pass to the info object, which is why neither row is released here.
        oInfo->oHulm = oHulm;
        oInfo->oHistory = oHistory;
        return oInfo;
    }
    static std::vector<ByteT> Serialized(void *oObject)
    {
        std::vector<ByteT> v = FixtureSerialize(oObject);
        EXPECT_FALSE(v.empty());
        return v;
    }
    static const std::map<std::string, std::string> &AllFiles()
    {
        // Each text differs, so a file restored under the wrong suffix shows up in the comparison.
        static const std::map<std::string, std::string> m = {
            {KT_DB_HISTORY_FILE, "saved history"},   {KT_DB_BLI_FILE, "saved bli"},
            {KT_DB_SYS_STATE_FILE, "saved state"},   {KT_DB_MULTI_FOLDER_FILE, "saved folders"},
            {KT_DB_MULTI_VOLUME_FILE, "saved volumes"}};
        return m;
    }
    /* A private directory in the temporary directory with the objects file and the given files. */
    static std::string UnpackedDir(const std::string &strName, void *oInfo,
                                   const std::map<std::string, std::string> &mFiles = AllFiles())
    {
        std::string strDir = TmpDir() + "/" + strName;
        // The name must be new within the test, because an existing directory makes this check
        // fail. Other modes than 0700 are tested by changing them afterwards.
        EXPECT_EQ(mkdir(strDir.c_str(), 0700), 0);
        // A null oInfo leaves the objects file out, so a test can put a link, a fifo or damaged
        // bytes under that name.
        if (oInfo != nullptr) {
            std::vector<ByteT> v = Serialized(oInfo);
            WriteWholeFile(strDir + "/" KT_DB_OBJECTS_FILE, std::string(v.begin(), v.end()), 0600);
        }
        for (const auto &[strFile, strText] : mFiles) {
            WriteWholeFile(strDir + "/" + strFile, strText, 0600);
        }
        return strDir;
    }
    static std::string Read(const std::string &strPath)
    {
        std::vector<ByteT> v;
        // An absent file reads as a marker and not as an empty string, so comparisons can tell a
        // missing file from an empty one.
        return FixtureRead(strPath, &v) ? std::string(v.begin(), v.end()) : "<missing>";
    }
    // Gives null when there is no such row; otherwise the caller has a reference to release.
    static KtHulmO Hulm(long lId) { return Row<KtHulmS>(goHulmTable, lId, KT_HULM_MAGIC); }
    static long LastHistoryOf(long lHulmId)
    {
        KtHulmO o = Hulm(lHulmId);
        // Stays -1 when the relationship does not exist or has no last-history item.
        long l = -1;
        void *oItem = nullptr;
        if (o != nullptr && ListGetExtensionItem(&oItem, o->oExtension, KT_HULM_LAST_HISTORY_MAGIC)) {
            l = static_cast<KtHulmLastHistoryO>(oItem)->lHistoryId;
            // The lookup hands out a reference of its own, which is released apart from the row.
            ObjRelease(oItem);
        }
        ObjRelease(o);
        return l;
    }
    /* Every row of the two tables, as text, to show that nothing changed. */
    static std::string Snapshot()
    {
        // Relationships appear with id and primary path, history rows with id, relationship id and
        // the text of their main file. A single relationship 1 on /restore/target gives
        // "H1:/restore/target;". Other fields, such as the next snapshot id, are not covered and
        // need their own checks.
        std::string s;
        for (long l : Ids(goHulmTable)) {
            KtHulmO o = Hulm(l);
            s += "H" + std::to_string(l) + ":" + (o != nullptr ? std::string(o->strPrimaryPath) : "?") + ";";
            ObjRelease(o);
        }
        for (long l : Ids(goHulmHistoryTable)) {
            KtHulmHistoryO o = History(l);
            s += "R" + std::to_string(l) + ":" + (o != nullptr ? std::to_string(o->lHulmId) : "?") + ":" +
                 Read(HistoryPath(l)) + ";";
            ObjRelease(o);
        }
        return s;
    }

    // Static so that the captureless hooks can reach them, and inline so that they can be defined
    // inside the class.
    static inline SessionStateS ms_tSession;
    static inline std::string ms_strCheckedDir;
    static inline MsgTypeT ms_lReplyType = 0;
    static inline void *ms_oReply = nullptr;
};

/* ---- Database backup ---------------------------------------------------------------------------- */

TEST_F(KtBackupTest, BackupInfoCarriesTheRowsWithAMarkedCopyOfTheHistoryRow)
{
    long lHulm = AddHulm("/export/a");
    // Snapshot 3 gives the row the second 1690000003, which the request below has to name. The
    // last argument is the backup time, a different value.
    long lHistory = AddHistory(lHulm, 3, 1700000100);
    // The session names the history row but leaves its relationship id at 0; the handler finds the
    // relationship through the request and the row.
    ms_tSession = {true, KT_HULM_REQUEST_BACKUP, lHistory, {}, 0, true};

    KtDBBackupInfoReplyO oReply = Backup(lHulm, 1690000003, 0, 3);
    ASSERT_NE(oReply, nullptr);
    EXPECT_TRUE(oReply->bSuccess);
    auto *oInfo = static_cast<KtDBBackupInfoO>(oReply->oBackupInfo);
    // The members are untyped, so their record types are asserted before the casts that follow.
    ASSERT_TRUE(KtRecCheck(oInfo, KT_DBBACKUP_INFO_MAGIC));
    ASSERT_TRUE(KtRecCheck(oInfo->oHulm, KT_HULM_MAGIC));
    ASSERT_TRUE(KtRecCheck(oInfo->oHistory, KT_HULM_HISTORY_MAGIC));
    EXPECT_EQ(static_cast<KtHulmO>(oInfo->oHulm)->lId, lHulm);
    EXPECT_STREQ(static_cast<KtHulmO>(oInfo->oHulm)->strPrimaryPath, "/export/a");
    EXPECT_EQ(static_cast<KtHulmHistoryO>(oInfo->oHistory)->lId, lHistory);
    EXPECT_EQ(static_cast<KtHulmHistoryO>(oInfo->oHistory)->lBackupTime, KT_BACKUP_TIME_DB_BACKUP_COPY);
    // A successful backup request writes no product log line.
    EXPECT_TRUE(ms_vLog.empty());

    // The marker belongs on the copy alone. If the handler changed the object held by the table,
    // the real backup time 1700000100 would be lost here.
    KtHulmHistoryO oStored = History(lHistory);
    ASSERT_NE(oStored, nullptr);
    EXPECT_EQ(oStored->lBackupTime, 1700000100);
    ObjRelease(oStored);

    /* The info survives its own serialized form, as the transfer server packs it. */
    std::vector<ByteT> v = Serialized(oInfo);
    void *oBack = nullptr;
    ASSERT_TRUE(ObjReconstructFromMemory(&oBack, v.data(), static_cast<long>(v.size())));
    EXPECT_TRUE(KtRecCheck(oBack, KT_DBBACKUP_INFO_MAGIC));
    ObjRelease(oBack);
}

TEST_F(KtBackupTest, BackupRequestsThatFailAnswerFalseWithTheirErrorLine)
{
    long lHulm = AddHulm("/export/a");
    long lOther = AddHulm("/export/b", "filer2");
    long lHistory = AddHistory(lHulm, 3, 1700000100);
    // Same snapshot and therefore same second as the row above, so nothing but the relationship id
    // tells the two rows apart in the last case of the table.
    long lOtherHistory = AddHistory(lOther, 3, 1700000100);
    // Each case spoils one thing in a request that would otherwise succeed, so the expected line
    // points to the check that refused it.
    struct CaseS {
        const char *pstrName;
        SessionStateS tSession;
        long lHulmId;
        long lSecond;
        bool bLocal;
        bool bPayload;
        const char *pstrError;
    } atCases[] = {
        {"remote", {true, 1, lHistory, {}, 0, true}, lHulm, 1690000003, false, true,
         "DB backup request message not from local machine"},
        {"no payload", {true, 1, lHistory, {}, 0, true}, lHulm, 1690000003, true, false,
         "Db backup, invalid backup request object"},
        {"no session", {}, lHulm, 1690000003, true, true, "DB backup, failed to find backup session"},
        {"restore session", {true, 2, lHistory, {}, 0, true}, lHulm, 1690000003, true, true,
         "DB backup request for wrong session type"},
        {"history gone", {true, 1, 777, {}, 0, true}, lHulm, 1690000003, true, true,
         "DB backup request, failed to get history record"},
        {"other second", {true, 1, lHistory, {}, 0, true}, lHulm, 1690000004, true, true, "DB backup, wrong history record"},
        /* A session may not take the rows of another relationship with its own history row. */
        {"other relationship", {true, 1, lOtherHistory, {}, 0, true}, lHulm, 1690000003, true, true,
         "DB backup, wrong history record"},
    };
    for (const CaseS &t : atCases) {
        SCOPED_TRACE(t.pstrName);
        // The log is emptied for each case because exactly one line is expected, and a line from
        // the case before would spoil the count.
        ms_vLog.clear();
        ms_tSession = t.tSession;
        KtDBBackupInfoReplyO oReply = Backup(t.lHulmId, t.lSecond, 0, 3, t.bLocal, t.bPayload);
        ASSERT_NE(oReply, nullptr);
        EXPECT_FALSE(oReply->bSuccess);
        // A refusal must not carry rows along with the false result.
        EXPECT_EQ(oReply->oBackupInfo, nullptr);
        ASSERT_EQ(ms_vLog.size(), 1u);
        EXPECT_EQ(ms_vLog[0].lLevel, eKtLogLevelError);
        EXPECT_EQ(ms_vLog[0].strText, t.pstrError);
    }
    /* A relationship that was released while its transfer ran. */
    ASSERT_TRUE(KtListenerHulmDeleteById(lHulm));
    ms_vLog.clear();
    ms_tSession = {true, 1, lHistory, {}, 0, true};
    KtDBBackupInfoReplyO oReply = Backup(lHulm, 1690000003, 0, 3);
    ASSERT_NE(oReply, nullptr);
    EXPECT_FALSE(oReply->bSuccess);
    EXPECT_TRUE(Logged(eKtLogLevelError, "DB backup failed to find Hulm record"));
}

/* ---- Database restore: the rows ---------------------------------------------------------------- */

TEST_F(KtBackupTest, RestoreIntoAnEmptyDatabaseKeepsTheSavedIdAndGivesTheHistoryANewOne)
{
    /* The restore asks before it has a session. */
    Held<KtDBBackupInfoS> oInfo(Info(7));
    std::string strDir = UnpackedDir("empty", oInfo.Get());
    // Everything after this reads restored rows, so a failed restore ends the test here.
    ASSERT_TRUE(Restore(strDir));

    EXPECT_EQ(Ids(goHulmTable), std::vector<long>({7}));
    KtHulmO oHulm = Hulm(7);
    ASSERT_NE(oHulm, nullptr);
    EXPECT_STREQ(oHulm->strSecondarySystem, "filer9");
    EXPECT_STREQ(oHulm->strPrimaryPath, "/export/saved");
    EXPECT_EQ(oHulm->lNextSnapId, 42);
    ObjRelease(oHulm);
    // The saved history id 1234 is not kept; the row gets the first free id of the empty table, 1.
    ASSERT_EQ(Ids(goHulmHistoryTable), std::vector<long>({1}));
    KtHulmHistoryO oHistory = History(1);
    ASSERT_NE(oHistory, nullptr);
    EXPECT_EQ(oHistory->lHulmId, 7);
    EXPECT_EQ(oHistory->lSnapId, kSavedSnap);
    // The restored row keeps the mark of a backup copy and does not turn into an ordinary backup
    // time.
    EXPECT_EQ(oHistory->lBackupTime, KT_BACKUP_TIME_DB_BACKUP_COPY);
    ObjRelease(oHistory);
    /* The relationship names the restored row as its last one, not the saved id. */
    EXPECT_EQ(LastHistoryOf(7), 1);

    // The main file carries the bare path of the row, and the four others add a suffix to it.
    std::string strBase = HistoryPath(1);
    EXPECT_EQ(Read(strBase), "saved history");
    EXPECT_EQ(Read(strBase + "-checksums"), "saved bli");
    EXPECT_EQ(Read(strBase + "-systemsettingstree"), "saved state");
    EXPECT_EQ(Read(strBase + "-multifoldertree"), "saved folders");
    EXPECT_EQ(Read(strBase + "-volIdList"), "saved volumes");
    // No file with the .new suffix may remain beside the restored one.
    EXPECT_FALSE(Exists(strBase + ".new"));
    struct stat tStat;
    ASSERT_EQ(stat(strBase.c_str(), &tStat), 0);
    // The mask takes in the set-id and sticky bits as well, so the mode has to be exactly 0600.
    EXPECT_EQ(tStat.st_mode & 07777, 0600u);
}

TEST_F(KtBackupTest, RestoreCasesAgainstStoredRelationships)
{
    // One restore against one prepared database. The return value of fnPrepare goes into the saved
    // record, which decides whether the saved id is free, taken by the same relationship or taken
    // by another one.
    struct CaseS {
        const char *pstrName;
        /* Fills the database; returns the id the saved relationship has in the backup. */
        std::function<long()> fnPrepare;
        std::map<std::string, std::string> mFiles;
        bool bSuccess;
        const char *pstrLogLine; /* an extra product-log line expected, or NULL */
        std::function<void()> fnCheck;
    };
    // Carries the ids made by fnPrepare over to fnCheck. Being static, it can be used in the
    // lambdas without a capture.
    static std::map<std::string, long> mIds;
    const CaseS atCases[] = {
        {"identical row of the same relationship: its files are replaced, no row is added",
         [this] {
             // The stored filer name is upper case and the saved one is "filer9"; the case passes
             // only if the two are taken as the same system.
             mIds["hulm"] = AddHulm("/export/saved", "FILER9", "/vol/saved");
             // Snapshot 5 gives the second 1690000005, as in the saved row, so this row counts as
             // identical although its backup time differs.
             mIds["row"] = AddHistory(mIds["hulm"], kSavedSnap, 1700000100);
             return mIds["hulm"];
         },
         AllFiles(), true, nullptr,
         [this] {
             EXPECT_EQ(Ids(goHulmHistoryTable), std::vector<long>({mIds["row"]}));
             EXPECT_EQ(Read(HistoryPath(mIds["row"])), "saved history");
             KtHulmO o = Hulm(mIds["hulm"]);
             ASSERT_NE(o, nullptr);
             // The row count stays the same, but the relationship takes over the saved values 42
             // and 77.
             EXPECT_EQ(o->lNextSnapId, 42);
             EXPECT_EQ(o->lRootInode, 77);
             ObjRelease(o);
             EXPECT_EQ(LastHistoryOf(mIds["hulm"]), mIds["row"]);
         }},
        {"saved id taken by an unrelated relationship: new ids, the other one untouched",
         [this] {
             // Filer and both paths differ from the saved ones, so the equal id is a coincidence
             // and must not lead to an overwrite.
             mIds["other"] = AddHulm("/export/other", "filer1", "/vol/other");
             mIds["otherrow"] = AddHistory(mIds["other"], kSavedSnap, 1700000100);
             mIds["otherrow2"] = AddHistory(mIds["other"], 9, 1700000200);
             return mIds["other"];
         },
         AllFiles(), true, nullptr,
         [this] {
             long lNew = mIds["other"] + 1;
             EXPECT_EQ(Ids(goHulmTable), std::vector<long>({mIds["other"], lNew}));
             KtHulmO o = Hulm(mIds["other"]);
             ASSERT_NE(o, nullptr);
             EXPECT_STREQ(o->strPrimaryPath, "/export/other");
             EXPECT_STREQ(o->strSecondarySystem, "filer1");
             // Still the value of a fresh row; a 42 here would mean the saved relationship had
             // been written over this one.
             EXPECT_EQ(o->lNextSnapId, 1);
             ObjRelease(o);
             o = Hulm(lNew);
             ASSERT_NE(o, nullptr);
             EXPECT_STREQ(o->strPrimaryPath, "/export/saved");
             ObjRelease(o);
             std::vector<long> vRows = Ids(goHulmHistoryTable);
             ASSERT_EQ(vRows.size(), 3u);
             // AddHistory writes "history" and the row id into the file, so this text shows that
             // it was not replaced.
             EXPECT_EQ(Read(HistoryPath(mIds["otherrow"])), "history " + std::to_string(mIds["otherrow"]));
             EXPECT_EQ(Read(HistoryPath(mIds["otherrow2"])), "history " + std::to_string(mIds["otherrow2"]));
             EXPECT_TRUE(Exists(HistoryPath(mIds["otherrow"]) + "-inodemap"));
             KtHulmHistoryO h = History(vRows[2]);
             ASSERT_NE(h, nullptr);
             EXPECT_EQ(h->lHulmId, lNew);
             ObjRelease(h);
             EXPECT_EQ(Read(HistoryPath(vRows[2])), "saved history");
             EXPECT_EQ(LastHistoryOf(lNew), vRows[2]);
         }},
        {"softlocked rows stay, an unlocked different row is replaced, a checkpoint goes",
         [this] {
             mIds["hulm"] = AddHulm("/export/saved", "filer9", "/vol/saved");
             // Snapshots 2, 3 and 4 all differ from the saved 5, so none of these rows is the
             // identical one. The softlock is what keeps the first.
             mIds["locked"] = AddHistory(mIds["hulm"], 2, 1700000100);
             AddSoftlock(mIds["locked"], mIds["hulm"], 2);
             mIds["plain"] = AddHistory(mIds["hulm"], 3, 1700000200);
             mIds["checkpoint"] = AddHistory(mIds["hulm"], 4, KT_BACKUP_TIME_CHECKPOINT);
             return mIds["hulm"];
         },
         AllFiles(), true, nullptr,
         [this] {
             std::vector<long> vRows = Ids(goHulmHistoryTable);
             // The locked row and the newly added one remain; the plain row and the checkpoint are
             // gone together with their files.
             ASSERT_EQ(vRows.size(), 2u);
             EXPECT_EQ(vRows[0], mIds["locked"]);
             EXPECT_EQ(Read(HistoryPath(mIds["locked"])), "history " + std::to_string(mIds["locked"]));
             EXPECT_EQ(Ids(goSoftlockTable).size(), 1u);
             EXPECT_FALSE(Exists(HistoryPath(mIds["plain"])));
             EXPECT_FALSE(Exists(HistoryPath(mIds["checkpoint"])));
             EXPECT_EQ(Read(HistoryPath(vRows[1])), "saved history");
         }},
        {"only softlocked rows: the saved row is added beside them",
         [this] {
             mIds["hulm"] = AddHulm("/export/saved", "filer9", "/vol/saved");
             mIds["locked"] = AddHistory(mIds["hulm"], 2, 1700000100);
             AddSoftlock(mIds["locked"], mIds["hulm"], 2);
             return mIds["hulm"];
         },
         AllFiles(), true, nullptr,
         [this] {
             EXPECT_EQ(Ids(goHulmHistoryTable).size(), 2u);
             EXPECT_TRUE(Exists(HistoryPath(mIds["locked"])));
         }},
        {"optional files missing",
         [] { return 7L; },
         {{KT_DB_HISTORY_FILE, "saved history"}}, true, nullptr,
         [] {
             // The database is new and empty for this case, so the restored row has id 1.
             std::string strBase = HistoryPath(1);
             EXPECT_EQ(Read(strBase), "saved history");
             for (const char *pstrSuffix : {"-checksums", "-systemsettingstree", "-multifoldertree", "-volIdList"}) {
                 EXPECT_FALSE(Exists(strBase + pstrSuffix)) << pstrSuffix;
             }
         }},
        {"the BLI file cannot be copied",
         [] { return 7L; },
         {{KT_DB_HISTORY_FILE, "saved history"}, {KT_DB_SYS_STATE_FILE, "saved state"}}, true,
         "Database restore, failed to restore BLI",
         [] {
             // A BLI file that cannot be copied costs only itself: the restore still succeeds and
             // the other files are put in place.
             EXPECT_FALSE(Exists(HistoryPath(1) + "-checksums"));
             EXPECT_EQ(Read(HistoryPath(1) + "-systemsettingstree"), "saved state");
         }},
        {"no history file",
         [] { return 7L; },
         {{KT_DB_BLI_FILE, "saved bli"}}, false, "Failed to restore database history and files.",
         [] { EXPECT_TRUE(Ids(goHulmTable).empty()); }},
        {"the history file is a link",
         [] { return 7L; },
         {}, false, "Database restore, failed to restore history file",
         [] { EXPECT_TRUE(Ids(goHulmTable).empty()); }},
    };
    int iCase = 0;
    for (const CaseS &t : atCases) {
        SCOPED_TRACE(t.pstrName);
        // Each case starts from an empty database, so ids begin at 1 again. The database is
        // released before its directory is removed and opened again afterwards.
        KtDbRelease();
        std::filesystem::remove_all(DbDir());
        ASSERT_TRUE(KtDbInitialize());
        ms_vLog.clear();
        mIds.clear();
        // The database must be filled first, since the saved record is built with the id returned
        // here.
        long lSavedId = t.fnPrepare();
        Held<KtDBBackupInfoS> oInfo(Info(lSavedId));
        // The counter gives each case a directory of its own; the temporary directory is not
        // emptied between cases.
        std::string strDir = UnpackedDir("case" + std::to_string(iCase++), oInfo.Get(), t.mFiles);
        // This compares with the case name in the table, so a renamed case would lose its special
        // setup. A directory under the BLI file name cannot be copied as a file.
        if (std::string(t.pstrName) == "the BLI file cannot be copied") {
            mkdir((strDir + "/" KT_DB_BLI_FILE).c_str(), 0700);
        }
        if (std::string(t.pstrName) == "the history file is a link") {
            // The target is an ordinary private file, so the link itself is the reason for the
            // refusal.
            WriteWholeFile(TestHome() + "/elsewhere-history", "not ours", 0600);
            ASSERT_TRUE(MakeSymlink(TestHome() + "/elsewhere-history", strDir + "/" KT_DB_HISTORY_FILE));
        }
        EXPECT_EQ(Restore(strDir), t.bSuccess);
        if (t.pstrLogLine != nullptr) {
            EXPECT_TRUE(Logged(eKtLogLevelError, t.pstrLogLine) || Logged(eKtLogLevelInformation, t.pstrLogLine))
                << t.pstrLogLine;
        }
        t.fnCheck();
    }
}

TEST_F(KtBackupTest, RestoreOntoAUsedPrimaryPathWritesTheFiveLinesAndFails)
{
    AddHulm("/restore/target");
    std::string strBefore = Snapshot();
    // The saved id 7 is free here, which leaves the primary path as the one conflict with the
    // stored relationship.
    Held<KtDBBackupInfoS> oInfo(Info(7));
    std::string strDir = UnpackedDir("used", oInfo.Get());
    EXPECT_FALSE(Restore(strDir, "/restore/target"));
    // The five lines of the refusal, followed by the outcome line that a failed restore always
    // adds, so six are expected, in this order.
    std::vector<std::string> vExpected = {
        "Invalid Hulm/Snapshot requested",
        "Directory in wrong phase",
        "If you need to restore more than once to the same location on a primary storage system, you must first use "
        "the ketterow release command, as follows, to delete the previously restored data and its associated records "
        "in the Grak Database so that a subsequent restore to the same location can occur:",
        "ketterow release restored_pathname secondary:secondary_hulm",
        "Restore transfer to :/restore/target. Cannot initialize existing Hulm.",
        "Database restore failed"};
    // Asserted, because the loop below indexes the log by the expected count.
    ASSERT_EQ(ms_vLog.size(), vExpected.size());
    for (size_t i = 0; i < vExpected.size(); ++i) {
        EXPECT_EQ(ms_vLog[i].lLevel, eKtLogLevelError);
        EXPECT_EQ(ms_vLog[i].strText, vExpected[i]);
    }
    EXPECT_EQ(Snapshot(), strBefore);

    long lId = 0;
    EXPECT_TRUE(KtListenerPrimaryPathExists("/restore/target", &lId));
    // The relationship added at the start is the first row of the table, so its id is 1.
    EXPECT_EQ(lId, 1);
    // Paths are compared as they stand: a trailing slash makes a different path, and a null path
    // matches nothing.
    EXPECT_FALSE(KtListenerPrimaryPathExists("/restore/target/", &lId));
    EXPECT_FALSE(KtListenerPrimaryPathExists(nullptr, &lId));
}

/* ---- Database restore: who may ask, and which directory -------------------------------------- */

TEST_F(KtBackupTest, RestoreRefusesSendersAndDirectoriesItCannotTrust)
{
    Held<KtDBBackupInfoS> oInfo(Info(7));
    // An unrelated row gives the snapshot some content, so a refused restore that touched the
    // table would be noticed.
    AddHulm("/export/unrelated", "filer1", "/vol/unrelated");
    std::string strBefore = Snapshot();
    struct CaseS {
        const char *pstrName;
        std::function<std::string()> fnDir; /* makes the directory, gives the path to ask for */
        std::function<void()> fnSession;
        const char *pstrReason; /* the trace that names the refusal */
    };
    // Captures by reference because Held cannot be copied; the lambda is therefore usable only
    // while oInfo is in scope.
    auto Good = [&](const std::string &strName) { return UnpackedDir(strName, oInfo.Get()); };
    // For cases where the directory alone is at fault: the sender has no session and counts as the
    // maker of the directory.
    auto Restoring = [] {};
    // Each case expects the trace of its own check, which keeps a refusal for some other reason
    // from passing. In the second case the sender's backup session is on relationship 7; the hook
    // reports it only when asked without an exception, so a backup session must not be excepted.
    const CaseS atCases[] = {
        {"a transfer runs on the relationship", [&] { return Good("s3"); }, [] { ms_tSession.sActive = {7}; },
         "Failed to restore DB. Another transfer is active on Hulm id 7."},
        {"a backup session of the sender's own runs on it", [&] { return Good("s2"); },
         [] { ms_tSession = {true, KT_HULM_REQUEST_BACKUP, 5, {}, 7, true}; },
         "Failed to restore DB. Another transfer is active on Hulm id 7."},
        {"a directory the sender did not make", [&] { return Good("s4"); },
         [] { ms_tSession.bSenderMadeDir = false; }, "Invalid database restore source path"},
        {"a link to a good directory",
         [&] {
             // The target would be accepted under its own name; only the last part of the path is
             // a link.
             std::string strDir = Good("s5");
             EXPECT_TRUE(MakeSymlink(strDir, TmpDir() + "/s5link"));
             return TmpDir() + "/s5link";
         },
         Restoring, "Cannot open restore directory"},
        {"a directory reached through a link",
         [&] {
             // Here the last part, s6, is a real private directory and the link sits in the middle
             // of the path. Checking the final part alone would let it through.
             mkdir((TmpDir() + "/real").c_str(), 0700);
             std::string strDir = TmpDir() + "/real/s6";
             mkdir(strDir.c_str(), 0700);
             std::vector<ByteT> v = Serialized(oInfo.Get());
             WriteWholeFile(strDir + "/" KT_DB_OBJECTS_FILE, std::string(v.begin(), v.end()), 0600);
             WriteWholeFile(strDir + "/" KT_DB_HISTORY_FILE, "h", 0600);
             EXPECT_TRUE(MakeSymlink(TmpDir() + "/real", TmpDir() + "/via"));
             return TmpDir() + "/via/s6";
         },
         Restoring, "Cannot open restore directory"},
        {"a regular file",
         [&] {
             WriteWholeFile(TmpDir() + "/s7", "x", 0600);
             return TmpDir() + "/s7";
         },
         Restoring, "Cannot open restore directory"},
        {"mode 0755",
         [&] {
             std::string strDir = Good("s8");
             // The mode is changed after the files are written, so the directory is complete and
             // differs from a good one in its mode alone.
             chmod(strDir.c_str(), 0755);
             return strDir;
         },
         Restoring, "is not private (mode 755"},
        {"outside the temporary directory",
         [&] {
             // This directory stays in place for the next case, which names it through the
             // temporary directory and "..". That spelling is refused as an invalid path before it
             // matters where it leads.
             std::string strDir = TestHome() + "/elsewhere";
             mkdir(strDir.c_str(), 0700);
             std::vector<ByteT> v = Serialized(oInfo.Get());
             WriteWholeFile(strDir + "/" KT_DB_OBJECTS_FILE, std::string(v.begin(), v.end()), 0600);
             WriteWholeFile(strDir + "/" KT_DB_HISTORY_FILE, "h", 0600);
             return strDir;
         },
         Restoring, "is not inside"},
        {"out of it by ..", [&] { return TmpDir() + "/../elsewhere"; }, Restoring,
         "Invalid database restore source path"},
        {"the temporary directory itself", [&] { return TmpDir(); }, Restoring, "is not inside"},
        {"a relative path", [&] { return std::string("tmp/s1"); }, Restoring, "Invalid database restore source path"},
        {"the objects file is a link",
         [&] {
             std::string strDir = UnpackedDir("s9", nullptr);
             // The target holds valid objects and lies inside the temporary directory, so the link
             // is the reason for the refusal.
             std::string strReal = TmpDir() + "/s9real";
             std::vector<ByteT> v = Serialized(oInfo.Get());
             WriteWholeFile(strReal, std::string(v.begin(), v.end()), 0600);
             EXPECT_TRUE(MakeSymlink(strReal, strDir + "/" KT_DB_OBJECTS_FILE));
             return strDir;
         },
         Restoring, "Failed to stat db objects file"},
        {"the objects file is a fifo",
         [&] {
             std::string strDir = UnpackedDir("s10", nullptr);
             // Opening a fifo for reading normally blocks until a writer comes, so a restore that
             // opened it like a plain file would hang the test.
             EXPECT_EQ(mkfifo((strDir + "/" KT_DB_OBJECTS_FILE).c_str(), 0600), 0);
             return strDir;
         },
         Restoring, "Failed to stat db objects file"},
    };
    for (const CaseS &t : atCases) {
        SCOPED_TRACE(t.pstrName);
        ms_vLog.clear();
        // Cases change the session and the answer of the directory check, so both return to their
        // defaults before the next one.
        ms_tSession = SessionStateS{};
        std::string strDir = t.fnDir();
        t.fnSession();
        // Cleared after the directory is made, so the reason searched for below comes from the
        // restore itself.
        TraceCapture::Lines().clear();
        EXPECT_FALSE(Restore(strDir));
        EXPECT_TRUE(TraceCapture::Contains(t.pstrReason)) << t.pstrReason;
        EXPECT_EQ(Snapshot(), strBefore);
    }
    /* A remote sender, even with a session. */
    HoldRestoreSession(99, 0);
    ms_vLog.clear();
    EXPECT_FALSE(Restore(Good("remote"), "/restore/target", false));
    EXPECT_EQ(Snapshot(), strBefore);

    /* The directory is checked as the sender's in its normal form. */
    ms_tSession = SessionStateS{};
    // The request spells the path with a doubled and a trailing slash; the hook must see it
    // without either. The success also shows that the same setup works when nothing is wrong.
    Good("mine");
    EXPECT_TRUE(Restore(TmpDir() + "//mine/"));
    EXPECT_EQ(ms_strCheckedDir, TmpDir() + "/mine");
}

/*
 * A restore whose sender holds a restore session on the relationship it
 * restores: the session's relationship row does not count as a relationship
 * using the primary path, the session as another transfer, and its history
 * row stays as it is; the same rows of anyone else refuse the restore.
 */
TEST_F(KtBackupTest, TheSendersOwnRestoreSessionIsNotInTheWay)
{
    long lHulm = AddHulm("/export/saved", "filer9", "/vol/saved");
    // The row of a restore in progress, as the sender's session would have made it. Snapshot 8
    // keeps it apart from the saved snapshot 5.
    long lOwnRow = AddHistory(lHulm, 8, KT_BACKUP_TIME_RESTORE_IN_PROGRESS);
    Held<KtDBBackupInfoS> oInfo(Info(lHulm));
    std::string strBefore = Snapshot();

    // No session is set yet, so the relationship on the requested path counts as somebody else's.
    EXPECT_FALSE(Restore(UnpackedDir("theirs", oInfo.Get()), "/export/saved"));
    EXPECT_TRUE(Logged(eKtLogLevelError, "Directory in wrong phase"));
    EXPECT_EQ(Snapshot(), strBefore);
    // A session on the right relationship is not enough: it has to be of the restore type.
    ms_tSession = {true, KT_HULM_REQUEST_BACKUP, lOwnRow, {}, lHulm, true};
    EXPECT_FALSE(Restore(UnpackedDir("backup", oInfo.Get()), "/export/saved"));
    EXPECT_EQ(Snapshot(), strBefore);

    // The hook reports this session as a transfer unless the handler excepts the sender, so the
    // success below depends on that exception.
    HoldRestoreSession(lOwnRow, lHulm);
    ASSERT_TRUE(Restore(UnpackedDir("mine", oInfo.Get()), "/export/saved"));
    EXPECT_EQ(Ids(goHulmTable), std::vector<long>({lHulm}));
    std::vector<long> vRows = Ids(goHulmHistoryTable);
    // The session's row stays and the saved row is added beside it; an ordinary unlocked row would
    // have been replaced.
    ASSERT_EQ(vRows.size(), 2u);
    EXPECT_EQ(vRows[0], lOwnRow);
    EXPECT_EQ(Read(HistoryPath(lOwnRow)), "history " + std::to_string(lOwnRow));
    EXPECT_EQ(Read(HistoryPath(vRows[1])), "saved history");
    EXPECT_EQ(LastHistoryOf(lHulm), vRows[1]);
    KtHulmO o = Hulm(lHulm);
    ASSERT_NE(o, nullptr);
    EXPECT_EQ(o->lNextSnapId, 42);
    ObjRelease(o);
}

/* The restore directory is one of the sender's unique temporary names, on this machine. */
TEST_F(KtBackupTest, TheDirectoryOfTheSenderIsAUniqueNameItMade)
{
    // Only the source address matters for this check, so the message carries no object.
    auto From = [](const char *pstrMachine, ProcIdT tId) {
        MsgAddressO oSource = nullptr;
        EXPECT_TRUE(MsgCreateAddress(&oSource, pstrMachine, tId));
        MsgMessageO oFrom = MessageFrom(oSource, KT_DBBACKUP_RESTORE_REQUEST_MSG, nullptr);
        ObjRelease(oSource);
        return oFrom;
    };
    // Taken from the local address, so the cases match on whatever machine the test runs.
    const char *pstrHere = MsgGetMachineName(MsgLocalAddress());
    const std::string strTmp = TmpDir() + "/";
    // In both accepted names characters 6 to 10 read 00400, the sender's 400, while the first five
    // differ. Senders 401 and 4 are refused for the same name, as are names of 19 or 21 digits,
    // one with a letter at the end, and a matching name sent from another machine. A trailing
    // slash is accepted.
    struct CaseS {
        const char *pstrMachine;
        ProcIdT tSender;
        std::string strDir;
        BooleanT bMine;
    } atCases[] = {
        {pstrHere, 400, strTmp + "00400004000000000001", TRUE},
        {pstrHere, 400, strTmp + "00001004000000000017/", TRUE},
        {pstrHere, 401, strTmp + "00400004000000000001", FALSE},
        {pstrHere, 4, strTmp + "00400004000000000001", FALSE},
        {pstrHere, 400, strTmp + "0040000400000000001", FALSE},
        {pstrHere, 400, strTmp + "004000040000000000012", FALSE},
        {pstrHere, 400, strTmp + "0040000400000000000x", FALSE},
        {pstrHere, 400, strTmp + "restore", FALSE},
        {"otherhost", 400, strTmp + "00400004000000000001", FALSE},
    };
    for (const CaseS &t : atCases) {
        SCOPED_TRACE(t.strDir + " from " + std::to_string(t.tSender));
        MsgMessageO oMessage = From(t.pstrMachine, t.tSender);
        // None of these directories exists, so the answer comes from the text of the path and the
        // source of the message.
        EXPECT_EQ(KtListenerDirectoryOfSender(nullptr, oMessage, t.strDir.c_str()), t.bMine);
        ObjRelease(oMessage);
    }
}

TEST_F(KtBackupTest, RestoreRefusesADirectoryOfAnotherUser)
{
    // Only root may give a directory away, so without it the case cannot be set up.
    if (geteuid() != 0) {
        GTEST_SKIP() << "needs root to give the directory to another user";
    }
    Held<KtDBBackupInfoS> oInfo(Info(7));
    std::string strDir = UnpackedDir("foreign", oInfo.Get());
    // Mode and contents stay as in a good directory; the owner is what makes the difference.
    ASSERT_EQ(chown(strDir.c_str(), 65534, 65534), 0);
    EXPECT_FALSE(Restore(strDir));
    EXPECT_TRUE(Ids(goHulmTable).empty());
}

/* ---- Database restore: damaged objects files ------------------------------------------------------ */

TEST_F(KtBackupTest, DamagedObjectsFilesFailCleanly)
{
    Held<KtDBBackupInfoS> oInfo(Info(7));
    std::vector<ByteT> vGood = Serialized(oInfo.Get());
    // The cases below cut the data at lengths 1 to 64 and overwrite bytes 5 to 7, so it must be
    // longer than that.
    ASSERT_GT(vGood.size(), 100u);

    std::vector<std::pair<std::string, std::vector<ByteT>>> vCases;
    vCases.push_back({"empty", {}});
    // Steps one byte at a time up to 64 and then by 97, giving 1 to 64, 161, 258 and so on. The
    // early bytes are covered closely while the number of cases stays small.
    for (size_t l = 1; l < vGood.size(); l += (l < 64 ? 1 : 97)) {
        vCases.push_back({"truncated to " + std::to_string(l), std::vector<ByteT>(vGood.begin(), vGood.begin() + l)});
    }
    std::vector<ByteT> vGarbage(vGood.size());
    for (size_t i = 0; i < vGarbage.size(); ++i) {
        // A fixed pattern, so a failure can be repeated: the first values are 7, 138 and 13, the
        // last being 269 cut to one byte.
        vGarbage[i] = static_cast<ByteT>(i * 131 + 7);
    }
    vCases.push_back({"garbage", vGarbage});
    std::vector<ByteT> vHuge = vGood;
    vHuge[5] = 0xFF; /* a length word of the first string or link blown up */
    vHuge[6] = 0xFF;
    vHuge[7] = 0xFF;
    vCases.push_back({"huge count", vHuge});
    {
        /* Well-formed, but not what a database backup holds. */
        Held<KtHulmS> oHulm(static_cast<KtHulmO>(KtRecNew(KT_HULM_MAGIC)));
        oHulm->lId = 7;
        vCases.push_back({"a bare Hulm row", Serialized(oHulm.Get())});
        Held<KtDBBackupInfoS> oNoHistory(Info(7));
        ObjRelease(oNoHistory->oHistory);
        vCases.push_back({"no history row", Serialized(oNoHistory.Get())});
        Held<KtDBBackupInfoS> oSwapped(Info(7));
        // Both rows are valid objects, but each now sits in the member meant for the other, which
        // only a check of the member types can notice.
        std::swap(oSwapped->oHulm, oSwapped->oHistory);
        vCases.push_back({"rows swapped", Serialized(oSwapped.Get())});
        Held<KtDBBackupInfoS> oMismatch(Info(7));
        // The relationship in the same record has id 7, so the two rows no longer belong together.
        static_cast<KtHulmHistoryO>(oMismatch->oHistory)->lHulmId = 8;
        vCases.push_back({"history of another relationship", Serialized(oMismatch.Get())});
        // Both rows carry id 0 and agree with each other, so the refusal has to come from the zero
        // itself.
        Held<KtDBBackupInfoS> oZero(Info(0));
        vCases.push_back({"relationship id 0", Serialized(oZero.Get())});
    }
    int i = 0;
    long lObjects = -1;
    for (const auto &[strName, vData] : vCases) {
        SCOPED_TRACE(strName);
        // The history files are all present and good; the damage is confined to the objects file
        // written next.
        std::string strDir = UnpackedDir("bad" + std::to_string(i++), nullptr);
        WriteWholeFile(strDir + "/" KT_DB_OBJECTS_FILE, std::string(vData.begin(), vData.end()), 0600);
        TraceCapture::Lines().clear();
        EXPECT_FALSE(Restore(strDir));
        // Some data already fails while it is decoded, some decodes well and is refused by the
        // check of its contents, so either trace is accepted.
        EXPECT_TRUE(TraceCapture::Contains("Failed to reconstruct DB backup objects") ||
                    TraceCapture::Contains("Invalid database restore object"));
        EXPECT_TRUE(Ids(goHulmTable).empty());
        EXPECT_TRUE(Ids(goHulmHistoryTable).empty());
        /* Nothing a refused file built stays behind. */
        ReleaseReply();
        // The count after the first case becomes the measure for the later ones, so objects that
        // stay for good after a first restore attempt are not taken for a leak.
        if (lObjects < 0) {
            lObjects = ObjCount();
        }
        EXPECT_EQ(ObjCount(), lObjects);
    }
    /* A file beyond the bound is not read at all. */
    std::string strDir = UnpackedDir("oversized", nullptr);
    int iFd = open((strDir + "/" KT_DB_OBJECTS_FILE).c_str(), O_WRONLY | O_CREAT, 0600);
    ASSERT_GE(iFd, 0);
    ASSERT_EQ(write(iFd, vGood.data(), vGood.size()), static_cast<ssize_t>(vGood.size()));
    // Extends the file to one byte past the bound without writing that much data. It still begins
    // with valid objects, so its size is what sets it apart.
    ASSERT_EQ(ftruncate(iFd, KT_DB_OBJECTS_MAX_SIZE + 1), 0);
    close(iFd);
    EXPECT_FALSE(Restore(strDir));
    EXPECT_TRUE(Ids(goHulmTable).empty());
}

} // namespace
