/*
 * Wraps socket calls so that failures follow Winsock conventions. SockErrorFromErrno maps errno to
 * a Winsock number, SockSetLastErrorFromErrno stores it as the thread's last error, and the
 * receive, send, accept and wait calls retry on EINTR.
 */
#include "os/sockio.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>

#include "os/error.h"

namespace plat {

uint32_t SockErrorFromErrno(int err) {
  switch (err) {
    case EAGAIN:
#if EWOULDBLOCK != EAGAIN
    case EWOULDBLOCK:
#endif
    // A connect still in progress reads as would-block, as Winsock reports it.
    case EINPROGRESS:
      return kErrWsaWouldBlock;
    case EINTR: return kErrWsaEintr;
    case EACCES: case EPERM: return kErrWsaAccess;
    case EINVAL: return kErrWsaInval;
    case EBADF: case ENOTSOCK: return kErrWsaNotSock;
    case ECONNABORTED: return kErrWsaConnAborted;
    case ECONNRESET: return kErrWsaConnReset;
    case ENOTCONN: return kErrWsaNotConn;
    case EPIPE: case ESHUTDOWN: return kErrWsaShutdown;
    case ETIMEDOUT: return kErrWsaTimedOut;
    case ECONNREFUSED: return kErrWsaConnRefused;
    case 0: return kErrWsaConnAborted;  // a failure must not read as success
    // Errors with no socket-specific counterpart take the general mapping.
    default: return ErrnoToWin(err);
  }
}

uint32_t SockSetLastErrorFromErrno(int err) {
  uint32_t code = SockErrorFromErrno(err);
  SetLastError(code);
  return code;
}

long SockRecv(SockHandle s, void *buffer, size_t size) {
  ssize_t n;
  do {
    n = recv(s, buffer, size, 0);
  } while (n < 0 && errno == EINTR);
  if (n < 0) {
    SockSetLastErrorFromErrno(errno);
    return -1;
  }
  return static_cast<long>(n);
}

long SockSend(SockHandle s, const void *data, size_t size) {
  ssize_t n;
  do {
    // MSG_NOSIGNAL turns a write to a closed peer into EPIPE instead of SIGPIPE.
    n = send(s, data, size, MSG_NOSIGNAL);
  } while (n < 0 && errno == EINTR);
  if (n < 0) {
    SockSetLastErrorFromErrno(errno);
    return -1;
  }
  return static_cast<long>(n);
}

int SockClose(SockHandle s) {
  // EINTR counts as success: on Linux the descriptor is already released, so closing it again
  // could close another one.
  if (close(s) != 0 && errno != EINTR) {
    SockSetLastErrorFromErrno(errno);
    return -1;
  }
  return 0;
}

bool SockSetNonBlocking(SockHandle s, bool on, bool *wasNonBlocking) {
  int flags = fcntl(s, F_GETFL);
  if (flags < 0) {
    SockSetLastErrorFromErrno(errno);
    return false;
  }
  if (wasNonBlocking != nullptr) *wasNonBlocking = (flags & O_NONBLOCK) != 0;
  int want = on ? (flags | O_NONBLOCK) : (flags & ~O_NONBLOCK);
  // F_SETFL is skipped when the flag is already as wanted.
  if (want != flags && fcntl(s, F_SETFL, want) != 0) {
    SockSetLastErrorFromErrno(errno);
    return false;
  }
  return true;
}

bool SockWait(SockHandle s, bool forRead, int timeoutMs) {
  struct pollfd p = {s, static_cast<short>(forRead ? POLLIN : POLLOUT), 0};
  int n;
  do {
    // Each retry after a signal waits the full timeoutMs again; a negative timeoutMs waits without
    // limit.
    n = poll(&p, 1, timeoutMs);
  } while (n < 0 && errno == EINTR);
  // Gives false on timeout and on a poll error alike, without setting the last error.
  return n > 0;
}

bool SockIsStream(SockHandle s) {
  int type = 0;
  socklen_t length = sizeof type;
  return getsockopt(s, SOL_SOCKET, SO_TYPE, &type, &length) == 0 && type == SOCK_STREAM;
}

}  // namespace plat
