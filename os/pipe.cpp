/*
 * Maps pipe names onto Unix-domain stream sockets and gives pipe-style calls with time-outs on
 * non-blocking descriptors. PipePath and PipeSocketAddress turn a name into a socket path, the
 * server binds and listens, and clients connect. Reads and writes first try without blocking, then
 * wait with poll until the descriptor is ready or the deadline passes. Each call fixes one
 * deadline at its start, so retries after EINTR or an early wake-up never lengthen the total wait.
 * Failures go to the last error as library codes, and a closed peer becomes kErrBrokenPipe.
 */
#include "os/pipe.h"

#include <fcntl.h>
#include <poll.h>
#include <strings.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>

#include "os/error.h"
#include "os/file.h"

namespace plat {

namespace {

using PipeClock = std::chrono::steady_clock;

// Milliseconds left until deadline, for poll (-1 waits for ever).
int PipeRemaining(uint32_t timeoutMs, PipeClock::time_point deadline) {
  // A deadline already passed gives 0, so poll only checks readiness.
  if (timeoutMs == kPipeWaitForever) return -1;
  // Rounding down to whole milliseconds turns a sub-millisecond remainder into 0, which ends the
  // wait as a time-out.
  auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - PipeClock::now()).count();
  return left > 0 ? static_cast<int>(left) : 0;
}

// Waits for events on fd; 1 ready, 0 timed out, -1 error (last error set).
int PipeWait(int fd, short events, uint32_t timeoutMs, PipeClock::time_point deadline) {
  // Counts POLLHUP or POLLERR as ready, leaving the following recv, send or accept to report the
  // condition.
  for (;;) {
    pollfd p{fd, events, 0};
    int rc = poll(&p, 1, PipeRemaining(timeoutMs, deadline));
    if (rc > 0) return 1;
    if (rc == 0) return 0;
    if (errno != EINTR) {
      SetLastErrorFromErrno();
      return -1;
    }
  }
}

uint32_t PipeErrorFromErrno(int err) {
  // Every peer-closed condition becomes kErrBrokenPipe, the code callers check for a closed other
  // end.
  if (err == EPIPE || err == ECONNRESET || err == ENOTCONN) return kErrBrokenPipe;
  return ErrnoToWin(err);
}

bool PipeSocketAddress(std::string_view name, sockaddr_un *addr) {
  std::string path;
  if (!PipePath(name, &path)) return false;
  memset(addr, 0, sizeof *addr);
  addr->sun_family = AF_UNIX;
  // Copies the terminating NUL as well; PipePath has already made sure the path fits.
  memcpy(addr->sun_path, path.c_str(), path.size() + 1);
  return true;
}

int PipeSocket() {
  // The socket is non-blocking from the start, so every accept, read and write waits through poll
  // against a deadline.
  int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (fd < 0) SetLastErrorFromErrno();
  return fd;
}

}  // namespace

bool PipePath(std::string_view name, std::string *path) {
  constexpr std::string_view kPrefix = "\\\\.\\pipe\\";
  // The prefix is matched case-insensitively: "\\\\.\\PIPE\\svc" and "svc" both become
  // <folder>/svc.
  if (name.size() >= kPrefix.size() && strncasecmp(name.data(), kPrefix.data(), kPrefix.size()) == 0) {
    name.remove_prefix(kPrefix.size());
  }
  // The name must stay a single path component, so it cannot reach outside the pipe folder.
  if (name.empty() || name == "." || name == ".." || name.find('/') != std::string_view::npos ||
      name.find('\0') != std::string_view::npos) {
    SetLastError(kErrInvalidName);
    return false;
  }
  const char *dir = getenv("RVX_PIPE_DIR");
  // A non-absolute value of either variable is skipped.
  if (dir == nullptr || *dir != '/') dir = getenv("XDG_RUNTIME_DIR");
  std::string folder = dir != nullptr && *dir == '/' ? dir : TempPath();
  std::string full = folder + "/" + std::string(name);
  // Leaves room for the terminating NUL that PipeSocketAddress copies.
  if (full.size() >= sizeof(sockaddr_un::sun_path)) {
    SetLastError(kErrInvalidName);
    return false;
  }
  *path = full;
  return true;
}

