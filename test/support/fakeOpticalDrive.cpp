/*
 * Serves the platform's optical-drive seam from one shared FakeOpticalState. The fixture publishes
 * its state in gState and registers its drive list with FakeOpen. FakeOpen gives every opened
 * drive a FakeDrive that holds a shared_ptr to that same state, whatever the path. Each FakeDrive
 * method takes the state's mutex, then logs, answers from fields the test set, or spends scripted
 * failure counters. Because drives share ownership, the state outlives the fixture while an opened
 * drive still exists.
 */
#include "test/support/fakeOpticalDrive.h"

#include <cerrno>
#include <cstring>

namespace rvxtest {
namespace {

std::shared_ptr<FakeOpticalState> gState;
std::mutex gStateMutex;

// Formats three bytes as minutes:seconds:frames, so {0,2,0} gives "0:2:0".
std::string Msf(const uint8_t *m) {
  return std::to_string(m[0]) + ":" + std::to_string(m[1]) + ":" + std::to_string(m[2]);
}

class FakeDrive final : public plat::OpticalDrive {
 public:
  explicit FakeDrive(std::shared_ptr<FakeOpticalState> s) : s_(std::move(s)) {}
  // The generation is written even when ENOMEDIUM is returned.
  int CheckMedium(uint32_t *generation) override {
    std::lock_guard<std::mutex> l(s_->mutex);
    s_->log.push_back("check");
    *generation = s_->generation;
    return s_->medium ? 0 : ENOMEDIUM;
  }
  int ReadToc(plat::OpticalToc *toc) override {
    std::lock_guard<std::mutex> l(s_->mutex);
    if (!s_->medium) return ENOMEDIUM;
    *toc = s_->toc;
    return 0;
  }
  int ReadQChannel(plat::OpticalQChannel *q) override {
    std::lock_guard<std::mutex> l(s_->mutex);
    if (!s_->medium) return ENOMEDIUM;
    *q = s_->q;
    return 0;
  }
  int PlayMsf(const uint8_t start[3], const uint8_t end[3]) override {
    return Note("play " + Msf(start) + "-" + Msf(end));
  }
  int PauseResume(bool resume) override { return Note(resume ? "resume" : "pause"); }
  int StopAudio() override { return Note("stop"); }
  // Note takes the non-recursive mutex itself, so the log entry is written first and the error is
  // read under a second lock.
  int Eject() override {
    Note("eject");
    std::lock_guard<std::mutex> l(s_->mutex);
    return s_->ejectError;
  }
  int Load() override { return Note("load"); }
  int LockDoor(bool lock) override {
    std::lock_guard<std::mutex> l(s_->mutex);
    s_->doorLocked = lock;
    s_->log.push_back(lock ? "lockdoor 1" : "lockdoor 0");
    return 0;
  }
  int Capacity(uint64_t *bytes) override {
    std::lock_guard<std::mutex> l(s_->mutex);
    if (!s_->medium) return ENOMEDIUM;
    *bytes = s_->data.size();
    return 0;
  }
  // The read is logged before the medium check. Example: with 4096 bytes of data, offset 3000 and
  // length 2048 give got 1096. An offset at or past the end succeeds with got 0.
  int Read(uint64_t offset, void *buf, size_t length, size_t *got) override {
    std::lock_guard<std::mutex> l(s_->mutex);
    s_->log.push_back("read " + std::to_string(offset) + " " + std::to_string(length));
    *got = 0;
    if (!s_->medium) return ENOMEDIUM;
    if (offset >= s_->data.size()) return 0;
    *got = std::min<size_t>(length, s_->data.size() - offset);
    memcpy(buf, s_->data.data() + offset, *got);
    return 0;
  }
  int ReadAudio(uint32_t lba, uint8_t *buf) override {
    // Fills all 2352 bytes with the low byte of lba, with or without a medium.
    memset(buf, static_cast<int>(lba & 0xFF), 2352);
    return Note("audio " + std::to_string(lba));
  }
  int MaxTransfer(uint32_t *bytes) override {
    std::lock_guard<std::mutex> l(s_->mutex);
    *bytes = s_->maxTransfer;
    return 0;
  }
  int SendCommand(plat::OpticalSgRequest *req) override {
    std::lock_guard<std::mutex> l(s_->mutex);
    // A scripted failure is spent here, before any answer, and the command is not added to
    // commands.
    if (s_->sendErrors > 0) {
      --s_->sendErrors;
      ++s_->failedSends;
      return EIO;
    }
    if (s_->answer) {
      s_->answer(req);
    } else {
      req->status = 0;
      req->residual = 0;
      if (req->data != nullptr) memset(req->data, 0, req->length);
      const uint8_t op = req->cdb[0];
      // The LBA is read big-endian from cdb bytes 2 to 5, and the copy size comes from req->length
      // rather than the cdb. Example: LBA 3 reads from byte 6144. Past the disc's end the buffer
      // stays zeroed.
      if ((op == 0x28 || op == 0xA8) && req->data != nullptr) {
        uint64_t lba = (uint64_t{req->cdb[2]} << 24) | (req->cdb[3] << 16) | (req->cdb[4] << 8) |
                       req->cdb[5];
        uint64_t off = lba * 2048;
        if (off < s_->data.size()) {
          memcpy(req->data, s_->data.data() + off,
                 std::min<size_t>(req->length, s_->data.size() - off));
        }
      }
    }
    // The command is recorded after answering, so the copy holds the status and residual that the
    // answer set.
    plat::OpticalSgRequest copy = *req;
    s_->commands.push_back(copy);
    return 0;
  }
  int LockVolume() override {
    std::lock_guard<std::mutex> l(s_->mutex);
    if (s_->lockVolumeFailures > 0) {
      --s_->lockVolumeFailures;
      s_->log.push_back("lockvolume failed");
      return EBUSY;
    }
    ++s_->volumeLocks;
    s_->log.push_back("lockvolume");
    return 0;
  }
  void UnlockVolume() override { Note("unlockvolume"); }

