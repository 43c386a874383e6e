/*
 * Runs the test block-device server. The constructor binds a loopback listener and starts a thread
 * in Run, which accepts one connection at a time and hands it to Serve until that connection ends.
 * Serve reads each record head and checks the length its op calls for. It answers open records
 * with the configured geometry and the disk size, and answers reads and writes from disk_ unless
 * hook answers first. disk_, requests_ and opened_ are shared with the test's thread under lock_,
 * and stop_ ends both the accept loop and any pending receive.
 */
#include "test/support/nbdserver.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "lib/nbdClient/nbdWire.h"

namespace rvxtest {

namespace {

// Binding port 0 lets the kernel choose a free loopback port, which getsockname reads back; on any
// failure the socket is closed and -1 returned.
int ListenLoopback(int *port) {
  int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof a;
  if (bind(fd, reinterpret_cast<sockaddr *>(&a), sizeof a) != 0 || listen(fd, 8) != 0 ||
      getsockname(fd, reinterpret_cast<sockaddr *>(&a), &len) != 0) {
    close(fd);
    return -1;
  }
  *port = ntohs(a.sin_port);
  return fd;
}

}  // namespace

// Nothing listens once this returns because the listener is closed at once; 0 when no socket could
// be bound.
int UnusedLoopbackPort() {
  int port = 0;
  int fd = ListenLoopback(&port);
  if (fd >= 0) close(fd);
  return port;
}

// listenFd_ and port_ are set before the thread starts, since Run polls listenFd_ from its first
// pass.
NbdServer::NbdServer(uint64_t diskBytes) : disk_(diskBytes) {
  listenFd_ = ListenLoopback(&port_);
  thread_ = std::thread([this] { Run(); });
}

// stop_ is set first so Run and RecvAll notice it within one 50 ms poll and the join can return.
NbdServer::~NbdServer() {
  stop_ = true;
  thread_.join();
  if (listenFd_ >= 0) close(listenFd_);
}

std::string NbdServer::Name(const std::string &path) const {
  return path + "@127.0.0.1:" + std::to_string(port_);
}

std::vector<NbdServer::Request> NbdServer::Requests() const {
  std::lock_guard<std::mutex> hold(lock_);
  return requests_;
}

std::vector<std::string> NbdServer::OpenedPaths() const {
  std::lock_guard<std::mutex> hold(lock_);
  return opened_;
}

std::vector<uint8_t> NbdServer::Disk() const {
  std::lock_guard<std::mutex> hold(lock_);
  return disk_;
}

void NbdServer::SetDisk(uint64_t offset, const std::vector<uint8_t> &bytes) {
  std::lock_guard<std::mutex> hold(lock_);
  memcpy(disk_.data() + offset, bytes.data(), bytes.size());
}

// Loops over partial sends; MSG_NOSIGNAL turns a closed peer into an error instead of SIGPIPE, and
// a zero-byte send also counts as failure.
bool NbdServer::SendAll(int fd, const void *data, size_t size) {
  const uint8_t *p = static_cast<const uint8_t *>(data);
  while (size > 0) {
    ssize_t n = send(fd, p, size, MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    p += n;
    size -= static_cast<size_t>(n);
  }
  return true;
}

bool NbdServer::SendReply(int fd, uint32_t error, uint32_t dataLength) {
  uint8_t reply[kNbdReplySize];
  NbdEncodeReply(error, dataLength, reply);
  return SendAll(fd, reply, sizeof reply);
}

// Polls in 50 ms steps so stop_ is seen even while the client is silent; false on stop, error or
// peer close.
bool NbdServer::RecvAll(int fd, void *data, size_t size) {
  uint8_t *p = static_cast<uint8_t *>(data);
  while (size > 0) {
    pollfd pfd{fd, POLLIN, 0};
    int rc = poll(&pfd, 1, 50);
    if (stop_) return false;
    if (rc <= 0) continue;
    ssize_t n = recv(fd, p, size, 0);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    p += n;
    size -= static_cast<size_t>(n);
  }
  return true;
}

// A second client waits in the listen backlog until Serve returns for the first.
void NbdServer::Run() {
  while (!stop_) {
    pollfd pfd{listenFd_, POLLIN, 0};
    if (poll(&pfd, 1, 50) <= 0) continue;
    int fd = accept4(listenFd_, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) continue;
    int one = 1;
    setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    connections_++;
    Serve(fd);
    close(fd);
  }
}

void NbdServer::Serve(int fd) {
  // Every record says its own length at byte 12.
  uint8_t record[kNbdOpenRequestSize];
  while (RecvAll(fd, record, kNbdRecordHeadSize)) {
    uint32_t op, length;
    NbdDecodeRecordHead(std::span<const uint8_t, kNbdRecordHeadSize>(record, kNbdRecordHeadSize), &op,
                        &length);
    size_t expected = op == kNbdOpOpen ? kNbdOpenRequestSize : kNbdRequestSize;
    if (length != expected) return;
    // The buffer holds the longest record, so after the length check the rest of any record fits.
    if (!RecvAll(fd, record + kNbdRecordHeadSize, length - kNbdRecordHeadSize)) return;
    if (op == kNbdOpOpen) {
      std::optional<std::string> path = NbdDecodeOpenRequestPath(record);
      if (!path) return;
      NbdOpenReply open{openStatus, 0, cylinders, heads, sectorsPerTrack};
      {
        std::lock_guard<std::mutex> hold(lock_);
        opened_.push_back(*path);
        open.size = disk_.size();
      }
      uint8_t reply[kNbdOpenReplySize];
      NbdEncodeOpenReply(open, reply);
      if (!SendAll(fd, reply, sizeof reply)) return;
      continue;
    }
    NbdRequestRecord decoded =
        NbdDecodeRequest(std::span<const uint8_t, kNbdRequestSize>(record, kNbdRequestSize));
    Request r{op, decoded.offset, decoded.length};
    std::vector<uint8_t> data;
    // A write's data follows its record; lengths over 1u << 20 (1,048,576 bytes) end the
    // connection.
    if (op == 3) {
      if (r.length > (1u << 20)) return;
      data.resize(r.length);
      if (!RecvAll(fd, data.data(), data.size())) return;
    }
    {
      // Recorded before the hook runs, so requests the hook answers still show in Requests.
      std::lock_guard<std::mutex> hold(lock_);
      requests_.push_back(r);
    }
    Handled handled = hook ? hook(fd, r, data) : Handled::kNo;
    if (handled == Handled::kClose) return;
    if (handled == Handled::kYes) continue;
    std::lock_guard<std::mutex> hold(lock_);
    // Compared without adding, so offset + length cannot wrap: disk 4096, offset 4000, length 200
    // checks 200 <= 96 and fails.
    bool inside = r.offset <= disk_.size() && r.length <= disk_.size() - r.offset;
    if (op == 3) {
      // The disk changes only for an inside write with writeError 0; the reply carries writeError
      // when inside, else error word 5.
      if (inside && writeError == 0) memcpy(disk_.data() + r.offset, data.data(), data.size());
      if (!SendReply(fd, inside ? writeError : 5, 0)) return;
    } else if (op == 2) {
      if (!inside) {
        if (!SendReply(fd, 5, 0)) return;
        continue;
      }
      // A read reply is the header with the data length, then the bytes straight from disk_, sent
      // while lock_ is still held.
      if (!SendReply(fd, 0, r.length) || !SendAll(fd, disk_.data() + r.offset, r.length)) return;
    } else {
      // Any op other than 2 or 3 ends the connection.
      return;
    }
  }
}

}  // namespace rvxtest
