/*
 * Connects to a source computer over IPv4 TCP and asks it, in the nbd wire format, for its disk
 * list, then wraps each entry as a remote disk. Host and port are checked before any network use,
 * the socket is non-blocking, and each wait goes through poll so a silent peer cannot hold the
 * caller for long. Core_ConnectComputer reads the reply header and then the list, and rejects the
 * whole list if any device name is unusable. Core_SourceAnswers sends the same request under one
 * overall time bound and counts any reply header, even one with an error, as an answer.
 */
#include "platform/engine/core/remoteComputer.h"

#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>

#include "lib/nbdClient/nbdWire.h"
#include "platform/engine/engine.h"

namespace engine {

namespace {

// The limit applies to each single wait, not to a whole call: a reply that arrives in several
// pieces may take longer than this in total.
constexpr int kCoreRemoteTimeoutMs = 15000;
constexpr char kCoreRemoteSource[] = "Kse2Locator.ConnectComputer";

[[noreturn]] void CoreRemoteFail(long number, const std::string &text) {
  throw EngineError(number, kCoreRemoteSource, text);
}

bool CoreIsDigits(std::string_view s) {
  if (s.empty()) return false;
  for (char ch : s) {
    if (ch < '0' || ch > '9') return false;
  }
  return true;
}

class CoreRemoteDisk : public IKseRemoteDisk {
 public:
  explicit CoreRemoteDisk(NbdDiskListEntry e) : e_(std::move(e)) {}
  std::string DeviceName() override { return e_.device; }
  std::string ModelName() override { return e_.model; }
  // Integer division rounds down, so a disk of 1.5 MiB reports 1.
  long SizeMB() override { return static_cast<long>(e_.bytes / (1024 * 1024)); }

 private:
  NbdDiskListEntry e_;
};

class CoreRemoteDiskList : public IKseRemoteDiskList {
 public:
  explicit CoreRemoteDiskList(std::vector<NbdDiskListEntry> entries) {
    for (NbdDiskListEntry &e : entries) disks_.push_back(std::make_shared<CoreRemoteDisk>(std::move(e)));
  }
  long Count() override { return static_cast<long>(disks_.size()); }
  // Indexes count from 1: with three disks, 1 to 3 are valid, Item(3) returns disks_[2], and
  // Item(0) throws.
  std::shared_ptr<IKseRemoteDisk> Item(long i) override {
    if (i < 1 || i > Count())
      throw EngineError(kEngineErrInvalidArgument, "IKseRemoteDiskList", "Item: index out of range");
    return disks_[static_cast<size_t>(i - 1)];
  }

 private:
  std::vector<std::shared_ptr<IKseRemoteDisk>> disks_;
};

class CoreRemoteComputer : public IKseRemoteComputer {
 public:
  explicit CoreRemoteComputer(std::shared_ptr<IKseRemoteDiskList> disks) : disks_(std::move(disks)) {}
  std::shared_ptr<IKseRemoteDiskList> Disks() override { return disks_; }

