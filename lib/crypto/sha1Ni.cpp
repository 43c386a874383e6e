#include "lib/crypto/sha1Ni.h"

#include <immintrin.h>

#include <utility>

#include "lib/crypto/cryptoCpu.h"

// Only these functions use the instructions; the caller checks the CPU.
#define RVX_SHANI __attribute__((target("sha,ssse3,sse4.1")))

namespace rvx __attribute__((visibility("hidden"))) {

namespace {

// Four steps of the 80: group G of 20. The message schedule lives in four
// registers of four words each, m[G % 4] holding the words of this group;
// each is extended (msg1, xor, msg2) over the groups that follow, and the
// E value alternates between two registers.
template <int G>
[[gnu::always_inline]] RVX_SHANI inline void Group(__m128i &abcd, __m128i (&e)[2], __m128i (&m)[4]) {
  __m128i &ein = e[G & 1];
  __m128i &eout = e[(G + 1) & 1];
  if constexpr (G == 0) {
    ein = _mm_add_epi32(ein, m[0]);
  } else {
    ein = _mm_sha1nexte_epu32(ein, m[G % 4]);
  }
  eout = abcd;
  if constexpr (G >= 3 && G <= 18) m[(G + 1) % 4] = _mm_sha1msg2_epu32(m[(G + 1) % 4], m[G % 4]);
  abcd = _mm_sha1rnds4_epu32(abcd, ein, G / 5);
  if constexpr (G >= 1 && G <= 16) m[(G + 3) % 4] = _mm_sha1msg1_epu32(m[(G + 3) % 4], m[G % 4]);
  if constexpr (G >= 2 && G <= 17) m[(G + 2) % 4] = _mm_xor_si128(m[(G + 2) % 4], m[G % 4]);
}

template <int... G>
[[gnu::always_inline]] RVX_SHANI inline void Groups(__m128i &abcd, __m128i (&e)[2], __m128i (&m)[4],
                                                   std::integer_sequence<int, G...>) {
  (Group<G>(abcd, e, m), ...);
}

// Runs blocks compressions; Words::Load(i, m) gives block i's message
// words (each register's words, first word in the top lane). Everything is
// inlined into each entry so that the state, the schedule and E stay in
// registers: a round waiting on a store and a load of its state would cost
// more than the instructions save.
template <typename Words>
[[gnu::always_inline]] RVX_SHANI inline void Run(uint32_t state[5], size_t blocks, const Words &words) {
  // a b c d in one register (a in the top lane), e in the top lane of another
  __m128i abcd = _mm_shuffle_epi32(_mm_loadu_si128(reinterpret_cast<const __m128i *>(state)), 0x1B);
  __m128i e0 = _mm_set_epi32(static_cast<int>(state[4]), 0, 0, 0);
  for (size_t i = 0; i < blocks; i++) {
    __m128i m[4];
    words.Load(i, m);
    const __m128i abcdSave = abcd;
    __m128i e[2] = {e0, _mm_setzero_si128()};
    Groups(abcd, e, m, std::make_integer_sequence<int, 20>{});
    // After 20 groups the last E is in e[0]; it takes the saved e as a
    // message word would.
    e0 = _mm_sha1nexte_epu32(e[0], e0);
    abcd = _mm_add_epi32(abcd, abcdSave);
  }
  _mm_storeu_si128(reinterpret_cast<__m128i *>(state), _mm_shuffle_epi32(abcd, 0x1B));
  state[4] = static_cast<uint32_t>(_mm_extract_epi32(e0, 3));
}

// Big-endian message bytes.
struct ByteWords {
  const uint8_t *data;
  [[gnu::always_inline]] RVX_SHANI void Load(size_t block, __m128i (&m)[4]) const {
    const __m128i order = _mm_set_epi64x(0x0001020304050607LL, 0x08090a0b0c0d0e0fLL);
    for (int i = 0; i < 4; i++) {
      m[i] = _mm_shuffle_epi8(
          _mm_loadu_si128(reinterpret_cast<const __m128i *>(data + 64 * block + 16 * i)), order);
    }
  }
};

// Message words already in host order: only the lanes are reversed.
struct HostWords {
  const uint32_t *words;
  [[gnu::always_inline]] RVX_SHANI void Load(size_t, __m128i (&m)[4]) const {
    for (int i = 0; i < 4; i++) {
      m[i] = _mm_shuffle_epi32(_mm_loadu_si128(reinterpret_cast<const __m128i *>(words + 4 * i)), 0x1B);
    }
  }
};

}  // namespace

RVX_SHANI void Sha1Ni_Blocks(uint32_t state[5], const uint8_t *data, size_t blocks) {
  if (blocks != 0) Run(state, blocks, ByteWords{data});
}

RVX_SHANI void Sha1Ni_TransformWords(uint32_t state[5], const uint32_t words[16]) {
  Run(state, 1, HostWords{words});
}

SHA1BlocksFunc Sha1_BlocksFunc() { return CryptoCpu_UseShaInstructions() ? Sha1Ni_Blocks : SHA1Blocks; }

}  // namespace rvx
