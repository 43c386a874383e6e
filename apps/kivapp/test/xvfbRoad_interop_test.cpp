// The conversion road in a real X window: a private Xvfb server, the
// wizard on it through the window system's own input (XTest keys, the
// pointer parked outside the window, no window manager), the fixture
// served by the disk server on loopback, the clone into a virtual disk
// file. Only the keyboard drives it: Alt+N, Tab, arrows, typing, Enter on
// each message box. On the way, a box closed and a wait window gone must
// leave the keyboard with the wizard; pages 2 and 3 are saved as
// screenshots (<build>/screenshots/xvfbRoad-*.png) and no header or title
// on them may be cut. Then the instructions in the desktop's text viewer,
// as the finish page opens them.
#include <signal.h>

#include <deque>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>

#include <gtest/gtest.h>

#include <QAbstractButton>
#include <QApplication>
#include <QElapsedTimer>
#include <QMessageBox>
#include <QPushButton>
#include <QTest>
#include <QTimer>

#include "apps/kivapp/reconfig/reconfiguration.h"
#include "apps/kivapp/test/wizardInterop.h"
#include "platform/engine/engine.h"
#include "platform/forms/formsQt.h"
#include "platform/forms/test/support/xserver.h"
#include "test/support/command.h"
#include "test/support/loopdevice.h"
#include "test/support/tempdir.h"

using namespace kiv;
using rvxtest::RunCommand;

namespace {

// Processes events until done() or the generous limit (a hang fails the
// test rather than blocking it); done()'s last answer.
bool Until(const std::function<bool()> &done, int limitMs = 60000) {
  QElapsedTimer t;
  t.start();
  while (!done() && t.elapsed() < limitMs) {
    QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
    QTest::qSleep(5);
  }
  return done();
}

// Answers each message box as it comes, by the keyboard (Enter on its
// default button), after checking its text against the expected one.
class BoxOperator {
 public:
  explicit BoxOperator(formstest::XServer &keys) : keys_(keys) {
    QObject::connect(&poll_, &QTimer::timeout, [this] { Look(); });
    poll_.start(20);
  }
  ~BoxOperator() {
    for (const auto &e : expected_) ADD_FAILURE() << "expected message box never shown: \"" << e << "\"";
  }
  void Expect(const std::string &contains) { expected_.push_back(contains); }
  const std::vector<std::string> &Seen() const { return seen_; }

 private:
  void Look() {
    auto *box = qobject_cast<QMessageBox *>(QApplication::activeModalWidget());
    if (box == nullptr || !box->isVisible()) return;
    if (box == answered_) return;  // Enter sent; the box is on its way out
    if (box != waiting_) {
      waiting_ = box;
      since_.start();
    }
    if (QApplication::activeWindow() != box) {
      // A box the keyboard never reaches is a failure, not a hang.
      if (since_.elapsed() > 30000) {
        answered_ = box;
        ADD_FAILURE() << "the keyboard never reached the box \"" << box->text().toStdString() << "\"";
        if (box->defaultButton() != nullptr) box->defaultButton()->click();
      }
      return;
    }
    answered_ = box;
    const std::string text = box->text().toStdString();
    seen_.push_back(text);
    if (expected_.empty()) {
      ADD_FAILURE() << "unexpected message box: \"" << text << "\"";
    } else {
      EXPECT_NE(text.find(expected_.front()), std::string::npos) << "\"" << text << "\" where \"" << expected_.front()
                                                                 << "\" was expected";
      expected_.pop_front();
    }
    keys_.Key("Return");
  }
  formstest::XServer &keys_;
  QTimer poll_;
  QPointer<QMessageBox> answered_, waiting_;
  QElapsedTimer since_;
  std::deque<std::string> expected_;
  std::vector<std::string> seen_;
};

class XvfbRoad : public kivtest::WizardInterop {
 protected:
  void SetUp() override {
    std::string error;
    keys_ = formstest::XServer::Get(&error);
    if (keys_ == nullptr) GTEST_FAIL() << "NOTICE: the wizard in a real X window needs Xvfb: " << error;
    if (QCoreApplication::instance() == nullptr) {
      setenv("DISPLAY", keys_->DisplayName().c_str(), 1);
      ASSERT_TRUE(formstest::EnsureApplicationOnDisplay()) << "the toolkit could not open " << keys_->DisplayName();
    }
    ASSERT_EQ(QGuiApplication::platformName(), "xcb") << "the window system's own platform, not offscreen";
    PrepareHost("the road in a real X window");
    if (HasFatalFailure()) return;
    mkdir(dir_.File("vm").c_str(), 0700);
    const auto install = kivtest::InstallWizardAt(dir_.File("install"));
    ASSERT_EQ(install.exitCode, 0) << install.out;
  }
  void TearDown() override {
    kivtest::ExpectNothingLeftOf({dir_.path(), scratchParent_->path()});
    WizardInterop::TearDown();
  }

