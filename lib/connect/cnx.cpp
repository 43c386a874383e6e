// The authorization service's line protocol: greeting, TLS, login, connect
// command and the hand-over of the socket.
#include "lib/connect/cnx.h"

#include <unistd.h>

#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "lib/connect/cnxInternal.h"
#include "lib/misc/base64.h"
#include "lib/ssl/ssl.h"
#include "os/error.h"
#include "os/sockConnect.h"
#include "lib/public/memwipe.h"
#include "lib/public/safeAlloc.h"

namespace {

// Source name passed to the out-of-memory panic and printed in the connection-lost error text.
constexpr char kFile[] = "cnx.cpp";
// Longest command text without its CR LF; SendCommand refuses longer ones, so at most 1017 bytes
// go on the wire for a command.
constexpr size_t kCommandMax = 1015;
// Size of every reply and line buffer here; a received line therefore holds at most 1022
// characters before its CR LF.
constexpr size_t kReplyMax = 1024;
// A greeting must begin with exactly this text; the version number read by
// AuthdProtocol_CheckVersion follows it.
constexpr char kGreetingPrefix[] = "220 Ravlen Authentication Daemon Version ";
static_assert(sizeof kGreetingPrefix - 1 == 41);
constexpr unsigned kClientMajor = 1;
// The client accepts a greeting with major version 1 and any minor version up to 10.
constexpr unsigned kClientMinor = 10;
// A service that keeps answering with tickets would otherwise keep us
// reconnecting forever.
constexpr int kMaxTicketRedirects = 8;

// Restored by Cnx_SetScrambleKey when it is given NULL.
constexpr char kDefaultScrambleKey[] = "Rv1n-Ath";
// Nine bytes: eight key bytes and a terminator that Cnx_SetScrambleKey never overwrites; only the
// first eight are mixed in.
char g_scrambleKey[9] = "Rv1n-Ath";
// Process-wide switches, set before connecting and read without locks; the two waits are in
// milliseconds and apply to every single wait for a read or a write.
bool g_allowPlainLogin = false;
uint32_t g_readWaitMs = 60000;
uint32_t g_writeWaitMs = 60000;

// True when text begins with prefix; an empty prefix matches any text.
bool StartsWith(const char *text, const char *prefix) {
  return strncmp(text, prefix, strlen(prefix)) == 0;
}

// The reply of a CONNECT command without the code and separator (or the
// four blanks) at the start of each line, as it is shown to the user.
void CnxStripCodes(const char *reply, char *out, size_t size) {
  // Each line loses its first four characters, which cover both "550-" and a continuation's four
  // blanks; for example "550-No\n    more" becomes "No\nmore". A line shorter than four characters
  // leaves only its line break, and output stops at size - 1 characters.
  size_t o = 0;
  const char *line = reply;
  while (*line != '\0' && o + 1 < size) {
    const char *end = strchr(line, '\n');
    size_t len = end != nullptr ? static_cast<size_t>(end - line) : strlen(line);
    size_t skip = len < 4 ? len : 4;
    for (size_t i = skip; i < len && o + 1 < size; i++) out[o++] = line[i];
    if (end == nullptr) break;
    if (o + 1 < size) out[o++] = '\n';
    line = end + 1;
  }
  out[o] = '\0';
}

// Moves the working socket to handedOverSocket so that Cnx_GetSocket can return it, closing a
// socket handed over earlier. The SSL object is shut down first because it does not own the
// socket; once it is released, the caller speaks on the raw socket.
void CnxHandOver(CnxConnection *c) {
  if (c->sslSocket != nullptr) {
    SSL_Shutdown(c->sslSocket);  // not owning: the socket stays open
    c->sslSocket = nullptr;
  }
  if (c->handedOverSocket != plat::kInvalidSock) plat::SockClose(c->handedOverSocket);
  c->handedOverSocket = c->workingSocket;
  c->workingSocket = plat::kInvalidSock;
}

// Wipes the ticket text, frees the host and clears hasTicket, which Cnx_Connect reads to decide
// whether to reconnect.
void CnxFreeTicket(CnxConnection *c) {
  CnxFreeSecret(&c->ticket.ticket);
  free(c->ticket.host);
  c->ticket.host = nullptr;
  c->ticket.port = 0;
  c->hasTicket = 0;
}

// A user name is required unless the service kind hands the socket over after the greeting or the
// login is local. The socket is stored only when the TCP connect succeeds; CnxConnectTCP records
// the error otherwise.
bool CnxConnectRemote(CnxParams *p, CnxConnection *c) {
  if ((p->userName == nullptr) && p->serviceKind != CNX_SERVICE_RAW_GREETED &&
      p->authKind != CNX_AUTH_LOCAL) {
    Cnx_SetError(c, CNX_ERR_NO_CREDENTIALS, "Must specify username and password");
    return false;
  }
  plat::SockHandle s = CnxConnectTCP(c, p->hostName, p->port);
  if (s == plat::kInvalidSock) return false;
  c->workingSocket = s;
  return true;
}

bool AuthdConnectionOpen(CnxParams *p, CnxConnection *c) {
  // Both flags are reset because Cnx_Connect calls this again on the same connection for each
  // ticket redirect.
  c->hasTicket = 0;
  c->tlsOn = 0;
  bool opened = false;
  switch (p->connectionKind) {
    case CNX_CONN_REMOTE:
      // A remote connection goes through the HTTP proxy tunnel when one is configured for the
      // params, and straight over TCP otherwise.
      opened = CnxProxyConfigured(p) ? CnxConnectProxy(p, c) : CnxConnectRemote(p, c);
      break;
    case CNX_CONN_LOCAL:
      opened = CnxConnectPipe(p, c);
      break;
    // Connection kind 3 lands here, and so does the 0 left by Cnx_NewParams when no connection
    // kind was set.
    default:
      Cnx_SetError(c, CNX_ERR_CONNECT, "Connection kind %d is not offered.",
                   static_cast<int>(p->connectionKind));
      break;
  }
  if (!opened) {
    AuthdConnection_Close(c);
    return false;
  }
  // These kinds hand the socket over before the greeting, so no SSL object is made and nothing is
  // read.
  if (p->serviceKind == CNX_SERVICE_RAW || p->serviceKind == CNX_SERVICE_AUTOMATION) return true;

  // The object is created even when TLS is never switched on, because ReadLine and SendCommand
  // refuse to work without it; until SSL_Connect runs, reads and writes go through it without TLS.
  c->sslSocket = SSL_New(c->workingSocket, false);
  if (c->sslSocket == nullptr) {
    Cnx_SetError(c, CNX_ERR_SOCKET_OBJECT, "%s", "");
    AuthdConnection_Close(c);
    return false;
  }
  char greeting[kReplyMax];
  // A failed read or a refused version has already recorded the error and closed the connection.
  if (AuthdConnection_ReadResponse(c, greeting, sizeof greeting) == 0) return false;
  if (!AuthdProtocol_CheckVersion(c, greeting)) return false;
  // The text "SSL" anywhere in the greeting switches TLS on, before any login is sent.
  if (strstr(greeting, "SSL") != nullptr) {
    // The flag is set before the handshake; if the handshake fails, AuthdConnection_Close clears
    // it again.
    c->tlsOn = 1;
    // The certificate must be the service's: for a remote host, issued for
    // the name we were asked to reach.
    if (!SSL_Connect(c->sslSocket, p->hostName)) {
      Cnx_SetError(c, CNX_ERR_CONNECTION_LOST, "TLS handshake with ravlen-authd at %s failed.",
                   p->hostName != nullptr ? p->hostName : "the local machine");
      AuthdConnection_Close(c);
      return false;
    }
  }
  c->displayProtocol = AuthdProtocol_DisplayProtocol(greeting);
  c->soap = strstr(greeting, "ServerDaemonProtocol:SOAP") != nullptr ? 1 : 0;
  return true;
}

bool AuthdProtocolLogin(CnxParams *p, CnxConnection *c) {
  // Local and unset login kinds send nothing, and the greeting alone is enough.
  if (p->authKind == CNX_AUTH_LOCAL || p->authKind == CNX_AUTH_NONE) return true;
  // The scrambling only hides the password from a casual look; over a
  // remote link it needs the TLS the greeting offers.
  if (!c->tlsOn && p->connectionKind == CNX_CONN_REMOTE && !g_allowPlainLogin) {
    Cnx_SetError(c, CNX_ERR_SERVER_REFUSED,
                 "ravlen-authd at %s does not offer TLS; credentials are not sent in the clear.",
                 p->hostName != nullptr ? p->hostName : "");
    AuthdConnection_Close(c);
    return false;
  }
  char reply[kReplyMax];
  int32_t code = 0;
  // A token login is one command: the service must answer 230, and any other reply is recorded as
  // unexpected.
  if (p->authKind == CNX_AUTH_TOKEN) {
    if (!AuthdConnection_SendCommand(c, "TOKENKEY %s", c->localToken)) return false;
    code = AuthdConnection_ReadResponse(c, reply, sizeof reply);
    if (code == 0) return false;
    if (code == AUTHD_REPLY_LOGGED_IN) return true;
    Cnx_SetError(c, CNX_ERR_UNEXPECTED_REPLY, "%s", reply);
    AuthdConnection_Close(c);
    return false;
  }
  if (p->userName == nullptr) {
    Cnx_SetError(c, CNX_ERR_NO_CREDENTIALS, "Must specify username and password");
    AuthdConnection_Close(c);
    return false;
  }
  if (!AuthdConnection_SendCommand(c, "USER %s", p->userName)) return false;
  code = AuthdConnection_ReadResponse(c, reply, sizeof reply);
  // Only a 331 reply asks for the password; any other code, such as a direct 230, is judged below
  // without sending one.
  if (code == AUTHD_REPLY_PASSWORD_NEEDED) {
    const char *password = p->password != nullptr ? p->password : "";
    char *scrambled = nullptr;
    if (p->scramblePassword) {
      scrambled = AuthdProtocol_ObfuscatePassword(password);
      // If scrambling fails, the password goes as plain PASS, and the params stop asking for
      // scrambling on later attempts as well.
      if (scrambled == nullptr) p->scramblePassword = 0;
    }
    bool sent = scrambled != nullptr ? AuthdConnection_SendCommand(c, "XPAS %s", scrambled)
                                     : AuthdConnection_SendCommand(c, "PASS %s", password);
    // The scrambled text is wiped before it is freed; SendCommand wipes its own copy of the
    // command.
    CnxFreeSecret(&scrambled);
    if (!sent) return false;
    code = AuthdConnection_ReadResponse(c, reply, sizeof reply);
  }
  // 0 means the read failed and the connection is already closed.
  if (code == 0) return false;
  if (code == AUTHD_REPLY_LOGGED_IN) return true;
  if (code == AUTHD_REPLY_LOGIN_INCORRECT) {
    Cnx_SetError(c, CNX_ERR_LOGIN, "Login (username/password) incorrect");
  } else {
    Cnx_SetError(c, CNX_ERR_UNEXPECTED_REPLY, "%s", reply);
  }
  AuthdConnection_Close(c);
  return false;
}

bool AuthdProtocolConnect(CnxParams *p, CnxConnection *c) {
  char reply[kReplyMax];
  char shown[kReplyMax];
  // A missing service text is sent as an empty argument.
  const char *service = p->serviceText != nullptr ? p->serviceText : "";
  bool sent = false;
  switch (p->serviceKind) {
    case CNX_SERVICE_GLOBAL:
      sent = AuthdConnection_SendCommand(c, "GLOBAL %s", service);
      break;
    case CNX_SERVICE_VM:
      // For example, startVm set, path "a.cfg" and service "x" give "CONNECT a.cfg x".
      sent = AuthdConnection_SendCommand(c, "%s%s %s", p->startVm ? "CONNECT " : "CONNECT_NOSTART ",
                                         p->vmConfigPath != nullptr ? p->vmConfigPath : "",
                                         service);
      break;
    case CNX_SERVICE_AGENT:
      sent = AuthdConnection_SendCommand(c, "CONNECT_TAZO %s", service);
      break;
    case CNX_SERVICE_PROXY:
      sent = AuthdConnection_SendCommand(c, "PROXY %s", service);
      break;
    default:
      // Service kinds that send no command, such as 0, count as connected right away.
      return true;
  }
  if (!sent) return false;
  int32_t code = AuthdConnection_ReadResponse(c, reply, sizeof reply);
  if (code == 0) return false;
  // Success needs both code 200 and reply text that starts "200 Connect "; the proxy service below
  // accepts code 200 alone.
  bool connected = code == AUTHD_REPLY_CONNECTED && StartsWith(reply, "200 Connect ");
  // Unless a case below picks a more specific kind, any refusal is recorded as an unexpected reply
  // with the reply text.
  int32_t kind = CNX_ERR_UNEXPECTED_REPLY;
  const char *text = reply;
  switch (p->serviceKind) {
    case CNX_SERVICE_GLOBAL:
      if (connected) return true;
      if (code == AUTHD_REPLY_REFUSED_550) kind = CNX_ERR_LOGIN;
      break;
    case CNX_SERVICE_VM:
      if (connected) return true;
      // A ticket leaves the connection open and hasTicket set; Cnx_Connect then closes it and
      // reconnects to the ticket's host.
      if (code == AUTHD_REPLY_TICKET && StartsWith(reply, "630 Ticket ")) {
        if (AuthdProtocol_ParseTicket(c, reply)) return true;
        AuthdConnection_Close(c);
        return false;
      }
      // The user sees the reply without its codes. Four codes are mapped to fixed texts instead.
      CnxStripCodes(reply, shown, sizeof shown);
      text = shown;
      switch (code) {
        case AUTHD_REPLY_REFUSED_550: kind = CNX_ERR_LOGIN; break;
        case AUTHD_REPLY_REFUSED_551: kind = CNX_ERR_NO_CONFIG; break;
        case AUTHD_REPLY_NOT_LOCAL_CONSOLE:
          kind = CNX_ERR_NOT_LOCAL_CONSOLE;
          text = "Check to see if it is running in a Local Console.";
          break;
        case AUTHD_REPLY_NO_CONFIG:
          kind = CNX_ERR_NO_CONFIG;
          text = "Virtual machine config file does not exist.";
          break;
        case AUTHD_REPLY_NO_TICKET:
          kind = CNX_ERR_SERVER_REFUSED;
          text = "Error creating ticket.";
          break;
        default: break;
      }
      break;
    case CNX_SERVICE_AGENT:
      if (connected) return true;
      if (code == AUTHD_REPLY_REFUSED_550) kind = CNX_ERR_LOGIN;
      if (code == AUTHD_REPLY_REFUSED) kind = CNX_ERR_SERVER_REFUSED;
      break;
    case CNX_SERVICE_PROXY:
      if (code == AUTHD_REPLY_CONNECTED) return true;
      break;
    default: break;
  }
  // Every refusal closes the connection, so Cnx_Connect never hands over a socket after a failed
  // command.
  Cnx_SetError(c, kind, "%s", text);
  AuthdConnection_Close(c);
  return false;
}

}  // namespace

