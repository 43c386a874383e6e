/*
 * Puts a test table between an AIOMgrHandle and the manager that opened it. Adopt saves the
 * handle's own table in a global map keyed by handle and swaps in kTable. Each kTable entry looks
 * up that binding, counts under the owner's mutex, and forwards to the saved table or to the
 * owner's virtual hooks. Queue logs a transfer and passes a Request to OnQueue, where subclasses
 * perform it at once, fail it, or hold it until a poll, a close or an explicit completion. Close,
 * Release or destroying the manager restores the saved table.
 */
#include "test/support/testiomgr.h"

#include <algorithm>
#include <map>
#include <optional>

namespace rvxtest {

namespace {

// The manager a handle is bound to, and the table the handle pointed at before Adopt, which is put
// back on release.
struct Binding {
  TestIOMgr *owner;
  const AIOMgrType *inner;
};

// Which test manager owns which handle; the table's operations find their
// manager and the handle's own table here.
std::mutex gBindMu;
// Guarded by gBindMu; Adopt allows each handle only once.
std::map<AIOMgrHandle *, Binding> gBindings;

// Starts as success with zero bytes, so a zero-length transfer, which never reaches the inner
// manager, reports success with nothing moved.
struct Captured {
  uint64_t bytes = 0;
  AIOMgrResult result = AIOMGR_KIND_SUCCESS;
};

// Completion given to the inner manager, so that Perform learns the bytes and result without
// running the caller's callback yet.
void TestIOMgrCapture(void *clientData, uintptr_t, uint64_t bytes, AIOMgrResult result) {
  auto *c = static_cast<Captured *>(clientData);
  c->bytes = bytes;
  c->result = result;
}

// The first length bytes of entries (a torn write keeps only those).
std::vector<IOVEntry> TestIOMgrCut(const std::vector<IOVEntry> &entries, uint64_t length) {
  std::vector<IOVEntry> out;
  for (const IOVEntry &e : entries) {
    if (length == 0) break;
    // Entries of 512 and 512 cut to 700 give 512 and then 188, and the loop stops; any later
    // entries are dropped.
    uint32_t take = static_cast<uint32_t>(std::min<uint64_t>(e.length, length));
    out.push_back({e.base, take});
    length -= take;
  }
  return out;
}

}  // namespace

// Its static functions fill kTable and reach the manager's private lookup and protected state;
// each first resolves the handle's owner and inner table, which aborts for an unbound handle.
struct TestIOMgrAccess {
  static TestIOMgr *Owner(AIOMgrHandle *h, const AIOMgrType **inner) {
    TestIOMgr *owner = nullptr;
    *inner = TestIOMgr::Inner(h, &owner);
    return owner;
  }

  // For entries that only count: applies f to the owner's counts while holding its mutex.
  template <typename F>
  static void Count(AIOMgrHandle *h, F f) {
    const AIOMgrType *inner;
    TestIOMgr *owner = Owner(h, &inner);
    std::lock_guard<std::mutex> g(owner->mu_);
    f(owner->counts_);
  }

  // The test table keeps no instance or handle state of its own, so both sizes are zero.
  static void GetSizes(uint32_t *stateSize, uint32_t *handleSize) {
    *stateSize = 0;
    *handleSize = 0;
  }
  static bool Init(AIOMgrInstance *) { return true; }
  static void Exit(AIOMgrInstance *) {}
  // Test managers only take over handles that are already open.
  static AIOMgrResult Open(AIOMgrInstance *, AIOMgrHandle *, const char *, FileIOOpenFlags,
                           FileIOOpenAction) {
    return AIOMGR_KIND_INVALID_TYPE;
  }

  // OnClose runs first, so a deferred manager can finish pending requests while the handle is
  // still bound. Release then restores the saved table before the inner close.
  static void Close(AIOMgrHandle *h) {
    const AIOMgrType *inner;
    TestIOMgr *owner = Owner(h, &inner);
    owner->OnClose(h);
    {
      std::lock_guard<std::mutex> g(owner->mu_);
      owner->counts_.closes++;
    }
    owner->Release(h);
    inner->close(h);
  }

