/*
 * SHA-1 digests, an HMAC built over any hash class, keyed-hash contexts and PBKDF2 derivation,
 * each exposed as a constant class record of function pointers. A context pairs a class with an
 * opaque state: Start allocates it and calls init, Process forwards non-empty data to update, and
 * Finish checks the output size, calls final and frees the context, so each context must be
 * finished exactly once. HMAC state holds one buffer that carries the padded key and later the
 * inner digest, so the outer hash runs over one contiguous block. PBKDF2 takes a fast path with
 * precomputed SHA-1 pad states when the PRF is one of the HMAC-SHA-1 classes, and otherwise runs a
 * full keyed hash per round.
 */
#include "lib/crypto/cryptoHash.h"

#include <cstdlib>
#include <cstring>
#include <new>
#include <optional>

#include "lib/crypto/cryptoCpu.h"
#include "lib/crypto/cryptoRandom.h"
#include "lib/crypto/sha1Ni.h"
#include "lib/misc/sha1.h"
#include "lib/public/memwipe.h"
#include "lib/log/log.h"
#include "os/byteOrder.h"

// ---- SHA-1 classes ---------------------------------------------------------

namespace {

// Finalizes into a full 20-byte local digest, then copies only the first outSize bytes: 20 for
// "SHA-1", 16 for "SHA-1-128". With out nullptr the digest is discarded but the state is still
// freed.
void Sha1HashFinish(CryptoHashContext *ctx, uint8_t *out, size_t outSize) {
  auto *st = static_cast<rvx::SHA1_CTX *>(ctx->state);
  uint8_t digest[rvx::kSha1DigestSize];
  rvx::SHA1FinalWith(rvx::Sha1_BlocksFunc(), digest, st);  // also zeroes the context
  if (out != nullptr) {
    memcpy(out, digest, outSize);
  }
  Mem_Wipe(digest, sizeof digest);
  delete st;
  ctx->state = nullptr;
}

}  // namespace

CryptoResult Sha1Hash_Init(CryptoHashContext *ctx) {
  // Allocated with nothrow so running out of memory is reported as kCryptoMem rather than thrown.
  auto *st = new (std::nothrow) rvx::SHA1_CTX;
  if (st == nullptr) {
    return kCryptoMem;
  }
  rvx::SHA1Init(st);
  ctx->state = st;
  return kCryptoSuccess;
}

void Sha1Hash_Update(CryptoHashContext *ctx, const uint8_t *data, size_t size) {
  rvx::SHA1UpdateWith(rvx::Sha1_BlocksFunc(), static_cast<rvx::SHA1_CTX *>(ctx->state), data, size);
}

void Sha1Hash_Final(CryptoHashContext *ctx, uint8_t *out) { Sha1HashFinish(ctx, out, 20); }

void Sha1Hash_Final128(CryptoHashContext *ctx, uint8_t *out) { Sha1HashFinish(ctx, out, 16); }

// Block size 64 and digest 20; the 128 form shares init and update and differs only in its final
// step, which keeps the first 16 bytes.
constexpr CryptoHashClass kCryptoHashSha1 = {"SHA-1", 64, 20, Sha1Hash_Init, Sha1Hash_Update,
                                             Sha1Hash_Final};
constexpr CryptoHashClass kCryptoHashSha1_128 = {"SHA-1-128", 64, 16, Sha1Hash_Init,
                                                 Sha1Hash_Update, Sha1Hash_Final128};

// ---- Hash contexts ------------------------------------------------------------

CryptoHashContext *CryptoHash_Start(const CryptoHashClass *cls) {
  // The state starts as nullptr and is filled by the class's init; when init fails, only the
  // context record is deleted.
  auto *ctx = new (std::nothrow) CryptoHashContext{cls, nullptr};
  if (ctx == nullptr) {
    return nullptr;
  }
  if (cls->init(ctx) != kCryptoSuccess) {
    delete ctx;
    return nullptr;
  }
  return ctx;
}

void CryptoHash_Process(CryptoHashContext *ctx, const void *data, size_t size) {
  // Skipping size 0 lets callers pass a null data pointer for empty input.
  if (size != 0) {
    ctx->cls->update(ctx, static_cast<const uint8_t *>(data), size);
  }
}

