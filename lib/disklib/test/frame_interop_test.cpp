// Disks made by qemu-img, read and written through DiskLib_Open and
// DiskLib_ReadWriteV, checked against qemu-img convert, compare and info.

#include <gtest/gtest.h>
#include <fcntl.h>
#include <unistd.h>

#include <cstdint>
#include <string>
#include <vector>

#include "lib/disklib/diskLibFrame.h"
#include "lib/disklib/diskLibFrameInt.h"
#include "lib/disklib/test/chainTestUtil.h"
#include "test/support/command.h"
#include "test/support/tempdir.h"

namespace {

using rvxtest::RunCommand;
using rvxtest::TempDir;

// Builds vmdk disks with qemu-img and qemu-io, fills chosen byte ranges, and converts each disk to
// a raw image that serves as the reference copy. The library then opens the disk and reads those
// ranges through DiskLib_ReadWriteV, comparing them with the raw bytes. Its own writes are
// mirrored into the raw file with WriteFileRange, so qemu-img compare afterwards checks that both
// sides agree. The CID qemu reports is taken before and after, to check the descriptor the library
// rewrites. The chain test opens a child together with its flat base and checks that the base's
// data file keeps its bytes.
constexpr uint64_t kGiB = uint64_t{1} << 30;

// Success means a zero exit code; when out is given it receives the output even if the command
// failed.
bool Qemu(const std::vector<std::string> &args, std::string *out = nullptr) {
  rvxtest::CommandResult r = RunCommand(args);
  if (out != nullptr) *out = r.out;
  return r.exitCode == 0;
}

// Bytes [offset, offset + length) of a file.
std::string FileRange(const std::string &path, uint64_t offset, uint64_t length) {
  std::string data(length, '\0');
  int fd = open(path.c_str(), O_RDONLY);
  EXPECT_GE(fd, 0);
  // The buffer starts zero-filled, so a short read leaves zeros at the tail and is caught by the
  // length check, not by a crash.
  ssize_t n = pread(fd, data.data(), length, static_cast<off_t>(offset));
  close(fd);
  EXPECT_EQ(n, static_cast<ssize_t>(length));
  return data;
}

// Without O_CREAT the file must already exist; an ASSERT failure here returns only from this
// helper, and the caller keeps running.
void WriteFileRange(const std::string &path, uint64_t offset, const std::string &data) {
  int fd = open(path.c_str(), O_WRONLY);
  ASSERT_GE(fd, 0);
  ASSERT_EQ(pwrite(fd, data.data(), data.size(), static_cast<off_t>(offset)),
            static_cast<ssize_t>(data.size()));
  close(fd);
}

// The CID that qemu-img info reports for a vmdk ("cid": decimal).
std::string QemuCID(const std::string &path) {
  std::string json;
  EXPECT_TRUE(Qemu({"qemu-img", "info", "--output=json", path}, &json));
  size_t at = json.find("\"cid\": ");
  // Returns an empty string when qemu's output has no cid key.
  if (at == std::string::npos) return "";
  // Seven is the length of the key with its quotes, colon and space, so at now points at the first
  // digit; the value ends at the next comma or newline.
  at += 7;
  return json.substr(at, json.find_first_of(",\n", at) - at);
}

struct Subformat {
  const char *name;
  const char *size;
  uint64_t bytes;
  // Byte ranges that qemu writes first: around the extent boundaries.
  std::vector<std::pair<uint64_t, uint64_t>> ranges;
};

class FrameInteropTest : public chaintest::StartedLibrary,
                         public ::testing::WithParamInterface<Subformat> {};

TEST_P(FrameInteropTest, QemuDisksReadAndWriteLikeQemuSeesThem) {
  ASSERT_TRUE(rvxtest::HaveProgram("qemu-img") && rvxtest::HaveProgram("qemu-io"));
  const Subformat &f = GetParam();
  std::string disk = dir_.File("d.vmdk"), raw = dir_.File("d.raw");
  ASSERT_TRUE(Qemu({"qemu-img", "create", "-f", "vmdk", "-o", std::string("subformat=") + f.name,
                    disk, f.size}));
  // Each range gets its own fill byte, counting up from 0xa1, so a read that lands in the wrong
  // range shows up as a mismatch.
  int pattern = 0xa1;
  for (const auto &[offset, length] : f.ranges) {
    ASSERT_TRUE(Qemu({"qemu-io", "-f", "vmdk", "-c",
                      "write -P " + std::to_string(pattern++) + " " + std::to_string(offset) +
                          " " + std::to_string(length),
                      disk}));
  }
  const std::string qemuCID = QemuCID(disk);
  ASSERT_TRUE(Qemu({"qemu-img", "convert", "-f", "vmdk", "-O", "raw", disk, raw}));

  DiskLibHandle *h = Open(disk);
  ASSERT_NE(h, nullptr);
  // Capacity is counted in 512-byte sectors: the 8M disk has 16384 sectors, and 16384 × 512 =
  // 8388608 bytes.
  ASSERT_EQ(h->chain->capacity * 512, f.bytes);

  // Reads: the written ranges with a margin on both sides, as one vector
  // of many small entries.
  for (const auto &[offset, length] : f.ranges) {
    // Example: {4 GiB − 4096, 8192} reads from 4 GiB − 8192 for 16384 bytes. For the last range,
    // {5 GiB − 65536, 65536}, the end of the disk trims n from 73728 to 69632.
    uint64_t start = offset >= 4096 ? offset - 4096 : 0;
    uint64_t n = std::min(length + 8192, f.bytes - start);
    std::vector<std::string> parts(n / 512, std::string(512, '\0'));
    std::vector<IOVEntry> entries;
    for (std::string &p : parts) entries.push_back({p.data(), 512});
    // The sector count, the byte count and the total of the 512-byte entries all agree, which the
    // library requires.
    IOVector iov{true, start / 512, n / 512, n, static_cast<uint32_t>(entries.size()),
                 entries.data(), nullptr};
    ASSERT_EQ(DiskLib_ReadWriteV(h, &iov, nullptr, nullptr), DISKLIB_SUCCESS);
    std::string got;
    for (const std::string &p : parts) got += p;
    EXPECT_EQ(got, FileRange(raw, start, n)) << "read at " << start;
  }

  // Writes across every extent boundary, mirrored into the raw image.
  uint32_t seed = 40;
  for (const auto &[offset, length] : f.ranges) {
    // Writes start at the middle of each range, rounded down to a sector. For {2 GiB − 65536,
    // 131072} this gives sector 4194304, exactly at 2 GiB.
    uint64_t start = (offset + length / 2) / 512;
    // Normally 96 sectors, but the last range starts 64 sectors before the end, so only 64 are
    // written there.
    uint64_t sectors = std::min<uint64_t>(96, f.bytes / 512 - start);
    std::string data = chaintest::Pattern(start, sectors, seed++);
    std::vector<IOVEntry> entries;
    // Entries hold three sectors each, and the last may be shorter: 96 sectors give 32 entries,
    // while 64 give 22, the last holding one sector.
    for (uint64_t i = 0; i < sectors; i += 3) {
      uint64_t take = std::min<uint64_t>(3, sectors - i);
      entries.push_back({data.data() + i * 512, static_cast<uint32_t>(take * 512)});
    }
    IOVector iov{false, start, sectors, sectors * 512, static_cast<uint32_t>(entries.size()),
                 entries.data(), nullptr};
    ASSERT_EQ(DiskLib_ReadWriteV(h, &iov, nullptr, nullptr), DISKLIB_SUCCESS);
    WriteFileRange(raw, start * 512, data);
  }
  // Closed before qemu reads the files, so qemu sees what the close leaves on disk.
  ASSERT_EQ(DiskLib_Close(h), DISKLIB_SUCCESS);

  std::string out;
  EXPECT_TRUE(Qemu({"qemu-img", "compare", "-f", "vmdk", "-F", "raw", disk, raw}, &out)) << out;
  // Our writes gave the disk a new CID, which qemu reads from our
  // rewritten descriptor.
  std::string ourCID = chaintest::DescriptorValue(disk, "CID");
  // The descriptor stores the CID as eight hex digits, while qemu-img info prints it in decimal,
  // so it is converted before the comparison.
  ASSERT_EQ(ourCID.size(), 8u);
  EXPECT_EQ(QemuCID(disk), std::to_string(std::stoul(ourCID, nullptr, 16)));
  EXPECT_NE(QemuCID(disk), qemuCID);
  EXPECT_TRUE(Qemu({"qemu-img", "check", "-f", "vmdk", disk}, &out)) << out;
}

// The last argument names each instance after its subformat.
INSTANTIATE_TEST_SUITE_P(
    Subformats, FrameInteropTest,
    ::testing::Values(
        Subformat{"monolithicFlat", "8M", 8 << 20, {{0, 65536}, {(8 << 20) - 65536, 65536}}},
        Subformat{"twoGbMaxExtentFlat", "5G", 5 * kGiB,
                  {{0, 65536},
                   {2 * kGiB - 65536, 131072},
                   {4 * kGiB - 4096, 8192},
                   {5 * kGiB - 65536, 65536}}}),
    [](const ::testing::TestParamInfo<Subformat> &info) { return std::string(info.param.name); });

// A sparse child that qemu made over a flat base: the chain reads what qemu
// reads, and its writes stay in the child.
class ChainInteropTest : public chaintest::StartedLibrary {};

TEST_F(ChainInteropTest, QemuChildOverAFlatBase) {
  ASSERT_TRUE(rvxtest::HaveProgram("qemu-img") && rvxtest::HaveProgram("qemu-io"));
  std::string base = dir_.File("base.vmdk"), child = dir_.File("child.vmdk"),
              raw = dir_.File("child.raw");
  ASSERT_TRUE(Qemu({"qemu-img", "create", "-f", "vmdk", "-o", "subformat=monolithicFlat", base,
                    "4M"}));
  // The base holds 0x11 everywhere, so any sector the child never wrote reads back as 0x11 through
  // the parent.
  ASSERT_TRUE(Qemu({"qemu-io", "-f", "vmdk", "-c", "write -P 0x11 0 4M", base}));
  ASSERT_TRUE(Qemu({"qemu-img", "create", "-f", "vmdk", "-o", "zeroed_grain=on", "-b", base, "-F",
                    "vmdk", child}));
  ASSERT_TRUE(Qemu({"qemu-io", "-f", "vmdk", "-c", "write -P 0x22 64k 64k", "-c",
                    "write -z 1M 128k", child}));
  ASSERT_TRUE(Qemu({"qemu-img", "convert", "-f", "vmdk", "-O", "raw", child, raw}));
  // Snapshot of the base's data file, taken before the library opens the chain and compared again
  // at the end.
  const std::string baseFlat = rvxtest::TempDir::Read(dir_.File("base-flat.vmdk"));

  DiskLibHandle *h = Open(child, DISKLIB_OPEN_PARENTS);
  ASSERT_NE(h, nullptr);
  EXPECT_TRUE(h->chain->complete);
  std::string got;
  // 8192 sectors is the whole 4 MiB disk, so this read covers the entire raw file.
  ASSERT_EQ(Read(h, 0, 8192, &got), DISKLIB_SUCCESS);
  EXPECT_EQ(got, rvxtest::TempDir::Read(raw));
  std::string data = chaintest::Pattern(100, 300, 5);
  // Sectors 100 to 399 cover bytes 51200 to 204800, crossing the child's 0x22 range at 64 KiB and
  // running into sectors the child has not written.
  ASSERT_EQ(Write(h, 100, data), DISKLIB_SUCCESS);
  ASSERT_EQ(DiskLib_Close(h), DISKLIB_SUCCESS);
  WriteFileRange(raw, 100 * 512, data);
  std::string out;
  EXPECT_TRUE(Qemu({"qemu-img", "compare", "-f", "vmdk", "-F", "raw", child, raw}, &out)) << out;
  EXPECT_EQ(rvxtest::TempDir::Read(dir_.File("base-flat.vmdk")), baseFlat);
  EXPECT_TRUE(Qemu({"qemu-img", "check", "-f", "vmdk", child}, &out)) << out;
}

}  // namespace
