// Partition tables that sfdisk wrote, read back and compared with what
// sfdisk itself reports (--json, --show-geometry); partitions hidden in the
// kept tables and written back, as sfdisk then sees them.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <map>
#include <memory>
#include <regex>
#include <string>
#include <vector>

#include "lib/partition/partition.h"
#include "test/support/command.h"
#include "test/support/tempdir.h"

namespace {

using rvxtest::RunCommand;

// Lets unique_ptr own a PartitionList, so Partition_Free runs on every way out of a test,
// including an ASSERT that returns early.
struct ListDeleter {
  void operator()(PartitionList *l) const { Partition_Free(l); }
};
using ListPtr = std::unique_ptr<PartitionList, ListDeleter>;

// One partition as parsed from sfdisk's JSON. Start and size are in sectors and are compared
// directly with PartitionEntry start and count.
struct SfdiskPartition {
  uint32_t number;  // from the node name
  uint64_t start, size;
  std::string type;  // lower-case hex, as sfdisk prints it
  bool bootable;
};

// The partitions of `sfdisk --json image`.
std::vector<SfdiskPartition> SfdiskJson(const std::string &image) {
  // EXPECT rather than ASSERT, because gtest's ASSERT macros can only be used in functions
  // returning void. A failed sfdisk run therefore still reaches the parsing below.
  const auto r = RunCommand({"sfdisk", "--json", image});
  EXPECT_EQ(r.exitCode, 0);
  std::vector<SfdiskPartition> parts;
  // Matches a brace-delimited object that holds a "node" key and no nested braces. That is each
  // partition object; the enclosing table object contains nested braces, so it never matches as a
  // whole.
  static const std::regex object(R"(\{[^{}]*"node"[^{}]*\})");
  // The closing quote must follow the digits, so the group takes the digit run that ends the node
  // path. For example, a node ending in "disk.img15" gives 15.
  static const std::regex node(R"re("node":\s*"[^"]*?(\d+)")re");
  static const std::regex start(R"("start":\s*(\d+))");
  static const std::regex size(R"("size":\s*(\d+))");
  static const std::regex type(R"re("type":\s*"([0-9a-f]+)")re");
  static const std::regex bootable(R"("bootable":\s*true)");
  // Visits each partition object in sfdisk's output, in the order sfdisk prints them.
  for (auto it = std::sregex_iterator(r.out.begin(), r.out.end(), object);
       it != std::sregex_iterator(); ++it) {
    const std::string o = it->str();
    std::smatch m;
    SfdiskPartition p{};
    EXPECT_TRUE(std::regex_search(o, m, node)) << o;
    p.number = static_cast<uint32_t>(std::stoul(m[1]));
    EXPECT_TRUE(std::regex_search(o, m, start)) << o;
    p.start = std::stoull(m[1]);
    EXPECT_TRUE(std::regex_search(o, m, size)) << o;
    p.size = std::stoull(m[1]);
    EXPECT_TRUE(std::regex_search(o, m, type)) << o;
    p.type = m[1];
    // A partition counts as bootable only when its object contains "bootable": true; an absent key
    // means not bootable.
    p.bootable = std::regex_search(o, bootable);
    parts.push_back(p);
  }
  return parts;
}

class ImageFile {
 public:
  // Opens read-write because the hiding test writes table sectors back through this class. The
  // descriptor is -1 on failure, which ok() reports.
  explicit ImageFile(const std::string &path) : fd_(open(path.c_str(), O_RDWR)) {}
  ~ImageFile() {
    if (fd_ >= 0) close(fd_);
  }
  bool ok() const { return fd_ >= 0; }
  // Image size in whole 512-byte sectors: the end offset divided by 512, so a partial last sector
  // is dropped. The 20 * 512 ShortDisk image gives 20. Moving the file offset here does not affect
  // Read or Write, which use pread and pwrite.
  uint64_t Sectors() const { return static_cast<uint64_t>(lseek(fd_, 0, SEEK_END)) / 512; }
  // Static and taking void *self, so it fits the PartitionReader signature with the ImageFile as
  // user data. A short read counts as failure.
  static bool Read(void *self, uint64_t first, uint32_t count, void *buffer) {
    const int fd = static_cast<ImageFile *>(self)->fd_;
    const size_t n = size_t{count} * 512;
    return pread(fd, buffer, n, static_cast<off_t>(first * 512)) == static_cast<ssize_t>(n);
  }
  // Takes a byte count rather than a sector count, so a caller can write just the first sector of
  // a kept track.
  bool Write(uint64_t sector, const void *data, size_t bytes) {
    return pwrite(fd_, data, bytes, static_cast<off_t>(sector * 512)) ==
           static_cast<ssize_t>(bytes);
  }

 private:
  int fd_;
};

// Lower-case hex without leading zeros, the form sfdisk prints types in. For example, 0x0b becomes
// "b" and 0x83 becomes "83".
std::string Hex(uint32_t v) {
  char b[16];
  std::snprintf(b, sizeof b, "%x", v);
  return b;
}

// What sfdisk lists: the master boot record's entries and the logical
// partitions, not the links between extended tables.
bool SfdiskLists(const PartitionEntry *e) { return !(e->extended && e->number > 4); }

// One sfdisk layout: the test name, the image size in bytes, and the script fed to sfdisk on
// standard input.
struct Layout {
  const char *name;
  uint64_t bytes;
  const char *script;  // the image's name in it is "IMG"
};

// Besides plain primaries and logicals, these cover: an LBA container listed before a primary; a
// container of type 85; a chain of twenty logicals; and a 20-sector image shorter than one track.
const Layout kLayouts[] = {
    {"Primaries", 64 << 20, "label: dos\n,10M,83\n,5M,7,*\n,20M,b\n"},
    {"ExtendedWithLogicals", 64 << 20,
     "label: dos\n,10M,83\n,5M,7,*\n,,5\n,8M,83\n,4M,82\n,,b\n"},
    {"LbaExtendedBeforeAPrimary", 64 << 20,
     "label: dos\nunit: sectors\n\nIMG1 : start=2048, size=40960, type=f\n"
     "IMG3 : start=43008, size=8192, type=7, bootable\n"
     "IMG5 : start=4096, size=8192, type=83\nIMG6 : start=14336, size=8192, type=82\n"},
    {"LinuxExtended", 64 << 20, "label: dos\n,4M,c\n,,85\n,4M,83\n,4M,83\n,,7\n"},
    {"ManyLogicals", 256 << 20,
     "label: dos\n,,5\n,4M\n,4M\n,4M\n,4M\n,4M\n,4M\n,4M\n,4M\n,4M\n,4M\n,4M\n,4M\n,4M\n,4M\n,4M\n,"
     "4M\n,4M\n,4M\n,4M\n,\n"},
    // Shorter than one 63-sector track.
    {"ShortDisk", 20 * 512,
     "label: dos\nunit: sectors\n\nIMG1 : start=1, size=10, type=83\n"
     "IMG2 : start=12, size=8, type=5\nIMG5 : start=13, size=3, type=83\n"
     "IMG6 : start=17, size=3, type=7\n"},
};

// Each parameter gets a fresh image in its own temporary directory, partitioned by sfdisk before
// the test body runs.
class SfdiskInterop : public ::testing::TestWithParam<Layout> {
 protected:
  void SetUp() override {
    ASSERT_TRUE(rvxtest::HaveProgram("sfdisk")) << "the sfdisk command is needed";
    image_ = dir_.File("disk.img");
    // truncate makes a zero-filled image of exactly the layout's size.
    ASSERT_EQ(RunCommand({"truncate", "-s", std::to_string(GetParam().bytes), image_}).exitCode, 0);
    std::string script = GetParam().script;
    // Replaces each "IMG" with the image path, so a name such as "IMG5" becomes the path followed
    // by 5, the node name sfdisk uses for that partition.
    for (size_t at; (at = script.find("IMG")) != std::string::npos;) {
      script.replace(at, 3, image_);
    }
    // --no-reread because the target is an image file; the script goes to sfdisk on standard
    // input.
    ASSERT_EQ(RunCommand({"sfdisk", "-q", "--no-reread", image_}, &script).exitCode, 0);
  }

  // The capacity passed is the image's whole-sector count, so tables and partitions are checked
  // against the file's real size.
  ListPtr ReadOurs(ImageFile &file) {
    return ListPtr(Partition_Read(&ImageFile::Read, &file, file.Sectors()));
  }

  rvxtest::TempDir dir_;
  std::string image_;
};

TEST_P(SfdiskInterop, PartitionsMatchSfdisk) {
  ImageFile file(image_);
  ASSERT_TRUE(file.ok());
  ListPtr list = ReadOurs(file);
  ASSERT_NE(list, nullptr);
  const auto theirs = SfdiskJson(image_);
  // Guards against an empty parse, which together with an empty list of ours would let the size
  // comparison pass trivially.
  ASSERT_FALSE(theirs.empty());

  std::vector<const PartitionEntry *> ours;
  for (const PartitionEntry *e = list->first; e != nullptr; e = e->next) {
    if (SfdiskLists(e)) ours.push_back(e);
  }
  ASSERT_EQ(ours.size(), theirs.size());
  // Each listed partition is looked up by its start sector. Only primaries are compared by number;
  // logical numbers are checked separately, through their order.
  std::map<uint64_t, const SfdiskPartition *> byStart;
  for (const auto &p : theirs) byStart[p.start] = &p;
  for (const PartitionEntry *e : ours) {
    SCOPED_TRACE(e->number);
    auto it = byStart.find(e->start);
    ASSERT_NE(it, byStart.end()) << "no partition of sfdisk's starts at " << e->start;
    const SfdiskPartition &p = *it->second;
    EXPECT_EQ(e->count, p.size);
    EXPECT_EQ(Hex(e->type), p.type);
    // Only a boot indicator of exactly 0x80 counts as bootable, since sfdisk reports a plain flag.
    EXPECT_EQ(e->bootIndicator == 0x80, p.bootable);
    if (e->number <= 4) {
      EXPECT_EQ(e->number, p.number);
    }
  }

  // Logical partitions come in the same order along the chain.
  std::vector<uint64_t> ourLogicals, theirLogicals;
  // Sorting both sides by number puts the logicals in chain order; their start sequences must then
  // agree one for one.
  std::vector<const PartitionEntry *> byNumber(ours);
  std::sort(byNumber.begin(), byNumber.end(),
            [](auto a, auto b) { return a->number < b->number; });
  for (const PartitionEntry *e : byNumber) {
    if (e->number > 4) ourLogicals.push_back(e->start);
  }
  std::vector<SfdiskPartition> sorted(theirs);
  std::sort(sorted.begin(), sorted.end(), [](auto &a, auto &b) { return a.number < b.number; });
  for (const auto &p : sorted) {
    if (p.number > 4) theirLogicals.push_back(p.start);
  }
  EXPECT_EQ(ourLogicals, theirLogicals);
}

// Hiding in the kept tables and writing the table sectors back is what
// sfdisk then reads: type 2d, no boot flag, nothing else changed.
TEST_P(SfdiskInterop, HiddenPartitionsAsSfdiskSeesThem) {
  // The list outlives the first ImageFile, so its kept tracks can be modified and then written
  // through a second handle.
  ListPtr list;
  // Index 0 is the master boot record at sector 0. Each MBR-type extended container's start is
  // then appended in number order, which must equal the order the tables were read. The tableCount
  // check confirms one sector per kept track.
  std::vector<uint64_t> tableSectors{0};
  {
    ImageFile file(image_);
    ASSERT_TRUE(file.ok());
    list = ReadOurs(file);
    ASSERT_NE(list, nullptr);
    // Tables were read in the order of the containers' numbers.
    std::vector<const PartitionEntry *> containers;
    for (const PartitionEntry *e = list->first; e != nullptr; e = e->next) {
      if (e->extended && Partition_IsExtended(PARTITION_SCHEME_MBR, e->type)) containers.push_back(e);
    }
    std::sort(containers.begin(), containers.end(),
              [](auto a, auto b) { return a->number < b->number; });
    for (const PartitionEntry *c : containers) tableSectors.push_back(c->start);
    ASSERT_EQ(tableSectors.size(), list->tableCount);
  }
  const auto before = SfdiskJson(image_);

  // Every other data partition.
  std::vector<uint64_t> hidden;
  // Alternates over data partitions only, hiding the first, third and so on. Containers are
  // skipped without flipping the toggle.
  bool pick = true;
  for (const PartitionEntry *e = list->first; e != nullptr; e = e->next) {
    if (e->extended) continue;
    if (pick) {
      ASSERT_TRUE(Partition_Hide(list.get(), e));
      hidden.push_back(e->start);
    }
    pick = !pick;
  }
  ASSERT_FALSE(hidden.empty());
  {
    ImageFile file(image_);
    // Track t of the kept copy begins at t * kPartitionTrackSize within the buffer.
    const auto *tracks = static_cast<const uint8_t *>(DynBuf_Get(&list->tracks));
    for (uint32_t t = 0; t < list->tableCount; t++) {
      // Writes only the first 512 bytes of each track, the sector holding the table, at the sector
      // that table was read from.
      ASSERT_TRUE(file.Write(tableSectors[t], tracks + size_t{t} * kPartitionTrackSize, 512));
    }
  }

  const auto after = SfdiskJson(image_);
  // Compared index by index, on the assumption that sfdisk's listing order is unchanged when only
  // types and boot flags change.
  ASSERT_EQ(after.size(), before.size());
  for (size_t i = 0; i < after.size(); i++) {
    SCOPED_TRACE(after[i].start);
    EXPECT_EQ(after[i].start, before[i].start);
    EXPECT_EQ(after[i].size, before[i].size);
    const bool isHidden =
        std::find(hidden.begin(), hidden.end(), after[i].start) != hidden.end();
    // Hidden partitions must read back as type "2d", the hex form of kPartitionTypeHidden. All
    // others keep their earlier type and boot flag.
    EXPECT_EQ(after[i].type, isHidden ? "2d" : before[i].type);
    EXPECT_EQ(after[i].bootable, isHidden ? false : before[i].bootable);
  }
}

// Names each instantiation after its layout.
INSTANTIATE_TEST_SUITE_P(Layouts, SfdiskInterop, ::testing::ValuesIn(kLayouts),
                         [](const auto &info) { return std::string(info.param.name); });

// sfdisk writes CHS fields for 255 heads and 63 sectors on an image file;
// the guess finds the geometry that sfdisk reports.
TEST(SfdiskGeometry, GuessMatchesSfdisk) {
  ASSERT_TRUE(rvxtest::HaveProgram("sfdisk")) << "the sfdisk command is needed";
  const struct {
    uint64_t bytes;
    const char *script;
  } cases[] = {
      {uint64_t{20} << 30, "label: dos\n,1G,7,*\n,12G,83\n,,b\n"},
      {uint64_t{64} << 20, "label: dos\n,10M,83\n,,5\n,8M,83\n"},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.script);
    rvxtest::TempDir dir;
    const std::string image = dir.File("disk.img");
    ASSERT_EQ(RunCommand({"truncate", "-s", std::to_string(c.bytes), image}).exitCode, 0);
    const std::string script = c.script;
    ASSERT_EQ(RunCommand({"sfdisk", "-q", "--no-reread", image}, &script).exitCode, 0);
    // Parses sfdisk's own cylinder, head and sector counts from its --show-geometry line.
    const auto r = RunCommand({"sfdisk", "--show-geometry", image});
    ASSERT_EQ(r.exitCode, 0);
    std::smatch m;
    ASSERT_TRUE(std::regex_search(r.out, m,
                                  std::regex(R"((\d+) cylinders, (\d+) heads, (\d+) sectors)")))
        << r.out;

    ImageFile file(image);
    uint8_t sector[512];
    // Sector 0 is read through the same reader that Partition_Read uses.
    ASSERT_TRUE(ImageFile::Read(&file, 0, 1, sector));
    DiskGeometry geo{};
    ASSERT_EQ(Partition_GuessGeometry(sector, file.Sectors(), &geo), 0);
    EXPECT_EQ(geo.cylinders, std::stoul(m[1]));
    EXPECT_EQ(geo.heads, std::stoul(m[2]));
    EXPECT_EQ(geo.sectors, std::stoul(m[3]));
  }
}

}  // namespace
