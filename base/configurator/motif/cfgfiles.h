/*
 * cfgfiles.h - the configuration files that the configurator edits: each
 * file is loaded once, whatever number of pages it feeds, and its one
 * stanza list is shared by those pages and written back once.
 *
 * A file is written back only when it is still the file that was loaded
 * or last written here: same inode, size and modification time to the
 * nanosecond.  Another program (ktpassword, qbsetstanza, the NDMP agent)
 * may rewrite a file while the configurator runs; such a file is left
 * alone and reported, and so is one whose status cannot be read.  The
 * check and the write happen under the file's update lock; the write goes
 * through "<file>.new", is synced and renamed, the mode kept.
 */
#ifndef KT_CONFIGURATOR_CFGFILES_H
#define KT_CONFIGURATOR_CFGFILES_H

#include <string>
#include <sys/stat.h>
#include <vector>

#include "stnzfile.h"

class ConfigFileRegistry {
public:
    ConfigFileRegistry() = default;
    ~ConfigFileRegistry();
    ConfigFileRegistry(const ConfigFileRegistry &) = delete;
    ConfigFileRegistry &operator=(const ConfigFileRegistry &) = delete;

    /* The file's stanza list, loaded on the first call for its path; NULL when it cannot be loaded. */
    StnzDynamicListO Load(const std::string &strPath);

    struct WriteResult {
        std::vector<std::string> vChanged; /* left alone: changed since loaded or last written */
        std::vector<std::string> vFailed;  /* the write failed; the file is as it was */
        bool Ok() const { return vChanged.empty() && vFailed.empty(); }
    };
    /* Writes every file back in load order. */
    WriteResult WriteAll();

    size_t Count() const { return m_vFiles.size(); }

private:
    struct Identity {
        bool bKnown = false;
        dev_t tDev = 0;
        ino_t tIno = 0;
        off_t tSize = 0;
        struct timespec tMtime = {0, 0};
    };
    struct File {
        std::string strPath;
        StnzDynamicListO oList = nullptr;
        Identity tSeen;
    };
    static Identity Read(const std::string &strPath);
    static bool Same(const Identity &a, const Identity &b);

    std::vector<File> m_vFiles;
};

#endif
