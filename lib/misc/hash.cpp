/*
 * Chained hash tables keyed either by NUL-terminated strings, hashed and compared without regard
 * to ASCII case, or by raw pointer values. HashIndex picks the bucket with Hash_String or
 * Hash_Pointer, and HashFind searches that bucket's list. Hash_Insert and Hash_Lookup are built on
 * that pair. Hash_Clear and Hash_Free unlink and free entries, handing each value to freeValue
 * when one is set; keys are stored as given and never freed here.
 */
#include "lib/misc/hash.h"

#include <bit>
#include <cstdlib>

#include "lib/log/log.h"

static constexpr char kHashFile[] = "lib/misc/hash";

HashTable *Hash_Alloc(uint32_t numBuckets, HashFreeValueFn freeValue, uint8_t stringKeys) {
  // A count that is not a power of 2, including 0, panics. The index functions mask by numBits and
  // depend on this.
  if (!std::has_single_bit(numBuckets)) {
    Log_Panic("Hash_Alloc only takes powers of 2 \n");
  }
  auto *table = static_cast<HashTable *>(malloc(sizeof(HashTable)));
  if (table == nullptr) {
    RVX_PANIC_MEM_SHORT(kHashFile);
  }
  table->numBuckets = numBuckets;
  // numBits is the power of 2, so 64 buckets give 6.
  table->numBits = static_cast<uint32_t>(std::countr_zero(numBuckets));
  table->buckets = static_cast<DblLnkLst_Links *>(malloc(sizeof(DblLnkLst_Links) * numBuckets));
  if (table->buckets == nullptr) {
    RVX_PANIC_MEM_SHORT(kHashFile);
  }
  for (uint32_t i = 0; i < numBuckets; i++) {
    DblLnkLst_Init(&table->buckets[i]);
  }
  table->freeValue = freeValue;
  table->stringKeys = stringKeys;
  return table;
}

HashTable *Hash_AllocStrings(uint32_t numBuckets, HashFreeValueFn freeValue) {
  return Hash_Alloc(numBuckets, freeValue, 1);
}

HashTable *Hash_AllocPointers(uint32_t numBuckets, HashFreeValueFn freeValue) {
  return Hash_Alloc(numBuckets, freeValue, 0);
}

static constexpr char HashAsciiLower(char c) {
  return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
}

// Folds only ASCII letters, as the string hash does: a locale-aware compare
// could call two keys equal that hash to different buckets.
static bool HashKeysEqualNoCase(const char *a, const char *b) {
  for (;; a++, b++) {
    if (HashAsciiLower(*a) != HashAsciiLower(*b)) {
      return false;
    }
    if (*a == '\0') {
      return true;
    }
  }
}

// numBits is at most 31 (numBuckets is a uint32 power of 2); the mask is
// 64 bits wide so that shifting it by numBits loses nothing.
static uint64_t HashMask(uint32_t numBits) { return (uint64_t{1} << numBits) - 1; }

uint32_t Hash_String(const char *string, uint32_t numBits) {
  if (string == nullptr || *string == '\0') {
    return 0;
  }
  uint32_t h = 0;
  for (const char *s = string; *s != '\0'; s++) {
    // The signed widening is part of the hash value: byte 0xE9 enters as 0xFFFFFFE9, not 0xE9.
    int32_t c = static_cast<int8_t>(HashAsciiLower(*s));
    // Lowering before mixing puts "Key" and "KEY" in the same bucket, which matches the comparison
    // in HashKeysEqualNoCase.
    h = std::rotl(h ^ static_cast<uint32_t>(c), 5);
  }
  // A one-bucket table has no bits to fold into; folding by 0 would never end.
  if (numBits == 0) {
    return 0;
  }
  const uint64_t mask = HashMask(numBits);
  uint64_t folded = h;
  // The loop folds until the value fits the mask: with numBits 3 and h 44, (44 & 7) ^ (44 >> 3) =
  // 4 ^ 5 = 1.
  while (folded > mask) {
    folded = (folded & mask) ^ (folded >> numBits);
  }
  return static_cast<uint32_t>(folded);
}

uint32_t Hash_Pointer(const void *pointer, uint32_t numBits) {
  // Whole-width pointer arithmetic: the upper half of the folded bits must
  // not be lost to a 32-bit mask.
  const uint64_t p = reinterpret_cast<uintptr_t>(pointer);
  const uint64_t mask = HashMask(numBits);
  // Only bits below 2 x numBits take part: with numBits 4 and pointer 0x1234, 0x4 ^ 0x3 gives
  // bucket 7, and the higher bits are dropped.
  return static_cast<uint32_t>((p & mask) ^ ((p & (mask << numBits)) >> numBits));
}

static uint32_t HashIndex(const HashTable *table, const void *key) {
  return table->stringKeys ? Hash_String(static_cast<const char *>(key), table->numBits)
                           : Hash_Pointer(key, table->numBits);
}

HashEntry *HashFind(uint32_t index, const HashTable *table, const void *key) {
  DblLnkLst_Links *head = &table->buckets[index];
  // The walk follows prev links from the bucket head back round to it. An empty bucket has
  // head->prev == head, so it returns NULL at once.
  for (DblLnkLst_Links *l = head->prev; l != head; l = l->prev) {
    HashEntry *entry = DblLnkLst_Container(l, HashEntry, link);
    if (table->stringKeys ? HashKeysEqualNoCase(static_cast<const char *>(entry->key),
                                                static_cast<const char *>(key))
                          : entry->key == key) {
      return entry;
    }
  }
  return nullptr;
}

bool Hash_Insert(HashTable *table, const void *key, void *value) {
  const uint32_t index = HashIndex(table, key);
  // The duplicate check searches the bucket the new entry would join, so a key that equals a
  // stored one without regard to case is refused.
  if (HashFind(index, table, key) != nullptr) {
    return false;
  }
  auto *entry = static_cast<HashEntry *>(malloc(sizeof(HashEntry)));
  if (entry == nullptr) {
    RVX_PANIC_MEM_SHORT(kHashFile);
  }
  DblLnkLst_Init(&entry->link);
  entry->key = key;
  entry->value = value;
  DblLnkLst_Link(&table->buckets[index], &entry->link);
  return true;
}

bool Hash_Lookup(const HashTable *table, const void *key, void **value) {
  HashEntry *entry = HashFind(HashIndex(table, key), table, key);
  if (entry == nullptr) {
    return false;
  }
  if (value != nullptr) {
    *value = entry->value;
  }
  return true;
}

void Hash_Clear(HashTable *table) {
  for (uint32_t i = 0; i < table->numBuckets; i++) {
    DblLnkLst_Links *head = &table->buckets[i];
    DblLnkLst_Links *cur;
    DblLnkLst_Links *nxt;
    // The safe form reads the next link before the current entry is unlinked and freed.
    DblLnkLst_ForEachSafe(cur, nxt, head) {
      HashEntry *entry = DblLnkLst_Container(cur, HashEntry, link);
      DblLnkLst_Unlink(cur);
      if (table->freeValue != nullptr) {
        table->freeValue(entry->value);
      }
      free(entry);
    }
  }
}

void Hash_Free(HashTable *table) {
  if (table == nullptr) {
    return;
  }
  // Entries are freed before the bucket array they hang from.
  Hash_Clear(table);
  free(table->buckets);
  free(table);
}
