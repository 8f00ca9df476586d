/*
 * cfgsvr.h - the configuration server exchange: when a task's configuration
 * is served remotely, every settings call becomes a request
 * (CFG_SVR_CONFIG_REQUEST_MSG 4701) to framework process 13 on the server
 * machine, answered by CFG_SVR_CONFIG_REPLY_MSG 4702 from that process.
 *
 * Client side: the CfgSvr... operations build a request, send it and wait
 * up to CFG_SVR_REPLY_SECONDS for the reply of the process asked; nothing
 * falls back to the local files.
 *
 * Server side: CfgSvrProcessConfigRequest answers one request from the
 * configuration files kept for the client under the server's installation
 * home (gui/CachedPits/<client>/config, or the request's alternative
 * path).  Those paths are built only from plain names (no '/', no "..";
 * an alternative path is a sequence of such names) and must stay under the
 * home, symbolic links included.  CfgSvrAnswerRequest is what a
 * configuration server runs for each 4701: it checks who asks
 * (CfgSvrRequesterAllowed), answers and replies.
 */
#ifndef KT_CORE_CFGSVR_H
#define KT_CORE_CFGSVR_H

#include "list.h"
#include "msgbase.h"
#include "stnz.h"

/* The configuration server's framework process id. */
#define CFG_SVR_PROCESS_ID 13L
/* How long a client waits for the reply, in seconds. */
#define CFG_SVR_REPLY_SECONDS 30L
/* The clients' configuration directories below the server's home: <this>/<client>/config. */
#define CFG_SVR_CACHE_DIR "gui/CachedPits"

/* Request types. */
enum {
    CFG_SVR_GET_KEY = 1,
    CFG_SVR_ADD_KEY = 2,
    CFG_SVR_REMOVE_KEY = 3,
    CFG_SVR_GET_STANZA = 4,
    CFG_SVR_GET_STANZA_LIST = 5,
    CFG_SVR_REPLACE_STANZA_LIST = 6,
    CFG_SVR_ADD_STANZA = 7,
    CFG_SVR_REPLACE_STANZA = 8,
    CFG_SVR_REMOVE_STANZA = 9,
    CFG_SVR_ADD_ENTRY_TO_VALUE_LIST = 10,
    CFG_SVR_REMOVE_ENTRY_FROM_VALUE_LIST = 11,
    CFG_SVR_ADD_VALUE_TO_KEY = 12,
    CFG_SVR_REMOVE_VALUE_FROM_KEY = 13
};

#define CFG_SVR_CONFIG_REQUEST_MAGIC 0xCA568CB2L
#define CFG_SVR_CONFIG_REQUEST_DESCRIPTOR "i;s;s;s;s;s;s;o;s;o;o;b;b;b;o;"
typedef struct CfgSvrConfigRequestS {
    int32_t lReqType;
    char *pstrClientName;
    char *pstrStanzaCatagory;
    char *pstrStanzaFile;
    char *pstrStanzaTitle;
    char *pstrStanzaKeyword;
    char *pstrAltPath; /* relative to the server's home; NULL for the client's default */
    void *oValue;      /* OBJ_STRING, or a LIST of OBJ_STRING */
    char *pstrValue;
    void *oStanza;     /* CFG_STNZ */
    ListO oStanzaList;
    BooleanT bReplace;
    BooleanT bUnique;
    BooleanT bNoCase;
    ListO oExt;
} CfgSvrConfigRequestS;
typedef CfgSvrConfigRequestS *CfgSvrConfigRequestO;

#define CFG_SVR_CONFIG_REPLY_MAGIC 0xC9782957L
#define CFG_SVR_CONFIG_REPLY_DESCRIPTOR "i;b;o;o;o;o;"
typedef struct CfgSvrConfigReplyS {
    int32_t lReqType; /* the request's type; 0 when no handler ran */
    BooleanT bSuccess;
    void *oStnzKey;   /* CFG_STNZ_KEY */
    void *oStanza;    /* CFG_STNZ */
    ListO oValueList; /* a stanza list or a value list */
    ListO oExt;
} CfgSvrConfigReplyS;
typedef CfgSvrConfigReplyS *CfgSvrConfigReplyO;

