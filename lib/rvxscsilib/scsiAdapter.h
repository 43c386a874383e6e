// The emulated SCSI adapter: between one initiator (a device handle of the
// front door) and up to 16 targets. It checks a CDB's length against its
// opcode group, routes the command, decides whether it may start under the
// target's queueing rules and reports completions. It also keeps the global
// list of disk front-end records.
//
// The adapter has no lock of its own: its initiator serialises commands.
#pragma once

#include <cstdint>
#include <mutex>

struct ScsiAdapter;
struct ScsiCcb;
struct ScsiDevice;
struct DiskFrontEnd;

// The issuer of commands, as the adapter sees it.
struct ScsiInitiator {
  void (*doneGood)(ScsiInitiator *initiator, ScsiCcb *ccb, uint8_t hostStatus, uint8_t scsiStatus);
  void (*doneStatus)(ScsiInitiator *initiator, ScsiCcb *ccb, uint8_t hostStatus,
                     uint8_t scsiStatus);
  void (*returnCcb)(ScsiInitiator *initiator, ScsiCcb *ccb);
  uint32_t (*initiatorId)(ScsiInitiator *initiator);
};

enum : uint8_t {
  SCSI_HOST_OK = 0,
  SCSI_HOST_SELECTION_TIMEOUT = 0x11,
  SCSI_HOST_BAD_OPCODE_GROUP = 22,
  SCSI_HOST_BAD_CDB_LENGTH = 26,
};
enum : uint8_t {
  SCSI_STATUS_GOOD = 0,
  SCSI_STATUS_CHECK_CONDITION = 2,
  SCSI_STATUS_RESERVATION_CONFLICT = 0x18,
};
enum : uint8_t { SCSI_XFER_IN = 1, SCSI_XFER_OUT = 2, SCSI_XFER_NONE = 3 };
enum : uint8_t { SCSI_TAG_SIMPLE = 0x20, SCSI_TAG_HEAD = 0x21, SCSI_TAG_ORDERED = 0x22 };

// One scatter-gather entry as the initiator describes it (12 bytes on the
// wire of the original interface; kept as a plain record here).
struct ScsiSgEntry {
  uint32_t length;
  uint64_t address;
};

// The adapter-level command block, owned by the initiator for the command.
struct ScsiCcb {
  ScsiCcb *next;
  ScsiCcb *prev;
  uint8_t lun;
  const uint8_t *cdb;
  uint32_t cdbLen;
  void *data;
  uint32_t dataLen;  // the residual once completed
  uint8_t xferDir;
  uint8_t segListIsPhysical;
  uint64_t segListBegin;
  uint64_t segListEnd;
  uint8_t tag;
  uint64_t startTime;
};

inline constexpr int kScsiMaxTargets = 16;
inline constexpr int kScsiMaxAdapters = 60;
inline constexpr uint8_t kScsiNoTargetId = 255;

struct ScsiAdapter {
  ScsiInitiator *initiator;
  struct ScsiDeviceList *deviceList;
  int number;
  ScsiDevice *noTarget;
  ScsiDevice *targets[kScsiMaxTargets];
  void (*noLunCommand)(ScsiDevice *device, uint8_t opcode);
};

// Expected CDB length of each opcode group (opcode >> 5).
inline constexpr uint16_t kScsiCdbReserved = 0xFFFF;
inline constexpr uint16_t kScsiCdbVendor = 0xFFFE;
inline constexpr uint16_t ScsiCdbLengthTable[8] = {6,  10, 10, kScsiCdbReserved, 16,
                                                   12, kScsiCdbVendor, kScsiCdbVendor};

// The newest-first list of disk front-end records, one per process.
struct ScsiDeviceList {
  DiskFrontEnd *head;
  // Context values the disk front end reads; the front door resets them.
  uint32_t state;
  bool keepRedo;
  bool suspend;
};

ScsiDeviceList *ScsiDeviceList_Global();
// The one lock over the device-record list, the adapter registry and the
// front door's device slots.
std::mutex &ScsiDeviceList_Mutex();
void ScsiDeviceList_Push(DiskFrontEnd *record);
DiskFrontEnd *ScsiDeviceList_Head();
DiskFrontEnd *ScsiDeviceList_Pop();
// Takes record off the list wherever it stands; closed devices leave no
// dangling entries behind.
void ScsiDeviceList_Remove(DiskFrontEnd *record);
void ScsiDeviceList_ResetContext();

ScsiAdapter *ScsiAdapter_Create(ScsiDeviceList *list, ScsiInitiator *initiator, int number);
void ScsiAdapter_Destroy(ScsiAdapter *adapter);
void ScsiAdapter_AttachTarget(ScsiAdapter *adapter, int targetId, ScsiDevice *device);
uint8_t ScsiAdapter_GetXferDirection(ScsiAdapter *adapter, int targetId, uint8_t opcode);
void ScsiAdapter_NoLunCommand(ScsiDevice *device, uint8_t opcode);

void QueueCommand(ScsiAdapter *adapter, ScsiCcb *ccb, int targetId);
void PostCommand(ScsiDevice *device, ScsiCcb *ccb, uint32_t residual);
bool Scsi_ScheduleCommand(ScsiDevice *device, ScsiCcb *ccb, bool respectReadyList);
