// Hosted sparse files against qemu-img and qemu-io, both ways: disks that
// qemu made and wrote read back as qemu converts them to raw, and disks
// that we made and wrote pass qemu-img check and compare equal to the raw
// image we expect, child disks over a parent included.

#include <gtest/gtest.h>

#include <fstream>
#include <string>
#include <vector>

#include "lib/disklib/test/sparse_harness.h"
#include "test/support/command.h"
#include "test/support/tempdir.h"

namespace {

using sparsetest::Pattern;
using sparsetest::HeaderOf;
using sparsetest::ReadFile;
using sparsetest::WriteFile;

// Buffered read-write open, used whenever a test writes through a chain.
constexpr DiskLibOpenFlags kRW = DISKLIB_OPEN_BUFFERED;
// Buffered read-only open, used to read a disk or to stack a parent under a writable child.
constexpr DiskLibOpenFlags kRO = DISKLIB_OPEN_BUFFERED | DISKLIB_OPEN_READ_ONLY;



// Runs the argument vector as a command and hands back its result; the tests use its exitCode and,
// for qemu-img map, its out text.
rvxtest::CommandResult Qemu(const std::vector<std::string> &argv) {
  rvxtest::CommandResult r = rvxtest::RunCommand(argv);
  return r;
}


// Writes a monolithicSparse descriptor into the embedded area of a file we
// created (20 sectors at sector 1).
void WriteDescriptor(const std::string &path, uint64_t capacity, uint32_t cid, uint32_t parentCID,
                     const std::string &parentHint) {
  // Base name for the extent line: the text after the last '/'. With no '/', rfind gives npos and
  // npos + 1 wraps to 0, so the whole path is kept.
  std::string base = path.substr(path.rfind('/') + 1);
  // CID and parentCID are written as eight lowercase hex digits, e.g. 0x1234 becomes "00001234"
  // and 0xffffffff becomes "ffffffff".
  std::string text = "# Disk DescriptorFile\nversion=1\nCID=" + [&] {
    char b[16];
    snprintf(b, sizeof b, "%08x", cid);
    return std::string(b);
  }() + "\nparentCID=" + [&] {
    char b[16];
    snprintf(b, sizeof b, "%08x", parentCID);
    return std::string(b);
  }() + "\ncreateType=\"monolithicSparse\"\n";
  // Only a child names its parent; a base disk gets no hint line.
  if (!parentHint.empty()) text += "parentFileNameHint=\"" + parentHint + "\"\n";
  // The extent line gives the size in sectors and names the disk file itself, so the descriptor
  // and the sparse data live in one file.
  text += "\n# Extent description\nRW " + std::to_string(capacity) + " SPARSE \"" + base +
          "\"\n\n# The Disk Data Base\n#DDB\n\nddb.virtualHWVersion = \"4\"\n"
          "ddb.geometry.cylinders = \"16\"\nddb.geometry.heads = \"16\"\n"
          "ddb.geometry.sectors = \"63\"\nddb.adapterType = \"ide\"\n";
  // The text must fit the 20 sectors (10240 bytes) reserved for it; ASSERT in a void function only
  // returns, so an oversized descriptor fails the test without being written.
  ASSERT_LT(text.size(), 20u * 512);
  // Opening for both in and out keeps the file's existing bytes; out alone would truncate the
  // header that SparseFormat_CreateFile just wrote. seekp(512) places the text at sector 1, right
  // after the header sector.
  std::fstream f(path, std::ios::binary | std::ios::in | std::ios::out);
  f.seekp(512);
  f.write(text.data(), static_cast<std::streamsize>(text.size()));
}

// Each test gets a fresh temporary directory and an initialised AIO manager, released again in
// TearDown.
class SparseInteropTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Both qemu tools must be on the path, or every test fails at SetUp instead of failing
    // obscurely later.
    ASSERT_TRUE(rvxtest::HaveProgram("qemu-img"));
    ASSERT_TRUE(rvxtest::HaveProgram("qemu-io"));
    AIOMgr_Init();
  }
  void TearDown() override { AIOMgr_Exit(); }

  // A disk we create with an embedded descriptor.
  std::string Create(const std::string &name, uint64_t capacity, uint32_t cid,
                     uint32_t parentCID = 0xffffffff, const std::string &parent = "") {
    // The default parentCID 0xffffffff is written into the descriptor of a disk that has no
    // parent.
    std::string path = dir_.File(name);
    EXPECT_TRUE(DiskLib_IsSuccess(
        SparseFormat_CreateFile(path.c_str(), capacity, 128, 512, 20, true)));
    WriteDescriptor(path, capacity, cid, parentCID, parent);
    return path;
  }

  // Writes the expected bytes as a raw file beside the disk, then requires qemu-img check to find
  // the disk consistent and qemu-img compare to find it equal to the raw file. EXPECT lets both
  // commands run even when one fails.
  void ExpectCheckAndCompare(const std::string &path, const std::vector<uint8_t> &expect) {
    std::string raw = path + ".expect.raw";
    WriteFile(raw, expect);
    EXPECT_EQ(Qemu({"qemu-img", "check", "-f", "vmdk", path}).exitCode, 0);
    EXPECT_EQ(Qemu({"qemu-img", "compare", "-f", "vmdk", "-F", "raw", path, raw}).exitCode, 0);
  }

  rvxtest::TempDir dir_;
};

