// Key-safe texts from outside: import, export, and an unlock attempt with a
// fixed key and a passphrase, which must fail or succeed without harm.
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "lib/crypto/aes.h"
#include "lib/crypto/cryptoKey.h"
#include "lib/keyLocator/keySafe.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  if (size > 1 << 16) {
    return 0;
  }
  KeySafe *safe = nullptr;
  if (KeySafe_Import(reinterpret_cast<const char *>(data), static_cast<uint32_t>(size),
                     &safe) != kKeySafeSuccess) {
    return 0;
  }
  char *text = nullptr;
  uint32_t length = 0;
  if (KeySafe_Export(safe, &text, &length) == kKeySafeSuccess) {
    free(text);
  }
  static const uint8_t kKeyBytes[16] = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16};
  CryptoKey *key = nullptr;
  KeyList *keys = nullptr;
  KeyLocator *role = nullptr;
  KeyLocator *phrase = nullptr;
  if (CryptoKey_Create(&kCryptoCipherAes128, kKeyBytes, 16, &key) == 0 &&
      KeyList_Create(&keys) == 0 && KeyLocator_Alloc(KEYLOCATOR_TYPE_ROLE, &role) == 0 &&
      KeyLocator_Alloc(KEYLOCATOR_TYPE_PHRASE, &phrase) == 0) {
    KeyList_Add(keys, role, key, nullptr);
    // A passphrase entry derives with the round count the text names (up to
    // ten million, seconds of work): offer it only when the text names no
    // rounds at all, so its parameter parsing is still reached.
    if (memmem(data, size, "ounds", 5) == nullptr && memmem(data, size, "%", 1) == nullptr) {
      KeyList_Add(keys, phrase, nullptr, "pw");
    }
    if (KeySafe_Unlock(nullptr, safe, keys) == kKeySafeSuccess) {
      const uint8_t *plain = nullptr;
      uint32_t plainSize = 0;
      if (KeySafe_GetData(safe, &plain, &plainSize) != kKeySafeSuccess) abort();
    }
  }
  KeyLocator_Free(role);
  KeyLocator_Free(phrase);
  KeyList_Free(keys);
  CryptoKey_Free(key);
  KeySafe_Free(safe);
  return 0;
}
