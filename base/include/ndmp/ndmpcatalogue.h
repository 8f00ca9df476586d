/*
 * ndmpcatalogue.h - the NDMP message and object catalogue: the message
 * tables of protocol versions 2, 3 and 4, the object table gatXdrObjects
 * of the standard bodies, and the tables of the extension class 0x2050
 * (snapshot, KTS, KTP and application messages and their bodies).
 *
 * Each body class has its magic, its memory descriptor and the structure
 * of its fields here; an object row's size is sizeof that structure and
 * the engine takes every field's offset from the class template the
 * descriptor builds.  The wire form of each class is the XDR template of
 * its row in ndmpcatalogue.cpp.  Fields marked "memory only" have no wire
 * form.
 *
 * NDMP_KTP_RECOVER_BACKUP_REQUEST and its V9 and V11 forms carry their
 * four texts in the order secondary system, secondary path, primary path,
 * snapshot name and their three integers in the order recover method,
 * granularity, throttle; this header is the one place that order is fixed.
 */
#ifndef KT_NDMP_NDMPCATALOGUE_H
#define KT_NDMP_NDMPCATALOGUE_H

#include "list.h"
#include "objbase.h"
#include "qbtypes.h"
#include "xdr.h"

/* ------------------------------------------------------- message rows */

/* One row of a message table; a table ends at a row whose lMessage is -1. */
typedef struct NdmpMessageDefinitionS {
    /* No real message may use -1 as its code. The tables are declared below without a bound, so
       sizeof cannot give their length, and a scan has to test this field before it uses the rest
       of the row. */
    long lMessage;        /* the NDMP message code */
    /* The name is kept in the short form, without the NDMP_ prefix that the class macros of this
       header carry, so a search from one to the other has to add or drop that prefix. */
    const char *pstrName; /* e.g. "CONNECT_OPEN" */
    /* The messages that perform the login itself must leave this false. If they demanded a
       logged-in channel, no channel could ever reach that state. */
    BooleanT bNeedsAuth;  /* the message needs a logged-in channel */
    /* The magic picks the body class, so one message can carry different structures in different
       protocol versions: a data-halted post may be NdmpNotifyDataHaltedPostV2S or
       NdmpNotifyDataHaltedPostS, depending on the row. 0 is free as a marker because no class in
       this header has it as its magic. */
    long lRequestMagic;   /* class of the request (or post) body; 0 for none */
    /* A reply that brings nothing but an error code still has a body class, such as
       NdmpGenericReplyS, and so needs a magic here. Use 0 where no body is to be decoded, not
       where the body is merely short. */
    long lReplyMagic;     /* class of the reply body; 0 for none */
    /* This number belongs to the framework's own message types. It is a separate number space from
       the wire code in lMessage and from the two body magics, and none of them can stand in for
       another. */
    long tRequestMsg;     /* framework type a received request or post is queued under; 0: not queued */
    /* Since it is separate from tRequestMsg, the two directions of one message code can be queued
       under different types, and a receiver can then tell a request from its reply without going
       back to the header. */
    long tReplyMsg;       /* framework type a received reply is queued under; 0: no reply */
} NdmpMessageDefinitionT;

/* Standard message tables (48, 55 and 56 rows). */
extern const NdmpMessageDefinitionT gatNdmpMessagesV2[];
/* Each protocol version has a table of its own and takes nothing over from its neighbours, so a
   change to a message that several versions share has to be made in each of their tables. */
extern const NdmpMessageDefinitionT gatNdmpMessagesV3[];
/* Where a body exists in several forms, the names with a version suffix stand beside one without.
   The magic in the row of the version's table decides which form is used, not the message code. */
extern const NdmpMessageDefinitionT gatNdmpMessagesV4[];
/* Extension class 0x2050: versions 2, 9 and 11 (60 rows); version 1 (its first 17); applications (2 rows). */
extern const NdmpMessageDefinitionT gatNdmpSnapMessagesV2[];
/* Because version 1 is the leading part of the longer table, the order of the rows there has a
   meaning. A message inserted among the first 17 would change what version 1 offers, so additions
   belong after them. */
extern const NdmpMessageDefinitionT gatNdmpSnapMessagesV1[];
/* The application messages are kept apart from the snapshot table and go together with
   gatNdmpAppObjectsV9: a body magic named in one of these rows needs its class row there. */
extern const NdmpMessageDefinitionT gatNdmpAppMessagesV9[];

/* The standard body classes (115 rows), in load order. */
extern const XdrObjectDefinitionT gatXdrObjects[];
/* Extension bodies: versions 2, 9 and 11 (81 rows), version 1 (its first 26), applications (8 rows). */
extern const XdrObjectDefinitionT gatNdmpSnapObjectsV2[];
/* As with the messages, the order of the longer table matters. A body that version 1 needs must
   lie within the first 26 rows, together with the classes nested in it, and a later class must be
   added behind them. */
extern const XdrObjectDefinitionT gatNdmpSnapObjectsV1[];
/* The eight rows agree with the eight application classes at the end of this header, from
   NdmpRestoreParamValueS to NdmpAppBrowseComponentReplyS. A further class needs a structure here
   and a row there. */
extern const XdrObjectDefinitionT gatNdmpAppObjectsV9[];

/* ------------------------------------------------------ wire constants */

/* lMessageType of the header. */
#define NDMP_MESSAGE_REQUEST 0L
/* There is no third value for a post. The message tables treat it like a request and name its body
   class in lRequestMagic. */
#define NDMP_MESSAGE_REPLY 1L

/* Authentication types; 63 is the framework's own scheme. */
#define NDMP_AUTH_TYPE_NONE 0L
/* The type number travels in an lAuthType field, often with an untyped object pointer after it,
   and tells which credential class that pointer leads to. Number and object have to be set as a
   pair. */
#define NDMP_AUTH_TYPE_TEXT 1L
#define NDMP_AUTH_TYPE_MD5 2L
/* The value leaves a gap after 2, so code should compare lAuthType with the four names and not use
   it as an index into a dense array. */
#define NDMP_AUTH_TYPE_QUILLBOX 63L

/* Address types. */
#define NDMP_ADDR_LOCAL 0L
/* The same numbers serve two purposes. In an address object they tell how the nested address is to
   be read; in the listen requests they stand alone and ask for a kind of address, with no address
   object beside them. */
#define NDMP_ADDR_TCP 1L
#define NDMP_ADDR_FC 2L
/* This kind of address is carried by NdmpIpcAddressS as a counted block of bytes, with no inner
   structure declared. */
#define NDMP_ADDR_IPC 3L

/* File system types of a file name. */
#define NDMP_FS_UNIX 0L
/* An NT name has two texts, as in NdmpNtPathS, while NdmpPathS has one. The type therefore has to
   be tested before the untyped oName of a NdmpFileNameS is followed. */
#define NDMP_FS_NT 1L
#define NDMP_FS_OTHER 2L

/* lLogType of a log message. */
#define NDMP_LOG_TYPE_NORMAL 0L
/* The field exists in NdmpLogMessagePostV3S and NdmpLogMessagePostS. The other two text posts,
   NdmpLogLogPostS and NdmpLogDebugPostS, have no type field and tell ordinary from debug text by
   being different classes. */
#define NDMP_LOG_TYPE_DEBUG 1L
#define NDMP_LOG_TYPE_ERROR 2L
/* Warning is numbered after error, so the values do not rise with severity. A test such as "type
   >= NDMP_LOG_TYPE_ERROR" would take warnings as well. */
#define NDMP_LOG_TYPE_WARNING 3L

/* lConnectionMode of NDMP_KTP_RECOVER_BACKUP_REQUEST_V11. */
#define NDMP_KT_CONNECTION_UNSPECIFIED 0L
/* Because unspecified is 0, a zero-filled request asks for no particular address family, and a
   caller has to set the field only to insist on one. */
#define NDMP_KT_CONNECTION_IPV4 1L
#define NDMP_KT_CONNECTION_IPV6 2L

/* ------------------------------------------------------ standard bodies */

#define NDMP_PVAL_MAGIC 0xC98A974FL
#define NDMP_PVAL_DESCRIPTOR "s;s;"
typedef struct NdmpPvalS {
    char *pstrName;
    char *pstrValue;
} NdmpPvalS;
/* Throughout this header the name ending in S is the structure and the name ending in O is a
   pointer to it. Nested objects are declared with the O name, so they add one pointer to the outer
   structure, whatever the size of their target. */
typedef NdmpPvalS *NdmpPvalO;
/* The expected sizes presume 8-byte pointers, here 2 x 8 = 16, so a build with 4-byte pointers
   stops at these checks. They catch an added, dropped or resized field, but not two fields of
   equal width that have changed places, nor a descriptor that no longer matches. */
static_assert(sizeof(NdmpPvalS) == 16, "NDMP_PVAL memory layout");

#define NDMP_HEADER_MAGIC 0xC98A9A8BL
/* Six 4-byte integers follow each other without a gap, so the structure takes 6 x 4 = 24 bytes and
   holds no pointers or nested objects. */
#define NDMP_HEADER_DESCRIPTOR "i;i;i;i;i;i;"
typedef struct NdmpHeaderS {
    /* Fields with the ul prefix are declared int32_t like the others, so a value from 0x80000000
       up reads as negative. Cast to uint32_t before comparing, widening or printing: without the
       cast 0xFFFFFFFF widens to -1 and not to 4294967295. */
    int32_t ulSequence;
    int32_t ulTimeStamp;
    /* Together with lMessage this selects the body class: the code finds the table row, and the
       type chooses between lRequestMagic and lReplyMagic of that row. */
    int32_t lMessageType;
    int32_t lMessage;
    /* In a reply this repeats the ulSequence of the request it answers, while ulSequence is the
       replier's own number. A request sent as number 7 may be answered by message 12 with 7 in
       this field, so replies are matched on it and not on ulSequence. */
    int32_t ulReplySequence;
    /* This error concerns the handling of the message as a whole and is separate from the lError
       inside a reply body. Test it first, since a reply that reports an error here need not bring
       a body. */
    int32_t lError;
} NdmpHeaderS;
typedef NdmpHeaderS *NdmpHeaderO;
static_assert(sizeof(NdmpHeaderS) == 24, "NDMP_HEADER memory layout");

#define NDMP_GENERIC_REPLY_MAGIC 0xC98AA952L
/* The class can serve any reply that has no result besides its error code. A field added here
   would change the wire form of each message whose row names this magic, so a reply that needs
   more should get a class of its own. */
#define NDMP_GENERIC_REPLY_DESCRIPTOR "i;"
typedef struct NdmpGenericReplyS {
    int32_t lError;
} NdmpGenericReplyS;
typedef NdmpGenericReplyS *NdmpGenericReplyO;
static_assert(sizeof(NdmpGenericReplyS) == 4, "NDMP_GENERIC_REPLY memory layout");

#define NDMP_AUTH_TEXT_MAGIC 0xC98AAA1BL
#define NDMP_AUTH_TEXT_DESCRIPTOR "s;s;"
typedef struct NdmpAuthTextS {
    char *pstrAuthId;
    char *pstrAuthPassword;
} NdmpAuthTextS;
typedef NdmpAuthTextS *NdmpAuthTextO;
static_assert(sizeof(NdmpAuthTextS) == 16, "NDMP_AUTH_TEXT memory layout");

#define NDMP_AUTH_MD5_MAGIC 0xC98AAAA3L
#define NDMP_AUTH_MD5_DESCRIPTOR "s;n16;"
typedef struct NdmpAuthMd5S {
    char *pstrAuthId;
    /* The digest lies inside the structure as 16 raw bytes, the length of an MD5 result. It has no
       terminator and may contain zero bytes, so compare it with memcmp and not as a string. The
       size is 8 for the pointer plus 16. */
    ByteT abAuthDigest[16];
} NdmpAuthMd5S;
typedef NdmpAuthMd5S *NdmpAuthMd5O;
static_assert(sizeof(NdmpAuthMd5S) == 24, "NDMP_AUTH_MD5 memory layout");

#define NDMP_AUTH_QUILLBOX_MAGIC 0xCE95072FL
/* The layout equals NdmpAuthTextS field for field, yet the class has its own magic. Credentials
   hang on a void pointer, so the compiler accepts either class, and it is the class and the
   authentication type that keep them apart. */
#define NDMP_AUTH_QUILLBOX_DESCRIPTOR "s;s;"
typedef struct NdmpAuthQuillboxS {
    char *pstrAuthId;
    char *pstrAuthPassword;
} NdmpAuthQuillboxS;
typedef NdmpAuthQuillboxS *NdmpAuthQuillboxO;
static_assert(sizeof(NdmpAuthQuillboxS) == 16, "NDMP_AUTH_QUILLBOX memory layout");

#define NDMP_AUTH_ATTR_MD5_MAGIC 0xC98AB453L
#define NDMP_AUTH_ATTR_MD5_DESCRIPTOR "n64;"
typedef struct NdmpAuthAttrMd5S {
    /* All 64 bytes belong to the challenge, whatever their values; a zero byte does not end it.
       The array is the whole structure, so the class needs no pointer and no alignment gap. */
    ByteT abChallenge[64];
} NdmpAuthAttrMd5S;
typedef NdmpAuthAttrMd5S *NdmpAuthAttrMd5O;
static_assert(sizeof(NdmpAuthAttrMd5S) == 64, "NDMP_AUTH_ATTR_MD5 memory layout");

#define NDMP_AUTH_ATTR_QUILLBOX_MAGIC 0xCE94F222L
/* In contrast to the fixed 64 bytes of NdmpAuthAttrMd5S, the attribute of this scheme is a text of
   variable length. The 8 bytes in memory are the pointer alone, so sizeof says nothing about the
   length of the key. */
#define NDMP_AUTH_ATTR_QUILLBOX_DESCRIPTOR "s;"
typedef struct NdmpAuthAttrQuillboxS {
    char *pstrKey;
} NdmpAuthAttrQuillboxS;
typedef NdmpAuthAttrQuillboxS *NdmpAuthAttrQuillboxO;
static_assert(sizeof(NdmpAuthAttrQuillboxS) == 8, "NDMP_AUTH_ATTR_QUILLBOX memory layout");

#define NDMP_CONNECT_OPEN_REQUEST_MAGIC 0xC98AA81AL
#define NDMP_CONNECT_OPEN_REQUEST_DESCRIPTOR "i;"
typedef struct NdmpConnectOpenRequestS {
    /* The version named here is what the choice between the standard message tables for versions
       2, 3 and 4 rests on, and with it the body class that a later message code stands for. */
    int32_t lProtocolVersion;
} NdmpConnectOpenRequestS;
typedef NdmpConnectOpenRequestS *NdmpConnectOpenRequestO;
static_assert(sizeof(NdmpConnectOpenRequestS) == 4, "NDMP_CONNECT_OPEN_REQUEST memory layout");

#define NDMP_CONNECT_CLIENT_AUTH_REQUEST_MAGIC 0xC98AAE69L
#define NDMP_CONNECT_CLIENT_AUTH_REQUEST_DESCRIPTOR "i;o;"
typedef struct NdmpConnectClientAuthRequestS {
    int32_t lAuthType;
    /* The pointer is untyped because the credential depends on lAuthType. NdmpAuthTextS,
       NdmpAuthMd5S and NdmpAuthQuillboxS differ in magic or layout, so reading the object without
       testing the type first can take digest bytes for a pointer. */
    void *oAuthData;
} NdmpConnectClientAuthRequestS;
typedef NdmpConnectClientAuthRequestS *NdmpConnectClientAuthRequestO;
static_assert(sizeof(NdmpConnectClientAuthRequestS) == 16, "NDMP_CONNECT_CLIENT_AUTH_REQUEST memory layout");

#define NDMP_CONNECT_SERVER_AUTH_REQUEST_MAGIC 0xC98AB0E7L
#define NDMP_CONNECT_SERVER_AUTH_REQUEST_DESCRIPTOR "i;o;"
typedef struct NdmpConnectServerAuthRequestS {
    int32_t lAuthType;
    /* The request carries the attribute side of the exchange, such as the challenge of
       NdmpAuthAttrMd5S, while oAuthData of the reply carries the answer to it. Both pointers are
       untyped, so the compiler does not notice if the two sets of classes are mixed up. */
    void *oAuthAttr;
} NdmpConnectServerAuthRequestS;
typedef NdmpConnectServerAuthRequestS *NdmpConnectServerAuthRequestO;
static_assert(sizeof(NdmpConnectServerAuthRequestS) == 16, "NDMP_CONNECT_SERVER_AUTH_REQUEST memory layout");

#define NDMP_CONNECT_SERVER_AUTH_REPLY_MAGIC 0xC98AB6F4L
#define NDMP_CONNECT_SERVER_AUTH_REPLY_DESCRIPTOR "i;i;o;"
typedef struct NdmpConnectServerAuthReplyS {
    int32_t lError;
    /* The type is given again in the reply, so oAuthData can be interpreted from this body alone,
       without looking up the request that it answers. */
    int32_t lAuthType;
    void *oAuthData;
} NdmpConnectServerAuthReplyS;
typedef NdmpConnectServerAuthReplyS *NdmpConnectServerAuthReplyO;
static_assert(sizeof(NdmpConnectServerAuthReplyS) == 16, "NDMP_CONNECT_SERVER_AUTH_REPLY memory layout");

#define NDMP_ADDR_TYPE_MAGIC 0xC98AB89BL
/* Wrapping a lone integer in a class gives it a magic and a wire template, so it can stand as an
   object of its own, for example as an element of a list. A bare int32_t has neither. */
#define NDMP_ADDR_TYPE_DESCRIPTOR "i;"
typedef struct NdmpAddrTypeS {
    int32_t lAddrType;
} NdmpAddrTypeS;
typedef NdmpAddrTypeS *NdmpAddrTypeO;
static_assert(sizeof(NdmpAddrTypeS) == 4, "NDMP_ADDR_TYPE memory layout");

#define NDMP_AUTH_TYPE_MAGIC 0xC98ABBF0L
/* The layout is that of NdmpAddrTypeS, but the separate magic keeps the two sets of values apart:
   1 means a TCP address in the one class and text authentication in the other. */
#define NDMP_AUTH_TYPE_DESCRIPTOR "i;"
typedef struct NdmpAuthTypeS {
    int32_t lAuthType;
} NdmpAuthTypeS;
typedef NdmpAuthTypeS *NdmpAuthTypeO;
static_assert(sizeof(NdmpAuthTypeS) == 4, "NDMP_AUTH_TYPE memory layout");

#define NDMP_BUTYPE_INFO_MAGIC 0xC98ABCE6L
#define NDMP_BUTYPE_INFO_DESCRIPTOR "s;o;i;"
typedef struct NdmpButypeInfoS {
    char *pstrButypeName;
    /* ListO does not name the class of its elements, here or in the other list fields. Look the
       class up in the wire template of the row before filling or walking such a list. */
    ListO oDefaultEnv;
    int32_t ulAttrs;
} NdmpButypeInfoS;
typedef NdmpButypeInfoS *NdmpButypeInfoO;
static_assert(sizeof(NdmpButypeInfoS) == 24, "NDMP_BUTYPE_INFO memory layout");

#define NDMP_FS_INFO_MAGIC 0xC98AC19AL
/* The first integer ends at offset 4, and the three texts start at 8. The five 64-bit figures take
   offsets 32 to 71, the list follows at 72 and the status text at 80, which gives 88. */
#define NDMP_FS_INFO_DESCRIPTOR "i;s;s;s;I;I;I;I;I;o;s;"
typedef struct NdmpFsInfoS {
    /* The bits mark figures below that the sender could not supply. Test them before using a size,
       because a zero in llUsedSize does not tell an empty file system from an unknown one. */
    int32_t ulInvalid;
    char *pstrFsType;
    char *pstrFsLogicalDevice;
    char *pstrFsPhysicalDevice;
    /* Sizes and inode counts are 64 bits wide. Copying one into an int32_t loses everything above
       2147483647, which as a byte count is only 2 GB. */
    int64_t llTotalSize;
    int64_t llUsedSize;
    int64_t llAvailSize;
    int64_t llTotalInodes;
    int64_t llUsedInodes;
    ListO oFsEnv;
    char *pstrFsStatus;
} NdmpFsInfoS;
typedef NdmpFsInfoS *NdmpFsInfoO;
static_assert(sizeof(NdmpFsInfoS) == 88, "NDMP_FS_INFO memory layout");

#define NDMP_DEVICE_CAPABILITY_MAGIC 0xC98AC299L
#define NDMP_DEVICE_CAPABILITY_DESCRIPTOR "s;i;o;"
typedef struct NdmpDeviceCapabilityS {
    char *pstrDevice;
    int32_t ulAttr;
    ListO oCapability;
} NdmpDeviceCapabilityS;
typedef NdmpDeviceCapabilityS *NdmpDeviceCapabilityO;
static_assert(sizeof(NdmpDeviceCapabilityS) == 24, "NDMP_DEVICE_CAPABILITY memory layout");

