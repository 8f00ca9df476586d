/*
 * relfixtures.h - one sample object of every relationship record, with
 * fixed values, and the golden files of their serialized form in
 * tests/fixtures/<structure name>.bin.  The transfer server, the
 * command-line tool and the NDMP agent read the same files to check their
 * own readers and writers against the listener's.
 *
 * Values: every integer is distinct and non-zero where the field allows,
 * some are negative, 64-bit values use both halves, strings hold text,
 * links hold a nested sample and lists hold two items.
 */
#ifndef KT_LISTENER_TESTS_RELFIXTURES_H
#define KT_LISTENER_TESTS_RELFIXTURES_H

#include <cstring>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "ktrelrec.h"
#include "list.h"
#include "objserial.h"
#include "objwrap.h"
#include "strbase.h"

/* Builds sample records in memory, turns objects into bytes and loads stored bytes, so that a test
   can set one against the other. FixtureSample passes a class magic to the switch in
   FixtureSampleImpl, where the chosen case creates the record through FixtureNew, fills it with
   constants and calls FixtureSample again for nested records. A known magic gives a new object
   tree on each call, which the caller owns and releases; nothing is kept between calls.
   FixtureSerialize yields the bytes of such an object, while FixturePath and FixtureRead locate
   and load the stored ones. Changing a constant can therefore make a sample differ from its file. */
inline char *FixtureText(const char *pstr)
{
    return StrDuplicateIntoPool(pstr, MemGetDefaultPoolId());
}

/* The cast is unchecked: T must be the structure that belongs to lMagic, or the assignments that
   follow write to the wrong offsets. When a case passes on its own lMagic, the type named there
   has to agree with the case label. */
template <typename T> T *FixtureNew(long lMagic)
{
    return static_cast<T *>(KtRecNew(lMagic));
}

/* Writes 16 bytes counting up from bFirst, so pb needs room for 16. A start of 0xA0 gives 0xA0 to
   0xAF; 0xF0 gives 0xF0 to 0xFF and is the highest start that does not wrap round to 0. Since no
   two bytes are equal, a shifted or reversed copy shows up in a comparison. */
inline void FixtureUuid(ByteT *pb, ByteT bFirst)
{
    for (int i = 0; i < 16; ++i) {
        pb[i] = static_cast<ByteT>(bFirst + i);
    }
}

/* The new object carries one reference for the caller, who either returns it as a sample of its
   own or hands it to FixtureList. */
inline KtHulmSoftlockInfoO FixtureInfo(int32_t lType, const char *pstrData)
{
    auto *o = FixtureNew<KtHulmSoftlockInfoS>(KT_HULM_SOFTLOCK_INFO_MAGIC);
    o->lType = lType;
    o->pstrData = FixtureText(pstrData);
    return o;
}

/* A list (any item class) holding the two objects; takes over their references. */
inline ListO FixtureList(void *oFirst, void *oSecond)
{
    ListO oList = ListNewFromPool(0, MemGetDefaultPoolId());
    /* A null argument is left out instead of being stored as an item. Callers rely on this to make
       a list of one by passing nullptr second; two nulls would give an empty list. */
    if (oFirst != nullptr) {
        /* The push takes the address of the pointer, not the object itself. No ObjRelease follows,
           so the caller's reference now belongs to the list and the caller must not release the
           object again. */
        ListPushLastItem(oList, &oFirst);
    }
    if (oSecond != nullptr) {
        ListPushLastItem(oList, &oSecond);
    }
    return oList;
}

/* Declared ahead because the two functions call each other: the cases below need FixtureSample for
   nested records, and its definition needs FixtureSampleImpl. */
void *FixtureSample(long lMagic);

/* Fields that a case does not assign keep what KtRecNew gave them. Nesting must stay free of
   cycles: a case that asked for its own magic, directly or through another record, would recurse
   without end. */
