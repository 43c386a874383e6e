/*
 * Opens, listens on and accepts TCP connections, reporting failures in the Winsock numbering
 * through SockSetLastErrorFromErrno. SockConnectTcp resolves the host, then for each address
 * creates a non-blocking socket, starts connect() and waits in SockFinishConnect so the time limit
 * applies to each address. The first address that connects wins, and its socket is made blocking
 * again unless the options ask otherwise. Until then the failure record holds the last attempt's
 * stage and error.
 */
#include "os/sockConnect.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <string>

#include "os/error.h"

namespace plat {

namespace {

// Waits for a connect in progress to finish. A signal only shortens the
// poll: the remaining time is waited again, so an interrupted connect is
// neither abandoned nor restarted (a second connect() would fail with
// EALREADY). Returns the connect's own errno, 0 on success.
int SockFinishConnect(int fd, int timeoutMs) {
  using Clock = std::chrono::steady_clock;
  // The deadline is fixed once, so each retried poll waits only what is left: with timeoutMs 500
  // and a signal after 200 ms, the next poll waits about 300.
  const auto deadline = Clock::now() + std::chrono::milliseconds(timeoutMs < 0 ? 0 : timeoutMs);
  for (;;) {
    // -1 makes poll wait without limit when timeoutMs is negative.
    int wait = -1;
    if (timeoutMs >= 0) {
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
      if (left.count() <= 0) return ETIMEDOUT;
      wait = static_cast<int>(left.count());
    }
    struct pollfd p = {fd, POLLOUT, 0};
    int n = poll(&p, 1, wait);
    if (n < 0) {
      if (errno == EINTR) continue;
      return errno;
    }
    if (n == 0) continue;  // the deadline check above ends the wait
    // poll reports the socket writable (or an error event) once the connect ends either way;
    // SO_ERROR tells which, with 0 meaning connected.
    int soError = 0;
    socklen_t len = sizeof soError;
    if (getsockopt(fd, SOL_SOCKET, SO_ERROR, &soError, &len) != 0) return errno;
    return soError;
  }
}

int SockFamilyValue(SockFamily family) {
  switch (family) {
    case SockFamily::kIPv4: return AF_INET;
    case SockFamily::kIPv6: return AF_INET6;
    default: return AF_UNSPEC;
  }
}

}  // namespace

SockHandle SockConnectTcp(const char *host, uint16_t port, const SockConnectOptions &options,
                          SockConnectFailure *failure) {
  SockConnectFailure local;
  // Failures go to a local record when the caller passes none, so the code below can always write
  // f.
  SockConnectFailure &f = failure != nullptr ? *failure : local;
  f = {};
  addrinfo hints{};
  hints.ai_family = SockFamilyValue(options.family);
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_protocol = IPPROTO_TCP;
  hints.ai_flags = AI_NUMERICSERV;
  addrinfo *found = nullptr;
  std::string service = std::to_string(port);
  // A null host fails like an unknown name; AI_NUMERICSERV keeps the port string from needing a
  // service lookup.
  int rc = host != nullptr ? getaddrinfo(host, service.c_str(), &hints, &found) : EAI_NONAME;
  if (rc != 0 || found == nullptr) {
    if (found != nullptr) freeaddrinfo(found);
    f.stage = SockConnectStage::kLookup;
    f.lookupErr = rc != 0 ? rc : EAI_NONAME;
    // errno carries meaning only for EAI_SYSTEM.
    f.err = rc == EAI_SYSTEM ? errno : 0;
    SetLastError(kErrWsaHostNotFound);
    return kInvalidSock;
  }
  int fd = -1;
  for (addrinfo *a = found; a != nullptr; a = a->ai_next) {
    // Created non-blocking so connect() returns at once and SockFinishConnect can bound the wait.
    fd = socket(a->ai_family, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, IPPROTO_TCP);
    if (fd < 0) {
      // A socket() failure is recorded and the next address is tried.
      f = {SockConnectStage::kSocket, errno, 0};
      continue;
    }
    int on = 1;
    if (options.keepAlive && setsockopt(fd, SOL_SOCKET, SO_KEEPALIVE, &on, sizeof on) != 0) {
      f = {SockConnectStage::kOption, errno, 0};
      close(fd);
      fd = -1;
      break;  // the same on every address
    }
    int err = connect(fd, a->ai_addr, a->ai_addrlen) == 0 ? 0 : errno;
    // EINTR on a non-blocking connect leaves the attempt running, so it is waited for like
    // EINPROGRESS rather than calling connect() again.
    if (err == EINPROGRESS || err == EINTR) err = SockFinishConnect(fd, options.timeoutMs);
    if (err == 0) break;
    // Each failed address overwrites f, so the error reported is the last address's.
    f = {SockConnectStage::kConnect, err, 0};
    close(fd);
    fd = -1;
  }
  freeaddrinfo(found);
  if (fd < 0) {
    // f.err is the last socket or connect error; a 0 here maps to a connection-aborted error, not
    // success.
    SockSetLastErrorFromErrno(f.err);
    return kInvalidSock;
  }
  if (options.noDelay) {
    int on = 1;
    // The result is ignored: TCP_NODELAY is best effort.
    setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
  }
  if (!options.nonBlocking && !SockSetNonBlocking(fd, false)) {
    f = {SockConnectStage::kSocket, errno, 0};
    close(fd);
    return kInvalidSock;
  }
  // Clears failures recorded for addresses tried before the one that connected.
  f = {};
  return fd;
}

const char *SockLookupErrorText(int lookupErr) { return gai_strerror(lookupErr); }

SockHandle SockListenTcp(uint16_t port, int backlog, uint16_t *bound, SockListenStage *stage) {
  SockListenStage failed = SockListenStage::kNone;
  int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_ANY);
  addr.sin_port = htons(port);
  socklen_t len = sizeof addr;
  // The steps run in order and stop at the first failure, which is the stage reported.
  if (fd < 0) {
    failed = SockListenStage::kSocket;
  } else if (bind(fd, reinterpret_cast<sockaddr *>(&addr), sizeof addr) != 0) {
    failed = SockListenStage::kBind;
  } else if (getsockname(fd, reinterpret_cast<sockaddr *>(&addr), &len) != 0) {
    failed = SockListenStage::kName;
  } else if (listen(fd, backlog) != 0) {
    failed = SockListenStage::kListen;
  }
  if (stage != nullptr) *stage = failed;
  if (failed != SockListenStage::kNone) {
    // errno is read before close() can change it.
    int err = errno;
    if (fd >= 0) close(fd);
    SockSetLastErrorFromErrno(err);
    return kInvalidSock;
  }
  if (bound != nullptr) *bound = ntohs(addr.sin_port);
  return fd;
}

SockHandle SockAcceptTcp(SockHandle listener, bool noDelay) {
  int fd;
  do {
    // Retried on EINTR. accept4 makes the new socket close-on-exec, and without SOCK_NONBLOCK it
    // is blocking.
    fd = accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) {
    SockSetLastErrorFromErrno(errno);
    return kInvalidSock;
  }
  int on = 1;
  if (noDelay && setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on) != 0) {
    // errno is saved before close() can change it.
    int err = errno;
    close(fd);
    SockSetLastErrorFromErrno(err);
    return kInvalidSock;
  }
  return fd;
}

}  // namespace plat