 private:
  std::shared_ptr<IKseRemoteDiskList> disks_;
};

// Owns fd and closes it when it goes out of scope, so every throw after a connection releases the
// socket.
class CoreSocket {
 public:
  ~CoreSocket() {
    if (fd >= 0) close(fd);
  }
  int fd = -1;
};

// Returns true only when poll reports one of the requested events; a timeout (rc 0), a poll error,
// or only POLLERR or POLLHUP gives false.
bool CoreWaitFd(int fd, short events, int timeoutMs = kCoreRemoteTimeoutMs) {
  pollfd p{fd, events, 0};
  int rc;
  do {
    rc = poll(&p, 1, timeoutMs);
  } while (rc < 0 && errno == EINTR);
  return rc > 0 && (p.revents & events) != 0;
}

// Each piece gets the full timeoutMs. MSG_DONTWAIT keeps recv from blocking if poll woke with no
// data, and a return of 0 (peer closed) ends with false.
bool CoreRecvAll(int fd, void *data, size_t size, int timeoutMs = kCoreRemoteTimeoutMs) {
  uint8_t *p = static_cast<uint8_t *>(data);
  while (size > 0) {
    if (!CoreWaitFd(fd, POLLIN, timeoutMs)) return false;
    ssize_t n = recv(fd, p, size, MSG_DONTWAIT);
    if (n < 0 && (errno == EINTR || errno == EAGAIN)) continue;
    if (n <= 0) return false;
    p += n;
    size -= static_cast<size_t>(n);
  }
  return true;
}

// Connects to the first address that answers, within the time limit.
void CoreConnect(const std::string &host, long port, CoreSocket *s, int timeoutMs = kCoreRemoteTimeoutMs) {
  addrinfo hints{};
  // IPv4 only, matching Core_IsValidRemoteHost, which accepts names and dotted IPv4 addresses.
  hints.ai_family = AF_INET;
  hints.ai_socktype = SOCK_STREAM;
  addrinfo *list = nullptr;
  std::string service = std::to_string(port);
  int rc = getaddrinfo(host.c_str(), service.c_str(), &hints, &list);
  if (rc != 0 || list == nullptr) CoreRemoteFail(kEngineErrNotFound, "Unknown host " + host);
  std::string lastError = "no address";
  for (addrinfo *a = list; a != nullptr; a = a->ai_next) {
    // Non-blocking, so connect returns EINPROGRESS at once and the poll for POLLOUT bounds how
    // long the attempt may take.
    int fd = socket(a->ai_family, a->ai_socktype | SOCK_CLOEXEC | SOCK_NONBLOCK, a->ai_protocol);
    if (fd < 0) continue;
    if (connect(fd, a->ai_addr, a->ai_addrlen) == 0 ||
        (errno == EINPROGRESS && CoreWaitFd(fd, POLLOUT, timeoutMs))) {
      int soError = 0;
      socklen_t len = sizeof soError;
      // Writability alone does not mean success: SO_ERROR holds the outcome, for example a refused
      // connection.
      getsockopt(fd, SOL_SOCKET, SO_ERROR, &soError, &len);
      if (soError == 0) {
        s->fd = fd;
        break;
      }
      lastError = strerror(soError);
    } else {
      // When the wait ran out, poll set no error, so errno still holds connect's EINPROGRESS and
      // the cause is reported as a timeout.
      lastError = errno == EINPROGRESS ? "timed out" : strerror(errno);
    }
    close(fd);
  }
  freeaddrinfo(list);
  // s->fd stays -1 unless some address connected, so a failure reports the error from the last
  // address tried.
  if (s->fd < 0)
    CoreRemoteFail(kEngineErrFailed, "Cannot connect to " + host + ":" + service + " (" + lastError + ")");
}

}  // namespace

bool Core_IsValidRemoteHost(std::string_view host) {
  // The limits are those of DNS: 253 characters for a name and 63 for a label.
  if (host.empty() || host.size() > 253) return false;
  std::vector<std::string_view> labels;
  size_t start = 0;
  while (true) {
    size_t end = host.find('.', start);
    // An empty label, from "a..b" or a trailing dot as in "host.", fails the check below.
    labels.push_back(host.substr(start, end == std::string_view::npos ? host.npos : end - start));
    if (end == std::string_view::npos) break;
    start = end + 1;
  }
  bool allNumeric = true;
  for (std::string_view label : labels) {
    if (label.empty() || label.size() > 63 || label.front() == '-' || label.back() == '-') return false;
    for (char ch : label) {
      bool ok = (ch >= 'a' && ch <= 'z') || (ch >= 'A' && ch <= 'Z') || (ch >= '0' && ch <= '9') ||
                ch == '-';
      if (!ok) return false;
    }
    if (!CoreIsDigits(label)) allNumeric = false;
  }
  if (allNumeric) {
    // Numbers only: a dotted IPv4 address, four parts of 0-255.
    if (labels.size() != 4) return false;
    for (std::string_view label : labels) {
      if (label.size() > 3 || std::stoi(std::string(label)) > 255) return false;
    }
    return true;
  }
  // A DNS name's last label is never all digits.
  return !CoreIsDigits(labels.back());
}

bool Core_IsValidRemotePort(long port) { return port >= 1 && port <= 65535; }

// Device names must pass the same rule that the nbd library applies to the devices it serves.
bool Core_IsValidRemoteDevice(std::string_view device) { return NbdIsServableDeviceName(device); }

std::shared_ptr<IKseRemoteComputer> Core_ConnectComputer(const std::string &host, long port) {
  if (!Core_IsValidRemoteHost(host))
    CoreRemoteFail(kEngineErrInvalidArgument, "Not a host name or IPv4 address: " + host);
  if (!Core_IsValidRemotePort(port))
    CoreRemoteFail(kEngineErrInvalidArgument, "Not a port number (1-65535): " + std::to_string(port));
  CoreSocket s;
  CoreConnect(host, port, &s);
  uint8_t request[kNbdRequestSize];
  NbdEncodeRequest(kNbdOpDiskList, 0, 0, request);
  // MSG_NOSIGNAL turns a closed peer into an error from send rather than a SIGPIPE that would end
  // the process. A short send also counts as a failure.
  if (send(s.fd, request, sizeof request, MSG_NOSIGNAL) != static_cast<ssize_t>(sizeof request))
    CoreRemoteFail(kEngineErrFailed, "The source computer closed the connection");
  uint8_t raw[kNbdReplySize];
  if (!CoreRecvAll(s.fd, raw, sizeof raw))
    CoreRemoteFail(kEngineErrFailed, "The source computer did not answer the disk list request");
  NbdReply reply = NbdDecodeReply(raw);
  if (reply.error != 0)
    CoreRemoteFail(kEngineErrFailed, "The source computer refused the disk list request (error " +
                                         std::to_string(reply.error) + ")");
  // The length comes from the peer, so it is bounded before the buffer is sized from it.
  if (reply.dataLength < 4 || reply.dataLength > kNbdDiskListMaxBytes)
    CoreRemoteFail(kEngineErrFailed, "The source computer's disk list has a bad length");
  std::vector<uint8_t> data(reply.dataLength);
  if (!CoreRecvAll(s.fd, data.data(), data.size()))
    CoreRemoteFail(kEngineErrFailed, "The source computer's disk list ended early");
  std::vector<NbdDiskListEntry> entries;
  if (!NbdDecodeDiskList(data, &entries))
    CoreRemoteFail(kEngineErrFailed, "The source computer's disk list is malformed");
  // One unusable name rejects the whole list, so no entry from it reaches the wizard.
  for (const NbdDiskListEntry &e : entries) {
    if (!Core_IsValidRemoteDevice(e.device))
      CoreRemoteFail(kEngineErrFailed, "The source computer lists a disk with a name that cannot be used");
  }
  return std::make_shared<CoreRemoteComputer>(std::make_shared<CoreRemoteDiskList>(std::move(entries)));
}

bool Core_SourceAnswers(const std::string &host, long port, int timeoutMs, std::string *why) {
  // why is optional; when it is given, it receives the reason and the call returns false.
  const auto failed = [why](const std::string &text) {
    if (why != nullptr) *why = text;
    return false;
  };
  if (!Core_IsValidRemoteHost(host) || !Core_IsValidRemotePort(port)) return failed("not a source computer's address");
  // The bound is the whole question's: a connection that stands at once
  // leaves the reply what remains of it.
  const auto start = std::chrono::steady_clock::now();
  CoreSocket s;
  try {
    CoreConnect(host, port, &s, timeoutMs);
  } catch (const EngineError &e) {
    return failed(e.what());
  }
  uint8_t request[kNbdRequestSize];
  NbdEncodeRequest(kNbdOpDiskList, 0, 0, request);
  if (send(s.fd, request, sizeof request, MSG_NOSIGNAL) != static_cast<ssize_t>(sizeof request))
    return failed("the connection closed at once");
  // For example, with timeoutMs 3000 and a connection that took 2200 ms, the reply gets 800 ms. A
  // connection that used it all leaves 1 ms, never zero or a negative value.
  const auto spent =
      std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start).count();
  const int left = static_cast<int>(std::max<int64_t>(1, timeoutMs - spent));
  // Its reply's header is the answer; an error in it is an answer too.
  uint8_t raw[kNbdReplySize];
  if (!CoreRecvAll(s.fd, raw, sizeof raw, left))
    return failed("no answer within " + std::to_string(timeoutMs) + " ms");
  // Only the header is read; the list that follows is left unread, and CoreSocket closes the
  // connection.
  return true;
}

}  // namespace engine
