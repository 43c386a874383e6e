// Inside the configuration store: its lock and its layers, shared by the
// store (configdb.cpp) and the typed getters (config.cpp), and open to tests.
#pragma once

#include <cstdint>
#include <mutex>
#include <string>

struct Dictionary;

// The layers, searched in this order.
enum ConfigSlot : int {
  CONFIG_SLOT_SETTINGS = 0,  // "settings.ini": may not be redefined
  CONFIG_SLOT_LINES = 1,     // lines added at run time
  CONFIG_SLOT_SET = 2,       // values set during the run; what Config_Write saves
  CONFIG_SLOT_USER = 3,      // the user's "config.ini"
  CONFIG_SLOT_PRODUCT = 4,   // the product's "config.ini"
  CONFIG_SLOT_PRODUCT2 = 5,  // the same file, loaded a second time
  CONFIG_SLOT_POLICY = 6,    // policy defaults
  CONFIG_SLOT_COUNT = 7,
};

// Guards every layer and the recorded file name. Recursive, since a
// message posted under it may reach a callback that reads the store.
std::recursive_mutex &ConfigDBMutex();

// The layer of slot (NULL until loaded). Call with the lock held.
Dictionary *ConfigDBSlot(int slot);

// Config_Get with the lock already held.
const void *ConfigDBGetLocked(const void *pDefault, uint32_t type, uint32_t mode, const char *key);

// The recorded configuration file: absolute path, name as given, folder and
// base name ("" when none). For tests.
struct ConfigFileNames {
  std::string path;
  std::string name;
  std::string folder;
  std::string baseName;
  int64_t mtime = 0;  // after the last Config_Write
};
ConfigFileNames ConfigDBFileNames();
