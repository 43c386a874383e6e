/*
 * Builds, copies and splits I/O vectors, each a sector range plus a list of memory pieces, and
 * copies data between them. IOV_Allocate places the entries right after the header in one block.
 * IOV_Duplicate and IOV_Split reuse that layout, so IOV_Free needs one free, plus allocEntries
 * when it is set. IOV_Split cuts sectors off the front through IOV_InitSplit, which may shorten
 * one entry and leave its tail as the vector's new first entry. The byte helpers locate an offset
 * with IOV_FindOffset and copy between flat buffers and entries, and IOV_CopyOverlap combines them
 * to move the byte range two vectors share.
 */
#include "lib/misc/iovector.h"

#include <algorithm>
#include <cinttypes>
#include <cstdlib>
#include <cstring>

#include "lib/log/log.h"

static constexpr char kIOVFile[] = "lib/misc/iovector";

// Consistency checks of our own (the numbers identify the check in the
// fatal text).
static constexpr int kIOVBugNullBuffer = 29009;
static constexpr int kIOVBugNullEntryBase = 33859;
static constexpr int kIOVBugSplitPastEnd = 41001;
static constexpr int kIOVBugSingleTooLong = 41002;

// IOVInlineEntries uses v + 1 as the entry array, so the header size must keep that address
// aligned for IOVEntry.
static_assert(sizeof(IOVector) % alignof(IOVEntry) == 0,
              "inline entries start right after the header");

static IOVEntry *IOVInlineEntries(IOVector *v) { return reinterpret_cast<IOVEntry *>(v + 1); }

IOVector *IOV_Allocate(uint32_t numEntries) {
  // size_t arithmetic: a large entry count must not wrap to a small block.
  const size_t size = sizeof(IOVector) + size_t{numEntries} * sizeof(IOVEntry);
  auto *v = static_cast<IOVector *>(malloc(size));
  if (v == nullptr) {
    RVX_PANIC_MEM(kIOVFile);
  }
  // Only the entry count and the two pointers are set here. read, the sector fields and numBytes
  // stay uninitialised for the caller to fill.
  v->numEntries = numEntries;
  v->entries = IOVInlineEntries(v);
  v->allocEntries = nullptr;
  return v;
}

void IOV_InitSingle(IOVector *vector, IOVEntry *entry, uint64_t startSector, uint64_t numSectors,
                    uint32_t sectorSize, void *buffer, bool read) {
  // Widening before the multiply keeps the product from wrapping in 32 bits. The result is then
  // checked against the 32-bit entry length.
  const uint64_t numBytes = uint64_t{sectorSize} * numSectors;
  // One entry holds at most 4 GiB - 1 bytes; a longer range would silently
  // describe fewer bytes than it claims.
  RVX_ASSERT_BUG(kIOVFile, numBytes <= UINT32_MAX, kIOVBugSingleTooLong);
  vector->read = read;
  vector->startSector = startSector;
  vector->numSectors = numSectors;
  vector->numBytes = numBytes;
  vector->numEntries = 1;
  vector->entries = entry;
  // The entry is the caller's: nothing here is for IOV_Free to release.
  vector->allocEntries = nullptr;
  entry->base = buffer;
  entry->length = static_cast<uint32_t>(numBytes);
}

void IOV_DuplicateInto(const IOVector *source, uint32_t inlineLimit, IOVEntry *inlineEntries,
                       IOVector *destination) {
  *destination = *source;
  // The header copy above brings across the sector fields; entries and allocEntries are then
  // pointed at destination's own storage. With an inlineLimit of 4, for example, a 3-entry source
  // uses inlineEntries and a 6-entry source gets a malloc'd array.
  if (source->numEntries > inlineLimit) {
    auto *array = static_cast<IOVEntry *>(malloc(size_t{source->numEntries} * sizeof(IOVEntry)));
    if (array == nullptr) {
      RVX_PANIC_MEM(kIOVFile);
    }
    destination->entries = array;
    destination->allocEntries = array;
  } else {
    destination->entries = inlineEntries;
    destination->allocEntries = nullptr;
  }
  if (source->numEntries > 0) {
    memcpy(destination->entries, source->entries, size_t{source->numEntries} * sizeof(IOVEntry));
  }
}

IOVector *IOV_Duplicate(const IOVector *source) {
  IOVector *copy = IOV_Allocate(source->numEntries);
  IOVEntry *entries = copy->entries;
  *copy = *source;
  // The header copy replaced entries with source's pointer, so the inline address saved beforehand
  // is restored. The copy never owns a separate array.
  copy->entries = entries;
  copy->allocEntries = nullptr;
  if (source->numEntries > 0) {
    memcpy(entries, source->entries, size_t{source->numEntries} * sizeof(IOVEntry));
  }
  return copy;
}