CryptoResult CryptoHash_Finish(CryptoHashContext *ctx, uint8_t *out, size_t outSize) {
  if (ctx == nullptr) {
    return kCryptoInvalid;
  }
  const CryptoHashClass *cls = ctx->cls;
  CryptoResult r = kCryptoSuccess;
  // On a size mismatch out is dropped, so final still runs and releases the state but writes
  // nothing. For example, "SHA-1-128" finished with outSize 20 gives kCryptoBuffer and leaves the
  // buffer untouched.
  if (outSize != cls->outputSize) {
    if (out != nullptr) {
      Log_Info("hash outputs %u bytes but buffer is %zu bytes\n", cls->outputSize, outSize);
    }
    out = nullptr;
    r = kCryptoBuffer;
  }
  cls->final(ctx, out);
  // The record holds the class and state pointers; it is wiped before delete like every other
  // piece of this layer.
  Mem_Wipe(ctx, sizeof *ctx);
  delete ctx;
  return r;
}

CryptoResult CryptoHash_Compute(const CryptoHashClass *cls, const void *data, size_t size,
                                uint8_t *out, size_t outSize) {
  CryptoHashContext *ctx = CryptoHash_Start(cls);
  if (ctx == nullptr) {
    return kCryptoMem;
  }
  CryptoHash_Process(ctx, data, size);
  return CryptoHash_Finish(ctx, out, outSize);
}

// ---- HMAC ----------------------------------------------------------------------

namespace {

// For SHA-1, pad is 64 + 20 = 84 bytes: the first blockSize bytes hold the key XOR pad, and the
// last outputSize bytes receive the inner digest at the final step.
struct HmacState {
  const CryptoHashClass *hash;
  CryptoHashContext *inner;
  // The padded key (block size), later followed by the inner digest.
  uint8_t *pad;
  size_t padSize;
};

// Shared by the set-up failure paths and HmacFinal; an inner hash still present is finished with a
// nullptr output so its state is released.
void HmacRelease(HmacState *st) {
  if (st->inner != nullptr) {
    CryptoHash_Finish(st->inner, nullptr, st->hash->outputSize);
  }
  Mem_WipeFree(st->pad, st->padSize);
  Mem_Wipe(st, sizeof *st);
  delete st;
}

// Finishes the MAC into out (nullptr discards it) and frees the state.
CryptoResult HmacFinal(CryptoKeyedHashContext *ctx, uint8_t *out) {
  auto *st = static_cast<HmacState *>(ctx->state);
  // The state is detached from the context first, so the context never points at freed memory.
  ctx->state = nullptr;
  CryptoResult r = kCryptoSuccess;
  if (out != nullptr) {
    size_t b = st->hash->blockSize;
    size_t l = st->hash->outputSize;
    // The inner digest lands directly after the outer pad. inner is cleared because Finish has
    // already freed it, so HmacRelease will not finish it a second time.
    r = CryptoHash_Finish(st->inner, st->pad + b, l);
    st->inner = nullptr;
    if (r == kCryptoSuccess) {
      // The outer hash H(opad || inner digest) is done in one call over the b + l contiguous
      // bytes.
      r = CryptoHash_Compute(st->hash, st->pad, b + l, out, l);
    }
  }
  HmacRelease(st);
  return r;
}

}  // namespace

CryptoResult CryptoKeyedHash_Compute(CryptoKeyedHashContext *ctx, const CryptoHashClass *hash,
                                     const uint8_t *key, size_t keySize) {
  size_t b = hash->blockSize;
  size_t l = hash->outputSize;
  // A key longer than a block is replaced by its l-byte digest inside the first b pad bytes, so l
  // must not exceed b.
  if (b < l) {
    Log_Info("output size (%zu bytes) greater than block size (%zu bytes)\n", l, b);
    return kCryptoFailed;
  }
  // padSize is set before the allocation so HmacRelease wipes the right length on every failure
  // path.
  auto *st = new (std::nothrow) HmacState{hash, nullptr, nullptr, b + l};
  if (st == nullptr) {
    return kCryptoMem;
  }
  st->inner = CryptoHash_Start(hash);
  // calloc zero-fills, which supplies the zero padding of a key shorter than the block.
  st->pad = static_cast<uint8_t *>(calloc(1, b + l));
  if (st->inner == nullptr || st->pad == nullptr) {
    HmacRelease(st);
    return kCryptoMem;
  }
  // Example with SHA-1: a 100-byte key becomes its 20-byte digest followed by 44 zero bytes.
  if (keySize > b) {
    // A key longer than a block is replaced by its digest.
    CryptoResult r = CryptoHash_Compute(hash, key, keySize, st->pad, l);
    if (r != kCryptoSuccess) {
      HmacRelease(st);
      return r;
    }
  } else if (keySize != 0) {
    memcpy(st->pad, key, keySize);
  }
  for (size_t i = 0; i < b; i++) st->pad[i] ^= 0x36;
  CryptoHash_Process(st->inner, st->pad, b);
  // 0x36 ^ 0x6A = 0x5C: the outer pad, kept for the final step.
  for (size_t i = 0; i < b; i++) st->pad[i] ^= 0x6A;
  // ctx->state is set only on success; on failure the caller deletes the context without touching
  // the state.
  ctx->state = st;
  return kCryptoSuccess;
}

