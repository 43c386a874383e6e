// Leaving the introduction page: the disclaimer before anything is made,
// the run's folders, the installed files, the mount root, the script
// engine's version and its installer taken from the installation only.
#include <sys/stat.h>

#include <filesystem>
#include <fstream>

#include <gtest/gtest.h>

#include "apps/kivapp/modWizard/modWizard.h"
#include "apps/kivapp/wizard/intro.h"
#include "platform/forms/test/support/formsTest.h"
#include "os/registry.h"
#include "test/support/fakeEngine.h"
#include "test/support/scopedenv.h"
#include "test/support/tempdir.h"

using namespace kiv;
namespace fs = std::filesystem;

namespace {

// The fixture builds a run of its own: a redirected registry, a temp folder made TMPDIR, an
// installation folder holding the four files leaving the introduction looks for, one located
// volume named C:, a fixed clock and a counted program end.
class IntroTest : public ::testing::Test {
 protected:
  void SetUp() override {
    formstest::EnsureApplication();
    forms::SetAppTitle(kProductName);
    SetUi(&ui_);
    fs::create_directories(tmp_);
    chmod(tmp_.c_str(), 0700);
    fs::create_directories(install_ + "gnu");
    // Refusals removes ferry.exe to raise the misconfiguration box, and
    // PreparesTheRunAndReusesItsFolder expects tarPath to point at the gnu file made here.
    for (const char *f : {"peeler.exe", "ferry.exe", "gnu/tar-1.12.msdos.exe", "RegReconfigurationData.xml"}) {
      std::ofstream(install_ + f) << "x";
    }
    fs::create_directories(drive_);
    chmod(drive_.c_str(), 0700);
    // The volume's mount point is drive_, which is why the mount root comes out as drive_ +
    // "/mnt".
    volume_->mountPoint = drive_;
    locator_->volumes["C:"] = volume_;
    SetLocatorFactory([this] { return locator_; });
    // This version passes; Refusals later writes 5.5 (still passes) and 5.4 (asks to install the
    // script engine).
    SetScriptVersion("5.6.0.8820");
    s_.installPath = install_;
    // tm_year counts from 1900 and tm_mon from zero, which is why the expected session names show
    // the month as 3 rather than 2; every call sees the same minute, so a second run collides.
    ctx_.localTime = [] {
      std::tm t{};
      t.tm_year = 105, t.tm_mon = 2, t.tm_mday = 7, t.tm_hour = 9, t.tm_min = 5;
      return t;
    };
    // Counting instead of ending lets Refusals check that the program end was asked for exactly
    // once.
    ctx_.endProgram = [this] { ++ended_; };
  }
  // The UI and the locator factory are process-wide settings, so they are cleared for the next
  // test.
  void TearDown() override {
    SetUi(nullptr);
    SetLocatorFactory(nullptr);
  }
  void SetScriptVersion(const char *v) {
    ASSERT_TRUE(plat::RegSetString(plat::RegRoot::LocalMachine, "SOFTWARE\\Microsoft\\Windows Script\\Settings", "Version", v));
  }

