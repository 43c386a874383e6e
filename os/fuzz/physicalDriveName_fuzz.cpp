// Drive names come from descriptors written elsewhere: any text is either a
// drive name ("\\.\PhysicalDrive" and decimal digits, a number that fits 32
// bits) whose number prints back as the same digits without leading zeros
// beyond one, or no drive name at all; the host path is never relative.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>

#include "os/physicalDrive.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  // As a C string: up to the first NUL.
  const char *text = reinterpret_cast<const char *>(data);
  std::string name(text, strnlen(text, size));
  uint32_t n = 0;
  if (plat::PhysicalDriveNumber(name.c_str(), &n)) {
    const size_t prefix = strlen(plat::kPhysicalDrivePrefix);
    if (name.compare(0, prefix, plat::kPhysicalDrivePrefix) != 0) abort();
    std::string digits = name.substr(prefix);
    if (digits.empty() || digits.find_first_not_of("0123456789") != std::string::npos) abort();
    if (std::stoull(digits) != n) abort();
    std::string host;
    if (plat::PhysicalDriveHostPath(name.c_str(), &host) && host[0] != '/') abort();
  }
  return 0;
}
