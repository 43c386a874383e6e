// The "vpcFlat" and "vpcSparse" extents over VHD files built byte by byte:
// open and its refusals, information, geometry, how requests are cut at
// block boundaries, sector bitmaps, and the refusal of every write.

#include <gtest/gtest.h>

#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "lib/aiomgr/aiomgr.h"
#include "lib/disklib/diskLibFrame.h"
#include "lib/disklib/diskLibFrameInt.h"
#include "lib/disklib/extent.h"
#include "lib/disklib/extentRegistry.h"
#include "lib/disklib/linkInt.h"
#include "lib/disklib/test/chainTestUtil.h"
#include "lib/disklib/test/extentTestUtil.h"
#include "lib/disklib/test/vhdTestUtil.h"
#include "lib/disklib/vhdExtent.h"
#include "lib/disklib/vhdFormat.h"
#include "test/support/diskfixture.h"
#include "test/support/faultyio.h"
#include "test/support/logcapture.h"
#include "test/support/tempdir.h"
#include "test/support/testiomgr.h"

namespace {

using disklibtest::Completions;
using rvxtest::TempDir;
using vhdtest::Block;
using vhdtest::Dynamic;
using vhdtest::Pattern;

// Block boundaries fall on multiples of this count, so sector 4096 is the first sector of block 1
// and sector 8192 the first of block 2.
constexpr uint32_t kSpb = 4096;  // sectors of a 2 MiB block

// Every extent in these tests is opened, read and closed through the operation table that the
// registry gives for its type.
const ExtentOps &Ops(ExtentType type) { return *ExtentRegistry_Ops(type); }

// What an extent handed back to the chain.
struct HandedPiece {
  // First sector of the piece within the disk.
  uint64_t start;
  uint64_t sectors;
  // What the extent reported for this piece: allocated pieces are read from the file, unallocated
  // ones are zero-filled.
  ExtentGrainState state;
};

// A link that plays the chain: allocated pieces go down again to the
// extent's IO, unallocated ones read as zeros (a disk without parent).
class LoopLink {
 public:
  // Each test builds a fresh fixture and so a fresh link; clearing the shared record here makes
  // every test start with no pieces recorded.
  LoopLink() {
    ops_.name = "loop";
    ops_.pieceToChain = &LoopLink::PieceToChain;
    link_.layer = 1;
    link_.ops = &ops_;
    Handed().clear();
  }
  DiskLink *link() { return &link_; }
  // The record is static because PieceToChain is a plain function pointer in the ops table, and it
  // ignores the link it is given; every LoopLink therefore shares one record.
  static std::vector<HandedPiece> &Handed() {
    static std::vector<HandedPiece> handed;
    return handed;
  }

 private:
  // Plays the chain's part for each piece the extent cuts off: it records the piece, sends
  // allocated ones back to the extent's own IO and zero-fills the rest. It then frees the piece
  // and reports the work as asynchronous.
  static DiskLibError PieceToChain(DiskLink *, DiskChain *chain, Extent *extent, IOVector *piece,
                                   CompletionToken *token, ExtentGrainState state,
                                   const DiskChainPieceHandler *) {
    Handed().push_back({piece->startSector, piece->numSectors, state});
    if (state == EXTENT_GRAIN_ALLOCATED) {
      extent->ops->io(extent, chain, piece, token);
    } else {
      for (uint32_t i = 0; i < piece->numEntries; i++) {
        memset(piece->entries[i].base, 0, piece->entries[i].length);
      }
      // The zero-filled bytes count toward the token's total, which Request set to the whole
      // request's byte count, so the request completes only when every piece has reported.
      DiskLib_Progress(token, piece->numBytes, DISKLIB_SUCCESS);
    }
    IOV_Free(piece);
    return DISKLIB_ASYNC;
  }

  // Zero-initialised, so any operation not set here stays null.
  DiskLinkOps ops_ = {};
  // Layer 1 and the ops pointer are filled in by the constructor.
  DiskLink link_ = {};
};

class VhdExtentTest : public ::testing::Test {
 protected:
  disklibtest::IOManagers managers_;
  // Files are written here, and its path is passed to open as the descriptor's folder, against
  // which quoted names are resolved.
  TempDir dir_;

  // The text is what a descriptor line would carry after the type, normally a quoted file name.
  // Access is always read-only, whatever flags are passed.
  DiskLibError Open(ExtentType type, const std::string &text, Extent **out,
                    DiskLibOpenFlags flags = DISKLIB_OPEN_BUFFERED | DISKLIB_OPEN_READ_ONLY) {
    *out = nullptr;
    return Ops(type).open(flags, EXTENT_ACCESS_RDONLY, text.c_str(), dir_.path().c_str(), 0, 0,
                          nullptr, out);
  }

  // Returns null when open fails. The failure is recorded as a non-fatal expectation, so callers
  // still assert on the pointer before using it.
  Extent *OpenFile(ExtentType type, const std::string &name, const std::string &contents) {
    dir_.Write(name, contents);
    Extent *e = nullptr;
    EXPECT_EQ(Open(type, "\"" + name + "\"", &e), DISKLIB_SUCCESS);
    return e;
  }

