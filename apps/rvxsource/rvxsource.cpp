#include "apps/rvxsource/rvxsource.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <linux/fs.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <deque>
#include <fstream>
#include <functional>
#include <list>
#include <memory>
#include <thread>
#include <utility>
#include <vector>

namespace {

// Reply error words (the client only tests for nonzero).
constexpr uint32_t kSourceErrIo = 5;
constexpr uint32_t kSourceErrNotOpen = 6;
constexpr uint32_t kSourceErrReadOnly = 19;  // write-protected
constexpr uint32_t kSourceErrInvalid = 87;
constexpr uint32_t kSourceErrNotServed = 2;

// Newcomers held while every slot is taken, and how long one may wait.
constexpr size_t kSourceMaxWaiting = 64;
constexpr int kSourceWaitSeconds = 60;
// Bytes taken off the socket in one receive: a client's pipelined requests
// are read in one go instead of one system call per field.
constexpr size_t kSourceInputBuffer = 64 * 1024;

int64_t SourceNowMs() {
  timespec ts{};
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return int64_t{ts.tv_sec} * 1000 + ts.tv_nsec / 1000000;
}

int SourceMs(int seconds) { return seconds > INT_MAX / 1000 ? INT_MAX : seconds * 1000; }

std::string SourcePeerText(const sockaddr_storage &peer) {
  char text[INET6_ADDRSTRLEN] = "?";
  if (peer.ss_family == AF_INET) {
    inet_ntop(AF_INET, &reinterpret_cast<const sockaddr_in &>(peer).sin_addr, text, sizeof text);
  } else if (peer.ss_family == AF_INET6) {
    inet_ntop(AF_INET6, &reinterpret_cast<const sockaddr_in6 &>(peer).sin6_addr, text, sizeof text);
  }
  return text;
}

// What the accept loop knows of a connection served on another thread.
struct SourceConnectionState {
  // When the peer last finished a request or took reply bytes; the bytes
  // of a request still arriving do not count.
  std::atomic<int64_t> activity{0};
  // A disk is open on it.
  std::atomic<bool> diskOpen{false};
  // A reply waits for the peer to take it.
  std::atomic<bool> replyWaiting{false};
};

// One connection's byte stream.
class SourceStream {
 public:
  virtual ~SourceStream() = default;
  virtual bool Read(void *data, size_t size) = 0;
  // All the parts, in order.
  virtual bool WriteParts(std::span<const iovec> parts) = 0;
  // A request starts, and is whole: only a whole one is activity, and its
  // bytes must arrive within the record limit of the first.
  virtual void BeginRecord() {}
  virtual void EndRecord() {}
  bool Write(const void *data, size_t size) {
    iovec part{const_cast<void *>(data), size};
    return WriteParts(std::span<const iovec>(&part, 1));
  }
  // Called before the stream waits for more bytes: the replies owed to the
  // requests already whole go out first. False ends the connection.
  std::function<bool()> beforeWait;
};

// A socket with the idle, record and send limits; what it does shows in
// the connection's state (when given) for the accept loop.
class SourceSocketStream : public SourceStream {
 public:
  SourceSocketStream(int fd, const SourceOptions &options, SourceConnectionState *state)
      : fd_(fd),
        options_(options),
        state_(state),
        in_(std::make_unique_for_overwrite<uint8_t[]>(kSourceInputBuffer)) {}

  bool Read(void *data, size_t size) override {
    uint8_t *p = static_cast<uint8_t *>(data);
    while (size > 0) {
      if (pos_ < end_) {
        size_t n = std::min(size, end_ - pos_);
        memcpy(p, in_.get() + pos_, n);
        pos_ += n;
        p += n;
        size -= n;
        continue;
      }
      if (beforeWait && !beforeWait()) return false;
      int64_t timeout = SourceMs(options_.idleSeconds);
      bool recordBound = false;
      if (recordStart_ != 0) {
        const int64_t left = recordStart_ + SourceMs(options_.recordSeconds) - SourceNowMs();
        recordBound = left <= timeout;
        timeout = std::max<int64_t>(0, std::min(timeout, left));
      }
      pollfd pfd{fd_, POLLIN, 0};
      int rc = poll(&pfd, 1, static_cast<int>(timeout));
      if (rc < 0 && errno == EINTR) continue;
      if (rc == 0) {
        endReason = recordBound ? "a request not whole " + std::to_string(options_.recordSeconds) +
                                      " s after its first byte"
                                : "nothing sent for " + std::to_string(options_.idleSeconds) + " s";
        return false;
      }
      if (rc < 0) return false;
      ssize_t n = recv(fd_, in_.get(), kSourceInputBuffer, 0);
      if (n < 0 && (errno == EINTR || errno == EAGAIN)) continue;
      if (n <= 0) return false;
      pos_ = 0;
      end_ = static_cast<size_t>(n);
      receivedMs_ = SourceNowMs();
      if (inRecord_ && recordStart_ == 0) recordStart_ = receivedMs_;
    }
    return true;
  }

