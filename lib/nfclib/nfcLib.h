// NFC sessions: the client side of the virtualization hosts' network
// file-copy protocol. A session is a socket that the authorization service
// connected to a host's NFC service; over it the remote disk client opens,
// reads, writes and closes a disk with fixed-size messages (nfcMessage.h)
// and the data that follows some of them. The library also keeps NFC's
// process-wide settings: the log level and the time-outs.
#pragma once

#include <cstddef>
#include <cstdint>

#include "lib/nfclib/nfcMessage.h"
#include "lib/log/log.h"
#include "os/sockio.h"

struct SslSocket;
struct CnxParams;
struct CnxConnection;

enum NfcErrorCode : int32_t {
  NFC_SUCCESS = 0,
  NFC_HANDSHAKE_FAILED = 1,
  NFC_INVALID_ARGS = 2,
  NFC_NETWORK_ERROR = 3,
  NFC_FILE_ERROR = 4,
  NFC_NO_MEMORY = 5,
  NFC_NOT_CONNECTED = 6,
  NFC_SESSION_TERMINATE = 7,
  NFC_SESSION_ERROR = 8,
  NFC_TIMEOUT = 9,
  // Not an NFC code: the server reported a disk library error, passed out
  // by the file-server operations.
  NFC_DISKLIB_ERROR = 10,
};

inline constexpr size_t kNfcErrorTextSize = 256;

// --------------------------------------------------------------- settings

// The pair of words a host may hand to NfcLib_Init (kept, never called).
struct NfcLibCallbacks {
  void *first;
  void *second;
};

// Stores the log level; each time-out of 0 or more replaces its default
// (the write time-out is kept in steps of 100 ms). initDiskLib sets up the
// disk library for the NFC disk file type (nfcDiskLib.h).
void NfcLib_Init(int32_t logLevel, int32_t acceptMs, int32_t requestMs, int32_t readMs,
                 int32_t writeMs, const NfcLibCallbacks *callbacks, bool initDiskLib);
int32_t NfcLib_LogLevel();
int32_t NfcLib_AcceptTimeoutMs();
int32_t NfcLib_RequestTimeoutMs();
int32_t NfcLib_ReadTimeoutMs();
// A send waits for the socket in slices of this many milliseconds.
int32_t NfcLib_WriteSliceMs();
// Tests: the defaults again.
void NfcLib_ResetSettingsForTest();

// The format of code's error text; "" (and a log line) for unknown codes.
const char *NfcErrorCodeToString(int32_t code);

// "[NFC DEBUG] " lines at the information level when the log level is 3 or
// more, "[NFC ERROR] " lines at the warning level when it is 1 or more.
void NfcDebug(const char *format, ...) RVX_PRINTF(1, 2);
void NfcError(const char *format, ...) RVX_PRINTF(1, 2);

// The system's text of the thread's last error ("Unknown error %d (0x%x)"
// when it has none). One buffer per thread, overwritten by the next call.
const char *NfcSysErrorText();

// -------------------------------------------------------------- transport

// The TCP transport's handle.
struct NfcNetHandle {
  plat::SockHandle listenSock;
  SslSocket *sock;
  char errorText[kNfcErrorTextSize];
};

struct NfcNetTarget {
  const char *host;
  int32_t port;  // CreateListener writes the chosen port here
};

struct NfcNetOps {
  NfcErrorCode (*createListener)(NfcNetTarget *target, NfcNetHandle **out);
  NfcErrorCode (*accept)(NfcNetHandle *handle, const volatile bool *terminate,
                         int32_t timeoutSeconds);
  NfcErrorCode (*connect)(const NfcNetTarget *target, NfcNetHandle **out);
  // Bytes written: size on success, anything else on failure (text set).
  size_t (*write)(NfcNetHandle *handle, const void *data, size_t size);
  NfcErrorCode (*read)(NfcNetHandle *handle, void *buffer, size_t size, size_t *count,
                       int32_t timeoutMs);
  void (*free)(NfcNetHandle *handle);
  const char *(*getError)(const NfcNetHandle *handle);
  plat::SockHandle (*getSockFd)(const NfcNetHandle *handle);
};

