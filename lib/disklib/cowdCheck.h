// The legacy sparse ("COWD") checker's own records: the back map of every
// block the directory and the tables point to, and the check result that
// LegacyChecker_Repair works from. The entry points are in diskLibCheckInt.h.
#pragma once

#include <cstdint>
#include <vector>

#include "lib/disklib/diskLibCheckInt.h"

// One block that the directory or a table points to. The indexes are kept
// 32 bits wide so that any directory a file can hold is described.
struct BackMapEntry {
  uint32_t sector;      // first sector of the block
  uint32_t dirIndex;    // directory index of the block's table
  uint32_t tableIndex;  // entry of the grain in that table; kBackMapTable for a table
  uint8_t overlapped;   // set by the overlap search
  uint8_t cleared;      // set by repair once the reference is cleared
  uint8_t invalid;      // outside the file or before its allowed start
};
inline constexpr uint32_t kBackMapTable = 0xFFFFFFFF;

struct BackMap {
  std::vector<BackMapEntry> entries;
};

void BackMap_Init(BackMap *map);
void BackMap_Grow(BackMap *map, const BackMapEntry &entry);
// By sector, unsigned ascending; equal sectors end in no fixed order.
void BackMap_Sort(BackMap *map);
// nullptr when index is not below the count.
BackMapEntry *BackMap_Get(BackMap *map, uint64_t index);
void BackMap_Free(BackMap *map);

struct LegacyCheckResult : ExtentCheckResult {
  std::vector<uint32_t> gd;  // as read; the overlap search zeroes overlapping tables here
  uint64_t gdSectors = 0;
  uint32_t gtSectors = 4;
  uint64_t fileSectors = 0;
  BackMap valid;
  BackMap invalid;
  uint8_t headerCorrupt = 0;
  uint32_t unambiguous = 0;
  uint32_t ambiguous = 0;
  uint64_t tailGap = 0;  // sectors behind the last grain
  uint32_t holes = 0;
};
