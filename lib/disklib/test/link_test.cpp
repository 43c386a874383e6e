// The disk link: opening, the request road over extents and their access,
// CID renewal, information, the disk database, attach, the block-list
// table and the per-extent maintenance operations.

#include <gtest/gtest.h>

#include <cerrno>
#include <cstdlib>
#include <string>
#include <vector>

#include "lib/disklib/diskChain.h"
#include "lib/disklib/diskLink.h"
#include "lib/disklib/test/chainTestUtil.h"
#include "test/support/diskfixture.h"
#include "test/support/faultyio.h"
#include "test/support/logcapture.h"
#include "test/support/testiomgr.h"

namespace {

using chaintest::Completions;
using chaintest::DescriptorValue;
using chaintest::Pattern;
using rvxtest::DescriptorText;
using rvxtest::LogCapture;

// Opens disks as one-link chains and keeps every open chain in chains_, so TearDown closes
// whatever a test left open.
class LinkTest : public chaintest::StartedLibrary {
 protected:
  void TearDown() override {
    for (DiskChain *c : chains_) c->ops->close(c);
    chains_.clear();
    StartedLibrary::TearDown();
  }

  // The disk at path as a one-link chain; its link.
  DiskLink *OpenLink(const std::string &path, DiskLibOpenFlags flags = 0,
                     DiskLibError expect = DISKLIB_SUCCESS) {
    DiskChain *chain = nullptr;
    DiskLibError err = kDiskChainOps.open(path.c_str(), flags, 16, nullptr, &chain);
    EXPECT_EQ(err, expect) << DiskLib_Err2Text(err);
    // A failed open leaves chain null and records nothing; the error has already been checked
    // against expect.
    if (chain == nullptr) return nullptr;
    chains_.push_back(chain);
    return chain->top->link;
  }

  // Searches by top link and returns null for a link that did not come from OpenLink.
  DiskChain *ChainOf(DiskLink *link) {
    for (DiskChain *c : chains_) {
      if (c->top->link == link) return c;
    }
    return nullptr;
  }

  void CloseLink(DiskLink *link) {
    DiskChain *c = ChainOf(link);
    // The chain is dropped from chains_ before closing, so TearDown does not close it a second
    // time.
    std::erase(chains_, c);
    EXPECT_EQ(c->ops->close(c), DISKLIB_SUCCESS);
  }

  // One request through the link's RWv; the results its token received.
  std::vector<DiskLibError> RWv(DiskLink *link, bool read, uint64_t start, std::string *data,
                                bool updateCID = true) {
    IOVector iov;
    IOVEntry entry;
    // One IOV entry covers the whole buffer, data->size() / 512 sectors, read into or written from
    // data.
    IOV_InitSingle(&iov, &entry, start, data->size() / 512, 512, data->data(), read);
    Completions c;
    CompletionToken token;
    DiskLib_ProgressInit(&token, &Completions::Fn, &c, iov.numBytes);
    // rwv returns ASYNC even for refusals and reports every outcome through the token. The
    // returned calls are those the token had received by the time rwv returned.
    EXPECT_EQ(link->ops->rwv(link, ChainOf(link), &iov, &token, nullptr, updateCID),
              DISKLIB_ASYNC);
    return c.calls;
  }

  // A disk of flat extents with the given access words and sizes.
  static std::string AccessDisk(const rvxtest::TempDir &dir,
                                const std::vector<std::pair<std::string, uint64_t>> &extents) {
    // Each extent file holds the pattern starting at the disk sector where the extent begins, so
    // the whole disk reads as one pattern from sector 0. Each descriptor line uses the given
    // access word.
    DescriptorText d;
    uint64_t first = 0;
    int i = 0;
    for (const auto &[access, size] : extents) {
      std::string name = "a-" + std::to_string(i++) + ".vmdk";
      rvxtest::WriteFlatExtentFile(dir, name, size, first);
      d.Extent(access, size, "FLAT", "\"" + name + "\" 0");
      first += size;
    }
    return dir.Write("a.vmdk", d.Text());
  }

