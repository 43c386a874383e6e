/*
 * Reads a disk's partition tables through a caller's sector reader into a PartitionList sorted by
 * start, and separately guesses CHS geometry from one boot sector. Partition_Read sets up a
 * PartitionReadCtx and reads the table at sector 0. PartitionReadTable loads and keeps each
 * table's track, then hands each used slot to the extended, BSD-container or data path; the
 * extended path reads the chain's next table recursively. Any failure makes Partition_Read free
 * the list and return null. Partition_Hide edits only the kept tracks.
 */
#include "lib/partition/partition.h"

#include <algorithm>
#include <cinttypes>
#include <new>
#include <vector>

#include "lib/partition/partitionInt.h"
#include "lib/log/log.h"
#include "os/byteOrder.h"

static constexpr char kPartitionFile[] = "lib/partition/partition";

// A table's four 16-byte entries start at byte 446, and the two-byte signature follows them at
// 510, which is 446 + 4 * 16.
static constexpr uint32_t kMbrEntryOffset = 446;
static constexpr uint32_t kMbrEntrySize = 16;
static constexpr uint32_t kMbrSlots = 4;
static constexpr uint32_t kMbrSignatureOffset = 510;
static constexpr uint16_t kMbrSignature = 0xAA55;

// A label counts only when this value is found at both magic offsets; its records start at byte
// 148 and are 16 bytes each.
static constexpr uint32_t kBsdMagic = 0x82564557;
static constexpr uint32_t kBsdMagicOffset = 0;
static constexpr uint32_t kBsdMagic2Offset = 132;
static constexpr uint32_t kBsdCountOffset = 138;
static constexpr uint32_t kBsdRecordOffset = 148;
static constexpr uint32_t kBsdRecordSize = 16;
// A label cannot hold more records than its sector has room for.
static constexpr uint32_t kBsdMaxRecords = (kPartitionSectorSize - kBsdRecordOffset) / kBsdRecordSize;

// Upper bounds for the geometry search; a sector field has 6 bits, so it holds at most 63.
static constexpr uint32_t kChsMaxSectors = 63;
static constexpr uint32_t kChsMaxHeads = 255;

static_assert(kPartitionMaxTables <= 256, "track indexes are 8 bits");

struct PartitionTypeName {
  uint32_t type;
  const char *name;
};

// Names are found by linear search, so the order here does not matter. A type that is not listed
// reads as "Unknown".
static constexpr PartitionTypeName kMbrTypeNames[] = {
    {0, "Empty"},
    {1, "FAT12"},
    {2, "XENIX root"},
    {3, "XENIX usr"},
    {4, "FAT16 <32M"},
    {5, "Extended"},
    {6, "FAT16"},
    {7, "HPFS/NTFS"},
    {8, "AIX"},
    {9, "AIX bootable"},
    {10, "OS/2 Boot Manager"},
    {11, "Win95 FAT32"},
    {12, "Win95 FAT32 (LBA)"},
    {14, "Win95 FAT16 (LBA)"},
    {15, "Win95 Ext'd (LBA)"},
    {16, "OPUS"},
    {17, "Hidden FAT12"},
    {18, "Compaq diagnostics"},
    {20, "Hidden FAT16 <32M"},
    {22, "Hidden FAT16"},
    {23, "Hidden HPFS/NTFS"},
    {24, "AST Windows swapfile"},
    {36, "NEC DOS"},
    {45, "Ravlen Hidden"},
    {60, "PartitionMagic recovery"},
    {64, "Venix 80286"},
    {65, "PPC PReP Boot"},
    {66, "SFS"},
    {77, "QNX4.x"},
    {78, "QNX4.x 2nd part"},
    {79, "QNX4.x 3rd part"},
    {80, "OnTrack DM"},
    {81, "OnTrack DM6 Aux1"},
    {82, "CP/M"},
    {83, "OnTrack DM6 Aux3"},
    {84, "OnTrackDM6"},
    {85, "EZ-Drive"},
    {86, "Golden Bow"},
    {92, "Priam Edisk"},
    {97, "SpeedStor"},
    {99, "GNU HURD or SysV"},
    {100, "Novell Netware 286"},
    {101, "Novell Netware 386"},
    {112, "DiskSecure Multi-Boot"},
    {117, "PC/IX"},
    {128, "Old Minix"},
    {129, "Minix / old Linux"},
    {130, "Linux swap"},
    {131, "Linux"},
    {132, "OS/2 hidden C: drive"},
    {133, "Linux extended"},
    {134, "NTFS volume set"},
    {135, "NTFS volume set"},
    {147, "Amoeba"},
    {148, "Amoeba BBT"},
    {160, "IBM Thinkpad hibernation"},
    {165, "BSD/386"},
    {166, "OpenBSD"},
    {167, "NeXTSTEP"},
    {183, "BSDI fs"},
    {184, "BSDI swap"},
    {193, "DRDOS/sec (FAT-12)"},
    {196, "DRDOS/sec (FAT-16 < 32M)"},
    {198, "DRDOS/sec (FAT-16)"},
    {199, "Syrinx"},
    {219, "CP/M / CTOS / ..."},
    {225, "DOS access"},
    {227, "DOS R/O"},
    {228, "SpeedStor"},
    {235, "BeOS fs"},
    {241, "SpeedStor"},
    {244, "SpeedStor"},
    {242, "DOS secondary"},
    {254, "LANstep"},
    {255, "BBT"},
};
static_assert(std::size(kMbrTypeNames) == 75);