// --- shared helpers of the module ---

void CnxFreeSecret(char **text) {
  // The string is wiped over its length before it is freed, and the pointer is cleared so a second
  // call does nothing.
  if (*text != nullptr) {
    Mem_WipeFree(*text, strlen(*text));
    *text = nullptr;
  }
}

plat::SockHandle CnxConnectTCP(CnxConnection *c, const char *host, int32_t port) {
  const char *name = host != nullptr ? host : "";
  // The range is checked before the narrowing cast, so 65536 cannot wrap round to port 0.
  if (port <= 0 || port > 65535) {
    Cnx_SetError(c, CNX_ERR_CONNECT, "Cannot connect to host %s: %s", name,
                 "port out of range");
    return plat::kInvalidSock;
  }
  // Every later wait is a poll on the socket, as with an event bound to it.
  plat::SockConnectOptions options;
  // Non-blocking mode makes SSL reads and writes return "would block", which ReadLine and
  // CnxWriteAll answer with a timed SockWait.
  options.nonBlocking = true;
  plat::SockConnectFailure failure;
  plat::SockHandle fd = plat::SockConnectTcp(name, static_cast<uint16_t>(port), options, &failure);
  if (fd != plat::kInvalidSock) return fd;
  // The error text names the stage that failed: the address lookup, the connect itself, or the
  // socket creation.
  switch (failure.stage) {
    case plat::SockConnectStage::kLookup:
      Cnx_SetError(c, CNX_ERR_CONNECT, "Host address lookup for server %s failed: %s", name,
                   plat::SockLookupErrorText(failure.lookupErr));
      break;
    case plat::SockConnectStage::kConnect:
      Cnx_SetError(c, CNX_ERR_CONNECT, "Cannot connect to host %s: %s", name,
                   plat::ErrorMessage(plat::SockErrorFromErrno(failure.err)));
      break;
    default:
      Cnx_SetError(c, CNX_ERR_CONNECT, "Cannot open TCP socket: %s",
                   plat::ErrorMessage(plat::SockErrorFromErrno(failure.err)));
      break;
  }
  return plat::kInvalidSock;
}

