/*
 * Gives a test the reading end of a FIFO. The constructor first adds a second name for the FIFO.
 * It then starts a thread that opens the FIFO, waits for a writer and collects everything until
 * end of file. Take and the destructor join that thread. If no end comes within a minute, they
 * open and close the second name once.
 */
#include "test/support/fifoReader.h"

#include <fcntl.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>

namespace rvxtest {

FifoReader::FifoReader(const std::string &fifo) : rescue_(fifo + ".rescue") {
  // EXPECT rather than ASSERT, so the reader still starts when the link fails; link refuses a
  // rescue name that already exists.
  EXPECT_EQ(link(fifo.c_str(), rescue_.c_str()), 0) << "a second name for " << fifo;
  // fifo is captured by value, so the thread does not depend on the caller's string.
  got_ = std::async(std::launch::async, [fifo] {
    std::string got;
    int fd = open(fifo.c_str(), O_RDONLY | O_CLOEXEC);
    char buffer[65536];
    for (ssize_t n; fd >= 0 && (n = read(fd, buffer, sizeof buffer)) > 0;) got.append(buffer, static_cast<size_t>(n));
    if (fd >= 0) close(fd);
    return got;
  });
}

FifoReader::~FifoReader() {
  Take();
  unlink(rescue_.c_str());
}

bool FifoReader::Done() {
  // Once taken, the future has been consumed by get and may no longer be waited on, so the cached
  // flag answers instead.
  return isTaken_ || got_.wait_for(std::chrono::milliseconds(20)) == std::future_status::ready;
}

std::string FifoReader::Take() {
  if (isTaken_) return taken_;
  // The rescue writer is opened with O_NONBLOCK so it cannot hang; its open lets the thread's
  // blocking open return, and its close gives the reader end of file.
  if (got_.wait_for(std::chrono::seconds(60)) != std::future_status::ready) {
    ADD_FAILURE() << "the reader of the FIFO was never given an end";
    // A writer that opens and closes at once gives the waiting reader its end.
    int writer = open(rescue_.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
    if (writer >= 0) close(writer);
  }
  taken_ = got_.get();
  isTaken_ = true;
  return taken_;
}

}  // namespace rvxtest
