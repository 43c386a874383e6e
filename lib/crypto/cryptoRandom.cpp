/*
 * Routes the layer's random bytes through one constant source record whose function wraps
 * Random_Crypto. Callers go through CryptoRandom_GetBytes, which wipes the whole buffer whenever
 * the source reports a failure.
 */
#include "lib/crypto/cryptoRandom.h"

#include "lib/misc/random.h"
#include "lib/public/memwipe.h"
#include "lib/log/log.h"

CryptoResult Default_GetRandomBytes(const CryptoRandomSource *, void *buffer, size_t size) {
  if (Random_Crypto(size, buffer)) {
    return kCryptoSuccess;
  }
  Log_Info("Default_GetRandomBytes: could not obtain random bytes\n");
  return kCryptoRandom;
}

constexpr CryptoRandomSource kCryptoDefaultRandomSource = {Default_GetRandomBytes};

CryptoResult CryptoRandom_GetBytes(void *buffer, size_t size) {
  const CryptoRandomSource *source = &kCryptoDefaultRandomSource;
  CryptoResult r = source->getBytes(source, buffer, size);
  if (r != kCryptoSuccess) {
    // Half-filled output must not pass for a key or an IV.
    Mem_Wipe(buffer, size);
  }
  return r;
}
