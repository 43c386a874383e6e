#include "lib/config/scsiConfig.h"

#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>

#include "lib/config/config.h"
#include "lib/config/configInt.h"
#include "lib/user/dictionary.h"

namespace {

// The run-time line's value as type, copied out under the store's lock;
// false when no line names the key.
bool ScsiConfigFromLines(const std::string &key, uint32_t type, const void *pDefault,
                         void *out) {
  ConfigDB_Init();
  std::lock_guard<std::recursive_mutex> lock(ConfigDBMutex());
  Dictionary *lines = ConfigDBSlot(CONFIG_SLOT_LINES);
  if (lines == nullptr || !Dictionary_IsDefined(lines, key.c_str())) return false;
  void *v = Dictionary_Get(lines, pDefault, type, key.c_str());
  if (v == nullptr) return false;
  switch (type) {
    case CONFIG_TYPE_STRING: {
      const char *s = *static_cast<char **>(v);
      *static_cast<char **>(out) = s ? strdup(s) : nullptr;
      break;
    }
    case CONFIG_TYPE_BOOL: *static_cast<bool *>(out) = *static_cast<bool *>(v); break;
    case CONFIG_TYPE_LONG: *static_cast<int32_t *>(out) = *static_cast<int32_t *>(v); break;
    default: return false;
  }
  return true;
}

// Value is what the caller gets (a new string for texts); Default what it
// passes. The store is asked only when no run-time line names the key.
template <typename Value, typename Default, typename Fallback>
Value ScsiConfigLookup(uint32_t type, Default defaultValue, const char *keyFormat, va_list args,
                       Fallback fallback) {
  char key[1024];
  vsnprintf(key, sizeof key, keyFormat, args);
  Value value{};
  if (ScsiConfigFromLines(key, type, &defaultValue, &value)) return value;
  return fallback(defaultValue, key);
}

}  // namespace

#define SCSI_CONFIG_GETTER(Value, Default, Name, type, Fallback)                            \
  Value Name(Default defaultValue, const char *keyFormat, ...) {                            \
    va_list args;                                                                           \
    va_start(args, keyFormat);                                                              \
    Value v = ScsiConfigLookup<Value>(type, defaultValue, keyFormat, args,                  \
                                      [](Default d, const char *k) { return Fallback(d, "%s", k); }); \
    va_end(args);                                                                           \
    return v;                                                                               \
  }

// Run-time lines hold the host's names as given: nothing to expand there.
SCSI_CONFIG_GETTER(char *, const char *, ScsiConfig_GetString, CONFIG_TYPE_STRING, Config_GetStringF)
SCSI_CONFIG_GETTER(char *, const char *, ScsiConfig_GetStringExpanded, CONFIG_TYPE_STRING,
                   Config_GetStringExpandedF)
SCSI_CONFIG_GETTER(bool, bool, ScsiConfig_GetBool, CONFIG_TYPE_BOOL, Config_GetBoolF)
SCSI_CONFIG_GETTER(int32_t, int32_t, ScsiConfig_GetLong, CONFIG_TYPE_LONG, Config_GetLongF)
