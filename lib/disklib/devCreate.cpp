// Raw device disks: drive facts, partition lists and their checks.

#include "lib/disklib/devCreate.h"

#include <strings.h>

#include <algorithm>
#include <cinttypes>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "lib/aiomgr/aiomgr.h"
#include "lib/disklib/chainInfoHolder.h"
#include "lib/disklib/diskChain.h"
#include "lib/disklib/diskLibCreateInt.h"
#include "lib/disklib/diskLibFrame.h"
#include "lib/disklib/diskLibFrameInt.h"
#include "lib/disklib/diskLibInt.h"
#include "lib/disklib/diskLink.h"
#include "lib/file/file.h"
#include "lib/file/fileIO.h"
#include "lib/log/log.h"
#include "os/error.h"
#include "os/byteOrder.h"
#include "os/physicalDrive.h"
#include "lib/public/safeAlloc.h"
#include "lib/public/sector.h"

namespace {

// Names this file in the out-of-memory panics below.
constexpr char kFile[] = "lib/disklib/devCreate";

// Names the partition list always holds, empty when unknown.
const char *DevCreateText(const char *text) { return text != nullptr ? text : ""; }
// A drive read asks for fewer sectors than this at once.
constexpr uint32_t kMaxReadSectors = 1u << 24;
// Above this size the table entries' 32-bit fields can't be checked
// against the capacity.
constexpr uint64_t kCheckedCapacity = 0x100000000ull;

// IDENTIFY DEVICE words.
constexpr int kIdCylinders = 1;
constexpr int kIdHeads = 3;
constexpr int kIdSectors = 6;
constexpr int kIdCapabilities = 49;
// When word 49 has this bit set, words 60 and 61 are read as the drive's sector count, low half
// first.
constexpr uint16_t kIdLbaSupported = 1u << 9;
constexpr int kIdLbaLow = 60;
constexpr int kIdLbaHigh = 61;

// The BIOS geometry of an IDE drive keeps at most this many cylinders.
constexpr uint32_t kBiosMaxCylinders = 1024;

// Saturates instead of truncating, so a cylinder count of 0x100000001 becomes 0xFFFFFFFF rather
// than 1.
uint32_t DevCreateClamp32(uint64_t v) { return v > UINT32_MAX ? UINT32_MAX : static_cast<uint32_t>(v); }

// A drive opened through an I/O manager, closed on every path.
class DevCreateDrive {
 public:
  DevCreateDrive() = default;
  // Open may have failed or never been called, so only a set handle is closed.
  ~DevCreateDrive() {
    if (handle_ != nullptr) AIOMgr_Close(handle_);
  }
  DevCreateDrive(const DevCreateDrive &) = delete;
  DevCreateDrive &operator=(const DevCreateDrive &) = delete;

  // Never creates the path, and goes through the library's configured buffered I/O manager.
  AIOMgrResult Open(const char *path, FileIOOpenFlags flags) {
    return AIOMgr_Open(&handle_, path, flags, FILEIO_ACTION_OPEN, gDiskLibOptions.bufferedIOManager);
  }
  // The handle stays owned by this object, so a caller must not use it after the object is gone.
  AIOMgrHandle *get() const { return handle_; }

