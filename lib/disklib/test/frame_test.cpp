// The disk library's frame: start and stop, open and close, the read/write
// road (inline, deferred and failing I/O managers), statistics and trace.

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "lib/disklib/diskLibFrame.h"
#include "lib/disklib/diskLibFrameInt.h"
#include "lib/disklib/test/chainTestUtil.h"
#include "os/event.h"
#include "test/support/faultyio.h"
#include "test/support/logcapture.h"
#include "test/support/testHooks.h"
#include "test/support/testiomgr.h"

namespace {

using chaintest::Completions;
using chaintest::Pattern;
using rvxtest::LogCapture;

class FrameTest : public chaintest::StartedLibrary {
 protected:
  // A pattern disk of flat extents (disk_), opened.
  DiskLibHandle *OpenFlat(const std::vector<uint64_t> &sizes) {
    disk_ = rvxtest::MakeFlatDisk(dir_, "d", sizes);
    return Open(disk_.descriptor);
  }

  rvxtest::FlatDisk disk_;
};

// ------------------------------------------------------------ start, stop

TEST(FrameLifecycle, InitIsCountedAndTheLastExitClosesOpenDisks) {
  rvxtest::TempDir dir;
  rvxtest::FlatDisk disk = rvxtest::MakeFlatDisk(dir, "d", {64});
  LogCapture log;
  ASSERT_TRUE(DiskLib_Init());
  ASSERT_TRUE(DiskLib_Init());
  DiskLibHandle *h = nullptr;
  ASSERT_EQ(DiskLib_Open(disk.descriptor.c_str(), 0, nullptr, &h), DISKLIB_SUCCESS);
  DiskLib_Exit();
  // Still running: the disk is open and usable.
  std::string buf(512, '\0');
  EXPECT_EQ(DiskLib_Read(h, 3, 1, buf.data(), nullptr, nullptr), DISKLIB_SUCCESS);
  EXPECT_EQ(buf, Pattern(3, 1));
  EXPECT_TRUE(DiskLib_IsOpenHandle(h));
  DiskLib_Exit();
  EXPECT_FALSE(DiskLib_IsOpenHandle(h));
  EXPECT_EQ(DiskLib_Read(h, 3, 1, buf.data(), nullptr, nullptr), DISKLIB_NOINIT);
  EXPECT_FALSE(log.Contains("DiskLib_Exit called on uninitialized DiskLib"));
  DiskLib_Exit();
  EXPECT_TRUE(log.Contains("DiskLib_Exit called on uninitialized DiskLib"));
}

// A first start that fails leaves the library not started: the next start
// begins again, and nothing runs on a half-made list lock meanwhile.
TEST(FrameLifecycle, AFailedFirstInitLeavesTheLibraryStopped) {
  {
    rvxtest::ScopedEventFault fault([](plat::EventOp op, plat::EventHandle, void *) -> uint32_t {
      return op == plat::EventOp::kCreate ? 8u : 0u;
    });
    EXPECT_FALSE(DiskLib_Init());
  }
  rvxtest::TempDir dir;
  rvxtest::FlatDisk disk = rvxtest::MakeFlatDisk(dir, "d", {8});
  DiskLibHandle *h = nullptr;
  EXPECT_EQ(DiskLib_Open(disk.descriptor.c_str(), 0, nullptr, &h), DISKLIB_NOINIT);
  {
    LogCapture log;
    DiskLib_Exit();
    EXPECT_TRUE(log.Contains("DiskLib_Exit called on uninitialized DiskLib"));
  }
  ASSERT_TRUE(DiskLib_Init());
  EXPECT_EQ(DiskLib_Open(disk.descriptor.c_str(), 0, nullptr, &h), DISKLIB_SUCCESS);
  DiskLib_Exit();
}

TEST(FrameLifecycle, OperationsBeforeInitAnswerNoInit) {
  DiskLibHandle *h = nullptr;
  std::string buf(512, '\0');
  EXPECT_EQ(DiskLib_Open("/nonexistent.vmdk", 0, nullptr, &h), DISKLIB_NOINIT);
  EXPECT_EQ(DiskLib_Close(h), DISKLIB_NOINIT);
  EXPECT_EQ(DiskLib_SetIoMode(h, 0), DISKLIB_NOINIT);
  EXPECT_EQ(DiskLib_Read(h, 0, 1, buf.data(), nullptr, nullptr), DISKLIB_NOINIT);
  Completions c;
  EXPECT_EQ(DiskLib_Write(h, 0, 1, buf.data(), &Completions::Fn, &c), DISKLIB_ASYNC);
  EXPECT_EQ(c.calls, std::vector<DiskLibError>{DISKLIB_NOINIT});
}

// ------------------------------------------------------------ open, close

TEST_F(FrameTest, OpenLogsWithoutCredentialsAndFailsCleanly) {
  LogCapture log;
  DiskLibHandle *h = nullptr;
  EXPECT_EQ(DiskLib_Open(nullptr, 0, nullptr, &h), DISKLIB_INVAL);
  EXPECT_EQ(DiskLib_Open(dir_.File("x.vmdk").c_str(), 0, nullptr, nullptr), DISKLIB_INVAL);
  DiskLibError err =
      DiskLib_Open("authd://disk.vmdk@host:902?user/s3cret", 0, nullptr, &h);
  EXPECT_NE(DiskLib_ErrCode(err), DISKLIB_SUCCESS);
  EXPECT_EQ(h, nullptr);
  EXPECT_TRUE(log.Contains("Failed to open 'authd://disk.vmdk@host:902?***'"));
  EXPECT_FALSE(log.Contains("s3cret"));
}

TEST_F(FrameTest, MetadataOnlyOpenAddsBufferedAndRefusesData) {
  disk_ = rvxtest::MakeFlatDisk(dir_, "d", {16});
  LogCapture log;
  DiskLibHandle *h = Open(disk_.descriptor, DISKLIB_OPEN_METADATA_ONLY);
  ASSERT_NE(h, nullptr);
  EXPECT_EQ(h->openFlags, DISKLIB_OPEN_METADATA_ONLY | DISKLIB_OPEN_BUFFERED);
  EXPECT_FALSE(log.Contains("DISKLIB-LIB   : Opened"));
  std::string buf;
  EXPECT_EQ(Read(h, 0, 1, &buf), DISKLIB_NOIO);
  EXPECT_EQ(Write(h, 0, Pattern(0, 1)), DISKLIB_NOIO);
  EXPECT_EQ(DiskLib_Close(h), DISKLIB_SUCCESS);
}

TEST_F(FrameTest, ClosedHandlesAreRefusedEverywhere) {
  DiskLibHandle *h = OpenFlat({16});
  ASSERT_NE(h, nullptr);
  ASSERT_EQ(DiskLib_Close(h), DISKLIB_SUCCESS);
  std::string buf(512, '\0');
  // The handle's memory is gone: the read road must not touch it.
  EXPECT_EQ(DiskLib_Read(h, 0, 1, buf.data(), nullptr, nullptr), DISKLIB_INVAL);
  Completions c;
  EXPECT_EQ(DiskLib_Write(h, 0, 1, buf.data(), &Completions::Fn, &c), DISKLIB_ASYNC);
  EXPECT_EQ(c.calls, std::vector<DiskLibError>{DISKLIB_INVAL});
  EXPECT_EQ(DiskLib_Close(h), DISKLIB_INVAL);
  EXPECT_EQ(DiskLib_WaitIo(h), DISKLIB_INVAL);
  EXPECT_EQ(DiskLib_SetIoMode(h, 2), DISKLIB_INVAL);
}

// --------------------------------------------------------- read/write road

// Every split of a request over the extents of a flat disk, written and
// read back, with the extents' files checked byte for byte.
TEST_F(FrameTest, EverySplitOverExtentsReadsAndWrites) {
  const std::vector<uint64_t> sizes = {3, 5, 4};
  DiskLibHandle *h = OpenFlat(sizes);
  ASSERT_NE(h, nullptr);
  std::string expect = Pattern(0, disk_.capacity);
  uint32_t seed = 1;
  for (uint64_t start = 0; start < disk_.capacity; start++) {
    for (uint64_t n = 1; start + n <= disk_.capacity; n++, seed++) {
      std::string got;
      ASSERT_EQ(Read(h, start, n, &got), DISKLIB_SUCCESS);
      ASSERT_EQ(got, expect.substr(start * 512, n * 512)) << start << "+" << n;
      std::string data = Pattern(start, n, seed);
      ASSERT_EQ(Write(h, start, data), DISKLIB_SUCCESS) << start << "+" << n;
      expect.replace(start * 512, n * 512, data);
    }
  }
  ASSERT_EQ(DiskLib_Close(h), DISKLIB_SUCCESS);
  std::string files;
  for (const std::string &e : disk_.extents) files += rvxtest::TempDir::Read(e);
  EXPECT_EQ(files, expect);
}

TEST_F(FrameTest, EmptyRequestsCompleteAtOnceWithoutTouchingTheDisk) {
  DiskLibHandle *h = OpenFlat({16});
  ASSERT_NE(h, nullptr);
  rvxtest::CountingIOMgr io;
  chaintest::AdoptAll(h->chain, io);
  std::string buf(512, '\0');
  uint32_t before = DiskLib_LastIoId();
  EXPECT_EQ(DiskLib_Read(h, 0, 0, buf.data(), nullptr, nullptr), DISKLIB_SUCCESS);
  Completions c;
  EXPECT_EQ(DiskLib_Write(h, 99, 0, buf.data(), &Completions::Fn, &c), DISKLIB_ASYNC);
  EXPECT_EQ(c.calls, std::vector<DiskLibError>{DISKLIB_SUCCESS});
  EXPECT_EQ(io.Counts().reads + io.Counts().writes, 0u);
  EXPECT_EQ(DiskLib_LastIoId(), before + 2);
}

TEST_F(FrameTest, BufferlessAndOversizedRequestsAreRefused) {
  DiskLibHandle *h = OpenFlat({16});
  ASSERT_NE(h, nullptr);
  std::string buf(512, '\0');
  struct Case {
    void *buffer;
    uint64_t sectors;
  } cases[] = {
      {nullptr, 1},
      {buf.data(), uint64_t{1} << 23},  // 4 GiB: more than one entry holds
      {buf.data(), UINT64_MAX / 256},   // the byte count would wrap
  };
  for (const Case &k : cases) {
    EXPECT_EQ(DiskLib_Read(h, 0, k.sectors, k.buffer, nullptr, nullptr), DISKLIB_INVAL);
    Completions c;
    EXPECT_EQ(DiskLib_Write(h, 0, k.sectors, k.buffer, &Completions::Fn, &c), DISKLIB_ASYNC);
    EXPECT_EQ(c.calls, std::vector<DiskLibError>{DISKLIB_INVAL});
  }
}

// The link checks a request's sectors against the disk and its extents but
// moves its bytes: a vector whose bytes and sectors disagree is refused
// before it reaches a file, so it can't spill into the next extent.
TEST_F(FrameTest, VectorsThatDisagreeWithThemselvesAreRefused) {
  // Two extents of one file, side by side.
  rvxtest::WriteFlatExtentFile(dir_, "one-flat.vmdk", 8);
  std::string path = dir_.Write("one.vmdk", rvxtest::DescriptorText()
                                                .Extent("RW", 4, "FLAT", "\"one-flat.vmdk\" 0")
                                                .Extent("RW", 4, "FLAT", "\"one-flat.vmdk\" 4")
                                                .Text());
  DiskLibHandle *h = Open(path);
  ASSERT_NE(h, nullptr);
  std::string data(1024, 'x');
  IOVEntry whole = {data.data(), 1024};
  IOVEntry half = {data.data(), 512};
  struct Case {
    const char *name;
    IOVector iov;
  } cases[] = {
      {"more bytes than sectors", {false, 3, 1, 1024, 1, &whole, nullptr}},
      {"fewer bytes than sectors", {false, 3, 2, 512, 1, &half, nullptr}},
      {"entries hold less", {false, 3, 2, 1024, 1, &half, nullptr}},
      {"no entries", {false, 3, 1, 512, 0, nullptr, nullptr}},
      {"byte count wraps", {false, 3, uint64_t{1} << 55, 0, 1, &whole, nullptr}},
  };
  for (Case &k : cases) {
    EXPECT_EQ(DiskLib_ReadWriteV(h, &k.iov, nullptr, nullptr), DISKLIB_INVAL) << k.name;
    Completions c;
    EXPECT_EQ(DiskLib_ReadWriteV(h, &k.iov, &Completions::Fn, &c), DISKLIB_ASYNC) << k.name;
    EXPECT_EQ(c.calls, std::vector<DiskLibError>{DISKLIB_INVAL}) << k.name;
  }
  // Entries with room to spare are fine: only the request's bytes move.
  IOVector roomy = {false, 3, 1, 512, 1, &whole, nullptr};
  EXPECT_EQ(DiskLib_ReadWriteV(h, &roomy, nullptr, nullptr), DISKLIB_SUCCESS);
  ASSERT_EQ(DiskLib_Close(h), DISKLIB_SUCCESS);
  EXPECT_EQ(rvxtest::TempDir::Read(dir_.File("one-flat.vmdk")),
            Pattern(0, 3) + std::string(512, 'x') + Pattern(4, 4));
}

// Vectors of up to 128 entries use the request's own room, longer ones an
// array of their own that goes with the request (the sanitizers see a
// leak or a double free).
TEST_F(FrameTest, LongVectorsReadEntryByEntry) {
  DiskLibHandle *h = OpenFlat({300});
  ASSERT_NE(h, nullptr);
  for (uint32_t entries : {1u, 128u, 129u, 300u}) {
    std::vector<std::string> sectors(entries, std::string(512, '\0'));
    std::vector<IOVEntry> e(entries);
    for (uint32_t i = 0; i < entries; i++) e[i] = {sectors[i].data(), 512};
    IOVector iov{true, 0, entries, uint64_t{entries} * 512, entries, e.data(), nullptr};
    ASSERT_EQ(DiskLib_ReadWriteV(h, &iov, nullptr, nullptr), DISKLIB_SUCCESS);
    for (uint32_t i = 0; i < entries; i++) ASSERT_EQ(sectors[i], Pattern(i, 1)) << entries;
  }
}

// The caller's completion may close the disk: the request road must not
// look at the link or its extents once the last piece has been handed on
// (the sanitizers see a use after free).
TEST_F(FrameTest, ACompletionMayCloseTheDisk) {
  struct Closer {
    DiskLibHandle *handle;
    std::vector<DiskLibError> calls;
    std::vector<DiskLibError> closes;
    static void Fn(void *data, DiskLibError error) {
      auto *self = static_cast<Closer *>(data);
      self->calls.push_back(error);
      self->closes.push_back(DiskLib_Close(self->handle));
    }
  };
  for (uint64_t sectors : {uint64_t{2}, uint64_t{6}}) {  // one extent, then two
    Closer closer{OpenFlat({4, 4}), {}, {}};
    ASSERT_NE(closer.handle, nullptr);
    std::string buf(sectors * 512, '\0');
    EXPECT_EQ(DiskLib_Read(closer.handle, 1, sectors, buf.data(), &Closer::Fn, &closer),
              DISKLIB_ASYNC);
    EXPECT_EQ(closer.calls, std::vector<DiskLibError>{DISKLIB_SUCCESS});
    EXPECT_EQ(closer.closes, std::vector<DiskLibError>{DISKLIB_SUCCESS});
    EXPECT_EQ(buf, Pattern(1, sectors));
    EXPECT_FALSE(DiskLib_IsOpenHandle(closer.handle));
  }
}

TEST_F(FrameTest, StatisticsCountCompletedRequestsOnly) {
  DiskLibHandle *h = OpenFlat({16});
  ASSERT_NE(h, nullptr);
  uint32_t completed = DiskLib_CompletedRequests();
  std::string buf;
  for (int i = 0; i < 3; i++) ASSERT_EQ(Read(h, i, 1, &buf), DISKLIB_SUCCESS);
  EXPECT_EQ(Read(h, 16, 1, &buf), DISKLIB_OUTOFRANGE);
  EXPECT_EQ(h->numIOs, 4u);
  EXPECT_EQ(h->numSplitIOs, 0u);
  EXPECT_EQ(h->numMergedIOs, 0u);
  EXPECT_EQ(DiskLib_CompletedRequests(), completed + 4);
}

TEST_F(FrameTest, FailedRequestsAreLoggedWithTheirIoId) {
  DiskLibHandle *h = OpenFlat({16});
  ASSERT_NE(h, nullptr);
  LogCapture log;
  std::string buf;
  EXPECT_EQ(Read(h, 20, 1, &buf), DISKLIB_OUTOFRANGE);
  std::string line = "RWv failed ioId: #" + std::to_string(DiskLib_LastIoId()) + " (17) (17)";
  EXPECT_TRUE(log.Contains(line)) << line;
}

TEST_F(FrameTest, SetIoModeAcceptsFourModes) {
  DiskLibHandle *h = OpenFlat({16});
  ASSERT_NE(h, nullptr);
  rvxtest::CountingIOMgr io;
  chaintest::AdoptAll(h->chain, io);
  for (uint32_t mode = 0; mode < 4; mode++) EXPECT_EQ(DiskLib_SetIoMode(h, mode), DISKLIB_SUCCESS);
  EXPECT_EQ(io.Counts().hints, 2u);  // modes 2 and 3
  EXPECT_EQ(DiskLib_SetIoMode(h, 4), DISKLIB_INVAL);
}

// ------------------------------------------------------------------ trace

TEST_F(FrameTest, TraceLevelsAddTheirLines) {
  DiskLibHandle *h = OpenFlat({16});
  ASSERT_NE(h, nullptr);
  struct Case {
    uint32_t level;
    size_t lines;
  } cases[] = {{0, 0}, {1, 1}, {2, 2}, {3, 3}, {4, 4}, {5, 36}, {6, 0}};
  for (const Case &k : cases) {
    gDiskLibOptions.ioTraceLevel = k.level;
    LogCapture log;
    std::string buf;
    ASSERT_EQ(Read(h, 2, 1, &buf), DISKLIB_SUCCESS);
    gDiskLibOptions.ioTraceLevel = 0;
    size_t traced = 0;
    for (const std::string &t : log.Texts()) traced += t.rfind("DISKLIB-LIB   : ", 0) == 0;
    EXPECT_EQ(traced, k.lines) << "level " << k.level;
    if (k.level >= 1 && k.level <= 5) {
      EXPECT_TRUE(log.Contains("TRACE: read  s: 2    n: 1 : 1"));
    }
    if (k.level == 5) {
      // The first 16 bytes of sector 2: its number shifted into each word.
      EXPECT_TRUE(log.Contains("00 00 02 00 00 00 00 00 08 00 02 00 00 00 00 00 "));
    }
  }
}

// ------------------------------------------------- other I/O managers

TEST_F(FrameTest, DeferredCompletionsArriveOutOfOrderThroughTheCallersCompletion) {
  // The frame's own road: a data cache would merge the reads.
  gDiskLibOptions.dataCacheMaxSize = 0;
  DiskLibHandle *h = OpenFlat({8, 8});
  ASSERT_NE(h, nullptr);
  rvxtest::DeferredIOMgr io(rvxtest::DeferredIOMgr::Order::kShuffled, 7);
  chaintest::AdoptAll(h->chain, io);

  struct Done {
    std::vector<int> order;
    int id;
    std::vector<int> *log;
    DiskLibError error = DISKLIB_ASYNC;
    static void Fn(void *data, DiskLibError e) {
      auto *d = static_cast<Done *>(data);
      d->error = e;
      d->log->push_back(d->id);
    }
  };
  std::vector<int> order;
  std::vector<Done> done(6);
  std::vector<std::string> bufs(6, std::string(4 * 512, '\0'));
  for (int i = 0; i < 6; i++) {
    done[i].id = i;
    done[i].log = &order;
    // Requests cross the extent boundary at sector 8.
    ASSERT_EQ(DiskLib_Read(h, 5 + i, 4, bufs[i].data(), &Done::Fn, &done[i]), DISKLIB_ASYNC);
  }
  EXPECT_TRUE(order.empty());
  EXPECT_GT(io.Pending(), 6u);
  ASSERT_EQ(DiskLib_WaitIo(h), DISKLIB_SUCCESS);
  EXPECT_EQ(io.Pending(), 0u);
  ASSERT_EQ(order.size(), 6u);
  EXPECT_NE(order, (std::vector<int>{0, 1, 2, 3, 4, 5}));
  for (int i = 0; i < 6; i++) {
    EXPECT_EQ(done[i].error, DISKLIB_SUCCESS);
    EXPECT_EQ(bufs[i], Pattern(5 + i, 4));
  }
}

// A synchronous call whose transfers stay pending past the first wait keeps
// waiting: it returns the real result, and the caller's result cell is
// never written after the call has returned.
TEST_F(FrameTest, SynchronousCallsWaitForTransfersThatStayPending) {
  DiskLibHandle *h = OpenFlat({16});
  ASSERT_NE(h, nullptr);
  rvxtest::DeferredIOMgr io;
  io.SetPolling(5, 1);
  chaintest::AdoptAll(h->chain, io);
  rvxtest::RecordedSleeps sleeps;
  LogCapture log;
  std::string data = Pattern(4, 2, 9);
  ASSERT_EQ(Write(h, 4, data), DISKLIB_SUCCESS);
  EXPECT_EQ(io.Pending(), 0u);
  EXPECT_TRUE(log.Contains("no answer. numBytes didn't reach 0. Dumping iov."));
  EXPECT_TRUE(log.Contains(" iov : WRITE"));
  EXPECT_FALSE(sleeps.Pauses().empty());
  std::string got;
  ASSERT_EQ(Read(h, 4, 2, &got), DISKLIB_SUCCESS);
  EXPECT_EQ(got, data);
}

TEST_F(FrameTest, CloseWaitsForOutstandingRequests) {
  DiskLibHandle *h = OpenFlat({16});
  ASSERT_NE(h, nullptr);
  rvxtest::DeferredIOMgr io;
  io.SetPolling(3, 0);  // the first three polls complete nothing
  chaintest::AdoptAll(h->chain, io);
  Completions c;
  std::string buf(512, '\0');
  ASSERT_EQ(DiskLib_Read(h, 1, 1, buf.data(), &Completions::Fn, &c), DISKLIB_ASYNC);
  EXPECT_TRUE(c.calls.empty());
  rvxtest::RecordedSleeps sleeps;
  EXPECT_EQ(DiskLib_Close(h), DISKLIB_SUCCESS);
  EXPECT_EQ(c.calls, std::vector<DiskLibError>{DISKLIB_SUCCESS});
  EXPECT_EQ(buf, Pattern(1, 1));
}

TEST_F(FrameTest, FailedWritesReachTheCallerOnce) {
  DiskLibHandle *h = OpenFlat({4, 4});
  ASSERT_NE(h, nullptr);
  std::vector<AIOMgrHandle *> handles = chaintest::FlatHandles(h->chain);
  ASSERT_EQ(handles.size(), 2u);
  rvxtest::FailingIOMgr second;
  second.Adopt(handles[1]);
  second.FailWriteAt(1, rvxtest::kTestIOMgrDiskFull);
  Completions c;
  std::string data = Pattern(2, 4, 3);
  ASSERT_EQ(DiskLib_Write(h, 2, 4, data.data(), &Completions::Fn, &c), DISKLIB_ASYNC);
  ASSERT_EQ(c.calls.size(), 1u);
  EXPECT_EQ(DiskLib_ErrCode(c.calls[0]), DISKLIB_SYSTEM);
  EXPECT_EQ(c.calls[0] >> 16, 112u);
  // The next write gets through.
  EXPECT_EQ(Write(h, 2, data), DISKLIB_SUCCESS);
  std::string got;
  EXPECT_EQ(Read(h, 2, 4, &got), DISKLIB_SUCCESS);
  EXPECT_EQ(got, data);
}

TEST_F(FrameTest, ACrashKeepsOnlyWhatReachedTheFile) {
  DiskLibHandle *h = OpenFlat({16});
  ASSERT_NE(h, nullptr);
  rvxtest::FailingIOMgr io;
  chaintest::AdoptAll(h->chain, io);
  io.CrashAtWrite(2, 700);
  std::string first = Pattern(0, 2, 5), second = Pattern(4, 2, 6), third = Pattern(8, 1, 7);
  EXPECT_EQ(Write(h, 0, first), DISKLIB_SUCCESS);
  EXPECT_NE(Write(h, 4, second), DISKLIB_SUCCESS);
  EXPECT_NE(Write(h, 8, third), DISKLIB_SUCCESS);
  EXPECT_TRUE(io.Crashed());
  std::string expect = Pattern(0, 16);
  expect.replace(0, 1024, first);
  expect.replace(4 * 512, 700, second.substr(0, 700));
  std::string got;
  ASSERT_EQ(Read(h, 0, 16, &got), DISKLIB_SUCCESS);
  EXPECT_EQ(got, expect);
}

}  // namespace
