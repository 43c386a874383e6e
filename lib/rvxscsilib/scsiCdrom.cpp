#include "lib/rvxscsilib/scsiCdrom.h"

#include <strings.h>

#include <cstring>

#include "lib/rvxscsilib/cdromEmul.h"
#include "lib/rvxscsilib/log.h"
#include "lib/rvxscsilib/scsiConfig.h"

namespace {

constexpr char kFile[] = "lib/rvxscsilib/scsiCdrom";
#define CDR_LOG(level, ...) Log_Write((level), kLogMaskAll, __LINE__, kFile, __VA_ARGS__)

// The hard disk's table, as it was before the CD-ROM layer went on.
ScsiDeviceMethods &Disk(ScsiDevice *dev) { return dev->super[1]; }
CdromEmulation *Emulation(ScsiDevice *dev) {
  return static_cast<CdromEmulation *>(ScsiDisk_From(dev)->frontEnd.cdrom);
}

bool IsWriteOrFormat(uint8_t op) {
  switch (op) {
    case 0x04: case 0x0A: case 0x2A: case 0x53: case 0x5C: case 0xA1: case 0xAA: case 0xB6:
    case 0xBF:
      return true;
    default:
      return false;
  }
}

// What a raw device passes to the host drive: the read side of MMC.
// Writing and formatting only when the setting allows it; firmware
// download (WRITE BUFFER) and vendor commands never.
bool RawAllowed(uint8_t op) {
  switch (op) {
    case 0x00: case 0x03: case 0x08: case 0x12: case 0x1A: case 0x1B: case 0x1E: case 0x23:
    case 0x25: case 0x28: case 0x2B: case 0x42: case 0x43: case 0x44: case 0x45: case 0x46:
    case 0x47: case 0x48: case 0x4A: case 0x4B: case 0x4E: case 0x51: case 0x52: case 0x5A:
    case 0xA4: case 0xA8: case 0xAC: case 0xAD: case 0xB9: case 0xBA: case 0xBB: case 0xBC:
    case 0xBD: case 0xBE:
      return true;
    default:
      return IsWriteOrFormat(op) && ScsiConfig_GetBool(false, "cdrom.rawAllowWrites");
  }
}

bool CdromIsSupported(ScsiDevice *dev, uint8_t lun, uint8_t op, uint32_t cdbLen) {
  switch (op) {
    case 0x01: case 0x08: case 0x0B: case 0x12: case 0x15: case 0x1A: case 0x1B: case 0x1C:
    case 0x1E: case 0x25: case 0x28: case 0x2B: case 0x2F: case 0x30: case 0x31: case 0x32:
    case 0x33: case 0x34: case 0x35: case 0x36: case 0x3E: case 0x42: case 0x43: case 0x44:
    case 0x45: case 0x46: case 0x47: case 0x48: case 0x49: case 0x4A: case 0x4B: case 0x4E:
    case 0x51: case 0x52: case 0x55: case 0x5A: case 0x5B: case 0x5D: case 0xA3: case 0xA4:
    case 0xA5: case 0xA8: case 0xA9: case 0xAD: case 0xAF: case 0xB0: case 0xB1: case 0xB2:
    case 0xB3: case 0xB8: case 0xB9: case 0xBA: case 0xBB: case 0xBC: case 0xBD: case 0xBE:
      return true;
    default:
      break;
  }
  if (IsWriteOrFormat(op)) return ScsiCdrom_From(dev)->raw;
  if (Disk(dev).isSupported(dev, lun, op, cdbLen)) return true;
  CDR_LOG(4, "SCSI-CDROM%d:%d: Allowing unknown command %s (%#x). --ok", dev->adapter->number,
          dev->targetId, dev->methods.getOpcodeName(dev, op), op);
  return true;
}

int CdromGetModePageLength(ScsiDevice *dev, uint8_t lun, uint8_t page) {
  switch (page & 0x3F) {
    case 0x0D: return 8;
    case 0x0E: return 16;
    case 0x2A: return 20;
    default: return Disk(dev).getModePageLength(dev, lun, page);
  }
}

void CdromModeSensePage(ScsiDevice *dev, ScsiDeviceCcb *entry, uint8_t page, uint8_t *dst) {
  ScsiCdrom *cd = ScsiCdrom_From(dev);
  switch (page) {
    case 0x0D:
      CDR_LOG(4, "SCSI CDROM: Mode Sense Requesting CD-ROM Page.");
      memcpy(dst, cd->page0D, sizeof cd->page0D);
      break;
    case 0x0E:
      CDR_LOG(4, "SCSI CDROM: Mode Sense Requesting CD-ROM Audio Page.");
      memcpy(dst, cd->page0E, sizeof cd->page0E);
      break;
    case 0x2A:
      CDR_LOG(4, "SCSI CDROM: Mode Sense Requesting CD-ROM Capabilities Page.");
      memcpy(dst, cd->page2A, sizeof cd->page2A);
      break;
    default:
      Disk(dev).modeSensePage(dev, entry, page, dst);
  }
}

bool CdromTakesSgList(ScsiDevice *dev, uint8_t op) {
  return !ScsiCdrom_From(dev)->raw && Disk(dev).takesSgList(dev, op);
}

uint8_t CdromGetXferDirection(ScsiDevice *dev, uint8_t op) {
  switch (op) {
    case 0x01: case 0x0B: case 0x1B: case 0x1E: case 0x2B: case 0x2F: case 0x33: case 0x35:
    case 0x36: case 0x45: case 0x47: case 0x48: case 0x49: case 0x4B: case 0x4E: case 0x53:
    case 0x5B: case 0xA1: case 0xA5: case 0xA9: case 0xAF: case 0xB3: case 0xB8: case 0xBA:
    case 0xBB:
      return SCSI_XFER_NONE;
    case 0x08: case 0x1C: case 0x23: case 0x25: case 0x28: case 0x34: case 0x3E: case 0x42: case 0x43:
    case 0x44: case 0x46: case 0x4A: case 0x51: case 0x52: case 0x5C: case 0xA4: case 0xA8:
    case 0xAC: case 0xAD: case 0xB9: case 0xBC: case 0xBD: case 0xBE:
      return SCSI_XFER_IN;
    case 0x2A: case 0x30: case 0x31: case 0x32: case 0x5D: case 0xA3: case 0xB0: case 0xB1:
    case 0xB2: case 0xB6: case 0xBF:
      return SCSI_XFER_OUT;
    default:
      return Disk(dev).getXferDirection(dev, op);
  }
}

const char *CdromGetOpcodeName(ScsiDevice *dev, uint8_t op) {
  switch (op) {
    case 0x1B: return "LOAD/UNLOAD MEDIUM";
    case 0x1E: return "LOCK/UNLOCK DOOR";
    case 0x42: return "READ SUBCHANNEL";
    case 0x43: return "READ TOC";
    case 0x44: return "READ HEADER";
    case 0x45: return "PLAY AUDIO(10)";
    case 0x47: return "PLAY AUDIO MSF";
    case 0x48: return "PLAY AUDIO TRACK";
    case 0x49: return "PLAY AUDIO RELATIVE";
    case 0x4B: return "PAUSE/RESUME";
    case 0x4E: return "STOP PLAY";
    case 0x51: return "READ DISC INFORMATION";
    case 0x53: return "RESERVE TRACK";
    case 0x5B: return "CLOSE SESSION";
    case 0x5C: return "READ BUFFER CAPACITY";
    case 0xB6: return "SET STREAMING";
    case 0xB9: return "READ CD MSF";
    case 0xBD: return "MECHANISM STATUS";
    case 0xBE: return "READ CD";
    case 0xBF: return "SEND DVD STRUCTURE";
    default: return Disk(dev).getOpcodeName(dev, op);
  }
}

bool CdromIsHardDisk(ScsiDevice *) { return false; }
uint8_t CdromGetPnpType(ScsiDevice *) { return 3; }
const char *CdromGetProductName(ScsiDevice *) { return "Ravlen Virtual SCSI CDROM Drive"; }

void CdromInquiry(ScsiDevice *dev, ScsiDeviceCcb *entry) {
  CDR_LOG(4, "SCSI CDROM: %s", dev->methods.getOpcodeName(dev, 0x12));
  uint8_t inq[36];
  if (!ScsiDisk_BuildInquiry(dev, entry, inq)) return;
  if (ScsiDevice_HasLun(dev, entry->lun)) {
    inq[1] |= 0x80;  // removable medium
    memcpy(inq + 16, "Virtual CD-ROM  ", 16);  // space-padded, as SPC asks
  }
  ScsiDevice_Answer(entry, inq, sizeof inq, ScsiDevice_AllocationLength(entry));
}

void CdromCheckCondition(ScsiDevice *dev, const ScsiDeviceCcb *entry, const CdromPacketResult &r) {
  CDR_LOG(4, "SCSI CDROM: CMD %02x FAILED (key %#x asc %#x ascq %#x)", entry->cdb[0], r.key, r.asc,
          r.ascq);
  ScsiDevice_CheckCondition(dev, r.key, r.asc, r.ascq);
}

void PacketNoteDone(int, void *data) { *static_cast<bool *>(data) = true; }

// Runs one packet through the interpreter; the transferred count is what it
// answered, the rest of the buffer is the residual.
void ScsiCdrom_SubmitPacket(ScsiDevice *dev, ScsiDeviceCcb *entry, ScsiCompletionFn done,
                            void *doneData) {
  CdromEmulation *emu = Emulation(dev);
  ScsiCdrom *cd = ScsiCdrom_From(dev);
  CdromPacketResult r{};
  uint32_t length = entry->data != nullptr ? entry->bufLen : 0;
  bool finished = false;
  const uint32_t cdbLen = entry->cdbLen < sizeof entry->cdb ? entry->cdbLen : sizeof entry->cdb;
  CDROM_Packet(emu, entry->cdb, cdbLen, &r, static_cast<uint8_t *>(entry->data), &length,
               entry->xferDir, PacketNoteDone, &finished);
  const uint32_t moved = r.length < entry->bufLen ? r.length : entry->bufLen;
  entry->dataLen = entry->bufLen - moved;
  // Packet done.
  if (cd->raw && entry->cdb[0] == 0x12 && r.key != 0) {
    CDR_LOG(3, "SCSI CDROM: Emulating Inquiry response on raw drive");
    CdromInquiry(dev, entry);
  } else {
    CDROM_TakeDisconnectRequest(emu);
    if (!cd->raw && r.key != 0 && entry->cdb[0] == 0x5A) {
      CDR_LOG(4, "SCSI CDROM: MODE SENSE10 (key %#x asc %#x ascq %#x)", r.key, r.asc, r.ascq);
      Disk(dev).dispatchCdb(dev, entry, done, doneData);
      return;
    }
    if (r.key != 0) {
      CdromCheckCondition(dev, entry, r);
    } else {
      CDR_LOG(3, "SCSI CDROM: CMD SUCCESFUL");
    }
  }
  if (done) done(entry, doneData);
}

// MODE SELECT(6) is taken and ignored; MODE SENSE(6) is the interpreter's
// with the 4-byte header. True when the command was handed to the disk.
bool ScsiCdrom_ModeSense6(ScsiDevice *dev, ScsiDeviceCcb *entry, ScsiCompletionFn done,
                          void *doneData) {
  const uint8_t *c = entry->cdb;
  if (c[0] == 0x15) {
    CDR_LOG(4, "SCSI CDROM: Mode Select(6) Ignored Packet 0x%X 0x%X 0x%X 0x%X 0x%X 0x%X", c[0],
            c[1], c[2], c[3], c[4], c[5]);
    return false;
  }
  CDR_LOG(3, "SCSI CDROM: Mode Sense(6) (Almost) Completely Emulated.");
  CdromPacketResult r{};
  CDROM_ModeSensePage(Emulation(dev), 6, c, &r, static_cast<uint8_t *>(entry->data),
                      entry->data != nullptr ? entry->bufLen : 0);
  CDROM_TakeDisconnectRequest(Emulation(dev));
  if (r.key != 0) {
    // The device base class answers from the stored pages.
    CDR_LOG(4, "SCSI CDROM: MODE SENSE (key %#x asc %#x ascq %#x).", r.key, r.asc, r.ascq);
    Disk(dev).dispatchCdb(dev, entry, done, doneData);
    return true;
  }
  entry->dataLen = entry->bufLen - (r.length < entry->bufLen ? r.length : entry->bufLen);
  CDR_LOG(3, "SCSI CDROM: CMD SUCCESFUL");
  return false;
}

// A read needs a medium and a range inside it, checked before any I/O
// against the medium's size as it is now.
bool CdromPrepareRead(ScsiDevice *dev) {
  ScsiDisk *disk = ScsiDisk_From(dev);
  CdromEmulation *emu = Emulation(dev);
  CdromPacketResult r{};
  if (!emu->backend.connected || CDROM_SetSense(&emu->backend, &r) == CDROM_MEDIUM_NONE) {
    if (r.key == 0) Cdrom_SetResult(&r, 2, 0x3A, 0);
    ScsiDevice_CheckCondition(dev, r.key, r.asc, r.ascq);
    return false;
  }
  uint64_t blocks = 0;
  CDROM_GetCapacity(emu, &blocks);
  disk->capacity = blocks;
  disk->blockSize = kCdromBlockSize;
  return true;
}

void CdromDispatchCdb(ScsiDevice *dev, ScsiDeviceCcb *entry, ScsiCompletionFn done,
                      void *doneData) {
  const uint8_t *c = entry->cdb;
  if (!ScsiDevice_HasLun(dev, entry->lun)) {
    Disk(dev).dispatchCdb(dev, entry, done, doneData);
    return;
  }
  CDR_LOG(4, "SCSI CDROM: CMD: %02x %02x %02x %02x %02x %02x %02x %02x %02x %02x %02x %02x", c[0],
          c[1], c[2], c[3], c[4], c[5], c[6], c[7], c[8], c[9], c[10], c[11]);
  // The sense of a failed command is the device's, in either mode.
  if (c[0] == 0x03) {
    Disk(dev).dispatchCdb(dev, entry, done, doneData);
    return;
  }
  if (ScsiCdrom_From(dev)->raw) {
    if (!RawAllowed(c[0])) {
      ScsiDevice_CheckCondition(dev, SCSI_SENSE_ILLEGAL_REQUEST, SCSI_ASC_INVALID_OPCODE, 0);
      if (done) done(entry, doneData);
      return;
    }
    ScsiCdrom_SubmitPacket(dev, entry, done, doneData);
    return;
  }
  switch (c[0]) {
    case 0x08: case 0x28: case 0xA8:
      if (!CdromPrepareRead(dev)) break;
      Disk(dev).dispatchCdb(dev, entry, done, doneData);
      return;
    case 0x12:
      CdromInquiry(dev, entry);
      break;
    case 0x15: case 0x1A:
      if (ScsiCdrom_ModeSense6(dev, entry, done, doneData)) return;
      break;
    default:
      ScsiCdrom_SubmitPacket(dev, entry, done, doneData);
      return;
  }
  if (done) done(entry, doneData);
}

constexpr ScsiDeviceMethods MakeCdromMethods() {
  ScsiDeviceMethods m{};
  m.isSupported = CdromIsSupported;
  m.dispatchCdb = CdromDispatchCdb;
  m.getModePageLength = CdromGetModePageLength;
  m.modeSensePage = CdromModeSensePage;
  m.takesSgList = CdromTakesSgList;
  m.getXferDirection = CdromGetXferDirection;
  m.getOpcodeName = CdromGetOpcodeName;
  m.isHardDisk = CdromIsHardDisk;
  m.getPnpType = CdromGetPnpType;
  m.getProductName = CdromGetProductName;
  return m;
}

}  // namespace

