// The mount service's settings: its two credentials, kept in one file that
// only root may read (/etc/rvx/mount.conf, or where RVX_MOUNT_SETTINGS
// points), as "user=" and "password=" lines. The service checks against it
// and the wizard connects with it, so there is one place to change them;
// without the file both sides use the defaults.
#pragma once

#include <string>

namespace mount {

inline constexpr char kMountDefaultUser[] = "qxe";
inline constexpr char kMountDefaultPassword[] = "jov";

// The settings file in use.
std::string Mount_SettingsPath();

// Reads both credentials (the defaults when the file does not exist).
// Throws engine::EngineError (access denied) when the file is not a regular
// file of root's (or of the user running us) closed to others, or cannot be
// read; the error never carries the file's contents.
void Mount_ReadCredentials(std::string *user, std::string *password);

// Overwrites a secret's bytes before it is let go.
void Mount_Wipe(std::string &secret);

}  // namespace mount
