// The mount service's credentials file, read by the service and the wizard.
#include "platform/mount/settings.h"

#include <fcntl.h>
#include <openssl/crypto.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>

#include "platform/engine/engine.h"

namespace mount {

namespace {

constexpr char kDefaultSettings[] = "/etc/rvx/mount.conf";
constexpr char kSource[] = "Kelvoy2Service";
constexpr size_t kMaxSettings = 4096;

[[noreturn]] void SettingsThrow(const std::string &what) {
  throw engine::EngineError(engine::kEngineErrAccessDenied, kSource, what);
}

}  // namespace

void Mount_Wipe(std::string &secret) {
  OPENSSL_cleanse(secret.data(), secret.size());
  secret.clear();
}

std::string Mount_SettingsPath() {
  const char *env = getenv("RVX_MOUNT_SETTINGS");
  return env != nullptr && env[0] == '/' ? env : kDefaultSettings;
}

void Mount_ReadCredentials(std::string *user, std::string *password) {
  *user = kMountDefaultUser;
  *password = kMountDefaultPassword;
  std::string path = Mount_SettingsPath();
  int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
  if (fd < 0) {
    if (errno == ENOENT) return;
    SettingsThrow("Cannot read the mount service's settings");
  }
  struct stat st{};
  if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || (st.st_uid != 0 && st.st_uid != geteuid()) || (st.st_mode & 077) != 0) {
    close(fd);
    SettingsThrow("The mount service's settings file must be root's own (or the running user's) and private");
  }
  std::string text(static_cast<size_t>(std::min<off_t>(st.st_size, kMaxSettings)), '\0');
  ssize_t n = read(fd, text.data(), text.size());
  close(fd);
  if (n < 0) {
    Mount_Wipe(text);
    SettingsThrow("Cannot read the mount service's settings");
  }
  text.resize(static_cast<size_t>(n));
  size_t pos = 0;
  while (pos < text.size()) {
    size_t end = text.find('\n', pos);
    if (end == std::string::npos) end = text.size();
    std::string line = text.substr(pos, end - pos);
    pos = end + 1;
    if (!line.empty() && line.back() == '\r') line.pop_back();
    if (line.rfind("user=", 0) == 0) *user = line.substr(5);
    if (line.rfind("password=", 0) == 0) {
      Mount_Wipe(*password);
      *password = line.substr(9);
    }
    Mount_Wipe(line);
  }
  Mount_Wipe(text);
}

}  // namespace mount
