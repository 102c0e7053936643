/*
 * mqi.h -- the Message Queue Interface as this project provides it.
 *
 * Published names and values for the eight calls, the version-1 structures
 * and the constants that KRQ and the local queue manager use.  The header is
 * plain C and can be included from C and C++ alike.  Structure layouts are
 * fixed: fields in the published order, no padding (every field is either a
 * 32-bit integer or a character/byte array, so natural alignment already
 * gives the published offsets; the static checks at the end prove it).
 */
#ifndef MQI_H
#define MQI_H

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

/* ------------------------------------------------------------------ types */

typedef int32_t MQLONG;
/* Both handle types are plain MQLONG, so the compiler accepts a connection handle, an object
   handle or an option word in each other's place. Check argument order by eye. */
typedef MQLONG MQHCONN;
typedef MQLONG MQHOBJ;
typedef char MQCHAR;
typedef unsigned char MQBYTE;
typedef void MQVOID;

/* These hold fixed-width text, not C strings: a value that fills the array leaves no room for a
   terminating zero. Bound copies and compares by the array size, never by strlen. */
typedef MQCHAR MQCHAR4[4];
typedef MQCHAR MQCHAR8[8];
typedef MQCHAR MQCHAR12[12];
typedef MQCHAR MQCHAR28[28];
typedef MQCHAR MQCHAR32[32];
typedef MQCHAR MQCHAR48[48];
typedef MQCHAR MQCHAR64[64];
typedef MQCHAR MQCHAR128[128];
typedef MQCHAR MQCHAR256[256];
typedef MQBYTE MQBYTE24[24];
typedef MQBYTE MQBYTE32[32];

/* In these pointer types const binds to the pointer: const PMQCHAR is a fixed pointer to writable
   characters, not a pointer to const text. */
typedef MQLONG *PMQLONG;
typedef MQHCONN *PMQHCONN;
typedef MQHOBJ *PMQHOBJ;
typedef MQCHAR *PMQCHAR;
typedef MQBYTE *PMQBYTE;
typedef MQVOID *PMQVOID;

/* ------------------------------------------------------ field lengths */

#define MQ_ACCOUNTING_TOKEN_LENGTH 32
/* These lengths repeat the array sizes by hand, and the layout checks do not use them. Change one
   together with its field type, as 24 here goes with MQBYTE24. */
#define MQ_APPL_IDENTITY_DATA_LENGTH 32
#define MQ_APPL_ORIGIN_DATA_LENGTH 4
#define MQ_CORREL_ID_LENGTH 24
#define MQ_FORMAT_LENGTH 8
#define MQ_MSG_ID_LENGTH 24
#define MQ_PROCESS_APPL_ID_LENGTH 256
#define MQ_PROCESS_ENV_DATA_LENGTH 128
#define MQ_PROCESS_NAME_LENGTH 48
#define MQ_PROCESS_USER_DATA_LENGTH 128
#define MQ_PUT_APPL_NAME_LENGTH 28
#define MQ_PUT_DATE_LENGTH 8
#define MQ_PUT_TIME_LENGTH 8
#define MQ_Q_MGR_NAME_LENGTH 48
#define MQ_Q_NAME_LENGTH 48
#define MQ_TRIGGER_DATA_LENGTH 64
#define MQ_USER_ID_LENGTH 12

/* ---------------------------------------------- completion and handles */

#define MQCC_OK 0
/* A warning carries a non-zero reason too. The fuzz harness requires MQCC_OK exactly when the
   reason is MQRC_NONE, so a caller that tests only for MQCC_FAILED misses warnings. */
#define MQCC_WARNING 1
#define MQCC_FAILED 2
/* Outside the three codes CheckCodes accepts as an answer, so a call that returned it would fail
   the fuzz run. */
#define MQCC_UNKNOWN (-1)

#define MQHC_DEF_HCONN 0
/* Zero is MQHC_DEF_HCONN, so a zero-filled handle does not read as unusable; start handles from
   this value instead. */
#define MQHC_UNUSABLE_HCONN (-1)
#define MQHO_NONE 0
#define MQHO_UNUSABLE_HOBJ (-1)

/* ---------------------------------------------------------- reason codes */