  void BeginRecord() override {
    inRecord_ = true;
    recordStart_ = pos_ < end_ ? receivedMs_ : 0;
  }

  void EndRecord() override {
    inRecord_ = false;
    recordStart_ = 0;
    Touch();
  }

  bool WriteParts(std::span<const iovec> parts) override {
    std::vector<iovec> rest(parts.begin(), parts.end());
    size_t first = 0;
    while (first < rest.size()) {
      msghdr msg{};
      msg.msg_iov = &rest[first];
      msg.msg_iovlen = rest.size() - first;
      ssize_t n = sendmsg(fd_, &msg, MSG_NOSIGNAL | MSG_DONTWAIT);
      if (n < 0 && errno == EINTR) continue;
      if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
        // The peer takes nothing: wait, but not for ever.
        SetReplyWaiting(true);
        pollfd pfd{fd_, POLLOUT, 0};
        int rc = poll(&pfd, 1, SourceMs(options_.sendSeconds));
        SetReplyWaiting(false);
        if (rc < 0 && errno == EINTR) continue;
        if (rc == 0) endReason = "a reply not taken for " + std::to_string(options_.sendSeconds) + " s";
        if (rc <= 0) return false;
        continue;
      }
      if (n <= 0) return false;
      Touch();
      size_t moved = static_cast<size_t>(n);
      while (first < rest.size() && moved >= rest[first].iov_len) moved -= rest[first++].iov_len;
      if (first < rest.size()) {
        rest[first].iov_base = static_cast<uint8_t *>(rest[first].iov_base) + moved;
        rest[first].iov_len -= moved;
      }
    }
    return true;
  }

  std::string endReason;  // why a limit ended the connection, or empty

 private:
  void Touch() {
    if (state_ != nullptr) state_->activity.store(SourceNowMs(), std::memory_order_relaxed);
  }
  void SetReplyWaiting(bool waiting) {
    if (state_ != nullptr) state_->replyWaiting.store(waiting, std::memory_order_relaxed);
  }

  int fd_;
  const SourceOptions &options_;
  SourceConnectionState *state_;
  std::unique_ptr<uint8_t[]> in_;
  size_t pos_ = 0, end_ = 0;
  int64_t receivedMs_ = 0;   // when the bytes in in_ arrived
  bool inRecord_ = false;
  int64_t recordStart_ = 0;  // when the unfinished request's first byte arrived, or 0
};

class SourceMemoryStream : public SourceStream {
 public:
  explicit SourceMemoryStream(std::span<const uint8_t> in) : in_(in) {}
  bool Read(void *data, size_t size) override {
    if (in_.size() - pos_ < size) return false;
    memcpy(data, in_.data() + pos_, size);
    pos_ += size;
    return true;
  }
  bool WriteParts(std::span<const iovec> parts) override {
    for (const iovec &part : parts) {
      const uint8_t *p = static_cast<const uint8_t *>(part.iov_base);
      out.insert(out.end(), p, p + part.iov_len);
    }
    return true;
  }
  std::vector<uint8_t> out;

 private:
  std::span<const uint8_t> in_;
  size_t pos_ = 0;
};

// A reply and the data it announces, sent together.
bool SourceReply(SourceStream &s, uint32_t error, const void *data = nullptr, uint32_t dataLength = 0) {
  uint8_t reply[kNbdReplySize];
  NbdEncodeReply(error, dataLength, reply);
  iovec parts[2] = {{reply, sizeof reply}, {const_cast<void *>(data), dataLength}};
  return s.WriteParts(std::span<const iovec>(parts, dataLength != 0 ? 2 : 1));
}

