// The cloning run over engine doubles: the disk steps in order, volume by
// volume mount, format, copy and release on every way out, ferry's command
// line, progress and Cancel, skipped and unmatched volumes, the closing
// summary and the host's own disk (or one it has mounted) refused.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <deque>
#include <fstream>
#include <functional>

#include "apps/kivapp/kivUtils/test/kivTestUi.h"
#include "apps/kivapp/wizard/clone.h"
#include "platform/engine/core/commandLine.h"
#include "os/registry.h"
#include "test/support/command.h"
#include "test/support/loopdevice.h"
#include "test/support/scopedenv.h"

using namespace kiv;
using rvxtest::FakeProcess;
using rvxtest::FakeVolume;

namespace {

struct FakeCloneWait : CloneWaitWindow {
  void Unload() override { ++unloads; }
  bool Cancelled() override { return cancelled; }
  void SetDescription(const std::string &text) override { descriptions.push_back(text); }
  void SetProgressMin(int64_t v) override { bar.push_back("min " + std::to_string(v)); }
  void SetProgressMax(int64_t v) override { bar.push_back("max " + std::to_string(v)); }
  void SetProgressValue(int64_t v) override {
    value = v;
    bar.push_back("value " + std::to_string(v));
  }
  int64_t ProgressValue() override { return value; }
  void SetProgressVisible(bool v) override { bar.push_back(v ? "shown" : "hidden"); }
  int unloads = 0;
  bool cancelled = false;
  int64_t value = 0;
  std::vector<std::string> descriptions, bar;
};

struct RecordingDisk : rvxtest::FakeDisk {
  std::vector<std::string> steps;
  std::string failStep;  // "InitializeMbr", "ResetLayout" or "ApplyLayout"
  void InitializeMbr(long source) override {
    steps.push_back("InitializeMbr(" + std::to_string(source) + ")");
    if (failStep == "InitializeMbr") throw rvxtest::FakeError("device not ready");
  }
  void ResetLayout() override {
    steps.push_back("ResetLayout");
    if (failStep == "ResetLayout") throw rvxtest::FakeError("device not ready");
  }
  void ApplyLayout(const engine::KseLayout &l, long flag) override {
    steps.push_back("ApplyLayout(" + std::to_string(flag) + ")");
    if (failStep == "ApplyLayout") throw rvxtest::FakeError("device not ready");
    layout = l;
  }
};

// What one ferry start does: the summary it writes into its log, and the
// process that stands for it.
struct FerryPlan {
  std::string summary;
  std::shared_ptr<FakeProcess> process = std::make_shared<FakeProcess>();
};

std::string Summary(int filesSkipped) {
  return "---- Summary ----\r\nDirectories skipped due to errors: 0\r\nFiles skipped due to errors: " +
         std::to_string(filesSkipped) + "\r\n";
}

struct CloneLocator : rvxtest::FakeLocator {
  std::deque<FerryPlan> ferries;
  std::deque<std::shared_ptr<FakeProcess>> formats;
  std::vector<std::string> ferryArgs;  // the last ferry's arguments as ferry gets them
  std::string ferryStartError;
  std::function<void(size_t)> onFerry;  // called with each ferry start's number, from 1
  size_t ferryStarts = 0;
  int64_t ferryStartMs = 0;  // the clock when the last ferry started
  // A ferry that ends once it has run for ms.
  std::function<bool()> EndsAfter(int64_t ms) {
    return [this, ms] { return clockMs - ferryStartMs >= ms; };
  }
  std::shared_ptr<engine::IKseProcess2> StartProcessEx(const std::string &program, const std::string &line,
                                                       const std::string &folder, const std::string &in,
                                                       const std::string &out, const std::string &err,
                                                       long show) override {
    FakeLocator::StartProcessEx(program, line, folder, in, out, err, show);
    if (program.find("format.com") != std::string::npos) {
      if (formats.empty()) return std::make_shared<FakeProcess>();
      auto p = formats.front();
      formats.pop_front();
      return p;
    }
    if (!ferryStartError.empty()) throw rvxtest::FakeError(ferryStartError);
    ++ferryStarts;
    if (onFerry) onFerry(ferryStarts);
    ferryStartMs = clockMs;
    ferryArgs = engine::Core_SplitCommandLine(line);
    FerryPlan plan{Summary(0)};
    if (!ferries.empty()) {
      plan = ferries.front();
      ferries.pop_front();
    }
    auto l = std::find(ferryArgs.begin(), ferryArgs.end(), "-l");
    if (l != ferryArgs.end() && l + 1 != ferryArgs.end() && !plan.summary.empty()) {
      FILE *f = fopen((l + 1)->c_str(), "wb");
      if (f) {
        fputs(plan.summary.c_str(), f);
        fclose(f);
      }
    }
    return plan.process;
  }
};

struct VolumeSpec {
  long pos, pnum;
  const char *fs, *label;
  bool copy = true;
};

class CloneTest : public kivtest::KivTest {
 protected:
  CloneTest() {
    locator = cloneLocator;
    s.srcDisk = src;
    s.tempRoot = Dir();
    s.sessionDir = Dir() + "/Kiv-Session-1";
    mkdir(s.sessionDir.c_str(), 0700);
    s.mountRoot = "/kivmnt";
    s.copyToolPath = "/opt/kiv/ferry.exe";
    s.systemRoot = "/win";
    s.hostBootDisk = -1;
    s.sysVolPos = 1;
    src->devNum = 0;
    src->signature = 0xCAFEF00D;
    tgt->devNum = 2;
    tgt->signature = 0;
    SetCloneTargetCheck([](const WizardState &, engine::IKseDisk2 &) { return std::string(); });
    // The source computer answers while its disk reads.
    SetSourceProbe([this](const std::string &, long) { return !src->unreadable; });
    // The source's silence on the double's clock, which its sleeps move.
    SetWatchClock([this] { return cloneLocator->clockMs.load(); });
  }
  ~CloneTest() override {
    SetCloneTargetCheck(nullptr);
    SetSourceProbe(nullptr);
    SetWatchClock(nullptr);
  }

