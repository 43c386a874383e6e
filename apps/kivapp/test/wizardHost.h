// A host for the wizard window in the tests: the offscreen application,
// the program's title and string table, its boxes through the forms
// toolkit, and the installation and Windows version it reads at start (in
// the registry the test has made its own).
#pragma once

#include <gtest/gtest.h>

#include "apps/kivapp/forms/frmWizard.h"
#include "apps/kivapp/modWizard/modWizard.h"
#include "platform/forms/test/support/formsTest.h"
#include "os/registry.h"

namespace kivtest {

// The program's title and string table and the installation folder;
// hostVersion, when given, the CurrentVersion text ("5.1" for Windows XP).
inline void PrepareWizardProgram(const char *installPath, const char *hostVersion) {
  formstest::EnsureApplication();
  forms::SetAppTitle(kiv::kProductName);
  forms::SetResStrings(kiv::KivResStrings());
  ASSERT_TRUE(plat::RegSetString(plat::RegRoot::LocalMachine, kiv::kInstallKey, kiv::kInstallValue, installPath));
  if (hostVersion == nullptr) return;
  ASSERT_TRUE(plat::RegSetString(plat::RegRoot::LocalMachine, "Software\\Microsoft\\Windows NT\\CurrentVersion",
                                 "CurrentVersion", hostVersion));
}

// The same, with the boxes through the forms toolkit.
inline void PrepareWizardHost(kiv::FormsUi &ui, const char *hostVersion) {
  kiv::SetUi(&ui);
  PrepareWizardProgram("/opt/kiv/", hostVersion);
}

}  // namespace kivtest
