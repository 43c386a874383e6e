// The target disk page, driven through the wizard window: its controls per
// task and target kind, leaving it (every refusal, the files it creates and
// deletes again, the free-space rule, the fitted layout and the system
// partition on it), the host's own disks refused as clone targets, and a
// disk of this computer picked in the chooser.
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <optional>
#include <set>

#include <gtest/gtest.h>

#include "apps/kivapp/test/wizardHost.h"
#include "apps/kivapp/forms/frmWizard.h"
#include "apps/kivapp/modWizard/modWizard.h"
#include "apps/kivapp/wizard/tgtDisk.h"
#include "lib/disklib/diskLib.h"
#include "platform/engine/engine.h"
#include "platform/forms/test/support/formsTest.h"
#include "platform/mount/mount.h"
#include "os/iofault.h"
#include "os/registry.h"
#include "test/support/command.h"
#include "test/support/fakeEngine.h"
#include "test/support/loopdevice.h"
#include "test/support/scopedenv.h"
#include "test/support/tempdir.h"
#include "test/support/testHooks.h"

using namespace kiv;
using formstest::ExpectedBox;

namespace {

constexpr const char *kHostDiskRefused = "It cannot be the target of a clone.";
constexpr const char *kNoRoom = "Approximately ";
constexpr long kSrcCylinders = 20;  // 20 x 255 x 63 sectors: 157 MB
constexpr const char *kRecommendedMB = "165";  // 21 cylinders

// The new virtual disk as the mount service gives it.
struct FakeMountedDisk : mount::IKelvoyMountedDisk {
  long cylinders = 21, heads = 255, sectors = 63;
  int closes = 0;
  void Close() override { ++closes; }
  long RecPartitions() override { return 0; }
  void InitializeMbr(long) override {}
  uint32_t Signature() override { return 0; }
  void SetSignature(uint32_t) override {}
  long WinPartitions() override { return 0; }
  std::shared_ptr<engine::IKseVolumeList> Volumes() override { return std::make_shared<rvxtest::FakeVolumeList>(); }
  long Heads() override { return heads; }
  long Cylinders() override { return cylinders; }
  long SectorsPerTrack() override { return sectors; }
  long DevNum() override { return 101; }
  long ActPartition() override { return 0; }
  void ResetLayout() override {}
  engine::KseLayout Layout() override { return {}; }
  void ApplyLayout(const engine::KseLayout &, long) override { ADD_FAILURE() << "page 6 writes no layout"; }
  long LdmPartitions() override { return 0; }
};

// The engine's own disk side for virtual disks and host disks; the rest as
// the shared double answers.
struct DiskLocator : rvxtest::FakeLocator {
  int creates = 0;
  long lastType = 0;
  void CreateVirtualDisk(const std::string &path, long type, const std::string &adapter, long mb) override {
    ++creates;
    lastType = type;
    EXPECT_EQ(adapter, "scsi");
    engine::Disks_CreateVirtualDisk(path, type, adapter, mb);
  }
  std::shared_ptr<engine::IKseDisk2> GetDisk(long n) override { return engine::Disks_GetDisk(n); }
};

engine::KsePartition Entry(int id, uint64_t start, uint64_t len, bool copy, bool logical = false) {
  engine::KsePartition e;
  e.SetId(id);
  e.SetIsEmpty(id == 0);
  e.SetIsLogical(logical);
  e.SetOrigStart(start);
  e.SetOrigLen(len);
  e.SetSectStart(start);
  e.SetSectLen(len);
  e.SetCopy(copy);
  return e;
}

std::set<std::string> Files(const std::string &folder) {
  std::set<std::string> names;
  for (const auto &e : std::filesystem::directory_iterator(folder)) names.insert(e.path().filename().string());
  return names;
}

std::string Sha256(const std::string &path) {
  auto r = rvxtest::RunCommand({"sha256sum", path});
  return r.out.substr(0, 64);
}

// Free space as the test says, and whether the new disk existed when it
// was asked.
struct FreeSpace {
  uint64_t bytes = 0;
  std::string watch;  // a path whose existence is recorded at each question
  std::vector<bool> watchExisted;
  static bool Hook(void *ctx, const char *, uint64_t *bytes) {
    auto *self = static_cast<FreeSpace *>(ctx);
    if (!self->watch.empty()) self->watchExisted.push_back(access(self->watch.c_str(), F_OK) == 0);
    *bytes = self->bytes;
    return true;
  }
  void Install(uint64_t mb) {
    bytes = mb * 1024 * 1024;
    hook.emplace(&FreeSpace::Hook, this);
  }
  void Remove() { hook.reset(); }
  std::optional<rvxtest::ScopedFreeSpace> hook;  // last: goes before what it reads
};

class TgtDiskTest : public ::testing::Test {
 protected:
  void SetUp() override {
    kivtest::PrepareWizardProgram("/opt/kiv", "5.1");
    if (HasFatalFailure()) return;
    SetUi(&ui_);
    SetLocatorFactory([this] { return locator_; });
    SetKelvoyFactory([this] { return kelvoy_; });
    kelvoy_->service->mountAnswer = mounted_;
    wizard_ = std::make_unique<frmWizard>();
    ASSERT_TRUE(wizard_->Show());
    wizard_->State().hostBootDisk = -1;
    wizard_->tgtDiskPage.EditLayout = [this](const VolumeArray &, const engine::KseLayout &,
                                 engine::KseLayout &) {
      ++editorCalls_;
      return editorAnswer_;
    };
    // The analysed source: one NTFS partition over the whole disk.
    src_->cylinders = kSrcCylinders;
    src_->layout.Entries() = {Entry(7, 63, kSrcCylinders * 16065 - 63, true)};
    volume_->index = 1;
    volume_->position = 1;
    volume_->totalKB = 150 * 1024;
    volume_->usedKB = 50 * 1024;
    wizard_->State().srcDisk = src_;
    wizard_->State().srcVolumes = {nullptr, volume_};
    wizard_->State().sysVolPos = 1;
    wizard_->State().partIndex = 1;
    wizard_->State().osVersion = 5.1;
    wizard_->introPage.optTaskImport.SetValue(true);
    vmdk_ = dir_.File("target.vmdk");
  }
  void TearDown() override {
    wizard_->Unload();
    SetUi(nullptr);
    SetLocatorFactory(nullptr);
    SetKelvoyFactory(nullptr);
  }

