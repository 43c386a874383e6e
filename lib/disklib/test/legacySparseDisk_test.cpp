// Legacy sparse sets end to end through the disk library: created, opened
// (a descriptor made from the first member's header), written, read back,
// closed (their facts written back into every member's header) and
// deleted; a legacy child over its parent; sets that are not whole disks.

#include <gtest/gtest.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "lib/disklib/diskLibCreate.h"
#include "lib/disklib/diskLibFrame.h"
#include "lib/disklib/diskLibInfo.h"
#include "lib/disklib/test/chainTestUtil.h"
#include "test/support/cowdimage.h"
#include "test/support/logcapture.h"

namespace {

using rvxtest::CowdImage;
using rvxtest::LogCapture;

// Sectors held by one full member of a set: the first member ends here, so I/O around this sector
// crosses into the second.
constexpr uint32_t kMember = 0x3FF800;

// Reads the whole file and returns the 32-bit little-endian word at offset; a file too short to
// hold the field yields a fixed sentinel, so a comparison fails instead of reading past the end.
uint32_t HeaderField(const std::string &path, uint32_t offset) {
  std::ifstream in(path, std::ios::binary);
  std::vector<uint8_t> bytes(std::istreambuf_iterator<char>(in), {});
  return bytes.size() >= offset + 4 ? rvxtest::LoadLE32(bytes, offset) : 0xdeadbeef;
}

// Returns the NUL-terminated text starting at offset; c_str guarantees a terminator even at the
// end of the file, and an offset at or past the end yields an empty string.
std::string HeaderText(const std::string &path, uint32_t offset) {
  std::ifstream in(path, std::ios::binary);
  std::string bytes((std::istreambuf_iterator<char>(in)), {});
  return bytes.size() > offset ? std::string(bytes.c_str() + offset) : "";
}

// Sectors of data that tell where they were written and with what seed.
std::string Data(uint64_t sectors, char seed) {
  // Byte i is seed + 3 × its sector index + i % 11, so sectors differ and a misplaced one shows:
  // byte 512 with seed 'a' is 'a' + 3 + 6.
  std::string s(sectors * 512, '\0');
  for (size_t i = 0; i < s.size(); i++) s[i] = static_cast<char>(seed + i / 512 * 3 + i % 11);
  return s;
}

class LegacySparseDiskTest : public chaintest::StartedLibrary {
 protected:
  // noTables sets noTablesInAdvance; a failed create is reported but the path is still returned.
  std::string CreateRoot(const std::string &name, uint64_t capacity, bool noTables) {
    std::string path = dir_.File(name);
    DiskLibCreateParams p{};
    p.adapterType = DISK_ADAPTER_IDE;
    p.createType = DISKLIB_CREATETYPE_LEGACY_SPARSE;
    p.fileName = path.c_str();
    p.capacity = capacity;
    p.noTablesInAdvance = noTables ? 1 : 0;
    EXPECT_EQ(DiskLib_Create(&p, nullptr, nullptr), DISKLIB_SUCCESS);
    return path;
  }

  // Returns a value copy so callers need not free anything; the tests read only its numeric
  // fields.
  DiskLibInfo Info(DiskLibHandle *h) {
    DiskLibInfo *info = nullptr;
    DiskLibInfo copy{};
    EXPECT_EQ(DiskLib_GetInfo(h, &info), DISKLIB_SUCCESS);
    if (info != nullptr) {
      copy = *info;
      copy.parentFileNameHint = nullptr;
      DiskLib_FreeInfo(info);
    }
    return copy;
  }

