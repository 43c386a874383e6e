// Descriptors and flat extents against qemu-img and qemu-io, which read and
// write the same virtual-disk format independently.

#include <gtest/gtest.h>

#include <cinttypes>
#include <cstdlib>
#include <string>
#include <vector>

#include "lib/aiomgr/aiomgr.h"
#include "lib/disklib/descriptor.h"
#include "lib/disklib/linkInt.h"
#include "lib/disklib/test/extentTestUtil.h"
#include "test/support/command.h"
#include "test/support/diskfixture.h"
#include "test/support/tempdir.h"

namespace {

using rvxtest::RunCommand;
using rvxtest::TempDir;

class DescriptorInteropTest : public ::testing::Test {
 protected:
  // Both tools are required, so a missing one fails the test here before any disk is created.
  void SetUp() override {
    ASSERT_TRUE(rvxtest::HaveProgram("qemu-img"));
    ASSERT_TRUE(rvxtest::HaveProgram("qemu-io"));
  }
  // The extent chain is closed before the descriptor is freed, and both run after every test,
  // including one whose OpenDisk failed.
  void TearDown() override {
    DescriptorCloseExtents(first_);
    DescriptorFree(d_);
  }

  // The size goes to qemu-img as given, such as "10M", and the subformat picks the descriptor's
  // create type and extent layout.
  void QemuCreate(const std::string &name, const std::string &subformat, const std::string &size) {
    auto r = RunCommand({"qemu-img", "create", "-q", "-f", "vmdk", "-o",
                         "subformat=" + subformat, dir_.File(name), size});
    ASSERT_EQ(r.exitCode, 0);
  }

  // The offset and length are in bytes, not sectors; qemu-io fills the range with the pattern
  // byte.
  void QemuWrite(const std::string &name, int pattern, uint64_t offset, uint64_t length) {
    auto r = RunCommand({"qemu-io", "-f", "vmdk", "-c",
                         "write -P " + std::to_string(pattern) + " " + std::to_string(offset) +
                             " " + std::to_string(length),
                         dir_.File(name)});
    ASSERT_EQ(r.exitCode, 0) << r.out;
  }

  // This fills d_ and first_, which ReadDisk and TearDown use afterwards; the encryption key is
  // taken out but never checked.
  void OpenDisk(const std::string &name) {
    EncryptionKey *key = nullptr;
    ASSERT_EQ(DescriptorOpen(dir_.File(name).c_str(), &d_, DISKLIB_OPEN_BUFFERED, nullptr, nullptr,
                             &first_, &key),
              DISKLIB_SUCCESS);
  }

  // Reads sectors of the disk through its extents.
  std::string ReadDisk(uint64_t sector, uint64_t count) {
    std::string out;
    for (DiskLinkExtent *x = first_; x != nullptr && count > 0; x = x->next) {
      if (sector >= x->firstSector + x->size) continue;
      uint64_t n = std::min(count, x->firstSector + x->size - sector);
      std::string data(n * 512, '\0');
      IOVector piece;
      IOVEntry entry;
      IOV_InitSingle(&piece, &entry, sector - x->firstSector, n, 512, data.data(), true);
      CompletionToken token;
      DiskLib_ProgressInit(&token, nullptr, nullptr, piece.numBytes);
      // token.status is checked right after the call, so the read must finish before io returns.
      x->extent->ops->io(x->extent, nullptr, &piece, &token);
      EXPECT_EQ(token.status, DISKLIB_SUCCESS);
      out += data;
      sector += n;
      count -= n;
    }
    return out;
  }

  // The first line of path that starts with prefix, without the prefix.
  static std::string LineValue(const std::string &path, const std::string &prefix) {
    std::string text = TempDir::Read(path);
    size_t at = text.find("\n" + prefix);
    if (at == std::string::npos) return "";
    at += 1 + prefix.size();
    return text.substr(at, text.find('\n', at) - at);
  }

