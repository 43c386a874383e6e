// Encrypted descriptor package areas from any bytes: unpacking never reads
// outside the area, and a package it accepts hands back a key safe and a
// cipher text that lie inside it.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "lib/disklib/descriptorEncrypted.h"
#include "lib/keyLocator/keySafe.h"
#include "lib/log/log.h"

namespace {

int32_t FuzzDiscard(int32_t, uint32_t, int32_t, const char *, const char *) { return 0; }

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  Log_SetCallback(&FuzzDiscard, 5, 7);
  // The chunk walk alone.
  uint64_t pos = 0;
  const uint8_t *chunk = nullptr;
  uint32_t length = 0;
  while (UnpackageBytes(data, size, &pos, &chunk, &length)) {
    if (chunk < data || chunk + length > data + size || pos > size) abort();
  }

  NoIOInfo info{};
  KeySafe *safe = nullptr;
  uint8_t *cipher = nullptr;
  uint32_t cipherLength = 0;
  DiskLibError err = UnpackEncryptedDescriptor(data, size, &info, &safe, &cipher, &cipherLength);
  if (DiskLib_IsSuccess(err)) {
    if (safe == nullptr || cipher == nullptr || cipherLength > size) abort();
    char *text = nullptr;
    uint32_t textLength = 0;
    if (KeySafe_Export(safe, &text, &textLength) != kKeySafeSuccess) abort();
    free(text);
  } else if (safe != nullptr || cipher != nullptr) {
    abort();
  }
  KeySafe_Free(safe);
  free(cipher);
  return 0;
}