inline void *FixtureSampleImpl(long lMagic)
{
    /* Both the argument and the labels are cut to 32 bits. A magic with its top bit set then
       matches whether the long holds it sign-extended or zero-extended. */
    switch (static_cast<uint32_t>(lMagic)) {
    case static_cast<uint32_t>(WEX_REQUEST_MAGIC): {
        auto *o = FixtureNew<WexRequestS>(lMagic);
        o->pstrFiler = FixtureText("filer1");
        o->pstrPath = FixtureText("/vol/vol1/replica");
        FixtureUuid(o->acNvramId, 0xA0);
        o->pstrSource = FixtureText("/export/home");
        /* The loop numbers these 14 fields from 101 in the order listed here: lBaseSnapId gets
           101, lHulmId gets 110 and ulRequestedThrottle gets 114. Inserting or moving an entry
           shifts the values after it, and with them the serialized bytes. */
        int32_t *alWords[] = {&o->lBaseSnapId, &o->lBaseSnapCopyCount, &o->lBaseSnapSecond,
                              &o->lBaseSnapMicrosecond, &o->lRestartSnapId, &o->lRestartSnapCopyCount,
                              &o->lRestartSnapSecond, &o->lRestartSnapMicrosecond, &o->lRestartSyncPoint,
                              &o->lHulmId, &o->lHulmRootInum, &o->lHulmRootGenNum, &o->lHulmRootFsid,
                              &o->ulRequestedThrottle};
        for (size_t i = 0; i < sizeof alWords / sizeof alWords[0]; ++i) {
            *alWords[i] = static_cast<int32_t>(101 + i);
        }
        /* Replaces the 114 from the loop, so this must stay after it. With all 32 bits set the
           signed field holds -1, which shows whether a reader keeps the full bit pattern. */
        o->ulRequestedThrottle = static_cast<int32_t>(0xFFFFFFFFu);
        o->pstrNamedSnapshot = FixtureText("nightly.0");
        o->bRollback = TRUE;
        /* Same scheme with 11 fields from 201: lDestinationRootInum gets 201, lMajorVersion 205
           and lExtendedOptions 211. */
        int32_t *alTail[] = {&o->lDestinationRootInum, &o->lDestinationRootGenNum, &o->lDestinationRootFsid,
                             &o->lDestinationRootTid, &o->lMajorVersion, &o->lMinorVersion,
                             &o->lAcceptedMajorVersion, &o->lAcceptedMinorVersion, &o->lOptions, &o->lCompLevel,
                             &o->lExtendedOptions};
        for (size_t i = 0; i < sizeof alTail / sizeof alTail[0]; ++i) {
            *alTail[i] = static_cast<int32_t>(201 + i);
        }
        /* Overrides the 209 given by the loop, so it has to come after it. Only bits 29 and 15 are
           set, one in each 16-bit half. */
        o->lOptions = 0x20008000;
        return o;
    }
    case static_cast<uint32_t>(KT_HULM_REQUEST_MAGIC): {
        auto *o = FixtureNew<KtHulmRequestS>(lMagic);
        o->lType = KT_HULM_REQUEST_BACKUP;
        o->pstrSecondary = FixtureText("filer1");
        /* The nested request is a fresh object whose reference passes to this record, so no
           release follows. */
        o->oWexRequest = FixtureSample(WEX_REQUEST_MAGIC);
        o->lRootInode = 2;
        o->lRootGeneration = 1;
        o->lFsId = 1;
        o->lCopyCount = 3;
        o->lSecond = 1700000000;
        o->lMicrosecond = 999999;
        /* The value is of the same kind as lSecond, 10000 below it, and not a short span;
           lMirrorTime lies 50 above lSecond. */
        o->lLag = 1699990000;
        o->lMirrorTime = 1700000050;
        o->lSnapId = 17;
        /* A null string next to set ones makes the sample cover both forms of a text field. */
        o->pstrDbVolume = nullptr;
        return o;
    }
    case static_cast<uint32_t>(KT_HULM_REPLY_MAGIC): {
        auto *o = FixtureNew<KtHulmReplyS>(lMagic);
        o->bSuccess = TRUE;
        o->lError = 0;
        o->lHulmId = 7;
        o->lSnapId = 18;
        o->lType = KT_HULM_REPLY_UPDATE;
        o->pstrHistoryPath = FixtureText("/opt/kt/db/WexDatabase/Files/HulmHistory/0000/00/05");
        o->pstrIndexPath = FixtureText("/opt/kt/db/WexDatabase/Files/HulmHistory/0000/00/06");
        o->pstrRoot = nullptr;
        o->bBLIFixed = TRUE;
        o->bEncryptionFixed = FALSE;
        /* A negative value here checks that the sign survives, while the microseconds beside it
           stay positive. */
        o->lSecond = -5;
        o->lMicrosecond = 42;
        o->bSparseFixed = FALSE;
        o->bChangedFilesFixed = TRUE;
        o->bEAsUpdated = TRUE;
        o->bSSReceived = FALSE;
        return o;
    }
    case static_cast<uint32_t>(KT_HULM_SOFTLOCK_INFO_MAGIC):
        return FixtureInfo(KT_SOFTLOCK_INFO_DESTINATION, "dest-filer:/vol/mirror");
    case static_cast<uint32_t>(KT_WEX_SOFTLOCK_MAGIC): {
        auto *o = FixtureNew<KtWexSoftlockS>(lMagic);
        o->lMajorVersion = 1;
        o->lMinorVersion = 2;
        o->lSnapId = 3;
        o->lSnapCopyCount = 4;
        o->lSnapSecond = 1700000005;
        o->lSnapMicrosecond = 6;
        FixtureUuid(o->atSnapUuid, 0x10);
        o->lDatasetFsId = 7;
        o->lDatasetRootInum = 8;
        o->lDatasetRootGen = 9;
        o->lDatasetHulmId = 10;
        FixtureUuid(o->atDatasetUuid, 0xF0);
        /* The two items differ in both type and text, so a reader that swaps them or reads one
           twice gives a different result. */
        o->oInfo = FixtureList(FixtureInfo(KT_SOFTLOCK_INFO_DESTINATION, "dest-filer:/vol/mirror"),
                               FixtureInfo(1, "other"));
        return o;
    }
    case static_cast<uint32_t>(KT_HULM_SOFTLOCK_REQUEST_MAGIC): {
        auto *o = FixtureNew<KtHulmSoftlockRequestS>(lMagic);
        o->lHulmId = 7;
        o->lSnapId = 0;
        o->bDelete = TRUE;
        /* A list of one: FixtureList skips the null second argument. */
        o->oLocks = FixtureList(FixtureSample(KT_WEX_SOFTLOCK_MAGIC), nullptr);
        return o;
    }
    case static_cast<uint32_t>(KT_HULM_SOFTLOCK_REPLY_MAGIC): {
        auto *o = FixtureNew<KtHulmSoftlockReplyS>(lMagic);
        o->bSuccess = FALSE;
        o->lError = KT_SOFTLOCK_ERROR_NO_SESSION;
        return o;
    }
    case static_cast<uint32_t>(KT_HULM_RESTART_CANDIDATE_MAGIC): {
        auto *o = FixtureNew<KtHulmRestartCandidateS>(lMagic);
        o->lHulmId = 7;
        o->lRootInode = 2;
        o->lRootGeneration = 1;
        o->lSnapId = 12;
        o->lCopyCount = 1;
        o->lSecond = 1700000012;
        o->lMicrosecond = 120;
        o->lInodemapTreatment = KT_INODEMAP_RESTORED;
        o->lIndex = 4;
        /* 66 is 0x42, which agrees with the last part of the path below; change the two together. */
        o->lRestartHistoryId = 66;
        o->pstrRestartHistoryPath = FixtureText("/opt/kt/db/WexDatabase/Files/HulmHistory/0000/00/42");
        return o;
    }
    case static_cast<uint32_t>(KT_HULM_RESTART_REQUEST_MAGIC): {
        auto *o = FixtureNew<KtHulmRestartRequestS>(lMagic);
        o->pstrSourceHulm = FixtureText("/export/home");
        /* The second candidate starts as a full copy of the sample and is then altered: no path,
           treatment 0 and index 5 instead of 4. The list thus holds one item with a path and one
           without, and their order can be told from the index. */
        auto *oSecond = static_cast<KtHulmRestartCandidateO>(FixtureSample(KT_HULM_RESTART_CANDIDATE_MAGIC));
        MemFree(oSecond->pstrRestartHistoryPath);
        /* Cleared right after the free, so that neither serializing nor releasing the candidate
           touches the freed text. */
        oSecond->pstrRestartHistoryPath = nullptr;
        oSecond->lInodemapTreatment = 0;
        oSecond->lIndex = 5;
        o->oCandidateList = FixtureList(FixtureSample(KT_HULM_RESTART_CANDIDATE_MAGIC), oSecond);
        o->oExtension = nullptr;
        return o;
    }
    case static_cast<uint32_t>(KT_HULM_RESTART_REPLY_MAGIC): {
        auto *o = FixtureNew<KtHulmRestartReplyS>(lMagic);
        o->bSuccess = TRUE;
        o->lError = 0;
        o->oCandidateList = FixtureList(FixtureSample(KT_HULM_RESTART_CANDIDATE_MAGIC), nullptr);
        return o;
    }
    case static_cast<uint32_t>(KT_HULM_RESYNC_REPLY_MAGIC): {
        auto *o = FixtureNew<KtHulmResyncReplyS>(lMagic);
        o->bSuccess = FALSE;
        o->lError = 1;
        return o;
    }
    case static_cast<uint32_t>(KT_HULM_TRANSFER_STATS_EXT_MAGIC): {
        auto *o = FixtureNew<KtHulmTransferStatsExtS>(lMagic);
        /* The cast comes before the shift because a plain int cannot be shifted by 33. The result
           is 8589934593: 2 in the upper half and 1 in the lower, so swapped or dropped halves are
           noticed. */
        o->ullTotalXferFiles = (int64(1) << 33) + 1;
        o->ullFilesXferSoFar = (int64(1) << 32) + 2;
        /* A negative 64-bit value: its upper half is all ones, which a reader that widens only the
           lower 32 bits without sign would lose. */
        o->ullCurFileSize = -3;
        o->ullCurFileXferBytes = 4;
        o->pstrCurFile = FixtureText("/export/home/big.iso");
        o->errorCode = 3016;
        o->pstrErrorStr = FixtureText("TCP send failed");
        o->lPadding = 0;
        return o;
    }
    case static_cast<uint32_t>(KT_HULM_COMP_TRANSFER_STATS_MAGIC): {
        auto *o = FixtureNew<KtHulmCompTransferStatsS>(lMagic);
        /* Gives 21474836486, with 5 in the upper half and 6 in the lower; the next field has 2 and
           7, so the two counters cannot be confused. */
        o->llUncompBytesXferred = (int64(5) << 32) + 6;
        o->llCompBytesXferred = (int64(2) << 32) + 7;
        o->bCompressionON = TRUE;
        o->lPadding = 0;
        return o;
    }
    case static_cast<uint32_t>(KT_HULM_STATUS_MAGIC): {
        auto *o = FixtureNew<KtHulmStatusS>(lMagic);
        o->llBytesTransferred = (int64(3) << 32) + 9;
        o->lStatus = eKtStatusTransferring;
        /* Both links are set here, whereas the history data sample leaves oCompXferStats null, so
           between them the two samples cover a present and an absent link. */
        o->oXferStatsExt = FixtureSample(KT_HULM_TRANSFER_STATS_EXT_MAGIC);
        o->oCompXferStats = FixtureSample(KT_HULM_COMP_TRANSFER_STATS_MAGIC);
        o->lCurrentThrottle = 512;
        return o;
    }
    case static_cast<uint32_t>(KT_LOG_MESSAGE_MAGIC): {
        auto *o = FixtureNew<KtLogMessageS>(lMagic);
        o->pstrMessage = FixtureText("/export/home filer1:/vol/vol1/replica Backup Operation End");
        o->lTime = 1700000100;
        o->lLevel = eKtLogLevelInformation;
        return o;
    }
    case static_cast<uint32_t>(KT_HULM_DELETE_REQUEST_MAGIC): {
        auto *o = FixtureNew<KtHulmDeleteRequestS>(lMagic);
        o->pstrSecondarySystem = FixtureText("FILER1");
        o->pstrSecondaryPath = FixtureText("/vol/vol1/replica");
        o->pstrPrimaryPath = FixtureText("/export/home/");
        return o;
    }
    case static_cast<uint32_t>(KT_HULM_DELETE_REPLY_MAGIC): {
        auto *o = FixtureNew<KtHulmDeleteReplyS>(lMagic);
        o->bSuccess = FALSE;
        o->lError = KT_DELETE_ERROR_BUSY;
        return o;
    }
    case static_cast<uint32_t>(KT_SESSION_MASK_MAGIC): {
        auto *o = FixtureNew<KtSessionMaskS>(lMagic);
        o->ulMask = 38;
        return o;
    }
    case static_cast<uint32_t>(KT_HULM_STATUS_REQUEST_MAGIC): {
        auto *o = FixtureNew<KtHulmStatusRequestS>(lMagic);
        o->pstrVolume = FixtureText("/export");
        void *oMask = FixtureSample(KT_SESSION_MASK_MAGIC);
        /* Unlike FixtureList, this call leaves the caller's reference in the caller's hands, hence
           the release that follows. Without it the mask would leak. */
        ListSetExtensionItem(&o->oExtension, oMask);
        ObjRelease(oMask);
        return o;
    }
    case static_cast<uint32_t>(KT_HULM_HISTORY_DATA_MAGIC): {
        auto *o = FixtureNew<KtHulmHistoryDataS>(lMagic);
        o->ullBytesTransferred = (int64(7) << 32) + 1;
        o->lState = eKtStateSource;
        o->lStatus = eKtStatusIdleWithCheckpoint;
        o->lLag = 1699999000;
        o->lTransferTime = 321;
        o->bSoftlock = TRUE;
        o->pstrDestination = FixtureText("dest-filer:/vol/mirror");
        o->lMirrorTime = 0;
        o->oXferStatsExt = FixtureSample(KT_HULM_TRANSFER_STATS_EXT_MAGIC);
        o->oCompXferStats = nullptr;
        o->lCurrentThrottle = 64;
        return o;
    }
    case static_cast<uint32_t>(KT_HULM_HISTORY_STATUS_MAGIC): {
        auto *o = FixtureNew<KtHulmHistoryStatusS>(lMagic);
        o->lType = 1;
        o->pstrPrimarySystem = FixtureText("agent1");
        o->pstrPrimaryPath = FixtureText("/export/home");
        o->pstrSecondarySystem = FixtureText("filer1");
        o->pstrSecondaryPath = FixtureText("/vol/vol1/replica");
        o->bHasHistory = TRUE;
        /* Nested three deep when reached from the status reply: reply, history status, history
           data, and below that the transfer statistics. A change to an inner sample therefore
           alters the bytes of each record around it. */
        o->oHistoryData = FixtureList(FixtureSample(KT_HULM_HISTORY_DATA_MAGIC), nullptr);
        return o;
    }
    case static_cast<uint32_t>(KT_HULM_STATUS_REPLY_MAGIC): {
        auto *o = FixtureNew<KtHulmStatusReplyS>(lMagic);
        o->bSuccess = TRUE;
        o->lError = 2;
        o->oStatusList = FixtureList(FixtureSample(KT_HULM_HISTORY_STATUS_MAGIC), nullptr);
        return o;
    }
    case static_cast<uint32_t>(KT_HULM_DONE_REQUEST_MAGIC): {
        auto *o = FixtureNew<KtHulmDoneRequestS>(lMagic);
        o->lHulmId = 7;
        o->lSnapId = 18;
        o->lLag = 1700000000;
        o->lTransferTime = -1;
        o->lState = eKtStateSource;
        o->lBackupTime = 1700000300;
        /* The seven flags alternate between TRUE and FALSE, so reading one field too early or too
           late gives the wrong value. */
        o->bBLIFixed = TRUE;
        o->bEncryptionFixed = FALSE;
        o->bRestartEnabled = TRUE;
        o->bSparseFixed = FALSE;
        o->bChangedFilesFixed = TRUE;
        o->bEAsUpdated = FALSE;
        o->bUtf8Path = TRUE;
        return o;
    }
    case static_cast<uint32_t>(KT_HULM_DONE_REPLY_MAGIC): {
        auto *o = FixtureNew<KtHulmDoneReplyS>(lMagic);
        o->bSuccess = TRUE;
        return o;
    }
    case static_cast<uint32_t>(KT_TRANSFER_ABORT_REQUEST_MAGIC): {
        auto *o = FixtureNew<KtTransferAbortRequestS>(lMagic);
        o->pstrDestinationSystem = FixtureText("Filer1");
        o->pstrDestinationPath = FixtureText("/vol/vol1/replica");
        o->bHard = TRUE;
        return o;
    }
    case static_cast<uint32_t>(KT_TRANSFER_ABORT_REPLY_MAGIC): {
        auto *o = FixtureNew<KtTransferAbortReplyS>(lMagic);
        o->bSuccess = TRUE;
        return o;
    }
    case static_cast<uint32_t>(KT_HULM_ABORT_REQUEST_MAGIC): {
        auto *o = FixtureNew<KtHulmAbortRequestS>(lMagic);
        /* The address is a message class, so it is created with its own magic and descriptor
           instead of through FixtureNew. */
        auto *oSource = static_cast<MsgAddressO>(ObjNewInternal(sizeof(MsgAddressS), MSG_ADDRESS_MAGIC,
                                                                MSG_ADDRESS_DESCRIPTOR, nullptr,
                                                                MemGetDefaultPoolId()));
        oSource->pstrMachineName = FixtureText("agent1");
        oSource->tProcessId = 4711;
        o->oSource = oSource;
        o->bClusterFailover = FALSE;
        o->bPadding = FALSE;
        return o;
    }
    case static_cast<uint32_t>(KT_DBBACKUP_INFO_REQUEST_MAGIC): {
        auto *o = FixtureNew<KtDBBackupInfoRequestS>(lMagic);
        /* These four values equal lHulmId, lSecond, lMicrosecond and lSnapId of the
           KT_HULM_HISTORY_MAGIC sample, so request and reply samples describe the same backup.
           Keep them in step. */
        o->lHulmId = 7;
        o->lSecond = 1700000018;
        o->lMicrosecond = 180;
        o->lSnapId = 18;
        return o;
    }
    case static_cast<uint32_t>(KT_HULM_MAGIC): {
        auto *o = FixtureNew<KtHulmS>(lMagic);
        o->lId = 7;
        o->lNextSnapId = 19;
        o->lRootInode = 96;
        o->lRootGeneration = 3;
        o->lFsId = 12345;
        /* The text is copied into the record itself, not allocated as with FixtureText. strcpy
           checks no bounds, so a longer sample must still fit its field with the terminating zero. */
        strcpy(o->strSecondarySystem, "filer1");
        strcpy(o->strSecondaryPath, "/vol/vol1/replica");
        strcpy(o->strPrimaryPath, "/export/home");
        auto *oLast = FixtureNew<KtHulmLastHistoryS>(KT_HULM_LAST_HISTORY_MAGIC);
        oLast->lHistoryId = 6;
        /* Two items of different classes go into the one extension, each released after it is set.
           Their order in the code is part of the sample. */
        ListSetExtensionItem(&o->oExtension, oLast);
        ObjRelease(oLast);
        auto *oFix = FixtureNew<KtFixFlagS>(KT_BUG137685_BLI_FIX_MAGIC);
        oFix->bFixed = TRUE;
        ListSetExtensionItem(&o->oExtension, oFix);
        ObjRelease(oFix);
        return o;
    }
    case static_cast<uint32_t>(KT_LISTENER_TRANSFER_STATS_MAGIC): {
        auto *o = FixtureNew<KtListenerTransferStatsS>(lMagic);
        /* Gives 1099511627781, which is 256 in the upper half and 5 in the lower. */
        o->ullBytesTransferred = (int64(1) << 40) + 5;
        o->lLag = 1700000000;
        o->lTransferTime = 300;
        o->lState = eKtStateSource;
        o->lStatus = eKtStatusIdle;
        o->lMirrorTime = 0;
        o->lCurrentThrottle = 0;
        return o;
    }
    case static_cast<uint32_t>(KT_HULM_HISTORY_MAGIC): {
        auto *o = FixtureNew<KtHulmHistoryS>(lMagic);
        o->lId = 6;
        o->lHulmId = 7;
        o->lSnapId = 18;
        o->lCopyCount = 1;
        o->lSecond = 1700000018;
        o->lMicrosecond = 180;
        o->lBackupTime = KT_BACKUP_TIME_DB_BACKUP_COPY;
        o->lExpireDate = 0;
        void *oStats = FixtureSample(KT_LISTENER_TRANSFER_STATS_MAGIC);
        ListSetExtensionItem(&o->oExtension, oStats);
        ObjRelease(oStats);
        return o;
    }
    case static_cast<uint32_t>(KT_DBBACKUP_INFO_MAGIC): {
        auto *o = FixtureNew<KtDBBackupInfoS>(lMagic);
        /* The two records fit together: the history's lHulmId is 7, the lId of this one, its lId 6
           is the lHistoryId in the extension, and its lSnapId 18 is one below lNextSnapId 19. */
        o->oHulm = FixtureSample(KT_HULM_MAGIC);
        o->oHistory = FixtureSample(KT_HULM_HISTORY_MAGIC);
        return o;
    }
    case static_cast<uint32_t>(KT_DBBACKUP_INFO_REPLY_MAGIC): {
        auto *o = FixtureNew<KtDBBackupInfoReplyS>(lMagic);
        o->bSuccess = TRUE;
        o->oBackupInfo = FixtureSample(KT_DBBACKUP_INFO_MAGIC);
        return o;
    }
    case static_cast<uint32_t>(KT_DBRESTORE_REQUEST_MAGIC): {
        auto *o = FixtureNew<KtDBRestoreRequestS>(lMagic);
        o->pstrPathToDir = FixtureText("/opt/kt/tmp/dbrestore.1");
        o->pstrPrimaryPath = FixtureText("/export/home");
        return o;
    }
    case static_cast<uint32_t>(KT_DBRESTORE_REPLY_MAGIC): {
        auto *o = FixtureNew<KtDBRestoreReplyS>(lMagic);
        o->bSuccess = TRUE;
        return o;
    }
    case static_cast<uint32_t>(KT_CLIENT_THROTTLE_REQUEST_MAGIC): {
        auto *o = FixtureNew<KtClientThrottleRequestS>(lMagic);
        o->lThrottleValue = 50;
        return o;
    }
    case static_cast<uint32_t>(KT_RESTORE_DATA_MAGIC): {
        auto *o = FixtureNew<KtRestoreDataS>(lMagic);
        o->pstrSecondary = FixtureText("filer1");
        /* One IPv4 and one IPv6 address in text form; the list takes over both string objects. */
        o->oConnectList = FixtureList(ObjStringNew("192.0.2.10"), ObjStringNew("2001:db8::10"));
        o->oRequest = FixtureSample(WEX_REQUEST_MAGIC);
        o->bNdmp = TRUE;
        return o;
    }
    case static_cast<uint32_t>(KT_SNAP_SET_MAGIC): {
        auto *o = FixtureNew<KtSnapSetS>(lMagic);
        o->lId = 1;
        o->lCount = 4;
        o->pstrVolume = FixtureText("/export");
        o->pstrSnapSet = FixtureText("nightly");
        o->pstrDayList = FixtureText("mon-fri");
        o->pstrHourList = FixtureText("8,12,17");
        return o;
    }
    case static_cast<uint32_t>(KT_SOFTLOCK_MAGIC): {
        auto *o = FixtureNew<KtSoftlockS>(lMagic);
        /* The shared fields are copied from a temporary KT_WEX_SOFTLOCK_MAGIC sample instead of
           being written out again, so the two records keep equal values when that sample changes. */
        auto *oWex = static_cast<KtWexSoftlockO>(FixtureSample(KT_WEX_SOFTLOCK_MAGIC));
        o->lId = 2;
        o->lHistoryId = 6;
        o->lHulmId = 7;
        o->lMajorVersion = oWex->lMajorVersion;
        o->lMinorVersion = oWex->lMinorVersion;
        o->lSnapId = oWex->lSnapId;
        o->lSnapCopyCount = oWex->lSnapCopyCount;
        o->lSnapSecond = oWex->lSnapSecond;
        o->lSnapMicrosecond = oWex->lSnapMicrosecond;
        memcpy(o->atSnapUuid, oWex->atSnapUuid, 16);
        o->lDatasetFsId = oWex->lDatasetFsId;
        o->lDatasetRootInum = oWex->lDatasetRootInum;
        o->lDatasetRootGen = oWex->lDatasetRootGen;
        o->lDatasetHulmId = oWex->lDatasetHulmId;
        memcpy(o->atDatasetUuid, oWex->atDatasetUuid, 16);
        o->oInfo = oWex->oInfo;
        /* The list now belongs to the new record. Clearing the link before the release keeps oWex
           from releasing the list along with itself, which would leave o->oInfo dangling. */
        oWex->oInfo = nullptr;
        ObjRelease(oWex);
        return o;
    }
    case static_cast<uint32_t>(KT_HULM_RESTART_MAGIC): {
        auto *o = FixtureNew<KtHulmRestartS>(lMagic);
        o->lId = 3;
        o->lHulmId = 7;
        o->lRestoreHulmId = 70;
        o->lRootInode = 2;
        o->lRootGeneration = 1;
        o->lSnapId = 12;
        o->lCopyCount = 1;
        o->lSecond = 1700000012;
        o->lMicrosecond = 120;
        o->lExpireDate = 0;
        /* Here the extension item is a plain integer object, not a record; 6 is the lId of the
           history sample. */
        ObjIntegerO oHistory = ObjIntegerNew(6);
        ListSetExtensionItem(&o->oExtension, oHistory);
        ObjRelease(oHistory);
        return o;
    }
    case static_cast<uint32_t>(KT_HULM_LAST_HISTORY_MAGIC): {
        auto *o = FixtureNew<KtHulmLastHistoryS>(lMagic);
        o->lHistoryId = 6;
        return o;
    }
    /* Four classes share one structure and differ only in their magic. Passing lMagic on, not a
       fixed constant, makes the object carry the class that was asked for. */
    case static_cast<uint32_t>(KT_BUG137685_BLI_FIX_MAGIC):
    case static_cast<uint32_t>(KT_SEND_ALL_EA_FIX_MAGIC):
    case static_cast<uint32_t>(KT_BUG188901_UT8_FIX_MAGIC):
    case static_cast<uint32_t>(KT_BUG181161_CHANGED_FILES_FIX_MAGIC): {
        auto *o = FixtureNew<KtFixFlagS>(lMagic);
        o->bFixed = TRUE;
        return o;
    }
    /* An unknown magic gives nullptr and no error. A new record needs its own case, or a test that
       asks for it has no object to work on. */
    default:
        return nullptr;
    }
}

