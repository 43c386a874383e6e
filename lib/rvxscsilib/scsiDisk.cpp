/*
 * Implements an emulated SCSI direct-access disk on top of a disk front end, by overriding entries
 * of the generic ScsiDevice method table. Each Disk* function handles the opcodes, mode pages or
 * properties the disk owns and passes everything else to Super(dev), the method level kept in
 * dev->super[0] after ScsiDisk_CreateEx merges kScsiDiskMethods. A READ or WRITE goes from
 * DiskDispatchCdb to ScsiDisk_ReadWrite, which decodes the block range, builds an I/O vector over
 * the command's memory, checks the range against capacity and submits it. ScsiDisk_IoDone then
 * turns the front end's status into a residual or CHECK CONDITION sense. Capacity, block size and
 * the three mode-page images are set once at creation and only read afterwards.
 */
#include "lib/rvxscsilib/scsiDisk.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "lib/log/log.h"
#include "lib/rvxscsilib/scsiOpcodes.h"
#include "os/byteOrder.h"

namespace {

constexpr char kFile[] = "lib/rvxscsilib/scsiDisk";
// Every message carries the calling line and this file's tag, under the mask that enables all
// categories.
#define DISK_LOG(level, ...) Log_Write((level), kLogMaskAll, __LINE__, kFile, __VA_ARGS__)

// Calls through this reach the level the disk overrides, so opcodes and pages the disk does not
// own keep their inherited handling.
ScsiDeviceMethods &Super(ScsiDevice *dev) { return dev->super[0]; }

// The six opcodes that DiskDispatchCdb routes to ScsiDisk_ReadWrite and that take a scatter-gather
// list; ScsiDisk_ReadWrite treats three of them as writes.
bool IsReadWrite(uint8_t op) {
  return op == 0x08 || op == 0x0A || op == 0x28 || op == 0x2A || op == 0xA8 || op == 0xAA;
}

// Opcodes not in this list are decided by the inherited level, cdbLen included.
bool DiskIsSupported(ScsiDevice *dev, uint8_t lun, uint8_t opcode, uint32_t cdbLen) {
  switch (opcode) {
    case SCSI_OP_FORMAT_UNIT: case SCSI_OP_READ_6: case SCSI_OP_WRITE_6: case SCSI_OP_INQUIRY:
    case SCSI_OP_PREVENT_ALLOW_MEDIUM_REMOVAL: case SCSI_OP_READ_CAPACITY_10: case SCSI_OP_READ_10:
    case SCSI_OP_WRITE_10: case SCSI_OP_VERIFY_10: case SCSI_OP_SYNCHRONIZE_CACHE_10:
    case SCSI_OP_READ_12: case SCSI_OP_WRITE_12:
      return true;
    default:
      return Super(dev).isSupported(dev, lun, opcode, cdbLen);
  }
}

// When drain is false the inherited flush runs first and its result is returned; when drain is
// true it is skipped and the answer is true. The front end is drained in both cases, after the
// inherited flush.
bool DiskFlush(ScsiDevice *dev, bool reset, bool drain) {
  bool answer = true;
  if (!drain) answer = Super(dev).flush(dev, reset, drain);
  Disk_Drain(&ScsiDisk_From(dev)->frontEnd);
  return answer;
}

int DiskGetModePageLength(ScsiDevice *dev, uint8_t lun, uint8_t page) {
  // Only the low six bits pick the page, so the top two bits of the page byte do not change the
  // length; 8 and 24 match the sizes of page01 and page03/page04.
  switch (page & 0x3F) {
    case SCSI_PAGE_READ_WRITE_ERROR_RECOVERY: return 8;
    case SCSI_PAGE_FORMAT_DEVICE: case SCSI_PAGE_RIGID_DISK_GEOMETRY: return 24;
    default: return Super(dev).getModePageLength(dev, lun, page);
  }
}

// Copies the image built in ScsiDisk_CreateEx; dst must hold the length DiskGetModePageLength
// gives for the same page.
void DiskModeSensePage(ScsiDevice *dev, ScsiDeviceCcb *entry, uint8_t page, uint8_t *dst) {
  ScsiDisk *disk = ScsiDisk_From(dev);
  switch (page) {
    case SCSI_PAGE_READ_WRITE_ERROR_RECOVERY:
      DISK_LOG(3, "SCSI DISK: Mode Sense Requesting R/W Error Page.");
      memcpy(dst, disk->page01, sizeof disk->page01);
      break;
    case SCSI_PAGE_FORMAT_DEVICE:
      DISK_LOG(3, "SCSI DISK: Mode Sense Requesting Format Page.");
      memcpy(dst, disk->page03, sizeof disk->page03);
      break;
    case SCSI_PAGE_RIGID_DISK_GEOMETRY:
      DISK_LOG(3, "SCSI DISK: Mode Sense Requesting Geometry Page.");
      memcpy(dst, disk->page04, sizeof disk->page04);
      break;
    default:
      Super(dev).modeSensePage(dev, entry, page, dst);
  }
}

bool DiskTakesSgList(ScsiDevice *dev, uint8_t opcode) {
  // Opcode 0x2F also takes a list here, besides the six read/write opcodes.
  return IsReadWrite(opcode) || opcode == 0x2F || Super(dev).takesSgList(dev, opcode);
}

uint8_t DiskGetXferDirection(ScsiDevice *dev, uint8_t opcode) {
  // Opcodes with no case here get their direction from the inherited level.
  switch (opcode) {
    case SCSI_OP_REZERO_UNIT: case SCSI_OP_SEEK_6: case SCSI_OP_SEEK_10: case SCSI_OP_VERIFY_10:
    case SCSI_OP_SYNCHRONIZE_CACHE_10: return SCSI_XFER_NONE;
    case SCSI_OP_FORMAT_UNIT: case SCSI_OP_WRITE_6: case SCSI_OP_WRITE_10: case SCSI_OP_WRITE_12:
      return SCSI_XFER_OUT;
    case SCSI_OP_READ_6: case SCSI_OP_INQUIRY: case SCSI_OP_READ_CAPACITY_10: case SCSI_OP_READ_10:
    case SCSI_OP_READ_12: return SCSI_XFER_IN;
    default: return Super(dev).getXferDirection(dev, opcode);
  }
}

// DiskDecodeRange reaches this through dev->methods to name a command in its log line.
const char *DiskGetOpcodeName(ScsiDevice *dev, uint8_t opcode) {
  switch (opcode) {
    case SCSI_OP_FORMAT_UNIT: return "FORMAT UNIT";
    case SCSI_OP_READ_6: return "READ(6)";
    case SCSI_OP_WRITE_6: return "WRITE(6)";
    case SCSI_OP_READ_CAPACITY_10: return "READ CAPACITY";
    case SCSI_OP_READ_10: return "READ(10)";
    case SCSI_OP_WRITE_10: return "WRITE(10)";
    case SCSI_OP_VERIFY_10: return "VERIFY";
    case SCSI_OP_SYNCHRONIZE_CACHE_10: return "SYNC CACHE";
    case SCSI_OP_READ_12: return "READ(12)";
    case SCSI_OP_WRITE_12: return "WRITE(12)";
    default: return Super(dev).getOpcodeName(dev, opcode);
  }
}

// Fixed properties of every disk made here, whatever its backing.
bool DiskIsHardDisk(ScsiDevice *) { return true; }
uint8_t DiskGetPnpType(ScsiDevice *) { return 2; }
const char *DiskGetProductName(ScsiDevice *) { return "Ravlen Virtual SCSI Hard Drive"; }
void DiskGetGeometry(ScsiDevice *dev, uint32_t *c, uint32_t *h, uint32_t *s) {
  // The BIOS-style geometry from the front end, not the values written into the mode pages.
  Disk_GetGeometry(&ScsiDisk_From(dev)->frontEnd, c, h, s);
}

// The logical block range of a READ, WRITE or VERIFY; false (with CHECK
// CONDITION set) when the command names what the device does not do.
bool DiskDecodeRange(ScsiDevice *dev, const ScsiDeviceCcb *entry, uint64_t *lba, uint64_t *count,
                     uint16_t *countField) {
  const uint8_t *c = entry->cdb;
  // The top three bits of the opcode are the group: 0 is the 6-byte form, 1 the 10-byte form, and
  // any other group is read as the 12-byte form.
  switch (c[0] >> 5) {
    // A 21-bit LBA: c[1]=0x01, c[2]=0x02, c[3]=0x03 gives 0x010203 = 66051. A count byte of 0
    // means 256 blocks. This case returns early because bit 0 of c[1] is part of its LBA, not the
    // RelAdr flag checked below.
    case 0:
      *lba = (uint64_t{c[1] & 0x1Fu} << 16) | Endian_LoadBE16(c + 2);
      *count = c[4] == 0 ? 256 : c[4];
      *countField = 4;
      if (c[4] == 0) DISK_LOG(2, "SCSI DISK: Big %s", dev->methods.getOpcodeName(dev, c[0]));
      return true;
    // LBA in bytes 2-5, 16-bit count in bytes 7-8; countField is the CDB byte named in the sense
    // if the memory cannot hold the transfer.
    case 1:
      *lba = Endian_LoadBE32(c + 2);
      *count = Endian_LoadBE16(c + 7);
      *countField = 7;
      break;
    // LBA in bytes 2-5, 32-bit count in bytes 6-9.
    default:
      *lba = Endian_LoadBE32(c + 2);
      *count = Endian_LoadBE32(c + 6);
      *countField = 6;
      break;
  }
  if (c[1] & 0x01) {  // RelAdr: no linked commands, so no relative addressing
    ScsiDevice_InvalidFieldInCdb(dev, true, 1);
    return false;
  }
  return true;
}

// SBC's ILLEGAL REQUEST before any I/O, not a medium error: with coe=1 sg_dd zero-fills a read and ignores a write that fails as medium.
bool DiskCheckRange(ScsiDevice *dev, uint64_t lba, uint64_t count) {
  const uint64_t capacity = ScsiDisk_From(dev)->capacity;
  // Written as a subtraction so lba + count cannot overflow. With capacity 100: lba 98 and count 2
  // pass, count 3 fails (3 > 2). lba 100 with count 0 passes.
  if (lba > capacity || count > capacity - lba) {
    ScsiDevice_CheckCondition(dev, SCSI_SENSE_ILLEGAL_REQUEST, SCSI_ASC_LBA_OUT_OF_RANGE, 0);
    return false;
  }
  return true;
}

// One read or write in flight, filled by DiskInitRequest and handed to ScsiDisk_IoDone as its
// data. iov.entries points into entries, so entries must not grow once the vector is built.
struct DiskRequest {
  ScsiDevice *dev;
  ScsiDeviceCcb *entry;
  bool write;
  // Bytes the transfer moves: count times the block size.
  uint64_t expected;
  IOVector iov;
  std::vector<IOVEntry> entries;
};

// The request's vector: over the command's scatter-gather entries when the
// list describes the transfer, else over its buffer; exactly the expected
// bytes, in order. False when the memory given is shorter than the
// transfer.
bool DiskInitRequest(DiskRequest *req, uint64_t lba, uint64_t count) {
  ScsiDeviceCcb *e = req->entry;
  uint64_t left = req->expected;
  // A segment list is used only when it is marked physical; otherwise the flat buffer is the
  // memory.
  const uint32_t segments =
      e->segListIsPhysical ? ScsiDevice_SegmentCount(e->segListBegin, e->segListEnd) : 0;
  if (segments > 0) {
    const ScsiSgEntry *sg = ScsiDevice_Segments(e->segListBegin);
    uint64_t total = 0;
    // Every segment adds to total, even after the transfer is covered. Zero-length segments are
    // skipped and the last one used is trimmed. Expected 5120 over two 4096-byte segments gives
    // entries of 4096 and 1024, with total 8192.
    for (uint32_t i = 0; i < segments; ++i) {
      total += sg[i].length;
      if (left == 0 || sg[i].length == 0) continue;
      const uint32_t n = static_cast<uint32_t>(std::min<uint64_t>(sg[i].length, left));
      req->entries.push_back({Scsi_MapSegment(sg[i].address), n});
      left -= n;
    }
    // The list is the command's memory: its length is the data length.
    e->dataLen = e->bufLen = static_cast<uint32_t>(std::min<uint64_t>(total, UINT32_MAX));
  } else if (e->data != nullptr && e->bufLen >= left) {
    if (left > 0) req->entries.push_back({e->data, static_cast<uint32_t>(left)});
    left = 0;
  }
  // Reached with bytes left when the list is too short, or when there is neither a list nor a
  // large enough buffer.
  if (left != 0) return false;
  req->iov.read = !req->write;
  req->iov.startSector = lba;
  req->iov.numSectors = count;
  req->iov.numBytes = req->expected;
  req->iov.numEntries = static_cast<uint32_t>(req->entries.size());
  req->iov.entries = req->entries.data();
  req->iov.allocEntries = nullptr;
  return true;
}

// Completion callback of Disk_SubmitIo. At log level 4 it gathers the moved bytes into a temporary
// buffer to trace them.
void ScsiDisk_IoDone(int status, void *data) {
  auto *req = static_cast<DiskRequest *>(data);
  ScsiDevice *dev = req->dev;
  if (Log_IsLevelEnabled(4)) {
    std::vector<uint8_t> gathered(req->expected);
    IOV_ReadIovToBuf(req->iov.entries, req->iov.numEntries, gathered.data(), gathered.size());
    Disk_TraceIo(req->iov.numSectors, req->iov.startSector, gathered.data(),
                 ScsiDisk_From(dev)->frontEnd.isCdrom != 0,
                 req->write ? "SCSI Write" : "SCSI Read", "SCSI:");
  }
  switch (status) {
    case DISK_IO_SUCCESS:
      // The residual is the memory not used: bufLen 8192 with 5120 expected leaves dataLen 3072,
      // which is logged.
      req->entry->dataLen = static_cast<uint32_t>(req->entry->bufLen - req->expected);
      if (req->entry->dataLen != 0) {
        DISK_LOG(2, "SCSI DISK:  %s had non-zero residual of %d bytes",
                 req->write ? "Write" : "Read", req->entry->dataLen);
      }
      break;
    case DISK_IO_OUT_OF_RANGE:
      ScsiDevice_CheckCondition(dev, SCSI_SENSE_ILLEGAL_REQUEST, SCSI_ASC_LBA_OUT_OF_RANGE, 0);
      break;
    case DISK_IO_NO_MEDIUM:
      ScsiDevice_CheckCondition(dev, SCSI_SENSE_NOT_READY, SCSI_ASC_MEDIUM_NOT_PRESENT, 0);
      break;
    case DISK_IO_WRITE_PROTECTED:
      ScsiDevice_CheckCondition(dev, SCSI_SENSE_DATA_PROTECT, SCSI_ASC_WRITE_PROTECTED, 0);
      break;
    // Any status not matched above is reported as a medium error, with the read or write ASC
    // chosen by direction.
    default:
      ScsiDevice_CheckCondition(dev, SCSI_SENSE_MEDIUM_ERROR,
                                req->write ? SCSI_ASC_WRITE_ERROR : SCSI_ASC_READ_ERROR, 0);
      break;
  }
}

void DiskDispatchCdb(ScsiDevice *dev, ScsiDeviceCcb *entry, ScsiCompletionFn done,
                     void *doneData) {
  ScsiDisk *disk = ScsiDisk_From(dev);
  const uint8_t op = entry->cdb[0];
  // Returns at once because ScsiDisk_ReadWrite calls done itself. The default case returns for the
  // same reason, since the inherited dispatch is handed done.
  if (IsReadWrite(op)) {
    ScsiDisk_ReadWrite(dev, entry, done, doneData);
    return;
  }
  switch (op) {
    case SCSI_OP_INQUIRY:
      ScsiDisk_Inquiry(dev, entry);
      break;
    case SCSI_OP_READ_CAPACITY_10:
      ScsiDisk_ReadCapacity(dev, entry);
      break;
    // Accepted with no effect and completed with good status.
    case SCSI_OP_PREVENT_ALLOW_MEDIUM_REMOVAL:
      break;
    case SCSI_OP_VERIFY_10: {
      // Without BytChk there is nothing to compare: the range is checked.
      uint64_t lba = 0, count = 0;
      uint16_t field = 0;
      // Bit 1 of byte 1 asks for a byte comparison, which is refused, with the sense pointing at
      // byte 1.
      if (entry->cdb[1] & 0x02) {
        ScsiDevice_InvalidFieldInCdb(dev, true, 1);
      } else if (DiskDecodeRange(dev, entry, &lba, &count, &field)) {
        DiskCheckRange(dev, lba, count);
      }
      break;
    }
    case SCSI_OP_SYNCHRONIZE_CACHE_10:
      // Acknowledged writes and deferred grain tables must survive a crash.
      if (!Disk_Sync(&disk->frontEnd)) {
        ScsiDevice_CheckCondition(dev, SCSI_SENSE_MEDIUM_ERROR, SCSI_ASC_WRITE_ERROR, 0);
      }
      break;
    // Listed as supported by DiskIsSupported, but answered with an invalid-opcode CHECK CONDITION
    // and an error log.
    case SCSI_OP_FORMAT_UNIT:
      DISK_LOG(1, "SCSI DEVICE (scsi%d:%d): INTERNAL ERROR: operation %s (%#x) dispatched but not "
               "handled", dev->adapter->number, dev->targetId, "FORMAT UNIT", op);
      ScsiDevice_CheckCondition(dev, SCSI_SENSE_ILLEGAL_REQUEST, SCSI_ASC_INVALID_OPCODE, 0);
      break;
    default:
      Super(dev).dispatchCdb(dev, entry, done, doneData);
      return;
  }
  // Reached by every case that did not return, so each command here completes exactly once.
  if (done) done(entry, doneData);
}

constexpr ScsiDeviceMethods MakeDiskMethods() {
  // Members not set below stay zero-initialised.
  ScsiDeviceMethods m{};
  m.isSupported = DiskIsSupported;
  m.dispatchCdb = DiskDispatchCdb;
  m.flush = DiskFlush;
  m.getModePageLength = DiskGetModePageLength;
  m.modeSensePage = DiskModeSensePage;
  m.takesSgList = DiskTakesSgList;
  m.getXferDirection = DiskGetXferDirection;
  m.getOpcodeName = DiskGetOpcodeName;
  m.isHardDisk = DiskIsHardDisk;
  m.getPnpType = DiskGetPnpType;
  m.getProductName = DiskGetProductName;
  m.getGeometry = DiskGetGeometry;
  return m;
}

}  // namespace

