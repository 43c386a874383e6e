#include "lib/crypto/aesNi.h"

#include <immintrin.h>

#include <type_traits>

#include "lib/log/log.h"

// Only these functions use the instructions; the rest of the layer is built
// for any x86-64, and the caller checks the CPU first.
#define RVX_AESNI __attribute__((target("aes,ssse3,sse4.1")))

namespace rvx __attribute__((visibility("hidden"))) {

namespace {

constexpr char kAesNiFile[] = "lib/crypto/aesNi.cpp";

// Blocks in flight where blocks don't depend on each other (CBC decryption,
// counter mode, ECB): the instruction's latency is several times its
// throughput.
constexpr size_t kWide = 8;

using Block = __m128i;

RVX_AESNI inline Block Load(const uint8_t *p) {
  return _mm_loadu_si128(reinterpret_cast<const Block *>(p));
}

RVX_AESNI inline void Store(uint8_t *p, Block b) { _mm_storeu_si128(reinterpret_cast<Block *>(p), b); }

RVX_AESNI inline Block Key(const AesSchedule *s, int r) {
  return _mm_load_si128(reinterpret_cast<const Block *>(s->roundKeyBytes) + r);
}

// n blocks through all rounds side by side; the decryption schedule is the
// equivalent inverse cipher's, as the instructions expect it.
template <bool kInverse, int kRounds, size_t n>
[[gnu::always_inline]] RVX_AESNI inline void Rounds(const AesSchedule *s, Block (&b)[n]) {
  const Block k0 = Key(s, 0);
#pragma GCC unroll 8
  for (size_t i = 0; i < n; i++) b[i] = _mm_xor_si128(b[i], k0);
#pragma GCC unroll 14
  for (int r = 1; r < kRounds; r++) {
    const Block k = Key(s, r);
#pragma GCC unroll 8
    for (size_t i = 0; i < n; i++) b[i] = kInverse ? _mm_aesdec_si128(b[i], k) : _mm_aesenc_si128(b[i], k);
  }
  const Block kl = Key(s, kRounds);
#pragma GCC unroll 8
  for (size_t i = 0; i < n; i++) {
    b[i] = kInverse ? _mm_aesdeclast_si128(b[i], kl) : _mm_aesenclast_si128(b[i], kl);
  }
}

template <bool kInverse, int kRounds>
RVX_AESNI void Ecb(const AesSchedule *s, const uint8_t *in, uint8_t *out, size_t blocks) {
  for (; blocks >= kWide; blocks -= kWide, in += kWide * 16, out += kWide * 16) {
    Block b[kWide];
    for (size_t i = 0; i < kWide; i++) b[i] = Load(in + 16 * i);
    Rounds<kInverse, kRounds>(s, b);
    for (size_t i = 0; i < kWide; i++) Store(out + 16 * i, b[i]);
  }
  for (; blocks != 0; blocks--, in += 16, out += 16) {
    Block b[1] = {Load(in)};
    Rounds<kInverse, kRounds>(s, b);
    Store(out, b[0]);
  }
}

// Each block needs the one before: one at a time, the state in a register.
// The first round key goes into the plain text before the chaining value
// does, which keeps that XOR off the chain from block to block.
template <int kRounds>
RVX_AESNI void CbcEncrypt(const AesSchedule *s, const uint8_t *in, uint8_t *out, size_t blocks,
                          uint8_t *iv) {
  // The keys in registers for the whole run (the run is bound by the
  // rounds' latency; loads feeding them would lengthen each round).
  Block k[kRounds + 1];
#pragma GCC unroll 15
  for (int r = 0; r <= kRounds; r++) k[r] = Key(s, r);
  Block chain = Load(iv);
  for (; blocks != 0; blocks--, in += 16, out += 16) {
    chain = _mm_xor_si128(chain, _mm_xor_si128(Load(in), k[0]));
#pragma GCC unroll 14
    for (int r = 1; r < kRounds; r++) chain = _mm_aesenc_si128(chain, k[r]);
    chain = _mm_aesenclast_si128(chain, k[kRounds]);
    Store(out, chain);
  }
  Store(iv, chain);
}

// Every cipher block of a run is loaded before its plain text is stored, so
// in and out may be the same buffer.
template <int kRounds>
RVX_AESNI void CbcDecrypt(const AesSchedule *s, const uint8_t *in, uint8_t *out, size_t blocks,
                          uint8_t *iv) {
  Block chain = Load(iv);
  for (; blocks >= kWide; blocks -= kWide, in += kWide * 16, out += kWide * 16) {
    Block c[kWide], b[kWide];
    for (size_t i = 0; i < kWide; i++) b[i] = c[i] = Load(in + 16 * i);
    Rounds<true, kRounds>(s, b);
    Store(out, _mm_xor_si128(b[0], chain));
    for (size_t i = 1; i < kWide; i++) Store(out + 16 * i, _mm_xor_si128(b[i], c[i - 1]));
    chain = c[kWide - 1];
  }
  for (; blocks != 0; blocks--, in += 16, out += 16) {
    Block c = Load(in);
    Block b[1] = {c};
    Rounds<true, kRounds>(s, b);
    Store(out, _mm_xor_si128(b[0], chain));
    chain = c;
  }
  Store(iv, chain);
}

// Counter block of number: bytes 0..7 the number, low byte first, 8..15 zero.
RVX_AESNI inline Block Counter(uint64_t number) {
  return _mm_set_epi64x(0, static_cast<long long>(number));
}

template <int kRounds>
RVX_AESNI void Ctr(const AesSchedule *s, const uint8_t *in, uint8_t *out, size_t blocks,
                   uint64_t number) {
  for (; blocks >= kWide; blocks -= kWide, in += kWide * 16, out += kWide * 16) {
    Block b[kWide];
    for (size_t i = 0; i < kWide; i++) b[i] = Counter(number + i);
    number += kWide;
    Rounds<false, kRounds>(s, b);
    for (size_t i = 0; i < kWide; i++) Store(out + 16 * i, _mm_xor_si128(b[i], Load(in + 16 * i)));
  }
  for (; blocks != 0; blocks--, in += 16, out += 16) {
    Block b[1] = {Counter(number++)};
    Rounds<false, kRounds>(s, b);
    Store(out, _mm_xor_si128(b[0], Load(in)));
  }
}

// Calls op<10>, op<12> or op<14> for the schedule's round count.
template <typename Op>
void Dispatch(const AesSchedule *s, Op op) {
  switch (s->rounds) {
    case 10:
      op(std::integral_constant<int, 10>{});
      break;
    case 12:
      op(std::integral_constant<int, 12>{});
      break;
    case 14:
      op(std::integral_constant<int, 14>{});
      break;
    default:
      // Only AES_*KeySetup makes schedules, and only with these counts.
      RVX_NOT_REACHED(kAesNiFile);
  }
}

}  // namespace

void AesNi_Encrypt(const AesSchedule *s, const uint8_t *in, uint8_t *out, size_t blocks) {
  Dispatch(s, [&](auto r) { Ecb<false, decltype(r)::value>(s, in, out, blocks); });
}

void AesNi_Decrypt(const AesSchedule *s, const uint8_t *in, uint8_t *out, size_t blocks) {
  Dispatch(s, [&](auto r) { Ecb<true, decltype(r)::value>(s, in, out, blocks); });
}

void AesNi_CBCEncrypt(const AesSchedule *s, const uint8_t *in, uint8_t *out, size_t blocks,
                      uint8_t iv[16]) {
  Dispatch(s, [&](auto r) { CbcEncrypt<decltype(r)::value>(s, in, out, blocks, iv); });
}

void AesNi_CBCDecrypt(const AesSchedule *s, const uint8_t *in, uint8_t *out, size_t blocks,
                      uint8_t iv[16]) {
  Dispatch(s, [&](auto r) { CbcDecrypt<decltype(r)::value>(s, in, out, blocks, iv); });
}

void AesNi_CTRRun(const AesSchedule *s, const uint8_t *in, uint8_t *out, size_t blocks,
                  uint64_t number) {
  Dispatch(s, [&](auto r) { Ctr<decltype(r)::value>(s, in, out, blocks, number); });
}

}  // namespace rvx
