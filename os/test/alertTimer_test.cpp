#include "os/alertTimer.h"

#include <gtest/gtest.h>

#include <vector>

#include "os/clock.h"
#include "os/error.h"
#include "os/sleep.h"
#include "test/support/testHooks.h"

namespace {

uint64_t gNow = 0;
bool Frequency(uint64_t *f) {
  *f = 1000;
  return true;
}
bool Counter(uint64_t *t) {
  *t = gNow;
  return true;
}

class AlertTimerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    gNow = 5000;
  }
  // Sleeping moves the fake clock.
  static void Sleep(void *, uint32_t ms) { gNow += ms; }
  rvxtest::ScopedClock clock_{{&Frequency, &Counter}};
  rvxtest::ScopedSleepHook sleep_{&AlertTimerTest::Sleep};
};

struct Fired {
  std::vector<uint64_t> at;
  plat::AlertTimer *stopMe = nullptr;
};

void Routine(void *context, uint64_t now) {
  auto *f = static_cast<Fired *>(context);
  f->at.push_back(now);
  if (f->stopMe != nullptr) {
    plat::AlertTimerStop(f->stopMe);
    f->stopMe = nullptr;
  }
}

TEST_F(AlertTimerTest, RunsOnlyInAlertableWaitsOncePerWait) {
  Fired f;
  plat::AlertTimer *t = plat::AlertTimerStart(0, 100, &Routine, &f);
  ASSERT_NE(t, nullptr);
  EXPECT_TRUE(f.at.empty());  // not before a wait
  EXPECT_EQ(plat::AlertableWait(0), 1u);
  EXPECT_EQ(plat::AlertableWait(0), 0u);
  // Many periods missed: one run, and the next due one period later.
  gNow += 1000;
  EXPECT_EQ(plat::AlertableWait(0), 1u);
  EXPECT_EQ(plat::AlertableWait(0), 0u);
  // A wait with time sleeps up to the next due time and runs it.
  EXPECT_EQ(plat::AlertableWait(500), 1u);
  EXPECT_EQ(f.at, (std::vector<uint64_t>{5000, 6000, 6100}));
  plat::AlertTimerStop(t);
  gNow += 1000;
  EXPECT_EQ(plat::AlertableWait(0), 0u);
}

TEST_F(AlertTimerTest, RoutineMayStopATimerAndFailuresReportTheError) {
  Fired a, b;
  plat::AlertTimer *ta = plat::AlertTimerStart(0, 10, &Routine, &a);
  plat::AlertTimer *tb = plat::AlertTimerStart(0, 10, &Routine, &b);
  a.stopMe = tb;  // a's routine stops b before b's turn
  EXPECT_EQ(plat::AlertableWait(0), 1u);
  EXPECT_TRUE(b.at.empty());
  plat::AlertTimerStop(ta);
  plat::SetAlertTimerFailureForTest(plat::kErrNotEnoughMemory);
  EXPECT_EQ(plat::AlertTimerStart(0, 10, &Routine, &a), nullptr);
  EXPECT_EQ(plat::GetLastError(), plat::kErrNotEnoughMemory);
}

}  // namespace
