// The emulated CD-ROM: the hard disk with a CD-ROM layer on top. Reads of
// data sectors take the hard disk's path (its front end reads 2048-byte
// blocks through the CD-ROM interpreter); INQUIRY and MODE SENSE(6) are
// answered here; every other command goes to the interpreter as a packet,
// whose sense becomes the device's CHECK CONDITION. A "cdrom-raw" device
// hands the host drive the read-side commands as they are.
#pragma once

#include <cstdint>

#include "lib/rvxscsilib/scsiDisk.h"

struct ScsiCdrom {
  ScsiDisk disk;
  uint8_t page0D[8];
  uint8_t page0E[16];
  uint8_t page2A[20];
  bool raw;
};

extern const ScsiDeviceMethods kScsiCdromMethods;

// NULL when the device cannot be configured (nothing is left behind).
ScsiDevice *ScsiCdrom_Create(ScsiAdapter *adapter, uint8_t targetId);
void ScsiCdrom_SetRawMode(DiskFrontEnd *record, const char *deviceType);
inline ScsiCdrom *ScsiCdrom_From(ScsiDevice *dev) { return reinterpret_cast<ScsiCdrom *>(dev); }
