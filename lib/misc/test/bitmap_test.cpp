#include "lib/misc/bitmap.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <random>
#include <vector>

namespace {

constexpr uint32_t kWordBits = 32;
constexpr uint32_t kLeafBits = kWordBits * kBitmapPageEntries;     // 16,384
constexpr uint32_t kMiddleBits = kLeafBits * kBitmapPageEntries;   // 8,388,608

class SparseBitmapTest : public ::testing::Test {
 protected:
  void TearDown() override {
    CheckCounters();
    Bitmap_Free(&bm_);
    EXPECT_EQ(bm_, nullptr);
  }

  void SetRange(uint32_t first, uint32_t count, bool value) {
    for (uint32_t i = 0; i < count; i++) Bitmap_Set(bm_, first + i, value);
  }

  // Every page's counters match its entries, and no page below the root is
  // uniform of one kind (it would have been folded).
  void CheckCounters() const {
    CheckNode(bm_, 0);
  }

  SparseBitmap bm_ = Bitmap_Create();

 private:
  static void CheckNode(const BitmapNode *node, int level) {
    uint32_t clear = 0, set = 0;
    for (BitmapEntry e : node->entries) {
      if (e == kBitmapAllClear) {
        clear++;
      } else if (e == kBitmapAllSet) {
        set++;
      } else if (level == 0) {
        CheckNode(reinterpret_cast<const BitmapNode *>(e), 1);
      } else {
        CheckLeaf(reinterpret_cast<const BitmapLeaf *>(e));
      }
    }
    EXPECT_EQ(node->count[0], clear) << "level " << level;
    EXPECT_EQ(node->count[1], set) << "level " << level;
    if (level > 0) {
      EXPECT_LT(clear, kBitmapPageEntries);
      EXPECT_LT(set, kBitmapPageEntries);
    }
  }
  static void CheckLeaf(const BitmapLeaf *leaf) {
    uint32_t clear = 0, set = 0;
    for (uint32_t w : leaf->words) {
      clear += w == 0;
      set += w == ~0u;
    }
    EXPECT_EQ(leaf->count[0], clear);
    EXPECT_EQ(leaf->count[1], set);
    EXPECT_LT(clear, kBitmapPageEntries);
    EXPECT_LT(set, kBitmapPageEntries);
  }
};

TEST_F(SparseBitmapTest, NewBitmapIsClearEverywhere) {
  EXPECT_EQ(Bitmap_PageCount(bm_), 1u);
  for (uint32_t i : {0u, 1u, 31u, 32u, kLeafBits, kMiddleBits, 0x80000000u, 0xFFFFFFFEu,
                     0xFFFFFFFFu}) {
    EXPECT_FALSE(Bitmap_Test(bm_, i)) << i;
    // No set bit: the given index comes back.
    EXPECT_EQ(Bitmap_FindNext(bm_, i, true), i) << i;
    // Every bit is clear: the next one is found, wrapping past the end.
    EXPECT_EQ(Bitmap_FindNext(bm_, i, false), i + 1) << i;
  }
  // Looking does not allocate.
  EXPECT_EQ(Bitmap_PageCount(bm_), 1u);
}

TEST_F(SparseBitmapTest, SetReturnsThePreviousValue) {
  struct Step {
    uint32_t index;
    bool value;
    bool previous;
  } steps[] = {
      {7, true, false},  {7, true, true},   {7, false, true},  {7, false, false},
      {0xFFFFFFFFu, true, false}, {0xFFFFFFFFu, true, true}, {0xFFFFFFFFu, false, true},
      {0, false, false},
  };
  for (const auto &s : steps) {
    EXPECT_EQ(Bitmap_Set(bm_, s.index, s.value), s.previous) << s.index << " " << s.value;
    EXPECT_EQ(Bitmap_Test(bm_, s.index), s.value) << s.index;
  }
  // Back to all clear: every page below the root is gone again.
  EXPECT_EQ(Bitmap_PageCount(bm_), 1u);
}

TEST_F(SparseBitmapTest, UniformRunsFoldIntoMarkersLevelByLevel) {
  // One word all set: a leaf and a middle page exist.
  SetRange(kMiddleBits, kWordBits, true);
  EXPECT_EQ(Bitmap_PageCount(bm_), 3u);
  CheckCounters();
  // A whole leaf page set: the leaf folds into an all-set middle entry.
  SetRange(kMiddleBits + kWordBits, kLeafBits - kWordBits, true);
  EXPECT_EQ(Bitmap_PageCount(bm_), 2u);
  EXPECT_EQ(bm_->count[0], kBitmapPageEntries - 1);  // root entry 1 is still a page
  CheckCounters();
  // 512 such leaves: the middle page folds into an all-set root entry.
  SetRange(kMiddleBits + kLeafBits, kMiddleBits - kLeafBits, true);
  EXPECT_EQ(Bitmap_PageCount(bm_), 1u);
  EXPECT_EQ(bm_->entries[1], kBitmapAllSet);
  EXPECT_EQ(bm_->count[0], kBitmapPageEntries - 1);
  EXPECT_EQ(bm_->count[1], 1u);

  EXPECT_FALSE(Bitmap_Test(bm_, kMiddleBits - 1));
  EXPECT_TRUE(Bitmap_Test(bm_, kMiddleBits));
  EXPECT_TRUE(Bitmap_Test(bm_, 2 * kMiddleBits - 1));
  EXPECT_FALSE(Bitmap_Test(bm_, 2 * kMiddleBits));
  EXPECT_EQ(Bitmap_FindNext(bm_, 0, true), kMiddleBits);
  EXPECT_EQ(Bitmap_FindNext(bm_, kMiddleBits, false), 2 * kMiddleBits);
  EXPECT_EQ(Bitmap_FindNext(bm_, kMiddleBits - 1, false), 2 * kMiddleBits);
  // Setting a bit under an all-set marker changes nothing.
  EXPECT_TRUE(Bitmap_Set(bm_, kMiddleBits + 12345, true));
  EXPECT_EQ(Bitmap_PageCount(bm_), 1u);
}

TEST_F(SparseBitmapTest, ClearingOneBitSplitsAnAllSetSubtree) {
  SetRange(0, kMiddleBits, true);
  ASSERT_EQ(Bitmap_PageCount(bm_), 1u);
  const uint32_t hole = 3 * kLeafBits + 5 * kWordBits + 9;
  EXPECT_TRUE(Bitmap_Set(bm_, hole, false));
  EXPECT_EQ(Bitmap_PageCount(bm_), 3u);
  CheckCounters();
  for (uint32_t i : {0u, hole - 1, hole + 1, hole - 9, hole + 22, 3 * kLeafBits - 1,
                     4 * kLeafBits, kMiddleBits - 1}) {
    EXPECT_TRUE(Bitmap_Test(bm_, i)) << i;
  }
  EXPECT_FALSE(Bitmap_Test(bm_, hole));
  EXPECT_FALSE(Bitmap_Test(bm_, kMiddleBits));
  EXPECT_EQ(Bitmap_FindNext(bm_, 0, false), hole);
  EXPECT_EQ(Bitmap_FindNext(bm_, hole, false), kMiddleBits);
  EXPECT_EQ(Bitmap_FindNext(bm_, hole - 1, true), hole + 1);
  // Filling the hole folds everything back.
  EXPECT_FALSE(Bitmap_Set(bm_, hole, true));
  EXPECT_EQ(Bitmap_PageCount(bm_), 1u);
}

TEST_F(SparseBitmapTest, FindNextNeverAnswersAtOrBelowTheGivenIndex) {
  for (uint32_t i : {0u, 100u, 5000000u, 0xFFFFFFFFu}) Bitmap_Set(bm_, i, true);
  struct Case {
    uint32_t from;
    bool value;
    uint32_t expect;
  } cases[] = {
      {0, true, 100},
      {99, true, 100},
      {100, true, 5000000},
      {5000000, true, 0xFFFFFFFFu},
      {0xFFFFFFFEu, true, 0xFFFFFFFFu},
      // 0xFFFFFFFF wraps to a search from 0, which finds bit 0.
      {0xFFFFFFFFu, true, 0},
      {0, false, 1},
      {99, false, 101},
      {0xFFFFFFFEu, false, 0xFFFFFFFEu},  // only bit 0xFFFFFFFF above, and it is set
      {0xFFFFFFFFu, false, 1},
  };
  for (const auto &c : cases) {
    EXPECT_EQ(Bitmap_FindNext(bm_, c.from, c.value), c.expect) << c.from << " " << c.value;
  }
  // With the only set bits at or below the start, the start comes back.
  Bitmap_Set(bm_, 0xFFFFFFFFu, false);
  EXPECT_EQ(Bitmap_FindNext(bm_, 5000000, true), 5000000u);
  EXPECT_EQ(Bitmap_FindNext(bm_, 6000000, true), 6000000u);
}

TEST_F(SparseBitmapTest, LastIndexIsTheTopBitOfTheLastWord) {
  EXPECT_FALSE(Bitmap_Set(bm_, 0xFFFFFFFFu, true));
  EXPECT_EQ(bm_->count[0], kBitmapPageEntries - 1);
  const auto *middle = reinterpret_cast<const BitmapNode *>(bm_->entries[511]);
  const auto *leaf = reinterpret_cast<const BitmapLeaf *>(middle->entries[511]);
  EXPECT_EQ(leaf->words[511], 0x80000000u);
  EXPECT_FALSE(Bitmap_Test(bm_, 0xFFFFFFFEu));
  EXPECT_FALSE(Bitmap_Test(bm_, 0x7FFFFFFFu));
  EXPECT_EQ(Bitmap_FindNext(bm_, 0, true), 0xFFFFFFFFu);
}

// Differential test against a plain vector of bits. Only some windows of the
// index range are touched (the start, both sides of a root entry boundary
// and the end); every bit outside them stays clear.
class SparseBitmapModel {
 public:
  struct Window {
    uint64_t first;
    uint64_t size;
  };
  static constexpr uint64_t kHalf = 1u << 19;
  static constexpr Window kWindows[] = {
      {0, 2 * kHalf},
      {kMiddleBits - kHalf, 2 * kHalf},
      {(uint64_t{1} << 32) - 2 * kHalf, 2 * kHalf},
  };

