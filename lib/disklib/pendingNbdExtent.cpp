// Until the "nbd" kind is built: its table refuses to open and to create.

#include "lib/disklib/extentPending.h"
#include "lib/disklib/linkInt.h"

namespace {
constexpr char kNbdName[] = "nbd";
}  // namespace

constexpr ExtentOps kNbdExtentOps = PendingExtentOps<kNbdName>();
