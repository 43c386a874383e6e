// The repair log's kernel and HAL lines: the rewrite of the text, the
// checksum it records, and the file's replacement in the guest.
#include "apps/kivapp/reconfig/setupLog.h"

#include <gtest/gtest.h>

#include "apps/kivapp/kivUtils/test/kivTestUi.h"
#include "apps/kivapp/reconfig/guestIo.h"
#include "apps/kivapp/reconfig/sysFiles.h"
#include "test/support/guestFiles.h"
#include "test/support/pewriter.h"

namespace {

constexpr const char *kKernel = "\\system32\\ntoskrnl.exe = \"ntoskrnl.exe\",\"1a2b3\"\r\n";
constexpr const char *kHal = "\\system32\\hal.dll = \"hal.dll\",\"c4d5e\"\r\n";

// Worked case "typical lines": the text before the backslash (\WINNT) stays, and the rest of the
// line, old target name and checksum included, becomes kKernel. The later cases pin the matching
// rules: the name ignores case, spaces around '=' are allowed, and a bare LF line comes out with
// CR LF. Only the first kernel line is replaced. A last line without a line feed is left alone.
// The name must be followed by '=', so hal.dll.bak and hal.dllx do not match. Bytes above 0x7F
// around a matched line survive.
TEST(SetupLogRewrite, ReplacesTheFirstKernelAndHalLinesFromTheBackslashOn) {
  const std::string k = kKernel, h = kHal;
  struct Case {
    const char *name;
    std::string in, out;
  } cases[] = {
      {"typical lines", "[Files]\r\n\\WINNT\\system32\\ntoskrnl.exe = \"ntkrnlmp.exe\",\"8c0b2\"\r\nx\r\n"
                        "\\WINNT\\system32\\hal.dll = \"halmps.dll\",\"1f2e3\"\r\n",
       "[Files]\r\n\\WINNT" + k + "x\r\n\\WINNT" + h},
      {"upper case", "\\WINNT\\SYSTEM32\\NTOSKRNL.EXE=\"X\"\n\\WINNT\\SYSTEM32\\HAL.DLL   =   \"Y\"\r\n",
       "\\WINNT" + k + "\\WINNT" + h},
      {"only the first kernel line", "a\\system32\\ntoskrnl.exe = 1\nb\\system32\\ntoskrnl.exe = 2\n",
       "a" + k + "b\\system32\\ntoskrnl.exe = 2\n"},
      {"no such lines", "[Paths]\r\nTargetDirectory = \"\\WINNT\"\r\n", "[Paths]\r\nTargetDirectory = \"\\WINNT\"\r\n"},
      {"last line without a line feed", "\\system32\\hal.dll = \"halmps.dll\"", "\\system32\\hal.dll = \"halmps.dll\""},
      {"no equals sign after the name", "\\system32\\hal.dll.bak = x\n\\system32\\hal.dll = y\n",
       "\\system32\\hal.dll.bak = x\n" + h},
      {"a name that only begins the same", "\\system32\\hal.dllx = 1\n", "\\system32\\hal.dllx = 1\n"},
      {"bytes of another code page stay", "\xe9\\system32\\hal.dll = \xfc\r\n\xff\r\n", "\xe9" + h + "\xff\r\n"},
      {"empty", "", ""},
  };
  // Both checksums are fixed so that the expected text can be compared byte for byte.
  for (const Case &c : cases) EXPECT_EQ(kiv::RewriteSetupLog(c.in, 0x1a2b3, 0xc4d5e), c.out) << c.name;
}

TEST(SetupLogRewrite, ChecksumOfProgramImages) {
  std::vector<uint8_t> pe = rvxtest::PeWriter().FileVersion({4, 0, 1381, 98}).Build();
  // Independent of what the image's own checksum field holds.
  std::vector<uint8_t> other = pe;
  // e_lfanew, the PE header's offset, read little-endian from offset 0x3C of the DOS header.
  uint32_t lfanew = pe[0x3C] | pe[0x3D] << 8;
  // Offset 88 from the PE signature is the optional header's CheckSum field: 4 signature bytes,
  // plus the 20-byte file header, plus 64 into the optional header.
  other[lfanew + 88] = 0x55;
  ASSERT_TRUE(kiv::Reconfig_PeChecksum(pe));
  EXPECT_EQ(kiv::Reconfig_PeChecksum(pe), kiv::Reconfig_PeChecksum(other));
  // Any other byte changes it; the length is part of it.
  other = pe;
  // 0x300 lies outside the CheckSum field, so flipping its lowest bit must change the sum.
  other[0x300] ^= 1;
  EXPECT_NE(kiv::Reconfig_PeChecksum(pe), kiv::Reconfig_PeChecksum(other));
  other = pe;
  other.push_back(0);
  // A zero byte adds nothing to the folded 16-bit word sum, but the file length is added at the
  // end, so the result rises by exactly 1.
  EXPECT_EQ(*kiv::Reconfig_PeChecksum(other), *kiv::Reconfig_PeChecksum(pe) + 1);

  std::vector<uint8_t> farHeader = pe;
  // Setting bytes 0x3C and 0x3F makes e_lfanew at least 0x7F0000FF, far past the end of the image.
  farHeader[0x3C] = 0xff;
  farHeader[0x3F] = 0x7f;
  std::vector<uint8_t> noSignature = pe;
  noSignature[lfanew] = 'X';
  struct Case {
    const char *name;
    std::vector<uint8_t> bytes;
  } hostile[] = {
      {"empty", {}},
      {"short", std::vector<uint8_t>(pe.begin(), pe.begin() + 0x20)},
      {"not MZ", std::vector<uint8_t>(0x400, 'x')},
      {"header beyond the file", farHeader},
      {"no PE signature", noSignature},
      {"cut inside the optional header", std::vector<uint8_t>(pe.begin(), pe.begin() + lfanew + 60)},
  };
  // Each malformed image must give an empty result rather than a read past its bytes.
  for (const Case &c : hostile) EXPECT_FALSE(kiv::Reconfig_PeChecksum(c.bytes)) << c.name;
}

class FixSetupLog : public kivtest::KivTest {
 protected:
  // Clears any fault hook a test installed, so that it cannot affect the next test.
  ~FixSetupLog() override { kiv::Reconfig_SetFaultHookForTest(nullptr); }
  std::string Root() const { return Dir() + "/vol/WINNT"; }
  // Writes a minimal guest: the kernel, the HAL and the original repair log that FixSetupLog
  // rewrites.
  void Guest() {
    ASSERT_TRUE(rvxtest::WriteGuestFile(Dir() + "/vol", "WINNT/system32/ntoskrnl.exe",
                                        rvxtest::GuestPeBytes("4.0.1381.336", "ntoskrnl.exe")));
    ASSERT_TRUE(rvxtest::WriteGuestFile(Dir() + "/vol", "WINNT/system32/hal.dll",
                                        rvxtest::GuestPeBytes("4.0.1381.164", "hal.dll")));
    ASSERT_TRUE(rvxtest::WriteGuestFile(Dir() + "/vol", "WINNT/repair/setup.log", rvxtest::GuestSetupLog("WINNT")));
  }
  std::string Read(const std::string &rel) { return rvxtest::TempDir::Read(Root() + "/" + rel); }
};

TEST_F(FixSetupLog, KeepsTheFirstBackupAndNeverLeavesTheLogMissing) {
  Guest();
  auto log = kiv::RunLog::Open(Dir() + "/run.log", false);
  // The first run rewrites setup.log and saves the untouched text as setup.log.kiv.
  ASSERT_TRUE(kiv::FixSetupLog(Root(), log.get()));
  std::string first = Read("repair/setup.log");
  EXPECT_NE(first, rvxtest::GuestSetupLog("WINNT"));
  EXPECT_EQ(Read("repair/setup.log.kiv"), rvxtest::GuestSetupLog("WINNT"));
  // Again: the backup still holds the original.
  ASSERT_TRUE(kiv::FixSetupLog(Root(), log.get()));
  // The second run yields the same text, and the backup is not replaced by the first run's output.
  EXPECT_EQ(Read("repair/setup.log"), first);
  EXPECT_EQ(Read("repair/setup.log.kiv"), rvxtest::GuestSetupLog("WINNT"));

  // The rename fails: setup.log stays as it was, with nothing left beside it.
  ASSERT_TRUE(rvxtest::WriteGuestFile(Dir() + "/vol", "WINNT/repair/setup.log", rvxtest::GuestSetupLog("WINNT")));
  // The hook sees each step's name: returning EIO fails only the "rename" step, and 0 lets every
  // other step proceed.
  kiv::Reconfig_SetFaultHookForTest([](std::string_view step) { return step == "rename" ? EIO : 0; });
  ui.Expect("Exception in FixSetupLog from FixSetupLog:\r\ncannot put setup.log in place: Input/output error\r\n"
            "The WINNT\\repair\\setup.log file was not successfully updated.\r\n"
            "Future service pack or hotfix installations may not work correctly.");
  // The failure reaches the operator as an information box, and the function returns false.
  EXPECT_FALSE(kiv::FixSetupLog(Root(), log.get()));
  EXPECT_EQ(Read("repair/setup.log"), rvxtest::GuestSetupLog("WINNT"));
  // The temporary .kivnew written before the rename must be removed once the rename fails.
  EXPECT_NE(access((Root() + "/repair/setup.log.kivnew").c_str(), F_OK), 0);
  EXPECT_EQ(ui.boxes.back().style, kiv::kMbInformation);
}

TEST_F(FixSetupLog, MissingLogOrUnreadableKernelIsReported) {
  // No setup.log exists yet, so the first call must report it as missing; a null log is accepted.
  ASSERT_TRUE(rvxtest::WriteGuestFile(Dir() + "/vol", "WINNT/system32/hal.dll", "x"));
  ui.Expect("The file " + Root() + "/repair/setup.log does not exist!\r\nThe WINNT\\repair\\setup.log file was not "
            "successfully updated.\r\nFuture service pack or hotfix installations may not work correctly.");
  EXPECT_FALSE(kiv::FixSetupLog(Root(), nullptr));
  Guest();
  // The kernel is not a PE image, so no checksum can be computed and setup.log must stay
  // unchanged.
  ASSERT_TRUE(rvxtest::WriteGuestFile(Dir() + "/vol", "WINNT/system32/ntoskrnl.exe", "not a program"));
  ui.Expect("Exception in FixSetupLog from FixSetupLog:\r\nsystem32\\ntoskrnl.exe is no program image");
  EXPECT_FALSE(kiv::FixSetupLog(Root(), nullptr));
  EXPECT_EQ(Read("repair/setup.log"), rvxtest::GuestSetupLog("WINNT"));
}

}  // namespace
