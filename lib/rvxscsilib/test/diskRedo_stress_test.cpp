// Redo logs and devices under cuts and load: a commit cut at every write,
// a process killed while it writes, and many handles on many threads.
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "lib/disklib/diskLib.h"
#include "lib/config/config.h"
#include "lib/rvxscsilib/diskFrontEnd.h"
#include "lib/rvxscsilib/rvxScsiLib.h"
#include "lib/undopoint/undopoint.h"
#include "test/support/diskfixture.h"
#include "test/support/faultyio.h"
#include "test/support/productsandbox.h"
#include "test/support/scsilibhost.h"
#include "test/support/tempdir.h"

namespace {

using rvxtest::ScsiLibDevice;
using Bytes = std::vector<uint8_t>;

// Capacity of every base disk here, in 512-byte sectors; KilledWhileWriting wraps its 8-sector
// writes at this count, so write 128 lands on sector 0 again.
constexpr uint64_t kSectors = 1024;
// Sectors the redo log changes: spread over several grains.
constexpr uint32_t kChanged[] = {0, 1, 127, 128, 300, 511, 700, 1023};

// Builds a base disk with old data, puts new data for kChanged in a redo log, and classifies what
// a later open reads; every test gets its own sandbox and an initialized library.
class RedoStress : public ::testing::Test {
 protected:
  void SetUp() override {
    api_ = RvxScsiLib_GetInterface();
    ASSERT_EQ(api_->Init(1), 0);
  }
  void TearDown() override { api_->Exit(); }

  // Sparse bases use 128-sector grains, so kChanged touches grains 0, 1, 2, 3, 5 and 7 (sector 300
  // is in grain 2, sector 700 in grain 5).
  std::string MakeBase(const rvxtest::TempDir &dir, bool sparse) {
    if (!sparse) return rvxtest::MakeFlatDisk(dir, "base", {kSectors}).descriptor;
    std::string path = dir.File("base.vmdk");
    DiskLibCreateParams p{};
    p.adapterType = 1;
    p.createType = DISKLIB_CREATETYPE_MONOLITHIC_SPARSE;
    p.fileName = path.c_str();
    p.capacity = kSectors;
    p.grainSize = 128;
    EXPECT_EQ(DiskLib_ErrCode(DiskLib_Create(&p, nullptr, nullptr)), 0u);
    // Old data in every sector the log will change.
    RvxScsiLibHandle *h = nullptr;
    EXPECT_EQ(api_->OpenDevice(path.c_str(), 0, 0, &h), 0) << api_->GetLastErrorText();
    // Writing 0x0D first gives the sparse base allocated data in each changed sector, so a commit
    // overwrites data instead of filling holes.
    for (uint32_t s : kChanged) {
      Bytes b(512, 0x0D);
      ScsiLibDevice(api_, h).Write10(s, 1, b.data(), 512);
    }
    api_->CloseDevice(&h);
    return path;
  }
  // The undoable open sends these writes to the redo log, not the base; sector s gets 0xA0 plus
  // its low four bits, e.g. 300 (0x12C) gets 0xAC and 1023 gets 0xAF.
  void WriteRedo(const std::string &base) {
    RvxScsiLibHandle *h = nullptr;
    ASSERT_EQ(api_->OpenDevice(base.c_str(), 0, RVXSCSILIB_OPEN_UNDOABLE, &h), 0);
    for (uint32_t s : kChanged) {
      Bytes b(512, static_cast<uint8_t>(0xA0 + (s & 0x0F)));
      ASSERT_EQ(ScsiLibDevice(api_, h).Write10(s, 1, b.data(), 512).status, 0);
    }
    ASSERT_EQ(api_->CloseDevice(&h), 0);
  }
  // 1 all new, 0 all old, -1 mixed or unreadable.
  int State(const std::string &base, uint8_t flags) {
    RvxScsiLibHandle *h = nullptr;
    // A failed open counts as -1, like a mix.
    if (api_->OpenDevice(base.c_str(), 0, flags, &h) != 0) return -1;
    int fresh = 0, old = 0;
    for (uint32_t s : kChanged) {
      Bytes b(512);
      ScsiLibDevice(api_, h).Read10(s, 1, b.data(), 512);
      // Anything other than the exact new pattern counts as old, so 0 means no changed sector
      // shows new data; the 0x0D bytes are not checked.
      if (b == Bytes(512, static_cast<uint8_t>(0xA0 + (s & 0x0F)))) ++fresh;
      else ++old;
    }
    api_->CloseDevice(&h);
    if (fresh == static_cast<int>(std::size(kChanged))) return 1;
    return fresh == 0 ? 0 : -1;
  }