int PipeCreateServer(std::string_view name) {
  sockaddr_un addr;
  if (!PipeSocketAddress(name, &addr)) return -1;
  int fd = PipeSocket();
  if (fd < 0) return -1;
  // Removes an old socket file so bind does not fail with EADDRINUSE; this also takes the name
  // from a server that is still running.
  unlink(addr.sun_path);
  // When the backlog of 8 is full, a client's non-blocking connect fails with EAGAIN, which
  // PipeConnect reports as kErrPipeBusy.
  if (bind(fd, reinterpret_cast<sockaddr *>(&addr), sizeof addr) != 0 || listen(fd, 8) != 0) {
    SetLastErrorFromErrno();
    close(fd);
    return -1;
  }
  return fd;
}

int PipeAccept(int server, uint32_t timeoutMs) {
  // For kPipeWaitForever the deadline is never read, because PipeRemaining returns -1 first.
  auto deadline = PipeClock::now() + std::chrono::milliseconds(timeoutMs == kPipeWaitForever ? 0 : timeoutMs);
  for (;;) {
    int rc = PipeWait(server, POLLIN, timeoutMs, deadline);
    if (rc == 0) SetLastError(kErrWaitTimeout);
    if (rc <= 0) return -1;
    int fd = accept4(server, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
    if (fd >= 0) return fd;
    // EAGAIN means the client was gone between poll and accept4; that case and ECONNABORTED go
    // back to waiting.
    if (errno != EAGAIN && errno != EINTR && errno != ECONNABORTED) {
      SetLastErrorFromErrno();
      return -1;
    }
  }
}

int PipeConnect(std::string_view name) {
  sockaddr_un addr;
  if (!PipeSocketAddress(name, &addr)) return -1;
  int fd = PipeSocket();
  if (fd < 0) return -1;
  if (connect(fd, reinterpret_cast<sockaddr *>(&addr), sizeof addr) != 0) {
    int err = errno;
    close(fd);
    // A missing socket file and a file with no listener both mean nobody serves the pipe.
    if (err == ENOENT || err == ECONNREFUSED) {
      SetLastError(kErrFileNotFound);
    } else if (err == EAGAIN) {
      SetLastError(kErrPipeBusy);
    } else {
      SetLastErrorFromErrno(err);
    }
    return -1;
  }
  return fd;
}

bool PipeRead(int fd, void *buffer, uint32_t length, uint32_t *transferred, uint32_t timeoutMs) {
  *transferred = 0;
  auto deadline = PipeClock::now() + std::chrono::milliseconds(timeoutMs == kPipeWaitForever ? 0 : timeoutMs);
  for (;;) {
    // Returns after the first recv that yields data, so one message may need several reads.
    ssize_t n = recv(fd, buffer, length, MSG_DONTWAIT);
    if (n > 0) {
      *transferred = static_cast<uint32_t>(n);
      return true;
    }
    if (n == 0) {
      // recv returns 0 both for a closed peer and for a zero-length request; only the zero-length
      // request succeeds.
      SetLastError(length == 0 ? kErrSuccess : kErrBrokenPipe);
      return length == 0;
    }
    if (errno == EINTR) continue;
    if (errno != EAGAIN && errno != EWOULDBLOCK) {
      SetLastError(PipeErrorFromErrno(errno));
      return false;
    }
    int rc = PipeWait(fd, POLLIN, timeoutMs, deadline);
    if (rc == 0) SetLastError(kErrWaitTimeout);
    if (rc <= 0) return false;
  }
}

bool PipeWrite(int fd, const void *buffer, uint32_t length, uint32_t *transferred,
               uint32_t timeoutMs) {
  *transferred = 0;
  auto deadline = PipeClock::now() + std::chrono::milliseconds(timeoutMs == kPipeWaitForever ? 0 : timeoutMs);
  const char *p = static_cast<const char *>(buffer);
  // On a time-out or error, *transferred keeps the bytes already sent.
  while (*transferred < length) {
    // MSG_NOSIGNAL turns a closed peer into EPIPE instead of a SIGPIPE that would end the process.
    ssize_t n = send(fd, p + *transferred, length - *transferred, MSG_DONTWAIT | MSG_NOSIGNAL);
    if (n > 0) {
      *transferred += static_cast<uint32_t>(n);
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK) {
      SetLastError(PipeErrorFromErrno(errno));
      return false;
    }
    int rc = PipeWait(fd, POLLOUT, timeoutMs, deadline);
    if (rc == 0) SetLastError(kErrWaitTimeout);
    if (rc <= 0) return false;
  }
  return true;
}

void PipeClose(int fd) {
  // Negative handles, such as the -1 from a failed create, are ignored.
  if (fd >= 0) close(fd);
}

}  // namespace plat