  // A request through the extent's RWv (and IO, through the loop link),
  // into entries of entryBytes each; the token's result.
  DiskLibError Request(Extent *e, bool read, uint64_t start, std::string *data,
                       uint32_t entryBytes = 0) {
    // Zero means one entry covering the whole buffer.
    if (entryBytes == 0) entryBytes = static_cast<uint32_t>(data->size());
    std::vector<IOVEntry> entries;
    // The buffer is cut into entries of entryBytes, with a shorter last one. For example, 20
    // sectors (10240 bytes) in entries of 1000 bytes give ten entries of 1000 bytes and one of
    // 240, so entry edges fall inside sectors.
    for (size_t at = 0; at < data->size(); at += entryBytes) {
      entries.push_back({data->data() + at,
                         static_cast<uint32_t>(std::min<size_t>(entryBytes, data->size() - at))});
    }
    IOVector *piece = IOV_Allocate(static_cast<uint32_t>(entries.size()));
    // The allocated vector's own entry storage is saved before the aggregate assignment below
    // overwrites every field, so that its entries pointer still points at that storage.
    IOVEntry *inlineEntries = piece->entries;
    memcpy(inlineEntries, entries.data(), entries.size() * sizeof(IOVEntry));
    *piece = {read, start, data->size() / 512, data->size(),
              static_cast<uint32_t>(entries.size()), inlineEntries, nullptr};
    Completions c;
    CompletionToken token;
    // The token expects every byte of the request, so it completes once, after all pieces have
    // reported their bytes.
    DiskLib_ProgressInit(&token, &Completions::Fn, &c, piece->numBytes);
    // The completion must already have arrived when rwv returns, because the count is checked
    // straight after. That holds with the fixture's default managers but not with the deferred
    // manager used further down.
    EXPECT_EQ(e->ops->rwv(e, link_.link(), nullptr, piece, &token, nullptr), DISKLIB_ASYNC);
    // Request keeps ownership of its own vector; the pieces handed to the loop link are freed
    // there.
    IOV_Free(piece);
    EXPECT_EQ(c.calls.size(), 1u);
    // With no completion, ASYNC is returned so that callers' checks against a final code fail.
    return c.calls.empty() ? DISKLIB_ASYNC : c.calls[0];
  }