// Both HMAC-SHA-1 classes share this init: the generic HMAC over the full 20-byte SHA-1 class.
CryptoResult HmacSha1_Init(CryptoKeyedHashContext *ctx, const uint8_t *key, size_t keySize) {
  return CryptoKeyedHash_Compute(ctx, &kCryptoHashSha1, key, keySize);
}

void HmacSha1_Update(CryptoKeyedHashContext *ctx, const uint8_t *data, size_t size) {
  CryptoHash_Process(static_cast<HmacState *>(ctx->state)->inner, data, size);
}

CryptoResult HmacSha1_Final(CryptoKeyedHashContext *ctx, uint8_t *out) {
  return HmacFinal(ctx, out);
}

CryptoResult HmacSha1_Final128(CryptoKeyedHashContext *ctx, uint8_t *out) {
  // Without an output buffer it only releases the state.
  if (out == nullptr) {
    return HmacFinal(ctx, nullptr);
  }
  // The full 20-byte MAC is computed and only its first 16 bytes are kept, so HMAC-SHA-1-128
  // equals the leading 16 bytes of HMAC-SHA-1 under the same key.
  uint8_t full[rvx::kSha1DigestSize];
  CryptoResult r = HmacFinal(ctx, full);
  if (r == kCryptoSuccess) {
    memcpy(out, full, 16);
  }
  Mem_Wipe(full, sizeof full);
  return r;
}

constexpr CryptoKeyedHashClass kCryptoKeyedHashHmacSha1 = {"HMAC-SHA-1", 20, HmacSha1_Init,
                                                           HmacSha1_Update, HmacSha1_Final};
constexpr CryptoKeyedHashClass kCryptoKeyedHashHmacSha1_128 = {
    "HMAC-SHA-1-128", 16, HmacSha1_Init, HmacSha1_Update, HmacSha1_Final128};

namespace {
// These tables hold the only names the two FromString look-ups can resolve.
constexpr const CryptoKeyedHashClass *kKeyedHashTable[] = {&kCryptoKeyedHashHmacSha1,
                                                           &kCryptoKeyedHashHmacSha1_128};
constexpr const CryptoPass2KeyClass *kPass2KeyTable[] = {&kCryptoPass2KeyPbkdf2HmacSha1};

template <typename Class, size_t N>
CryptoResult CryptoFindByName(const Class *const (&table)[N], const char *name,
                              const Class **cls) {
  *cls = nullptr;
  // *cls is cleared first, so a nullptr name or an unknown name leaves it nullptr with
  // kCryptoAlgorithm.
  if (name != nullptr) {
    for (const Class *c : table) {
      if (strcmp(c->name, name) == 0) {
        *cls = c;
        return kCryptoSuccess;
      }
    }
  }
  return kCryptoAlgorithm;
}
}  // namespace

// ---- Keyed-hash contexts ---------------------------------------------------------

CryptoKeyedHashContext *CryptoKeyedHash_Start(const CryptoKeyedHashClass *cls,
                                              const uint8_t *key, size_t keySize) {
  auto *ctx = new (std::nothrow) CryptoKeyedHashContext{cls, nullptr};
  if (ctx == nullptr) {
    return nullptr;
  }
  if (cls->init(ctx, key, keySize) != kCryptoSuccess) {
    delete ctx;
    return nullptr;
  }
  return ctx;
}

