// The local write overlay of a remote disk: writes stay here (in memory, or
// in a sparse overlay file for large disks) and reads see them over the
// server's data. Nothing written through the overlay reaches the server.


#include <cerrno>
#include <cinttypes>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>

#include "lib/nbdClient/nbdClientInt.h"
#include "lib/log/log.h"
#include "os/clock.h"
#include "os/error.h"
#include "os/file.h"
#include "os/volume.h"
#include "lib/public/sector.h"

namespace {

// Every sector number in this file becomes a byte offset or a length by this size.
constexpr uint32_t kSectorSize = kDiskSectorSize;

// Guards gOverlayFolders, which tests replace while the client may be reading it. An empty list
// means the default folder.
std::mutex gFoldersLock;
std::vector<std::string> gOverlayFolders;

// Returns a copy taken under the lock, so callers walk the folders without holding it. An empty
// TMPDIR counts as unset and gives "/tmp".
std::vector<std::string> NbdOverlayFolders() {
  std::lock_guard<std::mutex> hold(gFoldersLock);
  if (!gOverlayFolders.empty()) return gOverlayFolders;
  const char *tmp = getenv("TMPDIR");
  return {tmp != nullptr && *tmp != '\0' ? tmp : "/tmp"};
}

// File systems whose files can't have holes.
bool NbdFsSupportsSparse(const std::string &fsType) {
  // Matched by exact name. Any other type, including one not listed here, is taken as able to hold
  // holes.
  static constexpr const char *kNoHoles[] = {"vfat", "msdos", "exfat", "fuseblk.exfat", "iso9660",
                                             "udf", "squashfs"};
  for (const char *t : kNoHoles) {
    if (fsType == t) return false;
  }
  return true;
}

// Milliseconds from the high-resolution counter, or 0 when the counter fails or ticks under 1000
// Hz, where frequency / 1000 would be zero. For example, a frequency of 10,000,000 and a count of
// 25,012,340,000 give 2,501,234 ms, which becomes suffix 1234 in the file name.
unsigned NbdTickCount() {
  uint64_t frequency = 0, now = 0;
  if (!plat::QueryCounterFrequency(&frequency) || frequency < 1000 || !plat::QueryCounter(&now)) {
    return 0;
  }
  return static_cast<unsigned>(now / (frequency / 1000));
}

// Bit i lives in word i / 32 at position i % 32; for example, sector 70 is word 2, bit 6. Callers
// must keep i below the capacity.
bool NbdBitTest(const std::vector<uint32_t> &bits, uint64_t i) {
  return (bits[i >> 5] >> (i & 31)) & 1;
}

// A run of sectors from the server.
NbdError NbdReadRun(NBD_Context *c, uint64_t sector, uint8_t *data, uint64_t count,
                    DiskLibError *diskLibError) {
  // The product fits in 32 bits: a run never exceeds the entry's own sector count, which came from
  // a 32-bit length.
  IOVEntry part{data, static_cast<uint32_t>(count * kSectorSize)};
  return c->ops->read(c, sector, &part, diskLibError);
}

// The overlay's copy of one sector, or null.
const uint8_t *NbdOverlaySector(NBD_Context *c, uint64_t sector) {
  // In file mode the sector is read into the context's single buffer, so the pointer holds only
  // until the next lookup. Callers copy it at once.
  if (c->overlayFlags & NBD_OVERLAY_FILE) return NBD_HashFileSector(c, sector, nullptr);
  auto it = c->memory.table.find(sector);
  return it == c->memory.table.end() ? nullptr : it->second;
}

NbdError NbdCheckSectorMultiple(const IOVEntry *entry, const char *who) {
  if (entry->length % kSectorSize == 0) return NBD_ERR_SUCCESS;
  Log_Info("%s: iov_len (%u) not a multiple of sector size\n", who, entry->length);
  return NBD_ERR_INVALID_INPUT;
}

}  // namespace

void NbdSetOverlayFoldersForTest(std::vector<std::string> folders) {
  std::lock_guard<std::mutex> hold(gFoldersLock);
  gOverlayFolders = std::move(folders);
}

