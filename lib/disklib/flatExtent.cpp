// The "flat" extent: a stretch of a plain file or of a device, starting at
// an offset and read and written sector for sector.

#include <strings.h>

#include <cctype>
#include <cstdarg>
#include <cerrno>
#include <cinttypes>
#include <cstdlib>
#include <cstring>

#include "lib/disklib/doNothing.h"
#include "lib/disklib/encryption.h"
#include "lib/disklib/extent.h"
#include "lib/disklib/flatExtent.h"
#include "lib/disklib/extentRegistry.h"
#include "lib/disklib/linkInt.h"
#include "lib/file/file.h"
#include "lib/cred/credentials.h"
#include "lib/public/memaligned.h"
#include "lib/log/log.h"
#include "lib/string/str.h"
#include "os/file.h"
#include "lib/public/safeAlloc.h"
#include "lib/public/sector.h"

namespace {

// Named in the out-of-memory panic in FlatFormat and in the type assertion in FlatExtent_IOHandle.
constexpr char kFile[] = "lib/disklib/flatExtent";
// Files of this many sectors (2 GiB) and more need a volume that takes them.
constexpr uint64_t kFlatLargeFileSectors = 0x400000;
// The I/O managers take requests below 4 GiB - 1 bytes.
constexpr uint64_t kFlatMaxTransfer = 0xFFFFFFFEu;

// FlatOf casts any Extent to this type, so only extents built by FlatExtentOpen (ops
// kFlatExtentOps) may reach these ops. The extent owns path, folder and the handle, and holds one
// reference on dataKey; FlatExtentClose gives all four back.
struct FlatExtent : Extent {
  AIOMgrHandle *handle;
  EncryptionKey *dataKey;
  char *path;    // the file or device
  char *folder;  // the descriptor's folder, for describing the name again
  uint64_t firstSector;  // within the disk
  uint64_t offset;       // sectors into the file
  // The extent's length from the descriptor line (sectors × 512), not the file's size;
  // FlatExtentIO bounds every request by it.
  uint64_t sizeBytes;
};

FlatExtent *FlatOf(Extent *extent) { return static_cast<FlatExtent *>(extent); }

char *FlatFormat(const char *format, ...) RVX_PRINTF(1, 2);
// Builds a heap string the caller frees. A failed allocation stops the process instead of
// returning null, so no caller checks the result.
char *FlatFormat(const char *format, ...) {
  va_list args;
  va_start(args, format);
  char *text = Str_Vasprintf(nullptr, format, args);
  va_end(args);
  if (text == nullptr) RVX_PANIC_MEM(kFile);
  return text;
}

// "%I64d" as the descriptor reader scans it: blanks, a sign, digits.
// False when no digits follow or the number does not fit.
bool FlatScanInt64(const char *text, int64_t *out) {
  while (isspace(static_cast<unsigned char>(*text))) text++;
  // A sign counts only when a digit follows it. So " 2048" gives 2048 and "-5" gives -5, which
  // FlatParse then refuses, while "+" alone or "x1" fail.
  if (!(isdigit(static_cast<unsigned char>(text[0])) ||
        ((text[0] == '-' || text[0] == '+') && isdigit(static_cast<unsigned char>(text[1]))))) {
    return false;
  }
  // strtoll sets errno only on overflow, so it is cleared first. "9223372036854775808" then fails
  // instead of being clamped.
  errno = 0;
  char *end = nullptr;
  long long v = strtoll(text, &end, 10);
  if (errno == ERANGE) return false;
  *out = v;
  return true;
}

// Splits an extent text into the quoted file name and the offset.
DiskLibError FlatParse(const char *text, std::string *name, uint64_t *offset, const char **reason) {
  // The name runs from the first quote to the next one. For `"d-flat.vmdk" 2048` the name is
  // d-flat.vmdk and the offset is 2048. A missing closing quote or an overlong name gives
  // DISKLIB_INVAL; a bad offset gives DISKLIB_INVALIDDISK.
  const char *open = text != nullptr ? strchr(text, '"') : nullptr;
  const char *close = open != nullptr ? strchr(open + 1, '"') : nullptr;
  if (close == nullptr || static_cast<size_t>(close - open - 1) > kExtentMaxNameLength) {
    *reason = "Failed to parse backing file name";
    return DISKLIB_INVAL;
  }
  name->assign(open + 1, close);
  int64_t value = 0;
  if (!FlatScanInt64(close + 1, &value)) {
    *reason = "Failed to parse backing file offset";
    return DISKLIB_INVALIDDISK;
  }
  if (value < 0) {
    *reason = "Negative backing file offset";
    return DISKLIB_INVALIDDISK;
  }
  *offset = static_cast<uint64_t>(value);
  return DISKLIB_SUCCESS;
}

// Parses the line, resolves the name against the descriptor's folder, checks the range arithmetic,
// opens the file and compares its size. The logged text is masked by Cred_MaskInText. Each failure
// releases whatever was already taken; on success the path and the handle pass to the extent.
DiskLibError FlatExtentOpen(DiskLibOpenFlags flags, ExtentAccess, const char *text,
                            const char *folder, uint64_t firstSector, uint64_t numSectors,
                            EncryptionKey *dataKey, Extent **out) {
  std::string name;
  uint64_t offset = 0;
  const char *reason = "";
  char *path = nullptr;
  AIOMgrHandle *handle = nullptr;
  uint64_t realSize = 0;

  DiskLibError error = FlatParse(text, &name, &offset, &reason);
  if (DiskLib_IsSuccess(error)) {
    error = ExtentInt_ResolveFileName(name.c_str(), folder, flags, &path);
    if (DiskLib_IsFailure(error)) reason = "Extent file lies outside the descriptor's folder";
  }
  if (DiskLib_IsFailure(error)) {
    Log_Info("DISKLIB-FLAT  : \"%s\" : failed to %s (%d): %s.\n",
             Cred_MaskInText(text != nullptr ? text : "").c_str(), "parse",
             static_cast<int>(error), reason);
    return error;
  }

  // (offset + size) x 512 must be a byte count; a line that overflows it
  // can't describe a real file.
  uint64_t endSector = offset + numSectors;
  // `endSector < offset` catches a wrapped sum, and the division bound keeps the multiplication on
  // the size check from wrapping. For example, offset 10 and 100 sectors give endSector 110, so
  // the file needs at least 56320 bytes.
  if (endSector < offset || endSector > UINT64_MAX / kDiskSectorSize) {
    error = DISKLIB_INVALIDDISK;
    reason = "Size of extent in descriptor file larger than real size";
  } else {
    AIOMgrResult r = ExtentInt_OpenFile(path, flags, "DISKLIB-FLAT  ", &handle);
    if (AIOMgr_IsFailure(r)) {
      error = DiskLib_MakeError(DISKLIB_IOMGR, r);
      reason = "AIOMgr_Open failed";
    } else if (AIOMgr_IsFailure(r = AIOMgr_GetSize(handle, &realSize))) {
      error = DiskLib_MakeError(DISKLIB_IOMGR, r);
      // Devices and plain files fail the size query with different messages.
      reason = File_IsDevicePath(path) ? "Couldn't get device facts" : "Failed to get file size";
    } else if (endSector * kDiskSectorSize > realSize) {
      error = DISKLIB_INVALIDDISK;
      reason = "Size of extent in descriptor file larger than real size";
    }
  }
  if (DiskLib_IsFailure(error)) {
    Log_Info("DISKLIB-FLAT  : \"%s\" : failed to %s (%d): %s.\n", Cred_MaskInText(path).c_str(),
             "open", static_cast<int>(error), reason);
    if (handle != nullptr) AIOMgr_Close(handle);
    free(path);
    return error;
  }

  FlatExtent *flat = ExtentInt_New<FlatExtent>(&kFlatExtentOps);
  flat->handle = handle;
  Encryption_KeyAddRef(dataKey);
  flat->dataKey = dataKey;
  flat->path = path;
  // Kept so FlatExtentDescribeFile can write the name relative to the descriptor's folder again.
  flat->folder = folder != nullptr ? Util_SafeStrdup(folder) : nullptr;
  flat->firstSector = firstSector;
  flat->offset = offset;
  flat->sizeBytes = numSectors * kDiskSectorSize;
  *out = flat;
  return DISKLIB_SUCCESS;
}

DiskLibError FlatExtentClose(Extent *extent) {
  FlatExtent *flat = FlatOf(extent);
  AIOMgr_Close(flat->handle);
  Encryption_KeyRelease(flat->dataKey);
  free(flat->path);
  free(flat->folder);
  ExtentInt_Delete<FlatExtent>(flat);
  return DISKLIB_SUCCESS;
}

DiskLibError FlatExtentIO(Extent *extent, DiskChain *, IOVector *piece, CompletionToken *token) {
  FlatExtent *flat = FlatOf(extent);
  uint64_t bytes = piece->numBytes;
  uint64_t extentSectors = flat->sizeBytes / kDiskSectorSize;
  // Written as a subtraction so that start + count cannot wrap. With an extent of 100 sectors,
  // start 90 and 20 sectors, 20 > 10 gives DISKLIB_OUTOFRANGE. Errors go to the token and the call
  // still returns DISKLIB_ASYNC, so callers have one completion path.
  if (piece->startSector > extentSectors || piece->numSectors > extentSectors - piece->startSector) {
    // Never reach into the file beyond this extent (another extent's data).
    DiskLib_Progress(token, bytes, DISKLIB_OUTOFRANGE);
    return DISKLIB_ASYNC;
  }
  if (bytes > kFlatMaxTransfer) {
    DiskLib_Progress(token, bytes, DISKLIB_INVAL);
    return DISKLIB_ASYNC;
  }
  // The record goes back through DiskLinkFreeSyncToken, the completion callback. The file is read
  // or written at (offset + start) × 512 bytes, and the disk sector passed is firstSector + start.
  ExtentIORecord *record = DiskLinkNewSyncToken(token, bytes);
  Encryption_QueueIO(flat->dataKey, flat->handle, piece->entries, piece->numEntries, !piece->read,
                     (flat->offset + piece->startSector) * kDiskSectorSize, bytes,
                     &DiskLinkFreeSyncToken, record, flat->firstSector + piece->startSector);
  return DISKLIB_ASYNC;
}

DiskLibError FlatExtentValidateCreateParams(const ExtentCreateParams *params) {
  // Allocation is accepted only together with creating a new file.
  if (params->flat.allocate && !params->flat.newFile) return DISKLIB_INVAL;
  // The name goes into a descriptor line between quotes.
  if (!ExtentInt_IsDescribableName(params->fileName)) return DISKLIB_INVAL;
  return DISKLIB_SUCCESS;
}

// Devices always fit and are not tallied. A new allocated file counts its whole length; an
// unallocated one counts a single sector, the only one FlatExtentCreate writes. Files of 2 GiB and
// more fit only on NTFS.
void FlatExtentCheckSize(const ExtentCreateParams *params, DiskLibFsTally *tally, bool *fits) {
  const char *name = params->fileName;
  if (File_IsDevicePath(name)) {
    *fits = true;
    return;
  }
  uint64_t sectors = 1;
  if (params->flat.allocate && params->flat.newFile) {
    sectors = params->length;
  } else if (params->flat.allocate) {
    int64_t size = File_GetSize(name);
    uint64_t have = size > 0 ? static_cast<uint64_t>(size) / kDiskSectorSize : 0;
    // Only what the existing file lacks is counted: a length of 1000 sectors over a 600-sector
    // file adds 400.
    sectors = params->length > have ? params->length - have : 0;
  }
  if (tally != nullptr && tally->add != nullptr) tally->add(tally, name, sectors);
  *fits = params->length < kFlatLargeFileSectors || File_IsNTFS(name);
}

DiskLibError FlatExtentCreate(const ExtentCreateParams *params, EncryptionKey *dataKey,
                              uint64_t firstSector, DiskLibProgress *progress) {
  const char *name = params->fileName;
  const ExtentFlatCreateParams &flat = params->flat;
  uint64_t start = flat.offset * kDiskSectorSize;
  uint64_t total = params->length * kDiskSectorSize;
  // For example, offset 2048 and length 4096 give start 1048576 and end 3145728. Either product or
  // their sum overflowing refuses the request.
  if (flat.offset > UINT64_MAX / kDiskSectorSize || params->length > UINT64_MAX / kDiskSectorSize ||
      start > UINT64_MAX - total) {
    return DISKLIB_INVAL;
  }
  uint64_t end = start + total;

  AIOMgrHandle *handle = nullptr;
  AIOMgrResult r = AIOMgr_Open(&handle, name, FILEIO_FLAG_READ | FILEIO_FLAG_WRITE,
                               flat.newFile ? FILEIO_ACTION_CREATE : FILEIO_ACTION_OPEN,
                               gDiskLibOptions.bufferedIOManager);
  if (AIOMgr_IsFailure(r)) return DiskLib_MakeError(DISKLIB_IOMGR, r);

  DiskLibError error = DISKLIB_SUCCESS;
  // Where writing starts: an existing file keeps what it holds, so only the
  // part beyond its end is filled.
  uint64_t from = start;
  bool needWrite = total > 0;
  if (needWrite && !flat.newFile) {
    uint64_t size = 0;
    // Devices are never written. A file already reaching end is left alone.
    if (File_IsDevicePath(name)) {
      needWrite = false;
    } else if (AIOMgr_IsFailure(r = AIOMgr_GetSize(handle, &size))) {
      error = DiskLib_MakeError(DISKLIB_IOMGR, r);
      needWrite = false;
    } else if (size >= end) {
      needWrite = false;
    } else if (size > start) {
      // Filling starts at the file's end, rounded up to a sector: a size of 1000 with start 0
      // gives 1024. A file no longer than start is filled from start.
      from = (size + kDiskSectorSize - 1) / kDiskSectorSize * kDiskSectorSize;
    }
  }

  if (needWrite) {
    uint64_t chunk = flat.allocate ? gDiskLibOptions.flatFillChunk * kDiskSectorSize : kDiskSectorSize;
    // A setting of zero or one over the transfer limit falls back to 128 sectors (64 KiB).
    if (chunk == 0 || chunk > kFlatMaxTransfer) chunk = 128 * kDiskSectorSize;
    if (!flat.allocate) {
      // A failure only logs: the file then still gets its length from the single write below.
      r = AIOMgr_IoctlSync(handle, plat::kControlSetSparse, nullptr, 0, nullptr, 0, nullptr);
      if (AIOMgr_IsFailure(r)) {
        Log_Info("Unable to set file to sparse: %s.\n", AIOMgr_ErrorString(r));
      }
      // Overrides the start found above, so an unallocated extent writes just one sector.
      from = end - kDiskSectorSize;  // only the last sector: the file gets its length
    }
    AlignedBuffer zeros(chunk);
    for (uint64_t pos = from; pos < end;) {
      uint64_t length = end - pos < chunk ? end - pos : chunk;
      IOVEntry entry = {zeros.data(), static_cast<uint32_t>(length)};
      // The disk sector of the chunk, computed the way FlatExtentIO computes it for the same
      // place.
      r = Encryption_QueueIO(dataKey, handle, &entry, 1, true, pos, length, nullptr, nullptr,
                             firstSector + (pos - start) / kDiskSectorSize);
      if (AIOMgr_IsFailure(r)) {
        error = DiskLib_MakeError(DISKLIB_IOMGR, r);
        break;
      }
      pos += length;
      DiskLib_ProgressUpdate(progress, length);
      // Cancellation is checked after each chunk, so the chunk in flight completes and counts
      // toward progress first.
      if (DiskLib_ProgressCancelled(progress)) {
        error = DISKLIB_CANCELLED;
        break;
      }
    }
  }

  AIOMgr_Close(handle);
  // Only a file this call created is removed. An existing file keeps whatever was written before
  // the failure.
  if (DiskLib_IsFailure(error) && flat.newFile) File_Unlink(name);
  return error;
}

void FlatExtentDescribeWithType(const ExtentCreateParams *params, const char *folder, char **out) {
  if (!ExtentInt_IsDescribableName(params->fileName)) {
    *out = nullptr;
    return;
  }
  char *name = ExtentInt_NameForDescriptor(params->fileName, folder);
  *out = FlatFormat("FLAT \"%s\" %" PRIu64 "\n", name, params->flat.offset);
  free(name);
}

char *FlatExtentDescribeFile(Extent *extent) {
  FlatExtent *flat = FlatOf(extent);
  char *name = ExtentInt_NameForDescriptor(flat->path != nullptr ? flat->path : "", flat->folder);
  // The same line without the type word and the newline, the form FlatParse reads back.
  char *text = FlatFormat("\"%s\" %" PRIu64, name, flat->offset);
  free(name);
  return text;
}

DiskLibError FlatExtentGetInfo(Extent *extent, ExtentInfo **out) {
  FlatExtent *flat = FlatOf(extent);
  ExtentInfo *info = ExtentInt_NewInfo();
  info->fileName = flat->path != nullptr ? Util_SafeStrdup(flat->path) : nullptr;
  info->capacity = flat->sizeBytes / kDiskSectorSize;
  // The extent's own byte length, not the size of the file behind it.
  info->backingSize = flat->sizeBytes;
  info->type = EXTENT_TYPE_FLAT;
  *out = info;
  return DISKLIB_SUCCESS;
}

DiskLibError FlatExtentSetFileName(Extent *extent, const ExtentInfo *info) {
  FlatExtent *flat = FlatOf(extent);
  const char *name = info->fileName;
  // The new name is written into the descriptor's extent line.
  if (name != nullptr && !ExtentInt_IsDescribableName(name)) return DISKLIB_INVAL;
  free(flat->path);
  flat->path = name != nullptr ? Util_SafeStrdup(name) : nullptr;
  return DISKLIB_SUCCESS;
}

bool FlatExtentPoll(Extent *extent) { return AIOMgr_Poll(FlatOf(extent)->handle, 0, 0); }

DiskLibError FlatExtentSetIoMode(Extent *extent, uint32_t mode) {
  // Mode 2 turns the hint off and mode 3 turns it on; every other mode is ignored and still
  // succeeds.
  if (mode == 2) AIOMgr_Hint(FlatOf(extent)->handle, false);
  if (mode == 3) AIOMgr_Hint(FlatOf(extent)->handle, true);
  return DISKLIB_SUCCESS;
}

// Built at compile time from kExtentOpsDefaults; any op not set here keeps its default.
constexpr ExtentOps FlatExtentOps() {
  ExtentOps ops = kExtentOpsDefaults;
  ops.name = "flat";
  ops.open = &FlatExtentOpen;
  ops.close = &FlatExtentClose;
  ops.io = &FlatExtentIO;
  ops.validateCreateParams = &FlatExtentValidateCreateParams;
  ops.checkSize = &FlatExtentCheckSize;
  ops.create = &FlatExtentCreate;
  ops.describeWithType = &FlatExtentDescribeWithType;
  ops.describeFile = &FlatExtentDescribeFile;
  ops.getInfo = &FlatExtentGetInfo;
  ops.setFileName = &FlatExtentSetFileName;
  ops.poll = &FlatExtentPoll;
  ops.setIoMode = &FlatExtentSetIoMode;
  return ops;
}

}  // namespace

constexpr ExtentOps kFlatExtentOps = FlatExtentOps();

AIOMgrHandle *FlatExtent_IOHandle(const Extent *extent) {
  // The cast below is valid only for extents that FlatExtentOpen built.
  RVX_ASSERT_BUG(kFile, extent->ops == &kFlatExtentOps, 0);
  return static_cast<const FlatExtent *>(extent)->handle;
}
