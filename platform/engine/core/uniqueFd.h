// A file descriptor owned by one object and closed with it.
#pragma once

#include <unistd.h>

namespace engine {

class CoreFd {
 public:
  CoreFd() = default;
  explicit CoreFd(int fd) : fd_(fd) {}
  CoreFd(const CoreFd &) = delete;
  CoreFd &operator=(const CoreFd &) = delete;
  ~CoreFd() { Reset(); }
  void Reset(int fd = -1) {
    if (fd_ >= 0) close(fd_);
    fd_ = fd;
  }
  int get() const { return fd_; }
  int Release() {
    int fd = fd_;
    fd_ = -1;
    return fd;
  }
  // Closes now, reporting what close said (a write-back error shows here).
  bool Close() {
    int fd = Release();
    return fd < 0 || close(fd) == 0;
  }

 private:
  int fd_ = -1;
};

}  // namespace engine