// The answers to the read requests taken off the stream in one go, sent
// together: a run of requests for adjacent bytes is read from the disk in
// one call, and every reply with its data goes out in one send. Replies
// keep the order of their requests.
class SourceReadBatch {
 public:
  static constexpr size_t kMaxRequests = 64;

  bool Full() const { return pending_.size() >= kMaxRequests; }

  // A request refused with error (never read).
  void AddRefusal(uint32_t error) { pending_.push_back({0, 0, error}); }
  void AddRead(uint64_t offset, uint32_t length) {
    pending_.push_back({offset, length, 0});
    bytes_ += length;
  }

  // Reads what the batch asks for and sends every reply in order.
  bool Send(SourceStream &s, int fd) {
    if (pending_.empty()) return true;
    // The data's room grows to what a batch needs (at least doubling, up
    // to a full batch): a reader's first full batch takes it whole once.
    // Never filled in advance: a read fills what it sends.
    if (bytes_ > room_) {
      room_ = std::max<size_t>(bytes_, std::min(2 * room_, kMaxRequests * kNbdMaxChunk));
      data_ = std::make_unique_for_overwrite<uint8_t[]>(room_);
    }
    std::vector<iovec> parts;
    parts.reserve(pending_.size() * 2);
    uint8_t *at = data_.get();
    for (size_t i = 0; i < pending_.size();) {
      if (pending_[i].error != 0) {
        i++;
        continue;
      }
      // The run of requests that continue each other from i on.
      size_t end = i + 1;
      uint64_t bytes = pending_[i].length;
      while (end < pending_.size() && pending_[end].error == 0 &&
             pending_[end].offset == pending_[i].offset + bytes) {
        bytes += pending_[end].length;
        end++;
      }
      const uint64_t done = ReadFully(fd, at, bytes, pending_[i].offset);
      // A request the disk could not give whole is refused; the ones
      // before it in the run are answered.
      for (uint64_t into = 0; i < end; i++) {
        Pending &p = pending_[i];
        p.data = at + into;
        into += p.length;
        if (into > done) p.error = kSourceErrIo;
      }
      at += bytes;
    }
    for (size_t i = 0; i < pending_.size(); i++) {
      Pending &p = pending_[i];
      const uint32_t length = p.error != 0 ? 0 : p.length;
      NbdEncodeReply(p.error, length, std::span<uint8_t, kNbdReplySize>(heads_ + i * kNbdReplySize, kNbdReplySize));
      parts.push_back({heads_ + i * kNbdReplySize, kNbdReplySize});
      if (length != 0) parts.push_back({const_cast<uint8_t *>(p.data), length});
    }
    pending_.clear();
    bytes_ = 0;
    return s.WriteParts(parts);
  }

 private:
  struct Pending {
    uint64_t offset;
    uint32_t length;
    uint32_t error;
    const uint8_t *data = nullptr;
  };

  // The bytes read: fewer than asked where the disk ends or fails.
  static uint64_t ReadFully(int fd, uint8_t *into, uint64_t bytes, uint64_t offset) {
    uint64_t done = 0;
    while (done < bytes) {
      ssize_t n = pread(fd, into + done, bytes - done, static_cast<off_t>(offset + done));
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) break;
      done += static_cast<uint64_t>(n);
    }
    return done;
  }

  std::vector<Pending> pending_;
  size_t bytes_ = 0;  // what the pending reads ask for
  std::unique_ptr<uint8_t[]> data_;
  size_t room_ = 0;
  uint8_t heads_[kMaxRequests * kNbdReplySize];
};

// The size of an open disk: a block device's from the kernel, a file's from
// its status; false for anything else.
bool SourceDiskSize(int fd, uint64_t *bytes) {
  struct stat st;
  if (fstat(fd, &st) != 0) return false;
  if (S_ISREG(st.st_mode)) {
    *bytes = static_cast<uint64_t>(st.st_size);
    return true;
  }
  if (S_ISBLK(st.st_mode)) return ioctl(fd, BLKGETSIZE64, bytes) == 0;
  return false;
}

