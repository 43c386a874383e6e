// Disks, volumes and mount folders.
#include <sys/stat.h>
#include <sys/statfs.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

#include "apps/kivapp/kivUtils/kivUtils.h"
#include "lib/public/round.h"
#include "os/volumeDevice.h"

namespace kiv {
namespace {

// A folder on a file system that can hold mount folders: not a network
// share, not read-only.
bool IsLocalWritableFolder(const std::string &folder) {
  // Both calls must succeed: statfs gives the file system type and statvfs the read-only flag, and
  // failure of either counts as unusable.
  struct statfs fs;
  struct statvfs vfs;
  if (statfs(folder.c_str(), &fs) != 0 || statvfs(folder.c_str(), &vfs) != 0) return false;
  if (vfs.f_flag & ST_RDONLY) return false;
  switch (static_cast<unsigned long>(fs.f_type)) {
    case 0x6969UL:      // NFS
    case 0x517BUL:      // SMB
    case 0xFF534D42UL:  // CIFS
    case 0xFE534D42UL:  // SMB2
      return false;
    default:
      // Any other file system type still needs write access for this process, since the mount root
      // is created below this folder.
      return access(folder.c_str(), W_OK) == 0;
  }
}

// The mount root must be a real folder of ours that no one else can enter:
// a link or someone else's folder there would steer every mount elsewhere.
bool UsableMountRoot(const std::string &root) {
  struct stat st;
  // lstat, not stat, so a symbolic link at the root path is judged as a link and fails the
  // directory test instead of being followed.
  if (lstat(root.c_str(), &st) != 0) {
    // Only a missing root is created; any other lstat error rejects the folder.
    if (errno != ENOENT) return false;
    if (mkdir(root.c_str(), 0700) != 0) return false;
    // The path is examined again after mkdir, so the checks below apply to what now exists there
    // and not to what was requested.
    if (lstat(root.c_str(), &st) != 0) return false;
  }
  // Mode bits 077 cover group and others, and all of them must be clear, as with the 0700 used
  // when creating.
  return S_ISDIR(st.st_mode) && st.st_uid == geteuid() && (st.st_mode & 077) == 0;
}

// The call security the wizard sets on the mount service and the engine's
// volumes: the system's defaults, acting as the caller, with the caller's
// identity as it is at each call (dynamic cloaking).
engine::ProxyBlanket WizardBlanket() {
  engine::ProxyBlanket blanket;
  blanket.impersonationLevel = engine::kProxyImpersonate;
  blanket.capabilities = engine::kProxyDynamicCloaking;
  return blanket;
}

}  // namespace

// The sector count is (cylinders + extraCylinders) × heads × sectors per track, computed in 64
// bits and then divided by 2048 through Round_HalfEvenRatio; for example 1024 cylinders, 16 heads
// and 63 sectors give 1,032,192 sectors, which is 504.
int64_t GeometryToMB(engine::IKseDisk2 &disk, long extraCylinders) {
  int64_t sectors = (static_cast<int64_t>(disk.Cylinders()) + extraCylinders) *
                    static_cast<int64_t>(disk.Heads()) * static_cast<int64_t>(disk.SectorsPerTrack());
  return Round_HalfEvenRatio(sectors, 2048);
}

// Any name containing "FAT", such as FAT16 or FAT32, matches, while NTFS must match exactly; both
// tests are case sensitive.
bool IsFatOrNtfsVolume(engine::IKseVolume2 &volume) {
  std::string fs = volume.FileSystem();
  return fs.find("FAT") != std::string::npos || fs == "NTFS";
}

// Scans drive letters C to Z in order and takes the first volume whose mount point is on NTFS or
// on a local writable file system and whose "mnt" subfolder passes UsableMountRoot, creating it if
// absent. mountRoot is written only on success, and a locator failure or a scan with no match
// leaves it unchanged.
bool MakeMountRoot(std::string &mountRoot) {
  std::shared_ptr<engine::IKse2Locator> locator;
  try {
    locator = NewLocator();
  } catch (const std::exception &) {
    return false;
  }
  for (char letter = 'C'; letter <= 'Z'; ++letter) {
    try {
      auto volume = locator->GetVolume(std::string(1, letter) + ":");
      if (!volume) continue;
      std::string folder = StripTrailingBackslash(volume->MountPoint());
      // Volumes with no mount point are skipped, and an exception on any one drive moves on to the
      // next letter.
      if (folder.empty()) continue;
      // On this host a mount folder needs no NTFS: a local writable file
      // system serves as well.
      if (volume->FileSystem() != "NTFS" && !IsLocalWritableFolder(folder)) continue;
      std::string root = folder + "/mnt";
      if (UsableMountRoot(root)) {
        mountRoot = root;
        return true;
      }
    } catch (const std::exception &) {
      // next drive
    }
  }
  return false;
}

// Each failure before or during the mount unloads the wait window if there is one, shows a
// critical message and returns false. Blanket failures show only an information message, and the
// mount still goes ahead. A null disk returned without an exception gives false with no message.
bool KelvoyMountDisk(const std::string &diskName, WaitWindow *wait, bool setBlanket, bool readOnly,
                     bool optionBit, std::shared_ptr<engine::IKseDisk2> &disk) {
  std::shared_ptr<mount::IKelvoy2Locator> locator;
  try {
    locator = NewKelvoyLocator();
  } catch (const std::exception &e) {
    if (wait) wait->Unload();
    MsgBox("Cannot create Kelvoy2Locator: \r\n" + ErrorDescription(e), kMbCritical);
    return false;
  }
  std::shared_ptr<mount::IKelvoy2Service> service;
  try {
    service = ConnectMountService(*locator);
  } catch (const std::exception &e) {
    if (wait) wait->Unload();
    MsgBox("Cannot connect to Kelvoy2Service: \r\n" + ErrorDescription(e), kMbCritical);
    return false;
  }
  if (setBlanket) {
    int32_t code = engine::Proxy_SetBlanket(*service, engine::ProxyFace::kDispatch, WizardBlanket());
    if (code != 0) {
      MsgBox("CoSetProxyBlanket on IUnknown failed with error code: " + std::to_string(code),
             kMbInformation, "CoSetProxyBlanket Failure");
    }
    code = engine::Proxy_SetBlanket(*service, engine::ProxyFace::kOwn, WizardBlanket());
    if (code != 0) {
      MsgBox("CoSetProxyBlanket failed with error code: " + std::to_string(code), kMbInformation,
             "CoSetProxyBlanket Failure");
    }
  }
  long flags = 0;
  if (readOnly) {
    flags |= mount::kMountReadOnly;
    // The caller option is added only to read-only mounts on hosts of version 5.1 or later; the
    // epsilon keeps a stored 5.1 from failing the comparison through rounding.
    if (HostOSVersionQuiet() >= 5.1 - 1e-9) flags |= mount::kMountCallerOption;
  }
  if (optionBit) flags |= mount::kMountNoWriteThrough;
  try {
    disk = service->MountDisk(diskName, 0, flags, setBlanket);
  } catch (const std::exception &e) {
    if (wait) wait->Unload();
    MsgBox(ErrorDescription(e), kMbCritical);
    return false;
  }
  return disk != nullptr;
}

// A disk with a negative DevNum is read once. Any other disk is polled until its volume count
// equals the expected partition count: WinPartitions on hosts from 5.1, RecPartitions before. Each
// volume is then linked to its layout entry. Every failure, cancellation or timeout unloads the
// wait window, shows a critical message and leaves volumes untouched.
bool DetectVolumes(WaitWindow *wait, engine::IKse2Locator &locator, engine::IKseDisk2 &disk,
                   std::shared_ptr<engine::IKseVolumeList> &volumes) {
  auto fail = [&](const std::string &text) {
    if (wait) wait->Unload();
    MsgBox(text, kMbCritical);
    return false;
  };
  try {
    std::shared_ptr<engine::IKseVolumeList> list;
    if (disk.DevNum() < 0) {
      try {
        list = disk.Volumes();
      } catch (const std::exception &e) {
        return fail(ErrorDescription(e));
      }
    } else {
      long expected = HostOSVersionQuiet() >= 5.1 - 1e-9 ? disk.WinPartitions() : disk.RecPartitions();
      // The budget is in milliseconds, and each round subtracts what locator.Sleep reports, so
      // forty rounds of 3000 use it up. It is shown as seconds left, so 120000 shows as 120.
      long budget = 120000;
      long found = -1;
      while (budget >= 1) {
        // Events are pumped before Cancelled is checked, so a click on the wait window is seen,
        // and again after the description changes, so the new text is drawn.
        DoEvents();
        if (wait && wait->Cancelled()) return fail("Operation was cancelled by user");
        try {
          list = disk.Volumes();
        } catch (const std::exception &e) {
          return fail(ErrorDescription(e));
        }
        found = list ? list->Count() : 0;
        if (wait) {
          wait->SetDescription("Connecting to volumes on disk (" + std::to_string(disk.DevNum()) + "-" +
                               std::to_string(found) + "/" + std::to_string(expected) + ") (" +
                               std::to_string(Round_HalfEvenRatio(budget, 1000)) + " secs left)");
        }
        DoEvents();
        if (found == expected) break;
        // A wait that reports no time would never use up the budget.
        budget -= std::max<long>(locator.Sleep(3000), 1);
      }
      if (found != expected) return fail("Timed out waiting for all volumes to appear");
    }
    engine::KseLayout layout = disk.Layout();
    // A null list counts as zero volumes, so list->Item is never reached through it.
    long count = list ? list->Count() : 0;
    for (long i = 1; i <= count; ++i) {
      auto volume = list->Item(i);
      // One volume whose partition number is missing from the layout fails the whole detection,
      // though volumes linked before it keep their new index and position.
      if (!volume || !LinkVolumeToPartition(*volume, layout)) {
        long pnum = volume ? volume->PartitionNumber() : 0;
        return fail("Error in DetectVolumes:\r\nCannot set position or index for volume " +
                    std::to_string(pnum));
      }
    }
    volumes = list;
    return true;
  } catch (const std::exception &e) {
    return fail(ExceptionText("DetectVolumes", e));
  }
}

// Takes the first layout entry, counting from 1, with the volume's partition number, and gives the
// volume that entry's slot as index and its position. Returns false and changes nothing when no
// entry matches.
bool LinkVolumeToPartition(engine::IKseVolume2 &volume, const engine::KseLayout &layout) {
  long pnum = volume.PartitionNumber();
  for (long i = 1; i <= layout.Count(); ++i) {
    const engine::KsePartition &entry = layout.Item(i);
    if (entry.PartitionNumber() == pnum) {
      volume.SetIndex(i);
      volume.SetPosition(entry.Position());
      return true;
    }
  }
  return false;
}

// Returns 0 both when no volume has that partition number and when the match's position is itself
// 0; null slots are skipped.
long VolumePositionOfPartition(const VolumeArray &volumes, long partitionNumber) {
  for (const auto &volume : volumes) {
    if (volume && volume->PartitionNumber() == partitionNumber) return volume->Position();
  }
  return 0;
}

// Builds "<root>/<disk>.<position><tail>": root "/v/mnt", disk 2, position 3 and tail "" give
// "/v/mnt/2.3".
std::string VolumeMountPath(std::string_view mountRoot, long diskNumber, long position,
                            std::string_view tail) {
  if (diskNumber < 0) return "";
  return std::string(mountRoot) + "/" + std::to_string(diskNumber) + "." + std::to_string(position) +
         std::string(tail);
}

// With dismountFirst, up to five dismount tries follow, each after a one-second wait that keeps
// events flowing, and only the last error is kept. result is true only after a successful
// dismount, so a call without dismountFirst removes the mount point yet returns false.
bool DismountVolumes(engine::IKse2Locator &locator, engine::IKseVolume2 &volume, bool dismountFirst) {
  bool result = false;
  try {
    if (dismountFirst) {
      std::string description, source;
      long number = 0;
      for (int attempt = 0; attempt < 5 && !result; ++attempt) {
        WaitWithEvents(locator, 1000);
        try {
          volume.Dismount(false);
          result = true;
        } catch (const std::exception &e) {
          description = ErrorDescription(e);
          source = ErrorSource(e);
          number = ErrorNumber(e);
        }
      }
      if (!result) {
        std::string text = "Warning: could not cleanly dismount volume " +
                           std::to_string(volume.PartitionNumber()) + "\r\nDescription: " + description +
                           "\r\n Source: " + source + " Number: " + std::to_string(number) +
                           "\r\nVolume fs: " + volume.FileSystem() + " Label: " + volume.Label() +
                           " Position: " + std::to_string(volume.Position());
        MsgBox(text, kMbInformation);
        // After a failed dismount the mount point stays in place.
        return false;
      }
    }
    volume.RemoveMountPoint(volume.MountPoint(), true);
  } catch (const std::exception &) {
    // all errors ignored
  }
  return result;
}

void SetProxyBlanket(bool enable, engine::ProxyObject *object) {
  // Unlike the mount path, the return codes of both blanket calls are ignored here.
  if (!enable || object == nullptr) return;
  engine::Proxy_SetBlanket(*object, engine::ProxyFace::kDispatch, WizardBlanket());
  engine::Proxy_SetBlanket(*object, engine::ProxyFace::kOwn, WizardBlanket());
}

// Maps the device holding "/" to a physical drive number through the platform volume helpers; any
// failed step returns -1.
long GetHostSystemDisk() {
  struct stat st;
  if (stat("/", &st) != 0) return -1;
  char source[4096];
  if (!plat::VolumeDosDeviceTarget("/", source, sizeof source)) return -1;
  plat::VolumeDeviceFacts facts;
  if (!plat::VolumeDeviceOf(st.st_dev, source, &facts)) return -1;
  return plat::VolumeDevicePhysicalDrive(facts.diskName);
}

}  // namespace kiv
