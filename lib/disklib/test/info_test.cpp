// Disk information, the disk database and geometry keys of open disks, and
// the geometry correction (kept in memory on disks opened read-only).

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "lib/disklib/diskLibCreate.h"
#include "lib/disklib/diskLibFrame.h"
#include "lib/disklib/diskLibInfo.h"
#include "lib/disklib/descriptor.h"
#include "lib/disklib/test/chainTestUtil.h"
#include "lib/disklib/test/create_testutil.h"
#include "test/support/diskfixture.h"
#include "test/support/logcapture.h"
#include "lib/partition/partition.h"
#include "test/support/mbrdisk.h"

namespace {

using chaintest::DescriptorValue;

using createtest::Take;

// Fixture on chaintest::StartedLibrary, whose dir_, Open and Write the tests use; it adds two
// builders: a flat disk with a hand-written descriptor, and a child of such a disk made by the
// library itself.
class InfoTest : public chaintest::StartedLibrary {
 protected:
  // A flat disk whose descriptor holds the given ddb lines.
  std::string FlatDisk(const std::string &base, uint64_t sectors,
                       const std::vector<std::pair<std::string, std::string>> &ddb,
                       const std::string &cid = "1234abcd") {
    // The extent file is written first and holds exactly `sectors` sectors, so the RW extent
    // line's size and the file agree; the descriptor names it by bare file name in the same
    // directory.
    rvxtest::WriteFlatExtentFile(dir_, base + "-flat.vmdk", sectors);
    rvxtest::DescriptorText text;
    // The extent's last field is the quoted file name followed by offset 0, the form of a flat
    // extent line in descriptor text.
    text.CID(cid).CreateType("monolithicFlat").Extent("RW", sectors, "FLAT",
                                                       "\"" + base + "-flat.vmdk\" 0");
    // Each pair becomes one ddb line, in the order given; an empty list leaves no ddb keys at all,
    // which the geometry tests rely on so that no adapter is named.
    for (const auto &[k, v] : ddb) text.Ddb(k, v);
    return dir_.Write(base + ".vmdk", text.Text());
  }
  // A child of parent made by the library.
  std::string Child(const std::string &parent, const std::string &name) {
    // Only the parent's handle is needed for DiskLib_CreateChild, so it is opened read-only and
    // closed at once, leaving parent and child free for the test to open again.
    DiskLibHandle *p = Open(parent, DISKLIB_OPEN_READ_ONLY);
    std::string path = dir_.File(name);
    // Value-initialized so every field not set below is zero; only the create type and file name
    // are chosen here.
    DiskLibCreateParams params{};
    params.createType = DISKLIB_CREATETYPE_MONOLITHIC_SPARSE;
    params.fileName = path.c_str();
    // EXPECT rather than ASSERT because the helper returns a value: a failed create is reported
    // and the path is still handed back.
    EXPECT_EQ(DiskLib_CreateChild(p, &params), DISKLIB_SUCCESS);
    DiskLib_Close(p);
    return path;
  }
};

// A flat disk opened alone: one link, its CID from the descriptor, parent fields at their
// no-parent values, and no optional strings or partitions.
TEST_F(InfoTest, OneLinkDisk) {
  std::string path = FlatDisk("a", 3000, {{"adapterType", "buslogic"}});
  DiskLibHandle *h = Open(path, DISKLIB_OPEN_READ_ONLY);
  ASSERT_NE(h, nullptr);
  DiskLibInfo *info = nullptr;
  ASSERT_EQ(DiskLib_GetInfo(h, &info), DISKLIB_SUCCESS);
  EXPECT_EQ(info->capacity, 3000u);
  EXPECT_EQ(info->createType, DISKLIB_CREATETYPE_MONOLITHIC_FLAT);
  // The CID written as the hex text "1234abcd" in the descriptor comes back as the number
  // 0x1234abcd.
  EXPECT_EQ(info->CID, 0x1234abcdu);
  EXPECT_EQ(info->parentCID, 0xffffffffu);
  EXPECT_EQ(info->parentFileNameHint, nullptr);
  EXPECT_EQ(info->numLinks, 1u);
  // backingBytes counts the whole extent: 3000 sectors × 512 = 1,536,000 bytes.
  EXPECT_EQ(info->backingBytes, 3000u * 512);
  EXPECT_EQ(info->topUnmodified, 0);
  EXPECT_EQ(info->deviceName, nullptr);
  EXPECT_EQ(info->partitions, nullptr);
  EXPECT_EQ(info->dataKeyCipher, nullptr);
  // Only the read-only bit is checked, so any other bits the library sets in openFlags do not
  // matter.
  EXPECT_EQ(info->openFlags & DISKLIB_OPEN_READ_ONLY, DISKLIB_OPEN_READ_ONLY);
  ASSERT_NE(info->linkValues, nullptr);
  // linkValues has one entry per link; with numLinks 1, index 0 is the only one.
  EXPECT_EQ(info->linkValues[0], 0u);
  DiskLib_FreeInfo(info);

  ExtentType type;
  EXPECT_EQ(DiskLib_GetBaseExtentType(h, &type), DISKLIB_SUCCESS);
  EXPECT_EQ(type, EXTENT_TYPE_FLAT);
  EXPECT_EQ(DiskLib_GetDataKeyCipher(h), nullptr);
  DiskLib_Close(h);
  // Both free functions are handed null to show they accept it.
  DiskLib_FreeInfo(nullptr);
  DiskLib_FreeExtentInfo(nullptr);
  // An extent line with its text goes with one call (the sanitizers see a leak otherwise).
  DiskLib_FreeExtentInfo(new DescriptorExtent{EXTENT_TYPE_FLAT, EXTENT_ACCESS_RW, 8,
                                              std::string("\"disk-flat.vmdk\" 0")});
}

TEST_F(InfoTest, RefusedHandlesAndKeys) {
  rvxtest::LogCapture log;
  // Preset to a non-null marker so the check below can show that a refused GetInfo leaves the
  // caller's pointer untouched.
  DiskLibInfo *untouched = reinterpret_cast<DiskLibInfo *>(0x1);
  // bogus points at a local variable, not at any handle the library made, so every call below must
  // reject it as invalid.
  auto *bogus = reinterpret_cast<DiskLibHandle *>(&untouched);
  EXPECT_EQ(DiskLib_GetInfo(bogus, &untouched), DISKLIB_INVAL);
  EXPECT_EQ(untouched, reinterpret_cast<DiskLibInfo *>(0x1));
  // Matched by prefix only; what follows the colon is the error's text.
  EXPECT_TRUE(log.Contains("DISKLIB-LIB   : Failed to get info : "));
  EXPECT_EQ(DiskLib_SetInfo(bogus, nullptr), DISKLIB_INVAL);
  EXPECT_TRUE(log.Contains("DISKLIB-LIB   : Failed to set info : "));
  char *value = nullptr;
  EXPECT_EQ(DiskLib_DBGet(bogus, "adapterType", &value), DISKLIB_INVAL);
  EXPECT_TRUE(log.Contains("DISKLIB-LIB   : DB: invalid handle"));
  EXPECT_EQ(DiskLib_DBSet(bogus, "k", "v"), DISKLIB_INVAL);
  EXPECT_TRUE(log.Contains("DISKLIB-LIB   : DB: incorrect set operation 'k' = 'v'."));
  EXPECT_EQ(DiskLib_DBGetAll(bogus), nullptr);
  ExtentType type;
  EXPECT_EQ(DiskLib_GetBaseExtentType(bogus, &type), DISKLIB_INVAL);
  EXPECT_TRUE(log.Contains("DISKLIB-LIB   : Failed to get base extent type : 1"));
  // Writing geometry through a closed handle fails at the first key.
  log.Clear();
  EXPECT_EQ(DiskLib_SetGeometry(bogus, DiskGeometry{1, 2, 3}, false), DISKLIB_INVAL);
  EXPECT_TRUE(log.Contains("incorrect set operation 'geometry.cylinders' = '1'"));
  EXPECT_EQ(log.Count(), 1u);

  std::string path = FlatDisk("k", 100, {});
  DiskLibHandle *h = Open(path);
  // On a real handle a null key and a null value are refused, but a key that is absent succeeds
  // and leaves value null: absence is not an error.
  EXPECT_EQ(DiskLib_DBGet(h, nullptr, &value), DISKLIB_INVAL);
  EXPECT_TRUE(log.Contains("DISKLIB-LIB   : DB: incorrect query id = '(null)'."));
  EXPECT_EQ(DiskLib_DBSet(h, "k", nullptr), DISKLIB_INVAL);
  EXPECT_EQ(DiskLib_DBGet(h, "absent", &value), DISKLIB_SUCCESS);
  EXPECT_EQ(value, nullptr);
  DiskLib_Close(h);

  // Once the library is shut down, each call returns DISKLIB_NOINIT, even for the already closed
  // h; DiskLib_Init then restores the started state the fixture began with.
  DiskLib_Exit();
  EXPECT_EQ(DiskLib_GetInfo(h, &untouched), DISKLIB_NOINIT);
  EXPECT_EQ(DiskLib_SetInfo(h, nullptr), DISKLIB_NOINIT);
  EXPECT_EQ(DiskLib_GetBaseExtentType(h, &type), DISKLIB_NOINIT);
  ASSERT_TRUE(DiskLib_Init());
}

// SetGeometry's last argument picks the key set: false writes geometry.cylinders/heads/sectors,
// true writes geometry.biosCylinders/biosHeads.
TEST_F(InfoTest, GeometryKeysAsDecimalText) {
  std::string path = FlatDisk("g", 2048, {});
  DiskLibHandle *h = Open(path);
  ASSERT_EQ(DiskLib_SetGeometry(h, DiskGeometry{1024, 16, 63}, false), DISKLIB_SUCCESS);
  // 0x80000000 cylinders is stored as signed decimal text: 2147483648 as a 32-bit signed value is
  // -2147483648, checked below.
  ASSERT_EQ(DiskLib_SetGeometry(h, DiskGeometry{0x80000000u, 255, 63}, true), DISKLIB_SUCCESS);
  DiskLib_Close(h);
  // The keys reach the descriptor file by the close above, so the file is read only afterwards.
  std::string text = rvxtest::TempDir::Read(path);
  EXPECT_NE(text.find("ddb.geometry.cylinders = \"1024\""), std::string::npos) << text;
  EXPECT_NE(text.find("ddb.geometry.heads = \"16\""), std::string::npos);
  EXPECT_NE(text.find("ddb.geometry.sectors = \"63\""), std::string::npos);
  EXPECT_NE(text.find("ddb.geometry.biosCylinders = \"-2147483648\""), std::string::npos);
  EXPECT_NE(text.find("ddb.geometry.biosHeads = \"255\""), std::string::npos);
}

TEST_F(InfoTest, SetInfoKeepsTheHintUnlessGivenOne) {
  std::string parent = FlatDisk("p", 4096, {{"adapterType", "ide"}});
  std::string child = Child(parent, "c.vmdk");
  // Opened alone, the child is both the top and the base link.
  DiskLibHandle *h = Open(child);
  ASSERT_NE(h, nullptr);
  DiskLibInfo *info = nullptr;
  ASSERT_EQ(DiskLib_GetInfo(h, &info), DISKLIB_SUCCESS);
  EXPECT_EQ(info->numLinks, 1u);
  EXPECT_EQ(Take(info->parentFileNameHint), "p.vmdk");
  // With the hint field null, SetInfo is handed no hint at all; the CID is changed to show the
  // other fields are still written.
  info->parentFileNameHint = nullptr;
  info->CID = 0x55aa55aa;
  ASSERT_EQ(DiskLib_SetInfo(h, info), DISKLIB_SUCCESS);
  DiskLib_FreeInfo(info);
  DiskLib_Close(h);
  // The stored hint keeps its quotes and the CID is written as lowercase hex with no prefix.
  EXPECT_EQ(DescriptorValue(child, "parentFileNameHint"), "\"p.vmdk\"");
  EXPECT_EQ(DescriptorValue(child, "CID"), "55aa55aa");

  h = Open(child);
  ASSERT_EQ(DiskLib_GetInfo(h, &info), DISKLIB_SUCCESS);
  // The old hint is released with free before a strdup'd name replaces it, so the block owns
  // exactly one hint string when FreeInfo runs.
  free(info->parentFileNameHint);
  info->parentFileNameHint = strdup("renamed.vmdk");
  ASSERT_EQ(DiskLib_SetInfo(h, info), DISKLIB_SUCCESS);
  DiskLib_FreeInfo(info);
  DiskLib_Close(h);
  EXPECT_EQ(DescriptorValue(child, "parentFileNameHint"), "\"renamed.vmdk\"");
}

// With its parents opened the chain has two links and takes its base facts from the root: flat
// create type, no hint, no parent CID, the root's 4096 sectors.
TEST_F(InfoTest, WholeChainTakesItsBaseFromTheRoot) {
  std::string parent = FlatDisk("p", 4096, {{"adapterType", "ide"}});
  std::string child = Child(parent, "c.vmdk");
  DiskLibHandle *h = Open(child, DISKLIB_OPEN_PARENTS);
  DiskLibInfo *info = nullptr;
  ASSERT_EQ(DiskLib_GetInfo(h, &info), DISKLIB_SUCCESS);
  EXPECT_EQ(info->numLinks, 2u);
  EXPECT_EQ(info->createType, DISKLIB_CREATETYPE_MONOLITHIC_FLAT);  // the root's
  EXPECT_EQ(info->parentFileNameHint, nullptr);
  EXPECT_EQ(info->parentCID, 0xffffffffu);
  EXPECT_EQ(info->capacity, 4096u);
  // The root is opened read-only: what goes to the base link is refused.
  EXPECT_EQ(DiskLib_SetInfo(h, info), DISKLIB_RDONLY);
  DiskLib_FreeInfo(info);
  DiskLib_Close(h);
  // The root's CID is unchanged, so the refused SetInfo wrote nothing to the parent's descriptor.
  EXPECT_EQ(DescriptorValue(parent, "CID"), "1234abcd");
}

TEST_F(InfoTest, NewChildIsUnmodifiedUntilItsFirstWrite) {
  std::string parent = FlatDisk("p", 4096, {{"adapterType", "ide"}});
  std::string child = Child(parent, "c.vmdk");

  // Opened alone: the chain is partial.
  DiskLibHandle *alone = Open(child);
  DiskLibInfo *info = nullptr;
  ASSERT_EQ(DiskLib_GetInfo(alone, &info), DISKLIB_SUCCESS);
  // A child never written is marked unmodified and carries its parent's CID both as its own CID
  // and as parentCID.
  EXPECT_EQ(info->topUnmodified, 1);
  EXPECT_EQ(info->CID, 0x1234abcdu);
  EXPECT_EQ(info->parentCID, 0x1234abcdu);
  DiskLib_FreeInfo(info);
  char *value = nullptr;
  // Opened without its parents, both a get and a set of ddb keys are refused as a partial chain.
  EXPECT_EQ(DiskLib_DBGet(alone, "adapterType", &value), DISKLIB_PARTIALCHAIN);
  EXPECT_EQ(DiskLib_DBSet(alone, "x", "y"), DISKLIB_PARTIALCHAIN);
  DiskLib_Close(alone);

  DiskLibHandle *h = Open(child, DISKLIB_OPEN_PARENTS);
  // The first write gives the child a CID of its own and clears topUnmodified.
  EXPECT_EQ(Write(h, 10, rvxtest::SectorPattern(1)), DISKLIB_SUCCESS);
  ASSERT_EQ(DiskLib_GetInfo(h, &info), DISKLIB_SUCCESS);
  EXPECT_EQ(info->topUnmodified, 0);
  EXPECT_NE(info->CID, 0x1234abcdu);
  EXPECT_EQ(info->numLinks, 2u);
  ASSERT_NE(info->linkValues, nullptr);
  DiskLib_FreeInfo(info);
  DiskLib_Close(h);
}

TEST_F(InfoTest, KeysOfEveryLinkTopFirst) {
  std::string parent = FlatDisk("p", 4096, {{"adapterType", "ide"}, {"only.parent", "1"}});
  std::string child = Child(parent, "c.vmdk");
  DiskLibHandle *h = Open(child, DISKLIB_OPEN_PARENTS);
  // Set through the chain handle, the key goes to the top link, which then has its own adapterType
  // line besides the parent's.
  ASSERT_EQ(DiskLib_DBSet(h, "adapterType", "buslogic"), DISKLIB_SUCCESS);
  char **keys = DiskLib_DBGetAll(h);
  ASSERT_NE(keys, nullptr);
  std::vector<std::string> list;
  // Each key string is taken out one at a time up to the null terminator, then the array itself is
  // freed.
  for (char **k = keys; *k != nullptr; ++k) list.push_back(Take(*k));
  free(keys);
  // DBGetAll lists the keys of every link with duplicates kept: adapterType twice (child and
  // parent), only.parent once.
  EXPECT_EQ(std::count(list.begin(), list.end(), "adapterType"), 2);
  EXPECT_EQ(std::count(list.begin(), list.end(), "only.parent"), 1);
  // The child's own key comes first.
  EXPECT_EQ(list.front(), "adapterType");
  char *value = nullptr;
  // A key only the parent holds is found through the chain; for a key both hold, the top link's
  // value wins.
  ASSERT_EQ(DiskLib_DBGet(h, "only.parent", &value), DISKLIB_SUCCESS);
  EXPECT_EQ(Take(value), "1");
  ASSERT_EQ(DiskLib_DBGet(h, "adapterType", &value), DISKLIB_SUCCESS);
  EXPECT_EQ(Take(value), "buslogic");
  DiskLib_Close(h);
  // Set in the top link only.
  EXPECT_NE(rvxtest::TempDir::Read(parent).find("ddb.adapterType = \"ide\""), std::string::npos);
}

// ---------------------------------------------------------------------------
// Geometry correction

TEST_F(InfoTest, DisksOverPlainFilesAreLeftAlone) {
  rvxtest::LogCapture log;
  std::string path = FlatDisk("f", 100000, {{"adapterType", "ide"}});
  std::string before = rvxtest::TempDir::Read(path);
  DiskLibHandle *h = Open(path);
  // On a flat disk over a plain file the VPC fix returns success without changing a byte of the
  // descriptor and logs nothing mentioning VPC.
  EXPECT_EQ(DiskLib_FixVpcGeometry(h), DISKLIB_SUCCESS);
  DiskLib_Close(h);
  EXPECT_EQ(rvxtest::TempDir::Read(path), before);
  EXPECT_FALSE(log.Contains("VPC"));
}

TEST_F(InfoTest, ReadOnlyDiskKeepsCorrectedGeometryInMemory) {
  rvxtest::LogCapture log;
  // No partition table, no adapter named: the geometry of an ide disk.
  std::string path = FlatDisk("v", 100000, {});
  std::string before = rvxtest::TempDir::Read(path);
  DiskLibHandle *h = Open(path, DISKLIB_OPEN_READ_ONLY);
  // With no partition table the BIOS geometry cannot be guessed; that is logged, yet the call
  // still succeeds with the logical geometry alone.
  ASSERT_EQ(DiskLib_CorrectGeometry(h), DISKLIB_SUCCESS);
  EXPECT_TRUE(log.Contains(
      "DISKLIB-LIB   : Cannot guess geometry of VPC disk -- not partitioned?"));
  // The expected cylinders are computed with DiskGeo_Compute for an ide adapter at 100000 sectors.
  DiskGeometry g;
  ASSERT_TRUE(DiskGeo_Compute(DISK_ADAPTER_IDE, 100000, &g));
  char *value = nullptr;
  ASSERT_EQ(DiskLib_DBGet(h, "geometry.cylinders", &value), DISKLIB_SUCCESS);
  EXPECT_EQ(Take(value), std::to_string(g.cylinders));
  // No BIOS key is set, since nothing could be guessed.
  ASSERT_EQ(DiskLib_DBGet(h, "geometry.biosCylinders", &value), DISKLIB_SUCCESS);
  EXPECT_EQ(value, nullptr);
  // Asked directly, a read-only disk still refuses to store keys.
  EXPECT_EQ(DiskLib_DBSet(h, "geometry.cylinders", "1"), DISKLIB_RDONLY);
  DiskLib_Close(h);
  // The descriptor file is byte-for-byte as before: the correction stayed in memory.
  EXPECT_EQ(rvxtest::TempDir::Read(path), before);
}

TEST_F(InfoTest, PartitionedDiskGetsBiosGeometryFromItsTable) {
  const uint64_t sectors = 200000;
  std::string path = FlatDisk("m", sectors, {{"adapterType", "lsilogic"}});
  // A master boot record whose entry's CHS fields say 255 heads, 63
  // sectors per track.
  rvxtest::MbrDisk mbr(sectors);
  mbr.SetEntry(0, 0, 0x07, 63, 100000, 0x80);
  mbr.SetChsFor(0, 0, 63, 100000, 255, 63);
  mbr.Sign(0);
  {
    // The boot sector is written through the library in its own open and close, so the next open
    // starts from a disk that already has it.
    DiskLibHandle *h = Open(path);
    auto sector0 = mbr.Contents(0);
    std::string bytes(reinterpret_cast<const char *>(sector0.data()), 512);
    ASSERT_EQ(Write(h, 0, bytes), DISKLIB_SUCCESS);
    DiskLib_Close(h);
  }
  // On a writable handle the corrected keys are written to the descriptor, read back after the
  // close below.
  DiskLibHandle *h = Open(path);
  ASSERT_EQ(DiskLib_CorrectGeometry(h), DISKLIB_SUCCESS);
  DiskLib_Close(h);
  DiskGeometry bios;
  auto sector0 = mbr.Contents(0);
  // The expected BIOS geometry is derived from the same sector with Partition_GuessGeometry, where
  // 0 is the success the test requires.
  ASSERT_EQ(Partition_GuessGeometry(std::span<const uint8_t, 512>(sector0.data(), 512), sectors,
                                    &bios),
            0);
  EXPECT_EQ(bios.heads, 255u);
  std::string text = rvxtest::TempDir::Read(path);
  EXPECT_NE(text.find("ddb.geometry.biosHeads = \"" + std::to_string(bios.heads) + "\""),
            std::string::npos)
      << text;
  DiskGeometry g;
  // The logical geometry comes from the lsilogic adapter named in the ddb, not from the partition
  // table.
  ASSERT_TRUE(DiskGeo_Compute(DISK_ADAPTER_LSILOGIC, sectors, &g));
  EXPECT_NE(text.find("ddb.geometry.cylinders = \"" + std::to_string(g.cylinders) + "\""),
            std::string::npos);
}

}  // namespace
