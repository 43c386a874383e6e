// The first and last actions of a sequence: they mark its start and end in
// the install log.
#include <cstdlib>

#include "install/InstUtil/instutil.h"

namespace {

constexpr const char *kInstRule = "##############################################################";

}  // namespace

RV_ACTION(RVLogStart) {
  InstLogScope log;
  InstLog_Printf("%s", kInstRule);
  bool uninstalling = Util_GetIntProperty(session, "Installed") != 0;
  InstLog_Printf(uninstalling ? "Starting uninstallation: %s" : "Starting installation: %s", kInstBuild);
  return kInstOk;
}

RV_ACTION(RVLogEnd) {
  InstLogScope log;
  bool uninstalling = Util_GetIntProperty(session, "CustomActionData") != 0;
  InstLog_Printf(uninstalling ? "Finishing uninstallation: %s" : "Finishing installation: %s", kInstBuild);
  InstLog_Printf("%s", kInstRule);
  return kInstOk;
}
