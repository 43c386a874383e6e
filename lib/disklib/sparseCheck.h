// The hosted sparse checker's result (SparseChecker_* in diskLibCheckInt.h):
// what the check found in one extent, and what the repair will do about it.
#pragma once

#include <cstdint>
#include <map>
#include <vector>

#include "lib/disklib/diskLibCheckInt.h"
#include "lib/misc/bitmap.h"

struct SparseEntryPair {
  uint32_t dir;    // directory index
  uint32_t index;  // entry within the table
  uint32_t gte;
  uint32_t rgte;
};

struct SparseResolution {
  uint32_t dir;
  uint32_t index;
  uint32_t value;
};

struct SparseDuplicate {
  SparseEntryPair pair;
  bool redundantSide;  // which entry of the pair is the duplicate
  uint32_t priority;
  uint32_t code;
};

struct SparseUnresolvable {
  uint32_t dir;
  uint32_t index;
  bool flag;  // the state is not explained by an unclean shutdown
};

struct SparseCheckResult : ExtentCheckResult {
  uint64_t excess = 0;
  uint8_t badGrainSize = 0, badDescriptor = 0, badNumGTEs = 0, badRgdOffset = 0, badGdOffset = 0,
          textMode = 0, badOverHead = 0;
  uint8_t gdMismatch = 0;
  std::vector<SparseResolution> resolutions;  // oldest first; applied newest first
  uint8_t nonZeroRGTE = 0;
  uint32_t orphanCount = 0;
  DiskLibCheckReport *report = nullptr;
  SparseBitmap used = nullptr;
  SparseBitmap twice = nullptr;
  std::vector<uint32_t> orphans;  // ascending grain numbers
  std::map<uint32_t, std::vector<SparseDuplicate>> duplicates;
  std::vector<SparseUnresolvable> unresolvable;

  SparseCheckResult() { kind = EXTENT_CHECK_HOSTED; }
  ~SparseCheckResult() {
    Bitmap_Free(&used);
    Bitmap_Free(&twice);
  }
  bool Empty() const {
    return excess == 0 && !badGrainSize && !badDescriptor && !badNumGTEs && !badRgdOffset &&
           !badGdOffset && !textMode && !badOverHead && !gdMismatch && resolutions.empty() && !nonZeroRGTE &&
           orphanCount == 0 && orphans.empty() && duplicates.empty() && unresolvable.empty();
  }
};
