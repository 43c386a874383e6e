// Virtual networking through the product's knetlib.dll: one load per call,
// entries called in a fixed order with fixed arguments. An entry answers
// non-zero for success; its own failure fails the step as much as a
// missing library or entry does.
#include <cstdint>
#include <string>

#include "install/InstUtil/instutil.h"
#include "os/dynlib.h"
#include "os/msgbox.h"

namespace {

// The wrapper's result (0 called, 1626 library or entry missing); the
// entry's own answer in *answer (0 when it was not called).
template <typename Fn, typename... Args>
unsigned NetCall(uint32_t session, const char *entry, int *answer, Args... args) {
  *answer = 0;
  // The library path is the folder from Util_GetInstallPath with its trailing '/' plus the file
  // name, so the library is loaded again on every call and never kept between steps.
  plat::DynLib *lib = Util_LoadLibrary(Util_GetInstallPath(session) + "knetlib.dll");
  // A missing library gives 1626 and leaves *answer at 0, so callers must check the result before
  // they trust the answer.
  if (lib == nullptr) return kInstNotCalled;
  void *address = Util_FindEntry(lib, entry);
  // Fn, taken from each wrapper's template argument, is the signature the entry is called with;
  // the entry's int answer is stored only when the entry was found.
  if (address != nullptr) *answer = reinterpret_cast<Fn>(address)(args...);
  // The library is freed whether or not the entry was found; nothing loaded outlives the call.
  Util_FreeLibrary(lib);
  // Only a missing entry changes the result here. An entry that runs and answers 0 still gives
  // kInstOk, and that failure shows only in *answer.
  return address == nullptr ? kInstNotCalled : kInstOk;
}

using NetWindow = uintptr_t;

// reboot is the flag the entry filled through its int32_t pointer; here it is only logged, and no
// code in this file acts on it.
void NetRebootLine(int32_t reboot) { InstLog_Printf(reboot ? "Reboot required" : "Reboot not required"); }

// The answer of an entry with a result line of its own.
unsigned NetWithLine(unsigned rc, int answer, int32_t reboot, const char *ok, const char *failed) {
  // When the library or entry is missing, the function returns before writing any result line, and
  // 1626 goes up unchanged.
  if (rc != kInstOk) return rc;
  // The answer only picks the line to log; the return stays kInstOk even when the entry answered
  // 0.
  InstLog_Printf("%s", answer ? ok : failed);
  NetRebootLine(reboot);
  return rc;
}

// True when the step went through: called, and the entry said success.
// answer is read here, after the call in the caller's argument list.
bool NetOk(unsigned rc, const int &answer, const char *entry) {
  // A missing library or entry is not logged here; only an entry that ran and answered 0 is
  // logged.
  if (rc == kInstOk && answer == 0) InstLog_Printf("%s reported a failure", entry);
  // Example: rc 0 with answer 1 gives true; rc 0 with answer 0 logs a line and gives false; rc
  // 1626 gives false whatever answer holds.
  return rc == kInstOk && answer != 0;
}

unsigned NetAsk(uint32_t session, const char *failure, const char *component) {
  InstLog_Printf("%s", failure);
  // Text 13 under caption 10, formatted with component, lets the user decide whether to go on
  // despite the failed step.
  int reply = Util_MessageBox(session, 13, 10, plat::kMsgBoxYesNo | plat::kMsgBoxIconWarning, component);
  // Only Yes counts the failed step as done and gives 0; any other reply ends the installation
  // with 1602.
  return reply == plat::kMsgBoxAnswerYes ? kInstOk : kInstUserExit;
}

}  // namespace

unsigned Net_UninstallNetworkComponents(uint32_t session, int *answer) {
  int32_t reboot = 0;
  // The arguments are the installer's window, 1, 1 and the address where the entry writes the
  // reboot flag.
  unsigned rc = NetCall<int (*)(NetWindow, int, int, int32_t *)>(session, "KNL_UninstallNetworkComponents", answer,
                                                                 Util_GetInstallerWindow(session), 1, 1, &reboot);
  // The result is 1626 or 0; an entry that answers failure still gives 0 after its failure line is
  // logged.
  return NetWithLine(rc, *answer, reboot, "Successfully uninstalled network components",
                     "Failed to uninstall network components");
}

