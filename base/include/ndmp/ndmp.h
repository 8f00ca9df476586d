/*
 * ndmp.h - the NDMP client library: the library's NDMP object, the control
 * connection to one NDMP server (the channel), the sending of requests,
 * posts, replies and error replies, the hand-over of received records to
 * the framework's receive queue, reply matching, version negotiation,
 * orderly close, and the client side of CONNECT_CLIENT_AUTH.
 *
 * The library is single-threaded: a received NDMP message becomes a
 * framework message in the process's own queue, from and to the channel's
 * framework address, and callers wait for it with the framework's waits.
 */
#ifndef KT_NDMP_NDMP_H
#define KT_NDMP_NDMP_H

#include "list.h"
#include "msgapi.h"
#include "ndmpcatalogue.h"
#include "objbase.h"
#include "objwrap.h"
#include "stnz.h"
#include "qbtypes.h"
#include "unique.h"
#include "xdr.h"

/* ------------------------------------------------------------ versions */

/* One row of the version index; the index ends at a row whose version is -1. */
typedef struct NdmpVersionIndexS {
    long lVersion;
    const NdmpMessageDefinitionT *ptMessages;
} NdmpVersionIndexT;

/* The index rows, highest version first: 4, 3, 2, end. */
extern const NdmpVersionIndexT gatNdmpVersions[];

/* ------------------------------------------------------------- classes */

#define NDMP_MAGIC 0xC98EF65BL
#define NDMP_DESCRIPTOR "o;p;u;o;"
typedef struct NdmpS {
    XdrO oXdr;                             /* loaded with the standard bodies */
    const NdmpVersionIndexT *ptVersions;   /* gatNdmpVersions */
    UniqueT tSessionId;                    /* passed with the library's product log records */
    ListO oChannels;                       /* NDMP_CHANNEL, in connection order */
} NdmpS;
typedef NdmpS *NdmpO;

#define NDMP_CHANNEL_MAGIC 0xC9BAC951L
#define NDMP_CHANNEL_DESCRIPTOR                                                                                 \
    "o;o;b;i;b;b;i;i;n64;p;o;b;s;s;s;s;s;s;s;i;o;b;b;b;i;i;o;s;o;i;i;o;o;"
typedef struct NdmpChannelS {
    NdmpO oNdmp;                           /* counted reference */
    XdrChannelO oXdrChannel;               /* NULL once the channel went down */
    BooleanT bAuthorized;
    uint32_t ulSequence;                   /* last sequence sent; the first message carries 1 */
    BooleanT bDown;
    BooleanT bClosed;                      /* reserved, always FALSE */
    int32_t lAuthTypes;                    /* 1 NONE, 2 TEXT, 4 MD5, 8 type 63 */
    int32_t lConnectionTypes;              /* 1 LOCAL, 2 TCP, 4 FC, 8 IPC */
    ByteT atChallenge[64];                 /* MD5 challenge, or the type-63 attribute text */
    const NdmpVersionIndexT *ptVersion;    /* the version in use */
    MsgAddressO oProxyAddress;
    BooleanT bProxy;
    char *pstrVendor;
    char *pstrProduct;
    char *pstrRevision;
    char *pstrHostName;
    char *pstrHostId;
    char *pstrOsType;
    char *pstrOsVersion;
    int32_t lReserved1;
    ListO oButypes;                        /* NDMP_BUTYPE_INFO */
    BooleanT bMoverBusy;
    BooleanT bDataBusy;
    BooleanT bTapeDumb;
    int32_t lTapeLastError;
    int32_t lDataLastError;
    ListO oOptions;                        /* OBJ_STANZA */
    char *pstrServerType;
    ListO oExtensions;                     /* NDMP_MESSAGE_EXTENSION */
    int32_t lReserved2;
    int32_t lTapeResidue;
    ListO oPendingReplies;                 /* NDMP_PENDING_REPLY */
    MsgAddressO oChannelAddress;           /* source and destination of what the channel queues */
} NdmpChannelS;
typedef NdmpChannelS *NdmpChannelO;

#define NDMP_MESSAGE_MAGIC 0xC98F064CL
#define NDMP_MESSAGE_DESCRIPTOR "o;o;"
typedef struct NdmpMessageS {
    NdmpHeaderO oHeader;
    void *oBody; /* NULL when there is none */
} NdmpMessageS;
typedef NdmpMessageS *NdmpMessageO;

#define NDMP_PENDING_REPLY_MAGIC 0xCAD0E957L
#define NDMP_PENDING_REPLY_DESCRIPTOR "i;i;"
typedef struct NdmpPendingReplyS {
    uint32_t ulSequence;
    int32_t lMessage;
} NdmpPendingReplyS;
typedef NdmpPendingReplyS *NdmpPendingReplyO;

