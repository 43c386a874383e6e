// The CHS arithmetic behind Partition_GuessGeometry, for its tests.
#pragma once

#include <cstdint>
#include <span>

// One master-boot-record entry's CHS addresses and the sectors they stand for.
struct PartitionCHS {
  uint32_t beginHead;
  uint32_t beginSector;    // 1-based, as stored
  uint32_t beginCylinder;  // 10 bits
  uint64_t startSector;
  uint32_t endHead;
  uint32_t endSector;
  uint32_t endCylinder;
  uint64_t endSectorLba;  // start + count - 1
};

// entry: the 16 bytes of a table entry.
void PartitionDecodeCHS(const uint8_t *entry, PartitionCHS *chs);
// Whether a stored address fits sector lba on a disk of heads x sectors.
bool PartitionCheckCHS(uint64_t lba, uint32_t head, uint32_t sector, uint32_t cylinder,
                       uint32_t heads, uint32_t sectors, bool isBegin);
// Whether the begin and end addresses of every entry fit.
bool PartitionCheckAllCHS(uint32_t sectors, std::span<const PartitionCHS> entries,
                          uint32_t heads);
// Searches sectors from *sectors to 63 and heads from *heads to 255 for the
// first pair that every entry fits; false when none does.
bool PartitionGuessSectors(std::span<const PartitionCHS> entries, uint32_t *heads,
                           uint32_t *sectors);