bool CnxWriteAll(CnxConnection *c, const char *data, size_t size) {
  size_t done = 0;
  while (done < size) {
    // SSL_Write may send part of the data, so the loop goes on from the offset reached until all
    // size bytes are written.
    int n = SSL_Write(c->sslSocket, data + done, static_cast<int>(size - done));
    if (n > 0) {
      done += static_cast<size_t>(n);
      continue;
    }
    // A write that returns 0, or fails with any error other than "would block", is treated as a
    // lost connection.
    uint32_t err = plat::GetLastError();
    if (n < 0 && err == plat::kErrWsaWouldBlock) {
      // Waits up to g_writeWaitMs for room to write; on a timeout the connection is closed.
      if (!plat::SockWait(c->workingSocket, false, static_cast<int>(g_writeWaitMs))) {
        Cnx_SetError(c, CNX_ERR_TIMEOUT, "Timeout while attempting write");
        AuthdConnection_Close(c);
        return false;
      }
      continue;
    }
    Cnx_SetError(c, CNX_ERR_CONNECTION_LOST, "Error writing to ravlen-authd socket. error %u",
                 err);
    AuthdConnection_Close(c);
    return false;
  }
  return true;
}

// --- params ---

CnxParams *Cnx_NewParams() {
  // Zeroed memory leaves every pointer NULL and the login, connection and service kinds at 0.
  auto *p = static_cast<CnxParams *>(calloc(1, sizeof(CnxParams)));
  if (p == nullptr) RVX_PANIC_MEM_SHORT(kFile);
  return p;
}

