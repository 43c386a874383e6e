// The NFC disk type's way into the disk library: a table of seventeen
// disk-library functions, made by NfcLib_Init when a host asks for disk
// transfers, over the operations that the disk library hands down. Its slots start unbound (Init excepted); each stub binds its
// forwarder on first use and calls it.
#pragma once

#include <atomic>
#include <cstdint>

#include "lib/disklib/diskLibError.h"

struct DiskLibHandle;

// What the create forwarders take: the create type is the slot's own.
struct NfcDiskCreateArgs {
  const char *name;
  uint64_t capacity;  // sectors
  uint32_t adapterType;
  uint64_t grainSize;  // twoGbMaxExtentSparse only
};

using NfcDiskCreateFn = DiskLibError (*)(const NfcDiskCreateArgs *args);


struct NfcDiskLibTable {
  bool (*init)();
  void *unused;
  NfcDiskCreateFn createRvfs;    // create type 11
  NfcDiskCreateFn createFlat;    // create type 8
  NfcDiskCreateFn createSparse;  // create type 7
  DiskLibError (*open)(const char *name, uint32_t flags, DiskLibHandle **out);
  DiskLibError (*close)(DiskLibHandle *handle);
  DiskLibError (*unlink)(const char *name);
  DiskLibError (*read)(DiskLibHandle *handle, uint64_t sector, uint64_t count, void *buffer);
  DiskLibError (*write)(DiskLibHandle *handle, uint64_t sector, uint64_t count,
                        const void *buffer);
  DiskLibError (*dbGet)(DiskLibHandle *handle, const char *key, char **value);
  DiskLibError (*dbSet)(DiskLibHandle *handle, const char *key, const char *value);
  char **(*dbGetAll)(DiskLibHandle *handle);
  // Capacity in sectors and the disk's backing size in bytes.
  DiskLibError (*getInfo)(DiskLibHandle *handle, uint64_t *capacity, uint64_t *secondWord);
  bool (*succeeded)(DiskLibError error);
  uint32_t (*errSys)(DiskLibError error);   // bits 12-15
  uint32_t (*errCode)(DiskLibError error);  // bits 16-31
};

// A slot as it is now: stubs rebind slots while other threads may be
// calling through them.
template <typename Fn>
Fn NfcDiskLibSlot(Fn &slot) {
  return std::atomic_ref<Fn>(slot).load(std::memory_order_acquire);
}
template <typename Fn>
void NfcDiskLibBind(Fn &slot, Fn fn) {
  std::atomic_ref<Fn>(slot).store(fn, std::memory_order_release);
}

// The disk library sits above this one and hands its own operations down
// when it starts (DiskLib_Init), as a table of the same shape whose init,
// create, open to getInfo slots are set. Until then the init slot fails and
// every other slot answers DISKLIB_NOINIT. nullptr takes them back.
void NfcDiskLib_SetOps(const NfcDiskLibTable *ops);
// Allocates the table (once) and initialises the disk library through it.
bool NfcDiskLib_Setup();
// The table, or nullptr before NfcDiskLib_Setup.
NfcDiskLibTable *NfcDiskLib_Table();
// Creates name with the create type the transfer flags select.
DiskLibError NfcDiskLibCreate(uint8_t flags, const NfcDiskCreateArgs *args);
// "The operation completed successfully" or "An error was detected".
const char *NfcDiskLibErrString(DiskLibError error);
// The creation failed because the file is already there.
bool NfcDiskLibErrIsExists(DiskLibError error);