void IOV_Free(IOVector *vector) {
  if (vector == nullptr) {
    return;
  }
  if (vector->allocEntries != nullptr) {
    free(vector->allocEntries);
    vector->allocEntries = nullptr;
  }
  free(vector);
}

void IOV_InitSplit(IOVector *vector, uint64_t byteCount, IOVector *split) {
  uint64_t bytes = 0;
  uint32_t count = 0;
  bool haveRemainder = false;
  IOVEntry remainder{};

  // The loop stops once byteCount bytes are taken or the entries run out; when they run out, split
  // holds fewer than byteCount bytes.
  while (count < vector->numEntries && bytes < byteCount) {
    IOVEntry *e = &vector->entries[count];
    count++;
    if (bytes + e->length <= byteCount) {
      bytes += e->length;
      continue;
    }
    // This entry crosses the boundary: keep its front here, note the rest.
    const auto kept = static_cast<uint32_t>(byteCount - bytes);
    remainder.base = static_cast<char *>(e->base) + kept;
    remainder.length = e->length - kept;
    // The entry is shortened in place before the memcpy below, so split receives only its front
    // part.
    e->length = kept;
    bytes += kept;
    haveRemainder = true;
  }

  // split must already have inline room for count entries; IOV_Split allocates it with as many
  // entries as vector has.
  split->entries = IOVInlineEntries(split);
  split->numEntries = count;
  split->numBytes = bytes;
  if (count > 0) {
    memcpy(split->entries, vector->entries, size_t{count} * sizeof(IOVEntry));
  }

  vector->numEntries -= count;
  vector->entries += count;
  if (haveRemainder) {
    // This backs up onto the slot of the entry that crossed the boundary, which is already copied
    // to split, and overwrites it with the tail, so no new array is needed. In the trace, vector
    // is left with the single 512-byte remainder.
    vector->entries--;
    vector->entries[0] = remainder;
    vector->numEntries++;
  }
  vector->numBytes -= bytes;
}

IOVector *IOV_Split(IOVector *vector, uint64_t numSectors, uint32_t sectorSize) {
  // Cutting more than the vector holds would wrap its sector count.
  RVX_ASSERT_BUG(kIOVFile, numSectors <= vector->numSectors, kIOVBugSplitPastEnd);

  // The new vector is allocated with vector's full entry count, the most IOV_InitSplit can move.
  IOVector *split = IOV_Allocate(vector->numEntries);
  IOVEntry *inlineEntries = split->entries;
  *split = *vector;
  split->entries = inlineEntries;
  split->allocEntries = nullptr;
  split->numSectors = numSectors;

  // A zero-marked vector has no data to walk. split gets the marker entry and a byte count
  // computed from sectors, while vector keeps its marker.
  if (IOV_IsZeroMarked(vector)) {
    split->numEntries = 1;
    split->entries[0] = vector->entries[0];
    split->numBytes = uint64_t{sectorSize} * numSectors;
    vector->startSector += numSectors;
    vector->numSectors -= numSectors;
    vector->numBytes -= split->numBytes;
    return split;
  }

  // Taking every sector moves all entries to split and leaves vector empty, with startSector just
  // past the old range.
  if (numSectors == vector->numSectors) {
    if (vector->numEntries > 0) {
      memcpy(split->entries, vector->entries, size_t{vector->numEntries} * sizeof(IOVEntry));
    }
    vector->startSector += numSectors;
    vector->numSectors = 0;
    vector->numEntries = 0;
    vector->numBytes = 0;
    return split;
  }

  // The sector fields are advanced here; IOV_InitSplit only adjusts entries and byte counts.
  vector->startSector += numSectors;
  vector->numSectors -= numSectors;
  IOV_InitSplit(vector, uint64_t{sectorSize} * numSectors, split);
  return split;
}

// Any nonzero unit ends the scan: whole 32-bit words first, then the 16-bit
// and 8-bit tails (unaligned bases are read through memcpy).
static bool IOVEntryIsZero(const IOVEntry &e) {
  const auto *p = static_cast<const unsigned char *>(e.base);
  // For a length of 7, bytes 0-3 are checked as a word, 4-5 as a half word and 6 alone.
  const uint32_t words = e.length & ~uint32_t{3};
  for (uint32_t i = 0; i < words; i += 4) {
    uint32_t w;
    memcpy(&w, p + i, sizeof(w));
    if (w != 0) {
      return false;
    }
  }
  uint32_t at = words;
  if (e.length & 2) {
    uint16_t h;
    memcpy(&h, p + at, sizeof(h));
    if (h != 0) {
      return false;
    }
    at += 2;
  }
  if ((e.length & 1) && p[at] != 0) {
    return false;
  }
  return true;
}

bool IOV_IsZero(const IOVector *vector) {
  for (uint32_t i = 0; i < vector->numEntries; i++) {
    if (!IOVEntryIsZero(vector->entries[i])) {
      return false;
    }
  }
  return true;
}

