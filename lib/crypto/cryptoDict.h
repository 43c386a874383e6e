// The crypto dictionary: the small name=value text in which the cryptography
// layer writes what it exports (key exports, password-wrapped data, the
// key-derivation parameters of passphrase locators, a disk's data-key list),
// and password wrapping, which seals bytes under a password and carries the
// derivation parameters with the result in one such text.
//
// Text form: pairs "name=value" separated by ':' (or '\n' / '\r' on
// reading); in names and values every byte below 0x20 or above 0x7E and the
// bytes '%', ':' and '=' are written as '%' and two lower-case hex digits.
#pragma once

#include <cstdint>

#include "lib/crypto/cryptoTypes.h"

struct CryptoDictPair {
  CryptoDictPair *next;
  char *name;   // owned
  char *value;  // owned
};

// Pairs in insertion order; a name occurs at most once (compared exactly).
struct CryptoDict {
  uint8_t error;  // sticky: set by the first failed store
  CryptoDictPair *first;
};

// What CryptoDict_Get answers for an absent name: one shared empty text, told
// apart from a stored empty value by its address (CryptoDict_IsMissing).
extern const char kCryptoDictMissing[];
inline bool CryptoDict_IsMissing(const char *value) { return value == kCryptoDictMissing; }

CryptoResult CryptoDict_Create(CryptoDict **dict);
// Wipes and frees every name, value and pair; nullptr is ignored.
void CryptoDict_Free(CryptoDict *dict);

const char *CryptoDict_Get(const CryptoDict *dict, const char *name);
// The value decoded from base-64 into a new buffer (malloc; the caller wipes
// and frees): kCryptoName when absent, kCryptoFailed when it does not decode.
CryptoResult CryptoDict_GetBase64(const CryptoDict *dict, const char *name, uint8_t **bytes,
                                  uint32_t *size);
// The value as an unsigned 32-bit number in C notation (decimal, 0x hex,
// leading 0 octal). The whole value must be digits of that notation: no
// sign, no white space, nothing after, no overflow -- else kCryptoFailed and
// 0; kCryptoName and 0 when absent.
CryptoResult CryptoDict_GetNumber(const CryptoDict *dict, const char *name, uint32_t *number);
// A key-derivation round count: plain decimal or 0x hex only (a leading 0
// is refused rather than read as octal), 1 to kCryptoPbkdf2MaxRounds. A count
// outside that fails here, before any derivation work (kCryptoFailed).
CryptoResult CryptoDict_GetRounds(const CryptoDict *dict, const char *name, int32_t *rounds);

// Stores copies. An existing name keeps its place and takes the new value;
// a new name goes last. On allocation failure the error flag is set and the
// result is kCryptoMem.
CryptoResult CryptoDict_Set(CryptoDict *dict, const char *name, const char *value);
// As CryptoDict_Set, taking ownership of name and value (malloc'ed) on
// success; on failure they stay the caller's.
CryptoResult CryptoDict_SetOwned(CryptoDict *dict, char *name, char *value);
CryptoResult CryptoDict_SetBase64(CryptoDict *dict, const char *name, const uint8_t *bytes,
                                  uint32_t size);
CryptoResult CryptoDict_SetNumber(CryptoDict *dict, const char *name, uint32_t number);
bool CryptoDict_HasError(const CryptoDict *dict);

// Parses length bytes of text (a NUL ends it early). On failure nothing is
// left behind.
CryptoResult CryptoDict_FromString(const char *text, uint32_t length, CryptoDict **dict);
// Writes the text: pairs joined by ':' (lines false) or each followed by '\n'.
CryptoResult CryptoDict_ToString(const CryptoDict *dict, bool lines, char **text,
                                 uint32_t *length);

// The steps behind FromString, and the escaping of one name or value.
CryptoResult CryptoDict_Parse(CryptoDict *dict, const char *text, uint32_t length);
CryptoResult CryptoDict_ParsePair(CryptoDict *dict, const char *piece, uint32_t length);
// Escaped size of size bytes; with out, writes them there (no terminator).
size_t CryptoDict_Escape(const char *in, size_t size, char *out);
// Unescapes size bytes into out (room for size + 1); returns the length
// written, out terminated.
size_t CryptoDict_Unescape(const char *in, size_t size, char *out);

// ---- Password wrapping ------------------------------------------------------

// Rounds of the key derivation of every wrapped text this library writes.
inline constexpr int32_t kCryptoPasswordWrapRounds = 1000;

// Seals size bytes under the password: an AES-128 key derived with
// PBKDF2-HMAC-SHA-1 (1000 rounds, a new 8-byte salt) encrypts them with
// MAC, and the text records type, pass2key, cipher, rounds, salt, mac, data.
CryptoResult Crypto_PasswordWrapData(const char *password, uint32_t passwordLength,
                                     const uint8_t *data, uint32_t size, char **text,
                                     uint32_t *length);
// The data back (malloc; the caller wipes and frees). A wrong password, or
// data that fails its MAC, is kCryptoBadPass.
CryptoResult Crypto_PasswordUnwrapData(const char *password, uint32_t passwordLength,
                                       const char *text, uint32_t length, uint8_t **data,
                                       uint32_t *size);
