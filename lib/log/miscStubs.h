// Do-nothing and not-implemented entries for operation tables and callbacks.
//
// The stubs are templates over the slot's signature, so one stub fits any
// table slot without a cast and a table can be compared slot by slot.
#pragma once

#include <cstdint>

#include "lib/log/log.h"

// The path log lines and fatal texts name, kept as readers of the logs know it.
inline constexpr char kMiscStubsFile[] = "lib/rvxscsilib/miscStubs";

template <typename... Args>
bool MiscStubs_ReturnFalse(Args...) {
  return false;
}

// Stands where a privileged open (name, access, share mode, disposition,
// attributes) would be asked for.
[[noreturn]] void *MiscStubs_NotImplementedC(const char *name, uint32_t access,
                                             uint32_t shareMode, uint32_t disposition,
                                             uint32_t attributes);

// Used by the device emulation's "Simple" I/O manager as its Init operation.
template <typename... Args>
bool Stub_ReturnTrue(Args...) {
  return true;
}