// The memory overlay ignores capacity: it grows per written sector from pre-reserved buckets.
NbdError NBD_InitOverlay(NBD_Context *c, uint64_t capacity) {
  if (c->overlayFlags & NBD_OVERLAY_FILE) return NBDHashFileInit(c, capacity);
  c->memory.table.reserve(kNbdOverlayBuckets);
  c->memory.sectorsHeld = 0;
  c->memory.chunks.clear();
  return NBD_ERR_SUCCESS;
}

// The table is cleared before the chunks, because its pointers point into them.
void NBD_FreeOverlay(NBD_Context *c) {
  if (c->overlayFlags & NBD_OVERLAY_FILE) {
    NBD_CloseHashFile(c);
    return;
  }
  c->memory.table.clear();
  c->memory.sectorsHeld = 0;
  c->memory.chunks.clear();
}

// Slots come from chunks of kNbdSlotsPerChunk sectors; the 1001st slot starts a second chunk. Each
// chunk's array is on the heap, so slot addresses survive the vector growing. Slots are only freed
// all at once, with the chunks. Returns null when a chunk cannot be allocated.
uint8_t *NBD_AllocOverlaySector(NBD_Context *c) {
  std::vector<NbdOverlayChunk> &chunks = c->memory.chunks;
  if (chunks.empty() || chunks.back().used >= kNbdSlotsPerChunk) {
    NbdOverlayChunk chunk;
    chunk.slots.reset(new (std::nothrow) uint8_t[kNbdSlotsPerChunk * kSectorSize]);
    if (chunk.slots == nullptr) return nullptr;
    chunks.push_back(std::move(chunk));
  }
  NbdOverlayChunk &last = chunks.back();
  return &last.slots[last.used++ * kSectorSize];
}

// The read alternates between runs the overlay lacks and runs it holds. For example, over sectors
// 10–14 with only 12 held, it makes one server read for 10–11, copies 12, then makes a server read
// for 13–14. A server failure returns at once, with only the earlier part of the buffer filled.
NbdError NBDReadWrapper(const IOVEntry *entry, NBD_Context *c, uint64_t sector,
                        DiskLibError *diskLibError) {
  if (!(c->overlayFlags & NBD_OVERLAY_ON)) return c->ops->read(c, sector, entry, diskLibError);
  NbdError r = NbdCheckSectorMultiple(entry, "NBDReadWrapper");
  if (r != NBD_ERR_SUCCESS) return r;
  uint8_t *data = static_cast<uint8_t *>(entry->base);
  uint64_t count = entry->length / kSectorSize;
  // Only the overlay file ever raises readMisses, so in memory mode this check never fires.
  const uint64_t missesBefore = c->file.readMisses;
  uint64_t i = 0;
  while (i < count) {
    // A run the overlay does not hold comes from the server in one call.
    uint64_t run = 0;
    while (i + run < count && NbdOverlaySector(c, sector + i + run) == nullptr) run++;
    if (run > 0) {
      r = NbdReadRun(c, sector + i, data + i * kSectorSize, run, diskLibError);
      if (r != NBD_ERR_SUCCESS) return r;
      i += run;
    }
    while (i < count) {
      const uint8_t *held = NbdOverlaySector(c, sector + i);
      if (held == nullptr) break;
      memcpy(data + i * kSectorSize, held, kSectorSize);
      i++;
    }
  }
  // A sector the overlay holds but could not give back fails the read: the
  // server's older data must not stand in for it.
  if (c->file.readMisses != missesBefore) return NBD_ERR_HASHFILE_IO;
  return NBD_ERR_SUCCESS;
}

NbdError NBDWriteWrapper(const IOVEntry *entry, NBD_Context *c, uint64_t sector,
                         DiskLibError *diskLibError) {
  if (!(c->overlayFlags & NBD_OVERLAY_ON)) return c->ops->write(c, sector, entry, diskLibError);
  if (c->overlayFlags & NBD_OVERLAY_FILE) return NBDHashFileWrite(c, sector, entry);
  NbdError r = NbdCheckSectorMultiple(entry, "NBDWriteWrapper");
  if (r != NBD_ERR_SUCCESS) return r;
  const uint8_t *data = static_cast<const uint8_t *>(entry->base);
  for (uint64_t i = 0; i < entry->length / kSectorSize; i++) {
    // operator[] inserts a null slot for a new sector. On allocation failure that entry is erased,
    // so the table never maps to null. Sectors earlier in the same entry stay written.
    uint8_t *&slot = c->memory.table[sector + i];
    if (slot == nullptr) {
      slot = NBD_AllocOverlaySector(c);
      if (slot == nullptr) {
        c->memory.table.erase(sector + i);
        Log_Info("NBDWriteWrapper: hash allocation failed\n");
        return NBD_ERR_INSUFFICIENT_RESOURCES;
      }
      c->memory.sectorsHeld++;
    }
    // A sector written again overwrites its existing slot, so sectorsHeld counts each sector once.
    memcpy(slot, data + i * kSectorSize, kSectorSize);
  }
  return NBD_ERR_SUCCESS;
}

