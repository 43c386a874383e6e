// VHD files from any bytes: the first byte chooses a fixed or a dynamic
// file (whose cookies are forced, so every run reaches the fields behind
// them), the next two a hole that extends the file so that blocks and
// tables can lie inside it, the rest is the file. The footer, header and
// block allocation table checks must keep every offset they accept inside
// the file; the extent then opens the file and reads at its start, middle
// and end. Nothing may stop, leak or touch memory it doesn't own.
#include <fcntl.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <span>
#include <string>
#include <vector>

#include "lib/aiomgr/aiomgr.h"
#include "lib/disklib/diskLibInt.h"
#include "lib/disklib/diskLink.h"
#include "lib/disklib/extentRegistry.h"
#include "lib/disklib/linkInt.h"
#include "lib/disklib/vhdFormat.h"
#include "lib/misc/iovector.h"
#include "lib/public/endian.h"
#include "lib/log/log.h"

namespace {

int32_t FuzzDiscard(int32_t, uint32_t, int32_t, const char *, const char *) { return 0; }

const std::string &FuzzFolder() {
  static std::string folder = [] {
    char templ[] = "/tmp/vhd_fuzz_XXXXXX";
    const char *dir = mkdtemp(templ);
    if (dir == nullptr) abort();
    Log_SetCallback(&FuzzDiscard, 5, kLogMaskAll);
    DiskLib_InitOptions();
    AIOMgr_Init();
    return std::string(dir);
  }();
  return folder;
}

// A root disk's chain: allocated pieces back to the extent, the rest zeros.
DiskLibError FuzzPieceToChain(DiskLink *, DiskChain *chain, Extent *extent, IOVector *piece,
                              CompletionToken *token, ExtentGrainState state,
                              const DiskChainPieceHandler *) {
  if (state == EXTENT_GRAIN_ALLOCATED) {
    extent->ops->io(extent, chain, piece, token);
  } else {
    for (uint32_t k = 0; k < piece->numEntries; ++k) {
      std::memset(piece->entries[k].base, 0, piece->entries[k].length);
    }
    DiskLib_Progress(token, piece->numBytes, DISKLIB_SUCCESS);
  }
  IOV_Free(piece);
  return DISKLIB_ASYNC;
}

void FuzzDone(void *data, DiskLibError) { *static_cast<bool *>(data) = true; }

void FuzzRead(Extent *extent, DiskLink *link, uint64_t sector, uint64_t sectors) {
  // Entries of 320 bytes: sectors straddle them.
  std::vector<uint8_t> buffer(sectors * kVhdSectorSize, 0xEE);
  std::vector<IOVEntry> entries;
  for (size_t at = 0; at < buffer.size(); at += 320) {
    entries.push_back({buffer.data() + at, static_cast<uint32_t>(std::min<size_t>(320, buffer.size() - at))});
  }
  IOVector v{true, sector, sectors, buffer.size(), static_cast<uint32_t>(entries.size()),
             entries.data(), nullptr};
  bool done = false;
  CompletionToken token;
  DiskLib_ProgressInit(&token, &FuzzDone, &done, buffer.size());
  IOVector *piece = IOV_Duplicate(&v);
  extent->ops->rwv(extent, link, nullptr, piece, &token, nullptr);
  IOV_Free(piece);
  if (!done) abort();  // the built-in managers complete inline
}

// What the checks accept must stay inside the file.
void FuzzCheckFormat(const std::vector<uint8_t> &file) {
  uint64_t size = file.size();
  if (size >= kVhdFooterSize) {
    VhdFooter f = VhdFormat_DecodeFooter(
        std::span<const uint8_t, kVhdFooterSize>(file.data() + size - kVhdFooterSize, kVhdFooterSize));
    uint64_t capacity = 0;
    const char *reason = nullptr;
    if (VhdFormat_CheckFlat(f, size, &capacity, &reason) &&
        capacity * kVhdSectorSize + kVhdFooterSize > size) {
      abort();
    }
  }
  if (size < kVhdSparseHeadSize) return;
  std::span<const uint8_t, kVhdSparseHeadSize> head(file.data(), kVhdSparseHeadSize);
  VhdFooter f = VhdFormat_DecodeFooter(head.first<kVhdFooterSize>());
  VhdDynHeader h = VhdFormat_DecodeDynHeader(head);
  VhdSparseLayout l{};
  const char *reason = nullptr;
  if (!VhdFormat_CheckSparse(f, h, size, &l, &reason)) return;
  uint64_t tableBytes = uint64_t{l.numEntries} * 4;
  if (l.tableOffset > size || tableBytes > size - l.tableOffset) abort();
  if (uint64_t{l.numEntries} * l.sectorsPerBlock < l.capacity) abort();
  std::vector<uint32_t> entries;
  if (!VhdFormat_DecodeBat(std::span<const uint8_t>(file.data() + l.tableOffset, tableBytes), l,
                           size, &entries, &reason)) {
    return;
  }
  for (uint32_t e : entries) {
    if (e == kVhdBatUnused) continue;
    if (VhdFormat_BitmapOffset(e) + uint64_t{l.bitmapSectors} * kVhdSectorSize > size) abort();
    if (VhdFormat_DataOffset(l, e, l.sectorsPerBlock) > size) abort();
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  if (size < 3) return 0;
  const std::string &folder = FuzzFolder();
  bool sparse = data[0] & 1;
  uint64_t holeSectors = Endian_LoadLE16(data + 1);  // up to 32 MiB of hole
  std::vector<uint8_t> file(data + 3, data + size);
  if (sparse && file.size() >= kVhdSparseHeadSize) {
    memcpy(file.data(), "conectix", 8);
    memcpy(file.data() + kVhdDynHeaderOffset, "cxsparse", 8);
  }
  // The hole goes in front of a fixed file's footer, behind a dynamic one.
  if (!sparse && file.size() >= kVhdFooterSize) {
    uint8_t *footer = file.data() + file.size() - kVhdFooterSize;
    memcpy(footer, "conectix", 8);
    Endian_StoreBE32(footer + 60, kVhdDiskTypeFixed);
    std::vector<uint8_t> tail(footer, footer + kVhdFooterSize);
    file.resize(file.size() - kVhdFooterSize + holeSectors * kVhdSectorSize, 0);
    file.insert(file.end(), tail.begin(), tail.end());
  } else {
    file.resize(file.size() + holeSectors * kVhdSectorSize, 0);
  }
  FuzzCheckFormat(file);

  std::string path = folder + "/f.vhd";
  int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  if (fd < 0) abort();
  if (write(fd, file.data(), file.size()) != static_cast<ssize_t>(file.size())) abort();
  close(fd);

  const ExtentOps *ops = ExtentRegistry_Ops(sparse ? EXTENT_TYPE_VPCSPARSE : EXTENT_TYPE_VPCFLAT);
  Extent *extent = nullptr;
  if (DiskLib_IsFailure(ops->open(DISKLIB_OPEN_BUFFERED | DISKLIB_OPEN_READ_ONLY,
                                  EXTENT_ACCESS_RDONLY, "\"f.vhd\"", folder.c_str(), 0, 0, nullptr,
                                  &extent))) {
    return 0;
  }
  DiskLinkOps linkOps{};
  linkOps.pieceToChain = &FuzzPieceToChain;
  DiskLink link{};
  link.ops = &linkOps;
  ExtentInfo *info = nullptr;
  if (DiskLib_IsFailure(ops->getInfo(extent, &info))) abort();
  uint64_t capacity = info->capacity;
  ExtentInt_FreeInfo(info);
  ExtentLegacyInfo *legacy = nullptr;
  ops->getLegacyInfo(extent, &legacy);
  ExtentInt_FreeLegacyInfo(legacy);
  if (capacity > 0) {
    uint64_t middle = capacity / 2;
    FuzzRead(extent, &link, 0, capacity < 64 ? capacity : 64);
    FuzzRead(extent, &link, middle, capacity - middle < 40 ? capacity - middle : 40);
    FuzzRead(extent, &link, capacity - 1, 1);
    FuzzRead(extent, &link, capacity - 1, 1);  // with the bitmap now at hand
  }
  ops->close(extent);
  return 0;
}
