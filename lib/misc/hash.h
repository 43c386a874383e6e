// Chained hash tables with case-insensitive string keys or pointer keys.
//
// The table neither copies nor frees keys; values are handed to freeValue
// (when given) as the table is cleared. Keys are unique within a table.
#pragma once

#include <cstdint>

#include "lib/misc/dblLnkLst.h"

using HashFreeValueFn = void (*)(void *value);

struct HashTable {
  uint32_t numBuckets;  // a power of 2
  uint32_t numBits;     // log2(numBuckets)
  uint8_t stringKeys;   // 1: NUL-terminated keys compared without case; 0: pointers
  HashFreeValueFn freeValue;
  DblLnkLst_Links *buckets;
};

struct HashEntry {
  DblLnkLst_Links link;
  const void *key;
  void *value;
};

HashTable *Hash_Alloc(uint32_t numBuckets, HashFreeValueFn freeValue, uint8_t stringKeys);
HashTable *Hash_AllocStrings(uint32_t numBuckets, HashFreeValueFn freeValue);
HashTable *Hash_AllocPointers(uint32_t numBuckets, HashFreeValueFn freeValue);

// FALSE, and nothing changes, when the key is already present.
bool Hash_Insert(HashTable *table, const void *key, void *value);
// TRUE and *value (when value is not NULL) when the key is present.
bool Hash_Lookup(const HashTable *table, const void *key, void **value);
// Frees every entry, handing each value to freeValue first; the buckets stay.
void Hash_Clear(HashTable *table);
void Hash_Free(HashTable *table);

// Bucket index of a string key. Each byte is taken as a signed char widened
// to 32 bits (so bytes from 0x80 on set the high bits): stored tables and
// their users depend on exactly this value.
uint32_t Hash_String(const char *string, uint32_t numBits);
// Bucket index of a pointer key: the low 2 x numBits bits folded once.
uint32_t Hash_Pointer(const void *pointer, uint32_t numBits);
// The entry for key in bucket index, or NULL; visits entries oldest first.
HashEntry *HashFind(uint32_t index, const HashTable *table, const void *key);
