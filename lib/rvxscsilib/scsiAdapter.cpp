/*
 * Routes command blocks from one initiator to the target devices of a numbered adapter.
 * QueueCommand checks a CDB's length against its opcode group and its LUN, then either starts the
 * command or parks it on the target's ready list. PostCommand reports the outcome and drains that
 * list as room frees up. Scsi_ScheduleCommand holds the queueing rules both paths share: the ring
 * must have room, simple and head-of-queue tags are bounded by maxOutstanding, and any other tag
 * runs alone. Target slots with no device point at a per-adapter no-target device. The file also
 * keeps the global record list and the adapter registry, both under one mutex.
 */
#include "lib/rvxscsilib/scsiAdapter.h"

#include <cstdlib>
#include <cstring>

#include "lib/rvxscsilib/diskFrontEnd.h"
#include "lib/log/log.h"
#include "lib/rvxscsilib/scsiDevice.h"
#include "lib/user/hostinfo.h"

namespace {

constexpr char kFile[] = "lib/rvxscsilib/scsiAdapter";

#define SCSI_LOG(level, ...) Log_Write((level), kLogMaskAll, __LINE__, kFile, __VA_ARGS__)

// Each list function below touches this record list only while holding ScsiDeviceList_Mutex.
ScsiDeviceList gDeviceList;
// Indexed by adapter number. Create fills a slot and Destroy clears it, but only if the slot still
// holds that same adapter.
ScsiAdapter *gAdapters[kScsiMaxAdapters];

// Gives -1 for a device not bound to an adapter, so log lines can still be printed for it.
int DevAdapterNo(const ScsiDevice *dev) { return dev->adapter ? dev->adapter->number : -1; }

// Refusals and failures finish through doneStatus; only PostCommand's success path uses doneGood.
void ScsiAdapterComplete(ScsiAdapter *adapter, ScsiCcb *ccb, uint8_t host, uint8_t scsi) {
  adapter->initiator->doneStatus(adapter->initiator, ccb, host, scsi);
}

// A command that the adapter refuses never reaches the device's handlers;
// it still ends in CHECK CONDITION with sense that REQUEST SENSE can read,
// so an initiator never takes a refused WRITE for a done one.
void ScsiAdapterRefuse(ScsiAdapter *adapter, ScsiDevice *dev, ScsiCcb *ccb) {
  ScsiDevice_CheckCondition(dev, SCSI_SENSE_ILLEGAL_REQUEST, SCSI_ASC_INVALID_OPCODE, 0);
  dev->checkCondition = false;  // reported here; the next command clears the sense
  ScsiAdapterComplete(adapter, ccb, SCSI_HOST_OK, SCSI_STATUS_CHECK_CONDITION);
}

// An empty slot has no state to reset, so the request is only logged.
void ScsiNoTargetReset(ScsiDevice *dev, uint8_t) {
  SCSI_LOG(1, "SCSI: Reset request for non-existent target %d", dev->targetId);
}

void ScsiNoTargetDispatch(ScsiDevice *dev, ScsiDeviceCcb *entry, ScsiCompletionFn done,
                          void *doneData) {
  SCSI_LOG(1, "SCSI: %s (0x%02x) for non-existent target",
           dev->methods.getOpcodeName(dev, entry->cdb[0]), entry->cdb[0]);
  // Only TEST UNIT READY gets the selection-timeout answer; every other opcode falls through to
  // the saved base table.
  if (entry->cdb[0] == 0x00) {
    // Reported here; the check-condition flag without sense tells
    // PostCommand that nothing more is to be said.
    ScsiAdapterComplete(dev->adapter, entry->ccb, SCSI_HOST_SELECTION_TIMEOUT, SCSI_STATUS_GOOD);
    dev->checkCondition = true;
    if (done) done(entry, doneData);
    return;
  }
  // super[0] is the method table as it was before kScsiNoTargetMethods was merged in by
  // ScsiAdapter_Create.
  dev->super[0].dispatchCdb(dev, entry, done, doneData);
}

// Only reset and dispatchCdb are set here; the other entries are left zero.
constexpr ScsiDeviceMethods kScsiNoTargetMethods = [] {
  ScsiDeviceMethods m{};
  m.reset = ScsiNoTargetReset;
  m.dispatchCdb = ScsiNoTargetDispatch;
  return m;
}();

// dispatched counts commands handed to the device, and PostCommand counts it back down. The
// command is enqueued before Dispatch runs, so the log shows the ring tail including this command.
void ScsiDeviceStart(ScsiDevice *dev, ScsiCcb *ccb, const char *who) {
  dev->dispatched++;
  ScsiDevice_EnqueueActive(dev, ccb);
  SCSI_LOG(4, "SCSI%d:%d: %s starting opcode %#x (qTail %d)", DevAdapterNo(dev), dev->targetId,
           who, ccb->cdb[0], dev->ringTail);
  Dispatch(dev);
}

}  // namespace

