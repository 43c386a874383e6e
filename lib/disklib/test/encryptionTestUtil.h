// Data keys and callers' key lists for the tests of encrypted disks.
#pragma once

#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "lib/crypto/aes.h"
#include "lib/crypto/cryptoKey.h"
#include "lib/disklib/encryption.h"
#include "lib/keyLocator/keyLocator.h"
#include "lib/keyLocator/keySafe.h"
#include "test/support/hex.h"

namespace disklibtest {

// One reference to a data key.
class DataKeyHolder {
 public:
  DataKeyHolder() = default;
  explicit DataKeyHolder(EncryptionKey *key) : key(key) {}
  ~DataKeyHolder() { Encryption_KeyRelease(key); }
  DataKeyHolder(const DataKeyHolder &) = delete;
  DataKeyHolder &operator=(const DataKeyHolder &) = delete;
  EncryptionKey *get() const { return key; }

  EncryptionKey *key = nullptr;
};

class DataKeyListHolder {
 public:
  DataKeyListHolder() : list(Encryption_KeyListNew()) {}
  ~DataKeyListHolder() { Encryption_KeyListFree(list); }
  DataKeyListHolder(const DataKeyListHolder &) = delete;
  DataKeyListHolder &operator=(const DataKeyListHolder &) = delete;
  EncryptionKeyList *get() const { return list; }

  EncryptionKeyList *list;
};

// An AES data key from hex key bytes and a hex IV.
inline EncryptionKey *MakeDataKey(const std::string &keyHex, const std::string &ivHex,
                                  const CryptoCipher *cipher = &kCryptoCipherAes128) {
  std::vector<uint8_t> bytes = rvxtest::FromHex(keyHex);
  std::vector<uint8_t> ivBytes = rvxtest::FromHex(ivHex);
  CryptoKey *key = nullptr;
  EXPECT_EQ(CryptoKey_Create(cipher, bytes.data(), static_cast<uint32_t>(bytes.size()), &key), 0u);
  auto *iv = static_cast<uint8_t *>(malloc(ivBytes.size()));
  memcpy(iv, ivBytes.data(), ivBytes.size());
  return EncryptionKeyNew(key, iv, static_cast<uint32_t>(ivBytes.size()));
}

// The text of a key safe (consumed: the safe is freed).
inline std::string ExportAndFree(KeySafe *safe) {
  char *text = nullptr;
  uint32_t length = 0;
  EXPECT_EQ(KeySafe_Export(safe, &text, &length), 0u);
  KeySafe_Free(safe);
  std::string s(text != nullptr ? text : "", length);
  free(text);
  return s;
}

// A caller's key list of one AES-128 key named by a role locator, the way
// a host program hands its keys to the library.
class CallerKeys {
 public:
  explicit CallerKeys(const char *id = "owner",
                      const std::string &keyHex = "00112233445566778899aabbccddeeff") {
    EXPECT_EQ(KeyList_Create(&list_), 0u);
    Add(id, keyHex);
  }
  ~CallerKeys() { KeyList_Free(list_); }
  CallerKeys(const CallerKeys &) = delete;
  CallerKeys &operator=(const CallerKeys &) = delete;

  void Add(const char *id, const std::string &keyHex) {
    std::vector<uint8_t> bytes = rvxtest::FromHex(keyHex);
    CryptoKey *key = nullptr;
    ASSERT_EQ(CryptoKey_Create(&kCryptoCipherAes128, bytes.data(),
                               static_cast<uint32_t>(bytes.size()), &key),
              0u);
    KeyLocator *locator = nullptr;
    ASSERT_EQ(KeyLocator_Alloc(KEYLOCATOR_TYPE_ROLE, &locator), 0u);
    locator->indirect->id = strdup(id);
    locator->indirect->role = KEYLOCATOR_ROLE_ADMIN_IDENT;
    EXPECT_EQ(KeyList_Add(list_, locator, key, nullptr), 0u);
    KeyLocator_Free(locator);
    CryptoKey_Free(key);
  }
  KeyList *get() const { return list_; }

 private:
  KeyList *list_ = nullptr;
};

}  // namespace disklibtest
