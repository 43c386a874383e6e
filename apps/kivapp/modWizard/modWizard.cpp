/*
 * Fits the program's string table onto the wizard's windows and starts the program. A control's
 * numeric text is read as a 16-bit resource number by ModWizardResNumber, and the string it names
 * is loaded through the forms toolkit. LoadJoinedResString also follows continued strings across
 * numbers. ApplyResStrings uses both to swap design-time texts on a form's controls.
 * RunWizardProgram installs a FormsUi as the shared Ui for the duration of the run, registers the
 * caption table and the two locator factories, and links the wizard window and its Reconfiguration
 * both ways. It then shows the splash, whose callback shows the wizard, and hands control to
 * forms::Run.
 */
#include "apps/kivapp/modWizard/modWizard.h"

#include <cctype>
#include <cmath>
#include <cstdlib>
#include <limits>

#include "apps/kivapp/forms/frmSplash.h"
#include "apps/kivapp/forms/frmWizard.h"
#include "apps/kivapp/reconfig/reconfiguration.h"
#include "lib/public/round.h"
#include "platform/engine/engine.h"
#include "platform/mount/mount.h"

namespace kiv {

// The map is a function-local static: it is built on the first call, and every later call returns
// that same object.
const std::map<int, std::string> &KivResStrings() {
  // The navigation buttons' captions (their Tags name these numbers).
  static const std::map<int, std::string> strings = {
      {101, "Cancel"},
      {102, "< &Back"},
      {103, "&Next >"},
      {104, "&Finish"},
  };
  return strings;
}

namespace {

// A text that reads as a number, as a 16-bit resource number: digits with
// an optional sign, fraction and surrounding blanks, rounded half to even.
bool ModWizardResNumber(const std::string &text, int16_t *out) {
  // Leading and trailing blanks and tabs are ignored. A text of only blanks, or an empty text, is
  // refused here, before any character is read.
  size_t b = text.find_first_not_of(" \t");
  size_t e = text.find_last_not_of(" \t");
  if (b == std::string::npos) return false;
  // b was found, so e is also found and e >= b; t is never empty, which makes reading t[0] below
  // valid.
  const std::string t = text.substr(b, e - b + 1);
  size_t i = 0;
  // Example: "  -12.5 " trims to "-12.5". It takes the sign and three digits, the dot is accepted,
  // and the scan ends at t.size(). A text like "1e3" stops at 'e' and is refused. So is "." or
  // "+", because neither has a digit.
  if (t[i] == '+' || t[i] == '-') ++i;
  size_t digits = 0;
  while (i < t.size() && std::isdigit(static_cast<unsigned char>(t[i]))) ++i, ++digits;
  if (i < t.size() && t[i] == '.') {
    ++i;
    while (i < t.size() && std::isdigit(static_cast<unsigned char>(t[i]))) ++i, ++digits;
  }
  if (digits == 0 || i != t.size()) return false;
  // far out of range is refused before rounding, which takes whole numbers only
  const double d = std::strtod(t.c_str(), nullptr);
  // The negated test also refuses an infinite result, which strtod gives for a digit run too long
  // for a double.
  if (!(std::fabs(d) < 1e6)) return false;
  // Half to even: "2.5" gives 2, "3.5" gives 4 and "-12.5" gives -12.
  const int64_t v = Round_HalfEven(d);
  // The range test runs after rounding, so "32767.5" rounds to 32768 and is refused, while
  // "32767.4" gives 32767.
  if (v < std::numeric_limits<int16_t>::min() || v > std::numeric_limits<int16_t>::max()) return false;
  *out = static_cast<int16_t>(v);
  return true;
}

}  // namespace

// Example: if string 300 is "Hello_" and 301 is "world", the result is "Helloworld" and n ends at
// 302. out is written only on success; if a piece fails to load, the pieces gathered so far are
// dropped.
bool LoadJoinedResString(int16_t &n, std::string *out) {
  std::string joined;
  for (;;) {
    std::string piece;
    if (!forms::LoadResString(n, &piece)) return false;
    ++n;
    if (!piece.empty() && piece.back() == '_') {
      piece.pop_back();
      joined += piece;
      continue;
    }
    joined += piece;
    break;
  }
  *out = std::move(joined);
  return true;
}

namespace {

// The string a numeric text names; false for any other text or a number
// the table lacks.
bool ModWizardResText(const std::string &numeric, std::string *out) {
  int16_t id = 0;
  return ModWizardResNumber(numeric, &id) && forms::LoadResString(id, out);
}

}  // namespace

// The same text buffer serves every lookup, but it is only read after a lookup has returned true.
// Indexes for tabs, buttons and column headers run from 1 to the count.
void ApplyResStrings(forms::Form &f) {
  std::string text;
  if (ModWizardResText(f.Tag(), &text)) f.SetCaption(text);
  for (forms::Control *c : f.Controls()) {
    switch (c->Kind()) {
      case forms::ControlKind::Menu:
        // For menu items, the caption itself holds the number, not the Tag.
        if (ModWizardResText(c->Caption(), &text)) c->SetCaption(text);
        break;
      case forms::ControlKind::TabStrip: {
        auto &strip = static_cast<forms::TabStrip &>(*c);
        for (int i = 1; i <= strip.TabCount(); ++i) {
          if (ModWizardResText(strip.TabTag(i), &text)) strip.SetTabCaption(i, text);
          if (ModWizardResText(strip.TabToolTipText(i), &text)) strip.SetTabToolTipText(i, text);
        }
        break;
      }
      case forms::ControlKind::Toolbar: {
        auto &bar = static_cast<forms::Toolbar &>(*c);
        for (int i = 1; i <= bar.ButtonCount(); ++i) {
          if (ModWizardResText(bar.ButtonTag(i), &text)) bar.SetButtonToolTipText(i, text);
        }
        break;
      }
      case forms::ControlKind::ListView: {
        auto &list = static_cast<forms::ListView &>(*c);
        for (int i = 1; i <= list.ColumnHeaderCount(); ++i) {
          if (ModWizardResText(list.ColumnHeaderTag(i), &text)) list.SetColumnHeaderText(i, text);
        }
        break;
      }
      // Only this branch follows continued strings. Its caption is applied only to controls that
      // report HasCaption, while a numeric tool tip is applied to any control.
      default: {
        // id is a local copy, so LoadJoinedResString advancing it has no effect outside this step.
        int16_t id = 0;
        if (c->HasCaption() && ModWizardResNumber(c->Tag(), &id) && LoadJoinedResString(id, &text)) {
          c->SetCaption(text);
        }
        if (ModWizardResText(c->ToolTipText(), &text)) c->SetToolTipText(text);
        break;
      }
    }
  }
}

// Forwards unchanged, so styles and replies pass through as the toolkit's own codes.
int FormsUi::MsgBox(const std::string &text, int style, const std::string &title) {
  return forms::MsgBox(text, style, title);
}

void FormsUi::DoEvents() { forms::DoEvents(); }

// ui is a local whose address is handed to SetUi. UiReset's destructor clears it on every way out
// of this function, including an exception, so the Ui pointer never outlives ui.
void RunWizardProgram() {
  FormsUi ui;
  SetUi(&ui);
  struct UiReset {
    ~UiReset() { SetUi(nullptr); }
  } uiReset;
  forms::SetAppTitle(kProductName);
  forms::SetResStrings(KivResStrings());
  // The importer engine and the mount service the wizard works through.
  SetLocatorFactory([] { return engine::CreateKse2Locator(); });
  SetKelvoyFactory([] { return mount::CreateKelvoy2Locator(); });
  frmWizard wizard;
  // The wizard and its Reconfiguration refer to each other. Both are locals of this scope, so they
  // stay alive until forms::Run returns.
  Reconfiguration reconfiguration(wizard);
  wizard.SetReconfiguration(reconfiguration);
  // The lambda holds wizard by reference, which stays valid because wizard outlives the call to
  // forms::Run below.
  frmSplash splash([&wizard] { wizard.Show(forms::vbModeless); });
  splash.Show(forms::vbModeless);
  forms::Run();
}

}  // namespace kiv
