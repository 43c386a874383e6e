// SHA-1 (FIPS 180-1), the library's own.
//
// Inside namespace rvx and hidden: a host process that also loads another
// crypto library (OpenSSL for TLS, for one) must never bind these names to
// that library's functions, nor the other way round.
#pragma once

#include <cstddef>
#include <cstdint>

namespace rvx __attribute__((visibility("hidden"))) {

constexpr size_t kSha1BlockSize = 64;
constexpr size_t kSha1DigestSize = 20;

struct SHA1_CTX {
  uint32_t state[5];    // chaining words
  uint32_t count[2];    // message length in bits: [0] low word, [1] high word
  uint8_t buffer[64];   // the partial block
};

void SHA1Init(SHA1_CTX *ctx);
void SHA1Update(SHA1_CTX *ctx, const uint8_t *data, size_t size);
// Pads, writes the 20-byte digest and zeroes the context.
void SHA1Final(uint8_t digest[20], SHA1_CTX *ctx);

// A compression of whole 64-byte blocks. SHA1Blocks is the portable one;
// the cryptography layer brings one on the CPU's SHA instructions and runs
// the same update and final steps with it.
using SHA1BlocksFunc = void (*)(uint32_t state[5], const uint8_t *data, size_t blocks);
void SHA1Blocks(uint32_t state[5], const uint8_t *data, size_t blocks);
void SHA1UpdateWith(SHA1BlocksFunc compress, SHA1_CTX *ctx, const uint8_t *data, size_t size);
void SHA1FinalWith(SHA1BlocksFunc compress, uint8_t digest[20], SHA1_CTX *ctx);

// One compression of 16 message words (already in host order).
void SHA1Transform(uint32_t state[5], const uint32_t words[16]);
// The same, using the words themselves as the message schedule's working
// space: they are overwritten, and the caller wipes them when it is done
// (once, however many blocks it ran them through).
void SHA1TransformInPlace(uint32_t state[5], uint32_t words[16]);
// One compression of a 64-byte block; runs on a copy of the block, which is
// wiped afterwards.
void SHA1TransformCopy(uint32_t state[5], const uint8_t block[64]);

}  // namespace rvx
