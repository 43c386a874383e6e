// An AES key record set up by the class itself, for tests of the cipher
// without the key operations around it.
#pragma once

#include <cstdint>
#include <utility>
#include <vector>

#include "lib/crypto/aes.h"

namespace rvxtest {

class AesTestKey {
 public:
  AesTestKey(const CryptoCipher *cipher, std::vector<uint8_t> bytes) : bytes_(std::move(bytes)) {
    key_.refCount = 1;
    key_.cipher = cipher;
    key_.bytes = bytes_.data();
    key_.size = static_cast<uint32_t>(bytes_.size());
    key_.state = nullptr;
  }
  ~AesTestKey() { AESCipher_Cleanup(&key_); }
  AesTestKey(const AesTestKey &) = delete;
  AesTestKey &operator=(const AesTestKey &) = delete;

  CryptoResult Setup() { return key_.cipher->setupKey(&key_); }
  CryptoKey *get() { return &key_; }

 private:
  std::vector<uint8_t> bytes_;
  CryptoKey key_{};
};

}  // namespace rvxtest
