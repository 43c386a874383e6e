// Stand-ins for the configuration look-ups, for code that must not depend on
// the configuration store (the messages and the temporary-folder code). They
// answer the caller's default for every key except "hints.hideAll", which is
// TRUE so that this library never shows a hint.
#pragma once

// A new copy of defaultValue (NULL for NULL) whatever the key; the caller
// frees it. A failed copy is a fatal stop.
char *ConfigStub_GetString(const char *defaultValue, const char *key);

// TRUE for "hints.hideAll" (any case), defaultValue for every other key.
bool ConfigStub_GetBool(bool defaultValue, const char *key);

// The configuration store's own look-ups, for the few modules below the
// store that read its keys (the messages' preset answers, the key locator's
// raw-key password). The store installs them when it is linked in; without
// it the caller's default answers.
struct ConfigStoreReaders {
  char *(*getString)(const char *defaultValue, const char *key);  // a new copy
  bool (*getBool)(bool defaultValue, const char *key);
};
// Installs readers (nullptr removes them); returns the previous ones.
const ConfigStoreReaders *ConfigStub_SetStoreReaders(const ConfigStoreReaders *readers);
// key's value through the store when installed, else a copy of the default
// (NULL for NULL); the caller frees it.
char *ConfigStub_StoreGetString(const char *defaultValue, const char *key);
bool ConfigStub_StoreGetBool(bool defaultValue, const char *key);
