// A bitmap over the whole 32-bit index range that spends memory only where
// neighbouring bits differ.
//
// Three levels of pages of 512 entries: index bits 31-23 pick the root
// entry, 22-14 the middle entry, 13-5 the leaf word and 4-0 the bit in that
// word. A root or middle entry is the all-clear marker (every bit below is
// clear), the all-set marker, or the page of the next level. Each page
// counts its entries that are all-clear and all-set; a page other than the
// root whose entries have all become uniform of one kind is folded into its
// parent's entry, so runs of 32, 16,384 and 8,388,608 equal bits cost no page
// below them. The root page always exists.
//
// A bitmap belongs to one caller at a time (no lock). Running out of memory
// is a fatal stop.
#pragma once

#include <cstddef>
#include <cstdint>

inline constexpr uint32_t kBitmapPageEntries = 512;

// Level 0 and 1 entries: a marker or the address of the page below.
using BitmapEntry = uintptr_t;
inline constexpr BitmapEntry kBitmapAllClear = 0;
inline constexpr BitmapEntry kBitmapAllSet = ~BitmapEntry{0};

// count[0]: entries that are all-clear; count[1]: entries that are all-set.
struct BitmapNode {
  uint16_t count[2];
  BitmapEntry entries[kBitmapPageEntries];
};
struct BitmapLeaf {
  uint16_t count[2];
  uint32_t words[kBitmapPageEntries];
};

// A bitmap is its root page.
using SparseBitmap = BitmapNode *;

// A bitmap with every bit clear.
SparseBitmap Bitmap_Create();
// Frees every page and clears *bitmap (nothing happens for NULL).
void Bitmap_Free(SparseBitmap *bitmap);
bool Bitmap_Test(SparseBitmap bitmap, uint32_t index);
// Sets the bit to value; returns its previous value.
bool Bitmap_Set(SparseBitmap bitmap, uint32_t index, bool value);
// The lowest index above index whose bit equals value, or index itself when
// there is none. The search starts at index + 1 and wraps, so 0xFFFFFFFF
// searches the whole range from 0.
uint32_t Bitmap_FindNext(SparseBitmap bitmap, uint32_t index, bool value);
// Pages the bitmap holds, the root included (what it costs in memory).
size_t Bitmap_PageCount(SparseBitmap bitmap);