  SparseBitmapModel() : bits_(3 * 2 * kHalf) {}

  uint32_t RandomIndex(std::mt19937 &rng) const {
    const Window &w = kWindows[rng() % 3];
    return static_cast<uint32_t>(w.first + rng() % w.size);
  }
  // Slot in bits_, or -1 outside every window.
  int64_t Slot(uint64_t index) const {
    int64_t base = 0;
    for (const Window &w : kWindows) {
      if (index >= w.first && index < w.first + w.size) return base + (index - w.first);
      base += w.size;
    }
    return -1;
  }
  uint64_t WindowEnd(uint64_t index) const {
    for (const Window &w : kWindows) {
      if (index >= w.first && index < w.first + w.size) return w.first + w.size;
    }
    return index;
  }
  bool Get(uint32_t index) const {
    int64_t s = Slot(index);
    return s >= 0 && bits_[s];
  }
  void Put(uint32_t index, bool value) { bits_[Slot(index)] = value; }

  uint32_t FindNext(uint32_t index, bool value) const {
    uint64_t pos = static_cast<uint32_t>(index + 1);
    while (pos <= UINT32_MAX) {
      int64_t s = Slot(pos);
      if (s < 0) {
        if (!value) return static_cast<uint32_t>(pos);
        // Jump to the next window.
        uint64_t next = uint64_t{1} << 33;
        for (const Window &w : kWindows) {
          if (w.first > pos) next = std::min(next, w.first);
        }
        pos = next;
        continue;
      }
      // The rest of this window, searched in one go.
      const auto begin = bits_.begin() + s;
      const auto end = bits_.begin() + (s + WindowEnd(pos) - pos);
      const auto hit = std::find(begin, end, value);
      if (hit != end) return static_cast<uint32_t>(pos + (hit - begin));
      pos = WindowEnd(pos);
    }
    return index;
  }

