#include "lib/crypto/aes.h"

#include <array>
#include <cstdlib>
#include <cstring>
#include <new>

#include "lib/crypto/aesNi.h"
#include "lib/crypto/cryptoCpu.h"
#include "lib/crypto/cryptoRandom.h"
#include "lib/public/memwipe.h"
#include "lib/log/log.h"

namespace rvx __attribute__((visibility("hidden"))) {

namespace {

// ---- Tables, built by the compiler from the field arithmetic -------------

constexpr uint8_t XTime(uint8_t x) {
  return static_cast<uint8_t>((x << 1) ^ ((x & 0x80) != 0 ? 0x1B : 0x00));
}

constexpr uint8_t GfMul(uint8_t a, uint8_t b) {
  uint8_t r = 0;
  while (b != 0) {
    if ((b & 1) != 0) r ^= a;
    a = XTime(a);
    b >>= 1;
  }
  return r;
}

constexpr uint8_t Rotl8(uint8_t x, int n) {
  return static_cast<uint8_t>((x << n) | (x >> (8 - n)));
}

constexpr std::array<uint8_t, 256> MakeSbox() {
  std::array<uint8_t, 256> s{};
  // Walk the field with generator 3 (p) and its inverse (q), so q = 1/p;
  // each step applies the affine transform to the inverse.
  uint8_t p = 1, q = 1;
  do {
    p = static_cast<uint8_t>(p ^ XTime(p));
    q ^= static_cast<uint8_t>(q << 1);
    q ^= static_cast<uint8_t>(q << 2);
    q ^= static_cast<uint8_t>(q << 4);
    if ((q & 0x80) != 0) q ^= 0x09;
    s[p] = static_cast<uint8_t>(q ^ Rotl8(q, 1) ^ Rotl8(q, 2) ^ Rotl8(q, 3) ^ Rotl8(q, 4) ^ 0x63);
  } while (p != 1);
  s[0] = 0x63;
  return s;
}

constexpr std::array<uint8_t, 256> kSbox = MakeSbox();

constexpr std::array<uint8_t, 256> MakeInvSbox() {
  std::array<uint8_t, 256> inv{};
  for (int i = 0; i < 256; i++) inv[kSbox[i]] = static_cast<uint8_t>(i);
  return inv;
}

constexpr std::array<uint8_t, 256> kInvSbox = MakeInvSbox();

static_assert(kSbox[0x00] == 0x63 && kSbox[0x53] == 0xED && kSbox[0xFF] == 0x16);
static_assert(kInvSbox[0x63] == 0x00);

constexpr uint32_t Word(uint8_t b0, uint8_t b1, uint8_t b2, uint8_t b3) {
  return (uint32_t{b0} << 24) | (uint32_t{b1} << 16) | (uint32_t{b2} << 8) | b3;
}

constexpr uint32_t Rotr(uint32_t v, int n) { return n == 0 ? v : (v >> n) | (v << (32 - n)); }

using Table = std::array<uint32_t, 256>;

// Column tables: SubBytes and MixColumns (InvSubBytes and InvMixColumns)
// for one input byte, rotated per row.
constexpr Table MakeTe(int rot) {
  Table t{};
  for (int i = 0; i < 256; i++) {
    uint8_t s = kSbox[i];
    t[i] = Rotr(Word(GfMul(s, 2), s, s, GfMul(s, 3)), 8 * rot);
  }
  return t;
}

constexpr Table MakeTd(int rot) {
  Table t{};
  for (int i = 0; i < 256; i++) {
    uint8_t s = kInvSbox[i];
    t[i] = Rotr(Word(GfMul(s, 14), GfMul(s, 9), GfMul(s, 13), GfMul(s, 11)), 8 * rot);
  }
  return t;
}

// Each table on its own cache lines.
alignas(64) constexpr Table kTe0 = MakeTe(0);
alignas(64) constexpr Table kTe1 = MakeTe(1);
alignas(64) constexpr Table kTe2 = MakeTe(2);
alignas(64) constexpr Table kTe3 = MakeTe(3);
alignas(64) constexpr Table kTd0 = MakeTd(0);
alignas(64) constexpr Table kTd1 = MakeTd(1);
alignas(64) constexpr Table kTd2 = MakeTd(2);
alignas(64) constexpr Table kTd3 = MakeTd(3);

constexpr uint8_t B0(uint32_t w) { return static_cast<uint8_t>(w >> 24); }
constexpr uint8_t B1(uint32_t w) { return static_cast<uint8_t>(w >> 16); }
constexpr uint8_t B2(uint32_t w) { return static_cast<uint8_t>(w >> 8); }
constexpr uint8_t B3(uint32_t w) { return static_cast<uint8_t>(w); }

uint32_t Load32(const uint8_t *p) { return Word(p[0], p[1], p[2], p[3]); }

void Store32(uint8_t *p, uint32_t v) {
  p[0] = B0(v);
  p[1] = B1(v);
  p[2] = B2(v);
  p[3] = B3(v);
}

uint32_t SubWord(uint32_t w) {
  return Word(kSbox[B0(w)], kSbox[B1(w)], kSbox[B2(w)], kSbox[B3(w)]);
}

// Rounds for a key length in bytes or bits; 0 for anything else.
int AesRounds(uint32_t keyLength) {
  switch (keyLength) {
    case 16:
    case 128:
      return 10;
    case 24:
    case 192:
      return 12;
    case 32:
    case 256:
      return 14;
    default:
      return 0;
  }
}

}  // namespace

namespace {

// The round keys as bytes, each word high byte first.
void AesStoreKeyBytes(AesSchedule *schedule) {
  for (int i = 0; i < 4 * (schedule->rounds + 1); i++) {
    Store32(schedule->roundKeyBytes + 4 * i, schedule->roundKeys[i]);
  }
}

}  // namespace

void AES_EncryptKeySetup(const uint8_t *key, uint32_t keyLength, AesSchedule *schedule) {
  int rounds = AesRounds(keyLength);
  if (rounds == 0) {
    return;
  }
  int nk = rounds - 6;  // key words: 4, 6, 8
  int total = 4 * (rounds + 1);
  uint32_t *w = schedule->roundKeys;
  for (int i = 0; i < nk; i++) w[i] = Load32(key + 4 * i);
  uint8_t rcon = 1;
  for (int i = nk; i < total; i++) {
    uint32_t temp = w[i - 1];
    if (i % nk == 0) {
      temp = SubWord(Rotr(temp, 24)) ^ (uint32_t{rcon} << 24);
      rcon = XTime(rcon);
    } else if (nk == 8 && i % nk == 4) {
      temp = SubWord(temp);
    }
    w[i] = w[i - nk] ^ temp;
  }
  schedule->rounds = rounds;
  AesStoreKeyBytes(schedule);
}

void AES_DecryptKeySetup(const uint8_t *key, uint32_t keyLength, AesSchedule *schedule) {
  int rounds = AesRounds(keyLength);
  if (rounds == 0) {
    return;
  }
  AesSchedule enc;
  AES_EncryptKeySetup(key, keyLength, &enc);
  // Equivalent inverse cipher: round keys in reverse order, the inner ones
  // run through InvMixColumns.
  uint32_t *d = schedule->roundKeys;
  for (int r = 0; r <= rounds; r++) {
    const uint32_t *src = enc.roundKeys + 4 * (rounds - r);
    for (int c = 0; c < 4; c++) {
      uint32_t v = src[c];
      if (r != 0 && r != rounds) {
        v = kTd0[kSbox[B0(v)]] ^ kTd1[kSbox[B1(v)]] ^ kTd2[kSbox[B2(v)]] ^ kTd3[kSbox[B3(v)]];
      }
      d[4 * r + c] = v;
    }
  }
  schedule->rounds = rounds;
  AesStoreKeyBytes(schedule);
  Mem_Wipe(&enc, sizeof enc);
}

namespace {

constexpr char kAesFile[] = "lib/crypto/aes.cpp";

// The column words of a round: each output column takes its four bytes from
// four input columns, one from each row. The cipher walks the rows to the
// right (ShiftRows), the inverse cipher to the left.
struct AesBlock {
  uint32_t w[4];
};

// The whole cipher on one block held in four words, rounds unrolled. The
// cipher and the equivalent inverse cipher (its schedule from
// AES_DecryptKeySetup) run the same rounds with their own tables: each output
// column takes one byte from each row of four input columns, the rows walked
// to the right by the cipher (ShiftRows) and to the left by the inverse. The
// round count is a template argument so that each key size gets its own
// straight-line code, with the state in registers; callers dispatch on it
// once per run of blocks.
template <bool kInverse, int kRounds>
[[gnu::always_inline]] inline AesBlock AesRounds(const uint32_t *rk, AesBlock s) {
  const Table &t0 = kInverse ? kTd0 : kTe0;
  const Table &t1 = kInverse ? kTd1 : kTe1;
  const Table &t2 = kInverse ? kTd2 : kTe2;
  const Table &t3 = kInverse ? kTd3 : kTe3;
  const std::array<uint8_t, 256> &sbox = kInverse ? kInvSbox : kSbox;
  constexpr int k1 = kInverse ? 3 : 1;
  constexpr int k3 = kInverse ? 1 : 3;
#pragma GCC unroll 4
  for (int c = 0; c < 4; c++) s.w[c] ^= rk[c];
#pragma GCC unroll 16
  for (int r = 1; r < kRounds; r++) {
    rk += 4;
    AesBlock t;
#pragma GCC unroll 4
    for (int c = 0; c < 4; c++) {
      t.w[c] = t0[B0(s.w[c])] ^ t1[B1(s.w[(c + k1) & 3])] ^ t2[B2(s.w[(c + 2) & 3])] ^
               t3[B3(s.w[(c + k3) & 3])] ^ rk[c];
    }
    s = t;
  }
  rk += 4;
  AesBlock out;
#pragma GCC unroll 4
  for (int c = 0; c < 4; c++) {
    out.w[c] = Word(sbox[B0(s.w[c])], sbox[B1(s.w[(c + k1) & 3])], sbox[B2(s.w[(c + 2) & 3])],
                    sbox[B3(s.w[(c + k3) & 3])]) ^
               rk[c];
  }
  return out;
}

inline AesBlock AesLoad(const uint8_t *p) {
  return {{Load32(p), Load32(p + 4), Load32(p + 8), Load32(p + 12)}};
}

inline void AesStore(uint8_t *p, AesBlock s) {
  for (int c = 0; c < 4; c++) Store32(p + 4 * c, s.w[c]);
}

inline AesBlock AesXor(AesBlock a, AesBlock b) {
  return {{a.w[0] ^ b.w[0], a.w[1] ^ b.w[1], a.w[2] ^ b.w[2], a.w[3] ^ b.w[3]}};
}

// Each loop is instantiated per round count; the block state stays in
// registers from one block to the next (the chaining value included), and
// every block is loaded before anything is stored, so in and out may be the
// same buffer.
template <bool kInverse, int kRounds>
void AesEcbRun(const AesSchedule *schedule, const uint8_t *in, uint8_t *out, size_t blocks) {
  for (size_t b = 0; b < blocks; b++, in += kAesBlockSize, out += kAesBlockSize) {
    AesStore(out, AesRounds<kInverse, kRounds>(schedule->roundKeys, AesLoad(in)));
  }
}

template <int kRounds>
void AesCbcEncryptRun(const AesSchedule *schedule, const uint8_t *in, uint8_t *out,
                      size_t blocks, uint8_t iv[16]) {
  AesBlock chain = AesLoad(iv);
  for (size_t b = 0; b < blocks; b++, in += kAesBlockSize, out += kAesBlockSize) {
    chain = AesRounds<false, kRounds>(schedule->roundKeys, AesXor(AesLoad(in), chain));
    AesStore(out, chain);
  }
  AesStore(iv, chain);
}

template <int kRounds>
void AesCbcDecryptRun(const AesSchedule *schedule, const uint8_t *in, uint8_t *out,
                      size_t blocks, uint8_t iv[16]) {
  AesBlock chain = AesLoad(iv);
  for (size_t b = 0; b < blocks; b++, in += kAesBlockSize, out += kAesBlockSize) {
    AesBlock cipher = AesLoad(in);
    AesStore(out, AesXor(AesRounds<true, kRounds>(schedule->roundKeys, cipher), chain));
    chain = cipher;
  }
  AesStore(iv, chain);
}

// The counter block of number as words: bytes 0..7 the number, low byte
// first, bytes 8..15 zero.
inline AesBlock AesCounterWords(uint64_t number) {
  auto lo = static_cast<uint32_t>(number);
  auto hi = static_cast<uint32_t>(number >> 32);
  return {{Word(B3(lo), B2(lo), B1(lo), B0(lo)), Word(B3(hi), B2(hi), B1(hi), B0(hi)), 0, 0}};
}

template <int kRounds>
void AesCtrRun(const AesSchedule *schedule, const uint8_t *in, uint8_t *out, size_t blocks,
               uint64_t number) {
  for (size_t b = 0; b < blocks; b++, in += kAesBlockSize, out += kAesBlockSize) {
    AesBlock stream = AesRounds<false, kRounds>(schedule->roundKeys, AesCounterWords(number++));
    AesStore(out, AesXor(AesLoad(in), stream));
  }
}

// Calls run<10>, run<12> or run<14> for the schedule's round count.
template <template <int> class Run, typename... Args>
void AesDispatch(const AesSchedule *schedule, Args... args) {
  switch (schedule->rounds) {
    case 10:
      Run<10>::Go(schedule, args...);
      break;
    case 12:
      Run<12>::Go(schedule, args...);
      break;
    case 14:
      Run<14>::Go(schedule, args...);
      break;
    default:
      // Only AES_*KeySetup makes schedules, and only with these counts.
      RVX_NOT_REACHED(kAesFile);
  }
}

template <bool kInverse>
struct AesEcbOp {
  template <int R>
  struct Rounds {
    static void Go(const AesSchedule *s, const uint8_t *in, uint8_t *out, size_t n) {
      AesEcbRun<kInverse, R>(s, in, out, n);
    }
  };
};
template <int R>
struct AesCbcEncryptOp {
  static void Go(const AesSchedule *s, const uint8_t *in, uint8_t *out, size_t n, uint8_t *iv) {
    AesCbcEncryptRun<R>(s, in, out, n, iv);
  }
};
template <int R>
struct AesCbcDecryptOp {
  static void Go(const AesSchedule *s, const uint8_t *in, uint8_t *out, size_t n, uint8_t *iv) {
    AesCbcDecryptRun<R>(s, in, out, n, iv);
  }
};
template <int R>
struct AesCtrOp {
  static void Go(const AesSchedule *s, const uint8_t *in, uint8_t *out, size_t n,
                 uint64_t number) {
    AesCtrRun<R>(s, in, out, n, number);
  }
};

}  // namespace

// Each entry runs the CPU's AES instructions where it has them and the
// tables otherwise; both give the same bytes.
void AES_EncryptBlock(const AesSchedule *schedule, const uint8_t in[16], uint8_t out[16]) {
  if (CryptoCpu_UseAesInstructions()) return AesNi_Encrypt(schedule, in, out, 1);
  AesDispatch<AesEcbOp<false>::Rounds>(schedule, in, out, size_t{1});
}

void AES_DecryptBlock(const AesSchedule *schedule, const uint8_t in[16], uint8_t out[16]) {
  if (CryptoCpu_UseAesInstructions()) return AesNi_Decrypt(schedule, in, out, 1);
  AesDispatch<AesEcbOp<true>::Rounds>(schedule, in, out, size_t{1});
}

void AES_CBCEncrypt(const AesSchedule *schedule, const uint8_t *in, uint8_t *out,
                    size_t blocks, uint8_t iv[16]) {
  if (CryptoCpu_UseAesInstructions()) return AesNi_CBCEncrypt(schedule, in, out, blocks, iv);
  AesDispatch<AesCbcEncryptOp>(schedule, in, out, blocks, iv);
}

void AES_CBCDecrypt(const AesSchedule *schedule, const uint8_t *in, uint8_t *out,
                    size_t blocks, uint8_t iv[16]) {
  if (CryptoCpu_UseAesInstructions()) return AesNi_CBCDecrypt(schedule, in, out, blocks, iv);
  AesDispatch<AesCbcDecryptOp>(schedule, in, out, blocks, iv);
}

namespace {

// One keystream block XORed into length bytes, from byte skip of the block on.
void AesCtrPartial(const AesSchedule *schedule, uint64_t number, size_t skip,
                   const uint8_t *in, uint8_t *out, size_t length) {
  uint8_t stream[kAesBlockSize] = {};
  AES_CTRRun(schedule, stream, stream, 1, static_cast<uint32_t>(number),
             static_cast<uint32_t>(number >> 32));
  for (size_t i = 0; i < length; i++) out[i] = in[i] ^ stream[skip + i];
  Mem_Wipe(stream, sizeof stream);
}

}  // namespace

void AES_CTRRun(const AesSchedule *schedule, const uint8_t *in, uint8_t *out, size_t blocks,
                uint32_t counterLow, uint32_t counterHigh) {
  const uint64_t number = (uint64_t{counterHigh} << 32) | counterLow;
  if (CryptoCpu_UseAesInstructions()) return AesNi_CTRRun(schedule, in, out, blocks, number);
  AesDispatch<AesCtrOp>(schedule, in, out, blocks, number);
}

}  // namespace rvx

