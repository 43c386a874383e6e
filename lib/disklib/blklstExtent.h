// The "blklst" extent: a virtual disk on SAN storage read straight from its
// LUNs, through the block list the block-list client gets for its name.
// Name form: "blklst://PATH@SERVER[?USER/PASSWORD]".
#pragma once

#include <atomic>
#include <cstdint>
#include <string>

#include "lib/blockList/blockList.h"
#include "lib/disklib/extent.h"
#include "os/alertTimer.h"

// "blklst://" (any case) and an '@' after it.
bool BlklstExtent_IsBlklstPath(const char *path);

// The parts of a block-list disk name. The password is wiped when the
// record goes.
struct BlklstName {
  std::string path, server, user, password;
  ~BlklstName();
};
// False for a name that is no block-list name or has an empty path.
bool BlklstExtentSplitName(const char *name, BlklstName *out);

// The block list behind an open block-list extent (for the link's database).
BlockList *BlklstExtent_GetBlockList(Extent *extent);
// The long text of a block-list code.
const char *BlklstExtent_ErrorString(int32_t code);
// Hands those texts to DiskLib_Err2String (the frame's first Init).
void BlklstExtent_RegisterErrorTexts();

// The lease of an open extent and its renewal.
struct BlklstLeaseContext {
  BlockListClient *client = nullptr;
  BlockList *list = nullptr;
  std::atomic<int32_t> renewResult{0};  // 0 while the lease is good
  void (*renew)(BlklstLeaseContext *context) = nullptr;
  uint32_t timerError = 0;  // the system error when the timer could not start
};

inline constexpr uint32_t kBlklstLeasePeriodSeconds = 150;

// A timer due at once and then every period that renews the lease, on this
// thread while it waits alertably. nullptr (error in the context) on failure.
plat::AlertTimer *BlklstStartLeaseTimer(uint32_t periodSeconds, BlklstLeaseContext *context);
void BlklstStopLeaseTimer(plat::AlertTimer *timer);
void BlklstRenewLease(BlklstLeaseContext *context);

// The LUN callbacks the extent gives the block list.
inline constexpr int32_t kBlklstLunNotReadOnly = 3330;
inline constexpr int32_t kBlklstLunUnknown = 5634;
int32_t BlklstLunOpen(BlockList *list, int32_t protocol, const char *name, void **handle);
int32_t BlklstLunClose(BlockList *list, int32_t protocol, const char *name, void *handle);