std::string SourceModelOf(const std::string &path, bool isBlock) {
  if (!isBlock) return "Image file";
  std::string base = path.substr(path.rfind('/') + 1);
  std::ifstream in("/sys/class/block/" + base + "/device/model");
  std::string model;
  std::getline(in, model);
  std::string clean;
  for (char ch : model) {
    if (ch >= 0x20 && ch < 0x7F) clean += ch;
  }
  while (!clean.empty() && clean.back() == ' ') clean.pop_back();
  return clean;
}

void SourceServe(SourceStream &s, const std::vector<SourceDisk> &disks,
                 SourceConnectionState *state = nullptr) {
  // The disk this connection opened: the file held since the start, never
  // the name opened again.
  std::shared_ptr<const SourceFile> disk;
  uint64_t diskBytes = 0;
  // A write's data, taken off the stream and dropped.
  auto dropped = std::make_unique_for_overwrite<uint8_t[]>(kNbdMaxChunk);
  SourceReadBatch reads;
  auto sendReads = [&] { return reads.Send(s, disk ? disk->fd() : -1); };
  s.beforeWait = sendReads;
  uint8_t record[kNbdOpenRequestSize];
  for (;;) {
    s.BeginRecord();
    if (!s.Read(record, kNbdRecordHeadSize)) break;
    uint32_t op, length;
    NbdDecodeRecordHead(std::span<const uint8_t, kNbdRecordHeadSize>(record, kNbdRecordHeadSize), &op,
                        &length);
    // A record whose stated length is not its op's cannot be skipped
    // safely: the stream no longer lines up, so the connection ends.
    size_t expected = op == kNbdOpOpen ? kNbdOpenRequestSize : kNbdRequestSize;
    if (length != expected) break;
    if (!s.Read(record + kNbdRecordHeadSize, length - kNbdRecordHeadSize)) break;
    NbdRequestRecord r{};
    if (op != kNbdOpOpen) {
      r = NbdDecodeRequest(std::span<const uint8_t, kNbdRequestSize>(record, kNbdRequestSize));
    }
    if (op == kNbdOpWrite) {
      // Never written: the data is taken off the stream and refused. A
      // length beyond a request's limit cannot be skipped safely.
      if (r.length == 0 || r.length > kNbdMaxChunk) break;
      if (!s.Read(dropped.get(), r.length)) break;
    }
    s.EndRecord();
    // Any other request is answered after the reads before it.
    if (op != kNbdOpRead && !sendReads()) break;
    if (op == kNbdOpOpen) {
      NbdOpenReply answer{kSourceErrNotServed, 0, 0, 255, 63};
      std::optional<std::string> path = NbdDecodeOpenRequestPath(record);
      const SourceDisk *served = nullptr;
      for (const SourceDisk &d : disks) {
        if (path && d.name == *path) served = &d;
      }
      if (served != nullptr) {
        disk.reset();
        // The size as it is now: an image may have grown or a device
        // changed its medium since the start.
        if (served->file == nullptr || !SourceDiskSize(served->file->fd(), &diskBytes)) {
          answer.status = kSourceErrIo;
        } else {
          disk = served->file;
          answer.status = 0;
          answer.size = diskBytes;
          answer.cylinders = static_cast<uint32_t>(
              std::min<uint64_t>(diskBytes / (255ull * 63 * 512), UINT32_MAX));
        }
      }
      if (state != nullptr) state->diskOpen.store(disk != nullptr, std::memory_order_relaxed);
      uint8_t reply[kNbdOpenReplySize];
      NbdEncodeOpenReply(answer, reply);
      if (!s.Write(reply, sizeof reply)) break;
    } else if (op == kNbdOpRead) {
      if (disk == nullptr) {
        reads.AddRefusal(kSourceErrNotOpen);
      } else if (r.length == 0 || r.length > kNbdMaxChunk || r.offset > diskBytes ||
                 r.length > diskBytes - r.offset) {
        reads.AddRefusal(kSourceErrInvalid);
      } else {
        reads.AddRead(r.offset, r.length);
      }
      // The replies otherwise wait until the stream has no whole request
      // left (beforeWait) or another kind of request comes.
      if (reads.Full() && !sendReads()) break;
    } else if (op == kNbdOpDiskList) {
      std::vector<NbdDiskListEntry> entries;
      for (const SourceDisk &d : disks) entries.push_back({d.name, d.model, d.bytes});
      std::vector<uint8_t> data = NbdEncodeDiskList(entries);
      if (!SourceReply(s, 0, data.data(), static_cast<uint32_t>(data.size()))) break;
    } else if (op == kNbdOpWrite) {
      if (!SourceReply(s, kSourceErrReadOnly)) break;
    } else {
      if (!SourceReply(s, kSourceErrInvalid)) break;
    }
  }
  // The reads answered so far still go out to a peer that hung up halfway
  // through a request.
  s.beforeWait = nullptr;
  sendReads();
}

