#include "apps/kivapp/forms/frmSplash.h"

#include <cstdio>
#include <exception>

#include "apps/kivapp/forms/splashPicture.h"

namespace kiv {

frmSplash::frmSplash(std::function<void()> showWizard)
    : forms::Form("frmSplash"),
      Image1(Add<forms::Image>("Image1")),
      Timer1(Add<forms::Timer>("Timer1")),
      showWizard_(std::move(showWizard)) {
  SetCaption("Ravlen Kiv Divevuvod");
  Move(4500, 3600, 6300, 3600);
  Image1.Move(0, 0, 6300, 3600);
  Image1.SetStretch(true);
  Image1.LoadPictureData(kSplashPicture, kSplashPictureSize);
  Timer1.SetTimerEnabled(false);
  Timer1.OnTimer = [this] { Timer1_Timer(); };
}

void frmSplash::Form_Load() {
  Timer1.SetInterval(1000);
  Timer1.SetTimerEnabled(true);
}

void frmSplash::Timer1_Timer() { HandOver(); }

void frmSplash::Form_KeyPress(int &keyAscii) {
  (void)keyAscii;
  HandOver();
}

// Once only, whichever of tick and key comes first. The wizard may unload
// itself while it loads (no installation folder); the splash closes all
// the same.
void frmSplash::HandOver() {
  if (handedOver_) return;
  handedOver_ = true;
  Timer1.SetTimerEnabled(false);
  // The wizard reports its own errors. One that escapes it cannot go on
  // into the event loop: it is said on the console, and the program ends
  // as the splash closes.
  try {
    showWizard_();
  } catch (const std::exception &e) {
    std::fprintf(stderr, "kivapp: the wizard stopped: %s\n", e.what());
  } catch (...) {
    std::fprintf(stderr, "kivapp: the wizard stopped on an unknown error\n");
  }
  Unload();
}

}  // namespace kiv
