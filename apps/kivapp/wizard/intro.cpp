/*
 * Decides whether the introduction page may be left. The cloning disclaimer can stop the wizard in
 * either direction. Going forward, the step sets up a private temporary root, a run folder and an
 * emptied scratch folder. It then checks four installed files and makes the mount root. It also
 * checks the script engine's version and offers the upgrade, which ends the program.
 */
#include "apps/kivapp/wizard/intro.h"

#include <sys/stat.h>

#include "apps/kivapp/wizard/runFolders.h"

namespace kiv {

std::tm LocalTimeNow() {
  const std::time_t now = std::time(nullptr);
  std::tm t{};
  localtime_r(&now, &t);
  return t;
}

bool FromIntro(WizardState &s, int nDirection, const IntroContext &ctx) {
  if (ctx.cloning &&
      MsgBox("The Kiv Divevuvod's disk cloning functionality was tested on a\n"
             "a limited set of hardware and network configurations. It is an\n"
             "unsupported feature and provided only as a courtesy.\n"
             "\n"
             "If you experience problems with disk cloning, the recommended\n"
             "alternative is to run a 3rd party disk imaging or backup/restore\n"
             "product in a virtual machine to clone your physical disk to a\n"
             "virtual disk, and then use Kiv Divevuvod to perform a\n"
             "System Reconfiguration on the virtual disk.",
             kMbOkCancel | kMbInformation) == kReplyCancel) {
    // Cancel on the disclaimer keeps the page in either direction.
    return false;
  }
  // Going back needs none of the setup below.
  if (nDirection != DIR_NEXT) return true;

  // One private temporary root and one run folder for the whole run.
  if (s.tempRoot.empty()) {
    std::string error;
    if (!MakeTempRoot(s.tempRoot, error)) {
      s.tempRoot.clear();
      MsgBox(error, kMbCritical);
      return false;
    }
  }
  // ctx.localTime gives a fixed clock to tests; otherwise the run folder is named by the time now.
  if (!MakeSessionDir(s.tempRoot, ctx.localTime ? ctx.localTime() : LocalTimeNow(), s.sessionName,
                      s.sessionDir)) {
    return false;
  }
  s.kivTempDir = s.tempRoot + "/kiv";
  bool ok = false;
  // The scratch folder is emptied and made again on every Next.
  ResetFolder(s.kivTempDir, s.tempRoot, ok);
  if (!ok) return false;
  SetScratchFolder(s.kivTempDir);

  s.peelerPath = s.installPath + "peeler.exe";
  s.copyToolPath = s.installPath + "ferry.exe";
  s.tarPath = s.installPath + "gnu/tar-1.12.msdos.exe";
  s.regDataPath = s.installPath + "RegReconfigurationData.xml";
  for (const std::string *path : {&s.peelerPath, &s.copyToolPath, &s.tarPath, &s.regDataPath}) {
    struct stat st;
    // Each path must be a regular file; a folder or a missing file stops the run.
    if (stat(path->c_str(), &st) != 0 || !S_ISREG(st.st_mode)) {
      MsgBox("The application is misconfigured. The following file does not exist:\n" + *path,
             kMbCritical);
      return false;
    }
  }

  if (!MakeMountRoot(s.mountRoot)) {
    MsgBox("This application requires your host system to have a least one\nNTFS volume",
           kMbCritical);
    return false;
  }

  long version = 0;
  if (!GetScriptVersion(s.systemRoot, version)) return false;
  if (version >= 55) return true;
  if (MsgBox("Kiv Divevuvod requires Windows Script version 5.6 or higher.\n"
             "Your operating system is configured with an older version.\n"
             "Would you like to upgrade to Windows Script 5.6?\n"
             "(This will result in one more system restart)",
             kMbYesNo) != kReplyYes) {
    return false;
  }
  // The installer comes from the installation only, never from whatever
  // folder the program happens to run in.
  long exitCode = 0;
  // After the installer has run, the program is ended and the page is never left, whatever the
  // exit code.
  RunProcessAndWait(s.installPath + "scripten.exe", "scripten.exe", s.installPath, exitCode);
  if (ctx.endProgram) ctx.endProgram();
  return false;
}

}  // namespace kiv
