// The worker pool: the main thread walks the tree and creates every
// destination; N workers copy the contents and finish the files.
#include <condition_variable>
#include <new>
#include <system_error>
#include <thread>

#include "apps/ferry/ferry.h"
#include "os/error.h"
#include "os/fault.h"

namespace ferry {

namespace {

struct WorkerSlot {
  int index = 0;
  bool idle = false;
  bool hasJob = false;
  bool quit = false;
  CopyJob job;
  uint8_t *buffer = nullptr;
  size_t chunk = 0;
  uint32_t copyFlags = 0;
  uint32_t result = 0;
  std::condition_variable go;
  std::thread thread;
};

struct Pool {
  std::mutex mu;
  std::condition_variable idle;
  std::vector<std::unique_ptr<WorkerSlot>> slots;
  std::unique_ptr<uint8_t[]> buffer;
};

Pool *gPool = nullptr;

void WorkerThreadMain(Pool *pool, WorkerSlot *slot) {
  // A stack overflow in a worker must still reach the crash-dump filter.
  plat::FaultHandler_ThreadInit();
  std::unique_lock<std::mutex> lock(pool->mu);
  for (;;) {
    slot->idle = true;
    pool->idle.notify_all();
    // a job handed over is always done before the worker ends
    slot->go.wait(lock, [&] { return slot->hasJob || slot->quit; });
    if (!slot->hasJob) return;
    slot->hasJob = false;
    uint32_t r;
    {
      CopyJob job = std::move(slot->job);
      lock.unlock();
      r = RunCopyJob(job, slot->buffer, slot->chunk);
      CountFinishedFile(r);
      // The job lets go of its folder here, outside the lock: the last file
      // of a folder the walk is done with closes it (its mode and times).
    }
    lock.lock();
    slot->result = r;
  }
}

void JoinAll(Pool *pool) {
  {
    std::lock_guard<std::mutex> g(pool->mu);
    for (auto &s : pool->slots) {
      s->quit = true;
      s->go.notify_all();
    }
  }
  for (auto &s : pool->slots) {
    if (s->thread.joinable()) s->thread.join();
  }
}

}  // namespace

uint8_t *CreateWorkers(size_t chunk, uint32_t copyFlags, int32_t count) {
  if (count <= 0 || gPool != nullptr) return nullptr;
  auto pool = std::make_unique<Pool>();
  pool->buffer.reset(new (std::nothrow) uint8_t[chunk * size_t(count)]);
  if (!pool->buffer) return nullptr;
  for (int32_t i = 0; i < count; i++) {
    auto slot = std::make_unique<WorkerSlot>();
    slot->index = i;
    slot->buffer = pool->buffer.get() + chunk * size_t(i);
    slot->chunk = chunk;
    slot->copyFlags = copyFlags;
    pool->slots.push_back(std::move(slot));
  }
  for (auto &s : pool->slots) {
    try {
      s->thread = std::thread(WorkerThreadMain, pool.get(), s.get());
    } catch (const std::system_error &) {
      // a worker that can't start ends the pool: nothing half-made remains
      JoinAll(pool.get());
      return nullptr;
    }
  }
  gPool = pool.release();
  return gPool->buffer.get();
}

bool WorkersRunning() { return gPool != nullptr; }

uint32_t DispatchToWorker(CopyJob &&job) {
  Pool *pool = gPool;
  std::unique_lock<std::mutex> lock(pool->mu);
  WorkerSlot *slot = nullptr;
  pool->idle.wait(lock, [&] {
    for (auto &s : pool->slots) {
      if (s->idle) {
        slot = s.get();  // the lowest index wins
        return true;
      }
    }
    return false;
  });
  slot->idle = false;
  slot->job = std::move(job);
  slot->job.copyFlags = slot->copyFlags;
  slot->hasJob = true;
  if (slot->copyFlags & kCfVerbose) {
    LogPrintf("Copying file %s [thread %d]\n", slot->job.srcPath.c_str(), slot->index);
  }
  slot->go.notify_one();
  return 0;
}

void StopWorkers() {
  if (gPool == nullptr) return;
  JoinAll(gPool);
  delete gPool;
  gPool = nullptr;
}

}  // namespace ferry
