/*
 * Builds guest files for tests. It makes PE images carrying version resources and writes files
 * into nested folders. It packs members into cabinets by running gcab and wraps a cabinet in an
 * installer. It also writes a setup.log text. NtfsVolume makes a sparse image, formats it with
 * mkntfs, attaches it to a loop device and mounts it with ntfs-3g. Unmount reverses those steps in
 * the opposite order.
 */
#include "test/support/guestFiles.h"

#include <fcntl.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "test/support/command.h"
#include "test/support/loopdevice.h"
#include "test/support/pewriter.h"
#include "test/support/tempdir.h"

namespace rvxtest {

std::string GuestPeBytes(const std::string &version, const std::string &originalName, const std::string &pad) {
  PeWriter w;
  // The same version string goes into the fixed file and product versions and into the FileVersion
  // string; pad lands in Comments, so two files of one version can still differ in bytes.
  w.FileVersion(ParsePeVersion(version))
      .ProductVersion(ParsePeVersion(version))
      .String("CompanyName", "fooCorp")
      .String("FileVersion", version)
      .String("OriginalFilename", originalName)
      .String("Comments", pad);
  std::vector<uint8_t> bytes = w.Build();
  return std::string(bytes.begin(), bytes.end());
}

bool WriteGuestFile(const std::string &root, const std::string &rel, const std::string &bytes) {
  std::string path = root;
  // Only root itself is made here, one level deep; its parent must already exist.
  if (!root.empty() && mkdir(root.c_str(), 0755) != 0 && errno != EEXIST) return false;
  size_t start = 0;
  while (true) {
    // Every prefix of rel that ends before a slash is made in turn. For example, "a/b/c.sys" makes
    // root/a and then root/a/b before the file is written.
    size_t slash = rel.find('/', start);
    if (slash == std::string::npos) break;
    path = root + "/" + rel.substr(0, slash);
    if (mkdir(path.c_str(), 0755) != 0 && errno != EEXIST) return false;
    start = slash + 1;
  }
  path = root + "/" + rel;
  int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (fd < 0) return false;
  // A short write counts as failure, but close is still called so the descriptor is released; both
  // must succeed.
  bool ok = write(fd, bytes.data(), bytes.size()) == static_cast<ssize_t>(bytes.size());
  return close(fd) == 0 && ok;
}

bool MakeCabinet(const std::string &cabPath, const std::vector<CabMember> &members, std::string *error,
                 bool compress) {
  TempDir scratch;
  // -z is added only when compression is asked for; the cabinet path must come before the member
  // files.
  std::vector<std::string> argv = {"gcab", "-c", "-n"};
  if (compress) argv.push_back("-z");
  argv.push_back(cabPath);
  // Each member is first written as a file under scratch, and the path TempDir::Write returns is
  // what gcab is given.
  for (const CabMember &m : members) argv.push_back(scratch.Write(m.first, m.second));
  CommandResult r = RunCommand(argv);
  // Only the exit code is checked; gcab's own output is not passed on in *error.
  if (r.exitCode != 0) {
    *error = "gcab could not make " + cabPath;
    return false;
  }
  return true;
}

std::vector<CabMember> InstallationDrivers() {
  // The buslogic member is named differently in the cabinet than in its OriginalFilename, and the
  // .inf is plain CRLF text, not a PE file.
  return {{"rvscsi.sys", GuestPeBytes("1.1.0.0", "rvscsi.sys", "scsi")},
          {"buslogic_for_nt.sys", GuestPeBytes("1.0.0.7", "buslogic.sys", "nt scsi")},
          {"rvx_svga.inf", "[Version]\r\nSignature=\"$Windows NT$\"\r\nClass=Display\r\n"},
          {"rvx_fb.dll", GuestPeBytes("2.0.0.1", "rvx_fb.dll")},
          {"rvx_mode.dll", GuestPeBytes("2.0.0.1", "rvx_mode.dll")},
          {"rvx_svga.sys", GuestPeBytes("2.0.0.1", "rvx_svga.sys")}};
}

bool MakeInstaller(const std::string &path, const std::vector<CabMember> &members, std::string *error,
                   bool compress) {
  TempDir scratch;
  if (!MakeCabinet(scratch.File("inner.cab"), members, error, compress)) return false;
  // The cabinet starts after an 18-byte stub text and 3000 filler bytes, at offset 3018, so a
  // reader has to search for it.
  std::string bytes = "MZ installer stub " + std::string(3000, 'x') + TempDir::Read(scratch.File("inner.cab"));
  // path must contain a slash: "out/setup.exe" splits into folder "out" and name "setup.exe".
  size_t cut = path.rfind('/');
  if (cut == std::string::npos || !WriteGuestFile(path.substr(0, cut), path.substr(cut + 1), bytes)) {
    *error = "cannot write " + path;
    return false;
  }
  return true;
}

std::string GuestSetupLog(const std::string &systemFolder) {
  // With systemFolder "WINNT", every path in the log begins "\WINNT\system32\...", and every line
  // ends in CRLF.
  std::string s = "\\" + systemFolder;
  return "[Paths]\r\nTargetDirectory = \"" + s + "\"\r\n[Files.WinNt]\r\n" +
         s + "\\system32\\kernel32.dll = \"kernel32.dll\",\"5f3a1\"\r\n" +
         s + "\\system32\\ntoskrnl.exe = \"ntkrnlmp.exe\",\"8c0b2\"\r\n" +
         s + "\\system32\\drivers\\atapi.sys = \"atapi.sys\",\"c1d2\"\r\n" +
         s + "\\system32\\hal.dll = \"halmps.dll\",\"1f2e3\"\r\n" +
         s + "\\system32\\user32.dll = \"user32.dll\",\"4a5b6\"\r\n";
}

NtfsVolume::~NtfsVolume() { Unmount(); }

bool NtfsVolume::Mount(const std::string &image, const std::string &folder, uint64_t sizeBytes, std::string *why) {
  // Checked before anything is created, so a machine without root or FUSE leaves no image behind.
  if (geteuid() != 0 || access("/dev/fuse", R_OK | W_OK) != 0) {
    *why = "an NTFS guest volume needs root and FUSE (/dev/fuse) for ntfs-3g";
    return false;
  }
  image_ = image;
  folder_ = folder;
  // O_TRUNC drops any earlier image, and ftruncate then sets it to sizeBytes without writing data.
  int fd = open(image.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (fd < 0 || ftruncate(fd, static_cast<off_t>(sizeBytes)) != 0) {
    *why = image + ": " + strerror(errno);
    if (fd >= 0) close(fd);
    return false;
  }
  close(fd);
  // The geometry and sector size are given explicitly because the target is a plain file with no
  // device to ask.
  if (RunCommand({"mkntfs", "-Q", "-F", "-q", "-s", "512", "-p", "0", "-H", "255", "-S", "63", "-L", "GUEST", image})
          .exitCode != 0) {
    *why = "mkntfs failed (is ntfs-3g installed?)";
    return false;
  }
  // The result is not checked, so an existing folder is accepted; a real failure shows up at mount
  // time.
  mkdir(folder.c_str(), 0700);
  return Remount(why);
}

bool NtfsVolume::Remount(std::string *why) {
  // Unmount does nothing when nothing is mounted, so Mount's first call and later remounts share
  // this path.
  Unmount();
  // Through a loop device: its unmount waits until ntfs-3g has written
  // everything back.
  std::string out = RunCommand({FindSystemProgram("losetup"), "--find", "--show", image_}).out;
  while (!out.empty() && (out.back() == '\n' || out.back() == ' ')) out.pop_back();
  if (out.empty()) {
    *why = "no loop device could be set up for " + image_;
    return false;
  }
  device_ = out;
  if (RunCommand({"ntfs-3g", device_, folder_}).exitCode != 0) {
    *why = "ntfs-3g could not mount " + device_;
    // The loop device is detached at once so a failed mount leaves nothing attached.
    RunCommand({FindSystemProgram("losetup"), "-d", device_});
    device_.clear();
    return false;
  }
  mounted_ = true;
  return true;
}

bool NtfsVolume::Unmount() {
  bool ok = true;
  if (mounted_) {
    // A busy folder is detached lazily instead, but the call still returns false; mounted_ is
    // cleared either way.
    if (umount2(folder_.c_str(), 0) != 0) {
      umount2(folder_.c_str(), MNT_DETACH);
      ok = false;
    }
    mounted_ = false;
  }
  // The loop device is detached only after the mount is gone.
  if (!device_.empty()) {
    RunCommand({FindSystemProgram("losetup"), "-d", device_});
    device_.clear();
  }
  return ok;
}

}  // namespace rvxtest
