// The cloning run against the real programs: kivformat answered through its
// own dialogue on image files and on an ntfs-3g mount folder, then a whole
// volume of a source image formatted and copied by ferry onto a target
// volume, read back by rsync, blkid and getfattr; the support file's guest
// copy checked for its descriptor and hidden attribute, and the support
// file opened with python3's cryptography. Disks and volumes are engine
// doubles whose mount folders are real mounts; processes, format, ferry,
// tar and the encryption are the real ones.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <sys/statvfs.h>

#include <filesystem>
#include <fstream>

#include "apps/kivapp/kivUtils/test/kivTestUi.h"
#include "apps/kivapp/test/interopReaders.h"
#include "apps/kivapp/test/realCoreLocator.h"
#include "apps/kivapp/wizard/clone.h"
#include "apps/kivapp/wizard/formatVolume.h"
#include "apps/kivapp/wizard/summary.h"
#include "platform/engine/core/process.h"
#include "test/support/command.h"
#include "test/support/loopdevice.h"
#include "test/support/scopedenv.h"
#include "test/support/sourceimage.h"
#include "test/support/tempdir.h"

using namespace kiv;
using rvxtest::RunCommand;
namespace fs = std::filesystem;

namespace {

std::string Bin() { return getenv("RVX_TEST_BINDIR") ? getenv("RVX_TEST_BINDIR") : "."; }

// (sys/mount.h would clash with the mount service's namespace.)
bool Unmount(const std::string &folder) { return RunCommand({"umount", folder}).exitCode == 0; }

// Folders mounted by a test are unmounted whatever happens.
struct Mounts {
  std::vector<std::string> folders;
  ~Mounts() {
    for (auto it = folders.rbegin(); it != folders.rend(); ++it) {
      for (int i = 0; i < 4 && Unmount(*it); ++i) {
      }
    }
  }
};

// Mount points below root that are still there.
std::vector<std::string> MountsBelow(const std::string &root) {
  std::vector<std::string> found;
  std::ifstream in("/proc/self/mountinfo");
  std::string line;
  while (std::getline(in, line)) {
    std::istringstream f(line);
    std::string a, b, c, d, point;
    f >> a >> b >> c >> d >> point;
    std::string decoded;
    for (size_t i = 0; i < point.size(); ++i) {
      if (point[i] == '\\' && i + 3 < point.size()) {
        decoded += static_cast<char>(std::stoi(point.substr(i + 1, 3), nullptr, 8));
        i += 3;
      } else {
        decoded += point[i];
      }
    }
    if (decoded.rfind(root, 0) == 0) found.push_back(decoded);
  }
  return found;
}

// The value of an attribute as getfattr reads it ("" when it has none).
std::vector<uint8_t> Attribute(const std::string &path, const std::string &name) {
  const std::string out = RunCommand({"getfattr", "-e", "hex", "-n", name, path}).out;
  std::vector<uint8_t> bytes;
  const size_t at = out.find(name + "=0x");
  if (at == std::string::npos) return bytes;
  for (size_t i = at + name.size() + 3; i + 1 < out.size() && isxdigit(static_cast<unsigned char>(out[i])); i += 2) {
    bytes.push_back(static_cast<uint8_t>(std::stoul(out.substr(i, 2), nullptr, 16)));
  }
  return bytes;
}

// The access entries of a self-relative descriptor, "<type> <sid> <mask>".
std::vector<std::string> AccessEntries(const std::vector<uint8_t> &sd) {
  auto le = [&](size_t at, int n) {
    uint32_t v = 0;
    for (int i = n - 1; i >= 0; --i) v = v << 8 | sd.at(at + static_cast<size_t>(i));
    return v;
  };
  std::vector<std::string> entries;
  const size_t dacl = le(16, 4);
  size_t ace = dacl + 8;
  for (uint32_t i = 0; i < le(dacl + 4, 2); ++i) {
    std::string sid = "S-" + std::to_string(sd.at(ace + 8)) + "-" + std::to_string(sd.at(ace + 15));
    for (int k = 0; k < sd.at(ace + 9); ++k) sid += "-" + std::to_string(le(ace + 16 + 4 * static_cast<size_t>(k), 4));
    char mask[16];
    snprintf(mask, sizeof mask, "%08X", le(ace + 4, 4));
    entries.push_back(std::to_string(sd.at(ace)) + " " + sid + " " + mask);
    ace += le(ace + 2, 2);
  }
  return entries;
}

class CloneInterop : public kivtest::KivTest {
 protected:
  void SetUp() override {
    std::string why;
    if (!rvxtest::CanMountNtfs(&why)) FAIL() << "needs root and FUSE for ntfs-3g: " << why;
    for (const char *tool : {"mkntfs", "ntfs-3g", "mkfs.fat", "fsck.fat", "blkid", "rsync", "getfattr", "tar"}) {
      ASSERT_FALSE(rvxtest::FindSystemProgram(tool).empty()) << tool << " is not installed";
    }
    const std::string path = Bin() + "/apps/kivformat:" + Bin() + "/apps/ferry:" + getenv("PATH");
    setenv("PATH", path.c_str(), 1);
    locator = real;
    mountRoot = Dir() + "/mnt root";
    mkdir(mountRoot.c_str(), 0700);
  }
  void TearDown() override { EXPECT_TRUE(MountsBelow(mountRoot).empty()); }