 private:
  AIOMgrHandle *handle_ = nullptr;
};

// Cylinders are 64-bit because the drive's geometry answer carries a 64-bit cylinder count.
struct DevCreateGeometry {
  uint64_t cylinders;
  uint32_t heads;
  uint32_t sectors;
};

// The drive's geometry as the drive reports it. A device that reports none
// (loop devices, image files standing in for a drive) gets the geometry a
// SCSI disk of its capacity has.
bool DevCreateDriveGeometry(AIOMgrHandle *h, DevCreateGeometry *geo) {
  uint8_t answer[plat::kDriveGeometrySize] = {};
  uint32_t got = 0;
  AIOMgrResult r =
      AIOMgr_IoctlSync(h, plat::kControlDriveGeometry, nullptr, 0, answer, sizeof answer, &got);
  // Only a full-sized answer is used; a failed or short one falls through to the geometry computed
  // from the size.
  if (!AIOMgr_IsFailure(r) && got == sizeof answer) {
    geo->cylinders = Endian_LoadLE64(answer);
    geo->heads = Endian_LoadLE32(answer + 12);
    geo->sectors = Endian_LoadLE32(answer + 16);
    // Zero heads or sectors fail here with no fallback, since either would make the capacity
    // product zero.
    return geo->heads != 0 && geo->sectors != 0;
  }
  // The byte size is divided down to whole sectors, so a trailing partial sector is dropped before
  // the geometry is computed.
  uint64_t bytes = 0;
  DiskGeometry computed{};
  if (AIOMgr_IsFailure(AIOMgr_GetSize(h, &bytes)) ||
      !DiskGeo_Compute(DISK_ADAPTER_LSILOGIC, bytes / kDiskSectorSize, &computed)) {
    return false;
  }
  geo->cylinders = computed.cylinders;
  geo->heads = computed.heads;
  geo->sectors = computed.sectors;
  return true;
}

// The IDENTIFY words of an IDE drive; false for any other drive.
bool DevCreateIdentify(AIOMgrHandle *h, uint16_t words[256]) {
  uint8_t request[plat::kDriveIdentityInSize] = {};
  request[0] = 1;  // buffer size
  // Selects the ATA IDENTIFY DEVICE command for the identity request.
  request[10] = plat::kAtaIdentifyDevice;
  uint8_t answer[plat::kDriveIdentityOutSize] = {};
  uint32_t got = 0;
  AIOMgrResult r = AIOMgr_IoctlSync(h, plat::kControlDriveIdentity, request, sizeof request, answer,
                                    sizeof answer, &got);
  // The answer must hold the platform header plus 512 bytes, the 256 identify words.
  if (AIOMgr_IsFailure(r) || got < plat::kDriveIdentityHeader + 512) return false;
  // The identify words are stored little-endian after the header.
  for (int i = 0; i < 256; i++) words[i] = Endian_LoadLE16(answer + plat::kDriveIdentityHeader + 2 * i);
  return true;
}

// Reads count sectors at first from an open drive.
bool DevCreateDriveReader(void *data, uint64_t first, uint32_t count, void *buffer) {
  auto *h = static_cast<AIOMgrHandle *>(data);
  // Zero counts and counts at or above kMaxReadSectors fail, and the bound on first keeps the byte
  // offset within 64 bits.
  if (count == 0 || count >= kMaxReadSectors || first > UINT64_MAX / kDiskSectorSize) return false;
  IOVEntry entry{buffer, static_cast<uint32_t>(count * kDiskSectorSize)};
  AIOMgrResult r = AIOMgr_Queue(h, &entry, 1, false, first * kDiskSectorSize, entry.length, 0, nullptr,
                                nullptr);
  return !AIOMgr_IsFailure(r);
}

// Reads count sectors at first through an open virtual disk.
bool DevCreateDiskReader(void *data, uint64_t first, uint32_t count, void *buffer) {
  auto *handle = static_cast<DiskLibHandle *>(data);
  // The read goes through the virtual disk's own chain, so it sees what the disk shows and not the
  // drive.
  return DiskLib_IsSuccess(DiskLib_Read(handle, first, count, buffer, nullptr, nullptr));
}

DevCreatePartitionList *DevCreateNewList() {
  // The zeroed list starts with null pointers and zero counts, so DevCreate_FreePartitionList can
  // free a list that is only partly filled.
  auto *list = static_cast<DevCreatePartitionList *>(calloc(1, sizeof(DevCreatePartitionList)));
  // Allocation failure panics, so callers never see nullptr.
  if (list == nullptr) RVX_PANIC_MEM(kFile);
  return list;
}

// The first extent of link whose file is a physical drive, or nullptr.
const char *DevCreateFindDrive(const DiskLinkInfo *link) {
  // Extents are scanned in order, and the first one on a physical drive wins.
  for (uint32_t i = 0; i < link->numExtents; i++) {
    const char *name = link->extents[i]->fileName;
    if (DevCreate_IsPhysicalDrive(name)) {
      Log_Info("DEVCREAT: Found a device: %s\n", name);
      return name;
    }
  }
  Log_Info("DEVCREAT: Your disk doesn't have a single partition selected.  Please regenerate.\n");
  return nullptr;
}

}  // namespace

