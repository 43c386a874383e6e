// Guest system trees for the reconfiguration's file tests: PE files of
// given versions, cabinets made by gcab (a driver cache, an installation's
// drivers cabinet), installers (bytes then a cabinet, as self-extracting
// installers carry them), hotfix uninstall folders and a setup.log. The
// tree goes into any folder: a temporary one, or a small NTFS volume
// mounted through ntfs-3g (NtfsVolume) where attributes and the volume's
// own behaviour matter.
#pragma once

#include <sys/types.h>

#include <string>
#include <utility>
#include <vector>

namespace rvxtest {

// A PE file with a version resource; pad adds bytes so files differ.
std::string GuestPeBytes(const std::string &version, const std::string &originalName,
                         const std::string &pad = "");

// Writes bytes at root/rel, making the folders on the way ('/' separated).
bool WriteGuestFile(const std::string &root, const std::string &rel, const std::string &bytes);

// One cabinet member: its name in the cabinet and its bytes.
using CabMember = std::pair<std::string, std::string>;

// Makes a cabinet with gcab (compressed when asked); false with *error.
bool MakeCabinet(const std::string &cabPath, const std::vector<CabMember> &members, std::string *error,
                 bool compress = false);

// What an installation's drivers cabinet (ravlen_drivers.cab) holds, by
// the names the replacement takes out of it: small PE files and an .inf
// standing in for the drivers themselves, which are not built here.
std::vector<CabMember> InstallationDrivers();

// An installer: some program bytes, then the cabinet of members.
bool MakeInstaller(const std::string &path, const std::vector<CabMember> &members, std::string *error,
                   bool compress = false);

// A setup.log of an NT 4.0 guest under systemFolder ("WINNT").
std::string GuestSetupLog(const std::string &systemFolder);

// A small NTFS volume in an image file, mounted through a loop device and
// ntfs-3g for the object's life. Needs root and FUSE: Mount fails with the
// reason otherwise.
class NtfsVolume {
 public:
  NtfsVolume() = default;
  ~NtfsVolume();
  NtfsVolume(const NtfsVolume &) = delete;
  NtfsVolume &operator=(const NtfsVolume &) = delete;
  // image: the file to make (sizeBytes large); folder: the mount folder.
  bool Mount(const std::string &image, const std::string &folder, uint64_t sizeBytes, std::string *why);
  // Unmounts (ntfs-3g writes everything back) and mounts again.
  bool Remount(std::string *why);
  bool Unmount();
  const std::string &folder() const { return folder_; }

 private:
  std::string image_, folder_, device_;
  bool mounted_ = false;
};

}  // namespace rvxtest
