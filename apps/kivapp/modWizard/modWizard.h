// The wizard's shared module: the program's string table, putting its
// texts onto a window's controls, and the program's start.
#pragma once

#include <cstdint>
#include <map>
#include <string>

#include "apps/kivapp/kivUtils/kivUtils.h"
#include "platform/forms/forms.h"

namespace kiv {

// The product's name, the title of every message box that names none.
inline constexpr const char *kProductName = "Ravlen Kiv Divevuvod";

// The program's string table.
const std::map<int, std::string> &KivResStrings();

// Joins strings n, n+1, ... while a string ends in "_" (which is left
// out). n is left one past the last piece used. False when a piece is
// missing (n then names it).
bool LoadJoinedResString(int16_t &n, std::string *out);

// Puts string-table texts onto f: a numeric Tag of the window gives its
// caption; a menu item's numeric caption its caption; a tab's numeric Tag
// its caption and a numeric tool tip its tool tip; a tool bar button's
// numeric Tag its tool tip; a list view column header's numeric Tag its
// text; any other control's numeric Tag its caption (joined pieces) and a
// numeric tool tip its tool tip. Anything that fails leaves the
// design-time text.
void ApplyResStrings(forms::Form &f);

// The shared procedures' window system: the forms toolkit's boxes and
// event pump (the message styles and replies have the same codes).
class FormsUi : public Ui {
 public:
  int MsgBox(const std::string &text, int style, const std::string &title) override;
  void DoEvents() override;
};

// The program: the splash, then the wizard window; returns when the last
// window has gone.
void RunWizardProgram();

}  // namespace kiv