// The host and proxy settings are cleared too, so the params must be given a host again before
// reuse.
void CnxClearAuth(CnxParams *p) {
  free(p->userName);
  p->userName = nullptr;
  CnxFreeSecret(&p->password);
  free(p->hostName);
  p->hostName = nullptr;
  free(p->proxyHost);
  p->proxyHost = nullptr;
  free(p->proxyBypass);
  p->proxyBypass = nullptr;
}

void Cnx_FreeParams(CnxParams *p) {
  if (p == nullptr) return;
  CnxClearAuth(p);
  // Only the service fields are freed here; the others are handled by CnxClearAuth.
  free(p->vmConfigPath);
  free(p->serviceText);
  free(p);
}

void Cnx_SetCredentials(CnxParams *p, const char *host, int32_t port, const char *user,
                        const char *password) {
  // Always switches to a remote connection, even when the params were set up for the local pipe.
  p->connectionKind = CNX_CONN_REMOTE;
  free(p->hostName);
  p->hostName = Util_SafeStrdup(host);
  p->port = port;
  // Without a user name, the login kind and any earlier user name and password stay as they were.
  if (user != nullptr) {
    p->authKind = CNX_AUTH_USER_PASSWORD;
    free(p->userName);
    p->userName = Util_SafeStrdup(user);
    CnxFreeSecret(&p->password);
    // Setting a user always turns on scrambling, so the password goes as XPAS.
    p->password = Util_SafeStrdup(password != nullptr ? password : "");
    p->scramblePassword = 1;
  }
}

