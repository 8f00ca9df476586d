/*
 * ktclireport.cpp - the relationship reports (ktclireport.h): selection of
 * the relationships, the column widths, the table, the long form, the
 * destinations list and the plug-in records.
 */
#include "ktclireport.h"

#include <algorithm>
#include <cinttypes>
#include <cstring>
#include <vector>

#include "ktdb.h"
#include "productlog.h"
#include "strbase.h"
#include "wexerror.h"

namespace {

// Indexed directly by the numeric state, so position matters: 0 is Uninitialized and 4 is Source.
// A new state goes at the place of its value, and KetterowStateString takes its upper limit from
// the size of the array.
const char *const gapstrStates[] = {"Uninitialized", "Mirrored", "Broken-off", "Quiesced", "Source"};
const char *const gapstrStatuses[] = {"Idle",      "Transferring", "Pending", "Aborting",
                                      "Migrating", "Quiescing",    "Resyncing", "Waiting",
                                      "Idle with restart checkpoint"};

/* The checked records of a class in a list, in list order; others are skipped. */
template <typename T> std::vector<T *> Items(ListO oList, long lMagic)
{
    // The pointers are borrowed from the list and stay good only while the reply that holds it is
    // not released. A null list or an object of another class gives an empty vector, so callers
    // loop without a test.
    std::vector<T *> v;
    if (oList == nullptr || !ObjCheckType(oList, LIST_MAGIC)) {
        return v;
    }
    for (ListNodeO oNode = oList->oFirst; oNode != nullptr; oNode = oNode->oNext) {
        if (KtRecCheck(oNode->oData, lMagic)) {
            v.push_back(static_cast<T *>(oNode->oData));
        }
    }
    return v;
}

/* A row's optional statistics item when it is of its class. */
template <typename T> T *Optional(void *oItem, long lMagic)
{
    return KtRecCheck(oItem, lMagic) ? static_cast<T *>(oItem) : nullptr;
}

std::string Text(const char *pstr)
{
    return pstr != nullptr ? pstr : "";
}

/* Outside text as the human reports show it: control characters escaped. */
std::string Shown(const std::string &str)
{
    return KtLogEscapeText(str.c_str());
}

int Width(size_t l)
{
    // printf takes a * width as int, so the cap keeps a huge length from converting to a negative
    // or wrong one. A width only pads; longer text is still printed in full.
    return static_cast<int>(std::min<size_t>(l, 100000));
}

std::string LagText(const KtHulmHistoryDataS *pt, time_t tNow, BooleanT bNegative)
{
    // Despite its name, lLag is used as a point in time, and zero or less prints as a dash. With
    // tNow 10000 and lLag 6339 the difference is 3661 seconds and the text "01:01:01".
    if (pt->lLag <= 0) {
        return "-";
    }
    return KetterowTimeString(static_cast<long>(tNow - pt->lLag), bNegative);
}

/* A relationship the status report shows: its names and its rows other than softlocks. */
struct ShownRelationS {
    std::string strSource;
    std::string strDestination;
    std::vector<KtHulmHistoryDataO> vRows;
};

void PrintLabel(FILE *pOut, const char *pstrLabel, const std::string &strValue)
{
    fprintf(pOut, "%-30s%s\n", pstrLabel, strValue.c_str());
}

// Prints one row as a block of labelled lines, starting with an empty line. The status picks the
// transfer lines: both idle statuses show the last transfer, transferring shows the current one,
// and other statuses show neither. File and error lines need the extended statistics, the ratio
// needs the compression statistics.
void PrintLongRow(FILE *pOut, const ShownRelationS &tRelation, KtHulmHistoryDataO pt, time_t tNow)
{
    fprintf(pOut, "\n%-30s%s\n", "Source:", tRelation.strSource.c_str());
    PrintLabel(pOut, "Destination:", tRelation.strDestination);
    PrintLabel(pOut, "Status:", KetterowStatusString(pt->lStatus));
    PrintLabel(pOut, "State:", KetterowStateString(pt->lState));
    PrintLabel(pOut, "Lag:", LagText(pt, tNow, FALSE));
    fprintf(pOut, "%-30s", "Mirror Timestamp:");
    if (pt->lMirrorTime <= 0) {
        fputs("-\n", pOut);
    } else {
        time_t tMirror = pt->lMirrorTime;
        char acTime[64];
        // The text from ctime_r already ends in a newline, so none is added; the fallback brings
        // its own.
        fputs(ctime_r(&tMirror, acTime) != nullptr ? acTime : "-\n", pOut);
    }
    for (const char *pstrLabel :
         {"Base Snapshot:", "Current Transfer Type:", "Contents:", "Last Transfer Type:", "Last Transfer From:"}) {
        PrintLabel(pOut, pstrLabel, "-");
    }

    auto *ptComp = Optional<KtHulmCompTransferStatsS>(pt->oCompXferStats, KT_HULM_COMP_TRANSFER_STATS_MAGIC);
    auto *ptExt = Optional<KtHulmTransferStatsExtS>(pt->oXferStatsExt, KT_HULM_TRANSFER_STATS_EXT_MAGIC);
    bool bCountsKnown = ptComp != nullptr && ptComp->bCompressionON == 1 && ptComp->llCompBytesXferred > 0 &&
                        ptComp->llUncompBytesXferred > 0;
    std::string strBytes = KetterowTransferredString(static_cast<unsigned long long>(pt->ullBytesTransferred));
    if (pt->lStatus == eKtStatusIdle || pt->lStatus == eKtStatusIdleWithCheckpoint) {
        if (bCountsKnown) {
            // The share saved: 250 compressed bytes for 1000 give 1 - 0.25 = 0.75, and 75.5 cut to
            // an integer prints 75%.
            double dSaved = 1.0 - static_cast<double>(ptComp->llCompBytesXferred) /
                                      static_cast<double>(ptComp->llUncompBytesXferred);
            fprintf(pOut, "%-30s%s (Compression=%d%%)\n", "Last Transfer Size:", strBytes.c_str(),
                    static_cast<int>(dSaved * 100.0 + 0.5));
        } else {
            PrintLabel(pOut, "Last Transfer Size:", strBytes);
        }
        PrintLabel(pOut, "Last Transfer Duration:", KetterowTimeString(pt->lTransferTime, FALSE));
    } else if (pt->lStatus == eKtStatusTransferring) {
        PrintLabel(pOut, "Bytes transferred so far:", strBytes);
        PrintLabel(pOut, "Transfer Time Elapsed:", KetterowTimeString(pt->lTransferTime, FALSE));
        // Zero stands for no limit and is printed as a word, not as an amount.
        if (pt->lCurrentThrottle != 0) {
            PrintLabel(pOut, "Current Transfer Throttle:",
                       KetterowTransferredString(static_cast<unsigned long long>(int64(pt->lCurrentThrottle))));
        } else {
            fprintf(pOut, "%-30s\n", "Current Transfer Throttle:    Unthrottled");
        }
    }

    if (ptExt != nullptr) {
        fprintf(pOut, "%-30s%" PRId64 "\n", "Total files to transfer:", ptExt->ullTotalXferFiles);
        fprintf(pOut, "%-30s%" PRId64 "\n", "Total files transferred:", ptExt->ullFilesXferSoFar);
        if (pt->lStatus != eKtStatusIdle) {
            fprintf(pOut, "%-30s%" PRId64 "\n", "Current File Size:", ptExt->ullCurFileSize);
            fprintf(pOut, "%-30s%" PRId64 "\n", "Current File Progress:", ptExt->ullCurFileXferBytes);
            if (ptExt->pstrCurFile != nullptr) {
                PrintLabel(pOut, "Current File Name:", Shown(ptExt->pstrCurFile));
            } else {
                fprintf(pOut, "%-30s\n", "Current File Name:");
            }
        } else {
            for (const char *pstrLabel : {"Current File Size:", "Current File Progress:", "Current File Name:"}) {
                PrintLabel(pOut, pstrLabel, "-");
            }
        }
        if (ptExt->errorCode != 0) {
            fprintf(pOut, "%-30s%d\n", "Transfer Error ID:", ptExt->errorCode);
            /* Without a text of its own the row shows the catalogue's message for the code. */
            GrakErrorO ptRow = WexGetErrorInfo(ptExt->errorCode);
            std::string strMessage = ptExt->pstrErrorStr != nullptr ? Shown(ptExt->pstrErrorStr)
                                     : ptRow != nullptr             ? ptRow->pstrMessage
                                                                    : "-";
            PrintLabel(pOut, "Transfer Error Message:", strMessage);
        } else {
            PrintLabel(pOut, "Transfer Error ID:", "-");
            PrintLabel(pOut, "Transfer Error Message:", "-");
        }
    }

    // Only a running transfer prints a ratio. It is uncompressed over compressed, so 1000 bytes
    // sent as 250 give 4.0:1, where an idle row shows the same counts as 75%.
    if (ptComp != nullptr && pt->lStatus == eKtStatusTransferring && ptComp->bCompressionON == 1) {
        if (ptComp->llCompBytesXferred > 0 && ptComp->llUncompBytesXferred > 0) {
            fprintf(pOut, "%-30s%.1lf:1 \n", "Compression Ratio:",
                    static_cast<double>(ptComp->llUncompBytesXferred) / static_cast<double>(ptComp->llCompBytesXferred));
        } else {
            fprintf(pOut, "%-30s- \n", "Compression Ratio:");
        }
    }
}

} // namespace