#define NDMP_DEVICE_INFO_MAGIC 0xC98AC371L
/* Device data is nested: a model holds a list of capabilities, each a NdmpDeviceCapabilityS with
   one device name and another list of its own. Code that builds or releases a device reply has to
   go through these levels and not stop at the outer list. */
#define NDMP_DEVICE_INFO_DESCRIPTOR "s;o;"
typedef struct NdmpDeviceInfoS {
    char *pstrModel;
    ListO oCaplist;
} NdmpDeviceInfoS;
typedef NdmpDeviceInfoS *NdmpDeviceInfoO;
static_assert(sizeof(NdmpDeviceInfoS) == 16, "NDMP_DEVICE_INFO memory layout");

#define NDMP_CONFIG_GET_HOST_INFO_REPLY_V2_MAGIC 0xC8A893C9L
/* This form still lists the authentication types beside the host's identity.
   NdmpConfigGetHostInfoReplyS ends after the host id, and oAuthType appears in
   NdmpConfigGetServerInfoReplyS instead, so a caller working across versions has to look in a
   different reply. */
#define NDMP_CONFIG_GET_HOST_INFO_REPLY_V2_DESCRIPTOR "i;s;s;s;s;o;"
typedef struct NdmpConfigGetHostInfoReplyV2S {
    int32_t lError;
    char *pstrHostname;
    char *pstrOsType;
    char *pstrOsVers;
    char *pstrHostId;
    ListO oAuthType;
} NdmpConfigGetHostInfoReplyV2S;
typedef NdmpConfigGetHostInfoReplyV2S *NdmpConfigGetHostInfoReplyV2O;
static_assert(sizeof(NdmpConfigGetHostInfoReplyV2S) == 48, "NDMP_CONFIG_GET_HOST_INFO_REPLY_V2 memory layout");

#define NDMP_CONFIG_GET_HOST_INFO_REPLY_MAGIC 0xC98AB784L
/* The first five fields have the types and offsets of the V2 form, but the structure ends at 40
   bytes and not at 48. Reading it as the V2 class would take whatever lies behind it for a list
   pointer. */
#define NDMP_CONFIG_GET_HOST_INFO_REPLY_DESCRIPTOR "i;s;s;s;s;"
typedef struct NdmpConfigGetHostInfoReplyS {
    int32_t lError;
    char *pstrHostname;
    char *pstrOsType;
    char *pstrOsVers;
    char *pstrHostId;
} NdmpConfigGetHostInfoReplyS;
typedef NdmpConfigGetHostInfoReplyS *NdmpConfigGetHostInfoReplyO;
static_assert(sizeof(NdmpConfigGetHostInfoReplyS) == 40, "NDMP_CONFIG_GET_HOST_INFO_REPLY memory layout");

#define NDMP_CONFIG_GET_CONNECTION_TYPE_REPLY_MAGIC 0xC98AB960L
#define NDMP_CONFIG_GET_CONNECTION_TYPE_REPLY_DESCRIPTOR "i;o;"
typedef struct NdmpConfigGetConnectionTypeReplyS {
    int32_t lError;
    ListO oAddrTypes;
} NdmpConfigGetConnectionTypeReplyS;
typedef NdmpConfigGetConnectionTypeReplyS *NdmpConfigGetConnectionTypeReplyO;
static_assert(sizeof(NdmpConfigGetConnectionTypeReplyS) == 16, "NDMP_CONFIG_GET_CONNECTION_TYPE_REPLY memory layout");

#define NDMP_CONFIG_GET_AUTH_ATTR_REQUEST_MAGIC 0xC98ABA53L
#define NDMP_CONFIG_GET_AUTH_ATTR_REQUEST_DESCRIPTOR "i;"
typedef struct NdmpConfigGetAuthAttrRequestS {
    /* One type is asked about at a time. A client that wants the attributes of several schemes
       sends several requests. */
    int32_t lAuthType;
} NdmpConfigGetAuthAttrRequestS;
typedef NdmpConfigGetAuthAttrRequestS *NdmpConfigGetAuthAttrRequestO;
static_assert(sizeof(NdmpConfigGetAuthAttrRequestS) == 4, "NDMP_CONFIG_GET_AUTH_ATTR_REQUEST memory layout");

#define NDMP_CONFIG_GET_AUTH_ATTR_REPLY_MAGIC 0xC98ABAD9L
#define NDMP_CONFIG_GET_AUTH_ATTR_REPLY_DESCRIPTOR "i;i;o;"
typedef struct NdmpConfigGetAuthAttrReplyS {
    int32_t lError;
    int32_t lAuthType;
    /* The attribute is read by lAuthType just before it, in the same way as oAuthAttr of the
       server authentication request: inline bytes for MD5, a text for the framework's own scheme. */
    void *oServerAttr;
} NdmpConfigGetAuthAttrReplyS;
typedef NdmpConfigGetAuthAttrReplyS *NdmpConfigGetAuthAttrReplyO;
static_assert(sizeof(NdmpConfigGetAuthAttrReplyS) == 16, "NDMP_CONFIG_GET_AUTH_ATTR_REPLY memory layout");

#define NDMP_CONFIG_GET_SERVER_INFO_REPLY_MAGIC 0xC98ABC02L
#define NDMP_CONFIG_GET_SERVER_INFO_REPLY_DESCRIPTOR "i;s;s;s;o;"
typedef struct NdmpConfigGetServerInfoReplyS {
    int32_t lError;
    char *pstrVendorName;
    char *pstrProductName;
    char *pstrRevisionNumber;
    /* With the integer and the three texts this is the fifth field: 4 bytes, a gap of 4, then four
       pointers make 40. */
    ListO oAuthType;
} NdmpConfigGetServerInfoReplyS;
typedef NdmpConfigGetServerInfoReplyS *NdmpConfigGetServerInfoReplyO;
static_assert(sizeof(NdmpConfigGetServerInfoReplyS) == 40, "NDMP_CONFIG_GET_SERVER_INFO_REPLY memory layout");

#define NDMP_CONFIG_GET_BUTYPE_ATTR_REQUEST_MAGIC 0xC8A89550L
/* This request asks about one backup type by name and gets its attribute bits alone.
   NdmpConfigGetButypeInfoReplyS returns a list instead, and a NdmpButypeInfoS has the name, the
   attributes and the default environment together. */
#define NDMP_CONFIG_GET_BUTYPE_ATTR_REQUEST_DESCRIPTOR "s;"
typedef struct NdmpConfigGetButypeAttrRequestS {
    char *pstrName;
} NdmpConfigGetButypeAttrRequestS;
typedef NdmpConfigGetButypeAttrRequestS *NdmpConfigGetButypeAttrRequestO;
static_assert(sizeof(NdmpConfigGetButypeAttrRequestS) == 8, "NDMP_CONFIG_GET_BUTYPE_ATTR_REQUEST memory layout");

#define NDMP_CONFIG_GET_BUTYPE_ATTR_REPLY_MAGIC 0xC8A895DCL
#define NDMP_CONFIG_GET_BUTYPE_ATTR_REPLY_DESCRIPTOR "i;i;"
typedef struct NdmpConfigGetButypeAttrReplyS {
    int32_t lError;
    int32_t ulAttrs;
} NdmpConfigGetButypeAttrReplyS;
typedef NdmpConfigGetButypeAttrReplyS *NdmpConfigGetButypeAttrReplyO;
static_assert(sizeof(NdmpConfigGetButypeAttrReplyS) == 8, "NDMP_CONFIG_GET_BUTYPE_ATTR_REPLY memory layout");

#define NDMP_CONFIG_GET_BUTYPE_INFO_REPLY_MAGIC 0xC98ABDB3L
#define NDMP_CONFIG_GET_BUTYPE_INFO_REPLY_DESCRIPTOR "i;o;"
typedef struct NdmpConfigGetButypeInfoReplyS {
    int32_t lError;
    ListO oButypeInfo;
} NdmpConfigGetButypeInfoReplyS;
typedef NdmpConfigGetButypeInfoReplyS *NdmpConfigGetButypeInfoReplyO;
static_assert(sizeof(NdmpConfigGetButypeInfoReplyS) == 16, "NDMP_CONFIG_GET_BUTYPE_INFO_REPLY memory layout");

#define NDMP_CONFIG_GET_FS_INFO_REPLY_MAGIC 0xC98AC1E2L
#define NDMP_CONFIG_GET_FS_INFO_REPLY_DESCRIPTOR "i;o;"
typedef struct NdmpConfigGetFsInfoReplyS {
    int32_t lError;
    /* The file systems come as one list in a single reply. The gap of four bytes between lError
       and this pointer has no field of its own in the descriptor. */
    ListO oFsInfo;
} NdmpConfigGetFsInfoReplyS;
typedef NdmpConfigGetFsInfoReplyS *NdmpConfigGetFsInfoReplyO;
static_assert(sizeof(NdmpConfigGetFsInfoReplyS) == 16, "NDMP_CONFIG_GET_FS_INFO_REPLY memory layout");

#define NDMP_CONFIG_GET_TAPE_INFO_REPLY_MAGIC 0xC98AC3F4L
#define NDMP_CONFIG_GET_TAPE_INFO_REPLY_DESCRIPTOR "i;o;"
typedef struct NdmpConfigGetTapeInfoReplyS {
    int32_t lError;
    ListO oTapeInfo;
} NdmpConfigGetTapeInfoReplyS;
typedef NdmpConfigGetTapeInfoReplyS *NdmpConfigGetTapeInfoReplyO;
static_assert(sizeof(NdmpConfigGetTapeInfoReplyS) == 16, "NDMP_CONFIG_GET_TAPE_INFO_REPLY memory layout");

#define NDMP_CONFIG_GET_SCSI_INFO_REPLY_MAGIC 0xC98AC4C3L
/* The shape is that of the tape reply, an error and one list of devices, but with a magic of its
   own. It must not be folded into the tape class, since the magic is what tells the two device
   lists apart. */
#define NDMP_CONFIG_GET_SCSI_INFO_REPLY_DESCRIPTOR "i;o;"
typedef struct NdmpConfigGetScsiInfoReplyS {
    int32_t lError;
    ListO oScsiInfo;
} NdmpConfigGetScsiInfoReplyS;
typedef NdmpConfigGetScsiInfoReplyS *NdmpConfigGetScsiInfoReplyO;
static_assert(sizeof(NdmpConfigGetScsiInfoReplyS) == 16, "NDMP_CONFIG_GET_SCSI_INFO_REPLY memory layout");

#define NDMP_VERSION_MAGIC 0xC8A6A9C9L
/* The structure of the version, class-version and class-list bodies goes from one number, to a
   class with one version, to a class with a list of versions. They are separate classes because
   each can appear as a list element or as part of another body. */
#define NDMP_VERSION_DESCRIPTOR "i;"
typedef struct NdmpVersionS {
    int32_t ulVersion;
} NdmpVersionS;
typedef NdmpVersionS *NdmpVersionO;
static_assert(sizeof(NdmpVersionS) == 4, "NDMP_VERSION memory layout");

#define NDMP_CLASS_VERSION_MAGIC 0xC8A6A936L
/* One class and one version make a pair: the extension class of this catalogue in version 9 would
   be ulClassId 0x2050 and ulClassVersion 9. */
#define NDMP_CLASS_VERSION_DESCRIPTOR "i;i;"
typedef struct NdmpClassVersionS {
    int32_t ulClassId;
    int32_t ulClassVersion;
} NdmpClassVersionS;
typedef NdmpClassVersionS *NdmpClassVersionO;
static_assert(sizeof(NdmpClassVersionS) == 8, "NDMP_CLASS_VERSION memory layout");

#define NDMP_CLASS_LIST_MAGIC 0xC8A6AA0CL
/* One class is given once with its versions in a list. For the extension class of this catalogue
   that is the id 0x2050 with the versions 1, 2, 9 and 11, where the pair form would need four
   objects. */
#define NDMP_CLASS_LIST_DESCRIPTOR "i;o;"
typedef struct NdmpClassListS {
    int32_t ulClassId;
    ListO oClassVersions;
} NdmpClassListS;
typedef NdmpClassListS *NdmpClassListO;
static_assert(sizeof(NdmpClassListS) == 16, "NDMP_CLASS_LIST memory layout");

#define NDMP_CONFIG_GET_EXT_LIST_REPLY_MAGIC 0xC8A6AA95L
#define NDMP_CONFIG_GET_EXT_LIST_REPLY_DESCRIPTOR "i;o;"
typedef struct NdmpConfigGetExtListReplyS {
    int32_t lError;
    ListO oClassList;
} NdmpConfigGetExtListReplyS;
typedef NdmpConfigGetExtListReplyS *NdmpConfigGetExtListReplyO;
static_assert(sizeof(NdmpConfigGetExtListReplyS) == 16, "NDMP_CONFIG_GET_EXT_LIST_REPLY memory layout");

#define NDMP_CONFIG_SET_EXT_LIST_REQUEST_MAGIC 0xC8A6AC02L
#define NDMP_CONFIG_SET_EXT_LIST_REQUEST_DESCRIPTOR "o;"
typedef struct NdmpConfigSetExtListRequestS {
    /* The field has the same name as in the reply that lists the extensions, but the list type
       does not show the element class. Confirm it in the wire template before a received offer is
       passed back as a selection. */
    ListO oClassList;
} NdmpConfigSetExtListRequestS;
typedef NdmpConfigSetExtListRequestS *NdmpConfigSetExtListRequestO;
static_assert(sizeof(NdmpConfigSetExtListRequestS) == 8, "NDMP_CONFIG_SET_EXT_LIST_REQUEST memory layout");

#define NDMP_EXECUTE_CDB_REQUEST_MAGIC 0xC98AC9D6L
/* The body names no device: the command applies to whatever the connection has opened before. The
   three integers end at offset 12, the two data fields of 16 bytes start at 16 and 32, and the
   size is 48. */
#define NDMP_EXECUTE_CDB_REQUEST_DESCRIPTOR "i;i;i;d;d;"
typedef struct NdmpExecuteCdbRequestS {
    int32_t ulFlags;
    int32_t ulTimeout;
    /* In and out are seen from the sender of the command. This is the number of bytes wanted back
       from the device, while tDataOut is what goes to it, so the two lengths are unrelated. */
    int32_t ulDataInLen;
    ObjDataFieldT tCdb;
    ObjDataFieldT tDataOut;
} NdmpExecuteCdbRequestS;
typedef NdmpExecuteCdbRequestS *NdmpExecuteCdbRequestO;
static_assert(sizeof(NdmpExecuteCdbRequestS) == 48, "NDMP_EXECUTE_CDB_REQUEST memory layout");

#define NDMP_EXECUTE_CDB_REPLY_MAGIC 0xC98ACC26L
#define NDMP_EXECUTE_CDB_REPLY_DESCRIPTOR "i;i;i;d;d;"
typedef struct NdmpExecuteCdbReplyS {
    int32_t lError;
    int32_t ulStatus;
    /* It reports how much of the request's tDataOut was taken, which can be less than what was
       sent. The bytes read back are in tDataIn and carry their own length. */
    int32_t ulDataOutLen;
    ObjDataFieldT tDataIn;
    /* These are the SCSI sense bytes. They explain a failed command and are worth decoding when
       ulStatus reports a check condition. */
    ObjDataFieldT tExtSense;
} NdmpExecuteCdbReplyS;
typedef NdmpExecuteCdbReplyS *NdmpExecuteCdbReplyO;
static_assert(sizeof(NdmpExecuteCdbReplyS) == 48, "NDMP_EXECUTE_CDB_REPLY memory layout");

#define NDMP_SCSI_OPEN_REQUEST_MAGIC 0xC98AC561L
#define NDMP_SCSI_OPEN_REQUEST_DESCRIPTOR "s;"
typedef struct NdmpScsiOpenRequestS {
    char *pstrDevice;
} NdmpScsiOpenRequestS;
typedef NdmpScsiOpenRequestS *NdmpScsiOpenRequestO;
static_assert(sizeof(NdmpScsiOpenRequestS) == 8, "NDMP_SCSI_OPEN_REQUEST memory layout");

#define NDMP_SCSI_GET_STATE_REPLY_MAGIC 0xC98AC71AL
#define NDMP_SCSI_GET_STATE_REPLY_DESCRIPTOR "i;i;i;i;"
/* The structure has no pointer, so its alignment is 4 and the four integers fill exactly 16 bytes. */
typedef struct NdmpScsiGetStateReplyS {
    int32_t lError;
    int32_t lTargetController;
    int32_t lTargetId;
    int32_t lTargetLun;
} NdmpScsiGetStateReplyS;
typedef NdmpScsiGetStateReplyS *NdmpScsiGetStateReplyO;
static_assert(sizeof(NdmpScsiGetStateReplyS) == 16, "NDMP_SCSI_GET_STATE_REPLY memory layout");

#define NDMP_SCSI_SET_TARGET_REQUEST_MAGIC 0xC98AC7A0L
#define NDMP_SCSI_SET_TARGET_REQUEST_DESCRIPTOR "s;i;i;i;"
/* The pointer and the three integers end at offset 20, and the pointer's alignment rounds the size
   up to 24. The three target numbers come in the same order as in NdmpScsiGetStateReplyS, so a
   state that was read can be set again field by field. */
typedef struct NdmpScsiSetTargetRequestS {
    char *pstrDevice;
    int32_t ulTargetController;
    int32_t ulTargetId;
    int32_t lTargetLun;
} NdmpScsiSetTargetRequestS;
typedef NdmpScsiSetTargetRequestS *NdmpScsiSetTargetRequestO;
static_assert(sizeof(NdmpScsiSetTargetRequestS) == 24, "NDMP_SCSI_SET_TARGET_REQUEST memory layout");

#define NDMP_TAPE_OPEN_REQUEST_MAGIC 0xC98ACCA9L
#define NDMP_TAPE_OPEN_REQUEST_DESCRIPTOR "s;i;"
typedef struct NdmpTapeOpenRequestS {
    char *pstrDevice;
    /* This is the access wanted to the tape. The lMode of the mover classes shares the name but is
       a different set of values, the direction of a transfer, so constants must not be exchanged
       between them. */
    int32_t lMode;
} NdmpTapeOpenRequestS;
typedef NdmpTapeOpenRequestS *NdmpTapeOpenRequestO;
static_assert(sizeof(NdmpTapeOpenRequestS) == 16, "NDMP_TAPE_OPEN_REQUEST memory layout");

#define NDMP_TAPE_GET_STATE_REPLY_V2_MAGIC 0xC8A8910CL
/* Six integers end at offset 24, which is already a multiple of 8, so the two 64-bit sizes need no
   filler in this form. The later forms put a seventh integer in front of them and do. */
#define NDMP_TAPE_GET_STATE_REPLY_V2_DESCRIPTOR "i;i;i;i;i;i;I;I;"
typedef struct NdmpTapeGetStateReplyV2S {
    int32_t lError;
    int32_t ulFlags;
    int32_t ulFileNum;
    int32_t ulSoftErrors;
    int32_t ulBlockSize;
    int32_t ulBlockNo;
    int64_t llTotalSpace;
    int64_t llSpaceRemain;
} NdmpTapeGetStateReplyV2S;
typedef NdmpTapeGetStateReplyV2S *NdmpTapeGetStateReplyV2O;
static_assert(sizeof(NdmpTapeGetStateReplyV2S) == 40, "NDMP_TAPE_GET_STATE_REPLY_V2 memory layout");

#define NDMP_TAPE_GET_STATE_REPLY_V3_MAGIC 0xC98AD059L
#define NDMP_TAPE_GET_STATE_REPLY_V3_DESCRIPTOR "i;i;i;i;i;i;i;i;I;I;i;i;"
typedef struct NdmpTapeGetStateReplyV3S {
    /* The bits mark fields that the device does not support, and they stand before lError. Generic
       code must therefore not take the first integer of an arbitrary reply for its error code:
       here the error is at offset 4. */
    int32_t ulUnsupported;
    int32_t lError;
    int32_t ulFlags;
    int32_t ulFileNum;
    int32_t ulSoftErrors;
    int32_t ulBlockSize;
    int32_t ulBlockNo;
    /* Seven integers end at offset 28, and this slot fills the four bytes up to 32, where the
       64-bit sizes start. It has its own i in the descriptor and counts as field 7, so removing it
       on one side alone would shift the numbers of all later fields. */
    int32_t lSlot7; /* memory only */
    int64_t llTotalSpace;
    int64_t llSpaceRemain;
    int32_t lPartition;
    /* lPartition ends at offset 52, and the slot fills the structure up to 56, a multiple of 8.
       The compiler would pad the same bytes, but the descriptor counts them as a field. */
    int32_t lSlot11; /* memory only */
} NdmpTapeGetStateReplyV3S;
typedef NdmpTapeGetStateReplyV3S *NdmpTapeGetStateReplyV3O;
static_assert(sizeof(NdmpTapeGetStateReplyV3S) == 56, "NDMP_TAPE_GET_STATE_REPLY_V3 memory layout");