bool DevCreate_IsPhysicalDrive(const char *path) { return plat::PhysicalDriveNumber(path, nullptr); }

DiskLibError DevCreate_GetDeviceFacts(const char *path, uint64_t *capacity,
                                      DiskGeometry *physGeometry, DiskGeometry *biosGeometry,
                                      uint8_t *isIde) {
  // Fails before opening anything when the path names no physical drive.
  if (!DevCreate_IsPhysicalDrive(path)) {
    Log_Info("DISKLIB-DEVCRW: '%s' does not appear to be a valid device.\n",
             path != nullptr ? path : "(null)");
    return DISKLIB_INVALIDDEVICE;
  }
  DevCreateDrive drive;
  // The drive is opened read-write even though only queries follow.
  AIOMgrResult r = drive.Open(path, FILEIO_FLAG_READ | FILEIO_FLAG_WRITE);
  if (AIOMgr_IsFailure(r)) {
    Log_Info("DISKLIB-DEVCRW: Could not open '%s': %s.\n", path, AIOMgr_ErrorString(r));
    return DiskLib_MakeError(DISKLIB_IOMGR, r);
  }
  uint16_t id[256] = {};
  // id stays zeroed and ide false for a drive that does not answer IDENTIFY, which then takes the
  // non-IDE branch.
  bool ide = DevCreateIdentify(drive.get(), id);
  DevCreateGeometry geo{};
  if (!DevCreateDriveGeometry(drive.get(), &geo)) {
    Log_Info("DISKLIB-DEVCRW: Unabled to get geometry of disk.\n");
    // Reported as an I/O manager error that wraps the platform's not-supported code.
    return DiskLib_MakeError(DISKLIB_IOMGR, AIOMgr_MakeError(AIOMGR_KIND_SYSTEM, plat::kErrNotSupported));
  }
  // This is the geometry's own sector count, for example 1024 × 16 × 63 = 1032192.
  uint64_t geoCount = geo.cylinders * geo.heads * geo.sectors;
  DiskGeometry phys{};
  DiskGeometry bios{};
  uint64_t cap = 0;
  if (ide) {
    // An IDE drive's physical geometry comes from identify words 1, 3 and 6, and its BIOS geometry
    // from the reported geometry with cylinders capped at 1024.
    phys = {id[kIdCylinders], id[kIdHeads], id[kIdSectors]};
    bios = {DevCreateClamp32(std::min<uint64_t>(geo.cylinders, kBiosMaxCylinders)), geo.heads,
            geo.sectors};
    // The LBA count is preferred when the drive supports LBA; otherwise the identify CHS product
    // is used, e.g. 16383 × 16 × 63 = 16514064.
    uint64_t driveCount = (id[kIdCapabilities] & kIdLbaSupported) != 0
                              ? uint64_t{id[kIdLbaLow]} | (uint64_t{id[kIdLbaHigh]} << 16)
                              : uint64_t{phys.cylinders} * phys.heads * phys.sectors;
    // The capacity is the larger of the drive's count and the geometry's, so neither source can
    // shrink it.
    cap = std::max(driveCount, geoCount);
  } else {
    // A non-IDE drive uses the reported geometry for both physical and BIOS geometry, with
    // cylinders clamped to 32 bits.
    phys = {DevCreateClamp32(geo.cylinders), geo.heads, geo.sectors};
    bios = phys;
    cap = geoCount;
  }
  Log_Info("DISKLIB-DEVCRW: Facts for %s: Cap=%" PRId64 " Phys C/H/S=%d/%d/%d BIOS C/H/S=%d/%d/%d "
           "Adap=%s\n",
           path, static_cast<int64_t>(cap), static_cast<int>(phys.cylinders),
           static_cast<int>(phys.heads), static_cast<int>(phys.sectors),
           static_cast<int>(bios.cylinders), static_cast<int>(bios.heads),
           static_cast<int>(bios.sectors), ide ? "IDE" : "SCSI");
  *capacity = cap;
  *physGeometry = phys;
  *biosGeometry = bios;
  *isIde = ide ? 1 : 0;
  return DISKLIB_SUCCESS;
}

