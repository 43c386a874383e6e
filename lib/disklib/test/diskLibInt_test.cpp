/*
 * Covers the disk library's shared internals. These are the global option block and its reset, the
 * mapping between create-type and adapter-type names and numbers, the per-type property queries,
 * and the shared read-only zero buffer with the I/O vectors built over it. It also covers
 * completion-token setup and progress reporting. DiskLib_InitOptions restores gDiskLibOptions and
 * the no-access-extent flag, so state one test changes does not outlive that reset. Name-to-number
 * conversions return heap strings the caller frees, and return null or an "unknown" value outside
 * the valid range. The progress object counts bytes but reports in 512-byte sectors at intervals
 * of about a thousandth of the total.
 */
#include "lib/disklib/diskLibInt.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "lib/disklib/progress.h"
#include "test/support/logcapture.h"

namespace {

// Pins the default of each option the other tests rely on, for example that a fresh disk without a
// chosen cipher uses "AES-128".
TEST(DiskLibOptionsTest, DefaultsAndReset) {
  DiskLib_InitOptions();
  EXPECT_EQ(gDiskLibOptions.flatFillChunk, 128u);
  EXPECT_EQ(gDiskLibOptions.splitFlatSize, 0x3ffe00u);
  EXPECT_STREQ(gDiskLibOptions.bufferedIOManager, "Simple");
  EXPECT_STREQ(gDiskLibOptions.unbufferedIOManager, "Unbuf");
  EXPECT_STREQ(gDiskLibOptions.tempSuffix, ".dfgshkgrw-tmp");
  EXPECT_EQ(gDiskLibOptions.useFileLocking, 1);
  EXPECT_EQ(gDiskLibOptions.dataCacheMaxSize, 2048u);
  EXPECT_EQ(gDiskLibOptions.gtPolicyMode1[2], 1000u);
  EXPECT_STREQ(gDiskLibOptions.defaultCipher, "AES-128");

  // Changes one option and the no-access-extent flag, then checks that a single
  // DiskLib_InitOptions call puts both back.
  gDiskLibOptions.flatFillChunk = 7;
  DiskLib_SetAllowNoAccessExtents(true);
  EXPECT_TRUE(DiskLib_AllowNoAccessExtents());
  DiskLib_InitOptions();
  EXPECT_EQ(gDiskLibOptions.flatFillChunk, 128u);
  EXPECT_FALSE(DiskLib_AllowNoAccessExtents());
}

TEST(DiskLibTypesTest, CreateTypeNames) {
  struct Case {
    const char *name;
    uint32_t type;
  };
  // Matching ignores case: "MonolithicSparse", "monolithicflat" and "TWOGBMAXEXTENTSPARSE" all
  // resolve. The numbers run from 1 to 13 with no gaps.
  const Case cases[] = {
      {"custom", 1},          {"MonolithicSparse", 2}, {"monolithicflat", 3},
      {"legacySparse", 4},    {"legacyPlain", 5},      {"legacySafeRaw", 6},
      {"TWOGBMAXEXTENTSPARSE", 7}, {"twoGbMaxExtentFlat", 8}, {"fullDevice", 9},
      {"partitionedDevice", 10}, {"rvfs", 11},         {"rvfsSparse", 12},
      {"rvfsLegacy", 13},
  };
  for (const Case &c : cases) EXPECT_EQ(DiskLib_CreateTypeFromString(c.name), c.type) << c.name;

  // Unknown, empty and null names all give DISKLIB_CREATETYPE_UNKNOWN. Only the non-empty name is
  // checked for a log line naming it in quotes.
  rvxtest::LogCapture log;
  EXPECT_EQ(DiskLib_CreateTypeFromString("fooType"), DISKLIB_CREATETYPE_UNKNOWN);
  EXPECT_EQ(DiskLib_CreateTypeFromString(""), DISKLIB_CREATETYPE_UNKNOWN);
  EXPECT_EQ(DiskLib_CreateTypeFromString(nullptr), DISKLIB_CREATETYPE_UNKNOWN);
  EXPECT_TRUE(log.Contains("DISKLIB-LIB   : Unknown type of disk 'fooType'"));

  // Round trip over every valid type. DiskLib_CreateTypeToString returns a malloc'd copy the
  // caller must free, and 0 and kDiskLibNumCreateTypes are just outside the valid range.
  for (uint32_t t = 1; t < kDiskLibNumCreateTypes; t++) {
    char *name = DiskLib_CreateTypeToString(t);
    ASSERT_NE(name, nullptr);
    EXPECT_EQ(DiskLib_CreateTypeFromString(name), t);
    free(name);
  }
  EXPECT_EQ(DiskLib_CreateTypeToString(0), nullptr);
  EXPECT_EQ(DiskLib_CreateTypeToString(kDiskLibNumCreateTypes), nullptr);
}

// An unknown type such as 999 answers false to both flag queries and has no info record, so
// callers must check DiskLib_CreateTypeInfo for null. Device types don't own extent files, while
// split flat disks do.
TEST(DiskLibTypesTest, CreateTypeFlags) {
  EXPECT_TRUE(DiskLib_CreateTypeFlags(DISKLIB_CREATETYPE_MONOLITHIC_SPARSE));
  EXPECT_TRUE(DiskLib_CreateTypeFlags(DISKLIB_CREATETYPE_LEGACY_SPARSE));
  EXPECT_FALSE(DiskLib_CreateTypeFlags(DISKLIB_CREATETYPE_RVFS_SPARSE));
  EXPECT_FALSE(DiskLib_CreateTypeFlags(DISKLIB_CREATETYPE_CUSTOM));
  EXPECT_TRUE(DiskLib_CreateTypeFlag14(DISKLIB_CREATETYPE_LEGACY_PLAIN));
  EXPECT_TRUE(DiskLib_CreateTypeFlag14(DISKLIB_CREATETYPE_LEGACY_SAFE_RAW));
  EXPECT_FALSE(DiskLib_CreateTypeFlag14(DISKLIB_CREATETYPE_MONOLITHIC_FLAT));
  EXPECT_FALSE(DiskLib_CreateTypeFlags(999));
  EXPECT_FALSE(DiskLib_CreateTypeFlag14(999));
  EXPECT_EQ(DiskLib_CreateTypeInfo(999), nullptr);
  EXPECT_TRUE(DiskLib_CreateTypeInfo(DISKLIB_CREATETYPE_FULL_DEVICE)->isDevice);
  EXPECT_FALSE(DiskLib_CreateTypeInfo(DISKLIB_CREATETYPE_CUSTOM)->isDevice);
  EXPECT_FALSE(DiskLib_CreateTypeInfo(DISKLIB_CREATETYPE_FULL_DEVICE)->ownsExtentFiles);
  EXPECT_TRUE(DiskLib_CreateTypeInfo(DISKLIB_CREATETYPE_TWOGB_FLAT)->ownsExtentFiles);
}

// Adapter numbers run from 1 to 4 and convert back and forth. An unknown name returns 0 and is
// logged by name, and 0 and 5 have no string.
TEST(DiskLibTypesTest, AdapterNames) {
  EXPECT_EQ(DiskLib_AdapterTypeFromString("ide"), 1u);
  EXPECT_EQ(DiskLib_AdapterTypeFromString("BusLogic"), 2u);
  EXPECT_EQ(DiskLib_AdapterTypeFromString("LsiLogic"), 3u);
  EXPECT_EQ(DiskLib_AdapterTypeFromString("legacyyol"), 4u);
  rvxtest::LogCapture log;
  EXPECT_EQ(DiskLib_AdapterTypeFromString("pvscsi"), 0u);
  EXPECT_TRUE(log.Contains("pvscsi"));
  for (uint32_t a = 1; a <= 4; a++) {
    char *name = DiskLib_AdapterTypeToString(a);
    ASSERT_NE(name, nullptr);
    EXPECT_EQ(DiskLib_AdapterTypeFromString(name), a);
    free(name);
  }
  EXPECT_EQ(DiskLib_AdapterTypeToString(0), nullptr);
  EXPECT_EQ(DiskLib_AdapterTypeToString(5), nullptr);
}

// A second init must keep the same buffer, so callers may hold the pointer. The buffer is
// page-aligned at 4096 bytes.
TEST(DiskLibZeroTest, ZeroBufferIsSharedAlignedZeroAndReadOnly) {
  DiskLibInt_InitZeroBuffer();
  const void *z = DiskLibInt_ZeroBuffer();
  DiskLibInt_InitZeroBuffer();
  EXPECT_EQ(DiskLibInt_ZeroBuffer(), z);
  EXPECT_EQ(reinterpret_cast<uintptr_t>(z) % 4096, 0u);
  const auto *bytes = static_cast<const uint8_t *>(z);
  // Since 4093 does not divide 4096, this stride lands at a different offset in each page. The
  // final byte is checked separately.
  for (uint32_t i = 0; i < kDiskLibZeroBufferSize; i += 4093) EXPECT_EQ(bytes[i], 0) << i;
  EXPECT_EQ(bytes[kDiskLibZeroBufferSize - 1], 0);
}

// The zero buffer is shared by every zero-fill I/O, so it must be mapped read-only. A write has to
// kill the death-test child process and not corrupt the buffer silently.
TEST(DiskLibZeroTest, ZeroBufferFaultsOnWrite) {
  EXPECT_DEATH(
      {
        auto *p = static_cast<volatile uint8_t *>(const_cast<void *>(DiskLibInt_ZeroBuffer()));
        p[0] = 1;
      },
      "");
}

// One case: the byte count asked for and the entry lengths expected, in order.
struct ZeroIovCase {
  uint64_t numBytes;
  std::vector<uint32_t> lengths;
};

// Entries are at most one zero-buffer in length, and the remainder comes first. For example, 3z +
// 4096 bytes gives {4096, z, z, z}, and z + 1 gives {1, z}. Zero bytes gives no entries.
TEST(DiskLibZeroTest, ZeroIovEntries) {
  const uint32_t z = kDiskLibZeroBufferSize;
  const ZeroIovCase cases[] = {
      {0, {}},
      {512, {512}},
      {z, {z}},
      {uint64_t{z} + 1, {1, z}},
      {3 * uint64_t{z} + 4096, {4096, z, z, z}},
  };
  for (const ZeroIovCase &c : cases) {
    // The vector starts with room for one entry, so every case with more entries needs an array of
    // its own.
    IOVector *v = IOV_Allocate(1);
    v->numBytes = c.numBytes;
    v->numSectors = c.numBytes / 512;
    DiskLibInt_ZeroIovInit(v);
    ASSERT_EQ(v->numEntries, c.lengths.size()) << c.numBytes;
    for (uint32_t i = 0; i < v->numEntries; i++) {
      EXPECT_EQ(v->entries[i].base, DiskLibInt_ZeroBuffer());
      EXPECT_EQ(v->entries[i].length, c.lengths[i]) << c.numBytes << " entry " << i;
    }
    // More entries than the vector had come in an array that it owns.
    if (c.lengths.size() > 1) {
      EXPECT_EQ(v->allocEntries, v->entries);
    }
    IOV_Free(v);
  }
}

// A second init on a vector that already owns an array must free it and build a new one. Here 5z
// bytes gives 5 entries.
TEST(DiskLibZeroTest, ZeroIovReplacesAnOwnedArray) {
  IOVector *v = IOV_Allocate(1);
  v->numBytes = 3 * uint64_t{kDiskLibZeroBufferSize};
  DiskLibInt_ZeroIovInit(v);
  IOVEntry *first = v->allocEntries;
  v->numBytes = 5 * uint64_t{kDiskLibZeroBufferSize};
  DiskLibInt_ZeroIovInit(v);  // the old array is freed (the sanitizer run checks)
  EXPECT_NE(v->allocEntries, nullptr);
  EXPECT_EQ(v->numEntries, 5u);
  (void)first;
  IOV_Free(v);
}

// Filling the token with 0xAB first means each checked field must have been written by
// DiskLib_ProgressInit and not just left at zero.
TEST(DiskLibTokenTest, ProgressInitClearsEverything) {
  CompletionToken token;
  memset(&token, 0xAB, sizeof token);
  int data = 0;
  auto done = [](void *, DiskLibError) {};
  DiskLib_ProgressInit(&token, done, &data, 4096);
  EXPECT_EQ(token.remaining, 4096u);
  EXPECT_EQ(token.status, DISKLIB_SUCCESS);
  EXPECT_EQ(token.data, &data);
  EXPECT_EQ(token.freeOnDone, 0);
  EXPECT_EQ(token.splitIO, 0);
  EXPECT_EQ(token.mergedIO, 0);
}

// Records each callback as a (done, total) pair and returns answer. Returning false is how a
// caller asks for cancellation.
struct ProgressLog {
  std::vector<std::pair<uint64_t, uint64_t>> calls;
  bool answer = true;
  static bool Fn(void *data, uint64_t done, uint64_t total) {
    auto *self = static_cast<ProgressLog *>(data);
    self->calls.emplace_back(done, total);
    return self->answer;
  }
};

// Updates are given in bytes and reported in sectors. The step is total/1000, so 10 for a total of
// 10000. Here 4 sectors stay quiet, 6 more reach 10 and report (10, 10000), and 9990 more reach
// the end and report (10000, 10000).
TEST(DiskLibProgressTest, CallsAboutEveryThousandthAndAtTheEnd) {
  ProgressLog log;
  DiskLibProgress *t = DiskLib_ProgressNew(10000, &ProgressLog::Fn, &log);
  EXPECT_EQ(t->step, 10u);
  DiskLib_ProgressUpdate(t, 4 * 512);  // below a step, no boundary crossed
  EXPECT_TRUE(log.calls.empty());
  DiskLib_ProgressUpdate(t, 6 * 512);  // done reaches 10: crossed a step
  ASSERT_EQ(log.calls.size(), 1u);
  EXPECT_EQ(log.calls[0], std::make_pair(uint64_t{10}, uint64_t{10000}));
  DiskLib_ProgressUpdate(t, 9990 * 512);
  EXPECT_EQ(log.calls.back(), std::make_pair(uint64_t{10000}, uint64_t{10000}));
  DiskLib_ProgressFree(t);

  // A total of 0 counts as 1; the first update finishes it.
  ProgressLog empty;
  // A total of 0 is raised to 1 so the step is never zero. The first sector then completes it with
  // a single call.
  t = DiskLib_ProgressNew(0, &ProgressLog::Fn, &empty);
  EXPECT_EQ(t->total, 1u);
  EXPECT_EQ(t->step, 1u);
  DiskLib_ProgressUpdate(t, 512);
  EXPECT_EQ(empty.calls.size(), 1u);
  DiskLib_ProgressFree(t);
}

// After the callback returns false the object stays cancelled. Further updates, even up to the
// total, call it no more. Null is accepted by both update and the cancel check.
TEST(DiskLibProgressTest, FalseAnswerCancelsAndStopsCalls) {
  ProgressLog log;
  log.answer = false;
  DiskLibProgress *t = DiskLib_ProgressNew(100, &ProgressLog::Fn, &log);
  EXPECT_FALSE(DiskLib_ProgressCancelled(t));
  DiskLib_ProgressUpdate(t, 512);
  EXPECT_TRUE(DiskLib_ProgressCancelled(t));
  DiskLib_ProgressUpdate(t, 512 * 99);
  EXPECT_EQ(log.calls.size(), 1u);
  DiskLib_ProgressFree(t);
  DiskLib_ProgressUpdate(nullptr, 512);
  EXPECT_FALSE(DiskLib_ProgressCancelled(nullptr));
}

}  // namespace
