/*
 * Puts a CD-ROM personality on top of the emulated hard disk. ScsiCdrom_Create builds a disk
 * device, stores three CD mode pages and merges a method table whose entries handle CD opcodes and
 * fall back to the disk's saved table (super[1]) for everything else. CdromDispatchCdb routes each
 * command. REQUEST SENSE and commands for an absent LUN go to the disk. In raw mode, only an
 * allow-list reaches the CD interpreter through ScsiCdrom_SubmitPacket. Otherwise, reads are
 * checked against the medium and passed to the disk, INQUIRY and MODE SENSE(6) are built here, and
 * the rest goes to the interpreter. Raw mode is set on each connect from the device type string.
 */
#include "lib/rvxscsilib/scsiCdrom.h"

#include <strings.h>

#include <cstring>

#include "lib/rvxscsilib/cdromEmul.h"
#include "lib/log/log.h"
#include "lib/config/scsiConfig.h"
#include "lib/rvxscsilib/scsiOpcodes.h"

namespace {

constexpr char kFile[] = "lib/rvxscsilib/scsiCdrom";
#define CDR_LOG(level, ...) Log_Write((level), kLogMaskAll, __LINE__, kFile, __VA_ARGS__)

// The hard disk's table, as it was before the CD-ROM layer went on.
ScsiDeviceMethods &Disk(ScsiDevice *dev) { return dev->super[1]; }
// The front end holds the interpreter state untyped; this cast reads it as a CdromEmulation.
CdromEmulation *Emulation(ScsiDevice *dev) {
  return static_cast<CdromEmulation *>(ScsiDisk_From(dev)->frontEnd.cdrom);
}

// These opcodes are grouped so that RawAllowed and CdromIsSupported treat them alike: raw devices
// may use them, other devices may not.
bool IsWriteOrFormat(uint8_t op) {
  switch (op) {
    case SCSI_OP_FORMAT_UNIT: case SCSI_OP_WRITE_6: case SCSI_OP_WRITE_10:
    case SCSI_OP_RESERVE_TRACK: case SCSI_OP_READ_BUFFER_CAPACITY: case SCSI_OP_BLANK:
    case SCSI_OP_WRITE_12: case SCSI_OP_SET_STREAMING: case SCSI_OP_SEND_DISC_STRUCTURE:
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
    case SCSI_OP_TEST_UNIT_READY: case SCSI_OP_REQUEST_SENSE: case SCSI_OP_READ_6:
    case SCSI_OP_INQUIRY: case SCSI_OP_MODE_SENSE_6: case SCSI_OP_START_STOP_UNIT:
    case SCSI_OP_PREVENT_ALLOW_MEDIUM_REMOVAL: case SCSI_OP_READ_FORMAT_CAPACITIES:
    case SCSI_OP_READ_CAPACITY_10: case SCSI_OP_READ_10: case SCSI_OP_SEEK_10:
    case SCSI_OP_READ_SUB_CHANNEL: case SCSI_OP_READ_TOC_PMA_ATIP: case SCSI_OP_READ_HEADER:
    case SCSI_OP_PLAY_AUDIO_10: case SCSI_OP_GET_CONFIGURATION: case SCSI_OP_PLAY_AUDIO_MSF:
    case SCSI_OP_PLAY_AUDIO_TRACK_INDEX: case SCSI_OP_GET_EVENT_STATUS_NOTIFICATION:
    case SCSI_OP_PAUSE_RESUME: case SCSI_OP_STOP_PLAY_SCAN: case SCSI_OP_READ_DISC_INFORMATION:
    case SCSI_OP_READ_TRACK_INFORMATION: case SCSI_OP_MODE_SENSE_10: case SCSI_OP_REPORT_KEY:
    case SCSI_OP_READ_12: case SCSI_OP_GET_PERFORMANCE: case SCSI_OP_READ_DISC_STRUCTURE:
    case SCSI_OP_READ_CD_MSF: case SCSI_OP_SCAN: case SCSI_OP_SET_CD_SPEED: case SCSI_OP_PLAY_CD:
    case SCSI_OP_MECHANISM_STATUS: case SCSI_OP_READ_CD:
      return true;
    default:
      // The setting is read on every call, so a change applies from the next command. Its default
      // is false.
      return IsWriteOrFormat(op) && ScsiConfig_GetBool(false, "cdrom.rawAllowWrites");
  }
}

// Listed opcodes are always supported. Grouped write and format opcodes are supported only in raw
// mode. Everything else is asked of the disk and then allowed anyway, so false comes back only for
// those write and format opcodes on a non-raw device.
bool CdromIsSupported(ScsiDevice *dev, uint8_t lun, uint8_t op, uint32_t cdbLen) {
  switch (op) {
    case SCSI_OP_REZERO_UNIT: case SCSI_OP_READ_6: case SCSI_OP_SEEK_6: case SCSI_OP_INQUIRY:
    case SCSI_OP_MODE_SELECT_6: case SCSI_OP_MODE_SENSE_6: case SCSI_OP_START_STOP_UNIT:
    case SCSI_OP_RECEIVE_DIAGNOSTIC_RESULTS: case SCSI_OP_PREVENT_ALLOW_MEDIUM_REMOVAL:
    case SCSI_OP_READ_CAPACITY_10: case SCSI_OP_READ_10: case SCSI_OP_SEEK_10:
    case SCSI_OP_VERIFY_10: case SCSI_OP_SEARCH_DATA_HIGH_10: case SCSI_OP_SEARCH_DATA_EQUAL_10:
    case SCSI_OP_SEARCH_DATA_LOW_10: case SCSI_OP_SET_LIMITS_10: case SCSI_OP_PRE_FETCH_10:
    case SCSI_OP_SYNCHRONIZE_CACHE_10: case SCSI_OP_LOCK_UNLOCK_CACHE_10: case SCSI_OP_READ_LONG_10:
    case SCSI_OP_READ_SUB_CHANNEL: case SCSI_OP_READ_TOC_PMA_ATIP: case SCSI_OP_READ_HEADER:
    case SCSI_OP_PLAY_AUDIO_10: case SCSI_OP_GET_CONFIGURATION: case SCSI_OP_PLAY_AUDIO_MSF:
    case SCSI_OP_PLAY_AUDIO_TRACK_INDEX: case SCSI_OP_PLAY_TRACK_RELATIVE_10:
    case SCSI_OP_GET_EVENT_STATUS_NOTIFICATION: case SCSI_OP_PAUSE_RESUME:
    case SCSI_OP_STOP_PLAY_SCAN: case SCSI_OP_READ_DISC_INFORMATION:
    case SCSI_OP_READ_TRACK_INFORMATION: case SCSI_OP_MODE_SELECT_10: case SCSI_OP_MODE_SENSE_10:
    case SCSI_OP_CLOSE_TRACK_SESSION: case SCSI_OP_SEND_CUE_SHEET: case SCSI_OP_SEND_KEY:
    case SCSI_OP_REPORT_KEY: case SCSI_OP_PLAY_AUDIO_12: case SCSI_OP_READ_12:
    case SCSI_OP_PLAY_TRACK_RELATIVE_12: case SCSI_OP_READ_DISC_STRUCTURE: case SCSI_OP_VERIFY_12:
    case SCSI_OP_SEARCH_DATA_HIGH_12: case SCSI_OP_SEARCH_DATA_EQUAL_12:
    case SCSI_OP_SEARCH_DATA_LOW_12: case SCSI_OP_SET_LIMITS_12: case SCSI_OP_READ_ELEMENT_STATUS:
    case SCSI_OP_READ_CD_MSF: case SCSI_OP_SCAN: case SCSI_OP_SET_CD_SPEED: case SCSI_OP_PLAY_CD:
    case SCSI_OP_MECHANISM_STATUS: case SCSI_OP_READ_CD:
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
  // Masking with 0x3F drops the page-control bits. The three lengths match the stored arrays
  // below: 8, 16 and 20 bytes.
  switch (page & 0x3F) {
    case SCSI_PAGE_CD_DEVICE_PARAMETERS: return 8;
    case SCSI_PAGE_CD_AUDIO_CONTROL: return 16;
    case SCSI_PAGE_CD_CAPABILITIES: return 20;
    default: return Disk(dev).getModePageLength(dev, lun, page);
  }
}

void CdromModeSensePage(ScsiDevice *dev, ScsiDeviceCcb *entry, uint8_t page, uint8_t *dst) {
  ScsiCdrom *cd = ScsiCdrom_From(dev);
  // Copies the whole stored page, its two header bytes included. Any other page code is left to
  // the disk.
  switch (page) {
    case SCSI_PAGE_CD_DEVICE_PARAMETERS:
      CDR_LOG(4, "SCSI CDROM: Mode Sense Requesting CD-ROM Page.");
      memcpy(dst, cd->page0D, sizeof cd->page0D);
      break;
    case SCSI_PAGE_CD_AUDIO_CONTROL:
      CDR_LOG(4, "SCSI CDROM: Mode Sense Requesting CD-ROM Audio Page.");
      memcpy(dst, cd->page0E, sizeof cd->page0E);
      break;
    case SCSI_PAGE_CD_CAPABILITIES:
      CDR_LOG(4, "SCSI CDROM: Mode Sense Requesting CD-ROM Capabilities Page.");
      memcpy(dst, cd->page2A, sizeof cd->page2A);
      break;
    default:
      Disk(dev).modeSensePage(dev, entry, page, dst);
  }
}

bool CdromTakesSgList(ScsiDevice *dev, uint8_t op) {
  // Raw mode always answers false; otherwise the disk decides.
  return !ScsiCdrom_From(dev)->raw && Disk(dev).takesSgList(dev, op);
}

uint8_t CdromGetXferDirection(ScsiDevice *dev, uint8_t op) {
  // Opcodes not listed here, such as WRITE(6), WRITE(12) and FORMAT UNIT, take the disk's
  // direction.
  switch (op) {
    case SCSI_OP_REZERO_UNIT: case SCSI_OP_SEEK_6: case SCSI_OP_START_STOP_UNIT:
    case SCSI_OP_PREVENT_ALLOW_MEDIUM_REMOVAL: case SCSI_OP_SEEK_10: case SCSI_OP_VERIFY_10:
    case SCSI_OP_SET_LIMITS_10: case SCSI_OP_SYNCHRONIZE_CACHE_10:
    case SCSI_OP_LOCK_UNLOCK_CACHE_10: case SCSI_OP_PLAY_AUDIO_10: case SCSI_OP_PLAY_AUDIO_MSF:
    case SCSI_OP_PLAY_AUDIO_TRACK_INDEX: case SCSI_OP_PLAY_TRACK_RELATIVE_10:
    case SCSI_OP_PAUSE_RESUME: case SCSI_OP_STOP_PLAY_SCAN: case SCSI_OP_RESERVE_TRACK:
    case SCSI_OP_CLOSE_TRACK_SESSION: case SCSI_OP_BLANK: case SCSI_OP_PLAY_AUDIO_12:
    case SCSI_OP_PLAY_TRACK_RELATIVE_12: case SCSI_OP_VERIFY_12: case SCSI_OP_SET_LIMITS_12:
    case SCSI_OP_READ_ELEMENT_STATUS: case SCSI_OP_SCAN: case SCSI_OP_SET_CD_SPEED:
      return SCSI_XFER_NONE;
    case SCSI_OP_READ_6: case SCSI_OP_RECEIVE_DIAGNOSTIC_RESULTS:
    case SCSI_OP_READ_FORMAT_CAPACITIES: case SCSI_OP_READ_CAPACITY_10: case SCSI_OP_READ_10:
    case SCSI_OP_PRE_FETCH_10: case SCSI_OP_READ_LONG_10: case SCSI_OP_READ_SUB_CHANNEL:
    case SCSI_OP_READ_TOC_PMA_ATIP: case SCSI_OP_READ_HEADER: case SCSI_OP_GET_CONFIGURATION:
    case SCSI_OP_GET_EVENT_STATUS_NOTIFICATION: case SCSI_OP_READ_DISC_INFORMATION:
    case SCSI_OP_READ_TRACK_INFORMATION: case SCSI_OP_READ_BUFFER_CAPACITY: case SCSI_OP_REPORT_KEY:
    case SCSI_OP_READ_12: case SCSI_OP_GET_PERFORMANCE: case SCSI_OP_READ_DISC_STRUCTURE:
    case SCSI_OP_READ_CD_MSF: case SCSI_OP_PLAY_CD: case SCSI_OP_MECHANISM_STATUS:
    case SCSI_OP_READ_CD:
      return SCSI_XFER_IN;
    case SCSI_OP_WRITE_10: case SCSI_OP_SEARCH_DATA_HIGH_10: case SCSI_OP_SEARCH_DATA_EQUAL_10:
    case SCSI_OP_SEARCH_DATA_LOW_10: case SCSI_OP_SEND_CUE_SHEET: case SCSI_OP_SEND_KEY:
    case SCSI_OP_SEARCH_DATA_HIGH_12: case SCSI_OP_SEARCH_DATA_EQUAL_12:
    case SCSI_OP_SEARCH_DATA_LOW_12: case SCSI_OP_SET_STREAMING: case SCSI_OP_SEND_DISC_STRUCTURE:
      return SCSI_XFER_OUT;
    default:
      return Disk(dev).getXferDirection(dev, op);
  }
}

const char *CdromGetOpcodeName(ScsiDevice *dev, uint8_t op) {
  // These names appear only in log lines; any other opcode takes the disk's name.
  switch (op) {
    case SCSI_OP_START_STOP_UNIT: return "LOAD/UNLOAD MEDIUM";
    case SCSI_OP_PREVENT_ALLOW_MEDIUM_REMOVAL: return "LOCK/UNLOCK DOOR";
    case SCSI_OP_READ_SUB_CHANNEL: return "READ SUBCHANNEL";
    case SCSI_OP_READ_TOC_PMA_ATIP: return "READ TOC";
    case SCSI_OP_READ_HEADER: return "READ HEADER";
    case SCSI_OP_PLAY_AUDIO_10: return "PLAY AUDIO(10)";
    case SCSI_OP_PLAY_AUDIO_MSF: return "PLAY AUDIO MSF";
    case SCSI_OP_PLAY_AUDIO_TRACK_INDEX: return "PLAY AUDIO TRACK";
    case SCSI_OP_PLAY_TRACK_RELATIVE_10: return "PLAY AUDIO RELATIVE";
    case SCSI_OP_PAUSE_RESUME: return "PAUSE/RESUME";
    case SCSI_OP_STOP_PLAY_SCAN: return "STOP PLAY";
    case SCSI_OP_READ_DISC_INFORMATION: return "READ DISC INFORMATION";
    case SCSI_OP_RESERVE_TRACK: return "RESERVE TRACK";
    case SCSI_OP_CLOSE_TRACK_SESSION: return "CLOSE SESSION";
    case SCSI_OP_READ_BUFFER_CAPACITY: return "READ BUFFER CAPACITY";
    case SCSI_OP_SET_STREAMING: return "SET STREAMING";
    case SCSI_OP_READ_CD_MSF: return "READ CD MSF";
    case SCSI_OP_MECHANISM_STATUS: return "MECHANISM STATUS";
    case SCSI_OP_READ_CD: return "READ CD";
    case SCSI_OP_SEND_DISC_STRUCTURE: return "SEND DVD STRUCTURE";
    default: return Disk(dev).getOpcodeName(dev, op);
  }
}

// These three override the disk's identity answers, so the device does not report itself as a hard
// disk.
bool CdromIsHardDisk(ScsiDevice *) { return false; }
uint8_t CdromGetPnpType(ScsiDevice *) { return 3; }
const char *CdromGetProductName(ScsiDevice *) { return "Ravlen Virtual SCSI CDROM Drive"; }

void CdromInquiry(ScsiDevice *dev, ScsiDeviceCcb *entry) {
  CDR_LOG(4, "SCSI CDROM: %s", dev->methods.getOpcodeName(dev, 0x12));
  uint8_t inq[36];
  // The disk builds the standard 36-byte response. When the builder returns false, nothing more is
  // done here.
  if (!ScsiDisk_BuildInquiry(dev, entry, inq)) return;
  if (ScsiDevice_HasLun(dev, entry->lun)) {
    // The CD changes apply only to a present LUN: bit 7 of byte 1 is set, and bytes 16..31 (the
    // product identification) are replaced.
    inq[1] |= 0x80;  // removable medium
    memcpy(inq + 16, "Virtual CD-ROM  ", 16);  // space-padded, as SPC asks
  }
  // The answer is cut to the CDB's allocation length.
  ScsiDevice_Answer(entry, inq, sizeof inq, ScsiDevice_AllocationLength(entry));
}

void CdromCheckCondition(ScsiDevice *dev, const ScsiDeviceCcb *entry, const CdromPacketResult &r) {
  CDR_LOG(4, "SCSI CDROM: CMD %02x FAILED (key %#x asc %#x ascq %#x)", entry->cdb[0], r.key, r.asc,
          r.ascq);
  ScsiDevice_CheckCondition(dev, r.key, r.asc, r.ascq);
}

// Completion hook for CDROM_Packet: it sets the bool its data argument points at.
void PacketNoteDone(int, void *data) { *static_cast<bool *>(data) = true; }

// Runs one packet through the interpreter; the transferred count is what it
// answered, the rest of the buffer is the residual.
void ScsiCdrom_SubmitPacket(ScsiDevice *dev, ScsiDeviceCcb *entry, ScsiCompletionFn done,
                            void *doneData) {
  CdromEmulation *emu = Emulation(dev);
  ScsiCdrom *cd = ScsiCdrom_From(dev);
  CdromPacketResult r{};
  // With no buffer, the interpreter is offered zero bytes.
  uint32_t length = entry->data != nullptr ? entry->bufLen : 0;
  bool finished = false;
  // cdbLen is clamped to the stored CDB array, so the interpreter never reads past it.
  const uint32_t cdbLen = entry->cdbLen < sizeof entry->cdb ? entry->cdbLen : sizeof entry->cdb;
  CDROM_Packet(emu, entry->cdb, cdbLen, &r, static_cast<uint8_t *>(entry->data), &length,
               entry->xferDir, PacketNoteDone, &finished);
  // For example, with a 2048-byte buffer: a 36-byte answer leaves a residual of 2012, while a
  // 4096-byte answer is capped at 2048 and leaves 0.
  const uint32_t moved = r.length < entry->bufLen ? r.length : entry->bufLen;
  entry->dataLen = entry->bufLen - moved;
  // Packet done.
  if (cd->raw && entry->cdb[0] == 0x12 && r.key != 0) {
    CDR_LOG(3, "SCSI CDROM: Emulating Inquiry response on raw drive");
    CdromInquiry(dev, entry);
  } else {
    CDROM_TakeDisconnectRequest(emu);
    // When a non-raw MODE SENSE(10) fails in the interpreter, the disk answers from its stored
    // pages. done goes to the disk, so it must not be called here as well.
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
  // The MODE SELECT(6) data is dropped and no sense is set; returning false lets the caller
  // complete the command.
  if (c[0] == 0x15) {
    CDR_LOG(4, "SCSI CDROM: Mode Select(6) Ignored Packet 0x%X 0x%X 0x%X 0x%X 0x%X 0x%X", c[0],
            c[1], c[2], c[3], c[4], c[5]);
    return false;
  }
  CDR_LOG(3, "SCSI CDROM: Mode Sense(6) (Almost) Completely Emulated.");
  CdromPacketResult r{};
  // With no buffer, the interpreter is offered zero bytes.
  CDROM_ModeSensePage(Emulation(dev), 6, c, &r, static_cast<uint8_t *>(entry->data),
                      entry->data != nullptr ? entry->bufLen : 0);
  CDROM_TakeDisconnectRequest(Emulation(dev));
  if (r.key != 0) {
    // The device base class answers from the stored pages.
    CDR_LOG(4, "SCSI CDROM: MODE SENSE (key %#x asc %#x ascq %#x).", r.key, r.asc, r.ascq);
    // Returning true tells CdromDispatchCdb that done belongs to the disk now.
    Disk(dev).dispatchCdb(dev, entry, done, doneData);
    return true;
  }
  // Same residual rule as ScsiCdrom_SubmitPacket: the buffer length less the answered bytes, never
  // below zero.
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
  // When no backend is connected, SetSense is never called and r stays zero. The fallback then
  // supplies NOT READY with ASC 0x3A (medium not present).
  if (!emu->backend.connected || CDROM_SetSense(&emu->backend, &r) == CDROM_MEDIUM_NONE) {
    if (r.key == 0) Cdrom_SetResult(&r, 2, 0x3A, 0);
    ScsiDevice_CheckCondition(dev, r.key, r.asc, r.ascq);
    return false;
  }
  uint64_t blocks = 0;
  // Capacity and block size are refreshed on every read, so the disk checks the range against the
  // medium that is loaded now.
  CDROM_GetCapacity(emu, &blocks);
  disk->capacity = blocks;
  disk->blockSize = kCdromBlockSize;
  return true;
}

void CdromDispatchCdb(ScsiDevice *dev, ScsiDeviceCcb *entry, ScsiCompletionFn done,
                      void *doneData) {
  const uint8_t *c = entry->cdb;
  // An absent LUN is answered by the disk's own handling.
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
    // A refused raw command ends with ILLEGAL REQUEST / invalid opcode sense and completes at
    // once.
    if (!RawAllowed(c[0])) {
      ScsiDevice_CheckCondition(dev, SCSI_SENSE_ILLEGAL_REQUEST, SCSI_ASC_INVALID_OPCODE, 0);
      if (done) done(entry, doneData);
      return;
    }
    ScsiCdrom_SubmitPacket(dev, entry, done, doneData);
    return;
  }
  switch (c[0]) {
    case SCSI_OP_READ_6: case SCSI_OP_READ_10: case SCSI_OP_READ_12:
      // On failure, CdromPrepareRead has already set the sense, so the command just completes.
      if (!CdromPrepareRead(dev)) break;
      Disk(dev).dispatchCdb(dev, entry, done, doneData);
      return;
    case SCSI_OP_INQUIRY:
      CdromInquiry(dev, entry);
      break;
    case SCSI_OP_MODE_SELECT_6: case SCSI_OP_MODE_SENSE_6:
      if (ScsiCdrom_ModeSense6(dev, entry, done, doneData)) return;
      break;
    default:
      ScsiCdrom_SubmitPacket(dev, entry, done, doneData);
      return;
  }
  // Paths that break out of the switch complete here synchronously. Paths that returned handed
  // done to the disk or to the interpreter.
  if (done) done(entry, doneData);
}

// Only these ten entries are set; the rest stay zero.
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

// Raw mode is on only when the type equals "cdrom-raw", ignoring case. A null or any other type
// turns it off; a record without a device is left alone.
void ScsiCdrom_SetRawMode(DiskFrontEnd *record, const char *deviceType) {
  if (record->device == nullptr) return;
  ScsiCdrom_From(record->device)->raw =
      deviceType != nullptr && strcasecmp(deviceType, "cdrom-raw") == 0;
}

ScsiDevice *ScsiCdrom_Create(ScsiAdapter *adapter, uint8_t targetId) {
  // Asking for sizeof(ScsiCdrom) keeps the CD fields in the same allocation as the disk. A failed
  // creation gives nullptr.
  ScsiDevice *dev = ScsiDisk_CreateEx(adapter, targetId, 5, sizeof(ScsiCdrom));
  if (dev == nullptr) return nullptr;
  ScsiCdrom *cd = ScsiCdrom_From(dev);
  ScsiDisk *disk = &cd->disk;
  // One bit per supported mode page code: 0x01, 0x02, 0x09, 0x0A, 0x0D, 0x0E and 0x2A.
  dev->supportedPages = (uint64_t{1} << 0x01) | (uint64_t{1} << 0x02) | (uint64_t{1} << 0x09) |
                        (uint64_t{1} << 0x0A) | (uint64_t{1} << 0x0D) | (uint64_t{1} << 0x0E) |
                        (uint64_t{1} << 0x2A);
  disk->page01[3] = 1;  // read retry count
  disk->blockSize = kCdromBlockSize;
  disk->frontEnd.connectNotify = ScsiCdrom_SetRawMode;
  int32_t mvt = ScsiConfig_GetLong(0, "cdrom.minVirtualTime");
  // A zero or negative setting becomes 0.
  disk->frontEnd.minVirtualTime = mvt > 0 ? mvt : 0;
  // In each page, byte 0 is the page code and byte 1 is its size minus 2: 8 gives 6, 16 gives 14
  // and 20 gives 18.
  static constexpr uint8_t k0D[8] = {0x0D, 6, 0, 0, 0, 60, 0, 75};
  static constexpr uint8_t k0E[16] = {0x0E, 14, 0x04, 0, 0, 0x80, 0, 75, 1, 0xFF, 2, 0xFF, 4, 0,
                                      8, 0};
  static constexpr uint8_t k2A[20] = {0x2A, 18, 0, 0, 0x71, 0x43, 0x29, 0, 0, 176,
                                      0, 2, 0, 8, 0, 176, 0, 0, 0, 0};
  memcpy(cd->page0D, k0D, sizeof k0D);
  memcpy(cd->page0E, k0E, sizeof k0E);
  memcpy(cd->page2A, k2A, sizeof k2A);
  // The disk's table is saved into super[1] before the CD entries go on. That is the table Disk()
  // falls back to, and superLevels becomes 2.
  ScsiDevice_MergeMethods(&dev->super[1], dev, kScsiCdromMethods);
  dev->superLevels = 2;
  return dev;
}