size_t IOV_ReadIovToBuf(const IOVEntry *entries, uint32_t numEntries, void *buffer,
                        size_t bufferLength) {
  auto *out = static_cast<char *>(buffer);
  size_t copied = 0;
  for (uint32_t i = 0; i < numEntries && copied < bufferLength; i++) {
    // Copying stops when the buffer is full, taking only the front of the last entry that partly
    // fits; the result is the number of bytes copied.
    const size_t n = std::min<size_t>(entries[i].length, bufferLength - copied);
    if (n > 0) {
      memcpy(out + copied, entries[i].base, n);
      copied += n;
    }
  }
  return copied;
}

uint32_t IOV_FindOffset(const IOVEntry *entries, uint32_t numEntries, uint64_t byteOffset,
                        uint32_t *offsetInEntry) {
  uint64_t entryStart = 0;
  uint32_t i = 0;
  for (; i < numEntries; i++) {
    const uint64_t entryEnd = entryStart + entries[i].length;
    // Entries of 512 and 512 bytes with byteOffset 700 give index 1 and offsetInEntry 188.
    // Zero-length entries never match. An offset equal to the total length falls through to the
    // warning, and *offsetInEntry is not written then.
    if (byteOffset < entryEnd) {
      *offsetInEntry = static_cast<uint32_t>(byteOffset - entryStart);
      return i;
    }
    entryStart = entryEnd;
  }
  Log_Warning("%s:%d i %u (of %u), offsets: entry %" PRIu64 ", iov %" PRIu64
              " invalid iov offset\n",
              kIOVFile, __LINE__, i, numEntries, entryStart, byteOffset);
  return numEntries;
}

size_t IOV_WriteBufToIov(const void *buffer, size_t length, const IOVEntry *entries,
                         uint32_t numEntries, uint64_t byteOffset) {
  RVX_ASSERT_BUG(kIOVFile, buffer != nullptr, kIOVBugNullBuffer);
  uint32_t offset = 0;
  // An offset beyond the entries yields numEntries, so the loop below does not run and 0 is
  // returned.
  uint32_t i = IOV_FindOffset(entries, numEntries, byteOffset, &offset);
  const auto *in = static_cast<const char *>(buffer);
  size_t copied = 0;
  // Only the first entry is entered at offset; each following entry is written from its start.
  for (; i < numEntries && copied < length; i++, offset = 0) {
    const IOVEntry &e = entries[i];
    if (e.length == 0) {
      continue;
    }
    RVX_ASSERT_BUG(kIOVFile, e.base != nullptr, kIOVBugNullEntryBase);
    const size_t n = std::min<size_t>(e.length - offset, length - copied);
    memcpy(static_cast<char *>(e.base) + offset, in + copied, n);
    copied += n;
  }
  return copied;
}

uint64_t IOV_CopyOverlap(const IOVector *source, IOVector *destination, uint32_t sectorShift) {
  // Sector numbers become byte positions by the shift: with shift 9, sector 10 is byte 5120.
  const uint64_t srcStart = source->startSector << sectorShift;
  const uint64_t dstStart = destination->startSector << sectorShift;
  const uint64_t lo = std::max(srcStart, dstStart);
  const uint64_t hi = std::min(srcStart + source->numBytes, dstStart + destination->numBytes);
  // Example: source at byte 5120 with 4096 bytes and destination at 6144 with 4096 bytes give lo
  // 6144 and hi 9216, so 3072 bytes are copied from source offset 1024 to destination offset 0.
  if (hi <= lo) {
    Log_Warning("%s:%d iov [%" PRIu64 ":%" PRIu64 "] and [%" PRIu64 ":%" PRIu64
                "] - no overlap!\n",
                kIOVFile, __LINE__, source->startSector, source->numSectors,
                destination->startSector, destination->numSectors);
    return 0;
  }

  const uint64_t total = hi - lo;
  uint64_t copied = 0;
  uint32_t offset = 0;
  uint32_t i = IOV_FindOffset(source->entries, source->numEntries, lo - srcStart, &offset);
  for (; i < source->numEntries && copied < total; i++, offset = 0) {
    const IOVEntry &e = source->entries[i];
    if (e.length == 0) {
      continue;
    }
    const size_t chunk = std::min<uint64_t>(e.length - offset, total - copied);
    // Each source piece is written at its matching destination offset, lo - dstStart + copied, so
    // the two entry lists need not line up.
    const size_t n = IOV_WriteBufToIov(static_cast<const char *>(e.base) + offset, chunk,
                                       destination->entries, destination->numEntries,
                                       lo - dstStart + copied);
    copied += n;
    if (n < chunk) {
      break;  // the destination's entries are used up
    }
  }
  return copied;
}