// The table ScsiDisk_CreateEx merges into each new device.
const ScsiDeviceMethods kScsiDiskMethods = MakeDiskMethods();

void ScsiDisk_ReadWrite(ScsiDevice *dev, ScsiDeviceCcb *entry, ScsiCompletionFn done,
                        void *doneData) {
  ScsiDisk *disk = ScsiDisk_From(dev);
  const uint8_t op = entry->cdb[0];
  const bool write = op == 0x0A || op == 0x2A || op == 0xAA;
  uint64_t lba = 0, count = 0;
  uint16_t countField = 0;
  // On a decode failure the CHECK CONDITION is already set and the command still completes below.
  if (DiskDecodeRange(dev, entry, &lba, &count, &countField)) {
    DISK_LOG(4, "SCSI DISK: %sing %llu blocks from block number %llu w/%d sgEntries",
             write ? "Writ" : "Read", static_cast<unsigned long long>(count),
             static_cast<unsigned long long>(lba),
             static_cast<int>(ScsiDevice_SegmentCount(entry->segListBegin, entry->segListEnd)));
    DiskRequest req{};
    req.dev = dev;
    req.entry = entry;
    req.write = write;
    req.expected = count * disk->blockSize;  // 64 bits: count < 2^32
    // Memory is checked before range, so a buffer that is too short is reported against the count
    // byte even when the range is also bad. A count of 0 passes the range check and completes with
    // no I/O.
    if (!DiskInitRequest(&req, lba, count)) {
      // The memory cannot hold the transfer: refused before any I/O.
      ScsiDevice_InvalidFieldInCdb(dev, true, countField);
    } else if (DiskCheckRange(dev, lba, count) && count > 0) {
      // A submission the front end refuses is reported as a medium error.
      if (!Disk_SubmitIo(&disk->frontEnd, &req.iov, ScsiDisk_IoDone, &req)) {
        ScsiDevice_CheckCondition(dev, SCSI_SENSE_MEDIUM_ERROR,
                                  write ? SCSI_ASC_WRITE_ERROR : SCSI_ASC_READ_ERROR, 0);
      }
    }
  }
  if (done) done(entry, doneData);
}