const ScsiDeviceMethods kScsiCdromMethods = MakeCdromMethods();

void ScsiCdrom_SetRawMode(DiskFrontEnd *record, const char *deviceType) {
  if (record->device == nullptr) return;
  ScsiCdrom_From(record->device)->raw =
      deviceType != nullptr && strcasecmp(deviceType, "cdrom-raw") == 0;
}

ScsiDevice *ScsiCdrom_Create(ScsiAdapter *adapter, uint8_t targetId) {
  ScsiDevice *dev = ScsiDisk_CreateEx(adapter, targetId, 5, sizeof(ScsiCdrom));
  if (dev == nullptr) return nullptr;
  ScsiCdrom *cd = ScsiCdrom_From(dev);
  ScsiDisk *disk = &cd->disk;
  dev->supportedPages = (uint64_t{1} << 0x01) | (uint64_t{1} << 0x02) | (uint64_t{1} << 0x09) |
                        (uint64_t{1} << 0x0A) | (uint64_t{1} << 0x0D) | (uint64_t{1} << 0x0E) |
                        (uint64_t{1} << 0x2A);
  disk->page01[3] = 1;  // read retry count
  disk->blockSize = kCdromBlockSize;
  disk->frontEnd.connectNotify = ScsiCdrom_SetRawMode;
  int32_t mvt = ScsiConfig_GetLong(0, "cdrom.minVirtualTime");
  disk->frontEnd.minVirtualTime = mvt > 0 ? mvt : 0;
  static constexpr uint8_t k0D[8] = {0x0D, 6, 0, 0, 0, 60, 0, 75};
  static constexpr uint8_t k0E[16] = {0x0E, 14, 0x04, 0, 0, 0x80, 0, 75, 1, 0xFF, 2, 0xFF, 4, 0,
                                      8, 0};
  static constexpr uint8_t k2A[20] = {0x2A, 18, 0, 0, 0x71, 0x43, 0x29, 0, 0, 176,
                                      0, 2, 0, 8, 0, 176, 0, 0, 0, 0};
  memcpy(cd->page0D, k0D, sizeof k0D);
  memcpy(cd->page0E, k0E, sizeof k0E);
  memcpy(cd->page2A, k2A, sizeof k2A);
  ScsiDevice_MergeMethods(&dev->super[1], dev, kScsiCdromMethods);
  dev->superLevels = 2;
  return dev;
}