// Runs once with qemu's default layout and once with zeroed_grain=on, so zero writes are stored in
// both of qemu's ways.
TEST_F(SparseInteropTest, QemuDisksReadAsQemuConvertsThem) {
  for (bool zeroed : {false, true}) {
    SCOPED_TRACE(zeroed);
    std::string name = zeroed ? "qz.vmdk" : "q.vmdk";
    std::string path = dir_.File(name);
    std::vector<std::string> create = {"qemu-img", "create", "-q", "-f", "vmdk"};
    // The option goes in before the path and size, which must come last.
    if (zeroed) create.insert(create.end(), {"-o", "zeroed_grain=on"});
    create.insert(create.end(), {path, "20M"});
    ASSERT_EQ(Qemu(create).exitCode, 0);
    // Whole grains, partial grains, a run of grains, zeros over data and
    // over nothing.
    ASSERT_EQ(Qemu({"qemu-io", "-f", "vmdk", "-c", "write -P 0xab 0 1M", "-c",
                   "write -P 0xcd 5M 3k", "-c", "write -P 0x11 7340544 70k", "-c",
                   "write -z 256k 128k", "-c", "write -z 12M 64k", "-c",
                   "write -P 0x5a 20479k 1k", path})
                  .exitCode,
              0);
    // qemu's own raw conversion is the reference our reads must match.
    std::string raw = path + ".raw";
    ASSERT_EQ(Qemu({"qemu-img", "convert", "-f", "vmdk", "-O", "raw", path, raw}).exitCode, 0);
    std::string expect = ReadFile(raw);
    SparseExtentHeader h = HeaderOf(path);
    // capacity is in sectors: for 20M it is 40960, and 40960 * 512 is the raw file's 20971520
    // bytes.
    ASSERT_EQ(h.capacity * 512, expect.size());
    if (zeroed) {
      // With zeroed_grain=on, qemu's header must carry the flag, so the zeroed-GTE path is really
      // taken.
      EXPECT_NE(h.flags & SPARSEFLAG_ZEROED_GTES, 0u);
    }

    sparsetest::Chain chain;
    // Read-only first: reading must succeed without touching the file.
    ASSERT_TRUE(DiskLib_IsSuccess(chain.Push(dir_.path(), name, h.capacity, kRO)));
    std::vector<uint8_t> got = chain.ReadAll(0, h.capacity);
    EXPECT_TRUE(std::equal(got.begin(), got.end(),
                           reinterpret_cast<const uint8_t *>(expect.data())));

    // And we can write into it: qemu still finds it sound and equal.
    chain.CloseAll();
    ASSERT_TRUE(DiskLib_IsSuccess(chain.Push(dir_.path(), name, h.capacity, kRW)));
    std::vector<uint8_t> all(expect.begin(), expect.end());
    // Offsets and lengths in sectors: inside grain 0, across grains 7 to 10, exactly grains 16 and
    // 17, one sector at 12M (a zeroed range), and the last five sectors of the disk.
    for (auto [at, n] : {std::pair<uint64_t, uint64_t>{10, 3}, {1000, 300}, {2048, 256},
                         {24576, 1}, {h.capacity - 5, 5}}) {
      std::vector<uint8_t> d = Pattern(at, n, 31);
      ASSERT_TRUE(DiskLib_IsSuccess(chain.Write(at, d)));
      // The sector offset becomes a byte offset, so all mirrors what the disk should now hold.
      std::copy(d.begin(), d.end(), all.begin() + at * 512);
    }
    // The chain is closed before qemu opens the file, so qemu reads it only after our writes are
    // finished.
    ASSERT_TRUE(DiskLib_IsSuccess(chain.CloseAll()));
    ExpectCheckAndCompare(path, all);
  }
}