using rvx::AesKeyState;
using rvx::kAesBlockSize;

namespace {

const AesKeyState *AesState(const CryptoKey *key) {
  return static_cast<const AesKeyState *>(key->state);
}

}  // namespace

CryptoResult AESCipher_SetupKey(CryptoKey *key) {
  const CryptoCipher *cipher = key->cipher;
  if (key->size != cipher->keySize) {
    Log_Info("can't use %u-bit key with %u-bit cipher\n", key->size * 8, cipher->keySize * 8);
    return kCryptoFailed;
  }
  auto *st = new (std::nothrow) AesKeyState;
  if (st == nullptr) {
    return kCryptoMem;
  }
  rvx::AES_EncryptKeySetup(key->bytes, key->size, &st->encrypt);
  rvx::AES_DecryptKeySetup(key->bytes, key->size, &st->decrypt);
  key->state = st;
  return kCryptoSuccess;
}

CryptoResult AESCipher_GenerateKey(const CryptoCipher *cipher, uint8_t **bytes, uint32_t *size) {
  *bytes = nullptr;
  *size = 0;
  auto *buf = static_cast<uint8_t *>(malloc(cipher->keySize));
  if (buf == nullptr) {
    return kCryptoMem;
  }
  CryptoResult r = CryptoRandom_GetBytes(buf, cipher->keySize);
  if (r != kCryptoSuccess) {
    Mem_WipeFree(buf, cipher->keySize);
    return r;
  }
  *bytes = buf;
  *size = cipher->keySize;
  return kCryptoSuccess;
}

