// Crypto dictionary texts from outside (descriptors, dictionary files, key
// locators): parsing, writing back, and the two readers built on it -- key
// import and password unwrapping.
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "lib/crypto/cryptoDict.h"
#include "lib/crypto/cryptoKey.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  // Inputs over 64 KiB are skipped, which also keeps size within the uint32_t length used below.
  if (size > 1 << 16) {
    return 0;
  }
  const char *text = reinterpret_cast<const char *>(data);
  const auto length = static_cast<uint32_t>(size);
  CryptoDict *dict = nullptr;
  if (CryptoDict_FromString(text, length, &dict) != kCryptoSuccess) {
    return 0;
  }
  // Writing and reading back gives the same pairs.
  for (bool lines : {false, true}) {
    char *out = nullptr;
    uint32_t outLength = 0;
    if (CryptoDict_ToString(dict, lines, &out, &outLength) != kCryptoSuccess) abort();
    // A NUL inside the written text would make strlen fall short of outLength.
    if (strlen(out) != outLength) abort();
    CryptoDict *again = nullptr;
    if (CryptoDict_FromString(out, outLength, &again) != kCryptoSuccess) abort();
    const CryptoDictPair *a = dict->first;
    const CryptoDictPair *b = again->first;
    // Pairs are compared in list order. The check after the loop catches one list being longer
    // than the other.
    for (; a != nullptr && b != nullptr; a = a->next, b = b->next) {
      if (strcmp(a->name, b->name) != 0 || strcmp(a->value, b->value) != 0) abort();
    }
    if (a != nullptr || b != nullptr) abort();
    CryptoDict_Free(again);
    free(out);
  }
  uint32_t number = 0;
  // The result is ignored: the call only runs the number reader on whatever "rounds" holds.
  CryptoDict_GetNumber(dict, "rounds", &number);
  int32_t rounds = 0;
  // Input with an absent or unreadable rounds, or at most 2000, counts as cheap. Only cheap input
  // gets the password "pw" for import and goes on to unwrapping.
  bool cheap = CryptoDict_GetRounds(dict, "rounds", &rounds) != kCryptoSuccess || rounds <= 2000;
  CryptoDict_Free(dict);

  CryptoKey *key = nullptr;
  // The raw input is used here, not the rewritten text.
  if (CryptoKey_ImportAny(text, length, cheap ? "pw" : nullptr, &key) == kCryptoSuccess) {
    CryptoKey_Free(key);
  }
  if (cheap) {
    uint8_t *plain = nullptr;
    uint32_t plainSize = 0;
    if (Crypto_PasswordUnwrapData("pw", 2, text, length, &plain, &plainSize) == kCryptoSuccess) {
      free(plain);
    }
  }
  return 0;
}
