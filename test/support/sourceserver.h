// rvxsource serving image files on loopback for a test's scope, allowing
// only 127.0.0.1, on a port of the system's choosing. Header-only: a test
// that includes it links rvx_rvxsource.
#pragma once

#include <arpa/inet.h>
#include <unistd.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "apps/rvxsource/rvxsource.h"

namespace rvxtest {

class LoopbackSource {
 public:
  explicit LoopbackSource(const std::vector<std::string> &paths) {
    SourceOptions options;
    options.listen = "127.0.0.1";
    options.port = 0;
    inet_pton(AF_INET, "127.0.0.1", &options.allow.emplace_back());
    if (!Source_PrepareDisks(paths, &disks_, &error_)) return;
    server_ = std::thread([this, options] { Source_Run(options, disks_, stop_, &error_, &port_); });
    for (int i = 0; i < 2500 && port_ == 0; i++) usleep(2000);
  }
  ~LoopbackSource() {
    stop_ = true;
    if (server_.joinable()) server_.join();
  }
  LoopbackSource(const LoopbackSource &) = delete;
  LoopbackSource &operator=(const LoopbackSource &) = delete;

  // 0 when it is not serving (error() says why).
  int port() const { return port_; }
  const std::vector<SourceDisk> &disks() const { return disks_; }
  const std::string &error() const { return error_; }

 private:
  std::vector<SourceDisk> disks_;
  std::string error_;
  std::atomic<bool> stop_{false};
  std::atomic<int> port_{0};
  std::thread server_;
};

}  // namespace rvxtest