void AESCipher_Cleanup(CryptoKey *key) {
  auto *st = static_cast<AesKeyState *>(key->state);
  if (st == nullptr) {
    return;
  }
  Mem_Wipe(st, sizeof *st);
  delete st;
  key->state = nullptr;
}

CryptoResult AESCipher_EncryptBlock(const CryptoKey *key, const uint8_t *in, uint8_t *out) {
  rvx::AES_EncryptBlock(&AesState(key)->encrypt, in, out);
  return kCryptoSuccess;
}

CryptoResult AESCipher_DecryptBlock(const CryptoKey *key, const uint8_t *in, uint8_t *out) {
  rvx::AES_DecryptBlock(&AesState(key)->decrypt, in, out);
  return kCryptoSuccess;
}

CryptoResult AESCipher_CBCEncrypt(const CryptoKey *key, const uint8_t *in, uint8_t *out,
                                  uint8_t *iv, uint32_t blocks) {
  rvx::AES_CBCEncrypt(&AesState(key)->encrypt, in, out, blocks, iv);
  return kCryptoSuccess;
}

CryptoResult AESCipher_CBCDecrypt(const CryptoKey *key, const uint8_t *in, uint8_t *out,
                                  uint8_t *iv, uint32_t blocks) {
  rvx::AES_CBCDecrypt(&AesState(key)->decrypt, in, out, blocks, iv);
  return kCryptoSuccess;
}

