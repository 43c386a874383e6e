// One page of the wizard, the shape every page class has: it makes its own
// controls in its frame, with their captions and places, and says what
// happens when the page is entered and left and where Back and Next go.
// Its choices go into typed fields of the conversion's WizardState; it
// reaches the window only through the WizardView it is given.
#pragma once

#include <functional>
#include <memory>
#include <span>
#include <string>
#include <string_view>

#include "apps/kivapp/wizard/wizardHooks.h"
#include "apps/kivapp/wizard/wizardState.h"
#include "platform/forms/forms.h"

namespace kiv {

class WizardView;

// The pages' room, in twips.
inline constexpr long kOutOfSight = -10000;
// Wide enough for the longest text under a title in three lines beside the
// page's picture.
inline constexpr long kPageWidth = 9600;
inline constexpr long kPageHeight = 5550;
// Every text of a page starts this far in from the window's edge, its
// title too.
inline constexpr long kIndent = 240;

// A control by its name and, in a control array, its index (-1 outside
// one).
struct ControlName {
  std::string_view name;
  int index;
};

// One control's place, in twips within its container: the control by its
// name and, in a control array, its index (-1 outside one).
struct ControlPlace {
  std::string_view name;
  int index;
  long left, top, width, height;
};

class WizardPage {
 public:
  // Back or Next goes nowhere.
  static constexpr int kStay = -1;

  WizardPage(WizardView &view, forms::Designer &designer, int number);
  virtual ~WizardPage() = default;
  WizardPage(const WizardPage &) = delete;
  WizardPage &operator=(const WizardPage &) = delete;

  int Number() const { return number_; }
  // The frame that holds the page's controls and the text under its title.
  forms::Frame &Frame() const { return frame_; }
  forms::Label &Text() const { return text_; }

  // Before the page is shown (the page being left still current), and on
  // leaving it, which may refuse the move having told the operator why.
  // Each goes through the seam the page belongs to (the page hooks or the
  // reconfiguration), whose own implementation calls OwnEnter and
  // OwnLeave.
  virtual void Enter(int nDirection) { (void)nDirection; }
  virtual bool Leave(int nDirection) { return (void)nDirection, true; }
  virtual void OwnEnter(int nDirection) { (void)nDirection; }
  virtual bool OwnLeave(int nDirection) { return (void)nDirection, true; }
  // The page the Next and Back buttons move to (kStay: none).
  virtual int Next() { return number_ + 1; }
  virtual int Back() { return number_ - 1; }
  // Once the page is current and the buttons are set.
  virtual void Shown() {}

 protected:
  template <class T>
  T &Add(std::string name, forms::Control *container) {
    return designer_.Add<T>(std::move(name), container);
  }
  template <class T>
  T &AddTo(forms::ControlArray<T> &array, std::string name, int index, forms::Control *container) {
    return designer_.AddTo(array, std::move(name), index, container);
  }
  // The box keeps the state's field: true when checked, from now on and
  // at every change.
  void Keep(forms::CheckBox &box, bool &field);
  // Through the seams.
  void EnterThroughHooks(int nDirection);
  bool LeaveThroughHooks(int nDirection);
  void EnterThroughReconfiguration(int nDirection);
  bool LeaveThroughReconfiguration(int nDirection);

  WizardView &v_;
  WizardState &s_;

 private:
  forms::Designer &designer_;
  int number_;
  forms::Frame &frame_;
  forms::Label &text_;
};

// The wait window of one step, shown when the step asks for it and taken
// away when the step is over (unless the step has done so itself).
class StepWait {
 public:
  explicit StepWait(WizardView &v, std::string description = "");
  ~StepWait() { Close(); }
  StepWait(const StepWait &) = delete;
  StepWait &operator=(const StepWait &) = delete;

  std::function<WaitWindow *()> Opener();
  // Shown now.
  void Open() { Opener()(); }
  void Close();

 private:
  WizardView &v_;
  std::string description_;
  std::unique_ptr<WaitWindow> wait_;
};

}  // namespace kiv