  // Source and target volumes with one layout entry each (entry i+1 for
  // spec i); a target volume may be left without a source one.
  void Volumes(std::vector<VolumeSpec> specs, std::vector<long> withoutSource = {}) {
    std::vector<std::shared_ptr<engine::IKseVolume2>> tgtList;
    long highest = 0;
    for (auto &sp : specs) highest = std::max(highest, sp.pos);
    s.srcVolumes.assign(static_cast<size_t>(highest) + 1, nullptr);
    layout.Entries().clear();
    for (size_t i = 0; i < specs.size(); ++i) {
      const auto &sp = specs[i];
      engine::KsePartition e;
      e.SetIsEmpty(false);
      e.SetPartitionNumber(static_cast<int>(sp.pnum));
      e.SetPosition(static_cast<int>(sp.pos));
      e.SetCopy(sp.copy);
      layout.Entries().push_back(e);
      auto t = std::make_shared<FakeVolume>();
      t->partitionNumber = sp.pnum;
      t->fileSystem = "RAW";
      t->label = "";
      t->usedKB = 100;
      tgtVols.push_back(t);
      tgtList.push_back(t);
      if (std::find(withoutSource.begin(), withoutSource.end(), sp.pos) != withoutSource.end()) continue;
      auto v = std::make_shared<FakeVolume>();
      v->position = sp.pos;
      v->index = static_cast<long>(i + 1);
      v->partitionNumber = sp.pnum;
      v->fileSystem = sp.fs;
      v->label = sp.label;
      v->usedKB = 10240;
      srcVols.push_back(v);
      s.srcVolumes[static_cast<size_t>(sp.pos)] = v;
    }
    tgt->volumeSteps = {tgtList};
    tgt->winPartitions = static_cast<long>(tgtList.size());
  }
  // A new run over one NTFS volume of a source computer's disk, nothing
  // said yet.
  void OneRemoteVolume() {
    ui.boxes.clear();
    wait.descriptions.clear();
    wait.cancelled = false;
    srcVols.clear();
    tgtVols.clear();
    s.srcDisk = src;
    s.tgtDisk = tgt;
    s.srcDiskName = "/dev/sda@10.0.0.7:7000";
    Volumes({{1, 1, "NTFS", "SYSTEM"}});
  }
  bool Run(const std::string &vmdk = "/vm/disks/srv1.vmdk") {
    return CloneToDisk(s, &wait, *cloneLocator, tgt, layout, vmdk, options);
  }
  std::string Log() { return kivtest::ReadRunLog(s.sessionDir + "/cloning.log"); }
  static bool Released(const FakeVolume &v, bool dismounted) {
    bool removed = std::any_of(v.calls.begin(), v.calls.end(),
                               [](const std::string &c) { return c.rfind("RemoveMountPoint(", 0) == 0; });
    bool dis = std::find(v.calls.begin(), v.calls.end(), "Dismount(false)") != v.calls.end();
    return removed && v.mountPoint.empty() && dis == dismounted;
  }
  size_t FerryStarts() const {
    return static_cast<size_t>(std::count_if(cloneLocator->starts.begin(), cloneLocator->starts.end(),
                                             [](const auto &st) { return st.program == "/opt/kiv/ferry.exe"; }));
  }

