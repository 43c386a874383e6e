/*
 * Implements the base emulated SCSI target that the hard disk and CD-ROM classes build on.
 * EnqueueActive copies an initiator CCB into the device's 9-entry ring. Dispatch takes the head
 * entry, rejects opcodes the class's isSupported refuses, and wraps accepted ones in a
 * ScsiWorkCcb. PrepareTransfer swaps the scatter-gather list for one plain buffer, then the
 * class's dispatchCdb runs the command and calls CompleteCcb. CompleteCcb scatters input data
 * back, restores the original fields and posts the residual. Results travel through the shared
 * sense array and checkCondition flag: CheckCondition fills them, and REQUEST SENSE reads them
 * before the next dispatch clears them.
 */
#include "lib/rvxscsilib/scsiDevice.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "lib/log/log.h"
#include "lib/config/scsiConfig.h"
#include "lib/rvxscsilib/scsiOpcodes.h"
#include "os/byteOrder.h"

namespace {

constexpr char kFile[] = "lib/rvxscsilib/scsiDevice";

// Every log line carries the source line and this file's name, with the mask that enables all
// categories.
#define SCSI_LOG(level, ...) Log_Write((level), kLogMaskAll, __LINE__, kFile, __VA_ARGS__)

// Used only for log lines: a device with no adapter reports adapter -1.
int ScsiDevAdapterNo(const ScsiDevice *dev) { return dev->adapter ? dev->adapter->number : -1; }

struct ScsiOpcodeName {
  uint8_t opcode;
  const char *name;
};

// BaseGetOpcodeName searches this table in order, so the first entry with a matching opcode gives
// the name; several opcodes share one name.
constexpr ScsiOpcodeName kBaseOpcodeNames[] = {
    {0x00, "TEST UNIT READY"}, {0x01, "REWIND/REZERO UNIT"}, {0x03, "REQUEST SENSE"},
    {0x04, "FORMAT UNIT"}, {0x05, "READ BLOCK LIMITS"}, {0x07, "REASSIGN BLOCKS"},
    {0x08, "READ(6)"}, {0x0A, "WRITE(6)"}, {0x0B, "SEEK(6)"}, {0x0F, "READ REVERSE"},
    {0x10, "SYNCHRONIZE BUFFER/WRITE FILEMARKS"}, {0x12, "INQUIRY"}, {0x15, "MODE SELECT(6)"},
    {0x16, "RESERVE(6)"}, {0x17, "RELEASE(6)"}, {0x18, "COPY"}, {0x1A, "MODE SENSE(6)"},
    {0x1C, "RECEIVE DIAGNOSTIC RESULTS"}, {0x1D, "SEND DIAGNOSTIC"},
    {0x1E, "PREVENT/ALLOW MEDIUM REMOVAL"}, {0x25, "READ CAPACITY"}, {0x28, "READ(10)"},
    {0x2A, "WRITE(10)"}, {0x2B, "SEEK(10)"}, {0x2E, "WRITE VERIFY"}, {0x2F, "VERIFY"},
    {0x30, "SEARCH HIGH"}, {0x31, "SEARCH EQUAL"}, {0x32, "SEARCH LOW"}, {0x33, "SET LIMITS"},
    {0x35, "SYNC CACHE"}, {0x36, "LOCK/UNLOCK CACHE"}, {0x37, "READ DEFECT DATA"},
    {0x39, "COMPARE"}, {0x3A, "COPY AND VERIFY"}, {0x3B, "WRITE BUFFER"}, {0x3C, "READ BUFFER"},
    {0x3E, "READ LONG"}, {0x3F, "WRITE LONG"}, {0x40, "CHANGE DEFINITION"}, {0x41, "WRITE SAME"},
    {0x4C, "LOG SELECT"}, {0x4D, "LOG SENSE"}, {0x55, "MODE SELECT(10)"}, {0x56, "RESERVE(10)"},
    {0x57, "RELEASE(10)"}, {0x5A, "MODE SENSE(10)"}, {0x5E, "PERSISTENT RESERVE IN"},
    {0x5F, "PERSISTENT RESERVE OUT"}, {0xA0, "REPORT LUNS"}, {0xA5, "MOVE MEDIUM"},
    {0xA7, "MOVE MEDIUM"}, {0xA6, "EXCHANGE MEDIUM"}, {0xB4, "READ ELEMENT STATUS"},
    {0xB8, "READ ELEMENT STATUS"}, {0xB5, "REQUEST VOLUME ELEMENT ADDR"},
    {0xB6, "SEND VOLUME TAG"},
};

// One text per thread: the name is meant for log lines, and a shared buffer
// rewritten by another thread could be read half-written.
const char *ScsiUnknownName(uint8_t opcode) {
  // For example, opcode 0xC1 gives "*UNKNOWN (0xc1)*", 17 characters plus the terminator. The
  // pointer stays valid only until the same thread asks for another unknown name.
  thread_local char text[24];
  snprintf(text, sizeof text, "*UNKNOWN (0x%02x)*", opcode);
  return text;
}

// The base accepts these 13 opcodes for any LUN and CDB length. Dispatch answers every other
// opcode with ILLEGAL REQUEST / invalid opcode and never passes it to dispatchCdb.
bool BaseIsSupported(ScsiDevice *, uint8_t, uint8_t opcode, uint32_t) {
  switch (opcode) {
    case SCSI_OP_TEST_UNIT_READY: case SCSI_OP_REQUEST_SENSE: case SCSI_OP_INQUIRY:
    case SCSI_OP_MODE_SELECT_6: case SCSI_OP_RESERVE_6: case SCSI_OP_RELEASE_6:
    case SCSI_OP_MODE_SENSE_6: case SCSI_OP_SEND_DIAGNOSTIC: case SCSI_OP_CHANGE_DEFINITION:
    case SCSI_OP_MODE_SELECT_10: case SCSI_OP_RESERVE_10: case SCSI_OP_RELEASE_10:
    case SCSI_OP_MODE_SENSE_10:
      return true;
    default:
      return false;
  }
}

// Only unlinks each waiting CCB and clears its links; none is handed back to the initiator.
void ScsiDeviceDropReady(ScsiDevice *dev) {
  while (dev->readyHead != nullptr) {
    ScsiCcb *ccb = dev->readyHead;
    SCSI_LOG(4, "SCSI%d:%d: Tossing CCB %#lx on ready list due to device reset",
             ScsiDevAdapterNo(dev), dev->targetId, static_cast<unsigned long>(
                 reinterpret_cast<uintptr_t>(ccb)));
    dev->readyHead = ccb->next;
    ccb->next = ccb->prev = nullptr;
  }
  dev->readyTail = nullptr;
}

// Returns true in every case. With drain alone the base does nothing, because draining running I/O
// belongs to the class.
bool BaseFlush(ScsiDevice *dev, bool reset, bool drain) {
  if (reset) {
    ScsiDeviceDropReady(dev);
  } else if (!drain) {
    // Waiting commands start as running ones complete; a class drains its
    // own I/O through its Flush with the drain flag.
    for (int guard = 0; dev->readyHead != nullptr && guard < 1000; ++guard) {
      // Goes through the method table so that a class's flush does the draining; the guard stops
      // after 1000 calls if the ready list never empties.
      dev->methods.flush(dev, false, true);
    }
  }
  return true;
}

// A CCB still on the ready list is unlinked and returned to the initiator, and the result is true.
// One that is not found (for example, already dispatched) is not touched; the waiting list is
// flushed and the result is false.
bool BaseAbortCcb(ScsiDevice *dev, ScsiCcb *ccb) {
  for (ScsiCcb *c = dev->readyHead; c != nullptr; c = c->next) {
    if (c != ccb) continue;
    // Keeps the doubly linked list and its head and tail consistent whether the CCB is first,
    // last, in the middle, or alone.
    if (c->prev) c->prev->next = c->next; else dev->readyHead = c->next;
    if (c->next) c->next->prev = c->prev; else dev->readyTail = c->prev;
    c->next = c->prev = nullptr;
    ScsiInitiator *ini = dev->adapter->initiator;
    if (ini->returnCcb) ini->returnCcb(ini, c);
    return true;
  }
  dev->methods.flush(dev, false, false);
  return false;
}

// Clears only the valid bit of the sense, so SenseValid turns false while the other sense bytes
// stay as they were; the LUN is ignored.
void BaseReset(ScsiDevice *dev, uint8_t) {
  dev->methods.flush(dev, false, false);
  dev->checkCondition = false;
  dev->sense[0] &= 0x7F;
}

bool BasePowerOn(ScsiDevice *dev) {
  dev->methods.flush(dev, false, false);
  return true;
}

// The base has nothing to checkpoint, so both save operations report false.
bool BaseSaveState(ScsiDevice *, void *) { return false; }
bool BaseSaveCcb(ScsiDevice *, ScsiCcb *, void *, const char *) { return false; }

// Frees the whole record from ScsiDevice_Init, class fields included, after the waiting list has
// been flushed.
void BaseDestroy(ScsiDevice *dev) {
  dev->methods.flush(dev, false, false);
  free(dev);
}

// The answer is always 18 bytes long before it is cut to the CDB's allocation length (byte 4) and
// the buffer.
void BaseRequestSense(ScsiDevice *dev, ScsiDeviceCcb *entry) {
  uint8_t answer[kScsiSenseSize] = {};
  if (ScsiDevice_SenseValid(dev)) {
    // Read it as often as asked until another command is dispatched; a
    // short read must not change what is stored.
    dev->checkCondition = false;
    memcpy(answer, dev->sense, sizeof answer);
    SCSI_LOG(4, "SCSI DEVICE (scsi%d:%d): REQUEST SENSE returns <%d> ecode %#x key %#x code %#x "
             "xcode %#x", ScsiDevAdapterNo(dev), dev->targetId, kScsiSenseSize,
             answer[0] & 0x7F, answer[2] & 0xF, answer[12], answer[13]);
  } else {
    SCSI_LOG(4, "SCSI DEVICE (scsi%d:%d): SENSE REQUEST w/o valid sense data available",
             ScsiDevAdapterNo(dev), dev->targetId);
    answer[0] = 0x70;  // current error, NO SENSE
    // The additional sense length covers bytes 8 to 17, so the full answer is 8 + 10 = 18 bytes.
    answer[7] = 10;
  }
  ScsiDevice_Answer(entry, answer, sizeof answer, ScsiDevice_AllocationLength(entry));
}

// The top two bits (page control) are masked off. These lengths must equal the byte counts that
// modeSensePage writes for the same page: 14 for page 02, 10 for pages 09 and 0A, and 0 for a page
// the base does not have.
int BaseGetModePageLength(ScsiDevice *, uint8_t, uint8_t page) {
  switch (page & 0x3F) {
    case SCSI_PAGE_DISCONNECT_RECONNECT: return 14;
    case SCSI_PAGE_PERIPHERAL_DEVICE: case SCSI_PAGE_CONTROL: return 10;
    default: return 0;
  }
}

// Receives the page code already masked by ScsiDeviceModeSense. Every page bit set in
// supportedPages needs a case here or in a class override, or the default panics.
void BaseModeSensePage(ScsiDevice *dev, ScsiDeviceCcb *, uint8_t page, uint8_t *dst) {
  switch (page) {
    case SCSI_PAGE_DISCONNECT_RECONNECT: memcpy(dst, dev->page02, sizeof dev->page02); break;
    // Built on each call: page code 9 and page length 8 give the 10 bytes that
    // BaseGetModePageLength reports.
    case SCSI_PAGE_PERIPHERAL_DEVICE: memset(dst, 0, 10); dst[0] = 0x09; dst[1] = 0x08; break;
    case SCSI_PAGE_CONTROL: memcpy(dst, dev->page0A, sizeof dev->page0A); break;
    default:
      Log_Panic("SCSI DEVICE (scsi%d:%d): INTERNAL ERROR: Page code %#x marked supported but "
                "not handled", ScsiDevAdapterNo(dev), dev->targetId, page);
  }
}

// With false here, PrepareTransfer converts or bounces any scatter-gather list before a
// base-handled command runs.
bool BaseTakesSgList(ScsiDevice *, uint8_t) { return false; }

// Also covers opcodes the base does not support, for classes that keep this default; an unlisted
// opcode is logged and treated as moving no data.
uint8_t BaseGetXferDirection(ScsiDevice *dev, uint8_t opcode) {
  switch (opcode) {
    case SCSI_OP_TEST_UNIT_READY: case SCSI_OP_RESERVE_6: case SCSI_OP_RELEASE_6:
    case SCSI_OP_PREVENT_ALLOW_MEDIUM_REMOVAL: case SCSI_OP_CHANGE_DEFINITION:
      return SCSI_XFER_NONE;
    case SCSI_OP_REQUEST_SENSE: case SCSI_OP_INQUIRY: case SCSI_OP_READ_CAPACITY_10:
    case SCSI_OP_READ_BUFFER: case SCSI_OP_LOG_SENSE: case SCSI_OP_MODE_SENSE_10:
    case SCSI_OP_REPORT_LUNS: case SCSI_OP_MODE_SENSE_6:
      return SCSI_XFER_IN;
    case SCSI_OP_MODE_SELECT_6: case SCSI_OP_SEND_DIAGNOSTIC: case SCSI_OP_WRITE_BUFFER:
    case SCSI_OP_LOG_SELECT: case SCSI_OP_MODE_SELECT_10:
      return SCSI_XFER_OUT;
    default:
      SCSI_LOG(4, "SCSI DEVICE (scsi%d:%d): No transfer information for %s (%#x)",
               ScsiDevAdapterNo(dev), dev->targetId, dev->methods.getOpcodeName(dev, opcode),
               opcode);
      return SCSI_XFER_NONE;
  }
}

// Linear search; a miss returns the per-thread unknown text, not a table entry.
const char *BaseGetOpcodeName(ScsiDevice *, uint8_t opcode) {
  for (const ScsiOpcodeName &n : kBaseOpcodeNames) {
    if (n.opcode == opcode) return n.name;
  }
  return ScsiUnknownName(opcode);
}

bool BaseIsHardDisk(ScsiDevice *) { return false; }
// 0xFF is what callers get when no class supplies a type.
uint8_t BaseGetPnpType(ScsiDevice *dev) {
  SCSI_LOG(4, "SCSI DEVICE (scsi%d:%d): Request for PnP device type not handled by super class!",
           ScsiDevAdapterNo(dev), dev->targetId);
  return 0xFF;
}
const char *BaseGetProductName(ScsiDevice *dev) {
  SCSI_LOG(2, "SCSI DEVICE (scsi%d:%d): Request for product name not handled by super class!",
           ScsiDevAdapterNo(dev), dev->targetId);
  return "Unknown SCSI device";
}
void BaseGetGeometry(ScsiDevice *, uint32_t *c, uint32_t *h, uint32_t *s) { *c = *h = *s = 0; }
void BaseNoteCommand(ScsiDevice *, const uint8_t *) {}

// A set bit 0 of byte 1 ends the command with an invalid field at byte 1. Otherwise the unit is
// worked out and appears only in the log line.
void ScsiDeviceReserve(ScsiDevice *dev, ScsiDeviceCcb *entry, bool reserve) {
  uint8_t b1 = entry->cdb[1];
  if (b1 & 0x01) {
    ScsiDevice_InvalidFieldInCdb(dev, true, 1);
    return;
  }
  uint32_t unit = 0;
  // Third-party form: the unit is bits 1 to 3 of byte 1, so b1 = 0x16 gives (0x16 >> 1) & 7 = 3.
  // Otherwise the unit is the initiator's own ID, or 7 when the initiator has no initiatorId
  // callback.
  if (b1 & 0x10) {
    unit = (b1 >> 1) & 0x7;
  } else {
    ScsiInitiator *ini = dev->adapter->initiator;
    unit = ini->initiatorId ? ini->initiatorId(ini) : 7;
  }
  SCSI_LOG(4, "SCSI DEVICE (scsi%d:%d) RESERVATION: %s LUN %d for UNIT %u", ScsiDevAdapterNo(dev),
           dev->targetId, reserve ? "RESERVE" : "RELEASE", entry->lun, unit);
}

// The 6-byte form is recognised by opcode 0x1A; any other opcode routed here is built in the
// 10-byte form. DBD is logged but ignored, and no block descriptors are ever returned.
void ScsiDeviceModeSense(ScsiDevice *dev, ScsiDeviceCcb *entry) {
  const bool six = entry->cdb[0] == 0x1A;
  const uint8_t page = entry->cdb[2] & 0x3F;
  const uint8_t pcf = entry->cdb[2] >> 6;
  SCSI_LOG(4, "SCSI DEVICE (scsi%d:%d): %s DBD %d PAGE %d (%#x) PCF %d", ScsiDevAdapterNo(dev),
           dev->targetId, six ? "MODE SENSE(6)" : "MODE SENSE(10)", (entry->cdb[1] >> 3) & 1,
           page, page, pcf);
  // PCF 3 asks for saved values and is refused. PCF 0 to 2 all get the same current page contents.
  if (pcf == 3) {
    ScsiDevice_CheckCondition(dev, SCSI_SENSE_ILLEGAL_REQUEST, SCSI_ASC_SAVING_NOT_SUPPORTED, 0);
    return;
  }
  // The whole answer is built, then cut to the allocation length: its length
  // field tells the initiator how much there is.
  uint8_t answer[8 + 64 * 32] = {};
  // SPC's header (4 bytes in the 6-byte form, lengths not counting themselves): Linux sd probes with 4 bytes and sg_modes reads pages from byte 4.
  const uint32_t header = six ? 4 : 8;
  uint32_t len = header;
  // A page whose class length is zero or negative is left out. Each page is written at the current
  // end, and len grows by the reported length.
  auto addPage = [&](uint8_t p) {
    int plen = dev->methods.getModePageLength(dev, entry->lun, p);
    if (plen <= 0 || len + static_cast<uint32_t>(plen) > sizeof answer) return;
    dev->methods.modeSensePage(dev, entry, p, answer + len);
    len += static_cast<uint32_t>(plen);
  };
  // For the base pages 02, 09 and 0A, MODE SENSE(6) gives 4 + 14 + 10 + 10 = 38 bytes. Pages 1 to
  // 62 come in ascending order; page 0, if supported, comes last.
  if (page == 0x3F) {
    for (uint8_t p = 1; p < 0x3F; ++p) {
      if (dev->supportedPages & (uint64_t{1} << p)) addPage(p);
    }
    if (dev->supportedPages & 1) addPage(0);
  } else if (dev->supportedPages & (uint64_t{1} << page)) {
    addPage(page);
  } else {
    SCSI_LOG(six ? 4 : 1, "SCSI DEVICE (scsi%d:%d): %s for unsupported page %#x",
             ScsiDevAdapterNo(dev), dev->targetId, six ? "MODE SENSE(6)" : "MODE SENSE(10)", page);
    ScsiDevice_InvalidFieldInCdb(dev, true, 2);
    return;
  }
  const uint8_t deviceSpecific = dev->readOnly ? 0x80 : 0x00;  // WP
  if (six) {
    // Length fields do not count themselves: 38 bytes give 37 in the 6-byte form, and len - 2
    // big-endian in the 10-byte form. The block descriptor length stays zero from the initialiser.
    answer[0] = static_cast<uint8_t>(len - 1);
    answer[2] = deviceSpecific;
  } else {
    Endian_StoreBE16(answer, len - 2);
    answer[3] = deviceSpecific;
  }
  ScsiDevice_Answer(entry, answer, len, ScsiDevice_AllocationLength(entry));
}

}  // namespace

