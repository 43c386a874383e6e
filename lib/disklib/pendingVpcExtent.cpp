// Until the "vpcSparse" and "vpcFlat" kinds are built: their tables refuse
// to open and to create.

#include "lib/disklib/extentPending.h"
#include "lib/disklib/linkInt.h"

namespace {
constexpr char kVpcSparseName[] = "vpcSparse";
constexpr char kVpcFlatName[] = "vpcFlat";
}  // namespace

constexpr ExtentOps kVpcSparseExtentOps = PendingExtentOps<kVpcSparseName>();
constexpr ExtentOps kVpcFlatExtentOps = PendingExtentOps<kVpcFlatName>();