  std::shared_ptr<CloneLocator> cloneLocator = std::make_shared<CloneLocator>();
  std::shared_ptr<rvxtest::FakeDisk> src = std::make_shared<rvxtest::FakeDisk>();
  std::shared_ptr<RecordingDisk> tgt = std::make_shared<RecordingDisk>();
  std::vector<std::shared_ptr<FakeVolume>> srcVols, tgtVols;
  engine::KseLayout layout;
  WizardState s;
  FakeCloneWait wait;
  CloneOptions options;
};

TEST_F(CloneTest, TwoVolumesClonedAndSummedUp) {
  Volumes({{1, 1, "NTFS", "SYSTEM"}, {2, 5, "FAT32", "DATA"}});
  cloneLocator->ferries = {FerryPlan{Summary(3)}, FerryPlan{Summary(2)}};
  ui.Expect("   - 5 files could not be copied");
  ASSERT_TRUE(Run());
  EXPECT_EQ(ui.boxes.back().title, "Kiv Divevuvod Warning");
  EXPECT_EQ(ui.boxes.back().style, kMbInformation);
  EXPECT_NE(ui.boxes.back().text.find("   - volume1-SYSTEM-NTFS-1000MB-"), std::string::npos);
  EXPECT_NE(ui.boxes.back().text.find("   - volume2-DATA-FAT32-1000MB-"), std::string::npos);
  EXPECT_EQ(tgt->steps, (std::vector<std::string>{"InitializeMbr(-1)", "ResetLayout", "ApplyLayout(1)"}));
  EXPECT_EQ(tgt->signature, 0xCAFEF00Du);
  EXPECT_TRUE(s.logsWritten);
  EXPECT_EQ(wait.unloads, 0);  // the wait window stays for what follows
  ASSERT_EQ(s.tgtVolumes.size(), 3u);
  EXPECT_EQ(s.tgtVolumes[2], tgtVols[1]);
  for (size_t i = 0; i < 2; ++i) {
    EXPECT_TRUE(Released(*srcVols[i], true)) << i;
    EXPECT_TRUE(Released(*tgtVols[i], true)) << i;
  }
  EXPECT_EQ(srcVols[0]->calls.front(), "AddMountPoint(/kivmnt/0.1/)");
  EXPECT_EQ(tgtVols[1]->calls.front(), "AddMountPoint(/kivmnt/2.2/)");
  // The target's volumes get the call security when their list is rebuilt
  // and again when each is mounted for its copy; the source's got theirs on
  // the source pages.
  for (size_t i = 0; i < 2; ++i) {
    EXPECT_EQ(tgtVols[i]->BlanketCalls(engine::ProxyFace::kOwn), 2) << i;
    EXPECT_EQ(srcVols[i]->BlanketCalls(engine::ProxyFace::kOwn), 0) << i;
  }
  // format then ferry per volume, with ferry's line as ferry reads it.
  ASSERT_EQ(cloneLocator->starts.size(), 4u);
  EXPECT_EQ(cloneLocator->starts[0].commandLine, "format \"/kivmnt/2.1\" /q /fs:NTFS");
  EXPECT_EQ(cloneLocator->starts[2].commandLine, "format \"/kivmnt/2.2\" /q /fs:FAT32");
  const auto &args = cloneLocator->ferryArgs;
  ASSERT_EQ(args.size(), 13u);
  EXPECT_EQ(std::vector<std::string>(args.begin(), args.begin() + 4),
            (std::vector<std::string>{"ferry.exe", "-x", "-n", "4"}));
  EXPECT_EQ(args[5].rfind(Dir() + "/volume2-DATA-FAT32-1000MB-", 0), 0u);
  EXPECT_EQ(std::vector<std::string>(args.begin() + 6, args.end()),
            (std::vector<std::string>{"-m", "/vm/disks", "-d", "-j", "-t", "/kivmnt/0.2/", "/kivmnt/2.2/"}));
  // Each copy log lies in tempRoot and in the run folder.
  for (const auto &name : {FileNameOf(cloneLocator->ferryArgs[5])}) {
    EXPECT_EQ(rvxtest::TempDir::Read(s.sessionDir + "/" + name), Summary(2));
  }
  const std::string log = Log();
  for (const char *line : {"Product version info : 1.0\r\n", "Kiv Divevuvod running on Windows 5.1\r\n",
                           "Processing vol pos=1 pnum=1 srcMnt=/kivmnt/0.1 tgtMnt=/kivmnt/2.1 fs=NTFS usedKB=10240 "
                           "totalKB=1024000\r\n",
                           "Copying files from volume 2 (FileSystem=FAT32)\r\n", "argstr is: ferry.exe -x -n 4 -l \"",
                           "Volume copy completed. MB Copied=0 Elapsed=00:00:00 Avg Throughput=0 KB/sec\r\n"}) {
    EXPECT_NE(log.find(line), std::string::npos) << line;
  }
}

// The source computer stops answering while ferry copies: ferry still ends
// its walk (its failed reads counted), but the run fails with a text that
// names the disk and the computer, never the copy problems' "might not be
// serious" summary, and lets go of both disks.
TEST_F(CloneTest, SourceLostDuringTheCopyFailsTheRun) {
  struct Case {
    const char *name;
    size_t lostAtFerry;  // the ferry start during which the source goes
    long exitCode;       // ferry's
    const char *volumeLine;
  };
  const Case cases[] = {
      {"first volume", 1, 0, "Volume 1 was not copied completely."},
      {"second volume", 2, 0, "Volume 2 was not copied completely."},
      {"ferry failing as well", 1, 5, "Volume 1 was not copied completely."},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    ui.boxes.clear();
    srcVols.clear();
    tgtVols.clear();
    cloneLocator->ferryStarts = 0;
    src->unreadable = false;
    s.srcDisk = src;
    s.srcDiskName = "/dev/sda@10.0.0.7:7000";
    s.tgtDisk = tgt;
    Volumes({{1, 1, "NTFS", "SYSTEM"}, {2, 5, "FAT32", "DATA"}});
    FerryPlan lost{Summary(4)};
    lost.process->exitCode = c.exitCode;
    cloneLocator->ferries = {c.lostAtFerry == 1 ? lost : FerryPlan{Summary(0)}, lost};
    cloneLocator->onFerry = [&](size_t n) {
      if (n == c.lostAtFerry) src->unreadable = true;
    };
    ui.Expect("The source computer stopped answering: disk /dev/sda of the source computer at 10.0.0.7:7000 "
              "can no longer be read.\r\n");
    EXPECT_FALSE(Run());
    ASSERT_EQ(ui.boxes.size(), 1u) << "one box, and no copy summary";
    EXPECT_EQ(ui.boxes[0].style, kMbCritical);
    EXPECT_NE(ui.boxes[0].text.find(c.volumeLine), std::string::npos) << ui.boxes[0].text;
    EXPECT_EQ(ui.boxes[0].text.find("might not be serious"), std::string::npos);
    EXPECT_EQ(cloneLocator->ferryStarts, c.lostAtFerry) << "nothing copied after the loss";
    EXPECT_EQ(tgt->signature, 0u) << "the target never takes a signature from a lost source";
    EXPECT_NE(Log().find("The source computer stopped answering"), std::string::npos);
    // The volumes of the failed step are released, and the run lets go of
    // both disks.
    EXPECT_TRUE(Released(*srcVols[c.lostAtFerry - 1], true));
    EXPECT_TRUE(Released(*tgtVols[c.lostAtFerry - 1], true));
    EXPECT_EQ(s.srcDisk, nullptr);
    EXPECT_TRUE(s.srcVolumes.empty());
    EXPECT_EQ(s.tgtDisk, nullptr);
    EXPECT_TRUE(s.tgtVolumes.empty());
  }
  // A source still answering after a failed copy keeps both disks, so that
  // Next can try again.
  ui.boxes.clear();
  src->unreadable = false;
  s.srcDisk = src;
  s.tgtDisk = tgt;
  Volumes({{1, 1, "NTFS", "SYSTEM"}});
  FerryPlan failing{Summary(0)};
  failing.process->exitCode = 5;
  cloneLocator->ferries = {failing};
  cloneLocator->onFerry = nullptr;
  ui.Expect("File copy command failed.");
  EXPECT_FALSE(Run());
  EXPECT_EQ(s.srcDisk, src);
  EXPECT_EQ(s.tgtDisk, tgt);
}

// The source computer stops answering while ferry copies (its reads only
// wait): each interval it does not answer says so in the wait window, with
// its address and how long; answering again, the progress comes back and
// the copy ends as usual. Silent for the limit, ferry is stopped and the
// run fails naming the volume; Cancel while it is silent lets go of both
// disks, which cannot serve Next again.
TEST_F(CloneTest, SilentSourceSaidThenWaitedForUpToTheLimit) {
  ASSERT_TRUE(plat::RegSetDword(plat::RegRoot::LocalMachine, kSettingsKey, "SourceAnswerLimitSeconds", 20));
  struct Case {
    const char *name;
    int silentIntervals;  // from the first interval on
    bool cancelWhenSilent;
    bool ok;
    const char *box;  // "" none
  };
  const Case cases[] = {
      {"back after two intervals", 2, false, true, ""},
      {"silent for the limit", 99, false, false, "Volume 1 was not copied completely."},
      {"cancelled while silent", 99, true, false, "File copy operation was cancelled by user"},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    OneRemoteVolume();
    FerryPlan plan{Summary(0)};
    // Back after two intervals, the copy ends in the third.
    if (c.silentIntervals == 2) {
      plan.process->exitWhen = cloneLocator->EndsAfter(15000);
    } else {
      plan.process->pollsUntilExit = -1;
    }
    cloneLocator->ferries = {plan};
    int probes = 0;
    SetSourceProbe([&](const std::string &host, long port) {
      EXPECT_EQ(host, "10.0.0.7");
      EXPECT_EQ(port, 7000);
      return ++probes > c.silentIntervals;
    });
    ui.onPump = [&] {
      if (c.cancelWhenSilent && !wait.descriptions.empty() &&
          wait.descriptions.back().find(" has not answered for ") != std::string::npos) {
        wait.cancelled = true;
      }
    };
    if (*c.box != '\0') ui.Expect(c.box);
    EXPECT_EQ(Run(), c.ok);
    ui.onPump = nullptr;
    const std::string silent5 =
        "Copying files from volume 1 (FileSystem=NTFS)\r\nThe source computer 10.0.0.7:7000 has not answered for "
        "00:00:05.\r\nThe copy goes on when it answers again; Cancel stops the run.\r\nWithout an answer the run "
        "ends in 00:00:15.";
    EXPECT_NE(std::find(wait.descriptions.begin(), wait.descriptions.end(), silent5), wait.descriptions.end());
    EXPECT_EQ(ui.boxes.size(), *c.box != '\0' ? 1u : 0u);
    if (c.ok) {
      const auto saidSilent = std::find(wait.descriptions.rbegin(), wait.descriptions.rend(), silent5);
      EXPECT_TRUE(std::any_of(wait.descriptions.rbegin(), saidSilent,
                              [](const std::string &d) { return d.find("MB Copied=") != std::string::npos; }))
          << "progress again";
      EXPECT_EQ(s.srcDisk, src);
      continue;
    }
    EXPECT_TRUE(cloneLocator->ferries.empty());
    EXPECT_TRUE(plan.process->killed) << "ferry stopped";
    EXPECT_NE(std::find(wait.descriptions.begin(), wait.descriptions.end(), std::string(kReleasingDisksText)),
              wait.descriptions.end());
    EXPECT_TRUE(Released(*srcVols[0], true));
    EXPECT_TRUE(Released(*tgtVols[0], true));
    EXPECT_EQ(s.srcDisk, nullptr) << "a source that does not answer is let go";
    EXPECT_EQ(s.tgtDisk, nullptr);
    if (!c.cancelWhenSilent) {
      // Silent at 5, 10, 15 and 20 s: the limit reached at the fourth.
      EXPECT_EQ(probes, 4);
      EXPECT_NE(ui.boxes[0].text.find("The source computer stopped answering: disk /dev/sda of the source computer "
                                      "at 10.0.0.7:7000 can no longer be read."),
                std::string::npos)
          << ui.boxes[0].text;
    }
  }
  SetSourceProbe([this](const std::string &, long) { return !src->unreadable; });
}

// The source computer's server may have no slot free for the probe, a new
// connection, while the copy's own reads go on: a probe left unanswered
// says nothing against a copy whose bytes move, nor against one that ferry
// finished without a failed file. A copy standing still while the probe
// goes unanswered is silent and fails at the limit; failed files with the
// probe unanswered are a lost source.
TEST_F(CloneTest, AnUnansweredProbeDoesNotFailACopyThatReads) {
  ASSERT_TRUE(plat::RegSetDword(plat::RegRoot::LocalMachine, kSettingsKey, "SourceAnswerLimitSeconds", 20));
  struct Case {
    const char *name;
    int movingIntervals;  // the target grows in these first intervals
    int exitAfter;        // ferry ends after this many intervals; -1 never
    int filesFailed;      // in ferry's summary
    bool ok;
    int probes;        // asked this often
    bool saidSilent;   // the wait window said the source does not answer
    const char *box;   // "" none
  };
  const Case cases[] = {
      {"bytes moving for twice the limit", 99, 8, 0, true, 0, false, ""},
      {"finished at once, no failed file", 0, 0, 0, true, 0, false, ""},
      {"standing still one interval, then finished", 0, 2, 0, true, 1, true, ""},
      {"finished at once with failed files", 0, 0, 2, false, 1, false, "Volume 1 was not copied completely."},
      {"moving, then standing still for the limit", 3, -1, 0, false, 4, true, "Volume 1 was not copied completely."},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    OneRemoteVolume();
    FerryPlan plan{Summary(c.filesFailed)};
    plan.process->pollsUntilExit = c.exitAfter == 0 ? 0 : -1;
    cloneLocator->ferries = {plan};
    int probes = 0;
    SetSourceProbe([&](const std::string &, long) {
      ++probes;
      return false;
    });
    // The target grows in the last slice of each interval of the copy
    // while the bytes move.
    int intervals = 0;
    cloneLocator->sleepAnswer = [&](long ms) {
      const int64_t ran = cloneLocator->clockMs + ms - cloneLocator->ferryStartMs;
      if (cloneLocator->ferryStarts == 0 || ms != kWatchSliceMs || ran % 5000 != 0) return ms;
      if (++intervals <= c.movingIntervals) tgtVols[0]->usedKB += 100;
      if (intervals == c.exitAfter) plan.process->pollsUntilExit = 0;
      return ms;
    };
    if (*c.box != '\0') ui.Expect(c.box);
    EXPECT_EQ(Run(), c.ok);
    cloneLocator->sleepAnswer = nullptr;
    EXPECT_EQ(probes, c.probes);
    EXPECT_EQ(ui.boxes.size(), *c.box != '\0' ? 1u : 0u);
    const bool saidSilent = std::any_of(wait.descriptions.begin(), wait.descriptions.end(), [](const std::string &d) {
      return d.find(" has not answered for ") != std::string::npos;
    });
    EXPECT_EQ(saidSilent, c.saidSilent);
    if (c.ok) {
      EXPECT_EQ(s.srcDisk, src);
      EXPECT_NE(Log().find("Volume copy completed."), std::string::npos);
    } else {
      EXPECT_NE(ui.boxes[0].text.find("The source computer stopped answering: disk /dev/sda of the source computer "
                                      "at 10.0.0.7:7000 can no longer be read."),
                std::string::npos)
          << ui.boxes[0].text;
      EXPECT_EQ(s.srcDisk, nullptr);
    }
  }
  SetSourceProbe([this](const std::string &, long) { return !src->unreadable; });
}

// Stopping the copy while the source does not answer: the source's disk is
// let go first (its helper ends, and with it every read waiting on the
// source, where ferry may be held beyond any signal), then ferry is killed.
// A ferry that still does not end is left to end on its own after a
// bounded wait, which the run log says, and the run goes on to its box. A
// source that answers keeps its disk for Next.
TEST_F(CloneTest, ASilentSourceIsLetGoBeforeFerryIsStopped) {
  ASSERT_TRUE(plat::RegSetDword(plat::RegRoot::LocalMachine, kSettingsKey, "SourceAnswerLimitSeconds", 10));
  struct Case {
    const char *name;
    bool cancel;       // Cancel at the first interval, else the limit
    bool answers;      // the source computer answers the probe
    bool outlivesKill;  // ferry does not end when killed
    const char *box;
    std::vector<std::string> order;
  };
  const std::vector<std::string> sourceFirst = {"source let go", "ferry killed"};
  const Case cases[] = {
      {"at the limit", false, false, false, "Volume 1 was not copied completely.", sourceFirst},
      {"at the limit, ferry held", false, false, true, "Volume 1 was not copied completely.", sourceFirst},
      {"cancelled while silent", true, false, false, "File copy operation was cancelled by user", sourceFirst},
      {"cancelled while silent, ferry held", true, false, true, "File copy operation was cancelled by user",
       sourceFirst},
      {"cancelled while it answers", true, true, false, "File copy operation was cancelled by user",
       {"ferry killed"}},
  };
  const std::string heldLine = "ferry did not end within 10 s of being stopped; it is left to end on its own";
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    OneRemoteVolume();
    auto mounted = std::make_shared<rvxtest::FakeMountedDisk>(src);
    s.srcDisk = mounted;
    std::vector<std::string> order;
    mounted->onClose = [&] { order.push_back("source let go"); };
    FerryPlan plan{Summary(0)};
    plan.process->pollsUntilExit = -1;
    plan.process->outlivesKill = c.outlivesKill;
    int64_t killedAtMs = -1;
    plan.process->onKill = [&] {
      order.push_back("ferry killed");
      killedAtMs = cloneLocator->clockMs;
    };
    cloneLocator->ferries = {plan};
    SetSourceProbe([&](const std::string &, long) { return c.answers; });
    ui.onPump = [&] {
      if (c.cancel && !wait.descriptions.empty() && wait.descriptions.back().rfind("Copying", 0) == 0) {
        wait.cancelled = true;
      }
    };
    ui.Expect(c.box);
    EXPECT_FALSE(Run());
    ui.onPump = nullptr;
    EXPECT_EQ(order, c.order);
    ASSERT_EQ(ui.boxes.size(), 1u);
    EXPECT_NE(ui.boxes[0].text.find(c.box), std::string::npos) << ui.boxes[0].text;
    EXPECT_EQ(s.srcDisk == nullptr, !c.answers) << "a source that does not answer is let go";
    EXPECT_EQ(mounted->closes, c.answers ? 0 : 1);
    EXPECT_EQ(Log().find(heldLine) != std::string::npos, c.outlivesKill) << Log();
    if (c.outlivesKill) {
      // The wait for it has its bound; then each of the two volumes waits
      // its second before it is dismounted.
      EXPECT_EQ(cloneLocator->clockMs - killedAtMs, 10000 + 2 * 1000);
    }
  }
  SetSourceProbe([this](const std::string &, long) { return !src->unreadable; });
}