// The designated initialisers follow the struct's slot order, which ScsiDevice_MergeMethods
// depends on when it walks the slots by index.
const ScsiDeviceMethods kScsiDeviceBaseMethods = {
    .isSupported = BaseIsSupported,
    .abortCcb = BaseAbortCcb,
    .reset = BaseReset,
    .dispatchCdb = ScsiDevice_BaseDispatchCdb,
    .powerOn = BasePowerOn,
    .flush = BaseFlush,
    .saveState = BaseSaveState,
    .saveCcb = BaseSaveCcb,
    .destroy = BaseDestroy,
    .requestSense = BaseRequestSense,
    .getModePageLength = BaseGetModePageLength,
    .modeSensePage = BaseModeSensePage,
    .takesSgList = BaseTakesSgList,
    .getXferDirection = BaseGetXferDirection,
    .getOpcodeName = BaseGetOpcodeName,
    .isHardDisk = BaseIsHardDisk,
    .getPnpType = BaseGetPnpType,
    .getProductName = BaseGetProductName,
    .getGeometry = BaseGetGeometry,
    .noteCommand = BaseNoteCommand,
};

ScsiDevice *ScsiDevice_Init(ScsiAdapter *adapter, uint8_t targetId, uint8_t deviceType,
                            size_t recordSize) {
  recordSize = std::max(recordSize, sizeof(ScsiDevice));
  // Rounds up to a multiple of 4096: a 5000-byte record gets 8192 bytes. calloc leaves every field
  // zero, including sense, ring indices and lists.
  size_t rounded = (recordSize + 4095) & ~size_t{4095};
  auto *dev = static_cast<ScsiDevice *>(calloc(1, rounded));
  if (dev == nullptr) RVX_PANIC_MEM(kFile);
  dev->adapter = adapter;
  dev->targetId = targetId;
  dev->deviceType = deviceType;
  // Only LUN 0 exists until a class changes the mask.
  dev->lunMask = 1;
  dev->supportedPages = (uint64_t{1} << 0x02) | (uint64_t{1} << 0x09) | (uint64_t{1} << 0x0A);
  // The base pages carry their code and length so that an initiator can walk
  // them; their fields stay zero.
  dev->page02[0] = 0x02;
  dev->page02[1] = sizeof dev->page02 - 2;
  dev->page0A[0] = 0x0A;
  dev->page0A[1] = sizeof dev->page0A - 2;
  // At least one outstanding operation is allowed, whatever the configuration holds.
  dev->maxOutstanding = ScsiConfig_GetLong(12, "scsi.maxAsyncOps");
  if (dev->maxOutstanding < 1) dev->maxOutstanding = 1;
  dev->methods = kScsiDeviceBaseMethods;
  return dev;
}