  void EnterPage() { wizard_->SetStep(kPageTgtDisk, DIR_NONE); }
  void ChooseFile(const std::string &path, const std::string &sizeMB = kRecommendedMB) {
    formstest::Click(wizard_->tgtDiskPage.optTargetType(0));
    wizard_->tgtDiskPage.txtVmdkName.SetText(path);
    wizard_->tgtDiskPage.txtSizeInMB.SetText(sizeMB);
  }
  // Next on page 6; true when the page was left.
  bool Next() {
    wizard_->cmdNav_Click(BTN_NEXT);
    return wizard_->State().curStep != kPageTgtDisk;
  }
  bool Exists(const std::string &p) const { return access(p.c_str(), F_OK) == 0; }

  rvxtest::TempDir dir_;
  rvxtest::ScopedEnv registry_{"RVX_REGISTRY_DIR", dir_.path().c_str()};
  FormsUi ui_;
  std::shared_ptr<DiskLocator> locator_ = std::make_shared<DiskLocator>();
  std::shared_ptr<rvxtest::FakeKelvoyLocator> kelvoy_ = std::make_shared<rvxtest::FakeKelvoyLocator>();
  std::shared_ptr<FakeMountedDisk> mounted_ = std::make_shared<FakeMountedDisk>();
  std::shared_ptr<rvxtest::FakeDisk> src_ = std::make_shared<rvxtest::FakeDisk>();
  std::shared_ptr<rvxtest::FakeVolume> volume_ = std::make_shared<rvxtest::FakeVolume>();
  std::unique_ptr<frmWizard> wizard_;
  std::string vmdk_;
  int editorCalls_ = 0;
  bool editorAnswer_ = true;
};

// ---- The page's controls ----

TEST_F(TgtDiskTest, ControlsFollowTheTaskAndTheTargetKind) {
  auto &w = *wizard_;
  auto next = [&] { return w.cmdNav(BTN_NEXT).Enabled(); };
  EnterPage();
  // First entry: the direct disk selected, none chosen.
  EXPECT_TRUE(w.tgtDiskPage.optTargetType(1).Value());
  EXPECT_EQ(w.tgtDiskPage.lblTargetDiskNumber.Caption(), "Selected disk number: (Unselected)");
  EXPECT_FALSE(next());
  EXPECT_TRUE(w.tgtDiskPage.cmdSelectRawDisk.Enabled());
  EXPECT_FALSE(w.tgtDiskPage.txtVmdkName.Enabled());
  EXPECT_EQ(w.tgtDiskPage.txtSizeInMB.Text(), kRecommendedMB) << "the source's capacity and one cylinder";
  EXPECT_EQ(w.tgtDiskPage.optTargetType(0).Caption(),
            "Create a virtual disk (.vmdk) file. The disk capacity displayed is the recommended "
            "value, and can be changed");
  EXPECT_NE(w.tgtDiskPage.optTargetType(1).Caption().find("the desired target virtual disk is the second or third drive."),
            std::string::npos);
  for (forms::Control *c : {static_cast<forms::Control *>(&w.tgtDiskPage.txtSizeInMB), static_cast<forms::Control *>(&w.tgtDiskPage.chkVmdkSplit),
                            static_cast<forms::Control *>(&w.tgtDiskPage.chkVmdkFlat), static_cast<forms::Control *>(&w.tgtDiskPage.chkEditPartitions)}) {
    EXPECT_TRUE(c->Visible()) << c->Name();
  }
  EXPECT_EQ(w.tgtDiskPage.dlgSaveVmdk.Filter, "Virtual Disk (*.vmdk)|*.vmdk|All Files (*.*)|*.*");
  EXPECT_EQ(w.tgtDiskPage.dlgSaveVmdk.DefaultExt, "vmdk");
  formstest::Wait(50);
  EXPECT_TRUE(w.Grab(formstest::ScreenshotPath("page6-direct-disk")));

  // The file option: Next follows the path box.
  formstest::Click(w.tgtDiskPage.optTargetType(0));
  EXPECT_TRUE(w.tgtDiskPage.txtVmdkName.Enabled());
  EXPECT_FALSE(w.tgtDiskPage.cmdSelectRawDisk.Enabled());
  EXPECT_FALSE(next()) << "empty path";
  formstest::TypeText(w.tgtDiskPage.txtVmdkName, "x");
  EXPECT_TRUE(next());
  w.tgtDiskPage.txtVmdkName.SetText("");
  EXPECT_FALSE(next());
  w.tgtDiskPage.txtVmdkName.SetText(vmdk_);
  formstest::Wait(50);
  EXPECT_TRUE(w.Grab(formstest::ScreenshotPath("page6-virtual-disk")));

  // Back to the direct disk, a disk chosen, then the page entered again.
  formstest::Click(w.tgtDiskPage.optTargetType(1));
  EXPECT_FALSE(next());
  ShowSelectedRawDisk(w.tgtDiskPage, 2, 500);
  EXPECT_EQ(w.tgtDiskPage.lblTargetDiskNumber.Caption(), "Selected disk number: 2 (Capacity = 500 MB)");
  EXPECT_TRUE(next());
  w.tgtDiskPage.txtSizeInMB.SetText("99");
  EnterPage();
  EXPECT_EQ(w.tgtDiskPage.lblTargetDiskNumber.Caption(), "Selected disk number: (Unselected)");
  EXPECT_FALSE(next()) << "every entry forgets the direct disk";
  EXPECT_EQ(w.tgtDiskPage.txtSizeInMB.Text(), kRecommendedMB) << "every entry puts the recommendation back";
  formstest::Click(w.tgtDiskPage.optTargetType(0));
  EXPECT_TRUE(next()) << "the path box still holds a path";

  // The reconfiguration-only task.
  w.introPage.optTaskSysup.SetValue(true);
  EnterPage();
  EXPECT_EQ(w.tgtDiskPage.optTargetType(0).Caption(), "Open an existing virtual disk (.vmdk) file.");
  EXPECT_NE(w.tgtDiskPage.optTargetType(1).Caption().find("the virtual disk to reconfigure is the second or third drive."),
            std::string::npos);
  for (forms::Control *c : {static_cast<forms::Control *>(&w.tgtDiskPage.txtSizeInMB), static_cast<forms::Control *>(&w.tgtDiskPage.lblSizeInMB),
                            static_cast<forms::Control *>(&w.tgtDiskPage.chkVmdkSplit), static_cast<forms::Control *>(&w.tgtDiskPage.chkVmdkFlat),
                            static_cast<forms::Control *>(&w.tgtDiskPage.chkEditPartitions)}) {
    EXPECT_FALSE(c->Visible()) << c->Name();
  }
}

TEST_F(TgtDiskTest, BrowseSavesWhenCloningOpensWhenReconfiguringAndCancelKeepsThePath) {
  struct Case {
    bool cloning;
    std::string answer;  // "" cancels
    bool expectSave;
    std::string expectPath;
  };
  const Case cases[] = {
      {true, "/vm/new.vmdk", true, "/vm/new.vmdk"},
      {false, "/vm/old.vmdk", false, "/vm/old.vmdk"},
      {true, "", true, "/vm/typed.vmdk"},
  };
  for (const Case &c : cases) {
    (c.cloning ? wizard_->introPage.optTaskImport : wizard_->introPage.optTaskSysup).SetValue(true);
    EnterPage();
    ChooseFile("/vm/typed.vmdk");
    forms::FileDialogCall seen;
    {
      formstest::ScopedFileDialogAnswerer answerer([&](const forms::FileDialogCall &call) {
        seen = call;
        return c.answer;
      });
      formstest::Click(wizard_->tgtDiskPage.cmdBrowseVmdk);
    }
    EXPECT_EQ(seen.save, c.expectSave);
    ASSERT_EQ(seen.filters.size(), 2u);
    EXPECT_EQ(seen.filters[0].second, "*.vmdk");
    EXPECT_EQ(wizard_->tgtDiskPage.txtVmdkName.Text(), c.expectPath);
    EXPECT_TRUE(wizard_->cmdNav(BTN_NEXT).Enabled());
  }
}

TEST(VmdkCreateFlagsTest, OnlyCheckedBoxesCount) {
  struct Case {
    int split, flat;
    long type;
  };
  const Case cases[] = {{0, 0, 1}, {0, 1, 2}, {1, 0, 3}, {1, 1, 4},
                        {2, 1, 2}, {1, 2, 3}, {2, 2, 1}};
  for (const Case &c : cases) {
    EXPECT_EQ(VmdkCreateFlags(c.split, c.flat), c.type) << c.split << "," << c.flat;
  }
  EXPECT_TRUE(VmdkTypeIsFlat(2));
  EXPECT_TRUE(VmdkTypeIsFlat(4));
  EXPECT_FALSE(VmdkTypeIsFlat(1));
  EXPECT_FALSE(VmdkTypeIsFlat(3));
}

// ---- Deleting what this run created ----

TEST_F(TgtDiskTest, CancelDeletesEveryFileOfTheCreatedDiskWhateverTheOption) {
  struct Case {
    const char *kind;
    long type;
    long mb;
  };
  // The split sparse disk spans three extents.
  const Case cases[] = {{"monolithicSparse", 1, 64}, {"twoGbMaxExtentSparse", 3, 4200},
                        {"twoGbMaxExtentFlat", 4, 16}, {"monolithicFlat", 2, 16}};
  for (const Case &c : cases) {
    SCOPED_TRACE(c.kind);
    rvxtest::TempDir folder;
    const std::string path = folder.File("t.vmdk");
    // Files the wizard did not make, one of them another disk beside it.
    folder.Write("notes.txt", "keep");
    engine::Disks_CreateVirtualDisk(folder.File("other.vmdk"), 1, "scsi", 8);
    const std::set<std::string> before = Files(folder.path());
    engine::Disks_CreateVirtualDisk(path, c.type, "scsi", c.mb);
    ASSERT_GT(Files(folder.path()).size(), before.size());
    if (c.type == 3) {
      EXPECT_GE(Files(folder.path()).size(), before.size() + 4) << "descriptor and three extents";
    }

    frmWizard w;
    ASSERT_TRUE(w.Show());
    w.introPage.optTaskImport.SetValue(true);
    w.tgtDiskPage.optTargetType(1).SetValue(true);  // the direct disk selected since
    auto disk = std::make_shared<FakeMountedDisk>();
    w.State().tgtDisk = disk;
    w.State().vmdkCreated = true;
    w.State().createdVmdkPath = path;
    formstest::Click(w.cmdNav(BTN_CANCEL));
    EXPECT_EQ(disk->closes, 1) << "unmounted before its files go";
    EXPECT_EQ(Files(folder.path()), before);
    EXPECT_FALSE(w.State().vmdkCreated);
    EXPECT_EQ(w.State().createdVmdkPath, "");
    EXPECT_EQ(w.State().tgtDisk, nullptr);
  }
}

TEST_F(TgtDiskTest, NothingIsDeletedThatThisRunDidNotCreate) {
  const std::string operatorFile = dir_.Write("mine.vmdk", "operator data");
  WizardState s;
  s.createdVmdkPath = operatorFile;  // named, but never created here
  s.vmdkCreated = false;
  s.tgtDisk = mounted_;
  DeleteTargetVmdk(s);
  EXPECT_EQ(rvxtest::TempDir::Read(operatorFile), "operator data");
  EXPECT_EQ(mounted_->closes, 0);
  EXPECT_EQ(s.tgtDisk, mounted_);
}

// ---- Leaving the page in the cloning task ----

TEST_F(TgtDiskTest, FailureTable) {
  struct Row {
    const char *name;
    std::function<void()> setup;
    std::vector<ExpectedBox> boxes;
    bool leaves;
    bool fileRemains;
    int editorCalls = 0;
  };
  const std::string missingFolder = dir_.File("absent/target.vmdk");
  FreeSpace free;
  const Row rows[] = {
      {"direct disk not chosen", [&] { formstest::Click(wizard_->tgtDiskPage.optTargetType(1)); },
       {{"You must select a target disk device", forms::vbOK}}, false, false},
      {"smaller target, question cancelled", [&] { ChooseFile(vmdk_, "100"); },
       {{"The target disk is smaller than the source disk.", forms::vbCancel}}, false, false},
      {"smaller target, editor chosen and cancelled",
       [&] {
         ChooseFile(vmdk_, "100");
         editorAnswer_ = false;
       },
       {{"Do you want to edit the partition list?", forms::vbYes}}, false, false, 1},
      {"smaller target, no edit, partition too small",
       [&] {
         ChooseFile(vmdk_, "100");
         mounted_->cylinders = 8;
         volume_->usedKB = 120 * 1024;
       },
       {{"The target disk is smaller than the source disk.", forms::vbNo},
        {"One of the partitions in the target disk is not large enough", forms::vbOK}},
       false, false},
      {"creation fails", [&] { ChooseFile(missingFolder); },
       {{"Couldn't create virtual disk:", forms::vbOK}}, false, false},
      {"mount fails",
       [&] {
         ChooseFile(vmdk_);
         kelvoy_->service->mountError = "The disk cannot be mounted";
       },
       {{"The disk cannot be mounted", forms::vbOK}}, false, false},
      {"geometry refused",
       [&] {
         ChooseFile(vmdk_);
         mounted_->heads = 256;
       },
       {{"Could not use new partition layout:", forms::vbOK}}, false, false},
      {"start moved, clone only, cancelled",
       [&] {
         ChooseFile(vmdk_);
         mounted_->sectors = 32;
         mounted_->cylinders = 42;
       },
       {{"The starting offset of at least one partition has changed", forms::vbCancel}}, false, false},
      {"start moved, clone only, accepted",
       [&] {
         ChooseFile(vmdk_);
         mounted_->sectors = 32;
         mounted_->cylinders = 42;
       },
       {{"The starting offset of at least one partition has changed", forms::vbOK}}, true, true},
      {"start moved, reconfiguration chosen: no question",
       [&] {
         ChooseFile(vmdk_);
         mounted_->sectors = 32;
         mounted_->cylinders = 42;
         wizard_->importMethodPage.optImportMethod(1).SetValue(true);
       },
       {}, true, true},
      {"FAT32 volume above the format limit",
       [&] {
         ChooseFile(vmdk_);
         volume_->fileSystem = "FAT32";
         volume_->sizeMB = 40000;
       },
       {{"from cloning FAT32 volumes larger than 32 GB.", forms::vbOK}}, false, false},
      {"layout check cannot be made (refused like a too small partition)",
       [&] {
         ChooseFile(vmdk_);
         volume_->index = 5;
       },
       {{"Error in ValidateLayout", forms::vbOK}}, false, false},
      {"volume without layout entry",
       [&] {
         ChooseFile(vmdk_);
         volume_->index = 0;
       },
       {{"Internal disk partition mapping error", forms::vbOK}}, false, false},
      {"drive too full",
       [&] {
         ChooseFile(vmdk_);
         free.Install(54);
       },
       {{"Approximately 55 MB of free space is required for this operation.", forms::vbOK}}, false, false},
      {"capacity not a number", [&] { ChooseFile(vmdk_, "1e3"); },
       {{"Exception in FromTgtDisk from kivapp:", forms::vbOK}}, false, false},
      {"negative capacity", [&] { ChooseFile(vmdk_, "-5"); },
       {{"Exception in FromTgtDisk from kivapp:", forms::vbOK}}, false, false},
      {"everything fits", [&] { ChooseFile(vmdk_); }, {}, true, true},
  };
  for (const Row &row : rows) {
    SCOPED_TRACE(row.name);
    // Each row from a fresh page and a fresh target.
    wizard_->SetStep(kPageIntro, DIR_NONE);
    DeleteTargetVmdk(wizard_->State());
    wizard_->State().tgtLayout.reset();
    wizard_->importMethodPage.optImportMethod(0).SetValue(true);
    *mounted_ = FakeMountedDisk{};
    kelvoy_->service->mountError.clear();
    *volume_ = rvxtest::FakeVolume{};
    volume_->index = 1;
    volume_->position = 1;
    volume_->totalKB = 150 * 1024;
    volume_->usedKB = 50 * 1024;
    editorAnswer_ = true;
    editorCalls_ = 0;
    free.Remove();
    EnterPage();
    row.setup();
    {
      formstest::ScriptedAnswers answers(row.boxes);
      EXPECT_EQ(Next(), row.leaves);
    }
    EXPECT_EQ(Exists(vmdk_), row.fileRemains);
    EXPECT_EQ(wizard_->State().vmdkCreated, row.fileRemains);
    EXPECT_EQ(wizard_->State().tgtLayout != nullptr, row.leaves);
    EXPECT_FALSE(Exists(missingFolder));
    if (row.leaves) {
      // Mounted for writing, with the performance option of page 2.
      EXPECT_EQ(kelvoy_->service->lastMountFlags, mount::kMountNoWriteThrough);
      EXPECT_EQ(locator_->lastType, 1);
      EXPECT_EQ(wizard_->State().createdVmdkPath, vmdk_);
      EXPECT_EQ(wizard_->State().tgtDisk, mounted_);
      EXPECT_EQ(mounted_->closes, 0);
      EXPECT_EQ(wizard_->State().offsetsChanged, mounted_->sectors == 32);
    } else {
      EXPECT_EQ(wizard_->State().tgtDisk, nullptr) << "released with the deleted file";
    }
    EXPECT_EQ(editorCalls_, row.editorCalls);
  }
}

TEST_F(TgtDiskTest, TheEditorSeesTheLayoutAndItsChangesAreKept) {
  EnterPage();
  ChooseFile(vmdk_);
  formstest::Click(wizard_->tgtDiskPage.chkEditPartitions);
  const uint64_t sourceLen = src_->layout.Item(1).OrigLen();
  wizard_->tgtDiskPage.EditLayout = [&](const VolumeArray &map, const engine::KseLayout &oldList,
                            engine::KseLayout &newList) {
    EXPECT_EQ(map.size(), 2u);
    EXPECT_EQ(oldList.Item(1).SectLen(), sourceLen);
    EXPECT_EQ(newList.TotalSectors(), 21u * 255 * 63) << "fitted to the target before editing";
    newList.Item(1).SetCopy(false);
    return true;
  };
  EXPECT_TRUE(Next());
  ASSERT_NE(wizard_->State().tgtLayout, nullptr);
  EXPECT_FALSE(wizard_->State().tgtLayout->Item(1).Copy());
}

TEST_F(TgtDiskTest, BackLeavesWithoutTouchingAnything) {
  EnterPage();
  ChooseFile(vmdk_, "abc");
  wizard_->cmdNav_Click(BTN_BACK);
  EXPECT_EQ(wizard_->State().curStep, kPageCloningOptions);
  EXPECT_EQ(locator_->creates, 0);
  EXPECT_FALSE(Exists(vmdk_));
}

TEST_F(TgtDiskTest, SmallerMeansBelowTheSourcesOwnCapacity) {
  struct Case {
    const char *size;
    bool asked;
  };
  // 20 cylinders of 255 x 63 sectors: 156.88 MB, 157 rounded.
  const Case cases[] = {{"157", false}, {"156", true}};
  for (const Case &c : cases) {
    wizard_->SetStep(kPageIntro, DIR_NONE);
    DeleteTargetVmdk(wizard_->State());
    EnterPage();
    ChooseFile(vmdk_, c.size);
    std::vector<ExpectedBox> boxes;
    if (c.asked) boxes.push_back({"The target disk is smaller than the source disk.", forms::vbCancel});
    formstest::ScriptedAnswers answers(boxes);
    EXPECT_EQ(Next(), !c.asked) << c.size;
  }
}

// ---- Free space ----

TEST_F(TgtDiskTest, FreeSpaceRuleCountsCopiedFatAndNtfsDataOnly) {
  // Three volumes: 1024 MB used on a copied NTFS volume, plus a volume of
  // no known file system and an NTFS volume not marked for copying.
  src_->cylinders = 300;
  const uint64_t third = 100 * 16065;
  src_->layout.Entries() = {Entry(7, 63, third - 63, true), Entry(0x83, third, third, true),
                            Entry(7, 2 * third, third, false)};
  volume_->totalKB = 700 * 1024;
  volume_->usedKB = 1024 * 1024;
  auto raw = std::make_shared<rvxtest::FakeVolume>();
  raw->fileSystem = "RAW";
  raw->index = 2;
  raw->usedKB = 5000 * 1024;
  auto skipped = std::make_shared<rvxtest::FakeVolume>();
  skipped->index = 3;
  skipped->usedKB = 5000 * 1024;
  wizard_->State().srcVolumes = {nullptr, volume_, raw, skipped};
  mounted_->cylinders = 301;
  struct Case {
    uint64_t freeMB;
    bool leaves;
  };
  // 1024 MB used needs 1126 MB (1126.4 rounded).
  const Case cases[] = {{1125, false}, {1126, true}};
  for (const Case &c : cases) {
    wizard_->SetStep(kPageIntro, DIR_NONE);
    DeleteTargetVmdk(wizard_->State());
    EnterPage();
    ChooseFile(vmdk_, "2361");
    FreeSpace free;
    free.Install(c.freeMB);
    std::vector<ExpectedBox> boxes;
    if (!c.leaves) boxes.push_back({"Approximately 1126 MB of free space is required", forms::vbOK});
    formstest::ScriptedAnswers answers(boxes);
    EXPECT_EQ(Next(), c.leaves) << c.freeMB;
    EXPECT_EQ(Exists(vmdk_), c.leaves);
    if (!c.leaves) {
      ASSERT_EQ(answers.Seen().size(), 1u);
      EXPECT_EQ(answers.Seen()[0].title, "Insufficient disk space");
      EXPECT_NE(answers.Seen()[0].prompt.find("has approximately 1125 MB free."), std::string::npos);
    }
  }
}

TEST_F(TgtDiskTest, FreeSpaceIsMeasuredBeforeTheDiskIsMadeAndFlatDisksNeedTheirCapacity) {
  struct Case {
    const char *name;
    bool split, flat;
    uint64_t freeMB;
    bool created, leaves;
    long type = 0;  // made with this type
  };
  // 165 MB of capacity, 50 MB used (55 MB required for a growing disk).
  const Case cases[] = {
      {"growing disk, room for the data", false, false, 60, true, true, 1},
      {"flat disk, no room for its capacity", false, true, 164, false, false},
      {"split flat disk, no room for its capacity", true, true, 100, false, false},
      // The disk library keeps a few MB free beyond what it makes.
      {"flat disk, its capacity free before it is made", false, true, 170, true, true, 2},
      {"split flat disk, its capacity free before it is made", true, true, 170, true, true, 4},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    wizard_->SetStep(kPageIntro, DIR_NONE);
    DeleteTargetVmdk(wizard_->State());
    locator_->creates = 0;
    EnterPage();
    ChooseFile(vmdk_);
    wizard_->tgtDiskPage.chkVmdkSplit.SetValue(c.split ? forms::vbChecked : forms::vbUnchecked);
    wizard_->tgtDiskPage.chkVmdkFlat.SetValue(c.flat ? forms::vbChecked : forms::vbUnchecked);
    FreeSpace free;
    free.watch = vmdk_;
    free.Install(c.freeMB);
    std::vector<ExpectedBox> boxes;
    if (!c.leaves) boxes.push_back({"Approximately 165 MB of free space is required", forms::vbOK});
    formstest::ScriptedAnswers answers(boxes);
    EXPECT_EQ(Next(), c.leaves);
    EXPECT_EQ(locator_->creates, c.created ? 1 : 0);
    if (c.created) {
      EXPECT_EQ(locator_->lastType, c.type);
    }
    ASSERT_FALSE(free.watchExisted.empty());
    EXPECT_FALSE(free.watchExisted.front()) << "measured before the file existed";
    EXPECT_EQ(Exists(vmdk_), c.leaves);
  }
}

TEST_F(TgtDiskTest, TargetFolderOnASmallTmpfs) {
  const std::string small = dir_.File("small");
  ASSERT_EQ(mkdir(small.c_str(), 0700), 0);
  if (rvxtest::RunCommand({"mount", "-t", "tmpfs", "-o", "size=32m", "tmpfs", small}).exitCode != 0) {
    FAIL() << "This check mounts a 32 MB tmpfs and needs root (CAP_SYS_ADMIN).";
  }
  struct Unmount {
    std::string folder;
    ~Unmount() { rvxtest::RunCommand({"umount", "-l", folder}); }
  } unmount{small};
  const std::string path = small + "/t.vmdk";
  EnterPage();
  ChooseFile(path);
  {
    formstest::ScriptedAnswers answers({{"Approximately 55 MB of free space is required", forms::vbOK,
                                         "page6-insufficient-disk-space"}});
    EXPECT_FALSE(Next());
    ASSERT_EQ(answers.Seen().size(), 1u);
    EXPECT_EQ(answers.Seen()[0].title, "Insufficient disk space");
    EXPECT_NE(answers.Seen()[0].prompt.find("Drive " + small + " has approximately 32 MB free."),
              std::string::npos)
        << answers.Seen()[0].prompt;
  }
  EXPECT_EQ(wizard_->State().curStep, kPageTgtDisk);
  EXPECT_TRUE(Files(small).empty()) << "the new disk is deleted again";
  EXPECT_FALSE(wizard_->State().vmdkCreated);
}

// ---- Existing files are never written over ----

TEST_F(TgtDiskTest, AnExistingNameIsRefusedAndLeftAlone) {
  struct Case {
    const char *name;
    bool split;
    std::string existing;  // the file that is already there
  };
  rvxtest::TempDir target;
  const std::string path = target.File("t.vmdk");
  const Case cases[] = {
      {"the disk's own name", false, path},
      {"the first extent's name", true, DiskLib_ExtentName(path.c_str(), 0, "s")},
      {"the last extent's name", true, DiskLib_ExtentName(path.c_str(), 2, "s")},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    wizard_->SetStep(kPageIntro, DIR_NONE);
    DeleteTargetVmdk(wizard_->State());
    const std::string before = target.Write(std::filesystem::path(c.existing).filename().string(), "operator data");
    const std::set<std::string> files = Files(target.path());
    EnterPage();
    ChooseFile(path, "4200");
    wizard_->tgtDiskPage.chkVmdkSplit.SetValue(c.split ? forms::vbChecked : forms::vbUnchecked);
    {
      formstest::ScriptedAnswers answers({{"Couldn't create virtual disk:", forms::vbOK}});
      EXPECT_FALSE(Next());
    }
    EXPECT_FALSE(wizard_->State().vmdkCreated);
    formstest::ScriptedAnswers none;
    DeleteTargetVmdk(wizard_->State());  // as Cancel would
    EXPECT_EQ(rvxtest::TempDir::Read(before), "operator data");
    EXPECT_EQ(Files(target.path()), files) << "nothing made, nothing removed";
    unlink(before.c_str());
  }
}

// ---- The guest's system partition on the target ----

TEST_F(TgtDiskTest, SystemPartitionComesFromTheSystemVolumesLayoutEntry) {
  // A FAT partition, a gap, then the system volume in a logical drive:
  // boot.ini's partition number (2) names the gap, not the system.
  src_->cylinders = 60;
  src_->layout.Entries() = {Entry(6, 63, 16065 * 20 - 63, true), Entry(0, 16065 * 20, 16065 * 10, false),
                            Entry(7, 16065 * 30 + 63, 16065 * 30 - 63, true, true)};
  auto fat = std::make_shared<rvxtest::FakeVolume>();
  fat->fileSystem = "FAT16";
  fat->index = 1;
  fat->position = 1;
  fat->totalKB = 90 * 1024;
  fat->usedKB = 10 * 1024;
  volume_->index = 3;
  volume_->position = 2;
  wizard_->State().srcVolumes = {nullptr, fat, volume_};
  wizard_->State().sysVolPos = 2;
  mounted_->cylinders = 61;
  struct Case {
    int partIndex;  // 0: not recorded, the system volume's Index serves
  };
  // The reconfiguration chosen: a moved start asks nothing.
  wizard_->importMethodPage.optImportMethod(1).SetValue(true);
  for (const Case c : {Case{3}, Case{0}}) {
    wizard_->SetStep(kPageIntro, DIR_NONE);
    DeleteTargetVmdk(wizard_->State());
    wizard_->State().sysPart.partIndex = 2;
    wizard_->State().partIndex = c.partIndex;
    EnterPage();
    ChooseFile(vmdk_, "480");
    ASSERT_TRUE(Next());
    const auto &system = wizard_->State().tgtLayout->Item(3);
    EXPECT_EQ(wizard_->State().sysPart.startSector, system.SectStart());
    EXPECT_EQ(wizard_->State().sysPart.sectorCount, system.SectLen());
    EXPECT_NE(wizard_->State().sysPart.startSector, wizard_->State().tgtLayout->Item(2).SectStart());
  }
  // No guest found: the system partition is left as it was.
  wizard_->SetStep(kPageIntro, DIR_NONE);
  DeleteTargetVmdk(wizard_->State());
  wizard_->State().osVersion = 0;
  wizard_->State().sysPart.startSector = 7;
  EnterPage();
  ChooseFile(vmdk_, "480");
  ASSERT_TRUE(Next());
  EXPECT_EQ(wizard_->State().sysPart.startSector, 7u);
}

// ---- Disks of this computer ----

class HostDiskTest : public TgtDiskTest {
 protected:
  void SetUp() override {
    TgtDiskTest::SetUp();
    // Disk 0 holds the host's system (an MBR with one partition), disk 1
    // is blank.
    std::string mbr(512, '\0');
    mbr[446 + 4] = 0x83;
    mbr[446 + 8] = 63;
    mbr[446 + 12] = 0x10;
    mbr[510] = 0x55;
    mbr[511] = static_cast<char>(0xAA);
    WriteImage(host_, mbr, 64);
    WriteImage(blank_, "", 200);
  }
  static void WriteImage(const std::string &path, const std::string &head, int mb) {
    std::ofstream out(path, std::ios::binary);
    out << head;
    out.close();
    ASSERT_EQ(truncate(path.c_str(), static_cast<off_t>(mb) << 20), 0);
  }
  // Select, pick option `pick` in the chooser, answer the overwrite question.
  void Pick(int pick, bool initialized) {
    formstest::WhenShown("frmRawDisk", [&](forms::Form &form) {
      formstest::Click(*form.FindControl("optRawDisk", pick));
      formstest::Click(*form.FindControl("cmdRawDiskOK"));
    });
    std::vector<ExpectedBox> boxes;
    if (initialized) boxes.push_back({"The selected disk appears to be already initialized", forms::vbOK});
    formstest::ScriptedAnswers answers(boxes);
    formstest::Click(wizard_->tgtDiskPage.cmdSelectRawDisk);
  }

