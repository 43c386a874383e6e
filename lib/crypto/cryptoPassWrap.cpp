// Password wrapping sits above the dictionary (its text carries the result)
// and the keys (they seal the data), so the dictionary's code needs no key.
#include <cstdint>
#include <cstdlib>

#include "lib/crypto/cryptoDict.h"
#include "lib/crypto/cryptoHash.h"
#include "lib/crypto/cryptoKey.h"
#include "lib/public/memwipe.h"
#include "lib/log/log.h"

// Seals data under a key derived from the password, then writes into a dictionary text everything
// needed to derive that key again. salt starts out nullptr, so the salt the derivation hands back
// is the one recorded under "salt". Each step runs only while r is still kCryptoSuccess. The frees
// at the end run on every path.
CryptoResult Crypto_PasswordWrapData(const char *password, uint32_t passwordLength,
                                     const uint8_t *data, uint32_t size, char **text,
                                     uint32_t *length) {
  *text = nullptr;
  *length = 0;
  const CryptoCipher *cipher = nullptr;
  CryptoResult r = CryptoCipher_FromString(kCryptoDefaultCipherName, &cipher);
  if (r != kCryptoSuccess) {
    Log_Warning("crypto: can't find `%s' cipher: %s.\n", kCryptoDefaultCipherName,
                Crypto_ErrorString(r));
    return r;
  }
  const CryptoPass2KeyClass *kdf = &kCryptoPass2KeyPbkdf2HmacSha1;
  const CryptoKeyedHashClass *mac = &kCryptoKeyedHashHmacSha1;
  uint8_t *salt = nullptr;
  size_t saltSize = 0;
  CryptoKey *key = nullptr;
  uint8_t *sealed = nullptr;
  uint32_t sealedSize = 0;
  CryptoDict *dict = nullptr;
  r = CryptoPass2Key_MakeKey(kdf, cipher, kCryptoPasswordWrapRounds,
                             reinterpret_cast<const uint8_t *>(password), passwordLength, &salt,
                             &saltSize, &key);
  if (r == kCryptoSuccess) {
    r = CryptoKey_EncryptWithMAC(key, mac, data, size, &sealed, &sealedSize);
  }
  if (r == kCryptoSuccess) {
    r = CryptoDict_Create(&dict);
  }
  if (r == kCryptoSuccess) {
    // The Set calls' results are not checked one by one. After the last pair, a recorded
    // dictionary error is reported as kCryptoMem, ahead of both Base64 results.
    CryptoDict_Set(dict, "type", "wrappedData");
    CryptoDict_Set(dict, "pass2key", kdf->name);
    CryptoDict_Set(dict, "cipher", cipher->name);
    CryptoDict_SetNumber(dict, "rounds", kCryptoPasswordWrapRounds);
    CryptoResult r1 = CryptoDict_SetBase64(dict, "salt", salt, static_cast<uint32_t>(saltSize));
    CryptoDict_Set(dict, "mac", mac->name);
    CryptoResult r2 = CryptoDict_SetBase64(dict, "data", sealed, sealedSize);
    if (CryptoDict_HasError(dict)) {
      r = kCryptoMem;
    } else if (r1 != kCryptoSuccess || r2 != kCryptoSuccess) {
      // When both Base64 writes failed, the salt's code is the one returned.
      r = r1 != kCryptoSuccess ? r1 : r2;
    } else {
      // Only here can *text receive anything. Every earlier failure leaves it nullptr and *length
      // 0, as set at the top.
      r = CryptoDict_ToString(dict, false, text, length);
    }
  }
  // These run on every path, also when key, dict or sealed were never made. The salt is wiped as
  // well as freed, like the sealed bytes.
  CryptoKey_Free(key);
  CryptoDict_Free(dict);
  Mem_WipeFree(sealed, sealedSize);
  Mem_WipeFree(salt, saltSize);
  return r;
}

// Reverses the wrap. It parses the text, resolves each named algorithm and value, and derives the
// key again from the password with the stored salt and rounds. It then opens the sealed data.
// Parse and look-up failures keep their own codes. Any failure of the decrypt-and-check step
// becomes kCryptoBadPass, so a wrong password and altered data look the same to the caller.
CryptoResult Crypto_PasswordUnwrapData(const char *password, uint32_t passwordLength,
                                       const char *text, uint32_t length, uint8_t **data,
                                       uint32_t *size) {
  *data = nullptr;
  *size = 0;
  CryptoDict *dict = nullptr;
  CryptoResult r = CryptoDict_FromString(text, length, &dict);
  if (r != kCryptoSuccess) {
    return r;
  }
  const CryptoPass2KeyClass *kdf = nullptr;
  const CryptoCipher *cipher = nullptr;
  const CryptoKeyedHashClass *mac = nullptr;
  int32_t rounds = 0;
  uint8_t *salt = nullptr;
  uint32_t saltSize = 0;
  uint8_t *sealed = nullptr;
  uint32_t sealedSize = 0;
  // Every look-up runs; the first failure in this order is the answer.
  CryptoResult results[] = {
      CryptoPass2Key_FromString(CryptoDict_Get(dict, "pass2key"), &kdf),
      CryptoCipher_FromString(CryptoDict_Get(dict, "cipher"), &cipher),
      CryptoDict_GetRounds(dict, "rounds", &rounds),
      CryptoDict_GetBase64(dict, "salt", &salt, &saltSize),
      CryptoKeyedHash_FromString(CryptoDict_Get(dict, "mac"), &mac),
      CryptoDict_GetBase64(dict, "data", &sealed, &sealedSize),
  };
  // Array order decides: with both "pass2key" and "salt" bad, the pass2key result is returned.
  for (CryptoResult each : results) {
    if (each != kCryptoSuccess) {
      r = each;
      break;
    }
  }
  CryptoKey *key = nullptr;
  if (r == kCryptoSuccess) {
    // MakeKey takes the size as size_t, so a widened copy is passed. With a non-null salt from the
    // text, MakeKey's madeSalt is false, so a failure there leaves the salt to the wipe below.
    size_t saltLen = saltSize;
    r = CryptoPass2Key_MakeKey(kdf, cipher, rounds, reinterpret_cast<const uint8_t *>(password),
                               passwordLength, &salt, &saltLen, &key);
  }
  if (r == kCryptoSuccess) {
    r = CryptoKey_DecryptWithMAC(key, mac, sealed, sealedSize, data, size);
    if (r != kCryptoSuccess) {
      Log_Info("Crypto_PasswordUnwrapData: decryption failed\n");
      r = kCryptoBadPass;
    }
  }
  CryptoKey_Free(key);
  CryptoDict_Free(dict);
  // salt and sealed came from the Base64 readers and are wiped with the sizes those readers
  // reported.
  Mem_WipeFree(salt, saltSize);
  Mem_WipeFree(sealed, sealedSize);
  return r;
}
