// I/O vectors: one read or write of whole sectors whose data lies in a list
// of memory pieces (scatter-gather).
//
// Vectors made by IOV_Allocate, IOV_Duplicate and IOV_Split are a single
// allocation, the header followed by its entries; allocEntries is set only
// when the vector owns a separately allocated entry array.
#pragma once

#include <cstddef>
#include <cstdint>

struct IOVEntry {
  void *base;
  uint32_t length;
};

struct IOVector {
  bool read;             // true: the disk fills the entries
  uint64_t startSector;  // first sector of the range
  uint64_t numSectors;
  uint64_t numBytes;     // bytes the entries describe, normally numSectors x 512
  uint32_t numEntries;
  IOVEntry *entries;
  IOVEntry *allocEntries;  // entry array owned by this vector, freed with it
};

// First entry of a zero-marked vector: sectors without a buffer that read as
// zeros.
inline void *const kIOVZeroMarkBase = reinterpret_cast<void *>(uintptr_t{0xF0F0});

inline bool IOV_IsZeroMarked(const IOVector *v) {
  return v->numEntries > 0 && v->entries[0].base == kIOVZeroMarkBase && v->entries[0].length == 0;
}

IOVector *IOV_Allocate(uint32_t numEntries);
// Fills a caller-owned header and entry over one buffer. Nothing in it is
// owned by the vector, so it must not be given to IOV_Free.
void IOV_InitSingle(IOVector *vector, IOVEntry *entry, uint64_t startSector, uint64_t numSectors,
                    uint32_t sectorSize, void *buffer, bool read);
// Copies source into destination, its entries into inlineEntries when there
// are at most inlineLimit of them, else into a new array that destination
// owns (allocEntries). Data buffers are shared.
void IOV_DuplicateInto(const IOVector *source, uint32_t inlineLimit, IOVEntry *inlineEntries,
                       IOVector *destination);
IOVector *IOV_Duplicate(const IOVector *source);
void IOV_Free(IOVector *vector);

// Takes the first numSectors sectors off the front of vector into a new
// vector and advances vector past them; vector's entries are changed in place.
IOVector *IOV_Split(IOVector *vector, uint64_t numSectors, uint32_t sectorSize);
// The entry walk of IOV_Split: moves the first byteCount bytes of vector's
// entries into the inline entries of split.
void IOV_InitSplit(IOVector *vector, uint64_t byteCount, IOVector *split);

bool IOV_IsZero(const IOVector *vector);
size_t IOV_ReadIovToBuf(const IOVEntry *entries, uint32_t numEntries, void *buffer,
                        size_t bufferLength);
// Index of the entry holding byteOffset; numEntries (and a warning) when the
// offset lies beyond the entries.
uint32_t IOV_FindOffset(const IOVEntry *entries, uint32_t numEntries, uint64_t byteOffset,
                        uint32_t *offsetInEntry);
size_t IOV_WriteBufToIov(const void *buffer, size_t length, const IOVEntry *entries,
                         uint32_t numEntries, uint64_t byteOffset);
// Copies the part of the disk that both vectors cover from source's data
// into destination's; returns the bytes copied.
uint64_t IOV_CopyOverlap(const IOVector *source, IOVector *destination, uint32_t sectorShift);
