// What the tests of forms share: an offscreen application, message boxes
// and file dialogs answered from a script (a box the script does not
// expect fails the test), clicks and keys as the operator gives them, and
// window pictures under <build>/screenshots.
#pragma once

#include <deque>
#include <functional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "platform/forms/forms.h"
#include "test/support/testHooks.h"

namespace formstest {

// The answerers for one scope; the one replaced comes back at its end.
using ScopedMsgBoxAnswerer = rvxtest::ScopedSetting<forms::MsgBoxAnswerer, &forms::SetMsgBoxAnswererForTest>;
using ScopedFileDialogAnswerer =
    rvxtest::ScopedSetting<forms::FileDialogAnswerer, &forms::SetFileDialogAnswererForTest>;

// Makes the offscreen application once for the test program.
void EnsureApplication();
// Makes it on the X display DISPLAY names (a real window system), unless
// the program has made its application already; false then or when the
// display cannot be opened.
bool EnsureApplicationOnDisplay();

// One expected box: its prompt contains `contains`; the answer is `reply`
// (a reply code or forms::kPressEscape). With grabAs set the box is saved
// as <build>/screenshots/<grabAs>.png before it is answered.
struct ExpectedBox {
  std::string contains;
  int reply = forms::vbOK;
  std::string grabAs;
};

// Answers boxes from a script while it lives; every box it saw is kept.
// A box beyond the script fails the test (and is answered with Cancel
// where the box has one, else its first button); a script not used up by
// the end fails it too.
class ScriptedAnswers {
 public:
  ScriptedAnswers();
  explicit ScriptedAnswers(std::vector<ExpectedBox> script);
  ~ScriptedAnswers();
  ScriptedAnswers(const ScriptedAnswers &) = delete;
  ScriptedAnswers &operator=(const ScriptedAnswers &) = delete;

  void Expect(std::string contains, int reply, std::string grabAs = {});
  const std::vector<forms::MsgBoxCall> &Seen() const { return seen_; }

 private:
  int Answer(const forms::MsgBoxCall &call);
  std::deque<ExpectedBox> script_;
  std::vector<forms::MsgBoxCall> seen_;
  ScopedMsgBoxAnswerer answerer_;
};

// The operator's acts.
void Click(forms::Control &c);        // a mouse click in the control
void DoubleClickCell(forms::FlexGrid &g, long row, long col);
void ClickCell(forms::FlexGrid &g, long row, long col);
void TypeText(forms::Control &c, const std::string &text);
void PressKey(forms::Control &c, int qtKey);
void PressKeyOnForm(forms::Form &f, int qtKey, const std::string &text = {});
void TypeOnForm(forms::Form &f, const std::string &text);  // to the window itself
void PressCloseBox(forms::Form &f);   // the window system's close request
// Runs act once the form named formName is loaded and shown (from within
// whatever event loop is running then, a modal form's included). A form
// that does not show within timeoutMs fails the test.
void WhenShown(const std::string &formName, std::function<void(forms::Form &)> act,
               int timeoutMs = 5000);
// The loaded form of that name, nullptr when none.
forms::Form *FindLoadedForm(const std::string &formName);

// Processes events for about ms milliseconds (timers fire meanwhile).
void Wait(int ms);

// The texts of a form's shown controls (those in sight in its window)
// that do not fit where they are drawn, measured by their font: a frame's
// caption, a label's text, a button's or option's caption, a grid's
// header cell. Each as "control: \"text\" needs N px, has M px"; none
// when everything fits.
std::vector<std::string> CutTexts(const forms::Form &f);
// Where a frame's caption starts, from the frame's left edge, in twips.
long CaptionLeft(const forms::Frame &f);

// The platform's counter stood still at 0 ms for one scope: timers tick
// only as the test moves it, so what happens before and after a tick is
// checked in order, whatever the machine's load. One at a time.
class FakeClock {
 public:
  FakeClock();
  ~FakeClock();
  FakeClock(const FakeClock &) = delete;
  FakeClock &operator=(const FakeClock &) = delete;
  // Moves the counter on by ms and ticks the timers whose time has come.
  void Advance(long ms);
  uint64_t NowMs() const;

 private:
  rvxtest::ScopedClock clock_;
};

// <build>/screenshots/<name>.png, the folder made if needed.
std::string ScreenshotPath(const std::string &name);
// True when the PNG holds a picture: at least minColours distinct colours
// and no single colour covering nearly all of it.
bool PngLooksDrawn(const std::string &path, int minColours = 4);

}  // namespace formstest