static constexpr PartitionTypeName kBsdTypeNames[] = {
    {0, "Empty"},   {1, "Swap"},    {2, "Version 6"}, {3, "Version 7"},
    {4, "System V"}, {5, "4.1BSD"},  {6, "Version 8"}, {7, "4.2BSD"},
    {8, "MSDOS"},   {9, "4.4LFS"},  {10, "Unknown"},  {11, "HPFS"},
    {12, "ISO9660"}, {13, "Boot"},   {14, "Vinum"},    {17, "Linux"},
};
static_assert(std::size(kBsdTypeNames) == 16);

static const char *PartitionLookupName(std::span<const PartitionTypeName> table, uint32_t type) {
  for (const PartitionTypeName &t : table) {
    if (t.type == type) {
      return t.name;
    }
  }
  return "Unknown";
}

const char *Partition_MbrTypeName(uint32_t type) {
  return PartitionLookupName(kMbrTypeNames, type);
}

const char *Partition_BsdTypeName(uint32_t type) {
  return PartitionLookupName(kBsdTypeNames, type);
}

// An unknown scheme yields the text "Bug!" rather than a null pointer.
const char *Partition_GetTypeName(uint32_t scheme, uint32_t type) {
  switch (scheme) {
    case PARTITION_SCHEME_MBR:
      return Partition_MbrTypeName(type);
    case PARTITION_SCHEME_BSD:
      return Partition_BsdTypeName(type);
    default:
      return "Bug!";
  }
}

// These are the three types named Extended, Win95 Ext'd (LBA) and Linux extended in the table
// above.
static bool PartitionIsMbrExtended(uint32_t type) {
  return type == 5 || type == 15 || type == 133;
}

// Types whose partition carries a BSD label, which PartitionReadBsdContainer reads.
static bool PartitionIsBsdContainer(uint32_t type) {
  return type == 165 || type == 166 || type == 169 || type == 183;
}

// Under the BSD scheme no type counts as extended.
bool Partition_IsExtended(uint32_t scheme, uint32_t type) {
  switch (scheme) {
    case PARTITION_SCHEME_MBR:
      return PartitionIsMbrExtended(type);
    case PARTITION_SCHEME_BSD:
      return false;
    default:
      RVX_NOT_REACHED(kPartitionFile);
  }
}