  std::string Image(const std::string &name, uint64_t bytes) {
    const std::string path = Dir() + "/" + name;
    FILE *f = fopen(path.c_str(), "wb");
    EXPECT_NE(f, nullptr);
    EXPECT_EQ(ftruncate(fileno(f), static_cast<off_t>(bytes)), 0);
    fclose(f);
    return path;
  }
  std::string Label(const std::string &image) {
    std::string out = RunCommand({"blkid", "-p", "-o", "value", "-s", "LABEL", image}).out;
    if (!out.empty() && out.back() == '\n') out.pop_back();
    return out;
  }

  // A run's folders and installation as the earlier pages leave them.
  WizardState RunState() {
    WizardState s;
    s.mountRoot = mountRoot;
    s.tempRoot = Dir() + "/temp";
    mkdir(s.tempRoot.c_str(), 0700);
    s.sessionName = "Kiv-Session-1.2.2026-3.4";
    s.sessionDir = s.tempRoot + "/" + s.sessionName;
    mkdir(s.sessionDir.c_str(), 0700);
    s.hostBootDisk = -1;
    s.installPath = Dir() + "/install/";
    fs::create_directories(s.installPath + "gnu");
    s.tarPath = s.installPath + "gnu/tar-1.12.msdos.exe";
    std::ofstream(s.tarPath).put('\n');
    return s;
  }

