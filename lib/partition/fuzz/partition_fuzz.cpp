// Partition tables from any bytes: the input is a disk capacity (8 bytes)
// followed by sector contents that repeat over the whole disk, so tables can
// point anywhere and still find tables there. The read never asks for
// sectors past the disk, ends, and gives a list that keeps its promises.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "lib/partition/partition.h"

namespace {

// capacity comes from the input and need not match size. Every disk sector maps onto one of the
// size / kPartitionSectorSize blocks, which repeat over the whole disk.
struct FuzzDisk {
  const uint8_t *data;
  size_t size;  // a multiple of 512, at least 512
  uint64_t capacity;
};

// Aborts on an empty read or one that reaches past capacity; the fuzzer reports an abort as a
// crash. first is checked before capacity - first is computed, so that subtraction cannot wrap.
// With 3 blocks, sector 7 reads block 7 % 3 = 1.
bool FuzzRead(void *userData, uint64_t first, uint32_t count, void *buffer) {
  const auto *disk = static_cast<const FuzzDisk *>(userData);
  if (first >= disk->capacity || count > disk->capacity - first || count == 0) abort();
  const uint64_t blocks = disk->size / kPartitionSectorSize;
  auto *out = static_cast<uint8_t *>(buffer);
  for (uint32_t i = 0; i < count; i++) {
    std::memcpy(out + size_t{i} * kPartitionSectorSize,
                disk->data + ((first + i) % blocks) * kPartitionSectorSize, kPartitionSectorSize);
  }
  return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  if (size < 8) return 0;
  uint64_t capacity;
  // Copied in host byte order, so any 8 bytes give some capacity, zero included.
  std::memcpy(&capacity, data, 8);
  std::vector<uint8_t> sectors(data + 8, data + size);
  // Rounds up to whole sectors, with at least one, padding with zeros: 700 bytes become 1024 and
  // no bytes become 512.
  sectors.resize(std::max<size_t>(kPartitionSectorSize,
                                  (sectors.size() + kPartitionSectorSize - 1) /
                                      kPartitionSectorSize * kPartitionSectorSize));
  FuzzDisk disk{sectors.data(), sectors.size(), capacity};

  DiskGeometry geometry;
  // When a geometry is guessed, heads must be 1 to 256 and sectors 1 to 63.
  if (Partition_GuessGeometry(std::span<const uint8_t, kPartitionSectorSize>(sectors.data(),
                                                                           kPartitionSectorSize),
                              capacity, &geometry) == 0) {
    if (geometry.heads == 0 || geometry.heads > 256 || geometry.sectors == 0 ||
        geometry.sectors > 63) {
      abort();
    }
  }

  // A null list means the tables were rejected, which is allowed. A returned list must hold
  // between 1 and kPartitionMaxTables tables and exactly one kept track per table.
  PartitionList *list = Partition_Read(FuzzRead, &disk, capacity);
  if (list == nullptr) return 0;
  if (list->tableCount == 0 || list->tableCount > kPartitionMaxTables ||
      DynBuf_GetSize(&list->tracks) != list->tableCount * kPartitionTrackSize) {
    abort();
  }
  const PartitionEntry *previous = nullptr;
  // Entries must run by start, with the larger count first on a tie, and must lie inside the disk.
  // Partition_Hide must succeed exactly for entries that are neither slices nor containers. The
  // kept track must then show boot indicator 0 and the hidden type in that entry's slot.
  for (PartitionEntry *e = list->first; e != nullptr; e = e->next) {
    if (previous != nullptr &&
        (previous->start > e->start ||
         (previous->start == e->start && previous->count < e->count))) {
      abort();
    }
    if (e->start >= capacity || uint64_t{e->start} + e->count > capacity) abort();
    if (e->number == 0 || (e->slice && e->extended)) abort();
    (void)Partition_GetTypeName(e->slice ? PARTITION_SCHEME_BSD : PARTITION_SCHEME_MBR, e->type);
    const bool hidden = Partition_Hide(list, e);
    if (hidden != (!e->slice && !e->extended)) abort();
    if (hidden) {
      const uint8_t *raw = static_cast<const uint8_t *>(DynBuf_Get(&list->tracks)) +
                           size_t{e->tableIndex} * kPartitionTrackSize + 446 + e->slot * 16;
      if (raw[4] != kPartitionTypeHidden || raw[0] != 0) abort();
    }
    previous = e;
  }
  Partition_Free(list);
  return 0;
}
