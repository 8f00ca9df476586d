/*
 * Record files from untrusted bytes: the bytes are a record file; reading
 * it never fails but with an error result and never reads out of bounds;
 * every record goes through every decoder of the history and scan formats,
 * the upgrade of old inode records, the accessors, the trace line and every
 * comparator; a file read to its end sorts under a tiny budget into the same
 * number of records in order, and a damaged one refuses to sort and stays.
 */
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <unistd.h>
#include <vector>

#include "coding.h"
#include "context.h"
#include "recs.h"
#include "wexhistory.h"
#include "wexscanrecs.h"
#include "wexsortorders.h"

namespace {

std::string *gpstrFile = nullptr;

void RemoveWorkFile()
{
    unlink(gpstrFile->c_str());
    unlink((*gpstrFile + ".new").c_str());
    rmdir(gpstrFile->substr(0, gpstrFile->rfind('/')).c_str());
}

/* A private file, on tmpfs when there is one. */
const std::string &WorkFile()
{
    if (gpstrFile == nullptr) {
        char acTemplate[] = "/dev/shm/kt-recsfuzz-XXXXXX";
        char *p = mkdtemp(acTemplate);
        if (p == nullptr) {
            char acTmp[] = "/tmp/kt-recsfuzz-XXXXXX";
            p = mkdtemp(acTmp);
        }
        if (p == nullptr) {
            abort();
        }
        gpstrFile = new std::string(std::string(p) + "/records");
        atexit(RemoveWorkFile);
    }
    return *gpstrFile;
}

void DecodeEverything(const uint8_t *p, size_t n)
{
    WexHistoryMasterRecordS tMaster;
    WexHistoryInodeMapRecordS tPage;
    WexHistoryInodeRecordV4S tHistory;
    std::vector<uint8_t> v;
    if (WexHistoryMasterDecode(p, n, &tMaster)) {
        WexHistoryMasterEncode(tMaster, &v);
    }
    if (WexHistoryInodeMapDecode(p, n, &tPage) && !WexHistoryInodeMapEncode(tPage, &v)) {
        abort(); /* a page that decodes encodes */
    }
    if (WexHistoryInodeDecode(p, n, &tHistory)) {
        if (!WexHistoryInodeEncode(tHistory, &v) || WexHistoryRecordCheck(v.data(), v.size()) != 6) {
            abort();
        }
    }
    WexHistoryUpgradeRecord(p, n, &v);
    (void)WexHistoryRecordCheck(p, n);
    (void)WexIsHistoryInode(p);
    (void)WexIsHistoryInodeWithChecksum(p);
    (void)WexNameLength(WexHistoryInodeName(p));
    (void)WexHistoryRecordLine(p, FALSE);

    WexInodeRecordS tInode;
    WexDirectoryRecordS tDirectory;
    WexDirectoryPathRecordS tPath;
    WexFileAttribRecordS tStream;
    WexDirectoryMapRecordS tMap;
    WexDeleteFileRecordS tBlock;
    if (WexInodeRecordDecode(p, n, &tInode) && !WexInodeRecordEncode(tInode, &v)) {
        abort();
    }
    if (WexDirectoryRecordDecode(p, n, &tDirectory) && !WexDirectoryRecordEncode(tDirectory, &v)) {
        abort();
    }
    (void)WexDirectoryPathRecordDecode(p, n, &tPath);
    (void)WexFileAttribRecordDecode(p, n, &tStream);
    (void)WexDirectoryMapRecordDecode(p, n, &tMap);
    (void)WexDeleteFileRecordDecode(p, n, &tBlock);
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *pData, size_t nSize)
{
    static bool bReady = ContextInitialize() != FALSE;
    if (!bReady) {
        abort();
    }
    if (nSize > 262144) {
        return 0;
    }
    const std::string &strPath = WorkFile();
    FILE *pf = fopen(strPath.c_str(), "wb");
    if (pf == nullptr || fwrite(pData, 1, nSize, pf) != nSize || fclose(pf) != 0) {
        abort();
    }
    RecsO o = nullptr;
    if (RecsOpen(&o, strPath.c_str(), RECS_MODE_OPEN, 0x1000, RECS_MIN_SORT_MEMORY) != RECS_RESULT_OK) {
        abort();
    }
    std::vector<uint8_t> vPrevious;
    int64 llRecords = 0;
    void *p = nullptr;
    long lEnd;
    while ((lEnd = RecsRead(&p, o)) == RECS_RESULT_OK) {
        const auto *pb = static_cast<const uint8_t *>(p);
        size_t n = kt::GetLe32(pb);
        DecodeEverything(pb, n);
        if (!vPrevious.empty()) {
            for (const WexSortOrderT &tRow : gatWexSortOrders) {
                int i = tRow.fnCompare(nullptr, vPrevious.data(), pb);
                if (i != -tRow.fnCompare(nullptr, pb, vPrevious.data())) {
                    abort(); /* an order is antisymmetric */
                }
            }
        }
        vPrevious.assign(pb, pb + n);
        ++llRecords;
    }
    const WexSortOrderT &tOrder = gatWexSortOrders[nSize % WEX_SORT_ORDER_COUNT];
    long lSort = RecsSort(o, tOrder.fnCompare, nullptr);
    if (lEnd == RECS_RESULT_END) {
        if (lSort != RECS_RESULT_OK || RecsEntryCount(o) != llRecords) {
            abort();
        }
        RecsRewind(o);
        int64 llSorted = 0;
        vPrevious.clear();
        while (RecsRead(&p, o) == RECS_RESULT_OK) {
            const auto *pb = static_cast<const uint8_t *>(p);
            if (!vPrevious.empty() && tOrder.fnCompare(nullptr, vPrevious.data(), pb) > 0) {
                abort();
            }
            vPrevious.assign(pb, pb + kt::GetLe32(pb));
            ++llSorted;
        }
        if (llSorted != llRecords) {
            abort();
        }
    } else if (lSort == RECS_RESULT_OK || RecsEntryCount(o) != -1) {
        abort(); /* a damaged file never sorts */
    }
    RecsClose(&o);
    return 0;
}