// Copies the entry onto the heap, where the list owns it until Partition_Free. The copy is linked
// in order of start, with the larger count first when starts are equal. For example, a container
// at 2048 with 10000 sectors sorts before a partition at 2048 with 500.
PartitionEntry *Partition_AddEntry(PartitionList *list, const PartitionEntry *entry) {
  auto *copy = new (std::nothrow) PartitionEntry(*entry);
  if (copy == nullptr) {
    RVX_PANIC_MEM(kPartitionFile);
  }
  // After every entry that sorts before or equal, so equal entries keep
  // their reading order.
  PartitionEntry **link = &list->first;
  while (*link != nullptr &&
         ((*link)->start < copy->start ||
          ((*link)->start == copy->start && (*link)->count >= copy->count))) {
    link = &(*link)->next;
  }
  copy->next = *link;
  *link = copy;
  return copy;
}

// Accepts null. Frees every entry, then the kept tracks, then the list itself.
void Partition_Free(PartitionList *list) {
  if (list == nullptr) {
    return;
  }
  PartitionEntry *e = list->first;
  while (e != nullptr) {
    PartitionEntry *next = e->next;
    delete e;
    e = next;
  }
  DynBuf_Destroy(&list->tracks);
  delete list;
}

namespace {

// State shared by all tables of one Partition_Read call and passed down the recursion.
struct PartitionReadCtx {
  PartitionReader reader;
  void *userData;
  uint64_t capacity;
  PartitionList *list;
  uint32_t nextNumber;    // next logical number
  uint64_t containerEnd;  // first sector after the outermost extended container
};

}  // namespace

// An entry that the disk cannot hold is a damaged table, and following it
// would read (or later expose) sectors that are not there.
static bool PartitionCheckRange(const PartitionReadCtx *ctx, uint64_t start, uint32_t count) {
  // Starts above UINT32_MAX are refused as well, since entries keep start in 32 bits. start +
  // count is computed in 64 bits and cannot wrap.
  if (start >= ctx->capacity || start + count > ctx->capacity || start > UINT32_MAX) {
    Log_Warning("Partition:Partition entry lies outside the disk (start %" PRIu64
                ", %u sectors, disk %" PRIu64 " sectors).\n",
                start, count, ctx->capacity);
    return false;
  }
  return true;
}

// The label lives in the sector after the slice's first sector, so a slice starting at the last
// sector has no room for it. Record starts are used as absolute disk sectors and are not added to
// sliceStart.
static bool PartitionReadBSD(PartitionReadCtx *ctx, uint64_t sliceStart) {
  if (sliceStart + 1 >= ctx->capacity) {
    Log_Warning("Partition:Invalid slice magic number.\n");
    return false;
  }
  uint8_t label[kPartitionSectorSize];
  if (!ctx->reader(ctx->userData, sliceStart + 1, 1, label)) {
    return false;
  }
  if (Endian_LoadLE32(label + kBsdMagicOffset) != kBsdMagic ||
      Endian_LoadLE32(label + kBsdMagic2Offset) != kBsdMagic) {
    Log_Warning("Partition:Invalid slice magic number.\n");
    return false;
  }
  // The record count is 16 bits, but only kBsdMaxRecords records fit; with 512-byte sectors that
  // is (512 - 148) / 16 = 22.
  uint32_t records = Endian_LoadLE16(label + kBsdCountOffset);
  if (records > kBsdMaxRecords) {
    Log_Warning("Partition:BSD label claims %u partitions; reading the %u that fit.\n", records,
                kBsdMaxRecords);
    records = kBsdMaxRecords;
  }
  for (uint32_t i = 0; i < records; i++) {
    const uint8_t *r = label + kBsdRecordOffset + i * kBsdRecordSize;
    // Records with file-system type 0 are unused and skipped.
    const uint32_t fsType = r[12];
    if (fsType == 0) {
      continue;
    }
    PartitionEntry e{};
    e.count = Endian_LoadLE32(r);
    e.start = Endian_LoadLE32(r + 4);
    // A single record outside the disk fails the whole read.
    if (!PartitionCheckRange(ctx, e.start, e.count)) {
      return false;
    }
    // Slices take logical numbers from the shared counter, which starts after the four primary
    // slots.
    e.number = ctx->nextNumber++;
    e.slice = 1;
    e.type = fsType;
    Partition_AddEntry(ctx->list, &e);
  }
  return true;
}

