/*
 * configpackage.h - the configuration package: one text file carrying every
 * configuration file of an installation, written by ktconfigpackager and
 * read back, through the stanza reader, by ktconfigreplicator.
 *
 * Layout (a stanza file, so '#' and blank lines carry no data):
 *   header   "#\n# Configuration Packager output file.\n..." then
 *            "[ConfigPackager]\nversion= 1\n\n"
 *   sections per configuration file:
 *            "#\n# Configuration Section Header for <name>\n#\n"
 *            "[ConfigSectionHeader]\nconfig-file= <name>\n\n"
 *            every line of the file, each ended by a line feed,
 *            "[ConfigSectionEnd]\n# -- End of section --\n\n"
 *
 * Also here: which names of a configuration folder are packed, the
 * splitting of a configuration file into the lines a section carries (every
 * line whole, none longer than the stanza reader keeps), the check of a
 * loaded package (its three-state walk), and the files both tools write:
 * "<file>.new" written, synced and renamed, under the companion lock
 * "<file>.lck" that the stanza writers of the base library use.
 */
#ifndef KT_CONFIGPACKAGE_H
#define KT_CONFIGPACKAGE_H

#include <string>
#include <string_view>
#include <sys/types.h>
#include <vector>

#include "list.h"
#include "stnz.h"

/* The package version written and the only one accepted. */
#define CONFIG_PACKAGE_VERSION 1L

#define CONFIG_PACKAGE_TITLE "ConfigPackager"
#define CONFIG_PACKAGE_VERSION_KEY "version"
#define CONFIG_SECTION_HEADER_TITLE "ConfigSectionHeader"
#define CONFIG_SECTION_FILE_KEY "config-file"
#define CONFIG_SECTION_END_TITLE "ConfigSectionEnd"

/* The texts of the package, exactly as written. */
std::string ConfigPackageHeaderText(long lVersion);
std::string ConfigPackageSectionHeaderText(const std::string &strName);
std::string ConfigPackageSectionEndText();

/* A name of the configuration folder that is packed: ends in "cfg" and is not a ".lck" file. */
bool ConfigPackageFileQualifies(const char *pstrName);
/* The same, and a plain leaf name (no '/', not "." or ".."): a section's file name the replicator takes. */
bool ConfigPackageFileNameSafe(const char *pstrName);

/*
 * Splits a file's bytes into its lines, without their line feeds; a last
 * line without line feed is a line too.  False when a line holds more than
 * the stanza reader keeps (carriage returns, which it drops, not counted);
 * *plBadLine is then that line's number, from 1.
 */
bool ConfigPackageSplitLines(std::string_view tData, std::vector<std::string_view> &vLines, long *plBadLine);

/* One section of a checked package: the file name and its stanzas (lent by the package's list). */
struct ConfigPackageSectionS {
    std::string strFile;
    std::vector<StnzT *> vStanzas;
};

/*
 * Walks a loaded package with the three states (0 the header, 1 a section
 * header, 2 inside a section) and checks all of it before anything is
 * written: the version, every section's file name (ConfigPackageFileNameSafe),
 * no section header inside a section.  On failure the reason is in
 * strError (for the log) and the result is false.
 */
bool ConfigPackageCheck(ListO oPackage, long lVersion, std::vector<ConfigPackageSectionS> &vSections,
                        std::string &strError);

/* Text from a file or the command line as it may be shown in a log: control characters escaped. */
std::string ConfigPackageShown(std::string_view tText);

/* ---- Files written through "<file>.new" --------------------------------------- */

/* The exclusive companion lock "<path>.lck" of the stanza writers, held while the object lives. */
class ConfigFileLock {
public:
    ConfigFileLock() = default;
    ~ConfigFileLock();
    ConfigFileLock(ConfigFileLock &&t) noexcept;
    ConfigFileLock &operator=(ConfigFileLock &&t) noexcept;
    ConfigFileLock(const ConfigFileLock &) = delete;
    ConfigFileLock &operator=(const ConfigFileLock &) = delete;
    /* Waits for the lock; false (errno set) when the lock file cannot be opened or locked. */
    bool Take(const std::string &strPath);

private:
    int m_iFd = -1;
};

/* The whole content of a file (links followed); false with errno set, ENOENT when missing. */
bool ConfigFileRead(const std::string &strPath, std::string &strData, size_t lMaxBytes);
/*
 * Writes "<path>.new" (a stale one removed first) with the data and the
 * mode (whatever the umask), and syncs it; the path itself is not touched.
 * False with errno set; no "<path>.new" is left then.
 */
bool ConfigFileStage(const std::string &strPath, std::string_view tData, mode_t tMode);
/* Renames "<path>.new" over the path and syncs the folder. */
bool ConfigFileCommit(const std::string &strPath);
/* Removes "<path>.new". */
void ConfigFileDiscard(const std::string &strPath);

#endif
