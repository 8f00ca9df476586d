/*
 * stnzcache.cpp - the bytes of stanza files that are read again and again
 * (a transfer reads its settings files dozens of times), kept per process
 * and keyed by path.
 *
 * An entry is used only while the file on disk is the one that was read:
 * same device and inode (a rewrite through "<path>.new" and rename makes a
 * new inode), same size, and same modification and change times to the
 * nanosecond.  File times come from a clock tick that is coarser than a
 * nanosecond, so a change made within the same tick as the read could
 * leave all of them equal: a file changed less than kSettleSeconds before
 * it was read is therefore never served from the cache, only read again
 * (the change time cannot be set back by any user, so a writer that puts
 * the old modification time back is still seen).
 *
 * A miss reads the file as every reader did before: under the shared lock
 * of "<path>.lck", so a writer's in-place write is never seen half done;
 * the identity kept is the one of the descriptor that was read.
 */
#include <cerrno>
#include <cstdio>
#include <ctime>
#include <map>
#include <mutex>
#include <sys/stat.h>

#include "filestream.h"
#include "stnzfile.h"
#include "stnzfileinternal.h"
#include "trace.h"

KT_TRACE_MODULE("STNZCACH")

namespace {

/* Settings files are a few KB; anything larger is read directly every time. */
constexpr size_t kMaxCachedSize = 1024 * 1024;
constexpr time_t kSettleSeconds = 2;

struct IdentityT {
    dev_t tDev = 0;
    ino_t tIno = 0;
    off_t tSize = 0;
    struct timespec tModified = {0, 0};
    struct timespec tChanged = {0, 0};

    bool operator==(const IdentityT &o) const
    {
        return tDev == o.tDev && tIno == o.tIno && tSize == o.tSize && tModified.tv_sec == o.tModified.tv_sec &&
               tModified.tv_nsec == o.tModified.tv_nsec && tChanged.tv_sec == o.tChanged.tv_sec &&
               tChanged.tv_nsec == o.tChanged.tv_nsec;
    }
};

IdentityT IdentityOf(const struct stat &tStat)
{
    IdentityT t;
    t.tDev = tStat.st_dev;
    t.tIno = tStat.st_ino;
    t.tSize = tStat.st_size;
    t.tModified = tStat.st_mtim;
    t.tChanged = tStat.st_ctim;
    return t;
}

/* The file has not changed for long enough that a later change shows in its times. */
bool Settled(const IdentityT &t)
{
    struct timespec tNow;
    if (clock_gettime(CLOCK_REALTIME, &tNow) != 0) {
        return false;
    }
    time_t tLatest = t.tModified.tv_sec > t.tChanged.tv_sec ? t.tModified.tv_sec : t.tChanged.tv_sec;
    return tLatest + kSettleSeconds < tNow.tv_sec;
}

struct EntryT {
    IdentityT tIdentity;
    std::shared_ptr<const std::string> pText;
};

std::mutex &CacheMutex()
{
    static auto *pMutex = new std::mutex;
    return *pMutex;
}

std::map<std::string, EntryT> &Cache()
{
    static auto *pmCache = new std::map<std::string, EntryT>;
    return *pmCache;
}

std::uint64_t &ReadCount()
{
    static std::uint64_t llCount = 0;
    return llCount;
}

/* Reads the whole file under its shared lock; false (nothing cached) when it cannot or should not be. */
bool ReadLocked(const char *pstrPath, std::string *pstrText, IdentityT *ptIdentity)
{
    FileStreamO oStream = nullptr;
    if (!FileStreamOpen(&oStream, pstrPath, STNZ_MODE_READ)) {
        return false;
    }
    struct stat tStat;
    bool bOk = fstat(fileno(oStream->pfInput), &tStat) == 0 && S_ISREG(tStat.st_mode) && tStat.st_size > 0 &&
               static_cast<uint64_t>(tStat.st_size) <= kMaxCachedSize;
    if (bOk) {
        pstrText->resize(static_cast<size_t>(tStat.st_size));
        /* The size is the one of the descriptor under the lock: anything else is a file changing under us. */
        size_t lGot = fread(pstrText->data(), 1, pstrText->size(), oStream->pfInput);
        bOk = lGot == pstrText->size() && fgetc(oStream->pfInput) == EOF && ferror(oStream->pfInput) == 0;
        *ptIdentity = IdentityOf(tStat);
    }
    FileStreamClose(&oStream);
    if (bOk) {
        ++ReadCount();
    }
    return bOk;
}

} // namespace

std::shared_ptr<const std::string> ktstnz::CachedFileText(const char *pstrPath)
{
    struct stat tStat;
    if (pstrPath == nullptr || stat(pstrPath, &tStat) != 0 || !S_ISREG(tStat.st_mode) || tStat.st_size <= 0 ||
        static_cast<uint64_t>(tStat.st_size) > kMaxCachedSize) {
        return nullptr;
    }
    std::string strPath(pstrPath);
    IdentityT tNow = IdentityOf(tStat);
    {
        std::lock_guard<std::mutex> tGuard(CacheMutex());
        auto it = Cache().find(strPath);
        if (it != Cache().end() && it->second.tIdentity == tNow) {
            return it->second.pText;
        }
    }
    auto pText = std::make_shared<std::string>();
    IdentityT tRead;
    if (!ReadLocked(pstrPath, pText.get(), &tRead)) {
        return nullptr;
    }
    std::lock_guard<std::mutex> tGuard(CacheMutex());
    if (Settled(tRead)) {
        Cache()[strPath] = EntryT{tRead, pText};
    } else {
        Cache().erase(strPath);
    }
    return pText;
}

std::uint64_t ktstnz::CachedFileReads()
{
    std::lock_guard<std::mutex> tGuard(CacheMutex());
    return ReadCount();
}