unsigned Net_UninstallLegacyNetwork(uint32_t session, int *answer) {
  // These wrappers log no result line of their own; the caller's NetOk logs an answer of 0.
  return NetCall<int (*)(NetWindow)>(session, "KNL_UninstallLegacyNetwork", answer, Util_GetInstallerWindow(session));
}

unsigned Net_UninstallNetworkInfFiles(uint32_t session, int *answer) {
  return NetCall<int (*)()>(session, "KNL_UninstallNetworkInfFiles", answer);
}

unsigned Net_DeleteNetLibDatabase(uint32_t session, int *answer) {
  return NetCall<int (*)(int)>(session, "KNL_DeleteNetLibDatabase", answer, 1);
}

unsigned Net_InstallNetworkBridge(uint32_t session, int *answer) {
  int32_t reboot = 0;
  unsigned rc = NetCall<int (*)(NetWindow, int, int, int32_t *)>(session, "KNL_InstallNetworkBridge", answer,
                                                                 Util_GetInstallerWindow(session), 1, 1, &reboot);
  return NetWithLine(rc, *answer, reboot, "Successfully installed network bridge", "Failed to install network bridge");
}

unsigned Net_InstallUserIf(uint32_t session, int *answer) {
  return NetCall<int (*)(int, int)>(session, "KNL_InstallUserIf", answer, 1, 1);
}
unsigned Net_InstallDHCP(uint32_t session, int *answer) {
  return NetCall<int (*)(int, int)>(session, "KNL_InstallDHCP", answer, 1, 1);
}
unsigned Net_InstallNAT(uint32_t session, int *answer) {
  return NetCall<int (*)(int, int)>(session, "KNL_InstallNAT", answer, 1, 1);
}
// net names the virtual network; this file's actions pass "rvlan1" or "rvlan8".
unsigned Net_SetKnetUseDHCP(uint32_t session, const char *net, int *answer) {
  return NetCall<int (*)(const char *, int)>(session, "KNL_SetKnetUseDHCP", answer, net, 1);
}
unsigned Net_SetKnetUseNAT(uint32_t session, const char *net, int *answer) {
  return NetCall<int (*)(const char *, int)>(session, "KNL_SetKnetUseNAT", answer, net, 1);
}
unsigned Net_UpdateDHCPFromConfig(uint32_t session, const char *net, int *answer) {
  return NetCall<int (*)(const char *)>(session, "KNL_UpdateDHCPFromConfig", answer, net);
}
unsigned Net_UpdateNATFromConfig(uint32_t session, const char *net, int *answer) {
  return NetCall<int (*)(const char *)>(session, "KNL_UpdateNATFromConfig", answer, net);
}
unsigned Net_StartDHCP(uint32_t session, int *answer) { return NetCall<int (*)()>(session, "KNL_StartDHCP", answer); }
unsigned Net_StartNAT(uint32_t session, int *answer) { return NetCall<int (*)()>(session, "KNL_StartNAT", answer); }

unsigned Net_InstallNetworkAdapter(uint32_t session, const char *net, int *answer) {
  int32_t reboot = 0;
  unsigned rc = NetCall<int (*)(const char *, int, int, NetWindow, int32_t *)>(
      session, "KNL_InstallNetworkAdapter", answer, net, 1, 1, Util_GetInstallerWindow(session), &reboot);
  return NetWithLine(rc, *answer, reboot, "Successfully installed network adapter", "Failed to install network adapter");
}

RV_ACTION(RVUninstallNetworking) {
  InstLogScope log;
  InstLog_Printf("Uninstalling host networking");
  int answer;
  // The wrapper's result becomes the action's: 0 even when the entry reports failure (that is only
  // logged), and 1626 when knetlib.dll or its entry is missing.
  return Net_UninstallNetworkComponents(session, &answer);
}

RV_ACTION(RVCleanLegacyNetworking) {
  InstLogScope log;
  InstLog_Printf("Cleaning out legacy networking");
  int answer;
  // Each cleanup step runs whatever the earlier ones gave. NetOk reads answer through its
  // reference after the wrapper call has stored it.
  if (!NetOk(Net_UninstallLegacyNetwork(session, &answer), answer, "KNL_UninstallLegacyNetwork")) {
    InstLog_Printf("Failed to uninstall legacy network components");
  }
  if (!NetOk(Net_UninstallNetworkInfFiles(session, &answer), answer, "KNL_UninstallNetworkInfFiles")) {
    InstLog_Printf("Failed to uninstall network inf files");
  }
  if (!NetOk(Net_DeleteNetLibDatabase(session, &answer), answer, "KNL_DeleteNetLibDatabase")) {
    InstLog_Printf("Failed to delete network library database");
  }
  // Failed cleanup steps are only logged; the action itself never fails.
  return kInstOk;
}

