/*
 * Drives the service pack and hotfix page of the reconfiguration. It decides from
 * ReconfigFilesState whether the page is needed, lays out and labels up to two hotfix rows, fills
 * paths from a file dialog, and opens help pages. Installer paths are checked before the page may
 * be left forward. Rows map to hotfixes through NthRequiredHotfix, which counts only hotfixes
 * marked required. Every address is first checked by IsWebAddress, then opened by the test opener
 * when one is set or else by the desktop's xdg-open.
 */
#include "apps/kivapp/reconfig/hotfixPages.h"

#include <sys/stat.h>

#include <cctype>
#include <mutex>
#include <utility>

#include "apps/kivapp/reconfig/analysis.h"
#include "platform/engine/core/process.h"
#include "os/spawn.h"

namespace kiv {

namespace {

constexpr const char *kCrLf = "\r\n";

std::mutex gOpenerLock;
WebOpener gOpener;

std::string DownloadHost() { return Setting("DownloadHost", "support.osmaker.example"); }

// The desktop's opener: xdg-open with the address as its one argument,
// not waited for (reaped when it ends).
bool PagesDesktopOpen(const std::string &address) {
  const char *display = getenv("DISPLAY");
  const char *wayland = getenv("WAYLAND_DISPLAY");
  bool hasDisplay = (display != nullptr && *display != '\0') || (wayland != nullptr && *wayland != '\0');
  // Without a display, the address is logged for the operator and true is returned, so no error
  // box follows.
  if (!hasDisplay) {
    engine::Core_Log("no display on this host; open this address to continue: " + address);
    return true;
  }
  plat::SpawnedProgram opener;
  if (plat::StartProgram({"xdg-open", address}, plat::SpawnOptions{}, &opener) != 0) return false;
  plat::ReapWhenDone(opener.pid);
  return true;
}

bool PagesOpen(const std::string &address) {
  if (!IsWebAddress(address)) {
    engine::Core_Log("refused to open an address that is not a web address: " + address);
    return false;
  }
  WebOpener opener;
  {
    std::lock_guard<std::mutex> hold(gOpenerLock);
    // The opener is copied under the lock and called outside it, so a slow opener does not hold
    // the lock.
    opener = gOpener;
  }
  return opener ? opener(address) : PagesDesktopOpen(address);
}

}  // namespace

bool NeedsServicePack(const ReconfigFilesState &files) { return IsNT4Multiprocessor(files) && files.needSP; }

bool NeedsHotfixes(const ReconfigFilesState &files) { return IsNT4Multiprocessor(files) && files.numRequired > 0; }

int NthRequiredHotfix(const ReconfigFilesState &files, int n) {
  const auto &hotfixes = files.hotfixes;
  int seen = 0;
  for (size_t i = 0; i < hotfixes.size(); i++) {
    // n counts from 1 among required hotfixes only. The result is a 1-based index into hotfixes,
    // or -1 when there are fewer than n. Example: required flags {false, true, true} with n = 2
    // give 3.
    if (hotfixes[i].required && ++seen == n) return static_cast<int>(i + 1);
  }
  return -1;
}

void ServicePackText(const ReconfigFilesState &files, forms::Label &lblSpLevel, forms::Label &lblOfficialSpName) {
  lblSpLevel.SetCaption("Service Pack Level: " + std::to_string(files.spLevel));
  lblOfficialSpName.SetCaption("Service Pack file name: " + files.spFileName);
}

void FillHotfixRows(const ReconfigFilesState &files, forms::ControlArray<forms::Label> &lblHotfixKB,
                    forms::ControlArray<forms::Label> &lblHotfixLocation,
                    forms::ControlArray<forms::TextBox> &txtHotfixLocation,
                    forms::ControlArray<forms::CommandButton> &cmdBrowseHotfix,
                    forms::ControlArray<forms::CommandButton> &cmdBrowseHotfixOnWeb) {
  // With two hotfixes, the first row is moved and resized to share the page, and the five controls
  // of the second row are shown and enabled. Otherwise positions are left as they are.
  if (files.numRequired == 2) {
    lblHotfixKB(0).SetTop(480);
    lblHotfixLocation(0).SetTop(960);
    txtHotfixLocation(0).SetTop(840);
    txtHotfixLocation(0).SetLeft(1560);
    txtHotfixLocation(0).SetWidth(3015);
    cmdBrowseHotfix(0).SetTop(840);
    cmdBrowseHotfix(0).SetLeft(4800);
    cmdBrowseHotfixOnWeb(0).SetTop(840);
    cmdBrowseHotfixOnWeb(0).SetLeft(6000);
    cmdBrowseHotfixOnWeb(0).SetWidth(1095);
    cmdBrowseHotfixOnWeb(0).SetCaption("Download ...");
    forms::Control *row1[] = {&lblHotfixKB(1), &lblHotfixLocation(1), &txtHotfixLocation(1), &cmdBrowseHotfix(1),
                              &cmdBrowseHotfixOnWeb(1)};
    for (forms::Control *c : row1) {
      c->SetEnabled(true);
      c->SetVisible(true);
    }
  }
  // One row per replaced file: two at most.
  for (int i = 1; i <= files.numRequired && i <= 2; i++) {
    int index = NthRequiredHotfix(files, i);
    // When fewer hotfixes are marked required than numRequired says, the loop ends here instead of
    // indexing with -1.
    if (index < 1) break;
    const HotfixRecord &h = files.hotfixes[static_cast<size_t>(index) - 1];
    lblHotfixKB(i - 1).SetCaption("Microsoft KB article for hotfix: " + h.kb);
    txtHotfixLocation(i - 1).SetToolTipText(h.installerName);
    cmdBrowseHotfix(i - 1).SetToolTipText(h.installerName);
  }
}

std::string ServicePackFilter(const ReconfigFilesState &files) {
  std::string name = Reconfig_Lower(files.spFileName);
  // The lower-cased file name serves as both parts of the dialog filter, so the dialog offers that
  // one file name.
  return name + "|" + name;
}

void BrowseServicePack(const ReconfigFilesState &files, forms::FileDialog &dlgInput, forms::TextBox &txtSpLocation) {
  dlgInput.Filter = ServicePackFilter(files);
  dlgInput.ShowOpen();
  // The chosen name goes into the box unchecked; CheckServicePackPath checks it when the page is
  // left.
  txtSpLocation.SetText(dlgInput.FileName);
}

void BrowseHotfix(int row, forms::ControlArray<forms::TextBox> &txtHotfixLocation, forms::FileDialog &dlgInput) {
  dlgInput.Filter = kHotfixFilter;
  dlgInput.ShowOpen();
  txtHotfixLocation(row).SetText(dlgInput.FileName);
}

bool IsWebAddress(std::string_view address) {
  std::string lower = Reconfig_Lower(address);
  size_t rest;
  if (lower.rfind("https://", 0) == 0) {
    rest = 8;
  } else if (lower.rfind("http://", 0) == 0) {
    rest = 7;
  } else {
    return false;
  }
  if (address.size() <= rest || address[rest] == '/' || address.size() > 2048) return false;
  for (char c : address) {
    unsigned char u = static_cast<unsigned char>(c);
    // Any space, control or non-ASCII byte fails, which keeps the address a single plain argument
    // for the opener.
    if (u <= 0x20 || u >= 0x7f) return false;
  }
  return true;
}

std::string HotfixArticleAddress(std::string_view kb) {
  // An unsafe KB text gives an empty address, which OpenHotfixArticle treats like a failed open.
  if (!IsSafeHotfixName(kb)) return "";
  std::string base = Setting("KnowledgeBaseAddress", "https://support.osmaker.example/");
  return base + "default.aspx?scid=kb;[LN];" + std::string(kb);
}

WebOpener SetWebOpenerForTest(WebOpener opener) {
  std::lock_guard<std::mutex> hold(gOpenerLock);
  return std::exchange(gOpener, std::move(opener));
}

void OpenServicePackPage() {
  bool opened = false;
  // An exception from the locator counts as a failed lookup and ends in the same message box.
  try {
    opened = PagesOpen(NewLocator()->GetLink(35));
  } catch (const std::exception &) {
    opened = false;
  }
  if (!opened) {
    MsgBox("An error occurred while looking up the Service Pack archive. Please download it from " + DownloadHost() +
               " and try again.",
           kMbInformation);
  }
}

void OpenHotfixArticle(const ReconfigFilesState &files, int row) {
  // row counts from 0, while NthRequiredHotfix counts from 1.
  int index = NthRequiredHotfix(files, row + 1);
  std::string address;
  if (index >= 1) address = HotfixArticleAddress(files.hotfixes[static_cast<size_t>(index) - 1].kb);
  if (address.empty() || !PagesOpen(address)) {
    MsgBox("An error occurred while looking up the hotfix. Please download it from " + DownloadHost() +
               " and try again.",
           kMbInformation);
  }
}

bool ValidateInstallerPath(const ReconfigFilesState &files, bool strict, forms::TextBox &box,
                           const std::string &expected, const std::string &kind, std::string &path) {
  path.clear();
  bool warning = false;
  // Only spaces and tabs are trimmed before the path is checked.
  std::string text = Reconfig_Trim(box.Text(), " \t");
  std::string message;
  struct stat st;
  if (text.empty()) {
    message = "No installer path specified.";
  } else if (stat(text.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) {
    message = "Incorrect path specified for the " + kind + "." + kCrLf + "The file does not exist.";
  } else if (Reconfig_Lower(text).find(Reconfig_Lower(expected)) != std::string::npos) {
    path = text;
    return true;
  } else {
    // A file whose name lacks the expected text is kept in path as a warning, so the operator may
    // go on with it.
    message = "The filename of the " + kind + " seems incorrect.";
    path = text;
    warning = true;
  }
  message += std::string(kCrLf) + "A system migrated without using correct installers may fail" + kCrLf +
             "to boot or may not operate correctly." + kCrLf;
  bool goBack;
  const std::string &caption = files.fullVersion;
  // A warning, or any problem when strict is false, asks Yes or No, and Yes returns false so the
  // operator can go back. An empty or absent file under strict only informs and always goes back.
  // Example: an empty hotfix box answered No returns true with path empty.
  if (!strict || warning) {
    message += "Would you like to go back and correct the path?";
    goBack = MsgBox(message, kMbYesNo | kMbInformation, caption) == kReplyYes;
  } else {
    message += "Please correct the required information.";
    MsgBox(message, kMbInformation, caption);
    goBack = true;
  }
  if (goBack) {
    box.SetFocus();
    return false;
  }
  return true;
}

bool CheckServicePackPath(ReconfigFilesState &files, forms::TextBox &txtSpLocation, int direction, int backValue) {
  // Moving back skips the check, so the page can be left backwards with a bad path.
  if (direction == backValue) return true;
  return ValidateInstallerPath(files, true, txtSpLocation, files.spFileName,
                               "Service Pack " + std::to_string(files.spLevel) + " installer", files.spInstallerPath);
}

bool CheckHotfixPaths(ReconfigFilesState &files, forms::ControlArray<forms::TextBox> &txtHotfixLocation,
                      int direction, int backValue) {
  if (direction == backValue) return true;
  // Hotfix paths are checked with strict false, so each row's problem may be accepted with No. The
  // first row the operator chooses to go back to stops the loop.
  for (int i = 1; i <= files.numRequired && i <= 2; i++) {
    int index = NthRequiredHotfix(files, i);
    if (index < 1) break;
    HotfixRecord &h = files.hotfixes[static_cast<size_t>(index) - 1];
    if (!ValidateInstallerPath(files, false, txtHotfixLocation(i - 1), h.kb, "Hotfix " + h.kb + " installer",
                               h.installerPath))
      return false;
  }
  return true;
}

}  // namespace kiv
