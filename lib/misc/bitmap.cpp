#include "lib/misc/bitmap.h"

#include <bit>
#include <cstdlib>

#include "lib/log/log.h"

namespace {

constexpr char kBitmapFile[] = "lib/misc/bitmap";
constexpr int kBitmapBugCounter = 22264;
constexpr uint32_t kBitmapLeafLevel = 2;

struct BitmapPath {
  uint32_t idx[3];  // root entry, middle entry, leaf word
};

BitmapPath BitmapSplitIndex(uint32_t index) {
  return {{index >> 23, (index >> 14) & 511u, (index >> 5) & 511u}};
}

bool BitmapIsMarker(BitmapEntry e) { return e == kBitmapAllClear || e == kBitmapAllSet; }
BitmapEntry BitmapMarker(bool value) { return value ? kBitmapAllSet : kBitmapAllClear; }
uint32_t BitmapUniformWord(bool value) { return value ? ~0u : 0u; }

template <typename Page>
Page *BitmapAllocPage() {
  auto *page = static_cast<Page *>(malloc(sizeof(Page)));
  if (page == nullptr) RVX_PANIC_MEM(kBitmapFile);
  return page;
}

// level is the level of page: its entries refer to pages of level + 1.
void BitmapFreePage(void *page, uint32_t level) {
  if (level < kBitmapLeafLevel) {
    auto *node = static_cast<BitmapNode *>(page);
    for (BitmapEntry e : node->entries) {
      if (!BitmapIsMarker(e)) BitmapFreePage(reinterpret_cast<void *>(e), level + 1);
    }
  }
  free(page);
}

// Replaces the marker in parent->entries[slot] by a page (of level
// childLevel) that carries the marker in every entry.
void *BitmapSplitEntry(BitmapNode *parent, uint32_t slot, uint32_t childLevel) {
  const bool kind = parent->entries[slot] == kBitmapAllSet;
  void *page;
  uint16_t *count;
  if (childLevel == kBitmapLeafLevel) {
    auto *leaf = BitmapAllocPage<BitmapLeaf>();
    for (uint32_t &w : leaf->words) w = BitmapUniformWord(kind);
    count = leaf->count;
    page = leaf;
  } else {
    auto *node = BitmapAllocPage<BitmapNode>();
    for (BitmapEntry &e : node->entries) e = BitmapMarker(kind);
    count = node->count;
    page = node;
  }
  count[kind] = kBitmapPageEntries;
  count[!kind] = 0;
  RVX_ASSERT_BUG(kBitmapFile, parent->count[kind] > 0, kBitmapBugCounter);
  parent->count[kind]--;
  parent->entries[slot] = reinterpret_cast<BitmapEntry>(page);
  return page;
}

// The leaf word on path has just become uniform of kind: count it, and fold
// every page that is now uniform into its parent's entry.
void BitmapFoldUp(BitmapNode *const parents[2], BitmapLeaf *leaf, const BitmapPath &path,
                  bool kind) {
  RVX_ASSERT_BUG(kBitmapFile, leaf->count[kind] < kBitmapPageEntries, kBitmapBugCounter);
  if (++leaf->count[kind] < kBitmapPageEntries) return;
  BitmapFreePage(leaf, kBitmapLeafLevel);
  BitmapNode *middle = parents[1];
  middle->entries[path.idx[1]] = BitmapMarker(kind);
  RVX_ASSERT_BUG(kBitmapFile, middle->count[kind] < kBitmapPageEntries, kBitmapBugCounter);
  if (++middle->count[kind] < kBitmapPageEntries) return;
  BitmapFreePage(middle, 1);
  BitmapNode *root = parents[0];
  root->entries[path.idx[0]] = BitmapMarker(kind);
  // The root stays even when every entry is uniform.
  RVX_ASSERT_BUG(kBitmapFile, root->count[kind] < kBitmapPageEntries, kBitmapBugCounter);
  root->count[kind]++;
}

// The word that holds the bit at pos, without creating pages. A marker met
// on the way stands for a uniform word; *levelHit tells at which level the
// walk ended (2 for a real leaf word).
uint32_t BitmapLookup(SparseBitmap bitmap, uint32_t pos, uint32_t *levelHit) {
  const BitmapPath path = BitmapSplitIndex(pos);
  const BitmapNode *node = bitmap;
  for (uint32_t level = 0; level < kBitmapLeafLevel; level++) {
    const BitmapEntry e = node->entries[path.idx[level]];
    if (BitmapIsMarker(e)) {
      *levelHit = level;
      return BitmapUniformWord(e == kBitmapAllSet);
    }
    if (level + 1 == kBitmapLeafLevel) {
      *levelHit = kBitmapLeafLevel;
      return reinterpret_cast<const BitmapLeaf *>(e)->words[path.idx[2]];
    }
    node = reinterpret_cast<const BitmapNode *>(e);
  }
  RVX_NOT_REACHED(kBitmapFile);
}

size_t BitmapCountPages(const void *page, uint32_t level) {
  size_t n = 1;
  if (level < kBitmapLeafLevel) {
    for (BitmapEntry e : static_cast<const BitmapNode *>(page)->entries) {
      if (!BitmapIsMarker(e)) n += BitmapCountPages(reinterpret_cast<const void *>(e), level + 1);
    }
  }
  return n;
}

}  // namespace