// Returns the pointer without locking. Code that reads head or the context fields should take
// ScsiDeviceList_Mutex or go through the functions below.
ScsiDeviceList *ScsiDeviceList_Global() { return &gDeviceList; }

// A function-local static is built on first use, so other translation units can take the lock
// during their own static setup.
std::mutex &ScsiDeviceList_Mutex() {
  static std::mutex m;
  return m;
}

// Pushes newest first and marks the record as listed: owner points at this list and state becomes
// 1.
void ScsiDeviceList_Push(DiskFrontEnd *record) {
  std::lock_guard<std::mutex> lock(ScsiDeviceList_Mutex());
  record->owner = &gDeviceList;
  record->next = gDeviceList.head;
  record->state = 1;
  gDeviceList.head = record;
}

// head is read under the lock, but the lock is gone on return, so the record may no longer be
// first by the time the caller uses it.
DiskFrontEnd *ScsiDeviceList_Head() {
  std::lock_guard<std::mutex> lock(ScsiDeviceList_Mutex());
  return gDeviceList.head;
}

// Returns nullptr on an empty list. It clears next and owner so that a popped record no longer
// looks listed.
DiskFrontEnd *ScsiDeviceList_Pop() {
  std::lock_guard<std::mutex> lock(ScsiDeviceList_Mutex());
  DiskFrontEnd *r = gDeviceList.head;
  if (r != nullptr) {
    gDeviceList.head = r->next;
    r->next = nullptr;
    r->owner = nullptr;
  }
  return r;
}

void ScsiDeviceList_Remove(DiskFrontEnd *record) {
  std::lock_guard<std::mutex> lock(ScsiDeviceList_Mutex());
  // Walking a pointer-to-pointer lets removal from the head and from the middle share one path.
  // Only the first match is unlinked, and a record not on the list is left untouched.
  for (DiskFrontEnd **p = &gDeviceList.head; *p != nullptr; p = &(*p)->next) {
    if (*p == record) {
      *p = record->next;
      record->next = nullptr;
      record->owner = nullptr;
      return;
    }
  }
}

// Only the context fields are reset; the records stay listed.
void ScsiDeviceList_ResetContext() {
  std::lock_guard<std::mutex> lock(ScsiDeviceList_Mutex());
  gDeviceList.state = 0;
  gDeviceList.keepRedo = false;
  gDeviceList.suspend = false;
}

ScsiAdapter *ScsiAdapter_Create(ScsiDeviceList *list, ScsiInitiator *initiator, int number) {
  // calloc zero-fills every field that is not set below. An allocation failure panics instead of
  // returning null.
  auto *adapter = static_cast<ScsiAdapter *>(calloc(1, sizeof(ScsiAdapter)));
  if (adapter == nullptr) RVX_PANIC_MEM(kFile);
  adapter->initiator = initiator;
  adapter->deviceList = list;
  adapter->number = number;
  // The no-target device uses ID 255, outside the 0..15 range of real targets.
  adapter->noTarget = ScsiDevice_Init(adapter, kScsiNoTargetId, 0x1F, sizeof(ScsiDevice));
  ScsiDevice_MergeMethods(&adapter->noTarget->super[0], adapter->noTarget, kScsiNoTargetMethods);
  adapter->noTarget->superLevels = 1;
  // Every slot starts out sharing the one no-target device, so a lookup never finds a null slot.
  for (ScsiDevice *&t : adapter->targets) t = adapter->noTarget;
  adapter->noLunCommand = ScsiAdapter_NoLunCommand;
  {
    std::lock_guard<std::mutex> lock(ScsiDeviceList_Mutex());
    // The number must lie in range and be unused; otherwise the assertion fires.
    RVX_ASSERT_BUG(kFile, number >= 0 && number < kScsiMaxAdapters && gAdapters[number] == nullptr,
                   5070);
    gAdapters[number] = adapter;
  }
  return adapter;
}