// --- Overlay file -----------------------------------------------------------

uint32_t NbdHashFileNeededMB(uint64_t capacity) {
  // Takes capacity / 102400 + 50 MB, capped at 500 once the quotient reaches 450. For example,
  // 20,971,520 sectors gives 204 + 50 = 254 MB.
  uint64_t quotient = capacity / 102400;
  return quotient >= 450 ? 500 : static_cast<uint32_t>(quotient + 50);
}

// Folders are tried in order, and the first local, hole-capable volume with enough free space
// names the file. It returns false when no folder fits or the name would be cut short by size. The
// name is not checked for an existing file here; creating it with kCreateNew refuses one.
bool NBDHashFileName(uint64_t capacity, char *name, size_t size) {
  uint32_t needed = NbdHashFileNeededMB(capacity);
  for (const std::string &folder : NbdOverlayFolders()) {
    plat::VolumeFacts facts;
    if (!plat::VolumeFactsOf(folder.c_str(), &facts)) continue;
    // Only a local volume that can hold holes will do.
    if (facts.remote || !NbdFsSupportsSparse(facts.fsType)) continue;
    uint64_t freeBytes = 0;
    if (!plat::VolumeFreeBytes(folder.c_str(), &freeBytes)) {
      Log_Info("NBDHashFileName() warning: GetDiskFreeSpace() failed, err %u\n",
               plat::GetLastError());
      continue;
    }
    uint64_t freeMB = freeBytes >> 20;
    if (freeMB < needed) {
      Log_Info("NBDHashFileName() warning: insufficient free space on %s (%" PRIu64
               " MB, %u needed)\n",
               folder.c_str(), freeMB, needed);
      continue;
    }
    int n = snprintf(name, size, "%s/kivhash_%04u.tmp", folder.c_str(),
                     NbdTickCount() % 10000);
    return n > 0 && static_cast<size_t>(n) < size;
  }
  return false;
}

NbdError NBDHashFileInit(NBD_Context *c, uint64_t capacity) {
  NbdOverlayFile &f = c->file;
  char name[4096];
  if (!NBDHashFileName(capacity, name, sizeof name)) {
    Log_Info("NBDHashFileInit() warning: no volume suitable for file.\n");
    return NBD_ERR_HASHFILE_VOLUME;
  }
  // Covers bits 0 to capacity - 1, plus a spare word when capacity is a multiple of 32; for
  // example, 64 sectors take 3 words.
  uint64_t words = capacity / 32 + 1;
  try {
    f.bitmap.assign(words, 0);
  } catch (const std::bad_alloc &) {
    Log_Info("NBDHashFileInit(): could not allocate %" PRIu64 " words\n", words);
    return NBD_ERR_INSUFFICIENT_RESOURCES;
  }
  f.capacity = capacity;
  Log_Info("NBDHashFileInit(): creating file %s\n", name);
  // Never an existing file or a link planted under the name: a new file
  // only the owner can read, since it holds the disk's written data.
  plat::FileOpenSpec spec;
  spec.access = plat::kFileAccessRead | plat::kFileAccessWrite;
  spec.disposition = plat::FileDisposition::kCreateNew;
  spec.options = plat::kFileOptNoFollow | plat::kFileOptOwnerOnly | plat::kFileOptDeleteOnClose;
  f.file = plat::FileOpen(name, spec);
  if (f.file == nullptr) {
    Log_Info("NBDHashFileInit(): can't create sparse file (%u)\n", plat::GetLastError());
    // Failure leaves no bitmap behind, matching the open's promise that nothing is left.
    f.bitmap.clear();
    return NBD_ERR_HASHFILE_CREATION;
  }
  f.name = name;
  // Holes come with the file system; setting the size is what remains.
  if (!plat::FileTruncate(f.file, capacity * kSectorSize)) {
    Log_Info("NBDHashFileInit(): can't set EOF (%u)\n", plat::GetLastError());
    // Closing deletes the just-created file and clears the bitmap.
    NBD_CloseHashFile(c);
    return NBD_ERR_HASHFILE_INIT;
  }
  Log_Info("NBDHashFileInit(): %" PRIu64 " words %u MB vector filename %s\n", words,
           NbdHashFileNeededMB(capacity), name);
  return NBD_ERR_SUCCESS;
}

