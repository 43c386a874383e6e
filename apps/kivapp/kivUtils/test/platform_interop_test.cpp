// The shared procedures on the real platform: source computers built as
// images, served by rvxsource on loopback, mounted by the mount service
// through rvxdiskfs, and what the procedures report compared with
// independent readers of the same bytes (sfdisk, blkid, stat -f, hivexget,
// python3-pefile, the file systems' own checkers, iconv).
#include <gtest/gtest.h>

#include <algorithm>
#include <thread>

#include "apps/kivapp/kivUtils/test/kivTestUi.h"
#include "platform/engine/disks/disks.h"
#include "platform/mount/mount.h"
#include "test/support/command.h"
#include "test/support/mounttable.h"
#include "test/support/sourceimage.h"
#include "test/support/sourceserver.h"

namespace {

using rvxtest::SourceGuest;
using rvxtest::SourceImageOptions;

// Only trailing CR and LF are removed; spaces stay, so values compare exactly with what the
// procedures print.
std::string Trim(std::string s) {
  while (!s.empty() && (s.back() == '\n' || s.back() == '\r')) s.pop_back();
  return s;
}

std::string Upper(std::string s) {
  // The cast to unsigned char keeps toupper defined for bytes above 0x7F.
  for (char &c : s) c = static_cast<char>(toupper(static_cast<unsigned char>(c)));
  return s;
}

// name becomes the test's suffix through the lambda passed to INSTANTIATE_TEST_SUITE_P.
struct Variant {
  const char *name;
  SourceImageOptions options;
};

SourceImageOptions With(SourceGuest guest, bool fat32 = false) {
  SourceImageOptions o;
  o.guest = guest;
  o.fat32 = fat32;
  return o;
}

class KivPlatform : public kivtest::KivTest, public ::testing::WithParamInterface<Variant> {
 protected:
  // The fixture's doubles are replaced by the real engine and mount locators. scratch_ and diskfs_
  // are initialized after the base class, so Dir() is already valid for them.
  KivPlatform() {
    kiv::SetLocatorFactory([] { return engine::CreateKse2Locator(); });
    kiv::SetKelvoyFactory([] { return mount::CreateKelvoy2Locator(); });
  }
  rvxtest::ScopedEnv scratch_{"RVX_SCRATCH_DIR", (Dir() + "/mnt").c_str()};
  rvxtest::ScopedEnv diskfs_{"RVX_DISKFS", RVXDISKFS_EXE};
};

TEST_P(KivPlatform, ProceduresAgreeWithIndependentReaders) {
  // Without FUSE the test returns at once, without any checks.
  if (!rvxtest::RequireFuse()) return;
  const SourceImageOptions &o = GetParam().options;
  rvxtest::SourceImageFacts facts = rvxtest::SourceImageFactsOf(o);
  std::string image = Dir() + "/source.img";
  std::string error;
  ASSERT_TRUE(rvxtest::BuildSourceImage(image, o, &error)) << error;

  // Port 0 means the loopback server did not start, and its error is shown.
  rvxtest::LoopbackSource source({image});
  ASSERT_NE(source.port(), 0) << source.error();
  const int port = source.port();

  auto locator = kiv::NewLocator();
  // The mount address joins disk 1's device name with the server's loopback address and port.
  std::string device = locator->ConnectComputer("127.0.0.1", port)->Disks()->Item(1)->DeviceName();
  std::shared_ptr<engine::IKseDisk2> disk;
  ASSERT_TRUE(kiv::KelvoyMountDisk(device + "@127.0.0.1:" + std::to_string(port), nullptr, true, true,
                                   false, disk));
  std::shared_ptr<engine::IKseVolumeList> volumes;
  ASSERT_TRUE(kiv::DetectVolumes(nullptr, *locator, *disk, volumes));
  ASSERT_EQ(volumes->Count(), 1);
  auto vol = volumes->Item(1);

  // The layout and disk facts as sfdisk reads the image.
  std::string sf = rvxtest::RunCommand({"/usr/bin/python3", "-c",
                                        "import json,subprocess,sys\n"
                                        "t=json.loads(subprocess.run(['sfdisk','--json',sys.argv[1]],"
                                        "capture_output=True).stdout)['partitiontable']\n"
                                        "p=t['partitions'][0]\n"
                                        "print(t['id'][2:], p['start'], p['size'], p['type'], p.get('bootable', False))",
                                        image})
                       .out;
  char id[32] = {}, type[8] = {}, bootable[8] = {};
  unsigned long long start = 0, size = 0;
  // The widths 31 and 7 keep sscanf inside the buffers; all five fields must be read.
  ASSERT_EQ(sscanf(sf.c_str(), "%31s %llu %llu %7s %7s", id, &start, &size, type, bootable), 5) << sf;
  std::string logPath = Dir() + "/diag.log";
  auto log = kiv::RunLog::Open(logPath, false);
  kiv::LogDiskInfo("source", log.get(), *disk);
  kiv::LogLayout("source", log.get(), disk->Layout());
  log->Close();
  std::string text = kivtest::ReadRunLog(logPath);
  // The log writes the signature in upper case without leading zeros, so an id of "00ab12cd" is
  // expected as "Signature = 0xAB12CD".
  std::string sig = Upper(id);
  while (sig.size() > 1 && sig[0] == '0') sig.erase(0, 1);
  EXPECT_NE(text.find("Signature = 0x" + sig + "\r\n"), std::string::npos) << text;
  // " (active)" is expected only when sfdisk reports the partition bootable; a type of "7" is
  // expected as "id=0x7".
  std::string row = std::string(std::string(bootable) == "True" ? " (active)" : "") + " pnum=1 id=0x" + Upper(type) +
                    " copy=";
  EXPECT_NE(text.find(row), std::string::npos) << row << "\n" << text;
  EXPECT_NE(text.find(" sectStart=" + std::to_string(start) + " sectLen=" + std::to_string(size)),
            std::string::npos)
      << text;

  // The volume as blkid reads its partition, sizes as stat -f gives them
  // once it is mounted.
  std::string folder = Dir() + "/src";
  vol->AddMountPoint(folder);
  std::string dump = kiv::DumpVolume(vol.get());
  std::string part = Dir() + "/part.img";
  // At most 4096 sectors of 512 bytes are copied out of the partition, which keeps the file small
  // for blkid to probe.
  ASSERT_EQ(rvxtest::RunCommand({"dd", "if=" + image, "of=" + part, "bs=512", "skip=" + std::to_string(start),
                                 "count=" + std::to_string(std::min<unsigned long long>(size, 4096))})
                .exitCode,
            0);
  std::string blkType = Trim(rvxtest::RunCommand({"blkid", "-p", "-o", "value", "-s", "TYPE", part}).out);
  std::string blkLabel = Trim(rvxtest::RunCommand({"blkid", "-p", "-o", "value", "-s", "LABEL", part}).out);
  std::string blkUuid = Trim(rvxtest::RunCommand({"blkid", "-p", "-o", "value", "-s", "UUID", part}).out);
  // Dashes are removed and only the last 8 hex digits are kept, then leading zeros are stripped.
  // An NTFS UUID of 16 digits keeps its low half, and a FAT "1A2B-3C4D" gives "1A2B3C4D".
  std::string serial = blkUuid;
  serial.erase(std::remove(serial.begin(), serial.end(), '-'), serial.end());
  if (serial.size() > 8) serial = serial.substr(serial.size() - 8);  // NTFS: the low half of its 64 bits
  while (serial.size() > 1 && serial[0] == '0') serial.erase(0, 1);
  // Any type other than "ntfs" is expected to dump as FAT32, the only other variant built.
  EXPECT_NE(dump.find(std::string(" fs=") + (blkType == "ntfs" ? "NTFS" : "FAT32")), std::string::npos) << dump;
  EXPECT_NE(dump.find(" label=" + blkLabel + " "), std::string::npos) << dump;
  EXPECT_NE(dump.find(" serial=0x" + Upper(serial) + " "), std::string::npos) << dump << " " << blkUuid;
  unsigned long long blocks = 0, freeBlocks = 0, blockSize = 0;
  // The file system's own mount (a FAT label is hidden by an overlay above it).
  std::string own = std::dynamic_pointer_cast<engine::DisksVolume>(vol)->MountFolders().front();
  std::string statf = rvxtest::RunCommand({"stat", "-f", "-c", "%b %f %S", own}).out;
  ASSERT_EQ(sscanf(statf.c_str(), "%llu %llu %llu", &blocks, &freeBlocks, &blockSize), 3) << statf;
  if (blocks != 0) {  // fusefat gives no sizes
    // The MB figures use integer division: 262144 blocks of 4096 bytes give mbTot=1024.
    EXPECT_NE(dump.find(" mbTot=" + std::to_string(blocks * blockSize / 1024 / 1024) + " mbUsed=" +
                        std::to_string((blocks - freeBlocks) * blockSize / 1024 / 1024) + " "),
              std::string::npos)
        << dump << " " << statf;
  }

  // The guest as hivexget and python3-pefile read its files.
  double version = 0;
  int servicePack = 0, halKind = -1;
  std::string name, systemDrive;
  bool mp = false;
  ASSERT_TRUE(kiv::GetGuestOSInfo(folder, false, Dir(), facts.systemFolder, version, servicePack, name, halKind, mp,
                                  systemDrive, nullptr));
  std::string sys = folder + "/" + facts.systemFolder;
  std::string software = sys + "/system32/config/SOFTWARE";
  // hivexget reads the same SOFTWARE hive that GetGuestOSInfo read. "5.1" must parse to the
  // reported version, and CSDVersion must read "Service Pack N" for the reported level N.
  std::string current = Trim(rvxtest::RunCommand({"hivexget", software, "\\Microsoft\\Windows NT\\CurrentVersion",
                                                  "CurrentVersion"}).out);
  std::string csd = Trim(rvxtest::RunCommand({"hivexget", software, "\\Microsoft\\Windows NT\\CurrentVersion",
                                              "CSDVersion"}).out);
  EXPECT_DOUBLE_EQ(version, std::stod(current));
  EXPECT_EQ("Service Pack " + std::to_string(servicePack), csd);
  // pefile prints OriginalFilename from hal.dll's version resource, which gives the HAL's identity
  // independently of the file's name.
  std::string original = Trim(rvxtest::RunCommand({"/usr/bin/python3", "-c",
                                                   "import pefile,sys\n"
                                                   "pe=pefile.PE(sys.argv[1])\n"
                                                   "for fi in pe.FileInfo[0]:\n"
                                                   "  for st in getattr(fi,'StringTable',[]):\n"
                                                   "    for k,v in st.entries.items():\n"
                                                   "      if k.decode().lower()=='originalfilename': print(v.decode())",
                                                   sys + "/system32/hal.dll"}).out);
  struct Hal {
    const char *file;
    int kind;
  } hals[] = {{"halacpi.dll", 2}, {"halaacpi.dll", 3}, {"halmacpi.dll", 4}, {"hal.dll", 0}};
  int wantKind = -1;
  // A name not in the table leaves wantKind at -1, which GetHalType must then also return.
  for (const Hal &h : hals)
    if (original == h.file) wantKind = h.kind;
  EXPECT_EQ(original, facts.halName);
  EXPECT_EQ(kiv::GetHalType(sys), wantKind) << original;

  // chkdsk through a drive letter, as the dynamic-volume check runs it: the
  // checker finds the served volume clean, and nothing of it stays.
  EXPECT_TRUE(kiv::RunChkdsk(*locator, "C:\\WINDOWS", *vol));
  for (const std::string &f : std::dynamic_pointer_cast<engine::DisksVolume>(vol)->MountFolders())
    EXPECT_EQ(f.find("/drive"), std::string::npos) << f;  // the letter's folder is gone
  auto concrete = std::dynamic_pointer_cast<mount::IKelvoyMountedDisk>(disk);
  ASSERT_TRUE(concrete);
  // The disk is closed first so that MountsBelow can find no mounts left under the scratch folder.
  concrete->Close();
  EXPECT_EQ(rvxtest::MountsBelow(Dir() + "/mnt"), 0);
}

INSTANTIATE_TEST_SUITE_P(Guests, KivPlatform,
                         ::testing::Values(Variant{"XpSp2Mp", With(SourceGuest::kXpSp2Mp)},
                                           Variant{"W2000Sp4", With(SourceGuest::k2000Sp4)},
                                           Variant{"Nt4Sp6", With(SourceGuest::kNt4Sp6)},
                                           Variant{"Fat32", With(SourceGuest::kXpSp2Mp, true)}),
                         [](const ::testing::TestParamInfo<Variant> &i) { return std::string(i.param.name); });

}  // namespace
