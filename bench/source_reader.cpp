// Reads a whole remote disk through the disk library ("<device>@host:port",
// as the wizard opens a source computer's disk) in reads of the given size,
// and prints the bytes, the seconds, the MB/s and a checksum of the bytes so
// that the bench can compare them with the image. Part of
// bench/source_bench.sh: `source_reader NAME [read KiB]`.
#include <chrono>
#include <cinttypes>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <vector>

#include "lib/disklib/diskLib.h"
#include "lib/public/memaligned.h"

namespace {

constexpr uint64_t kSector = 512;

int Fail(const char *what, DiskLibError err) {
  fprintf(stderr, "source_reader: %s: %s\n", what, DiskLib_Err2Text(err));
  return 1;
}

}  // namespace

int main(int argc, char **argv) {
  if (argc < 2) {
    fprintf(stderr, "usage: source_reader NAME [read KiB]\n");
    return 2;
  }
  uint64_t readSectors = (argc > 2 ? strtoull(argv[2], nullptr, 10) : 1024) * 1024 / kSector;
  if (readSectors == 0) readSectors = 1;
  if (!DiskLib_Init()) return 1;
  DiskLibHandle *h = nullptr;
  DiskLibError err = DiskLib_Open(argv[1], DISKLIB_OPEN_READ_ONLY, nullptr, &h);
  if (DiskLib_IsFailure(err)) return Fail("open", err);
  DiskLibInfo *info = nullptr;
  err = DiskLib_GetInfo(h, &info);
  if (DiskLib_IsFailure(err)) return Fail("info", err);
  const uint64_t capacity = info->capacity;
  DiskLib_FreeInfo(info);
  AlignedBuffer buffer(readSectors * kSector);
  // FNV-1a over 64-bit words: cheap beside the transfer, and the same for
  // any read size.
  uint64_t sum = 0xcbf29ce484222325u;
  auto start = std::chrono::steady_clock::now();
  for (uint64_t s = 0; s < capacity; s += readSectors) {
    uint64_t n = std::min(readSectors, capacity - s);
    err = DiskLib_Read(h, s, n, buffer.data(), nullptr, nullptr);
    if (DiskLib_IsFailure(err)) return Fail("read", err);
    const auto *w = reinterpret_cast<const uint64_t *>(buffer.data());
    for (uint64_t i = 0; i < n * kSector / 8; i++) sum = (sum ^ w[i]) * 0x100000001b3u;
  }
  double secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  DiskLib_Close(h);
  DiskLib_Exit();
  printf("%" PRIu64 " %.3f %.1f %016" PRIx64 "\n", capacity * kSector, secs,
         static_cast<double>(capacity * kSector) / 1e6 / secs, sum);
  return 0;
}
