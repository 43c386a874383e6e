// Until the "v2i" kind is built: its table refuses to open and to create.

#include "lib/disklib/extentPending.h"
#include "lib/disklib/linkInt.h"

namespace {
constexpr char kV2iName[] = "v2i";
}  // namespace

constexpr ExtentOps kV2iExtentOps = PendingExtentOps<kV2iName>();
