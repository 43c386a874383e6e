// The emulated hard disk: a SCSI direct-access device over a disk front
// end. The CD-ROM device is built on it with its own type and record size.
#pragma once

#include <cstddef>
#include <cstdint>

#include "lib/rvxscsilib/diskFrontEnd.h"
#include "lib/rvxscsilib/scsiDevice.h"

struct ScsiDisk {
  ScsiDevice base;
  DiskFrontEnd frontEnd;
  uint64_t capacity;  // blocks
  uint32_t blockSize;
  uint8_t page01[8];
  uint8_t page03[24];
  uint8_t page04[24];
};

extern const ScsiDeviceMethods kScsiDiskMethods;

// NULL when the disk cannot be configured or opened; nothing of the attempt
// is left behind (no record on the device-record list, no device).
ScsiDevice *ScsiDisk_Create(ScsiAdapter *adapter, uint8_t targetId);
ScsiDevice *ScsiDisk_CreateEx(ScsiAdapter *adapter, uint8_t targetId, uint8_t deviceType,
                              size_t recordSize);
inline ScsiDisk *ScsiDisk_From(ScsiDevice *dev) { return reinterpret_cast<ScsiDisk *>(dev); }

void ScsiDisk_ReadWrite(ScsiDevice *dev, ScsiDeviceCcb *entry, ScsiCompletionFn done,
                        void *doneData);
void ScsiDisk_Inquiry(ScsiDevice *dev, ScsiDeviceCcb *entry);
// The hard disk's 36-byte standard INQUIRY data; false (CHECK CONDITION set)
// when the CDB asks for what no target answers.
bool ScsiDisk_BuildInquiry(ScsiDevice *dev, const ScsiDeviceCcb *entry, uint8_t *inq);
void ScsiDisk_ReadCapacity(ScsiDevice *dev, ScsiDeviceCcb *entry);