  LoopLink link_;
};

// ------------------------------------------------------------ fixed VHD

TEST_F(VhdExtentTest, FixedGigabyteDiskAndItsLegacyFacts) {
  // 1 GiB of data (a hole) and the footer.
  std::string path = dir_.File("big.vhd");
  {
    // The footer claims 2^30 bytes both originally and now. Disk type 2 is the fixed type that
    // MakeFooter uses by default.
    std::string footer = vhdtest::MakeFooter({uint64_t{1} << 30, uint64_t{1} << 30, 2});
    FILE *f = fopen(path.c_str(), "wb");
    ASSERT_NE(f, nullptr);
    // Seeking past the end and writing only the footer leaves a 1 GiB hole before it, so the file
    // is 2^30 + 512 bytes without writing the data.
    ASSERT_EQ(fseeko(f, off_t{1} << 30, SEEK_SET), 0);
    ASSERT_EQ(fwrite(footer.data(), 1, 512, f), 512u);
    fclose(f);
  }
  Extent *e = nullptr;
  ASSERT_EQ(Open(EXTENT_TYPE_VPCFLAT, "\"big.vhd\"", &e), DISKLIB_SUCCESS);
  ExtentInfo *info = nullptr;
  ASSERT_EQ(e->ops->getInfo(e, &info), DISKLIB_SUCCESS);
  // 2^30 bytes / 512 = 2097152 sectors. The footer is not counted, while backingSize below
  // includes it.
  EXPECT_EQ(info->capacity, 2097152u);
  EXPECT_EQ(info->backingSize, (uint64_t{1} << 30) + 512);
  EXPECT_EQ(info->type, EXTENT_TYPE_VPCFLAT);
  EXPECT_EQ(std::string(info->fileName), path);
  ExtentInt_FreeInfo(info);

  ExtentLegacyInfo *legacy = nullptr;
  ASSERT_EQ(e->ops->getLegacyInfo(e, &legacy), DISKLIB_SUCCESS);
  EXPECT_EQ(legacy->numDisks, 1u);
  EXPECT_EQ(legacy->diskNum, 0u);
  EXPECT_EQ(legacy->capacity, 2097152u);
  EXPECT_EQ(legacy->memberSize, 2097152u);
  EXPECT_EQ(legacy->generation, 1u);
  EXPECT_EQ(legacy->toolsVersion, 1u);
  EXPECT_EQ(legacy->virtualHWVersion, 4u);
  EXPECT_EQ(legacy->adapterType, 2u);
  EXPECT_EQ(legacy->child, 0);
  EXPECT_EQ(legacy->parentFileName, nullptr);
  EXPECT_EQ(legacy->heads, 64u);
  EXPECT_EQ(legacy->sectors, 63u);
  // 2097152 / (64 × 63) = 520.1, so the cylinder count is truncated to 520, the same as the 1 GiB
  // case in the geometry table.
  EXPECT_EQ(legacy->cylinders, 520u);
  ExtentInt_FreeLegacyInfo(legacy);
  EXPECT_EQ(e->ops->close(e), DISKLIB_SUCCESS);
}

TEST_F(VhdExtentTest, FixedReadsTheSectorsInFrontOfTheFooter) {
  const std::string data = Pattern(0, 64);
  Extent *e = OpenFile(EXTENT_TYPE_VPCFLAT, "f.vhd", vhdtest::MakeFixed(data));
  ASSERT_NE(e, nullptr);
  std::string got(20 * 512, '\x55');
  // Entries of 1000 bytes do not line up with sectors, yet the read still reaches the file as a
  // single allocated piece.
  EXPECT_EQ(Request(e, true, 40, &got, 1000), DISKLIB_SUCCESS);
  EXPECT_EQ(got, data.substr(40 * 512, 20 * 512));
  // The whole piece went back to the chain as one allocated piece.
  ASSERT_EQ(LoopLink::Handed().size(), 1u);
  EXPECT_EQ(LoopLink::Handed()[0].start, 40u);
  EXPECT_EQ(LoopLink::Handed()[0].sectors, 20u);
  EXPECT_EQ(LoopLink::Handed()[0].state, EXTENT_GRAIN_ALLOCATED);
  // Beyond the disk (a descriptor line may claim more): refused, the footer
  // is never read as data.
  std::string past(512, '\0');
  // The data holds 64 sectors, so sector 64 is the footer. A read there is refused instead of
  // returning footer bytes.
  EXPECT_EQ(Request(e, true, 64, &past), DISKLIB_OUTOFRANGE);
  e->ops->close(e);
}

// ------------------------------------------------------------ geometry

TEST(VhdGeometryTest, FromCapacity) {
  struct Case {
    uint64_t capacity;
    uint32_t cylinders, heads, sectors;
  };
  // Each case picks the first heads/sectors pair whose 1024 cylinders cover the capacity, and
  // truncates the cylinder count. For example, 204800 / (16 × 31) = 412.9 gives 412, and 0x7E0001
  // / (255 × 63) = 514.0 gives 514. One sector past a rung's limit moves to the next pair.
  const Case cases[] = {
      {204800, 412, 16, 31},              // 100 MiB
      {0x7C000, 1024, 16, 31},            // last with 31 sectors per track
      {0x7C001, 503, 16, 63},             // one sector more
      {0xFC000, 1024, 16, 63},
      {0xFC001, 512, 32, 63},
      {0x1F8000, 1024, 32, 63},
      {0x3F0000, 1024, 64, 63},
      {2097152, 520, 64, 63},             // 1 GiB
      {0x7E0000, 1024, 128, 63},
      {0x7E0001, 514, 255, 63},
      {0, 0, 16, 31},
      {UINT64_MAX, UINT32_MAX, 255, 63},  // no wrap of the count
  };
  for (const Case &c : cases) {
    uint32_t cyl = 0, heads = 0, sectors = 0;
    SparseUtil_GeometryFromCapacity(c.capacity, &cyl, &heads, &sectors);
    EXPECT_EQ(cyl, c.cylinders) << c.capacity;
    EXPECT_EQ(heads, c.heads) << c.capacity;
    EXPECT_EQ(sectors, c.sectors) << c.capacity;
  }
}

// ------------------------------------------------------------ dynamic VHD

Dynamic TwoBlockDisk() {
  // Block 2 is listed first, so it lies first in the file after the table, ahead of block 0. Reads
  // therefore have to follow the table and not the file order.
  Dynamic d;
  d.size = 3 * uint64_t{vhdtest::kBlock2M};  // blocks 0, 1, 2; only 0 and 2 allocated
  // Each block's pattern starts at its own first disk sector, so a sector's bytes name its disk
  // sector. Seed 2 tells block 2's data apart from block 0's.
  d.blocks = {{2, "", Pattern(2 * kSpb, kSpb, 2)}, {0, "", Pattern(0, kSpb)}};
  return d;
}

TEST_F(VhdExtentTest, ReadAcrossABlockBoundaryIsCutThere) {
  Extent *e = OpenFile(EXTENT_TYPE_VPCSPARSE, "d.vhd", TwoBlockDisk().Build());
  ASSERT_NE(e, nullptr);
  std::string got(8 * 512, '\x55');
  // Sectors 4092–4099 cross the boundary at 4096: four come from allocated block 0 and four from
  // unallocated block 1, which the loop link zero-fills.
  ASSERT_EQ(Request(e, true, 4092, &got), DISKLIB_SUCCESS);
  const auto &handed = LoopLink::Handed();
  ASSERT_EQ(handed.size(), 2u);
  EXPECT_EQ(handed[0].start, 4092u);
  EXPECT_EQ(handed[0].sectors, 4u);
  EXPECT_EQ(handed[0].state, EXTENT_GRAIN_ALLOCATED);
  EXPECT_EQ(handed[1].start, 4096u);
  EXPECT_EQ(handed[1].sectors, 4u);
  EXPECT_EQ(handed[1].state, EXTENT_GRAIN_UNALLOCATED);
  EXPECT_EQ(got.substr(0, 4 * 512), Pattern(4092, 4));
  EXPECT_EQ(got.substr(4 * 512), std::string(4 * 512, '\0'));

  // A request inside one allocated block is one piece, its bitmap at hand.
  LoopLink::Handed().clear();
  // A whole 2 MiB block, read from the block laid out first in the file.
  std::string third(kSpb * 512, '\0');
  ASSERT_EQ(Request(e, true, 2 * kSpb, &third), DISKLIB_SUCCESS);
  EXPECT_EQ(LoopLink::Handed().size(), 1u);
  EXPECT_EQ(third, Pattern(2 * kSpb, kSpb, 2));
  e->ops->close(e);
}

TEST_F(VhdExtentTest, ClearBitmapBitsReadAsZeros) {
  Dynamic d;
  d.size = vhdtest::kBlock2M;
  std::string bitmap(512, '\xff');
  // Bitmap bits run from the most significant bit of each byte: 0x7f clears the bit for sector 0,
  // and 0xfe in byte 1 clears the bit for sector 15.
  bitmap[0] = '\x7f';   // sector 0 never written
  bitmap[1] = '\xfe';   // nor sector 15
  d.blocks = {{0, bitmap, Pattern(0, kSpb)}};
  Extent *e = OpenFile(EXTENT_TYPE_VPCSPARSE, "b.vhd", d.Build());
  ASSERT_NE(e, nullptr);
  std::string expect = Pattern(0, 32);
  memset(expect.data(), 0, 512);
  memset(expect.data() + 15 * 512, 0, 512);
  // Entries of 300 bytes: the cleared sectors straddle entries.
  for (uint32_t entryBytes : {uint32_t{0}, uint32_t{300}, uint32_t{512}}) {
    std::string got(32 * 512, '\x55');
    ASSERT_EQ(Request(e, true, 0, &got, entryBytes), DISKLIB_SUCCESS);
    EXPECT_EQ(got, expect) << entryBytes;
  }
  e->ops->close(e);
}

TEST_F(VhdExtentTest, BlockSizeAndTablePlaceComeFromTheHeader) {
  // 512 KiB blocks, the table further out: as the header says, not at
  // byte 1536 with 2 MiB blocks.
  Dynamic d;
  // 512 KiB is 1024 sectors per block, so the four blocks cover sectors 0–4095.
  d.blockSize = 512u << 10;
  d.tableOffset = 8192;
  d.size = 4 * uint64_t{d.blockSize};
  d.blocks = {{1, "", Pattern(1024, 1024, 1)}, {3, "", Pattern(3072, 1024, 3)}};
  Extent *e = OpenFile(EXTENT_TYPE_VPCSPARSE, "k.vhd", d.Build());
  ASSERT_NE(e, nullptr);
  std::string got(4096 * 512, '\x55');
  ASSERT_EQ(Request(e, true, 0, &got), DISKLIB_SUCCESS);
  std::string expect = std::string(1024 * 512, '\0') + Pattern(1024, 1024, 1) +
                       std::string(1024 * 512, '\0') + Pattern(3072, 1024, 3);
  EXPECT_EQ(got, expect);
  // A read of the whole disk is cut into one piece per block, whether the block is allocated or
  // not.
  EXPECT_EQ(LoopLink::Handed().size(), 4u);
  e->ops->close(e);

  // Blocks whose bitmap spans more than one sector (8 MiB: 4 sectors).
  Dynamic big;
  // 8 MiB is 16384 sectors, whose bitmap needs 16384 bits, or 2048 bytes (4 sectors), ahead of
  // each block's data.
  big.blockSize = 8u << 20;
  big.size = big.blockSize;
  std::string bitmap(2048, '\xff');  // 4 sectors
  // 0xfe in the last byte clears the bit for sector 16383, the last sector of the block.
  bitmap[2047] = '\xfe';  // the last sector of the block
  big.blocks = {{0, bitmap, Pattern(0, 16384, 4)}};
  e = OpenFile(EXTENT_TYPE_VPCSPARSE, "big.vhd", big.Build());
  ASSERT_NE(e, nullptr);
  std::string tail(2 * 512, '\x55');
  // Sectors 16382 and 16383: the first is present and the second reads as zeros.
  ASSERT_EQ(Request(e, true, 16382, &tail), DISKLIB_SUCCESS);
  EXPECT_EQ(tail, Pattern(16382, 1, 4) + std::string(512, '\0'));
  e->ops->close(e);
}

TEST_F(VhdExtentTest, ResizedDiskReportsItsCurrentSize) {
  Dynamic d;
  // The footer's current size of two blocks is what counts, not the one-block original size.
  d.size = 2 * uint64_t{vhdtest::kBlock2M};  // grown from one block
  d.originalSize = vhdtest::kBlock2M;
  d.blocks = {{1, "", Pattern(kSpb, kSpb)}};
  Extent *e = OpenFile(EXTENT_TYPE_VPCSPARSE, "r.vhd", d.Build());
  ASSERT_NE(e, nullptr);
  ExtentInfo *info = nullptr;
  ASSERT_EQ(e->ops->getInfo(e, &info), DISKLIB_SUCCESS);
  // 2 × 2 MiB / 512 = 8192 sectors.
  EXPECT_EQ(info->capacity, 2u * kSpb);
  EXPECT_EQ(info->type, EXTENT_TYPE_VPCSPARSE);
  ExtentInt_FreeInfo(info);
  // The grown part holds data.
  std::string got(512, '\0');
  ASSERT_EQ(Request(e, true, 2 * kSpb - 1, &got), DISKLIB_SUCCESS);
  EXPECT_EQ(got, Pattern(2 * kSpb - 1, 1));
  e->ops->close(e);

  // The same for a fixed disk whose footer says less than its data.
  std::string data = Pattern(0, 8);
  // The file holds 8 sectors of data, but the footer's current size is 6 × 512 bytes, so only 6
  // sectors are reported.
  e = OpenFile(EXTENT_TYPE_VPCFLAT, "rf.vhd", vhdtest::MakeFixed(data, 2, 6 * 512));
  ASSERT_NE(e, nullptr);
  ASSERT_EQ(e->ops->getInfo(e, &info), DISKLIB_SUCCESS);
  EXPECT_EQ(info->capacity, 6u);
  ExtentInt_FreeInfo(info);
  e->ops->close(e);
}

TEST_F(VhdExtentTest, EveryWriteIsRefused) {
  const std::string fixed = vhdtest::MakeFixed(Pattern(0, 16));
  const std::string dynamic = TwoBlockDisk().Build();
  for (ExtentType type : {EXTENT_TYPE_VPCFLAT, EXTENT_TYPE_VPCSPARSE}) {
    const std::string &contents = type == EXTENT_TYPE_VPCFLAT ? fixed : dynamic;
    Extent *e = OpenFile(type, "w.vhd", contents);
    ASSERT_NE(e, nullptr);
    std::string data(8 * 512, '\x77');
    // The write is refused before anything reaches the loop link.
    EXPECT_EQ(Request(e, false, 0, &data), DISKLIB_RDONLY) << type;
    EXPECT_TRUE(LoopLink::Handed().empty());
    // Also straight into IO (as a combine's writes come).
    IOVector piece;
    IOVEntry entry;
    // The last argument is the read flag, so this builds an 8-sector write at sector 0.
    IOV_InitSingle(&piece, &entry, 0, 8, 512, data.data(), false);
    Completions c;
    CompletionToken token;
    DiskLib_ProgressInit(&token, &Completions::Fn, &c, piece.numBytes);
    EXPECT_EQ(e->ops->io(e, nullptr, &piece, &token), DISKLIB_ASYNC);
    ASSERT_EQ(c.calls.size(), 1u);
    EXPECT_EQ(c.calls[0], DISKLIB_RDONLY);
    e->ops->close(e);
    // After close, the file is byte for byte what was written, for both kinds.
    EXPECT_EQ(TempDir::Read(dir_.File("w.vhd")), contents);
  }
}

TEST_F(VhdExtentTest, BitmapIsReadOnceAndAFailedLoadIsRetried) {
  Extent *e = OpenFile(EXTENT_TYPE_VPCSPARSE, "m.vhd", TwoBlockDisk().Build());
  ASSERT_NE(e, nullptr);
  rvxtest::FaultyIO io;
  // Faults apply only to this file's IO.
  io.OnlyPaths("m.vhd");
  rvxtest::LogCapture log;
  // The first read fails with EIO. For a block whose bitmap is not yet loaded, the first read is
  // the bitmap load, so that load fails and is logged with the block number.
  io.FailAt(plat::IoOp::kRead, 1, EIO);
  std::string got(4 * 512, '\x55');
  DiskLibError err = Request(e, true, 2 * kSpb, &got);
  EXPECT_TRUE(DiskLib_IsFailure(err));
  EXPECT_TRUE(log.Contains("DISKLIB-VPCSPARSE: \"" + dir_.File("m.vhd") +
                           "\" : failed to load sector map cache entry 2."));

  io.ClearRecords();
  // The failed load left nothing cached: the retry reads the bitmap again and then the data.
  ASSERT_EQ(Request(e, true, 2 * kSpb, &got), DISKLIB_SUCCESS);
  EXPECT_EQ(got, Pattern(2 * kSpb, 4, 2));
  EXPECT_EQ(io.Records(plat::IoOp::kRead).size(), 2u);  // bitmap, then data
  io.ClearRecords();
  // Another read in block 2 finds the bitmap cached, so only the data is read.
  ASSERT_EQ(Request(e, true, 2 * kSpb + 8, &got), DISKLIB_SUCCESS);
  EXPECT_EQ(io.Records(plat::IoOp::kRead).size(), 1u);  // data only

  // A failed data read is no success, and nothing is zero-filled over it.
  io.FailAt(plat::IoOp::kRead, 1, EIO);
  EXPECT_TRUE(DiskLib_IsFailure(Request(e, true, 2 * kSpb, &got)));
  e->ops->close(e);
}

// With a manager that completes later: two requests for one block whose
// bitmap is not read yet both load it; the first load to finish is kept,
// the other freed, and both requests get the data.
TEST_F(VhdExtentTest, ConcurrentBitmapLoadsKeepTheFirst) {
  Extent *e = OpenFile(EXTENT_TYPE_VPCSPARSE, "c.vhd", TwoBlockDisk().Build());
  ASSERT_NE(e, nullptr);
  // Reads are held until they are completed, oldest first, so both requests start before either
  // bitmap arrives.
  rvxtest::DeferredIOMgr io(rvxtest::DeferredIOMgr::Order::kOldestFirst);
  io.Adopt(VhdExtent_IOHandle(e));
  std::string a(4 * 512, '\x55'), b(2 * 512, '\x55');
  Completions c;
  CompletionToken ta, tb;
  DiskLib_ProgressInit(&ta, &Completions::Fn, &c, a.size());
  DiskLib_ProgressInit(&tb, &Completions::Fn, &c, b.size());
  IOVector va, vb;
  IOVEntry ea, eb;
  IOV_InitSingle(&va, &ea, 0, 4, 512, a.data(), true);
  // Request b (sectors 2–3) lies inside request a (sectors 0–3), and both are in block 0.
  IOV_InitSingle(&vb, &eb, 2, 2, 512, b.data(), true);
  IOVector *pa = IOV_Duplicate(&va);
  IOVector *pb = IOV_Duplicate(&vb);
  e->ops->rwv(e, link_.link(), nullptr, pa, &ta, nullptr);
  e->ops->rwv(e, link_.link(), nullptr, pb, &tb, nullptr);
  IOV_Free(pa);
  IOV_Free(pb);
  EXPECT_TRUE(c.calls.empty());
  // Nothing has completed, and each request has started its own bitmap load.
  EXPECT_EQ(io.Pending(), 2u);  // two bitmap loads
  io.CompleteAll();             // and the data reads they lead to
  ASSERT_EQ(c.calls.size(), 2u);
  EXPECT_EQ(c.calls[0], DISKLIB_SUCCESS);
  EXPECT_EQ(c.calls[1], DISKLIB_SUCCESS);
  EXPECT_EQ(a, Pattern(0, 4));
  EXPECT_EQ(b, Pattern(2, 2));
  e->ops->close(e);
}

TEST_F(VhdExtentTest, InfoNameAndPoll) {
  Extent *e = OpenFile(EXTENT_TYPE_VPCSPARSE, "n.vhd", TwoBlockDisk().Build());
  ASSERT_NE(e, nullptr);
  ExtentInfo renamed = {};
  std::string other = dir_.File("other.vhd");
  renamed.fileName = other.data();
  // Only the reported name changes: the file on disk keeps its name, as the backing size read from
  // n.vhd shows.
  EXPECT_EQ(e->ops->setFileName(e, &renamed), DISKLIB_SUCCESS);
  ExtentInfo *info = nullptr;
  ASSERT_EQ(e->ops->getInfo(e, &info), DISKLIB_SUCCESS);
  EXPECT_EQ(std::string(info->fileName), other);
  EXPECT_EQ(info->capacity, 3u * kSpb);
  EXPECT_EQ(info->backingSize, TempDir::Read(dir_.File("n.vhd")).size());
  ExtentInt_FreeInfo(info);
  EXPECT_FALSE(e->ops->poll(e));
  e->ops->close(e);
}

// ------------------------------------------------------------ refusals

struct Hostile {
  // Used with the index as the test name, and to tell the empty-file case apart.
  const char *name;
  ExtentType type;
  // An empty string writes no file, except in the FlatEmpty case.
  std::string contents;  // "" = no file
  // An empty string means the quoted name of the file written by the test.
  std::string text;      // "" = the quoted file name
  DiskLibError code;
  // The text that ends the expected log line; an empty string means the line ends after the code.
  const char *reason;
};

std::vector<Hostile> HostileFiles() {
  std::vector<Hostile> v;
  // Builds the two-block disk after applying one change to its settings.
  auto dyn = [](auto change) {
    Dynamic d = TwoBlockDisk();
    change(d);
    return d.Build();
  };
  auto withBat = [](uint32_t index, uint32_t value) {
    std::string f = TwoBlockDisk().Build();
    // The table starts at byte 1536, four bytes per entry. The value is written after Build, so it
    // overrides the table that Build laid out.
    vhdtest::PutBE32(&f, 1536 + index * 4, value);
    return f;
  };
  // A fixed layout whose footer carries type 3 is refused by the flat extent.
  v.push_back({"FlatTypeThree", EXTENT_TYPE_VPCFLAT, vhdtest::MakeFixed(Pattern(0, 4), 3), "",
               DISKLIB_INVALIDDISK, "Failed to load header."});
  v.push_back({"FlatNoCookie", EXTENT_TYPE_VPCFLAT, Pattern(0, 5), "", DISKLIB_INVALIDDISK,
               "Failed to load header."});
  // 511 bytes cannot hold a 512-byte footer, and the refusal logs no reason.
  v.push_back({"FlatTooShort", EXTENT_TYPE_VPCFLAT, std::string(511, 'x'), "", DISKLIB_INVAL, ""});
  v.push_back({"FlatEmpty", EXTENT_TYPE_VPCFLAT, std::string(), "", DISKLIB_INVAL, ""});
  // The footer claims 5 sectors while only 4 lie before it.
  v.push_back({"FlatSizeBeyondFile", EXTENT_TYPE_VPCFLAT,
               vhdtest::MakeFixed(Pattern(0, 4), 2, 5 * 512), "", DISKLIB_INVALIDDISK,
               "Disk size in the footer is larger than the file."});
  v.push_back({"FlatHugeSize", EXTENT_TYPE_VPCFLAT, vhdtest::MakeFixed(Pattern(0, 4), 2,
               UINT64_MAX - 1), "", DISKLIB_INVALIDDISK,
               "Disk size in the footer is larger than the file."});
  v.push_back({"SparseTooShort", EXTENT_TYPE_VPCSPARSE, TwoBlockDisk().Build().substr(0, 1023),
               "", DISKLIB_INVAL, ""});
  v.push_back({"SparseFixedFile", EXTENT_TYPE_VPCSPARSE, vhdtest::MakeFixed(Pattern(0, 4)), "",
               DISKLIB_INVALIDDISK, "Failed to load header."});
  v.push_back({"SparseNoHeaderCookie", EXTENT_TYPE_VPCSPARSE,
               dyn([](Dynamic &d) { d.headerCookie = "cxspars_"; }), "", DISKLIB_INVALIDDISK,
               "Failed to load header."});
  v.push_back({"Differencing", EXTENT_TYPE_VPCSPARSE, dyn([](Dynamic &d) { d.diskType = 4; }),
               "", DISKLIB_INVALIDDISK, "Differencing VHD disks are not supported."});
  // Every size here is refused. Blocks are cleared so that Build lays out no block of that size,
  // and three table entries are fixed so that Entries() never divides by a block size of 0.
  for (uint32_t bs : {0u, 256u, 3u << 20, 1000000u, 512u << 20, 0x80000000u}) {
    v.push_back({"BlockSize", EXTENT_TYPE_VPCSPARSE, dyn([bs](Dynamic &d) {
                   d.blocks.clear();
                   d.blockSize = bs;
                   d.maxEntries = 3;
                 }),
                 "", DISKLIB_INVALIDDISK, "Unsupported block size."});
  }
  // Three blocks need three entries; the header offers two.
  v.push_back({"TableTooSmall", EXTENT_TYPE_VPCSPARSE, dyn([](Dynamic &d) { d.maxEntries = 2; }),
               "", DISKLIB_INVALIDDISK, "Block allocation table too small for the disk."});
  v.push_back({"TableBeyondFile", EXTENT_TYPE_VPCSPARSE, [] {
                 std::string f = TwoBlockDisk().Build();
                 // The table-offset field sits 16 bytes into the header, which starts at byte 512.
                 // The offset is set so that the 12-byte table starts 8 bytes before the end of
                 // the file.
                 vhdtest::PutBE64(&f, 512 + 16, f.size() - 8);
                 return f;
               }(),
               "", DISKLIB_INVALIDDISK, "Block allocation table lies beyond the end of the file."});
  v.push_back({"TableOffsetWraps", EXTENT_TYPE_VPCSPARSE, [] {
                 std::string f = TwoBlockDisk().Build();
                 // Adding the table's length to this offset exceeds 64 bits.
                 vhdtest::PutBE64(&f, 512 + 16, UINT64_MAX - 4);
                 return f;
               }(),
               "", DISKLIB_INVALIDDISK, "Block allocation table lies beyond the end of the file."});
  v.push_back({"HugeDisk", EXTENT_TYPE_VPCSPARSE, [] {
                 std::string f = TwoBlockDisk().Build();
                 // A table of 2^25 entries that the size would need.
                 vhdtest::PutBE64(&f, 48, uint64_t{1} << 46);
                 vhdtest::PutBE32(&f, 512 + 28, uint32_t{1} << 25);
                 return f;
               }(),
               "", DISKLIB_INVALIDDISK, "Block allocation table too large."});
  // Entry 1 points at sector 2^20, 512 MiB into a file that is far smaller.
  v.push_back({"EntryBeyondFile", EXTENT_TYPE_VPCSPARSE, withBat(1, 0x00100000), "",
               DISKLIB_INVALIDDISK, "Block allocation table entry lies beyond the end of the file."});
  v.push_back({"EntryBlockCutShort", EXTENT_TYPE_VPCSPARSE, [] {
                 std::string f = TwoBlockDisk().Build();
                 // The last block's data would run into the footer and past it.
                 uint32_t sectors = static_cast<uint32_t>(f.size() / 512);
                 // Entry 1 points two sectors before the end of the file, where its 1-sector
                 // bitmap and 4096 data sectors cannot fit.
                 vhdtest::PutBE32(&f, 1536 + 4, sectors - 2);
                 return f;
               }(),
               "", DISKLIB_INVALIDDISK, "Block allocation table entry lies beyond the end of the file."});
  // This sector number plus one block's sectors exceeds 32 bits.
  v.push_back({"EntryNearTheTop", EXTENT_TYPE_VPCSPARSE, withBat(0, 0xFFFFFFFE), "",
               DISKLIB_INVALIDDISK, "Block allocation table entry lies beyond the end of the file."});
  v.push_back({"NoQuotes", EXTENT_TYPE_VPCSPARSE, "", "d.vhd", DISKLIB_INVAL,
               "Failed to parse backing file name."});
  v.push_back({"OneQuote", EXTENT_TYPE_VPCFLAT, "", "\"d.vhd", DISKLIB_INVAL,
               "Failed to parse backing file name."});
  v.push_back({"NameTooLong", EXTENT_TYPE_VPCFLAT, "", "\"" + std::string(260, 'a') + "\"",
               DISKLIB_INVAL, "Failed to parse backing file name."});
  // The name climbs out of the descriptor's folder and is refused as a permission error.
  v.push_back({"OutsideFolder", EXTENT_TYPE_VPCSPARSE, "", "\"../d.vhd\"", DISKLIB_PERMISSIONS,
               "Extent file lies outside the descriptor's folder."});
  v.push_back({"Missing", EXTENT_TYPE_VPCSPARSE, "", "\"missing.vhd\"", DISKLIB_FILENOTFOUND,
               "AIOMgr_Open failed"});
  return v;
}

class VhdHostileTest : public VhdExtentTest, public ::testing::WithParamInterface<Hostile> {};

TEST_P(VhdHostileTest, RefusedCleanly) {
  const Hostile &h = GetParam();
  // An empty contents string means no file is written, except for FlatEmpty, which needs a file of
  // zero bytes.
  bool hasFile = !h.contents.empty() || std::string(h.name) == "FlatEmpty";
  if (hasFile) dir_.Write("h.vhd", h.contents);
  rvxtest::LogCapture log;
  Extent *e = nullptr;
  DiskLibError err = Open(h.type, h.text.empty() ? "\"h.vhd\"" : h.text, &e);
  EXPECT_EQ(DiskLib_ErrCode(err), h.code);
  EXPECT_EQ(e, nullptr);
  const char *prefix = h.type == EXTENT_TYPE_VPCFLAT ? "DISKLIB-VPCFLAT" : "DISKLIB-VPCSPARSE";
  // Name refusals log the descriptor text as given, while other refusals log the full path of the
  // file.
  bool parse = std::string(h.reason).find("parse") != std::string::npos ||
               h.code == DISKLIB_PERMISSIONS;
  // Outside the parse cases, only Missing gives its own text, so the path is either h.vhd or
  // missing.vhd.
  std::string subject = parse ? h.text : dir_.File(h.text.empty() ? "h.vhd" : "missing.vhd");
  // The logged line names the extent kind, the subject, the step, the numeric error and the
  // reason.
  std::string line = std::string(prefix) + ": \"" + subject + "\" : failed to " +
                     (parse ? "parse" : "open") + " (" + std::to_string(static_cast<int>(err)) +
                     "): " + h.reason;
  EXPECT_TRUE(log.Contains(line)) << line << ::testing::PrintToString(log.Texts());
}

INSTANTIATE_TEST_SUITE_P(Files, VhdHostileTest, ::testing::ValuesIn(HostileFiles()),
                         [](const ::testing::TestParamInfo<Hostile> &info) {
                           // The index keeps names unique, since the six BlockSize cases share one
                           // name.
                           return std::string(info.param.name) + std::to_string(info.index);
                         });

TEST_F(VhdExtentTest, RecognisesTheTwoKinds) {
  struct Case {
    std::string contents;
    bool flat, sparse;
  };
  std::string fixedTypeThree = vhdtest::MakeFixed(Pattern(0, 2), 3);
  const Case cases[] = {
      {vhdtest::MakeFixed(Pattern(0, 4)), true, false},
      {vhdtest::MakeFixed(""), true, false},  // only the footer
      {TwoBlockDisk().Build(), false, true},  // its footer says dynamic
      {fixedTypeThree, false, false},
      {std::string(4096, 'x'), false, false},
      {std::string(100, 'x'), false, false},
      {"", false, false},
  };
  for (const Case &c : cases) {
    dir_.Write("c.vhd", c.contents);
    AIOMgrHandle *h = nullptr;
    ASSERT_FALSE(AIOMgr_IsFailure(
        AIOMgr_Open(&h, dir_.File("c.vhd").c_str(), FILEIO_FLAG_READ, FILEIO_ACTION_OPEN, nullptr)));
    EXPECT_EQ(VpcFlat_IsVpcFlat(h), c.flat) << c.contents.size();
    EXPECT_EQ(VpcSparse_IsVpcSparse(h), c.sparse) << c.contents.size();
    AIOMgr_Close(h);
  }
}

// ------------------------------------------------------------ whole disks

class VhdDiskTest : public chaintest::StartedLibrary {};

// A VHD file opened by name through the library (its descriptor made in
// memory from the extent's legacy facts): the chain reads unallocated
// blocks as zeros, and writes are refused.
TEST_F(VhdDiskTest, OpenedByName) {
  dir_.Write("d.vhd", TwoBlockDisk().Build());
  dir_.Write("f.vhd", vhdtest::MakeFixed(Pattern(0, 100)));
  rvxtest::LogCapture log;
  DiskLibHandle *h = Open(dir_.File("d.vhd"));
  ASSERT_NE(h, nullptr) << ::testing::PrintToString(log.Texts());
  // 3 blocks × 4096 sectors. The descriptor is made from the extent, so the chain's capacity comes
  // from the footer.
  EXPECT_EQ(h->chain->capacity, 3u * kSpb);
  std::string got;
  // The same boundary read as in the extent test, now through the whole chain, which supplies the
  // zeros for unallocated block 1.
  ASSERT_EQ(Read(h, 4092, 8, &got), DISKLIB_SUCCESS);
  EXPECT_EQ(got, Pattern(4092, 4) + std::string(4 * 512, '\0'));
  ASSERT_EQ(Read(h, 0, 3 * kSpb, &got), DISKLIB_SUCCESS);
  EXPECT_EQ(got, Pattern(0, kSpb) + std::string(kSpb * 512, '\0') + Pattern(2 * kSpb, kSpb, 2));
  // A write of one sector is refused through the library as well.
  EXPECT_NE(Write(h, 0, Pattern(0, 1, 9)), DISKLIB_SUCCESS);
  EXPECT_EQ(DiskLib_Close(h), DISKLIB_SUCCESS);

  h = Open(dir_.File("f.vhd"));
  ASSERT_NE(h, nullptr) << ::testing::PrintToString(log.Texts());
  // The fixed file holds 100 sectors of data in front of its footer.
  EXPECT_EQ(h->chain->capacity, 100u);
  ASSERT_EQ(Read(h, 0, 100, &got), DISKLIB_SUCCESS);
  EXPECT_EQ(got, Pattern(0, 100));
  EXPECT_EQ(DiskLib_Close(h), DISKLIB_SUCCESS);
}

}  // namespace
