// The configuration store's layers: loading, look-up, setting, writing and
// the recorded configuration file.
#include <strings.h>

#include <cerrno>
#include <cinttypes>
#include <cstdlib>
#include <cstring>
#include <string>

#include "lib/file/file.h"
#include "lib/misc/dynbuf.h"
#include "lib/misc/err.h"
#include "lib/public/memwipe.h"
#include "lib/config/config.h"
#include "lib/config/configInt.h"
#include "lib/log/log.h"
#include "lib/user/dictionary.h"
#include "lib/user/msg.h"
#include "lib/user/util.h"
#include "os/error.h"
#include "os/file.h"

namespace {

// The path its log lines name, kept as readers of the logs know it.
constexpr char kConfigDBFile[] = "lib/rvxscsilib/configdb";
constexpr int kConfigLoadOrigin = 0x12;  // the dictionary keeps the low bits: from a file

struct ConfigStore {
  Dictionary *slots[CONFIG_SLOT_COUNT] = {};
  bool initialised = false;
  // The configuration file: absolute path, name as given, folder, base name.
  std::string path, name, folder, baseName;
  int64_t mtime = 0;
};

ConfigStore gStore;

void ConfigLog(int level, int line, const char *format, ...) RVX_PRINTF(3, 4);
void ConfigLog(int level, int line, const char *format, ...) {
  va_list args;
  va_start(args, format);
  Log_WriteV(level, kLogMaskAll, line, kConfigDBFile, format, args);
  va_end(args);
}

void ConfigDBInitLocked();

// The store loads itself on first use, which may be in the middle of a
// caller building a message (a question asks the store for a preset
// answer). The load logs and clears its own failures; the caller's pending
// text is set aside meanwhile and put back afterwards.
class ConfigPendingGuard {
 public:
  ConfigPendingGuard() : state_(MsgGetState()) {
    saved_ = state_->pending;
    savedLog_ = state_->pendingLog;
    DynBuf_Init(&state_->pending);
    DynBuf_Init(&state_->pendingLog);
  }
  ~ConfigPendingGuard() {
    ConfigWipeDestroy(&state_->pending);
    ConfigWipeDestroy(&state_->pendingLog);
    state_->pending = saved_;
    state_->pendingLog = savedLog_;
  }
  ConfigPendingGuard(const ConfigPendingGuard &) = delete;
  ConfigPendingGuard &operator=(const ConfigPendingGuard &) = delete;

