/*
 * A sector-addressed disk held in memory for partition-table tests. Sectors are stored in a map
 * only once written; any other sector in range reads as zeros. Setters write signatures, partition
 * entries and packed CHS addresses into a table sector. Read is a static callback that takes the
 * object as its context. It records every request and fails any that runs past the disk or touches
 * a sector marked failing.
 */
#include "test/support/mbrdisk.h"

#include <algorithm>
#include <cstring>

#include "os/byteOrder.h"

namespace rvxtest {

namespace {

// The partition entries start at byte 446, 16 bytes apart; slot is not range-checked.
constexpr uint32_t kEntryOffset = 446;
constexpr uint32_t kEntrySize = 16;

void PutChs(uint8_t *p, uint32_t cyl, uint32_t head, uint32_t sector) {
  p[0] = static_cast<uint8_t>(head);
  // The sector number takes the low 6 bits and cylinder bits 8-9 go into the top two bits;
  // cylinder 1023 packs as 0xC0 | sector here and 0xFF in the next byte.
  p[1] = static_cast<uint8_t>((sector & 0x3F) | ((cyl >> 2) & 0xC0));
  p[2] = static_cast<uint8_t>(cyl);
}

}  // namespace

void MbrDisk::PutLe32(uint8_t *p, uint32_t v) { Endian_StoreLE32(p, v); }

// Writing creates a zeroed sector on first use, while Contents reads without adding one.
uint8_t *MbrDisk::Sector(uint64_t n) {
  auto it = data_.find(n);
  if (it == data_.end()) {
    it = data_.emplace(n, std::array<uint8_t, kSectorSize>{}).first;
  }
  return it->second.data();
}

std::array<uint8_t, MbrDisk::kSectorSize> MbrDisk::Contents(uint64_t n) const {
  auto it = data_.find(n);
  return it == data_.end() ? std::array<uint8_t, kSectorSize>{} : it->second;
}

void MbrDisk::Sign(uint64_t table) {
  uint8_t *s = Sector(table);
  s[510] = 0x55;
  s[511] = 0xAA;
}

void MbrDisk::SetEntry(uint64_t table, int slot, uint8_t type, uint32_t start, uint32_t count,
                       uint8_t boot) {
  // Offset 0 is the boot flag, 4 the type, and 8 and 12 the little-endian start and sector count;
  // SetChs fills bytes 1-3 and 5-7.
  uint8_t *e = Sector(table) + kEntryOffset + slot * kEntrySize;
  e[0] = boot;
  e[4] = type;
  PutLe32(e + 8, start);
  PutLe32(e + 12, count);
}

void MbrDisk::SetChs(uint64_t table, int slot, uint32_t beginCyl, uint32_t beginHead,
                     uint32_t beginSector, uint32_t endCyl, uint32_t endHead,
                     uint32_t endSector) {
  uint8_t *e = Sector(table) + kEntryOffset + slot * kEntrySize;
  PutChs(e + 1, beginCyl, beginHead, beginSector);
  PutChs(e + 5, endCyl, endHead, endSector);
}

void MbrDisk::SetChsFor(uint64_t table, int slot, uint64_t start, uint32_t count,
                        uint32_t heads, uint32_t sectorsPerTrack) {
  struct Chs {
    uint32_t c, h, s;
  };
  // With 255 heads and 63 sectors per track, LBA 63 gives track 1, cylinder 0, head 1, sector 1.
  // Past cylinder 1023 the address is pinned at 1023, heads-1, sectorsPerTrack.
  auto of = [&](uint64_t lba) {
    const uint64_t track = lba / sectorsPerTrack;
    const uint64_t cyl = track / heads;
    if (cyl > 1023) return Chs{1023, heads - 1, sectorsPerTrack};
    return Chs{static_cast<uint32_t>(cyl), static_cast<uint32_t>(track % heads),
               static_cast<uint32_t>(lba % sectorsPerTrack + 1)};
  };
  const Chs b = of(start);
  // The end address is that of the last sector, start+count-1.
  const Chs e = of(start + count - 1);
  SetChs(table, slot, b.c, b.h, b.s, e.c, e.h, e.s);
}

bool MbrDisk::Read(void *disk, uint64_t first, uint32_t count, void *buffer) {
  auto *self = static_cast<MbrDisk *>(disk);
  // The request is logged before any check, so failed reads are recorded too.
  self->reads_.emplace_back(first, count);
  // Written as count > sectors_ - first so a large count cannot overflow first + count.
  if (first > self->sectors_ || count > self->sectors_ - first) {
    return false;
  }
  for (uint32_t i = 0; i < count; i++) {
    // One failing sector fails the whole read before anything is copied into the buffer.
    if (self->failing_.count(first + i) != 0) {
      return false;
    }
  }
  auto *out = static_cast<uint8_t *>(buffer);
  for (uint32_t i = 0; i < count; i++) {
    const auto sector = self->Contents(first + i);
    std::memcpy(out + size_t{i} * kSectorSize, sector.data(), kSectorSize);
  }
  return true;
}

}  // namespace rvxtest