DiskLibError DevCreateReadPartitionTables(DevCreatePartitionList *list, DeviceInfo *info,
                                          PartitionReader reader, void *readerData) {
  // Reads the tables through reader, which is either a drive or a virtual disk, bounded by
  // info->capacity.
  PartitionList *partitions = Partition_Read(reader, readerData, info->capacity);
  if (partitions == nullptr) {
    Log_Warning("DEVCREAT: Unable to read partitions from device\n");
    return DISKLIB_INVALIDDEVICE;
  }
  // Sector 0 always holds the primary table, so tables is never empty and the later malloc never
  // asks for zero bytes.
  std::vector<uint64_t> tables{0};
  std::vector<DevicePartition> found;
  DiskLibError err = DISKLIB_SUCCESS;
  for (const PartitionEntry *e = partitions->first; e != nullptr; e = e->next) {
    // Slice entries are judged under the BSD scheme and all other entries under MBR.
    uint32_t scheme = e->slice ? PARTITION_SCHEME_BSD : PARTITION_SCHEME_MBR;
    // Extended entries become table positions, not partitions.
    if (Partition_IsExtended(scheme, e->type)) {
      tables.push_back(e->start);
    } else if (e->slice) {
      Log_Info("DEVCREAT: Non-BIOS partition type encountered. Skipping.\n");
    } else if (e->count == 0) {
      Log_Info("DEVCREAT: Zero size partition encountered. Skipping.\n");
    } else if (e->start == 0) {
      Log_Info("DEVCREAT: Start sector 0 partition encountered. Skipping.\n");
    } else if (e->bootIndicator != 0 && e->bootIndicator != 0x80) {
      Log_Info("DEVCREAT: Bogus partition table detected. Invalid active flag.\n");
      err = DISKLIB_INVALIDPARTITIONTABLE;
      break;
    } else if (info->capacity < kCheckedCapacity &&
               (e->start >= info->capacity || e->count > info->capacity ||
                e->count > info->capacity - e->start)) {
      Log_Info("DEVCREAT: Bogus partition table detected. Invalid start/size.\n");
      err = DISKLIB_INVALIDPARTITIONTABLE;
      break;
    } else {
      // The partition starts hidden (exposed 0) and keeps a pointer to its entry, which stays
      // valid because the partition list moves into info below.
      found.push_back({0, e->start, e->count, Util_SafeStrdup(DevCreateText(Partition_GetTypeName(scheme, e->type))), e});
    }
  }
  // On failure info is left untouched, and only the type names and the partition list made here
  // are freed.
  if (DiskLib_IsFailure(err)) {
    for (DevicePartition &p : found) free(p.typeName);
    Partition_Free(partitions);
    return err;
  }
  Log_Info("DEVCREAT: PartitionTables : %d\n", static_cast<int>(tables.size()));
  for (uint64_t t : tables) Log_Info("DEVCREAT: At %" PRId64 "\n", static_cast<int64_t>(t));
  // From here info owns the partition list and the table array, and list owns the partitions.
  info->partitionList = partitions;
  info->numTables = static_cast<uint32_t>(tables.size());
  info->tables = static_cast<uint64_t *>(malloc(tables.size() * sizeof(uint64_t)));
  if (info->tables == nullptr) RVX_PANIC_MEM(kFile);
  std::copy(tables.begin(), tables.end(), info->tables);
  list->numPartitions = static_cast<uint32_t>(found.size());
  list->partitions = nullptr;
  // partitions stays nullptr when every entry was skipped.
  if (!found.empty()) {
    list->partitions = static_cast<DevicePartition *>(malloc(found.size() * sizeof(DevicePartition)));
    if (list->partitions == nullptr) RVX_PANIC_MEM(kFile);
    std::copy(found.begin(), found.end(), list->partitions);
  }
  return DISKLIB_SUCCESS;
}