#define NDMP_TAPE_GET_STATE_REPLY_MAGIC 0xC8A6B313L
/* This is the V3 form without the partition and its filler, so it ends at 48 bytes. The fields up
   to llSpaceRemain have the same offsets in both, but the magics differ and so do the wire bodies. */
#define NDMP_TAPE_GET_STATE_REPLY_DESCRIPTOR "i;i;i;i;i;i;i;i;I;I;"
typedef struct NdmpTapeGetStateReplyS {
    int32_t ulUnsupported;
    int32_t lError;
    int32_t ulFlags;
    int32_t ulFileNum;
    int32_t ulSoftErrors;
    int32_t ulBlockSize;
    int32_t ulBlockNo;
    int32_t lSlot7; /* memory only */
    int64_t llTotalSpace;
    int64_t llSpaceRemain;
} NdmpTapeGetStateReplyS;
typedef NdmpTapeGetStateReplyS *NdmpTapeGetStateReplyO;
static_assert(sizeof(NdmpTapeGetStateReplyS) == 48, "NDMP_TAPE_GET_STATE_REPLY memory layout");

#define NDMP_TAPE_MTIO_REQUEST_MAGIC 0xC98AD123L
#define NDMP_TAPE_MTIO_REQUEST_DESCRIPTOR "i;i;"
typedef struct NdmpTapeMtioRequestS {
    int32_t lTapeOp;
    /* The count belongs to the operation in lTapeOp, for instance how many marks or records to
       move over, so a count of 0 and an operation that needs no count are different cases. */
    int32_t ulCount;
} NdmpTapeMtioRequestS;
typedef NdmpTapeMtioRequestS *NdmpTapeMtioRequestO;
static_assert(sizeof(NdmpTapeMtioRequestS) == 8, "NDMP_TAPE_MTIO_REQUEST memory layout");

#define NDMP_TAPE_MTIO_REPLY_MAGIC 0xC98AD14FL
#define NDMP_TAPE_MTIO_REPLY_DESCRIPTOR "i;i;"
typedef struct NdmpTapeMtioReplyS {
    int32_t lError;
    /* This is the part of the request's count that was not done. If 10 were asked for and 3 come
       back here, 7 were carried out; 0 means the operation ran its full length. */
    int32_t ulResidCount;
} NdmpTapeMtioReplyS;
typedef NdmpTapeMtioReplyS *NdmpTapeMtioReplyO;
static_assert(sizeof(NdmpTapeMtioReplyS) == 8, "NDMP_TAPE_MTIO_REPLY memory layout");

#define NDMP_TAPE_WRITE_REQUEST_MAGIC 0xC98AD1E3L
#define NDMP_TAPE_WRITE_REQUEST_DESCRIPTOR "d;"
typedef struct NdmpTapeWriteRequestS {
    /* ObjDataFieldT describes a block of data and takes 16 bytes in the structure, whatever the
       size of the block. Tape data is binary, so its length must come from this field and not from
       a search for a zero byte. */
    ObjDataFieldT tDataOut;
} NdmpTapeWriteRequestS;
typedef NdmpTapeWriteRequestS *NdmpTapeWriteRequestO;
static_assert(sizeof(NdmpTapeWriteRequestS) == 16, "NDMP_TAPE_WRITE_REQUEST memory layout");

#define NDMP_TAPE_WRITE_REPLY_MAGIC 0xC98AD1F0L
#define NDMP_TAPE_WRITE_REPLY_DESCRIPTOR "i;i;"
typedef struct NdmpTapeWriteReplyS {
    int32_t lError;
    /* Compare this with the length of the block that was sent, even when lError reports no
       failure, because it is what tells how many bytes reached the tape. */
    int32_t ulCount;
} NdmpTapeWriteReplyS;
typedef NdmpTapeWriteReplyS *NdmpTapeWriteReplyO;
static_assert(sizeof(NdmpTapeWriteReplyS) == 8, "NDMP_TAPE_WRITE_REPLY memory layout");

#define NDMP_TAPE_READ_REQUEST_MAGIC 0xC98AD263L
#define NDMP_TAPE_READ_REQUEST_DESCRIPTOR "i;"
typedef struct NdmpTapeReadRequestS {
    /* The number is an upper limit. How much was in fact read is told by the length of tDataIn in
       the reply. */
    int32_t ulCount;
} NdmpTapeReadRequestS;
typedef NdmpTapeReadRequestS *NdmpTapeReadRequestO;
static_assert(sizeof(NdmpTapeReadRequestS) == 4, "NDMP_TAPE_READ_REQUEST memory layout");

#define NDMP_TAPE_READ_REPLY_MAGIC 0xC98EDB70L
#define NDMP_TAPE_READ_REPLY_DESCRIPTOR "i;d;"
typedef struct NdmpTapeReadReplyS {
    int32_t lError;
    /* The data field needs 8-byte alignment, so it starts at offset 8 and the size is 8 + 16 = 24.
       The four bytes after lError are plain compiler padding, without a slot in the descriptor. */
    ObjDataFieldT tDataIn;
} NdmpTapeReadReplyS;
typedef NdmpTapeReadReplyS *NdmpTapeReadReplyO;
static_assert(sizeof(NdmpTapeReadReplyS) == 24, "NDMP_TAPE_READ_REPLY memory layout");

#define NDMP_TCP_ADDRESS_V2_MAGIC 0xC98AD3C6L
#define NDMP_TCP_ADDRESS_V2_DESCRIPTOR "i;i;"
typedef struct NdmpTcpAddressV2S {
    /* Four bytes have room for an IPv4 address only. An address with its top bit set is negative
       in this int32_t, so a test for "greater than zero" does not tell whether an address was
       given. */
    int32_t ulIpAddr;
    int32_t ulPort;
} NdmpTcpAddressV2S;
typedef NdmpTcpAddressV2S *NdmpTcpAddressV2O;
static_assert(sizeof(NdmpTcpAddressV2S) == 8, "NDMP_TCP_ADDRESS_V2 memory layout");

#define NDMP_TCP_ADDRESS_MAGIC 0xC8A6B42FL
#define NDMP_TCP_ADDRESS_DESCRIPTOR "i;i;o;"
typedef struct NdmpTcpAddressS {
    int32_t ulIpAddr;
    int32_t ulPort;
    /* The list is what sets this class apart from NdmpTcpAddressV2S. It raises the size from 8 to
       16 bytes, so one class cannot be read through a pointer to the other. */
    ListO oAddrEnv;
} NdmpTcpAddressS;
typedef NdmpTcpAddressS *NdmpTcpAddressO;
static_assert(sizeof(NdmpTcpAddressS) == 16, "NDMP_TCP_ADDRESS memory layout");

#define NDMP_FC_ADDRESS_MAGIC 0xC98AD41BL
#define NDMP_FC_ADDRESS_DESCRIPTOR "i;"
typedef struct NdmpFcAddressS {
    int32_t ulLoopId;
} NdmpFcAddressS;
typedef NdmpFcAddressS *NdmpFcAddressO;
static_assert(sizeof(NdmpFcAddressS) == 4, "NDMP_FC_ADDRESS memory layout");

#define NDMP_IPC_ADDRESS_MAGIC 0xC98AD4AFL
#define NDMP_IPC_ADDRESS_DESCRIPTOR "d;"
typedef struct NdmpIpcAddressS {
    /* The communication data is handed on as a counted block. Nothing declared here gives it an
       inner format, so the receiver must not assume one from its length. */
    ObjDataFieldT tCommData;
} NdmpIpcAddressS;
typedef NdmpIpcAddressS *NdmpIpcAddressO;
static_assert(sizeof(NdmpIpcAddressS) == 16, "NDMP_IPC_ADDRESS memory layout");

#define NDMP_ADDRESS_V2_MAGIC 0xC98AD4E3L
#define NDMP_ADDRESS_V2_DESCRIPTOR "i;o;"
typedef struct NdmpAddressV2S {
    int32_t lAddrType;
    /* lAddrType says which address class this leads to. No class of this header describes a local
       address, so for NDMP_ADDR_LOCAL there is nothing here to follow. */
    void *oAddress;
} NdmpAddressV2S;
typedef NdmpAddressV2S *NdmpAddressV2O;
static_assert(sizeof(NdmpAddressV2S) == 16, "NDMP_ADDRESS_V2 memory layout");

#define NDMP_ADDRESS_MAGIC 0xC8A6B4CEL
/* Both address classes have the same two fields and the same size, but their magics differ, and
   they belong with different TCP classes, with and without an environment list. Typed fields keep
   NdmpAddressO and NdmpAddressV2O apart; the untyped oAddress inside does not. */
#define NDMP_ADDRESS_DESCRIPTOR "i;o;"
typedef struct NdmpAddressS {
    int32_t lAddrType;
    void *oAddress;
} NdmpAddressS;
typedef NdmpAddressS *NdmpAddressO;
static_assert(sizeof(NdmpAddressS) == 16, "NDMP_ADDRESS memory layout");

#define NDMP_MOVER_GET_STATE_REPLY_V2_MAGIC 0xC8A8B2CBL
/* Six integers and five 64-bit counters give 24 + 40 = 64 bytes with no filler. The form has no
   address of the data connection, which the two later ones append. */
#define NDMP_MOVER_GET_STATE_REPLY_V2_DESCRIPTOR "i;i;i;i;i;i;I;I;I;I;I;"
typedef struct NdmpMoverGetStateReplyV2S {
    int32_t lError;
    int32_t lState;
    int32_t lPauseReason;
    int32_t lHaltReason;
    int32_t ulRecordSize;
    int32_t ulRecordNum;
    int64_t llDataWritten;
    int64_t llSeekPosition;
    int64_t llBytesLeftToRead;
    int64_t llWindowOffset;
    int64_t llWindowLength;
} NdmpMoverGetStateReplyV2S;
typedef NdmpMoverGetStateReplyV2S *NdmpMoverGetStateReplyV2O;
static_assert(sizeof(NdmpMoverGetStateReplyV2S) == 64, "NDMP_MOVER_GET_STATE_REPLY_V2 memory layout");

#define NDMP_MOVER_GET_STATE_REPLY_V3_MAGIC 0xC98AD7D6L
#define NDMP_MOVER_GET_STATE_REPLY_V3_DESCRIPTOR "i;i;i;i;i;i;I;I;I;I;I;o;i;"
typedef struct NdmpMoverGetStateReplyV3S {
    int32_t lError;
    int32_t lState;
    int32_t lPauseReason;
    int32_t lHaltReason;
    int32_t ulRecordSize;
    int32_t ulRecordNum;
    int64_t llDataWritten;
    int64_t llSeekPosition;
    int64_t llBytesLeftToRead;
    int64_t llWindowOffset;
    int64_t llWindowLength;
    /* The older address class is used here, so the environment list of NdmpTcpAddressS is not to
       be expected behind it. The pointer is at offset 64, right after the last counter. */
    NdmpAddressV2O oDataConnectionAddr;
    /* The address pointer ends at offset 72. This slot starts there, and the structure is rounded
       up to 80, so the last four bytes are padding that not even the descriptor names. */
    int32_t lSlot12; /* memory only */
} NdmpMoverGetStateReplyV3S;
typedef NdmpMoverGetStateReplyV3S *NdmpMoverGetStateReplyV3O;
static_assert(sizeof(NdmpMoverGetStateReplyV3S) == 80, "NDMP_MOVER_GET_STATE_REPLY_V3 memory layout");

#define NDMP_MOVER_GET_STATE_REPLY_MAGIC 0xC8A6B8E0L
#define NDMP_MOVER_GET_STATE_REPLY_DESCRIPTOR "i;i;i;i;i;i;i;i;I;I;I;I;I;o;i;"
/* The mode is inserted after the error, which moves lState from offset 4 to 8 and the later
   integers along with it. llBytesMoved takes the place that llDataWritten has in the older forms.
   Code for both versions has to work by field name and class and cannot share offsets. */
typedef struct NdmpMoverGetStateReplyS {
    int32_t lError;
    int32_t lMode;
    int32_t lState;
    int32_t lPauseReason;
    int32_t lHaltReason;
    int32_t ulRecordSize;
    int32_t ulRecordNum;
    /* With the mode there are seven integers, ending at offset 28, so a filler is needed before
       the counters at 32. The V3 form has six and needs none at this place. */
    int32_t lSlot7; /* memory only */
    int64_t llBytesMoved;
    int64_t llSeekPosition;
    int64_t llBytesLeftToRead;
    int64_t llWindowOffset;
    int64_t llWindowLength;
    NdmpAddressO oDataConnectionAddr;
    int32_t lSlot14; /* memory only */
} NdmpMoverGetStateReplyS;
typedef NdmpMoverGetStateReplyS *NdmpMoverGetStateReplyO;
static_assert(sizeof(NdmpMoverGetStateReplyS) == 88, "NDMP_MOVER_GET_STATE_REPLY memory layout");

#define NDMP_MOVER_LISTEN_REQUEST_MAGIC 0xC98AD869L
#define NDMP_MOVER_LISTEN_REQUEST_DESCRIPTOR "i;i;"
typedef struct NdmpMoverListenRequestS {
    /* The mover is told the direction of the transfer before it listens. NdmpDataListenRequestS
       has no such field and consists of the address type alone. */
    int32_t lMode;
    int32_t lAddrType;
} NdmpMoverListenRequestS;
typedef NdmpMoverListenRequestS *NdmpMoverListenRequestO;
static_assert(sizeof(NdmpMoverListenRequestS) == 8, "NDMP_MOVER_LISTEN_REQUEST memory layout");

#define NDMP_MOVER_LISTEN_REPLY_V2_MAGIC 0xC98EDBA0L
/* The reply brings the address at which the mover waits, and the other end of the data connection
   is then given it. The address is of the older class, so it fits the V3 connect bodies directly. */
#define NDMP_MOVER_LISTEN_REPLY_V2_DESCRIPTOR "i;o;"
typedef struct NdmpMoverListenReplyV2S {
    int32_t lError;
    NdmpAddressV2O oConnectAddr;
} NdmpMoverListenReplyV2S;
typedef NdmpMoverListenReplyV2S *NdmpMoverListenReplyV2O;
static_assert(sizeof(NdmpMoverListenReplyV2S) == 16, "NDMP_MOVER_LISTEN_REPLY_V2 memory layout");

#define NDMP_MOVER_LISTEN_REPLY_MAGIC 0xC8A6B906L
/* Size and field order equal the V2 form. The difference is the class behind oConnectAddr, so
   choosing the wrong magic shows up in the decoded address and not in the layout. */
#define NDMP_MOVER_LISTEN_REPLY_DESCRIPTOR "i;o;"
typedef struct NdmpMoverListenReplyS {
    int32_t lError;
    NdmpAddressO oConnectAddr;
} NdmpMoverListenReplyS;
typedef NdmpMoverListenReplyS *NdmpMoverListenReplyO;
static_assert(sizeof(NdmpMoverListenReplyS) == 16, "NDMP_MOVER_LISTEN_REPLY memory layout");

#define NDMP_MOVER_CONNECT_REQUEST_V3_MAGIC 0xC98AD90CL
/* The mode comes before the address, and the pointer after it starts at offset 8. The address must
   be a NdmpAddressV2S; the unsuffixed class takes the newer one. */
#define NDMP_MOVER_CONNECT_REQUEST_V3_DESCRIPTOR "i;o;"
typedef struct NdmpMoverConnectRequestV3S {
    int32_t lMode;
    NdmpAddressV2O oAddr;
} NdmpMoverConnectRequestV3S;
typedef NdmpMoverConnectRequestV3S *NdmpMoverConnectRequestV3O;
static_assert(sizeof(NdmpMoverConnectRequestV3S) == 16, "NDMP_MOVER_CONNECT_REQUEST_V3 memory layout");

#define NDMP_MOVER_CONNECT_REQUEST_MAGIC 0xC8A6B9B8L
/* It matches the V3 form except for the address class. An address taken from NdmpMoverListenReplyS
   or NdmpDataListenReplyS has the type needed here. */
#define NDMP_MOVER_CONNECT_REQUEST_DESCRIPTOR "i;o;"
typedef struct NdmpMoverConnectRequestS {
    int32_t lMode;
    NdmpAddressO oAddr;
} NdmpMoverConnectRequestS;
typedef NdmpMoverConnectRequestS *NdmpMoverConnectRequestO;
static_assert(sizeof(NdmpMoverConnectRequestS) == 16, "NDMP_MOVER_CONNECT_REQUEST memory layout");

#define NDMP_MOVER_SET_RECORD_SIZE_REQUEST_MAGIC 0xC98AD942L
#define NDMP_MOVER_SET_RECORD_SIZE_REQUEST_DESCRIPTOR "i;"
typedef struct NdmpMoverSetRecordSizeRequestS {
    /* The length is a 32-bit byte count, like ulRecordSize in the mover's state reply, where the
       value in force can be read back. */
    int32_t ulLen;
} NdmpMoverSetRecordSizeRequestS;
typedef NdmpMoverSetRecordSizeRequestS *NdmpMoverSetRecordSizeRequestO;
static_assert(sizeof(NdmpMoverSetRecordSizeRequestS) == 4, "NDMP_MOVER_SET_RECORD_SIZE_REQUEST memory layout");

#define NDMP_MOVER_SET_WINDOW_REQUEST_MAGIC 0xC98ADA86L
/* Offset and length describe one range of the stream. An offset of 1048576 with a length of 65536
   covers bytes 1048576 to 1114111, so the next window starts at 1114112. */
#define NDMP_MOVER_SET_WINDOW_REQUEST_DESCRIPTOR "I;I;"
typedef struct NdmpMoverSetWindowRequestS {
    int64_t llOffset;
    int64_t llLength;
} NdmpMoverSetWindowRequestS;
typedef NdmpMoverSetWindowRequestS *NdmpMoverSetWindowRequestO;
static_assert(sizeof(NdmpMoverSetWindowRequestS) == 16, "NDMP_MOVER_SET_WINDOW_REQUEST memory layout");

#define NDMP_MOVER_READ_REQUEST_MAGIC 0xC98ADCCDL
/* The fields equal those of the window request, but the class is separate because the meaning is:
   the window bounds the range that the tape side serves, and a read asks for data to be moved. */
#define NDMP_MOVER_READ_REQUEST_DESCRIPTOR "I;I;"
typedef struct NdmpMoverReadRequestS {
    int64_t llOffset;
    int64_t llLength;
} NdmpMoverReadRequestS;
typedef NdmpMoverReadRequestS *NdmpMoverReadRequestO;
static_assert(sizeof(NdmpMoverReadRequestS) == 16, "NDMP_MOVER_READ_REQUEST memory layout");

#define NDMP_NAME_V2_MAGIC 0xC8A8B11BL
#define NDMP_NAME_V2_DESCRIPTOR "s;s;i;i;I;"
typedef struct NdmpNameV2S {
    char *pstrName;
    char *pstrDest;
    int32_t ulSsid;
    /* Two pointers and one integer end at offset 20. The slot fills up to 24, so llFhInfo starts
       on a multiple of 8 and the structure ends at 32. */
    int32_t lSlot3; /* memory only */
    /* This is the value that the file-history posts gave for the file. A recover request hands it
       back so that the data server can find the file in the stream, so store it unchanged and with
       all 64 bits. */
    int64_t llFhInfo;
} NdmpNameV2S;
typedef NdmpNameV2S *NdmpNameV2O;
static_assert(sizeof(NdmpNameV2S) == 32, "NDMP_NAME_V2 memory layout");

#define NDMP_NAME_MAGIC 0xC98AE122L
/* Four pointers end at offset 32, so the two 64-bit fields follow without filler. Against the V2
   form the single destination has become a directory and a name, and the node number has been
   added, so old entries must be converted field by field. */
#define NDMP_NAME_DESCRIPTOR "s;s;s;s;I;I;"
typedef struct NdmpNameS {
    char *pstrOriginalPath;
    char *pstrDestinationDir;
    char *pstrName;
    char *pstrOtherName;
    int64_t llNode;
    int64_t llFhInfo;
} NdmpNameS;
typedef NdmpNameS *NdmpNameO;
static_assert(sizeof(NdmpNameS) == 48, "NDMP_NAME memory layout");

#define NDMP_DATA_GET_STATE_REPLY_V2_MAGIC 0xC8A898D3L
/* ulEstTimeRemain is at offset 32 and the address pointer at 40. The gap between them is compiler
   padding without a slot, so the field after field 6 is field 7. */