  static AIOMgrResult Queue(AIOMgrHandle *h, const IOVEntry *entries, uint32_t count, bool write,
                            uint64_t offset, uint64_t length, uintptr_t extra,
                            AIOMgrCallback callback, void *clientData) {
    const AIOMgrType *inner;
    TestIOMgr *owner = Owner(h, &inner);
    // Entries are copied because a deferred request outlives the caller's array. record and seq
    // are set below under the lock.
    TestIOMgr::Request req{h,     inner, std::vector<IOVEntry>(entries, entries + count),
                           write, offset, length, extra, callback, clientData, 0, 0};
    {
      std::lock_guard<std::mutex> g(owner->mu_);
      TestIOMgrCounts &c = owner->counts_;
      (write ? c.writes : c.reads)++;
      (write ? c.bytesWritten : c.bytesRead) += length;
      if (callback != nullptr) c.asyncQueues++;
      // record is the index of the entry pushed next, so that Deliver can fill in its result
      // later. seq numbers this manager's queueings from 1.
      req.record = owner->transfers_.size();
      req.seq = ++owner->seq_;
      // The result stays ASYNC until Deliver overwrites it. syncsBefore takes a snapshot of the
      // sync count, so a test can place the transfer relative to flushes.
      owner->transfers_.push_back(
          {h, write, offset, length, count, callback != nullptr, AIOMGR_KIND_ASYNC, c.syncs});
    }
    // Called outside the lock because Perform and Deliver take mu_ themselves and may run the
    // caller's completion.
    return owner->OnQueue(req);
  }

  static AIOMgrResult Ioctl(AIOMgrHandle *h, uint32_t code, const void *in, uint32_t inLength,
                            void *out, uint32_t outLength, uint32_t *returned, uintptr_t extra,
                            AIOMgrCallback callback, void *clientData) {
    const AIOMgrType *inner;
    TestIOMgr *owner = Owner(h, &inner);
    Count(h, [](TestIOMgrCounts &c) { c.ioctls++; });
    (void)owner;
    return inner->ioctl(h, code, in, inLength, out, outLength, returned, extra, callback,
                        clientData);
  }

  // Forwarded as is and not counted.
  static void Reserved7(AIOMgrHandle *h) {
    const AIOMgrType *inner;
    Owner(h, &inner);
    inner->reserved7(h);
  }

  static bool Poll(AIOMgrHandle *h, uintptr_t a, uintptr_t b) {
    const AIOMgrType *inner;
    TestIOMgr *owner = Owner(h, &inner);
    Count(h, [](TestIOMgrCounts &c) { c.polls++; });
    // Counted before OnPoll, so every poll is counted whether or not anything completes.
    return owner->OnPoll(h, inner, a, b);
  }

  static AIOMgrResult GetSize(AIOMgrHandle *h, uint64_t *size) {
    const AIOMgrType *inner;
    Owner(h, &inner);
    Count(h, [](TestIOMgrCounts &c) { c.getSizes++; });
    return inner->getSize(h, size);
  }

  static AIOMgrResult SetSize(AIOMgrHandle *h, uint64_t size) {
    const AIOMgrType *inner;
    Owner(h, &inner);
    Count(h, [](TestIOMgrCounts &c) { c.setSizes++; });
    return inner->setSize(h, size);
  }

  static AIOMgrResult Sync(AIOMgrHandle *h) {
    const AIOMgrType *inner;
    Owner(h, &inner);
    Count(h, [](TestIOMgrCounts &c) { c.syncs++; });
    return inner->sync(h);
  }

  static bool Reserved12(AIOMgrHandle *h) {
    const AIOMgrType *inner;
    Owner(h, &inner);
    return inner->reserved12(h);
  }

  static void Hint(AIOMgrHandle *h, bool flag) {
    const AIOMgrType *inner;
    Owner(h, &inner);
    Count(h, [](TestIOMgrCounts &c) { c.hints++; });
    inner->hint(h, flag);
  }