#define MQRC_NONE 0
/* Reason values are part of the published interface and must not be renumbered. A code added here
   also needs its text in MQReasonName, which promises NULL only for codes this header lacks. The
   fuzz harness accepts non-zero reasons from 2001 to 2999. */
#define MQRC_ALREADY_CONNECTED 2002
#define MQRC_BACKED_OUT 2003
#define MQRC_BUFFER_ERROR 2004
#define MQRC_BUFFER_LENGTH_ERROR 2005
#define MQRC_CONNECTION_BROKEN 2009
#define MQRC_DATA_LENGTH_ERROR 2010
#define MQRC_EXPIRY_ERROR 2013
#define MQRC_FEEDBACK_ERROR 2014
#define MQRC_GET_INHIBITED 2016
#define MQRC_HANDLE_NOT_AVAILABLE 2017
#define MQRC_HCONN_ERROR 2018
#define MQRC_HOBJ_ERROR 2019
#define MQRC_SYNCPOINT_LIMIT_REACHED 2024
#define MQRC_MD_ERROR 2026
#define MQRC_MSG_TYPE_ERROR 2029
#define MQRC_MSG_TOO_BIG_FOR_Q 2030
#define MQRC_MSG_TOO_BIG_FOR_Q_MGR 2031
/* The normal end of a loop that empties a queue, although it is reported as a failed call;
   DrainAll breaks on it, while other reasons are checked. */
#define MQRC_NO_MSG_AVAILABLE 2033
#define MQRC_NO_MSG_UNDER_CURSOR 2034
#define MQRC_NOT_AUTHORIZED 2035
#define MQRC_NOT_OPEN_FOR_BROWSE 2036
#define MQRC_NOT_OPEN_FOR_INPUT 2037
#define MQRC_NOT_OPEN_FOR_INQUIRE 2038
#define MQRC_NOT_OPEN_FOR_OUTPUT 2039
#define MQRC_NOT_OPEN_FOR_SET 2040
#define MQRC_OBJECT_IN_USE 2042
#define MQRC_OBJECT_TYPE_ERROR 2043
#define MQRC_OD_ERROR 2044
#define MQRC_OPTION_NOT_VALID_FOR_TYPE 2045
#define MQRC_OPTIONS_ERROR 2046
#define MQRC_PERSISTENCE_ERROR 2047
#define MQRC_PRIORITY_EXCEEDS_MAXIMUM 2049
#define MQRC_PRIORITY_ERROR 2050
#define MQRC_PUT_INHIBITED 2051
#define MQRC_Q_DELETED 2052
#define MQRC_Q_FULL 2053
#define MQRC_Q_NOT_EMPTY 2055
#define MQRC_Q_SPACE_NOT_AVAILABLE 2056
#define MQRC_Q_TYPE_ERROR 2057
#define MQRC_Q_MGR_NAME_ERROR 2058
#define MQRC_Q_MGR_NOT_AVAILABLE 2059
#define MQRC_REPORT_OPTIONS_ERROR 2061
#define MQRC_STORAGE_NOT_AVAILABLE 2071
/* The message counts as delivered although the buffer held only its start. Drain depends on this
   to clear messages of up to 70000 bytes through a 16-byte buffer. */
#define MQRC_TRUNCATED_MSG_ACCEPTED 2079
#define MQRC_TRUNCATED_MSG_FAILED 2080
#define MQRC_UNKNOWN_OBJECT_NAME 2085
#define MQRC_UNKNOWN_OBJECT_Q_MGR 2086
#define MQRC_WAIT_INTERVAL_ERROR 2090
#define MQRC_NOT_OPEN_FOR_PASS_ALL 2093
#define MQRC_NOT_OPEN_FOR_PASS_IDENT 2094
#define MQRC_NOT_OPEN_FOR_SET_ALL 2095
#define MQRC_NOT_OPEN_FOR_SET_IDENT 2096
#define MQRC_CONTEXT_HANDLE_ERROR 2097
#define MQRC_CONTEXT_NOT_AVAILABLE 2098
#define MQRC_OBJECT_ALREADY_EXISTS 2100
#define MQRC_OBJECT_DAMAGED 2101
#define MQRC_RESOURCE_PROBLEM 2102
#define MQRC_FORMAT_ERROR 2110
#define MQRC_SOURCE_CCSID_ERROR 2111
#define MQRC_TARGET_CCSID_ERROR 2115
#define MQRC_NOT_CONVERTED 2119
#define MQRC_CONVERTED_MSG_TOO_BIG 2120
#define MQRC_Q_MGR_QUIESCING 2161
#define MQRC_Q_MGR_STOPPING 2162
#define MQRC_PMO_ERROR 2173
#define MQRC_GMO_ERROR 2186
/* DrainAll tolerates this reason as the answer for a damaged message, so it can come from the
   state of the store and not only from a bad argument. */