void CryptoKeyedHash_Process(CryptoKeyedHashContext *ctx, const void *data, size_t size) {
  if (size != 0) {
    ctx->cls->update(ctx, static_cast<const uint8_t *>(data), size);
  }
}

CryptoResult CryptoKeyedHash_Finish(CryptoKeyedHashContext *ctx, uint8_t *out,
                                    size_t outSize) {
  if (ctx == nullptr) {
    return kCryptoInvalid;
  }
  const CryptoKeyedHashClass *cls = ctx->cls;
  CryptoResult r;
  // On a size mismatch the class's own final result is ignored; it runs only to release the state,
  // and the answer is kCryptoBuffer.
  if (outSize != cls->outputSize) {
    if (out != nullptr) {
      Log_Info("keyedHash outputs %u bytes but buffer is %zu bytes\n", cls->outputSize,
               outSize);
    }
    cls->final(ctx, nullptr);
    r = kCryptoBuffer;
  } else {
    r = cls->final(ctx, out);
  }
  Mem_Wipe(ctx, sizeof *ctx);
  delete ctx;
  return r;
}

CryptoResult CryptoKeyedHash_ComputeBuffer(const CryptoKeyedHashClass *cls, const uint8_t *key,
                                           size_t keySize, const void *data, size_t size,
                                           uint8_t *out, size_t outSize) {
  CryptoKeyedHashContext *ctx = CryptoKeyedHash_Start(cls, key, keySize);
  if (ctx == nullptr) {
    return kCryptoMem;
  }
  CryptoKeyedHash_Process(ctx, data, size);
  return CryptoKeyedHash_Finish(ctx, out, outSize);
}

CryptoResult CryptoKeyedHash_FromString(const char *name, const CryptoKeyedHashClass **cls) {
  return CryptoFindByName(kKeyedHashTable, name, cls);
}

// Size 0 compares equal.
bool Crypto_ConstantTimeEqual(const void *a, const void *b, size_t size) {
  const auto *pa = static_cast<const uint8_t *>(a);
  const auto *pb = static_cast<const uint8_t *>(b);
  // Every byte is looked at whatever came before; volatile keeps the
  // compiler from turning the loop into an early exit.
  volatile uint8_t diff = 0;
  for (size_t i = 0; i < size; i++) {
    // Each XOR is nonzero only where the bytes differ, and OR-ing keeps any such bit, so diff ends
    // at zero only if every byte matches.
    diff = diff | (pa[i] ^ pb[i]);
  }
  return diff == 0;
}

// ---- PBKDF2 -----------------------------------------------------------------------

namespace {

// Block index (1-based) of the derived key into t (outputSize bytes). mac(data,
// size, out) is the PRF keyed with the password; chain(u, t, n) runs the n
// further rounds from U1 in u, XORing each U into t. buf holds at least
// saltSize + 4 bytes, u outputSize bytes.
template <typename Mac, typename Chain>
CryptoResult PBKDF2Block(const Mac &mac, const Chain &chain, size_t l, int32_t rounds,
                         const uint8_t *salt, size_t saltSize, uint32_t index, uint8_t *buf,
                         uint8_t *u, uint8_t *t) {
  // buf becomes salt || INT32_BE(index), the input of U1. With 1000 rounds, chain then runs 999
  // more MACs; with one round t is just U1.
  if (saltSize != 0) {
    memcpy(buf, salt, saltSize);
  }
  Endian_StoreBE32(buf + saltSize, index);
  CryptoResult r = mac(buf, saltSize + 4, u);
  if (r != kCryptoSuccess) {
    return r;
  }
  memcpy(t, u, l);
  return chain(u, t, rounds - 1);
}

// HMAC-SHA-1 with both padded keys absorbed once. PBKDF2 runs the MAC once
// per round under one key; redoing the pads every time would double the
// compressions (and allocate for each).
class HmacSha1Pads {
 public:
  // Prepares the key as CryptoKeyedHash_Compute does (a long key is digested, a short one
  // zero-padded), but keeps the SHA-1 states after absorbing each 64-byte padded block instead of
  // the pads themselves.
  HmacSha1Pads(const uint8_t *key, size_t keySize) {
    const rvx::SHA1BlocksFunc compress = rvx::Sha1_BlocksFunc();
    uint8_t block[rvx::kSha1BlockSize] = {};
    if (keySize > sizeof block) {
      rvx::SHA1_CTX c;
      rvx::SHA1Init(&c);
      rvx::SHA1UpdateWith(compress, &c, key, keySize);
      rvx::SHA1FinalWith(compress, block, &c);
    } else if (keySize != 0) {
      memcpy(block, key, keySize);
    }
    for (auto &b : block) b ^= 0x36;
    rvx::SHA1Init(&inner_);
    rvx::SHA1UpdateWith(compress, &inner_, block, sizeof block);
    for (auto &b : block) b ^= 0x6A;
    rvx::SHA1Init(&outer_);
    rvx::SHA1UpdateWith(compress, &outer_, block, sizeof block);
    Mem_Wipe(block, sizeof block);
  }
  ~HmacSha1Pads() {
    Mem_Wipe(&inner_, sizeof inner_);
    Mem_Wipe(&outer_, sizeof outer_);
  }
  HmacSha1Pads(const HmacSha1Pads &) = delete;
  HmacSha1Pads &operator=(const HmacSha1Pads &) = delete;

