// Partition tables as the engine shows them: used partitions numbered
// primaries first, layouts with the gaps between partitions as empty
// entries, layouts fitted to a target's size and tracks, and layouts
// written back as a master boot record with an extended chain.
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstring>

#include "lib/partition/partition.h"
#include "platform/engine/disks/disks.h"
#include "lib/public/sector.h"
#include "os/byteOrder.h"

namespace engine {

namespace {

constexpr uint32_t kSector = kDiskSectorSize;
// The four 16-byte partition entries start at byte 446 of a boot record and end at byte 510, where
// the 0x55 0xAA signature begins.
constexpr size_t kTableOffset = 446;
// Partition type used for extended containers when the layout carries no type of its own.
constexpr int kIdExtendedChs = 0x05;

[[noreturn]] void LayoutThrow(const std::string &what) { throw EngineError(kEngineErrInvalidArgument, "KseLayout", what); }

// Rounds up to a multiple of unit, which must not be zero. For example, v = 100 and unit = 63 give
// 126.
uint64_t LayoutRoundUp(uint64_t v, uint64_t unit) { return (v + unit - 1) / unit * unit; }


// CHS address of lba on a disk of heads x sectors; past cylinder 1023 the
// largest address, as partitioning tools write it.
void LayoutPutChs(uint8_t *p, uint64_t lba, long heads, long sectors) {
  // With 255 heads and 63 sectors, lba 16065 gives c = 1, h = 0, s = 1. Sector numbers start at 1.
  uint64_t c = lba / (static_cast<uint64_t>(heads) * sectors);
  uint64_t h = (lba / sectors) % heads;
  uint64_t s = lba % sectors + 1;
  if (c > 1023) {
    c = 1023;
    h = static_cast<uint64_t>(heads) - 1;
    s = static_cast<uint64_t>(sectors);
  }
  p[0] = static_cast<uint8_t>(h);
  // The low 6 bits of this byte hold the sector; the top 2 bits hold bits 8–9 of the cylinder.
  p[1] = static_cast<uint8_t>(s | ((c >> 2) & 0xC0));
  p[2] = static_cast<uint8_t>(c & 0xFF);
}

void LayoutPutEntry(uint8_t *entry, bool active, int id, uint64_t relStart, uint64_t len, uint64_t absStart,
                    long heads, long sectors) {
  std::memset(entry, 0, 16);
  // An entry of length 0 is left all zeros, which marks an unused slot.
  if (len == 0) return;
  entry[0] = active ? 0x80 : 0x00;
  LayoutPutChs(entry + 1, absStart, heads, sectors);
  entry[4] = static_cast<uint8_t>(id);
  LayoutPutChs(entry + 5, absStart + len - 1, heads, sectors);
  // relStart is counted from the table the entry belongs to, while CHS uses the absolute start.
  // Both 32-bit fields are truncated by the cast.
  Endian_StoreLE32(entry + 8, static_cast<uint32_t>(relStart));
  Endian_StoreLE32(entry + 12, static_cast<uint32_t>(len));
}

// Adapts a DisksSectorReader to the C callback of the partition library, passed through its user
// pointer.
bool LayoutReadSectors(void *user, uint64_t first, uint32_t count, void *buffer) {
  return (*static_cast<const DisksSectorReader *>(user))(first, count, buffer);
}

}  // namespace

DisksSectorFile::~DisksSectorFile() {
  if (fd_ >= 0) close(fd_);
}

namespace {

// Moves count sectors at sector between buffer and fd, whole or not at all.
bool LayoutTransfer(int fd, uint64_t sectors, uint64_t sector, uint32_t count, char *buffer, bool write) {
  // A transfer must lie inside the disk. A zero count at the very end is allowed.
  if (sector > sectors || count > sectors - sector) {
    errno = EINVAL;
    return false;
  }
  size_t want = static_cast<size_t>(count) * kSector;
  size_t done = 0;
  while (done < want) {
    off_t at = static_cast<off_t>(sector * kSector + done);
    ssize_t n = write ? pwrite(fd, buffer + done, want - done, at) : pread(fd, buffer + done, want - done, at);
    // An interrupted call is retried. A short transfer loops for the remainder, and a result of 0
    // counts as an I/O error.
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      if (n == 0) errno = EIO;
      return false;
    }
    done += static_cast<size_t>(n);
  }
  return true;
}

}  // namespace