#define NDMP_DATA_GET_STATE_REPLY_V2_DESCRIPTOR "i;i;i;i;I;I;i;o;I;I;"
typedef struct NdmpDataGetStateReplyV2S {
    int32_t lError;
    int32_t lOperation;
    int32_t lState;
    int32_t lHaltReason;
    int64_t llBytesProcessed;
    int64_t llEstBytesRemain;
    /* The estimate is a 32-bit value between 64-bit ones. A change to its width would leave the
       size at 64, because the padding behind it would take up the difference, so the size check
       would not report it. */
    int32_t ulEstTimeRemain;
    NdmpAddressV2O oMoverAddr;
    int64_t llReadOffset;
    int64_t llReadLength;
} NdmpDataGetStateReplyV2S;
typedef NdmpDataGetStateReplyV2S *NdmpDataGetStateReplyV2O;
static_assert(sizeof(NdmpDataGetStateReplyV2S) == 64, "NDMP_DATA_GET_STATE_REPLY_V2 memory layout");

#define NDMP_DATA_GET_STATE_REPLY_V3_MAGIC 0xC98ADEEEL
#define NDMP_DATA_GET_STATE_REPLY_V3_DESCRIPTOR "i;i;i;i;i;i;I;I;i;o;I;I;"
typedef struct NdmpDataGetStateReplyV3S {
    /* The unsupported bits come first here as well, and the error moves to offset 4. This is one
       of the differences from the V2 form, where lError leads. */
    int32_t ulUnsupported;
    int32_t lError;
    int32_t lOperation;
    int32_t lState;
    int32_t lHaltReason;
    /* Five integers end at offset 20, and this slot fills up to 24 for the two 64-bit counters. In
       the V2 form four integers end at 16 and no filler is needed. */
    int32_t lSlot5; /* memory only */
    int64_t llBytesProcessed;
    int64_t llEstBytesRemain;
    int32_t ulEstTimeRemain;
    NdmpAddressV2O oDataConnectionAddr;
    int64_t llReadOffset;
    int64_t llReadLength;
} NdmpDataGetStateReplyV3S;
typedef NdmpDataGetStateReplyV3S *NdmpDataGetStateReplyV3O;
static_assert(sizeof(NdmpDataGetStateReplyV3S) == 72, "NDMP_DATA_GET_STATE_REPLY_V3 memory layout");

#define NDMP_DATA_GET_STATE_REPLY_MAGIC 0xC8A6B793L
/* The descriptor is letter for letter that of the V3 form; the class behind the address pointer is
   what changes. A descriptor therefore does not identify a class, and lookups have to go by the
   magic. */
#define NDMP_DATA_GET_STATE_REPLY_DESCRIPTOR "i;i;i;i;i;i;I;I;i;o;I;I;"
typedef struct NdmpDataGetStateReplyS {
    int32_t ulUnsupported;
    int32_t lError;
    int32_t lOperation;
    int32_t lState;
    int32_t lHaltReason;
    int32_t lSlot5; /* memory only */
    int64_t llBytesProcessed;
    int64_t llEstBytesRemain;
    int32_t ulEstTimeRemain;
    NdmpAddressO oDataConnectionAddr;
    int64_t llReadOffset;
    int64_t llReadLength;
} NdmpDataGetStateReplyS;
typedef NdmpDataGetStateReplyS *NdmpDataGetStateReplyO;
static_assert(sizeof(NdmpDataGetStateReplyS) == 72, "NDMP_DATA_GET_STATE_REPLY memory layout");

#define NDMP_DATA_START_BACKUP_REQUEST_V2_MAGIC 0xC8A8B0BBL
/* This form carries the mover's address in the request itself. NdmpDataStartBackupRequestS has
   none, because there the data connection is set up beforehand with the data listen or connect
   messages. */
#define NDMP_DATA_START_BACKUP_REQUEST_V2_DESCRIPTOR "o;s;o;"
typedef struct NdmpDataStartBackupRequestV2S {
    NdmpAddressV2O oMover;
    char *pstrBuType;
    ListO oEnv;
} NdmpDataStartBackupRequestV2S;
typedef NdmpDataStartBackupRequestV2S *NdmpDataStartBackupRequestV2O;
static_assert(sizeof(NdmpDataStartBackupRequestV2S) == 24, "NDMP_DATA_START_BACKUP_REQUEST_V2 memory layout");

#define NDMP_DATA_START_BACKUP_REQUEST_MAGIC 0xC98AE05CL
/* Nothing in the body says where the data goes, so the connection has to exist before the request
   is sent. */
#define NDMP_DATA_START_BACKUP_REQUEST_DESCRIPTOR "s;o;"
typedef struct NdmpDataStartBackupRequestS {
    char *pstrButypeName;
    ListO oEnv;
} NdmpDataStartBackupRequestS;
typedef NdmpDataStartBackupRequestS *NdmpDataStartBackupRequestO;
static_assert(sizeof(NdmpDataStartBackupRequestS) == 16, "NDMP_DATA_START_BACKUP_REQUEST memory layout");

#define NDMP_DATA_START_RECOVER_REQUEST_V2_MAGIC 0xC8A8B159L
/* The two lists stand next to each other and have the same C type. If oEnv and oNlist change
   places, the compiler, the size check and the descriptor all stay content. The backup type comes
   last here, while it stands before the environment in the backup request. */
#define NDMP_DATA_START_RECOVER_REQUEST_V2_DESCRIPTOR "o;o;o;s;"
typedef struct NdmpDataStartRecoverRequestV2S {
    NdmpAddressV2O oMover;
    ListO oEnv;
    ListO oNlist;
    char *pstrButype;
} NdmpDataStartRecoverRequestV2S;
typedef NdmpDataStartRecoverRequestV2S *NdmpDataStartRecoverRequestV2O;
static_assert(sizeof(NdmpDataStartRecoverRequestV2S) == 32, "NDMP_DATA_START_RECOVER_REQUEST_V2 memory layout");

#define NDMP_DATA_START_RECOVER_REQUEST_MAGIC 0xC98AE1B6L
/* The same holds for this form: environment first, then the list of names. Only the mover's
   address is gone, as in the backup request. */
#define NDMP_DATA_START_RECOVER_REQUEST_DESCRIPTOR "o;o;s;"
typedef struct NdmpDataStartRecoverRequestS {
    ListO oEnv;
    ListO oNlist;
    char *pstrButypeName;
} NdmpDataStartRecoverRequestS;
typedef NdmpDataStartRecoverRequestS *NdmpDataStartRecoverRequestO;
static_assert(sizeof(NdmpDataStartRecoverRequestS) == 24, "NDMP_DATA_START_RECOVER_REQUEST memory layout");

#define NDMP_DATA_GET_ENV_REPLY_MAGIC 0xC98AE204L
#define NDMP_DATA_GET_ENV_REPLY_DESCRIPTOR "i;o;"
typedef struct NdmpDataGetEnvReplyS {
    int32_t lError;
    /* The environment as it stands after a backup is read here and given back in oEnv of a later
       recover request, so a client has to keep it with its record of the backup. */
    ListO oEnv;
} NdmpDataGetEnvReplyS;
typedef NdmpDataGetEnvReplyS *NdmpDataGetEnvReplyO;
static_assert(sizeof(NdmpDataGetEnvReplyS) == 16, "NDMP_DATA_GET_ENV_REPLY memory layout");

#define NDMP_DATA_LISTEN_REQUEST_MAGIC 0xC98AE32AL
#define NDMP_DATA_LISTEN_REQUEST_DESCRIPTOR "i;"
typedef struct NdmpDataListenRequestS {
    int32_t lAddrType;
} NdmpDataListenRequestS;
typedef NdmpDataListenRequestS *NdmpDataListenRequestO;
static_assert(sizeof(NdmpDataListenRequestS) == 4, "NDMP_DATA_LISTEN_REQUEST memory layout");

#define NDMP_DATA_LISTEN_REPLY_V3_MAGIC 0xC98EDCEAL
/* The address field has a different name in this form than in NdmpDataListenReplyS, though its
   position and size are the same. Code written against both needs the two names as well as the two
   address classes. */
#define NDMP_DATA_LISTEN_REPLY_V3_DESCRIPTOR "i;o;"
typedef struct NdmpDataListenReplyV3S {
    int32_t lError;
    NdmpAddressV2O oDataConnectionAddr;
} NdmpDataListenReplyV3S;
typedef NdmpDataListenReplyV3S *NdmpDataListenReplyV3O;
static_assert(sizeof(NdmpDataListenReplyV3S) == 16, "NDMP_DATA_LISTEN_REPLY_V3 memory layout");

#define NDMP_DATA_LISTEN_REPLY_MAGIC 0xC8A6B7DAL
#define NDMP_DATA_LISTEN_REPLY_DESCRIPTOR "i;o;"
typedef struct NdmpDataListenReplyS {
    int32_t lError;
    NdmpAddressO oConnectAddr;
} NdmpDataListenReplyS;
typedef NdmpDataListenReplyS *NdmpDataListenReplyO;
static_assert(sizeof(NdmpDataListenReplyS) == 16, "NDMP_DATA_LISTEN_REPLY memory layout");

#define NDMP_DATA_CONNECT_REQUEST_V3_MAGIC 0xC98AE3DFL
/* Unlike the mover's connect request there is no mode, so the address pointer is the only field
   and the size is 8. */
#define NDMP_DATA_CONNECT_REQUEST_V3_DESCRIPTOR "o;"
typedef struct NdmpDataConnectRequestV3S {
    NdmpAddressV2O oAddr;
} NdmpDataConnectRequestV3S;
typedef NdmpDataConnectRequestV3S *NdmpDataConnectRequestV3O;
static_assert(sizeof(NdmpDataConnectRequestV3S) == 8, "NDMP_DATA_CONNECT_REQUEST_V3 memory layout");

#define NDMP_DATA_CONNECT_REQUEST_MAGIC 0xC8A6B8ABL
/* It takes the address class without suffix, so an address received in a NdmpMoverListenReplyS can
   be given to the data side without conversion. */
#define NDMP_DATA_CONNECT_REQUEST_DESCRIPTOR "o;"
typedef struct NdmpDataConnectRequestS {
    NdmpAddressO oAddr;
} NdmpDataConnectRequestS;
typedef NdmpDataConnectRequestS *NdmpDataConnectRequestO;
static_assert(sizeof(NdmpDataConnectRequestS) == 8, "NDMP_DATA_CONNECT_REQUEST memory layout");

#define NDMP_NOTIFY_DATA_HALTED_POST_V2_MAGIC 0xC98AE441L
/* The text makes the reason readable for a person, but decisions should rest on lReason, since the
   unsuffixed form has no text at all. */
#define NDMP_NOTIFY_DATA_HALTED_POST_V2_DESCRIPTOR "i;s;"
typedef struct NdmpNotifyDataHaltedPostV2S {
    int32_t lReason;
    char *pstrTextReason;
} NdmpNotifyDataHaltedPostV2S;
typedef NdmpNotifyDataHaltedPostV2S *NdmpNotifyDataHaltedPostV2O;
static_assert(sizeof(NdmpNotifyDataHaltedPostV2S) == 16, "NDMP_NOTIFY_DATA_HALTED_POST_V2 memory layout");

#define NDMP_NOTIFY_DATA_HALTED_POST_MAGIC 0xC8C9006FL
/* Without the text the structure has no pointer left and shrinks from 16 bytes to 4. Code that
   logs the reason for both forms must not look for a text behind this one. */
#define NDMP_NOTIFY_DATA_HALTED_POST_DESCRIPTOR "i;"
typedef struct NdmpNotifyDataHaltedPostS {
    int32_t lReason;
} NdmpNotifyDataHaltedPostS;
typedef NdmpNotifyDataHaltedPostS *NdmpNotifyDataHaltedPostO;
static_assert(sizeof(NdmpNotifyDataHaltedPostS) == 4, "NDMP_NOTIFY_DATA_HALTED_POST memory layout");

#define NDMP_NOTIFY_CONNECTED_POST_MAGIC 0xC98AE4E6L
/* This post opens the conversation: the server sends it on a new connection, and the client reads
   the reason and the version before it asks to open the protocol. */
#define NDMP_NOTIFY_CONNECTED_POST_DESCRIPTOR "i;i;s;"
typedef struct NdmpNotifyConnectedPostS {
    int32_t lReason;
    int32_t ulProtocolVersion;
    char *pstrText;
} NdmpNotifyConnectedPostS;
typedef NdmpNotifyConnectedPostS *NdmpNotifyConnectedPostO;
static_assert(sizeof(NdmpNotifyConnectedPostS) == 16, "NDMP_NOTIFY_CONNECTED_POST memory layout");

#define NDMP_NOTIFY_MOVER_PAUSED_POST_MAGIC 0xC98AE552L
#define NDMP_NOTIFY_MOVER_PAUSED_POST_DESCRIPTOR "i;i;I;"
typedef struct NdmpNotifyMoverPausedPostS {
    int32_t lReason;
    /* One integer is followed by a 64-bit position, which must start at offset 8, so the four
       bytes between them are given a slot. */
    int32_t lSlot1; /* memory only */
    /* When the mover pauses because data outside its window is wanted, this is the stream position
       it needs next, and the new window has to include it. */
    int64_t llSeekPosition;
} NdmpNotifyMoverPausedPostS;
typedef NdmpNotifyMoverPausedPostS *NdmpNotifyMoverPausedPostO;
static_assert(sizeof(NdmpNotifyMoverPausedPostS) == 16, "NDMP_NOTIFY_MOVER_PAUSED_POST memory layout");

#define NDMP_NOTIFY_MOVER_HALTED_POST_V2_MAGIC 0xC98AE584L
/* The two mover-halted classes repeat the layouts of the two data-halted ones. The class magic,
   like the message code, tells which side has stopped, so they are not to be merged. */
#define NDMP_NOTIFY_MOVER_HALTED_POST_V2_DESCRIPTOR "i;s;"
typedef struct NdmpNotifyMoverHaltedPostV2S {
    int32_t lReason;
    char *pstrTextReason;
} NdmpNotifyMoverHaltedPostV2S;
typedef NdmpNotifyMoverHaltedPostV2S *NdmpNotifyMoverHaltedPostV2O;
static_assert(sizeof(NdmpNotifyMoverHaltedPostV2S) == 16, "NDMP_NOTIFY_MOVER_HALTED_POST_V2 memory layout");

#define NDMP_NOTIFY_MOVER_HALTED_POST_MAGIC 0xC8C8FE80L
/* As on the data side, this form is reduced to the reason, and its 4 bytes hold no pointer to a
   text. */
#define NDMP_NOTIFY_MOVER_HALTED_POST_DESCRIPTOR "i;"
typedef struct NdmpNotifyMoverHaltedPostS {
    int32_t lReason;
} NdmpNotifyMoverHaltedPostS;
typedef NdmpNotifyMoverHaltedPostS *NdmpNotifyMoverHaltedPostO;
static_assert(sizeof(NdmpNotifyMoverHaltedPostS) == 4, "NDMP_NOTIFY_MOVER_HALTED_POST memory layout");

#define NDMP_NOTIFY_DATA_READ_POST_MAGIC 0xC98AE5DCL
/* The post asks for a range of the stream that the data side wants to read, in the same offset and
   length form as the mover's window and read requests. */
#define NDMP_NOTIFY_DATA_READ_POST_DESCRIPTOR "I;I;"
typedef struct NdmpNotifyDataReadPostS {
    int64_t llOffset;
    int64_t llLength;
} NdmpNotifyDataReadPostS;
typedef NdmpNotifyDataReadPostS *NdmpNotifyDataReadPostO;
static_assert(sizeof(NdmpNotifyDataReadPostS) == 16, "NDMP_NOTIFY_DATA_READ_POST memory layout");

#define NDMP_LOG_LOG_POST_MAGIC 0xC8A8B504L
/* This form has neither a type nor a message id, so a receiver that files entries by severity has
   to assign one itself. */
#define NDMP_LOG_LOG_POST_DESCRIPTOR "s;"
typedef struct NdmpLogLogPostS {
    char *pstrEntry;
} NdmpLogLogPostS;
typedef NdmpLogLogPostS *NdmpLogLogPostO;
static_assert(sizeof(NdmpLogLogPostS) == 8, "NDMP_LOG_LOG_POST memory layout");

#define NDMP_LOG_DEBUG_POST_MAGIC 0xC8A8B55AL
/* The level is specific to debug text and is not one of the NDMP_LOG_TYPE values, so it cannot be
   copied into an lLogType field. */
#define NDMP_LOG_DEBUG_POST_DESCRIPTOR "i;s;"
typedef struct NdmpLogDebugPostS {
    int32_t lLevel;
    char *pstrMessage;
} NdmpLogDebugPostS;
typedef NdmpLogDebugPostS *NdmpLogDebugPostO;
static_assert(sizeof(NdmpLogDebugPostS) == 16, "NDMP_LOG_DEBUG_POST memory layout");

#define NDMP_LOG_MESSAGE_POST_V3_MAGIC 0xC98AE64FL
/* One class with a type replaces the separate log and debug bodies. The two integers fill the 8
   bytes before the text pointer without a gap. */
#define NDMP_LOG_MESSAGE_POST_V3_DESCRIPTOR "i;i;s;"
typedef struct NdmpLogMessagePostV3S {
    int32_t lLogType;
    int32_t ulMessageId;
    char *pstrEntry;
} NdmpLogMessagePostV3S;
typedef NdmpLogMessagePostV3S *NdmpLogMessagePostV3O;
static_assert(sizeof(NdmpLogMessagePostV3S) == 16, "NDMP_LOG_MESSAGE_POST_V3 memory layout");

#define NDMP_LOG_MESSAGE_POST_MAGIC 0xC8B700C1L
#define NDMP_LOG_MESSAGE_POST_DESCRIPTOR "i;i;s;i;i;"
typedef struct NdmpLogMessagePostS {
    int32_t lLogType;
    int32_t ulMessageId;
    char *pstrEntry;
    /* This says whether the sequence number after it means anything. Test it first, because no
       value of the sequence is set aside here to mark "none". */
    int32_t lAssociatedMessageValid;
    /* With the flag set, this ties the entry to the message that caused it by that message's
       sequence number. It is a sequence and not a message code, so it cannot be looked up in the
       message tables. */
    int32_t ulAssociatedMessageSequence;
} NdmpLogMessagePostS;
typedef NdmpLogMessagePostS *NdmpLogMessagePostO;
static_assert(sizeof(NdmpLogMessagePostS) == 24, "NDMP_LOG_MESSAGE_POST memory layout");

#define NDMP_LOG_FILE_POST_V2_MAGIC 0xC8A8B59FL
/* The name and two integers fill 16 bytes exactly. NdmpLogFilePostS drops ulSsid and is still 16
   bytes, four of them padding, so the size check cannot tell the two apart. */
#define NDMP_LOG_FILE_POST_V2_DESCRIPTOR "s;i;i;"
typedef struct NdmpLogFilePostV2S {
    char *pstrName;
    int32_t ulSsid;
    int32_t lError;
} NdmpLogFilePostV2S;
typedef NdmpLogFilePostV2S *NdmpLogFilePostV2O;
static_assert(sizeof(NdmpLogFilePostV2S) == 16, "NDMP_LOG_FILE_POST_V2 memory layout");

#define NDMP_LOG_FILE_POST_MAGIC 0xC98EEBCFL
#define NDMP_LOG_FILE_POST_DESCRIPTOR "s;i;"
typedef struct NdmpLogFilePostS {
    char *pstrName;
    int32_t lError;
} NdmpLogFilePostS;
typedef NdmpLogFilePostS *NdmpLogFilePostO;
static_assert(sizeof(NdmpLogFilePostS) == 16, "NDMP_LOG_FILE_POST memory layout");

#define NDMP_PATH_MAGIC 0xC98AE75FL
/* The single text is wrapped in a class so that it can be the target of the untyped oName in
   NdmpFileNameS, just as the two-text NT form can. */
#define NDMP_PATH_DESCRIPTOR "s;"
typedef struct NdmpPathS {
    char *pstrPath;
} NdmpPathS;
typedef NdmpPathS *NdmpPathO;
static_assert(sizeof(NdmpPathS) == 8, "NDMP_PATH memory layout");

#define NDMP_NT_PATH_MAGIC 0xC98AE78CL
/* Long and short names are two pointers in a fixed order. Since both are char pointers, exchanging
   them goes unnoticed by the compiler. */
#define NDMP_NT_PATH_DESCRIPTOR "s;s;"
typedef struct NdmpNtPathS {
    char *pstrNtPath;
    char *pstrDosPath;
} NdmpNtPathS;
typedef NdmpNtPathS *NdmpNtPathO;
static_assert(sizeof(NdmpNtPathS) == 16, "NDMP_NT_PATH memory layout");

#define NDMP_FILE_NAME_MAGIC 0xC98AE7EDL
#define NDMP_FILE_NAME_DESCRIPTOR "i;o;"
typedef struct NdmpFileNameS {
    int32_t lFsType;
    /* Test lFsType before following this: a NdmpPathS is 8 bytes and a NdmpNtPathS 16, so reading
       the shorter one as the longer goes beyond its end. */
    void *oName;
} NdmpFileNameS;
typedef NdmpFileNameS *NdmpFileNameO;
static_assert(sizeof(NdmpFileNameS) == 16, "NDMP_FILE_NAME memory layout");

