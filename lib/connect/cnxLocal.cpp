// The other ways to the authorization service: an HTTP proxy's CONNECT
// tunnel, and on the service's own machine its local pipe, which answers
// with a loopback port.
#include <strings.h>
#include <sys/types.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "lib/connect/cnx.h"
#include "lib/connect/cnxInternal.h"
#include "lib/public/memwipe.h"
#include "lib/ssl/ssl.h"
#include "os/byteOrder.h"
#include "os/error.h"
#include "os/pipe.h"
#include "os/pipeHandle.h"
#include "os/sleep.h"
#include "os/sockConnect.h"

namespace {

// Default name of the pipe that CnxConnectPipe opens; Cnx_SetPipeNameForTest replaces g_pipeName
// and goes back to this value when it is given null.
constexpr char kDefaultPipeName[] = "\\\\.\\pipe\\ravlen-authdpipe";
std::string g_pipeName = kDefaultPipeName;
// CnxConnectPipe tries the pipe at most this many times and pauses kPipeBusyPauseMs after each
// busy answer; any other error stops it at once.
constexpr int kPipeTries = 8;
constexpr uint32_t kPipeBusyPauseMs = 500;
// Time limit in milliseconds for each pipe write and read.
constexpr uint32_t kPipeWaitMs = 90000;
// Size of the buffer for each line read from the proxy. A longer status line makes the read fail,
// and that failure is reported as an invalid proxy response.
constexpr size_t kStatusLineMax = 4096;

// Case-insensitive suffix test. A suffix longer than the text never matches, so
// "verylonghostname.example.com" does not match the host "example.com".
bool CnxEndsWithNoCase(const char *text, const char *suffix) {
  size_t t = strlen(text);
  size_t s = strlen(suffix);
  return s <= t && strcasecmp(text + t - s, suffix) == 0;
}

bool CnxIsBlank(char ch) { return isspace(static_cast<unsigned char>(ch)) != 0; }

}  // namespace

// Returns a malloc'd copy of the text before the first separator, with the blanks around it
// trimmed, or null after a warning when allocation fails. rest points just past that separator, or
// becomes null when no separator is left, so callers loop until rest is null. Example: "  a b \t,
// c" gives "a b" and rest " c"; the next call gives "c" and sets rest to null. An all-blank field
// gives "", not null.
char *EnumStrings(const char *text, char separator, const char **rest) {
  const char *end = strchr(text, separator);
  *rest = end != nullptr ? end + 1 : nullptr;
  if (end == nullptr) end = text + strlen(text);
  while (text < end && CnxIsBlank(*text)) text++;
  while (end > text && CnxIsBlank(end[-1])) end--;
  char *copy = strndup(text, static_cast<size_t>(end - text));
  if (copy == nullptr) Log_Warning("EnumStrings: Out of memory while enumerating string.\n");
  return copy;
}

// Decides whether to go through the proxy. It never does when useProxy is off and always does when
// there is no bypass list. Otherwise it does only when no non-empty list entry is a
// case-insensitive suffix of the host. A missing host name counts as "", which no non-empty entry
// can match.
bool CnxProxyConfigured(const CnxParams *p) {
  if (!p->useProxy) return false;
  if (p->proxyBypass == nullptr) return true;
  const char *host = p->hostName != nullptr ? p->hostName : "";
  const char *rest = p->proxyBypass;
  while (rest != nullptr) {
    char *entry = EnumStrings(rest, ',', &rest);
    // An allocation failure ends the scan, and the proxy stays in use.
    if (entry == nullptr) break;
    bool bypass = entry[0] != '\0' && CnxEndsWithNoCase(host, entry);
    free(entry);
    if (bypass) return false;
  }
  return true;
}

