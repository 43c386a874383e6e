// The disk database: a list of key and value texts, newest key first.

#include "lib/disklib/ddb.h"

#include <cctype>
#include <cstdarg>
#include <cstdlib>
#include <cstring>
#include <list>
#include <new>
#include <string>

#include "lib/string/str.h"

namespace {

constexpr char kFile[] = "lib/disklib/ddb";

struct DDBEntry {
  std::string key;
  std::string value;
};

DDBEntry *DDBFind(std::list<DDBEntry> &entries, const char *key) {
  for (DDBEntry &e : entries) {
    if (e.key == key) return &e;
  }
  return nullptr;
}

char *DDBStrdup(const std::string &text) {
  char *copy = strdup(text.c_str());
  if (copy == nullptr) RVX_PANIC_MEM(kFile);
  return copy;
}

}  // namespace

struct DDB {
  std::list<DDBEntry> entries;  // database order
};

bool DDB_IsValidKey(std::string_view key) {
  if (key.empty()) return false;
  for (char c : key) {
    if (!isalnum(static_cast<unsigned char>(c)) && c != '.' && c != '_' && c != '-') return false;
  }
  return true;
}

bool DDB_IsValidValue(std::string_view value) {
  return value.find_first_of("\r\n\"") == std::string_view::npos &&
         value.find('\0') == std::string_view::npos;
}

DDB *DDB_New() {
  DDB *ddb = new (std::nothrow) DDB();
  if (ddb == nullptr) RVX_PANIC_MEM(kFile);
  return ddb;
}

void DDB_Free(DDB *ddb) { delete ddb; }

bool DDB_Set(DDB *ddb, const char *key, const char *value) {
  if (key == nullptr || value == nullptr || !DDB_IsValidKey(key) || !DDB_IsValidValue(value)) {
    Log_Info("DISKLIB-DDB   : Refused to set \"%s\": not a valid key or value.\n",
             key != nullptr && DDB_IsValidKey(key) ? key : "(invalid key)");
    return false;
  }
  DDBEntry *entry = DDBFind(ddb->entries, key);
  if (entry == nullptr) {
    ddb->entries.push_front({key, value});
    return true;
  }
  if (entry->value != value) {
    Log_Info("DISKLIB-DDB   : \"%s\" = \"%s\" (was \"%s\")\n", key, value, entry->value.c_str());
  }
  entry->value = value;
  return true;
}

bool DDB_SetFormatted(DDB *ddb, const char *key, const char *format, ...) {
  va_list args;
  va_start(args, format);
  char *value = Str_Vasprintf(nullptr, format, args);
  va_end(args);
  if (value == nullptr) RVX_PANIC_MEM(kFile);
  bool ok = DDB_Set(ddb, key, value);
  free(value);
  return ok;
}

char *DDB_Get(const DDB *ddb, const char *key) {
  if (key == nullptr) return nullptr;
  for (const DDBEntry &e : ddb->entries) {
    if (e.key == key) return DDBStrdup(e.value);
  }
  return nullptr;
}

bool DDB_GetNumber(const DDB *ddb, const char *key, int32_t *out) {
  if (key == nullptr) return false;
  for (const DDBEntry &e : ddb->entries) {
    if (e.key != key) continue;
    // "%d": leading blanks, a sign, then at least one digit; what follows
    // the digits is ignored. A number that does not fit is no number.
    const char *p = e.value.c_str();
    while (isspace(static_cast<unsigned char>(*p))) p++;
    bool negative = *p == '-';
    if (*p == '-' || *p == '+') p++;
    if (!isdigit(static_cast<unsigned char>(*p))) return false;
    int64_t n = 0;
    for (; isdigit(static_cast<unsigned char>(*p)); p++) {
      n = n * 10 + (*p - '0');
      if (n > int64_t{INT32_MAX} + 1) return false;
    }
    if (negative) n = -n;
    if (n > INT32_MAX || n < INT32_MIN) return false;
    *out = static_cast<int32_t>(n);
    return true;
  }
  return false;
}

char **DDB_ListKeys(const DDB *ddb) {
  auto **keys = static_cast<char **>(calloc(ddb->entries.size() + 1, sizeof(char *)));
  if (keys == nullptr) RVX_PANIC_MEM(kFile);
  size_t i = 0;
  for (const DDBEntry &e : ddb->entries) keys[i++] = DDBStrdup(e.key);
  return keys;
}

void DDB_FreeKeys(char **keys) {
  if (keys == nullptr) return;
  for (char **k = keys; *k != nullptr; k++) free(*k);
  free(keys);
}