// Treats the table as 20 function-pointer slots, a count the header's static_assert ties to the
// struct's size. super receives the whole current table, so a class's super call reaches the level
// below even for slots it does not override. Classes must be merged in order, base first.
void ScsiDevice_MergeMethods(ScsiDeviceMethods *super, ScsiDevice *dev,
                             const ScsiDeviceMethods &cls) {
  using Slot = void (*)();
  auto *cur = reinterpret_cast<Slot *>(&dev->methods);
  auto *sup = reinterpret_cast<Slot *>(super);
  const auto *over = reinterpret_cast<const Slot *>(&cls);
  for (int i = 0; i < 20; ++i) {
    sup[i] = cur[i];
    if (over[i] != nullptr) cur[i] = over[i];
  }
}

// Writes at the tail with no fullness check. Because head equal to tail means empty, callers must
// keep no more than 8 commands in the 9 slots.
void ScsiDevice_EnqueueActive(ScsiDevice *dev, const ScsiCcb *ccb) {
  ScsiDeviceCcb &e = dev->ring[dev->ringTail];
  memset(&e, 0, sizeof e);
  // At most 12 CDB bytes are copied, but cdbLen keeps the length the initiator gave.
  memcpy(e.cdb, ccb->cdb, std::min<uint32_t>(ccb->cdbLen, sizeof e.cdb));
  e.cdbLen = ccb->cdbLen;
  e.lun = ccb->lun;
  e.segListIsPhysical = ccb->segListIsPhysical;
  e.xferDir = ccb->xferDir;
  e.dataLen = ccb->dataLen;
  // bufLen starts equal to dataLen and keeps the buffer size after dataLen becomes the residual.
  e.bufLen = ccb->dataLen;
  e.data = ccb->data;
  e.segListBegin = ccb->segListBegin;
  e.segListEnd = ccb->segListEnd;
  e.ccb = const_cast<ScsiCcb *>(ccb);
  dev->ringTail = (dev->ringTail + 1) % kScsiRingSize;
}

