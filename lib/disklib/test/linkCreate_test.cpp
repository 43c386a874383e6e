// The link's creation operations: checking a new disk's extent list,
// the room its files need, creating the files and the first descriptor,
// and rewriting an open disk's descriptor with further extents.

#include <gtest/gtest.h>

#include <cerrno>
#include <string>
#include <utility>
#include <vector>

#include "lib/disklib/diskChain.h"
#include "lib/disklib/diskLibFrameInt.h"
#include "lib/disklib/diskLink.h"
#include "lib/disklib/test/chainTestUtil.h"
#include "lib/file/file.h"
#include "test/support/diskfixture.h"
#include "test/support/faultyio.h"
#include "test/support/logcapture.h"

namespace {

using chaintest::DescriptorValue;
using rvxtest::LogCapture;
using rvxtest::TempDir;

// Builds one flat extent request of the given length in sectors. newFile and allocate go into the
// flat fields in that order. fileName points into name, so the string must outlive the returned
// value.
ExtentCreateParams Flat(const std::string &name, uint64_t sectors, bool newFile = true,
                        bool allocate = false) {
  ExtentCreateParams e{};
  e.fileName = name.c_str();
  e.access = EXTENT_ACCESS_RW;
  e.length = sectors;
  e.type = EXTENT_TYPE_FLAT;
  e.flat = {allocate, newFile, 0};
  return e;
}

// Builds a sparse extent request with 128-sector grains. descriptorSize is the room for a
// descriptor embedded in the extent; the validation cases accept 20 as enough for a disk with no
// separate descriptor file and refuse 1. A format of 2 marks the extent as legacy.
ExtentCreateParams Sparse(const std::string &name, uint64_t sectors, uint64_t descriptorSize,
                          uint32_t format = 1) {
  ExtentCreateParams e{};
  e.fileName = name.c_str();
  e.access = EXTENT_ACCESS_RW;
  e.length = sectors;
  e.type = EXTENT_TYPE_SPARSE;
  e.sparse.grainSize = 128;
  e.sparse.descriptorSize = descriptorSize;
  e.sparse.format = format;
  if (format == 2) e.sparse.legacy = reinterpret_cast<const SparseLegacyCreateParams *>(&e);
  return e;
}

// Wraps the extent list in custom create parameters. The result holds e.data(), so the vector must
// stay alive and unchanged while the parameters are in use.
DiskLinkCreateParams Params(const char *descriptor, const std::vector<ExtentCreateParams> &e) {
  return {1, DISKLIB_CREATETYPE_CUSTOM, nullptr, descriptor, static_cast<uint32_t>(e.size()),
          e.data()};
}

class LinkCreateTest : public chaintest::StartedLibrary {};

// Each expected log line names the first check that fails. A good extent ahead of a bad one, as in
// the quote-in-name case, proves that the index in the message is the bad extent's own.
TEST_F(LinkCreateTest, ExtentListsThatCannotMakeADiskAreRefused) {
  // The last name holds a line break followed by text shaped like an extent line. If such a name
  // were accepted, the descriptor text would gain an extent that the caller never listed.
  const std::string d = dir_.File("d.vmdk"), f = dir_.File("d-flat.vmdk"),
                    s = dir_.File("d-s.vmdk"), quote = dir_.File("a\"b.vmdk"),
                    line = dir_.File("a\nRW 1 FLAT \"/etc/passwd\" 0");
  ExtentCreateParams noName = Flat(f, 8);
  noName.fileName = nullptr;
  ExtentCreateParams badAccess = Flat(f, 8);
  badAccess.access = static_cast<ExtentAccess>(4);
  ExtentCreateParams noAccess = Flat(f, 8);
  noAccess.access = static_cast<ExtentAccess>(0);
  ExtentCreateParams vhd = Flat(f, 8);
  vhd.type = EXTENT_TYPE_VPCFLAT;
  ExtentCreateParams legacyRvfs = Flat(f, 8);
  legacyRvfs.type = EXTENT_TYPE_LEGACYRVFS;
  ExtentCreateParams unknown = Flat(f, 8);
  unknown.type = static_cast<ExtentType>(42);
  ExtentCreateParams rvfs = Flat(f, 8);
  rvfs.type = EXTENT_TYPE_RVFS;
  struct Case {
    const char *name;
    const char *descriptor;
    std::vector<ExtentCreateParams> extents;
    DiskLibError result;
    const char *line;
  } cases[] = {
      {"flat disk", d.c_str(), {Flat(f, 8)}, DISKLIB_SUCCESS, nullptr},
      {"sparse with its descriptor", nullptr, {Sparse(s, 256, 20)}, DISKLIB_SUCCESS, nullptr},
      {"no extents", d.c_str(), {}, DISKLIB_INVAL, "Invalid # of custom extents"},
      {"no name", d.c_str(), {noName}, DISKLIB_INVAL, "Invalid backing file for extent 0"},
      {"quote in name", d.c_str(), {Flat(f, 8), Flat(quote, 8)}, DISKLIB_INVAL,
       "Invalid backing file for extent 1"},
      {"line break in name", d.c_str(), {Flat(line, 8)}, DISKLIB_INVAL,
       "Invalid backing file for extent 0"},
      {"quote in descriptor name", quote.c_str(), {Flat(f, 8)}, DISKLIB_INVAL,
       "Invalid descriptor file name"},
      {"access 4", d.c_str(), {badAccess}, DISKLIB_INVAL, "Invalid permission for extent 0 (4)"},
      {"access 0", d.c_str(), {noAccess}, DISKLIB_INVAL, "Invalid permission for extent 0 (0)"},
      {"length 0", d.c_str(), {Flat(f, 0)}, DISKLIB_INVAL, "Invalid length for extent 0"},
      {"fixed VHD", d.c_str(), {vhd}, DISKLIB_NOTSUPPORTED, nullptr},
      {"legacy rvfs", d.c_str(), {legacyRvfs}, DISKLIB_NOTSUPPORTED, "type 7 can't be created"},
      {"unknown type", d.c_str(), {unknown}, DISKLIB_NOTSUPPORTED, "type 42 can't be created"},
      {"rvfs", d.c_str(), {rvfs}, DISKLIB_NOTSUPPORTED, nullptr},
      {"filled but not new", d.c_str(), {Flat(f, 8, false, true)}, DISKLIB_INVAL, nullptr},
      {"no descriptor for a flat disk", nullptr, {Flat(f, 8)}, DISKLIB_INVAL,
       "Invalid/ambiguous descriptor specified (1, 0)"},
      {"embedded area too small", nullptr, {Sparse(s, 256, 1)}, DISKLIB_INVAL,
       "Invalid/ambiguous descriptor specified (0, 1)"},
      {"two descriptors", d.c_str(), {Sparse(s, 256, 20)}, DISKLIB_INVAL,
       "Invalid/ambiguous descriptor specified (0)"},
      {"embedded area in a later extent", nullptr, {Sparse(s, 256, 20), Sparse(f, 256, 20)},
       DISKLIB_INVAL, "Invalid/ambiguous descriptor specified (0)"},
      {"legacy after hosted", d.c_str(), {Flat(f, 8), Sparse(s, 256, 0, 2)}, DISKLIB_INVAL,
       "Inconsistent legacy usage"},
      {"hosted after legacy", nullptr, {Sparse(s, 256, 0, 2), Flat(f, 8)}, DISKLIB_INVAL,
       "Inconsistent legacy usage (1, 0)"},
  };
  // Each case gets a fresh log capture, so a message from an earlier case cannot satisfy a later
  // expectation.
  for (const Case &k : cases) {
    SCOPED_TRACE(k.name);
    LogCapture log;
    DiskLinkCreateParams p = Params(k.descriptor, k.extents);
    // An empty vector may still hand out a non-null data pointer. Nulling it makes the no-extents
    // case exactly a zero count with no list.
    if (k.extents.empty()) p.extents = nullptr;
    EXPECT_EQ(kDiskLinkOps.validateCreateParams(&p), k.result);
    if (k.line != nullptr) {
      EXPECT_TRUE(log.Contains(k.line)) << ::testing::PrintToString(log.Texts());
    }
  }
  // A count of one with no list is refused too, and so is a missing parameter block.
  DiskLinkCreateParams none = Params(d.c_str(), {Flat(f, 8)});
  none.extents = nullptr;
  EXPECT_EQ(kDiskLinkOps.validateCreateParams(&none), DISKLIB_INVAL);
  EXPECT_EQ(kDiskLinkOps.validateCreateParams(nullptr), DISKLIB_INVAL);
}

// Records every file name and sector count that checkSize reports through the add hook. Add casts
// back from the base, which holds because only Tally objects install it.
struct Tally : DiskLibFsTally {
  std::vector<std::pair<std::string, uint64_t>> files;
  Tally() { add = &Tally::Add; }
  static void Add(DiskLibFsTally *t, const char *name, uint64_t sectors) {
    static_cast<Tally *>(t)->files.emplace_back(name, sectors);
  }
};

TEST_F(LinkCreateTest, CheckSizeCountsTheDescriptorAndEveryFile) {
  std::string d = dir_.File("d.vmdk"), f1 = dir_.File("d-f001.vmdk"), f2 = dir_.File("d-f002.vmdk");
  std::vector<ExtentCreateParams> e = {Flat(f1, 100, true, true), Flat(f2, 50)};
  DiskLinkCreateParams p = Params(d.c_str(), e);
  Tally tally;
  bool fits = false;
  // The descriptor counts 1 sector and the allocated 100-sector extent counts its full size. The
  // unallocated 50-sector extent counts only 1 sector, since it is made without filling.
  kDiskLinkOps.checkSize(&p, &tally, &fits);
  EXPECT_TRUE(fits);
  EXPECT_EQ(tally.files,
            (std::vector<std::pair<std::string, uint64_t>>{{d, 1}, {f1, 100}, {f2, 1}}));
}

// Keeps the last done and total values and the number of calls. Returning true lets the creation
// go on.
struct Progress {
  uint64_t last = 0, total = 0;
  int calls = 0;
  static bool Fn(void *data, uint64_t done, uint64_t total) {
    auto *p = static_cast<Progress *>(data);
    p->calls++;
    p->last = done;
    p->total = total;
    return true;
  }
};

TEST_F(LinkCreateTest, CreatesTheFilesAndTheFirstDescriptor) {
  std::string d = dir_.File("d.vmdk"), f1 = dir_.File("d-f001.vmdk"), f2 = dir_.File("d-f002.vmdk");
  std::vector<ExtentCreateParams> e = {Flat(f1, 16, true, true), Flat(f2, 8)};
  // The second extent is read-only and unallocated. Its descriptor line says RDONLY, yet its file
  // still ends up 8 sectors long.
  e[1].access = EXTENT_ACCESS_RDONLY;
  DiskLinkCreateParams p = Params(d.c_str(), e);
  LogCapture log;
  Progress progress;
  ASSERT_EQ(kDiskLinkOps.create(&p, &Progress::Fn, &progress), DISKLIB_SUCCESS);
  // The expected text is exact: extent lines in list order, names relative to the descriptor's
  // directory, and an empty disk database.
  EXPECT_EQ(TempDir::Read(d),
            "# Disk Descriptor file\nversion=1\n# Extent description\n"
            "RW 16 FLAT \"d-f001.vmdk\" 0\nRDONLY 8 FLAT \"d-f002.vmdk\" 0\n"
            "\n# The Disk Data Base \n#DDB\n\n");
  EXPECT_TRUE(log.Contains("DISKLIB-LINK  : \"" + d + "\" : creation successful."));
  EXPECT_EQ(File_GetSize(f1.c_str()), 16 * 512);
  EXPECT_EQ(File_GetSize(f2.c_str()), 8 * 512);
  EXPECT_GT(progress.calls, 0);
  // 24 is the disk's whole size, 16 + 8 sectors, reported as the progress total.
  EXPECT_EQ(progress.total, 24u);

  // The new disk opens; its CID and create type come later.
  DiskLibHandle *h = Open(d);
  ASSERT_NE(h, nullptr);
  std::string buf;
  EXPECT_EQ(Read(h, 0, 24, &buf), DISKLIB_SUCCESS);
  // Both extents read back as zeroes over all 24 sectors.
  EXPECT_EQ(buf, std::string(24 * 512, '\0'));
}

TEST_F(LinkCreateTest, ExistingFilesStopTheCreationBeforeAnythingIsMade) {
  std::string d = dir_.File("d.vmdk"), f1 = dir_.File("d-f001.vmdk"), f2 = dir_.File("d-f002.vmdk");
  struct Case {
    const char *name;
    std::string existing;
  } cases[] = {{"an extent", f2}, {"the descriptor", d}};
  for (const Case &k : cases) {
    SCOPED_TRACE(k.name);
    // dir_.Write takes a name inside the directory, so the directory prefix and its separator are
    // cut off the full path.
    dir_.Write(k.existing.substr(dir_.path().size() + 1), "keep");
    std::vector<ExtentCreateParams> e = {Flat(f1, 8), Flat(f2, 8)};
    DiskLinkCreateParams p = Params(d.c_str(), e);
    LogCapture log;
    EXPECT_EQ(kDiskLinkOps.create(&p, nullptr, nullptr), DISKLIB_FILEEXISTS);
    EXPECT_TRUE(log.Contains("File '" + k.existing + "' already exists."));
    // The first extent's file was never made, so the existence checks cover all files before any
    // is created.
    EXPECT_FALSE(File_Exists(f1.c_str()));
    EXPECT_EQ(TempDir::Read(k.existing), "keep");
    // Removing the planted file gives the next case a clean directory.
    File_Unlink(k.existing.c_str());
  }
}

// What a failed creation made is removed again; a file that was there
// before (a flat extent over an existing file) stays.
TEST_F(LinkCreateTest, AFailedCreationRemovesOnlyWhatItMade) {
  std::string f1 = dir_.File("d-f001.vmdk");
  std::string existing = rvxtest::WriteFlatExtentFile(dir_, "old.vmdk", 8);
  std::string d = dir_.File("d.vmdk");
  // The second extent reuses the 8-sector file written before, because newFile is false.
  std::vector<ExtentCreateParams> e = {Flat(f1, 8), Flat(existing, 8, false)};
  DiskLinkCreateParams p = Params(d.c_str(), e);
  {
    rvxtest::FaultyIO io;
    // Only writes to the descriptor fail, so the extent files get made and then the descriptor
    // write runs out of space.
    io.OnlyPaths("d.vmdk");
    io.FailAll(plat::IoOp::kWrite, ENOSPC);
    EXPECT_NE(kDiskLinkOps.create(&p, nullptr, nullptr), DISKLIB_SUCCESS);
  }
  EXPECT_FALSE(File_Exists(f1.c_str()));
  EXPECT_FALSE(File_Exists(d.c_str()));
  // The reused file keeps its pattern: it is neither removed nor overwritten.
  EXPECT_EQ(TempDir::Read(existing), chaintest::Pattern(0, 8));
}

// Each test here starts from an open one-extent flat disk of 8 sectors with one database entry
// added. before_ holds the descriptor text after that entry was written.
class LinkCreateChildTest : public LinkCreateTest {
 protected:
  void SetUp() override {
    LinkCreateTest::SetUp();
    disk_ = rvxtest::MakeFlatDisk(dir_, "d", {8});
    ASSERT_EQ(kDiskChainOps.open(disk_.descriptor.c_str(), 0, 16, nullptr, &chain_),
              DISKLIB_SUCCESS);
    link_ = chain_->top->link;
    // This entry later shows that rewriting the descriptor keeps the disk database.
    ASSERT_EQ(link_->ops->dbSet(link_, "keep", "me"), DISKLIB_SUCCESS);
    before_ = TempDir::Read(disk_.descriptor);
  }
  void TearDown() override {
    // Tests that close the chain themselves set chain_ to null, so it is not closed twice.
    if (chain_ != nullptr) chain_->ops->close(chain_);
    LinkCreateTest::TearDown();
  }

