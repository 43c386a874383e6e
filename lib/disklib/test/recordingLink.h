// A link whose PieceToChain slot records what an extent handed back, frees
// it as the chain would and reports the piece done, for extent tests that
// run without a chain.
#pragma once

#include <cstdint>
#include <vector>

#include "lib/disklib/diskLink.h"
#include "lib/disklib/linkInt.h"

namespace disklibtest {

struct HandedBack {
  DiskLink *link;
  DiskChain *chain;
  Extent *extent;
  const IOVector *piece;  // freed once recorded: compare, never read
  uint64_t startSector;
  uint64_t numSectors;
  ExtentGrainState state;
};

class RecordingLink {
 public:
  RecordingLink() {
    ops_.name = "recording";
    ops_.pieceToChain = &RecordingLink::PieceToChain;
    link_.layer = 1;
    link_.ops = &ops_;
    Pieces().clear();
  }
  DiskLink *link() { return &link_; }
  static std::vector<HandedBack> &Pieces() {
    static std::vector<HandedBack> pieces;
    return pieces;
  }

 private:
  static DiskLibError PieceToChain(DiskLink *link, DiskChain *chain, Extent *extent,
                                   IOVector *piece, CompletionToken *token,
                                   ExtentGrainState state, const DiskChainPieceHandler *) {
    Pieces().push_back({link, chain, extent, piece, piece->startSector, piece->numSectors, state});
    uint64_t bytes = piece->numBytes;
    IOV_Free(piece);  // handed-back pieces are the chain's, as in DiskChain_DoPiece
    DiskLib_Progress(token, bytes, DISKLIB_SUCCESS);
    return DISKLIB_ASYNC;
  }

  DiskLinkOps ops_ = {};
  DiskLink link_ = {};
};

}  // namespace disklibtest
