#include "platform/os/random.h"

#include <sys/random.h>

#include <atomic>
#include <cerrno>
#include <cstdint>

#include "platform/os/error.h"

namespace plat {

namespace {
std::atomic<RandomSource> gSource{nullptr};
}

bool SystemRandomBytes(void *buf, size_t size) {
  auto *p = static_cast<uint8_t *>(buf);
  // getrandom may return fewer bytes than asked (large requests, signals);
  // keep going until the buffer is full.
  while (size > 0) {
    ssize_t n = getrandom(p, size, 0);
    if (n < 0) {
      if (errno == EINTR) {
        continue;
      }
      SetLastErrorFromErrno();
      return false;
    }
    if (n == 0) {
      // Never documented, but a zero return would loop forever.
      SetLastError(kErrGenFailure);
      return false;
    }
    p += n;
    size -= static_cast<size_t>(n);
  }
  return true;
}

bool GetRandomBytes(void *buf, size_t size) {
  RandomSource source = gSource.load(std::memory_order_acquire);
  return source != nullptr ? source(buf, size) : SystemRandomBytes(buf, size);
}

RandomSource SetRandomSource(RandomSource source) {
  return gSource.exchange(source, std::memory_order_acq_rel);
}

}  // namespace plat
