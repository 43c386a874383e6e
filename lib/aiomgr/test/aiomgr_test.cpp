/*
 * Unit tests for the AIO manager API: result codes and texts, the built-in manager tables, lookup
 * by name in AIOMgr_Open, and the transfer, size, sync and control paths of "Simple", "Unbuf" and
 * "UnbufSAN". The AIOMgr fixture brackets each test with AIOMgr_Init and AIOMgr_Exit and closes
 * every handle still listed in open_ before Exit. FaultyIO injects failures and records the reads
 * and writes the managers issue, optionally for one path only, and RecordedSleeps captures retry
 * pauses, so tests check both the bytes on disk and the exact calls that moved them.
 */
#include "lib/aiomgr/aiomgr.h"

#include <gtest/gtest.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "lib/log/miscStubs.h"
#include "os/error.h"
#include "os/file.h"
#include "test/support/fatal.h"
#include "test/support/faultyio.h"
#include "test/support/logcapture.h"
#include "test/support/tempdir.h"

using plat::IoOp;
using rvxtest::FaultyIO;
using rvxtest::LogCapture;
using rvxtest::RecordedSleeps;
using rvxtest::TempDir;

namespace {

// Default flags for the fixture's Open helper.
constexpr uint32_t kRW = FILEIO_FLAG_READ | FILEIO_FLAG_WRITE;

// Values stay within 50 characters from 'A'; the i / 509 term shifts the cycle every 509 bytes so
// blocks at different sector offsets differ, and seed tells buffers apart.
std::string Pattern(size_t n, int seed = 1) {
  std::string s(n, '\0');
  for (size_t i = 0; i < n; i++) s[i] = static_cast<char>('A' + (i * 13 + seed + i / 509) % 50);
  return s;
}

// Memory aligned for unbuffered transfers, freed at the end of the scope.
struct Aligned {
  uint8_t *p;
  size_t n;
  explicit Aligned(size_t size, uint8_t fill = 0) : n(size) {
    // aligned_alloc wants a size that is a multiple of the alignment, so the size is rounded up,
    // e.g. 512 becomes 4096; only the first size bytes are filled.
    p = static_cast<uint8_t *>(aligned_alloc(4096, (size + 4095) / 4096 * 4096));
    memset(p, fill, size);
  }
  ~Aligned() { free(p); }
  // Copies exactly n bytes, not the rounded-up allocation.
  std::string str() const { return std::string(reinterpret_cast<char *>(p), n); }
};

// Records the most recent completion callback; calls lets tests check it ran exactly once, and
// Done is passed with the Completion itself as the self pointer.
struct Completion {
  int calls = 0;
  uintptr_t extra = 0;
  uint64_t bytes = 0;
  AIOMgrResult result = 0;
  static void Done(void *self, uintptr_t extra, uint64_t bytes, AIOMgrResult result) {
    auto *c = static_cast<Completion *>(self);
    c->calls++;
    c->extra = extra;
    c->bytes = bytes;
    c->result = result;
  }
};

// Each test has its own registry and folder.
class AIOMgr : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_TRUE(AIOMgr_Init()); }
  // Handles a test left open are closed before Exit tears down the registry.
  void TearDown() override {
    for (AIOMgrHandle *h : open_) AIOMgr_Close(h);
    AIOMgr_Exit();
  }
  // A successful open is recorded for TearDown; a failed one leaves h null and records nothing.
  AIOMgrHandle *Open(const std::string &path, const char *mgr, uint32_t flags = kRW,
                     FileIOOpenAction action = FILEIO_ACTION_OPEN) {
    AIOMgrHandle *h = nullptr;
    AIOMgrResult r = AIOMgr_Open(&h, path.c_str(), flags, action, mgr);
    EXPECT_EQ(r, AIOMGR_KIND_SUCCESS) << AIOMgr_ErrorString(r);
    if (h != nullptr) open_.push_back(h);
    return h;
  }
  // h must be a handle from Open that is not yet closed; removing it first keeps TearDown from
  // closing it twice.
  void Close(AIOMgrHandle *h) {
    open_.erase(std::find(open_.begin(), open_.end(), h));
    AIOMgr_Close(h);
  }
  // One-entry requests without a callback, so AIOMgr_Queue returns the transfer's own result.
  AIOMgrResult Write(AIOMgrHandle *h, const void *data, uint32_t len, uint64_t offset) {
    IOVEntry e{const_cast<void *>(data), len};
    return AIOMgr_Queue(h, &e, 1, true, offset, len, 0, nullptr, nullptr);
  }
  AIOMgrResult Read(AIOMgrHandle *h, void *data, uint32_t len, uint64_t offset) {
    IOVEntry e{data, len};
    return AIOMgr_Queue(h, &e, 1, false, offset, len, 0, nullptr, nullptr);
  }
  TempDir dir_;
  std::vector<AIOMgrHandle *> open_;
};

