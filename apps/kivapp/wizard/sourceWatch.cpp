#include "apps/kivapp/wizard/sourceWatch.h"

#include <algorithm>
#include <chrono>
#include <exception>
#include <future>
#include <thread>

#include "apps/kivapp/wizard/clone.h"
#include "apps/kivapp/wizard/formatVolume.h"
#include "lib/cred/diskName.h"
#include "platform/engine/core/remoteComputer.h"
#include "platform/mount/mount.h"

namespace kiv {
namespace {

SourceProbe gSourceProbe;
WatchClock gWatchClock;

int64_t WatchNow() {
  if (gWatchClock) return gWatchClock();
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

// How long the probe waits for the source computer's answer.
constexpr int kSourceProbeTimeoutMs = 3000;

// The reply a box gets that nobody was shown: the choice that goes no
// further (Cancel, No, Abort), else OK.
int UnseenReply(int style) {
  switch (style & 7) {
    case kMbOkCancel:
    case kMbYesNoCancel:
    case 5:  // retry, cancel
      return kReplyCancel;
    case kMbYesNo:
      return kReplyNo;
    case 2:  // abort, retry, ignore
      return kReplyAbort;
    default:
      return kReplyOk;
  }
}

}  // namespace

void SetSourceProbe(SourceProbe probe) { gSourceProbe = std::move(probe); }

void SetWatchClock(WatchClock clock) { gWatchClock = std::move(clock); }

long SourceAnswerLimitSeconds() { return SettingLong("SourceAnswerLimitSeconds", 300); }

std::string SourceSilentText(const std::string &message, const std::string &address, long silentSeconds,
                             long limitSeconds) {
  return SourceSilentText(message, address, silentSeconds, limitSeconds, kCopyGoesOn, kCopyEndsIn);
}

std::string SourceSilentText(const std::string &message, const std::string &address, long silentSeconds,
                             long limitSeconds, const std::string &goesOn, const std::string &endsIn) {
  return message + "\r\nThe source computer " + address + " has not answered for " + FormatDuration(silentSeconds) +
         ".\r\n" + goesOn + "\r\n" + endsIn + FormatDuration(std::max(0L, limitSeconds - silentSeconds)) + ".";
}

std::string SourceLostText(const std::string &diskName, const std::string &consequence) {
  std::string disk = "the source disk";
  DiskNameParts parts;
  if (DiskName_Split(diskName, &parts) != DiskNameSplit::kNoAt && !parts.device.empty()) {
    disk = "disk " + std::string(parts.device) + " of the source computer at " + std::string(parts.address);
  } else if (!diskName.empty()) {
    disk = "disk " + diskName;
  }
  return "The source computer stopped answering: " + disk + " can no longer be read.\r\n" + consequence +
         "Make sure the source computer is running and reachable, then go back\r\n"
         "to the Source Disks page to choose its disk again.";
}

void ReleaseRunDisk(std::shared_ptr<engine::IKseDisk2> &disk, VolumeArray &volumes) {
  volumes.clear();
  try {
    if (auto mounted = std::dynamic_pointer_cast<mount::IKelvoyMountedDisk>(disk)) mounted->Close();
  } catch (const std::exception &) {
    // Dropping the last reference closes the disk as well; the step's
    // outcome is decided already.
  }
  disk.reset();
}

// A box of the thread beside, answered on the window's thread.
struct SourceWatch::Request {
  std::string text, title;
  int style = 0;
  std::promise<int> reply;
};

// The thread beside's window system: its boxes go to the window's thread,
// it pumps no events (the window's thread does).
class SourceWatch::BesideUi : public Ui {
 public:
  explicit BesideUi(SourceWatch &watch) : watch_(watch) {}
  int MsgBox(const std::string &text, int style, const std::string &title) override {
    return watch_.AskWindow(text, style, title);
  }
  void DoEvents() override {}