// Runs one command from the ring head; calling it on an empty ring is treated as a bug.
void Dispatch(ScsiDevice *dev) {
  if (dev->ringHead == dev->ringTail) {
    SCSI_LOG(4, "SCSI DEVICE%d:%d: Dispatch() invoked, but found a queue empty",
             ScsiDevAdapterNo(dev), dev->targetId);
    RVX_ASSERT_BUG(kFile, false, 0);
  }
  // The command works on a copy, so the ring entry is free again at once.
  ScsiDeviceCcb work = dev->ring[dev->ringHead];
  dev->ringHead = (dev->ringHead + 1) % kScsiRingSize;

  const uint8_t opcode = work.cdb[0];
  dev->checkCondition = false;
  // REQUEST SENSE (0x03) must still see the previous command's sense; any other command starts
  // with no sense pending.
  if (opcode != 0x03 && ScsiDevice_SenseValid(dev)) memset(dev->sense, 0, sizeof dev->sense);

  if (!dev->methods.isSupported(dev, work.lun, opcode, work.cdbLen)) {
    SCSI_LOG(4, "SCSI-DEV%d:%d: Unsupported command %s issued. --ok", ScsiDevAdapterNo(dev),
             dev->targetId, dev->methods.getOpcodeName(dev, opcode));
    ScsiDevice_CheckCondition(dev, SCSI_SENSE_ILLEGAL_REQUEST, SCSI_ASC_INVALID_OPCODE, 0);
    // A rejected command never reaches the class, and the whole buffer length is passed as the
    // residual.
    PostCommand(dev, work.ccb, work.bufLen);
    return;
  }
  auto *workCcb = static_cast<ScsiWorkCcb *>(calloc(1, sizeof(ScsiWorkCcb)));
  if (workCcb == nullptr) RVX_PANIC_MEM(kFile);
  workCcb->dev = dev;
  workCcb->entry = work;
  ScsiDevice_PrepareTransfer(dev, workCcb);
  SCSI_LOG(4, "SCSI-DEV%d:%d: Dispatching CDB: %#x %#x %#x %#x %#x %#x", ScsiDevAdapterNo(dev),
           dev->targetId, work.cdb[0], work.cdb[1], work.cdb[2], work.cdb[3], work.cdb[4],
           work.cdb[5]);
  // The entry lives inside workCcb, which CompleteCcb frees, so the class must not use entry after
  // calling done.
  dev->methods.dispatchCdb(dev, &workCcb->entry, ScsiDevice_CompleteCcb, workCcb);
}

