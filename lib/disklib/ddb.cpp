// The disk database: a list of key and value texts, newest key first, with
// a hash of the keys, so that a descriptor of many keys reads in time linear
// in their number.

#include "lib/disklib/ddb.h"

#include <cctype>
#include <cstdarg>
#include <cstdlib>
#include <atomic>
#include <cstring>
#include <list>
#include <new>
#include <string>
#include <string_view>
#include <unordered_map>

#include "lib/string/str.h"
#include "lib/public/safeAlloc.h"

namespace {

constexpr char kFile[] = "lib/disklib/ddb";

struct DDBEntry {
  std::string key;
  std::string value;
};

std::atomic<std::atomic<uint64_t> *> gDDBCompareCounter{nullptr};

// Key equality of the index, counted when a test asks.
struct DDBKeyEqual {
  bool operator()(std::string_view a, std::string_view b) const {
    if (std::atomic<uint64_t> *counter = gDDBCompareCounter.load(std::memory_order_relaxed)) {
      counter->fetch_add(1, std::memory_order_relaxed);
    }
    return a == b;
  }
};

}  // namespace

struct DDB {
  DDB() = default;
  DDB(const DDB &) = delete;  // the index points into this database's entries
  DDB &operator=(const DDB &) = delete;

  std::list<DDBEntry> entries;  // database order
  // Every entry by its key; the views point into the entries' own keys.
  std::unordered_map<std::string_view, DDBEntry *, std::hash<std::string_view>, DDBKeyEqual>
      index;

  DDBEntry *Find(const char *key) const {
    auto it = index.find(key);
    return it != index.end() ? it->second : nullptr;
  }
};

void DDB_SetKeyCompareCounterForTest(std::atomic<uint64_t> *counter) {
  gDDBCompareCounter.store(counter);
}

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
  DDBEntry *entry = ddb->Find(key);
  if (entry == nullptr) {
    ddb->entries.push_front({key, value});
    DDBEntry &added = ddb->entries.front();
    ddb->index.emplace(added.key, &added);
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
  const DDBEntry *e = ddb->Find(key);
  return e != nullptr ? Util_SafeStrdup(e->value) : nullptr;
}

bool DDB_GetNumber(const DDB *ddb, const char *key, int32_t *out) {
  if (key == nullptr) return false;
  if (const DDBEntry *found = ddb->Find(key)) {
    const DDBEntry &e = *found;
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
  for (const DDBEntry &e : ddb->entries) keys[i++] = Util_SafeStrdup(e.key);
  return keys;
}

void DDB_FreeKeys(char **keys) {
  if (keys == nullptr) return;
  for (char **k = keys; *k != nullptr; k++) free(*k);
  free(keys);
}