// Parses "HTTP/<version> <3 digits> <reason>" and returns 0, or returns 1 with errorText set to a
// static message and the outputs left null or zero. On success, version and reason are malloc'd
// and the caller frees them, and status is within 0 to 999. Example: "HTTP/1.0 407 Proxy
// Authentication Required\r\n" gives "1.0", 407 and the reason with its CR LF stripped.
int32_t CnxReadHttpStatus(const char *line, char **version, int32_t *status, char **reason,
                          const char **errorText) {
  *version = nullptr;
  *reason = nullptr;
  *status = 0;
  *errorText = nullptr;
  if (strncmp(line, "HTTP/", 5) != 0) {
    *errorText = "Response status line did not begin with 'HTTP/'.";
    return 1;
  }
  // The version runs from just after "HTTP/" up to the first blank.
  const char *blank = strchr(line, ' ');
  if (blank == nullptr) {
    *errorText = "Premature end of status line while getting version number.";
    return 1;
  }
  const char *code = blank + 1;
  // Requires three digits and then a blank. "HTTP/1.1 200" stops here, while "HTTP/1.1 2000 OK"
  // passes this check and fails on its fourth character.
  if (strnlen(code, 4) < 4) {
    *errorText = "Premature end of status line while getting status code.";
    return 1;
  }
  for (int i = 0; i < 3; i++) {
    if (!isdigit(static_cast<unsigned char>(code[i]))) {
      *errorText = "Invalid data read while getting status code.";
      return 1;
    }
  }
  if (code[3] != ' ') {
    *errorText = "Invalid data read while getting status code.";
    return 1;
  }
  *status = (code[0] - '0') * 100 + (code[1] - '0') * 10 + (code[2] - '0');
  const char *phrase = code + 4;
  size_t len = strlen(phrase);
  while (len > 0 && (phrase[len - 1] == '\r' || phrase[len - 1] == '\n')) len--;
  *version = strndup(line + 5, static_cast<size_t>(blank - line - 5));
  *reason = strndup(phrase, len);
  // An allocation failure stops the program here rather than returning an error.
  if (*version == nullptr || *reason == nullptr) RVX_PANIC_MEM_SHORT("cnxLocal.cpp");
  return 0;
}

