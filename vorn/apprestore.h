/*
 * apprestore.h - what remains of application restores on this platform:
 * application transfers are refused (-A, an "app:" source path), and each
 * tool has a hidden child mode (-h).  The reader's child mode extracts the
 * stream's configuration file GRAK_CONFIG_ (recognised in the directory
 * walk) next to its first output prefix; the writer's child mode
 * negotiates on its standard input descriptor and replays the dump named
 * after the requested source path's leaf under each prefix.  No parent that
 * starts these children exists here.
 */
#ifndef KT_VORN_APPRESTORE_H
#define KT_VORN_APPRESTORE_H

#include <string>

#include "session.h"

/* The special source-path leaves taken whole. */
#define VN_APP_CONFIG_LEAF "GRAK__APP__CONFIG__"
#define VN_APP_TLOGS_LEAF "TLogs"
/* The marker of an application source path. */
#define VN_APP_MARKER "app:"

/* FALSE, with the message, for a source path holding "app:". */
BooleanT IsValidAppTransfer(rpl_Session *session);

/*
 * Reader child mode, at a file header of the configuration file's inode:
 * creates GRAK_CONFIG_ (owner-only, never an existing name or a link) in
 * the directory of the first output prefix, once.
 */
BooleanT create_grak_config_restore_file(rpl_Session *session);
/* Each data block of that file: its bytes, never more than the file's size in all. */
BooleanT write_to_grak_conf_file(rpl_Session *session);

/*
 * Writer child mode, after the request: the prefixes become P/<leaf> for
 * each prefix P whose P/<leaf>.0 opens.  The leaf is the source path's last
 * component (the two special leaves whole, any other up to its first '.'),
 * and must be a plain name.
 */
BooleanT vorn_app_dump_files_path(rpl_Session *session);
/* Whether <prefix>/<leaf>.0 can be opened. */
BooleanT check_files_in_path(rpl_Session *session, const std::string &strPrefix, const std::string &strLeaf);

#endif
