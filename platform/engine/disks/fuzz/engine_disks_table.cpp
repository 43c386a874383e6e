// Any bytes as a disk: the partition-table reader (master boot record and
// the extended chain) ends on loops and bad links, and every partition it
// lists lies on the disk.
#include <cstdlib>
#include <cstring>

#include "platform/engine/disks/disks.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  // The input is the disk's first sectors; the disk claims to be larger,
  // and reads past the input give zeros, as a sparse disk would.
  const uint64_t sectors = 1ull << 24;
  auto read = [&](uint64_t sector, uint32_t count, void *buffer) {
    if (sector >= sectors || count > sectors - sector) return false;
    std::memset(buffer, 0, size_t{count} * 512);
    uint64_t at = sector * 512;
    if (at < size) std::memcpy(buffer, data + at, std::min<uint64_t>(size - at, uint64_t{count} * 512));
    return true;
  };
  engine::DisksTable table;
  if (!engine::Disks_ReadTable(read, sectors, &table)) return 0;
  for (const engine::DisksPartition &p : table.partitions) {
    if (p.len == 0 || p.start >= sectors || p.len > sectors - p.start) abort();
  }
  engine::KseLayout layout = engine::Disks_LayoutOfTable(table, sectors);
  (void)layout.Count();
  return 0;
}