uint32_t ScsiDevice_SegmentCount(uint64_t begin, uint64_t end) {
  // A begin of 0 means there is no list. A partial trailing entry is not counted, so a span of 2.5
  // entries counts as 2.
  if (begin == 0 || end <= begin) return 0;
  return static_cast<uint32_t>((end - begin) / sizeof(ScsiSgEntry));
}

void ScsiDevice_CopyToSegments(uint64_t address, const void *source, uint32_t length) {
  if (length > 0) memcpy(Scsi_MapSegment(address), source, length);
}

void ScsiDevice_PrepareTransfer(ScsiDevice *dev, ScsiWorkCcb *work) {
  ScsiDeviceCcb &e = work->entry;
  ScsiBounceRecord &b = work->bounce;
  const uint8_t opcode = e.cdb[0];
  const uint32_t segments = ScsiDevice_SegmentCount(e.segListBegin, e.segListEnd);
  if (segments == 0 || dev->methods.takesSgList(dev, opcode)) return;
  // For a command that moves no data, any declared length gets a zeroed scratch buffer. The list
  // fields stay as given, because this path returns before they are cleared.
  if (e.xferDir == SCSI_XFER_NONE) {
    if (e.dataLen != 0) {
      // Nothing may land in the caller's memory.
      b.buffer = static_cast<uint8_t *>(calloc(1, e.dataLen));
      if (b.buffer == nullptr) RVX_PANIC_MEM(kFile);
      b.length = e.dataLen;
      b.scratch = true;
      e.data = b.buffer;
    }
    return;
  }
  // The original buffer and list are saved so that CompleteCcb can restore them.
  b.bounced = true;
  b.data = e.data;
  b.dataLen = e.dataLen;
  b.bufLen = e.bufLen;
  b.segListBegin = e.segListBegin;
  b.segListEnd = e.segListEnd;
  b.segListIsPhysical = e.segListIsPhysical;
  b.segments = segments;
  const ScsiSgEntry *sg = ScsiDevice_Segments(e.segListBegin);
  // One entry is used in place, with no copy, and the lengths become that entry's length.
  if (segments == 1) {
    e.data = Scsi_MapSegment(sg[0].address);
    e.dataLen = e.bufLen = sg[0].length;
    SCSI_LOG(2, "SCSI-DEV%d:%d: Converted S/G to Initiator for %s (%x); [%p:%d]",
             ScsiDevAdapterNo(dev), dev->targetId, dev->methods.getOpcodeName(dev, opcode), opcode,
             e.data, e.dataLen);
  } else {
    // Several entries are joined into one zeroed bounce buffer; for output, their data is gathered
    // into it in list order.
    uint64_t total = 0;
    for (uint32_t i = 0; i < segments; ++i) total += sg[i].length;
    // A transfer is at most what one data length field can say.
    if (total > UINT32_MAX) total = UINT32_MAX;
    b.length = static_cast<uint32_t>(total);
    b.buffer = b.length > 0 ? static_cast<uint8_t *>(calloc(1, b.length)) : nullptr;
    if (b.length > 0 && b.buffer == nullptr) RVX_PANIC_MEM(kFile);
    if (e.xferDir == SCSI_XFER_OUT) {
      uint32_t off = 0;
      for (uint32_t i = 0; i < segments && off < b.length; ++i) {
        const uint32_t n = std::min(sg[i].length, b.length - off);
        if (n > 0) memcpy(b.buffer + off, Scsi_MapSegment(sg[i].address), n);
        off += n;
      }
    }
    e.data = b.buffer;
    e.dataLen = e.bufLen = b.length;
    SCSI_LOG(2, "SCSI-DEV%d:%d: Bouncing S/G for %s (%#x); len %d", ScsiDevAdapterNo(dev),
             dev->targetId, dev->methods.getOpcodeName(dev, opcode), opcode, b.length);
  }
  // With the list cleared, the class sees only the plain buffer.
  e.segListBegin = e.segListEnd = 0;
  e.segListIsPhysical = 0;
}

