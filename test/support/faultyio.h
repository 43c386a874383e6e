// Scripted I/O faults and replaced free space and sleeps, through the seams
// of os/ (iofault.h, sleep.h), for tests of everything that reads and
// writes files: the file layer, the I/O managers and the disk formats above.
//
// A FaultyIO lives for one test: it records every file call and applies its
// rules to calls that match them. Counting starts when a rule is added.
//
//   rvxtest::FaultyIO io;
//   io.OnlyPaths("disk.vmdk");        // leave other files alone
//   io.FailAt(plat::IoOp::kWrite, 3, ENOSPC);   // the 3rd write from now
//   io.CrashAtWrite(5, 100);          // 5th write keeps 100 bytes, then none
#pragma once

#include <cstdint>
#include <mutex>
#include <string>
#include <vector>

#include "test/support/testHooks.h"

namespace rvxtest {

struct IoRecord {
  plat::IoOp op;
  std::string path;
  std::string target;
  uint64_t offset;  // UINT64_MAX: at the file position
  uint64_t length;
  uint32_t options;
};

class FaultyIO {
 public:
  FaultyIO();
  FaultyIO(const FaultyIO &) = delete;
  FaultyIO &operator=(const FaultyIO &) = delete;

  // Rules and records apply only to paths containing text (default: all).
  void OnlyPaths(const std::string &text);

  // The nth matching call of op (1 = the next) fails with err (errno; 0
  // fails too, with a general failure). With every, that call and all
  // later ones fail.
  void FailAt(plat::IoOp op, uint64_t nth, int err, bool every = false);
  // Every matching call of op fails with err, times times (0: for ever).
  void FailAll(plat::IoOp op, int err, uint64_t times = 0);
  // The nth matching read or write moves at most limit bytes.
  void ShortAt(plat::IoOp op, uint64_t nth, uint64_t limit);
  // "The process died here": the nth write keeps tornBytes of its data,
  // every later write fails with EIO and changes nothing.
  void CrashAtWrite(uint64_t nth, uint64_t tornBytes = 0);

  // Free space that volumes report from now on.
  void SetFreeSpace(uint64_t bytes);

  std::vector<IoRecord> Records() const;
  std::vector<IoRecord> Records(plat::IoOp op) const;
  void ClearRecords();

 private:
  struct Rule {
    plat::IoOp op;
    uint64_t first;  // 1-based index among matching calls of op
    bool every;
    uint64_t times;  // every: how many calls (0 = no limit)
    bool fail;
    int err;
    uint64_t limit;
    uint64_t hits;
  };
  static plat::IoVerdict Hook(void *ctx, const plat::IoEvent &event);
  static bool SpaceHook(void *ctx, const char *path, uint64_t *bytes);
  plat::IoVerdict Decide(const plat::IoEvent &event);
  uint64_t &Seen(plat::IoOp op);

  mutable std::mutex mu_;
  std::string only_;
  std::vector<Rule> rules_;
  std::vector<IoRecord> records_;
  uint64_t seen_[16] = {};
  bool spaceSet_ = false;
  uint64_t space_ = 0;
  // Last, so that they go before the state their hooks read.
  ScopedIoFault ioHook_;
  ScopedFreeSpace spaceHook_;
};

// Replaces sleeping: the pauses are recorded and nothing waits.
class RecordedSleeps {
 public:
  RecordedSleeps();
  RecordedSleeps(const RecordedSleeps &) = delete;
  RecordedSleeps &operator=(const RecordedSleeps &) = delete;
  std::vector<uint32_t> Pauses() const;
  void Clear();

 private:
  static void Hook(void *ctx, uint32_t ms);
  mutable std::mutex mu_;
  std::vector<uint32_t> pauses_;
  ScopedSleepHook hook_;  // last: goes before pauses_
};

}  // namespace rvxtest