bool SourceParseIpv4(const std::string &text, in_addr *out) {
  return inet_pton(AF_INET, text.c_str(), out) == 1;
}

// A whole decimal number from low to high.
bool SourceParseNumber(const std::string &text, long low, long high, long *out) {
  if (text.empty() || text[0] < '0' || text[0] > '9') return false;
  char *end = nullptr;
  errno = 0;
  long n = strtol(text.c_str(), &end, 10);
  if (errno != 0 || *end != '\0' || n < low || n > high) return false;
  *out = n;
  return true;
}

}  // namespace

SourceFile::~SourceFile() {
  if (fd_ >= 0) close(fd_);
}

bool Source_ParseArgs(std::span<const std::string> args, SourceOptions *options, std::string *error) {
  *options = SourceOptions{};
  for (size_t i = 1; i < args.size(); i++) {
    const std::string &a = args[i];
    auto value = [&](std::string *out) {
      if (i + 1 >= args.size()) {
        *error = a + " needs a value";
        return false;
      }
      *out = args[++i];
      return true;
    };
    std::string v;
    if (a == "--listen") {
      in_addr addr;
      if (!value(&v)) return false;
      if (!SourceParseIpv4(v, &addr)) {
        *error = "--listen takes an IPv4 address: " + v;
        return false;
      }
      options->listen = v;
    } else if (a == "--port") {
      long port = 0;
      if (!value(&v)) return false;
      if (!SourceParseNumber(v, 1, 65535, &port)) {
        *error = "--port takes a number from 1 to 65535: " + v;
        return false;
      }
      options->port = static_cast<uint16_t>(port);
    } else if (int *limit = a == "--idle-limit"        ? &options->idleSeconds
                            : a == "--send-limit"      ? &options->sendSeconds
                            : a == "--busy-idle-limit" ? &options->busyIdleSeconds
                            : a == "--record-limit"    ? &options->recordSeconds
                                                       : nullptr) {
      long seconds = 0;
      if (!value(&v)) return false;
      if (!SourceParseNumber(v, 1, 86400, &seconds)) {
        *error = a + " takes seconds from 1 to 86400: " + v;
        return false;
      }
      *limit = static_cast<int>(seconds);
    } else if (a == "--allow") {
      in_addr addr;
      if (!value(&v)) return false;
      if (!SourceParseIpv4(v, &addr)) {
        *error = "--allow takes an IPv4 address: " + v;
        return false;
      }
      options->allow.push_back(addr);
    } else if (a.size() > 1 && a[0] == '-') {
      *error = "unknown option " + a;
      return false;
    } else {
      options->paths.push_back(a);
    }
  }
  if (options->allow.empty()) {
    *error = "give the converting host's address with --allow ADDR";
    return false;
  }
  if (options->paths.empty()) {
    *error = "name at least one DEVICE or IMAGE to serve";
    return false;
  }
  return true;
}

bool Source_PrepareDisks(const std::vector<std::string> &paths, std::vector<SourceDisk> *disks,
                         std::string *error) {
  disks->clear();
  if (paths.size() > kNbdDiskListMax) {
    *error = "at most " + std::to_string(kNbdDiskListMax) + " disks can be served";
    return false;
  }
  for (const std::string &p : paths) {
    char resolved[PATH_MAX];
    if (realpath(p.c_str(), resolved) == nullptr) {
      *error = p + ": " + strerror(errno);
      return false;
    }
    std::string name = resolved;
    if (!NbdIsServableDeviceName(name)) {
      *error = name + ": a served name is an absolute path of letters, digits and \"/._+-\", "
               "shorter than 64 characters";
      return false;
    }
    // Opened once, here: a link or another file put at the name later is
    // never what a client reads. Not waiting on a FIFO, not following a
    // link put there since the name was resolved.
    int fd = open(name.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK | O_NOFOLLOW);
    if (fd < 0) {
      *error = name + ": " + strerror(errno);
      return false;
    }
    auto file = std::make_shared<const SourceFile>(fd);
    struct stat st;
    uint64_t bytes = 0;
    if (fstat(fd, &st) != 0 || !SourceDiskSize(fd, &bytes)) {
      *error = name + ": not a block device or image file";
      return false;
    }
    fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) & ~O_NONBLOCK);
    for (const SourceDisk &d : *disks) {
      if (d.name == name) {
        *error = name + ": named twice";
        return false;
      }
    }
    disks->push_back(SourceDisk{name, SourceModelOf(name, S_ISBLK(st.st_mode)), bytes, file});
  }
  return true;
}

