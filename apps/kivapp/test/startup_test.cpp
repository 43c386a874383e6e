// The program's start: the splash hands over to the wizard window once,
// after a second or at a key; without the installation folder the wizard
// says so and the program ends. And the string table on a window. Time is
// a fake clock the tests move, so the order of events is checked exactly.
#include <functional>
#include <stdexcept>

#include <gtest/gtest.h>

#include "apps/kivapp/forms/frmSplash.h"
#include "apps/kivapp/forms/frmWizard.h"
#include "apps/kivapp/modWizard/modWizard.h"
#include "platform/forms/test/support/formsTest.h"
#include "os/registry.h"
#include "test/support/scopedenv.h"
#include "test/support/tempdir.h"

using namespace kiv;

namespace {

constexpr const char *kMissingInstall =
    "Unable to locate the Kiv Divevuvod installation directory.\n"
    "The application has not not been properly installed on this\n"
    "machine. Please perform a complete installation before\n"
    "attempting to use the tool.";

// The two windows as the program makes them, counting the hand-overs.
struct Program {
  frmWizard wizard;
  int shows = 0;
  frmSplash splash{[this] {
    ++shows;
    wizard.Show();
  }};
};

class StartupTest : public ::testing::Test {
 protected:
  void SetUp() override {
    formstest::EnsureApplication();
    forms::SetAppTitle(kProductName);
    forms::SetResStrings(KivResStrings());
  }
  void Install() {
    ASSERT_TRUE(plat::RegSetString(plat::RegRoot::LocalMachine, kInstallKey, kInstallValue, "/opt/kiv/"));
    // The host facts the installation records beside it.
    ASSERT_TRUE(plat::RegSetString(plat::RegRoot::LocalMachine, "SOFTWARE\\Microsoft\\Windows NT\\CurrentVersion",
                                   "CurrentVersion", "5.1"));
  }
  rvxtest::TempDir dir_;
  rvxtest::ScopedEnv registry_{"RVX_REGISTRY_DIR", dir_.path().c_str()};
};

TEST_F(StartupTest, SplashHandsOverAfterOneSecondOnce) {
  Install();
  formstest::FakeClock clock;
  Program p;
  frmWizard &wizard = p.wizard;
  frmSplash &splash = p.splash;
  int &shows = p.shows;
  ASSERT_TRUE(splash.Show());
  EXPECT_EQ(splash.Timer1.Interval(), 1000);
  EXPECT_TRUE(splash.Image1.HasPicture());
  const std::string path = formstest::ScreenshotPath("frmSplash");
  ASSERT_TRUE(splash.Grab(path));
  EXPECT_TRUE(formstest::PngLooksDrawn(path, 16));

  // Events on the real clock change nothing while the second has not passed.
  formstest::Wait(50);
  clock.Advance(999);
  EXPECT_EQ(shows, 0) << "handed over before the second passed";
  EXPECT_TRUE(splash.Loaded());
  EXPECT_FALSE(wizard.Loaded());
  clock.Advance(1);
  EXPECT_EQ(shows, 1) << "no hand-over at the second";
  EXPECT_FALSE(splash.Loaded());
  ASSERT_TRUE(wizard.Loaded());
  EXPECT_TRUE(wizard.IsShown());
  EXPECT_EQ(wizard.State().installPath, "/opt/kiv/");
  EXPECT_EQ(wizard.Caption(), "Ravlen Kiv Divevuvod");
  // The navigation buttons' captions come from the string table.
  const char *captions[] = {"", "Cancel", "< &Back", "&Next >", "&Finish"};
  for (int i = BTN_CANCEL; i <= BTN_FINISH; ++i) {
    EXPECT_EQ(wizard.FindByTag(std::to_string(100 + i)), &wizard.cmdNav(i));
    EXPECT_EQ(wizard.cmdNav(i).Caption(), captions[i]);
  }
  const std::string wizardPath = formstest::ScreenshotPath("frmWizard");
  ASSERT_TRUE(wizard.Grab(wizardPath));
  EXPECT_TRUE(formstest::PngLooksDrawn(wizardPath));

  for (int second = 0; second < 3; ++second) clock.Advance(1000);
  EXPECT_EQ(shows, 1) << "the splash hands over once";
  formstest::Click(wizard.cmdNav(BTN_CANCEL));
  EXPECT_FALSE(wizard.Loaded());
}

TEST_F(StartupTest, KeyHandsOverAtOnce) {
  Install();
  formstest::FakeClock clock;
  Program p;
  frmWizard &wizard = p.wizard;
  frmSplash &splash = p.splash;
  int &shows = p.shows;
  ASSERT_TRUE(splash.Show());
  clock.Advance(500);
  EXPECT_EQ(shows, 0);
  formstest::TypeOnForm(splash, "a");
  EXPECT_EQ(shows, 1);
  EXPECT_FALSE(splash.Loaded());
  EXPECT_TRUE(wizard.Loaded());
  formstest::TypeOnForm(splash, "b");
  for (int second = 0; second < 3; ++second) clock.Advance(1000);
  EXPECT_EQ(shows, 1) << "neither a second key nor the timer shows it again";
  wizard.Unload();
}

// An error that escapes the wizard while it is shown stops at the splash:
// it is said on the console and the splash closes, for a key as for the
// timer.
TEST_F(StartupTest, ErrorEscapingTheWizardIsSaidAndTheSplashCloses) {
  struct Case {
    const char *what;
    std::function<void()> showWizard;
    const char *said;
  } cases[] = {
      {"an error with a text", [] { throw std::runtime_error("fooError"); },
       "kivapp: the wizard stopped: fooError\n"},
      {"anything else", [] { throw 42; }, "kivapp: the wizard stopped on an unknown error\n"},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    frmSplash splash(c.showWizard);
    ASSERT_TRUE(splash.Show());
    testing::internal::CaptureStderr();
    formstest::TypeOnForm(splash, "a");
    EXPECT_EQ(testing::internal::GetCapturedStderr(), c.said);
    EXPECT_FALSE(splash.Loaded());
  }
}

// The whole program, as main runs it: the message, then the end.
TEST_F(StartupTest, MissingInstallationFolderEndsTheProgram) {
  struct Case {
    const char *name;
    const char *registry;  // the machine's store file, or nullptr for none
  };
  const Case cases[] = {
      {"no store", nullptr},
      {"key without the value", "Windows Registry Editor Version 5.00\r\n\r\n"
                                "[HKEY_LOCAL_MACHINE\\SOFTWARE\\Ravlen, Inc.\\Ravlen Kiv Divevuvod]\r\n"
                                "\"Version\"=\"1.0\"\r\n"},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    rvxtest::TempDir own;
    rvxtest::ScopedEnv registry("RVX_REGISTRY_DIR", own.path().c_str());
    if (c.registry != nullptr) own.Write(plat::RegStorePath(plat::RegRoot::LocalMachine).substr(own.path().size() + 1), c.registry);
    formstest::ScriptedAnswers answers({{kMissingInstall, forms::vbOK}});
    formstest::FakeClock clock;
    // The splash alone until its second has passed; then the wizard's
    // message, and the program ends.
    bool splashAlone = false;
    formstest::WhenShown("frmSplash", [&](forms::Form &) {
      clock.Advance(999);
      auto loaded = forms::LoadedForms();
      splashAlone = loaded.size() == 1 && loaded[0]->Name() == "frmSplash" && answers.Seen().empty();
      clock.Advance(1);
    });
    RunWizardProgram();  // returns when the program would end
    EXPECT_TRUE(splashAlone);
    EXPECT_EQ(clock.NowMs(), 1000u);
    ASSERT_EQ(answers.Seen().size(), 1u);
    EXPECT_EQ(answers.Seen()[0].prompt, kMissingInstall);
    EXPECT_EQ(answers.Seen()[0].style, forms::vbOKOnly) << "OK button, no icon";
    EXPECT_EQ(answers.Seen()[0].title, "Ravlen Kiv Divevuvod");
    EXPECT_TRUE(forms::LoadedForms().empty());
  }
}

TEST_F(StartupTest, JoinedResourceStrings) {
  forms::SetResStrings({{200, "A_"}, {201, "B"}, {202, "C"}, {300, "X_"}, {400, "_"}, {401, ""}});
  struct Case {
    int16_t n;
    bool ok;
    const char *text;
    int16_t next;
  };
  const Case cases[] = {
      {200, true, "AB", 202},
      {201, true, "B", 202},
      {300, false, "", 301},  // its second piece is missing
      {400, true, "", 402},
      {999, false, "", 999},
  };
  for (const Case &c : cases) {
    int16_t n = c.n;
    std::string text = "unchanged";
    EXPECT_EQ(LoadJoinedResString(n, &text), c.ok) << c.n;
    if (c.ok) {
      EXPECT_EQ(text, c.text) << c.n;
    }
    EXPECT_EQ(n, c.next) << c.n;
  }
}

class TaggedForm : public forms::Form {
 public:
  TaggedForm() : forms::Form("frmTagged") {
    SetTag("10");
    SetCaption("design caption");
    lbl.SetTag(" 20 ");
    lbl.SetCaption("design label");
    cmd.SetTag("12.4");  // rounds to 12
    cmd.SetCaption("design button");
    cmd.SetToolTipText("11");
    chk.SetTag("missing");
    chk.SetCaption("design check");
    opt.SetTag("99");     // no such string
    opt.SetCaption("design option");
    txt.SetTag("10");     // a text box has no caption
    txt.SetText("typed");
    fra.SetTag("70000");  // beyond a 16-bit number
    fra.SetCaption("design frame");
    // A menu item's number is its caption; its Tag is not looked at.
    mnuFile.SetCaption("30");
    mnuOpen.SetCaption("Open");
    mnuOpen.SetTag("12");
    mnuGone.SetCaption("98");
    // Tabs: a Tag gives the caption, a tool tip the tool tip; the strip's
    // own Tag and tool tip are not looked at.
    tabs.SetTag("12");
    tabs.SetToolTipText("11");
    const char *const tabRows[][3] = {
        {"design tab 1", "31", "32"}, {"design tab 2", "first", "design tab tip"}, {"design tab 3", "97", "96"}};
    for (const auto &[caption, tag, tip] : tabRows) {
      const int i = tabs.AddTab(caption);
      tabs.SetTabTag(i, tag);
      tabs.SetTabToolTipText(i, tip);
    }
    // Tool bar buttons: a Tag gives the tool tip; a numeric tool tip stays.
    const char *const buttonRows[][3] = {{"Go", "33", ""}, {"Stop", "stop", "design stop tip"}, {"Back", "95", "34"}};
    for (const auto &[caption, tag, tip] : buttonRows) {
      const int i = bar.AddButton(caption);
      bar.SetButtonTag(i, tag);
      if (*tip != '\0') bar.SetButtonToolTipText(i, tip);
    }
    // Column headers: a Tag gives the text, one string (not joined).
    const char *const columnRows[][2] = {{"design col 1", "20"}, {"design col 2", "name"}, {"design col 3", "94"}};
    for (const auto &[text, tag] : columnRows) list.SetColumnHeaderTag(list.AddColumnHeader(text), tag);
  }
  forms::Label &lbl = Add<forms::Label>("lbl");
  forms::CommandButton &cmd = Add<forms::CommandButton>("cmd");
  forms::CheckBox &chk = Add<forms::CheckBox>("chk");
  forms::OptionButton &opt = Add<forms::OptionButton>("opt");
  forms::TextBox &txt = Add<forms::TextBox>("txt");
  forms::Frame &fra = Add<forms::Frame>("fra");
  forms::Menu &mnuFile = Add<forms::Menu>("mnuFile");
  forms::Menu &mnuOpen = Add<forms::Menu>("mnuOpen", &mnuFile);
  forms::Menu &mnuGone = Add<forms::Menu>("mnuGone", &mnuFile);
  forms::TabStrip &tabs = Add<forms::TabStrip>("tabs");
  forms::Toolbar &bar = Add<forms::Toolbar>("bar");
  forms::ListView &list = Add<forms::ListView>("list");
};

TEST_F(StartupTest, ApplyResStringsPutsTextsWhereNumbersStand) {
  forms::SetResStrings({{10, "Window_"}, {11, "Tip"}, {12, "Button"}, {20, "Label _"}, {21, "joined"},
                        {30, "&File"}, {31, "General"}, {32, "General settings"}, {33, "Start the run"},
                        {34, "Tip by number"}});
  TaggedForm f;
  ApplyResStrings(f);
  EXPECT_EQ(f.Caption(), "Window_") << "the window's own caption is one string";
  EXPECT_EQ(f.lbl.Caption(), "Label joined");
  EXPECT_EQ(f.cmd.Caption(), "Button");
  EXPECT_EQ(f.cmd.ToolTipText(), "Tip");
  EXPECT_EQ(f.chk.Caption(), "design check");
  EXPECT_EQ(f.opt.Caption(), "design option");
  EXPECT_EQ(f.txt.Text(), "typed");
  EXPECT_EQ(f.fra.Caption(), "design frame");

  EXPECT_EQ(f.mnuFile.Caption(), "&File");
  EXPECT_EQ(f.mnuOpen.Caption(), "Open");
  EXPECT_EQ(f.mnuGone.Caption(), "98");

  const char *const tabs[][2] = {
      {"General", "General settings"}, {"design tab 2", "design tab tip"}, {"design tab 3", "96"}};
  for (int i = 1; i <= 3; ++i) {
    EXPECT_EQ(f.tabs.TabCaption(i), tabs[i - 1][0]) << "tab " << i;
    EXPECT_EQ(f.tabs.TabToolTipText(i), tabs[i - 1][1]) << "tab " << i;
  }
  EXPECT_EQ(f.tabs.ToolTipText(), "11");

  const char *const buttons[][2] = {{"Go", "Start the run"}, {"Stop", "design stop tip"}, {"Back", "34"}};
  for (int i = 1; i <= 3; ++i) {
    EXPECT_EQ(f.bar.ButtonCaption(i), buttons[i - 1][0]) << "button " << i;
    EXPECT_EQ(f.bar.ButtonToolTipText(i), buttons[i - 1][1]) << "button " << i;
  }

  const char *const columns[] = {"Label _", "design col 2", "design col 3"};
  for (int i = 1; i <= 3; ++i) EXPECT_EQ(f.list.ColumnHeaderText(i), columns[i - 1]) << "column " << i;
}

}  // namespace
