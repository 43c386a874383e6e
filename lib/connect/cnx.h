// The client of the authorization service ("ravlen-authd"): opens a TCP
// connection to the service (directly, through an HTTP proxy tunnel or
// through the service's local pipe), reads the greeting, switches to TLS when
// the greeting offers it, logs in, asks for one of the service's services and
// hands the connected socket to the caller, who then speaks that service's
// own protocol on it.
//
// Typical use (the NBD client's "fsserver", the NFC library's "ha-nfc"):
//
//   CnxParams *p = Cnx_NewParams();
//   Cnx_SetCredentials(p, host, port, user, password);
//   Cnx_SetGlobalService(p, "fsserver");
//   CnxConnection *c = Cnx_NewConnection();
//   if (Cnx_ConnectEx(p, c)) { plat::SockHandle s = Cnx_GetSocket(c, false); ... }
//   else { char *text; Cnx_GetError(c, &text); ...; free(text); }
//   Cnx_FreeConnection(c);   // closes the socket unless it was taken over
//   Cnx_FreeParams(p);
//
// The handed-over socket is non-blocking (the connection waits with poll);
// callers wait for it themselves.
//
// A connection object and its params are used by one thread.
#pragma once

#include <cstddef>
#include <cstdint>

#include "lib/log/log.h"
#include "os/sockio.h"

struct SslSocket;

enum CnxAuthKind : int32_t {
  CNX_AUTH_NONE = 0,
  CNX_AUTH_USER_PASSWORD = 1,
  CNX_AUTH_TOKEN = 2,   // local connections: the token the pipe handed out
  CNX_AUTH_LOCAL = 3,   // no login
};

enum CnxConnectionKind : int32_t {
  CNX_CONN_REMOTE = 1,  // TCP to host and port
  CNX_CONN_LOCAL = 2,   // through the service's local pipe
  CNX_CONN_SOCKET = 3,  // another platform's local socket: not offered
};

enum CnxServiceKind : int32_t {
  CNX_SERVICE_NONE = 0,
  CNX_SERVICE_GLOBAL = 1,       // "GLOBAL <service>"
  CNX_SERVICE_VM = 2,           // "CONNECT[_NOSTART] <cfg> <arg>", may answer a ticket
  CNX_SERVICE_RAW = 3,          // socket handed over before the greeting
  CNX_SERVICE_AGENT = 4,        // "CONNECT_TAZO <service>"
  CNX_SERVICE_RAW_GREETED = 5,  // socket handed over after the greeting
  CNX_SERVICE_PROXY = 6,        // "PROXY <arg>"
  CNX_SERVICE_AUTOMATION = 7,   // socket comes from the service over the pipe
};

enum CnxErrorKind : int32_t {
  CNX_ERR_NONE = 0,
  CNX_ERR_SOCKET_OBJECT = 1,
  CNX_ERR_CONNECT = 2,
  CNX_ERR_NO_CREDENTIALS = 3,
  CNX_ERR_LOGIN = 4,
  CNX_ERR_NOT_CONNECTED = 5,
  CNX_ERR_SERVER_REFUSED = 6,
  CNX_ERR_TIMEOUT = 7,
  CNX_ERR_NO_CONFIG = 9,
  CNX_ERR_CONNECTION_LOST = 10,
  CNX_ERR_UNEXPECTED_REPLY = 11,
  CNX_ERR_MALFORMED_REPLY = 12,
  CNX_ERR_NOT_LOCAL_CONSOLE = 13,
  CNX_ERR_PROXY = 14,
};

enum AuthdReplyCode : int32_t {
  AUTHD_REPLY_GREETING = 220,
  AUTHD_REPLY_PASSWORD_NEEDED = 331,
  AUTHD_REPLY_LOGGED_IN = 230,
  AUTHD_REPLY_LOGIN_INCORRECT = 530,
  AUTHD_REPLY_CONNECTED = 200,
  AUTHD_REPLY_TICKET = 630,
  AUTHD_REPLY_REFUSED_550 = 550,
  AUTHD_REPLY_REFUSED_551 = 551,
  AUTHD_REPLY_REFUSED_511 = 511,
  AUTHD_REPLY_NOT_LOCAL_CONSOLE = 552,
  AUTHD_REPLY_NO_CONFIG = 553,
  AUTHD_REPLY_NO_TICKET = 513,
  AUTHD_REPLY_REFUSED = 500,
};

// What to connect to. Text fields are malloc'd and owned.
struct CnxParams {
  int32_t authKind;
  char *userName;
  char *password;         // "" when given as none
  uint8_t scramblePassword;  // XPAS instead of PASS
  int32_t connectionKind;
  char *hostName;
  int32_t port;
  uint8_t useProxy;
  char *proxyHost;
  int32_t proxyPort;
  char *proxyBypass;      // comma-separated host suffixes
  int32_t serviceKind;
  char *vmConfigPath;     // service kinds 2 and 7
  char *serviceText;      // the service or argument
  uint8_t startVm;        // service kind 2: CONNECT rather than CONNECT_NOSTART
  int32_t automationNumber;  // service kind 7
};

struct CnxTicket {
  char *ticket;
  char *host;
  int32_t port;
};

inline constexpr size_t kCnxTokenMax = 31;

struct CnxConnection {
  plat::SockHandle handedOverSocket;
  plat::SockHandle workingSocket;
  int32_t errorKind;
  char *errorText;
  int32_t displayProtocol;  // 1 IPC, 2 VNC, 3 both
  uint8_t soap;             // greeting holds "ServerDaemonProtocol:SOAP"
  SslSocket *sslSocket;     // over workingSocket, not owning it
  uint8_t tlsOn;
  char *remoteHost;
  uint8_t hasTicket;
  CnxTicket ticket;
  char localToken[kCnxTokenMax + 1];
};

