// A block-device server for tests of the network block device client: a
// thread on a loopback TCP port that speaks the server's request/reply
// records over an in-memory disk, one connection at a time, and records
// every request. A hook lets a test answer a request its own way (wrong
// lengths, refusals, silence, a dropped connection).
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace rvxtest {

class NbdServer {
 public:
  struct Request {
    uint32_t op;  // 2 read, 3 write
    uint64_t offset;
    uint32_t length;
  };
  // What a hook did with a request.
  enum class Handled { kNo, kYes, kClose };
  // Sees every read and write request (a write's data already read into
  // data); kNo lets the server answer as usual.
  using Hook = std::function<Handled(int fd, const Request &request,
                                     const std::vector<uint8_t> &data)>;

  explicit NbdServer(uint64_t diskBytes);
  ~NbdServer();
  NbdServer(const NbdServer &) = delete;
  NbdServer &operator=(const NbdServer &) = delete;

  int port() const { return port_; }
  // "path@127.0.0.1:<port>"
  std::string Name(const std::string &path = "disk1") const;

  // Set before a client connects.
  uint32_t openStatus = 0;
  uint32_t cylinders = 1024, heads = 64, sectorsPerTrack = 32;
  uint32_t writeError = 0;  // error word of every write reply
  Hook hook;

  std::vector<Request> Requests() const;
  std::vector<std::string> OpenedPaths() const;
  uint32_t Connections() const { return connections_.load(); }
  // A copy of the disk (the server thread writes it).
  std::vector<uint8_t> Disk() const;
  void SetDisk(uint64_t offset, const std::vector<uint8_t> &bytes);

  // Serves one connection that came another way (a socket handed over by
  // an authorization service) until it ends.
  void ServeConnection(int fd) { Serve(fd); }

  // Record helpers for hooks.
  static bool SendAll(int fd, const void *data, size_t size);
  static bool SendReply(int fd, uint32_t error, uint32_t dataLength);

 private:
  void Run();
  void Serve(int fd);
  bool RecvAll(int fd, void *data, size_t size);

  int listenFd_ = -1;
  int port_ = 0;
  std::atomic<bool> stop_{false};
  std::atomic<uint32_t> connections_{0};
  mutable std::mutex lock_;
  std::vector<uint8_t> disk_;
  std::vector<Request> requests_;
  std::vector<std::string> opened_;
  std::thread thread_;
};

// A TCP port on the loopback address that nothing listens on.
int UnusedLoopbackPort();

}  // namespace rvxtest
