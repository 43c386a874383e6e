// The records every part of the cryptography layer shares: result codes,
// cipher classes and keys. The operations on keys (create, free, CBC,
// padding, encrypt-with-MAC, export and import) live with the keys; this
// header only fixes the shapes, so the AES classes and the key-derivation
// code can be built and used on their own.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>

// Result of every cryptographic operation (0 = success). The numbers are
// stored and compared by callers; never renumber.
using CryptoResult = uint32_t;

enum : CryptoResult {
  kCryptoSuccess = 0,    // msg.crypto.success
  kCryptoFailed = 1,     // msg.crypto.failed
  kCryptoAlgorithm = 2,  // msg.crypto.algorithm
  kCryptoBuffer = 3,     // msg.crypto.buffer
  kCryptoInvalid = 4,    // msg.crypto.invalid
  kCryptoRandom = 5,     // msg.crypto.random
  kCryptoMem = 6,        // msg.crypto.mem
  kCryptoPassword = 7,   // msg.crypto.password
  kCryptoBadPass = 8,    // msg.crypto.badPass
  kCryptoIo = 9,         // msg.crypto.io
  kCryptoUnknown = 10,   // msg.crypto.unknown
  kCryptoName = 11,      // msg.crypto.name
  kCryptoNoCrypto = 12,  // msg.crypto.noCrypto
};

// Cipher kinds; symmetric is the only one that exists.
constexpr uint32_t kCryptoCipherSymmetric = 0;

struct CryptoKey;

// A cipher class: a constant record found by name, never made at run time.
// The optional operations may be nullptr: absent import/export select the
// generic text forms, absent CBC selects CBC built from the block operations.
struct CryptoCipher {
  const char *name;    // "AES-128", "AES-192", "AES-256"
  uint32_t kind;       // kCryptoCipherSymmetric
  uint32_t blockSize;  // bytes per block
  uint32_t keySize;    // key bytes
  // Builds key->state from key->bytes.
  CryptoResult (*setupKey)(CryptoKey *key);
  // Fresh random key bytes of keySize (malloc; the caller wipes and frees).
  CryptoResult (*generateKey)(const CryptoCipher *cipher, uint8_t **bytes, uint32_t *size);
  // Wipes and frees key->state.
  void (*cleanup)(CryptoKey *key);
  // One block; in and out may be the same buffer.
  CryptoResult (*encryptBlock)(const CryptoKey *key, const uint8_t *in, uint8_t *out);
  CryptoResult (*decryptBlock)(const CryptoKey *key, const uint8_t *in, uint8_t *out);
  // Optional: a class's own import and export text forms.
  CryptoResult (*importKey)(const char *text, uint32_t length, const char *password,
                            CryptoKey **key);
  CryptoResult (*exportKey)(const CryptoKey *key, const char *password, char **text,
                            uint32_t *length);
  // Optional: whole-block CBC; iv ends holding the last cipher block.
  CryptoResult (*cbcEncrypt)(const CryptoKey *key, const uint8_t *in, uint8_t *out,
                             uint8_t *iv, uint32_t blocks);
  CryptoResult (*cbcDecrypt)(const CryptoKey *key, const uint8_t *in, uint8_t *out,
                             uint8_t *iv, uint32_t blocks);
  // Optional: counter mode at a byte offset of an endless keystream.
  void (*ctr)(const CryptoKey *key, uint64_t offset, const uint8_t *in, uint8_t *out,
              size_t length);
};

// A key, shared by reference counting. bytes and size never change after
// creation; only refCount does, atomically, so one key may serve several
// threads at once.
struct CryptoKey {
  std::atomic<int32_t> refCount;
  const CryptoCipher *cipher;
  uint8_t *bytes;  // malloc copy, owned, wiped before it is freed
  uint32_t size;
  void *state;     // built by the class's setupKey
};

// Makes a key of cipher from size bytes (copied): refCount 1, then the
// class's setupKey. On failure *key is nullptr and nothing is left behind.
// Defined with the other key operations.
CryptoResult CryptoKey_Create(const CryptoCipher *cipher, const uint8_t *bytes, uint32_t size,
                              CryptoKey **key);
