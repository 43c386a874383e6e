// The key-less road of the per-disk encryption layer.

#include "lib/disklib/encryption.h"

#include "lib/rvxscsilib/log.h"
#include "platform/os/error.h"

namespace {
constexpr char kFile[] = "lib/disklib/encryption";
}  // namespace

// No data key can exist before the encryption layer reads key safes; one
// that shows up anyway is a fault of the caller.
void Encryption_KeyAddRef(EncryptionKey *key) {
  if (key != nullptr) RVX_NOT_IMPLEMENTED(kFile);
}

void Encryption_KeyRelease(EncryptionKey *key) {
  if (key != nullptr) RVX_NOT_IMPLEMENTED(kFile);
}

AIOMgrResult Encryption_QueueIO(EncryptionKey *key, AIOMgrHandle *handle, const IOVEntry *entries,
                                uint32_t count, bool write, uint64_t fileOffset,
                                uint64_t byteCount, AIOMgrCallback completion, void *clientData,
                                uint64_t) {
  if (key == nullptr) {
    return AIOMgr_Queue(handle, entries, count, write, fileOffset, byteCount, 0, completion,
                        clientData);
  }
  // Never write a keyed disk's data in clear, nor hand back its cipher text.
  AIOMgrResult refused = AIOMgr_MakeError(AIOMGR_KIND_SYSTEM, plat::kErrNotSupported);
  if (completion == nullptr) return refused;
  completion(clientData, 0, 0, refused);
  return AIOMGR_KIND_ASYNC;
}