#define NDMP_UNIX_FILE_STAT_MAGIC 0xC8A8B691L
#define NDMP_UNIX_FILE_STAT_DESCRIPTOR "i;i;i;i;i;i;i;i;I;I;"
typedef struct NdmpUnixFileStatS {
    int32_t lFileType;
    /* The three times are 32-bit second counts. Seen as signed they turn negative from 2147483648
       on, so widen them through uint32_t when they go into a 64-bit time. */
    int32_t ulMtime;
    int32_t ulAtime;
    int32_t ulCtime;
    int32_t ulUid;
    int32_t ulGid;
    int32_t ulMode;
    /* Seven integers come before the 64-bit size, and this slot fills offsets 28 to 31 so that
       llSize starts at 32. */
    int32_t lSlot7; /* memory only */
    int64_t llSize;
    int64_t llFhInfo;
} NdmpUnixFileStatS;
typedef NdmpUnixFileStatS *NdmpUnixFileStatO;
static_assert(sizeof(NdmpUnixFileStatS) == 48, "NDMP_UNIX_FILE_STAT memory layout");

#define NDMP_FILE_STAT_MAGIC 0xC98AED5FL
#define NDMP_FILE_STAT_DESCRIPTOR "i;i;i;i;i;i;i;i;i;i;I;i;i;"
typedef struct NdmpFileStatS {
    /* The bits mark attributes that the sender could not supply. A zero owner or time is a proper
       value too, so this mask and not the zero decides whether a field counts. */
    int32_t ulInvalid;
    int32_t lFsType;
    int32_t lFileType;
    int32_t ulMtime;
    int32_t ulAtime;
    int32_t ulCtime;
    int32_t ulOwner;
    int32_t ulGroup;
    int32_t ulFattr;
    /* Nine integers end at offset 36, and the slot fills up to 40 for llSize. It is field 9 of the
       descriptor, so llSize is field 10 although only nine fields with content precede it. */
    int32_t lSlot9; /* memory only */
    int64_t llSize;
    int32_t ulLinks;
    /* ulLinks ends at offset 52, and this slot completes the 56 bytes. */
    int32_t lSlot12; /* memory only */
} NdmpFileStatS;
typedef NdmpFileStatS *NdmpFileStatO;
static_assert(sizeof(NdmpFileStatS) == 56, "NDMP_FILE_STAT memory layout");

#define NDMP_FILE_MAGIC 0xC98AEDD7L
/* Names and attributes are lists, so one file can be described for more than one file system type
   at a time. Node and history value stand outside the lists because they hold for the file as a
   whole. */
#define NDMP_FILE_DESCRIPTOR "o;o;I;I;"
typedef struct NdmpFileS {
    ListO oNames;
    ListO oStats;
    int64_t llNode;
    int64_t llFhInfo;
} NdmpFileS;
typedef NdmpFileS *NdmpFileO;
static_assert(sizeof(NdmpFileS) == 32, "NDMP_FILE memory layout");

#define NDMP_DIR_MAGIC 0xC98AEE92L
#define NDMP_DIR_DESCRIPTOR "o;i;I;I;"
typedef struct NdmpDirS {
    ListO oNames;
    /* The list pointer ends at offset 8 and one filler integer at 12. Four more bytes of compiler
       padding follow before llNode at 16. */
    int32_t lSlot1; /* memory only */
    int64_t llNode;
    /* The parent's node number is what links entries into a tree: a path is built by following
       llParent from entry to entry. The attributes come separately in a NdmpNodeS and are joined
       through llNode. */
    int64_t llParent;
} NdmpDirS;
typedef NdmpDirS *NdmpDirO;
static_assert(sizeof(NdmpDirS) == 32, "NDMP_DIR memory layout");

#define NDMP_NODE_MAGIC 0xC98AE00DL
/* A node entry has no name, and a directory entry has no attributes. The receiver has to keep both
   until it has matched them on llNode. NdmpFileS carries names and attributes together and needs
   no such join. */
#define NDMP_NODE_DESCRIPTOR "o;i;I;I;"
typedef struct NdmpNodeS {
    ListO oStats;
    int32_t lSlot1; /* memory only */
    int64_t llNode;
    int64_t llFhInfo;
} NdmpNodeS;
typedef NdmpNodeS *NdmpNodeO;
static_assert(sizeof(NdmpNodeS) == 32, "NDMP_NODE memory layout");

#define NDMP_FH_UNIX_PATH_MAGIC 0xC8A8B7F4L
/* Here the name comes with one attribute object and not with a list, because the class serves a
   single file system type. */
#define NDMP_FH_UNIX_PATH_DESCRIPTOR "s;o;"
typedef struct NdmpFhUnixPathS {
    char *pstrName;
    NdmpUnixFileStatO oFstat;
} NdmpFhUnixPathS;
typedef NdmpFhUnixPathS *NdmpFhUnixPathO;
static_assert(sizeof(NdmpFhUnixPathS) == 16, "NDMP_FH_UNIX_PATH memory layout");

#define NDMP_FH_UNIX_DIR_MAGIC 0xC8A8B920L
#define NDMP_FH_UNIX_DIR_DESCRIPTOR "s;i;i;"
typedef struct NdmpFhUnixDirS {
    char *pstrName;
    /* Node numbers are 32 bits wide in the Unix classes and 64 in NdmpDirS and NdmpNodeS. A number
       from the newer classes that exceeds 4294967295 does not fit here. */
    int32_t ulNode;
    int32_t ulParent;
} NdmpFhUnixDirS;
typedef NdmpFhUnixDirS *NdmpFhUnixDirO;
static_assert(sizeof(NdmpFhUnixDirS) == 16, "NDMP_FH_UNIX_DIR memory layout");

#define NDMP_FH_UNIX_NODE_MAGIC 0xC8A8B9A9L
/* The pointer comes before the node number, while NdmpFhUnixDirS has its name first and then two
   numbers. Both are 16 bytes, with the last four of this one as padding. */
#define NDMP_FH_UNIX_NODE_DESCRIPTOR "o;i;"
typedef struct NdmpFhUnixNodeS {
    NdmpUnixFileStatO oFstat;
    int32_t ulNode;
} NdmpFhUnixNodeS;
typedef NdmpFhUnixNodeS *NdmpFhUnixNodeO;
static_assert(sizeof(NdmpFhUnixNodeS) == 16, "NDMP_FH_UNIX_NODE memory layout");

#define NDMP_FH_ADD_UNIX_PATH_POST_MAGIC 0xC8A8B85CL
/* The post classes hold nothing but a list, so one message can report many entries. The path
   variety needs no join, since an entry has both name and attributes. */
#define NDMP_FH_ADD_UNIX_PATH_POST_DESCRIPTOR "o;"
typedef struct NdmpFhAddUnixPathPostS {
    ListO oPaths;
} NdmpFhAddUnixPathPostS;
typedef NdmpFhAddUnixPathPostS *NdmpFhAddUnixPathPostO;
static_assert(sizeof(NdmpFhAddUnixPathPostS) == 8, "NDMP_FH_ADD_UNIX_PATH_POST memory layout");

#define NDMP_FH_ADD_UNIX_DIR_POST_MAGIC 0xC8A8B943L
#define NDMP_FH_ADD_UNIX_DIR_POST_DESCRIPTOR "o;"
typedef struct NdmpFhAddUnixDirPostS {
    ListO oDirs;
} NdmpFhAddUnixDirPostS;
typedef NdmpFhAddUnixDirPostS *NdmpFhAddUnixDirPostO;
static_assert(sizeof(NdmpFhAddUnixDirPostS) == 8, "NDMP_FH_ADD_UNIX_DIR_POST memory layout");

#define NDMP_FH_ADD_UNIX_NODE_POST_MAGIC 0xC8A8B9CCL
/* This list brings the attributes for names sent in the directory posts, so a consumer needs both
   kinds before an entry is complete. */
#define NDMP_FH_ADD_UNIX_NODE_POST_DESCRIPTOR "o;"
typedef struct NdmpFhAddUnixNodePostS {
    ListO oNodes;
} NdmpFhAddUnixNodePostS;
typedef NdmpFhAddUnixNodePostS *NdmpFhAddUnixNodePostO;
static_assert(sizeof(NdmpFhAddUnixNodePostS) == 8, "NDMP_FH_ADD_UNIX_NODE_POST memory layout");

#define NDMP_FH_ADD_FILE_POST_MAGIC 0xC98AEE60L
/* It is the newer counterpart of the path post: an entry holds names and attributes together and
   can be stored by itself. */
#define NDMP_FH_ADD_FILE_POST_DESCRIPTOR "o;"
typedef struct NdmpFhAddFilePostS {
    ListO oFiles;
} NdmpFhAddFilePostS;
typedef NdmpFhAddFilePostS *NdmpFhAddFilePostO;
static_assert(sizeof(NdmpFhAddFilePostS) == 8, "NDMP_FH_ADD_FILE_POST memory layout");

#define NDMP_FH_ADD_DIR_POST_MAGIC 0xC98EDC20L
#define NDMP_FH_ADD_DIR_POST_DESCRIPTOR "o;"
typedef struct NdmpFhAddDirPostS {
    ListO oDirs;
} NdmpFhAddDirPostS;
typedef NdmpFhAddDirPostS *NdmpFhAddDirPostO;
static_assert(sizeof(NdmpFhAddDirPostS) == 8, "NDMP_FH_ADD_DIR_POST memory layout");

#define NDMP_FH_ADD_NODE_POST_MAGIC 0xC98EDC60L
/* The three newer posts have the same one-list layout and differ by magic. Pairing a list of one
   kind with the magic of another passes the compiler, because ListO does not name its element
   class. */
#define NDMP_FH_ADD_NODE_POST_DESCRIPTOR "o;"
typedef struct NdmpFhAddNodePostS {
    ListO oNodes;
} NdmpFhAddNodePostS;
typedef NdmpFhAddNodePostS *NdmpFhAddNodePostO;
static_assert(sizeof(NdmpFhAddNodePostS) == 8, "NDMP_FH_ADD_NODE_POST memory layout");

#define NDMP_QB_GET_DIR_INFO_REQUEST_MAGIC 0xC896F2E1L
/* Several paths can be asked about in one request. The flags apply to the request as a whole, as
   there is one integer for the entire list. */
#define NDMP_QB_GET_DIR_INFO_REQUEST_DESCRIPTOR "i;o;"
typedef struct NdmpQbGetDirInfoRequestS {
    int32_t lFlags;
    ListO oPaths;
} NdmpQbGetDirInfoRequestS;
typedef NdmpQbGetDirInfoRequestS *NdmpQbGetDirInfoRequestO;
static_assert(sizeof(NdmpQbGetDirInfoRequestS) == 16, "NDMP_QB_GET_DIR_INFO_REQUEST memory layout");

#define NDMP_QB_NODE_INFO_MAGIC 0xC896F296L
/* An entry has a type and a name but no attributes, which makes it much lighter than the
   file-history classes. */
#define NDMP_QB_NODE_INFO_DESCRIPTOR "i;s;"
typedef struct NdmpQbNodeInfoS {
    int32_t lType;
    char *pstrName;
} NdmpQbNodeInfoS;
typedef NdmpQbNodeInfoS *NdmpQbNodeInfoO;
static_assert(sizeof(NdmpQbNodeInfoS) == 16, "NDMP_QB_NODE_INFO memory layout");

#define NDMP_QB_GET_DIR_INFO_REPLY_MAGIC 0xC896F30DL
#define NDMP_QB_GET_DIR_INFO_REPLY_DESCRIPTOR "i;o;"
typedef struct NdmpQbGetDirInfoReplyS {
    int32_t lError;
    ListO oNodes;
} NdmpQbGetDirInfoReplyS;
typedef NdmpQbGetDirInfoReplyS *NdmpQbGetDirInfoReplyO;
static_assert(sizeof(NdmpQbGetDirInfoReplyS) == 16, "NDMP_QB_GET_DIR_INFO_REPLY memory layout");


/* ---------------------------------------------- extension class bodies */

#define NDMP_SNAP_NAME_MAGIC 0xC9F8D050L
/* A text by itself is not an object. Wrapped in this class it has a magic and can be listed, as
   NdmpPathS does for the standard bodies; the separate magic keeps the two uses apart. */
#define NDMP_SNAP_NAME_DESCRIPTOR "s;"
typedef struct NdmpSnapNameS {
    char *pstrName;
} NdmpSnapNameS;
typedef NdmpSnapNameS *NdmpSnapNameO;
static_assert(sizeof(NdmpSnapNameS) == 8, "NDMP_SNAP_NAME memory layout");

#define NDMP_SNAP_HOUR_MAGIC 0xC9F8DB60L
/* The hour is likewise wrapped so that it can be an object of its own. The class sets no limits on
   the value, so a range test is up to the code that fills or reads it. */
#define NDMP_SNAP_HOUR_DESCRIPTOR "i;"
typedef struct NdmpSnapHourS {
    int32_t ulHour;
} NdmpSnapHourS;
typedef NdmpSnapHourS *NdmpSnapHourO;
static_assert(sizeof(NdmpSnapHourS) == 4, "NDMP_SNAP_HOUR memory layout");

#define NDMP_SNAP_CREATE_REQUEST_MAGIC 0xC9F8C784L
/* Creating takes the volume and the name as two texts. Delete, recover, rename and the state query
   take one text for the snapshot's path instead, so a client cannot pass the two parts on
   unchanged. */
#define NDMP_SNAP_CREATE_REQUEST_DESCRIPTOR "s;s;"
typedef struct NdmpSnapCreateRequestS {
    char *pstrVolume;
    char *pstrSnapshotName;
} NdmpSnapCreateRequestS;
typedef NdmpSnapCreateRequestS *NdmpSnapCreateRequestO;
static_assert(sizeof(NdmpSnapCreateRequestS) == 16, "NDMP_SNAP_CREATE_REQUEST memory layout");

#define NDMP_SNAP_DELETE_REQUEST_MAGIC 0xC9F8C813L
#define NDMP_SNAP_DELETE_REQUEST_DESCRIPTOR "s;"
typedef struct NdmpSnapDeleteRequestS {
    char *pstrSnapshotPath;
} NdmpSnapDeleteRequestS;
typedef NdmpSnapDeleteRequestS *NdmpSnapDeleteRequestO;
static_assert(sizeof(NdmpSnapDeleteRequestS) == 8, "NDMP_SNAP_DELETE_REQUEST memory layout");

#define NDMP_SNAP_RECOVER_REQUEST_MAGIC 0xC9F8C9ADL
/* The number comes after the list and is named by its position. For such numbered fields the
   declaration gives the type and the place, and it would be wrong to read a meaning into them from
   neighbouring classes. */
#define NDMP_SNAP_RECOVER_REQUEST_DESCRIPTOR "s;o;i;"
typedef struct NdmpSnapRecoverRequestS {
    char *pstrSnapshotPath;
    ListO oNames;
    int32_t ulField2;
} NdmpSnapRecoverRequestS;
typedef NdmpSnapRecoverRequestS *NdmpSnapRecoverRequestO;
static_assert(sizeof(NdmpSnapRecoverRequestS) == 24, "NDMP_SNAP_RECOVER_REQUEST memory layout");

#define NDMP_SNAP_RENAME_REQUEST_MAGIC 0xC9F8CB4BL
#define NDMP_SNAP_RENAME_REQUEST_DESCRIPTOR "s;s;"
typedef struct NdmpSnapRenameRequestS {
    char *pstrSnapshotPath;
    /* The new value is a name and the old one a path. Giving a path in both places would compile
       but would not match the fields. */
    char *pstrNewName;
} NdmpSnapRenameRequestS;
typedef NdmpSnapRenameRequestS *NdmpSnapRenameRequestO;
static_assert(sizeof(NdmpSnapRenameRequestS) == 16, "NDMP_SNAP_RENAME_REQUEST memory layout");

#define NDMP_SNAP_GET_SERVER_INFO_REPLY_MAGIC 0xC9F8CD08L
/* The fields are numbered from 0 by their place in the descriptor. The first is not called lError,
   so generic code that reads the error of a reply should not take that meaning for granted here. */
#define NDMP_SNAP_GET_SERVER_INFO_REPLY_DESCRIPTOR "i;i;i;i;i;i;"
typedef struct NdmpSnapGetServerInfoReplyS {
    int32_t lField0;
    int32_t lField1;
    int32_t lField2;
    int32_t lField3;
    int32_t lField4;
    int32_t lField5;
} NdmpSnapGetServerInfoReplyS;
typedef NdmpSnapGetServerInfoReplyS *NdmpSnapGetServerInfoReplyO;
static_assert(sizeof(NdmpSnapGetServerInfoReplyS) == 24, "NDMP_SNAP_GET_SERVER_INFO_REPLY memory layout");

#define NDMP_SNAP_GET_SNAPSHOT_NAMES_REQUEST_MAGIC 0xC9F8CDE2L
#define NDMP_SNAP_GET_SNAPSHOT_NAMES_REQUEST_DESCRIPTOR "s;"
typedef struct NdmpSnapGetSnapshotNamesRequestS {
    char *pstrVolume;
} NdmpSnapGetSnapshotNamesRequestS;
typedef NdmpSnapGetSnapshotNamesRequestS *NdmpSnapGetSnapshotNamesRequestO;
static_assert(sizeof(NdmpSnapGetSnapshotNamesRequestS) == 8, "NDMP_SNAP_GET_SNAPSHOT_NAMES_REQUEST memory layout");

#define NDMP_SNAP_GET_SNAPSHOT_NAMES_REPLY_MAGIC 0xC9F8D0ABL
/* The error and a list are the shape of the shorter listing replies; the 16 bytes stay the same
   however many names there are. */
#define NDMP_SNAP_GET_SNAPSHOT_NAMES_REPLY_DESCRIPTOR "i;o;"
typedef struct NdmpSnapGetSnapshotNamesReplyS {
    int32_t lError;
    ListO oNames;
} NdmpSnapGetSnapshotNamesReplyS;
typedef NdmpSnapGetSnapshotNamesReplyS *NdmpSnapGetSnapshotNamesReplyO;
static_assert(sizeof(NdmpSnapGetSnapshotNamesReplyS) == 16, "NDMP_SNAP_GET_SNAPSHOT_NAMES_REPLY memory layout");

#define NDMP_SNAP_GET_SNAPSHOT_STATE_REQUEST_MAGIC 0xC9F8D0C2L
#define NDMP_SNAP_GET_SNAPSHOT_STATE_REQUEST_DESCRIPTOR "s;"
typedef struct NdmpSnapGetSnapshotStateRequestS {
    char *pstrSnapshotPath;
} NdmpSnapGetSnapshotStateRequestS;
typedef NdmpSnapGetSnapshotStateRequestS *NdmpSnapGetSnapshotStateRequestO;
static_assert(sizeof(NdmpSnapGetSnapshotStateRequestS) == 8, "NDMP_SNAP_GET_SNAPSHOT_STATE_REQUEST memory layout");

#define NDMP_SNAP_GET_SNAPSHOT_STATE_REPLY_MAGIC 0xC9F8D10FL
/* The text pointer is at offset 8 and the 64 inline bytes run from 16 to 79. The five integers
   after them end at 100, rounded up to 104 because of the pointer. */
#define NDMP_SNAP_GET_SNAPSHOT_STATE_REPLY_DESCRIPTOR "i;i;s;n64;i;i;i;i;i;"
typedef struct NdmpSnapGetSnapshotStateReplyS {
    int32_t lField0;
    int32_t lField1;
    char *pstrField2;
    /* The array is copied with the structure and needs no release, unlike the text before it. If
       it is treated as text, limit the length to 64, since a full array leaves no room for a
       terminator. */
    ByteT abField3[64];
    int32_t lField4;
    int32_t lField5;
    int32_t lField6;
    int32_t lField7;
    int32_t lField8;
} NdmpSnapGetSnapshotStateReplyS;
typedef NdmpSnapGetSnapshotStateReplyS *NdmpSnapGetSnapshotStateReplyO;
static_assert(sizeof(NdmpSnapGetSnapshotStateReplyS) == 104, "NDMP_SNAP_GET_SNAPSHOT_STATE_REPLY memory layout");

#define NDMP_SNAP_GET_CDR_OP_STATE_REQUEST_MAGIC 0xC9F8D133L
#define NDMP_SNAP_GET_CDR_OP_STATE_REQUEST_DESCRIPTOR "i;"
typedef struct NdmpSnapGetCdrOpStateRequestS {
    int32_t lOperation;
} NdmpSnapGetCdrOpStateRequestS;
typedef NdmpSnapGetCdrOpStateRequestS *NdmpSnapGetCdrOpStateRequestO;
static_assert(sizeof(NdmpSnapGetCdrOpStateRequestS) == 4, "NDMP_SNAP_GET_CDR_OP_STATE_REQUEST memory layout");

#define NDMP_SNAP_GET_CDR_OP_STATE_REPLY_MAGIC 0xC9F8D596L
/* Two integers bring the three 64-bit values to offset 8 without filler. The lone integer after
   them ends at 36, and the memory slot completes 40. */
