/*
 * Parses physical-drive names and answers the two drive device controls. PhysicalDriveNumber
 * extracts the drive number, and PhysicalDriveHostPath maps it to the absolute path in
 * RVX_PHYSICAL_DRIVE_<n>. The initializer of gRegistered registers both controls during static
 * initialization. Each control first looks for test facts, kept under a mutex and keyed by the
 * opened file's path, and only asks the device through HDIO ioctls when there are none. Both write
 * a little-endian answer into the caller's buffer and report failure through SetLastError.
 */
#include "os/physicalDrive.h"

#include <linux/hdreg.h>
#include <sys/ioctl.h>

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <map>
#include <mutex>

#include "os/byteOrder.h"
#include "os/error.h"
#include "os/file.h"

namespace plat {

namespace {

constexpr size_t kPrefixLen = sizeof kPhysicalDrivePrefix - 1;
constexpr uint32_t kIdentitySize = 512;
constexpr size_t kCommandRegOffset = 10;
constexpr uint32_t kMediaFixed = 12;

std::mutex gTestMu;
// A function-local static, so the map exists before any static initializer that uses it.
std::map<std::string, PhysicalDriveTestFacts> &TestFacts() {
  static std::map<std::string, PhysicalDriveTestFacts> facts;
  return facts;
}

// Copies the facts out under the lock, so the caller keeps a stable copy if the map changes
// afterwards.
bool TestFactsOf(File *f, PhysicalDriveTestFacts *out) {
  std::lock_guard<std::mutex> g(gTestMu);
  auto it = TestFacts().find(FilePathOf(f));
  if (it == TestFacts().end()) return false;
  *out = it->second;
  return true;
}

bool Refuse(uint32_t err) {
  SetLastError(err);
  return false;
}

bool IdentityControl(File *f, const void *in, uint32_t inLength, void *out, uint32_t outLength,
                     uint32_t *returned) {
  // The output must hold the 16-byte header plus 512 identity bytes; the input must be long enough
  // to reach the command register.
  if (in == nullptr || inLength < kDriveIdentityInSize || out == nullptr ||
      outLength < kDriveIdentityHeader + kIdentitySize) {
    return Refuse(kErrInvalidParameter);
  }
  // Only IDENTIFY DEVICE is answered; other ATA commands are not ours to send.
  if (static_cast<const uint8_t *>(in)[kCommandRegOffset] != kAtaIdentifyDevice) {
    return Refuse(kErrNotSupported);
  }
  uint8_t identity[kIdentitySize];
  PhysicalDriveTestFacts facts;
  if (TestFactsOf(f, &facts)) {
    if (!facts.hasIdentity) return Refuse(kErrNotSupported);
    // The 256 test words are stored little-endian, two bytes each, filling the 512-byte block.
    for (size_t i = 0; i < facts.identity.size(); i++) Endian_StoreLE16(identity + 2 * i, facts.identity[i]);
  } else if (ioctl(FileDescriptorOf(f), HDIO_GET_IDENTITY, identity) != 0) {
    // Not an ATA drive (or not a drive at all).
    return Refuse(errno == ENOTTY || errno == EINVAL ? kErrNotSupported : ErrnoToWin(errno));
  }
  auto *o = static_cast<uint8_t *>(out);
  // Every header byte is zeroed except the leading data size of 512; the reply is 528 bytes.
  memset(o, 0, kDriveIdentityHeader);
  Endian_StoreLE32(o, kIdentitySize);
  memcpy(o + kDriveIdentityHeader, identity, kIdentitySize);
  *returned = kDriveIdentityHeader + kIdentitySize;
  return true;
}

bool GeometryControl(File *f, const void *, uint32_t, void *out, uint32_t outLength,
                     uint32_t *returned) {
  // No input is read; only the output size is checked.
  if (out == nullptr || outLength < kDriveGeometrySize) return Refuse(kErrInsufficientBuffer);
  uint64_t cylinders = 0;
  uint32_t heads = 0;
  uint32_t sectors = 0;
  PhysicalDriveTestFacts facts;
  if (TestFactsOf(f, &facts)) {
    if (!facts.hasGeometry) return Refuse(kErrNotSupported);
    cylinders = facts.cylinders;
    heads = facts.heads;
    sectors = facts.sectors;
  } else {
    struct hd_geometry geo{};
    // Zero heads or sectors are refused because the cylinder count below divides by their product.
    if (ioctl(FileDescriptorOf(f), HDIO_GETGEO, &geo) != 0 || geo.heads == 0 || geo.sectors == 0) {
      return Refuse(kErrNotSupported);
    }
    heads = geo.heads;
    sectors = geo.sectors;
    // The 16-bit cylinder field wraps on any modern disk: count them from
    // the capacity instead.
    uint64_t bytes = 0;
    if (!FileGetSize(f, &bytes)) return false;
    // For example, 512,000,000 bytes is 1,000,000 sectors; with 16 heads and 63 sectors that gives
    // 1,000,000 / 1008 = 992 cylinders, and the partial cylinder is dropped.
    cylinders = bytes / 512 / (uint64_t{heads} * sectors);
  }
  auto *o = static_cast<uint8_t *>(out);
  Endian_StoreLE64(o, cylinders);
  // Tracks per cylinder come from heads, and bytes per sector is always 512, for test facts too.
  Endian_StoreLE32(o + 8, kMediaFixed);
  Endian_StoreLE32(o + 12, heads);
  Endian_StoreLE32(o + 16, sectors);
  Endian_StoreLE32(o + 20, 512);
  *returned = kDriveGeometrySize;
  return true;
}

// The comma expression runs the registration and yields true, so it can initialize a const at
// program start.
const bool gRegistered = (PhysicalDrive_RegisterControls(), true);

}  // namespace

bool PhysicalDriveNumber(const char *name, uint32_t *number) {
  if (name == nullptr || strncmp(name, kPhysicalDrivePrefix, kPrefixLen) != 0) return false;
  const char *digits = name + kPrefixLen;
  if (*digits == '\0') return false;
  uint64_t n = 0;
  for (const char *p = digits; *p != '\0'; p++) {
    if (*p < '0' || *p > '9') return false;
    n = n * 10 + static_cast<uint64_t>(*p - '0');
    // Checking after every digit keeps n at most UINT32_MAX before the next multiply, so it never
    // overflows 64 bits.
    if (n > UINT32_MAX) return false;
  }
  // Leading zeros are accepted: "PhysicalDrive007" gives 7.
  if (number != nullptr) *number = static_cast<uint32_t>(n);
  return true;
}

bool PhysicalDriveHostPath(const char *name, std::string *host) {
  uint32_t n = 0;
  if (!PhysicalDriveNumber(name, &n)) return false;
  // The setting uses the parsed number, so "PhysicalDrive01" reads RVX_PHYSICAL_DRIVE_1.
  std::string setting = std::string(kPhysicalDriveSetting) + std::to_string(n);
  const char *value = getenv(setting.c_str());
  // A relative or empty value leaves the name unmapped.
  if (value == nullptr || value[0] != '/') return false;
  *host = value;
  return true;
}

void SetPhysicalDriveFactsForTest(const std::string &hostPath, const PhysicalDriveTestFacts *facts) {
  (void)gRegistered;
  std::lock_guard<std::mutex> g(gTestMu);
  // nullptr erases the entry; otherwise the facts are copied in, replacing any earlier ones for
  // that path.
  if (facts == nullptr) {
    TestFacts().erase(hostPath);
  } else {
    TestFacts()[hostPath] = *facts;
  }
}

void PhysicalDrive_RegisterControls() {
  RegisterDeviceControl(kControlDriveIdentity, &IdentityControl);
  RegisterDeviceControl(kControlDriveGeometry, &GeometryControl);
}

}  // namespace plat