 private:
  SourceWatch &watch_;
};

// The thread beside's wait window: its calls are carried out by the
// window's thread; Cancel is the one the watch saw.
class SourceWatch::BesideWait : public CloneWaitWindow {
 public:
  explicit BesideWait(SourceWatch &watch) : watch_(watch) {}
  void Unload() override {
    watch_.Post([w = &watch_] {
      if (w->wait_ && w->waitLoaded_) w->wait_->Unload();
      w->waitLoaded_ = false;
    });
  }
  bool Cancelled() override { return watch_.cancelled_.load(); }
  void SetDescription(const std::string &text) override {
    {
      std::lock_guard lock(watch_.mutex_);
      watch_.stepText_ = text;
    }
    // A silent source keeps its word; the step's text comes back with it.
    watch_.Post([w = &watch_, text] {
      if (!w->silentSaid_) w->Say(text);
    });
  }
  void SetWindowCaption(const std::string &text) override {
    Forward([text](WaitWindow &w) { w.SetWindowCaption(text); });
  }
  void SetCancelEnabled(bool) override {
    // Cancel stays: the watch answers it at any time.
  }
  void SetProgressMin(int64_t v) override { Forward([v](WaitWindow &w) { w.SetProgressMin(v); }); }
  void SetProgressMax(int64_t v) override { Forward([v](WaitWindow &w) { w.SetProgressMax(v); }); }
  void SetProgressValue(int64_t v) override {
    value_ = v;
    Forward([v](WaitWindow &w) { w.SetProgressValue(v); });
  }
  int64_t ProgressValue() override { return value_; }
  void SetProgressVisible(bool visible) override {
    Forward([visible](WaitWindow &w) { w.SetProgressVisible(visible); });
  }

