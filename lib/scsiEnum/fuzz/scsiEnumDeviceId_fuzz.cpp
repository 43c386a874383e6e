// Fuzz target: INQUIRY answers of a device (standard data and pages 0x00,
// 0x83, 0x80, cut from the input by its first three bytes) turned into an
// identifier, which must stay within its limits.
#include <cstddef>
#include <cstdint>
#include <span>
#include <string>

#include "lib/scsiEnum/scsiEnum.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  if (size < 3) return 0;
  std::span<const uint8_t> rest(data + 3, size - 3);
  size_t cuts[3] = {data[0], data[1], data[2]};
  std::span<const uint8_t> parts[4];
  for (int i = 0; i < 3; i++) {
    size_t n = cuts[i] < rest.size() ? cuts[i] : rest.size();
    parts[i] = rest.first(n);
    rest = rest.subspan(n);
  }
  parts[3] = rest;
  uint8_t kind = 0;
  std::string bytes;
  ScsiEnumGetDeviceId(parts[0], parts[1], parts[2], parts[3], &kind, &bytes);
  if (bytes.size() > kScsiEnumMaxIdBytes) __builtin_trap();
  if (ScsiEnumFormatId(kind, bytes).size() > kScsiEnumMaxIdText) __builtin_trap();
  return 0;
}
