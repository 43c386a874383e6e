// Until the "blklst" kind is built: its table refuses to open and to create.

#include "lib/disklib/extentPending.h"
#include "lib/disklib/linkInt.h"

namespace {
constexpr char kBlklstName[] = "blklst";
}  // namespace

constexpr ExtentOps kBlklstExtentOps = PendingExtentOps<kBlklstName>();
