/*
 * Builds a sparse disk image of a Windows-like source computer for tests. SourceImageFactsOf fixes
 * the guest's strings and the partition layout first, and everything else follows from those
 * facts: sfdisk writes the partition table into the full-size image, and the volume is built as a
 * separate scratch file. Scratch files such as the hives, PE files, boot.ini, layout.inf and
 * cabinets are generated and listed with their destinations, then copied onto the volume through
 * mtools for FAT32 or through an ntfs-3g mount for NTFS. The finished volume is copied into the
 * image at the partition's offset, and the logical FAT32 volume, when asked for, is placed last.
 */
#include "test/support/sourceimage.h"

#include <fcntl.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <vector>

#include "platform/engine/core/hiveWriter.h"
#include "test/support/command.h"
#include "test/support/guestFiles.h"
#include "test/support/loopdevice.h"
#include "test/support/pewriter.h"
#include "test/support/tempdir.h"

namespace rvxtest {

namespace {

// A start of 63 sectors is 32256 bytes into the disk. The partition is capped at 64 MiB, which is
// 131072 sectors.
constexpr uint64_t kPartitionStart = 63;
constexpr uint64_t kPartitionBytesMax = 64ull << 20;
// The geometry the logical volume's layout follows.
constexpr uint64_t kFixtureHeads = 255, kFixtureTrack = 63;
// FAT32 of one-sector clusters needs 65525 clusters and its tables.
constexpr uint64_t kLogicalSectorsMin = 72000;

// Unmounts at the end of its scope, whatever happened, so that removing
// the scratch folder never reaches into the volume.
class MountGuard {
 public:
  // An empty folder means there is nothing to unmount.
  explicit MountGuard(std::string folder) : folder_(std::move(folder)) {}
  // If a plain unmount fails, for example because the mount is busy, a lazy detach still takes the
  // volume out of the folder tree before the scratch folder is removed.
  ~MountGuard() {
    if (folder_.empty()) return;
    if (umount2(folder_.c_str(), 0) != 0) umount2(folder_.c_str(), MNT_DETACH);
  }
  // The folder is cleared first so the destructor does not unmount again. On false, errno still
  // holds umount2's error, which the caller prints.
  bool Unmount() {
    std::string f = std::move(folder_);
    folder_.clear();
    return umount2(f.c_str(), 0) == 0;
  }