// Declared ahead because tables and extended entries call each other.
static bool PartitionReadTable(PartitionReadCtx *ctx, uint64_t extBase, uint64_t relOffset);

// Reads the track that holds a partition table, checks its signature and
// keeps it in the list (Partition_Hide writes into the kept copy).
static bool PartitionLoadTrack(PartitionReadCtx *ctx, uint64_t tableSector,
                               std::vector<uint8_t> &track) {
  PartitionList *list = ctx->list;
  // Returning false here, as from any check below, ends the whole read, because every caller
  // passes the result up to Partition_Read.
  if (list->tableCount >= kPartitionMaxTables) {
    Log_Warning("Partition:More than %u partition tables; the chain of extended partitions "
                "is not followed further.\n",
                kPartitionMaxTables);
    return false;
  }
  // A disk shorter than a track still has its table; the rest of the kept
  // track reads as zeros.
  track.assign(kPartitionTrackSize, 0);
  // Reads a whole track or the sectors left before the end of the disk, whichever is fewer.
  // Callers only pass tableSector < capacity, so at least one sector is asked for.
  const uint32_t sectors = static_cast<uint32_t>(
      std::min<uint64_t>(kPartitionTrackSectors, ctx->capacity - tableSector));
  if (!ctx->reader(ctx->userData, tableSector, sectors, track.data())) {
    return false;
  }
  if (Endian_LoadLE16(track.data() + kMbrSignatureOffset) != kMbrSignature) {
    Log_Info("Partition:Invalid sector magic number.\n");
    return false;
  }
  // Only tracks with a valid signature are kept, so tableCount and the tracks buffer stay in step
  // at one track per table. A tableIndex therefore locates its track at tableIndex *
  // kPartitionTrackSize.
  if (!DynBuf_Append(&list->tracks, track.data(), track.size())) {
    RVX_PANIC_MEM(kPartitionFile);
  }
  list->tableCount++;
  return true;
}

// An extended entry: the next link of the chain of extended partitions,
// followed at once.
static bool PartitionReadExtended(PartitionReadCtx *ctx, PartitionEntry &e, uint32_t slot,
                                  bool isMbr, uint64_t extBase, uint64_t tableSector,
                                  uint32_t stored) {
  // Every link of the chain must lead further into the outermost
  // container, so the chain ends and cannot loop.
  const uint64_t next = isMbr ? stored : extBase + stored;
  // The outermost container's size bounds the chain; a link's own size
  // is not needed.
  if (next <= tableSector || (isMbr ? e.count == 0 : next >= ctx->containerEnd)) {
    Log_Warning("Partition:Extended partition at sector %" PRIu64
                " does not lead forward inside its container.\n",
                next);
    return false;
  }
  if (!PartitionCheckRange(ctx, next, e.count)) {
    return false;
  }
  e.start = static_cast<uint32_t>(next);
  e.extended = 1;
  // The master boot record's container is numbered by its slot, 1 to 4; links further down the
  // chain take logical numbers.
  if (isMbr) {
    e.number = slot + 1;
    // containerEnd is set only by the master boot record's extended entry. For example, one at
    // 1000 with 5000 sectors gives 6000; a later link storing 2000 then leads to 1000 + 2000 =
    // 3000, which must lie after its own table and before 6000.
    ctx->containerEnd = next + e.count;
  } else {
    e.number = ctx->nextNumber++;
  }
  Partition_AddEntry(ctx->list, &e);
  // Follows the link at once. The first link's table is read with extBase set to the container's
  // start, and deeper links keep that base and use their stored offset.
  return PartitionReadTable(ctx, isMbr ? next : extBase, isMbr ? 0 : stored);
}

// A BSD container, allowed in the master boot record only; its slices
// follow it in the list.
static bool PartitionReadBsdContainer(PartitionReadCtx *ctx, PartitionEntry &e, uint32_t slot,
                                      bool isMbr, uint32_t stored) {
  // A BSD container found inside an extended table fails the whole read.
  if (!isMbr) {
    Log_Warning("Partition: Invalid entry (BSD slice in non-MBR desc. sector\n");
    return false;
  }
  if (!PartitionCheckRange(ctx, stored, e.count)) {
    return false;
  }
  // In the master boot record, a stored start is already absolute.
  e.start = stored;
  e.number = slot + 1;
  e.extended = 1;
  Partition_AddEntry(ctx->list, &e);
  // The slices are read from the label in the container's second sector, and the read fails if
  // that label is missing or bad.
  return PartitionReadBSD(ctx, stored);
}