  // The first outSize (at most 20) bytes of the MAC of data.
  void Mac(const uint8_t *data, size_t size, uint8_t *out, size_t outSize) const {
    const rvx::SHA1BlocksFunc compress = rvx::Sha1_BlocksFunc();
    uint8_t digest[rvx::kSha1DigestSize];
    // Starting from copies of the stored states skips the two pad compressions on every call. data
    // is fully absorbed before out is written, so out may be the same buffer as data, as the
    // generic chain loop relies on.
    rvx::SHA1_CTX c = inner_;
    rvx::SHA1UpdateWith(compress, &c, data, size);
    rvx::SHA1FinalWith(compress, digest, &c);
    c = outer_;
    rvx::SHA1UpdateWith(compress, &c, digest, sizeof digest);
    rvx::SHA1FinalWith(compress, digest, &c);
    memcpy(out, digest, outSize);
    Mem_Wipe(digest, sizeof digest);
  }

  // PBKDF2's inner loop: rounds more MACs, each of the previous one (its
  // first size bytes, 16 or 20), each XORed into t. A MAC of at most 20
  // bytes fits in one block after either pad, so each round is exactly two
  // compressions, run here on words with the padding laid out once instead
  // of through the general update and final steps.
  void Chain(uint8_t *u, uint8_t *t, size_t size, int32_t rounds) const {
    // n is 5 words for a 20-byte MAC and 4 for a 16-byte one; the zeroed fifth word is then
    // unused.
    const size_t n = size / 4;
    uint32_t uw[5] = {};
    uint32_t tw[5] = {};
    uint32_t st[5];
    uint32_t w[16];
    for (size_t i = 0; i < n; i++) {
      uw[i] = Endian_LoadBE32(u + 4 * i);
      tw[i] = Endian_LoadBE32(t + 4 * i);
    }
    // The portable transform uses w as its schedule; the instructions
    // leave it as it is. Either way it is rebuilt before each use.
    void (*transform)(uint32_t[5], uint32_t[16]) =
        rvx::CryptoCpu_UseShaInstructions()
            ? +[](uint32_t state[5], uint32_t words[16]) { rvx::Sha1Ni_TransformWords(state, words); }
            : rvx::SHA1TransformInPlace;
    // Each round compresses the U words after the inner pad state, then the whole 20-byte inner
    // digest after the outer pad state, even when the MAC is truncated to 16 bytes.
    for (int32_t j = 0; j < rounds; j++) {
      memcpy(st, inner_.state, sizeof st);
      PadBlock(w, uw, n);
      transform(st, w);
      // The outer block must be built from st before st is reset to the outer state on the next
      // line.
      PadBlock(w, st, rvx::kSha1DigestSize / 4);
      memcpy(st, outer_.state, sizeof st);
      transform(st, w);
      // Only the first n words of the outer digest become the next U and are XORed into T, which
      // matches the truncation done by the 128 form.
      for (size_t i = 0; i < n; i++) {
        uw[i] = st[i];
        tw[i] ^= st[i];
      }
    }
    // Writing back big-endian gives u and t the same bytes the generic path would produce.
    for (size_t i = 0; i < n; i++) {
      Endian_StoreBE32(u + 4 * i, uw[i]);
      Endian_StoreBE32(t + 4 * i, tw[i]);
    }
    Mem_Wipe(uw, sizeof uw);
    Mem_Wipe(tw, sizeof tw);
    Mem_Wipe(st, sizeof st);
    Mem_Wipe(w, sizeof w);
  }

