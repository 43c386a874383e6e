// The mount service's credentials file, read by the service and the wizard.
#include "platform/mount/settings.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <string_view>

#include "lib/public/memwipe.h"
#include "platform/engine/engine.h"

namespace mount {

namespace {

constexpr char kDefaultSettings[] = "/etc/rvx/mount.conf";
constexpr char kSource[] = "Kelvoy2Service";

[[noreturn]] void SettingsThrow(const std::string &what) {
  throw engine::EngineError(engine::kEngineErrAccessDenied, kSource, what);
}

std::string_view SettingsTrim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\r')) s.remove_suffix(1);
  return s;
}

// Wipes what it holds when it goes, whichever way the reading ends.
struct SettingsSecret {
  std::string text;
  ~SettingsSecret() { Mount_Wipe(text); }
};

// The whole file, read without waiting on a FIFO or a device: false when
// it does not exist.
bool SettingsReadFile(const std::string &path, std::string *text) {
  int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY);
  if (fd < 0) {
    if (errno == ENOENT) return false;
    SettingsThrow("Cannot read the mount service's settings " + path + ": " + strerror(errno));
  }
  struct stat st{};
  if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    close(fd);
    SettingsThrow("The mount service's settings " + path + " is not a regular file");
  }
  if ((st.st_uid != 0 && st.st_uid != geteuid()) || (st.st_mode & 077) != 0) {
    close(fd);
    SettingsThrow("The mount service's settings file must be root's own (or the running user's) and private");
  }
  if (st.st_size > static_cast<off_t>(kMountMaxSettings)) {
    close(fd);
    SettingsThrow("The mount service's settings " + path + " is larger than " +
                  std::to_string(kMountMaxSettings / 1024) + " KiB");
  }
  // One byte more than the limit tells a file that grew meanwhile.
  text->assign(kMountMaxSettings + 1, '\0');
  size_t got = 0;
  while (got < text->size()) {
    ssize_t n = read(fd, text->data() + got, text->size() - got);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      int err = errno;
      close(fd);
      SettingsThrow("Cannot read the mount service's settings " + path + ": " + strerror(err));
    }
    if (n == 0) break;
    got += static_cast<size_t>(n);
  }
  close(fd);
  if (got > kMountMaxSettings) {
    SettingsThrow("The mount service's settings " + path + " is larger than " +
                  std::to_string(kMountMaxSettings / 1024) + " KiB");
  }
  text->resize(got);
  return true;
}

// The settings file in use, and whether the setting named it (else it is
// the default file).
std::string SettingsPathNamed(bool *named) {
  const char *env = getenv(kMountSettingsVariable);
  *named = env != nullptr;
  if (env == nullptr) return kDefaultSettings;
  // A relative name would be read from wherever each program was started,
  // so the service and the wizard could disagree; and falling back to the
  // default file would leave the built-in pair in force unnoticed.
  if (env[0] != '/') {
    SettingsThrow(std::string("The setting ") + kMountSettingsVariable +
                  " must name the mount service's settings file by its full path (it is \"" + env + "\")");
  }
  return env;
}

}  // namespace

void Mount_Wipe(std::string &secret) { Mem_WipeString(secret); }

std::string Mount_SettingsPath() {
  bool named = false;
  return SettingsPathNamed(&named);
}

void Mount_ReadCredentials(std::string *user, std::string *password) {
  bool named = false;
  const std::string path = SettingsPathNamed(&named);
  SettingsSecret file;
  if (!SettingsReadFile(path, &file.text)) {
    // Only the default file may be missing. One the setting names was meant
    // to be read: a typo, a stray blank or a volume not yet mounted would
    // otherwise put the built-in pair in force and refuse the file's own.
    if (named) {
      SettingsThrow(std::string("The setting ") + kMountSettingsVariable +
                    " names the mount service's settings file \"" + path + "\", which does not exist");
    }
    *user = kMountDefaultUser;
    Mount_Wipe(*password);
    *password = kMountDefaultPassword;
    return;
  }
  // A file that is there must say what it means: a line not understood or a
  // missing password would otherwise leave the built-in one in force.
  // Messages name the line, never what it holds.
  SettingsSecret wantUser, wantPassword;
  bool haveUser = false, havePassword = false;
  const std::string_view text = file.text;
  size_t pos = 0;
  for (int number = 1; pos < text.size(); ++number) {
    size_t end = text.find('\n', pos);
    if (end == std::string_view::npos) end = text.size();
    std::string_view line = SettingsTrim(text.substr(pos, end - pos));
    pos = end + 1;
    const std::string where = "The mount service's settings " + path + ", line " + std::to_string(number);
    // Not a text line: a value cut at the NUL by one reader and whole for
    // another would be two different passwords.
    if (line.find('\0') != std::string_view::npos) SettingsThrow(where + ": holds a NUL byte");
    if (line.empty() || line.front() == '#' || line.front() == ';') continue;
    const size_t eq = line.find('=');
    const std::string_view name = eq == std::string_view::npos ? line : SettingsTrim(line.substr(0, eq));
    const std::string_view value = eq == std::string_view::npos ? "" : SettingsTrim(line.substr(eq + 1));
    if (eq == std::string_view::npos || (name != "user" && name != "password")) {
      SettingsThrow(where + ": not a user= or password= setting");
    }
    if (value.empty()) SettingsThrow(where + ": the " + std::string(name) + " is empty");
    std::string &into = name == "user" ? wantUser.text : wantPassword.text;
    Mount_Wipe(into);
    into.assign(value);
    (name == "user" ? haveUser : havePassword) = true;
  }
  if (!havePassword) SettingsThrow("The mount service's settings " + path + " sets no password");
  *user = haveUser ? wantUser.text : kMountDefaultUser;
  Mount_Wipe(*password);
  *password = wantPassword.text;
}

}  // namespace mount
