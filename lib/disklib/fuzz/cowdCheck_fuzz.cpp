// The legacy sparse checker over any file: the input is the file (its first
// four bytes forced to the magic, so every run reaches the header). The
// file is opened for its metadata the way DiskLib_Check opens it and
// checked; then opened writable, checked, and repaired when the check calls
// it repairable. A repaired file must check clean afterwards, and nothing
// may stop, leak or touch memory it doesn't own.
#include <fcntl.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

#include "lib/aiomgr/aiomgr.h"
#include "lib/disklib/cowdFormat.h"
#include "lib/disklib/diskLibCheckInt.h"
#include "lib/disklib/extentRegistry.h"
#include "lib/disklib/linkInt.h"
#include "lib/public/endian.h"
#include "lib/log/log.h"

namespace {

int32_t FuzzDiscard(int32_t, uint32_t, int32_t, const char *, const char *) { return 0; }

const std::string &FuzzFolder() {
  static std::string folder = [] {
    char templ[] = "/tmp/cowdcheck_fuzz_XXXXXX";
    const char *dir = mkdtemp(templ);
    if (dir == nullptr) abort();
    AIOMgr_Init();
    Log_SetCallback(&FuzzDiscard, 5, kLogMaskAll);
    return std::string(dir);
  }();
  return folder;
}

Extent *FuzzOpen(bool writable) {
  DiskLibOpenFlags flags = DISKLIB_OPEN_METADATA_ONLY | DISKLIB_OPEN_BUFFERED |
                           (writable ? 0 : DISKLIB_OPEN_READ_ONLY);
  Extent *extent = nullptr;
  if (DiskLib_IsFailure(kSparseExtentOps.open(flags, EXTENT_ACCESS_RW, "\"c.dsk\"",
                                              FuzzFolder().c_str(), 0, 1, nullptr, &extent))) {
    return nullptr;
  }
  return extent;
}

// Checks the file; with repair, repairs what the check calls repairable.
// True when a repair ran and succeeded.
bool FuzzCheck(bool writable, bool repair, bool *found) {
  Extent *extent = FuzzOpen(writable);
  if (extent == nullptr) return false;
  DiskLibCheckReport report{};
  ExtentCheckResult *result = nullptr;
  bool repaired = false;
  if (DiskLib_IsSuccess(extent->ops->check(extent, &report, &result)) && result != nullptr) {
    *found = true;
    if (!report.needsRepair) abort();
    if (repair && !report.unrepairable) {
      repaired = DiskLib_IsSuccess(extent->ops->repair(extent, result));
    }
    extent->ops->freeCheckResult(result);
  }
  repaired = DiskLib_IsSuccess(extent->ops->close(extent)) && repaired;
  return repaired;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  if (size < kCowdHeaderSize || size > (size_t{1} << 20)) return 0;
  std::vector<uint8_t> file(data, data + size);
  Endian_StoreLE32(file.data(), kCowdMagic);
  std::string path = FuzzFolder() + "/c.dsk";
  int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  if (fd < 0) abort();
  if (write(fd, file.data(), file.size()) != static_cast<ssize_t>(file.size())) abort();
  close(fd);

  bool found = false;
  FuzzCheck(false, false, &found);
  // The same file again, writable: check and repair.
  bool repaired = FuzzCheck(true, true, &found);
  if (repaired) {
    bool again = false;
    FuzzCheck(false, false, &again);
    if (again) abort();  // a repair that leaves something to repair
  }
  return 0;
}
