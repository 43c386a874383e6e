// A stand-in chain for tests of the sparse extent: a stack of open sparse
// extents (top first), each behind a minimal link, with the chain's routing
// of pieces (allocated: the extent's IO; unallocated: the parent, or zeros
// at the bottom; zeroed: zeros) and the chain's RWv for the extent's reads
// of partial grains. It records every piece the extents hand back and every
// read that comes through the chain.
#pragma once

#include <gtest/gtest.h>

#include <cstring>
#include <fstream>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "lib/aiomgr/aiomgr.h"
#include "lib/disklib/diskChain.h"
#include "lib/disklib/diskLibInt.h"
#include "lib/disklib/diskLink.h"
#include "lib/disklib/extent.h"
#include "lib/disklib/extentRegistry.h"
#include "lib/disklib/linkInt.h"
#include "lib/disklib/sparse.h"
#include "lib/disklib/sparseFormat.h"
#include "lib/disklib/sparseInt.h"
#include "lib/misc/iovector.h"

namespace sparsetest {

struct PieceRecord {
  size_t link;
  bool read;
  uint64_t start;
  uint64_t sectors;
  ExtentGrainState state;
};

// One request in flight through the harness.
struct Request {
  bool done = false;
  DiskLibError status = DISKLIB_SUCCESS;
  CompletionToken token{};
  IOVector vector{};
  IOVEntry entry{};
};

class Chain {
 public:
  Chain() {
    chainOps_.name = "chain";
    chainOps_.rwv = &Chain::ChainRWv;
    linkOps_.name = "link";
    linkOps_.pieceToChain = &Chain::PieceToChain;
    chain_.ops = &chainOps_;
    chain_.upper = this;
  }
  ~Chain() { CloseAll(); }
  Chain(const Chain &) = delete;
  Chain &operator=(const Chain &) = delete;

  // Opens "name" in folder as the new bottom link (the first is the top).
  // With a data key the extent's data is encrypted with it.
  DiskLibError Push(const std::string &folder, const std::string &name, uint64_t sectors,
                    DiskLibOpenFlags flags, EncryptionKey *dataKey = nullptr) {
    Extent *extent = nullptr;
    std::string text = "\"" + name + "\"";
    DiskLibError err = kSparseExtentOps.open(flags, EXTENT_ACCESS_RW, text.c_str(),
                                             folder.c_str(), 0, sectors, dataKey, &extent);
    if (DiskLib_IsFailure(err)) return err;
    auto node = std::make_unique<Node>();
    node->chain = this;
    node->index = nodes_.size();
    node->link.layer = 1;
    node->link.ops = &linkOps_;
    node->link.upper = node.get();
    node->extent = extent;
    if (nodes_.empty()) chain_.capacity = sectors;
    nodes_.push_back(std::move(node));
    return err;
  }

  // Closes every extent, top first; the first failure.
  DiskLibError CloseAll() {
    DiskLibError first = DISKLIB_SUCCESS;
    for (auto &n : nodes_) {
      if (n->extent == nullptr) continue;
      DiskLibError err = kSparseExtentOps.close(n->extent);
      n->extent = nullptr;
      if (DiskLib_IsSuccess(first)) first = err;
    }
    nodes_.clear();
    return first;
  }
  DiskLibError CloseTop() {
    DiskLibError err = kSparseExtentOps.close(nodes_[0]->extent);
    nodes_[0]->extent = nullptr;
    return err;
  }

  Extent *Top() const { return nodes_[0]->extent; }
  SparseExtent *TopSparse() const { return SparseExtentFrom(nodes_[0]->extent); }
  AIOMgrHandle *TopHandle() const { return TopSparse()->handle; }
  DiskChain *Raw() { return &chain_; }