TEST_F(SparseInteropTest, OurDisksPassQemuCheckAndCompare) {
  // Not a multiple of the grain: the last grain is partial.
  uint64_t capacity = 40000;
  // 40000 sectors make 312 whole grains of 128 sectors plus a last grain of 64 sectors.
  std::string path = Create("ours.vmdk", capacity, 0x1234);
  std::vector<uint8_t> expect(capacity * 512, 0);
  {
    sparsetest::Chain chain;
    ASSERT_TRUE(DiskLib_IsSuccess(chain.Push(dir_.path(), "ours.vmdk", capacity, kRW)));
    // {39990, 10} ends exactly at the partial grain's end, and {130, 1} rewrites a sector inside
    // grain 1, which {128, 256} already allocated.
    for (auto [at, n] : {std::pair<uint64_t, uint64_t>{3, 2}, {128, 256}, {500, 1500},
                         {8000, 40}, {39990, 10}, {130, 1}}) {
      std::vector<uint8_t> d = Pattern(at, n, 7);
      ASSERT_TRUE(DiskLib_IsSuccess(chain.Write(at, d)));
      std::copy(d.begin(), d.end(), expect.begin() + at * 512);
    }
    ASSERT_TRUE(DiskLib_IsSuccess(chain.CloseAll()));
  }
  ExpectCheckAndCompare(path, expect);
  // qemu reads what we read.
  std::string raw = path + ".raw";
  ASSERT_EQ(Qemu({"qemu-img", "convert", "-f", "vmdk", "-O", "raw", path, raw}).exitCode, 0);
  // A raw conversion by qemu must match byte for byte what we wrote.
  EXPECT_EQ(ReadFile(raw), std::string(expect.begin(), expect.end()));
}

// Requests of data and zero grains: the data grains are appended together
// and the zero grains left out; qemu reads the same disk.
TEST_F(SparseInteropTest, MixedWritesCompareEqual) {
  // 8192 sectors are 64 grains of 128 sectors.
  uint64_t capacity = 8192;
  std::string path = Create("mixed.vmdk", capacity, 0x4321);
  std::vector<uint8_t> expect(capacity * 512, 0);
  {
    sparsetest::Chain chain;
    ASSERT_TRUE(DiskLib_IsSuccess(chain.Push(dir_.path(), "mixed.vmdk", capacity, kRW)));
    // The first request covers grains 0 to 15 exactly; the second starts at sector 2112, half way
    // into grain 16, and ends at 3136, half way into grain 24.
    for (auto [at, n] : {std::pair<uint64_t, uint64_t>{0, 2048}, {2048 + 64, 1024}}) {
      std::vector<uint8_t> d = Pattern(at, n, 3);
      // Every other grain (and the first half-grain) of zeros.
      for (uint64_t s = 0; s < n; ++s) {
        // Each sector whose grain number is odd is zeroed: sector 130 is in grain 1 and becomes
        // zeros, while sector 256 in grain 2 keeps its pattern.
        if (((at + s) / 128) % 2 == 1) {
          std::fill_n(d.begin() + static_cast<std::ptrdiff_t>(s * 512), 512, 0);
        }
      }
      ASSERT_TRUE(DiskLib_IsSuccess(chain.Write(at, d)));
      std::copy(d.begin(), d.end(), expect.begin() + static_cast<std::ptrdiff_t>(at * 512));
    }
    // Reads through the open chain must already show the mix of data and zero grains before
    // anything is closed.
    EXPECT_EQ(chain.ReadAll(0, capacity), expect);
    ASSERT_TRUE(DiskLib_IsSuccess(chain.CloseAll()));
  }
  ExpectCheckAndCompare(path, expect);
}

// The parent is filled completely with pattern 5, and a child stacked on it is written in a few
// places. qemu must resolve the parent through the hint and see the merged disk.
TEST_F(SparseInteropTest, ChildDisksOverAParent) {
  uint64_t capacity = 16384;
  std::string parent = Create("parent.vmdk", capacity, 0xaaaa0001);
  std::vector<uint8_t> expect = Pattern(0, capacity, 5);
  {
    sparsetest::Chain chain;
    ASSERT_TRUE(DiskLib_IsSuccess(chain.Push(dir_.path(), "parent.vmdk", capacity, kRW)));
    ASSERT_TRUE(DiskLib_IsSuccess(chain.Write(0, expect)));
  }
  // The child's parentCID equals the parent's CID, 0xaaaa0001, which ties the two disks together.
  std::string child = Create("child.vmdk", capacity, 0xbbbb0002, 0xaaaa0001, "parent.vmdk");
  {
    sparsetest::Chain chain;
    // The writable child is pushed first and the read-only parent after it; writes land in the
    // child.
    ASSERT_TRUE(DiskLib_IsSuccess(chain.Push(dir_.path(), "child.vmdk", capacity, kRW)));
    ASSERT_TRUE(DiskLib_IsSuccess(chain.Push(dir_.path(), "parent.vmdk", capacity, kRO)));
    for (auto [at, n] : {std::pair<uint64_t, uint64_t>{7, 1}, {300, 100}, {1024, 128},
                         {capacity - 3, 3}}) {
      std::vector<uint8_t> d = Pattern(at, n, 66);
      ASSERT_TRUE(DiskLib_IsSuccess(chain.Write(at, d)));
      std::copy(d.begin(), d.end(), expect.begin() + at * 512);
    }
    // Unwritten sectors must come from the parent's pattern, and written ones from the child.
    EXPECT_EQ(chain.ReadAll(0, capacity), expect);
    ASSERT_TRUE(DiskLib_IsSuccess(chain.CloseAll()));
  }
  ExpectCheckAndCompare(child, expect);
}

