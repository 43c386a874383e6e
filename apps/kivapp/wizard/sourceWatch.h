// The watch over every step that reads the source computer. The window's
// thread never waits on the source: a step that reads it runs beside the
// window's thread (or is a program, as the copy is), and the window's
// thread watches it. At every interval in which the step shows no progress
// of its own the source computer is asked whether it answers (the question
// too runs beside the window's thread); while it does not, the wait window
// says so with the time left; after "SourceAnswerLimitSeconds" of silence,
// or on Cancel while it is silent, the source's disk is let go, which ends
// every read still waiting on it, and the step is waited for within a
// bound.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <string>

#include "apps/kivapp/kivUtils/kivUtils.h"
#include "apps/kivapp/wizard/wizardState.h"

namespace kiv {

// Whether the source computer at host:port answers now; bounded in time,
// never throws. The engine's probe (a disk-list request) by default; a
// probe set with SetSourceProbe (tests) takes its place.
using SourceProbe = std::function<bool(const std::string &host, long port)>;
void SetSourceProbe(SourceProbe probe);  // empty: the engine's

// The watch's clock, in milliseconds: the source's silence is counted by
// it, from the last moment the source answered or the step moved, the
// questions' own time included. The steady clock by default; a clock set
// with SetWatchClock (tests) takes its place.
using WatchClock = std::function<int64_t()>;
void SetWatchClock(WatchClock clock);  // empty: the steady clock

// How long a step waits for a source computer that stopped answering
// before it ends ("SourceAnswerLimitSeconds", 5 minutes).
long SourceAnswerLimitSeconds();

// What the copy's words on a silent source say goes on when it answers,
// and when the run ends without an answer.
inline constexpr const char *kCopyGoesOn = "The copy goes on when it answers again; Cancel stops the run.";
inline constexpr const char *kCopyEndsIn = "Without an answer the run ends in ";

// The wait window's text while the source computer does not answer: the
// step's message, the computer's address, how long it has been silent,
// what goes on when it answers and what Cancel stops, and when the step
// ends without an answer.
std::string SourceSilentText(const std::string &message, const std::string &address, long silentSeconds,
                             long limitSeconds);
std::string SourceSilentText(const std::string &message, const std::string &address, long silentSeconds,
                             long limitSeconds, const std::string &goesOn, const std::string &endsIn);

// The failure of a step whose source stopped answering: which disk of which
// computer (diskName as the mount service opened it), what failed
// (consequence, one or more lines ending in CR LF; may be empty), and how
// to go on.
std::string SourceLostText(const std::string &diskName, const std::string &consequence);

// The wait window's word while a run lets go of its disks.
inline constexpr const char *kReleasingDisksText = "Releasing the disks of this run ...";

// A disk of the run let go: its volumes, and the disk itself, whose mount
// (and the helper process serving it) comes off.
void ReleaseRunDisk(std::shared_ptr<engine::IKseDisk2> &disk, VolumeArray &volumes);

// The watch's interval, after which a step that did not move has its
// source asked, and the longest the window's thread goes without
// processing its events while it watches.
inline constexpr long kWatchIntervalMs = 5000;
inline constexpr long kWatchSliceMs = kEventSliceMs;

// How a watched step ended.
enum class WatchEnd { kDone, kCancelled, kSourceLost };

class SourceWatch {
 public:
  // A step the window's thread watches: a program (the copy) or a thread.
  struct Step {
    std::function<bool()> ended;
    // Waits for the step at most ms; the milliseconds waited, at least 1.
    std::function<long(long ms)> wait;
    // At an interval's start, and at its end after waitedMs: whether the
    // step moved, and its text for the wait window.
    std::function<void()> intervalStart;
    std::function<bool(long waitedMs, std::string &text)> interval;
    // What the step does, which the words on a silent source follow.
    std::function<std::string()> message;
    // Ends the step (Cancel, the limit), after the source's disk was let
    // go where it does not answer.
    std::function<void()> stop;
    // Cancel while the source answers: the step hears it and ends on its
    // own (a thread), else it is stopped at once (a program).
    bool endsOnItsOwn = false;
  };