 private:
  static void ConfigWipeDestroy(DynBuf *b) {
    Mem_Wipe(DynBuf_Get(b), DynBuf_GetAllocatedSize(b));
    DynBuf_Destroy(b);
  }
  MsgState *state_;
  DynBuf saved_;
  DynBuf savedLog_;
};

void ConfigDBEnsureLocked() {
  if (gStore.slots[CONFIG_SLOT_PRODUCT] == nullptr) {
    ConfigPendingGuard keepCallersMessage;
    ConfigDBInitLocked();
  }
}

Dictionary *ConfigDBLoadFile(char *path) {
  Dictionary *d = ConfigDB_Load(path, kConfigLoadOrigin);
  free(path);
  return d;
}

void ConfigDBInitLocked() {
  gStore.initialised = true;
  if (gStore.slots[CONFIG_SLOT_POLICY] == nullptr) gStore.slots[CONFIG_SLOT_POLICY] = Dictionary_Create();
  if (gStore.slots[CONFIG_SLOT_SET] == nullptr) gStore.slots[CONFIG_SLOT_SET] = Dictionary_Create();
  // A folder that cannot be found gives a NULL path: an empty layer.
  if (gStore.slots[CONFIG_SLOT_PRODUCT] == nullptr) {
    gStore.slots[CONFIG_SLOT_PRODUCT] = ConfigDBLoadFile(W32Util_GetProductDataFilePath("config.ini"));
  }
  if (gStore.slots[CONFIG_SLOT_PRODUCT2] == nullptr) {
    gStore.slots[CONFIG_SLOT_PRODUCT2] = ConfigDBLoadFile(W32Util_GetProductDataFilePath("config.ini"));
  }
  if (gStore.slots[CONFIG_SLOT_SETTINGS] == nullptr) {
    gStore.slots[CONFIG_SLOT_SETTINGS] = ConfigDBLoadFile(W32Util_GetProductDataFilePath("settings.ini"));
  }
  if (gStore.slots[CONFIG_SLOT_USER] == nullptr) {
    gStore.slots[CONFIG_SLOT_USER] = ConfigDBLoadFile(W32Util_GetUserAppDataFilePath("config.ini"));
  }
  if (gStore.slots[CONFIG_SLOT_LINES] == nullptr) gStore.slots[CONFIG_SLOT_LINES] = Dictionary_Create();
}

// Logs a policy default that overrides what the caller would have used.
void ConfigDBLogPolicy(const char *key, const void *pDefault, uint32_t type, const void *value) {
  if (strncasecmp(key, "policy.", 7) == 0 || pDefault == nullptr) return;
  switch (type) {
    case CONFIG_TYPE_STRING: {
      const char *def = *static_cast<char *const *>(pDefault);
      const char *taken = *static_cast<char *const *>(value);
      if (def != nullptr && taken != nullptr && strcmp(def, taken) != 0) {
        ConfigLog(1, __LINE__, "default config(%s)=%s ignored, != %s", key, def, taken);
      }
      break;
    }
    case CONFIG_TYPE_BOOL: {
      bool def = *static_cast<const bool *>(pDefault);
      bool taken = *static_cast<const bool *>(value);
      if (def != taken) {
        ConfigLog(1, __LINE__, "default config(%s)=%s ignored, != %s", key, def ? "TRUE" : "FALSE",
                  taken ? "TRUE" : "FALSE");
      }
      break;
    }
    case CONFIG_TYPE_LONG:
    case CONFIG_TYPE_TRISTATE: {
      int32_t def = *static_cast<const int32_t *>(pDefault);
      int32_t taken = *static_cast<const int32_t *>(value);
      if (def != taken) {
        ConfigLog(1, __LINE__, "default config(%s)=%" PRId32 " ignored, != %" PRId32, key, def, taken);
      }
      break;
    }
    default:
      break;
  }
}

// The file's own lines with the run's values put in: a fresh read of the
// file, so comments and settings made meanwhile by hand are kept.
bool ConfigDBWriteLocked(const char *path, bool created) {
  Dictionary *set = gStore.slots[CONFIG_SLOT_SET];
  Dictionary *out = Dictionary_Create();
  // A file that does not read whole is not overwritten: what could not be
  // read would be lost.
  if (!created && !Dictionary_ClearAndLoad(out, path, DICT_ORIGIN_FILE)) {
    Dictionary_Free(out);
    return false;
  }
  for (const DictionaryEntry *e = set->firstEntry; e != nullptr; e = e->next) {
    if (e->origin == DICT_ORIGIN_PROGRAM && e->modified) Dictionary_Set(out, &e->value, e->type, e->name);
  }
  bool ok = Dictionary_Write(out, path);
  Dictionary_Free(out);
  return ok;
}

// The backup holds what the file holds, so nobody may read it who may not
// read the file (a configuration file is made private to its user): it
// gets the file's permissions before the copy puts anything in it.
// (The owner keeps the right to write it, for the copy and the next one.)
void ConfigDBRestrictBackup(const std::string &backup, uint32_t fileMode) {
  uint32_t mode = (fileMode & 0777) | 0200;
  plat::FileOpenSpec spec;
  spec.access = plat::kFileAccessWrite;
  spec.disposition = plat::FileDisposition::kOpenAlways;
  spec.options = plat::kFileOptNoFollow;
  plat::File *f = plat::FileOpen(backup.c_str(), spec);
  if (f == nullptr) return;  // the copy reports what goes wrong
  plat::FileSetMode(f, mode);
  plat::FileClose(f);
}

}  // namespace

std::recursive_mutex &ConfigDBMutex() {
  static std::recursive_mutex mu;
  return mu;
}

Dictionary *ConfigDBSlot(int slot) {
  return slot >= 0 && slot < CONFIG_SLOT_COUNT ? gStore.slots[slot] : nullptr;
}

ConfigFileNames ConfigDBFileNames() {
  std::lock_guard lock(ConfigDBMutex());
  return {gStore.path, gStore.name, gStore.folder, gStore.baseName, gStore.mtime};
}

void ConfigDB_Init() {
  std::lock_guard lock(ConfigDBMutex());
  ConfigPendingGuard keepCallersMessage;
  ConfigDBInitLocked();
}

Dictionary *ConfigDB_Load(const char *path, uint32_t origin) {
  Dictionary *d = Dictionary_Create();
  if (path == nullptr) return d;
  char *expanded = Util_ExpandString(path);
  if (expanded == nullptr || !Dictionary_ClearAndLoad(d, expanded, static_cast<int>(origin))) {
    Msg_Reset(true);
    ConfigLog(2, __LINE__, "ConfigDB: Failed to load %s\n", path);
  }
  free(expanded);
  return d;
}

const void *ConfigDBGetLocked(const void *pDefault, uint32_t type, uint32_t mode, const char *key) {
  ConfigDBEnsureLocked();
  int found = -1;
  for (int i = 0; i < CONFIG_SLOT_COUNT; ++i) {
    if (gStore.slots[i] != nullptr && Dictionary_IsDefined(gStore.slots[i], key)) {
      found = i;
      break;
    }
  }
  if (found < 0) {
    if (mode == CONFIG_MODE_REQUIRED) {
      ConfigLog(1, __LINE__, "Config(%s) requires a default value\n", key);
      RVX_NOT_IMPLEMENTED(kConfigDBFile);
    }
    return Dictionary_Get(gStore.slots[CONFIG_SLOT_SET], pDefault, type, key);
  }
  const void *value = Dictionary_Get(gStore.slots[found], pDefault, type, key);
  if (found == CONFIG_SLOT_POLICY) ConfigDBLogPolicy(key, pDefault, type, value);
  return value;
}

