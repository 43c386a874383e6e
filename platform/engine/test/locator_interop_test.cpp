// The locator as the wizard drives it: programs named by drive letter or
// folder reach the volumes the mount service shows. A new target volume
// gets its folder before it has a file system; format.com (kivformat) finds
// the partition behind the folder, lays the file system with the
// partition's start and the disk's geometry in its boot sector, and mounts
// it there; chkdsk of a drive letter checks the same volume.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <cstdio>
#include <fstream>
#include <thread>


#include "platform/engine/disks/disks.h"
#include "platform/engine/engine.h"
#include "platform/mount/mount.h"
#include "os/byteOrder.h"
#include "os/driveTable.h"
#include "os/registry.h"
#include "test/support/command.h"
#include "test/support/mountsettings.h"
#include "test/support/mounttable.h"
#include "test/support/scopedenv.h"
#include "test/support/sourceimage.h"
#include "test/support/sourceserver.h"
#include "test/support/tempdir.h"

namespace {

using rvxtest::MountsBelow;
using rvxtest::RequireFuse;

uint32_t Le32(const std::string &s, size_t at) { return Endian_LoadLE32(reinterpret_cast<const uint8_t *>(s.data()) + at); }
uint16_t Le16(const std::string &s, size_t at) { return Endian_LoadLE16(reinterpret_cast<const uint8_t *>(s.data()) + at); }

// Runs a process of the engine to its end, answering format.com's two
// questions (Y, then the label) as the wizard does; its output.
std::string RunToEnd(engine::IKseProcess2 &p, const std::vector<std::string> &answers = {}) {
  for (const std::string &a : answers) p.WriteInput(a);
  std::string out;
  auto end = std::chrono::steady_clock::now() + std::chrono::seconds(120);
  while ((!p.HasExited() || !p.AtEndOfOutput(1)) && std::chrono::steady_clock::now() < end) {
    out += p.ReadOutput(1, 4096);
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return out + p.ReadOutput(1, 1 << 20);
}

class Locator : public ::testing::Test {
 protected:
  void SetUp() override {
    scratch_ = std::make_unique<rvxtest::ScopedEnv>("RVX_SCRATCH_DIR", dir_.File("scratch").c_str());
    diskfs_ = std::make_unique<rvxtest::ScopedEnv>("RVX_DISKFS", RVXDISKFS_EXE);
    settings_ = std::make_unique<rvxtest::ScopedEnv>("RVX_MOUNT_SETTINGS",
                                                     rvxtest::WriteDefaultMountSettings(dir_).c_str());
    std::string path = std::string(KIVFORMAT_DIR) + ":" + (getenv("PATH") ? getenv("PATH") : "/usr/bin:/bin");
    path_ = std::make_unique<rvxtest::ScopedEnv>("PATH", path.c_str());
    locator_ = engine::CreateKse2Locator();
    service_ = mount::CreateKelvoy2Locator()->Connect("qxe", "jov", 0);
  }

  // A new virtual disk with three empty primary partitions, mounted
  // writable.
  std::shared_ptr<mount::IKelvoyMountedDisk> NewDisk() {
    std::string path = dir_.File("target.vmdk");
    locator_->CreateVirtualDisk(path, 1, "scsi", 256);
    auto disk = service_->MountDisk(path, 0, mount::kMountCallerOption, true);
    disk->InitializeMbr(-1);
    engine::KseLayout l = disk->Layout();
    l.Entries().clear();
    struct Part {
      uint64_t start, len;
      int id;
    } parts[] = {{63, 80325, 0x07}, {80388, 160650, 0x0B}, {241038, 64260, 0x06}};
    for (const Part &p : parts) {
      engine::KsePartition e;
      e.SetIsEmpty(false);
      e.SetId(p.id);
      e.SetSectStart(p.start);
      e.SetSectLen(p.len);
      e.SetCopy(true);
      l.Entries().push_back(e);
    }
    disk->ApplyLayout(l, 1);
    return disk;
  }

  rvxtest::TempDir dir_;
  std::unique_ptr<rvxtest::ScopedEnv> scratch_, diskfs_, settings_, path_;
  std::shared_ptr<engine::IKse2Locator> locator_;
  std::shared_ptr<mount::IKelvoy2Service> service_;
};

TEST_F(Locator, FormatFindsTheNewVolumeBehindItsFolderAndMountsItThere) {
  if (!RequireFuse()) return;
  auto disk = NewDisk();
  const long heads = disk->Heads(), sectors = disk->SectorsPerTrack();
  struct Case {
    long partition;
    const char *fs;      // as format.com is asked for it
    const char *shown;   // as the engine reports it afterwards
    bool byLetter;       // the volume named by a drive letter
    const char *label;
    const char *checker;
  } cases[] = {
      {1, "NTFS", "NTFS", false, "SYSVOL", "ntfsfix"},
      {2, "FAT32", "FAT32", false, "DATAVOL", "fsck.fat"},
      {3, "FAT16", "FAT16", true, "OLDVOL", "fsck.fat"},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.fs);
    auto vol = std::dynamic_pointer_cast<engine::DisksVolume>(disk->Volumes()->Item(c.partition));
    ASSERT_TRUE(vol);
    EXPECT_EQ(vol->FileSystem(), "RAW");
    // The partition file tells a formatter where it lies (getfattr reads it).
    auto attr = [&](const char *name) {
      return rvxtest::RunCommand({"getfattr", "--only-values", "-n", name, vol->Source().path}).out;
    };
    EXPECT_EQ(attr("user.partition.start"), std::to_string(vol->Partition().start));
    EXPECT_EQ(attr("user.partition.heads"), std::to_string(heads));
    EXPECT_EQ(attr("user.partition.sectors"), std::to_string(sectors));
    std::string folder = dir_.File(std::string("mnt-") + c.fs);
    std::string named = vol->AddMountPoint(c.byLetter ? "" : folder);
    std::string shownAt = c.byLetter ? named.substr(0, 2) : folder;
    // Not mounted yet: nothing to mount before the file system exists.
    EXPECT_TRUE(vol->MountFolders().empty());
    auto p = locator_->StartProcess("C:\\WINDOWS\\system32\\format.com",
                                    "format " + shownAt + " /q /fs:" + c.fs, ".", 0);
    std::string out = RunToEnd(*p, {"Y", c.label});
    ASSERT_EQ(p->ExitCode(), 0) << out;
    EXPECT_NE(out.find("Proceed with Format (Y/N)?"), std::string::npos) << out;
    // The boot sector: hidden sectors = the partition's start, the disk's
    // geometry, as a clone needs to boot.
    std::string boot = rvxtest::TempDir::Read(vol->Source().path).substr(0, 512);
    EXPECT_EQ(Le32(boot, 28), vol->Partition().start);
    EXPECT_EQ(Le16(boot, 26), heads);
    EXPECT_EQ(Le16(boot, 24), sectors);
    EXPECT_EQ(vol->FileSystem(), c.shown);
    EXPECT_EQ(vol->Label(), c.label);
    // Mounted where the wizard named it: written there; sizes as stat -f
    // gives them (fusefat gives none: the boot sector's total then).
    std::vector<std::string> live = vol->MountFolders();
    ASSERT_EQ(live.size(), 1u);
    std::ofstream(live[0] + "/copied.txt") << "copied";
    EXPECT_EQ(rvxtest::TempDir::Read(live[0] + "/copied.txt"), "copied");
    unsigned long long blocks = 0, freeBlocks = 0, blockSize = 0;
    std::string statf = rvxtest::RunCommand({"stat", "-f", "-c", "%b %f %S", live[0]}).out;
    ASSERT_EQ(sscanf(statf.c_str(), "%llu %llu %llu", &blocks, &freeBlocks, &blockSize), 3) << statf;
    if (blocks != 0) {
      EXPECT_EQ(vol->TotalKB(), static_cast<int64_t>(blocks * blockSize / 1024));
      EXPECT_EQ(vol->UsedKB(), static_cast<int64_t>((blocks - freeBlocks) * blockSize / 1024));
    } else {
      EXPECT_EQ(vol->TotalKB(), static_cast<int64_t>(vol->Partition().len / 2));
    }
    vol->Dismount(false);
    EXPECT_TRUE(vol->MountFolders().empty());
    // What the helper wrote is sound for the file system's own checker.
    EXPECT_EQ(rvxtest::RunCommand({c.checker, "-n", vol->Source().path}).exitCode, 0);
  }
  // A volume that has a file system and is mounted (its own mount and the
  // wizard's folder) is formatted again: both come off, the new one shows
  // on the folder.
  auto vol = std::dynamic_pointer_cast<engine::DisksVolume>(disk->Volumes()->Item(1));
  std::string folder = dir_.File("again");
  vol->AddMountPoint(folder);
  EXPECT_EQ(vol->MountFolders().size(), 2u);
  auto p = locator_->StartProcess("format.com", "format " + folder + " /q /fs:NTFS", ".", 0);
  std::string out = RunToEnd(*p, {"Y", "NEWVOL"});
  ASSERT_EQ(p->ExitCode(), 0) << out;
  EXPECT_EQ(vol->Label(), "NEWVOL");
  EXPECT_EQ(vol->MountFolders(), std::vector<std::string>{folder});
  EXPECT_NE(access((folder + "/copied.txt").c_str(), F_OK), 0);
  disk->Close();
  EXPECT_EQ(MountsBelow(dir_.path()), 0);

  // chkdsk of a drive letter checks the volume behind it, however it is
  // mounted (fusefat names no source), as the file system's own checker
  // does: clean volumes pass, a damaged one gives 3 (the FAT32 volume's root
  // folder chain is broken in its first FAT).
  std::string path = dir_.File("target.vmdk");
  for (bool damaged : {false, true}) {
    SCOPED_TRACE(damaged ? "damaged" : "clean");
    if (damaged) {
      auto rw = service_->MountDisk(path, 0, 0, true);
      auto part = [&](long i) { return std::dynamic_pointer_cast<engine::DisksVolume>(rw->Volumes()->Item(i))->Source().path; };
      rw->Volumes()->Item(2)->Dismount(false);  // fusefat would write its FAT back
      std::string fat = rvxtest::TempDir::Read(part(2)).substr(0, 512);
      uint32_t reserved = Le16(fat, 14);
      int fd = open(part(2).c_str(), O_WRONLY);
      ASSERT_EQ(pwrite(fd, "\x77", 1, static_cast<off_t>(reserved * 512ull + 8)), 1);
      close(fd);
      rw->Close();
    }
    auto disk2 = service_->MountDisk(path, 0, mount::kMountReadOnly, true);
    struct Row {
      long partition;
      const char *checker;
    } rows[] = {{1, "ntfsfix"}, {2, "fsck.fat"}, {3, "fsck.fat"}};
    for (const Row &r : rows) {
      auto vol = disk2->Volumes()->Item(r.partition);
      std::string letter = vol->AddMountPoint("").substr(0, 2);
      if (!damaged && r.partition != 1) {
        // What the volume holds, without the entry fusefat makes of its label.
        std::vector<std::string> names;
        for (const auto &e : std::filesystem::directory_iterator(plat::DriveTable_Resolve(letter)))
          names.push_back(e.path().filename().string());
        EXPECT_EQ(names, std::vector<std::string>{"copied.txt"}) << vol->Label();
      }
      auto check = locator_->StartProcessEx("C:\\WINDOWS\\system32\\chkdsk.exe", "chkdsk " + letter, ".", "",
                                            dir_.File("chk.txt"), dir_.File("chkerr.txt"), 0);
      RunToEnd(*check);
      std::string file = std::dynamic_pointer_cast<engine::DisksVolume>(vol)->Source().path;
      int peer = rvxtest::RunCommand({r.checker, "-n", file}).exitCode;
      EXPECT_EQ(check->ExitCode(), peer == 0 ? 0 : 3) << r.partition << ": " << rvxtest::TempDir::Read(dir_.File("chk.txt"));
      EXPECT_EQ(peer != 0, damaged && r.partition == 2) << r.partition;
    }
    disk2->Close();
    EXPECT_EQ(MountsBelow(dir_.path()), 0);
  }
}

// The whole chain for a source computer: rvxsource serves its disk on
// loopback, the engine lists it, the mount service mounts it (read-only
// whatever the flags say) through rvxdiskfs, and its volume, hive values
// and hal.dll's version read as the fixture wrote them.
TEST_F(Locator, SourceComputerIsListedMountedReadOnlyAndRead) {
  if (!RequireFuse()) return;
  rvxtest::SourceImageOptions options;
  options.fat32 = false;
  rvxtest::SourceImageFacts facts = rvxtest::SourceImageFactsOf(options);
  std::string image = dir_.File("source.img");
  std::string error;
  ASSERT_TRUE(rvxtest::BuildSourceImage(image, options, &error)) << error;
  rvxtest::LoopbackSource source({image});
  ASSERT_NE(source.port(), 0) << source.error();
  const int port = source.port();

  auto list = locator_->ConnectComputer("127.0.0.1", port)->Disks();
  ASSERT_EQ(list->Count(), 1);
  std::string device = list->Item(1)->DeviceName();
  EXPECT_EQ(device, source.disks()[0].name);
  EXPECT_EQ(list->Item(1)->SizeMB(), static_cast<long>(options.diskBytes >> 20));

  auto disk = service_->MountDisk(device + "@127.0.0.1:" + std::to_string(port), 0, mount::kMountCallerOption, true);
  EXPECT_GE(disk->DevNum(), 100);
  EXPECT_EQ(disk->Signature(), options.signature);
  EXPECT_EQ(disk->RecPartitions(), 1);
  auto vol = disk->Volumes()->Item(1);
  EXPECT_EQ(vol->FileSystem(), "NTFS");
  EXPECT_EQ(vol->Label(), options.label);
  std::string folder = dir_.File("src");
  ASSERT_EQ(vol->AddMountPoint(folder), folder + "/");
  EXPECT_GT(vol->UsedKB(), 0);
  std::string sys = folder + "/" + facts.systemFolder;
  EXPECT_NE(rvxtest::TempDir::Read(folder + "/boot.ini").find(facts.systemFolder), std::string::npos);
  // Never written, though the caller did not ask for read-only.
  EXPECT_LT(open((folder + "/new.txt").c_str(), O_WRONLY | O_CREAT, 0600), 0);
  EXPECT_THROW(disk->SetSignature(1), engine::EngineError);

  // The guest's SOFTWARE hive, copied out as the wizard does, read as HKLM\temp.
  std::string copy = dir_.Write("software.copy", rvxtest::TempDir::Read(sys + "/system32/config/SOFTWARE"));
  rvxtest::ScopedEnv registry("RVX_REGISTRY_DIR", dir_.File("reg").c_str());
  service_->LoadHive("temp", copy);
  std::string value;
  EXPECT_TRUE(plat::RegGetString(plat::RegRoot::LocalMachine, "temp\\Microsoft\\Windows NT\\CurrentVersion",
                                 "CurrentVersion", &value));
  EXPECT_EQ(value, facts.currentVersion);
  EXPECT_TRUE(plat::RegGetString(plat::RegRoot::LocalMachine, "temp\\Microsoft\\Windows NT\\CurrentVersion",
                                 "CSDVersion", &value));
  EXPECT_EQ(value, facts.csdVersion);
  service_->UnloadHive("temp");
  EXPECT_EQ(locator_->GetFileVersionString(sys + "/system32/hal.dll", "OriginalFilename"), facts.halName);
  EXPECT_EQ(locator_->GetFileVersionString(sys + "/system32/kernel32.dll", "FileVersion"), facts.kernelVersion);
  disk->Close();
  EXPECT_EQ(MountsBelow(dir_.path()), 0);
}

TEST_F(Locator, ProgramsNamingAnUnusedDriveAreRefused) {
  for (const char *line : {"chkdsk Q:", "chkdsk q:\\"}) {
    try {
      locator_->StartProcess("chkdsk.exe", line, ".", 0);
      ADD_FAILURE() << line;
    } catch (const engine::EngineError &e) {
      EXPECT_EQ(e.Number(), engine::kEngineErrNotFound) << line;
      EXPECT_NE(e.Description().find("Q:"), std::string::npos) << e.Description();
    }
  }
  EXPECT_THROW(locator_->StartProcess("format.com", "format Q: /q /fs:NTFS", ".", 0), engine::EngineError);
}

}  // namespace