// Each case sets the platform last error first because some results depend on it: kind 3 with code
// 2 gives different results for last errors 112, 38 and 0, and 38 yields 7, the end-of-file result
// named in Texts.
TEST(AIOMgrResults, MakeError) {
  struct {
    uint32_t kind, code, lastError;
    AIOMgrResult result;
  } cases[] = {
      {2, 0, 0, 0},        {2, 38, 0, 7},      {2, 5, 0, 0x502},     {2, 170, 0, 0xAA02},
      {3, 0, 0, 0},        {3, 5, 0, 7},       {3, 4, 0, 0x43},      {3, 6, 0, 0x63},
      {3, 2, 112, 0x7002}, {3, 2, 38, 7},
      // A generic failure whose reason reads 0 is still a failure.
      {3, 2, 0, 0x1F02},
      {4, 0, 0, 4},        {5, 0, 0, 5},       {6, 3, 0, 0x36},
  };
  for (const auto &c : cases) {
    plat::SetLastError(c.lastError);
    EXPECT_EQ(AIOMgr_MakeError(c.kind, c.code), c.result) << c.kind << "/" << c.code;
  }
  // Cleared so later code does not inherit the last case's error.
  plat::SetLastError(0);
  EXPECT_TRUE(AIOMgr_IsFailure(AIOMgr_FromFileIOResult(FILEIO_ERROR)));
  EXPECT_FALSE(AIOMgr_IsFailure(AIOMGR_KIND_ASYNC));
}

// MsgError returns the text with its message id prefix, ErrorString only the part after the
// closing parenthesis; kinds 8 to 15 fall back to the unknown-error text.
TEST(AIOMgrResults, Texts) {
  struct {
    AIOMgrResult r;
    const char *withId;
  } cases[] = {
      {0, "@&!*@*@(msg.aiomgr.success)The command completed successfully"},
      {1, "@&!*@*@(msg.aiomgr.async)Command completes asynchronously"},
      {4, "@&!*@*@(msg.aiomgr.invalid)Invalid IO manager type"},
      {5, "@&!*@*@(msg.aiomgr.sectorcheck)Disk sector size check failed"},
      {6, "@&!*@*@(msg.aiomgr.unknown)Invalid IO Manager error"},
      {7, "@&!*@*@(msg.aiomgr.endoffile)Read beyond the end of file"},
      {0x43, "@&!*@*@(msg.fileio.lock)Failed to lock the file"},
  };
  for (const auto &c : cases) {
    EXPECT_STREQ(AIOMgr_MsgError(c.r), c.withId);
    EXPECT_STREQ(AIOMgr_ErrorString(c.r), strchr(c.withId, ')') + 1);
  }
  for (uint32_t kind = 8; kind < 16; kind++) {
    EXPECT_STREQ(AIOMgr_ErrorString(kind), "Invalid IO Manager error");
  }
  EXPECT_STREQ(AIOMgr_ErrorString(0x7002), "There is not enough space on the disk");
}

TEST(AIOMgrTables, BuiltinsInSlotOrder) {
  EXPECT_STREQ(kAIOMgrTypeSimple.name, "Simple");
  EXPECT_STREQ(kAIOMgrTypeUnbuf.name, "Unbuf");
  EXPECT_STREQ(kAIOMgrTypeUnbufSAN.name, "UnbufSAN");
  // Simple's init is the stub that returns true.
  EXPECT_EQ(kAIOMgrTypeSimple.init, &Stub_ReturnTrue<AIOMgrInstance *>);
  // The slots that all three share hold the same functions.
  EXPECT_EQ(kAIOMgrTypeSimple.close, kAIOMgrTypeUnbuf.close);
  EXPECT_EQ(kAIOMgrTypeUnbuf.ioctl, kAIOMgrTypeUnbufSAN.ioctl);
  EXPECT_EQ(kAIOMgrTypeUnbuf.queue, kAIOMgrTypeUnbufSAN.queue);
  // Of the slots compared here, Unbuf and UnbufSAN differ only in init and open.
  EXPECT_NE(kAIOMgrTypeUnbuf.init, kAIOMgrTypeUnbufSAN.init);
  EXPECT_NE(kAIOMgrTypeUnbuf.open, kAIOMgrTypeUnbufSAN.open);
}

