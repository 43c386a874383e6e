// Flat extent texts and extent file names from any bytes: parsing and
// resolving never read outside the text, and a name that resolves without
// DISKLIB_OPEN_ANY_EXTENT_PATH stays inside the descriptor's folder.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>

#include "lib/aiomgr/aiomgr.h"
#include "lib/disklib/extent.h"
#include "lib/disklib/extentRegistry.h"
#include "lib/disklib/linkInt.h"
#include "lib/log/log.h"

namespace {

int32_t FuzzDiscard(int32_t, uint32_t, int32_t, const char *, const char *) { return 0; }

// A folder that does not exist: every name that resolves fails to open.
constexpr char kFolder[] = "/nonexistent-rvx-fuzz/vms";

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  static bool started = AIOMgr_Init();
  (void)started;
  Log_SetCallback(&FuzzDiscard, 5, 7);
  std::string text(reinterpret_cast<const char *>(data), size);
  text = text.substr(0, strlen(text.c_str()));

  char *path = nullptr;
  if (DiskLib_IsSuccess(ExtentInt_ResolveFileName(text.c_str(), kFolder, 0, &path))) {
    std::string p(path);
    if (p.compare(0, strlen(kFolder) + 1, std::string(kFolder) + "/") != 0) abort();
    if (p.find("/../") != std::string::npos || p.size() < 3 ||
        p.compare(p.size() - 3, 3, "/..") == 0) {
      abort();
    }
  }
  free(path);

  Extent *extent = nullptr;
  DiskLibError error = kFlatExtentOps.open(DISKLIB_OPEN_BUFFERED, EXTENT_ACCESS_RW, text.c_str(),
                                           kFolder, 0, 8, nullptr, &extent);
  if (DiskLib_IsSuccess(error) || extent != nullptr) abort();
  return 0;
}