#define MQRC_UNEXPECTED_ERROR 2195

/* --------------------------------------------------------- open options */

#define MQOO_INPUT_AS_Q_DEF 0x00000001
/* Open options are single bits joined with OR: shared input with browse is 0x2 | 0x8 = 0xA. */
#define MQOO_INPUT_SHARED 0x00000002
#define MQOO_INPUT_EXCLUSIVE 0x00000004
#define MQOO_BROWSE 0x00000008
#define MQOO_OUTPUT 0x00000010
#define MQOO_INQUIRE 0x00000020
#define MQOO_SET 0x00000040
#define MQOO_SAVE_ALL_CONTEXT 0x00000080
#define MQOO_PASS_IDENTITY_CONTEXT 0x00000100
#define MQOO_PASS_ALL_CONTEXT 0x00000200
#define MQOO_SET_IDENTITY_CONTEXT 0x00000400
#define MQOO_SET_ALL_CONTEXT 0x00000800
#define MQOO_ALTERNATE_USER_AUTHORITY 0x00001000
#define MQOO_FAIL_IF_QUIESCING 0x00002000

#define MQCO_NONE 0x00000000

/* ---------------------------------------------------------- get options */

#define MQGMO_NO_WAIT 0x00000000
/* WaitInterval counts only while this bit is set; without it an empty queue answers at once. */
#define MQGMO_WAIT 0x00000001
#define MQGMO_SYNCPOINT 0x00000002
/* A get outside syncpoint is final at once, so a later MQBACK does not bring the message back. */
#define MQGMO_NO_SYNCPOINT 0x00000004
/* Browsing leaves the message on the queue and moves a cursor kept with the object handle. Start
   with FIRST and switch to NEXT after a success, as DrainAll does; repeating FIRST would return
   the same message again. */
#define MQGMO_BROWSE_FIRST 0x00000010
#define MQGMO_BROWSE_NEXT 0x00000020
#define MQGMO_ACCEPT_TRUNCATED_MSG 0x00000040
#define MQGMO_FAIL_IF_QUIESCING 0x00002000
#define MQGMO_CONVERT 0x00004000
/* Zero like MQGMO_NO_WAIT, so neither can be tested with &; test that the opposite bit is absent. */
#define MQGMO_NONE 0x00000000

/* An interval in milliseconds is otherwise expected. The call harness reduces it as unsigned, so
   -1 becomes 4294967295 % 10 = 5 ms there instead of an endless wait. */
#define MQWI_UNLIMITED (-1)

#define MQMO_NONE 0x00000000
#define MQMO_MATCH_MSG_ID 0x00000001
#define MQMO_MATCH_CORREL_ID 0x00000002

/* ---------------------------------------------------------- put options */

#define MQPMO_NONE 0x00000000
#define MQPMO_SYNCPOINT 0x00000002
#define MQPMO_NO_SYNCPOINT 0x00000004
#define MQPMO_DEFAULT_CONTEXT 0x00000020
#define MQPMO_NEW_MSG_ID 0x00000040
#define MQPMO_NEW_CORREL_ID 0x00000080
/* The four pass and set context bits have the same values as their MQOO_ counterparts, 0x100 to
   0x800, and MQPMO_FAIL_IF_QUIESCING matches at 0x2000. The lower bits do not correspond, so keep
   the two option words apart. */
#define MQPMO_PASS_IDENTITY_CONTEXT 0x00000100
#define MQPMO_PASS_ALL_CONTEXT 0x00000200
#define MQPMO_SET_IDENTITY_CONTEXT 0x00000400
#define MQPMO_SET_ALL_CONTEXT 0x00000800
#define MQPMO_FAIL_IF_QUIESCING 0x00002000
#define MQPMO_NO_CONTEXT 0x00004000