const char *KetterowStateString(long lState)
{
    // The range test comes before the array access, so -1 or 5 gives Unknown and not a read
    // outside the table.
    return lState >= 0 && lState < static_cast<long>(std::size(gapstrStates)) ? gapstrStates[lState] : "Unknown";
}

const char *KetterowStatusString(long lStatus)
{
    return lStatus >= 0 && lStatus < static_cast<long>(std::size(gapstrStatuses)) ? gapstrStatuses[lStatus]
                                                                                  : "Unknown";
}

char *KetterowNormalizePath(const char *pstrPath)
{
    /* The relationship database stores primary paths in exactly this form. */
    return NormalizePath(pstrPath);
}

// Formats seconds in one static buffer, so a caller must copy or print the text before calling
// again. Hours do not wrap at a day: 360000 gives "100:00:00". bHadNegative tells that some value
// in the column is negative; the others then start with a space and stay aligned with the minus
// sign.
const char *KetterowTimeString(long lLag, BooleanT bHadNegative)
{
    static char acText[80];
    const char *pstrSign = "";
    unsigned long ulValue = static_cast<unsigned long>(lLag);
    if (lLag < 0) {
        pstrSign = "-";
        // Negating in unsigned arithmetic also works for the smallest long, whose signed negation
        // would overflow. -3661 becomes 3661 and prints as "-01:01:01".
        ulValue = 0UL - static_cast<unsigned long>(lLag);
    } else if (bHadNegative) {
        pstrSign = " ";
    }
    snprintf(acText, sizeof acText, "%s%02lu:%02lu:%02lu", pstrSign, ulValue / 3600, (ulValue / 60) % 60,
             ulValue % 60);
    return acText;
}