  // diskName: the source's disk as the mount service opened it
  // ("<device>@host:port"); a disk named otherwise has no computer to ask
  // and is never taken for silent. wait (optional) is the window the
  // watch speaks through.
  SourceWatch(std::string diskName, WaitWindow *wait);
  ~SourceWatch();
  SourceWatch(const SourceWatch &) = delete;
  SourceWatch &operator=(const SourceWatch &) = delete;

  // The one loop: runs until the step ends, Cancel is pressed or the
  // source is silent for the limit. The window's events are processed at
  // least every fifth of a second throughout. While the source is silent
  // an interval ends no later than the limit, so that the step ends at the
  // limit plus at most one question, however long each question waits.
  WatchEnd Watch(const Step &step);

  // Runs work on a thread beside the window's thread and watches it. Its
  // message boxes are shown by the window's thread (once the source was let
  // go they are answered unseen: their failure is the source's); its wait
  // window (the one given to work) forwards to the watch's. An exception of
  // work reaches the caller when the step was not cut short.
  WatchEnd Beside(const std::string &description, const std::function<void(WaitWindow &wait)> &work);

  // Whether the source computer answers now, asked beside the window's
  // thread (its events processed meanwhile); true for a disk that has no
  // computer to ask.
  bool SourceAnswers();

  // How the source's disk is let go; by default (also after an empty
  // one) every disk the mount service opened by the watch's name has its
  // helper ended, which is safe while a step still works on it.
  void SetLetGo(std::function<void()> letGo);
  // The words on a silent source of what goes on when it answers, and of
  // when the step ends without an answer.
  void SetWords(std::string goesOn, std::string endsIn) {
    goesOn_ = std::move(goesOn);
    endsIn_ = std::move(endsIn);
  }
  // How many boxes of steps beside were shown so far.
  size_t BoxesShown() const { return boxesShown_; }
  // Whether the source's disk was let go.
  bool SourceLetGo() const { return sourceLetGo_.load(); }
  // The run log that hears of a step that outlives the bound.
  void SetLog(RunLog *log) { log_ = log; }
  const std::string &Address() const { return address_; }

  // The wait window's text of a silent step other than the copy.
  static constexpr const char *kStepGoesOn = "The wizard goes on when it answers again; Cancel stops waiting.";
  static constexpr const char *kStepEndsIn = "Without an answer the wizard stops waiting in ";

 private:
  class BesideUi;
  class BesideWait;
  struct Request;

  bool CancelPressed();
  void Say(const std::string &text);
  void LetGo();
  // Boxes and wait-window calls of the thread beside, on the window's thread.
  void Serve();
  void Post(std::function<void()> call);
  int AskWindow(const std::string &text, int style, const std::string &title);
  long WaitForWorker(long ms);
  bool AwaitWorker(long boundMs);

  std::string diskName_;
  std::string address_, host_;
  long port_ = 0;
  WaitWindow *wait_;
  RunLog *log_ = nullptr;
  std::function<void()> letGo_;
  std::atomic<bool> sourceLetGo_{false};
  std::atomic<bool> cancelled_{false};
  bool waitLoaded_ = true;
  bool silentSaid_ = false;
  size_t boxesShown_ = 0;
  std::string goesOn_, endsIn_;

  // Shared with the thread beside.
  std::mutex mutex_;
  std::condition_variable changed_;
  std::deque<std::function<void()>> calls_;
  std::deque<std::shared_ptr<Request>> boxes_;
  bool workerDone_ = true;
  std::string stepText_;
};

// A page's step that reads the source computer's disk diskName, run beside
// the window's thread under the page's wait window (opened with openWait;
// Cancel is on) and watched. True when it ran to its end. Otherwise the
// person has been told (a source that stopped answering, with
// consequence, which ends in CR LF; or Cancel), and a source that did not
// answer has had its disk let go: s.srcDisk and its volumes are gone.
bool PageReadsSource(WizardState &s, const std::string &diskName, const std::function<WaitWindow *()> &openWait,
                     const std::string &description, const std::string &consequence,
                     const std::function<void(WaitWindow &wait)> &work);

}  // namespace kiv
