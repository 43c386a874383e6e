// Double of the virtual-network library: records each call; RVX_KNETLIB_<Entry>
// sets an entry's result (default 1, success) and RVX_KNETLIB_REBOOT the
// reboot flag it fills. It changes nothing on the host.
#include <cstdint>
#include <string>

#include "journal.h"

namespace {

// Journals the entry with its arguments, fills the reboot flag from RVX_KNETLIB_REBOOT (0 if
// unset) when a pointer is given, and returns RVX_KNETLIB_<entry> read as a decimal number, 1 if
// unset; the entry name has no KNL_ prefix, so StartNAT is set through RVX_KNETLIB_StartNAT.
int KnetCall(const char *entry, const std::string &args, int32_t *reboot = nullptr) {
  rvxdouble::Journal("knetlib.dll", std::string(entry) + "(" + args + ")");
  if (reboot != nullptr) *reboot = static_cast<int32_t>(rvxdouble::Knob("RVX_KNETLIB_REBOOT", 0));
  return static_cast<int>(rvxdouble::Knob(std::string("RVX_KNETLIB_") + entry, 1));
}

// Records only whether a window handle was passed, never its value, so journal lines compare equal
// from run to run.
std::string KnetWin(uintptr_t w) { return w ? "window" : "nowindow"; }
std::string KnetI(int v) { return std::to_string(v); }

}  // namespace

// C linkage and default visibility keep each entry findable by its plain name in the built
// library.
#define KNET_EXPORT extern "C" __attribute__((visibility("default")))

KNET_EXPORT int KNL_UninstallNetworkComponents(uintptr_t w, int a, int b, int32_t *reboot) {
  return KnetCall("UninstallNetworkComponents", KnetWin(w) + "," + KnetI(a) + "," + KnetI(b), reboot);
}
KNET_EXPORT int KNL_UninstallLegacyNetwork(uintptr_t w) { return KnetCall("UninstallLegacyNetwork", KnetWin(w)); }
KNET_EXPORT int KNL_UninstallNetworkInfFiles() { return KnetCall("UninstallNetworkInfFiles", ""); }
KNET_EXPORT int KNL_DeleteNetLibDatabase(int a) { return KnetCall("DeleteNetLibDatabase", KnetI(a)); }
#ifndef KNET_LACK_BRIDGE
KNET_EXPORT int KNL_InstallNetworkBridge(uintptr_t w, int a, int b, int32_t *reboot) {
  return KnetCall("InstallNetworkBridge", KnetWin(w) + "," + KnetI(a) + "," + KnetI(b), reboot);
}
#endif
KNET_EXPORT int KNL_InstallUserIf(int a, int b) { return KnetCall("InstallUserIf", KnetI(a) + "," + KnetI(b)); }
KNET_EXPORT int KNL_InstallDHCP(int a, int b) { return KnetCall("InstallDHCP", KnetI(a) + "," + KnetI(b)); }
KNET_EXPORT int KNL_InstallNAT(int a, int b) { return KnetCall("InstallNAT", KnetI(a) + "," + KnetI(b)); }
KNET_EXPORT int KNL_SetKnetUseDHCP(const char *net, int a) {
  return KnetCall("SetKnetUseDHCP", std::string(net) + "," + KnetI(a));
}
KNET_EXPORT int KNL_SetKnetUseNAT(const char *net, int a) {
  return KnetCall("SetKnetUseNAT", std::string(net) + "," + KnetI(a));
}
KNET_EXPORT int KNL_UpdateDHCPFromConfig(const char *net) { return KnetCall("UpdateDHCPFromConfig", net); }
KNET_EXPORT int KNL_UpdateNATFromConfig(const char *net) { return KnetCall("UpdateNATFromConfig", net); }
KNET_EXPORT int KNL_StartDHCP() { return KnetCall("StartDHCP", ""); }
KNET_EXPORT int KNL_StartNAT() { return KnetCall("StartNAT", ""); }
// As with every entry that takes a reboot pointer, the flag is written from RVX_KNETLIB_REBOOT
// before the entry's own result is returned.
KNET_EXPORT int KNL_InstallNetworkAdapter(const char *net, int a, int b, uintptr_t w, int32_t *reboot) {
  return KnetCall("InstallNetworkAdapter", std::string(net) + "," + KnetI(a) + "," + KnetI(b) + "," + KnetWin(w),
                  reboot);
}