void ScsiDevice_CompleteCcb(ScsiDeviceCcb *entry, void *data) {
  auto *work = static_cast<ScsiWorkCcb *>(data);
  ScsiDevice *dev = work->dev;
  ScsiBounceRecord &b = work->bounce;
  // The residual the class left in dataLen is what gets posted, unless it is replaced below.
  uint32_t residual = entry->dataLen;
  if (b.bounced) {
    if (b.segments > 1) {
      if (residual != b.length && residual != 0) {
        SCSI_LOG(2, "SCSI-DEV%d:%d: res: %d, bouncelen: %d", ScsiDevAdapterNo(dev),
                 dev->targetId, residual, b.length);
      }
      if (entry->xferDir == SCSI_XFER_IN) {
        // What the device answered goes back in order; memory past it stays
        // as the caller left it, as with a single buffer.
        uint32_t left = b.length - std::min(residual, b.length);
        uint32_t off = 0;
        const ScsiSgEntry *sg = ScsiDevice_Segments(b.segListBegin);
        for (uint32_t i = 0; i < b.segments && left > 0; ++i) {
          const uint32_t n = std::min(sg[i].length, left);
          ScsiDevice_CopyToSegments(sg[i].address, b.buffer + off, n);
          off += n;
          left -= n;
        }
      }
    }
    // dataLen is not restored; it keeps the residual.
    entry->data = b.data;
    entry->bufLen = b.bufLen;
    entry->segListBegin = b.segListBegin;
    entry->segListEnd = b.segListEnd;
    entry->segListIsPhysical = b.segListIsPhysical;
  } else if (b.scratch) {
    // Whatever a command without data put in its scratch buffer never
    // reached the caller.
    residual = b.length;
  }
  free(b.buffer);
  // The CCB pointer is read before free(work), because entry lives inside work.
  ScsiCcb *ccb = entry->ccb;
  free(work);
  PostCommand(dev, ccb, residual);
}