 private:
  std::vector<bool> bits_;
};

TEST_F(SparseBitmapTest, AgreesWithAPlainBitVector) {
  SparseBitmapModel model;
  std::mt19937 rng(20261214);
  for (int op = 0; op < 30000; op++) {
    const uint32_t index = model.RandomIndex(rng);
    const bool value = rng() & 1;
    switch (rng() % 8) {
      case 0:
      case 1: {
        ASSERT_EQ(Bitmap_Set(bm_, index, value), model.Get(index)) << op;
        model.Put(index, value);
        break;
      }
      case 2: {
        // A run up to a few leaves long, clipped to the window: folds and
        // splits across page edges.
        uint32_t len = rng() % 16 == 0 ? rng() % (3 * kLeafBits) : rng() % 200;
        for (uint32_t i = 0; i < len && model.Slot(uint64_t{index} + i) >= 0; i++) {
          ASSERT_EQ(Bitmap_Set(bm_, index + i, value), model.Get(index + i)) << op;
          model.Put(index + i, value);
        }
        break;
      }
      case 3:
      case 4:
        ASSERT_EQ(Bitmap_Test(bm_, index), model.Get(index)) << op;
        break;
      default:
        ASSERT_EQ(Bitmap_FindNext(bm_, index, value), model.FindNext(index, value))
            << op << " from " << index << " value " << value;
        break;
    }
  }
  CheckCounters();
  for (uint32_t probe : {0u, 0xFFFFFFFFu, 0xFFFFFFFEu, kMiddleBits - 1, kMiddleBits}) {
    EXPECT_EQ(Bitmap_FindNext(bm_, probe, true), model.FindNext(probe, true)) << probe;
    EXPECT_EQ(Bitmap_FindNext(bm_, probe, false), model.FindNext(probe, false)) << probe;
  }
}

TEST(SparseBitmap, FreeClearsTheCallersVariable) {
  SparseBitmap bm = Bitmap_Create();
  for (uint32_t i = 0; i < 3 * kLeafBits; i += 7) Bitmap_Set(bm, i * 977u, true);
  Bitmap_Free(&bm);
  EXPECT_EQ(bm, nullptr);
  Bitmap_Free(&bm);  // a second free is harmless
}

}  // namespace