TEST_F(CloneTest, FerryCommandLines) {
  struct Case {
    bool file, fast, swap, temp;
    const char *vmdk;
    const char *tail;  // after the log path
  } cases[] = {
      {true, true, true, true, "/vm/a.vmdk", " -m \"/vm\" -d -j -t \"/m/0.1/\" \"/m/2.1/\""},
      {false, true, false, false, "", " -d \"/m/0.1/\" \"/m/2.1/\""},
      {false, false, true, false, "", " -j \"/m/0.1/\" \"/m/2.1/\""},
      {true, true, false, true, "/a.vmdk", " -m \"/\" -d -t \"/m/0.1/\" \"/m/2.1/\""},
      {true, false, false, false, "/vm/b.vmdk", " -m \"/vm\" -d \"/m/0.1/\" \"/m/2.1/\""},
  };
  for (const auto &c : cases) {
    CloneOptions o;
    o.targetIsFile = c.file;
    o.fastRawDisk = c.fast;
    o.skipSwapFiles = c.swap;
    o.skipTempFiles = c.temp;
    EXPECT_EQ(FerryCommandLine("/t/v.log", c.vmdk, o, "/m/0.1", "/m/2.1"),
              std::string("ferry.exe -x -n 4 -l \"/t/v.log\"") + c.tail);
  }
  // Names with quotes, blanks and trailing backslashes reach ferry whole.
  const std::string odd = "/t/x\" -r \\\"y\\";
  const auto args = engine::Core_SplitCommandLine(FerryCommandLine(odd, "/v m/\"a\\.vmdk", CloneOptions{}, "/m/a b", "/m/c\\"));
  EXPECT_EQ(args, (std::vector<std::string>{"ferry.exe", "-x", "-n", "4", "-l", odd, "-m", "/v m", "-d", "-j", "-t",
                                            "/m/a b/", "/m/c\\/"}));
}

