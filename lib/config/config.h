// The configuration store: typed look-ups (hard-disk.useUnbuffered, ...) for
// the whole library, answered from seven layered dictionaries. Every read
// names a default, so a key that no file defines still has a value.
//
// The store is one per process and safe to use from several threads: one
// lock guards it, and the typed getters hand back copies.
#pragma once

#include <cstdarg>
#include <cstdint>

#include "lib/log/log.h"

// Value types of a look-up; the same numbers as the dictionary's types.
enum ConfigValueType : uint32_t {
  CONFIG_TYPE_STRING = 1,
  CONFIG_TYPE_BOOL = 2,
  CONFIG_TYPE_LONG = 3,
  CONFIG_TYPE_DOUBLE = 4,
  CONFIG_TYPE_TRISTATE = 5,
};

// Look-up modes: the caller gives a default, or the key must exist.
constexpr uint32_t CONFIG_MODE_DEFAULT = 11;
constexpr uint32_t CONFIG_MODE_REQUIRED = 15;

// Installs the store's readers for the modules below it (the messages'
// preset answers, the key locator's raw-key password; see configStub.h).
// Done at start in any program that links the store's look-ups; a library
// whose own code reads no key calls it so that those modules reach the store.
void Config_HandDownReaders();

// Loads the store once per process (until Config_Exit). Every other
// operation does it first when needed.
void ConfigDB_Init();

struct Dictionary;
// A new dictionary, loaded from path (expanded first) when path is given.
// A failed load is logged and the partly filled dictionary returned.
Dictionary *ConfigDB_Load(const char *path, uint32_t origin);

// Points at the typed value of key (a char *, bool, int32_t, double or
// tristate int32_t, by type). The pointer points into the store and stays
// valid until the entry is set again or the store is closed; callers that
// share keys with other threads use the typed getters below, which copy.
const void *Config_Get(const void *pDefault, uint32_t type, uint32_t mode, const char *key);

// Typed getters; the key is a printf format. Strings come back as a new
// copy the caller frees (NULL when the value is NULL).
char *Config_GetStringF(const char *defaultValue, const char *keyFormat, ...) RVX_PRINTF(2, 3);
bool Config_GetBoolF(bool defaultValue, const char *keyFormat, ...) RVX_PRINTF(2, 3);
int32_t Config_GetLongF(int32_t defaultValue, const char *keyFormat, ...) RVX_PRINTF(2, 3);
char *Config_GetStringExpandedF(const char *defaultValue, const char *keyFormat, ...)
    RVX_PRINTF(2, 3);

// The expanded string value of key in *out (NULL when the value is NULL).
// The text belongs to the store, per calling thread, and is freed at that
// thread's next call.
void Config_GetStringExpanded(const char *defaultValue, const char *key, const char **out);

// Sets key in the run's values (which Config_Write saves). A key that
// "settings.ini" defines may not be redefined: an error is posted instead.
void Config_Set(const void *value, uint32_t type, uint32_t mode, const char *key);
void Config_SetStringF(const char *value, const char *keyFormat, ...) RVX_PRINTF(2, 3);

// Adds a "name=value" line, or a bare name (which reads TRUE), to the lines
// added at run time. Without replace a name already there is refused.
void Config_AddLine(const char *text, bool replace);

// Saves the values set during the run to path (NULL: the recorded path),
// keeping the file's other lines.
bool Config_Write(const char *path);
// Config_Write; a failure's pending message is logged and cleared.
bool Config_WriteChecked(const char *path);

// Records the configuration file's path (NULL or "" clears it).
bool Config_SetFileName(const char *path);

// Frees the store; the next operation loads it again.
void Config_Exit();

// -1, 0 or 1 as config.version (default "1") is below, equal to or above
// version.
int Config_CompareVersion(const char *version);
// -1, 0 or 1 comparing "a.b.c.d.e" texts; an unreadable text counts as 1.
int ConfigCompareVersionStrings(const char *a, const char *b);
