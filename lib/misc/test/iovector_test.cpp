/*
 * Checks the I/O vector helpers. A vector is a header describing a sector range (start, count,
 * byte total, read flag) plus an array of base/length entries that point into caller buffers.
 * IOV_Allocate places the entries right after the header, and IOV_Duplicate and IOV_DuplicateInto
 * copy the entry list. IOV_Split moves the first sectors into a new vector and advances the
 * original, while the copy helpers move bytes between entries and flat buffers, or between two
 * vectors over the sectors they share. Fixed cases pin down boundaries and assertions, and the
 * IOVModel fixture compares random splits and overlap copies with a flat byte array.
 */
#include "lib/misc/iovector.h"

#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <random>
#include <vector>

#include "test/support/fatal.h"
#include "test/support/logcapture.h"

namespace {

// Sector size for the fixed cases; the randomized tests also use 16-byte sectors to keep the data
// small.
constexpr uint32_t kSector = 512;

// Lets unique_ptr release vectors with IOV_Free, which also frees an owned entry array held in
// allocEntries.
struct VectorDeleter {
  void operator()(IOVector *v) const { IOV_Free(v); }
};
using VectorPtr = std::unique_ptr<IOVector, VectorDeleter>;

// A vector over caller-held buffers: one entry per given length.
VectorPtr MakeVector(uint64_t startSector, uint64_t numSectors,
                     const std::vector<std::vector<uint8_t> *> &buffers) {
  // The entries borrow each buffer's storage, so the buffers must outlive the vector. numBytes is
  // the sum of the buffer sizes, and numSectors is taken as given without a check against it.
  VectorPtr v(IOV_Allocate(static_cast<uint32_t>(buffers.size())));
  v->read = true;
  v->startSector = startSector;
  v->numSectors = numSectors;
  v->numBytes = 0;
  for (size_t i = 0; i < buffers.size(); i++) {
    // Entry lengths are 32-bit, so each buffer must stay under 4 GiB.
    v->entries[i] = {buffers[i]->data(), static_cast<uint32_t>(buffers[i]->size())};
    v->numBytes += buffers[i]->size();
  }
  return v;
}

std::vector<uint8_t> Gather(const IOVector *v) {
  std::vector<uint8_t> out(v->numBytes);
  // The result is cut to the count ReadIovToBuf reports, so entries that hold less than numBytes
  // show up as a shorter vector rather than trailing zeros.
  out.resize(IOV_ReadIovToBuf(v->entries, v->numEntries, out.data(), out.size()));
  return out;
}

std::vector<uint8_t> Pattern(size_t n, uint8_t seed) {
  std::vector<uint8_t> b(n);
  // The i >> 8 term keeps the pattern from repeating every 256 bytes. With seed 0, byte 256 is
  // 7*256 + 1 = 1793, which truncates to 1 while byte 0 is 0; without that term 7*256 wraps to 0
  // and a copy shifted by 256 bytes would still match.
  for (size_t i = 0; i < n; i++) b[i] = static_cast<uint8_t>(seed + i * 7 + (i >> 8));
  return b;
}

TEST(IOVAllocate, EntriesAreInlineAndLargeCountsDoNotWrap) {
  VectorPtr v(IOV_Allocate(3));
  EXPECT_EQ(v->numEntries, 3u);
  // The entries begin right after the header in the same block, and such a vector owns no separate
  // array.
  EXPECT_EQ(reinterpret_cast<char *>(v->entries), reinterpret_cast<char *>(v.get() + 1));
  EXPECT_EQ(v->allocEntries, nullptr);
  // 2^28 entries of 16 bytes are 4 GiB: a 32-bit size would wrap to the
  // header alone. Only the last entry's page is touched.
  VectorPtr big(IOV_Allocate(0x10000000u));
  // Writing the last of 2^28 entries would fall outside the block if its size had wrapped.
  big->entries[0x10000000u - 1] = {nullptr, 1};
  EXPECT_EQ(big->entries[0x10000000u - 1].length, 1u);
}

TEST(IOVInitSingle, DescribesTheBufferAndOwnsNothing) {
  std::vector<uint8_t> buf(4 * kSector);
  IOVector v;
  IOVEntry e;
  // The arguments after the entry are start sector, sector count, sector size, buffer and read
  // flag; the entry length is 4 * 512 = 2048.
  IOV_InitSingle(&v, &e, 10, 4, kSector, buf.data(), false);
  EXPECT_FALSE(v.read);
  EXPECT_EQ(v.startSector, 10u);
  EXPECT_EQ(v.numSectors, 4u);
  EXPECT_EQ(v.numBytes, 2048u);
  EXPECT_EQ(v.numEntries, 1u);
  EXPECT_EQ(v.entries, &e);
  // A caller's stack entry recorded here would later be handed to free().
  EXPECT_EQ(v.allocEntries, nullptr);
  EXPECT_EQ(e.base, buf.data());
  EXPECT_EQ(e.length, 2048u);
  // Copying it is safe and the copy owns nothing either.
  VectorPtr copy(IOV_Duplicate(&v));
  EXPECT_EQ(Gather(copy.get()), buf);
}

TEST(IOVInitSingle, RangeBeyondOneEntryIsAnAssertion) {
  IOVector v;
  IOVEntry e;
  char byte = 0;
  // 8388608 sectors of 512 bytes are 4 GiB: the entry's 32-bit length would
  // silently describe 0 bytes.
  EXPECT_FATAL(IOV_InitSingle(&v, &e, 0, 8388608, kSector, &byte, true), "ASSERT lib/misc/iovector");
  // 8388607 * 512 = 0xFFFFFE00, the largest sector count of this size whose byte length still fits
  // in the entry.
  IOV_InitSingle(&v, &e, 0, 8388607, kSector, &byte, true);
  EXPECT_EQ(e.length, 8388607u * kSector);
}

TEST(IOVDuplicate, InlineUpToTheLimitThenAnOwnedArray) {
  // The counts straddle the inline limit of 128 passed to DuplicateInto, plus the empty case. Each
  // entry is one byte of data, so Gather reproduces the pattern exactly.
  for (uint32_t count : {0u, 1u, 128u, 129u}) {
    std::vector<uint8_t> data = Pattern(count, 3);
    VectorPtr src(IOV_Allocate(count));
    src->read = true;
    src->startSector = 5;
    src->numSectors = 1;
    src->numBytes = count;
    for (uint32_t i = 0; i < count; i++) src->entries[i] = {&data[i], 1};

    std::vector<IOVEntry> inlineEntries(128);
    // An empty vector used only as the header that DuplicateInto fills.
    VectorPtr dst(IOV_Allocate(0));
    IOV_DuplicateInto(src.get(), 128, inlineEntries.data(), dst.get());
    if (count > 128) {
      // Past the limit DuplicateInto allocates the array, records it in allocEntries and points
      // entries at it. Up to the limit it uses the caller's inline array and owns nothing.
      EXPECT_NE(dst->allocEntries, nullptr);
      EXPECT_EQ(dst->entries, dst->allocEntries);
    } else {
      EXPECT_EQ(dst->allocEntries, nullptr);
      EXPECT_EQ(dst->entries, inlineEntries.data());
    }
    EXPECT_EQ(dst->numEntries, count);
    EXPECT_EQ(dst->startSector, 5u);
    EXPECT_EQ(Gather(dst.get()), data);

    // A duplicate of a vector that owns an array is one block of its own.
    VectorPtr dup(IOV_Duplicate(dst.get()));
    EXPECT_EQ(dup->allocEntries, nullptr);
    EXPECT_EQ(dup->entries, reinterpret_cast<IOVEntry *>(dup.get() + 1));
    EXPECT_EQ(Gather(dup.get()), data);
    // dst is freed with its owned array by IOV_Free (the leak checker sees it).
  }
}

// An expected entry: which of the case's buffers, where in it, how long.
struct EntryAt {
  size_t buffer;
  uint32_t offset;
  uint32_t length;
};

// Bases are compared by address, so the split entries must point into the original buffers at the
// given offsets, not at copies.
void ExpectEntries(const IOVector *v, const std::vector<std::vector<uint8_t>> &buffers,
                   const std::vector<EntryAt> &expected) {
  ASSERT_EQ(v->numEntries, expected.size());
  for (size_t i = 0; i < expected.size(); i++) {
    EXPECT_EQ(v->entries[i].base, buffers[expected[i].buffer].data() + expected[i].offset) << i;
    EXPECT_EQ(v->entries[i].length, expected[i].length) << i;
  }
}

// IOV_Split(v, n, sectorSize) returns a new vector for the first n sectors and leaves the rest in
// v. Third case traced: lengths 512, 1024, 512 and a cut of 2 sectors (1024 bytes) give the front
// all of entry 0 plus the first 512 bytes of entry 1. v keeps entry 1 from offset 512 and all of
// entry 2.
TEST(IOVSplit, CutsAtTheSectorBoundary) {
  struct Case {
    const char *name;
    std::vector<uint32_t> lengths;  // one buffer and entry each
    uint64_t numSectors;
    uint64_t cut;
    std::vector<EntryAt> front;
    std::vector<EntryAt> rest;
  } cases[] = {
      {"crossing entry is cut in two", {1536}, 3, 1, {{0, 0, 512}}, {{0, 512, 1024}}},
      {"entry ending on the boundary", {512, 1024}, 3, 1, {{0, 0, 512}}, {{1, 0, 1024}}},
      {"cut inside the second entry", {512, 1024, 512}, 4, 2, {{0, 0, 512}, {1, 0, 512}},
       {{1, 512, 512}, {2, 0, 512}}},
      {"whole vector empties it", {512, 512}, 2, 2, {{0, 0, 512}, {1, 0, 512}}, {}},
      {"nothing cut", {1024}, 2, 0, {}, {{0, 0, 1024}}},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<std::vector<uint8_t>> buffers;
    for (size_t i = 0; i < c.lengths.size(); i++) {
      buffers.push_back(Pattern(c.lengths[i], static_cast<uint8_t>(i)));
    }
    std::vector<std::vector<uint8_t> *> raw;
    for (auto &b : buffers) raw.push_back(&b);
    // Start sector 7 makes the advance of v's start by the cut visible.
    VectorPtr v = MakeVector(7, c.numSectors, raw);
    VectorPtr front(IOV_Split(v.get(), c.cut, kSector));
    EXPECT_EQ(front->startSector, 7u);
    EXPECT_EQ(front->numSectors, c.cut);
    EXPECT_EQ(front->numBytes, c.cut * kSector);
    // The front owns no separate array; its entries live in its own block.
    EXPECT_EQ(front->allocEntries, nullptr);
    ExpectEntries(front.get(), buffers, c.front);
    EXPECT_EQ(v->startSector, 7 + c.cut);
    EXPECT_EQ(v->numSectors, c.numSectors - c.cut);
    EXPECT_EQ(v->numBytes, (c.numSectors - c.cut) * kSector);
    ExpectEntries(v.get(), buffers, c.rest);
  }
}

TEST(IOVSplit, ZeroMarkedVectorKeepsTheMarkerInBoth) {
  VectorPtr v(IOV_Allocate(1));
  v->read = false;
  v->startSector = 100;
  v->numSectors = 10;
  v->numBytes = 10 * kSector;
  // A single entry with base kIOVZeroMarkBase and length 0 marks the vector as zeros with no data
  // behind it. A split copies the marker into both halves and divides only the sector and byte
  // counts.
  v->entries[0] = {kIOVZeroMarkBase, 0};
  VectorPtr front(IOV_Split(v.get(), 4, kSector));
  EXPECT_TRUE(IOV_IsZeroMarked(front.get()));
  EXPECT_TRUE(IOV_IsZeroMarked(v.get()));
  EXPECT_EQ(front->numBytes, 4u * kSector);
  EXPECT_EQ(front->startSector, 100u);
  EXPECT_EQ(v->startSector, 104u);
  EXPECT_EQ(v->numSectors, 6u);
  EXPECT_EQ(v->numBytes, 6u * kSector);
}

TEST(IOVSplit, MoreSectorsThanTheVectorHoldsIsAnAssertion) {
  std::vector<uint8_t> buf(1024);
  VectorPtr v = MakeVector(0, 2, {&buf});
  // Asking for 3 sectors of a 2-sector vector is fatal, and the check comes before any change to
  // v.
  EXPECT_FATAL(IOV_Split(v.get(), 3, kSector), "ASSERT lib/misc/iovector");
  // Nothing was cut.
  EXPECT_EQ(v->numSectors, 2u);
  EXPECT_EQ(v->numBytes, 1024u);
}

TEST(IOVSplit, EntriesShorterThanAskedGiveWhatTheyHold) {
  std::vector<uint8_t> buf = Pattern(700, 9);
  VectorPtr v = MakeVector(0, 4, {&buf});
  // The single 700-byte entry is less than the 2 sectors (1024 bytes) asked for, so the front
  // takes all 700 bytes and v is left with no entries.
  v->numBytes = 4 * kSector;  // claims more than its entries hold
  VectorPtr front(IOV_Split(v.get(), 2, kSector));
  EXPECT_EQ(front->numEntries, 1u);
  EXPECT_EQ(front->numBytes, 700u);
  EXPECT_EQ(v->numEntries, 0u);
}

TEST(IOVIsZero, EveryByteOfOddLengthsIsChecked) {
  // Lengths below and just above a word size, at an odd address, so each tail byte and each
  // unaligned read is covered.
  for (uint32_t len : {1u, 2u, 3u, 5u, 6u, 7u, 8u, 13u}) {
    // An odd base as well, so word reads are unaligned.
    std::vector<uint8_t> store(len + 1, 0);
    IOVector v;
    IOVEntry e;
    // A sector count of 0 gives an entry of length 0. The length is then set by hand, since
    // InitSingle derives it only from sectors.
    IOV_InitSingle(&v, &e, 0, 0, kSector, store.data() + 1, false);
    e.length = len;
    EXPECT_TRUE(IOV_IsZero(&v)) << len;
    for (uint32_t pos = 0; pos < len; pos++) {
      store[1 + pos] = 0x01;
      EXPECT_FALSE(IOV_IsZero(&v)) << "length " << len << " byte " << pos;
      store[1 + pos] = 0;
    }
    store[0] = 0xFF;  // outside the entry
    EXPECT_TRUE(IOV_IsZero(&v));
  }
  IOVector empty{};
  // A zeroed vector with no entries counts as all zero.
  EXPECT_TRUE(IOV_IsZero(&empty));
}

TEST(IOVFindOffset, LocatesEntriesAndWarnsPastTheEnd) {
  char a[3];
  char b[5];
  // Offsets 0 to 2 fall in entry 0. Entry 1 holds nothing, so offset 3 maps to entry 2 at 0,
  // offset 7 to entry 2 at 4 and offset 8 to entry 3. The entries hold 3 + 0 + 5 + 1 = 9 bytes in
  // all.
  IOVEntry entries[] = {{a, 3}, {b, 0}, {b, 5}, {a, 1}};
  struct Case {
    uint64_t offset;
    uint32_t index;
    uint32_t inEntry;
  } cases[] = {{0, 0, 0}, {2, 0, 2}, {3, 2, 0}, {7, 2, 4}, {8, 3, 0}};
  for (const auto &c : cases) {
    uint32_t in = 99;
    EXPECT_EQ(IOV_FindOffset(entries, 4, c.offset, &in), c.index) << c.offset;
    EXPECT_EQ(in, c.inEntry) << c.offset;
  }
  rvxtest::LogCapture log;
  uint32_t in = 0;
  // Offset 9 equals the total, so it is past the end: the result is the entry count, 4, and one
  // warning at level 2 names the file and both offsets.
  EXPECT_EQ(IOV_FindOffset(entries, 4, 9, &in), 4u);
  ASSERT_EQ(log.Count(), 1u);
  EXPECT_EQ(log.Lines()[0].level, 2);
  EXPECT_NE(log.Lines()[0].text.find("lib/misc/iovector:"), std::string::npos);
  EXPECT_NE(log.Lines()[0].text.find(" i 4 (of 4), offsets: entry 9, iov 9 invalid iov offset"),
            std::string::npos)
      << log.Lines()[0].text;
}

TEST(IOVWriteBufToIov, ScattersFromAnOffsetAndStopsAtTheEnd) {
  std::vector<uint8_t> a(4, 0);
  std::vector<uint8_t> b(4, 0);
  IOVEntry entries[] = {{a.data(), 4}, {nullptr, 0}, {b.data(), 4}};
  const uint8_t src[] = {1, 2, 3, 4, 5, 6, 7, 8};
  // Trace: offset 2 lands at a[2], so 1 and 2 fill a's tail, the empty null entry is skipped, and
  // 3 and 4 go to b[0..1]. The call returns the 4 bytes written.
  EXPECT_EQ(IOV_WriteBufToIov(src, 4, entries, 3, 2), 4u);
  EXPECT_EQ(a, (std::vector<uint8_t>{0, 0, 1, 2}));
  EXPECT_EQ(b, (std::vector<uint8_t>{3, 4, 0, 0}));
  // Only 2 bytes of room are left after offset 6.
  EXPECT_EQ(IOV_WriteBufToIov(src, 8, entries, 3, 6), 2u);
  EXPECT_EQ(b, (std::vector<uint8_t>{3, 4, 1, 2}));
}

TEST(IOVWriteBufToIov, NullBufferOrNullEntryIsAnAssertion) {
  char a[4];
  IOVEntry good[] = {{a, 4}};
  // A null source, or a null entry that would receive bytes, hits a fatal check; each expected
  // text is the tag that check prints.
  EXPECT_FATAL(IOV_WriteBufToIov(nullptr, 4, good, 1, 0), "bugNr=29009");
  IOVEntry bad[] = {{a, 2}, {nullptr, 4}};
  const char src[6] = {};
  EXPECT_FATAL(IOV_WriteBufToIov(src, 6, bad, 2, 0), "bugNr=33859");
}

TEST(IOVReadIovToBuf, CutsTheLastPieceToFit) {
  std::vector<uint8_t> a = {1, 2, 3};
  std::vector<uint8_t> b = {4, 5, 6};
  IOVEntry entries[] = {{a.data(), 3}, {b.data(), 3}};
  uint8_t out[5] = {};
  // The second entry is cut to 2 bytes to fill the 5-byte buffer; with room for 10 the result is
  // the 6 bytes the entries hold.
  EXPECT_EQ(IOV_ReadIovToBuf(entries, 2, out, 5), 5u);
  EXPECT_EQ(std::vector<uint8_t>(out, out + 5), (std::vector<uint8_t>{1, 2, 3, 4, 5}));
  uint8_t big[10] = {};
  EXPECT_EQ(IOV_ReadIovToBuf(entries, 2, big, 10), 6u);
}

TEST(IOVCopyOverlap, CopiesTheSectorsBothCover) {
  std::vector<uint8_t> src = Pattern(8 * kSector, 11);
  std::vector<uint8_t> dst(8 * kSector, 0xAA);
  VectorPtr s = MakeVector(0, 8, {&src});
  VectorPtr d = MakeVector(4, 8, {&dst});
  // The last argument is log2 of the sector size, 9 for 512. The source covers sectors 0 to 7 and
  // the destination 4 to 11, so sectors 4 to 7 (2048 bytes) go from source offset 2048 to
  // destination offset 0, and the byte count is returned.
  EXPECT_EQ(IOV_CopyOverlap(s.get(), d.get(), 9), 2048u);
  EXPECT_TRUE(std::equal(dst.begin(), dst.begin() + 2048, src.begin() + 2048));
  EXPECT_TRUE(std::all_of(dst.begin() + 2048, dst.end(), [](uint8_t x) { return x == 0xAA; }));
}

TEST(IOVCopyOverlap, DisjointVectorsWarnAndCopyNothing) {
  std::vector<uint8_t> src(1024, 1);
  std::vector<uint8_t> dst(1024, 2);
  VectorPtr s = MakeVector(0, 2, {&src});
  VectorPtr d = MakeVector(2, 2, {&dst});
  rvxtest::LogCapture log;
  EXPECT_EQ(IOV_CopyOverlap(s.get(), d.get(), 9), 0u);
  // [2:2] is the destination's start and sector count: ranges 0-1 and 2-3 touch but share no
  // sector.
  EXPECT_TRUE(log.Contains("iov [0:2] and [2:2] - no overlap!")) << log.Texts().size();
  EXPECT_TRUE(std::all_of(dst.begin(), dst.end(), [](uint8_t x) { return x == 2; }));
}

// Randomized checks against a plain byte array standing for the disk.
class IOVModel : public ::testing::Test {
 protected:
  // A fixed seed makes every round reproducible.
  std::mt19937 rng{20240521};