#define NDMP_SNAP_GET_CDR_OP_STATE_REPLY_DESCRIPTOR "i;i;I;I;I;i;i;"
typedef struct NdmpSnapGetCdrOpStateReplyS {
    int32_t lField0;
    int32_t lField1;
    int64_t llField2;
    int64_t llField3;
    int64_t llField4;
    int32_t lField5;
    int32_t lField6; /* memory only */
} NdmpSnapGetCdrOpStateReplyS;
typedef NdmpSnapGetCdrOpStateReplyS *NdmpSnapGetCdrOpStateReplyO;
static_assert(sizeof(NdmpSnapGetCdrOpStateReplyS) == 40, "NDMP_SNAP_GET_CDR_OP_STATE_REPLY memory layout");

#define NDMP_SNAP_GET_SNAPSHOT_PATH_REQUEST_MAGIC 0xC9F8D5ACL
#define NDMP_SNAP_GET_SNAPSHOT_PATH_REQUEST_DESCRIPTOR "s;"
typedef struct NdmpSnapGetSnapshotPathRequestS {
    char *pstrVolume;
} NdmpSnapGetSnapshotPathRequestS;
typedef NdmpSnapGetSnapshotPathRequestS *NdmpSnapGetSnapshotPathRequestO;
static_assert(sizeof(NdmpSnapGetSnapshotPathRequestS) == 8, "NDMP_SNAP_GET_SNAPSHOT_PATH_REQUEST memory layout");

#define NDMP_SNAP_GET_SNAPSHOT_PATH_REPLY_MAGIC 0xC9F8D641L
/* Three integers end at offset 12, and the text pointer starts at 16. The gap has no slot, so the
   text is field 3, as its name says. */
#define NDMP_SNAP_GET_SNAPSHOT_PATH_REPLY_DESCRIPTOR "i;i;i;s;"
typedef struct NdmpSnapGetSnapshotPathReplyS {
    int32_t lField0;
    int32_t lField1;
    int32_t lField2;
    char *pstrField3;
} NdmpSnapGetSnapshotPathReplyS;
typedef NdmpSnapGetSnapshotPathReplyS *NdmpSnapGetSnapshotPathReplyO;
static_assert(sizeof(NdmpSnapGetSnapshotPathReplyS) == 24, "NDMP_SNAP_GET_SNAPSHOT_PATH_REPLY memory layout");

#define NDMP_SNAP_SET_RESERVE_REQUEST_MAGIC 0xC9F8D68CL
/* The request for setting a reserve has one integer beside the volume, while the request for
   reading it has the volume alone. Their sizes of 16 and 8 keep the two from being confused at
   compile time. */
#define NDMP_SNAP_SET_RESERVE_REQUEST_DESCRIPTOR "s;i;"
typedef struct NdmpSnapSetReserveRequestS {
    char *pstrVolume;
    int32_t ulField1;
} NdmpSnapSetReserveRequestS;
typedef NdmpSnapSetReserveRequestS *NdmpSnapSetReserveRequestO;
static_assert(sizeof(NdmpSnapSetReserveRequestS) == 16, "NDMP_SNAP_SET_RESERVE_REQUEST memory layout");

#define NDMP_SNAP_GET_RESERVE_INFO_REQUEST_MAGIC 0xC9F8D896L
#define NDMP_SNAP_GET_RESERVE_INFO_REQUEST_DESCRIPTOR "s;"
typedef struct NdmpSnapGetReserveInfoRequestS {
    char *pstrVolume;
} NdmpSnapGetReserveInfoRequestS;
typedef NdmpSnapGetReserveInfoRequestS *NdmpSnapGetReserveInfoRequestO;
static_assert(sizeof(NdmpSnapGetReserveInfoRequestS) == 8, "NDMP_SNAP_GET_RESERVE_INFO_REQUEST memory layout");

#define NDMP_SNAP_GET_RESERVE_INFO_REPLY_MAGIC 0xC9F8D8AAL
#define NDMP_SNAP_GET_RESERVE_INFO_REPLY_DESCRIPTOR "i;i;I;i;i;"
typedef struct NdmpSnapGetReserveInfoReplyS {
    int32_t lField0;
    /* The filler takes offsets 4 to 7 and counts as field 1, which is why the 64-bit value after
       it carries the number 2. */
    int32_t lField1; /* memory only */
    int64_t llField2;
    int32_t lField3;
    /* The integer before it ends at offset 20, and this one brings the structure to 24. Leave it
       out when mapping wire values to fields: three of the five are sent. */
    int32_t lField4; /* memory only */
} NdmpSnapGetReserveInfoReplyS;
typedef NdmpSnapGetReserveInfoReplyS *NdmpSnapGetReserveInfoReplyO;
static_assert(sizeof(NdmpSnapGetReserveInfoReplyS) == 24, "NDMP_SNAP_GET_RESERVE_INFO_REPLY memory layout");

#define NDMP_SNAP_SET_SCHEDULE_REQUEST_MAGIC 0xC9F8D89DL
/* The list pointer is at offset 24, after three integers that end at 20 and a gap. Two integers
   and the last text then give 48. */
#define NDMP_SNAP_SET_SCHEDULE_REQUEST_DESCRIPTOR "s;i;i;i;o;i;i;s;"
typedef struct NdmpSnapSetScheduleRequestS {
    char *pstrField0;
    int32_t lField1;
    int32_t lField2;
    int32_t lField3;
    ListO oField4;
    int32_t lField5;
    int32_t lField6;
    char *pstrField7;
} NdmpSnapSetScheduleRequestS;
typedef NdmpSnapSetScheduleRequestS *NdmpSnapSetScheduleRequestO;
static_assert(sizeof(NdmpSnapSetScheduleRequestS) == 48, "NDMP_SNAP_SET_SCHEDULE_REQUEST memory layout");

#define NDMP_SNAP_GET_SCHEDULE_INFO_REQUEST_MAGIC 0xC9F8DB97L
#define NDMP_SNAP_GET_SCHEDULE_INFO_REQUEST_DESCRIPTOR "s;"
typedef struct NdmpSnapGetScheduleInfoRequestS {
    char *pstrVolume;
} NdmpSnapGetScheduleInfoRequestS;
typedef NdmpSnapGetScheduleInfoRequestS *NdmpSnapGetScheduleInfoRequestO;
static_assert(sizeof(NdmpSnapGetScheduleInfoRequestS) == 8, "NDMP_SNAP_GET_SCHEDULE_INFO_REQUEST memory layout");

#define NDMP_SNAP_GET_SCHEDULE_INFO_REPLY_MAGIC 0xC9F8DC5BL
/* Fields 1 to 7 have the same types as in the set request, but field 0 is an integer here and a
   text there. That moves the list from offset 24 to 16, so a reply cannot be turned into a request
   by copying the memory block. */
#define NDMP_SNAP_GET_SCHEDULE_INFO_REPLY_DESCRIPTOR "i;i;i;i;o;i;i;s;"
typedef struct NdmpSnapGetScheduleInfoReplyS {
    int32_t lField0;
    int32_t lField1;
    int32_t lField2;
    int32_t lField3;
    ListO oField4;
    int32_t lField5;
    int32_t lField6;
    char *pstrField7;
} NdmpSnapGetScheduleInfoReplyS;
typedef NdmpSnapGetScheduleInfoReplyS *NdmpSnapGetScheduleInfoReplyO;
static_assert(sizeof(NdmpSnapGetScheduleInfoReplyS) == 40, "NDMP_SNAP_GET_SCHEDULE_INFO_REPLY memory layout");

#define NDMP_SNAP_DIR_LIST_REQUEST_MAGIC 0xC9F8DBC7L
/* Both integers after the path are numbered and not named. They fill 8 bytes, so the structure
   ends at 16 without padding. */
#define NDMP_SNAP_DIR_LIST_REQUEST_DESCRIPTOR "s;i;i;"
typedef struct NdmpSnapDirListRequestS {
    char *pstrPath;
    int32_t ulField1;
    int32_t ulField2;
} NdmpSnapDirListRequestS;
typedef NdmpSnapDirListRequestS *NdmpSnapDirListRequestO;
static_assert(sizeof(NdmpSnapDirListRequestS) == 16, "NDMP_SNAP_DIR_LIST_REQUEST memory layout");

#define NDMP_SNAP_DIR_LIST_REPLY_MAGIC 0xC9F8DC0BL
#define NDMP_SNAP_DIR_LIST_REPLY_DESCRIPTOR "i;o;i;"
typedef struct NdmpSnapDirListReplyS {
    int32_t lError;
    ListO oFiles;
    /* The total is a count of its own beside the list. Take the number of entries at hand from
       oFiles and do not use this value as the bound of a loop over the list. */
    int32_t ulTotal;
} NdmpSnapDirListReplyS;
typedef NdmpSnapDirListReplyS *NdmpSnapDirListReplyO;
static_assert(sizeof(NdmpSnapDirListReplyS) == 24, "NDMP_SNAP_DIR_LIST_REPLY memory layout");

#define NDMP_SNAP_NOTIFY_CREATE_END_POST_MAGIC 0xC9F8E092L
#define NDMP_SNAP_NOTIFY_CREATE_END_POST_DESCRIPTOR "i;i;n64;"
typedef struct NdmpSnapNotifyCreateEndPostS {
    int32_t lError;
    int32_t lSequence;
    /* The name lies inline in 64 bytes. Text that fills the array has no terminator, so copy at
       most sizeof the field and terminate the copy. */
    ByteT abSnapshotName[64];
} NdmpSnapNotifyCreateEndPostS;
typedef NdmpSnapNotifyCreateEndPostS *NdmpSnapNotifyCreateEndPostO;
/* The structure has no pointer, so its alignment is 4 and 4 + 4 + 64 = 72 needs no rounding. */
static_assert(sizeof(NdmpSnapNotifyCreateEndPostS) == 72, "NDMP_SNAP_NOTIFY_CREATE_END_POST memory layout");

#define NDMP_SNAP_NOTIFY_DELETE_END_POST_MAGIC 0xC9F8E0F0L
#define NDMP_SNAP_NOTIFY_DELETE_END_POST_DESCRIPTOR "i;i;"
typedef struct NdmpSnapNotifyDeleteEndPostS {
    int32_t lError;
    int32_t lSequence;
} NdmpSnapNotifyDeleteEndPostS;
typedef NdmpSnapNotifyDeleteEndPostS *NdmpSnapNotifyDeleteEndPostO;
static_assert(sizeof(NdmpSnapNotifyDeleteEndPostS) == 8, "NDMP_SNAP_NOTIFY_DELETE_END_POST memory layout");

/* NDMP_SNAP_NOTIFY_RECOVER_END_POST shares the class of NDMP_SNAP_NOTIFY_DELETE_END_POST. */
#define NDMP_SNAP_NOTIFY_RECOVER_END_POST_MAGIC NDMP_SNAP_NOTIFY_DELETE_END_POST_MAGIC
/* Since the magic is shared, the class of a received body does not tell a finished delete from a
   finished recover. The message code in the header has to decide. */
#define NDMP_SNAP_NOTIFY_RECOVER_END_POST_DESCRIPTOR NDMP_SNAP_NOTIFY_DELETE_END_POST_DESCRIPTOR
/* A typedef is another name and not a new type, so the compiler treats both posts as the same, and
   two overloads for them would clash. A field added to the delete form appears in the recover form
   as well. */
typedef NdmpSnapNotifyDeleteEndPostS NdmpSnapNotifyRecoverEndPostS;
typedef NdmpSnapNotifyDeleteEndPostS *NdmpSnapNotifyRecoverEndPostO;

#define NDMP_KT_NOTIFY_POST_MAGIC 0xCA0CBB66L
/* The layout agrees with the delete-end post, but the class and its magic are separate, so
   handlers that select by class do not mix the two. */
#define NDMP_KT_NOTIFY_POST_DESCRIPTOR "i;i;"
typedef struct NdmpKtNotifyPostS {
    int32_t lError;
    int32_t ulSequence;
} NdmpKtNotifyPostS;
typedef NdmpKtNotifyPostS *NdmpKtNotifyPostO;
static_assert(sizeof(NdmpKtNotifyPostS) == 8, "NDMP_KT_NOTIFY_POST memory layout");

#define NDMP_KT_NOTIFY_CREATE_SNAP_POST_MAGIC 0xCB0EFD0BL
/* The first three fields equal the create-end post of the snapshot messages, and one integer is
   appended: 72 + 4 = 76. With no pointer in it, the size need not be a multiple of 8. */
#define NDMP_KT_NOTIFY_CREATE_SNAP_POST_DESCRIPTOR "i;i;n64;i;"
typedef struct NdmpKtNotifyCreateSnapPostS {
    int32_t lError;
    int32_t ulSequence;
    ByteT abSnapshotName[64];
    int32_t ulField3;
} NdmpKtNotifyCreateSnapPostS;
typedef NdmpKtNotifyCreateSnapPostS *NdmpKtNotifyCreateSnapPostO;
static_assert(sizeof(NdmpKtNotifyCreateSnapPostS) == 76, "NDMP_KT_NOTIFY_CREATE_SNAP_POST memory layout");

#define NDMP_KT_GENERIC_REPLY_MAGIC 0xCA373A88L
/* This generic reply has a sequence after the error and is 8 bytes long, where NdmpGenericReplyS
   has 4. Reading the shorter one through this type would take foreign memory for the sequence. */
#define NDMP_KT_GENERIC_REPLY_DESCRIPTOR "i;i;"
typedef struct NdmpKtGenericReplyS {
    int32_t lError;
    int32_t lSequence;
} NdmpKtGenericReplyS;
typedef NdmpKtGenericReplyS *NdmpKtGenericReplyO;
static_assert(sizeof(NdmpKtGenericReplyS) == 8, "NDMP_KT_GENERIC_REPLY memory layout");

#define NDMP_KT_RECOVER_METHOD_MAGIC 0xCA39491CL
/* The same notion appears as a plain integer in the recover request and as an object here. A
   chosen entry has to be unwrapped before it is put into lRecoverMethod. */
#define NDMP_KT_RECOVER_METHOD_DESCRIPTOR "i;"
typedef struct NdmpKtRecoverMethodS {
    int32_t lMethod;
} NdmpKtRecoverMethodS;
typedef NdmpKtRecoverMethodS *NdmpKtRecoverMethodO;
static_assert(sizeof(NdmpKtRecoverMethodS) == 4, "NDMP_KT_RECOVER_METHOD memory layout");

#define NDMP_KT_GRANULARITY_MAGIC 0xCA394980L
/* It has the layout of the recover method class and a magic of its own. The two lists in the
   information replies are adjacent and both of type ListO, so the element's class is the real
   safeguard against an exchange. */
#define NDMP_KT_GRANULARITY_DESCRIPTOR "i;"
typedef struct NdmpKtGranularityS {
    int32_t lGranularity;
} NdmpKtGranularityS;
typedef NdmpKtGranularityS *NdmpKtGranularityO;
static_assert(sizeof(NdmpKtGranularityS) == 4, "NDMP_KT_GRANULARITY memory layout");

#define NDMP_KT_TCP_ADDRESS_MAGIC 0xCAD8A1C9L
/* An address text stands between the port and the list, so the list moves to offset 16 and the
   size grows to 24. It is not an extension at the end of NdmpTcpAddressS, and a cast between them
   would read the text pointer as a list. */
#define NDMP_KT_TCP_ADDRESS_DESCRIPTOR "i;i;s;o;"
typedef struct NdmpKtTcpAddressS {
    int32_t ulIpAddr;
    int32_t ulPort;
    char *pstrAddress;
    ListO oAddrEnv;
} NdmpKtTcpAddressS;
typedef NdmpKtTcpAddressS *NdmpKtTcpAddressO;
static_assert(sizeof(NdmpKtTcpAddressS) == 24, "NDMP_KT_TCP_ADDRESS memory layout");

#define NDMP_KTS_CREATE_RELATIONSHIP_REQUEST_MAGIC 0xCA0C9C62L
#define NDMP_KTS_CREATE_RELATIONSHIP_REQUEST_DESCRIPTOR "s;s;s;i;i;o;"
typedef struct NdmpKtsCreateRelationshipRequestS {
    /* The primary side comes first here, while the recover bodies begin with the secondary side.
       Code that handles both must go by the names, because all these texts are plain char
       pointers. */
    char *pstrPrimarySystem;
    char *pstrPrimaryPath;
    char *pstrSecondaryPath;
    int32_t lField3;
    int32_t lField4;
    ListO oPrimaryAddresses;
} NdmpKtsCreateRelationshipRequestS;
typedef NdmpKtsCreateRelationshipRequestS *NdmpKtsCreateRelationshipRequestO;
static_assert(sizeof(NdmpKtsCreateRelationshipRequestS) == 40, "NDMP_KTS_CREATE_RELATIONSHIP_REQUEST memory layout");

#define NDMP_KTS_MODIFY_RELATIONSHIP_REQUEST_MAGIC 0xCA0C9CCBL
/* Field for field it equals the create request, so one routine can fill either, but it has to set
   the class that goes with the message. */
#define NDMP_KTS_MODIFY_RELATIONSHIP_REQUEST_DESCRIPTOR "s;s;s;i;i;o;"
typedef struct NdmpKtsModifyRelationshipRequestS {
    char *pstrPrimarySystem;
    char *pstrPrimaryPath;
    char *pstrSecondaryPath;
    int32_t lField3;
    int32_t lField4;
    ListO oPrimaryAddresses;
} NdmpKtsModifyRelationshipRequestS;
typedef NdmpKtsModifyRelationshipRequestS *NdmpKtsModifyRelationshipRequestO;
static_assert(sizeof(NdmpKtsModifyRelationshipRequestS) == 40, "NDMP_KTS_MODIFY_RELATIONSHIP_REQUEST memory layout");

#define NDMP_KTS_TRANSFER_BACKUP_REQUEST_MAGIC 0xCA0C9D02L
/* The integer sits between two pointers, so four bytes of padding follow it and the size is 24.
   Moving it to the end would keep that size while changing the offsets, which the size check would
   not reveal. */
#define NDMP_KTS_TRANSFER_BACKUP_REQUEST_DESCRIPTOR "s;i;s;"
typedef struct NdmpKtsTransferBackupRequestS {
    char *pstrField0;
    int32_t lField1;
    char *pstrField2;
} NdmpKtsTransferBackupRequestS;
typedef NdmpKtsTransferBackupRequestS *NdmpKtsTransferBackupRequestO;
static_assert(sizeof(NdmpKtsTransferBackupRequestS) == 24, "NDMP_KTS_TRANSFER_BACKUP_REQUEST memory layout");

#define NDMP_KTS_ABORT_TRANSFER_REQUEST_MAGIC 0xCA0C9D85L
/* Two pointers take 16 bytes, and the flag alone is rounded up to another 8. The flag's own width
   therefore does not show in the size. */
#define NDMP_KTS_ABORT_TRANSFER_REQUEST_DESCRIPTOR "s;s;b;"
typedef struct NdmpKtsAbortTransferRequestS {
    char *pstrField0;
    char *pstrField1;
    BooleanT bField2;
} NdmpKtsAbortTransferRequestS;
typedef NdmpKtsAbortTransferRequestS *NdmpKtsAbortTransferRequestO;
static_assert(sizeof(NdmpKtsAbortTransferRequestS) == 24, "NDMP_KTS_ABORT_TRANSFER_REQUEST memory layout");

#define NDMP_KTS_DELETE_RELATIONSHIP_REQUEST_MAGIC 0xCA0C9DCFL
/* The secondary path by itself identifies the relationship. No primary system or path is sent
   along, in contrast to the create and modify requests. */
#define NDMP_KTS_DELETE_RELATIONSHIP_REQUEST_DESCRIPTOR "s;"
typedef struct NdmpKtsDeleteRelationshipRequestS {
    char *pstrSecondaryPath;
} NdmpKtsDeleteRelationshipRequestS;
typedef NdmpKtsDeleteRelationshipRequestS *NdmpKtsDeleteRelationshipRequestO;
static_assert(sizeof(NdmpKtsDeleteRelationshipRequestS) == 8, "NDMP_KTS_DELETE_RELATIONSHIP_REQUEST memory layout");

#define NDMP_KTS_RESTART_RELATIONSHIP_REQUEST_MAGIC 0xCA0C9E16L
/* The layout equals the delete request. As the two differ in magic and message but not in content,
   passing the wrong class has a very different effect with the same path. */
#define NDMP_KTS_RESTART_RELATIONSHIP_REQUEST_DESCRIPTOR "s;"
typedef struct NdmpKtsRestartRelationshipRequestS {
    char *pstrSecondaryPath;
} NdmpKtsRestartRelationshipRequestS;
typedef NdmpKtsRestartRelationshipRequestS *NdmpKtsRestartRelationshipRequestO;
static_assert(sizeof(NdmpKtsRestartRelationshipRequestS) == 8, "NDMP_KTS_RESTART_RELATIONSHIP_REQUEST memory layout");

