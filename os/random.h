// Cryptographically strong random bytes from the system's generator.
//
// Tests replace the source (a fixed pattern, or one that fails) through
// SetRandomSourceForTest, so key generation, IVs and salts can be checked exactly.
#pragma once

#include <cstddef>

namespace plat {

// Fills size bytes at buf; true on success. On failure the thread's last
// error says why and the buffer content is undefined.
using RandomSource = bool (*)(void *buf, size_t size);

// Fills buf from the installed source (by default SystemRandomBytes).
bool GetRandomBytes(void *buf, size_t size);

// The system generator (getrandom(2)), whatever source is installed.
bool SystemRandomBytes(void *buf, size_t size);

// Installs source (nullptr restores the system generator); returns the
// previous one (nullptr when that was the system generator).
RandomSource SetRandomSourceForTest(RandomSource source);

}  // namespace plat