void ScsiAdapter_Destroy(ScsiAdapter *adapter) {
  if (adapter == nullptr) return;
  // Each real device is destroyed once. Slots holding the shared no-target device are skipped, so
  // that device is destroyed only once, after the loop.
  for (ScsiDevice *&t : adapter->targets) {
    if (t != adapter->noTarget && t != nullptr) t->methods.destroy(t);
    t = nullptr;
  }
  adapter->noTarget->methods.destroy(adapter->noTarget);
  {
    std::lock_guard<std::mutex> lock(ScsiDeviceList_Mutex());
    if (adapter->number >= 0 && adapter->number < kScsiMaxAdapters &&
        gAdapters[adapter->number] == adapter) {
      gAdapters[adapter->number] = nullptr;
    }
  }
  free(adapter);
}

void ScsiAdapter_AttachTarget(ScsiAdapter *adapter, int targetId, ScsiDevice *device) {
  // Overwrites the slot, including the no-target device, without destroying what was there.
  // Out-of-range IDs are ignored.
  if (targetId >= 0 && targetId < kScsiMaxTargets) adapter->targets[targetId] = device;
}

uint8_t ScsiAdapter_GetXferDirection(ScsiAdapter *adapter, int targetId, uint8_t opcode) {
  // Out-of-range IDs answer "no transfer". For an empty slot, the no-target device's table gives
  // the answer.
  if (targetId < 0 || targetId >= kScsiMaxTargets) return SCSI_XFER_NONE;
  ScsiDevice *dev = adapter->targets[targetId];
  return dev->methods.getXferDirection(dev, opcode);
}

void ScsiAdapter_NoLunCommand(ScsiDevice *device, uint8_t opcode) {
  SCSI_LOG(4, "SCSI: %s (0x%02x) for  LUN.", device->methods.getOpcodeName(device, opcode),
           opcode);
  // Leaves NOT READY with "LUN not supported" sense for REQUEST SENSE to read.
  ScsiDevice_CheckCondition(device, SCSI_SENSE_NOT_READY, SCSI_ASC_LUN_NOT_SUPPORTED, 0);
}

