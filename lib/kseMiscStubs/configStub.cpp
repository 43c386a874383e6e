#include "lib/kseMiscStubs/configStub.h"

#include <strings.h>

#include <cstdlib>
#include <cstring>

#include "lib/rvxscsilib/log.h"

namespace {
constexpr char kConfigStubFile[] = "lib/kseMiscStubs/configStub";
}  // namespace

char *ConfigStub_GetString(const char *defaultValue, const char * /*key*/) {
  if (defaultValue == nullptr) {
    return nullptr;
  }
  char *copy = strdup(defaultValue);
  if (copy == nullptr) {
    RVX_PANIC_MEM_SHORT(kConfigStubFile);
  }
  return copy;
}

bool ConfigStub_GetBool(bool defaultValue, const char *key) {
  if (key != nullptr && strcasecmp(key, "hints.hideAll") == 0) {
    return true;
  }
  return defaultValue;
}
