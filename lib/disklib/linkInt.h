// What links and extents share: the link's new completion tokens and the
// road by which an extent hands a piece back to its link. The table of every
// extent type is in extentRegistry.h.
#pragma once

#include <cstdint>

#include "lib/disklib/extent.h"

// A new heap token over amount units that frees itself after its
// completion (status SUCCESS, the other flags clear).
CompletionToken *LinkInt_NewCompletion(DiskLibCompletion completion, void *data,
                                       uint64_t amount);

// The link's PieceToChain slot, reached through the link's own table (the
// link module defines this): the piece's start moves from the extent to the
// disk and the chain routes it by its grain state.
DiskLibError LinkInt_PieceToChain(DiskLink *link, DiskChain *chain, Extent *extent,
                                  IOVector *piece, CompletionToken *token,
                                  ExtentGrainState state, const DiskChainPieceHandler *handler);
