// The source and target volume pages: the host/guest version table of
// leaving page 3, and the volume grids and name label in the wizard window.
#include <gtest/gtest.h>

#include "apps/kivapp/kivUtils/test/kivTestUi.h"
#include "apps/kivapp/test/wizardHost.h"
#include "apps/kivapp/wizard/volumePages.h"
#include "test/support/fakeEngine.h"
#include "test/support/scopedenv.h"
#include "test/support/tempdir.h"

using namespace kiv;

namespace {

using VersionTable = kivtest::KivTest;

TEST_F(VersionTable, WhichHostMayCloneWhichGuest) {
  struct Case {
    double guest, host;
    const char *required;  // nullptr: accepted
  };
  const Case cases[] = {
      {4.0, 4.0, nullptr},
      {4.0, 5.0, "Windows NT 4.0"},
      {4.0, 5.1, "Windows NT 4.0"},
      {5.0, 4.0, "Windows 2000 or higher"},
      {5.0, 5.0, nullptr},
      {5.1, 4.0, "Windows 2000 or higher"},
      {5.1, 5.2, nullptr},
      {5.2, 5.0, "Windows XP or higher"},
      {5.2, 5.1, nullptr},
      {6.0, 5.0, "Windows XP or higher"},
      {6.0, 5.2, nullptr},
      {0.0, 4.0, nullptr},   // no guest
      {3.51, 4.0, nullptr},  // below the table
      {5.05, 4.0, nullptr},  // between its rows
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(std::to_string(c.guest) + " on " + std::to_string(c.host));
    WizardState s;
    s.osVersion = c.guest;
    if (c.required) ui.Expect(std::string("\r\n") + c.required + ", or use a third party imaging tool");
    EXPECT_EQ(FromSrcVolumes(s, DIR_NEXT, c.host), c.required == nullptr);
    EXPECT_TRUE(ui.Done());
    // Back never asks.
    EXPECT_TRUE(FromSrcVolumes(s, DIR_BACK, c.host));
  }
  ASSERT_FALSE(ui.boxes.empty());
  EXPECT_EQ(ui.boxes[0].text,
            "We're sorry. The Kiv Divevuvod is unable to clone Windows NT 4.0\r\n"
            "when run from a Windows 2000 system.\r\n\r\n"
            "To clone this system, run the Kiv Divevuvod on a system running \r\n"
            "Windows NT 4.0, or use a third party imaging tool as described\r\n"
            "in the User's Guide.");
  EXPECT_EQ(ui.boxes[0].style, kMbCritical);
}

std::shared_ptr<rvxtest::FakeVolume> Volume(const char *label, const char *fs, long mb) {
  auto v = std::make_shared<rvxtest::FakeVolume>();
  v->label = label;
  v->fileSystem = fs;
  v->sizeMB = mb;
  return v;
}

class VolumePagesTest : public ::testing::Test {
 protected:
  void SetUp() override {
    kivtest::PrepareWizardHost(ui_, "5.0");
  }
  void TearDown() override { SetUi(nullptr); }