void QueueCommand(ScsiAdapter *adapter, ScsiCcb *ccb, int targetId) {
  // Out-of-range IDs are folded onto the last slot; for example, targetId 20 is treated as 15.
  if (targetId < 0 || targetId >= kScsiMaxTargets) targetId = kScsiMaxTargets - 1;
  ScsiDevice *dev = adapter->targets[targetId];
  if (ccb->cdb == nullptr || ccb->cdbLen == 0) {
    SCSI_LOG(1, "SCSI (scsi%d:%d): Unknown SCSI data block format, length %d, LUN %d",
             adapter->number, targetId, ccb->cdbLen, ccb->lun);
    ScsiAdapterRefuse(adapter, dev, ccb);
    return;
  }
  // Only 6-, 10- and 12-byte CDBs are accepted. 16 bytes gets its own warning but is refused just
  // the same.
  if (ccb->cdbLen != 6 && ccb->cdbLen != 10 && ccb->cdbLen != 12) {
    if (ccb->cdbLen == 16) {
      SCSI_LOG(2, "SCSI (scsi%d:%d): SCSI-3 16-byte CDB format not supported (LUN %d).",
               adapter->number, targetId, ccb->lun);
    } else {
      SCSI_LOG(1, "SCSI (scsi%d:%d): Unknown SCSI data block format, length %d, LUN %d",
               adapter->number, targetId, ccb->cdbLen, ccb->lun);
    }
    ScsiAdapterRefuse(adapter, dev, ccb);
    return;
  }
  const uint8_t opcode = ccb->cdb[0];
  SCSI_LOG(4, "SCSI (scsi%d:%d): %s (%#02x) for LUN %d, CDB length %d", adapter->number,
           dev->targetId, dev->methods.getOpcodeName(dev, opcode), opcode, ccb->lun, ccb->cdbLen);
  // The top three opcode bits select the group. For example, 0x28 >> 5 = 1, which expects 10
  // bytes. 0x88 >> 5 = 4, which expects 16 bytes and so is refused, as is any opcode in reserved
  // group 3.
  const uint16_t expected = ScsiCdbLengthTable[opcode >> 5];
  if (expected == kScsiCdbReserved || expected == 16) {
    SCSI_LOG(2, "SCSI (scsi%d:%d): Operation rejected: reserved SCSI opcode %#x, CDB length %d",
             adapter->number, dev->targetId, opcode, ccb->cdbLen);
    ScsiAdapterRefuse(adapter, dev, ccb);
    return;
  }
  // Groups 6 and 7 are vendor-specific, and their length is not checked.
  if (expected == kScsiCdbVendor) {
    SCSI_LOG(2, "SCSI (scsi%d:%d): Vendor-specific operation %#x, CDB length %d", adapter->number,
             dev->targetId, opcode, ccb->cdbLen);
  } else if (expected != ccb->cdbLen) {
    SCSI_LOG(2, "SCSI (scsi%d:%d): Unexpected CDB length %d for operation %s; expecting %d",
             adapter->number, dev->targetId, ccb->cdbLen, dev->methods.getOpcodeName(dev, opcode),
             expected);
    // A longer CDB is cut down: READ(6) (0x08) sent with 10 bytes goes on with cdbLen 6. A shorter
    // one is refused: opcode 0x28 sent with 6 bytes gets CHECK CONDITION.
    if (ccb->cdbLen > expected) {
      SCSI_LOG(2, "-- truncated (ok)");
      ccb->cdbLen = expected;
    } else {
      SCSI_LOG(2, "-- rejected");
      ScsiAdapterRefuse(adapter, dev, ccb);
      return;
    }
  }
  // REQUEST SENSE (0x03) and INQUIRY (0x12) still reach a missing LUN, so an initiator can probe
  // it and read why it failed.
  if (!ScsiDevice_HasLun(dev, ccb->lun) && opcode != 0x03 && opcode != 0x12) {
    // The no-LUN sense is what the initiator should read next.
    memset(dev->sense, 0, sizeof dev->sense);
    dev->checkCondition = false;
    adapter->noLunCommand(dev, opcode);
    // The completion is reported right here, so the flag is cleared both before and after the
    // handler. Any flag the handler raises must not linger into a later command.
    dev->checkCondition = false;
    ScsiAdapterComplete(adapter, ccb, SCSI_HOST_OK, SCSI_STATUS_CHECK_CONDITION);
    return;
  }
  // The timestamp is taken before scheduling, so PostCommand's duration includes time spent on the
  // ready list.
  ccb->startTime = Hostinfo_SystemTimerUS();
  // Passing true keeps a new command from overtaking commands already waiting on the ready list.
  if (Scsi_ScheduleCommand(dev, ccb, true)) {
    ScsiDeviceStart(dev, ccb, "QueueCommand()");
  } else {
    SCSI_LOG(4, "SCSI%d:%d: QueueCommand() queueing opcode %#x", adapter->number, dev->targetId,
             opcode);
    // Appended at the tail, so waiting commands start in arrival order.
    ccb->next = nullptr;
    ccb->prev = dev->readyTail;
    if (dev->readyTail) dev->readyTail->next = ccb; else dev->readyHead = ccb;
    dev->readyTail = ccb;
  }
}