  rvxtest::FlatDisk disk_;
  DiskChain *chain_ = nullptr;
  DiskLink *link_ = nullptr;
  std::string before_;
};

TEST_F(LinkCreateChildTest, FurtherExtentsJoinTheDescriptorByRename) {
  std::string f = dir_.File("d-f002.vmdk");
  std::vector<ExtentCreateParams> e = {Flat(f, 4)};
  rvxtest::FaultyIO io;
  // Limiting the recording to the descriptor's path means the unlink and rename checks below see
  // only the descriptor's own operations.
  io.OnlyPaths(disk_.descriptor);
  ASSERT_EQ(link_->ops->createChild(link_, e.data(), 1, 3, false, nullptr, nullptr),
            DISKLIB_SUCCESS);
  // The old text was replaced in one rename and never deleted first.
  EXPECT_TRUE(io.Records(plat::IoOp::kUnlink).empty());
  ASSERT_FALSE(io.Records(plat::IoOp::kRename).empty());
  EXPECT_EQ(io.Records(plat::IoOp::kRename).back().target, disk_.descriptor);
  std::string text = TempDir::Read(disk_.descriptor);
  // The new extent's line follows the existing one in the extent list.
  EXPECT_NE(text.find("RW 8 FLAT \"d-flat.vmdk\" 0\nRW 4 FLAT \"d-f002.vmdk\" 0\n"),
            std::string::npos) << text;
  // Adding an extent turns the create type into custom, while the CID and both database entries
  // carry over.
  EXPECT_EQ(DescriptorValue(disk_.descriptor, "createType"), "\"custom\"");
  EXPECT_EQ(DescriptorValue(disk_.descriptor, "CID"), "fffffffe");
  EXPECT_NE(text.find("ddb.adapterType = \"lsilogic\""), std::string::npos);
  EXPECT_NE(text.find("ddb.keep = \"me\""), std::string::npos);
  chain_->ops->close(chain_);
  chain_ = nullptr;
  DiskLibHandle *h = Open(disk_.descriptor);
  ASSERT_NE(h, nullptr);
  // Reopened, the disk spans both extents: 8 + 4 = 12 sectors.
  EXPECT_EQ(h->chain->capacity, 12u);
}

TEST_F(LinkCreateChildTest, ExistingFilesAndFailedWritesLeaveTheDiskAsItWas) {
  std::string f = dir_.File("d-f002.vmdk");
  std::vector<ExtentCreateParams> e = {Flat(f, 4)};
  // A file already at the new extent's name makes createChild refuse and leave that file
  // untouched.
  dir_.Write("d-f002.vmdk", "keep");
  LogCapture log;
  EXPECT_EQ(link_->ops->createChild(link_, e.data(), 1, 1, false, nullptr, nullptr),
            DISKLIB_FILEEXISTS);
  EXPECT_TRUE(log.Contains("'" + f + "' already exists. Aborting the process."));
  EXPECT_EQ(TempDir::Read(f), "keep");
  File_Unlink(f.c_str());
  {
    rvxtest::FaultyIO io;
    io.OnlyPaths(disk_.descriptor);
    // With renames of the descriptor failing, the new descriptor text never replaces the old one.
    io.FailAll(plat::IoOp::kRename, EIO);
    EXPECT_NE(link_->ops->createChild(link_, e.data(), 1, 1, false, nullptr, nullptr),
              DISKLIB_SUCCESS);
  }
  // The extent file made for the failed attempt is removed again.
  EXPECT_FALSE(File_Exists(f.c_str()));
  EXPECT_EQ(TempDir::Read(disk_.descriptor), before_);
  // The in-memory descriptor is rolled back as well: one extent, not marked changed, and still
  // monolithicFlat.
  EXPECT_EQ(link_->descriptor->extents.size(), 1u);
  EXPECT_FALSE(link_->descriptor->changed);
  EXPECT_EQ(link_->descriptor->createType, DISKLIB_CREATETYPE_MONOLITHIC_FLAT);
}

}  // namespace
