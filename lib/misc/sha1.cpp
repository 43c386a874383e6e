#include "lib/misc/sha1.h"

#include <cstring>
#include <utility>

#include "lib/public/memwipe.h"
#include "os/byteOrder.h"

namespace rvx __attribute__((visibility("hidden"))) {

namespace {

constexpr uint32_t Rol(uint32_t v, int n) { return (v << n) | (v >> (32 - n)); }

constexpr uint32_t kRoundConstant[4] = {0x5A827999, 0x6ED9EBA1, 0x8F1BBCDC, 0xCA62C1D6};

// Step T of the 80. The five working variables rotate through v instead of
// being moved each step: at step T, a is v[(5 - T % 5) % 5], b the one after
// it, and so on; after 80 steps they are back in place. The message schedule
// lives in the 16 words of w, each new word overwriting the one 16 steps
// older. Everything is resolved at compile time, so the steps unroll into
// straight-line code that keeps v in registers.
template <size_t T>
[[gnu::always_inline]] inline void Sha1Step(uint32_t (&v)[5], uint32_t *w) {
  constexpr size_t kA = (5 - T % 5) % 5;
  constexpr size_t kB = (kA + 1) % 5;
  constexpr size_t kC = (kA + 2) % 5;
  constexpr size_t kD = (kA + 3) % 5;
  constexpr size_t kE = (kA + 4) % 5;
  uint32_t wt;
  if constexpr (T < 16) {
    wt = w[T];
  } else {
    wt = Rol(w[(T - 3) & 15] ^ w[(T - 8) & 15] ^ w[(T - 14) & 15] ^ w[T & 15], 1);
    w[T & 15] = wt;
  }
  uint32_t f;
  if constexpr (T < 20) {
    f = v[kD] ^ (v[kB] & (v[kC] ^ v[kD]));  // (b & c) | (~b & d)
  } else if constexpr (T >= 40 && T < 60) {
    f = (v[kB] & v[kC]) | (v[kD] & (v[kB] | v[kC]));  // majority of b, c, d
  } else {
    f = v[kB] ^ v[kC] ^ v[kD];
  }
  v[kE] += Rol(v[kA], 5) + f + kRoundConstant[T / 20] + wt;
  v[kB] = Rol(v[kB], 30);
}

template <size_t... T>
[[gnu::always_inline]] inline void Sha1Steps(uint32_t (&v)[5], uint32_t *w,
                                             std::index_sequence<T...>) {
  (Sha1Step<T>(v, w), ...);
}

}  // namespace

// Compresses whole blocks straight from data. The message words of each
// block go through one scratch schedule, wiped once at the end rather than
// per block.
void SHA1Blocks(uint32_t state[5], const uint8_t *data, size_t blocks) {
  uint32_t w[16];
  for (; blocks != 0; blocks--, data += kSha1BlockSize) {
    for (int t = 0; t < 16; t++) w[t] = Endian_LoadBE32(data + 4 * t);
    SHA1TransformInPlace(state, w);
  }
  Mem_Wipe(w, sizeof w);
}

void SHA1Init(SHA1_CTX *ctx) {
  ctx->state[0] = 0x67452301;
  ctx->state[1] = 0xEFCDAB89;
  ctx->state[2] = 0x98BADCFE;
  ctx->state[3] = 0x10325476;
  ctx->state[4] = 0xC3D2E1F0;
  ctx->count[0] = 0;
  ctx->count[1] = 0;
  memset(ctx->buffer, 0, sizeof ctx->buffer);
}

void SHA1TransformInPlace(uint32_t state[5], uint32_t words[16]) {
  uint32_t v[5] = {state[0], state[1], state[2], state[3], state[4]};
  Sha1Steps(v, words, std::make_index_sequence<80>{});
  state[0] += v[0];
  state[1] += v[1];
  state[2] += v[2];
  state[3] += v[3];
  state[4] += v[4];
}

void SHA1Transform(uint32_t state[5], const uint32_t words[16]) {
  uint32_t w[16];
  memcpy(w, words, sizeof w);
  SHA1TransformInPlace(state, w);
  // The schedule is derived from the message (a key, for HMAC).
  Mem_Wipe(w, sizeof w);
}

void SHA1TransformCopy(uint32_t state[5], const uint8_t block[64]) { SHA1Blocks(state, block, 1); }

void SHA1Update(SHA1_CTX *ctx, const uint8_t *data, size_t size) {
  SHA1UpdateWith(SHA1Blocks, ctx, data, size);
}

void SHA1Final(uint8_t digest[20], SHA1_CTX *ctx) { SHA1FinalWith(SHA1Blocks, digest, ctx); }

void SHA1UpdateWith(SHA1BlocksFunc compress, SHA1_CTX *ctx, const uint8_t *data, size_t size) {
  if (size == 0) {
    return;
  }
  size_t used = (ctx->count[0] >> 3) & 63;
  // The bit count is 64 bits kept as two words; carry into the high word.
  uint64_t bits = (uint64_t{ctx->count[1]} << 32 | ctx->count[0]) + uint64_t{size} * 8;
  ctx->count[0] = static_cast<uint32_t>(bits);
  ctx->count[1] = static_cast<uint32_t>(bits >> 32);

  if (used != 0) {
    size_t take = 64 - used;
    if (size < take) {
      memcpy(ctx->buffer + used, data, size);
      return;
    }
    memcpy(ctx->buffer + used, data, take);
    compress(ctx->state, ctx->buffer, 1);
    data += take;
    size -= take;
  }
  compress(ctx->state, data, size / kSha1BlockSize);
  data += size - size % kSha1BlockSize;
  size %= kSha1BlockSize;
  if (size != 0) {
    memcpy(ctx->buffer, data, size);
  }
}

void SHA1FinalWith(SHA1BlocksFunc compress, uint8_t digest[20], SHA1_CTX *ctx) {
  uint8_t length[8];
  for (int i = 0; i < 4; i++) {
    length[i] = static_cast<uint8_t>(ctx->count[1] >> (24 - 8 * i));
    length[4 + i] = static_cast<uint8_t>(ctx->count[0] >> (24 - 8 * i));
  }
  static constexpr uint8_t kPad[64] = {0x80};
  size_t used = (ctx->count[0] >> 3) & 63;
  // Pad to 56 bytes mod 64, then the 64-bit big-endian length.
  size_t padLength = used < 56 ? 56 - used : 120 - used;
  SHA1UpdateWith(compress, ctx, kPad, padLength);
  SHA1UpdateWith(compress, ctx, length, 8);
  for (int i = 0; i < 20; i++) {
    digest[i] = static_cast<uint8_t>(ctx->state[i / 4] >> (24 - 8 * (i % 4)));
  }
  Mem_Wipe(ctx, sizeof *ctx);
}

}  // namespace rvx