void AESCipher_CTR(const CryptoKey *key, uint64_t offset, const uint8_t *in, uint8_t *out,
                   size_t length) {
  const AesKeyState *st = AesState(key);
  uint64_t number = offset / kAesBlockSize;
  size_t skip = offset % kAesBlockSize;
  if (skip != 0 && length != 0) {
    size_t n = kAesBlockSize - skip < length ? kAesBlockSize - skip : length;
    rvx::AesCtrPartial(&st->encrypt, number, skip, in, out, n);
    number++;
    in += n;
    out += n;
    length -= n;
  }
  size_t blocks = length / kAesBlockSize;
  if (blocks != 0) {
    rvx::AES_CTRRun(&st->encrypt, in, out, blocks, static_cast<uint32_t>(number),
                    static_cast<uint32_t>(number >> 32));
    number += blocks;
    in += blocks * kAesBlockSize;
    out += blocks * kAesBlockSize;
    length -= blocks * kAesBlockSize;
  }
  if (length != 0) {
    rvx::AesCtrPartial(&st->encrypt, number, 0, in, out, length);
  }
}

constexpr CryptoCipher kCryptoCipherAes128 = {
    "AES-128", kCryptoCipherSymmetric, 16, 16, AESCipher_SetupKey, AESCipher_GenerateKey,
    AESCipher_Cleanup, AESCipher_EncryptBlock, AESCipher_DecryptBlock, nullptr, nullptr,
    AESCipher_CBCEncrypt, AESCipher_CBCDecrypt, AESCipher_CTR};
constexpr CryptoCipher kCryptoCipherAes192 = {
    "AES-192", kCryptoCipherSymmetric, 16, 24, AESCipher_SetupKey, AESCipher_GenerateKey,
    AESCipher_Cleanup, AESCipher_EncryptBlock, AESCipher_DecryptBlock, nullptr, nullptr,
    AESCipher_CBCEncrypt, AESCipher_CBCDecrypt, AESCipher_CTR};
constexpr CryptoCipher kCryptoCipherAes256 = {
    "AES-256", kCryptoCipherSymmetric, 16, 32, AESCipher_SetupKey, AESCipher_GenerateKey,
    AESCipher_Cleanup, AESCipher_EncryptBlock, AESCipher_DecryptBlock, nullptr, nullptr,
    AESCipher_CBCEncrypt, AESCipher_CBCDecrypt, AESCipher_CTR};