#define NDMP_MESSAGE_EXTENSION_MAGIC 0xC9C6F092L
#define NDMP_MESSAGE_EXTENSION_DESCRIPTOR "p;"
typedef struct NdmpMessageExtensionS {
    const NdmpMessageDefinitionT *ptMessages; /* owned by the caller */
} NdmpMessageExtensionS;
typedef NdmpMessageExtensionS *NdmpMessageExtensionO;

/* ------------------------------------------------------- wire constants */

#define NDMP_CONNECT_OPEN 0x900L
#define NDMP_CONNECT_CLIENT_AUTH 0x901L
#define NDMP_CONNECT_CLOSE 0x902L

/* Reasons of NOTIFY_CONNECTED. */
#define NDMP_CONNECTED 0L
#define NDMP_SHUTDOWN 1L
#define NDMP_REFUSED 2L

/* Error codes used by the engine itself. */
#define NDMP_NO_ERR 0L
#define NDMP_NOT_SUPPORTED_ERR 1L
#define NDMP_XDR_DECODE_ERR 18L

/* Bits of lAuthTypes. */
#define NDMP_AUTH_MASK_NONE 1L
#define NDMP_AUTH_MASK_TEXT 2L
#define NDMP_AUTH_MASK_MD5 4L
#define NDMP_AUTH_MASK_QUILLBOX 8L

/* How long a new channel waits for the server's greeting. */
#define NDMP_GREETING_TIMEOUT 30L

/* ---------------------------------------------------- the NDMP object */

BooleanT NdmpInitialize(NdmpO *poNdmp, const UniqueT *ptSessionId);
BooleanT NdmpSetSessionId(NdmpO oNdmp, const UniqueT *ptSessionId);
BooleanT NdmpSetSessionIdFromChannel(NdmpChannelO oChannel, const UniqueT *ptSessionId);
UniqueT *NdmpSessionId(NdmpChannelO oChannel);
long NdmpVersion(NdmpChannelO oChannel);
const char *NdmpErrorString(long lError);

/* ----------------------------------------------------------- channels */

BooleanT NdmpChannelConnect(NdmpChannelO *poChannel, NdmpO oNdmp, const char *pstrHost, long lPort, short sFamily);
BooleanT NdmpChannelDisconnect(NdmpChannelO *poChannel);
BooleanT NdmpConnectOpen(NdmpChannelO oChannel, long lHighestVersion);
BooleanT NdmpConnectClose(NdmpChannelO oChannel);
/* Closes the NDMP connection and carries the channel's traffic through another framework process. */
BooleanT NdmpChannelProxy(NdmpChannelO oChannel, MsgAddressO oProxyProcess);

BooleanT NdmpMessageInterchange(NdmpMessageO *poReply, NdmpChannelO oChannel, long lMessage, void *oBody);
BooleanT NdmpChannelSendRequest(NdmpChannelO oChannel, long lMessage, void *oBody);
BooleanT NdmpChannelSendPost(NdmpChannelO oChannel, long lMessage, void *oBody);
BooleanT NdmpChannelSendReply(NdmpChannelO oChannel, long lMessage, unsigned long ulReplySequence, long lError,
                              void *oBody);
BooleanT NdmpChannelSendError(NdmpChannelO oChannel, long lMessage, unsigned long ulReplySequence, long lError);
BooleanT NdmpMessageSend(XdrChannelO oXdrChannel, NdmpMessageO oMessage);

BooleanT NdmpChannelAddExtension(NdmpChannelO oChannel, const NdmpMessageDefinitionT *ptMessages,
                                 const XdrObjectDefinitionT *ptObjects);
BooleanT NdmpRemoveExtension(NdmpChannelO oChannel, const NdmpMessageDefinitionT *ptMessages);
BooleanT NdmpMessageIsFromChannel(NdmpChannelO oChannel, MsgMessageO oMessage);
BooleanT NdmpDebugSend(NdmpChannelO oChannel, const char *pstrPath);
BooleanT NdmpDebugReceive(NdmpChannelO oChannel, const char *pstrPath);

/* The definition of a code on the channel (version table, then extensions); NULL when unknown. */
const NdmpMessageDefinitionT *NdmpChannelFindDefinition(NdmpChannelO oChannel, long lMessage);

/* -------------------------------------------------------------- login */

/* The NDMP MD5 digest of a password (at most its first 32 bytes) and a 64-byte challenge. */
BooleanT NdmpMd5Digest(ByteT abDigest[16], const char *pstrPassword, const ByteT abChallenge[64]);
BooleanT NdmpConnectClientAuthRequest(NdmpChannelO oChannel, const char *pstrUser, const char *pstrPassword,
                                      long lAuthType);