// Reads the table at extBase + relOffset. extBase is 0 for the master boot
// record, else the start of the outermost extended container.
static bool PartitionReadTable(PartitionReadCtx *ctx, uint64_t extBase, uint64_t relOffset) {
  const uint64_t tableSector = extBase + relOffset;
  // The table count before this track is loaded is this table's index. Index 0 is always the
  // master boot record, since it is read first.
  const uint32_t tableIndex = ctx->list->tableCount;
  const bool isMbr = tableIndex == 0;
  std::vector<uint8_t> track;
  if (!PartitionLoadTrack(ctx, tableSector, track)) {
    return false;
  }

  // Only the first extended entry of a table is followed; a further one is skipped with a warning.
  // A chain link may hold one data entry, and a second one fails the read.
  bool seenExtended = false;
  bool seenData = false;
  for (uint32_t slot = 0; slot < kMbrSlots; slot++) {
    const uint8_t *raw = track.data() + kMbrEntryOffset + slot * kMbrEntrySize;
    // A type byte of 0 marks an unused slot.
    const uint32_t type = raw[4];
    if (type == 0) {
      continue;
    }
    // stored is relative to the table's own sector for data entries. It is absolute for the master
    // boot record's containers, and relative to extBase for later links.
    const uint32_t stored = Endian_LoadLE32(raw + 8);
    PartitionEntry e{};
    e.bootIndicator = raw[0];
    e.type = type;
    e.count = Endian_LoadLE32(raw + 12);

    if (PartitionIsMbrExtended(type)) {
      if (seenExtended) {
        Log_Warning("Partition:Partition table has a bad format.  Ignoring additional "
                    "extended partition.\n");
        continue;
      }
      seenExtended = true;
      if (!PartitionReadExtended(ctx, e, slot, isMbr, extBase, tableSector, stored)) {
        return false;
      }
      continue;
    }
    if (PartitionIsBsdContainer(type)) {
      if (!PartitionReadBsdContainer(ctx, e, slot, isMbr, stored)) {
        return false;
      }
      continue;
    }
    // A data partition; a link of the chain holds at most one.
    if (!isMbr) {
      if (seenData) {
        Log_Warning("Partition: Bad table format(multiple entries in non-MBR desc. sector)\n");
        return false;
      }
      seenData = true;
    }
    // For example, a data entry storing 63 in a link at sector 3000 starts at 3063. In the master
    // boot record the table is at 0, so stored is absolute.
    const uint64_t start = tableSector + stored;
    if (!PartitionCheckRange(ctx, start, e.count)) {
      return false;
    }
    e.start = static_cast<uint32_t>(start);
    e.number = isMbr ? slot + 1 : ctx->nextNumber++;
    // tableIndex and slot are set only for data entries, which lets Partition_Hide find the
    // entry's bytes in the kept track.
    e.tableIndex = static_cast<uint8_t>(tableIndex);
    e.slot = static_cast<uint8_t>(slot);
    Partition_AddEntry(ctx->list, &e);
  }
  return true;
}

PartitionList *Partition_Read(PartitionReader reader, void *userData, uint64_t capacity) {
  auto *list = new (std::nothrow) PartitionList{};
  if (list == nullptr) {
    RVX_PANIC_MEM(kPartitionFile);
  }
  DynBuf_Init(&list->tracks);
  // An empty disk is rejected before anything is read, so the first track read asks for at least
  // one sector.
  if (capacity == 0) {
    Log_Info("Partition:Disk has no sectors.\n");
    Partition_Free(list);
    return nullptr;
  }
  // Logical numbers start at 5, after the four primary slots. containerEnd stays 0 until the
  // master boot record's extended entry is followed.
  PartitionReadCtx ctx{reader, userData, capacity, list, 5, 0};
  // Any failure in the tables, the chain or a BSD label discards the whole list, so a caller gets
  // either a complete list or none.
  if (!PartitionReadTable(&ctx, 0, 0)) {
    Partition_Free(list);
    return nullptr;
  }
  return list;
}

