/*
 * Finds the host's SCSI disks in sysfs, reads their INQUIRY data and registers
 * persistent-reservation keys, each through a table of three functions. The public functions
 * forward to Ops(), which uses the table installed by SetScsiHostOpsForTest or else kSysfsOps. The
 * sysfs functions get the sysfs and device folders through Roots(), which copies them under
 * gRootsLock so SetScsiHostRootsForTest can change them between calls. INQUIRY first reads a sysfs
 * file and falls back to an SG_IO command, and SgCommand opens, issues and closes the device for
 * each command.
 */
#include "os/scsiHost.h"

#include <fcntl.h>
#include <scsi/sg.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <mutex>

#include "os/error.h"

namespace plat {
namespace {

// Guards gSysfsRoot and gDeviceRoot, which SetScsiHostRootsForTest rewrites while other threads
// may be reading them.
std::mutex gRootsLock;
std::string gSysfsRoot = "/sys";
std::string gDeviceRoot = "/dev";
// The installed operations table, or nullptr for kSysfsOps; atomic so Ops() reads it without a
// lock. Only the pointer is stored, so the table must stay alive while installed.
std::atomic<const ScsiHostOps *> gOps{nullptr};

// Largest INQUIRY read: byte 4 of the INQUIRY CDB carries it, and ReadSmallFile reads no more than
// this from a sysfs file.
constexpr uint32_t kInquiryLength = 255;
// SG_IO timeout for each command, in milliseconds.
constexpr unsigned kTimeoutMs = 2000;

void Roots(std::string *sysfs, std::string *dev) {
  std::lock_guard<std::mutex> lock(gRootsLock);
  *sysfs = gSysfsRoot;
  *dev = gDeviceRoot;
}

// Reads at most kInquiryLength bytes, so a longer file is cut short. A file that can't be opened
// or is empty gives false, and the caller then falls back to SG_IO.
bool ReadSmallFile(const std::filesystem::path &path, std::vector<uint8_t> *data) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return false;
  data->assign(kInquiryLength, 0);
  in.read(reinterpret_cast<char *>(data->data()), kInquiryLength);
  // gcount is what the read actually got: a 36-byte inquiry file shrinks the 255-byte buffer to
  // 36.
  data->resize(static_cast<size_t>(in.gcount()));
  return !data->empty();
}

// "h:c:t:l" with each part a decimal number.
bool ParseAddress(const std::string &name, ScsiHostDisk *disk) {
  unsigned h = 0, c = 0, t = 0, l = 0;
  int used = 0;
  // %n stores how many characters were consumed, and comparing it with the size rejects trailing
  // text such as "2:0:1:0x". Channel, target and lun must fit a byte, and the host number is
  // parsed but not kept. For example, "2:0:1:0" gives pathId 0, targetId 1 and lun 0.
  if (sscanf(name.c_str(), "%u:%u:%u:%u%n", &h, &c, &t, &l, &used) != 4 ||
      static_cast<size_t>(used) != name.size() || c > 255 || t > 255 || l > 255) {
    return false;
  }
  disk->pathId = static_cast<uint8_t>(c);
  disk->targetId = static_cast<uint8_t>(t);
  disk->lun = static_cast<uint8_t>(l);
  return true;
}

bool SysfsListDisks(std::vector<ScsiHostDisk> *disks) {
  std::string sysfs, dev;
  Roots(&sysfs, &dev);
  namespace fs = std::filesystem;
  std::error_code ec;
  fs::path cls = fs::path(sysfs) / "class" / "scsi_device";
  fs::directory_iterator it(cls, ec);
  if (ec) {
    SetLastErrorFromErrno(ec.value());
    return false;
  }
  std::vector<std::string> names;
  for (const fs::directory_entry &e : it) names.push_back(e.path().filename().string());
  // Sorted as text so the result does not depend on directory order.
  std::sort(names.begin(), names.end());
  for (const std::string &name : names) {
    ScsiHostDisk disk;
    if (!ParseAddress(name, &disk)) continue;
    disk.instanceId = name;
    // Only devices with a block device are disks that can be opened.
    fs::directory_iterator blocks(cls / name / "device" / "block", ec);
    // A device without a block folder is skipped, and ec is cleared, since only a missing
    // scsi_device folder fails the whole listing.
    if (ec) {
      ec.clear();
      continue;
    }
    // Takes the first block entry: "sda" under a device root of "/dev" gives "/dev/sda".
    for (const fs::directory_entry &b : blocks) {
      disk.devicePath = (fs::path(dev) / b.path().filename()).string();
      break;
    }
    if (!disk.devicePath.empty()) disks->push_back(disk);
  }
  return true;
}

// One SCSI command through SG_IO on the device at path. 0 with *moved
// bytes of data, or the system error.
uint32_t SgCommand(const std::string &path, int openFlags, uint8_t *cdb, uint8_t cdbLength,
                   int direction, uint8_t *data, uint32_t length, uint32_t *moved) {
  // Each command opens and closes the device itself, so no descriptor outlives the call.
  int fd = open(path.c_str(), openFlags | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) return ErrnoToWin(errno);
  uint8_t sense[32] = {};
  sg_io_hdr_t io{};
  io.interface_id = 'S';
  io.dxfer_direction = direction;
  io.cmd_len = cdbLength;
  io.cmdp = cdb;
  io.dxfer_len = length;
  io.dxferp = data;
  io.mx_sb_len = sizeof sense;
  io.sbp = sense;
  io.timeout = kTimeoutMs;
  int rc = ioctl(fd, SG_IO, &io);
  // errno is saved before close(), which may overwrite it.
  int err = errno;
  close(fd);
  if (rc < 0) return ErrnoToWin(err);
  // The ioctl succeeded, but the device, host adapter or driver reported an error status in
  // io.info, which becomes a general failure.
  if ((io.info & SG_INFO_OK_MASK) != SG_INFO_OK) return kErrGenFailure;
  *moved = io.resid > 0 && static_cast<uint32_t>(io.resid) <= length ? length - io.resid : length;
  return 0;
}

// INQUIRY through SG_IO, for a page sysfs does not show.
bool SgInquiry(const std::string &devicePath, bool evpd, uint8_t page, std::vector<uint8_t> *data) {
  // INQUIRY (opcode 0x12): byte 1 sets EVPD, byte 2 names the page and byte 4 is the allocation
  // length.
  uint8_t cdb[6] = {0x12, static_cast<uint8_t>(evpd ? 1 : 0), page, 0, kInquiryLength, 0};
  uint8_t buffer[kInquiryLength] = {};
  uint32_t got = 0;
  uint32_t err = SgCommand(devicePath, O_RDONLY, cdb, sizeof cdb, SG_DXFER_FROM_DEV, buffer,
                           sizeof buffer, &got);
  // A command that returned no data counts as a failure.
  if (err == 0 && got == 0) err = kErrNoData;
  if (err != 0) {
    SetLastError(err);
    return false;
  }
  data->assign(buffer, buffer + got);
  return true;
}

bool SysfsInquiry(const ScsiHostDisk &disk, bool evpd, uint8_t page, std::vector<uint8_t> *data) {
  std::string sysfs, dev;
  Roots(&sysfs, &dev);
  std::filesystem::path device =
      std::filesystem::path(sysfs) / "class" / "scsi_device" / disk.instanceId / "device";
  char file[16];
  if (evpd) {
    // The page in lower-case hex with no leading zero: 0x83 gives "vpd_pg83" and 0x00 gives
    // "vpd_pg0".
    snprintf(file, sizeof file, "vpd_pg%x", page);
  } else {
    snprintf(file, sizeof file, "inquiry");
  }
  // The sysfs file is tried first; the SG_IO fallback has to open the device.
  if (ReadSmallFile(device / file, data)) return true;
  if (SgInquiry(disk.devicePath, evpd, page, data)) return true;
  // Kernels that show pages 0x80 and 0x83 but not page 0x00: the list of
  // supported pages is the pages sysfs shows.
  if (evpd && page == 0x00) {
    std::vector<uint8_t> listed;
    std::vector<uint8_t> probe;
    for (uint8_t p : {uint8_t{0x80}, uint8_t{0x83}}) {
      snprintf(file, sizeof file, "vpd_pg%x", p);
      if (ReadSmallFile(device / file, &probe)) listed.push_back(p);
    }
    if (listed.empty()) return false;
    *data = {0, 0, 0, static_cast<uint8_t>(listed.size() + 1), 0x00};
    data->insert(data->end(), listed.begin(), listed.end());
    return true;
  }
  return false;
}

uint32_t SgRegisterKey(const std::string &devicePath, uint64_t key, uint64_t serviceKey) {
  // PERSISTENT RESERVE OUT (0x5F) with service action REGISTER; byte 8 carries the parameter list
  // length of 24.
  uint8_t cdb[10] = {0x5F, 0x00 /* REGISTER */, 0, 0, 0, 0, 0, 0, 24, 0};
  uint8_t params[24] = {};
  for (int i = 0; i < 8; i++) {
    // Big-endian: key 0x0102030405060708 puts 0x01 in params[0] and 0x08 in params[7]. The service
    // key fills params[8..15], and bytes 16 to 23 stay zero.
    params[i] = static_cast<uint8_t>(key >> (56 - 8 * i));
    params[8 + i] = static_cast<uint8_t>(serviceKey >> (56 - 8 * i));
  }
  uint32_t moved = 0;
  return SgCommand(devicePath, O_RDWR, cdb, sizeof cdb, SG_DXFER_TO_DEV, params, sizeof params,
                   &moved);
}

// The host's own operations, used whenever no table is installed.
constexpr ScsiHostOps kSysfsOps = {&SysfsListDisks, &SysfsInquiry, &SgRegisterKey};

const ScsiHostOps &Ops() {
  const ScsiHostOps *ops = gOps.load();
  return ops != nullptr ? *ops : kSysfsOps;
}

}  // namespace

bool ScsiHostListDisks(std::vector<ScsiHostDisk> *disks) { return Ops().listDisks(disks); }

bool ScsiHostInquiry(const ScsiHostDisk &disk, bool evpd, uint8_t page, std::vector<uint8_t> *data) {
  return Ops().inquiry(disk, evpd, page, data);
}

uint32_t ScsiHostRegisterKey(const std::string &devicePath, uint64_t key, uint64_t serviceKey) {
  return Ops().registerKey(devicePath, key, serviceKey);
}

void SetScsiHostRootsForTest(const std::string &sysfsRoot, const std::string &deviceRoot) {
  std::lock_guard<std::mutex> lock(gRootsLock);
  // An empty argument restores the default folder.
  gSysfsRoot = sysfsRoot.empty() ? "/sys" : sysfsRoot;
  gDeviceRoot = deviceRoot.empty() ? "/dev" : deviceRoot;
}

void SetScsiHostOpsForTest(const ScsiHostOps *ops) { gOps.store(ops); }

}  // namespace plat