  // Tab until the keyboard is on target.
  void TabTo(forms::Control &target) {
    formstest::XServer &keys = *keys_;
    QWidget *w = forms::WidgetOf(target);
    for (int i = 0; i < 80 && QApplication::focusWidget() != w; ++i) keys.Key("Tab");
    ASSERT_EQ(QApplication::focusWidget(), w) << "Tab never reaches " << target.Name();
  }
  // An option of a group chosen as the keyboard does it: Tab into the
  // group, the arrows to the option.
  void Choose(forms::OptionButton &target) {
    formstest::XServer &keys = *keys_;
    QWidget *w = forms::WidgetOf(target);
    auto inGroup = [&] {
      QWidget *f = QApplication::focusWidget();
      return f != nullptr && qobject_cast<QAbstractButton *>(f) != nullptr && f->parentWidget() == w->parentWidget();
    };
    for (int i = 0; i < 80 && !inGroup(); ++i) keys.Key("Tab");
    ASSERT_TRUE(inGroup()) << "Tab never reaches the group of " << target.Name();
    for (int i = 0; i < 8 && QApplication::focusWidget() != w; ++i) keys.Key("Down");
    for (int i = 0; i < 8 && QApplication::focusWidget() != w; ++i) keys.Key("Up");
    ASSERT_EQ(QApplication::focusWidget(), w) << "the arrows never reach " << target.Name();
    if (!target.Value()) keys.Key("space");
    ASSERT_TRUE(target.Value());
  }
  // The page in the window with no header or title cut, saved.
  void Screenshot(frmWizard &w, const std::string &name) {
    QApplication::processEvents();
    for (const std::string &cut : formstest::CutTexts(w)) ADD_FAILURE() << name << ": cut text: " << cut;
    const std::string path = formstest::ScreenshotPath(name);
    EXPECT_TRUE(w.Grab(path)) << path;
    EXPECT_TRUE(formstest::PngLooksDrawn(path)) << path;
  }
  // Alt+N, then the page that should follow.
  void Next(frmWizard &w, int page, int limitMs = 60000) {
    keys_->Key("n", "Alt_L");
    EXPECT_TRUE(Until([&] { return w.State().curStep == page; }, limitMs))
        << "Alt+N left the wizard on page " << w.State().curStep << ", not " << page;
  }