// Fixed-format sense: 0xF0 is the valid bit over current-error code 0x70, the key goes in the low
// nibble of byte 2, and the additional length is 10. A new condition overwrites any unread one,
// which is logged when present.
void ScsiDevice_CheckCondition(ScsiDevice *dev, uint8_t key, uint8_t asc, uint8_t ascq) {
  if (dev->checkCondition) {
    SCSI_LOG(1, "SCSI DEVICE (scsi%d:%d): Error %#x %#x %#x in CHECK CONDITION",
             ScsiDevAdapterNo(dev), dev->targetId, key, asc, ascq);
  }
  memset(dev->sense, 0, sizeof dev->sense);
  dev->sense[0] = 0xF0;
  dev->sense[2] = key & 0x0F;
  dev->sense[7] = 10;
  dev->sense[12] = asc;
  dev->sense[13] = ascq;
  dev->checkCondition = true;
}

void ScsiDevice_InvalidFieldInCdb(ScsiDevice *dev, bool inCdb, uint16_t fieldByte) {
  ScsiDevice_CheckCondition(dev, SCSI_SENSE_ILLEGAL_REQUEST, SCSI_ASC_INVALID_FIELD_IN_CDB, 0);
  // Sense-key-specific bytes: 0x80 marks them valid, and 0x40 says the pointer is into the CDB.
  // Field byte 2 gives 0xC0, 0x00, 0x02 in bytes 15 to 17.
  dev->sense[15] = static_cast<uint8_t>(0x80 | (inCdb ? 0x40 : 0));
  Endian_StoreBE16(dev->sense + 16, fieldByte);
}