CnxParams *Cnx_NewParams();
void Cnx_FreeParams(CnxParams *params);
// Connection kind 1 to host:port; with a user name, login by user name and
// password (scrambled). password NULL counts as "".
void Cnx_SetCredentials(CnxParams *params, const char *host, int32_t port, const char *user,
                        const char *password);
void Cnx_SetGlobalService(CnxParams *params, const char *service);
void Cnx_SetAgentService(CnxParams *params, const char *service);
// Frees and clears user name, password (wiped first), host, proxy host and
// bypass list.
void CnxClearAuth(CnxParams *params);

CnxConnection *Cnx_NewConnection();
// Closes whatever the connection still holds, then frees it. NULL is ignored.
void Cnx_FreeConnection(CnxConnection *connection);

// Connects and, for a remote connection, records the host name.
bool Cnx_ConnectEx(CnxParams *params, CnxConnection *connection);
bool Cnx_Connect(CnxParams *params, CnxConnection *connection);

// The handed-over socket. takeOver: the caller owns it from now on.
plat::SockHandle Cnx_GetSocket(CnxConnection *connection, bool takeOver);

// The error kind; when not 0 and a text exists, *text receives a malloc'd
// copy (NULL otherwise). text may be NULL.
int32_t Cnx_GetError(const CnxConnection *connection, char **text);
// The recorded text ("" when none; "NULL connection handle" for NULL).
const char *Cnx_GetErrorText(const CnxConnection *connection);
// Records kind and text (formatted into 1024 characters; "" records none).
void Cnx_SetError(CnxConnection *connection, int32_t kind, const char *format, ...)
    RVX_PRINTF(3, 4);

// --- Process-wide settings (set before connecting, read without locks) ---

// The 8-character text that password scrambling mixes in; it must equal the
// service's. NULL restores the built-in default.
void Cnx_SetScrambleKey(const char *key8);
// Whether a login may go over a connection whose greeting does not offer
// TLS (the password would cross the network readable). Off by default.
void Cnx_SetAllowPlainLogin(bool allow);

// Test seam: the waits for a byte to read or room to write (0 restores
// 60 s each).
void Cnx_SetWaitTimeoutsForTest(uint32_t readMs, uint32_t writeMs);

// --- The pieces of the line protocol (the connection's own steps) ---

// Reads one line ending in CR LF into buffer (n bytes with the terminator),
// CR LF removed. False with the error recorded and the connection closed.
bool AuthdConnection_ReadLine(CnxConnection *connection, char *buffer, size_t n);
// Sends format's text followed by CR LF. False with the error recorded.
bool AuthdConnection_SendCommand(CnxConnection *connection, const char *format, ...)
    RVX_PRINTF(2, 3);
// Reads a coded response (one or more lines) into text (size bytes, lines
// joined by LF): the code, 0 on failure (recorded, connection closed).
int32_t AuthdConnection_ReadResponse(CnxConnection *connection, char *text, size_t size);
// Closes the working socket and releases the socket object.
void AuthdConnection_Close(CnxConnection *connection);

// Checks the greeting's version; records kind 6 and returns false otherwise.
bool AuthdProtocol_CheckVersion(CnxConnection *connection, const char *greeting);
// Display protocol of a greeting: 1 IPC (or none named), 2 VNC, 3 both.
int32_t AuthdProtocol_DisplayProtocol(const char *greeting);
// The scrambled form of password: a malloc'd base-64 text, NULL on failure.
char *AuthdProtocol_ObfuscatePassword(const char *password);
// Parses "630 Ticket <ticket>,<host>,<port>" into the connection's ticket;
// false with kind 11 recorded and the ticket cleared.
bool AuthdProtocol_ParseTicket(CnxConnection *connection, const char *reply);

// --- Proxy tunnel and local pipe ---

bool CnxProxyConfigured(const CnxParams *params);
bool CnxConnectProxy(CnxParams *params, CnxConnection *connection);
// Parses an HTTP status line: 0, or 1 with *errorText set (a static text).
// version and reason are malloc'd (the caller frees them).
int32_t CnxReadHttpStatus(const char *line, char **version, int32_t *status, char **reason,
                          const char **errorText);
bool CnxConnectPipe(CnxParams *params, CnxConnection *connection);
// The service's pipe name; tests point it elsewhere (NULL restores).
void Cnx_SetPipeNameForTest(const char *name);
// Parses the pipe's reply to "localconnect"/"tlocalconnect": true with the
// port (and token); false with the error recorded (kind 2).
bool CnxParseLocalConnectReply(CnxConnection *connection, const char *reply, bool tokenForm,
                               int32_t *port, char *token, size_t tokenSize);
plat::SockHandle CnxConnectLocalPort(CnxConnection *connection, int32_t port);
// Parses the pipe's reply to "openrvautomation" ("RVAUTOMATION", blanks, a
// 4-byte big-endian record size of 372, the record): 0 whole, 1 more bytes
// needed, -1 refused (kind 2 recorded).
int32_t CnxParseAutomationReply(CnxConnection *connection, const uint8_t *reply, size_t size);
// Asks the pipe for the automation socket, which comes along with the reply.
bool CnxOpenAutomation(CnxParams *params, int pipe, CnxConnection *connection,
                       plat::SockHandle *socket);

// A malloc'd copy of text up to separator, trimmed of white space; *rest
// points after the separator, or is NULL at the end.
char *EnumStrings(const char *text, char separator, const char **rest);