void Cnx_SetGlobalService(CnxParams *p, const char *service) {
  p->serviceKind = CNX_SERVICE_GLOBAL;
  free(p->serviceText);
  p->serviceText = Util_SafeStrdup(service);
}

void Cnx_SetAgentService(CnxParams *p, const char *service) {
  p->serviceKind = CNX_SERVICE_AGENT;
  free(p->serviceText);
  p->serviceText = Util_SafeStrdup(service);
}

// --- connection ---

CnxConnection *Cnx_NewConnection() {
  // calloc alone would leave both sockets at 0, a valid descriptor, so they are set to the invalid
  // handle explicitly.
  auto *c = static_cast<CnxConnection *>(calloc(1, sizeof(CnxConnection)));
  if (c == nullptr) RVX_PANIC_MEM_SHORT(kFile);
  c->handedOverSocket = plat::kInvalidSock;
  c->workingSocket = plat::kInvalidSock;
  // 1 (IPC) is also what DisplayProtocol returns when a greeting names no display protocol.
  c->displayProtocol = 1;
  return c;
}

// May be called any number of times. It leaves handedOverSocket alone, so a socket already given
// to the caller survives.
void AuthdConnection_Close(CnxConnection *c) {
  if (c->sslSocket != nullptr) {
    SSL_Shutdown(c->sslSocket);
    c->sslSocket = nullptr;
  }
  if (c->workingSocket != plat::kInvalidSock) {
    plat::SockClose(c->workingSocket);
    c->workingSocket = plat::kInvalidSock;
  }
  c->tlsOn = 0;
}

void Cnx_FreeConnection(CnxConnection *c) {
  if (c == nullptr) return;
  AuthdConnection_Close(c);
  // A socket the caller did not take over with Cnx_GetSocket is closed here.
  if (c->handedOverSocket != plat::kInvalidSock) plat::SockClose(c->handedOverSocket);
  CnxFreeTicket(c);
  free(c->errorText);
  free(c->remoteHost);
  // The local token is wiped because it can serve as a login.
  Mem_Wipe(c->localToken, sizeof c->localToken);
  free(c);
}

plat::SockHandle Cnx_GetSocket(CnxConnection *c, bool takeOver) {
  plat::SockHandle s = c->handedOverSocket;
  // Without takeOver the connection keeps ownership and Cnx_FreeConnection closes the socket; with
  // it the caller must close the socket.
  if (takeOver) c->handedOverSocket = plat::kInvalidSock;
  return s;
}

int32_t Cnx_GetError(const CnxConnection *c, char **text) {
  if (text != nullptr) *text = nullptr;
  if (c == nullptr) return CNX_ERR_NOT_CONNECTED;
  // A text is copied only when an error kind is set; the caller frees the copy.
  if (c->errorKind != CNX_ERR_NONE && c->errorText != nullptr && text != nullptr) {
    *text = Util_SafeStrdup(c->errorText);
  }
  return c->errorKind;
}

const char *Cnx_GetErrorText(const CnxConnection *c) {
  if (c == nullptr) return "NULL connection handle";
  return c->errorText != nullptr ? c->errorText : "";
}

void Cnx_SetError(CnxConnection *c, int32_t kind, const char *format, ...) {
  char text[1024];
  va_list args;
  va_start(args, format);
  // Text longer than 1023 characters is cut off; an empty result, as from the "%s", "" calls,
  // leaves errorText NULL.
  vsnprintf(text, sizeof text, format, args);
  va_end(args);
  free(c->errorText);
  c->errorText = text[0] != '\0' ? Util_SafeStrdup(text) : nullptr;
  c->errorKind = kind;
}

void Cnx_SetScrambleKey(const char *key8) {
  const char *key = key8 != nullptr ? key8 : kDefaultScrambleKey;
  // Exactly eight characters are mixed in; a shorter text is padded with
  // zero bytes, as the service reads it.
  memset(g_scrambleKey, 0, sizeof g_scrambleKey);
  memcpy(g_scrambleKey, key, strnlen(key, 8));
}

void Cnx_SetAllowPlainLogin(bool allow) { g_allowPlainLogin = allow; }

