// Disk creation: names and extent lists, checks of the request, the new
// disk's identity, content IDs from random bytes, free space, creation that
// a crash at any write never leaves as a disk of another type, child disks,
// and deleting only a disk's own files.

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <filesystem>
#include <string>
#include <tuple>
#include <vector>

#include "lib/disklib/diskLibCreateInt.h"
#include "lib/disklib/diskLibFrame.h"
#include "lib/disklib/diskLibInfo.h"
#include "lib/disklib/test/chainTestUtil.h"
#include "lib/disklib/test/create_testutil.h"
#include "os/iofault.h"
#include "os/random.h"
#include "test/support/diskfixture.h"
#include "test/support/faultyio.h"
#include "test/support/logcapture.h"
#include "test/support/random.h"
#include "test/support/tempdir.h"
#include "test/support/testHooks.h"

namespace {

using chaintest::DescriptorValue;

using createtest::Take;

// Sorted names of every entry in dir, folders included. An empty result is how the tests show that
// a refused, failed or deleted disk left nothing behind.
std::vector<std::string> FolderNames(const std::string &dir) {
  std::vector<std::string> names;
  for (const auto &entry : std::filesystem::directory_iterator(dir)) {
    names.push_back(entry.path().filename().string());
  }
  std::sort(names.begin(), names.end());
  return names;
}

// ---------------------------------------------------------------------------
// Names

TEST(CreateNames, ExtentNames) {
  struct Case {
    const char *base;
    int index;
    const char *tag;
    const char *expected;
  };
  // The index is zero-based and printed one higher, with at least three digits (0 → 001, 999 →
  // 1000); -1 gives the tag with no number. The tag goes before the last dot of the final name
  // only, or at its end when that name has no dot.
  const Case cases[] = {
      {"/d/disk.vmdk", 0, "s", "/d/disk-s001.vmdk"},
      {"/d/disk.vmdk", 11, "f", "/d/disk-f012.vmdk"},
      {"/d/disk.vmdk", -1, "flat", "/d/disk-flat.vmdk"},
      // A dot in a folder name is no extension.
      {"/d.x/disk", -1, "flat", "/d.x/disk-flat"},
      {"C:\\d.x\\disk", 1, "s", "C:\\d.x\\disk-s002"},
      {"disk.tar.vmdk", -1, "pt", "disk.tar-pt.vmdk"},
      {"disk", 999, "s", "disk-s1000"},
  };
  for (const Case &c : cases) {
    EXPECT_EQ(Take(DiskLib_MakeExtentName(c.base, c.index, c.tag)), c.expected) << c.base;
  }
}

TEST(CreateNames, LegacyMemberNames) {
  struct Case {
    const char *base;
    uint32_t n;
    const char *expected;
  };
  // n = 0 returns the base unchanged. For n ≥ 1, "-" and n+1 in two digits go before the
  // extension. A trailing ".REDO" is kept, and the number goes before the extension ahead of it.
  const Case cases[] = {
      {"disk.dsk", 0, "disk.dsk"},
      {"disk.dsk", 1, "disk-02.dsk"},
      {"/vm/disk.dsk", 10, "/vm/disk-11.dsk"},
      {"disk.dsk.REDO", 1, "disk-02.dsk.REDO"},
      {"disk.REDO", 2, "disk-03.REDO"},
      {"/a.b/disk.REDO", 1, "/a.b/disk-02.REDO"},
      {"disk.dsk.redo", 1, "disk.dsk-02.redo"},  // the rule is for ".REDO" only
      {"/a.b/disk", 1, "/a.b/disk-02"},
  };
  for (const Case &c : cases) {
    EXPECT_EQ(Take(DiskLib_MakeLegacyMemberName(c.base, c.n)), c.expected) << c.base;
  }
}

TEST(CreateExtentLists, SplitMembersHoldTheRest) {
  struct Case {
    const char *name;
    uint64_t capacity;
    std::vector<uint64_t> sizes;
  };
  // These cases put a full split member at 0x3ff800 sectors. One sector more adds a 1-sector
  // second member, and the member lengths add up to the capacity.
  const Case cases[] = {
      {"one_full_member", 0x3ff800, {0x3ff800}},
      {"one_sector_more", 0x3ff801, {0x3ff800, 1}},
      {"small", 100, {100}},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    DiskLibExtentList sparse;
    // With true the members are named -sNNN and carry no embedded descriptor (descriptorSize 0),
    // unlike the single-file sparse extent checked below.
    DiskLib_MakeSparseExtents("/d/disk.vmdk", c.capacity, 128, true, &sparse);
    ASSERT_EQ(sparse.size(), c.sizes.size());
    for (uint32_t i = 0; i < sparse.size(); ++i) {
      EXPECT_EQ(sparse[i].length, c.sizes[i]);
      EXPECT_EQ(sparse[i].type, EXTENT_TYPE_SPARSE);
      EXPECT_EQ(sparse[i].sparse.descriptorSize, 0u);
      EXPECT_EQ(sparse[i].sparse.format, 1u);
    }
    EXPECT_STREQ(sparse[0].fileName, "/d/disk-s001.vmdk");

    DiskLibLegacySet set{};
    set.root = true;
    set.adapterType = 1;
    DiskLibExtentList legacy;
    // Legacy members split at the same length. Each records its index, the member count and the
    // whole disk's capacity, and the first keeps the base name.
    DiskLib_MakeLegacyExtents("/d/disk.dsk", c.capacity, set, &legacy);
    ASSERT_EQ(legacy.size(), c.sizes.size());
    for (uint32_t i = 0; i < legacy.size(); ++i) {
      EXPECT_EQ(legacy[i].length, c.sizes[i]);
      EXPECT_EQ(legacy[i].sparse.format, 2u);
      EXPECT_EQ(legacy[i].sparse.grainSize, 128u);
      EXPECT_EQ(legacy[i].sparse.legacy->diskNum, i);
      EXPECT_EQ(legacy[i].sparse.legacy->numDisks, legacy.size());
      EXPECT_EQ(legacy[i].sparse.legacy->capacity, c.capacity);
    }
    EXPECT_STREQ(legacy[0].fileName, "/d/disk.dsk");
  }
}

TEST(CreateExtentLists, FlatAndMonolithic) {
  DiskLibExtentList flat;
  // Flat members here hold 0x3ffe00 sectors, so 2 × 0x3ffe00 + 5 gives two full members and a
  // third of 5 sectors named f003.
  DiskLib_MakeSplitFlatExtents("/d/disk.vmdk", 0x3ffe00 * 2 + 5, true, &flat);
  ASSERT_EQ(flat.size(), 3u);
  EXPECT_STREQ(flat[2].fileName, "/d/disk-f003.vmdk");
  EXPECT_EQ(flat[2].length, 5u);
  EXPECT_EQ(flat[0].flat.allocate, 1);
  EXPECT_EQ(flat[0].flat.newFile, 1);

  DiskLibExtentList mono;
  // A single flat extent takes the -flat name, and its allocate flag follows the flag passed in.
  DiskLib_MakeMonolithicFlatExtent("/d/disk.vmdk", 77, false, &mono);
  ASSERT_EQ(mono.size(), 1u);
  EXPECT_STREQ(mono[0].fileName, "/d/disk-flat.vmdk");
  EXPECT_EQ(mono[0].flat.allocate, 0);

  DiskLibExtentList sparse;
  DiskLib_MakeSparseExtents("/d/disk.vmdk", 77, 64, false, &sparse);
  ASSERT_EQ(sparse.size(), 1u);
  EXPECT_STREQ(sparse[0].fileName, "/d/disk.vmdk");
  // A single sparse extent lives in the descriptor's own file and keeps 20 sectors for the
  // embedded descriptor.
  EXPECT_EQ(sparse[0].sparse.descriptorSize, 20u);
  EXPECT_EQ(sparse[0].sparse.grainSize, 64u);
}

// ---------------------------------------------------------------------------
// Requests

class CreateTest : public chaintest::StartedLibrary {
 protected:
  // Names are kept in a deque because push_back on a deque leaves earlier elements where they are,
  // so every p.fileName handed out stays valid. Defaults are adapter 1 and grain 128.
  DiskLibCreateParams Params(uint32_t type, const std::string &name, uint64_t capacity) {
    names_.push_back(dir_.File(name));
    DiskLibCreateParams p{};
    p.adapterType = 1;
    p.createType = type;
    p.fileName = names_.back().c_str();
    p.capacity = capacity;
    p.grainSize = 128;
    return p;
  }
  DiskLibInfo *Info(const std::string &path) {
    // Metadata-only open. Returns nullptr when the disk doesn't open; otherwise the caller frees
    // the result with DiskLib_FreeInfo.
    DiskLibHandle *h = Open(path, DISKLIB_OPEN_METADATA_ONLY);
    if (h == nullptr) return nullptr;
    DiskLibInfo *info = nullptr;
    EXPECT_EQ(DiskLib_GetInfo(h, &info), DISKLIB_SUCCESS);
    DiskLib_Close(h);
    return info;
  }
  std::string Key(const std::string &path, const char *key) {
    DiskLibHandle *h = Open(path, DISKLIB_OPEN_METADATA_ONLY);
    char *value = nullptr;
    EXPECT_EQ(DiskLib_DBGet(h, key, &value), DISKLIB_SUCCESS);
    DiskLib_Close(h);
    return Take(value);
  }
  std::deque<std::string> names_;
};

TEST_F(CreateTest, RefusedRequestsAreLogged) {
  rvxtest::LogCapture log;
  struct Case {
    const char *name;
    uint32_t type;
    uint32_t adapter;
    const char *line;
  };
  // 0 and 14 lie outside the create types, and 5, 6 and 13 are known but refused. Adapters 0 and 5
  // are out of range, and legacy type 4 is refused on adapter 3.
  const Case cases[] = {
      {"type_0", 0, 1, "DISKLIB-LIB   : Invalid create type (0)"},
      {"type_14", 14, 1, "DISKLIB-LIB   : Invalid create type (14)"},
      {"legacyPlain", 5, 1, "DISKLIB-LIB   : Unsupported create type (5)"},
      {"legacySafeRaw", 6, 1, "DISKLIB-LIB   : Unsupported create type (6)"},
      {"rvfsLegacy", 13, 1, "DISKLIB-LIB   : Unsupported create type (13)"},
      {"adapter_0", 3, 0, "DISKLIB-LIB   : Invalid adapter type (0)"},
      {"adapter_5", 3, 5, "DISKLIB-LIB   : Invalid adapter type (5)"},
      {"legacy_on_lsilogic", 4, 3, "DISKLIB-LIB   : Invalid adapter type (3)"},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    log.Clear();
    DiskLibCreateParams p = Params(c.type, "x.vmdk", 100000);
    p.adapterType = c.adapter;
    // Each case asks for a workable size, so each refusal comes from the type or adapter alone.
    EXPECT_EQ(DiskLib_Create(&p, nullptr, nullptr), DISKLIB_INVAL);
    EXPECT_TRUE(log.Contains(c.line));
  }
  log.Clear();
  EXPECT_EQ(DiskLib_Create(nullptr, nullptr, nullptr), DISKLIB_INVAL);
  EXPECT_TRUE(log.Contains("DISKLIB-LIB   : Invalid create param"));
  // None of the refused requests created a file.
  EXPECT_TRUE(FolderNames(dir_.path()).empty());
}

TEST_F(CreateTest, SizesOutsideWhatTheTypeHolds) {
  rvxtest::LogCapture log;
  DiskLibCreateParams tiny = Params(DISKLIB_CREATETYPE_MONOLITHIC_FLAT, "t.vmdk", 1);
  // One sector is too small for a monolithic flat disk.
  EXPECT_EQ(DiskLib_Create(&tiny, nullptr, nullptr), DISKLIB_INVAL);
  EXPECT_TRUE(log.Contains("DISKLIB-LIB   : Invalid disk size of 1 sectors specified"));

  // 0x10000001 is one sector over 0x10000000; the log prints it in decimal.
  DiskLibCreateParams big = Params(DISKLIB_CREATETYPE_LEGACY_SPARSE, "b.dsk", 0x10000001);
  EXPECT_EQ(DiskLib_Create(&big, nullptr, nullptr), DISKLIB_INVAL);
  EXPECT_TRUE(log.Contains("DISKLIB-LIB   : Too big a disk for legacy use (268435457)"));
  EXPECT_TRUE(FolderNames(dir_.path()).empty());
}

TEST_F(CreateTest, RawDeviceTypesNeedADrive) {
  rvxtest::LogCapture log;
  DiskLibCreateParams full = Params(DISKLIB_CREATETYPE_FULL_DEVICE, "dev.vmdk", 0);
  EXPECT_EQ(DiskLib_Create(&full, nullptr, nullptr), DISKLIB_INVAL);  // no device named
  full.devicePath = "/dev/sda";  // drives are named "\\.\PhysicalDrive<n>"
  // Once a path is given, a name of the wrong form is a device error rather than a request error.
  EXPECT_EQ(DiskLib_Create(&full, nullptr, nullptr), DISKLIB_INVALIDDEVICE);
  EXPECT_TRUE(log.Contains("DISKLIB-DEVCRW: '/dev/sda' does not appear to be a valid device."));
  DiskLibCreateParams part = Params(DISKLIB_CREATETYPE_PARTITIONED_DEVICE, "p.vmdk", 0);
  // A partitioned device disk with no device named is refused as well.
  EXPECT_EQ(DiskLib_Create(&part, nullptr, nullptr), DISKLIB_INVAL);
}

TEST_F(CreateTest, ServerFileSystemTypesAreNotSupported) {
  DiskLibCreateParams p = Params(DISKLIB_CREATETYPE_RVFS, "r.vmdk", 100000);
  // Both server file system types are refused as unsupported, and neither writes a file.
  EXPECT_EQ(DiskLib_ErrCode(DiskLib_Create(&p, nullptr, nullptr)), DISKLIB_NOTSUPPORTED);
  p = Params(DISKLIB_CREATETYPE_RVFS_SPARSE, "rs.vmdk", 100000);
  EXPECT_EQ(DiskLib_ErrCode(DiskLib_Create(&p, nullptr, nullptr)), DISKLIB_NOTSUPPORTED);
  EXPECT_TRUE(FolderNames(dir_.path()).empty());
}

TEST_F(CreateTest, EncryptionNeedsKeys) {
  DiskLibEncryptionParams enc{};
  enc.encrypt = 1;
  DiskLibCreateParams p = Params(DISKLIB_CREATETYPE_MONOLITHIC_FLAT, "e.vmdk", 100000);
  p.encryption = &enc;
  // Create fills enc.cipher with the default when none is given, then stops for lack of keys.
  EXPECT_EQ(DiskLib_Create(&p, nullptr, nullptr), DISKLIB_NOKEY);
  EXPECT_NE(enc.cipher, nullptr);  // the default cipher was chosen
  // An unknown default cipher is a crypto failure.
  enc.cipher = nullptr;
  gDiskLibOptions.defaultCipher = "ROT-13";
  // With no cipher given and a default naming no known cipher, creation fails as a crypto error,
  // again leaving no file.
  EXPECT_EQ(DiskLib_ErrCode(DiskLib_Create(&p, nullptr, nullptr)), DISKLIB_CRYPTO);
  EXPECT_TRUE(FolderNames(dir_.path()).empty());
}

TEST_F(CreateTest, NothingWithoutTheLibrary) {
  // The library check comes first: even a null parent handle yields NOINIT, not INVAL.
  DiskLib_Exit();
  DiskLibCreateParams p = Params(DISKLIB_CREATETYPE_MONOLITHIC_FLAT, "n.vmdk", 100000);
  EXPECT_EQ(DiskLib_Create(&p, nullptr, nullptr), DISKLIB_NOINIT);
  EXPECT_EQ(DiskLib_Unlink(p.fileName, nullptr), DISKLIB_NOINIT);
  EXPECT_EQ(DiskLib_CreateChild(nullptr, &p), DISKLIB_NOINIT);
  // Started again so the rest of the fixture finds the library running.
  ASSERT_TRUE(DiskLib_Init());
}

// ---------------------------------------------------------------------------
// New disks

struct TypeCase {
  const char *name;
  uint32_t type;
  uint64_t capacity;
  std::vector<std::string> files;  // besides the descriptor
};

class CreateEveryType : public CreateTest, public testing::WithParamInterface<TypeCase> {};

TEST_P(CreateEveryType, IdentityIsWrittenAndNothingElseIsLeft) {
  const TypeCase &c = GetParam();
  // With 2048-sector members, 5000 sectors split into 2048, 2048 and 904, and 4097 into 2048, 2048
  // and 1. Each split type therefore gets three members.
  gDiskLibOptions.splitSparseSize = 2048;
  gDiskLibOptions.splitFlatSize = 2048;
  DiskLibCreateParams p = Params(c.type, "disk.vmdk", c.capacity);
  // Adapter 3 is written to the descriptor as "lsilogic".
  p.adapterType = 3;
  ASSERT_EQ(DiskLib_Create(&p, nullptr, nullptr), DISKLIB_SUCCESS);

  std::vector<std::string> expected = c.files;
  expected.push_back("disk.vmdk");
  std::sort(expected.begin(), expected.end());
  // Exactly the descriptor and the listed extents; no temporary files remain.
  EXPECT_EQ(FolderNames(dir_.path()), expected);

  DiskLibInfo *info = Info(p.fileName);
  ASSERT_NE(info, nullptr);
  EXPECT_EQ(info->createType, c.type);
  EXPECT_EQ(info->capacity, c.capacity);
  // 0xffffffff marks no parent, and the new CID must differ from it.
  EXPECT_EQ(info->parentCID, 0xffffffffu);
  EXPECT_NE(info->CID, 0xffffffffu);
  EXPECT_EQ(info->numLinks, 1u);
  EXPECT_EQ(info->parentFileNameHint, nullptr);
  DiskLib_FreeInfo(info);
  DiskGeometry g;
  // The descriptor's geometry must match what DiskGeo_Compute gives for this adapter and capacity.
  ASSERT_TRUE(DiskGeo_Compute(3, c.capacity, &g));
  EXPECT_EQ(Key(p.fileName, "geometry.cylinders"), std::to_string(g.cylinders));
  EXPECT_EQ(Key(p.fileName, "geometry.heads"), std::to_string(g.heads));
  EXPECT_EQ(Key(p.fileName, "geometry.sectors"), std::to_string(g.sectors));
  EXPECT_EQ(Key(p.fileName, "adapterType"), "lsilogic");

  // The new disk reads zeros and keeps what is written.
  DiskLibHandle *h = Open(p.fileName);
  ASSERT_NE(h, nullptr);
  std::string data = rvxtest::SectorPattern(5) + rvxtest::SectorPattern(6);
  // The last two sectors put the write in the final member of a split disk.
  EXPECT_EQ(Write(h, c.capacity - 2, data), DISKLIB_SUCCESS);
  std::string back;
  EXPECT_EQ(Read(h, c.capacity - 2, 2, &back), DISKLIB_SUCCESS);
  EXPECT_EQ(back, data);
  // Sector 0 was never written, so it must read as zeros.
  EXPECT_EQ(Read(h, 0, 1, &back), DISKLIB_SUCCESS);
  EXPECT_EQ(back, std::string(512, '\0'));
  EXPECT_EQ(DiskLib_Close(h), DISKLIB_SUCCESS);

  // Creating it again touches nothing.
  std::string before = rvxtest::TempDir::Read(p.fileName);
  // A second create over an existing disk fails with FILEEXISTS and changes neither the descriptor
  // nor any extent.
  EXPECT_EQ(DiskLib_ErrCode(DiskLib_Create(&p, nullptr, nullptr)), DISKLIB_FILEEXISTS);
  EXPECT_EQ(rvxtest::TempDir::Read(p.fileName), before);
  EXPECT_EQ(FolderNames(dir_.path()), expected);

  // Unlink removes every file the create made, leaving the folder empty.
  ASSERT_EQ(DiskLib_Unlink(p.fileName, nullptr), DISKLIB_SUCCESS);
  EXPECT_TRUE(FolderNames(dir_.path()).empty());
}

INSTANTIATE_TEST_SUITE_P(
    Types, CreateEveryType,
    testing::Values(
        TypeCase{"monolithicSparse", DISKLIB_CREATETYPE_MONOLITHIC_SPARSE, 5000, {}},
        TypeCase{"monolithicFlat", DISKLIB_CREATETYPE_MONOLITHIC_FLAT, 5000, {"disk-flat.vmdk"}},
        TypeCase{"twoGbMaxExtentSparse", DISKLIB_CREATETYPE_TWOGB_SPARSE, 5000,
                 {"disk-s001.vmdk", "disk-s002.vmdk", "disk-s003.vmdk"}},
        TypeCase{"twoGbMaxExtentFlat", DISKLIB_CREATETYPE_TWOGB_FLAT, 4097,
                 {"disk-f001.vmdk", "disk-f002.vmdk", "disk-f003.vmdk"}}),
    [](const testing::TestParamInfo<TypeCase> &info) { return std::string(info.param.name); });

TEST_F(CreateTest, EmbeddedDescriptorNamesItsOwnFile) {
  DiskLibCreateParams p = Params(DISKLIB_CREATETYPE_MONOLITHIC_SPARSE, "mono.vmdk", 8192);
  ASSERT_EQ(DiskLib_Create(&p, nullptr, nullptr), DISKLIB_SUCCESS);
  std::string file = rvxtest::TempDir::Read(p.fileName);
  // Skips the first sector and takes the 20-sector descriptor area that follows it.
  std::string area = file.substr(512, 20 * 512);
  // The extent line names its file by the bare name, relative to the descriptor.
  EXPECT_NE(area.find("RW 8192 SPARSE \"mono.vmdk\""), std::string::npos) << area;
  EXPECT_NE(area.find("createType=\"monolithicSparse\""), std::string::npos);
  EXPECT_NE(area.find("parentCID=ffffffff"), std::string::npos);
}

TEST_F(CreateTest, CustomDiskSumsItsExtents) {
  std::string a = dir_.File("a.bin"), b = dir_.File("b.bin");
  ExtentCreateParams extents[2] = {};
  extents[0].fileName = a.c_str();
  extents[0].access = EXTENT_ACCESS_RW;
  extents[0].length = 3000;
  extents[0].type = EXTENT_TYPE_FLAT;
  extents[0].flat.newFile = 1;
  extents[1] = extents[0];
  extents[1].fileName = b.c_str();
  extents[1].length = 1000;
  // Capacity 0: a custom disk's capacity is the sum of its extents, 3000 + 1000 = 4000.
  DiskLibCreateParams p = Params(DISKLIB_CREATETYPE_CUSTOM, "custom.vmdk", 0);
  p.numExtents = 2;
  p.extents = extents;
  ASSERT_EQ(DiskLib_Create(&p, nullptr, nullptr), DISKLIB_SUCCESS);
  DiskLibInfo *info = Info(p.fileName);
  ASSERT_NE(info, nullptr);
  EXPECT_EQ(info->capacity, 4000u);
  EXPECT_EQ(info->createType, DISKLIB_CREATETYPE_CUSTOM);
  DiskLib_FreeInfo(info);
  // Custom disks don't own their extent files.
  ASSERT_EQ(DiskLib_Unlink(p.fileName, nullptr), DISKLIB_SUCCESS);
  // Only the descriptor goes; the extent files it lists stay.
  EXPECT_EQ(FolderNames(dir_.path()), (std::vector<std::string>{"a.bin", "b.bin"}));
}

// ---------------------------------------------------------------------------
// Content IDs

// Random words handed out in order; the system's generator afterwards.
std::deque<uint32_t> gRandomWords;

// Only 4-byte requests take a scripted word, so other random requests never drain the queue.
bool ScriptedRandom(void *buf, size_t size) {
  if (gRandomWords.empty() || size != 4) return plat::SystemRandomBytes(buf, size);
  uint32_t w = gRandomWords.front();
  gRandomWords.pop_front();
  std::memcpy(buf, &w, 4);
  return true;
}

TEST_F(CreateTest, NewCIDsComeFromRandomBytesAndAvoidTheReservedValues) {
  rvxtest::ScopedRandomHook random(&ScriptedRandom);
  gRandomWords = {0xffffffff, 0x0badcafe, 0x12345678};
  uint32_t cid = 0;
  // 0xffffffff is reserved and 0x0badcafe is the current CID, so both are skipped and the third
  // word becomes the new CID.
  EXPECT_EQ(DiskLib_NewCID(0x0badcafe, &cid), DISKLIB_SUCCESS);
  EXPECT_EQ(cid, 0x12345678u);

  // A new disk: its descriptor held no CID (0) before.
  gRandomWords = {0xffffffff, 0, 0xc1dc1d01};
  DiskLibCreateParams p = Params(DISKLIB_CREATETYPE_MONOLITHIC_FLAT, "cid.vmdk", 5000);
  ASSERT_EQ(DiskLib_Create(&p, nullptr, nullptr), DISKLIB_SUCCESS);
  // The descriptor holds the CID in lower-case hex.
  EXPECT_EQ(DescriptorValue(p.fileName, "CID"), "c1dc1d01");
  EXPECT_EQ(DescriptorValue(p.fileName, "parentCID"), "ffffffff");
}

TEST_F(CreateTest, FirstWriteRenewsTheCIDFromRandomBytes) {
  DiskLibCreateParams p = Params(DISKLIB_CREATETYPE_MONOLITHIC_FLAT, "w.vmdk", 5000);
  ASSERT_EQ(DiskLib_Create(&p, nullptr, nullptr), DISKLIB_SUCCESS);
  std::string old = DescriptorValue(p.fileName, "CID");
  // Parsed from hex so it can be queued first, making the renewal skip the current value.
  uint32_t oldCID = static_cast<uint32_t>(std::stoul(old, nullptr, 16));
  {
    rvxtest::ScopedRandomHook random(&ScriptedRandom);
    // The current CID and 0xffffffff are both refused, so the renewal takes the third word. The
    // hook covers only this open and write.
    gRandomWords = {oldCID, 0xffffffff, 0x5eed5eed};
    DiskLibHandle *h = Open(p.fileName);
    EXPECT_EQ(Write(h, 0, rvxtest::SectorPattern(0)), DISKLIB_SUCCESS);
    DiskLib_Close(h);
  }
  EXPECT_EQ(DescriptorValue(p.fileName, "CID"), "5eed5eed");
}

TEST_F(CreateTest, NoRandomBytesNoDisk) {
  // Every random request fails while this is in scope.
  rvxtest::ScopedRandomSource failing = rvxtest::ScopedRandomSource::Failing();
  DiskLibCreateParams p = Params(DISKLIB_CREATETYPE_TWOGB_SPARSE, "r.vmdk", 5000);
  // Without random bytes there is no CID, so creation fails with a system error.
  EXPECT_EQ(DiskLib_ErrCode(DiskLib_Create(&p, nullptr, nullptr)), DISKLIB_SYSTEM);
  EXPECT_TRUE(FolderNames(dir_.path()).empty());
}

// ---------------------------------------------------------------------------
// Free space

TEST_F(CreateTest, FilesOnOneVolumeAreAddedUpWithTheReserve) {
  // With a 1000-sector split size, 1500 sectors become members of 1000 and 500.
  gDiskLibOptions.splitFlatSize = 1000;
  // Two filled extents of 1000 and 500 sectors and the descriptor's
  // sector, plus 8192 sectors of reserve.
  const uint64_t needed = 1000 + 500 + 1 + 8192;
  rvxtest::FaultyIO io;
  // That is 9693 sectors; one sector less is refused, and nothing is created.
  io.SetFreeSpace((needed - 1) * 512);
  DiskLibCreateParams p = Params(DISKLIB_CREATETYPE_TWOGB_FLAT, "space.vmdk", 1500);
  p.preallocate = 1;
  EXPECT_EQ(DiskLib_Create(&p, nullptr, nullptr), DISKLIB_NOSPACE);
  EXPECT_TRUE(FolderNames(dir_.path()).empty());

  // Exactly the needed space is enough.
  io.SetFreeSpace(needed * 512);
  EXPECT_EQ(DiskLib_Create(&p, nullptr, nullptr), DISKLIB_SUCCESS);
}

TEST_F(CreateTest, UnknownFreeSpacePasses) {
  rvxtest::FaultyIO io;
  // A volume reporting UINT64_MAX free bytes doesn't block creation.
  io.SetFreeSpace(UINT64_MAX);
  DiskLibCreateParams p = Params(DISKLIB_CREATETYPE_MONOLITHIC_FLAT, "u.vmdk", 5000);
  EXPECT_EQ(DiskLib_Create(&p, nullptr, nullptr), DISKLIB_SUCCESS);
}

TEST_F(CreateTest, RegisteredFilesGroupByVolume) {
  DiskLibFsList list;
  DiskLib_RegisterFileSystem(&list, dir_.File("a").c_str(), 10);
  DiskLib_RegisterFileSystem(&list, dir_.File("b").c_str(), 32);
  // Both files sit in one folder, so they share one node holding 10 + 32 = 42 sectors, named after
  // the first file registered.
  ASSERT_EQ(list.nodes().size(), 1u);
  EXPECT_EQ(list.nodes()[0].sectors, 42u);
  EXPECT_EQ(list.nodes()[0].fileName, dir_.File("a"));
}

// ---------------------------------------------------------------------------
// Crash safety

// The nth write, rename, unlink or truncate fails. A crash: from that call
// on the process is dead, and every later file call fails and changes
// nothing. A single failure: only that call fails, and the creation must
// either report it and leave nothing behind, or finish a whole disk.
struct FailAt {
  // Which mutating call fails, counting from 1.
  uint64_t nth;
  bool crash;
  uint64_t seen = 0;
  bool hit = false;
  // Only writes, renames, unlinks and truncates are counted, so nth is the nth such call. Once
  // hit, crash mode fails every later call of any kind; single-failure mode lets everything after
  // the hit through.
  static plat::IoVerdict Hook(void *ctx, const plat::IoEvent &e) {
    auto *self = static_cast<FailAt *>(ctx);
    bool mutating = e.op == plat::IoOp::kWrite || e.op == plat::IoOp::kRename ||
                    e.op == plat::IoOp::kUnlink || e.op == plat::IoOp::kTruncate;
    // Testing hit first stops the count at nth.
    bool now = mutating && !self->hit && ++self->seen == self->nth;
    if (now) self->hit = true;
    plat::IoVerdict v;
    if (now || (self->crash && self->hit)) {
      v.fail = true;
      v.err = EIO;
    }
    return v;
  }
};

class CreateCrash : public CreateTest,
                    public testing::WithParamInterface<std::tuple<uint32_t, bool>> {};

TEST_P(CreateCrash, NeverLeavesADiskOfAnotherType) {
  const auto [type, crash] = GetParam();
  gDiskLibOptions.splitSparseSize = 2048;
  gDiskLibOptions.splitFlatSize = 2048;
  bool completed = false;
  // Each run fails one mutating call later than the last. A run whose hook never fires finished in
  // fewer than n mutating calls, and that ends the loop; the cap of 200 turns a runaway into a
  // failed EXPECT below.
  for (uint64_t n = 1; !completed && n < 200; ++n) {
    SCOPED_TRACE("failure at mutating call " + std::to_string(n));
    // A fresh folder per run, so one run's leftovers can neither hide nor fake another's.
    rvxtest::TempDir dir;
    std::string name = dir.File("disk.vmdk");
    // Params still records a name in names_, but the path used is the fresh folder's.
    DiskLibCreateParams p = Params(type, "unused", 5000);
    p.fileName = name.c_str();
    FailAt fault{n, crash};
    DiskLibError err;
    {
      // Faults cover only the create call; the checks below run normally.
      rvxtest::ScopedIoFault hook(&FailAt::Hook, &fault);
      err = DiskLib_Create(&p, nullptr, nullptr);
    }
    // A hook that never fired means the whole creation ran with no injected failure.
    completed = !fault.hit;
    if (completed) {
      EXPECT_EQ(err, DISKLIB_SUCCESS);
    }
    if (!crash && err != DISKLIB_SUCCESS) {
      // A reported failure leaves nothing of the disk.
      EXPECT_TRUE(FolderNames(dir.path()).empty()) << DiskLib_Err2Text(err);
      continue;
    }
    // A stop after the disk got its name may still report success: it is
    // whole. The disk's name is there only for a whole disk of the asked
    // type.
    if (rvxtest::TempDir::Read(name).empty() && !std::filesystem::exists(name)) continue;
    DiskLibHandle *h = nullptr;
    ASSERT_EQ(DiskLib_Open(name.c_str(), DISKLIB_OPEN_METADATA_ONLY, nullptr, &h),
              DISKLIB_SUCCESS);
    DiskLibInfo *info = nullptr;
    ASSERT_EQ(DiskLib_GetInfo(h, &info), DISKLIB_SUCCESS);
    EXPECT_EQ(info->createType, type);
    EXPECT_EQ(info->capacity, 5000u);
    EXPECT_EQ(info->parentCID, 0xffffffffu);
    DiskLib_FreeInfo(info);
    char *adapter = nullptr;
    EXPECT_EQ(DiskLib_DBGet(h, "adapterType", &adapter), DISKLIB_SUCCESS);
    // Params asked for adapter 1, which the descriptor names "ide".
    EXPECT_EQ(Take(adapter), "ide");
    DiskLib_Close(h);
  }
  EXPECT_TRUE(completed);
}

INSTANTIATE_TEST_SUITE_P(
    Types, CreateCrash,
    testing::Combine(testing::Values(DISKLIB_CREATETYPE_MONOLITHIC_SPARSE,
                                     DISKLIB_CREATETYPE_MONOLITHIC_FLAT,
                                     DISKLIB_CREATETYPE_TWOGB_SPARSE,
                                     DISKLIB_CREATETYPE_TWOGB_FLAT),
                     testing::Values(true, false)),
    [](const testing::TestParamInfo<std::tuple<uint32_t, bool>> &info) {
      // Test names are the create type's number plus the failure mode.
      return std::to_string(std::get<0>(info.param)) +
             (std::get<1>(info.param) ? "_crash" : "_oneFailure");
    });

TEST_F(CreateTest, FailedIdentityWriteRemovesTheUnfinishedDisk) {
  // The identity goes into the descriptor through a temporary file that is
  // renamed over it; the first such rename fails.
  rvxtest::FaultyIO io;
  // Only the first rename fails and every other call goes through, so the creation must remove
  // what it had already written.
  io.FailAt(plat::IoOp::kRename, 1, EIO);
  DiskLibCreateParams p = Params(DISKLIB_CREATETYPE_MONOLITHIC_FLAT, "f.vmdk", 5000);
  EXPECT_NE(DiskLib_Create(&p, nullptr, nullptr), DISKLIB_SUCCESS);
  EXPECT_TRUE(FolderNames(dir_.path()).empty());
}

// ---------------------------------------------------------------------------
// Child disks

TEST_F(CreateTest, ChildTakesItsParentsSizeAndIdentity) {
  // The parent has a capacity of 8192 sectors and grain 128.
  DiskLibCreateParams parentParams =
      Params(DISKLIB_CREATETYPE_MONOLITHIC_SPARSE, "base.vmdk", 8192);
  parentParams.adapterType = 2;
  ASSERT_EQ(DiskLib_Create(&parentParams, nullptr, nullptr), DISKLIB_SUCCESS);
  DiskLibHandle *parent = Open(parentParams.fileName, DISKLIB_OPEN_READ_ONLY);
  ASSERT_NE(parent, nullptr);
  DiskLibInfo *parentInfo = nullptr;
  ASSERT_EQ(DiskLib_GetInfo(parent, &parentInfo), DISKLIB_SUCCESS);
  uint32_t parentCID = parentInfo->CID;
  DiskLib_FreeInfo(parentInfo);

  struct Case {
    const char *name;
    uint32_t type;
    std::string path;
    std::string hint;
  };
  // Home of the child placed in a subfolder.
  std::filesystem::create_directory(dir_.File("other"));
  // The parent's folder, named with other letter case: another folder.
  std::string folder = dir_.path();
  while (!folder.empty() && folder.back() == '/') folder.pop_back();
  std::string otherCase = folder;
  // Swaps the case of each letter in the folder's last component. With no slash, rfind gives npos,
  // and npos + 1 wraps to 0, the whole string.
  for (size_t i = otherCase.rfind('/') + 1; i < otherCase.size(); ++i) {
    otherCase[i] = static_cast<char>(isupper(static_cast<unsigned char>(otherCase[i]))
                                         ? tolower(otherCase[i])
                                         : toupper(otherCase[i]));
  }
  // The name must hold a letter, or both folders would be the same.
  ASSERT_NE(otherCase, folder);
  std::filesystem::create_directory(otherCase);
  // The other-case folder is a sibling outside dir_, so this removes it on leaving the test, even
  // after a failed ASSERT.
  struct RemoveAtEnd {
    std::string path;
    ~RemoveAtEnd() { std::filesystem::remove_all(path); }
  } removeOtherCase{otherCase};
  // A child beside its parent records the parent's bare name. Any other folder, including one
  // whose name differs only in case, records the parent's full path.
  const Case cases[] = {
      {"same_folder", DISKLIB_CREATETYPE_MONOLITHIC_SPARSE, dir_.File("child.vmdk"), "base.vmdk"},
      {"other_folder", DISKLIB_CREATETYPE_TWOGB_SPARSE, dir_.File("other/child.vmdk"),
       dir_.File("base.vmdk")},
      {"folder_differing_in_case", DISKLIB_CREATETYPE_MONOLITHIC_SPARSE,
       otherCase + "/child.vmdk", dir_.File("base.vmdk")},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    DiskLibCreateParams p{};
    p.createType = c.type;
    p.fileName = c.path.c_str();
    // Whatever size is given is replaced by the parent's capacity.
    p.capacity = 1;  // written back from the parent
    ASSERT_EQ(DiskLib_CreateChild(parent, &p), DISKLIB_SUCCESS);
    EXPECT_EQ(p.capacity, 8192u);
    EXPECT_EQ(p.adapterType, 1u);
    DiskLibInfo *info = Info(c.path);
    ASSERT_NE(info, nullptr);
    // The child starts with the parent's CID as both its own and its parent CID, and is marked
    // unmodified on top.
    EXPECT_EQ(info->CID, parentCID);
    EXPECT_EQ(info->parentCID, parentCID);
    EXPECT_EQ(info->topUnmodified, 1);
    EXPECT_EQ(info->createType, c.type);
    EXPECT_EQ(info->capacity, 8192u);
    ASSERT_NE(info->parentFileNameHint, nullptr);
    EXPECT_EQ(std::string(info->parentFileNameHint), c.hint);
    DiskLib_FreeInfo(info);

    // It opens with its parent, and reads what the parent holds.
    DiskLibHandle *child = Open(c.path, DISKLIB_OPEN_PARENTS);
    ASSERT_NE(child, nullptr);
    DiskLibInfo *chainInfo = nullptr;
    ASSERT_EQ(DiskLib_GetInfo(child, &chainInfo), DISKLIB_SUCCESS);
    // Two links: the child and its parent.
    EXPECT_EQ(chainInfo->numLinks, 2u);
    DiskLib_FreeInfo(chainInfo);
    DiskLib_Close(child);
  }
  DiskLib_Close(parent);
}

TEST_F(CreateTest, ChildTypesThatMakeNoSense) {
  rvxtest::LogCapture log;
  DiskLibCreateParams parentParams = Params(DISKLIB_CREATETYPE_MONOLITHIC_SPARSE, "p.vmdk", 8192);
  ASSERT_EQ(DiskLib_Create(&parentParams, nullptr, nullptr), DISKLIB_SUCCESS);
  DiskLibHandle *parent = Open(parentParams.fileName, DISKLIB_OPEN_READ_ONLY);
  ASSERT_NE(parent, nullptr);

  DiskLibCreateParams flat = Params(DISKLIB_CREATETYPE_MONOLITHIC_FLAT, "c1.vmdk", 0);
  // A flat child is refused, with a second log line for the failed link.
  EXPECT_EQ(DiskLib_CreateChild(parent, &flat), DISKLIB_INVAL);
  EXPECT_TRUE(log.Contains("DISKLIB-LIB   : Child type makes no sense (3)"));
  EXPECT_TRUE(log.Contains("DISKLIB-LIB   : Failed to create link."));

  DiskLibCreateParams legacy = Params(DISKLIB_CREATETYPE_LEGACY_SPARSE, "c2.dsk", 0);
  EXPECT_EQ(DiskLib_CreateChild(parent, &legacy), DISKLIB_INVAL);
  // A legacy child type is refused with a different message.
  EXPECT_TRUE(log.Contains("DISKLIB-LIB   : Invalid child type (2)"));

  DiskLibCreateParams noName = Params(DISKLIB_CREATETYPE_MONOLITHIC_SPARSE, "c3.vmdk", 0);
  noName.fileName = nullptr;
  EXPECT_EQ(DiskLib_CreateChild(parent, &noName), DISKLIB_INVAL);

  log.Clear();
  // A null parent is logged as an invalid handle.
  EXPECT_EQ(DiskLib_CreateChild(nullptr, &noName), DISKLIB_INVAL);
  EXPECT_TRUE(log.Contains("DISKLIB-LIB   : Invalid disk handle"));
  DiskLib_Close(parent);
  // None of the refused children left a file.
  EXPECT_EQ(FolderNames(dir_.path()), std::vector<std::string>{"p.vmdk"});
}

// ---------------------------------------------------------------------------
// Deleting

TEST_F(CreateTest, UnlinkDeletesOnlyFilesTheDescriptorNamesBesideItself) {
  // A descriptor that claims files elsewhere, and a device.
  std::filesystem::create_directory(dir_.File("d"));
  rvxtest::WriteFlatExtentFile(dir_, "d/mine-flat.vmdk", 100);
  rvxtest::WriteFlatExtentFile(dir_, "outside.vmdk", 100);
  rvxtest::DescriptorText text;
  text.CreateType("monolithicFlat")
      .Extent("RW", 100, "FLAT", "\"mine-flat.vmdk\" 0")
      .Extent("RW", 100, "FLAT", "\"../outside.vmdk\" 0")
      .Ddb("adapterType", "ide");
  std::string path = dir_.Write("d/mine.vmdk", text.Text());
  // The descriptor can't reach outside its folder, so it doesn't open: and
  // what doesn't open is not deleted.
  EXPECT_NE(DiskLib_Unlink(path.c_str(), nullptr), DISKLIB_SUCCESS);
  // Both extents and the descriptor survive the failed unlink.
  EXPECT_TRUE(std::filesystem::exists(dir_.File("outside.vmdk")));
  EXPECT_TRUE(std::filesystem::exists(dir_.File("d/mine-flat.vmdk")));
  EXPECT_TRUE(std::filesystem::exists(path));

  // A disk whose extent is in a subfolder of its own is deleted whole.
  std::filesystem::create_directory(dir_.File("d/sub"));
  rvxtest::WriteFlatExtentFile(dir_, "d/sub/part.vmdk", 100);
  rvxtest::DescriptorText sub;
  sub.CreateType("twoGbMaxExtentFlat").Extent("RW", 100, "FLAT", "\"sub/part.vmdk\" 0");
  std::string subPath = dir_.Write("d/s.vmdk", sub.Text());
  // An extent in a real subfolder counts as the disk's own, so the whole disk is deleted.
  EXPECT_EQ(DiskLib_Unlink(subPath.c_str(), nullptr), DISKLIB_SUCCESS);
  EXPECT_FALSE(std::filesystem::exists(dir_.File("d/sub/part.vmdk")));
  EXPECT_FALSE(std::filesystem::exists(subPath));
}

TEST_F(CreateTest, UnlinkDoesNotFollowAFolderLinkOutOfTheDisksFolder) {
  // "sub" looks like a folder of the disk's own but leads elsewhere.
  std::filesystem::create_directory(dir_.File("d"));
  std::filesystem::create_directory(dir_.File("elsewhere"));
  rvxtest::WriteFlatExtentFile(dir_, "elsewhere/part.vmdk", 100);
  rvxtest::WriteFlatExtentFile(dir_, "d/own-flat.vmdk", 100);
  // A folder link inside d that resolves outside it.
  std::filesystem::create_directory_symlink("../elsewhere", dir_.File("d/sub"));
  rvxtest::DescriptorText text;
  text.CreateType("twoGbMaxExtentFlat")
      .Extent("RW", 100, "FLAT", "\"own-flat.vmdk\" 0")
      .Extent("RW", 100, "FLAT", "\"sub/part.vmdk\" 0");
  std::string path = dir_.Write("d/linked.vmdk", text.Text());
  // Extents don't open through a link out of the disk's folder, and, as
  // with "..", what doesn't open is not deleted.
  rvxtest::LogCapture log;
  // Refused as a permissions error and logged; nothing is deleted.
  EXPECT_EQ(DiskLib_Unlink(path.c_str(), nullptr), DISKLIB_PERMISSIONS);
  EXPECT_TRUE(log.Contains("leads out of the disk's folder"));
  EXPECT_TRUE(std::filesystem::exists(dir_.File("elsewhere/part.vmdk")));
  EXPECT_TRUE(std::filesystem::exists(dir_.File("d/own-flat.vmdk")));
  EXPECT_TRUE(std::filesystem::exists(path));
}

TEST_F(CreateTest, UnlinkWaitsForNobody) {
  DiskLibCreateParams p = Params(DISKLIB_CREATETYPE_MONOLITHIC_FLAT, "busy.vmdk", 5000);
  ASSERT_EQ(DiskLib_Create(&p, nullptr, nullptr), DISKLIB_SUCCESS);
  // A disk in use by a writer that holds its lock is not deleted.
  DiskLibHandle *h = Open(p.fileName, DISKLIB_OPEN_LOCK);
  ASSERT_NE(h, nullptr);
  // While the lock is held, unlink fails and leaves both the descriptor and its flat extent.
  EXPECT_NE(DiskLib_Unlink(p.fileName, nullptr), DISKLIB_SUCCESS);
  EXPECT_TRUE(std::filesystem::exists(p.fileName));
  EXPECT_TRUE(std::filesystem::exists(dir_.File("busy-flat.vmdk")));
  DiskLib_Close(h);
  // After the close, the same call deletes the disk.
  EXPECT_EQ(DiskLib_Unlink(p.fileName, nullptr), DISKLIB_SUCCESS);
  EXPECT_FALSE(std::filesystem::exists(dir_.File("busy-flat.vmdk")));
}

TEST_F(CreateTest, UnlinkOfNothing) {
  rvxtest::LogCapture log;
  // A null name is an invalid request, while a missing descriptor is file-not-found with a log
  // line naming the path.
  EXPECT_EQ(DiskLib_Unlink(nullptr, nullptr), DISKLIB_INVAL);
  std::string missing = dir_.File("missing.vmdk");
  EXPECT_EQ(DiskLib_ErrCode(DiskLib_Unlink(missing.c_str(), nullptr)), DISKLIB_FILENOTFOUND);
  EXPECT_TRUE(log.Contains("DISKLIB-LIB   : Failed to unlink '" + missing + "'"));
}

}  // namespace
