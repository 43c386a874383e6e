/*
 * Sends and receives one descriptor alongside ordinary data bytes over a Unix-domain socket, as an
 * SCM_RIGHTS control message. Each direction first tries a non-blocking call, retries when a
 * signal interrupts it, and on EAGAIN waits with poll and tries again. Each wait is given the full
 * timeout again. Failures are recorded through SetLastError, and a closed or reset peer becomes
 * kErrBrokenPipe.
 */
#include "os/pipeHandle.h"

#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "os/error.h"
#include "os/pipe.h"

namespace plat {

namespace {

// True once fd is ready for events. kPipeWaitForever becomes poll's -1 (no limit), and 500 waits
// up to 500 ms. An interrupted poll starts over with the whole timeout.
bool PipeHandleWait(int fd, short events, uint32_t timeoutMs) {
  pollfd p{fd, events, 0};
  int rc;
  do {
    rc = poll(&p, 1, timeoutMs == kPipeWaitForever ? -1 : static_cast<int>(timeoutMs));
  } while (rc < 0 && errno == EINTR);
  if (rc == 0) SetLastError(kErrWaitTimeout);
  if (rc < 0) SetLastErrorFromErrno(errno);
  return rc > 0;
}

// A peer that has gone away, seen as EPIPE or ECONNRESET, reads as a broken pipe; any other errno
// is translated by ErrnoToWin.
uint32_t PipeHandleError(int err) {
  return err == EPIPE || err == ECONNRESET ? static_cast<uint32_t>(kErrBrokenPipe)
                                           : ErrnoToWin(err);
}

}  // namespace

bool PipeReadWithHandle(int fd, void *buffer, uint32_t length, uint32_t *transferred,
                        int *handle, uint32_t timeoutMs) {
  *transferred = 0;
  *handle = -1;
  for (;;) {
    iovec io{buffer, length};
    // Room for exactly one int descriptor, aligned so that the CMSG macros can read the header in
    // place.
    alignas(cmsghdr) char control[CMSG_SPACE(sizeof(int))];
    msghdr msg{};
    msg.msg_iov = &io;
    msg.msg_iovlen = 1;
    msg.msg_control = control;
    msg.msg_controllen = sizeof control;
    // MSG_CMSG_CLOEXEC marks any received descriptor close-on-exec, so it does not leak into child
    // processes.
    ssize_t n = recvmsg(fd, &msg, MSG_DONTWAIT | MSG_CMSG_CLOEXEC);
    if (n >= 0) {
      // Descriptors are collected before n is checked, so any that arrived are already placed in
      // *handle or closed.
      for (cmsghdr *c = CMSG_FIRSTHDR(&msg); c != nullptr; c = CMSG_NXTHDR(&msg, c)) {
        if (c->cmsg_level != SOL_SOCKET || c->cmsg_type != SCM_RIGHTS) continue;
        // The payload length divided by sizeof(int) gives the number of descriptors in this
        // message.
        size_t count = (c->cmsg_len - CMSG_LEN(0)) / sizeof(int);
        for (size_t i = 0; i < count; i++) {
          int passed;
          memcpy(&passed, CMSG_DATA(c) + i * sizeof(int), sizeof passed);
          // Only one is expected; more would leak.
          if (*handle < 0) {
            *handle = passed;
          } else {
            close(passed);
          }
        }
      }
      // Zero bytes on a stream socket means the peer closed its end.
      if (n == 0) {
        SetLastError(kErrBrokenPipe);
        return false;
      }
      *transferred = static_cast<uint32_t>(n);
      return true;
    }
    if (errno == EINTR) continue;
    if (errno != EAGAIN && errno != EWOULDBLOCK) {
      SetLastError(PipeHandleError(errno));
      return false;
    }
    if (!PipeHandleWait(fd, POLLIN, timeoutMs)) return false;
  }
}

bool PipeWriteWithHandle(int fd, const void *buffer, uint32_t length, int handle,
                         uint32_t timeoutMs) {
  if (length == 0) {
    SetLastError(kErrInvalidParameter);
    return false;
  }
  for (;;) {
    // The descriptor travels with these data bytes, which is why an empty buffer is refused above.
    iovec io{const_cast<void *>(buffer), length};
    alignas(cmsghdr) char control[CMSG_SPACE(sizeof(int))] = {};
    msghdr msg{};
    msg.msg_iov = &io;
    msg.msg_iovlen = 1;
    msg.msg_control = control;
    msg.msg_controllen = sizeof control;
    cmsghdr *c = CMSG_FIRSTHDR(&msg);
    c->cmsg_level = SOL_SOCKET;
    c->cmsg_type = SCM_RIGHTS;
    c->cmsg_len = CMSG_LEN(sizeof(int));
    memcpy(CMSG_DATA(c), &handle, sizeof handle);
    // MSG_NOSIGNAL turns a closed peer into EPIPE instead of SIGPIPE.
    ssize_t n = sendmsg(fd, &msg, MSG_DONTWAIT | MSG_NOSIGNAL);
    if (n > 0) {
      // Only the first sendmsg carries the descriptor. For example, if 3 of 10 bytes go out,
      // PipeWrite sends the remaining 7 without it.
      uint32_t rest = length - static_cast<uint32_t>(n);
      uint32_t moved = 0;
      return rest == 0 ||
             PipeWrite(fd, static_cast<const char *>(buffer) + n, rest, &moved, timeoutMs);
    }
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK) {
      SetLastError(PipeHandleError(errno));
      return false;
    }
    if (!PipeHandleWait(fd, POLLOUT, timeoutMs)) return false;
  }
}

}  // namespace plat
