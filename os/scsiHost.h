// The disks of the host's SCSI adapters, as the LUN enumeration needs them:
// each disk's SCSI address, the path that opens it, INQUIRY data, and the
// persistent-reservation registration of a key.
//
// On this host the disks are the SCSI devices of sysfs (class scsi_device)
// that have a block device. INQUIRY data comes from the device's sysfs
// files ("inquiry", "vpd_pg<page>") and, where the file is missing, from an
// INQUIRY sent through SG_IO. Tests point the sysfs and device folders
// elsewhere, or replace the whole layer.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace plat {

struct ScsiHostDisk {
  std::string instanceId;  // "host:channel:target:lun"
  std::string devicePath;  // what opens the disk
  uint8_t pathId = 0;
  uint8_t targetId = 0;
  uint8_t lun = 0;
};

// The disks found, adapter by adapter. False with the last error set when
// the adapters can't be listed at all.
bool ScsiHostListDisks(std::vector<ScsiHostDisk> *disks);
// Up to 255 bytes of INQUIRY data: standard data (evpd false) or a VPD page.
bool ScsiHostInquiry(const ScsiHostDisk &disk, bool evpd, uint8_t page, std::vector<uint8_t> *data);
// PERSISTENT RESERVE OUT, REGISTER: reservation key and service-action
// reservation key, big-endian in the 24-byte parameter list. 0 or the
// system error.
uint32_t ScsiHostRegisterKey(const std::string &devicePath, uint64_t key, uint64_t serviceKey);

// Test seams.
void SetScsiHostRootsForTest(const std::string &sysfsRoot, const std::string &deviceRoot);
struct ScsiHostOps {
  bool (*listDisks)(std::vector<ScsiHostDisk> *disks);
  bool (*inquiry)(const ScsiHostDisk &disk, bool evpd, uint8_t page, std::vector<uint8_t> *data);
  uint32_t (*registerKey)(const std::string &devicePath, uint64_t key, uint64_t serviceKey);
};
// nullptr restores the host's own.
void SetScsiHostOpsForTest(const ScsiHostOps *ops);

}  // namespace plat
