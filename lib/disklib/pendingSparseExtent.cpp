// Until the "sparse" kind is built: its table refuses to open and to create.

#include "lib/disklib/extentPending.h"
#include "lib/disklib/linkInt.h"

namespace {
constexpr char kSparseName[] = "sparse";
}  // namespace

constexpr ExtentOps kSparseExtentOps = PendingExtentOps<kSparseName>();
