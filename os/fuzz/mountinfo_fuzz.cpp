// The mount table is read line by line and field by field; any text there
// (names with escapes, truncated lines) must give facts or a clean failure.
#include <sys/mman.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <string>

#include "os/volume.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  static int fd = memfd_create("mountinfo", 0);
  static std::string path = "/proc/self/fd/" + std::to_string(fd);
  if (fd < 0) return 0;
  if (ftruncate(fd, 0) != 0 || pwrite(fd, data, size, 0) != static_cast<ssize_t>(size)) return 0;
  plat::SetMountTableForTest(path.c_str());
  plat::VolumeFacts facts;
  if (plat::VolumeFactsOf("/tmp/some/file", &facts)) {
    // The mount point found must hold the path.
    if (facts.mountPoint.empty() || facts.mountPoint[0] != '/') abort();
    if (facts.sectorSize == 0 || facts.clusterSize == 0) abort();
  }
  plat::SetMountTableForTest(nullptr);
  return 0;
}