SparseBitmap Bitmap_Create() {
  auto *root = BitmapAllocPage<BitmapNode>();
  for (BitmapEntry &e : root->entries) e = kBitmapAllClear;
  root->count[0] = kBitmapPageEntries;
  root->count[1] = 0;
  return root;
}

void Bitmap_Free(SparseBitmap *bitmap) {
  if (bitmap == nullptr || *bitmap == nullptr) return;
  BitmapFreePage(*bitmap, 0);
  *bitmap = nullptr;
}

bool Bitmap_Test(SparseBitmap bitmap, uint32_t index) {
  uint32_t level;
  return (BitmapLookup(bitmap, index, &level) >> (index & 31u)) & 1u;
}

bool Bitmap_Set(SparseBitmap bitmap, uint32_t index, bool value) {
  const BitmapPath path = BitmapSplitIndex(index);
  BitmapNode *parents[2];
  BitmapNode *node = bitmap;
  BitmapLeaf *leaf = nullptr;
  for (uint32_t level = 0; level < kBitmapLeafLevel; level++) {
    parents[level] = node;
    BitmapEntry e = node->entries[path.idx[level]];
    if (e == BitmapMarker(value)) return value;
    void *child = e == BitmapMarker(!value)
                      ? BitmapSplitEntry(node, path.idx[level], level + 1)
                      : reinterpret_cast<void *>(e);
    if (level + 1 == kBitmapLeafLevel) {
      leaf = static_cast<BitmapLeaf *>(child);
    } else {
      node = static_cast<BitmapNode *>(child);
    }
  }

  uint32_t &word = leaf->words[path.idx[2]];
  const uint32_t bit = 1u << (index & 31u);
  const bool old = (word & bit) != 0;
  if (old == value) return old;
  if (word == BitmapUniformWord(old)) {
    // One flip never makes a word uniform of the other kind.
    RVX_ASSERT_BUG(kBitmapFile, leaf->count[old] > 0, kBitmapBugCounter);
    leaf->count[old]--;
    word ^= bit;
    return old;
  }
  word ^= bit;
  if (word == BitmapUniformWord(value)) BitmapFoldUp(parents, leaf, path, value);
  return old;
}

uint32_t Bitmap_FindNext(SparseBitmap bitmap, uint32_t index, bool value) {
  const uint32_t skip = BitmapUniformWord(!value);
  // 64 bits, so that stepping past the last word ends the loop.
  uint64_t pos = static_cast<uint32_t>(index + 1);
  // Bits below the starting bit do not count.
  uint32_t below = (1u << (pos & 31u)) - 1u;
  while (pos <= UINT32_MAX) {
    uint32_t level;
    uint32_t word = BitmapLookup(bitmap, static_cast<uint32_t>(pos), &level);
    word = (word & ~below) | (skip & below);
    if (word != skip) {
      return static_cast<uint32_t>((pos & ~uint64_t{31}) |
                                   static_cast<uint32_t>(std::countr_zero(word ^ skip)));
    }
    // Step over the whole word, or the whole folded subtree it lies in.
    const unsigned shift = level == 0 ? 23u : level == 1 ? 14u : 5u;
    pos = ((pos >> shift) + 1) << shift;
    below = 0;
  }
  return index;
}

size_t Bitmap_PageCount(SparseBitmap bitmap) {
  return bitmap == nullptr ? 0 : BitmapCountPages(bitmap, 0);
}