void DevCreate_FreePartitionList(DevCreatePartitionList *list) {
  // Freeing relies on every pointer being either set or null, which DevCreateNewList guarantees.
  if (list == nullptr) return;
  free(list->info.deviceName);
  free(list->info.tables);
  Partition_Free(list->info.partitionList);
  for (uint32_t i = 0; i < list->numPartitions; i++) free(list->partitions[i].typeName);
  free(list->partitions);
  free(list->deviceName);
  free(list);
}

DiskLibError DevCreate_GetPartitionList(const char *device, DevCreatePartitionList **out) {
  DiskLibError err = DISKLIB_SUCCESS;
  DevCreatePartitionList *list = nullptr;
  if (!DevCreate_IsPhysicalDrive(device)) {
    Log_Info("DEVCREAT: '%s' does not appear to be a device\n", device != nullptr ? device : "(null)");
    err = DISKLIB_INVALIDDEVICE;
  } else {
    DevCreateDrive drive;
    // A read-only handle serves the table reads; DevCreate_GetDeviceFacts opens its own handle.
    AIOMgrResult r = drive.Open(device, FILEIO_FLAG_READ);
    if (AIOMgr_IsFailure(r)) {
      err = DiskLib_MakeError(DISKLIB_IOMGR, r);
    } else {
      // The list exists only once the drive has opened, so the earlier failures free nothing.
      list = DevCreateNewList();
      list->deviceName = Util_SafeStrdup(DevCreateText(device));
      list->info.deviceName = Util_SafeStrdup(DevCreateText(device));
      DeviceInfo &info = list->info;
      err = DevCreate_GetDeviceFacts(device, &info.capacity, &info.physGeometry, &info.biosGeometry,
                                     &info.isIde);
      if (DiskLib_IsSuccess(err)) {
        // The drive's handle serves as reader data, and the drive closes when this block ends,
        // after the tables are read.
        err = DevCreateReadPartitionTables(list, &info, DevCreateDriveReader, drive.get());
      }
    }
  }
  if (DiskLib_IsFailure(err)) {
    Log_Info("DEVCREAT: Failed to get partition list of '%s': %s (%d).\n",
             device != nullptr ? device : "(null)", DiskLib_Err2Text(err), static_cast<int>(err));
    // On any failure *out is left untouched and the list is freed; list may still be nullptr here.
    DevCreate_FreePartitionList(list);
    return err;
  }
  *out = list;
  return DISKLIB_SUCCESS;
}

DiskLibError DevCreate_GetExposedPartitions(const DiskLinkInfo *link, DevCreatePartitionList **out) {
  const char *drive = DevCreateFindDrive(link);
  if (drive == nullptr) return DISKLIB_PARTMISMATCH;
  DevCreatePartitionList *list = nullptr;
  DiskLibError err = DevCreate_GetPartitionList(drive, &list);
  if (DiskLib_IsSuccess(err)) {
    // Every partition begins where an extent begins; the extent there is
    // FLAT exactly when the disk shows the partition.
    uint64_t sum = 0;
    uint32_t next = 0;
    // Partitions are visited in list order and the extent cursor only moves forward, so they must
    // appear in disk order.
    for (uint32_t i = 0; i < list->numPartitions && DiskLib_IsSuccess(err); i++) {
      DevicePartition &p = list->partitions[i];
      while (sum < p.start && next < link->numExtents) sum += link->extents[next++]->capacity;
      // A partition must begin exactly at an extent boundary and inside the extent list.
      if (sum != p.start || next >= link->numExtents) {
        Log_Info("DEVCREAT: Partition mismatch!\n");
        err = DISKLIB_PARTMISMATCH;
        break;
      }
      p.exposed = link->extents[next]->type == EXTENT_TYPE_FLAT ? 1 : 0;
    }
  }
  if (DiskLib_IsFailure(err)) {
    Log_Info("DEVCREAT: GetPartitionList failed: %s (%d).\n", DiskLib_Err2Text(err),
             static_cast<int>(err));
    DevCreate_FreePartitionList(list);
    return err;
  }
  *out = list;
  return DISKLIB_SUCCESS;
}