bool ScsiDisk_BuildInquiry(ScsiDevice *dev, const ScsiDeviceCcb *entry, uint8_t *inq) {
  if (!ScsiDevice_CommonInquiry(dev, entry, inq)) return false;
  // Clears the removable-medium bit (bit 7 of byte 1), since this device is a fixed disk.
  inq[1] &= 0x7F;
  inq[7] = 0x73;
  // Standard INQUIRY layout: vendor in bytes 8-15, product in 16-31, revision in 32-35.
  memcpy(inq + 8, "Ravlen, ", 8);
  memcpy(inq + 16, "Ravlen Virtual S", 16);
  memcpy(inq + 32, "1.0 ", 4);
  inq[4] = 36 - 5;  // additional length: the bytes after byte 4
  return true;
}

void ScsiDisk_Inquiry(ScsiDevice *dev, ScsiDeviceCcb *entry) {
  uint8_t inq[36];
  if (!ScsiDisk_BuildInquiry(dev, entry, inq)) return;
  // The answer is cut to the CDB's allocation length.
  ScsiDevice_Answer(entry, inq, sizeof inq, ScsiDevice_AllocationLength(entry));
}

void ScsiDisk_ReadCapacity(ScsiDevice *dev, ScsiDeviceCcb *entry) {
  ScsiDisk *disk = ScsiDisk_From(dev);
  uint8_t answer[8];
  // The answer holds the last LBA, not the block count: capacity 100 reports 99, and an empty disk
  // reports 0.
  const uint64_t last = disk->capacity == 0 ? 0 : disk->capacity - 1;
  // Beyond 32 bits READ CAPACITY(10) says so; the initiator then needs the
  // 16-byte form, which this device does not offer.
  Endian_StoreBE32(answer, last > 0xFFFFFFFFull ? 0xFFFFFFFFu : static_cast<uint32_t>(last));
  Endian_StoreBE32(answer + 4, disk->blockSize);
  DISK_LOG(3, "SCSI DISK: %s request pmi %d lbn %u capacity %llu blocksize %u", "READ CAPACITY",
           entry->cdb[8] & 1, Endian_LoadBE32(entry->cdb + 2),
           static_cast<unsigned long long>(disk->capacity), disk->blockSize);
  // Limited by the command's buffer length rather than a CDB allocation length.
  ScsiDevice_Answer(entry, answer, sizeof answer, entry->bufLen);
}

