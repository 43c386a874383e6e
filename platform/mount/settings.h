// The mount service's settings: its two credentials, kept in one file that
// only root may read (/etc/rvx/mount.conf, or the full path that
// RVX_MOUNT_SETTINGS gives). The service checks against it and the wizard connects with it,
// so there is one place to change them; without the default file (the
// setting unset) both sides use the defaults.
//
// The file holds "user = NAME" and "password = SECRET" lines; blanks around
// '=' and around the value are not part of it, blank lines and lines
// starting with '#' or ';' are comments, and a later line wins over an
// earlier one. A file without a password line is refused (user alone keeps
// the default user).
#pragma once

#include <cstddef>
#include <string>

namespace mount {

inline constexpr char kMountDefaultUser[] = "qxe";
inline constexpr char kMountDefaultPassword[] = "jov";
// A settings file holds two short lines; anything this long is not one.
inline constexpr size_t kMountMaxSettings = 64 * 1024;

// The setting that names another settings file, by its full path.
inline constexpr char kMountSettingsVariable[] = "RVX_MOUNT_SETTINGS";

// The settings file in use. Throws engine::EngineError (access denied),
// naming the setting, when RVX_MOUNT_SETTINGS is set but empty or relative.
std::string Mount_SettingsPath();

// Reads both credentials (the defaults when the default file does not
// exist). Throws engine::EngineError (access denied) when the setting naming
// it is not a full path (see Mount_SettingsPath) or names a file that does
// not exist, when the file is not a regular
// file of root's (or of the user running us) closed to others, is larger
// than kMountMaxSettings, cannot be read, has a line that is not one of the
// two settings or holds a NUL byte, an empty value, or no password; the
// error never carries the file's contents.
void Mount_ReadCredentials(std::string *user, std::string *password);

// Overwrites a secret's bytes before it is let go.
void Mount_Wipe(std::string &secret);

}  // namespace mount
