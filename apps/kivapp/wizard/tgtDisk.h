// The target disk, as page 6 (pages/tgtDiskPage.h) makes it: the virtual
// disk types, the deletion of a file this run made, the host's own disks
// refused as clone targets, and the free room for a new file.
#pragma once

#include <cstdint>
#include <string>

#include "apps/kivapp/wizard/wizardState.h"

namespace kiv {

// Virtual disk types of CreateVirtualDisk: 1 one growing file, 2 one file
// allocated now, 3 growing 2 GB files, 4 allocated 2 GB files. Only a
// checked (1) box counts; grayed is not set.
long VmdkCreateFlags(int splitValue, int flatValue);
// Types that allocate their whole capacity when they are made.
bool VmdkTypeIsFlat(long diskType);

// The long-integer rounding of the wizard's figures: halves to even.
int64_t TgtDiskRound(double value);

// Releases the target and deletes every file of the virtual disk this run
// created (never one it did not create). Errors are ignored.
void DeleteTargetVmdk(WizardState &s);

// True when disk number diskNum of this computer must not be written as a
// clone target: it is the host's boot disk, or one of its file systems is
// mounted on this host (also through a loop device over an image file).
// why (optional) receives the reason. The cloning run asks again right
// before it writes the disk's first sector.
bool TargetIsHostDisk(long diskNum, long hostBootDisk, std::string *why = nullptr);

// Free megabytes for a new file at path (the volume of its nearest
// existing folder), rounded half to even, and that volume's mount point.
// False when the volume cannot be read.
bool TargetFreeMB(const std::string &path, int64_t &freeMB, std::string &drive);

}  // namespace kiv
