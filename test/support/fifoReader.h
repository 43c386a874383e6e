// The far end of a FIFO for tests of programs that write to one: a thread
// opens it (waiting for a writer, as readers do) and reads to the end. A
// writer that never comes or never ends fails the test instead of holding
// it: Take lets the reader go after a minute, through a second name of the
// FIFO that a fault putting a file at the first name cannot take away.
#pragma once

#include <future>
#include <string>

namespace rvxtest {

class FifoReader {
 public:
  explicit FifoReader(const std::string &fifo);
  ~FifoReader();
  FifoReader(const FifoReader &) = delete;
  FifoReader &operator=(const FifoReader &) = delete;

  // True once the reader has seen the end (a writer came and closed).
  bool Done();
  // What was read; the first call waits for the end (a minute at most).
  std::string Take();

 private:
  std::string rescue_;
  std::future<std::string> got_;
  std::string taken_;
  bool isTaken_ = false;
};

}  // namespace rvxtest
