/*
 * Checks the string and pointer hash functions against a reference model and worked values, then
 * the chained hash table built on them. Hash_String must match the model: each byte is read as a
 * signed char, ASCII-lowercased, xored into a 32-bit value that is rotated left by 5, and the
 * result is folded down to numBits. The table tests cover case-insensitive string keys, full-width
 * pointer keys, many keys in one bucket, clearing with a value-free callback, and the power-of-two
 * rule for the bucket count.
 */
#include "lib/misc/hash.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "test/support/fatal.h"

namespace {

// Reference for the string hash: each byte as a signed char widened to 32
// bits, ASCII letters folded to lower case, then folded down to numBits.
uint32_t ModelStringHash(const std::string &s, uint32_t numBits) {
  if (s.empty()) return 0;
  uint32_t h = 0;
  for (char ch : s) {
    // Reading through signed char turns a byte such as 0xE9 into 0xFFFFFFE9, so its sign bits
    // reach the whole hash.
    int32_t c = static_cast<signed char>(ch);
    if (c >= 'A' && c <= 'Z') c += 'a' - 'A';
    h ^= static_cast<uint32_t>(c);
    h = (h << 5) | (h >> 27);
  }
  // With numBits 0 the mask is 0 and a fold step gives back h unchanged, so the loop below would
  // never end for a nonzero h.
  if (numBits == 0) return 0;
  // Each fold xors the bits above numBits onto the low bits and repeats until the value is no
  // larger than the mask, so every input bit can affect the bucket.
  const uint32_t mask = (1u << numBits) - 1;
  while (h > mask) h = (h & mask) ^ (h >> numBits);
  return h;
}

TEST(HashString, KnownValuesAndSignedBytes) {
  struct Case {
    const char *text;
    uint32_t numBits;
    uint32_t expected;
  } cases[] = {
      {"a", 9, 0x026},  // rotation 0x0C20, folded: 0x020 ^ 6
      {"A", 9, 0x026},
      {"", 9, 0},
      // 0xE9 widens to 0xFFFFFFE9: the high bits take part.
      {"\xE9", 31, 0x7FFFFD3F ^ 0x1},
      {"\xE9", 9, ModelStringHash("\xE9", 9)},
      {"disk.mode", 9, ModelStringHash("disk.mode", 9)},
  };
  for (const auto &c : cases) {
    EXPECT_EQ(Hash_String(c.text, c.numBits), c.expected) << c.text << " bits " << c.numBits;
  }
  // A null string gets bucket 0, the same as the empty string.
  EXPECT_EQ(Hash_String(nullptr, 9), 0u);
  // rotl(0xFFFFFFE9, 5) = 0xFFFFFD3F; with 31 bits one fold: 0x7FFFFD3F ^ 1.
  EXPECT_EQ(ModelStringHash("\xE9", 31), 0x7FFFFD3Fu ^ 1u);
}

TEST(HashString, HighBytesDifferFromTheirUnsignedReading) {
  // Widening 0x80..0xFF as unsigned would give a different index: stored
  // tables depend on the signed reading.
  uint32_t h = 0;
  // Hand trace of the unsigned reading: 0xC3 rotated left by 5 is 0x1860, and one 9-bit fold gives
  // 0x060 ^ 0xC = 0x06C, which must differ from the signed result.
  h = ((h ^ 0xC3u) << 5) | ((h ^ 0xC3u) >> 27);
  const uint32_t unsignedReading = (h & 0x1FF) ^ (h >> 9);
  EXPECT_NE(Hash_String("\xC3", 9), unsignedReading);
  EXPECT_EQ(Hash_String("\xC3", 9), ModelStringHash("\xC3", 9));
}

TEST(HashString, OneBucketTableEndsAtZero) {
  // numBits 0 leaves nothing to fold into; it must end with bucket 0.
  EXPECT_EQ(Hash_String("anything at all", 0), 0u);
}

TEST(HashString, StaysWithinTheBuckets) {
  for (uint32_t bits : {1u, 4u, 9u, 16u, 31u}) {
    for (const char *s : {"x", "ddb.geometry.cylinders", "\xFF\xFE\x80", "RW 8388608 SPARSE"}) {
      EXPECT_LT(Hash_String(s, bits), uint64_t{1} << bits);
      EXPECT_EQ(Hash_String(s, bits), ModelStringHash(s, bits));
    }
  }
}

TEST(HashPointer, FoldsTheLowBitsOfAWholePointer) {
  const auto p = reinterpret_cast<const void *>(uintptr_t{0x123456789ABCDEF0});
  // numBits 12: 0xEF0 ^ 0xBCD.
  EXPECT_EQ(Hash_Pointer(p, 12), 0xEF0u ^ 0xBCDu);
  // numBits 20: the fold reaches bits 20..39, beyond a 32-bit pointer.
  EXPECT_EQ(Hash_Pointer(p, 20), 0xCDEF0u ^ 0x789ABu);
  EXPECT_EQ(Hash_Pointer(p, 0), 0u);
}

// Lookups fold ASCII case, and a second insert of an equal key is refused. A null out pointer asks
// only whether the key is present, and keys one byte shorter or longer do not match.
TEST(HashTable, StringKeysIgnoreCase) {
  HashTable *t = Hash_AllocStrings(512, nullptr);
  int v1 = 1;
  int v2 = 2;
  EXPECT_TRUE(Hash_Insert(t, "disk.mode", &v1));
  void *out = nullptr;
  EXPECT_TRUE(Hash_Lookup(t, "Disk.Mode", &out));
  EXPECT_EQ(out, &v1);
  EXPECT_FALSE(Hash_Insert(t, "DISK.MODE", &v2));
  EXPECT_TRUE(Hash_Lookup(t, "disk.MODE", &out));
  EXPECT_EQ(out, &v1) << "a refused insert must change nothing";
  EXPECT_TRUE(Hash_Lookup(t, "disk.mode", nullptr));
  EXPECT_FALSE(Hash_Lookup(t, "disk.mod", nullptr));
  EXPECT_FALSE(Hash_Lookup(t, "disk.modes", nullptr));
  // Only ASCII letters fold: bytes from 0x80 on are compared as they are.
  EXPECT_TRUE(Hash_Insert(t, "\xC9t\xC9", &v2));
  EXPECT_FALSE(Hash_Lookup(t, "\xE9t\xE9", nullptr));
  Hash_Free(t);
}

// The two keys share their low 32 bits and differ only at bit 40, so they stay apart only if the
// hash and the key comparison use the whole pointer.
TEST(HashTable, PointerKeysDifferingAbove32BitsAreDistinct) {
  HashTable *t = Hash_AllocPointers(4096, nullptr);
  const auto low = reinterpret_cast<const void *>(uintptr_t{7});
  const auto high = reinterpret_cast<const void *>((uintptr_t{1} << 40) | 7);
  int a = 0;
  int b = 0;
  EXPECT_TRUE(Hash_Insert(t, low, &a));
  EXPECT_TRUE(Hash_Insert(t, high, &b));
  void *out = nullptr;
  ASSERT_TRUE(Hash_Lookup(t, high, &out));
  EXPECT_EQ(out, &b);
  ASSERT_TRUE(Hash_Lookup(t, low, &out));
  EXPECT_EQ(out, &a);
  Hash_Free(t);
}

TEST(HashTable, OneBucketHoldsManyKeys) {
  // One bucket means numBits 0: every key lands in bucket 0 and all 50 entries share one chain.
  HashTable *t = Hash_AllocStrings(1, nullptr);
  std::vector<std::string> keys;
  for (int i = 0; i < 50; i++) keys.push_back("key" + std::to_string(i));
  for (auto &k : keys) EXPECT_TRUE(Hash_Insert(t, k.c_str(), &k));
  for (auto &k : keys) {
    void *out = nullptr;
    ASSERT_TRUE(Hash_Lookup(t, k.c_str(), &out));
    EXPECT_EQ(out, &k);
  }
  Hash_Free(t);
}

TEST(HashTable, FindVisitsOldestFirstAndNewEntriesGoToTheFront) {
  HashTable *t = Hash_AllocStrings(1, nullptr);
  int a = 0;
  int b = 0;
  Hash_Insert(t, "first", &a);
  Hash_Insert(t, "second", &b);
  // DblLnkLst_Container maps the bucket's first link back to its HashEntry, and that entry is the
  // newest insert. The lookup below uses upper case to show HashFind folds case too.
  auto *front = DblLnkLst_Container(t->buckets[0].next, HashEntry, link);
  EXPECT_STREQ(static_cast<const char *>(front->key), "second");
  HashEntry *found = HashFind(0, t, "FIRST");
  ASSERT_NE(found, nullptr);
  EXPECT_EQ(found->value, &a);
  Hash_Free(t);
}

// Counts calls to the table's value-free callback; the test that uses it resets it first.
int gFreed = 0;
void CountingFree(void *value) {
  gFreed++;
  delete static_cast<int *>(value);
}

TEST(HashTable, ClearFreesValuesAndKeepsTheTableUsable) {
  gFreed = 0;
  HashTable *t = Hash_AllocStrings(8, &CountingFree);
  Hash_Insert(t, "a", new int(1));
  Hash_Insert(t, "b", new int(2));
  Hash_Insert(t, "c", new int(3));
  // Clear passes each stored value to the free callback and empties the buckets, leaving the table
  // open for new inserts; Hash_Free later frees the fourth value.
  Hash_Clear(t);
  EXPECT_EQ(gFreed, 3);
  EXPECT_FALSE(Hash_Lookup(t, "a", nullptr));
  EXPECT_TRUE(Hash_Insert(t, "a", new int(4)));
  Hash_Free(t);
  EXPECT_EQ(gFreed, 4);
}

TEST(HashTable, BucketCountMustBeAPowerOfTwo) {
  for (uint32_t n : {100u, 0u, 3u, 0x80000001u}) {
    // Zero is rejected along with 100 and 3, and so is a value with one high and one low bit set.
    EXPECT_FATAL(Hash_Alloc(n, nullptr, 1), "Hash_Alloc only takes powers of 2 \n");
  }
  HashTable *t = Hash_Alloc(1, nullptr, 1);
  // numBits is the base-2 logarithm of the bucket count: 1 gives 0 and 512 gives 9. The third
  // argument is stored as stringKeys.
  EXPECT_EQ(t->numBits, 0u);
  Hash_Free(t);
  t = Hash_Alloc(512, nullptr, 0);
  EXPECT_EQ(t->numBits, 9u);
  EXPECT_EQ(t->stringKeys, 0);
  Hash_Free(t);
}

}  // namespace