// A child whose header allows zeroed grain table entries takes a whole-grain zero write without
// growing. qemu map must report that range as zero with no data.
TEST_F(SparseInteropTest, ZeroedGrainsShowAsZeroInQemuMap) {
  uint64_t capacity = 8192;
  Create("zp.vmdk", capacity, 0xcccc0001);
  {
    sparsetest::Chain chain;
    ASSERT_TRUE(DiskLib_IsSuccess(chain.Push(dir_.path(), "zp.vmdk", capacity, kRW)));
    // The parent is written in full with pattern 9, so any zeros read through the child must come
    // from the child itself.
    ASSERT_TRUE(DiskLib_IsSuccess(chain.Write(0, Pattern(0, capacity, 9))));
  }
  std::string child = Create("zc.vmdk", capacity, 0xcccc0002, 0xcccc0001, "zp.vmdk");
  {
    // A child that may hold zeroed grains (as a shrink by copying makes it).
    std::fstream f(child, std::ios::binary | std::ios::in | std::ios::out);
    SparseExtentHeader h = HeaderOf(child);
    h.version = 2;
    h.flags |= SPARSEFLAG_ZEROED_GTES;
    uint8_t bytes[kSparseHeaderSize];
    SparseHeader_Encode(h, std::span<uint8_t, kSparseHeaderSize>(bytes));
    f.write(reinterpret_cast<const char *>(bytes), sizeof bytes);
  }
  // The file size is taken before the write, to show that the zero write allocates no grains.
  uint64_t before = ReadFile(child).size();
  {
    sparsetest::Chain chain;
    ASSERT_TRUE(DiskLib_IsSuccess(chain.Push(dir_.path(), "zc.vmdk", capacity, kRW)));
    ASSERT_TRUE(DiskLib_IsSuccess(chain.Push(dir_.path(), "zp.vmdk", capacity, kRO)));
    // 512 zero sectors at sector 1024 are exactly grains 8 to 11 (1024 / 128 = 8, 1536 / 128 =
    // 12).
    ASSERT_TRUE(DiskLib_IsSuccess(chain.Write(1024, std::vector<uint8_t>(512 * 512, 0))));
    ASSERT_TRUE(DiskLib_IsSuccess(chain.CloseAll()));
  }
  // An unchanged size means the zeros were recorded in the grain table only, with no data grains
  // appended.
  EXPECT_EQ(ReadFile(child).size(), before);
  rvxtest::CommandResult map =
      Qemu({"qemu-img", "map", "--output=json", "-f", "vmdk", child});
  ASSERT_EQ(map.exitCode, 0);
  // The zeroed range is its own entry, zero, with no data in any file.
  EXPECT_NE(map.out.find("\"start\": 524288, \"length\": 262144, \"depth\": 0, \"present\": true, "
                         "\"zero\": true, \"data\": false"),
            std::string::npos)
      << map.out;
  std::vector<uint8_t> expect = Pattern(0, capacity, 9);
  // The expected disk is the parent's pattern with the child's zeroed grains over it.
  std::fill(expect.begin() + 1024 * 512, expect.begin() + 1536 * 512, 0);
  ExpectCheckAndCompare(child, expect);
}

TEST_F(SparseInteropTest, StreamOptimizedDisksAreRefused) {
  std::string path = dir_.File("stream.vmdk");
  ASSERT_EQ(Qemu({"qemu-img", "create", "-q", "-f", "vmdk", "-o", "subformat=streamOptimized",
                 path, "16M"})
                .exitCode,
            0);
  // qemu writes version 3 headers for this subformat, and that version is what must be refused.
  EXPECT_EQ(HeaderOf(path).version, 3u);
  for (DiskLibOpenFlags flags : {kRO, kRW}) {
    sparsetest::Chain chain;
    std::string before = ReadFile(path);
    // 32768 sectors are the 16M disk. Both read-only and writable opens must fail with the version
    // error, and the file must be left byte for byte as it was.
    EXPECT_EQ(DiskLib_ErrCode(chain.Push(dir_.path(), "stream.vmdk", 32768, flags)),
              DISKLIB_UNSUPPORTEDDISKVERSION);
    EXPECT_EQ(ReadFile(path), before);
  }
}

}  // namespace
