/*
 * Scripts file-call faults. The constructor installs Hook and SpaceHook with this object as
 * context, so each file call reaches Decide. Decide filters by path, records the call, bumps a
 * per-operation counter and applies every matching rule. Each rule adder stores first as the
 * counter's current value plus nth, so positions count from when the rule is added. All state is
 * read and changed under mu_.
 */
#include "test/support/faultyio.h"

#include <cerrno>

#include "os/sleep.h"

namespace rvxtest {

FaultyIO::FaultyIO() : ioHook_(&FaultyIO::Hook, this), spaceHook_(&FaultyIO::SpaceHook, this) {}

void FaultyIO::OnlyPaths(const std::string &text) {
  std::lock_guard<std::mutex> g(mu_);
  only_ = text;
}

// The op is masked into the 16 slots of seen_.
uint64_t &FaultyIO::Seen(plat::IoOp op) { return seen_[static_cast<size_t>(op) & 15]; }

void FaultyIO::FailAt(plat::IoOp op, uint64_t nth, int err, bool every) {
  std::lock_guard<std::mutex> g(mu_);
  rules_.push_back({op, Seen(op) + nth, every, 0, true, err, UINT64_MAX, 0});
}

void FaultyIO::FailAll(plat::IoOp op, int err, uint64_t times) {
  std::lock_guard<std::mutex> g(mu_);
  rules_.push_back({op, Seen(op) + 1, true, times, true, err, UINT64_MAX, 0});
}

void FaultyIO::ShortAt(plat::IoOp op, uint64_t nth, uint64_t limit) {
  std::lock_guard<std::mutex> g(mu_);
  rules_.push_back({op, Seen(op) + nth, false, 0, false, 0, limit, 0});
}

void FaultyIO::CrashAtWrite(uint64_t nth, uint64_t tornBytes) {
  std::lock_guard<std::mutex> g(mu_);
  uint64_t at = Seen(plat::IoOp::kWrite) + nth;
  // With tornBytes 0, the nth write fails outright; otherwise it succeeds but is limited to
  // tornBytes. The second rule fails every write after that. Example: after 7 writes,
  // CrashAtWrite(5, 100) cuts write 12 to 100 bytes and fails write 13 onward.
  rules_.push_back({plat::IoOp::kWrite, at, false, 0, tornBytes == 0, EIO, tornBytes, 0});
  rules_.push_back({plat::IoOp::kWrite, at + 1, true, 0, true, EIO, UINT64_MAX, 0});
}

void FaultyIO::SetFreeSpace(uint64_t bytes) {
  std::lock_guard<std::mutex> g(mu_);
  spaceSet_ = true;
  space_ = bytes;
}

std::vector<IoRecord> FaultyIO::Records() const {
  std::lock_guard<std::mutex> g(mu_);
  return records_;
}

std::vector<IoRecord> FaultyIO::Records(plat::IoOp op) const {
  std::lock_guard<std::mutex> g(mu_);
  std::vector<IoRecord> out;
  for (const auto &r : records_) {
    if (r.op == op) out.push_back(r);
  }
  return out;
}

void FaultyIO::ClearRecords() {
  std::lock_guard<std::mutex> g(mu_);
  records_.clear();
}

plat::IoVerdict FaultyIO::Hook(void *ctx, const plat::IoEvent &event) {
  return static_cast<FaultyIO *>(ctx)->Decide(event);
}

plat::IoVerdict FaultyIO::Decide(const plat::IoEvent &event) {
  std::lock_guard<std::mutex> g(mu_);
  std::string path = event.path;
  // Calls outside the filter are neither recorded nor counted, and they get the default verdict.
  if (!only_.empty() && path.find(only_) == std::string::npos) return {};
  records_.push_back({event.op, path, event.target, event.offset, event.length, event.options});
  uint64_t index = ++Seen(event.op);
  plat::IoVerdict verdict;
  for (Rule &r : rules_) {
    // All matching rules combine: any failing rule fails the call with the last such rule's err,
    // and the smallest limit wins.
    if (r.op != event.op || index < r.first) continue;
    if (!r.every && index != r.first) continue;
    // A bounded every-rule stops after times hits. One-shot rules count hits too.
    if (r.every && r.times != 0 && r.hits >= r.times) continue;
    r.hits++;
    if (r.fail) {
      verdict.fail = true;
      verdict.err = r.err;
    }
    if (r.limit < verdict.limit) verdict.limit = r.limit;
  }
  return verdict;
}

bool FaultyIO::SpaceHook(void *ctx, const char *, uint64_t *bytes) {
  auto *self = static_cast<FaultyIO *>(ctx);
  std::lock_guard<std::mutex> g(self->mu_);
  // Until SetFreeSpace is called, false is returned and no value is supplied.
  if (!self->spaceSet_) return false;
  *bytes = self->space_;
  return true;
}

RecordedSleeps::RecordedSleeps() : hook_(&RecordedSleeps::Hook, this) {}

void RecordedSleeps::Hook(void *ctx, uint32_t ms) {
  auto *self = static_cast<RecordedSleeps *>(ctx);
  std::lock_guard<std::mutex> g(self->mu_);
  self->pauses_.push_back(ms);
}

std::vector<uint32_t> RecordedSleeps::Pauses() const {
  std::lock_guard<std::mutex> g(mu_);
  return pauses_;
}

void RecordedSleeps::Clear() {
  std::lock_guard<std::mutex> g(mu_);
  pauses_.clear();
}

}  // namespace rvxtest
