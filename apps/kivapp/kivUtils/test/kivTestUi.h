// A window system for the wizard's headless tests: message boxes answered
// from a script (an unexpected box fails the test), a wait window that
// records what it was told, and a fixture that installs both with engine
// and mount-service doubles and a private registry.
#pragma once

#include <gtest/gtest.h>

#include <deque>
#include <string>
#include <vector>

#include "apps/kivapp/kivUtils/kivUtils.h"
#include "test/support/fakeEngine.h"
#include "test/support/mountsettings.h"
#include "test/support/scopedenv.h"
#include "test/support/tempdir.h"
#include "os/registry.h"

namespace kivtest {

// One record per message box shown, kept in ScriptedUi::boxes in the order the boxes appeared, so
// a test can check a box's title and style after the call that showed it.
struct Box {
  std::string text;
  int style;
  std::string title;
};

// MsgBox takes the Expect entries from the front of a queue, so Expect calls must be made in the
// order the boxes will appear. DoEvents counts pumps and runs onPump, which lets a test change
// state, such as setting a wait window's cancel flag, at a chosen simulated time.
class ScriptedUi : public kiv::Ui {
 public:
  // The next box must contain expectedText; it gets reply.
  void Expect(const std::string &expectedText, int reply = kiv::kReplyOk) {
    script_.push_back({expectedText, reply});
  }
  int MsgBox(const std::string &text, int style, const std::string &title) override {
    // The box is recorded before the script is checked, so even an unexpected box shows up in
    // boxes.
    boxes.push_back({text, style, title});
    // An unscripted box is a non-fatal failure, and it answers kReplyOk so the code under test
    // keeps running and any further faults are also reported.
    if (script_.empty()) {
      ADD_FAILURE() << "unexpected message box: " << text;
      return kiv::kReplyOk;
    }
    auto [expected, reply] = script_.front();
    script_.pop_front();
    // This is a substring match, so an Expect text such as "Error in ValidateLayout: " accepts any
    // box text that contains it.
    EXPECT_NE(text.find(expected), std::string::npos) << "box text: " << text << "\nexpected: " << expected;
    return reply;
  }
  void DoEvents() override {
    ++pumps;
    if (onPump) onPump();
  }
  // True once every scripted box has been shown; the fixture's destructor fails the test if any
  // are left.
  bool Done() const { return script_.empty(); }

  std::vector<Box> boxes;
  int pumps = 0;
  std::function<void()> onPump;

 private:
  std::deque<std::pair<std::string, int>> script_;
};

// Each setter records its value for later checks. Cancelled returns whatever the test last put in
// cancelled.
class FakeWait : public kiv::WaitWindow {
 public:
  void Unload() override { ++unloads; }
  bool Cancelled() override { return cancelled; }
  void SetDescription(const std::string &text) override { descriptions.push_back(text); }
  void SetWindowCaption(const std::string &text) override { captions.push_back(text); }
  void SetCancelEnabled(bool enabled) override { cancelEnabled = enabled; }
  // The progress bar's calls, as "min=0", "max=5", "value=1", "visible=1".
  void SetProgressMin(int64_t v) override { bar.push_back("min=" + std::to_string(v)); }
  // bar keeps every progress-bar call in call order, so a test can check order as well as values.
  void SetProgressMax(int64_t v) override { bar.push_back("max=" + std::to_string(v)); }
  void SetProgressValue(int64_t v) override { bar.push_back("value=" + std::to_string(v)); }
  void SetProgressVisible(bool v) override { bar.push_back(std::string("visible=") + (v ? "1" : "0")); }
  std::vector<std::string> bar;
  int unloads = 0;
  // Holds the last value passed to SetCancelEnabled, starting at true.
  bool cancelEnabled = true;
  std::vector<std::string> captions;
  bool cancelled = false;
  std::vector<std::string> descriptions;
};

class KivTest : public ::testing::Test {
 protected:
  // RVX_REGISTRY_DIR points at a folder inside the temp dir, so registry writes made during the
  // test, such as the time limit in the process tests, land there.
  KivTest()
      : registry_("RVX_REGISTRY_DIR", (dir_.path() + "/registry").c_str()),
        mountSettings_("RVX_MOUNT_SETTINGS", rvxtest::WriteDefaultMountSettings(dir_).c_str()) {
    kiv::SetUi(&ui);
    // Every factory call returns the same shared double, so the test can inspect the starts,
    // processes and clock that the code under test used.
    kiv::SetLocatorFactory([this] { return locator; });
    kiv::SetKelvoyFactory([this] { return kelvoy; });
    kiv::SetScratchFolder(dir_.path());
    kiv::SetHostOSVersion(5.1);
  }
  // The globals are reset here because ui and the doubles are destroyed right after this
  // destructor; the next test starts with none installed.
  ~KivTest() override {
    EXPECT_TRUE(ui.Done()) << "a scripted message box did not appear";
    kiv::SetUi(nullptr);
    kiv::SetLocatorFactory(nullptr);
    kiv::SetKelvoyFactory(nullptr);
    kiv::SetScratchFolder("");
    kiv::SetHostOSVersion(-1);
  }
  const std::string &Dir() const { return dir_.path(); }

  ScriptedUi ui;
  std::shared_ptr<rvxtest::FakeLocator> locator = std::make_shared<rvxtest::FakeLocator>();
  std::shared_ptr<rvxtest::FakeKelvoyLocator> kelvoy = std::make_shared<rvxtest::FakeKelvoyLocator>();

 private:
  // dir_ is declared before registry_ and mountSettings_, so it is constructed before their
  // initializers call dir_.path(); moving it below them would read an unconstructed TempDir.
  rvxtest::TempDir dir_;
  rvxtest::ScopedEnv registry_;
  rvxtest::ScopedEnv mountSettings_;
};

// A run log's text as UTF-8, with its byte-order mark checked.
inline std::string ReadRunLog(const std::string &path) {
  // The file must start with the bytes FF FE. Each following pair is read low byte first, so the
  // bytes 0x41 0x00 give 'A'. A lone trailing byte is ignored because the loop needs i + 1 < size.
  std::string raw = rvxtest::TempDir::Read(path);
  EXPECT_GE(raw.size(), 2u);
  EXPECT_EQ(raw.substr(0, 2), std::string("\xFF\xFE", 2));
  std::string text;
  for (size_t i = 2; i + 1 < raw.size(); i += 2) {
    unsigned v = static_cast<unsigned char>(raw[i]) | (static_cast<unsigned char>(raw[i + 1]) << 8);
    EXPECT_LT(v, 0x80u) << "test logs hold ASCII only";
    text += static_cast<char>(v);
  }
  return text;
}

}  // namespace kivtest
