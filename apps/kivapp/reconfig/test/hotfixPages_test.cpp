// Pages 9 and 10: when they are shown, what they show, browsing, web help
// and the checks of the installer paths when they are left.
#include "apps/kivapp/reconfig/hotfixPages.h"

#include <gtest/gtest.h>

#include "apps/kivapp/kivUtils/test/kivTestUi.h"
#include "platform/engine/core/process.h"
#include "platform/forms/test/support/formsTest.h"
#include "test/support/guestFiles.h"
#include "test/support/scopedenv.h"

namespace {

// The page machinery's directions: 1 is Back.
constexpr int kBack = 1, kNext = 2;

// The two pages' controls as the wizard window holds them.
class PagesForm : public forms::Form {
 public:
  // Builds two rows of hotfix controls, 1200 units apart vertically. Row 1 starts hidden and
  // disabled, so a test sees it change only when FillHotfixRows shows it.
  PagesForm()
      : forms::Form("frmPagesTest"),
        lblSpLevel(Add<forms::Label>("lblSpLevel")),
        lblOfficialSpName(Add<forms::Label>("lblOfficialSpName")),
        txtSpLocation(Add<forms::TextBox>("txtSpLocation")),
        dlgInput(Add<forms::FileDialog>("dlgInput")) {
    for (int i = 0; i < 2; i++) {
      AddTo(lblHotfixKB, "lblHotfixKB", i).SetTop(360 + 1200 * i);
      AddTo(lblHotfixLocation, "lblHotfixLocation", i).SetTop(840 + 1200 * i);
      AddTo(txtHotfixLocation, "txtHotfixLocation", i).Move(1800, 780 + 1200 * i, 3900, 315);
      AddTo(cmdBrowseHotfix, "cmdBrowseHotfix", i).Move(5880, 780 + 1200 * i, 1095, 315);
      auto &web = AddTo(cmdBrowseHotfixOnWeb, "cmdBrowseHotfixOnWeb", i);
      web.Move(240, 1200 + 1200 * i, 6600, 315);
      // Row 0 starts with the long web caption and row 1 with the short one.
      web.SetCaption(i == 0 ? "I don't have the hotfix installer. Help me find it on the Web ..." : "Download ...");
    }
    for (forms::Control *c : std::initializer_list<forms::Control *>{
             &lblHotfixKB(1), &lblHotfixLocation(1), &txtHotfixLocation(1), &cmdBrowseHotfix(1),
             &cmdBrowseHotfixOnWeb(1)}) {
      c->SetVisible(false);
      c->SetEnabled(false);
    }
  }
  forms::Label &lblSpLevel, &lblOfficialSpName;
  forms::TextBox &txtSpLocation;
  forms::FileDialog &dlgInput;
  forms::ControlArray<forms::Label> lblHotfixKB, lblHotfixLocation;
  forms::ControlArray<forms::TextBox> txtHotfixLocation;
  forms::ControlArray<forms::CommandButton> cmdBrowseHotfix, cmdBrowseHotfixOnWeb;
};

class HotfixPages : public kivtest::KivTest {
 protected:
  // Guest state for an NT 4.0 multiprocessor at SP6 that needs Sp6i386.exe. fullVersion becomes
  // the title of every message box checked below.
  HotfixPages() {
    auto &s = files;
    s.osVersion = 4.0;
    s.isMP = true;
    s.spLevel = 6;
    s.needSP = true;
    s.spFileName = "Sp6i386.exe";
    s.fullVersion = "Kiv 1.0 build 7";
    form.Load();
  }
  // Clears the web opener and file dialog hooks, so the next test gets the default behaviour.
  ~HotfixPages() override {
    kiv::SetWebOpenerForTest(nullptr);
    forms::SetFileDialogAnswererForTest(nullptr);
  }
  // Hotfix records: kb and whether it is required.
  void Hotfixes(std::vector<std::pair<std::string, bool>> list) {
    auto &s = files;
    s.hotfixes.clear();
    s.numRequired = 0;
    // Installer names follow "Q<kb>i.EXE", and numRequired counts the required records, keeping
    // the two in step.
    for (auto &[kb, required] : list) {
      s.hotfixes.push_back({kb, required, "Q" + kb + "i.EXE", ""});
      s.numRequired += required ? 1 : 0;
    }
  }
  // Declared before form so the application exists before the form is built, since members are
  // constructed in declaration order.
  struct AppFirst {
    AppFirst() { formstest::EnsureApplication(); }
  } app_;
  PagesForm form;
  kiv::ReconfigFilesState files;
};

// The service pack page needs NT 4.0, multiprocessor and needSP. The hotfix page needs those plus
// at least one required hotfix.
TEST_F(HotfixPages, PagesAreShownOnlyForNt4MultiprocessorGuestsThatNeedThem) {
  struct Case {
    double version;
    bool mp, needSP;
    int required;
    bool showSp, showHotfix;
  } cases[] = {
      {4.0, true, true, 1, true, true},   {4.0, true, false, 0, false, false},
      {4.0, false, true, 1, false, false}, {5.0, true, true, 1, false, false},
      {4.0, true, true, 0, true, false},
  };
  for (const Case &c : cases) {
    auto &s = files;
    s.osVersion = c.version;
    s.isMP = c.mp;
    s.needSP = c.needSP;
    s.numRequired = c.required;
    EXPECT_EQ(kiv::NeedsServicePack(files), c.showSp) << c.version << c.mp << c.needSP;
    EXPECT_EQ(kiv::NeedsHotfixes(files), c.showHotfix) << c.version << c.mp << c.required;
  }
}

// Returns the one-based index of the n-th required record. Here records 2 and 4 are required, so
// n=1 gives 2 and n=2 gives 4. An n of 0, an n past the last required record, or an empty list
// gives -1.
TEST_F(HotfixPages, NthRequiredHotfixCountsOnlyRequiredRecordsInListOrder) {
  Hotfixes({{"", false}, {"100001", true}, {"100002", false}, {"100003", true}});
  EXPECT_EQ(kiv::NthRequiredHotfix(files, 1), 2);
  EXPECT_EQ(kiv::NthRequiredHotfix(files, 2), 4);
  EXPECT_EQ(kiv::NthRequiredHotfix(files, 3), -1);
  EXPECT_EQ(kiv::NthRequiredHotfix(files, 0), -1);
  Hotfixes({});
  EXPECT_EQ(kiv::NthRequiredHotfix(files, 1), -1);
}

TEST_F(HotfixPages, EnteringThePagesShowsTheRequiredInstallers) {
  kiv::ServicePackText(files, form.lblSpLevel, form.lblOfficialSpName);
  EXPECT_EQ(form.lblSpLevel.Caption(), "Service Pack Level: 6");
  EXPECT_EQ(form.lblOfficialSpName.Caption(), "Service Pack file name: Sp6i386.exe");

  // One required hotfix: row 0 keeps its place and its long caption.
  Hotfixes({{"", false}, {"244599", true}});
  // The leading non-required record is skipped, so 244599 fills row 0.
  kiv::FillHotfixRows(files, form.lblHotfixKB, form.lblHotfixLocation, form.txtHotfixLocation,
                      form.cmdBrowseHotfix, form.cmdBrowseHotfixOnWeb);
  EXPECT_EQ(form.lblHotfixKB(0).Caption(), "Microsoft KB article for hotfix: 244599");
  EXPECT_EQ(form.txtHotfixLocation(0).ToolTipText(), "Q244599i.EXE");
  EXPECT_EQ(form.cmdBrowseHotfix(0).ToolTipText(), "Q244599i.EXE");
  EXPECT_EQ(form.cmdBrowseHotfixOnWeb(0).Caption(),
            "I don't have the hotfix installer. Help me find it on the Web ...");
  EXPECT_EQ(form.txtHotfixLocation(0).Top(), 780);
  EXPECT_FALSE(form.txtHotfixLocation(1).Visible());

  // Two: both rows, each with a short web button.
  Hotfixes({{"100001", true}, {"100002", true}});
  kiv::FillHotfixRows(files, form.lblHotfixKB, form.lblHotfixLocation, form.txtHotfixLocation,
                      form.cmdBrowseHotfix, form.cmdBrowseHotfixOnWeb);
  EXPECT_EQ(form.lblHotfixKB(1).Caption(), "Microsoft KB article for hotfix: 100002");
  EXPECT_EQ(form.cmdBrowseHotfixOnWeb(0).Caption(), "Download ...");
  EXPECT_EQ(form.cmdBrowseHotfixOnWeb(1).Caption(), "Download ...");
  // With two rows, row 0 moves down and narrows to fit the short button beside it. Its text box
  // goes from top 780 and width 3900 to top 840, left 1560, width 3015. A value of -1 means that
  // field is not checked.
  struct Place {
    forms::Control *c;
    long top, left, width;
  } places[] = {
      {&form.lblHotfixKB(0), 480, -1, -1},           {&form.lblHotfixLocation(0), 960, -1, -1},
      {&form.txtHotfixLocation(0), 840, 1560, 3015}, {&form.cmdBrowseHotfix(0), 840, 4800, -1},
      {&form.cmdBrowseHotfixOnWeb(0), 840, 6000, 1095},
  };
  for (const Place &p : places) {
    EXPECT_EQ(p.c->Top(), p.top) << p.c->Name();
    if (p.left >= 0) {
      EXPECT_EQ(p.c->Left(), p.left) << p.c->Name();
    }
    if (p.width >= 0) {
      EXPECT_EQ(p.c->Width(), p.width) << p.c->Name();
    }
  }
  for (forms::Control *c : std::initializer_list<forms::Control *>{
           &form.lblHotfixKB(1), &form.lblHotfixLocation(1), &form.txtHotfixLocation(1), &form.cmdBrowseHotfix(1),
           &form.cmdBrowseHotfixOnWeb(1)}) {
    EXPECT_TRUE(c->Visible()) << c->Name();
    EXPECT_TRUE(c->Enabled()) << c->Name();
  }
}

TEST_F(HotfixPages, BrowsingListsOnlyTheExpectedKindOfFile) {
  Hotfixes({{"100001", true}, {"100002", true}});
  std::vector<forms::FileDialogCall> calls;
  forms::SetFileDialogAnswererForTest([&](const forms::FileDialogCall &call) {
    calls.push_back(call);
    return calls.size() == 1 ? "/srv/sp6i386.exe" : "/srv/Q100002i.exe";
  });
  // The service pack dialog lists only the expected installer name, in lower case, while a hotfix
  // dialog lists any .exe. Each answer goes into its own text box, here row 1 only.
  kiv::BrowseServicePack(files, form.dlgInput, form.txtSpLocation);
  kiv::BrowseHotfix(1, form.txtHotfixLocation, form.dlgInput);
  ASSERT_EQ(calls.size(), 2u);
  EXPECT_EQ(calls[0].filters, (std::vector<std::pair<std::string, std::string>>{{"sp6i386.exe", "sp6i386.exe"}}));
  EXPECT_EQ(calls[1].filters, (std::vector<std::pair<std::string, std::string>>{{"*.exe", "*.exe"}}));
  EXPECT_EQ(form.txtSpLocation.Text(), "/srv/sp6i386.exe");
  EXPECT_EQ(form.txtHotfixLocation(1).Text(), "/srv/Q100002i.exe");
  EXPECT_EQ(form.txtHotfixLocation(0).Text(), "");
}

// The text is trimmed and the name is compared ignoring case. With strict checking, an empty path,
// a missing file or a folder is refused with an information box. Another name asks Yes/No, where
// Yes goes back. An optional empty path asks whether to go back, and No skips it.
TEST_F(HotfixPages, InstallerPathChecks) {
  const std::string tail =
      "\r\nA system migrated without using correct installers may fail\r\nto boot or may not operate correctly.\r\n";
  std::string exact = kivtest::KivTest::Dir() + "/SP6I386.EXE";
  std::string renamed = kivtest::KivTest::Dir() + "/servicepack.exe";
  std::string folder = kivtest::KivTest::Dir();
  ASSERT_TRUE(rvxtest::WriteGuestFile(folder, "SP6I386.EXE", "installer"));
  ASSERT_TRUE(rvxtest::WriteGuestFile(folder, "servicepack.exe", "installer"));
  struct Case {
    const char *name;
    bool strict;
    std::string text;
    const char *message;  // "" when none is shown
    int reply;
    bool accepted;
    std::string path;
  } cases[] = {
      {"name in capitals", true, "  " + exact + " ", "", 0, true, exact},
      {"strict, empty", true, "   ", "No installer path specified.", kiv::kReplyOk, false, ""},
      {"strict, missing file", true, folder + "/nothing.exe",
       "Incorrect path specified for the Service Pack 6 installer.\r\nThe file does not exist.", kiv::kReplyOk,
       false, ""},
      {"strict, a folder", true, folder, "The file does not exist.", kiv::kReplyOk, false, ""},
      {"strict, other name, go back", true, renamed, "The filename of the Service Pack 6 installer seems incorrect.",
       kiv::kReplyYes, false, renamed},
      {"strict, other name, accepted", true, renamed, "seems incorrect.", kiv::kReplyNo, true, renamed},
      {"optional, empty, skipped", false, "", "No installer path specified.", kiv::kReplyNo, true, ""},
      {"optional, empty, go back", false, "", "No installer path specified.", kiv::kReplyYes, false, ""},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    form.txtSpLocation.SetText(c.text);
    if (*c.message) ui.Expect(c.message, c.reply);
    // The path starts as "stale" so each case shows the call sets it. It becomes "" on the
    // refusals of an empty or missing file, and keeps the typed path even when the user goes back
    // after a wrong name.
    std::string path = "stale";
    bool ok = kiv::ValidateInstallerPath(files, c.strict, form.txtSpLocation, "Sp6i386.exe",
                                         "Service Pack 6 installer", path);
    EXPECT_EQ(ok, c.accepted);
    EXPECT_EQ(path, c.path);
    if (!*c.message) continue;
    ASSERT_FALSE(ui.boxes.empty());
    const kivtest::Box &box = ui.boxes.back();
    EXPECT_EQ(box.title, "Kiv 1.0 build 7");
    EXPECT_NE(box.text.find(tail), std::string::npos);
    // A question box comes for optional paths and for a wrong name. Other refusals are plain
    // information boxes.
    bool question = !c.strict || std::string(c.message).find("seems") != std::string::npos;
    EXPECT_EQ(box.style, question ? (kiv::kMbYesNo | kiv::kMbInformation) : kiv::kMbInformation);
    EXPECT_NE(box.text.find(question ? "Would you like to go back and correct the path?"
                                     : "Please correct the required information."),
              std::string::npos);
  }
}

// Back returns true without checking, even with empty boxes. Next with existing files stores the
// paths into the state.
TEST_F(HotfixPages, LeavingStoresThePathsAndBackNeverChecks) {
  Hotfixes({{"", false}, {"244599", true}});
  ASSERT_TRUE(rvxtest::WriteGuestFile(Dir(), "sp6i386.exe", "sp"));
  ASSERT_TRUE(rvxtest::WriteGuestFile(Dir(), "saved-Q244599i.exe", "hotfix"));
  // Back: nothing checked, even with nothing filled in.
  EXPECT_TRUE(kiv::CheckServicePackPath(files, form.txtSpLocation, kBack, kBack));
  EXPECT_TRUE(kiv::CheckHotfixPaths(files, form.txtHotfixLocation, kBack, kBack));
  form.txtSpLocation.SetText(Dir() + "/sp6i386.exe");
  form.txtHotfixLocation(0).SetText(Dir() + "/saved-Q244599i.exe");
  EXPECT_TRUE(kiv::CheckServicePackPath(files, form.txtSpLocation, kNext, kBack));
  EXPECT_TRUE(kiv::CheckHotfixPaths(files, form.txtHotfixLocation, kNext, kBack));
  EXPECT_EQ(files.spInstallerPath, Dir() + "/sp6i386.exe");
  // The text box in row 0 stores into hotfixes[1], the first required record.
  EXPECT_EQ(files.hotfixes[1].installerPath, Dir() + "/saved-Q244599i.exe");
}

// IsWebAddress accepts only http or https, in any case, with a host and with no blanks, control
// characters or leading dash. The article address is built from the KB number, and is empty when
// the number cannot be part of an address.
TEST_F(HotfixPages, WebHelpOpensOnlyWebAddressesAsOneArgument) {
  struct Case {
    const char *address;
    bool web;
  } addresses[] = {
      {"https://support.osmaker.example/default.aspx?scid=kb;[LN];244599", true},
      {"HTTP://h.example/x", true},
      {"file:///etc/passwd", false},
      {"javascript:alert(1)", false},
      {"https://h.example/a b", false},
      {"https://h.example/\n--new-window", false},
      {"-https://h.example/", false},
      {"https:///etc/passwd", false},
      {"https://", false},
  };
  for (const Case &c : addresses) EXPECT_EQ(kiv::IsWebAddress(c.address), c.web) << c.address;
  EXPECT_EQ(kiv::HotfixArticleAddress("244599"), "https://support.osmaker.example/default.aspx?scid=kb;[LN];244599");
  EXPECT_EQ(kiv::HotfixArticleAddress("1 --x"), "");

  std::vector<std::string> opened;
  kiv::SetWebOpenerForTest([&](const std::string &a) {
    opened.push_back(a);
    return true;
  });
  Hotfixes({{"", false}, {"244599", true}, {"Q1;x", true}});
  // Row 0 means the first required hotfix, 244599, not the empty leading record.
  kiv::OpenHotfixArticle(files, 0);
  ASSERT_EQ(opened.size(), 1u);
  EXPECT_EQ(opened[0], "https://support.osmaker.example/default.aspx?scid=kb;[LN];244599");
  // A name that cannot be part of an address is never opened.
  ui.Expect("An error occurred while looking up the hotfix. Please download it from support.osmaker.example and try again.");
  // Row 1 is "Q1;x", which cannot be part of an address, so a box is shown and nothing is opened.
  kiv::OpenHotfixArticle(files, 1);
  EXPECT_EQ(opened.size(), 1u);
  EXPECT_EQ(ui.boxes.back().style, kiv::kMbInformation);

  // The service pack's page comes from the engine's link; the double's
  // empty answer is no address.
  ui.Expect("An error occurred while looking up the Service Pack archive. Please download it from");
  kiv::OpenServicePackPage();
  EXPECT_EQ(opened.size(), 1u);
}

TEST_F(HotfixPages, WithoutADisplayTheAddressIsLogged) {
  // With neither display variable set, the address is written to the log instead of being opened.
  rvxtest::ScopedEnv display("DISPLAY", nullptr), wayland("WAYLAND_DISPLAY", nullptr);
  // The sink lambda captures nothing, so it writes to a static vector, which is cleared first.
  static std::vector<std::string> lines;
  lines.clear();
  engine::Core_SetLogSink([](const std::string &line) { lines.push_back(line); });
  Hotfixes({{"244599", true}});
  kiv::OpenHotfixArticle(files, 0);
  // The sink is removed before the checks, so later logging does not reach this vector.
  engine::Core_SetLogSink(nullptr);
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_NE(lines[0].find("https://support.osmaker.example/default.aspx?scid=kb;[LN];244599"), std::string::npos);
}

}  // namespace
