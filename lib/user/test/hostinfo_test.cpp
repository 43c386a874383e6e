/*
 * Tests the rate conversion helper and the host microsecond timer. RateConv_Compute turns a source
 * rate, a target rate and their base values into a multiplier in [2^31, 2^32), a shift and an
 * additive term, which RateConv_Apply uses as ((x * mult) >> shift) + add. The timer tests install
 * a fake counter through ScopedClock and route posted messages to a recording callback in the
 * fixture's SetUp, then reset the timer so that each test sets it up anew. Failures during set-up
 * are posted once and remembered. Two tests use the real counter and the real host name.
 */
#include "lib/user/hostinfo.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "lib/user/msg.h"
#include "os/clock.h"
#include "os/error.h"
#include "test/support/fatal.h"
#include "test/support/logcapture.h"
#include "test/support/testHooks.h"

namespace {

struct RateCase {
  uint64_t fromRate;
  uint64_t toRate;
  bool ok;
  uint32_t shift;
};

TEST(RateConv, ShiftFollowsTheRatio) {
  // shift is 32 - e, where toRate/fromRate = m * 2^e with m in [0.5, 1): for 3 MHz to 1 MHz the
  // ratio 1/3 is 0.667 * 2^-1, so e = -1 and the shift is 33; for 4000001 Hz the ratio is just
  // below 0.25, giving e = -2 and a shift of 34. Shifts outside 0..63 are refused.
  const RateCase cases[] = {
      {3000000, 1000000, true, 33},   // above 2 MHz: e = -1
      {2000001, 1000000, true, 33},
      {4000000, 1000000, true, 33},   // up to 4 MHz
      {4000001, 1000000, true, 34},
      {2000000, 1000000, true, 32},   // exactly 2 MHz: e = 0
      {1000000000, 1000000, true, 41},
      {1000000, 1000000, true, 31},
      {1, uint64_t{1} << 31, true, 0},   // e = 32, the largest allowed
      {1, uint64_t{1} << 32, false, 0},  // e = 33
      {uint64_t{1} << 31, 1, true, 62},  // e = -30
      {uint64_t{1} << 32, 1, true, 63},  // e = -31, the smallest allowed
      {uint64_t{1} << 33, 1, false, 0},  // e = -32
      {0, 1000000, false, 0},            // no counter rate: no ratio
      {1000000, 0, false, 0},
  };
  for (const auto &c : cases) {
    RateConv conv{};
    bool ok = RateConv_Compute(c.fromRate, 0, c.toRate, 0, &conv);
    EXPECT_EQ(ok, c.ok) << c.fromRate << " -> " << c.toRate;
    // shift and mult are checked only where both the expectation and the result succeeded, so a
    // wrong success is reported once, by the line above.
    if (ok && c.ok) {
      EXPECT_EQ(conv.shift, c.shift) << c.fromRate << " -> " << c.toRate;
      EXPECT_GE(conv.mult, 0x80000000u) << "mantissa in [0.5, 1)";
    }
  }
}

TEST(RateConv, BasesAndLargeValues) {
  RateConv conv{};
  const uint64_t base = 123456789012345ull;
  ASSERT_TRUE(RateConv_Compute(1000000000, base, 1000000, 42, &conv));
  // 1e6/1e9 = 0.512 * 2^-9, so the shift is 41 and mult is 0.512 * 2^32 = 2199023255.5, truncated.
  EXPECT_EQ(conv.mult, 2199023255u);
  // The additive term maps the source base exactly onto the target base.
  EXPECT_EQ(RateConv_Apply(conv, base), 42u);
  // One billion source ticks after the base are one million target ticks; truncation may lose one.
  EXPECT_NEAR(static_cast<double>(RateConv_Apply(conv, base + 1000000000)), 1000042.0, 1.0);
  // The product needs 96 bits: a 64-bit product would wrap here.
  const uint64_t big = uint64_t{1} << 62;
  RateConv plain{};
  ASSERT_TRUE(RateConv_Compute(1000000000, 0, 1000000, 0, &plain));
  // 2^62 times a mult near 2^31 is about 2^93; the result must match 2^62 / 1000 to within a
  // billionth of it.
  EXPECT_NEAR(static_cast<double>(RateConv_Apply(plain, big)), static_cast<double>(big) / 1000.0,
              static_cast<double>(big) / 1000.0 * 1e-9);
}

TEST(RateConv, LogLines) {
  rvxtest::LogCapture log(5);
  RateConv conv{};
  ASSERT_TRUE(RateConv_Compute(3000000, 5, 1000000, 0, &conv));
  RateConv_Log("HOSTINFO", 3000000, 5, 1000000, 0, &conv);
  auto lines = log.Lines();
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(lines[0].level, 3);
  EXPECT_EQ(lines[0].text, "HOSTINFO 5 @ 3000000Hz -> 0 @ 1000000Hz\n");
  // The additive term is the target base minus the converted source base: (5 * 2863311530) >> 33
  // is 1, so 0 - 1 = -1.
  EXPECT_EQ(lines[1].text, "HOSTINFO ((x * 2863311530) >> 33) + -1\n");
}

// The clock over a counter the test controls.
std::atomic<uint64_t> gTicks{0};
std::atomic<uint64_t> gFrequency{3000000};
std::atomic<bool> gFrequencyFails{false};
std::atomic<bool> gCounterFails{false};

// Frequency hook for the fake clock: fails with a not-supported error when told to, and otherwise
// returns gFrequency.
bool FakeFrequency(uint64_t *f) {
  if (gFrequencyFails) {
    plat::SetLastError(plat::kErrNotSupported);
    return false;
  }
  *f = gFrequency;
  return true;
}
// Counter hook: fails with a general-failure error when told to, and otherwise returns gTicks.
bool FakeCounter(uint64_t *t) {
  if (gCounterFails) {
    plat::SetLastError(plat::kErrGenFailure);
    return false;
  }
  *t = gTicks;
  return true;
}

std::vector<std::string> gPosted;
// Records each post as severity, colon and text, so tests compare one string per message.
void CapturePost(MsgSeverity severity, const char *text, const char *) {
  gPosted.push_back(std::to_string(severity) + ":" + text);
}

class HostinfoTimer : public ::testing::Test {
 protected:
  // The globals are reset before the clock is installed, and the timer is reset last, so the next
  // call sets it up over the fake counter starting at 1000 ticks.
  void SetUp() override {
    gTicks = 1000;
    gFrequency = 3000000;
    gFrequencyFails = false;
    gCounterFails = false;
    gPosted.clear();
    Msg_GetCallbacks(&savedCallbacks_);
    MsgCallbacks cb = savedCallbacks_;
    cb.post = CapturePost;
    Msg_SetCallbacks(&cb);
    clock_.emplace(plat::CounterHooks{FakeFrequency, FakeCounter});
    Hostinfo_ResetTimerForTest();
  }
  // Reverses SetUp: the fake clock goes first, then the timer is reset so no later test reuses it,
  // then the saved callbacks come back and pending message texts are dropped without logging.
  void TearDown() override {
    clock_.reset();
    Hostinfo_ResetTimerForTest();
    Msg_SetCallbacks(&savedCallbacks_);
    Msg_Reset(false);
  }
  std::optional<rvxtest::ScopedClock> clock_;
  MsgCallbacks savedCallbacks_{};
};

TEST_F(HostinfoTimer, CountsFromSetUpInMicroseconds) {
  // The first reading sets the timer up, with 1000 ticks as its zero.
  EXPECT_EQ(Hostinfo_SystemTimerUS(), 0u);
  gTicks = 1000 + 3000000;  // one second later
  // 3,000,000 ticks at 3 MHz are one second, i.e. 1,000,000 us.
  EXPECT_EQ(Hostinfo_SystemTimerUS(), 1000000u);
  gTicks = 1000 + 4500;  // 1.5 ms after set-up
  EXPECT_EQ(Hostinfo_SystemTimerUS(), 1500u);
}

struct TimerFailure {
  const char *name;
  bool frequencyFails;
  bool counterFails;
  uint64_t frequency;
  const char *posted;
};

TEST_F(HostinfoTimer, SetUpFailuresArePostedAndStick) {
  const TimerFailure cases[] = {
      {"no frequency", true, false, 3000000,
       "3:Unable to get Windows performance counter frequency: The request is not supported."},
      {"no counter", false, true, 3000000,
       "3:Unable to get Windows performance counter: A device attached to the system is not "
       "functioning."},
      {"zero frequency", false, false, 0, "3:Bad Windows performance counter frequency: 0\n"},
  };
  // Each case resets the timer so that its set-up runs again; rfind at position 0 checks that the
  // post starts with the expected text, ignoring any error detail that follows.
  for (const auto &c : cases) {
    Hostinfo_ResetTimerForTest();
    gPosted.clear();
    gFrequencyFails = c.frequencyFails;
    gCounterFails = c.counterFails;
    gFrequency = c.frequency;
    EXPECT_FALSE(Hostinfo_InitTimer()) << c.name;
    ASSERT_EQ(gPosted.size(), 1u) << c.name;
    EXPECT_EQ(gPosted[0].rfind(c.posted, 0), 0u) << c.name << ": " << gPosted[0];
    // The source recovers, but the set-up stays failed.
    gFrequencyFails = false;
    gCounterFails = false;
    gFrequency = 3000000;
    // The remembered failure returns false at once and posts nothing new.
    EXPECT_FALSE(Hostinfo_InitTimer()) << c.name;
    EXPECT_EQ(gPosted.size(), 1u) << c.name;
    // Reading the timer after a failed set-up is a fatal stop.
    EXPECT_FATAL(Hostinfo_SystemTimerUS(), "NOT_IMPLEMENTED lib/user/hostinfoWin32:");
  }
}

TEST_F(HostinfoTimer, UnreadableCounterAfterSetUpIsFatal) {
  ASSERT_TRUE(Hostinfo_InitTimer());
  gCounterFails = true;
  // Set-up succeeded, but a counter read that fails afterwards is also a fatal stop.
  EXPECT_FATAL(Hostinfo_SystemTimerUS(), "NOT_IMPLEMENTED lib/user/hostinfoWin32:");
}

// Racing threads set the clock up once: one conversion is logged and all
// agree on the result.
TEST_F(HostinfoTimer, SetUpRunsOnceAcrossThreads) {
  rvxtest::LogCapture log(5);
  std::atomic<int> ok{0};
  std::vector<std::thread> threads;
  for (int i = 0; i < 8; ++i) {
    // Every thread must see success, not only the one that ran the set-up.
    threads.emplace_back([&] { ok += Hostinfo_InitTimer() ? 1 : 0; });
  }
  for (auto &t : threads) t.join();
  EXPECT_EQ(ok, 8);
  int conversions = 0;
  for (const auto &text : log.Texts()) {
    // Only lines starting with the conversion's formula are counted; each set-up logs one.
    if (text.find("HOSTINFO ((x *") == 0) ++conversions;
  }
  EXPECT_EQ(conversions, 1);
}

TEST(HostinfoClock, RealCounterIsMonotonicAndStartsNearZero) {
  // This test does not use the fixture, so the timer sets itself up over the real counter on the
  // first reading, which must be under one second.
  Hostinfo_ResetTimerForTest();
  uint64_t first = Hostinfo_SystemTimerUS();
  EXPECT_LT(first, 1000000u);
  uint64_t prev = first;
  for (int i = 0; i < 10000; ++i) {
    uint64_t now = Hostinfo_SystemTimerUS();
    ASSERT_GE(now, prev);
    prev = now;
  }
}

TEST(HostinfoName, MatchesTheSystem) {
  char expected[1024] = {};
  // Passing the size minus one, together with the zero fill, keeps the name terminated even if
  // gethostname truncates it.
  ASSERT_EQ(gethostname(expected, sizeof expected - 1), 0);
  const char *name = Hostinfo_NameGet();
  ASSERT_NE(name, nullptr);
  EXPECT_STREQ(name, expected);
  // A second call returns the same pointer, so the name is computed once and kept.
  EXPECT_EQ(Hostinfo_NameGet(), name) << "cached";
}

}  // namespace