  std::string host_ = dir_.File("host.img");
  std::string blank_ = dir_.File("blank.img");
  rvxtest::ScopedEnv drive0_{"RVX_PHYSICAL_DRIVE_0", host_.c_str()};
  rvxtest::ScopedEnv drive1_{"RVX_PHYSICAL_DRIVE_1", blank_.c_str()};
};

TEST_F(HostDiskTest, ABlankDiskPickedInTheChooserBecomesTheTarget) {
  const std::string sum = Sha256(blank_);
  EnterPage();
  Pick(1, false);
  EXPECT_EQ(wizard_->State().rawDiskNum, 1);
  EXPECT_EQ(wizard_->tgtDiskPage.lblTargetDiskNumber.Caption().rfind("Selected disk number: 1 (Capacity = ", 0), 0u);
  EXPECT_TRUE(wizard_->cmdNav(BTN_NEXT).Enabled());
  {
    formstest::ScriptedAnswers none;
    ASSERT_TRUE(Next());
  }
  ASSERT_NE(wizard_->State().tgtDisk, nullptr);
  EXPECT_EQ(wizard_->State().tgtDisk->DevNum(), 1);
  ASSERT_NE(wizard_->State().tgtLayout, nullptr);
  EXPECT_FALSE(wizard_->State().vmdkCreated);
  EXPECT_EQ(locator_->creates, 0);
  EXPECT_EQ(Sha256(blank_), sum) << "page 6 writes nothing to the disk";
}

TEST_F(HostDiskTest, TheHostsBootDiskIsRefusedHoweverChosen) {
  const std::string sum = Sha256(host_);
  wizard_->State().hostBootDisk = 0;
  struct Case {
    const char *how;
    std::function<void()> choose;
  };
  const Case cases[] = {
      {"picked in the chooser", [&] { Pick(0, true); }},
      {"stored by the chooser's caller", [&] { ShowSelectedRawDisk(wizard_->tgtDiskPage, 0, 64); }},
      {"edit chosen as well", [&] {
         Pick(0, true);
         formstest::Click(wizard_->tgtDiskPage.chkEditPartitions);
       }},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.how);
    wizard_->SetStep(kPageIntro, DIR_NONE);
    wizard_->State().tgtDisk.reset();
    EnterPage();
    c.choose();
    EXPECT_EQ(wizard_->State().rawDiskNum, 0);
    {
      formstest::ScriptedAnswers answers({{kHostDiskRefused, forms::vbOK, "page6-host-disk-refused"}});
      EXPECT_FALSE(Next());
    }
    EXPECT_EQ(wizard_->State().curStep, kPageTgtDisk);
    EXPECT_EQ(wizard_->State().tgtDisk, nullptr) << "never opened for writing";
    EXPECT_EQ(wizard_->State().tgtLayout, nullptr);
  }
  EXPECT_EQ(editorCalls_, 0);
  std::string why;
  EXPECT_TRUE(TargetIsHostDisk(0, 0, &why)) << "the cloning run's own check";
  EXPECT_FALSE(why.empty());
  EXPECT_FALSE(TargetIsHostDisk(1, 0));
  EXPECT_EQ(Sha256(host_), sum);
}

