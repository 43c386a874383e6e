// What the chain's source files share.
#pragma once

#include <cstdint>

#include "lib/disklib/diskChain.h"
#include "lib/public/sector.h"

inline constexpr uint32_t kDiskChainSectorSize = kDiskSectorSize;

// The node of link number index (0 = top), or nullptr.
DiskChainNode *DiskChainNodeAt(const DiskChain *chain, uint32_t index);

// kind 2: the chain's capacity. Otherwise the sum of the links'
// AllocatedSectors(kind) over the links that answer; false when none does.
bool DiskChainAllocatedSectors(DiskChain *chain, uint32_t kind, uint64_t *out);

DiskLibError DiskChainCombine(DiskChain *chain, uint32_t first, uint32_t count, void *ignored,
                              DiskLibProgressFunc progress, void *progressData,
                              DiskLibCompletion completion, void *data);
DiskLibError DiskChainClone(DiskChain *source, DiskChain *destination,
                            DiskLibProgressFunc progress, void *progressData,
                            DiskLibCompletion completion, void *data);