  uint32_t Rand(uint32_t lo, uint32_t hi) {
    return std::uniform_int_distribution<uint32_t>(lo, hi)(rng);
  }

  // A vector of numSectors sectors of sectorSize whose data is cut at random
  // points into separately allocated pieces (zero-length pieces included).
  struct Built {
    // The pieces own the storage the entries point at; vector is declared after them, so it is
    // destroyed first.
    std::vector<std::unique_ptr<std::vector<uint8_t>>> pieces;
    VectorPtr vector;
  };
  // Cut points are drawn in [0, total] and sorted, so equal cuts make empty pieces. Each piece's
  // pattern is seeded by its starting offset, so the pieces differ from one another.
  Built Build(uint64_t start, uint32_t numSectors, uint32_t sectorSize, uint8_t seed) {
    Built out;
    const uint32_t total = numSectors * sectorSize;
    std::vector<uint32_t> cuts = {0, total};
    const uint32_t numCuts = Rand(0, 6);
    for (uint32_t i = 0; i < numCuts; i++) cuts.push_back(Rand(0, total));
    std::sort(cuts.begin(), cuts.end());
    std::vector<std::vector<uint8_t> *> raw;
    uint32_t filled = 0;
    for (size_t i = 1; i < cuts.size(); i++) {
      const uint32_t len = cuts[i] - cuts[i - 1];
      auto piece = std::make_unique<std::vector<uint8_t>>(Pattern(len, seed + filled));
      filled += len;
      // std::vector of 0 elements may have no storage; point it somewhere real.
      if (len == 0) piece->reserve(1);
      raw.push_back(piece.get());
      out.pieces.push_back(std::move(piece));
    }
    out.vector = MakeVector(start, numSectors, raw);
    for (uint32_t i = 0; i < out.vector->numEntries; i++) {
      if (out.vector->entries[i].base == nullptr) out.vector->entries[i].base = out.pieces[i]->data();
    }
    return out;
  }
};

TEST_F(IOVModel, RepeatedSplitsPartitionTheData) {
  for (int round = 0; round < 300; round++) {
    const uint32_t sectorSize = Rand(0, 1) ? 512 : 16;
    const uint32_t numSectors = Rand(1, 12);
    Built b = Build(Rand(0, 1000), numSectors, sectorSize, static_cast<uint8_t>(round));
    IOVector *v = b.vector.get();
    const std::vector<uint8_t> model = Gather(v);
    ASSERT_EQ(model.size(), size_t{numSectors} * sectorSize);
    const uint64_t start = v->startSector;

    std::vector<uint8_t> rebuilt;
    uint64_t expectStart = start;
    while (v->numSectors > 0) {
      // n ranges from 0 to the sectors left, so both empty fronts and whole-remainder splits
      // occur; the loop ends when v holds no sectors.
      const uint32_t n = Rand(0, static_cast<uint32_t>(v->numSectors));
      VectorPtr front(IOV_Split(v, n, sectorSize));
      ASSERT_EQ(front->startSector, expectStart);
      ASSERT_EQ(front->numSectors, n);
      ASSERT_EQ(front->numBytes, uint64_t{n} * sectorSize);
      const std::vector<uint8_t> got = Gather(front.get());
      ASSERT_EQ(got.size(), front->numBytes);
      rebuilt.insert(rebuilt.end(), got.begin(), got.end());
      expectStart += n;
      ASSERT_EQ(v->startSector, expectStart);
      ASSERT_EQ(v->numBytes, v->numSectors * sectorSize);
      // After each split v must hold exactly the bytes of the model that no front has taken yet.
      ASSERT_EQ(Gather(v), std::vector<uint8_t>(model.begin() + rebuilt.size(), model.end()));
    }
    ASSERT_EQ(rebuilt, model) << "round " << round;
  }
}

TEST_F(IOVModel, CopyOverlapMatchesTheModelDisk) {
  constexpr uint32_t kShift = 4;  // 16-byte sectors keep the model small
  constexpr uint32_t kSize = 1u << kShift;
  for (int round = 0; round < 300; round++) {
    const uint32_t srcStart = Rand(0, 20);
    const uint32_t srcCount = Rand(1, 16);
    const uint32_t dstStart = Rand(0, 20);
    const uint32_t dstCount = Rand(1, 16);
    Built s = Build(srcStart, srcCount, kSize, static_cast<uint8_t>(round));
    Built d = Build(dstStart, dstCount, kSize, static_cast<uint8_t>(round + 101));

    // The model disk: the source's bytes at their sector positions.
    const std::vector<uint8_t> srcData = Gather(s.vector.get());
    std::vector<uint8_t> expect = Gather(d.vector.get());
    // lo and hi bound the shared sectors in model-disk bytes, and a byte at position pos sits at
    // offset pos - start * kSize in each vector. Example: a source of 5 sectors from 3 and a
    // destination of 4 from 6 give lo 96 and hi 128, so 32 bytes go from source offset 48 to
    // destination offset 0.
    const uint64_t lo = std::max(srcStart, dstStart) * uint64_t{kSize};
    const uint64_t hi = std::min(srcStart + srcCount, dstStart + dstCount) * uint64_t{kSize};
    uint64_t expectCopied = 0;
    for (uint64_t pos = lo; pos < hi; pos++) {
      expect[pos - dstStart * kSize] = srcData[pos - srcStart * kSize];
      expectCopied++;
    }
    rvxtest::LogCapture log;  // disjoint rounds warn
    EXPECT_EQ(IOV_CopyOverlap(s.vector.get(), d.vector.get(), kShift), expectCopied)
        << "round " << round;
    ASSERT_EQ(Gather(d.vector.get()), expect) << "round " << round;
    // Exactly one warning when the ranges share no sector, none otherwise.
    EXPECT_EQ(log.Count(), hi > lo ? 0u : 1u) << "round " << round;
  }
}

}  // namespace
