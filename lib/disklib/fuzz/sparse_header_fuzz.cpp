// Hosted sparse files from any bytes: the input is the file (its first four
// bytes forced to the magic, so every run reaches the header's fields), one
// byte choosing a read-only or writable open, and a hole that extends the
// file so large directories can lie inside it. Open validates the header
// and the grain directory; reads and writes of a few pieces then run the
// grain-table reader and the grain walk, and the bulk reader goes over
// every table. Nothing may stop, leak or touch
// memory it doesn't own.
#include <fcntl.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "lib/aiomgr/aiomgr.h"
#include "lib/disklib/diskChain.h"
#include "lib/disklib/diskLibInt.h"
#include "lib/disklib/diskLink.h"
#include "lib/disklib/extentRegistry.h"
#include "lib/disklib/linkInt.h"
#include "lib/disklib/fuzz/sparseFuzzFile.h"
#include "lib/disklib/sparseFormat.h"
#include "lib/disklib/sparseInt.h"
#include "lib/misc/iovector.h"
#include "lib/public/endian.h"

namespace {

struct FuzzDisk {
  DiskChain chain{};
  DiskChainOps chainOps{};
  DiskLink link{};
  DiskLinkOps linkOps{};
  Extent *extent = nullptr;
};

FuzzDisk *gDisk = nullptr;

// The chain's routing for a root disk: the extent's own grains through its
// IO, everything else zeros (reads) or a write into the extent.
DiskLibError FuzzPieceToChain(DiskLink *, DiskChain *chain, Extent *extent, IOVector *piece,
                              CompletionToken *token, ExtentGrainState state,
                              const DiskChainPieceHandler *) {
  if (state == EXTENT_GRAIN_ALLOCATED || !piece->read) {
    extent->ops->io(extent, chain, piece, token);
  } else {
    for (uint32_t k = 0; k < piece->numEntries; ++k) {
      if (piece->entries[k].base != kIOVZeroMarkBase) {
        std::memset(piece->entries[k].base, 0, piece->entries[k].length);
      }
    }
    DiskLib_Progress(token, piece->numBytes, DISKLIB_SUCCESS);
  }
  IOV_Free(piece);
  return DISKLIB_ASYNC;
}

DiskLibError FuzzChainRWv(DiskChain *chain, IOVector *request, CompletionToken *token) {
  return gDisk->extent->ops->rwv(gDisk->extent, &gDisk->link, chain, request, token, nullptr);
}

void FuzzDone(void *data, DiskLibError) { *static_cast<bool *>(data) = true; }

void FuzzTransfer(FuzzDisk *disk, bool read, uint64_t sector, uint64_t sectors) {
  std::vector<uint8_t> buffer(sectors * kSparseSectorSize, read ? 0xEE : 0x5A);
  IOVector v;
  IOVEntry e;
  IOV_InitSingle(&v, &e, sector, sectors, kSparseSectorSize, buffer.data(), read);
  bool done = false;
  CompletionToken token;
  DiskLib_ProgressInit(&token, &FuzzDone, &done, sectors * kSparseSectorSize);
  // A piece on the heap, freed after the call, as the link hands it.
  IOVector *piece = IOV_Duplicate(&v);
  disk->extent->ops->rwv(disk->extent, &disk->link, &disk->chain, piece, &token, nullptr);
  IOV_Free(piece);
  // The built-in managers complete inline.
  if (!done) abort();
}

void FuzzCountEntry(SparseExtent *, uint32_t, uint32_t entry, const uint8_t *table, void *arg) {
  // Touches the entry, so a table shorter than its entries shows.
  *static_cast<uint64_t *>(arg) += Endian_LoadLE32(table + 4 * size_t{entry}) != 0;
}

const std::string &FuzzFolder() {
  static std::string folder = [] {
    char templ[] = "/tmp/sparse_fuzz_XXXXXX";
    const char *dir = mkdtemp(templ);
    if (dir == nullptr) abort();
    AIOMgr_Init();
    return std::string(dir);
  }();
  return folder;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  if (size < 3 + kSparseHeaderSize) return 0;
  const std::string &folder = FuzzFolder();
  bool writable = data[0] & 1;
  uint64_t holeSectors = Endian_LoadLE16(data + 1);  // up to 32 MiB of hole
  SparseExtentHeader h =
      SparseFuzz_WriteFile(folder + "/f.vmdk", data + 3, size - 3, holeSectors);
  uint64_t capacity = h.capacity < kSparseCapacityLimit ? h.capacity : 1;

  FuzzDisk disk;
  disk.chainOps.rwv = &FuzzChainRWv;
  disk.chain.ops = &disk.chainOps;
  disk.chain.capacity = capacity;
  disk.linkOps.pieceToChain = &FuzzPieceToChain;
  disk.link.ops = &disk.linkOps;
  gDisk = &disk;
  DiskLibOpenFlags flags = DISKLIB_OPEN_BUFFERED | (writable ? 0 : DISKLIB_OPEN_READ_ONLY);
  if (DiskLib_IsFailure(kSparseExtentOps.open(flags, EXTENT_ACCESS_RW, "\"f.vmdk\"",
                                              folder.c_str(), 0, capacity, nullptr,
                                              &disk.extent))) {
    return 0;
  }
  if (capacity > 0) {
    uint64_t middle = capacity / 2;
    FuzzTransfer(&disk, true, 0, capacity < 64 ? capacity : 64);
    FuzzTransfer(&disk, true, middle, capacity - middle < 40 ? capacity - middle : 40);
    FuzzTransfer(&disk, true, capacity - 1, 1);
    if (writable) {
      FuzzTransfer(&disk, false, capacity - 1, 1);
      FuzzTransfer(&disk, false, middle, capacity - middle < 20 ? capacity - middle : 20);
      FuzzTransfer(&disk, true, 0, capacity < 64 ? capacity : 64);
    }
  }
  // The bulk reader of maintenance and statistics, over whatever the
  // directory names. It visits every entry of every table, so disks with
  // hundreds of millions of grains are left out: the walk over them is only
  // slow, and the run would spend its time there.
  uint64_t grains = h.grainSize != 0 ? capacity / h.grainSize : 0;
  if (grains <= (uint64_t{1} << 22)) {
    uint64_t entries = 0;
    SparseUtil_ReadGTs(SparseExtentFrom(disk.extent), writable, &FuzzCountEntry, &entries);
  }
  kSparseExtentOps.close(disk.extent);
  gDisk = nullptr;
  return 0;
}
