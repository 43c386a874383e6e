// Maintenance of an open sparse extent: shrink (in place, or by copying into
// a new file), defragment (by copying), the fragmentation and allocation
// statistics, and the table access and metadata dump the checkers use.
//
// The rules that keep a disk readable when any of these stops half-way:
// data reaches the file before the table that points at it; an entry is
// cleared (and that reaches the file) before its old grain is reused; the
// file is cut only after every table names its final place. A copy leaves
// the old file untouched until the new one is complete and flushed.
#pragma once

#include <cstdint>

#include "lib/disklib/diskLibError.h"
#include "lib/disklib/extent.h"

struct SparseExtent;

// Shrink modes (the argument of slot 14).
enum : uint32_t {
  SPARSE_SHRINK_BY_COPY = 0,
  SHRINK_IN_PLACE = 1,
  SPARSE_SHRINK_BY_COPY_2 = 2,
};

// Slots 12, 13, 14 and 24 of the "sparse" extent table.
DiskLibError SparseMaint_Fragmentation(Extent *extent, uint32_t *fragmented, uint32_t *allocated);
DiskLibError SparseMaint_Defragment(Extent *extent, CompletionToken *token, void *arg);
// arg carries the mode as an integer (SHRINK_IN_PLACE, ...).
DiskLibError SparseMaint_Shrink(Extent *extent, CompletionToken *token, DiskLibProgress *progress,
                                uint8_t hasParent, void *arg);
DiskLibError SparseMaint_CountAllocated(Extent *extent, uint32_t unitSectors, BitVector *bitmap,
                                        uint64_t *out);

// Table access for the checkers, synchronous, from the header alone (the
// grain metadata need not be set up). Entries are in host order.

// The whole primary directory (or, with redundant, the redundant one;
// the legacy layout has only its root directory): entries holds
// SparseUtil_DirectoryCount entries.
uint32_t SparseUtil_DirectoryCount(const SparseExtent *extent);
DiskLibError SparseUtil_ReadWriteGT(SparseExtent *extent, bool write, bool redundant,
                                    uint32_t *entries);
// count tables of entries at sector (count x entries per table).
DiskLibError SparseUtil_RWGTs(SparseExtent *extent, bool write, uint64_t sector, uint32_t count,
                              uint32_t *entries);
// Sets entry j of table i where a new file keeps it (and of its redundant
// copy when the file keeps one). Hosted layout only.
DiskLibError SparseUtil_SetGTE(SparseExtent *extent, uint32_t i, uint32_t j, uint32_t value);
DiskLibError SparseUtil_WriteHeader(SparseExtent *extent);

// Logs the extent's directories and tables at information level.
void SparseUtil_DumpExtent(SparseExtent *extent);