 private:
  // The last block of a message of n words that follows one 64-byte pad
  // block: the words, the 0x80 marker, zeros and the length in bits.
  static void PadBlock(uint32_t w[16], const uint32_t *words, size_t n) {
    // Example n = 5: w[0..4] are the words, w[5] = 0x80000000, w[6..14] = 0 and w[15] = (64 + 20)
    // * 8 = 672 bits. For n = 4 the length word is 640.
    for (size_t i = 0; i < n; i++) w[i] = words[i];
    w[n] = 0x80000000;
    for (size_t i = n + 1; i < 15; i++) w[i] = 0;
    w[15] = static_cast<uint32_t>((rvx::kSha1BlockSize + 4 * n) * 8);
  }

  rvx::SHA1_CTX inner_;
  rvx::SHA1_CTX outer_;
};

// The two HMAC-SHA-1 classes (or a class made of their operations with the
// matching output size): the ones HmacSha1Pads computes exactly.
bool IsHmacSha1(const CryptoKeyedHashClass *prf) {
  // Output size and final operation must pair up, so any other mix of these operations goes
  // through the generic keyed-hash path.
  return prf->init == HmacSha1_Init && prf->update == HmacSha1_Update &&
         ((prf->final == HmacSha1_Final && prf->outputSize == rvx::kSha1DigestSize) ||
          (prf->final == HmacSha1_Final128 && prf->outputSize == 16));
}

}  // namespace

CryptoResult PBKDF2(const CryptoKeyedHashClass *prf, int32_t rounds, const uint8_t *password,
                    size_t passwordSize, const uint8_t *salt, size_t saltSize, uint8_t *out,
                    size_t outSize) {
  // Both round limits are checked before allocating or hashing, and out is wiped on every failure.
  if (rounds < 1) {
    Log_Info("PBKDF2: at least one round required (%d requested)\n", rounds);
    Mem_Wipe(out, outSize);
    return kCryptoFailed;
  }
  if (rounds > kCryptoPbkdf2MaxRounds) {
    Log_Info("PBKDF2: at most %d rounds allowed (%d requested)\n", kCryptoPbkdf2MaxRounds,
             rounds);
    Mem_Wipe(out, outSize);
    return kCryptoFailed;
  }
  size_t l = prf->outputSize;
  // The block index is 32 bits (RFC 2898: at most 2^32 - 1 blocks).
  if (l == 0 || (outSize != 0 && (outSize - 1) / l >= UINT32_MAX) ||
      saltSize > SIZE_MAX - 4 - 2 * l) {
    Mem_Wipe(out, outSize);
    return kCryptoBuffer;
  }
  // scratch is laid out as buf, then u (l bytes), then t (l bytes). With an 8-byte salt and l =
  // 20, buf is 20 bytes and scratch is 60.
  size_t bufSize = saltSize + 4 > l ? saltSize + 4 : l;
  size_t scratchSize = bufSize + 2 * l;
  auto *scratch = static_cast<uint8_t *>(malloc(scratchSize));
  if (scratch == nullptr) {
    Mem_Wipe(out, outSize);
    return kCryptoMem;
  }
  uint8_t *buf = scratch;
  uint8_t *u = scratch + bufSize;
  uint8_t *t = u + l;

  // The pads are built once from the password; the optional's destructor wipes their states when
  // PBKDF2 returns.
  std::optional<HmacSha1Pads> pads;
  if (IsHmacSha1(prf)) {
    pads.emplace(password, passwordSize);
  }
  auto mac = [&](const uint8_t *data, size_t size, uint8_t *macOut) -> CryptoResult {
    if (pads) {
      pads->Mac(data, size, macOut, l);
      return kCryptoSuccess;
    }
    // The generic path rebuilds a full HMAC context for every call.
    return CryptoKeyedHash_ComputeBuffer(prf, password, passwordSize, data, size, macOut, l);
  };
  auto chain = [&](uint8_t *uj, uint8_t *tj, int32_t more) -> CryptoResult {
    if (pads) {
      pads->Chain(uj, tj, l, more);
      return kCryptoSuccess;
    }
    for (int32_t j = 0; j < more; j++) {
      // The MAC reads all of u before it writes u.
      CryptoResult r = mac(uj, l, uj);
      if (r != kCryptoSuccess) {
        return r;
      }
      for (size_t k = 0; k < l; k++) tj[k] ^= uj[k];
    }
    return kCryptoSuccess;
  };

  CryptoResult r = kCryptoSuccess;
  size_t done = 0;
  // Blocks are numbered from 1 and the last one is cut short. A 32-byte output with l = 20 takes
  // 20 bytes of block 1 and 12 of block 2.
  for (uint32_t index = 1; done < outSize; index++) {
    r = PBKDF2Block(mac, chain, l, rounds, salt, saltSize, index, buf, u, t);
    if (r != kCryptoSuccess) {
      break;
    }
    size_t n = outSize - done < l ? outSize - done : l;
    memcpy(out + done, t, n);
    done += n;
  }
  // scratch holds U and T, so it is wiped whatever the result.
  Mem_WipeFree(scratch, scratchSize);
  if (r != kCryptoSuccess) {
    Mem_Wipe(out, outSize);
  }
  return r;
}