TEST_F(CloneTest, CopyTotalsLessSkippedSwapFiles) {
  const std::string mnt = Dir() + "/src";
  mkdir(mnt.c_str(), 0700);
  auto sparse = [&](const char *name, off_t size) {
    int fd = open((mnt + name).c_str(), O_CREAT | O_WRONLY | O_TRUNC, 0600);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(ftruncate(fd, size), 0);
    close(fd);
  };
  sparse("/pagefile.sys", 2LL << 30);
  EXPECT_EQ(CopyTotalKB(3000000, mnt, true), 3000001 - 2097152);
  EXPECT_EQ(CopyTotalKB(3000000, mnt, false), 3000001);
  EXPECT_EQ(CopyTotalKB(1000, mnt, true), 1);  // never below 1
  sparse("/hiberfil.sys", 1536);                // 1.5 KB rounds to 2
  EXPECT_EQ(CopyTotalKB(3000000, mnt, true), 3000001 - 2097152 - 2);
}

TEST_F(CloneTest, RateRingAndProgressText) {
  CopyRate rate;
  EXPECT_EQ(rate.Add(0), 1);        // never below 1 KB/sec
  EXPECT_EQ(rate.Add(1000), 100);   // (0 + 1000) / 2 / 5
  for (int i = 0; i < 10; ++i) rate.Add(1000);
  EXPECT_EQ(rate.Add(1000), 200);   // twelve intervals: the zero has left the ring
  EXPECT_EQ(rate.Add(13), 184);     // (11 * 1000 + 13) / 12 / 5 = 183.55
  EXPECT_EQ(CopyProgressText("Copying files from volume 1 (FileSystem=NTFS)", 5 * 1024 + 1, 1536, 200, 65, 3725),
            "Copying files from volume 1 (FileSystem=NTFS)\r\nMB Copied=5 Remaining=2 Rate=200 KB/sec\r\n"
            "Time Elapsed=00:01:05 Remaining=01:02:05");
}

