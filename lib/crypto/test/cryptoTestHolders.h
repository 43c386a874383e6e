// Owners for what the key and dictionary operations hand back, so a test
// frees them on every path (the sanitizer build checks that nothing leaks).
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "lib/crypto/cryptoDict.h"
#include "lib/crypto/cryptoKey.h"
#include "test/support/hex.h"

namespace rvxtest {

// One reference to a key.
class KeyHolder {
 public:
  KeyHolder() = default;
  explicit KeyHolder(CryptoKey *key) : key(key) {}
  ~KeyHolder() { CryptoKey_Free(key); }
  KeyHolder(const KeyHolder &) = delete;
  KeyHolder &operator=(const KeyHolder &) = delete;
  CryptoKey *operator->() const { return key; }
  CryptoKey *get() const { return key; }

  CryptoKey *key = nullptr;
};

class DictHolder {
 public:
  DictHolder() = default;
  ~DictHolder() { CryptoDict_Free(dict); }
  DictHolder(const DictHolder &) = delete;
  DictHolder &operator=(const DictHolder &) = delete;
  CryptoDict *operator->() const { return dict; }

  CryptoDict *dict = nullptr;
};

// A key of the class from hex bytes (the test fails when it can't be made).
inline CryptoKey *MakeCipherKey(const CryptoCipher *cipher, const std::vector<uint8_t> &bytes) {
  CryptoKey *key = nullptr;
  EXPECT_EQ(CryptoKey_Create(cipher, bytes.data(), static_cast<uint32_t>(bytes.size()), &key),
            0u);
  return key;
}

inline CryptoKey *MakeCipherKey(const CryptoCipher *cipher, const std::string &hex) {
  return MakeCipherKey(cipher, FromHex(hex));
}

}  // namespace rvxtest
