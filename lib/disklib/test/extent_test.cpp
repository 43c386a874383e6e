/*
 * Tests the extent layer's shared pieces: completion tokens that count reported bytes and fire
 * their completion once, the operation table registered for each extent type, the default slots a
 * kind takes from kExtentOpsDefaults, and the rules for turning descriptor names into file paths
 * and back. Token tests call DiskLib_ProgressInit and DiskLib_Progress directly and read the calls
 * that Completions records. Default-slot tests build a small TestExtent whose getInfo can be made
 * to fail, so that defaults which call back into the extent can be checked for both outcomes.
 */
#include "lib/disklib/extent.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "lib/disklib/doNothing.h"
#include "lib/disklib/encryption.h"
#include "lib/disklib/extentRegistry.h"
#include "lib/disklib/linkInt.h"
#include "lib/disklib/test/extentTestUtil.h"
#include "lib/disklib/test/recordingLink.h"
#include "test/support/fatal.h"

namespace {

using disklibtest::Completions;

// The token counts down from 3 * 512 = 1536 bytes. Reports of 512 and then 1024 bring it to zero,
// so the completion runs exactly once, on the last report.
TEST(ExtentTokenTest, FiresOnceWhenEverythingIsReported) {
  Completions c;
  CompletionToken token;
  DiskLib_ProgressInit(&token, &Completions::Fn, &c, 3 * 512);
  DiskLib_Progress(&token, 512, DISKLIB_SUCCESS);
  DiskLib_Progress(&token, 1024, DISKLIB_SUCCESS);
  ASSERT_EQ(c.calls.size(), 1u);
  EXPECT_EQ(c.calls[0], DISKLIB_SUCCESS);
}

// A token made for zero bytes does not fire from DiskLib_ProgressInit. The completion waits for a
// report, even one of zero bytes.
TEST(ExtentTokenTest, ZeroAmountFiresOnlyWhenReported) {
  Completions c;
  CompletionToken token;
  DiskLib_ProgressInit(&token, &Completions::Fn, &c, 0);
  EXPECT_TRUE(c.calls.empty());
  DiskLib_Progress(&token, 0, DISKLIB_SUCCESS);
  EXPECT_EQ(c.calls.size(), 1u);
}

// Each one-byte report takes the token from 3 toward 0. The stored status follows the latest
// failing report, so PERMISSIONS is replaced by OUTOFRANGE, while a success does not clear a
// failure.
TEST(ExtentTokenTest, LastFailureWins) {
  Completions c;
  CompletionToken token;
  DiskLib_ProgressInit(&token, &Completions::Fn, &c, 3);
  DiskLib_Progress(&token, 1, DISKLIB_PERMISSIONS);
  DiskLib_Progress(&token, 1, DISKLIB_OUTOFRANGE);
  DiskLib_Progress(&token, 1, DISKLIB_SUCCESS);  // a later success keeps the failure
  ASSERT_EQ(c.calls.size(), 1u);
  EXPECT_EQ(c.calls[0], DISKLIB_OUTOFRANGE);
}

// Tokens from LinkInt_NewCompletion come with freeOnDone set and a success status. The final
// report both runs the completion and frees the token, so the token must not be touched after that
// report.
TEST(ExtentTokenTest, LinkTokensFreeThemselves) {
  Completions c;
  CompletionToken *token = LinkInt_NewCompletion(&Completions::Fn, &c, 2);
  EXPECT_EQ(token->freeOnDone, 1);
  EXPECT_EQ(token->status, DISKLIB_SUCCESS);
  DiskLib_Progress(token, 1, DISKLIB_SUCCESS);
  DiskLib_Progress(token, 1, DISKLIB_NOIO);  // freed here (the sanitizer run checks)
  ASSERT_EQ(c.calls.size(), 1u);
  EXPECT_EQ(c.calls[0], DISKLIB_NOIO);
  // Without a completion the token still frees itself.
  DiskLib_Progress(LinkInt_NewCompletion(nullptr, nullptr, 1), 1, DISKLIB_SUCCESS);
}

// Reporting 1024 bytes against 512 remaining stops the process with an assertion from the default
// extent code, instead of letting the count go below zero.
TEST(ExtentTokenTest, ReportingMoreThanRemainsIsAFault) {
  CompletionToken token;
  DiskLib_ProgressInit(&token, nullptr, nullptr, 512);
  EXPECT_FATAL(DiskLib_Progress(&token, 1024, DISKLIB_SUCCESS), "ASSERT lib/disklib/extentDefault");
}

// An I/O record made with DiskLinkNewSyncToken carries its byte count, and freeing it reports
// those bytes with a status taken from the manager's result. In the cases, a system-kind result
// maps to FILENOTFOUND. Both an end-of-file result and a success that moved only 1024 of 4096
// bytes map to the same IOMGR end-of-file error.
TEST(ExtentTokenTest, TransferRecordsReportTheirBytesOnce) {
  struct Case {
    const char *name;
    uint64_t managerBytes;
    AIOMgrResult result;
    DiskLibError want;
  };
  const Case cases[] = {
      {"whole transfer", 4096, AIOMGR_KIND_SUCCESS, DISKLIB_SUCCESS},
      {"failed transfer", 4096, (2u << 8) | AIOMGR_KIND_SYSTEM, DISKLIB_FILENOTFOUND},
      {"short transfer", 1024, AIOMGR_KIND_SUCCESS, DISKLIB_IOMGR | (AIOMGR_KIND_EOF << 8)},
      {"end of file", 4096, AIOMGR_KIND_EOF, DISKLIB_IOMGR | (AIOMGR_KIND_EOF << 8)},
  };
  // Each case uses a fresh recorder and token, so the single expected call belongs to that case
  // alone.
  for (const Case &k : cases) {
    Completions c;
    CompletionToken token;
    DiskLib_ProgressInit(&token, &Completions::Fn, &c, 4096);
    ExtentIORecord *record = DiskLinkNewSyncToken(&token, 4096);
    EXPECT_EQ(record->bytes, 4096u);
    DiskLinkFreeSyncToken(record, 0, k.managerBytes, k.result);
    ASSERT_EQ(c.calls.size(), 1u) << k.name;
    EXPECT_EQ(c.calls[0], k.want) << k.name;
  }
}

// Each listed type must have a table with the given name, and type 7 is not listed. The legacy
// rvfs type and type 11 have no table, and asking ExtentRegistry_Ops for either stops with
// NOT_REACHED from the registry header. Callers therefore check ExtentRegistry_HasOps first.
TEST(ExtentTableTest, EveryTypeHasItsTable) {
  struct Case {
    uint32_t type;
    const char *name;
  };
  const Case cases[] = {{0, "sparse"},    {1, "flat"}, {2, "Zero"},   {3, "rvfs"},
                        {4, "vpcSparse"}, {5, "nbd"},  {6, "vpcFlat"}, {8, "rvfs"},
                        {9, "blklst"},    {10, "v2i"}};
  for (const Case &c : cases) {
    ASSERT_TRUE(ExtentRegistry_HasOps(c.type));
    EXPECT_STREQ(ExtentRegistry_Ops(c.type)->name, c.name);
  }
  EXPECT_FALSE(ExtentRegistry_HasOps(EXTENT_TYPE_LEGACYRVFS));
  EXPECT_FALSE(ExtentRegistry_HasOps(11));
  EXPECT_FATAL(ExtentRegistry_Ops(EXTENT_TYPE_LEGACYRVFS), "NOT_REACHED lib/disklib/extentRegistry.h");
  EXPECT_FATAL(ExtentRegistry_Ops(11), "NOT_REACHED lib/disklib/extentRegistry.h");
}

// The two rvfs types get separate tables that match byte for byte after their leading
// pointer-sized field. Their open and validateCreateParams both return NOTSUPPORTED, and open
// leaves the out-pointer null.
TEST(ExtentTableTest, RvfsTablesAreTheSame) {
  const ExtentOps *a = ExtentRegistry_Ops(EXTENT_TYPE_RVFS);
  const ExtentOps *b = ExtentRegistry_Ops(EXTENT_TYPE_RVFSSPARSE);
  EXPECT_NE(a, b);
  EXPECT_EQ(memcmp(reinterpret_cast<const char *>(a) + sizeof(const char *),
                   reinterpret_cast<const char *>(b) + sizeof(const char *),
                   sizeof(ExtentOps) - sizeof(const char *)),
            0);
  Extent *e = nullptr;
  EXPECT_EQ(a->open(0, EXTENT_ACCESS_RW, "\"x\" 0", ".", 0, 1, nullptr, &e), DISKLIB_NOTSUPPORTED);
  EXPECT_EQ(e, nullptr);
  EXPECT_EQ(a->validateCreateParams(nullptr), DISKLIB_NOTSUPPORTED);
  EXPECT_EQ(a->close, nullptr);  // nothing ever opens
}

// Which slots a kind takes from the defaults: D = the default, O = its own,
// N = empty.
struct SlotPlan {
  const char *name;
  uint32_t type;
  const char *slots;  // 25 letters, slot 0 first
};

// Each plan gives one letter per slot, starting from open. D means the slot must equal the
// default's pointer, N means it must be null, and O means it must be non-null and differ from the
// default. The digit ruler above the plans lines the letters up with slot indexes.
TEST(ExtentTableTest, KindsTakeTheSharedDefaults) {
  const SlotPlan plans[] = {
      //                       0123456789012345678901234
      {"flat", EXTENT_TYPE_FLAT, "OODOOOOOODOODDDDDDDDDOODD"},
      {"Zero", EXTENT_TYPE_ZERO, "OODODDDODDODDDDDDDDDDDDDD"},
      {"rvfs", EXTENT_TYPE_RVFS, "ONNNODDNDDNNDDDDDDDDDNDNN"},
  };
  // The slots are read as an array of 25 pointers starting at the open field, both in
  // kExtentOpsDefaults and in each kind's table, so index i names the same slot in both.
  const auto *defaults = reinterpret_cast<void *const *>(&kExtentOpsDefaults.open);
  for (const SlotPlan &p : plans) {
    const auto *slots = reinterpret_cast<void *const *>(&ExtentRegistry_Ops(p.type)->open);
    for (int i = 0; i < 25; i++) {
      switch (p.slots[i]) {
        case 'D': EXPECT_EQ(slots[i], defaults[i]) << p.name << " slot " << i; break;
        case 'N': EXPECT_EQ(slots[i], nullptr) << p.name << " slot " << i; break;
        default:
          EXPECT_NE(slots[i], nullptr) << p.name << " slot " << i;
          EXPECT_NE(slots[i], defaults[i]) << p.name << " slot " << i;
      }
    }
  }
}

// A small kind for the defaults that call back into the extent.
struct TestExtent : Extent {
  uint64_t capacity;
  // When this holds a failure, TestExtentGetInfo returns it instead of an info, which tests how
  // the defaults react when getInfo fails.
  DiskLibError infoError;
};

// Fills a new info with the capacity and a heap-allocated name, or returns infoError unchanged
// when it is a failure.
DiskLibError TestExtentGetInfo(Extent *e, ExtentInfo **out) {
  auto *t = static_cast<TestExtent *>(e);
  if (DiskLib_IsFailure(t->infoError)) return t->infoError;
  ExtentInfo *info = ExtentInt_NewInfo();
  info->capacity = t->capacity;
  info->fileName = strdup("x");
  *out = info;
  return DISKLIB_SUCCESS;
}

// Copies every default slot and replaces only the name and getInfo, so every other slot under test
// is the shared default.
constexpr ExtentOps TestOps() {
  ExtentOps ops = kExtentOpsDefaults;
  ops.name = "test";
  ops.getInfo = &TestExtentGetInfo;
  return ops;
}
constexpr ExtentOps kTestOps = TestOps();

// ExtentInt_New links the new extent into its own record: upper points at that record,
// record.extent points back at the extent, layer is kExtentLayer, and size is the full derived
// size. The defaults give trivial answers: the size always fits, the description is empty,
// fragmentation and allocated sectors are zero, poll has nothing pending, and setIoMode succeeds.
TEST(ExtentDefaultsTest, SimpleDefaults) {
  TestExtent *e = ExtentInt_New<TestExtent>(&kTestOps);
  EXPECT_EQ(e->layer, kExtentLayer);
  EXPECT_EQ(e->size, sizeof(TestExtent));
  EXPECT_EQ(e->upper, &e->record);
  EXPECT_EQ(e->record.extent, e);

  bool fits = false;
  kTestOps.checkSize(nullptr, nullptr, &fits);
  EXPECT_TRUE(fits);
  char *empty = kTestOps.describeFile(e);
  EXPECT_STREQ(empty, "");
  free(empty);
  uint32_t a = 7, b = 7;
  EXPECT_EQ(kTestOps.fragmentation(e, &a, &b), DISKLIB_SUCCESS);
  EXPECT_EQ(a, 0u);
  EXPECT_EQ(b, 0u);
  uint64_t sectors = 99;
  EXPECT_TRUE(kTestOps.allocatedSectors(0, e, &sectors));
  EXPECT_EQ(sectors, 0u);
  EXPECT_FALSE(kTestOps.poll(e));
  EXPECT_EQ(kTestOps.setIoMode(e, 1), DISKLIB_SUCCESS);
  uint64_t meta = 5;
  EXPECT_EQ(kTestOps.countAllocated(e, 128, nullptr, &meta), DISKLIB_SUCCESS);
  EXPECT_EQ(meta, 5u);  // left untouched
  ExtentInt_Delete<TestExtent>(e);
}

// The default defragment and shrink ask getInfo for the capacity of 2048 sectors and report 2048 *
// 512 bytes to the token in one step. The completion has therefore run before DISKLIB_ASYNC is
// returned.
TEST(ExtentDefaultsTest, DefragmentAndShrinkReportTheCapacityAtOnce) {
  TestExtent *e = ExtentInt_New<TestExtent>(&kTestOps);
  e->capacity = 2048;
  Completions c;
  CompletionToken token;
  DiskLib_ProgressInit(&token, &Completions::Fn, &c, 2048 * 512);
  EXPECT_EQ(kTestOps.defragment(e, &token, nullptr), DISKLIB_ASYNC);
  ASSERT_EQ(c.calls.size(), 1u);
  EXPECT_EQ(c.calls[0], DISKLIB_SUCCESS);

  DiskLib_ProgressInit(&token, &Completions::Fn, &c, 2048 * 512);
  EXPECT_EQ(kTestOps.shrink(e, &token, nullptr, 1, nullptr), DISKLIB_ASYNC);
  EXPECT_EQ(c.calls.size(), 2u);

  // A failing GetInfo reports nothing but its error.
  e->infoError = DISKLIB_NOIO;
  // The token is set for zero bytes, so reporting only the error, with no bytes, still finishes
  // it.
  DiskLib_ProgressInit(&token, &Completions::Fn, &c, 0);
  EXPECT_EQ(kTestOps.defragment(e, &token, nullptr), DISKLIB_ASYNC);
  ASSERT_EQ(c.calls.size(), 3u);
  EXPECT_EQ(c.calls[2], DISKLIB_NOIO);
  ExtentInt_Delete<TestExtent>(e);
}

// For a kind that keeps these default slots, each one stops the process with NOT_REACHED from
// doNothing as soon as it is called.
TEST(ExtentDefaultsTest, NotReachedSlotsStopWithTheirLine) {
  TestExtent *e = ExtentInt_New<TestExtent>(&kTestOps);
  char *out = nullptr;
  ExtentLegacyInfo *legacy = nullptr;
  EXPECT_FATAL(kTestOps.describeWithType(nullptr, ".", &out), "NOT_REACHED lib/disklib/doNothing:");
  EXPECT_FATAL(kTestOps.metadataSectors(nullptr), "NOT_REACHED lib/disklib/doNothing:");
  EXPECT_FATAL(kTestOps.getLegacyInfo(e, &legacy), "NOT_REACHED lib/disklib/doNothing:");
  EXPECT_FATAL(kTestOps.setLegacyInfo(e, legacy), "NOT_REACHED lib/disklib/doNothing:");
  ExtentInt_Delete<TestExtent>(e);
}

// The default rwv hands the whole piece back to the link, marked as allocated, and RecordingLink
// keeps what the link received. The piece covers sectors 6 to 9, which is 4 * 512 = 2048 bytes,
// and the token is set for that amount.
TEST(ExtentDefaultsTest, PassPieceHandsTheWholePieceBackAsAllocated) {
  TestExtent *e = ExtentInt_New<TestExtent>(&kTestOps);
  std::vector<char> buf(4 * 512);
  IOVector piece;
  IOVEntry entry;
  IOV_InitSingle(&piece, &entry, 6, 4, 512, buf.data(), true);
  Completions c;
  CompletionToken token;
  DiskLib_ProgressInit(&token, &Completions::Fn, &c, piece.numBytes);
  disklibtest::RecordingLink link;
  auto *chain = reinterpret_cast<DiskChain *>(0x2000);  // only passed on
  EXPECT_EQ(kTestOps.rwv(e, link.link(), chain, &piece, &token, nullptr), DISKLIB_ASYNC);
  ASSERT_EQ(disklibtest::RecordingLink::Pieces().size(), 1u);
  const disklibtest::HandedBack &h = disklibtest::RecordingLink::Pieces()[0];
  EXPECT_EQ(h.link, link.link());
  EXPECT_EQ(h.chain, chain);
  EXPECT_EQ(h.extent, e);
  EXPECT_EQ(h.startSector, 6u);
  EXPECT_EQ(h.numSectors, 4u);
  EXPECT_EQ(h.state, EXTENT_GRAIN_ALLOCATED);
  // The chain frees what it is handed: a copy, never the caller's piece.
  EXPECT_NE(h.piece, &piece);
  // The caller's piece still reads 4 sectors afterwards, so handing on the copy left it unchanged.
  EXPECT_EQ(piece.numSectors, 4u);
  EXPECT_EQ(c.calls.size(), 1u);
  ExtentInt_Delete<TestExtent>(e);
}

struct NameCase {
  const char *name;
  const char *folder;
  DiskLibOpenFlags flags;
  DiskLibError want;
  const char *path;  // when accepted
};

// Names are resolved against the descriptor's folder: backslashes become slashes, an empty folder
// leaves the name as given, and a name that merely starts with two dots is allowed. Absolute
// names, drive letters, device paths, any step up out of the folder, and a relative name that
// reaches /dev from the root folder are refused with PERMISSIONS. An empty name gives INVAL. With
// DISKLIB_OPEN_ANY_EXTENT_PATH, absolute names pass unchanged and relative ones are joined without
// removing the parent step.
TEST(ExtentNameTest, ExtentFilesStayBesideTheDescriptor) {
  const DiskLibOpenFlags any = DISKLIB_OPEN_ANY_EXTENT_PATH;
  const NameCase cases[] = {
      {"disk-flat.vmdk", "/vms", 0, DISKLIB_SUCCESS, "/vms/disk-flat.vmdk"},
      {"sub/disk.vmdk", "/vms", 0, DISKLIB_SUCCESS, "/vms/sub/disk.vmdk"},
      {"sub\\disk.vmdk", "/vms", 0, DISKLIB_SUCCESS, "/vms/sub/disk.vmdk"},
      {"disk.vmdk", "", 0, DISKLIB_SUCCESS, "disk.vmdk"},
      {"disk.vmdk", ".", 0, DISKLIB_SUCCESS, "./disk.vmdk"},
      {"..foo.vmdk", "/vms", 0, DISKLIB_SUCCESS, "/vms/..foo.vmdk"},
      {"/etc/shadow", "/vms", 0, DISKLIB_PERMISSIONS, nullptr},
      {"\\etc\\shadow", "/vms", 0, DISKLIB_PERMISSIONS, nullptr},
      {"C:\\vms\\disk.vmdk", "/vms", 0, DISKLIB_PERMISSIONS, nullptr},
      {"../other/disk.vmdk", "/vms", 0, DISKLIB_PERMISSIONS, nullptr},
      {"sub/../../x", "/vms", 0, DISKLIB_PERMISSIONS, nullptr},
      {"..\\x", "/vms", 0, DISKLIB_PERMISSIONS, nullptr},
      {"..", "/vms", 0, DISKLIB_PERMISSIONS, nullptr},
      {"/dev/sda", "/vms", 0, DISKLIB_PERMISSIONS, nullptr},
      {"\\\\.\\PhysicalDrive0", "/vms", 0, DISKLIB_PERMISSIONS, nullptr},
      {"dev/sda", "/", 0, DISKLIB_PERMISSIONS, nullptr},
      {"", "/vms", 0, DISKLIB_INVAL, nullptr},
      {"/etc/shadow", "/vms", any, DISKLIB_SUCCESS, "/etc/shadow"},
      {"../other/disk.vmdk", "/vms", any, DISKLIB_SUCCESS, "/vms/../other/disk.vmdk"},
      {"/dev/sda", "/vms", any, DISKLIB_SUCCESS, "/dev/sda"},
      {"\\\\.\\PhysicalDrive0", "/vms", any, DISKLIB_SUCCESS, "\\\\.\\PhysicalDrive0"},
  };
  for (const NameCase &c : cases) {
    char *path = nullptr;
    DiskLibError error = ExtentInt_ResolveFileName(c.name, c.folder, c.flags, &path);
    EXPECT_EQ(error, c.want) << c.name;
    // Only accepted cases carry an expected path. A refused case's output is freed without being
    // checked, and free(nullptr) does nothing.
    if (c.path != nullptr && path != nullptr) {
      EXPECT_STREQ(path, c.path) << c.name;
    }
    free(path);
  }
}

// A describable name is nonempty, at most 259 characters long, and holds no double quote, line
// feed or carriage return. Descriptor lines hold names inside quotes on a single line, and any of
// those characters would end the name or the line early.
TEST(ExtentNameTest, DescribableNames) {
  EXPECT_TRUE(ExtentInt_IsDescribableName("disk-flat.vmdk"));
  EXPECT_TRUE(ExtentInt_IsDescribableName(std::string(259, 'a').c_str()));
  EXPECT_FALSE(ExtentInt_IsDescribableName(std::string(260, 'a').c_str()));
  EXPECT_FALSE(ExtentInt_IsDescribableName(""));
  EXPECT_FALSE(ExtentInt_IsDescribableName(nullptr));
  EXPECT_FALSE(ExtentInt_IsDescribableName("a\"b"));
  EXPECT_FALSE(ExtentInt_IsDescribableName("a\nRW 1 FLAT \"/etc/shadow\" 0"));
  EXPECT_FALSE(ExtentInt_IsDescribableName("a\rb"));
}

// Only a file directly inside the folder loses the folder part. A file in a subfolder or elsewhere
// keeps its full path, and with an empty folder the name is returned as given.
TEST(ExtentNameTest, NamesInTheDescriptorsFolderLoseTheFolder) {
  struct Case {
    const char *file;
    const char *folder;
    const char *want;
  };
  const Case cases[] = {
      {"/vms/a-flat.vmdk", "/vms", "a-flat.vmdk"},
      {"/vms/sub/a-flat.vmdk", "/vms", "/vms/sub/a-flat.vmdk"},
      {"/other/a-flat.vmdk", "/vms", "/other/a-flat.vmdk"},
      {"a-flat.vmdk", "", "a-flat.vmdk"},
  };
  for (const Case &c : cases) {
    char *name = ExtentInt_NameForDescriptor(c.file, c.folder);
    EXPECT_STREQ(name, c.want) << c.file;
    free(name);
  }
}

}  // namespace
