// The random source of the cryptography layer: keys, IVs and salts all come
// from the default source, whose get-bytes operation is Default_GetRandomBytes.
#pragma once

#include <cstddef>

#include "lib/crypto/cryptoTypes.h"

struct CryptoRandomSource {
  CryptoResult (*getBytes)(const CryptoRandomSource *source, void *buffer, size_t size);
};

// 0 when Random_Crypto filled the buffer; otherwise logs
// "Default_GetRandomBytes: could not obtain random bytes" and returns
// kCryptoRandom.
CryptoResult Default_GetRandomBytes(const CryptoRandomSource *source, void *buffer,
                                    size_t size);

extern const CryptoRandomSource kCryptoDefaultRandomSource;

// Fills buffer from the default source. On failure the buffer is wiped and
// the source's code (kCryptoRandom) returned.
CryptoResult CryptoRandom_GetBytes(void *buffer, size_t size);
