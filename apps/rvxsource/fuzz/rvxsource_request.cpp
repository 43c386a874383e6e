// Hostile client records against the source computer's server: whatever
// arrives, answers stay bounded and the served image is never written.
#include <fcntl.h>
#include <unistd.h>

#include <cstdlib>

#include "apps/rvxsource/rvxsource.h"

namespace {
constexpr char kFuzzImage[] = "/tmp/rvxsource_fuzz.img";  // the seeds open this name
constexpr size_t kFuzzImageSize = 65536;
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  static std::vector<SourceDisk> disks = [] {
    std::vector<uint8_t> image(kFuzzImageSize);
    for (size_t i = 0; i < image.size(); i++) image[i] = static_cast<uint8_t>(i * 7);
    int fd = open(kFuzzImage, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    if (fd < 0 || write(fd, image.data(), image.size()) != static_cast<ssize_t>(image.size())) abort();
    close(fd);
    std::vector<SourceDisk> d;
    std::string error;
    if (!Source_PrepareDisks({kFuzzImage}, &d, &error)) abort();
    return d;
  }();
  std::vector<uint8_t> out = Source_AnswerBytes(std::span<const uint8_t>(data, size), disks);
  // Each record of at least 16 bytes gets one answer of bounded size.
  if (out.size() > (size / kNbdRecordHeadSize + 1) * (kNbdOpenReplySize + kNbdMaxChunk + kNbdDiskListMaxBytes))
    abort();
  return 0;
}
