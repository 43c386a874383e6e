// The target disk chooser, by real clicks over a wizard of the test's own
// and an importer engine whose disks the test sets.
#include <gtest/gtest.h>

#include "apps/kivapp/forms/frmRawDisk.h"
#include "apps/kivapp/kivUtils/kivUtils.h"
#include "apps/kivapp/modWizard/modWizard.h"
#include "platform/forms/test/support/formsTest.h"
#include "test/support/fakeEngine.h"

using namespace kiv;
using rvxtest::FakeDiskSpec;
using rvxtest::FakeLocator;

namespace {

// What the wizard window keeps of the choice.
class StubWizard : public IRawDiskTarget {
 public:
  bool cloning = true;
  int16_t rawDiskNum = -1;
  int64_t rawDiskMB = 0;
  int shown = 0;
  bool IsCloningTask() override { return cloning; }
  void SetRawDiskMB(int64_t mb) override { rawDiskMB = mb; }
  void ShowSelectedRawDisk(int16_t diskNum, int64_t &capacityMB) override {
    rawDiskNum = diskNum;
    (void)capacityMB;
    ++shown;
  }
};

constexpr FakeDiskSpec kBlank{};                                   // 8032 MB, no partitions
// 1024 x 255 x 63 sectors of 512 bytes is 8032.5 MB, which the reconfiguration test expects to see
// as 8032 in this disk's caption.
constexpr FakeDiskSpec kFormatted{1024, 255, 63, 1, 0x12345678};  // initialized
// 1.5 TiB: 200512 cylinders of 255 heads and 63 sectors.
constexpr FakeDiskSpec kHuge{200512, 255, 63, 0, 0};
// kBootDisk and kInUse carry a nonzero sixth field, and the tests expect the engine to refuse both
// while the search for further disks goes on.
constexpr FakeDiskSpec kBootDisk{1024, 255, 63, 1, 1, engine::kEngineErrAccessDenied};
constexpr FakeDiskSpec kInUse{1024, 255, 63, 0, 0, 32};

class RawDiskTest : public ::testing::Test {
 protected:
  void SetUp() override {
    formstest::EnsureApplication();
    forms::SetAppTitle(kProductName);
  }
  // Each call replaces locator_, and the returned factory hands back that same shared locator
  // every time, so after the chooser runs the test can read which disk numbers were asked for; the
  // lambda captures this, so it must not outlive the fixture.
  LocatorFactory Engine(std::map<long, FakeDiskSpec> disks) {
    locator_ = std::make_shared<FakeLocator>(std::move(disks));
    return [this] { return locator_; };
  }
  std::shared_ptr<FakeLocator> locator_;
};

struct Offer {
  std::vector<std::string> captions;  // of the visible, enabled options
  int hiddenDisabled = 0;
};

// Counts only the two consistent states; an option that is visible but disabled, or hidden but
// enabled, lands in neither, so captions and hiddenDisabled that fail to add up to kMaxDisks
// reveal a half-hidden option.
Offer ReadOffer(frmRawDisk &f) {
  Offer o;
  for (int i = 0; i < frmRawDisk::kMaxDisks; ++i) {
    auto &opt = f.optRawDisk(i);
    if (opt.Visible() && opt.Enabled()) {
      o.captions.push_back(opt.Caption());
    } else if (!opt.Visible() && !opt.Enabled()) {
      ++o.hiddenDisabled;
    }
  }
  return o;
}

// Runs the Select button; in the chooser, clicks option `pick` (-1: none)
// and closes it by OK or the close box.
Offer Choose(StubWizard &wizard, const LocatorFactory &engine, int pick, bool closeBox = false,
             const std::string &grabAs = {}) {
  Offer seen;
  // Registered before the click below, because the chooser is shown from inside
  // cmdSelectRawDisk_Click and this callback must already be waiting to read and drive it.
  formstest::WhenShown("frmRawDisk", [&](forms::Form &form) {
    auto &f = dynamic_cast<frmRawDisk &>(form);
    seen = ReadOffer(f);
    EXPECT_TRUE(f.optRawDisk(0).Value()) << "entry 0 is selected when the chooser opens";
    if (pick >= 0) formstest::Click(f.optRawDisk(pick));
    if (!grabAs.empty()) {
      const std::string path = formstest::ScreenshotPath(grabAs);
      EXPECT_TRUE(f.Grab(path));
      EXPECT_TRUE(formstest::PngLooksDrawn(path, 8));
      EXPECT_NE(f.FindByCaption("OK"), nullptr);
      EXPECT_NE(f.FindByCaption("The following eligible disk devices were found. Select the one "
                                "you would like to use as the target disk."),
                nullptr);
      EXPECT_EQ(f.Caption(), "Disk Device Selector");
    }
    if (closeBox) {
      formstest::PressCloseBox(f);
    } else {
      formstest::Click(f.cmdRawDiskOK);
    }
  });
  cmdSelectRawDisk_Click(wizard, engine);
  return seen;
}

TEST_F(RawDiskTest, DisksZeroOneThreeOfferOnlyZeroAndOne) {
  StubWizard wizard;
  auto engine = Engine({{0, kBlank}, {1, kBlank}, {3, kBlank}});
  formstest::ScriptedAnswers answers;  // blank disks: no question
  Offer o = Choose(wizard, engine, 1, false, "frmRawDisk");
  EXPECT_EQ(o.captions, (std::vector<std::string>{"Disk number 0 (Capacity = 8032 MB)",
                                                  "Disk number 1 (Capacity = 8032 MB)"}));
  EXPECT_EQ(o.hiddenDisabled, 2);
  // Disk 3 is never asked for: the search stops at the first missing number, 2, which leaves two
  // option slots hidden and disabled.
  EXPECT_EQ(locator_->asked, (std::vector<long>{0, 1, 2}));
  EXPECT_EQ(wizard.rawDiskNum, 1);
  EXPECT_EQ(wizard.rawDiskMB, 8032);
}

TEST_F(RawDiskTest, SixDisksOfferTheFirstFour) {
  StubWizard wizard;
  auto engine = Engine({{0, kBlank}, {1, kBlank}, {2, kBlank}, {3, kBlank}, {4, kBlank}, {5, kBlank}});
  formstest::ScriptedAnswers answers;
  Offer o = Choose(wizard, engine, 3);
  ASSERT_EQ(o.captions.size(), 4u);
  EXPECT_EQ(o.captions[3], "Disk number 3 (Capacity = 8032 MB)");
  // Disks 4 and 5 are never asked for: the search ends once four disks are offered.
  EXPECT_EQ(locator_->asked, (std::vector<long>{0, 1, 2, 3}));
  EXPECT_EQ(wizard.rawDiskNum, 3);
}

TEST_F(RawDiskTest, ReconfigurationOffersOnlyInitializedDisksWithoutQuestion) {
  StubWizard wizard;
  wizard.cloning = false;
  auto engine = Engine({{0, kBlank}, {1, kFormatted}});
  formstest::ScriptedAnswers answers;  // no overwrite question in this task
  // With pick -1 the first entry stays selected, and here that entry is disk 1, the only
  // initialized disk, so entries follow the offered disks, not disk numbers.
  Offer o = Choose(wizard, engine, -1);
  EXPECT_EQ(o.captions, (std::vector<std::string>{"Disk number 1 (Capacity = 8032 MB)"}));
  EXPECT_EQ(wizard.rawDiskNum, 1);
}

TEST_F(RawDiskTest, CloseBoxKeepsTheSelectedOption) {
  for (int pick : {-1, 2}) {
    SCOPED_TRACE(pick);
    StubWizard wizard;
    auto engine = Engine({{0, kBlank}, {1, kBlank}, {2, kBlank}});
    formstest::ScriptedAnswers answers;
    Choose(wizard, engine, pick, true);
    // The close box applies the selected option just as OK does: with no click that is entry 0,
    // which is disk 0.
    EXPECT_EQ(wizard.rawDiskNum, pick < 0 ? 0 : pick);
    EXPECT_EQ(wizard.shown, 1);
  }
}

TEST_F(RawDiskTest, OverwriteQuestionCancelKeepsTheEarlierChoice) {
  const char *question = "The selected disk appears to be already initialized or formatted.\n"
                         "Its contents will be overwritten. Do you want to continue?";
  {
    StubWizard wizard;
    wizard.rawDiskNum = 7;
    wizard.rawDiskMB = 123;
    auto engine = Engine({{0, kFormatted}});
    formstest::ScriptedAnswers answers({{question, forms::vbCancel}});
    // The scripted Cancel must leave the preset 7 and 123 in place and never reach
    // ShowSelectedRawDisk; the OK run below applies disk 0 with its 8032 MB.
    Choose(wizard, engine, -1);
    EXPECT_EQ(wizard.rawDiskNum, 7);
    EXPECT_EQ(wizard.rawDiskMB, 123);
    EXPECT_EQ(wizard.shown, 0);
    ASSERT_EQ(answers.Seen().size(), 1u);
    EXPECT_EQ(answers.Seen()[0].style, forms::vbOKCancel) << "OK and Cancel, no icon";
  }
  StubWizard wizard;
  auto engine = Engine({{0, kFormatted}});
  formstest::ScriptedAnswers answers({{question, forms::vbOK}});
  Choose(wizard, engine, -1);
  EXPECT_EQ(wizard.rawDiskNum, 0);
  EXPECT_EQ(wizard.rawDiskMB, 8032);
}

TEST_F(RawDiskTest, NoEligibleDiskGivesTheCriticalMessage) {
  struct Case {
    const char *name;
    bool cloning;
    std::map<long, FakeDiskSpec> disks;
  };
  const Case cases[] = {
      {"no disk at all", true, {}},
      {"only refused disks", true, {{0, kBootDisk}, {1, kInUse}}},
      {"reconfiguration, only blank disks", false, {{0, kBlank}, {1, kBlank}}},
  };
  // Each case must end in exactly one critical message box and leave the preset disk number 5
  // untouched; the third case shows that blank disks are not eligible when the task is not
  // cloning.
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    StubWizard wizard;
    wizard.cloning = c.cloning;
    wizard.rawDiskNum = 5;
    auto engine = Engine(c.disks);
    formstest::ScriptedAnswers answers(
        {{"Sorry, no eligible disk device was found. Select a virtual disk instead.", forms::vbOK}});
    cmdSelectRawDisk_Click(wizard, engine);
    EXPECT_EQ(wizard.rawDiskNum, 5);
    ASSERT_EQ(answers.Seen().size(), 1u);
    EXPECT_EQ(answers.Seen()[0].icon, "critical");
  }
}

