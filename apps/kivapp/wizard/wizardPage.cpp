/*
 * Binds each wizard page to the frame and title text the window made for its number, and routes
 * entering and leaving through either the page hooks or the reconfiguration seam. StepWait opens a
 * step's wait window only when its opener is called.
 */
#include "apps/kivapp/wizard/wizardPage.h"

#include <stdexcept>

#include "apps/kivapp/wizard/wizardView.h"

namespace kiv {

namespace {

// The frame and the text under its title that the window made for a page.
template <class T>
T &PageControl(forms::Designer &d, std::string_view name, int page) {
  // A missing control, or one of another type, throws. A page whose number has no frame or text
  // therefore fails while it is being constructed.
  auto *c = dynamic_cast<T *>(d.form().FindControl(name, page));
  if (c == nullptr) throw std::logic_error("the window holds no " + std::string(name) + " of page " + std::to_string(page));
  return *c;
}

}  // namespace

WizardPage::WizardPage(WizardView &view, forms::Designer &designer, int number)
    : v_(view),
      s_(view.State()),
      designer_(designer),
      number_(number),
      frame_(PageControl<forms::Frame>(designer, "fraStep", number)),
      text_(PageControl<forms::Label>(designer, "lblStep", number)) {}

void WizardPage::Keep(forms::CheckBox &box, bool &field) {
  // Set now, so the field is right before any click. The handler holds references, so box and
  // field must outlive it.
  field = box.Value() == forms::vbChecked;
  box.Click = [&box, &field] { field = box.Value() == forms::vbChecked; };
}

void WizardPage::EnterThroughHooks(int nDirection) { v_.Hooks().Enter(s_, number_, nDirection); }

bool WizardPage::LeaveThroughHooks(int nDirection) { return v_.Hooks().Leave(s_, number_, nDirection); }

void WizardPage::EnterThroughReconfiguration(int nDirection) {
  v_.Reconfiguration().EnterPage(s_, number_, nDirection);
}

bool WizardPage::LeaveThroughReconfiguration(int nDirection) {
  return v_.Reconfiguration().LeavePage(s_, number_, nDirection);
}

StepWait::StepWait(WizardView &v, std::string description) : v_(v), description_(std::move(description)) {}

std::function<WaitWindow *()> StepWait::Opener() {
  // The opener captures this, so the StepWait must outlive it. Each call replaces wait_,
  // destroying any earlier window object.
  return [this]() -> WaitWindow * {
    wait_ = v_.ShowWait(false, description_);
    return wait_.get();
  };
}

void StepWait::Close() {
  // Does nothing when no window was opened; the destructor calls it too.
  if (wait_) wait_->Unload();
}

}  // namespace kiv