TEST_F(HostDiskTest, ADiskThatCannotBeOpenedIsAnUnexpectedError) {
  EnterPage();
  wizard_->State().rawDiskMB = 1000;
  ShowSelectedRawDisk(wizard_->tgtDiskPage, 5, 1000);  // no drive 5 on this host
  {
    formstest::ScriptedAnswers answers({{"Exception in FromTgtDisk from Kse2Locator:", forms::vbOK}});
    EXPECT_FALSE(Next());
  }
  EXPECT_EQ(wizard_->State().tgtDisk, nullptr);
  EXPECT_EQ(wizard_->State().tgtLayout, nullptr);
}

TEST(TargetIsHostDiskTest, AnyDiskWithAMountedHostFileSystemIsRefused) {
  rvxtest::TempDir dir;
  const std::string image = dir.File("busy.img");
  {
    std::ofstream out(image, std::ios::binary);
  }
  ASSERT_EQ(truncate(image.c_str(), 8 << 20), 0);
  ASSERT_EQ(rvxtest::RunCommand({"mkfs.ext2", "-q", "-F", image}).exitCode, 0);
  rvxtest::LoopDevice loop(image);
  if (!rvxtest::RequireLoopDevice(loop)) GTEST_SKIP() << loop.why();
  const std::string folder = dir.File("mnt");
  ASSERT_EQ(mkdir(folder.c_str(), 0700), 0);

  struct Case {
    const char *name;
    std::string drive;  // what RVX_PHYSICAL_DRIVE_2 names
    bool mounted;
    bool refused;
  };
  const Case cases[] = {
      {"image file, not mounted", image, false, false},
      {"loop device, not mounted", loop.device(), false, false},
      {"image file whose loop device is mounted", image, true, true},
      {"the mounted loop device itself", loop.device(), true, true},
      {"no such disk", dir.File("none.img"), true, false},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    rvxtest::ScopedEnv drive("RVX_PHYSICAL_DRIVE_2", c.drive.c_str());
    if (c.mounted) {
      ASSERT_EQ(rvxtest::RunCommand({"mount", "-t", "ext2", "-o", "ro", loop.device(), folder}).exitCode, 0);
    }
    std::string why;
    EXPECT_EQ(TargetIsHostDisk(2, -1, &why), c.refused) << why;
    if (c.mounted) {
      ASSERT_EQ(rvxtest::RunCommand({"umount", folder}).exitCode, 0);
    }
  }
}

