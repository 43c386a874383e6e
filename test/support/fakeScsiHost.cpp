/*
 * Serves the platform's SCSI host seam from a list of disks. The constructor installs a static
 * table of the static List, Inquiry and Register, and points gHost at the object, so only one
 * instance is active at a time. The destructor removes both. Tests add disks that carry prebuilt
 * INQUIRY answers, which the static builders assemble byte by byte.
 */
#include "test/support/fakeScsiHost.h"

#include <cstring>

#include "os/error.h"

namespace rvxtest {
namespace {
FakeScsiHost *gHost = nullptr;
}

FakeScsiHost::FakeScsiHost() {
  // The table is static so that the seam keeps a valid address after the constructor returns.
  static constexpr plat::ScsiHostOps kOps = {&FakeScsiHost::List, &FakeScsiHost::Inquiry,
                                             &FakeScsiHost::Register};
  gHost = this;
  plat::SetScsiHostOpsForTest(&kOps);
}

FakeScsiHost::~FakeScsiHost() {
  plat::SetScsiHostOpsForTest(nullptr);
  gHost = nullptr;
}

std::string FakeScsiHost::AddNaaDisk(const std::string &devicePath, uint8_t lun,
                                     const std::vector<uint8_t> &naa) {
  Disk d;
  d.disk.instanceId = "0:0:0:" + std::to_string(lun);
  d.disk.devicePath = devicePath;
  d.disk.lun = lun;
  d.standard = Standard("RAVLEN  ", "VDISK           ");
  d.page00 = Page00({0x00, 0x80, 0x83});
  d.page83 = Page83(3, naa);
  d.page80 = Page80("SER1");
  Add(d);
  // Example: NAA bytes {0x60, 0xab} give "NAA:60ab564449534b20", which is the NAA bytes followed
  // by the hex of "VDISK ", the first six characters of the product field.
  std::string id = "NAA:";
  char hex[3];
  for (uint8_t b : naa) {
    snprintf(hex, sizeof hex, "%02x", b);
    id += hex;
  }
  for (char c : std::string("VDISK ")) {
    snprintf(hex, sizeof hex, "%02x", static_cast<uint8_t>(c));
    id += hex;
  }
  return id;
}

std::vector<uint8_t> FakeScsiHost::Standard(const char *vendor8, const char *product16) {
  std::vector<uint8_t> d(96, 0);
  // This is the additional length: 91 plus the 5 header bytes makes the 96-byte buffer.
  d[4] = 91;
  memcpy(d.data() + 8, vendor8, 8);
  memcpy(d.data() + 16, product16, 16);
  return d;
}

std::vector<uint8_t> FakeScsiHost::Page00(const std::vector<uint8_t> &pages) {
  std::vector<uint8_t> d = {0, 0, 0, static_cast<uint8_t>(pages.size())};
  d.insert(d.end(), pages.begin(), pages.end());
  return d;
}

std::vector<uint8_t> FakeScsiHost::Page83(uint8_t association,
                                          const std::vector<uint8_t> &designator) {
  // The page length includes the 4-byte descriptor header, so an 8-byte designator gives length 12
  // and a 16-byte page.
  size_t length = 4 + designator.size();
  std::vector<uint8_t> d = {0, 0x83, static_cast<uint8_t>(length >> 8), static_cast<uint8_t>(length),
                            1, association, 0, static_cast<uint8_t>(designator.size())};
  d.insert(d.end(), designator.begin(), designator.end());
  return d;
}

std::vector<uint8_t> FakeScsiHost::Page80(const std::string &serial) {
  std::vector<uint8_t> d = {0, 0x80, 0, static_cast<uint8_t>(serial.size())};
  for (char c : serial) d.push_back(static_cast<uint8_t>(c));  // g++ 12 misjudges insert's bounds here
  return d;
}

bool FakeScsiHost::List(std::vector<plat::ScsiHostDisk> *disks) {
  // A failure sets the platform's last error to access denied. A success appends to disks without
  // clearing it first.
  if (gHost->listFails_) {
    plat::SetLastError(plat::kErrAccessDenied);
    return false;
  }
  for (const Disk &d : gHost->disks_) disks->push_back(d.disk);
  return true;
}

bool FakeScsiHost::Inquiry(const plat::ScsiHostDisk &disk, bool evpd, uint8_t page,
                           std::vector<uint8_t> *data) {
  for (const Disk &d : gHost->disks_) {
    // A disk matches only when both its instance id and its device path agree.
    if (d.disk.instanceId != disk.instanceId || d.disk.devicePath != disk.devicePath) continue;
    const std::vector<uint8_t> *answer = !evpd           ? &d.standard
                                         : page == 0x00 ? &d.page00
                                         : page == 0x83 ? &d.page83
                                         : page == 0x80 ? &d.page80
                                                        : nullptr;
    // An empty page image also fails, so a test can make a single page unanswerable.
    if (answer == nullptr || answer->empty()) return false;
    *data = *answer;
    return true;
  }
  return false;
}

uint32_t FakeScsiHost::Register(const std::string &devicePath, uint64_t key, uint64_t serviceKey) {
  gHost->registrations_.push_back({devicePath, key, serviceKey});
  return gHost->registerResult_;
}

}  // namespace rvxtest