bool Source_IsAllowed(const sockaddr_storage &peer, const std::vector<in_addr> &allow) {
  in_addr addr{};
  if (peer.ss_family == AF_INET) {
    addr = reinterpret_cast<const sockaddr_in &>(peer).sin_addr;
  } else if (peer.ss_family == AF_INET6) {
    const in6_addr &a6 = reinterpret_cast<const sockaddr_in6 &>(peer).sin6_addr;
    if (!IN6_IS_ADDR_V4MAPPED(&a6)) return false;
    memcpy(&addr, &a6.s6_addr[12], 4);
  } else {
    return false;
  }
  for (const in_addr &a : allow) {
    if (a.s_addr == addr.s_addr) return true;
  }
  return false;
}

namespace {

// Serves one connection; its state (when given) follows what it does.
void SourceServeSocket(int fd, const std::string &peer, const std::vector<SourceDisk> &disks,
                       const SourceOptions &options, SourceConnectionState *state) {
  SourceSocketStream s(fd, options, state);
  SourceServe(s, disks, state);
  if (!s.endReason.empty()) {
    fprintf(stderr, "rvxsource: closed the connection from %s (%s)\n", peer.c_str(),
            s.endReason.c_str());
  }
}

// A connection being served, on its own thread. The accept loop alone
// closes the socket, after the thread has ended, so that shutting it down
// from the loop never meets a number already reused.
struct SourceSlot {
  int fd = -1;
  std::string peer;
  SourceConnectionState state;
  std::atomic<bool> finished{false};
  bool closing = false;  // shut down to make room
  std::thread thread;
};

// A newcomer accepted while every slot was taken.
struct SourceWaiter {
  int fd;
  std::string peer;
  int64_t since;
};

}  // namespace

void Source_ServeConnection(int fd, const std::vector<SourceDisk> &disks,
                            const SourceOptions &options) {
  sockaddr_storage peer{};
  socklen_t len = sizeof peer;
  getpeername(fd, reinterpret_cast<sockaddr *>(&peer), &len);
  SourceServeSocket(fd, SourcePeerText(peer), disks, options, nullptr);
}

std::vector<uint8_t> Source_AnswerBytes(std::span<const uint8_t> input,
                                        const std::vector<SourceDisk> &disks) {
  SourceMemoryStream s(input);
  SourceServe(s, disks);
  return std::move(s.out);
}

