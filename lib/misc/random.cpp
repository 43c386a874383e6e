/*
 * Fills a buffer from the platform generator; zero bytes succeed even with a null buffer.
 */
#include "lib/misc/random.h"

#include "os/random.h"

bool Random_Crypto(size_t size, void *buffer) {
  if (size == 0) {
    return true;
  }
  return buffer != nullptr && plat::GetRandomBytes(buffer, size);
}
