// The disk chain: opening with parents and the hints that lead to them,
// routing of pieces by grain state, attach, combine, clone and the
// operations over all links.

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "lib/disklib/diskChain.h"
#include "lib/disklib/test/chainTestUtil.h"
#include "test/support/diskfixture.h"
#include "test/support/logcapture.h"
#include "test/support/testiomgr.h"

namespace {

using chaintest::Completions;
using chaintest::DescriptorValue;
using chaintest::Pattern;
using rvxtest::DescriptorText;
using rvxtest::LogCapture;
using rvxtest::TempDir;
using OK = std::vector<DiskLibError>;

// Grain size, in sectors, of every sparse disk that SparseDisk makes; the sparse tests use
// multiples of it to hit whole grains and parts of grains.
constexpr uint64_t kGrain = 128;  // sectors

// A flat disk of sectors whose sector s holds Pattern(s, seed).
std::string FlatDisk(const TempDir &dir, const std::string &name, uint64_t sectors,
                     const std::string &cid, uint32_t seed = 0,
                     const std::string &parentCID = "ffffffff", const std::string &hint = "") {
  // Writes the data file first, so the descriptor written below names a file that already exists.
  rvxtest::WriteFlatExtentFile(dir, name + "-flat.vmdk", sectors, 0, seed);
  DescriptorText d;
  // The descriptor keeps the default "ffffffff" parent CID unless a parent is given; the
  // root-level disks in these tests carry that value.
  d.CID(cid).ParentCID(parentCID).Extent("RW", sectors, "FLAT", "\"" + name + "-flat.vmdk\" 0");
  // Each disk gets a "<name>.only" key of its own, so a test can tell which link answered a
  // database lookup.
  d.Ddb("adapterType", "ide").Ddb(name + ".only", name);
  // With no hint the descriptor has no parent file name, so nothing below this disk can be found.
  if (!hint.empty()) d.Hint(hint);
  return dir.Write(name + ".vmdk", d.Text());
}

// A new monolithic sparse disk made by the link, given its identity the way
// disk creation does (a metadata-only open and SetInfo). With zeroedGrains
// the header allows grains marked as zeroed (flag 0x4 of the header's flags
// at byte 8), so that zeros written over a parent's data mark the grain
// instead of storing it.
std::string SparseDisk(const TempDir &dir, const std::string &name, uint64_t sectors,
                       uint32_t cid, uint32_t parentCID, const char *hint,
                       bool zeroedGrains = false) {
  std::string path = dir.File(name + ".vmdk");
  ExtentCreateParams e{};
  e.fileName = path.c_str();
  e.access = EXTENT_ACCESS_RW;
  e.length = sectors;
  e.type = EXTENT_TYPE_SPARSE;
  e.sparse.grainSize = kGrain;
  e.sparse.descriptorSize = 20;
  e.sparse.format = 1;
  // One custom link made of the single sparse extent described above; the type is changed to
  // monolithic sparse afterwards through SetInfo.
  DiskLinkCreateParams p{1, DISKLIB_CREATETYPE_CUSTOM, nullptr, nullptr, 1, &e};
  // Validation runs before create, the order disk creation uses, so a refused parameter set fails
  // here rather than inside create.
  EXPECT_EQ(kDiskChainOps.validateCreateParams(&p), DISKLIB_SUCCESS);
  EXPECT_EQ(kDiskChainOps.create(&p, nullptr, nullptr), DISKLIB_SUCCESS);
  DiskChain *chain = nullptr;
  // A metadata-only open is enough to read and rewrite the link's identity without touching its
  // data.
  EXPECT_EQ(kDiskChainOps.open(path.c_str(), DISKLIB_OPEN_METADATA_ONLY, 16, nullptr, &chain),
            DISKLIB_SUCCESS);
  DiskChainInfo *info = nullptr;
  EXPECT_EQ(chain->ops->getInfo(chain, &info), DISKLIB_SUCCESS);
  DiskLinkInfo *l = info->links[0];
  l->createType = DISKLIB_CREATETYPE_MONOLITHIC_SPARSE;
  l->cid = cid;
  l->parentCID = parentCID;
  // The created link may already hold a hint string, so it is freed before being replaced; a null
  // hint leaves the child without a parent name.
  free(l->parentFileNameHint);
  l->parentFileNameHint = hint != nullptr ? strdup(hint) : nullptr;
  // SetInfo writes the new type, CIDs and hint back to the disk; the chain is closed right after
  // so later opens read the updated header.
  EXPECT_EQ(chain->ops->setInfo(chain, info), DISKLIB_SUCCESS);
  chain->ops->freeInfo(info);
  EXPECT_EQ(chain->ops->close(chain), DISKLIB_SUCCESS);
  if (zeroedGrains) {
    // The header is patched in place after close, so the library never sees a header that differs
    // from what it last wrote.
    FILE *f = fopen(path.c_str(), "r+b");
    uint8_t flags = 0;
    EXPECT_EQ(fseek(f, 8, SEEK_SET), 0);
    EXPECT_EQ(fread(&flags, 1, 1, f), 1u);
    flags |= 0x4;
    EXPECT_EQ(fseek(f, 8, SEEK_SET), 0);
    EXPECT_EQ(fwrite(&flags, 1, 1, f), 1u);
    fclose(f);
  }
  return path;
}

// Chains opened through OpenChain are tracked, so one a test leaves open is still closed before
// the library exits.
class ChainTest : public chaintest::StartedLibrary {
 protected:
  void TearDown() override {
    // Closes leftover chains before StartedLibrary::TearDown calls DiskLib_Exit, so no chain
    // outlives the library it was opened from.
    for (DiskChain *c : chains_) c->ops->close(c);
    chains_.clear();
    StartedLibrary::TearDown();
  }

  DiskLibError OpenChain(const std::string &path, DiskLibOpenFlags flags, DiskChain **out) {
    *out = nullptr;
    DiskLibError err = kDiskChainOps.open(path.c_str(), flags, 16, nullptr, out);
    // A chain is tracked whenever one comes back, even with an error code, so it is never leaked.
    if (*out != nullptr) chains_.push_back(*out);
    return err;
  }