// A sector beyond the capacity, or one never written, gives null. A failed or short read still
// returns the zeroed buffer but raises readMisses, which NBDReadWrapper checks afterwards.
const uint8_t *NBD_HashFileSector(NBD_Context *c, uint64_t sector, uint8_t *data) {
  NbdOverlayFile &f = c->file;
  f.lookups++;
  if (sector >= f.capacity || !NbdBitTest(f.bitmap, sector)) return nullptr;
  uint8_t *into = data != nullptr ? data : f.sector;
  f.reads++;
  struct iovec part = {into, kSectorSize};
  size_t n = 0;
  if (!plat::FileReadAt(f.file, &part, 1, sector * kSectorSize, &n) || n != kSectorSize) {
    f.readMisses++;
    Log_Info("NBD_HashFileSector() error: read of sector %" PRIu64 " failed\n", sector);
    memset(into, 0, kSectorSize);
  }
  return into;
}

NbdError NBDHashFileWrite(NBD_Context *c, uint64_t sector, const IOVEntry *entry) {
  NbdOverlayFile &f = c->file;
  NbdError r = NbdCheckSectorMultiple(entry, "NBDWriteWrapper");
  if (r != NBD_ERR_SUCCESS) return r;
  uint64_t count = entry->length / kSectorSize;
  // Testing sector > capacity first keeps capacity - sector from wrapping. For example, with
  // capacity 100, sector 98 and count 3, 3 > 2 is rejected.
  if (sector > f.capacity || count > f.capacity - sector) {
    Log_Info("NBDHashFileWrite() error: sectors %" PRIu64 "+%" PRIu64 " beyond the disk\n",
             sector, count);
    return NBD_ERR_INVALID_INPUT;
  }
  f.writes++;
  struct iovec part = {entry->base, entry->length};
  size_t n = 0;
  // A failure that wrote nothing is an I/O error. A partial write, failed or not, falls through to
  // the short-write check.
  if (!plat::FileWriteAt(f.file, &part, 1, sector * kSectorSize, &n) && n == 0) {
    Log_Info("NBDHashFileWrite() error: write to file failed, err %u\n", plat::GetLastError());
    return NBD_ERR_HASHFILE_IO;
  }
  if (static_cast<size_t>(n) != entry->length) {
    Log_Info("NBDHashFileWrite() error: short write %u/%u\n", static_cast<uint32_t>(n),
             entry->length);
    return NBD_ERR_HASHFILE_IO;
  }
  // The sectors count as held only once their data is in the file.
  for (uint64_t i = sector; i < sector + count; i++) {
    uint32_t &word = f.bitmap[i >> 5];
    uint32_t bit = 1u << (i & 31);
    if (!(word & bit)) {
      word |= bit;
      f.sectorsHeld++;
    }
  }
  return NBD_ERR_SUCCESS;
}

void NBD_CloseHashFile(NBD_Context *c) {
  NbdOverlayFile &f = c->file;
  if (f.file != nullptr) {
    uint64_t allocated = 0;
    if (!plat::FileGetAllocatedSize(f.file, &allocated)) allocated = 0;
    Log_Info("hash file size = %" PRIu64 "\n", allocated);
    // Only the file and bitmap are released. The lookup, read, miss and write counters are left as
    // they were.
    plat::FileClose(f.file);  // removes it: opened delete-on-close
    f.file = nullptr;
  }
  f.name.clear();
  f.bitmap.clear();
  // clear keeps the capacity; shrinking returns the bitmap's memory, which can be large for a big
  // disk.
  f.bitmap.shrink_to_fit();
  f.sectorsHeld = 0;
}