// Changes only the kept track in memory, setting the entry's boot indicator to 0 and its type to
// kPartitionTypeHidden. It returns false for entries with no slot of their own or with an index
// out of range.
bool Partition_Hide(PartitionList *list, const PartitionEntry *entry) {
  // Slices and containers have no table entry of their own in the kept
  // tracks; writing one would change some other partition.
  if (entry->slice || entry->extended || entry->tableIndex >= list->tableCount ||
      entry->slot >= kMbrSlots) {
    return false;
  }
  uint8_t *raw = static_cast<uint8_t *>(DynBuf_Get(&list->tracks)) +
                 size_t{entry->tableIndex} * kPartitionTrackSize + kMbrEntryOffset +
                 entry->slot * kMbrEntrySize;
  raw[0] = 0;
  raw[4] = kPartitionTypeHidden;
  return true;
}

// Unpacks the CHS and LBA fields of one 16-byte table entry. The sector number is the low 6 bits
// of byte 2, and the cylinder takes bits 6 and 7 of that byte as its bits 8 and 9 above byte 3.
// For example, bytes 0xC1, 0xFF give sector 1, cylinder 1023.
void PartitionDecodeCHS(const uint8_t *entry, PartitionCHS *chs) {
  chs->beginHead = entry[1];
  chs->beginSector = entry[2] & 0x3F;
  chs->beginCylinder = ((entry[2] & 0xC0u) << 2) | entry[3];
  chs->startSector = Endian_LoadLE32(entry + 8);
  chs->endHead = entry[5];
  chs->endSector = entry[6] & 0x3F;
  chs->endCylinder = ((entry[6] & 0xC0u) << 2) | entry[7];
  // 64 bits, so that an entry reaching past 2 TiB does not wrap.
  chs->endSectorLba = chs->startSector + Endian_LoadLE32(entry + 12) - 1;
}

// Checks one stored CHS address against its LBA for a given geometry. With 255 heads and 63
// sectors, LBA 63 is track 1, cylinder 0, head 1, sector 1. A stored cylinder is accepted if it
// matches, matches modulo 1024, or is one or two short of the computed one.
bool PartitionCheckCHS(uint64_t lba, uint32_t head, uint32_t sector, uint32_t cylinder,
                       uint32_t heads, uint32_t sectors, bool isBegin) {
  const uint64_t track = lba / sectors;
  const uint64_t c = track / heads;
  if (head == track % heads && sector == lba % sectors + 1 &&
      (cylinder == c || cylinder == c % 1024 || uint64_t{cylinder} + 1 == c ||
       uint64_t{cylinder} + 2 == c)) {
    return true;
  }
  // Addresses past what CHS can express are stored as the largest one.
  if (head == heads - 1 && sector == sectors &&
      ((cylinder == 1023 && c >= 1024) || (cylinder == 1022 && c >= 1023))) {
    return true;
  }
  return isBegin && c >= 1023 && cylinder == 1023 && head == 0 && sector == 1;
}

// True only when the begin and end addresses of every entry fit this geometry; an empty span gives
// true.
bool PartitionCheckAllCHS(uint32_t sectors, std::span<const PartitionCHS> entries,
                          uint32_t heads) {
  for (const PartitionCHS &e : entries) {
    if (!PartitionCheckCHS(e.startSector, e.beginHead, e.beginSector, e.beginCylinder, heads,
                           sectors, true) ||
        !PartitionCheckCHS(e.endSectorLba, e.endHead, e.endSector, e.endCylinder, heads,
                           sectors, false)) {
      return false;
    }
  }
  return true;
}

