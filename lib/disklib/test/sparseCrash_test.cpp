// Crash matrix: a sequence of writes whose N-th write to the file "crashes"
// (keeps some of its bytes, and nothing written after it reaches the file),
// for every N. After reopening, every write acknowledged before the crash
// reads back intact and nothing else has changed; only the sectors of the
// write that was under way may hold old, new or torn data.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "lib/disklib/test/sparse_harness.h"
#include "test/support/tempdir.h"
#include "test/support/testiomgr.h"

namespace {

using sparsetest::Pattern;

constexpr DiskLibOpenFlags kRW = DISKLIB_OPEN_BUFFERED;
constexpr DiskLibOpenFlags kRO = DISKLIB_OPEN_BUFFERED | DISKLIB_OPEN_READ_ONLY;
// Small grains and tables, so a short sequence crosses grains and tables:
// 16-sector grains, 16 entries per table (256 sectors a table).
constexpr uint64_t kGrain = 16;
constexpr uint32_t kGTEs = 16;
constexpr uint64_t kCapacity = 1000;  // the last grain ends past the disk

struct Step {
  uint64_t sector;
  uint64_t sectors;
  uint32_t seed;
};

// Partial grains (one read and two reads of the rest), whole grains, runs
// over a table boundary, overwrites in place, the last partial grain.
const std::vector<Step> kSteps = {
    {3, 2, 11},    {16, 32, 12},  {40, 4, 13},   {250, 12, 14}, {5, 1, 15},
    {100, 60, 16}, {990, 10, 17}, {16, 16, 18},  {500, 3, 19},  {255, 2, 20},
    {0, 16, 21},   {600, 48, 22}, {602, 1, 23},
};

// A whole grain that no step touches.
constexpr uint64_t kFreshSector = 44 * kGrain;

struct Outcome {
  std::vector<bool> acked;
};

class SparseCrashTest : public ::testing::TestWithParam<bool> {
 protected:
  void SetUp() override { AIOMgr_Init(); }
  void TearDown() override { AIOMgr_Exit(); }

  bool Child() const { return GetParam(); }

  // The disk before the sequence: zeros, or the parent's data.
  std::vector<uint8_t> Initial() const {
    if (!Child()) return std::vector<uint8_t>(kCapacity * 512, 0);
    return Pattern(0, kCapacity, 99);
  }

  void MakeFiles(const rvxtest::TempDir &dir) {
    ASSERT_TRUE(DiskLib_IsSuccess(SparseFormat_CreateFile(dir.File("top.vmdk").c_str(),
                                                          kCapacity, kGrain, kGTEs, 0, true)));
    if (!Child()) return;
    ASSERT_TRUE(DiskLib_IsSuccess(SparseFormat_CreateFile(dir.File("base.vmdk").c_str(),
                                                          kCapacity, kGrain, kGTEs, 0, true)));
    sparsetest::Chain parent;
    ASSERT_TRUE(DiskLib_IsSuccess(parent.Push(dir.path(), "base.vmdk", kCapacity, kRW)));
    ASSERT_TRUE(DiskLib_IsSuccess(parent.Write(0, Pattern(0, kCapacity, 99))));
  }

  void OpenChain(const rvxtest::TempDir &dir, sparsetest::Chain *chain, DiskLibOpenFlags flags) {
    ASSERT_TRUE(DiskLib_IsSuccess(chain->Push(dir.path(), "top.vmdk", kCapacity, flags)));
    if (Child()) {
      ASSERT_TRUE(DiskLib_IsSuccess(chain->Push(dir.path(), "base.vmdk", kCapacity, kRO)));
    }
  }

  // Runs the sequence with the given manager watching the top file.
  Outcome Run(sparsetest::Chain *chain, rvxtest::TestIOMgr *io) {
    io->Adopt(chain->TopHandle());
    Outcome out;
    for (const Step &s : kSteps) {
      out.acked.push_back(
          DiskLib_IsSuccess(chain->Write(s.sector, Pattern(s.sector, s.sectors, s.seed))));
    }
    chain->CloseAll();  // the manager lets go of the handle as it closes
    return out;
  }
};

TEST_P(SparseCrashTest, AcknowledgedWritesSurviveACrashAtEveryWrite) {
  // How many writes reach the file without a crash.
  uint64_t total = 0;
  {
    rvxtest::TempDir dir;
    MakeFiles(dir);
    sparsetest::Chain chain;
    OpenChain(dir, &chain, kRW);
    rvxtest::CountingIOMgr io;
    Outcome all = Run(&chain, &io);
    for (bool a : all.acked) ASSERT_TRUE(a);
    total = io.Counts().writes;
  }
  ASSERT_GT(total, kSteps.size());

  for (uint64_t n = 1; n <= total + 1; ++n) {
    // Torn writes keep less than a sector, or a few sectors of a grain.
    for (uint64_t torn : {uint64_t{0}, uint64_t{300}, uint64_t{2100}}) {
      SCOPED_TRACE("crash at write " + std::to_string(n) + ", torn " + std::to_string(torn));
      rvxtest::TempDir dir;
      MakeFiles(dir);
      Outcome out;
      {
        sparsetest::Chain chain;
        OpenChain(dir, &chain, kRW);
        rvxtest::FailingIOMgr io;
        io.CrashAtWrite(n, torn);
        out = Run(&chain, &io);
      }
      // The expected disk: the acknowledged writes in order; the one write
      // that was under way (the first not acknowledged) may have left its
      // sectors old, new or torn.
      std::vector<uint8_t> expect = Initial();
      std::vector<bool> loose(kCapacity, false);
      bool crashedSeen = false;
      for (size_t k = 0; k < kSteps.size(); ++k) {
        const Step &s = kSteps[k];
        if (out.acked[k]) {
          // Nothing is acknowledged once the file is gone.
          ASSERT_FALSE(crashedSeen) << "write " << k << " acknowledged after the crash";
          std::vector<uint8_t> d = Pattern(s.sector, s.sectors, s.seed);
          std::copy(d.begin(), d.end(), expect.begin() + s.sector * 512);
          for (uint64_t x = s.sector; x < s.sector + s.sectors; ++x) loose[x] = false;
        } else if (!crashedSeen) {
          crashedSeen = true;
          for (uint64_t x = s.sector; x < s.sector + s.sectors; ++x) loose[x] = true;
        }
      }
      sparsetest::Chain reopened;
      OpenChain(dir, &reopened, kRO);
      std::vector<uint8_t> got = reopened.ReadAll(0, kCapacity);
      ASSERT_EQ(got.size(), expect.size());
      for (uint64_t x = 0; x < kCapacity; ++x) {
        if (loose[x]) continue;
        ASSERT_TRUE(std::equal(got.begin() + x * 512, got.begin() + (x + 1) * 512,
                               expect.begin() + x * 512))
            << "sector " << x;
      }
      reopened.CloseAll();
      // And the disk still takes new grains after the crash.
      sparsetest::Chain writer;
      OpenChain(dir, &writer, kRW);
      ASSERT_TRUE(DiskLib_IsSuccess(writer.Write(kFreshSector, Pattern(kFreshSector, kGrain, 77))));
      EXPECT_EQ(writer.ReadAll(kFreshSector, kGrain), Pattern(kFreshSector, kGrain, 77));
    }
  }
}

INSTANTIATE_TEST_SUITE_P(Disks, SparseCrashTest, ::testing::Values(false, true),
                         [](const auto &info) { return info.param ? "Child" : "Root"; });

}  // namespace