 private:
  void Forward(std::function<void(WaitWindow &)> call) {
    watch_.Post([w = &watch_, call = std::move(call)] {
      if (w->wait_ && w->waitLoaded_) call(*w->wait_);
    });
  }
  SourceWatch &watch_;
  int64_t value_ = 0;
};

SourceWatch::SourceWatch(std::string diskName, WaitWindow *wait)
    : diskName_(std::move(diskName)),
      wait_(wait),
      goesOn_(kStepGoesOn),
      endsIn_(kStepEndsIn) {
  DiskNameParts parts;
  uint32_t number = 0;
  if (DiskName_Split(diskName_, &parts) == DiskNameSplit::kOk && !parts.host.empty() && !parts.hasCredentials &&
      DiskName_ParsePort(parts.port, &number)) {
    address_ = std::string(parts.address);
    host_ = std::string(parts.host);
    port_ = number;
  }
  SetLetGo(nullptr);
}

void SourceWatch::SetLetGo(std::function<void()> letGo) {
  letGo_ = letGo ? std::move(letGo) : [name = diskName_] { mount::Mount_AbandonDisk(name); };
}

SourceWatch::~SourceWatch() = default;

bool SourceWatch::CancelPressed() {
  if (!cancelled_.load() && wait_ && waitLoaded_ && wait_->Cancelled()) cancelled_.store(true);
  return cancelled_.load();
}

void SourceWatch::Say(const std::string &text) {
  if (wait_ && waitLoaded_) wait_->SetDescription(text);
}

void SourceWatch::LetGo() {
  Say(kReleasingDisksText);
  DoEvents();
  sourceLetGo_.store(true);
  if (letGo_) letGo_();
  Serve();  // boxes already asked for are answered unseen now
}

bool SourceWatch::SourceAnswers() {
  if (address_.empty()) return true;
  auto answer = std::async(std::launch::async, [probe = gSourceProbe, host = host_, port = port_] {
    return probe ? probe(host, port) : engine::Core_SourceAnswers(host, port, kSourceProbeTimeoutMs);
  });
  while (answer.wait_for(std::chrono::milliseconds(20)) != std::future_status::ready) {
    Serve();
    DoEvents();
  }
  return answer.get();
}

void SourceWatch::Post(std::function<void()> call) {
  {
    std::lock_guard lock(mutex_);
    calls_.push_back(std::move(call));
  }
  changed_.notify_all();
}

int SourceWatch::AskWindow(const std::string &text, int style, const std::string &title) {
  if (sourceLetGo_.load()) return UnseenReply(style);
  auto request = std::make_shared<Request>();
  request->text = text;
  request->title = title;
  request->style = style;
  std::future<int> reply = request->reply.get_future();
  {
    std::lock_guard lock(mutex_);
    boxes_.push_back(request);
  }
  changed_.notify_all();
  return reply.get();
}

void SourceWatch::Serve() {
  for (;;) {
    std::function<void()> call;
    std::shared_ptr<Request> box;
    {
      std::lock_guard lock(mutex_);
      // The wait window's calls first: what the step said before it asked.
      if (!calls_.empty()) {
        call = std::move(calls_.front());
        calls_.pop_front();
      } else if (!boxes_.empty()) {
        box = std::move(boxes_.front());
        boxes_.pop_front();
      } else {
        return;
      }
    }
    if (call) {
      call();
    } else if (sourceLetGo_.load()) {
      box->reply.set_value(UnseenReply(box->style));
    } else {
      ++boxesShown_;
      box->reply.set_value(MsgBox(box->text, box->style, box->title));
    }
  }
}

long SourceWatch::WaitForWorker(long ms) {
  const auto start = std::chrono::steady_clock::now();
  {
    std::unique_lock lock(mutex_);
    changed_.wait_for(lock, std::chrono::milliseconds(std::clamp(ms, 1L, kWatchSliceMs)),
                      [&] { return workerDone_ || !calls_.empty() || !boxes_.empty(); });
  }
  Serve();
  const auto took = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start);
  return std::max<long>(1, static_cast<long>(took.count()));
}

bool SourceWatch::AwaitWorker(long boundMs) {
  long waited = 0;
  for (;;) {
    {
      std::lock_guard lock(mutex_);
      if (workerDone_) return true;
    }
    if (boundMs >= 0 && waited >= boundMs) return false;
    waited += WaitForWorker(kWatchSliceMs);
    DoEvents();
  }
}

WatchEnd SourceWatch::Watch(const Step &step) {
  const int64_t limitMs = static_cast<int64_t>(SourceAnswerLimitSeconds()) * 1000;
  // The last moment the source was known to answer or the step was seen
  // to move; the silence is counted from it by the clock, so a question
  // that waits out its bound on a source that hangs counts as well.
  int64_t aliveAt = WatchNow();
  bool silent = false;
  bool cancelHeard = false;  // by a step that ends on its own
  while (!step.ended()) {
    if (step.intervalStart) step.intervalStart();
    // A silent source is asked again when the limit is due, not up to an
    // interval after it.
    long remaining = kWatchIntervalMs;
    if (silent) remaining = static_cast<long>(std::clamp<int64_t>(aliveAt + limitMs - WatchNow(), 1, kWatchIntervalMs));
    long waited = 0;
    // The interval ends once the reported waits reach its length; a wait
    // that reports exactly what was asked must end it, not spin.
    while (remaining > 0 && !step.ended() && (cancelHeard || !CancelPressed())) {
      const long slept = std::max<long>(step.wait(std::min(remaining, kWatchSliceMs)), 1);
      remaining -= slept;
      waited += slept;
      DoEvents();
    }
    std::string text;
    const bool moved = step.interval ? step.interval(waited, text) : false;
    // A step that moved is reading the source, whatever a new connection
    // is told (the server may have no slot free for one).
    silent = !address_.empty() && !moved && !step.ended() && !SourceAnswers();
    const int64_t now = WatchNow();
    if (!silent) aliveAt = now;
    const int64_t silentMs = now - aliveAt;
    silentSaid_ = silent;
    Say(silent ? SourceSilentText(step.message ? step.message() : text, address_, static_cast<long>(silentMs / 1000),
                                  static_cast<long>(limitMs / 1000), goesOn_, endsIn_)
               : text);
    if (CancelPressed() && (!cancelHeard || silent)) {
      // A source that does not answer now cannot serve what follows: its
      // disk goes first, so that the step is not held by a read of it.
      const bool sourceGone = silent || !SourceAnswers();
      if (sourceGone) LetGo();
      if (sourceGone || !step.endsOnItsOwn) {
        if (step.stop) step.stop();
        return WatchEnd::kCancelled;
      }
      cancelHeard = true;
    }
    if (silent && silentMs >= limitMs) {
      LetGo();
      if (step.stop) step.stop();
      return WatchEnd::kSourceLost;
    }
    DoEvents();
  }
  return cancelHeard ? WatchEnd::kCancelled : WatchEnd::kDone;
}

WatchEnd SourceWatch::Beside(const std::string &description, const std::function<void(WaitWindow &wait)> &work) {
  {
    std::lock_guard lock(mutex_);
    stepText_ = description;
    workerDone_ = false;
  }
  Say(description);
  if (wait_ && waitLoaded_) wait_->SetCancelEnabled(true);
  DoEvents();
  std::exception_ptr error;
  BesideWait besideWait(*this);
  std::thread worker([&] {
    BesideUi ui(*this);
    SetThreadUi(&ui);
    try {
      work(besideWait);
    } catch (...) {
      error = std::current_exception();
    }
    SetThreadUi(nullptr);
    {
      std::lock_guard lock(mutex_);
      workerDone_ = true;
    }
    changed_.notify_all();
  });

  Step step;
  step.ended = [&] {
    std::lock_guard lock(mutex_);
    return workerDone_;
  };
  step.wait = [&](long ms) { return WaitForWorker(ms); };
  step.interval = [&](long, std::string &text) {
    std::lock_guard lock(mutex_);
    text = stepText_;
    return false;
  };
  step.stop = [&] {
    if (AwaitWorker(kStopWaitSeconds * 1000)) return;
    LogLine(log_, "A step that read the source computer did not end within " + std::to_string(kStopWaitSeconds) +
                      " s of its disk being let go; the wizard waits for it");
  };
  step.endsOnItsOwn = true;
  const WatchEnd end = Watch(step);
  // The thread works on the caller's objects: it is always waited for,
  // with the window kept alive.
  AwaitWorker(-1);
  worker.join();
  Serve();
  silentSaid_ = false;
  if (error && end == WatchEnd::kDone && !sourceLetGo_.load()) std::rethrow_exception(error);
  return end;
}

bool PageReadsSource(WizardState &s, const std::string &diskName, const std::function<WaitWindow *()> &openWait,
                     const std::string &description, const std::string &consequence,
                     const std::function<void(WaitWindow &wait)> &work) {
  WaitWindow *wait = openWait ? openWait() : nullptr;
  SourceWatch watch(diskName, wait);
  const WatchEnd end = watch.Beside(description, work);
  if (end == WatchEnd::kDone) return true;
  // Nothing more can be read from a source that did not answer: its disk
  // comes off with its mounts and helper, and the person chooses it again.
  if (watch.SourceLetGo()) {
    if (wait) wait->SetDescription(kReleasingDisksText);
    DoEvents();
    ReleaseRunDisk(s.srcDisk, s.srcVolumes);
  }
  if (end == WatchEnd::kSourceLost) {
    ReportAndLog(wait, nullptr, SourceLostText(diskName, consequence), kMbCritical, false);
  } else if (watch.SourceLetGo() || watch.BoxesShown() == 0) {
    ReportAndLog(wait, nullptr, "The operation was cancelled by user", kMbCritical, false);
  }
  return false;
}

}  // namespace kiv