namespace {

// Partitions are compared pairwise by index, so both lists must come in the same order.
DiskLibError DevCreateCompareLists(const DevCreatePartitionList *drive,
                                   const DevCreatePartitionList *disk) {
  if (drive->numPartitions != disk->numPartitions) {
    Log_Info("DEVCREAT: num Partition mismatch!\n");
    return DISKLIB_PARTMISMATCH;
  }
  for (uint32_t i = 0; i < drive->numPartitions; i++) {
    const DevicePartition &d = drive->partitions[i];
    const DevicePartition &v = disk->partitions[i];
    if (d.start != v.start || d.count != v.count) {
      Log_Info("DEVCREAT: Partition start or size mismatch\n");
      return DISKLIB_PARTMISMATCH;
    }
    // A hidden partition's type on the drive is none of the disk's business.
    if (strcmp(v.typeName, kDevCreateHiddenTypeName) != 0 &&
        strcasecmp(d.typeName, v.typeName) != 0) {
      Log_Info("DEVCREAT: Partition type mismatch\n");
      return DISKLIB_PARTMISMATCH;
    }
  }
  return DISKLIB_SUCCESS;
}

}  // namespace

DiskLibError DevCreate_VerifyPartitions(DiskLibHandle *handle) {
  DiskChainInfoHolder chainInfo(handle->chain);
  DiskLibError err = chainInfo.Load();
  // A chain with no links is rejected as invalid.
  if (DiskLib_IsSuccess(err) && chainInfo.get()->count == 0) err = DISKLIB_INVAL;
  if (DiskLib_IsFailure(err)) return err;
  const DiskLinkInfo *base = chainInfo.Base();
  // Only partitioned-device disks are checked; any other create type passes.
  if (base->createType != DISKLIB_CREATETYPE_PARTITIONED_DEVICE) return DISKLIB_SUCCESS;
  const char *drive = DevCreateFindDrive(base);
  if (drive == nullptr) return DISKLIB_PARTMISMATCH;
  DevCreatePartitionList *driveList = nullptr;
  err = DevCreate_GetPartitionList(drive, &driveList);
  if (DiskLib_IsFailure(err)) return err;
  // The disk's own tables are its copies of the drive's, read through it.
  DevCreatePartitionList *diskList = DevCreateNewList();
  // The disk's tables are bounded by the top link's capacity rather than by the drive's.
  diskList->info.capacity = chainInfo.Top()->capacity;
  err = DevCreateReadPartitionTables(diskList, &diskList->info, DevCreateDiskReader, handle);
  if (DiskLib_IsSuccess(err)) err = DevCreateCompareLists(driveList, diskList);
  // Both lists are freed whatever the result.
  DevCreate_FreePartitionList(diskList);
  DevCreate_FreePartitionList(driveList);
  return err;
}

// ---------------------------------------------------------------------------
// Creation

