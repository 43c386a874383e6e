// The emulated SCSI target from which the hard disk, the CD-ROM and the
// adapter's no-target device derive: the active ring and the ready list,
// the dispatcher, fixed-format sense data with its CHECK CONDITION rules,
// and the commands every target shares.
//
// A class is a table of 20 operations merged over its base's; the
// operations it replaces stay reachable through a super table.
#pragma once

#include <cstddef>
#include <cstdint>

#include "lib/rvxscsilib/scsiAdapter.h"

struct ScsiDevice;

// An entry of the active ring: the command as the device works on it.
struct ScsiDeviceCcb {
  uint8_t cdb[12];
  uint32_t cdbLen;
  uint8_t lun;
  uint8_t segListIsPhysical;
  uint8_t xferDir;
  uint32_t dataLen;  // the residual once the command has run
  void *data;
  uint32_t bufLen;   // the buffer's length, kept when dataLen becomes the residual
  uint64_t segListBegin;
  uint64_t segListEnd;
  ScsiCcb *ccb;
};

using ScsiCompletionFn = void (*)(ScsiDeviceCcb *entry, void *data);

// What the dispatcher put in place of a command's buffer and list while a
// class works on it, to be put back at completion.
struct ScsiBounceRecord {
  bool bounced;  // the list was converted or bounced: the fields below are the originals
  void *data;
  uint32_t dataLen;
  uint32_t bufLen;
  uint64_t segListBegin;
  uint64_t segListEnd;
  uint8_t segListIsPhysical;
  uint32_t segments;  // entries of the original list
  uint8_t *buffer;    // the bounce buffer (several entries) or the scratch buffer, owned
  uint32_t length;    // its length
  bool scratch;       // a command without data got a buffer of its own
};

// One dispatched command: the copy of its ring entry that the class works
// on and its bounce record.
struct ScsiWorkCcb {
  ScsiDevice *dev;
  ScsiDeviceCcb entry;
  ScsiBounceRecord bounce;
};

struct ScsiDeviceMethods {
  bool (*isSupported)(ScsiDevice *dev, uint8_t lun, uint8_t opcode, uint32_t cdbLen);  // 0
  bool (*abortCcb)(ScsiDevice *dev, ScsiCcb *ccb);                                     // 1
  void (*reset)(ScsiDevice *dev, uint8_t lun);                                         // 2
  void (*dispatchCdb)(ScsiDevice *dev, ScsiDeviceCcb *entry, ScsiCompletionFn done,
                      void *doneData);                                                 // 3
  bool (*powerOn)(ScsiDevice *dev);                                                    // 4
  bool (*flush)(ScsiDevice *dev, bool reset, bool drain);                              // 5
  bool (*saveState)(ScsiDevice *dev, void *checkpoint);                                // 6
  bool (*saveCcb)(ScsiDevice *dev, ScsiCcb *ccb, void *checkpoint, const char *key);   // 7
  void (*destroy)(ScsiDevice *dev);                                                    // 8
  void (*requestSense)(ScsiDevice *dev, ScsiDeviceCcb *entry);                         // 9
  int (*getModePageLength)(ScsiDevice *dev, uint8_t lun, uint8_t page);                // 10
  void (*modeSensePage)(ScsiDevice *dev, ScsiDeviceCcb *entry, uint8_t page,
                        uint8_t *dst);                                                 // 11
  bool (*takesSgList)(ScsiDevice *dev, uint8_t opcode);                                // 12
  uint8_t (*getXferDirection)(ScsiDevice *dev, uint8_t opcode);                        // 13
  const char *(*getOpcodeName)(ScsiDevice *dev, uint8_t opcode);                       // 14
  bool (*isHardDisk)(ScsiDevice *dev);                                                 // 15
  uint8_t (*getPnpType)(ScsiDevice *dev);                                              // 16
  const char *(*getProductName)(ScsiDevice *dev);                                      // 17
  void (*getGeometry)(ScsiDevice *dev, uint32_t *c, uint32_t *h, uint32_t *s);         // 18
  void (*noteCommand)(ScsiDevice *dev, const uint8_t *cdb);                            // 19
};
static_assert(sizeof(ScsiDeviceMethods) == 20 * sizeof(void *));

inline constexpr int kScsiRingSize = 9;
inline constexpr int kScsiSenseSize = 18;
// Class levels that may override the base: hard disk (or no-target), CD-ROM.
inline constexpr int kScsiSuperLevels = 2;

struct ScsiDevice {
  ScsiDeviceMethods methods;
  uint8_t targetId;
  uint8_t deviceType;  // 0 direct access, 5 CD-ROM, 0x1F none
  uint16_t lunMask;
  ScsiAdapter *adapter;
  uint8_t dispatched;
  bool orderedRunning;
  ScsiDeviceCcb ring[kScsiRingSize];
  uint32_t ringHead;
  uint32_t ringTail;
  ScsiCcb *readyHead;
  ScsiCcb *readyTail;
  bool checkCondition;
  bool reservationConflict;
  bool readOnly;  // sets the write-protect bit of MODE SENSE
  uint8_t sense[kScsiSenseSize];
  uint64_t supportedPages;
  uint8_t page02[14];
  uint8_t page0A[10];
  int outstanding;
  int maxOutstanding;
  ScsiDeviceMethods super[kScsiSuperLevels];
  int superLevels;
};