extern const NfcNetOps kNfcNetTcpOps;

// A transport handle over a connected socket, which it owns from now on.
// With doHandshake a TLS server or client handshake; a failed one leaves
// the socket object closed, so the first transfer fails.
NfcErrorCode NfcNetTcpWrapSocket(plat::SockHandle socket, bool doHandshake, bool asServer,
                                 NfcNetHandle **out);

// ---------------------------------------------------------------- session

inline constexpr uint32_t kNfcSessionMagic = 0x12345678;
inline constexpr uint32_t kNfcThrottleSamples = 16;

enum NfcSessionState : int32_t {
  NFC_SESSION_NEW = 0,
  NFC_SESSION_AUTHD = 1,        // connected through the authorization service
  NFC_SESSION_NO_GOODBYE = 2,   // closed without a session-end message
};

struct NfcThrottleSample {
  uint32_t bytes;
  uint64_t timeUs;
};

struct NfcThrottle {
  uint8_t enabled;
  uint32_t rateLimit;  // megabits per second
  uint32_t secondLimit;
  uint8_t secondLimitEnabled;
  uint64_t totalBytes;
  uint8_t started;
  uint32_t position;
  NfcThrottleSample samples[kNfcThrottleSamples];
};

struct NfcSession {
  uint32_t magic;
  uint8_t connected;  // a session-end message is sent on close only when set
  NfcNetHandle *net;
  const NfcNetOps *ops;
  int32_t errorCode;
  char errorText[kNfcErrorTextSize];
  int32_t state;
  NfcThrottle throttle;
  uintptr_t creatorWords[3];
};

// A new connected session over socket (which it owns from now on).
NfcErrorCode NfcNewSession(NfcSession **out, bool doHandshake, bool asServer,
                           plat::SockHandle socket);
// Says goodbye (unless state 2, and only when connected), frees the
// transport and the session. NULL is ignored.
void NfcSessionClose(NfcSession *session);

// Records code and its text, formatted with text and detail.
void NfcSetError(NfcSession *session, int32_t code, const char *text, const char *detail);

NfcErrorCode NfcNet_Send(NfcSession *session, const void *buffer, size_t size);
// Exactly size bytes, within the read time-out.
NfcErrorCode NfcFssrvrRecv(NfcSession *session, void *buffer, size_t size);

// The file-server exchanges: an NfcErrorCode, or NFC_DISKLIB_ERROR with the
// server's disk library error in *diskLibError.
int32_t NfcFssrvr_DiskOpen(NfcSession *session, const char *name, uint32_t flags,
                           NfcMsgDiskOpenReply *reply, uint32_t *diskLibError);
int32_t NfcFssrvr_DiskIo(NfcSession *session, bool write, uint64_t offset, uint32_t length,
                         void *buffer, uint32_t *diskLibError);
int32_t NfcFssrvr_Close(NfcSession *session, uint32_t *diskLibError);

// ---------------------------------------------------- through the service

enum NfcAuthdService : int32_t {
  NFC_SERVICE_AGENT = 0,   // "CONNECT_TAZO tazo-nfc"
  NFC_SERVICE_GLOBAL = 1,  // "GLOBAL ha-nfc"
};

// Connects through the authorization service at host:port (login by user
// name and password) to the NFC service and makes a session of the socket.
// On failure *errorText is a malloc'd text (the caller frees it).
bool NfcNewAuthdConnection(const char *host, const char *user, const char *password,
                           int32_t service, int32_t port, NfcSession **session,
                           CnxConnection **connection, char **errorText);
bool NfcNewAuthdConnectionEx(CnxParams *params, char **errorText, NfcSession **session,
                             CnxConnection **connection);