DiskLibError DevCreate_MakePartitionedExtents(const DevCreatePartitionList *list,
                                              const char *ptFile, DiskLibExtentList *extents,
                                              PartitionList *tracks) {
  const DeviceInfo &info = list->info;
  // Needs tables read from a drive; the drive's track bytes are copied into tracks so that hiding
  // partitions edits the copy.
  if (info.partitionList == nullptr || info.numTables == 0 || list->deviceName == nullptr ||
      !DynBuf_Copy(&info.partitionList->tracks, &tracks->tracks)) {
    return DISKLIB_INVAL;
  }
  tracks->tableCount = info.partitionList->tableCount;
  tracks->first = nullptr;
  const uint64_t capacity = info.capacity;
  // A table's copy fills at most one track of the table file.
  uint64_t trackLength = info.physGeometry.sectors != 0 ? info.physGeometry.sectors
                                                        : kPartitionTrackSectors;
  trackLength = std::min<uint64_t>(trackLength, kPartitionTrackSectors);
  auto zero = [&](uint64_t length) {
    ExtentCreateParams &e = extents->Add(kDiskLibZeroExtentName);
    e.type = EXTENT_TYPE_ZERO;
    e.length = length;
  };
  // p is the next unmapped sector, i the next partition and j the next table, so extents are laid
  // out in disk order without gaps.
  uint64_t p = 0;
  uint32_t i = 0;
  uint32_t j = 0;
  while (p < capacity) {
    // Everything after the last partition reads as zeros.
    if (i >= list->numPartitions) {
      zero(capacity - p);
      break;
    }
    const DevicePartition &part = list->partitions[i];
    // Partitions and tables must come in disk order, apart and inside the
    // drive, or the extents would map one sector twice.
    if (part.start < p || part.count == 0 || part.count > capacity - part.start ||
        (j < info.numTables && info.tables[j] < p)) {
      Log_Info("DISKLIB-LIB   : Partition selection does not fit the device.\n");
      return DISKLIB_INVAL;
    }
    if (p == part.start) {
      // An exposed partition maps the drive's own sectors at the same offset.
      if (part.exposed) {
        ExtentCreateParams &e = extents->Add(list->deviceName);
        e.type = EXTENT_TYPE_FLAT;
        e.length = part.count;
        e.flat.offset = part.start;
      } else {
        // A hidden partition has its table entry rewritten in tracks and reads as zeros.
        if (part.entry == nullptr || !Partition_Hide(tracks, part.entry)) {
          Log_Info("DISKLIB-LIB   : Couldn't hide partition\n");
          return DISKLIB_INVAL;
        }
        zero(part.count);
      }
      p += part.count;
      i++;
    } else if (j < info.numTables && p == info.tables[j]) {
      ExtentCreateParams &e = extents->Add(ptFile);
      e.type = EXTENT_TYPE_FLAT;
      e.length = std::min(part.start - p, trackLength);
      e.flat.offset = uint64_t{kPartitionTrackSectors} * j;
      p += e.length;
      j++;
    } else {
      // Gaps are zero-filled up to the next table or partition, whichever comes first.
      uint64_t end = part.start;
      if (j < info.numTables && info.tables[j] < end) end = info.tables[j];
      zero(end - p);
      p = end;
    }
  }
  return DISKLIB_SUCCESS;
}

DiskLibError DiskLib_WritePartitionTable(const char *ptFile, const PartitionList *tracks) {
  FileIODescriptor fd;
  FileIO_Invalidate(&fd);
  // Opened with a create action, so the file is made if it is absent.
  FileIOResult r = FileIO_Open(&fd, ptFile, FILEIO_FLAG_READ | FILEIO_FLAG_WRITE, FILEIO_ACTION_CREATE);
  if (r != FILEIO_SUCCESS) {
    Log_Info("DISKLIB-LIB   : Couldn't create partition table backing file.\n");
    return DiskLib_MapFileIOError(r);
  }
  // Writes the whole track buffer, hidden entries included, at offset 0, matching the offsets that
  // the flat extents use.
  r = FileIO_Write(&fd, DynBuf_Get(&tracks->tracks), DynBuf_GetSize(&tracks->tracks), nullptr);
  if (r != FILEIO_SUCCESS) {
    Log_Info("DISKLIB-LIB   : Failed to write partition table. (%d)\n", static_cast<int>(r));
    FileIO_Close(&fd);
    // A failed write removes the file, so no half-written table is left behind.
    File_Unlink(ptFile);
    return DiskLib_MapFileIOError(r);
  }
  // The disk's view of its partitions lives only here: it must be on the
  // disk before the disk that reads it exists.
  bool synced = FileIO_Sync(&fd) == 0;
  // The error code is taken right after the sync fails, before the close can replace it.
  uint32_t win = synced ? 0 : plat::GetLastError();
  // A close error counts only when the sync succeeded, so the first failure's code is the one
  // reported.
  if (FileIO_Close(&fd) != 0 && synced) {
    synced = false;
    win = plat::GetLastError();
  }
  if (!synced) {
    Log_Info("DISKLIB-LIB   : Failed to write partition table. (%d)\n", static_cast<int>(win));
    File_Unlink(ptFile);
    return DiskLib_MapWin32Error(win);
  }
  return DISKLIB_SUCCESS;
}
