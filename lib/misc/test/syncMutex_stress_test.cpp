#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

#include "lib/misc/syncMutex.h"
#include "os/event.h"

// Many threads contend for one mutex; the counter they bump without atomics
// only comes out right when the mutex excludes, and no lock may fail.
class SyncMutexStress : public ::testing::TestWithParam<const char *> {};

TEST_P(SyncMutexStress, ManyThreadsExclude) {
  constexpr int kThreads = 12;
  constexpr int kRounds = 20000;
  SyncMutex m;
  ASSERT_TRUE(SyncMutex_Init(&m, GetParam()));
  uint64_t open = plat::EventOpenHandleCount();
  uint64_t counter = 0;
  std::atomic<int> inside{0};
  std::atomic<int> overlaps{0};
  std::atomic<int> failures{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; t++) {
    threads.emplace_back([&] {
      for (int i = 0; i < kRounds; i++) {
        if (!SyncMutex_Lock(&m)) {
          failures++;
          continue;
        }
        if (inside.fetch_add(1) != 0) overlaps++;
        counter++;
        if (i % 64 == 0) std::this_thread::yield();  // let others pile up
        inside.fetch_sub(1);
        SyncMutex_Unlock(&m);
      }
    });
  }
  for (auto &t : threads) t.join();
  EXPECT_EQ(failures.load(), 0);
  EXPECT_EQ(overlaps.load(), 0);
  EXPECT_EQ(counter, static_cast<uint64_t>(kThreads) * kRounds);
  EXPECT_EQ(m.unlocked.load(), 1u);
  // Every waiter closed its event.
  EXPECT_EQ(plat::EventOpenHandleCount(), open);
  SyncMutex_Destroy(&m);
}

INSTANTIATE_TEST_SUITE_P(Queues, SyncMutexStress,
                         ::testing::Values(static_cast<const char *>(nullptr),
                                           "syncstress.named"),
                         [](const auto &info) {
                           return std::string(info.param ? "Named" : "Anonymous");
                         });
