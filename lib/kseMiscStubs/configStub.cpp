/*
 * Answers configuration look-ups without needing the configuration store. The plain getters ignore
 * the key and return the caller's default, except that "hints.hideAll" always reads as true. The
 * Store getters first read one process-wide readers table and use it when one is installed.
 * Without a table they fall back to the default: the string getter copies it through
 * ConfigStub_GetString, while the bool getter returns defaultValue directly, so the hints override
 * does not apply there.
 */
#include "lib/kseMiscStubs/configStub.h"

#include <strings.h>

#include <atomic>
#include <cstdlib>
#include <cstring>

#include "lib/log/log.h"

namespace {
constexpr char kConfigStubFile[] = "lib/kseMiscStubs/configStub";

// Only the pointer is stored, so the installed table must stay alive until it is replaced or
// removed.
std::atomic<const ConfigStoreReaders *> gStoreReaders{nullptr};

const ConfigStoreReaders *ConfigStubReaders() {
  return gStoreReaders.load(std::memory_order_acquire);
}
}  // namespace

char *ConfigStub_GetString(const char *defaultValue, const char * /*key*/) {
  if (defaultValue == nullptr) {
    return nullptr;
  }
  char *copy = strdup(defaultValue);
  if (copy == nullptr) {
    // The panic stops the process, so a non-null default never yields a null result.
    RVX_PANIC_MEM_SHORT(kConfigStubFile);
  }
  return copy;
}

bool ConfigStub_GetBool(bool defaultValue, const char *key) {
  // strcasecmp makes "HINTS.HIDEALL" match too, and a null key skips the compare and answers the
  // default.
  if (key != nullptr && strcasecmp(key, "hints.hideAll") == 0) {
    return true;
  }
  return defaultValue;
}

const ConfigStoreReaders *ConfigStub_SetStoreReaders(const ConfigStoreReaders *readers) {
  // The returned previous table lets a caller restore it, and the release half pairs with the
  // acquire load in ConfigStubReaders.
  return gStoreReaders.exchange(readers, std::memory_order_acq_rel);
}

char *ConfigStub_StoreGetString(const char *defaultValue, const char *key) {
  const ConfigStoreReaders *readers = ConfigStubReaders();
  if (readers == nullptr) {
    return ConfigStub_GetString(defaultValue, key);
  }
  return readers->getString(defaultValue, key);
}

bool ConfigStub_StoreGetBool(bool defaultValue, const char *key) {
  const ConfigStoreReaders *readers = ConfigStubReaders();
  return readers != nullptr ? readers->getBool(defaultValue, key) : defaultValue;
}
