// A scripted host CD-ROM drive for the tests of the host-drive back ends:
// a disc of given bytes with its table of contents and Q channel, a change
// count, a door, a volume lock that can fail, scripted answers to
// pass-through commands, and a record of every request. Installed through
// the platform's optical-drive seam for as long as it lives.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "os/opticalDrive.h"

namespace rvxtest {

struct FakeOpticalState {
  std::mutex mutex;
  bool medium = true;
  uint32_t generation = 0;
  std::string data;  // the data track's bytes
  plat::OpticalToc toc;
  plat::OpticalQChannel q;
  bool doorLocked = false;
  int lockVolumeFailures = 0;  // LockVolume fails this many times
  int ejectError = 0;          // what Eject answers (0: the tray opens)
  int volumeLocks = 0;         // successful LockVolume calls
  uint32_t maxTransfer = 65536;
  // Pass-through: the answer to each command (default: data from the disc
  // for READ(10)/READ(12), zeros otherwise, status GOOD).
  std::function<void(plat::OpticalSgRequest *)> answer;
  int sendErrors = 0;   // the next pass-through commands that fail (EIO) without reaching the drive
  int failedSends = 0;  // pass-through commands that failed so
  std::vector<std::string> log;        // "open", "eject", "play 0:2:0-0:3:0", "lockdoor 1", ...
  std::vector<plat::OpticalSgRequest> commands;  // pass-through commands as sent
};

class FakeOpticalDrive {
 public:
  // drives: (letter, device path); every path opens this one drive.
  explicit FakeOpticalDrive(std::vector<std::pair<std::string, std::string>> drives);
  ~FakeOpticalDrive();
  FakeOpticalDrive(const FakeOpticalDrive &) = delete;
  FakeOpticalDrive &operator=(const FakeOpticalDrive &) = delete;

  FakeOpticalState &state() { return *state_; }
  // A disc of blocks 2048-byte sectors (byte i of sector s a pattern of
  // both), one data track, and its TOC.
  void InsertDataDisc(uint32_t blocks);
  std::vector<std::string> Log();

 private:
  std::vector<std::pair<std::string, std::string>> drives_;
  std::shared_ptr<FakeOpticalState> state_;
};

}  // namespace rvxtest