// ---- Leaving the page in the reconfiguration-only task ----

TEST_F(TgtDiskTest, ReconfigurationOpensTheNamedDiskAndAnalysesIt) {
  struct Call {
    std::string name;
    bool viaMount, readOnly;
  };
  std::vector<Call> calls;
  bool analysisOk = true;
  double guestVersion = 5.1;
  wizard_->tgtDiskPage.ConnectPopulatedDisk = [&](WizardState &s, const std::string &name, bool viaMount, bool readOnly) {
    calls.push_back({name, viaMount, readOnly});
    s.osVersion = guestVersion;
    return analysisOk;
  };
  const std::string existing = dir_.Write("guest.vmdk", "operator disk");
  struct Row {
    const char *name;
    std::function<void()> setup;
    std::vector<ExpectedBox> boxes;
    bool leaves;
    const char *analysed;  // disk name handed to the analysis, nullptr: none
    bool nextEnabledAfter = true;
  };
  const Row rows[] = {
      {"file missing", [&] { ChooseFile(dir_.File("none.vmdk")); },
       {{"The specified file does not exist or is invalid", forms::vbOK}}, false, nullptr},
      {"file present", [&] { ChooseFile(existing); }, {}, true, "guest.vmdk"},
      {"analysis fails", [&] { ChooseFile(existing); analysisOk = false; }, {}, false, "guest.vmdk"},
      // The running system is refused on the page, never asked about and
      // never handed to the analysis.
      {"host boot disk",
       [&] {
         formstest::Click(wizard_->tgtDiskPage.optTargetType(1));
         wizard_->State().hostBootDisk = 0;
         ShowSelectedRawDisk(wizard_->tgtDiskPage, 0, 64);
       },
       {{"This program does not reconfigure the\r\nsystem it is running on.", forms::vbOK,
         "page6-running-system-refused"}},
       false, nullptr},
      {"another disk of this computer",
       [&] {
         formstest::Click(wizard_->tgtDiskPage.optTargetType(1));
         wizard_->State().hostBootDisk = 0;
         ShowSelectedRawDisk(wizard_->tgtDiskPage, 1, 64);
       },
       {}, true, "1"},
      {"NT 4.0 guest from a later host, declined",
       [&] {
         ChooseFile(existing);
         guestVersion = 4.0;
       },
       {{"Do you wish to continue?", forms::vbNo}}, false, "guest.vmdk", false},
      {"NT 4.0 guest from a later host, accepted",
       [&] {
         ChooseFile(existing);
         guestVersion = 4.0;
       },
       {{"Do you wish to continue?", forms::vbYes}}, true, "guest.vmdk"},
  };
  wizard_->introPage.optTaskSysup.SetValue(true);
  for (const Row &row : rows) {
    SCOPED_TRACE(row.name);
    wizard_->SetStep(kPageIntro, DIR_NONE);
    calls.clear();
    analysisOk = true;
    guestVersion = 5.1;
    wizard_->State().hostBootDisk = -1;
    EnterPage();
    row.setup();
    {
      formstest::ScriptedAnswers answers(row.boxes);
      EXPECT_EQ(Next(), row.leaves);
    }
    if (row.analysed == nullptr) {
      EXPECT_TRUE(calls.empty());
    } else {
      ASSERT_EQ(calls.size(), 1u);
      EXPECT_NE(calls[0].name.find(row.analysed), std::string::npos);
      EXPECT_EQ(calls[0].viaMount, std::string(row.analysed) != "1");
      EXPECT_FALSE(calls[0].readOnly);
    }
    if (!row.leaves) {
      EXPECT_EQ(wizard_->cmdNav(BTN_NEXT).Enabled(), row.nextEnabledAfter);
    }
    EXPECT_EQ(rvxtest::TempDir::Read(existing), "operator disk") << "never deleted or written";
    EXPECT_EQ(locator_->creates, 0);
  }
}

}  // namespace