#define NDMP_KTS_RELEASE_RELATIONSHIP_REQUEST_MAGIC 0xCA891E15L
/* Release takes three texts where delete and restart take one, so a caller needs more than the
   secondary path for it. */
#define NDMP_KTS_RELEASE_RELATIONSHIP_REQUEST_DESCRIPTOR "s;s;s;"
typedef struct NdmpKtsReleaseRelationshipRequestS {
    char *pstrField0;
    char *pstrField1;
    char *pstrField2;
} NdmpKtsReleaseRelationshipRequestS;
typedef NdmpKtsReleaseRelationshipRequestS *NdmpKtsReleaseRelationshipRequestO;
static_assert(sizeof(NdmpKtsReleaseRelationshipRequestS) == 24, "NDMP_KTS_RELEASE_RELATIONSHIP_REQUEST memory layout");

#define NDMP_KT_SNAP_SCHEDULE_MAGIC 0xCA0CA0A1L
/* The schedule is a class of its own so that the set requests of both the KTS and the KTP side can
   refer to the same definition. A change to it alters both messages. */
#define NDMP_KT_SNAP_SCHEDULE_DESCRIPTOR "s;s;i;s;s;b;"
typedef struct NdmpKtSnapScheduleS {
    char *pstrField0;
    char *pstrField1;
    int32_t lField2;
    char *pstrField3;
    char *pstrField4;
    BooleanT bField5;
} NdmpKtSnapScheduleS;
typedef NdmpKtSnapScheduleS *NdmpKtSnapScheduleO;
static_assert(sizeof(NdmpKtSnapScheduleS) == 48, "NDMP_KT_SNAP_SCHEDULE memory layout");

#define NDMP_KTS_SET_SNAP_SCHEDULE_REQUEST_MAGIC 0xCA0C9EC3L
#define NDMP_KTS_SET_SNAP_SCHEDULE_REQUEST_DESCRIPTOR "o;"
typedef struct NdmpKtsSetSnapScheduleRequestS {
    /* A single object is expected here and not a list, so one request sets one schedule. The size
       is one pointer, however large the schedule behind it is. */
    NdmpKtSnapScheduleO oSchedule;
} NdmpKtsSetSnapScheduleRequestS;
typedef NdmpKtsSetSnapScheduleRequestS *NdmpKtsSetSnapScheduleRequestO;
static_assert(sizeof(NdmpKtsSetSnapScheduleRequestS) == 8, "NDMP_KTS_SET_SNAP_SCHEDULE_REQUEST memory layout");

#define NDMP_KTS_GET_SNAP_SCHEDULE_REQUEST_MAGIC 0xCA0C9EC7L
#define NDMP_KTS_GET_SNAP_SCHEDULE_REQUEST_DESCRIPTOR "s;s;"
typedef struct NdmpKtsGetSnapScheduleRequestS {
    char *pstrField0;
    char *pstrField1;
} NdmpKtsGetSnapScheduleRequestS;
typedef NdmpKtsGetSnapScheduleRequestS *NdmpKtsGetSnapScheduleRequestO;
static_assert(sizeof(NdmpKtsGetSnapScheduleRequestS) == 16, "NDMP_KTS_GET_SNAP_SCHEDULE_REQUEST memory layout");

#define NDMP_KTS_GET_SNAP_SCHEDULE_REPLY_MAGIC 0xCA0CA1A7L
/* The result is a list, whereas the set request takes a single object. To write back what was
   read, take one element out of the list first. */
#define NDMP_KTS_GET_SNAP_SCHEDULE_REPLY_DESCRIPTOR "i;i;o;"
typedef struct NdmpKtsGetSnapScheduleReplyS {
    int32_t lField0;
    int32_t lField1;
    ListO oField2;
} NdmpKtsGetSnapScheduleReplyS;
typedef NdmpKtsGetSnapScheduleReplyS *NdmpKtsGetSnapScheduleReplyO;
static_assert(sizeof(NdmpKtsGetSnapScheduleReplyS) == 16, "NDMP_KTS_GET_SNAP_SCHEDULE_REPLY memory layout");

#define NDMP_KTS_DELETE_SNAP_SCHEDULE_REQUEST_MAGIC 0xCA0CA2ABL
/* Reading, deleting and creating share a layout of two texts under different magics, so code that
   picks a class by its layout alone cannot work. */
#define NDMP_KTS_DELETE_SNAP_SCHEDULE_REQUEST_DESCRIPTOR "s;s;"
typedef struct NdmpKtsDeleteSnapScheduleRequestS {
    char *pstrField0;
    char *pstrField1;
} NdmpKtsDeleteSnapScheduleRequestS;
typedef NdmpKtsDeleteSnapScheduleRequestS *NdmpKtsDeleteSnapScheduleRequestO;
static_assert(sizeof(NdmpKtsDeleteSnapScheduleRequestS) == 16, "NDMP_KTS_DELETE_SNAP_SCHEDULE_REQUEST memory layout");

#define NDMP_KTS_CREATE_SNAP_REQUEST_MAGIC 0xCA0CA2EEL
#define NDMP_KTS_CREATE_SNAP_REQUEST_DESCRIPTOR "s;s;"
typedef struct NdmpKtsCreateSnapRequestS {
    char *pstrField0;
    char *pstrField1;
} NdmpKtsCreateSnapRequestS;
typedef NdmpKtsCreateSnapRequestS *NdmpKtsCreateSnapRequestO;
static_assert(sizeof(NdmpKtsCreateSnapRequestS) == 16, "NDMP_KTS_CREATE_SNAP_REQUEST memory layout");

#define NDMP_KTS_GET_STATUS_REQUEST_MAGIC 0xCA0CA587L
#define NDMP_KTS_GET_STATUS_REQUEST_DESCRIPTOR "s;"
typedef struct NdmpKtsGetStatusRequestS {
    char *pstrPath;
} NdmpKtsGetStatusRequestS;
typedef NdmpKtsGetStatusRequestS *NdmpKtsGetStatusRequestO;
static_assert(sizeof(NdmpKtsGetStatusRequestS) == 8, "NDMP_KTS_GET_STATUS_REQUEST memory layout");

#define NDMP_KT_STATUS_MAGIC 0xCA0CA673L
/* The first four texts stand in the same order as in the recover request: secondary system,
   secondary path, primary path, snapshot name. A status entry can therefore supply them one to
   one. */
#define NDMP_KT_STATUS_DESCRIPTOR "s;s;s;s;i;i;i;i;I;"
typedef struct NdmpKtStatusS {
    char *pstrSecondarySystem;
    char *pstrSecondaryPath;
    char *pstrPrimaryPath;
    char *pstrSnapshotName;
    int32_t lState;
    int32_t lStatus;
    int32_t lLag;
    /* Four pointers and three integers end at offset 44. The slot fills up to 48, where the 64-bit
       byte count starts. */
    int32_t lSlot7; /* memory only */
    int64_t llBytesTransferred;
} NdmpKtStatusS;
typedef NdmpKtStatusS *NdmpKtStatusO;
static_assert(sizeof(NdmpKtStatusS) == 56, "NDMP_KT_STATUS memory layout");

#define NDMP_KTS_GET_STATUS_REPLY_MAGIC 0xCA0CA68EL
/* Two integers fill the first 8 bytes, so the list follows without a gap. The extension replies
   that have a sequence keep it between the error and their result. */
#define NDMP_KTS_GET_STATUS_REPLY_DESCRIPTOR "i;i;o;"
typedef struct NdmpKtsGetStatusReplyS {
    int32_t lError;
    int32_t lSequence;
    ListO oStatus;
} NdmpKtsGetStatusReplyS;
typedef NdmpKtsGetStatusReplyS *NdmpKtsGetStatusReplyO;
static_assert(sizeof(NdmpKtsGetStatusReplyS) == 16, "NDMP_KTS_GET_STATUS_REPLY memory layout");

#define NDMP_KTS_GET_SNAP_STATUS_REQUEST_MAGIC 0xCA0CA7E5L
/* Two texts are needed here, where the general status request takes a single path, so the two
   requests are not interchangeable. */
#define NDMP_KTS_GET_SNAP_STATUS_REQUEST_DESCRIPTOR "s;s;"
typedef struct NdmpKtsGetSnapStatusRequestS {
    char *pstrField0;
    char *pstrField1;
} NdmpKtsGetSnapStatusRequestS;
typedef NdmpKtsGetSnapStatusRequestS *NdmpKtsGetSnapStatusRequestO;
static_assert(sizeof(NdmpKtsGetSnapStatusRequestS) == 16, "NDMP_KTS_GET_SNAP_STATUS_REQUEST memory layout");

#define NDMP_KT_SNAP_STATUS_MAGIC 0xCA0CA46FL
/* An entry has two texts and one integer. It ends at 20 and is rounded to 24, far smaller than the
   56 bytes of a NdmpKtStatusS, so the entries of the two status lists must not be confused. */
#define NDMP_KT_SNAP_STATUS_DESCRIPTOR "s;s;i;"
typedef struct NdmpKtSnapStatusS {
    char *pstrField0;
    char *pstrField1;
    int32_t lField2;
} NdmpKtSnapStatusS;
typedef NdmpKtSnapStatusS *NdmpKtSnapStatusO;
static_assert(sizeof(NdmpKtSnapStatusS) == 24, "NDMP_KT_SNAP_STATUS memory layout");

#define NDMP_KTS_GET_SNAP_STATUS_REPLY_MAGIC 0xCA0CA804L
/* Its layout is that of the general status reply, but the integers are numbered instead of named.
   The list type is the same, so the class of the reply must decide how the entries are read. */
#define NDMP_KTS_GET_SNAP_STATUS_REPLY_DESCRIPTOR "i;i;o;"
typedef struct NdmpKtsGetSnapStatusReplyS {
    int32_t lField0;
    int32_t lField1;
    ListO oField2;
} NdmpKtsGetSnapStatusReplyS;
typedef NdmpKtsGetSnapStatusReplyS *NdmpKtsGetSnapStatusReplyO;
static_assert(sizeof(NdmpKtsGetSnapStatusReplyS) == 16, "NDMP_KTS_GET_SNAP_STATUS_REPLY memory layout");

#define NDMP_KTS_GET_CLIENT_STATUS_REQUEST_MAGIC 0xCA0CA8E6L
#define NDMP_KTS_GET_CLIENT_STATUS_REQUEST_DESCRIPTOR "s;"
typedef struct NdmpKtsGetClientStatusRequestS {
    char *pstrField0;
} NdmpKtsGetClientStatusRequestS;
typedef NdmpKtsGetClientStatusRequestS *NdmpKtsGetClientStatusRequestO;
static_assert(sizeof(NdmpKtsGetClientStatusRequestS) == 8, "NDMP_KTS_GET_CLIENT_STATUS_REQUEST memory layout");

#define NDMP_KTS_CLIENT_STATUS_MAGIC 0xCA0CA99AL
/* Three texts and two integers fill 24 + 8 = 32 bytes without any padding, so an additional
   int32_t would raise the size to 40. */
#define NDMP_KTS_CLIENT_STATUS_DESCRIPTOR "s;s;s;i;i;"
typedef struct NdmpKtsClientStatusS {
    char *pstrField0;
    char *pstrField1;
    char *pstrField2;
    int32_t lField3;
    int32_t lField4;
} NdmpKtsClientStatusS;
typedef NdmpKtsClientStatusS *NdmpKtsClientStatusO;
static_assert(sizeof(NdmpKtsClientStatusS) == 32, "NDMP_KTS_CLIENT_STATUS memory layout");

#define NDMP_KTS_GET_CLIENT_STATUS_REPLY_MAGIC 0xCA0CA8EAL
#define NDMP_KTS_GET_CLIENT_STATUS_REPLY_DESCRIPTOR "i;i;o;"
typedef struct NdmpKtsGetClientStatusReplyS {
    int32_t lField0;
    int32_t lField1;
    ListO oField2;
} NdmpKtsGetClientStatusReplyS;
typedef NdmpKtsGetClientStatusReplyS *NdmpKtsGetClientStatusReplyO;
static_assert(sizeof(NdmpKtsGetClientStatusReplyS) == 16, "NDMP_KTS_GET_CLIENT_STATUS_REPLY memory layout");

#define NDMP_KTS_GET_ACCESS_INFORMATION_REPLY_MAGIC 0xCA0CAAA0L
/* The access data is one text. The set request carries just that text, so a value that was read
   can be changed and sent back without its error and sequence. */
#define NDMP_KTS_GET_ACCESS_INFORMATION_REPLY_DESCRIPTOR "i;i;s;"
typedef struct NdmpKtsGetAccessInformationReplyS {
    int32_t lError;
    int32_t lSequence;
    char *pstrAccess;
} NdmpKtsGetAccessInformationReplyS;
typedef NdmpKtsGetAccessInformationReplyS *NdmpKtsGetAccessInformationReplyO;
static_assert(sizeof(NdmpKtsGetAccessInformationReplyS) == 16, "NDMP_KTS_GET_ACCESS_INFORMATION_REPLY memory layout");

#define NDMP_KTS_SET_ACCESS_INFORMATION_REQUEST_MAGIC 0xC9B81523L
#define NDMP_KTS_SET_ACCESS_INFORMATION_REQUEST_DESCRIPTOR "s;"
typedef struct NdmpKtsSetAccessInformationRequestS {
    char *pstrAccess;
} NdmpKtsSetAccessInformationRequestS;
typedef NdmpKtsSetAccessInformationRequestS *NdmpKtsSetAccessInformationRequestO;
static_assert(sizeof(NdmpKtsSetAccessInformationRequestS) == 8, "NDMP_KTS_SET_ACCESS_INFORMATION_REQUEST memory layout");

#define NDMP_KTS_GET_INFORMATION_REPLY_MAGIC 0xCA0CAAB7L
/* The integers and flags take the first 24 bytes, and four list pointers bring the size to 56.
   Because the lists all have the type ListO, their order is held by the descriptor and by
   convention alone. */
#define NDMP_KTS_GET_INFORMATION_REPLY_DESCRIPTOR "i;i;b;b;i;i;o;o;o;o;"
typedef struct NdmpKtsGetInformationReplyS {
    int32_t lError;
    int32_t lSequence;
    BooleanT bField2;
    BooleanT bField3;
    int32_t lField4;
    int32_t lField5;
    ListO oRecoverMethods;
    ListO oGranularities;
    /* The third list is numbered while its neighbours are named. Do not assume that it holds
       methods, granularities or addresses just because it stands among them. */
    ListO oField8;
    ListO oAddresses;
} NdmpKtsGetInformationReplyS;
typedef NdmpKtsGetInformationReplyS *NdmpKtsGetInformationReplyO;
static_assert(sizeof(NdmpKtsGetInformationReplyS) == 56, "NDMP_KTS_GET_INFORMATION_REPLY memory layout");

#define NDMP_KTS_GET_DATA_ADDRESS_REQUEST_MAGIC 0xCA63434EL
/* One address goes in and a list comes back. The address is typed as NdmpTcpAddressO, not as the
   extension's NdmpKtTcpAddressO with its additional text, so an address of the latter class has to
   be converted. */
#define NDMP_KTS_GET_DATA_ADDRESS_REQUEST_DESCRIPTOR "o;"
typedef struct NdmpKtsGetDataAddressRequestS {
    NdmpTcpAddressO oAddress;
} NdmpKtsGetDataAddressRequestS;
typedef NdmpKtsGetDataAddressRequestS *NdmpKtsGetDataAddressRequestO;
static_assert(sizeof(NdmpKtsGetDataAddressRequestS) == 8, "NDMP_KTS_GET_DATA_ADDRESS_REQUEST memory layout");

#define NDMP_KTS_GET_DATA_ADDRESS_REPLY_MAGIC 0xCA6343CCL
#define NDMP_KTS_GET_DATA_ADDRESS_REPLY_DESCRIPTOR "i;i;o;"
typedef struct NdmpKtsGetDataAddressReplyS {
    int32_t lError;
    int32_t lSequence;
    ListO oAddresses;
} NdmpKtsGetDataAddressReplyS;
typedef NdmpKtsGetDataAddressReplyS *NdmpKtsGetDataAddressReplyO;
static_assert(sizeof(NdmpKtsGetDataAddressReplyS) == 16, "NDMP_KTS_GET_DATA_ADDRESS_REPLY memory layout");

#define NDMP_KTP_SET_SNAP_SCHEDULE_REQUEST_MAGIC 0xCA0CAC99L
/* From here on the KTP side repeats bodies of the KTS side under magics of its own. Where a layout
   is meant to stay the same on both sides, an edit has to be made twice. */
#define NDMP_KTP_SET_SNAP_SCHEDULE_REQUEST_DESCRIPTOR "o;"
typedef struct NdmpKtpSetSnapScheduleRequestS {
    NdmpKtSnapScheduleO oSchedule;
} NdmpKtpSetSnapScheduleRequestS;
typedef NdmpKtpSetSnapScheduleRequestS *NdmpKtpSetSnapScheduleRequestO;
static_assert(sizeof(NdmpKtpSetSnapScheduleRequestS) == 8, "NDMP_KTP_SET_SNAP_SCHEDULE_REQUEST memory layout");

#define NDMP_KTP_GET_SNAP_SCHEDULE_REQUEST_MAGIC 0xCA0CACE2L
#define NDMP_KTP_GET_SNAP_SCHEDULE_REQUEST_DESCRIPTOR "s;s;"
typedef struct NdmpKtpGetSnapScheduleRequestS {
    char *pstrField0;
    char *pstrField1;
} NdmpKtpGetSnapScheduleRequestS;
typedef NdmpKtpGetSnapScheduleRequestS *NdmpKtpGetSnapScheduleRequestO;
static_assert(sizeof(NdmpKtpGetSnapScheduleRequestS) == 16, "NDMP_KTP_GET_SNAP_SCHEDULE_REQUEST memory layout");

#define NDMP_KTP_GET_SNAP_SCHEDULE_REPLY_MAGIC 0xCA0CACF7L
/* As on the KTS side, reading gives a list while setting takes a single schedule. */
#define NDMP_KTP_GET_SNAP_SCHEDULE_REPLY_DESCRIPTOR "i;i;o;"
typedef struct NdmpKtpGetSnapScheduleReplyS {
    int32_t lField0;
    int32_t lField1;
    ListO oField2;
} NdmpKtpGetSnapScheduleReplyS;
typedef NdmpKtpGetSnapScheduleReplyS *NdmpKtpGetSnapScheduleReplyO;
static_assert(sizeof(NdmpKtpGetSnapScheduleReplyS) == 16, "NDMP_KTP_GET_SNAP_SCHEDULE_REPLY memory layout");

#define NDMP_KTP_GET_STATUS_REQUEST_MAGIC 0xC9B81509L
/* The path is the single field. The reply exists in two forms, and nothing in this body says which
   one is wanted, so that is settled by the extension version in use. */
#define NDMP_KTP_GET_STATUS_REQUEST_DESCRIPTOR "s;"
typedef struct NdmpKtpGetStatusRequestS {
    char *pstrPath;
} NdmpKtpGetStatusRequestS;
typedef NdmpKtpGetStatusRequestS *NdmpKtpGetStatusRequestO;
static_assert(sizeof(NdmpKtpGetStatusRequestS) == 8, "NDMP_KTP_GET_STATUS_REQUEST memory layout");

#define NDMP_KTP_GET_STATUS_REPLY_MAGIC 0xCA0CB565L
#define NDMP_KTP_GET_STATUS_REPLY_DESCRIPTOR "i;i;o;"
typedef struct NdmpKtpGetStatusReplyS {
    int32_t lError;
    int32_t lSequence;
    ListO oStatus;
} NdmpKtpGetStatusReplyS;
typedef NdmpKtpGetStatusReplyS *NdmpKtpGetStatusReplyO;
static_assert(sizeof(NdmpKtpGetStatusReplyS) == 16, "NDMP_KTP_GET_STATUS_REPLY memory layout");

#define NDMP_KTP_GET_SNAP_STATUS_REQUEST_MAGIC 0xCA37514EL
/* The layout matches the KTS request for the same query. The magics differ, so the right one has
   to be chosen from the side that is addressed. */
#define NDMP_KTP_GET_SNAP_STATUS_REQUEST_DESCRIPTOR "s;s;"
typedef struct NdmpKtpGetSnapStatusRequestS {
    char *pstrField0;
    char *pstrField1;
} NdmpKtpGetSnapStatusRequestS;
typedef NdmpKtpGetSnapStatusRequestS *NdmpKtpGetSnapStatusRequestO;
static_assert(sizeof(NdmpKtpGetSnapStatusRequestS) == 16, "NDMP_KTP_GET_SNAP_STATUS_REQUEST memory layout");

