// A stand-in for the host's SCSI adapters: installed as the SCSI host
// layer, it lists the disks a test added, answers their INQUIRY pages and
// records reservation-key registrations.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "os/scsiHost.h"

namespace rvxtest {

class FakeScsiHost {
 public:
  struct Disk {
    plat::ScsiHostDisk disk;
    std::vector<uint8_t> standard, page00, page83, page80;
  };
  struct Registration {
    std::string devicePath;
    uint64_t key, serviceKey;
  };

  FakeScsiHost();  // installs itself (one at a time)
  ~FakeScsiHost();
  FakeScsiHost(const FakeScsiHost &) = delete;
  FakeScsiHost &operator=(const FakeScsiHost &) = delete;

  void Add(Disk disk) { disks_.push_back(std::move(disk)); }
  // A disk whose page 0x83 names it by an NAA designator; returns the
  // identifier text the enumeration gives it ("NAA:..."), without the LUN.
  std::string AddNaaDisk(const std::string &devicePath, uint8_t lun,
                         const std::vector<uint8_t> &naa);
  void SetListFails(bool fails) { listFails_ = fails; }
  void SetRegisterResult(uint32_t result) { registerResult_ = result; }
  const std::vector<Registration> &Registrations() const { return registrations_; }

  static std::vector<uint8_t> Standard(const char *vendor8, const char *product16);
  static std::vector<uint8_t> Page00(const std::vector<uint8_t> &pages);
  static std::vector<uint8_t> Page83(uint8_t association, const std::vector<uint8_t> &designator);
  static std::vector<uint8_t> Page80(const std::string &serial);

 private:
  static bool List(std::vector<plat::ScsiHostDisk> *disks);
  static bool Inquiry(const plat::ScsiHostDisk &disk, bool evpd, uint8_t page,
                      std::vector<uint8_t> *data);
  static uint32_t Register(const std::string &devicePath, uint64_t key, uint64_t serviceKey);
  std::vector<Disk> disks_;
  std::vector<Registration> registrations_;
  bool listFails_ = false;
  uint32_t registerResult_ = 0;
};

}  // namespace rvxtest
