// Data-key list texts from any bytes (the plain text inside a disk's key
// safe): reading never goes outside the text, every key it yields is usable
// for the sector cipher, and a list written again reads back to the same
// keys.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "lib/crypto/cryptoKey.h"
#include "lib/disklib/encryption.h"
#include "lib/log/log.h"

namespace {

int32_t FuzzDiscard(int32_t, uint32_t, int32_t, const char *, const char *) { return 0; }

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  Log_SetCallback(&FuzzDiscard, 5, 7);
  if (size > 1 << 16) return 0;
  EncryptionKeyList *list = Encryption_KeyListNew();
  int n = Encryption_KeyListFromText(list, reinterpret_cast<const char *>(data),
                                     static_cast<uint32_t>(size));
  int seen = 0;
  uint8_t sector[kEncryptionSectorSize] = {};
  for (EncryptionKeyListNode *node = list->first; node != nullptr; node = node->next, seen++) {
    const EncryptionKey *key = node->key;
    if (key->ivLength != key->key->cipher->blockSize) abort();
    EncryptionCryptSector(true, key, node->keyID, sector, sector);
  }
  if (seen != n) abort();
  if (n > 0) {
    char *text = nullptr;
    uint32_t length = 0;
    if (EncryptionWriteDataKeys(list, &text, &length) != kCryptoSuccess) abort();
    EncryptionKeyList *again = Encryption_KeyListNew();
    if (Encryption_KeyListFromText(again, text, length) != n) abort();
    // Read back in reverse order: the last of again is the first of list.
    EncryptionKeyListNode *a = again->first;
    while (a != nullptr && a->next != nullptr) a = a->next;
    const EncryptionKey *k = list->first->key;
    if (a == nullptr || a->keyID != list->first->keyID || a->key->ivLength != k->ivLength ||
        memcmp(a->key->iv, k->iv, k->ivLength) != 0 || a->key->key->size != k->key->size ||
        memcmp(a->key->key->bytes, k->key->bytes, k->key->size) != 0) {
      abort();
    }
    Encryption_KeyListFree(again);
    Crypto_Wipe(text, length);
    free(text);
  }
  Encryption_KeyListFree(list);
  return 0;
}
