// Leaving the network settings page: the port is digits only (1-65535),
// the host a DNS name or IPv4 address, and a disk list whose names could
// change what is opened is refused whole.
#include <gtest/gtest.h>

#include "apps/kivapp/forms/frmWizard.h"
#include "apps/kivapp/modWizard/modWizard.h"
#include "apps/kivapp/wizard/srcComputer.h"
#include "platform/forms/test/support/formsTest.h"
#include "os/registry.h"
#include "test/support/fakeEngine.h"
#include "test/support/scopedenv.h"
#include "test/support/tempdir.h"

using namespace kiv;

namespace {

// Refusal box texts. A case with a nullptr message expects no box and exactly one connection.
constexpr const char *kBadPort = "You must enter a valid port number";
constexpr const char *kBadHost = "You must enter a valid IP address or hostname";

class SrcComputerTest : public ::testing::Test {
 protected:
  // Boxes go through ui_, and connections through locator_, whose remote computer is remote_.
  // TearDown clears both hooks so later tests never reach these objects.
  void SetUp() override {
    formstest::EnsureApplication();
    forms::SetAppTitle(kProductName);
    SetUi(&ui_);
    locator_->remote = remote_;
    SetLocatorFactory([this] { return locator_; });
  }
  void TearDown() override {
    SetUi(nullptr);
    SetLocatorFactory(nullptr);
  }
  // Adds a disk to the remote computer's list in call order, with its size in MB.
  void AddDisk(const std::string &dev, const std::string &model, long mb) {
    remote_->disks.push_back(std::make_shared<rvxtest::FakeRemoteDisk>(dev, model, mb));
  }

