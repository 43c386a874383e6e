// Leaving the introduction page: the cloning disclaimer, the run's folders,
// the installed files, the mount root and the script engine's version.
#pragma once

#include <ctime>
#include <functional>

#include "apps/kivapp/wizard/wizardState.h"

namespace kiv {

struct IntroContext {
  bool cloning = false;                 // the cloning task is chosen
  std::function<std::tm()> localTime;   // the clock the run folder is named by
  std::function<void()> endProgram;     // unloads the wizard window
};

// The local time now.
std::tm LocalTimeNow();

// The leave hook of page 0; true when the page may be left.
bool FromIntro(WizardState &s, int nDirection, const IntroContext &ctx);

}  // namespace kiv
