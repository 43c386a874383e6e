// Names of versions, configurations and products, and the instructions text.
#include "apps/kivapp/kivUtils/test/kivTestUi.h"

namespace {

// Values outside each table give a parenthesized "(Unknown ...)" name. Across -1 to 7,
// IsEarlyTarget holds only for 0, 2 and 3, and IsTwoVcpuTarget only for 3 and 5.
TEST(KivNames, Tables) {
  EXPECT_EQ(kiv::OSDisplayName(4.0), "Windows NT 4.0");
  EXPECT_EQ(kiv::OSDisplayName(5.2), "Windows Server 2003");
  EXPECT_EQ(kiv::OSDisplayName(5.3), "(Unknown operating system)");
  EXPECT_EQ(kiv::ComputerTypeName(1), "(Unknown computer type)");
  EXPECT_EQ(kiv::ComputerTypeName(4), "ACPI Multiprocessor PC");
  EXPECT_EQ(kiv::TargetProductName(7), "(Unknown product)");
  EXPECT_EQ(kiv::TargetProductName(-1), "(Unknown product)");
  EXPECT_EQ(kiv::TargetProductName(6), "Ravlen Hux Server 5.0 or higher");
  for (int p = -1; p <= 7; ++p) {
    EXPECT_EQ(kiv::IsEarlyTarget(p), p == 0 || p == 2 || p == 3) << p;
    EXPECT_EQ(kiv::IsTwoVcpuTarget(p), p == 3 || p == 5) << p;
  }
}

// The name is written only when the call returns true; the "unchanged" starting value shows that a
// false return leaves it untouched.
TEST(KivNames, ServicePackInstallers) {
  struct Case {
    double version;
    int level;
    const char *name;  // nullptr: false
  } cases[] = {{4.0, 2, nullptr}, {4.0, 3, "Nt4Sp3_i.exe"}, {4.0, 6, "Sp6i386.exe"},
               {5.0, 4, "W2KSP4_EN.EXE"}, {5.0, 1, "sp1network.exe"}, {5.0, 5, nullptr},
               {5.1, 1, nullptr}, {5.1, 2, nullptr}, {6.0, 1, nullptr}};
  for (const auto &c : cases) {
    std::string name = "unchanged";
    EXPECT_EQ(kiv::ServicePackInstallerName(c.version, c.level, name), c.name != nullptr);
    EXPECT_EQ(name, c.name ? c.name : "unchanged");
  }
}

TEST(KivNames, ScsiDriverWarningHasSevenLines) {
  std::string text = kiv::ScsiDriverWarning();
  size_t lines = 0;
  // pos += 2 moves past each CRLF found so that it is counted once. Seven pairs with one at the
  // very end mean seven terminated lines.
  for (size_t pos = 0; (pos = text.find("\r\n", pos)) != std::string::npos; pos += 2) ++lines;
  EXPECT_EQ(lines, 7u);
  EXPECT_EQ(text.substr(text.size() - 2), "\r\n");
}

// The goldens are read from RVX_TEST_SRCDIR. An unset variable or an empty file stops the test
// instead of comparing against empty text.
TEST(KivNames, InstructionsMatchGoldenTexts) {
  struct Case {
    double version;
    int hal;
    bool physical;
    int product;
    const char *golden;
  } cases[] = {
      {4.0, 0, false, 1, "nt4-vdisk.txt"},
      {5.1, 4, false, 0, "xp-hal4-product0.txt"},
      {5.0, 3, true, 3, "w2k-hal3-product3-physical.txt"},
      {5.2, 2, false, 1, "w2003-hal2-product1.txt"},
  };
  const char *src = getenv("RVX_TEST_SRCDIR");
  ASSERT_NE(src, nullptr);
  for (const auto &c : cases) {
    std::string golden = rvxtest::TempDir::Read(std::string(src) + "/apps/kivapp/kivUtils/test/golden/" + c.golden);
    ASSERT_FALSE(golden.empty()) << c.golden;
    EXPECT_EQ(kiv::BuildVmInstructions(c.version, c.hal, c.physical, c.product), golden) << c.golden;
  }
}

TEST(KivNames, InstructionsStructure) {
  std::string nt4 = kiv::BuildVmInstructions(4.0, 0, false, 0);
  EXPECT_EQ(nt4.find("-- 3. Final Steps --"), std::string::npos);
  // 57 is the length of the expected last line with its CRLF, so the NT 4.0 text must end exactly
  // with it.
  EXPECT_EQ(nt4.substr(nt4.size() - 57), "appropriate driver from the Windows NT installation CD.\r\n");
  std::string xp = kiv::BuildVmInstructions(5.1, 4, false, 0);
  EXPECT_NE(xp.find("ACPI Multiprocessor PC to Advanced Configuration and Power Interface (ACPI) PC."), std::string::npos);
  // The SCSI warning must appear whole and be followed by one more CRLF, which makes a blank line
  // after it.
  EXPECT_NE(xp.find(kiv::ScsiDriverWarning() + "\r\n"), std::string::npos);
  std::string w2k = kiv::BuildVmInstructions(5.0, 3, false, 3);
  EXPECT_NE(w2k.find("SMP capabilities"), std::string::npos);
  EXPECT_NE(w2k.find("- 'Show all hardware of this device class',"), std::string::npos);
  EXPECT_NE(w2k.find("- Model = ACPI Multiprocessor PC"), std::string::npos);
  std::string w2003 = kiv::BuildVmInstructions(5.2, 2, false, 1);
  EXPECT_EQ(w2003.find("Device Manager"), std::string::npos);
  EXPECT_EQ(w2003.find("rvscsi.sys"), std::string::npos);
  // Every text ends with CRLF, and every LF is preceded by a CR.
  for (const std::string &t : {nt4, xp, w2k, w2003}) {
    EXPECT_EQ(t.substr(t.size() - 2), "\r\n");
    for (size_t i = 0; i < t.size(); ++i) {
      if (t[i] == '\n') {
        EXPECT_EQ(t[i - 1], '\r');
      }
    }
  }
}

}  // namespace
