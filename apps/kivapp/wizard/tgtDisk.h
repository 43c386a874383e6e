// The target disk page: a virtual disk file to create (or, when only
// reconfiguring, to open) or a disk of this computer, and, on leaving it,
// the target disk itself and the layout the clone will write to it.
#pragma once

#include <cstdint>
#include <string>

#include "apps/kivapp/wizard/wizardState.h"
#include "apps/kivapp/wizard/wizardView.h"

namespace kiv {

// Virtual disk types of CreateVirtualDisk: 1 one growing file, 2 one file
// allocated now, 3 growing 2 GB files, 4 allocated 2 GB files. Only a
// checked (1) box counts; grayed is not set.
long VmdkCreateFlags(int splitValue, int flatValue);
long VmdkCreateFlags(const TgtDiskControls &c);
// Types that allocate their whole capacity when they are made.
bool VmdkTypeIsFlat(long diskType);

// Enter hook of the page: captions and capacity for the task, the file
// dialog's filter, and no direct disk chosen.
void ToTgtDisk(WizardView &v, int nDirection);
void SetVmdkName(WizardView &v, const std::string &name);
void optTargetType_Click(WizardView &v, int index);
void ShowSelectedRawDisk(WizardView &v, long diskNum, int64_t capacityMB);
void cmdBrowseVmdk_Click(WizardView &v);
// The Select button: the chooser of this computer's disks.
void cmdSelectRawDisk_Click(WizardView &v);

// Releases the target and deletes every file of the virtual disk this run
// created (never one it did not create). Errors are ignored.
void DeleteTargetVmdk(WizardState &s);

// Leave hook of the page: true when the page may be left.
bool FromTgtDisk(WizardView &v, int nDirection);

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
