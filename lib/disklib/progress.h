// Progress of long disk operations (creating, cloning, combining,
// defragmenting, shrinking): a tracker over a total in sectors that calls
// the caller's function about once every thousandth of the way, and
// remembers when the caller asked to stop.
#pragma once

#include <cstdint>

// (data, sectors done, sectors in all) -> false asks the operation to stop.
using DiskLibProgressFunc = bool (*)(void *data, uint64_t done, uint64_t total);

struct DiskLibProgress {
  uint64_t total;  // sectors, at least 1
  uint64_t done;   // sectors
  uint64_t step;   // total / 1000, at least 1
  DiskLibProgressFunc callback;
  void *data;
  uint8_t cancelled;  // the callback answered false; the next piece ends CANCELLED
};

// A tracker over totalSectors (0 counts as 1).
DiskLibProgress *DiskLib_ProgressNew(uint64_t totalSectors, DiskLibProgressFunc callback,
                                     void *data);
void DiskLib_ProgressFree(DiskLibProgress *tracker);

// Counts bytes more as done. Nothing for a NULL or cancelled tracker;
// otherwise calls the callback when this update alone is a step or more,
// when done / step grew, or when everything is done.
void DiskLib_ProgressUpdate(DiskLibProgress *tracker, uint64_t bytes);

// True when the tracker exists and its callback asked to stop.
inline bool DiskLib_ProgressCancelled(const DiskLibProgress *tracker) {
  return tracker != nullptr && tracker->cancelled != 0;
}