ScsiDevice *ScsiDisk_Create(ScsiAdapter *adapter, uint8_t targetId) {
  // The plain disk has device type 0 and a ScsiDisk-sized record.
  return ScsiDisk_CreateEx(adapter, targetId, 0, sizeof(ScsiDisk));
}

ScsiDevice *ScsiDisk_CreateEx(ScsiAdapter *adapter, uint8_t targetId, uint8_t deviceType,
                              size_t recordSize) {
  ScsiDevice *dev = ScsiDevice_Init(adapter, targetId, deviceType, recordSize);
  // After the merge, super[0] is the level Super() calls, and superLevels records that one level.
  ScsiDevice_MergeMethods(&dev->super[0], dev, kScsiDiskMethods);
  dev->superLevels = 1;
  ScsiDisk *disk = ScsiDisk_From(dev);
  bool present = false;
  // The front end gets the merged flush, so its flushes run DiskFlush.
  if (!Disk_Configure(adapter->deviceList, "scsi", adapter->number, targetId, 0, &disk->frontEnd,
                      dev->methods.flush, dev, &present) ||
      !present) {
    // An owned front end has been pushed on the device-record list, so it is left for its opener
    // to release. Otherwise its strings and the device are freed here.
    if (disk->frontEnd.owner != nullptr) {
      // Pushed on the device-record list: the opener pops it, closes it and
      // frees the device that holds it.
      disk->frontEnd.device = dev;
      return nullptr;
    }
    free(disk->frontEnd.name);
    free(disk->frontEnd.deviceType);
    free(disk->frontEnd.cdFileName);
    free(disk->frontEnd.openedPath);
    free(dev);
    return nullptr;
  }
  disk->frontEnd.device = dev;
  // The device follows the front end's read-only state.
  dev->readOnly = disk->frontEnd.readOnly;
  Disk_GetCapacity(&disk->frontEnd, &disk->capacity, &disk->blockSize);
  // The pages describe the disk as its descriptor does; the BIOS view is
  // what GetGeometry reports.
  uint32_t c = static_cast<uint32_t>(disk->frontEnd.geometry[0]);
  uint32_t h = static_cast<uint32_t>(disk->frontEnd.geometry[1]);
  uint32_t s = static_cast<uint32_t>(disk->frontEnd.geometry[2]);
  // If any descriptor value is zero, all three come from Disk_GetGeometry instead.
  if (c == 0 || h == 0 || s == 0) Disk_GetGeometry(&disk->frontEnd, &c, &h, &s);
  // The page fields are 24, 8 and 16 bits wide.
  c = std::min<uint32_t>(c, 0xFFFFFF);
  h = std::min<uint32_t>(h, 0xFF);
  s = std::min<uint32_t>(s, 0xFFFF);
  // Bits 1, 3 and 4 mark the three pages this file builds.
  dev->supportedPages |= (uint64_t{1} << 1) | (uint64_t{1} << 3) | (uint64_t{1} << 4);
  disk->page01[0] = 0x01;
  // A page length counts the bytes after the two header bytes: 8 - 2 = 6 here, and 24 - 2 = 22
  // (0x16) for pages 3 and 4.
  disk->page01[1] = 0x06;
  disk->page03[0] = 0x03;
  disk->page03[1] = 0x16;
  // Sectors per track go in bytes 10-11 and a fixed 512 bytes per sector in bytes 12-13,
  // independent of blockSize.
  Endian_StoreBE16(disk->page03 + 10, s);
  Endian_StoreBE16(disk->page03 + 12, 512);
  uint8_t *p4 = disk->page04;
  p4[0] = 0x04;
  p4[1] = 0x16;
  auto put24 = [](uint8_t *p, uint32_t v) {
    p[0] = static_cast<uint8_t>(v >> 16);
    p[1] = static_cast<uint8_t>(v >> 8);
    p[2] = static_cast<uint8_t>(v);
  };
  // Cylinders go in bytes 2-4 and heads in byte 5. The same cylinder count fills the 24-bit fields
  // at bytes 6 and 14, and the rotation rate of 7200 goes in bytes 20-21.
  put24(p4 + 2, c);
  p4[5] = static_cast<uint8_t>(h);
  put24(p4 + 6, c);
  put24(p4 + 14, c);
  Endian_StoreBE16(p4 + 20, 7200);
  return dev;
}