  rvxtest::TempDir dir_;
  rvxtest::ScopedEnv registry_{"RVX_REGISTRY_DIR", dir_.path().c_str()};
  FormsUi ui_;
};

TEST_F(VolumePagesTest, GridsLabelAndTheRefusalInTheWindow) {
  frmWizard w;
  ASSERT_TRUE(w.Show());
  w.introPage.optTaskImport.SetValue(true);
  // The source disk as page 2 leaves it.
  w.State().srcDisk = std::make_shared<rvxtest::FakeDisk>();
  w.State().srcVolumes = {nullptr, Volume("SRCVOL", "NTFS", 4094), nullptr, Volume("", "FAT32", 512)};
  w.State().sysVolPos = 1;
  w.State().osVersion = 5.2;
  w.State().osName = "Windows Server 2003 SP1 (SMP-Capable)";
  w.SetStep(kPageSrcVolumes, DIR_NONE);
  auto &g = w.srcVolumesPage.gridVolumeList;
  ASSERT_EQ(g.Rows(), 4);
  const char *expected[4][5] = {
      {"Pos", "Label", "Size in MB", "File System", "Operating System"},
      {"1", "SRCVOL", "4094", "NTFS", "Windows Server 2003 SP1 (SMP-Capable)"},
      {"2", "", "", "", "(Unrecognized Partition)"},
      {"3", "", "512", "FAT32", ""},
  };
  for (long r = 0; r < 4; ++r) {
    for (long c = 0; c < 5; ++c) EXPECT_EQ(g.TextMatrix(r, c), expected[r][c]) << r << "," << c;
  }
  // Each column as designed or wider where its header or texts need it;
  // the grid as wide as all of them.
  const long designed[] = {700, 1300, 800, 1200, 3000};
  long columns = 0;
  for (long c = 0; c < 5; ++c) {
    EXPECT_GE(g.ColWidth(c), designed[c]) << c;
    columns += g.ColWidth(c);
  }
  EXPECT_EQ(g.ColAlignment(0), 4);
  EXPECT_EQ(g.ColAlignment(4), 1);
  EXPECT_NEAR(g.Width(), 98 + columns, 15);  // whole pixels
  EXPECT_EQ(g.Row(), 0);
  EXPECT_EQ(w.importMethodPage.lblOsName.Caption(), "Windows Server 2003 SP1 (SMP-Capable)");
  EXPECT_EQ(w.srcVolumesPage.lblVolumeInfo.Caption(), "Disk Volume and Operating System Information");
  const std::string page3 = formstest::ScreenshotPath("frmWizard-page3-volumes");
  ASSERT_TRUE(w.Grab(page3));
  EXPECT_TRUE(formstest::PngLooksDrawn(page3));
  for (const std::string &cut : formstest::CutTexts(w)) ADD_FAILURE() << "page 3: " << cut;

  // A Windows 2000 host cannot clone this guest: page 3 stays, Next stays
  // enabled without its tab stop, and asks again.
  for (int attempt = 0; attempt < 2; ++attempt) {
    formstest::ScriptedAnswers answers(
        {{"will not be offered.", forms::vbOK}, {"Windows XP or higher, or use a third party", forms::vbOK}});
    formstest::Click(w.cmdNav(BTN_NEXT));
    EXPECT_EQ(w.State().curStep, kPageSrcVolumes);
    EXPECT_TRUE(w.cmdNav(BTN_NEXT).Enabled());
    EXPECT_FALSE(w.cmdNav(BTN_NEXT).TabStop());
  }

  // The system row names no volume, or no guest was read: no name shown.
  for (auto [pos, version] : {std::pair{2L, 5.2}, std::pair{1L, 0.0}}) {
    w.State().sysVolPos = pos;
    w.State().osVersion = version;
    w.SetStep(kPageSrcVolumes, DIR_NONE);
    EXPECT_EQ(w.importMethodPage.lblOsName.Caption(), "(No Operating System Found)");
    EXPECT_EQ(g.TextMatrix(1, 4), "");
    EXPECT_EQ(g.TextMatrix(2, 4), "(Unrecognized Partition)");
  }

  // Page 7 shows the disk to reconfigure the same way.
  w.State().tgtVolumes = {nullptr, Volume("TGTVOL", "NTFS", 8000)};
  w.State().sysVolPos = 1;
  w.State().osVersion = 5.1;
  w.State().osName = "Windows XP SP2 (SMP-Capable)";
  w.SetStep(kPageTgtVolumes, DIR_NONE);
  EXPECT_EQ(w.tgtVolumesPage.gridTgtVolumeList.Rows(), 2);
  EXPECT_EQ(w.tgtVolumesPage.gridTgtVolumeList.TextMatrix(1, 1), "TGTVOL");
  EXPECT_EQ(w.tgtVolumesPage.gridTgtVolumeList.TextMatrix(1, 4), "Windows XP SP2 (SMP-Capable)");
  const std::string page7 = formstest::ScreenshotPath("frmWizard-page7-volumes");
  ASSERT_TRUE(w.Grab(page7));
  EXPECT_TRUE(formstest::PngLooksDrawn(page7));

  // A volume whose disk has gone is reported; the window stays.
  auto gone = Volume("X", "NTFS", 1);
  gone->throwOnFileSystem = true;
  w.State().srcVolumes = {nullptr, gone};
  {
    formstest::ScriptedAnswers answers({{"Exception in FillVolumeGrid from FakeEngine:", forms::vbOK}});
    w.SetStep(kPageSrcVolumes, DIR_NONE);
  }
  EXPECT_EQ(w.State().curStep, kPageSrcVolumes);
  w.Unload();
}

}  // namespace