  disklibtest::IOManagers managers_;
  TempDir dir_;
  DiskDescriptor *d_ = nullptr;
  DiskLinkExtent *first_ = nullptr;
};

TEST_F(DescriptorInteropTest, ReadsQemuMonolithicFlat) {
  QemuCreate("a.vmdk", "monolithicFlat", "10M");
  // Byte 4096 is sector 8, and 8192 bytes are 16 sectors, so sectors 8 to 23 hold 0xab.
  // ReadDisk(6, 20) then sees 2 zero sectors, 16 pattern sectors and 2 zero sectors.
  QemuWrite("a.vmdk", 0xab, 4096, 8192);
  OpenDisk("a.vmdk");
  EXPECT_EQ(d_->createType, DISKLIB_CREATETYPE_MONOLITHIC_FLAT);
  // The CID line in the descriptor is hexadecimal.
  EXPECT_EQ(d_->cid, strtoul(LineValue(dir_.File("a.vmdk"), "CID=").c_str(), nullptr, 16));
  EXPECT_EQ(d_->parentCID, kDescriptorNoParent);
  ASSERT_EQ(d_->extents.size(), 1u);
  EXPECT_EQ(d_->extents[0].type, EXTENT_TYPE_FLAT);
  // 10M is 10485760 bytes, which is 20480 sectors of 512 bytes.
  EXPECT_EQ(d_->extents[0].size, 20480u);
  EXPECT_EQ(d_->extents[0].text, "\"a-flat.vmdk\" 0");
  char *heads = DDB_Get(d_->ddb, "geometry.heads");
  EXPECT_STREQ(heads, "16");
  free(heads);

  std::string data = ReadDisk(6, 20);
  EXPECT_EQ(data.substr(0, 2 * 512), std::string(1024, '\0'));
  EXPECT_EQ(data.substr(2 * 512, 16 * 512), std::string(8192, '\xab'));
  EXPECT_EQ(data.substr(18 * 512), std::string(1024, '\0'));
}

TEST_F(DescriptorInteropTest, ReadsQemuSplitFlatAcrossExtents) {
  QemuCreate("b.vmdk", "twoGbMaxExtentFlat", "5G");
  // The last sector of the first extent and the first of the second.
  QemuWrite("b.vmdk", 0x5a, 4194303ull * 512, 1024);
  OpenDisk("b.vmdk");
  EXPECT_EQ(d_->createType, DISKLIB_CREATETYPE_TWOGB_FLAT);
  ASSERT_EQ(d_->extents.size(), 3u);
  // 5G is 10485760 sectors: two full extents and 2097152 left over.
  const uint64_t sizes[] = {4194304, 4194304, 2097152};
  DiskLinkExtent *x = first_;
  for (int i = 0; i < 3; i++, x = x->next) {
    ASSERT_NE(x, nullptr);
    EXPECT_EQ(x->size, sizes[i]);
  }
  EXPECT_EQ(first_->next->firstSector, 4194304u);
  std::string data = ReadDisk(4194302, 4);
  EXPECT_EQ(data.substr(0, 512), std::string(512, '\0'));
  EXPECT_EQ(data.substr(512, 1024), std::string(1024, '\x5a'));
  EXPECT_EQ(data.substr(1536), std::string(512, '\0'));
}

TEST_F(DescriptorInteropTest, QemuReadsWhatWeCompose) {
  // The two extents are 2048 and 1024 sectors, 3072 in all, filled by SectorPattern with seed 7.
  rvxtest::FlatDisk disk = rvxtest::MakeFlatDisk(dir_, "ours", {2048, 1024}, 7);
  OpenDisk("ours.vmdk");
  d_->cid = 0x0badcafe;
  // changed is set along with the new CID and geometry so DescriptorUpdate writes them out.
  d_->changed = true;
  ASSERT_TRUE(DDB_Set(d_->ddb, "geometry.cylinders", "3"));
  ASSERT_EQ(DescriptorUpdate(d_, first_), DISKLIB_SUCCESS);

  auto info = RunCommand({"qemu-img", "info", "--output=json", disk.descriptor});
  ASSERT_EQ(info.exitCode, 0);
  EXPECT_NE(info.out.find("\"virtual-size\": " + std::to_string(3072 * 512)), std::string::npos)
      << info.out;
  // qemu-img prints the CID in decimal in its JSON output.
  EXPECT_NE(info.out.find("\"cid\": " + std::to_string(0x0badcafe)), std::string::npos);
  EXPECT_NE(info.out.find("\"create-type\": \"twoGbMaxExtentFlat\""), std::string::npos);
  EXPECT_NE(info.out.find("ours-f001.vmdk\""), std::string::npos);
  // Here qemu-img reports the second extent's own size, 1024 sectors.
  EXPECT_NE(info.out.find("\"virtual-size\": " + std::to_string(1024 * 512)), std::string::npos);

  std::string raw = dir_.File("ours.raw");
  ASSERT_EQ(RunCommand({"qemu-img", "convert", "-O", "raw", disk.descriptor, raw}).exitCode, 0);
  std::string expected;
  // The raw image must match all 3072 sectors, so both extents are read in order.
  for (uint64_t s = 0; s < 3072; s++) expected += rvxtest::SectorPattern(s, 7);
  EXPECT_TRUE(TempDir::Read(raw) == expected);
}

}  // namespace
