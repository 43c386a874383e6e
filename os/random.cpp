#include "os/random.h"

#include <sys/random.h>

#include <cerrno>
#include <cstdint>

#include "os/error.h"
#include "os/hookslot.h"

namespace plat {

namespace {
HookSlot<RandomSource> gSource;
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
  RandomSource source;
  void *ctx;
  return gSource.Get(&source, &ctx) ? source(buf, size) : SystemRandomBytes(buf, size);
}

RandomSource SetRandomSourceForTest(RandomSource source) {
  return gSource.Set(source, nullptr);
}

}  // namespace plat
