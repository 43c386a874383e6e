// The boot volume and the reconfiguration run on a real NTFS guest volume
// (the source-image fixture mounted with ntfs-3g): boot.ini found, the
// hive replaced and its backup kept through the NTFS driver, and links
// that the NTFS volume holds to a host folder never followed.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>

#include "apps/kivapp/kivUtils/test/kivTestUi.h"
#include "apps/kivapp/reconfig/bootIni.h"
#include "apps/kivapp/reconfig/test/fileHives.h"
#include "apps/kivapp/reconfig/updateSystemFiles.h"
#include "platform/engine/disks/disks.h"
#include "test/support/command.h"
#include "test/support/sourceimage.h"

namespace kiv {
namespace {

using reconfigtest::FileHives;

// The partition of the image mounted with ntfs-3g, unmounted at the end.
class NtfsMount {
 public:
  // Mounting happens in the constructor, and ok_ records whether ntfs-3g exited with 0, so a
  // failed mount is never unmounted.
  NtfsMount(const std::string &part, const std::string &folder) : folder_(folder) {
    ok_ = rvxtest::RunCommand({"ntfs-3g", part, folder}).exitCode == 0;
  }
  // Runs on every exit from the test, including an ASSERT that returns early, so the image is not
  // left mounted.
  ~NtfsMount() {
    if (ok_) rvxtest::RunCommand({"umount", folder_});
  }
  bool ok() const { return ok_; }

 private:
  std::string folder_;
  bool ok_;
};

class NtfsGuestTest : public kivtest::KivTest {};

TEST_F(NtfsGuestTest, BootVolumeAndRunThroughTheNtfsDriver) {
  std::string why;
  // A host that cannot mount NTFS fails with the reason rather than skipping silently.
  if (!rvxtest::CanMountNtfs(&why)) FAIL() << why;
  rvxtest::SourceImageOptions o;
  rvxtest::SourceImageFacts f = rvxtest::SourceImageFactsOf(o);
  const std::string image = Dir() + "/source.img", part = Dir() + "/part";
  std::string error;
  ASSERT_TRUE(rvxtest::BuildSourceImage(image, o, &error)) << error;
  // dd copies only the partition out of the whole-disk image, in 512-byte blocks, using the
  // fixture's start sector and sector count, so ntfs-3g is given a bare volume.
  ASSERT_EQ(rvxtest::RunCommand({"dd", "if=" + image, "of=" + part, "bs=512", "skip=" + std::to_string(f.partitionStart),
                                 "count=" + std::to_string(f.partitionSectors), "status=none"})
                .exitCode,
            0);
  const std::string mnt = Dir() + "/mnt/7.1", session = Dir() + "/session", canary = Dir() + "/canary";
  // The canary copy of the system folder starts empty; the last check in the test expects it to
  // still be empty.
  ASSERT_EQ(system(("mkdir -p '" + mnt + "' '" + session + "' '" + canary + "/" + f.systemFolder + "'").c_str()), 0);
  NtfsMount mounted(part, mnt);
  ASSERT_TRUE(mounted.ok());

  std::string sysDir, sysName, msg;
  // A result of 1 means the system volume was found, with sysDir set to the folder that boot.ini
  // names on the mounted volume.
  ASSERT_EQ(FindGuestSystemVolume(mnt + "/", session, sysDir, sysName, msg), 1);
  EXPECT_EQ(sysDir, f.systemFolder);

  FileHives hives;
  // The aliasing shared_ptr constructor with an empty owner points at the local hives without
  // owning them, so nothing deletes the stack object; the factory is reset at the end of the test.
  SetKelvoyFactory([&hives] { return std::shared_ptr<mount::IKelvoy2Locator>(std::shared_ptr<mount::IKelvoy2Locator>{}, &hives); });
  auto volume = std::make_shared<rvxtest::FakeVolume>();
  WizardState s;
  s.tgtVolumes = {nullptr, volume};
  s.mountRoot = Dir() + "/mnt";
  s.sessionDir = session;
  s.installPath = std::string(getenv("RVX_TEST_BINDIR")) + "/apps/kivapp/data/";
  s.regDataPath = s.installPath + "RegReconfigurationData.xml";
  s.osName = "Windows XP";
  s.osVersion = 5.1;
  s.halKind = 4;
  kivtest::FakeWait wait;
  SysupOptions options;
  // The file-copy step is a stub that always succeeds, so only the hive work is exercised.
  auto files = [](bool, const std::string &, const std::string &, const std::string &, RunLog *, std::string &,
                  WaitWindow *) { return true; };
  // The volume spells the names its own way.
  const std::string hive = GuestFilePath(mnt, sysDir + "/system32/config/system");
  // The hive bytes are read before the run so the .kiv backup can be compared with them byte for
  // byte afterwards.
  const std::string original = rvxtest::TempDir::Read(hive);
  ASSERT_FALSE(original.empty());
  ASSERT_TRUE(UpdateSystemFiles(s, options, &wait, *locator, 7, 1, sysDir, "/p", files));
  EXPECT_TRUE(rvxtest::TempDir::Read(hive + ".kiv") == original);
  // hivexget reads the value back from the replaced hive on the NTFS volume, showing that the new
  // service entry was written through the driver.
  auto image1 = rvxtest::RunCommand({"hivexget", hive, "\\ControlSet001\\Services\\rvscsi", "ImagePath"});
  EXPECT_EQ(image1.out, "System32\\DRIVERS\\rvscsi.sys\n");

  // Links the volume holds to host paths: the system folder and boot.ini.
  const std::string canaryIni = canary + "/boot.ini";
  // The canary boot.ini names a different folder, so any run that followed the link would show up
  // in the result.
  FILE *c = fopen(canaryIni.c_str(), "w");
  ASSERT_NE(c, nullptr);
  fputs("default=multi(0)disk(0)rdisk(0)partition(3)\\CANARY\n", c);
  fclose(c);
  // The real boot.ini is renamed, not deleted, so that the link can take its name on the volume.
  ASSERT_EQ(rename((mnt + "/boot.ini").c_str(), (mnt + "/boot.old").c_str()), 0);
  ASSERT_EQ(symlink(canaryIni.c_str(), (mnt + "/boot.ini").c_str()), 0);
  // With boot.ini now a link, the search returns 0 and reports that it could not open the file,
  // instead of reading the canary.
  EXPECT_EQ(FindGuestSystemVolume(mnt + "/", session, sysDir, sysName, msg), 0);
  EXPECT_EQ(msg, "could not open the boot.ini file from the active partition.");
  // LINKED points at the host canary folder; the run treats it as a missing system directory and
  // fails.
  ASSERT_EQ(symlink((canary + "/" + f.systemFolder).c_str(), (mnt + "/LINKED").c_str()), 0);
  ui.Expect("System Reconfiguration failed: this system directory does not exist: ");
  EXPECT_FALSE(UpdateSystemFiles(s, options, &wait, *locator, 7, 1, "LINKED", "/p", files));
  // test -z on the output of ls -A exits with 0 only when the folder has no entries, hidden ones
  // included, so nothing was written through the link.
  EXPECT_EQ(system(("test -z \"$(ls -A '" + canary + "/" + f.systemFolder + "')\"").c_str()), 0);
  // Clears the factory so the pointer to the local hives is not used after this test.
  SetKelvoyFactory(nullptr);
}

}  // namespace
}  // namespace kiv