  std::vector<DiskChain *> chains_;
};

using OK = std::vector<DiskLibError>;

// ------------------------------------------------------------------- open

TEST_F(LinkTest, OpenLaysExtentsEndToEnd) {
  rvxtest::FlatDisk disk = rvxtest::MakeFlatDisk(dir_, "d", {100, 200, 50});
  DiskLink *link = OpenLink(disk.descriptor);
  ASSERT_NE(link, nullptr);
  // The link and the chain's node of it share one allocation, with the node after the link. upper
  // points at that node, whose first field points back at the link.
  EXPECT_EQ(link->layer, 1u);
  EXPECT_EQ(link->ops, &kDiskLinkOps);
  EXPECT_EQ(*static_cast<DiskLink **>(link->upper), link);
  // One block: the link, then the chain's node of it behind it.
  EXPECT_GE(static_cast<char *>(link->upper), reinterpret_cast<char *>(link) + sizeof(DiskLink));
  EXPECT_EQ(reinterpret_cast<char *>(link) + link->size,
            static_cast<char *>(link->upper) + sizeof(DiskChainNode));
  // 350 = 100 + 200 + 50, and each extent starts where the one before it ends.
  EXPECT_EQ(link->capacity, 350u);
  std::vector<std::pair<uint64_t, uint64_t>> layout;
  for (DiskLinkExtent *r = link->extents; r != nullptr; r = r->next) {
    layout.emplace_back(r->firstSector, r->size);
  }
  EXPECT_EQ(layout, (std::vector<std::pair<uint64_t, uint64_t>>{{0, 100}, {100, 200}, {300, 50}}));
}

// Capacities up to 1024 Kb are logged in Kb and larger ones in Mb, both rounded up. 1 sector is
// half a Kb and shows as 1 Kb, 2048 sectors are exactly 1024 Kb, and 2049 sectors pass 1 Mb and
// show as 2 Mb.
TEST_F(LinkTest, OpenLogsTheCapacityInKbOrMb) {
  struct Case {
    uint64_t sectors;
    const char *text;
  } cases[] = {{1, "1 sectors / 1 Kb."},
               {2048, "2048 sectors / 1024 Kb."},
               {2049, "2049 sectors / 2 Mb."},
               {4096, "4096 sectors / 2 Mb."}};
  for (const Case &k : cases) {
    // A fresh directory per case keeps the disk names from colliding.
    rvxtest::TempDir dir;
    rvxtest::FlatDisk disk = rvxtest::MakeFlatDisk(dir, "d", {k.sectors});
    LogCapture log;
    DiskLink *link = OpenLink(disk.descriptor);
    ASSERT_NE(link, nullptr);
    EXPECT_TRUE(log.Contains(std::string("(0): monolithicFlat, ") + k.text)) << k.text;
    CloseLink(link);
  }
  rvxtest::FlatDisk disk = rvxtest::MakeFlatDisk(dir_, "m", {8});
  LogCapture log;
  // A metadata-only open logs no Opened line at all.
  ASSERT_NE(OpenLink(disk.descriptor, DISKLIB_OPEN_METADATA_ONLY), nullptr);
  EXPECT_FALSE(log.Contains("DISKLIB-LINK  : Opened"));
}

TEST_F(LinkTest, FailedOpenIsLoggedAndLeavesNothing) {
  LogCapture log;
  DiskLink *link = nullptr;
  std::string path = dir_.File("missing.vmdk");
  // Opens the link directly, not through a chain. On failure the output link stays null, and the
  // log gives the path and the system's text for the error.
  EXPECT_EQ(kDiskLinkOps.open(path.c_str(), 0, 16, nullptr, nullptr, &link),
            DISKLIB_FILENOTFOUND);
  EXPECT_EQ(link, nullptr);
  EXPECT_TRUE(log.Contains("DISKLIB-LINK  : \"" + path + "\" : failed to open (The system "
                           "cannot find the file specified).  "))
      << ::testing::PrintToString(log.Texts());
}

// --------------------------------------------------------- request road

TEST_F(LinkTest, RequestsMustLieInsideTheCapacity) {
  // The disk is 10 + 6 = 16 sectors, so 12 + 4 ends exactly at the capacity and 12 + 5 passes it
  // by one sector.
  rvxtest::FlatDisk disk = rvxtest::MakeFlatDisk(dir_, "d", {10, 6});
  DiskLink *link = OpenLink(disk.descriptor);
  ASSERT_NE(link, nullptr);
  struct Case {
    uint64_t start;
    uint64_t sectors;
    DiskLibError result;
  } cases[] = {
      {0, 16, DISKLIB_SUCCESS},  {12, 4, DISKLIB_SUCCESS},    {12, 5, DISKLIB_OUTOFRANGE},
      {16, 1, DISKLIB_OUTOFRANGE}, {100, 1, DISKLIB_OUTOFRANGE},
      {UINT64_MAX - 1, 4, DISKLIB_OUTOFRANGE},  // start + length wraps
  };
  for (const Case &k : cases) {
    std::string buf(k.sectors * 512, '\0');
    EXPECT_EQ(RWv(link, true, k.start, &buf), OK{k.result}) << k.start << "+" << k.sectors;
  }
}

TEST_F(LinkTest, ExtentAccessIsEnforcedBeforeAnythingIsWritten) {
  struct Case {
    const char *name;
    std::vector<std::pair<std::string, uint64_t>> extents;
    bool read;
    uint64_t start, sectors;
    bool allowNoAccess;
    DiskLibError result;
  } cases[] = {
      {"read of a read-only extent", {{"RDONLY", 4}}, true, 0, 4, false, DISKLIB_SUCCESS},
      {"write to a read-only extent", {{"RDONLY", 4}}, false, 0, 4, false, DISKLIB_PERMISSIONS},
      {"read of a no-access extent", {{"NOACCESS", 4}}, true, 1, 1, false, DISKLIB_PERMISSIONS},
      {"write over RW into NOACCESS", {{"RW", 4}, {"NOACCESS", 4}}, false, 2, 4, false,
       DISKLIB_PERMISSIONS},
      {"write inside the RW extent", {{"RW", 4}, {"NOACCESS", 4}}, false, 0, 4, false,
       DISKLIB_SUCCESS},
      {"allowed: write to read-only", {{"RDONLY", 4}}, false, 0, 4, true, DISKLIB_SUCCESS},
      {"allowed: read of no-access", {{"NOACCESS", 4}}, true, 0, 4, true, DISKLIB_SUCCESS},
  };
  for (const Case &k : cases) {
    SCOPED_TRACE(k.name);
    // Each case builds its own disk, in a fresh directory, with the given access words.
    rvxtest::TempDir dir;
    std::string path = AccessDisk(dir, k.extents);
    DiskLink *link = OpenLink(path);
    ASSERT_NE(link, nullptr);
    std::string cid = DescriptorValue(path, "CID");
    rvxtest::CountingIOMgr io;
    // Counting I/O on every extent handle shows whether a refused request reached any file.
    chaintest::AdoptAll(ChainOf(link), io);
    // The no-access allowance is a library-wide setting, so it is reset after each request to keep
    // later cases and tests unaffected.
    DiskLib_SetAllowNoAccessExtents(k.allowNoAccess);
    std::string data = Pattern(k.start, k.sectors, 4);
    EXPECT_EQ(RWv(link, k.read, k.start, &data), OK{k.result});
    DiskLib_SetAllowNoAccessExtents(false);
    // The write from sector 2 over four sectors spans the RW and NOACCESS extents. It is refused
    // whole, not split into a good part and a bad part.
    if (k.result != DISKLIB_SUCCESS) {
      // Refused whole: nothing reached a file, and the CID is the old one.
      EXPECT_EQ(io.Counts().reads + io.Counts().writes, 0u);
      EXPECT_EQ(DescriptorValue(path, "CID"), cid);
    } else if (k.read) {
      // A successful read returns the disk pattern at the requested sectors.
      EXPECT_EQ(data, Pattern(k.start, k.sectors));
    }
    CloseLink(link);
  }
}

// Read-only links refuse writes with RDONLY but serve reads; metadata-only links refuse both
// directions with NOIO.
TEST_F(LinkTest, ReadOnlyAndMetadataOnlyLinksRefuseWholeRequests) {
  rvxtest::FlatDisk disk = rvxtest::MakeFlatDisk(dir_, "d", {8});
  struct Case {
    DiskLibOpenFlags flags;
    bool read;
    DiskLibError result;
  } cases[] = {
      {DISKLIB_OPEN_READ_ONLY, false, DISKLIB_RDONLY},
      {DISKLIB_OPEN_READ_ONLY, true, DISKLIB_SUCCESS},
      {DISKLIB_OPEN_METADATA_ONLY, true, DISKLIB_NOIO},
      {DISKLIB_OPEN_METADATA_ONLY, false, DISKLIB_NOIO},
  };
  for (const Case &k : cases) {
    DiskLink *link = OpenLink(disk.descriptor, k.flags);
    ASSERT_NE(link, nullptr);
    rvxtest::CountingIOMgr io;
    chaintest::AdoptAll(ChainOf(link), io);
    std::string data = Pattern(0, 3, 2);
    EXPECT_EQ(RWv(link, k.read, 0, &data), OK{k.result});
    EXPECT_EQ(io.Counts().writes, 0u);
    CloseLink(link);
  }
  // After all cases the extent still holds its original pattern, so no case wrote to it.
  EXPECT_EQ(rvxtest::TempDir::Read(disk.extents[0]), Pattern(0, 8));
}

// A failure after the first piece reaches the token once, with the bytes
// of the first piece counted as done.
TEST_F(LinkTest, AFailingPieceEndsTheRequestOnce) {
  rvxtest::FlatDisk disk = rvxtest::MakeFlatDisk(dir_, "d", {4, 4});
  DiskLink *link = OpenLink(disk.descriptor);
  ASSERT_NE(link, nullptr);
  std::vector<AIOMgrHandle *> handles = chaintest::FlatHandles(ChainOf(link));
  rvxtest::FailingIOMgr second;
  // Only the second extent's handle is made to fail; the first extent's four sectors are read
  // normally.
  second.Adopt(handles[1]);
  second.FailReadAt(1);
  std::string buf(8 * 512, '\0');
  std::vector<DiskLibError> calls = RWv(link, true, 0, &buf);
  // The token gets exactly one call, carrying a system error, even though the first piece
  // succeeded.
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_EQ(DiskLib_ErrCode(calls[0]), DISKLIB_SYSTEM);
  // The first 4 sectors, 2048 bytes, arrived from the first extent before the failure.
  EXPECT_EQ(buf.substr(0, 2048), Pattern(0, 4));
}

// ------------------------------------------------------------ CID renewal

TEST_F(LinkTest, TheFirstWriteOfEachOpenRenewsTheCID) {
  rvxtest::FlatDisk disk = rvxtest::MakeFlatDisk(dir_, "d", {8});
  const std::string before = DescriptorValue(disk.descriptor, "CID");
  DiskLink *link = OpenLink(disk.descriptor);
  ASSERT_NE(link, nullptr);
  std::string buf(512, '\0');
  // A read leaves the CID alone.
  ASSERT_EQ(RWv(link, true, 0, &buf), OK{DISKLIB_SUCCESS});
  EXPECT_EQ(DescriptorValue(disk.descriptor, "CID"), before);
  std::string data = Pattern(1, 1, 1);
  ASSERT_EQ(RWv(link, false, 1, &data, false), OK{DISKLIB_SUCCESS});
  EXPECT_EQ(DescriptorValue(disk.descriptor, "CID"), before);  // the caller said not to
  // The first write with updateCID set renews the CID and sets cidRenewed.
  ASSERT_EQ(RWv(link, false, 1, &data), OK{DISKLIB_SUCCESS});
  const std::string first = DescriptorValue(disk.descriptor, "CID");
  EXPECT_NE(first, before);
  EXPECT_TRUE(link->cidRenewed);
  // Later writes in the same open keep that CID, and closing does not change it again.
  ASSERT_EQ(RWv(link, false, 2, &data), OK{DISKLIB_SUCCESS});
  EXPECT_EQ(DescriptorValue(disk.descriptor, "CID"), first);
  CloseLink(link);
  EXPECT_EQ(DescriptorValue(disk.descriptor, "CID"), first);

  // A new open renews the CID again on its first write.
  link = OpenLink(disk.descriptor);
  ASSERT_NE(link, nullptr);
  ASSERT_EQ(RWv(link, false, 3, &data), OK{DISKLIB_SUCCESS});
  EXPECT_NE(DescriptorValue(disk.descriptor, "CID"), first);
}

// The new CID must be on disk before the data it stands for: when the
// descriptor can't be written, the data write fails and leaves the disk
// as it was, and the next write tries again.
TEST_F(LinkTest, AWriteWhoseCIDCannotBeStoredFails) {
  rvxtest::FlatDisk disk = rvxtest::MakeFlatDisk(dir_, "d", {8});
  const std::string before = rvxtest::TempDir::Read(disk.descriptor);
  DiskLink *link = OpenLink(disk.descriptor);
  ASSERT_NE(link, nullptr);
  std::string data = Pattern(2, 2, 8);
  {
    rvxtest::FaultyIO io;
    io.OnlyPaths("d.vmdk");
    // Renaming and writing the descriptor both fail, so neither way of storing the new CID can
    // work.
    io.FailAll(plat::IoOp::kRename, EIO);
    io.FailAll(plat::IoOp::kWrite, EIO);
    LogCapture log;
    std::vector<DiskLibError> calls = RWv(link, false, 2, &data);
    ASSERT_EQ(calls.size(), 1u);
    EXPECT_NE(DiskLib_ErrCode(calls[0]), DISKLIB_SUCCESS);
    EXPECT_TRUE(log.Contains("failed to renew the content ID"));
  }
  // cidRenewed stays false after the failure, which is why the next write tries again.
  EXPECT_FALSE(link->cidRenewed);
  EXPECT_EQ(rvxtest::TempDir::Read(disk.descriptor), before);
  // The extent still holds its old pattern, so the data write never happened.
  EXPECT_EQ(rvxtest::TempDir::Read(disk.extents[0]), Pattern(0, 8));
  // Without faults, the same write succeeds and the descriptor text changes.
  ASSERT_EQ(RWv(link, false, 2, &data), OK{DISKLIB_SUCCESS});
  EXPECT_NE(DescriptorValue(disk.descriptor, "CID"), DescriptorValue(disk.descriptor, "x"));
  EXPECT_NE(rvxtest::TempDir::Read(disk.descriptor), before);
}

// ------------------------------------------------------------ information

TEST_F(LinkTest, GetInfoReportsTheDescriptorsView) {
  rvxtest::WriteFlatExtentFile(dir_, "i-1.vmdk", 10);
  rvxtest::WriteFlatExtentFile(dir_, "i-2.vmdk", 30, 10);
  DescriptorText d;
  d.CID("0badcafe").ParentCID("12345678").CreateType("twoGbMaxExtentFlat").Hint("base.vmdk");
  // The second file has 30 sectors, but the descriptor uses only 20 of them, starting from offset
  // 5, and marks that extent RDONLY.
  d.Extent("RW", 10, "FLAT", "\"i-1.vmdk\" 0").Extent("RDONLY", 20, "FLAT", "\"i-2.vmdk\" 5");
  std::string path = dir_.Write("i.vmdk", d.Text());
  DiskLink *link = OpenLink(path);
  ASSERT_NE(link, nullptr);
  DiskLinkInfo *info = nullptr;
  ASSERT_EQ(link->ops->getInfo(link, &info), DISKLIB_SUCCESS);
  EXPECT_EQ(std::string(info->fileName), path);
  // 30 = 10 + 20, the descriptor's sizes and not the files' sizes.
  EXPECT_EQ(info->capacity, 30u);
  EXPECT_EQ(info->createType, DISKLIB_CREATETYPE_TWOGB_FLAT);
  EXPECT_STREQ(info->parentFileNameHint, "base.vmdk");
  EXPECT_EQ(info->cid, 0x0badcafeu);
  EXPECT_EQ(info->parentCID, 0x12345678u);
  ASSERT_EQ(info->numExtents, 2u);
  // The descriptor's size and access, not the extent's own.
  EXPECT_EQ(info->extents[1]->capacity, 20u);
  EXPECT_EQ(info->extents[1]->access, static_cast<uint32_t>(EXTENT_ACCESS_RDONLY));
  // totalSize is the described sectors in bytes: 30 × 512.
  EXPECT_EQ(info->totalSize, (10u + 20u) * 512);
  EXPECT_EQ(info->encrypted, 0);
  link->ops->freeInfo(info);
}

TEST_F(LinkTest, CreateTypesWithoutCIDReportZero) {
  // legacyPlain descriptors carry no CID and no parent hint, so the info shows 0 and null.
  rvxtest::FlatDisk disk = rvxtest::MakeFlatDisk(dir_, "d", {8}, 0, "legacyPlain");
  DiskLink *link = OpenLink(disk.descriptor);
  ASSERT_NE(link, nullptr);
  DiskLinkInfo *info = nullptr;
  ASSERT_EQ(link->ops->getInfo(link, &info), DISKLIB_SUCCESS);
  EXPECT_EQ(info->cid, 0u);
  EXPECT_EQ(info->parentFileNameHint, nullptr);
  link->ops->freeInfo(info);
}

TEST_F(LinkTest, SetInfoWritesTheDescriptorAtOnce) {
  rvxtest::FlatDisk disk = rvxtest::MakeFlatDisk(dir_, "d", {8, 8});
  DiskLink *link = OpenLink(disk.descriptor);
  ASSERT_NE(link, nullptr);
  DiskLinkInfo *info = nullptr;
  ASSERT_EQ(link->ops->getInfo(link, &info), DISKLIB_SUCCESS);
  info->cid = 0x11112222;
  info->parentCID = 0x33334444;
  free(info->parentFileNameHint);
  info->parentFileNameHint = strdup("p.vmdk");
  info->createType = DISKLIB_CREATETYPE_CUSTOM;
  // setInfo itself rewrites the descriptor, before any freeInfo or close.
  ASSERT_EQ(link->ops->setInfo(link, info), DISKLIB_SUCCESS);
  // A count that doesn't match the link's two extents is refused with INVAL. It is set back to 2
  // so freeInfo sees the count that getInfo produced.
  info->numExtents = 1;  // does not describe this link
  EXPECT_EQ(link->ops->setInfo(link, info), DISKLIB_INVAL);
  info->numExtents = 2;
  link->ops->freeInfo(info);
  EXPECT_EQ(DescriptorValue(disk.descriptor, "CID"), "11112222");
  EXPECT_EQ(DescriptorValue(disk.descriptor, "parentCID"), "33334444");
  EXPECT_EQ(DescriptorValue(disk.descriptor, "parentFileNameHint"), "\"p.vmdk\"");
  EXPECT_EQ(DescriptorValue(disk.descriptor, "createType"), "\"custom\"");
  // The second extent's line survives the rewrite unchanged.
  EXPECT_NE(rvxtest::TempDir::Read(disk.descriptor).find("RW 8 FLAT \"d-f002.vmdk\" 0\n"),
            std::string::npos);

  DiskLink *readOnly = OpenLink(disk.descriptor, DISKLIB_OPEN_READ_ONLY);
  ASSERT_EQ(readOnly->ops->getInfo(readOnly, &info), DISKLIB_SUCCESS);
  // A read-only link refuses setInfo with RDONLY even when the info is unchanged.
  EXPECT_EQ(readOnly->ops->setInfo(readOnly, info), DISKLIB_RDONLY);
  readOnly->ops->freeInfo(info);
}

// The capacities case also has a mismatched parent CID, yet only the capacity line is logged. This
// shows that capacity is checked first and that checking stops at the first failure.
TEST_F(LinkTest, AttachChecksCapacityThenParentThenCID) {
  struct Case {
    const char *name;
    uint64_t parentSize, childSize;
    const char *childParentCID;
    bool ok;
    const char *line;
  } cases[] = {
      {"match", 8, 8, "0000aaaa", true, nullptr},
      {"capacities", 8, 9, "0000bbbb", false, "the capacity of each link is different (8 != 9)"},
      {"two roots", 8, 8, "ffffffff", false, "can't attach 2 root links"},
      {"content IDs", 8, 8, "0000bbbb", false, "Content ID mismatch (0000bbbb != 0000aaaa)"},
  };
  for (const Case &k : cases) {
    SCOPED_TRACE(k.name);
    rvxtest::TempDir dir;
    rvxtest::WriteFlatExtentFile(dir, "p-flat.vmdk", k.parentSize);
    rvxtest::WriteFlatExtentFile(dir, "c-flat.vmdk", k.childSize);
    std::string parent = dir.Write(
        "p.vmdk",
        DescriptorText().CID("0000aaaa").Extent("RW", k.parentSize, "FLAT", "\"p-flat.vmdk\" 0").Text());
    std::string child = dir.Write("c.vmdk", DescriptorText()
                                                .ParentCID(k.childParentCID)
                                                .Extent("RW", k.childSize, "FLAT", "\"c-flat.vmdk\" 0")
                                                .Text());
    DiskLink *p = OpenLink(parent);
    DiskLink *c = OpenLink(child);
    ASSERT_TRUE(p != nullptr && c != nullptr);
    LogCapture log;
    // attach answers with a bool and logs why it refused.
    EXPECT_EQ(p->ops->attach(p, c), k.ok);
    if (k.line != nullptr) {
      EXPECT_TRUE(log.Contains(k.line));
      EXPECT_EQ(log.Count(), 1u);  // the first failing check is the only one
    }
    CloseLink(c);
    CloseLink(p);
  }
}

// ---------------------------------------------------------- disk database

TEST_F(LinkTest, DiskDatabaseIsReadWrittenAndKeptOnDisk) {
  rvxtest::FlatDisk disk = rvxtest::MakeFlatDisk(dir_, "d", {8});
  DiskLink *link = OpenLink(disk.descriptor);
  ASSERT_NE(link, nullptr);
  char *value = nullptr;
  // The fixture disk's database holds adapterType set to ide.
  ASSERT_EQ(link->ops->dbGet(link, "adapterType", &value), DISKLIB_SUCCESS);
  EXPECT_STREQ(value, "ide");
  free(value);
  // An absent key is not an error: the call succeeds and returns a null value.
  ASSERT_EQ(link->ops->dbGet(link, "absent", &value), DISKLIB_SUCCESS);
  EXPECT_EQ(value, nullptr);
  // dbSet stores the key under the ddb. prefix and writes the descriptor at once.
  EXPECT_EQ(link->ops->dbSet(link, "tools.version", "7"), DISKLIB_SUCCESS);
  EXPECT_NE(rvxtest::TempDir::Read(disk.descriptor).find("ddb.tools.version = \"7\""),
            std::string::npos);
  // Keys and values that could end a descriptor line are refused.
  EXPECT_EQ(link->ops->dbSet(link, "bad key", "1"), DISKLIB_INVAL);
  EXPECT_EQ(link->ops->dbSet(link, "k", "a\"\nRW 1 FLAT \"/etc/passwd\" 0"), DISKLIB_INVAL);
  char **keys = link->ops->dbEnum(link);
  ASSERT_NE(keys, nullptr);
  std::vector<std::string> names;
  for (char **k = keys; *k != nullptr; k++) names.push_back(*k);
  DDB_FreeKeys(keys);
  // Enumeration drops the ddb. prefix and lists the new key ahead of the one read from the file.
  EXPECT_EQ(names, (std::vector<std::string>{"tools.version", "adapterType"}));

  DiskLink *readOnly = OpenLink(disk.descriptor, DISKLIB_OPEN_READ_ONLY);
  // A read-only link refuses database writes.
  EXPECT_EQ(readOnly->ops->dbSet(readOnly, "x", "1"), DISKLIB_RDONLY);
}

TEST(LinkTables, BlockListTableDiffersInTheDiskDatabaseSlots) {
  // The block-list table shares open, I/O, information and poll with the plain table. It has its
  // own database slots and no countAllocated.
  const DiskLinkOps &a = kDiskLinkOps, &b = kDiskLinkBlklstOps;
  EXPECT_STREQ(a.name, "link");
  EXPECT_STREQ(b.name, "link");
  EXPECT_NE(a.dbGet, b.dbGet);
  EXPECT_NE(a.dbSet, b.dbSet);
  EXPECT_NE(a.dbEnum, b.dbEnum);
  EXPECT_EQ(b.countAllocated, nullptr);
  EXPECT_EQ(a.open, b.open);
  EXPECT_EQ(a.rwv, b.rwv);
  EXPECT_EQ(a.getInfo, b.getInfo);
  EXPECT_EQ(a.poll, b.poll);
  // The block-list dbSet returns RDONLY without needing a link, so null is accepted here.
  EXPECT_EQ(b.dbSet(nullptr, "k", "v"), DISKLIB_RDONLY);
}

TEST(LinkTables, BlockListDiskDatabaseKeysAreTheDdbProperties) {
  // Only names that begin with lowercase ddb. count, and the prefix is cut off; ddb. alone leaves
  // an empty key. A list with no match gives null rather than an empty list.
  struct Case {
    std::vector<const char *> names;
    std::vector<std::string> keys;
    bool none;
  } cases[] = {
      {{"ddb.adapterType", "lun", "ddb.geometry.heads"}, {"adapterType", "geometry.heads"}, false},
      {{"DDB.adapterType", "ddbx", "lun"}, {}, true},  // case matters
      {{}, {}, true},
      {{"ddb."}, {""}, false},
  };
  for (Case &k : cases) {
    // The name list handed over must be null-terminated.
    k.names.push_back(nullptr);
    char **keys = DiskLink_DdbKeysFromProperties(k.names.data());
    if (k.none) {
      EXPECT_EQ(keys, nullptr);
      continue;
    }
    ASSERT_NE(keys, nullptr);
    std::vector<std::string> got;
    for (char **p = keys; *p != nullptr; p++) got.push_back(*p);
    DDB_FreeKeys(keys);
    EXPECT_EQ(got, k.keys);
  }
  // A null list also gives null.
  EXPECT_EQ(DiskLink_DdbKeysFromProperties(nullptr), nullptr);
}

// ------------------------------------------------------------ maintenance

TEST_F(LinkTest, CloseWritesAChangedDescriptorUnlessReadOnly) {
  // Each link gets a changed descriptor with a new CID, but only the writable link writes it on
  // close.
  rvxtest::FlatDisk disk = rvxtest::MakeFlatDisk(dir_, "d", {8});
  DiskLink *readOnly = OpenLink(disk.descriptor, DISKLIB_OPEN_READ_ONLY);
  readOnly->descriptor->cid = 0x01020304;
  readOnly->descriptor->changed = true;
  CloseLink(readOnly);
  // The read-only close leaves the CID as it was on disk.
  EXPECT_EQ(DescriptorValue(disk.descriptor, "CID"), "fffffffe");
  DiskLink *link = OpenLink(disk.descriptor);
  link->descriptor->cid = 0x01020304;
  link->descriptor->changed = true;
  CloseLink(link);
  EXPECT_EQ(DescriptorValue(disk.descriptor, "CID"), "01020304");
}

TEST_F(LinkTest, FlatExtentsHaveNothingToDefragmentOrShrink) {
  rvxtest::FlatDisk disk = rvxtest::MakeFlatDisk(dir_, "d", {8, 4});
  DiskLink *link = OpenLink(disk.descriptor);
  ASSERT_NE(link, nullptr);
  Completions c;
  EXPECT_EQ(link->ops->defragment(link, nullptr, &Completions::Fn, &c), DISKLIB_ASYNC);
  EXPECT_EQ(link->ops->shrink(link, nullptr, nullptr, &Completions::Fn, &c, nullptr),
            DISKLIB_ASYNC);
  // Both operations finish at once through the callback, each with exactly one success.
  EXPECT_EQ(c.calls, (OK{DISKLIB_SUCCESS, DISKLIB_SUCCESS}));
  uint32_t fragmented = 9, allocated = 9;
  EXPECT_EQ(link->ops->fragmentation(link, &fragmented, &allocated), DISKLIB_SUCCESS);
  EXPECT_EQ(fragmented + allocated, 0u);
  uint64_t sectors = 9;
  EXPECT_TRUE(link->ops->allocatedSectors(0, link, &sectors));
  EXPECT_EQ(sectors, 0u);
  DiskLinkCheckResult *results = nullptr;
  EXPECT_EQ(link->ops->check(link, nullptr, &results), DISKLIB_SUCCESS);
  // A check that finds nothing returns no list, not an empty one.
  EXPECT_EQ(results, nullptr);  // nothing found: no list
  EXPECT_EQ(link->ops->setIoMode(link, 1), DISKLIB_SUCCESS);
  link->ops->ioModeDone(link);
  EXPECT_FALSE(link->ops->poll(link));
  EXPECT_EQ(link->ops->countAllocated(link, 128, nullptr, &sectors), DISKLIB_SUCCESS);
  // Flat extents are not encrypted, so rekey is refused with NOTENCRYPTED.
  EXPECT_EQ(link->ops->rekey(link, nullptr, nullptr, nullptr), DISKLIB_NOTENCRYPTED);

  DiskLink *readOnly = OpenLink(disk.descriptor, DISKLIB_OPEN_READ_ONLY);
  c.calls.clear();
  // On a read-only link shrink is refused, while defragment still completes with success.
  EXPECT_EQ(readOnly->ops->shrink(readOnly, nullptr, nullptr, &Completions::Fn, &c, nullptr),
            DISKLIB_RDONLY);
  EXPECT_EQ(readOnly->ops->defragment(readOnly, nullptr, &Completions::Fn, &c), DISKLIB_ASYNC);
  EXPECT_EQ(c.calls, OK{DISKLIB_SUCCESS});
  EXPECT_FALSE(readOnly->ops->allocatedSectors(0, readOnly, &sectors));
  EXPECT_TRUE(readOnly->ops->allocatedSectors(1, readOnly, &sectors));
  // A read-only link answers rekey and repair with RDONLY rather than NOTENCRYPTED.
  EXPECT_EQ(readOnly->ops->rekey(readOnly, nullptr, nullptr, nullptr), DISKLIB_RDONLY);
  EXPECT_EQ(readOnly->ops->repair(readOnly, nullptr), DISKLIB_RDONLY);
}

// A ZERO extent has no capacity of its own and reports 0 bytes: behind the
// flat extent it reports after the token has had everything, which must not
// reach a token that is already finished and freed (the sanitizers see it).
TEST_F(LinkTest, DefragmentAndShrinkFinishOnceWhateverTheExtentsReport) {
  rvxtest::WriteFlatExtentFile(dir_, "z-flat.vmdk", 8);
  // An 8-sector flat extent is followed by an 8-sector ZERO extent that has no file.
  std::string path = dir_.Write("z.vmdk", DescriptorText()
                                              .Extent("RW", 8, "FLAT", "\"z-flat.vmdk\" 0")
                                              .Extent("RW", 8, "ZERO", "")
                                              .Text());
  DiskLink *link = OpenLink(path);
  ASSERT_NE(link, nullptr);
  Completions c;
  EXPECT_EQ(link->ops->defragment(link, nullptr, &Completions::Fn, &c), DISKLIB_ASYNC);
  // Exactly one success call arrives, even though the ZERO extent reports after the flat extent
  // has covered all the token's bytes.
  EXPECT_EQ(c.calls, OK{DISKLIB_SUCCESS});
  c.calls.clear();
  EXPECT_EQ(link->ops->shrink(link, nullptr, nullptr, &Completions::Fn, &c, nullptr),
            DISKLIB_ASYNC);
  EXPECT_EQ(c.calls, OK{DISKLIB_SUCCESS});
}

TEST_F(LinkTest, DeferredTransfersFinishThroughPoll) {
  rvxtest::FlatDisk disk = rvxtest::MakeFlatDisk(dir_, "d", {4, 4});
  DiskLink *link = OpenLink(disk.descriptor);
  ASSERT_NE(link, nullptr);
  // Deferred I/O holds each transfer until poll, one per extent here.
  rvxtest::DeferredIOMgr io;
  chaintest::AdoptAll(ChainOf(link), io);
  std::string buf(8 * 512, '\0');
  IOVector iov;
  IOVEntry entry;
  IOV_InitSingle(&iov, &entry, 0, 8, 512, buf.data(), true);
  Completions c;
  CompletionToken token;
  DiskLib_ProgressInit(&token, &Completions::Fn, &c, iov.numBytes);
  EXPECT_EQ(link->ops->rwv(link, ChainOf(link), &iov, &token, nullptr, true), DISKLIB_ASYNC);
  // Nothing has finished when rwv returns; two transfers are waiting.
  EXPECT_TRUE(c.calls.empty());
  EXPECT_EQ(io.Pending(), 2u);
  // poll finishes the pending transfers and returns true to show it did work. The token then gets
  // one success and the buffer holds the data.
  EXPECT_TRUE(link->ops->poll(link));
  EXPECT_EQ(c.calls, OK{DISKLIB_SUCCESS});
  EXPECT_EQ(buf, Pattern(0, 8));
  // With nothing pending, poll returns false.
  EXPECT_FALSE(link->ops->poll(link));
}

TEST_F(LinkTest, ReencryptingWithoutKeysKeepsAPlainDescriptor) {
  rvxtest::FlatDisk disk = rvxtest::MakeFlatDisk(dir_, "d", {8});
  DiskLink *link = OpenLink(disk.descriptor);
  ASSERT_NE(link, nullptr);
  // With no keys, the descriptor stays text and is not marked changed.
  EXPECT_EQ(link->ops->reencryptDescriptor(link, nullptr), DISKLIB_SUCCESS);
  EXPECT_EQ(link->descriptor->kind, DESCRIPTOR_KIND_TEXT);
  EXPECT_FALSE(link->descriptor->changed);
}

}  // namespace
