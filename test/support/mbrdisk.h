// An in-memory disk for tests of partition-table code: sparse sectors (the
// unwritten ones read as zeros, so a disk may be terabytes large), helpers
// that write master-boot-record style tables, and a sector reader that
// refuses sectors beyond the disk and can be told to fail.
#pragma once

#include <array>
#include <cstdint>
#include <map>
#include <set>
#include <utility>
#include <vector>

namespace rvxtest {

class MbrDisk {
 public:
  static constexpr uint32_t kSectorSize = 512;

  explicit MbrDisk(uint64_t sectors) : sectors_(sectors) {}

  uint64_t sectors() const { return sectors_; }
  // The sector's 512 bytes, created zeroed on first use.
  uint8_t *Sector(uint64_t n);
  // Its contents; zeros when never written.
  std::array<uint8_t, kSectorSize> Contents(uint64_t n) const;

  // Writes the 0xAA55 signature of the table at sector table.
  void Sign(uint64_t table);
  // Writes one 16-byte entry (slot 0 to 3) of the table at sector table;
  // start is stored as given (relative for extended tables). CHS fields
  // are left zero.
  void SetEntry(uint64_t table, int slot, uint8_t type, uint32_t start, uint32_t count,
                uint8_t boot = 0);
  // Stores CHS fields as given (cylinder 0 to 1023).
  void SetChs(uint64_t table, int slot, uint32_t beginCyl, uint32_t beginHead,
              uint32_t beginSector, uint32_t endCyl, uint32_t endHead, uint32_t endSector);
  // CHS fields of the entry's first and last sector on a disk of heads x
  // sectorsPerTrack, the way partitioning tools write them (addresses past
  // cylinder 1023 stored as 1023 / heads - 1 / sectorsPerTrack). start and
  // count are the entry's absolute first sector and size.
  void SetChsFor(uint64_t table, int slot, uint64_t start, uint32_t count, uint32_t heads,
                 uint32_t sectorsPerTrack);

  // Stores v little-endian in p[0..3].
  static void PutLe32(uint8_t *p, uint32_t v);

  // A sector reader: bool (disk, first sector, count, buffer). Fails for a
  // range that passes the end of the disk or holds a sector marked failing.
  static bool Read(void *disk, uint64_t first, uint32_t count, void *buffer);
  void FailReadsOf(uint64_t sector) { failing_.insert(sector); }
  // Every (first, count) that Read was asked for, failed ones included.
  const std::vector<std::pair<uint64_t, uint32_t>> &reads() const { return reads_; }

 private:
  uint64_t sectors_;
  std::map<uint64_t, std::array<uint8_t, kSectorSize>> data_;
  std::set<uint64_t> failing_;
  std::vector<std::pair<uint64_t, uint32_t>> reads_;
};

}  // namespace rvxtest