// Names match regardless of case and a null name picks Simple; every new handle starts with a
// reference count of 1.
TEST_F(AIOMgr, OpenChoosesTheManagerByName) {
  std::string path = dir_.Write("f", std::string(1024, 'x'));
  struct {
    const char *name;
    const AIOMgrType *type;
  } cases[] = {{nullptr, &kAIOMgrTypeSimple}, {"simple", &kAIOMgrTypeSimple},
               {"unbuf", &kAIOMgrTypeUnbuf},  {"UNBUF", &kAIOMgrTypeUnbuf},
               {"Unbuf", &kAIOMgrTypeUnbuf},  {"unbufsan", &kAIOMgrTypeUnbufSAN}};
  for (const auto &c : cases) {
    AIOMgrHandle *h = Open(path, c.name);
    ASSERT_NE(h, nullptr);
    EXPECT_EQ(h->type, c.type) << (c.name ? c.name : "NULL");
    EXPECT_EQ(h->refCount, 1u);
    Close(h);
  }
  LogCapture cap;
  // A sentinel value: failed opens must leave the out-parameter as it was.
  AIOMgrHandle *untouched = reinterpret_cast<AIOMgrHandle *>(0x1234);
  EXPECT_EQ(AIOMgr_Open(&untouched, path.c_str(), kRW, FILEIO_ACTION_OPEN, "Win32"),
            AIOMGR_KIND_INVALID_TYPE);
  EXPECT_EQ(untouched, reinterpret_cast<AIOMgrHandle *>(0x1234));
  EXPECT_TRUE(cap.Contains("AIOMGR: AIOMgr (Win32) not found"));
  // A file-layer failure keeps its code.
  EXPECT_EQ(AIOMgr_Open(&untouched, dir_.File("none").c_str(), kRW, FILEIO_ACTION_OPEN, nullptr), 0x63u);
  EXPECT_EQ(AIOMgr_Open(&untouched, path.c_str(), kRW, FILEIO_ACTION_CREATE, nullptr), 0x33u);
  EXPECT_EQ(untouched, reinterpret_cast<AIOMgrHandle *>(0x1234));
}

TEST_F(AIOMgr, FatalMisuse) {
  AIOMgrHandle *h = nullptr;
  // EXPECT_FATAL catches the assertion stop; the privileged open below needs EXPECT_DEATH because
  // it ends the process.
  EXPECT_FATAL(AIOMgr_Open(&h, nullptr, kRW, FILEIO_ACTION_OPEN, nullptr), "ASSERT lib/aiomgr/aiomgr:");
  EXPECT_FATAL(AIOMgr_Sync(nullptr), "ASSERT");
  EXPECT_FATAL(AIOMgr_IoctlSync(nullptr, 0, nullptr, 0, nullptr, 0, nullptr), "ASSERT");
  // No privileged-open service: the stop ends the process (a death test, so
  // the handle it leaves behind goes with the child).
  EXPECT_DEATH(AIOMgr_Open(&h, dir_.File("f").c_str(), kRW | FILEIO_FLAG_PRIVILEGED,
                           FILEIO_ACTION_OPEN_CREATE, "Simple"),
               "");
  h = Open(dir_.File("g"), "Simple", kRW, FILEIO_ACTION_CREATE);
  ASSERT_NE(h, nullptr);
  // reserved7 stops with NOT_IMPLEMENTED, reserved12 returns false and reserved14 just returns.
  EXPECT_FATAL(h->type->reserved7(h), "NOT_IMPLEMENTED");
  EXPECT_FALSE(h->type->reserved12(h));
  h->type->reserved14(h);
}

TEST_F(AIOMgr, SimpleVectoredTransfersAtOffsets) {
  AIOMgrHandle *h = Open(dir_.File("f"), "Simple", kRW, FILEIO_ACTION_CREATE);
  ASSERT_NE(h, nullptr);
  std::string a = Pattern(3000, 1), b = Pattern(70000, 2), c = Pattern(5, 3);
  IOVEntry w[3] = {{a.data(), 3000}, {b.data(), 70000}, {c.data(), 5}};
  // The three entries total 3000 + 70000 + 5 = 73005 bytes, so the file grows to 100000 + 73005 =
  // 173005.
  ASSERT_EQ(AIOMgr_Queue(h, w, 3, true, 100000, 73005, 0, nullptr, nullptr), 0u);
  uint64_t size = 0;
  ASSERT_EQ(AIOMgr_GetSize(h, &size), 0u);
  EXPECT_EQ(size, 173005u);
  std::string back(73005, '\0');
  Completion done;
  IOVEntry r{back.data(), 73005};
  // With a callback the queue answers ASYNC, yet the callback has already run once with the tag 42
  // when it returns.
  EXPECT_EQ(AIOMgr_Queue(h, &r, 1, false, 100000, 73005, 42, &Completion::Done, &done), AIOMGR_KIND_ASYNC);
  EXPECT_EQ(done.calls, 1);
  EXPECT_EQ(done.extra, 42u);
  EXPECT_EQ(done.bytes, 73005u);
  EXPECT_EQ(done.result, 0u);
  EXPECT_EQ(back, a + b + c);
  // The hole before the data reads as zeros.
  char z[10];
  ASSERT_EQ(Read(h, z, 10, 500), 0u);
  EXPECT_EQ(std::string(z, 10), std::string(10, '\0'));
  // Poll reports false here.
  EXPECT_FALSE(AIOMgr_Poll(h, 0, 0));
  AIOMgr_Hint(h, true);
  EXPECT_EQ(AIOMgr_Sync(h), 0u);
  EXPECT_EQ(AIOMgr_SetSize(h, 10), 0u);
  ASSERT_EQ(AIOMgr_GetSize(h, &size), 0u);
  EXPECT_EQ(size, 10u);
}