  // Starts a request; it may complete at once or later (Poll).
  std::unique_ptr<Request> Start(bool read, uint64_t sector, uint8_t *buffer, uint64_t sectors) {
    auto r = std::make_unique<Request>();
    IOV_InitSingle(&r->vector, &r->entry, sector, sectors, kSparseSectorSize, buffer, read);
    DiskLib_ProgressInit(&r->token, &Chain::Done, r.get(), sectors * kSparseSectorSize);
    // As the link does: the extent gets a piece on the heap that is freed
    // right after the call, so an extent that keeps it, or frees it, shows
    // under the sanitizers.
    IOVector *piece = IOV_Duplicate(&r->vector);
    Extent *top = Top();
    top->ops->rwv(top, &nodes_[0]->link, &chain_, piece, &r->token, nullptr);
    IOV_Free(piece);
    return r;
  }

  // Polls every extent until the request is done; false when nothing moves.
  bool Wait(Request *r) {
    for (int idle = 0; !r->done && idle < 100;) {
      bool progress = false;
      for (auto &n : nodes_) {
        if (n->extent != nullptr && n->extent->ops->poll(n->extent)) progress = true;
      }
      idle = progress ? 0 : idle + 1;
    }
    return r->done;
  }

  DiskLibError Write(uint64_t sector, const std::vector<uint8_t> &data) {
    std::vector<uint8_t> copy(data);
    auto r = Start(false, sector, copy.data(), copy.size() / kSparseSectorSize);
    if (!Wait(r.get())) return DiskLib_MakeError(DISKLIB_ASYNC, 0);
    return r->status;
  }
  DiskLibError Read(uint64_t sector, uint64_t sectors, std::vector<uint8_t> *out) {
    out->assign(sectors * kSparseSectorSize, 0xEE);
    auto r = Start(true, sector, out->data(), sectors);
    if (!Wait(r.get())) return DiskLib_MakeError(DISKLIB_ASYNC, 0);
    return r->status;
  }
  std::vector<uint8_t> ReadAll(uint64_t sector, uint64_t sectors) {
    std::vector<uint8_t> out;
    EXPECT_TRUE(DiskLib_IsSuccess(Read(sector, sectors, &out)));
    return out;
  }

  std::vector<PieceRecord> pieces;  // every piece an extent handed back
  uint64_t chainReads = 0;          // reads the extents sent through the chain
  uint64_t chainReadSectors = 0;

 private:
  struct Node {
    Chain *chain;
    size_t index;
    DiskLink link{};
    Extent *extent = nullptr;
  };

  static void Done(void *data, DiskLibError err) {
    auto *r = static_cast<Request *>(data);
    r->status = err;
    r->done = true;
  }

  static Chain *Of(DiskChain *chain) { return static_cast<Chain *>(chain->upper); }

  static DiskLibError ChainRWv(DiskChain *chain, IOVector *request, CompletionToken *token) {
    Chain *self = Of(chain);
    self->chainReads++;
    self->chainReadSectors += request->numSectors;
    // The link's RWv works on a copy of its own: the request stays the
    // caller's.
    IOVector *piece = IOV_Duplicate(request);
    Extent *top = self->Top();
    DiskLibError r = top->ops->rwv(top, &self->nodes_[0]->link, chain, piece, token, nullptr);
    IOV_Free(piece);
    return r;
  }

  static void ZeroFill(IOVector *piece) {
    for (uint32_t k = 0; k < piece->numEntries; ++k) {
      if (piece->entries[k].base != kIOVZeroMarkBase) {
        std::memset(piece->entries[k].base, 0, piece->entries[k].length);
      }
    }
  }