// The class argument is unused; derivation always uses full 20-byte HMAC-SHA-1.
CryptoResult PBKDF2_HmacSha1(const CryptoPass2KeyClass *, int32_t rounds,
                             const uint8_t *password, size_t passwordSize, const uint8_t *salt,
                             size_t saltSize, uint8_t *out, size_t outSize) {
  return PBKDF2(&kCryptoKeyedHashHmacSha1, rounds, password, passwordSize, salt, saltSize, out,
                outSize);
}

constexpr CryptoPass2KeyClass kCryptoPass2KeyPbkdf2HmacSha1 = {"PBKDF2-HMAC-SHA-1",
                                                               PBKDF2_HmacSha1};

CryptoResult CryptoPass2Key_FromString(const char *name, const CryptoPass2KeyClass **cls) {
  return CryptoFindByName(kPass2KeyTable, name, cls);
}

CryptoResult CryptoPass2Key_Compute(const CryptoPass2KeyClass *cls, const CryptoCipher *cipher,
                                    int32_t rounds, const uint8_t *password,
                                    size_t passwordSize, uint8_t **salt, size_t *saltSize,
                                    uint8_t **keyBytes, size_t *keySize) {
  *keyBytes = nullptr;
  *keySize = 0;
  // madeSalt records that this call owns the salt, so a failure frees only a salt made here and
  // leaves a caller's salt alone.
  bool madeSalt = false;
  if (*salt == nullptr) {
    auto *s = static_cast<uint8_t *>(malloc(kCryptoPass2KeySaltSize));
    if (s == nullptr) {
      return kCryptoMem;
    }
    CryptoResult r = CryptoRandom_GetBytes(s, kCryptoPass2KeySaltSize);
    if (r != kCryptoSuccess) {
      free(s);
      return r;
    }
    *salt = s;
    *saltSize = kCryptoPass2KeySaltSize;
    madeSalt = true;
  }
  // The key length comes from the cipher; a 16-byte key with PBKDF2-HMAC-SHA-1 needs a single
  // 20-byte block.
  size_t size = cipher->keySize;
  auto *bytes = static_cast<uint8_t *>(malloc(size));
  CryptoResult r;
  if (bytes == nullptr) {
    r = kCryptoMem;
  } else if (rounds < 1) {
    Log_Info("CryptoPass2Key_Compute: at least one round required (%d requested)\n", rounds);
    r = kCryptoFailed;
  } else {
    r = cls->derive(cls, rounds, password, passwordSize, *salt, *saltSize, bytes, size);
  }
  if (r != kCryptoSuccess) {
    if (madeSalt) {
      Mem_WipeFree(*salt, *saltSize);
      *salt = nullptr;
      *saltSize = 0;
    }
    Mem_WipeFree(bytes, size);
    return r;
  }
  *keyBytes = bytes;
  *keySize = size;
  return kCryptoSuccess;
}