/* ------------------------------------------------- descriptor values */

#define MQRO_NONE 0x00000000

#define MQMT_REQUEST 1
#define MQMT_REPLY 2
#define MQMT_REPORT 4
#define MQMT_DATAGRAM 8

/* Expiry is counted in tenths of a second, so 600 means one minute; -1 means the message does not
   expire. */
#define MQEI_UNLIMITED (-1)

#define MQFB_NONE 0
#define MQFB_QUIT 256

/* The value is fixed rather than worked out from the compiler's target, so a big-endian build
   would need another one. */
#define MQENC_NATIVE 0x00000222 /* 546: little-endian integers, x86-64 */

#define MQCCSI_Q_MGR 0

#define MQFMT_NONE "        "
/* Padded with blanks to the full eight characters: five letters and three blanks here. Copy or
   compare MQ_FORMAT_LENGTH bytes, since the literal's ninth byte, the terminating zero, does not
   fit in Format. */
#define MQFMT_STRING "MQSTR   "
#define MQFMT_TRIGGER "MQTRIG  "

#define MQPRI_PRIORITY_AS_Q_DEF (-1)

#define MQPER_NOT_PERSISTENT 0
#define MQPER_PERSISTENT 1
#define MQPER_PERSISTENCE_AS_Q_DEF 2

#define MQAT_NO_CONTEXT 0
#define MQAT_UNIX 6

#define MQOT_Q 1
#define MQOT_PROCESS 3
#define MQOT_Q_MGR 5

#define MQTT_NONE 0
#define MQTT_FIRST 1
#define MQTT_EVERY 2

/* The initialiser macros from here to the calls are laid out by hand,
 * which the formatter cannot keep inside a macro. */
/* clang-format off */
/* Byte-array initialisers for the "none" identifiers. */
#define MQMI_NONE_ARRAY {0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0}
/* Can share the message identifier's initialiser because both are 24 bytes; if either width
   changed, they would have to be split. */
#define MQCI_NONE_ARRAY MQMI_NONE_ARRAY
#define MQACT_NONE_ARRAY {0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0, \
                          0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0}

/* ----------------------------------------------------------- structures */

#define MQMD_STRUC_ID "MD  "
#define MQMD_VERSION_1 1

/* Message descriptor, version 1: 324 bytes. */
typedef struct tagMQMD {
  MQCHAR4 StrucId;
  MQLONG Version;
  MQLONG Report;
  MQLONG MsgType;
  MQLONG Expiry;
  MQLONG Feedback;
  MQLONG Encoding;
  MQLONG CodedCharSetId;
  /* Starts at 32: eight four-byte fields come before it. Its eight bytes plus Priority and
     Persistence put MsgId at 48. */
  MQCHAR8 Format;
  MQLONG Priority;
  MQLONG Persistence;
  MQBYTE24 MsgId;
  MQBYTE24 CorrelId;
  MQLONG BackoutCount;
  MQCHAR48 ReplyToQ;
  MQCHAR48 ReplyToQMgr;
  /* The identity context starts here and runs to ApplIdentityData; the pass and set identity
     options concern these three fields. */
  MQCHAR12 UserIdentifier;
  MQBYTE32 AccountingToken;
  MQCHAR32 ApplIdentityData;
  /* The origin context runs from here to the end of the structure. Only the ALL context options
     cover it as well as the identity fields. */
  MQLONG PutApplType;
  MQCHAR28 PutApplName;
  MQCHAR8 PutDate;
  MQCHAR8 PutTime;
  MQCHAR4 ApplOriginData;
} MQMD;
typedef MQMD *PMQMD;

/* Values are matched to fields by position, so a new or moved field needs the same change here.
   MQGET writes the found message's identifiers into the descriptor, and a version-1 get matches on
   them, so start from a fresh copy before each get that should take any message, as both drain
   loops do. */