 private:
  std::string folder_;
};

// originalName goes into the PE's OriginalFilename string, and version becomes both its file and
// product version.
struct GuestFile {
  std::string path;  // below the system folder, '/'-separated
  std::string originalName;
  std::string version;
};

// Yields four files, plus intelide.sys for any guest but NT4 and rvscsi.sys for the rich tree. On
// XP SP2 MP, ntoskrnl.exe reports OriginalFilename ntkrnlmp.exe. On 2000 SP4, scsiport.sys carries
// 5.0.2195.7017 rather than the kernel's 5.0.2195.6717.
std::vector<GuestFile> GuestFiles(const SourceImageOptions &o, const SourceImageFacts &f) {
  std::string build = f.kernelVersion;
  std::vector<GuestFile> files = {
      {"system32/hal.dll", f.halName, build},
      {"system32/ntoskrnl.exe", o.guest == SourceGuest::kXpSp2Mp ? "ntkrnlmp.exe" : "ntoskrnl.exe", build},
      {"system32/kernel32.dll", "kernel32", build},
      {"system32/drivers/scsiport.sys", "scsiport.sys", o.guest == SourceGuest::k2000Sp4 ? "5.0.2195.7017" : build}};
  // Windows 2000 and later boot from IDE through intelide.sys, the file
  // whose presence selects the IDE rule of the reconfiguration.
  if (o.guest != SourceGuest::kNt4Sp6) files.push_back({"system32/drivers/intelide.sys", "intelide.sys", build});
  // A guest that once ran on an earlier product of ours keeps its SCSI
  // driver: the reconfiguration replaces it and keeps a backup.
  if (o.richTree) files.push_back({"system32/drivers/rvscsi.sys", "rvscsi.sys", kEarlierScsiDriverVersion});
  return files;
}

// The release's version of a build ("5.1.2600.2180" gives "5.1.2600.0").
std::string ReleaseVersion(const std::string &build) { return build.substr(0, build.rfind('.') + 1) + "0"; }

// The driver cache of Windows 2000 and later, as setup and the service
// pack leave it: driver.cab with the release's drivers, sp<n>.cab with the
// service pack's. Files of the scratch folder, each with its place below
// the system folder.
bool DriverCache(const SourceImageOptions &o, const SourceImageFacts &f, const TempDir &scratch,
                 std::vector<std::pair<std::string, std::string>> *placed, std::string *error) {
  // NT4 has no driver cache, so placed is left unchanged and the call succeeds.
  if (o.guest == SourceGuest::kNt4Sp6) return true;
  // The service pack number is the last character of csdVersion: "Service Pack 4" gives 4, and an
  // empty string gives 0. Only one digit is read.
  const int sp = f.csdVersion.empty() ? 0 : f.csdVersion.back() - '0';
  // driver.cab carries the release version, so kernel 5.0.2195.6717 gives 5.0.2195.0.
  std::vector<std::pair<std::string, std::string>> cabinets = {{"driver.cab", ReleaseVersion(f.kernelVersion)}};
  // The service pack cabinet, for example sp4.cab, carries the full build.
  if (sp > 0) cabinets.emplace_back("sp" + std::to_string(sp) + ".cab", f.kernelVersion);
  for (const auto &[cab, version] : cabinets) {
    std::vector<CabMember> members;
    // Both cabinets hold the same four driver names; only the version passed to GuestPeBytes
    // differs.
    for (const char *name : {"atapi.sys", "intelide.sys", "scsiport.sys", "pciide.sys"}) {
      members.emplace_back(name, GuestPeBytes(version, name, cab));
    }
    const std::string path = scratch.File(cab);
    if (!MakeCabinet(path, members, error)) return false;
    // The destination is, for example, "WINNT/driver cache/i386/sp4.cab".
    placed->emplace_back(path, f.systemFolder + "/" + kDriverCacheFolder + "/" + cab);
  }
  return true;
}

// The text is .reg-style, so each backslash in a value is written doubled: SystemRoot appears in
// the text as C:\\WINDOWS.
std::string SoftwareText(const SourceImageFacts &f) {
  std::string root = "C:\\\\" + f.systemFolder;
  return "[Microsoft\\Windows NT\\CurrentVersion]\n"
         "\"CurrentVersion\"=\"" + f.currentVersion + "\"\n"
         "\"CSDVersion\"=\"" + f.csdVersion + "\"\n"
         "\"CurrentType\"=\"" + f.currentType + "\"\n"
         "\"SystemRoot\"=\"" + root + "\"\n"
         "\"ProductName\"=\"fooOS\"\n"
         "[Microsoft\\Windows NT\\CurrentVersion\\Winlogon]\n"
         "\"Userinit\"=\"" + root + "\\\\system32\\\\userinit.exe,\"\n";
}

// The MountedDevices value is the four signature bytes followed by the partition's byte offset as
// eight bytes, both little-endian. For signature 0x5EC0DE01 and start 63, the offset is 32256
// (0x7E00), giving 01,de,c0,5e,00,7e,00,00,00,00,00,00.
std::string SystemText(const SourceImageOptions &o, const SourceImageFacts &f) {
  // MountedDevices: the signature and the partition's byte offset.
  char hex[64];
  uint64_t offset = f.partitionStart * 512;
  snprintf(hex, sizeof hex, "%02x,%02x,%02x,%02x", o.signature & 0xFF, o.signature >> 8 & 0xFF,
           o.signature >> 16 & 0xFF, o.signature >> 24 & 0xFF);
  std::string value = hex;
  for (int i = 0; i < 8; i++) {
    snprintf(hex, sizeof hex, ",%02x", static_cast<unsigned>(offset >> (8 * i) & 0xFF));
    value += hex;
  }
  // Current and Default of 1 select ControlSet001, the only control set the text creates.
  return "[Select]\n"
         "\"Current\"=dword:00000001\n"
         "\"Default\"=dword:00000001\n"
         "\"LastKnownGood\"=dword:00000002\n"
         "[ControlSet001\\Control\\Class]\n"
         "[ControlSet001\\Services\\fooDisk]\n"
         "\"Start\"=dword:00000000\n"
         "[MountedDevices]\n"
         "\"\\\\DosDevices\\\\C:\"=hex:" + value + "\n";
}

// On a non-zero exit, *error gets the program name, the exit code and the command's output. When
// input is given, it is handed to RunCommand.
bool Run(const std::vector<std::string> &argv, std::string *error, const std::string *input = nullptr) {
  CommandResult r = RunCommand(argv, input);
  if (r.exitCode == 0) return true;
  *error = argv[0] + " failed (exit " + std::to_string(r.exitCode) + "): " + r.out;
  return false;
}

// Copies the partition file into the disk image at its place, leaving
// holes where the volume has none.
// The rich tree's extra files on the mounted volume mnt.
bool AddRichTree(const std::string &mnt, std::string *error) {
  // mkdir -p builds the whole chain of non-ASCII and deeply nested folders in one step.
  const std::string deep = mnt + "/Documents and Settings/\u00dcser \u00e9t\u00e9/Desktop/a/b/c/d/e";
  if (!Run({"mkdir", "-p", deep}, error)) return false;
  // pagefile.sys is 8 MiB of 'P'.
  const std::vector<std::pair<std::string, std::string>> files = {
      {mnt + "/pagefile.sys", std::string(8 << 20, 'P')},
      {deep + "/na\u00efve caf\u00e9 \u65e5\u672c.txt", "deep and far\n"},
      {mnt + "/hidden.txt", "not shown\n"},
      {mnt + "/streamed.txt", "main stream\n"},
      {mnt + "/A long file name here.txt", "short name too\n"}};
  for (const auto &[path, bytes] : files) {
    int out = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    bool ok = out >= 0 && write(out, bytes.data(), bytes.size()) == static_cast<ssize_t>(bytes.size());
    // A failing close counts as a failed write, since an error can surface only when the file is
    // closed.
    if (out >= 0) ok = close(out) == 0 && ok;
    if (!ok) {
      *error = "cannot write " + path + ": " + strerror(errno);
      return false;
    }
  }
  // The three ntfs-3g extended attributes set hidden.txt's NTFS attribute bits, give streamed.txt
  // a named stream through the user namespace, and give the long-named file its separate short
  // name. The first failing setfattr stops the chain.
  return Run({"setfattr", "-n", "system.ntfs_attrib_be", "-v", "0x00000022", mnt + "/hidden.txt"}, error) &&
         Run({"setfattr", "-n", "user.Zone.Identifier", "-v", "[ZoneTransfer] ZoneId=3", mnt + "/streamed.txt"},
             error) &&
         Run({"setfattr", "-n", "system.ntfs_dos_name", "-v", "ALONGF~1.TXT", mnt + "/A long file name here.txt"},
             error);
}

// File i goes to folder d(i/250), and each folder is made when its first file is due: i=0 makes
// d0, and i=250 makes d1, which also takes f251. This fails if many/ already exists.
bool AddSmallFiles(const std::string &mnt, size_t count, std::string *error) {
  std::string bytes(2048, '\0');
  if (mkdir((mnt + "/many").c_str(), 0755) != 0) {
    *error = "cannot make many/: " + std::string(strerror(errno));
    return false;
  }
  for (size_t i = 0; i < count; ++i) {
    const std::string folder = mnt + "/many/d" + std::to_string(i / 250);
    if (i % 250 == 0 && mkdir(folder.c_str(), 0755) != 0) {
      *error = "cannot make " + folder + ": " + strerror(errno);
      return false;
    }
    // The letters are shifted by 7 from one file to the next: file 0 starts "abc…" and file 1
    // starts "hij…".
    for (size_t j = 0; j < bytes.size(); ++j) bytes[j] = static_cast<char>('a' + (i * 7 + j) % 26);
    const std::string path = folder + "/f" + std::to_string(i) + ".txt";
    int out = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    bool ok = out >= 0 && write(out, bytes.data(), bytes.size()) == static_cast<ssize_t>(bytes.size());
    if (out >= 0) ok = close(out) == 0 && ok;
    if (!ok) {
      *error = "cannot write " + path + ": " + strerror(errno);
      return false;
    }
  }
  return true;
}

// Copies in 1 MiB chunks, read with pread at pos and written with pwrite at offset+pos. Chunks
// that are entirely zero are skipped, so the sparse image keeps its holes; this relies on the
// target being zero there already.
bool PlacePartition(const std::string &part, const std::string &disk, uint64_t offset, std::string *error) {
  int in = open(part.c_str(), O_RDONLY | O_CLOEXEC);
  int out = open(disk.c_str(), O_WRONLY | O_CLOEXEC);
  bool ok = in >= 0 && out >= 0;
  std::vector<char> buf(1 << 20), zero(1 << 20, 0);
  uint64_t pos = 0;
  while (ok) {
    ssize_t n = pread(in, buf.data(), buf.size(), static_cast<off_t>(pos));
    // A read of 0 bytes is the end of the file and counts as success. A negative read is a
    // failure.
    if (n <= 0) {
      ok = n == 0;
      break;
    }
    if (memcmp(buf.data(), zero.data(), static_cast<size_t>(n)) != 0 &&
        pwrite(out, buf.data(), static_cast<size_t>(n), static_cast<off_t>(offset + pos)) != n)
      ok = false;
    pos += static_cast<uint64_t>(n);
  }
  if (in >= 0) close(in);
  if (out >= 0) close(out);
  if (!ok) *error = "cannot copy the volume into " + disk + ": " + strerror(errno);
  return ok;
}

// A volume file of sectors sectors at path, holes only.
bool MakeVolumeFile(const std::string &path, uint64_t sectors, std::string *error) {
  // Sizing with ftruncate allocates nothing, so even large volumes start as holes.
  const int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (fd < 0 || ftruncate(fd, static_cast<off_t>(sectors * 512)) != 0) {
    *error = path + ": " + strerror(errno);
    if (fd >= 0) close(fd);
    return false;
  }
  close(fd);
  return true;
}

// The logical FAT32 data volume, made with mkfs.fat and filled with
// mtools, placed into the disk image.
bool AddLogicalFat(const std::string &disk, const SourceImageFacts &f, const TempDir &scratch, std::string *error) {
  // The volume is built as its own file of logicalSectors sectors, then placed at logicalStart.
  const std::string volume = scratch.File("logical");
  if (!MakeVolumeFile(volume, f.logicalSectors, error)) return false;
  const std::string geometry = std::to_string(kFixtureHeads) + "/" + std::to_string(kFixtureTrack);
  // -h sets the hidden sectors to the logical start, and -g sets the 255/63 geometry. With -s 1
  // clusters are one sector each, which is why kLogicalSectorsMin exists.
  if (!Run({"mkfs.fat", "-F", "32", "-s", "1", "-n", kLogicalFatLabel, "-h", std::to_string(f.logicalStart), "-g",
            geometry, volume},
           error))
    return false;
  // Folders are listed parent-first, because mmd makes one level per call.
  for (const char *d : {"Projects", "Projects/2026", "Projects/2026/Drafts", "Photos"}) {
    if (!Run({"mmd", "-i", volume, std::string("::/") + d}, error)) return false;
  }
  const std::vector<std::pair<std::string, std::string>> files = {
      {"readme.txt", "data volume\r\n"},
      {"Projects/2026/plan for the year.txt", std::string(70000, 'p')},
      {"Projects/2026/Drafts/empty.txt", ""},
      {"Photos/A rather long name, Mixed Case.txt", "long name\n"},
      {"hidden.txt", "not shown\n"}};
  int n = 0;
  for (const auto &[to, bytes] : files) {
    // Each content is first written to a scratch file named fat1, fat2 and so on, because mcopy
    // copies from files.
    const std::string from = scratch.Write("fat" + std::to_string(++n), bytes);
    // -o overwrites silently, so mcopy never stops to ask.
    if (!Run({"env", "LC_ALL=C.UTF-8", "mcopy", "-o", "-i", volume, from, "::/" + to}, error)) return false;
  }
  if (!Run({"mattrib", "-i", volume, "+h", "::/hidden.txt"}, error)) return false;
  // For example, logicalStart 144648 puts the volume at byte 74059776.
  return PlacePartition(volume, disk, f.logicalStart * 512, error);
}

bool WriteHives(const SourceImageOptions &o, const SourceImageFacts &f, const TempDir &scratch, std::string *error) {
  // Each hive is first created empty with a root key named ROOT, then filled from its text. Both
  // land in scratch as SYSTEM and SOFTWARE for placing later.
  for (const auto &[name, text] : {std::pair{"SYSTEM", SystemText(o, f)}, std::pair{"SOFTWARE", SoftwareText(f)}}) {
    std::string path = scratch.File(name);
    if (!engine::Core_WriteEmptyHive(path, "ROOT", error) || !engine::Core_FillHive(path, text, error)) return false;
  }
  return true;
}

// partition(1) names the only primary partition, the one holding systemFolder. Lines end in CRLF.
std::string BootIni(const SourceImageFacts &f) {
  return "[boot loader]\r\ntimeout=30\r\ndefault=multi(0)disk(0)rdisk(0)partition(1)\\" + f.systemFolder +
         "\r\n[operating systems]\r\nmulti(0)disk(0)rdisk(0)partition(1)\\" + f.systemFolder +
         "=\"fooOS\" /fastdetect\r\n";
}

}  // namespace

// Worked example for the default 96 MiB disk: 196608 sectors, of which 196545 are available after
// sector 63. The partition is capped at 131072 sectors.
SourceImageFacts SourceImageFactsOf(const SourceImageOptions &o) {
  SourceImageFacts f;
  switch (o.guest) {
    case SourceGuest::kXpSp2Mp:
      // Fields are set in order: systemFolder, currentVersion, csdVersion, currentType, halName,
      // kernelVersion.
      f = {"WINDOWS", "5.1", "Service Pack 2", "Multiprocessor Free", "halmacpi.dll", "5.1.2600.2180"};
      break;
    case SourceGuest::k2000Sp4:
      f = {"WINNT", "5.0", "Service Pack 4", "Uniprocessor Free", "halacpi.dll", "5.0.2195.6717"};
      break;
    case SourceGuest::kNt4Sp6:
      f = {"WINNT", "4.0", "Service Pack 6", "Uniprocessor Free", "hal.dll", "4.0.1381.7342"};
      break;
  }
  f.partitionStart = kPartitionStart;
  uint64_t available = o.diskBytes / 512 - kPartitionStart;
  f.partitionSectors = std::min<uint64_t>(available, kPartitionBytesMax / 512);
  if (o.logicalFat32) {
    // One cylinder is 255×63 = 16065 sectors.
    const uint64_t cylinder = kFixtureHeads * kFixtureTrack;
    // The end is rounded down to the last whole cylinder: for 196608 sectors it is 12×16065 =
    // 192780.
    const uint64_t end = o.diskBytes / 512 / cylinder * cylinder;
    // The start of the extended partition is the partition's end rounded up to a cylinder
    // boundary: 63+131072 rounds up to 9×16065 = 144585.
    const uint64_t extended = (f.partitionStart + f.partitionSectors + cylinder - 1) / cylinder * cylinder;
    // The logical volume starts one track in, at 144648, giving 48132 sectors. That is under
    // kLogicalSectorsMin, so BuildSourceImage refuses the default disk. If this test fails, all
    // four fields stay 0.
    if (end > extended + kFixtureTrack) {
      f.extendedStart = extended;
      f.extendedSectors = end - extended;
      f.logicalStart = extended + kFixtureTrack;
      f.logicalSectors = end - f.logicalStart;
    }
  }
  return f;
}

// Checks root, then /dev/fuse, then each tool in turn; only the first thing missing is reported in
// *why.
bool CanMountNtfs(std::string *why) {
  if (geteuid() != 0) {
    *why = "building a source image needs root (ntfs-3g mounts); run the tests as root";
    return false;
  }
  if (access("/dev/fuse", R_OK | W_OK) != 0) {
    *why = "building a source image needs FUSE (/dev/fuse) for ntfs-3g";
    return false;
  }
  for (const char *tool : {"sfdisk", "mkntfs", "ntfs-3g"}) {
    if (FindSystemProgram(tool).empty()) {
      *why = std::string("building a source image needs ") + tool;
      return false;
    }
  }
  return true;
}

bool BuildSourceImage(const std::string &path, const SourceImageOptions &o, std::string *error) {
  // A FAT32 primary volume is built with mtools only, so it needs neither root nor FUSE.
  if (!o.fat32 && !CanMountNtfs(error)) return false;
  SourceImageFacts f = SourceImageFactsOf(o);
  // The disk must hold at least the 63 leading sectors plus a partition of 2048 sectors.
  if (o.diskBytes < (kPartitionStart + 2048) * 512) {
    *error = "the disk is too small";
    return false;
  }
  // The image is sized sparsely to diskBytes, which keeps the 1.5 TiB variant cheap.
  int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (fd < 0 || ftruncate(fd, static_cast<off_t>(o.diskBytes)) != 0) {
    *error = path + ": " + strerror(errno);
    if (fd >= 0) close(fd);
    return false;
  }
  close(fd);
  char id[16];
  // The signature becomes the MBR's label-id, for example 0x5ec0de01.
  snprintf(id, sizeof id, "0x%08x", o.signature);
  // A dynamic disk takes type 42 even when fat32 is set. Otherwise FAT32 gets type c and NTFS gets
  // 7.
  std::string type = o.dynamic ? "42" : o.fat32 ? "c" : "7";
  std::string script = std::string("label: dos\nlabel-id: ") + id + "\nunit: sectors\n" + "start=" +
                       std::to_string(f.partitionStart) + ", size=" + std::to_string(f.partitionSectors) +
                       ", type=" + type + (o.noActive ? "" : ", bootable") + "\n";
  if (o.logicalFat32) {
    // This also catches a disk too small for any extended partition, where logicalSectors stayed
    // 0.
    if (f.logicalSectors < kLogicalSectorsMin) {
      *error = "the disk is too small for the logical FAT32 volume";
      return false;
    }
    script += "start=" + std::to_string(f.extendedStart) + ", size=" + std::to_string(f.extendedSectors) +
              ", type=5\nstart=" + std::to_string(f.logicalStart) + ", size=" + std::to_string(f.logicalSectors) +
              ", type=c\n";
  }
  // The script goes to sfdisk on its standard input. The two flags keep it from asking the kernel
  // to reread, since the target is a plain file.
  if (!Run({"sfdisk", "--no-reread", "--no-tell-kernel", "-q", path}, error, &script)) return false;

  TempDir scratch;
  std::string part = scratch.File("volume");
  if (!MakeVolumeFile(part, f.partitionSectors, error)) return false;
  if (!WriteHives(o, f, scratch, error)) return false;
  std::vector<GuestFile> files = GuestFiles(o, f);
  for (const GuestFile &g : files) {
    PeWriter w;
    w.FileVersion(ParsePeVersion(g.version))
        .ProductVersion(ParsePeVersion(g.version))
        .String("CompanyName", "fooCorp")
        .String("FileVersion", g.version)
        .String("OriginalFilename", g.originalName)
        .String("ProductName", "fooOS");
    if (!w.Write(scratch.File(g.path.substr(g.path.rfind('/') + 1)))) {
      *error = "cannot write " + g.path;
      return false;
    }
  }
  std::string bootIni = scratch.Write("boot.ini", BootIni(f));
  const std::string sys = f.systemFolder;
  // Where each scratch file goes on the volume.
  std::vector<std::pair<std::string, std::string>> placed = {
      {bootIni, "boot.ini"},
      {scratch.File("SYSTEM"), sys + "/system32/config/SYSTEM"},
      {scratch.File("SOFTWARE"), sys + "/system32/config/SOFTWARE"}};
  for (const GuestFile &g : files) placed.emplace_back(scratch.File(g.path.substr(g.path.rfind('/') + 1)), sys + "/" + g.path);
  placed.emplace_back(scratch.Write("layout.inf", "[Version]\r\nSignature=\"$Windows NT$\"\r\n"), sys + "/INF/layout.inf");
  if (!DriverCache(o, f, scratch, &placed, error)) return false;
  // Folders are listed parent-first, because both mmd and mkdir make one level at a time.
  std::vector<std::string> folders = {sys, sys + "/INF", sys + "/system32", sys + "/system32/config",
                                      sys + "/system32/drivers"};
  if (o.guest != SourceGuest::kNt4Sp6) {
    folders.push_back(sys + "/driver cache");
    folders.push_back(sys + "/" + kDriverCacheFolder);
  }

  std::string start = std::to_string(f.partitionStart);
  if (o.fat32) {
    // -h start records the partition's 63 leading sectors in the volume's hidden-sectors field.
    if (!Run({"mkfs.fat", "-F", "32", "-n", o.label, "-h", start, "-g", "255/63", part}, error)) return false;
    for (const std::string &d : folders) {
      if (!Run({"mmd", "-i", part, "::/" + d}, error)) return false;
    }
    for (const auto &[from, to] : placed) {
      if (!Run({"mcopy", "-o", "-i", part, from, "::/" + to}, error)) return false;
    }
  } else {
    // -p, -H and -S give the volume its start and its 255/63 geometry. -F lets mkntfs work on a
    // plain file, and -Q skips zeroing it.
    if (!Run({"mkntfs", "-Q", "-F", "-q", "-s", "512", "-L", o.label, "-p", start, "-H", "255", "-S", "63", part}, error))
      return false;
    std::string mnt = scratch.File("mnt");
    mkdir(mnt.c_str(), 0700);
    // Through a loop device: a block-device mount's unmount waits until
    // ntfs-3g has written everything back.
    LoopDevice loop(part);
    if (loop.device().empty()) {
      *error = "building a source image needs a loop device: " + loop.why();
      return false;
    }
    if (!Run({"ntfs-3g", loop.device(), mnt}, error)) return false;
    // guard is declared after scratch and loop, so on any early return it unmounts before the loop
    // device is released and before the scratch folder goes.
    MountGuard guard(mnt);
    for (const std::string &d : folders) {
      if (mkdir((mnt + "/" + d).c_str(), 0755) != 0) {
        *error = "cannot make " + d + " on the volume: " + strerror(errno);
        return false;
      }
    }
    for (const auto &[from, to] : placed) {
      // The whole scratch file is read into memory and written in one call.
      std::string bytes = TempDir::Read(from);
      int out = open((mnt + "/" + to).c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
      bool ok = out >= 0 && write(out, bytes.data(), bytes.size()) == static_cast<ssize_t>(bytes.size());
      if (out >= 0) ok = close(out) == 0 && ok;
      if (!ok) {
        *error = "cannot write " + to + " on the volume: " + strerror(errno);
        return false;
      }
    }
    if (o.richTree && !AddRichTree(mnt, error)) return false;
    if (o.smallFiles > 0 && !AddSmallFiles(mnt, o.smallFiles, error)) return false;
    // The volume is unmounted before the mark is written and before part is copied into the image,
    // so part then holds everything ntfs-3g wrote.
    if (!guard.Unmount()) {
      *error = "cannot unmount the volume: " + std::string(strerror(errno));
      return false;
    }
    if (o.richTree) {
      const int fd = open(part.c_str(), O_WRONLY | O_CLOEXEC);
      const size_t n = strlen(kRichBootMark);
      // The mark goes at offset 0x1A0 of part, inside the volume's first sector.
      const bool ok = fd >= 0 && pwrite(fd, kRichBootMark, n, kRichBootMarkOffset) == static_cast<ssize_t>(n);
      if (fd >= 0) close(fd);
      if (!ok) {
        *error = "cannot mark the boot code";
        return false;
      }
    }
  }
  // The volume goes to byte 63×512 = 32256 of the image, where the partition table says it starts.
  if (!PlacePartition(part, path, f.partitionStart * 512, error)) return false;
  // The logical volume comes last, and only when asked for; its place is already in the partition
  // table.
  return !o.logicalFat32 || AddLogicalFat(path, f, scratch, error);
}

}  // namespace rvxtest