 private:
  int Note(const std::string &what) {
    std::lock_guard<std::mutex> l(s_->mutex);
    s_->log.push_back(what);
    return 0;
  }
  std::shared_ptr<FakeOpticalState> s_;
};

// The path and the flag are ignored. With no fixture alive, this answers ENOENT.
std::unique_ptr<plat::OpticalDrive> FakeOpen(const std::string &, bool, int *error) {
  std::lock_guard<std::mutex> l(gStateMutex);
  if (!gState) {
    *error = ENOENT;
    return nullptr;
  }
  {
    std::lock_guard<std::mutex> s(gState->mutex);
    gState->log.push_back("open");
  }
  *error = 0;
  return std::make_unique<FakeDrive>(gState);
}

}  // namespace

FakeOpticalDrive::FakeOpticalDrive(std::vector<std::pair<std::string, std::string>> drives)
    : drives_(std::move(drives)), state_(std::make_shared<FakeOpticalState>()) {
  {
    std::lock_guard<std::mutex> l(gStateMutex);
    // The state is published before the seam is registered, so FakeOpen never runs without a
    // state.
    gState = state_;
  }
  plat::SetOpticalDrivesForTest(&drives_, FakeOpen);
}

FakeOpticalDrive::~FakeOpticalDrive() {
  plat::SetOpticalDrivesForTest(nullptr, nullptr);
  std::lock_guard<std::mutex> l(gStateMutex);
  gState.reset();
}

void FakeOpticalDrive::InsertDataDisc(uint32_t blocks) {
  std::lock_guard<std::mutex> l(state_->mutex);
  state_->data.resize(size_t{blocks} * 2048);
  for (size_t i = 0; i < state_->data.size(); ++i) {
    // Byte i is (i*13 + i/2048) & 0xFF, so sectors differ: byte 1 is 13, and byte 0 of sector 1 is
    // 1.
    state_->data[i] = static_cast<char>((i * 13 + i / 2048) & 0xFF);
  }
  state_->medium = true;
  state_->toc.firstTrack = 1;
  state_->toc.lastTrack = 1;
  // The lead-out (0xAA) is placed 150 frames past the data, at 75 frames a second and 4500 a
  // minute. For example, 300 blocks give 450 frames, which is 0:6:0. The generation is left
  // unchanged.
  const uint32_t lead = blocks + 150;
  state_->toc.entries = {
      {0x14, 1, 0, 2, 0},
      {0x14, 0xAA, static_cast<uint8_t>(lead / 4500), static_cast<uint8_t>(lead / 75 % 60),
       static_cast<uint8_t>(lead % 75)},
  };
}

std::vector<std::string> FakeOpticalDrive::Log() {
  std::lock_guard<std::mutex> l(state_->mutex);
  return state_->log;
}

}  // namespace rvxtest