  static void Reserved14(AIOMgrHandle *h) {
    const AIOMgrType *inner;
    Owner(h, &inner);
    inner->reserved14(h);
  }
};

// Positional initializer: each function must sit in the slot of the AIOMgrType field it stands
// for.
const AIOMgrType TestIOMgr::kTable = {
    "TestIOMgr",
    &TestIOMgrAccess::GetSizes,
    &TestIOMgrAccess::Init,
    &TestIOMgrAccess::Exit,
    &TestIOMgrAccess::Open,
    &TestIOMgrAccess::Close,
    &TestIOMgrAccess::Queue,
    &TestIOMgrAccess::Ioctl,
    &TestIOMgrAccess::Reserved7,
    &TestIOMgrAccess::Poll,
    &TestIOMgrAccess::GetSize,
    &TestIOMgrAccess::SetSize,
    &TestIOMgrAccess::Sync,
    &TestIOMgrAccess::Reserved12,
    &TestIOMgrAccess::Hint,
    &TestIOMgrAccess::Reserved14,
};

// Gives back every handle this manager still owns. In DeferredIOMgr this runs after its destructor
// has completed the pending requests.
TestIOMgr::~TestIOMgr() {
  std::lock_guard<std::mutex> g(gBindMu);
  for (auto it = gBindings.begin(); it != gBindings.end();) {
    if (it->second.owner == this) {
      it->first->type = it->second.inner;
      it = gBindings.erase(it);
    } else {
      ++it;
    }
  }
}

void TestIOMgr::Adopt(AIOMgrHandle *h) {
  std::lock_guard<std::mutex> g(gBindMu);
  // One test manager per handle: a second one would lose the first's table.
  if (h == nullptr || h->type == &kTable || gBindings.count(h) != 0) abort();
  // The handle's current table is saved before kTable replaces it.
  gBindings[h] = {this, h->type};
  h->type = &kTable;
}

// Does nothing for a handle that is unbound or bound to another manager.
void TestIOMgr::Release(AIOMgrHandle *h) {
  std::lock_guard<std::mutex> g(gBindMu);
  auto it = gBindings.find(h);
  if (it == gBindings.end() || it->second.owner != this) return;
  h->type = it->second.inner;
  gBindings.erase(it);
}

bool TestIOMgr::Owns(AIOMgrHandle *h) const {
  std::lock_guard<std::mutex> g(gBindMu);
  auto it = gBindings.find(h);
  return it != gBindings.end() && it->second.owner == this;
}

// Every kTable entry calls this first. The binding is read under gBindMu, which is released before
// the entry goes on.
const AIOMgrType *TestIOMgr::Inner(AIOMgrHandle *h, TestIOMgr **owner) {
  std::lock_guard<std::mutex> g(gBindMu);
  auto it = gBindings.find(h);
  // A handle points at this table only while it is bound.
  if (it == gBindings.end()) abort();
  *owner = it->second.owner;
  return it->second.inner;
}

// Copied under the lock, so a test gets one snapshot even while completions run elsewhere.
TestIOMgrCounts TestIOMgr::Counts() const {
  std::lock_guard<std::mutex> g(mu_);
  return counts_;
}

std::vector<TestIOMgrTransfer> TestIOMgr::Transfers() const {
  std::lock_guard<std::mutex> g(mu_);
  return transfers_;
}

// seq_ is left as it is, so requests still pending keep their order against new ones.
void TestIOMgr::ClearRecords() {
  std::lock_guard<std::mutex> g(mu_);
  counts_ = {};
  transfers_.clear();
}

AIOMgrResult TestIOMgr::OnQueue(Request &req) { return Perform(req, req.entries, req.length); }

bool TestIOMgr::OnPoll(AIOMgrHandle *h, const AIOMgrType *inner, uintptr_t a, uintptr_t b) {
  return inner->poll(h, a, b);
}

// A zero length skips the inner manager. Otherwise the entries go to the inner manager with
// TestIOMgrCapture as the completion and a zero extra, and the captured outcome is delivered.
AIOMgrResult TestIOMgr::Perform(Request &req, const std::vector<IOVEntry> &entries,
                                uint64_t length, AIOMgrResult forced) {
  Captured cap;
  if (length > 0) {
    AIOMgrResult r = req.inner->queue(req.handle, entries.data(),
                                      static_cast<uint32_t>(entries.size()), req.write,
                                      req.offset, length, 0, &TestIOMgrCapture, &cap);
    // A direct return other than ASYNC overrides what the completion reported.
    if (r != AIOMGR_KIND_ASYNC) cap.result = r;
  }
  if (forced != AIOMGR_KIND_SUCCESS) {
    // A torn write: the caller hears of the failure, not of the bytes kept.
    cap.bytes = req.length;
    cap.result = forced;
  }
  return Deliver(req, cap.bytes, cap.result);
}

// Records the result in the transfer log. Without a completion the result is returned directly;
// with one, the completion runs outside the lock and ASYNC is returned.
AIOMgrResult TestIOMgr::Deliver(Request &req, uint64_t bytes, AIOMgrResult result) {
  {
    std::lock_guard<std::mutex> g(mu_);
    // The bound check skips records that ClearRecords dropped while this request was pending.
    if (req.record < transfers_.size()) transfers_[req.record].result = result;
    if (req.callback != nullptr) counts_.completions++;
  }
  if (req.callback == nullptr) return result;
  req.callback(req.clientData, req.extra, bytes, result);
  return AIOMGR_KIND_ASYNC;
}

// ---------------------------------------------------------------- failing

void FailingIOMgr::FailWriteAt(uint64_t nth, AIOMgrResult result, bool every) {
  // Positions count from the writes already seen: with 3 seen, nth 2 gives at 5, so the fifth
  // write overall fails.
  std::lock_guard<std::mutex> g(mu_);
  rules_.push_back({true, seenWrites_ + nth, every, result, false, 0});
}

void FailingIOMgr::FailReadAt(uint64_t nth, AIOMgrResult result, bool every) {
  std::lock_guard<std::mutex> g(mu_);
  rules_.push_back({false, seenReads_ + nth, every, result, false, 0});
}

// Crash rules always fail with kTestIOMgrWriteFault and never set every; crashed_ takes care of
// later writes.
void FailingIOMgr::CrashAtWrite(uint64_t nth, uint64_t tornBytes) {
  std::lock_guard<std::mutex> g(mu_);
  rules_.push_back({true, seenWrites_ + nth, false, kTestIOMgrWriteFault, true, tornBytes});
}

bool FailingIOMgr::Crashed() const {
  std::lock_guard<std::mutex> g(mu_);
  return crashed_;
}

AIOMgrResult FailingIOMgr::OnQueue(Request &req) {
  std::optional<Rule> hit;
  bool deadWrite = false;
  {
    std::lock_guard<std::mutex> g(mu_);
    // Counted for every request, including writes after a crash, so rule positions count all
    // writes.
    uint64_t n = req.write ? ++seenWrites_ : ++seenReads_;
    deadWrite = req.write && crashed_;
    if (!deadWrite) {
      for (const Rule &r : rules_) {
        // The first matching rule in insertion order wins. An every rule at 2 hits writes 2, 3, 4
        // and so on.
        if (r.write == req.write && (n == r.at || (r.every && n > r.at))) {
          hit = r;  // a copy: the rules may change once the lock is let go
          break;
        }
      }
      if (hit.has_value() && hit->crash) crashed_ = true;
    }
  }
  // After a crash, writes never reach the inner manager and report the fault with their full
  // length. Reads go on below.
  if (deadWrite) return Deliver(req, req.length, kTestIOMgrWriteFault);
  if (!hit.has_value()) return Perform(req, req.entries, req.length);
  if (hit->crash) {
    // A torn value of 100 on a 4096-byte write keeps 100 bytes through TestIOMgrCut, then Perform
    // forces the failure and reports all 4096 bytes.
    uint64_t torn = std::min(hit->torn, req.length);
    return Perform(req, TestIOMgrCut(req.entries, torn), torn, hit->result);
  }
  // Moves nothing but reports the request's whole length with the rule's result.
  return Deliver(req, req.length, hit->result);
}

// --------------------------------------------------------------- deferred

DeferredIOMgr::DeferredIOMgr(Order order, uint32_t seed) : order_(order), rng_(seed | 1) {}

// Runs before the base destructor unbinds the handles.
DeferredIOMgr::~DeferredIOMgr() {
  // Nothing may stay pending behind the test's back.
  CompleteAll();
}

// pollsSeen_ is reset so that the new skip count starts fresh.
void DeferredIOMgr::SetPolling(uint32_t skipPolls, uint32_t perPoll) {
  std::lock_guard<std::mutex> g(mu_);
  skipPolls_ = skipPolls;
  perPoll_ = perPoll;
  pollsSeen_ = 0;
}

size_t DeferredIOMgr::Pending() const {
  std::lock_guard<std::mutex> g(mu_);
  return pending_.size();
}

AIOMgrResult DeferredIOMgr::OnQueue(Request &req) {
  // Without a completion the caller waits for the result: do it now.
  if (req.callback == nullptr) return Perform(req, req.entries, req.length);
  // The request moves into the list; its transfer record already exists and gets its result on
  // completion.
  std::lock_guard<std::mutex> g(mu_);
  pending_.push_back(std::move(req));
  return AIOMGR_KIND_ASYNC;
}

// pending_ is only appended to, so match lists the indices in queue order: front is the oldest,
// back the newest.
bool DeferredIOMgr::TakeNext(AIOMgrHandle *h, uint64_t maxSeq, Request *out) {
  std::lock_guard<std::mutex> g(mu_);
  std::vector<size_t> match;
  for (size_t i = 0; i < pending_.size(); i++) {
    if ((h == nullptr || pending_[i].handle == h) && pending_[i].seq <= maxSeq) match.push_back(i);
  }
  if (match.empty()) return false;
  size_t pick;
  switch (order_) {
    case Order::kOldestFirst: pick = match.front(); break;
    case Order::kNewestFirst: pick = match.back(); break;
    default:
      // Xorshift on a state that starts odd (seed | 1), so it never reaches zero. The same seed
      // gives the same order.
      rng_ ^= rng_ << 13;
      rng_ ^= rng_ >> 17;
      rng_ ^= rng_ << 5;
      pick = match[rng_ % match.size()];
      break;
  }
  *out = std::move(pending_[pick]);
  pending_.erase(pending_.begin() + static_cast<std::ptrdiff_t>(pick));
  return true;
}

// Perform runs after TakeNext has released the lock, so a completion may queue new requests;
// CompleteAll keeps taking those too until none are left.
bool DeferredIOMgr::CompleteOne() {
  Request req;
  if (!TakeNext(nullptr, UINT64_MAX, &req)) return false;
  Perform(req, req.entries, req.length);
  return true;
}

size_t DeferredIOMgr::CompleteAll() {
  size_t n = 0;
  while (CompleteOne()) n++;
  return n;
}

// Only this handle's pending requests count. With skipPolls 2 and requests pending, the first two
// polls return false and the third completes requests. pollsSeen_ resets whenever nothing is
// pending.
bool DeferredIOMgr::OnPoll(AIOMgrHandle *h, const AIOMgrType *inner, uintptr_t a, uintptr_t b) {
  uint64_t limit;
  uint64_t maxSeq;
  {
    std::lock_guard<std::mutex> g(mu_);
    uint64_t n = 0;
    for (const Request &r : pending_) n += r.handle == h;
    if (n == 0) {
      pollsSeen_ = 0;
    } else if (pollsSeen_ < skipPolls_) {
      pollsSeen_++;
      return false;
    } else {
      pollsSeen_ = 0;
    }
    // With perPoll 3 and 5 pending, limit is 3. With nothing pending, limit is 0.
    limit = perPoll_ != 0 ? std::min<uint64_t>(perPoll_, n) : n;
    // Requests that the completions queue wait for the next poll.
    maxSeq = seq_;
  }
  // Only a poll with nothing pending reaches the inner manager; otherwise it reports true after
  // completing requests.
  if (limit == 0) return inner->poll(h, a, b);
  // Stops early when fewer requests qualify than limit, for example when another thread took some.
  for (uint64_t i = 0; i < limit; i++) {
    Request req;
    if (!TakeNext(h, maxSeq, &req)) break;
    Perform(req, req.entries, req.length);
  }
  return true;
}

// Drains this handle's requests whatever the polling settings. Because maxSeq is unbounded,
// requests queued by completions during the drain are taken too.
void DeferredIOMgr::OnClose(AIOMgrHandle *h) {
  // A manager finishes what is outstanding before the file goes away.
  Request req;
  while (TakeNext(h, UINT64_MAX, &req)) Perform(req, req.entries, req.length);
}

}  // namespace rvxtest