inline void *FixtureSample(long lMagic)
{
    return FixtureSampleImpl(lMagic);
}

/* The serialized form of an object. */
inline std::vector<ByteT> FixtureSerialize(void *oObject)
{
    /* The size is asked for first, since the buffer has to be allocated before the object is
       written into it. A size of zero or less leaves the vector empty. */
    long lSize = ObjSerializedSize(oObject);
    std::vector<ByteT> v(lSize > 0 ? static_cast<size_t>(lSize) : 0);
    long lWritten = 0;
    /* The order of the tests matters: a bad size stops here before anything is written into an
       empty buffer. A failed write, or a length other than the one announced, also ends in an
       empty vector, so callers see one sign for each failure and never partial bytes. */
    if (lSize <= 0 || !ObjSerializeToMemory(oObject, v.data(), &lWritten) || lWritten != lSize) {
        v.clear();
    }
    return v;
}

/* KT_RELREC_FIXTURES must be defined as a string naming the directory, without the need for a
   trailing slash. The name is given without its ending: "KtHulmS" leads to KtHulmS.bin in that
   directory. */
inline std::string FixturePath(const char *pstrName)
{
    return std::string(KT_RELREC_FIXTURES) + "/" + pstrName + ".bin";
}

/* Returns false when the file cannot be opened and then leaves *pv as it was. An empty file still
   returns true, with an empty vector, so callers who need content must check the size too. */
inline bool FixtureRead(const std::string &strPath, std::vector<ByteT> *pv)
{
    std::ifstream tIn(strPath, std::ios::binary);
    if (!tIn) {
        return false;
    }
    /* Stream buffer iterators deliver the raw bytes, including those that formatted input would
       skip as white space. assign replaces earlier content, so a vector can be used again. */
    pv->assign(std::istreambuf_iterator<char>(tIn), std::istreambuf_iterator<char>());
    return true;
}

#endif
