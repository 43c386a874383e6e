/*
 * Provides a microsecond clock built on the platform's performance counter, and a cached host
 * name. Hostinfo_InitTimer runs HostinfoSetUpTimer at most once between resets, under gTimerMutex.
 * It writes gTimerConv first and only then publishes the outcome in gTimerState.
 * Hostinfo_SystemTimerUS reads the counter and maps it through gTimerConv with RateConv_Apply.
 * RateConv_Compute turns the ratio of two rates into a 32-bit multiplier, a shift and an offset,
 * and the offset sends the counter's value at set-up to zero microseconds.
 */
#include "lib/user/hostinfo.h"

#include <unistd.h>

#include <atomic>
#include <cinttypes>
#include <cmath>
#include <mutex>

#include "lib/log/log.h"
#include "lib/user/msg.h"
#include "os/clock.h"
#include "os/error.h"

namespace {

constexpr char kFile[] = "lib/user/hostinfoWin32";
constexpr size_t kHostNameSize = 1024;

enum TimerState : int { kTimerUnset, kTimerReady, kTimerFailed };

// The set-up is serialised by the mutex; readers only look at the state,
// which is published after the conversion it guards.
std::mutex gTimerMutex;
// Moves from kTimerUnset to kTimerReady or kTimerFailed under the mutex; only
// Hostinfo_ResetTimerForTest moves it back.
std::atomic<int> gTimerState{kTimerUnset};
RateConv gTimerConv;

const char *SystemText() {
  const char *text = plat::ErrorMessage(plat::GetLastError());
  return text ? text : "Unknown error";
}

// Builds the conversion from counter ticks to microseconds, with the counter's current value
// mapping to 0. Each failure is posted as an error and leaves gTimerConv unchanged.
bool HostinfoSetUpTimer() {
  uint64_t frequency = 0;
  if (!plat::QueryCounterFrequency(&frequency)) {
    Msg_Post(MSG_ERROR,
             "@&!*@*@(msg.hostinfoWin32.noPerformanceCounterFrequency)Unable to get Windows "
             "performance counter frequency: %s\n",
             SystemText());
    return false;
  }
  uint64_t now = 0;
  if (!plat::QueryCounter(&now)) {
    Msg_Post(MSG_ERROR,
             "@&!*@*@(msg.hostinfoWin32.noPerformanceCounter)Unable to get Windows performance "
             "counter: %s\n",
             SystemText());
    return false;
  }
  RateConv conv{};
  if (!RateConv_Compute(frequency, now, 1000000, 0, &conv)) {
    Msg_Post(MSG_ERROR,
             "@&!*@*@(msg.hostinfoWin32.badPerformanceCounterFrequency)Bad Windows performance "
             "counter frequency: %" PRId64 "\n",
             static_cast<int64_t>(frequency));
    return false;
  }
  RateConv_Log("HOSTINFO", frequency, now, 1000000, 0, &conv);
  gTimerConv = conv;
  return true;
}

}  // namespace

bool RateConv_Compute(uint64_t fromRate, uint64_t fromBase, uint64_t toRate, uint64_t toBase,
                      RateConv *conv) {
  if (fromRate == 0 || toRate == 0) {
    return false;  // no ratio to express
  }
  double r = static_cast<double>(toRate) / static_cast<double>(fromRate);
  int e = 0;
  // frexp splits r into m in [0.5, 1) and e, with r = m * 2^e. For a 10 MHz counter r is 0.1, so m
  // is 0.8 and e is -3. That gives mult = 0.8 * 2^32 and shift = 35, and (x * mult) >> 35 is about
  // x / 10.
  double m = std::frexp(r, &e);
  // These bounds keep shift = 32 - e within 0..63.
  if (e > 32 || e < -31) {
    return false;
  }
  // Since m < 1, the product stays below 2^32 and fits mult.
  conv->mult = static_cast<uint32_t>(m * 4294967296.0);
  conv->shift = static_cast<uint32_t>(32 - e);
  RateConv base{conv->mult, conv->shift, 0};
  // add is toBase minus where fromBase lands with no offset. When fromBase maps above toBase the
  // unsigned difference wraps into a negative offset. For example, a 10 MHz counter at 5,000,000
  // with toBase 0 gives an add of about -500,000, and RateConv_Apply adds it modulo 2^64.
  conv->add = static_cast<int64_t>(toBase - RateConv_Apply(base, fromBase));
  return true;
}

void RateConv_Log(const char *prefix, uint64_t fromRate, uint64_t fromBase, uint64_t toRate,
                  uint64_t toBase, const RateConv *conv) {
  Log_Write(3, kLogMaskAll, __LINE__, kFile, "%s %" PRIu64 " @ %" PRIu64 "Hz -> %" PRIu64
            " @ %" PRIu64 "Hz\n", prefix, fromBase, fromRate, toBase, toRate);
  Log_Write(3, kLogMaskAll, __LINE__, kFile, "%s ((x * %u) >> %u) + %" PRId64 "\n", prefix,
            conv->mult, conv->shift, conv->add);
}

bool Hostinfo_InitTimer() {
  // This acquire load pairs with the release store below, so a thread that sees kTimerReady also
  // sees the finished gTimerConv.
  int state = gTimerState.load(std::memory_order_acquire);
  if (state != kTimerUnset) {
    return state == kTimerReady;
  }
  std::lock_guard<std::mutex> lock(gTimerMutex);
  // Checked again under the lock, since another thread may have completed the set-up while this
  // one waited.
  state = gTimerState.load(std::memory_order_relaxed);
  if (state == kTimerUnset) {
    // A failure is stored as kTimerFailed, so later calls answer false without trying again.
    state = HostinfoSetUpTimer() ? kTimerReady : kTimerFailed;
    gTimerState.store(state, std::memory_order_release);
  }
  return state == kTimerReady;
}

uint64_t Hostinfo_SystemTimerUS() {
  uint64_t now = 0;
  // Both a failed set-up and a failed read end in RVX_NOT_IMPLEMENTED rather than a returned
  // value.
  if (!Hostinfo_InitTimer() || !plat::QueryCounter(&now)) {
    RVX_NOT_IMPLEMENTED(kFile);
  }
  return RateConv_Apply(gTimerConv, now);
}

void Hostinfo_ResetTimerForTest() {
  std::lock_guard<std::mutex> lock(gTimerMutex);
  // The next Hostinfo_InitTimer call runs the set-up again; gTimerConv keeps its old value until
  // then.
  gTimerState.store(kTimerUnset, std::memory_order_release);
}

const char *Hostinfo_NameGet() {
  static char name[kHostNameSize];
  static std::once_flag once;
  // The first caller fills the buffer while any concurrent callers wait; every later call only
  // reads it.
  std::call_once(once, [] {
    if (gethostname(name, sizeof name) != 0) {
      Log_Warning("gethostname failed in Hostinfo_NameGet().\n");
      name[0] = '\0';
    }
    name[sizeof name - 1] = '\0';  // a cut name need not be terminated
  });
  // A failed read leaves name empty, which is reported as nullptr.
  return name[0] != '\0' ? name : nullptr;
}
