// Requirement checks with the machine's answers replaced.
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "install/InstUtil/instutil.h"
#include "install/InstUtil/test/instsandbox.h"
#include "os/registry.h"

// The actions under test, called directly; each takes a session handle and returns an installer
// result code.
extern "C" unsigned RVCheckRequirements(uint32_t);
extern "C" unsigned RVCheckVM(uint32_t);
extern "C" unsigned RVGetVMType(uint32_t);
extern "C" unsigned RVCheckINSTALLDIR(uint32_t);
extern "C" unsigned RVCleanIS55InstallInfo(uint32_t);

namespace {

using rvxtest::InstSandbox;
namespace fs = std::filesystem;

// Answers given by the sources that SetUp installs; each case writes them before its call, so the
// checks see exactly this CPU flag word, memory size in bytes and filesystem type.
uint32_t gFlags;
uint64_t gMemory;
long gFsType;
uint32_t Flags() { return gFlags; }
uint64_t Memory() { return gMemory; }
long FsType(const char *) { return gFsType; }
// Answers only for the exact magic and port that the tests put in the environment, and ecx 4
// becomes the reported VM type; any other pair returns the probe unchanged from how it was
// constructed.
InstVmProbe InsideVm(uint32_t magic, uint16_t port) {
  InstVmProbe p;
  if (magic == 0x52564D58 && port == 0x5658) {
    p.eax = 6;
    p.ecx = 4;
  }
  return p;
}

class InstChecks : public ::testing::Test {
 protected:
  // Every test starts from a machine that passes: bit 15 of the flags set, 1 GiB of memory and
  // filesystem type 0xEF53, so in each case only the field that the case changes decides the
  // result.
  void SetUp() override {
    gFlags = 1u << 15;
    gMemory = 1ull << 30;
    gFsType = 0xEF53;
    Inst_SetCpuFeatureSourceForTest(Flags);
    Inst_SetMemorySourceForTest(Memory);
    Inst_SetFsTypeSourceForTest(FsType);
  }
  // Puts the machine's own sources back after each test, including the probe instruction that only
  // VirtualMachineProbe sets, so no answer from one test carries over into the next.
  void TearDown() override {
    Inst_SetCpuFeatureSourceForTest(nullptr);
    Inst_SetMemorySourceForTest(nullptr);
    Inst_SetFsTypeSourceForTest(nullptr);
    Inst_SetProbeInstructionForTest(nullptr);
  }
};

// UILevel 2 skips every check, so even empty flags, one byte of memory and a reboot marker return
// 0 with no box. The need is 95000 kb: 97280000 bytes is exactly 95000 kb and passes, while
// 97279999 bytes truncates to 94999 kb and asks; answering yes (6) goes on with 0, answering no
// (7) stops with 1602.
TEST_F(InstChecks, Requirements) {
  struct Case {
    const char *name;
    uint32_t flags;
    uint64_t memory;
    bool marker;
    const char *uiLevel;
    const char *answers;
    unsigned result;
    const char *box;  // start of the one box shown, or nullptr
  } cases[] = {
      {"all fine", 1u << 15, 97280000, false, "5", "", 0, nullptr},
      {"silent skips everything", 0, 1, true, "2", "", 0, nullptr},
      {"no CMOV", 0, 1ull << 30, false, "5", "", 1602, "Ravlen Benlow Installation|0x0|1|Setup has detected that your CPU"},
      {"pending reboot", 1u << 15, 1ull << 30, true, "5", "", 1602, "Ravlen Benlow Installation|0x0|1|It appears"},
      {"little memory, Yes", 1u << 15, 97279999, false, "5", "yes",
       0, "Ravlen Benlow Installation|0x34|6|You do not have enough free memory on your computer.  This program "
          "requires 95000 kb, you have 94999 kb."},
      {"little memory, No", 1u << 15, 97279999, false, "5", "no", 1602, "Ravlen Benlow Installation|0x34|7|"},
  };
  for (const Case &c : cases) {
    InstSandbox box;
    gFlags = c.flags;
    gMemory = c.memory;
    // The marker that counts sits in the sandbox's run folder, which is made private with mode
    // 0700 before the file is written.
    if (c.marker) {
      fs::create_directories(box.run);
      chmod(box.run.c_str(), 0700);
      std::ofstream(box.run + "/needreboot.txt") << "";
    }
    // A marker that anyone can drop into the shared temporary folder
    // blocks nothing.
    std::ofstream(box.tmp + "/needreboot.txt") << "";
    auto r = box.Call(RVCheckRequirements, {{"UILevel", c.uiLevel}}, c.answers);
    EXPECT_EQ(r.result, c.result) << c.name;
    ASSERT_EQ(r.boxes.size(), c.box ? 1u : 0u) << c.name;
    if (c.box) {
      EXPECT_EQ(r.boxes[0].rfind(c.box, 0), 0u) << r.boxes[0];
    }
    // In the pending-reboot box, the %s of the text becomes the marker's full path, followed by
    // the period that ends the sentence.
    if (c.marker && c.uiLevel[0] != '2') {
      EXPECT_NE(r.boxes[0].find(box.run + "/needreboot.txt."), std::string::npos) << r.boxes[0];
    }
    EXPECT_EQ(box.LogLines().back(), "End Logging") << c.name;
  }
}

TEST_F(InstChecks, VirtualMachineProbe) {
  InstSandbox box;
  // Settings missing: the probe does not run at all.
  Inst_SetProbeInstructionForTest(InsideVm);
  // Without RVX_VMPROBE_MAGIC and RVX_VMPROBE_PORT set, the installed probe is never called, so
  // the type stays 0 even though the probe would answer 4.
  auto r = box.Call(RVGetVMType);
  EXPECT_EQ(r.result, 0u);
  EXPECT_EQ(r.props["RVVMTYPE"], "0");
  rvxtest::ScopedEnv magic("RVX_VMPROBE_MAGIC", "0x52564D58");
  rvxtest::ScopedEnv port("RVX_VMPROBE_PORT", "0x5658");
  r = box.Call(RVGetVMType);
  EXPECT_EQ(r.result, 0u);  // an installer code, whatever the type
  EXPECT_EQ(r.props["RVVMTYPE"], "4");
  EXPECT_GE(rvxtest::Find(box.LogLines(), "VM type: 4"), 0);
  r = box.Call(RVCheckVM);
  EXPECT_EQ(r.result, 1602u);
  ASSERT_EQ(r.boxes.size(), 1u);
  EXPECT_EQ(r.boxes[0], "Ravlen Benlow Installation|0x1030|1|Sorry, this product cannot be installed inside a virtual machine.");
  // With InstallInVM set to 0 under the Misc key, the check returns 0 even though the probe still
  // reports type 4.
  ASSERT_TRUE(plat::RegSetDword(plat::RegRoot::LocalMachine, "SOFTWARE\\Ravlen, Inc.\\Misc", "InstallInVM", 0));
  EXPECT_EQ(box.Call(RVCheckVM).result, 0u);
  // The machine's own instruction faults in the child; this process lives.
  Inst_SetProbeInstructionForTest(nullptr);
  uint32_t a = 1, b = 1, c = 1;
  // The out values start at 1, so the checks below prove that the call writes zero to all three
  // when the real instruction fails in the child.
  Util_GetVMVersion(&a, &b, &c);
  EXPECT_EQ(a, 0u);
  EXPECT_EQ(b, 0u);
  EXPECT_EQ(c, 0u);
  EXPECT_EQ(box.Call(RVCheckVM).result, 0u);
  EXPECT_GE(rvxtest::Find(box.LogLines(), "Not inside a VM."), 0);
}

TEST_F(InstChecks, InstallFolder) {
  // Only whole components equal to "." or "..", and empty components, are refused; dots inside a
  // name and a path without its final separator both pass.
  struct Case {
    const char *name;
    size_t length;  // 0: empty, or dir below
    long fsType;
    unsigned result;
    const char *bad;  // BadINSTALLDIR, "" unset
    const char *box;
    const char *dir = nullptr;
    const char *logged = nullptr;  // why it is not valid
  } cases[] = {
      {"empty", 0, 0xEF53, 1626, "", nullptr},
      {"255 passes", 255, 0xEF53, 0, "0", nullptr},
      {"256 too long", 256, 0xEF53, 0, "1",
       "Ravlen Benlow Installation|0x1030|1|The installation path must have less than 255 characters.  This path "
       "has 256 characters."},
      {"NFS", 20, 0x6969, 0, "1", "Ravlen Benlow Installation|0x1030|1|You may not install this product on a network drive."},
      {"SMB2", 20, 0xFE534D42, 0, "1", "Ravlen Benlow Installation|0x1030|1|You may not"},
      // Not valid wherever it would live; no text of the table fits, so
      // the log says why.
      {"climbs out", 0, 0xEF53, 0, "1", nullptr, "../../../etc/",
       "INSTALLDIR is not valid: the installation folder \"../../../etc/\" is not a full path"},
      {"climbs inside", 0, 0xEF53, 0, "1", nullptr, "/opt/rb/../../etc/",
       "INSTALLDIR is not valid: the installation folder \"/opt/rb/../../etc/\" has a \"..\" component"},
      {"ends climbing", 0, 0xEF53, 0, "1", nullptr, "/opt/rb/..", "has a \"..\" component"},
      {"relative", 0, 0xEF53, 0, "1", nullptr, "opt/rb/", "is not a full path"},
      // Only the plain form names the folder that uninstallation removes.
      {"dot component", 0, 0xEF53, 0, "1", nullptr, "/opt/./rb/",
       "INSTALLDIR is not valid: the installation folder \"/opt/./rb/\" has a \".\" component"},
      {"ends with a dot", 0, 0xEF53, 0, "1", nullptr, "/opt/rb/.", "has a \".\" component"},
      {"doubled separator", 0, 0xEF53, 0, "1", nullptr, "/opt//rb/", "has an empty component"},
      {"without its separator", 0, 0xEF53, 0, "0", nullptr, "/opt/rb"},
      {"dots inside a name", 0, 0xEF53, 0, "0", nullptr, "/opt/rb..old/...x/"},
  };
  for (const Case &c : cases) {
    InstSandbox box;
    gFsType = c.fsType;
    std::string dir = c.dir ? c.dir : "";
    // A nonzero length builds "/" followed by length minus 1 letters, so the path has exactly that
    // many characters: 255 passes, while 256 gets the box that names 256.
    if (c.length > 0) {
      dir = "/" + std::string(c.length - 1, 'd');
    }
    // Apart from the empty folder, which returns 1626 and leaves BadINSTALLDIR unset, every
    // refusal returns 0 and is reported only through BadINSTALLDIR "1", with a box for length or
    // network type and a log line for the form of the path.
    auto r = box.Call(RVCheckINSTALLDIR, {{"INSTALLDIR", dir}});
    EXPECT_EQ(r.result, c.result) << c.name;
    EXPECT_EQ(r.props["BadINSTALLDIR"], c.bad) << c.name;
    ASSERT_EQ(r.boxes.size(), c.box ? 1u : 0u) << c.name;
    if (c.box) {
      EXPECT_EQ(r.boxes[0].rfind(c.box, 0), 0u) << r.boxes[0];
    }
    if (c.logged) {
      EXPECT_GE(rvxtest::Find(box.LogLines(), c.logged), 0) << c.name;
    }
    EXPECT_EQ(box.LogLines().back(), "End Logging") << c.name;
  }
}

// Without an installation folder nothing is deleted, least of all in the
// current folder.
TEST_F(InstChecks, CleanIS55NeedsAFolder) {
  InstSandbox box;
  fs::create_directories(box.root + "/cwd/Programs");
  std::ofstream(box.root + "/cwd/Programs/old.isu") << "x";
  std::string cwd = fs::current_path();
  // The working folder is switched to one that holds Programs/old.isu and is restored right after
  // the call; with no INSTALLDIR the action must return 1626 and leave that file in place.
  fs::current_path(box.root + "/cwd");
  auto r = box.Call(RVCleanIS55InstallInfo);
  fs::current_path(cwd);
  EXPECT_EQ(r.result, 1626u);
  EXPECT_TRUE(fs::exists(box.root + "/cwd/Programs/old.isu"));
  EXPECT_EQ(box.LogLines().back(), "End Logging");
}

}  // namespace