  DiskChain *Open(const std::string &path, DiskLibOpenFlags flags = DISKLIB_OPEN_PARENTS) {
    DiskChain *chain = nullptr;
    DiskLibError err = OpenChain(path, flags, &chain);
    EXPECT_EQ(err, DISKLIB_SUCCESS) << DiskLib_Err2Text(err);
    return chain;
  }

  void Close(DiskChain *chain) {
    // Dropped from the list first, so TearDown doesn't close the same chain a second time.
    std::erase(chains_, chain);
    EXPECT_EQ(chain->ops->close(chain), DISKLIB_SUCCESS);
  }

  // A whole request through the chain; the results its token received
  // (after polling the links, for deferred I/O managers).
  std::vector<DiskLibError> RWv(DiskChain *chain, bool read, uint64_t start, std::string *data) {
    IOVector iov;
    IOVEntry entry;
    // One entry covers the whole buffer, so the request starts at start and spans data->size() /
    // 512 sectors.
    IOV_InitSingle(&iov, &entry, start, data->size() / 512, 512, data->data(), read);
    Completions c;
    CompletionToken token;
    // The token is set up for the request's full byte count, so the completion fires only once
    // every byte is accounted for.
    DiskLib_ProgressInit(&token, &Completions::Fn, &c, iov.numBytes);
    // rwv must always hand back DISKLIB_ASYNC; the outcome arrives only through the token's
    // completion.
    EXPECT_EQ(chain->ops->rwv(chain, &iov, &token), DISKLIB_ASYNC);
    // With inline I/O the completion has already run; with a deferred manager this poll is what
    // delivers it.
    chain->ops->poll(chain);
    return c.calls;
  }

  // The child with its parent attached below it, both writable (the way
  // a redo log is committed: the parent opened as a disk of its own).
  DiskChain *OpenForCombine(const std::string &child, const std::string &parent) {
    // Both are opened with no flags: writable, and the child without its parents, so attach
    // supplies the parent.
    DiskChain *top = Open(child, 0);
    DiskChain *below = Open(parent, 0);
    // Either open has already failed an expectation; nullptr lets the caller stop with ASSERT_NE.
    if (top == nullptr || below == nullptr) return nullptr;
    EXPECT_EQ(kDiskChainOps.attach(below, top), DISKLIB_SUCCESS);
    std::erase(chains_, below);  // freed by the attach
    return top;
  }

  std::string ReadAll(DiskChain *chain) {
    // The buffer is filled with 0x55 so that any sector the read doesn't fill is caught by the
    // comparison.
    std::string data(chain->capacity * 512, '\x55');
    EXPECT_EQ(RWv(chain, true, 0, &data), OK{DISKLIB_SUCCESS});
    return data;
  }