  rvxtest::ProductSandbox sandbox_;
  const RvxScsiLibInterface *api_ = nullptr;
};

TEST_F(RedoStress, CommitCutAtEveryWrite) {
  for (bool sparse : {false, true}) {
    bool finished = false;
    // Each round rebuilds base and log in a fresh folder and cuts the commit at its nth write; the
    // bound of 400 keeps a commit that never finishes from looping forever, caught at the end.
    for (uint64_t n = 1; n < 400 && !finished; ++n) {
      SCOPED_TRACE(std::string(sparse ? "sparse" : "flat") + " base, cut at write " +
                   std::to_string(n));
      rvxtest::TempDir dir;
      std::string base = MakeBase(dir, sparse);
      WriteRedo(base);
      std::string redo = base + ".REDO";
      bool committed;
      {
        rvxtest::FaultyIO io;
        io.OnlyPaths(dir.path());
        io.CrashAtWrite(n);
        committed = DiskCommit(base.c_str(), redo.c_str());
        // A successful commit that recorded fewer than n writes was never cut, so every earlier
        // write has had its turn and the loop ends.
        if (committed && io.Records(plat::IoOp::kWrite).size() < n) finished = true;
      }
      if (finished) {
        EXPECT_EQ(State(base, 0), 1);
        // The commit took several writes, each of which was cut once.
        EXPECT_GT(n, 3u);
        fprintf(stderr, "%s base: commit cut at each of %llu writes\n", sparse ? "sparse" : "flat",
                static_cast<unsigned long long>(n - 1));
        break;
      }
      // After the cut: the log is still this disk's (and the chain reads
      // all new), or it was merged already (and the base reads all new).
      UndoRelation rel = Undo_RedoRelation(base.c_str(), redo.c_str());
      // Other relations fail the round; UNDO_REDO_NONE falls through to the check that the base
      // alone reads all new.
      ASSERT_TRUE(rel == UNDO_REDO_OWN || rel == UNDO_REDO_MERGED || rel == UNDO_REDO_NONE)
          << "relation " << rel;
      if (rel == UNDO_REDO_OWN) {
        EXPECT_EQ(State(base, RVXSCSILIB_OPEN_UNDOABLE), 1);
        // The rerun finishes.
        ASSERT_TRUE(DiskCommit(base.c_str(), redo.c_str()));
      } else if (rel == UNDO_REDO_MERGED) {
        // The next open clears the leftover and goes on.
        EXPECT_EQ(State(base, RVXSCSILIB_OPEN_UNDOABLE), 1);
      }
      // Whatever the relation, the base must end with all the new data.
      EXPECT_EQ(State(base, 0), 1);
    }
    EXPECT_TRUE(finished) << "the commit never ran to its end";
  }
}

// A child writes until it is killed; every sector then reads old or one
// whole new write.
TEST_F(RedoStress, KilledWhileWriting) {
  for (uint8_t flags : {uint8_t{0}, uint8_t{RVXSCSILIB_OPEN_UNDOABLE}}) {
    rvxtest::TempDir dir;
    std::string base = MakeBase(dir, true);
    // The child starts with no library state, and the parent initializes again after the kill.
    api_->Exit();
    pid_t pid = fork();
    ASSERT_GE(pid, 0);
    // The child writes forever with fill bytes 0x40 + i%64, all in 0x40..0x7F, so they never match
    // old 0x0D data; if its open fails it exits with 3, and the WIFSIGNALED check then fails.
    if (pid == 0) {
      const RvxScsiLibInterface *api = RvxScsiLib_GetInterface();
      api->Init(1);
      RvxScsiLibHandle *h = nullptr;
      if (api->OpenDevice(base.c_str(), 0, flags, &h) != 0) _exit(3);
      Bytes b(8 * 512);
      for (uint32_t i = 0;; ++i) {
        memset(b.data(), 0x40 + (i % 64), b.size());
        uint32_t lba = (i * 8) % kSectors;
        ScsiLibDevice(api, h).Write10(lba, 8, b.data(), static_cast<uint32_t>(b.size()));
        if (i == 200) {
          // Tell the parent the log has data.
          FILE *f = fopen((base + ".started").c_str(), "w");
          if (f) fclose(f);
        }
      }
    }
    // Wait up to 500 × 10 ms = 5 s for the marker, then let 20 ms more of writes run before the
    // kill.
    for (int i = 0; i < 500 && access((base + ".started").c_str(), F_OK) != 0; ++i) usleep(10000);
    usleep(20000);
    kill(pid, SIGKILL);
    int st = 0;
    waitpid(pid, &st, 0);
    ASSERT_TRUE(WIFSIGNALED(st)) << "the writer stopped on its own: " << st;
    ASSERT_EQ(api_->Init(1), 0);
    RvxScsiLibHandle *h = nullptr;
    ASSERT_EQ(api_->OpenDevice(base.c_str(), 0, flags, &h), 0) << api_->GetLastErrorText();
    int written = 0;
    for (uint32_t s = 0; s < kSectors; ++s) {
      Bytes b(512);
      ASSERT_EQ(ScsiLibDevice(api_, h).Read10(s, 1, b.data(), 512).status, 0);
      // A sector that mixes bytes of two writes, or of old and new data, is not one repeated byte.
      bool uniform = b == Bytes(512, b[0]);
      EXPECT_TRUE(uniform) << "sector " << s << " is torn";
      if (b[0] >= 0x40 && b[0] < 0x80) ++written;
    }
    // The log held data, so it was kept and read back: not "empty".
    EXPECT_GT(written, 0);
    api_->CloseDevice(&h);
  }
}

// Thread t takes disks t, t+8, …, so no two threads share a disk; with 60 = 8×7+4, threads 0–3 get
// eight disks and 4–7 get seven.
TEST_F(RedoStress, SixtyHandlesOnEightThreadsAndManyCycles) {
  rvxtest::TempDir dir;
  std::vector<std::string> disks;
  for (int i = 0; i < 60; ++i) {
    disks.push_back(rvxtest::MakeFlatDisk(dir, "t" + std::to_string(i), {64}).descriptor);
  }
  std::atomic<int> failures{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t) {
    // Each thread has its own Init(0) and Exit, and failures are counted atomically rather than
    // asserted inside the thread.
    threads.emplace_back([&, t] {
      const RvxScsiLibInterface *api = RvxScsiLib_GetInterface();
      api->Init(0);
      std::vector<RvxScsiLibHandle *> mine;
      for (int i = t; i < 60; i += 8) {
        RvxScsiLibHandle *h = nullptr;
        if (api->OpenDevice(disks[i].c_str(), 0, 0, &h) != 0) { ++failures; continue; }
        mine.push_back(h);
      }
      for (int round = 0; round < 20; ++round) {
        for (RvxScsiLibHandle *h : mine) {
          Bytes b(4096, static_cast<uint8_t>(round));
          ScsiLibDevice d(api, h);
          // Each round writes 8 sectors at LBA 8 filled with the round number and reads them back,
          // so stale data from an earlier round counts as a failure.
          if (d.Write10(8, 8, b.data(), 4096).status != 0) ++failures;
          Bytes r(4096);
          if (d.Read10(8, 8, r.data(), 4096).status != 0 || r != b) ++failures;
        }
      }
      for (RvxScsiLibHandle *&h : mine) {
        if (api->CloseDevice(&h) != 0) ++failures;
      }
      // Open and close cycles: 10,000 over all threads.
      for (int i = 0; i < 1250; ++i) {
        RvxScsiLibHandle *h = nullptr;
        // Disk t was closed above, so these 1250 × 8 = 10,000 cycles reopen it with nothing else
        // holding it.
        if (api->OpenDevice(disks[t].c_str(), 0, 0, &h) != 0) { ++failures; continue; }
        if (api->CloseDevice(&h) != 0) ++failures;
      }
      api->Exit();
    });
  }
  for (std::thread &th : threads) th.join();
  EXPECT_EQ(failures.load(), 0);
}

}  // namespace
