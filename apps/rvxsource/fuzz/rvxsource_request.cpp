// Hostile client records against the source computer's server: whatever
// arrives, answers stay bounded and the served image is never written.
#include <unistd.h>

#include <cstdlib>
#include <string>

#include "apps/rvxsource/rvxsource.h"

namespace {
// The name the seeds open; the image itself is a file of this run's own
// under TMPDIR, removed once open (the server reads what it opened).
constexpr char kFuzzDiskName[] = "/tmp/rvxsource_fuzz.img";
constexpr size_t kFuzzImageSize = 65536;

std::vector<SourceDisk> FuzzDisks() {
  const char *tmp = getenv("TMPDIR");
  std::string path = std::string(tmp != nullptr && *tmp != '\0' ? tmp : "/tmp") + "/rvxsource_fuzz.XXXXXX";
  int fd = mkstemp(path.data());
  if (fd < 0) abort();
  std::vector<uint8_t> image(kFuzzImageSize);
  for (size_t i = 0; i < image.size(); i++) image[i] = static_cast<uint8_t>(i * 7);
  const bool written = write(fd, image.data(), image.size()) == static_cast<ssize_t>(image.size());
  close(fd);
  std::vector<SourceDisk> disks;
  std::string error;
  const bool prepared = written && Source_PrepareDisks({path}, &disks, &error);
  unlink(path.c_str());
  if (!prepared) abort();
  disks[0].name = kFuzzDiskName;
  return disks;
}
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  static const std::vector<SourceDisk> disks = FuzzDisks();
  std::vector<uint8_t> out = Source_AnswerBytes(std::span<const uint8_t>(data, size), disks);
  // Each record of at least 16 bytes gets one answer of bounded size.
  if (out.size() > (size / kNbdRecordHeadSize + 1) * (kNbdOpenReplySize + kNbdMaxChunk + kNbdDiskListMaxBytes))
    abort();
  return 0;
}
