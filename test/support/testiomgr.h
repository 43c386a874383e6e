// I/O managers for tests of everything that reads and writes through an
// AIOMgrHandle (the disk extents and the layers above them).
//
// A test manager takes over handles that some real manager opened: Adopt
// points the handle at the test manager's table, which passes each call on
// to the handle's own manager and adds its behaviour on the way. Closing the
// handle (AIOMgr_Close) hands it back. Three behaviours:
//
//   CountingIOMgr  counts every call and records each transfer;
//   FailingIOMgr   fails the N-th write (or read), or "crashes" there: that
//                  write keeps only some of its bytes and no later write
//                  reaches the file;
//   DeferredIOMgr  keeps requests that carry a completion pending and
//                  completes them later (on Poll or when told), newest first
//                  or shuffled, so that callers take their ASYNC roads.
//
// All three count. A handle belongs to one test manager at a time.
//
//   rvxtest::DeferredIOMgr io;
//   io.Adopt(handle);
//   AIOMgr_Queue(handle, ...);   // ASYNC, nothing transferred yet
//   AIOMgr_Poll(handle, 0, 0);   // transfers and completes, newest first
#pragma once

#include <cstdint>
#include <deque>
#include <mutex>
#include <vector>

#include "lib/aiomgr/aiomgr.h"

namespace rvxtest {

// Failure results as a real manager reports them: a system error (kind 2)
// with its Windows number in bits 8-23.
constexpr AIOMgrResult TestIOMgrSystemError(uint32_t winError) {
  return (winError << 8) | AIOMGR_KIND_SYSTEM;
}
inline constexpr AIOMgrResult kTestIOMgrDiskFull = TestIOMgrSystemError(112);
inline constexpr AIOMgrResult kTestIOMgrWriteFault = TestIOMgrSystemError(29);
inline constexpr AIOMgrResult kTestIOMgrReadFault = TestIOMgrSystemError(30);

struct TestIOMgrCounts {
  uint64_t reads = 0;
  uint64_t writes = 0;
  uint64_t bytesRead = 0;
  uint64_t bytesWritten = 0;
  uint64_t asyncQueues = 0;  // transfers queued with a completion
  uint64_t completions = 0;  // completions delivered
  uint64_t ioctls = 0;
  uint64_t polls = 0;
  uint64_t getSizes = 0;
  uint64_t setSizes = 0;
  uint64_t syncs = 0;
  uint64_t hints = 0;
  uint64_t closes = 0;
};

struct TestIOMgrTransfer {
  AIOMgrHandle *handle;
  bool write;
  uint64_t offset;
  uint64_t length;
  uint32_t entries;
  bool async;           // queued with a completion
  AIOMgrResult result;  // what the caller was told (at completion for ASYNC)
  uint64_t syncsBefore = 0;  // syncs of the manager when it was queued
};

class TestIOMgr {
 public:
  TestIOMgr(const TestIOMgr &) = delete;
  TestIOMgr &operator=(const TestIOMgr &) = delete;
  virtual ~TestIOMgr();

  // Routes h's calls through this manager until h is closed or Release.
  void Adopt(AIOMgrHandle *h);
  void Release(AIOMgrHandle *h);
  bool Owns(AIOMgrHandle *h) const;

  TestIOMgrCounts Counts() const;
  std::vector<TestIOMgrTransfer> Transfers() const;
  void ClearRecords();

  // The table that adopted handles point at (tests compare by pointer).
  static const AIOMgrType kTable;

 protected:
  TestIOMgr() = default;

  struct Request {
    AIOMgrHandle *handle;
    const AIOMgrType *inner;
    std::vector<IOVEntry> entries;
    bool write;
    uint64_t offset;
    uint64_t length;
    uintptr_t extra;
    AIOMgrCallback callback;
    void *clientData;
    size_t record;  // index in transfers_
    uint64_t seq;   // order of queueing
  };