TEST_F(CloneTest, ProgressIntervalsEndOnExactSleeps) {
  Volumes({{1, 1, "NTFS", "SYSTEM"}});
  FerryPlan plan{Summary(0)};
  plan.process->exitWhen = cloneLocator->EndsAfter(15000);  // three intervals
  cloneLocator->ferries = {plan};
  std::vector<long> asked;
  // The target grows by 1024 KB in each interval of the copy, and once
  // before it starts.
  cloneLocator->sleepAnswer = [&](long ms) {
    // What the copy's watch asks for, while ferry runs.
    if (cloneLocator->ferryStarts == 1 && cloneLocator->clockMs - cloneLocator->ferryStartMs < 15000) {
      asked.push_back(ms);
    }
    if (ms == kWatchSliceMs && (cloneLocator->clockMs + ms - cloneLocator->ferryStartMs) % 5000 == 0) {
      tgtVols[0]->usedKB += 1024;
    }
    return ms;  // exactly what was asked
  };
  ui.onPump = [&] {
    if (cloneLocator->ferryStarts == 0 && !wait.descriptions.empty() &&
        wait.descriptions.back().rfind("Copying", 0) == 0) {
      tgtVols[0]->usedKB += 1024;
    }
  };
  ASSERT_TRUE(Run());
  EXPECT_EQ(std::count(asked.begin(), asked.end(), 0L), 0);
  // Three intervals of whole slices, the window's events between them.
  EXPECT_EQ(asked, std::vector<long>(3 * 5000 / kWatchSliceMs, kWatchSliceMs));
  std::vector<std::string> progress;
  for (const auto &d : wait.descriptions) {
    if (d.find("Time Elapsed=") != std::string::npos) progress.push_back(d);
  }
  ASSERT_EQ(progress.size(), 3u);
  EXPECT_NE(progress[0].find("Time Elapsed=00:00:05"), std::string::npos);
  EXPECT_NE(progress[2].find("Time Elapsed=00:00:15"), std::string::npos);
  // Three deltas of 1024 KB: 205 KB/sec, 6045 KB to go.
  EXPECT_NE(progress[2].find("MB Copied=3 Remaining=6 Rate=205 KB/sec\r\nTime Elapsed=00:00:15 Remaining=00:00:29"),
            std::string::npos)
      << progress[2];
  EXPECT_EQ(std::vector<std::string>(wait.bar.begin(), wait.bar.begin() + 5),
            (std::vector<std::string>{"min 0", "max 10241", "min 1124", "value 1124", "shown"}));
  EXPECT_EQ(wait.bar.back(), "hidden");
  EXPECT_NE(Log().find("Volume copy completed. MB Copied=3 Elapsed=00:00:15 Avg Throughput=205 KB/sec"),
            std::string::npos);
}