// FailAt fails the n-th call of an operation with the given errno; ENOSPC maps to 0x7002, the
// not-enough-space result shown in Texts.
TEST_F(AIOMgr, FailuresCarryTheFailingCallsError) {
  AIOMgrHandle *h = Open(dir_.File("f"), "Simple", kRW, FILEIO_ACTION_CREATE);
  ASSERT_NE(h, nullptr);
  char buf[100] = {};
  FaultyIO io;
  io.FailAt(IoOp::kWrite, 1, ENOSPC);
  io.FailAt(IoOp::kWrite, 2, 0);  // a failure that gives no reason
  EXPECT_EQ(Write(h, buf, 100, 0), 0x7002u);
  AIOMgrResult r = Write(h, buf, 100, 0);
  EXPECT_TRUE(AIOMgr_IsFailure(r));
  // An errno of 0 still gives a failure, carrying the generic failure code.
  EXPECT_EQ(r, AIOMgr_MakeError(2, plat::kErrGenFailure));
  // With a callback the queue answers "asynchronous", the callback the failure.
  io.FailAt(IoOp::kWrite, 1, EIO);
  Completion done;
  IOVEntry e{buf, 100};
  EXPECT_EQ(AIOMgr_Queue(h, &e, 1, true, 0, 100, 7, &Completion::Done, &done), AIOMGR_KIND_ASYNC);
  EXPECT_EQ(done.calls, 1);
  EXPECT_EQ(done.result, AIOMgr_MakeError(2, plat::kErrIoDevice));
  // The callback reports the requested length even though the write failed.
  EXPECT_EQ(done.bytes, 100u);
  io.FailAll(IoOp::kTruncate, EIO);
  io.FailAll(IoOp::kSync, EIO);
  EXPECT_EQ(AIOMgr_SetSize(h, 5), AIOMgr_MakeError(2, plat::kErrIoDevice));
  EXPECT_EQ(AIOMgr_Sync(h), AIOMgr_MakeError(2, plat::kErrIoDevice));
  // Reading past the end.
  EXPECT_EQ(Read(h, buf, 100, 1000), AIOMGR_KIND_EOF);
}