  // An absent key comes back as "(none)"; the library's string is freed once copied.
  std::string DBGet(DiskLibHandle *h, const char *key) {
    char *value = nullptr;
    EXPECT_EQ(DiskLib_DBGet(h, key, &value), DISKLIB_SUCCESS);
    std::string result = value != nullptr ? value : "(none)";
    free(value);
    return result;
  }
};

TEST_F(LegacySparseDiskTest, ATwoMemberSetLivesItsWholeLifeThroughTheLibrary) {
  // 0x500000 sectors is more than one member holds, so creation makes a second file with the -02
  // suffix beside the first.
  std::string first = CreateRoot("big.dsk", 0x500000, true);
  std::string second = dir_.File("big-02.dsk");
  ASSERT_TRUE(std::filesystem::exists(second));
  uint32_t capacity = HeaderField(first, CowdImage::kTotalCapacity);
  uint32_t made = HeaderField(first, CowdImage::kGeneration);
  ASSERT_GT(capacity, kMember);

  DiskLibHandle *h = Open(first);
  ASSERT_NE(h, nullptr);
  DiskLibInfo info = Info(h);
  EXPECT_EQ(info.createType, DISKLIB_CREATETYPE_LEGACY_SPARSE);
  EXPECT_EQ(info.capacity, capacity);
  // A legacy set's CID is the generation stored in its first header.
  EXPECT_EQ(info.CID, made);
  EXPECT_EQ(info.parentCID, 0xffffffffu);
  EXPECT_EQ(DBGet(h, "adapterType"), "ide");
  EXPECT_EQ(DBGet(h, "virtualHWVersion"), "2");
  // The geometry key is read from the header's heads field.
  EXPECT_EQ(DBGet(h, "geometry.heads"), std::to_string(HeaderField(first, CowdImage::kTotalHeads)));

  // Partial grains on both sides, and a write across the two members.
  const std::string across = Data(9, 'a');
  const std::string early = Data(3, 'q');
  // Nine sectors from kMember - 4 cover kMember - 4 to kMember + 4: four in the first member and
  // five in the second.
  ASSERT_EQ(Write(h, kMember - 4, across), DISKLIB_SUCCESS);
  ASSERT_EQ(Write(h, 5, early), DISKLIB_SUCCESS);
  std::string got;
  ASSERT_EQ(Read(h, kMember - 4, 9, &got), DISKLIB_SUCCESS);
  EXPECT_EQ(got, across);
  ASSERT_EQ(Read(h, 0, 10, &got), DISKLIB_SUCCESS);
  // Only sectors 5–7 were written; 0–4 and 8–9 read back as zeros.
  EXPECT_EQ(got, std::string(5 * 512, '\0') + early + std::string(2 * 512, '\0'));
  uint32_t cid = Info(h).CID;
  // Writing gave the set a new CID, different from the one it was created with.
  EXPECT_NE(cid, made);
  ASSERT_EQ(DiskLib_Close(h), DISKLIB_SUCCESS);

  // The new content ID is every member's generation, and stays consistent.
  for (const std::string &member : {first, second}) {
    // Close writes the new CID into both generation fields of every member, along with the drive
    // type.
    EXPECT_EQ(HeaderField(member, CowdImage::kGeneration), cid) << member;
    EXPECT_EQ(HeaderField(member, CowdImage::kSavedGeneration), cid) << member;
    EXPECT_EQ(HeaderText(member, CowdImage::kDriveType), "ide") << member;
  }

  h = Open(first);
  ASSERT_NE(h, nullptr);
  EXPECT_EQ(Info(h).CID, cid);
  ASSERT_EQ(Read(h, kMember - 4, 9, &got), DISKLIB_SUCCESS);
  EXPECT_EQ(got, across);
  ASSERT_EQ(DiskLib_Close(h), DISKLIB_SUCCESS);

  // Unlinking by the first member's name removes every member, leaving the directory empty.
  EXPECT_EQ(DiskLib_Unlink(first.c_str(), nullptr), DISKLIB_SUCCESS);
  EXPECT_TRUE(std::filesystem::is_empty(dir_.path()));
}

// The child's write into part of a grain takes the rest of the grain from
// the parent: the child's extent must know its true size for that.
TEST_F(LegacySparseDiskTest, ALegacyChildReadsThroughToItsParentAndKeepsItsOwnWrites) {
  std::string root = CreateRoot("base.dsk", 20480, false);
  const std::string base = Data(256, 'A');
  DiskLibHandle *parent = Open(root);
  ASSERT_NE(parent, nullptr);
  ASSERT_EQ(Write(parent, 0, base), DISKLIB_SUCCESS);
  std::string child = dir_.File("base.dsk.REDO");
  DiskLibCreateParams p{};
  p.createType = DISKLIB_CREATETYPE_LEGACY_SPARSE;
  p.fileName = child.c_str();
  // The child is made from the still-open parent handle, before the parent is closed.
  ASSERT_EQ(DiskLib_CreateChild(parent, &p), DISKLIB_SUCCESS);
  ASSERT_EQ(DiskLib_Close(parent), DISKLIB_SUCCESS);
  uint32_t rootCID = HeaderField(root, CowdImage::kGeneration);
  // The child's header records the root's generation as its parent generation.
  EXPECT_EQ(HeaderField(child, CowdImage::kParentGeneration), rootCID);

  DiskLibHandle *h = Open(child, DISKLIB_OPEN_PARENTS);
  ASSERT_NE(h, nullptr);
  DiskLibInfo info = Info(h);
  EXPECT_EQ(info.numLinks, 2u);
  EXPECT_EQ(info.capacity, HeaderField(root, CowdImage::kTotalCapacity));
  std::string got;
  ASSERT_EQ(Read(h, 0, 256, &got), DISKLIB_SUCCESS);
  EXPECT_EQ(got, base);
  const std::string own = Data(3, 'z');
  // Three sectors at 10 cover only part of a grain; the rest of that grain must come from the
  // parent for the read below to match.
  ASSERT_EQ(Write(h, 10, own), DISKLIB_SUCCESS);
  std::string want = base;
  want.replace(10 * 512, own.size(), own);
  ASSERT_EQ(Read(h, 0, 256, &got), DISKLIB_SUCCESS);
  EXPECT_EQ(got, want);
  ASSERT_EQ(DiskLib_Close(h), DISKLIB_SUCCESS);
  // The child's facts went back into its header; its parent is as it was.
  EXPECT_EQ(HeaderField(child, CowdImage::kParentGeneration), rootCID);
  EXPECT_EQ(HeaderField(root, CowdImage::kGeneration), rootCID);

  h = Open(child, DISKLIB_OPEN_PARENTS);
  ASSERT_NE(h, nullptr);
  ASSERT_EQ(Read(h, 0, 256, &got), DISKLIB_SUCCESS);
  EXPECT_EQ(got, want);
  ASSERT_EQ(DiskLib_Close(h), DISKLIB_SUCCESS);
  // Opened alone, the parent still reads its own data: the child's write went into the child only.
  parent = Open(root);
  ASSERT_NE(parent, nullptr);
  ASSERT_EQ(Read(parent, 0, 256, &got), DISKLIB_SUCCESS);
  EXPECT_EQ(got, base);
  ASSERT_EQ(DiskLib_Close(parent), DISKLIB_SUCCESS);

  // Unlinking the child removes only its file; the root stays.
  EXPECT_EQ(DiskLib_Unlink(child.c_str(), nullptr), DISKLIB_SUCCESS);
  EXPECT_FALSE(std::filesystem::exists(child));
  EXPECT_TRUE(std::filesystem::exists(root));
}

TEST_F(LegacySparseDiskTest, ASetWithoutAHardwareVersionIsNotWrittenBack) {
  CowdImage image = CowdImage::Root(4096);
  // A zero hardware version makes the descriptor incomplete, so the close below aborts writing it
  // back.
  image.Set32(CowdImage::kVirtualHWVersion, 0);
  std::string path = dir_.File("old.dsk");
  ASSERT_TRUE(image.WriteTo(path, 4096 + 64));
  LogCapture log;
  DiskLibHandle *h = Open(path);
  ASSERT_NE(h, nullptr);
  ASSERT_EQ(Write(h, 0, Data(1, 'x')), DISKLIB_SUCCESS);
  // The close still succeeds; only the write-back is dropped, as the log shows.
  EXPECT_EQ(DiskLib_Close(h), DISKLIB_SUCCESS);
  EXPECT_TRUE(log.Contains("DISKLIB-DSCPTR:Attempt to write incomplete descriptor aborted.  Bad."));
  // The header's generation is unchanged, so nothing was written back.
  EXPECT_EQ(HeaderField(path, CowdImage::kGeneration), 0x1234u);
}

// An adapter the legacy header has no word for: nothing is written.
TEST_F(LegacySparseDiskTest, AnAdapterTypeThatNamesNoneIsRefusedAndWritesNothing) {
  std::string path = CreateRoot("a.dsk", 8192, false);
  uint32_t made = HeaderField(path, CowdImage::kGeneration);
  DiskLibHandle *h = Open(path);
  ASSERT_NE(h, nullptr);
  // "floppy" is refused: the header's drive type and generation are untouched, proving nothing was
  // written.
  EXPECT_EQ(DiskLib_DBSet(h, "adapterType", "floppy"), DISKLIB_INVAL);
  EXPECT_EQ(HeaderText(path, CowdImage::kDriveType), "ide");
  EXPECT_EQ(HeaderField(path, CowdImage::kGeneration), made);
  // buslogic is stored in the header as "scsi", written at once by DBSet rather than at close.
  EXPECT_EQ(DiskLib_DBSet(h, "adapterType", "buslogic"), DISKLIB_SUCCESS);
  EXPECT_EQ(HeaderText(path, CowdImage::kDriveType), "scsi");
  EXPECT_EQ(DiskLib_Close(h), DISKLIB_SUCCESS);
}

// Files that do not make a whole set fail to open, and leave nothing open:
// the set can be deleted by name right after.
TEST_F(LegacySparseDiskTest, SetsThatAreNotWholeDisksAreRefused) {
  struct Case {
    const char *name;
    void (*edit)(CowdImage *first, CowdImage *second);
    bool withSecond;
    const char *open;  // the member opened
    const char *log;
    // A code of 0 means any failure code is accepted.
    uint32_t code;  // 0: any failure
  };
  auto noEdit = [](CowdImage *, CowdImage *) {};
  const Case cases[] = {
      {"second member opened", noEdit, true, "s-02.dsk", "This is not the first COWMember.",
       DISKLIB_INVALIDDISK},
      {"second member missing", noEdit, false, "s.dsk", "DISKLIB-DSCPTR: Failed to open extents",
       0},
      {"more members than the capacity needs",
       [](CowdImage *a, CowdImage *b) {
         a->Set32(CowdImage::kNumDisks, 3);
         b->Set32(CowdImage::kNumDisks, 3);
       },
       true, "s.dsk", "3 members do not make a disk of", DISKLIB_INVALIDDISK},
      {"one member for a capacity of two",
       [](CowdImage *a, CowdImage *) { a->Set32(CowdImage::kNumDisks, 1); }, true, "s.dsk",
       "1 members do not make a disk of", DISKLIB_INVALIDDISK},
      {"a drive type of no adapter",
       [](CowdImage *a, CowdImage *) {
         a->SetText(CowdImage::kDriveType, CowdImage::kDriveTypeWidth, "sata");
       },
       true, "s.dsk", "Failed to open first BigCOWMember.", DISKLIB_INVALIDDISK},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    // Each case gets its own directory, so no file from one case reaches the next.
    rvxtest::TempDir dir;
    // Two big members: 0x3FF800 + 4096 sectors.
    const uint32_t capacity = kMember + 4096;
    CowdImage first = CowdImage::Root(capacity);
    first.Set32(CowdImage::kNumDisks, 2);
    CowdImage second = first;
    // The second member is a copy of the first differing only in its member number, 1.
    second.Set32(CowdImage::kDiskNum, 1);
    c.edit(&first, &second);
    ASSERT_TRUE(first.WriteTo(dir.File("s.dsk"), 4 + 512));
    if (c.withSecond) {
      ASSERT_TRUE(second.WriteTo(dir.File("s-02.dsk"), 4 + 512));
    }
    LogCapture log;
    DiskLibHandle *h = nullptr;
    DiskLibError err = DiskLib_Open(dir.File(c.open).c_str(), DISKLIB_OPEN_LOCK, nullptr, &h);
    EXPECT_TRUE(DiskLib_IsFailure(err)) << DiskLib_Err2Text(err);
    // A failed open leaves the handle null.
    EXPECT_EQ(h, nullptr);
    EXPECT_TRUE(log.Contains(c.log)) << c.log;
    if (c.code != 0) {
      EXPECT_EQ(DiskLib_ErrCode(err), c.code);
    }
  }
}

TEST_F(LegacySparseDiskTest, AnOpenSetIsLockedAgainstASecondWriter) {
  // File locking is enabled for this test, so a second locked open has a lock to run into.
  gDiskLibOptions.useFileLocking = 1;
  std::string path = CreateRoot("l.dsk", 8192, false);
  DiskLibHandle *h = Open(path, DISKLIB_OPEN_LOCK);
  ASSERT_NE(h, nullptr);
  DiskLibHandle *second = nullptr;
  // The second locked open fails while the first handle holds the set.
  EXPECT_TRUE(DiskLib_IsFailure(DiskLib_Open(path.c_str(), DISKLIB_OPEN_LOCK, nullptr, &second)));
  EXPECT_EQ(second, nullptr);
  ASSERT_EQ(DiskLib_Close(h), DISKLIB_SUCCESS);
  // After the first handle closes, the same open succeeds: closing released the lock.
  second = Open(path, DISKLIB_OPEN_LOCK);
  EXPECT_NE(second, nullptr);
  EXPECT_EQ(DiskLib_Close(second), DISKLIB_SUCCESS);
}

}  // namespace