TEST_F(CloneTest, SkippedVolumesAndUnmatchedPartitions) {
  // Index 0, not marked for copying, not FAT or NTFS, and (positions not
  // dense) a partition the source has no volume for.
  Volumes({{1, 1, "NTFS", "SYSTEM"}, {2, 2, "NTFS", "X", false}, {3, 3, "RAW", "Y"}, {6, 6, "NTFS", "Z"},
           {7, 7, "FAT", "LOST", false}},
          {7});
  srcVols[3]->index = 0;
  ASSERT_TRUE(Run());
  EXPECT_EQ(FerryStarts(), 1u);
  ASSERT_EQ(s.tgtVolumes.size(), 8u);
  EXPECT_EQ(s.tgtVolumes[7], tgtVols[4]);
  for (size_t i = 1; i < srcVols.size(); ++i) EXPECT_TRUE(srcVols[i]->calls.empty()) << i;
  const std::string log = Log();
  for (const char *line : {"Skipping volume 2 (copyContents not set)", "Skipping volume 6 (partListIdx not set!)",
                           "Skipping volume 7 (no source volume)"}) {
    EXPECT_NE(log.find(line), std::string::npos) << line;
  }
}

TEST_F(CloneTest, UnmatchedPartitionMarkedForCopyIsAMismatch) {
  Volumes({{1, 1, "NTFS", "SYSTEM"}, {4, 4, "NTFS", "LOST"}}, {4});
  ui.Expect("Volume mismatch b/w source and destination (4)");
  EXPECT_FALSE(Run());
  EXPECT_TRUE(Released(*srcVols[0], true));
  EXPECT_TRUE(Released(*tgtVols[0], true));
}

TEST_F(CloneTest, FailuresReleaseBothVolumes) {
  struct Case {
    const char *what, *box;
  } cases[] = {
      {"exit 112", "File copy failed because of insufficient disk space."},
      {"exit 5", "File copy command failed."},
      {"format fails", "Format operation failed on volume SYSTEM (File System: NTFS)"},
      {"ferry cannot start", "An exception was raised during cloning:\r\nno ferry here"},
      {"cancel", "File copy operation was cancelled by user"},
  };
  for (const auto &c : cases) {
    const std::string what = c.what;
    srcVols.clear();
    tgtVols.clear();
    cloneLocator->ferryStartError.clear();
    Volumes({{1, 1, "NTFS", "SYSTEM"}});
    s.hostBootDisk = 0;  // the source is the host's own disk: never dismounted
    FerryPlan plan{Summary(0)};
    if (what == "exit 112") plan.process->exitCode = 112;
    if (what == "exit 5") plan.process->exitCode = 5;
    if (what == "format fails") {
      auto f = std::make_shared<FakeProcess>();
      f->exitCode = 4;
      cloneLocator->formats = {f};
    }
    if (what == "ferry cannot start") cloneLocator->ferryStartError = "no ferry here";
    if (what == "cancel") {
      plan.process->pollsUntilExit = -1;
      ui.onPump = [&] {
        if (!wait.descriptions.empty() && wait.descriptions.back().rfind("Copying", 0) == 0) wait.cancelled = true;
      };
    }
    cloneLocator->ferries = {plan};
    ui.Expect(c.box);
    wait.unloads = 0;
    wait.descriptions.clear();
    EXPECT_FALSE(Run()) << what;
    ui.onPump = nullptr;
    wait.cancelled = false;
    EXPECT_EQ(wait.unloads, 1) << what;
    EXPECT_TRUE(Released(*srcVols[0], false)) << what;
    EXPECT_TRUE(Released(*tgtVols[0], true)) << what;
    if (what == "cancel") {
      EXPECT_TRUE(plan.process->killed);
      EXPECT_EQ(plan.process->killCode, 1);
    }
    EXPECT_NE(Log().find(std::string(c.box) + " (Reply=1)"), std::string::npos) << what;
  }
}