bool DisksSectorFile::Read(uint64_t sector, uint32_t count, void *buffer) const {
  return LayoutTransfer(fd_, sectors_, sector, count, static_cast<char *>(buffer), false);
}

bool DisksSectorFile::Write(uint64_t sector, uint32_t count, const void *buffer) const {
  // A read-only file refuses writes with EROFS before touching the descriptor.
  if (readOnly_) {
    errno = EROFS;
    return false;
  }
  return LayoutTransfer(fd_, sectors_, sector, count, static_cast<char *>(const_cast<void *>(buffer)), true);
}

// Flushing a read-only file always succeeds, since nothing was written.
bool DisksSectorFile::Flush() const { return readOnly_ || fsync(fd_) == 0; }

// Returns false only when sector 0 or the partition library cannot be read. An empty disk, or one
// without the 0x55AA signature, yields true with an empty table whose valid flag is false.
bool Disks_ReadTable(const DisksSectorReader &read, uint64_t sectors, DisksTable *table) {
  *table = DisksTable{};
  std::array<uint8_t, kSector> mbr{};
  if (sectors == 0) return true;
  if (!read(0, 1, mbr.data())) return false;
  if (mbr[510] != 0x55 || mbr[511] != 0xAA) return true;  // never partitioned
  // The disk signature lies at byte 440 of the master boot record.
  table->signature = Endian_LoadLE32(mbr.data() + 440);
  PartitionList *list = Partition_Read(LayoutReadSectors, const_cast<DisksSectorReader *>(&read), sectors);
  if (list == nullptr) return false;
  table->valid = true;
  DiskGeometry geo{};
  // Heads and sectors change only when the geometry guess succeeds with nonzero values; otherwise
  // DisksTable's defaults stay.
  if (Partition_GuessGeometry(std::span<const uint8_t, kPartitionSectorSize>(mbr.data(), kSector), sectors, &geo) == 0 &&
      geo.heads > 0 && geo.sectors > 0) {
    table->heads = geo.heads;
    table->sectors = geo.sectors;
  }
  std::vector<DisksPartition> primaries, logicals;
  for (const PartitionEntry *e = list->first; e != nullptr; e = e->next) {
    // Nested slices and empty entries are skipped.
    if (e->slice != 0 || e->count == 0) continue;
    // Only the first extended container found among entries numbered 1–4 is recorded; every
    // extended entry is left out of partitions.
    if (e->extended != 0) {
      if (e->number <= 4 && !table->hasExtended) {
        table->hasExtended = true;
        table->extStart = e->start;
        table->extLen = e->count;
        table->extId = static_cast<int>(e->type);
      }
      continue;
    }
    DisksPartition p;
    // A nonzero tableIndex means the entry came from an extended boot record, which makes it
    // logical.
    p.logical = e->tableIndex != 0;
    p.id = static_cast<int>(e->type);
    p.active = e->bootIndicator == 0x80;
    p.start = e->start;
    p.len = e->count;
    p.number = static_cast<int>(p.logical ? e->number : e->slot + 1);  // ordering keys for now
    (p.logical ? logicals : primaries).push_back(p);
  }
  Partition_Free(list);
  std::stable_sort(primaries.begin(), primaries.end(),
                   [](const DisksPartition &a, const DisksPartition &b) { return a.number < b.number; });
  std::stable_sort(logicals.begin(), logicals.end(),
                   [](const DisksPartition &a, const DisksPartition &b) { return a.number < b.number; });
  // Primaries are renumbered first, then logicals. For example, primaries in slots 1 and 3 plus
  // two logicals become 1, 2, 3 and 4.
  int n = 0;
  for (auto &p : primaries) p.number = ++n;
  for (auto &p : logicals) p.number = ++n;
  table->partitions = primaries;
  table->partitions.insert(table->partitions.end(), logicals.begin(), logicals.end());
  // The final list is ordered by start sector, and each partition keeps the number it was given
  // above.
  std::sort(table->partitions.begin(), table->partitions.end(),
            [](const DisksPartition &a, const DisksPartition &b) { return a.start < b.start; });
  return true;
}