// Changes unit only at ten of the next one, which keeps at least two digits from MB upward:
// 10485759 bytes print as "10239 KB", 10485760 as "10 MB". Division drops the remainder, so
// anything under 1024 bytes shows as "0 KB". The next call overwrites the static buffer.
const char *KetterowTransferredString(unsigned long long ullBytes)
{
    static char acText[80];
    constexpr unsigned long long ullKiB = 1024ULL;
    constexpr unsigned long long ullMiB = ullKiB * 1024ULL;
    constexpr unsigned long long ullGiB = ullMiB * 1024ULL;
    constexpr unsigned long long ullTiB = ullGiB * 1024ULL;
    if (ullBytes < 10 * ullMiB) {
        snprintf(acText, sizeof acText, "%llu KB", ullBytes / ullKiB);
    } else if (ullBytes < 10 * ullGiB) {
        snprintf(acText, sizeof acText, "%llu MB", ullBytes / ullMiB);
    } else if (ullBytes < 10 * ullTiB) {
        snprintf(acText, sizeof acText, "%llu GB", ullBytes / ullGiB);
    } else {
        snprintf(acText, sizeof acText, "%llu TB", ullBytes / ullTiB);
    }
    return acText;
}

// Equality callback for ListAddUniqueItem in the destinations report. Case is ignored, so
// "HOST:/v" and "host:/v" count as one destination; a record that fails its check equals nothing.
long DestinationsEqual(void *oA, void *oB)
{
    if (!KtRecCheck(oA, KT_HULM_HISTORY_DATA_MAGIC) || !KtRecCheck(oB, KT_HULM_HISTORY_DATA_MAGIC)) {
        return FALSE;
    }
    return StrCompareNoCase(static_cast<KtHulmHistoryDataO>(oA)->pstrDestination,
                            static_cast<KtHulmHistoryDataO>(oB)->pstrDestination) == 0
               ? TRUE
               : FALSE;
}