#define CFG_STNZ_MAGIC 0xCA562849L
#define CFG_STNZ_DESCRIPTOR "s;s;i;i;o;o;"
typedef struct CfgStnzS {
    char *pstrCatagory;
    char *pstrTitle;
    int32_t lKeyCount;
    int32_t lMaxKeyCount;
    ListO oKeys; /* CFG_STNZ_KEY in key order */
    ListO oExt;
} CfgStnzS;
typedef CfgStnzS *CfgStnzO;

#define CFG_STNZ_KEY_MAGIC 0xCA502209L
#define CFG_STNZ_KEY_DESCRIPTOR "s;i;i;o;o;"
typedef struct CfgStnzKeyS {
    char *pstrKeyword;
    int32_t lValueCount;
    int32_t lMaxValueCount;
    ListO oValueList; /* OBJ_STRING in value order; NULL text for a NULL value */
    ListO oExt;
} CfgStnzKeyS;
typedef CfgStnzKeyS *CfgStnzKeyO;

/* Builds the templates of the four classes (the settings module's start-up calls this). */
BooleanT CfgSvrCreateTemplates();

/* ---- Client operations ------------------------------------------------------ */

BooleanT CfgSvrSendConfigRequest(CfgSvrConfigReplyO *poResult, CfgSvrConfigRequestO oConfigRequest,
                                 const char *pstrServerName, long lRequestType);

BooleanT CfgSvrGetKey(StnzKeyT **ppKey, const char *pstrClient, const char *pstrServer, const char *pstrFile,
                      const char *pstrTitle, const char *pstrKeyword, const char *pstrAltPath);
BooleanT CfgSvrGetBoolean(BooleanT *pbValue, const char *pstrClient, const char *pstrServer, const char *pstrFile,
                          const char *pstrTitle, const char *pstrKeyword, const char *pstrAltPath, BooleanT bDefault);
BooleanT CfgSvrGetInteger(long *plValue, const char *pstrClient, const char *pstrServer, const char *pstrFile,
                          const char *pstrTitle, const char *pstrKeyword, const char *pstrAltPath, long lDefault);
BooleanT CfgSvrGetInt64(int64 *pllValue, const char *pstrClient, const char *pstrServer, const char *pstrFile,
                        const char *pstrTitle, const char *pstrKeyword, const char *pstrAltPath, int64 llDefault);
BooleanT CfgSvrGetString(char **ppstrValue, const char *pstrClient, const char *pstrServer, const char *pstrFile,
                         const char *pstrTitle, const char *pstrKeyword, const char *pstrAltPath,
                         const char *pstrDefault);
BooleanT CfgSvrGetValueList(ListO *poValueList, const char *pstrClient, const char *pstrServer, const char *pstrFile,
                            const char *pstrTitle, const char *pstrKeyword, const char *pstrAltPath);
BooleanT CfgSvrSetInteger(const char *pstrClient, const char *pstrServer, const char *pstrFile,
                          const char *pstrTitle, const char *pstrKeyword, const char *pstrAltPath, long lValue);
BooleanT CfgSvrSetInt64(const char *pstrClient, const char *pstrServer, const char *pstrFile, const char *pstrTitle,
                        const char *pstrKeyword, const char *pstrAltPath, int64 llValue);
BooleanT CfgSvrSetString(const char *pstrClient, const char *pstrServer, const char *pstrFile, const char *pstrTitle,
                         const char *pstrKeyword, const char *pstrAltPath, const char *pstrValue);
BooleanT CfgSvrSetBoolean(const char *pstrClient, const char *pstrServer, const char *pstrFile,
                          const char *pstrTitle, const char *pstrKeyword, const char *pstrAltPath, BooleanT bValue);
BooleanT CfgSvrSetValueList(const char *pstrClient, const char *pstrServer, const char *pstrFile,
                            const char *pstrTitle, const char *pstrKeyword, const char *pstrAltPath,
                            ListO oValueList);