KseLayout Disks_LayoutOfTable(const DisksTable &table, uint64_t sectors) {
  KseLayout layout;
  uint64_t track = static_cast<uint64_t>(table.sectors);
  // Gaps are measured in cylinders (heads × sectors), so both must be nonzero for the divisions
  // below.
  uint64_t cylinder = track * static_cast<uint64_t>(table.heads);
  uint64_t usable = std::min(sectors, kDisksMaxMbrSectors);
  layout.SetGeometryFields(static_cast<long>(sectors / cylinder), table.heads, table.sectors);
  layout.SetExtended(table.hasExtended, table.extStart, table.extLen, table.extId);
  layout.SetSignature(table.signature);
  layout.SetTotalSectorsField(usable);
  auto addGap = [&](uint64_t from, uint64_t to, bool logical) {
    // Slack below a cylinder is alignment, not free space worth a row.
    if (to <= from || to - from < cylinder) return;
    KsePartition gap;
    gap.SetIsEmpty(true);
    gap.SetIsLogical(logical);
    gap.SetSectStart(from);
    gap.SetSectLen(to - from);
    gap.SetOrigStart(from);
    gap.SetOrigLen(to - from);
    layout.Entries().push_back(gap);
  };
  // Sector 0's track holds the master boot record, so free space starts after it.
  uint64_t cursor = track;
  bool inExtended = false;
  int position = 0;
  for (const DisksPartition &p : table.partitions) {
    if (p.logical && !inExtended) {
      // The gap before the extended container is primary space. The cursor then jumps to the
      // container's start.
      addGap(cursor, table.hasExtended ? table.extStart : p.start, false);
      inExtended = true;
      if (table.hasExtended) cursor = table.extStart;
    } else if (!p.logical && inExtended) {
      // Space left at the end of the container is a logical gap; scanning then continues after the
      // container.
      addGap(cursor, table.extStart + table.extLen, true);
      cursor = table.extStart + table.extLen;
      inExtended = false;
    }
    // A logical's gap ends one track before its start, where its extended boot record sits. With
    // 63-sector tracks, a logical at 16128 ends its gap at 16065.
    addGap(cursor, p.logical && p.start >= track ? p.start - track : p.start, p.logical);
    KsePartition e;
    e.SetIsEmpty(false);
    e.SetIsLogical(p.logical);
    e.SetId(p.id);
    e.SetIsActive(p.active);
    e.SetPartitionNumber(p.number);
    e.SetPosition(++position);
    e.SetSectStart(p.start);
    e.SetSectLen(p.len);
    e.SetOrigStart(p.start);
    e.SetOrigLen(p.len);
    e.SetCopy(true);
    layout.Entries().push_back(e);
    // max keeps an overlapping partition from moving the cursor backwards.
    cursor = std::max(cursor, p.start + p.len);
  }
  if (inExtended) {
    addGap(cursor, table.extStart + table.extLen, true);
    cursor = std::max(cursor, table.extStart + table.extLen);
  }
  // The trailing gap runs to the last whole cylinder of the usable space.
  addGap(cursor, usable / cylinder * cylinder, false);
  return layout;
}

// ---- KseLayout members of the disk side ----

void KseLayout::Reset() {
  for (KsePartition &e : entries_) {
    e.SetSectStart(e.OrigStart());
    e.SetSectLen(e.OrigLen());
  }
}