// Opens a tunnel through the proxy to hostName:port and leaves the tunnel's socket in
// c->workingSocket with no socket object attached. The steps are: check the settings, connect over
// TCP, wrap the socket so the CONNECT request can be written and lines read, parse the status,
// read the headers up to the empty line, then drop the wrapper. Each failure records
// CNX_ERR_PROXY.
bool CnxConnectProxy(CnxParams *p, CnxConnection *c) {
  if (p->proxyHost == nullptr || p->proxyHost[0] == '\0') {
    Cnx_SetError(c, CNX_ERR_PROXY, "Proxy host not specified.");
    return false;
  }
  if (p->proxyPort == 0) {
    Cnx_SetError(c, CNX_ERR_PROXY, "Proxy port not specified.");
    return false;
  }
  const char *host = p->hostName != nullptr ? p->hostName : "";
  // The host goes into the request line and a header: blanks or line
  // breaks in it would make another request.
  if (host[0] == '\0' || strpbrk(host, " \t\r\n") != nullptr) {
    Cnx_SetError(c, CNX_ERR_PROXY, "Invalid host name for a tunnel through proxy.");
    return false;
  }
  plat::SockHandle s = CnxConnectTCP(c, p->proxyHost, p->proxyPort);
  if (s == plat::kInvalidSock) {
    Cnx_SetError(c, CNX_ERR_PROXY, "Could not establish a connection to the proxy.");
    return false;
  }
  c->workingSocket = s;
  // The object wraps the plain socket so that the connection's own line writer and reader can talk
  // to the proxy.
  c->sslSocket = SSL_New(s, false);
  if (c->sslSocket == nullptr) {
    Cnx_SetError(c, CNX_ERR_SOCKET_OBJECT, "%s", "");
    AuthdConnection_Close(c);
    return false;
  }
  // A request that would not fit the buffer is refused rather than sent cut short.
  char request[1100];
  int n = snprintf(request, sizeof request, "CONNECT %s:%d HTTP/1.1%sHost: %s%s\r\n", host,
                   static_cast<int>(p->port), "\r\n", host, "\r\n");
  if (n < 0 || static_cast<size_t>(n) >= sizeof request ||
      !CnxWriteAll(c, request, static_cast<size_t>(n))) {
    Cnx_SetError(c, CNX_ERR_PROXY, "Could not establish a tunnel through proxy.");
    AuthdConnection_Close(c);
    return false;
  }
  char line[kStatusLineMax];
  if (!AuthdConnection_ReadLine(c, line, sizeof line)) {
    Cnx_SetError(c, CNX_ERR_PROXY, "Invalid response from proxy while requesting tunnel.");
    return false;
  }
  char *version = nullptr;
  char *reason = nullptr;
  int32_t status = 0;
  const char *parseError = nullptr;
  if (CnxReadHttpStatus(line, &version, &status, &reason, &parseError) != 0) {
    Cnx_SetError(c, CNX_ERR_PROXY, "%s", parseError);
    AuthdConnection_Close(c);
    return false;
  }
  // Only 2xx statuses open the tunnel. The failure message includes the proxy's address and reason
  // text, and reason is freed only after that message is formatted.
  bool ok = status >= 200 && status <= 299;
  if (!ok) {
    Cnx_SetError(c, CNX_ERR_PROXY, "Failed to connect to proxy %s:%d.  Error %d: %s.",
                 p->proxyHost, static_cast<int>(p->proxyPort), static_cast<int>(status), reason);
    AuthdConnection_Close(c);
  }
  free(version);
  free(reason);
  // The headers are read up to the empty line that ends them, so the next bytes on the socket are
  // the service's own greeting. If the connection closes before that empty line, the tunnel fails.
  while (ok) {
    if (!AuthdConnection_ReadLine(c, line, sizeof line)) {
      Cnx_SetError(c, CNX_ERR_PROXY, "Tunnel connection was closed unexpectedly.");
      return false;
    }
    if (line[0] == '\0') break;
  }
  if (!ok) return false;
  SSL_Shutdown(c->sslSocket);  // not owning: the tunnel stays open
  c->sslSocket = nullptr;
  return c->workingSocket != plat::kInvalidSock;
}

// --- local pipe ---

void Cnx_SetPipeNameForTest(const char *name) {
  g_pipeName = name != nullptr ? name : kDefaultPipeName;
}

// Accepts "LOCALCONNECT <port>" or, in token form, "TLOCALCONNECT <port> <token>", with the port
// in 1 to 65535. On success it writes the port and, in token form, copies the token into token.
// For "ERROR <text>" it reports the text after "ERROR ". Every failure records CNX_ERR_CONNECT.
bool CnxParseLocalConnectReply(CnxConnection *c, const char *reply, bool tokenForm,
                               int32_t *port, char *token, size_t tokenSize) {
  size_t len = strlen(reply);
  if (strncmp(reply, "ERROR", 5) == 0) {
    Cnx_SetError(c, CNX_ERR_CONNECT, "Failed to read ravlen-authd port number: %s",
                 len > 6 ? reply + 6 : "");
    return false;
  }
  const char *prefix = tokenForm ? "TLOCALCONNECT" : "LOCALCONNECT";
  // Offset just past the prefix plus one more character, which is taken as the separating blank.
  size_t at = tokenForm ? 14 : 13;
  // The token form carries a secret after the port: what is shown of a bad
  // reply stops before it.
  std::string shown(reply, tokenForm ? std::min(len, at) : len);
  // In token form only the first 14 characters are shown, followed by "...". A plain reply
  // "LOCALCONNECT 902" read in token form appears as "LOCALCONNECT 9...".
  if (tokenForm && len > at) shown += "...";
  if (strncmp(reply, prefix, strlen(prefix)) != 0) {
    Cnx_SetError(c, CNX_ERR_CONNECT, "Unknown response \"%s\"", shown.c_str());
    return false;
  }
  int value = 0;
  char tok[kCnxTokenMax + 1] = {};
  int fields = 0;
  int used = 0;
  // A reply shorter than the offset, such as a bare "LOCALCONNECT", leaves fields at 0 and is
  // reported as malformed.
  if (len >= at) {
    fields = tokenForm ? sscanf(reply + at, "%d %31s%n", &value, tok, &used)
                       : sscanf(reply + at, "%d%n", &value, &used);
  }
  // A token longer than the service may hand out would be cut, and would
  // then fail the login for a reason nobody could see.
  bool whole = fields == (tokenForm ? 2 : 1) && (!tokenForm || !isgraph(static_cast<unsigned char>(reply[at + used])));
  bool ok = whole && value > 0 && value <= 65535 && (!tokenForm || strlen(tok) < tokenSize);
  if (ok && tokenForm) memcpy(token, tok, strlen(tok) + 1);
  // The local copy is wiped whether or not the reply was accepted.
  Mem_Wipe(tok, sizeof tok);
  if (!ok) {
    Cnx_SetError(c, CNX_ERR_CONNECT, "Malformatted response \"%s\"", shown.c_str());
    return false;
  }
  *port = value;
  return true;
}