std::string KetterowFullName(const char *pstrSystem, const char *pstrPath)
{
    std::string strSystem = Text(pstrSystem);
    // A colon in the system name could be confused with the one before the path, so such a name is
    // bracketed: "a:b" and "/v" give "[a:b]:/v".
    if (strSystem.find(':') != std::string::npos) {
        strSystem = "[" + strSystem + "]";
    }
    return strSystem + ":" + Text(pstrPath);
}

// Escapes the bytes that would break up a line of key=value pairs: control characters, newline
// among them, and %, & and =. So "a=5%" becomes "a%3D5%25". Null gives the text (null), not an
// empty value.
std::string KetterowPluginValue(const char *pstrValue)
{
    if (pstrValue == nullptr) {
        return "(null)";
    }
    std::string str;
    for (const char *p = pstrValue; *p != '\0'; ++p) {
        // Without the cast, bytes from 0x80 up would be negative where char is signed and would be
        // taken for control characters.
        auto c = static_cast<unsigned char>(*p);
        if (c < 0x20 || c == 0x7F || c == '%' || c == '&' || c == '=') {
            char acHex[4];
            snprintf(acHex, sizeof acHex, "%%%02X", c);
            str += acHex;
        } else {
            str += static_cast<char>(c);
        }
    }
    return str;
}

// The first pass selects relationships, measures the names and notes whether a lag is negative;
// printing starts only afterwards, because the heading needs the final widths. When no
// relationship is selected nothing is printed, not even the heading. The long form needs no widths
// and returns before the table.
void KetterowReportStatus(FILE *pOut, KtHulmStatusReplyO oReply, const char *pstrFilter, BooleanT bLong,
                          time_t tNow)
{
    std::string strNormalFilter;
    if (pstrFilter != nullptr) {
        char *pstrNormal = KetterowNormalizePath(pstrFilter);
        strNormalFilter = Text(pstrNormal);
        MemFree(pstrNormal);
    }
    std::vector<ShownRelationS> vShown;
    size_t lSourceWidth = strlen("Source");
    size_t lDestinationWidth = strlen("Destination");
    BooleanT bNegative = FALSE;
    for (KtHulmHistoryStatusO pt : Items<KtHulmHistoryStatusS>(oReply->oStatusList, KT_HULM_HISTORY_STATUS_MAGIC)) {
        if (!pt->bHasHistory) {
            continue;
        }
        std::string strP = KetterowFullName(pt->pstrPrimarySystem, pt->pstrPrimaryPath);
        std::string strS = KetterowFullName(pt->pstrSecondarySystem, pt->pstrSecondaryPath);
        bool bIpv6 = Text(pt->pstrSecondarySystem).find(':') != std::string::npos;
        std::string strBracketed = "[" + Text(pt->pstrSecondarySystem) + "]:" + Text(pt->pstrSecondaryPath);
        // The null test comes first because the later comparisons would read the filter. A
        // secondary system "b" with path "/v" is found by "b:/v" and by "[b]:/v"; a name with a
        // colon already has its brackets in strS.
        bool bSelected = pstrFilter == nullptr || strNormalFilter == Text(pt->pstrPrimaryPath) || strS == pstrFilter ||
                         (!bIpv6 && strBracketed == pstrFilter);
        if (!bSelected) {
            continue;
        }
        // Selection uses the raw names, but widths are measured on the escaped text, which is what
        // gets printed and can be longer.
        ShownRelationS tRelation{Shown(strP), Shown(strS), {}};
        lSourceWidth = std::max(lSourceWidth, tRelation.strSource.size());
        lDestinationWidth = std::max(lDestinationWidth, tRelation.strDestination.size());
        for (KtHulmHistoryDataO ptRow : Items<KtHulmHistoryDataS>(pt->oHistoryData, KT_HULM_HISTORY_DATA_MAGIC)) {
            if (ptRow->bSoftlock) {
                continue;
            }
            tRelation.vRows.push_back(ptRow);
            // One time ahead of tNow is enough to give the non-negative lags in the table a
            // leading space, so the flag must be final before a lag is measured or printed.
            if (tNow - ptRow->lLag < 0) {
                bNegative = TRUE;
            }
        }
        vShown.push_back(std::move(tRelation));
    }
    if (vShown.empty()) {
        return;
    }

    if (bLong) {
        for (const ShownRelationS &tRelation : vShown) {
            for (KtHulmHistoryDataO ptRow : tRelation.vRows) {
                PrintLongRow(pOut, tRelation, ptRow, tNow);
            }
        }
        return;
    }

    size_t lStateWidth = strlen("State");
    size_t lLagWidth = strlen("Lag");
    for (const ShownRelationS &tRelation : vShown) {
        for (KtHulmHistoryDataO ptRow : tRelation.vRows) {
            lStateWidth = std::max(lStateWidth, strlen(KetterowStateString(ptRow->lState)));
            lLagWidth = std::max(lLagWidth, LagText(ptRow, tNow, bNegative).size());
        }
    }
    fprintf(pOut, "%-*s  %-*s  %-*s  %-*s  %s\n", Width(lSourceWidth), "Source", Width(lDestinationWidth),
            "Destination", Width(lStateWidth), "State", Width(lLagWidth), "Lag", "Status");
    for (const ShownRelationS &tRelation : vShown) {
        for (KtHulmHistoryDataO ptRow : tRelation.vRows) {
            fprintf(pOut, "%-*s  %-*s  %-*s  %-*s  %s", Width(lSourceWidth), tRelation.strSource.c_str(),
                    Width(lDestinationWidth), tRelation.strDestination.c_str(), Width(lStateWidth),
                    KetterowStateString(ptRow->lState), Width(lLagWidth), LagText(ptRow, tNow, bNegative).c_str(),
                    KetterowStatusString(ptRow->lStatus));
            if (ptRow->lStatus == eKtStatusTransferring) {
                fprintf(pOut, "  (%s done)",
                        KetterowTransferredString(static_cast<unsigned long long>(ptRow->ullBytesTransferred)));
            }
            fputc('\n', pOut);
        }
    }
}