uint32_t ScsiDevice_AllocationLength(const ScsiDeviceCcb *entry) {
  switch (entry->cdb[0]) {
    case SCSI_OP_INQUIRY: return Endian_LoadBE16(entry->cdb + 3);  // INQUIRY: 16 bits since SPC-3
    case SCSI_OP_REQUEST_SENSE: case SCSI_OP_MODE_SENSE_6: return entry->cdb[4];
    case SCSI_OP_MODE_SENSE_10: return Endian_LoadBE16(entry->cdb + 7);
    // Other commands are limited only by their buffer.
    default: return entry->bufLen;
  }
}

void ScsiDevice_Answer(ScsiDeviceCcb *entry, const uint8_t *answer, uint32_t answerLen,
                       uint32_t allocationLen) {
  // An 18-byte answer with allocation length 4 and a 255-byte buffer copies 4 bytes and leaves a
  // residual of 251.
  uint32_t n = std::min({answerLen, allocationLen, entry->bufLen});
  if (entry->data == nullptr) n = 0;
  if (n > 0) memcpy(entry->data, answer, n);
  entry->dataLen = entry->bufLen - n;
}

bool ScsiDevice_CommonInquiry(ScsiDevice *dev, const ScsiDeviceCcb *entry, uint8_t *out36) {
  // EVPD (bit 0) or CmdDt (bit 1) is refused with an invalid field at CDB byte 1.
  if (entry->cdb[1] & 0x03) {
    SCSI_LOG(1, "SCSI DEVICE (scsi%d:%d): %s request with %s set", ScsiDevAdapterNo(dev),
             dev->targetId, "INQUIRY", (entry->cdb[1] & 1) ? "EVDP" : "CmdDt");
    ScsiDevice_InvalidFieldInCdb(dev, true, 1);
    return false;
  }
  memset(out36, 0, 36);
  // 0x7F is returned for device type 0x1F or a LUN outside the mask. Bytes 2 and 3 are set to 2;
  // every other byte, the additional length included, is left zero for classes to fill.
  bool absent = dev->deviceType == 0x1F || !ScsiDevice_HasLun(dev, entry->lun);
  out36[0] = absent ? 0x7F : dev->deviceType;
  out36[2] = 2;
  out36[3] = 2;
  return true;
}

// Runs synchronously and calls done exactly once at the end, whatever the outcome; failures show
// only through checkCondition and sense.
void ScsiDevice_BaseDispatchCdb(ScsiDevice *dev, ScsiDeviceCcb *entry, ScsiCompletionFn done,
                                void *doneData) {
  const uint8_t opcode = entry->cdb[0];
  switch (opcode) {
    case SCSI_OP_TEST_UNIT_READY:
      break;
    case SCSI_OP_REQUEST_SENSE:
      dev->methods.requestSense(dev, entry);
      break;
    case SCSI_OP_INQUIRY: {
      uint8_t inq[36];
      if (ScsiDevice_CommonInquiry(dev, entry, inq)) {
        // The base answers only the first 6 of the 36 bytes.
        ScsiDevice_Answer(entry, inq, 6, ScsiDevice_AllocationLength(entry));
      }
      break;
    }
    case SCSI_OP_RESERVE_6: case SCSI_OP_RESERVE_10:
      ScsiDeviceReserve(dev, entry, true);
      break;
    case SCSI_OP_RELEASE_6: case SCSI_OP_RELEASE_10:
      ScsiDeviceReserve(dev, entry, false);
      break;
    case SCSI_OP_MODE_SENSE_6: case SCSI_OP_MODE_SENSE_10:
      ScsiDeviceModeSense(dev, entry);
      break;
    case SCSI_OP_SEND_DIAGNOSTIC:
      // Only a request with bit 2 of byte 1 set is accepted, and it does nothing; without it the
      // command ends with an invalid field at CDB byte 1.
      if (!(entry->cdb[1] & 0x04)) ScsiDevice_InvalidFieldInCdb(dev, true, 1);
      break;
    default:
      SCSI_LOG(1, "SCSI DEVICE (scsi%d:%d): INTERNAL ERROR: operation %s (%#x) dispatched but not "
               "handled", ScsiDevAdapterNo(dev), dev->targetId,
               dev->methods.getOpcodeName(dev, opcode), opcode);
      // Accepted opcodes without a case here end with invalid opcode sense.
      ScsiDevice_CheckCondition(dev, SCSI_SENSE_ILLEGAL_REQUEST, SCSI_ASC_INVALID_OPCODE, 0);
      break;
  }
  if (done != nullptr) done(entry, doneData);
}