plat::SockHandle CnxConnectLocalPort(CnxConnection *c, int32_t port) {
  plat::SockConnectOptions options;
  options.family = plat::SockFamily::kIPv4;
  options.nonBlocking = true;
  plat::SockConnectFailure failure;
  plat::SockHandle fd =
      plat::SockConnectTcp("127.0.0.1", static_cast<uint16_t>(port), options, &failure);
  if (fd == plat::kInvalidSock) {
    Cnx_SetError(c, CNX_ERR_CONNECT,
                 failure.stage == plat::SockConnectStage::kConnect
                     ? "Failed to connect to socket to ravlen-authd (error %u)."
                     : "Failed to create socket to connect to ravlen-authd (error %u).",
                 plat::SockErrorFromErrno(failure.err));
  }
  return fd;
}

namespace {

// Sends message over the pipe and reads one reply (at most replySize - 1
// bytes); false with kind 2 recorded.
bool CnxPipeExchange(CnxConnection *c, int pipe, const char *message, char *reply,
                     size_t replySize) {
  uint32_t length = static_cast<uint32_t>(strlen(message));
  uint32_t moved = 0;
  if (!plat::PipeWrite(pipe, message, length, &moved, kPipeWaitMs)) {
    Cnx_SetError(c, CNX_ERR_CONNECT, "%s message failed: %s", message,
                 plat::ErrorMessage(plat::GetLastError()));
    return false;
  }
  // A short write counts as a failure even when PipeWrite reports success.
  if (moved != length) {
    Cnx_SetError(c, CNX_ERR_CONNECT,
                 "%s message-send failed to send required bytes (sent:%u required:%u)", message,
                 moved, length);
    return false;
  }
  // A single read takes the reply. One byte of the buffer is held back so the reply can be
  // NUL-terminated at moved.
  if (!plat::PipeRead(pipe, reply, static_cast<uint32_t>(replySize - 1), &moved, kPipeWaitMs)) {
    Cnx_SetError(c, CNX_ERR_CONNECT, "Failed to read response to %s message: %s", message,
                 plat::ErrorMessage(plat::GetLastError()));
    return false;
  }
  reply[moved] = '\0';
  return true;
}

// Asks the pipe for a loopback port (and, in token form, a token), then connects to that port. The
// reply buffer and the local token copy are wiped on every path, and the token reaches
// c->localToken only once the socket is connected.
bool CnxLocalConnect(CnxParams *p, int pipe, CnxConnection *c, plat::SockHandle *socket) {
  bool tokenForm = p->authKind == CNX_AUTH_TOKEN;
  const char *message = tokenForm ? "tlocalconnect" : "localconnect";
  char reply[1024];
  bool ok = CnxPipeExchange(c, pipe, message, reply, sizeof reply);
  int32_t port = 0;
  char token[kCnxTokenMax + 1] = {};
  ok = ok && CnxParseLocalConnectReply(c, reply, tokenForm, &port, token, sizeof token);
  Mem_Wipe(reply, sizeof reply);
  if (ok) {
    *socket = CnxConnectLocalPort(c, port);
    ok = *socket != plat::kInvalidSock;
  }
  if (ok && tokenForm) memcpy(c->localToken, token, sizeof token);
  Mem_Wipe(token, sizeof token);
  return ok;
}

}  // namespace

