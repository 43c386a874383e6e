// The Summary page's task, the Finished! page's texts and the close-down's
// files: the support file made with the real archiver and encryption, the
// run folder deleted only for a support file that opens again, the plain
// archive never left behind, the guest's copy private and never written
// through a link, and the instructions path given as one argument.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>

#include "apps/kivapp/kivUtils/test/kivTestUi.h"
#include "apps/kivapp/test/realCoreLocator.h"
#include "apps/kivapp/wizard/summary.h"
#include "platform/engine/core/commandLine.h"
#include "platform/engine/core/encrypt.h"

using namespace kiv;
namespace fs = std::filesystem;

namespace {

// Reconfiguration double that counts its calls, keeps the wait window it was handed and returns a
// settable answer, so FromSummary's failure path can be driven.
struct RecordingReconfig : NoReconfiguration {
  bool answer = true;
  int calls = 0;
  WaitWindow *wait = nullptr;  // the window it ran under
  bool UpdateSystemFiles(WizardState &, WaitWindow *w) override {
    ++calls;
    wait = w;
    return answer;
  }
};

// Fixture for WriteSupportFiles. Each test starts with a run folder holding two logs inside a temp
// root, a stub tar program and logsWritten set, so the support file is made unless a test changes
// that state.
class SummaryTest : public kivtest::KivTest {
 protected:
  SummaryTest() {
    // The real-core locator records started programs and pass phrases. Its tarExitCode,
    // encryptError and encryptGarbage knobs make each stage of the support-file work fail on
    // demand.
    locator = real;
    // The blank in "temp root" matters: the notepad start must still pass the instructions path as
    // one argument.
    s.tempRoot = Dir() + "/temp root";
    mkdir(s.tempRoot.c_str(), 0700);
    s.sessionName = "Kiv-Session-3.12.2026-9.5";
    s.sessionDir = s.tempRoot + "/" + s.sessionName;
    mkdir(s.sessionDir.c_str(), 0700);
    Write(s.sessionDir + "/cloning.log", "the run's log");
    Write(s.sessionDir + "/system.before", "the guest's hive");
    s.installPath = Dir() + "/install/";
    fs::create_directories(s.installPath + "gnu");
    s.tarPath = s.installPath + "gnu/tar-1.12.msdos.exe";
    Write(s.tarPath, "");
    // systemRoot decides where notepad is started from; SupportFileWrittenAndOpensAgain expects
    // "/win/system32/notepad.exe".
    s.systemRoot = "/win";
    s.logsWritten = true;
    s.osVersion = 5.1;
  }
  // ASSERT_NE here returns only from this helper, so a failed open skips the write but the calling
  // test goes on.
  static void Write(const std::string &path, const std::string &text) {
    FILE *f = fopen(path.c_str(), "wb");
    ASSERT_NE(f, nullptr) << path;
    fputs(text.c_str(), f);
    fclose(f);
  }
  std::string SupportPath() const { return s.tempRoot + "/" + s.sessionName + ".sup"; }
  // The names a support file's archive holds.
  std::string Listing(const std::string &support) {
    // The archive is decrypted into the test folder, outside the temp root, so TempRootEntries
    // never sees it. A file that does not decrypt yields "cannot open: " plus the error instead of
    // a listing.
    const std::string plain = Dir() + "/opened.tgz";
    std::string error;
    if (!engine::Core_DecryptFile("Quill at dawn 7", support, plain, &error)) return "cannot open: " + error;
    std::string out;
    FILE *p = popen(("tar -tzf '" + plain + "'").c_str(), "r");
    char buf[512];
    while (p && fgets(buf, sizeof buf, p)) out += buf;
    if (p) pclose(p);
    return out;
  }
  // Sorted so comparisons with the expected vectors do not depend on directory order.
  std::vector<std::string> TempRootEntries() const {
    std::vector<std::string> names;
    for (const auto &e : fs::directory_iterator(s.tempRoot)) names.push_back(e.path().filename().string());
    std::sort(names.begin(), names.end());
    return names;
  }
  // Counts every start whose program name contains "notepad", whatever folder it was started from.
  size_t NotepadStarts() const {
    return static_cast<size_t>(std::count_if(real->starts.begin(), real->starts.end(), [](const auto &st) {
      return st.program.find("notepad") != std::string::npos;
    }));
  }

