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
#include <fstream>
#include <mutex>
#include <thread>

namespace {

// Reply error words (the client only tests for nonzero).
constexpr uint32_t kSourceErrIo = 5;
constexpr uint32_t kSourceErrNotOpen = 6;
constexpr uint32_t kSourceErrReadOnly = 19;  // write-protected
constexpr uint32_t kSourceErrInvalid = 87;
constexpr uint32_t kSourceErrNotServed = 2;

constexpr size_t kSourceMaxConnections = 16;
constexpr int kSourceIdleSeconds = 600;

// One connection's byte stream.
class SourceStream {
 public:
  virtual ~SourceStream() = default;
  virtual bool Read(void *data, size_t size) = 0;
  virtual bool Write(const void *data, size_t size) = 0;
};

class SourceSocketStream : public SourceStream {
 public:
  explicit SourceSocketStream(int fd) : fd_(fd) {}
  bool Read(void *data, size_t size) override {
    uint8_t *p = static_cast<uint8_t *>(data);
    while (size > 0) {
      pollfd pfd{fd_, POLLIN, 0};
      int rc = poll(&pfd, 1, kSourceIdleSeconds * 1000);
      if (rc < 0 && errno == EINTR) continue;
      if (rc <= 0) return false;
      ssize_t n = recv(fd_, p, size, 0);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) return false;
      p += n;
      size -= static_cast<size_t>(n);
    }
    return true;
  }
  bool Write(const void *data, size_t size) override {
    const uint8_t *p = static_cast<const uint8_t *>(data);
    while (size > 0) {
      ssize_t n = send(fd_, p, size, MSG_NOSIGNAL);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) return false;
      p += n;
      size -= static_cast<size_t>(n);
    }
    return true;
  }

 private:
  int fd_;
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
  bool Write(const void *data, size_t size) override {
    const uint8_t *p = static_cast<const uint8_t *>(data);
    out.insert(out.end(), p, p + size);
    return true;
  }
  std::vector<uint8_t> out;

 private:
  std::span<const uint8_t> in_;
  size_t pos_ = 0;
};

bool SourceReply(SourceStream &s, uint32_t error, uint32_t dataLength) {
  uint8_t reply[kNbdReplySize];
  NbdEncodeReply(error, dataLength, reply);
  return s.Write(reply, sizeof reply);
}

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

void SourceServe(SourceStream &s, const std::vector<SourceDisk> &disks) {
  int diskFd = -1;
  uint64_t diskBytes = 0;
  std::vector<uint8_t> buffer(kNbdMaxChunk);
  uint8_t record[kNbdOpenRequestSize];
  while (s.Read(record, kNbdRecordHeadSize)) {
    uint32_t op, length;
    NbdDecodeRecordHead(std::span<const uint8_t, kNbdRecordHeadSize>(record, kNbdRecordHeadSize), &op,
                        &length);
    // A record whose stated length is not its op's cannot be skipped
    // safely: the stream no longer lines up, so the connection ends.
    size_t expected = op == kNbdOpOpen ? kNbdOpenRequestSize : kNbdRequestSize;
    if (length != expected) break;
    if (!s.Read(record + kNbdRecordHeadSize, length - kNbdRecordHeadSize)) break;
    if (op == kNbdOpOpen) {
      NbdOpenReply answer{kSourceErrNotServed, 0, 0, 255, 63};
      std::optional<std::string> path = NbdDecodeOpenRequestPath(record);
      const SourceDisk *served = nullptr;
      for (const SourceDisk &d : disks) {
        if (path && d.name == *path) served = &d;
      }
      if (served != nullptr) {
        if (diskFd >= 0) close(diskFd);
        diskFd = open(served->name.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY);
        if (diskFd < 0 || !SourceDiskSize(diskFd, &diskBytes)) {
          if (diskFd >= 0) close(diskFd);
          diskFd = -1;
          answer.status = kSourceErrIo;
        } else {
          answer.status = 0;
          answer.size = diskBytes;
          answer.cylinders = static_cast<uint32_t>(
              std::min<uint64_t>(diskBytes / (255ull * 63 * 512), UINT32_MAX));
        }
      }
      uint8_t reply[kNbdOpenReplySize];
      NbdEncodeOpenReply(answer, reply);
      if (!s.Write(reply, sizeof reply)) break;
      continue;
    }
    NbdRequestRecord r =
        NbdDecodeRequest(std::span<const uint8_t, kNbdRequestSize>(record, kNbdRequestSize));
    if (op == kNbdOpDiskList) {
      std::vector<NbdDiskListEntry> entries;
      for (const SourceDisk &d : disks) entries.push_back({d.name, d.model, d.bytes});
      std::vector<uint8_t> data = NbdEncodeDiskList(entries);
      if (!SourceReply(s, 0, static_cast<uint32_t>(data.size())) || !s.Write(data.data(), data.size()))
        break;
    } else if (op == kNbdOpWrite) {
      // Never written: the data is taken off the stream and refused. A
      // length beyond a request's limit cannot be skipped safely.
      if (r.length == 0 || r.length > kNbdMaxChunk) break;
      if (!s.Read(buffer.data(), r.length)) break;
      if (!SourceReply(s, kSourceErrReadOnly, 0)) break;
    } else if (op == kNbdOpRead) {
      uint32_t error = 0;
      if (diskFd < 0) {
        error = kSourceErrNotOpen;
      } else if (r.length == 0 || r.length > kNbdMaxChunk || r.offset > diskBytes ||
                 r.length > diskBytes - r.offset) {
        error = kSourceErrInvalid;
      } else {
        size_t done = 0;
        while (done < r.length) {
          ssize_t n = pread(diskFd, buffer.data() + done, r.length - done,
                            static_cast<off_t>(r.offset + done));
          if (n < 0 && errno == EINTR) continue;
          if (n <= 0) break;
          done += static_cast<size_t>(n);
        }
        if (done != r.length) error = kSourceErrIo;
      }
      if (error != 0) {
        if (!SourceReply(s, error, 0)) break;
      } else if (!SourceReply(s, 0, r.length) || !s.Write(buffer.data(), r.length)) {
        break;
      }
    } else {
      if (!SourceReply(s, kSourceErrInvalid, 0)) break;
    }
  }
  if (diskFd >= 0) close(diskFd);
}

