// Kept apart from the derivation itself: it builds a CryptoKey, so only
// callers that want a key object pull in the key operations.
#include "lib/crypto/cryptoHash.h"
#include "lib/public/memwipe.h"

CryptoResult CryptoPass2Key_MakeKey(const CryptoPass2KeyClass *cls, const CryptoCipher *cipher,
                                    int32_t rounds, const uint8_t *password,
                                    size_t passwordSize, uint8_t **salt, size_t *saltSize,
                                    CryptoKey **key) {
  *key = nullptr;
  bool madeSalt = *salt == nullptr;
  uint8_t *bytes = nullptr;
  size_t size = 0;
  CryptoResult r = CryptoPass2Key_Compute(cls, cipher, rounds, password, passwordSize, salt,
                                          saltSize, &bytes, &size);
  if (r != kCryptoSuccess) {
    return r;
  }
  r = CryptoKey_Create(cipher, bytes, static_cast<uint32_t>(size), key);
  Mem_WipeFree(bytes, size);
  if (r != kCryptoSuccess) {
    *key = nullptr;
    if (madeSalt) {
      Mem_WipeFree(*salt, *saltSize);
      *salt = nullptr;
      *saltSize = 0;
    }
  }
  return r;
}