  formstest::XServer *keys_ = nullptr;
};

TEST_F(XvfbRoad, KeyboardOnlyCloneInARealWindow) {
  const std::string image = dir_.File("xp.img");
  {
    std::string error;
    rvxtest::SourceImageOptions options;
    options.richTree = true;
    ASSERT_TRUE(rvxtest::BuildSourceImage(image, options, &error)) << error;
  }
  const int port = source_.Serve({image});
  ASSERT_GT(port, 0);
  const std::string vmdk = dir_.File("vm/srv1.vmdk");
  formstest::XServer &keys = *keys_;
  keys.ParkPointer();
  {
    frmWizard w;
    Reconfiguration reconfiguration(w);
    w.SetReconfiguration(reconfiguration);
    ASSERT_TRUE(w.Show());
    ASSERT_TRUE(Until([&] { return QApplication::activeWindow() == forms::WindowOf(w); }))
        << "the wizard never had the keyboard";
    BoxOperator boxes(keys);

    // Page 0: the cloning task, then the disclaimer's box.
    Choose(w.introPage.optTaskImport);
    if (HasFatalFailure()) return;
    boxes.Expect("disk cloning functionality was tested");
    Next(w, kPageSrcComputer);
    ASSERT_EQ(w.State().curStep, kPageSrcComputer);

    // Page 1: Next with no address is refused by a box; once it closes the
    // keyboard is the wizard's again, and Alt+N moves on.
    ASSERT_TRUE(Until([&] { return QApplication::focusWidget() == forms::WidgetOf(w.srcComputerPage.txtIpAddress); }, 10000))
        << "after the box the keyboard is not on the address (active window "
        << (QApplication::activeWindow() ? QApplication::activeWindow()->windowTitle().toStdString() : "none") << ")";
    boxes.Expect("You must enter a valid IP address or hostname");
    keys.Key("n", "Alt_L");
    ASSERT_TRUE(Until([&] { return boxes.Seen().size() == 2 && QApplication::activeModalWidget() == nullptr; }));
    EXPECT_EQ(w.State().curStep, kPageSrcComputer);
    ASSERT_TRUE(Until([&] { return QApplication::activeWindow() == forms::WindowOf(w); }))
        << "after the box the keyboard is not the wizard's";
    ASSERT_EQ(QApplication::focusWidget(), forms::WidgetOf(w.srcComputerPage.txtIpAddress));
    keys.Type("127.0.0.1");
    EXPECT_EQ(w.srcComputerPage.txtIpAddress.Text(), "127.0.0.1") << "the typed address reached the wizard";
    keys.Key("Tab");
    ASSERT_EQ(QApplication::focusWidget(), forms::WidgetOf(w.srcComputerPage.txtPortNumber));
    keys.Key("a", "Control_L");
    keys.Type(std::to_string(port));
    EXPECT_EQ(w.srcComputerPage.txtPortNumber.Text(), std::to_string(port));
    // Leaving page 1 runs under a wait window; when it goes, the keys go
    // on reaching the wizard.
    Next(w, kPageSrcDisks);
    ASSERT_EQ(w.State().curStep, kPageSrcDisks);

    // Page 2: the served disk, by its long path, chosen with the arrows.
    ASSERT_EQ(w.srcDisksPage.gridDiskList.Rows(), 2);
    EXPECT_EQ(w.srcDisksPage.gridDiskList.TextMatrix(1, 2), image);
    TabTo(w.srcDisksPage.gridDiskList);
    if (HasFatalFailure()) return;
    keys.Key("Down");
    EXPECT_EQ(w.srcDisksPage.gridDiskList.RowSel(), 1);
    Screenshot(w, "xvfbRoad-page2");
    Next(w, kPageSrcVolumes, 120000);
    ASSERT_EQ(w.State().curStep, kPageSrcVolumes);

    // Page 3, then page 4: the guest carries its driver cabinet, so the
    // reconfiguration is offered; this road clones only.
    Screenshot(w, "xvfbRoad-page3");
    Next(w, kPageImportMethod);
    ASSERT_EQ(w.State().curStep, kPageImportMethod);
    Choose(w.importMethodPage.optImportMethod(0));
    if (HasFatalFailure()) return;
    Next(w, kPageCloningOptions);
    ASSERT_EQ(w.State().curStep, kPageCloningOptions);
    Next(w, kPageTgtDisk);
    ASSERT_EQ(w.State().curStep, kPageTgtDisk);

    // Page 6: a new virtual disk file, its path typed.
    Choose(w.tgtDiskPage.optTargetType(0));
    if (HasFatalFailure()) return;
    TabTo(w.tgtDiskPage.txtVmdkName);
    if (HasFatalFailure()) return;
    keys.Type(vmdk);
    EXPECT_EQ(w.tgtDiskPage.txtVmdkName.Text(), vmdk);
    Next(w, kPageSummary, 120000);
    ASSERT_EQ(w.State().curStep, kPageSummary);

    // Page 11: the clone, under its wait window.
    Next(w, kPageFinished, 600000);
    ASSERT_EQ(w.State().curStep, kPageFinished);
    Screenshot(w, "xvfbRoad-page12");
    keys.Key("f", "Alt_L");
    EXPECT_TRUE(Until([&] { return !w.Loaded(); })) << "Alt+F did not finish";
    EXPECT_EQ(boxes.Seen().size(), 2u);
  }
  const auto check = RunCommand({"qemu-img", "check", vmdk});
  EXPECT_EQ(check.exitCode, 0) << check.out;
}

// The instructions file opened as the finish page opens it (notepad, which
// the engine hands to the desktop's opener): a text viewer's window shows it
// and stays once the wizard has let go of the start, its warnings going to
// the console rather than into a pipe nobody reads. This is what the
// bootstrap installs: xdg-open and a text editor it finds for plain text.
TEST(XvfbViewer, TheInstructionsOpenInTheDesktopsTextViewer) {
  std::string error;
  formstest::XServer *x = formstest::XServer::Get(&error);
  if (x == nullptr) GTEST_FAIL() << "NOTICE: the viewer's window needs Xvfb: " << error;
  ASSERT_FALSE(rvxtest::FindSystemProgram("xwininfo").empty()) << "xwininfo (x11-utils) lists the windows";
  if (QCoreApplication::instance() == nullptr) {
    setenv("DISPLAY", x->DisplayName().c_str(), 1);
    ASSERT_TRUE(formstest::EnsureApplicationOnDisplay());
  }
  setenv("DISPLAY", x->DisplayName().c_str(), 1);
  rvxtest::TempDir dir;
  const std::string file = dir.Write("kiv_instructions.txt", "Guest OS type: Windows XP\r\n");
  const auto windows = [&] { return RunCommand({"xwininfo", "-display", x->DisplayName(), "-root", "-tree"}).out; };
  engine::Core_StartProcess("C:\\WINDOWS\\system32\\notepad.exe", "notepad " + file, ".", "", "", "", 1);
  const bool shown = Until([&] { return windows().find("kiv_instructions.txt") != std::string::npos; }, 20000);
  // Still there a moment later (its warnings written meanwhile).
  QTest::qSleep(2000);
  const std::string later = windows();
  // The viewer and its opener end here: every process naming the file.
  std::error_code ec;
  for (const auto &entry : std::filesystem::directory_iterator("/proc", ec)) {
    const std::string pid = entry.path().filename().string();
    if (pid.find_first_not_of("0123456789") != std::string::npos) continue;
    std::ifstream in(entry.path() / "cmdline", std::ios::binary);
    const std::string line((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    if (line.find(file) != std::string::npos) kill(std::stoi(pid), SIGTERM);
  }
  EXPECT_TRUE(shown) << "no window shows " << file << "; the windows:\n" << later;
  EXPECT_NE(later.find("kiv_instructions.txt"), std::string::npos) << "the viewer ended:\n" << later;
}

}  // namespace
