// A real X window system for the forms' tests: a private Xvfb server on a
// display it picks itself (no window manager), and the operator's keyboard
// and pointer through its XTest extension, so that keys reach whichever
// window the server gives the keyboard to, as a person's keys do.
#pragma once

#include <string>

namespace formstest {

class XServer {
 public:
  // The program's server, started on first use; nullptr with *error set
  // when Xvfb is missing, does not start, or lacks XTest. It ends when its
  // last client goes: the toolkit's connection lasts to the program's end.
  static XServer *Get(std::string *error);

  const std::string &DisplayName() const { return name_; }
  // A key by its X name ("Tab", "Return", "Down", "space", "n"), with a
  // modifier held ("Alt_L", "Control_L") when given; the toolkit has
  // processed it when this returns.
  void Key(const std::string &name, const std::string &modifier = {});
  // Types the text key by key (ASCII; Shift where the character needs it).
  void Type(const std::string &text);
  // The pointer to the screen's far corner, away from every window.
  void ParkPointer();

  XServer(const XServer &) = delete;
  XServer &operator=(const XServer &) = delete;

 private:
  XServer() = default;
  bool Start(std::string *error);
  void Press(unsigned long keysym, unsigned long modifier);

  int pid_ = -1;
  std::string name_;
  void *display_ = nullptr;  // the keyboard's own connection
};

}  // namespace formstest
