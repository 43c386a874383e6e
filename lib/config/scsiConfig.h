// Settings of the device emulation. The lines that the front door adds at
// run time (the device's disk, mode and flags, "config.readOnly",
// "disk.undoAction") are what the host asked for in OpenDevice and Init, so
// they are looked up before every configuration file; a settings file
// cannot pick another disk or mode behind the host's back. Keys without a
// run-time line are read through the store as usual.
#pragma once

#include <cstdint>

#include "lib/log/log.h"  // RVX_PRINTF

// New copy (free()) or NULL when neither a value nor a default exists.
char *ScsiConfig_GetString(const char *defaultValue, const char *keyFormat, ...) RVX_PRINTF(2, 3);
char *ScsiConfig_GetStringExpanded(const char *defaultValue, const char *keyFormat, ...)
    RVX_PRINTF(2, 3);
bool ScsiConfig_GetBool(bool defaultValue, const char *keyFormat, ...) RVX_PRINTF(2, 3);
int32_t ScsiConfig_GetLong(int32_t defaultValue, const char *keyFormat, ...) RVX_PRINTF(2, 3);
