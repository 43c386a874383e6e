// Makes writes past a file size fail (EFBIG) for a test's scope, as a full
// disk would part-way through a write, and puts the old limit back at the
// end. The signal such a write raises is ignored meanwhile.
#pragma once

#include <sys/resource.h>

#include <csignal>

namespace rvxtest {

class FileSizeLimit {
 public:
  explicit FileSizeLimit(rlim_t bytes) {
    oldHandler_ = signal(SIGXFSZ, SIG_IGN);
    getrlimit(RLIMIT_FSIZE, &old_);
    rlimit limited = old_;
    limited.rlim_cur = bytes;
    setrlimit(RLIMIT_FSIZE, &limited);
  }
  ~FileSizeLimit() {
    setrlimit(RLIMIT_FSIZE, &old_);
    signal(SIGXFSZ, oldHandler_);
  }
  FileSizeLimit(const FileSizeLimit &) = delete;
  FileSizeLimit &operator=(const FileSizeLimit &) = delete;

 private:
  rlimit old_;
  void (*oldHandler_)(int);
};

}  // namespace rvxtest
