// The host's CD-ROM drives, as the emulated CD-ROM's host-drive back ends
// need them: a narrow interface over one open drive (medium state with a
// change generation, table of contents, Q channel, audio, tray and door,
// 2048-byte and CD-DA reads, capacity, the adapter's transfer limit, and
// SCSI pass-through), the drives' letters, and a seam through which tests
// put a scripted drive in place of the host's.
//
// On this host a drive is /dev/sr<n> (or its /dev/sg<n> node) driven by the
// Linux CD-ROM ioctls, pread, BLKGETSIZE64 and SG_IO. Locking the volume is
// an exclusive open, which fails while the disc is mounted.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <utility>
#include <vector>

namespace plat {

struct OpticalTocEntry {
  uint8_t adrControl = 0;  // ADR in the high nibble, control in the low one
  uint8_t track = 0;       // 1-99, 0xAA for the lead-out
  uint8_t m = 0, s = 0, f = 0;
};

struct OpticalToc {
  uint8_t firstTrack = 0;
  uint8_t lastTrack = 0;
  std::vector<OpticalTocEntry> entries;  // the tracks in order, then the lead-out
};

struct OpticalQChannel {
  uint8_t audioStatus = 0x15;
  uint8_t adrControl = 0;
  uint8_t track = 0;
  uint8_t index = 0;
  uint8_t abs[3] = {};  // M, S, F
  uint8_t rel[3] = {};
};

enum OpticalDirection : int { OPTICAL_DATA_IN = 1, OPTICAL_DATA_OUT = 2, OPTICAL_NO_DATA = 3 };

struct OpticalSgRequest {
  uint8_t cdb[16] = {};
  uint8_t cdbLen = 0;
  int direction = OPTICAL_NO_DATA;
  uint8_t *data = nullptr;
  uint32_t length = 0;
  uint32_t timeoutMs = 600000;
  // Filled by the drive.
  uint8_t status = 0;
  uint8_t sense[32] = {};
  uint8_t senseLen = 0;
  uint32_t residual = 0;
};

// One open drive. Every call returns 0 or an errno value.
class OpticalDrive {
 public:
  virtual ~OpticalDrive() = default;
  // 0 with a medium (generation: the count of medium changes seen so far),
  // ENOMEDIUM without one.
  virtual int CheckMedium(uint32_t *generation) = 0;
  virtual int ReadToc(OpticalToc *toc) = 0;
  virtual int ReadQChannel(OpticalQChannel *q) = 0;
  virtual int PlayMsf(const uint8_t start[3], const uint8_t end[3]) = 0;
  virtual int PauseResume(bool resume) = 0;
  virtual int StopAudio() = 0;
  virtual int Eject() = 0;
  virtual int Load() = 0;
  virtual int LockDoor(bool lock) = 0;
  // The whole disc's size in bytes.
  virtual int Capacity(uint64_t *bytes) = 0;
  // Reads length bytes at byte offset of the data track; *got is what came.
  virtual int Read(uint64_t offset, void *buf, size_t length, size_t *got) = 0;
  // One 2352-byte CD-DA sector at lba.
  virtual int ReadAudio(uint32_t lba, uint8_t *buf2352) = 0;
  // The largest transfer of one pass-through command, 0 when unknown.
  virtual int MaxTransfer(uint32_t *bytes) = 0;
  virtual int SendCommand(OpticalSgRequest *req) = 0;
  // Exclusive use of the drive while reading (fails while it is mounted).
  virtual int LockVolume() = 0;
  virtual void UnlockVolume() = 0;
};

// Opens a drive by its device path with the caller's own rights. nullptr
// with *error set when it cannot be opened.
std::unique_ptr<OpticalDrive> OpticalDrive_Open(const std::string &path, bool exclusive,
                                                int *error);
// The host's optical drives as (letter, device path), letters from D: in
// the order the drives are found: the SCSI devices of type 5 that have an
// sr node.
std::vector<std::pair<std::string, std::string>> OpticalDrive_List();
// The device path of a letter ("E:", "e:\\"), or a device path given as is;
// "" when the name is no optical drive.
std::string OpticalDrive_Resolve(const std::string &name);

// Test seams: a drive list and an opener in place of the host's. nullptr
// restores the host's.
using OpticalOpenFn = std::unique_ptr<OpticalDrive> (*)(const std::string &path, bool exclusive,
                                                        int *error);
void SetOpticalDrivesForTest(const std::vector<std::pair<std::string, std::string>> *drives,
                             OpticalOpenFn open);

}  // namespace plat