#define NDMP_KTP_GET_SNAP_STATUS_REPLY_MAGIC 0xCA0CB564L
#define NDMP_KTP_GET_SNAP_STATUS_REPLY_DESCRIPTOR "i;i;o;"
typedef struct NdmpKtpGetSnapStatusReplyS {
    int32_t lField0;
    int32_t lField1;
    ListO oField2;
} NdmpKtpGetSnapStatusReplyS;
typedef NdmpKtpGetSnapStatusReplyS *NdmpKtpGetSnapStatusReplyO;
static_assert(sizeof(NdmpKtpGetSnapStatusReplyS) == 16, "NDMP_KTP_GET_SNAP_STATUS_REPLY memory layout");

#define NDMP_KTP_DELETE_SNAP_SCHEDULE_REQUEST_MAGIC 0xCA0CB5C3L
#define NDMP_KTP_DELETE_SNAP_SCHEDULE_REQUEST_DESCRIPTOR "s;s;"
typedef struct NdmpKtpDeleteSnapScheduleRequestS {
    char *pstrField0;
    char *pstrField1;
} NdmpKtpDeleteSnapScheduleRequestS;
typedef NdmpKtpDeleteSnapScheduleRequestS *NdmpKtpDeleteSnapScheduleRequestO;
static_assert(sizeof(NdmpKtpDeleteSnapScheduleRequestS) == 16, "NDMP_KTP_DELETE_SNAP_SCHEDULE_REQUEST memory layout");

#define NDMP_KTP_CREATE_SNAP_REQUEST_MAGIC 0xCA0CB610L
/* It is another class of two texts, with the fields numbered. Compare it with its KTS twin when
   filling it, but take the magic from here. */
#define NDMP_KTP_CREATE_SNAP_REQUEST_DESCRIPTOR "s;s;"
typedef struct NdmpKtpCreateSnapRequestS {
    char *pstrField0;
    char *pstrField1;
} NdmpKtpCreateSnapRequestS;
typedef NdmpKtpCreateSnapRequestS *NdmpKtpCreateSnapRequestO;
static_assert(sizeof(NdmpKtpCreateSnapRequestS) == 16, "NDMP_KTP_CREATE_SNAP_REQUEST memory layout");

#define NDMP_KTP_ABORT_TRANSFER_REQUEST_MAGIC 0xCA0CB673L
#define NDMP_KTP_ABORT_TRANSFER_REQUEST_DESCRIPTOR "s;s;b;"
typedef struct NdmpKtpAbortTransferRequestS {
    char *pstrField0;
    char *pstrField1;
    BooleanT bField2;
} NdmpKtpAbortTransferRequestS;
typedef NdmpKtpAbortTransferRequestS *NdmpKtpAbortTransferRequestO;
static_assert(sizeof(NdmpKtpAbortTransferRequestS) == 24, "NDMP_KTP_ABORT_TRANSFER_REQUEST memory layout");

#define NDMP_KTP_RECOVER_BACKUP_REQUEST_MAGIC 0xCA0CB71CL
/* Four texts end at offset 32 and three integers at 44. The list pointer needs a multiple of 8 and
   starts at 48, which gives 56. */
#define NDMP_KTP_RECOVER_BACKUP_REQUEST_DESCRIPTOR "s;s;s;s;i;i;i;o;"
typedef struct NdmpKtpRecoverBackupRequestS {
    char *pstrSecondarySystem;
    char *pstrSecondaryPath;
    char *pstrPrimaryPath;
    char *pstrSnapshotName;
    /* The three integers have one type and stand side by side, so exchanging method and
       granularity passes the compiler and the size check. Assign them by name and avoid positional
       initialisers. */
    int32_t lRecoverMethod;
    int32_t lGranularity;
    int32_t lThrottle;
    ListO oSecondaryAddresses;
} NdmpKtpRecoverBackupRequestS;
typedef NdmpKtpRecoverBackupRequestS *NdmpKtpRecoverBackupRequestO;
static_assert(sizeof(NdmpKtpRecoverBackupRequestS) == 56, "NDMP_KTP_RECOVER_BACKUP_REQUEST memory layout");

#define NDMP_KTP_RELEASE_RELATIONSHIP_REQUEST_MAGIC 0xCA0CB75DL
/* The three texts are numbered as in the KTS release request, and both structures are 24 bytes.
   The class tells which side is asked to let go. */
#define NDMP_KTP_RELEASE_RELATIONSHIP_REQUEST_DESCRIPTOR "s;s;s;"
typedef struct NdmpKtpReleaseRelationshipRequestS {
    char *pstrField0;
    char *pstrField1;
    char *pstrField2;
} NdmpKtpReleaseRelationshipRequestS;
typedef NdmpKtpReleaseRelationshipRequestS *NdmpKtpReleaseRelationshipRequestO;
static_assert(sizeof(NdmpKtpReleaseRelationshipRequestS) == 24, "NDMP_KTP_RELEASE_RELATIONSHIP_REQUEST memory layout");

#define NDMP_KTP_GET_ACCESS_INFORMATION_REPLY_MAGIC 0xCA0CB7C7L
#define NDMP_KTP_GET_ACCESS_INFORMATION_REPLY_DESCRIPTOR "i;i;s;"
typedef struct NdmpKtpGetAccessInformationReplyS {
    int32_t lError;
    int32_t lSequence;
    char *pstrAccess;
} NdmpKtpGetAccessInformationReplyS;
typedef NdmpKtpGetAccessInformationReplyS *NdmpKtpGetAccessInformationReplyO;
static_assert(sizeof(NdmpKtpGetAccessInformationReplyS) == 16, "NDMP_KTP_GET_ACCESS_INFORMATION_REPLY memory layout");

#define NDMP_KTP_SET_ACCESS_INFORMATION_REQUEST_MAGIC 0xC9B814F1L
#define NDMP_KTP_SET_ACCESS_INFORMATION_REQUEST_DESCRIPTOR "s;"
typedef struct NdmpKtpSetAccessInformationRequestS {
    char *pstrAccess;
} NdmpKtpSetAccessInformationRequestS;
typedef NdmpKtpSetAccessInformationRequestS *NdmpKtpSetAccessInformationRequestO;
static_assert(sizeof(NdmpKtpSetAccessInformationRequestS) == 8, "NDMP_KTP_SET_ACCESS_INFORMATION_REQUEST memory layout");

#define NDMP_KTP_GET_INFORMATION_REPLY_MAGIC 0xCA0CB86FL
/* The descriptor equals that of the KTS information reply, four lists included. The V11 form of
   this reply drops the last one, so code for several versions must know which class it has before
   it reads oAddresses. */
#define NDMP_KTP_GET_INFORMATION_REPLY_DESCRIPTOR "i;i;b;b;i;i;o;o;o;o;"
typedef struct NdmpKtpGetInformationReplyS {
    int32_t lError;
    int32_t lSequence;
    BooleanT bField2;
    BooleanT bField3;
    int32_t lField4;
    int32_t lField5;
    ListO oRecoverMethods;
    ListO oGranularities;
    ListO oField8;
    ListO oAddresses;
} NdmpKtpGetInformationReplyS;
typedef NdmpKtpGetInformationReplyS *NdmpKtpGetInformationReplyO;
static_assert(sizeof(NdmpKtpGetInformationReplyS) == 56, "NDMP_KTP_GET_INFORMATION_REPLY memory layout");

#define NDMP_KTP_GET_DATA_ADDRESS_REQUEST_MAGIC 0xCA634516L
#define NDMP_KTP_GET_DATA_ADDRESS_REQUEST_DESCRIPTOR "o;"
typedef struct NdmpKtpGetDataAddressRequestS {
    NdmpTcpAddressO oAddress;
} NdmpKtpGetDataAddressRequestS;
typedef NdmpKtpGetDataAddressRequestS *NdmpKtpGetDataAddressRequestO;
static_assert(sizeof(NdmpKtpGetDataAddressRequestS) == 8, "NDMP_KTP_GET_DATA_ADDRESS_REQUEST memory layout");

#define NDMP_KTP_GET_DATA_ADDRESS_REPLY_MAGIC 0xCA634542L
/* As on the KTS side, the addresses come back as a list after error and sequence, so more than one
   can answer a single request. */
#define NDMP_KTP_GET_DATA_ADDRESS_REPLY_DESCRIPTOR "i;i;o;"
typedef struct NdmpKtpGetDataAddressReplyS {
    int32_t lError;
    int32_t lSequence;
    ListO oAddresses;
} NdmpKtpGetDataAddressReplyS;
typedef NdmpKtpGetDataAddressReplyS *NdmpKtpGetDataAddressReplyO;
static_assert(sizeof(NdmpKtpGetDataAddressReplyS) == 16, "NDMP_KTP_GET_DATA_ADDRESS_REPLY memory layout");

#define NDMP_KTP_RECOVER_BACKUP_REQUEST_V9_MAGIC 0xCB20D75CL
/* The list stays where it was and the two flags are appended, so the first 56 bytes agree with the
   older form. The magic still differs: a body of the older class ends before the flags, and
   reading them from it would go beyond its end. */
#define NDMP_KTP_RECOVER_BACKUP_REQUEST_V9_DESCRIPTOR "s;s;s;s;i;i;i;o;b;b;"
typedef struct NdmpKtpRecoverBackupRequestV9S {
    char *pstrSecondarySystem;
    char *pstrSecondaryPath;
    char *pstrPrimaryPath;
    char *pstrSnapshotName;
    int32_t lRecoverMethod;
    int32_t lGranularity;
    int32_t lThrottle;
    ListO oSecondaryAddresses;
    /* The flag is negative: true means that a lost connection does not end the recovery. A
       zero-filled request therefore keeps to aborting. */
    BooleanT bDoNotAbortOnDisconnect;
    BooleanT bDestinationPathUtf8;
} NdmpKtpRecoverBackupRequestV9S;
typedef NdmpKtpRecoverBackupRequestV9S *NdmpKtpRecoverBackupRequestV9O;
static_assert(sizeof(NdmpKtpRecoverBackupRequestV9S) == 64, "NDMP_KTP_RECOVER_BACKUP_REQUEST_V9 memory layout");

#define NDMP_KT_STATUS_V9_MAGIC 0xC87EB576L
/* The first nine fields repeat NdmpKtStatusS and fill its 56 bytes. The text at 56 and the inline
   array from 64 to 127 follow, then a mix of integers and pointers in which padding comes after
   each lone integer, up to 208 bytes in all. */
#define NDMP_KT_STATUS_V9_DESCRIPTOR "s;s;s;s;i;i;i;i;I;s;n64;i;s;s;i;s;I;i;s;s;i;"
typedef struct NdmpKtStatusV9S {
    char *pstrSecondarySystem;
    char *pstrSecondaryPath;
    char *pstrPrimaryPath;
    char *pstrSnapshotName;
    int32_t lState;
    int32_t lStatus;
    int32_t lLag;
    int32_t lSlot7; /* memory only */
    int64_t llBytesTransferred;
    char *pstrField9;
    /* The array lies inside the entry, so an entry needs over 200 bytes even if the texts are
       absent. Its length is fixed, and a terminator is not implied. */
    ByteT abField10[64];
    int32_t lField11;
    char *pstrField12;
    char *pstrField13;
    int32_t lField14;
    char *pstrField15;
    int64_t llField16;
    int32_t lField17;
    char *pstrField18;
    char *pstrField19;
    /* The last text ends at offset 200, the slot takes 200 to 203, and the compiler pads the rest
       up to 208. */
    int32_t lSlot20; /* memory only */
} NdmpKtStatusV9S;
typedef NdmpKtStatusV9S *NdmpKtStatusV9O;
static_assert(sizeof(NdmpKtStatusV9S) == 208, "NDMP_KT_STATUS_V9 memory layout");

#define NDMP_KTP_GET_STATUS_REPLY_V9_MAGIC 0xC88816A7L
/* The reply looks just like the older one; the status form behind the list is what makes a second
   class necessary. Treating a 56-byte NdmpKtStatusS as a 208-byte NdmpKtStatusV9S would read far
   beyond it. */
#define NDMP_KTP_GET_STATUS_REPLY_V9_DESCRIPTOR "i;i;o;"
typedef struct NdmpKtpGetStatusReplyV9S {
    int32_t lError;
    int32_t lSequence;
    ListO oStatus;
} NdmpKtpGetStatusReplyV9S;
typedef NdmpKtpGetStatusReplyV9S *NdmpKtpGetStatusReplyV9O;
static_assert(sizeof(NdmpKtpGetStatusReplyV9S) == 16, "NDMP_KTP_GET_STATUS_REPLY_V9 memory layout");

#define NDMP_KTP_GET_INFORMATION_REPLY_V11_MAGIC 0xCA1EB627L
/* The address list at the end is gone, which takes the size from 56 to 48. The other nine fields
   keep their offsets, but code that still reads a tenth would run past the structure. */
#define NDMP_KTP_GET_INFORMATION_REPLY_V11_DESCRIPTOR "i;i;b;b;i;i;o;o;o;"
typedef struct NdmpKtpGetInformationReplyV11S {
    int32_t lError;
    int32_t lSequence;
    BooleanT bField2;
    BooleanT bField3;
    int32_t lField4;
    int32_t lField5;
    ListO oRecoverMethods;
    ListO oGranularities;
    ListO oField8;
} NdmpKtpGetInformationReplyV11S;
typedef NdmpKtpGetInformationReplyV11S *NdmpKtpGetInformationReplyV11O;
static_assert(sizeof(NdmpKtpGetInformationReplyV11S) == 48, "NDMP_KTP_GET_INFORMATION_REPLY_V11 memory layout");

#define NDMP_KTP_RECOVER_BACKUP_REQUEST_V11_MAGIC 0xCB2197DCL
/* Without the address list the two flags move forward: they start at offset 44, where the V9 form
   has them at 56. The two forms agree up to lThrottle and must not be cast to each other beyond
   it. */
#define NDMP_KTP_RECOVER_BACKUP_REQUEST_V11_DESCRIPTOR "s;s;s;s;i;i;i;b;b;i;"
typedef struct NdmpKtpRecoverBackupRequestV11S {
    char *pstrSecondarySystem;
    char *pstrSecondaryPath;
    char *pstrPrimaryPath;
    char *pstrSnapshotName;
    int32_t lRecoverMethod;
    int32_t lGranularity;
    int32_t lThrottle;
    BooleanT bDoNotAbortOnDisconnect;
    BooleanT bDestinationPathUtf8;
    /* The address family is a choice that the V9 form cannot express; it has an address list in
       its body instead. When a request is converted from V9, set NDMP_KT_CONNECTION_UNSPECIFIED
       unless the caller has a preference. */
    int32_t lConnectionMode;
} NdmpKtpRecoverBackupRequestV11S;
typedef NdmpKtpRecoverBackupRequestV11S *NdmpKtpRecoverBackupRequestV11O;
static_assert(sizeof(NdmpKtpRecoverBackupRequestV11S) == 56, "NDMP_KTP_RECOVER_BACKUP_REQUEST_V11 memory layout");

#define NDMP_RESTORE_PARAM_VALUE_MAGIC 0xCABC18FAL
/* A possible value is described by three texts, with the description last. NdmpRestoreParamInfoS
   puts the description second, so the two orders must not be confused when filling them. */
#define NDMP_RESTORE_PARAM_VALUE_DESCRIPTOR "s;s;s;"
typedef struct NdmpRestoreParamValueS {
    char *pstrName;
    char *pstrValue;
    char *pstrDescription;
} NdmpRestoreParamValueS;
typedef NdmpRestoreParamValueS *NdmpRestoreParamValueO;
static_assert(sizeof(NdmpRestoreParamValueS) == 24, "NDMP_RESTORE_PARAM_VALUE memory layout");

#define NDMP_RESTORE_PARAM_INFO_MAGIC 0xCABC195BL
#define NDMP_RESTORE_PARAM_INFO_DESCRIPTOR "s;s;s;o;"
typedef struct NdmpRestoreParamInfoS {
    char *pstrName;
    char *pstrDescription;
    char *pstrDefault;
    /* The default in the text before it is stored separately from this list. Nothing in the
       structure ties the two together, so a reader should not expect the default to be marked
       within the list. */
    ListO oValues;
} NdmpRestoreParamInfoS;
typedef NdmpRestoreParamInfoS *NdmpRestoreParamInfoO;
static_assert(sizeof(NdmpRestoreParamInfoS) == 32, "NDMP_RESTORE_PARAM_INFO memory layout");

#define NDMP_APP_INFO_MAGIC 0xCABC1315L
/* The flag sits alone between two pointers and is padded up to offset 16, where the environment
   list starts. The restore parameters at 24 are a list as well, so the order of the two matters. */
#define NDMP_APP_INFO_DESCRIPTOR "s;b;o;o;"
typedef struct NdmpAppInfoS {
    char *pstrName;
    BooleanT bField1;
    ListO oEnv;
    ListO oRestoreParams;
} NdmpAppInfoS;
typedef NdmpAppInfoS *NdmpAppInfoO;
static_assert(sizeof(NdmpAppInfoS) == 32, "NDMP_APP_INFO memory layout");

#define NDMP_APP_GET_INFO_REPLY_MAGIC 0xCABC170BL
/* The nesting goes deep: a reply lists applications, an application has restore parameters, and a
   parameter has a list of values. Building and releasing have to cover each level. */
#define NDMP_APP_GET_INFO_REPLY_DESCRIPTOR "i;o;"
typedef struct NdmpAppGetInfoReplyS {
    int32_t lError;
    ListO oApps;
} NdmpAppGetInfoReplyS;
typedef NdmpAppGetInfoReplyS *NdmpAppGetInfoReplyO;
static_assert(sizeof(NdmpAppGetInfoReplyS) == 16, "NDMP_APP_GET_INFO_REPLY memory layout");

#define NDMP_APP_BROWSE_COMPONENT_REQUEST_MAGIC 0xCABCE1D5L
/* The component is a text of its own beside the application, and the two numbers after it are
   known by position only. All four fields fit in 24 bytes without padding. */
#define NDMP_APP_BROWSE_COMPONENT_REQUEST_DESCRIPTOR "s;s;i;i;"
typedef struct NdmpAppBrowseComponentRequestS {
    char *pstrApp;
    char *pstrComponent;
    int32_t ulField2;
    int32_t ulField3;
} NdmpAppBrowseComponentRequestS;
typedef NdmpAppBrowseComponentRequestS *NdmpAppBrowseComponentRequestO;
static_assert(sizeof(NdmpAppBrowseComponentRequestS) == 24, "NDMP_APP_BROWSE_COMPONENT_REQUEST memory layout");

#define NDMP_APP_MULTISEL_INFO_MAGIC 0xCABCE456L
/* The details of a multiple selection are grouped in an object of their own, so a component refers
   to them with one pointer and its layout does not depend on them. */
#define NDMP_APP_MULTISEL_INFO_DESCRIPTOR "b;b;s;"
typedef struct NdmpAppMultiselInfoS {
    BooleanT bField0;
    BooleanT bField1;
    char *pstrField2;
} NdmpAppMultiselInfoS;
typedef NdmpAppMultiselInfoS *NdmpAppMultiselInfoO;
static_assert(sizeof(NdmpAppMultiselInfoS) == 16, "NDMP_APP_MULTISEL_INFO memory layout");

#define NDMP_APP_COMPONENT_MAGIC 0xCABEE54EL
/* Each of the three flags is followed by padding up to a multiple of 8, so the size is nine times
   8 = 72. Placing the flags side by side would change the offsets and the field numbers, and so
   would require a new descriptor and wire template. */
#define NDMP_APP_COMPONENT_DESCRIPTOR "s;s;s;o;b;s;b;o;b;"
typedef struct NdmpAppComponentS {
    char *pstrName;
    char *pstrDisplayName;
    char *pstrType;
    ListO oEnv;
    BooleanT bField4;
    char *pstrField5;
    BooleanT bField6;
    /* The pointer names its class, in contrast to the list fields and void pointers elsewhere, so
       the compiler checks what is assigned. It is one object and not a list. */
    NdmpAppMultiselInfoO oMultiselInfo;
    BooleanT bField8;
} NdmpAppComponentS;
typedef NdmpAppComponentS *NdmpAppComponentO;
static_assert(sizeof(NdmpAppComponentS) == 72, "NDMP_APP_COMPONENT memory layout");

#define NDMP_APP_BROWSE_COMPONENT_REPLY_MAGIC 0xCAC2E6FBL
#define NDMP_APP_BROWSE_COMPONENT_REPLY_DESCRIPTOR "i;o;i;"
typedef struct NdmpAppBrowseComponentReplyS {
    int32_t lError;
    ListO oComponents;
    /* As in the directory listing reply, the total follows the list and is independent of it. Walk
       oComponents by its own length, and compare with this value when deciding whether more
       remains to be fetched. */
    int32_t ulTotal;
} NdmpAppBrowseComponentReplyS;
typedef NdmpAppBrowseComponentReplyS *NdmpAppBrowseComponentReplyO;
static_assert(sizeof(NdmpAppBrowseComponentReplyS) == 24, "NDMP_APP_BROWSE_COMPONENT_REPLY memory layout");


#endif