#define MQMD_DEFAULT                                                  \
  {                                                                   \
    {'M', 'D', ' ', ' '}, MQMD_VERSION_1, MQRO_NONE, MQMT_DATAGRAM,   \
        MQEI_UNLIMITED, MQFB_NONE, MQENC_NATIVE, MQCCSI_Q_MGR,        \
        {' ', ' ', ' ', ' ', ' ', ' ', ' ', ' '},                     \
        MQPRI_PRIORITY_AS_Q_DEF, MQPER_PERSISTENCE_AS_Q_DEF,          \
        MQMI_NONE_ARRAY, MQCI_NONE_ARRAY, 0, {0}, {0}, {0},           \
        MQACT_NONE_ARRAY, {0}, MQAT_NO_CONTEXT, {0}, {0}, {0}, {0}    \
  }

#define MQOD_STRUC_ID "OD  "
#define MQOD_VERSION_1 1

/* Object descriptor, version 1: 168 bytes. */
typedef struct tagMQOD {
  MQCHAR4 StrucId;
  MQLONG Version;
  MQLONG ObjectType;
  /* May be zero-filled after the name, as the harnesses leave it; a name of the full 48 characters
     has no terminator. */
  MQCHAR48 ObjectName;
  MQCHAR48 ObjectQMgrName;
  MQCHAR48 DynamicQName;
  MQCHAR12 AlternateUserId;
} MQOD;
typedef MQOD *PMQOD;

/* A braced list works as an initialiser but not as the right side of a C assignment, so declare a
   new variable to reset a descriptor. */
#define MQOD_DEFAULT \
  { {'O', 'D', ' ', ' '}, MQOD_VERSION_1, MQOT_Q, {0}, {0}, {0}, {0} }

#define MQGMO_STRUC_ID "GMO "
#define MQGMO_VERSION_1 1
#define MQGMO_VERSION_2 2
/* Six four-byte fields and one 48-byte name: 6 * 4 + 48 = 72. Version 2 adds MatchOptions and four
   single characters, giving 80. */
#define MQGMO_LENGTH_1 72
#define MQGMO_LENGTH_2 80

/*
 * Get-message options.  The version-1 part is the first 72 bytes; the
 * version-2 fields follow and are read only when Version is 2 or more, so a
 * version-1 caller always matches on the descriptor's MsgId and CorrelId.
 */
typedef struct tagMQGMO {
  MQCHAR4 StrucId;
  MQLONG Version;
  MQLONG Options;
  MQLONG WaitInterval;
  MQLONG Signal1;
  MQLONG Signal2;
  MQCHAR48 ResolvedQName;
  /* version 2 */
  MQLONG MatchOptions;
  /* These four one-byte fields together fill one 32-bit slot, which keeps the size a multiple of
     four with no padding; add or remove them only in fours. */
  MQCHAR GroupStatus;
  MQCHAR SegmentStatus;
  MQCHAR Segmentation;
  MQCHAR Reserved1;
} MQGMO;
typedef MQGMO *PMQGMO;

/* Version stays 1, so the MatchOptions given here are not read. Setting MatchOptions to MQMO_NONE
   has no effect until Version is raised to MQGMO_VERSION_2. */
#define MQGMO_DEFAULT                                                  \
  {                                                                    \
    {'G', 'M', 'O', ' '}, MQGMO_VERSION_1, MQGMO_NO_WAIT, 0, 0, 0, {0}, \
        (MQMO_MATCH_MSG_ID | MQMO_MATCH_CORREL_ID), ' ', ' ', ' ', ' ' \
  }

#define MQPMO_STRUC_ID "PMO "
#define MQPMO_VERSION_1 1

/* Put-message options, version 1: 128 bytes. */
typedef struct tagMQPMO {
  MQCHAR4 StrucId;
  MQLONG Version;
  MQLONG Options;
  MQLONG Timeout;
  /* A queue handle from which the pass-context options take the context, hence MQHOBJ and not a
     pointer. Zero in the default means no such queue. */
  MQHOBJ Context;
  MQLONG KnownDestCount;
  MQLONG UnknownDestCount;
  MQLONG InvalidDestCount;
  MQCHAR48 ResolvedQName;
  MQCHAR48 ResolvedQMgrName;
} MQPMO;
typedef MQPMO *PMQPMO;

#define MQPMO_DEFAULT                                                   \
  {                                                                     \
    {'P', 'M', 'O', ' '}, MQPMO_VERSION_1, MQPMO_NONE, (-1), 0, 0, 0, 0, \
        {0}, {0}                                                        \
  }

