// Progress trackers of long disk operations.

#include "lib/disklib/progress.h"

#include <algorithm>
#include <cstdlib>

#include "lib/log/log.h"
#include "lib/public/sector.h"

namespace {
constexpr char kFile[] = "lib/disklib/progress";
}  // namespace

DiskLibProgress *DiskLib_ProgressNew(uint64_t totalSectors, DiskLibProgressFunc callback,
                                     void *data) {
  auto *tracker = static_cast<DiskLibProgress *>(calloc(1, sizeof(DiskLibProgress)));
  if (tracker == nullptr) RVX_PANIC_MEM(kFile);
  tracker->total = std::max<uint64_t>(totalSectors, 1);
  // Step is a thousandth of total, at least 1: a total of 500 gives step 1, and a total of
  // 2,000,000 gives step 2000.
  tracker->step = std::max<uint64_t>(tracker->total / 1000, 1);
  tracker->callback = callback;
  tracker->data = data;
  return tracker;
}

void DiskLib_ProgressFree(DiskLibProgress *tracker) { free(tracker); }

void DiskLib_ProgressUpdate(DiskLibProgress *tracker, uint64_t bytes) {
  if (tracker == nullptr || tracker->cancelled) return;
  // Bytes short of a whole sector are dropped here, not carried over to the next update.
  uint64_t sectors = bytes / kDiskSectorSize;
  uint64_t before = tracker->done;
  // Done never passes total: with total 10 and done 8, an update of 5 sectors leaves done at 10.
  tracker->done = std::min(tracker->total, before + sectors);
  // With step 2000, going from 3999 to 4001 moves done / step from 1 to 2, so the callback runs.
  bool due = sectors >= tracker->step || tracker->done / tracker->step > before / tracker->step ||
             tracker->done == tracker->total;
  if (due && tracker->callback != nullptr &&
      !tracker->callback(tracker->data, tracker->done, tracker->total)) {
    // Any later update returns at the top, so the callback is not called again.
    tracker->cancelled = 1;
  }
}