// Lists relationships with or without history, unlike the status report. The filter must equal the
// primary path or the full primary name exactly; it is neither normalized nor compared with the
// secondary. Below each relationship come its softlock rows, which the status report leaves out.
void KetterowReportDestinations(FILE *pOut, KtHulmStatusReplyO oReply, const char *pstrFilter)
{
    struct ListedS {
        KtHulmHistoryStatusO pt;
        std::string strPath;
        std::string strSecondary;
    };
    std::vector<ListedS> vListed;
    size_t lPathWidth = strlen("Path");
    for (KtHulmHistoryStatusO pt : Items<KtHulmHistoryStatusS>(oReply->oStatusList, KT_HULM_HISTORY_STATUS_MAGIC)) {
        std::string strP = KetterowFullName(pt->pstrPrimarySystem, pt->pstrPrimaryPath);
        if (pstrFilter != nullptr && Text(pt->pstrPrimaryPath) != pstrFilter && strP != pstrFilter) {
            continue;
        }
        ListedS t{pt, Shown(Text(pt->pstrPrimaryPath)),
                  Shown(KetterowFullName(pt->pstrSecondarySystem, pt->pstrSecondaryPath))};
        lPathWidth = std::max(lPathWidth, t.strPath.size());
        vListed.push_back(std::move(t));
    }
    if (vListed.empty()) {
        return;
    }
    fprintf(pOut, "%-*s  %s\n", Width(lPathWidth), "Path", "Destination");
    for (const ListedS &t : vListed) {
        fprintf(pOut, "%-*s  %s\n", Width(lPathWidth), t.strPath.c_str(), t.strSecondary.c_str());
        // A new list for each relationship, so a destination is dropped as a duplicate only within
        // one relationship. If the list cannot be created, the softlock rows are left out and the
        // main lines still print.
        ListO oSeen = ListNewFromPool(0, MemGetDefaultPoolId());
        for (KtHulmHistoryDataO ptRow : Items<KtHulmHistoryDataS>(t.pt->oHistoryData, KT_HULM_HISTORY_DATA_MAGIC)) {
            if (ptRow->bSoftlock != 1) {
                continue;
            }
            // The count shows whether the row was really added: of two rows "X" and "x" the first
            // raises it from 0 to 1, and the second is skipped.
            long lBefore = oSeen != nullptr ? oSeen->lItemCount : 0;
            if (oSeen == nullptr || !ListAddUniqueItem(oSeen, DestinationsEqual, ptRow) ||
                oSeen->lItemCount == lBefore) {
                continue;
            }
            fprintf(pOut, "%-*s  %s->%s\n", Width(lPathWidth), t.strPath.c_str(), t.strSecondary.c_str(),
                    Shown(ptRow->pstrDestination != nullptr ? ptRow->pstrDestination : "(null)").c_str());
        }
        if (oSeen != nullptr) {
            ObjRelease(oSeen);
        }
    }
}

