/*
 * cfgfiles.cpp - the configurator's configuration files: loaded once per
 * path, written back only when unchanged since (cfgfiles.h).
 */
#include "cfgfiles.h"

#include <cerrno>
#include <cstring>
#include <ctime>

#include "objbase.h"
#include "timeconv.h"
#include "trace.h"

// Keeps one stanza list per configuration path and guards the files on disk against being
// overwritten blindly. Load stores each list together with the identity of the file it came from,
// and WriteAll saves a list only while the file on disk still has that identity. A save that
// succeeds refreshes the stored identity, so the next WriteAll compares against the file just
// written. The registry owns the lists; callers edit them in place between Load and WriteAll.
KT_TRACE_MODULE("XCONFIG ")

namespace {

std::string LocalTimeText(const struct timespec &t)
{
    char acText[64] = "";
    struct tm tTm;
    const time_t tSeconds = t.tv_sec;
    if (localtime_r(&tSeconds, &tTm) != nullptr) {
        strftime(acText, sizeof acText, "%Y-%m-%d %H:%M:%S", &tTm);
    }
    return std::string(acText) + "." + std::to_string(t.tv_nsec);
}

} // namespace

// Pointers handed out by Load end here, so no page may use its list after the registry is gone.
ConfigFileRegistry::~ConfigFileRegistry()
{
    for (File &f : m_vFiles) {
        ObjRelease(f.oList);
    }
}

ConfigFileRegistry::Identity ConfigFileRegistry::Read(const std::string &strPath)
{
    Identity t;
    struct stat tStat;
    if (stat(strPath.c_str(), &tStat) == 0) {
        t.bKnown = true;
        t.tDev = tStat.st_dev;
        t.tIno = tStat.st_ino;
        t.tSize = tStat.st_size;
        t.tMtime = tStat.st_mtim;
    }
    return t;
}

bool ConfigFileRegistry::Same(const Identity &a, const Identity &b)
{
    // An unknown identity equals nothing, not even another unknown one. A failed stat therefore
    // counts as a change and blocks the write.
    return a.bKnown && b.bKnown && a.tDev == b.tDev && a.tIno == b.tIno && a.tSize == b.tSize &&
           a.tMtime.tv_sec == b.tMtime.tv_sec && a.tMtime.tv_nsec == b.tMtime.tv_nsec;
}

StnzDynamicListO ConfigFileRegistry::Load(const std::string &strPath)
{
    for (File &f : m_vFiles) {
        if (f.strPath == strPath) {
            return f.oList;
        }
    }
    /* The identity is trusted only when the file stayed the same while it was read. */
    const Identity tBefore = Read(strPath);
    StnzDynamicListO oList = nullptr;
    // A failed load is not stored: Count stays as it was, and a later call for the path tries
    // again.
    if (!StnzLoadDynamicStanzaListFromFile(&oList, strPath.c_str()) || oList == nullptr) {
        TraceMessageInline(10, errno, eTraceLevelAlways, "Cannot load configuration file %s", strPath.c_str());
        return nullptr;
    }
    const Identity tAfter = Read(strPath);
    File f;
    f.strPath = strPath;
    f.oList = oList;
    // When the two readings differ, tSeen stays unknown. The list can still be shown and edited,
    // but WriteAll will refuse the file each time.
    if (Same(tBefore, tAfter)) {
        f.tSeen = tAfter;
    }
    m_vFiles.push_back(f);
    return oList;
}

ConfigFileRegistry::WriteResult ConfigFileRegistry::WriteAll()
{
    WriteResult tResult;
    for (File &f : m_vFiles) {
        /* Opening for update would make a removed file anew: a file that is gone stays gone. */
        if (!Same(Read(f.strPath), f.tSeen)) {
            TraceMessageInline(4, 0, eTraceLevelAlways, "Configuration file %s has changed - will not write out",
                               f.strPath.c_str());
            tResult.vChanged.push_back(f.strPath);
            continue;
        }
        StnzFileO o = nullptr;
        if (!StnzOpenFile(&o, f.strPath.c_str(), STNZ_MODE_UPDATE)) {
            TraceMessageInline(11, errno, eTraceLevelAlways, "Cannot open configuration file %s", f.strPath.c_str());
            tResult.vFailed.push_back(f.strPath);
            continue;
        }
        /* Under the update lock: no writer that takes it can slip in between the check and the write. */
        const Identity tNow = Read(f.strPath);
        // The first check ran without the lock, so the file may have been replaced while
        // StnzOpenFile waited or worked.
        if (!Same(tNow, f.tSeen)) {
            TraceMessageInline(3, 0, eTraceLevelNormal, "Stat info %s mod %s - seen %s", f.strPath.c_str(),
                               tNow.bKnown ? LocalTimeText(tNow.tMtime).c_str() : "unreadable",
                               f.tSeen.bKnown ? LocalTimeText(f.tSeen.tMtime).c_str() : "unknown");
            TraceMessageInline(4, 0, eTraceLevelAlways, "Configuration file %s has changed - will not write out",
                               f.strPath.c_str());
            StnzCloseFile(&o);
            tResult.vChanged.push_back(f.strPath);
            continue;
        }
        TraceMessageInline(5, 0, eTraceLevelNormal, "Write config file %s with stanza %p", f.strPath.c_str(),
                           static_cast<void *>(f.oList));
        bool bOk = StnzFileSaveStanzaList(f.oList->oStnzList, o) != FALSE;
        if (bOk) {
            // Read before the close, so that no other writer's change is taken for our own.
            // Without this step a second Apply would find a new modification time and refuse the
            // file.
            f.tSeen = Read(f.strPath);
        }
        // The close runs after a failed save too, and its own failure also makes the file count as
        // failed.
        if (!StnzCloseFile(&o)) {
            bOk = false;
        }
        if (!bOk) {
            TraceMessageInline(12, errno, eTraceLevelAlways, "Failed to write configuration file %s",
                               f.strPath.c_str());
            tResult.vFailed.push_back(f.strPath);
        }
    }
    return tResult;
}