bool SourceParseIpv4(const std::string &text, in_addr *out) {
  return inet_pton(AF_INET, text.c_str(), out) == 1;
}

}  // namespace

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
      if (!value(&v)) return false;
      char *end = nullptr;
      errno = 0;
      long port = v.empty() || v[0] < '0' || v[0] > '9' ? -1 : strtol(v.c_str(), &end, 10);
      if (port < 1 || port > 65535 || errno != 0 || *end != '\0') {
        *error = "--port takes a number from 1 to 65535: " + v;
        return false;
      }
      options->port = static_cast<uint16_t>(port);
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
    int fd = open(name.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY);
    if (fd < 0) {
      *error = name + ": " + strerror(errno);
      return false;
    }
    struct stat st;
    uint64_t bytes = 0;
    bool ok = fstat(fd, &st) == 0 && SourceDiskSize(fd, &bytes);
    close(fd);
    if (!ok) {
      *error = name + ": not a block device or image file";
      return false;
    }
    for (const SourceDisk &d : *disks) {
      if (d.name == name) {
        *error = name + ": named twice";
        return false;
      }
    }
    disks->push_back(SourceDisk{name, SourceModelOf(name, S_ISBLK(st.st_mode)), bytes});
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

void Source_ServeConnection(int fd, const std::vector<SourceDisk> &disks) {
  SourceSocketStream s(fd);
  SourceServe(s, disks);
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
  if (bind(lfd, reinterpret_cast<sockaddr *>(&a), sizeof a) != 0 || listen(lfd, 8) != 0 ||
      getsockname(lfd, reinterpret_cast<sockaddr *>(&a), &len) != 0) {
    *error = options.listen + ":" + std::to_string(options.port) + ": " + strerror(errno);
    close(lfd);
    return false;
  }
  if (boundPort != nullptr) *boundPort = ntohs(a.sin_port);
  // Connections being served; on stop their sockets are shut down, which
  // ends each thread's wait, and the threads are joined.
  std::mutex lock;
  std::vector<int> open;
  std::vector<std::thread> threads;
  std::vector<std::thread::id> finished;
  auto reap = [&] {
    std::lock_guard<std::mutex> hold(lock);
    for (auto it = threads.begin(); it != threads.end();) {
      if (std::find(finished.begin(), finished.end(), it->get_id()) != finished.end()) {
        finished.erase(std::find(finished.begin(), finished.end(), it->get_id()));
        it->join();
        it = threads.erase(it);
      } else {
        ++it;
      }
    }
  };
  while (!stop) {
    reap();
    pollfd pfd{lfd, POLLIN, 0};
    if (poll(&pfd, 1, 100) <= 0) continue;
    sockaddr_storage peer{};
    socklen_t peerLen = sizeof peer;
    int fd = accept4(lfd, reinterpret_cast<sockaddr *>(&peer), &peerLen, SOCK_CLOEXEC);
    if (fd < 0) continue;
    char text[INET6_ADDRSTRLEN] = "?";
    if (peer.ss_family == AF_INET)
      inet_ntop(AF_INET, &reinterpret_cast<sockaddr_in &>(peer).sin_addr, text, sizeof text);
    if (!Source_IsAllowed(peer, options.allow)) {
      fprintf(stderr, "rvxsource: refused a connection from %s (not allowed)\n", text);
      close(fd);
      continue;
    }
    std::lock_guard<std::mutex> hold(lock);
    if (open.size() >= kSourceMaxConnections) {
      fprintf(stderr, "rvxsource: refused a connection from %s (too many connections)\n", text);
      close(fd);
      continue;
    }
    setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    open.push_back(fd);
    threads.emplace_back([fd, &disks, &lock, &open, &finished] {
      Source_ServeConnection(fd, disks);
      std::lock_guard<std::mutex> done(lock);
      open.erase(std::find(open.begin(), open.end(), fd));
      close(fd);
      finished.push_back(std::this_thread::get_id());
    });
  }
  close(lfd);
  {
    std::lock_guard<std::mutex> hold(lock);
    for (int fd : open) shutdown(fd, SHUT_RDWR);
  }
  for (std::thread &t : threads) t.join();
  return true;
}