  std::vector<DiskChain *> chains_;
};

// ------------------------------------------------------------------ open

TEST_F(ChainTest, OpensTheParentsReadOnlyDownToTheRoot) {
  FlatDisk(dir_, "base", 16, "0000000a");
  FlatDisk(dir_, "mid", 16, "0000000b", 1, "0000000a", "base.vmdk");
  std::string top = FlatDisk(dir_, "top", 16, "0000000c", 2, "0000000b", "mid.vmdk");
  DiskChain *chain = Open(top);
  ASSERT_NE(chain, nullptr);
  EXPECT_EQ(chain->layer, 0u);
  EXPECT_EQ(DiskChain_NumLinks(chain), 3u);
  EXPECT_TRUE(chain->complete);
  EXPECT_EQ(chain->capacity, 16u);
  // Only the top link is writable; the two parents opened through the hints are read-only.
  EXPECT_EQ(chain->top->link->flags & DISKLIB_OPEN_READ_ONLY, 0u);
  EXPECT_NE(chain->top->next->link->flags & DISKLIB_OPEN_READ_ONLY, 0u);
  EXPECT_NE(chain->top->next->next->link->flags & DISKLIB_OPEN_READ_ONLY, 0u);
  // The link with no parent is marked as the root; the top is not.
  EXPECT_TRUE(chain->top->next->next->root);
  EXPECT_FALSE(chain->top->root);

  // The disk database is asked top first; each key comes from the first
  // link that has it.
  char *value = nullptr;
  ASSERT_EQ(chain->ops->dbGet(chain, "base.only", &value, true), DISKLIB_SUCCESS);
  EXPECT_STREQ(value, "base");
  free(value);
  ASSERT_EQ(chain->ops->dbGet(chain, "nowhere", &value, true), DISKLIB_SUCCESS);
  // A key no link has gives success with a null value, not an error.
  EXPECT_EQ(value, nullptr);
  char **keys = chain->ops->dbEnum(chain);
  std::vector<std::string> names;
  for (char **k = keys; *k != nullptr; k++) names.push_back(*k);
  DDB_FreeKeys(keys);
  // Enumeration lists each link's keys, top first, and repeats a key such as adapterType once for
  // every link that holds it.
  EXPECT_EQ(names, (std::vector<std::string>{"top.only", "adapterType", "mid.only", "adapterType",
                                             "base.only", "adapterType"}));
  EXPECT_EQ(chain->ops->dbSet(chain, "k", "v"), DISKLIB_SUCCESS);
  // A set goes only to the top link's descriptor file.
  EXPECT_NE(rvxtest::TempDir::Read(top).find("ddb.k = \"v\""), std::string::npos);

  DiskChainInfo *info = nullptr;
  ASSERT_EQ(chain->ops->getInfo(chain, &info), DISKLIB_SUCCESS);
  ASSERT_EQ(info->count, 3u);
  // links[0] is the top disk, whose CID 0000000c reads back as 0xc; links[2] is the root.
  EXPECT_EQ(info->links[0]->cid, 0xcu);
  EXPECT_EQ(info->links[2]->parentCID, 0xffffffffu);
  chain->ops->freeInfo(info);
}

TEST_F(ChainTest, WithoutParentsTheChainIsPartial) {
  FlatDisk(dir_, "base", 16, "0000000a");
  std::string top = FlatDisk(dir_, "top", 16, "0000000c", 2, "0000000a", "base.vmdk");
  DiskChain *chain = Open(top, 0);
  ASSERT_NE(chain, nullptr);
  EXPECT_EQ(DiskChain_NumLinks(chain), 1u);
  EXPECT_FALSE(chain->complete);
  char *value = nullptr;
  // Without the parents in the chain, a set over the database is refused.
  EXPECT_EQ(chain->ops->dbSet(chain, "k", "v"), DISKLIB_PARTIALCHAIN);
  // With the last argument true the lookup needs the whole chain and is refused; with false below
  // it answers from the open link alone.
  EXPECT_EQ(chain->ops->dbGet(chain, "top.only", &value, true), DISKLIB_PARTIALCHAIN);
  ASSERT_EQ(chain->ops->dbGet(chain, "top.only", &value, false), DISKLIB_SUCCESS);
  EXPECT_STREQ(value, "top");
  free(value);
  // Rekeying also needs every link and is refused on a partial chain.
  EXPECT_EQ(chain->ops->rekey(chain, nullptr, nullptr), DISKLIB_PARTIALCHAIN);
}

TEST_F(ChainTest, ParentHintsLeadOnlyToOtherLocalFiles) {
  struct Case {
    const char *name;
    std::string hint;
    DiskLibError result;
    const char *line;
  } cases[] = {
      {"relative", "sub/base.vmdk", DISKLIB_SUCCESS, nullptr},
      {"backslashes", "sub\\base.vmdk", DISKLIB_SUCCESS, nullptr},
      {"dot-dot", "sub\\..\\sub\\base.vmdk", DISKLIB_SUCCESS, nullptr},
      {"absolute", "@ABS@", DISKLIB_SUCCESS, nullptr},
      {"itself", "c.vmdk", DISKLIB_INVALIDDISK, "points to itself as parent"},
      {"itself, other spelling", ".//sub/../c.vmdk", DISKLIB_INVALIDDISK,
       "points to itself as parent"},
      {"missing", "gone.vmdk", DISKLIB_OPENPARENT, "Failed to open parent"},
      {"device", "/dev/zero", DISKLIB_OPENPARENT, "does not name a local file"},
      {"remote", "disk.vmdk@host:902", DISKLIB_OPENPARENT, "does not name a local file"},
      {"remote with credentials", "authd://disk.vmdk@host:902?user/pw9", DISKLIB_OPENPARENT,
       "authd://disk.vmdk@host:902?***"},
      {"block list", "blklst://lun@host", DISKLIB_OPENPARENT, "does not name a local file"},
      {"too long", std::string(5000, 'x'), DISKLIB_OPENPARENT, nullptr},
  };
  for (const Case &k : cases) {
    SCOPED_TRACE(k.name);
    TempDir dir;
    // Each case gets a fresh temporary directory holding sub/base.vmdk, the parent every relative
    // hint aims at.
    ASSERT_EQ(system(("mkdir " + dir.File("sub")).c_str()), 0);
    rvxtest::WriteFlatExtentFile(dir, "sub/base-flat.vmdk", 8);
    std::string base = dir.Write(
        "sub/base.vmdk",
        DescriptorText().CID("000000aa").Extent("RW", 8, "FLAT", "\"base-flat.vmdk\" 0").Text());
    // "@ABS@" marks the case whose hint is the parent's absolute path, which is known only once
    // the directory exists.
    std::string hint = k.hint == "@ABS@" ? base : k.hint;
    rvxtest::WriteFlatExtentFile(dir, "c-flat.vmdk", 8);
    std::string child = dir.Write("c.vmdk", DescriptorText()
                                               .ParentCID("000000aa")
                                               .Hint(hint)
                                               .Extent("RW", 8, "FLAT", "\"c-flat.vmdk\" 0")
                                               .Text());
    LogCapture log;
    DiskChain *chain = nullptr;
    EXPECT_EQ(OpenChain(child, DISKLIB_OPEN_PARENTS, &chain), k.result);
    if (k.line != nullptr) {
      // The expected text is searched for across all captured log lines; the whole log is printed
      // when it is missing.
      EXPECT_TRUE(log.Contains(k.line)) << ::testing::PrintToString(log.Texts());
    }
    // In every case, the credential part of a remote hint must not appear in the log; the
    // remote-with-credentials case expects the masked form instead.
    EXPECT_FALSE(log.Contains("pw9"));
    if (k.result == DISKLIB_SUCCESS) {
      ASSERT_NE(chain, nullptr);
      // Success means the child and base.vmdk, and nothing more, form a complete chain.
      EXPECT_EQ(DiskChain_NumLinks(chain), 2u);
      EXPECT_TRUE(chain->complete);
      Close(chain);
    } else {
      // A failed open must return no chain, so there is nothing to close.
      EXPECT_EQ(chain, nullptr);
    }
  }
}

// Hints that go round in a circle end with TOOMANYREDO as soon as a disk
// would be opened a second time.
TEST_F(ChainTest, ParentLoopsAreRefused) {
  struct Case {
    const char *name;
    std::vector<std::pair<std::string, std::string>> disks;  // name, hint
  } cases[] = {
      {"two", {{"a", "b.vmdk"}, {"b", "a.vmdk"}}},
      {"three", {{"a", "b.vmdk"}, {"b", "c.vmdk"}, {"c", "a.vmdk"}}},
      {"into the middle", {{"a", "b.vmdk"}, {"b", "c.vmdk"}, {"c", "b.vmdk"}}},
      {"through a link", {{"a", "b.vmdk"}, {"b", "alias.vmdk"}}},
  };
  for (const Case &k : cases) {
    SCOPED_TRACE(k.name);
    TempDir dir;
    // Every disk claims the same CID as its parent's, so only the loop
    // stops the walk.
    for (const auto &[name, hint] : k.disks) {
      rvxtest::WriteFlatExtentFile(dir, name + "-flat.vmdk", 8);
      dir.Write(name + ".vmdk", DescriptorText()
                                    .CID("00000001")
                                    .ParentCID("00000001")
                                    .Hint(hint)
                                    .Extent("RW", 8, "FLAT", "\"" + name + "-flat.vmdk\" 0")
                                    .Text());
    }
    // The alias link to a.vmdk is made in every case, but only "through a link" has a hint that
    // uses it; the loop is still found because the alias leads to a file already open.
    ASSERT_EQ(system(("ln -s a.vmdk " + dir.File("alias.vmdk")).c_str()), 0);
    LogCapture log;
    DiskChain *chain = nullptr;
    // Every case is expected to end with TOOMANYREDO and no chain, whichever disk repeats first.
    EXPECT_EQ(OpenChain(dir.File("a.vmdk"), DISKLIB_OPEN_PARENTS, &chain), DISKLIB_TOOMANYREDO);
    EXPECT_EQ(chain, nullptr);
    EXPECT_TRUE(log.Contains("the parent chain leads back to"));
  }
}

TEST_F(ChainTest, ParentsMustMatchTheirChildren) {
  struct Case {
    const char *name;
    uint64_t parentSectors;
    const char *childParentCID;
  } cases[] = {{"content ID", 16, "0000000b"}, {"capacity", 32, "0000000a"}};
  for (const Case &k : cases) {
    SCOPED_TRACE(k.name);
    TempDir dir;
    FlatDisk(dir, "base", k.parentSectors, "0000000a");
    std::string top = FlatDisk(dir, "top", 16, "0000000c", 2, k.childParentCID, "base.vmdk");
    DiskChain *chain = nullptr;
    EXPECT_EQ(OpenChain(top, DISKLIB_OPEN_PARENTS, &chain), DISKLIB_CID_MISMATCH);
    EXPECT_EQ(chain, nullptr);
  }
}

// --------------------------------------------------------------- routing

TEST_F(ChainTest, PiecesAreRoutedByTheirGrainState) {
  FlatDisk(dir_, "base", 8, "0000000a", 1);
  std::string top = FlatDisk(dir_, "top", 8, "0000000c", 2, "0000000a", "base.vmdk");
  // The root disk has no parent, so its unallocated sectors have nowhere to be read from but
  // zeros.
  std::string root = FlatDisk(dir_, "root", 8, "0000000d", 3);
  struct Case {
    const char *name;
    const std::string *disk;
    DiskLibOpenFlags flags;
    ExtentGrainState state;
    bool read;
    bool zeros;             // the data written is all zero
    const char *expect;     // read: "parent", "zeros", "refused"; write: "written", "nothing"
  } cases[] = {
      {"read, in the link", &top, DISKLIB_OPEN_PARENTS, EXTENT_GRAIN_ALLOCATED, true, false, "own"},
      {"read, from the parent", &top, DISKLIB_OPEN_PARENTS, EXTENT_GRAIN_UNALLOCATED, true, false,
       "parent"},
      {"read, root", &root, 0, EXTENT_GRAIN_UNALLOCATED, true, false, "zeros"},
      {"read, parent not open", &top, 0, EXTENT_GRAIN_UNALLOCATED, true, false, "refused"},
      {"read, zeroed grain", &top, DISKLIB_OPEN_PARENTS, EXTENT_GRAIN_ZEROED, true, false, "zeros"},
      {"zeros over a root", &root, 0, EXTENT_GRAIN_UNALLOCATED, false, true, "nothing"},
      {"zeros over a parent", &top, DISKLIB_OPEN_PARENTS, EXTENT_GRAIN_UNALLOCATED, false, true,
       "written"},
      {"zeros, parent not open", &top, 0, EXTENT_GRAIN_UNALLOCATED, false, true, "written"},
      {"zeros on a zeroed grain", &top, DISKLIB_OPEN_PARENTS, EXTENT_GRAIN_ZEROED, false, true,
       "nothing"},
      {"data on a zeroed grain", &top, DISKLIB_OPEN_PARENTS, EXTENT_GRAIN_ZEROED, false, false,
       "written"},
      {"data over a root", &root, 0, EXTENT_GRAIN_UNALLOCATED, false, false, "written"},
  };
  for (const Case &k : cases) {
    SCOPED_TRACE(k.name);
    DiskChain *chain = Open(*k.disk, k.flags);
    ASSERT_NE(chain, nullptr);
    rvxtest::CountingIOMgr io;
    // The counting manager takes over the flat extents' handles, so the writes a piece issues can
    // be counted.
    chaintest::AdoptAll(chain, io);
    DiskLink *link = chain->top->link;
    std::string buf = k.read ? std::string(1024, '\x55')
                             : (k.zeros ? std::string(1024, '\0') : Pattern(2, 2, 9));
    IOVector *piece = IOV_Allocate(1);
    piece->read = k.read;
    piece->startSector = 2;
    piece->numSectors = 2;
    piece->numBytes = 1024;
    piece->entries[0] = {buf.data(), 1024};
    Completions c;
    CompletionToken token;
    DiskLib_ProgressInit(&token, &Completions::Fn, &c, 1024);
    // The grain state is passed in from the case, not taken from the flat extent, so every state
    // can be tried on a plain flat link; the piece covers sectors 2 and 3.
    EXPECT_EQ(DiskChain_DoPiece(chain, link, link->extents->extent, piece, &token, k.state,
                                nullptr),
              DISKLIB_ASYNC);
    std::string what = k.expect;
    if (what == "refused") {
      // Only the parent could answer, and it is not open.
      EXPECT_EQ(c.calls, OK{DISKLIB_PARTIALCHAIN});
      // A refused read leaves the buffer as it was: the 0x55 fill stays.
      EXPECT_EQ(buf, std::string(1024, '\x55'));
      Close(chain);
      continue;
    }
    EXPECT_EQ(c.calls, OK{DISKLIB_SUCCESS});
    // Top holds seed 2 and root seed 3; a read of the link's own data must match its seed.
    uint32_t seed = k.disk == &top ? 2 : 3;
    // "own" is the case whose sectors the link itself holds, so the link's own pattern comes back.
    if (what == "own") {
      EXPECT_EQ(buf, Pattern(2, 2, seed));
    }
    if (what == "parent") {
      EXPECT_EQ(buf, Pattern(2, 2, 1));
    }
    if (what == "zeros") {
      EXPECT_EQ(buf, std::string(1024, '\0'));
    }
    if (what == "written") {
      // Exactly one write reached the link's file; the read through the chain below checks what it
      // holds.
      EXPECT_EQ(io.Counts().writes, 1u);
      std::string got(1024, '\x55');
      ASSERT_EQ(RWv(chain, true, 2, &got), OK{DISKLIB_SUCCESS});
      EXPECT_EQ(got, k.zeros ? std::string(1024, '\0') : Pattern(2, 2, 9));
    }
    if (what == "nothing") {
      // No write at all: the zeros are already what the grain reads as, so nothing is sent to the
      // file.
      EXPECT_EQ(io.Counts().writes, 0u);
    }
    Close(chain);
  }
}

// A child over a parent: what the child doesn't hold comes from the parent,
// grains it zeroed read as zeros, and zeros written over the parent's data
// are kept by the child.
TEST_F(ChainTest, SparseChildReadsThroughToItsParent) {
  FlatDisk(dir_, "base", 512, "0000000a", 1);
  std::string child = SparseDisk(dir_, "child", 512, 0x1c, 0xa, "base.vmdk");
  DiskChain *chain = Open(child);
  ASSERT_NE(chain, nullptr);
  ASSERT_EQ(DiskChain_NumLinks(chain), 2u);
  EXPECT_EQ(ReadAll(chain), Pattern(0, 512, 1));
  // Ten sectors from sector 130 lie inside grain 1 (sectors 128 to 255), so the rest of that grain
  // has to come from the parent.
  std::string data = Pattern(130, 10, 5);
  ASSERT_EQ(RWv(chain, false, 130, &data), OK{DISKLIB_SUCCESS});
  std::string zeros(kGrain * 512, '\0');
  // A full grain of zeros over grain 2 (sectors 256 to 383), where the parent holds data.
  ASSERT_EQ(RWv(chain, false, 2 * kGrain, &zeros), OK{DISKLIB_SUCCESS});
  std::string expect = Pattern(0, 512, 1);
  expect.replace(130 * 512, data.size(), data);
  expect.replace(2 * kGrain * 512, zeros.size(), zeros);
  EXPECT_EQ(ReadAll(chain), expect);
  Close(chain);
  // The parent's data file is unchanged: every write went to the child.
  EXPECT_EQ(rvxtest::TempDir::Read(dir_.File("base-flat.vmdk")), Pattern(0, 512, 1));
  chain = Open(child);
  // After reopening, the same content reads back, so the child kept both writes on disk; TearDown
  // closes this chain.
  EXPECT_EQ(ReadAll(chain), expect);
}

// A child opened without its parents (as a redo-log commit does before it
// attaches the parent) can't tell what its unallocated sectors hold: reads
// of them and writes that would fill the rest of a new grain fail, where
// zeros once came back with success and a one-sector write buried the
// parent's data under a grain of zeros.
TEST_F(ChainTest, ChildWithoutItsParentRefusesWhatOnlyTheParentKnows) {
  FlatDisk(dir_, "base", 512, "0000000a", 1);
  std::string child = SparseDisk(dir_, "child", 512, 0x1c, 0xa, "base.vmdk");
  DiskChain *chain = Open(child, 0);
  ASSERT_NE(chain, nullptr);
  ASSERT_FALSE(chain->complete);
  LogCapture log;
  std::string one = Pattern(1, 1, 7);
  // Sector 1 lies in grain 0, whose other sectors are unknown without the parent, so the write is
  // refused.
  EXPECT_EQ(RWv(chain, false, 1, &one), OK{DISKLIB_PARTIALCHAIN});
  EXPECT_TRUE(log.Contains("lie in a parent that is not open"));
  std::string sector(512, '\x55');
  EXPECT_EQ(RWv(chain, true, 0, &sector), OK{DISKLIB_PARTIALCHAIN});
  // Whole grains need nothing from the parent; what they hold reads back.
  std::string grain = Pattern(kGrain, kGrain, 9);
  // Grain 1 is written whole (sectors 128 to 255), so none of its sectors need the parent.
  ASSERT_EQ(RWv(chain, false, kGrain, &grain), OK{DISKLIB_SUCCESS});
  std::string back(kGrain * 512, '\x55');
  ASSERT_EQ(RWv(chain, true, kGrain, &back), OK{DISKLIB_SUCCESS});
  EXPECT_EQ(back, grain);
  // Once the parent is attached, everything reads, the parent's data
  // around the refused sector included.
  DiskChain *base = Open(dir_.File("base.vmdk"), 0);
  ASSERT_EQ(kDiskChainOps.attach(base, chain), DISKLIB_SUCCESS);
  // The attach took over and freed base, so it must not be closed again in TearDown.
  std::erase(chains_, base);
  std::string expect = Pattern(0, 512, 1);
  expect.replace(kGrain * 512, grain.size(), grain);
  // Sector 1 reads the parent's data, which shows the refused write left nothing in grain 0.
  EXPECT_EQ(ReadAll(chain), expect);
}

// Extent names are judged by where they really lead: a symbolic link beside
// the descriptor must not lead an open out of the disk's real folder,
// unless the caller allows extents anywhere.
TEST_F(ChainTest, ExtentsDoNotFollowLinksOutOfTheDisksFolder) {
  TempDir outside;
  std::string victim = outside.Write("victim", std::string(16 * 512, 'v'));
  ASSERT_EQ(mkdir(dir_.File("vm").c_str(), 0700), 0);
  ASSERT_EQ(mkdir(dir_.File("vm/sub").c_str(), 0700), 0);
  struct Case {
    const char *what;
    const char *extent;  // the name in the descriptor
    std::string target;  // what the link at that name leads to ("": a file)
    bool refused;
  };
  const Case cases[] = {
      {"link to a file outside", "a-flat.vmdk", victim, true},
      {"link through a folder outside", "out/victim", outside.path(), true},
      {"link that leads nowhere", "a-flat.vmdk", outside.File("missing"), true},
      {"link to a file beside it", "a-flat.vmdk", dir_.File("vm/sub/real"), false},
      {"plain file", "a-flat.vmdk", "", false},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    // The real file beside the descriptor is rewritten in every case, so each case starts from the
    // same data.
    rvxtest::WriteFlatExtentFile(dir_, "vm/sub/real", 16, 0, 3);
    std::string name = dir_.File("vm/") + c.extent;
    // For "out/victim" the link is the folder vm/out, leading outside, and the extent name passes
    // through it; otherwise the link sits at the extent's own name.
    std::string linkAt = std::string(c.extent) == "out/victim" ? dir_.File("vm/out") : name;
    if (c.target.empty()) {
      rvxtest::WriteFlatExtentFile(dir_, "vm/a-flat.vmdk", 16, 0, 3);
    } else {
      ASSERT_EQ(symlink(c.target.c_str(), linkAt.c_str()), 0);
    }
    DescriptorText d;
    d.CID("0000000a").ParentCID("ffffffff").Extent("RW", 16, "FLAT",
                                                   std::string("\"") + c.extent + "\" 0");
    d.Ddb("adapterType", "ide");
    std::string disk = dir_.Write("vm/a.vmdk", d.Text());
    // The disk's own folder reached through a link is its real folder still.
    std::string viaLink = dir_.File("vmlink");
    // Removes the folder link left by an earlier case so that symlink can make it again.
    unlink(viaLink.c_str());
    ASSERT_EQ(symlink(dir_.File("vm").c_str(), viaLink.c_str()), 0);
    // Each case is tried writable and read-only, by the real path and through the folder link, so
    // neither the access mode nor the path spelling changes the verdict.
    for (DiskLibOpenFlags flags : {DiskLibOpenFlags{0}, DiskLibOpenFlags{DISKLIB_OPEN_READ_ONLY}}) {
      for (const std::string &path : {disk, viaLink + "/a.vmdk"}) {
        DiskChain *chain = nullptr;
        DiskLibError err = OpenChain(path, flags, &chain);
        if (c.refused) {
          // Only the code part of the error is compared, since a refused open may carry more than
          // the bare code.
          EXPECT_EQ(DiskLib_ErrCode(err), DISKLIB_PERMISSIONS) << path << " " << flags;
        } else {
          EXPECT_EQ(err, DISKLIB_SUCCESS) << path << " " << flags;
        }
        if (chain != nullptr) Close(chain);
      }
    }
    // Only the first case also checks the opt-in path, since only it has a file outside that can
    // be written.
    if (c.refused && std::string(c.what) == "link to a file outside") {
      // The caller may allow it; then the write goes where the link leads.
      DiskChain *chain = nullptr;
      ASSERT_EQ(OpenChain(disk, DISKLIB_OPEN_ANY_EXTENT_PATH, &chain), DISKLIB_SUCCESS);
      std::string data = Pattern(0, 1, 4);
      EXPECT_EQ(RWv(chain, false, 0, &data), OK{DISKLIB_SUCCESS});
      Close(chain);
      // The first sector of the file outside now holds the written pattern.
      EXPECT_EQ(TempDir::Read(victim).substr(0, 512), data);
    }
    // Removes the link, or the plain file in the last case, so the next case can put its own at
    // that name.
    unlink(linkAt.c_str());
  }
  // Everything past sector 0 is still 'v', so no refused open in any case wrote to the file
  // outside.
  EXPECT_EQ(TempDir::Read(victim).substr(512), std::string(15 * 512, 'v'));
}

// ---------------------------------------------------------------- attach

TEST_F(ChainTest, AttachHangsAParentChainBelowAChild) {
  std::string base = FlatDisk(dir_, "base", 16, "0000000a", 1);
  std::string top = FlatDisk(dir_, "top", 16, "0000000c", 2, "0000000a", "base.vmdk");
  DiskChain *child = Open(top, 0);
  DiskChain *parent = Open(base, 0);
  ASSERT_TRUE(child != nullptr && parent != nullptr);
  EXPECT_FALSE(child->complete);
  ASSERT_EQ(kDiskChainOps.attach(parent, child), DISKLIB_SUCCESS);
  std::erase(chains_, parent);  // freed by the attach
  EXPECT_EQ(DiskChain_NumLinks(child), 2u);
  EXPECT_TRUE(child->complete);
  // The parent came in writable, as it was opened.
  EXPECT_EQ(child->top->next->link->flags & DISKLIB_OPEN_READ_ONLY, 0u);

  // This disk's CID 0000000e is not the 0000000a the child names as its parent, so the attach is
  // refused; it stays tracked and is closed in TearDown.
  DiskChain *other = Open(FlatDisk(dir_, "other", 16, "0000000e"), 0);
  LogCapture log;
  EXPECT_EQ(kDiskChainOps.attach(other, child), DISKLIB_CID_MISMATCH);
  EXPECT_TRUE(log.Contains("failed to attach"));
}

// --------------------------------------------------------------- combine

struct ProgressStop {
  int calls = 0;
  int stopAt = 0;  // 0: never
  static bool Fn(void *data, uint64_t, uint64_t) {
    auto *p = static_cast<ProgressStop *>(data);
    // Returns false only on the stopAt-th call, which stops the work; stopAt 2 gives true on call
    // 1 and false on call 2. With stopAt 0 it never returns false, since the count starts at 1.
    return ++p->calls != p->stopAt;
  }
};

TEST_F(ChainTest, CombineRefusesRangesOutsideTheChain) {
  FlatDisk(dir_, "base", 16, "0000000a");
  std::string top = FlatDisk(dir_, "top", 16, "0000000c", 2, "0000000a", "base.vmdk");
  DiskChain *chain = Open(top);
  ASSERT_NE(chain, nullptr);
  struct Case {
    uint32_t first, count;
  } cases[] = {{0, 0}, {0, 1}, {1, 1}, {0, 3}, {1, 2}, {2, 2}, {5, 2}, {1, UINT32_MAX}};
  for (const Case &k : cases) {
    Completions c;
    EXPECT_EQ(chain->ops->combine(chain, k.first, k.count, nullptr, nullptr, nullptr,
                                  &Completions::Fn, &c),
              DISKLIB_INVAL)
        << k.first << "," << k.count;
    // The refusal is synchronous: the completion callback is never called.
    EXPECT_TRUE(c.calls.empty());
  }
}

// The parent opened as a disk of its own is writable; attached below the
// child it takes the child's data, keys and CID.
TEST_F(ChainTest, CombineFoldsTheChildIntoItsParent) {
  for (bool deferred : {false, true}) {
    SCOPED_TRACE(deferred ? "deferred I/O" : "inline I/O");
    TempDir dir;
    std::string base = FlatDisk(dir, "base", 300, "0000000a", 1);
    std::string top = FlatDisk(dir, "top", 300, "0000000c", 2, "0000000a", "base.vmdk");
    DiskChain *child = OpenForCombine(top, base);
    ASSERT_NE(child, nullptr);
    rvxtest::DeferredIOMgr io(rvxtest::DeferredIOMgr::Order::kShuffled, 3);
    // Inline runs keep the library's own I/O; deferred runs route the flat extents' I/O through
    // the shuffled manager, so completions come only when polled.
    if (deferred) chaintest::AdoptAll(child, io);
    Completions c;
    ProgressStop progress;
    EXPECT_EQ(child->ops->combine(child, 0, 2, nullptr, &ProgressStop::Fn, &progress,
                                  &Completions::Fn, &c),
              DISKLIB_ASYNC);
    if (deferred) {
      // Under deferred I/O nothing may complete before the poll.
      EXPECT_TRUE(c.calls.empty());
      child->ops->poll(child);
    }
    EXPECT_EQ(c.calls, OK{DISKLIB_SUCCESS});
    EXPECT_GT(progress.calls, 0);
    Close(child);
    // The parent's data file now holds the child's pattern, seed 2, over all 300 sectors.
    EXPECT_EQ(rvxtest::TempDir::Read(dir.File("base-flat.vmdk")), Pattern(0, 300, 2));
    // The parent took the child's CID, so the combined disk carries the identity of the former
    // top.
    EXPECT_EQ(DescriptorValue(base, "CID"), "0000000c");
    EXPECT_NE(rvxtest::TempDir::Read(base).find("ddb.top.only = \"top\""), std::string::npos);
    EXPECT_NE(rvxtest::TempDir::Read(base).find("ddb.base.only = \"base\""), std::string::npos);
  }
}

TEST_F(ChainTest, CombineIntoAReadOnlyParentFails) {
  rvxtest::WriteFlatExtentFile(dir_, "base-flat.vmdk", 16);
  dir_.Write("base.vmdk",
             DescriptorText().CID("0000000a").Extent("RW", 16, "FLAT", "\"base-flat.vmdk\" 0").Text());
  rvxtest::WriteFlatExtentFile(dir_, "top-flat.vmdk", 16, 0, 2);
  std::string top = dir_.Write("top.vmdk", DescriptorText()
                                               .ParentCID("0000000a")
                                               .Hint("base.vmdk")
                                               .Extent("RW", 16, "FLAT", "\"top-flat.vmdk\" 0")
                                               .Text());
  // Opened with its parents, the base comes in read-only, which is the case combine must refuse.
  DiskChain *chain = Open(top);  // the parent is read-only
  ASSERT_NE(chain, nullptr);
  LogCapture log;
  Completions c;
  EXPECT_EQ(chain->ops->combine(chain, 0, 2, nullptr, nullptr, nullptr, &Completions::Fn, &c),
            DISKLIB_ASYNC);
  // combine still returns ASYNC; the refusal arrives through the completion as RDONLY.
  EXPECT_EQ(c.calls, OK{DISKLIB_RDONLY});
  EXPECT_TRUE(log.Contains("destination link is opened read only."));
  // The base's data is untouched.
  EXPECT_EQ(rvxtest::TempDir::Read(dir_.File("base-flat.vmdk")), Pattern(0, 16));
}

// Grains that the child zeroed must read as zeros in the combined disk,
// whatever the parent held there.
TEST_F(ChainTest, CombineCarriesZeroedGrainsDown) {
  std::string base = FlatDisk(dir_, "base", 512, "0000000a", 1);
  std::string child = SparseDisk(dir_, "child", 512, 0x1c, 0xa, "base.vmdk", true);
  // Size of the new sparse file before any grain is written, the yardstick for the "did not grow"
  // check below.
  const int64_t emptySize = static_cast<int64_t>(rvxtest::TempDir::Read(child).size());
  {
    DiskChain *chain = Open(child);
    std::string zeros(kGrain * 512, '\0');
    ASSERT_EQ(RWv(chain, false, kGrain, &zeros), OK{DISKLIB_SUCCESS});
    // Marked, not stored: the file did not grow.
    EXPECT_EQ(static_cast<int64_t>(rvxtest::TempDir::Read(child).size()), emptySize);
    std::string data = Pattern(3 * kGrain, 4, 7);
    // Four sectors in grain 3 (from sector 384) store real data, so the combine carries both a
    // marked grain and a stored one.
    ASSERT_EQ(RWv(chain, false, 3 * kGrain, &data), OK{DISKLIB_SUCCESS});
    Close(chain);
  }
  DiskChain *top = OpenForCombine(child, base);
  ASSERT_NE(top, nullptr);
  // Read through the attached chain before combining, so the same expectation checks the chain and
  // the merged parent.
  std::string before = ReadAll(top);
  Completions c;
  EXPECT_EQ(top->ops->combine(top, 0, 2, nullptr, nullptr, nullptr, &Completions::Fn, &c),
            DISKLIB_ASYNC);
  EXPECT_EQ(c.calls, OK{DISKLIB_SUCCESS});
  Close(top);
  std::string expect = Pattern(0, 512, 1);
  // Grain 1 reads as zeros even though the parent's data is there, because the child marked it
  // zeroed.
  expect.replace(kGrain * 512, kGrain * 512, std::string(kGrain * 512, '\0'));
  expect.replace(3 * kGrain * 512, 4 * 512, Pattern(3 * kGrain, 4, 7));
  EXPECT_EQ(before, expect);
  EXPECT_EQ(rvxtest::TempDir::Read(dir_.File("base-flat.vmdk")), expect);
}

TEST_F(ChainTest, CancelledCombineEndsCancelled) {
  // 1024 sectors give enough progress steps for the stop at the second call to land mid-way.
  std::string base = FlatDisk(dir_, "base", 1024, "0000000a", 1);
  std::string top = FlatDisk(dir_, "top", 1024, "0000000c", 2, "0000000a", "base.vmdk");
  DiskChain *child = OpenForCombine(top, base);
  ASSERT_NE(child, nullptr);
  Completions c;
  ProgressStop progress{0, 2};
  EXPECT_EQ(child->ops->combine(child, 0, 2, nullptr, &ProgressStop::Fn, &progress,
                                &Completions::Fn, &c),
            DISKLIB_ASYNC);
  EXPECT_EQ(c.calls, OK{DISKLIB_CANCELLED});
  // Progress is asked no more after the stop: exactly two calls.
  EXPECT_EQ(progress.calls, 2);
}

// ------------------------------------------------------------------ clone

TEST_F(ChainTest, CloneCopiesTheWholeChain) {
  FlatDisk(dir_, "base", 512, "0000000a", 1);
  std::string child = SparseDisk(dir_, "child", 512, 0x1c, 0xa, "base.vmdk");
  DiskChain *source = Open(child);
  std::string data = Pattern(200, 3, 4);
  ASSERT_EQ(RWv(source, false, 200, &data), OK{DISKLIB_SUCCESS});
  std::string zeros(kGrain * 512, '\0');
  // A grain of zeros over grain 0, where the parent holds data, so the clone must carry zeros the
  // parent doesn't have.
  ASSERT_EQ(RWv(source, false, 0, &zeros), OK{DISKLIB_SUCCESS});
  // The expected image is what the whole chain reads as, parent data and child writes together.
  std::string expect = ReadAll(source);

  for (bool deferred : {false, true}) {
    SCOPED_TRACE(deferred ? "deferred" : "inline");
    TempDir dir;
    // Seed 8 differs from the source, so any sector the clone fails to copy shows in the
    // comparison.
    DiskChain *dest = Open(FlatDisk(dir, "dest", 512, "0000000f", 8), 0);
    rvxtest::DeferredIOMgr io;
    if (deferred) chaintest::AdoptAll(dest, io);
    Completions c;
    EXPECT_EQ(source->ops->clone(source, dest, nullptr, nullptr, &Completions::Fn, &c),
              DISKLIB_ASYNC);
    // Polling the destination delivers the deferred writes; with inline I/O the clone has already
    // finished.
    dest->ops->poll(dest);
    EXPECT_EQ(c.calls, OK{DISKLIB_SUCCESS});
    EXPECT_EQ(ReadAll(dest), expect);
    // Only the destination is closed per pass; the source serves both passes and is closed in
    // TearDown.
    Close(dest);
  }
}

TEST_F(ChainTest, CancelledCloneEndsCancelled) {
  DiskChain *source = Open(FlatDisk(dir_, "src", 2048, "0000000a", 1), 0);
  DiskChain *dest = Open(FlatDisk(dir_, "dst", 2048, "0000000b", 2), 0);
  Completions c;
  ProgressStop progress{0, 3};
  EXPECT_EQ(source->ops->clone(source, dest, &ProgressStop::Fn, &progress, &Completions::Fn, &c),
            DISKLIB_ASYNC);
  // Cancelled on the third progress call, so the completion reports CANCELLED.
  EXPECT_EQ(c.calls, OK{DISKLIB_CANCELLED});
}

// ------------------------------------------------------------ over links

TEST_F(ChainTest, OperationsOverAllLinks) {
  FlatDisk(dir_, "base", 16, "0000000a", 1);
  std::string top = FlatDisk(dir_, "top", 16, "0000000c", 2, "0000000a", "base.vmdk");
  DiskChain *chain = Open(top);
  ASSERT_NE(chain, nullptr);
  uint32_t percent = 99;
  EXPECT_EQ(chain->ops->fragmentation(chain, &percent), DISKLIB_SUCCESS);
  EXPECT_EQ(percent, 0u);
  uint64_t count = 99;
  // Links 0 to 1 hold only flat extents, and the count of allocated units over them comes back as
  // 0.
  EXPECT_EQ(chain->ops->countAllocated(chain, 0, 2, 128, nullptr, &count), DISKLIB_SUCCESS);
  EXPECT_EQ(count, 0u);
  // A range starting at link 1 with count 2 runs past the chain's two links.
  EXPECT_EQ(chain->ops->countAllocated(chain, 1, 2, 128, nullptr, &count), DISKLIB_INVAL);
  DiskChainCheckResult *results = nullptr;
  EXPECT_EQ(chain->ops->check(chain, nullptr, &results), DISKLIB_SUCCESS);
  // A check that finds nothing leaves the results null.
  EXPECT_EQ(results, nullptr);
  EXPECT_EQ(chain->ops->setIoMode(chain, 2), DISKLIB_SUCCESS);
  chain->ops->ioModeDone(chain);
  EXPECT_FALSE(chain->ops->poll(chain));
  Completions c;
  EXPECT_EQ(chain->ops->defragment(chain, nullptr, nullptr, &Completions::Fn, &c), DISKLIB_ASYNC);
  EXPECT_EQ(c.calls, OK{DISKLIB_SUCCESS});
  EXPECT_EQ(chain->ops->rekey(chain, nullptr, nullptr), DISKLIB_NOTENCRYPTED);
  EXPECT_EQ(chain->ops->reencryptDescriptor(chain, nullptr), DISKLIB_SUCCESS);

  DiskChain *readOnly = Open(top, DISKLIB_OPEN_PARENTS | DISKLIB_OPEN_READ_ONLY);
  // A chain opened read-only refuses defragment synchronously, without going async.
  EXPECT_EQ(readOnly->ops->defragment(readOnly, nullptr, nullptr, &Completions::Fn, &c),
            DISKLIB_RDONLY);
}

}  // namespace