bool Source_Run(const SourceOptions &options, const std::vector<SourceDisk> &disks,
                const std::atomic<bool> &stop, std::string *error, std::atomic<int> *boundPort) {
  int lfd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (lfd < 0) {
    *error = std::string("socket: ") + strerror(errno);
    return false;
  }
  int one = 1;
  setsockopt(lfd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(options.port);
  SourceParseIpv4(options.listen, &a.sin_addr);
  socklen_t len = sizeof a;
  if (bind(lfd, reinterpret_cast<sockaddr *>(&a), sizeof a) != 0 || listen(lfd, 64) != 0 ||
      getsockname(lfd, reinterpret_cast<sockaddr *>(&a), &len) != 0) {
    *error = options.listen + ":" + std::to_string(options.port) + ": " + strerror(errno);
    close(lfd);
    return false;
  }
  if (boundPort != nullptr) *boundPort = ntohs(a.sin_port);
  std::list<SourceSlot> slots;
  std::deque<SourceWaiter> waiting;
  auto start = [&](int fd, std::string peer) {
    setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    SourceSlot &slot = slots.emplace_back();
    slot.fd = fd;
    slot.peer = std::move(peer);
    slot.state.activity = SourceNowMs();
    slot.thread = std::thread([&slot, &disks, &options] {
      SourceServeSocket(slot.fd, slot.peer, disks, options, &slot.state);
      slot.finished = true;
    });
  };
  const int64_t busyIdleMs = SourceMs(options.busyIdleSeconds);
  const int64_t idleMs = SourceMs(options.idleSeconds);
  while (!stop) {
    for (auto it = slots.begin(); it != slots.end();) {
      if (!it->finished) {
        ++it;
        continue;
      }
      it->thread.join();
      close(it->fd);
      it = slots.erase(it);
    }
    while (slots.size() < kSourceMaxConnections && !waiting.empty()) {
      start(waiting.front().fd, std::move(waiting.front().peer));
      waiting.pop_front();
    }
    const int64_t now = SourceNowMs();
    while (!waiting.empty() && now - waiting.front().since >= int64_t{kSourceWaitSeconds} * 1000) {
      fprintf(stderr,
              "rvxsource: refused a connection from %s (all %zu connections stayed busy for %d s)\n",
              waiting.front().peer.c_str(), kSourceMaxConnections, kSourceWaitSeconds);
      close(waiting.front().fd);
      waiting.pop_front();
    }
    // Someone waits: slots are taken back, one per newcomer (counting
    // those already closing). First from peers that never opened a disk,
    // then from those idle longest; one with a disk open that owes nothing
    // (the converting host between reads) only after the full idle limit.
    if (!waiting.empty()) {
      struct Idle {
        bool diskOpen;
        int64_t since;  // the last activity
        SourceSlot *slot;
      };
      size_t room = 0;
      std::vector<Idle> idle;
      for (SourceSlot &slot : slots) {
        if (slot.closing || slot.finished) {
          room++;
          continue;
        }
        // One snapshot of what the thread may change meanwhile.
        const Idle it{slot.state.diskOpen.load(std::memory_order_relaxed),
                      slot.state.activity.load(std::memory_order_relaxed), &slot};
        const bool hostBetweenReads =
            it.diskOpen && !slot.state.replyWaiting.load(std::memory_order_relaxed);
        if (now - it.since >= (hostBetweenReads ? idleMs : busyIdleMs)) idle.push_back(it);
      }
      std::sort(idle.begin(), idle.end(), [](const Idle &a, const Idle &b) {
        return std::pair(a.diskOpen, a.since) < std::pair(b.diskOpen, b.since);
      });
      for (size_t i = 0; i < idle.size() && room < waiting.size(); i++, room++) {
        SourceSlot &slot = *idle[i].slot;
        fprintf(stderr, "rvxsource: closed the connection from %s (idle %lld s while others wait)\n",
                slot.peer.c_str(), static_cast<long long>((now - idle[i].since) / 1000));
        shutdown(slot.fd, SHUT_RDWR);
        slot.closing = true;
      }
    }
    pollfd pfd{lfd, POLLIN, 0};
    if (poll(&pfd, 1, 100) <= 0) continue;
    sockaddr_storage peer{};
    socklen_t peerLen = sizeof peer;
    int fd = accept4(lfd, reinterpret_cast<sockaddr *>(&peer), &peerLen, SOCK_CLOEXEC);
    if (fd < 0) continue;
    std::string text = SourcePeerText(peer);
    if (!Source_IsAllowed(peer, options.allow)) {
      fprintf(stderr, "rvxsource: refused a connection from %s (not allowed)\n", text.c_str());
      close(fd);
    } else if (slots.size() < kSourceMaxConnections && waiting.empty()) {
      start(fd, std::move(text));
    } else if (waiting.size() >= kSourceMaxWaiting) {
      fprintf(stderr,
              "rvxsource: refused a connection from %s (all %zu connections busy and %zu waiting)\n",
              text.c_str(), kSourceMaxConnections, waiting.size());
      close(fd);
    } else {
      waiting.push_back(SourceWaiter{fd, std::move(text), SourceNowMs()});
    }
  }
  close(lfd);
  for (const SourceWaiter &w : waiting) close(w.fd);
  for (SourceSlot &slot : slots) shutdown(slot.fd, SHUT_RDWR);
  for (SourceSlot &slot : slots) {
    slot.thread.join();
    close(slot.fd);
  }
  return true;
}
