// krq.h -- the control block of a KRQ run and the run-control steps.
//
// The whole state of a run lives in the one record KRQ_Global, with static
// storage; every module reads and writes its fields directly.  Field order
// and widths are fixed: the record mirrors what the queue manager's
// structures and the configuration file hold, plus the one flag that keeps
// a unit of work whose back-out failed from being committed at shutdown.
#ifndef KRQ_KRQ_H
#define KRQ_KRQ_H

#include <cstdint>

#include "mqi.h"

// One output queue: a record of the output queue table.  Records lie back
// to back in one zero-filled heap block.
struct OutputQ {
  MQLONG IsOpen;     // 1 while the queue is open, else 0
  MQHOBJ Hobj;       // object handle of the queue
  MQCHAR48 QName;    // queue name, NUL-padded, not terminated when full
};

struct KRQ_Global {
  MQLONG Connected;        // 1 while connected to the queue manager
  MQLONG InputQOpen;       // 1 while the input queue is open
  MQLONG GetBufferSize;    // message buffer size in bytes
  MQLONG MessagesRead;     // messages got in this run, quit message included
  MQLONG MessagesWritten;  // successful puts, one per message and queue
  MQLONG TimeOut;          // get wait in seconds; 0 waits without limit
  MQLONG DataLength;       // length of the current message's data
  MQHCONN Hcon;            // connection handle
  MQHOBJ InputHobj;        // object handle of the input queue
  OutputQ* OutputQs;       // output queue table; null while none exists
  MQLONG OutputQCount;     // records in use in the output queue table
  MQMD MsgDesc;            // descriptor of the current message
  MQBYTE* MsgBuffer;       // GetBufferSize + 1 bytes; null until allocated
  char PerformLogging[2];  // switch "Y"/"N" and a NUL
  char UseArchive[2];
  char DestructiveGet[2];
  char OpenInputQShared[2];
  char GetWithConvert[2];
  char SequenceNumberFlag;  // single switch character, no terminator
  MQCHAR48 QMgrName;
  MQCHAR48 InputQName;
  char IniFile[256];
  char LogFile[256];
  char ArchiveFile[256];
  char MsgText[512];  // scratch buffer for formatted log lines

  // Optional keys beyond the standard set (config/optional_keys.cpp).  Each
  // is off at zero, so a block cleared by Initialize runs the standard way.
  MQLONG OptionalKeysSet;     // one KRQ_KEY_... bit per key found in the file
  MQLONG MessagesPerCommit;   // messages per unit of work; 0 or 1: one each
  MQLONG MaxMessages;         // end after this many copied; 0: no limit
  MQLONG MaxRate;             // gets per second at most; 0: no limit
  MQLONG BackoutThreshold;    // set aside at this BackoutCount; 0: never
  MQLONG StatisticsInterval;  // seconds between progress records; 0: none
  MQCHAR48 BackoutQName;      // where set-aside messages go; empty: nowhere
  MQLONG OptionalKeysBad;     // KRQ_KEY_... bits of keys whose value is no
                              // number in the key's range
  char OptionalRefusal[512];  // ERROR text for the first such key; empty
                              // while every value can be used

  // State of the optional keys during a run.
  MQLONG BackoutQOpen;        // 1 while the backout queue is open
  MQHOBJ BackoutHobj;         // object handle of the backout queue
  MQLONG BatchCount;          // messages copied in the open unit of work
  MQLONG BatchLimit;          // messages the open batch may take
  MQLONG MessagesCopied;      // messages put to every output queue
  MQLONG MessagesMoved;       // set aside: moved, or skipped when browsing
  MQLONG ProgressRead;        // MessagesRead at the last progress record
  int64_t ProgressAtNs;       // monotonic time of the last progress record
  int64_t NextProgressNs;     // when the next progress record is due
  int64_t NextGetNs;          // MaxRate: the earliest start of the next get

  // Run state of the back-out path.
  MQLONG BackOutFailed;  // 1 once a back-out failed for good: the open unit
                         // of work must not be ended by MQDISC, which
                         // would commit it
};

// The one instance.  The type shares its name; write `struct KRQ_Global`
// where the type is meant.
extern struct KRQ_Global KRQ_Global;

// Result codes besides MQI reason codes.
constexpr int32_t KRQ_OK = 0;
constexpr int32_t KRQ_QUIT = 5;       // a quit message ended the run
constexpr int32_t KRQ_FAILURE = 12;   // invocation error or no memory
constexpr int32_t KRQ_MAX_MESSAGES = 6;  // MaxMessages copied: time to go
constexpr int32_t KRQ_STOPPED = 7;  // SIGTERM or SIGINT ended the run

// Bits of OptionalKeysSet.
constexpr int32_t KRQ_KEY_MESSAGES_PER_COMMIT = 1;
constexpr int32_t KRQ_KEY_MAX_MESSAGES = 2;
constexpr int32_t KRQ_KEY_MAX_RATE = 4;
constexpr int32_t KRQ_KEY_BACKOUT_Q_NAME = 8;
constexpr int32_t KRQ_KEY_BACKOUT_THRESHOLD = 16;
constexpr int32_t KRQ_KEY_STATISTICS_INTERVAL = 32;

// Version text shown in the start-up banner.
extern const char* const EYECATCHER_Version;

// Three-line usage text, 187 characters.
extern const char usage[];

int32_t Initialize(void);
void Terminate(void);
int32_t GetCmdLineParms(int argc, char** argv);
int32_t GetTriggerParms(int argc, char** argv);
void PrintStatistics(void);
// SIGTERM and SIGINT (stop_signal.cpp): the handler notes the signal, and
// StopSignal returns it (0 while none came).
void InstallStopSignals(void);
int32_t StopSignal(void);

#endif  // KRQ_KRQ_H