// Writes one record per history row, softlocks included, as key=value pairs joined by &. Each
// record starts with a newline, so none follows the last one. Text values pass through
// KetterowPluginValue, not the escaping of the human reports, so that a reader can split on the
// separators.
void KetterowReportPlugin(FILE *pOut, KtHulmStatusReplyO oReply)
{
    ListO oList = oReply->oStatusList;
    if (oList == nullptr || !ObjCheckType(oList, LIST_MAGIC) || oList->lItemCount <= 0) {
        return;
    }
    // The number of items in the list, not of the records that follow: an item without history
    // adds no record and one with three rows adds three.
    fprintf(pOut, "\ncount=%ld", static_cast<long>(oList->lItemCount));
    for (KtHulmHistoryStatusO pt : Items<KtHulmHistoryStatusS>(oList, KT_HULM_HISTORY_STATUS_MAGIC)) {
        if (!pt->bHasHistory) {
            continue;
        }
        for (KtHulmHistoryDataO ptRow : Items<KtHulmHistoryDataS>(pt->oHistoryData, KT_HULM_HISTORY_DATA_MAGIC)) {
            fprintf(pOut, "\nprimary=%s", KetterowPluginValue(pt->pstrPrimarySystem).c_str());
            fprintf(pOut, "&primary-path=%s", KetterowPluginValue(pt->pstrPrimaryPath).c_str());
            fprintf(pOut, "&secondary=%s", KetterowPluginValue(pt->pstrSecondarySystem).c_str());
            fprintf(pOut, "&secondary-path=%s", KetterowPluginValue(pt->pstrSecondaryPath).c_str());
            fprintf(pOut, "&status=%s", KetterowPluginValue(KetterowStatusString(ptRow->lStatus)).c_str());
            fprintf(pOut, "&time-elapsed=%ld", static_cast<long>(ptRow->lTransferTime));
            fprintf(pOut, "&bytes-sent-so-far=%" PRId64, ptRow->ullBytesTransferred);
            auto *ptExt = Optional<KtHulmTransferStatsExtS>(ptRow->oXferStatsExt, KT_HULM_TRANSFER_STATS_EXT_MAGIC);
            // A row without extended statistics ends after bytes-sent-so-far, so the file and
            // error keys are absent, not empty.
            if (ptExt == nullptr) {
                continue;
            }
            fprintf(pOut, "&total-files-to-be-sent=%" PRId64, ptExt->ullTotalXferFiles);
            fprintf(pOut, "&files-sent-so-far=%" PRId64, ptExt->ullFilesXferSoFar);
            fprintf(pOut, "&total-bytes-to-be-sent-for-file=%" PRId64, ptExt->ullCurFileSize);
            fprintf(pOut, "&bytes-sent-per-file=%" PRId64, ptExt->ullCurFileXferBytes);
            // Tested here because KetterowPluginValue would turn null into (null); this key is
            // left empty instead.
            fprintf(pOut, "&last-file=%s",
                    ptExt->pstrCurFile != nullptr ? KetterowPluginValue(ptExt->pstrCurFile).c_str() : "");
            fprintf(pOut, "&error-code=%d", ptExt->errorCode);
            fprintf(pOut, "&error-message=%s",
                    ptExt->pstrErrorStr != nullptr ? KetterowPluginValue(ptExt->pstrErrorStr).c_str() : "");
        }
    }
}