  // A queued transfer; the default passes it on at once.
  virtual AIOMgrResult OnQueue(Request &req);
  // Poll of an adopted handle; the default asks the handle's own manager.
  virtual bool OnPoll(AIOMgrHandle *h, const AIOMgrType *inner, uintptr_t a, uintptr_t b);
  // Before the handle's own manager closes it.
  virtual void OnClose(AIOMgrHandle *h) { (void)h; }

  // Moves the request's data through the handle's own manager now and
  // delivers the completion (when it has one). Returns the result.
  AIOMgrResult Perform(Request &req, const std::vector<IOVEntry> &entries, uint64_t length,
                       AIOMgrResult forced = AIOMGR_KIND_SUCCESS);
  // Reports a result without moving data.
  AIOMgrResult Deliver(Request &req, uint64_t bytes, AIOMgrResult result);

  mutable std::mutex mu_;
  TestIOMgrCounts counts_;
  std::vector<TestIOMgrTransfer> transfers_;
  uint64_t seq_ = 0;

 private:
  friend struct TestIOMgrAccess;
  static const AIOMgrType *Inner(AIOMgrHandle *h, TestIOMgr **owner);
};

// Counts and records, nothing else.
class CountingIOMgr : public TestIOMgr {
 public:
  CountingIOMgr() = default;
};

class FailingIOMgr : public TestIOMgr {
 public:
  FailingIOMgr() = default;
  // The nth write from now (1 = the next) fails with result and moves
  // nothing; with every, all writes from it on fail.
  void FailWriteAt(uint64_t nth, AIOMgrResult result = kTestIOMgrWriteFault, bool every = false);
  void FailReadAt(uint64_t nth, AIOMgrResult result = kTestIOMgrReadFault, bool every = false);
  // "The process died here": the nth write from now keeps its first
  // tornBytes bytes and fails; every later write fails and changes nothing.
  // Reads still work, so the test can look at what reached the file.
  void CrashAtWrite(uint64_t nth, uint64_t tornBytes = 0);
  bool Crashed() const;

 protected:
  AIOMgrResult OnQueue(Request &req) override;

 private:
  struct Rule {
    bool write;
    uint64_t at;  // index among this manager's writes (or reads), 1-based
    bool every;
    AIOMgrResult result;
    bool crash;
    uint64_t torn;
  };
  std::vector<Rule> rules_;
  uint64_t seenWrites_ = 0;
  uint64_t seenReads_ = 0;
  bool crashed_ = false;
};

class DeferredIOMgr : public TestIOMgr {
 public:
  enum class Order { kNewestFirst, kOldestFirst, kShuffled };
  explicit DeferredIOMgr(Order order = Order::kNewestFirst, uint32_t seed = 1);
  ~DeferredIOMgr() override;

  // Poll completes the handle's pending requests only from its
  // (skipPolls + 1)-th call on (counted per batch of pending requests), and
  // then at most perPoll of them (0: all). Defaults: the first poll, all.
  void SetPolling(uint32_t skipPolls, uint32_t perPoll);
  size_t Pending() const;
  // Completes every pending request (of every handle) in the manager's
  // order, also those that the completions queue; returns how many.
  size_t CompleteAll();
  // Completes one pending request chosen by the order; false when none.
  bool CompleteOne();

 protected:
  AIOMgrResult OnQueue(Request &req) override;
  bool OnPoll(AIOMgrHandle *h, const AIOMgrType *inner, uintptr_t a, uintptr_t b) override;
  void OnClose(AIOMgrHandle *h) override;

 private:
  // Takes the next request of h (nullptr: any handle) queued as number
  // maxSeq or earlier out of the list.
  bool TakeNext(AIOMgrHandle *h, uint64_t maxSeq, Request *out);
  Order order_;
  uint32_t rng_;
  uint32_t skipPolls_ = 0;
  uint32_t perPoll_ = 0;
  uint32_t pollsSeen_ = 0;
  std::deque<Request> pending_;
};

}  // namespace rvxtest
