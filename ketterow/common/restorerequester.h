/*
 * restorerequester.h - the requester's side of a restore task given to the
 * service "Wex Server": the result codes a restore sends, and whom the
 * requester believes.
 *
 * Trust: the task return counts only from the local process manager; log
 * lines (KT_NDMP_LOG_POST_MSG) and the result (KT_RESTORE_RESULT_MSG) only
 * from the process that took the task, which the task return names.  Log
 * lines and a result that arrive before the task return are held until it
 * names their sender and then handed on in arrival order (at most
 * KT_RESTORE_REQUESTER_MAX_HELD of them); anything from another process is
 * traced and dropped.  The exit message goes to the task's process only.
 *
 * Used by the command-line tool's restore command and by the NDMP agent.
 */
#ifndef KT_KETTEROW_COMMON_RESTOREREQUESTER_H
#define KT_KETTEROW_COMMON_RESTOREREQUESTER_H

#include <cstddef>
#include <functional>
#include <vector>

#include "msgbase.h"
#include "qbtypes.h"

/* Result codes of KT_RESTORE_RESULT_MSG; every one goes to an NDMP station as it is. */
#define KT_RESTORE_RESULT_OK 0L
#define KT_RESTORE_RESULT_IO_ERROR 7L /* NDMP_IO_ERR: a stream that cannot be decoded */
#define KT_RESTORE_RESULT_REPLY_ERROR 0x20500001L
#define KT_RESTORE_RESULT_BAD_PATH 0x20500002L
#define KT_RESTORE_RESULT_SKIPPED 0x20500014L
#define KT_RESTORE_RESULT_NO_SPACE 0x20500107L
#define KT_RESTORE_RESULT_FAILED 0x20500303L

/* Messages from a not yet named task process that are kept. */
#define KT_RESTORE_REQUESTER_MAX_HELD 1024U

class KtRestoreRequester {
public:
    /* What the task return said. */
    enum class ReturnE {
        eTaken,   /* the task runs in Address() */
        eRefused, /* the process manager could not give the task */
        eDropped  /* not a task return to believe (traced) */
    };
    /* Called with each log line and result of the task's process, in arrival order. */
    using FromTaskFnT = std::function<void(MsgMessageO oMessage)>;

    explicit KtRestoreRequester(FromTaskFnT fnFromTask);
    ~KtRestoreRequester();
    KtRestoreRequester(const KtRestoreRequester &) = delete;
    KtRestoreRequester &operator=(const KtRestoreRequester &) = delete;

    /* 1035041 and 1035012: handed on when from the task's process, held while it is not named yet. */
    void TaskMessage(MsgMessageO oMessage);
    /* 1003: names the task's process (then the held messages are handed on) or tells of a refusal. */
    ReturnE TaskReturn(MsgMessageO oMessage, long *plError);
    /* The task's process; NULL until the task return names it. */
    MsgAddressO Address() const { return m_oAddress; }
    /* TRUE when the message comes from the task's process. */
    bool FromTask(MsgMessageO oMessage) const;
    /* Sends KT_RESTORE_EXIT_MSG to the task's process. */
    void SendExit() const;
    /* Forgets the task's process and drops what is held. */
    void Reset();

    /* The local process manager sent it. */
    static bool FromLocalManager(MsgMessageO oMessage);
    /* The OBJ_INTEGER of a result message. */
    static bool Result(MsgMessageO oMessage, long *plResult);
    static void Dropped(MsgMessageO oMessage, const char *pstrWhy);

private:
    FromTaskFnT m_fnFromTask;
    MsgAddressO m_oAddress = nullptr;
    std::vector<MsgMessageO> m_vHeld;
};

#endif