void Cnx_SetWaitTimeoutsForTest(uint32_t readMs, uint32_t writeMs) {
  // 0 for either wait restores the 60 second default.
  g_readWaitMs = readMs != 0 ? readMs : 60000;
  g_writeWaitMs = writeMs != 0 ? writeMs : 60000;
}

// --- line protocol ---

bool AuthdConnection_ReadLine(CnxConnection *c, char *buffer, size_t n) {
  // Both the SSL object and the socket are needed: reads go through the former and waits poll the
  // latter.
  if (c->sslSocket == nullptr || c->workingSocket == plat::kInvalidSock) {
    Cnx_SetError(c, CNX_ERR_NOT_CONNECTED, "%s", "");
    return false;
  }
  size_t len = 0;
  for (;;) {
    char ch;
    // Reading one byte at a time takes nothing past the LF from the SSL object, so anything the
    // service sends after the reply is still there for the caller.
    int r = SSL_Read(c->sslSocket, &ch, 1);
    if (r == 1) {
      if (ch == '\n') break;
      // There must be room left for the terminator. The CR counts toward the length, so an n of
      // 1024 allows 1022 characters of text.
      if (len + 1 >= n) {
        Cnx_SetError(c, CNX_ERR_MALFORMED_REPLY,
                     "Buffer overrun while reading from network connection");
        AuthdConnection_Close(c);
        return false;
      }
      buffer[len++] = ch;
      continue;
    }
    // r is 0 when the peer closes; err is then reported as 0.
    uint32_t err = r < 0 ? plat::GetLastError() : 0;
    if (r < 0 && err == plat::kErrWsaWouldBlock) {
      if (plat::SockWait(c->workingSocket, true, static_cast<int>(g_readWaitMs))) continue;
      Cnx_SetError(c, CNX_ERR_TIMEOUT, "Timeout while attempting read");
      AuthdConnection_Close(c);
      return false;
    }
    // A read of 0 bytes is the peer's close: nothing more will come.
    Cnx_SetError(c, CNX_ERR_CONNECTION_LOST, "Connection terminated by server, %s:%d ret %d err %u",
                 kFile, __LINE__, r, err);
    AuthdConnection_Close(c);
    return false;
  }
  // A bare LF, or an empty line with no CR at all, is rejected as malformed.
  if (len == 0 || buffer[len - 1] != '\r') {
    Cnx_SetError(c, CNX_ERR_MALFORMED_REPLY, "Malformed response from server");
    AuthdConnection_Close(c);
    return false;
  }
  // The CR becomes the terminator, so the caller gets the line without CR LF.
  buffer[len - 1] = '\0';
  return true;
}

bool AuthdConnection_SendCommand(CnxConnection *c, const char *format, ...) {
  if (c->sslSocket == nullptr || c->workingSocket == plat::kInvalidSock) {
    Cnx_SetError(c, CNX_ERR_NOT_CONNECTED, "%s", "");
    return false;
  }
  char command[kCommandMax + 3];
  va_list args;
  va_start(args, format);
  // The text is formatted into kCommandMax + 1 bytes; the two spare bytes of the buffer take the
  // CR LF after a command of full length.
  int n = vsnprintf(command, kCommandMax + 1, format, args);
  va_end(args);
  // A cut command would ask for something else (another file, another
  // password); a line break inside would add a command of the caller's text.
  bool tooLong = n < 0 || static_cast<size_t>(n) > kCommandMax;
  // Only the formatted text is checked, so a CR or LF in the format or in any argument stops the
  // command.
  bool lineBreak = !tooLong && strpbrk(command, "\r\n") != nullptr;
  if (tooLong || lineBreak) {
    Mem_Wipe(command, sizeof command);
    Cnx_SetError(c, CNX_ERR_CONNECTION_LOST, "%s",
                 tooLong ? "Command for ravlen-authd is too long; not sent."
                         : "Command for ravlen-authd holds a line break; not sent.");
    AuthdConnection_Close(c);
    return false;
  }
  // The CR LF overwrites the terminator, and at most n + 2 bytes are written.
  command[n] = '\r';
  command[n + 1] = '\n';
  bool ok = CnxWriteAll(c, command, static_cast<size_t>(n) + 2);
  Mem_Wipe(command, sizeof command);  // may have held a password
  return ok;
}