// Sense keys and codes the devices report.
enum : uint8_t {
  SCSI_SENSE_NO_SENSE = 0,
  SCSI_SENSE_NOT_READY = 2,
  SCSI_SENSE_MEDIUM_ERROR = 3,
  SCSI_SENSE_ILLEGAL_REQUEST = 5,
  SCSI_SENSE_DATA_PROTECT = 7,
};
enum : uint8_t {
  SCSI_ASC_LUN_NOT_SUPPORTED = 0x05,
  SCSI_ASC_WRITE_ERROR = 0x0C,
  SCSI_ASC_READ_ERROR = 0x11,
  SCSI_ASC_INVALID_OPCODE = 0x20,
  SCSI_ASC_LBA_OUT_OF_RANGE = 0x21,
  SCSI_ASC_INVALID_FIELD_IN_CDB = 0x24,
  SCSI_ASC_PARAM_LIST_LENGTH = 0x1A,
  SCSI_ASC_WRITE_PROTECTED = 0x27,
  SCSI_ASC_SAVING_NOT_SUPPORTED = 0x39,
  SCSI_ASC_MEDIUM_NOT_PRESENT = 0x3A,
};

extern const ScsiDeviceMethods kScsiDeviceBaseMethods;

// Allocates a zero-filled record of recordSize bytes (at least a
// ScsiDevice) and installs the base class.
ScsiDevice *ScsiDevice_Init(ScsiAdapter *adapter, uint8_t targetId, uint8_t deviceType,
                            size_t recordSize);
// For each non-null slot of cls: the device's current entry goes to super,
// cls's entry takes its place.
void ScsiDevice_MergeMethods(ScsiDeviceMethods *super, ScsiDevice *dev,
                             const ScsiDeviceMethods &cls);
void ScsiDevice_EnqueueActive(ScsiDevice *dev, const ScsiCcb *ccb);
// Gives the command the buffer its class works on: the given buffer for a
// class that takes the list itself (or when there is no list), a scratch
// buffer for a command without data, else the list's one entry, or one
// bounce buffer holding all of its entries in order.
void ScsiDevice_PrepareTransfer(ScsiDevice *dev, ScsiWorkCcb *work);
// The entries of a command's scatter-gather list (count 0 when it holds no
// whole entry).
uint32_t ScsiDevice_SegmentCount(uint64_t begin, uint64_t end);
inline const ScsiSgEntry *ScsiDevice_Segments(uint64_t begin) {
  return reinterpret_cast<const ScsiSgEntry *>(static_cast<uintptr_t>(begin));
}
// A segment address is the memory's own address in this library.
inline void *Scsi_MapSegment(uint64_t address) {
  return reinterpret_cast<void *>(static_cast<uintptr_t>(address));
}
// Copies length bytes of source into the memory of the segment at address.
void ScsiDevice_CopyToSegments(uint64_t address, const void *source, uint32_t length);
void Dispatch(ScsiDevice *dev);
// The completion of every dispatched command (data: its ScsiWorkCcb).
void ScsiDevice_CompleteCcb(ScsiDeviceCcb *entry, void *workCcb);
void ScsiDevice_CheckCondition(ScsiDevice *dev, uint8_t key, uint8_t asc, uint8_t ascq);
// CHECK CONDITION (5, 0x24, 0) pointing at byte fieldByte of the CDB (or of
// the parameter data when inCdb is false).
void ScsiDevice_InvalidFieldInCdb(ScsiDevice *dev, bool inCdb, uint16_t fieldByte);
// The device has that LUN (the mask covers LUNs 0 to 15; any other has
// none).
inline bool ScsiDevice_HasLun(const ScsiDevice *dev, uint8_t lun) {
  return lun < 16 && (dev->lunMask & (1u << lun)) != 0;
}
// Sense whose key is not zero is waiting to be read.
inline bool ScsiDevice_SenseValid(const ScsiDevice *dev) { return (dev->sense[0] & 0x80) != 0; }

// Copies what an answer holds into the command's buffer: no more than the
// CDB's allocation length, the buffer or the answer, and sets the residual.
void ScsiDevice_Answer(ScsiDeviceCcb *entry, const uint8_t *answer, uint32_t answerLen,
                       uint32_t allocationLen);
// The allocation length field of the standard commands (INQUIRY, REQUEST
// SENSE, MODE SENSE(6), MODE SENSE(10)).
uint32_t ScsiDevice_AllocationLength(const ScsiDeviceCcb *entry);

// The common commands, for classes that extend them.
void ScsiDevice_BaseDispatchCdb(ScsiDevice *dev, ScsiDeviceCcb *entry, ScsiCompletionFn done,
                                void *doneData);
// Builds the 36-byte standard INQUIRY data common to every target; false
// (and CHECK CONDITION set) when the CDB asks for what no target answers.
bool ScsiDevice_CommonInquiry(ScsiDevice *dev, const ScsiDeviceCcb *entry, uint8_t *out36);
