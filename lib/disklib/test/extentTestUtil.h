// Helpers of the extent and descriptor tests: a completion that records
// what it was called with, and the library's options and I/O managers set
// up for one test.
#pragma once

#include <vector>

#include "lib/aiomgr/aiomgr.h"
#include "lib/disklib/diskLibInt.h"

namespace disklibtest {

// A DiskLibCompletion that records each call (data = the recorder).
struct Completions {
  std::vector<DiskLibError> calls;
  static void Fn(void *data, DiskLibError error) {
    static_cast<Completions *>(data)->calls.push_back(error);
  }
};

// Default options and registered I/O managers for the life of a test.
class IOManagers {
 public:
  IOManagers() {
    DiskLib_InitOptions();
    AIOMgr_Init();
  }
  ~IOManagers() {
    AIOMgr_Exit();
    DiskLib_InitOptions();
  }
  IOManagers(const IOManagers &) = delete;
  IOManagers &operator=(const IOManagers &) = delete;
};

}  // namespace disklibtest