#define MQTM_STRUC_ID "TM  "
#define MQTM_VERSION_1 1

/* Trigger message as put on an initiation queue: 684 bytes. */
typedef struct tagMQTM {
  MQCHAR4 StrucId;
  MQLONG Version;
  MQCHAR48 QName;
  MQCHAR48 ProcessName;
  MQCHAR64 TriggerData;
  /* A binary number here but four characters in MQTMC2. Both take four bytes, so the fields after
     it have the same offsets in the two structures. */
  MQLONG ApplType;
  MQCHAR256 ApplId;
  MQCHAR128 EnvData;
  MQCHAR128 UserData;
} MQTM;
typedef MQTM *PMQTM;

#define MQTM_DEFAULT \
  { {'T', 'M', ' ', ' '}, MQTM_VERSION_1, {0}, {0}, {0}, 0, {0}, {0}, {0} }

#define MQTMC_STRUC_ID "TMC "
#define MQTMC_VERSION_2 "   2"

/* Character form of a trigger message, handed to a started program: 732
 * bytes, every field characters, blank-padded. */
typedef struct tagMQTMC2 {
  MQCHAR4 StrucId;
  /* Characters, not a number: compare it with the four bytes of MQTMC_VERSION_2, not with the
     integer 2. */
  MQCHAR4 Version;
  MQCHAR48 QName;
  MQCHAR48 ProcessName;
  MQCHAR64 TriggerData;
  MQCHAR4 ApplType;
  MQCHAR256 ApplId;
  MQCHAR128 EnvData;
  MQCHAR128 UserData;
  /* The one field MQTM lacks, added at the end so that the shared part keeps its layout: 684 + 48
     = 732. */
  MQCHAR48 QMgrName;
} MQTMC2;
typedef MQTMC2 *PMQTMC2;

#define MQTMC2_DEFAULT                                                  \
  {                                                                     \
    {'T', 'M', 'C', ' '}, {' ', ' ', ' ', '2'}, {0}, {0}, {0}, {0}, {0}, \
        {0}, {0}, {0}                                                   \
  }

/* clang-format on */

/* ---------------------------------------------------------------- calls */

void MQCONN(PMQCHAR pQMgrName, PMQHCONN pHconn, PMQLONG pCompCode, PMQLONG pReason);
/* Takes the handle's address, like MQCLOSE, because a successful call resets the handle to its
   unusable value; the other calls take it by value. */
void MQDISC(PMQHCONN pHconn, PMQLONG pCompCode, PMQLONG pReason);
/* The descriptor is untyped, so a wrong structure compiles and only StrucId and Version can tell
   it apart at run time. The fuzz harness uses this to pass raw bytes. */
void MQOPEN(MQHCONN Hconn, PMQVOID pObjDesc, MQLONG Options, PMQHOBJ pHobj, PMQLONG pCompCode,
            PMQLONG pReason);
void MQCLOSE(MQHCONN Hconn, PMQHOBJ pHobj, MQLONG Options, PMQLONG pCompCode, PMQLONG pReason);
/* The descriptor and options are written as well as read, so neither may be const or shared
   between threads. Data length is reported apart from BufferLength because a truncated message can
   be longer than the buffer. */
void MQGET(MQHCONN Hconn, MQHOBJ Hobj, PMQVOID pMsgDesc, PMQVOID pGetMsgOpts, MQLONG BufferLength,
           PMQVOID pBuffer, PMQLONG pDataLength, PMQLONG pCompCode, PMQLONG pReason);
void MQPUT(MQHCONN Hconn, MQHOBJ Hobj, PMQVOID pMsgDesc, PMQVOID pPutMsgOpts, MQLONG BufferLength,
           PMQVOID pBuffer, PMQLONG pCompCode, PMQLONG pReason);
/* Takes no object handle: the unit of work belongs to the connection and covers syncpoint gets and
   puts on its queues together. */
void MQCMIT(MQHCONN Hconn, PMQLONG pCompCode, PMQLONG pReason);
void MQBACK(MQHCONN Hconn, PMQLONG pCompCode, PMQLONG pReason);