TEST_F(CloneTest, DiskStepFailures) {
  for (const char *step : {"InitializeMbr", "ResetLayout", "ApplyLayout"}) {
    Volumes({{1, 1, "NTFS", "SYSTEM"}});
    tgt->failStep = step;
    tgt->steps.clear();
    const std::string text = std::string(step) == "InitializeMbr" ? "Could not initialize MBR\r\ndevice not ready"
                             : std::string(step) == "ResetLayout"
                                 ? "Could not reset the disk's partition layout\r\ndevice not ready"
                                 : "Unable to partition the target disk:\r\ndevice not ready";
    ui.Expect(text);
    EXPECT_FALSE(Run()) << step;
    EXPECT_EQ(tgt->steps.back().rfind(step, 0), 0u);
    EXPECT_EQ(FerryStarts(), 0u);
  }
  // The source's own boot code when a clean one is not wanted; a physical
  // target is laid out with flag 0.
  tgt->failStep.clear();
  tgt->steps.clear();
  options.writeCleanMbr = false;
  options.targetIsFile = false;
  Volumes({{1, 1, "NTFS", "SYSTEM"}});
  ASSERT_TRUE(Run(""));
  EXPECT_EQ(tgt->steps, (std::vector<std::string>{"InitializeMbr(0)", "ResetLayout", "ApplyLayout(0)"}));
  EXPECT_EQ(std::count(cloneLocator->ferryArgs.begin(), cloneLocator->ferryArgs.end(), "-m"), 0);
  EXPECT_EQ(std::count(cloneLocator->ferryArgs.begin(), cloneLocator->ferryArgs.end(), "-d"), 1);
}

TEST_F(CloneTest, HostDiskRefusedBeforeAnythingIsWritten) {
  Volumes({{1, 1, "NTFS", "SYSTEM"}});
  SetCloneTargetCheck(nullptr);  // the built-in check
  s.hostBootDisk = 2;            // the target is the host's boot disk
  ui.Expect("The target disk cannot be written:\r\nThe target disk is this computer's boot disk.");
  EXPECT_FALSE(Run());
  EXPECT_TRUE(tgt->steps.empty());
  SetCloneTargetCheck([](const WizardState &, engine::IKseDisk2 &) { return std::string("it holds /home"); });
  s.hostBootDisk = -1;
  ui.Expect("it holds /home");
  EXPECT_FALSE(Run());
  EXPECT_TRUE(tgt->steps.empty());
}

// A disk the host has a file system of mounted is refused by the run as by
// page 6, should the run be reached with it: the image behind the drive
// table's disk 2, mounted through its loop device.
TEST_F(CloneTest, DiskWithAMountedHostFileSystemRefusedBeforeAnythingIsWritten) {
  const std::string image = Dir() + "/busy.img";
  {
    std::ofstream out(image, std::ios::binary);
  }
  ASSERT_EQ(truncate(image.c_str(), 8 << 20), 0);
  ASSERT_EQ(rvxtest::RunCommand({"mkfs.ext2", "-q", "-F", image}).exitCode, 0);
  rvxtest::LoopDevice loop(image);
  if (!rvxtest::RequireLoopDevice(loop)) GTEST_SKIP() << loop.why();
  const std::string folder = Dir() + "/mnt";
  ASSERT_EQ(mkdir(folder.c_str(), 0700), 0);
  rvxtest::ScopedEnv drive("RVX_PHYSICAL_DRIVE_2", image.c_str());  // tgt->devNum
  SetCloneTargetCheck(nullptr);  // the built-in check
  Volumes({{1, 1, "NTFS", "SYSTEM"}});
  EXPECT_EQ(CloneTargetRefusal(s, *tgt), "") << "not mounted: a target like any other";
  ASSERT_EQ(rvxtest::RunCommand({"mount", "-t", "ext2", "-o", "ro", loop.device(), folder}).exitCode, 0);
  ui.Expect("The target disk cannot be written:\r\nThe target disk is in use by this computer: "
            "one of its file systems is mounted on this computer.");
  EXPECT_FALSE(Run());
  EXPECT_TRUE(tgt->steps.empty());
  EXPECT_EQ(rvxtest::RunCommand({"umount", folder}).exitCode, 0);
}

TEST_F(CloneTest, PartitionNumberWarningAndMissingLog) {
  Volumes({{1, 1, "NTFS", "SYSTEM"}});
  tgtVols[0]->partitionNumber = 2;
  layout.Entries()[0].SetPartitionNumber(2);
  ui.Expect("Warning: the partition number of the volume at position 1\r\nis different in the source (1) and "
            "target (2) disks.");
  ASSERT_TRUE(Run());
  EXPECT_NE(ui.boxes[0].text.find("from 1 to 2 in the target boot.ini file"), std::string::npos);
  EXPECT_EQ(ui.boxes[0].style, kMbInformation);
  // A run folder that cannot hold the log: said once, and the run goes on.
  s.sessionDir = Dir() + "/missing";
  Volumes({{1, 1, "NTFS", "SYSTEM"}});
  ui.Expect("Unable to create log file: \r\n" + Dir() + "/missing/cloning.log");
  EXPECT_TRUE(Run());
  EXPECT_EQ(wait.unloads, 1);
}

}  // namespace
