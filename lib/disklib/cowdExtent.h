// What the sparse extent does differently for a legacy ("COWD") file: the
// header it opens, checks and rewrites, the capacity, the shape of the one
// grain directory, the consistency fields, and the legacy information of
// slots 19 and 20. The sparse extent calls these where a legacy file takes
// another road than a hosted one (extent->legacyHeader set, header unset).
#pragma once

#include <cstdint>

#include "lib/disklib/cowdFormat.h"
#include "lib/disklib/diskLibError.h"
#include "lib/disklib/extent.h"

struct SparseExtent;

// After the hosted header was found missing: reads the legacy header and
// checks it against the file (CowdHeader_Validate) and against the size the
// descriptor gives the extent. On success extent->legacyHeader is set;
// otherwise *reason says why (INVALIDDISK "Failed to load header." when
// the file has no legacy header either).
DiskLibError SparseLegacyExtent_Open(SparseExtent *extent, const char **reason);

// The extent's capacity in sectors (either layout).
uint64_t SparseExtent_Capacity(const SparseExtent *extent);
// The first sector a grain may occupy (either layout): behind the hosted
// metadata, or behind the legacy header.
uint64_t SparseExtent_FirstGrainSector(const SparseExtent *extent);

// The legacy directory: the entries the capacity needs, where it lies, the
// grain size. Tables always have 512 entries.
void SparseLegacyExtent_DirectoryShape(const SparseExtent *extent, uint32_t *entries,
                                       uint64_t *gdOffset, uint64_t *grainSize);

// A writable legacy file's consistency fields after the check at Open; the
// header is written back when they change (a failure is only logged).
void SparseLegacyExtent_AfterCheck(SparseExtent *extent, bool problemsFound);

// Rewrites the legacy header with freeSector = the end of file.
DiskLibError SparseLegacyExtent_WriteHeader(SparseExtent *extent);

// Slots 19 and 20 of the sparse kind. A hosted file has no legacy facts
// (NOTSUPPORTED). SetLegacyInfo writes the header; RDONLY on a read-only
// open.
DiskLibError SparseLegacyExtent_GetLegacyInfo(Extent *extent, ExtentLegacyInfo **out);
DiskLibError SparseLegacyExtent_SetLegacyInfo(Extent *extent, const ExtentLegacyInfo *info);

// Frees the legacy header (Close and failed opens).
void SparseLegacyExtent_Release(SparseExtent *extent);

// The metadata of a new legacy file, for the free-space check.
uint64_t SparseLegacy_MetadataSectors(const ExtentCreateParams &params);