BooleanT CfgSvrRemoveKey(const char *pstrClient, const char *pstrServer, const char *pstrFile, const char *pstrTitle,
                         const char *pstrKeyword, const char *pstrAltPath);
BooleanT CfgSvrGetStanza(StnzT **ppStanza, const char *pstrClient, const char *pstrServer, const char *pstrFile,
                         const char *pstrTitle, const char *pstrAltPath);
BooleanT CfgSvrGetStanzaList(ListO *poList, const char *pstrClient, const char *pstrServer, const char *pstrFile,
                             const char *pstrAltPath);
BooleanT CfgSvrReplaceStanzaList(const char *pstrClient, const char *pstrServer, const char *pstrFile,
                                 const char *pstrAltPath, ListO oList);
BooleanT CfgSvrAddStanza(const char *pstrClient, const char *pstrServer, const char *pstrFile,
                         const char *pstrAltPath, StnzT *pStanza);
BooleanT CfgSvrReplaceStanza(const char *pstrClient, const char *pstrServer, const char *pstrFile,
                             const char *pstrAltPath, StnzT *pStanza);
BooleanT CfgSvrRemoveStanza(const char *pstrClient, const char *pstrServer, const char *pstrCatagory,
                            const char *pstrTitle, const char *pstrFile, const char *pstrAltPath);
BooleanT CfgSvrAddEntryToValueList(ListO *poValueList, const char *pstrClient, const char *pstrServer,
                                   const char *pstrFile, const char *pstrTitle, const char *pstrKeyword,
                                   const char *pstrEntry, BooleanT bUnique, BooleanT bNoCase,
                                   const char *pstrAltPath);
BooleanT CfgSvrRemoveEntryFromValueList(ListO *poValueList, const char *pstrClient, const char *pstrServer,
                                        const char *pstrFile, const char *pstrTitle, const char *pstrKeyword,
                                        const char *pstrEntry, BooleanT bNoCase, const char *pstrAltPath);
BooleanT CfgSvrAddValueToKey(const char *pstrClient, const char *pstrServer, const char *pstrFile,
                             const char *pstrTitle, const char *pstrKeyName, const char *pstrValue,
                             const char *pstrAltPath);
BooleanT CfgSvrRemoveValueFromKey(const char *pstrClient, const char *pstrServer, const char *pstrFile,
                                  const char *pstrTitle, const char *pstrKeyName, const char *pstrValue,
                                  const char *pstrAltPath);

/* ---- Server side -------------------------------------------------------------- */

/* Answers one request; always hands out a reply (released by the caller) and returns its bSuccess. */
BooleanT CfgSvrProcessConfigRequest(CfgSvrConfigReplyO *poReply, CfgSvrConfigRequestO oConfigReq);
/*
 * Who may ask: a process of this machine for any client and directory; a
 * process of another machine only for the client that machine is (its
 * name, ignoring case) and only in that client's default directory.
 * Channel addresses (no routed source) never.
 */
BooleanT CfgSvrRequesterAllowed(MsgAddressO oRequester, CfgSvrConfigRequestO oConfigReq);
/*
 * A configuration server's handling of one CFG_SVR_CONFIG_REQUEST_MSG:
 * checks the requester, answers, and sends the reply (4702) to the sender.
 * A refused requester gets a failure reply of type 0.  TRUE when the reply
 * was sent.
 */
BooleanT CfgSvrAnswerRequest(MsgMessageO oRequestMessage);

/* ---- Conversions ---------------------------------------------------------------- */

BooleanT CfgSvrStnzKeyObjectFromStnzKeyType(CfgStnzKeyO *poStnzKey, const StnzKeyT *ptKey);
BooleanT CfgSvrStnzKeyTypeFromStnzKeyObject(StnzKeyT **pptKey, CfgStnzKeyO oKey);
BooleanT CfgSvrStanzaObjectFromStanzaType(CfgStnzO *poStanza, StnzT *ptStanza);
BooleanT CfgSvrStanzaTypeFromStanzaObject(StnzT **pptStanza, CfgStnzO oStanza);

#endif
