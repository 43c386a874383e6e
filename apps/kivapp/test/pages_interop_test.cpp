// The source pages of the wizard window against a source computer on
// loopback: the disk server serving fixture images, the real engine and
// mount service, the window driven by clicks. Each image is chosen on page
// 2 in turn: a guest found and shown on page 3, the disks that stop the
// analysis or give no guest, and a system partition behind an extended
// container, whose layout entry is checked against sfdisk. No mount is
// left behind by any analysis.
#include <arpa/inet.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <fstream>
#include <regex>
#include <thread>

#include <gtest/gtest.h>

#include "apps/kivapp/test/wizardInterop.h"
#include "apps/rvxsource/rvxsource.h"
#include "platform/engine/engine.h"
#include "platform/mount/mount.h"
#include "test/support/command.h"
#include "test/support/scopedenv.h"
#include "test/support/sourceimage.h"
#include "test/support/tempdir.h"

using namespace kiv;

namespace {

// boot.ini's default entry read from the active volume, as the
// reconfiguration's parser will: "partition(n)\folder".
struct BootIniReader : NoReconfiguration {
  int FindGuestSystemVolume(const std::string &activePath, const std::string &, std::string &sysDir,
                            std::string &sysName, std::string &errorMsg) override {
    std::ifstream in(activePath + "boot.ini");
    std::string text((std::istreambuf_iterator<char>(in)), {}), line;
    static const std::regex kDefault(R"(default=.*partition\((\d+)\)\\([A-Za-z0-9]+))", std::regex::icase);
    std::smatch m;
    if (!std::regex_search(text, m, kDefault)) {
      errorMsg = "boot.ini was not found in the active partition.";
      return 0;
    }
    sysDir = m[2];
    sysName = "fixture";
    return std::stoi(m[1]);
  }
};

// The fixture's NTFS volume moved behind an extended container that holds
// one logical partition: the system partition is boot.ini's partition 1
// but not the layout's first entry.
bool BuildExtendedFirstImage(const rvxtest::TempDir &dir, const std::string &path, std::string *error) {
  rvxtest::SourceImageOptions o;
  const std::string plain = dir.File("plain.img");
  if (!rvxtest::BuildSourceImage(plain, o, error)) return false;
  const rvxtest::SourceImageFacts f = rvxtest::SourceImageFactsOf(o);
  const uint64_t start = 16065;
  if (truncate(dir.Write(path.substr(path.rfind('/') + 1), "").c_str(),
               static_cast<off_t>((start + f.partitionSectors + 2048) * 512)) != 0) {
    *error = "cannot size the image";
    return false;
  }
  const std::string script = "label: dos\nlabel-id: 0x5ec0de02\nunit: sectors\n\n"
                             "start=63, size=16002, type=5\n"
                             "start=" + std::to_string(start) + ", size=" + std::to_string(f.partitionSectors) +
                             ", type=7, bootable\n"
                             "start=126, size=15939, type=6\n";
  auto r = rvxtest::RunCommand({"sfdisk", "--no-reread", "--no-tell-kernel", path}, &script);
  if (r.exitCode != 0) {
    *error = "sfdisk failed";
    return false;
  }
  r = rvxtest::RunCommand({"dd", "if=" + plain, "of=" + path, "bs=512", "skip=" + std::to_string(f.partitionStart),
                           "seek=" + std::to_string(start), "count=" + std::to_string(f.partitionSectors),
                           "conv=notrunc,sparse", "status=none"});
  if (r.exitCode != 0) *error = "dd failed";
  unlink(plain.c_str());
  return r.exitCode == 0;
}

// The NTFS partition's start and size as sfdisk reads the table.
std::pair<uint64_t, uint64_t> SfdiskNtfsPartition(const std::string &image) {
  auto r = rvxtest::RunCommand({"sfdisk", "--json", image});
  std::string json = r.out;
  std::erase_if(json, [](char ch) { return ch == ' ' || ch == '\n'; });
  static const std::regex kEntry(R"re("start":(\d+),"size":(\d+),"type":"7")re");
  std::smatch m;
  if (!std::regex_search(json, m, kEntry)) return {0, 0};
  return {std::stoull(m[1]), std::stoull(m[2])};
}

class PagesInterop : public kivtest::WizardInterop {
 protected:
  // Pages 0 and 1 as the operator goes through them: the cloning task,
  // its disclaimer, the source computer's address.
  void ToSourceDisks(frmWizard &w, int port) {
    w.introPage.optTaskImport.SetValue(true);
    {
      formstest::ScriptedAnswers answers({{"disk cloning functionality was tested", forms::vbOK}});
      formstest::Click(w.cmdNav(BTN_NEXT));
    }
    ASSERT_EQ(w.State().curStep, kPageSrcComputer);
    EXPECT_EQ(w.State().mountRoot, dir_.File("drive/mnt"));
    w.srcComputerPage.txtIpAddress.SetText("127.0.0.1");
    w.srcComputerPage.txtPortNumber.SetText(std::to_string(port));
    formstest::ScriptedAnswers none;
    formstest::Click(w.cmdNav(BTN_NEXT));
    ASSERT_EQ(w.State().curStep, kPageSrcDisks);
  }
  void SetUp() override {
    PrepareHost("the source pages");
    if (HasFatalFailure()) return;
    // The installed files and the script engine.
    mkdir(dir_.File("install").c_str(), 0700);
    mkdir(dir_.File("install/gnu").c_str(), 0700);
    for (const char *f : {"peeler.exe", "ferry.exe", "gnu/tar-1.12.msdos.exe", "RegReconfigurationData.xml"}) {
      dir_.Write(std::string("install/") + f, "x");
    }
    ASSERT_TRUE(plat::RegSetString(plat::RegRoot::LocalMachine, kInstallKey, kInstallValue, dir_.File("install/")));
    ASSERT_TRUE(plat::RegSetString(plat::RegRoot::LocalMachine, "SOFTWARE\\Microsoft\\Windows Script\\Settings",
                                   "Version", "5.6.0.8820"));
  }
  int Serve(const std::vector<std::string> &images) { return source_.Serve(images); }
};

TEST_F(PagesInterop, SourcePagesOverTheFixtureImages) {
  struct Variant {
    const char *name;
    rvxtest::SourceImageOptions options;
  };
  auto with = [](auto change) {
    rvxtest::SourceImageOptions o;
    change(o);
    return o;
  };
  const Variant variants[] = {
      {"a-xp", with([](auto &) {})},
      {"b-2000", with([](auto &o) { o.guest = rvxtest::SourceGuest::k2000Sp4; })},
      {"c-noactive", with([](auto &o) { o.noActive = true; })},
      {"d-dynamic", with([](auto &o) { o.dynamic = true; })},
  };
  std::vector<std::string> images;
  std::string error;
  for (const Variant &v : variants) {
    images.push_back(dir_.File(std::string(v.name) + ".img"));
    ASSERT_TRUE(rvxtest::BuildSourceImage(images.back(), v.options, &error)) << v.name << ": " << error;
  }
  images.push_back(dir_.File("e-blank.img"));
  ASSERT_EQ(truncate(dir_.Write("e-blank.img", "").c_str(), 64 << 20), 0);
  images.push_back(dir_.File("f-extended.img"));
  ASSERT_TRUE(BuildExtendedFirstImage(dir_, images.back(), &error)) << error;
  const int port = Serve(images);
  ASSERT_GT(port, 0);

  BootIniReader bootIni;
  const std::string mountRoot = dir_.File("drive/mnt");
  {
    frmWizard w;
    w.SetReconfiguration(bootIni);
    ASSERT_TRUE(w.Show());
    ToSourceDisks(w, port);
    if (HasFatalFailure()) return;
    auto &disksGrid = w.srcDisksPage.gridDiskList;
    ASSERT_EQ(disksGrid.Rows(), static_cast<long>(images.size()) + 1);
    for (size_t i = 0; i < images.size(); ++i) EXPECT_EQ(disksGrid.TextMatrix(static_cast<long>(i) + 1, 2), images[i]);
    const std::string page2 = formstest::ScreenshotPath("frmWizard-page2-source");
    ASSERT_TRUE(w.Grab(page2));
    for (const std::string &cut : formstest::CutTexts(w)) ADD_FAILURE() << "page 2: " << cut;

    // Next without a row stays.
    {
      formstest::ScriptedAnswers answers({{"Please select a disk", forms::vbOK}});
      formstest::Click(w.cmdNav(BTN_NEXT));
    }
    EXPECT_EQ(w.State().curStep, kPageSrcDisks);

    struct Case {
      long row;
      std::vector<formstest::ExpectedBox> boxes;
      int page;              // where the wizard is afterwards
      const char *osPrefix;  // page 3's system row, "" for none
    };
    const Case cases[] = {
        {1, {}, kPageSrcVolumes, "Windows XP SP2 (SMP-Capable)"},
        {2, {}, kPageSrcVolumes, "Windows 2000 SP4"},
        {3, {{"The disk has no active partition, therefore,", forms::vbOK}}, kPageSrcVolumes, ""},
        {4, {{"The disk appears to be a bootable Windows dynamic", forms::vbNo}}, kPageSrcDisks, ""},
        {5, {{"This disk appears to be uninitialized", forms::vbOK}}, kPageSrcDisks, ""},
        {6, {}, kPageSrcVolumes, "Windows XP SP2 (SMP-Capable)"},
    };
    for (const Case &c : cases) {
      SCOPED_TRACE(images[static_cast<size_t>(c.row) - 1]);
      ASSERT_EQ(w.State().curStep, kPageSrcDisks);
      formstest::ClickCell(disksGrid, c.row, 0);
      {
        formstest::ScriptedAnswers answers(c.boxes);
        formstest::Click(w.cmdNav(BTN_NEXT));
      }
      EXPECT_EQ(w.State().curStep, c.page);
      EXPECT_EQ(kivtest::MountsBelow(mountRoot), 0) << "a mount point of the analysis is left";
      EXPECT_EQ(forms::LoadedForms().size(), 1u) << "the wait window is gone";
      if (c.page != kPageSrcVolumes) continue;
      auto &g = w.srcVolumesPage.gridVolumeList;
      ASSERT_GE(g.Rows(), 2);
      const long sysRow = w.State().sysVolPos > 0 ? w.State().sysVolPos : 1;
      EXPECT_EQ(g.TextMatrix(sysRow, 1), "SRCVOL");
      EXPECT_EQ(g.TextMatrix(sysRow, 3), "NTFS");
      const long mb = std::stol(g.TextMatrix(sysRow, 2));
      const long partMb = static_cast<long>(rvxtest::SourceImageFactsOf({}).partitionSectors / 2048);
      EXPECT_TRUE(mb > partMb * 9 / 10 && mb <= partMb) << mb << " of " << partMb;
      EXPECT_EQ(g.TextMatrix(sysRow, 4).rfind(c.osPrefix, 0), 0u) << g.TextMatrix(sysRow, 4);
      EXPECT_EQ(w.importMethodPage.lblOsName.Caption().rfind(*c.osPrefix ? c.osPrefix : "(No Operating System Found)", 0), 0u);
      if (c.row == 1) {
        const std::string page3 = formstest::ScreenshotPath("frmWizard-page3-source");
        ASSERT_TRUE(w.Grab(page3));
        EXPECT_TRUE(formstest::PngLooksDrawn(page3));
        for (const std::string &cut : formstest::CutTexts(w)) ADD_FAILURE() << "page 3: " << cut;
      }
      if (c.row == 6) {
        // The system partition's entry: its volume's, where sfdisk finds it.
        const auto [start, size] = SfdiskNtfsPartition(images[5]);
        EXPECT_EQ(start, 16065u);
        EXPECT_EQ(w.State().sysPart.startSector, start);
        EXPECT_EQ(w.State().sysPart.sectorCount, size);
        EXPECT_EQ(w.State().partIndex, w.State().srcVolumes[static_cast<size_t>(w.State().sysVolPos)]->Index());
        EXPECT_NE(w.State().partIndex, 1) << "boot.ini's partition number is not the layout entry";
        EXPECT_EQ(w.State().sysPart.diskSignature, 0x5ec0de02u);
        break;
      }
      formstest::Click(w.cmdNav(BTN_BACK));
    }

    // On to the target disk page with the last disk analysed; no
    // reconfiguration is offered until it is built.
    ASSERT_EQ(w.State().curStep, kPageSrcVolumes);
    {
      formstest::ScriptedAnswers answers({{"A supported guest operating system could not", forms::vbOK}});
      formstest::Click(w.cmdNav(BTN_NEXT));
    }
    EXPECT_EQ(w.State().curStep, kPageCloningOptions);
    formstest::Click(w.cmdNav(BTN_NEXT));
    EXPECT_EQ(w.State().curStep, kPageTgtDisk);

    // Every analysis has its section in cpd.log.
    auto log = rvxtest::RunCommand({"iconv", "-f", "UTF-16", "-t", "UTF-8", w.State().sessionDir + "/cpd.log"});
    EXPECT_EQ(log.exitCode, 0);
    size_t sections = 0;
    for (size_t at = 0; (at = log.out.find("Cpd:\r\n", at)) != std::string::npos; ++at) ++sections;
    EXPECT_EQ(sections, 6u) << log.out;
    EXPECT_NE(log.out.find("no Operating System could be detected. (Reply=1)"), std::string::npos);
    EXPECT_NE(log.out.find("Do you want to continue? (Reply=7)"), std::string::npos);
    w.Unload();
  }
  // The analysed disk goes with the window.
  EXPECT_EQ(kivtest::MountsBelow(dir_.path()), 0);
  EXPECT_EQ(kivtest::MountsBelow(scratchParent_->path()), 0);
}

// The close box while the disk is analysed: the analysis runs to its end,
// then the window closes; nothing it mounted stays.
TEST_F(PagesInterop, CloseBoxDuringTheAnalysis) {
  const std::string image = dir_.File("xp.img");
  std::string error;
  ASSERT_TRUE(rvxtest::BuildSourceImage(image, {}, &error)) << error;
  const int port = Serve({image});
  ASSERT_GT(port, 0);
  BootIniReader bootIni;
  {
    frmWizard w;
    w.SetReconfiguration(bootIni);
    ASSERT_TRUE(w.Show());
    ToSourceDisks(w, port);
    if (HasFatalFailure()) return;
    formstest::ScriptedAnswers none;
    formstest::ClickCell(w.srcDisksPage.gridDiskList, 1, 0);
    bool pressed = false;
    formstest::WhenShown("frmWait", [&](forms::Form &) {
      pressed = true;
      formstest::PressCloseBox(w);
      EXPECT_TRUE(w.Loaded()) << "the window waits for the analysis";
    });
    formstest::Click(w.cmdNav(BTN_NEXT));
    EXPECT_TRUE(pressed);
    EXPECT_FALSE(w.Loaded());
    EXPECT_DOUBLE_EQ(w.State().osVersion, 5.1) << "the analysis ran to its end";
    EXPECT_EQ(kivtest::MountsBelow(dir_.File("drive/mnt")), 0);
  }
  EXPECT_EQ(kivtest::MountsBelow(dir_.path()), 0);
  EXPECT_EQ(kivtest::MountsBelow(scratchParent_->path()), 0);
}

}  // namespace