  std::shared_ptr<kivtest::RealCoreLocator> real = std::make_shared<kivtest::RealCoreLocator>();
  WizardState s;
  kivtest::FakeWait wait;
  // The last field hands out the fixture's FakeWait, so wait.descriptions and wait.unloads record
  // what WriteSupportFiles showed. Tests set instructionsWanted themselves.
  SupportFilesContext ctx{false, false, -1, [this]() -> WaitWindow * { return &wait; }};
};

TEST_F(SummaryTest, SupportFileWrittenAndOpensAgain) {
  ctx.instructionsWanted = true;
  // A null disk means no guest copy is attempted.
  WriteSupportFiles(s, nullptr, 1, "WINDOWS", ctx);
  struct stat st;
  ASSERT_EQ(stat(SupportPath().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  const std::string listing = Listing(SupportPath());
  for (const char *name : {"/cloning.log", "/system.before", "/kiv_instructions.txt"}) {
    EXPECT_NE(listing.find(s.sessionName + name), std::string::npos) << listing;
  }
  // The pass phrase is the setting's default; the run folder is gone and no
  // plain archive is left.
  EXPECT_EQ(real->passPhrases, (std::vector<std::string>{"Quill at dawn 7"}));
  EXPECT_FALSE(fs::exists(s.sessionDir));
  // Only the support file and the instructions remain: the plain archive made on the way must be
  // gone, and the archive Listing opened lies outside the temp root.
  EXPECT_EQ(TempRootEntries(), (std::vector<std::string>{"Kiv-Session-3.12.2026-9.5.sup", "kiv_instructions.txt"}));
  EXPECT_EQ(wait.descriptions, (std::vector<std::string>{"Writing support file ..."}));
  EXPECT_EQ(wait.unloads, 1);
  // The instructions: UTF-16 with its mark, one line; shown with the path
  // as one argument although it holds a blank.
  const std::string text = kivtest::ReadRunLog(s.tempRoot + "/kiv_instructions.txt");
  // The expected text comes from BuildVmInstructions itself, so this checks the file's encoding
  // and its closing CRLF, not the wording.
  EXPECT_EQ(text, BuildVmInstructions(5.1, 0, false, -1) + "\r\n");
  ASSERT_EQ(NotepadStarts(), 1u);
  const auto &start = real->starts.back();
  EXPECT_EQ(start.program, "/win/system32/notepad.exe");
  // Splitting the command line back shows that the blank in "temp root" did not split the path
  // into two arguments.
  EXPECT_EQ(engine::Core_SplitCommandLine(start.commandLine),
            (std::vector<std::string>{"notepad", s.tempRoot + "/kiv_instructions.txt"}));
}

// Whichever stage fails, the box names the run folder, the logs stay, no plain archive is left and
// no viewer starts. The instructions file is still written.
TEST_F(SummaryTest, FailuresKeepTheRunFolderAndNoPlainArchive) {
  struct Case {
    const char *what, *box;
  } cases[] = {
      {"tar fails", "Warning: The support file could not be written!\r\nExit code: 2\r\nThe logs of this run stay in:"},
      {"encryption fails", "Warning: The support file could not be written!\r\nThe logs of this run stay in:"},
      {"support file does not open", "Warning: The support file could not be written!\r\nThe logs of this run stay in:"},
  };
  for (const auto &c : cases) {
    const std::string what = c.what;
    // Each pass sets one failure knob and clears the others, so one case's failure never carries
    // into the next. The run folder survives each failure and is reused.
    real->tarExitCode = what == "tar fails" ? 2 : -1;
    real->encryptError = what == "encryption fails" ? "no cipher" : "";
    // Garbage output encrypts without error but fails the reopen check. That check decides whether
    // the run folder is deleted.
    real->encryptGarbage = what == "support file does not open";
    ctx.instructionsWanted = true;
    ui.Expect(c.box);
    WriteSupportFiles(s, nullptr, 1, "WINDOWS", ctx);
    EXPECT_NE(ui.boxes.back().text.find(s.sessionDir), std::string::npos) << what;
    EXPECT_TRUE(fs::exists(s.sessionDir + "/cloning.log")) << what;
    EXPECT_EQ(TempRootEntries(), (std::vector<std::string>{"Kiv-Session-3.12.2026-9.5", "kiv_instructions.txt"}))
        << what;
    EXPECT_EQ(NotepadStarts(), 0u) << what;
  }
}

// With no logs written, no support file is made and no wait text is shown, yet the run folder
// still goes and the instructions are still shown.
TEST_F(SummaryTest, NoLogsNoSupportFile) {
  s.logsWritten = false;
  ctx.instructionsWanted = true;
  WriteSupportFiles(s, nullptr, 1, "WINDOWS", ctx);
  EXPECT_FALSE(fs::exists(s.sessionDir));
  EXPECT_EQ(TempRootEntries(), (std::vector<std::string>{"kiv_instructions.txt"}));
  EXPECT_TRUE(wait.descriptions.empty());
  EXPECT_EQ(NotepadStarts(), 1u);
  // Without instructions: nothing shown, nothing written.
  ctx.instructionsWanted = false;
  // Recreates the folder the first call deleted, to show it is removed again with instructions
  // off.
  mkdir(s.sessionDir.c_str(), 0700);
  WriteSupportFiles(s, nullptr, 1, "WINDOWS", ctx);
  EXPECT_FALSE(fs::exists(s.sessionDir));
  // The count stays at one: this call started no viewer.
  EXPECT_EQ(NotepadStarts(), 1u);
}

// A link planted at the instructions' name must not be opened through. Failing to create the file
// stops the rest: no support file, the logs kept and no viewer.
TEST_F(SummaryTest, InstructionsFileNotCreatedStopsEverything) {
  const std::string elsewhere = Dir() + "/elsewhere.txt";
  Write(elsewhere, "keep");
  ASSERT_EQ(symlink(elsewhere.c_str(), (s.tempRoot + "/kiv_instructions.txt").c_str()), 0);
  ctx.instructionsWanted = true;
  ui.Expect("Unable to create text file: \r\n" + s.tempRoot + "/kiv_instructions.txt");
  WriteSupportFiles(s, nullptr, 1, "WINDOWS", ctx);
  EXPECT_EQ(rvxtest::TempDir::Read(elsewhere), "keep");
  EXPECT_TRUE(fs::exists(s.sessionDir + "/cloning.log"));
  EXPECT_FALSE(fs::exists(SupportPath()));
  EXPECT_EQ(NotepadStarts(), 0u);
}

// devNum 3 and volume position 1 give the mount folder "3.1". The guest's "Windows/System32" is
// found although sysDir is spelled "WINDOWS".
TEST_F(SummaryTest, GuestCopyPrivateAndNeverThroughALink) {
  auto disk = std::make_shared<rvxtest::FakeDisk>();
  disk->devNum = 3;
  auto volume = std::make_shared<rvxtest::FakeVolume>();
  s.tgtVolumes = {nullptr, volume};
  s.mountRoot = Dir() + "/mnt";
  const std::string system32 = s.mountRoot + "/3.1/Windows/System32";
  fs::create_directories(system32);
  WriteSupportFiles(s, disk, 1, "WINDOWS", ctx);
  const std::string copy = system32 + "/" + s.sessionName + ".sup";
  struct stat st;
  ASSERT_EQ(stat(copy.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_EQ(rvxtest::TempDir::Read(copy), rvxtest::TempDir::Read(SupportPath()));
  // Mount, dismount, then remove the mount point, in that order.
  EXPECT_EQ(volume->calls, (std::vector<std::string>{"AddMountPoint(" + s.mountRoot + "/3.1/)", "Dismount(false)",
                                                     "RemoveMountPoint(" + s.mountRoot + "/3.1/,true)"}));

  // A link at the copy's name is not followed; the host's own disk is not
  // dismounted.
  const std::string victim = Dir() + "/victim";
  Write(victim, "keep");
  fs::remove(copy);
  ASSERT_EQ(symlink(victim.c_str(), copy.c_str()), 0);
  // When the host boots from this disk number, the Dismount call must drop out of the recorded
  // calls.
  s.hostBootDisk = 3;
  volume->calls.clear();
  // Recreated because the previous call deleted the run folder.
  mkdir(s.sessionDir.c_str(), 0700);
  Write(s.sessionDir + "/cloning.log", "again");
  // Only the start of the message is matched; the text of the cause after the colon is not.
  ui.Expect("Failed to save support file to guest disk.\r\ncannot create " + s.sessionName + ".sup: ");
  WriteSupportFiles(s, disk, 1, "WINDOWS", ctx);
  EXPECT_EQ(rvxtest::TempDir::Read(victim), "keep");
  EXPECT_EQ(volume->calls, (std::vector<std::string>{"AddMountPoint(" + s.mountRoot + "/3.1/)",
                                                     "RemoveMountPoint(" + s.mountRoot + "/3.1/,true)"}));

  // No system32 folder, or a system folder that climbs out: the message,
  // with its cause (no run log is open by then).
  const std::pair<const char *, const char *> folders[] = {
      {"WINNT", "The guest has no WINNT/system32 folder."},
      {"../3.1/Windows", "The guest system folder is not a plain folder name."},
  };
  // Each pass restores the run folder and its log first, so a support file is built before the
  // guest copy is tried.
  for (const auto &[sysDir, cause] : folders) {
    mkdir(s.sessionDir.c_str(), 0700);
    Write(s.sessionDir + "/cloning.log", "again");
    ui.Expect(std::string("Failed to save support file to guest disk.\r\n") + cause);
    // "WINNT" has no such folder. "../3.1/Windows" would climb back to the real folder, and it
    // must be refused rather than resolved.
    WriteSupportFiles(s, disk, 1, sysDir, ctx);
  }
}

// Reads the buffer as a self-relative security descriptor: the header's revision, control word and
// owner and group offsets, no SACL, then a DACL of two allow entries.
TEST(SupportDescriptor, SystemAndAdministratorsOnly) {
  const std::vector<uint8_t> sd = SupportFileDescriptor();
  // Reads n bytes at offset at as a little-endian value. sd.at throws past the end, so a short
  // buffer fails instead of reading out of range.
  auto le = [&](size_t at, int n) {
    uint32_t v = 0;
    for (int i = n - 1; i >= 0; --i) v = v << 8 | sd.at(at + static_cast<size_t>(i));
    return v;
  };
  // Builds the SID text from the revision byte, the sub-authority count at +1, the low authority
  // byte at +7 and 4-byte sub-authorities from +8. For example, S-1-5-18 is revision 1, authority
  // 5 and one sub-authority, 18.
  auto sid = [&](size_t at) {
    std::string text = "S-" + std::to_string(sd.at(at)) + "-" + std::to_string(sd.at(at + 7));
    for (int i = 0; i < sd.at(at + 1); ++i) text += "-" + std::to_string(le(at + 8 + 4 * static_cast<size_t>(i), 4));
    return text;
  };
  // The size is 20 header bytes, plus a 52-byte DACL, plus SIDs of 16 bytes (two sub-authorities)
  // and 12 bytes (one): 20+52+16+12 = 100.
  ASSERT_EQ(sd.size(), 100u);
  EXPECT_EQ(sd[0], 1);
  EXPECT_EQ(le(2, 2), 0x9004u);  // self-relative, DACL present and protected
  // The owner offset is at 4 and the group offset at 8.
  EXPECT_EQ(sid(le(4, 4)), "S-1-5-32-544");
  EXPECT_EQ(sid(le(8, 4)), "S-1-5-18");
  EXPECT_EQ(le(12, 4), 0u);  // no SACL
  const size_t dacl = le(16, 4);
  // The DACL's 52 bytes are an 8-byte header, plus 8+12 for the System entry, plus 8+16 for the
  // Administrators entry.
  EXPECT_EQ(le(dacl + 2, 2), 52u);
  ASSERT_EQ(le(dacl + 4, 2), 2u);
  // Entries follow the 8-byte ACL header. Each step advances by the entry's own size field at +2,
  // with System first.
  size_t ace = dacl + 8;
  for (const char *who : {"S-1-5-18", "S-1-5-32-544"}) {
    EXPECT_EQ(sd[ace], 0);      // access allowed
    EXPECT_EQ(sd[ace + 1], 0);  // not inherited, not passed on
    EXPECT_EQ(le(ace + 4, 4), 0x001F01FFu);
    EXPECT_EQ(sid(ace + 8), who);
    ace += le(ace + 2, 2);
  }
}

// Fixture for FromSummary. The target disk has no Windows partitions, so a cloning run has nothing
// to copy. The session folder exists so the log can be made, and the clone-target check always
// passes.
class FromSummaryTest : public kivtest::KivTest {
 protected:
  FromSummaryTest() {
    s.srcDisk = std::make_shared<rvxtest::FakeDisk>();
    auto tgt = std::make_shared<rvxtest::FakeDisk>();
    tgt->winPartitions = 0;  // a target with nothing to copy
    s.tgtDisk = tgt;
    s.tgtLayout = std::make_shared<engine::KseLayout>();
    s.sessionDir = Dir();
    SetCloneTargetCheck([](const WizardState &, engine::IKseDisk2 &) { return std::string(); });
  }
  // Clears the check so later tests do not inherit it.
  ~FromSummaryTest() override { SetCloneTargetCheck(nullptr); }
  // Wait window that records descriptions and unloads, never reports Cancel and discards progress.
  struct Wait : CloneWaitWindow {
    void Unload() override { ++unloads; }
    bool Cancelled() override { return false; }
    void SetDescription(const std::string &t) override { texts.push_back(t); }
    void SetProgressMin(int64_t) override {}
    void SetProgressMax(int64_t) override {}
    void SetProgressValue(int64_t) override {}
    int64_t ProgressValue() override { return 0; }
    void SetProgressVisible(bool) override {}
    int unloads = 0;
    std::vector<std::string> texts;
  } wait;
  WizardState s;
  RecordingReconfig reconfig;
};

TEST_F(FromSummaryTest, TasksAndResults) {
  struct Case {
    bool cloning, reconfigure, reconfigAnswer, back;
    const char *preparing;  // nullptr: nothing shown
    bool result;
    int reconfigCalls;
    bool cloned;
  } cases[] = {
      {true, false, true, false, "Preparing to clone ...", true, 0, true},
      {true, true, true, false, "Preparing to clone and perform System Reconfiguration ...", true, 1, true},
      {false, false, true, false, "Preparing to perform System Reconfiguration ...", true, 1, false},
      {false, false, false, false, "Preparing to perform System Reconfiguration ...", false, 1, false},
      {true, true, true, true, nullptr, true, 0, false},
  };
  for (const auto &c : cases) {
    SummaryTask task;
    task.cloning = c.cloning;
    task.reconfigure = c.reconfigure;
    reconfig.answer = c.reconfigAnswer;
    reconfig.calls = 0;
    reconfig.wait = nullptr;
    wait = {};
    s.logsWritten = false;
    // Back returns true without showing text or running either task, as the last row shows.
    EXPECT_EQ(FromSummary(s, c.back ? DIR_BACK : DIR_NEXT, task, reconfig, &wait), c.result) << c.preparing;
    if (c.preparing) {
      ASSERT_FALSE(wait.texts.empty());
      EXPECT_EQ(wait.texts.front(), c.preparing);
    } else {
      EXPECT_TRUE(wait.texts.empty());
    }
    EXPECT_EQ(reconfig.calls, c.reconfigCalls) << c.preparing;
    // The reconfiguration runs under the same wait window.
    if (c.reconfigCalls > 0) {
      EXPECT_EQ(reconfig.wait, &wait) << c.preparing;
    }
    EXPECT_EQ(s.logsWritten, c.cloned) << c.preparing;
    // The window is unloaded once, only on a successful Next. A failed reconfiguration leaves it
    // loaded.
    EXPECT_EQ(wait.unloads, c.result && !c.back ? 1 : 0) << c.preparing;
  }
  // A failing cloning run keeps the page and never reconfigures.
  s.sessionDir = Dir() + "/missing";
  SetCloneTargetCheck([](const WizardState &, engine::IKseDisk2 &) { return std::string("busy"); });
  SummaryTask both;
  both.reconfigure = true;
  reconfig.calls = 0;
  ui.Expect("Unable to create log file");
  ui.Expect("busy");
  EXPECT_FALSE(FromSummary(s, DIR_NEXT, both, reconfig, &wait));
  EXPECT_EQ(reconfig.calls, 0);
}

TEST_F(FromSummaryTest, FinishPageTexts) {
  s.sessionName = "Kiv-Session-1.2.2026-3.4";
  s.tempRoot = "/tmp/kiv1";
  // Without logs there are no support lines, and without a reconfiguration no instructions.
  FinishPage page = ShowFinishPage(s, false, -1);
  EXPECT_FALSE(page.instructionsShown);
  EXPECT_EQ(page.supportText, "Product version is 1.0\n\n");
  s.logsWritten = true;
  page = ShowFinishPage(s, true, 1);
  EXPECT_TRUE(page.instructionsShown);
  EXPECT_EQ(page.supportText,
            "Product version is 1.0\n\nIf you need to contact Ravlen support, please include the\n"
            "following support file: Kiv-Session-1.2.2026-3.4.sup\n\nIt will be written to the following temporary "
            "directory *after* the\napplication terminates: /tmp/kiv1\n\n");
  // An early target product after a reconfiguration: the driver warning.
  ui.Expect(ScsiDriverWarning().substr(0, 20));
  ShowFinishPage(s, true, 0);
  ShowFinishPage(s, false, 0);  // none without a reconfiguration
}

}  // namespace
