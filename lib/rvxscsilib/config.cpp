// Interim configuration store: an in-memory table of run-time lines and set
// values, so callers can link while the dictionary-backed store is built.
#include "lib/rvxscsilib/config.h"

#include <strings.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <mutex>
#include <string>

namespace {

// Ordering with strcasecmp makes map keys case-insensitive, so "Disk.Mode" and "disk.mode" are one
// entry; the spelling stored is the one first inserted.
struct CaseLess {
  bool operator()(const std::string &a, const std::string &b) const {
    return strcasecmp(a.c_str(), b.c_str()) < 0;
  }
};

// Guards gValues; every read, write and clear in this file takes it first.
std::mutex gMu;
std::map<std::string, std::string, CaseLess> gValues;

// The value is copied out while the lock is held, so the caller can use it after the lock is
// released.
bool ConfigLookup(const char *key, std::string *out) {
  std::lock_guard lock(gMu);
  auto it = gValues.find(key);
  if (it == gValues.end()) return false;
  *out = it->second;
  return true;
}

std::string ConfigFormatKey(const char *fmt, va_list args) {
  // vsnprintf cuts keys at 1023 characters, so two long keys that differ only beyond that point
  // map to the same entry.
  char key[1024];
  vsnprintf(key, sizeof key, fmt, args);
  return key;
}

}  // namespace

void ConfigDB_Init() {}
Dictionary *ConfigDB_Load(const char *, uint32_t) { return nullptr; }
const void *Config_Get(const void *pDefault, uint32_t, uint32_t, const char *) { return pDefault; }

char *Config_GetStringF(const char *defaultValue, const char *keyFormat, ...) {
  va_list ap;
  va_start(ap, keyFormat);
  std::string key = ConfigFormatKey(keyFormat, ap);
  va_end(ap);
  std::string v;
  if (ConfigLookup(key.c_str(), &v)) return strdup(v.c_str());
  return defaultValue ? strdup(defaultValue) : nullptr;
}

bool Config_GetBoolF(bool defaultValue, const char *keyFormat, ...) {
  va_list ap;
  va_start(ap, keyFormat);
  std::string key = ConfigFormatKey(keyFormat, ap);
  va_end(ap);
  std::string v;
  if (!ConfigLookup(key.c_str(), &v)) return defaultValue;
  // An empty value counts as true, so a key added by Config_AddLine without '=' reads true;
  // anything not listed, such as "2" or "enabled", reads false.
  for (const char *t : {"", "true", "t", "yes", "y", "on", "1"})
    if (strcasecmp(v.c_str(), t) == 0) return true;
  return false;
}

int32_t Config_GetLongF(int32_t defaultValue, const char *keyFormat, ...) {
  va_list ap;
  va_start(ap, keyFormat);
  std::string key = ConfigFormatKey(keyFormat, ap);
  va_end(ap);
  std::string v;
  if (!ConfigLookup(key.c_str(), &v)) return defaultValue;
  // Base 0 follows the prefix: "0x10" gives 16, "010" gives 8; text with no leading number gives
  // 0, and the cast keeps only 32 bits of a wider result.
  return static_cast<int32_t>(strtol(v.c_str(), nullptr, 0));
}

char *Config_GetStringExpandedF(const char *defaultValue, const char *keyFormat, ...) {
  va_list ap;
  va_start(ap, keyFormat);
  std::string key = ConfigFormatKey(keyFormat, ap);
  va_end(ap);
  std::string v;
  if (ConfigLookup(key.c_str(), &v)) return strdup(v.c_str());
  return defaultValue ? strdup(defaultValue) : nullptr;
}

void Config_GetStringExpanded(const char *defaultValue, const char *, const char **out) {
  *out = defaultValue;
}

void Config_Set(const void *, uint32_t, uint32_t, const char *) {}
void Config_SetStringF(const char *value, const char *keyFormat, ...) {
  va_list ap;
  va_start(ap, keyFormat);
  std::string key = ConfigFormatKey(keyFormat, ap);
  va_end(ap);
  std::lock_guard lock(gMu);
  // A null value is stored as an empty string, which Config_GetBoolF reads as true.
  gValues[key] = value ? value : "";
}

// The line splits at its first '=': "a=b=c" gives name "a" and value "b=c"; with no '=' the whole
// line is the name and the value is empty. Spaces are not trimmed. With replace false, an existing
// entry keeps its value.
void Config_AddLine(const char *text, bool replace) {
  std::string line(text ? text : "");
  size_t eq = line.find('=');
  std::string name = line.substr(0, eq);
  std::string value = eq == std::string::npos ? "" : line.substr(eq + 1);
  std::lock_guard lock(gMu);
  if (!replace && gValues.count(name)) return;
  gValues[name] = value;
}

bool Config_Write(const char *) { return true; }
bool Config_WriteChecked(const char *path) { return Config_Write(path); }
bool Config_SetFileName(const char *) { return true; }
// Empties the table; later lookups fall back to their defaults.
void Config_Exit() {
  std::lock_guard lock(gMu);
  gValues.clear();
}
int Config_CompareVersion(const char *) { return 0; }
int ConfigCompareVersionStrings(const char *, const char *) { return 0; }