namespace {

// Appends a line to the response text, joined by LF; once full, the rest is
// only logged.
void CnxAppendLine(char *text, size_t size, size_t *used, bool *full, const char *line) {
  // Once one line has failed to fit, later lines are dropped even if they are shorter, so the text
  // never has a gap in the middle.
  if (*full) {
    Log_Info("discarded: %s\n", line);
    return;
  }
  size_t len = strlen(line);
  size_t sep = *used > 0 ? 1 : 0;
  // There must be room for the separator, the line and the terminator; for example, size 10, 4
  // used and a 4-character line need 4 + 1 + 4 + 1 = 10, which fits.
  if (*used + sep + len + 1 > size) {
    *full = true;
    Log_Info("Buffer full, discarding the rest of the data\n");
    Log_Info("buffer: %s\n", text);
    Log_Info("discarded: %s\n", line);
    return;
  }
  if (sep) text[(*used)++] = '\n';
  memcpy(text + *used, line, len + 1);
  *used += len;
}

// The code at the start of a line and its separator; -1 when the line does
// not start with digits followed by ' ' or '-'.
int32_t CnxLineCode(const char *line, char *separator) {
  int32_t code = 0;
  size_t i = 0;
  // At most six digits are read; a seventh digit stops at the separator check and gives -1. For
  // example "220 Ready" gives 220 with ' ', and "220x" gives -1.
  for (; line[i] >= '0' && line[i] <= '9' && i < 6; i++) code = code * 10 + (line[i] - '0');
  if (i == 0 || (line[i] != ' ' && line[i] != '-')) return -1;
  *separator = line[i];
  return code;
}

}  // namespace

int32_t AuthdConnection_ReadResponse(CnxConnection *c, char *text, size_t size) {
  char line[kReplyMax];
  size_t used = 0;
  bool full = false;
  // With size 0 the text buffer is never written; the lines are still read and checked.
  if (size > 0) text[0] = '\0';
  int32_t first = 0;
  for (bool firstLine = true;; firstLine = false) {
    if (!AuthdConnection_ReadLine(c, line, sizeof line)) return 0;
    char separator = 0;
    int32_t code = -1;
    bool continuation = false;
    // A line shorter than four characters is never parsed, so it is malformed wherever it comes.
    if (strlen(line) >= 4) {
      // A line that begins with four blanks continues the reply, except on the first line; it
      // needs no code and never ends the reply.
      continuation = !firstLine && strncmp(line, "    ", 4) == 0;
      if (!continuation) code = CnxLineCode(line, &separator);
    }
    if (!continuation && code < 0) {
      Cnx_SetError(c, CNX_ERR_MALFORMED_REPLY, "Badly formed response from ravlen-authd: '%s'",
                   line);
      AuthdConnection_Close(c);
      return 0;
    }
    // For example "550-a" followed by "551 b" is refused, because every coded line must repeat the
    // first line's code.
    if (!firstLine && !continuation && code != first) {
      Cnx_SetError(c, CNX_ERR_MALFORMED_REPLY,
                   "Error code mismatch in multi-line ravlen-authd response. First line error "
                   "code %d, next line %d.",
                   static_cast<int>(first), static_cast<int>(code));
      AuthdConnection_Close(c);
      return 0;
    }
    if (firstLine) first = code;
    if (size > 0) CnxAppendLine(text, size, &used, &full, line);
    // A reply ends at its first coded line whose separator is a space, so "550-a", "    b", "550
    // c" give 550 and the text "550-a\n    b\n550 c". Text cut short by CnxAppendLine still
    // returns the code.
    if (!continuation && separator == ' ') return first;
  }
}

bool AuthdProtocol_CheckVersion(CnxConnection *c, const char *greeting) {
  const char *version = strstr(greeting, "Version ");
  unsigned major = 0;
  unsigned minor = 0;
  // The numbers are taken after the first "Version " in the greeting; when the prefix matches,
  // that is the one at the end of the prefix. For example 1.3 passes, while 2.0 and 1.11 are
  // refused.
  bool ok = version != nullptr && sscanf(version + 8, "%u.%u", &major, &minor) == 2 &&
            StartsWith(greeting, kGreetingPrefix) && major == kClientMajor &&
            minor <= kClientMinor;
  if (!ok) {
    Cnx_SetError(c, CNX_ERR_SERVER_REFUSED,
                 "ravlen-authd version (%s) does not match that of client (%u.%u)",
                 version != nullptr ? version + 8 : "", kClientMajor, kClientMinor);
    AuthdConnection_Close(c);
  }
  return ok;
}

int32_t AuthdProtocol_DisplayProtocol(const char *greeting) {
  const char *marker = strstr(greeting, "ZomaDisplayProtocol:");
  // A greeting with no marker counts as IPC. Once the marker is found, the words are looked for
  // anywhere after it.
  if (marker == nullptr) return 1;
  bool ipc = strstr(marker, "IPC") != nullptr;
  bool vnc = strstr(marker, "VNC") != nullptr;
  if (ipc && vnc) return 3;
  return vnc ? 2 : 1;
}

