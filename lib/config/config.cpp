// Typed look-ups of the configuration store and version comparison. Each
// getter copies the value out under the store's lock, so a caller never
// holds a pointer that another thread's Config_Set could free.
#include "lib/config/config.h"

#include <cctype>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <memory>

#include "lib/kseMiscStubs/configStub.h"
#include "lib/config/configInt.h"
#include "lib/string/str.h"
#include "lib/user/msg.h"
#include "lib/public/safeAlloc.h"

namespace {

constexpr size_t kConfigKeySize = 1024;

// A key formatted from a printf format, as every typed getter takes it.
struct ConfigKey {
  ConfigKey(const char *format, va_list args) RVX_PRINTF(2, 0) {
    Str_Vsnprintf(text, sizeof text, format, args);
  }
  char text[kConfigKeySize];
};

// A bool or integer value of key, read under the lock.
template <typename T>
T ConfigReadValue(T defaultValue, uint32_t type, const char *key) {
  std::lock_guard lock(ConfigDBMutex());
  return *static_cast<const T *>(ConfigDBGetLocked(&defaultValue, type, CONFIG_MODE_DEFAULT, key));
}

// The string value of key, copied under the lock (NULL for a NULL value).
char *ConfigCopyString(const char *defaultValue, const char *key) {
  std::lock_guard lock(ConfigDBMutex());
  const char *v = *static_cast<char *const *>(
      ConfigDBGetLocked(&defaultValue, CONFIG_TYPE_STRING, CONFIG_MODE_DEFAULT, key));
  return Util_SafeStrdup(v);
}

// The last text of Config_GetStringExpanded, per thread: one thread's next
// call must not free what another thread is still reading.
struct ConfigFree {
  void operator()(char *p) const { free(p); }
};
thread_local std::unique_ptr<char, ConfigFree> tConfigExpanded;

// "a.b.c.d.e" into five numbers, as "%d.%d.%d.%d.%d" reads them, but with
// numbers out of range held at the limit instead of undefined. Returns how
// many numbers were read.
int ConfigParseVersion(const char *text, long v[5]) {
  int count = 0;
  const char *p = text != nullptr ? text : "";
  for (; count < 5; ++count) {
    while (isspace(static_cast<unsigned char>(*p))) ++p;
    char *end = nullptr;
    errno = 0;
    long n = strtol(p, &end, 10);
    if (end == p) break;
    v[count] = n > INT_MAX ? INT_MAX : n < INT_MIN ? INT_MIN : n;
    p = end;
    if (*p != '.') {
      ++count;
      break;
    }
    ++p;
  }
  return count;
}

// The modules below the store (the messages, the key locator) read it
// through the readers installed here, whenever the store is linked in.
char *ConfigStoreGetString(const char *defaultValue, const char *key) {
  return ConfigCopyString(defaultValue, key);
}
bool ConfigStoreGetBool(bool defaultValue, const char *key) {
  return ConfigReadValue(defaultValue, CONFIG_TYPE_BOOL, key);
}
constexpr ConfigStoreReaders kConfigStoreReaders = {&ConfigStoreGetString, &ConfigStoreGetBool};
[[maybe_unused]] const bool gConfigStoreReadersSet = (Config_HandDownReaders(), true);

}  // namespace

void Config_HandDownReaders() { ConfigStub_SetStoreReaders(&kConfigStoreReaders); }

char *Config_GetStringF(const char *defaultValue, const char *keyFormat, ...) {
  va_list args;
  va_start(args, keyFormat);
  ConfigKey key(keyFormat, args);
  va_end(args);
  return ConfigCopyString(defaultValue, key.text);
}

bool Config_GetBoolF(bool defaultValue, const char *keyFormat, ...) {
  va_list args;
  va_start(args, keyFormat);
  ConfigKey key(keyFormat, args);
  va_end(args);
  return ConfigReadValue(defaultValue, CONFIG_TYPE_BOOL, key.text);
}

int32_t Config_GetLongF(int32_t defaultValue, const char *keyFormat, ...) {
  va_list args;
  va_start(args, keyFormat);
  ConfigKey key(keyFormat, args);
  va_end(args);
  return ConfigReadValue(defaultValue, CONFIG_TYPE_LONG, key.text);
}

char *Config_GetStringExpandedF(const char *defaultValue, const char *keyFormat, ...) {
  va_list args;
  va_start(args, keyFormat);
  ConfigKey key(keyFormat, args);
  va_end(args);
  const char *text = nullptr;
  Config_GetStringExpanded(defaultValue, key.text, &text);
  return Util_SafeStrdup(text);
}

void Config_GetStringExpanded(const char *defaultValue, const char *key, const char **out) {
  tConfigExpanded.reset();
  *out = nullptr;
  std::lock_guard lock(ConfigDBMutex());
  const char *v = *static_cast<char *const *>(
      ConfigDBGetLocked(&defaultValue, CONFIG_TYPE_STRING, CONFIG_MODE_DEFAULT, key));
  if (v == nullptr) return;
  char *copy = strdup(v);
  if (copy == nullptr) {
    Msg_Append("@&!*@*@(msg.configdb.expandFailed)Cannot expand \"%s\".\n", v);
    return;
  }
  tConfigExpanded.reset(copy);
  *out = copy;
}

void Config_SetStringF(const char *value, const char *keyFormat, ...) {
  va_list args;
  va_start(args, keyFormat);
  ConfigKey key(keyFormat, args);
  va_end(args);
  Config_Set(&value, CONFIG_TYPE_STRING, CONFIG_MODE_DEFAULT, key.text);
}

int Config_CompareVersion(const char *version) {
  char *mine = Config_GetStringF("1", "config.version");
  int result = ConfigCompareVersionStrings(mine, version);
  free(mine);
  return result;
}

int ConfigCompareVersionStrings(const char *a, const char *b) {
  long va[5] = {0, 0, 0, 0, 0};
  long vb[5] = {0, 0, 0, 0, 0};
  if (ConfigParseVersion(a, va) == 0) va[0] = 1;
  if (ConfigParseVersion(b, vb) == 0) vb[0] = 1;
  for (int i = 0; i < 5; ++i) {
    if (va[i] != vb[i]) return va[i] < vb[i] ? -1 : 1;
  }
  return 0;
}
