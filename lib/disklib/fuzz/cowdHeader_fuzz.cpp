// Legacy sparse headers from any bytes: the input is the start of a file
// (header, then directory). Decoding, validation against the file's length,
// the legacy information and the dump never read outside what they were
// given; a header that validates keeps its directory inside the input and
// its used entries within what the capacity needs; decode and encode give
// back the same bytes.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "lib/disklib/cowdFormat.h"
#include "lib/disklib/extent.h"
#include "lib/public/endian.h"
#include "lib/log/log.h"

namespace {

int32_t FuzzDiscard(int32_t, uint32_t, int32_t, const char *, const char *) { return 0; }

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  static bool logging = (Log_SetCallback(&FuzzDiscard, 5, kLogMaskAll), true);
  (void)logging;
  if (size < kCowdHeaderSize + 8) return 0;
  // The first eight bytes give the member's start within its disk.
  uint64_t start;
  std::memcpy(&start, data, 8);
  data += 8;
  size -= 8;
  std::vector<uint8_t> file(data, data + size);

  CowdHeader h;
  CowdHeader_Decode(std::span<const uint8_t, kCowdHeaderSize>(file.data(), kCowdHeaderSize), &h);
  std::vector<uint8_t> again(kCowdHeaderSize);
  CowdHeader_Encode(h, std::span<uint8_t, kCowdHeaderSize>(again.data(), kCowdHeaderSize));
  if (std::memcmp(again.data(), file.data(), kCowdHeaderSize) != 0) abort();

  uint64_t fileSectors = size / 512;
  uint64_t capacity = 0, entries = 0;
  const char *reason = nullptr;
  if (DiskLib_IsSuccess(CowdHeader_Validate(h, fileSectors, start, &capacity, &entries,
                                            &reason))) {
    if (capacity == 0 || entries < CowdHeader_NeededRootEntries(capacity, h.grainSize) ||
        entries > h.numRootEntries) {
      abort();
    }
    // Every used directory entry lies inside the input.
    uint64_t sum = 0;
    for (uint64_t i = 0; i < entries; ++i) {
      uint64_t at = uint64_t{h.rootOffset} * 512 + 4 * i;
      if (at + 4 > fileSectors * 512) abort();
      sum += Endian_LoadLE32(file.data() + at);
    }
    (void)sum;
  }

  ExtentLegacyInfo *info = nullptr;
  if (DiskLib_IsSuccess(SparseLegacy_GetInfo(h, &info))) {
    CowdHeader copy = h;
    (void)SparseLegacy_SetInfo(&copy, info);
    ExtentInt_FreeLegacyInfo(info);
  }
  SparseUtil_DumpLegacyHeader("fuzz", h);
  return 0;
}