  FormsUi ui_;
  rvxtest::TempDir dir_;
  rvxtest::ScopedEnv registry_{"RVX_REGISTRY_DIR", dir_.path().c_str()};
  std::string tmp_ = dir_.path() + "/tmp";
  rvxtest::ScopedEnv tmpdir_{"TMPDIR", tmp_.c_str()};
  std::string install_ = dir_.path() + "/install/";
  std::string drive_ = dir_.path() + "/drive";
  std::shared_ptr<rvxtest::FakeLocator> locator_ = std::make_shared<rvxtest::FakeLocator>();
  std::shared_ptr<rvxtest::FakeVolume> volume_ = std::make_shared<rvxtest::FakeVolume>();
  WizardState s_;
  IntroContext ctx_;
  int ended_ = 0;
};

TEST_F(IntroTest, DisclaimerComesFirstAndOnlyWhenCloning) {
  ctx_.cloning = true;
  {
    // Cancel on the disclaimer refuses the move before any folder is made, as the checks below
    // show.
    formstest::ScriptedAnswers answers({{"disk cloning functionality was tested", forms::vbCancel}});
    EXPECT_FALSE(FromIntro(s_, DIR_NEXT, ctx_));
    EXPECT_EQ(answers.Seen().at(0).style, forms::vbOKCancel | forms::vbInformation);
  }
  EXPECT_TRUE(s_.tempRoot.empty());
  EXPECT_TRUE(fs::is_empty(tmp_)) << "cancelling creates nothing";
  {
    formstest::ScriptedAnswers answers({{"disk cloning functionality was tested", forms::vbOK}});
    // Leaving backwards returns true and still creates nothing under the temp folder.
    EXPECT_TRUE(FromIntro(s_, DIR_BACK, ctx_));
  }
  EXPECT_TRUE(fs::is_empty(tmp_));
  formstest::ScriptedAnswers answers({{"disk cloning functionality was tested", forms::vbOK}});
  EXPECT_TRUE(FromIntro(s_, DIR_NEXT, ctx_));
}

TEST_F(IntroTest, PreparesTheRunAndReusesItsFolder) {
  formstest::ScriptedAnswers none;
  ASSERT_TRUE(FromIntro(s_, DIR_NEXT, ctx_));
  EXPECT_EQ(s_.tempRoot, tmp_);
  EXPECT_EQ(s_.sessionName, "Kiv-Session-3.7.2005-9.5");
  EXPECT_EQ(s_.sessionDir, tmp_ + "/Kiv-Session-3.7.2005-9.5");
  EXPECT_EQ(s_.kivTempDir, tmp_ + "/kiv");
  EXPECT_EQ(ScratchFolder(), s_.kivTempDir);
  EXPECT_EQ(s_.tarPath, install_ + "gnu/tar-1.12.msdos.exe");
  EXPECT_EQ(s_.mountRoot, drive_ + "/mnt");
  // A log in the session folder shows that a second pass reuses the folder rather than replacing
  // it.
  std::ofstream(s_.sessionDir + "/cpd.log") << "log";
  ASSERT_TRUE(FromIntro(s_, DIR_NEXT, ctx_));
  EXPECT_EQ(s_.sessionDir, tmp_ + "/Kiv-Session-3.7.2005-9.5");
  EXPECT_TRUE(fs::exists(s_.sessionDir + "/cpd.log")) << "leaving page 0 again keeps the logs";
  // Another run in the same minute.
  WizardState other;
  other.installPath = install_;
  ASSERT_TRUE(FromIntro(other, DIR_NEXT, ctx_));
  EXPECT_EQ(other.sessionName, "Kiv-Session-3.7.2005-9.5-2");
  EXPECT_TRUE(fs::exists(s_.sessionDir + "/cpd.log"));
}

TEST_F(IntroTest, Refusals) {
  {
    fs::remove(install_ + "ferry.exe");
    formstest::ScriptedAnswers answers(
        {{"The application is misconfigured. The following file does not exist:\n" + install_ + "ferry.exe",
          forms::vbOK}});
    EXPECT_FALSE(FromIntro(s_, DIR_NEXT, ctx_));
    std::ofstream(install_ + "ferry.exe") << "x";
  }
  {
    // With no located volume the NTFS refusal appears; the volume is put back for the next step.
    locator_->volumes.clear();
    formstest::ScriptedAnswers answers(
        {{"This application requires your host system to have a least one\nNTFS volume", forms::vbOK}});
    EXPECT_FALSE(FromIntro(s_, DIR_NEXT, ctx_));
    locator_->volumes["C:"] = volume_;
  }
  SetScriptVersion("5.5.0.0");
  {
    formstest::ScriptedAnswers none;
    EXPECT_TRUE(FromIntro(s_, DIR_NEXT, ctx_)) << "5.5 passes";
  }
  SetScriptVersion("5.4.0.0");
  {
    // Answering No refuses the move without ending the program.
    formstest::ScriptedAnswers answers({{"requires Windows Script version 5.6 or higher", forms::vbNo}});
    EXPECT_FALSE(FromIntro(s_, DIR_NEXT, ctx_));
    EXPECT_EQ(ended_, 0);
  }
  // The installer is looked for in the installation, not the current folder.
  std::ofstream("scripten.exe") << "planted";
  formstest::ScriptedAnswers answers(
      {{"requires Windows Script version 5.6 or higher", forms::vbYes},
       {"Cannot launch process. This file does not exist:\r\n" + install_ + "scripten.exe", forms::vbOK}});
  EXPECT_FALSE(FromIntro(s_, DIR_NEXT, ctx_));
  EXPECT_EQ(ended_, 1) << "the program ends whatever the installer did";
  EXPECT_TRUE(locator_->starts.empty());
  fs::remove("scripten.exe");
}

}  // namespace
