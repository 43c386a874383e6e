#include "platform/forms/test/support/xserver.h"

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QEvent>
#include <QTest>
#include <QWindow>

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

namespace formstest {
namespace {

// Key releases as the toolkit's windows receive them: a key sent has
// arrived once its release has.
class ReleaseCounter : public QObject {
 public:
  long count = 0;

 protected:
  bool eventFilter(QObject *receiver, QEvent *event) override {
    if (event->type() == QEvent::KeyRelease && qobject_cast<QWindow *>(receiver) != nullptr) ++count;
    return false;
  }
};

ReleaseCounter &Releases() {
  static ReleaseCounter *counter = [] {
    auto *c = new ReleaseCounter();
    QCoreApplication::instance()->installEventFilter(c);
    return c;
  }();
  return *counter;
}

}  // namespace
}  // namespace formstest

// Xlib's names (KeyRelease, Status, Bool) are macros: it comes after the
// toolkit's headers and code.
#include <X11/XKBlib.h>
#include <X11/Xlib.h>
#include <X11/extensions/XTest.h>
#include <X11/keysym.h>

#include <cstdlib>

namespace formstest {

namespace {

Display *D(void *d) { return static_cast<Display *>(d); }

std::string FindXvfb() {
  const char *path = getenv("PATH");
  std::string dirs = std::string(path != nullptr ? path : "") + ":/usr/bin:/bin";
  size_t start = 0;
  while (start <= dirs.size()) {
    const size_t colon = dirs.find(':', start);
    const std::string dir = dirs.substr(start, colon == std::string::npos ? std::string::npos : colon - start);
    if (!dir.empty() && access((dir + "/Xvfb").c_str(), X_OK) == 0) return dir + "/Xvfb";
    if (colon == std::string::npos) break;
    start = colon + 1;
  }
  return "";
}

}  // namespace

XServer *XServer::Get(std::string *error) {
  static XServer *server = nullptr;
  static std::string failure;
  if (server == nullptr && failure.empty()) {
    auto *s = new XServer();
    if (s->Start(&failure)) {
      server = s;
    } else {
      delete s;
    }
  }
  if (server == nullptr) *error = failure;
  return server;
}

bool XServer::Start(std::string *error) {
  const std::string program = FindXvfb();
  if (program.empty()) {
    *error = "Xvfb is not installed (Debian package xvfb; scripts/bootstrap.sh installs it)";
    return false;
  }
  int fds[2];
  if (pipe(fds) != 0) {
    *error = "no pipe for Xvfb's display number";
    return false;
  }
  pid_ = fork();
  if (pid_ == 0) {
    close(fds[0]);
    const std::string fd = std::to_string(fds[1]);
    // The server picks a free display and writes its number to fd; it ends
    // with its last client.
    execl(program.c_str(), "Xvfb", "-displayfd", fd.c_str(), "-screen", "0", "1024x768x24", "-nolisten", "tcp",
          "-terminate", static_cast<char *>(nullptr));
    _exit(127);
  }
  close(fds[1]);
  std::string number;
  char c = 0;
  while (pid_ > 0 && read(fds[0], &c, 1) == 1 && c != '\n') number += c;
  close(fds[0]);
  if (pid_ < 0 || number.empty()) {
    *error = "Xvfb did not start (" + program + " -displayfd reported no display)";
    if (pid_ > 0) waitpid(pid_, nullptr, 0);
    return false;
  }
  name_ = ":" + number;
  // This connection also keeps the server up until the toolkit has its own.
  display_ = XOpenDisplay(name_.c_str());
  if (display_ == nullptr) {
    *error = "cannot open the display " + name_ + " that Xvfb reported";
    kill(pid_, SIGTERM);
    waitpid(pid_, nullptr, 0);
    return false;
  }
  int event = 0, err = 0, major = 0, minor = 0;
  if (!XTestQueryExtension(D(display_), &event, &err, &major, &minor)) {
    *error = "the display " + name_ + " has no XTest extension";
    return false;
  }
  return true;
}

void XServer::Press(unsigned long keysym, unsigned long modifier) {
  Display *d = D(display_);
  const KeyCode code = XKeysymToKeycode(d, keysym);
  if (code == 0) return;
  // Upper case and most punctuation sit on the shifted level of their key.
  const bool shift = XkbKeycodeToKeysym(d, code, 0, 0) != keysym && XkbKeycodeToKeysym(d, code, 0, 1) == keysym;
  const KeyCode shiftCode = XKeysymToKeycode(d, XK_Shift_L);
  const KeyCode modCode = modifier != NoSymbol ? XKeysymToKeycode(d, modifier) : 0;
  ReleaseCounter &releases = Releases();
  const long expected = releases.count + 1 + (shift ? 1 : 0) + (modCode != 0 ? 1 : 0);
  if (modCode != 0) XTestFakeKeyEvent(d, modCode, True, CurrentTime);
  if (shift) XTestFakeKeyEvent(d, shiftCode, True, CurrentTime);
  XTestFakeKeyEvent(d, code, True, CurrentTime);
  XTestFakeKeyEvent(d, code, False, CurrentTime);
  if (shift) XTestFakeKeyEvent(d, shiftCode, False, CurrentTime);
  if (modCode != 0) XTestFakeKeyEvent(d, modCode, False, CurrentTime);
  XSync(d, False);
  // The toolkit reads the server on its own: the keys are in before the
  // next act is decided. Keys that reach no window of the program never
  // arrive; the wait for them is bounded.
  QElapsedTimer waited;
  waited.start();
  while (releases.count < expected && waited.elapsed() < 5000) {
    QCoreApplication::processEvents(QEventLoop::AllEvents, 10);
    if (releases.count < expected) QTest::qSleep(2);
  }
  QCoreApplication::processEvents();
}

void XServer::Key(const std::string &name, const std::string &modifier) {
  Press(XStringToKeysym(name.c_str()), modifier.empty() ? NoSymbol : XStringToKeysym(modifier.c_str()));
}

void XServer::Type(const std::string &text) {
  for (const char ch : text) {
    // Latin-1 characters are their own key symbols.
    Press(static_cast<unsigned long>(static_cast<unsigned char>(ch)), NoSymbol);
  }
}

void XServer::ParkPointer() {
  Display *d = D(display_);
  XTestFakeMotionEvent(d, -1, DisplayWidth(d, DefaultScreen(d)) - 1, DisplayHeight(d, DefaultScreen(d)) - 1,
                       CurrentTime);
  XSync(d, False);
}

}  // namespace formstest
