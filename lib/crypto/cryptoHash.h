// Digests, keyed digests (MACs) and password-to-key derivation of the
// cryptography layer: SHA-1, HMAC-SHA-1 in a full and a 16-byte form, and
// PBKDF2 with HMAC-SHA-1. Each algorithm is a constant class record that
// callers find by the name stored in texts ("mac", "pass2key", the MAC name
// of pair locators).
#pragma once

#include <cstddef>
#include <cstdint>

#include "lib/crypto/cryptoTypes.h"

// ---- Hashes ---------------------------------------------------------------

struct CryptoHashContext;

struct CryptoHashClass {
  const char *name;
  uint32_t blockSize;   // bytes of one compression block
  uint32_t outputSize;  // digest bytes
  CryptoResult (*init)(CryptoHashContext *ctx);
  void (*update)(CryptoHashContext *ctx, const uint8_t *data, size_t size);
  // Writes the digest (out may be nullptr to discard it); wipes and frees
  // the state.
  void (*final)(CryptoHashContext *ctx, uint8_t *out);
};

struct CryptoHashContext {
  const CryptoHashClass *cls;
  void *state;
};

extern const CryptoHashClass kCryptoHashSha1;     // "SHA-1", 20 bytes
extern const CryptoHashClass kCryptoHashSha1_128;  // "SHA-1-128", first 16 bytes

// The class operations of the two SHA-1 classes.
CryptoResult Sha1Hash_Init(CryptoHashContext *ctx);
void Sha1Hash_Update(CryptoHashContext *ctx, const uint8_t *data, size_t size);
void Sha1Hash_Final(CryptoHashContext *ctx, uint8_t *out);
void Sha1Hash_Final128(CryptoHashContext *ctx, uint8_t *out);

// A new context after init; nullptr when allocation or init fails.
CryptoHashContext *CryptoHash_Start(const CryptoHashClass *cls);
// Feeds data (size 0 does nothing).
void CryptoHash_Process(CryptoHashContext *ctx, const void *data, size_t size);
// outSize must equal the class's output size: then the digest goes to out
// (nullptr discards it) and the result is 0. Otherwise the result is
// kCryptoBuffer, logged when out is given. The context is wiped and freed in
// every case.
CryptoResult CryptoHash_Finish(CryptoHashContext *ctx, uint8_t *out, size_t outSize);
// Start, Process, Finish; kCryptoMem when Start fails.
CryptoResult CryptoHash_Compute(const CryptoHashClass *cls, const void *data, size_t size,
                                uint8_t *out, size_t outSize);

// ---- Keyed hashes ----------------------------------------------------------

struct CryptoKeyedHashContext;

struct CryptoKeyedHashClass {
  const char *name;
  uint32_t outputSize;
  CryptoResult (*init)(CryptoKeyedHashContext *ctx, const uint8_t *key, size_t keySize);
  void (*update)(CryptoKeyedHashContext *ctx, const uint8_t *data, size_t size);
  // Writes the MAC (out may be nullptr to discard it); wipes and frees the
  // state.
  CryptoResult (*final)(CryptoKeyedHashContext *ctx, uint8_t *out);
};

struct CryptoKeyedHashContext {
  const CryptoKeyedHashClass *cls;
  void *state;
};

extern const CryptoKeyedHashClass kCryptoKeyedHashHmacSha1;     // "HMAC-SHA-1", 20 bytes
extern const CryptoKeyedHashClass kCryptoKeyedHashHmacSha1_128;  // "HMAC-SHA-1-128", 16

// The class operations of the two HMAC-SHA-1 classes.
CryptoResult HmacSha1_Init(CryptoKeyedHashContext *ctx, const uint8_t *key, size_t keySize);
void HmacSha1_Update(CryptoKeyedHashContext *ctx, const uint8_t *data, size_t size);
CryptoResult HmacSha1_Final(CryptoKeyedHashContext *ctx, uint8_t *out);
CryptoResult HmacSha1_Final128(CryptoKeyedHashContext *ctx, uint8_t *out);

// HMAC (RFC 2104) set-up over any hash class: the padded key and the
// started inner hash go into ctx->state. kCryptoFailed when the hash's
// output is longer than its block, kCryptoMem on allocation failure.
CryptoResult CryptoKeyedHash_Compute(CryptoKeyedHashContext *ctx, const CryptoHashClass *hash,
                                     const uint8_t *key, size_t keySize);

