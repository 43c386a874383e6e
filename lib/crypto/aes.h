// The AES block cipher (FIPS-197) behind the cipher classes "AES-128",
// "AES-192" and "AES-256": table-driven rounds, whole-block CBC and a counter
// mode at a byte offset.
#pragma once

#include <cstddef>
#include <cstdint>

#include "lib/crypto/cryptoTypes.h"

// The primitives sit in namespace rvx with hidden visibility: the host
// process may also carry OpenSSL (AES_encrypt and friends), and neither may
// bind to the other's symbols.
namespace rvx __attribute__((visibility("hidden"))) {

constexpr size_t kAesBlockSize = 16;
constexpr int kAesMaxRounds = 14;

// Expanded round keys (44, 52 or 60 words) and the round count; the same
// keys as bytes in the cipher's order, as the CPU's AES instructions take
// them.
struct AesSchedule {
  uint32_t roundKeys[4 * (kAesMaxRounds + 1)];
  int rounds;
  alignas(16) uint8_t roundKeyBytes[kAesBlockSize * (kAesMaxRounds + 1)];
};

// keyLength in bytes or in bits: 16/128, 24/192, 32/256. Any other value
// leaves the schedule untouched (callers check the size first).
void AES_EncryptKeySetup(const uint8_t *key, uint32_t keyLength, AesSchedule *schedule);
// The equivalent inverse-cipher schedule.
void AES_DecryptKeySetup(const uint8_t *key, uint32_t keyLength, AesSchedule *schedule);

// One block; in and out may be the same buffer.
void AES_EncryptBlock(const AesSchedule *schedule, const uint8_t in[16], uint8_t out[16]);
void AES_DecryptBlock(const AesSchedule *schedule, const uint8_t in[16], uint8_t out[16]);

// CBC over whole blocks; iv ends holding the last cipher block, so calls
// continue one stream. in and out may be the same buffer.
void AES_CBCEncrypt(const AesSchedule *schedule, const uint8_t *in, uint8_t *out,
                    size_t blocks, uint8_t iv[16]);
void AES_CBCDecrypt(const AesSchedule *schedule, const uint8_t *in, uint8_t *out,
                    size_t blocks, uint8_t iv[16]);

// Counter mode over whole blocks: block i is XORed with the encryption of
// the counter block holding number + i (bytes 0..7 the 64-bit number, low
// byte first; bytes 8..15 zero), number = counterHigh:counterLow.
void AES_CTRRun(const AesSchedule *schedule, const uint8_t *in, uint8_t *out, size_t blocks,
                uint32_t counterLow, uint32_t counterHigh);

// The cipher state of an AES key: both schedules in one heap block.
struct AesKeyState {
  AesSchedule encrypt;
  AesSchedule decrypt;
};

}  // namespace rvx

// The three cipher classes, for the cipher table.
extern const CryptoCipher kCryptoCipherAes128;  // "AES-128"
extern const CryptoCipher kCryptoCipherAes192;  // "AES-192"
extern const CryptoCipher kCryptoCipherAes256;  // "AES-256"

// Class operations (key is a CryptoKey of an AES class).
// kCryptoFailed with "can't use %u-bit key with %u-bit cipher" when the key's
// size is not the class's; kCryptoMem when the state can't be allocated.
CryptoResult AESCipher_SetupKey(CryptoKey *key);
// Random key bytes of the class's size (malloc; the caller wipes and frees).
CryptoResult AESCipher_GenerateKey(const CryptoCipher *cipher, uint8_t **bytes, uint32_t *size);
// Wipes and frees the state; a key without state is left alone.
void AESCipher_Cleanup(CryptoKey *key);
CryptoResult AESCipher_EncryptBlock(const CryptoKey *key, const uint8_t *in, uint8_t *out);
CryptoResult AESCipher_DecryptBlock(const CryptoKey *key, const uint8_t *in, uint8_t *out);
CryptoResult AESCipher_CBCEncrypt(const CryptoKey *key, const uint8_t *in, uint8_t *out,
                                  uint8_t *iv, uint32_t blocks);
CryptoResult AESCipher_CBCDecrypt(const CryptoKey *key, const uint8_t *in, uint8_t *out,
                                  uint8_t *iv, uint32_t blocks);
// Counter mode: encrypting and decrypting are the same. Any split of a byte
// range into calls at consecutive offsets gives the bytes of one call.
void AESCipher_CTR(const CryptoKey *key, uint64_t offset, const uint8_t *in, uint8_t *out,
                   size_t length);
