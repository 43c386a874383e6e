// The NFC disk file type: a virtual disk travels as the NFC disk stream, a
// metadata chunk (the disk database's entries) followed by sector chunks of
// runs, where all-zero sectors take only a run header.

#include <cinttypes>
#include <cstdlib>
#include <cstring>
#include <span>
#include <string>

#include "lib/nfclib/nfcDiskLib.h"
#include "lib/nfclib/nfcFile.h"
#include "lib/nfclib/nfcFileInt.h"
#include "lib/public/endian.h"
#include "lib/user/hostinfo.h"

namespace {

constexpr uint32_t kNfcDskOpenSource = 22;  // parents, read-only, buffered
constexpr uint32_t kNfcDskOpenDest = 18;    // parents, buffered
constexpr uint32_t kNfcDskAdapter = 2;      // buslogic
// Passed in every create's arguments; the header says only the sparse type uses it.
constexpr uint64_t kNfcDskSparseGrain = 128;
// Fifteen seconds. It is both the longest time a sector chunk spends encoding and the shortest gap
// between progress reports while receiving.
constexpr uint64_t kNfcDskSliceUs = 15000000;
// The largest disk a peer may have created here (the sparse format's 2 TB):
// the size comes from the other side, and the files it takes are made up
// front.
constexpr uint64_t kNfcDskMaxSectors = 0xFFFFFFFF;
// Renamed destinations stop trying after this many names.
constexpr int kNfcDskMaxRenames = 10000;
// The smallest buffer a producer can fill: the chunk header and one
// sector with its run header; a smaller one would look like the end.
constexpr size_t kNfcDskMinChunk =
    kNfcDiskStreamChunkHeader + kNfcDiskStreamRunHeader + kNfcSectorSize;


// Logs the disk library's text together with the numeric error for a failure on name.
void NfcDskLogFailure(const char *what, const char *name, DiskLibError error) {
  NfcError("%s '%s': %s (%d).", what, name, NfcDiskLibErrString(error), static_cast<int>(error));
}

// name with "_n" before the extension of its last component.
std::string NfcDskRenamed(const std::string &name, int n) {
  // A dot inside a folder name does not count. For "d.x/disk" the dot falls before the slash, so
  // the tag goes at the end, giving "d.x/disk_3" for n = 3, while "ds/a.vmdk" becomes
  // "ds/a_3.vmdk".
  size_t slash = name.find_last_of('/');
  size_t dot = name.find_last_of('.');
  if (dot == std::string::npos || (slash != std::string::npos && dot < slash)) dot = name.size();
  char tag[24];
  snprintf(tag, sizeof tag, "_%d", n);
  return name.substr(0, dot) + tag + name.substr(dot);
}

// Sizes the destination disk in whole sectors from the transfer's byte count, so a total below one
// sector gives capacity 0 and is refused.
int32_t NfcFileDskCreate(const NfcFileXferInfo *info, const char *name, std::string *used) {
  NfcDiskCreateArgs args{name, info->totalSize / kNfcSectorSize, kNfcDskAdapter,
                         kNfcDskSparseGrain};
  if (args.capacity == 0 || args.capacity > kNfcDskMaxSectors) {
    NfcError("Failed to create disk %s: size of %" PRIu64 " bytes refused.", name,
             info->totalSize);
    return NFC_FILE_ERROR;
  }
  std::string tryName = name;
  // The first try uses name as given. When it exists and renaming is allowed, the next tries are
  // name_0, name_1 and so on, each built from the original name, until name_9999 also fails at n =
  // 10000.
  for (int n = 0;; ++n) {
    args.name = tryName.c_str();
    DiskLibError error = NfcDiskLibCreate(info->flags, &args);
    if (DiskLib_IsSuccess(error)) {
      *used = tryName;
      return NFC_SUCCESS;
    }
    if (!NfcDiskLibErrIsExists(error) || !(info->flags & kNfcFileFlagMayRename) ||
        n == kNfcDskMaxRenames) {
      NfcError("Failed to create disk %s: %s (%d).", tryName.c_str(), NfcDiskLibErrString(error),
               static_cast<int>(error));
      return NFC_FILE_ERROR;
    }
    tryName = NfcDskRenamed(name, n);
  }
}

// Accepts nullptr and a file whose disk never opened; the failure paths in NfcFileDskOpen rely on
// this.
void NfcFileDskClose(NfcFile *file) {
  if (file == nullptr) return;
  if (file->disk != nullptr) NfcDiskLibSlot(NfcDiskLib_Table()->close)(file->disk);
  free(file->sectors);
  NfcFileFree(file);
}

// Sources open an existing disk. Destinations are created first and then opened under the name
// that creation settled on. That name is handed back in outName only for destinations, as a strdup
// copy the caller owns.
int32_t NfcFileDskOpen(const char *name, const NfcFileXferInfo *info, NfcFile **out,
                       char **outName) {
  NfcDiskLibTable *t = NfcDiskLib_Table();
  if (t == nullptr) {
    NfcError("Failed to open '%s': %s (%d).", name, "the disk library is not set up", 0);
    return NFC_FILE_ERROR;
  }
  NfcFile *file = NfcFileAlloc(info);
  // One buffer of kNfcDiskBufferSectors sectors serves both directions: read-ahead when producing,
  // pending writes when consuming.
  file->sectors = static_cast<uint8_t *>(calloc(kNfcDiskBufferSectors, kNfcSectorSize));
  if (file->sectors == nullptr) {
    NfcError("NfcFileDskOpen: Calloc failed");
    NfcFileFree(file);
    return NFC_NO_MEMORY;
  }
  std::string used = name;
  if (!info->source) {
    int32_t result = NfcFileDskCreate(info, name, &used);
    if (result != NFC_SUCCESS) {
      NfcFileDskClose(file);
      return result;
    }
  }
  DiskLibError error =
      NfcDiskLibSlot(t->open)(used.c_str(), info->source ? kNfcDskOpenSource : kNfcDskOpenDest, &file->disk);
  file->status = error;
  if (!NfcDiskLibSlot(t->succeeded)(error)) {
    // Cleared so that NfcFileDskClose does not close through a handle from the failed open.
    file->disk = nullptr;
    NfcDskLogFailure("Failed to open", used.c_str(), error);
    NfcFileDskClose(file);
    return NFC_FILE_ERROR;
  }
  error = NfcDiskLibSlot(t->getInfo)(file->disk, &file->capacity, &file->secondWord);
  file->status = error;
  if (!NfcDiskLibSlot(t->succeeded)(error)) {
    NfcDskLogFailure("Failed to get size info for disk", used.c_str(), error);
    NfcFileDskClose(file);
    return NFC_FILE_ERROR;
  }
  // From here on the transfer size comes from the opened disk, whatever the peer announced.
  file->info.totalSize = file->capacity * kNfcSectorSize;
  // Starts the progress clock that NfcFileDskDecodeSectors compares against.
  file->lastProgressUs = Hostinfo_SystemTimerUS();
  NfcDebug("Succesfully opened disk %s, capacity = %" PRIu64, used.c_str(), file->capacity);
  if (!info->source && outName != nullptr) *outName = strdup(used.c_str());
  *out = file;
  return NFC_SUCCESS;
}

// ---------------------------------------------------------------- producing

int64_t ReadMetaData(NfcFile *file, std::span<uint8_t> out) {
  NfcDiskLibTable *t = NfcDiskLib_Table();
  NfcDebug("ReadMetaData: starting");
  char **keys = NfcDiskLibSlot(t->dbGetAll)(file->disk);
  if (keys == nullptr) NfcError("ReadMetaData: Failed to get and DD entries");
  // Starts with room for the end entry, so the terminator always fits and the returned count
  // includes it.
  size_t used = kNfcDiskStreamEntryHeader;  // the end header's room
  size_t pos = 0;
  for (size_t i = 0; keys != nullptr && keys[i] != nullptr; ++i) {
    char *value = nullptr;
    DiskLibError error = NfcDiskLibSlot(t->dbGet)(file->disk, keys[i], &value);
    // A failed lookup stops the listing, but the entries encoded so far still go out with their
    // end entry.
    if (!NfcDiskLibSlot(t->succeeded)(error) || value == nullptr) {
      NfcError("ReadMetaData: Failed to get DB entry");
      free(value);
      break;
    }
    size_t keyLength = strlen(keys[i]) + 1;
    size_t valueLength = strlen(value) + 1;
    size_t need = keyLength + valueLength + kNfcDiskStreamEntryHeader;
    // An entry that does not fit is dropped whole, not cut, and the loop goes on, so a later,
    // shorter entry may still go in.
    if (used + need <= out.size()) {
      uint8_t *e = out.data() + pos;
      // Entry layout: marker, key length and value length (each length counting its NUL), then the
      // two strings. For key "a" and value "bc" the header is followed by 2 + 3 bytes.
      Endian_StoreLE32(e, kNfcDiskStreamMetaMarker);
      Endian_StoreLE32(e + 4, static_cast<uint32_t>(keyLength));
      Endian_StoreLE32(e + 8, static_cast<uint32_t>(valueLength));
      memcpy(e + 12, keys[i], keyLength);
      memcpy(e + 12 + keyLength, value, valueLength);
      pos += need;
      used += need;
      NfcDebug("%d) id = '%s' val = '%s', entry = %p, spaceRequired = %d, bytesUsed = %d",
               static_cast<int>(i), keys[i], value, static_cast<void *>(e),
               static_cast<int>(need), static_cast<int>(used));
    }
    free(value);
  }
  for (size_t i = 0; keys != nullptr && keys[i] != nullptr; ++i) free(keys[i]);
  free(keys);
  uint8_t *end = out.data() + pos;
  Endian_StoreLE32(end, kNfcDiskStreamMetaMarker);
  Endian_StoreLE32(end + 4, 0);
  Endian_StoreLE32(end + 8, 0);
  NfcDebug("Read %d bytes of metaData", static_cast<int>(used));
  // The next NfcFileDskRead now encodes sectors instead of metadata.
  file->metaDone = true;
  return static_cast<int64_t>(used);
}

// Compares in 8-byte words copied with memcpy, so the sector needs no particular alignment.
bool NfcDskSectorIsZero(const uint8_t *sector) {
  for (size_t i = 0; i < kNfcSectorSize; i += 8) {
    uint64_t word;
    memcpy(&word, sector + i, sizeof word);
    if (word != 0) return false;
  }
  return true;
}

// Encodes count sectors as runs into out; the bytes written.
size_t NfcFileDskNextRun(const uint8_t *sectors, uint32_t count, std::span<uint8_t> out) {
  size_t pos = 0;
  uint8_t *header = nullptr;
  bool prevZero = false;
  for (uint32_t i = 0; i < count; ++i) {
    const uint8_t *sector = sectors + size_t{i} * kNfcSectorSize;
    bool zero = NfcDskSectorIsZero(sector);
    // A new run starts at the first sector and whenever the zero state flips; otherwise the
    // current run's count grows. For sectors zero, zero, data, the output is a zero run of 2 with
    // no payload, then a data run of 1 followed by its sector.
    if (header == nullptr || zero != prevZero) {
      RVX_ASSERT_BUG("nfcDiskStream", pos + kNfcDiskStreamRunHeader <= out.size(), 0);
      header = out.data() + pos;
      Endian_StoreLE32(header, kNfcDiskStreamRunMarker);
      Endian_StoreLE32(header + 4, zero ? 1 : (1 | kNfcDiskStreamRunData));
      pos += kNfcDiskStreamRunHeader;
    } else {
      Endian_StoreLE32(header + 4, Endian_LoadLE32(header + 4) + 1);
    }
    if (!zero) {
      RVX_ASSERT_BUG("nfcDiskStream", pos + kNfcSectorSize <= out.size(), 0);
      memcpy(out.data() + pos, sector, kNfcSectorSize);
      pos += kNfcSectorSize;
    }
    prevZero = zero;
  }
  return pos;
}

// Room for sectors in free bytes, keeping a run header per sector possible.
size_t NfcDskSectorRoom(size_t free) { return free - (free / kNfcSectorSize) * 8; }

// Fills out with runs until it lacks room for one more sector, the disk ends, or the time slice
// runs out. It returns 0 when curSector already equals capacity, which the receiver reads as the
// end.
int64_t NfcFileDskEncodeSectors(NfcFile *file, std::span<uint8_t> out) {
  NfcDiskLibTable *t = NfcDiskLib_Table();
  uint64_t start = Hostinfo_SystemTimerUS();
  size_t used = 0;
  // The time limit applies once something is encoded: an empty chunk would
  // read as the end of the disk.
  while (NfcDskSectorRoom(out.size() - used) >= kNfcSectorSize &&
         file->curSector < file->capacity &&
         (used == 0 || Hostinfo_SystemTimerUS() - start < kNfcDskSliceUs)) {
    // Refills the read-ahead buffer once all its sectors are encoded, reading at most
    // kNfcDiskBufferSectors and fewer at the disk's end.
    if (file->bufUsed == file->bufSectors) {
      uint64_t left = file->capacity - file->curSector;
      uint32_t n = left < kNfcDiskBufferSectors ? static_cast<uint32_t>(left)
                                                : kNfcDiskBufferSectors;
      NfcDebug("Reading %d sectors, @ %" PRIu64, static_cast<int>(n), file->curSector);
      DiskLibError error = NfcDiskLibSlot(t->read)(file->disk, file->curSector, n, file->sectors);
      file->status = error;
      if (!NfcDiskLibSlot(t->succeeded)(error)) {
        NfcError("Read failed curSector = %" PRIu64 ", nSectors = %d :%s (%d).", file->curSector,
                 static_cast<int>(n), NfcDiskLibErrString(error), static_cast<int>(error));
        return -1;
      }
      file->bufSectors = n;
      file->bufUsed = 0;
    }
    size_t free = out.size() - used;
    // The room calculation keeps 8 bytes back per sector-size of free space, so even alternating
    // zero and data sectors, each with its own run header, fit. With free equal to ten sector
    // sizes, 80 bytes are kept back and fit drops to nine.
    size_t fit = NfcDskSectorRoom(free) / kNfcSectorSize;
    uint32_t n = file->bufSectors - file->bufUsed;
    if (fit < n) n = static_cast<uint32_t>(fit);
    NfcDebug("\nEncoding %d sectors. dbOffset=%d, freeSpace = %d, freeEncodedSectors = %d "
             "curSector = %" PRIu64,
             static_cast<int>(n), static_cast<int>(file->bufUsed), static_cast<int>(free),
             static_cast<int>(fit), file->curSector);
    used += NfcFileDskNextRun(file->sectors + size_t{file->bufUsed} * kNfcSectorSize, n,
                              out.subspan(used));
    file->bufUsed += n;
    file->curSector += n;
    // Tracks the sectors encoded, not the bytes sent.
    file->transferred = file->curSector * kNfcSectorSize;
  }
  NfcDebug("returning %d bytes of data, leftover = %d", static_cast<int>(used),
           static_cast<int>(out.size() - used));
  return static_cast<int64_t>(used);
}

int64_t NfcFileDskRead(NfcFile *file, void *buffer, size_t size) {
  // Refused with -1 rather than 0, since 0 means the end of the disk to the caller.
  if (size < kNfcDskMinChunk) {
    NfcError("NfcFileDskRead: buffer of %d bytes holds no sector", static_cast<int>(size));
    return -1;
  }
  auto *out = static_cast<uint8_t *>(buffer);
  bool meta = !file->metaDone;
  // Chunk header: the stream magic, then kind 1 for the single metadata chunk and 0 for sector
  // chunks. The metadata chunk always comes first because metaDone starts unset.
  Endian_StoreLE32(out, kNfcDiskStreamMagic);
  Endian_StoreLE32(out + 4, meta ? 1 : 0);
  std::span<uint8_t> payload(out + kNfcDiskStreamChunkHeader, size - kNfcDiskStreamChunkHeader);
  int64_t result = meta ? ReadMetaData(file, payload) : NfcFileDskEncodeSectors(file, payload);
  // 0 (end) and -1 (failure) pass through unchanged; otherwise the chunk header's bytes are added.
  return result <= 0 ? result : result + static_cast<int64_t>(kNfcDiskStreamChunkHeader);
}

// ---------------------------------------------------------------- consuming

int64_t WriteMetaData(NfcFile *file, std::span<const uint8_t> in) {
  NfcDiskLibTable *t = NfcDiskLib_Table();
  NfcDebug("WriteMetaData: starting: first idLen = %d",
           in.size() >= 8 ? static_cast<int>(Endian_LoadLE32(in.data() + 4)) : 0);
  size_t pos = 0;
  for (;;) {
    // Every entry, including the end entry, must bring a whole header; a chunk that stops without
    // a zero key length fails.
    if (in.size() - pos < kNfcDiskStreamEntryHeader) {
      NfcError("WriteMetaData: entry header past the end of the chunk");
      return -1;
    }
    const uint8_t *e = in.data() + pos;
    uint64_t keyLength = Endian_LoadLE32(e + 4);
    uint64_t valueLength = Endian_LoadLE32(e + 8);
    // A zero key length marks the end entry. Bytes after it are accepted but ignored, since the
    // full chunk size is returned.
    if (keyLength == 0) break;
    // Computed in 64 bits so that two 32-bit lengths near their limit cannot wrap. It is then
    // compared against what remains, rather than added to pos.
    uint64_t need = kNfcDiskStreamEntryHeader + keyLength + valueLength;
    if (valueLength == 0 || need > in.size() - pos) {
      NfcError("WriteMetaData: entry past the end of the chunk");
      return -1;
    }
    const char *key = reinterpret_cast<const char *>(e + 12);
    const char *value = key + keyLength;
    // Each string must have its NUL at the last byte its length allows and no earlier NUL. For key
    // length 3, "ab" followed by NUL passes, while "a" NUL NUL fails.
    if (strnlen(key, keyLength) != keyLength - 1 ||
        strnlen(value, valueLength) != valueLength - 1) {
      NfcError("WriteMetaData: malformed entry");
      return -1;
    }
    NfcDebug("WriteMetaData: DBSet('%s', '%s')", key, value);
    DiskLibError error = NfcDiskLibSlot(t->dbSet)(file->disk, key, value);
    file->status = error;
    if (!NfcDiskLibSlot(t->succeeded)(error)) {
      NfcError("WriteMetaData: DBSet('%s') failed: %s (%d).", key, NfcDiskLibErrString(error),
               static_cast<int>(error));
      return -1;
    }
    pos += need;
  }
  NfcDebug("Wrote %d bytes of metaData", static_cast<int>(in.size()));
  return static_cast<int64_t>(in.size());
}

bool NfcDskFlush(NfcFile *file) {
  NfcDiskLibTable *t = NfcDiskLib_Table();
  NfcDebug("Writing %d sectors, @ %" PRIu64, static_cast<int>(file->bufUsed), file->curSector);
  // Writes the pending sectors at curSector, which names the first buffered sector while
  // consuming; curSector advances only after a successful write.
  DiskLibError error = NfcDiskLibSlot(t->write)(file->disk, file->curSector, file->bufUsed, file->sectors);
  file->status = error;
  if (!NfcDiskLibSlot(t->succeeded)(error)) {
    NfcError("Write failed curSector = %" PRIu64 ", numSectors = %d :%s (%d).", file->curSector,
             static_cast<int>(file->bufUsed), NfcDiskLibErrString(error), static_cast<int>(error));
    return false;
  }
  file->curSector += file->bufUsed;
  file->bufUsed = 0;
  file->transferred = file->curSector * kNfcSectorSize;
  return true;
}

// Puts count sectors (data, or zeros when data is nullptr) into the buffer,
// writing it out whenever it fills or reaches the end of the disk.
bool NfcFileDskDecodeRun(NfcFile *file, const uint8_t *data, uint32_t count) {
  while (count > 0) {
    // Copies at most what the buffer still holds and loops for runs longer than the buffer.
    uint32_t n = kNfcDiskBufferSectors - file->bufUsed;
    if (count < n) n = count;
    uint8_t *to = file->sectors + size_t{file->bufUsed} * kNfcSectorSize;
    if (data != nullptr) {
      memcpy(to, data, size_t{n} * kNfcSectorSize);
      data += size_t{n} * kNfcSectorSize;
    } else {
      memset(to, 0, size_t{n} * kNfcSectorSize);
    }
    file->bufUsed += n;
    count -= n;
    // Flushing at capacity as well as when full writes the last, partial buffer without a separate
    // finishing step.
    if ((file->bufUsed == kNfcDiskBufferSectors ||
         file->curSector + file->bufUsed == file->capacity) &&
        !NfcDskFlush(file)) {
      return false;
    }
  }
  return true;
}

int64_t NfcFileDskDecodeSectors(NfcFile *file, std::span<const uint8_t> in) {
  size_t pos = 0;
  while (pos < in.size()) {
    if (in.size() - pos < kNfcDiskStreamRunHeader) {
      NfcError("NfcFileDskDecodeSectors: run header past the end of the chunk");
      return -1;
    }
    uint32_t word = Endian_LoadLE32(in.data() + pos + 4);
    uint32_t count = word & kNfcDiskStreamRunCount;
    bool hasData = (word & kNfcDiskStreamRunData) != 0;
    size_t dataBytes = hasData ? size_t{count} * kNfcSectorSize : 0;
    // Sectors past the disk's end, or data the chunk does not hold, are the
    // peer's mistake: refuse rather than write outside the disk.
    if (count == 0 || count > file->capacity - file->curSector - file->bufUsed ||
        dataBytes > in.size() - pos - kNfcDiskStreamRunHeader) {
      NfcError("NfcFileDskDecodeSectors: malformed run of %d sectors at %" PRIu64,
               static_cast<int>(count), file->curSector + file->bufUsed);
      return -1;
    }
    NfcDebug("curSector = %" PRIu64 ", decodedBytes =  %d, dbOffset = %d, dbFreeSectors = %d "
             "hdr->numSectors = %d (%s)",
             file->curSector, static_cast<int>(pos), static_cast<int>(file->bufUsed),
             static_cast<int>(kNfcDiskBufferSectors - file->bufUsed), static_cast<int>(count),
             hasData ? "NZ" : "Z");
    const uint8_t *data = hasData ? in.data() + pos + kNfcDiskStreamRunHeader : nullptr;
    if (!NfcFileDskDecodeRun(file, data, count)) return -1;
    pos += kNfcDiskStreamRunHeader + dataBytes;
  }
  uint64_t now = Hostinfo_SystemTimerUS();
  // Progress is reported at most once per slice and only after a whole chunk decodes; a false
  // answer from the callback cancels the transfer.
  if (file->info.progress != nullptr && now - file->lastProgressUs >= kNfcDskSliceUs) {
    file->lastProgressUs = now;
    if (!file->info.progress(file->info.progressData,
                             NfcFileProgressOf(file->curSector, file->capacity))) {
      NfcError("NfcFileDskDecodeSectors: transfer cancelled");
      return -1;
    }
  }
  NfcDebug("returning %d bytes of data, leftover = %d", static_cast<int>(in.size()), 0);
  // The whole chunk counts as consumed; a sector chunk with no runs returns 0.
  return static_cast<int64_t>(in.size());
}

int64_t NfcFileDskWrite(NfcFile *file, const void *data, size_t size) {
  if (size < kNfcDiskStreamChunkHeader) {
    NfcError("NfcFileDskWrite: chunk of %d bytes has no header", static_cast<int>(size));
    return -1;
  }
  const auto *in = static_cast<const uint8_t *>(data);
  uint32_t kind = Endian_LoadLE32(in + 4);
  std::span<const uint8_t> payload(in + kNfcDiskStreamChunkHeader,
                                   size - kNfcDiskStreamChunkHeader);
  int64_t result;
  // Kind 1 is metadata and kind 0 is sectors, matching what NfcFileDskRead writes.
  if (kind == 1) {
    result = WriteMetaData(file, payload);
  } else if (kind == 0) {
    result = NfcFileDskDecodeSectors(file, payload);
  } else {
    NfcError("NfcFileDskWrite: unknown chunk kind %u", kind);
    return -1;
  }
  // As in NfcFileDskRead, non-positive results pass through and the header's bytes are added
  // otherwise, so an empty sector chunk answers 0.
  return result <= 0 ? result : result + static_cast<int64_t>(kNfcDiskStreamChunkHeader);
}

// Sizes come from the opened disk: the capacity in bytes, and the second word from getInfo when it
// is asked for.
int32_t NfcFileDskStat(NfcFile *file, uint64_t *size, uint64_t *secondSize) {
  *size = file->capacity * kNfcSectorSize;
  if (secondSize != nullptr) *secondSize = file->secondWord;
  return NFC_SUCCESS;
}

int32_t NfcFileDskProgress(NfcFile *file) {
  return NfcFileProgressOf(file->curSector, file->capacity);
}

// Before the disk opens there is no status to describe; afterwards this is the last disk-library
// result, which each operation stores.
const char *NfcFileDskErrString(NfcFile *file) {
  if (file == nullptr || file->disk == nullptr) return "File not open";
  return NfcDiskLibErrString(file->status);
}

// Fails without logging when Setup has not run.
int32_t NfcFileDskDelete(const char *name) {
  NfcDiskLibTable *t = NfcDiskLib_Table();
  if (t == nullptr) return NFC_FILE_ERROR;
  DiskLibError error = NfcDiskLibSlot(t->unlink)(name);
  if (!NfcDiskLibSlot(t->succeeded)(error)) {
    NfcDskLogFailure("Failed to delete disk", name, error);
    return NFC_FILE_ERROR;
  }
  return NFC_SUCCESS;
}

// Reports the opened disk's size both as the transfer total and as the disk size.
void NfcFileDskInfo(NfcFile *file, NfcFileXferInfo *out) {
  out->totalSize = file->capacity * kNfcSectorSize;
  out->diskBytes = file->capacity * kNfcSectorSize;
  out->diskSecondWord = file->secondWord;
}

}  // namespace

// The initialiser is positional, so the order must match the fields of NfcFileOps.
const NfcFileOps kNfcFileDskOps = {
    &NfcFileDskOpen,     &NfcFileDskClose,     &NfcFileDskRead,   &NfcFileDskWrite,
    &NfcFileDskStat,     &NfcFileDskProgress,  &NfcFileDskErrString, &NfcFileDskDelete,
    &NfcFileDskInfo,
};