namespace {
// Prefix of a successful automation reply. After it come optional blanks, a 4-byte big-endian
// record size, and a record of that size.
constexpr char kAutomationReply[] = "RVAUTOMATION";
// The only record size that is accepted.
constexpr uint32_t kProtocolRecordSize = 372;
// Capacity of the reply buffer; a reply that is still incomplete when the buffer is full is
// refused.
constexpr size_t kAutomationReplyMax = 2047;
}  // namespace

// Returns 0 when the reply holds the prefix, the size and a whole record, and 1 when more bytes
// are needed. It returns -1, with CNX_ERR_CONNECT recorded, for an error reply, a different prefix
// or a different record size. Example: "RVAUTOMATION", two blanks, four size bytes and 372 record
// bytes make 390 bytes and give 0; with only 100 record bytes it gives 1.
int32_t CnxParseAutomationReply(CnxConnection *c, const uint8_t *reply, size_t size) {
  const char *text = reinterpret_cast<const char *>(reply);
  // The text after "ERROR " is shown; a bare "ERROR" shows nothing.
  if (size >= 5 && memcmp(text, "ERROR", 5) == 0) {
    std::string rest(text + std::min<size_t>(size, 6), size - std::min<size_t>(size, 6));
    Cnx_SetError(c, CNX_ERR_CONNECT, "Failed to read ravlen-authd port number: %s", rest.c_str());
    return -1;
  }
  size_t prefix = sizeof kAutomationReply - 1;
  // Only the bytes received so far are compared, so a partial prefix such as "RVAUTO", or an empty
  // reply, asks for more bytes rather than failing.
  if (memcmp(text, kAutomationReply, std::min(size, prefix)) != 0) {
    std::string shown(text, std::min(size, prefix));
    for (char &ch : shown) {
      // Non-printable bytes are shown as '?' so the message stays readable.
      if (!isprint(static_cast<unsigned char>(ch))) ch = '?';
    }
    Cnx_SetError(c, CNX_ERR_CONNECT, "Unknown response \"%s\"", shown.c_str());
    return -1;
  }
  size_t at = prefix;
  while (at < size && reply[at] == ' ') at++;
  if (at + 4 > size) return 1;
  uint32_t recordSize = Endian_LoadBE32(reply + at);
  if (recordSize != kProtocolRecordSize) {
    // The size is printed as a signed int, so 0xFFFFFFFF appears as -1.
    Cnx_SetError(c, CNX_ERR_CONNECT, "Received unexpected socket descriptor size: %d",
                 static_cast<int>(recordSize));
    return -1;
  }
  return at + 4 + kProtocolRecordSize <= size ? 0 : 1;
}

