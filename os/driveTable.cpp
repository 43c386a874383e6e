/*
 * Maps Windows-style drive letters to folders. A letter is looked up first in the run-time table,
 * which Set and Remove fill under a mutex, then in the RVX_DRIVE_<letter> environment variable,
 * and for C: last of all in a default folder under TMPDIR or /tmp. Resolve, Letters and FreeLetter
 * all go through DriveFolder, so a letter removed at run time also hides its environment setting
 * and its default.
 */
#include "os/driveTable.h"

#include <cctype>
#include <cstdlib>
#include <map>
#include <mutex>

namespace plat {

namespace {

// Guards gDriveRuntime only; the environment is read after the lock is released.
std::mutex gDriveMutex;
std::map<char, std::string> gDriveRuntime;  // letters given out at run time; "" = removed

// Accepts only "X:" or "X:" followed by '\' or '/', so a drive-relative "C:foo" gives 0. The
// letter is upper-cased, which makes "c:\" and "C:/" the same key.
char DriveLetterOf(const std::string &text) {
  if (text.size() < 2 || text[1] != ':' || !std::isalpha(static_cast<unsigned char>(text[0]))) return 0;
  if (text.size() > 2 && text[2] != '\\' && text[2] != '/') return 0;
  return static_cast<char>(std::toupper(static_cast<unsigned char>(text[0])));
}

std::string DriveFolder(char letter) {
  {
    std::lock_guard lock(gDriveMutex);
    auto it = gDriveRuntime.find(letter);
    // An entry here wins even when it is "", so Remove masks both the environment variable and the
    // C: default.
    if (it != gDriveRuntime.end()) return it->second;
  }
  std::string name = std::string("RVX_DRIVE_") + letter;
  const char *v = getenv(name.c_str());
  // A value that doesn't start with '/' is ignored, as if it were unset.
  if (v != nullptr && v[0] == '/') return v;
  if (letter == 'C') {
    const char *tmp = getenv("TMPDIR");
    std::string root = tmp != nullptr && tmp[0] == '/' ? tmp : "/tmp";
    while (root.size() > 1 && root.back() == '/') root.pop_back();
    return root + "/kiv";
  }
  return {};
}

}  // namespace

std::string DriveTable_Resolve(const std::string &text) {
  char letter = DriveLetterOf(text);
  if (letter == 0) return {};
  std::string folder = DriveFolder(letter);
  if (folder.empty()) return {};
  // Index 3 skips "X:" and its separator. With folder /tmp/kiv, "C:\a\b" gives /tmp/kiv/a/b, while
  // "C:" and "C:\" give the folder itself.
  std::string rest = text.size() > 3 ? text.substr(3) : std::string();
  for (char &c : rest)
    if (c == '\\') c = '/';
  return rest.empty() ? folder : folder + "/" + rest;
}

std::vector<std::string> DriveTable_Letters() {
  std::vector<std::string> out;
  // A: and B: are never listed. Each letter takes the lock on its own, so the result is not one
  // consistent snapshot.
  for (char c = 'C'; c <= 'Z'; ++c)
    if (!DriveFolder(c).empty()) out.push_back(std::string(1, c) + ":");
  return out;
}

std::string DriveTable_FreeLetter() {
  for (char c = 'D'; c <= 'Z'; ++c)
    if (DriveFolder(c).empty()) return std::string(1, c) + ":";
  return {};
}

void DriveTable_Set(const std::string &letter, const std::string &folder) {
  char c = DriveLetterOf(letter);
  if (c == 0) return;
  std::lock_guard lock(gDriveMutex);
  // An empty folder here has the same effect as DriveTable_Remove.
  gDriveRuntime[c] = folder;
}

void DriveTable_Remove(const std::string &letter) {
  char c = DriveLetterOf(letter);
  if (c == 0) return;
  std::lock_guard lock(gDriveMutex);
  gDriveRuntime[c] = "";
}

}  // namespace plat