  FormsUi ui_;
  std::shared_ptr<rvxtest::FakeLocator> locator_ = std::make_shared<rvxtest::FakeLocator>();
  std::shared_ptr<rvxtest::FakeRemoteComputer> remote_ = std::make_shared<rvxtest::FakeRemoteComputer>();
  WizardState s_;
};

TEST_F(SrcComputerTest, AddressAndPortChecks) {
  AddDisk("/dev/hda", "fooDisk", 4096);
  struct Case {
    const char *host, *port;
    const char *message;  // nullptr: accepted
    // The port number the locator must receive on success; 0 for refused cases.
    long port_;
  };
  const Case cases[] = {
      {"srv1", "", kBadPort, 0},          {"srv1", "abc", kBadPort, 0},
      {"srv1", "0", kBadPort, 0},         {"srv1", "70000", kBadPort, 0},
      {"srv1", "-5", kBadPort, 0},        {"srv1", "1e3", kBadPort, 0},
      {"srv1", " 7000", kBadPort, 0},     {"srv1", "7000.5", kBadPort, 0},
      {"srv1", "7000", nullptr, 7000},    {"10.0.0.7", "65535", nullptr, 65535},
      {"", "7000", kBadHost, 0},          {"srv1@evil", "7000", kBadHost, 0},
      {"srv1:99", "7000", kBadHost, 0},   {"srv 1", "7000", kBadHost, 0},
      {"srv1?x", "7000", kBadHost, 0},    {"srv1\n", "7000", kBadHost, 0},
      {"-srv1", "7000", kBadHost, 0},     {"srv1.example.test", "1", nullptr, 1},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(std::string(c.host) + " / " + c.port);
    // Cleared per case so a refused case can show that nothing was connected.
    locator_->connects.clear();
    formstest::ScriptedAnswers answers;
    if (c.message) answers.Expect(c.message, forms::vbOK);
    EXPECT_EQ(FromNetworkComputer(s_, DIR_NEXT, c.host, c.port, {}), c.message == nullptr);
    if (c.message) {
      EXPECT_TRUE(locator_->connects.empty());
    } else {
      ASSERT_EQ(locator_->connects.size(), 1u);
      // On success the host is passed as typed and the port as a number, e.g. "65535" becomes
      // 65535.
      EXPECT_EQ(locator_->connects[0], std::make_pair(std::string(c.host), c.port_));
    }
  }
  // Back checks nothing.
  formstest::ScriptedAnswers none;
  // Back with an empty host and the port "abc" is accepted and shows no box.
  EXPECT_TRUE(FromNetworkComputer(s_, DIR_BACK, "", "abc", {}));
}

TEST_F(SrcComputerTest, DiskListAndItsFailures) {
  {
    // An empty disk list gives this box and keeps the page.
    formstest::ScriptedAnswers answers({{"The source computer has no hard disks", forms::vbOK}});
    EXPECT_FALSE(FromNetworkComputer(s_, DIR_NEXT, "srv1", "7000", {}));
  }
  {
    // A listing error gives the connect box; it is cleared afterwards so the later parts get their
    // disks.
    remote_->disksError = "connection reset";
    formstest::ScriptedAnswers answers(
        {{"Unable to connect. Make sure the network parameters are correct.", forms::vbOK}});
    EXPECT_FALSE(FromNetworkComputer(s_, DIR_NEXT, "srv1", "7000", {}));
    remote_->disksError.clear();
  }
  AddDisk("/dev/hda", "fooDisk", 4096);
  AddDisk("/dev/sdb", "", 8192);
  AddDisk("/dev/cciss/c0d0", "barDisk", 100);
  // A name outside /dev is also accepted as a disk.
  AddDisk("/srv/images/source-1.img", "", 96);  // an image file it serves
  formstest::ScriptedAnswers none;
  // Page 1's hook: the networked source, whose option is always selected.
  ASSERT_TRUE(FromSrcComputer(s_, DIR_NEXT, true, "srv1", "7000", {}));
  // Four entries numbered by position, e.g. entry 2 has number 2, with model and size copied from
  // the remote list.
  ASSERT_EQ(s_.srcDisks.size(), 4u);
  EXPECT_EQ(s_.srcDisks[0].number, 0);
  EXPECT_EQ(s_.srcDisks[1].deviceName, "/dev/sdb");
  EXPECT_EQ(s_.srcDisks[1].sizeInMB, 8192);
  EXPECT_EQ(s_.srcDisks[2].number, 2);
  EXPECT_EQ(s_.srcDisks[2].modelName, "barDisk");
  // A remote disk's table and geometry are not read: those fields stay unset.
  for (const clsDisk &d : s_.srcDisks) {
    EXPECT_FALSE(d.initialized) << d.deviceName;
    EXPECT_EQ(d.geoCylinders, 0) << d.deviceName;
    EXPECT_EQ(d.geoHeads, 0) << d.deviceName;
    EXPECT_EQ(d.geoSectors, 0) << d.deviceName;
  }
  // Back, or no source option selected, checks and connects to nothing.
  locator_->connects.clear();
  EXPECT_TRUE(FromSrcComputer(s_, DIR_BACK, true, "", "abc", {}));
  EXPECT_TRUE(FromSrcComputer(s_, DIR_NEXT, false, "", "abc", {}));
  EXPECT_TRUE(locator_->connects.empty());
  EXPECT_EQ(s_.srcDisks.size(), 4u);
}

TEST_F(SrcComputerTest, HostileDiskListsAreRefused) {
  // Each list pairs a good disk with one bad entry: a host suffix, "..", a space, a name without a
  // leading '/', a '?', a newline in the model, an empty name, bare "/", or a space in an image
  // path. One bad entry refuses the whole list and leaves srcDisks empty.
  const std::pair<const char *, const char *> bad[] = {
      {"/dev/sda@srv2:7000", "m"}, {"/dev/../etc/passwd", "m"}, {"/dev/sd a", "m"},
      {"sda", "m"},                {"/dev/sda?x", "m"},         {"/dev/sda", "model\nline"},
      {"", "m"},                   {"/", "m"},                  {"/srv/a b.img", "m"},
  };
  for (const auto &[dev, model] : bad) {
    SCOPED_TRACE(dev);
    remote_->disks.clear();
    AddDisk("/dev/hda", "fine", 10);
    AddDisk(dev, model, 10);
    s_.srcDisks.clear();
    formstest::ScriptedAnswers answers({{"The source computer sent an invalid disk list.", forms::vbOK}});
    EXPECT_FALSE(FromNetworkComputer(s_, DIR_NEXT, "srv1", "7000", {}));
    EXPECT_TRUE(s_.srcDisks.empty());
  }
  // Many disks are fine.
  remote_->disks.clear();
  // 65 disks, /dev/sd0 to /dev/sd64, all accepted.
  for (int i = 0; i < 65; ++i) AddDisk("/dev/sd" + std::to_string(i), "", 1);
  formstest::ScriptedAnswers none;
  EXPECT_TRUE(FromNetworkComputer(s_, DIR_NEXT, "srv1", "7000", {}));
  EXPECT_EQ(s_.srcDisks.size(), 65u);
}

TEST_F(SrcComputerTest, BusTypes) {
  // Expected buses: hd and sd names give IDE and SCSI; "/dev/HDA" is IDE too, cciss is Unknown,
  // and "/dev/ide/scsi0" is IDE despite its "scsi".
  const std::pair<const char *, const char *> cases[] = {
      {"/dev/hda", "IDE"},     {"/dev/sdb", "SCSI"},        {"/dev/SCSI/host0", "SCSI"},
      {"/dev/cciss/c0d0", "Unknown"}, {"/dev/ide/scsi0", "IDE"}, {"/dev/HDA", "IDE"},
  };
  for (const auto &[dev, bus] : cases) EXPECT_EQ(BusTypeOf(dev), bus) << dev;
}

// The pages in the wizard window: the port refused on page 1 keeps it; the
// disk list on page 2 with its header row current.
TEST_F(SrcComputerTest, PagesInTheWindow) {
  rvxtest::TempDir dir;
  // A registry kept in a temporary folder, holding the install path and host version the wizard
  // needs to open.
  rvxtest::ScopedEnv registry("RVX_REGISTRY_DIR", dir.path().c_str());
  forms::SetResStrings(KivResStrings());
  ASSERT_TRUE(plat::RegSetString(plat::RegRoot::LocalMachine, kInstallKey, kInstallValue, "/opt/kiv/"));
  ASSERT_TRUE(plat::RegSetString(plat::RegRoot::LocalMachine, "Software\\Microsoft\\Windows NT\\CurrentVersion",
                                 "CurrentVersion", "5.1"));
  frmWizard w;
  ASSERT_TRUE(w.Show());
  w.introPage.optTaskImport.SetValue(true);
  w.SetStep(kPageSrcComputer, DIR_NONE);
  EXPECT_EQ(w.srcComputerPage.txtPortNumber.Text(), "7000");
  EXPECT_TRUE(w.srcComputerPage.optSourceComputer(0).Value());
  EXPECT_FALSE(w.srcComputerPage.optSourceComputer(0).Visible());
  w.srcComputerPage.txtIpAddress.SetText("srv1");
  ASSERT_TRUE(w.Grab(formstest::ScreenshotPath("frmWizard-page1-filled")));
  // Port 70000 is refused, so Next shows the box, the page stays and nothing is connected.
  w.srcComputerPage.txtPortNumber.SetText("70000");
  {
    formstest::ScriptedAnswers answers({{kBadPort, forms::vbOK}});
    formstest::Click(w.cmdNav(BTN_NEXT));
  }
  EXPECT_EQ(w.State().curStep, kPageSrcComputer);
  EXPECT_TRUE(locator_->connects.empty());

  w.srcComputerPage.txtPortNumber.SetText("7000");
  AddDisk("/dev/hda", "fooDisk", 4096);
  AddDisk("/dev/sdb", "", 8192);
  AddDisk("/dev/cciss/c0d0", "barDisk", 100);
  formstest::ScriptedAnswers none;
  formstest::Click(w.cmdNav(BTN_NEXT));
  ASSERT_EQ(w.State().curStep, kPageSrcDisks);
  EXPECT_TRUE(forms::LoadedForms().size() == 1u) << "the wait window is gone";
  auto &g = w.srcDisksPage.gridDiskList;
  // A header row plus three disks, with row 0 current. Column 3 is the bus, and an empty model
  // shows "(Unknown)".
  EXPECT_EQ(g.Rows(), 4);
  EXPECT_EQ(g.Row(), 0);
  EXPECT_EQ(g.TextMatrix(0, 3), "Bus Type");
  EXPECT_EQ(g.TextMatrix(1, 0), "0");
  EXPECT_EQ(g.TextMatrix(1, 3), "IDE");
  EXPECT_EQ(g.TextMatrix(2, 4), "(Unknown)");
  EXPECT_EQ(g.TextMatrix(3, 3), "Unknown");
  // The read-only option starts checked.
  EXPECT_EQ(w.srcDisksPage.chkMountReadOnly.Value(), forms::vbChecked);
  const std::string path = formstest::ScreenshotPath("frmWizard-page2-disks");
  ASSERT_TRUE(w.Grab(path));
  EXPECT_TRUE(formstest::PngLooksDrawn(path));
  // Each text CutTexts reports for page 2 fails the test.
  for (const std::string &cut : formstest::CutTexts(w)) ADD_FAILURE() << "page 2: " << cut;
  w.Unload();
}

}  // namespace