  // The chain's routing of a piece, by grain state.
  static DiskLibError PieceToChain(DiskLink *link, DiskChain *chain, Extent *extent,
                                   IOVector *piece, CompletionToken *token,
                                   ExtentGrainState state, const DiskChainPieceHandler *handler) {
    Node *node = static_cast<Node *>(link->upper);
    Chain *self = node->chain;
    self->pieces.push_back(
        {node->index, piece->read, piece->startSector, piece->numSectors, state});
    bool hasParent = node->index + 1 < self->nodes_.size();
    uint64_t bytes = piece->numBytes;
    bool zeroData = !piece->read && (IOV_IsZeroMarked(piece) || IOV_IsZero(piece));
    DiskLibError r = DISKLIB_ASYNC;
    if (state == EXTENT_GRAIN_ALLOCATED) {
      r = extent->ops->io(extent, chain, piece, token);
    } else if (piece->read) {
      if (state == EXTENT_GRAIN_UNALLOCATED && hasParent) {
        Node *parent = self->nodes_[node->index + 1].get();
        r = parent->extent->ops->rwv(parent->extent, &parent->link, chain, piece, token, handler);
      } else {
        ZeroFill(piece);
        DiskLib_Progress(token, bytes, DISKLIB_SUCCESS);
      }
    } else if (zeroData && (state == EXTENT_GRAIN_ZEROED || !hasParent)) {
      DiskLib_Progress(token, bytes, DISKLIB_SUCCESS);
    } else {
      if (zeroData) DiskLibInt_ZeroIovInit(piece);
      r = extent->ops->io(extent, chain, piece, token);
    }
    IOV_Free(piece);
    return r;
  }

  DiskChainOps chainOps_{};
  DiskLinkOps linkOps_{};
  DiskChain chain_{};
  std::vector<std::unique_ptr<Node>> nodes_;
};

// A completion token over bytes that records its end (for the extent's
// operations that report to a token: shrink, defragment).
struct TokenDone {
  bool done = false;
  DiskLibError err = DISKLIB_SUCCESS;
  CompletionToken token{};
  explicit TokenDone(uint64_t bytes) {
    DiskLib_ProgressInit(
        &token,
        [](void *data, DiskLibError err) {
          auto *d = static_cast<TokenDone *>(data);
          d->err = err;
          d->done = true;
        },
        this, bytes);
  }
};

// Runs the extent's Shrink (slot 14) in mode on a disk of capacity sectors;
// the token's result, or ASYNC when it did not get every byte.
inline DiskLibError ShrinkExtent(Extent *extent, uint64_t capacity, uintptr_t mode,
                                 bool hasParent, DiskLibError *returned = nullptr) {
  TokenDone d(capacity * kSparseSectorSize);
  DiskLibError r = extent->ops->shrink(extent, &d.token, nullptr, hasParent,
                                       reinterpret_cast<void *>(mode));
  if (returned != nullptr) *returned = r;
  return d.done ? d.err : DiskLib_MakeError(DISKLIB_ASYNC, 0);
}

// A sector pattern: byte k of sector s is (s * 7 + k + seed) & 0xff, never
// all zero.
inline std::vector<uint8_t> Pattern(uint64_t sector, uint64_t sectors, uint32_t seed) {
  std::vector<uint8_t> data(sectors * kSparseSectorSize);
  for (uint64_t i = 0; i < data.size(); ++i) {
    uint64_t s = sector + i / kSparseSectorSize;
    data[i] = static_cast<uint8_t>((s * 7 + i % kSparseSectorSize + seed) | 1);
  }
  return data;
}

// Whole files, and the hosted sparse header at their start.
inline std::string ReadFile(const std::string &path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

inline void WriteFile(const std::string &path, const std::vector<uint8_t> &data) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(reinterpret_cast<const char *>(data.data()), static_cast<std::streamsize>(data.size()));
}

inline SparseExtentHeader HeaderOf(const std::string &path) {
  std::string data = ReadFile(path);
  SparseExtentHeader h{};
  if (data.size() < kSparseHeaderSize) return h;
  SparseHeader_Decode(std::span<const uint8_t, kSparseHeaderSize>(
                          reinterpret_cast<const uint8_t *>(data.data()), kSparseHeaderSize),
                      &h);
  return h;
}

}  // namespace sparsetest