// Refits entries to a new disk size. Start sectors are repacked one after another from the first
// entry's start, which closes any space between entries.
void KseLayout::SetTotalSectors(uint64_t sectors) {
  if (sectors == 0) LayoutThrow("TotalSectors: the disk has no sectors");
  totalSectors_ = std::min(sectors, kDisksMaxMbrSectors);
  if (entries_.empty()) return;
  // The last entry takes up the difference; when the target is smaller,
  // entries above it give up space from the bottom up (one sector stays).
  uint64_t firstStart = entries_.front().SectStart();
  uint64_t sum = 0;
  for (const KsePartition &e : entries_) sum += e.SectLen();
  uint64_t room = totalSectors_ > firstStart ? totalSectors_ - firstStart : 0;
  // Every entry must keep at least one sector.
  if (room < entries_.size()) LayoutThrow("TotalSectors: the partitions do not fit on the target disk");
  if (sum <= room) {
    entries_.back().SetSectLen(entries_.back().SectLen() + (room - sum));
  } else {
    // For example, lengths 100, 200 and 300 from start 63 on a 500-sector target give room 437 and
    // excess 163. The last entry drops to 137, and the starts become 63, 163 and 363.
    uint64_t excess = sum - room;
    for (auto it = entries_.rbegin(); it != entries_.rend() && excess > 0; ++it) {
      uint64_t give = std::min(excess, it->SectLen() - 1);
      it->SetSectLen(it->SectLen() - give);
      excess -= give;
    }
  }
  uint64_t cursor = firstStart;
  for (KsePartition &e : entries_) {
    e.SetSectStart(cursor);
    cursor += e.SectLen();
  }
}

void KseLayout::SetGeometry(long cylinders, long heads, long sectors) {
  // 255 heads and 63 sectors are the largest values a CHS address can hold.
  if (cylinders <= 0 || heads <= 0 || heads > 255 || sectors <= 0 || sectors > 63)
    LayoutThrow("SetGeometry: invalid geometry");
  uint64_t track = static_cast<uint64_t>(sectors);
  uint64_t cylinder = track * static_cast<uint64_t>(heads);
  uint64_t total = static_cast<uint64_t>(cylinders) * cylinder;
  if (totalSectors_ != 0) total = std::min(total, totalSectors_);
  // limit is the last whole-cylinder boundary that is within both the geometry and the MBR
  // maximum.
  uint64_t limit = std::min(total, kDisksMaxMbrSectors) / cylinder * cylinder;
  geoCylinders_ = cylinders;
  geoHeads_ = heads;
  geoSectors_ = sectors;
  // Each entry starts on the track after the previous one's end (a logical
  // one a track later, for its extended table) and ends on a cylinder
  // boundary; the last one ends with the disk. When rounding and extended
  // tables push the end past the disk, entries give up space from the
  // bottom up, each keeping one cylinder.
  std::vector<uint64_t> want;
  for (const KsePartition &e : entries_) want.push_back(std::max<uint64_t>(e.SectLen(), 1));
  bool anyLogical = false;
  uint64_t extStart = 0, extEnd = 0;
  auto place = [&](bool final) {
    uint64_t cursor = track;
    anyLogical = false;
    for (size_t i = 0; i < entries_.size(); ++i) {
      KsePartition &e = entries_[i];
      uint64_t start = cursor;
      if (e.IsLogical()) {
        if (!anyLogical) extStart = cursor;
        anyLogical = true;
        // extStart records the first logical's extended table, one track below its data.
        start = cursor + track;
      }
      // For example, with 63-sector tracks and 255 heads, a first primary wanting 100000 sectors
      // starts at 63 and ends at 112455, which is seven cylinders.
      uint64_t end = LayoutRoundUp(start + want[i], cylinder);
      // Only the final placement stretches the last entry to limit.
      if (final && i + 1 == entries_.size()) end = std::max(end, limit);
      e.SetSectStart(start);
      e.SetSectLen(end - start);
      if (e.IsLogical()) extEnd = end;
      cursor = end;
    }
    return cursor;
  };
  for (size_t round = 0;; ++round) {
    uint64_t end = place(false);
    if (end <= limit) break;
    uint64_t over = end - limit;
    bool gave = false;
    for (size_t i = want.size(); i-- > 0 && over > 0;) {
      // Each shrink keeps at least one cylinder less one track, or its current want if smaller,
      // working from the last entry upwards.
      uint64_t keep = std::min<uint64_t>(want[i], cylinder - track);
      uint64_t give = std::min(over, want[i] - keep);
      want[i] -= give;
      over -= give;
      gave = gave || give > 0;
    }
    // The loop stops with an error when a round gives nothing back or the round count grows past
    // twice the entries plus four.
    if (!gave || round > 2 * entries_.size() + 4) LayoutThrow("SetGeometry: the partitions do not fit on the target disk");
  }
  // The final placement must end exactly at limit; rounding can still push it past, and that is
  // refused.
  if (!entries_.empty() && place(true) != limit) LayoutThrow("SetGeometry: the partitions do not fit on the target disk");
  hasExtended_ = anyLogical;
  if (anyLogical) {
    extSectStart_ = extStart;
    extSectLen_ = extEnd - extStart;
    if (extId_ == 0) extId_ = kIdExtendedChs;
  } else {
    extSectStart_ = extSectLen_ = 0;
  }
}