// A new context after init; nullptr on failure.
CryptoKeyedHashContext *CryptoKeyedHash_Start(const CryptoKeyedHashClass *cls,
                                              const uint8_t *key, size_t keySize);
void CryptoKeyedHash_Process(CryptoKeyedHashContext *ctx, const void *data, size_t size);
// As CryptoHash_Finish; otherwise the result is the class's final result.
CryptoResult CryptoKeyedHash_Finish(CryptoKeyedHashContext *ctx, uint8_t *out, size_t outSize);
// Start, Process, Finish; kCryptoMem when Start fails.
CryptoResult CryptoKeyedHash_ComputeBuffer(const CryptoKeyedHashClass *cls, const uint8_t *key,
                                           size_t keySize, const void *data, size_t size,
                                           uint8_t *out, size_t outSize);
// Exact, case-sensitive look-up; kCryptoAlgorithm and nullptr when absent.
CryptoResult CryptoKeyedHash_FromString(const char *name, const CryptoKeyedHashClass **cls);

// Compares two MACs (or any secrets) in time that depends only on size, so a
// forger learns nothing from how long a refusal takes.
bool Crypto_ConstantTimeEqual(const void *a, const void *b, size_t size);

// ---- Key derivation ---------------------------------------------------------

// The most PBKDF2 rounds anyone may ask for. Counts read from texts (wrapped
// data, key locators) are checked against it before any work is done, so a
// crafted text can't pin a CPU for hours.
constexpr int32_t kCryptoPbkdf2MaxRounds = 10000000;

struct CryptoPass2KeyClass {
  const char *name;
  CryptoResult (*derive)(const CryptoPass2KeyClass *cls, int32_t rounds,
                         const uint8_t *password, size_t passwordSize, const uint8_t *salt,
                         size_t saltSize, uint8_t *out, size_t outSize);
};

extern const CryptoPass2KeyClass kCryptoPass2KeyPbkdf2HmacSha1;  // "PBKDF2-HMAC-SHA-1"

// PBKDF2 (RFC 2898) with the keyed hash as pseudo-random function. rounds
// must be 1..kCryptoPbkdf2MaxRounds, else kCryptoFailed. On failure the
// output is wiped.
CryptoResult PBKDF2(const CryptoKeyedHashClass *prf, int32_t rounds, const uint8_t *password,
                    size_t passwordSize, const uint8_t *salt, size_t saltSize, uint8_t *out,
                    size_t outSize);
// PBKDF2 with "HMAC-SHA-1"; the derive operation of "PBKDF2-HMAC-SHA-1".
CryptoResult PBKDF2_HmacSha1(const CryptoPass2KeyClass *cls, int32_t rounds,
                             const uint8_t *password, size_t passwordSize, const uint8_t *salt,
                             size_t saltSize, uint8_t *out, size_t outSize);

// Exact, case-sensitive look-up; kCryptoAlgorithm and nullptr when absent.
CryptoResult CryptoPass2Key_FromString(const char *name, const CryptoPass2KeyClass **cls);

// Size of the salt made when the caller brings none.
constexpr size_t kCryptoPass2KeySaltSize = 8;

// Derives cipher->keySize bytes from the password. When *salt is nullptr an
// 8-byte random salt is made and handed back through *salt and *saltSize
// (malloc; the caller frees). *keyBytes is malloc'ed (the caller wipes and
// frees). On failure a salt made here is released (*salt nullptr,
// *saltSize 0) and *keyBytes is nullptr, *keySize 0.
CryptoResult CryptoPass2Key_Compute(const CryptoPass2KeyClass *cls, const CryptoCipher *cipher,
                                    int32_t rounds, const uint8_t *password,
                                    size_t passwordSize, uint8_t **salt, size_t *saltSize,
                                    uint8_t **keyBytes, size_t *keySize);

// CryptoPass2Key_Compute, then CryptoKey_Create of cipher from the derived
// bytes (wiped afterwards). Salt handling and failures as above, *key nullptr.
CryptoResult CryptoPass2Key_MakeKey(const CryptoPass2KeyClass *cls, const CryptoCipher *cipher,
                                    int32_t rounds, const uint8_t *password,
                                    size_t passwordSize, uint8_t **salt, size_t *saltSize,
                                    CryptoKey **key);