// (lba - sectorField + 1) / sectors, the track of a stored address; false
// when it is not a whole, non-negative number of tracks.
static bool PartitionTrackOf(uint64_t lba, uint32_t sectorField, uint32_t sectors,
                             uint64_t *track) {
  // The first test keeps lba + 1 - sectorField from wrapping. With 63 sectors, LBA 63 and sector
  // field 1 give (63 + 1 - 1) / 63 = 1 track.
  if (lba + 1 < sectorField || (lba + 1 - sectorField) % sectors != 0) {
    return false;
  }
  *track = (lba + 1 - sectorField) / sectors;
  return true;
}

// True when track - head is a whole, non-negative number of cylinders at this head count.
static bool PartitionCylinderBoundary(uint64_t track, uint32_t head, uint32_t heads) {
  return track >= head && (track - head) % heads == 0;
}

// Searches upward from the caller's sectors and heads, each at least 1, trying fewer sectors
// first. The first entry's begin and end tracks must line up with their head fields, and every
// entry's CHS addresses must check out. The outputs change only on success.
bool PartitionGuessSectors(std::span<const PartitionCHS> entries, uint32_t *heads,
                           uint32_t *sectors) {
  if (entries.empty()) {
    return false;
  }
  const PartitionCHS &e = entries[0];
  for (uint32_t s = std::max<uint32_t>(*sectors, 1); s <= kChsMaxSectors; s++) {
    uint64_t beginTrack, endTrack;
    if (!PartitionTrackOf(e.startSector, e.beginSector, s, &beginTrack) ||
        !PartitionTrackOf(e.endSectorLba, e.endSector, s, &endTrack)) {
      continue;
    }
    for (uint32_t h = std::max<uint32_t>(*heads, 1); h <= kChsMaxHeads; h++) {
      if (PartitionCylinderBoundary(beginTrack, e.beginHead, h) &&
          PartitionCylinderBoundary(endTrack, e.endHead, h) &&
          PartitionCheckAllCHS(s, entries, h)) {
        *heads = h;
        *sectors = s;
        return true;
      }
    }
  }
  return false;
}

int Partition_GuessGeometry(std::span<const uint8_t, kPartitionSectorSize> sector,
                            uint64_t capacity, DiskGeometry *geometry) {
  // Returns -1 without a signature, without an entry of nonzero type and start, or when no
  // geometry fits; returns 0 after filling geometry.
  if (Endian_LoadLE16(sector.data() + kMbrSignatureOffset) != kMbrSignature) {
    return -1;
  }
  PartitionCHS entries[kMbrSlots];
  size_t n = 0;
  for (uint32_t slot = 0; slot < kMbrSlots; slot++) {
    const uint8_t *raw = sector.data() + kMbrEntryOffset + slot * kMbrEntrySize;
    if (raw[4] != 0 && Endian_LoadLE32(raw + 8) != 0) {
      PartitionDecodeCHS(raw, &entries[n++]);
    }
  }
  if (n == 0) {
    return -1;
  }
  const std::span<const PartitionCHS> decoded(entries, n);
  // The first guess is the largest head field plus one and the largest sector field. Heads can
  // therefore reach 256 and sectors stays within 1 to 63, and both are at least 1, so the
  // divisions below never divide by zero.
  uint32_t heads = 0;
  uint32_t sectors = 1;
  for (const PartitionCHS &e : decoded) {
    heads = std::max({heads, e.beginHead, e.endHead});
    sectors = std::max({sectors, e.beginSector, e.endSector});
  }
  heads += 1;
  // The search only moves upward from the first guess, so smaller geometries are never tried.
  if (!PartitionCheckAllCHS(sectors, decoded, heads) &&
      !PartitionGuessSectors(decoded, &heads, &sectors)) {
    return -1;
  }
  geometry->sectors = sectors;
  geometry->heads = heads;
  // Held at the largest count rather than wrapped for disks past 32 bits.
  const uint64_t cylinders = capacity / sectors / heads;
  // For example, 8388608 sectors with 63 sectors and 255 heads gives 8388608 / 63 / 255 = 522
  // cylinders.
  geometry->cylinders = cylinders > UINT32_MAX ? UINT32_MAX : static_cast<uint32_t>(cylinders);
  return 0;
}