// Sends "openrvautomation <pid> <number> <path>" and collects the reply, which must bring a stream
// socket descriptor with it. On success, *socket takes that descriptor in non-blocking mode. On
// failure, *socket stays invalid and any received descriptor is closed.
bool CnxOpenAutomation(CnxParams *p, int pipe, CnxConnection *c, plat::SockHandle *socket) {
  *socket = plat::kInvalidSock;
  char message[4096];
  int n = snprintf(message, sizeof message, "%s %d %d %s", "openrvautomation",
                   static_cast<int>(getpid()), static_cast<int>(p->automationNumber),
                   p->vmConfigPath != nullptr ? p->vmConfigPath : "");
  // A message that would not fit the buffer is refused with the file-name range error before
  // anything is written.
  if (n < 0 || static_cast<size_t>(n) >= sizeof message) {
    Cnx_SetError(c, CNX_ERR_CONNECT, "%s message failed: %s", "openrvautomation",
                 plat::ErrorMessage(plat::kErrFilenameExcedRange));
    return false;
  }
  uint32_t moved = 0;
  if (!plat::PipeWrite(pipe, message, static_cast<uint32_t>(n), &moved, kPipeWaitMs)) {
    Cnx_SetError(c, CNX_ERR_CONNECT, "%s message failed: %s", "openrvautomation",
                 plat::ErrorMessage(plat::GetLastError()));
    return false;
  }
  uint8_t reply[kAutomationReplyMax];
  size_t got = 0;
  int received = -1;
  int32_t state = 1;
  // Reads continue while the parser asks for more bytes and the buffer has room; each read may
  // carry a descriptor.
  while (state == 1 && got < sizeof reply) {
    int passed = -1;
    if (!plat::PipeReadWithHandle(pipe, reply + got, static_cast<uint32_t>(sizeof reply - got),
                                  &moved, &passed, kPipeWaitMs)) {
      Cnx_SetError(c, CNX_ERR_CONNECT, "Failed to read response to %s message: %s",
                   "openrvautomation", plat::ErrorMessage(plat::GetLastError()));
      state = -1;
      break;
    }
    if (passed >= 0) {
      // A later descriptor replaces an earlier one, and the earlier one is closed so that only one
      // is kept.
      if (received >= 0) plat::SockClose(received);
      received = passed;
    }
    got += moved;
    state = CnxParseAutomationReply(c, reply, got);
  }
  // The buffer filled up before the reply was complete; the byte count is reported in place of a
  // size.
  if (state == 1) {
    Cnx_SetError(c, CNX_ERR_CONNECT, "Received unexpected socket descriptor size: %d",
                 static_cast<int>(got));
    state = -1;
  }
  // Whatever came must be a stream socket before it is taken as the
  // service's connection.
  if (state == 0 && (received < 0 || !plat::SockIsStream(received))) {
    Cnx_SetError(c, CNX_ERR_CONNECT, "Cannot map a socket into this process. Error: %u",
                 static_cast<unsigned>(plat::kErrWsaNotSock));
    state = -1;
  }
  if (state != 0) {
    if (received >= 0) plat::SockClose(received);
    return false;
  }
  plat::SockSetNonBlocking(received, true);
  *socket = received;
  return true;
}

// Opens the pipe, runs either the automation exchange or the local-connect exchange, and closes
// the pipe whichever way that ends; the resulting socket is stored only on success. A busy pipe is
// retried up to kPipeTries times, with a pause after each busy answer, including the last one.
bool CnxConnectPipe(CnxParams *p, CnxConnection *c) {
  int pipe = -1;
  for (int attempt = 0; attempt < kPipeTries && pipe < 0; attempt++) {
    pipe = plat::PipeConnect(g_pipeName);
    if (pipe >= 0) break;
    uint32_t err = plat::GetLastError();
    if (err != plat::kErrPipeBusy) {
      Cnx_SetError(c, CNX_ERR_CONNECT, "Could not connect to pipe %s: %s", g_pipeName.c_str(),
                   plat::ErrorMessage(err));
      return false;
    }
    plat::SleepMs(kPipeBusyPauseMs);
  }
  if (pipe < 0) {
    Cnx_SetError(c, CNX_ERR_CONNECT, "Could not connect to pipe %s within retry period",
                 g_pipeName.c_str());
    return false;
  }
  plat::SockHandle socket = plat::kInvalidSock;
  bool ok = p->serviceKind == CNX_SERVICE_AUTOMATION ? CnxOpenAutomation(p, pipe, c, &socket)
                                                     : CnxLocalConnect(p, pipe, c, &socket);
  plat::PipeClose(pipe);
  if (ok) c->workingSocket = socket;
  return ok;
}
