// A stand-in for the link's PieceToChain slot, for extent tests that run
// without links and chains: it records what an extent handed back and
// reports the piece done. Include it in exactly one file of a test program.
#pragma once

#include <cstdint>
#include <vector>

#include "lib/disklib/linkInt.h"

namespace disklibtest {

struct HandedBack {
  DiskLink *link;
  DiskChain *chain;
  Extent *extent;
  uint64_t startSector;
  uint64_t numSectors;
  ExtentGrainState state;
};

inline std::vector<HandedBack> &HandedBackPieces() {
  static std::vector<HandedBack> pieces;
  return pieces;
}

}  // namespace disklibtest

DiskLibError LinkInt_PieceToChain(DiskLink *link, DiskChain *chain, Extent *extent,
                                  IOVector *piece, CompletionToken *token,
                                  ExtentGrainState state, const DiskChainPieceHandler *) {
  disklibtest::HandedBackPieces().push_back(
      {link, chain, extent, piece->startSector, piece->numSectors, state});
  DiskLib_Progress(token, piece->numBytes, DISKLIB_SUCCESS);
  return DISKLIB_ASYNC;
}
