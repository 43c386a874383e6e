#include "lib/misc/sha1.h"

#include <cstring>

#include "lib/public/memwipe.h"

namespace rvx {

namespace {

constexpr uint32_t Rol(uint32_t v, int n) { return (v << n) | (v >> (32 - n)); }

}  // namespace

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

void SHA1Transform(uint32_t state[5], const uint32_t words[16]) {
  uint32_t w[80];
  for (int t = 0; t < 16; t++) w[t] = words[t];
  for (int t = 16; t < 80; t++) w[t] = Rol(w[t - 3] ^ w[t - 8] ^ w[t - 14] ^ w[t - 16], 1);

  uint32_t a = state[0], b = state[1], c = state[2], d = state[3], e = state[4];
  auto step = [&](uint32_t f, uint32_t k, uint32_t wt) {
    uint32_t temp = Rol(a, 5) + f + e + k + wt;
    e = d;
    d = c;
    c = Rol(b, 30);
    b = a;
    a = temp;
  };
  for (int t = 0; t < 20; t++) step((b & c) | (~b & d), 0x5A827999, w[t]);
  for (int t = 20; t < 40; t++) step(b ^ c ^ d, 0x6ED9EBA1, w[t]);
  for (int t = 40; t < 60; t++) step((b & c) | (b & d) | (c & d), 0x8F1BBCDC, w[t]);
  for (int t = 60; t < 80; t++) step(b ^ c ^ d, 0xCA62C1D6, w[t]);

  state[0] += a;
  state[1] += b;
  state[2] += c;
  state[3] += d;
  state[4] += e;
  // The schedule is derived from the message (a key, for HMAC).
  Mem_Wipe(w, sizeof w);
  a = b = c = d = e = 0;
}

void SHA1TransformCopy(uint32_t state[5], const uint8_t block[64]) {
  uint32_t words[16];
  for (int t = 0; t < 16; t++) {
    const uint8_t *p = block + 4 * t;
    words[t] = (uint32_t{p[0]} << 24) | (uint32_t{p[1]} << 16) | (uint32_t{p[2]} << 8) | p[3];
  }
  SHA1Transform(state, words);
  Mem_Wipe(words, sizeof words);
}

void SHA1Update(SHA1_CTX *ctx, const uint8_t *data, size_t size) {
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
    SHA1TransformCopy(ctx->state, ctx->buffer);
    data += take;
    size -= take;
  }
  for (; size >= 64; data += 64, size -= 64) {
    SHA1TransformCopy(ctx->state, data);
  }
  if (size != 0) {
    memcpy(ctx->buffer, data, size);
  }
}

void SHA1Final(uint8_t digest[20], SHA1_CTX *ctx) {
  uint8_t length[8];
  for (int i = 0; i < 4; i++) {
    length[i] = static_cast<uint8_t>(ctx->count[1] >> (24 - 8 * i));
    length[4 + i] = static_cast<uint8_t>(ctx->count[0] >> (24 - 8 * i));
  }
  static constexpr uint8_t kPad[64] = {0x80};
  size_t used = (ctx->count[0] >> 3) & 63;
  // Pad to 56 bytes mod 64, then the 64-bit big-endian length.
  size_t padLength = used < 56 ? 56 - used : 120 - used;
  SHA1Update(ctx, kPad, padLength);
  SHA1Update(ctx, length, 8);
  for (int i = 0; i < 20; i++) {
    digest[i] = static_cast<uint8_t>(ctx->state[i / 4] >> (24 - 8 * (i % 4)));
  }
  Mem_Wipe(ctx, sizeof *ctx);
}

}  // namespace rvx
