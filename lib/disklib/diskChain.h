// The disk chain: an open disk as the list of its links, from the disk that
// was named (the top link, the child) down through each parent that its
// parentFileNameHint names to a root (parentCID 0xffffffff). The frame
// reaches the chain only through its table, DiskChainOps ("chain").
//
// The chain sends every read and write into the top link and routes each
// piece that a link hands back: the link's extent does the I/O, the parent
// is asked, or zeros are supplied. It also runs what spans links: attaching
// a parent chain, combining links, cloning, information, disk-database keys,
// check and repair, defragmenting, rekeying, polling and I/O modes.
#pragma once

#include <cstdint>
#include <string>

#include "lib/disklib/diskLink.h"

struct DiskChainOps;

// The chain's record of one link (the link's upper record).
struct DiskChainNode {
  DiskLink *link;       // first word: the link
  DiskChainNode *next;  // the node of the link's parent; nullptr at the bottom
  bool root;            // the link has no parent (parentCID 0xffffffff)
};

struct DiskChain {
  uint32_t layer;  // 0
  uint32_t size;
  const DiskChainOps *ops;
  void *upper;  // the frame's record of the open disk (its first word is the chain)

  DiskChainNode *top;
  uint64_t capacity;  // sectors, of the top link
  bool complete;      // opened down to a root
};

// Receives every piece that a link hands back, instead of the chain's own
// routing (Clone and Combine install one). Same conventions as the routing:
// the function owns the piece and reports its bytes to the token.
struct DiskChainPieceHandler {
  DiskLibError (*fn)(DiskChain *chain, DiskLink *link, Extent *extent, IOVector *piece,
                     CompletionToken *token, ExtentGrainState state,
                     const DiskChainPieceHandler *handler);
};

struct DiskChainInfo {
  uint32_t count;
  DiskLinkInfo **links;  // top link first
};

// One node per link, top first.
struct DiskChainCheckResult {
  DiskChainCheckResult *next;
  DiskLinkCheckResult *result;  // the link's results, or nullptr
};

struct DiskChainOps {
  const char *name;  // "chain"
  // 0: *out receives the chain with upperSize bytes for the frame's record.
  DiskLibError (*open)(const char *path, DiskLibOpenFlags flags, uint32_t upperSize,
                       KeyList *keys, DiskChain **out);
  // 1: closes every link, top first, and frees the chain (also on failure).
  DiskLibError (*close)(DiskChain *chain);
  // 2: ASYNC; every byte reaches the token exactly once.
  DiskLibError (*rwv)(DiskChain *chain, IOVector *request, CompletionToken *token);
  // 3: a piece handed back by a link.
  DiskLibError (*pieceRW)(DiskChain *chain, DiskLink *link, Extent *extent, IOVector *piece,
                          CompletionToken *token, ExtentGrainState state,
                          const DiskChainPieceHandler *handler);
  // 4, 5, 6: the link's creation operations.
  DiskLibError (*validateCreateParams)(const DiskLinkCreateParams *params);
  void (*checkSize)(const DiskLinkCreateParams *params, DiskLibFsTally *tally, bool *fits);
  DiskLibError (*create)(const DiskLinkCreateParams *params, DiskLibProgressFunc progress,
                         void *progressData);
  // 7: the top link's CreateChild.
  DiskLibError (*createChildFiles)(DiskChain *chain, const ExtentCreateParams *extents,
                                   uint32_t count, uint32_t adapterType, bool inPlace,
                                   DiskLibProgressFunc progress, void *progressData);
  // 8: parent's links go below child's; parent is freed on success.
  DiskLibError (*attach)(DiskChain *parent, DiskChain *child);
  // 9: copies links first .. first + count - 2 into link first + count - 1.
  DiskLibError (*combine)(DiskChain *chain, uint32_t first, uint32_t count, void *ignored,
                          DiskLibProgressFunc progress, void *progressData,
                          DiskLibCompletion completion, void *data);
  // 10: copies the chain's content into destination.
  DiskLibError (*clone)(DiskChain *source, DiskChain *destination, DiskLibProgressFunc progress,
                        void *progressData, DiskLibCompletion completion, void *data);
  // 11, 12, 13
  DiskLibError (*getInfo)(DiskChain *chain, DiskChainInfo **out);
  DiskLibError (*setInfo)(DiskChain *chain, const DiskChainInfo *info);
  void (*freeInfo)(DiskChainInfo *info);
  // 14, 15
  DiskLibError (*dbGet)(DiskChain *chain, const char *key, char **value, bool needWhole);
  DiskLibError (*dbSet)(DiskChain *chain, const char *key, const char *value);
  // 16: percent of fragmented over allocated, over all links.
  DiskLibError (*fragmentation)(DiskChain *chain, uint32_t *percent);
  // 17
  DiskLibError (*defragment)(DiskChain *chain, DiskLibProgressFunc progress, void *progressData,
                             DiskLibCompletion completion, void *data);
  // 18: the top link's Shrink.
  DiskLibError (*shrink)(DiskChain *chain, DiskLibProgressFunc progress, void *progressData,
                         DiskLibCompletion completion, void *data, void *arg);
  // 19: reseals the top link's data-key list for keys, with the data keys
  // of dataKeys (nullptr: those of the parent links). 20: every link.
  DiskLibError (*rekey)(DiskChain *chain, EncryptionKeyList *dataKeys, const KeyList *keys);
  DiskLibError (*reencryptDescriptor)(DiskChain *chain, KeyList *keys);
  // 21: new NULL-terminated key copies of all links, top first.
  char **(*dbEnum)(DiskChain *chain);
  // 22, 23, 24
  DiskLibError (*check)(DiskChain *chain, DiskLibCheckReport *report, DiskChainCheckResult **out);
  DiskLibError (*repair)(DiskChain *chain, DiskChainCheckResult *results);
  void (*freeCheckResult)(DiskChainCheckResult *results);
  // 25: polls the links until none makes progress; true when any did.
  bool (*poll)(DiskChain *chain);
  // 26, 27
  DiskLibError (*setIoMode)(DiskChain *chain, uint32_t mode);
  void (*ioModeDone)(DiskChain *chain);
  // 28: the largest count over links first .. first + count - 1.
  DiskLibError (*countAllocated)(DiskChain *chain, uint32_t first, uint32_t count,
                                 uint32_t unitSectors, BitVector *bitmap, uint64_t *out);
};

extern const DiskChainOps kDiskChainOps;

// The routing of a piece without a handler, by its grain state.
DiskLibError DiskChain_DoPiece(DiskChain *chain, DiskLink *link, Extent *extent, IOVector *piece,
                               CompletionToken *token, ExtentGrainState state,
                               const DiskChainPieceHandler *handler);

// The node of a link that a chain opened.
inline DiskChainNode *DiskChain_NodeOf(const DiskLink *link) {
  return static_cast<DiskChainNode *>(link->upper);
}

// Number of links.
uint32_t DiskChain_NumLinks(const DiskChain *chain);

// The path of the parent that a parent hint names, for the disk at
// current: either separator, relative to current's folder; OPENPARENT
// (logged) for anything but a local file (a device, a remote disk name).
// Every name of a parent read from a disk goes through it.
DiskLibError DiskChain_ParentPath(const std::string &current, const std::string &rawHint,
                                  std::string *parent);
