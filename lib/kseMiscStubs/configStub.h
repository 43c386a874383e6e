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