const void *Config_Get(const void *pDefault, uint32_t type, uint32_t mode, const char *key) {
  std::lock_guard lock(ConfigDBMutex());
  return ConfigDBGetLocked(pDefault, type, mode, key);
}

void Config_Set(const void *value, uint32_t type, uint32_t /*mode*/, const char *key) {
  {
    std::lock_guard lock(ConfigDBMutex());
    ConfigDBEnsureLocked();
    if (strcasecmp(key, "libdir") == 0) ConfigLog(2, __LINE__, "Setting libdir\n");
    if (!Dictionary_IsDefined(gStore.slots[CONFIG_SLOT_SETTINGS], key)) {
      Dictionary_Set(gStore.slots[CONFIG_SLOT_SET], value, type, key);
      return;
    }
  }
  // Posted without the store's lock: the host's message callback may wait
  // on a thread that reads the store.
  Msg_Post(MSG_ERROR, "@&!*@*@(msg.config.badset)The value of %s may not be redefined.\n", key);
}

void Config_AddLine(const char *text, bool replace) {
  std::lock_guard lock(ConfigDBMutex());
  ConfigDBEnsureLocked();
  if (replace) {
    Dictionary_AddString(gStore.slots[CONFIG_SLOT_LINES], text);
  } else {
    Dictionary_SetString(gStore.slots[CONFIG_SLOT_LINES], text);
  }
}

bool Config_Write(const char *path) {
  std::lock_guard lock(ConfigDBMutex());
  ConfigDBEnsureLocked();
  if (Config_GetBoolF(false, "config.readOnly")) {
    ConfigLog(2, __LINE__, "CONFIGDB: Ignoring request to write config file\n");
    return true;
  }
  std::string target = path != nullptr ? path : gStore.path;
  if (target.empty()) {
    ConfigLog(2, __LINE__, "Config_Write failed becaused failed to get full path\n");
    return false;
  }
  bool created = false;
  uint32_t targetMode = 0;
  if (plat::FsModeOf(target.c_str(), &targetMode)) {
    if (!Config_GetBoolF(false, "config.noBackupOnWrite")) {
      std::string backup = target + ".bak";
      ConfigDBRestrictBackup(backup, targetMode);
      if (!File_CopyFromNameToName(target.c_str(), backup.c_str(), 1)) {
        ConfigLog(2, __LINE__, "CONFIGDB: failed to save a backup of the config file\n");
        return false;
      }
    }
  } else {
    plat::FileOpenSpec spec;
    spec.access = plat::kFileAccessWrite;
    spec.disposition = plat::FileDisposition::kCreateAlways;
    spec.options = plat::kFileOptOwnerOnly;
    plat::File *f = plat::FileOpen(target.c_str(), spec);
    if (f == nullptr) {
      Msg_Append("@&!*@*@(msg.configdb.failcreate)Failed to create configuration file %s: %s\n",
                 target.c_str(), Err_Errno2String(plat::GetLastError()));
      return false;
    }
    plat::FileClose(f);
    created = true;
  }
  if (!created && !Dictionary_IsModified(gStore.slots[CONFIG_SLOT_SET])) return true;
  if (!ConfigDBWriteLocked(target.c_str(), created)) return false;
  int64_t mtime = 0;
  if (plat::FsModifiedTime(target.c_str(), &mtime)) {
    gStore.mtime = mtime;
  } else {
    ConfigLog(1, __LINE__, "CONFIG: After creating, cannot stat %s: %s", target.c_str(),
              Err_Errno2String(plat::GetLastError()));
  }
  return Config_SetFileName(target.c_str());
}

bool Config_WriteChecked(const char *path) {
  if (Config_Write(path)) return true;
  Msg_Reset(true);
  return false;
}

bool Config_SetFileName(const char *path) {
  std::lock_guard lock(ConfigDBMutex());
  if (path != nullptr && *path != '\0') {
    char *full = File_FullPath(path);
    if (full == nullptr) return false;
    gStore.path = full;
    free(full);
    // A name given with a folder is kept as its absolute form.
    gStore.name = strpbrk(path, "/\\") != nullptr ? gStore.path : path;
  } else {
    gStore.path.clear();
    gStore.name.clear();
  }
  gStore.folder.clear();
  gStore.baseName.clear();
  if (!gStore.path.empty()) {
    char *folder = nullptr;
    char *base = nullptr;
    File_GetPathName(gStore.path.c_str(), &folder, &base);
    if (folder != nullptr) gStore.folder = folder;
    if (base != nullptr) gStore.baseName = base;
    free(folder);
    free(base);
  }
  return true;
}

void Config_Exit() {
  std::lock_guard lock(ConfigDBMutex());
  for (Dictionary *&d : gStore.slots) {
    Dictionary_Free(d);
    d = nullptr;
  }
  gStore.initialised = false;
  gStore.path.clear();
  gStore.name.clear();
  gStore.folder.clear();
  gStore.baseName.clear();
  Msg_Reset(false);
}