  std::shared_ptr<kivtest::RealCoreLocator> real = std::make_shared<kivtest::RealCoreLocator>();
  std::string mountRoot;
};

TEST_F(CloneInterop, KivformatDialogueOnImagesAndMountFolders) {
  kivtest::FakeWait wait;
  rvxtest::FakeVolume src;
  FormatStep step;
  step.wait = &wait;
  step.locator = real.get();
  step.srcVol = &src;
  step.srcMnt = mountRoot + "/0.1";
  step.pos = 1;
  step.systemRoot = "/win";
  // A FAT32 volume whose label would have answered the next question.
  src.fileSystem = "FAT32";
  src.label = "DA\nTA";
  step.tgtMnt = Image("fat.img", 64 << 20);
  ASSERT_TRUE(FormatTargetVolume(step));
  EXPECT_EQ(RunCommand({"fsck.fat", "-n", step.tgtMnt}).exitCode, 0);
  EXPECT_EQ(Label(step.tgtMnt), "DATA");
  EXPECT_TRUE(real->rootCalls.empty());

  // NTFS on a mounted target folder whose path holds a blank: taken off,
  // formatted, mounted there again, the source's root information applied.
  const std::string image = Image("ntfs.img", 48 << 20);
  ASSERT_EQ(RunCommand({"mkntfs", "-Q", "-F", "-q", "-s", "512", "-L", "OLD", image}).exitCode, 0);
  rvxtest::LoopDevice loop(image);
  if (!rvxtest::RequireLoopDevice(loop)) GTEST_SKIP() << loop.why();
  step.tgtMnt = mountRoot + "/2.1";
  mkdir(step.tgtMnt.c_str(), 0700);
  Mounts mounts{{step.tgtMnt}};
  ASSERT_EQ(RunCommand({"ntfs-3g", loop.device(), step.tgtMnt}).exitCode, 0);
  src.fileSystem = "NTFS";
  src.label = "SYSTEM";
  ASSERT_TRUE(FormatTargetVolume(step));
  std::string source, type;
  EXPECT_TRUE(engine::Core_MountSourceOf(step.tgtMnt, &source, &type));
  EXPECT_EQ(real->rootCalls,
            (std::vector<std::string>{"Read(" + step.srcMnt + ")",
                                      "Apply(" + step.tgtMnt + ",root-of-" + step.srcMnt + ")"}));
  EXPECT_TRUE(Unmount(step.tgtMnt));
  EXPECT_EQ(Label(image), "SYSTEM");
}

TEST_F(CloneInterop, SourceVolumeClonedThenSupportFileOnTheGuest) {
  // The source: a system volume of an image, mounted read-only.
  const std::string srcImage = Dir() + "/src.img";
  std::string error;
  rvxtest::SourceImageOptions options;
  ASSERT_TRUE(rvxtest::BuildSourceImage(srcImage, options, &error)) << error;
  const auto facts = rvxtest::SourceImageFactsOf(options);
  const std::string part = Dir() + "/part.img";
  ASSERT_EQ(RunCommand({"dd", "if=" + srcImage, "of=" + part, "bs=512", "skip=" + std::to_string(facts.partitionStart),
                        "count=" + std::to_string(facts.partitionSectors), "conv=sparse", "status=none"})
                .exitCode,
            0);
  // The target: a volume of the same size holding something else.
  const std::string tgtImage = Image("tgt.img", facts.partitionSectors * 512);
  ASSERT_EQ(RunCommand({"mkntfs", "-Q", "-F", "-q", "-s", "512", "-L", "OLD", tgtImage}).exitCode, 0);
  rvxtest::LoopDevice srcLoop(part), tgtLoop(tgtImage);
  if (!rvxtest::RequireLoopDevice(srcLoop) || !rvxtest::RequireLoopDevice(tgtLoop)) GTEST_SKIP();
  const std::string srcMnt = mountRoot + "/0.1", tgtMnt = mountRoot + "/2.1";
  mkdir(srcMnt.c_str(), 0700);
  mkdir(tgtMnt.c_str(), 0700);
  Mounts mounts{{srcMnt, tgtMnt}};
  ASSERT_EQ(RunCommand({"ntfs-3g", "-o", "ro", srcLoop.device(), srcMnt}).exitCode, 0);
  ASSERT_EQ(RunCommand({"ntfs-3g", tgtLoop.device(), tgtMnt}).exitCode, 0);
  RunCommand({"sh", "-c", "echo old > '" + tgtMnt + "/stale.txt'"});

  struct statvfs vfs;
  ASSERT_EQ(statvfs(srcMnt.c_str(), &vfs), 0);
  auto srcVol = std::make_shared<rvxtest::FakeVolume>();
  srcVol->position = 1;
  srcVol->index = 1;
  srcVol->label = options.label;
  srcVol->usedKB = static_cast<int64_t>((vfs.f_blocks - vfs.f_bfree) * vfs.f_frsize / 1024);
  auto tgtVol = std::make_shared<rvxtest::FakeVolume>();
  tgtVol->usedKB = 0;
  auto srcDisk = std::make_shared<rvxtest::FakeDisk>();
  srcDisk->devNum = 0;
  srcDisk->signature = options.signature;
  auto tgtDisk = std::make_shared<rvxtest::FakeDisk>();
  tgtDisk->devNum = 2;
  tgtDisk->volumeSteps = {{tgtVol}};
  engine::KseLayout layout;
  engine::KsePartition entry;
  entry.SetIsEmpty(false);
  entry.SetPartitionNumber(1);
  entry.SetPosition(1);
  entry.SetCopy(true);
  layout.Entries().push_back(entry);

  WizardState s = RunState();
  s.srcDisk = srcDisk;
  s.srcVolumes = {nullptr, srcVol};
  s.copyToolPath = Bin() + "/apps/ferry/ferry";
  s.systemRoot = "/win";
  s.sysVolPos = 1;
  SetCloneTargetCheck([](const WizardState &, engine::IKseDisk2 &) { return std::string(); });
  struct Restore {
    ~Restore() { SetCloneTargetCheck(nullptr); }
  } restore;

  kivtest::FakeWait plainWait;
  struct Wait : CloneWaitWindow {
    kivtest::FakeWait &w;
    explicit Wait(kivtest::FakeWait &w) : w(w) {}
    void Unload() override { w.Unload(); }
    bool Cancelled() override { return false; }
    void SetDescription(const std::string &t) override { w.SetDescription(t); }
    void SetProgressMin(int64_t) override {}
    void SetProgressMax(int64_t) override {}
    void SetProgressValue(int64_t) override {}
    int64_t ProgressValue() override { return 0; }
    void SetProgressVisible(bool) override {}
  } wait(plainWait);
  CloneOptions cloneOptions;
  cloneOptions.skipSwapFiles = true;
  ASSERT_TRUE(CloneToDisk(s, &wait, *real, tgtDisk, layout, Dir() + "/vm/srv1.vmdk", cloneOptions))
      << (ui.boxes.empty() ? "" : ui.boxes.back().text);
  EXPECT_EQ(tgtDisk->signature, options.signature);

  // The target holds the source's tree (the swap file aside), with its
  // streams; the old file is gone with the old file system.
  const auto rsync = RunCommand({"rsync", "-naX", "--checksum", "--itemize-changes", "--exclude=/pagefile.sys",
                                 "--exclude=/System Volume Information", "--exclude=/$RECYCLE.BIN", srcMnt + "/",
                                 tgtMnt + "/"});
  EXPECT_EQ(rsync.exitCode, 0);
  std::string changes;
  std::istringstream lines(rsync.out);
  for (std::string l; std::getline(lines, l);) {
    if (l.find("stale.txt") == std::string::npos && l.rfind(".d..t", 0) != 0) changes += l + "\n";
  }
  EXPECT_EQ(changes, "");
  EXPECT_FALSE(fs::exists(tgtMnt + "/stale.txt"));
  EXPECT_EQ(Label(tgtLoop.device()), options.label);
  const std::string log = kivtest::ReadRunLog(s.sessionDir + "/cloning.log");
  EXPECT_NE(log.find("Format completed successfully."), std::string::npos);
  EXPECT_NE(log.find("Volume copy completed."), std::string::npos);
  bool copyLogKept = false;
  for (const auto &e : fs::directory_iterator(s.sessionDir)) {
    copyLogKept |= e.path().filename().string().rfind("volume1-SRCVOL-NTFS-", 0) == 0;
  }
  EXPECT_TRUE(copyLogKept);

  // The support file: its guest copy private and hidden on the NTFS
  // target, and it opens with an independent AES-GCM reader.
  s.tgtVolumes = {nullptr, tgtVol};
  s.logsWritten = true;
  SupportFilesContext ctx;
  ctx.openWait = [&]() -> WaitWindow * { return &plainWait; };
  WriteSupportFiles(s, tgtDisk, 1, facts.systemFolder, ctx);
  const std::string support = s.tempRoot + "/" + s.sessionName + ".sup";
  const std::string guestCopy = tgtMnt + "/" + facts.systemFolder + "/system32/" + s.sessionName + ".sup";
  ASSERT_TRUE(fs::exists(guestCopy));
  EXPECT_FALSE(fs::exists(s.sessionDir));
  // Read back through ntfs-3g: SYSTEM and the Administrators only, and hidden.
  EXPECT_EQ(AccessEntries(Attribute(guestCopy, "system.ntfs_acl")),
            (std::vector<std::string>{"0 S-1-5-18 001F01FF", "0 S-1-5-32-544 001F01FF"}));
  const std::vector<uint8_t> attrib = Attribute(guestCopy, "system.ntfs_attrib");
  ASSERT_EQ(attrib.size(), 4u);
  EXPECT_NE(attrib[0] & 0x2, 0);
  const std::string opened = Dir() + "/opened.tgz";
  ASSERT_TRUE(kivtest::OpenSupportFile(support, opened));
  const std::string listing = RunCommand({"tar", "-tzf", opened}).out;
  EXPECT_NE(listing.find(s.sessionName + "/cloning.log"), std::string::npos) << listing;
  EXPECT_NE(listing.find(s.sessionName + "/volume1-SRCVOL-NTFS-"), std::string::npos) << listing;
  EXPECT_TRUE(Unmount(tgtMnt));
  EXPECT_TRUE(Unmount(srcMnt));
}

// A FAT32 guest system volume, opened by the real engine as a disk of this
// computer and mounted as the engine mounts FAT (the kernel's vfat, else
// fusefat): the support file's guest copy is placed there too, whole and
// hidden through the FAT attribute, which mtools reads back off the image.
TEST_F(CloneInterop, SupportFileOnAFat32GuestVolume) {
  for (const char *tool : {"sfdisk", "mkfs.fat", "mmd", "mattrib", "mcopy", "losetup"}) {
    ASSERT_FALSE(rvxtest::FindSystemProgram(tool).empty()) << tool << " is not installed";
  }
  constexpr uint64_t kStart = 2048;
  const std::string image = Image("fat32-guest.img", 96ull << 20);
  const std::string table = "label: dos\nunit: sectors\n\nstart=" + std::to_string(kStart) + ", type=c, bootable\n";
  ASSERT_EQ(RunCommand({"sfdisk", "--no-reread", "--no-tell-kernel", image}, &table).exitCode, 0);
  const uint64_t sectors = (96ull << 20) / 512 - kStart;
  ASSERT_EQ(RunCommand({"mkfs.fat", "-F", "32", "-n", "GUESTSYS", "--offset", std::to_string(kStart), image,
                        std::to_string(sectors / 2)})
                .exitCode,
            0);
  const std::string volume = image + "@@" + std::to_string(kStart * 512);
  auto mtools = [](std::vector<std::string> argv) {
    argv.insert(argv.begin(), {"env", "MTOOLS_SKIP_CHECK=1"});
    return RunCommand(argv);
  };
  ASSERT_EQ(mtools({"mmd", "-i", volume, "::/WINDOWS", "::/WINDOWS/system32"}).exitCode, 0);
  {
    rvxtest::LoopDevice probe(image);
    if (!rvxtest::RequireLoopDevice(probe)) GTEST_SKIP() << probe.why();
  }
  rvxtest::ScopedEnv drive("RVX_PHYSICAL_DRIVE_7", image.c_str());
  auto disk = engine::CreateKse2Locator()->GetDisk(7);
  ASSERT_NE(disk, nullptr);
  auto list = disk->Volumes();
  ASSERT_EQ(list->Count(), 1);
  auto guest = list->Item(1);
  ASSERT_EQ(guest->FileSystem(), "FAT32");

  WizardState s = RunState();
  std::ofstream(s.sessionDir + "/cloning.log") << "the run's log\n";
  s.logsWritten = true;
  s.tgtVolumes = {nullptr, guest};
  kivtest::FakeWait wait;
  SupportFilesContext ctx;
  ctx.openWait = [&]() -> WaitWindow * { return &wait; };
  WriteSupportFiles(s, disk, 1, "WINDOWS", ctx);
  for (const auto &box : ui.boxes) ADD_FAILURE() << "box: " << box.text;
  EXPECT_TRUE(MountsBelow(mountRoot).empty());
  list.reset();
  guest.reset();
  disk.reset();

  // Read back off the image: the copy is the support file, and hidden.
  const std::string support = s.tempRoot + "/" + s.sessionName + ".sup";
  ASSERT_TRUE(fs::exists(support));
  const std::string inGuest = "::/WINDOWS/system32/" + s.sessionName + ".sup";
  const std::string copied = Dir() + "/copied.sup";
  ASSERT_EQ(mtools({"mcopy", "-n", "-i", volume, inGuest, copied}).exitCode, 0);
  EXPECT_EQ(rvxtest::TempDir::Read(copied), rvxtest::TempDir::Read(support));
  const std::string attributes = mtools({"mattrib", "-i", volume, inGuest}).out;
  EXPECT_NE(attributes.substr(0, attributes.find(':')).find('H'), std::string::npos) << attributes;
  // The volume is sound after the writing.
  const std::string part = Dir() + "/fat32-part.img";
  ASSERT_EQ(RunCommand({"dd", "if=" + image, "of=" + part, "bs=512", "skip=" + std::to_string(kStart), "status=none"})
                .exitCode,
            0);
  const auto check = RunCommand({"fsck.fat", "-n", part});
  EXPECT_EQ(check.exitCode, 0) << check.out;
}

}  // namespace