// The host's boot disk and a disk in use are refused by the engine; they
// are skipped without ending the search, and a 1.5 TiB drive shows its
// whole capacity.
TEST_F(RawDiskTest, RefusedDisksAreSkippedAndLargeDrivesCount) {
  StubWizard wizard;
  // Disks 0 and 2 are refused and disk 3 is unreadable, yet disk 4 is still found; the search only
  // ends at the missing disk 5, which is why the asked list runs to 5.
  auto engine = Engine({{0, kBootDisk},
                        {1, kHuge},
                        {2, kInUse},
                        {3, FakeDiskSpec{1024, 255, 63, 0, 0, 0, /*unreadable=*/true}},
                        {4, kBlank}});
  formstest::ScriptedAnswers answers;
  // Pick 0 selects entry 0, and here that entry is disk 1, the first disk offered.
  Offer o = Choose(wizard, engine, 0);
  EXPECT_EQ(o.captions, (std::vector<std::string>{"Disk number 1 (Capacity = 1572864 MB)",
                                                  "Disk number 4 (Capacity = 8032 MB)"}));
  EXPECT_EQ(locator_->asked, (std::vector<long>{0, 1, 2, 3, 4, 5}));
  EXPECT_EQ(wizard.rawDiskNum, 1);
  // 200512 x 255 x 63 is 3221225280 sectors; at 512 bytes each that is 1572863.9 MB, which rounds
  // to 1572864.
  EXPECT_EQ(wizard.rawDiskMB, 1572864);
}

TEST_F(RawDiskTest, GeometryToMegabytes) {
  struct Case {
    long c, h, s, extra;
    int64_t mb;
  };
  // An extra of 1 on 1024 cylinders lands on the same 8040 MB as 1025 cylinders with no extra.
  const Case cases[] = {
      {1024, 255, 63, 0, 8032},        // 8032.5 rounds to even
      {1024, 255, 63, 1, 8040},        // 8040.3
      {1025, 255, 63, 0, 8040},
      {200512, 255, 63, 0, 1572864},   // 1.5 TiB, far past 32-bit sectors x 512
      {267349, 255, 63, 0, 2097149},   // 2 TiB
      {3, 1, 1024, 0, 2},              // 1.5 MB: 1 is odd, up to 2
      {5, 1, 1024, 0, 2},              // 2.5 MB: 2 is even, stays
  };
  for (const Case &c : cases) {
    rvxtest::FakeDisk disk(0, FakeDiskSpec{c.c, c.h, c.s});
    EXPECT_EQ(GeometryToMB(disk, c.extra), c.mb) << c.c << "/" << c.h << "/" << c.s << "+" << c.extra;
  }
}

}  // namespace