char *AuthdProtocol_ObfuscatePassword(const char *password) {
  size_t len = strlen(password);
  // The length is rounded up to a multiple of three, for example 5 to 6 and 0 to 0, so the base-64
  // text has no '=' padding. The zero bytes added take on key bytes through the XOR.
  size_t padded = (len + 2) / 3 * 3;
  auto *bytes = static_cast<uint8_t *>(calloc(padded + 1, 1));
  if (bytes == nullptr) return nullptr;
  memcpy(bytes, password, len);
  for (size_t i = 0; i < padded; i++) {
    // Subtracting 128 from an unsigned byte flips its top bit, so each byte is XORed with its key
    // byte, taken in turn over eight positions, with the high bit inverted.
    bytes[i] ^= static_cast<uint8_t>(static_cast<uint8_t>(g_scrambleKey[i % 8]) - 128);
  }
  char *out = nullptr;
  bool ok = Base64_EasyEncode(bytes, padded, &out);
  // The XORed bytes are wiped whether or not the encoding succeeded.
  Mem_Wipe(bytes, padded);
  free(bytes);
  return ok ? out : nullptr;
}

bool AuthdProtocol_ParseTicket(CnxConnection *c, const char *reply) {
  // The old ticket is cleared first, so a failed parse leaves hasTicket at 0. On failure this
  // function records the error but leaves the connection open; its caller closes it.
  CnxFreeTicket(c);
  const char *body = StartsWith(reply, "630 Ticket ") ? reply + 11 : nullptr;
  const char *comma1 = body != nullptr ? strchr(body, ',') : nullptr;
  const char *comma2 = comma1 != nullptr ? strchr(comma1 + 1, ',') : nullptr;
  long port = 0;
  // The ticket runs up to the first comma and the host up to the second, and both must be
  // non-empty. For example "630 Ticket abc,h1,902" gives ticket "abc", host "h1" and port 902.
  bool ok = comma2 != nullptr && comma1 > body && comma2 > comma1 + 1;
  if (ok) {
    const char *digits = comma2 + 1;
    char *end = nullptr;
    errno = 0;
    port = strtol(digits, &end, 10);
    // A port that does not fit would send us to another one.
    ok = errno == 0 && end != digits && *end == '\0' && port > 0 && port <= 65535;
  }
  if (!ok) {
    Cnx_SetError(c, CNX_ERR_UNEXPECTED_REPLY, "%s", reply);
    return false;
  }
  c->ticket.ticket = strndup(body, static_cast<size_t>(comma1 - body));
  c->ticket.host = strndup(comma1 + 1, static_cast<size_t>(comma2 - comma1 - 1));
  // Running out of memory here is fatal rather than reported as an error.
  if (c->ticket.ticket == nullptr || c->ticket.host == nullptr) RVX_PANIC_MEM_SHORT(kFile);
  c->ticket.port = static_cast<int32_t>(port);
  c->hasTicket = 1;
  return true;
}

// --- connect ---

bool Cnx_Connect(CnxParams *p, CnxConnection *c) {
  // Each round opens a fresh connection. A round ends by handing over the socket, by failing, or
  // by following a ticket to a new host.
  for (int redirects = 0;; redirects++) {
    if (!AuthdConnectionOpen(p, c)) return false;
    // Raw and automation kinds skip both login and command. The kind that waits for the greeting
    // has already read it in AuthdConnectionOpen.
    if (p->serviceKind == CNX_SERVICE_RAW || p->serviceKind == CNX_SERVICE_RAW_GREETED ||
        p->serviceKind == CNX_SERVICE_AUTOMATION) {
      CnxHandOver(c);
      return true;
    }
    // Both steps may already have closed the connection; closing again does nothing.
    if (!AuthdProtocolLogin(p, c) || !AuthdProtocolConnect(p, c)) {
      AuthdConnection_Close(c);
      return false;
    }
    if (!c->hasTicket) {
      CnxHandOver(c);
      return true;
    }
    Log_Info("Connection has ticket.  Reconnecting\n");
    AuthdConnection_Close(c);
    // The check runs before each reconnect, so at most eight connections are opened and the ticket
    // from the eighth is refused.
    if (redirects + 1 >= kMaxTicketRedirects) {
      CnxFreeTicket(c);
      Cnx_SetError(c, CNX_ERR_UNEXPECTED_REPLY, "Too many ticket redirections from ravlen-authd.");
      return false;
    }
    // The ticket is both user name and password at the host it names; the
    // way there (proxy or not) stays as it was.
    free(p->userName);
    p->userName = nullptr;
    CnxFreeSecret(&p->password);
    // The ticket is used as both user name and password, which sets user-and-password login with
    // scrambling. The connection kind is forced to remote, while the proxy settings are left as
    // they were.
    Cnx_SetCredentials(p, c->ticket.host, c->ticket.port, c->ticket.ticket, c->ticket.ticket);
    // The ticket is cleared so that the next round starts without one; only a new ticket reply
    // sets hasTicket again.
    CnxFreeTicket(c);
  }
}

bool Cnx_ConnectEx(CnxParams *p, CnxConnection *c) {
  if (!Cnx_Connect(p, c)) return false;
  // Only remote connections record the host name; a pipe connection leaves remoteHost as it was.
  if (p->connectionKind == CNX_CONN_REMOTE) {
    free(c->remoteHost);
    c->remoteHost = Util_SafeStrdup(p->hostName);
  }
  return true;
}