/*
 * Name of a reason code, e.g. 2085 -> "MQRC_UNKNOWN_OBJECT_NAME".  Returns
 * NULL for a code this header does not define.  The text is static.
 */
const char *MQReasonName(MQLONG reason);

/* ------------------------------------------------------- layout checks */

#if defined(__cplusplus)
#define MQI_STATIC_ASSERT(cond, msg) static_assert(cond, msg)
#else
/* C spells the keyword differently from C++ before C23; the macro lets one list of checks serve
   both, at compile time and with no cost at run time. */
#define MQI_STATIC_ASSERT(cond, msg) _Static_assert(cond, msg)
#endif

#include <stddef.h>

MQI_STATIC_ASSERT(sizeof(MQLONG) == 4, "MQLONG is 32 bits");
MQI_STATIC_ASSERT(sizeof(MQMD) == 324, "MQMD version 1 is 324 bytes");
MQI_STATIC_ASSERT(offsetof(MQMD, Format) == 32, "MQMD.Format");
MQI_STATIC_ASSERT(offsetof(MQMD, MsgId) == 48, "MQMD.MsgId");
MQI_STATIC_ASSERT(offsetof(MQMD, CorrelId) == 72, "MQMD.CorrelId");
MQI_STATIC_ASSERT(offsetof(MQMD, BackoutCount) == 96, "MQMD.BackoutCount");
MQI_STATIC_ASSERT(offsetof(MQMD, UserIdentifier) == 196, "MQMD.UserIdentifier");
MQI_STATIC_ASSERT(offsetof(MQMD, PutApplType) == 272, "MQMD.PutApplType");
MQI_STATIC_ASSERT(offsetof(MQMD, ApplOriginData) == 320, "MQMD.ApplOriginData");
MQI_STATIC_ASSERT(sizeof(MQOD) == 168, "MQOD version 1 is 168 bytes");
MQI_STATIC_ASSERT(offsetof(MQOD, ObjectName) == 12, "MQOD.ObjectName");
MQI_STATIC_ASSERT(offsetof(MQOD, ObjectQMgrName) == 60, "MQOD.ObjectQMgrName");
/* Ties the version-1 length to the place where version-2 fields begin, so a field inserted ahead
   of MatchOptions stops the build. */
MQI_STATIC_ASSERT(offsetof(MQGMO, MatchOptions) == MQGMO_LENGTH_1, "MQGMO version 1 is 72 bytes");
MQI_STATIC_ASSERT(sizeof(MQGMO) == MQGMO_LENGTH_2, "MQGMO version 2 is 80 bytes");
MQI_STATIC_ASSERT(sizeof(MQPMO) == 128, "MQPMO version 1 is 128 bytes");
MQI_STATIC_ASSERT(offsetof(MQPMO, Context) == 16, "MQPMO.Context");
MQI_STATIC_ASSERT(sizeof(MQTM) == 684, "MQTM is 684 bytes");
MQI_STATIC_ASSERT(offsetof(MQTM, TriggerData) == 104, "MQTM.TriggerData");
MQI_STATIC_ASSERT(offsetof(MQTM, ApplId) == 172, "MQTM.ApplId");
MQI_STATIC_ASSERT(sizeof(MQTMC2) == 732, "MQTMC2 is 732 bytes");
MQI_STATIC_ASSERT(offsetof(MQTMC2, TriggerData) == 104, "MQTMC2.TriggerData");
MQI_STATIC_ASSERT(offsetof(MQTMC2, ApplType) == 168, "MQTMC2.ApplType");
/* The same 172 as in MQTM, which confirms that the character ApplType kept the width of the
   numeric one. */
MQI_STATIC_ASSERT(offsetof(MQTMC2, ApplId) == 172, "MQTMC2.ApplId");
MQI_STATIC_ASSERT(offsetof(MQTMC2, EnvData) == 428, "MQTMC2.EnvData");
MQI_STATIC_ASSERT(offsetof(MQTMC2, UserData) == 556, "MQTMC2.UserData");
/* Equals sizeof(MQTM), so this field starts exactly where the shared part ends. */
MQI_STATIC_ASSERT(offsetof(MQTMC2, QMgrName) == 684, "MQTMC2.QMgrName");

#ifdef __cplusplus
}
#endif

#endif /* MQI_H */