RV_ACTION(RVInstallNetworkBridge) {
  InstLogScope log;
  InstLog_Printf("Installing network bridge");
  int answer;
  unsigned rc = Net_InstallNetworkBridge(session, &answer);
  // Anything else, a missing library or entry or a failing entry, leaves the decision to the user.
  if (rc == kInstOk && answer != 0) return kInstOk;
  return NetAsk(session, "Failed to install network bridge", "Network Bridge");
}

RV_ACTION(RVInstallNetworkService) {
  InstLogScope log;
  InstLog_Printf("Installing network service");
  int answer;
  unsigned rc = Net_InstallUserIf(session, &answer);
  // A missing library or entry passes 1626 up without asking the user; an entry that answers 0
  // gives 1603 once NetOk has logged it.
  if (rc != kInstOk) return rc;
  return NetOk(rc, answer, "KNL_InstallUserIf") ? kInstOk : kInstFailure;
}

RV_ACTION(RVInstallNATService) {
  InstLogScope log;
  InstLog_Printf("Installing NAT service");
  int answer;
  // && stops at the first failed step, so a failed install skips configuring and starting NAT; all
  // four steps reuse the same answer variable.
  bool ok = NetOk(Net_InstallNAT(session, &answer), answer, "KNL_InstallNAT") &&
            NetOk(Net_SetKnetUseNAT(session, "rvlan8", &answer), answer, "KNL_SetKnetUseNAT") &&
            NetOk(Net_UpdateNATFromConfig(session, "rvlan8", &answer), answer, "KNL_UpdateNATFromConfig") &&
            NetOk(Net_StartNAT(session, &answer), answer, "KNL_StartNAT");
  return ok ? kInstOk : NetAsk(session, "Failed to install NAT service", "NAT Service");
}

RV_ACTION(RVInstallDHCPService) {
  InstLogScope log;
  InstLog_Printf("Installing DHCP service");
  int answer;
  bool ok = NetOk(Net_InstallDHCP(session, &answer), answer, "KNL_InstallDHCP");
  // Once ok is false, && skips the remaining calls. The order is: install, enable DHCP on rvlan1
  // then rvlan8, update both from config, then start.
  for (const char *net : {"rvlan1", "rvlan8"}) {
    ok = ok && NetOk(Net_SetKnetUseDHCP(session, net, &answer), answer, "KNL_SetKnetUseDHCP");
  }
  for (const char *net : {"rvlan1", "rvlan8"}) {
    ok = ok && NetOk(Net_UpdateDHCPFromConfig(session, net, &answer), answer, "KNL_UpdateDHCPFromConfig");
  }
  ok = ok && NetOk(Net_StartDHCP(session, &answer), answer, "KNL_StartDHCP");
  // Any failed step leads to a single question to the user about the whole DHCP service.
  return ok ? kInstOk : NetAsk(session, "Failed to install DHCP service", "DHCP Service");
}

namespace {

unsigned NetAdapterAction(uint32_t session, const char *net) {
  InstLogScope log;
  InstLog_Printf("Installing network adapter for %s", net);
  int answer;
  unsigned rc = Net_InstallNetworkAdapter(session, net, &answer);
  if (rc == kInstOk && answer != 0) return kInstOk;
  // Example for "rvlan8": the log gets "Failed to install rvlan8 adapter", and the user is asked
  // about "Network Adapter for rvlan8".
  std::string failure = std::string("Failed to install ") + net + " adapter";
  std::string component = std::string("Network Adapter for ") + net;
  return NetAsk(session, failure.c_str(), component.c_str());
}

}  // namespace

RV_ACTION(RVInstallNetworkAdapter1) { return NetAdapterAction(session, "rvlan1"); }
RV_ACTION(RVInstallNetworkAdapter8) { return NetAdapterAction(session, "rvlan8"); }