/* ------------------------------------------------------ CONFIG queries */

/* The title of the server type's option stanza that steers the tape calls. */
#define NDMP_DATA_SERVER_TITLE "Data Server"
#define NDMP_MOVER_SERVER_TITLE "Mover Server"

BooleanT NdmpConfigGetHostInfo(NdmpChannelO oChannel);
BooleanT NdmpConfigGetServerInfo(NdmpChannelO oChannel);
BooleanT NdmpConfigGetAuthAttr(NdmpChannelO oChannel, long lAuthType);
BooleanT NdmpConfigGetConnectionTypes(long *plMask, NdmpChannelO oChannel);
BooleanT NdmpConfigGetButypes(ListO *poButypes, NdmpChannelO oChannel);
BooleanT NdmpConfigGetFsInfo(NdmpChannelO oChannel);
BooleanT NdmpConfigGetTapeInfo(ListO *poDevices, NdmpChannelO oChannel);
BooleanT NdmpConfigGetScsiInfo(ListO *poDevices, NdmpChannelO oChannel);
BooleanT NdmpSupportedBackupType(NdmpButypeInfoO *poButype, NdmpChannelO oChannel, const char *pstrName);
BooleanT NdmpAddressConvert(NdmpAddressO *poAddress, void *oAddress);
/* Sets lAuthTypes from a list of NDMP_AUTH_TYPE, fetching the MD5 challenge and type-63 attribute when offered. */
BooleanT NdmpChannelSetAuthTypes(NdmpChannelO oChannel, ListO oAuthTypes);
/* The version 3 backup-type attributes that follow from version 2 ones. */
unsigned long NdmpButypeAttrsFromV2(unsigned long ulV2Attrs);

/* Cached strings; the catalogue's "Unknown" for a non-channel or an empty value.  Never freed by the caller. */
const char *NdmpConfigGetVendor(NdmpChannelO oChannel);
const char *NdmpConfigGetProduct(NdmpChannelO oChannel);
const char *NdmpConfigGetVersion(NdmpChannelO oChannel);
const char *NdmpConfigGetHostName(NdmpChannelO oChannel);
const char *NdmpConfigGetHostID(NdmpChannelO oChannel);
const char *NdmpConfigGetOSType(NdmpChannelO oChannel);
const char *NdmpConfigGetOSVersion(NdmpChannelO oChannel);

/* ------------------------------------------------- servers by name */

/* The reserved stanza of the server list: the default account, never a server. */
#define NDMP_DEFAULT_VALUES_TITLE "Default Values"
/*
 * The key with which the passwords of the server list are scrambled: 11
 * lower-case letters, equal to the key of the tool that writes the file.
 * An installation may set its own in ketterow.cfg [NDMP] "Server List Key".
 */
#define NDMP_SERVER_LIST_KEY "pwkzrtqhmva"
#define NDMP_SERVER_LIST_KEY_SETTING "Server List Key"

BooleanT NdmpConnectLogin(NdmpChannelO *poChannel, NdmpO oNdmp, const char *pstrServer, BooleanT bLog,
                          long lHighestVersion, const char *pstrTypeFile, const char *pstrServerFile);
BooleanT NdmpDoConnectLogin(NdmpChannelO *poChannel, NdmpO oNdmp, const char *pstrServer, ListO oAddresses,
                            const char *pstrAccount, const char *pstrScrambledPassword, long lPort, BooleanT bLog,
                            long lHighestVersion, const char *pstrTypeFile, const char *pstrServerFile);
BooleanT NdmpDoConnectDefaultLogin(NdmpChannelO *poChannel, NdmpO oNdmp, const char *pstrServer, ListO oAddresses,
                                   long lPort, BooleanT bLog, long lHighestVersion, const char *pstrTypeFile,
                                   const char *pstrServerFile);
/* A new list of the server stanzas in file order: empty for a missing file, FALSE for an unreadable one. */
BooleanT NdmpAgentList(ListO *poServers, const char *pstrServerFile);
BooleanT NdmpGetServer(ObjStanzaO *poServer, const char *pstrServer, const char *pstrServerFile);
BooleanT NdmpAddServer(StnzT *ptServer, const char *pstrServerFile);
BooleanT NdmpRemoveServer(const char *pstrServer, const char *pstrServerFile);
/* The channel's option stanzas (not a new reference); NULL for a non-channel. */
ListO NdmpGetOptions(NdmpChannelO oChannel);
/* The server type name (not a copy); NULL when none. */
const char *NdmpAgentType(NdmpChannelO oChannel);

#endif
