// A drive's partition tables from any bytes: the first eight bytes give the
// drive's capacity in sectors (little-endian), the rest are its first
// sectors (those beyond the input read as zeros). A list that is accepted
// starts its tables at sector 0, holds only partitions inside the drive
// (below 2^32 sectors), and lines up with a partitioned-device layout whose
// extents cover the drive exactly once.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "lib/disklib/devCreate.h"
#include "lib/disklib/diskLibCreateInt.h"
#include "lib/log/log.h"

namespace {

int32_t FuzzDiscard(int32_t, uint32_t, int32_t, const char *, const char *) { return 0; }

struct Image {
  const uint8_t *data;
  size_t size;
  uint64_t capacity;
};

bool ImageRead(void *ctx, uint64_t first, uint32_t count, void *buffer) {
  auto *image = static_cast<Image *>(ctx);
  if (first >= image->capacity || count > image->capacity - first) return false;
  std::memset(buffer, 0, size_t{count} * 512);
  uint64_t offset = first * 512;
  if (offset < image->size) {
    size_t n = std::min<uint64_t>(image->size - offset, uint64_t{count} * 512);
    std::memcpy(buffer, image->data + offset, n);
  }
  return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  static bool logging = (Log_SetCallback(&FuzzDiscard, 5, kLogMaskAll), true);
  (void)logging;
  if (size < 8) return 0;
  uint64_t capacity = 0;
  for (int i = 0; i < 8; i++) capacity |= uint64_t{data[i]} << (8 * i);
  capacity &= (1ull << 40) - 1;  // large enough for the 2^32 boundary
  Image image{data + 8, size - 8, capacity};

  DevCreatePartitionList *list = static_cast<DevCreatePartitionList *>(calloc(1, sizeof *list));
  if (list == nullptr) abort();
  list->info.capacity = capacity;
  if (DiskLib_IsSuccess(DevCreateReadPartitionTables(list, &list->info, ImageRead, &image))) {
    if (list->info.numTables == 0 || list->info.tables[0] != 0) abort();
    for (uint32_t i = 0; i < list->numPartitions; i++) {
      const DevicePartition &p = list->partitions[i];
      if (p.start == 0 || p.count == 0 || p.typeName == nullptr || p.entry == nullptr) abort();
      if (capacity < 0x100000000ull && p.start + p.count > capacity) abort();
      list->partitions[i].exposed = static_cast<uint8_t>(i & 1);
    }
    list->deviceName = strdup("\\\\.\\PhysicalDrive0");
    DiskLibExtentList extents;
    PartitionList tracks{};
    DynBuf_Init(&tracks.tracks);
    if (DiskLib_IsSuccess(DevCreate_MakePartitionedExtents(list, "pt", &extents, &tracks))) {
      uint64_t sum = 0;
      for (uint32_t i = 0; i < extents.size(); i++) {
        if (extents[i].length == 0) abort();
        sum += extents[i].length;
      }
      if (sum != capacity) abort();
    }
    DynBuf_Destroy(&tracks.tracks);
  }
  DevCreate_FreePartitionList(list);
  return 0;
}
