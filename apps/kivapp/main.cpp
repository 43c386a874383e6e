// kivapp: the conversion wizard. It takes no arguments.
#include "apps/kivapp/modWizard/modWizard.h"
#include "platform/forms/forms.h"

int main(int argc, char **argv) {
  forms::Application app(argc, argv);
  kiv::RunWizardProgram();
  return 0;
}
