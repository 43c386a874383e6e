// Double of the outside programs regsvr32.exe, rvserverdWin32.exe and
// moltra.exe (one source, built under each name). Each run journals its
// arguments; RVX_<NAME>_EXIT sets the exit code and RVX_<NAME>_SIGNAL makes
// it die by that signal (NAME: REGSVR32, RVSERVERDWIN32, MOLTRA).
// rvserverdWin32.exe also journals the mode of ssl/qon.key beside it and
// keeps its service key in the registry store: written for /RegServer and
// /Service, removed for /UnregServer.
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <string>

#include "journal.h"
#include "os/registry.h"

int main(int argc, char **argv) {
  std::string who = DOUBLE_NAME;
  std::string knob = DOUBLE_KNOB;
  std::string what;
  for (int i = 1; i < argc; ++i) what += (i > 1 ? "," : "") + std::string(argv[i]);
  what = "[" + what + "]";
  if (who == "rvserverdWin32.exe") {
    char self[4096];
    ssize_t n = readlink("/proc/self/exe", self, sizeof self - 1);
    std::string dir = n > 0 ? std::string(self, static_cast<size_t>(n)) : "";
    dir = dir.substr(0, dir.rfind('/') + 1);
    struct stat st;
    char mode[32] = "absent";
    if (lstat((dir + "ssl/qon.key").c_str(), &st) == 0) snprintf(mode, sizeof mode, "%04o", st.st_mode & 07777);
    what += std::string(" qon.key=") + mode;
    std::string key = "SYSTEM\\CurrentControlSet\\Services\\rvserverdWin32";
    for (int i = 1; i < argc; ++i) {
      std::string a = argv[i];
      if (a == "/RegServer") plat::RegSetString(plat::RegRoot::LocalMachine, key, "ImagePath", dir + "rvserverdWin32.exe");
      if (a == "/Service") plat::RegSetDword(plat::RegRoot::LocalMachine, key, "Start", 2);
      if (a == "/UnregServer") plat::RegDeleteKey(plat::RegRoot::LocalMachine, key);
    }
  }
  rvxdouble::Journal(who, what);
  long sig = rvxdouble::Knob("RVX_" + knob + "_SIGNAL", 0);
  if (sig > 0) raise(static_cast<int>(sig));
  return static_cast<int>(rvxdouble::Knob("RVX_" + knob + "_EXIT", 0));
}