// When it returns false, outstanding, orderedRunning and the ring are all unchanged. A full ring
// refuses everything.
bool Scsi_ScheduleCommand(ScsiDevice *dev, ScsiCcb *ccb, bool respectReadyList) {
  SCSI_LOG(4, "SCSI%d:%d: Scheduling '%s' with tag 0x%02x", DevAdapterNo(dev), dev->targetId,
           dev->methods.getOpcodeName(dev, ccb->cdb[0]), ccb->tag);
  // The ring counts as full when the next tail equals the head, so one slot always stays empty.
  if ((dev->ringTail + 1) % kScsiRingSize == dev->ringHead) return false;
  const bool readyWaiting = respectReadyList && dev->readyHead != nullptr;
  // For example, with maxOutstanding 4 and outstanding 4, a simple command waits. It also waits
  // while an ordered one runs or while others are queued ahead of it.
  if (ccb->tag == SCSI_TAG_SIMPLE || ccb->tag == SCSI_TAG_HEAD) {
    if (dev->orderedRunning || readyWaiting || dev->outstanding >= dev->maxOutstanding) {
      return false;
    }
    dev->outstanding++;
    if (ccb->tag == SCSI_TAG_HEAD) {
      SCSI_LOG(4, "SCSI%d:%d: Scheduling opcode %#x, with tag: %#x", DevAdapterNo(dev),
               dev->targetId, ccb->cdb[0], ccb->tag);
    }
  } else {
    // Every tag other than simple or head-of-queue is treated as ordered. It waits for every
    // outstanding command to finish, then runs alone.
    if (readyWaiting || dev->outstanding > 0) return false;
    dev->outstanding = 1;
    dev->orderedRunning = true;
  }
  // noteCommand sees only commands that were accepted.
  dev->methods.noteCommand(dev, ccb->cdb);
  return true;
}

void PostCommand(ScsiDevice *dev, ScsiCcb *ccb, uint32_t residual) {
  ScsiAdapter *adapter = dev->adapter;
  SCSI_LOG(4, "SCSI%d:%d: PostCommand() Opcode %#x, residual %d", DevAdapterNo(dev),
           dev->targetId, ccb->cdb[0], residual);
  // Both counters stop at zero, so an extra PostCommand cannot wrap them.
  if (dev->outstanding > 0) dev->outstanding--;
  // The elapsed time is kept in 32-bit microseconds. Commands over one second are logged.
  uint32_t took = static_cast<uint32_t>(Hostinfo_SystemTimerUS() - ccb->startTime);
  if (took > 1000000) {
    SCSI_LOG(4, "SCSI%d:%d: Command %s took %5.3f seconds (ok)", DevAdapterNo(dev),
             dev->targetId, dev->methods.getOpcodeName(dev, ccb->cdb[0]), took / 1e6);
  }
  if (dev->dispatched > 0) dev->dispatched--;
  // Ordering is released only after an ordered command finishes with nothing else dispatched.
  if (ccb->tag == SCSI_TAG_ORDERED && dev->dispatched == 0) dev->orderedRunning = false;
  ccb->dataLen = residual;
  // A reservation conflict and a pending sense both complete with their status and return before
  // the ready list is drained.
  if (dev->reservationConflict) {
    dev->reservationConflict = false;
    SCSI_LOG(4, "SCSI%d:%d: Reservation Conflict (command %s ).", DevAdapterNo(dev),
             dev->targetId, dev->methods.getOpcodeName(dev, ccb->cdb[0]));
    ScsiAdapterComplete(adapter, ccb, SCSI_HOST_OK, SCSI_STATUS_RESERVATION_CONFLICT);
    return;
  }
  if (ScsiDevice_SenseValid(dev) && dev->checkCondition) {
    ScsiAdapterComplete(adapter, ccb, SCSI_HOST_OK, SCSI_STATUS_CHECK_CONDITION);
    return;
  }
  // Passing false lets the waiting commands be scheduled at all. The loop stops at the first
  // refusal, so the queue order is kept.
  while (dev->readyHead != nullptr) {
    ScsiCcb *next = dev->readyHead;
    if (!Scsi_ScheduleCommand(dev, next, false)) break;
    dev->readyHead = next->next;
    if (dev->readyHead) dev->readyHead->prev = nullptr; else dev->readyTail = nullptr;
    next->next = next->prev = nullptr;
    ScsiDeviceStart(dev, next, "PostCommand");
  }
  // A raised flag with no valid sense is the marker left by ScsiNoTargetDispatch: that completion
  // was already reported, so doneGood is skipped.
  if (dev->checkCondition && !ScsiDevice_SenseValid(dev)) {
    dev->checkCondition = false;
    return;
  }
  adapter->initiator->doneGood(adapter->initiator, ccb, 0, 0);
}
