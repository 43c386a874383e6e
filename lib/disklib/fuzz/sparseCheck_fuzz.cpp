// The hosted sparse checker over any file: the input is the file (its first
// four bytes forced to the magic), one flags byte and a hole length. The
// file is opened for its metadata (open validates the header); with flag
// bit 0 the input's header bytes then replace the validated header in
// memory, so the checker's own header checks meet every value. The check
// runs, and with a result that is not unrepairable the repair runs on a
// writable open of the same file. Nothing may stop, leak, or touch memory
// it doesn't own; the work per input is bounded by the file's length (at
// most a few hundred KiB of hole).
#include <fcntl.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

#include "lib/aiomgr/aiomgr.h"
#include "lib/disklib/diskLibCheckInt.h"
#include "lib/disklib/extentRegistry.h"
#include "lib/disklib/linkInt.h"
#include "lib/disklib/fuzz/sparseFuzzFile.h"
#include "lib/disklib/sparseFormat.h"
#include "lib/disklib/sparseInt.h"
#include "lib/public/endian.h"

namespace {

const std::string &FuzzCheckFolder() {
  static std::string folder = [] {
    char templ[] = "/tmp/sparse_check_fuzz_XXXXXX";
    const char *dir = mkdtemp(templ);
    if (dir == nullptr) abort();
    AIOMgr_Init();
    return std::string(dir);
  }();
  return folder;
}

Extent *FuzzCheckOpen(const std::string &folder, bool writable) {
  Extent *extent = nullptr;
  DiskLibOpenFlags flags = DISKLIB_OPEN_BUFFERED | DISKLIB_OPEN_METADATA_ONLY |
                           (writable ? 0 : DISKLIB_OPEN_READ_ONLY);
  if (DiskLib_IsFailure(kSparseExtentOps.open(flags, EXTENT_ACCESS_RW, "\"c.vmdk\"",
                                              folder.c_str(), 0, 0, nullptr, &extent))) {
    return nullptr;
  }
  return extent;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  if (size < 2 + kSparseHeaderSize) return 0;
  const std::string &folder = FuzzCheckFolder();
  bool rawHeader = data[0] & 1;
  uint64_t holeSectors = uint64_t{data[1]} * 4;
  SparseExtentHeader raw =
      SparseFuzz_WriteFile(folder + "/c.vmdk", data + 2, size - 2, holeSectors);
  Extent *extent = FuzzCheckOpen(folder, false);
  if (extent == nullptr) return 0;
  SparseExtent *sparse = SparseExtentFrom(extent);
  if (rawHeader) *sparse->header = raw;
  DiskLibCheckReport report{};
  ExtentCheckResult *result = nullptr;
  SparseChecker_Check(sparse, &report, &result);
  kSparseExtentOps.close(extent);
  if (result == nullptr) return 0;
  if (!report.unrepairable) {
    Extent *writable = FuzzCheckOpen(folder, true);
    if (writable != nullptr) {
      SparseExtent *w = SparseExtentFrom(writable);
      SparseExtentHeader kept = *w->header;
      if (rawHeader) *w->header = raw;
      SparseChecker_Repair(w, result);
      *w->header = kept;
      kSparseExtentOps.close(writable);
    }
  }
  SparseChecker_FreeResult(result);
  return 0;
}
