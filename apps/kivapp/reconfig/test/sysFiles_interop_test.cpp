// The system-file replacement on a real NTFS guest volume (ntfs-3g),
// checked with independent tools: cabextract for installed files, diff
// and getfattr for setup.log, pefile for the checksums it records. Also a
// volume that runs full half way, and links on the volume that lead to
// the host.
#include <gtest/gtest.h>

#include <sys/xattr.h>

#include "apps/kivapp/reconfig/test/sysFilesFixture.h"

namespace {

class NtfsSysFiles : public reconfigtest::SysFilesTest {
 protected:
  void SetUpVolume(uint64_t bytes) {
    std::string why;
    ASSERT_TRUE(ntfs_.Mount(Dir() + "/guest.img", Dir() + "/mnt", bytes, &why))
        << "this check needs an NTFS volume and did not run: " << why;
    volume = ntfs_.folder();
  }
  void Nt4Sp6() {
    Nt4Guest("4.0.1381.164", "4.0.1381.335");
    ASSERT_TRUE(Analyse(4.0, 6, true));
    files.spInstallerPath = ServicePack("Sp6i386.exe", "4.0.1381.164", "4.0.1381.335");
  }
  std::string Attrib(const std::string &path) {
    return rvxtest::RunCommand({"getfattr", "--absolute-names", "-n", "system.ntfs_attrib", "-e", "hex", path}).out;
  }
  static std::string PeChecksum(const std::string &path) {
    return rvxtest::RunCommand({"/usr/bin/python3", "-c",  // the system one, with pefile
                                "import pefile,sys; print('%x' % pefile.PE(sys.argv[1]).generate_checksum())", path})
        .out;
  }
  bool Remount() {
    std::string why;
    return ntfs_.Remount(&why);
  }
  rvxtest::NtfsVolume ntfs_;
};

TEST_F(NtfsSysFiles, Nt4MultiprocessorGuestIsReconfiguredAndRestorable) {
  SetUpVolume(48ull << 20);
  Nt4Sp6();
  // setup.log is hidden and read-only, as Windows leaves it.
  uint8_t hiddenReadOnly[4] = {0x23, 0, 0, 0};
  ASSERT_EQ(setxattr(Guest("repair/setup.log").c_str(), "system.ntfs_attrib", hiddenReadOnly, 4, 0), 0);
  std::string attribBefore = Attrib(Guest("repair/setup.log"));
  ASSERT_NE(attribBefore.find("0x23000000"), std::string::npos) << attribBefore;

  std::string error;
  ASSERT_TRUE(Run(false, error)) << error << logText;
  ASSERT_TRUE(Remount());
  std::string cab = RunFolder() + "/SP6.cab";
  EXPECT_NE(rvxtest::RunCommand({Cabextract(), "-l", cab}).out.find("ntoskrnl.exe"), std::string::npos);
  EXPECT_EQ(Read(Guest("system32/hal.dll")), Member(cab, "hal.dll"));
  EXPECT_EQ(Read(Guest("system32/ntoskrnl.exe")), Member(cab, "ntoskrnl.exe"));
  EXPECT_EQ(Read(Guest("system32/drivers/buslogic.sys")), Member(install + "ravlen_drivers.cab", "buslogic_for_nt.sys"));
  EXPECT_EQ(Read(Guest("system32/hal.dll.kiv")), halBytes);
  EXPECT_EQ(Read(Guest("system32/ntoskrnl.exe.kiv")), kernelBytes);
  EXPECT_EQ(Read(Guest("repair/setup.log.kiv")), rvxtest::GuestSetupLog("WINNT"));

  // Exactly the two lines changed, from the backslash before system32 on,
  // with the checksums an independent reader computes.
  std::string diff = rvxtest::RunCommand({"diff", Guest("repair/setup.log.kiv"), Guest("repair/setup.log")}).out;
  std::string kernelSum = PeChecksum(Guest("system32/ntoskrnl.exe"));
  std::string halSum = PeChecksum(Guest("system32/hal.dll"));
  ASSERT_FALSE(kernelSum.empty());
  kernelSum.pop_back();
  halSum.pop_back();
  size_t removed = 0, added = 0;
  for (size_t at = 0; (at = diff.find('\n', at)) != std::string::npos; at++) {
    removed += diff.compare(at + 1, 2, "< ") == 0;
    added += diff.compare(at + 1, 2, "> ") == 0;
  }
  removed += diff.compare(0, 2, "< ") == 0;
  EXPECT_EQ(removed, 2u) << diff;
  EXPECT_EQ(added, 2u) << diff;
  EXPECT_NE(diff.find("> \\WINNT\\system32\\ntoskrnl.exe = \"ntoskrnl.exe\",\"" + kernelSum + "\"\r\n"),
            std::string::npos)
      << diff;
  EXPECT_NE(diff.find("> \\WINNT\\system32\\hal.dll = \"hal.dll\",\"" + halSum + "\"\r\n"), std::string::npos) << diff;
  EXPECT_EQ(Attrib(Guest("repair/setup.log")), attribBefore);

  // A second run leaves every backup as it is.
  ASSERT_TRUE(Run(false, error)) << error;
  EXPECT_EQ(Read(Guest("system32/hal.dll.kiv")), halBytes);
  EXPECT_EQ(Read(Guest("system32/ntoskrnl.exe.kiv")), kernelBytes);
  EXPECT_EQ(Read(Guest("repair/setup.log.kiv")), rvxtest::GuestSetupLog("WINNT"));
  EXPECT_EQ(Attrib(Guest("repair/setup.log")), attribBefore);
}

TEST_F(NtfsSysFiles, AFullVolumeLeavesTheOriginalsInPlace) {
  SetUpVolume(12ull << 20);
  Nt4Guest("4.0.1381.164", "4.0.1381.335");
  ASSERT_TRUE(Analyse(4.0, 6, true));
  // The service pack's HAL is larger than the room left.
  std::string bigHal = reconfigtest::UpHal("4.0.1381.164") + std::string(3u << 20, 'p');
  files.spInstallerPath = Dir() + "/media/sp6.exe";
  std::string error;
  ASSERT_TRUE(rvxtest::MakeInstaller(files.spInstallerPath,
                                     {{"hal.dll", bigHal}, {"ntoskrnl.exe", reconfigtest::UpKernel("4.0.1381.335")}},
                                     &error, true));
  {
    std::ofstream filler(volume + "/filler", std::ios::binary);
    std::string block(1 << 16, 'f');
    while (filler.write(block.data(), block.size()) && filler.flush()) {
    }
  }
  ASSERT_EQ(truncate((volume + "/filler").c_str(), std::filesystem::file_size(volume + "/filler") - (1u << 20)), 0);
  EXPECT_FALSE(Run(false, error));
  EXPECT_EQ(error.substr(0, 28), " failed: error writing hal.d") << error << logText;
  EXPECT_NE(logText.find("No space left on device"), std::string::npos) << logText;
  ASSERT_TRUE(Remount());
  EXPECT_EQ(Read(Guest("system32/hal.dll")), halBytes);
  EXPECT_EQ(Read(Guest("system32/ntoskrnl.exe")), kernelBytes);
  EXPECT_EQ(Read(Guest("system32/hal.dll.kiv")), halBytes);
  EXPECT_NE(access(Guest("system32/hal.dll.kivnew").c_str(), F_OK), 0);

  // With room again, a re-run completes and the backup is still the original.
  ASSERT_EQ(unlink((volume + "/filler").c_str()), 0);
  ASSERT_TRUE(Run(false, error)) << error << logText;
  EXPECT_EQ(Read(Guest("system32/hal.dll")), bigHal);
  EXPECT_EQ(Read(Guest("system32/hal.dll.kiv")), halBytes);
  EXPECT_EQ(Read(Guest("system32/ntoskrnl.exe.kiv")), kernelBytes);
}

TEST_F(NtfsSysFiles, LinksOnTheVolumeToTheHostAreNotFollowed) {
  SetUpVolume(24ull << 20);
  std::string canary = Dir() + "/canary";
  ASSERT_TRUE(rvxtest::WriteGuestFile(canary, "setup.log", "host\\system32\\hal.dll = x\n"));
  ASSERT_TRUE(rvxtest::WriteGuestFile(canary, "system32/hal.dll", "host hal"));
  Nt4Sp6();
  // setup.log names a host file: the replacement goes on, the log is left.
  ASSERT_EQ(unlink(Guest("repair/setup.log").c_str()), 0);
  ASSERT_EQ(symlink((canary + "/setup.log").c_str(), Guest("repair/setup.log").c_str()), 0);
  ui.Expect("setup.log does not exist!");
  std::string error;
  EXPECT_TRUE(Run(false, error)) << error;
  EXPECT_EQ(Read(canary + "/setup.log"), "host\\system32\\hal.dll = x\n");
  // The system folder itself leads to the host: nothing is analysed there.
  ASSERT_EQ(system(("rm -rf '" + Root() + "'").c_str()), 0);
  ASSERT_EQ(symlink(canary.c_str(), Root().c_str()), 0);
  ui.Expect("An unexpected error occurred in modReconfigureFiles.");
  EXPECT_FALSE(Analyse(4.0, 6, true));
  EXPECT_FALSE(Run(false, error));
  EXPECT_EQ(Read(canary + "/system32/hal.dll"), "host hal");
  EXPECT_EQ(std::distance(std::filesystem::recursive_directory_iterator(canary),
                          std::filesystem::recursive_directory_iterator()),
            3);
}

}  // namespace