// ---- Writing ----

void Disks_WriteLayout(const DisksSectorFile &file, const KseLayout &layout, long heads, long sectors) {
  if (heads <= 0 || sectors <= 0) LayoutThrow("ApplyLayout: the disk has no geometry");
  uint64_t limit = std::min(file.Sectors(), kDisksMaxMbrSectors);
  std::vector<const KsePartition *> used;
  for (const KsePartition &e : layout.Entries()) {
    if (e.IsEmpty()) continue;
    // Start 0 is refused because it is the master boot record.
    if (e.SectLen() == 0 || e.SectStart() == 0) LayoutThrow("ApplyLayout: an entry has no place on the disk");
    if (e.SectStart() + e.SectLen() > limit) LayoutThrow("ApplyLayout: an entry lies beyond the end of the disk");
    // The extended-container types 0x05, 0x0F and 0x85 are refused for data entries, because the
    // chain is written by this function.
    if (e.Id() <= 0 || e.Id() > 0xFF || e.Id() == 0x05 || e.Id() == 0x0F || e.Id() == 0x85)
      LayoutThrow("ApplyLayout: an entry has an invalid partition type");
    used.push_back(&e);
  }
  std::sort(used.begin(), used.end(), [](auto *a, auto *b) { return a->SectStart() < b->SectStart(); });
  int active = 0;
  for (size_t i = 0; i < used.size(); ++i) {
    if (i > 0 && used[i]->SectStart() < used[i - 1]->SectStart() + used[i - 1]->SectLen())
      LayoutThrow("ApplyLayout: entries overlap");
    if (used[i]->IsActive()) ++active;
  }
  if (active > 1) LayoutThrow("ApplyLayout: more than one entry is active");
  // The logicals must form one run, behind which no primary may sit in between.
  size_t firstLogical = used.size(), lastLogical = 0;
  for (size_t i = 0; i < used.size(); ++i)
    if (used[i]->IsLogical()) {
      firstLogical = std::min(firstLogical, i);
      lastLogical = i;
    }
  bool hasLogicals = firstLogical < used.size();
  if (hasLogicals)
    for (size_t i = firstLogical; i <= lastLogical; ++i)
      if (!used[i]->IsLogical()) LayoutThrow("ApplyLayout: a primary entry lies between logical entries");
  // Primaries take one slot each, and all logicals together take one slot for their container. For
  // example, 2 primaries and 3 logicals need 3 slots.
  size_t slots = used.size() - (hasLogicals ? lastLogical - firstLogical + 1 : 0) + (hasLogicals ? 1 : 0);
  if (slots > 4) LayoutThrow("ApplyLayout: more than four primary entries");

  uint64_t track = static_cast<uint64_t>(sectors);
  std::vector<uint64_t> ebr;
  if (hasLogicals) {
    // The first extended table may go anywhere from sector 1, or from the end of the preceding
    // primary.
    uint64_t prevEnd = firstLogical > 0 ? used[firstLogical - 1]->SectStart() + used[firstLogical - 1]->SectLen() : 1;
    for (size_t i = firstLogical; i <= lastLogical; ++i) {
      uint64_t start = used[i]->SectStart();
      // An extended table sits one track below its logical when that space is free, and otherwise
      // at the previous entry's end. For example, a logical at 16128 after prevEnd 16065 gets
      // 16065.
      uint64_t at = start >= track && start - track >= prevEnd ? start - track : prevEnd;
      // The layout's own extended start is reused when it falls between the previous entry and the
      // first logical.
      if (i == firstLogical && layout.HasExtended() && layout.ExtSectStart() >= prevEnd && layout.ExtSectStart() < start)
        at = layout.ExtSectStart();
      if (at >= start) LayoutThrow("ApplyLayout: no room for the extended table of a logical entry");
      ebr.push_back(at);
      prevEnd = start + used[i]->SectLen();
    }
  }
  std::array<uint8_t, kSector> sector{};
  if (hasLogicals) {
    uint64_t extStart = ebr.front();
    for (size_t k = 0; k < ebr.size(); ++k) {
      const KsePartition *p = used[firstLogical + k];
      sector.fill(0);
      // A logical's entry is counted from its own extended table.
      LayoutPutEntry(sector.data() + kTableOffset, p->IsActive(), p->Id(), p->SectStart() - ebr[k], p->SectLen(),
                     p->SectStart(), heads, sectors);
      if (k + 1 < ebr.size()) {
        const KsePartition *next = used[firstLogical + k + 1];
        // The link entry is counted from the container start. It spans from the next extended
        // table to the end of the next logical.
        LayoutPutEntry(sector.data() + kTableOffset + 16, false, kIdExtendedChs, ebr[k + 1] - extStart,
                       next->SectStart() + next->SectLen() - ebr[k + 1], ebr[k + 1], heads, sectors);
      }
      sector[510] = 0x55;
      sector[511] = 0xAA;
      if (!file.Write(ebr[k], 1, sector.data()))
        throw EngineError(kEngineErrFailed, "IKseDisk2", std::string("ApplyLayout: ") + strerror(errno));
    }
  }
  // The master boot record goes last: a reader watching sector 0 sees the
  // whole new chain.
  if (!file.Read(0, 1, sector.data()))
    throw EngineError(kEngineErrFailed, "IKseDisk2", std::string("ApplyLayout: ") + strerror(errno));
  // Only the 64-byte table is rebuilt; the rest of sector 0 keeps what was read from disk.
  std::memset(sector.data() + kTableOffset, 0, 64);
  size_t slot = 0;
  for (size_t i = 0; i < used.size(); ++i) {
    uint8_t *entry = sector.data() + kTableOffset + 16 * slot;
    // The container's entry takes the slot at the first logical's position and spans from the
    // first extended table to the end of the last logical. i then skips the remaining logicals.
    if (hasLogicals && i == firstLogical) {
      const KsePartition *last = used[lastLogical];
      uint64_t extStart = ebr.front();
      int extId = layout.ExtId() != 0 ? layout.ExtId() : kIdExtendedChs;
      LayoutPutEntry(entry, false, extId, extStart, last->SectStart() + last->SectLen() - extStart, extStart, heads,
                     sectors);
      ++slot;
      i = lastLogical;
      continue;
    }
    LayoutPutEntry(entry, used[i]->IsActive(), used[i]->Id(), used[i]->SectStart(), used[i]->SectLen(),
                   used[i]->SectStart(), heads, sectors);
    ++slot;
  }
  sector[510] = 0x55;
  sector[511] = 0xAA;
  // The flush makes the new chain and boot record durable before the function returns.
  if (!file.Write(0, 1, sector.data()) || !file.Flush())
    throw EngineError(kEngineErrFailed, "IKseDisk2", std::string("ApplyLayout: ") + strerror(errno));
}

}  // namespace engine