TEST_F(AIOMgr, RequestSizeLimit) {
  // An empty file: the read of just under 4 GiB ends at once, at the end.
  AIOMgrHandle *h = Open(dir_.File("f"), "Simple", kRW, FILEIO_ACTION_CREATE);
  ASSERT_NE(h, nullptr);
  char b[16];
  // The entry must describe addressable space even though nothing is read
  // into it: the kernel checks the whole range before it finds the end.
  void *big = mmap(nullptr, 0xFFFFFFFEu, PROT_READ | PROT_WRITE,
                   MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
  ASSERT_NE(big, MAP_FAILED);
  IOVEntry e{big, 0xFFFFFFFEu};
  EXPECT_EQ(AIOMgr_Queue(h, &e, 1, false, 0, 0xFFFFFFFEu, 0, nullptr, nullptr), AIOMGR_KIND_EOF);
  munmap(big, 0xFFFFFFFEu);
  // Entries shorter than the length are refused, by every manager.
  IOVEntry shortEntry{b, 16};
  // A length of 17 over a 16-byte entry is refused with 0x5702, for writes and reads alike.
  EXPECT_EQ(AIOMgr_Queue(h, &shortEntry, 1, true, 0, 17, 0, nullptr, nullptr), 0x5702u);
  AIOMgrHandle *u = Open(dir_.File("f"), "Unbuf");
  ASSERT_NE(u, nullptr);
  EXPECT_EQ(AIOMgr_Queue(u, &shortEntry, 1, true, 3, 17, 0, nullptr, nullptr), 0x5702u);
  EXPECT_EQ(AIOMgr_Queue(u, &shortEntry, 1, false, 3, 17, 0, nullptr, nullptr), 0x5702u);
  IOVEntry e2{b, 0xFFFFFFFFu};
  // A length of 0xFFFFFFFF stops Simple with NOT_IMPLEMENTED.
  EXPECT_FATAL(AIOMgr_Queue(h, &e2, 1, false, 0, 0xFFFFFFFFu, 0, nullptr, nullptr),
               "NOT_IMPLEMENTED lib/aiomgr/aiomgrSimple:");
}

// Offsets come from sector numbers stored on disk. One whose range runs past
// the largest file offset must fail, never succeed without moving a byte.
TEST_F(AIOMgr, RangesPastTheLargestOffsetFail) {
  // INT64_MAX - 99 plus 100 bytes ends one past the largest signed offset; the cases near
  // UINT64_MAX wrap the unsigned end.
  std::string path = dir_.Write("f", Pattern(1024));
  const struct {
    const char *mgr;
    uint64_t offset;
    uint32_t length;
  } cases[] = {
      {"Unbuf", UINT64_MAX - 511, 100},  // the padded end wraps to 0
      {"Unbuf", UINT64_MAX - 1023, 1024},
      {"Unbuf", static_cast<uint64_t>(INT64_MAX) - 99, 100},
      {"Simple", UINT64_MAX - 511, 100},
      {"Simple", static_cast<uint64_t>(INT64_MAX) - 99, 100},
  };
  for (const auto &c : cases) {
    AIOMgrHandle *h = Open(path, c.mgr);
    ASSERT_NE(h, nullptr);
    for (bool write : {false, true}) {
      // Filled with 0x5A so a read that stores anything shows up; writes must leave the file as
      // checked at the end.
      std::string buf(c.length, '\x5A');
      IOVEntry e{buf.data(), c.length};
      Completion done;
      LogCapture cap;
      EXPECT_EQ(AIOMgr_Queue(h, &e, 1, write, c.offset, c.length, 0, &Completion::Done, &done),
                AIOMGR_KIND_ASYNC);
      EXPECT_TRUE(AIOMgr_IsFailure(done.result))
          << c.mgr << (write ? " write at " : " read at ") << c.offset;
      EXPECT_EQ(buf, std::string(c.length, '\x5A'));
      // Only unaligned Unbuf requests must report zero bytes moved; the other cases check just the
      // failure.
      if (std::string(c.mgr) == "Unbuf" && c.length % 512 != 0) {
        EXPECT_EQ(done.bytes, 0u);
      }
    }
    Close(h);
  }
  EXPECT_EQ(TempDir::Read(path), Pattern(1024));
}

TEST_F(AIOMgr, DeviceControls) {
  AIOMgrHandle *h = Open(dir_.File("f"), "Unbuf", kRW, FILEIO_ACTION_CREATE);
  ASSERT_NE(h, nullptr);
  uint32_t returned = 9;
  // Setting sparse succeeds and resets returned from 9 to 0; the unknown code 0xDEAD0 yields 0x102
  // both synchronously and through the callback, with 0 bytes.
  EXPECT_EQ(AIOMgr_IoctlSync(h, plat::kControlSetSparse, nullptr, 0, nullptr, 0, &returned), 0u);
  EXPECT_EQ(returned, 0u);
  EXPECT_EQ(AIOMgr_IoctlSync(h, 0xDEAD0, nullptr, 0, nullptr, 0, nullptr), 0x102u);
  Completion done;
  EXPECT_EQ(AIOMgr_Ioctl(h, 0xDEAD0, nullptr, 0, nullptr, 0, nullptr, 3, &Completion::Done, &done),
            AIOMGR_KIND_ASYNC);
  EXPECT_EQ(done.result, 0x102u);
  EXPECT_EQ(done.bytes, 0u);
}

// Exit logs one statistics line per manager that opened; o=2 counts the failed open as well, i=1
// the control call, and no Unbuf handle was opened so no Unbuf line appears.
TEST_F(AIOMgr, StatisticsLineOnlyForManagersThatOpened) {
  AIOMgrHandle *h = Open(dir_.File("f"), "Simple", kRW, FILEIO_ACTION_CREATE);
  char buf[300] = {};
  ASSERT_EQ(Write(h, buf, 300, 0), 0u);
  ASSERT_EQ(Read(h, buf, 200, 0), 0u);
  AIOMgr_IoctlSync(h, plat::kControlSetSparse, nullptr, 0, nullptr, 0, nullptr);
  AIOMgrHandle *dummy = nullptr;
  AIOMgr_Open(&dummy, dir_.File("none").c_str(), kRW, FILEIO_ACTION_OPEN, "Simple");  // counts
  Close(h);
  LogCapture cap;
  AIOMgr_Exit();
  EXPECT_TRUE(cap.Contains("AIOMGR-S : stat o=2 r=1 w=1 i=1 br=200 bw=300"));
  EXPECT_FALSE(cap.Contains("AIOMGR-U"));
  // Exit already ran, and TearDown calls it again, so the registry is brought back up.
  ASSERT_TRUE(AIOMgr_Init());  // for TearDown
}

// "Unbuf": sector checks, padding, bounce windows.

TEST_F(AIOMgr, UnbufChecksTheSectorSize) {
  // 1000 bytes is not a whole number of 512-byte sectors, 1024 is; Unbuf refuses the first with
  // SECTOR_CHECK and leaves h null.
  std::string odd = dir_.Write("odd", std::string(1000, 'x'));
  std::string even = dir_.Write("even", std::string(1024, 'x'));
  AIOMgrHandle *h = nullptr;
  EXPECT_EQ(AIOMgr_Open(&h, odd.c_str(), kRW, FILEIO_ACTION_OPEN, "Unbuf"), AIOMGR_KIND_SECTOR_CHECK);
  EXPECT_EQ(h, nullptr);
  EXPECT_NE(Open(even, "Unbuf"), nullptr);
  EXPECT_NE(Open(odd, "UnbufSAN"), nullptr);  // no check there

  // A whole disk, as other systems name it, is not checked: the same odd
  // size under such a name (a file of that name in the current folder).
  char cwd[4096];
  ASSERT_NE(getcwd(cwd, sizeof cwd), nullptr);
  // The name is written literally, backslashes included; the test moves into the folder so the
  // relative name resolves and moves back before any check can return early.
  dir_.Write("\\\\.\\PhysicalDrive0", std::string(1000, 'x'));
  ASSERT_EQ(chdir(dir_.path().c_str()), 0);
  AIOMgrHandle *drive = nullptr;
  AIOMgrResult r = AIOMgr_Open(&drive, "\\\\.\\PhysicalDrive0", kRW, FILEIO_ACTION_OPEN, "Unbuf");
  ASSERT_EQ(chdir(cwd), 0);
  EXPECT_EQ(r, AIOMGR_KIND_SUCCESS);
  // Registered by hand so TearDown closes it.
  if (drive != nullptr) open_.push_back(drive);
}

TEST_F(AIOMgr, UnbufPartialSectorWriteReadsModifiesWrites) {
  std::string before = Pattern(2048, 5);
  std::string path = dir_.Write("f", before);
  AIOMgrHandle *h = Open(path, "Unbuf");
  ASSERT_NE(h, nullptr);
  std::string data = Pattern(100, 9);
  FaultyIO io;
  io.OnlyPaths(path);
  // 100 bytes at 700 lie inside the sector 512 to 1023: one read of that sector, the bytes are
  // patched in, one write of it back.
  ASSERT_EQ(Write(h, data.data(), 100, 700), 0u);
  auto reads = io.Records(IoOp::kRead);
  auto writes = io.Records(IoOp::kWrite);
  ASSERT_EQ(reads.size(), 1u);
  EXPECT_EQ(reads[0].offset, 512u);
  EXPECT_EQ(reads[0].length, 512u);
  ASSERT_EQ(writes.size(), 1u);
  EXPECT_EQ(writes[0].offset, 512u);
  EXPECT_EQ(writes[0].length, 512u);
  std::string expect = before;
  expect.replace(700, 100, data);
  EXPECT_EQ(TempDir::Read(path), expect);

  // Aligned offset, length and buffer: straight to the file.
  io.ClearRecords();
  // Offset, length and buffer all aligned, so no read comes first.
  Aligned sector(512, 0x5A);
  ASSERT_EQ(Write(h, sector.p, 512, 512), 0u);
  EXPECT_TRUE(io.Records(IoOp::kRead).empty());
  ASSERT_EQ(io.Records(IoOp::kWrite).size(), 1u);
  EXPECT_EQ(io.Records(IoOp::kWrite)[0].offset, 512u);
}

TEST_F(AIOMgr, UnbufReadsPastTheEnd) {
  std::string path = dir_.Write("f", Pattern(1024));
  AIOMgrHandle *h = Open(path, "Unbuf");
  ASSERT_NE(h, nullptr);
  LogCapture cap;
  char buf[100];
  // 1000 to 1100 pads out to 512 to 1536, past the 1024-byte file, so the read fails as end of
  // file and both lines are logged.
  EXPECT_EQ(Read(h, buf, 100, 1000), AIOMGR_KIND_EOF);
  EXPECT_TRUE(cap.Contains("UnbufAIOMgrRWvPadded: FileIO_Read failed: 5"));
  EXPECT_TRUE(cap.Contains("UnbufAIOMgrRWvPadded: failed attempt to read beyond end of file.  "
                           "fileSize = 1024 end of read would be at offset 1536"));
  cap.Clear();
  Aligned sector(512);
  // An aligned read starting exactly at the end gives end of file without logging.
  EXPECT_EQ(Read(h, sector.p, 512, 1024), AIOMGR_KIND_EOF);
  EXPECT_EQ(cap.Count(), 0u);
  // A padded read inside the file returns just the asked bytes.
  ASSERT_EQ(Read(h, buf, 100, 900), 0u);
  EXPECT_EQ(std::string(buf, 100), Pattern(1024).substr(900, 100));
}

TEST_F(AIOMgr, UnbufWritePastTheEndPadsWithZeros) {
  std::string path = dir_.Write("f", Pattern(512));
  AIOMgrHandle *h = Open(path, "Unbuf");
  ASSERT_NE(h, nullptr);
  std::string data = Pattern(100, 4);
  // The sector 512 to 1023 is past the 512-byte end, so the bytes around the data come out as
  // zeros and the file grows to 1024.
  ASSERT_EQ(Write(h, data.data(), 100, 600), 0u);
  std::string after = TempDir::Read(path);
  ASSERT_EQ(after.size(), 1024u);
  EXPECT_EQ(after.substr(0, 512), Pattern(512));
  EXPECT_EQ(after.substr(512, 88), std::string(88, '\0'));
  EXPECT_EQ(after.substr(600, 100), data);
  EXPECT_EQ(after.substr(700), std::string(324, '\0'));

  // A request of two windows: the last sector, past the end of the file,
  // must not carry the first window's bytes either.
  std::string big = Pattern(1048576 + 100, 6);
  ASSERT_EQ(Write(h, big.data(), static_cast<uint32_t>(big.size()), 1024), 0u);
  after = TempDir::Read(path);
  ASSERT_EQ(after.size(), 1024u + 1048576 + 512);
  EXPECT_EQ(after.substr(1024, big.size()), big);
  EXPECT_EQ(after.substr(1024 + big.size()), std::string(412, '\0'));
}

TEST_F(AIOMgr, UnbufLargeUnalignedRequestsMoveInWindows) {
  // From offset 333 the request ends at 3146838, so only the sectors starting at 0 and at 3146752
  // are partial and need reading first; both lie inside the file.
  const uint32_t len = 3 * 1048576 + 777;
  std::string before = Pattern(4 * 1048576, 2);  // whole sectors, or the open refuses it
  std::string path = dir_.Write("f", before);
  AIOMgrHandle *h = Open(path, "Unbuf");
  ASSERT_NE(h, nullptr);
  // Three entries, one of them at an odd address.
  std::string data = Pattern(len, 8);
  // The leading space makes shifted + 1 an odd address holding data[1000, 3000).
  std::string shifted = " " + data.substr(1000, 2000);
  IOVEntry w[3] = {{data.data(), 1000}, {shifted.data() + 1, 2000}, {data.data() + 3000, len - 3000}};
  FaultyIO io;
  io.OnlyPaths(path);
  ASSERT_EQ(AIOMgr_Queue(h, w, 3, true, 333, len, 0, nullptr, nullptr), 0u);
  for (const auto &r : io.Records()) {
    if (r.op == IoOp::kRead || r.op == IoOp::kWrite) {
      EXPECT_LE(r.length, 1048576u);
      EXPECT_EQ(r.offset % 512, 0u);
    }
  }
  EXPECT_EQ(io.Records(IoOp::kRead).size(), 2u);  // the two partial sectors only
  std::string expect = before;
  expect.replace(333, len, data);
  EXPECT_EQ(TempDir::Read(path), expect);

  std::string back(len, '\0');
  // Read back through entries split at 12345, which is not a sector boundary.
  IOVEntry r[2] = {{back.data(), 12345}, {back.data() + 12345, len - 12345}};
  ASSERT_EQ(AIOMgr_Queue(h, r, 2, false, 333, len, 0, nullptr, nullptr), 0u);
  EXPECT_EQ(back, data);
}

TEST_F(AIOMgr, UnbufFailedPreReadStopsTheWrite) {
  std::string path = dir_.Write("f", Pattern(2048));
  AIOMgrHandle *h = Open(path, "Unbuf");
  ASSERT_NE(h, nullptr);
  FaultyIO io;
  io.OnlyPaths(path);
  io.FailAt(IoOp::kRead, 1, EIO);
  LogCapture cap;
  Completion done;
  char data[10] = {};
  IOVEntry e{data, 10};
  // 10 bytes at 5 need sector 0 read first; that read fails, so nothing is written and the
  // callback gets the error with 0 bytes.
  AIOMgr_Queue(h, &e, 1, true, 5, 10, 0, &Completion::Done, &done);
  EXPECT_EQ(done.result, AIOMgr_MakeError(2, plat::kErrIoDevice));
  EXPECT_EQ(done.bytes, 0u);
  EXPECT_TRUE(cap.Contains("UnbufAIOMgrRWvPadded: FileIO_Read failed: 2"));
  EXPECT_TRUE(io.Records(IoOp::kWrite).empty());
  EXPECT_EQ(TempDir::Read(path), Pattern(2048));
}

// "UnbufSAN": busy devices.

TEST_F(AIOMgr, UnbufSANRetriesBusyFiveTimesThenStops) {
  std::string path = dir_.Write("lun", std::string(8192, '\0'));
  AIOMgrHandle *h = Open(path, "UnbufSAN");
  ASSERT_NE(h, nullptr);
  Aligned buf(4096, 0x11);
  RecordedSleeps sleeps;
  FaultyIO io;
  io.OnlyPaths(path);
  io.FailAll(IoOp::kWrite, EBUSY);
  // Every write busy: five attempts, five 50-unit pauses, then 0xAA02.
  EXPECT_EQ(Write(h, buf.p, 4096, 0), 0xAA02u);
  EXPECT_EQ(io.Records(IoOp::kWrite).size(), 5u);
  EXPECT_EQ(sleeps.Pauses(), std::vector<uint32_t>(5, 50));
  // The handle no longer retries busy failures...
  io.ClearRecords();
  sleeps.Clear();
  // After giving up, the next busy failure on this handle is returned at once, with one attempt
  // and no pause.
  EXPECT_EQ(Write(h, buf.p, 4096, 0), 0xAA02u);
  EXPECT_EQ(io.Records(IoOp::kWrite).size(), 1u);
  EXPECT_TRUE(sleeps.Pauses().empty());
  // ...until a transfer gets through; other errors are never retried.
  FaultyIO quiet;
  // A fresh FaultyIO with no faults; one successful write turns retrying back on for the handle.
  quiet.OnlyPaths(path);
  EXPECT_EQ(Write(h, buf.p, 4096, 0), 0u);
  quiet.FailAt(IoOp::kWrite, 1, EBUSY);
  EXPECT_EQ(Write(h, buf.p, 4096, 0), 0u);
  EXPECT_EQ(sleeps.Pauses().size(), 1u);
  quiet.FailAt(IoOp::kWrite, 1, EIO);
  EXPECT_EQ(Write(h, buf.p, 4096, 0), AIOMgr_MakeError(2, plat::kErrIoDevice));
  EXPECT_EQ(sleeps.Pauses().size(), 1u);
}

TEST_F(AIOMgr, UnbufSANRetryRewritesAtTheRequestsOffset) {
  std::string path = dir_.Write("lun", std::string(16384, '\0'));
  AIOMgrHandle *h = Open(path, "UnbufSAN");
  ASSERT_NE(h, nullptr);
  Aligned buf(4096);
  // Each sector gets its own byte value, 1 to 8, so a sector written to the wrong place would
  // show.
  for (size_t i = 0; i < 4096; i++) buf.p[i] = static_cast<uint8_t>(i / 512 + 1);
  RecordedSleeps sleeps;
  FaultyIO io;
  io.OnlyPaths(path);
  io.ShortAt(IoOp::kWrite, 1, 1024);  // two sectors get through...
  io.FailAt(IoOp::kWrite, 2, EBUSY);  // ...then the device is busy
  // The short write moves 1024 bytes, the next call at 9216 is busy, and the retry rewrites all
  // 4096 bytes from 8192.
  ASSERT_EQ(Write(h, buf.p, 4096, 8192), 0u);
  auto writes = io.Records(IoOp::kWrite);
  ASSERT_EQ(writes.size(), 3u);
  EXPECT_EQ(writes[0].offset, 8192u);
  EXPECT_EQ(writes[1].offset, 8192u + 1024);
  EXPECT_EQ(writes[2].offset, 8192u);  // the repeat starts over at the request
  std::string after = TempDir::Read(path);
  EXPECT_EQ(after.substr(0, 8192), std::string(8192, '\0'));
  EXPECT_EQ(after.substr(8192, 4096), buf.str());
  EXPECT_EQ(after.substr(12288), std::string(4096, '\0'));
}

}  // namespace
